// sem_names.cpp: contexts made from relation and procedure names, column
// resolution with its ambiguity and dialect rules, DB_KEY, context
// variables, and the variables of procedure and trigger bodies.
#include "sql/semantic/sem_internal.h"

#include <iterator>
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

// Context variables and the bodies they may stand in (0: anywhere).
struct ContextVariableRow {
    // Only the text of the "token unknown" error; the row is found by its index, not by this name.
    const char* name;
    uint16_t flags;  // SEM_STATE_* bits, one of which the statement must have
};

// The index in this table is the variable's number in the tree, so rows may not be reordered and a
// new one goes at the end. Row 0 only fills the place of a number that check_context_variable
// refuses.
constexpr ContextVariableRow kContextVariables[] = {
    {"", 0},
    {"CURRENT_CONNECTION", 0},
    {"CURRENT_TRANSACTION", 0},
    {"VTDCODE", SEM_STATE_PROCEDURE},
    {"SQLCODE", SEM_STATE_PROCEDURE},
    {"ROW_COUNT", SEM_STATE_PROCEDURE},
    {"INSERTING/UPDATING/DELETING", SEM_STATE_TRIGGER},
};

// Several streams hold the column: an error in dialect 3, else a warning.
void report_ambiguity(const SqlStatement* statement, const std::vector<SqlQueryContext*>& candidates,
                      std::string_view name) {
    // Candidates were met from the most recent stream; the text names them
    // in the order they were written, tables and views before procedures.
    std::vector<std::string> items;
    // Pass 0 takes the candidates that are relations, pass 1 the procedures. Each pass walks the
    // vector backwards, which turns "most recent first" into the written order.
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
    // The message has two slots for streams: the first item alone, then the others joined. For
    // tables A and B and procedure P they read "table A" and "table B and procedure P".
    std::string rest;
    // The length is tested before an item is added, so the text may pass 974 by one item; after
    // that the remaining streams are left out. items[0] needs at least one candidate, and
    // SEM_field calls only with two or more.
    for (size_t i = 1; i < items.size() && rest.size() <= 974; ++i)
        rest += (i >= 2 ? " and " : "") + items[i];
    const std::string column(name);
    std::initializer_list<QEL_STATUS> arguments = {STATUS_ARG_STRING, STATUS_word(items[0].c_str()),
                                                   STATUS_ARG_STRING, STATUS_word(rest.c_str()),
                                                   STATUS_ARG_STRING, STATUS_word(column.c_str())};
    // Posting the error does not return, so the warning below is reached only by clients of a
    // dialect under 3, whose statement then goes on with the column SEM_field chose.
    if (statement->client_dialect >= 3)
        DSQL_post_sql_error(-204, qel_dsql_ambiguous_field_name, arguments);
    DSQL_post_warning(qel_sqlwarn, {STATUS_ARG_NUMBER, 204, STATUS_ARG_CODE, qel_dsql_ambiguous_field_name,
                                    STATUS_ARG_STRING, STATUS_word(items[0].c_str()), STATUS_ARG_STRING,
                                    STATUS_word(rest.c_str()), STATUS_ARG_STRING, STATUS_word(column.c_str())});
}

}  // namespace

