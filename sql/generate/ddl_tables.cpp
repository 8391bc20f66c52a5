// ddl_tables.cpp: tables in DYN: CREATE, RECREATE, ALTER and DROP TABLE,
// DROP VIEW, column definitions with their defaults, computed values and
// constraints, and the unique, primary and foreign keys of a table.
#include <string>

#include "common/errors/status_vector.h"
#include "sql/base/node_make.h"
#include "sql/base/nodes.h"
#include "sql/base/records.h"
#include "sql/base/sql_errors.h"
#include "sql/base/sql_strings.h"
#include "sql/generate/blr_values.h"
#include "sql/generate/ddl_writer.h"
#include "sql/semantic/catalog.h"
#include "sql/semantic/sem_ddl.h"

namespace Kolvane {

namespace {

using Kind = SqlNodeKind;

// Referential actions as the parser marks them (node_ref_action flags).
constexpr uint16_t kActionCascade = 1;
// These marks are separate bits, tested in the order cascade, default, null in emit_action. With
// none of them set the action is written as none.
constexpr uint16_t kActionDefault = 2;
constexpr uint16_t kActionNull = 4;

// Trigger types of the referential actions and their system flag.
constexpr int16_t kAfterUpdate = 4;
// emit_action picks between these two by the event code: 4 for ON UPDATE, 6 for ON DELETE.
constexpr int16_t kAfterDelete = 6;
constexpr int16_t kReferentialTrigger = 4;

// Child slots of node_column_definition.
constexpr size_t kColumnField = 0;
constexpr size_t kColumnDefault = 1;
constexpr size_t kColumnDefaultSource = 2;
constexpr size_t kColumnConstraints = 3;
constexpr size_t kColumnCollate = 4;
constexpr size_t kColumnDomain = 5;
// emit_column looks at this slot only for a column that names no domain.
constexpr size_t kColumnComputed = 6;

// A null node or an index past the end gives null. Calls can therefore be nested, as in
// node_at(node_at(constraints, j), 1), with one test on the final result.
const SqlNode* node_at(const SqlNode* node, size_t index) {
    return node && index < node->count ? node->children()[index].as_node() : nullptr;
}
SqlNode* node_at(SqlNode* node, size_t index) {
    return node && index < node->count ? node->children()[index].as_node() : nullptr;
}

const SqlString* string_at(const SqlNode* node, size_t index) {
    return node && index < node->count ? node->children()[index].as_string() : nullptr;
}

// A column named in a list: a node_field_name {qualifier, name} or a name.
std::string_view column_name(const SqlChild& child) {
    // The name is in slot 1 of a node_field_name because slot 0 is the qualifier. Any other kind
    // of node gives an empty name. Plain strings are accepted too, which own_primary_key relies on
    // for the list it builds.
    if (const SqlNode* name = child.as_node())
        return name->kind == Kind::node_field_name ? DDL_name(name, 1) : std::string_view{};
    return child.as_string() ? child.as_string()->view() : std::string_view{};
}

// The domain a column or ALTER COLUMN TYPE names (its node_column_definition
// holding the domain's node_field_name), or "".
std::string_view domain_name(const SqlNode* domain) {
    const SqlNode* name = node_at(domain, 0);
    return name ? DDL_name(name, 1) : std::string_view{};
}

[[noreturn]] void domain_not_found(std::string_view name) {
    // The copy gives the status vector a zero-terminated text that lives until the error has been
    // posted.
    const std::string text(name);
    DSQL_post_sql_error(-607, qel_dsql_command_err,
                        {STATUS_ARG_CODE, qel_dsql_domain_not_found, STATUS_ARG_STRING, STATUS_word(text.c_str())});
}

// The name of the relation being defined ("" when none).
std::string_view defined_table(const SqlStatement* statement) {
    // The result is a view into the relation's own name, not a copy. It is empty until
    // SEM_define_relation has set the relation up, so callers must run after that.
    const SqlRelation* relation = statement->relation_defined;
    return relation && relation->name ? relation->name->view() : std::string_view{};
}

// ---- keys ----

// The index a key names (USING INDEX), else the constraint's name.
std::string_view index_name(const SqlNode* index, std::string_view constraint) {
    // For CONSTRAINT PK_A PRIMARY KEY (ID) USING INDEX IX_A this gives IX_A, and without the USING
    // clause PK_A. If neither is named the result is empty.
    const std::string_view named = DDL_name(index, 2);
    return named.empty() ? constraint : named;
}

// The presence of a node in slot 1 is the whole test; its content is not read.
bool descending(const SqlNode* index) { return node_at(index, 1) != nullptr; }

// UNIQUE or PRIMARY KEY over the listed columns, or over column when the
// key lists none (a column constraint).
void emit_key(SqlStatement* statement, const SqlNode* key, std::string_view constraint, std::string_view column) {
    // Both kinds of key share this layout and differ only in the opening verb. The index name, its
    // uniqueness and its direction come first, then the columns in key order.
    const SqlNode* index = node_at(key, 1);
    const uint8_t verb = key->kind == Kind::node_unique ? vtd__dyn_def_unique : vtd__dyn_def_primary_key;
    DDL_append_string(statement, verb, index_name(index, constraint));
    DDL_append_number(statement, vtd__dyn_idx_unique, 1);
    // An ascending index gets no type clause, so leaving it out is what states the direction.
    if (descending(index))
        DDL_append_number(statement, vtd__dyn_idx_type, 1);
    // UNIQUE (A, B) writes two field names from its list. A column written as ID INTEGER PRIMARY
    // KEY has no list and falls back to the name passed in column.
    if (const SqlNode* columns = node_at(key, 0)) {
        for (const SqlChild& child : columns->slots())
            DDL_append_string(statement, vtd__dyn_fld_name, column_name(child));
    } else {
        DDL_append_string(statement, vtd__dyn_fld_name, column);
    }
    DDL_append_code(statement, vtd__dyn_end);
}

// The request of one referential action.  The engine writes the action's
// trigger on the referenced table from the constraint itself, so the verb
// carries the trigger's header and no body.
void emit_action(SqlStatement* statement, uint8_t event, const SqlNode* action, std::string_view referenced) {
    // ON DELETE SET NULL, for example, gives the delete event code, the null action code and then
    // a trigger header of type 6. The event code must come first, as it tells which action the
    // following code belongs to.
    DDL_append_code(statement, event);
    const uint16_t flags = action->flags;
    uint8_t code = vtd__dyn_foreign_key_none;
    if (flags & kActionCascade)
        code = vtd__dyn_foreign_key_cascade;
    else if (flags & kActionDefault)
        code = vtd__dyn_foreign_key_default;
    else if (flags & kActionNull)
        code = vtd__dyn_foreign_key_null;
    DDL_append_code(statement, code);
    // Without an action there is no trigger to describe, so the two codes stand alone with neither
    // header nor end.
    if (code == vtd__dyn_foreign_key_none)
        return;
    DDL_append_string(statement, vtd__dyn_def_trigger, std::string_view{});
    DDL_append_number(statement, vtd__dyn_trg_type,
                      event == vtd__dyn_foreign_key_update ? kAfterUpdate : kAfterDelete);
    DDL_append_code(statement, vtd__dyn_sql_object);
    DDL_append_number(statement, vtd__dyn_trg_sequence, 1);
    DDL_append_number(statement, vtd__dyn_trg_inactive, 0);
    // The trigger belongs to the referenced table, since its rows are the ones whose update or
    // delete sets off the action.
    DDL_append_string(statement, vtd__dyn_rel_name, referenced);
    DDL_append_number(statement, vtd__dyn_system_flag, kReferentialTrigger);
    DDL_append_code(statement, vtd__dyn_end);
}

// The primary key columns a CREATE TABLE gives its own table among its
// elements (a table constraint's list, or the one column of a column
// constraint), or null.
const SqlNode* own_primary_key(const SqlNode* elements) {
    // This serves a foreign key that refers to its own table while that table is still being
    // created. In CREATE TABLE T (ID INTEGER PRIMARY KEY, PARENT INTEGER REFERENCES T) the scan
    // finds the key on ID and returns a list holding that one name. The first primary key found
    // ends the search.
    for (size_t i = 0; elements && i < elements->count; ++i) {
        const SqlNode* element = node_at(elements, i);
        if (element->kind == Kind::node_constraint) {
            // Slot 0 of a constraint is its name and slot 1 its body. A table constraint already
            // has a column list, which is returned as it stands.
            const SqlNode* body = node_at(element, 1);
            if (body && body->kind == Kind::node_primary_key)
                return node_at(body, 0);
            continue;
        }
        // An element that is not a constraint is read as a column definition, whose constraints
        // hang in their own slot.
        const SqlNode* constraints = node_at(element, kColumnConstraints);
        for (size_t j = 0; constraints && j < constraints->count; ++j) {
            const SqlNode* body = node_at(node_at(constraints, j), 1);
            if (body && body->kind == Kind::node_primary_key) {
                // A column constraint has no list of its own, so a one-entry list is built.
                // Callers can then count and walk it just like a table constraint's list.
                SqlNode* columns = NODE_new(Kind::node_list, 1);
                columns->set_string(0, element->children()[kColumnField].field->name);
                return columns;
            }
        }
    }
    return nullptr;
}

// elements: the CREATE TABLE's, for a key on the table being created; null
// in ALTER TABLE.
void emit_foreign_key(SqlStatement* statement, const SqlNode* key, std::string_view constraint,
                      const SqlNode* elements) {
    // The key's slots are its own columns, the referenced table, the referenced columns, the
    // actions and the index, numbered 0 to 4. The slots for the referenced columns, the actions
    // and the index may be empty.
    const SqlNode* columns = node_at(key, 0);
    const std::string_view referenced = DDL_name(node_at(key, 1), 0);
    const SqlNode* referenced_columns = node_at(key, 2);
    // The referenced columns come from the first source that has them: the statement's own list,
    // then the primary key among the elements if the table refers to itself, then the catalogue.
    // In ALTER TABLE elements is null, so the second source is passed over.
    if (!referenced_columns && elements && referenced == defined_table(statement))
        referenced_columns = own_primary_key(elements);
    if (!referenced_columns) {
        referenced_columns = CATALOG_primary_key(statement, referenced);
        if (!referenced_columns)
            DSQL_post_sql_error(-607, qel_dsql_command_err, {STATUS_ARG_CODE, qel_reftable_requires_pk});
    }
    // Columns pair up by position, so the counts must agree. A one-column key against a two-column
    // primary key stops here. Both checks are made before the foreign key verb is written.
    const size_t count = columns ? columns->count : 0;
    if (count != referenced_columns->count)
        DSQL_post_sql_error(-607, qel_dsql_command_err, {STATUS_ARG_CODE, qel_key_field_count_err});
    const SqlNode* index = node_at(key, 4);
    DDL_append_string(statement, vtd__dyn_def_foreign_key, index_name(index, constraint));
    if (descending(index))
        DDL_append_number(statement, vtd__dyn_idx_type, 1);
    // Slot 0 is ON UPDATE and slot 1 ON DELETE. Either may be missing, and a missing one writes
    // nothing at all, unlike an action without flags, which writes the none code.
    if (const SqlNode* actions = node_at(key, 3)) {
        if (const SqlNode* on_update = node_at(actions, 0))
            emit_action(statement, vtd__dyn_foreign_key_update, on_update, referenced);
        if (const SqlNode* on_delete = node_at(actions, 1))
            emit_action(statement, vtd__dyn_foreign_key_delete, on_delete, referenced);
    }
    // Both column lists are written in statement order with the referenced table between them. The
    // nth own column refers to the nth referenced column, so neither list may be reordered alone.
    for (size_t i = 0; i < count; ++i)
        DDL_append_string(statement, vtd__dyn_fld_name, column_name(columns->children()[i]));
    DDL_append_string(statement, vtd__dyn_idx_foreign_key, referenced);
    for (const SqlChild& child : referenced_columns->slots())
        DDL_append_string(statement, vtd__dyn_idx_ref_column, column_name(child));
    DDL_append_code(statement, vtd__dyn_end);
}

// One constraint's body after its vtd__dyn_rel_constraint and name; column
// is the column of a column constraint ("" for a table constraint).
void emit_constraint_body(SqlStatement* statement, SqlNode* body, std::string_view constraint,
                          std::string_view column, const SqlNode* elements) {
    // NOT NULL has no case here, because emit_column writes it itself before it would call this
    // method. A check constraint goes back through the general definition entry point.
    switch (body->kind) {
    case Kind::node_check_constraint:
        DDL_emit_definition(statement, body);
        break;
    case Kind::node_unique:
    case Kind::node_primary_key:
        emit_key(statement, body, constraint, column);
        break;
    case Kind::node_foreign_key:
        emit_foreign_key(statement, body, constraint, elements);
        break;
    default:
        DSQL_error_internal("constraint of an unknown kind");
    }
}

// A table constraint (CREATE TABLE, ALTER TABLE ADD CONSTRAINT).
void emit_table_constraint(SqlStatement* statement, SqlNode* constraint, const SqlNode* elements) {
    // An unnamed constraint has a null name, which becomes an empty view for the body. A key
    // without USING INDEX then gets an empty index name as well.
    const SqlString* name = string_at(constraint, 0);
    DDL_append_string(statement, vtd__dyn_rel_constraint, name);
    emit_constraint_body(statement, node_at(constraint, 1), name ? name->view() : std::string_view{}, {}, elements);
}

// ---- columns ----

bool is_not_null(const SqlNode* constraint) {
    // NOT NULL arrives as a constraint whose body is a node_null.
    const SqlNode* body = node_at(constraint, 1);
    return body && body->kind == Kind::node_null;
}

void emit_computed(SqlStatement* statement, SqlNode* definition) {
    SqlNode* computed = node_at(definition, kColumnComputed);
    // The semantic pass may leave another node in ddl_node. The saved one is put back after the
    // value is written, so the remaining elements are handled with the statement's own node in
    // place.
    SqlNode* saved = statement->ddl_node;
    SqlNode* value = SEM_computed_value(statement, definition);
    // The value is resolved before the clause is opened. Between begin and end only the value's
    // BLR is written, and offset is what lets DDL_end_blr close the same clause.
    const uint32_t offset = DDL_begin_blr(statement, vtd__dyn_fld_computed_blr);
    BLR_emit_value(statement, value);
    DDL_end_blr(statement, offset);
    statement->ddl_node = saved;
    DDL_append_string(statement, vtd__dyn_fld_computed_source, string_at(computed, 1));
}

// A column definition: in CREATE TABLE with its position, in ALTER TABLE
// ADD with none (position below 0).
void emit_column(SqlStatement* statement, SqlNode* definition, int position, const SqlNode* elements) {
    // The child's type tag is tested before its field member is read, as every later step works on
    // that field.
    if (definition->children()[kColumnField].type != SqlChildType::field)
        DSQL_error_internal("column definition without its field");
    SqlField* field = definition->children()[kColumnField].field;
    const SqlString* collation = string_at(definition, kColumnCollate);
    const std::string_view table = defined_table(statement);

    // A domain column writes the domain's name as its source and no type clauses. The field is
    // still passed to CATALOG_domain, because the steps after this branch work on it, and an
    // unknown domain ends in -607.
    if (const SqlNode* domain = node_at(definition, kColumnDomain)) {
        const std::string_view source = domain_name(domain);
        DDL_append_string(statement, vtd__dyn_def_local_fld, field->name);
        DDL_append_string(statement, vtd__dyn_fld_source, source);
        if (!CATALOG_domain(statement, field, source))
            domain_not_found(source);
        // Only a collation given on the column itself is written. Without one the column says
        // nothing and the domain's collation stands.
        if (collation) {
            DDL_resolve_character_set(statement, field, collation, false);
            DDL_append_number(statement, vtd__dyn_fld_collation, field->collation_id);
        }
    } else {
        DDL_append_string(statement, vtd__dyn_def_sql_fld, field->name);
        if (!table.empty())
            DDL_append_string(statement, vtd__dyn_rel_name, table);
        // The computed value is resolved before the character set and type clauses, so those
        // clauses see the field as the semantic pass leaves it.
        if (node_at(definition, kColumnComputed))
            emit_computed(statement, definition);
        DDL_resolve_character_set(statement, field, collation, false);
        DDL_emit_type_clauses(statement, field, 0);
    }
    // The field is handed over once its type is settled by either branch, so what the relation
    // records has the final character set and length.
    SEM_define_column(statement, field);
    // ALTER TABLE ADD passes -1, which leaves the position out of the verb.
    if (position >= 0)
        DDL_append_number(statement, vtd__dyn_fld_position, position);

    // DEFAULT NULL is remembered until the constraints have been scanned, since only then is it
    // known whether the column is also NOT NULL.
    bool null_default = false;
    if (SqlNode* value = node_at(definition, kColumnDefault)) {
        null_default = value->kind == Kind::node_null;
        DDL_append_value_blr(statement, vtd__dyn_fld_default_value, SEM_default_value(statement, value));
        if (const SqlString* source = string_at(definition, kColumnDefaultSource))
            DDL_append_string(statement, vtd__dyn_fld_default_source, source);
    }
    DDL_emit_array_dimensions(statement, field);

    SqlNode* constraints = node_at(definition, kColumnConstraints);
    // All constraints are scanned before any is written, because the column verb needs the answer
    // when it closes. A INTEGER DEFAULT NULL NOT NULL is refused here with -204.
    bool not_null = false;
    for (size_t i = 0; constraints && i < constraints->count; ++i)
        not_null = not_null || is_not_null(node_at(constraints, i));
    if (not_null && null_default)
        DSQL_post_sql_error(-204, qel_bad_default_value,
                            {STATUS_ARG_CODE, qel_invalid_clause, STATUS_ARG_STRING, STATUS_word("default null not null")});

    // The column verb ends before its first constraint; a NOT NULL
    // anywhere among them marks the column itself, so that a key of the
    // same column, written before the NOT NULL constraint, finds it set.
    bool closed = false;
    // Closing works once only. The loop asks for it before each constraint and the call after the
    // loop covers a column that has none, so exactly one end is written for the column verb.
    auto close = [&] {
        if (closed)
            return;
        if (not_null)
            DDL_append_code(statement, vtd__dyn_fld_not_null);
        DDL_append_code(statement, vtd__dyn_end);
        closed = true;
    };
    for (size_t i = 0; constraints && i < constraints->count; ++i) {
        SqlNode* constraint = node_at(constraints, i);
        const SqlString* name = string_at(constraint, 0);
        close();
        DDL_append_string(statement, vtd__dyn_rel_constraint, name);
        // NOT NULL is written here a second time as a constraint of its own, so that its name is
        // kept. The continue matters, as emit_constraint_body would take this body for an unknown
        // kind.
        if (is_not_null(constraint)) {
            DDL_append_code(statement, vtd__dyn_fld_not_null);
            DDL_append_code(statement, vtd__dyn_end);
            continue;
        }
        emit_constraint_body(statement, node_at(constraint, 1), name ? name->view() : std::string_view{},
                             field->name ? field->name->view() : std::string_view{}, elements);
    }
    close();
}

// The columns and constraints of CREATE or RECREATE TABLE.
void emit_create_table(SqlStatement* statement, SqlNode* node) {
    // The relation must be defined before the first element. emit_column takes the table's name
    // from it, and emit_foreign_key uses it to recognise a reference to the same table. The null
    // says there is no existing relation to start from.
    const std::string_view name = DDL_name(node_at(node, 0), 0);
    DDL_append_string(statement, vtd__dyn_def_rel, name);
    if (const SqlString* file = string_at(node, 2))
        DDL_append_string(statement, vtd__dyn_rel_ext_file, file);
    SEM_define_relation(statement, name, nullptr);
    DDL_append_number(statement, vtd__dyn_rel_sql_protection, 1);
    SqlNode* elements = node_at(node, 1);
    int position = 0;
    // Only columns advance the position. A column, a table constraint and a second column get
    // positions 0 and 1 for the columns.
    for (size_t i = 0; elements && i < elements->count; ++i) {
        SqlNode* element = node_at(elements, i);
        if (element->kind == Kind::node_column_definition)
            emit_column(statement, element, position++, elements);
        else
            emit_table_constraint(statement, element, elements);
    }
    DDL_append_code(statement, vtd__dyn_end);
}

// The relation a DROP TABLE or DROP VIEW names, checked against its kind;
// -> false when it does not exist and missing_ok.
bool check_drop(SqlStatement* statement, std::string_view name, bool view, bool missing_ok) {
    // A relation of the wrong kind gets the same -607 as a missing one: DROP TABLE on a view
    // fails, and so does DROP VIEW on a table. missing_ok excuses absence only, so RECREATE TABLE
    // over the name of a view still fails.
    const SqlRelation* relation = CATALOG_relation(statement, name);
    if (!relation && missing_ok)
        return false;
    if (!relation || ((relation->flags & SQL_REL_VIEW) != 0) != view) {
        const std::string text(name);
        DSQL_post_sql_error(-607, static_cast<QEL_STATUS>(vtd__make_error_code(175, 8)),
                            {STATUS_ARG_STRING, STATUS_word(text.c_str())});
    }
    return true;
}

void emit_drop_relation(SqlStatement* statement, std::string_view name) {
    DDL_append_string(statement, vtd__dyn_delete_rel, name);
    DDL_append_code(statement, vtd__dyn_end);
}

// ---- ALTER TABLE clauses ----

void emit_drop_column(SqlStatement* statement, const SqlNode* clause) {
    // CASCADE is refused. Any other behaviour, or none given, goes on to the same delete verb.
    const SqlNode* behaviour = node_at(clause, 1);
    if (behaviour && behaviour->kind == Kind::node_cascade)
        DSQL_post_sql_error(-901, qel_dsql_command_err, {STATUS_ARG_CODE, qel_dsql_construct_err});
    DDL_append_string(statement, vtd__dyn_delete_local_fld, DDL_name(node_at(clause, 0), 1));
    DDL_append_code(statement, vtd__dyn_end);
}

// Slot 0 holds the old column and slot 1 the new one, both as node_field_name with the name in
// slot 1. The verb is the one emit_column_position uses; the rename clause is what makes it a
// rename.
void emit_rename_column(SqlStatement* statement, const SqlNode* clause, std::string_view table) {
    DDL_append_string(statement, vtd__dyn_mod_local_fld, DDL_name(node_at(clause, 0), 1));
    DDL_append_string(statement, vtd__dyn_rel_name, table);
    DDL_append_string(statement, vtd__dyn_rename_fld, DDL_name(node_at(clause, 1), 1));
    DDL_append_code(statement, vtd__dyn_end);
}

// The new type is either a domain, written as the source name, or a full set of type clauses. The
// relation name is written only in the second case.
void emit_column_type(SqlStatement* statement, SqlNode* clause, std::string_view table) {
    SqlField* field = clause->children()[0].type == SqlChildType::field ? clause->children()[0].field : nullptr;
    if (!field)
        DSQL_error_internal("ALTER COLUMN TYPE without its field");
    DDL_append_string(statement, vtd__dyn_alter_sql_field_type, field->name);
    if (const SqlNode* domain = node_at(clause, 2)) {
        const std::string_view source = domain_name(domain);
        DDL_append_string(statement, vtd__dyn_fld_source, source);
        if (!CATALOG_domain(statement, field, source))
            domain_not_found(source);
    } else {
        DDL_append_string(statement, vtd__dyn_rel_name, table);
        // Here inherit is true, unlike for a new column. A text type given without a character set
        // takes over the one the column already has in the relation being altered.
        DDL_resolve_character_set(statement, field, nullptr, true);
        DDL_emit_type_clauses(statement, field, 0);
    }
    DDL_append_code(statement, vtd__dyn_end);
}

void emit_column_position(SqlStatement* statement, const SqlNode* clause, std::string_view table) {
    // SQL counts positions from 1 and the DYN clause from 0, so POSITION 3 is written as 2. A
    // clause without a position node is taken as 1 and written as 0.
    const SqlNode* position = node_at(clause, 1);
    const int64_t value = position ? position->children()[0].integer : 1;
    DDL_append_string(statement, vtd__dyn_mod_local_fld, DDL_name(node_at(clause, 0), 1));
    DDL_append_string(statement, vtd__dyn_rel_name, table);
    DDL_append_number(statement, vtd__dyn_fld_position, static_cast<int32_t>(value - 1));
    DDL_append_code(statement, vtd__dyn_end);
}

// Columns and constraints share the code of CREATE TABLE. The -1 leaves out the position, and the
// null elements send a foreign key to the catalogue for a primary key it does not list.
void emit_alter_clause(SqlStatement* statement, SqlNode* clause, std::string_view table) {
    switch (clause->kind) {
    case Kind::node_column_definition:
        emit_column(statement, clause, -1, nullptr);
        break;
    case Kind::node_constraint:
        emit_table_constraint(statement, clause, nullptr);
        break;
    case Kind::node_drop_column:
        emit_drop_column(statement, clause);
        break;
    case Kind::node_drop_constraint:
        DDL_append_string(statement, vtd__dyn_delete_rel_constraint, DDL_name(clause, 0));
        break;
    case Kind::node_rename_column:
        emit_rename_column(statement, clause, table);
        break;
    case Kind::node_alter_column_type:
        emit_column_type(statement, clause, table);
        break;
    case Kind::node_column_position:
        emit_column_position(statement, clause, table);
        break;
    default:
        DSQL_error_internal("ALTER TABLE clause of an unknown kind");
    }
}

}  // namespace

void DDL_create_table(SqlStatement* statement, SqlNode* node) { emit_create_table(statement, node); }

// The drop and the create are bracketed into one string. The existence check runs after the begin
// code, and the drop is written only when the table exists.
void DDL_recreate_table(SqlStatement* statement, SqlNode* node) {
    const std::string_view name = DDL_name(node_at(node, 0), 0);
    DDL_append_code(statement, vtd__dyn_begin);
    if (check_drop(statement, name, false, true))
        emit_drop_relation(statement, name);
    emit_create_table(statement, node);
    DDL_append_code(statement, vtd__dyn_end);
}

void DDL_drop_table(SqlStatement* statement, SqlNode* node) {
    // The check comes first and raises the error itself, so the delete verb is not reached for a
    // missing table or for a view.
    check_drop(statement, DDL_name(node, 0), false, false);
    emit_drop_relation(statement, DDL_name(node, 0));
}

void DDL_drop_view(SqlStatement* statement, SqlNode* node) {
    check_drop(statement, DDL_name(node, 0), true, false);
    emit_drop_relation(statement, DDL_name(node, 0));
}

void DDL_alter_table(SqlStatement* statement, SqlNode* node) {
    const std::string_view name = DDL_name(node_at(node, 0), 0);
    DDL_append_string(statement, vtd__dyn_mod_rel, name);
    // The relation comes from the catalogue, and clauses add to it while they are being processed.
    // If one fails, the entry is forgotten and the statement's pointer to it cleared, so no
    // half-altered relation is found later. The error itself is passed on unchanged.
    try {
        SEM_define_relation(statement, name, CATALOG_relation(statement, name));
        SqlNode* clauses = node_at(node, 1);
        // Clauses are emitted in statement order, so one of them can build on a column that an
        // earlier one defined.
        for (size_t i = 0; clauses && i < clauses->count; ++i)
            emit_alter_clause(statement, node_at(clauses, i), name);
    } catch (...) {
        CATALOG_forget_relation(statement, name);
        statement->relation_defined = nullptr;
        throw;
    }
    DDL_append_code(statement, vtd__dyn_end);
}

}  // namespace Kolvane
