// system_row_services.h: what the storage layer needs from the catalogue
// while a catalogue row changes: the privilege checks on the objects the
// row names, their ids by name, and the revoke that follows a grant option.
#pragma once

// Installed into the change level (SYSROW_install, system_rows.h):
//   - a check on a relation or procedure demands the mask under the
//     object's security class (read with its definition); the database's
//     under the attachment's database class, which this system does not
//     keep yet, so the access checks decide on no class.  Demands go
//     through the installed access checks (ENGSVC_demand_access) with the
//     kind "TABLE", "PROCEDURE" or "DATABASE" and the object's name;
//   - a relation or procedure is found by name through the metadata cache;
//   - the revoke is META_revoke_granted_by in the same transaction;
//   - a changed domain touches its users (META_touch_domain_users), whose
//     format work goes through the posting of the layer that runs the
//     work: without it nothing is posted.

namespace Kolvane {

void META_install_system_row_services();
// Takes the routines back out (the other installed routines stay).
void META_uninstall_system_row_services();

}  // namespace Kolvane
