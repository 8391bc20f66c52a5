/*
 * qvapi.h: the public interface of Kolvane shared by the server, the client
 * library, the tools and the sources the precompiler generates.
 * This first part holds the status-vector types, the status codes and the
 * vtd__ utility routines of the common runtime.
 */
#ifndef KEX_QVAPI_H
#define KEX_QVAPI_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <time.h>

/* One word of a status vector.  Words are pointer-wide so that a string
 * argument can be held as an address; everything that crosses a file or the
 * wire converts them explicitly. */
typedef intptr_t QEL_STATUS;
typedef int32_t QEL_LONG;
typedef uint32_t QEL_ULONG;

/* Number of words in every status vector. */
#define QEL_STATUS_LENGTH 20

/* Day number since 17 November 1858 and time of day in 1/10000 seconds. */
typedef int32_t QEL_DATE;
typedef uint32_t QEL_TIME;
typedef struct {
    QEL_DATE timestamp_date;
    QEL_TIME timestamp_time;
} QEL_TIMESTAMP;

/* Kinds of the clusters of a status vector. */
enum STATUS_ARG {
    STATUS_ARG_END = 0,     /* end of the vector */
    STATUS_ARG_CODE = 1,    /* a status code (an error) */
    STATUS_ARG_STRING = 2,  /* address of a NUL-terminated text */
    STATUS_ARG_COUNTED = 3, /* length (at most 255), then address of the text */
    STATUS_ARG_NUMBER = 4,  /* a signed 32-bit number */
    STATUS_ARG_TEXT = 5,    /* address of a text that is the whole message */
    STATUS_ARG_OTHER = 6,   /* a value with no text form */
    STATUS_ARG_UNIX = 7,    /* a C run-time errno value */
    STATUS_ARG_DOS = 9,     /* a DOS error number */
    STATUS_ARG_WIN32 = 17,  /* a host error code */
    STATUS_ARG_WARNING = 18 /* a status code that is a warning */
};

/* Status codes: 0x14000000 | facility << 16 | number.  The catalogue in
 * qvapi_codes.def is the one list of them. */
#define KO_CODE(facility, number, name, sqlcode, text) \
    qel_##name = 0x14000000 | ((facility) << 16) | (number),
enum qel_status_code {
    qel_status_code_none = 0,
#include "qvapi_codes.def"
};
#undef KO_CODE

