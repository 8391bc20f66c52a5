// sem_pass.cpp: the semantic pass: contexts, column resolution with its
// ambiguity and dialect rules, IN list expansion, and the SELECT and
// INSERT statements.
#include "sql/semantic/sem_pass.h"

#include "sql/semantic/result_types.h"

#include <iterator>
#include <string>
#include <vector>

#include "common/errors/status_vector.h"
#include "engine/data/values/data_types.h"
#include "sql/base/node_make.h"
#include "sql/base/sql_errors.h"
#include "sql/base/sql_strings.h"

namespace Kolvane {

namespace {

// The position text that ends "not found" errors.
std::string position_text(const SqlNode* node) {
    if (!node || !node->line)
        return "At unknown line and column.";
    return "At line " + std::to_string(node->line) + ", column " + std::to_string(node->column) + ".";
}

std::string_view trimmed(const SqlString* text) {
    if (!text)
        return {};
    std::string_view view = text->view();
    while (!view.empty() && view.back() == ' ')
        view.remove_suffix(1);
    return view;
}

std::string_view context_name(const SqlQueryContext* context) {
    if (context->relation)
        return trimmed(context->relation->name);
    if (context->procedure)
        return trimmed(context->procedure->name);
    return {};
}

bool is_comparison(SqlNodeKind kind) {
    return (kind >= SqlNodeKind::node_eql && kind <= SqlNodeKind::node_lss) ||
           (kind >= SqlNodeKind::node_eql_any && kind <= SqlNodeKind::node_lss_any) ||
           (kind >= SqlNodeKind::node_eql_all && kind <= SqlNodeKind::node_lss_all);
}

// The plain comparison of a comparison kind (= for = ANY and = ALL).
SqlNodeKind plain_comparison(SqlNodeKind kind) {
    const auto code = static_cast<int32_t>(kind);
    if (kind >= SqlNodeKind::node_eql_all)
        return static_cast<SqlNodeKind>(code - static_cast<int32_t>(SqlNodeKind::node_eql_all) +
                                        static_cast<int32_t>(SqlNodeKind::node_eql));
    if (kind >= SqlNodeKind::node_eql_any)
        return static_cast<SqlNodeKind>(code - static_cast<int32_t>(SqlNodeKind::node_eql_any) +
                                        static_cast<int32_t>(SqlNodeKind::node_eql));
    return kind;
}

[[noreturn]] void unsupported_construct() {
    DSQL_post_sql_error(-901, qel_dsql_command_err, {STATUS_ARG_CODE, qel_dsql_construct_err});
}

bool is_aggregate(SqlNodeKind kind) {
    return (kind >= SqlNodeKind::node_avg && kind <= SqlNodeKind::node_count) || kind == SqlNodeKind::node_avg2 ||
           kind == SqlNodeKind::node_sum2;
}

// Whether the tree holds an aggregate function of its own query level.
bool holds_aggregate(const SqlNode* node) {
    if (!node)
        return false;
    if (is_aggregate(node->kind))
        return true;
    for (const SqlChild& slot : node->slots()) {
        // A sub-query's aggregates are its own level's.
        if (slot.type == SqlChildType::node && slot.node->kind != SqlNodeKind::node_rse && holds_aggregate(slot.node))
            return true;
    }
    return false;
}

[[noreturn]] void invalid_column_reference() {
    DSQL_post_sql_error(-104, qel_dsql_command_err, {STATUS_ARG_CODE, qel_field_ref_err});
}

const SqlNode* looked_through(const SqlNode* node) {
    while (node && node->count == 2) {
        if (node->kind == SqlNodeKind::node_cast)
            node = node->children()[1].as_node();
        else if (node->kind == SqlNodeKind::node_alias)
            node = node->children()[0].as_node();
        else
            break;
    }
    return node;
}

}  // namespace

// Two resolved expressions compute the same value: same kinds, children and
// flags, CAST and alias looked through, constants by type and bytes.
bool SEM_equal(const SqlNode* left, const SqlNode* right) {
    left = looked_through(left);
    right = looked_through(right);
    if (!left || !right)
        return left == right;
    if (left->kind != right->kind || left->count != right->count || left->flags != right->flags)
        return false;
    if (left->kind == SqlNodeKind::node_constant &&
        (left->descriptor.dtype != right->descriptor.dtype || left->descriptor.scale != right->descriptor.scale ||
         left->descriptor.length != right->descriptor.length))
        return false;
    for (size_t i = 0; i < left->count; ++i) {
        const SqlChild& a = left->children()[i];
        const SqlChild& b = right->children()[i];
        if (a.type != b.type)
            return false;
        switch (a.type) {
        case SqlChildType::empty:
            break;
        case SqlChildType::node:
            if (!SEM_equal(a.node, b.node))
                return false;
            break;
        case SqlChildType::string:
            if (a.string->view() != b.string->view())
                return false;
            break;
        case SqlChildType::integer:
            if (a.integer != b.integer)
                return false;
            break;
        case SqlChildType::field:
            if (a.field != b.field)
                return false;
            break;
        case SqlChildType::record:
            if (a.record != b.record)
                return false;
            break;
        }
    }
    return true;
}

namespace {

[[noreturn]] void column_unknown(std::string_view qualifier, std::string_view name, const SqlNode* node) {
    std::string text = qualifier.empty() ? std::string(name)
                                         : std::string(qualifier.substr(0, 31)) + "." + std::string(name.substr(0, 31));
    const std::string where = position_text(node);
    DSQL_post_sql_error(-206, qel_dsql_field_err,
                        {STATUS_ARG_STRING, STATUS_word(text.c_str()), STATUS_ARG_CODE, qel_random, STATUS_ARG_STRING,
                         STATUS_word(where.c_str())});
}

[[noreturn]] void invalid_command() { DSQL_post_sql_error(-104, qel_dsql_command_err); }

// Context variables and the bodies they may stand in (0: anywhere).
struct ContextVariableRow {
    const char* name;
    uint16_t flags;  // SEM_STATE_* bits, one of which the statement must have
};
constexpr ContextVariableRow kContextVariables[] = {
    {"", 0},
    {"CURRENT_CONNECTION", 0},
    {"CURRENT_TRANSACTION", 0},
    {"VTDCODE", SEM_STATE_PROCEDURE},
    {"SQLCODE", SEM_STATE_PROCEDURE},
    {"ROW_COUNT", SEM_STATE_PROCEDURE},
    {"INSERTING/UPDATING/DELETING", SEM_STATE_TRIGGER},
};

[[noreturn]] void token_unknown(const char* text) {
    DSQL_post_sql_error(-104, qel_token_err, {STATUS_ARG_STRING, STATUS_word(text)});
}

void check_context_variable(SqlStatement* statement, const SqlNode* node) {
    // The variable's number, as an integer constant.
    const SqlChild& slot = node->children()[0];
    const SqlNode* number = slot.as_node();
    const int64_t index = number                               ? number->children()[0].integer
                          : slot.type == SqlChildType::integer ? slot.integer
                                                               : 0;
    if (index < 1 || index >= static_cast<int64_t>(std::size(kContextVariables)))
        invalid_command();
    const ContextVariableRow& row = kContextVariables[index];
    if (row.flags && !(row.flags & SEM_state(statement)->flags))
        token_unknown(row.name);
}

SqlNode* resolve_children(SqlStatement* statement, SqlNode* node, bool procedure);

// A "?" marker: a new parameter of the send message (with its null
// indicator) whose first reference is the node standing for it.
SqlNode* new_parameter(SqlStatement* statement, const SqlNode* node) {
    if (!statement->send) {
        statement->send = static_cast<SqlMessage*>(ALLD_allocate_zeroed(sizeof(SqlMessage), kSqlBlockMessage));
        statement->send->number = 0;
    }
    SqlNode* copy = NODE_new(SqlNodeKind::node_parameter, 1);
    copy->line = node->line;
    copy->column = node->column;
    copy->children()[0] = node->children()[0];
    // The marker's number is its SQLDA index, so a marker resolved twice
    // (COALESCE describes its values from a second copy) stays one
    // parameter of the message.
    const SqlChild& number = node->children()[0];
    const auto index = static_cast<uint16_t>(number.type == SqlChildType::integer ? number.integer : 0);
    SqlParameter* parameter = MESSAGE_add_parameter(statement->send, true, true, index);
    if (!parameter->references[0])
        parameter->references[0] = copy;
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

void pop_contexts_to(SemCompileState* state, SqlStack mark);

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
        if (element && element->kind == SqlNodeKind::node_parameter) {
            element->descriptor = type;
            element->descriptor.flags |= SQL_DESC_NULLABLE;
        }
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
    SqlNode* copy = NODE_new(node->kind, simple ? 3 : 2);
    copy->line = node->line;
    copy->column = node->column;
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
    SqlNode* copy = NODE_new(SqlNodeKind::node_coalesce, 2);
    copy->line = node->line;
    copy->column = node->column;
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
    if (copy->children()[0].type == SqlChildType::field)
        NODE_describe_field(&copy->descriptor, copy->children()[0].field);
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
        if (argument->kind == SqlNodeKind::node_parameter) {
            argument->descriptor = declared->children()[i].node->descriptor;
            argument->descriptor.flags |= SQL_DESC_NULLABLE;
        }
    }
    return copy;
}

// DB_KEY: of the stream the qualifier names, or of the only stream.
SqlNode* resolve_dbkey(SqlStatement* statement, const SqlNode* node) {
    const SemCompileState* state = SEM_state(statement);
    const std::string_view qualifier = trimmed(node->children()[0].as_string());
    SqlQueryContext* found = nullptr;
    size_t streams = 0;
    for (SqlStackCell* cell = state->contexts; cell; cell = cell->next) {
        auto* context = static_cast<SqlQueryContext*>(cell->object);
        ++streams;
        if (qualifier.empty())
            found = context;
        else if (!found && context->relation &&
                 (qualifier == trimmed(context->relation->name) || qualifier == trimmed(context->alias)))
            found = context;
    }
    if (!found || (qualifier.empty() && streams != 1))
        column_unknown(qualifier, "DB_KEY", node);
    SqlNode* ref = NODE_new(SqlNodeKind::node_context_ref, 1);
    ref->set_record(0, found);
    SqlNode* dbkey = NODE_new(SqlNodeKind::node_dbkey, 1);
    dbkey->set_node(0, ref);
    return dbkey;
}

// A copy of node whose node children are resolved in order.
SqlNode* resolve_children(SqlStatement* statement, SqlNode* node, bool procedure) {
    SqlNode* copy = NODE_new(node->kind, node->count);
    copy->descriptor = node->descriptor;
    copy->line = node->line;
    copy->column = node->column;
    copy->flags = node->flags;
    for (size_t i = 0; i < node->count; ++i) {
        const SqlChild& slot = node->children()[i];
        if (slot.type == SqlChildType::node)
            copy->set_node(i, SEM_expression(statement, slot.node, procedure));
        else
            copy->children()[i] = slot;
    }
    return copy;
}

// x IN (a, b, ...) as the chain of one plain comparison per value, left
// nested in list order: OR for the plain and ANY forms, AND for ALL (every
// value must compare).
SqlNode* expand_in_list(SqlStatement* statement, SqlNode* node, bool procedure) {
    const bool every = node->kind >= SqlNodeKind::node_eql_all && node->kind <= SqlNodeKind::node_lss_all;
    SqlNode* list = node->children()[1].node;
    if (list->count > kSemMaxInList) {
        DSQL_post_sql_error(
            -901, qel_imp_exc,
            {STATUS_ARG_STRING, STATUS_word("too many values (more than 1500) in member list to match against")});
    }
    SqlNode* chain = nullptr;
    for (size_t i = 0; i < list->count; ++i) {
        SqlNode* compare = NODE_new(plain_comparison(node->kind), 2);
        compare->line = node->line;
        compare->column = node->column;
        compare->children()[0] = node->children()[0];
        compare->children()[1] = list->children()[i];
        if (!chain) {
            chain = compare;
            continue;
        }
        SqlNode* either = NODE_new(every ? SqlNodeKind::node_and : SqlNodeKind::node_or, 2);
        either->set_node(0, chain);
        either->set_node(1, compare);
        chain = either;
    }
    if (!chain)
        invalid_command();
    return SEM_expression(statement, chain, procedure);
}

// A dialect 1 client cannot see the types dialect 3 brought.
void check_dialect_type(const SqlStatement* statement, const SqlField* field) {
    if (statement->client_dialect > 1)
        return;
    const char* type = nullptr;
    if (field->dtype == DT_DATE)
        type = "DATE";
    else if (field->dtype == DT_TIME)
        type = "TIME";
    else if (field->dtype == DT_BIGINT)
        type = "BIGINT";
    if (!type)
        return;
    const std::string name(trimmed(field->name));
    DSQL_post_sql_error(
        -206, qel_dsql_field_err,
        {STATUS_ARG_STRING, STATUS_word(name.c_str()), STATUS_ARG_CODE, qel_sql_dialect_datatype_unsupport,
         STATUS_ARG_NUMBER, static_cast<QEL_STATUS>(statement->client_dialect), STATUS_ARG_STRING, STATUS_word(type)});
}

SqlField* find_column(const SqlQueryContext* context, std::string_view name) {
    SqlField* field = context->relation ? context->relation->fields : context->procedure->outputs;
    for (; field; field = field->next) {
        if (trimmed(field->name) == name)
            return field;
    }
    return nullptr;
}

// Several streams hold the column: an error in dialect 3, else a warning.
void report_ambiguity(const SqlStatement* statement, const std::vector<SqlQueryContext*>& candidates,
                      std::string_view name) {
    // Candidates were met from the most recent stream; the text names them
    // in the order they were written, tables and views before procedures.
    std::vector<std::string> items;
    for (int pass = 0; pass < 2; ++pass) {
        for (auto it = candidates.rbegin(); it != candidates.rend(); ++it) {
            const SqlQueryContext* context = *it;
            if ((pass == 0) != (context->relation != nullptr))
                continue;
            std::string item = context->procedure                          ? "procedure "
                               : (context->relation->flags & SQL_REL_VIEW) ? "view "
                                                                           : "table ";
            items.push_back(item + std::string(context_name(context)));
        }
    }
    std::string rest;
    for (size_t i = 1; i < items.size() && rest.size() <= 974; ++i)
        rest += (i >= 2 ? " and " : "") + items[i];
    const std::string column(name);
    std::initializer_list<QEL_STATUS> arguments = {STATUS_ARG_STRING, STATUS_word(items[0].c_str()),
                                                   STATUS_ARG_STRING, STATUS_word(rest.c_str()),
                                                   STATUS_ARG_STRING, STATUS_word(column.c_str())};
    if (statement->client_dialect >= 3)
        DSQL_post_sql_error(-204, qel_dsql_ambiguous_field_name, arguments);
    DSQL_post_warning(qel_sqlwarn, {STATUS_ARG_NUMBER, 204, STATUS_ARG_CODE, qel_dsql_ambiguous_field_name,
                                    STATUS_ARG_STRING, STATUS_word(items[0].c_str()), STATUS_ARG_STRING,
                                    STATUS_word(rest.c_str()), STATUS_ARG_STRING, STATUS_word(column.c_str())});
}

void pop_contexts_to(SemCompileState* state, SqlStack mark) {
    while (state->contexts && state->contexts != mark)
        ALLD_stack_pop(&state->contexts);
}

}  // namespace

