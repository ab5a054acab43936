/*
 * Runs the xmllint binary named by JOV_XMLLINT as a child process, with its stdout and stderr both
 * sent to a fresh temporary file. It waits for the child, then reads the file back as the result's
 * output and removes it. If the temporary file cannot be made, or the spawn fails, exitCode stays
 * at -1.
 */
#include "XmlLint.h"

#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace Jov::XmlBinding::TestSupport {

ToolResult RunXmlLint(const std::vector<std::string>& arguments)
{
    ToolResult result;
    char outputName[] = "/tmp/jov-xmllint-XXXXXX";
    int fd = ::mkstemp(outputName);
    if (fd < 0)
        return result;
    std::vector<std::string> args{JOV_XMLLINT};
    args.insert(args.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fd, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, fd, STDERR_FILENO);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fd);
    if (rc == 0) {
        int status = 0;
        // waitpid is retried only while a signal interrupts it.
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        // A child that ends on a signal instead of exiting reports -1.
        result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::ifstream in(outputName, std::ios::binary);
    result.output.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    ::unlink(outputName);
    return result;
}

ToolResult ValidateWithSchema(const std::filesystem::path& xsd, const std::filesystem::path& file)
{
    return RunXmlLint({"--noout", "--nonet", "--schema", xsd.string(), file.string()});
}

} // namespace Jov::XmlBinding::TestSupport
