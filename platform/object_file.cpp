// object_file.cpp: object files under run/obj/: file-safe names, the
// creation lock, the liveness test by flock, set-up of new and stale files,
// and removal by the last holder.
#include "platform/object_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/file.h"
#include "platform/platform_dir.h"

namespace Kolvane::plat {

namespace {

// Shares files between processes as mapped memory, with flock deciding who is still alive. An open
// takes the creation lock, gets a descriptor, tests it with a non-blocking LOCK_EX, then sets the
// file up or checks its size, maps it, and settles on LOCK_SH, which it keeps until close. Close
// takes the creation lock again and repeats the LOCK_EX test to learn whether anyone else remains.
// Both paths must keep this order, since the test means nothing while another process is halfway
// through either.
constexpr size_t kMaxSafeName = 200;
constexpr size_t kKeptWhenLong = 180;

bool safe_byte(unsigned char c, bool first) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-')
        return true;
    return c == '.' && !first;
}

int flock_retry(int fd, int operation) {
    int rc;
    do {
        rc = ::flock(fd, operation);
    } while (rc != 0 && errno == EINTR);
    return rc;
}

OsError error_of(int sys) { return OsError{cond_of(sys), sys}; }

void fail(OsError* error, int sys) {
    if (error)
        *error = error_of(sys);
}

// Holds flock(LOCK_EX) on run/obj/.lock for its lifetime (rule 4).
class CreationLock {
public:
    bool take(const std::string& folder, OsError* error) {
        const std::string path = folder + ".lock";
        fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0660);
        if (fd_ < 0) {
            set_last_error(error);
            return false;
        }
        if (flock_retry(fd_, LOCK_EX) != 0) {
            set_last_error(error);
            ::close(fd_);
            // Back to -1 so that the destructor does not close the same number twice.
            fd_ = -1;
            return false;
        }
        return true;
    }
    ~CreationLock() {
        if (fd_ >= 0)
            ::close(fd_);  // closing drops the flock
    }

private:
    int fd_ = -1;
};

std::string object_folder(OsError* error) { return ensure_run_dir("obj", error); }

}  // namespace

std::string object_safe_name(const char* name) {
    static const char hex[] = "0123456789ABCDEF";
    std::string safe;
    const std::string whole = name ? name : "";
    for (size_t i = 0; i < whole.size(); ++i) {
        const auto c = static_cast<unsigned char>(whole[i]);
        // The percent sign is not in the kept set and becomes "%25", so an escape cannot be
        // confused with plain text: "a b" gives "a%20b" and ".x" gives "%2Ex".
        if (safe_byte(c, i == 0)) {
            safe += static_cast<char>(c);
        } else {
            safe += '%';
            safe += hex[c >> 4];
            safe += hex[c & 15];
        }
    }
    if (safe.size() > kMaxSafeName) {
        // The hash runs over the raw name, so long names that share their first 180 characters
        // still get different tails unless the hashes collide. 66 spaces escape to 198 characters
        // and stay whole; 67 make 201 and are cut.
        uint64_t hash = 14695981039346656037ull;
        for (unsigned char c : whole) {
            hash ^= c;
            hash *= 1099511628211ull;
        }
        char tail[20];
        std::snprintf(tail, sizeof tail, "~%016llx", static_cast<unsigned long long>(hash));
        safe.resize(kKeptWhenLong);
        safe += tail;
    }
    return safe;
}

std::string object_file_path(const char* kind, const char* name, OsError* error) {
    const std::string folder = object_folder(error);
    if (folder.empty())
        return {};
    return folder + kind + "." + object_safe_name(name);
}

bool restrict_object_to_user(const char* kind, const char* name, uint32_t uid, OsError* error) {
    const std::string path = object_file_path(kind, name, error);
    if (path.empty())
        return false;
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        set_last_error(error);
        return false;
    }
    struct stat info;
    bool done = ::fstat(fd, &info) == 0;
    if (done && !S_ISREG(info.st_mode)) {
        ::close(fd);
        if (error) {
            error->cond = Cond::invalid;
            error->sys = EINVAL;
        }
        return false;
    }
    // The owner is changed only when it differs, so an owner narrowing its own file needs no right
    // to give files away. The chain stops at the first failure, leaving its errno for
    // set_last_error.
    done = done && (info.st_uid == uid || ::fchown(fd, uid, static_cast<gid_t>(-1)) == 0) && ::fchmod(fd, 0600) == 0;
    if (!done)
        set_last_error(error);
    ::close(fd);
    return done;
}

