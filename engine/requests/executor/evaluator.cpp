// evaluator.cpp: values, truth values, assignment targets, record fields,
// held values and record bitmaps of a running request.
#include "engine/requests/executor/evaluator.h"

#include <atomic>
#include <cstring>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include "common/config/config.h"
#include "common/memory/scope_guard.h"
#include "engine/data/intl/charset_cache.h"
#include "engine/data/values/comparison.h"
#include "engine/data/values/conversion_errors.h"
#include "engine/data/values/conversions.h"
#include "engine/data/values/data_types.h"
#include "engine/data/values/date_time.h"
#include "engine/requests/compiler/compiler_pass2.h"
#include "engine/requests/executor/arithmetic.h"
#include "engine/requests/executor/builtin_operations.h"
#include "engine/requests/external/external_calls.h"
#include "engine/requests/metadata/metadata_cache.h"
#include "engine/shared/base/engine_errors.h"
#include "engine/storage/blobs/blob.h"
#include "engine/storage/index/btree_retrieval.h"

namespace Kolvane {

namespace {

// -1: not read yet; else 0 or 1.
std::atomic<int> complete_evaluation{-1};

// The blank a field that is not stored reads as.
uint8_t blank_byte = ' ';

// The node's working storage is read as a bare descriptor here, which suits fields and parameters:
// their value stays in the record or message, and only its description is kept per node. Nodes
// that compute a value use EVAL_impure_value instead, since they also need room for the result's
// bytes.
ValueDescriptor* impure_descriptor(KEX_REQ* request, const TreeNode* node) {
    return reinterpret_cast<ValueDescriptor*>(request->impure_at(node->impure_offset));
}

// A missing child is reported as an ordinary request error before its kind is read. EVAL_value,
// EVAL_boolean, EVAL_assign_target and EVAL_record_bitmap call this first, so code that passes a
// child straight to one of them needs no null test of its own.
void check_node(const TreeNode* node) {
    if (!node)
        ERRS_post_error(qel_wish_list,
                        {STATUS_ARG_CODE, qel_random, STATUS_ARG_STRING, STATUS_word("missing expression node")});
}

[[gnu::always_inline]] inline KEX_REQ* request_of(EngineContext* context) { return EVAL_running_request(context); }

// Null bits stand at the very start of the record's data, eight fields to a byte, lowest bit
// first, and a set bit means null. Field 10 is therefore byte 1 (10 >> 3), bit 2 (10 & 7). The id
// must already be known to lie within the record's format.
bool null_bit(const RecordBuffer* record, uint16_t id) { return (record->data()[id >> 3] >> (id & 7)) & 1; }

// Writes the bit that null_bit reads and leaves the seven neighbouring fields' bits as they were.
// For field 10 the mask is 1 << 2 = 4, or-ed in for null and cleared with its complement
// otherwise.
void set_null_bit(RecordBuffer* record, uint16_t id, bool null) {
    uint8_t& byte = record->data()[id >> 3];
    const auto bit = static_cast<uint8_t>(1u << (id & 7));
    byte = null ? static_cast<uint8_t>(byte | bit) : static_cast<uint8_t>(byte & ~bit);
}

// The descriptor points at one static byte shared by the whole process, so it may be read but
// never written through. DESC_NULL is set as well, for callers that look at the descriptor and not
// at the request's flag.
ValueDescriptor blank_field() {
    ValueDescriptor d = CONV_describe_text(DT_CHAR, CS_ASCII, 1, &blank_byte);
    d.flags |= DESC_NULL;
    return d;
}

// ---- message parameters and variables ----

const RecordFormat* message_format(const TreeNode* parameter) {
    // Slot 2 of a parameter node is its message node, whose argument 1 is the format. The other
    // slots used below are 0 for the optional null-flag parameter and 3 for the field's number in
    // that format.
    return static_cast<const RecordFormat*>(parameter->node(2)->arguments[1].object);
}

// The message field of a parameter node, in place in the message's buffer.
ValueDescriptor message_field(KEX_REQ* request, const TreeNode* parameter) {
    // In a format, a field's address is not a pointer but its offset from the start of the buffer.
    // Adding it to the message's place in this request gives the real address, so the same
    // compiled format serves whichever request is passed in.
    const TreeNode* message = parameter->node(2);
    const RecordFormat* format = message_format(parameter);
    // The number is not checked against the format's count here. Code that cannot rely on it calls
    // parameter_in_message or makes the test of value_at_hand first.
    const auto number = static_cast<uint16_t>(parameter->number(3));
    ValueDescriptor d = format->fields[number];
    d.address = request->impure_at(message->impure_offset) + reinterpret_cast<uintptr_t>(d.address);
    return d;
}

// The value of a null-flag parameter that is a SMALLINT or INTEGER of
// scale 0, read without a conversion; false for any other type.
bool plain_flag(const ValueDescriptor& field, int32_t* value) {
    // A scaled flag is left to the conversion, which can turn a stored non-zero number into
    // integer 0; testing the raw bytes could then give another answer than the general reading.
    if (field.scale != 0)
        return false;
    if (field.dtype == DT_SMALLINT) {
        *value = CONV_load<int16_t>(field.address);
        return true;
    }
    if (field.dtype == DT_INTEGER) {
        *value = CONV_load<int32_t>(field.address);
        return true;
    }
    return false;
}

// Whether a null-flag parameter says null: its value as INTEGER is not 0.
bool flag_says_null(KEX_REQ* request, const TreeNode* flag) {
    // The flag is itself a parameter with a place in a message. The usual integer types are loaded
    // directly, and other types are converted into the local INTEGER, where a conversion that
    // fails raises its error.
    const ValueDescriptor field = message_field(request, flag);
    int32_t value = 0;
    if (!plain_flag(field, &value))
        CONV_move_value(field, CONV_describe(DT_INTEGER, 4, &value));
    return value != 0;
}

// The descriptor is filled in and returned even when the flag says null, so a caller has to look
// at REQ_NULL and not at the pointer. REQ_NULL is set here but not cleared: EVAL_value and
// operand_value clear it before they call.
ValueDescriptor* parameter_value(KEX_REQ* request, TreeNode* node) {
    ValueDescriptor* d = impure_descriptor(request, node);
    *d = message_field(request, node);
    if (node->node(0) && flag_says_null(request, node->node(0)))
        request->flags |= REQ_NULL;
    return d;
}

// A variable node holds just a number. The value lives in the working storage of the declaration
// found under that number, so reads and assignments from different nodes meet in the same place.
// An id past the end of the vector and an empty entry are both refused as undeclared.
ImpureValue* variable_of(KEX_REQ* request, TreeNode* node) {
    const auto id = static_cast<uint32_t>(node->number(0));
    const RequestVector<TreeNode>* variables = request->variables;
    TreeNode* declaration = variables && id < variables->count ? variables->items[id] : nullptr;
    if (!declaration)
        EVAL_node_refused("undeclared variable", node);
    return EVAL_impure_value(request, declaration);
}

// A variable's null state is kept in its own descriptor, where EVAL_set_null_mark puts it, and is
// copied to the request's flag on reading. The returned descriptor is the variable itself, not a
// copy, so a later assignment to the variable shows through it.
ValueDescriptor* variable_value(KEX_REQ* request, TreeNode* node) {
    ImpureValue* variable = variable_of(request, node);
    if (variable->descriptor.flags & DESC_NULL)
        request->flags |= REQ_NULL;
    return &variable->descriptor;
}

// ---- fields ----

ValueDescriptor* field_value(EngineContext* context, KEX_REQ* request, TreeNode* node) {
    // Slot 0 is the stream and slot 1 the field id. The record is looked up on each evaluation
    // because the stream's current record changes while the request runs. EVAL_record_field fills
    // the descriptor in the null case too, so a usable pointer comes back either way.
    RecordAccess* access = request->record_access(static_cast<uint32_t>(node->number(0)));
    ValueDescriptor* d = impure_descriptor(request, node);
    if (!EVAL_record_field(context, access->relation, access->record, static_cast<uint16_t>(node->number(1)), d))
        request->flags |= REQ_NULL;
    return d;
}

// The request's instant as local time, the same for every use in one
// request: its start time, taken from the clock on first use.
QEL_TIMESTAMP request_instant(KEX_REQ* request) {
    // A start time of 0 stands for not taken yet. Once stored in the request it is used again by
    // later calls, which is what makes two uses in one statement agree even if the clock has moved
    // on between them.
    if (!request->start_time)
        request->start_time = static_cast<int64_t>(time(nullptr));
    const auto clock = static_cast<time_t>(request->start_time);
    struct tm broken {};
    localtime_r(&clock, &broken);
    QEL_TIMESTAMP instant{};
    vtd__tm_to_timestamp(&broken, &instant);
    // Taking off the remainder of 10000 brings the time down to a whole second: 123456789 becomes
    // 123450000.
    instant.timestamp_time -= instant.timestamp_time % 10000;  // fraction 0
    return instant;
}

// The value of a column's default for a record stored before the column
// was added.  -> false when it is null.
bool default_of_field(EngineContext* context, KEX_REQ* request, RelationBlock* relation, uint16_t id,
                      ValueDescriptor* d) {
    *d = blank_field();
    // The default is part of the relation's field descriptions, which may not have been loaded yet
    // when an old record is met, so they are loaded on demand before the field is looked up.
    if (!(relation->flags & REL_scanned))
        META_load_relation(context, relation);
    const FieldBlock* field = META_field_of_relation(relation, id);
    // A default counts only when the field also has validation2. Without it the column reads as
    // null in an old record, and the blank descriptor set at the top, with its DESC_NULL, is what
    // the caller gets.
    const TreeNode* value = field && field->validation2 ? field->default_value : nullptr;
    if (!value)
        return false;
    switch (value->kind) {
    case node_user_name:
    // For an old record both kinds read as the name of the relation's owner, not as the user now
    // attached. The descriptor points into the relation block's own string, and a relation without
    // an owner name gives an empty text.
    case node_current_role: {
        const char* owner = relation->owner_name ? relation->owner_name : "";
        *d = CONV_describe_text(DT_CHAR, CS_UNICODE_FSS, static_cast<uint16_t>(std::strlen(owner)),
                                const_cast<char*>(owner));
        return true;
    }
    // A default of null on such a column is an error and not a null value: the read fails with the
    // validation message, naming the column and showing *** null *** as the value.
    case node_null: {
        const std::string name(field->name ? field->name : "", field->name_length);
        ERRS_post_error(qel_not_valid, {STATUS_ARG_STRING, STATUS_word(name.c_str()), STATUS_ARG_STRING,
                                        STATUS_word("*** null ***")});
    }
    case node_current_date:
    case node_current_time:
    case node_current_timestamp: {
        // The instant belongs to a request, so without a running one the column reads as null.
        if (!request)
            return false;
        // The descriptor handed back has to point at memory that outlives this call, so the
        // instant is stored in the request's run-time block and the date, the time or the whole of
        // it is described in place there.
        QEL_TIMESTAMP& instant = request->run_time.default_instant;
        instant = request_instant(request);
        if (value->kind == node_current_date)
            *d = CONV_describe(DT_DATE, sizeof(QEL_DATE), &instant.timestamp_date);
        else if (value->kind == node_current_time)
            *d = CONV_describe(DT_TIME, sizeof(QEL_TIME), &instant.timestamp_time);
        else
            *d = CONV_describe(DT_TIMESTAMP, sizeof(QEL_TIMESTAMP), &instant);
        return true;
    }
    // The literal's descriptor is copied, but its bytes stay in the relation's default expression;
    // nothing is duplicated for the record being read.
    case node_literal:
        *d = *value->descriptor();
        return true;
    // Other kinds of default expression are not evaluated for an old record, and the column reads
    // as null.
    default:
        return false;
    }
}

// ---- values computed by the operations ----

// Evaluates the operands of node (count of them) into values; -> false
// when one of them is null (REQ_NULL stays set).
bool operands(EngineContext* context, KEX_REQ* request, TreeNode* node, int count, ValueDescriptor** values) {
    // Evaluation stops at the first null, because one null operand makes these operations null and
    // the ones after it need not run. For a null first operand of a concatenation the second is
    // not evaluated at all.
    for (int i = 0; i < count; ++i) {
        values[i] = nullptr;
        // An absent operand stays a null pointer and the flag is not looked at for it, since
        // without an evaluation the flag would still be telling of something earlier.
        if (!node->node(i))
            continue;
        values[i] = EVAL_value(context, node->node(i));
        if (request->flags & REQ_NULL)
            return false;
    }
    return true;
}

// Both operands are evaluated before the operation, and a null one ends it with REQ_NULL still set
// by the evaluation that found it. For a null first operand the second is skipped.
ValueDescriptor* arithmetic_value(EngineContext* context, KEX_REQ* request, TreeNode* node) {
    ImpureValue* impure = EVAL_impure_value(request, node);
    const ValueDescriptor* first = EVAL_value(context, node->node(0));
    if (request->flags & REQ_NULL)
        return nullptr;
    // The first operand is held: the second's evaluation may reuse its storage.
    EVAL_hold_value(context, first, impure);
    const ValueDescriptor* second = EVAL_value(context, node->node(1));
    if (request->flags & REQ_NULL)
        return nullptr;
    // The held first operand and the result share this node's working storage: impure->descriptor
    // is passed as the operand and impure as the place for the result. That works as long as the
    // arithmetic reads its operands before it writes, the rule its calling form gives.
    return EXE_arithmetic(context, request, node, &impure->descriptor, second, impure);
}

// Operations that are null when an operand is null share one pattern: evaluate the fixed number of
// operands, give up on a null, then call the routine with this node's storage for its result. A
// kind that no dispatcher knows ends up in the default branch and is refused there.
ValueDescriptor* operation_value(EngineContext* context, KEX_REQ* request, TreeNode* node) {
    ImpureValue* impure = EVAL_impure_value(request, node);
    ValueDescriptor* values[3] = {};
    switch (node->kind) {
    case node_concatenate:
        if (!operands(context, request, node, 2, values))
            return nullptr;
        return EXE_concatenate(context, request, node, values[0], values[1], impure);
    case node_negate:
        if (!operands(context, request, node, 1, values))
            return nullptr;
        return EXE_negate(context, request, node, values[0], impure);
    case node_gen_id:
    case node_gen_id2:
        if (!operands(context, request, node, 1, values))
            return nullptr;
        return EXE_generator(context, request, node, values[0], impure);
    case node_upcase:
        if (!operands(context, request, node, 1, values))
            return nullptr;
        return EXE_upper(context, request, node, values[0], impure);
    case node_substring:
        if (!operands(context, request, node, 3, values))
            return nullptr;
        return EXE_substring(context, request, node, values[0], values[1], values[2], impure);
    case node_cast:
        if (!operands(context, request, node, 1, values))
            return nullptr;
        return EXE_cast(context, request, node, values[0], impure);
    case node_internal_info:
        if (!operands(context, request, node, 1, values))
            return nullptr;
        return EXE_internal_info(context, request, node, values[0], impure);
    default:
        EVAL_node_refused("value", node);
    }
}

// The array comes first, then the subscripts from left to right, and a null in either makes the
// element null. A node without a subscript list passes a count of 0 and leaves the decision to
// EXE_array_element.
ValueDescriptor* array_element_value(EngineContext* context, KEX_REQ* request, TreeNode* node) {
    const ValueDescriptor* array = EVAL_value(context, node->node(0));
    if (request->flags & REQ_NULL)
        return nullptr;
    const TreeNode* subscripts = node->node(1);
    const int count = subscripts ? subscripts->count : 0;
    const ValueDescriptor* values[16] = {};
    // The bound is tested before the loop because values has exactly 16 slots; a seventeenth
    // subscript would be written past its end.
    if (count > 16)
        EVAL_node_refused("array element of more than 16 subscripts", node);
    for (int i = 0; i < count; ++i) {
        values[i] = EVAL_value(context, subscripts->node(i));
        if (request->flags & REQ_NULL)
            return nullptr;
    }
    return EXE_array_element(context, request, node, array, values, count, EVAL_impure_value(request, node));
}

// A null name is an allowed operand here, passed on as a null pointer, so the flag has to be read
// after each evaluation and before the next one clears it.
ValueDescriptor* access_mask_value(EngineContext* context, KEX_REQ* request, TreeNode* node) {
    const ValueDescriptor* object = node->node(0) ? EVAL_value(context, node->node(0)) : nullptr;
    if (request->flags & REQ_NULL)
        object = nullptr;
    const ValueDescriptor* sub = node->count > 1 && node->node(1) ? EVAL_value(context, node->node(1)) : nullptr;
    if (request->flags & REQ_NULL)
        sub = nullptr;
    // The operands' null state has been turned into null pointers by now. Left set, the flag would
    // make the caller take the mask, which is never null, for a null result.
    request->flags &= ~REQ_NULL;
    return EXE_access_mask(context, request, node, object, sub, EVAL_impure_value(request, node));
}

// A null id is a meaningful question for EXE_lock_state, which answers 0 for it. It therefore
// travels as a null pointer, and the flag is cleared so that the answer does not read as null.
ValueDescriptor* lock_state_value(EngineContext* context, KEX_REQ* request, TreeNode* node) {
    const ValueDescriptor* id = EVAL_value(context, node->node(0));
    if (request->flags & REQ_NULL)
        id = nullptr;
    request->flags &= ~REQ_NULL;
    return EXE_lock_state(context, request, node, id, EVAL_impure_value(request, node));
}

// Slot 1 is the number of the part to extract. CONV_extract also decides the type of the answer:
// INTEGER is kept in four bytes, and anything else is stored as SMALLINT, each with the scale the
// part came with.
ValueDescriptor* extract_value(EngineContext* context, KEX_REQ* request, TreeNode* node) {
    const ValueDescriptor* value = EVAL_value(context, node->node(0));
    if (request->flags & REQ_NULL)
        return nullptr;
    const ExtractResult part = CONV_extract(static_cast<int>(node->number(1)), *value, CONV_engine_errors());
    ImpureValue* impure = EVAL_impure_value(request, node);
    if (part.dtype == DT_INTEGER) {
        impure->inline_value.integer = part.value;
        impure->descriptor = CONV_describe(DT_INTEGER, 4, impure->inline_value.bytes, part.scale);
    } else {
        impure->inline_value.smallint = static_cast<int16_t>(part.value);
        impure->descriptor = CONV_describe(DT_SMALLINT, 2, impure->inline_value.bytes, part.scale);
    }
    return &impure->descriptor;
}

// The user or role name: a CHAR in UNICODE_FSS.  USER is the attachment's
// user name (empty while it has none); the role is empty.
ValueDescriptor* name_value(EngineContext* context, KEX_REQ* request, TreeNode* node) {
    // A name that is present is not copied: the descriptor points straight at the attachment's
    // bytes. An empty one points at the node's inline storage with length 0, so the address is
    // valid in both cases. Anything but node_user_name takes the empty path, as does a context
    // without an attachment.
    ImpureValue* impure = EVAL_impure_value(request, node);
    const CountedString* user =
        node->kind == node_user_name && context && context->attachment ? context->attachment->user_name : nullptr;
    const std::string_view name = ENG_counted_view(user);
    impure->descriptor = name.empty() ? CONV_describe_text(DT_CHAR, CS_UNICODE_FSS, 0, impure->inline_value.bytes)
                                      : CONV_describe_text(DT_CHAR, CS_UNICODE_FSS, static_cast<uint16_t>(name.size()),
                                                           const_cast<char*>(name.data()));
    return &impure->descriptor;
}

// An external function: every argument is evaluated first (a null one
// passes as null), the overload is chosen by the values' types when the
// name has several, then the call.  A null result sets the null flag.
ValueDescriptor* function_value(EngineContext* context, KEX_REQ* request, TreeNode* node) {
    // The compiled node holds the first overload in slot 1 and the argument list in slot 0; a
    // missing list means no arguments.
    auto* function = static_cast<FunctionBlock*>(node->object(1));
    const TreeNode* list = node->node(0);
    const size_t count = list ? list->count : 0;
    std::vector<const ValueDescriptor*> values(count);
    std::vector<ValueDescriptor> types(count);
    for (size_t i = 0; i < count; ++i) {
        const ValueDescriptor* value = EVAL_value(context, list->node(static_cast<int>(i)));
        // The flag is read at once, because evaluating the next argument clears it. A null
        // argument also leaves its entry in types as a default descriptor, so overload resolution
        // sees no type for it.
        values[i] = (request->flags & REQ_NULL) ? nullptr : value;
        if (values[i])
            types[i] = *values[i];
    }
    // The flag may still be set by a null last argument. It is cleared so that after the call it
    // speaks of the result alone.
    request->flags &= ~REQ_NULL;
    // Resolution runs only when the name has a second overload. If none is chosen, the first one
    // stays and is called.
    if (function && function->next)
        if (FunctionBlock* chosen = UDF_resolve_overload(function, types.data(), count))
            function = chosen;
    if (!function)
        EVAL_node_refused("external function", node);
    ImpureValue* impure = EVAL_impure_value(request, node);
    // The slot gives the call three places of this node: the descriptor to fill, the inline bytes
    // for a short result and the owned text buffer for a longer one. The result thus lives as long
    // as the node's storage does.
    const UdfResultSlot slot{&impure->descriptor, impure->inline_value.bytes, &impure->text};
    ValueDescriptor* result = UDF_evaluate(context, request->transaction, function, values.data(), count, slot);
    if (!result)
        request->flags |= REQ_NULL;
    return result;
}

// Second stage of EVAL_value's dispatch. The kinds listed need their own treatment of operands or
// have none to evaluate here; the rest go to operation_value, which refuses what it does not know.
ValueDescriptor* computed_value(EngineContext* context, KEX_REQ* request, TreeNode* node) {
    switch (node->kind) {
    case node_add:
    case node_subtract:
    case node_multiply:
    case node_divide:
    case node_add2:
    case node_subtract2:
    case node_multiply2:
    case node_divide2:
        return arithmetic_value(context, request, node);
    case node_dbkey:
        return EXE_dbkey(context, request, node, EVAL_impure_value(request, node));
    case node_record_version:
        return EXE_record_version(context, request, node, EVAL_impure_value(request, node));
    case node_index:
        return array_element_value(context, request, node);
    case node_prot_mask:
        return access_mask_value(context, request, node);
    case node_lock_state:
        return lock_state_value(context, request, node);
    case node_current_date:
    case node_current_time:
    case node_current_timestamp:
        return EXE_current_date_time(context, request, node, EVAL_impure_value(request, node));
    default:
        return operation_value(context, request, node);
    }
}

// ---- truth values ----

bool unknown(KEX_REQ* request) {
    // Unknown is expressed as the return value false together with REQ_NULL. Callers that care
    // about the difference, such as the AND, OR and NOT below, must test the flag as well as the
    // result.
    request->flags |= REQ_NULL;
    return false;
}

// Separates the text tests from the ordering comparisons in comparison(): these go to a matching
// routine and may have a third operand, while the others work from a three-way order.
bool is_string_predicate(int32_t kind) {
    return kind == node_matching || kind == node_matching2 || kind == node_like || kind == node_containing ||
           kind == node_starting;
}

// LIKE and CONTAINING over a blob look at the blob's whole text at once,
// so that a match across a segment boundary is found.  -> false when the
// value operations take the predicate instead (a text blob of a multibyte
// character set, which they refuse as any non-text value).
bool whole_blob_predicate(EngineContext* context, KEX_REQ* request, TreeNode* node, const ValueDescriptor& blob,
                          const ValueDescriptor& pattern, const ValueDescriptor* escape, bool* answer) {
    // Sub-type 1 marks a text blob, whose character set is taken from the low byte of the
    // descriptor's scale. Other blobs are matched under text type 0, with the pattern taken as
    // text without conversion to a character set.
    const bool text_blob = blob.sub_type == 1;
    const auto text_type = static_cast<int16_t>(text_blob ? static_cast<uint8_t>(blob.scale) : 0);
    const CollationObject* type = CSET_text_type_object(static_cast<uint16_t>(text_type));
    if (!type || (text_blob && type->bytes_per_char > 1))
        return false;
    uint8_t buffer[128];
    ConversionBlock converted;
    const uint8_t* pattern_text = nullptr;
    int16_t pattern_type = 0;
    const size_t pattern_length =
        text_blob ? CONV_text_in_charset(pattern, text_type, &pattern_text, buffer, sizeof buffer, converted,
                                         CONV_engine_errors())
                  : CONV_as_text(pattern, &pattern_type, &pattern_text, buffer, sizeof buffer);
    uint16_t escape_code = 0;
    if (escape) {
        uint8_t escape_buffer[128];
        ConversionBlock escape_converted;
        const uint8_t* escape_text = nullptr;
        const size_t escape_length = CONV_text_in_charset(*escape, text_type, &escape_text, escape_buffer,
                                                          sizeof escape_buffer, escape_converted, CONV_engine_errors());
        const int taken = escape_length ? type->char_to_wide(&escape_code, escape_text, escape_length) : -1;
        // The escape has to be exactly one character: decoding it must use up all of its bytes and
        // give a code that is not 0. An empty escape and one of two characters both end in the
        // error, the first with taken at -1, the second because bytes are left over.
        if (taken <= 0 || static_cast<size_t>(taken) != escape_length || !escape_code)
            ERRS_post_error(qel_like_escape_invalid);
    }
    BlobHandle* handle = BLOB_open(context, request->transaction, CONV_load<BlobId>(blob.address));
    // Allocating the buffer can fail after the blob has been opened, and the guard closes the
    // handle in that case.
    auto close = make_scope_guard([&] { BLOB_close(context, handle); });
    ConversionBlock whole;
    // At least one byte is asked for, so that an empty blob still has a buffer address to hand to
    // the matching routine.
    uint8_t* bytes = whole.allocate(handle->length ? handle->length : 1);
    close.dismiss();  // reading it all closes it
    const uint32_t length = BLOB_read_all(context, handle, bytes, handle->length);
    *answer = node->kind == node_like ? type->like(bytes, length, pattern_text, pattern_length, escape_code)
                                      : type->contains(bytes, length, pattern_text, pattern_length);
    return true;
}

// Two numbers of one integer type and scale compare as integers; every
// other pair goes through the general comparison.
[[gnu::always_inline]] inline int compare_values(const ValueDescriptor& a, const ValueDescriptor& b) {
    // Equal scales make the stored integers directly comparable: 1.50 and 1.75 at scale -2 are 150
    // and 175. With different scales the raw numbers mean different things, so such a pair is left
    // to CONV_compare_values.
    if (a.dtype == b.dtype && a.scale == b.scale) {
        if (a.dtype == DT_INTEGER) {
            const auto x = CONV_load<int32_t>(a.address);
            const auto y = CONV_load<int32_t>(b.address);
            // The difference of two tests gives -1, 0 or 1. Subtracting the numbers instead could
            // overflow, for example with -2147483648 and 1.
            return (x > y) - (x < y);
        }
        if (a.dtype == DT_BIGINT) {
            const auto x = CONV_load<int64_t>(a.address);
            const auto y = CONV_load<int64_t>(b.address);
            return (x > y) - (x < y);
        }
    }
    return CONV_compare_values(a, b);
}

// EVAL_value of a comparison's operand: a record's field, a parameter and
// a literal, the usual operands, are taken without the general dispatch (a
// parameter whose null flag says not null without a call; a field keeps
// field_value, which measured faster in a scan's boolean).
[[gnu::always_inline]] inline const ValueDescriptor* operand_value(EngineContext* context, KEX_REQ* request,
                                                                   TreeNode* node) {
    // The shortcuts bypass EVAL_value, so they have to clear the two null flags themselves, as it
    // does. Otherwise a null first operand would leave its mark on a second one that is not null.
    if (node && node->kind == node_field) {
        request->flags &= ~(REQ_NULL | REQ_NULL_ALT);
        return field_value(context, request, node);
    }
    if (node && node->kind == node_parameter) {
        request->flags &= ~(REQ_NULL | REQ_NULL_ALT);
        // A null pointer from EVAL_plain_value does not mean that the value is null, only that the
        // quick look did not settle it; parameter_value then reads the flag in full and sets
        // REQ_NULL where needed.
        if (const ValueDescriptor* value = EVAL_plain_value(request, node))
            return value;
        return parameter_value(request, node);
    }
    if (node && node->kind == node_literal) {
        request->flags &= ~(REQ_NULL | REQ_NULL_ALT);
        return node->descriptor();
    }
    return EVAL_value(context, node);
}

bool comparison(EngineContext* context, KEX_REQ* request, TreeNode* node) {
    // REQ_SAME_TX is cleared first so that, after the operands, it can only have been set by this
    // comparison's own record version and not by an earlier one.
    request->flags &= ~REQ_SAME_TX;
    const ValueDescriptor* first = operand_value(context, request, node->node(0));
    // Both facts are saved before the second operand is evaluated, since that evaluation clears
    // REQ_NULL. The second operand is evaluated even when the first is null.
    bool null = request->flags & REQ_NULL;
    uint32_t same = request->flags & REQ_SAME_TX;
    const ValueDescriptor* second = operand_value(context, request, node->node(1));
    null = null || (request->flags & REQ_NULL);
    same |= request->flags & REQ_SAME_TX;
    if (null)
        return unknown(request);
    if (is_string_predicate(node->kind)) {
        const ValueDescriptor* third = nullptr;
        // The third operand, an escape or a control string, is optional. When it is present and
        // null the whole predicate is unknown.
        if (node->count > 2 && node->node(2)) {
            third = EVAL_value(context, node->node(2));
            if (request->flags & REQ_NULL)
                return unknown(request);
        }
        bool answer = false;
        // The whole-blob route is tried first and may decline, in which case answer is not used
        // and the value operations decide.
        if ((node->kind == node_like || node->kind == node_containing) && first->dtype == DT_BLOB &&
            whole_blob_predicate(context, request, node, *first, *second, third, &answer))
            return answer;
        return EXE_string_predicate(context, request, node, first, second, third);
    }
    int result = 0;
    // For a record version written by the request's own transaction the numbers are not compared
    // and the order stays 0, so an equality test against a remembered version holds after the
    // request has changed the record itself.
    if (!(node->node(0)->kind == node_record_version && same))
        result = compare_values(*first, *second);
    if (EVAL_is_ordering(node->kind))
        return EVAL_ordering_holds(node->kind, result);
    if (node->kind != node_between)
        EVAL_node_refused("comparison", node);
    // A value below the lower bound settles BETWEEN as false before the upper bound is evaluated.
    // So 3 BETWEEN 5 AND NULL is false, while 7 BETWEEN 5 AND NULL is unknown.
    if (result < 0)
        return false;
    const ValueDescriptor* third = operand_value(context, request, node->node(2));
    if (request->flags & REQ_NULL)
        return unknown(request);
    return compare_values(*first, *third) <= 0;
}

// A number or a date: compared, such values read nothing beyond their bytes.
bool plain_type(uint8_t dtype) { return CONV_is_plain_type(dtype); }

// Whether a value node is a plain value at hand (EVAL_reads_values_only).
bool value_at_hand(const TreeNode* node, uint32_t stream, const RecordBuffer* record) {
    // The tests made here are on node kinds and types, not on values: nothing is evaluated and no
    // request is needed, so the answer can be had before the expression runs.
    if (!node)
        return false;
    switch (node->kind) {
    case node_literal:
        return plain_type(node->descriptor()->dtype);
    case node_parameter: {
        if (!node->node(2))
            return false;
        const RecordFormat* format = message_format(node);
        const auto number = static_cast<uint16_t>(node->number(3));
        if (!format || number >= format->count || !plain_type(format->fields[number].dtype))
            return false;
        // A parameter's null flag is read together with its value, so it has to meet the same
        // conditions.
        const TreeNode* flag = node->node(0);
        return !flag || value_at_hand(flag, stream, record);
    }
    case node_field: {
        if (static_cast<uint32_t>(node->number(0)) != stream)
            return false;
        // Without a record the field's type cannot be looked up, and the answer rests on the
        // stream alone. With one, the field must be in that record's format and be of a plain
        // type, which rules out a field that would need its column default.
        if (!record)
            return true;
        const RecordFormat* format = record->format;
        const auto id = static_cast<uint16_t>(node->number(1));
        return format && id < format->count && plain_type(format->fields[id].dtype);
    }
    default:
        return false;
    }
}

// Three-valued AND: a side that is false decides the result even if the other is null, two true
// sides give true, and what remains is unknown. FALSE AND NULL is false; TRUE AND NULL is unknown.
bool conjunction(EngineContext* context, KEX_REQ* request, TreeNode* node) {
    const bool first = EVAL_boolean(context, node->node(0));
    const bool first_null = request->flags & REQ_NULL;
    // The second side is skipped only after a definite false. After an unknown first side it must
    // still run, since a false there turns the result from unknown to false. With complete
    // evaluation switched on it runs in both cases, which matters when it has effects or raises
    // errors.
    if (!first && !first_null && !EVAL_complete_boolean_evaluation())
        return false;
    const bool second = EVAL_boolean(context, node->node(1));
    const bool second_null = request->flags & REQ_NULL;
    // The flag now holds the second side's state. It is cleared so that a definite answer does not
    // carry it out; unknown() sets it again where it belongs.
    request->flags &= ~REQ_NULL;
    if ((!first && !first_null) || (!second && !second_null))
        return false;
    if (first && second)
        return true;
    return unknown(request);
}

// The mirror image of the AND: a true side decides, two definite false sides give false, and the
// rest is unknown. NULL OR TRUE is true, so an unknown first side does not stop the evaluation.
bool disjunction(EngineContext* context, KEX_REQ* request, TreeNode* node) {
    const bool first = EVAL_boolean(context, node->node(0));
    const bool first_null = request->flags & REQ_NULL;
    if (first && !EVAL_complete_boolean_evaluation()) {
        request->flags &= ~REQ_NULL;
        return true;
    }
    const bool second = EVAL_boolean(context, node->node(1));
    const bool second_null = request->flags & REQ_NULL;
    request->flags &= ~REQ_NULL;
    if (first || second)
        return true;
    if (!first_null && !second_null)
        return false;
    return unknown(request);
}

// NOT of unknown stays unknown: REQ_NULL is left set and false is returned, without inverting the
// operand's false into true.
bool negation(EngineContext* context, KEX_REQ* request, TreeNode* node) {
    TreeNode* operand = node->node(0);
    check_node(operand);
    // The quantified forms are told that a NOT stands directly above them. The flag is raised just
    // for these two kinds and taken down right after the operand, so that it does not reach a
    // later expression.
    if (operand->kind == node_ansi_any || operand->kind == node_ansi_all)
        request->flags |= REQ_NOT_QUANTIFIED;
    const bool value = EVAL_boolean(context, operand);
    request->flags &= ~REQ_NOT_QUANTIFIED;
    if (request->flags & REQ_NULL)
        return false;
    return !value;
}

// The functions over a sub-stream, installed by their module.
std::atomic<const EvalSubStreamRoutines*> sub_streams{nullptr};

// The acquire load pairs with the release store in EVAL_install_sub_stream_routines, so a thread
// that sees the pointer also sees the table it points to. Until a table is installed, sub-stream
// nodes are refused as unsupported.
const EvalSubStreamRoutines& sub_stream_routines(const TreeNode* node) {
    const EvalSubStreamRoutines* routines = sub_streams.load(std::memory_order_acquire);
    if (!routines)
        EVAL_node_refused("sub-stream", node);
    return *routines;
}

// ---- bitmaps ----

NumberBitmap** bitmap_of(KEX_REQ* request, const TreeNode* node) {
    // Here the node's working storage holds one bitmap pointer. Its address is returned, not its
    // value, because the bitmap operations may need to replace the pointer.
    return reinterpret_cast<NumberBitmap**>(request->impure_at(node->impure_offset));
}

// The record number a db-key gives for the node's stream: of the 8-byte
// keys it holds, the one of the stream's relation (the only one when there
// is one), its second word minus 1.  -> false when there is none.
bool dbkey_record_number(KEX_REQ* request, const TreeNode* node, const ValueDescriptor& key, int32_t* number) {
    // The key is read as raw bytes, so its length tells how many 8-byte keys it holds; a tail
    // shorter than 8 bytes is ignored by the loop.
    uint8_t buffer[256];
    const uint8_t* bytes = nullptr;
    const size_t length = CONV_get_string(key, &bytes, buffer, sizeof buffer);
    if (length < 8)
        return false;
    const auto stream = static_cast<uint32_t>(node->number(1));
    // The relation is looked up only for a key of several parts. A single 8-byte key is taken as
    // it stands, without comparing its relation number with the stream's.
    const RelationBlock* relation =
        length > 8 && stream < request->stream_count ? request->record_access(stream)->relation : nullptr;
    // Each part is a relation number followed by a record number counted from 1. In a 16-byte key
    // with parts (128, 5) and (130, 9), a stream on relation 130 gives record number 8.
    for (size_t offset = 0; offset + 8 <= length; offset += 8) {
        const auto relation_id = CONV_load<uint32_t>(bytes + offset);
        if (length == 8 || (relation && relation_id == relation->id)) {
            *number = CONV_load<int32_t>(bytes + offset + 4) - 1;
            return true;
        }
    }
    return false;
}

}  // namespace

// Walks the condition without evaluating it: comparisons need plain operands, AND, OR and NOT need
// the same of their sides, and every other kind answers false. The child count is tested before
// the children are touched, so a malformed node is turned down and not read past its end.
bool EVAL_reads_values_only(const TreeNode* node, uint32_t stream, const RecordBuffer* record) {
    if (!node)
        return false;
    switch (node->kind) {
    case node_eql:
    case node_neq:
    case node_gtr:
    case node_geq:
    case node_lss:
    case node_leq:
    case node_between: {
        const int operands = node->kind == node_between ? 3 : 2;
        if (node->count < operands)
            return false;
        for (int i = 0; i < operands; ++i)
            if (!value_at_hand(node->node(i), stream, record))
                return false;
        return true;
    }
    case node_missing:
        return node->count >= 1 && value_at_hand(node->node(0), stream, record);
    case node_and:
    case node_or:
        return node->count >= 2 && EVAL_reads_values_only(node->node(0), stream, record) &&
               EVAL_reads_values_only(node->node(1), stream, record);
    case node_not:
        return node->count >= 1 && EVAL_reads_values_only(node->node(0), stream, record);
    default:
        return false;
    }
}

namespace {

// The result does two jobs: it is the byte width of the three whole-number types, and 0 says that
// a type is not one of them.
constexpr uint8_t whole_width(uint8_t dtype) {
    return dtype == DT_SMALLINT ? 2 : dtype == DT_INTEGER ? 4 : dtype == DT_BIGINT ? 8 : 0;
}

// Field id of records of format when it is a whole number whose bytes and
// null bit lie in the record's data (its offset in *offset); null else.
const ValueDescriptor* whole_field_of(const RecordFormat* format, uint16_t id, uint32_t* offset) {
    if (!format || id >= format->count)
        return nullptr;
    const ValueDescriptor& field = format->fields[id];
    const uint8_t width = whole_width(field.dtype);
    *offset = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(field.address));
    // Both places must lie inside the record: an INTEGER at offset 8 needs a format length of at
    // least 12, and field 17, whose null bit is in byte 2, needs at least 3. Readers that go by
    // the offset returned here make no bounds test per row.
    if (!width || field.length != width || *offset + width > format->length || (id >> 3) >= format->length)
        return nullptr;
    return &field;
}

}  // namespace