SemCompileState* SEM_state(SqlStatement* statement) {
    if (!statement->semantic_words[0])
        statement->semantic_words[0] = ALLD_allocate_zeroed(sizeof(SemCompileState), kSqlBlockNode);
    return static_cast<SemCompileState*>(statement->semantic_words[0]);
}

SqlQueryContext* SEM_make_context(SqlStatement* statement, SqlNode* reference) {
    SemCompileState* state = SEM_state(statement);
    const bool is_procedure = reference->kind == SqlNodeKind::node_procedure_name;
    const bool with_inputs = is_procedure && reference->children()[2].type == SqlChildType::node;
    const std::string name(trimmed(reference->children()[0].as_string()));
    SqlRelation* relation = nullptr;
    SqlProcedure* procedure = nullptr;
    if (!with_inputs)
        relation = CATALOG_relation(statement, name);
    if (!relation && is_procedure)
        procedure = CATALOG_procedure(statement, name);
    const std::string where = position_text(reference);
    if (!relation && !procedure) {
        DSQL_post_sql_error(-204, with_inputs ? qel_dsql_procedure_err : qel_dsql_relation_err,
                            {STATUS_ARG_STRING, STATUS_word(name.c_str()), STATUS_ARG_CODE, qel_random,
                             STATUS_ARG_STRING, STATUS_word(where.c_str())});
    }
    if (procedure && procedure->output_count == 0) {
        DSQL_post_sql_error(-84, qel_dsql_procedure_use_err,
                            {STATUS_ARG_STRING, STATUS_word(name.c_str()), STATUS_ARG_CODE, qel_random,
                             STATUS_ARG_STRING, STATUS_word(where.c_str())});
    }
    auto* context = static_cast<SqlQueryContext*>(ALLD_allocate_zeroed(sizeof(SqlQueryContext), kSqlBlockNode));
    context->statement = statement;
    context->relation = relation;
    context->procedure = procedure;
    context->alias = reference->children()[1].as_string();
    context->number = state->context_counter++;
    context->scope_level = state->scope_level;
    if (context->alias) {
        const std::string_view alias = trimmed(context->alias);
        for (SqlStackCell* cell = state->contexts; cell; cell = cell->next) {
            auto* other = static_cast<SqlQueryContext*>(cell->object);
            if (other->scope_level != context->scope_level)
                continue;
            const std::string_view other_name = other->alias ? trimmed(other->alias) : context_name(other);
            if (other_name != alias)
                continue;
            const QEL_STATUS code = other->alias       ? qel_alias_conflict_err
                                    : other->procedure ? qel_procedure_conflict_error
                                                       : qel_relation_conflict_err;
            const std::string text(alias);
            DSQL_post_sql_error(-204, code, {STATUS_ARG_STRING, STATUS_word(text.c_str())});
        }
    }
    if (procedure) {
        // Rows of a selectable procedure are fetched one at a time.
        if (context->scope_level == 1)
            statement->flags |= SQL_STMT_NO_BATCH;
        SqlNode* inputs = reference->children()[2].as_node();
        const size_t given = inputs ? inputs->count : 0;
        if (!(state->flags & SEM_STATE_PROCEDURE) && given != procedure->input_count)
            DSQL_post_error(qel_prcmismat, {STATUS_ARG_STRING, STATUS_word(name.c_str())});
        context->procedure_inputs = inputs ? SEM_expression(statement, inputs, false) : nullptr;
    }
    ALLD_stack_push(context, &state->contexts);
    return context;
}

