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

/* ---- BLR: the binary request language ----
 * A request is a version byte, one statement verb with its operands and
 * blr_eoc.  Words are 16 bits, low byte first; a counted name is a length
 * byte and that many characters.  The verb table that the engine's parser
 * and the lister share is common/api/blr_verbs.def. */
enum qel_blr_code {
    blr_version4 = 4,
    blr_version5 = 5,
    blr_eoc = 76,
    blr_end = 255,

    /* data types of messages, declarations, literals and casts */
    blr_short = 7,
    blr_long = 8,
    blr_quad = 9,
    blr_float = 10,
    blr_d_float = 11,
    blr_sql_date = 12,
    blr_sql_time = 13,
    blr_text = 14,
    blr_text2 = 15,
    blr_int64 = 16,
    blr_double = 27,
    blr_timestamp = 35,
    blr_varying = 37,
    blr_varying2 = 38,
    blr_cstring = 40,
    blr_cstring2 = 41,

    /* join types (operand of blr_join_type) */
    blr_inner = 0,
    blr_left = 1,
    blr_right = 2,
    blr_full = 3,

    /* error conditions (operands of blr_error_handler and blr_abort) */
    blr_vtd_code = 0,
    blr_sql_code = 1,
    blr_exception = 2,
    blr_default_code = 4,
    blr_raise = 5,
    blr_exception_msg = 6,

    /* verbs */
    blr_assignment = 1, blr_begin = 2, blr_declare = 3, blr_message = 4, blr_erase = 5,
    blr_fetch = 6, blr_for = 7, blr_if = 8, blr_loop = 9, blr_modify = 10, blr_handler = 11,
    blr_receive = 12, blr_select = 13, blr_send = 14, blr_store = 15, blr_label = 17,
    blr_leave = 18, blr_store2 = 19, blr_post = 20, blr_literal = 21, blr_dbkey = 22,
    blr_field = 23, blr_fid = 24, blr_parameter = 25, blr_variable = 26, blr_average = 27,
    blr_count = 28, blr_maximum = 29, blr_minimum = 30, blr_total = 31, blr_count2 = 32,
    blr_add = 34, blr_subtract = 35, blr_multiply = 36, blr_divide = 37, blr_negate = 38,
    blr_concatenate = 39, blr_substring = 40, blr_parameter2 = 41, blr_from = 42, blr_via = 43,
    blr_user_name = 44, blr_null = 45, blr_eql = 47, blr_neq = 48, blr_gtr = 49, blr_geq = 50,
    blr_lss = 51, blr_leq = 52, blr_containing = 53, blr_matching = 54, blr_starting = 55,
    blr_between = 56, blr_or = 57, blr_and = 58, blr_not = 59, blr_any = 60, blr_missing = 61,
    blr_unique = 62, blr_like = 63, blr_stream = 65, blr_set_index = 66, blr_rse = 67,
    blr_first = 68, blr_project = 69, blr_sort = 70, blr_boolean = 71, blr_ascending = 72,
    blr_descending = 73, blr_relation = 74, blr_rid = 75, blr_union = 76, blr_map = 77,
    blr_group_by = 78, blr_aggregate = 79, blr_join_type = 80, blr_agg_count = 83,
    blr_agg_max = 84, blr_agg_min = 85, blr_agg_total = 86, blr_agg_average = 87,
    blr_parameter3 = 88, blr_agg_count2 = 93, blr_agg_count_distinct = 94,
    blr_agg_total_distinct = 95, blr_agg_average_distinct = 96, blr_function = 100,
    blr_gen_id = 101, blr_prot_mask = 102, blr_upcase = 103, blr_lock_state = 104,
    blr_value_if = 105, blr_matching2 = 106, blr_index = 107, blr_ansi_like = 108,
    blr_bookmark = 109, blr_crack = 110, blr_force_crack = 111, blr_seek = 112, blr_find = 113,
    blr_lock_relation = 114, blr_lock_record = 115, blr_set_bookmark = 116,
    blr_get_bookmark = 117, blr_rs_stream = 119, blr_exec_proc = 120, blr_begin_range = 121,
    blr_end_range = 122, blr_delete_range = 123, blr_procedure = 124, blr_pid = 125,
    blr_execute_procedure_id = 126, blr_singular = 127, blr_abort = 128, blr_block = 129,
    blr_error_handler = 130, blr_cast = 131, blr_release_lock = 132, blr_release_locks = 133,
    blr_start_savepoint = 134, blr_end_savepoint = 135, blr_find_dbkey = 136,
    blr_range_relation = 137, blr_delete_ranges = 138, blr_plan = 139, blr_merge = 140,
    blr_join = 141, blr_sequential = 142, blr_navigational = 143, blr_indices = 144,
    blr_retrieve = 145, blr_relation2 = 146, blr_rid2 = 147, blr_reset_stream = 148,
    blr_release_bookmark = 149, blr_set_generator = 150, blr_ansi_any = 151, blr_exists = 152,
    blr_cardinality = 153, blr_record_version = 154, blr_stall = 155, blr_seek_no_warn = 156,
    blr_find_dbkey_version = 157, blr_ansi_all = 158, blr_extract = 159,
    blr_current_date = 160, blr_current_timestamp = 161, blr_current_time = 162,
    blr_post_with_argument = 163, blr_execute_text_into = 164, blr_multiply2 = 165,
    blr_divide2 = 166, blr_agg_total2 = 167, blr_agg_total_distinct2 = 168,
    blr_agg_average2 = 169, blr_agg_average_distinct2 = 170, blr_average2 = 171,
    blr_gen_id2 = 172, blr_set_generator2 = 173, blr_current_role = 174, blr_skip = 175,
    blr_execute_varchar = 176, blr_internal_info = 177, blr_nulls_flag = 178,
    blr_rse_lock = 179, blr_name_savepoint = 180, blr_rollback_to_savepoint = 181
};

/* ---- DYN: the data definition language ----
 * A DYN string is the version byte vtd__dyn_version_1, one verb (usually
 * vtd__dyn_begin holding many) and vtd__dyn_eoc.  Numbers and strings are a
 * 16-bit length, low byte first, and that many bytes; a number holds 1 to 4
 * bytes, unsigned and little-endian.  Verb, clause and value codes share one
 * byte space; a clause code means the same in every verb that reads it.
 * Inside vtd__dyn_grant and vtd__dyn_revoke code 205 names a user group;
 * inside a file definition code 130 marks a conditional shadow file. */
