// shared_region.h: SharedRegion, a file that every process of the system
// maps under the same names: the first to open it initialises it while the
// others wait, and a small header area carries its length and remap sequence
// so that every process follows it when it grows.
#pragma once

// The objects of a region, all named from its file-name format applied to
// the computer's name (SYNC_object_name):
//   <name>_event    initialisation event (manual reset): whoever makes it new
//                   is the initialiser; it stays set once the region is ready
//   <name>_mapping  the header area: u32 length, u32 remap sequence
//                   (plat::RegionHeader)
//   <name>_mutex    the region's named mutex (named_mutex.h), taken by the
//                   subsystem that owns the region around its changes
//   <name>_event%d  shared events (SYNC_event_init_shared)
// Every object follows the liveness rule of the platform layer: a file left
// by processes that have all died (no live holder of its objects) is
// initialised anew.  Data files live in the lock directory (created mode 0770
// when missing), mode 0660, opened with O_NOFOLLOW.
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/shm.h"
#include "platform/sync.h"
#include "qvapi.h"

namespace Kolvane {

struct SharedRegion;

// Called once per mapping, after the view is made: initialiser is true for
// the one process that sets the contents up (the file is then empty but for
// zeros), false for every process that maps a region already made.
using SharedRegionInit = void (*)(void* argument, SharedRegion* region, bool initialiser);

// One process's mapping of a region.  Zero-initialise it ({}) before
// SYNC_map_shared_file; SYNC_unmap_shared_file leaves it so again.
struct SharedRegion {
    void* view = nullptr;                          // the mapped contents
    size_t length = 0;                             // bytes in the view
    Kolvane::plat::RegionFile file;                // the data file
    uint32_t sequence = 0;                         // the header sequence the view follows
    Kolvane::plat::SyncObject* init_event = nullptr;
    Kolvane::plat::SharedArea header_area;         // holds the header
    Kolvane::plat::RegionHeader* header = nullptr; // the header in header_area
    char name[KO_PATH_LENGTH] = {};                // base name of the region's objects
    char file_name[KO_PATH_LENGTH] = {};           // path of the data file
};

// Flags of SYNC_unmap_shared_file.
inline constexpr int SYNC_unmap_truncate = 2;  // the file is cut to length 0

// Rounds of SYNC_map_shared_file and the wait of each for an initialiser.
inline constexpr int SYNC_map_rounds = 11;
inline constexpr int SYNC_map_wait_ms = 10000;

// The name of a region's object: the format with its "%s" replaced by the
// computer's name (HOST_computer_name; "%%" stands for "%", any other "%"
// sequence is kept as it is), every "/", ":" and "\" turned into "_", then
// the suffix (null: none).
std::string SYNC_object_name(const char* format, const char* suffix);

// The data file of a format: the format filled as above; a relative result
// is placed in the lock directory (vtd__path_in_lock_dir).
std::string SYNC_region_file_name(const char* format);

// Maps the region of a format.  length: its size in bytes when made (a
// negative length is taken as its absolute value; 0: the file's current
// size).  init may be null only for a reader: a process that would be the
// initialiser without one gets 335544375 (unavailable database).  Up to
// SYNC_map_rounds rounds of SYNC_map_wait_ms for another initialiser.
// -> the view, or null with the status vector set (SYNC_os_call_status with
// "CreateFile", "CreateEvent", "GetFileSize", "WaitForSingleObject",
// "CreateFileMapping" or "SetFilePointer") and everything made so far closed.
// The region must be empty ({}) on entry.
void* SYNC_map_shared_file(QEL_STATUS* status, const char* format, SharedRegionInit init, void* argument,
                           int64_t length, SharedRegion* region);

// Makes a view of new_length bytes and drops the old one.  With extend the
// caller grows the region: the file's end is set first ("SetFilePointer" on
// failure), then the header's length becomes new_length and its sequence
// counts up by one.  Without it the caller follows another process's growth
// to new_length.  -> the new view (the address may differ), or null with the
// status vector set ("CreateFileMapping") and the old view kept.
void* SYNC_remap_shared_file(QEL_STATUS* status, SharedRegion* region, int64_t new_length, bool extend);

// Follows the header: remaps to the header's length when it or the sequence
// moved since this view was made.  -> the current view (null on failure,
// with the status vector set and the old view kept).
void* SYNC_follow_shared_file(QEL_STATUS* status, SharedRegion* region);

// Closes the initialisation event, drops the view, with SYNC_unmap_truncate
// cuts the file to length 0, closes the file and the header area.  The
// region is empty ({}) afterwards.  The status vector (may be null) is left
// alone: closing does not fail.
void SYNC_unmap_shared_file(QEL_STATUS* status, SharedRegion* region, int flags);

// The vector becomes {1, 335544373 ("operating system directive %s
// failed"), 2, call, 17, error, 0}: kind 17 holds an errno here.  The call
// name is not copied: use a literal.
void SYNC_os_call_status(QEL_STATUS* status, const char* call, int error);

}  // namespace Kolvane
