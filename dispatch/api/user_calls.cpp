// user_calls.cpp: the user calls: checks, attach, command, detach.
#include "dispatch/api/user_calls.h"

#include <cstring>
#include <string>

#include "common/memory/scope_guard.h"
#include "common/memory/wipe.h"
#include "dispatch/api/user_admin.h"
#include "dispatch/handles/dispatch_calls.h"

namespace Kolvane {

namespace {

constexpr size_t kMaxUserName = 31;
constexpr size_t kMaxPassword = 8;
constexpr size_t kMaxGroupName = 128;
constexpr size_t kMaxPersonName = 32;

// The text up to its first blank, in its own buffer; too_long when more
// than limit bytes.
template <size_t limit>
class Word {
public:
    ~Word() { MEM_wipe(text_, sizeof text_); }
    // -> false when the word is longer than limit.
    bool take(const char* source, bool upper_case) {
        size_t length = 0;
        for (; source && source[length] && source[length] != ' '; ++length) {
            if (length == limit)
                return false;
            const char c = source[length];
            text_[length] = upper_case && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
        }
        text_[length] = 0;
        return true;
    }
    const char* text() const { return text_; }
    bool empty() const { return !text_[0]; }

private:
    char text_[limit + 1] = {};
};

bool fits(const char* text, size_t limit) { return !text || std::strlen(text) <= limit; }

// What the call's record holds, checked and taken into the change.
struct CheckedUser {
    Word<kMaxUserName> name;
    Word<kMaxPassword> password;
    SecurityUserChange change;
};

// Steps 1 to 3: -> 0, or the code of the first wrong argument.
QEL_STATUS check_record(SecurityUserCommand command, const UserAdminRecord& user, CheckedUser* checked) {
    if (!user.user_name || !checked->name.take(user.user_name, true))
        return user.user_name ? qel_usrname_too_long : qel_usrname_required;
    if (checked->name.empty())
        return qel_usrname_required;
    SecurityUserChange& change = checked->change;
    change.command = command;
    change.user_name = checked->name.text();
    if (command == SecurityUserCommand::remove)
        return 0;
    const bool password_given = command == SecurityUserCommand::add || (user.flags & qel_sec_password_spec);
    if (password_given) {
        if (!checked->password.take(user.password, false))
            return qel_password_too_long;
        if (checked->password.empty())
            return qel_password_required;
        change.password = checked->password.text();
    }
    if (user.flags & qel_sec_uid_spec) {
        change.user_id_given = true;
        change.user_id = user.user_id;
    }
    if (user.flags & qel_sec_gid_spec) {
        change.group_id_given = true;
        change.group_id = user.group_id;
    }
    const struct {
        int16_t flag;
        const char* text;
        size_t limit;
        const char** into;
    } texts[] = {{qel_sec_group_name_spec, user.group_name, kMaxGroupName, &change.group_name},
                 {qel_sec_first_name_spec, user.first_name, kMaxPersonName, &change.first_name},
                 {qel_sec_middle_name_spec, user.middle_name, kMaxPersonName, &change.middle_name},
                 {qel_sec_last_name_spec, user.last_name, kMaxPersonName, &change.last_name}};
    for (const auto& text : texts) {
        if (!(user.flags & text.flag))
            continue;
        if (!fits(text.text, text.limit))
            return qel_arith_except;
        *text.into = text.text ? text.text : "";
    }
    return 0;
}

// The engine's answer as the call's status.
void post_answer(QEL_STATUS* status, SecurityUserAnswer answer) {
    switch (answer) {
    case SecurityUserAnswer::done:
        return;
    case SecurityUserAnswer::add_failed:
        DISP_post_code(status, qel_error_adding_sec_record);
        return;
    case SecurityUserAnswer::modify_failed:
        DISP_post_code(status, qel_error_modifying_sec_record);
        return;
    case SecurityUserAnswer::not_found:
        DISP_post_code(status, qel_usrname_not_found);
        return;
    case SecurityUserAnswer::delete_failed:
        DISP_post_code(status, qel_error_deleting_sec_record);
        return;
    case SecurityUserAnswer::update_failed:
        DISP_post_code(status, qel_error_updating_sec_db);
        return;
    }
}

QEL_LONG user_call(SecurityUserCommand command, QEL_STATUS* caller, const UserAdminRecord* user) {
    DispatchStatus status(caller);
    if (!user)
        return static_cast<QEL_LONG>(DISP_post_code(status, qel_usrname_required));
    CheckedUser checked;
    if (const QEL_STATUS code = check_record(command, *user, &checked))
        return static_cast<QEL_LONG>(DISP_post_code(status, code));
    char path[KO_PATH_LENGTH] = {};
    DISP_security_database_path(user->server, path);
    std::string name;
    if (!DISP_security_database_name(user->protocol, user->server, path, &name))
        return static_cast<QEL_LONG>(DISP_post_code(status, qel_bad_protocol));

    qel_db_handle database = 0;
    if (DISP_attach_security_database(status, name, user->dba_user_name, user->dba_password, &database))
        return static_cast<QEL_LONG>(DISP_return_code(status));
    if (const auto answer = DISP_execute_user_command(status, database, checked.change))
        post_answer(status, *answer);
    QEL_STATUS scratch[QEL_STATUS_LENGTH] = {};
    qel_detach_database(scratch, &database);
    return static_cast<QEL_LONG>(DISP_return_code(status));
}

}  // namespace

}  // namespace Kolvane

using namespace Kolvane;

QEL_LONG qel_user_add(QEL_STATUS* status, const UserAdminRecord* user) {
    return user_call(SecurityUserCommand::add, status, user);
}

QEL_LONG qel_user_delete(QEL_STATUS* status, const UserAdminRecord* user) {
    return user_call(SecurityUserCommand::remove, status, user);
}

QEL_LONG qel_user_modify(QEL_STATUS* status, const UserAdminRecord* user) {
    return user_call(SecurityUserCommand::modify, status, user);
}