enum qel_dyn_code {
    vtd__dyn_version_1 = 1, vtd__dyn_begin = 2, vtd__dyn_end = 3, vtd__dyn_if = 4,
    vtd__dyn_def_database = 5, vtd__dyn_def_global_fld = 6, vtd__dyn_def_local_fld = 7,
    vtd__dyn_def_idx = 8, vtd__dyn_def_rel = 9, vtd__dyn_def_sql_fld = 10, vtd__dyn_mod_rel = 11,
    vtd__dyn_def_view = 12, vtd__dyn_mod_global_fld = 13, vtd__dyn_mod_local_fld = 14,
    vtd__dyn_def_trigger = 15, vtd__dyn_mod_view = 16, vtd__dyn_def_trigger_msg = 17,
    vtd__dyn_delete_database = 18, vtd__dyn_delete_rel = 19, vtd__dyn_delete_global_fld = 20,
    vtd__dyn_delete_local_fld = 21, vtd__dyn_delete_idx = 22, vtd__dyn_delete_trigger = 23,
    vtd__dyn_def_generator = 24, vtd__dyn_def_function = 25, vtd__dyn_def_filter = 26,
    vtd__dyn_def_function_arg = 27, vtd__dyn_mod_trigger_msg = 28, vtd__dyn_delete_trigger_msg = 29,
    vtd__dyn_grant = 30, vtd__dyn_revoke = 31, vtd__dyn_delete_filter = 32,
    vtd__dyn_delete_function = 33, vtd__dyn_def_shadow = 34, vtd__dyn_delete_shadow = 35,
    vtd__dyn_def_file = 36, vtd__dyn_def_primary_key = 37, vtd__dyn_def_foreign_key = 38,
    vtd__dyn_mod_database = 39, vtd__dyn_def_unique = 40, vtd__dyn_view_blr = 43,
    vtd__dyn_view_source = 44, vtd__dyn_view_relation = 45, vtd__dyn_view_context = 46,
    vtd__dyn_view_context_name = 47, vtd__dyn_rel_name = 50, vtd__dyn_fld_name = 51,
    vtd__dyn_idx_name = 52, vtd__dyn_description = 53, vtd__dyn_security_class = 54,
    vtd__dyn_system_flag = 55, vtd__dyn_update_flag = 56, vtd__dyn_rel_dbkey_length = 61,
    vtd__dyn_rel_store_trig = 62, vtd__dyn_rel_modify_trig = 63, vtd__dyn_rel_erase_trig = 64,
    vtd__dyn_rel_store_trig_source = 65, vtd__dyn_rel_modify_trig_source = 66,
    vtd__dyn_rel_erase_trig_source = 67, vtd__dyn_rel_ext_file = 68,
    vtd__dyn_rel_sql_protection = 69, vtd__dyn_fld_type = 70, vtd__dyn_fld_length = 71,
    vtd__dyn_fld_scale = 72, vtd__dyn_fld_sub_type = 73, vtd__dyn_fld_segment_length = 74,
    vtd__dyn_fld_query_header = 75, vtd__dyn_fld_edit_string = 76, vtd__dyn_fld_validation_blr = 77,
    vtd__dyn_fld_validation_source = 78, vtd__dyn_fld_computed_blr = 79,
    vtd__dyn_fld_computed_source = 80, vtd__dyn_fld_missing_value = 81,
    vtd__dyn_fld_default_value = 82, vtd__dyn_fld_query_name = 83, vtd__dyn_fld_dimensions = 84,
    vtd__dyn_fld_not_null = 85, vtd__dyn_fld_precision = 86, vtd__dyn_fld_source = 90,
    vtd__dyn_fld_base_fld = 91, vtd__dyn_fld_position = 92, vtd__dyn_fld_update_flag = 93,
    vtd__dyn_generator_name = 95, vtd__dyn_generator_id = 96, vtd__dyn_idx_unique = 100,
    vtd__dyn_idx_inactive = 101, vtd__dyn_mod_idx = 102, vtd__dyn_idx_type = 103,
    vtd__dyn_idx_foreign_key = 104, vtd__dyn_idx_ref_column = 105, vtd__dyn_trg_type = 110,
    vtd__dyn_trg_blr = 111, vtd__dyn_trg_source = 112, vtd__dyn_mod_trigger = 113,
    vtd__dyn_trg_name = 114, vtd__dyn_trg_sequence = 115, vtd__dyn_trg_inactive = 116,
    vtd__dyn_trg_msg_number = 117, vtd__dyn_trg_msg = 118, vtd__dyn_def_security_class = 120,
    vtd__dyn_scl_acl = 121, vtd__dyn_mod_security_class = 122, vtd__dyn_delete_security_class = 123,
    vtd__dyn_file_name = 125, vtd__dyn_file_start = 126, vtd__dyn_file_length = 127,
    vtd__dyn_shadow_number = 128, vtd__dyn_shadow_man_auto = 129, vtd__dyn_grant_user = 130,
    vtd__dyn_grant_options = 132, vtd__dyn_def_parameter = 135, vtd__dyn_delete_parameter = 136,
    vtd__dyn_prm_name = 137, vtd__dyn_prm_number = 138, vtd__dyn_prm_type = 139,
    vtd__dyn_def_dimension = 140, vtd__dyn_dim_lower = 141, vtd__dyn_dim_upper = 142,
    vtd__dyn_delete_dimensions = 143, vtd__dyn_function_name = 145, vtd__dyn_function_type = 146,
    vtd__dyn_func_module_name = 147, vtd__dyn_func_entry_point = 148,
    vtd__dyn_func_return_argument = 149, vtd__dyn_func_arg_position = 150,
    vtd__dyn_func_mechanism = 151, vtd__dyn_filter_in_subtype = 152,
    vtd__dyn_filter_out_subtype = 153, vtd__dyn_rel_constraint = 162,
    vtd__dyn_delete_rel_constraint = 163, vtd__dyn_def_procedure = 164,
    vtd__dyn_delete_procedure = 165, vtd__dyn_prc_name = 166, vtd__dyn_prc_inputs = 167,
    vtd__dyn_prc_outputs = 168, vtd__dyn_prc_source = 169, vtd__dyn_prc_blr = 170,
    vtd__dyn_prc_source2 = 171, vtd__dyn_fld_char_length = 172, vtd__dyn_fld_collation = 173,
    vtd__dyn_fld_character_set_name = 174, vtd__dyn_mod_procedure = 175,
    vtd__dyn_def_log_file = 176, vtd__dyn_log_file_sequence = 177,
    vtd__dyn_log_file_partitions = 178, vtd__dyn_log_file_serial = 179,
    vtd__dyn_def_cache_file = 180, vtd__dyn_def_exception = 181, vtd__dyn_mod_exception = 182,
    vtd__dyn_del_exception = 183, vtd__dyn_xcp_msg = 185, vtd__dyn_grant_proc = 186,
    vtd__dyn_grant_trig = 187, vtd__dyn_grant_view = 188, vtd__dyn_log_group_commit_wait = 189,
    vtd__dyn_log_buffer_size = 190, vtd__dyn_log_check_point_length = 191,
    vtd__dyn_log_num_of_buffers = 192, vtd__dyn_fld_default_source = 193, vtd__dyn_drop_log = 194,
    vtd__dyn_drop_cache = 195, vtd__dyn_sql_object = 196, vtd__dyn_del_default = 197,
    vtd__dyn_del_validation = 198, vtd__dyn_single_validation = 199,
    vtd__dyn_log_file_overflow = 200, vtd__dyn_log_file_raw = 201, vtd__dyn_def_default_log = 202,
    vtd__dyn_fld_character_set = 203, vtd__dyn_idx_statistic = 204,
    vtd__dyn_foreign_key_update = 205, vtd__dyn_foreign_key_delete = 206,
    vtd__dyn_foreign_key_cascade = 207, vtd__dyn_foreign_key_default = 208,
    vtd__dyn_foreign_key_null = 209, vtd__dyn_foreign_key_none = 210, vtd__dyn_create_role = 211,
    vtd__dyn_grant_role_name = 212, vtd__dyn_grant_admin_options = 213, vtd__dyn_drop_role = 214,
    vtd__dyn_rename_fld = 215, vtd__dyn_alter_sql_field_type = 216, vtd__dyn_drop_generator = 217,
    vtd__dyn_grant_role_user = 218, vtd__dyn_grant_plain_user = 219, vtd__dyn_eoc = 255
};

