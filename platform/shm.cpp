// shm.cpp: named areas over object files, and the data files of growing
// regions: open with O_NOFOLLOW, size, set the end, map shared, flush.
#include "platform/shm.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/file.h"
#include "platform/platform_dir.h"

namespace Kolvane::plat {

namespace {

size_t whole_pages(size_t length) {
    const auto page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    return (length + page - 1) / page * page;
}

bool hooked_failure(const char* name, OsError* error) {
    if (!test_fail(name))
        return false;
    if (error)
        *error = OsError{Cond::access_denied, EACCES};
    return true;
}

}  // namespace

bool SharedArea::open(const char* name, size_t length, ObjectOpen how, bool* existed, OsError* error) {
    if (existed)
        *existed = false;
    if (hooked_failure("area_open", error))
        return false;
    if (!name || !name[0]) {
        if (error)
            *error = OsError{Cond::invalid, EINVAL};
        return false;
    }
    return file_.open("area", name, length ? whole_pages(length) : 0, how, nullptr, nullptr, existed, error);
}

void SharedArea::close() { file_.close(); }

bool RegionFile::open(const std::string& path, bool* created, OsError* error) {
    close();
    if (created)
        *created = false;
    if (hooked_failure("region_open", error))
        return false;
    bool made = false;
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0660);
    if (fd >= 0)
        made = true;
    else if (errno == EEXIST)
        fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        set_last_error(error);
        return false;
    }
    int sys = 0;
    struct stat st;
    if (made && ::fchmod(fd, 0660) != 0)
        sys = errno;
    else if (::fstat(fd, &st) != 0)
        sys = errno;
    else if (!S_ISREG(st.st_mode))
        sys = EINVAL;
    if (sys != 0) {
        ::close(fd);
        if (made)
            ::unlink(path.c_str());
        if (error)
            *error = OsError{cond_of(sys), sys};
        return false;
    }
    fd_ = fd;
    if (created)
        *created = made;
    return true;
}

void RegionFile::close() {
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
}

int64_t RegionFile::size(OsError* error) const {
    struct stat st;
    if (fd_ < 0 || ::fstat(fd_, &st) != 0) {
        if (error)
            *error = fd_ < 0 ? OsError{Cond::invalid, EBADF} : last_error();
        return -1;
    }
    return static_cast<int64_t>(st.st_size);
}

bool RegionFile::set_length(uint64_t length, OsError* error) {
    if (hooked_failure("region_set_length", error))
        return false;
    const int64_t current = size(error);
    if (current < 0)
        return false;
    // A longer file gets its disk space now, so that a full disk fails the
    // growth here rather than a process's first write to the new pages.
    if (length >= static_cast<uint64_t>(current))
        return reserve_file_space(fd_, length, error);
    int rc;
    do {
        rc = ::ftruncate(fd_, static_cast<off_t>(length));
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        set_last_error(error);
        return false;
    }
    return true;
}

void* RegionFile::map(size_t length, OsError* error) {
    if (hooked_failure("region_map", error))
        return nullptr;
    if (length == 0) {
        if (error)
            *error = OsError{Cond::invalid, EINVAL};
        return nullptr;
    }
    const int64_t current = size(error);
    if (current < 0)
        return nullptr;
    if (static_cast<uint64_t>(current) < length && !set_length(length, error))
        return nullptr;
    void* view = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
    if (view == MAP_FAILED) {
        set_last_error(error);
        return nullptr;
    }
    return view;
}

bool ensure_region_directory(const std::string& path, OsError* error) {
    if (path.empty())
        return true;
    std::string partial;
    size_t at = 0;
    while (at <= path.size()) {
        size_t next = path.find('/', at);
        if (next == std::string::npos)
            next = path.size();
        partial = path.substr(0, next);
        at = next + 1;
        if (partial.empty())
            continue;  // the root
        struct stat st;
        if (::stat(partial.c_str(), &st) == 0) {
            if (!S_ISDIR(st.st_mode)) {
                if (error)
                    *error = OsError{Cond::invalid, ENOTDIR};
                return false;
            }
            continue;
        }
        if (::mkdir(partial.c_str(), 0770) == 0) {
            // mkdir applies the umask; the folder is shared with the group.
            if (::chmod(partial.c_str(), 0770) != 0) {
                set_last_error(error);
                return false;
            }
        } else if (errno != EEXIST) {
            set_last_error(error);
            return false;
        }
    }
    return true;
}

bool flush_view(void* view, size_t length, OsError* error) {
    if (!view)
        return true;
    if (::msync(view, length, MS_SYNC) != 0) {
        set_last_error(error);
        return false;
    }
    return true;
}

void unmap_view(void* view, size_t length) {
    if (view)
        ::munmap(view, length);
}

}  // namespace Kolvane::plat
