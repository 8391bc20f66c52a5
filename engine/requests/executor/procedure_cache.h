// procedure_cache.h: the metadata cache's stored procedures: blocks by id
// and name, loaded from the catalogue through the numbered internal
// requests, their existence locks, and their release and purge.
#pragma once

#include <cstdint>

namespace Kolvane {

// Installs the procedure cache's seams (the compiler's procedure uses and
// the parser's procedure names); uninstalling removes them.
void META_install_procedure_cache();
void META_uninstall_procedure_cache();

}  // namespace Kolvane
