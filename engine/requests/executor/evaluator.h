// evaluator.h: the expression evaluator of running requests: values, truth
// values, assignment targets, record fields, held values and the record
// bitmaps of index retrievals.
#pragma once

// Calling form: every entry takes the thread's engine context (null: the
// current one) and works on that context's current request
// (EngineContext::request, a KEX_REQ).  Each node keeps its working storage
// at its impure offset, as the compiler's second pass placed it
// (impure_layout.h).
//
// Nulls: a null value is signalled by REQ_NULL in the request's flags
// (request_flags.h), never by the pointer returned: callers test the flag.
// A truth value that is unknown is false with REQ_NULL set.
//
// Errors are thrown (status_exception) as the conversions, comparisons and
// operations post them.  A node that cannot stand where it is met (a
// statement where a value is wanted, a kind no operation evaluates yet) is
// refused with `wish_list` naming the node, and so is a missing node: a
// request from a client never stops the database with a bugcheck.

#include <cstdint>

#include "engine/requests/compiler/compiled_request.h"
#include "engine/requests/compiler/impure_layout.h"
#include "engine/requests/executor/request_flags.h"
#include "engine/shared/base/number_bitmap.h"

namespace Kolvane {

// Node kinds the compiler and the optimizer make without a verb of their own.
inline constexpr int32_t node_count_values = 27;     // COUNT of the non-null values of a sub-stream
inline constexpr int32_t node_index_retrieval = 32;  // object(0): the IndexRetrieval
inline constexpr int32_t node_bitmap_and = 33;       // node(0), node(1): bitmaps intersected
inline constexpr int32_t node_bitmap_or = 34;        // node(0), node(1): bitmaps united
inline constexpr int32_t node_bitmap_dbkey = 35;     // node(0): db-key value, number(1): the stream
inline constexpr int32_t node_agg_max_first = 74;    // MAX that takes the first row only
inline constexpr int32_t node_agg_min_first = 76;    // MIN that takes the first row only
// The record bitmap nodes (32 to 35) keep a NumberBitmap* at their impure
// offset.

// The request a context runs (context null: the current one's).
KEX_REQ* EVAL_request(EngineContext* context);

// EVAL_request, without the call when the context runs a request (every
// statement and evaluation of a running request).
[[gnu::always_inline]] inline KEX_REQ* EVAL_running_request(EngineContext* context) {
    if (context && context->request) [[likely]]
        return static_cast<KEX_REQ*>(context->request);
    return EVAL_request(context);
}

// The value of a literal, of a parameter whose null-flag parameter (if
// any) is a SMALLINT or INTEGER saying 0, or of a field that its stream's
// current record holds and is not null; null for anything else (the
// general EVAL_value decides those).  The descriptor is the one EVAL_value
// would give; nothing is posted and the request's flags stay as they are.
const ValueDescriptor* EVAL_plain_value(KEX_REQ* request, TreeNode* node);

// The place EVAL_assign_target gives for a message parameter that is not
// text of the attachment's character set, or for a field that its stream's
// current record's format stores and that is not a blob or an array; null
// for anything else (EVAL_assign_target decides those).  Nothing is posted.
ValueDescriptor* EVAL_plain_target(KEX_REQ* request, TreeNode* node);

// The descriptor of the node's value, usually in its impure value; on a
// null value REQ_NULL is set and the pointer may be null.
ValueDescriptor* EVAL_value(EngineContext* context, TreeNode* node);

// True or false; unknown is false with REQ_NULL set.
bool EVAL_boolean(EngineContext* context, TreeNode* node);

// Whether evaluating the boolean reads nothing but values at hand: fields
// of stream, literals and parameters, each of a number or date type, under
// comparisons, AND, OR, NOT and MISSING.  Such a boolean fetches no page,
// waits for nothing and never gives the engine up.  record: the stream's
// record, whose format must then hold every field the boolean reads (a
// field it lacks reads as its default, which may fetch pages); null asks
// only about the boolean's form.
bool EVAL_reads_values_only(const TreeNode* node, uint32_t stream, const RecordBuffer* record);

// The value a node keeps at its impure offset in request.
inline ImpureValue* EVAL_impure_value(KEX_REQ* request, const TreeNode* node) {
    return reinterpret_cast<ImpureValue*>(request->impure_at(node->impure_offset));
}

// Posts the error for a node of a kind what (the kind of routine: "value",
// "comparison", ...) has no case for.
[[noreturn]] void EVAL_node_refused(const char* what, const TreeNode* node);

// Whether kind is one of the six orderings: =, <>, <, <=, >, >=.
constexpr bool EVAL_is_ordering(int32_t kind) {
    return kind == node_eql || kind == node_neq || kind == node_gtr || kind == node_geq || kind == node_lss ||
           kind == node_leq;
}

// Whether the ordering kind holds of two values whose comparison gave
// order (below, at or above 0 as the first is less, equal or greater).
constexpr bool EVAL_ordering_holds(int32_t kind, int order) {
    switch (kind) {
    case node_eql: return order == 0;
    case node_neq: return order != 0;
    case node_gtr: return order > 0;
    case node_geq: return order >= 0;
    case node_lss: return order < 0;
    default: return order <= 0;
    }
}

// The whole number of width bytes (2, 4 or 8, as SMALLINT, INTEGER and
// BIGINT store it) at place.
[[gnu::always_inline]] inline int64_t EVAL_load_whole(const uint8_t* place, uint8_t width) {
    if (width == 4) {
        int32_t v;
        __builtin_memcpy(&v, place, 4);
        return v;
    }
    if (width == 8) {
        int64_t v;
        __builtin_memcpy(&v, place, 8);
        return v;
    }
    int16_t v;
    __builtin_memcpy(&v, place, 2);
    return v;
}

// A comparison (=, <>, <, <=, >, >=) of a field of a stream's record with
// a literal of the field's own form (SMALLINT, INTEGER or BIGINT of the
// same scale), answered from the record's bytes as EVAL_boolean answers it.
struct FieldLiteralTest {
    uint32_t offset = 0;  // the field's bytes in the record's data
    uint16_t id = 0;      // the field, for its null bit
    uint8_t width = 0;    // 2, 4 or 8 bytes; 0: no test prepared
    int32_t kind = 0;     // the comparison, with the field on its left
    int64_t literal = 0;
};

// How many leading bytes of a record the prepared test reads (its field and
// the null bit's byte); 0 without a test.
inline uint16_t EVAL_field_test_prefix(const FieldLiteralTest& test) {
    if (!test.width)
        return 0;
    const uint32_t field_end = test.offset + test.width;
    const uint32_t null_end = (test.id >> 3) + 1u;
    return static_cast<uint16_t>(field_end > null_end ? field_end : null_end);
}

// Prepares test for boolean over records of format in stream; -> false
// (test left without one) when the boolean is not such a comparison there.
bool EVAL_prepare_field_test(const TreeNode* boolean, uint32_t stream, const RecordFormat* format,
                             FieldLiteralTest* test);

// The answer of a prepared test for record (of the format it was prepared
// for), as EVAL_boolean leaves it: true or false with the request's null
// flags cleared, unknown (a null field) false with REQ_NULL set.
[[gnu::always_inline]] inline bool EVAL_field_test(KEX_REQ* request, const FieldLiteralTest& test,
                                                   const RecordBuffer* record) {
    request->flags &= ~(REQ_NULL | REQ_NULL_ALT | REQ_SAME_TX);
    const uint8_t* data = record->data();
    if ((data[test.id >> 3] >> (test.id & 7)) & 1) {
        request->flags |= REQ_NULL;
        return false;
    }
    const int64_t value = EVAL_load_whole(data + test.offset, test.width);
    return EVAL_ordering_holds(test.kind, (value > test.literal) - (value < test.literal));
}

// A boolean that is a comparison (=, <>, <, <=, >, >=, BETWEEN) or an AND
// of up to kWholeComparisons of them, whose operands are each a field of a
// stream's current record, a message parameter or a literal, all SMALLINT,
// INTEGER or BIGINT of one type and scale in each comparison: prepared once
// for a request (the places of its parameters are offsets in the request's
// block), it is answered from the operands' bytes.
inline constexpr int kWholeComparisons = 4;

struct WholeOperandPlan {
    const RecordFormat* format = nullptr;  // field: the format place and width were found in
    int64_t literal = 0;
    uint32_t place = 0;      // parameter: the value's offset in the request; field: in the record's data
    uint32_t flag = 0;       // parameter: its null flag's offset in the request
    uint32_t stream = 0;     // field
    uint16_t id = 0;         // field
    uint8_t source = 0;      // kWholeLiteral, kWholeParameter, kWholeField
    uint8_t width = 0;       // the value's bytes (2, 4 or 8)
    uint8_t flag_width = 0;  // parameter: 0 (no flag), 2 or 4
};
inline constexpr uint8_t kWholeLiteral = 1;
inline constexpr uint8_t kWholeParameter = 2;
inline constexpr uint8_t kWholeField = 3;

struct WholeComparisonPlan {
    int32_t kind = 0;
    uint8_t count = 0;      // operands: 2, or 3 for BETWEEN
    uint8_t holds_for = 0;  // of two operands: bit order + 1 set when kind holds for that order
    uint8_t dtype = 0;      // of every operand; 0 while only fields are seen and none found yet
    int8_t scale = 0;
    WholeOperandPlan operands[3];
};

struct WholeBooleanPlan {
    uint8_t state = 0;  // kWholeUnprepared, kWholeReady, kWholeRefused
    uint8_t count = 0;
    // Every comparison's first operand is one field of one stream and its
    // others are parameters or literals: the row's record is checked and
    // the field read once for all of them.
    bool one_field = false;
    WholeComparisonPlan comparisons[kWholeComparisons];
};
inline constexpr uint8_t kWholeUnprepared = 0;
inline constexpr uint8_t kWholeReady = 1;
inline constexpr uint8_t kWholeRefused = 2;

// A boolean source's plans, made in the request's pool at the first fetch
// that tests a row (BooleanImpure::plans).  They hold nothing of one run:
// offsets in the request's block, literals of the tree, and the record
// formats their fields were last found in.
struct BooleanPlans {
    // The general loop's, prepared at its first use.
    WholeBooleanPlan whole;
    // The loop on the kept page's field test and the format it was
    // prepared for (null: none yet), kept across the rows it delivers.
    const RecordFormat* tested = nullptr;
    FieldLiteralTest test;
};

// Prepares plan for boolean in request's messages; -> false (plan refused)
// when the boolean is not of that shape.
bool EVAL_prepare_whole_boolean(KEX_REQ* request, const TreeNode* boolean, WholeBooleanPlan* plan);

// The answer of a ready plan for the records at hand, as EVAL_boolean
// leaves it: true or false with the request's null flags cleared, unknown
// false with REQ_NULL set.  -> false (nothing evaluated, the flags as they
// were) when a field's record is missing or its format does not hold the
// field in the plan's form: EVAL_boolean answers that row.
bool EVAL_whole_boolean(KEX_REQ* request, WholeBooleanPlan* plan, bool* answer);

// The descriptor of a place a value can be moved into: a message
// parameter, a variable, a field of a stream's current record (a field
// without storage in the record's format is `read_only_field`); null for
// the null node.
ValueDescriptor* EVAL_assign_target(EngineContext* context, TreeNode* node);

// Moves a value into a target (EVAL_assign_target of target) and sets or
// clears the target's null mark: a field's null bit, a variable's or
// parameter's null flag.  The evaluator's own assignments use it.
void EVAL_assign(EngineContext* context, TreeNode* source, TreeNode* target);

// Sets or clears the null mark of a target whose place (its
// EVAL_assign_target) was just given a value, as EVAL_assign does.
void EVAL_set_null_mark(EngineContext* context, TreeNode* target, ValueDescriptor* place, bool null);

// The set of record numbers a bitmap node gives (kept in its impure area).
NumberBitmap** EVAL_record_bitmap(EngineContext* context, TreeNode* node);

// The descriptor of field id of record (of relation; record null: no
// current record, a warning `no_cur_rec` is left in the status vector).
// -> false when the field is null.  A field the record's format lacks
// (added after the record was stored) reads as the column's default value:
// a literal, the current user or role, the current date, time or timestamp
// of the request; a default of null fails with `not_valid`; without a
// default the field is null.
bool EVAL_record_field(EngineContext* context, RelationBlock* relation, RecordBuffer* record, uint16_t id,
                       ValueDescriptor* descriptor);

// Copies value into impure: numbers and dates into its inline area, any
// other value as text into its owned buffer (a CHAR of the text's type),
// which is reused while its capacity suffices.
void EVAL_hold_value(EngineContext* context, const ValueDescriptor* value, ImpureValue* impure);

// Frees the text buffer an impure value holds.
void EVAL_release_value(ImpureValue* impure);

// The functions over a sub-stream (statistics.h) stand above the record
// streams, which stand above the evaluator; they install themselves here
// when their module is loaded.  Until then a statistical or existential
// node is refused with `wish_list`.
struct EvalSubStreamRoutines {
    ValueDescriptor* (*statistic)(EngineContext* context, TreeNode* node, ImpureValue* impure);
    bool (*existential)(EngineContext* context, TreeNode* node);  // unique, any, ansi_any, exists, ansi_all
};
void EVAL_install_sub_stream_routines(const EvalSubStreamRoutines* routines);

// The CompleteBooleanEvaluation setting: read once per process, then kept.
// The setter replaces the kept answer (start-up and tests).
bool EVAL_complete_boolean_evaluation();
void EVAL_set_complete_boolean_evaluation(bool complete);

}  // namespace Kolvane
