// ddl_privileges.cpp: GRANT and REVOKE in DYN: privileges on a table,
// view or procedure, and membership of roles.
#include <string>

#include "sql/base/nodes.h"
#include "sql/base/records.h"
#include "sql/generate/ddl_writer.h"

namespace Kolvane {

namespace {

using Kind = SqlNodeKind;

// Child slots of node_grant and node_revoke.
constexpr size_t kPrivileges = 0;
constexpr size_t kObject = 1;
constexpr size_t kGrantees = 2;
constexpr size_t kOption = 3;
// A role grant keeps its grantees where the object goes.
constexpr size_t kRoleGrantees = 1;

// Inside a grant or revoke: the grantee is a user group.
constexpr uint8_t kDynGrantUserGroup = 205;

// The admin option of a role grant.
constexpr int32_t kAdminOption = 2;

const SqlNode* node_at(const SqlNode* node, size_t index) {
    return node && index < node->count ? node->children()[index].as_node() : nullptr;
}

struct PrivilegeVerb {
    uint8_t verb;  // vtd__dyn_grant or vtd__dyn_revoke
    const SqlNode* object;
    bool grant_option;
};

// The clause that names a grantee: USER name is a user even where a role
// of the name exists.
uint8_t grantee_code(const SqlNode* grantee) {
    switch (grantee->kind) {
    case Kind::node_user_name:
        return grantee->count > 1 ? vtd__dyn_grant_plain_user : vtd__dyn_grant_user;
    case Kind::node_grantee_group:
        return kDynGrantUserGroup;
    case Kind::node_grantee_procedure:
        return vtd__dyn_grant_proc;
    case Kind::node_grantee_trigger:
        return vtd__dyn_grant_trig;
    case Kind::node_grantee_view:
        return vtd__dyn_grant_view;
    default:
        return vtd__dyn_grant_role_user;
    }
}

void emit_privilege(SqlStatement* statement, const PrivilegeVerb& verb, std::string_view letters,
                    const SqlNode* grantee, std::string_view column) {
    DDL_append_string(statement, verb.verb, letters);
    const uint8_t object = verb.object->kind == Kind::node_procedure_object ? vtd__dyn_prc_name : vtd__dyn_rel_name;
    DDL_append_string(statement, object, DDL_name(verb.object, 0));
    DDL_append_string(statement, grantee_code(grantee), DDL_name(grantee, 0));
    if (!column.empty())
        DDL_append_string(statement, vtd__dyn_fld_name, column);
    if (verb.grant_option)
        DDL_append_number(statement, vtd__dyn_grant_options, 1);
    DDL_append_code(statement, vtd__dyn_end);
}

char privilege_letter(const SqlNode* privilege) {
    switch (privilege->kind) {
    case Kind::node_select_statement:
        return 'S';
    case Kind::node_insert:
        return 'I';
    case Kind::node_delete:
        return 'D';
    case Kind::node_update:
        return 'U';
    case Kind::node_references:
        return 'R';
    case Kind::node_execute_privilege:
        return 'X';
    default:
        return 'A';
    }
}

// The columns an UPDATE or REFERENCES privilege lists, or null.
const SqlNode* privilege_columns(const SqlNode* privilege) {
    if (privilege->kind != Kind::node_update && privilege->kind != Kind::node_references)
        return nullptr;
    return node_at(privilege, 0);
}

// The privileges of one grantee: those without columns together in one
// verb, then one verb for each column an UPDATE or REFERENCES lists.
void emit_grantee_privileges(SqlStatement* statement, const PrivilegeVerb& verb, const SqlNode* privileges,
                             const SqlNode* grantee) {
    if (privileges->kind != Kind::node_list) {
        emit_privilege(statement, verb, std::string(1, privilege_letter(privileges)), grantee, {});
        return;
    }
    std::string letters;
    for (const SqlChild& child : privileges->slots()) {
        const SqlNode* privilege = child.as_node();
        if (privilege && !privilege_columns(privilege))
            letters += privilege_letter(privilege);
    }
    if (!letters.empty())
        emit_privilege(statement, verb, letters, grantee, {});
    for (const SqlChild& child : privileges->slots()) {
        const SqlNode* privilege = child.as_node();
        const SqlNode* columns = privilege ? privilege_columns(privilege) : nullptr;
        if (!columns)
            continue;
        const std::string letter(1, privilege_letter(privilege));
        for (const SqlChild& column : columns->slots())
            emit_privilege(statement, verb, letter, grantee, DDL_name(column.as_node(), 1));
    }
}

bool is_role_grant(const SqlNode* node) {
    const SqlNode* privileges = node_at(node, kPrivileges);
    if (!privileges || privileges->kind != Kind::node_list || !privileges->count)
        return false;
    const SqlNode* first = privileges->children()[0].as_node();
    return first && first->kind == Kind::node_role_name;
}

void emit_role_grant(SqlStatement* statement, uint8_t verb, const SqlNode* node) {
    const SqlNode* roles = node_at(node, kPrivileges);
    const SqlNode* grantees = node_at(node, kRoleGrantees);
    const bool admin = node_at(node, kOption) != nullptr;
    if (!grantees)
        return;
    for (const SqlChild& role : roles->slots()) {
        for (const SqlChild& grantee : grantees->slots()) {
            DDL_append_string(statement, verb, std::string_view("M"));
            DDL_append_string(statement, vtd__dyn_grant_role_name, DDL_name(role.as_node(), 0));
            DDL_append_string(statement, vtd__dyn_grant_user, DDL_name(grantee.as_node(), 0));
            if (admin)
                DDL_append_number(statement, vtd__dyn_grant_admin_options, kAdminOption);
            DDL_append_code(statement, vtd__dyn_end);
        }
    }
}

void emit_grant_or_revoke(SqlStatement* statement, SqlNode* node, uint8_t verb) {
    DDL_append_code(statement, vtd__dyn_begin);
    if (is_role_grant(node)) {
        emit_role_grant(statement, verb, node);
    } else {
        // Databases older than version 8 know no grant option in a revoke.
        const bool option = node_at(node, kOption) &&
                            (verb == vtd__dyn_grant || !(statement->database->flags & SQL_DB_OLD_STRUCTURE));
        const PrivilegeVerb written{verb, node_at(node, kObject), option};
        const SqlNode* privileges = node_at(node, kPrivileges);
        const SqlNode* grantees = node_at(node, kGrantees);
        if (privileges && written.object && grantees) {
            for (const SqlChild& grantee : grantees->slots()) {
                if (const SqlNode* one = grantee.as_node())
                    emit_grantee_privileges(statement, written, privileges, one);
            }
        }
    }
    DDL_append_code(statement, vtd__dyn_end);
}

}  // namespace

void DDL_grant(SqlStatement* statement, SqlNode* node) { emit_grant_or_revoke(statement, node, vtd__dyn_grant); }

void DDL_revoke(SqlStatement* statement, SqlNode* node) { emit_grant_or_revoke(statement, node, vtd__dyn_revoke); }

}  // namespace Kolvane
