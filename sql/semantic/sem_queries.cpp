// sem_queries.cpp: SELECT and unions as resolved queries: streams, the
// select list, GROUP BY and HAVING over the aggregate's map, ORDER BY,
// FIRST and SKIP.
#include "sql/semantic/sem_internal.h"

#include "sql/semantic/result_types.h"

#include "common/errors/status_vector.h"
#include "engine/data/values/data_types.h"
#include "sql/base/node_make.h"
#include "sql/base/sql_errors.h"

namespace Kolvane {

using namespace sem;

namespace {

// The select list with "*" and "Q.*" expanded into the streams' columns.
SqlNode* resolve_select_list(SqlStatement* statement, SqlNode* list, SqlNode* streams) {
    SemCompileState* state = SEM_state(statement);
    // "*" and "Q.*" add as many items as their context has columns, so the length of the list is
    // not known beforehand and the items are gathered on a stack.
    SqlStack items = nullptr;
    auto push_all = [&](const SqlQueryContext* context) {
        // A context stands for a relation or, when relation is null, for a procedure whose outputs
        // act as its columns; one of the two has to be set.
        SqlField* field = context->relation ? context->relation->fields : context->procedure->outputs;
        for (; field; field = field->next) {
            check_dialect_type(statement, field);
            ALLD_stack_push(NODE_make_field_ref(const_cast<SqlQueryContext*>(context),
                                                context->flags & SQL_CONTEXT_OUTER_NULLS, field, nullptr),
                            &items);
        }
    };
    ++state->in_select_list;
    // A null list is a bare "*". The same null reaches the GROUP BY and ORDER BY code as
    // written_list, where positions are refused because there is no written item to count.
    if (!list) {
        for (size_t i = 0; i < streams->count; ++i) {
            const SqlNode* stream = streams->children()[i].as_node();
            if (stream && stream->kind == SqlNodeKind::node_context_ref)
                push_all(static_cast<const SqlQueryContext*>(stream->children()[0].record));
        }
    } else {
        for (size_t i = 0; i < list->count; ++i) {
            SqlNode* item = list->children()[i].as_node();
            // A field name with a qualifier but no column name is "Q.*". SEM_field in list mode
            // answers it with a node_context_ref, whose record is the context to expand.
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
            // Positions count from 1: with three written items, 1 to 3 are accepted and 3 takes
            // children()[2], while 0 and 4 are refused.
            const int64_t position = item->children()[0].integer;
            if (position < 1 || position > written_list->count)
                DSQL_post_sql_error(-104, qel_dsql_command_err, {STATUS_ARG_CODE, qel_field_aggregate_err});
            // The position is replaced by the unresolved written item and then takes the same path
            // as a spelled-out expression. GROUP BY 1 thus gives a tree that SEM_equal can match
            // against the select item.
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
    // The context whose map grows as references are made. One Remapper serves all clauses of a
    // query, so they share its entries.
    SqlQueryContext* aggregate;
    SqlNode* group_by;  // or null
    // The scope level of the aggregated query; a column whose context has this level must be
    // grouped or stand inside an aggregate.
    uint16_t level;

    SqlNode* reference(SqlNode* expression) {
        // tail points at a link, not at an entry. The walk stops at the link to an equal entry or
        // at the null link that ends the map, where a new entry can be hung directly. For A,
        // SUM(B), A the map gets A at 0 and SUM(B) at 1, and the second A reuses entry 0.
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
        // The reference takes over the type of what it replaces, so the expression around it keeps
        // working on the same descriptor.
        ref->descriptor = expression->descriptor;
        return ref;
    }

    bool grouped(const SqlNode* node) const {
        // Without GROUP BY nothing counts as grouped. SEM_equal looks through aliases, so a column
        // selected under an alias still matches its grouping item.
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
        // The whole expression is compared before its children are visited. With GROUP BY A + B,
        // the item A + B becomes one reference here; going down to A first would refuse it as an
        // ungrouped column.
        if ((!nested || !holds_aggregate(node)) && grouped(node))
            return reference(node);
        // The aggregate enters the map whole and its argument is not visited, which is why SUM(B)
        // may read a B that is not grouped.
        if (!nested && is_aggregate(node->kind))
            return reference(node);
        if (node->kind == SqlNodeKind::node_field) {
            const auto* context = static_cast<const SqlQueryContext*>(node->children()[0].record);
            // A column that gets this far matched no grouping item. If it belongs to this query's
            // level it has no single value per group and is refused; columns of an enclosing query
            // or of a sub-query have another level and stay as they are.
            if (context->scope_level == level)
                invalid_column_reference();
            return node;
        }
        SqlNode* copy = NODE_new_like(node);
        for (size_t i = 0; i < node->count; ++i) {
            const SqlChild& slot = node->children()[i];
            // Once the walk enters a node_rse, nested stays true for everything below it, so
            // aggregates in there are no longer taken for this query's own.
            if (slot.type == SqlChildType::node)
                copy->set_node(i, remap(slot.node, nested || slot.node->kind == SqlNodeKind::node_rse));
            else
                copy->children()[i] = slot;
        }
        return copy;
    }
};

// Records the aggregate context as the parent of the streams under a
// stream list element (the sides of joins included).
void link_to_aggregate(SqlNode* stream, SqlQueryContext* aggregate) {
    if (!stream)
        return;
    // Just context references and joins are followed; a join's two sides are its children 0 and 2.
    // Other kinds of stream are left without a parent.
    if (stream->kind == SqlNodeKind::node_context_ref) {
        static_cast<SqlQueryContext*>(stream->children()[0].record)->parent = aggregate;
    } else if (stream->kind == SqlNodeKind::node_join) {
        link_to_aggregate(stream->children()[0].as_node(), aggregate);
        link_to_aggregate(stream->children()[2].as_node(), aggregate);
    }
}

// The aggregated form of a resolved query: an outer node_rse over one
// node_aggregate whose inner node_rse keeps the streams, WHERE and PLAN.
SqlNode* aggregate_query(SqlStatement* statement, SqlNode* rse, SqlNode* written_list, const SqlChild* parts) {
    SemCompileState* state = SEM_state(statement);
    // Grouping items are resolved while the aggregate context is not yet on the stack, so their
    // names are looked up among the streams.
    SqlNode* group_by = parts[5].as_node() ? resolve_group_by(statement, parts[5].node, written_list) : nullptr;
    auto* context = static_cast<SqlQueryContext*>(ALLD_allocate_zeroed(sizeof(SqlQueryContext), kSqlBlockNode));
    context->statement = statement;
    context->number = state->context_counter++;
    context->scope_level = state->scope_level;
    const SqlNode* inner_streams = rse->children()[0].as_node();
    for (size_t i = 0; inner_streams && i < inner_streams->count; ++i)
        link_to_aggregate(inner_streams->children()[i].as_node(), context);
    Remapper remapper{context, group_by, state->scope_level};
    SqlNode* outer = NODE_new(SqlNodeKind::node_rse, 10);
    // Child 0 identifies the aggregate context, child 1 holds the grouping items or null, and
    // child 2 is the query that feeds the groups.
    SqlNode* aggregate = NODE_new(SqlNodeKind::node_aggregate, 3);
    SqlNode* aggregate_ref = NODE_new(SqlNodeKind::node_context_ref, 1);
    aggregate_ref->set_record(0, context);
    aggregate->set_node(0, aggregate_ref);
    aggregate->set_node(1, group_by);
    aggregate->set_node(2, rse);
    SqlNode* streams = NODE_new(SqlNodeKind::node_list, 1);
    streams->set_node(0, aggregate);
    outer->set_node(0, streams);
    // The select list is remapped first, so its entries take the lowest map positions and later
    // clauses reuse them. For SELECT D, COUNT(*) with GROUP BY D and ORDER BY 2, D gets position 0
    // and COUNT(*) position 1; the ORDER BY resolves COUNT(*) again and finds entry 1.
    outer->set_node(4, remapper.remap(rse->children()[4].node));
    outer->set_node(2, remapper.remap(rse->children()[2].as_node()));
    outer->set_node(3, remapper.remap(rse->children()[3].as_node()));
    // Ordering and DISTINCT now belong to the outer query and work on groups. Left on the inner
    // one, they would also be applied to the rows before grouping.
    rse->set_empty(2);
    rse->set_empty(3);
    if (SqlNode* having = parts[6].as_node()) {
        ++state->in_having;
        // HAVING is resolved against the streams like the select list and remapped afterwards. An
        // aggregate that appears nowhere else, such as MAX(B), adds its own map entry at this
        // point.
        SqlNode* resolved = SEM_expression(statement, having, false);
        --state->in_having;
        outer->set_node(1, remapper.remap(resolved));
    }
    // FIRST and SKIP apply to the groups.
    outer->children()[5] = rse->children()[5];
    outer->children()[8] = rse->children()[8];
    rse->set_empty(5);
    rse->set_empty(8);
    // Pushed last, so that none of the name lookups above meet the aggregate context. The caller
    // pops it together with the stream contexts.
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
    // 0 is the answer for "no position", so a written 0 is turned into -1. The callers' test for
    // values below 1 then refuses ORDER BY 0, where a plain 0 would be taken for an expression.
    if (value && value->kind == SqlNodeKind::node_constant && value->descriptor.dtype == DT_INTEGER &&
        value->children()[0].type == SqlChildType::integer)
        return value->children()[0].integer == 0 ? -1 : value->children()[0].integer;
    return 0;
}

// ORDER BY n COLLATE c: the collation applies to the resolved item the
// position names.
SqlNode* with_order_collation(SqlStatement* statement, const SqlNode* written, SqlNode* resolved) {
    // Anything but a COLLATE leaves the resolved item untouched. In a COLLATE node child 0 is the
    // collation's name and child 1 the value, which is where order_position looks for the number.
    if (!written || written->kind != SqlNodeKind::node_collate)
        return resolved;
    return cast_to_collation(statement, written->children()[0].as_string(), resolved, written);
}

SqlNode* order_item(const SqlNode* item, SqlNode* value) {
    // Just the value is new; the item's other two children are carried over as written.
    SqlNode* copy = NODE_new_at(SqlNodeKind::node_order_item, 3, item);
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
        const int64_t position = order_position(value);
        if (!position) {
            items->set_node(i, order_item(item, SEM_expression(statement, value, false)));
            continue;
        }
        // The null test has to come first, as "*" leaves no list to count. Positions count written
        // items, not expanded columns: in SELECT Q.*, A the position 2 is A, however many columns
        // Q.* stands for.
        if (!written_list || position < 1 || position > written_list->count)
            invalid_order_by();
        // The written item is resolved a second time, so the ORDER BY gets a tree of its own and
        // does not share the select list's node.
        SqlNode* resolved = SEM_expression(statement, written_list->children()[position - 1].node, false);
        items->set_node(i, order_item(item, with_order_collation(statement, value, resolved)));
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
        // SEM_query raises the level itself. In a union at level 1 the level drops to 0 here, the
        // branch is resolved at 1, and the increment below brings the union back to 1.
        --state->scope_level;  // each branch is a query of the union's own level
        branches->set_node(i, SEM_query(statement, list->children()[i].node, nullptr, false));
        ++state->scope_level;
        // The branch's contexts move to union_contexts, so names in the next branch cannot resolve
        // to this one's streams. The mark protects the contexts of enclosing queries.
        while (state->contexts && state->contexts != mark)
            ALLD_stack_push(ALLD_stack_pop(&state->contexts), &state->union_contexts);
    }
    auto* context = static_cast<SqlQueryContext*>(ALLD_allocate_zeroed(sizeof(SqlQueryContext), kSqlBlockNode));
    context->statement = statement;
    context->number = state->context_counter++;
    context->scope_level = state->scope_level;
    // Slot 4 holds the select list in plain, aggregated and union queries alike, so a branch of
    // any form can be read this way. The first branch sets the column count and types for the
    // rest.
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
            // No conversion between branches is attempted: a 32-bit integer against a 64-bit one
            // is refused, and so are two texts of different length.
            if (expected.dtype != got.dtype || expected.length != got.length)
                DSQL_post_sql_error(-104, qel_dsql_command_err, {STATUS_ARG_CODE, qel_dsql_datatype_err});
            // A column of the union can be null as soon as one branch can deliver null. This is
            // noted on the first branch's item before the references below are described from it.
            if (got.flags & SQL_DESC_NULLABLE)
                model->descriptor.flags |= SQL_DESC_NULLABLE;
        }
    }
    SqlNode* select_list = NODE_new(SqlNodeKind::node_list, first->count);
    // One entry is appended per column, in column order. Equal expressions are not merged as
    // Remapper::reference does, because entry j has to stand for column j of every branch.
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
            SqlNode* value = item->children()[0].as_node();
            const int64_t position = order_position(value);
            // A union can be ordered by position only. An expression gives 0 from order_position
            // and fails the same test as a number out of range.
            if (position < 1 || position > select_list->count)
                invalid_order_by();
            SqlNode* resolved = with_order_collation(statement, value, select_list->children()[position - 1].node);
            items->set_node(i, order_item(item, resolved));
        }
        rse->set_node(2, items);
    }
    // Slot 3 holds the items by which rows are made distinct, as in SEM_query. When the bit is set
    // the slot stays unset and duplicate rows are kept.
    if (!(list->flags & 0x1))
        rse->set_node(3, select_list);
    return rse;
}

