#include "platform/Environment.h"

#include <cstdlib>
#include <sys/stat.h>

namespace Jov::Platform {
namespace {

bool IsNameChar(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

} // namespace

std::filesystem::path StateRoot()
{
    std::filesystem::path root;
    if (const char* v = std::getenv("JOV_ROOT"); v && *v)
        root = v;
    else if (const char* x = std::getenv("XDG_STATE_HOME"); x && *x)
        root = std::filesystem::path(x) / "jov";
    else if (const char* h = std::getenv("HOME"); h && *h)
        root = std::filesystem::path(h) / ".local/state/jov";
    else
        root = "/tmp/jov";
    std::error_code ec;
    std::filesystem::create_directories(root, ec);
    return root;
}

std::filesystem::path RuntimeFolder()
{
    const auto run = StateRoot() / "run";
    std::error_code ec;
    std::filesystem::create_directories(run, ec);
    ::chmod(run.c_str(), 0700);
    return run;
}

std::string NamespacePrefix()
{
    std::string ns;
    if (const char* v = std::getenv("JOV_NS"))
        for (const char* p = v; *p; ++p)
            if (IsNameChar(*p))
                ns.push_back(*p);
    return ns.empty() ? std::string("jov") : ns;
}

std::string ObjectName(std::string_view name)
{
    std::string out = "/" + NamespacePrefix() + ".";
    for (char c : name)
        out.push_back(IsNameChar(c) || c == '.' ? c : '_');
    return out;
}

} // namespace Jov::Platform
