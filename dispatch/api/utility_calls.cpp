// utility_calls.cpp: the public wrappers over the runtime's routines.
#include "dispatch/api/utility_calls.h"

#include <cstddef>

namespace {

// The longest BLR string a request may be compiled from.
constexpr size_t kMaxBlrLength = 0xFFFF;

size_t length_of(int16_t length) { return length > 0 ? static_cast<size_t>(length) : 0; }

// The blob-by-reference calls: the status's primary code is 0 before the
// routine runs, and a null name length is a name of 0 bytes.
void clear_primary_code(QEL_STATUS* status) {
    if (status)
        status[1] = 0;
}
int16_t name_length_of(const int16_t* name_length) { return name_length ? *name_length : 0; }

}  // namespace

int qel_free(void* block) { return vtd__dealloc(block); }

int qel_ftof(const char* source, uint16_t source_length, char* target, uint16_t target_length) {
    return vtd__pad_copy_counted(source, source_length, target, target_length);
}

void qel_vtof(const char* source, char* target, uint16_t target_length) {
    vtd__pad_copy_cstring(source, target, target_length);
}

char* qel_vtov(const char* source, char* target, int16_t size) { return vtd__vtov(source, target, length_of(size)); }

QEL_LONG qel_qtoq(const QEL_QUAD* source, QEL_QUAD* target) {
    return vtd__copy_quad(reinterpret_cast<const QEL_LONG*>(source), reinterpret_cast<QEL_LONG*>(target));
}

QEL_LONG qel_sqlcode(const QEL_STATUS* status) { return vtd__sqlcode(status); }

void qel_sqlcode_s(const QEL_STATUS* status, QEL_LONG* sqlcode) {
    const QEL_LONG code = vtd__sqlcode(status);
    if (sqlcode)
        *sqlcode = code;
}

QEL_STATUS qel_print_status(const QEL_STATUS* status) { return vtd__show_status(status); }

QEL_LONG qel_status_text(char* buffer, const QEL_STATUS** cursor) {
    return vtd__status_text(buffer, QEL_STATUS_TEXT_LENGTH, cursor);
}

int qel_list_blr(const unsigned char* blr, vtd__blr_print_routine routine, void* argument, int mode) {
    return vtd__list_blr(blr, kMaxBlrLength, routine, argument, mode);
}

QEL_ULONG qel_little_endian_int(const unsigned char* bytes, int16_t length) {
    return vtd__little_endian_int(bytes, length);
}

int qel_report_versions(qel_db_handle* database, vtd__version_routine routine, void* argument) {
    return vtd__report_versions(database, routine, argument);
}

void qel_client_version_text(char* buffer) { vtd__client_version_text(buffer); }
int qel_client_major(void) { return vtd__client_major(); }
int qel_client_minor(void) { return vtd__client_minor(); }

void vtd__decode_timestamp(const QEL_TIMESTAMP* timestamp, struct tm* result) {
    vtd__timestamp_to_tm_entry(timestamp, result);
}

void vtd__encode_timestamp(const struct tm* time, QEL_TIMESTAMP* result) { vtd__tm_to_timestamp_entry(time, result); }

void vtd__set_debug_flag(int) {}
int qel_set_debug_flag(int) { return 0; }

int qel_show_blob_ref(QEL_STATUS* status, QEL_QUAD* blob_id, qel_db_handle* database, qel_tr_handle* transaction,
                      const char* field_name, const int16_t* name_length) {
    clear_primary_code(status);
    return vtd__show_blob_ref(blob_id, database, transaction, field_name, name_length_of(name_length));
}

int qel_dump_blob_ref(QEL_STATUS* status, QEL_QUAD* blob_id, qel_db_handle* database, qel_tr_handle* transaction,
                      const char* file_name, const int16_t* name_length) {
    clear_primary_code(status);
    return vtd__dump_blob_ref(blob_id, database, transaction, file_name, name_length_of(name_length));
}

int qel_edit_blob_ref(QEL_STATUS* status, QEL_QUAD* blob_id, qel_db_handle* database, qel_tr_handle* transaction,
                      const char* field_name, const int16_t* name_length) {
    clear_primary_code(status);
    return vtd__edit_blob_ref(blob_id, database, transaction, field_name, name_length_of(name_length));
}

int qel_load_blob_ref(QEL_STATUS* status, QEL_QUAD* blob_id, qel_db_handle* database, qel_tr_handle* transaction,
                      const char* file_name, const int16_t* name_length) {
    clear_primary_code(status);
    return vtd__load_blob_ref(blob_id, database, transaction, file_name, name_length_of(name_length));
}
