// assignment.cpp: the assignment statement: a value (or its null) moved
// into a message parameter, a variable or a field of a stream's record,
// with the missing values of the fields involved and the indicator
// parameters of the caller's messages.
#include "engine/requests/executor/executor.h"

// Null marks: a field's bit in its record's null bitmap, a variable's
// DESC_NULL, a parameter's indicator parameter (-1 null, 0 not) and its
// third parameter when it has one.  A null target's bytes are filled
// (blanks for CHAR, an empty CSTRING or VARCHAR, zeros otherwise) unless
// the target field has a missing value, which is moved instead.

#include <algorithm>
#include <cstring>
#include <new>

#include "engine/data/values/comparison.h"
#include "engine/data/values/conversions.h"
#include "engine/requests/compiler/compiler_pass1.h"
#include "engine/requests/compiler/stream_block.h"
#include "engine/requests/executor/evaluator.h"
#include "engine/shared/base/engine_errors.h"
#include "engine/storage/blobs/blob.h"

namespace Kolvane {

namespace {

TreeNode* slot(TreeNode* node, int index) { return node->length > index ? node->node(index) : nullptr; }

// The bytes of text a text descriptor holds (CHAR its length, CSTRING up to
// its NUL, VARCHAR its count).
size_t text_length(const ValueDescriptor& d) {
    switch (d.dtype) {
    case DT_CSTRING:
        return strnlen(reinterpret_cast<const char*>(d.address), d.length ? d.length - 1u : 0u);
    case DT_VARCHAR: {
        uint16_t count = 0;
        std::memcpy(&count, d.address, sizeof count);
        return std::min<size_t>(count, d.length >= 2 ? d.length - 2u : 0u);
    }
    default:
        return d.length;
    }
}

const uint8_t* text_bytes(const ValueDescriptor& d) { return d.dtype == DT_VARCHAR ? d.address + 2 : d.address; }

size_t text_capacity(const ValueDescriptor& d) {
    switch (d.dtype) {
    case DT_CSTRING:
        return d.length ? d.length - 1u : 0u;
    case DT_VARCHAR:
        return d.length >= 2 ? d.length - 2u : 0u;
    default:
        return d.length;
    }
}

// An indicator parameter's place in its message.  Indicators have no
// impure space of their own (the compiler walks only the parameter), so
// they are found through their message directly.
void set_indicator(KEX_REQ* request, TreeNode* flag, int32_t value) {
    if (!flag || flag->length < 4 || !flag->node(2))
        return;
    const TreeNode* message = flag->node(2);
    const auto* format = static_cast<const RecordFormat*>(message->arguments[1].object);
    const auto number = static_cast<uint16_t>(flag->number(3));
    if (!format || number >= format->count)
        ERRS_post_error(qel_badparnum);
    ValueDescriptor place = format->fields[number];
    place.address = request->impure_at(message->impure_offset) + reinterpret_cast<uintptr_t>(place.address);
    // The usual indicators take -1 or 0 (or a length that fits) directly.
    if (place.scale == 0 && place.dtype == DT_SMALLINT && value >= INT16_MIN && value <= INT16_MAX) {
        CONV_store(place.address, static_cast<int16_t>(value));
        return;
    }
    if (place.scale == 0 && place.dtype == DT_INTEGER) {
        CONV_store(place.address, value);
        return;
    }
    CONV_move_value(CONV_describe(DT_INTEGER, 4, &value), place);
}

// A text moved into a text parameter that has an indicator: a text longer
// than the parameter is cut without an error and the indicator gets its
// length; otherwise the indicator gets 0.
void move_text_with_indicator(KEX_REQ* request, const ValueDescriptor& value, const ValueDescriptor& place,
                              TreeNode* flag) {
    const size_t length = text_length(value);
    const size_t capacity = text_capacity(place);
    if (length <= capacity) {
        set_indicator(request, flag, 0);
        CONV_move_value(value, place);
        return;
    }
    const ValueDescriptor cut = CONV_describe_text(DT_CHAR, value.sub_type, static_cast<uint16_t>(capacity),
                                                   const_cast<uint8_t*>(text_bytes(value)));
    CONV_move_value(cut, place);
    set_indicator(request, flag, static_cast<int32_t>(std::min<size_t>(length, INT32_MAX)));
}

void fill_null(const ValueDescriptor& place) {
    if (!place.address || !place.length)
        return;
    switch (place.dtype) {
    case DT_CHAR:
        std::memset(place.address, ' ', place.length);
        break;
    case DT_CSTRING:
        place.address[0] = 0;
        break;
    case DT_VARCHAR:
        place.address[0] = 0;
        if (place.length > 1)
            place.address[1] = 0;
        break;
    default:
        std::memset(place.address, 0, place.length);
        break;
    }
}

void mark_null(KEX_REQ* request, TreeNode* target, ValueDescriptor* place, bool null, bool keep_indicator = false) {
    switch (target->kind) {
    case node_field: {
        RecordBuffer* record = request->record_access(static_cast<uint32_t>(target->number(0)))->record;
        const auto id = static_cast<uint16_t>(target->number(1));
        if (!record || static_cast<size_t>(id >> 3) >= record->capacity)
            break;
        uint8_t& byte = record->data()[id >> 3];
        const auto bit = static_cast<uint8_t>(1u << (id & 7));
        byte = null ? static_cast<uint8_t>(byte | bit) : static_cast<uint8_t>(byte & ~bit);
        break;
    }
    case node_variable:
        place->flags = null ? static_cast<uint16_t>(place->flags | DESC_NULL)
                            : static_cast<uint16_t>(place->flags & ~DESC_NULL);
        break;
    case node_parameter:
        // A cut text has put its length into the indicator already.
        if (!keep_indicator)
            set_indicator(request, target->node(0), null ? -1 : 0);
        set_indicator(request, target->node(1), null ? -1 : 0);
        break;
    default:
        break;
    }
}

// A blob or array field of a record being stored or modified takes a
// blob of its own: a temporary blob is stored in the record's relation, a
// stored one copied first (BLOB_assign_field), and a text becomes a new
// blob.  The field then holds the stored id, never a temporary one.
void assign_blob_field(EngineContext* context, KEX_REQ* request, const ValueDescriptor& value,
                       const ValueDescriptor& place, TreeNode* target) {
    RecordAccess* access = request->record_access(static_cast<uint32_t>(target->number(0)));
    const auto field = static_cast<uint16_t>(target->number(1));
    if (CONV_is_text_type(value.dtype))
        BLOB_from_string(context, value, place, access->relation, access->record, field);
    else
        BLOB_assign_field(context, value, place, access->relation, access->record, field);
}

// A whole number of scale 0 (SMALLINT or INTEGER) as it stands.
bool small_whole_number(const ValueDescriptor& d, int32_t* number) {
    if (d.scale != 0)
        return false;
    if (d.dtype == DT_INTEGER && d.length == 4) {
        *number = CONV_load<int32_t>(d.address);
        return true;
    }
    if (d.dtype == DT_SMALLINT && d.length == 2) {
        *number = CONV_load<int16_t>(d.address);
        return true;
    }
    return false;
}

// Moves value into place when that needs no conversion routine: the same
// form (a copy of the bytes), or a SMALLINT or INTEGER of scale 0 into
// another of those or a BIGINT of scale 0 that holds it (a flag literal
// into a SMALLINT parameter).  False, with nothing moved, for anything
// else, an overflow included: CONV_move_value decides those.
bool move_plainly(const ValueDescriptor& value, const ValueDescriptor& place) {
    if (CONV_same_form(value, place)) {
        CONV_copy_same_form(value, place);
        return true;
    }
    int32_t number = 0;
    if (place.scale != 0 || !small_whole_number(value, &number))
        return false;
    if (place.dtype == DT_SMALLINT && place.length == 2 && number >= INT16_MIN && number <= INT16_MAX) {
        CONV_store(place.address, static_cast<int16_t>(number));
        return true;
    }
    if (place.dtype == DT_INTEGER && place.length == 4) {
        CONV_store(place.address, number);
        return true;
    }
    if (place.dtype == DT_BIGINT && place.length == 8) {
        CONV_store(place.address, static_cast<int64_t>(number));
        return true;
    }
    return false;
}

// The common assignment: a value at hand (a literal, a parameter, a
// field) that is not null, moved into a parameter or a field of the same
// form, a plain copy of its bytes.  Answers false, having changed nothing
// but descriptors, when the general way must decide: a null, a missing
// value, a conversion, a blob, a variable, anything to be evaluated.
bool assign_plainly(KEX_REQ* request, TreeNode* node, TreeNode* source, TreeNode* target) {
    if (!source || !target || slot(node, kAssignmentSourceMissing))
        return false;
    const ValueDescriptor* value = EVAL_plain_value(request, source);
    if (!value)
        return false;
    ValueDescriptor* place = EVAL_plain_target(request, target);
    if (!place || !move_plainly(*value, *place))
        return false;
    request->flags &= ~(REQ_NULL | REQ_NULL_ALT);
    request->run_time.operation = REQ_RETURN;
    if (target->kind == node_parameter) {
        // A parameter without indicators (the usual message) has no mark.
        if (target->node(0) || target->node(1))
            mark_null(request, target, place, false);
    } else {
        mark_null(request, target, place, false);
    }
    return true;
}

// ---- a list of assignments of plain values into message parameters ----

// One assignment of a list as its plan moves it: a literal or a field of a
// stream's current record into a message parameter without indicators,
// both of one form that is not text, a blob or an array, so that the move
// is a copy of the value's bytes.  A literal of another form that
// move_plainly takes (a flag's INTEGER 1 into a SMALLINT) is moved once
// when the plan is made and its result copied at each run (`constant`).
// Anything else is `general`.
enum class MoveSource : uint8_t { general, literal, field, constant };

struct PlainMove {
    MoveSource source = MoveSource::general;
    uint16_t stream = 0;               // a field's stream
    uint16_t id = 0;                   // a field's id
    uint32_t target = 0;               // the parameter's bytes in the request's block
    ValueDescriptor form{};            // the parameter's form (its address unused)
    const uint8_t* literal = nullptr;  // a literal's bytes
    const RecordFormat* format = nullptr;  // the format the field was last found in
    uint32_t offset = 0;                   // the field's bytes in a record of that format
    alignas(8) uint8_t constant[8] = {};   // a converted literal's bytes in the parameter's form
};

struct AssignmentListPlan {
    uint32_t count = 0;
    PlainMove moves[1];  // count of them
};

bool plain_form(const ValueDescriptor& d) {
    return d.dtype && !CONV_is_text_type(d.dtype) && d.dtype != DT_BLOB && d.dtype != DT_ARRAY && d.length &&
           d.length <= 8;
}

PlainMove plan_move(KEX_REQ* request, TreeNode* node) {
    PlainMove move;
    TreeNode* source = node ? slot(node, 0) : nullptr;
    TreeNode* target = node ? slot(node, 1) : nullptr;
    if (!source || !target || slot(node, kAssignmentSourceMissing) || target->kind != node_parameter ||
        target->length < 4 || target->node(0) || target->node(1) || !target->node(2))
        return move;
    const TreeNode* message = target->node(2);
    const auto* format = static_cast<const RecordFormat*>(message->arguments[1].object);
    const auto number = static_cast<uint16_t>(target->number(3));
    if (!format || number >= format->count || !plain_form(format->fields[number]))
        return move;
    move.form = format->fields[number];
    move.target = message->impure_offset + static_cast<uint32_t>(reinterpret_cast<uintptr_t>(move.form.address));
    move.form.address = nullptr;
    if (source->kind == node_literal) {
        const ValueDescriptor* literal = source->descriptor();
        if (CONV_same_form(*literal, move.form)) {
            move.literal = literal->address;
            move.source = MoveSource::literal;
            return move;
        }
        ValueDescriptor place = move.form;
        place.address = move.constant;
        if (!move_plainly(*literal, place))
            return PlainMove{};
        move.source = MoveSource::constant;
    } else if (source->kind == node_field && source->number(0) >= 0 &&
               source->number(0) < request->stream_count && source->number(1) >= 0 &&
               source->number(1) <= UINT16_MAX) {
        move.stream = static_cast<uint16_t>(source->number(0));
        move.id = static_cast<uint16_t>(source->number(1));
        move.source = MoveSource::field;
    }
    return move;
}

// The list's plan, made in the request's pool at its first run and kept
// in the list's impure slot; it holds nothing of one run (offsets in the
// request's block, and the record formats its fields were last found in).
AssignmentListPlan* list_plan(KEX_REQ* request, TreeNode* list) {
    auto** kept = reinterpret_cast<AssignmentListPlan**>(request->impure_at(list->impure_offset));
    if (*kept)
        return *kept;
    const uint32_t count = list->count;
    const size_t bytes = sizeof(AssignmentListPlan) + sizeof(PlainMove) * (count ? count - 1u : 0u);
    void* memory = request->pool->allocate(bytes, kStreamBlockType);
    auto* plan = new (memory) AssignmentListPlan();
    for (uint32_t i = 1; i < count; ++i)
        new (&plan->moves[i]) PlainMove();
    plan->count = count;
    for (uint32_t i = 0; i < count; ++i)
        plan->moves[i] = plan_move(request, list->node(static_cast<int>(i)));
    *kept = plan;
    return plan;
}

// Moves a planned assignment's value; false (nothing changed) when the
// general assignment must decide this time: a missing record, a field its
// format lacks or holds in another form, or a null.
bool move_planned(KEX_REQ* request, PlainMove& move) {
    const uint8_t* from = move.literal;
    if (move.source == MoveSource::field) {
        const RecordBuffer* record = request->record_access(move.stream)->record;
        if (!record)
            return false;
        const RecordFormat* format = record->format;
        if (format != move.format) {
            if (!format || move.id >= format->count || !CONV_same_form(format->fields[move.id], move.form))
                return false;
            move.format = format;
            move.offset = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(format->fields[move.id].address));
        }
        if ((record->data()[move.id >> 3] >> (move.id & 7)) & 1)
            return false;
        from = record->data() + move.offset;
    } else if (move.source == MoveSource::constant) {
        from = move.constant;
    } else if (move.source != MoveSource::literal) {
        return false;
    }
    CONV_copy_value_bytes(request->impure_at(move.target), from, move.form.length);
    request->flags &= ~(REQ_NULL | REQ_NULL_ALT);
    return true;
}

}  // namespace

