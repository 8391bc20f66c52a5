// api_routines.cpp: the installed table of API routines and the stand-in that
// fails every call until the client library installs its own.
#include "common/api/api_routines.h"

#include <atomic>

namespace Kolvane {

namespace {

// Fills the vector with the argument tag, the code and the end mark, and returns the same code, so
// a caller sees the failure whether it tests the result or reads the vector.
QEL_LONG unavailable(QEL_STATUS* status) {
    status[0] = STATUS_ARG_CODE;
    status[1] = qel_unavailable;
    status[2] = STATUS_ARG_END;
    return qel_unavailable;
}

// Serves both open_blob and create_blob, whose signatures are the same. The handle and the blob id
// are left as the caller set them.
QEL_LONG no_open(QEL_STATUS* status, qel_db_handle*, qel_tr_handle*, qel_blob_handle*, QEL_QUAD*, int16_t,
                 const unsigned char*) {
    return unavailable(status);
}
QEL_LONG no_get(QEL_STATUS* status, qel_blob_handle*, uint16_t*, uint16_t, char*) { return unavailable(status); }
QEL_LONG no_put(QEL_STATUS* status, qel_blob_handle*, uint16_t, const char*) { return unavailable(status); }
QEL_LONG no_close(QEL_STATUS* status, qel_blob_handle*) { return unavailable(status); }
QEL_LONG no_info(QEL_STATUS* status, qel_db_handle*, int16_t, const char*, int16_t, char*) {
    return unavailable(status);
}

// The order must follow the fields of ApiRoutines.
constexpr ApiRoutines kUnavailable = {no_open, no_open, no_get, no_put, no_close, no_info};

ApiRoutines g_routines = kUnavailable;

}  // namespace

void API_install_routines(const ApiRoutines* routines) { g_routines = routines ? *routines : kUnavailable; }

// Refers to the table itself, so a reference kept by a caller shows a later installation too.
const ApiRoutines& API_routines() { return g_routines; }

}  // namespace Kolvane
