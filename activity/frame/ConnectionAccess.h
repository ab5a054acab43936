// The connection object of a slot for the library's own programs that link its static parts (the
// checking-sequence runner drives its engine through a path the exports do not offer). Not exported:
// libSowline.so keeps exactly its ten exports.
#pragma once

#include <cstdint>
#include <functional>

#include "activity/frame/Protocol.h"

// Runs `use` on the slot's object, kept alive the way an export call keeps it, so a concurrent
// DLL_Disconnect or DLL_Cleanup deletes it only afterwards. Answers 4 before DLL_Startup, 2 for a free
// slot or an index of 16 and above, 128 for a slot without object, else what `use` answers.
std::int32_t UseConnection(std::uint32_t index, const std::function<std::int32_t(CProtocol&)>& use);
