// file.cpp: files of the host on POSIX: open and create (O_CLOEXEC, O_EXCL
// for new files, O_DSYNC for write-through), pread/pwrite loops that finish
// every transfer, fdatasync, fstat for size and identity, and temporary files.
#include "platform/file.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <limits>

#include "platform/platform_dir.h"

namespace Kolvane::plat {

namespace {

// Wraps POSIX descriptor calls so that each failure comes back as false, -1 or null plus an
// optional OsError. Descriptors come from the open and create functions, which go through
// open_retrying, and belong to the caller until close_file or a successful open_stream takes them.
// Transfers carry their own offset, so the descriptor's file position plays no part. Names passed
// to test_fail simulate a full disk, a refused open or a missing fallocate.
constexpr size_t kZeroBlock = 65536;

int open_flags(FileAccess access) {
    int flags = (access.write ? O_RDWR : O_RDONLY) | O_CLOEXEC;
    if (access.write_through)
        flags |= O_DSYNC;
    return flags;
}

// A signal can interrupt open before it has done anything, so the call is repeated. On failure
// errno is left as open set it, and callers read it straight away. The mode matters only when
// flags create a file.
int open_retrying(const char* path, int flags, unsigned mode) {
    int fd;
    do {
        fd = ::open(path, flags, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// For failures whose number is chosen here or returned by a call, where errno would not hold the
// reason.
void set_error(OsError* error, int sys) {
    if (error)
        *error = error_from(sys);
}

// Writes zeros over [from, to) in whole blocks.  -> 0, or the errno.
int write_zeros(int fd, uint64_t from, uint64_t to) {
    static const char zeros[kZeroBlock] = {};
    while (from < to) {
        // Zeros for 100000 to 200000 go out as 65536 bytes and then 34464.
        const size_t count = static_cast<size_t>(std::min<uint64_t>(to - from, kZeroBlock));
        const ssize_t done = ::pwrite(fd, zeros, count, static_cast<off_t>(from));
        if (done < 0 && errno == EINTR)
            continue;
        if (done < 0)
            return errno;
        // A write that takes nothing would leave from unchanged and loop forever, so it counts as
        // a full disk.
        if (done == 0)
            return ENOSPC;
        // Advances by what was written, not by what was asked, so a short write resumes at the
        // right byte.
        from += static_cast<uint64_t>(done);
    }
    return 0;
}

}  // namespace

bool operator==(const FileIdentity& a, const FileIdentity& b) {
    return a.device == b.device && a.inode == b.inode;
}

int open_file(const char* path, FileAccess access, OsError* error) {
    if (access.write && test_fail("file_open_write")) {
        set_error(error, EACCES);
        return -1;
    }
    const int fd = open_retrying(path, open_flags(access), 0);
    if (fd < 0)
        set_last_error(error);
    return fd;
}

int create_file(const char* path, bool overwrite, FileAccess access, OsError* error) {
    // access is a copy, so this forces read-write even for a caller that asked for read only, and
    // O_TRUNC is then used with a writable descriptor.
    access.write = true;
    const int flags = open_flags(access) | O_CREAT | (overwrite ? O_TRUNC : O_EXCL);
    const int fd = open_retrying(path, flags, kFileCreateMode);
    if (fd < 0)
        set_last_error(error);
    return fd;
}

int reopen_file(const char* path, int fd, FileAccess access, OsError* error) {
    FileIdentity old_identity{}, new_identity{};
    if (!file_identity(fd, &old_identity, error))
        return -1;
    const int again = open_file(path, access, error);
    if (again < 0)
        return -1;
    // The comparison uses the descriptor just opened rather than a stat of the path, so the name
    // cannot change between the check and the use.
    if (!file_identity(again, &new_identity, error)) {
        // Passes null so that *error keeps the reason file_identity gave, whatever close reports.
        close_file(again, nullptr);
        return -1;
    }
    if (!(new_identity == old_identity)) {
        // The name was replaced behind the open file: writing through the
        // new descriptor would change some other file.
        close_file(again, nullptr);
        set_error(error, ENOENT);
        return -1;
    }
    return again;
}

bool read_at(int fd, void* buffer, size_t count, uint64_t offset, size_t* done, OsError* error) {
    auto* bytes = static_cast<char*>(buffer);
    size_t total = 0;
    bool ok = true;
    while (total < count) {
        const ssize_t n = ::pread(fd, bytes + total, count - total, static_cast<off_t>(offset + total));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            set_last_error(error);
            ok = false;
            break;
        }
        // End of file. Asking for 8192 bytes with 5000 left gives 5000 in *done and false, so the
        // caller can tell a short file from a failed read.
        if (n == 0) {
            set_error(error, ENODATA);
            ok = false;
            break;
        }
        total += static_cast<size_t>(n);
    }
    if (done)
        *done = total;
    return ok;
}

bool write_at(int fd, const void* buffer, size_t count, uint64_t offset, OsError* error) {
    const auto* bytes = static_cast<const char*>(buffer);
    const bool short_writes = test_fail("file_short_write");
    const bool stops = test_fail("file_write_stops");
    size_t total = 0;
    int calls = 0;
    while (total < count) {
        size_t chunk = count - total;
        // With the hook on, a write of 100 bytes puts 50 in the file, then fails here on the
        // second round.
        if (stops && calls > 0) {
            set_error(error, ENOSPC);
            return false;
        }
        // A last single byte is not halved, since a chunk of 0 would make no progress. Under
        // file_short_write, 5 bytes go out as 2, 1, 1 and 1.
        if ((short_writes || stops) && chunk > 1)
            chunk /= 2;
        ++calls;
        const ssize_t n = ::pwrite(fd, bytes + total, chunk, static_cast<off_t>(offset + total));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            set_last_error(error);
            return false;
        }
        if (n == 0) {
            set_error(error, ENOSPC);
            return false;
        }
        total += static_cast<size_t>(n);
    }
    return true;
}

bool flush_file(int fd, OsError* error) {
    int result;
    do {
        result = ::fdatasync(fd);
    } while (result != 0 && errno == EINTR);
    if (result == 0)
        return true;
    set_last_error(error);
    return false;
}

bool file_size(int fd, uint64_t* size, OsError* error) {
    struct stat status;
    if (::fstat(fd, &status) != 0) {
        set_last_error(error);
        return false;
    }
    *size = static_cast<uint64_t>(status.st_size);
    return true;
}

bool reserve_file_space(int fd, uint64_t length, OsError* error) {
    if (test_fail("file_reserve")) {
        set_error(error, ENOSPC);
        return false;
    }
    struct stat status;
    if (::fstat(fd, &status) != 0) {
        set_last_error(error);
        return false;
    }
    // The length before anything is changed: the zero-writing way starts here, and a failure cuts
    // the file back to it.
    const auto before = static_cast<uint64_t>(status.st_size);
    // posix_fallocate refuses a length of 0 with EINVAL, so an empty request succeeds before
    // reaching it.
    if (length == 0)
        return true;
    // off_t is signed; a larger length would turn negative in the casts below.
    if (length > static_cast<uint64_t>(std::numeric_limits<off_t>::max())) {
        set_error(error, EFBIG);
        return false;
    }
    // Starting from "not supported" lets the file_no_fallocate hook skip the call and fall into
    // the zero-writing way.
    int rc = EOPNOTSUPP;
    if (!test_fail("file_no_fallocate")) {
        do {
            // posix_fallocate returns its error number instead of setting errno, so the retry and
            // the tests below look at rc.
            rc = ::posix_fallocate(fd, 0, static_cast<off_t>(length));
        } while (rc == EINTR);
    }
    // A file of 10000 bytes reserved to 16384 gets 6384 zeros from offset 10000; the existing
    // bytes are not touched.
    if (rc == EOPNOTSUPP && length > before)
        rc = write_zeros(fd, before, length);
    else if (rc == EOPNOTSUPP)
        rc = 0;  // nothing past the end to write; the bytes below are the file's own
    if (rc == 0)
        return true;
    // Give back what the failed attempt added at the end.
    if (::fstat(fd, &status) == 0 && static_cast<uint64_t>(status.st_size) > before) {
        int cut;
        do {
            cut = ::ftruncate(fd, static_cast<off_t>(before));
        } while (cut != 0 && errno == EINTR);
    }
    // Reports the reservation's own failure, not the outcome of the truncation.
    set_error(error, rc);
    return false;
}

bool file_identity(int fd, FileIdentity* identity, OsError* error) {
    struct stat status;
    if (::fstat(fd, &status) != 0) {
        set_last_error(error);
        return false;
    }
    identity->device = static_cast<uint64_t>(status.st_dev);
    identity->inode = static_cast<uint64_t>(status.st_ino);
    return true;
}

bool is_read_only(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    // The access mode is a field of values, not a set of bits, and O_RDONLY is 0 on Linux, so it
    // must be masked out and compared.
    return flags >= 0 && (flags & O_ACCMODE) == O_RDONLY;
}

bool is_write_through(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    return flags >= 0 && (flags & O_DSYNC) == O_DSYNC;
}

int create_exclusive(const char* path, OsError* error) {
    const int fd = open_retrying(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        set_last_error(error);
    return fd;
}

uint64_t random_number() {
    uint64_t value = 0;
    ssize_t got;
    do {
        got = ::getrandom(&value, sizeof value, 0);
    } while (got < 0 && errno == EINTR);
    // Fewer than eight bytes count as no answer, and the partial value is overwritten below.
    if (got == static_cast<ssize_t>(sizeof value))
        return value;
    // No random source: still different in every call and process.
    static std::atomic<uint64_t> counter{0};
    const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    // The process id lands in the upper half. The counter is multiplied by an odd constant, so
    // each count gives a different product.
    value = static_cast<uint64_t>(now) ^ (static_cast<uint64_t>(::getpid()) << 32) ^
            (counter.fetch_add(1) * 0x9E3779B97F4A7C15ull);
    // Shift-xor and multiplication by an odd number are both reversible, so this mixing does not
    // merge two different values.
    value ^= value >> 31;
    value *= 0xBF58476D1CE4E5B9ull;
    return value ^ (value >> 29);
}

int create_unique(const std::string& stem, unsigned mode, std::string* path, OsError* error) {
    static constexpr char kNameCharacters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    // Leaves out the terminating null: 62 characters.
    constexpr uint64_t kCharacterCount = sizeof kNameCharacters - 1;
    std::string name;
    for (int attempt = 0; attempt < kUniqueNameTries; ++attempt) {
        uint64_t bits = random_number();
        name = stem;
        for (int i = 0; i < kUniqueNameLength; ++i) {
            // Takes base-62 digits, lowest first. For bits of 100 the first digit is 38, 'm', the
            // next is 1, 'B', and the rest are 0, giving "mBAAAA".
            name += kNameCharacters[bits % kCharacterCount];
            bits /= kCharacterCount;
        }
        // O_EXCL makes the test for an existing name and the creation one step, so two processes
        // cannot both get the same name.
        const int fd = open_retrying(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd >= 0) {
            if (path)
                *path = name;
            return fd;
        }
        // Another name helps only when this one is taken; a missing directory or a denied one
        // would fail the same way on each try.
        if (errno != EEXIST) {
            set_last_error(error);
            return -1;
        }
    }
    set_error(error, EEXIST);
    return -1;
}

int create_unnamed(const char* directory, OsError* error) {
#ifdef O_TMPFILE
    // With O_TMPFILE the path names the directory, and O_EXCL means that the file cannot be given
    // a name later with linkat.
    const int fd = open_retrying(directory, O_TMPFILE | O_RDWR | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        set_last_error(error);
    return fd;
#else
    (void)directory;
    set_error(error, EOPNOTSUPP);
    return -1;
#endif
}

bool is_name_taken(const OsError& error) {
    return error.cond == Cond::exists || error.cond == Cond::access_denied;
}

bool remove_file(const char* path, OsError* error) {
    if (::unlink(path) == 0)
        return true;
    set_last_error(error);
    return false;
}

bool close_file(int fd, OsError* error) {
    // The descriptor is gone after close, even when it reports EINTR: never
    // close it twice.
    if (::close(fd) == 0)
        return true;
    set_last_error(error);
    return false;
}

FILE* open_stream(int fd, const char* mode, OsError* error) {
    FILE* stream = ::fdopen(fd, mode);
    if (!stream)
        set_last_error(error);
    return stream;
}

}  // namespace Kolvane::plat
