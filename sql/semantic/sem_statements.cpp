// sem_statements.cpp: statements resolved: SELECT, INSERT, UPDATE,
// DELETE, EXECUTE PROCEDURE from a client, transaction control, and the
// type and body flags of data definition.
#include "sql/semantic/sem_internal.h"

#include "sql/semantic/result_types.h"

#include <string>
#include <vector>

#include "common/errors/status_vector.h"
#include "sql/base/node_make.h"
#include "sql/base/sql_errors.h"
#include "sql/base/sql_strings.h"

namespace Kolvane {

using namespace sem;

namespace {

// UPDATE and DELETE: the target as the one stream of a query with the
// statement's WHERE, or of the client cursor's query for WHERE CURRENT OF
// (a body's cursors are its FOR SELECT loops').  Values and condition read
// the target's columns, also in a body (variables are written :NAME there).
SqlNode* resolve_modify(SqlStatement* statement, SqlNode* node) {
    SemCompileState* state = SEM_state(statement);
    const bool update = node->kind == SqlNodeKind::node_update;
    // Child layout differs by kind. An UPDATE holds target, SET list, WHERE and cursor in slots 0
    // to 3, while a DELETE holds target, WHERE and cursor in slots 0 to 2. A node with too few
    // children simply has no cursor, so the count is tested before the slot is read.
    const size_t cursor_slot = update ? 3 : 2;
    const SqlString* cursor = node->count > cursor_slot ? node->children()[cursor_slot].as_string() : nullptr;
    // Inside a body this leaves before the statement type, the context stack or the scope level is
    // touched, so nothing has to be undone on this path.
    if (cursor && (state->flags & SEM_STATE_PROCEDURE))
        return resolve_positioned_in_body(statement, node, cursor);
    using Type = SqlStatementType;
    statement->type = static_cast<int32_t>(cursor ? (update ? Type::STMT_UPDATE_CURSOR : Type::STMT_DELETE_CURSOR)
                                                  : (update ? Type::STMT_UPDATE : Type::STMT_DELETE));
    // The saved stack top and the raised scope level are a pair with the two restoring lines at
    // the end. An early return added between them would leave the target visible to whatever is
    // resolved next.
    const SqlStack mark = state->contexts;
    ++state->scope_level;
    SqlQueryContext* target = SEM_make_context(statement, node->children()[0].node);
    SqlNode* rse = nullptr;
    if (cursor) {
        // The cursor's query brings its own stream list and condition, so slot 1 of this rse is
        // not written further down.
        rse = cursor_query(statement, target, cursor);
    } else {
        // Only slot 0, the stream list, and slot 1, the condition, are filled by this function.
        rse = NODE_new(SqlNodeKind::node_rse, 10);
        SqlNode* streams = NODE_new(SqlNodeKind::node_list, 1);
        streams->set_node(0, context_reference(target));
        rse->set_node(0, streams);
    }
    // Both branches must leave a stream list with at least one entry in slot 0, because its first
    // entry becomes the stream that the modify or erase node works on.
    SqlNode* stream = rse->children()[0].node->children()[0].node;
    SqlNode* result = nullptr;
    if (update) {
        // The assignments are resolved while the target's context is still on the stack, which
        // lets a value such as SALARY + 1 find the target's column.
        SqlNode* assignments = resolve_assignments(statement, target, node->children()[1].as_node());
        if (!cursor)
            rse->set_node(1, SEM_expression(statement, node->children()[2].as_node(), false));
        // Slot 0 is the stream read and slot 1 a fresh reference to the same context as the place
        // written. The rse goes last, in slot 3 here and in slot 1 of an erase.
        result = NODE_new(SqlNodeKind::node_modify, 4);
        result->set_node(0, stream);
        result->set_node(1, context_reference(target));
        result->set_node(2, assignments);
        result->set_node(3, rse);
    } else {
        if (!cursor)
            rse->set_node(1, SEM_expression(statement, node->children()[1].as_node(), false));
        result = NODE_new(SqlNodeKind::node_erase, 2);
        result->set_node(0, stream);
        result->set_node(1, rse);
    }
    --state->scope_level;
    pop_contexts_to(state, mark);
    return result;
}

// Pairs each value with a target column by position and returns a store node: target reference,
// assignments, and the source query or null. Values come from the VALUES list or, without one,
// from the select list of the query, so one of the two has to be there. The source is resolved
// before the target gets a context, so its names cannot bind to the columns of the table being
// filled.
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
    // Slot 4 of the resolved query is used as its list of selected items. Both sources are thus
    // lists with one child per value, and the pairing below need not tell them apart.
    SqlNode* resolved_values = values ? SEM_expression(statement, values, procedure) : query->children()[4].node;
    // The raised level only covers the creation of the context. Column names are later looked up
    // in the target directly through target_column, not by scope.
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
        // Without a column list the fields are taken in the relation's own order, skipping
        // computed ones. For fields A, B and computed C, INSERT INTO T VALUES (1, 2) gives the
        // pairs 1 to A and 2 to B, and a third value would fail the count check.
        for (SqlField* field = target->relation->fields; field; field = field->next) {
            if (!(field->flags & SQL_FIELD_COMPUTED))
                columns.push_back(NODE_make_field_ref(target, false, field, nullptr));
        }
    }
    // This check has to come before the loop, which uses one index for both lists.
    if (columns.size() != resolved_values->count)
        DSQL_post_sql_error(-804, qel_dsql_var_count_err);
    SqlNode* assignments = NODE_new(SqlNodeKind::node_list, static_cast<uint16_t>(columns.size()));
    for (size_t i = 0; i < columns.size(); ++i) {
        SqlNode* assignment = NODE_new(SqlNodeKind::node_assignment, 2);
        assignment->set_node(0, resolved_values->children()[i].node);
        assignment->set_node(1, columns[i]);
        // The column is passed along as the source of the type for a "?" value.
        SEM_set_parameter_type(resolved_values->children()[i].node, columns[i], false);
        assignments->set_node(i, assignment);
    }
    store->set_node(0, target_ref);
    store->set_node(1, assignments);
    store->set_node(2, query);
    // One pop removes both the target's context and those left by the source query, since the mark
    // was taken before either was made.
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
    // A missing input list counts as zero, so a procedure without inputs can be called with no
    // list. The number must match exactly; leaving out trailing inputs is an error too.
    const size_t given = inputs ? inputs->count : 0;
    if (given != procedure->input_count)
        DSQL_post_error(qel_prcmismat, {STATUS_ARG_STRING, STATUS_word(name.c_str())});
    SqlNode* resolved = inputs ? SEM_expression(statement, inputs, false) : nullptr;
    SqlField* field = procedure->inputs;
    // Values and declared inputs are walked in step. Only a value that is itself a parameter takes
    // the field's type: in P(?, ? + 1) the first is typed here, while the second is an expression
    // and is left as SEM_expression returned it.
    for (size_t i = 0; resolved && i < resolved->count && field; ++i, field = field->next) {
        SqlNode* input = resolved->children()[i].node;
        if (input->kind == SqlNodeKind::node_parameter) {
            ValueDescriptor type;
            NODE_describe_field(&type, field);
            set_parameter_type(input, type, nullptr);
        }
    }
    // An existing receive message is reused, and the output parameters are added to it.
    if (!statement->receive) {
        statement->receive = static_cast<SqlMessage*>(ALLD_allocate_zeroed(sizeof(SqlMessage), kSqlBlockMessage));
        statement->receive->number = 1;
    }
    SqlNode* outputs = NODE_new(SqlNodeKind::node_list, procedure->output_count);
    size_t position = 0;
    // The list was sized from output_count, so the position bound keeps the walk over the output
    // fields from writing past its end.
    for (SqlField* output = procedure->outputs; output && position < procedure->output_count;
         output = output->next, ++position) {
        SqlParameter* parameter = MESSAGE_add_parameter(statement->receive, true, true, 0);
        NODE_describe_field(&parameter->internal, output);
        // The output is described like a table column, with the procedure and its owner standing
        // where the relation and its owner would be.
        parameter->field_name = output->name;
        parameter->relation_name = procedure->name;
        parameter->owner_name = procedure->owner;
        SqlNode* ref = NODE_new(SqlNodeKind::node_parameter, 1);
        // The reference names its parameter by index and the parameter points back at the
        // reference. The descriptor is copied from the parameter, so the field must have been
        // described first.
        ref->set_integer(0, parameter->index);
        ref->descriptor = parameter->internal;
        parameter->references[0] = ref;
        outputs->set_node(position, ref);
    }
    SqlNode* copy = NODE_new(SqlNodeKind::node_execute_procedure, 3);
    // The name is copied as a raw child because it is a string, not a node. Building a new node
    // leaves the parsed one unchanged.
    copy->children()[0] = node->children()[0];
    copy->set_node(1, resolved);
    copy->set_node(2, outputs);
    return copy;
}

