// sort_merge.h: the merge of two or more sorted record streams on equal
// keys (the machinery of the merge join): equal-key groups are collected
// per stream in 64 KB blocks that spill into a scratch file through a work
// space, and every combination of the groups' records is delivered in turn.
#pragma once

// The seam to the record streams: each joined stream is a MergeJoinInput
// that hands over its sorted records (SORTER_next_record of its sort) and
// makes a record its current row (maps the values into the stream);
// MergeJoinKeys compares the key values of the rows now mapped into two
// streams, the way the join's key expressions order them.
//
// Groups: a group is the run of records of one stream whose keys
// MergeJoinKeys finds equal to the group's first, by the same comparison
// that matches the groups of different streams (equal keys may differ in
// their bytes: trailing blanks, a VARCHAR's count, a collation).  A
// combination is one record of each stream's group; the stream whose group
// spans the most blocks varies slowest, so its blocks are read back from
// the spill least often.  A row whose keys include a null never joins: such
// records are passed over while groups are formed.
//
// Lifetime: the constructor opens the join; close() (also run by the
// destructor, so on every unwind) frees the block buffers and closes the
// spill files, which never have a name on disk (sort_scratch_file.h).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/data/sort/sort_scratch_file.h"
#include "engine/data/sort/sort_work_space.h"

namespace Kolvane {

inline constexpr size_t MERGE_block_size = 65536;

class MergeJoinInput {
public:
    virtual ~MergeJoinInput() = default;
    // The next record in key order, or null at the end (and after it).
    virtual const uint8_t* next_record() = 0;
    // Makes record (record_length bytes) the stream's current row.
    virtual void map_record(const uint8_t* record) = 0;
    // Makes record the one MergeJoinKeys compares for the stream while
    // groups are formed; the join maps every record it delivers with
    // map_record first.  An input whose keys compare the records' bytes
    // need not map it; by default it is mapped.
    virtual void hold_record(const uint8_t* record) { map_record(record); }
};

class MergeJoinKeys {
public:
    virtual ~MergeJoinKeys() = default;
    // Orders the keys of the rows mapped into two streams: < 0, 0, > 0.
    virtual int compare(size_t first, size_t second) = 0;
    // Whether the row mapped into the stream has a null key.
    virtual bool has_null_key(size_t stream) = 0;
};

struct MergeJoinStream {
    MergeJoinInput* input;
    uint16_t record_length;  // of the stream's sort records
};

class MergeJoin {
public:
    MergeJoin(const std::vector<MergeJoinStream>& streams, MergeJoinKeys* keys);
    ~MergeJoin();
    MergeJoin(const MergeJoin&) = delete;
    MergeJoin& operator=(const MergeJoin&) = delete;

    // Maps the next combination into the streams.  -> false when there is
    // none (and from then on).
    bool fetch();

    // Frees the buffers and closes the spill files; fetch answers false.
    void close() noexcept;

    // Tests: whether a stream's group has spilled, and its spill file.
    bool spilled(size_t stream) const;
    const ScratchFile* spill_file(size_t stream) const;

private:
    struct Entry;

    bool next_combination();
    bool form_groups();
    bool read_first(size_t stream);
    bool skip_null_keys(size_t stream);
    void extend_group(size_t stream, size_t reference);
    void choose_nesting_order();
    int64_t read_next(size_t stream);
    const uint8_t* record_at(size_t stream, int64_t index);
    void write_block(size_t stream);
    void load_block(size_t stream, int64_t block);

    std::vector<std::unique_ptr<Entry>> entries_;
    std::vector<size_t> order_;  // streams by nesting position, slowest first
    MergeJoinKeys* keys_;
    bool grouped_ = false;  // the previous fetch formed groups
    bool ended_ = false;
};

}  // namespace Kolvane
