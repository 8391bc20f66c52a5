// sort_scratch_space.cpp: region allocation over a sort's scratch files.
#include "engine/data/sort/sort_scratch_space.h"

#include <algorithm>

#include "common/memory/scope_guard.h"
#include "engine/shared/base/engine_errors.h"

namespace Kolvane {

// Hands out byte ranges of a sort's scratch files and takes them back for reuse. A request goes
// first to the free regions of every file, then to the end of the newest file, and last to a new
// file. Growth is charged to a temporary directory before the file gets it, and freed regions stay
// charged until the whole space is destroyed. Teardown drops each work space before closing the
// file it points to.
SortScratchSpace::~SortScratchSpace() {
    for (auto& file : files_) {
        SORTER_release_temp_space(file->directory, file->size);
        file->space.reset();
        SORTER_close_scratch(&file->file);
    }
}

SortScratchFile* SortScratchSpace::best_fit(uint64_t bytes, uint64_t* offset) {
    SortScratchFile* best_file = nullptr;
    size_t best_index = 0;
    for (auto& file : files_) {
        for (size_t i = 0; i < file->free_regions.size(); ++i) {
            const SortRegion& region = file->free_regions[i];
            // The strict comparison lets the earliest file and lowest offset win among regions of
            // equal size.
            if (region.size >= bytes && (!best_file || region.size < best_file->free_regions[best_index].size)) {
                best_file = file.get();
                best_index = i;
            }
        }
    }
    if (!best_file)
        return nullptr;
    SortRegion& region = best_file->free_regions[best_index];
    if (region.size == bytes) {
        *offset = region.offset;
        best_file->free_regions.erase(best_file->free_regions.begin() + static_cast<ptrdiff_t>(best_index));
    } else {
        // Cutting from the end leaves the region's offset, and so the list order, unchanged: 30
        // bytes from a region at 40 of size 100 leave size 70 and return offset 110.
        region.size -= bytes;
        *offset = region.offset + region.size;
    }
    return best_file;
}

SortScratchFile* SortScratchSpace::new_file(uint64_t bytes) {
    // Done first so that the push_back at the end cannot throw once the guards are dismissed.
    files_.reserve(files_.size() + 1);
    auto file = std::make_unique<SortScratchFile>();
    file->directory = SORTER_reserve_temp_space(bytes, nullptr);
    if (!file->directory)
        ERRS_post_error(qel_sort_mem_err);
    // The two guards undo the steps in reverse order if a later one raises: the file is closed,
    // then the bytes go back to the directory.
    auto give_back = make_scope_guard([&] { SORTER_release_temp_space(file->directory, bytes); });
    SORTER_open_scratch(&file->file, file->directory->path.c_str(), SORTER_sort_prefix);
    auto close_file = make_scope_guard([&] { SORTER_close_scratch(&file->file); });
    // The work space keeps a pointer to the descriptor, which stays valid because the
    // SortScratchFile lives on the heap and only its owning pointer moves.
    file->space = SWS_create(&file->file, bytes);
    file->size = bytes;
    close_file.dismiss();
    give_back.dismiss();
    files_.push_back(std::move(file));
    return files_.back().get();
}

uint64_t SORTER_allocate_space(SortScratchSpace* space, uint64_t bytes, SortScratchFile** file) {
    uint64_t offset = 0;
    if ((*file = space->best_fit(bytes, &offset)))
        return offset;
    if (!space->files_.empty()) {
        SortScratchFile* last = space->files_.back().get();
        // The size test comes first, so nothing is charged to the directory when the file may not
        // grow.
        if (last->size + bytes <= SORTER_file_limit && SORTER_reserve_temp_space(bytes, last->directory)) {
            SWS_extend(last->space.get(), bytes);
            offset = last->size;
            last->size += bytes;
            *file = last;
            return offset;
        }
    }
    *file = space->new_file(bytes);
    // A new file is created with exactly this request as its first region, so the offset is 0.
    return 0;
}

void SORTER_free_space(SortScratchSpace*, SortScratchFile* file, uint64_t offset, uint64_t bytes) {
    if (bytes == 0)
        return;
    std::vector<SortRegion>& regions = file->free_regions;
    // Finds the first free region at or after the freed one; only it and its predecessor can touch
    // the freed bytes.
    auto after = std::lower_bound(regions.begin(), regions.end(), offset,
                                  [](const SortRegion& r, uint64_t o) { return r.offset < o; });
    const bool joins_before = after != regions.begin() && std::prev(after)->offset + std::prev(after)->size == offset;
    const bool joins_after = after != regions.end() && offset + bytes == after->offset;
    if (joins_before && joins_after) {
        // With {0, 100} and {200, 50} free, giving back 100 bytes at 100 leaves the single region
        // {0, 250}. The following region's size is added before the erase invalidates it.
        std::prev(after)->size += bytes + after->size;
        regions.erase(after);
    } else if (joins_before) {
        std::prev(after)->size += bytes;
    } else if (joins_after) {
        after->offset = offset;
        after->size += bytes;
    } else {
        regions.insert(after, SortRegion{offset, bytes});
    }
}

}  // namespace Kolvane
