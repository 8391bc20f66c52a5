// engine_errors.h: posting errors inside the engine (merged into the status
// vector of the thread's engine context and thrown as
// Kolvane::status_exception), warnings, bugchecks and corruption reports,
// and the builders that fill a caller's vector where no context exists.
#pragma once

// Arguments are given as in STATUS_compose_vector: clusters of a kind and
// its value (kind 3: length, then address), strings as STATUS_word(text):
//   ERRS_post_error(qel_no_dup, {STATUS_ARG_STRING, STATUS_word(name)});
//
// Texts of string arguments (kinds 2, 3 and 5) are copied by the posting
// routines themselves into the string area of the context's attachment, or
// of the context when it has none (status_string_area.h explains why the
// area is not one for the process).  A caller may pass any text, also one
// that dies right after the call; ERRS_save_string is there for texts built
// before the post that must outlive a local buffer on their own.
//
// Contract for the entry points: a vector whose texts live in the context's
// own area (the context had no attachment) must be passed through
// ERRS_export_strings into storage that outlives the call before the context
// is left.  Texts in an attachment's area stay valid for the attachment's
// life, until that attachment has saved ERRS_string_area_size more bytes of
// texts.
//
// How an error travels: a storage routine posts it (ERRS_post_error or a
// routine built on it); the post drops the thread's page latches through the
// page cache's hook, merges the error into the vector of the thread's
// EngineContext and throws Kolvane::status_exception with the primary code;
// the entry point catches it and returns the vector.  Code of this layer
// raises only through these routines or ERRS_rethrow, never by throwing a
// status_exception of its own, so that a failed call never leaves a buffer
// latched.
//
// Bugchecks and corruption: ERRS_raise_bugcheck answers an internal
// inconsistency; from then on the database is marked (DBB_bugchecked), the
// page cache writes none of its pages again while it is open, every later
// page write and commit of it is refused with the first bugcheck's error
// (nothing reports success for work that can no longer reach the disk), and
// every error of that database also goes to the server log.  Damage found in a
// page's contents is ERRS_raise_corruption (`db_corrupt`), which does not
// mark the database.
//
// Invariant: a status vector never holds the address of a text whose
// storage may die before the caller has read it.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <initializer_list>

#include "common/errors/status_vector.h"
#include "engine/shared/objects/engine_records.h"
#include "engine/shared/objects/status_string_area.h"
#include "qvapi.h"

