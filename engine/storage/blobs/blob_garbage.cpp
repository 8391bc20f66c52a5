// blob_garbage.cpp: the blobs of going record versions.

#include "engine/storage/blobs/blob_garbage.h"

#include <cstring>

#include "engine/data/values/value_descriptor.h"
#include "engine/storage/blobs/blob.h"
#include "engine/storage/records/record_access.h"

namespace Kolvane {

namespace {

// The blob id in field of record, or nothing when the field is not a blob
// or array field of the record's format, or is null.
bool blob_field(const RecordBuffer* record, uint16_t field, BlobId* id) {
    const RecordFormat* format = record ? record->format : nullptr;
    if (!format || !format->fields || field >= format->count)
        return false;
    const ValueDescriptor& descriptor = format->fields[field];
    if (descriptor.dtype != DT_BLOB && descriptor.dtype != DT_ARRAY)
        return false;
    // In a format's descriptor the address is the field's offset within the record data, not a
    // pointer. The whole id must fit inside the format's length before it is read.
    const auto offset = reinterpret_cast<uintptr_t>(descriptor.address);
    if (offset + sizeof(BlobId) > format->length || BLOB_field_null(record, field))
        return false;
    // Copying bytes works whatever the alignment of the field in the record. A null id counts as
    // no blob.
    std::memcpy(id, record->data() + offset, sizeof(BlobId));
    return !id->null();
}

// Only the same field number is compared: an id that a staying version holds in another field does
// not keep the blob.
bool held_by(StackNode* list, uint16_t field, const BlobId& id) {
    for (; list; list = list->next) {
        BlobId other;
        if (blob_field(static_cast<const RecordBuffer*>(list->object), field, &other) && other == id)
            return true;
    }
    return false;
}

}  // namespace

bool BLOB_record_has_blobs(const RecordBuffer* record) {
    if (!record || !record->format || !record->format->fields)
        return false;
    for (uint16_t field = 0; field < record->format->count; ++field) {
        BlobId id;
        if (blob_field(record, field, &id))
            return true;
    }
    return false;
}

void BLOB_collect_garbage(EngineContext* context, StackNode* going, StackNode* staying, int32_t prior_page,
                          RelationBlock* relation) {
    for (StackNode* node = going; node; node = node->next) {
        const auto* record = static_cast<const RecordBuffer*>(node->object);
        if (!record || !record->format || !record->format->fields)
            continue;
        for (uint16_t field = 0; field < record->format->count; ++field) {
            BlobId id;
            if (!blob_field(record, field, &id))
                continue;
            // Later going versions lose the id before the staying list is consulted, so each
            // shared id is handled once. If two going versions hold id X in field 2, the first
            // pass nulls it in the second version and deletes X; when the outer loop reaches the
            // second version, blob_field answers false there.
            for (StackNode* later = node->next; later; later = later->next) {
                auto* other = static_cast<RecordBuffer*>(later->object);
                BlobId same;
                if (blob_field(other, field, &same) && same == id)
                    BLOB_set_field_null(other, field, true);
            }
            if (held_by(staying, field, id))
                continue;
            BLOB_delete_by_id(context, id, prior_page, relation);
        }
    }
}

}  // namespace Kolvane
