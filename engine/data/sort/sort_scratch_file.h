// sort_scratch_file.h: the scratch files of sorts and merge joins: created
// without a name anyone could guess or reuse, and their raw positioned I/O,
// which leaves the engine scheduler and reports failures as the sort's I/O
// error.
#pragma once

// A scratch file never has a name on disk once SORTER_open_scratch returns:
// it is made unnamed (O_TMPFILE) where the file system allows, else created
// exclusively (O_EXCL, mode 0600) under the prefix and 16 random hexadecimal
// characters and removed at once.  Either way the file is gone as soon as
// its descriptor is closed, also when the process is killed.  The name kept
// in ScratchFile::name is the one used in messages.

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/error.h"
#include "qvapi.h"

namespace Kolvane {

// Prefixes of the two kinds of scratch files.
inline constexpr const char* SORTER_sort_prefix = "ko_sort_";
inline constexpr const char* SORTER_merge_prefix = "ko_merge_";

// Attempts of one raw transfer before it is given up as failed.
inline constexpr int SORTER_io_attempts = 20;

// An open scratch file: its descriptor (-1 when closed) and its name.
struct ScratchFile {
    int fd = -1;
    std::string name;
};

// Creates a scratch file in directory (null or empty: QUORVALEX_TMP, else
// the host's temporary directory).  A failure raises io_error with "open"
// and the name, io_open_err, the host's error and sort_err; nothing is left
// behind and file->fd stays -1.  std::bad_alloc passes through.
void SORTER_open_scratch(ScratchFile* file, const char* directory, const char* prefix);

// Closes the file (and so removes it); nothing when it is not open.
void SORTER_close_scratch(ScratchFile* file) noexcept;

// Owns one open scratch file: closes it on every way out.
class ScratchFileGuard {
public:
    explicit ScratchFileGuard(ScratchFile* file) : file_(file) {}
    ~ScratchFileGuard() { SORTER_close_scratch(file_); }
    ScratchFileGuard(const ScratchFileGuard&) = delete;
    ScratchFileGuard& operator=(const ScratchFileGuard&) = delete;

private:
    ScratchFile* file_;
};

// Raw positioned I/O of bytes at offset, outside the engine scheduler (when
// the caller holds it).  Up to SORTER_io_attempts attempts are made; each
// moves what it can and the next one continues after it.  A read that meets
// the end of the file counts as an attempt without a complete transfer; a
// host failure other than an interrupted call raises at once.  -> offset +
// bytes.  Failures raise io_error with "read" or "write" and the name, then
// io_read_err or io_write_err, the host's error and sort_err.
uint64_t SORTER_read(const ScratchFile* file, uint64_t offset, void* buffer, size_t bytes);
uint64_t SORTER_write(const ScratchFile* file, uint64_t offset, const void* buffer, size_t bytes);

// Raises {io_error, operation, file name, code, host error (when not 0),
// sort_err} through the engine's error posting.
[[noreturn]] void SORTER_io_error(const ScratchFile* file, const char* operation, QEL_STATUS code, int os_error);

// Leaves the engine scheduler for its lifetime when the calling thread
// holds it (sorts also run in threads that never entered it).
class SortSchedulerLeave {
public:
    SortSchedulerLeave();
    ~SortSchedulerLeave();
    SortSchedulerLeave(const SortSchedulerLeave&) = delete;
    SortSchedulerLeave& operator=(const SortSchedulerLeave&) = delete;

private:
    bool left_;
};

// ---- test hooks ----

// One host transfer as the raw I/O makes it: moves up to count bytes at
// offset, sets *done to the bytes moved, -> false with *error on failure
// (ENODATA: the end of the file).  Tests replace it to inject faults; null
// restores the host's.
enum class ScratchDirection : uint8_t { read, write };
using ScratchTransfer = bool (*)(ScratchDirection direction, int fd, void* buffer, size_t count, uint64_t offset,
                                 size_t* done, plat::OsError* error);
void SORTER_set_transfer_for_tests(ScratchTransfer transfer);

// Whether files are made unnamed (true, the default) or through the named
// fallback; tests run both.
void SORTER_set_unnamed_files_for_tests(bool unnamed);

}  // namespace Kolvane