SqlNode* SEM_field(SqlStatement* statement, SqlNode* name_node, bool list) {
    SemCompileState* state = SEM_state(statement);
    SqlNode* subscripts = nullptr;
    SqlNode* field_name = name_node;
    if (name_node->kind == SqlNodeKind::node_array_element) {
        field_name = name_node->children()[0].node;
        subscripts = name_node->children()[1].as_node();
    }
    const std::string_view qualifier = trimmed(field_name->children()[0].as_string());
    const std::string_view name = trimmed(field_name->children()[1].as_string());
    std::vector<SqlQueryContext*> candidates;
    SqlField* chosen = nullptr;
    SqlQueryContext* chosen_context = nullptr;
    for (SqlStackCell* cell = state->contexts; cell; cell = cell->next) {
        auto* context = static_cast<SqlQueryContext*>(cell->object);
        if (!context->relation && !context->procedure)
            continue;
        if (qualifier.empty()) {
            if (context->scope_level != state->scope_level)
                continue;
        } else {
            const std::string_view alias = trimmed(context->alias);
            if (qualifier != context_name(context) && qualifier != alias)
                continue;
        }
        if (list && name.empty()) {
            SqlNode* all = NODE_new(SqlNodeKind::node_context_ref, 1);
            all->set_record(0, context);
            return all;
        }
        SqlField* field = find_column(context, name);
        if (!qualifier.empty() && !field)
            break;
        if (!field)
            continue;
        if (!chosen) {
            chosen = field;
            chosen_context = context;
        }
        candidates.push_back(context);
        if (!qualifier.empty())
            break;
    }
    if (!chosen)
        column_unknown(qualifier, name, field_name);
    check_dialect_type(statement, chosen);
    if (candidates.size() > 1)
        report_ambiguity(statement, candidates, name);
    SqlNode* resolved_subscripts = subscripts ? SEM_expression(statement, subscripts, false) : nullptr;
    return NODE_make_field_ref(chosen_context, chosen_context->flags & SQL_CONTEXT_OUTER_NULLS, chosen,
                               resolved_subscripts);
}

namespace {

bool is_procedure_definition(SqlNodeKind kind) {
    return kind == SqlNodeKind::node_create_procedure || kind == SqlNodeKind::node_alter_procedure ||
           kind == SqlNodeKind::node_recreate_procedure || kind == SqlNodeKind::node_create_or_alter_procedure;
}

bool is_trigger_definition(SqlNodeKind kind) {
    return kind == SqlNodeKind::node_create_trigger || kind == SqlNodeKind::node_alter_trigger ||
           kind == SqlNodeKind::node_create_or_alter_trigger;
}

// The variable named in a list of node_column_definition, or null.
SqlField* find_declared(const SqlNode* list, std::string_view name, int16_t* position) {
    for (size_t i = 0; list && i < list->count; ++i) {
        const SqlNode* definition = list->children()[i].as_node();
        if (!definition || definition->kind != SqlNodeKind::node_column_definition)
            continue;
        SqlField* field = definition->children()[0].type == SqlChildType::field ? definition->children()[0].field
                                                                                : nullptr;
        if (field && trimmed(field->name) == name) {
            *position = static_cast<int16_t>(i);
            return field;
        }
    }
    return nullptr;
}

}  // namespace

