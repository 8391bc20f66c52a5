// api_routines.h: the public API routines the utilities call (blobs and
// database information), reached through a table that the client library
// installs, since the dispatcher stands above the common runtime.
#pragma once

// Every routine follows the API's rule: it fills the status vector and
// returns its primary code (0 for success).  Until a table is installed
// each call fails with `unavailable` ("unavailable database").

#include <cstdint>

#include "qvapi.h"

namespace Kolvane {

struct ApiRoutines {
    QEL_LONG (*open_blob)(QEL_STATUS* status, qel_db_handle* database, qel_tr_handle* transaction,
                          qel_blob_handle* blob, QEL_QUAD* blob_id, int16_t bpb_length, const unsigned char* bpb);
    QEL_LONG (*create_blob)(QEL_STATUS* status, qel_db_handle* database, qel_tr_handle* transaction,
                            qel_blob_handle* blob, QEL_QUAD* blob_id, int16_t bpb_length, const unsigned char* bpb);
    // Reads the next segment, or as much of it as fits (then `segment`);
    // `segstr_eof` at the end.
    QEL_LONG (*get_segment)(QEL_STATUS* status, qel_blob_handle* blob, uint16_t* length, uint16_t buffer_length,
                            char* buffer);
    QEL_LONG (*put_segment)(QEL_STATUS* status, qel_blob_handle* blob, uint16_t length, const char* buffer);
    QEL_LONG (*close_blob)(QEL_STATUS* status, qel_blob_handle* blob);
    QEL_LONG (*database_info)(QEL_STATUS* status, qel_db_handle* database, int16_t item_length, const char* items,
                              int16_t buffer_length, char* buffer);
};

// Installs the table (copied); null restores the table that fails every call.
void API_install_routines(const ApiRoutines* routines);

// The table in use.
const ApiRoutines& API_routines();

}  // namespace Kolvane
