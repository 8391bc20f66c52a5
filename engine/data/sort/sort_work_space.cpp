// sort_work_space.cpp: memory and file blocks of the work space, growth
// under the process-wide budget, and transfers split over blocks.
#include "engine/data/sort/sort_work_space.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <new>

#include "common/config/config.h"

namespace Kolvane {

namespace {

// Presents a growing run of bytes as a list of blocks, each held in memory or in a range of the
// scratch file. Extension prefers memory while the process-wide count stays within the configured
// limit, and otherwise takes file space. Reads and writes find the block that holds the position
// and walk on from there until the length is used up. A limit of 0 bypasses the blocks, so
// positions are then plain file offsets.
struct Settings {
    int64_t block_size = 0;
    int64_t limit = 0;
};

std::mutex settings_lock;
bool settings_read = false;
Settings settings;
// Counts the bytes of the memory blocks of all work spaces; MemoryBlock alone changes it, in its
// constructor and destructor.
std::atomic<int64_t> memory_in_use{0};

// Reads the configuration once and returns a copy, so callers use the values without holding the
// lock.
Settings current_settings() {
    std::lock_guard<std::mutex> guard(settings_lock);
    if (!settings_read) {
        settings.block_size = CONF_read_sort_mem_block_size();
        settings.limit = CONF_read_sort_mem_upper_limit();
        settings_read = true;
    }
    return settings;
}

// Owns its buffer and counts its full size against the budget for as long as it lives, including
// any part not yet given out.
class MemoryBlock final : public WorkSpaceBlock {
public:
    MemoryBlock(uint64_t size, std::unique_ptr<char[]> data) : WorkSpaceBlock(size), data_(std::move(data)) {
        memory_in_use.fetch_add(static_cast<int64_t>(size));
    }
    ~MemoryBlock() override { memory_in_use.fetch_sub(static_cast<int64_t>(size_)); }

    size_t read(uint64_t position, void* buffer, size_t length) override {
        // The length is cut to what this block holds, and the returned count tells the caller's
        // loop how much is left for the next block.
        length = clamp(position, length);
        std::memcpy(buffer, data_.get() + position, length);
        return length;
    }
    size_t write(uint64_t position, const void* buffer, size_t length) override {
        length = clamp(position, length);
        std::memcpy(data_.get() + position, buffer, length);
        return length;
    }
    bool in_memory() const override { return true; }

private:
    std::unique_ptr<char[]> data_;
};

// Maps a block onto a range of the scratch file without owning the file. Creating or growing one
// writes nothing; it only sets the range aside.
class FileBlock final : public WorkSpaceBlock {
public:
    FileBlock(uint64_t size, const ScratchFile* file, uint64_t file_offset)
        : WorkSpaceBlock(size), file_(file), file_offset_(file_offset) {}

    size_t read(uint64_t position, void* buffer, size_t length) override {
        length = clamp(position, length);
        SORTER_read(file_, file_offset_ + position, buffer, length);
        return length;
    }
    size_t write(uint64_t position, const void* buffer, size_t length) override {
        length = clamp(position, length);
        SORTER_write(file_, file_offset_ + position, buffer, length);
        return length;
    }
    bool in_memory() const override { return false; }

