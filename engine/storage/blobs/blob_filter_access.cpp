// blob_filter_access.cpp: the lowest stage of a filter chain over the
// engine's blob routines.

#include "engine/storage/blobs/blob_filter_access.h"

#include <cstring>
#include <new>

#include "common/errors/exceptions.h"
#include "engine/shared/base/engine_errors.h"
#include "engine/storage/blobs/blob.h"

namespace Kolvane {

namespace {

// The control's source slot holds this stage's BlobHandle pointer under another type, put there by
// the open and create actions in act. It is null after a close.
BlobHandle* handle_of(KoBlobFilterControl* control) { return reinterpret_cast<BlobHandle*>(control->source); }

// Refreshes the control's totals from the handle. act calls it after an open and after every put,
// so the stage above reads current figures without asking again.
void copy_lengths(KoBlobFilterControl* control, const BlobHandle* blob) {
    control->total_length = static_cast<int32_t>(blob->length);
    control->max_segment = blob->longest_segment;
    control->segment_count = static_cast<int32_t>(blob->segment_count);
}

intptr_t allocate(KoBlobFilterControl* control) {
    auto* transaction = static_cast<TransactionRecord*>(control->transaction);
    EngineContext* context = ENG_current_context();
    // The transaction's own pool comes first, then the database's permanent pool. With neither,
    // the answer is 0, the same as when the allocation fails.
    BlockPool* pool = transaction && transaction->pool ? transaction->pool
                      : context && context->database   ? context->database->permanent_pool
                                                       : nullptr;
    if (!pool)
        return 0;
    try {
        void* memory = pool->allocate(sizeof(KoBlobFilterControl), kBlobFilterControlType);
        // Zero filling leaves source null, so a close on a control that was never opened finds no
        // handle and does nothing.
        std::memset(memory, 0, sizeof(KoBlobFilterControl));
        return reinterpret_cast<intptr_t>(memory);
    } catch (...) {
        return 0;  // no memory: the caller answers virmemexh
    }
}

intptr_t get_segment(EngineContext* context, KoBlobFilterControl* control) {
    BlobHandle* blob = handle_of(control);
    const uint16_t got = BLOB_get_segment(context, blob, control->buffer, control->buffer_length);
    control->segment_length = got;
    // The end flag is tested before fragment_size, so the end of the blob wins over a segment that
    // goes on. segment_length is already set in either case.
    if (blob->flags & BLOBF_EOF)
        return KO_FILTER_EOF;
    return blob->fragment_size ? KO_FILTER_SEGMENT : 0;
}

intptr_t act(EngineContext* context, int16_t action, KoBlobFilterControl* control) {
    auto* transaction = static_cast<TransactionRecord*>(control->transaction);
    auto* id = static_cast<BlobId*>(control->blob_id);
    switch (action) {
    case KO_FILTER_OPEN: {
        BlobHandle* blob = BLOB_open(context, transaction, id ? *id : BlobId{});
        control->source = reinterpret_cast<KoBlobFilterControl*>(blob);
        copy_lengths(control, blob);
        return 0;
    }
    case KO_FILTER_GET_SEGMENT:
        return get_segment(context, control);
    case KO_FILTER_CLOSE:
        if (BlobHandle* blob = handle_of(control)) {
            // source is cleared before BLOB_close runs, so if the close throws, a repeated close
            // does not use the same handle again.
            control->source = nullptr;
            BLOB_close(context, blob);
        }
        return 0;
    case KO_FILTER_CREATE: {
        // The new id goes into a local first, so *id keeps its former value when BLOB_create
        // throws.
        BlobId created;
        BlobHandle* blob = BLOB_create(context, transaction, &created);
        if (id)
            *id = created;
        control->source = reinterpret_cast<KoBlobFilterControl*>(blob);
        return 0;
    }
    case KO_FILTER_PUT_SEGMENT: {
        BlobHandle* blob = handle_of(control);
        BLOB_put_segment(context, blob, control->buffer, control->segment_length);
        copy_lengths(control, blob);
        return 0;
    }
    case KO_FILTER_ALLOCATE:
        return allocate(control);
    case KO_FILTER_FREE:
        BlockPool::release(control);
        return 0;
    case KO_FILTER_SEEK:
        BLOB_seek(handle_of(control), static_cast<int>(control->words[0]), static_cast<int32_t>(control->words[1]));
        return 0;
    default:
        return KO_FILTER_UNSUPPORTED;
    }
}

}  // namespace

intptr_t BLOB_filter_access(int16_t action, KoBlobFilterControl* control) {
    EngineContext* context = ENG_current_context();
    if (!context || !control)
        return KO_FILTER_UNSUPPORTED;
    // Filter routines answer with a number, so engine exceptions become codes here: a
    // status_exception gives its value and std::bad_alloc gives virmemexh. Exceptions of other
    // types pass through.
    try {
        return act(context, action, control);
    } catch (const status_exception& error) {
        return error.value();
    } catch (const std::bad_alloc&) {
        return qel_virmemexh;
    }
}

}  // namespace Kolvane
