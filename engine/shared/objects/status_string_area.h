// status_string_area.h: StatusStringArea, the storage that keeps the texts
// of status-vector string arguments alive after an error has been posted,
// until the caller of the engine has read them.
#pragma once

// Why this is not one area for the whole process: a status vector holds the
// addresses of its texts, and the caller reads them after the engine call
// has returned and the engine scheduler has passed to other threads.  A
// process-wide circular area would let any other thread's errors overwrite
// them in that gap.  So the area belongs to whoever owns the vector's
// lifetime:
//
//   - every AttachmentRecord holds one: errors posted for an attachment keep
//     their texts there, valid for the attachment's life and until
//     ERRS_string_area_size more bytes of texts have been saved for the same
//     attachment (only a later call on the same attachment can do that);
//   - every EngineContext holds one: errors posted while the context has no
//     attachment keep their texts there, valid while the context exists.
//     The entry point owns the context on its stack, so before it leaves the
//     context it must copy such texts into storage the caller's vector owns
//     (ERRS_export_strings), or the vector would point into a dead frame.
//
// Within one area the copies are made circularly: a copy stays valid until
// the fill position has wrapped round over it.

#include <cstddef>
#include <cstdint>

namespace Kolvane {

inline constexpr size_t ERRS_string_area_size = 2048;

class StatusStringArea {
public:
    // Copies at most length bytes of text (fewer when the area is shorter,
    // never more than size - 1) and a NUL; when the copy would pass the end
    // of the area the fill position starts again at its beginning.  -> the
    // copy.  A null text saves an empty string.
    const char* save(const char* text, size_t length);

    // Copies like save, but never wraps: once the area is full the copy is
    // cut to what is left (an empty string at the last byte).  Used to fill
    // a fresh area whose earlier copies must all stay (ERRS_export_strings).
    const char* append(const char* text, size_t length);

    // Whether address lies inside this area's bytes.
    bool contains(const void* address) const;

    // Starts filling at the beginning again (earlier copies may be overwritten).
    void reset() { fill_ = 0; }

    size_t fill() const { return fill_; }
    // Test hook: moves the fill position (at most the area's size).
    void set_fill_for_tests(size_t fill) { fill_ = fill < ERRS_string_area_size ? fill : ERRS_string_area_size; }
    const char* begin() const { return bytes_; }

private:
    const char* copy_at(const char* text, size_t length);

    char bytes_[ERRS_string_area_size] = {};
    size_t fill_ = 0;
};

}  // namespace Kolvane