/* ---- parameter blocks ---- */
#define qel_dpb_version1 1
#define qel_dpb_page_size 4
#define qel_dpb_num_buffers 5
#define qel_dpb_debug 7
#define qel_dpb_verify 9
#define qel_dpb_sweep 10
#define qel_dpb_enable_journal 11
#define qel_dpb_disable_journal 12
#define qel_dpb_dbkey_scope 13
#define qel_dpb_trace 15
#define qel_dpb_no_garbage_collect 16
#define qel_dpb_damaged 17
#define qel_dpb_sys_user_name 19
#define qel_dpb_encrypt_key 20
#define qel_dpb_activate_shadow 21
#define qel_dpb_sweep_interval 22
#define qel_dpb_delete_shadow 23
#define qel_dpb_force_write 24
#define qel_dpb_begin_log 25
#define qel_dpb_quit_log 26
#define qel_dpb_no_reserve 27
#define qel_dpb_user_name 28
#define qel_dpb_password 29
#define qel_dpb_password_enc 30
#define qel_dpb_interp 32
#define qel_dpb_online_dump 33
#define qel_dpb_old_file_size 34
#define qel_dpb_old_num_files 35
#define qel_dpb_old_file 36
#define qel_dpb_old_start_page 37
#define qel_dpb_old_start_sequence 38
#define qel_dpb_old_start_file 39
#define qel_dpb_drop_wal_file 40
#define qel_dpb_old_dump_id 41
#define qel_dpb_wal_backup_dir 42
#define qel_dpb_wal_checkpoint_length 43
#define qel_dpb_wal_buffer_count 44
#define qel_dpb_wal_buffer_size 45
#define qel_dpb_wal_group_commit_wait 46
#define qel_dpb_lc_messages 47
#define qel_dpb_lc_ctype 48
#define qel_dpb_shutdown 50
#define qel_dpb_online 51
#define qel_dpb_shutdown_delay 52
#define qel_dpb_reserved 53
#define qel_dpb_overwrite 54
#define qel_dpb_sec_attach 55
#define qel_dpb_disable_wal 56
#define qel_dpb_connect_timeout 57
#define qel_dpb_dummy_packet_interval 58
#define qel_dpb_kbup_attach 59
#define qel_dpb_sql_role_name 60
#define qel_dpb_set_page_buffers 61
#define qel_dpb_working_directory 62
#define qel_dpb_sql_dialect 63
#define qel_dpb_set_db_readonly 64
#define qel_dpb_set_db_sql_dialect 65
#define qel_dpb_korepair_attach 66
#define qel_dpb_koanalyze_attach 67
#define qel_dpb_create_charset 68

#define qel_bpb_version1 1
#define qel_bpb_source_type 1
#define qel_bpb_target_type 2
#define qel_bpb_type 3
#define qel_bpb_source_interp 4
#define qel_bpb_target_interp 5

/* Handles of the public API: 32-bit numbers of the dispatcher's table. */
typedef uint32_t qel_db_handle;
typedef uint32_t qel_tr_handle;
typedef uint32_t qel_blob_handle;

/* A blob id: the high word first, as the API carries it. */
typedef struct {
    QEL_LONG quad_high;
    QEL_ULONG quad_low;
} QEL_QUAD;

/* A buffered stream over one blob (vtd__open_blob_stream). */
typedef struct BlobStream {
    qel_blob_handle blob;
    char* buffer;
    char* position;
    int16_t buffer_length;
    int16_t left;
    int16_t flags; /* 1 write stream, 2 buffer owned by the stream */
} BlobStream;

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


/* ---- the BLR lister ---- */
/* Called with (argument, offset of the line's first byte, line text). */
typedef void (*vtd__blr_print_routine)(void* argument, QEL_LONG offset, const char* line);
/* Lists the BLR of length bytes; -> 0, or -1 when the listing stopped at an
 * error (the error text is the last line, offset 0). */
int vtd__list_blr(const unsigned char* blr, size_t length, vtd__blr_print_routine routine,
                  void* argument, int mode);