bool EVAL_prepare_field_test(const TreeNode* boolean, uint32_t stream, const RecordFormat* format,
                             FieldLiteralTest* test) {
    *test = FieldLiteralTest{};
    // The test is prepared for one record format: offset, width and type come from it, so it must
    // not be applied to a record of another format. On a false return *test is left in its empty
    // state.
    if (!boolean || !format || boolean->count < 2)
        return false;
    int32_t kind = boolean->kind;
    if (!EVAL_is_ordering(kind))
        return false;
    const TreeNode* field = boolean->node(0);
    const TreeNode* literal = boolean->node(1);
    // A literal on the left is turned round so that the field is always the first side. Equality
    // and inequality keep their kind, being the same both ways.
    if (field && field->kind == node_literal && literal && literal->kind == node_field) {
        std::swap(field, literal);
        // a < field is field > a.
        kind = kind == node_gtr ? node_lss : kind == node_lss ? node_gtr
             : kind == node_geq ? node_leq : kind == node_leq ? node_geq : kind;
    }
    if (!field || field->kind != node_field || !literal || literal->kind != node_literal ||
        static_cast<uint32_t>(field->number(0)) != stream)
        return false;
    const auto id = static_cast<uint16_t>(field->number(1));
    uint32_t offset = 0;
    const ValueDescriptor* stored = whole_field_of(format, id, &offset);
    const auto* value = literal->descriptor();
    // Type, scale and length have to agree exactly, because the prepared test compares stored
    // integers as they are. A SMALLINT literal against an INTEGER field is turned down even though
    // the general comparison could handle it.
    if (!stored || value->dtype != stored->dtype || value->scale != stored->scale ||
        value->length != stored->length || (value->flags & DESC_NULL) || !value->address)
        return false;
    int64_t number = 0;
    CONV_load_whole(*value, &number);  // the literal's type is the field's, checked above
    *test = FieldLiteralTest{offset, id, static_cast<uint8_t>(stored->length), kind, number};
    return true;
}