SqlNode* SEM_variable(SqlStatement* statement, SqlNode* name_node) {
    const SemCompileState* state = SEM_state(statement);
    const bool qualified = name_node->kind == SqlNodeKind::node_field_name && name_node->children()[0].as_string();
    if (qualified) {
        if (state->flags & SEM_STATE_TRIGGER)
            return SEM_field(statement, name_node, false);
        column_unknown(trimmed(name_node->children()[0].as_string()), trimmed(name_node->children()[1].as_string()),
                       name_node);
    }
    SqlString* text = name_node->children()[name_node->kind == SqlNodeKind::node_field_name ? 1 : 0].as_string();
    const std::string_view name = trimmed(text);
    const SqlNode* definition = statement->ddl_node;
    // Where a body's variables are declared, in the order they are searched.
    const SqlNode* lists[3] = {};
    if (definition && is_procedure_definition(definition->kind)) {
        for (int i = 0; i < 3; ++i)
            lists[i] = definition->children()[1 + i].as_node();
    } else if (definition && is_trigger_definition(definition->kind)) {
        const SqlNode* body = definition->children()[5].as_node();
        lists[2] = body && body->kind == SqlNodeKind::node_block ? body->children()[0].as_node() : nullptr;
    }
    for (int16_t kind = 0; kind < 3; ++kind) {
        int16_t position = 0;
        if (SqlField* field = find_declared(lists[kind], name, &position))
            return NODE_new_variable(field, text, kind, position, 0, 0);
    }
    column_unknown({}, name, name_node);
}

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
        ref->set_record(0, SEM_make_context(statement, node));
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
        return node;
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
        type.flags |= SQL_DESC_NULLABLE;
        type.address = nullptr;
        expression->descriptor = type;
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

namespace {

// The select list with "*" and "Q.*" expanded into the streams' columns.
SqlNode* resolve_select_list(SqlStatement* statement, SqlNode* list, SqlNode* streams) {
    SemCompileState* state = SEM_state(statement);
    SqlStack items = nullptr;
    auto push_all = [&](const SqlQueryContext* context) {
        SqlField* field = context->relation ? context->relation->fields : context->procedure->outputs;
        for (; field; field = field->next) {
            check_dialect_type(statement, field);
            ALLD_stack_push(NODE_make_field_ref(const_cast<SqlQueryContext*>(context),
                                                context->flags & SQL_CONTEXT_OUTER_NULLS, field, nullptr),
                            &items);
        }
    };
    ++state->in_select_list;
    if (!list) {
        for (size_t i = 0; i < streams->count; ++i) {
            const SqlNode* stream = streams->children()[i].as_node();
            if (stream && stream->kind == SqlNodeKind::node_context_ref)
                push_all(static_cast<const SqlQueryContext*>(stream->children()[0].record));
        }
    } else {
        for (size_t i = 0; i < list->count; ++i) {
            SqlNode* item = list->children()[i].as_node();
            if (item && item->kind == SqlNodeKind::node_field_name && !item->children()[1].as_string()) {
                SqlNode* all = SEM_field(statement, item, true);
                push_all(static_cast<const SqlQueryContext*>(all->children()[0].record));
                continue;
            }
            ALLD_stack_push(SEM_expression(statement, item, false), &items);
        }
    }
    --state->in_select_list;
    return NODE_list_from_stack(&items);
}

}  // namespace

namespace {

// The grouping items: expressions, or positions in the select list as
// written.  Positions need a written list, and no item may aggregate.
SqlNode* resolve_group_by(SqlStatement* statement, SqlNode* group_by, SqlNode* written_list) {
    SqlNode* items = NODE_new(SqlNodeKind::node_list, group_by->count);
    for (size_t i = 0; i < group_by->count; ++i) {
        SqlNode* item = group_by->children()[i].node;
        if (item->kind == SqlNodeKind::node_position_ref) {
            // Under "*" the position names no written item: refused as an
            // ORDER BY position is there.
            if (!written_list)
                DSQL_post_sql_error(-104, qel_dsql_command_err, {STATUS_ARG_CODE, qel_order_by_err});
            const int64_t position = item->children()[0].integer;
            if (position < 1 || position > written_list->count)
                DSQL_post_sql_error(-104, qel_dsql_command_err, {STATUS_ARG_CODE, qel_field_aggregate_err});
            item = written_list->children()[position - 1].node;
        }
        // Aggregates are resolved here only to be refused as grouping items.
        ++SEM_state(statement)->in_group_by;
        SqlNode* resolved = SEM_expression(statement, item, false);
        --SEM_state(statement)->in_group_by;
        if (holds_aggregate(resolved))
            invalid_column_reference();
        items->set_node(i, resolved);
    }
    return items;
}

// Replaces what an aggregated query reads of its streams by references to
// the aggregate context's map: GROUP BY expressions and aggregates become
// map entries; any other column of the query's level is refused.
struct Remapper {
    SqlQueryContext* aggregate;
    SqlNode* group_by;  // or null
    uint16_t level;

    SqlNode* reference(SqlNode* expression) {
        SqlMapEntry** tail = &aggregate->map;
        uint16_t position = 0;
        for (; *tail; tail = &(*tail)->next, ++position) {
            if (SEM_equal((*tail)->expression, expression))
                break;
        }
        if (!*tail) {
            *tail = static_cast<SqlMapEntry*>(ALLD_allocate_zeroed(sizeof(SqlMapEntry), kSqlBlockNode));
            (*tail)->expression = expression;
            (*tail)->position = position;
        }
        SqlNode* ref = NODE_new(SqlNodeKind::node_map_ref, 2);
        ref->set_record(0, aggregate);
        ref->set_record(1, *tail);
        ref->descriptor = expression->descriptor;
        return ref;
    }

    bool grouped(const SqlNode* node) const {
        for (size_t i = 0; group_by && i < group_by->count; ++i) {
            if (SEM_equal(group_by->children()[i].node, node))
                return true;
        }
        return false;
    }

