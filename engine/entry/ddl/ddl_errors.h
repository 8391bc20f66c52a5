// ddl_errors.h: the error convention of data definition: a failure reads
// "unsuccessful metadata update", then the DDL message (facility 8 of the
// message file), then, for a failed catalogue step, the cause; a
// commit-time task's refusal gives its code and the object's name instead.
#pragma once

// A DDL error vector:
//   {1, no_meta_update, 1, random, 2, <the message's text>, <the cause's
//    errors, whole>..., 0}
// The innermost DDL error of a nested failure wins: once the thread's
// vector holds no_meta_update as its primary code, later posts leave it as
// it is, so a failing column inside a table reports the column's message.
// The vector stays within its 20 words: errors of the cause that do not fit
// are dropped whole (a code with its arguments) and the end marker remains.

#include <cstdint>
#include <initializer_list>
#include <string_view>

#include "qvapi.h"

namespace Kolvane {

// Facility of the DDL messages, and the generic ones.
inline constexpr uint16_t kDdlFacility = 8;
inline constexpr uint16_t kDdlUnsupported = 2;      // a verb, clause or value the handler does not read
inline constexpr uint16_t kDdlBlobFailed = 106;     // storing a BLR or text value as a blob failed
inline constexpr uint16_t kDdlStringTooLong = 159;  // a string value does not fit its buffer
inline constexpr uint16_t kDdlEmptyName = 212;      // an object name is empty after trimming

// Builds the DDL error in the thread's vector without throwing (see the top
// of the file).  number 0: no message, only no_meta_update (and the cause).
// append: the vector's present errors follow as the cause.  Up to five
// message arguments (MSG_text, MSG_number of common/errors/message_format.h).
void DYN_post_error(bool append, uint16_t number, std::initializer_list<QEL_MSG_ARG> arguments = {});

// DYN_post_error, then throws the thread's vector.
[[noreturn]] void DYN_raise_error(bool append, uint16_t number, std::initializer_list<QEL_MSG_ARG> arguments = {});

// The refusal of a commit-time task: no_meta_update, then code with name
// (kept in the thread's saved texts) as its argument.
[[noreturn]] void DDL_refuse(QEL_STATUS code, std::string_view name);

// DDL message 2, the answer to every verb or clause code a handler does not
// read, and to a string that ends before its verb or value does.
[[noreturn]] void DYN_unsupported_verb();

// Runs step (a catalogue lookup, store or change); a status_exception it
// throws becomes DDL message number with the cause appended.  A DDL error
// posted inside step passes through unchanged (the innermost wins).
template <typename Step>
void DYN_catalogue_step(uint16_t number, Step step, std::initializer_list<QEL_MSG_ARG> arguments = {});

}  // namespace Kolvane

#include "common/errors/exceptions.h"

namespace Kolvane {

template <typename Step>
void DYN_catalogue_step(uint16_t number, Step step, std::initializer_list<QEL_MSG_ARG> arguments) {
    try {
        step();
    } catch (const status_exception&) {
        DYN_raise_error(true, number, arguments);
    }
}

}  // namespace Kolvane