// Data definition: the type and the body flags; the tree stays as parsed.
SqlNode* resolve_definition(SqlStatement* statement, SqlNode* node) {
    SemCompileState* state = SEM_state(statement);
    statement->type = static_cast<int32_t>(SqlStatementType::STMT_DDL);
    // Creating or altering a procedure or trigger records the node in ddl_node, while dropping one
    // only sets the flags. Variable names are checked for procedures alone. Any other definition
    // gets just its statement type.
    if (SQLNODE_defines_procedure(node->kind)) {
        check_variable_names(node);
        state->flags |= SEM_STATE_PROCEDURE;
        statement->ddl_node = node;
    } else if (node->kind == SqlNodeKind::node_drop_procedure) {
        state->flags |= SEM_STATE_PROCEDURE;
    } else if (SQLNODE_defines_trigger(node->kind) || node->kind == SqlNodeKind::node_drop_trigger) {
        state->flags |= SEM_STATE_PROCEDURE | SEM_STATE_TRIGGER;
        if (node->kind != SqlNodeKind::node_drop_trigger)
            statement->ddl_node = node;
    }
    return node;
}

// The first test relies on the order of the enum: every kind from node_set_default to
// node_grantee_view counts as a definition, so a kind inserted between them becomes one without
// any change here. Definitions numbered outside that range must be named one by one, or
// SEM_statement passes them on to its switch.
bool is_definition(SqlNodeKind kind) {
    const auto code = static_cast<int32_t>(kind);
    return (code >= static_cast<int32_t>(SqlNodeKind::node_set_default) &&
            code <= static_cast<int32_t>(SqlNodeKind::node_grantee_view)) ||
           kind == SqlNodeKind::node_recreate_table || kind == SqlNodeKind::node_recreate_procedure ||
           kind == SqlNodeKind::node_create_or_alter_procedure || kind == SqlNodeKind::node_create_or_alter_trigger ||
           kind == SqlNodeKind::node_recreate_view || kind == SqlNodeKind::node_drop_view ||
           kind == SqlNodeKind::node_alter_index || kind == SqlNodeKind::node_set_statistics ||
           kind == SqlNodeKind::node_create_role || kind == SqlNodeKind::node_drop_role;
}

}  // namespace

