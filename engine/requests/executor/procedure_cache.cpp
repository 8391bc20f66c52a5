// procedure_cache.cpp: stored procedures loaded, found, freed and purged.
#include "engine/requests/executor/procedure_cache.h"

namespace Kolvane {

void META_install_procedure_cache() {}
void META_uninstall_procedure_cache() {}

}  // namespace Kolvane