// A PLAN with its items' alias paths turned into the streams they name
// (node_plan_item: a node_context_ref, then the access copied); nested
// plans likewise.
SqlNode* resolve_plan(SqlStatement* statement, const SqlNode* plan) {
    // A plan without items gives an empty list, not an error. Items may be plans themselves, which
    // the recursion below handles; any other kind is refused.
    const SqlNode* items = plan->children()[1].as_node();
    SqlNode* resolved_items = NODE_new(SqlNodeKind::node_list, items ? items->count : 0);
    for (size_t i = 0; items && i < items->count; ++i) {
        const SqlNode* item = items->children()[i].as_node();
        if (!item || (item->kind != SqlNodeKind::node_plan && item->kind != SqlNodeKind::node_plan_item))
            invalid_command();
        if (item->kind == SqlNodeKind::node_plan) {
            resolved_items->set_node(i, resolve_plan(statement, item));
            continue;
        }
        SqlNode* ref = NODE_new(SqlNodeKind::node_context_ref, 1);
        // The aliases are looked up at the current scope level, so the query's FROM must already
        // have been resolved and its contexts pushed.
        ref->set_record(0, SEM_plan_alias(statement, item->children()[0].as_node()));
        SqlNode* copy = NODE_new_at(SqlNodeKind::node_plan_item, 2, item);
        copy->set_node(0, ref);
        copy->children()[1] = item->children()[1];
        resolved_items->set_node(i, copy);
    }
    SqlNode* copy = NODE_new_at(SqlNodeKind::node_plan, 2, plan);
    copy->children()[0] = plan->children()[0];
    copy->set_node(1, resolved_items);
    return copy;
}

