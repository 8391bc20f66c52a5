/*
 * qvapi_sqlda.h: the descriptor areas through which applications describe
 * the parameters and the select list of an SQL statement (XSQLDA with its
 * ExtendedSqlVariable entries, and the older SQLDA with SQLVAR entries), the
 * SQL type codes they carry, and the items of statement information.
 */
#ifndef KEX_QVAPI_SQLDA_H
#define KEX_QVAPI_SQLDA_H

#include <stddef.h>
#include <stdint.h>

#include "qvapi.h"

/* SQL type codes of a descriptor-area entry.  An odd code (the code plus 1)
 * says that the value may be null and that the entry's indicator pointer
 * holds its null indicator. */
enum qel_sql_type {
    qel_sql_varchar = 448, /* u16 count, then the text; length without the count */
    qel_sql_char = 452,    /* fixed-length text */
    qel_sql_double = 480,
    qel_sql_float = 482,
    qel_sql_integer = 496,   /* signed 32-bit, scaled */
    qel_sql_smallint = 500,  /* signed 16-bit, scaled */
    qel_sql_timestamp = 510, /* QEL_TIMESTAMP */
    qel_sql_blob = 520,      /* a blob id (QEL_QUAD) */
    qel_sql_d_float = 530,
    qel_sql_array = 540, /* an array id (QEL_QUAD) */
    qel_sql_quad = 550,  /* a 64-bit quantity, scaled */
    qel_sql_time = 560,  /* QEL_TIME */
    qel_sql_date = 570,  /* QEL_DATE */
    qel_sql_bigint = 580 /* signed 64-bit, scaled */
};

/* ---- the extended descriptor area ----
 * The pointers are the platform's own width, so the entries are larger
 * than on a 32-bit host; clients size an area with XSQLDA_LENGTH. */
#define QEL_SQLDA_VERSION1 1
#define QEL_SQLDA_NAME_LENGTH 32 /* a name's characters, its NUL included */

typedef struct {
    int16_t sqltype; /* qel_sql_type, plus 1 when nullable */
    int16_t sqlscale;
    int16_t sqlsubtype;
    int16_t sqllen;  /* bytes of the value (VARCHAR: without its count) */
    char* sqldata;   /* the value */
    int16_t* sqlind; /* the null indicator: negative means null */
    int16_t sqlname_length;
    char sqlname[QEL_SQLDA_NAME_LENGTH];
    int16_t relname_length;
    char relname[QEL_SQLDA_NAME_LENGTH];
    int16_t ownname_length;
    char ownname[QEL_SQLDA_NAME_LENGTH];
    int16_t aliasname_length;
    char aliasname[QEL_SQLDA_NAME_LENGTH];
} ExtendedSqlVariable;

typedef struct {
    int16_t version;  /* QEL_SQLDA_VERSION1 */
    char sqldaid[8];  /* not interpreted */
    QEL_LONG sqldabc; /* not interpreted */
    int16_t sqln;     /* entries the caller provided */
    int16_t sqld;     /* entries the statement needs (set by describe) */
    ExtendedSqlVariable sqlvar[1];
} XSQLDA;

#define XSQLDA_LENGTH(n) (sizeof(XSQLDA) + ((n) > 1 ? (size_t)((n)-1) : 0) * sizeof(ExtendedSqlVariable))

/* ---- the older descriptor area (dialect argument 0) ----
 * For INTEGER, SMALLINT, QUAD and BIGINT the length's high byte holds the
 * scale and its low byte the size: INTEGER with scale -2 is -2 * 256 + 4. */
#define QEL_SQLVAR_NAME_LENGTH 30

typedef struct {
    int16_t sqltype;
    int16_t sqllen;
    char* sqldata;
    int16_t* sqlind;
    int16_t sqlname_length;
    char sqlname[QEL_SQLVAR_NAME_LENGTH]; /* the column's alias */
} SQLVAR;

typedef struct {
    char sqldaid[8];
    QEL_LONG sqldabc;
    int16_t sqln;
    int16_t sqld;
    SQLVAR sqlvar[1];
} SQLDA;

#define SQLDA_LENGTH(n) (sizeof(SQLDA) + ((n) > 1 ? (size_t)((n)-1) : 0) * sizeof(SQLVAR))

/* ---- statement information items ----
 * Reply: clusters {item, u16 little-endian length, value} in the order of
 * the items asked, ended by qel_sqlinfo_end; numbers are 4 bytes
 * little-endian.  A cluster that does not fit is replaced by
 * qel_sqlinfo_truncated, which ends the reply. */
enum qel_sqlinfo_item {
    qel_sqlinfo_end = 1,
    qel_sqlinfo_truncated = 2,
    qel_sqlinfo_error = 3, /* {the item asked, the 4-byte status code} */
    qel_sqlinfo_select = 4,
    qel_sqlinfo_bind = 5,
    qel_sqlinfo_variable_count = 6,
    qel_sqlinfo_describe = 7,
    qel_sqlinfo_describe_end = 8,
    qel_sqlinfo_sequence = 9,
    qel_sqlinfo_message_sequence = 10,
    qel_sqlinfo_type = 11,
    qel_sqlinfo_sub_type = 12,
    qel_sqlinfo_scale = 13,
    qel_sqlinfo_length = 14,
    qel_sqlinfo_nullable = 15,
    qel_sqlinfo_field = 16,
    qel_sqlinfo_relation = 17,
    qel_sqlinfo_owner = 18,
    qel_sqlinfo_alias = 19,
    qel_sqlinfo_start_at = 20, /* a length byte and a little-endian number of that length */
    qel_sqlinfo_statement_type = 21,
    qel_sqlinfo_plan = 22,
    qel_sqlinfo_records = 23,
    qel_sqlinfo_batch_fetch = 24
};

#endif /* KEX_QVAPI_SQLDA_H */
