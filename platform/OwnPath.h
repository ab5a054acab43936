// The one way to a file or folder of the user's own: whatever acts with the user's rights on a path that
// another user could have a hand in (the state root, the flash order beside the service, the EEPROM dumps
// an order names, the shared-memory names in /dev/shm) reaches it here, so another user's link or folder
// on the way can never steer it to a file of ours that it did not mean, and nothing it takes could have
// been placed or changed by anybody else.
//
// The path is walked one name at a time from "/" with openat. Each folder on the way must be the user's or
// root's, and writable by group or others only with the sticky bit (as /tmp is: nobody may move what is
// not theirs there). A symbolic link on the way is followed only when it is the user's or root's (as the
// kernel's protected_symlinks would in sticky folders, which some machines switch off), at most 40 of
// them. The last name is never followed: it is looked at before it is opened (no FIFO or device is ever
// opened), opened without waiting, and checked again on the descriptor: the kind asked for, the user's
// own, not writable by group or others, and a file of one name only; a rule may have it followed when it
// is a link of the user's or root's, as one on the way would be. Callers differ only in their rule.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/FileDescriptor.h"

namespace Jov::Platform {

// What the last name must be and how it is reached.
struct OwnRule {
    enum Flag : unsigned {
        Folder = 1u << 0,         // a folder; else a regular file
        Create = 1u << 1,         // made when missing (a file with O_EXCL, a folder with mkdirat)
        Exclusive = 1u << 2,      // made, and only made: one that exists is not opened (EEXIST)
        RootMayOwn = 1u << 3,     // root's will do as well as the user's own
        ManyNames = 1u << 4,      // a file may have further names
        OthersMayWrite = 1u << 5, // group or others may write it
        MakeTheWay = 1u << 6,     // missing folders on the way are made, mode 0700
        FollowOwnLink = 1u << 7,  // the last name, a symbolic link of the user's or root's, is followed
    };
    unsigned flags = 0;
    // How a file is opened (O_RDONLY, O_WRONLY, O_RDWR, or O_PATH to look at it without reading it); a
    // folder is opened to read, or with O_PATH.
    int open = O_RDONLY;
    mode_t mode = 0600; // of what is made
};

// Why a path was not had, and what was found there: for the caller's refusal line.
struct PathRefusal {
    enum class Why {
        None,
        Failed,         // the system would not reach, make or open it (error)
        WayNotAFolder,  // something on the way is no folder
        WayForeign,     // a folder on the way is another user's
        WayOpen,        // a folder on the way is writable by group or others without the sticky bit
        WayForeignLink, // a symbolic link on the way is another user's
        Kind,           // the last name is not of the kind asked for (a link, a FIFO, a folder, ...)
        Foreign,        // it is another user's
        OthersMayWrite, // group or others may write it
        ManyNames,      // it has further names
    };
    enum class Step { Reach, Make, Open };

    Why why = Why::None;
    std::filesystem::path path; // what was refused or not had: the last name, or a folder or link on the way
    struct stat found {};       // what lies there (not followed)
    Step step = Step::Reach;    // Failed: what failed
    int error = 0;              // Failed: errno
    unsigned flags = 0;         // the rule's flags

    explicit operator bool() const { return why != Why::None; }
    // Nothing lies at the path (or on the way to it).
    bool Missing() const { return why == Why::Failed && error == ENOENT; }
};

// Opens `path` (made absolute against the working folder) by `rule`, walking from "/". `walked`, when
// given, becomes the path of the last name in the folder reached, free of links (empty when the way to
// it was refused). Empty with `refusal` set when it cannot be had or is not the user's own.
FileDescriptor OpenOwnPath(const std::filesystem::path& path, const OwnRule& rule, PathRefusal& refusal,
                           std::filesystem::path* walked = nullptr);
// What code may run from, with whoever's rights run it (a service of root's, say): a program or library
// of root's or the user's that nobody else may write, nor a folder or link on its way. It is looked at,
// never read: a program may be execute-only.
inline constexpr OwnRule kCodeRule{OwnRule::RootMayOwn | OwnRule::ManyNames | OwnRule::FollowOwnLink, O_PATH, 0};
// Why the program or library at `path` may not run by kCodeRule, as one line that begins with `what`
// ("the program", "the library") and names the path: "... does not exist", "... is writable by group or
// others (mode 0666)". Empty when it may. `missing`, when given, tells whether nothing lies there.
std::string CodeRefusal(const std::filesystem::path& path, std::string_view what, bool* missing = nullptr);

// Opens `name` (one name) in `folder`, a descriptor of a folder reached the one way (shown as `shown` in
// refusals), by `rule`.
FileDescriptor OpenOwnIn(int folder, const std::string& name, const OwnRule& rule, PathRefusal& refusal,
                         const std::filesystem::path& shown);
// How a file found or opened fails `flags` (of OwnRule); Why::None when it passes.
PathRefusal::Why CheckOwn(const struct stat& st, unsigned flags);

// The words of the one formatter of refusals. Each caller names its subject itself and takes the reason
// from here.
enum class RefusalWording {
    Subject, // after the subject's path: "is owned by uid 65534, not by uid 0"
    Order,   // after "not taken: ": "a symbolic link, uid 65534's"
    Short,   // after a name, within a pass-thru error text: "uid 65534's, not ours"
};
std::string DescribeRefusal(const PathRefusal& refusal, RefusalWording wording);
// "a FIFO", "a symbolic link", ...: what a file of `mode` is.
std::string FileKind(unsigned mode);
// "<name>: <reason>" within `limit` characters: when it is longer, the middle of the name gives way (its
// start and its end, where the object's kind and number are, stay), so the reason is always whole.
std::string FitRefusal(std::string_view name, std::string_view reason, std::size_t limit);

} // namespace Jov::Platform
