// sorter.h: the sort of fixed-length records by typed keys: records are
// collected in one buffer, full buffers become sorted runs in scratch space,
// runs are merged eight at a time while input continues, and at the end the
// records come back from memory or through a merge tree over the runs.
#pragma once

// Use:
//   SortHandle* sort = SORTER_begin(status, length, count, keys, nullptr, nullptr, attachment);
//   for each record: uint8_t* r = SORTER_reserve_record(sort); fill r;
//   SORTER_run(status, sort);
//   while (const uint8_t* r = SORTER_next_record(sort)) ...;
//   SORTER_end(sort, attachment);
//
// Order: records compare by their key area (sort_keys.h) as unsigned 32-bit
// words, first word first.  Records with equal keys come back in no fixed
// order; with a duplicate callback (first, second, argument) -> true, the
// first of two records with equal keys is dropped.  The callback sees both
// records in the caller's form and may throw; what it throws passes through.
//
// Memory: the record buffer (SORTER_buffer_size, lowered 4 KB at a time down
// to SORTER_minimum_buffer_size when refused, and never smaller than two
// records need) is all the sort holds in memory of its own; runs live in its
// scratch space (sort_scratch_space.h), whose work spaces keep data in
// memory within the process-wide budget and in files beyond it.
//
// Runs and merges: each full buffer is sorted (outside the engine scheduler)
// and written as one run of depth 0.  Whenever the eight newest runs share a
// depth below 2 they are merged into one run of the next depth, so the final
// merge tree stays shallow.  At the end a binary tree of merge nodes over
// all runs delivers the records as the caller reads.
//
// Errors: SORTER_begin and SORTER_run put sort_mem_err (or sort_err for keys
// that do not fit their record) into the status vector given and return
// null / the code; every other failure (scratch space, I/O, memory in the
// middle of a merge) is raised through the engine's error posting, after
// which the caller must still end the sort.  A sort belongs to one thread.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/data/sort/sort_keys.h"
#include "engine/data/sort/sort_scratch_space.h"
#include "engine/shared/objects/engine_records.h"
#include "qvapi.h"

namespace Kolvane {

inline constexpr size_t SORTER_buffer_size = 128 * 1024;
inline constexpr size_t SORTER_minimum_buffer_size = 16 * 1024;
inline constexpr size_t SORTER_buffer_step = 4 * 1024;
// Runs of one depth merged into one run of the next while input continues,
// and the depth from which runs wait for the final merge.
inline constexpr int SORTER_merge_width = 8;
inline constexpr int16_t SORTER_final_depth = 2;
// The least each run of the final merge reads at a time; with many runs the
// read buffers are allocated beside the record buffer to give them that.
inline constexpr size_t SORTER_final_read_bytes = 32 * 1024;

using SortDuplicateRoutine = bool (*)(const uint8_t* first, const uint8_t* second, void* argument);

struct SortRun;
struct SortMergeNode;

struct SortHandle {
    SortHandle* next = nullptr;              // the next sort of the same attachment
    AttachmentRecord* attachment = nullptr;  // the one whose list holds it, or null
    QEL_STATUS* status = nullptr;

    // The record buffer: pointer entries grow from its start (after the low
    // sentinel), records from its end downwards.
    std::unique_ptr<uint32_t[]> buffer;
    size_t buffer_words = 0;
    uint32_t** pointers = nullptr;    // the first entry (buffer start + the sentinel)
    size_t record_count = 0;          // entries in use
    uint32_t* record_area = nullptr;  // the lowest record placed (the buffer's end when none)
    uint8_t* last_record = nullptr;   // given out by the last reserve, not converted yet

    uint16_t record_length = 0;
    uint16_t record_words = 0;
    uint16_t key_count = 0;
    uint16_t key_words = 0;
    std::vector<SortKeyDescription> keys;
    SortDuplicateRoutine duplicate = nullptr;
    void* duplicate_argument = nullptr;

    size_t capacity = 0;  // records the buffer takes while collecting

    SortScratchSpace scratch;
    std::vector<std::unique_ptr<SortRun>> run_blocks;  // owns every run block
    SortRun* runs = nullptr;                           // newest first
    SortRun* free_runs = nullptr;
    std::vector<SortMergeNode> nodes;
    SortMergeNode* root = nullptr;
    SortRun* single_run = nullptr;             // the root when one run is left
    std::unique_ptr<uint32_t[]> merge_buffer;  // read buffers of the final merge beyond the record buffer
    std::unique_ptr<uint32_t[]> staging;       // records gathered in run order before they are written
    size_t staging_words = 0;

    bool finished = false;      // records are being read back
    bool exhausted = false;     // the last record was read
    size_t read_index = 0;      // in-memory reading: the next pointer entry
    uint8_t* delivered = nullptr;  // the record the last SORTER_next_record gave, or null
    uint64_t runs_written = 0;  // statistics for tests and benchmarks
    uint64_t merges_done = 0;

    SortHandle() = default;
    ~SortHandle();
    SortHandle(const SortHandle&) = delete;
    SortHandle& operator=(const SortHandle&) = delete;
};

SortHandle* SORTER_begin(QEL_STATUS* status, uint16_t record_length, uint16_t key_count, const SortKeyDescription* keys,
                         SortDuplicateRoutine duplicate, void* argument, AttachmentRecord* attachment);

// The place of the next record (record_length bytes, zero-filled, 4-byte
// aligned); the record given by the previous call is converted now.
uint8_t* SORTER_reserve_record(SortHandle* sort);

// Whether the next SORTER_reserve_record first writes the records
// collected so far as a run to the scratch space (and may merge runs): a
// caller holding a page latch gives it up before that reserve.
inline bool SORTER_reserve_writes(const SortHandle* sort) { return sort->record_count == sort->capacity; }

// Ends the input and prepares reading.  -> 0, or sort_mem_err with the
// status vector set.
QEL_STATUS SORTER_run(QEL_STATUS* status, SortHandle* sort);

// The next record in key order in the caller's form, valid until the next
// call; null at the end and after it.
uint8_t* SORTER_next_record(SortHandle* sort);

// The record the last SORTER_next_record gave (null before the first and
// at the end), still valid: the next call moves on.
inline const uint8_t* SORTER_delivered_record(const SortHandle* sort) { return sort->delivered; }

// With an attachment: only a sort found on that attachment's list is taken
// off it and released (a sort SORTER_end_all released already is not found,
// so nothing happens).  Without one the sort is released directly (and
// taken off the list of the attachment it was opened with).
void SORTER_end(SortHandle* sort, AttachmentRecord* attachment);

// Releases every sort on the attachment's list (purge of an attachment).
void SORTER_end_all(AttachmentRecord* attachment);

// How many runs the sort has now (tests and benchmarks), and their depths
// newest first.
std::vector<int16_t> SORTER_run_depths(const SortHandle* sort);

}  // namespace Kolvane
