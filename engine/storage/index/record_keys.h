// record_keys.h: index keys built from a stored record (for maintenance and
// for checking a navigational scan's entry) and from a retrieval's value
// expressions (for search keys), through the request evaluator's routines.
#pragma once

// A record's fields are read by the storage layer itself, over the record's
// format and null bits (REC_read_field, records/record_fields.h).  The
// evaluator of the request layer above installs its expression and bitmap
// evaluators here (BTX_install_evaluator) before the first retrieval; a
// search key or a navigational condition without them fails with `random`
// "index keys need the request evaluator".

#include <cstdint>

#include "engine/data/values/value_descriptor.h"
#include "engine/shared/base/number_bitmap.h"
#include "engine/storage/index/index_key.h"
#include "engine/storage/records/record_access.h"

namespace Kolvane {

// The answer of an index operation on one record.
enum class IndexResult {
    ok = 0,
    duplicate = 1,
    key_too_big = 2,
    conversion_error = 3,
    foreign_key = 4,
};

struct IndexEvaluator {
    // Optional: reads field field_id of record into *value (its address
    // pointing into the record or into storage kept until the next call)
    // -> false when the field is null; errors are raised.  Null: the
    // storage layer's own reader (REC_read_field), which the engine uses.
    bool (*record_field)(EngineContext* context, RecordBuffer* record, uint16_t field_id,
                         ValueDescriptor* value) = nullptr;
    // Evaluates a value expression -> its value, or null when it is null
    // (the request's null flag included).  Errors are raised.
    const ValueDescriptor* (*value)(EngineContext* context, TreeNode* expression) = nullptr;
    // Evaluates a condition that yields a record bitmap (a navigational
    // scan's second condition) into *bitmap.  Errors are raised.
    void (*record_bitmap)(EngineContext* context, TreeNode* condition, NumberBitmap** bitmap) = nullptr;
};

// Installs the evaluator's routines (copied; null uninstalls).
void BTX_install_evaluator(const IndexEvaluator* evaluator);

// Field field_id of record -> false when it is null: through an installed
// field reader when there is one, else REC_read_field.  *value points into
// the record or the reader's storage.
bool BTX_record_field(EngineContext* context, RecordBuffer* record, uint16_t field_id, ValueDescriptor* value);

// The record bitmap of condition through the installed routine (without
// one: the `random` error of a missing evaluator).
void BTX_record_bitmap(EngineContext* context, TreeNode* condition, NumberBitmap** bitmap);

// The key of record for the index.  -> ok; key_too_big for a key of more
// than kMaxStoredKey bytes (kept as built for the report); conversion_error
// when reading or converting a value raised an error: the key length is 0
// and the error stays in the thread's status vector.  *null_state (when
// asked): 0 no null segment, 2 all null, 1 some; counted only for a unique
// index, so a non-unique one always gives 0.
IndexResult BTX_key_from_record(EngineContext* context, RecordBuffer* record, RelationBlock* relation,
                                const IndexDescription& description, IndexKey* key, int* null_state = nullptr);

// The search key of the first count segments from expressions (null
// results are null values); partial (STARTING WITH) applies to the last
// value.  Errors of evaluation or conversion pass to the caller.
KeyResult BTX_key_from_values(EngineContext* context, uint16_t count, TreeNode* const* expressions,
                              const IndexDescription& description, IndexKey* key, bool partial);

}  // namespace Kolvane
