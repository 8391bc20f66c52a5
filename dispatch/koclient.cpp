// koclient.cpp: the start of the client library: once loaded, the common
// runtime's routines (blob streams, information) reach the dispatcher.
#include "common/api/api_routines.h"
#include "qvapi.h"

namespace {

// The runtime's blob helpers pass a signed block length; one below 0
// holds nothing.
uint16_t block_length(int16_t length) { return length > 0 ? static_cast<uint16_t>(length) : 0; }

QEL_LONG open_blob(QEL_STATUS* status, qel_db_handle* database, qel_tr_handle* transaction, qel_blob_handle* blob,
                   QEL_QUAD* blob_id, int16_t bpb_length, const unsigned char* bpb) {
    return qel_open_blob2(status, database, transaction, blob, blob_id, block_length(bpb_length), bpb);
}

QEL_LONG create_blob(QEL_STATUS* status, qel_db_handle* database, qel_tr_handle* transaction, qel_blob_handle* blob,
                     QEL_QUAD* blob_id, int16_t bpb_length, const unsigned char* bpb) {
    return qel_create_blob2(status, database, transaction, blob, blob_id, block_length(bpb_length), bpb);
}

// Runs when the library is loaded.
struct InstallRoutines {
    InstallRoutines() {
        Kolvane::ApiRoutines routines = Kolvane::API_routines();
        routines.database_info = &qel_database_info;
        routines.open_blob = &open_blob;
        routines.create_blob = &create_blob;
        routines.get_segment = &qel_get_segment;
        routines.put_segment = &qel_put_segment;
        routines.close_blob = &qel_close_blob;
        Kolvane::API_install_routines(&routines);
    }
};

const InstallRoutines install_routines;

}  // namespace
