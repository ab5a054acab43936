// The built-in connection types of libSowline.so. This file belongs to the shared library alone (not to
// the frame's static library), so it can name the connection classes of every part of the library and
// pulls them into the link. A type enters the list, one line each, when its class exists; until then
// DLL_Connect answers 5 for it.
#include "activity/frame/ConnectionFactory.h"
#include "activity/frame/TraceProt.h"
#include "activity/dataset/SowlineProt.h"
#include "activity/dataset/XmlProt.h"
#include "activity/checking/CheckingSequenceProt.h"

#include <vector>

namespace {

struct BuiltInType {
    std::int32_t type;
    ConnectionCreateFunction create;
};

// 0 SowlineProt, 1 TraceProt, 2 XmlProt, 3 CheckingSequences::CCheckingSequenceProt.
const std::vector<BuiltInType> kBuiltInTypes = {
    {0, [] { return std::unique_ptr<CProtocol>(new SowlineProt); }},
    {1, [] { return std::unique_ptr<CProtocol>(new TraceProt); }},
    {2, [] { return std::unique_ptr<CProtocol>(new XmlProt); }},
    {3, CheckingSequences::CreateCheckingSequenceConnection},
};

// Filled while the library loads, before any export can be called.
[[maybe_unused]] const bool g_builtInTypesRegistered = [] {
    for (const auto& t : kBuiltInTypes)
        RegisterConnectionType(t.type, t.create);
    return true;
}();

} // namespace