// Functions such as operation_value have no return statement after calling this, so it must leave
// by the error it posts and never come back to them.
void EVAL_node_refused(const char* what, const TreeNode* node) {
    const std::string text = std::string(what) + " node " + std::to_string(node->kind);
    ERRS_post_error(qel_wish_list, {STATUS_ARG_CODE, qel_random, STATUS_ARG_STRING, STATUS_word(text.c_str())});
}

// Falls back to the thread's current context when none is given, and turns a context without a
// running request into an error, so callers may use the result without a test.
KEX_REQ* EVAL_request(EngineContext* context) {
    if (!context)
        context = ENG_current_context();
    if (!context || !context->request)
        ERRS_post_error(qel_req_sync);
    return static_cast<KEX_REQ*>(context->request);
}

bool EVAL_complete_boolean_evaluation() {
    // The setting is read from the configuration on first use and kept. Of several threads
    // arriving together one stores its reading and the others take what is stored, and a value set
    // through EVAL_set_complete_boolean_evaluation in the meantime wins over the reading, because
    // the exchange expects -1.
    int value = complete_evaluation.load(std::memory_order_acquire);
    if (value < 0) {
        const int read = CONF_read_complete_boolean_evaluation() ? 1 : 0;
        int expected = -1;
        complete_evaluation.compare_exchange_strong(expected, read, std::memory_order_acq_rel);
        value = complete_evaluation.load(std::memory_order_acquire);
    }
    return value == 1;
}

