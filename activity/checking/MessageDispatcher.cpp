#include "activity/checking/MessageDispatcher.h"

#include "activity/bus/J1939Message.h"
#include "activity/bus/J2534ChannelPair.h"
#include "activity/checking/ControlFunctionArchive.h"
#include "activity/checking/SubWorkflow.h"
#include "platform/Clock.h"

namespace CheckingSequences {

CMessageDispatcher::CMessageDispatcher()
    : CMessageDispatcher(std::make_unique<J2534ChannelPair>(), std::make_unique<J2534ChannelPair>())
{
}

CMessageDispatcher::CMessageDispatcher(std::unique_ptr<IChannelPort> j1939Port, std::unique_ptr<IChannelPort> rawCanPort)
    : m_j1939Port(std::move(j1939Port)), m_rawCanPort(std::move(rawCanPort))
{
}

CMessageDispatcher::~CMessageDispatcher()
{
    m_rawCanPort.reset();
    m_j1939Port.reset();
}

std::int32_t CMessageDispatcher::Send(const J1939Message& message)
{
    PASSTHRU_MSG msg{};
    if (!J1939Message::ToPassThruMsg(message, msg))
        return ERR_INVALID_MSG;
    return m_j1939Port->Write(msg);
}

void CMessageDispatcher::Dispatch()
{
    DispatchPort(*m_j1939Port, kSourceJ1939, true);
    DispatchPort(*m_rawCanPort, kSourceRawCan, false);
}

void CMessageDispatcher::DispatchPort(IChannelPort& port, std::uint8_t selector, bool updateArchive)
{
    PASSTHRU_MSG received{};
    while (port.IsReceiving() && port.ReadMessage(received) == 0) {
        J1939Message message;
        // What the library hands out without a whole head carries no message.
        if (!J1939Message::FromPassThruMsg(message, received))
            continue;
        J1939Message::SetReceiveTick(message, Jov::Platform::Clock().TickMs());
        // The engine's own messages come back as echoes: it is no control function of the bus under test.
        const bool ownEcho = (received.RxStatus & CAN_TX_ECHO) != 0;
        if (updateArchive && m_archive != nullptr && !ownEcho)
            m_archive->Update(message);
        if (m_workflowDispatcher == nullptr)
            continue;
        // A copy: a step machine that an offer or an archive event adds waits for the next message.
        for (CSubWorkflow* workflow : m_workflowDispatcher->GetActiveWorkflows())
            if (workflow->sourceSelector == selector)
                workflow->Offer(message);
    }
}

} // namespace CheckingSequences
