// sort_temp_space.h: the process-wide list of directories in which sorts
// place their scratch files, each with the bytes sorts may use there.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

namespace Kolvane {

// A limit that means "no limit".
inline constexpr uint64_t SORT_TEMP_no_limit = UINT64_MAX;

// One usable temporary directory.  Entries are never removed or moved while
// the process lives, so a pointer to one stays valid; next is published only
// after the entry behind it is complete, so the list may be walked without a
// lock (for (d = SORTER_temp_directories(); d; d = d->next)).  used is
// changed only by SORTER_reserve_temp_space and SORTER_release_temp_space,
// under a lock of their own (sorts of several threads share the list).
struct SortTempDirectory {
    std::atomic<SortTempDirectory*> next{nullptr};  // the next directory in the order of use
    uint64_t limit = SORT_TEMP_no_limit;            // bytes sorts may place here
    uint64_t used = 0;                              // bytes given to scratch files now
    std::string path;                               // the directory, as configured
};

// The head of the list.  The first call of this or of
// SORTER_add_temp_directory builds it from the temporary areas (TempAreaList):
// each area's path with its size as the limit (no size: no limit).  Null only
// when no area could be had.
SortTempDirectory* SORTER_temp_directories();

// Appends a directory at the end of the list (after the configured areas);
// a negative limit means none.  -> false when there is no memory for it.
bool SORTER_add_temp_directory(int64_t limit, const char* path);

// Grants bytes of scratch space.  A file that already has a directory
// (charged non-null) may only grow there: -> charged when limit - used
// leaves room for the bytes, else null.  Without one the first directory in
// list order with room is charged: -> it, or null when none has room.
// The directory's used count grows by the bytes.
SortTempDirectory* SORTER_reserve_temp_space(uint64_t bytes, SortTempDirectory* charged);

// Gives bytes back to the directory (its used count never goes below 0).
void SORTER_release_temp_space(SortTempDirectory* directory, uint64_t bytes);

// Tests only: frees the list; the next call builds it again.  No other thread
// may hold an entry.
void SORTER_reset_temp_directories_for_tests();

}  // namespace Kolvane
