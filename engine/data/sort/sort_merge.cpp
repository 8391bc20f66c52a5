// sort_merge.cpp: equal-key groups in spilling blocks and the iteration
// over their combinations.
#include "engine/data/sort/sort_merge.h"

#include <algorithm>
#include <cstring>

namespace Kolvane {

struct MergeJoin::Entry {
    MergeJoinStream stream{};
    int64_t first = -1;  // of the current group
    int64_t last = -1;
    int64_t current = -1;
    int64_t look_ahead = -1;  // the record read past the group; -1: none
    int64_t count = 0;        // records in the buffer
    size_t record_size = 0;   // the record length rounded up to 4
    int64_t records_per_block = 0;
    int64_t block_in_memory = 0;
    std::unique_ptr<uint8_t[]> block;
    ScratchFile spill_file;
    SortWorkSpacePtr spill;
};

MergeJoin::MergeJoin(const std::vector<MergeJoinStream>& streams, MergeJoinKeys* keys) : keys_(keys) {
    for (const MergeJoinStream& stream : streams) {
        auto entry = std::make_unique<Entry>();
        entry->stream = stream;
        entry->record_size = (size_t{stream.record_length} + 3) & ~size_t{3};
        entry->records_per_block = static_cast<int64_t>(MERGE_block_size / entry->record_size);
        entry->block.reset(new uint8_t[MERGE_block_size]);
        entries_.push_back(std::move(entry));
    }
    ended_ = entries_.empty();
}

MergeJoin::~MergeJoin() { close(); }

void MergeJoin::close() noexcept {
    for (auto& entry : entries_) {
        entry->spill.reset();
        SORTER_close_scratch(&entry->spill_file);
        entry->block.reset();
    }
    ended_ = true;
}

bool MergeJoin::spilled(size_t stream) const { return entries_[stream]->spill != nullptr; }

const ScratchFile* MergeJoin::spill_file(size_t stream) const { return &entries_[stream]->spill_file; }

void MergeJoin::write_block(size_t stream) {
    Entry& e = *entries_[stream];
    if (!e.spill) {
        SORTER_open_scratch(&e.spill_file, nullptr, SORTER_merge_prefix);
        e.spill = SWS_create(&e.spill_file, MERGE_block_size);
    }
    SWS_write(e.spill.get(), static_cast<uint64_t>(e.block_in_memory) * MERGE_block_size, e.block.get(),
              MERGE_block_size);
}

void MergeJoin::load_block(size_t stream, int64_t block) {
    Entry& e = *entries_[stream];
    if (block == e.block_in_memory)
        return;
    const uint64_t position = static_cast<uint64_t>(block) * MERGE_block_size;
    if (!e.spill || SWS_read(e.spill.get(), position, e.block.get(), MERGE_block_size) != position + MERGE_block_size)
        SORTER_io_error(&e.spill_file, "read", qel_io_read_err, 0);
    e.block_in_memory = block;
}

const uint8_t* MergeJoin::record_at(size_t stream, int64_t index) {
    Entry& e = *entries_[stream];
    if (index < e.records_per_block && e.block_in_memory == 0)  // most groups fit their first block
        return e.block.get() + static_cast<size_t>(index) * e.record_size;
    load_block(stream, index / e.records_per_block);
    return e.block.get() + static_cast<size_t>(index % e.records_per_block) * e.record_size;
}

int64_t MergeJoin::read_next(size_t stream) {
    Entry& e = *entries_[stream];
    const uint8_t* record = e.stream.input->next_record();
    if (!record)
        return -1;
    const int64_t index = e.count;
    const int64_t block = index < e.records_per_block ? 0 : index / e.records_per_block;
    if (block != e.block_in_memory) {
        write_block(stream);
        e.block_in_memory = block;
    }
    std::memcpy(e.block.get() + static_cast<size_t>(index % e.records_per_block) * e.record_size, record,
                e.stream.record_length);
    ++e.count;
    return index;
}

// Index 0 gets the stream's next record (or its look-ahead one), mapped;
// records with null keys are passed over.  -> false at the stream's end.
bool MergeJoin::read_first(size_t stream) {
    Entry& e = *entries_[stream];
    if (e.look_ahead >= 0) {
        const uint8_t* record = record_at(stream, e.look_ahead);
        std::memmove(e.block.get(), record, e.stream.record_length);
        e.look_ahead = -1;
    } else {
        e.count = 0;
        e.block_in_memory = 0;
        if (read_next(stream) < 0)
            return false;
    }
    e.count = 1;
    e.block_in_memory = 0;
    e.stream.input->hold_record(e.block.get());
    return skip_null_keys(stream);
}

bool MergeJoin::skip_null_keys(size_t stream) {
    Entry& e = *entries_[stream];
    while (keys_->has_null_key(stream)) {
        e.count = 0;
        if (read_next(stream) < 0)
            return false;
        e.stream.input->hold_record(e.block.get());
    }
    return true;
}

// Reads the records that follow index 0 into the group while the join's
// comparison finds their keys equal to those of reference's row (which
// holds the group's key); the first other one becomes the look-ahead
// record.  Equal keys need not be equal bytes (trailing blanks, a count,
// a collation), so the key areas are not compared.  Index 0 is the
// stream's row again at the end.
void MergeJoin::extend_group(size_t stream, size_t reference) {
    Entry& e = *entries_[stream];
    e.first = e.last = e.current = 0;
    e.look_ahead = -1;
    for (;;) {
        const int64_t index = read_next(stream);
        if (index < 0)
            break;
        e.stream.input->hold_record(record_at(stream, index));
        if (keys_->compare(stream, reference) != 0) {
            e.look_ahead = index;
            break;
        }
        e.last = index;
    }
    if (e.block_in_memory != 0)
        write_block(stream);
    e.stream.input->map_record(record_at(stream, 0));
}

void MergeJoin::choose_nesting_order() {
    order_.clear();
    for (size_t position = 0; position < entries_.size(); ++position) {
        size_t best = entries_.size();
        int64_t best_blocks = -1;
        for (size_t s = 0; s < entries_.size(); ++s) {
            const Entry& e = *entries_[s];
            const int64_t blocks = e.count / e.records_per_block + 1;
            if (blocks > best_blocks && std::find(order_.begin(), order_.end(), s) == order_.end()) {
                best = s;
                best_blocks = blocks;
            }
        }
        order_.push_back(best);
    }
}

bool MergeJoin::form_groups() {
    size_t greatest = 0;
    for (size_t s = 0; s < entries_.size(); ++s) {
        if (!read_first(s))
            return false;
        if (s > 0 && keys_->compare(s, greatest) > 0)
            greatest = s;
    }
    for (bool all_equal = false; !all_equal;) {
        all_equal = true;
        for (size_t s = 0; s < entries_.size() && all_equal; ++s) {
            const int order = s == greatest ? 0 : keys_->compare(s, greatest);
            if (order < 0) {
                // Behind the greatest: the next record (the look-ahead is
                // never set while groups are being formed).
                while (keys_->compare(s, greatest) < 0) {
                    if (!read_first(s))
                        return false;
                }
                if (keys_->compare(s, greatest) > 0) {
                    greatest = s;
                    all_equal = false;
                }
            } else if (order > 0) {
                greatest = s;
                all_equal = false;
            }
        }
    }
    // Every other stream's row holds the group's key while one is extended
    // (a single stream is its own reference: all its records are one group).
    for (size_t s = 0; s < entries_.size(); ++s)
        extend_group(s, (s + 1) % entries_.size());
    choose_nesting_order();
    return true;
}

bool MergeJoin::next_combination() {
    for (size_t position = order_.size(); position-- > 0;) {
        const size_t s = order_[position];
        Entry& e = *entries_[s];
        if (++e.current <= e.last) {
            e.stream.input->map_record(record_at(s, e.current));
            // The positions after it start their groups again.
            for (size_t later = position + 1; later < order_.size(); ++later) {
                const size_t t = order_[later];
                entries_[t]->current = entries_[t]->first;
                entries_[t]->stream.input->map_record(record_at(t, entries_[t]->current));
            }
            return true;
        }
        e.current = e.first;
    }
    return false;
}

bool MergeJoin::fetch() {
    if (ended_)
        return false;
    if (grouped_ && next_combination())
        return true;
    grouped_ = form_groups();
    ended_ = !grouped_;
    return grouped_;
}

}  // namespace Kolvane
