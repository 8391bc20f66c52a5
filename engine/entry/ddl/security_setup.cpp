// security_setup.cpp: the making of a new security database: the internal
// create, USERS by DYN, the SYSDBA row by a store request, and the drop of
// a half-made file.

#include "engine/entry/ddl/security_setup.h"

#include <cstddef>
#include <cstring>
#include <initializer_list>
#include <string_view>
#include <vector>

#include "common/api/blr_bytes.h"
#include "common/memory/scope_guard.h"
#include "common/memory/wipe.h"
#include "engine/entry/attach/attach_database.h"
#include "engine/entry/attach/drop_database.h"
#include "engine/entry/attach/internal_mark.h"
#include "engine/entry/attach/request_entries.h"
#include "engine/entry/attach/transaction_entries.h"
#include "engine/entry/ddl/ddl_entry.h"
#include "engine/entry/security/security_database.h"
#include "engine/shared/base/engine_errors.h"

namespace Kolvane {

namespace {

using Bytes = BlrBytes;

// Longest USER_NAME (bytes).
constexpr size_t kUserNameLength = 128;

// The DYN of one column: a clause and its number value in two bytes.
void dyn_number(Bytes& dyn, uint8_t clause, uint16_t value) {
    dyn.push_back(clause);
    BLR_append_word(dyn, 2);
    BLR_append_word(dyn, value);
}
void dyn_column(Bytes& dyn, std::string_view name, uint16_t type, uint16_t length) {
    dyn.push_back(vtd__dyn_def_sql_fld);
    BLR_append_string(dyn, name);
    dyn_number(dyn, vtd__dyn_fld_type, type);
    if (length)
        dyn_number(dyn, vtd__dyn_fld_length, length);
    dyn.push_back(vtd__dyn_end);
}

// USERS: its columns (texts as VARCHAR, ids as INTEGER), then a unique
// index on USER_NAME.
Bytes users_dyn() {
    constexpr uint16_t kVarchar = 37;
    constexpr uint16_t kInteger = 8;
    Bytes dyn = {vtd__dyn_version_1, vtd__dyn_begin, vtd__dyn_def_rel};
    BLR_append_string(dyn, "USERS");
    dyn_column(dyn, "USER_NAME", kVarchar, kUserNameLength);
    dyn_column(dyn, "GROUP_NAME", kVarchar, 128);
    dyn_column(dyn, "UID", kInteger, 0);
    dyn_column(dyn, "GID", kInteger, 0);
    dyn_column(dyn, "PASSWD", kVarchar, 32);
    dyn_column(dyn, "FIRST_NAME", kVarchar, 96);
    dyn_column(dyn, "MIDDLE_NAME", kVarchar, 96);
    dyn_column(dyn, "LAST_NAME", kVarchar, 96);
    dyn.push_back(vtd__dyn_end);
    dyn.push_back(vtd__dyn_def_idx);
    BLR_append_string(dyn, "USER_NAME_INDEX");
    dyn.push_back(vtd__dyn_rel_name);
    BLR_append_string(dyn, "USERS");
    dyn.push_back(vtd__dyn_fld_name);
    BLR_append_string(dyn, "USER_NAME");
    dyn_number(dyn, vtd__dyn_idx_unique, 1);
    BLR_append(dyn, {vtd__dyn_end, vtd__dyn_end, vtd__dyn_eoc});
    return dyn;
}

// One text and two ids of a USERS row, in the store request's message.
constexpr uint16_t kNameField = kUserNameLength + 1;
constexpr uint16_t kPasswordField = kPasswordHashLength + 1;
struct UserMessage {
    char user_name[kNameField];
    char password[kPasswordField];
    int32_t user_id;
    int32_t group_id;
};
constexpr uint16_t kNameOffset = offsetof(UserMessage, user_name);
constexpr uint16_t kPasswordOffset = offsetof(UserMessage, password);
constexpr uint16_t kUserIdOffset = offsetof(UserMessage, user_id);
constexpr uint16_t kGroupIdOffset = offsetof(UserMessage, group_id);
static_assert(kNameOffset == 0 && kPasswordOffset == kNameField && kUserIdOffset % 4 == 0 &&
              kGroupIdOffset == kUserIdOffset + 4);

void blr_store_field(Bytes& blr, uint16_t parameter, std::string_view field) {
    BLR_append(blr, {blr_assignment, blr_parameter, 0});
    BLR_append_word(blr, parameter);
    BLR_append(blr, {blr_field, 0});
    BLR_append_name(blr, field);
}

// RECEIVE {USER_NAME, PASSWD, UID, GID}: STORE USERS from it.
Bytes store_blr() {
    Bytes blr = {blr_version5, blr_begin, blr_message, 0, 4, 0};
    BLR_append(blr, {blr_cstring2, 3, 0});
    BLR_append_word(blr, kNameField);
    BLR_append(blr, {blr_cstring2, 3, 0});
    BLR_append_word(blr, kPasswordField);
    BLR_append(blr, {blr_long, 0, blr_long, 0});
    BLR_append(blr, {blr_receive, 0, blr_store, blr_relation});
    BLR_append_name(blr, "USERS");
    BLR_append(blr, {0, blr_begin});
    blr_store_field(blr, 0, "USER_NAME");
    blr_store_field(blr, 1, "PASSWD");
    blr_store_field(blr, 2, "UID");
    blr_store_field(blr, 3, "GID");
    BLR_append(blr, {blr_end, blr_end, blr_eoc});
    return blr;
}

// Fills message with the row; false when the name is empty or too long or
// the password empty or not hashable.
bool fill_message(UserMessage& message, const char* user_name, const char* password, int32_t user_id,
                  int32_t group_id) {
    const size_t length = user_name ? std::strlen(user_name) : 0;
    if (!length || length > kUserNameLength || !password || !*password)
        return false;
    for (size_t i = 0; i < length; ++i) {
        const char c = user_name[i];
        message.user_name[i] = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    }
    char once[kPasswordHashLength + 1] = {};
    auto wipe_once = make_scope_guard([&] { MEM_wipe(once, sizeof once); });
    if (!SECDB_hash_password(password, once) || !SECDB_hash_password(once, message.password))
        return false;
    message.user_id = user_id;
    message.group_id = group_id;
    return true;
}

// The texts of the set-up's failure, kept past the drop of the half-made
// database whose pools they were posted in.
thread_local StatusStringArea t_failure_texts;

// The whole set-up on the new attachment; the caller detaches (and drops
// on failure).
QEL_STATUS define_and_store(QEL_STATUS* status, EngineHandle attachment, const char* sysdba_password) {
    EngineHandle transaction = 0;
    auto rollback = make_scope_guard([&] {
        if (transaction) {
            QEL_STATUS local[QEL_STATUS_LENGTH] = {};
            ENG_rollback_transaction(local, &transaction);
        }
    });
    const Bytes dyn = users_dyn();
    if (ENG_start_transaction(status, &transaction, 1, &attachment, 0, nullptr) ||
        ENG_ddl(status, attachment, transaction, static_cast<uint16_t>(dyn.size()), dyn.data()) ||
        ENG_commit_transaction(status, &transaction))
        return status[1];
    if (ENG_start_transaction(status, &transaction, 1, &attachment, 0, nullptr) ||
        ENG_store_security_user(status, attachment, transaction, "SYSDBA", sysdba_password) ||
        ENG_commit_transaction(status, &transaction))
        return status[1];
    return 0;
}

}  // namespace

QEL_STATUS ENG_store_security_user(QEL_STATUS* status, EngineHandle attachment, EngineHandle transaction,
                                   const char* user_name, const char* password, int32_t user_id, int32_t group_id) {
    UserMessage message{};
    auto wipe_message = make_scope_guard([&] { MEM_wipe(&message, sizeof message); });
    if (!fill_message(message, user_name, password, user_id, group_id)) {
        STATUS_build(status, qel_login);
        return status[1];
    }
    const Bytes blr = store_blr();
    EngineHandle request = 0;
    if (ENG_compile_request(status, attachment, &request, static_cast<uint16_t>(blr.size()), blr.data()))
        return status[1];
    const QEL_STATUS code = ENG_start_and_send(status, request, transaction, 0, sizeof message, &message, 0);
    QEL_STATUS local[QEL_STATUS_LENGTH] = {};
    ENG_release_request(local, &request);
    return code;
}

QEL_STATUS ENG_create_security_database(QEL_STATUS* status, const char* path, const char* sysdba_password) {
    STATUS_build(status, 0);
    if (!sysdba_password || !*sysdba_password) {
        STATUS_build(status, qel_login);
        return status[1];
    }
    char name[KO_PATH_LENGTH] = {};
    if (path && *path) {
        if (std::strlen(path) >= sizeof name) {
            STATUS_build(status, qel_bad_db_format, {STATUS_ARG_STRING, reinterpret_cast<QEL_STATUS>(path)});
            return status[1];
        }
        std::strcpy(name, path);
    } else {
        SECDB_get_path(name);
    }
    // No overwrite item: the create itself refuses an existing file.
    const uint8_t dpb[] = {qel_dpb_version1};
    EngineHandle attachment = 0;
    {
        InternalAttachMark mark;
        if (ENG_create_database(status, 0, name, &attachment, sizeof dpb, dpb, 0, nullptr))
            return status[1];
    }
    if (const QEL_STATUS code = define_and_store(status, attachment, sysdba_password)) {
        // The failure's vector is the caller's answer; the drop's goes.
        ERRS_export_strings(status, &t_failure_texts);
        QEL_STATUS local[QEL_STATUS_LENGTH] = {};
        if (ENG_drop_database(local, &attachment))
            ENG_detach_database(local, &attachment);
        return code;
    }
    return ENG_detach_database(status, &attachment);
}

}  // namespace Kolvane
