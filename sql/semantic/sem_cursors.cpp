// sem_cursors.cpp: WHERE CURRENT OF: a body's UPDATE and DELETE on the row
// of a FOR SELECT loop's cursor, and a client's on the row of another
// statement's open SELECT FOR UPDATE, found through its cursor name.
#include "sql/semantic/sem_internal.h"

#include <string>

#include "common/errors/status_vector.h"
#include "sql/base/node_make.h"
#include "sql/base/sql_errors.h"
#include "sql/base/sql_strings.h"
#include "sql/base/symbols.h"

namespace Kolvane {

using namespace sem;

namespace {

// Posted for a name that finds no cursor, and also when a body's cursor does not read the table
// through exactly one stream.
[[noreturn]] void cursor_unknown() { DSQL_post_sql_error(-504, qel_dsql_cursor_err); }

// The cursor exists, but its statement does not supply the row identity the condition needs for
// this table.
[[noreturn]] void cursor_not_updatable() { DSQL_post_sql_error(-510, qel_dsql_cursor_update_err); }

// The streams under a stream list element that read the table.
void streams_of_table(SqlNode* stream, std::string_view table, SqlNode** found, size_t* count) {
    if (!stream)
        return;
    // Slots 0 and 2 of a join are its two sides, each of which may be a join again.
    if (stream->kind == SqlNodeKind::node_join) {
        streams_of_table(stream->children()[0].as_node(), table, found, count);
        streams_of_table(stream->children()[2].as_node(), table, found, count);
        return;
    }
    if (stream->kind != SqlNodeKind::node_context_ref)
        return;
    const auto* context = static_cast<const SqlQueryContext*>(stream->children()[0].record);
    // A context without a relation cannot match. A later match overwrites found, so the caller may
    // use it only when count is 1.
    if (context->relation && trimmed(context->relation->name) == table) {
        *found = stream;
        ++*count;
    }
}

// The stream of the body's cursor of the name that reads the table.
SqlQueryContext* body_cursor_stream(SqlStatement* statement, std::string_view name, std::string_view table) {
    // The first cursor of the name, counted from the top of the stack, decides: if it does not fit
    // the table, the search ends in an error and does not go on to another of the same name.
    for (SqlStackCell* cell = SEM_state(statement)->cursors; cell; cell = cell->next) {
        const auto* cursor = static_cast<const SemCursor*>(cell->object);
        if (trimmed(cursor->name) != name)
            continue;
        const SqlNode* streams = cursor->query->children()[0].as_node();
        SqlNode* found = nullptr;
        size_t count = 0;
        for (size_t i = 0; streams && streams->kind == SqlNodeKind::node_list && i < streams->count; ++i)
            streams_of_table(streams->children()[i].as_node(), table, &found, &count);
        // The row must be unambiguous. A cursor that joins a table to itself counts 2 for it, one
        // that does not read it counts 0, and both are refused.
        if (count != 1)
            cursor_unknown();
        return static_cast<SqlQueryContext*>(found->children()[0].record);
    }
    cursor_unknown();
}

// A parameter of the statement's send message typed like the cursor's
// receive parameter model.
SqlParameter* send_parameter_like(SqlStatement* statement, const SqlParameter* model) {
    // The message may already exist, for instance with the client's own markers; the new parameter
    // then joins it.
    if (!statement->send) {
        statement->send = static_cast<SqlMessage*>(ALLD_allocate_zeroed(sizeof(SqlMessage), kSqlBlockMessage));
        statement->send->number = 0;
    }
    SqlParameter* parameter = MESSAGE_add_parameter(statement->send, false, false, 0);
    parameter->internal = model->internal;
    // The copied descriptor would otherwise still refer to the place of the cursor's value instead
    // of one of this statement.
    parameter->internal.address = nullptr;
    parameter->relation_name = model->relation_name;
    return parameter;
}

// context's value (node_dbkey or node_record_version) = the parameter.
SqlNode* row_condition(SqlNodeKind kind, SqlQueryContext* context, SqlParameter* parameter) {
    SqlNode* value = NODE_new(kind, 1);
    value->set_node(0, context_reference(context));
    SqlNode* marker = NODE_new(SqlNodeKind::node_parameter, 2);
    // Slot 0 is the marker's number. Client markers count from 1, and 0 means none, as in
    // highest_marker, so this one is not taken for a "?" of the statement.
    marker->set_integer(0, 0);
    marker->set_record(1, parameter);
    marker->descriptor = parameter->internal;
    // Node and parameter refer to each other. The first reference is overwritten here, so each
    // condition needs a parameter of its own.
    parameter->references[0] = marker;
    SqlNode* compare = NODE_new(SqlNodeKind::node_eql, 2);
    compare->set_node(0, value);
    compare->set_node(1, marker);
    return compare;
}

// A missing parameter counts as no match, so cursor_query rejects a cursor that carries no row key
// or, where needed, no record version.
bool names_table(const SqlParameter* parameter, std::string_view table) {
    return parameter && trimmed(parameter->relation_name) == table;
}

}  // namespace

namespace sem {

// Opens no context for the table named in the statement: the row is the one the loop's stream
// stands on, and the table's name serves only to pick that stream.
SqlNode* resolve_positioned_in_body(SqlStatement* statement, SqlNode* node, const SqlString* cursor) {
    SemCompileState* state = SEM_state(statement);
    const SqlNode* table = node->children()[0].node;
    SqlQueryContext* stream = body_cursor_stream(statement, trimmed(cursor), trimmed(table->children()[0].as_string()));
    if (node->kind == SqlNodeKind::node_delete) {
        SqlNode* erase = NODE_new(SqlNodeKind::node_erase_current, 1);
        erase->set_node(0, context_reference(stream));
        return erase;
    }
    // The values read the cursor's row: its stream is the target.
    const SqlStack mark = state->contexts;
    const uint16_t level = state->scope_level;
    // Column names in the assignments are resolved at the cursor's scope level with its stream on
    // top of the context stack. Level and stack are put back afterwards, so the rest of the body
    // is resolved as before.
    state->scope_level = stream->scope_level;
    ALLD_stack_push(stream, &state->contexts);
    SqlNode* assignments = resolve_assignments(statement, stream, node->children()[1].as_node());
    state->scope_level = level;
    pop_contexts_to(state, mark);
    SqlNode* modify = NODE_new(SqlNodeKind::node_modify_current, 3);
    modify->set_node(0, context_reference(stream));
    modify->set_node(1, context_reference(stream));
    modify->set_node(2, assignments);
    return modify;
}

// Unlike the body's case, this builds a query of its own over target, which finds the cursor's
// current row by key.
SqlNode* cursor_query(SqlStatement* statement, SqlQueryContext* target, const SqlString* cursor) {
    const std::string_view name = trimmed(cursor);
    const SqlSymbol* symbol =
        statement->database ? HSHD_find_symbol(statement->database, name.data(), name.size(), SqlSymbolType::cursor, 0)
                            : nullptr;
    if (!symbol || !symbol->object)
        cursor_unknown();
    auto* parent = static_cast<SqlStatement*>(symbol->object);
    const std::string_view table = context_name(target);
    // A database with the old structure has no record version to compare, so the row is then
    // matched by its key alone.
    const bool versions = !(statement->database->flags & SQL_DB_OLD_STRUCTURE);
    // The cursor must belong to another statement, of type SELECT FOR UPDATE, and both its row key
    // and its record version must come from the target's table.
    if (parent == statement || parent->type != static_cast<int32_t>(SqlStatementType::STMT_SELECT_FOR_UPDATE) ||
        !names_table(parent->dbkey, table) || (versions && !names_table(parent->record_version, table)))
        cursor_not_updatable();
    // Dependants are released with the cursor's statement.
    if (statement->parent != parent) {
        // Linked only when the parent changes: putting the statement at the head of the same list
        // twice would make it its own sibling and close the list into a loop.
        statement->parent = parent;
        statement->sibling = parent->dependants;
        parent->dependants = statement;
    }
    // Both ends are kept: the cursor's parameter that holds the current row's key, and the send
    // parameter of the same type that the condition compares with.
    statement->parent_dbkey = parent->dbkey;
    statement->dbkey = send_parameter_like(statement, parent->dbkey);
    SqlNode* condition = row_condition(SqlNodeKind::node_dbkey, target, statement->dbkey);
    // The key finds the row, and the version makes the condition fail if the row has changed since
    // the cursor read it. The result is: key = first parameter AND version = second parameter.
    if (versions) {
        statement->parent_record_version = parent->record_version;
        statement->record_version = send_parameter_like(statement, parent->record_version);
        SqlNode* both = NODE_new(SqlNodeKind::node_and, 2);
        both->set_node(0, condition);
        both->set_node(1, row_condition(SqlNodeKind::node_record_version, target, statement->record_version));
        condition = both;
    }
    // Only the stream list in slot 0 and the condition in slot 1 are filled; the other slots stay
    // as NODE_new leaves them.
    SqlNode* rse = NODE_new(SqlNodeKind::node_rse, 10);
    SqlNode* streams = NODE_new(SqlNodeKind::node_list, 1);
    streams->set_node(0, context_reference(target));
    rse->set_node(0, streams);
    rse->set_node(1, condition);
    return rse;
}

}  // namespace sem

}  // namespace Kolvane
