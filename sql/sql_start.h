// sql_start.h: the SQL layer's start in a program: its routines installed
// in the dispatcher, so that the statements the engine in process declines
// reach the layer.
#pragma once

namespace Kolvane {

// Installs the layer's statement entries, the descriptor conversions and
// the CREATE DATABASE pre-parser in the dispatcher.  Runs by itself when the
// layer's library is linked into a program (ko_sql makes its linker keep
// this module); a later call changes nothing.
void DSQL_install_layer();

}  // namespace Kolvane
