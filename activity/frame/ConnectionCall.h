// Keeps a connection object alive for an export call that runs after the table mutex was released.
// DLL_GetStatus, DLL_StartAction(2) and DLL_AbortAction call into the object without the mutex while
// DLL_Disconnect or DLL_Cleanup may take it out of its slot at the same time; the object is deleted only
// once no such call is inside it any more.
#pragma once

#include <cstdint>
#include <memory>

#include "activity/frame/Protocol.h"

class ConnectionCall {
public:
    // Taken with the table mutex held, while the object is still in its slot; object may be NULL.
    explicit ConnectionCall(CProtocol* object);
    ~ConnectionCall();
    ConnectionCall(const ConnectionCall&) = delete;
    ConnectionCall& operator=(const ConnectionCall&) = delete;

    CProtocol* operator->() const { return m_object; }
    explicit operator bool() const { return m_object != nullptr; }

private:
    CProtocol* m_object;
};

// Deletes a connection object that has already left its slot, once no export call is inside it.
// With stopFirst, StopAndWait runs before (as DLL_Disconnect asks for) and its result is returned; in
// any case calls still inside are woken by stopping the object until they have left, so a reader
// waiting without limit cannot keep the object alive for ever. Returns 0 when stopFirst is false.
std::int32_t RetireConnection(std::unique_ptr<CProtocol> object, bool stopFirst);