/* ---- parameter blocks and event blocks ---- */
/* Items: (int item, const char* value) pairs ended by item 0. */
void qel_expand_dpb(char** block, int16_t* length, ...);
int PB_add_dpb_string(char** block, int16_t* length, int item, const char* bytes, int byte_count);
int PB_add_reserved_item(char** block, int16_t* length, const char* text);
void PB_amend_attach_block(char** block, int16_t* length);
QEL_LONG PB_parse_blob_params(int16_t length, const unsigned char* block, int16_t* source_subtype,
                              int16_t* target_subtype, int16_t* source_charset, int16_t* target_charset);
QEL_LONG PB_parse_blob_params_short(int16_t length, const unsigned char* block, int16_t* source_subtype,
                                    int16_t* target_subtype);
QEL_LONG PB_build_event_block(char** event_block, char** result_block, int count, ...);
QEL_LONG PB_build_event_block_array(char** event_block, char** result_block, int count,
                                    const char* const* names);
void PB_build_event_block_ref(char** event_block, char** result_block, int count,
                              const char* const* names, int16_t* length);
void PB_event_count_changes(QEL_ULONG* counts, int16_t length, char* event_block,
                            const char* result_block);

/* ---- blob streams, whole blobs and files ---- */
BlobStream* vtd__open_blob_stream(qel_db_handle* database, qel_tr_handle* transaction, QEL_QUAD* blob_id,
                                  const char* mode);
BlobStream* vtd__make_blob_stream(qel_blob_handle blob, char* buffer, int16_t buffer_length);
int vtd__blob_stream_get(BlobStream* stream);
int vtd__blob_stream_flush_put(int byte, BlobStream* stream);
int vtd__blob_stream_put(int byte, BlobStream* stream);
int vtd__close_blob_stream(BlobStream* stream);
int vtd__dump_blob_to_file(QEL_QUAD* blob_id, qel_db_handle* database, qel_tr_handle* transaction,
                           FILE* file);
int vtd__show_blob(QEL_QUAD* blob_id, qel_db_handle* database, qel_tr_handle* transaction,
                   const char* field_name);
int vtd__dump_blob(QEL_QUAD* blob_id, qel_db_handle* database, qel_tr_handle* transaction,
                   const char* file_name);
int vtd__dump_blob_text(QEL_QUAD* blob_id, qel_db_handle* database, qel_tr_handle* transaction,
                        const char* file_name);
int vtd__load_blob_from_file(QEL_QUAD* blob_id, qel_db_handle* database, qel_tr_handle* transaction,
                             FILE* file);
int vtd__load_blob(QEL_QUAD* blob_id, qel_db_handle* database, qel_tr_handle* transaction,
                   const char* file_name);
int vtd__load_blob_text(QEL_QUAD* blob_id, qel_db_handle* database, qel_tr_handle* transaction,
                        const char* file_name);
int vtd__edit_blob(QEL_QUAD* blob_id, qel_db_handle* database, qel_tr_handle* transaction, int flag,
                   const char* field_name);
int vtd__edit_blob_entry(QEL_QUAD* blob_id, qel_db_handle* database, qel_tr_handle* transaction,
                         const char* field_name);
int vtd__edit_file(const char* path, int flag);
/* By-reference forms: the name is (pointer, length), not necessarily
   terminated.  A field name is cut to 31 characters; a file name longer
   than 131 is refused (the call gives 0).  Edit runs as vtd__edit_blob_entry. */
int vtd__show_blob_ref(QEL_QUAD* blob_id, qel_db_handle* database, qel_tr_handle* transaction,
                       const char* field_name, int16_t name_length);
int vtd__dump_blob_ref(QEL_QUAD* blob_id, qel_db_handle* database, qel_tr_handle* transaction,
                       const char* file_name, int16_t name_length);
int vtd__load_blob_ref(QEL_QUAD* blob_id, qel_db_handle* database, qel_tr_handle* transaction,
                       const char* file_name, int16_t name_length);
int vtd__edit_blob_ref(QEL_QUAD* blob_id, qel_db_handle* database, qel_tr_handle* transaction,
                       const char* field_name, int16_t name_length);

/* ---- versions and paths ---- */
typedef void (*vtd__version_routine)(void* argument, const char* line);
int vtd__report_versions(qel_db_handle* database, vtd__version_routine routine, void* argument);
void vtd__describe_implementation(int implementation, int buffer_length, char* buffer, int class_number,
                                  int class_buffer_length, char* class_buffer);
int vtd__ods_version(qel_db_handle* database, int* major, int* minor);
void vtd__client_version_text(char* buffer);
int vtd__client_major(void);
int vtd__client_minor(void);
void vtd__empty_entry(void* argument);
void vtd__empty_entry_two(void* first, void* second);
void* vtd__pass_address(void* pointer);
void vtd__store_value(QEL_LONG value, QEL_LONG* out);

/* ---- the dispatcher: databases, transactions and their handles ----
 * Every call fills the status vector (a local one when the caller passes
 * none) and returns its primary code, 0 for success.  A handle variable
 * holds 0 or a value the call that made it stored; a value of the wrong
 * kind, a freed one or a forged one is refused with the code of the kind
 * the call expects, before anything runs. */
typedef uint32_t qel_req_handle;
typedef uint32_t qel_stmt_handle;
typedef uint32_t qel_svc_handle;

/* Called after a database's detach or drop with the address of the
 * caller's handle variable and the registered argument; it may call the
 * API again. */
typedef void (*qel_db_cleanup_routine)(qel_db_handle* database, void* argument);

/* name_length 0: the name is NUL-terminated; trailing blanks of a counted
 * name are dropped.  A name longer than 259 bytes or of blanks only is
 * refused (file %s is not a valid database), never cut. */
QEL_LONG qel_attach_database(QEL_STATUS* status, int16_t name_length, const char* name, qel_db_handle* database,
                             int16_t dpb_length, const char* dpb);
/* As attach; database_type has no effect. */
QEL_LONG qel_create_database(QEL_STATUS* status, int16_t name_length, const char* name, qel_db_handle* database,
                             int16_t dpb_length, const char* dpb, int16_t database_type);
/* On success the variable is 0 and the database's cleanup routines have
 * run; a refused detach leaves the handle and everything under it. */
QEL_LONG qel_detach_database(QEL_STATUS* status, qel_db_handle* database);
/* As detach; 335544667 (drop database completed with errors) also ends the
 * handle and sets the variable to 0. */
