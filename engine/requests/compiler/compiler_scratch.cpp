// compiler_scratch.cpp: access items, resources, impure reservation and
// stream formats of a compilation.
#include "engine/requests/compiler/compiler_scratch.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>

#include "engine/requests/metadata/metadata_cache.h"
#include "engine/shared/base/engine_errors.h"

namespace Kolvane {

namespace {

// Gathers what a compilation needs beside its tree: privileges and existence uses as linked lists,
// impure space as a running offset, and a record format per stream. List items and procedure
// formats are allocated from the context's default pool, and nothing here frees them singly. The
// routine for REFERENCES privileges is the exception to per-compilation state: it is one atomic
// pointer for the whole process.
constexpr int kBugcheckResourceKind = 220;
constexpr int kBugcheckStreamFormat = 222;

std::atomic<CMP_references_routine> references_routine{nullptr};

constexpr int16_t kProcedureRecordType = 10;  // a record format of the compilation

// A procedure stream's field ids are output numbers: its record holds the
// outputs one field each (the message's value fields 0, 2, 4 and so on,
// without their indicators and the end flag) after a null-flag area of
// (n / 32) x 4 + 4 bytes.  Made in the compilation's pool.
RecordFormat* procedure_record_format(EngineContext* context, const BlrProcedure* procedure) {
    const RecordFormat* message = procedure->output_format;
    // Halving drops the end flag: 3 outputs make a message of 7 fields, and 7 / 2 gives 3. The
    // smaller count wins, so the loop below can't read past the message's fields.
    const uint16_t count = std::min<uint16_t>(procedure->outputs, static_cast<uint16_t>(message->count / 2));
    // At least one descriptor is reserved, so `fields` points inside the block even for a
    // procedure without outputs.
    const size_t size = sizeof(RecordFormat) + (count ? count : 1) * sizeof(ValueDescriptor);
    void* memory = context->default_pool->allocate(size, kProcedureRecordType);
    std::memset(memory, 0, size);
    auto* format = new (memory) RecordFormat();
    format->count = count;
    format->fields = reinterpret_cast<ValueDescriptor*>(static_cast<uint8_t*>(memory) + sizeof(RecordFormat));
    // 31 outputs give 4 bytes of null flags, 32 give 8.
    uint32_t length = (count / 32u) * 4u + 4u;
    for (uint16_t i = 0; i < count; ++i) {
        ValueDescriptor field = message->fields[2 * i];
        field.flags = 0;
        length = META_align_offset(field, length);
        // In a format, `address` holds the field's offset within the record, not a pointer.
        field.address = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(length));
        new (&format->fields[i]) ValueDescriptor(field);
        length += field.length;
    }
    format->length = static_cast<uint16_t>(std::min<uint32_t>(length, UINT16_MAX));
    return format;
}

// A null text equals only another null; strcmp is reached with two non-null pointers.
bool same_text(const char* a, const char* b) {
    if (a == b)
        return true;
    return a && b && std::strcmp(a, b) == 0;
}

}  // namespace

bool CMP_note_access(EngineContext* context, ParseScratch* scratch, const char* security_class, RelationBlock* view,
                     const char* trigger_name, const char* procedure_name, uint16_t mask, const char* object_kind,
                     const char* object_name) {
    if (scratch->flags & (kScratchInternal | kScratchIgnoreAccess))
        return true;
    // `tail` addresses the link itself, so when the search finds no equal item it rests on the
    // final null link, and the new item is appended there without a special case for an empty
    // list.
    AccessItem** tail = &scratch->access;
    for (; *tail; tail = &(*tail)->next) {
        const AccessItem* item = *tail;
        // Class, view, trigger and procedure names match by pointer, object kind and name by
        // content. Equal names held at different addresses therefore give two items, which repeats
        // a check but loses none.
        if (item->security_class == security_class && item->view == view && item->trigger_name == trigger_name &&
            item->procedure_name == procedure_name && item->mask == mask && same_text(item->object_kind, object_kind) &&
            same_text(item->object_name, object_name))
            return true;
    }
    void* memory = context->default_pool->allocate(sizeof(AccessItem), kAccessItemType);
    *tail = new (memory) AccessItem{nullptr, security_class, view, trigger_name, procedure_name, object_name,
                                    object_kind, mask};
    return true;
}

// The exchange hands back the earlier routine in one atomic step, so a caller can put it back
// later.
CMP_references_routine CMP_set_references_access(CMP_references_routine routine) {
    return references_routine.exchange(routine);
}

void CMP_note_references_access(EngineContext* context, ParseScratch* scratch, RelationBlock* view,
                                RelationBlock* relation) {
    if (scratch->flags & (kScratchInternal | kScratchIgnoreAccess))
        return;
    // Loaded once into a local: the pointer tested is the one called, even if another thread
    // installs null in between.
    if (CMP_references_routine routine = references_routine.load())
        routine(context, scratch, view, relation);
}

ResourceItem* CMP_note_resource(EngineContext* context, ResourceItem** list, void* object, ResourceKind kind,
                                uint16_t id) {
    if (kind != ResourceKind::relation && kind != ResourceKind::procedure && kind != ResourceKind::index)
        ERRS_raise_bugcheck(kBugcheckResourceKind);
    for (ResourceItem* item = *list; item; item = item->next)
        if (item->kind == kind && item->id == id)
            return item;
    void* memory = context->default_pool->allocate(sizeof(ResourceItem), kResourceItemType);
    auto* item = new (memory) ResourceItem{};
    item->kind = kind;
    item->id = id;
    // For an index, `object` is the block of its relation, and `id` alone names the index.
    if (kind == ResourceKind::procedure)
        item->procedure = static_cast<ProcedureBlock*>(object);
    else
        item->relation = static_cast<RelationBlock*>(object);
    // New resources go to the front, so this list runs newest first, unlike the access items.
    item->next = *list;
    *list = item;
    return item;
}

void CMP_drop_resource(ResourceItem** list, ResourceKind kind, uint16_t id) {
    // `link` addresses the pointer that leads to the item, so the head is unlinked like any other.
    // A resource that isn't listed leaves the list unchanged.
    for (ResourceItem** link = list; *link; link = &(*link)->next) {
        if ((*link)->kind == kind && (*link)->id == id) {
            *link = (*link)->next;
            return;
        }
    }
}

uint32_t CMP_reserve_impure(ParseScratch* scratch, uint32_t size) {
    if (!scratch)
        return 0;
    // A counter at 13 gives offset 16, and 8 bytes then move it to 24. Only the start is aligned:
    // after a 2-byte reservation at 16 the counter stays at 18, and the next call rounds it to 20.
    const uint32_t offset = (scratch->impure + 3u) & ~3u;
    scratch->impure = offset + size;
    return offset;
}

ScratchSlot* CMP_stream_slot(EngineContext* context, ParseScratch* scratch, uint32_t stream) {
    return BLRP_scratch_slot(context, scratch, stream);
}

RecordFormat* CMP_stream_format(EngineContext* context, ParseScratch* scratch, uint32_t stream) {
    ScratchSlot* slot = CMP_stream_slot(context, scratch, stream);
    // The first format found stays with the slot, so offsets worked out from it hold for the rest
    // of the compilation. A relation is tried before a procedure.
    if (slot->format)
        return slot->format;
    if (slot->relation)
        return slot->format = META_latest_format(context, slot->relation);
    if (slot->procedure && slot->procedure->output_format)
        return slot->format = procedure_record_format(context, slot->procedure);
    ERRS_raise_bugcheck(kBugcheckStreamFormat);
}

}  // namespace Kolvane
