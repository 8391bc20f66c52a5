// client_start: installing the remote client as the dispatcher's
// implementation 0.
#pragma once

namespace Kolvane {

// Installs every routine of the remote client into the dispatcher's row 0.
// Runs at start-up of any program that links the remote layer; calling it
// again changes nothing.
void REM_install_client();

}  // namespace Kolvane
