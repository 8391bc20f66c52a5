// define_constraints.cpp: reads a constraint, stores its rows and checks a
// key's columns against the table's other keys.

#include "engine/entry/ddl/define_constraints.h"

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/errors/message_format.h"
#include "engine/entry/ddl/ddl_errors.h"
#include "engine/entry/ddl/ddl_names.h"
#include "engine/entry/ddl/ddl_requests.h"
#include "engine/entry/ddl/define_indices.h"
#include "engine/entry/ddl/define_triggers.h"
#include "engine/entry/security/access_lists.h"
#include "engine/entry/security/security_classes.h"
#include "include/qvapi.h"

namespace Kolvane {

namespace {

// DDL messages of the constraint verb.
constexpr uint16_t kConstraintStoreFailed = 121;
constexpr uint16_t kKeyColumnNullable = 123;
constexpr uint16_t kKeyColumnTwice = 124;
constexpr uint16_t kUniqueLookupFailed = 125;
constexpr uint16_t kSameColumnsAsAnotherKey = 126;
constexpr uint16_t kReferenceStoreFailed = 127;

const DdlRequest& store_constraint_request() {
    static const DdlRequest request("RDB$RELATION_CONSTRAINTS", {"RDB$CONSTRAINT_NAME", "RDB$CONSTRAINT_TYPE",
                                                                 "RDB$RELATION_NAME", "RDB$INDEX_NAME"});
    return request;
}

const DdlRequest& store_reference_request() {
    static const DdlRequest request("RDB$REF_CONSTRAINTS",
                                    {"RDB$CONSTRAINT_NAME", "RDB$CONST_NAME_UQ", "RDB$UPDATE_RULE", "RDB$DELETE_RULE"});
    return request;
}

const char* constraint_type(uint8_t kind) {
    switch (kind) {
    case vtd__dyn_def_trigger:
        return "CHECK";
    case vtd__dyn_def_primary_key:
        return "PRIMARY KEY";
    case vtd__dyn_def_foreign_key:
        return "FOREIGN KEY";
    case vtd__dyn_def_unique:
        return "UNIQUE";
    case vtd__dyn_fld_not_null:
        return "NOT NULL";
    default:
        DYN_unsupported_verb();
    }
}

// The rule of one event from its four action bits (cascade, set null, set
// default, no action); none of them is RESTRICT.
const char* rule_of(uint8_t bits) {
    if (bits & 0x1)
        return "CASCADE";
    if (bits & 0x2)
        return "SET NULL";
    if (bits & 0x4)
        return "SET DEFAULT";
    if (bits & 0x8)
        return "NO ACTION";
    return "RESTRICT";
}

void store_constraint_row(const DdlVerbContext& verb, const std::string& name, const char* type,
                          std::string_view relation, std::string_view index) {
    DYN_catalogue_step(kConstraintStoreFailed, [&] {
        DdlStore store(verb.context, verb.transaction, store_constraint_request());
        store.set_text(0, name);
        store.set_text(1, type);
        store.set_text(2, relation);
        if (!index.empty())
            store.set_text(3, index);
        store.run();
    });
}

// The key's columns: each once, and for a primary key each NOT NULL.
void check_key_columns(const DdlVerbContext& verb, const std::string& name, uint8_t kind, const DefinedIndex& index) {
    std::vector<std::string> segments;
    DYN_catalogue_step(kConstraintStoreFailed, [&] { segments = DYN_index_segments(verb, index.name); });
    const std::set<std::string> columns(segments.begin(), segments.end());
    if (kind == vtd__dyn_def_primary_key) {
        for (const std::string& column : columns) {
            std::optional<KeyColumn> found;
            DYN_catalogue_step(kConstraintStoreFailed, [&] { found = DYN_key_column(verb, index.relation, column); });
            if (found && !found->not_null)
                DYN_raise_error(false, kKeyColumnNullable, {MSG_text(column.c_str())});
        }
    }
    if (columns.size() != segments.size())
        DYN_raise_error(false, kKeyColumnTwice, {MSG_text(name.c_str())});
}

// No other primary or unique key of the table has the same columns, in
// whatever order.
void check_other_keys(const DdlVerbContext& verb, const std::string& name, const DefinedIndex& index) {
    std::vector<UniqueKey> keys;
    DYN_catalogue_step(kUniqueLookupFailed, [&] { keys = DYN_unique_keys(verb, index.relation); });
    const auto mine =
        std::find_if(keys.begin(), keys.end(), [&](const UniqueKey& key) { return key.constraint == name; });
    if (mine == keys.end())
        return;
    std::vector<std::string> columns = mine->segments;
    std::sort(columns.begin(), columns.end());
    for (const UniqueKey& other : keys) {
        if (other.constraint == name)
            continue;
        std::vector<std::string> other_columns = other.segments;
        std::sort(other_columns.begin(), other_columns.end());
        if (other_columns == columns)
            DYN_raise_error(false, kSameColumnsAsAnotherKey);
    }
}

void store_reference(const DdlVerbContext& verb, const std::string& name, const DefinedIndex& index) {
    DYN_catalogue_step(kReferenceStoreFailed, [&] {
        DdlStore store(verb.context, verb.transaction, store_reference_request());
        store.set_text(0, name);
        store.set_text(1, index.partner_constraint);
        store.set_text(2, rule_of(index.actions & 0x0F));
        store.set_text(3, rule_of(static_cast<uint8_t>(index.actions >> 4)));
        store.run();
    });
}

// A primary, foreign or unique key: its index, the references right on
// what a foreign key refers to, the constraint row and its checks.
void define_key(const DdlVerbContext& verb, const std::string& name, uint8_t kind) {
    const DefinedIndex index = DYN_define_index(verb, kind, name);
    if (!index.partner.empty()) {
        DYN_catalogue_step(kConstraintStoreFailed,
                           [&] { SECCL_demand_column_access(verb.context, index.partner, {}, 0, kPrivReferences); });
    }
    store_constraint_row(verb, name, constraint_type(kind), index.relation, index.name);
    check_key_columns(verb, name, kind, index);
    if (kind == vtd__dyn_def_foreign_key)
        store_reference(verb, name, index);
    else
        check_other_keys(verb, name, index);
}

// CHECK: one trigger per trigger verb, each linked to the constraint; the
// kind byte is the first trigger's verb byte.
void define_check(const DdlVerbContext& verb, const std::string& name) {
    store_constraint_row(verb, name, "CHECK", verb.relation, {});
    for (uint8_t code = vtd__dyn_def_trigger; code != vtd__dyn_end; code = DYN_read_byte(*verb.cursor)) {
        if (code != vtd__dyn_def_trigger)
            DYN_unsupported_verb();
        const std::string trigger = DYN_create_trigger(verb);
        DYN_store_check_constraint(verb.context, verb.transaction, name, trigger);
    }
}

// NOT NULL of the enclosing column.
void define_not_null(const DdlVerbContext& verb, const std::string& name) {
    if (verb.field.empty())
        DYN_unsupported_verb();
    store_constraint_row(verb, name, "NOT NULL", verb.relation, {});
    DYN_store_check_constraint(verb.context, verb.transaction, name, verb.field);
    if (DYN_read_byte(*verb.cursor) != vtd__dyn_end)
        DYN_unsupported_verb();
}

}  // namespace

void DYN_create_constraint(const DdlVerbContext& verb, uint8_t) {
    std::string name = DYN_read_trimmed_name(*verb.cursor);
    if (name.empty())
        name = DYN_make_constraint_name(verb.context);
    if (name.empty())
        DYN_raise_error(false, kDdlEmptyName);
    const uint8_t kind = DYN_read_byte(*verb.cursor);
    constraint_type(kind);
    if (kind == vtd__dyn_def_primary_key || kind == vtd__dyn_def_foreign_key || kind == vtd__dyn_def_unique) {
        define_key(verb, name, kind);
        return;
    }
    // A CHECK or NOT NULL constraint belongs to the enclosing table.
    if (verb.relation.empty())
        DYN_unsupported_verb();
    if (kind == vtd__dyn_def_trigger)
        define_check(verb, name);
    else
        define_not_null(verb, name);
}

}  // namespace Kolvane
