// filter_chain.cpp: finding filters, building, using and closing filter
// chains, and the guard around every call into a filter.

#include "engine/requests/filters/filter_chain.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "engine/requests/external/external_calls.h"
#include "engine/requests/filters/line_filters.h"
#include "engine/requests/filters/text_filters.h"
#include "engine/shared/base/engine_errors.h"
#include "engine/storage/blobs/blob_filter_access.h"

namespace Kolvane {

namespace {

// The lowest stage's own words: a mark that tells it from the filters
// above (a filter may itself have target sub-type 0), and the blob id.
constexpr int kLowestMarkWord = 6;
constexpr int kBlobIdWord = 7;
static_assert(sizeof(BlobId) <= sizeof(intptr_t));

constexpr int16_t kTextType = 1;
constexpr int kStatusWords = 20;
// The longest chain a close follows: two filters over the lowest stage,
// with room for a library's own stages.
constexpr int kLongestChain = 16;

const KoBlobFilterRoutine kBuiltinTable[] = {
    &BFLT_text,
    &BFLT_transliterate,
    &BFLT_blr,
    &BFLT_acl,
    nullptr,
    &BFLT_runtime_field,
    &BFLT_format,
    &BFLT_transaction_description,
    &BFLT_transaction_description,
};
constexpr int16_t kBuiltinSources = static_cast<int16_t>(std::size(kBuiltinTable));

bool is_lowest(const KoBlobFilterControl* control) {
    return control->words[kLowestMarkWord] == reinterpret_cast<intptr_t>(control);
}

struct FilterCall {
    KoBlobFilterControl* control;
    int16_t action;
    intptr_t result;
};

// Calls the control's routine under the external code's fault guard.
intptr_t call_guarded(int16_t action, KoBlobFilterControl* control) {
    FilterCall call{control, action, 0};
    UDF_run_guarded(
        [](void* argument) {
            auto* c = static_cast<FilterCall*>(argument);
            c->result = c->control->routine(c->action, c->control);
        },
        &call, control->fault_text ? control->fault_text : "A blob filter caused the fatal exception:");
    return call.result;
}

// Raises the chain's error: the vector keeps what the filter put there,
// or gets the code alone.
[[noreturn]] void raise_code(QEL_STATUS* status, intptr_t code) {
    if (status[1] == 0)
        STATUS_build(status, code);
    ERRS_rethrow();
}

KoBlobFilterControl* as_control(intptr_t address) { return reinterpret_cast<KoBlobFilterControl*>(address); }

// Closes and frees every stage from top down to the lowest.
void close_chain(KoBlobFilterControl* top, QEL_STATUS* status) {
    KoBlobFilterControl* lowest = top;
    for (int i = 0; lowest && !is_lowest(lowest) && i < kLongestChain; ++i)
        lowest = lowest->source;
    if (!lowest || !is_lowest(lowest))
        return;  // a filter broke its link: its stages stay in the transaction's pool
    const KoBlobFilterRoutine free_routine = lowest->routine;
    for (KoBlobFilterControl* control = top; control;) {
        KoBlobFilterControl* next = control == lowest ? nullptr : control->source;
        control->status = status;
        if (control == lowest)
            control->routine(KO_FILTER_CLOSE, control);
        else
            call_guarded(KO_FILTER_CLOSE, control);
        free_routine(KO_FILTER_FREE, control);
        control = next;
    }
}

// The lowest stage, opened or created over *id.
KoBlobFilterControl* open_lowest(EngineContext* context, TransactionRecord* transaction, BlobId* id,
                                 KoBlobFilterRoutine lowest_routine, int16_t action, QEL_STATUS* status) {
    KoBlobFilterControl seed{};
    seed.database = context->database;
    seed.transaction = transaction;
    KoBlobFilterControl* lowest = as_control(lowest_routine(KO_FILTER_ALLOCATE, &seed));
    if (!lowest)
        ERRS_post_error(qel_virmemexh);
    lowest->routine = lowest_routine;
    lowest->status = status;
    lowest->database = context->database;
    lowest->transaction = transaction;
    lowest->words[kLowestMarkWord] = reinterpret_cast<intptr_t>(lowest);
    std::memcpy(&lowest->words[kBlobIdWord], id, sizeof(BlobId));
    lowest->blob_id = &lowest->words[kBlobIdWord];
    if (const intptr_t code = lowest_routine(action, lowest)) {
        lowest_routine(KO_FILTER_FREE, lowest);
        raise_code(status, code);
    }
    return lowest;
}

// ---- the blob layer's chain ----

KoBlobFilterControl* open_for_blob(EngineContext* context, TransactionRecord* transaction, BlobId* id,
                                   const BlobConversion& conversion, bool create) {
    const BlobFilter* filter = BFLT_find_filter(context, conversion.source_type, conversion.target_type);
    return BFLT_open_through_filter(context, transaction, id, conversion, &BLOB_filter_access, filter, create);
}

const BlobFilterChain kChain = {&open_for_blob, &BFLT_read_segment, &BFLT_write_segment, &BFLT_close_filter};

}  // namespace

KoBlobFilterRoutine BFLT_builtin_routine(int16_t source_type) {
    return source_type >= 0 && source_type < kBuiltinSources ? kBuiltinTable[source_type] : nullptr;
}

std::string BFLT_builtin_fault_text(int16_t source_type) {
    return "Exception occurred in system provided internal filters for filtering internal subtype " +
           std::to_string(source_type) + " to text.";
}

BlobFilter* BFLT_builtin_filter(EngineContext* context, int16_t source_type, int16_t target_type) {
    if (target_type != kTextType || source_type < 0 || source_type >= kBuiltinSources)
        return nullptr;
    BlockPool* pool = context->database->permanent_pool;
    auto* filter = new (pool->allocate(sizeof(BlobFilter), kBlobFilterType)) BlobFilter();
    filter->from_type = source_type;
    filter->to_type = target_type;
    filter->routine = reinterpret_cast<void*>(BFLT_builtin_routine(source_type));
    const std::string text = BFLT_builtin_fault_text(source_type);
    auto* copy = static_cast<char*>(pool->allocate(text.size() + 1, kBlobFilterType));
    std::memcpy(copy, text.c_str(), text.size() + 1);
    filter->fault_text = copy;
    return filter;
}

BlobFilter* BFLT_find_filter(EngineContext* context, int16_t source_type, int16_t target_type) {
    DatabaseRecord* database = context->database;
    for (BlobFilter* filter = database->blob_filters; filter; filter = filter->next)
        if (filter->from_type == source_type && filter->to_type == target_type)
            return filter;
    BlobFilter* filter = BFLT_builtin_filter(context, source_type, target_type);
    if (!filter)
        filter = META_find_blob_filter(context, source_type, target_type);
    if (filter) {
        filter->next = database->blob_filters;
        database->blob_filters = filter;
    }
    return filter;
}

KoBlobFilterControl* BFLT_open_through_filter(EngineContext* context, TransactionRecord* transaction, BlobId* id,
                                              const BlobConversion& conversion, KoBlobFilterRoutine lowest_routine,
                                              const BlobFilter* filter, bool create) {
    if (!filter || !filter->routine)
        ERRS_post_error(qel_nofilter,
                        {STATUS_ARG_NUMBER, conversion.source_type, STATUS_ARG_NUMBER, conversion.target_type});
    QEL_STATUS* status = ERRS_status_vector();
    const int16_t action = create ? KO_FILTER_CREATE : KO_FILTER_OPEN;
    KoBlobFilterControl* lowest = open_lowest(context, transaction, id, lowest_routine, action, status);
    KoBlobFilterControl* top = as_control(lowest_routine(KO_FILTER_ALLOCATE, lowest));
    if (!top) {
        close_chain(lowest, status);
        ERRS_post_error(qel_virmemexh);
    }
    top->routine = reinterpret_cast<KoBlobFilterRoutine>(filter->routine);
    top->source = lowest;
    top->status = status;
    top->fault_text = filter->fault_text;
    top->database = context->database;
    top->transaction = transaction;
    const bool charsets = conversion.source_type == kTextType && conversion.target_type == kTextType;
    top->target_type = charsets ? static_cast<int16_t>(conversion.target_charset) : conversion.target_type;
    top->source_type = charsets ? static_cast<int16_t>(conversion.source_charset) : conversion.source_type;
    top->bpb_length = conversion.bpb_length;
    top->bpb = conversion.bpb;
    if (const intptr_t code = call_guarded(action, top)) {
        // The chain is closed into a scratch vector: the filter's error
        // stays in the caller's.
        if (status[1] == 0)
            STATUS_build(status, code);
        QEL_STATUS scratch[kStatusWords] = {};
        close_chain(top, scratch);
        ERRS_rethrow();
    }
    if (create)
        std::memcpy(static_cast<void*>(id), &lowest->words[kBlobIdWord], sizeof(BlobId));
    return top;
}

uint16_t BFLT_read_segment(EngineContext*, KoBlobFilterControl* top, uint8_t* buffer, uint16_t length, bool* partial,
                           bool* end) {
    QEL_STATUS* status = ERRS_status_vector();
    status[0] = 1;
    status[1] = 0;
    status[2] = 0;
    top->status = status;
    top->buffer = buffer;
    top->buffer_length = length;
    top->segment_length = 0;
    const intptr_t code = call_guarded(KO_FILTER_GET_SEGMENT, top);
    *partial = code == KO_FILTER_SEGMENT;
    *end = code == KO_FILTER_EOF;
    if (code == 0 || code == KO_FILTER_SEGMENT)
        return std::min(top->segment_length, length);
    if (code == KO_FILTER_EOF)
        return 0;
    raise_code(status, code);
}

void BFLT_write_segment(EngineContext*, KoBlobFilterControl* top, const uint8_t* bytes, uint16_t length) {
    QEL_STATUS* status = ERRS_status_vector();
    status[0] = 1;
    status[1] = 0;
    status[2] = 0;
    top->status = status;
    top->buffer = const_cast<uint8_t*>(bytes);
    top->buffer_length = length;
    top->segment_length = length;
    if (const intptr_t code = call_guarded(KO_FILTER_PUT_SEGMENT, top))
        raise_code(status, code);
}

void BFLT_close_filter(EngineContext*, KoBlobFilterControl* top) {
    if (top)
        close_chain(top, ERRS_status_vector());
}

void BFLT_install_filter_chain() { BLOB_install_filter_chain(&kChain); }

}  // namespace Kolvane