QEL_LONG qel_drop_database(QEL_STATUS* status, qel_db_handle* database);
QEL_LONG qel_database_info(QEL_STATUS* status, qel_db_handle* database, int16_t item_length, const char* items,
                           int16_t buffer_length, char* buffer);
/* Runs one DYN string in the transaction, which must include the database. */
QEL_LONG qel_ddl(QEL_STATUS* status, qel_db_handle* database, qel_tr_handle* transaction, int16_t length,
                 const char* dyn);
QEL_LONG qel_cancel_operation(QEL_STATUS* status, qel_db_handle* database, uint16_t option);
/* The routine runs after the detach or drop, the last registered first. */
QEL_LONG qel_register_database_cleanup(QEL_STATUS* status, qel_db_handle* database, qel_db_cleanup_routine routine,
                                       void* argument);

/* Starts a transaction over count databases, given as triples
 * (qel_db_handle* database, int tpb_length, const char* tpb), as
 * qel_start_multiple does.  The count is an int: a promoted type is the
 * only safe last fixed argument before the variable ones. */
QEL_LONG qel_start_transaction(QEL_STATUS* status, qel_tr_handle* transaction, int count, ...);
/* On success the variable is 0.  A commit over several databases prepares
 * every one first (two-phase commit) unless the caller prepared them. */
QEL_LONG qel_commit_transaction(QEL_STATUS* status, qel_tr_handle* transaction);
/* Network errors of a database count as success, so that a transaction
 * whose server is gone can still be released. */
QEL_LONG qel_rollback_transaction(QEL_STATUS* status, qel_tr_handle* transaction);

/* ---- multi-database transactions and two-phase commit ---- */
/* One database of a transaction (qel_start_multiple). */
typedef struct {
    qel_db_handle* teb_database;
    QEL_LONG teb_tpb_length;
    const char* teb_tpb;
} QEL_TEB;

/* Called after the transaction's commit or rollback with the value the
 * handle had and the registered argument; it may call the API again. */
typedef void (*qel_tr_cleanup_routine)(qel_tr_handle transaction, void* argument);

/* count databases (1 or more; 0 or less is 335544410 bad handle count);
 * one that fails to start rolls back those started before it, and the
 * variable stays 0. */
QEL_LONG qel_start_multiple(QEL_STATUS* status, qel_tr_handle* transaction, int16_t count, const QEL_TEB* vector);
/* The handle stays; the work done so far is committed or undone. */
QEL_LONG qel_commit_retaining(QEL_STATUS* status, qel_tr_handle* transaction);
QEL_LONG qel_rollback_retaining(QEL_STATUS* status, qel_tr_handle* transaction);
/* The first phase of a two-phase commit in every database of the
 * transaction, with the caller's message as what each database keeps of
 * it (none for qel_prepare_transaction). */
QEL_LONG qel_prepare_transaction(QEL_STATUS* status, qel_tr_handle* transaction);
QEL_LONG qel_prepare_transaction_msg(QEL_STATUS* status, qel_tr_handle* transaction, uint16_t message_length,
                                     const char* message);
/* A handle for the prepared (limbo) transaction of the database whose id
 * (as transaction information item 4 answers it) is given. */
QEL_LONG qel_reconnect_transaction(QEL_STATUS* status, qel_db_handle* database, qel_tr_handle* transaction,
                                   uint16_t id_length, const char* id);
/* Over several databases each answers in turn; only the transaction id
 * item is answered for every one of them. */
QEL_LONG qel_transaction_info(QEL_STATUS* status, qel_tr_handle* transaction, uint16_t item_length,
                              const char* items, uint16_t buffer_length, char* buffer);
/* A routine and argument already registered are not added again. */
QEL_LONG qel_register_transaction_cleanup(QEL_STATUS* status, qel_tr_handle* transaction,
                                          qel_tr_cleanup_routine routine, void* argument);

/* ---- the dispatcher: requests, blobs, slices, events and information ----
 * Lengths, message numbers and levels are 16-bit and unsigned; no length is
 * read or written past what the caller says its buffer holds.  A call that
 * makes a handle needs a variable holding 0; a call that ends one sets it
 * to 0 only on success, and a refused end leaves the handle valid.  A
 * transaction argument is a chain: the call uses its member on the
 * database of the request, blob or call. */

/* Compiles a BLR request on the database.  The "2" form also records the
 * variable, which the database's detach or drop then sets to 0. */
QEL_LONG qel_compile_request(QEL_STATUS* status, qel_db_handle* database, qel_req_handle* request,
                             uint16_t blr_length, const char* blr);
QEL_LONG qel_compile_request2(QEL_STATUS* status, qel_db_handle* database, qel_req_handle* request,
                              uint16_t blr_length, const char* blr);
QEL_LONG qel_start_request(QEL_STATUS* status, qel_req_handle* request, qel_tr_handle* transaction, uint16_t level);
QEL_LONG qel_start_and_send(QEL_STATUS* status, qel_req_handle* request, qel_tr_handle* transaction,
                            uint16_t message_type, uint16_t length, const void* message, uint16_t level);
QEL_LONG qel_send(QEL_STATUS* status, qel_req_handle* request, uint16_t message_type, uint16_t length,
                  const void* message, uint16_t level);
QEL_LONG qel_receive(QEL_STATUS* status, qel_req_handle* request, uint16_t message_type, uint16_t length,
                     void* message, uint16_t level);
QEL_LONG qel_unwind_request(QEL_STATUS* status, qel_req_handle* request, uint16_t level);
QEL_LONG qel_release_request(QEL_STATUS* status, qel_req_handle* request);
QEL_LONG qel_request_info(QEL_STATUS* status, qel_req_handle* request, uint16_t level, uint16_t item_length,
                          const char* items, uint16_t buffer_length, char* buffer);
/* Compiles, runs once and releases: in_message is message 0, out_message
 * receives message 1.  The transaction is used as given (no chain search). */
QEL_LONG qel_transact_request(QEL_STATUS* status, qel_db_handle* database, qel_tr_handle* transaction,
                              uint16_t blr_length, const char* blr, uint16_t in_length, const char* in_message,
                              uint16_t out_length, char* out_message);

/* Blobs.  create gets a new blob whose id *blob_id receives; open reads
 * the blob *blob_id names.  The "2" forms take a blob parameter block. */