    // Inside a sub-query (nested) only this level's columns are mapped: the
    // sub-query's aggregates are its own.
    SqlNode* remap(SqlNode* node, bool nested = false) {
        if (!node || node->kind == SqlNodeKind::node_constant)
            return node;
        if ((!nested || !holds_aggregate(node)) && grouped(node))
            return reference(node);
        if (!nested && is_aggregate(node->kind))
            return reference(node);
        if (node->kind == SqlNodeKind::node_field) {
            const auto* context = static_cast<const SqlQueryContext*>(node->children()[0].record);
            if (context->scope_level == level)
                invalid_column_reference();
            return node;
        }
        SqlNode* copy = NODE_new(node->kind, node->count);
        copy->descriptor = node->descriptor;
        copy->flags = node->flags;
        copy->line = node->line;
        copy->column = node->column;
        for (size_t i = 0; i < node->count; ++i) {
            const SqlChild& slot = node->children()[i];
            if (slot.type == SqlChildType::node)
                copy->set_node(i, remap(slot.node, nested || slot.node->kind == SqlNodeKind::node_rse));
            else
                copy->children()[i] = slot;
        }
        return copy;
    }
};

// The aggregated form of a resolved query: an outer node_rse over one
// node_aggregate whose inner node_rse keeps the streams, WHERE and PLAN.
SqlNode* aggregate_query(SqlStatement* statement, SqlNode* rse, SqlNode* written_list, const SqlChild* parts) {
    SemCompileState* state = SEM_state(statement);
    SqlNode* group_by = parts[5].as_node() ? resolve_group_by(statement, parts[5].node, written_list) : nullptr;
    auto* context = static_cast<SqlQueryContext*>(ALLD_allocate_zeroed(sizeof(SqlQueryContext), kSqlBlockNode));
    context->statement = statement;
    context->number = state->context_counter++;
    context->scope_level = state->scope_level;
    Remapper remapper{context, group_by, state->scope_level};
    SqlNode* outer = NODE_new(SqlNodeKind::node_rse, 10);
    SqlNode* aggregate = NODE_new(SqlNodeKind::node_aggregate, 3);
    SqlNode* aggregate_ref = NODE_new(SqlNodeKind::node_context_ref, 1);
    aggregate_ref->set_record(0, context);
    aggregate->set_node(0, aggregate_ref);
    aggregate->set_node(1, group_by);
    aggregate->set_node(2, rse);
    SqlNode* streams = NODE_new(SqlNodeKind::node_list, 1);
    streams->set_node(0, aggregate);
    outer->set_node(0, streams);
    outer->set_node(4, remapper.remap(rse->children()[4].node));
    outer->set_node(2, remapper.remap(rse->children()[2].as_node()));
    outer->set_node(3, remapper.remap(rse->children()[3].as_node()));
    rse->set_empty(2);
    rse->set_empty(3);
    if (SqlNode* having = parts[6].as_node()) {
        ++state->in_having;
        SqlNode* resolved = SEM_expression(statement, having, false);
        --state->in_having;
        outer->set_node(1, remapper.remap(resolved));
    }
    // FIRST and SKIP apply to the groups.
    outer->children()[5] = rse->children()[5];
    outer->children()[8] = rse->children()[8];
    rse->set_empty(5);
    rse->set_empty(8);
    ALLD_stack_push(context, &state->contexts);
    return outer;
}

[[noreturn]] void invalid_order_by() {
    DSQL_post_sql_error(-104, qel_dsql_command_err, {STATUS_ARG_CODE, qel_order_by_err});
}

// The position an ORDER BY value names (an integer constant, possibly under
// COLLATE), or 0 when it is no position.
int64_t order_position(const SqlNode* value) {
    if (value && value->kind == SqlNodeKind::node_collate)
        value = value->children()[1].as_node();
    if (value && value->kind == SqlNodeKind::node_constant && value->descriptor.dtype == DT_INTEGER &&
        value->children()[0].type == SqlChildType::integer)
        return value->children()[0].integer == 0 ? -1 : value->children()[0].integer;
    return 0;
}

SqlNode* order_item(const SqlNode* item, SqlNode* value) {
    SqlNode* copy = NODE_new(SqlNodeKind::node_order_item, 3);
    copy->line = item->line;
    copy->column = item->column;
    copy->set_node(0, value);
    copy->children()[1] = item->children()[1];
    copy->children()[2] = item->children()[2];
    return copy;
}

// ORDER BY of a query: positions in the select list as written, or
// expressions.
SqlNode* resolve_order_by(SqlStatement* statement, SqlNode* order_by, SqlNode* written_list) {
    SemCompileState* state = SEM_state(statement);
    SqlNode* items = NODE_new(SqlNodeKind::node_list, order_by->count);
    ++state->in_order;
    for (size_t i = 0; i < order_by->count; ++i) {
        const SqlNode* item = order_by->children()[i].node;
        SqlNode* value = item->children()[0].as_node();
        if (const int64_t position = order_position(value)) {
            if (!written_list || position < 1 || position > written_list->count)
                invalid_order_by();
            value = written_list->children()[position - 1].node;
        }
        items->set_node(i, order_item(item, SEM_expression(statement, value, false)));
    }
    --state->in_order;
    return items;
}

// A union: each branch resolved on its own, item counts and types checked
// against the first branch, the select list made of references to the
// union context's map.
SqlNode* resolve_union(SqlStatement* statement, SqlNode* list, SqlNode* order_by) {
    SemCompileState* state = SEM_state(statement);
    SqlNode* branches = NODE_new(SqlNodeKind::node_union_streams, list->count);
    for (size_t i = 0; i < list->count; ++i) {
        const SqlStack mark = state->contexts;
        --state->scope_level;  // each branch is a query of the union's own level
        branches->set_node(i, SEM_query(statement, list->children()[i].node, nullptr, false));
        ++state->scope_level;
        while (state->contexts && state->contexts != mark)
            ALLD_stack_push(ALLD_stack_pop(&state->contexts), &state->union_contexts);
    }
    auto* context = static_cast<SqlQueryContext*>(ALLD_allocate_zeroed(sizeof(SqlQueryContext), kSqlBlockNode));
    context->statement = statement;
    context->number = state->context_counter++;
    context->scope_level = state->scope_level;
    SqlNode* first = branches->children()[0].node->children()[4].node;
    for (size_t i = 1; i < list->count; ++i) {
        SqlNode* items = branches->children()[i].node->children()[4].node;
        if (items->count != first->count)
            DSQL_post_sql_error(-104, qel_dsql_command_err, {STATUS_ARG_CODE, qel_dsql_count_mismatch});
        for (size_t j = 0; j < items->count; ++j) {
            SqlNode* model = first->children()[j].node;
            ValueDescriptor expected, got;
            NODE_describe(&expected, model);
            NODE_describe(&got, items->children()[j].node);
            if (expected.dtype != got.dtype || expected.length != got.length)
                DSQL_post_sql_error(-104, qel_dsql_command_err, {STATUS_ARG_CODE, qel_dsql_datatype_err});
            if (got.flags & SQL_DESC_NULLABLE)
                model->descriptor.flags |= SQL_DESC_NULLABLE;
        }
    }
    SqlNode* select_list = NODE_new(SqlNodeKind::node_list, first->count);
    SqlMapEntry** tail = &context->map;
    for (size_t j = 0; j < first->count; ++j) {
        auto* entry = static_cast<SqlMapEntry*>(ALLD_allocate_zeroed(sizeof(SqlMapEntry), kSqlBlockNode));
        entry->expression = first->children()[j].node;
        entry->position = static_cast<uint16_t>(j);
        *tail = entry;
        tail = &entry->next;
        SqlNode* ref = NODE_new(SqlNodeKind::node_map_ref, 2);
        ref->set_record(0, context);
        ref->set_record(1, entry);
        NODE_describe(&ref->descriptor, entry->expression);
        select_list->set_node(j, ref);
    }
    SqlNode* rse = NODE_new(SqlNodeKind::node_rse, 10);
    rse->set_node(0, branches);
    rse->set_node(4, select_list);
    if (order_by) {
        SqlNode* items = NODE_new(SqlNodeKind::node_list, order_by->count);
        for (size_t i = 0; i < order_by->count; ++i) {
            const SqlNode* item = order_by->children()[i].node;
            const int64_t position = order_position(item->children()[0].as_node());
            if (position < 1 || position > select_list->count)
                invalid_order_by();
            items->set_node(i, order_item(item, select_list->children()[position - 1].node));
        }
        rse->set_node(2, items);
    }
    if (!(list->flags & 0x1))
        rse->set_node(3, select_list);
    return rse;
}

// A FIRST or SKIP value; a "?" there is a 64-bit count for dialect 2 and
// 3 clients, a 32-bit one for older ones.
SqlNode* count_value(SqlStatement* statement, SqlNode* node) {
    SqlNode* value = SEM_expression(statement, node, false);
    if (value && value->kind == SqlNodeKind::node_parameter) {
        const bool wide = statement->client_dialect >= 2;
        value->descriptor = ValueDescriptor{};
        value->descriptor.dtype = wide ? DT_BIGINT : DT_INTEGER;
        value->descriptor.length = wide ? 8 : 4;
        value->descriptor.flags = SQL_DESC_NULLABLE;
    }
    return value;
}

}  // namespace

