// record_keys.cpp: keys of stored records and of retrieval values, built
// through the installed evaluator routines into fixed buffers.
#include "engine/storage/index/record_keys.h"

#include <algorithm>
#include <atomic>

#include "common/errors/exceptions.h"
#include "engine/shared/base/engine_errors.h"
#include "engine/storage/records/record_fields.h"

namespace Kolvane {

namespace {

std::atomic<decltype(IndexEvaluator::record_field)> g_record_field{nullptr};
std::atomic<decltype(IndexEvaluator::value)> g_value{nullptr};
std::atomic<decltype(IndexEvaluator::record_bitmap)> g_record_bitmap{nullptr};

[[noreturn]] void raise_no_evaluator() { ERRS_raise_text("index keys need the request evaluator"); }

}  // namespace

void BTX_install_evaluator(const IndexEvaluator* evaluator) {
    const auto record_field = evaluator ? evaluator->record_field : nullptr;
    const auto value = evaluator ? evaluator->value : nullptr;
    const auto record_bitmap = evaluator ? evaluator->record_bitmap : nullptr;
    // Every index stream installs it as it opens: when it is there already
    // the stores (each a full barrier) are spared.
    if (g_record_field.load() == record_field && g_value.load() == value && g_record_bitmap.load() == record_bitmap)
        return;
    g_record_field.store(record_field);
    g_value.store(value);
    g_record_bitmap.store(record_bitmap);
}

bool BTX_record_field(EngineContext* context, RecordBuffer* record, uint16_t field_id, ValueDescriptor* value) {
    if (const auto read = g_record_field.load())
        return read(context, record, field_id, value);
    return REC_read_field(record, field_id, value);
}

void BTX_record_bitmap(EngineContext* context, TreeNode* condition, NumberBitmap** bitmap) {
    const auto evaluate = g_record_bitmap.load();
    if (!evaluate)
        raise_no_evaluator();
    evaluate(context, condition, bitmap);
}

IndexResult BTX_key_from_record(EngineContext* context, RecordBuffer* record, RelationBlock* relation,
                                const IndexDescription& description, IndexKey* key, int* null_state) {
    (void)relation;
    try {
        ValueDescriptor values[kMaxIndexSegments];
        const ValueDescriptor* pointers[kMaxIndexSegments];
        for (uint16_t s = 0; s < description.segment_count; ++s) {
            values[s] = ValueDescriptor{};
            if (!BTX_record_field(context, record, description.segments[s].field_id, &values[s]))
                values[s].flags |= DESC_NULL;
            pointers[s] = &values[s];
        }
        const KeyResult result = BTX_make_key(description, description.segment_count, pointers, key, false, null_state);
        return result == KeyResult::ok ? IndexResult::ok : IndexResult::key_too_big;
    } catch (const status_exception&) {
        key->length = 0;
        return IndexResult::conversion_error;
    }
}

KeyResult BTX_key_from_values(EngineContext* context, uint16_t count, TreeNode* const* expressions,
                              const IndexDescription& description, IndexKey* key, bool partial) {
    const auto evaluate = g_value.load();
    if (!evaluate)
        raise_no_evaluator();
    // A null value is keyed as the null of a one-character text.
    uint8_t blank = ' ';
    ValueDescriptor null_value;
    null_value.dtype = DT_CHAR;
    null_value.length = 1;
    null_value.flags = DESC_NULL;
    null_value.address = &blank;
    if (description.segment_count == 1 && count >= 1) {
        // One value, keyed before anything else is evaluated: its
        // descriptor is read where the evaluator left it.
        const ValueDescriptor* value = evaluate(context, expressions[0]);
        if (!value || (value->flags & DESC_NULL))
            value = &null_value;
        return BTX_make_key(description, 1, &value, key, partial);
    }
    ValueDescriptor values[kMaxIndexSegments];
    const ValueDescriptor* pointers[kMaxIndexSegments];
    count = std::min<uint16_t>(count, description.segment_count);
    for (uint16_t s = 0; s < count; ++s) {
        const ValueDescriptor* value = evaluate(context, expressions[s]);
        if (!value || (value->flags & DESC_NULL)) {
            pointers[s] = &null_value;
            continue;
        }
        // Kept by value: the evaluator may reuse its storage for the next
        // expression's descriptor (the bytes it points at stay the request's).
        values[s] = *value;
        pointers[s] = &values[s];
    }
    return BTX_make_key(description, count, pointers, key, partial);
}

}  // namespace Kolvane
