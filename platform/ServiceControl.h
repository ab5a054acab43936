// The service control manager in place of the Windows one. Each service is a folder
// $JOV_ROOT/scm/<name>/ (mode 0700) with
//   config        its configuration (type, start type, error control, absolute program path, group,
//                 display name, deletion mark), one "key=value" a line;
//   status        what the service last reported (state, controls accepted, codes) and its pid;
//   control.sock  the socket on which the running service's dispatcher takes controls; both sides
//                 check the peer's uid, and the manager side also that the peer is the service's pid;
//   log           the service's standard output and error since its last start;
//   log.1         the same of the start before (so what a run wrote before it crashed outlives the
//                 restart); older ones are not kept;
//   dispatcher.lock, start.lock  held by the running dispatcher and by a start under way.
// Files are replaced whole (written aside, then renamed), so a reader never sees half of one.
//
// The manager side (install tools, jovsc) creates, starts, controls, queries and deletes services; the
// service side (the service program) runs the dispatcher, registers its control handler and reports
// its status. Start spawns the program by its absolute path with JOV_SCM_SERVICE=<name> in its
// environment, in a session of its own and with its output in its log file; a program started
// otherwise finds no manager (StartServiceCtrlDispatcher answers 1063).
// A service whose process is gone reads as stopped whatever it reported last. A service marked for
// deletion goes when it has stopped. Answers are the Windows error codes.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace Jov::Platform::ServiceControl {

// Results (Windows error codes).
inline constexpr std::uint32_t ERROR_SUCCESS = 0;
inline constexpr std::uint32_t ERROR_FILE_NOT_FOUND = 2;
inline constexpr std::uint32_t ERROR_ACCESS_DENIED = 5;
inline constexpr std::uint32_t ERROR_INVALID_PARAMETER = 87;
inline constexpr std::uint32_t ERROR_INVALID_NAME = 123;
inline constexpr std::uint32_t ERROR_INVALID_SERVICE_CONTROL = 1052; // a control the service does not accept
inline constexpr std::uint32_t ERROR_SERVICE_REQUEST_TIMEOUT = 1053; // no dispatcher or no answer in time
inline constexpr std::uint32_t ERROR_SERVICE_DATABASE_LOCKED = 1055; // another start of the service is under way
inline constexpr std::uint32_t ERROR_SERVICE_ALREADY_RUNNING = 1056;
inline constexpr std::uint32_t ERROR_SERVICE_DOES_NOT_EXIST = 1060;
inline constexpr std::uint32_t ERROR_SERVICE_CANNOT_ACCEPT_CTRL = 1061; // pending states take no controls
inline constexpr std::uint32_t ERROR_SERVICE_NOT_ACTIVE = 1062;
inline constexpr std::uint32_t ERROR_SERVICE_SPECIFIC_ERROR = 1066; // the service-specific code tells more
inline constexpr std::uint32_t ERROR_FAILED_SERVICE_CONTROLLER_CONNECT = 1063;
inline constexpr std::uint32_t ERROR_SERVICE_MARKED_FOR_DELETE = 1072;
inline constexpr std::uint32_t ERROR_SERVICE_EXISTS = 1073;
inline constexpr std::uint32_t ERROR_SERVICE_NOT_IN_EXE = 1083; // handler registered outside the dispatcher
inline constexpr std::uint32_t ERROR_CANNOT_START = 1069; // stand-in for the failed logon: not spawnable

// Service types, start types, error control.
inline constexpr std::uint32_t SERVICE_WIN32_OWN_PROCESS = 0x10;
inline constexpr std::uint32_t SERVICE_WIN32_SHARE_PROCESS = 0x20;
inline constexpr std::uint32_t SERVICE_AUTO_START = 2;
inline constexpr std::uint32_t SERVICE_DEMAND_START = 3;
inline constexpr std::uint32_t SERVICE_ERROR_NORMAL = 1;

// States.
inline constexpr std::uint32_t SERVICE_STOPPED = 1;
inline constexpr std::uint32_t SERVICE_START_PENDING = 2;
inline constexpr std::uint32_t SERVICE_STOP_PENDING = 3;
inline constexpr std::uint32_t SERVICE_RUNNING = 4;
inline constexpr std::uint32_t SERVICE_CONTINUE_PENDING = 5;
inline constexpr std::uint32_t SERVICE_PAUSE_PENDING = 6;
inline constexpr std::uint32_t SERVICE_PAUSED = 7;

// Controls and the bits that accept them.
inline constexpr std::uint32_t SERVICE_CONTROL_STOP = 1;
inline constexpr std::uint32_t SERVICE_CONTROL_PAUSE = 2;
inline constexpr std::uint32_t SERVICE_CONTROL_CONTINUE = 3;
inline constexpr std::uint32_t SERVICE_CONTROL_INTERROGATE = 4;
inline constexpr std::uint32_t SERVICE_CONTROL_SHUTDOWN = 5;
inline constexpr std::uint32_t SERVICE_CONTROL_POWEREVENT = 13;
inline constexpr std::uint32_t SERVICE_CONTROL_SESSIONCHANGE = 14;
inline constexpr std::uint32_t SERVICE_ACCEPT_STOP = 0x01;
inline constexpr std::uint32_t SERVICE_ACCEPT_PAUSE_CONTINUE = 0x02;
inline constexpr std::uint32_t SERVICE_ACCEPT_SHUTDOWN = 0x04;
inline constexpr std::uint32_t SERVICE_ACCEPT_POWEREVENT = 0x40;
inline constexpr std::uint32_t SERVICE_ACCEPT_SESSIONCHANGE = 0x80;
inline constexpr std::uint32_t PBT_APMRESUMEAUTOMATIC = 18; // power event type: automatic resume