QEL_LONG qel_create_blob(QEL_STATUS* status, qel_db_handle* database, qel_tr_handle* transaction,
                         qel_blob_handle* blob, QEL_QUAD* blob_id);
QEL_LONG qel_create_blob2(QEL_STATUS* status, qel_db_handle* database, qel_tr_handle* transaction,
                          qel_blob_handle* blob, QEL_QUAD* blob_id, uint16_t bpb_length, const unsigned char* bpb);
QEL_LONG qel_open_blob(QEL_STATUS* status, qel_db_handle* database, qel_tr_handle* transaction,
                       qel_blob_handle* blob, QEL_QUAD* blob_id);
QEL_LONG qel_open_blob2(QEL_STATUS* status, qel_db_handle* database, qel_tr_handle* transaction,
                        qel_blob_handle* blob, QEL_QUAD* blob_id, uint16_t bpb_length, const unsigned char* bpb);
/* Reads the next segment into buffer; *actual_length gets the bytes put
 * there.  A segment longer than the buffer gives 335544366 (segment) with
 * the part that fitted, and the next call the rest; the end of the blob
 * gives 335544367 (segstr_eof). */
QEL_LONG qel_get_segment(QEL_STATUS* status, qel_blob_handle* blob, uint16_t* actual_length, uint16_t buffer_length,
                         char* buffer);
QEL_LONG qel_put_segment(QEL_STATUS* status, qel_blob_handle* blob, uint16_t length, const char* buffer);
/* mode 0 from the start, 1 from the current position, 2 from the end. */
QEL_LONG qel_seek_blob(QEL_STATUS* status, qel_blob_handle* blob, int16_t mode, QEL_LONG offset,
                       QEL_LONG* position);
QEL_LONG qel_blob_info(QEL_STATUS* status, qel_blob_handle* blob, uint16_t item_length, const char* items,
                       uint16_t buffer_length, char* buffer);
QEL_LONG qel_close_blob(QEL_STATUS* status, qel_blob_handle* blob);
/* A variable holding 0 is success at once. */
QEL_LONG qel_cancel_blob(QEL_STATUS* status, qel_blob_handle* blob);

/* Array slices: the slice description language block (sdl) says which
 * elements; parameters are its parameter values, parameter_length bytes.
 * put gives *array_id the id of the array written. */
QEL_LONG qel_get_slice(QEL_STATUS* status, qel_db_handle* database, qel_tr_handle* transaction, QEL_QUAD* array_id,
                       uint16_t sdl_length, const unsigned char* sdl, uint16_t parameter_length,
                       const unsigned char* parameters, QEL_LONG slice_length, void* slice,
                       QEL_LONG* returned_length);
QEL_LONG qel_put_slice(QEL_STATUS* status, qel_db_handle* database, qel_tr_handle* transaction, QEL_QUAD* array_id,
                       uint16_t sdl_length, const unsigned char* sdl, uint16_t parameter_length,
                       const unsigned char* parameters, QEL_LONG slice_length, const void* slice);

/* Events.  The routine runs once, on the thread that delivers, when one of
 * the block's events is posted: (argument, length, the updated block). */
typedef void (*qel_event_callback)(void* argument, uint16_t length, const unsigned char* updated);
QEL_LONG qel_que_events(QEL_STATUS* status, qel_db_handle* database, QEL_LONG* event_id, uint16_t length,
                        const unsigned char* events, qel_event_callback routine, void* argument);
QEL_LONG qel_cancel_events(QEL_STATUS* status, qel_db_handle* database, QEL_LONG* event_id);
/* Queues the block and waits, without a time limit, until one of its
 * events is posted; result (length bytes) gets the updated block.  Each
 * wait wakes only for its own events. */
QEL_LONG qel_wait_for_event(QEL_STATUS* status, qel_db_handle* database, uint16_t length, const unsigned char* events,
                            unsigned char* result);

/* ---- the dispatcher: the services manager ----
 * A service handle names a session with the services manager of one
 * implementation (tried in order as attach tries them); the manager itself
 * decides what each session may do. */
/* *service must be 0 (else 335544559); name_length 0: NUL-terminated;
 * trailing blanks of a counted name are dropped. */
QEL_LONG qel_service_attach(QEL_STATUS* status, uint16_t name_length, const char* name, qel_svc_handle* service,
                            uint16_t spb_length, const char* spb);
/* On success the variable is 0; a refused detach leaves the handle. */
QEL_LONG qel_service_detach(QEL_STATUS* status, qel_svc_handle* service);
/* reserved is passed on as 0. */
QEL_LONG qel_service_query(QEL_STATUS* status, qel_svc_handle* service, QEL_LONG* reserved, uint16_t send_length,
                           const char* send_items, uint16_t request_length, const char* request_items,
                           uint16_t buffer_length, char* buffer);
QEL_LONG qel_service_start(QEL_STATUS* status, qel_svc_handle* service, QEL_LONG* reserved, uint16_t spb_length,
                           const char* spb);

/* ---- the dispatcher: SQL statements ----
 * A statement handle names its database as parent and sits on its list;
 * the database's detach or drop frees the handles still there.  Each call
 * goes to the implementation of the statement's database; when that has no
 * statement entries (the engine in this process) the SQL layer of this
 * process serves the statement, and every later call on it.  The dialect
 * of prepare and execute immediate is the client dialect (1 to 3), or ten
 * times it plus the parser version (31: dialect 3, parser 1).  A text
 * length of 0 means the text is NUL-terminated.  Message forms carry a
 * message BLR, a message type, a length and the message for input and for
 * output; the descriptor forms take an XSQLDA (any dialect but 0) or the
 * older SQLDA (dialect 0) of qvapi_sqlda.h instead. */

/* The variable must hold 0 (335544485 otherwise).  The "2" form also
 * records the variable, which the database's detach then sets to 0. */
QEL_LONG qel_dsql_allocate_statement(QEL_STATUS* status, qel_db_handle* database, qel_stmt_handle* statement);
QEL_LONG qel_dsql_alloc_statement2(QEL_STATUS* status, qel_db_handle* database, qel_stmt_handle* statement);
/* Prepares the text in the transaction (0: none) and answers the
 * statement information items into buffer. */
QEL_LONG qel_dsql_prepare_msg(QEL_STATUS* status, qel_tr_handle* transaction, qel_stmt_handle* statement,
                              uint16_t length, const char* text, uint16_t dialect, uint16_t item_length,
                              const char* items, uint16_t buffer_length, char* buffer);
