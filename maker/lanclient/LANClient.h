// The LAN client library stand-in, libJovLANClient.so: the device service makes one CJovLANClient,
// starts it, restarts it after a power resume and closes it at shutdown. It does nothing else but
// record each call as one line in $JOV_ROOT/lanclient.log, so tests can see the order of the calls.
#pragma once

#define JOV_LANCLIENT_API __attribute__((visibility("default")))

class JOV_LANCLIENT_API CJovLANClient {
public:
    CJovLANClient();
    ~CJovLANClient();
    CJovLANClient(const CJovLANClient&) = delete;
    CJovLANClient& operator=(const CJovLANClient&) = delete;

    // 1 when started (also when it already ran).
    int StartLANClient();
    void CloseLANClient();

private:
    bool m_started = false;
};
