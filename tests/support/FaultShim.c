// Faults brought into a program from outside: preloaded (LD_PRELOAD) into the programs a test starts, it
// watches the names that files are given and lose, and at the one the test names it kills the process or
// holds it until the test lets it go. Programs and libraries of the product know nothing of it.
//
//   JOV_FAULT       "<action>:<event>:<name prefix>", acted on once per process, at the first call whose
//                   last name begins with the prefix; up to four of them, separated by ';', each acted on
//                   once:
//                     action  kill   SIGKILL once the call has been made (whatever it gave),
//                             pause  hold before the call until the test lets it go,
//                             fail   the call is not made, and fails with EIO (as on a disk that fails);
//                     event   to     a name is given (rename*, link*: the new name),
//                             from   a name goes (rename*: the old name; unlink*).
//   JOV_FAULT_GATE  pause: a FIFO the test made. The process makes "<gate>.reached" and then opens the
//                   FIFO to read, which holds it until the test opens it to write.
//   JOV_FAULT_LACKS what the filesystems seem to lack, each word a kind of call that fails as it does
//                   there: "tmpfile" (an open with O_TMPFILE: EOPNOTSUPP, as on vfat), "lease"
//                   (F_SETLEASE: EINVAL, as where file leases are off).
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

enum Event { kTo, kFrom };
enum Action { kNone, kKill, kFail };

#define MAX_FAULTS 4
static atomic_int g_done[MAX_FAULTS];

static const char* LastName(const char* path)
{
    const char* slash = path ? strrchr(path, '/') : NULL;
    return slash ? slash + 1 : path;
}

// Whether the fault `fault` (up to its end, a ';' or the end of JOV_FAULT) names this call: its action is
// then taken (once).
static enum Action MeetsOne(const char* fault, const char* end, int index, enum Event event, const char* path)
{
    const char* action = fault;
    const char* on = memchr(action, ':', (size_t)(end - action));
    const char* prefix = on ? memchr(on + 1, ':', (size_t)(end - on - 1)) : NULL;
    if (prefix == NULL)
        return kNone;
    const size_t onLength = (size_t)(prefix - on - 1);
    const char* eventName = event == kTo ? "to" : "from";
    if (onLength != strlen(eventName) || strncmp(on + 1, eventName, onLength) != 0)
        return kNone;
    ++prefix;
    const size_t prefixLength = (size_t)(end - prefix);
    if (strncmp(LastName(path), prefix, prefixLength) != 0 || atomic_exchange(&g_done[index], 1))
        return kNone;
    if (strncmp(action, "kill:", 5) == 0)
        return kKill;
    if (strncmp(action, "fail:", 5) == 0)
        return kFail;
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
    return kNone;
}

// Whether this call is one the test names: each fault that names it is acted on, and the strongest of
// what follows is returned (the call fails, or the process is killed after it).
static enum Action Meets(enum Event event, const char* path)
{
    const char* faults = getenv("JOV_FAULT");
    if (faults == NULL || path == NULL)
        return kNone;
    enum Action result = kNone;
    int index = 0;
    for (const char* fault = faults; index < MAX_FAULTS; ++index) {
        const char* end = strchr(fault, ';');
        if (end == NULL)
            end = fault + strlen(fault);
        const enum Action action = MeetsOne(fault, end, index, event, path);
        result = action > result ? action : result;
        if (*end == '\0')
            break;
        fault = end + 1;
    }
    return result;
}

// Called with the result of the call, which is made only once Meets has held the process where a pause
// says (the order of a call's arguments is the compiler's, so Meets is called on its own before it).
static int After(enum Action action, int result)
{
    if (action == kKill)
        raise(SIGKILL);
    return result;
}

static enum Action Strongest(enum Action a, enum Action b)
{
    return a > b ? a : b;
}

// A call that a fault fails is not made.
static int Failed(void)
{
    errno = EIO;
    return -1;
}