#ifdef __cplusplus
extern "C" {
#endif

/* ---- status codes and vectors ---- */
QEL_LONG vtd__make_error_code(QEL_LONG number, QEL_LONG facility);
QEL_LONG vtd__split_error_code(QEL_LONG code, uint16_t* facility, uint16_t* code_class);
/* Formats the cluster at *cursor into buffer (never more than buffer_size
 * bytes, terminator included) and moves *cursor past it; 0 at the end. */
QEL_LONG vtd__status_text(char* buffer, size_t buffer_size, const QEL_STATUS** cursor);
void vtd__status_text_indexed(char* buffer, size_t buffer_size, uint16_t* length,
                              const QEL_STATUS* vector, int16_t* index);
QEL_STATUS vtd__show_status(const QEL_STATUS* vector);
void vtd__print_line(const char* text);
QEL_LONG vtd__sqlcode(const QEL_STATUS* vector);
QEL_LONG vtd__sqlcode_ref(const QEL_STATUS* vector, QEL_LONG* sqlcode);
void vtd__sql_error_text(QEL_LONG sqlcode, char* buffer, size_t buffer_size);
void vtd__show_sql_error(QEL_LONG sqlcode, const QEL_STATUS* vector);

/* ---- message file ---- */
typedef struct MessageHandle MessageHandle;

/* A typed argument of a message: placeholders are filled only from these. */
enum QEL_MSG_ARG_KIND { QEL_MSG_ARG_NONE = 0, QEL_MSG_ARG_TEXT = 1, QEL_MSG_ARG_NUMBER = 2 };
typedef struct {
    int kind;          /* QEL_MSG_ARG_KIND */
    const char* text;  /* kind TEXT: a NUL-terminated text */
    intptr_t number;   /* kind NUMBER */
} QEL_MSG_ARG;
#define QEL_MSG_ARGS 5

int16_t vtd__find_message(MessageHandle* handle, uint16_t facility, uint16_t number,
                          uint16_t buffer_length, char* buffer, uint16_t* extra);
int vtd__open_message_file(MessageHandle** handle, const char* path);
void vtd__close_message_file(MessageHandle* handle);
/* args: QEL_MSG_ARGS entries, or null for none. */
int vtd__format_message(MessageHandle* handle, uint16_t facility, uint16_t number,
                        uint16_t buffer_length, char* buffer, const QEL_MSG_ARG* args);
void vtd__print_message(uint16_t facility, uint16_t number, const QEL_MSG_ARG* args);

/* ---- installation directories and the server log ---- */
#define KO_PATH_LENGTH 260
void vtd__path_in_root(char* result, const char* name);
void vtd__path_in_lock_dir(char* result, const char* name);
void vtd__path_in_msg_dir(char* result, const char* name);
void vtd__join_path(char* directory, const char* name);
int vtd__set_directory_override(int kind, const char* text);
void vtd__write_log(const char* format, ...) __attribute__((format(printf, 1, 2)));
void vtd__write_log_status(const char* database, const QEL_STATUS* vector);

/* ---- memory, dates, exit cleanups, temporary files, strings ---- */
void* vtd__alloc(size_t size);
int vtd__dealloc(void* block);
QEL_LONG vtd__date_to_day_number(const struct tm* date);
void vtd__day_number_to_date(QEL_LONG day_number, struct tm* date);
int vtd__day_of_year(const struct tm* date);
void vtd__timestamp_to_tm(const QEL_TIMESTAMP* timestamp, struct tm* result);
void vtd__timestamp_to_tm_entry(const QEL_TIMESTAMP* timestamp, struct tm* result);
void vtd__sql_date_to_tm(QEL_DATE day_number, struct tm* result);
void vtd__sql_time_to_tm(QEL_TIME time, struct tm* result);
QEL_TIME vtd__tm_to_timestamp(const struct tm* time, QEL_TIMESTAMP* result);
QEL_TIME vtd__tm_to_timestamp_entry(const struct tm* time, QEL_TIMESTAMP* result);
QEL_DATE vtd__tm_to_sql_date(const struct tm* time, QEL_DATE* result);
QEL_TIME vtd__tm_to_sql_time(const struct tm* time, QEL_TIME* result);
QEL_LONG vtd__copy_quad(const QEL_LONG* source, QEL_LONG* destination);

typedef void (*vtd__cleanup_routine)(void* argument);
void* vtd__add_cleanup(vtd__cleanup_routine routine, void* argument);
void vtd__remove_cleanup(vtd__cleanup_routine routine, void* argument);
void vtd__run_cleanups(void);

/* Returns a descriptor, or with stdio_flag a FILE* cast to intptr_t; -1 on
 * failure.  name_buffer, when given, holds KO_PATH_LENGTH bytes. */
intptr_t vtd__open_temp_file(int stdio_flag, const char* prefix, char* name_buffer,
                             const char* directory, int delete_on_close);

QEL_ULONG vtd__little_endian_int(const unsigned char* bytes, int length);
uint64_t vtd__little_endian_int64(const unsigned char* bytes, int length);
char* vtd__vtov(const char* source, char* destination, size_t size);
int vtd__pad_copy_counted(const char* source, size_t source_length, char* destination,
                          size_t field_length);
void vtd__pad_copy_cstring(const char* text, char* field, size_t field_length);
void vtd__dots_to_underscores(char* text);
int vtd__path_in_env_dirs(const char* path, const char* variable, char* result,
                          size_t result_size);

#ifdef __cplusplus
}
#endif

#endif /* KEX_QVAPI_H */