// The table is kept by pointer, not copied, so it must stay alive as long as expressions can be
// evaluated.
void EVAL_install_sub_stream_routines(const EvalSubStreamRoutines* routines) {
    sub_streams.store(routines, std::memory_order_release);
}

void EVAL_set_complete_boolean_evaluation(bool complete) {
    complete_evaluation.store(complete ? 1 : 0, std::memory_order_release);
}

// The result and REQ_NULL belong together: a null value is announced by the flag, while the
// pointer may be null or may describe a blank or old content. The descriptor usually lies in the
// node's working storage, so evaluating the same node again overwrites it.
ValueDescriptor* EVAL_value(EngineContext* context, TreeNode* node) {
    KEX_REQ* request = request_of(context);
    context = context ? context : ENG_current_context();
    check_node(node);
    // Cleaning both flags on entry makes them speak of this node alone. It also means that a
    // caller with several operands must read the flag before it evaluates the next one.
    request->flags &= ~(REQ_NULL | REQ_NULL_ALT);
    switch (node->kind) {
    case node_parameter:
        return parameter_value(request, node);
    case node_variable:
        return variable_value(request, node);
    case node_field:
        return field_value(context, request, node);
    case node_literal:
        return node->descriptor();
    case node_null:
        request->flags |= REQ_NULL;
        return nullptr;
    case node_value_if:
        // An unknown condition comes back as false and so takes the second branch. The chosen
        // branch is evaluated last and clears the flag on entry, so the condition's null state
        // does not leak into the result.
        return EVAL_value(context, EVAL_boolean(context, node->node(0)) ? node->node(1) : node->node(2));
    case node_user_name:
    case node_current_role:
        return name_value(context, request, node);
    case node_extract:
        return extract_value(context, request, node);
    case node_average:
    case node_average2:
    case node_count:
    case node_count_values:
    case node_from:
    case node_maximum:
    case node_minimum:
    case node_total:
    case node_total2:
        return sub_stream_routines(node).statistic(context, node, EVAL_impure_value(request, node));
    case node_function:
        return function_value(context, request, node);
    default:
        return computed_value(context, request, node);
    }
}

