// message_format.h: the one formatter of message texts.  Texts from the
// message file and the built-in status texts are formats written outside the
// code, so they are never handed to printf: placeholders are filled here from
// typed arguments only.
#pragma once

#include <cstddef>
#include <cstdint>

#include "qvapi.h"

namespace Kolvane {

// Fills `format` with up to QEL_MSG_ARGS typed arguments (null: none) into
// `buffer` of `size` bytes (never more, always terminated when size > 0).
// Returns the length of the whole formatted text, which may exceed size - 1
// when the buffer cut it.
//
// Placeholders: %[-][width][.precision][h|l|ll](s|d|i|u|x|X|c) and "%%".
// Each placeholder takes the next argument; a missing one formats as empty
// (or 0).  A text given to a number placeholder prints the text, a number
// given to %s prints it in decimal.  Anything else after "%" (%n, %p, "*"
// widths) is copied as it stands and takes no argument.
size_t MSG_format_text(char* buffer, size_t size, const char* format, const QEL_MSG_ARG* args);

// Helpers to build argument lists.
inline QEL_MSG_ARG MSG_text(const char* text) { return {QEL_MSG_ARG_TEXT, text, 0}; }
inline QEL_MSG_ARG MSG_number(intptr_t number) { return {QEL_MSG_ARG_NUMBER, nullptr, number}; }
inline QEL_MSG_ARG MSG_none() { return {QEL_MSG_ARG_NONE, nullptr, 0}; }

}  // namespace Kolvane
