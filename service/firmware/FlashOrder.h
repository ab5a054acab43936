// The flash order beside the service's program while one device opening carries it out. Taking it goes
// in the steps of HeldOrder::Take:
//   lock       the folder's lock is held, and orders left aside by holders that are gone are put back
//              or dropped (taken up);
//   read       the order placed is read whole while nobody writes it: under a read lease, which the
//              system refuses while a process has the file open for writing and breaks when one opens
//              it so later; an empty order, or one beyond kMaxFlashOrderSize, is refused unread;
//   copy       its bytes go into a fresh copy, the service's own file that nobody else may open (mode
//              0600, without a name until it is whole), held (an exclusive lock on it) under a hidden
//              name that carries its number in the count of the folder's orders;
//   move aside the order placed is moved aside in one step, to the taking name of that number, so of
//              two takers only one gets it;
//   compare    there it is looked at again: one placed, changed or opened for writing since it was
//              read goes back to its name for the next opening;
//   remove     the order placed goes, only as the very file that was read, and the count comes to the
//              copy's number; read and stored under the folder's lock as it lies then, it only rises:
//              when a newer order has been taken since, the copy is dropped and nothing of it runs.
// The copy is held until its jobs are done: then it is marked done and removed, or, when its work broke
// off, given the order's name back for the next opening. A service that ends without either (killed,
// say) lets go of the lock with its process; the next opening of any service finds the order whose
// holder is gone and puts it back to carry it out itself (the order placed, when its taking had moved
// it aside, else the copy), unless a newer order has been placed or taken since, or its jobs were done:
// it is then removed, with whatever its taking had moved aside.
//
// Who holds what rests only on files nobody else can open: the held copies, and the folder's lock (a
// file of the service's own, mode 0600, taken while orders are taken and put back, never waited for
// longer than a few seconds). Another user who opened the order placed, or its count, may lock it as
// they like: it changes nothing. Nor does a lock file removed or replaced while it is held: the lock only
// spares openings each other's waits, and that an order is taken once rests on the move of the order
// placed and on the held names, which no two takers can both have; the count is stored under the lock
// that lies at its name then, so a taking whose lock file went waits for the openings that use the new one.
//
// The order acts with the service's rights, so it is reached the one way of the platform: the folder is
// the service user's or root's and nobody else may write it, and the order is that user's own regular
// file of one name that nobody else may write. Anything else lies where it is, unread, and the refusal
// says what it is and whose. An order that cannot be taken aside (a folder the service may read but not
// change, a filesystem that cannot make a file without a name) is refused as well: it could never be
// used up, and would be carried out at every opening.
//
// The count lives in a hidden marker file beside the orders, so that services of one user that run the
// same program (each with its own state root and process) tell an older order from a newer one. It
// holds the number of the last order taken; a marker that is gone or holds no count says nothing of
// orders taken since, and counting goes on above every name held or taken aside.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/FileDescriptor.h"

namespace Jov::Dax::ServiceExecutable {

inline constexpr char kFlashConfigFileName[] = "JovJ2534_Config.ini";
inline constexpr char kFlashOrderMarkerName[] = ".JovJ2534_Config.ini.taken";
// The lock taken while orders are taken and put back.
inline constexpr char kFlashOrderLockName[] = ".JovJ2534_Config.ini.lock";
// An order held aside: this and its number in 20 digits.
inline constexpr char kHeldFlashOrderPrefix[] = ".JovJ2534_Config.ini.held.";
// An order whose jobs are done, until it is removed: this and its number in 20 digits.
inline constexpr char kDoneFlashOrderPrefix[] = ".JovJ2534_Config.ini.done.";
// The order placed while it is taken: moved here, under the number of its copy, and looked at again
// before it goes. This and its number in 20 digits.
inline constexpr char kTakingFlashOrderPrefix[] = ".JovJ2534_Config.ini.taking.";
// An order holds about fifteen keys: this leaves room for every text at its limit and for comments, and
// bounds what reading one costs. A larger one is refused unread.
inline constexpr std::size_t kMaxFlashOrderSize = 64 * 1024;

class HeldOrder {
public:
    enum class Return { PutBack, NewerOrder, Failed };

    HeldOrder() = default;
    HeldOrder(HeldOrder&& other) noexcept = default;
    // The order held before is used up.
    HeldOrder& operator=(HeldOrder&& other) noexcept;
    // Used up, unless it has been put back.
    ~HeldOrder();

    // Takes the order placed in `folder`, after putting back the orders of holders that are gone; its
    // bytes go to `text`. Openings run side by side: one of them takes an order, and only one. `refusal`:
    // why what lies at the order's name was not taken, or why orders are not taken now; `log`: what
    // became of orders left by ended holders, and of a count that had to start again, one line each for
    // the service's log, and of names aside that are no order of the service's.
    static HeldOrder Take(const std::filesystem::path& folder, std::string& text, std::string& refusal,
                          std::vector<std::string>& log);

    bool Held() const { return static_cast<bool>(m_order); }
    // Its number in the count of the folder's orders; 0 when none is held.
    std::uint64_t Number() const { return m_number; }
    // Gives the order its name back, for the next opening; not when a newer order has been placed, or
    // taken by an opening of any service, meanwhile (it is then removed). Failed: it stays aside, and the
    // next opening takes it up as one whose holder is gone. Either way it is no longer held.
    Return PutBack();
    // Its jobs are done (or failed): from now on it is never carried out again, even when this process
    // ends before Finish removes it.
    void MarkDone();
    // Its jobs are done (or failed): it is removed.
    void Finish();

private:
    class Taking; // the steps of Take

    void Remove();

    Platform::FileDescriptor m_folder;
    Platform::FileDescriptor m_order; // with our lock on it
    std::filesystem::path m_path;     // of the folder
    std::string m_name;               // aside
    std::uint64_t m_number = 0;
};

} // namespace Jov::Dax::ServiceExecutable