namespace sem {

// A column of the target of INSERT or UPDATE: qualified only by the
// target's name or alias.
SqlNode* target_column(SqlQueryContext* target, const SqlNode* name) {
    const std::string_view qualifier = trimmed(name->children()[0].as_string());
    const std::string_view column = trimmed(name->children()[1].as_string());
    // For UPDATE EMPLOYEE E, both SALARY and E.SALARY are looked up, while D.SALARY gets a null
    // field. A foreign qualifier and a missing column therefore end in the same error.
    const bool ours = qualifier.empty() || qualifier == context_name(target) || qualifier == trimmed(target->alias);
    SqlField* field = ours ? find_column(target, column) : nullptr;
    if (!field)
        column_unknown(qualifier, column, name);
    return NODE_make_field_ref(target, false, field, nullptr);
}

// Each call makes a new node, so several places in a tree can refer to one context without sharing
// a node.
SqlNode* context_reference(SqlQueryContext* context) {
    SqlNode* ref = NODE_new(SqlNodeKind::node_context_ref, 1);
    ref->set_record(0, context);
    return ref;
}

// The SET list of an UPDATE: each value resolved, each target a column of
// the target stream, a "?" value typed from its column.
SqlNode* resolve_assignments(SqlStatement* statement, SqlQueryContext* target, const SqlNode* written) {
    // With no SET list the result is an empty list, not null.
    SqlNode* assignments = NODE_new(SqlNodeKind::node_list, written ? written->count : 0);
    for (size_t i = 0; written && i < written->count; ++i) {
        const SqlNode* pair = written->children()[i].node;
        SqlNode* assignment = NODE_new(SqlNodeKind::node_assignment, 2);
        assignment->set_node(0, SEM_expression(statement, pair->children()[0].node, false));
        assignment->set_node(1, target_column(target, pair->children()[1].node));
        // This needs both sides in place, as the value takes its type from the column.
        type_parameters(assignment);
        assignments->set_node(i, assignment);
    }
    return assignments;
}

// Under an error handler a statement that changes data runs inside a
// savepoint of its own, so a handled error undoes only its work.
SqlNode* under_savepoint(const SemCompileState* state, SqlNode* resolved) {
    // Outside a handler the statement is returned unwrapped. Inside one, callers get a
    // three-element list instead of the store, modify or erase node, and the order of its elements
    // is what brackets the work.
    if (!state->handler_depth)
        return resolved;
    SqlNode* list = NODE_new(SqlNodeKind::node_list, 3);
    list->set_node(0, NODE_new(SqlNodeKind::node_start_savepoint, 0));
    list->set_node(1, resolved);
    list->set_node(2, NODE_new(SqlNodeKind::node_end_savepoint, 0));
    return list;
}

}  // namespace sem

