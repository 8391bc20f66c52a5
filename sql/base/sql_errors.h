// sql_errors.h: posting the SQL layer's errors and warnings into the status
// vector of the current SqlContext, and throwing them.
#pragma once

// Arguments are clusters as for STATUS_compose_vector, a kind and its value
// (kind 3: the length, then the address), strings as STATUS_word(text):
//   DSQL_post_error(qel_sqlerr, {STATUS_ARG_NUMBER, -104, STATUS_ARG_CODE, qel_token_err});
// Every text a posted cluster names is copied into the context's string
// area (status_strings.h) before the vector is thrown, so a caller may pass
// texts that die right after the call.
//
// Shape of an SQL error as the caller sees it:
//   {1, 335544569 dsql_error, 1, 335544436 sqlerr, 4, SQL code, 1, specific
//    code, its arguments ..., warnings ..., 0}
// Errors come first in the order they were posted, warnings after them.
// Warnings that find no room are not dropped silently: the vector then
// ends with the warning dsql_warnings_lost.  Only a vector filled to its
// last words by errors has no room to say so.

#include <initializer_list>

#include "qvapi.h"

namespace Kolvane {

// Whether a warning went into the vector.
enum class SqlWarningResult { added, lost };

// Merges {1, code, arguments..., 0} into the context's vector and throws:
//   - a vector that holds nothing becomes {1, dsql_error, 0} first;
//   - an error already there (not as a warning) with the same code and the
//     same arguments (texts compared by their contents) is not added again;
//   - otherwise the error goes after the last error and before the
//     warnings; an error that does not fit in the 20 words is not added;
//     warnings that no longer fit after it are replaced by
//     dsql_warnings_lost.
[[noreturn]] void DSQL_post_error(QEL_STATUS code, std::initializer_list<QEL_STATUS> arguments = {});

// The usual SQL error: sqlerr with the SQL code, then code and its
// arguments, as one posted error.
[[noreturn]] void DSQL_post_sql_error(int32_t sql_code, QEL_STATUS code,
                                      std::initializer_list<QEL_STATUS> arguments = {});

// Appends a warning cluster (18, code, arguments, whole or not at all) to
// the context's vector (a vector that holds nothing becomes {1, 0, 0}).
// A warning that does not fit leaves dsql_warnings_lost at the vector's
// end instead (once) and answers lost.
SqlWarningResult DSQL_post_warning(QEL_STATUS code, std::initializer_list<QEL_STATUS> arguments = {});

// Keeps the vector's texts in the context's string area, then throws
// Kolvane::status_exception with word 1.
[[noreturn]] void DSQL_rethrow();

// Throws the error an API call left in the context's status vector (its
// texts are kept first), as DSQL_rethrow.
[[noreturn]] void rethrow_status();

// {1, 335544382 random, 3, length, "** DSQL error: <text> **\n", 0} (at
// most 256 characters in all), then DSQL_rethrow.
[[noreturn]] void DSQL_error_text(const char* text);

// DSQL_error_text of "INTERNAL: <text>" (at most 128 characters).
[[noreturn]] void DSQL_error_internal(const char* text);

// Copies the texts the vector points at into the context's string area and
// points the vector at the copies.
void keep_status_strings(QEL_STATUS* vector);

}  // namespace Kolvane