/* Runs the statement.  An output message makes a SELECT a singleton: a
 * second row gives 335544652, none 335544374.  A statement that ends the
 * transaction (COMMIT, ROLLBACK) sets the variable to 0; one that starts a
 * transaction stores its new handle there. */
QEL_LONG qel_dsql_execute2_msg(QEL_STATUS* status, qel_tr_handle* transaction, qel_stmt_handle* statement,
                               uint16_t in_blr_length, const char* in_blr, uint16_t in_message_type,
                               uint16_t in_message_length, const char* in_message, uint16_t out_blr_length,
                               const char* out_blr, uint16_t out_message_type, uint16_t out_message_length,
                               char* out_message);
QEL_LONG qel_dsql_execute_m(QEL_STATUS* status, qel_tr_handle* transaction, qel_stmt_handle* statement,
                            uint16_t in_blr_length, const char* in_blr, uint16_t in_message_type,
                            uint16_t in_message_length, const char* in_message);
/* -> 0 a row, 100 no more rows (again on every later call), 101 a GET
 * SEGMENT segment longer than the buffer, or the failure's code. */
QEL_LONG qel_dsql_fetch_msg(QEL_STATUS* status, qel_stmt_handle* statement, uint16_t blr_length, const char* blr,
                            uint16_t message_type, uint16_t message_length, char* message);
QEL_LONG qel_dsql_insert_msg(QEL_STATUS* status, qel_stmt_handle* statement, uint16_t blr_length, const char* blr,
                             uint16_t message_type, uint16_t message_length, const char* message);
/* Option 1 closes the cursor (a closed one: -501), 2 drops the statement
 * and sets the variable to 0. */
#define QEL_DSQL_CLOSE 1
#define QEL_DSQL_DROP 2
QEL_LONG qel_dsql_free_statement(QEL_STATUS* status, qel_stmt_handle* statement, uint16_t option);
/* A name in double quotes is kept as written; any other ends at its first
 * blank and is upper-cased.  A name another statement of the database
 * holds: -502. */
QEL_LONG qel_dsql_set_cursor_name(QEL_STATUS* status, qel_stmt_handle* statement, const char* cursor_name,
                                  uint16_t type);
QEL_LONG qel_dsql_sql_info(QEL_STATUS* status, qel_stmt_handle* statement, uint16_t item_length, const char* items,
                           uint16_t buffer_length, char* buffer);
/* Prepares, runs and frees one statement.  CREATE DATABASE (or CREATE
 * SCHEMA) needs no database: with a database variable holding 0 the new
 * database's handle is stored there, and when its statement fails (its
 * commit included) the database is dropped again and the variable is 0. */
QEL_LONG qel_dsql_execute_immediate_msg(QEL_STATUS* status, qel_db_handle* database, qel_tr_handle* transaction,
                                        uint16_t length, const char* text, uint16_t dialect, uint16_t in_blr_length,
                                        const char* in_blr, uint16_t in_message_type, uint16_t in_message_length,
                                        const char* in_message);
QEL_LONG qel_dsql_execute_immediate2_msg(QEL_STATUS* status, qel_db_handle* database, qel_tr_handle* transaction,
                                         uint16_t length, const char* text, uint16_t dialect, uint16_t in_blr_length,
                                         const char* in_blr, uint16_t in_message_type, uint16_t in_message_length,
                                         const char* in_message, uint16_t out_blr_length, const char* out_blr,
                                         uint16_t out_message_type, uint16_t out_message_length, char* out_message);

/* Descriptor forms: area is an XSQLDA* or, with dialect 0, an SQLDA*.
 * prepare also describes the select list into its area; a describe whose
 * reply cannot hold every variable is completed by further information
 * calls.  execute, fetch and insert need a statement prepared by
 * qel_dsql_prepare (335544711 otherwise). */
QEL_LONG qel_dsql_prepare(QEL_STATUS* status, qel_tr_handle* transaction, qel_stmt_handle* statement, uint16_t length,
                          const char* text, uint16_t dialect, void* area);
QEL_LONG qel_dsql_describe_output(QEL_STATUS* status, qel_stmt_handle* statement, uint16_t dialect, void* area);
QEL_LONG qel_dsql_describe_input(QEL_STATUS* status, qel_stmt_handle* statement, uint16_t dialect, void* area);
QEL_LONG qel_dsql_execute(QEL_STATUS* status, qel_tr_handle* transaction, qel_stmt_handle* statement,
                          uint16_t dialect, void* in_area);
QEL_LONG qel_dsql_execute2(QEL_STATUS* status, qel_tr_handle* transaction, qel_stmt_handle* statement,
                           uint16_t dialect, void* in_area, void* out_area);
QEL_LONG qel_dsql_execute_immediate(QEL_STATUS* status, qel_db_handle* database, qel_tr_handle* transaction,
                                    uint16_t length, const char* text, uint16_t dialect, void* in_area);
QEL_LONG qel_dsql_execute_immediate2(QEL_STATUS* status, qel_db_handle* database, qel_tr_handle* transaction,
                                     uint16_t length, const char* text, uint16_t dialect, void* in_area,
                                     void* out_area);
/* -> 0 (the row is in the area), 100 (no more rows: the area unchanged),
 * 101, or the failure's code. */
QEL_LONG qel_dsql_fetch(QEL_STATUS* status, qel_stmt_handle* statement, uint16_t dialect, void* out_area);
QEL_LONG qel_dsql_insert(QEL_STATUS* status, qel_stmt_handle* statement, uint16_t dialect, void* in_area);

/* Limit the implementations attach and create try: 1 when the name is one
 * of "REMINT", "VTDSHR", "VTD_A" .. "VTD_D" (exact case), else 0 and
 * nothing changes.  Enabling one image while all are enabled leaves only
 * that one. */
int vtd__enable_image(const char* name);
int vtd__disable_image(const char* name);

/* ---- API companions: event blocks, utility wrappers, the blob summary,
 * the users of a security database and the older-prefix twins ---- */

