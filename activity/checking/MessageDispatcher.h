// The checking engine's two bus connections and the fan-out of what they receive: every J1939 message
// updates the control-function archive and is then offered to the active step machines that listen to
// J1939 (selector 0), in list order; every raw CAN frame is offered to those that listen to raw CAN
// (selector 1). It also sends the step machines' messages on the J1939 connection.
//
// The connections are channel ports: by default two J2534 channel pairs, in tests whatever ports the
// bench puts in. The dispatcher owns them and destroys the raw-CAN one first.
#pragma once

#include "activity/bus/ChannelPort.h"
#include "activity/checking/WorkflowInterfaces.h"

#include <cstdint>
#include <memory>

namespace CheckingSequences {

class CControlFunctionArchive;

class CMessageDispatcher final : public IMessageDispatcher {
public:
    // Two J2534 channel pairs, not connected.
    CMessageDispatcher();
    CMessageDispatcher(std::unique_ptr<IChannelPort> j1939Port, std::unique_ptr<IChannelPort> rawCanPort);
    ~CMessageDispatcher() override;
    CMessageDispatcher(const CMessageDispatcher&) = delete;
    CMessageDispatcher& operator=(const CMessageDispatcher&) = delete;

    // Neither is owned; either may stay null.
    void SetWorkflowDispatcher(IWorkflowDispatcher* workflowDispatcher) { m_workflowDispatcher = workflowDispatcher; }
    void SetArchive(CControlFunctionArchive* archive) { m_archive = archive; }

    // Writes the message on the J1939 port in the library's J1939 form; the port's result, or
    // ERR_INVALID_MSG for a message that does not fit one pass-thru message.
    std::int32_t Send(const J1939Message& message) override;
    // Moves every message waiting on either port to the archive and the step machines.
    void Dispatch();

    IChannelPort& J1939Port() { return *m_j1939Port; }
    IChannelPort& RawCanPort() { return *m_rawCanPort; }

private:
    void DispatchPort(IChannelPort& port, std::uint8_t selector, bool updateArchive);

    std::unique_ptr<IChannelPort> m_j1939Port;
    std::unique_ptr<IChannelPort> m_rawCanPort;
    IWorkflowDispatcher* m_workflowDispatcher = nullptr;
    CControlFunctionArchive* m_archive = nullptr;
};

} // namespace CheckingSequences