SqlNode* SEM_query(SqlStatement* statement, SqlNode* select_expression, SqlNode* order_by, bool update_lock) {
    SemCompileState* state = SEM_state(statement);
    ++state->scope_level;
    if (select_expression->kind == SqlNodeKind::node_list && select_expression->count > 1) {
        SqlNode* rse = resolve_union(statement, select_expression, order_by);
        if (update_lock)
            rse->set_integer(9, 1);
        --state->scope_level;
        return rse;
    }
    if (select_expression->kind == SqlNodeKind::node_list)
        select_expression = select_expression->children()[0].node;
    const SqlChild* parts = select_expression->children();
    if (parts[7].as_node())
        unsupported_construct();  // PLAN is not resolved yet
    if (!order_by)
        order_by = parts[8].as_node();
    SqlNode* rse = NODE_new(SqlNodeKind::node_rse, 10);
    SqlNode* from = parts[3].as_node();
    SqlStack streams = nullptr;
    for (size_t i = 0; from && i < from->count; ++i)
        ALLD_stack_push(SEM_expression(statement, from->children()[i].node, false), &streams);
    SqlNode* stream_list = NODE_list_from_stack(&streams);
    rse->set_node(0, stream_list);
    if (SqlNode* first_skip = parts[0].as_node()) {
        rse->set_node(8, count_value(statement, first_skip->children()[0].as_node()));
        rse->set_node(5, count_value(statement, first_skip->children()[1].as_node()));
    }
    ++state->in_where;
    rse->set_node(1, SEM_expression(statement, parts[4].as_node(), false));
    --state->in_where;
    SqlNode* written_list = parts[2].as_node();
    rse->set_node(4, resolve_select_list(statement, written_list, stream_list));
    if (order_by)
        rse->set_node(2, resolve_order_by(statement, order_by, written_list));
    if (parts[1].as_node())
        rse->set_node(3, resolve_select_list(statement, written_list, stream_list));
    if (parts[5].as_node() || parts[6].as_node() || holds_aggregate(rse->children()[4].node) ||
        holds_aggregate(rse->children()[2].as_node()))
        rse = aggregate_query(statement, rse, written_list, parts);
    if (update_lock)
        rse->set_integer(9, 1);
    --state->scope_level;
    return rse;
}

