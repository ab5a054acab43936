// Process-wide guard of the Xerces-C platform. Xerces counts its own initialisations, but neither
// XMLPlatformUtils::Initialize nor Terminate may run on two threads at once; every user of Xerces in
// this library takes a XercesPlatform lease instead of calling them. The platform stays initialised as
// long as any lease lives, so a document or parser must be destroyed before the lease that covers it
// (declare the lease first).
#pragma once

namespace Jov::XmlBinding {

class XercesPlatform {
public:
    XercesPlatform();
    ~XercesPlatform();
    XercesPlatform(const XercesPlatform&);
    XercesPlatform& operator=(const XercesPlatform&) noexcept { return *this; }

    // Number of leases alive in the process (for tests and diagnostics).
    static int LeaseCount();
};

} // namespace Jov::XmlBinding
