// sem_expressions.cpp: expressions resolved and typed: parameters and
// their types, sub-queries and quantified comparisons, IN lists, CASE,
// COALESCE, CAST, EXTRACT, external functions and outer-join sides.
#include "sql/semantic/sem_internal.h"

#include "sql/semantic/result_types.h"

#include <string>
#include <vector>

#include "common/errors/status_vector.h"
#include "engine/data/values/data_types.h"
#include "sql/base/node_make.h"
#include "sql/base/sql_errors.h"
#include "sql/base/sql_strings.h"

namespace Kolvane {

using namespace sem;

namespace {

// A "?" marker: a new parameter of the send message (with its null
// indicator) whose first reference is the node standing for it.
SqlNode* new_parameter(SqlStatement* statement, const SqlNode* node) {
    if (!statement->send) {
        statement->send = static_cast<SqlMessage*>(ALLD_allocate_zeroed(sizeof(SqlMessage), kSqlBlockMessage));
        statement->send->number = 0;
    }
    SqlNode* copy = NODE_new_at(SqlNodeKind::node_parameter, 2, node);
    copy->children()[0] = node->children()[0];
    // The marker's number is its SQLDA index, so a marker resolved twice
    // (COALESCE describes its values from a second copy) stays one
    // parameter of the message.
    const SqlChild& number = node->children()[0];
    const auto index = static_cast<uint16_t>(number.type == SqlChildType::integer ? number.integer : 0);
    SqlParameter* parameter = MESSAGE_add_parameter(statement->send, true, true, index);
    if (!parameter->references[0])
        parameter->references[0] = copy;
    copy->set_record(1, parameter);
    return copy;
}

// EXTRACT: the time parts need a time, the date parts a date.
SqlNode* resolve_extract(SqlStatement* statement, SqlNode* node, bool procedure) {
    SqlNode* copy = resolve_children(statement, node, procedure);
    ValueDescriptor value;
    NODE_describe(&value, copy->children()[1].node);
    const SqlChild& part_slot = copy->children()[0];
    const int64_t part = part_slot.type == SqlChildType::integer ? part_slot.integer
                         : part_slot.as_node()                   ? part_slot.node->children()[0].integer
                                                                 : -1;
    const bool time_part = part >= 3 && part <= 5;
    const bool fits = value.dtype == DT_TIMESTAMP || (time_part ? value.dtype == DT_TIME : value.dtype == DT_DATE);
    if (!fits)
        DSQL_post_sql_error(-105, qel_extract_input_mismatch);
    copy->descriptor.flags |= value.flags & SQL_DESC_NULLABLE;
    return copy;
}

bool is_arithmetic(SqlNodeKind kind) {
    return (kind >= SqlNodeKind::node_add && kind <= SqlNodeKind::node_concatenate) ||
           (kind >= SqlNodeKind::node_add2 && kind <= SqlNodeKind::node_divide2) || kind == SqlNodeKind::node_upper ||
           kind == SqlNodeKind::node_extract || kind == SqlNodeKind::node_first_skip;
}

// A sub-query, resolved one level deeper; the streams it pushed are
// popped again.
SqlNode* subquery(SqlStatement* statement, SqlNode* select, bool procedure) {
    if (procedure)
        DSQL_post_sql_error(-206, qel_dsql_subselect_err);
    SemCompileState* state = SEM_state(statement);
    const SqlStack mark = state->contexts;
    // Its select list is a select list also when the sub-query sits in a
    // WHERE; aggregates of the outer level stay refused there.
    const uint16_t in_where = state->in_where;
    state->in_where = 0;
    SqlNode* rse = SEM_query(statement, select, nullptr, false);
    state->in_where = in_where;
    pop_contexts_to(state, mark);
    return rse;
}

SqlNode* first_item(SqlNode* rse) {
    const SqlNode* items = rse->children()[4].as_node();
    if (!items || items->count == 0)
        invalid_command();
    return items->children()[0].node;
}

SqlNode* resolve_subquery_value(SqlStatement* statement, SqlNode* node, bool procedure) {
    SqlNode* rse = subquery(statement, node, procedure);
    SqlNode* via = NODE_new(SqlNodeKind::node_via, 3);
    via->set_node(0, rse);
    via->set_node(1, first_item(rse));
    via->set_node(2, NODE_new(SqlNodeKind::node_null, 0));
    via->descriptor = via->children()[1].node->descriptor;
    return via;
}

SqlNode* resolve_exists(SqlStatement* statement, SqlNode* node, bool procedure) {
    SqlNode* copy = NODE_new(node->kind, 1);
    copy->set_node(0, subquery(statement, node->children()[0].node, procedure));
    return copy;
}

SqlNode* and_into(SqlNode* condition, SqlNode* added) {
    if (!condition)
        return added;
    SqlNode* both = NODE_new(SqlNodeKind::node_and, 2);
    both->set_node(0, condition);
    both->set_node(1, added);
    return both;
}

// x op ANY/ALL (sub-query), and IN (sub-query): the comparison of the outer
// value with the sub-query's item joins the sub-query's condition (the
// outer one of an aggregated sub-query when the item aggregates).
SqlNode* resolve_quantified(SqlStatement* statement, SqlNode* node, bool procedure) {
    if (procedure)
        DSQL_post_sql_error(-206, qel_dsql_subselect_err);
    SqlNode* value = SEM_expression(statement, node->children()[0].node, procedure);
    SqlNode* rse = subquery(statement, node->children()[1].node, procedure);
    SqlNode* item = first_item(rse);
    const SqlNode* streams = rse->children()[0].as_node();
    const bool aggregated = streams && streams->count == 1 && streams->children()[0].as_node() &&
                            streams->children()[0].node->kind == SqlNodeKind::node_aggregate;
    SqlNode* target = rse;
    if (aggregated && item->kind == SqlNodeKind::node_map_ref) {
        SqlNode* mapped = static_cast<SqlMapEntry*>(item->children()[1].record)->expression;
        if (!holds_aggregate(mapped)) {
            item = mapped;
            target = streams->children()[0].node->children()[2].node;  // the inner query
        }
    }
    SqlNode* compare = NODE_new(plain_comparison(node->kind), 2);
    compare->set_node(0, value);
    compare->set_node(1, item);
    type_parameters(compare);
    target->set_node(1, and_into(target->children()[1].as_node(), compare));
    const bool any = node->kind >= SqlNodeKind::node_eql_any && node->kind <= SqlNodeKind::node_lss_any;
    const bool all = node->kind >= SqlNodeKind::node_eql_all && node->kind <= SqlNodeKind::node_lss_all;
    SqlNode* result = NODE_new(all   ? SqlNodeKind::node_ansi_all
                               : any ? SqlNodeKind::node_ansi_any
                                     : SqlNodeKind::node_any,
                               1);
    result->set_node(0, rse);
    return result;
}

// Marks the streams under a join side as supplying nulls.
void flag_null_side(SqlNode* side) {
    if (!side)
        return;
    if (side->kind == SqlNodeKind::node_context_ref)
        static_cast<SqlQueryContext*>(side->children()[0].record)->flags |= SQL_CONTEXT_OUTER_NULLS;
    if (side->kind == SqlNodeKind::node_join) {
        flag_null_side(side->children()[0].as_node());
        flag_null_side(side->children()[2].as_node());
    }
}

// The null-supplying sides of an outer join: the right one of LEFT, the
// left one of RIGHT, both of FULL.
void flag_outer_sides(SqlNode* join) {
    const SqlNode* type = join->children()[1].as_node();
    const SqlNodeKind kind = type ? type->kind : SqlNodeKind::node_join_inner;
    if (kind == SqlNodeKind::node_join_left || kind == SqlNodeKind::node_join_full)
        flag_null_side(join->children()[2].as_node());
    if (kind == SqlNodeKind::node_join_right || kind == SqlNodeKind::node_join_full)
        flag_null_side(join->children()[0].as_node());
}

// Gives each "?" of the list the list's common type.
void type_list_parameters(SqlNode* list, const ValueDescriptor& type) {
    for (size_t i = 0; i < list->count; ++i) {
        SqlNode* element = list->children()[i].as_node();
        if (element && element->kind == SqlNodeKind::node_parameter)
            set_parameter_type(element, type, nullptr);
    }
}

// The results of a CASE with its ELSE value last (node_null without one),
// described by their common type, which "?" results take.
SqlNode* case_results(SqlStatement* statement, SqlNode* pairs, size_t first, SqlNode* otherwise, bool procedure,
                      ValueDescriptor* type) {
    const size_t count = pairs ? pairs->count / 2 : 0;
    SqlNode* results = NODE_new(SqlNodeKind::node_list, static_cast<uint16_t>(count + 1));
    for (size_t i = 0; i < count; ++i)
        results->set_node(i, SEM_expression(statement, pairs->children()[2 * i + first].node, procedure));
    results->set_node(
        count, otherwise ? SEM_expression(statement, otherwise, procedure) : NODE_new(SqlNodeKind::node_null, 0));
    NODE_describe_list(type, results);
    type_list_parameters(results, *type);
    return results;
}

// Searched CASE: (conditions, results); simple CASE: (operand, WHEN
// values, results), the operand and its values typed together.
SqlNode* resolve_case(SqlStatement* statement, SqlNode* node, bool procedure) {
    const bool simple = node->kind == SqlNodeKind::node_simple_case;
    SqlNode* pairs = node->children()[simple ? 1 : 0].as_node();
    SqlNode* otherwise = node->children()[simple ? 2 : 1].as_node();
    const size_t count = pairs ? pairs->count / 2 : 0;
    SqlNode* tests = NODE_new(SqlNodeKind::node_list, static_cast<uint16_t>(count + (simple ? 1 : 0)));
    for (size_t i = 0; i < count; ++i)
        tests->set_node(i + (simple ? 1 : 0), SEM_expression(statement, pairs->children()[2 * i].node, procedure));
    SqlNode* copy = NODE_new_at(node->kind, simple ? 3 : 2, node);
    ValueDescriptor type;
    SqlNode* results = case_results(statement, pairs, 1, otherwise, procedure, &type);
    if (simple) {
        SqlNode* operand = SEM_expression(statement, node->children()[0].node, procedure);
        tests->set_node(0, operand);
        ValueDescriptor common;
        NODE_describe_list(&common, tests);
        type_list_parameters(tests, common);
        SqlNode* values = NODE_new(SqlNodeKind::node_list, static_cast<uint16_t>(count));
        for (size_t i = 0; i < count; ++i)
            values->children()[i] = tests->children()[i + 1];
        copy->set_node(0, operand);
        copy->set_node(1, values);
        copy->set_node(2, results);
    } else {
        copy->set_node(0, tests);
        copy->set_node(1, results);
    }
    copy->descriptor = type;
    return copy;
}

// The values of a COALESCE, nested lists flattened, in order.
void coalesce_values(const SqlNode* node, std::vector<SqlNode*>* values) {
    if (!node)
        return;
    if (node->kind == SqlNodeKind::node_list) {
        for (size_t i = 0; i < node->count; ++i)
            coalesce_values(node->children()[i].as_node(), values);
        return;
    }
    values->push_back(const_cast<SqlNode*>(node));
}

// COALESCE: the values resolved twice, once to evaluate and once to
// describe; "?" values take their common type.
SqlNode* resolve_coalesce(SqlStatement* statement, SqlNode* node, bool procedure) {
    std::vector<SqlNode*> written;
    coalesce_values(node->children()[0].as_node(), &written);
    coalesce_values(node->children()[1].as_node(), &written);
    SqlNode* copy = NODE_new_at(SqlNodeKind::node_coalesce, 2, node);
    ValueDescriptor type;
    for (size_t pass = 0; pass < 2; ++pass) {
        SqlNode* list = NODE_new(SqlNodeKind::node_list, static_cast<uint16_t>(written.size()));
        for (size_t i = 0; i < written.size(); ++i)
            list->set_node(i, SEM_expression(statement, written[i], procedure));
        NODE_describe_list(&type, list);
        type_list_parameters(list, type);
        copy->set_node(pass, list);
    }
    copy->descriptor = type;
    return copy;
}

// CAST: the target's type with the value's nullability.
SqlNode* resolve_cast(SqlStatement* statement, SqlNode* node, bool procedure) {
    SqlNode* copy = resolve_children(statement, node, procedure);
    ValueDescriptor value;
    NODE_describe(&value, copy->children()[1].node);
    if (copy->children()[0].type == SqlChildType::field) {
        copy->set_field(0, complete_cast_type(statement, copy->children()[0].field));
        NODE_describe_field(&copy->descriptor, copy->children()[0].field);
    }
    copy->descriptor.flags =
        static_cast<uint16_t>((copy->descriptor.flags & ~SQL_DESC_NULLABLE) | (value.flags & SQL_DESC_NULLABLE));
    return copy;
}

// A call of an external function: the function looked up, "?" arguments
// typed from its declared arguments in position order.
SqlNode* resolve_function_call(SqlStatement* statement, SqlNode* node, bool procedure) {
    const std::string name(trimmed(node->children()[0].as_string()));
    SqlFunction* function = CATALOG_function(statement, name);
    if (!function)
        DSQL_post_sql_error(-804, qel_dsql_function_err, {STATUS_ARG_STRING, STATUS_word(name.c_str())});
    SqlNode* copy = resolve_children(statement, node, procedure);
    copy->set_record(0, function);  // its return type and arguments describe the call
    SqlNode* arguments = copy->count > 1 ? copy->children()[1].as_node() : nullptr;
    const SqlNode* declared = function->arguments;
    for (size_t i = 0; arguments && declared && i < arguments->count && i < declared->count; ++i) {
        SqlNode* argument = arguments->children()[i].node;
        if (argument->kind == SqlNodeKind::node_parameter)
            set_parameter_type(argument, declared->children()[i].node->descriptor, declared->children()[i].node);
    }
    return copy;
}

// x IN (a, b, ...) as one plain comparison per value, joined in list order
// by OR for the plain and ANY forms and by AND for ALL (every value must
// compare).  The joins form a balanced tree, so a list of 1,500 values nests
// eleven levels deep, not 1,500: the pass and the engine's compiler each
// stop at a depth far below the longest list allowed.
SqlNode* expand_in_list(SqlStatement* statement, SqlNode* node, bool procedure) {
    const bool every = node->kind >= SqlNodeKind::node_eql_all && node->kind <= SqlNodeKind::node_lss_all;
    SqlNode* list = node->children()[1].node;
    if (list->count > kSemMaxInList) {
        DSQL_post_sql_error(
            -901, qel_imp_exc,
            {STATUS_ARG_STRING, STATUS_word("too many values (more than 1500) in member list to match against")});
    }
    if (list->count == 0)
        invalid_command();
    std::vector<SqlNode*> level;
    level.reserve(list->count);
    for (size_t i = 0; i < list->count; ++i) {
        SqlNode* compare = NODE_new_at(plain_comparison(node->kind), 2, node);
        compare->children()[0] = node->children()[0];
        compare->children()[1] = list->children()[i];
        level.push_back(compare);
    }
    while (level.size() > 1) {
        std::vector<SqlNode*> joined;
        joined.reserve((level.size() + 1) / 2);
        for (size_t i = 0; i < level.size(); i += 2) {
            if (i + 1 == level.size()) {
                joined.push_back(level[i]);
                continue;
            }
            SqlNode* either = NODE_new(every ? SqlNodeKind::node_and : SqlNodeKind::node_or, 2);
            either->set_node(0, level[i]);
            either->set_node(1, level[i + 1]);
            joined.push_back(either);
        }
        level.swap(joined);
    }
    return SEM_expression(statement, level.front(), procedure);
}

// A plain name in a FROM clause names a table or view, or else a
// selectable procedure without inputs: the reference the context is made
// from is a procedure reference with no input list, which the lookup tries
// as a relation first.  Targets of INSERT, UPDATE and DELETE do not come
// this way and stay relations only.
SqlNode* from_item_reference(SqlNode* node) {
    if (node->kind != SqlNodeKind::node_relation_name)
        return node;
    SqlNode* reference = NODE_new(SqlNodeKind::node_procedure_name, 3);
    reference->children()[0] = node->children()[0];
    reference->children()[1] = node->children()[1];
    reference->line = node->line;
    reference->column = node->column;
    return reference;
}

}  // namespace

namespace sem {

void set_parameter_type(SqlNode* node, const ValueDescriptor& type, SqlNode* model) {
    node->descriptor = type;
    node->descriptor.flags |= SQL_DESC_NULLABLE;
    node->descriptor.address = nullptr;
    const SqlChild* slot = node->count > 1 ? &node->children()[1] : nullptr;
    auto* parameter = slot && slot->type == SqlChildType::record ? static_cast<SqlParameter*>(slot->record) : nullptr;
    if (!parameter)
        return;
    parameter->internal.dtype = node->descriptor.dtype;
    parameter->internal.scale = node->descriptor.scale;
    parameter->internal.length = node->descriptor.length;
    parameter->internal.sub_type = node->descriptor.sub_type;
    parameter->internal.flags |= SQL_DESC_NULLABLE;
    if (model)
        parameter->references[1] = model;
    // A value for a whole array column is sent as a slice: its description
    // needs the column and its relation.
    if (model && model->kind == SqlNodeKind::node_field && model->descriptor.dtype == DT_ARRAY) {
        const auto* context = static_cast<const SqlQueryContext*>(model->children()[0].record);
        parameter->field_name = model->children()[1].field->name;
        parameter->relation_name = context && context->relation ? context->relation->name : nullptr;
    }
}

// A copy of node whose node children are resolved in order.
SqlNode* resolve_children(SqlStatement* statement, SqlNode* node, bool procedure) {
    SqlNode* copy = NODE_new_like(node);
    for (size_t i = 0; i < node->count; ++i) {
        const SqlChild& slot = node->children()[i];
        if (slot.type == SqlChildType::node)
            copy->set_node(i, SEM_expression(statement, slot.node, procedure));
        else
            copy->children()[i] = slot;
    }
    return copy;
}

// Types the operands that are (or hold) parameters from the others: the
// left operand is tried as the model first.
void type_parameters(SqlNode* node) {
    SqlNode** slots[3] = {};
    for (size_t i = 0; i < node->count && i < 3; ++i)
        slots[i] = node->children()[i].type == SqlChildType::node ? &node->children()[i].node : nullptr;
    auto pair = [](SqlNode* a, SqlNode* b, bool text) {
        if (a && b && !SEM_set_parameter_type(b, a, text))
            SEM_set_parameter_type(a, b, text);
    };
    SqlNode* first = slots[0] ? *slots[0] : nullptr;
    SqlNode* second = slots[1] ? *slots[1] : nullptr;
    switch (node->kind) {
    case SqlNodeKind::node_between:
        pair(first, second, false);
        if (slots[2])
            SEM_set_parameter_type(*slots[2], second, false);
        break;
    case SqlNodeKind::node_like:
        pair(first, second, true);
        if (slots[2])
            SEM_set_parameter_type(*slots[2], second, true);
        break;
    case SqlNodeKind::node_containing:
    case SqlNodeKind::node_starting:
        pair(first, second, true);
        break;
    default:
        if (node->kind == SqlNodeKind::node_assignment || is_comparison(node->kind))
            pair(first, second, false);
        break;
    }
}

}  // namespace sem

SqlNode* SEM_expression(SqlStatement* statement, SqlNode* node, bool procedure) {
    if (!node)
        return nullptr;
    switch (node->kind) {
    case SqlNodeKind::node_select_statement:
    case SqlNodeKind::node_insert:
    case SqlNodeKind::node_delete:
    case SqlNodeKind::node_order_item:
        invalid_command();
    case SqlNodeKind::node_relation_name:
    case SqlNodeKind::node_procedure_name: {
        SqlNode* ref = NODE_new(SqlNodeKind::node_context_ref, 1);
        ref->set_record(0, SEM_make_context(statement, from_item_reference(node)));
        return ref;
    }
    case SqlNodeKind::node_field_name:
        return procedure ? SEM_variable(statement, node) : SEM_field(statement, node, false);
    case SqlNodeKind::node_variable_name:
        return SEM_variable(statement, node);
    case SqlNodeKind::node_array_element:
        if (procedure)
            DSQL_post_sql_error(-104, qel_dsql_invalid_array);
        return SEM_field(statement, node, false);
    case SqlNodeKind::node_parameter:
        if (procedure)
            invalid_command();
        return new_parameter(statement, node);
    case SqlNodeKind::node_extract:
        return resolve_extract(statement, node, procedure);
    case SqlNodeKind::node_searched_case:
    case SqlNodeKind::node_simple_case:
        return resolve_case(statement, node, procedure);
    case SqlNodeKind::node_cast:
        return resolve_cast(statement, node, procedure);
    case SqlNodeKind::node_dbkey:
        return resolve_dbkey(statement, node);
    case SqlNodeKind::node_function_call:
        return resolve_function_call(statement, node, procedure);
    case SqlNodeKind::node_coalesce:
        return resolve_coalesce(statement, node, procedure);
    case SqlNodeKind::node_context_variable:
        check_context_variable(statement, node);
        return node;
    case SqlNodeKind::node_constant:
        return resolve_literal(statement, node, nullptr);
    case SqlNodeKind::node_collate:
        return resolve_collate(statement, node, procedure);
    case SqlNodeKind::node_domain_value:
        return resolve_domain_value(statement, node);
    default:
        break;
    }
    if (is_aggregate(node->kind)) {
        const SemCompileState* state = SEM_state(statement);
        if (procedure)
            invalid_command();
        if (state->in_where || !(state->in_select_list || state->in_having || state->in_group_by || state->in_order))
            DSQL_post_sql_error(-104, qel_dsql_agg_ref_err);
    }
    if (is_comparison(node->kind) && node->count == 2 && node->children()[1].as_node()) {
        const SqlNodeKind right = node->children()[1].node->kind;
        if (right == SqlNodeKind::node_list)
            return expand_in_list(statement, node, procedure);
        if (right == SqlNodeKind::node_select_expression)
            return resolve_quantified(statement, node, procedure);
    }
    if (node->kind == SqlNodeKind::node_select_expression)
        return resolve_subquery_value(statement, node, procedure);
    if (node->kind == SqlNodeKind::node_exists || node->kind == SqlNodeKind::node_singular)
        return resolve_exists(statement, node, procedure);
    SqlNode* resolved = resolve_children(statement, node, procedure);
    type_parameters(resolved);
    if (resolved->kind == SqlNodeKind::node_join)
        flag_outer_sides(resolved);
    return resolved;
}

bool SEM_set_parameter_type(SqlNode* expression, SqlNode* model, bool text) {
    if (!expression || !model)
        return false;
    if (expression->kind == SqlNodeKind::node_parameter) {
        ValueDescriptor type;
        NODE_describe(&type, model);
        if (text && type.dtype == DT_CHAR) {
            type.dtype = DT_VARCHAR;
            type.length = static_cast<uint16_t>(type.length + 2);
        } else if (text && type.dtype != DT_VARCHAR && type.dtype != DT_CSTRING) {
            type = ValueDescriptor{};
            type.dtype = DT_VARCHAR;
            type.length = 32;
            type.sub_type = CS_ATTACHMENT;
        }
        set_parameter_type(expression, type, model);
        return true;
    }
    if (!is_arithmetic(expression->kind))
        return false;
    bool met = false;
    for (SqlChild& slot : expression->slots()) {
        if (slot.type == SqlChildType::node && SEM_set_parameter_type(slot.node, model, text))
            met = true;
    }
    return met;
}

}  // namespace Kolvane
