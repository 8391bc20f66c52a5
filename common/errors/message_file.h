// message_file.h: the message file, an index tree of numbered message texts
// keyed by (facility, number), and the routines that look texts up, format
// and print them (vtd__find_message and its companions in qvapi.h).
//
// File layout (all numbers little-endian):
//
//   Header, 16 bytes at offset 0
//   | offset | size | field                                                 |
//   |--------|------|-------------------------------------------------------|
//   |      0 |    1 | format version, 1                                     |
//   |      1 |    1 | not read (0)                                          |
//   |      2 |    2 | bucket size in bytes (every bucket has this size)     |
//   |      4 |    4 | file offset of the top bucket                         |
//   |      8 |    4 | not read (0)                                          |
//   |     12 |    2 | levels of the tree: 1 = the top bucket is a leaf      |
//   |     14 |    2 | not read (0)                                          |
//
//   Index bucket (levels above the last): 8-byte nodes, keys ascending
//   | offset | size | field                                                 |
//   |--------|------|-------------------------------------------------------|
//   |      0 |    4 | key: the highest key held beneath the child           |
//   |      4 |    4 | file offset of the child bucket (one level down)      |
//
//   Leaf bucket (the last level): records, keys ascending; a record starts
//   at a multiple of 4 from the bucket's start and the next one follows at
//   (8 + length) rounded up to 4, that is (length + 11) & ~3
//   | offset | size   | field                                               |
//   |--------|--------|-----------------------------------------------------|
//   |      0 |      4 | key = facility * 10000 + number                     |
//   |      4 |      2 | text length                                         |
//   |      6 |      2 | extra value                                         |
//   |      8 | length | text bytes, no terminator                           |
//
// Invariants the reader relies on, and checks rather than trusts: every
// record lies wholly inside its bucket; the unused end of a bucket is 0xFF
// bytes, which read as key 0xFFFFFFFF, above every real key (at most
// 65535 * 10000 + 65535), so a leaf scan stops there; the last node of the
// rightmost bucket of each index level has key 0xFFFFFFFF, so every key finds
// a leaf.  The reader never reads outside the bucket it holds or past the
// file's end: a header it cannot use, a child offset past the end, a short
// bucket or a record that runs past its bucket gives a negative code, never a
// crash.  messages/ko_msgc.cpp writes the file.
#pragma once

#include <cstdint>

#include "qvapi.h"

// Contracts of the vtd__ routines (declared in qvapi.h):
// - vtd__find_message (handle or null, facility, number, buffer length,
//   buffer, extra or null) -> the message's full text length; the text, cut
//   to buffer length - 1 bytes, is copied to the buffer and terminated (a
//   length of 0 writes nothing), and *extra gets the record's extra value.
//   Failures, each with an empty buffer: -1 no such message, -2 the file
//   cannot be opened, -3 its header cannot be read or is unusable (a bucket
//   size below 8, no levels, more levels than the file has buckets), -4
//   wrong format version, -6 a
//   bucket offset past the file's end, -7 a bucket cannot be read whole or
//   holds a record that runs past its end (or a text longer than 32767 bytes,
//   whose length the result could not carry), -8 an index bucket has no node
//   for the key.  A null handle is the process-wide one, opened on the first
//   lookup that needs it (and tried again on the next one when that failed):
//   QEL_MSGS when set names the file; else, when LC_MESSAGES is set, its
//   first 8 characters with "." as "_" give "intl/<value>.msg" in the message
//   directory, and when that cannot be opened, or without LC_MESSAGES,
//   "kolvane.msg" in the message directory is used.
// - vtd__open_message_file (out handle, path) -> 0, -2, -3 or -4 (*handle
//   null on failure).
// - vtd__close_message_file (handle or null): closes the given handle, and
//   in every case the process-wide one, which the next lookup opens anew.
// - vtd__format_message (handle or null, facility, number, buffer length,
//   buffer, QEL_MSG_ARGS typed arguments or null) -> the length of the text
//   left in the buffer (cut to buffer length - 1, terminated): the message
//   filled with the arguments by Kolvane::MSG_format_text (never printf) when
//   it was found and shorter than the buffer; otherwise "can't format message
//   F:N -- " and "message text not found" (-1), "message file <path of
//   kolvane.msg in the message directory> not found" (-2) or "message system
//   code <result>" (every other result, a text too long for the buffer
//   included), negated when the lookup result was 0 or less.
// - vtd__print_message (facility, number, arguments or null): formats into
//   512 bytes and writes the text and a newline to the standard error
//   stream (vtd__print_line).
// Lookups on any handle, and the opening of the process-wide handle, run one
// at a time under one process-wide mutex.

namespace Kolvane {

// Key of a message.
inline constexpr uint32_t MSG_key(uint16_t facility, uint16_t number) {
    return static_cast<uint32_t>(facility) * 10000u + number;
}

// Fixed figures of the layout.
inline constexpr uint8_t MSG_format_version = 1;
inline constexpr size_t MSG_header_size = 16;
inline constexpr size_t MSG_node_size = 8;
inline constexpr size_t MSG_record_head = 8;
inline constexpr size_t MSG_min_bucket = 8;  // the reader's minimum; ko_msgc writes 16 or more
inline constexpr size_t MSG_max_text = 32767;

// Size of a leaf record with a text of length bytes.
inline constexpr size_t MSG_record_size(size_t length) { return (length + 11) & ~size_t{3}; }

// Lookup results.
enum MessageResult : int16_t {
    MSG_not_found = -1,
    MSG_no_file = -2,
    MSG_bad_header = -3,
    MSG_bad_version = -4,
    MSG_bad_offset = -6,
    MSG_bad_bucket = -7,
    MSG_no_node = -8
};

}  // namespace Kolvane
