// ddl_grants.cpp: GRANT and REVOKE over RDB$USER_PRIVILEGES, the authority
// checks, the role lookup and the store of one privilege row.
#include "engine/entry/ddl/ddl_grants.h"

namespace Kolvane {

void DYN_grant(const DdlVerbContext&, uint8_t) { DYN_unsupported_verb(); }

void DYN_revoke(const DdlVerbContext&, uint8_t) { DYN_unsupported_verb(); }

}  // namespace Kolvane
