// version_data.h: the data of a stored version: record formats, record
// buffers and the scratch buffers of garbage collection, materialising a
// version into a buffer (fragments joined, differences applied), the
// quantum step and the attachment's operation counters.
#pragma once

// The lowest module of the versions level: garbage collection
// (record_garbage.h) and the choice of the visible version
// (record_version.h) both read versions through it.  A materialised record
// is exactly its format's length (else bugcheck 183); a scratch buffer is
// used by one holder at a time (kRbfScratchBusy) and stays listed in its
// relation until the relation goes (bugcheck 288 when it is not there).
// A format not in the relation's list is asked of the loader the metadata
// cache installs; a version whose record format is known nowhere posts
// `random` with "record format <n> of relation <id> is not known".

#include <cstddef>
#include <cstdint>

#include "common/memory/memory_pool.h"
#include "engine/shared/base/engine_errors.h"
#include "engine/shared/objects/engine_records.h"
#include "engine/shared/objects/metadata_records.h"
#include "engine/storage/cache/page_cache.h"
#include "engine/storage/records/record_access.h"
#include "engine/storage/records/record_compression.h"

namespace Kolvane {

// A record buffer's allocation: its capacity + this many bytes.
inline constexpr size_t kRecBufferSlack = 40;
static_assert(kRecBufferSlack >= kRecBufferOverhead, "the slack must hold the buffer's own fields");

// The work area the differences of one version are expanded into.
inline constexpr size_t kRecDifferenceArea = 1024;

// Kinds of the operation counters.
inline constexpr int kRecCountSequentialRead = 0;
inline constexpr int kRecCountIndexedRead = 1;
inline constexpr int kRecCountUpdate = 2;
inline constexpr int kRecCountInsert = 3;
inline constexpr int kRecCountDelete = 4;
inline constexpr int kRecCountBackout = 5;
inline constexpr int kRecCountPurge = 6;
inline constexpr int kRecCountExpunge = 7;
inline constexpr int kRecCountKinds = 8;

// Block type of the counter vectors and of the scratch buffer lists.
inline constexpr int16_t kRecVectorType = 62;

// An attachment's operation counters: one vector per kind, indexed by
// relation id, grown on demand (in the database's permanent pool).
struct RecordOperationCounters {
    int64_t* counts[kRecCountKinds] = {};
    uint32_t length[kRecCountKinds] = {};
};

// Materialises the version access is positioned on (page held) into
// access->record, joining its fragments and applying its differences to
// access->prior when there is one; releases the page.  Afterwards
// access->prior is the new image when the version's back version is stored
// as differences against it, else null.
void REC_read_version_data(EngineContext* context, RecordAccess* access, BlockPool* pool);

// Makes access->record hold a record of format (null: the format of the
// version at hand): a new buffer in pool (null: the database's permanent
// pool), or, when the present one is too small, a larger one in the old
// buffer's pool with the old contents (a scratch buffer is replaced in its
// relation's list too).  -> the buffer.
RecordBuffer* REC_make_record_buffer(EngineContext* context, RecordAccess* access, RecordFormat* format,
                                     BlockPool* pool);

// A scratch buffer of the relation for garbage collection, flagged
// kRbfScratchBusy; the user clears the flag when done.
RecordBuffer* REC_gc_record_buffer(EngineContext* context, RelationBlock* relation);

// The general form of REC_count_operation: makes or grows the counter
// vectors when needed, and takes counts back.
void REC_count_operation_general(EngineContext* context, int kind, RelationBlock* relation, bool decrement);

// Counts one operation of kind on relation for the context's attachment
// (decrement: takes one back; a count never goes below 0).  A count into a
// vector already long enough is done inline: it happens once per record read.
[[gnu::always_inline]] inline void REC_count_operation(EngineContext* context, int kind, RelationBlock* relation,
                                                     bool decrement) {
    const AttachmentRecord* attachment = context->attachment;
    if (attachment && relation && !decrement && kind >= 0 && kind < kRecCountKinds) {
        RecordOperationCounters* counters = attachment->operation_counters;
        if (counters && relation->id < counters->length[kind]) {
            ++counters->counts[kind][relation->id];
            return;
        }
    }
    REC_count_operation_general(context, kind, relation, decrement);
}

// The count of kind for relation id (0 when never counted).
int64_t REC_operation_count(const AttachmentRecord* attachment, int kind, uint16_t relation_id);

// Frees the attachment's counters (at detach).
void REC_release_operation_counters(AttachmentRecord* attachment);

// ---- inside the versions level ----

// The record format number of relation: from the relation's format list,
// else (with a context) through the installed format loader, which reads a
// format stored for the relation into that list; posts `random` when
// neither has it.
RecordFormat* REC_find_format(EngineContext* context, RelationBlock* relation, uint16_t number);
// The same without a context: only the formats already in memory.
RecordFormat* REC_find_format(RelationBlock* relation, uint16_t number);

// Reads format number of relation from where the metadata keeps it and
// enters it in the relation's format list -> the format, or null when
// there is none.  Installed by the metadata cache (storage sits below it).
using RecordFormatLoader = RecordFormat* (*)(EngineContext* context, RelationBlock* relation, uint16_t number);
// Installs the loader (null: formats are only found in memory).
void REC_install_format_loader(RecordFormatLoader loader);

// Counts one step of the context's quantum; when it is used up, the
// reschedule point runs (call with no page held).
void REC_quantum_step(EngineContext* context);

// ---- unpacking ----

// Where a version's stored bytes are unpacked.  Without a newer image
// (prior null) they go straight into record's data; with one, the version
// is the difference string that turns the newer image into it: the newer
// image is copied into record first (unless it already is record) and the
// string goes to an area of its own.  With record null nothing is unpacked
// and tail stays null.
struct VersionUnpacker {
    RecordBuffer* record = nullptr;
    RecordBuffer* prior = nullptr;
    uint8_t differences[kRecDifferenceArea];
    uint8_t* tail = nullptr;          // where the next unpacked byte goes
    const uint8_t* end = nullptr;     // the end of the area