    // Whether a block of the file that starts at file_offset directly
    // continues this one.
    bool continued_by(uint64_t file_offset) const { return file_offset_ + size_ == file_offset; }
    // Meant for the last block only: the start of a following block would no longer match.
    void grow(uint64_t bytes) { size_ += bytes; }

private:
    const ScratchFile* file_;
    uint64_t file_offset_;
};

}  // namespace

// Copies the settings, so a work space keeps the same block size and limit for its whole life.
SortWorkSpace::SortWorkSpace(const ScratchFile* file) : file_(file) {
    const Settings limits = current_settings();
    block_size_ = limits.block_size;
    limit_ = limits.limit;
}

SortWorkSpacePtr SWS_create(const ScratchFile* file, uint64_t initial_size) {
    SortWorkSpacePtr space(new SortWorkSpace(file));
    SWS_extend(space.get(), initial_size);
    return space;
}

void SWS_destroy(SortWorkSpace* space) {
    if (!space)
        return;
    while (!space->blocks_.empty())
        space->blocks_.pop_back();
    delete space;
}

uint64_t SortWorkSpace::memory_bytes() const {
    uint64_t total = 0;
    for (const auto& block : blocks_)
        total += block->in_memory() ? block->size() : 0;
    return total;
}

// Blocks cover the positions from 0 without gaps: each starts where the previous one ends, which
// the binary search in locate depends on.
void SortWorkSpace::append(std::unique_ptr<WorkSpaceBlock> block) {
    block->start = physical_size_;
    physical_size_ += block->size();
    blocks_.push_back(std::move(block));
}

// Adds to the logical size, the bytes asked for, and adds blocks only when the physical size, the
// bytes they cover, falls short. With 65536-byte blocks and memory to spare, extending by 1000
// creates one block, 60000 more fit in it, and a further 10000 need 5464 bytes beyond it and so a
// second block.
void SWS_extend(SortWorkSpace* space, uint64_t bytes) {
    if (bytes == 0)
        return;
    if (space->limit_ == 0) {
        space->logical_size_ += bytes;
        return;
    }
    if (space->logical_size_ + bytes <= space->physical_size_) {
        space->logical_size_ += bytes;
        return;
    }
    // Growth beyond the blocks: the part the blocks do not cover yet.
    const uint64_t needed = space->logical_size_ + bytes - space->physical_size_;
    space->blocks_.reserve(space->blocks_.size() + 1);  // the only allocation that may throw
    // Rounding small growth up to a whole block lets later extensions be met without a new
    // allocation.
    const uint64_t wanted = std::max<uint64_t>(space->block_size_ > 0 ? space->block_size_ : 0, needed);
    if (memory_in_use.load() + static_cast<int64_t>(wanted) <= space->limit_) {
        std::unique_ptr<char[]> data(new (std::nothrow) char[wanted]);
        uint64_t size = wanted;
        // If the host refuses the rounded size, the bare need is tried before going to the file.
        if (!data && needed < wanted) {
            data.reset(new (std::nothrow) char[needed]);
            size = needed;
        }
        if (data) {
            space->append(std::make_unique<MemoryBlock>(size, std::move(data)));
            space->logical_size_ += bytes;
            return;
        }
    }
    // File space is taken in the exact size needed, as a reserve there would save no allocation.
    // Growing a file block at the tail keeps the list short and lets one transfer span the whole
    // range.
    auto* tail = space->blocks_.empty() ? nullptr : dynamic_cast<FileBlock*>(space->blocks_.back().get());
    if (tail && tail->continued_by(space->file_extent_)) {
        tail->grow(needed);
        space->physical_size_ += needed;
    } else {
        space->append(std::make_unique<FileBlock>(needed, space->file_, space->file_extent_));
    }
    // Counts only the file ranges in use. Memory blocks take no file space, so a block's file
    // offset can be lower than its start.
    space->file_extent_ += needed;
    space->logical_size_ += bytes;
}

// Finds the last block that starts at or before the position: with starts 0, 100 and 300, position
// 150 gives index 1. A position past the blocks gives the block count, which ends the callers'
// loops at once.
size_t SortWorkSpace::locate(uint64_t position) const {
    if (position >= physical_size_)
        return blocks_.size();
    const auto after = std::upper_bound(blocks_.begin(), blocks_.end(), position,
                                        [](uint64_t p, const auto& block) { return p < block->start; });
    return static_cast<size_t>(after - blocks_.begin()) - 1;
}

// Returns the position reached. With blocks, a read that runs past the last one stops there, so
// the caller sees a result smaller than position + length.
uint64_t SWS_read(SortWorkSpace* space, uint64_t position, void* buffer, size_t length) {
    if (space->limit_ == 0)
        return SORTER_read(space->file_, position, buffer, length);
    auto* cursor = static_cast<char*>(buffer);
    for (size_t index = space->locate(position); length > 0 && index < space->blocks_.size(); ++index) {
        WorkSpaceBlock& block = *space->blocks_[index];
        const size_t moved = block.read(position - block.start, cursor, length);
        cursor += moved;
        position += moved;
        length -= moved;
    }
    return position;
}

uint64_t SWS_write(SortWorkSpace* space, uint64_t position, const void* buffer, size_t length) {
    // Growth also covers a gap before the position: with a logical size of 100, writing 50 bytes
    // at 120 extends by 70.
    if (position + length > space->logical_size_)
        SWS_extend(space, position + length - space->logical_size_);
    if (space->limit_ == 0)
        return SORTER_write(space->file_, position, buffer, length);
    const auto* cursor = static_cast<const char*>(buffer);
    for (size_t index = space->locate(position); length > 0 && index < space->blocks_.size(); ++index) {
        WorkSpaceBlock& block = *space->blocks_[index];
        const size_t moved = block.write(position - block.start, cursor, length);
        cursor += moved;
        position += moved;
        length -= moved;
    }
    return position;
}

int64_t SWS_block_size() { return current_settings().block_size; }
int64_t SWS_memory_limit() { return current_settings().limit; }
int64_t SWS_memory_in_use() { return memory_in_use.load(); }

// Affects only work spaces created afterwards; existing ones keep their copied limits, and the
// memory count is left as it is.
void SWS_reset_settings_for_tests() {
    std::lock_guard<std::mutex> guard(settings_lock);
    settings_read = false;
}

}  // namespace Kolvane
