// system_row_guards.h: what the record layer's guards on catalogue rows
// ask of data definition: whether a security class is still named.
#pragma once

#include "engine/shared/objects/engine_records.h"

namespace Kolvane {

// Installs the lookup behind SystemRowServices::security_class_in_use
// (engine/storage/changes/system_rows.h).  Engine start-up calls it.
void DYN_install_system_row_guards();

}  // namespace Kolvane
