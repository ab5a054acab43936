// msiexec.exe stand-in: the Windows installer program as the installer action calls it. It records its
// arguments in $JOV_ROOT/msiexec.journal (one JSON array a line, the program's path first), writes a
// short log where /l*v asks for one, and answers with the installer's exit codes:
//   0     done
//   1619  /I of a package file that does not exist (ERROR_INSTALL_PACKAGE_OPEN_FAILED)
//   1622  the log cannot be written (ERROR_INSTALL_LOG_FAILURE)
//   1639  a command line it does not understand (ERROR_INVALID_COMMAND_LINE)
// JOV_MSIEXEC_EXIT_I and JOV_MSIEXEC_EXIT_X force the code of an install or an uninstall, so tests can
// have either fail. A Linux exit status keeps only the low 8 bits of the code (1603 ends as 67); a
// failing code whose low 8 bits are 0 ends as 255, so that no failure looks like success.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "maker/installer_search/Journal.h"
#include "platform/Text.h"

namespace {

constexpr int kDone = 0;
constexpr int kPackageOpenFailed = 1619;
constexpr int kLogFailure = 1622;
constexpr int kInvalidCommandLine = 1639;

struct Request {
    char operation = 0; // 'I' install, 'X' uninstall
    std::string target; // package path or product code
    std::string logPath;
};

bool StartsWithOption(const std::string& arg, const char* option)
{
    const std::string lower = Jov::Platform::AsciiLower(arg);
    return lower.rfind(option, 0) == 0;
}

// /I and /X take their target glued on or as the next argument; /l<flags> takes the log path.
bool Parse(const std::vector<std::string>& args, Request& request)
{
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (StartsWithOption(arg, "/i") || StartsWithOption(arg, "/x")) {
            if (request.operation)
                return false;
            request.operation = StartsWithOption(arg, "/i") ? 'I' : 'X';
            if (arg.size() > 2)
                request.target = arg.substr(2);
            else if (i + 1 < args.size())
                request.target = args[++i];
            else
                return false;
        } else if (StartsWithOption(arg, "/l")) {
            if (i + 1 >= args.size())
                return false;
            request.logPath = args[++i];
        } else if (Jov::Platform::AsciiLower(arg) != "/passive" && Jov::Platform::AsciiLower(arg) != "/norestart"
                   && Jov::Platform::AsciiLower(arg) != "/quiet" && Jov::Platform::AsciiLower(arg) != "/qn") {
            return false;
        }
    }
    return request.operation != 0 && !request.target.empty();
}

int ForcedCode(char operation, int code)
{
    const char* forced = std::getenv(operation == 'I' ? "JOV_MSIEXEC_EXIT_I" : "JOV_MSIEXEC_EXIT_X");
    return forced && *forced ? std::atoi(forced) : code;
}

int AsExitStatus(int code)
{
    if (code != 0 && (code & 0xFF) == 0)
        return 255;
    return code & 0xFF;
}

} // namespace

int main(int argc, char** argv)
{
    std::vector<std::string> all(argv, argv + argc);
    Jov::Maker::AppendJournalLine("msiexec", Jov::Maker::JsonArray(all));

    Request request;
    if (!Parse({all.begin() + (argc > 0 ? 1 : 0), all.end()}, request))
        return AsExitStatus(kInvalidCommandLine);

    int code = kDone;
    std::error_code ec;
    if (request.operation == 'I' && !std::filesystem::is_regular_file(request.target, ec))
        code = kPackageOpenFailed;
    code = ForcedCode(request.operation, code);
    if (!request.logPath.empty()) {
        std::ofstream log(request.logPath, std::ios::binary | std::ios::trunc);
        log << "=== Verbose logging started (msiexec stand-in) ===\n"
            << (request.operation == 'I' ? "Install: " : "Uninstall: ") << request.target << "\n"
            << "Exit code: " << code << "\n";
        if (!log.flush())
            code = kLogFailure;
    }
    return AsExitStatus(code);
}