/* Event blocks: version byte 1, then per event {name length byte, the name
 * without trailing blanks, 4-byte little-endian count, 0 when built}.  Both
 * blocks come from vtd__alloc at the same size, 1 + the sum of (name length
 * + 5), and are the caller's to free with qel_free.  On any refusal (a null
 * or overlong name, exhausted memory) both pointers are null and the result
 * is 0.  qel_event_block takes count NUL-terminated names (an int for the
 * promotion rule; a block's 16-bit length holds at most 6553 events, and a
 * larger count is refused before any name is read). */
QEL_LONG qel_event_block(char** event_block, char** result_block, int count, ...);
/* names: count pointers to fields of 31 blank-padded characters. */
QEL_LONG qel_event_block_array(char** event_block, char** result_block, int16_t count, const char* const* names);
/* As qel_event_block_array; the length is also stored through length. */
QEL_LONG qel_event_block_s(char** event_block, char** result_block, int16_t count, const char* const* names,
                           int16_t* length);
/* Per event the result block's count minus the event block's into counts;
 * then the result block is copied over the event block. */
void qel_event_counts(QEL_ULONG* counts, int16_t length, char* event_block, const char* result_block);

/* Utility wrappers over the vtd__ routines above. */
int qel_free(void* block);
int qel_ftof(const char* source, uint16_t source_length, char* target, uint16_t target_length);
void qel_vtof(const char* source, char* target, uint16_t target_length);
char* qel_vtov(const char* source, char* target, int16_t size);
QEL_LONG qel_qtoq(const QEL_QUAD* source, QEL_QUAD* target);
QEL_LONG qel_sqlcode(const QEL_STATUS* status);
void qel_sqlcode_s(const QEL_STATUS* status, QEL_LONG* sqlcode);
QEL_STATUS qel_print_status(const QEL_STATUS* status);
/* The buffer holds at least QEL_STATUS_TEXT_LENGTH bytes: no more are ever
 * written, terminator included. */
#define QEL_STATUS_TEXT_LENGTH 1024
QEL_LONG qel_status_text(char* buffer, const QEL_STATUS** cursor);
/* Lists a BLR string up to its end verb (at most 65535 bytes are read). */
int qel_list_blr(const unsigned char* blr, vtd__blr_print_routine routine, void* argument, int mode);
QEL_ULONG qel_little_endian_int(const unsigned char* bytes, int16_t length);
int qel_report_versions(qel_db_handle* database, vtd__version_routine routine, void* argument);
/* The buffer holds at least 64 bytes. */
void qel_client_version_text(char* buffer);
int qel_client_major(void);
int qel_client_minor(void);
void vtd__decode_timestamp(const QEL_TIMESTAMP* timestamp, struct tm* result);
void vtd__encode_timestamp(const struct tm* time, QEL_TIMESTAMP* result);
void vtd__set_debug_flag(int flag);
/* Takes one word and does nothing. */
int qel_set_debug_flag(int flag);
/* The blob calls of the runtime with a status: its primary code is set to
 * 0, then the runtime's routine runs on the name of *name_length bytes;
 * -> its result. */
int qel_show_blob_ref(QEL_STATUS* status, QEL_QUAD* blob_id, qel_db_handle* database, qel_tr_handle* transaction,
                      const char* field_name, const int16_t* name_length);
int qel_dump_blob_ref(QEL_STATUS* status, QEL_QUAD* blob_id, qel_db_handle* database, qel_tr_handle* transaction,
                      const char* file_name, const int16_t* name_length);
int qel_edit_blob_ref(QEL_STATUS* status, QEL_QUAD* blob_id, qel_db_handle* database, qel_tr_handle* transaction,
                      const char* field_name, const int16_t* name_length);
int qel_load_blob_ref(QEL_STATUS* status, QEL_QUAD* blob_id, qel_db_handle* database, qel_tr_handle* transaction,
                      const char* file_name, const int16_t* name_length);

/* A user of a security database, as the user calls take it.  Texts are
 * NUL-terminated; a name or password is read up to its first blank. */
#define qel_sec_uid_spec 0x01
#define qel_sec_gid_spec 0x02
#define qel_sec_password_spec 0x08
#define qel_sec_group_name_spec 0x10
#define qel_sec_first_name_spec 0x20
#define qel_sec_middle_name_spec 0x40
#define qel_sec_last_name_spec 0x80
#define qel_sec_protocol_tcpip 1
#define qel_sec_protocol_named_pipes 2
#define qel_sec_protocol_local 4
typedef struct {
    int16_t flags; /* qel_sec_*_spec: which optional fields are given */
    QEL_LONG user_id;
    QEL_LONG group_id;
    QEL_LONG protocol; /* qel_sec_protocol_* */
    const char* server;
    const char* user_name;   /* at most 31 bytes */
    const char* password;    /* at most 8 bytes */
    const char* group_name;  /* at most 128 bytes */
    const char* first_name;  /* at most 32 bytes each */
    const char* middle_name;
    const char* last_name;
    const char* dba_user_name; /* the login that attaches the security database */
    const char* dba_password;
} UserAdminRecord;

/* Add, delete and change a user of the security database of the record's
 * server -> the status vector's primary code.  The arguments are checked
 * before anything is attached.  Passwords are kept only as the hash the
 * security database stores; no copy outlives the call. */
QEL_LONG qel_user_add(QEL_STATUS* status, const UserAdminRecord* user);
QEL_LONG qel_user_delete(QEL_STATUS* status, const UserAdminRecord* user);
QEL_LONG qel_user_modify(QEL_STATUS* status, const UserAdminRecord* user);

/* The twins of the dispatcher's calls under the older prefix: vtd__x takes
 * the arguments of qel_x and runs the same code (qvapi_calls.def lists
 * them). */
#define KO_API_CALL(name, parameters, arguments) QEL_LONG vtd__##name parameters;
#include "qvapi_calls.def"
#undef KO_API_CALL
/* qel_start_transaction under the older prefix: the same triples. */
QEL_LONG vtd__start_transaction(QEL_STATUS* status, qel_tr_handle* transaction, int count, ...);

/* The size of a blob from its information (items 6, 4 and 5 through
 * vtd__blob_info): total length, number of segments and largest segment,
 * each stored unless its pointer is null -> 1, or 0 when the information
 * call failed (its status printed) or answered an item not asked for. */
int vtd__blob_summary(qel_blob_handle* blob, QEL_LONG* total_length, QEL_LONG* segments, QEL_LONG* largest_segment);

#ifdef __cplusplus
}
#endif

#endif /* KEX_QVAPI_H */
