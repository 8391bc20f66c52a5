// database_info_merge: a database information answer with the remote
// layer's own part added: the host in the id strings, the implementation
// pair, the version text and the base level.  Both ends of a connection
// add theirs.
#pragma once

// An answer is a run of items {code (1 byte), length (16-bit little-endian),
// data}, ended by item 1 (end) or 2 (truncated).  Four items hold a list
// whose first data byte counts its entries; the merge appends one entry to
// each and counts it:
//
//   item  entry appended
//   4     a counted string: the host name (database id strings)
//   11    two bytes: implementation, class
//   12    a counted string: the version text
//   13    one byte: the base level
//
// Every other item is copied as it stands.  An item that would not fit
// (its code, length and data ending at or past the output's end) is
// replaced by a single truncation code 2, which ends the output.

#include <cstdint>
#include <string_view>

namespace Kolvane {

// What the merge adds.
struct InfoMergeParts {
    uint8_t implementation = 0;
    uint8_t class_number = 0;
    uint8_t base_level = 0;
    std::string_view version;  // cut to 255 bytes
    std::string_view host;     // cut to 255 bytes
};

// Merges `input` (input_length bytes) into `output` (output_length bytes)
// -> the bytes written.  An input that ends without item 1 or 2, or with
// an item whose length runs past it, ends the output with a truncation
// code.  Never reads or writes past either buffer.
uint32_t MERGE_database_info(const uint8_t* input, uint32_t input_length, uint8_t* output, uint32_t output_length,
                             const InfoMergeParts& parts);

}  // namespace Kolvane
