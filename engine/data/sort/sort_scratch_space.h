// sort_scratch_space.h: the scratch space of one sort: regions of its
// scratch files, each file charged to a temporary directory and read and
// written through a work space, with freed regions reused best fit.
#pragma once

// Allocation: the smallest free region of any file that holds the request
// (an exact fit taken whole, a larger one giving its last bytes); else the
// last file grows, when its directory grants the bytes and the file stays
// within SORTER_file_limit; else a new file in the first directory with
// room.  No directory with room is sort_mem_err.  Free regions of a file are
// kept in offset order and joined with the neighbours they touch.
//
// A directory is never entered into the list a second time: once its limit
// is reached, sorts go on to the next one (a directory that passed its limit
// stays full until space there is given back).

#include <cstdint>
#include <memory>
#include <vector>

#include "engine/data/sort/sort_scratch_file.h"
#include "engine/data/sort/sort_temp_space.h"
#include "engine/data/sort/sort_work_space.h"

namespace Kolvane {

// The most bytes one scratch file grows to (2^30 - 1).
inline constexpr uint64_t SORTER_file_limit = (uint64_t{1} << 30) - 1;

struct SortRegion {
    uint64_t offset;
    uint64_t size;
};

struct SortScratchFile {
    ScratchFile file;                        // descriptor and name for messages
    std::vector<SortRegion> free_regions;    // in offset order, never touching
    uint64_t size = 0;                       // the end of the space given out so far
    SortTempDirectory* directory = nullptr;  // charged for size bytes
    SortWorkSpacePtr space;
};

class SortScratchSpace {
public:
    SortScratchSpace() = default;
    // Gives every file's bytes back to its directory, destroys its work
    // space and closes (so removes) it.
    ~SortScratchSpace();
    SortScratchSpace(const SortScratchSpace&) = delete;
    SortScratchSpace& operator=(const SortScratchSpace&) = delete;

    size_t file_count() const { return files_.size(); }
    const SortScratchFile& file_at(size_t index) const { return *files_[index]; }

private:
    SortScratchFile* best_fit(uint64_t bytes, uint64_t* offset);
    SortScratchFile* new_file(uint64_t bytes);

    std::vector<std::unique_ptr<SortScratchFile>> files_;  // in creation order

    friend uint64_t SORTER_allocate_space(SortScratchSpace*, uint64_t, SortScratchFile**);
};

// A region of bytes of the sort's scratch space: -> its offset, and its
// file in *file.  Raises sort_mem_err when no directory has room, the I/O
// error when a file cannot be made; std::bad_alloc passes through.
uint64_t SORTER_allocate_space(SortScratchSpace* space, uint64_t bytes, SortScratchFile** file);

// Gives a region back to its file's free list.
void SORTER_free_space(SortScratchSpace* space, SortScratchFile* file, uint64_t offset, uint64_t bytes);

}  // namespace Kolvane
