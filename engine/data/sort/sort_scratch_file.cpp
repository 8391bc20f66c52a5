// sort_scratch_file.cpp: creating scratch files (unnamed, or exclusive under
// a random name removed at once) and their positioned I/O with retries.
#include "engine/data/sort/sort_scratch_file.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <random>

#include "common/threads/scheduler.h"
#include "engine/shared/base/engine_errors.h"
#include "platform/file.h"
#include "platform/path.h"

namespace Kolvane {

namespace {

// Turns a request for a scratch file into an open descriptor that has no directory entry, and
// moves bytes through it at given offsets. Opening tries an unnamed file first and falls back to a
// random name that is created exclusively and removed at once. Reads and writes share one retry
// loop, which goes to the host or to a test hook. Opening and transfers give up the engine
// scheduler only around host work, so errors are raised after it has been taken back.
constexpr int kNameTries = 64;     // random names tried before giving up
constexpr int kRandomDigits = 16;  // hexadecimal characters of a random name

bool host_transfer(ScratchDirection direction, int fd, void* buffer, size_t count, uint64_t offset, size_t* done,
                   plat::OsError* error) {
    if (direction == ScratchDirection::read)
        return plat::read_at(fd, buffer, count, offset, done, error);
    // A failed write reports nothing moved, so the retry loop repeats the whole remaining range at
    // the same offset.
    const bool ok = plat::write_at(fd, buffer, count, offset, error);
    *done = ok ? count : 0;
    return ok;
}

// Both test switches are atomics because sorts in several threads may read them while they are
// set.
std::atomic<ScratchTransfer> transfer_hook{nullptr};
std::atomic<bool> unnamed_files{true};

// Picks the first non-empty choice and normalises it so that a file name can be appended directly:
// D:\tmp becomes D:/tmp/.
std::string scratch_directory(const char* directory) {
    std::string path;
    if (directory && *directory)
        path = directory;
    else if (const char* variable = std::getenv("QUORVALEX_TMP"); variable && *variable)
        path = variable;
    else
        path = plat::temp_directory();
    for (char& c : path) {
        if (c == '\\')
            c = '/';
    }
    if (path.empty() || path.back() != '/')
        path += '/';
    return path;
}

// Each 32-bit draw gives eight digits, lowest four bits first, so two draws fill the 16:
// 0x1234abcd contributes dcba4321.
std::string random_suffix() {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::random_device source;
    std::string suffix;
    while (suffix.size() < kRandomDigits) {
        uint32_t bits = source();
        for (int i = 0; i < 8 && suffix.size() < kRandomDigits; ++i, bits >>= 4)
            suffix += kDigits[bits & 0xF];
    }
    return suffix;
}

// The named fallback: an exclusive create under a random name, removed at
// once.  -> the descriptor, or -1 with *error set.
int create_named_and_remove(const std::string& path, plat::OsError* error) {
    for (int attempt = 0; attempt < kNameTries; ++attempt) {
        const std::string name = path + random_suffix();
        const int fd = plat::create_exclusive(name.c_str(), error);
        if (fd >= 0) {
            if (plat::remove_file(name.c_str(), error))
                return fd;
            // A file whose name cannot be removed must not be used, since it would outlive its
            // descriptor. The error left for the caller is that of the removal.
            plat::close_file(fd, nullptr);
            return -1;
        }
        // Only a name collision is worth another random name; any other failure would meet the
        // next name as well. When all tries collide, *error still holds the last collision.
        if (!plat::is_name_taken(*error))
            return -1;
    }
    return -1;
}

// Runs one transfer to completion or raises. The cursor, offset and remaining count advance
// together, so each attempt resumes where the last one stopped, and on success offset has grown by
// the full byte count. A request of zero bytes makes no host call.
uint64_t transfer(ScratchDirection direction, const ScratchFile* file, uint64_t offset, void* buffer, size_t bytes) {
    const char* operation = direction == ScratchDirection::read ? "read" : "write";
    const QEL_STATUS code = direction == ScratchDirection::read ? qel_io_read_err : qel_io_write_err;
    // Read once, so that a hook changed meanwhile cannot split one transfer between two functions.
    const ScratchTransfer hook = transfer_hook.load();
    const ScratchTransfer move = hook ? hook : host_transfer;
    auto* cursor = static_cast<char*>(buffer);
    int last_error = 0;
    {
        SortSchedulerLeave outside;
        // The attempt count is not reset by progress: if every attempt moved 3000 of 65536 bytes,
        // 5536 would remain after the twentieth and the transfer would fail.
        for (int attempt = 0; attempt < SORTER_io_attempts && bytes > 0; ++attempt) {
            size_t done = 0;
            plat::OsError error{};
            const bool complete = move(direction, file->fd, cursor, bytes, offset, &done, &error);
            // Keeps the unsigned remainder from wrapping should the transfer function report more
            // than was asked.
            done = done > bytes ? bytes : done;
            cursor += done;
            offset += done;
            bytes -= done;
            if (complete)
                continue;
            last_error = error.sys;
            // The end of the file and an interrupted call are tried again;
            // any other failure of the host is final.
            if (error.cond != plat::Cond::interrupted && error.sys != ENODATA)
                break;
        }
    }
    // Reaching the end of the file is not a host failure, so it is passed as 0 and the message
    // carries no host error.
    if (bytes != 0)
        SORTER_io_error(file, operation, code, last_error == ENODATA ? 0 : last_error);
    return offset;
}

}  // namespace

// Remembers whether this thread held the engine, so the destructor takes back only what was
// released here.
SortSchedulerLeave::SortSchedulerLeave() : left_(SCH_thread_holds_engine()) {
    if (left_)
        SCH_release_engine();
}

SortSchedulerLeave::~SortSchedulerLeave() {
    if (left_)
        SCH_acquire_engine();
}

void SORTER_open_scratch(ScratchFile* file, const char* directory, const char* prefix) {
    const std::string path = scratch_directory(directory);
    // Set before the open so that a failure can be reported with a name. The named fallback draws
    // its own suffix, so this is not the name that exists briefly on disk.
    file->name = path + (prefix ? prefix : "") + random_suffix();
    plat::OsError error{};
    int fd = -1;
    {
        SortSchedulerLeave outside;
        if (unnamed_files.load()) {
            fd = plat::create_unnamed(path.c_str(), &error);
            // Only a file system that cannot make unnamed files leads to the named fallback. Other
            // errors would hit the fallback too and are reported as they are.
            if (fd < 0 && (error.cond == plat::Cond::not_supported || error.cond == plat::Cond::invalid))
                fd = create_named_and_remove(path + (prefix ? prefix : ""), &error);
        } else {
            fd = create_named_and_remove(path + (prefix ? prefix : ""), &error);
        }
    }
    if (fd < 0)
        SORTER_io_error(file, "open", qel_io_open_err, error.sys);
    file->fd = fd;
}

void SORTER_close_scratch(ScratchFile* file) noexcept {
    if (file->fd >= 0)
        plat::close_file(file->fd, nullptr);
    // Makes a second close do nothing; otherwise it could close a descriptor number the host has
    // since given to another file.
    file->fd = -1;
}

uint64_t SORTER_read(const ScratchFile* file, uint64_t offset, void* buffer, size_t bytes) {
    return transfer(ScratchDirection::read, file, offset, buffer, bytes);
}

uint64_t SORTER_write(const ScratchFile* file, uint64_t offset, const void* buffer, size_t bytes) {
    // The cast only fits the buffer to the signature shared with reads; the host write takes it as
    // a source.
    return transfer(ScratchDirection::write, file, offset, const_cast<void*>(buffer), bytes);
}

void SORTER_io_error(const ScratchFile* file, const char* operation, QEL_STATUS code, int os_error) {
    const char* name = file ? file->name.c_str() : "";
    // The host error is an extra pair in the argument list, hence two calls. The first has no
    // return after it: posting does not come back, which the noreturn declaration relies on.
    if (os_error != 0)
        ERRS_post_error(qel_io_error,
                        {STATUS_ARG_STRING, STATUS_word(operation), STATUS_ARG_STRING, STATUS_word(name),
                         STATUS_ARG_CODE, code, STATUS_ARG_UNIX, os_error, STATUS_ARG_CODE, qel_sort_err});
    ERRS_post_error(qel_io_error, {STATUS_ARG_STRING, STATUS_word(operation), STATUS_ARG_STRING, STATUS_word(name),
                                   STATUS_ARG_CODE, code, STATUS_ARG_CODE, qel_sort_err});
}

void SORTER_set_transfer_for_tests(ScratchTransfer hook) { transfer_hook.store(hook); }

void SORTER_set_unnamed_files_for_tests(bool unnamed) { unnamed_files.store(unnamed); }

}  // namespace Kolvane