// The truth value has three states: true, false with REQ_NULL clear, and unknown, which is false
// with REQ_NULL set. Code that only asks whether a row qualifies can use the return value alone.
bool EVAL_boolean(EngineContext* context, TreeNode* node) {
    KEX_REQ* request = request_of(context);
    context = context ? context : ENG_current_context();
    check_node(node);
    switch (node->kind) {
    case node_eql:
    case node_neq:
    case node_gtr:
    case node_geq:
    case node_lss:
    case node_leq:
    case node_between:
    case node_matching:
    case node_matching2:
    case node_like:
    case node_containing:
    case node_starting:
        return comparison(context, request, node);
    case node_missing:
        // The operand is evaluated just for its flags. They are cleared before true is returned,
        // as the test itself has a definite answer; left set, they would make an enclosing AND or
        // NOT treat it as unknown.
        EVAL_value(context, node->node(0));
        if (request->flags & (REQ_NULL | REQ_NULL_ALT)) {
            request->flags &= ~(REQ_NULL | REQ_NULL_ALT);
            return true;
        }
        return false;
    case node_and:
        return conjunction(context, request, node);
    case node_or:
        return disjunction(context, request, node);
    case node_not:
        return negation(context, request, node);
    case node_unique:
    case node_any:
    case node_ansi_any:
    case node_exists:
    case node_ansi_all:
        return sub_stream_routines(node).existential(context, node);
    default:
        EVAL_node_refused("boolean", node);
    }
}

