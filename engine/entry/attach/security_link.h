// security_link.h: the engine's own link to the security database: an
// internal attach of its file and the lookup of a login's USERS row through
// a request compiled for it.
#pragma once

// The link attaches the security database (the root directory +
// "security.kvb") with the calling thread's internal mark set and item 55,
// so the attachment needs no credentials, goes uncounted and is hidden from
// describe and purge-all.  Each lookup runs in a read-only transaction of
// its own inside the scheduler; a request that cannot be compiled (no
// USERS relation) or fails is a failed lookup with its error in status.

#include "engine/entry/security/security_database.h"

namespace Kolvane {

// Installs the link into the password store (engine start-up).
void ENG_install_security_link();

// The link's routines, for tests that call them directly.
const SecurityDatabaseLink& ENG_security_link();

}  // namespace Kolvane
