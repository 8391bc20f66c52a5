// define_relations.cpp: the table and view verb (its clauses, the owner's
// select right on a view's base relations, the owner's privileges), the
// view relation verb and the unique-name check.
#include "engine/entry/ddl/define_relations.h"

#include <optional>
#include <string>
#include <vector>

#include "common/config/file_names.h"
#include "common/errors/message_format.h"
#include "common/errors/status_vector.h"
#include "engine/entry/context/entry_utilities.h"
#include "engine/entry/ddl/ddl_names.h"
#include "engine/entry/ddl/ddl_requests.h"
#include "engine/shared/base/engine_errors.h"

namespace Kolvane {

namespace {

constexpr uint16_t kDdlRelationFailed = 24;
constexpr uint16_t kDdlOwnerPrivilegesFailed = 25;
constexpr uint16_t kDdlViewRelationFailed = 34;
constexpr uint16_t kDdlViewBaseNotReadable = 115;
constexpr uint16_t kDdlRelationExists = 132;
constexpr uint16_t kDdlProcedureLookupFailed = 134;
constexpr uint16_t kDdlProcedureExists = 135;
constexpr uint16_t kDdlRemoteExternalFile = 163;

// RDB$RELATIONS.RDB$FLAGS: the relation was defined through SQL.
constexpr int32_t kRelationSqlDefined = 0x01;
// The select right in an access mask.
constexpr uint16_t kAccessRead = 0x0001;
// The owner's privileges on a relation defined with SQL protection.
constexpr std::string_view kOwnerPrivileges = "SIUDR";
constexpr int32_t kGranteeUser = 8;
constexpr int32_t kObjectRelation = 0;

struct RelationRow {
    std::string name;
    int32_t flags = 0;
    uint32_t sql_protection = 0;
    std::optional<int32_t> system_flag;
    std::optional<std::string> external_file;
    std::optional<std::string> security_class;
    BlobId view_blr;
    BlobId view_source;
    BlobId description;
};

// Clause 68: a file of another node is refused; a name with a directory
// part is kept as its full path, a bare file name as it is.
std::string external_file_name(DynCursor& cursor) {
    const std::string name = DYN_read_string(cursor, kDynModuleSize);
    if (FNAME_is_remote_name(name.c_str(), false))
        DYN_raise_error(true, kDdlRemoteExternalFile);
    if (name.find_first_of("/\\") == std::string::npos)
        return name;
    return FNAME_expand_path(name);
}

bool read_relation_clause(const DdlVerbContext& verb, uint8_t code, RelationRow& row) {
    DynCursor& cursor = *verb.cursor;
    switch (code) {
    case vtd__dyn_view_blr:
        DYN_store_blr_blob(verb.context, verb.transaction, cursor, &row.view_blr);
        return true;
    case vtd__dyn_view_source:
        DYN_store_text_blob(verb.context, verb.transaction, cursor, &row.view_source);
        return true;
    case vtd__dyn_description:
        DYN_store_text_blob(verb.context, verb.transaction, cursor, &row.description);
        return true;
    case vtd__dyn_security_class:
        row.security_class = DYN_read_trimmed_name(cursor);
        return true;
    case vtd__dyn_system_flag:
        row.system_flag = DYN_read_signed(cursor);
        return true;
    case vtd__dyn_rel_ext_file:
        row.external_file = external_file_name(cursor);
        return true;
    case vtd__dyn_rel_sql_protection:
        row.sql_protection = DYN_read_number(cursor);
        row.flags = kRelationSqlDefined;
        return true;
    case vtd__dyn_sql_object:
        row.flags = kRelationSqlDefined;
        return true;
    default:
        return false;
    }
}

// The owner of a new SQL view must be able to read every base relation it
// does not own itself; the base relations are the view's RDB$VIEW_RELATIONS
// rows that its nested verbs stored.
void check_view_bases(const DdlVerbContext& verb, std::string_view view, const std::string& user) {
    static const DdlRequest bases({{"RDB$VIEW_RELATIONS", "RDB$RELATIONS"},
                                   {{0, "RDB$VIEW_NAME"}},
                                   {{{1, "RDB$RELATION_NAME"}, {0, "RDB$RELATION_NAME"}}},
                                   {{1, "RDB$RELATION_NAME"}, {1, "RDB$OWNER_NAME"}}});
    std::vector<std::string> others;
    DYN_catalogue_step(kDdlViewBaseNotReadable, [&] {
        DdlQuery query(verb.context, verb.transaction, bases);
        query.set_text(0, view);
        while (query.next())
            if (query.null(1) || query.text(1) != user)
                others.push_back(query.text(0));
    });
    for (const std::string& base : others) {
        if (DYN_access_mask(verb.context, verb.transaction, base) & kAccessRead)
            continue;
        STATUS_build(ERRS_status_vector(), qel_no_priv,
                     {STATUS_ARG_STRING, STATUS_word("SELECT"), STATUS_ARG_STRING, STATUS_word("TABLE"),
                      STATUS_ARG_STRING, STATUS_word(ERRS_save_cstring(base.c_str()))});
        DYN_raise_error(true, kDdlViewBaseNotReadable);
    }
}

void store_relation_row(const DdlVerbContext& verb, const RelationRow& row) {
    static const DdlRequest store_relation(
        "RDB$RELATIONS", {"RDB$RELATION_NAME", "RDB$FLAGS", "RDB$SYSTEM_FLAG", "RDB$EXTERNAL_FILE",
                          "RDB$SECURITY_CLASS", "RDB$VIEW_BLR", "RDB$VIEW_SOURCE", "RDB$DESCRIPTION"});
    DYN_catalogue_step(kDdlRelationFailed, [&] {
        DdlStore store(verb.context, verb.transaction, store_relation);
        store.set_text(0, row.name);
        store.set_number(1, row.flags);
        store.set_number(2, row.system_flag.value_or(0));
        store.set_optional(3, row.external_file);
        store.set_optional(4, row.security_class);
        store.set_blob(5, row.view_blr);
        store.set_blob(6, row.view_source);
        store.set_blob(7, row.description);
        store.run();
    });
}

// The owner's privileges on a relation defined with SQL protection, each
// with grant option; the grantor is the owner, as grant and revoke match it.
void store_owner_privileges(const DdlVerbContext& verb, std::string_view relation, const std::string& user) {
    static const DdlRequest store_privilege(
        "RDB$USER_PRIVILEGES", {"RDB$USER", "RDB$GRANTOR", "RDB$PRIVILEGE", "RDB$GRANT_OPTION", "RDB$RELATION_NAME",
                                "RDB$USER_TYPE", "RDB$OBJECT_TYPE"});
    DYN_catalogue_step(kDdlOwnerPrivilegesFailed, [&] {
        for (const char letter : kOwnerPrivileges) {
            DdlStore store(verb.context, verb.transaction, store_privilege);
            store.set_text(0, user);
            store.set_text(1, user);
            store.set_text(2, std::string_view(&letter, 1));
            store.set_number(3, 1);
            store.set_text(4, relation);
            store.set_number(5, kGranteeUser);
            store.set_number(6, kObjectRelation);
            store.run();
        }
    });
}

}  // namespace

std::string DYN_sql_column_ahead(const DynCursor& cursor) {
    DynCursor ahead = cursor;
    if (DYN_read_byte(ahead) != vtd__dyn_def_sql_fld)
        return {};
    return DYN_read_trimmed_name(ahead);
}

void DYN_check_unique_name(const DdlVerbContext& verb, std::string_view name, bool is_procedure) {
    static const DdlRequest relation_named(
        {{"RDB$RELATIONS"}, {{0, "RDB$RELATION_NAME"}}, {}, {{0, "RDB$RELATION_NAME"}}});
    static const DdlRequest procedure_named(
        {{"RDB$PROCEDURES"}, {{0, "RDB$PROCEDURE_NAME"}}, {}, {{0, "RDB$PROCEDURE_NAME"}}});
    const std::string text(name);
    bool relation = false;
    bool procedure = false;
    DYN_catalogue_step(is_procedure ? kDdlProcedureLookupFailed : kDdlRelationFailed, [&] {
        DdlQuery relations(verb.context, verb.transaction, relation_named);
        relations.set_text(0, name);
        while (relations.next())
            relation = true;
        DdlQuery procedures(verb.context, verb.transaction, procedure_named);
        procedures.set_text(0, name);
        while (procedures.next())
            procedure = true;
    });
    if (relation)
        DYN_raise_error(false, kDdlRelationExists, {MSG_text(text.c_str())});
    if (procedure)
        DYN_raise_error(false, kDdlProcedureExists, {MSG_text(text.c_str())});
}

void DYN_create_relation(const DdlVerbContext& verb, uint8_t) {
    RelationRow row;
    row.name = DYN_read_trimmed_name(*verb.cursor);
    if (row.name.empty())
        DYN_raise_error(false, kDdlEmptyName);
    DYN_check_unique_name(verb, row.name, false);

    std::string sql_column;  // the field context after an SQL column
    for (;;) {
        const uint8_t code = DYN_read_byte(*verb.cursor);
        if (code == vtd__dyn_end)
            break;
        if (read_relation_clause(verb, code, row))
            continue;
        --verb.cursor->position;
        std::string defined = DYN_sql_column_ahead(*verb.cursor);
        DdlVerbContext names = verb;
        names.relation = row.name;
        names.field = sql_column;
        DYN_execute_nested(names);
        if (!defined.empty())
            sql_column = std::move(defined);
    }

    std::string user;
    if (row.sql_protection) {
        user = DYN_current_user(verb.context);
        if (user.empty())
            DYN_raise_error(true, kDdlViewBaseNotReadable);
        if (!row.view_blr.null())
            check_view_bases(verb, row.name, user);
    }
    store_relation_row(verb, row);
    if (row.sql_protection)
        store_owner_privileges(verb, row.name, user);
}

void DYN_create_view_relation(const DdlVerbContext& verb, uint8_t) {
    static const DdlRequest store_view_relation(
        "RDB$VIEW_RELATIONS", {"RDB$VIEW_NAME", "RDB$RELATION_NAME", "RDB$VIEW_CONTEXT", "RDB$CONTEXT_NAME"});
    DynCursor& cursor = *verb.cursor;
    const std::string view(ENG_trim_blanks(verb.relation));
    if (view.empty())
        DYN_raise_error(false, kDdlEmptyName);
    const std::string base = DYN_read_trimmed_name(cursor);
    std::optional<int32_t> context;
    std::optional<std::string> context_name;
    for (;;) {
        const uint8_t code = DYN_read_byte(cursor);
        if (code == vtd__dyn_end)
            break;
        if (code == vtd__dyn_view_context) {
            context = DYN_read_signed(cursor);
        } else if (code == vtd__dyn_view_context_name) {
            context_name = DYN_read_trimmed_name(cursor);
        } else {
            DdlVerbContext names = verb;
            names.relation = base;
            DYN_run_nested_here(names);
        }
    }
    DYN_catalogue_step(kDdlViewRelationFailed, [&] {
        DdlStore store(verb.context, verb.transaction, store_view_relation);
        store.set_text(0, view);
        store.set_text(1, base);
        store.set_optional(2, context);
        store.set_optional(3, context_name);
        store.run();
    });
}

}  // namespace Kolvane