// Gives the place to write to, as a descriptor of the storage itself. A null pointer means that
// the target discards the value. The caller moves the value in and then records the null state
// with EVAL_set_null_mark, the order EVAL_assign keeps.
ValueDescriptor* EVAL_assign_target(EngineContext* context, TreeNode* node) {
    KEX_REQ* request = request_of(context);
    context = context ? context : ENG_current_context();
    check_node(node);
    switch (node->kind) {
    case node_parameter: {
        ValueDescriptor* d = impure_descriptor(request, node);
        *d = message_field(request, node);
        // Text declared in the attachment's character set gets the real character set filled in
        // before anything is moved, so that the conversion has a concrete target. The collation
        // part of the type is kept.
        if (CONV_is_text_type(d->dtype) && CONV_text_type_charset(d->sub_type) == CS_ATTACHMENT && context &&
            context->attachment)
            d->sub_type = CONV_make_text_type(context->attachment->charset, CONV_text_type_collation(d->sub_type));
        return d;
    }
    case node_variable:
        return &variable_of(request, node)->descriptor;
    case node_field: {
        RecordAccess* access = request->record_access(static_cast<uint32_t>(node->number(0)));
        const auto id = static_cast<uint16_t>(node->number(1));
        const RecordFormat* format = access->record ? access->record->format : nullptr;
        // A stream without a record, an id beyond the record's format and a field the format
        // leaves empty offer no storage to write to. All three are reported as a field that cannot
        // be written.
        if (!format || id >= format->count || !format->fields[id].dtype)
            ERRS_post_error(qel_read_only_field);
        ValueDescriptor* d = impure_descriptor(request, node);
        // The return value says whether the field is null now, which does not matter for a target;
        // the call is made for the address it puts into the descriptor.
        EVAL_record_field(context, access->relation, access->record, id, d);
        return d;
    }
    case node_null:
        return nullptr;
    default:
        EVAL_node_refused("assignment target", node);
    }
}

void EVAL_assign(EngineContext* context, TreeNode* source, TreeNode* target) {
    KEX_REQ* request = request_of(context);
    context = context ? context : ENG_current_context();
    // The source is evaluated before the target is located, and its null state is saved, since
    // work on the target may change the request's flags.
    const ValueDescriptor* value = EVAL_value(context, source);
    const bool null = request->flags & REQ_NULL;
    ValueDescriptor* place = EVAL_assign_target(context, target);
    if (!place)
        return;
    // For a null the old bytes of the target are left as they are; what makes it null is the mark
    // set next.
    if (!null)
        CONV_move_value(*value, *place);
    EVAL_set_null_mark(context, target, place, null);
}

// Null is stored in a different way for each target: a bit in the record, a flag in the variable's
// descriptor, or the value of the parameter's flag field. A field target needs a current record,
// which EVAL_assign_target has made sure of when it ran first.
void EVAL_set_null_mark(EngineContext* context, TreeNode* target, ValueDescriptor* place, bool null) {
    KEX_REQ* request = request_of(context);
    switch (target->kind) {
    case node_field:
        set_null_bit(request->record_access(static_cast<uint32_t>(target->number(0)))->record,
                     static_cast<uint16_t>(target->number(1)), null);
        break;
    case node_variable:
        place->flags = null ? static_cast<uint16_t>(place->flags | DESC_NULL)
                            : static_cast<uint16_t>(place->flags & ~DESC_NULL);
        break;
    case node_parameter:
        // The indicator is -1 for null and 0 otherwise, converted to the flag's own type, and is
        // what flag_says_null reads back. For a parameter without a flag the null state is not
        // recorded anywhere.
        if (TreeNode* flag = target->node(0)) {
            int16_t indicator = null ? -1 : 0;
            CONV_move_value(CONV_describe(DT_SMALLINT, 2, &indicator), message_field(request, flag));
        }
        break;
    default:
        break;
    }
}

// Index conditions form a tree whose leaves fill bitmaps and whose inner nodes combine them. The
// result is a pointer to a bitmap slot in the request's storage, so the bitmap belongs to the
// request and not to the caller.
NumberBitmap** EVAL_record_bitmap(EngineContext* context, TreeNode* node) {
    KEX_REQ* request = request_of(context);
    context = context ? context : ENG_current_context();
    check_node(node);
    switch (node->kind) {
    case node_index_retrieval: {
        const auto* retrieval = static_cast<const IndexRetrieval*>(node->arguments[0].object);
        if (!retrieval)
            EVAL_node_refused("index retrieval without its description", node);
        auto* impure = reinterpret_cast<IndexRetrievalImpure*>(request->impure_at(node->impure_offset));
        BTX_evaluate_range(context, *retrieval, &impure->bitmap, &impure->hint);
        return &impure->bitmap;
    }
    case node_bitmap_and: {
        NumberBitmap** result =
            BITMAP_intersect(EVAL_record_bitmap(context, node->node(0)), EVAL_record_bitmap(context, node->node(1)));
        if (result)
            return result;
        // Nothing in common: the node's own bitmap, emptied.
        NumberBitmap** empty = bitmap_of(request, node);
        // The slot may still hold the numbers of an earlier evaluation, so it is emptied before it
        // stands for a result with no records.
        BITMAP_clear_all(empty);
        return empty;
    }
    case node_bitmap_or:
        return BITMAP_union(EVAL_record_bitmap(context, node->node(0)), EVAL_record_bitmap(context, node->node(1)));
    case node_bitmap_dbkey: {
        NumberBitmap** bitmap = bitmap_of(request, node);
        // Emptying comes first, so that a null key, a key without a part for this stream or a
        // record number below 0 gives an empty bitmap and not the record of the previous
        // evaluation. A stored number of 0 becomes -1 and is dropped by the last test.
        BITMAP_clear_all(bitmap);
        const ValueDescriptor* key = EVAL_value(context, node->node(0));
        int32_t number = 0;
        if (!(request->flags & REQ_NULL) && dbkey_record_number(request, node, *key, &number) && number >= 0)
            BITMAP_add(context, bitmap, number);
        return bitmap;
    }
    default:
        EVAL_node_refused("record bitmap", node);
    }
}

bool EVAL_record_field(EngineContext* context, RelationBlock* relation, RecordBuffer* record, uint16_t id,
                       ValueDescriptor* descriptor) {
    // There are three outcomes: no record, a field the record's format holds, and a field it
    // lacks, which reads as the column's default. The descriptor is filled in each of them, and
    // the return value is false for null; turning that into REQ_NULL is left to the caller.
    context = context ? context : ENG_current_context();
    if (!record) {
        ERRS_add_warning(qel_no_cur_rec);
        *descriptor = blank_field();
        return false;
    }
    const RecordFormat* format = record->format;
    // A type of 0 marks a field number that this format does not use, so it is treated like one
    // past the end.
    if (format && id < format->count && format->fields[id].dtype) {
        *descriptor = format->fields[id];
        descriptor->address = record->data() + reinterpret_cast<uintptr_t>(format->fields[id].address);
        if (null_bit(record, id)) {
            descriptor->flags |= DESC_NULL;
            return false;
        }
        // The flag is cleared explicitly because the descriptor was copied from the format, whose
        // own flags say nothing about this record.
        descriptor->flags &= ~DESC_NULL;
        return true;
    }
    if (!relation || !format) {
        *descriptor = blank_field();
        return false;
    }
    // The request is optional here: it is needed just for defaults that are the current date or
    // time.
    KEX_REQ* request = context && context->request ? static_cast<KEX_REQ*>(context->request) : nullptr;
    return default_of_field(context, request, relation, id, descriptor);
}

namespace {

// The record and field id a field node reads: the record is left null when
// the stream has none, or its format lacks the field.
uint16_t field_in_record(KEX_REQ* request, const TreeNode* node, RecordBuffer** record) {
    // The record can be in an older format than the relation's newest, which is why the id is
    // tested against the record's own format. The id is returned in any case; the record pointer
    // tells whether it may be used.
    RecordBuffer* current = request->record_access(static_cast<uint32_t>(node->number(0)))->record;
    const auto id = static_cast<uint16_t>(node->number(1));
    *record = current && current->format && id < current->format->count ? current : nullptr;
    return id;
}

// The node's impure descriptor set to the field's place in the record.
ValueDescriptor* record_field_descriptor(KEX_REQ* request, TreeNode* node, RecordBuffer* record, uint16_t id) {
    // Copies the format's description and turns its offset into an address in this record. The
    // format must hold the field, as field_in_record has established for its callers.
    ValueDescriptor* d = impure_descriptor(request, node);
    *d = record->format->fields[id];
    d->address = record->data() + reinterpret_cast<uintptr_t>(record->format->fields[id].address);
    return d;
}

}  // namespace