bool ObjectFile::open(const char* kind, const char* name, size_t length, ObjectOpen how, ObjectSetUp set_up,
                      void* argument, bool* existed, OsError* error) {
    // An earlier hold must go before the creation lock is taken: closing it takes that lock
    // through a descriptor of its own, and would wait forever on one held here.
    close();
    if (existed)
        *existed = false;
    const std::string folder = object_folder(error);
    if (folder.empty())
        return false;
    const std::string path = folder + kind + "." + object_safe_name(name);

    CreationLock creation;
    if (!creation.take(folder, error))
        return false;

    int fd = -1;
    bool created = false;
    if (how == ObjectOpen::open_existing) {
        fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    } else {
        // O_EXCL tells a new file from one already there. created then decides whether the mode is
        // set below and whether give_up may remove the name.
        fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0660);
        if (fd >= 0)
            created = true;
        else if (errno == EEXIST)
            fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    }
    if (fd < 0) {
        set_last_error(error);
        return false;
    }
    // errno is passed as an argument, so it is read before ::close can change it. A file that was
    // there before this call keeps its name.
    auto give_up = [&](int sys) {
        ::close(fd);
        if (created)
            ::unlink(path.c_str());
        fail(error, sys);
        return false;
    };
    if (created && ::fchmod(fd, 0660) != 0)
        return give_up(errno);
    struct stat st;
    if (::fstat(fd, &st) != 0)
        return give_up(errno);
    if (!S_ISREG(st.st_mode))
        return give_up(EINVAL);

    bool live = false;
    // Success means no other open file holds the shared lock, and the exclusive lock then stays
    // through the set-up. EWOULDBLOCK means at least one holder lives.
    if (flock_retry(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK)
            return give_up(errno);
        live = true;
    }

    size_t map_length = length;
    if (!live) {
        // New, or stale: nobody holds it, so set it up anew.
        if (how == ObjectOpen::open_existing) {
            ::unlink(path.c_str());
            ::close(fd);
            fail(error, ENOENT);
            return false;
        }
        if (length == 0)
            return give_up(EINVAL);
        // Cutting to nothing discards what dead holders left, so the space added next reads as
        // zeros.
        if (::ftruncate(fd, 0) != 0)
            return give_up(errno);
        // Disk space now, so that a full disk fails the open rather than the
        // first write to the view.
        OsError reserved;
        if (!reserve_file_space(fd, length, &reserved))
            return give_up(reserved.sys);
    } else {
        if (how == ObjectOpen::create_new) {
            ::close(fd);
            fail(error, EEXIST);
            return false;
        }
        // A mapping longer than the file would fault when touched past its end. With a live file
        // of 4096 bytes, length 8192 fails, 1024 maps 1024 and 0 maps all 4096.
        if (st.st_size <= 0 || (length != 0 && static_cast<uint64_t>(st.st_size) < length)) {
            ::close(fd);
            fail(error, EINVAL);
            return false;
        }
        if (length == 0)
            map_length = static_cast<size_t>(st.st_size);
    }

    void* view = ::mmap(nullptr, map_length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (view == MAP_FAILED)
        return give_up(errno);
    if (!live) {
        if (set_up)
            set_up(view, map_length, argument);
    }
    // Join the holders.  For the setter-up this turns LOCK_EX into LOCK_SH,
    // which flock does by dropping and retaking; the creation lock keeps
    // every other opener from testing the file in between.
    if (flock_retry(fd, LOCK_SH) != 0) {
        const int sys = errno;
        ::munmap(view, map_length);
        return give_up(sys);
    }
    fd_ = fd;
    view_ = view;
    length_ = map_length;
    opener_ = static_cast<long>(::getpid());
    path_ = path;
    if (existed)
        *existed = live;
    return true;
}

// when_last runs after the view has been dropped, so it cannot reach the object through view().
void ObjectFile::close(void (*when_last)(void* argument), void* argument) {
    if (fd_ < 0)
        return;
    if (view_ && !keep_view_)
        ::munmap(view_, length_);
    view_ = nullptr;
    keep_view_ = false;
    length_ = 0;
    if (opener_ != static_cast<long>(::getpid())) {
        // Inherited through fork: the flock belongs to the parent's open
        // file as well, so this process must not judge who else holds it.
        ::close(fd_);
        fd_ = -1;
        return;
    }
    const std::string folder = path_.substr(0, path_.rfind('/') + 1);
    CreationLock creation;
    const bool locked = creation.take(folder, nullptr);
    // This asks to turn the object's own LOCK_SH into LOCK_EX, granted when no other open file
    // holds the lock. Without the creation lock the test is skipped and the file stays, to be
    // found stale later.
    if (locked && flock_retry(fd_, LOCK_EX | LOCK_NB) == 0) {
        // The last holder: remove the name, unless it already names another
        // file (set up anew after this one was judged stale).
        struct stat mine, named;
        if (::fstat(fd_, &mine) == 0 && ::lstat(path_.c_str(), &named) == 0 && mine.st_dev == named.st_dev &&
            mine.st_ino == named.st_ino) {
            if (when_last)
                when_last(argument);
            ::unlink(path_.c_str());
        }
    }
    ::close(fd_);
    fd_ = -1;
    path_.clear();
}

}  // namespace Kolvane::plat
