// user_calls.h: adding, deleting and changing a user of a server's
// security database (declared in qvapi.h: qel_user_add, qel_user_delete,
// qel_user_modify).
#pragma once

// A call checks its record first and attaches nothing when it is wrong:
//   user name: required (usrname_required), at most 31 bytes up to its
//     first blank (usrname_too_long), upper-cased (a to z);
//   password: add requires it (password_required), and add and a modify
//     that changes it take at most 8 bytes up to its first blank
//     (password_too_long);
//   group name at most 128 bytes, first, middle and last names at most 32
//     (arith_except: refused, never cut);
//   protocol: TCP and named pipes with a server, or local (bad_protocol).
// Then the security database is attached with the administrator's login,
// the command runs, and the database is detached again (its detach's
// error is not reported).  The engine's answers become
// error_adding_sec_record, error_modifying_sec_record, usrname_not_found,
// error_deleting_sec_record and error_updating_sec_db.
//
// Passwords: the call copies the user's password only into a buffer of its
// own that it wipes before it returns; the administrator's goes only into
// the attach's parameter block, wiped likewise.  Neither is logged.

#include "qvapi.h"
