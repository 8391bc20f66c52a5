// create_database.h: the pre-parser of CREATE DATABASE and CREATE SCHEMA,
// which have no database to be prepared in: a small lexer of its own, the
// clauses turned into a database parameter block, the file created
// through the public API.
#pragma once

// Clauses: PAGE_SIZE (or PAGESIZE) [=] number, USER 'text', PASSWORD
// 'text', SET NAMES 'text', LENGTH [=] number (read, ignored), PAGES and
// PAGE (alone).  The block always says overwrite 0 and carries the
// dialect.  Every append is bounded: a value over 255 bytes, or a block
// that would pass its 2073 bytes, is a syntax error (-104 token_err with
// the value's text), never a cut or an overrun.  A file that exists, or
// that the engine can open, is never overwritten: db_or_file_exists.

#include <cstddef>
#include <cstdint>
#include <string>

#include "qvapi.h"

namespace Kolvane {

// What the pre-parser made of a text.
enum class SqlCreateDatabase {
    not_handled,  // not CREATE DATABASE / SCHEMA: the caller runs the text (the vector may hold a syntax error)
    handled,      // recognised: the status vector says whether it was carried out
};

// Recognises and carries out a CREATE DATABASE or CREATE SCHEMA text
// (length 0: NUL-terminated).  Carried out, *database holds the new
// database's handle and *consumed says whether the text held nothing past
// the clauses the pre-parser knows (else the caller runs the whole text in
// the new database).  The transaction variable is not used.
SqlCreateDatabase DSQL_create_database_statement(QEL_STATUS* status, qel_db_handle* database,
                                                 qel_tr_handle* transaction, uint16_t length, const char* text,
                                                 bool* consumed, uint16_t dialect);

// The parameter block the clauses give, without creating anything (for
// the tests and the fuzz target): -> handled with *block filled, handled
// with a syntax error in the vector, or not_handled.  *file_name receives
// the quoted file name.
SqlCreateDatabase DSQL_create_database_block(QEL_STATUS* status, uint16_t length, const char* text, uint16_t dialect,
                                             std::string* file_name, std::string* block, bool* consumed);

// The parameter block's room.
inline constexpr size_t kCreateDatabaseBlockSize = 2073;

}  // namespace Kolvane