namespace {

// A column of the target of INSERT or UPDATE: qualified only by the
// target's name or alias.
SqlNode* target_column(SqlQueryContext* target, const SqlNode* name) {
    const std::string_view qualifier = trimmed(name->children()[0].as_string());
    const std::string_view column = trimmed(name->children()[1].as_string());
    const bool ours = qualifier.empty() || qualifier == context_name(target) || qualifier == trimmed(target->alias);
    SqlField* field = ours ? find_column(target, column) : nullptr;
    if (!field)
        column_unknown(qualifier, column, name);
    return NODE_make_field_ref(target, false, field, nullptr);
}

// UPDATE and DELETE without a cursor: the target as the one stream of a
// query with the statement's WHERE.
// Its values and condition read the target's columns, also in a body
// (variables are written :NAME there).
SqlNode* resolve_modify(SqlStatement* statement, SqlNode* node) {
    SemCompileState* state = SEM_state(statement);
    const bool update = node->kind == SqlNodeKind::node_update;
    const size_t cursor_slot = update ? 3 : 2;
    if (node->count > cursor_slot && node->children()[cursor_slot].type != SqlChildType::empty)
        unsupported_construct();  // WHERE CURRENT OF is not resolved yet
    statement->type = static_cast<int32_t>(update ? SqlStatementType::STMT_UPDATE : SqlStatementType::STMT_DELETE);
    const SqlStack mark = state->contexts;
    ++state->scope_level;
    SqlQueryContext* target = SEM_make_context(statement, node->children()[0].node);
    auto reference = [&] {
        SqlNode* ref = NODE_new(SqlNodeKind::node_context_ref, 1);
        ref->set_record(0, target);
        return ref;
    };
    SqlNode* rse = NODE_new(SqlNodeKind::node_rse, 10);
    SqlNode* streams = NODE_new(SqlNodeKind::node_list, 1);
    streams->set_node(0, reference());
    rse->set_node(0, streams);
    SqlNode* result = nullptr;
    if (update) {
        SqlNode* written = node->children()[1].as_node();
        SqlNode* assignments = NODE_new(SqlNodeKind::node_list, written ? written->count : 0);
        for (size_t i = 0; written && i < written->count; ++i) {
            const SqlNode* pair = written->children()[i].node;
            SqlNode* assignment = NODE_new(SqlNodeKind::node_assignment, 2);
            assignment->set_node(0, SEM_expression(statement, pair->children()[0].node, false));
            assignment->set_node(1, target_column(target, pair->children()[1].node));
            type_parameters(assignment);
            assignments->set_node(i, assignment);
        }
        rse->set_node(1, SEM_expression(statement, node->children()[2].as_node(), false));
        result = NODE_new(SqlNodeKind::node_modify, 4);
        result->set_node(0, streams->children()[0].node);
        result->set_node(1, reference());
        result->set_node(2, assignments);
        result->set_node(3, rse);
    } else {
        rse->set_node(1, SEM_expression(statement, node->children()[1].as_node(), false));
        result = NODE_new(SqlNodeKind::node_erase, 2);
        result->set_node(0, streams->children()[0].node);
        result->set_node(1, rse);
    }
    --state->scope_level;
    pop_contexts_to(state, mark);
    return result;
}

SqlNode* resolve_insert(SqlStatement* statement, SqlNode* node, bool procedure) {
    SemCompileState* state = SEM_state(statement);
    const SqlStack mark = state->contexts;
    statement->type = static_cast<int32_t>(SqlStatementType::STMT_INSERT);
    SqlNode* store = NODE_new(SqlNodeKind::node_store, 3);
    SqlNode* values = node->children()[2].as_node();
    SqlNode* select = node->children()[3].as_node();
    SqlNode* query = nullptr;
    if (select)
        query = SEM_query(statement, select, nullptr, false);
    SqlNode* resolved_values = values ? SEM_expression(statement, values, procedure) : query->children()[4].node;
    ++state->scope_level;
    SqlQueryContext* target = SEM_make_context(statement, node->children()[0].node);
    --state->scope_level;
    SqlNode* target_ref = NODE_new(SqlNodeKind::node_context_ref, 1);
    target_ref->set_record(0, target);
    std::vector<SqlNode*> columns;
    if (SqlNode* list = node->children()[1].as_node()) {
        for (size_t i = 0; i < list->count; ++i) {
            SqlNode* name = list->children()[i].node;
            columns.push_back(target_column(target, name));
        }
    } else {
        for (SqlField* field = target->relation->fields; field; field = field->next) {
            if (!(field->flags & SQL_FIELD_COMPUTED))
                columns.push_back(NODE_make_field_ref(target, false, field, nullptr));
        }
    }
    if (columns.size() != resolved_values->count)
        DSQL_post_sql_error(-804, qel_dsql_var_count_err);
    SqlNode* assignments = NODE_new(SqlNodeKind::node_list, static_cast<uint16_t>(columns.size()));
    for (size_t i = 0; i < columns.size(); ++i) {
        SqlNode* assignment = NODE_new(SqlNodeKind::node_assignment, 2);
        assignment->set_node(0, resolved_values->children()[i].node);
        assignment->set_node(1, columns[i]);
        SEM_set_parameter_type(resolved_values->children()[i].node, columns[i], false);
        assignments->set_node(i, assignment);
    }
    store->set_node(0, target_ref);
    store->set_node(1, assignments);
    store->set_node(2, query);
    pop_contexts_to(state, mark);
    return store;
}

// EXECUTE PROCEDURE from a client: the procedure looked up, its inputs
// counted and typed, its outputs as parameters of the receive message.
SqlNode* resolve_execute_procedure(SqlStatement* statement, SqlNode* node) {
    const std::string name(trimmed(node->children()[0].as_string()));
    SqlProcedure* procedure = CATALOG_procedure(statement, name);
    if (!procedure)
        DSQL_post_sql_error(-204, qel_dsql_procedure_err, {STATUS_ARG_STRING, STATUS_word(name.c_str())});
    statement->type = static_cast<int32_t>(SqlStatementType::STMT_EXECUTE_PROCEDURE);
    SqlNode* inputs = node->children()[1].as_node();
    const size_t given = inputs ? inputs->count : 0;
    if (given != procedure->input_count)
        DSQL_post_error(qel_prcmismat, {STATUS_ARG_STRING, STATUS_word(name.c_str())});
    SqlNode* resolved = inputs ? SEM_expression(statement, inputs, false) : nullptr;
    SqlField* field = procedure->inputs;
    for (size_t i = 0; resolved && i < resolved->count && field; ++i, field = field->next) {
        SqlNode* input = resolved->children()[i].node;
        if (input->kind == SqlNodeKind::node_parameter) {
            NODE_describe_field(&input->descriptor, field);
            input->descriptor.flags |= SQL_DESC_NULLABLE;
        }
    }
    if (!statement->receive) {
        statement->receive = static_cast<SqlMessage*>(ALLD_allocate_zeroed(sizeof(SqlMessage), kSqlBlockMessage));
        statement->receive->number = 1;
    }
    SqlNode* outputs = NODE_new(SqlNodeKind::node_list, procedure->output_count);
    size_t position = 0;
    for (SqlField* output = procedure->outputs; output && position < procedure->output_count;
         output = output->next, ++position) {
        SqlParameter* parameter = MESSAGE_add_parameter(statement->receive, true, true, 0);
        NODE_describe_field(&parameter->internal, output);
        parameter->field_name = output->name;
        parameter->relation_name = procedure->name;
        parameter->owner_name = procedure->owner;
        SqlNode* ref = NODE_new(SqlNodeKind::node_parameter, 1);
        ref->set_integer(0, parameter->index);
        ref->descriptor = parameter->internal;
        parameter->references[0] = ref;
        outputs->set_node(position, ref);
    }
    SqlNode* copy = NODE_new(SqlNodeKind::node_execute_procedure, 3);
    copy->children()[0] = node->children()[0];
    copy->set_node(1, resolved);
    copy->set_node(2, outputs);
    return copy;
}

// A procedure's local variables may not reuse the name of a parameter.
void check_variable_names(const SqlNode* definition) {
    const SqlNode* locals = definition->children()[3].as_node();
    for (size_t i = 0; locals && i < locals->count; ++i) {
        const SqlNode* local = locals->children()[i].as_node();
        if (!local || local->children()[0].type != SqlChildType::field)
            continue;
        const std::string name(trimmed(local->children()[0].field->name));
        int16_t position = 0;
        if (find_declared(definition->children()[1].as_node(), name, &position) ||
            find_declared(definition->children()[2].as_node(), name, &position))
            DSQL_post_sql_error(-901, qel_dsql_var_conflict, {STATUS_ARG_STRING, STATUS_word(name.c_str())});
    }
}

// Data definition: the type and the body flags; the tree stays as parsed.
SqlNode* resolve_definition(SqlStatement* statement, SqlNode* node) {
    SemCompileState* state = SEM_state(statement);
    statement->type = static_cast<int32_t>(SqlStatementType::STMT_DDL);
    if (is_procedure_definition(node->kind)) {
        check_variable_names(node);
        state->flags |= SEM_STATE_PROCEDURE;
        statement->ddl_node = node;
    } else if (node->kind == SqlNodeKind::node_drop_procedure) {
        state->flags |= SEM_STATE_PROCEDURE;
    } else if (is_trigger_definition(node->kind) || node->kind == SqlNodeKind::node_drop_trigger) {
        state->flags |= SEM_STATE_PROCEDURE | SEM_STATE_TRIGGER;
        if (node->kind != SqlNodeKind::node_drop_trigger)
            statement->ddl_node = node;
    }
    return node;
}

bool is_definition(SqlNodeKind kind) {
    const auto code = static_cast<int32_t>(kind);
    return (code >= static_cast<int32_t>(SqlNodeKind::node_set_default) &&
            code <= static_cast<int32_t>(SqlNodeKind::node_grantee_view)) ||
           kind == SqlNodeKind::node_recreate_table || kind == SqlNodeKind::node_recreate_procedure ||
           kind == SqlNodeKind::node_create_or_alter_procedure || kind == SqlNodeKind::node_create_or_alter_trigger ||
           kind == SqlNodeKind::node_recreate_view;
}

// Under an error handler a statement that changes data runs inside a
// savepoint of its own, so a handled error undoes only its work.
SqlNode* under_savepoint(const SemCompileState* state, SqlNode* resolved) {
    if (!state->handler_depth)
        return resolved;
    SqlNode* list = NODE_new(SqlNodeKind::node_list, 3);
    list->set_node(0, NODE_new(SqlNodeKind::node_start_savepoint, 0));
    list->set_node(1, resolved);
    list->set_node(2, NODE_new(SqlNodeKind::node_end_savepoint, 0));
    return list;
}

// A statement list of a body: assignments through the expression pass.
SqlNode* resolve_statement_list(SqlStatement* statement, SqlNode* list, bool procedure) {
    SqlNode* copy = NODE_new(SqlNodeKind::node_list, list->count);
    for (size_t i = 0; i < list->count; ++i) {
        SqlNode* element = list->children()[i].as_node();
        if (!element)
            continue;
        if (element->kind == SqlNodeKind::node_assignment)
            copy->set_node(i, SEM_expression(statement, element, procedure));
        else if (element->kind == SqlNodeKind::node_column_definition)
            copy->set_node(i, element);  // a trigger's declared variable
        else
            copy->set_node(i, SEM_statement(statement, element, procedure));
    }
    return copy;
}

SqlNode* resolve_block(SqlStatement* statement, SqlNode* node, bool procedure) {
    SemCompileState* state = SEM_state(statement);
    SqlNode* statements = node->children()[0].as_node();
    SqlNode* handlers = node->children()[1].as_node();
    if (!handlers) {
        SqlNode* list = statements ? resolve_statement_list(statement, statements, procedure)
                                   : NODE_new(SqlNodeKind::node_list, 0);
        if (!state->handler_depth)
            return list;
        SqlNode* block = NODE_new(SqlNodeKind::node_block, 2);
        block->set_node(0, list);
        return block;
    }
    ++state->handler_depth;
    SqlNode* block = NODE_new(SqlNodeKind::node_block, 2);
    block->set_node(0, statements ? resolve_statement_list(statement, statements, procedure) : nullptr);
    block->set_node(1, resolve_statement_list(statement, handlers, procedure));
    --state->handler_depth;
    return block;
}

// FOR SELECT ... INTO ... DO: the query over columns, the targets as
// variables, the body as a numbered loop.  Declared cursors are not
// resolved yet.
SqlNode* resolve_for_select(SqlStatement* statement, SqlNode* node) {
    SemCompileState* state = SEM_state(statement);
    if (node->children()[2].type != SqlChildType::empty)
        unsupported_construct();
    const int32_t type = statement->type;  // the definition's, kept
    SqlNode* copy = NODE_new(node->kind, node->count);
    copy->set_node(0, SEM_statement(statement, node->children()[0].as_node(), false));
    statement->type = type;
    copy->set_node(1, SEM_expression(statement, node->children()[1].as_node(), true));
    if (SqlNode* body = node->children()[3].as_node()) {
        ++state->loop_counter;
        copy->set_integer(4, state->loop_counter);
        copy->set_node(3, SEM_statement(statement, body, true));
        --state->loop_counter;
    }
    return copy;
}

// The statements only procedure and trigger bodies hold.
SqlNode* resolve_body_statement(SqlStatement* statement, SqlNode* node, bool procedure) {
    SemCompileState* state = SEM_state(statement);
    const bool trigger = state->flags & SEM_STATE_TRIGGER;
    SqlNode* copy = nullptr;
    switch (node->kind) {
    case SqlNodeKind::node_suspend:
        if (trigger)
            token_unknown("SUSPEND");
        return resolve_children(statement, node, procedure);
    case SqlNodeKind::node_exit:
        if (trigger)
            token_unknown("EXIT");
        return node;
    case SqlNodeKind::node_while:
        copy = NODE_new(node->kind, node->count);
        copy->set_node(0, SEM_expression(statement, node->children()[0].as_node(), procedure));
        ++state->loop_counter;
        copy->set_integer(2, state->loop_counter);
        copy->set_node(1, SEM_statement(statement, node->children()[1].as_node(), procedure));
        --state->loop_counter;
        return copy;
    case SqlNodeKind::node_if:
        copy = NODE_new(node->kind, node->count);
        copy->set_node(0, SEM_expression(statement, node->children()[0].as_node(), procedure));
        copy->set_node(1, SEM_statement(statement, node->children()[1].as_node(), procedure));
        copy->set_node(2, SEM_statement(statement, node->children()[2].as_node(), procedure));
        return copy;
    case SqlNodeKind::node_leave:
        if (trigger || !state->loop_counter)
            token_unknown("BREAK/LEAVE");
        copy = NODE_new(node->kind, node->count);
        copy->children()[0] = node->children()[0];
        copy->set_integer(1, state->loop_counter);
        return copy;
    case SqlNodeKind::node_for_select:
        return resolve_for_select(statement, node);
    case SqlNodeKind::node_post_event:
        return resolve_children(statement, node, procedure);
    case SqlNodeKind::node_raise_exception:
        copy = NODE_new(node->kind, node->count);
        copy->children()[0] = node->children()[0];
        copy->set_node(1, SEM_expression(statement, node->children()[1].as_node(), procedure));
        return under_savepoint(state, copy);
    case SqlNodeKind::node_when_handler:
        copy = NODE_new(node->kind, node->count);
        copy->children()[0] = node->children()[0];
        copy->set_node(1, SEM_statement(statement, node->children()[1].as_node(), procedure));
        return copy;
    default:
        unsupported_construct();
    }
}

}  // namespace

