// ddl_grants.cpp: GRANT and REVOKE over RDB$USER_PRIVILEGES, the authority
// checks before a grant, the role lookup and the store of one privilege row.
#include "engine/entry/ddl/ddl_grants.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "common/errors/message_format.h"
#include "engine/entry/ddl/ddl_names.h"
#include "engine/entry/ddl/ddl_requests.h"
#include "engine/shared/base/engine_errors.h"

namespace Kolvane {

namespace {

// DDL messages of the grants.
constexpr uint16_t kDdlPrivilegeLookupColumn = 77;
constexpr uint16_t kDdlPrivilegeLookup = 78;
constexpr uint16_t kDdlPrivilegeStore = 79;
constexpr uint16_t kDdlRevokeLookupColumn = 111;
constexpr uint16_t kDdlRevokeLookup = 113;
constexpr uint16_t kDdlNoProcedure = 140;
constexpr uint16_t kDdlNoGrantOnColumn = 167;       // 168 below the top
constexpr uint16_t kDdlNoGrantOnTableColumn = 169;  // 170 below the top
constexpr uint16_t kDdlNoPrivilegeOnColumn = 171;   // 172 below the top
constexpr uint16_t kDdlNoGrantOption = 173;
constexpr uint16_t kDdlNoPrivilege = 174;
constexpr uint16_t kDdlNoTable = 175;
constexpr uint16_t kDdlNoColumn = 176;
constexpr uint16_t kDdlTableLookup = 182;
constexpr uint16_t kDdlColumnLookup = 183;
constexpr uint16_t kDdlPrivilegesLookup = 185;
constexpr uint16_t kDdlViewColumnsLookup = 186;
constexpr uint16_t kDdlRoleMissing = 188;
constexpr uint16_t kDdlNoAdminOption = 189;
constexpr uint16_t kDdlNotRoleMember = 190;
constexpr uint16_t kDdlRoleToRole = 192;
constexpr uint16_t kDdlReservedRole = 195;
constexpr uint16_t kDdlRolesUnsupported = 196;

// Bit tested in RDB$FLAGS of RDB$RELATIONS by DYN_check_grant_authority; when it is set, ownership
// alone does not settle the owner's right to grant.
constexpr int32_t kRelationDefinedBySql = 0x01;
// What the single letter "A" expands to in parse_grant. Neither "X" for procedures nor "M" for
// role membership is in it, so those have to be named by their own letter.
constexpr const char* kAllPrivileges = "SIUDR";
constexpr std::string_view kNoRole = "NONE";

// Codes read only inside grant and revoke.
constexpr uint8_t kDynGrantUserGroup = 205;

// One whole GRANT or REVOKE statement as read from the verb's bytes. The clauses fill it in
// whatever order they come, and a clause that appears twice overwrites what the first one set.
struct ParsedGrant {
    std::string letters;
    std::string object;
    int16_t object_kind = kDynObjectRelation;
    std::string column;
    std::string grantee;
    // Empty until a grantee clause has been read; set_privilege_keys and the store calls then fall
    // back to kDynObjectUser.
    std::optional<int16_t> grantee_kind;
    // 0 for none, otherwise the number read from an option clause. In a revoke, a nonzero value
    // means that only the option is to be taken away.
    int16_t option = 0;
    // Set only by the role clause of a grant, and it sends grant_letter to the role admin check
    // instead of the table or procedure checks.
    bool role_grant = false;
};

// Takes a std::string because c_str() needs terminated text; callers that hold a string_view copy
// it into a named local first and keep that alive while the error is built.
QEL_MSG_ARG text_arg(const std::string& text) { return MSG_text(text.c_str()); }

// Works on its own copy and raises only the ASCII letters a to z; other bytes, digits and signs
// pass unchanged, independent of the locale.
std::string upper_name(std::string name) {
    for (char& c : name)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return name;
}

// Stops with an error on a database whose ODS is below kDynOds9. DYN_find_role, by contrast,
// answers such a database with a plain false, so a lookup there does not fail.
void require_roles(EngineContext* context) {
    if (DYN_ods_version(context) < kDynOds9)
        DYN_raise_error(false, kDdlRolesUnsupported);
}

// A grantee or role that "NONE" may not name.
void refuse_reserved_role(const std::string& name) {
    if (name == kNoRole)
        DYN_raise_error(false, kDdlReservedRole, {text_arg(name)});
}

// One clause of grant or revoke; false at the end byte.
bool read_clause(const DdlVerbContext& verb, bool grant, ParsedGrant& parsed) {
    // The cursor is shared by all clauses: each case must consume exactly its own operand, or the
    // next call would take operand bytes for a clause code.
    DynCursor& cursor = *verb.cursor;
    const uint8_t code = DYN_read_byte(cursor);
    switch (code) {
    case vtd__dyn_end:
        return false;
    case vtd__dyn_rel_name:
        parsed.object = DYN_read_trimmed_name(cursor);
        parsed.object_kind = kDynObjectRelation;
        break;
    case vtd__dyn_prc_name:
        parsed.object = DYN_read_trimmed_name(cursor);
        parsed.object_kind = kDynObjectProcedure;
        break;
    case vtd__dyn_grant_role_name:
        require_roles(verb.context);
        parsed.object = DYN_read_trimmed_name(cursor);
        parsed.object_kind = kDynObjectRole;
        // A revoke reads the same role name but neither checks it against the reserved name nor
        // sets role_grant, which only the grant path looks at.
        if (grant) {
            parsed.role_grant = true;
            refuse_reserved_role(parsed.object);
        }
        break;
    case vtd__dyn_fld_name:
        parsed.column = DYN_read_trimmed_name(cursor);
        break;
    case vtd__dyn_grant_user:
        parsed.grantee = DYN_read_trimmed_name(cursor);
        refuse_reserved_role(parsed.grantee);
        // The clause does not say whether the name is a user or a role, so the catalogue decides:
        // a name found in RDB$ROLES becomes kind 13, anything else kind 8. Below ODS 9 the lookup
        // is false, which makes it a user.
        parsed.grantee_kind = DYN_find_role(verb.context, verb.transaction, parsed.grantee) ? kDynObjectRole
                                                                                            : kDynObjectUser;
        break;
    case vtd__dyn_grant_role_user:
        parsed.grantee = DYN_read_trimmed_name(cursor);
        refuse_reserved_role(parsed.grantee);
        // Here the clause itself says that the grantee is a role, so a missing one is an error
        // rather than a fallback to a user.
        if (!DYN_find_role(verb.context, verb.transaction, parsed.grantee))
            DYN_raise_error(false, kDdlRoleMissing, {text_arg(parsed.grantee)});
        parsed.grantee_kind = kDynObjectRole;
        break;
    case vtd__dyn_grant_plain_user:
        // The name is taken as a user without a role lookup, even when a role of the same name
        // exists.
        parsed.grantee = DYN_read_trimmed_name(cursor);
        parsed.grantee_kind = kDynObjectUser;
        break;
    case vtd__dyn_grant_proc:
    case vtd__dyn_grant_trig:
    case vtd__dyn_grant_view:
    case kDynGrantUserGroup:
        parsed.grantee = DYN_read_trimmed_name(cursor);
        // Four clause codes share one operand format and differ only in the kind they record; the
        // last branch is kDynGrantUserGroup, the one code left at that point.
        parsed.grantee_kind = code == vtd__dyn_grant_proc   ? kDynObjectProcedure
                              : code == vtd__dyn_grant_trig ? kDynObjectTrigger
                              : code == vtd__dyn_grant_view ? kDynObjectView
                                                            : kDynObjectUserGroup;
        break;
    case vtd__dyn_grant_options:
        parsed.option = static_cast<int16_t>(DYN_read_number(cursor));
        break;
    case vtd__dyn_grant_admin_options:
        // The admin option clause belongs to grant alone; in a revoke it is refused as an
        // unsupported verb before its number is read.
        if (!grant)
            DYN_unsupported_verb();
        parsed.option = static_cast<int16_t>(DYN_read_number(cursor));
        break;
    default:
        DYN_unsupported_verb();
    }
    return true;
}

// Reads the letters first and then the clauses, the order in which the verb's bytes lie. Whether
// an object or a grantee was given at all is not checked here.
ParsedGrant parse_grant(const DdlVerbContext& verb, bool grant) {
    ParsedGrant parsed;
    parsed.letters = DYN_read_string(*verb.cursor, kDynPrivilegeSize);
    // Only the exact text "A" expands; a longer list such as "SI" stays as it is and is handled
    // letter by letter.
    if (parsed.letters == "A")
        parsed.letters = kAllPrivileges;
    // The work is in the condition: read_clause fills parsed and returns false at the end byte, so
    // the body stays empty.
    while (read_clause(verb, grant, parsed)) {
    }
    return parsed;
}

// The rows of a privilege: object, kind, letter, grantee and its kind;
// the grantor and the column are matched by the caller.
const DdlRequest& privilege_rows() {
    // Built once on first use and shared by grant and revoke. Callers read the output by position:
    // 0 is the grant option, 1 the field name, 2 the grantor. Both loops answer each row they
    // fetch with keep or erase.
    static const DdlRequest request({{"RDB$USER_PRIVILEGES"},
                                     {{0, "RDB$RELATION_NAME"},
                                      {0, "RDB$OBJECT_TYPE"},
                                      {0, "RDB$PRIVILEGE"},
                                      {0, "RDB$USER"},
                                      {0, "RDB$USER_TYPE"}},
                                     {},
                                     {{0, "RDB$GRANT_OPTION"}, {0, "RDB$FIELD_NAME"}, {0, "RDB$GRANTOR"}},
                                     {},
                                     true});
    return request;
}

// Fills the five keys in the order in which privilege_rows lists them. A change to that list has
// to be made here too, since the keys are bound by number alone.
void set_privilege_keys(DdlQuery& query, const ParsedGrant& parsed, char letter) {
    query.set_text(0, parsed.object);
    query.set_number(1, parsed.object_kind);
    query.set_text(2, std::string(1, letter));
    query.set_text(3, parsed.grantee);
    query.set_number(4, parsed.grantee_kind.value_or(kDynObjectUser));
}

// Whether the letter is already granted as asked; a row without grant
// option is erased when the grant asks for it.
bool already_granted(const DdlVerbContext& verb, const ParsedGrant& parsed, char letter, const std::string& user) {
    bool in_place = false;
    // Only the message differs between a table and a column grant; the query is the same, because
    // the column is compared row by row below.
    const uint16_t failure = parsed.column.empty() ? kDdlPrivilegeLookup : kDdlPrivilegeLookupColumn;
    DYN_catalogue_step(failure, [&] {
        DdlQuery query(verb.context, verb.transaction, privilege_rows());
        set_privilege_keys(query, parsed, letter);
        while (query.next()) {
            // A row from another grantor or for another column is not this grant, so the same
            // privilege may stand several times, once per grantor. A whole-table grant has an
            // empty column and matches only rows whose field name reads as empty.
            if (query.text(2) != user || query.text(1) != parsed.column) {
                META_answer_row(query, RowAnswer::keep);
                continue;
            }
            // With option 1 asked and a stored 0, this fails and the row is erased; the function
            // then returns false and grant_letter stores a new row with option 1. With option 0
            // asked, a matching row of any option is enough, so a plain grant never lowers a
            // stored option.
            if (query.null(0) || query.number(0) != 0 || parsed.option == 0) {
                in_place = true;
                META_answer_row(query, RowAnswer::keep);
            } else {
                META_answer_row(query, RowAnswer::erase);
            }
        }
    });
    return in_place;
}

// Procedures: the procedure must exist; its owner and SYSDBA may grant,
// anyone else needs execute with grant option.
void check_procedure_authority(const DdlVerbContext& verb, const std::string& procedure, const std::string& user) {
    static const DdlRequest owner_of({{"RDB$PROCEDURES"}, {{0, "RDB$PROCEDURE_NAME"}}, {}, {{0, "RDB$OWNER_NAME"}}});
    static const DdlRequest grants_of({{"RDB$USER_PRIVILEGES"},
                                       {{0, "RDB$RELATION_NAME"},
                                        {0, "RDB$OBJECT_TYPE"},
                                        {0, "RDB$PRIVILEGE"},
                                        {0, "RDB$USER"},
                                        {0, "RDB$USER_TYPE"}},
                                       {},
                                       {{0, "RDB$GRANT_OPTION"}}});
    // Stays empty when no row is found, which keeps a missing procedure apart from one whose owner
    // name is blank.
    std::optional<std::string> owner;
    DYN_catalogue_step(kDdlTableLookup, [&] {
        DdlQuery query(verb.context, verb.transaction, owner_of);
        query.set_text(0, procedure);
        if (query.next())
            owner = query.text(0);
    });
    if (!owner)
        DYN_raise_error(false, kDdlNoProcedure, {text_arg(procedure)});
    // The owner is read only past the check above, which has raised an error when there is none.
    if (DYN_user_is_sysdba(verb.context) || *owner == user)
        return;
    // -1 is no row, 0 is execute without grant option, 1 is with it.
    int status = -1;
    DYN_catalogue_step(kDdlPrivilegesLookup, [&] {
        DdlQuery query(verb.context, verb.transaction, grants_of);
        query.set_text(0, procedure);
        query.set_number(1, kDynObjectProcedure);
        query.set_text(2, "X");
        query.set_text(3, user);
        query.set_number(4, kDynObjectUser);
        // The best row wins: rows with options 0 and 1 give 1, in either order, so one grantor's
        // weaker grant does not hide another's stronger one. held_privilege treats whole-table
        // rows the other way round.
        while (query.next())
            status = std::max(status, !query.null(0) && query.number(0) != 0 ? 1 : 0);
    });
    if (status == 1)
        return;
    // Execute is the only privilege checked for a procedure, so the message names "X" whatever
    // letter the grant carried.
    const std::string letter = "X";
    DYN_raise_error(false, status == 0 ? kDdlNoGrantOption : kDdlNoPrivilege, {text_arg(letter), text_arg(procedure)});
}

// Handles one letter: look for an equal row, check the authority for the kind of object, then
// store. An error leaves through an exception, so the store is reached only when the check has
// passed.
void grant_letter(const DdlVerbContext& verb, const ParsedGrant& parsed, char letter, const std::string& user) {
    // A repeated grant ends here without an authority check and without a second row.
    if (already_granted(verb, parsed, letter, user))
        return;
    if (parsed.role_grant) {
        require_roles(verb.context);
        // The role check posts its error and returns false; ERRS_rethrow turns the posted error
        // into the exception that ends the verb. The table branch below works the same way.
        if (!DYN_check_role_admin(verb.context, verb.transaction, user, parsed.object))
            ERRS_rethrow();
        // Roles are granted to users and other grantees but not to roles; this is tested after the
        // admin check, so a user without admin rights gets that error first.
        if (parsed.grantee_kind == kDynObjectRole)
            DYN_raise_error(false, kDdlRoleToRole, {text_arg(parsed.grantee)});
    } else if (parsed.object_kind == kDynObjectRelation) {
        // The final true marks the grant's own table, which selects the messages for the top
        // level; base tables of a view are checked with false.
        if (!DYN_check_grant_authority(verb.context, verb.transaction, user, letter, parsed.object, parsed.column,
                                       true))
            ERRS_rethrow();
    } else if (parsed.object_kind == kDynObjectProcedure) {
        check_procedure_authority(verb, parsed.object, user);
    }
    // The grantee kind falls back to user just as in set_privilege_keys, so a later grant or
    // revoke finds the row under the same key.
    DYN_store_privilege(verb.context, verb.transaction, parsed.object, parsed.grantee, parsed.column, letter,
                        parsed.grantee_kind.value_or(kDynObjectUser), parsed.object_kind, parsed.option);
}

// What the user holds of letter on table (user kind 8, object kind 0): -1
// nothing, 0 without grant option, 1 with it; for the whole table and for
// the column (only when one is given; the last row wins).
struct HeldPrivilege {
    int table = -1;
    int column = -1;
};

// Reads only rows granted directly to the user as kind 8; what he holds through a role or through
// another grantee does not count here.
HeldPrivilege held_privilege(EngineContext* context, TransactionRecord* transaction, std::string_view user, char letter,
                             std::string_view table, std::string_view column) {
    static const DdlRequest rows({{"RDB$USER_PRIVILEGES"},
                                  {{0, "RDB$RELATION_NAME"},
                                   {0, "RDB$OBJECT_TYPE"},
                                   {0, "RDB$PRIVILEGE"},
                                   {0, "RDB$USER"},
                                   {0, "RDB$USER_TYPE"}},
                                  {},
                                  {{0, "RDB$GRANT_OPTION"}, {0, "RDB$FIELD_NAME"}}});
    HeldPrivilege held;
    DYN_catalogue_step(kDdlPrivilegesLookup, [&] {
        DdlQuery query(context, transaction, rows);
        query.set_text(0, table);
        query.set_number(1, kDynObjectRelation);
        query.set_text(2, std::string_view(&letter, 1));
        query.set_text(3, user);
        query.set_number(4, kDynObjectUser);
        while (query.next()) {
            // A null option counts as no grant option.
            const bool option = !query.null(0) && query.number(0) != 0;
            const std::string field = query.text(1);
            // An empty field name marks a whole-table row; other rows count only when they name
            // the column asked for.
            if (field.empty()) {
                // One row without the option holds table at 0 whatever the order: options 1 then 0
                // end at 0, and 0 then 1 stay at 0. Only when all whole-table rows carry the
                // option is the result 1.
                if (!option)
                    held.table = 0;
                else if (held.table != 0)
                    held.table = 1;
            } else if (!column.empty() && field == column) {
                held.column = option ? 1 : 0;
            }
        }
    });
    return held;
}

// Step 5 of the authority check: false (the error posted) when what the
// user holds does not let him grant.
bool held_allows_grant(const HeldPrivilege& held, char letter, std::string_view table, std::string_view column,
                       bool top) {
    const std::string letter_text(1, letter);
    const std::string table_name(table);
    const std::string column_name(column);
    // Added to a message number to reach its twin for a base table: kDdlNoGrantOnColumn is 167 at
    // the top and 168 below it. The whole-table messages further down have no such twin.
    const uint16_t below = top ? 0 : 1;
    if (!column.empty()) {
        // The column's own row is weighed before the table's: with column 0 and table 1 the grant
        // is refused, and with column 1 and table 0 it is allowed.
        if (held.column == 0) {
            DYN_post_error(false, kDdlNoGrantOnColumn + below,
                           {text_arg(letter_text), text_arg(column_name), text_arg(table_name)});
            return false;
        }
        if (held.column == 1)
            return true;
        // From here the user has no row for the column itself, so the whole-table privilege
        // decides.
        if (held.table == 0) {
            DYN_post_error(false, kDdlNoGrantOnTableColumn + below,
                           {text_arg(letter_text), text_arg(table_name), text_arg(column_name)});
            return false;
        }
        if (held.table == -1) {
            DYN_post_error(false, kDdlNoPrivilegeOnColumn + below,
                           {text_arg(letter_text), text_arg(table_name), text_arg(column_name)});
            return false;
        }
        // What is left is no column row and a whole-table privilege with grant option, which
        // covers the column.
        return true;
    }
    // For a whole-table grant only whole-table rows count; holding the option on single columns is
    // not enough.
    if (held.table == 1)
        return true;
    DYN_post_error(false, held.table == 0 ? kDdlNoGrantOption : kDdlNoPrivilege,
                   {text_arg(letter_text), text_arg(table_name)});
    return false;
}

// The owner of an SQL view passes the right on only as far as he holds it
// on the base columns (every column with a base field, or the one given).
bool base_columns_allow_grant(EngineContext* context, TransactionRecord* transaction, std::string_view user,
                              char letter, std::string_view view, std::string_view column) {
    // Joins the view's columns to the view's relations by view name and by context number, so each
    // column is paired with the table it comes from. Output 0 is the view's column, 1 the base
    // field, 2 the base table.
    static const DdlRequest bases(
        {{"RDB$RELATION_FIELDS", "RDB$VIEW_RELATIONS"},
         {{0, "RDB$RELATION_NAME"}},
         {{{1, "RDB$VIEW_NAME"}, {0, "RDB$RELATION_NAME"}}, {{1, "RDB$VIEW_CONTEXT"}, {0, "RDB$VIEW_CONTEXT"}}},
         {{0, "RDB$FIELD_NAME"}, {0, "RDB$BASE_FIELD"}, {1, "RDB$RELATION_NAME"}}});
    struct Base {
        std::string table;
        std::string field;
    };
    // The bases are collected first and checked after the query has ended, since each check runs
    // catalogue queries of its own and may come back here when a base is itself a view.
    std::vector<Base> found;
    DYN_catalogue_step(kDdlViewColumnsLookup, [&] {
        DdlQuery query(context, transaction, bases);
        query.set_text(0, view);
        // Columns with a null base field, such as computed ones, have nothing below them to check
        // and are left out. With no base found at all the answer is true.
        while (query.next())
            if (!query.null(1) && (column.empty() || query.text(0) == column))
                found.push_back({query.text(2), query.text(1)});
    });
    // The first refusal ends the loop with its error already posted, so the caller only has to
    // pass the false on.
    for (const Base& base : found)
        if (!DYN_check_grant_authority(context, transaction, user, letter, base.table, base.field, false))
            return false;
    return true;
}

}  // namespace

// Reads the whole statement before touching any row, then works through the letters one at a time:
// "A" becomes five separate checks and stores, for S, I, U, D and R. An error at one letter ends
// the verb, and the later letters are not tried.
void DYN_grant(const DdlVerbContext& verb, uint8_t) {
    const ParsedGrant parsed = parse_grant(verb, true);
    const std::string user = DYN_current_user(verb.context);
    for (const char letter : parsed.letters)
        grant_letter(verb, parsed, letter, user);
}

// Finds rows by the same keys as grant, but without an authority check: a user can remove only the
// rows he granted himself, SYSDBA those of any grantor. When nothing matches, the verb ends
// without an error.
void DYN_revoke(const DdlVerbContext& verb, uint8_t) {
    const ParsedGrant parsed = parse_grant(verb, false);
    const std::string user = DYN_current_user(verb.context);
    const bool administrator = DYN_user_is_sysdba(verb.context);
    const uint16_t failure = parsed.column.empty() ? kDdlRevokeLookup : kDdlRevokeLookupColumn;
    for (const char letter : parsed.letters) {
        // Kept per letter, so that a letter whose row was not found is not stored again below.
        bool erased = false;
        DYN_catalogue_step(failure, [&] {
            DdlQuery query(verb.context, verb.transaction, privilege_rows());
            set_privilege_keys(query, parsed, letter);
            while (query.next()) {
                const bool mine = administrator || query.text(2) == user;
                // The column has to match exactly: a revoke on the whole table leaves column rows
                // in place, and a revoke on one column leaves the whole-table row.
                if (query.text(1) == parsed.column && mine) {
                    META_answer_row(query, RowAnswer::erase);
                    erased = true;
                } else {
                    META_answer_row(query, RowAnswer::keep);
                }
            }
        });
        // Revoking only the grant option leaves the privilege itself.
        if (parsed.option != 0 && erased)
            DYN_store_privilege(verb.context, verb.transaction, parsed.object, parsed.grantee, parsed.column, letter,
                                parsed.grantee_kind.value_or(kDynObjectUser), parsed.object_kind, 0);
    }
}

bool DYN_find_role(EngineContext* context, TransactionRecord* transaction, std::string_view role, std::string* owner) {
    static const DdlRequest roles({{"RDB$ROLES"}, {{0, "RDB$ROLE_NAME"}}, {}, {{0, "RDB$OWNER_NAME"}}});
    // Tested before the query is built, so RDB$ROLES is not read on an ODS below 9.
    if (DYN_ods_version(context) < kDynOds9)
        return false;
    DdlQuery query(context, transaction, roles);
    query.set_text(0, role);
    if (!query.next())
        return false;
    // Written only when the role was found; otherwise the caller's string keeps its value.
    if (owner)
        *owner = query.text(0);
    return true;
}

void DYN_store_privilege(EngineContext* context, TransactionRecord* transaction, std::string_view object,
                         std::string_view grantee, std::string_view column, char letter, int16_t grantee_kind,
                         int16_t object_kind, int16_t grant_option) {
    // The positions of this list are the numbers used in the set calls below.
    static const DdlRequest store_row(
        "RDB$USER_PRIVILEGES", {"RDB$USER", "RDB$GRANTOR", "RDB$RELATION_NAME", "RDB$FIELD_NAME", "RDB$GRANT_OPTION",
                                "RDB$PRIVILEGE", "RDB$OBJECT_TYPE", "RDB$USER_TYPE"});
    DYN_catalogue_step(kDdlPrivilegeStore, [&] {
        // Done before the privilege row is stored and inside the same step, so a failure to assign
        // the class is reported under the same message as a failed store.
        if (!column.empty())
            DYN_assign_column_class(context, transaction, object, column);
        DdlStore store(context, transaction, store_row);
        store.set_text(0, grantee);
        store.set_text(1, DYN_current_user(context));
        store.set_text(2, object);
        // Left unset for a whole-table grant; the other functions recognise such a row by its
        // empty field name.
        if (!column.empty())
            store.set_text(3, column);
        store.set_number(4, grant_option);
        store.set_text(5, std::string_view(&letter, 1));
        store.set_number(6, object_kind);
        store.set_number(7, grantee_kind);
        store.run();
    });
}

}  // namespace Kolvane

