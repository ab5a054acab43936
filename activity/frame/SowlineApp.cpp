#include "activity/frame/SowlineApp.h"

namespace {

// Constructed when the library is loaded, destroyed when it is unloaded.
constinit CSowlineApp g_theApp;

} // namespace

CSowlineApp& TheApp()
{
    return g_theApp;
}
