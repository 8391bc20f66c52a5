// sem_psql.cpp: the statements of procedure and trigger bodies: blocks
// and their error handlers, loops, FOR SELECT, IF, LEAVE, SUSPEND, EXIT,
// POST_EVENT, EXCEPTION and EXECUTE STATEMENT.
#include "sql/semantic/sem_internal.h"

#include "sql/semantic/sem_ddl.h"

#include <string>

#include "common/errors/status_vector.h"
#include "sql/base/node_make.h"
#include "sql/base/sql_errors.h"

namespace Kolvane {

using namespace sem;

namespace {

// FOR SELECT ... INTO ... DO: the query over columns, the targets as
// variables, the body as a numbered loop.  Declared cursors are not
// resolved yet.
SqlNode* resolve_for_select(SqlStatement* statement, SqlNode* node) {
    SemCompileState* state = SEM_state(statement);
    const int32_t type = statement->type;  // the definition's, kept
    SqlNode* copy = NODE_new(node->kind, node->count);
    // The query is resolved with procedure false, as a statement of its own, while the targets and
    // the body below pass true because they work on the body's variables. It comes first because
    // the cursor entry further down points at its resolved tree.
    copy->set_node(0, SEM_statement(statement, node->children()[0].as_node(), false));
    // SEM_statement sets the statement's type, so resolving the loop's query has just replaced the
    // type of the definition. Without this line the targets and the body, and whatever follows the
    // loop, would be resolved under the query's type.
    statement->type = type;
    copy->set_node(1, SEM_expression(statement, node->children()[1].as_node(), true));
    // A declared cursor names the loop's row for WHERE CURRENT OF in its body.
    SqlNode* declaration = node->children()[2].as_node();
    copy->set_node(2, declaration);
    // The top of the stack as it was before this loop; the pops at the end stop there, so cursors
    // of enclosing loops stay in place.
    const SqlStack cursors = state->cursors;
    if (declaration) {
        // The entry is pushed before the body is resolved, so the body's statements find it on the
        // stack. It refers to the resolved query in the copy, not to the parser's tree.
        auto* cursor = static_cast<SemCursor*>(ALLD_allocate_zeroed(sizeof(SemCursor), kSqlBlockNode));
        cursor->name = declaration->children()[0].as_string();
        cursor->query = copy->children()[0].node;
        ALLD_stack_push(cursor, &state->cursors);
    }
    // The loop's number is its nesting depth, not a unique id: two loops side by side at the top
    // both get 1, and a loop inside either gets 2. The number is taken after the increment and
    // before the body, so a LEAVE directly in the body records the same value.
    if (SqlNode* body = node->children()[3].as_node()) {
        ++state->loop_counter;
        copy->set_integer(4, state->loop_counter);
        copy->set_node(3, SEM_statement(statement, body, true));
        --state->loop_counter;
    }
    // The body has been resolved, so this loop's cursor goes out of scope; a later statement of
    // the procedure must not match its name.
    while (state->cursors && state->cursors != cursors)
        ALLD_stack_pop(&state->cursors);
    return copy;
}

// A trigger's declared variable, its initial value resolved.
SqlNode* resolve_local(SqlStatement* statement, SqlNode* local) {
    // A declaration with no initial value has nothing to resolve, so the parser's node itself is
    // returned and shared. One with a value is copied first, because the input tree must stay
    // unchanged.
    if (local->count < 2 || !local->children()[1].as_node())
        return local;
    SqlNode* copy = NODE_new_at(local->kind, local->count, local);
    for (size_t i = 0; i < local->count; ++i)
        copy->children()[i] = local->children()[i];
    copy->set_node(1, SEM_local_default(statement, local));
    return copy;
}

}  // namespace

namespace sem {

// A procedure's local variables may not reuse the name of a parameter.
void check_variable_names(const SqlNode* definition) {
    // Children 1 and 2 of the definition are its parameter lists and child 3 its locals. With no
    // locals the loop does not run and nothing is refused.
    const SqlNode* locals = definition->children()[3].as_node();
    for (size_t i = 0; locals && i < locals->count; ++i) {
        const SqlNode* local = locals->children()[i].as_node();
        if (!local || local->children()[0].type != SqlChildType::field)
            continue;
        const std::string name(trimmed(local->children()[0].field->name));
        // Required by find_declared but not used here: a match in either parameter list is enough
        // to refuse the name.
        int16_t position = 0;
        if (find_declared(definition->children()[1].as_node(), name, &position) ||
            find_declared(definition->children()[2].as_node(), name, &position))
            DSQL_post_sql_error(-901, qel_dsql_var_conflict, {STATUS_ARG_STRING, STATUS_word(name.c_str())});
    }
}

// A statement list of a body: assignments through the expression pass.
SqlNode* resolve_statement_list(SqlStatement* statement, SqlNode* list, bool procedure) {
    // The copy has as many slots as the source, and each result goes to its source index. A null
    // element is skipped, so it leaves a gap and does not shift the statements after it.
    SqlNode* copy = NODE_new(SqlNodeKind::node_list, list->count);
    for (size_t i = 0; i < list->count; ++i) {
        SqlNode* element = list->children()[i].as_node();
        if (!element)
            continue;
        if (element->kind == SqlNodeKind::node_assignment)
            copy->set_node(i, SEM_expression(statement, element, procedure));
        else if (element->kind == SqlNodeKind::node_column_definition)
            copy->set_node(i, resolve_local(statement, element));
        else
            copy->set_node(i, SEM_statement(statement, element, procedure));
    }
    return copy;
}

SqlNode* resolve_block(SqlStatement* statement, SqlNode* node, bool procedure) {
    SemCompileState* state = SEM_state(statement);
    SqlNode* statements = node->children()[0].as_node();
    SqlNode* handlers = node->children()[1].as_node();
    // Without handlers the shape depends on where the block stands. At handler_depth 0 it becomes
    // a bare node_list; inside a block with handlers it stays a node_block whose second child is
    // left unset, which keeps its boundary visible in the resolved tree.
    if (!handlers) {
        SqlNode* list = statements ? resolve_statement_list(statement, statements, procedure)
                                   : NODE_new(SqlNodeKind::node_list, 0);
        if (!state->handler_depth)
            return list;
        SqlNode* block = NODE_new(SqlNodeKind::node_block, 2);
        block->set_node(0, list);
        return block;
    }
    // The depth stays raised for the handlers as well as the statements, so a plain block nested
    // in a WHEN handler also becomes a node_block.
    ++state->handler_depth;
    SqlNode* block = NODE_new(SqlNodeKind::node_block, 2);
    block->set_node(0, statements ? resolve_statement_list(statement, statements, procedure) : nullptr);
    block->set_node(1, resolve_statement_list(statement, handlers, procedure));
    --state->handler_depth;
    return block;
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
        // EXIT has nothing to resolve, so the input node is handed on without a copy.
        return node;
    case SqlNodeKind::node_while:
        copy = NODE_new(node->kind, node->count);
        // The condition is resolved before the counter rises, as it is not part of the loop's
        // body. The number goes to child 2 and the body to child 1.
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
        // A missing ELSE needs no test, since SEM_statement returns null for null.
        copy->set_node(2, SEM_statement(statement, node->children()[2].as_node(), procedure));
        return copy;
    case SqlNodeKind::node_leave:
        // A zero counter means there is no loop to leave. In a trigger LEAVE is refused even when
        // the counter is not zero.
        if (trigger || !state->loop_counter)
            token_unknown("BREAK/LEAVE");
        copy = NODE_new(node->kind, node->count);
        copy->children()[0] = node->children()[0];
        // Names the loop to leave by the depth its node carries: inside a WHILE numbered 2 that is
        // nested in one numbered 1, this stores 2 and so ends the inner one.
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
    case SqlNodeKind::node_execute_statement:
        copy = NODE_new(node->kind, node->count);
        copy->set_node(0, SEM_expression(statement, node->children()[0].as_node(), procedure));
        return under_savepoint(state, copy);
    case SqlNodeKind::node_execute_statement_into:
        // The text and the targets are the body's values; the loop body
        // (FOR EXECUTE STATEMENT ... DO) runs once per row.
        copy = NODE_new(node->kind, node->count);
        copy->set_node(0, SEM_expression(statement, node->children()[0].as_node(), procedure));
        copy->set_node(2, SEM_expression(statement, node->children()[2].as_node(), procedure));
        copy->set_node(1, SEM_statement(statement, node->children()[1].as_node(), procedure));
        return under_savepoint(state, copy);
    case SqlNodeKind::node_when_handler:
        copy = NODE_new(node->kind, node->count);
        // Child 0 is carried over as the parser left it; just the handler's statement is resolved.
        copy->children()[0] = node->children()[0];
        copy->set_node(1, SEM_statement(statement, node->children()[1].as_node(), procedure));
        return copy;
    default:
        unsupported_construct();
    }
}

}  // namespace sem

}  // namespace Kolvane
