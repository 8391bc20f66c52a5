// status_strings.h: SqlStringArea, the storage that keeps the texts a
// status vector of the SQL layer points at alive after the call that
// posted them has returned.
#pragma once

// Why not one ring for the process: a vector holds the addresses of its
// texts and the caller reads them after the call, while other threads are
// posting errors of their own.  One shared ring would let a later error of
// any thread overwrite them (a wrong message, or a read of reused bytes).
// So each area has one owner: every statement keeps one (the texts of a
// failed call on it stay until its next failure or its release), and every
// thread keeps one for calls that work on no statement (the texts stay
// until that thread's next failure).
//
// An area is two halves of kSqlStringHalf bytes.  Keeping a vector copies
// all its texts into the half it does not point into and then makes that
// half current, so a vector whose texts already live in the area is kept
// without reading bytes it is overwriting.  One vector of 20 words holds at
// most 9 texts of at most 255 bytes, so a keep always fits whole.

#include <cstddef>

#include "qvapi.h"

namespace Kolvane {

inline constexpr size_t kSqlStringMaxText = 255;  // bytes of one text kept, NUL not counted
inline constexpr size_t kSqlStringHalf = 2560;    // more than 9 texts of 256 bytes

class SqlStringArea {
public:
    // Copies the texts of every kind-2, kind-3 and kind-5 cluster of the
    // vector (up to its terminator, never past its 20 words) into the other
    // half and points the clusters at the copies.  Texts longer than 255
    // bytes are cut to 255 (a counted cluster's length follows).
    void keep(QEL_STATUS* vector);

    // Copies one text (at most 255 bytes, NUL added) into the current half
    // for a cluster about to be added to vector; when the half is full the
    // vector's own texts are kept first (which always leaves room).  -> the
    // copy.  Null is saved as an empty text.
    const char* save(QEL_STATUS* vector, const char* text, size_t length);

    // Whether address lies in this area.
    bool contains(const void* address) const;

private:
    char* half(int which) { return bytes_ + which * kSqlStringHalf; }
    const char* append(const char* text, size_t length);

    char bytes_[2 * kSqlStringHalf] = {};
    int current_ = 0;  // the half new copies go to
    size_t fill_ = 0;  // bytes used in it
};

// The calling thread's own area.
SqlStringArea* SQL_thread_string_area();

}  // namespace Kolvane
