// request_calls.cpp: the public calls of requests, blobs, slices and events
// through the dispatcher.
#include "dispatch/api/request_calls.h"
#include "dispatch/handles/implementations.h"

using namespace Kolvane;

QEL_LONG qel_compile_request(QEL_STATUS* status, qel_db_handle*, qel_req_handle*, uint16_t, const char*) {
    return static_cast<QEL_LONG>(DISP_unavailable(status));
}
QEL_LONG qel_compile_request2(QEL_STATUS* status, qel_db_handle*, qel_req_handle*, uint16_t, const char*) {
    return static_cast<QEL_LONG>(DISP_unavailable(status));
}
QEL_LONG qel_start_request(QEL_STATUS* status, qel_req_handle*, qel_tr_handle*, uint16_t) {
    return static_cast<QEL_LONG>(DISP_unavailable(status));
}
QEL_LONG qel_start_and_send(QEL_STATUS* status, qel_req_handle*, qel_tr_handle*, uint16_t, uint16_t, const void*,
                            uint16_t) {
    return static_cast<QEL_LONG>(DISP_unavailable(status));
}
QEL_LONG qel_send(QEL_STATUS* status, qel_req_handle*, uint16_t, uint16_t, const void*, uint16_t) {
    return static_cast<QEL_LONG>(DISP_unavailable(status));
}
QEL_LONG qel_receive(QEL_STATUS* status, qel_req_handle*, uint16_t, uint16_t, void*, uint16_t) {
    return static_cast<QEL_LONG>(DISP_unavailable(status));
}
QEL_LONG qel_unwind_request(QEL_STATUS* status, qel_req_handle*, uint16_t) {
    return static_cast<QEL_LONG>(DISP_unavailable(status));
}
QEL_LONG qel_release_request(QEL_STATUS* status, qel_req_handle*) {
    return static_cast<QEL_LONG>(DISP_unavailable(status));
}
QEL_LONG qel_request_info(QEL_STATUS* status, qel_req_handle*, uint16_t, uint16_t, const char*, uint16_t, char*) {
    return static_cast<QEL_LONG>(DISP_unavailable(status));
}
QEL_LONG qel_transact_request(QEL_STATUS* status, qel_db_handle*, qel_tr_handle*, uint16_t, const char*, uint16_t,
                              const char*, uint16_t, char*) {
    return static_cast<QEL_LONG>(DISP_unavailable(status));
}
QEL_LONG qel_create_blob(QEL_STATUS* status, qel_db_handle*, qel_tr_handle*, qel_blob_handle*, QEL_QUAD*) {
    return static_cast<QEL_LONG>(DISP_unavailable(status));
}
QEL_LONG qel_create_blob2(QEL_STATUS* status, qel_db_handle*, qel_tr_handle*, qel_blob_handle*, QEL_QUAD*, uint16_t,
                          const unsigned char*) {
    return static_cast<QEL_LONG>(DISP_unavailable(status));
}
QEL_LONG qel_open_blob(QEL_STATUS* status, qel_db_handle*, qel_tr_handle*, qel_blob_handle*, QEL_QUAD*) {
    return static_cast<QEL_LONG>(DISP_unavailable(status));
}
QEL_LONG qel_open_blob2(QEL_STATUS* status, qel_db_handle*, qel_tr_handle*, qel_blob_handle*, QEL_QUAD*, uint16_t,
                        const unsigned char*) {
    return static_cast<QEL_LONG>(DISP_unavailable(status));
}
QEL_LONG qel_get_segment(QEL_STATUS* status, qel_blob_handle*, uint16_t*, uint16_t, char*) {
    return static_cast<QEL_LONG>(DISP_unavailable(status));
}
QEL_LONG qel_put_segment(QEL_STATUS* status, qel_blob_handle*, uint16_t, const char*) {
    return static_cast<QEL_LONG>(DISP_unavailable(status));
}
QEL_LONG qel_seek_blob(QEL_STATUS* status, qel_blob_handle*, int16_t, QEL_LONG, QEL_LONG*) {
    return static_cast<QEL_LONG>(DISP_unavailable(status));
}
QEL_LONG qel_blob_info(QEL_STATUS* status, qel_blob_handle*, uint16_t, const char*, uint16_t, char*) {
    return static_cast<QEL_LONG>(DISP_unavailable(status));
}
QEL_LONG qel_close_blob(QEL_STATUS* status, qel_blob_handle*) {
    return static_cast<QEL_LONG>(DISP_unavailable(status));
}
QEL_LONG qel_cancel_blob(QEL_STATUS* status, qel_blob_handle*) {
    return static_cast<QEL_LONG>(DISP_unavailable(status));
}
QEL_LONG qel_get_slice(QEL_STATUS* status, qel_db_handle*, qel_tr_handle*, QEL_QUAD*, uint16_t, const unsigned char*,
                       uint16_t, const unsigned char*, QEL_LONG, void*, QEL_LONG*) {
    return static_cast<QEL_LONG>(DISP_unavailable(status));
}
QEL_LONG qel_put_slice(QEL_STATUS* status, qel_db_handle*, qel_tr_handle*, QEL_QUAD*, uint16_t, const unsigned char*,
                       uint16_t, const unsigned char*, QEL_LONG, const void*) {
    return static_cast<QEL_LONG>(DISP_unavailable(status));
}
QEL_LONG qel_que_events(QEL_STATUS* status, qel_db_handle*, QEL_LONG*, uint16_t, const unsigned char*,
                        qel_event_callback, void*) {
    return static_cast<QEL_LONG>(DISP_unavailable(status));
}
QEL_LONG qel_cancel_events(QEL_STATUS* status, qel_db_handle*, QEL_LONG*) {
    return static_cast<QEL_LONG>(DISP_unavailable(status));
}
QEL_LONG qel_wait_for_event(QEL_STATUS* status, qel_db_handle*, uint16_t, const unsigned char*, unsigned char*) {
    return static_cast<QEL_LONG>(DISP_unavailable(status));
}
