// object_file.h: the files behind the layer's named objects (events,
// mutexes, semaphores, named areas) under run/obj/, and the liveness rule
// that tells a live object from one whose every holder has died.
#pragma once

// Rules every object file keeps:
//  1. Its name is "<kind>.<name>" with the name made file-safe: letters,
//     digits, "_", "-" and "." (but a leading ".") stay, every other byte
//     becomes "%XX" (upper-case hex), so distinct names never share a file.
//     A safe name longer than 200 characters keeps its first 180, then "~"
//     and the 16 hex digits of a 64-bit FNV-1a hash of the whole name.
//  2. Files are created with O_CREAT | O_NOFOLLOW, mode 0660 exactly (the
//     umask does not narrow them), inside run/obj/ (mode 0770); a symbolic
//     link or anything but a regular file in an object's place is refused.
//  3. Every process that has the object open holds flock(LOCK_SH) on its own
//     descriptor of the file.  A file on which LOCK_EX | LOCK_NB succeeds has
//     no live holder: it is stale, and whoever opens it sets it up anew.
//  4. Opening and closing run under the creation lock, flock(LOCK_EX) on
//     run/obj/.lock, so that the test of rule 3, the set-up of a stale or new
//     file and the removal by the last holder never interleave.
//  5. The last holder to close removes the file, so a name that nobody holds
//     is free, as the host objects the system was built for are.
//  6. A process that inherited a descriptor through fork does not take part
//     in rules 4 and 5 when it closes: it only drops its mapping and
//     descriptor (the flock belongs to the open file it shares with its
//     parent).
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/error.h"

namespace Kolvane::plat {

// The file-safe form of an object name (rule 1).
std::string object_safe_name(const char* name);

// run/obj/<kind>.<safe name>; -> empty with *error set when run/obj/ cannot
// be made.  For tests and diagnostics.
std::string object_file_path(const char* kind, const char* name, OsError* error);

// Gives the live object file <kind>.<name> to one user alone: owner uid,
// mode 0600 (a symbolic link or anything but a regular file is refused,
// Cond::invalid).  For objects made for one client of another process
// ("area", "semaphore", ...).  A process that is not root can give a file
// only to its own user (Cond::access_denied otherwise).  -> false with
// *error set.
bool restrict_object_to_user(const char* kind, const char* name, uint32_t uid, OsError* error);

// How an object is opened.
enum class ObjectOpen : uint8_t {
    create_or_open,  // a live object is opened, else one is set up
    create_new,      // a live object is a failure (Cond::exists)
    open_existing    // no live object is a failure (Cond::not_found)
};

// Called while the creation lock is held, with the zero-filled view of a
// file being set up anew, before any other process can open it.
using ObjectSetUp = void (*)(void* view, size_t length, void* argument);

// One process's hold on an object file: its descriptor (with LOCK_SH held)
// and its shared view.  Not copyable; closed by close() or the destructor.
class ObjectFile {
public:
    ObjectFile() = default;
    ~ObjectFile() { close(); }
    ObjectFile(const ObjectFile&) = delete;
    ObjectFile& operator=(const ObjectFile&) = delete;

    // Opens the object <kind>.<name>.  length is the size of a new file (and
    // the view); for a live file, 0 maps its whole size and any other length
    // must not exceed it (Cond::invalid).  A new or stale file is set up with
    // length zero bytes, their disk space reserved (a full disk fails the
    // open, Cond::no_space, rather than a first write to the view), and
    // set_up (may be null), and *existed becomes false; a live one is mapped
    // as it is and *existed becomes true.  existed may be null.  -> false
    // with *error set; the object is then not open.
    bool open(const char* kind, const char* name, size_t length, ObjectOpen how, ObjectSetUp set_up,
              void* argument, bool* existed, OsError* error);

    // Drops the view and the hold; the last holder removes the file.  When
    // this process is the last holder, when_last (may be null) runs first,
    // under the creation lock: no other process can open the object until it
    // has returned.
    void close(void (*when_last)(void* argument) = nullptr, void* argument = nullptr);

    // Leaves the view mapped for the rest of the process when the file is
    // closed: for a page that a thread of this process may still reference
    // (a robust mutex it owns is on that thread's robust list).
    void keep_view_mapped() { keep_view_ = true; }

    bool is_open() const { return fd_ >= 0; }
    void* view() const { return view_; }
    size_t length() const { return length_; }

private:
    int fd_ = -1;
    void* view_ = nullptr;
    size_t length_ = 0;
    long opener_ = 0;     // the process that opened it (rule 6)
    bool keep_view_ = false;
    std::string path_;
};

}  // namespace Kolvane::plat
