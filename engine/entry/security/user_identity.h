// user_identity.h: who an attachment's user is: the login checked against
// the security database, the SQL role, SYSDBA and the database's owner,
// made at attach or create.
#pragma once

#include "engine/shared/objects/engine_records.h"

namespace Kolvane {

// What the attach or create hands over of its parameter block (each text
// may be null).  internal: the engine's own attachment, marked by the
// caller in the process and never by a parameter block; it is checked
// against nothing and carries no name.
struct LoginRequest {
    bool create = false;
    bool internal = false;
    const char* user_name = nullptr;
    const char* password = nullptr;
    const char* hashed_password = nullptr;
    const char* role_name = nullptr;
};

// Builds the context's attachment's identity (UserIdentity in the
// database's permanent pool, with user_name and user_flags set to match)
// and, on an attach, its database class and the owner mark.  Posts login
// 335544472 for a missing name or password and every refused login;
// login_same_as_role_name 335544745 for a login named like an SQL role,
// but SYSDBA.  On failure the attachment is left without an identity.
void SECCL_identify_user(EngineContext* context, const LoginRequest& login);

// Frees the attachment's identity and classes (detach, drop, purge).
void SECCL_release_identity(AttachmentRecord* attachment);

}  // namespace Kolvane
