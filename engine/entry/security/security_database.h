// security_database.h: the password store over the security database (its
// table USERS), the check of a login against it, the request that reads
// USERS rows, and the refusal of an ordinary user's attach to the security
// database itself.
#pragma once

// Hashes: H = crypt(password, "Vq") less its two salt characters (what the
// client may send instead of the password, as H or as "Vq" + H); USERS
// holds PASSWD = crypt(H, "Vq") less "Vq", 11 characters.  H counts as the
// password: it is never logged or shown and is wiped after use.
//
// The store reaches the security database through one link (installed:
// the engine's own internal attach, or a test's attachment).  It keeps one
// attachment while other databases are open: attached means a live
// handle; SECDB_retain and SECDB_release count the other databases, and
// the release of the last one detaches.  A failed lookup detaches too, so
// the next login attaches anew.
//
// Concurrency: one lookup at a time per process (the store's mutex), taken
// outside the scheduler; hashing runs outside the mutex with a crypt state
// of its own per call.  A failed login answers only after the
// LoginFailureDelay setting (milliseconds), waited outside both.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "common/api/blr_bytes.h"
#include "engine/shared/objects/engine_records.h"
#include "qvapi.h"

namespace Kolvane {

inline constexpr size_t kPasswordHashLength = 11;   // characters after the salt
inline constexpr size_t kStoredPasswordBytes = 35;  // PASSWD text (34) and its NUL

// One USERS row as the lookup reads it.
struct SecurityUserRow {
    int32_t user_id = 0;
    int32_t group_id = 0;
    bool password_null = true;
    char password[kStoredPasswordBytes] = {};
};

enum class UserLookup { found, not_found, failed };

struct SecurityDatabaseLink {
    // Attaches the security database -> its handle, or null with the error
    // in status.
    void* (*attach)(void* cookie, QEL_STATUS* status) = nullptr;
    // Reads the first USERS row whose USER_NAME is name (upper case, at
    // most 128 bytes) into row; failed leaves the error in status.
    UserLookup (*lookup)(void* cookie, void* handle, const char* name, SecurityUserRow* row,
                         QEL_STATUS* status) = nullptr;
    void (*detach)(void* cookie, void* handle) = nullptr;
    void* cookie = nullptr;
};

// Installs the link (copied; null: none, every lookup then fails with
// 335544653).  A handle of the link before is detached first.
void SECDB_install_link(const SecurityDatabaseLink* link);

// One more, one less other database open; the last release detaches.
void SECDB_retain();
void SECDB_release();
// Whether the store holds a live attachment now.
bool SECDB_attached();

// The security database's full path: the root directory + "security.kvb".
void SECDB_get_path(char* buffer);  // of KO_PATH_LENGTH bytes

// H of a clear password into hash (kPasswordHashLength characters and a
// NUL) -> false when crypt fails (the hash is then empty).
bool SECDB_hash_password(std::string_view password, char* hash);

// The wait after a failed login (null: the default, which sleeps); tests
// record it instead.
using LoginFailureWait = void (*)(int32_t milliseconds);
void SECDB_install_failure_wait(LoginFailureWait wait);

// Checks a login: name_out (kUserNameBytes) gets the upper-cased name,
// user_id and group_id the row's ids, node 0.  Exactly one of password and
// hashed_password (each may be null) must be given.  Posts login
// 335544472 for every refusal (a name over 128 bytes included), after the
// failure delay; psw_attach 335544653 when the security database cannot be
// attached or read.  Inside or outside the scheduler.
void SECDB_verify_user(const char* user_name, const char* password, const char* hashed_password, char* name_out,
                       int32_t* user_id, int32_t* group_id, int32_t* node);

// The request that reads USERS rows: FOR USERS [WITH USER_NAME = user_name]:
// SEND {1, columns}; then SEND {0}.  Message 0 is a short (1 for a row, 0
// at the end) and, per column, a text of column_bytes in character set 3
// with a short null flag after it.  The name is a counted literal, never
// parsed; without one every row is read.
BlrBytes SECDB_users_blr(std::span<const char* const> columns, uint8_t column_bytes,
                         std::optional<std::string_view> user_name);

// Refuses (adm_task_denied 335544788) an attach to the security database
// file (the same file by its identity, whatever path, alias or link names
// it) by anyone but SYSDBA or an internal attachment.
void SECDB_check_attach(const char* expanded_name, const UserIdentity* user, bool internal);

}  // namespace Kolvane