// A quick look for common cases: it gives the value when it is plainly there and not null, and a
// null pointer for everything else, including null values, defaults and flags that need a
// conversion. The request's flags are neither read nor changed, so after a null pointer the caller
// must evaluate the node in the ordinary way.
const ValueDescriptor* EVAL_plain_value(KEX_REQ* request, TreeNode* node) {
    switch (node->kind) {
    case node_literal:
        return node->descriptor();
    case node_parameter: {
        if (const TreeNode* flag = node->node(0)) {
            int32_t value = 0;
            if (!plain_flag(message_field(request, flag), &value) || value != 0)
                return nullptr;
        }
        ValueDescriptor* d = impure_descriptor(request, node);
        *d = message_field(request, node);
        return d;
    }
    case node_field: {
        RecordBuffer* record = nullptr;
        const uint16_t id = field_in_record(request, node, &record);
        // A missing record, a field outside the format and a set null bit are passed over
        // together; warnings and defaults are left to EVAL_record_field.
        if (!record || !record->format->fields[id].dtype || null_bit(record, id))
            return nullptr;
        ValueDescriptor* d = record_field_descriptor(request, node, record, id);
        d->flags &= ~DESC_NULL;
        return d;
    }
    default:
        return nullptr;
    }
}

// The counterpart for assignment targets. A null pointer means that EVAL_assign_target must be
// asked, not that the target discards its value or is in error.
ValueDescriptor* EVAL_plain_target(KEX_REQ* request, TreeNode* node) {
    switch (node->kind) {
    case node_parameter: {
        const ValueDescriptor field = message_field(request, node);
        // This type still has to be given the attachment's character set, which needs the context
        // this function does not have.
        if (CONV_is_text_type(field.dtype) && CONV_text_type_charset(field.sub_type) == CS_ATTACHMENT)
            return nullptr;
        ValueDescriptor* d = impure_descriptor(request, node);
        *d = field;
        return d;
    }
    case node_field: {
        RecordBuffer* record = nullptr;
        const uint16_t id = field_in_record(request, node, &record);
        if (!record)
            return nullptr;
        const ValueDescriptor& field = record->format->fields[id];
        if (!field.dtype || field.dtype == DT_BLOB || field.dtype == DT_ARRAY)
            return nullptr;
        ValueDescriptor* d = record_field_descriptor(request, node, record, id);
        // The descriptor's flag follows the record's null bit as it is before the assignment, the
        // same state EVAL_record_field would leave.
        if (null_bit(record, id))
            d->flags |= DESC_NULL;
        else
            d->flags &= ~DESC_NULL;
        return d;
    }
    default:
        return nullptr;
    }
}

// Copies a value into storage the node owns, so that it survives when the node it came from is
// evaluated again. The types listed fit the inline area; the others are converted to text and come
// back as a CHAR, whatever they were before.
void EVAL_hold_value(EngineContext* context, const ValueDescriptor* value, ImpureValue* impure) {
    context = context ? context : ENG_current_context();
    switch (value->dtype) {
    case DT_SMALLINT:
    case DT_INTEGER:
    case DT_FLOAT:
    case DT_DATE:
    case DT_TIME:
    case DT_QUAD:
    case DT_DOUBLE:
    case DT_TIMESTAMP:
    case DT_BIGINT:
        // A value already in this inline area needs no copying, just its descriptor put in order.
        if (value->address != impure->inline_value.bytes)
            std::memmove(impure->inline_value.bytes, value->address, value->length);
        impure->descriptor = *value;
        impure->descriptor.address = impure->inline_value.bytes;
        impure->descriptor.flags &= ~DESC_NULL;
        return;
    default:
        break;
    }
    uint8_t temporary[128];
    int16_t text_type = 0;
    const uint8_t* text = nullptr;
    const size_t length = CONV_as_text(*value, &text_type, &text, temporary, sizeof temporary);
    // The text buffer is kept between calls and replaced only when it is too small. Here
    // text->length is the buffer's capacity and not the length of the text, which stands in the
    // descriptor.
    if (!impure->text || impure->text->length < length) {
        BlockPool* pool = context && context->default_pool ? context->default_pool : nullptr;
        if (!pool)
            ERRS_post_error(qel_req_sync);
        // The new buffer is allocated before the old one is released, so an allocation that throws
        // leaves the node with a buffer it still owns. Four spare bytes are added and counted: a
        // text of 10 bytes gets a capacity of 14, and a later one of up to 14 bytes fits without
        // another allocation.
        void* memory = pool->allocate(sizeof(CountedString) + length + 4, 0);
        EVAL_release_value(impure);
        impure->text = static_cast<CountedString*>(memory);
        // The counter has 16 bits, so the capacity is capped at 65535 and cannot wrap round to a
        // small number.
        impure->text->length = static_cast<uint16_t>(length + 4 > UINT16_MAX ? UINT16_MAX : length + 4);
    }
    if (length)
        std::memmove(impure->text->text(), text, length);
    impure->descriptor = CONV_describe_text(DT_CHAR, text_type, static_cast<uint16_t>(length),
                                            reinterpret_cast<uint8_t*>(impure->text->text()));
}

// Setting the pointer to null makes a second call harmless and tells EVAL_hold_value to allocate
// afresh. A descriptor that pointed into the buffer must not be used afterwards.
void EVAL_release_value(ImpureValue* impure) {
    if (impure->text)
        BlockPool::release(impure->text);
    impure->text = nullptr;
}

