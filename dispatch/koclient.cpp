// koclient.cpp: the start of the client library: once loaded, the common
// runtime's routines (blob streams, information) reach the dispatcher.
#include "common/api/api_routines.h"
#include "qvapi.h"

namespace {

// Runs when the library is loaded.  Routines the dispatcher does not serve
// yet keep the runtime's answer (unavailable).
struct InstallRoutines {
    InstallRoutines() {
        Kolvane::ApiRoutines routines = Kolvane::API_routines();
        routines.database_info = &qel_database_info;
        Kolvane::API_install_routines(&routines);
    }
};

const InstallRoutines install_routines;

}  // namespace
