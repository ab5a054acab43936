// The connection types of the activity library that jov-host's tests load: the real exports over the
// frame's test connection, registered while the library loads.
#include "activity/frame/tests/TestConnection.h"

namespace {

[[maybe_unused]] const bool g_registered = [] {
    TestConnection::Register();
    return true;
}();

} // namespace
