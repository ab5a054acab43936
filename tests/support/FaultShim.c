// Faults brought into a program from outside: preloaded (LD_PRELOAD) into the programs a test starts, it
// watches the names that files are given and lose, and at the one the test names it kills the process or
// holds it until the test lets it go. Programs and libraries of the product know nothing of it.
//
//   JOV_FAULT       "<action>:<event>:<name prefix>", acted on once per process, at the first call whose
//                   last name begins with the prefix:
//                     action  kill   SIGKILL once the call has been made (whatever it gave),
//                             pause  hold before the call until the test lets it go;
//                     event   to     a name is given (rename*, link*: the new name),
//                             from   a name goes (rename*: the old name; unlink*).
//   JOV_FAULT_GATE  pause: a FIFO the test made. The process makes "<gate>.reached" and then opens the
//                   FIFO to read, which holds it until the test opens it to write.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

enum Event { kTo, kFrom };

static atomic_int g_done;

static const char* LastName(const char* path)
{
    const char* slash = path ? strrchr(path, '/') : NULL;
    return slash ? slash + 1 : path;
}

// Whether this call is the one the test names: its action is then taken (once), and 1 is returned when
// the process is to be killed after the call.
static int Meets(enum Event event, const char* path)
{
    const char* fault = getenv("JOV_FAULT");
    if (fault == NULL || path == NULL || atomic_load(&g_done))
        return 0;
    const char* action = fault;
    const char* on = strchr(action, ':');
    const char* prefix = on ? strchr(on + 1, ':') : NULL;
    if (prefix == NULL)
        return 0;
    const size_t onLength = (size_t)(prefix - on - 1);
    const char* eventName = event == kTo ? "to" : "from";
    if (onLength != strlen(eventName) || strncmp(on + 1, eventName, onLength) != 0)
        return 0;
    ++prefix;
    if (strncmp(LastName(path), prefix, strlen(prefix)) != 0 || atomic_exchange(&g_done, 1))
        return 0;
    if (strncmp(action, "kill:", 5) == 0)
        return 1;
    const char* gate = getenv("JOV_FAULT_GATE");
    if (strncmp(action, "pause:", 6) == 0 && gate != NULL) {
        char reached[4096];
        snprintf(reached, sizeof reached, "%s.reached", gate);
        const int mark = open(reached, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        if (mark >= 0)
            close(mark);
        const int held = open(gate, O_RDONLY | O_CLOEXEC);
        if (held >= 0)
            close(held);
    }
    return 0;
}

static int After(int kill, int result)
{
    if (kill)
        raise(SIGKILL);
    return result;
}

// The libc function this one stands in front of.
#define NEXT(name)                                                                                          \
    static __typeof__(&name) next;                                                                          \
    if (next == NULL)                                                                                       \
    next = (__typeof__(&name))dlsym(RTLD_NEXT, #name)

int rename(const char* from, const char* to)
{
    NEXT(rename);
    const int kill = Meets(kFrom, from) | Meets(kTo, to);
    return After(kill, next(from, to));
}

int renameat(int fromDir, const char* from, int toDir, const char* to)
{
    NEXT(renameat);
    const int kill = Meets(kFrom, from) | Meets(kTo, to);
    return After(kill, next(fromDir, from, toDir, to));
}

int renameat2(int fromDir, const char* from, int toDir, const char* to, unsigned flags)
{
    NEXT(renameat2);
    const int kill = Meets(kFrom, from) | Meets(kTo, to);
    return After(kill, next(fromDir, from, toDir, to, flags));
}

int link(const char* from, const char* to)
{
    NEXT(link);
    return After(Meets(kTo, to), next(from, to));
}

int linkat(int fromDir, const char* from, int toDir, const char* to, int flags)
{
    NEXT(linkat);
    return After(Meets(kTo, to), next(fromDir, from, toDir, to, flags));
}

int unlink(const char* path)
{
    NEXT(unlink);
    return After(Meets(kFrom, path), next(path));
}

int unlinkat(int dir, const char* path, int flags)
{
    NEXT(unlinkat);
    return After(Meets(kFrom, path), next(dir, path, flags));
}
