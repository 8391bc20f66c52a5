// format_catalogue.h: the catalogue side of the format task: the reads of a
// relation's row, columns with their domains and triggers, and the writes
// of column ids, RDB$FORMATS rows and the relation's run-time description.
#pragma once

// Reads run in the committing transaction (so they see its uncommitted
// rows); writes run under the database's system transaction, so that they
// post no further work.  Every request is a DDL request (ddl_requests.h).

namespace Kolvane {

// Installs the catalogue into the format task (ENG_start_engine, once).
void DDL_install_format_catalogue();

}  // namespace Kolvane
