// sem_ddl.cpp: the semantic pass inside data definition: relations and
// procedures being defined, trigger streams, and the resolution of
// defaults, computed columns, CHECK conditions, domain checks, views and
// procedure and trigger bodies.
#include "sql/semantic/sem_ddl.h"

#include <string>

#include "common/errors/status_vector.h"
#include "common/memory/scope_guard.h"
#include "engine/data/values/data_types.h"
#include "sql/base/node_make.h"
#include "sql/base/sql_errors.h"
#include "sql/base/sql_strings.h"
#include "sql/semantic/result_types.h"
#include "sql/semantic/sem_internal.h"

namespace Kolvane {

using namespace sem;

namespace {

constexpr int16_t kBlockRelation = 6;
constexpr int16_t kBlockField = 7;
constexpr int16_t kBlockProcedure = 20;

SqlField* copy_field(const SqlField* field) {
    auto* copy = static_cast<SqlField*>(ALLD_allocate_zeroed(sizeof(SqlField), kBlockField));
    *copy = *field;
    copy->next = nullptr;
    return copy;
}

// The fields of a list of node_column_definition (parameters), copied and
// linked in order; -> their count.
uint16_t parameter_fields(const SqlNode* list, SqlProcedure* procedure, SqlField** head) {
    uint16_t count = 0;
    SqlField** tail = head;
    for (size_t i = 0; list && i < list->count; ++i) {
        const SqlNode* definition = list->children()[i].as_node();
        if (!definition || definition->children()[0].type != SqlChildType::field)
            continue;
        SqlField* field = copy_field(definition->children()[0].field);
        field->procedure = procedure;
        field->relation = nullptr;
        *tail = field;
        tail = &field->next;
        ++count;
    }
    return count;
}

SqlQueryContext* push_context(SqlStatement* statement, SqlRelation* relation, const char* alias, uint16_t number) {
    SemCompileState* state = SEM_state(statement);
    auto* context = static_cast<SqlQueryContext*>(ALLD_allocate_zeroed(sizeof(SqlQueryContext), kSqlBlockNode));
    context->statement = statement;
    context->relation = relation;
    context->alias = alias ? SQLSTR_from_text(alias) : nullptr;
    context->number = number;
    context->scope_level = state->scope_level;
    if (state->context_counter <= number)
        state->context_counter = static_cast<uint16_t>(number + 1);
    ALLD_stack_push(context, &state->contexts);
    return context;
}

[[noreturn]] void table_unknown(std::string_view name, const SqlNode* node) {
    const std::string text(name);
    const std::string where = position_text(node);
    DSQL_post_sql_error(-204, qel_dsql_relation_err,
                        {STATUS_ARG_STRING, STATUS_word(text.c_str()), STATUS_ARG_CODE, qel_random, STATUS_ARG_STRING,
                         STATUS_word(where.c_str())});
}

// The relation of the name: the one being defined, else the catalogue's.
SqlRelation* named_relation(SqlStatement* statement, std::string_view name, const SqlNode* node) {
    SqlRelation* defined = statement->relation_defined;
    if (defined && trimmed(defined->name) == name)
        return defined;
    SqlRelation* relation = CATALOG_relation(statement, name);
    if (!relation)
        table_unknown(name, node);
    return relation;
}

int16_t trigger_type(const SqlNode* definition) {
    const SqlChild& slot = definition->children()[3];
    if (const SqlNode* type = slot.as_node())
        return static_cast<int16_t>(type->children()[0].integer);
    return slot.type == SqlChildType::integer ? static_cast<int16_t>(slot.integer) : 0;
}

// Whether the value is, or reads, a BLOB or an array.
bool involves_blob_or_array(SqlNode* node) {
    if (!node)
        return false;
    if (node->kind == SqlNodeKind::node_field || node->kind == SqlNodeKind::node_variable) {
        ValueDescriptor type;
        NODE_describe(&type, node);
        if (type.dtype == DT_BLOB || type.dtype == DT_ARRAY)
            return true;
    }
    for (const SqlChild& slot : node->slots()) {
        if (slot.type == SqlChildType::node && involves_blob_or_array(slot.node))
            return true;
    }
    return false;
}

// A body's statements set the type of the statement they would be; the
// definition keeps its own.
SqlNode* resolve_body(SqlStatement* statement, SqlNode* body) {
    const int32_t type = statement->type;
    SqlNode* resolved = SEM_statement(statement, body, true);
    statement->type = type;
    return resolved;
}

// A computed column declared without a type takes its expression's, in
// the definition and in the relation being defined, which later computed
// columns read.
void take_type(SqlField* field, const ValueDescriptor& type, SqlRelation* relation) {
    NODE_type_field(field, type);
    for (SqlField* column = relation->fields; column; column = column->next) {
        if (column->name != field->name || column->dtype != DT_NULL)
            continue;
        SqlField* next = column->next;
        const int16_t id = column->id;
        *column = *field;
        column->next = next;
        column->id = id;
        column->relation = relation;
    }
}

}  // namespace

namespace sem {

// VALUE in a domain's CHECK: the domain's type.
SqlNode* resolve_domain_value(SqlStatement* statement, SqlNode* node) {
    SqlNode* copy = NODE_new_at(node->kind, 0, node);
    if (const SqlField* domain = SEM_state(statement)->domain) {
        NODE_describe_field(&copy->descriptor, domain);
        copy->descriptor.flags |= SQL_DESC_NULLABLE;
    }
    return copy;
}

}  // namespace sem

void SEM_reset_contexts(SqlStatement* statement) {
    SemCompileState* state = SEM_state(statement);
    state->contexts = nullptr;
    state->union_contexts = nullptr;
    state->context_counter = 0;
    state->scope_level = 0;
    state->loop_counter = 0;
    state->handler_depth = 0;
    state->cursors = nullptr;
}

SqlRelation* SEM_define_relation(SqlStatement* statement, std::string_view name, const SqlRelation* existing) {
    auto* relation = static_cast<SqlRelation*>(ALLD_allocate_zeroed(sizeof(SqlRelation), kBlockRelation));
    relation->name = SQLSTR_from_bytes(name.data(), name.size());
    if (existing) {
        relation->owner = existing->owner;
        relation->id = existing->id;
        relation->dbkey_length = existing->dbkey_length;
        relation->flags = static_cast<uint16_t>(existing->flags & (SQL_REL_VIEW | SQL_REL_NEW));
        SqlField** tail = &relation->fields;
        for (const SqlField* field = existing->fields; field; field = field->next) {
            *tail = copy_field(field);
            (*tail)->relation = relation;
            tail = &(*tail)->next;
        }
    } else {
        relation->flags = SQL_REL_NEW;
        relation->dbkey_length = 8;
    }
    statement->relation_defined = relation;
    return relation;
}

SqlField* SEM_define_column(SqlStatement* statement, const SqlField* field) {
    SqlRelation* relation = statement->relation_defined;
    if (!relation)
        DSQL_error_internal("column defined outside a relation");
    SqlField** tail = &relation->fields;
    int16_t id = 0;
    for (; *tail; tail = &(*tail)->next)
        id = static_cast<int16_t>((*tail)->id + 1);
    SqlField* copy = copy_field(field);
    copy->relation = relation;
    copy->procedure = nullptr;
    copy->id = id;
    *tail = copy;
    return copy;
}

SqlProcedure* SEM_define_procedure(SqlStatement* statement, SqlNode* definition) {
    if (!SQLNODE_defines_procedure(definition->kind))
        DSQL_error_internal("procedure defined by another node");
    auto* procedure = static_cast<SqlProcedure*>(ALLD_allocate_zeroed(sizeof(SqlProcedure), kBlockProcedure));
    const std::string_view name = trimmed(definition->children()[0].as_string());
    procedure->name = SQLSTR_from_bytes(name.data(), name.size());
    procedure->input_count = parameter_fields(definition->children()[1].as_node(), procedure, &procedure->inputs);
    procedure->output_count = parameter_fields(definition->children()[2].as_node(), procedure, &procedure->outputs);
    statement->procedure_defined = procedure;
    return procedure;
}

void SEM_trigger_contexts(SqlStatement* statement, SqlRelation* relation, int16_t trigger_type) {
    const bool on_insert = trigger_type == kSemTriggerBeforeInsert || trigger_type == kSemTriggerAfterInsert;
    const bool on_delete = trigger_type == kSemTriggerBeforeDelete || trigger_type == kSemTriggerAfterDelete;
    if (!on_insert)
        push_context(statement, relation, "OLD", kSemOldContext);
    if (!on_delete)
        push_context(statement, relation, "NEW", kSemNewContext);
    SemCompileState* state = SEM_state(statement);
    if (state->context_counter <= kSemNewContext)
        state->context_counter = kSemNewContext + 1;
}

SqlNode* SEM_procedure_body(SqlStatement* statement, SqlNode* definition) {
    if (!SQLNODE_defines_procedure(definition->kind))
        DSQL_error_internal("procedure body of another node");
    check_variable_names(definition);
    statement->ddl_node = definition;
    SemCompileState* state = SEM_state(statement);
    state->flags |= SEM_STATE_PROCEDURE;
    SEM_reset_contexts(statement);
    SEM_define_procedure(statement, definition);
    return resolve_body(statement, definition->children()[4].as_node());
}

SqlNode* SEM_trigger_body(SqlStatement* statement, SqlNode* definition, SqlRelation* relation, int16_t stored_type) {
    if (!SQLNODE_defines_trigger(definition->kind))
        DSQL_error_internal("trigger body of another node");
    statement->ddl_node = definition;
    SemCompileState* state = SEM_state(statement);
    state->flags |= SEM_STATE_PROCEDURE | SEM_STATE_TRIGGER;
    SEM_reset_contexts(statement);
    if (!relation) {
        const std::string_view table = trimmed(definition->children()[1].as_string());
        if (table.empty()) {
            const std::string name(trimmed(definition->children()[0].as_string()));
            DSQL_post_sql_error(-204, qel_dsql_trigger_err,
                                {STATUS_ARG_CODE, qel_random, STATUS_ARG_STRING, STATUS_word(name.c_str())});
        }
        relation = named_relation(statement, table, definition);
    }
    const int16_t type = trigger_type(definition);
    SEM_trigger_contexts(statement, relation, type ? type : stored_type);
    return resolve_body(statement, definition->children()[5].as_node());
}

SqlNode* SEM_local_default(SqlStatement* statement, SqlNode* local) {
    if (!local || local->count < 2)
        return nullptr;
    return SEM_expression(statement, local->children()[1].as_node(), true);
}

SqlNode* SEM_check_condition(SqlStatement* statement, SqlNode* check, SqlRelation* relation) {
    if (check->kind != SqlNodeKind::node_check_constraint)
        DSQL_error_internal("CHECK condition of another node");
    statement->ddl_node = check;
    SEM_reset_contexts(statement);
    if (!relation) {
        const std::string_view table = trimmed(check->children()[1].as_string());
        relation = table.empty() ? statement->relation_defined : named_relation(statement, table, check);
        if (!relation)
            DSQL_error_internal("CHECK constraint outside a relation");
    }
    SEM_trigger_contexts(statement, relation, 0);
    return SEM_expression(statement, check->children()[4].as_node(), false);
}

SqlNode* SEM_domain_check(SqlStatement* statement, SqlNode* condition, const SqlField* domain) {
    SEM_reset_contexts(statement);
    SemCompileState* state = SEM_state(statement);
    const SqlField* previous = state->domain;
    state->domain = domain;
    auto restore = make_scope_guard([&] { state->domain = previous; });
    return SEM_expression(statement, condition, false);
}

SqlNode* SEM_default_value(SqlStatement* statement, SqlNode* value) {
    SEM_reset_contexts(statement);
    return SEM_expression(statement, value, false);
}

SqlNode* SEM_computed_value(SqlStatement* statement, SqlNode* column_definition) {
    SqlNode* computed = column_definition->kind == SqlNodeKind::node_column_definition && column_definition->count > 6
                            ? column_definition->children()[6].as_node()
                            : nullptr;
    SqlRelation* relation = statement->relation_defined;
    if (!computed || !relation)
        DSQL_error_internal("computed column outside a relation");
    statement->ddl_node = computed;
    SEM_reset_contexts(statement);
    push_context(statement, relation, nullptr, 0);
    SqlNode* value = SEM_expression(statement, computed->children()[0].as_node(), false);
    ValueDescriptor type;
    NODE_describe(&type, value);
    if (type.dtype == DT_BLOB || type.dtype == DT_ARRAY || involves_blob_or_array(value))
        DSQL_post_sql_error(-607, qel_dsql_no_blob_array);
    SqlField* field =
        column_definition->children()[0].type == SqlChildType::field ? column_definition->children()[0].field : nullptr;
    if (field && field->dtype == DT_NULL)
        take_type(field, type, relation);
    return value;
}

SqlQueryContext* SEM_view_check_contexts(SqlStatement* statement, SqlNode* view, SqlRelation* base) {
    if (view->kind != SqlNodeKind::node_create_view && view->kind != SqlNodeKind::node_recreate_view)
        DSQL_error_internal("view check of another node");
    if (!statement->relation_defined)
        DSQL_error_internal("view check outside a view");
    statement->ddl_node = view;
    SEM_reset_contexts(statement);
    SEM_trigger_contexts(statement, statement->relation_defined, 0);
    return push_context(statement, base, "TEMP", kSemNewContext + 1);
}

SqlNode* SEM_view_query(SqlStatement* statement, SqlNode* view) {
    if (view->kind != SqlNodeKind::node_create_view && view->kind != SqlNodeKind::node_recreate_view)
        DSQL_error_internal("view query of another node");
    statement->ddl_node = view;
    SEM_reset_contexts(statement);
    // Context 0 of a view's stored selection stands for the view itself;
    // its own streams are numbered from 1.
    SEM_state(statement)->context_counter = 1;
    return SEM_query(statement, view->children()[2].as_node(), nullptr, false);
}

}  // namespace Kolvane