struct SERVICE_STATUS {
    std::uint32_t serviceType = 0;
    std::uint32_t currentState = 0;
    std::uint32_t controlsAccepted = 0;
    std::uint32_t win32ExitCode = 0;
    std::uint32_t serviceSpecificExitCode = 0;
    std::uint32_t checkPoint = 0;
    std::uint32_t waitHint = 0;
};

// The process-information form of a query: the status and the service's process (0 when stopped).
struct SERVICE_STATUS_PROCESS {
    SERVICE_STATUS status;
    std::uint32_t processId = 0;
};

struct ServiceConfig {
    std::uint32_t serviceType = SERVICE_WIN32_OWN_PROCESS;
    std::uint32_t startType = SERVICE_DEMAND_START;
    std::uint32_t errorControl = SERVICE_ERROR_NORMAL;
    std::filesystem::path program; // absolute
    std::string loadOrderGroup;
    std::string displayName;
    bool markedForDeletion = false;
};

// The folder of the manager, $JOV_ROOT/scm.
std::filesystem::path ManagerFolder();
// The file that takes a started service's standard output and error. Each start begins a new one and
// keeps the one before beside it as "log.1".
std::filesystem::path ServiceLogFile(std::string_view name);
// The last line that the service wrote to its log (without its line end); empty when there is none. A
// service that stops while it starts says why there.
std::string LastLogLine(std::string_view name);
// Names: 1 to 200 characters of [A-Za-z0-9_.-], not starting with '.'.
bool IsValidServiceName(std::string_view name);

// ---- manager side ----

// A service runs with the rights of whoever starts it (root, say), so it runs only code that no other user
// can change or redirect: the program, root's or the user's with every folder and link on the way to it
// and writable by nobody else (a sticky folder such as /tmp may be on the way when the name in it is
// root's or the user's), and every library that the loader may find for it (LoaderFolderRefusals of
// DynamicLibrary.h: the program's folder and every folder below it root's or the user's and writable by
// nobody else, sticky or not, each one listed, every library in them checked as the program is). The
// program is looked at, never read: an execute-only one will do.
// ERROR_FILE_NOT_FOUND for a program that does not exist, ERROR_ACCESS_DENIED for code that another user
// could change or redirect, or that could not be seen, each with a line in `why` that names the path and
// says what was found there (whose it is, who may write it); ERROR_SUCCESS when it may run.
std::uint32_t CheckServiceCode(const std::filesystem::path& program, std::string* why = nullptr);
// ERROR_SERVICE_EXISTS when it exists, ERROR_SERVICE_MARKED_FOR_DELETE while a deleted one still runs,
// ERROR_INVALID_PARAMETER for a program path that is not absolute, and CheckServiceCode's answer and line
// for code that may not run.
std::uint32_t CreateService(std::string_view name, const ServiceConfig& config, std::string* why = nullptr);
std::uint32_t QueryServiceConfig(std::string_view name, ServiceConfig& config);
// Spawns the program and waits (at most 30 s) until its dispatcher takes controls; 1053 when the
// process ends or never connects meanwhile. Starts of one service go one at a time: a start that comes
// while another is under way waits for it, then answers ERROR_SERVICE_ALREADY_RUNNING when that one
// started the service, and spawns no process of its own; after 10 s of another start it answers
// ERROR_SERVICE_DATABASE_LOCKED. The service's log is opened before the process is spawned, without
// waiting: a log that cannot be moved aside or opened (a folder in the way) answers ERROR_CANNOT_START,
// with a line in `why` that names it. So does code that another user could change or redirect by now
// (CheckServiceCode; a program that no longer exists answers ERROR_FILE_NOT_FOUND).
std::uint32_t StartService(std::string_view name, std::string* why = nullptr);
std::uint32_t QueryServiceStatusEx(std::string_view name, SERVICE_STATUS_PROCESS& status);
// Hands control (with eventType for power and session events) to the running service's handler and
// returns the status after it (at most 30 s for the handler to return: 1053). Stop, pause and the
// events go only to a service that accepts them.
std::uint32_t ControlService(std::string_view name, std::uint32_t control, std::uint32_t eventType,
                             SERVICE_STATUS& status);
// Marks the service for deletion; it goes at once when stopped, else when it stops.
std::uint32_t DeleteService(std::string_view name);

// ---- service side ----

using ServiceMainFunction = void (*)(std::uint32_t argc, char** argv);
// Handler result, as Windows' HandlerEx: NO_ERROR (0) for a handled control.
using HandlerFunction = std::uint32_t (*)(std::uint32_t control, std::uint32_t eventType, void* eventData,
                                          void* context);

struct SERVICE_TABLE_ENTRY {
    const char* serviceName;
    ServiceMainFunction serviceMain;
};

// Runs the service named by JOV_SCM_SERVICE when it is in the table: its main function on a new
// thread, its control handler on the calling thread. Returns when the service has reported stopped
// (or its main function returned). ERROR_FAILED_SERVICE_CONTROLLER_CONNECT when the program was not
// started by the manager.
std::uint32_t StartServiceCtrlDispatcher(const std::vector<SERVICE_TABLE_ENTRY>& table);

// What RegisterServiceCtrlHandlerEx answers; 0 is no handle.
using SERVICE_STATUS_HANDLE = std::uintptr_t;
// Only inside a running dispatcher for that name; else 0 (and *error, when given, says why).
SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerEx(std::string_view name, HandlerFunction handler, void* context,
                                                   std::uint32_t* error = nullptr);
bool SetServiceStatus(SERVICE_STATUS_HANDLE handle, const SERVICE_STATUS& status);

} // namespace Jov::Platform::ServiceControl
