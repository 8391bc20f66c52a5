// sorter.cpp: collecting records, sorting the buffer, writing and merging
// runs, and reading the result from memory or through the merge tree.
#include "engine/data/sort/sorter.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "common/memory/scope_guard.h"
#include "engine/shared/base/engine_errors.h"

namespace Kolvane {

// One run in scratch space, and its read buffer while it is merged.
struct SortRun {
    SortRun* next = nullptr;
    uint64_t records = 0;       // in the run
    uint64_t records_left = 0;  // not yet read into the buffer
    int16_t depth = 0;
    SortScratchFile* file = nullptr;
    uint64_t offset = 0;         // of the run's region in the file's work space
    uint64_t size = 0;           // bytes
    uint64_t read_position = 0;  // next byte to read, from offset
    uint32_t* cursor = nullptr;  // next record in the buffer
    uint32_t* buffer_start = nullptr;
    uint32_t* buffer_end = nullptr;  // end of the records read
    size_t buffer_records = 0;
    std::unique_ptr<uint32_t[]> own_buffer;  // when the run has a buffer of its own
};

// Either side of a merge node: another node or a run.
struct SortMergeChild {
    SortMergeNode* node = nullptr;
    SortRun* run = nullptr;
};

struct SortMergeNode {
    const uint32_t* left_record = nullptr;  // waiting records; null: empty
    const uint32_t* right_record = nullptr;
    SortMergeChild left;
    SortMergeChild right;
};

namespace {

constexpr size_t kPointerWords = sizeof(void*) / 4;  // words of one pointer entry
constexpr size_t kStagingBytes = 64 * 1024;
const uint32_t end_mark_word = 0;
const uint32_t* const kEndMark = &end_mark_word;  // what an exhausted child yields

// ---- key comparison ----

// Two words at a time: a 64-bit load holds word i in its low half, so a
// rotation by 32 makes word i the more significant one.
inline uint64_t word_pair(const uint32_t* p) {
    uint64_t value;
    std::memcpy(&value, p, 8);
    return (value << 32) | (value >> 32);
}

// Comparisons of key areas of N words (AnyKey: of the sort's key words).
template <uint32_t N>
struct FixedKey {
    static int compare(const uint32_t* a, const uint32_t* b, uint32_t) {
        for (uint32_t i = 0; i + 1 < N; i += 2) {
            const uint64_t x = word_pair(a + i), y = word_pair(b + i);
            if (x != y)
                return x < y ? -1 : 1;
        }
        if constexpr (N % 2 == 1) {
            if (a[N - 1] != b[N - 1])
                return a[N - 1] < b[N - 1] ? -1 : 1;
        }
        return 0;
    }
};

struct AnyKey {
    static int compare(const uint32_t* a, const uint32_t* b, uint32_t n) {
        for (uint32_t i = 0; i < n; ++i) {
            if (a[i] != b[i])
                return a[i] < b[i] ? -1 : 1;
        }
        return 0;
    }
};

inline int compare_words(const uint32_t* a, const uint32_t* b, uint32_t n) { return AnyKey::compare(a, b, n); }

template <typename Key>
void sort_pointers_with(uint32_t** first, uint32_t** last, uint32_t key_words) {
    std::sort(first, last,
              [key_words](const uint32_t* a, const uint32_t* b) { return Key::compare(a, b, key_words) < 0; });
}

// Calls body.template operator()<Key>() with the comparison for key_words.
template <typename Body>
auto with_key_compare(uint32_t key_words, Body&& body) {
    switch (key_words) {
    case 1:
        return body.template operator()<FixedKey<1>>();
    case 2:
        return body.template operator()<FixedKey<2>>();
    case 3:
        return body.template operator()<FixedKey<3>>();
    case 4:
        return body.template operator()<FixedKey<4>>();
    case 5:
        return body.template operator()<FixedKey<5>>();
    case 6:
        return body.template operator()<FixedKey<6>>();
    case 8:
        return body.template operator()<FixedKey<8>>();
    default:
        return body.template operator()<AnyKey>();
    }
}

void sort_pointers(uint32_t** first, uint32_t** last, uint32_t key_words) {
    if (key_words == 0)
        return;
    with_key_compare(key_words, [&]<typename Key>() { sort_pointers_with<Key>(first, last, key_words); });
}

// Copies one record of n words.  Records are a few words long: a call of
// memcpy for each cost more than the copy itself.
inline void copy_record(uint32_t* to, const uint32_t* from, size_t n) {
    for (; n >= 2; n -= 2, to += 2, from += 2) {
        uint64_t pair;
        std::memcpy(&pair, from, 8);
        std::memcpy(to, &pair, 8);
    }
    if (n)
        *to = *from;
}

[[noreturn]] void raise_no_memory() { ERRS_post_error(qel_sort_mem_err); }

void set_status(QEL_STATUS* status, QEL_STATUS code) {
    if (status)
        STATUS_build(status, code);
}

uint8_t* as_bytes(const uint32_t* record) { return reinterpret_cast<uint8_t*>(const_cast<uint32_t*>(record)); }

void convert(SortHandle* sort, const uint32_t* record, SortKeyDirection direction) {
    SORTER_convert_key(sort->keys.data(), sort->key_count, as_bytes(record), direction);
}

SortKeyDirection again(const SortHandle* sort) {
    return sort->finished ? SortKeyDirection::to_sort_form_again : SortKeyDirection::to_sort_form;
}

// Shows two records with equal keys to the callback in the caller's form.
// -> whether the first is to be dropped.
bool drop_first(SortHandle* sort, const uint32_t* first, const uint32_t* second) {
    convert(sort, first, SortKeyDirection::to_caller_form);
    convert(sort, second, SortKeyDirection::to_caller_form);
    const bool drop = sort->duplicate(as_bytes(first), as_bytes(second), sort->duplicate_argument);
    convert(sort, first, again(sort));
    convert(sort, second, again(sort));
    return drop;
}

// ---- the buffer ----

void reset_buffer(SortHandle* sort) {
    sort->record_count = 0;
    sort->record_area = sort->buffer.get() + sort->buffer_words;
    sort->last_record = nullptr;
}

void convert_last_record(SortHandle* sort) {
    if (sort->last_record) {
        SORTER_convert_key(sort->keys.data(), sort->key_count, sort->last_record, SortKeyDirection::to_sort_form);
        sort->last_record = nullptr;
    }
}

// Orders the pointer entries, then lets the callback drop duplicates
// (the entries of dropped records are taken out).
void sort_in_memory(SortHandle* sort) {
    uint32_t** first = sort->pointers;
    uint32_t** last = first + sort->record_count;
    {
        SortSchedulerLeave outside;
        sort_pointers(first, last, sort->key_words);
    }
    if (!sort->duplicate || sort->record_count < 2)
        return;
    uint32_t** kept = first;  // the last entry kept
    for (uint32_t** entry = first + 1; entry < last; ++entry) {
        if (compare_words(*kept, *entry, sort->key_words) == 0 && drop_first(sort, *kept, *entry))
            *kept = *entry;
        else
            *++kept = *entry;
    }
    sort->record_count = static_cast<size_t>(kept + 1 - first);
}

// ---- runs ----

SortRun* new_run(SortHandle* sort) {
    SortRun* run = sort->free_runs;
    if (run) {
        sort->free_runs = run->next;
        *run = SortRun{};
    } else {
        sort->run_blocks.push_back(std::make_unique<SortRun>());
        run = sort->run_blocks.back().get();
    }
    return run;
}

void free_run(SortHandle* sort, SortRun* run) {
    run->own_buffer.reset();
    run->next = sort->free_runs;
    sort->free_runs = run;
}

void push_run(SortHandle* sort, SortRun* run) {
    run->next = sort->runs;
    sort->runs = run;
}

uint64_t record_bytes(const SortHandle* sort) { return uint64_t{sort->record_words} * 4; }

// The buffer sorted and written as a new run of depth 0 at the head.
void write_run(SortHandle* sort) {
    sort_in_memory(sort);
    SortRun* run = new_run(sort);
    run->records = sort->record_count;
    run->size = run->records * record_bytes(sort);
    run->offset = SORTER_allocate_space(&sort->scratch, run->size, &run->file);
    push_run(sort, run);

    if (!sort->staging) {
        sort->staging_words = std::max<size_t>(kStagingBytes / 4 / sort->record_words, 1) * sort->record_words;
        sort->staging.reset(new uint32_t[sort->staging_words]);
    }
    SortWorkSpace* space = run->file->space.get();
    uint64_t position = run->offset;
    uint32_t* stage = sort->staging.get();
    size_t filled = 0;
    for (size_t i = 0; i < sort->record_count; ++i) {
        copy_record(stage + filled, sort->pointers[i], sort->record_words);
        filled += sort->record_words;
        if (filled == sort->staging_words) {
            position = SWS_write(space, position, stage, filled * 4);
            filled = 0;
        }
    }
    if (filled)
        SWS_write(space, position, stage, filled * 4);
    ++sort->runs_written;
}

// Gives run its part of a buffer (records of record_words), or a buffer of
// its own of own_records when the part is empty.
void give_buffer(SortHandle* sort, SortRun* run, uint32_t* part, size_t records, size_t own_records) {
    if (records == 0) {
        run->own_buffer.reset(new uint32_t[own_records * sort->record_words]);
        part = run->own_buffer.get();
        records = own_records;
    }
    run->buffer_start = part;
    run->buffer_end = part;
    run->cursor = part;
    run->buffer_records = records;
    run->records_left = run->records;
    run->read_position = 0;
}

// The next record of a run in sort form, or the end mark.
const uint32_t* run_next(SortHandle* sort, SortRun* run) {
    if (run->cursor == run->buffer_end) {
        if (run->records_left == 0)
            return kEndMark;
        const uint64_t count = std::min<uint64_t>(run->buffer_records, run->records_left);
        const size_t bytes = static_cast<size_t>(count * record_bytes(sort));
        const uint64_t from = run->offset + run->read_position;
        if (SWS_read(run->file->space.get(), from, run->buffer_start, bytes) != from + bytes)
            SORTER_io_error(&run->file->file, "read", qel_io_read_err, 0);
        run->read_position += bytes;
        run->records_left -= count;
        run->cursor = run->buffer_start;
        run->buffer_end = run->buffer_start + bytes / 4;
    }
    const uint32_t* record = run->cursor;
    run->cursor += sort->record_words;
    return record;
}

template <typename Key>
const uint32_t* merge_next(SortHandle* sort, SortMergeNode* node);

template <typename Key>
inline const uint32_t* pull(SortHandle* sort, const SortMergeChild& child) {
    return child.node ? merge_next<Key>(sort, child.node) : run_next(sort, child.run);
}

// The smaller of the node's two waiting records (on equal keys the right
// one), each side filled from its child first; the end mark when both
// children are exhausted.
template <typename Key>
const uint32_t* merge_next(SortHandle* sort, SortMergeNode* node) {
    for (;;) {
        if (!node->left_record)
            node->left_record = pull<Key>(sort, node->left);
        if (!node->right_record)
            node->right_record = pull<Key>(sort, node->right);
        const uint32_t* left = node->left_record;
        const uint32_t* right = node->right_record;
        if (left == kEndMark) {
            if (right != kEndMark)
                node->right_record = nullptr;
            return right;
        }
        if (right == kEndMark) {
            node->left_record = nullptr;
            return left;
        }
        const int order = Key::compare(left, right, sort->key_words);
        if (order == 0 && sort->duplicate && drop_first(sort, left, right)) {
            node->left_record = nullptr;
            continue;
        }
        if (order < 0) {
            node->left_record = nullptr;
            return left;
        }
        node->right_record = nullptr;
        return right;
    }
}

// The next record of a merge tree's root (a node or a lone run).
const uint32_t* merge_root_next(SortHandle* sort, const SortMergeChild& root) {
    if (!root.node)
        return root.run ? run_next(sort, root.run) : kEndMark;
    return with_key_compare(sort->key_words, [&]<typename Key>() { return merge_next<Key>(sort, root.node); });
}

// A binary tree over the runs: paired in order, odd ones passed up, level by
// level.  -> the root child (a lone run is its own root).
SortMergeChild build_tree(std::vector<SortMergeNode>& nodes, const std::vector<SortRun*>& runs) {
    nodes.clear();
    nodes.reserve(runs.size() > 1 ? runs.size() - 1 : 0);
    std::vector<SortMergeChild> level;
    for (SortRun* run : runs)
        level.push_back(SortMergeChild{nullptr, run});
    while (level.size() > 1) {
        std::vector<SortMergeChild> up;
        for (size_t i = 0; i + 1 < level.size(); i += 2) {
            nodes.push_back(SortMergeNode{});
            nodes.back().left = level[i];
            nodes.back().right = level[i + 1];
            up.push_back(SortMergeChild{&nodes.back(), nullptr});
        }
        if (level.size() % 2)
            up.push_back(level.back());
        level.swap(up);
    }
    return level.empty() ? SortMergeChild{} : level.front();
}

// Merges the k newest runs (all of one depth) into one run of the next depth.
void merge_runs(SortHandle* sort, size_t k) {
    std::vector<SortRun*> inputs;
    uint64_t total = 0;
    for (SortRun* run = sort->runs; inputs.size() < k; run = run->next) {
        inputs.push_back(run);
        total += run->size;
    }
    const size_t buffer_records = sort->buffer_words / sort->record_words;
    const size_t per_run = buffer_records / (2 * k);
    uint32_t* part = sort->buffer.get();
    for (SortRun* run : inputs) {
        give_buffer(sort, run, part, per_run, 2);
        part += per_run * sort->record_words;
    }
    uint32_t* const output = part;
    const size_t output_records = buffer_records - k * per_run;

    std::vector<SortMergeNode> nodes;
    const SortMergeChild root = build_tree(nodes, inputs);
    SortRun* merged = new_run(sort);
    merged->depth = static_cast<int16_t>(inputs.front()->depth + 1);
    merged->offset = SORTER_allocate_space(&sort->scratch, total, &merged->file);
    SortWorkSpace* space = merged->file->space.get();

    uint64_t position = merged->offset;
    size_t filled = 0;
    for (;;) {
        const uint32_t* record = merge_root_next(sort, root);
        if (record == kEndMark)
            break;
        copy_record(output + filled * sort->record_words, record, sort->record_words);
        ++merged->records;
        if (++filled == output_records) {
            position = SWS_write(space, position, output, filled * record_bytes(sort));
            filled = 0;
        }
    }
    if (filled)
        position = SWS_write(space, position, output, filled * record_bytes(sort));
    merged->size = merged->records * record_bytes(sort);
    if (merged->size < total)
        SORTER_free_space(&sort->scratch, merged->file, merged->offset + merged->size, total - merged->size);

    sort->runs = inputs.back()->next;
    for (SortRun* run : inputs) {
        SORTER_free_space(&sort->scratch, run->file, run->offset, run->size);
        free_run(sort, run);
    }
    push_run(sort, merged);
    ++sort->merges_done;
}

// After a run was written: eight runs of one depth below the final depth at
// the head become one of the next depth, as often as that holds.
void merge_while_input(SortHandle* sort) {
    for (;;) {
        SortRun* head = sort->runs;
        if (!head || head->depth >= SORTER_final_depth)
            return;
        size_t same = 0;
        for (SortRun* run = head; run && run->depth == head->depth && same < SORTER_merge_width; run = run->next)
            ++same;
        if (same < SORTER_merge_width)
            return;
        merge_runs(sort, SORTER_merge_width);
    }
}

// Prepares the final merge over every run (the buffer written as the last).
void prepare_final_merge(SortHandle* sort) {
    if (sort->record_count)
        write_run(sort);
    reset_buffer(sort);
    std::vector<SortRun*> runs;
    for (SortRun* run = sort->runs; run; run = run->next)
        runs.push_back(run);

    // Each run reads at least SORTER_final_read_bytes at a time: with many
    // runs the record buffer's share would make reads of a few hundred
    // bytes, far below what a disk streams at.
    size_t buffer_records = sort->buffer_words / sort->record_words;
    size_t per_run = buffer_records / runs.size();
    uint32_t* part = sort->buffer.get();
    const size_t wanted = std::max<size_t>(SORTER_final_read_bytes / record_bytes(sort), 1);
    if (runs.size() > 1 && per_run < wanted) {
        // Without the memory the runs share the record buffer after all.
        sort->merge_buffer.reset(new (std::nothrow) uint32_t[wanted * runs.size() * sort->record_words]);
        if (sort->merge_buffer) {
            part = sort->merge_buffer.get();
            per_run = wanted;
            buffer_records = wanted * runs.size();
        }
    }
    for (size_t i = 0; i < runs.size(); ++i) {
        const bool in_buffer = per_run > 0 || i < buffer_records;
        const size_t records = per_run > 0 ? per_run : (in_buffer ? 1 : 0);
        give_buffer(sort, runs[i], part, records, 1);
        if (in_buffer)
            part += records * sort->record_words;
    }
    const SortMergeChild root = build_tree(sort->nodes, runs);
    sort->root = root.node;
    sort->single_run = root.run;
}

}  // namespace

SortHandle::~SortHandle() = default;

SortHandle* SORTER_begin(QEL_STATUS* status, uint16_t record_length, uint16_t key_count, const SortKeyDescription* keys,
                         SortDuplicateRoutine duplicate, void* argument, AttachmentRecord* attachment) {
    if (record_length == 0 || (key_count && !keys) || !SORTER_keys_valid(keys, key_count, record_length)) {
        set_status(status, qel_sort_err);
        return nullptr;
    }
    std::unique_ptr<SortHandle> sort(new (std::nothrow) SortHandle);
    if (!sort) {
        set_status(status, qel_sort_mem_err);
        return nullptr;
    }
    try {
        sort->keys.assign(keys, keys + key_count);
    } catch (const std::bad_alloc&) {
        set_status(status, qel_sort_mem_err);
        return nullptr;
    }
    sort->status = status;
    sort->record_length = record_length;
    sort->record_words = static_cast<uint16_t>((record_length + 3u) / 4u);
    sort->key_count = key_count;
    sort->key_words = static_cast<uint16_t>(SORTER_key_words(keys, key_count));
    sort->duplicate = duplicate;
    sort->duplicate_argument = argument;

    // Two records and their entries at the least, whatever the sizes say.
    const size_t slot_bytes = (sort->record_words + kPointerWords) * 4;
    const size_t floor = std::max(SORTER_minimum_buffer_size, 2 * slot_bytes);
    for (size_t size = std::max(SORTER_buffer_size, floor); size >= floor; size -= SORTER_buffer_step) {
        sort->buffer.reset(new (std::nothrow) uint32_t[size / 4]);
        if (sort->buffer) {
            sort->buffer_words = size / 4;
            break;
        }
        if (size < floor + SORTER_buffer_step)
            break;
    }
    if (!sort->buffer) {
        set_status(status, qel_sort_mem_err);
        return nullptr;
    }
    sort->pointers = reinterpret_cast<uint32_t**>(sort->buffer.get());
    sort->capacity = sort->buffer_words / (sort->record_words + kPointerWords);
    reset_buffer(sort.get());

    if (attachment) {
        sort->attachment = attachment;
        sort->next = attachment->sorts;
        attachment->sorts = sort.get();
    }
    return sort.release();
}

uint8_t* SORTER_reserve_record(SortHandle* sort) {
    convert_last_record(sort);
    if (sort->record_count == sort->capacity) {
        try {
            write_run(sort);
            merge_while_input(sort);
        } catch (const std::bad_alloc&) {
            raise_no_memory();
        }
        reset_buffer(sort);
    }
    sort->record_area -= sort->record_words;
    uint32_t* record = sort->record_area;
    std::memset(record, 0, record_bytes(sort));
    sort->pointers[sort->record_count++] = record;
    sort->last_record = as_bytes(record);
    return sort->last_record;
}

QEL_STATUS SORTER_run(QEL_STATUS* status, SortHandle* sort) {
    convert_last_record(sort);
    try {
        if (!sort->runs)
            sort_in_memory(sort);
        else
            prepare_final_merge(sort);
    } catch (const std::bad_alloc&) {
        set_status(status, qel_sort_mem_err);
        return qel_sort_mem_err;
    }
    sort->finished = true;
    sort->read_index = 0;
    return 0;
}

uint8_t* SORTER_next_record(SortHandle* sort) {
    sort->delivered = nullptr;
    if (!sort->finished || sort->exhausted)
        return nullptr;
    const uint32_t* record;
    if (!sort->runs) {
        if (sort->read_index == sort->record_count) {
            sort->exhausted = true;
            return nullptr;
        }
        record = sort->pointers[sort->read_index++];
    } else {
        record = merge_root_next(sort, SortMergeChild{sort->root, sort->single_run});
        if (record == kEndMark) {
            sort->exhausted = true;
            return nullptr;
        }
    }
    convert(sort, record, SortKeyDirection::to_caller_form);
    sort->delivered = as_bytes(record);
    return sort->delivered;
}

void SORTER_end(SortHandle* sort, AttachmentRecord* attachment) {
    if (!sort)
        return;
    AttachmentRecord* owner = attachment ? attachment : sort->attachment;
    if (owner) {
        SortHandle** link = &owner->sorts;
        while (*link && *link != sort)
            link = &(*link)->next;
        if (!*link) {
            if (attachment)
                return;  // not on that list: already released with the attachment's sorts
        } else {
            *link = sort->next;
        }
    }
    delete sort;
}

void SORTER_end_all(AttachmentRecord* attachment) {
    while (SortHandle* sort = attachment->sorts) {
        attachment->sorts = sort->next;
        delete sort;
    }
}

std::vector<int16_t> SORTER_run_depths(const SortHandle* sort) {
    std::vector<int16_t> depths;
    for (const SortRun* run = sort->runs; run; run = run->next)
        depths.push_back(run->depth);
    return depths;
}

}  // namespace Kolvane
