// security_setup.h: the set-up routine that makes a new security database
// (installation, tests): its USERS table and the SYSDBA row, and the store
// of one more USERS row as the user tool stores it.
#pragma once

// The security database is made by the engine itself: the create runs
// under the internal mark (no login is checked, since there is nothing to
// check it against yet), USERS is defined by a DYN string through the
// engine's DDL entry, and each row is stored by a compiled request.  A
// password is kept only as PASSWD = crypt(crypt(password) less salt) less
// salt; clear passwords and hashes are wiped from every buffer the routine
// owns, and none is ever logged.

#include <cstdint>

#include "engine/shared/objects/engine_records.h"
#include "qvapi.h"

namespace Kolvane {

// Creates the security database at path (null or empty: the root
// directory + "security.kvb") with USERS and the row of SYSDBA whose
// password is sysdba_password (not empty), then detaches -> 0 or the
// primary code.  An existing file is refused and left as it was; a
// failure after the file was made drops it again.
QEL_STATUS ENG_create_security_database(QEL_STATUS* status, const char* path, const char* sysdba_password);

// Stores one USERS row (USER_NAME upper-cased, PASSWD the stored hash of
// password, UID and GID, the other columns null) in transaction of the
// security database's attachment -> 0 or the primary code.
QEL_STATUS ENG_store_security_user(QEL_STATUS* status, EngineHandle attachment, EngineHandle transaction,
                                   const char* user_name, const char* password, int32_t user_id = 0,
                                   int32_t group_id = 0);

}  // namespace Kolvane
