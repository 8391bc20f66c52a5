// blr_procedures.cpp: the statements of procedure and trigger bodies, the
// client's EXECUTE PROCEDURE, SET GENERATOR and SAVEPOINT, procedure rows
// and the frames of procedure and trigger bodies.
#include "sql/generate/blr_procedures.h"

#include <string>
#include <string_view>

#include "common/errors/status_vector.h"
#include "sql/base/node_make.h"
#include "sql/base/records.h"
#include "sql/base/sql_errors.h"
#include "sql/base/sql_strings.h"
#include "sql/generate/blr_statements.h"
#include "sql/generate/blr_values.h"
#include "sql/generate/blr_writer.h"
#include "sql/semantic/sem_ddl.h"

namespace Kolvane {

namespace {

// Slots of the definitions whose bodies are written here.
constexpr size_t kProcedureInputs = 1;
constexpr size_t kProcedureOutputs = 2;
constexpr size_t kProcedureLocals = 3;
constexpr size_t kTriggerBody = 5;

// Slots of node_rse and node_for_select.
constexpr size_t kRseSelectList = 4;
constexpr size_t kForSelect = 0;
constexpr size_t kForInto = 1;
constexpr size_t kForBody = 3;
constexpr size_t kForLoop = 4;

bool is_procedure_definition(const SqlNode* node) { return node && SQLNODE_defines_procedure(node->kind); }

bool is_trigger_definition(const SqlNode* node) { return node && SQLNODE_defines_trigger(node->kind); }

size_t list_count(const SqlNode* list) { return list ? list->count : 0; }

// The procedure's own parameters and locals (node_list of
// node_column_definition), or null.
const SqlNode* definition_list(const SqlStatement* statement, size_t slot) {
    const SqlNode* definition = statement->ddl_node;
    return is_procedure_definition(definition) ? definition->children()[slot].as_node() : nullptr;
}

size_t output_count(const SqlStatement* statement) { return list_count(definition_list(statement, kProcedureOutputs)); }

// A word operand (variable ids, counts, field numbers); a number past what
// a word holds is refused, never wrapped.
void append_count_word(SqlStatement* statement, size_t value) {
    if (value > UINT16_MAX)
        DSQL_post_sql_error(-904, qel_imp_exc);
    BLR_append_word(statement, static_cast<uint16_t>(value));
}

// A loop's label: labels are bytes, so a loop nested deeper than one byte
// counts is refused, never given another loop's label.
void append_label(SqlStatement* statement, int64_t loop) {
    if (loop < 0 || loop > UINT8_MAX)
        DSQL_post_sql_error(-904, qel_imp_exc);
    BLR_append_byte(statement, static_cast<uint8_t>(loop));
}

// The statement in an operand position: null and node_null are empty.
void emit_statement_or_empty(SqlStatement* statement, SqlNode* node) {
    if (!node || node->kind == SqlNodeKind::node_null) {
        BLR_append_verb(statement, blr_begin);
        BLR_append_verb(statement, blr_end);
        return;
    }
    BLR_emit_statement(statement, node);
}

std::string_view name_of(const SqlChild& slot) {
    const SqlString* name = slot.as_string();
    if (!name)
        DSQL_error_internal("statement without its name");
    return name->view();
}

// The field description of a node_column_definition (a parameter or local).
const SqlField* declared_field(const SqlNode* definition) {
    if (!definition || definition->kind != SqlNodeKind::node_column_definition ||
        definition->children()[0].type != SqlChildType::field)
        DSQL_error_internal("variable without its field");
    return definition->children()[0].field;
}

// `declare` id and the field's type, then its initial value (the resolved
// DEFAULT given, else null).
void declare_variable(SqlStatement* statement, const SqlNode* definition, SqlNode* initial, size_t id) {
    ValueDescriptor descriptor;
    NODE_describe_field(&descriptor, declared_field(definition));
    BLR_append_verb(statement, blr_declare);
    append_count_word(statement, id);
    BLR_append_descriptor(statement, descriptor, BlrTextType::own);
    BLR_append_verb(statement, blr_assignment);
    if (initial)
        BLR_emit_value(statement, initial);
    else
        BLR_append_verb(statement, blr_null);
    BLR_append_verb(statement, blr_variable);
    append_count_word(statement, id);
}

// A local declared inside a trigger's statement list (its DEFAULT resolved
// there): its id is its place in the body's list, as the semantic pass
// numbers it; the resolved copy shares the definition's field.
void declare_trigger_local(SqlStatement* statement, const SqlNode* local) {
    const SqlNode* trigger = statement->ddl_node;
    const SqlNode* body = is_trigger_definition(trigger) ? trigger->children()[kTriggerBody].as_node() : nullptr;
    const SqlNode* list = body && body->kind == SqlNodeKind::node_block ? body->children()[0].as_node() : nullptr;
    const SqlField* field = declared_field(local);
    for (size_t i = 0; list && i < list->count; ++i) {
        const SqlNode* written = list->children()[i].as_node();
        if (written && written->kind == SqlNodeKind::node_column_definition && declared_field(written) == field) {
            declare_variable(statement, local, local->count > 1 ? local->children()[1].as_node() : nullptr, i);
            return;
        }
    }
    DSQL_post_sql_error(-901, qel_dsql_internal_err, {STATUS_ARG_CODE, qel_node_err});
}

// An error condition of a handler or an abort.
void emit_condition(SqlStatement* statement, const SqlNode* condition) {
    switch (condition ? condition->kind : SqlNodeKind::node_null) {
    case SqlNodeKind::node_error_sqlcode: {
        // A signed word: a code it cannot hold would name another code.
        const int64_t code = condition->children()[0].integer;
        if (code < INT16_MIN || code > INT16_MAX)
            DSQL_post_sql_error(-904, qel_imp_exc);
        BLR_append_byte(statement, blr_sql_code);
        BLR_append_word(statement, static_cast<uint16_t>(static_cast<int16_t>(code)));
        return;
    }
    case SqlNodeKind::node_error_vtdcode:
        BLR_append_byte(statement, blr_vtd_code);
        BLR_append_name(statement, name_of(condition->children()[0]));
        return;
    case SqlNodeKind::node_error_exception:
        BLR_append_byte(statement, blr_exception);
        BLR_append_name(statement, name_of(condition->children()[0]));
        return;
    case SqlNodeKind::node_error_any:
        BLR_append_byte(statement, blr_default_code);
        return;
    default:
        DSQL_post_sql_error(-901, qel_dsql_internal_err, {STATUS_ARG_CODE, qel_node_err});
    }
}

// WHEN conditions DO statement.
void emit_handler(SqlStatement* statement, SqlNode* handler) {
    if (!handler || handler->kind != SqlNodeKind::node_when_handler || handler->count != 2)
        DSQL_post_sql_error(-901, qel_dsql_internal_err, {STATUS_ARG_CODE, qel_node_err});
    const SqlNode* conditions = handler->children()[0].as_node();
    BLR_append_verb(statement, blr_error_handler);
    append_count_word(statement, list_count(conditions));
    for (size_t i = 0; i < list_count(conditions); ++i)
        emit_condition(statement, conditions->children()[i].as_node());
    emit_statement_or_empty(statement, handler->children()[1].as_node());
}

// A block: its statements run under a savepoint of their own, then each
// error handler (none for a block the semantic pass nests inside one with
// handlers, so that a handled error undoes only the inner block's work).
void emit_block(SqlStatement* statement, SqlNode* block) {
    BLR_append_verb(statement, blr_block);
    emit_statement_or_empty(statement, block->children()[0].as_node());
    const SqlNode* handlers = block->children()[1].as_node();
    for (size_t i = 0; i < list_count(handlers); ++i)
        emit_handler(statement, handlers->children()[i].as_node());
    BLR_append_verb(statement, blr_end);
}

// EXCEPTION [name [message]]: raise again, or the user exception (with its
// message).  A name not written in double quotes is upper-cased.
void emit_raise(SqlStatement* statement, SqlNode* node) {
    BLR_append_verb(statement, blr_abort);
    const SqlString* name = node->children()[0].as_string();
    if (!name) {
        BLR_append_byte(statement, blr_raise);
        return;
    }
    SqlNode* message = node->children()[1].as_node();
    BLR_append_byte(statement, message ? blr_exception_msg : blr_exception);
    std::string text(name->view());
    if (name->tag != kSqlStringQuoted) {
        for (char& c : text)
            c = c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
    }
    BLR_append_name(statement, text);
    if (message)
        BLR_emit_value(statement, message);
}

// WHILE: a numbered loop that runs the body while the condition holds and
// leaves its label when it no longer does.
void emit_while(SqlStatement* statement, SqlNode* node) {
    const int64_t loop = node->children()[2].integer;
    BLR_append_verb(statement, blr_label);
    append_label(statement, loop);
    BLR_append_verb(statement, blr_loop);
    BLR_append_verb(statement, blr_begin);
    BLR_append_verb(statement, blr_if);
    BLR_emit_value(statement, node->children()[0].as_node());
    emit_statement_or_empty(statement, node->children()[1].as_node());
    BLR_append_verb(statement, blr_leave);
    append_label(statement, loop);
    BLR_append_verb(statement, blr_end);
}

void emit_if(SqlStatement* statement, SqlNode* node) {
    BLR_append_verb(statement, blr_if);
    BLR_emit_value(statement, node->children()[0].as_node());
    emit_statement_or_empty(statement, node->children()[1].as_node());
    SqlNode* otherwise = node->children()[2].as_node();
    if (otherwise)
        BLR_emit_statement(statement, otherwise);
    else
        BLR_append_verb(statement, blr_end);
}

// FOR SELECT ... INTO ... DO, and the singleton SELECT ... INTO: each row's
// values assigned to the targets in order, then the body.
void emit_for_select(SqlStatement* statement, SqlNode* node) {
    SqlNode* rse = node->children()[kForSelect].as_node();
    const SqlNode* into = node->children()[kForInto].as_node();
    SqlNode* body = node->children()[kForBody].as_node();
    const SqlNode* values = rse ? rse->children()[kRseSelectList].as_node() : nullptr;
    if (!rse || rse->kind != SqlNodeKind::node_rse)
        DSQL_post_sql_error(-901, qel_dsql_internal_err, {STATUS_ARG_CODE, qel_node_err});
    if (list_count(values) != list_count(into))
        DSQL_post_sql_error(-313, qel_dsql_count_mismatch);
    if (body) {
        BLR_append_verb(statement, blr_label);
        append_label(statement, node->children()[kForLoop].integer);
    }
    BLR_append_verb(statement, blr_for);
    if (!body && !BLR_old_database(statement))
        BLR_append_verb(statement, blr_singular);
    BLR_emit_selection(statement, rse);
    BLR_append_verb(statement, blr_begin);
    for (size_t i = 0; i < list_count(values); ++i) {
        BLR_append_verb(statement, blr_assignment);
        BLR_emit_value(statement, values->children()[i].as_node());
        BLR_emit_value(statement, into->children()[i].as_node());
    }
    if (body)
        BLR_emit_statement(statement, body);
    BLR_append_verb(statement, blr_end);
}

// A list of values after its word count (procedure inputs and outputs).
void emit_value_list(SqlStatement* statement, const SqlNode* list) {
    const size_t count = list && list->kind == SqlNodeKind::node_list ? list->count : 0;
    append_count_word(statement, count);
    for (size_t i = 0; i < count; ++i)
        BLR_emit_value(statement, list->children()[i].as_node());
}

// EXECUTE PROCEDURE: from a client with outputs, the call inside the send
// of message 1 (the outputs are its parameters); inside a body the call.
void emit_execute_procedure(SqlStatement* statement, SqlNode* node) {
    const bool client_with_outputs =
        statement->type == static_cast<int32_t>(SqlStatementType::STMT_EXECUTE_PROCEDURE) && statement->receive;
    if (client_with_outputs) {
        BLR_append_verb(statement, blr_begin);
        BLR_append_verb(statement, blr_send);
        BLR_append_byte(statement, static_cast<uint8_t>(statement->receive->number));
    }
    BLR_append_verb(statement, blr_exec_proc);
    BLR_append_name(statement, name_of(node->children()[0]));
    emit_value_list(statement, node->children()[1].as_node());
    emit_value_list(statement, node->children()[2].as_node());
    if (client_with_outputs)
        BLR_append_verb(statement, blr_end);
}

// [FOR] EXECUTE STATEMENT text INTO targets [DO body].
void emit_execute_statement_into(SqlStatement* statement, SqlNode* node) {
    const SqlNode* targets = node->children()[2].as_node();
    BLR_append_verb(statement, blr_execute_text_into);
    append_count_word(statement, list_count(targets));
    BLR_emit_value(statement, node->children()[0].as_node());
    SqlNode* body = node->children()[1].as_node();
    BLR_append_byte(statement, body ? 0 : 1);
    if (body)
        BLR_emit_statement(statement, body);
    for (size_t i = 0; i < list_count(targets); ++i)
        BLR_emit_value(statement, targets->children()[i].as_node());
}

void emit_post_event(SqlStatement* statement, SqlNode* node) {
    SqlNode* argument = node->children()[1].as_node();
    BLR_append_verb(statement, argument ? blr_post_with_argument : blr_post);
    BLR_emit_value(statement, node->children()[0].as_node());
    if (argument)
        BLR_emit_value(statement, argument);
}

// The statements that name something and carry one value or none.
bool emit_named_statement(SqlStatement* statement, SqlNode* node) {
    switch (node->kind) {
    case SqlNodeKind::node_set_generator:
        BLR_append_verb(statement, blr_set_generator);
        BLR_append_name(statement, name_of(node->children()[0]));
        BLR_emit_value(statement, node->children()[1].as_node());
        return true;
    case SqlNodeKind::node_savepoint:
    case SqlNodeKind::node_rollback_to_savepoint:
        BLR_append_verb(statement,
                        node->kind == SqlNodeKind::node_savepoint ? blr_name_savepoint : blr_rollback_to_savepoint);
        BLR_append_name(statement, name_of(node->children()[0]));
        return true;
    case SqlNodeKind::node_execute_statement:
        BLR_append_verb(statement, blr_execute_varchar);
        BLR_emit_value(statement, node->children()[0].as_node());
        return true;
    default:
        return false;
    }
}

}  // namespace

bool BLR_emit_procedure_statement(SqlStatement* statement, SqlNode* node) {
    if (!node || node->kind == SqlNodeKind::node_null) {
        emit_statement_or_empty(statement, nullptr);
        return true;
    }
    switch (node->kind) {
    case SqlNodeKind::node_block:
        emit_block(statement, node);
        return true;
    case SqlNodeKind::node_if:
        emit_if(statement, node);
        return true;
    case SqlNodeKind::node_while:
        emit_while(statement, node);
        return true;
    case SqlNodeKind::node_for_select:
        emit_for_select(statement, node);
        return true;
    case SqlNodeKind::node_suspend:
        BLR_emit_suspend(statement, statement->receive, false);
        return true;
    case SqlNodeKind::node_exit:
        BLR_append_verb(statement, blr_leave);
        BLR_append_byte(statement, 0);
        return true;
    case SqlNodeKind::node_leave:
        BLR_append_verb(statement, blr_leave);
        append_label(statement, node->children()[1].integer);
        return true;
    case SqlNodeKind::node_post_event:
        emit_post_event(statement, node);
        return true;
    case SqlNodeKind::node_raise_exception:
        emit_raise(statement, node);
        return true;
    case SqlNodeKind::node_error_sqlcode:
    case SqlNodeKind::node_error_vtdcode:
        BLR_append_verb(statement, blr_abort);
        emit_condition(statement, node);
        return true;
    case SqlNodeKind::node_start_savepoint:
        BLR_append_verb(statement, blr_start_savepoint);
        return true;
    case SqlNodeKind::node_end_savepoint:
        BLR_append_verb(statement, blr_end_savepoint);
        return true;
    case SqlNodeKind::node_execute_procedure:
        emit_execute_procedure(statement, node);
        return true;
    case SqlNodeKind::node_execute_statement_into:
        emit_execute_statement_into(statement, node);
        return true;
    case SqlNodeKind::node_column_definition:
        declare_trigger_local(statement, node);
        return true;
    default:
        return emit_named_statement(statement, node);
    }
}

void BLR_emit_suspend(SqlStatement* statement, SqlMessage* message, bool final) {
    const size_t outputs = output_count(statement);
    const auto number = static_cast<uint8_t>(message ? message->number : 1);
    if (!final)
        BLR_append_verb(statement, blr_begin);
    BLR_append_verb(statement, blr_send);
    BLR_append_byte(statement, number);
    BLR_append_verb(statement, blr_begin);
    BLR_append_verb(statement, blr_assignment);
    BLR_append_short_literal(statement, final ? 0 : 1);
    BLR_append_verb(statement, blr_parameter);
    BLR_append_byte(statement, number);
    append_count_word(statement, 2 * outputs);
    BLR_append_verb(statement, blr_end);
    if (!final) {
        BLR_append_verb(statement, blr_stall);
        BLR_append_verb(statement, blr_end);
    }
}

namespace {

// message number, then for each parameter its type and a SMALLINT null
// flag, and the row flag when asked.
void declare_parameter_message(SqlStatement* statement, uint8_t number, const SqlNode* parameters, bool row_flag) {
    const ValueDescriptor flag{.dtype = DT_SMALLINT, .length = 2};
    BLR_append_verb(statement, blr_message);
    BLR_append_byte(statement, number);
    append_count_word(statement, 2 * list_count(parameters) + (row_flag ? 1 : 0));
    for (size_t i = 0; i < list_count(parameters); ++i) {
        ValueDescriptor descriptor;
        NODE_describe_field(&descriptor, declared_field(parameters->children()[i].as_node()));
        BLR_append_descriptor(statement, descriptor, BlrTextType::own);
        BLR_append_descriptor(statement, flag, BlrTextType::own);
    }
    if (row_flag)
        BLR_append_descriptor(statement, flag, BlrTextType::own);
}

// An output starts null: its value field untouched, its flag set.
void set_output_null(SqlStatement* statement, size_t output) {
    BLR_append_verb(statement, blr_assignment);
    BLR_append_verb(statement, blr_null);
    BLR_append_verb(statement, blr_parameter2);
    BLR_append_byte(statement, 1);
    append_count_word(statement, 2 * output);
    append_count_word(statement, 2 * output + 1);
}

// Two local variables of one name would shadow each other.
void check_local_names(const SqlNode* locals) {
    for (size_t i = 0; i < list_count(locals); ++i) {
        const std::string_view name = declared_field(locals->children()[i].as_node())->name->view();
        for (size_t j = 0; j < i; ++j) {
            if (declared_field(locals->children()[j].as_node())->name->view() == name) {
                const std::string text(name);
                DSQL_post_sql_error(-637, qel_dsql_duplicate_spec, {STATUS_ARG_STRING, STATUS_word(text.c_str())});
            }
        }
    }
}

}  // namespace

void BLR_emit_procedure_body(SqlStatement* statement, SqlNode* body) {
    if (!is_procedure_definition(statement->ddl_node))
        DSQL_error_internal("procedure body without its definition");
    const SqlNode* inputs = definition_list(statement, kProcedureInputs);
    const SqlNode* outputs = definition_list(statement, kProcedureOutputs);
    const SqlNode* locals = definition_list(statement, kProcedureLocals);
    check_local_names(locals);
    BLR_append_byte(statement, (statement->flags & SQL_STMT_BLR_V4) ? blr_version4 : blr_version5);
    BLR_append_verb(statement, blr_begin);
    if (list_count(inputs))
        declare_parameter_message(statement, 0, inputs, false);
    declare_parameter_message(statement, 1, outputs, true);
    if (list_count(inputs)) {
        BLR_append_verb(statement, blr_receive);
        BLR_append_byte(statement, 0);
    }
    BLR_append_verb(statement, blr_begin);
    for (size_t i = 0; i < list_count(outputs); ++i)
        set_output_null(statement, i);
    for (size_t i = 0; i < list_count(locals); ++i) {
        SqlNode* local = locals->children()[i].as_node();
        declare_variable(statement, local, SEM_local_default(statement, local), list_count(outputs) + i);
    }
    BLR_append_verb(statement, blr_stall);
    BLR_append_verb(statement, blr_label);
    BLR_append_byte(statement, 0);
    emit_statement_or_empty(statement, body);
    BLR_append_verb(statement, blr_end);
    BLR_emit_suspend(statement, nullptr, true);
    BLR_append_verb(statement, blr_end);
    BLR_append_verb(statement, blr_eoc);
}

void BLR_emit_trigger_body(SqlStatement* statement, SqlNode* body) {
    if (!is_trigger_definition(statement->ddl_node))
        DSQL_error_internal("trigger body without its definition");
    BLR_append_byte(statement, (statement->flags & SQL_STMT_BLR_V4) ? blr_version4 : blr_version5);
    BLR_append_verb(statement, blr_begin);
    emit_statement_or_empty(statement, body);
    BLR_append_verb(statement, blr_end);
    BLR_append_verb(statement, blr_eoc);
}

}  // namespace Kolvane