// Entry point that picks a resolver by node kind. An absent or null statement gives null. Some
// kinds come back as a new tree, others as the parsed node itself with only the statement type
// set.
SqlNode* SEM_statement(SqlStatement* statement, SqlNode* node, bool procedure) {
    if (!node || node->kind == SqlNodeKind::node_null)
        return nullptr;
    SemCompileState* state = SEM_state(statement);
    // The flag is set here but not cleared, and it can also come from a definition. Checks below
    // that ask whether this is a body therefore test the flag, not the argument.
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
        // FOR UPDATE forces the no-batch flag on. Otherwise the flag is cleared when slot 2 or 3
        // of the rse is filled or the union has at least four streams, and keeps its earlier value
        // in the remaining cases. A plain union of three streams leaves it alone; one of four
        // clears it.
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
        // In a body only the children are resolved: no receive message is built and the statement
        // type is not changed.
        if (!(state->flags & SEM_STATE_PROCEDURE))
            return resolve_execute_procedure(statement, node);
        return resolve_children(statement, node, procedure);
    case SqlNodeKind::node_get_segment:
    case SqlNodeKind::node_put_segment:
        return resolve_blob_statement(statement, node);
    case SqlNodeKind::node_set_generator: {
        statement->type = static_cast<int32_t>(SqlStatementType::STMT_SET_GENERATOR);
        SqlNode* copy = NODE_new(node->kind, node->count);
        copy->children()[0] = node->children()[0];
        copy->set_node(1, SEM_expression(statement, node->children()[1].as_node(), procedure));
        return copy;
    }
    case SqlNodeKind::node_commit:
        // Any non-empty first child means the retaining form. The count is tested first because a
        // plain COMMIT may have no children to read.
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
        // In a body these are reported as an unknown token, naming the word the statement starts
        // with. Elsewhere both share one statement type, and the node kind tells them apart.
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
        // Whatever has no case above is accepted only inside a body; from a client it is refused
        // as unsupported.
        if (!(state->flags & SEM_STATE_PROCEDURE))
            unsupported_construct();
        return resolve_body_statement(statement, node, procedure);
    }
}

}  // namespace Kolvane