namespace Kolvane {

void DYN_assign_column_class(EngineContext* context, TransactionRecord* transaction, std::string_view relation,
                             std::string_view column) {
    // The security class is both output and the one value that may be written back, which is why
    // the loop below answers each row either with keep or with a new value.
    static const DdlRequest column_class({{"RDB$RELATION_FIELDS"},
                                          {{0, "RDB$RELATION_NAME"}, {0, "RDB$FIELD_NAME"}},
                                          {},
                                          {{0, "RDB$SECURITY_CLASS"}},
                                          {},
                                          true,
                                          {{0, "RDB$SECURITY_CLASS"}}});
    static const DdlRequest class_users(
        {{"RDB$RELATION_FIELDS"}, {{0, "RDB$SECURITY_CLASS"}}, {}, {{0, "RDB$FIELD_NAME"}}});
    DdlQuery query(context, transaction, column_class);
    query.set_text(0, relation);
    query.set_text(1, column);
    while (query.next()) {
        // A null class and a blank one are both treated as none.
        if (!query.null(0) && !query.text(0).empty()) {
            META_answer_row(query, RowAnswer::keep);
            continue;
        }
        std::string name;
        // Draws numbers until a name is free. If the generator gives 7 and a column already uses
        // SQL$GRANT7, the next round tries the next value drawn. Sharing a class would tie the
        // access rights of two columns together.
        for (;;) {
            name = "SQL$GRANT" + std::to_string(DYN_next_generator_value(context, "RDB$SECURITY_CLASS"));
            DdlQuery users(context, transaction, class_users);
            users.set_text(0, name);
            if (!users.next())
                break;
        }
        // One value for the single updatable field of column_class, in the same order.
        const CatalogueValue values[] = {name};
        META_answer_row_values(query, values);
    }
}

// The checks run from cheap to costly: the table and column must exist, then SYSDBA passes, then
// the owner of a relation not defined by SQL, then the privileges held, and last the base columns
// of a view. Each false leaves a posted error behind, which the caller may raise.
bool DYN_check_grant_authority(EngineContext* context, TransactionRecord* transaction, std::string_view user,
                               char letter, std::string_view table, std::string_view column, bool top) {
    static const DdlRequest relation_row(
        {{"RDB$RELATIONS"}, {{0, "RDB$RELATION_NAME"}}, {}, {{0, "RDB$FLAGS"}, {0, "RDB$OWNER_NAME"}}});
    static const DdlRequest column_row(
        {{"RDB$RELATION_FIELDS"}, {{0, "RDB$RELATION_NAME"}, {0, "RDB$FIELD_NAME"}}, {}, {{0, "RDB$FIELD_NAME"}}});
    const std::string table_name(table);
    bool found = false;
    bool sql_defined = false;
    std::string owner;
    DYN_catalogue_step(kDdlTableLookup, [&] {
        DdlQuery query(context, transaction, relation_row);
        query.set_text(0, table);
        if (query.next()) {
            found = true;
            // Taken from the same row as the owner, since the two together decide whether
            // ownership alone is enough.
            sql_defined = query.number(0) & kRelationDefinedBySql;
            owner = query.text(1);
        }
    });
    if (!found) {
        DYN_post_error(false, kDdlNoTable, {text_arg(table_name)});
        return false;
    }
    if (!column.empty()) {
        bool column_found = false;
        DYN_catalogue_step(kDdlColumnLookup, [&] {
            DdlQuery query(context, transaction, column_row);
            query.set_text(0, table);
            query.set_text(1, column);
            column_found = query.next();
        });
        if (!column_found) {
            const std::string column_name(column);
            DYN_post_error(false, kDdlNoColumn, {text_arg(column_name), text_arg(table_name)});
            return false;
        }
    }
    // Comes after the existence checks, so even SYSDBA gets an error for a table or column that
    // does not exist.
    if (DYN_user_is_sysdba(context))
        return true;
    // An empty owner name matches nobody, not even an empty user name.
    const bool is_owner = !owner.empty() && owner == user;
    if (is_owner && !sql_defined)
        return true;
    // The owner of an SQL relation is held to this as well: he needs privilege rows with grant
    // option like anyone else.
    if (!held_allows_grant(held_privilege(context, transaction, user, letter, table, column), letter, table, column,
                           top))
        return false;
    // A user who is not the owner and holds the grant option may pass it on without a look at the
    // base tables.
    if (!is_owner)
        return true;
    // For a relation with no entry in RDB$VIEW_RELATIONS, such as a plain table, this finds no
    // bases and returns true.
    return base_columns_allow_grant(context, transaction, user, letter, table, column);
}

bool DYN_check_role_admin(EngineContext* context, TransactionRecord* transaction, std::string_view user,
                          std::string_view role) {
    static const DdlRequest memberships({{"RDB$USER_PRIVILEGES"},
                                         {{0, "RDB$RELATION_NAME"},
                                          {0, "RDB$OBJECT_TYPE"},
                                          {0, "RDB$PRIVILEGE"},
                                          {0, "RDB$USER"},
                                          {0, "RDB$USER_TYPE"}},
                                         {},
                                         {{0, "RDB$GRANT_OPTION"}}});
    // Unlike the table check, this passes SYSDBA before the role is looked up, so a missing role
    // is not noticed here.
    if (DYN_user_is_sysdba(context))
        return true;
    const std::string role_name(role);
    const std::string user_name(user);
    std::string owner;
    if (!DYN_find_role(context, transaction, role, &owner)) {
        DYN_post_error(false, kDdlRoleMissing, {text_arg(role_name)});
        return false;
    }
    // The owner's name is raised to upper case because the user name compared with it is already
    // in upper case.
    if (upper_name(owner) == user)
        return true;
    int rows = 0;
    bool without_admin = false;
    DYN_catalogue_step(kDdlPrivilegesLookup, [&] {
        DdlQuery query(context, transaction, memberships);
        query.set_text(0, role);
        query.set_number(1, kDynObjectRole);
        // "M" is the letter of a membership row; the role stands in RDB$RELATION_NAME and the
        // member in RDB$USER.
        query.set_text(2, "M");
        query.set_text(3, user);
        query.set_number(4, kDynObjectUser);
        while (query.next()) {
            ++rows;
            // Only option 2 is the admin option; null, 0 and 1 all count as without it. A single
            // such row is enough to refuse, even beside a row with 2.
            if (query.null(0) || query.number(0) != 2)
                without_admin = true;
        }
    });
    if (without_admin || !rows) {
        // The message tells a member without the admin option from a user who is no member of the
        // role.
        DYN_post_error(false, without_admin ? kDdlNoAdminOption : kDdlNotRoleMember,
                       {text_arg(user_name), text_arg(role_name)});
        return false;
    }
    return true;
}

}  // namespace Kolvane