    VersionUnpacker(RecordBuffer* record, RecordBuffer* prior);
    VersionUnpacker(const VersionUnpacker&) = delete;
    VersionUnpacker& operator=(const VersionUnpacker&) = delete;

    // Unpacks stored bytes (a head or a fragment) behind those unpacked so
    // far; damaged input is a bugcheck.
    void unpack(const uint8_t* address, size_t length) { tail = SQZ_decompress(address, length, tail, end); }

    // Ends it: applies the differences over the newer image, checks that
    // the record has exactly format's length (bugcheck 183), and leaves
    // record in access->prior when the version's back version is stored as
    // differences against it (else null).
    void finish(RecordAccess* access, const RecordFormat* format);
};

// Clears the in-use flag of a scratch buffer on every way out.
struct ScratchHold {
    RecordBuffer* buffer = nullptr;
    ScratchHold() = default;
    ScratchHold(const ScratchHold&) = delete;
    ScratchHold& operator=(const ScratchHold&) = delete;
    ~ScratchHold() {
        if (buffer)
            buffer->flags &= static_cast<uint8_t>(~kRbfScratchBusy);
    }
};

// Sleeps, out of the engine scheduler for the time when the thread is in it.
void rec_sleep_outside_engine(uint32_t milliseconds);

// The record buffer of access made ready for a version of its format: the
// format in the relation's list and a buffer already large enough (every
// record of a scan) are taken without a call.  Inline: a scan reads every
// record through it.
[[gnu::always_inline]] inline RecordBuffer* REC_version_buffer(EngineContext* context, RecordAccess* access,
                                                               BlockPool* pool) {
    const RelationBlock* relation = access->relation;
    const uint16_t number = access->format_number;
    RecordFormat* format = relation->formats && number < relation->format_count && relation->formats[number]
                               ? relation->formats[number]
                               : REC_find_format(context, access->relation, number);
    RecordBuffer* record = access->record;
    if (record && record->capacity >= format->length)
        record->format = format;
    else
        record = REC_make_record_buffer(context, access, format, pool);
    return record;
}

// A whole version on one page decompressed straight into record, with the
// same checks as the general way; release_page says whether the page goes
// (it goes too before a length that is not the format's is reported).
[[gnu::always_inline]] inline void REC_decompress_whole_version(EngineContext* context, RecordAccess* access,
                                                                RecordBuffer* record, bool release_page) {
    uint8_t* const data = record->data();
    const uint8_t* const end = SQZ_decompress(access->address, access->length, data, data + record->capacity);
    if (release_page)
        PCACHE_release_page(context, &access->window);
    access->address = nullptr;
    access->length = 0;
    if (static_cast<size_t>(end - data) != record->format->length) {
        if (!release_page)
            PCACHE_release_page(context, &access->window);
        ERRS_raise_bugcheck(183);
    }
    access->prior = (access->back_page && (access->flags & RECF_DIFFERENCES)) ? record : nullptr;
}

// REC_read_version_data for a version whose data lies whole on its page
// (no fragments, no newer image to apply differences to), the page left
// held.  False, nothing done, for any other version.
[[gnu::always_inline]] inline bool REC_read_whole_version(EngineContext* context, RecordAccess* access,
                                                          BlockPool* pool) {
    if (access->prior || (access->flags & RECF_CONTINUED))
        return false;
    REC_decompress_whole_version(context, access, REC_version_buffer(context, access, pool), false);
    return true;
}

// REC_read_whole_version for a scan that keeps the page: a version of the
// format access->prefix_format is expanded only as far as the run that
// reaches access->prefix_length bytes and flagged RAF_PREFIX, its stored
// data left in access->address / length for REC_complete_version.  A
// version whose image ends short of the prefix is read whole, so that its
// length is checked as always.
[[gnu::always_inline]] inline bool REC_read_version_prefix(EngineContext* context, RecordAccess* access,
                                                           BlockPool* pool) {
    if (access->prior || (access->flags & RECF_CONTINUED))
        return false;
    RecordBuffer* const record = REC_version_buffer(context, access, pool);
    const size_t want = access->prefix_length;
    if (want && record->format == access->prefix_format) {
        uint8_t* const data = record->data();
        const uint8_t* const end =
            SQZ_decompress_prefix(access->address, access->length, data, data + record->capacity, want);
        if (static_cast<size_t>(end - data) >= want) {
            access->access_flags |= RAF_PREFIX;
            access->prior = (access->back_page && (access->flags & RECF_DIFFERENCES)) ? record : nullptr;
            return true;
        }
    }
    REC_decompress_whole_version(context, access, record, false);
    return true;
}

// Expands the rest of a version REC_read_version_prefix read in part (its
// page still kept), with the whole read's length check; nothing for a
// record read whole.
inline void REC_complete_version(EngineContext* context, RecordAccess* access) {
    if (!(access->access_flags & RAF_PREFIX))
        return;
    // Not kept while it is expanded: a damaged image releases the page.
    access->access_flags &= static_cast<uint16_t>(~(RAF_PREFIX | RAF_PAGE_KEPT));
    REC_decompress_whole_version(context, access, access->record, false);
    access->access_flags |= RAF_PAGE_KEPT;
}

}  // namespace Kolvane