// A FIRST or SKIP value; a "?" there is a 64-bit count for dialect 2 and
// 3 clients, a 32-bit one for older ones.
SqlNode* count_value(SqlStatement* statement, SqlNode* node) {
    SqlNode* value = SEM_expression(statement, node, false);
    // Just a bare "?" needs a type from here. A missing FIRST or SKIP arrives as null and is
    // returned as null.
    if (value && value->kind == SqlNodeKind::node_parameter) {
        const bool wide = statement->client_dialect >= 2;
        ValueDescriptor count{};
        count.dtype = wide ? DT_BIGINT : DT_INTEGER;
        count.length = wide ? 8 : 4;
        set_parameter_type(value, count, nullptr);
    }
    return value;
}

}  // namespace

SqlNode* SEM_query(SqlStatement* statement, SqlNode* select_expression, SqlNode* order_by, bool update_lock) {
    SemCompileState* state = SEM_state(statement);
    ++state->scope_level;
    // A list of several queries is a union; a list of one is unwrapped below and treated as a
    // plain SELECT.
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
    // An ORDER BY handed in by the caller takes precedence; the query's own, in slot 8, is used
    // just when there is none.
    if (!order_by)
        order_by = parts[8].as_node();
    SqlNode* rse = NODE_new(SqlNodeKind::node_rse, 10);
    SqlNode* from = parts[3].as_node();
    SqlStack streams = nullptr;
    // FROM is resolved before the other clauses because it pushes the contexts in which PLAN,
    // WHERE, the select list and ORDER BY look up their names.
    for (size_t i = 0; from && i < from->count; ++i)
        ALLD_stack_push(SEM_expression(statement, from->children()[i].node, false), &streams);
    SqlNode* stream_list = NODE_list_from_stack(&streams);
    rse->set_node(0, stream_list);
    if (const SqlNode* plan = parts[7].as_node())
        rse->set_node(7, resolve_plan(statement, plan));
    if (SqlNode* first_skip = parts[0].as_node()) {
        // Slot 8 takes the first child of the FIRST/SKIP node and slot 5 the second;
        // aggregate_query moves both slots to the outer query.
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
    // DISTINCT gets its own resolved copy of the select list, not the node in slot 4.
    if (parts[1].as_node())
        rse->set_node(3, resolve_select_list(statement, written_list, stream_list));
    // The test has to wait until the select list and ORDER BY are resolved, since an aggregate
    // alone makes the query an aggregated one: SELECT COUNT(*) FROM T has neither GROUP BY nor
    // HAVING.
    if (parts[5].as_node() || parts[6].as_node() || holds_aggregate(rse->children()[4].node) ||
        holds_aggregate(rse->children()[2].as_node()))
        rse = aggregate_query(statement, rse, written_list, parts);
    // Set after the aggregate step, because rse may by now be the new outer node and the flag
    // belongs on the node that is returned.
    if (update_lock)
        rse->set_integer(9, 1);
    --state->scope_level;
    return rse;
}

}  // namespace Kolvane
