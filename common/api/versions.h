// versions.h: the version reports of a database and of the client library,
// the names of implementations and their classes, the QEL_PATH rule for bare
// database names, and the small API entries that do nothing or pass a value.
#pragma once

// vtd__report_versions asks the database for information items 12
// (version strings), 11 (implementations) and end 1, growing its buffer
// from kVersionFirstBuffer by kVersionBufferStep while the answer holds the
// truncation item 2; each answer item is {item byte, 2-byte little-endian
// length, data}.  Then items 32 and 33 give the on-disk structure version.

#include <cstddef>
#include <cstdint>

#include "qvapi.h"

namespace Kolvane {

inline constexpr int16_t kVersionFirstBuffer = 256;
inline constexpr int16_t kVersionBufferStep = 1024;

// Information items.
inline constexpr uint8_t kInfoEnd = 1;
inline constexpr uint8_t kInfoTruncated = 2;
inline constexpr uint8_t kInfoImplementation = 11;
inline constexpr uint8_t kInfoVersion = 12;
inline constexpr uint8_t kInfoOdsVersion = 32;
inline constexpr uint8_t kInfoOdsMinorVersion = 33;

inline constexpr const char* kUnknownImplementation = "**unknown**";
inline constexpr int kClientMajor = 1;
inline constexpr int kClientMinor = 5;

// When QEL_PATH is set and the first length bytes of name (0: its whole
// text) hold no "/", ":" or "\": result (result_size bytes) gets the
// variable's value, a "/" when the value does not end in "/", ":" or "\",
// and the name.  -> true when so applied; false, result untouched, when
// not, and also when the answer would not fit.
bool FNAME_apply_path_variable(const char* name, size_t length, char* result, size_t result_size);

}  // namespace Kolvane
