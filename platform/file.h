// file.h: files of the host: opening and creating by name, positioned reads
// and writes that finish the whole transfer, write-through (forced writes),
// flushing, size, identity and access tests; and exclusive temporary files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "platform/error.h"

namespace Kolvane::plat {

// ---- database and other named files ----

// The identity of an open file: the device and inode numbers.  Two
// descriptors with equal identities refer to the same file, whatever names
// they were opened by; it is 16 bytes so that it can serve as a lock key.
struct FileIdentity {
    uint64_t device;
    uint64_t inode;
};
static_assert(sizeof(FileIdentity) == 16);
bool operator==(const FileIdentity& a, const FileIdentity& b);

// How open_file and create_file open.  Every descriptor is close-on-exec.
struct FileAccess {
    bool write = true;           // read and write; false: read only
    bool write_through = false;  // O_DSYNC: a write returns once its data is on disk
};

// Mode of the files create_file makes (less the umask).
inline constexpr unsigned kFileCreateMode = 0660;

// Opens an existing file.  -> the descriptor, or -1 with *error set.
// Test hook: KO_PLATFORM_FAIL=file_open_write refuses every open for
// writing (Cond::access_denied, EACCES), so that a read-only file can be
// simulated where file modes do not stop the caller (root).
int open_file(const char* path, FileAccess access, OsError* error);

// Creates a file for reading and writing with kFileCreateMode.  With
// overwrite an existing file is truncated to nothing; without, an existing
// name (a symbolic link included, never followed) fails with Cond::exists.
// -> the descriptor, or -1 with *error set.
int create_file(const char* path, bool overwrite, FileAccess access, OsError* error);

// Opens the file that `fd` has open once more by its path, with `access`,
// and makes sure the name still leads to that same file: when the name was
// removed or now names another file, nothing stays open and the call fails
// with Cond::not_found (ENOENT).  -> the new descriptor, or -1.
int reopen_file(const char* path, int fd, FileAccess access, OsError* error);

// Reads count bytes at offset, as many host calls as it takes (interrupted
// and partial reads are continued).  -> true once all of them are in
// buffer.  The end of the file before count bytes: false with ENODATA.
// *done (done may be null) says how many bytes did arrive, on every path.
bool read_at(int fd, void* buffer, size_t count, uint64_t offset, size_t* done, OsError* error);

// Writes count bytes at offset; a short write is continued from where it
// stopped until every byte is written.  A host call that fails, or writes
// nothing, ends it: false with *error set (ENOSPC for a write of nothing).
// Test hooks: KO_PLATFORM_FAIL=file_short_write makes every host call write
// at most half of what is left (at least one byte); file_write_stops makes
// the first call write half and every later one fail with ENOSPC, as a disk
// that fills up in the middle of a write.
bool write_at(int fd, const void* buffer, size_t count, uint64_t offset, OsError* error);

// Makes the file's data written so far durable (fdatasync).
bool flush_file(int fd, OsError* error);

// The file's size in bytes.
bool file_size(int fd, uint64_t* size, OsError* error);

// Reserves disk space for the file's first length bytes, extending the
// file to length when it is shorter (the new bytes read as zeros), so that
// a shared view of them never meets a full disk as a fault (SIGBUS) at its
// first write: the growth itself fails instead.  posix_fallocate; where the
// file system cannot do that (EOPNOTSUPP), zeros are written over what lies
// past the current end.  Bytes already in the file are never changed.  On
// failure the file's length is what it was: false with *error set
// (Cond::no_space for a full disk, a quota or the process's file size
// limit).  Test hooks: KO_PLATFORM_FAIL=file_reserve fails it with ENOSPC
// and nothing done; file_no_fallocate takes the zero-writing way.
bool reserve_file_space(int fd, uint64_t length, OsError* error);

// The identity of the open file.
bool file_identity(int fd, FileIdentity* identity, OsError* error);

// Whether the descriptor was opened for reading only, and whether it writes
// through (O_DSYNC); false for a descriptor that is not open.
bool is_read_only(int fd);
bool is_write_through(int fd);

// ---- temporary files ----

// Creates a new file for reading and writing with mode 0600 (less the umask),
// not inherited across exec.  Fails when the name exists in any form: a
// symbolic link there is never followed.  -> the descriptor, or -1 with
// *error set (Cond::exists for a name that is there).
int create_exclusive(const char* path, OsError* error);

// A number from the host's random source (getrandom), for names that
// others must not be able to guess; never fails (where the source cannot
// answer, the clock, the process and a counter are mixed instead).
uint64_t random_number();

// Creates a new file named stem followed by kUniqueNameLength random
// characters (letters and digits, random_number), as mkstemp does: read-write,
// mode (less the umask), not inherited across exec, O_EXCL and never through
// a symbolic link.  A name that exists is skipped for another, up to
// kUniqueNameTries.  -> the descriptor with *path set to the name, or -1
// with *error set (Cond::exists when every name tried was taken).
inline constexpr int kUniqueNameLength = 6;
inline constexpr int kUniqueNameTries = 100;
int create_unique(const std::string& stem, unsigned mode, std::string* path, OsError* error);

// Creates a file in directory that has no name at all (O_TMPFILE): mode
// 0600, read-write, not inherited across exec; it lives while it is open and
// nothing of it stays behind, whatever ends the process.  -> the descriptor,
// or -1 with *error set; Cond::not_supported (or Cond::invalid, as some file
// systems answer) when the directory's file system cannot make such files,
// so that the caller may fall back to create_exclusive and remove_file.
int create_unnamed(const char* directory, OsError* error);

// True when a failed create_exclusive means "try another name": the name
// exists, or access to it is denied.
bool is_name_taken(const OsError& error);

// Removes a name; an open descriptor keeps the file itself alive until it is
// closed.  -> false with *error set when the name could not be removed.
bool remove_file(const char* path, OsError* error);

// Closes a descriptor.  -> false with *error set on failure; the descriptor
// is released either way.  error may be null.
bool close_file(int fd, OsError* error);

// A C stream over an open descriptor (mode as for fopen); on success the
// stream owns the descriptor.  -> null with *error set on failure, the
// descriptor then still open and owned by the caller.
FILE* open_stream(int fd, const char* mode, OsError* error);

}  // namespace Kolvane::plat
