#include "tools/jov-host/CheckCodes.h"

namespace JovHost {

const char* NetworkCheckCodeMeaning(std::int32_t code)
{
    if (code >= 560 && code <= 570)
        return "a control function refused a requested parameter group";
    if (code >= 608 && code <= 618)
        return "a requested item was not answered in time";
    switch (code) {
    case 1: return "check ended early";
    case 2: return "interface device not connected";
    case 16: return "preparation begins";
    case 17: return "data set created";
    case 18: return "opening the CAN interface";
    case 19: return "address claim begins";
    case 20: return "own address claimed and announced";
    case 26: return "own address claim failed";
    case 28: return "no channel for the address claim";
    case 30: return "opening the CAN interface failed";
    case 32: return "interface versions and serial number read";
    case 33: return "diagnostic interface written";
    case 34: return "diagnostic tool written";
    case 35: return "data-set comments written";
    case 48: return "setting the receive filter";
    case 63: return "setting the receive filter failed";
    case 80: return "boot-up phase begins";
    case 82: return "boot-up phase ended";
    case 83: return "virtual terminal busy parsing an object pool";
    case 84: return "boot-up activity of a working set";
    case 85: return "virtual terminal executing a command or macro";
    case 86: return "virtual terminal executing Load Version";
    case 87: return "virtual terminal saving to non-volatile memory";
    case 88: return "virtual terminal busy";
    case 94: return "boot-up ended: no activity within the time-out";
    case 95: return "boot-up ended: time base passed";
    case 96: return "address claim and requests begin";
    case 98: return "requests ended by a stop";
    case 99: return "all requests answered";
    case 101: return "all requests sent, some not answered";
    case 102: return "waiting for address claims";
    case 106: return "observing the bus";
    case 107: return "observation ended by a stop";
    case 127: return "saving the data set into the archive failed";
    case 256: return "finishing begins";
    case 257: return "finishing ended";
    case 288: return "stopping";
    case 289: return "request queue stopped";
    case 496: return "object-pool transfer begins";
    case 497: return "extended transport: request to send";
    case 498: return "extended transport: clear to send";
    case 499: return "extended transport: end of message";
    case 500: return "extended transport: abort";
    case 512: return "object pool loaded";
    case 513: return "object pool error";
    case 528: return "stored version loaded";
    case 529: return "load version error";
    case 544: return "virtual terminal found";
    case 624: return "boot-up ended by the user";
    default: break;
    }
    if (code >= 192 && code <= 198)
        return "exception in the check";
    return nullptr;
}

} // namespace JovHost
