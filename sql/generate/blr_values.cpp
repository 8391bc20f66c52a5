// blr_values.cpp: values, booleans, literals, sub-queries and selections.
#include "sql/generate/blr_values.h"

#include <cstring>
#include <string_view>

#include "common/errors/status_vector.h"
#include "engine/data/values/value_descriptor.h"
#include "sql/base/node_make.h"
#include "sql/base/records.h"
#include "sql/base/sql_errors.h"
#include "sql/base/sql_strings.h"
#include "sql/generate/blr_writer.h"
#include "sql/semantic/catalog.h"
#include "sql/semantic/query_context.h"
#include "sql/semantic/result_types.h"

namespace Kolvane {

namespace {

using Kind = SqlNodeKind;

// Writes resolved expressions, conditions and record selections as BLR in prefix form: a verb
// first, then its operands by recursion. BLR_emit_value is the hub and offers a node to
// emit_special, emit_comparison, emit_arithmetic and emit_plain in turn; each either writes the
// node and answers true, or writes nothing and answers false. Selections and streams take the same
// path, since emit_special leads back to BLR_emit_selection and BLR_emit_context. The statement
// carries the output buffer, and its client dialect and database settings choose between verb
// forms. A tree of the wrong shape ends in an error that does not return, possibly with part of
// the BLR already written.
[[noreturn]] void not_supported() {
    DSQL_post_sql_error(-901, qel_dsql_internal_err, {STATUS_ARG_CODE, qel_expression_eval_err});
}

// Catalogue names come blank-padded; BLR carries them without the blanks.
std::string_view name_of(const SqlString* name) {
    if (!name)
        return {};
    // The view points into the catalogue string itself, so it is good only as long as that string
    // lives.
    return {name->text, CATALOG_trim_name(name->text, name->length)};
}

// An index past the end reads as an absent operand, so optional slots can be tested without
// checking the node's count first.
SqlNode* child(const SqlNode* node, size_t index) {
    return index < node->count ? node->children()[index].as_node() : nullptr;
}

// For operands that must be there: a missing one raises the -901 error. Callers with an optional
// operand test child() before they write its verb, as a verb without its operand would spoil the
// BLR that follows.
void value(SqlStatement* statement, const SqlNode* node, size_t index) {
    SqlNode* operand = child(node, index);
    if (!operand)
        not_supported();
    BLR_emit_value(statement, operand);
}

// The context is dereferenced without a test, so it must not be null.
void context_byte(SqlStatement* statement, const SqlQueryContext* context) {
    BLR_append_context(statement, context->number);
}

// ---- parameters and variables ----

// The message parameter a node_parameter stands for: the one its second
// slot holds, else the one whose first reference it is, else the send
// message's parameter of its SQLDA index (a marker resolved twice shares
// one parameter).
const SqlParameter* parameter_of(const SqlStatement* statement, const SqlNode* node) {
    if (node->count > 1 && node->children()[1].type == SqlChildType::record)
        return static_cast<const SqlParameter*>(node->children()[1].record);
    // Either message may be absent, and the send message is searched first. Only references[0] is
    // compared, so a later reference to a shared parameter falls through to the search by index
    // below.
    for (const SqlMessage* message : {statement->send, statement->receive}) {
        for (const SqlParameter* parameter = message ? message->parameters : nullptr; parameter;
             parameter = parameter->next) {
            if (parameter->references[0] == node)
                return parameter;
        }
    }
    const SqlChild& number = node->children()[0];
    // Zero stands for "no index" and matches nothing, even a parameter whose own index is 0. Only
    // the send message is searched this way.
    const int64_t index = number.type == SqlChildType::integer ? number.integer : 0;
    for (const SqlParameter* parameter = statement->send ? statement->send->parameters : nullptr; parameter;
         parameter = parameter->next) {
        if (index && parameter->index == index)
            return parameter;
    }
    DSQL_error_internal("parameter not in a message");
}

void emit_parameter(SqlStatement* statement, const SqlNode* node) {
    BLR_emit_parameter(statement, parameter_of(statement, node));
}

// A body's variable: a procedure's input (message 0) or output (message 1)
// as its value field 2p and null field 2p + 1; a local variable by its id,
// numbered after the procedure's outputs (which the body keeps as
// variables too, copied out by SUSPEND).
void emit_variable(SqlStatement* statement, const SqlNode* node) {
    const auto* variable = static_cast<const SqlVariable*>(node->children()[0].record);
    if (!variable)
        DSQL_error_internal("variable without its record");
    // The semantic pass numbers them: kind, variable number (a procedure's
    // locals after its outputs), message and field of a parameter.
    const int16_t kind = variable->numbers[0];
    // numbers[3] already holds the doubled field number, so nothing is multiplied here. The third
    // parameter (p = 2) has field 4 and is written as message, 4, 5.
    if (kind == 0 || kind == 1) {
        const auto field = static_cast<uint16_t>(variable->numbers[3]);
        BLR_append_verb(statement, blr_parameter2);
        BLR_append_byte(statement, static_cast<uint8_t>(variable->numbers[2]));
        BLR_append_word(statement, field);
        BLR_append_word(statement, static_cast<uint16_t>(field + 1));
        return;
    }
    BLR_append_verb(statement, blr_variable);
    BLR_append_word(statement, static_cast<uint16_t>(variable->numbers[1]));
}

// ---- fields ----

bool unsupported_in_dialect(uint8_t dtype) { return dtype == DT_DATE || dtype == DT_TIME || dtype == DT_BIGINT; }

// Meaningful only for a type that unsupported_in_dialect has accepted, since everything except
// DATE and TIME is called BIGINT.
const char* dialect_type_name(uint8_t dtype) {
    return dtype == DT_DATE ? "DATE" : dtype == DT_TIME ? "TIME" : "BIGINT";
}

// The context number is an argument of its own so that BLR_emit_field_of can write the field
// against a stream other than the one its node names.
void emit_field(SqlStatement* statement, const SqlNode* node, uint16_t context_number) {
    const SqlField* field = node->children()[1].type == SqlChildType::field ? node->children()[1].field : nullptr;
    if (!field)
        DSQL_error_internal("field reference without its field");
    // Tested before any byte of the field is written. It depends on the client's dialect, not on
    // the database, and covers dialect 1 and below.
    if (statement->client_dialect <= 1 && unsupported_in_dialect(static_cast<uint8_t>(field->dtype))) {
        DSQL_post_sql_error(-804, qel_dsql_datatype_err,
                            {STATUS_ARG_CODE, qel_sql_dialect_datatype_unsupport, STATUS_ARG_NUMBER,
                             static_cast<QEL_STATUS>(statement->client_dialect), STATUS_ARG_STRING,
                             STATUS_word(dialect_type_name(static_cast<uint8_t>(field->dtype)))});
    }
    const SqlNode* subscripts = child(node, 2);
    // An array element is written as blr_index, the field, a count and the subscripts. The verb
    // therefore has to go out before the field, and the subscripts after it.
    if (subscripts)
        BLR_append_verb(statement, blr_index);
    // Both forms have the same shape, with the context before the field; only the last part
    // differs, a two-byte id or a counted name.
    if (BLR_use_ids(statement)) {
        BLR_append_verb(statement, blr_fid);
        BLR_append_context(statement, context_number);
        BLR_append_word(statement, static_cast<uint16_t>(field->id));
    } else {
        BLR_append_verb(statement, blr_field);
        BLR_append_context(statement, context_number);
        BLR_append_name(statement, name_of(field->name));
    }
    if (subscripts) {
        BLR_append_count(statement, subscripts->count);
        for (size_t i = 0; i < subscripts->count; ++i)
            value(statement, subscripts, i);
    }
}

// ---- constants and casts ----

bool numeric_constant(const SqlNode* node) {
    // Used by emit_negate to decide whether a minus sign can be folded into the literal. BIGINT is
    // tested apart from the range of the other numeric types, and a string constant answers false.
    if (!node || node->kind != Kind::node_constant)
        return false;
    const uint8_t dtype = node->descriptor.dtype;
    return (dtype >= DT_BYTE && dtype <= DT_D_FLOAT) || dtype == DT_BIGINT;
}

// The target of a CAST from its field description.
void cast_descriptor(SqlStatement* statement, const SqlNode* cast) {
    const SqlField* field = cast->children()[0].type == SqlChildType::field ? cast->children()[0].field : nullptr;
    // Without a field description the cast node's own descriptor gives the target type.
    if (!field) {
        BLR_append_descriptor(statement, cast->descriptor, BlrTextType::own);
        return;
    }
    const bool old = BLR_old_database(statement);
    // The text type is the field's character set with its collation.
    const auto text_type = static_cast<uint16_t>(field->collation_id * 256 + field->charset_id);
    // The verb and the text type word must change together. An old database gets the plain verb
    // followed directly by the length; if the word were written there too, it would be read as the
    // length.
    auto text = [&](qel_blr_code plain, qel_blr_code typed, uint16_t length) {
        BLR_append_verb(statement, old ? plain : typed);
        if (!old)
            BLR_append_word(statement, text_type);
        BLR_append_word(statement, length);
    };
    switch (field->dtype) {
    case DT_CHAR:
        text(blr_text, blr_text2, field->length);
        return;
    case DT_CSTRING:
        text(blr_cstring, blr_cstring2, field->length);
        return;
    case DT_VARCHAR:
        // A varying field's length includes its two-byte count, which BLR leaves out: 12 becomes
        // 10. A length under 2 becomes 0, as the subtraction would otherwise wrap to a huge
        // unsigned value.
        text(blr_varying, blr_varying2, static_cast<uint16_t>(field->length < 2 ? 0 : field->length - 2));
        return;
    default: {
        ValueDescriptor descriptor;
        NODE_describe_field(&descriptor, field);
        BLR_append_descriptor(statement, descriptor, BlrTextType::own);
    }
    }
}

// The target type precedes the operand in BLR, and the slots are in the same order: 0 is the
// target, 1 the value.
void emit_cast(SqlStatement* statement, const SqlNode* node) {
    BLR_append_verb(statement, blr_cast);
    cast_descriptor(statement, node);
    value(statement, node, 1);
}

// CASE and COALESCE cast their branches to the one result type.
void result_cast(SqlStatement* statement, const SqlNode* node) {
    // Writes only the verb and the type, so the caller must follow it with exactly one value, here
    // the whole chain of value_if.
    BLR_append_verb(statement, blr_cast);
    BLR_append_descriptor(statement, node->descriptor, BlrTextType::own);
}

void emit_searched_case(SqlStatement* statement, const SqlNode* node) {
    const SqlNode* conditions = child(node, 0);
    const SqlNode* results = child(node, 1);
    // There is one more result than conditions, and the last one is the ELSE value.
    if (!conditions || !results || results->count != conditions->count + 1)
        DSQL_error_internal("CASE without its branches");
    result_cast(statement, node);
    // Each value_if takes a condition, a result and an alternative, and the next value_if serves
    // as that alternative. Two conditions give value_if c0 r0 value_if c1 r1 r2, so the final
    // result closes the whole chain and no end verb is needed.
    for (size_t i = 0; i < conditions->count; ++i) {
        BLR_append_verb(statement, blr_value_if);
        value(statement, conditions, i);
        value(statement, results, i);
    }
    value(statement, results, conditions->count);
}

void emit_simple_case(SqlStatement* statement, const SqlNode* node) {
    const SqlNode* values = child(node, 1);
    const SqlNode* results = child(node, 2);
    if (!values || !results || results->count != values->count + 1)
        DSQL_error_internal("CASE without its branches");
    result_cast(statement, node);
    for (size_t i = 0; i < values->count; ++i) {
        BLR_append_verb(statement, blr_value_if);
        BLR_append_verb(statement, blr_eql);
        // The tested operand is written afresh for each WHEN, so three WHEN values put three
        // copies of it into the BLR.
        value(statement, node, 0);
        value(statement, values, i);
        value(statement, results, i);
    }
    value(statement, results, values->count);
}

// value_if (missing v1) (value_if (missing v2) ... null ... v2) v1: the
// first value that is not null, null when all are.
void emit_coalesce(SqlStatement* statement, const SqlNode* node) {
    const SqlNode* tests = child(node, 0);
    const SqlNode* values = child(node, 1);
    if (!tests || !values || tests->count != values->count)
        DSQL_error_internal("COALESCE without its values");
    result_cast(statement, node);
    for (size_t i = 0; i < tests->count; ++i) {
        BLR_append_verb(statement, blr_value_if);
        BLR_append_verb(statement, blr_missing);
        value(statement, tests, i);
    }
    BLR_append_verb(statement, blr_null);
    // The values go out in reverse because the innermost value_if is completed first. For two
    // values the BLR is value_if missing t0 value_if missing t1 null v1 v0, which pairs each value
    // with the test of the same index.
    for (size_t i = values->count; i > 0; --i)
        value(statement, values, i - 1);
}

// ---- arithmetic and aggregates ----

const char* operation_name(Kind kind) {
    // Only the dialect-dependent kinds get here, through dialect_warning, so the default case
    // stands for node_sum2.
    switch (kind) {
    case Kind::node_add2:
        return "add";
    case Kind::node_subtract2:
        return "subtract";
    case Kind::node_multiply2:
        return "multiply";
    case Kind::node_divide2:
        return "divide";
    case Kind::node_avg2:
        return "avg";
    default:
        return "sum";
    }
}

// Dialect 2 clients are told when an operation gives another result in
// dialect 3 than it did in dialect 1.
void dialect_warning(SqlStatement* statement, SqlNode* node) {
    if (statement->client_dialect != 2)
        return;
    // The descriptor is thrown away. The decision rests on the node's flag, which is read only
    // after NODE_describe has run on the node.
    ValueDescriptor descriptor;
    NODE_describe(&descriptor, node);
    if (node->flags & SQLNODE_DIALECT3)
        DSQL_post_warning(qel_dsql_dialect_warning_expr, {STATUS_ARG_STRING, STATUS_word(operation_name(node->kind))});
}

void binary(SqlStatement* statement, qel_blr_code verb, const SqlNode* node) {
    BLR_append_verb(statement, verb);
    value(statement, node, 0);
    value(statement, node, 1);
}

void emit_aggregate_function(SqlStatement* statement, SqlNode* node) {
    const bool distinct = node->flags & 0x1;
    const bool old = BLR_old_database(statement);
    const SqlNode* operand = child(node, 0);
    switch (node->kind) {
    case Kind::node_avg:
    case Kind::node_avg2:
        // For an old database node_avg is written with the plain verb even when DISTINCT is set,
        // while node_avg2 keeps the distinct verb. The sum kinds follow the same rule.
        BLR_append_verb(
            statement, distinct && !(old && node->kind == Kind::node_avg) ? blr_agg_average_distinct : blr_agg_average);
        break;
    case Kind::node_sum:
    case Kind::node_sum2:
        BLR_append_verb(statement,
                        distinct && !(old && node->kind == Kind::node_sum) ? blr_agg_total_distinct : blr_agg_total);
        break;
    // DISTINCT is not looked at for MAX and MIN, because duplicates cannot change an extreme
    // value.
    case Kind::node_max:
        BLR_append_verb(statement, blr_agg_max);
        break;
    case Kind::node_min:
        BLR_append_verb(statement, blr_agg_min);
        break;
    default:  // node_count
        // blr_agg_count takes no operand, so this path must return before the operand is written
        // below. With an operand and a newer database, the verb is one that takes it.
        if (old || !operand) {
            BLR_append_verb(statement, blr_agg_count);
            return;
        }
        BLR_append_verb(statement, distinct ? blr_agg_count_distinct : blr_agg_count2);
        break;
    }
    value(statement, node, 0);
    if (node->kind == Kind::node_avg2 || node->kind == Kind::node_sum2)
        dialect_warning(statement, node);
}

// ---- streams ----

void emit_map(SqlStatement* statement, const SqlQueryContext* context) {
    // BLR wants the number of entries before the entries, and the linked list does not keep its
    // length, so it is walked twice.
    size_t count = 0;
    for (const SqlMapEntry* entry = context->map; entry; entry = entry->next)
        ++count;
    BLR_append_verb(statement, blr_map);
    BLR_append_word(statement, static_cast<uint16_t>(count));
    for (const SqlMapEntry* entry = context->map; entry; entry = entry->next) {
        // The position comes from the entry, not from its place in the list. A node_map_ref writes
        // the same position as its field number, and that is how an outer expression finds the
        // mapped value.
        BLR_append_word(statement, entry->position);
        BLR_emit_value(statement, entry->expression);
    }
}

// The order is fixed: context, source selection, grouping keys, map. The tree keeps the keys in
// slot 1 and the selection in slot 2, so the slots are not read in sequence.
void emit_aggregate(SqlStatement* statement, const SqlNode* node) {
    const SqlQueryContext* context = BLR_context_of(node, 0);
    BLR_append_verb(statement, blr_aggregate);
    context_byte(statement, context);
    SqlNode* source = child(node, 2);
    if (!source)
        DSQL_error_internal("aggregate without its selection");
    BLR_emit_selection(statement, source);
    BLR_append_verb(statement, blr_group_by);
    const SqlNode* group_by = child(node, 1);
    // The group_by verb and its count are written even without grouping keys; the count is then 0.
    BLR_append_count(statement, group_by ? group_by->count : 0);
    for (size_t i = 0; group_by && i < group_by->count; ++i)
        value(statement, group_by, i);
    emit_map(statement, context);
}

void emit_join(SqlStatement* statement, const SqlNode* node) {
    BLR_append_verb(statement, blr_rs_stream);
    BLR_append_byte(statement, 2);
    // Slots 0 and 2 are the two streams, with the join type between them in slot 1. Each stream
    // goes through the general dispatch, so it may itself be a join or a selection.
    value(statement, node, 0);
    value(statement, node, 2);
    const SqlNode* type = child(node, 1);
    const Kind kind = type ? type->kind : Kind::node_join_inner;
    // An inner join is the default and gets no join_type clause. Of the others, a kind that is
    // neither left nor right is written as a full join.
    if (kind != Kind::node_join_inner) {
        BLR_append_verb(statement, blr_join_type);
        BLR_append_byte(statement, kind == Kind::node_join_left    ? blr_left
                                   : kind == Kind::node_join_right ? blr_right
                                                                   : blr_full);
    }
    if (child(node, 3)) {
        BLR_append_verb(statement, blr_boolean);
        value(statement, node, 3);
    }
    BLR_append_verb(statement, blr_end);
}

// The context of a union: the one its select list's map references name.
const SqlQueryContext* union_context(const SqlNode* rse) {
    // Slot 4 of the selection holds the select list. In a union its items must be map references,
    // and the context is taken from the first.
    const SqlNode* items = child(rse, 4);
    const SqlNode* first = items && items->count ? child(items, 0) : nullptr;
    if (!first || first->kind != Kind::node_map_ref)
        DSQL_error_internal("union without its map");
    return static_cast<const SqlQueryContext*>(first->children()[0].record);
}

void emit_union(SqlStatement* statement, const SqlNode* rse, const SqlNode* branches) {
    BLR_append_verb(statement, blr_union);
    context_byte(statement, union_context(rse));
    BLR_append_count(statement, branches->count);
    for (size_t i = 0; i < branches->count; ++i) {
        SqlNode* branch = child(branches, i);
        if (!branch)
            not_supported();
        // Each branch is its full selection followed by a map of its select list.
        // BLR_emit_selection does not write the select list itself, so the map has to supply it.
        BLR_emit_selection(statement, branch);
        const SqlNode* items = child(branch, 4);
        const uint16_t count = items ? items->count : 0;
        BLR_append_verb(statement, blr_map);
        BLR_append_word(statement, count);
        for (uint16_t j = 0; j < count; ++j) {
            // The column's index serves as its map position: a branch with two items gives count
            // 2, then 0 item0, 1 item1. Columns of different branches are thus matched by place,
            // not by name.
            BLR_append_word(statement, j);
            value(statement, items, j);
        }
    }
}

void emit_sort(SqlStatement* statement, const SqlNode* keys) {
    BLR_append_verb(statement, blr_sort);
    BLR_append_count(statement, keys->count);
    for (size_t i = 0; i < keys->count; ++i) {
        const SqlNode* key = child(keys, i);
        if (!key)
            not_supported();
        // A key is either an order item, with the expression in slot 0, or a bare expression,
        // which sorts ascending with no nulls flag.
        const SqlNode* item = key->kind == Kind::node_order_item ? key : nullptr;
        // Only whether these slots are filled matters here, not what they hold.
        const bool nulls = item && item->children()[2].type != SqlChildType::empty;
        const bool descending = item && item->children()[1].type != SqlChildType::empty;
        // The nulls flag qualifies the key that follows, so it goes out before the direction verb.
        if (nulls)
            BLR_append_verb(statement, blr_nulls_flag);
        BLR_append_verb(statement, descending ? blr_descending : blr_ascending);
        if (item)
            value(statement, item, 0);
        else
            BLR_emit_value(statement, const_cast<SqlNode*>(key));
    }
}

// Declared ahead because emit_plan_item and emit_plan call each other for nested plans.
void emit_plan(SqlStatement* statement, const SqlNode* plan);

void emit_plan_item(SqlStatement* statement, const SqlNode* item) {
    if (item->kind == Kind::node_plan) {
        emit_plan(statement, item);
        return;
    }
    if (item->kind != Kind::node_plan_item)
        not_supported();
    BLR_append_verb(statement, blr_retrieve);
    // Writes the full stream reference, with relation, alias if there is one, and context number,
    // in the same form as in the selection.
    BLR_emit_context(statement, BLR_context_of(item, 0));
    const SqlNode* access = child(item, 1);
    // An item without an access path is treated as NATURAL.
    if (!access || access->kind == Kind::node_plan_natural) {
        BLR_append_verb(statement, blr_sequential);
    } else if (access->kind == Kind::node_plan_order) {
        // Navigational access names exactly one index and so has no count, unlike the index list
        // below.
        BLR_append_verb(statement, blr_navigational);
        BLR_append_name(statement, name_of(access->children()[0].as_string()));
    } else if (access->kind == Kind::node_plan_index) {
        const SqlNode* names = child(access, 0);
        BLR_append_verb(statement, blr_indices);
        BLR_append_count(statement, names ? names->count : 0);
        for (size_t i = 0; names && i < names->count; ++i)
            BLR_append_name(statement, name_of(names->children()[i].as_string()));
    } else {
        not_supported();
    }
}

void emit_plan(SqlStatement* statement, const SqlNode* plan) {
    const SqlNode* items = child(plan, 1);
    if (!items || !items->count)
        not_supported();
    // A single item needs no join or merge around it and is written directly. Three items give the
    // verb, the count 3 and then the items.
    if (items->count == 1) {
        emit_plan_item(statement, child(items, 0));
        return;
    }
    // The mere presence of a node in slot 0 selects a merge; otherwise the items are joined.
    BLR_append_verb(statement, child(plan, 0) ? blr_merge : blr_join);
    BLR_append_count(statement, items->count);
    for (size_t i = 0; i < items->count; ++i) {
        const SqlNode* item = child(items, i);
        if (!item)
            not_supported();
        emit_plan_item(statement, item);
    }
}

// ---- the table of kinds ----

bool emit_comparison(SqlStatement* statement, SqlNode* node) {
    // Works on the numeric values of SqlNodeKind. Three runs of six kinds share one verb table:
    // code 217 has offset 2 and gives blr_gtr, while 221 lies between two runs and is declined.
    // Renumbering the enum, or reordering it within a run, would silently select other verbs.
    const auto code = static_cast<int32_t>(node->kind);
    int32_t offset = -1;
    if (code >= 102 && code <= 107)
        offset = code - 102;
    else if (code >= 215 && code <= 220)
        offset = code - 215;
    else if (code >= 222 && code <= 227)
        offset = code - 222;
    if (offset < 0)
        return false;
    // The order must match the order of the kinds within each of the three runs.
    static constexpr qel_blr_code kVerbs[] = {blr_eql, blr_neq, blr_gtr, blr_geq, blr_leq, blr_lss};
    binary(statement, kVerbs[offset], node);
    return true;
}

bool emit_arithmetic(SqlStatement* statement, SqlNode* node) {
    qel_blr_code verb;
    switch (node->kind) {
    case Kind::node_add:
    case Kind::node_add2:
        verb = blr_add;
        break;
    case Kind::node_subtract:
    case Kind::node_subtract2:
        verb = blr_subtract;
        break;
    case Kind::node_multiply:
    case Kind::node_multiply2:
        verb = blr_multiply;
        break;
    case Kind::node_divide:
    case Kind::node_divide2:
        verb = blr_divide;
        break;
    default:
        return false;
    }
    binary(statement, verb, node);
    // The range test relies on the four dialect-dependent kinds being adjacent in the enum, from
    // node_add2 to node_divide2. The warning does not change the BLR already written.
    if (node->kind >= Kind::node_add2 && node->kind <= Kind::node_divide2)
        dialect_warning(statement, node);
    return true;
}

// Verbs of no operand, and of operands written as they stand.
bool emit_plain(SqlStatement* statement, SqlNode* node) {
    qel_blr_code verb;
    switch (node->kind) {
    case Kind::node_between:
        verb = blr_between;
        break;
    case Kind::node_missing:
        verb = blr_missing;
        break;
    case Kind::node_and:
        verb = blr_and;
        break;
    case Kind::node_or:
        verb = blr_or;
        break;
    case Kind::node_not:
        verb = blr_not;
        break;
    case Kind::node_any:
    case Kind::node_exists:
        verb = blr_any;
        break;
    case Kind::node_singular:
        verb = blr_unique;
        break;
    case Kind::node_ansi_any:
        // blr_any replaces the ANSI form for an old database. node_ansi_all has no such substitute
        // and is written the same way for both.
        verb = BLR_old_database(statement) ? blr_any : blr_ansi_any;
        break;
    case Kind::node_ansi_all:
        verb = blr_ansi_all;
        break;
    case Kind::node_containing:
        verb = blr_containing;
        break;
    case Kind::node_starting:
        verb = blr_starting;
        break;
    case Kind::node_via:
        verb = blr_via;
        break;
    case Kind::node_concatenate:
        verb = blr_concatenate;
        break;
    case Kind::node_substring:
        verb = blr_substring;
        break;
    case Kind::node_upper:
        verb = blr_upcase;
        break;
    case Kind::node_null:
        verb = blr_null;
        break;
    case Kind::node_user_name:
        verb = blr_user_name;
        break;
    case Kind::node_current_date:
        verb = blr_current_date;
        break;
    case Kind::node_current_time:
        verb = blr_current_time;
        break;
    case Kind::node_current_timestamp:
        verb = blr_current_timestamp;
        break;
    case Kind::node_current_role:
        verb = blr_current_role;
        break;
    default:
        return false;
    }
    BLR_append_verb(statement, verb);
    // Operands follow in slot order, and their number is not written, so the tree must hold
    // exactly as many as the verb takes. A slot without a node is an error, except under
    // node_user_name, where it is skipped.
    for (size_t i = 0; i < node->count; ++i) {
        if (node->children()[i].type == SqlChildType::node)
            BLR_emit_value(statement, node->children()[i].node);
        else if (node->kind != Kind::node_user_name)
            not_supported();
    }
    return true;
}

void emit_like(SqlStatement* statement, const SqlNode* node) {
    // The verb is written first and fixes the number of operands, so the presence of an escape has
    // to be known beforehand: blr_like takes two, blr_ansi_like three.
    const bool escape = child(node, 2) != nullptr;
    BLR_append_verb(statement, escape ? blr_ansi_like : blr_like);
    value(statement, node, 0);
    value(statement, node, 1);
    if (escape)
        value(statement, node, 2);
}

void emit_negate(SqlStatement* statement, const SqlNode* node) {
    const SqlNode* operand = child(node, 0);
    // A negated numeric constant becomes one literal with its sign changed, so -5 is not written
    // as blr_negate plus the literal 5. Other operands, including string constants, keep the verb.
    if (numeric_constant(operand)) {
        BLR_append_literal(statement, operand, true);
        return;
    }
    BLR_append_verb(statement, blr_negate);
    value(statement, node, 0);
}

void emit_function(SqlStatement* statement, const SqlNode* node) {
    // Slot 0 holds either the function's catalogue record or just its name. Both cases write the
    // name, so the BLR looks the same.
    const auto* function = node->children()[0].type == SqlChildType::record
                               ? static_cast<const SqlFunction*>(node->children()[0].record)
                               : nullptr;
    BLR_append_verb(statement, blr_function);
    if (function)
        BLR_append_name(statement, name_of(function->name));
    else
        BLR_append_name(statement, name_of(node->children()[0].as_string()));
    const SqlNode* arguments = child(node, 1);
    // The count is written even when there are no arguments, as 0.
    BLR_append_count(statement, arguments ? arguments->count : 0);
    for (size_t i = 0; arguments && i < arguments->count; ++i)
        value(statement, arguments, i);
}

int64_t integer_slot(const SqlNode* node, size_t index) {
    const SqlChild& slot = node->children()[index];
    // The number may sit directly in the slot or inside a constant node, whose own first slot then
    // holds it. Anything else is an internal error.
    if (slot.type == SqlChildType::integer)
        return slot.integer;
    if (const SqlNode* constant = slot.as_node(); constant && constant->kind == Kind::node_constant)
        return constant->children()[0].integer;
    DSQL_error_internal("number missing from its slot");
}

void emit_internal_info(SqlStatement* statement, const SqlNode* node) {
    BLR_append_verb(statement, blr_internal_info);
    // The literal is put together by hand: type long, scale 0, then the four-byte number.
    BLR_append_verb(statement, blr_literal);
    BLR_append_verb(statement, blr_long);
    BLR_append_byte(statement, 0);
    BLR_append_long(statement, static_cast<int32_t>(integer_slot(node, 0)));
}

void emit_generator(SqlStatement* statement, const SqlNode* node) {
    BLR_append_verb(statement, blr_gen_id);
    BLR_append_name(statement, name_of(node->children()[0].as_string()));
    value(statement, node, 1);
}

void emit_domain_value(SqlStatement* statement) {
    // VALUE has a meaning only while a domain is being created or altered, so the statement's DDL
    // node is checked before anything is written.
    const SqlNode* ddl = statement->ddl_node;
    if (!ddl || (ddl->kind != Kind::node_create_domain && ddl->kind != Kind::node_alter_domain))
        DSQL_post_sql_error(-901, qel_dsql_domain_err);
    // The domain's value is addressed as field 0 of context 0. No stream stands behind it, so both
    // numbers are fixed, and the id form is used whatever BLR_use_ids says.
    BLR_append_verb(statement, blr_fid);
    BLR_append_byte(statement, 0);
    BLR_append_word(statement, 0);
}

void emit_context_value(SqlStatement* statement, const SqlNode* node, qel_blr_code verb) {
    BLR_append_verb(statement, verb);
    context_byte(statement, BLR_context_of(node, 0));
}

// Kinds with an operand layout of their own.
bool emit_special(SqlStatement* statement, SqlNode* node) {
    switch (node->kind) {
    case Kind::node_context_ref:
        BLR_emit_context(statement, BLR_context_of(node, 0));
        return true;
    case Kind::node_rse:
        BLR_emit_selection(statement, node);
        return true;
    case Kind::node_aggregate:
        emit_aggregate(statement, node);
        return true;
    case Kind::node_join:
        emit_join(statement, node);
        return true;
    case Kind::node_like:
        emit_like(statement, node);
        return true;
    case Kind::node_field:
        // An ordinary field reference uses its own stream's number, taken from slot 0.
        emit_field(statement, node, BLR_context_of(node, 0)->number);
        return true;
    case Kind::node_domain_value:
        emit_domain_value(statement);
        return true;
    case Kind::node_parameter:
        emit_parameter(statement, node);
        return true;
    case Kind::node_constant:
        BLR_append_literal(statement, node, false);
        return true;
    case Kind::node_map_ref: {
        const auto* entry = static_cast<const SqlMapEntry*>(node->children()[1].record);
        // A mapped value is read like a field: its position in the map stands where a field id
        // would be. The id form is used even when relations go by name, because a map entry has no
        // name in the BLR.
        BLR_append_verb(statement, blr_fid);
        context_byte(statement, BLR_context_of(node, 0));
        BLR_append_word(statement, entry->position);
        return true;
    }
    // The alias name leaves no trace in the BLR; only the value under it is written.
    case Kind::node_alias:
        value(statement, node, 0);
        return true;
    case Kind::node_variable:
        emit_variable(statement, node);
        return true;
    case Kind::node_negate:
        emit_negate(statement, node);
        return true;
    case Kind::node_dbkey:
        emit_context_value(statement, node, blr_dbkey);
        return true;
    case Kind::node_record_version:
        emit_context_value(statement, node, blr_record_version);
        return true;
    case Kind::node_function_call:
        emit_function(statement, node);
        return true;
    case Kind::node_cast:
        emit_cast(statement, node);
        return true;
    case Kind::node_gen_id:
    case Kind::node_gen_id2:
        emit_generator(statement, node);
        return true;
    case Kind::node_extract:
        BLR_append_verb(statement, blr_extract);
        // The part to extract is a single byte placed before the value, not an operand of its own.
        BLR_append_byte(statement, static_cast<uint8_t>(integer_slot(node, 0)));
        value(statement, node, 1);
        return true;
    case Kind::node_context_variable:
        emit_internal_info(statement, node);
        return true;
    case Kind::node_searched_case:
        emit_searched_case(statement, node);
        return true;
    case Kind::node_simple_case:
        emit_simple_case(statement, node);
        return true;
    case Kind::node_coalesce:
        emit_coalesce(statement, node);
        return true;
    case Kind::node_avg:
    case Kind::node_avg2:
    case Kind::node_sum:
    case Kind::node_sum2:
    case Kind::node_max:
    case Kind::node_min:
    case Kind::node_count:
        emit_aggregate_function(statement, node);
        return true;
    default:
        return false;
    }
}

}  // namespace

void BLR_emit_value(SqlStatement* statement, SqlNode* node) {
    if (!node)
        not_supported();
    // The four groups handle different kinds and write nothing when they decline, so a refused
    // node reaches the next one with the buffer unchanged. A kind added to two groups would be
    // written by the first that takes it.
    if (emit_special(statement, node) || emit_comparison(statement, node) || emit_arithmetic(statement, node) ||
        emit_plain(statement, node))
        return;
    not_supported();
}

void BLR_emit_parameter(SqlStatement* statement, const SqlParameter* parameter) {
    // The verb tells the reader whether a second field number follows. A value in field 4 with its
    // indicator in field 5 is written as blr_parameter2, message, 4, 5. Only the indicator's
    // number is written, so it has to belong to the same message as the value.
    const SqlParameter* indicator = parameter->null_indicator;
    BLR_append_verb(statement, indicator ? blr_parameter2 : blr_parameter);
    BLR_append_byte(statement, static_cast<uint8_t>(parameter->message->number));
    BLR_append_word(statement, parameter->number);
    if (indicator)
        BLR_append_word(statement, indicator->number);
}

void BLR_emit_selection(SqlStatement* statement, SqlNode* rse) {
    if (!rse || rse->kind != Kind::node_rse)
        not_supported();
    BLR_append_verb(statement, blr_rse);
    // The verb is followed by the number of streams. A union counts as one stream, a list gives
    // its own count, and any other node is taken as a single stream.
    SqlNode* streams = child(rse, 0);
    if (streams && streams->kind == Kind::node_union_streams) {
        BLR_append_byte(statement, 1);
        emit_union(statement, rse, streams);
    } else if (streams && streams->kind == Kind::node_list) {
        BLR_append_count(statement, streams->count);
        for (size_t i = 0; i < streams->count; ++i)
            value(statement, streams, i);
    } else {
        BLR_append_byte(statement, 1);
        value(statement, rse, 0);
    }
    // Slot 9 is a plain integer rather than a node, so child() cannot read it. The slot must
    // exist, as the node's count is not checked.
    if (rse->children()[9].type == SqlChildType::integer && rse->children()[9].integer)
        BLR_append_verb(statement, blr_rse_lock);
    // The clauses from here on are optional, and each begins with its own verb. They are written
    // in this fixed order, whatever order the slots have.
    if (child(rse, 5)) {
        BLR_append_verb(statement, blr_first);
        value(statement, rse, 5);
    }
    if (child(rse, 8)) {
        BLR_append_verb(statement, blr_skip);
        value(statement, rse, 8);
    }
    if (child(rse, 1)) {
        BLR_append_verb(statement, blr_boolean);
        value(statement, rse, 1);
    }
    if (const SqlNode* order = child(rse, 2))
        emit_sort(statement, order);
    if (const SqlNode* distinct = child(rse, 3)) {
        // DISTINCT is written as a projection on the listed expressions, with their number first.
        BLR_append_verb(statement, blr_project);
        BLR_append_count(statement, distinct->count);
        for (size_t i = 0; i < distinct->count; ++i)
            value(statement, distinct, i);
    }
    if (const SqlNode* plan = child(rse, 7)) {
        BLR_append_verb(statement, blr_plan);
        emit_plan(statement, plan);
    }
    // Closes the optional clauses. Nothing announces how many there are, so the reader depends on
    // this verb to find the end.
    BLR_append_verb(statement, blr_end);
}

const SqlQueryContext* BLR_context_of(const SqlNode* node, size_t index) {
    if (index >= node->count)
        DSQL_error_internal("stream reference without its context");
    // The slot may hold the context record itself or a node_context_ref that wraps it; both forms
    // lead to the same record. Callers use the result without testing it, so a slot of another
    // form raises an error here.
    const SqlChild& slot = node->children()[index];
    if (slot.type == SqlChildType::record)
        return static_cast<const SqlQueryContext*>(slot.record);
    const SqlNode* ref = slot.as_node();
    if (ref && ref->kind == Kind::node_context_ref && ref->children()[0].type == SqlChildType::record)
        return static_cast<const SqlQueryContext*>(ref->children()[0].record);
    DSQL_error_internal("stream reference without its context");
}

void BLR_emit_field_of(SqlStatement* statement, SqlNode* field, uint16_t context_number) {
    // The context in the field node's own slot is ignored in favour of the number passed in.
    if (!field || field->kind != Kind::node_field)
        not_supported();
    emit_field(statement, field, context_number);
}

void BLR_emit_context(SqlStatement* statement, const SqlQueryContext* context) {
    const bool ids = BLR_use_ids(statement);
    if (const SqlRelation* relation = context->relation) {
        const bool alias = context->alias != nullptr;
        // A relation flagged SQL_REL_NEW is written by name even when ids are in use.
        if (ids && !(relation->flags & SQL_REL_NEW)) {
            BLR_append_verb(statement, alias ? blr_rid2 : blr_rid);
            BLR_append_word(statement, static_cast<uint16_t>(relation->id));
        } else {
            BLR_append_verb(statement, alias ? blr_relation2 : blr_relation);
            BLR_append_name(statement, name_of(relation->name));
        }
        // The alias must follow exactly when the verb was rid2 or relation2, which is why one flag
        // governs both. The context number comes last and is what field references use to name
        // this stream.
        if (alias)
            BLR_append_name(statement, name_of(context->alias));
        context_byte(statement, context);
        return;
    }
    if (const SqlProcedure* procedure = context->procedure) {
        if (ids) {
            BLR_append_verb(statement, blr_pid);
            BLR_append_word(statement, static_cast<uint16_t>(procedure->id));
        } else {
            BLR_append_verb(statement, blr_procedure);
            BLR_append_name(statement, name_of(procedure->name));
        }
        context_byte(statement, context);
        const SqlNode* inputs = context->procedure_inputs;
        // The number of inputs is a two-byte word and is written even when there are none. The
        // input values come after the context number, and no alias is written for a procedure.
        BLR_append_word(statement, inputs ? inputs->count : 0);
        for (size_t i = 0; inputs && i < inputs->count; ++i)
            value(statement, inputs, i);
        return;
    }
    DSQL_error_internal("stream without a relation or procedure");
}

}  // namespace Kolvane
