// security_users.h: the USERS rows of a security database as the user
// administration adds, changes and deletes them, over an attachment of
// that database.
#pragma once

// One call is one command in a transaction of its own on the attachment:
// a request finds the row by USER_NAME and acts on it (store when none is
// there, modify or erase the one that is), and the transaction commits.
// PASSWD is stored as crypt(crypt(password) less salt) less salt, as the
// login check reads it; the clear password and the first hash are wiped
// from every buffer the call owns and never logged.  "SYSDBA" is never
// deleted.

#include <cstdint>

#include "engine/shared/objects/engine_records.h"
#include "qvapi.h"

namespace Kolvane {

enum class SecurityUserCommand : uint8_t { add = 1, remove = 2, modify = 4 };

// The answers of a command (0: done); the status holds the error behind
// any other answer.
enum class SecurityUserAnswer : int32_t {
    done = 0,
    add_failed = 19,
    modify_failed = 20,
    not_found = 22,
    delete_failed = 23,
    update_failed = 75,
};

// The row's values; a null text or an unset flag is a column the command
// leaves alone (add: stores null).  The user name is stored as given, so
// the caller upper-cases it.
struct SecurityUserChange {
    SecurityUserCommand command = SecurityUserCommand::add;
    const char* user_name = nullptr;  // required, at most 128 bytes
    const char* password = nullptr;   // clear; add: required
    bool user_id_given = false;
    bool group_id_given = false;
    int32_t user_id = 0;
    int32_t group_id = 0;
    const char* group_name = nullptr;  // at most 128 bytes
    const char* first_name = nullptr;  // at most 96 bytes each
    const char* middle_name = nullptr;
    const char* last_name = nullptr;
};

// Runs the command on the security database's attachment -> done, or the
// answer with its error in status: an add of a name already there,
// a value too long or a password that cannot be hashed is add_failed
// (modify_failed for a modify); a modify or delete of a name not there is
// not_found; a refused store, modify or erase is that command's failure,
// and a refused commit update_failed.  Whatever fails, the transaction is
// rolled back.
SecurityUserAnswer ENG_change_security_user(QEL_STATUS* status, EngineHandle attachment,
                                            const SecurityUserChange& change);

}  // namespace Kolvane
