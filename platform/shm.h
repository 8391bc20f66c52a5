// shm.h: memory that processes share: named areas of a fixed size under
// run/obj/ (the small header areas of growing regions, IPC areas), and the
// data files of growing regions, mapped shared and extended in place.
#pragma once

// A named area is the object file run/obj/area.<name> (object_file.h rules:
// 0660, O_NOFOLLOW, liveness by flock, removed by its last holder), its
// length rounded up to whole pages, zero-filled when set up anew.
//
// A growing region is a regular file anywhere (the lock directory), opened
// with O_NOFOLLOW and created with mode 0660 exactly.  Its length lives in
// the region's header area, 8 bytes:
// | offset | size | field                                              |
// |--------|------|----------------------------------------------------|
// | 0      | 4    | u32 length of the region in bytes                  |
// | 4      | 4    | u32 remap sequence: 0 when made, +1 at every growth |
// The process that grows a region sets the file's length (its disk space
// reserved, not a sparse end) before it counts the header up, so a follower
// that maps the header's length never maps past the end of the file.  Views are MAP_SHARED; a remap makes a new
// view (the address may change) and then drops the old one.
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/error.h"
#include "platform/object_file.h"

namespace Kolvane::plat {

// The region header's layout.
struct RegionHeader {
    uint32_t length;
    uint32_t sequence;
};
static_assert(sizeof(RegionHeader) == 8);

// One process's hold on a named area.
class SharedArea {
public:
    SharedArea() = default;
    ~SharedArea() { close(); }
    SharedArea(const SharedArea&) = delete;
    SharedArea& operator=(const SharedArea&) = delete;

    // Opens or sets up the area (see ObjectOpen; create_new is "an existing
    // area is a failure").  length > 0 for a new area; a live area is
    // mapped whole when length is 0, and is refused (Cond::invalid) when
    // shorter than length.  *existed (may be null) says whether a live area
    // was opened.  -> false with *error set.
    // Test hook: KO_PLATFORM_FAIL=area_open (Cond::access_denied).
    bool open(const char* name, size_t length, ObjectOpen how, bool* existed, OsError* error);
    void close();

    bool is_open() const { return file_.is_open(); }
    void* view() const { return file_.view(); }
    size_t length() const { return file_.length(); }

private:
    ObjectFile file_;
};

// The data file of a growing region.  Not copyable; closed by close() or the
// destructor (views are the caller's to unmap).
class RegionFile {
public:
    RegionFile() = default;
    ~RegionFile() { close(); }
    RegionFile(const RegionFile&) = delete;
    RegionFile& operator=(const RegionFile&) = delete;

    // Opens the file at path for reading and writing, creating it (mode
    // 0660) when missing; a symbolic link is refused (Cond::invalid), as is
    // anything but a regular file.  *created (may be null) says whether it
    // was made.  -> false with *error set.
    // Test hook: KO_PLATFORM_FAIL=region_open (Cond::access_denied).
    bool open(const std::string& path, bool* created, OsError* error);
    void close();
    bool is_open() const { return fd_ >= 0; }

    // The file's size in bytes; -> -1 with *error set.
    int64_t size(OsError* error) const;

    // Sets the file's end: shorter drops the tail (ftruncate); longer reads
    // as zeros and has its disk space reserved (reserve_file_space in
    // file.h), so a full disk fails here (Cond::no_space, the file's length
    // unchanged) and never as a fault at a first write to the mapped pages.
    // Test hooks: KO_PLATFORM_FAIL=region_set_length, and file_reserve.
    bool set_length(uint64_t length, OsError* error);

    // A new shared view of the first length (> 0) bytes, the file extended
    // to length first when it is shorter.  -> null with *error set.
    // Test hook: KO_PLATFORM_FAIL=region_map.
    void* map(size_t length, OsError* error);

private:
    int fd_ = -1;
};

// Makes sure the directory exists, creating every missing level with mode
// 0770 exactly (a region's folder is private to the server's user and
// group).  An existing directory is left as it is; anything else in its
// place is refused (Cond::invalid).  -> false with *error set.
bool ensure_region_directory(const std::string& path, OsError* error);

// Writes a view's changes to its file (msync).  -> false with *error set.
bool flush_view(void* view, size_t length, OsError* error);

// Drops a view made by RegionFile::map (null is ignored).
void unmap_view(void* view, size_t length);

}  // namespace Kolvane::plat
