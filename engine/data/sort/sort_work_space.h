// sort_work_space.h: the work space over one scratch file: a linear range of
// bytes kept in memory blocks while the process-wide budget allows, and in
// the file itself beyond it.
#pragma once

// Callers address positions 0 .. logical size - 1; the space maps them onto
// a chain of blocks in position order.  Growth (extend) appends a memory
// block of max(SortMemBlockSize, growth) bytes while the bytes all work
// spaces of the process hold in memory stay within SortMemUpperLimit
// (a refused allocation retries with just the growth), else a file block of
// the growth at the file's next unused offset.  A file block that follows
// another file block directly (in position and in the file) is merged into
// it, so the chain stays short.  With SortMemUpperLimit 0 there are no
// blocks: positions are file offsets and every transfer goes to the file.
//
// Sizes and positions are 64-bit: a space may pass 4 GB.  The settings are
// read once per process, when the first work space is made.  A work space
// belongs to one thread at a time; the process-wide count is atomic because
// sorts may run in threads outside the engine scheduler.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/data/sort/sort_scratch_file.h"

namespace Kolvane {

struct SortWorkSpaceDeleter;

class WorkSpaceBlock {
public:
    explicit WorkSpaceBlock(uint64_t size) : size_(size) {}
    virtual ~WorkSpaceBlock() = default;
    WorkSpaceBlock(const WorkSpaceBlock&) = delete;
    WorkSpaceBlock& operator=(const WorkSpaceBlock&) = delete;

    // Transfers at position (within the block), the length clamped to the
    // block's end.  -> bytes moved.  File errors are raised.
    virtual size_t read(uint64_t position, void* buffer, size_t length) = 0;
    virtual size_t write(uint64_t position, const void* buffer, size_t length) = 0;
    virtual bool in_memory() const = 0;

    uint64_t size() const { return size_; }
    uint64_t start = 0;  // position of the block's first byte in the space

protected:
    size_t clamp(uint64_t position, size_t length) const {
        return position >= size_ ? 0 : static_cast<size_t>(std::min<uint64_t>(length, size_ - position));
    }
    uint64_t size_;
    friend class SortWorkSpace;
};

class SortWorkSpace {
public:
    SortWorkSpace(const SortWorkSpace&) = delete;
    SortWorkSpace& operator=(const SortWorkSpace&) = delete;

    uint64_t logical_size() const { return logical_size_; }
    uint64_t physical_size() const { return physical_size_; }
    uint64_t file_extent() const { return file_extent_; }
    uint64_t memory_bytes() const;
    size_t block_count() const { return blocks_.size(); }
    const WorkSpaceBlock* block_at(size_t index) const { return blocks_[index].get(); }

private:
    explicit SortWorkSpace(const ScratchFile* file);
    ~SortWorkSpace() = default;

    // The index of the block that holds position; blocks_.size() when none.
    size_t locate(uint64_t position) const;
    void append(std::unique_ptr<WorkSpaceBlock> block);

    const ScratchFile* file_;
    int64_t block_size_ = 0;  // the settings when the space was made
    int64_t limit_ = 0;
    uint64_t logical_size_ = 0;
    uint64_t physical_size_ = 0;
    uint64_t file_extent_ = 0;
    std::vector<std::unique_ptr<WorkSpaceBlock>> blocks_;  // in position order

    friend struct SortWorkSpaceDeleter;
    friend std::unique_ptr<SortWorkSpace, SortWorkSpaceDeleter> SWS_create(const ScratchFile*, uint64_t);
    friend void SWS_destroy(SortWorkSpace*);
    friend void SWS_extend(SortWorkSpace*, uint64_t);
    friend uint64_t SWS_read(SortWorkSpace*, uint64_t, void*, size_t);
    friend uint64_t SWS_write(SortWorkSpace*, uint64_t, const void*, size_t);
};

// Deletes every block, tail first, giving its memory back to the count,
// then the space itself.  Null does nothing.
void SWS_destroy(SortWorkSpace* space);

struct SortWorkSpaceDeleter {
    void operator()(SortWorkSpace* space) const { SWS_destroy(space); }
};
// The owner of a work space: SWS_destroy runs when it goes.
using SortWorkSpacePtr = std::unique_ptr<SortWorkSpace, SortWorkSpaceDeleter>;

// A work space over file (which must outlive it), with initial_size
// reserved.  Throws std::bad_alloc only when the space itself or the chain
// entry of a file block cannot be had.
SortWorkSpacePtr SWS_create(const ScratchFile* file, uint64_t initial_size);

// Reserves bytes more of logical size.  Throws std::bad_alloc only when
// not even the chain entry of a file block can be had.
void SWS_extend(SortWorkSpace* space, uint64_t bytes);

// -> position + bytes moved.  A read stops at the end of the chain;
// a write at or past the logical size extends the space first.  File
// errors are raised (io_error naming the file, then sort_err).
uint64_t SWS_read(SortWorkSpace* space, uint64_t position, void* buffer, size_t length);
uint64_t SWS_write(SortWorkSpace* space, uint64_t position, const void* buffer, size_t length);

// The settings as the work spaces use them (read on the first call).
int64_t SWS_block_size();
int64_t SWS_memory_limit();
// Bytes all work spaces of the process hold in memory blocks now.
int64_t SWS_memory_in_use();

// Tests only: the settings are read again when the next work space is made.
void SWS_reset_settings_for_tests();

}  // namespace Kolvane