namespace {

// Whether a descriptor is a whole number of the comparison's form (the
// first one met sets the form).
bool fits_whole_form(const ValueDescriptor& d, WholeComparisonPlan* comparison) {
    // One comparison works in a single type and scale, so that the raw integers can be compared.
    // If the first operand met is an INTEGER of scale -2, an INTEGER of scale 0 is turned down,
    // since 5 there would stand for 500 here.
    const uint8_t width = whole_width(d.dtype);
    if (!width || d.length != width)
        return false;
    if (!comparison->dtype) {
        comparison->dtype = d.dtype;
        comparison->scale = d.scale;
    }
    return d.dtype == comparison->dtype && d.scale == comparison->scale;
}

// The place of a parameter node's message field in the request.
uint32_t parameter_place(KEX_REQ* request, const TreeNode* parameter) {
    // The place is kept as an offset from the start of the request's storage, the form
    // read_operand passes back to impure_at.
    const ValueDescriptor field = message_field(request, parameter);
    return static_cast<uint32_t>(field.address - request->impure_at(0));
}

// Confirms that the parameter has a message and that its number lies within the format, which
// message_field takes for granted.
bool parameter_in_message(const TreeNode* node) {
    if (!node || node->kind != node_parameter || !node->node(2))
        return false;
    const RecordFormat* format = message_format(node);
    return format && static_cast<uint16_t>(node->number(3)) < format->count;
}

// Literals and parameters can be checked in full while planning, because their types are fixed. A
// false return refuses the whole plan, and the condition is then left to the general evaluation.
bool plan_operand(KEX_REQ* request, const TreeNode* node, WholeComparisonPlan* comparison, WholeOperandPlan* out) {
    if (!node)
        return false;
    *out = WholeOperandPlan{};
    switch (node->kind) {
    case node_literal: {
        const auto* literal = node->descriptor();
        if ((literal->flags & DESC_NULL) || !literal->address || !fits_whole_form(*literal, comparison))
            return false;
        out->source = kWholeLiteral;
        out->width = whole_width(literal->dtype);
        return CONV_load_whole(*literal, &out->literal);
    }
    case node_parameter: {
        if (!parameter_in_message(node))
            return false;
        const ValueDescriptor field = message_field(request, node);
        if (!fits_whole_form(field, comparison))
            return false;
        if (const TreeNode* flag = node->node(0)) {
            // Read as the general evaluation reads a plain flag: SMALLINT or
            // INTEGER at scale 0, null when not 0.
            if (!parameter_in_message(flag))
                return false;
            const ValueDescriptor indicator = message_field(request, flag);
            // A flag of another type or scale would need a conversion per row, so it refuses the
            // plan. A flag_width left at 0 later means that the parameter has no flag.
            if (indicator.scale != 0 || (indicator.dtype != DT_SMALLINT && indicator.dtype != DT_INTEGER) ||
                indicator.length != whole_width(indicator.dtype))
                return false;
            out->flag = parameter_place(request, flag);
            out->flag_width = static_cast<uint8_t>(indicator.length);
        }
        out->source = kWholeParameter;
        out->place = parameter_place(request, node);
        out->width = static_cast<uint8_t>(field.length);
        return true;
    }
    // The field's type depends on the format of the record met at run time, so only the stream and
    // id are noted. The format stays unset, which makes the first record go through resolve_field.
    case node_field:
        out->source = kWholeField;
        out->stream = static_cast<uint32_t>(node->number(0));
        out->id = static_cast<uint16_t>(node->number(1));
        return true;
    default:
        return false;
    }
}

// Flattens nested ANDs into one list, left side first. An OR, a NOT or a comparison beyond the
// kWholeComparisons slots refuses the whole condition, since a part answered on its own would be
// of no use.
bool plan_conjuncts(KEX_REQ* request, const TreeNode* boolean, WholeBooleanPlan* plan) {
    if (!boolean)
        return false;
    if (boolean->kind == node_and)
        return boolean->count >= 2 && plan_conjuncts(request, boolean->node(0), plan) &&
               plan_conjuncts(request, boolean->node(1), plan);
    const bool between = boolean->kind == node_between;
    const int count = between ? 3 : 2;
    if ((!between && !EVAL_is_ordering(boolean->kind)) || boolean->count < count || plan->count >= kWholeComparisons)
        return false;
    WholeComparisonPlan& comparison = plan->comparisons[plan->count++];
    comparison = WholeComparisonPlan{};
    comparison.kind = boolean->kind;
    comparison.count = static_cast<uint8_t>(count);
    // The kind is turned into a three-bit table: bit 0 for less, bit 1 for equal, bit 2 for
    // greater. Less-or-equal gives binary 011, that is 3, and not-equal 101, that is 5, so a row
    // needs one shift in place of a switch on the kind.
    if (!between)
        for (int order = -1; order <= 1; ++order)
            if (EVAL_ordering_holds(boolean->kind, order))
                comparison.holds_for |= static_cast<uint8_t>(1u << (order + 1));
    for (int i = 0; i < count; ++i)
        if (!plan_operand(request, boolean->node(i), &comparison, &comparison.operands[i]))
            return false;
    return true;
}

// Finds a field operand's place in a record of another format; -> false
// when that format does not hold the field in the comparison's form.
bool resolve_field(const RecordFormat* format, WholeComparisonPlan* comparison, WholeOperandPlan* operand) {
    // The place is looked up once per format and remembered in the operand, so rows of the same
    // format skip this. On failure the remembered format is left alone and the next row of the
    // failing format is tried again.
    uint32_t offset = 0;
    const ValueDescriptor* field = whole_field_of(format, operand->id, &offset);
    if (!field || !fits_whole_form(*field, comparison))
        return false;
    operand->format = format;
    operand->place = offset;
    operand->width = static_cast<uint8_t>(field->length);
    return true;
}

// Reads one operand: -> false when the row needs the general path.
[[gnu::always_inline]] inline bool read_operand(KEX_REQ* request, WholeComparisonPlan* comparison,
                                                WholeOperandPlan* operand, int64_t* value, bool* null) {
    // A null operand gets the value 0, so that the number is defined even though operands_truth
    // decides by the null mark.
    switch (operand->source) {
    case kWholeLiteral:
        *value = operand->literal;
        *null = false;
        return true;
    case kWholeParameter:
        *null = operand->flag_width && EVAL_load_whole(request->impure_at(operand->flag), operand->flag_width) != 0;
        *value = *null ? 0 : EVAL_load_whole(request->impure_at(operand->place), operand->width);
        return true;
    default: {
        const RecordBuffer* record = request->record_access(operand->stream)->record;
        if (!record)
            return false;
        // Records of one relation can have different formats, so the remembered place is used only
        // while the record's format is the one it was found for.
        if (record->format != operand->format && !resolve_field(record->format, comparison, operand))
            return false;
        const uint8_t* data = record->data();
        *null = (data[operand->id >> 3] >> (operand->id & 7)) & 1;
        *value = *null ? 0 : EVAL_load_whole(data + operand->place, operand->width);
        return true;
    }
    }
}

// The three states of a condition as one value, so that the planned path need not carry them in
// the request's flags while it works.
enum class Truth : uint8_t { is_false, is_true, unknown };

// The general comparison reads its first two operands, says unknown when
// one is null, and reads a BETWEEN's third only when the value is not below
// the second.
[[gnu::always_inline]] inline Truth operands_truth(const WholeComparisonPlan* comparison, const int64_t* values,
                                                   const bool* nulls) {
    if (nulls[0] || nulls[1])
        return Truth::unknown;
    // The order is -1, 0 or 1, and adding 1 gives the bit in holds_for: for a value of 7 against 5
    // the order is 1 and bit 2 is tested.
    const int order = (values[0] > values[1]) - (values[0] < values[1]);
    bool holds = false;
    if (comparison->count == 2) {
        holds = (comparison->holds_for >> (order + 1)) & 1;
    } else if (order >= 0) {
        if (nulls[2])
            return Truth::unknown;
        holds = values[0] <= values[2];
    }
    return holds ? Truth::is_true : Truth::is_false;
}

// A false return says that an operand could not be read in the planned form; *truth is then not
// set and the row must be evaluated in the general way.
bool comparison_truth(KEX_REQ* request, WholeComparisonPlan* comparison, Truth* truth) {
    int64_t values[3];
    bool nulls[3];
    for (int i = 0; i < comparison->count; ++i)
        if (!read_operand(request, comparison, &comparison->operands[i], &values[i], &nulls[i]))
            return false;
    *truth = operands_truth(comparison, values, nulls);
    return true;
}

// An AND is false when a side is false, true when both are, else unknown;
// whether the general one stops after a false first side changes nothing
// but flags that end alike.
[[gnu::always_inline]] inline Truth and_truth(Truth whole, Truth truth) {
    if (truth == Truth::is_false)
        return Truth::is_false;
    // An unknown side lowers true to unknown, but a false found earlier stays false; a true side
    // leaves the result as it was.
    return truth == Truth::unknown && whole == Truth::is_true ? Truth::unknown : whole;
}

// Accepts conditions such as F >= 10 AND F < 20, where the first operand is the same field
// throughout and the others are literals or parameters. A field on the right-hand side, or a
// literal on the left, keeps the ordinary path.
bool tests_one_field(const WholeBooleanPlan& plan) {
    const WholeOperandPlan& first = plan.comparisons[0].operands[0];
    for (int i = 0; i < plan.count; ++i) {
        const WholeComparisonPlan& comparison = plan.comparisons[i];
        const WholeOperandPlan& field = comparison.operands[0];
        if (field.source != kWholeField || field.stream != first.stream || field.id != first.id)
            return false;
        for (int j = 1; j < comparison.count; ++j)
            if (comparison.operands[j].source == kWholeField)
                return false;
    }
    return true;
}

// The AND of a one-field plan: the field is found in a record's format for
// every comparison together (a format where one of them fails leaves none
// resolved, so a later record of that format is looked at again), and read
// once.
bool one_field_truth(KEX_REQ* request, WholeBooleanPlan* plan, Truth* whole) {
    WholeOperandPlan& first = plan->comparisons[0].operands[0];
    const RecordBuffer* record = request->record_access(first.stream)->record;
    if (!record)
        return false;
    // The first operand's format stands for those of the whole plan, because they are resolved
    // together; this is why it is reset when one of them fails.
    if (record->format != first.format) {
        for (int i = 0; i < plan->count; ++i)
            if (!resolve_field(record->format, &plan->comparisons[i], &plan->comparisons[i].operands[0])) {
                first.format = nullptr;
                return false;
            }
    }
    const uint8_t* data = record->data();
    // The field is an operand of each comparison, so when it is null each one is unknown, and so
    // is their AND. Nothing else has to be read.
    if ((data[first.id >> 3] >> (first.id & 7)) & 1) {
        *whole = Truth::unknown;
        return true;
    }
    int64_t values[3];
    bool nulls[3] = {false, false, false};
    values[0] = EVAL_load_whole(data + first.place, first.width);
    Truth answer = Truth::is_true;
    for (int i = 0; i < plan->count; ++i) {
        WholeComparisonPlan* comparison = &plan->comparisons[i];
        // The return value can be ignored: these operands are literals or parameters, and for both
        // read_operand returns true.
        for (int j = 1; j < comparison->count; ++j)
            read_operand(request, comparison, &comparison->operands[j], &values[j], &nulls[j]);
        answer = and_truth(answer, operands_truth(comparison, values, nulls));
    }
    *whole = answer;
    return true;
}

}  // namespace

bool EVAL_prepare_whole_boolean(KEX_REQ* request, const TreeNode* boolean, WholeBooleanPlan* plan) {
    *plan = WholeBooleanPlan{};
    // The state also records a refusal, so a caller that keeps the plan can tell it from one not
    // yet prepared. A refused plan may hold comparisons collected before the refusal and must not
    // be run.
    plan->state = plan_conjuncts(request, boolean, plan) ? kWholeReady : kWholeRefused;
    plan->one_field = plan->state == kWholeReady && tests_one_field(*plan);
    return plan->state == kWholeReady;
}

// The return value says whether there is an answer, not what it is. On false, *answer and the
// request's flags are untouched, and the caller has to evaluate the condition with EVAL_boolean
// for this row. The plan must have been prepared as ready.
bool EVAL_whole_boolean(KEX_REQ* request, WholeBooleanPlan* plan, bool* answer) {
    Truth whole = Truth::is_true;
    if (plan->one_field) {
        if (!one_field_truth(request, plan, &whole))
            return false;
    } else {
        // The loop does not stop at a false comparison, so a later one that needs the general path
        // still sends the whole row there.
        for (int i = 0; i < plan->count; ++i) {
            Truth truth = Truth::is_false;
            if (!comparison_truth(request, &plan->comparisons[i], &truth))
                return false;
            whole = and_truth(whole, truth);
        }
    }
    // The flags are left in the form callers of EVAL_boolean expect: REQ_NULL is set for unknown
    // and clear for a definite answer, so the two ways can be used in turn on successive rows.
    request->flags &= ~(REQ_NULL | REQ_NULL_ALT | REQ_SAME_TX);
    if (whole == Truth::unknown)
        request->flags |= REQ_NULL;
    *answer = whole == Truth::is_true;
    return true;
}

}  // namespace Kolvane
