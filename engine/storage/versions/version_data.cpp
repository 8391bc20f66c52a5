// version_data.cpp: record formats and record buffers (the scratch buffers
// of garbage collection among them), materialising a stored version (its
// fragments joined, its differences applied), the quantum step and the
// operation counters.

#include "engine/storage/versions/version_data.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <new>

#include "common/threads/scheduler.h"
#include "common/threads/thread_support.h"
#include "engine/shared/base/engine_errors.h"
#include "engine/shared/base/engine_services.h"
#include "engine/storage/cache/page_cache.h"
#include "engine/storage/pages/page_checks.h"
#include "engine/storage/records/data_page.h"
#include "engine/storage/records/record_compression.h"

namespace Kolvane {

namespace {

void release(EngineContext* context, RecordAccess* access) { PCACHE_release_page(context, &access->window); }

// The whole block is zeroed, so a new buffer starts with no flags, a zero number and zero data.
// The size is computed as size_t, so a capacity near 65535 plus the slack doesn't wrap; a capacity
// of 100 takes 140 bytes.
RecordBuffer* allocate_buffer(BlockPool* pool, uint16_t capacity) {
    void* memory = pool->allocate(static_cast<size_t>(capacity) + kRecBufferSlack, kRecBufferType);
    std::memset(memory, 0, static_cast<size_t>(capacity) + kRecBufferSlack);
    auto* record = static_cast<RecordBuffer*>(memory);
    record->capacity = capacity;
    return record;
}

// The slot of a scratch buffer in its relation's list (-1: not there).
int gc_slot_of(const RelationBlock* relation, const RecordBuffer* record) {
    for (uint16_t i = 0; i < relation->gc_buffer_count; ++i)
        if (relation->gc_buffers[i] == record)
            return i;
    return -1;
}

}  // namespace

void rec_sleep_outside_engine(uint32_t milliseconds) {
    if (SCH_thread_holds_engine()) {
        // The guard lives just for this block: the thread is out of the engine during the sleep
        // and back in when the block ends.
        EngineLeaveGuard leave;
        THR_sleep_ms(milliseconds);
    } else {
        THR_sleep_ms(milliseconds);
    }
}

// ---------------------------------------------------------------------------
// Formats, buffers, quantum

namespace {

// Null until a loader is installed. A lookup loads it once into a local, so the pointer it tests
// is the one it calls.
std::atomic<RecordFormatLoader> g_format_loader{nullptr};

}  // namespace

void REC_install_format_loader(RecordFormatLoader loader) { g_format_loader.store(loader); }

RecordFormat* REC_find_format(RelationBlock* relation, uint16_t number) {
    // The null context skips the loader, so a format not in memory ends in the error.
    return REC_find_format(nullptr, relation, number);
}

RecordFormat* REC_find_format(EngineContext* context, RelationBlock* relation, uint16_t number) {
    if (relation->formats && number < relation->format_count && relation->formats[number])
        return relation->formats[number];
    // Finds the current format even when the relation's list is absent, too short or has a null
    // entry for it.
    if (relation->current_format && relation->current_format_number == number)
        return relation->current_format;
    // A format another attachment stored, or one written before this
    // attachment came, is read back on first use.
    if (const RecordFormatLoader loader = g_format_loader.load(); loader && context)
        if (RecordFormat* format = loader(context, relation, number))
            return format;
    char text[96];
    std::snprintf(text, sizeof text, "record format %u of relation %u is not known", number, relation->id);
    // Doesn't return, which is why no return statement follows.
    ERRS_raise_text(text);
}

void REC_quantum_step(EngineContext* context) {
    if (context->quantum > 0)
        --context->quantum;
    // With a quantum of 2, the first call leaves 1 and the second leaves 0 and reaches the
    // reschedule point. Nothing is refilled here: while the quantum stays at 0, each further call
    // gets there too.
    if (context->quantum <= 0)
        ENGSVC_reschedule_point(context, 0, true);
}

RecordBuffer* REC_make_record_buffer(EngineContext* context, RecordAccess* access, RecordFormat* format,
                                     BlockPool* pool) {
    if (!format)
        format = REC_find_format(context, access->relation, access->format_number);
    RecordBuffer* record = access->record;
    // A buffer that is large enough is reused with its old bytes untouched; just its format
    // changes.
    if (record && record->capacity >= format->length) {
        record->format = format;
        return record;
    }
    int slot = -1;
    // The slot is looked up before anything is allocated, so bugcheck 288 leaves the buffer and
    // the list as they were.
    if (record && (record->flags & kRbfScratchBusy)) {
        slot = gc_slot_of(access->relation, record);
        if (slot < 0)
            ERRS_raise_bugcheck(288);
    }
    // A replacement comes from the old buffer's own pool and the pool argument is ignored, so a
    // scratch buffer listed in the relation doesn't move to a pool with a shorter life.
    BlockPool* target = record ? BlockPool::owner_of(record) : (pool ? pool : context->database->permanent_pool);
    RecordBuffer* fresh = allocate_buffer(target, format->length);
    if (record) {
        // The old contents may be the newer image that differences are still to be applied to. The
        // copy fits because this point is reached with an old buffer only if its capacity is below
        // the format's length: going from 80 to 120 copies 80 bytes and leaves 40 zero.
        std::memcpy(fresh->data(), record->data(), record->capacity);
        fresh->flags = record->flags;
        fresh->number = record->number;
        fresh->precedence = record->precedence;
        // Both the list entry and access->prior must move to the new buffer before the old one is
        // released, or they would point at freed memory.
        if (slot >= 0)
            access->relation->gc_buffers[slot] = fresh;
        if (access->prior == record)
            access->prior = fresh;
        BlockPool::release(record);
    }
    fresh->format = format;
    access->record = fresh;
    return fresh;
}

RecordBuffer* REC_gc_record_buffer(EngineContext* context, RelationBlock* relation) {
    int empty = -1;
    // A listed buffer that isn't busy is preferred to a new one, even when an empty slot comes
    // earlier. It keeps its former format and capacity; REC_version_buffer enlarges it if the
    // version read into it needs more.
    for (uint16_t i = 0; i < relation->gc_buffer_count; ++i) {
        RecordBuffer* record = relation->gc_buffers[i];
        if (!record) {
            if (empty < 0)
                empty = i;
        } else if (!(record->flags & kRbfScratchBusy)) {
            record->flags |= kRbfScratchBusy;
            return record;
        }
    }
    BlockPool* pool = context->database->permanent_pool;
    // Looked up before the list or a buffer is touched, since an unknown format raises an error.
    RecordFormat* format = REC_find_format(context, relation, relation->current_format_number);
    // With no free slot the list grows by four: 4 busy buffers give a list of 8, and the new
    // buffer takes slot 4.
    if (empty < 0) {
        const uint16_t count = relation->gc_buffer_count;
        const uint16_t grown = static_cast<uint16_t>(count + 4);
        auto** slots = static_cast<RecordBuffer**>(pool->allocate(grown * sizeof(RecordBuffer*), kRecVectorType));
        // Null marks a slot as empty for later calls.
        std::fill(slots, slots + grown, nullptr);
        if (count)
            std::copy(relation->gc_buffers, relation->gc_buffers + count, slots);
        BlockPool::release(relation->gc_buffers);
        relation->gc_buffers = slots;
        relation->gc_buffer_count = grown;
        empty = count;
    }
    RecordBuffer* record = allocate_buffer(pool, format->length);
    record->format = format;
    record->flags = kRbfScratchBusy;
    relation->gc_buffers[empty] = record;
    return record;
}

// ---------------------------------------------------------------------------
// Materialising

VersionUnpacker::VersionUnpacker(RecordBuffer* record_, RecordBuffer* prior_) : record(record_), prior(prior_) {
    // tail and end stay null, as there is nowhere to unpack to.
    if (!record)
        return;
    if (prior) {
        // When both are the same buffer the newer image is already in place, and the differences
        // are applied over it.
        if (prior != record) {
            // Bounded by both buffers: a prior of format length 100 going into a record of
            // capacity 110 copies 100 bytes. Without a format the prior's capacity stands in for
            // its length.
            const size_t base = prior->format ? std::min<size_t>(prior->format->length, record->capacity)
                                              : std::min(prior->capacity, record->capacity);
            std::memcpy(record->data(), prior->data(), base);
        }
        // The string can't be unpacked into record, which holds the image it applies to.
        tail = differences;
        end = differences + sizeof differences;
    } else {
        tail = record->data();
        end = record->data() + record->capacity;
    }
}

void VersionUnpacker::finish(RecordAccess* access, const RecordFormat* format) {
    size_t length;
    if (prior)
        length = SQZ_apply_differences(record->data(), format->length, differences, tail);
    else
        length = static_cast<size_t>(tail - record->data());
    // For a format of 100 bytes, an image that ends at 98 or 101 is refused.
    if (length != format->length)
        ERRS_raise_bugcheck(183);
    // Uses the flags of the version's head, so a caller that walked fragments must restore them
    // first.
    access->prior = (access->back_page && (access->flags & RECF_DIFFERENCES)) ? record : nullptr;
}

void REC_read_version_data(EngineContext* context, RecordAccess* access, BlockPool* pool) {
    // This may replace the record buffer and move access->prior with it, so prior is read only
    // afterwards.
    RecordBuffer* record = REC_version_buffer(context, access, pool);
    const RecordFormat* format = record->format;
    // The common case: one piece and no newer image. The callee releases the page, checks the
    // length and sets prior.
    if (!access->prior && !(access->flags & RECF_CONTINUED)) {
        REC_decompress_whole_version(context, access, record, true);
        return;
    }
    VersionUnpacker unpacked(record, access->prior);
    // The head is unpacked before any fragment is fetched, because the fetch changes address and
    // length.
    unpacked.unpack(access->address, access->length);

    if (access->flags & RECF_CONTINUED) {
        // The fragments overwrite the position fields; the head's stay.
        const int32_t page = access->page;
        const uint16_t line = access->line;
        const uint16_t flags = access->flags;
        const int32_t fragment_page = access->fragment_page;
        const uint16_t fragment_line = access->fragment_line;
        ChainWalk walk;
        walk.step(page, line);
        // The flags tested are those of the piece fetched last, so the loop ends after the first
        // one without RECF_CONTINUED. Each piece is appended at tail: a head with two fragments
        // makes two rounds.
        while (access->flags & RECF_CONTINUED) {
            walk.step(access->fragment_page, access->fragment_line);
            DPG_fetch_fragment(context, access, kPcacheLevelRead);
            unpacked.unpack(access->address, access->length);
        }
        access->page = page;
        access->line = line;
        access->flags = flags;
        access->fragment_page = fragment_page;
        access->fragment_line = fragment_line;
    }
    // Released before finish, which may raise bugcheck 183, so that no page is held then. The
    // address pointed into that page and is cleared.
    release(context, access);
    access->address = nullptr;
    access->length = 0;
    unpacked.finish(access, format);
}

// ---------------------------------------------------------------------------
// Operation counters

void REC_count_operation_general(EngineContext* context, int kind, RelationBlock* relation, bool decrement) {
    AttachmentRecord* attachment = context->attachment;
    if (!attachment || !relation || kind < 0 || kind >= kRecCountKinds)
        return;
    BlockPool* pool = context->database->permanent_pool;
    // A reference, so the block made below is stored in the attachment itself.
    RecordOperationCounters*& counters = attachment->operation_counters;
    if (!counters)
        counters = new (pool->allocate(sizeof(RecordOperationCounters), kRecVectorType)) RecordOperationCounters();
    const uint32_t id = relation->id;
    if (id >= counters->length[kind]) {
        // At least doubles, to keep regrowth rare: id 5 on an empty vector gives length 6, id 6
        // then gives 12, and id 40 gives 41.
        const uint32_t length = std::max<uint32_t>(id + 1, 2 * counters->length[kind]);
        auto* grown = static_cast<int64_t*>(pool->allocate(length * sizeof(int64_t), kRecVectorType));
        // Ids not counted before must read as 0.
        std::fill(grown, grown + length, 0);
        if (counters->counts[kind])
            std::copy(counters->counts[kind], counters->counts[kind] + counters->length[kind], grown);
        BlockPool::release(counters->counts[kind]);
        counters->counts[kind] = grown;
        counters->length[kind] = length;
    }
    // Taking back from a count of 0 leaves it at 0.
    int64_t& count = counters->counts[kind][id];
    if (!decrement)
        ++count;
    else if (count > 0)
        --count;
}

int64_t REC_operation_count(const AttachmentRecord* attachment, int kind, uint16_t relation_id) {
    const RecordOperationCounters* counters = attachment ? attachment->operation_counters : nullptr;
    // An id beyond the vector was never counted, so the answer is 0 and nothing is allocated.
    if (!counters || kind < 0 || kind >= kRecCountKinds || relation_id >= counters->length[kind])
        return 0;
    return counters->counts[kind][relation_id];
}

void REC_release_operation_counters(AttachmentRecord* attachment) {
    RecordOperationCounters* counters = attachment->operation_counters;
    if (!counters)
        return;
    // The vectors go first, since their pointers live in the block released after them.
    for (int64_t* counts : counters->counts)
        BlockPool::release(counts);
    BlockPool::release(counters);
    // A second call then finds nothing to free, and a later count would start a new block.
    attachment->operation_counters = nullptr;
}

}  // namespace Kolvane