// The libc function this one stands in front of.
#define NEXT(name)                                                                                          \
    static __typeof__(&name) next;                                                                          \
    if (next == NULL)                                                                                       \
    next = (__typeof__(&name))dlsym(RTLD_NEXT, #name)

int rename(const char* from, const char* to)
{
    NEXT(rename);
    const enum Action action = Strongest(Meets(kFrom, from), Meets(kTo, to));
    return action == kFail ? Failed() : After(action, next(from, to));
}

int renameat(int fromDir, const char* from, int toDir, const char* to)
{
    NEXT(renameat);
    const enum Action action = Strongest(Meets(kFrom, from), Meets(kTo, to));
    return action == kFail ? Failed() : After(action, next(fromDir, from, toDir, to));
}

int renameat2(int fromDir, const char* from, int toDir, const char* to, unsigned flags)
{
    NEXT(renameat2);
    const enum Action action = Strongest(Meets(kFrom, from), Meets(kTo, to));
    return action == kFail ? Failed() : After(action, next(fromDir, from, toDir, to, flags));
}

int link(const char* from, const char* to)
{
    NEXT(link);
    const enum Action action = Meets(kTo, to);
    return action == kFail ? Failed() : After(action, next(from, to));
}

int linkat(int fromDir, const char* from, int toDir, const char* to, int flags)
{
    NEXT(linkat);
    const enum Action action = Meets(kTo, to);
    return action == kFail ? Failed() : After(action, next(fromDir, from, toDir, to, flags));
}

int unlink(const char* path)
{
    NEXT(unlink);
    const enum Action action = Meets(kFrom, path);
    return action == kFail ? Failed() : After(action, next(path));
}

int unlinkat(int dir, const char* path, int flags)
{
    NEXT(unlinkat);
    const enum Action action = Meets(kFrom, path);
    return action == kFail ? Failed() : After(action, next(dir, path, flags));
}

// Whether JOV_FAULT_LACKS names `what`.
static int Lacks(const char* what)
{
    const char* lacks = getenv("JOV_FAULT_LACKS");
    const size_t length = strlen(what);
    for (const char* at = lacks ? strstr(lacks, what) : NULL; at != NULL; at = strstr(at + 1, what))
        if ((at == lacks || at[-1] == ',') && (at[length] == '\0' || at[length] == ','))
            return 1;
    return 0;
}

static int Unsupported(int error)
{
    errno = error;
    return -1;
}

#define TMPFILE_FAULT(flags)                                                                                \
    if (((flags) & O_TMPFILE) == O_TMPFILE && Lacks("tmpfile"))                                             \
    return Unsupported(EOPNOTSUPP)

// The mode of an open, there only when the flags make a file.
#define OPEN_MODE(flags, last)                                                                              \
    mode_t mode = 0;                                                                                        \
    if ((flags) & (O_CREAT | __O_TMPFILE)) {                                                                \
        va_list arguments;                                                                                  \
        va_start(arguments, last);                                                                          \
        mode = va_arg(arguments, mode_t);                                                                   \
        va_end(arguments);                                                                                  \
    }

int open(const char* path, int flags, ...)
{
    NEXT(open);
    OPEN_MODE(flags, flags);
    TMPFILE_FAULT(flags);
    return next(path, flags, mode);
}

int open64(const char* path, int flags, ...)
{
    NEXT(open64);
    OPEN_MODE(flags, flags);
    TMPFILE_FAULT(flags);
    return next(path, flags, mode);
}

int openat(int dir, const char* path, int flags, ...)
{
    NEXT(openat);
    OPEN_MODE(flags, flags);
    TMPFILE_FAULT(flags);
    return next(dir, path, flags, mode);
}

int openat64(int dir, const char* path, int flags, ...)
{
    NEXT(openat64);
    OPEN_MODE(flags, flags);
    TMPFILE_FAULT(flags);
    return next(dir, path, flags, mode);
}

// Every command's argument is passed on as the word it was given as.
#define FCNTL(name)                                                                                         \
    int name(int fd, int command, ...)                                                                      \
    {                                                                                                       \
        NEXT(name);                                                                                         \
        va_list arguments;                                                                                  \
        va_start(arguments, command);                                                                       \
        void* argument = va_arg(arguments, void*);                                                          \
        va_end(arguments);                                                                                  \
        if (command == F_SETLEASE && Lacks("lease"))                                                        \
            return Unsupported(EINVAL);                                                                     \
        return next(fd, command, argument);                                                                 \
    }

FCNTL(fcntl)
FCNTL(fcntl64)
