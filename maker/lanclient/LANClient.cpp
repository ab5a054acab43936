/*
 * Records each start and close as a line appended to lanclient.log under the state root and tracks
 * whether the client is started; the calls do nothing else.
 */
#include "maker/lanclient/LANClient.h"

#include <fstream>
#include <mutex>
#include <string>

#include "platform/Environment.h"

namespace {

// Serializes appends so lines from concurrent calls never interleave in the log.
std::mutex g_logLock;

void Log(const std::string& line)
{
    std::lock_guard lock(g_logLock);
    std::ofstream(Jov::Platform::StateRoot() / "lanclient.log", std::ios::app) << line << "\n";
}

} // namespace

CJovLANClient::CJovLANClient() = default;

CJovLANClient::~CJovLANClient() = default;

int CJovLANClient::StartLANClient()
{
    Log("StartLANClient");
    m_started = true;
    return 1;
}

void CJovLANClient::CloseLANClient()
{
    Log("CloseLANClient");
    m_started = false;
}
