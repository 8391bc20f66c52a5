// going_values.cpp: the index entries and blobs of going record versions.

#include "engine/storage/versions/going_values.h"

#include <atomic>
#include <cstring>

#include "engine/data/values/value_descriptor.h"
#include "engine/storage/blobs/blob.h"
#include "engine/storage/blobs/blob_garbage.h"

namespace Kolvane {

namespace {
// Both routine pointers start null and are shared by every caller without a lock. The release
// stores in the install functions pair with the acquire loads below, so a thread that sees a
// routine also sees whatever was written before it was installed.
std::atomic<GoingKeysRoutine> going_keys{nullptr};
std::atomic<KeptKeysRoutine> kept_keys{nullptr};

// Whether staying holds, field by field, every blob id going holds.
bool same_blob_ids(const RecordBuffer* going, const RecordBuffer* staying) {
    const RecordFormat* format = going->format;
    if (!format || !format->fields)
        return true;
    for (uint16_t field = 0; field < format->count; ++field) {
        const ValueDescriptor& descriptor = format->fields[field];
        if (descriptor.dtype != DT_BLOB && descriptor.dtype != DT_ARRAY)
            continue;
        // A descriptor's address holds the field's offset within the record, not a real pointer.
        const auto offset = reinterpret_cast<uintptr_t>(descriptor.address);
        if (offset + sizeof(BlobId) > format->length || BLOB_field_null(going, field))
            continue;
        BlobId id;
        // Copied bytewise because the offset need not be aligned for a BlobId.
        std::memcpy(&id, going->data() + offset, sizeof id);
        if (id.null())
            continue;
        // The offset comes from going's format, so it can't be applied to a buffer of another
        // format. Answering false only makes REC_list_staying_for walk further. Versions without
        // blob ids never get here, so they pass across formats.
        if (staying->format != format || BLOB_field_null(staying, field))
            return false;
        BlobId theirs;
        std::memcpy(&theirs, staying->data() + offset, sizeof theirs);
        if (!(theirs == id))
            return false;
    }
    return true;
}

}  // namespace

void REC_install_going_keys(GoingKeysRoutine routine) { going_keys.store(routine, std::memory_order_release); }

void REC_install_kept_keys(KeptKeysRoutine routine) { kept_keys.store(routine, std::memory_order_release); }

bool REC_going_kept_by(EngineContext* context, RelationBlock* relation, const RecordBuffer* going,
                       const RecordBuffer* staying) {
    if (!going)
        return true;
    if (!staying || !same_blob_ids(going, staying))
        return false;
    if (const KeptKeysRoutine keys = kept_keys.load(std::memory_order_acquire))
        return keys(context, relation, going, staying);
    return !going_keys.load(std::memory_order_acquire);
}

void REC_remove_going_values(EngineContext* context, RelationBlock* relation, int32_t number, StackNode* going,
                             StackNode* staying, int32_t prior_page) {
    // REC_gc_chain passes an empty list for a deleted stub, which has no values.
    if (!going)
        return;
    // Loaded once, so an uninstall between test and call can't leave a null pointer to call.
    if (const GoingKeysRoutine keys = going_keys.load(std::memory_order_acquire))
        keys(context, relation, number, going, staying);
    BLOB_collect_garbage(context, going, staying, prior_page, relation);
}

}  // namespace Kolvane
