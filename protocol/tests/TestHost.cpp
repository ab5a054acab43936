// A host program for the tests that must see a host die: it configures slot 1 out of process with the
// activity library given, starts an action that sleeps a minute, and waits for it.
//
//   protocol_test_host <libJOVActi1.so> <activity library>
#include <chrono>
#include <cstdio>
#include <thread>

#include "ProtocolClient.h"
#include "TestActivity.h"

int main(int argc, char** argv)
{
    if (argc != 3)
        return 2;
    ProtocolClient client(argv[1]);
    if (!client.Loaded())
        return 3;
    ActivityConfig config = ProtocolClient::Config(argv[2]);
    config.outOfProcess = 1;
    if (client.Configure(1, config, P_CFG_ACTIVITY_SERVER) != 0 ||
        client.Request(1, 0, TestActivity::kSleep, 60000) != 0)
        return 1;
    std::this_thread::sleep_for(std::chrono::seconds(60));
    return 0;
}