SqlNode* SEM_statement(SqlStatement* statement, SqlNode* node, bool procedure) {
    if (!node || node->kind == SqlNodeKind::node_null)
        return nullptr;
    SemCompileState* state = SEM_state(statement);
    if (procedure)
        state->flags |= SEM_STATE_PROCEDURE;
    if (is_definition(node->kind))
        return resolve_definition(statement, node);
    switch (node->kind) {
    case SqlNodeKind::node_select_statement: {
        const SqlStack mark = state->contexts;
        SqlNode* for_update = node->children()[2].as_node();
        SqlNode* rse =
            SEM_query(statement, node->children()[0].node, node->children()[1].as_node(), for_update != nullptr);
        statement->type =
            static_cast<int32_t>(for_update ? SqlStatementType::STMT_SELECT_FOR_UPDATE : SqlStatementType::STMT_SELECT);
        const SqlNode* streams = rse->children()[0].as_node();
        const bool long_union = streams && streams->kind == SqlNodeKind::node_union_streams && streams->count >= 4;
        if (for_update)
            statement->flags |= SQL_STMT_NO_BATCH;
        else if (rse->children()[2].as_node() || rse->children()[3].as_node() || long_union)
            statement->flags &= static_cast<uint16_t>(~SQL_STMT_NO_BATCH);
        pop_contexts_to(state, mark);
        return rse;
    }
    case SqlNodeKind::node_insert:
        return under_savepoint(state, resolve_insert(statement, node, procedure));
    case SqlNodeKind::node_update:
    case SqlNodeKind::node_delete:
        return under_savepoint(state, resolve_modify(statement, node));
    case SqlNodeKind::node_execute_procedure:
        if (!(state->flags & SEM_STATE_PROCEDURE))
            return resolve_execute_procedure(statement, node);
        return resolve_children(statement, node, procedure);
    case SqlNodeKind::node_set_generator: {
        statement->type = static_cast<int32_t>(SqlStatementType::STMT_SET_GENERATOR);
        SqlNode* copy = NODE_new(node->kind, node->count);
        copy->children()[0] = node->children()[0];
        copy->set_node(1, SEM_expression(statement, node->children()[1].as_node(), procedure));
        return copy;
    }
    case SqlNodeKind::node_commit:
        statement->type = static_cast<int32_t>(node->count && node->children()[0].type != SqlChildType::empty
                                                   ? SqlStatementType::STMT_COMMIT_RETAINING
                                                   : SqlStatementType::STMT_COMMIT);
        return node;
    case SqlNodeKind::node_rollback:
        statement->type = static_cast<int32_t>(SqlStatementType::STMT_ROLLBACK);
        return node;
    case SqlNodeKind::node_set_transaction:
        statement->type = static_cast<int32_t>(SqlStatementType::STMT_START_TRANSACTION);
        return node;
    case SqlNodeKind::node_savepoint:
    case SqlNodeKind::node_rollback_to_savepoint:
        if (state->flags & SEM_STATE_PROCEDURE)
            token_unknown(node->kind == SqlNodeKind::node_savepoint ? "SAVEPOINT" : "ROLLBACK");
        statement->type = static_cast<int32_t>(SqlStatementType::STMT_SAVEPOINT);
        return node;
    case SqlNodeKind::node_block:
        return resolve_block(statement, node, procedure);
    case SqlNodeKind::node_list:
        return resolve_statement_list(statement, node, procedure);
    case SqlNodeKind::node_assignment:
        return SEM_expression(statement, node, procedure);
    default:
        if (!(state->flags & SEM_STATE_PROCEDURE))
            unsupported_construct();
        return resolve_body_statement(statement, node, procedure);
    }
}

}  // namespace Kolvane
