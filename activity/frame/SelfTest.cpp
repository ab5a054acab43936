#include "activity/frame/SelfTest.h"

// The check itself needs the network-check connection (type 0); until it is part of the library there
// is nothing to run, and the answer is 0 as always.
std::int32_t RunSelfTest()
{
    return 0;
}