namespace sem {

// An empty qualifier gives the bare name; otherwise the two parts are joined by a dot, each cut to
// 31 characters, so the qualified text has at most 63.
[[noreturn]] void column_unknown(std::string_view qualifier, std::string_view name, const SqlNode* node) {
    std::string text = qualifier.empty() ? std::string(name)
                                         : std::string(qualifier.substr(0, 31)) + "." + std::string(name.substr(0, 31));
    const std::string where = position_text(node);
    DSQL_post_sql_error(-206, qel_dsql_field_err,
                        {STATUS_ARG_STRING, STATUS_word(text.c_str()), STATUS_ARG_CODE, qel_random, STATUS_ARG_STRING,
                         STATUS_word(where.c_str())});
}

// Returns quietly when the variable may stand here. A number outside the table is an invalid
// command, while a known variable in the wrong body is reported as an unknown token.
void check_context_variable(SqlStatement* statement, const SqlNode* node) {
    // The variable's number, as an integer constant.
    const SqlChild& slot = node->children()[0];
    const SqlNode* number = slot.as_node();
    // The number is either wrapped in a constant node or stored directly in the slot. Any other
    // slot type gives 0, which the range test below refuses.
    const int64_t index = number                               ? number->children()[0].integer
                          : slot.type == SqlChildType::integer ? slot.integer
                                                               : 0;
    if (index < 1 || index >= static_cast<int64_t>(std::size(kContextVariables)))
        invalid_command();
    // Flags of 0 pass everywhere. Number 3, for example, needs SEM_STATE_PROCEDURE in the compile
    // state, and number 6 needs SEM_STATE_TRIGGER.
    const ContextVariableRow& row = kContextVariables[index];
    if (row.flags && !(row.flags & SEM_state(statement)->flags))
        token_unknown(row.name);
}

// DB_KEY: of the stream the qualifier names, or of the only stream.
SqlNode* resolve_dbkey(SqlStatement* statement, const SqlNode* node) {
    const SemCompileState* state = SEM_state(statement);
    const std::string_view qualifier = trimmed(node->children()[0].as_string());
    SqlQueryContext* found = nullptr;
    size_t streams = 0;
    // Walks the streams of every scope level, the most recent first. Without a qualifier the loop
    // mainly counts them, and found is usable only if the count ends at 1; with one, the first
    // match is kept, so an inner stream hides an outer one of the same name.
    for (SqlStackCell* cell = state->contexts; cell; cell = cell->next) {
        auto* context = static_cast<SqlQueryContext*>(cell->object);
        ++streams;
        if (qualifier.empty())
            found = context;
        else if (!found && context->relation &&
                 (qualifier == trimmed(context->relation->name) || qualifier == trimmed(context->alias)))
            found = context;
    }
    // An unqualified DB_KEY over two streams ends in the same error as a qualifier that matches
    // nothing.
    if (!found || (qualifier.empty() && streams != 1))
        column_unknown(qualifier, "DB_KEY", node);
    SqlNode* ref = NODE_new(SqlNodeKind::node_context_ref, 1);
    ref->set_record(0, found);
    SqlNode* dbkey = NODE_new(SqlNodeKind::node_dbkey, 1);
    dbkey->set_node(0, ref);
    return dbkey;
}

// A dialect 1 client cannot see the types dialect 3 brought.
void check_dialect_type(const SqlStatement* statement, const SqlField* field) {
    // Dialect 0 is checked like dialect 1; from dialect 2 on every type passes.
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
    // A context must have a relation or a procedure here, as the procedure is read without a test
    // when the relation is null. SEM_field skips contexts that have neither before it calls.
    SqlField* field = context->relation ? context->relation->fields : context->procedure->outputs;
    for (; field; field = field->next) {
        if (trimmed(field->name) == name)
            return field;
    }
    return nullptr;
}

// The variable named in a list of node_column_definition, or null.
SqlField* find_declared(const SqlNode* list, std::string_view name, int16_t* position) {
    // A null list is an empty one, so callers may pass lists the definition lacks. position is
    // written only on a match and counts every entry of the list, skipped ones included.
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

}  // namespace sem

// Resolves the name to a relation or a procedure, checks its alias against the streams of the same
// level, resolves a procedure's inputs and only then pushes the context. The order matters: a
// later lookup sees only what is already on the stack.
SqlQueryContext* SEM_make_context(SqlStatement* statement, SqlNode* reference) {
    SemCompileState* state = SEM_state(statement);
    const bool is_procedure = reference->kind == SqlNodeKind::node_procedure_name;
    // Inputs in the third slot can only belong to a procedure, so the relation lookup is skipped.
    // A procedure name without inputs is first tried as a relation, and a relation of that name
    // wins.
    const bool with_inputs = is_procedure && reference->children()[2].type == SqlChildType::node;
    const std::string name(trimmed(reference->children()[0].as_string()));
    SqlRelation* relation = nullptr;
    SqlProcedure* procedure = nullptr;
    if (!with_inputs)
        relation = CATALOG_relation(statement, name);
    if (!relation && is_procedure) {
        // A procedure's body may select from the procedure it defines.
        SqlProcedure* defined = statement->procedure_defined;
        // The procedure being defined is compared first, so its own definition is used even if the
        // catalog knows the name.
        procedure = defined && trimmed(defined->name) == name ? defined : CATALOG_procedure(statement, name);
    }
    const std::string where = position_text(reference);
    if (!relation && !procedure) {
        DSQL_post_sql_error(-204, with_inputs ? qel_dsql_procedure_err : qel_dsql_relation_err,
                            {STATUS_ARG_STRING, STATUS_word(name.c_str()), STATUS_ARG_CODE, qel_random,
                             STATUS_ARG_STRING, STATUS_word(where.c_str())});
    }
    // A procedure with no outputs has no columns to select, so it cannot serve as a stream.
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
    // Numbers are handed out in the order contexts are made and are not given back when a context
    // is popped.
    context->number = state->context_counter++;
    context->scope_level = state->scope_level;
    // Only a new context with an alias is tested. It is compared with the other stream's alias, or
    // with its name if it has none: "FROM B, A B" conflicts with relation B, and "FROM A X, C X"
    // with alias X.
    if (context->alias) {
        const std::string_view alias = trimmed(context->alias);
        for (SqlStackCell* cell = state->contexts; cell; cell = cell->next) {
            auto* other = static_cast<SqlQueryContext*>(cell->object);
            if (other->scope_level != context->scope_level)
                continue;
            const std::string_view other_name = other->alias ? trimmed(other->alias) : context_name(other);
            if (other_name != alias)
                continue;
            // The error code tells what the alias collided with: another alias, a procedure's name
            // or a relation's name.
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
        // Outside procedure bodies the count must match exactly, and a missing list counts as 0
        // inputs. With SEM_STATE_PROCEDURE set this test is skipped, so the loop below must stop
        // at the shorter of the two lists.
        if (!(state->flags & SEM_STATE_PROCEDURE) && given != procedure->input_count)
            DSQL_post_error(qel_prcmismat, {STATUS_ARG_STRING, STATUS_word(name.c_str())});
        context->procedure_inputs = inputs ? SEM_expression(statement, inputs, false) : nullptr;
        // A "?" input takes the type of the input parameter at its place.
        const SqlNode* resolved = context->procedure_inputs;
        const SqlField* field = procedure->inputs;
        for (size_t i = 0; resolved && field && i < resolved->count; ++i, field = field->next) {
            SqlNode* input = resolved->children()[i].as_node();
            if (input && input->kind == SqlNodeKind::node_parameter) {
                ValueDescriptor type;
                NODE_describe_field(&type, field);
                set_parameter_type(input, type, nullptr);
            }
        }
    }
    // Pushed last, so the input expressions above were resolved without seeing the stream they
    // belong to, and an alias was not compared with itself.
    ALLD_stack_push(context, &state->contexts);
    return context;
}

// Searches the context stack from the most recent stream and makes a field reference to the first
// one that holds the column. Unqualified names look only at the current scope level and gather all
// matches to find ambiguity; qualified names may reach outer levels and stop at the first stream
// of that name.
SqlNode* SEM_field(SqlStatement* statement, SqlNode* name_node, bool list) {
    SemCompileState* state = SEM_state(statement);
    SqlNode* subscripts = nullptr;
    SqlNode* field_name = name_node;
    // An array element wraps the column's name together with its subscripts. The name is looked up
    // as usual, and the subscripts are resolved only once the column is known.
    if (name_node->kind == SqlNodeKind::node_array_element) {
        field_name = name_node->children()[0].node;
        subscripts = name_node->children()[1].as_node();
    }
    const std::string_view qualifier = trimmed(field_name->children()[0].as_string());
    const std::string_view name = trimmed(field_name->children()[1].as_string());
    // A CHECK constraint reads its row through OLD and NEW, which hold the
    // same columns: its plain names are the most recent stream's (NEW).
    const bool first_match = !qualifier.empty() ||
                             (statement->ddl_node && statement->ddl_node->kind == SqlNodeKind::node_check_constraint);
    std::vector<SqlQueryContext*> candidates;
    SqlField* chosen = nullptr;
    SqlQueryContext* chosen_context = nullptr;
    for (SqlStackCell* cell = state->contexts; cell; cell = cell->next) {
        auto* context = static_cast<SqlQueryContext*>(cell->object);
        if (!context->relation && !context->procedure)
            continue;
        if (qualifier.empty()) {
            // An outer query's column is thus reached only through a qualifier.
            if (context->scope_level != state->scope_level)
                continue;
        } else {
            const std::string_view alias = trimmed(context->alias);
            // A stream with an alias still answers to its relation or procedure name. A missing
            // alias gives an empty text, which cannot equal the non-empty qualifier.
            if (qualifier != context_name(context) && qualifier != alias)
                continue;
        }
        // In a list, a name node with no column name stands for the whole stream and becomes a
        // context reference. Without a qualifier it is the most recent stream of the level.
        if (list && name.empty()) {
            SqlNode* all = NODE_new(SqlNodeKind::node_context_ref, 1);
            all->set_record(0, context);
            return all;
        }
        SqlField* field = find_column(context, name);
        // The nearest stream of that name decides: if it lacks the column the search ends in
        // "column unknown" and does not go on to an outer stream with the same name.
        if (!qualifier.empty() && !field)
            break;
        if (!field)
            continue;
        // The first match is kept even if more follow, so where ambiguity is only a warning the
        // most recent stream supplies the column.
        if (!chosen) {
            chosen = field;
            chosen_context = context;
        }
        candidates.push_back(context);
        if (first_match)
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

// Turns a name in a body into a variable node. The name is looked up in the definition's inputs,
// then its outputs, then its locals, so an earlier list hides a later one.
SqlNode* SEM_variable(SqlStatement* statement, SqlNode* name_node) {
    const SemCompileState* state = SEM_state(statement);
    const bool qualified = name_node->kind == SqlNodeKind::node_field_name && name_node->children()[0].as_string();
    // A qualified name cannot be a variable. In a trigger it is read as a column of a stream such
    // as OLD or NEW; elsewhere it is refused.
    if (qualified) {
        if (state->flags & SEM_STATE_TRIGGER)
            return SEM_field(statement, name_node, false);
        column_unknown(trimmed(name_node->children()[0].as_string()), trimmed(name_node->children()[1].as_string()),
                       name_node);
    }
    // node_field_name keeps the name in its second slot after the qualifier; other name nodes keep
    // it in the first.
    SqlString* text = name_node->children()[name_node->kind == SqlNodeKind::node_field_name ? 1 : 0].as_string();
    const std::string_view name = trimmed(text);
    const SqlNode* definition = statement->ddl_node;
    // Where a body's variables are declared, in the order they are searched.
    const SqlNode* lists[3] = {};
    if (definition && SQLNODE_defines_procedure(definition->kind)) {
        // Slots 1, 2 and 3 of a procedure definition fill lists 0, 1 and 2, and the index is later
        // used as the variable's kind.
        for (int i = 0; i < 3; ++i)
            lists[i] = definition->children()[1 + i].as_node();
    } else if (definition && SQLNODE_defines_trigger(definition->kind)) {
        // A trigger has only locals, declared in the first slot of its block. They go into list 2,
        // so they get the kind of a procedure's locals.
        const SqlNode* body = definition->children()[5].as_node();
        lists[2] = body && body->kind == SqlNodeKind::node_block ? body->children()[0].as_node() : nullptr;
    }
    // Numbers: kind (input, output, local), variable number, message and
    // field of a parameter; a procedure's locals are numbered after its
    // outputs.
    const SqlNode* outputs = lists[1];
    // Zero for triggers, whose locals are therefore numbered from 0.
    const auto output_count = static_cast<int16_t>(outputs ? outputs->count : 0);
    for (int16_t kind = 0; kind < 3; ++kind) {
        int16_t position = 0;
        if (SqlField* field = find_declared(lists[kind], name, &position)) {
            // With two outputs, the third local (position 2) gets number 4. Locals belong to no
            // message, so the last two numbers are 0.
            if (kind == 2)
                return NODE_new_variable(field, text, kind, static_cast<int16_t>(output_count + position), 0, 0);
            // Inputs use message 0 and outputs message 1, the same as their kind. Each parameter's
            // field number is twice its position, so the fourth input (position 3) has field 6.
            return NODE_new_variable(field, text, kind, position, kind, static_cast<int16_t>(2 * position));
        }
    }
    column_unknown({}, name, name_node);
}

namespace {

[[noreturn]] void no_relation_alias(std::string_view name) {
    const std::string text(name);
    DSQL_post_sql_error(-104, qel_dsql_command_err,
                        {STATUS_ARG_CODE, qel_dsql_no_relation_alias, STATUS_ARG_STRING, STATUS_word(text.c_str())});
}

// The first name of a PLAN path among the streams of the current level:
// by alias, else by relation name; *through_view is set when it was found
// as a base relation of a view stream, which is returned.
SqlQueryContext* plan_stream(SqlStatement* statement, std::string_view name, bool* through_view) {
    const SemCompileState* state = SEM_state(statement);
    SqlQueryContext* by_name = nullptr;
    for (SqlStackCell* cell = state->contexts; cell; cell = cell->next) {
        auto* context = static_cast<SqlQueryContext*>(cell->object);
        if (context->scope_level != state->scope_level || !context->relation)
            continue;
        // An alias match ends the search at once, whereas a match by relation name is only
        // remembered, since a stream further down the stack may carry the name as its alias.
        if (context->alias && trimmed(context->alias) == name)
            return context;
        if (trimmed(context->relation->name) != name)
            continue;
        // Two streams over one table cannot be told apart by the table's name: for "FROM T A, T B"
        // a plan that says T is refused and must use A or B.
        if (by_name) {
            const std::string text(name);
            DSQL_post_sql_error(-104, qel_dsql_command_err,
                                {STATUS_ARG_CODE, qel_dsql_self_join, STATUS_ARG_STRING, STATUS_word(text.c_str())});
        }
        by_name = context;
    }
    if (by_name)
        return by_name;
    // Views are opened only after no stream matched directly, so a base table named in the query
    // itself comes before the same table inside a view. The most recent view that holds the name
    // is taken.
    for (SqlStackCell* cell = state->contexts; cell; cell = cell->next) {
        auto* context = static_cast<SqlQueryContext*>(cell->object);
        if (context->scope_level != state->scope_level || !context->relation ||
            !(context->relation->flags & SQL_REL_VIEW))
            continue;
        if (CATALOG_view_relation(statement, trimmed(context->relation->name), name, 0)) {
            *through_view = true;
            return context;
        }
    }
    no_relation_alias(name);
}

}  // namespace

// Maps the names of a PLAN item to a stream. A path that stays at the stream returns the stream's
// own context; one that goes into a view returns a new context for the relation reached.
SqlQueryContext* SEM_plan_alias(SqlStatement* statement, const SqlNode* aliases) {
    if (!aliases || aliases->count == 0)
        invalid_command();
    std::string_view first = trimmed(aliases->children()[0].as_string());
    bool through_view = false;
    SqlQueryContext* stream = plan_stream(statement, first, &through_view);
    // The path as the engine walks it: the view stream's name, then each
    // relation inside it.
    std::string path(stream->alias ? trimmed(stream->alias) : context_name(stream));
    // The relation the walk stands on; each further name must be a relation directly inside it.
    SqlRelation* reached = stream->relation;
    // If the first name was found inside a view it is still to be walked, so the loop starts at 0.
    // For view V over T, both "V T" and plain "T" reach T with the path "V T".
    for (size_t i = through_view ? 0 : 1; i < aliases->count; ++i) {
        const std::string_view name = trimmed(aliases->children()[i].as_string());
        // Only a view can be entered, so a name after a base table gives null and is refused
        // below.
        SqlRelation* base = (reached->flags & SQL_REL_VIEW)
                                ? CATALOG_view_relation(statement, trimmed(reached->name), name, 0)
                                : nullptr;
        if (!base)
            no_relation_alias(name);
        reached = base;
        path += " " + std::string(name);
    }
    if (reached == stream->relation)
        return stream;
    // This context is not pushed on the stack, so it takes no part in the lookup of names.
    auto* context = static_cast<SqlQueryContext*>(ALLD_allocate_zeroed(sizeof(SqlQueryContext), kSqlBlockNode));
    context->statement = statement;
    context->relation = reached;
    // The number is the view stream's own, not a fresh one from the counter, so the plan still
    // refers to the stream in the query; the relation and the path in the alias tell which table
    // inside it is meant.
    context->number = stream->number;
    context->scope_level = stream->scope_level;
    context->alias = SQLSTR_from_text(path.c_str());
    return context;
}

}  // namespace Kolvane
