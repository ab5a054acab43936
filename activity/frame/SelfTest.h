// The self test behind DLL_Test: one short network check on a connection of its own, driven as a host
// would drive it, for [Test] Duration seconds of the settings file (30 without one). It always answers 0;
// what the check did shows in its result archive, "output.zip" in the user's temp folder ($TMPDIR, else
// /tmp), which each run that gets as far as an archive replaces.
#pragma once

#include <cstdint>

std::int32_t RunSelfTest();
