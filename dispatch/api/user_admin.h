// user_admin.h: the security database behind the user calls: its path,
// its attach through the public API, and the run of one user command on
// the attachment.
#pragma once

// The user calls name a server; its security database would be found and
// changed through that server's services manager.  Until that exists the
// security database is the local one (the root directory + "security.kvb")
// and the command runs in process: the attachment must be served by the
// engine in this process, whose user entry stores, modifies or erases the
// USERS row (another implementation answers unavailable).

#include <cstdint>
#include <optional>
#include <string>

#include "engine/entry/engine_entries.h"
#include "qvapi.h"

namespace Kolvane {

// The security database's path as the server at server_prefix sees it
// (the local one's, whatever the prefix) into buffer (KO_PATH_LENGTH bytes).
void DISP_security_database_path(const char* server_prefix, char* buffer);

// The name the attach is given for protocol (qel_sec_protocol_*): for
// TCP "server:path", for named pipes "\\server\path", for local the path
// -> false for any other protocol, and for TCP and named pipes without a
// server.
bool DISP_security_database_name(QEL_LONG protocol, const char* server, const char* path, std::string* name);

// Attaches the security database of name with the administrator's login
// (items 28 and 29 when given) -> the primary code; *database gets the
// handle.  The parameter block, which holds the password, is wiped before
// the return.
QEL_STATUS DISP_attach_security_database(QEL_STATUS* status, const std::string& name, const char* dba_user_name,
                                         const char* dba_password, qel_db_handle* database);

// Runs the command on the attachment's USERS table -> the engine's answer
// (done, or the answer with the error in status); none when the command
// could not run there (status: bad_db_handle, or unavailable for an
// attachment that the engine in this process does not serve).
std::optional<SecurityUserAnswer> DISP_execute_user_command(QEL_STATUS* status, qel_db_handle database,
                                                            const SecurityUserChange& change);

}  // namespace Kolvane