void EXE_assignment_list(EngineContext* context, TreeNode* list) {
    KEX_REQ* request = EVAL_running_request(context);
    if (!list->count)
        return;
    AssignmentListPlan* plan = list_plan(request, list);
    for (uint32_t i = 0; i < plan->count; ++i) {
        TreeNode* node = list->node(static_cast<int>(i));
        if (node && !move_planned(request, plan->moves[i]))
            EXE_assignment(context, node);
    }
    request->run_time.operation = REQ_RETURN;
}

void EXE_assignment(EngineContext* context, TreeNode* node) {
    KEX_REQ* request = EVAL_running_request(context);
    context = context ? context : ENG_current_context();
    TreeNode* source = node->node(0);
    TreeNode* target = node->node(1);
    if (assign_plainly(request, node, source, target))
        return;

    // The source field's missing value stands for null.
    const ValueDescriptor* missing = nullptr;
    if (TreeNode* missing_node = slot(node, kAssignmentSourceMissing)) {
        missing = EVAL_value(context, missing_node);
        if (request->flags & REQ_NULL)
            missing = nullptr;
    }
    ValueDescriptor* place = EVAL_assign_target(context, target);
    const ValueDescriptor* value = EVAL_value(context, source);
    bool null = (request->flags & REQ_NULL) || !value;
    if (!null && missing && CONV_compare_values(*value, *missing) == 0)
        null = true;
    request->run_time.operation = REQ_RETURN;
    if (!place)
        return;

    if (!null && target->kind == node_field && (place->dtype == DT_BLOB || place->dtype == DT_ARRAY)) {
        assign_blob_field(context, request, *value, *place, target);
        return;
    }
    if (!null) {
        TreeNode* flag = target->kind == node_parameter ? target->node(0) : nullptr;
        const bool text_with_indicator = flag && CONV_is_text_type(value->dtype) && CONV_is_text_type(place->dtype);
        if (text_with_indicator)
            move_text_with_indicator(request, *value, *place, flag);
        else
            CONV_move_value(*value, *place);
        mark_null(request, target, place, false, text_with_indicator);
        return;
    }
    // Null: the target's own missing value, when it has one, else an empty value.
    const ValueDescriptor* stand_in = nullptr;
    if (TreeNode* stand_in_node = slot(node, kAssignmentTargetMissing)) {
        stand_in = EVAL_value(context, stand_in_node);
        if (request->flags & REQ_NULL)
            stand_in = nullptr;
    }
    if (stand_in)
        CONV_move_value(*stand_in, *place);
    else
        fill_null(*place);
    mark_null(request, target, place, true);
    request->run_time.operation = REQ_RETURN;
}

}  // namespace Kolvane
