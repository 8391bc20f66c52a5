// status_catalogue.h: the status code catalogue at run time (name, code,
// SQLCODE and built-in text of every code in qvapi_codes.def), lookups by
// whole code and by name, and the code layout routines.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "qvapi.h"

namespace Kolvane {

// One catalogued code.  `name` lacks the "qel_" prefix of the enum constant.
struct StatusCodeEntry {
    uint16_t facility;
    uint16_t number;
    const char* name;
    QEL_LONG code;
    int16_t sqlcode;   // STATUS_NO_SQLCODE when the code has none of its own
    const char* text;  // message format; arguments are the code's arguments
};

// Layout of a composed code: 0x14000000 | facility << 16 | number.
inline constexpr QEL_LONG STATUS_CODE_BITS = 0x14000000;
// SQLCODE of a code that has none of its own.
inline constexpr int STATUS_NO_SQLCODE = -999;
// Facility-0 numbers covered by the number-indexed tables (0 to 700).
inline constexpr int STATUS_TABLE_NUMBERS = 701;

// Every catalogued code, ascending by code (facility 0 first).
std::span<const StatusCodeEntry> STATUS_catalogue();

// The row of exactly this code (facility, number and the composed bits all
// matter), or null.  Code 0 has no row.
const StatusCodeEntry* STATUS_find_code(QEL_LONG code);

// The row whose name is `name` (without the "qel_" prefix), or null.
const StatusCodeEntry* STATUS_find_name(std::string_view name);

// Built-in text of a code: "unassigned code" for 0, the row's text for a
// catalogued code, null for anything else (a bare number without the
// composed bits, a number the catalogue does not list, a code of another
// facility that merely shares a facility-0 number).
const char* STATUS_builtin_text(QEL_LONG code);

// SQLCODE of a code: 0 for code 0, the row's SQLCODE for a catalogued code,
// STATUS_NO_SQLCODE for anything else.
int STATUS_builtin_sqlcode(QEL_LONG code);

}  // namespace Kolvane

// Contracts of the code layout routines (declared in qvapi.h):
// - vtd__make_error_code (number, facility) -> 0 when number is 0, else
//   0x14000000 | (facility & 0x1F) << 16 | (number & 0x3FFF).
// - vtd__split_error_code (code, out facility, out class) -> number: for a
//   non-zero code carrying both bits of 0x14000000 stores facility = bits
//   16-23 and class = bits 30-31 (null outputs are skipped) and returns the
//   low 16 bits; any other code is returned unchanged and nothing is stored.
