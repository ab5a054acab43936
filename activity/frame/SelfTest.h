// The self test behind DLL_Test: one short network check on a connection of its own, driven as a host
// would drive it. It always answers 0; what the check did shows in its records and result archive.
#pragma once

#include <cstdint>

std::int32_t RunSelfTest();
