// user_identity.cpp: the identity of an attachment's user, from the login,
// the roles and the owner of the database.
#include "engine/entry/security/user_identity.h"

#include <cstring>
#include <string>
#include <string_view>

#include "common/memory/scope_guard.h"
#include "engine/entry/context/entry_utilities.h"
#include "engine/entry/security/access_lists.h"
#include "engine/entry/security/security_classes.h"
#include "engine/entry/security/security_database.h"
#include "engine/requests/catalogue/internal_requests.h"
#include "engine/shared/base/engine_errors.h"

namespace Kolvane {

namespace {

constexpr int16_t kUserIdentityType = 34;
constexpr uint16_t kRolesFromOds = 9;

bool same_name_case_blind(std::string_view a, std::string_view b) {
    auto upper = [](char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; };
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (upper(a[i]) != upper(b[i]))
            return false;
    return true;
}

bool role_exists(EngineContext* context, std::string_view role) {
    InternalQuery query(context, InternalRequest::role_by_name);
    query.set_text(0, role);
    bool found = false;
    while (query.next())
        found = true;
    return found;
}

// The active role: the one given when the user is a member of it, else
// "NONE"; refuses a login named like a role (but SYSDBA's).
std::string active_role(EngineContext* context, const LoginRequest& login, const UserIdentity& user) {
    if (login.create || context->database->ods_major < kRolesFromOds)
        return "NONE";
    const std::string_view name = user.name;
    if (!name.empty() && !(user.flags & USR_sysdba) && role_exists(context, name))
        ERRS_post_error(qel_login_same_as_role_name, {STATUS_ARG_STRING, STATUS_word(user.name)});
    const std::string_view role = login.role_name ? ENG_trim_blanks(login.role_name) : std::string_view();
    if (role.empty() || role.size() >= kRoleNameBytes || same_name_case_blind(role, "NONE"))
        return "NONE";
    if (!role_exists(context, role) || !SECCL_holds_role(context, role, name))
        return "NONE";
    return std::string(role);
}

// The owner of RDB$DATABASE, as RDB$RELATIONS names it (empty: none).
std::string database_owner(EngineContext* context) {
    std::string owner;
    InternalQuery query(context, InternalRequest::relation_security);
    query.set_text(0, "RDB$DATABASE");
    while (query.next())
        if (!query.null(0))
            owner = query.text(0);
    return owner;
}

}  // namespace

void SECCL_identify_user(EngineContext* context, const LoginRequest& login) {
    AttachmentRecord* attachment = context->attachment;
    UserIdentity user;
    if (!login.internal) {
        // A name and a password (clear or hashed) are needed; the engine
        // takes no identity from the operating system.
        const bool has_password = (login.password && *login.password) ||
                                  (login.hashed_password && *login.hashed_password);
        if (!login.user_name || !*login.user_name || !has_password)
            ERRS_post_error(qel_login);
        SECDB_verify_user(login.user_name, login.password && *login.password ? login.password : nullptr,
                          login.hashed_password && *login.hashed_password ? login.hashed_password : nullptr, user.name,
                          &user.user_id, &user.group_id, &user.node);
        if (std::strcmp(user.name, "SYSDBA") == 0)
            user.flags |= USR_sysdba;
    }
    const std::string role = active_role(context, login, user);
    std::memcpy(user.role, role.data(), role.size());
    user.role[role.size()] = 0;

    void* memory = ENG_alloc_cleared(context->database->permanent_pool, sizeof(UserIdentity), kUserIdentityType);
    auto* identity = new (memory) UserIdentity(user);
    auto undo = make_scope_guard([&] {
        SECCL_release_classes(attachment);
        attachment->user_identity = nullptr;
        attachment->user_flags = 0;
        BlockPool::release(identity);
    });
    attachment->user_identity = identity;
    if (login.create) {
        identity->flags |= USR_owner;
    } else {
        SECCL_load_database_class(context);
        const std::string owner(ENG_trim_blanks(database_owner(context)));
        if (!owner.empty() && identity->name[0] && same_name_case_blind(owner, identity->name))
            identity->flags |= USR_owner;
    }
    attachment->user_flags = identity->flags;
    attachment->user_name =
        identity->name[0] ? ENG_make_counted_string(context, identity->name, std::strlen(identity->name)) : nullptr;
    undo.dismiss();
}

void SECCL_release_identity(AttachmentRecord* attachment) {
    SECCL_release_classes(attachment);
    if (attachment->user_identity)
        BlockPool::release(attachment->user_identity);
    attachment->user_identity = nullptr;
}

}  // namespace Kolvane
