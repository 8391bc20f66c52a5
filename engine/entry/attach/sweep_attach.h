// sweep_attach.h: the sweep thread's attachment: an internal attach that
// sweeps the database, then detaches.
#pragma once

namespace Kolvane {

// Attaches to file_name under the thread's internal mark, without
// credentials, asking for a sweep, and detaches again.  A refused attach or
// detach is written to the server log.
void ENG_sweep_attach(const char* file_name);

// Makes ENG_sweep_attach the sweep thread's attach (TRN_install_sweep_attach);
// engine start-up calls it.
void ENG_install_sweep_attach();

}  // namespace Kolvane