namespace Kolvane {

// ---- hooks of the page cache (null until the page cache installs them) ----

// Releases every page latch the calling thread holds (context: the thread's
// engine context, or null).  An error it posts itself (a bugcheck found while
// dropping) does not call it again.
using ERRS_drop_latches_routine = void (*)(EngineContext* context);
// Drops every dirty mark of the database's buffers so nothing more is written.
using ERRS_clear_dirty_routine = void (*)(DatabaseRecord* database);

void ERRS_set_page_cache_hooks(ERRS_drop_latches_routine drop_latches, ERRS_clear_dirty_routine clear_dirty);

// Whether a bugcheck has stopped the database: the page cache writes no page
// of such a database, ever again while it is open.
inline bool ERRS_database_bugchecked(const DatabaseRecord* database) {
    return database && database->bugchecked.load(std::memory_order_acquire);
}

// The error a bugchecked database refuses writes and commits with: the
// first bugcheck's `bug_check` and text (kept in the database record, so it
// lives as long as the database).  ERRS_bugchecked_status fills status with
// it and answers false, for a caller that returns its failure;
// ERRS_refuse_if_bugchecked raises it when the database is bugchecked and
// does nothing otherwise.
bool ERRS_bugchecked_status(const DatabaseRecord* database, QEL_STATUS* status);
void ERRS_refuse_if_bugchecked(const DatabaseRecord* database);

// ---- the thread's vector and texts ----

// The vector errors are posted into: the engine context's, or, for a thread
// that has no engine context or whose context has no vector yet, one of the
// thread's own (so that a post never writes through a null pointer).
QEL_STATUS* ERRS_status_vector();

// The area texts are saved into: the context's attachment's, else the
// context's, else one of the thread's own.
StatusStringArea* ERRS_string_area();

// Copies into ERRS_string_area(); -> the copy, NUL-terminated.
const char* ERRS_save_cstring(const char* text);
const char* ERRS_save_string(const char* text, size_t length);

// Copies every text the vector points at (kinds 2, 3 and 5) into destination,
// which is emptied first and must not be the area those texts are in, and
// points the vector at the copies.  Copies never wrap round; a vector of
// 20 words always fits.  -> the number of texts copied.
int ERRS_export_strings(QEL_STATUS* vector, StatusStringArea* destination);

// ---- posting (each throws Kolvane::status_exception with the primary code) ----

// Merges {1, code, arguments..., 0} into the thread's vector:
//   - a vector that holds neither an error nor warnings is replaced;
//   - an error already there with the same code followed by the same
//     arguments (texts compared by their contents; the one there may carry
//     more) leaves the vector unchanged;
//   - otherwise the new error goes after the errors already posted and
//     before the warnings: earlier errors stay first and keep the primary
//     code, warnings stay last;
//   - an error that does not fit in the 20 words is lost (the vector is
//     thrown as it was); a warning tail that no longer fits after it is
//     dropped.
[[noreturn]] void ERRS_post_error(QEL_STATUS code, std::initializer_list<QEL_STATUS> arguments = {});

// Throws the thread's vector as it stands.  When the context's database is
// bugchecked, first writes the vector to the server log under the
// attachment's database file name (no name without one).
[[noreturn]] void ERRS_rethrow();

// Marks the context's database bugchecked (DBB_bugchecked; the page cache's
// hook then drops its dirty marks; the first bugcheck's text is kept for the
// refusals), then posts `bug_check` with the facility-15 text of number
// followed by " (number)"; "Internal error code" stands in for a text the
// message file lacks.  The post is logged.
[[noreturn]] void ERRS_raise_bugcheck(int number);
// The same with the caller's text, no number appended.
[[noreturn]] void ERRS_raise_bugcheck_text(const char* text);
// Posts `db_corrupt` with the text of number as for a bugcheck; the database
// is not marked.
[[noreturn]] void ERRS_raise_corruption(int number);
// Posts code with the facility-15 text of number (at most
// kErrsMessageLength characters, or "Internal error code") and " (number)"
// as its one string argument.
[[noreturn]] void ERRS_post_message_error(QEL_STATUS code, int number);
// Posts `random` with message number of facility 15 as it stands, or
// "error code <number>" when the file has none.
[[noreturn]] void ERRS_raise_message(int number);
// Posts `random` with the caller's text.
[[noreturn]] void ERRS_raise_text(const char* text);

// Kinds of a failed index operation (the values of the index module's result).
inline constexpr int kErrsIndexDuplicate = 1;
inline constexpr int kErrsIndexKeyTooBig = 2;
inline constexpr int kErrsIndexConversion = 3;
inline constexpr int kErrsIndexForeignKey = 4;

// Reports a failed index operation on relation (its name) with the names the
// metadata cache found: index_name null when the index has none (both names
// are then "***unknown***"), constraint_name null when no constraint owns
// the index ("***unknown***" where a constraint name is reported).
//   key too big: `imp_exc` then code `keytoobig` with the index name;
//   conversion:  the thread's vector is rethrown as it stands;
//   foreign key: `foreign_key` with the constraint and relation names;
//   any other:   `unique_key_violation` with the constraint and relation
//                names when a constraint owns the index, else `no_dup` with
//                the index name.
[[noreturn]] void ERRS_report_index_error(int kind, const char* relation_name, const char* index_name,
                                          const char* constraint_name);

// ---- without throwing ----

// Appends a warning cluster (kind 18) and its arguments after the vector's
// content (a vector holding neither error nor warning is first reset to
// {1, 0}).  Arguments that do not fit are dropped.  -> false, and the vector
// is unchanged, when fewer than 3 words remain for the warning.
bool ERRS_add_warning(QEL_STATUS code, std::initializer_list<QEL_STATUS> arguments = {});

// Replaces the thread's vector with {1, code, arguments..., 0} and sets
// REQ_flag_warning on the context's current request.
void ERRS_set_warning(QEL_STATUS code, std::initializer_list<QEL_STATUS> arguments = {});

// Writes one server-log entry "Database: <name>\n\t<text> (<number>)" with the
// attachment's database file name (empty without one) and text, or message
// number of facility when text is null, or "Internal error code".
void ERRS_log_internal(uint16_t facility, int number, const char* text);

// Facility of the bugcheck and internal texts, and their limits.
inline constexpr uint16_t kErrsFacility = 15;
inline constexpr size_t kErrsMessageLength = 128;  // characters of a message text kept
inline constexpr const char* ERRS_internal_text = "Internal error code";

// ---- builders that fill a caller's vector (no engine context needed) ----

// {1, code, arguments..., 0} into vector.
void STATUS_build(QEL_STATUS* vector, QEL_STATUS code, std::initializer_list<QEL_STATUS> arguments = {});

// Composes {1, code, arguments...} and writes it over the vector's
// terminator (a vector holding no error, {1, 0, 0} or empty, is replaced).
// Clusters that do not fit are dropped whole; the vector stays terminated
// within its 20 words.  -> the word after the copied terminator.
QEL_STATUS* STATUS_append(QEL_STATUS* vector, QEL_STATUS code, std::initializer_list<QEL_STATUS> arguments = {});

// Composes into vector; when the code is `db_corrupt` or `bug_check`, writes
// the vector to the server log under database (null: no name); with raise,
// throws Kolvane::status_exception with the code.
void STATUS_post(QEL_STATUS* vector, const char* database, bool raise, QEL_STATUS code,
                 std::initializer_list<QEL_STATUS> arguments = {});

// The facility-15 text of number (at most kErrsMessageLength characters) or
// "Internal error code", then " (number)", into buffer of size bytes; posts
// `bug_check` with it through STATUS_post.  The vector points at buffer,
// which must outlive it.
void STATUS_post_bugcheck(QEL_STATUS* vector, const char* database, bool raise, int number, char* buffer,
                          size_t size);

// Message number of facility 15, or "error code <number>", into buffer;
// posts `random` with it through STATUS_post.
void STATUS_post_message(QEL_STATUS* vector, const char* database, bool raise, int number, char* buffer,
                         size_t size);

}  // namespace Kolvane
