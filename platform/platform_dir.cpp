// platform_dir.cpp: the KO_PLATFORM_DIR root, its run/ folders made on
// demand with mode 0770, and the KO_PLATFORM_FAIL list.
#include "platform/platform_dir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace Kolvane::plat {

namespace {

constexpr const char* kDefaultRoot = "/var/lib/kolvane";

// Creates a folder with mode 0770 exactly, or accepts the one there.  With
// follow false, the name must be a real directory, never a symbolic link.
bool make_folder(const std::string& path, bool follow, OsError* error) {
    if (::mkdir(path.c_str(), 0770) == 0) {
        // mkdir applies the umask; the run folders are shared with the group.
        if (::chmod(path.c_str(), 0770) != 0) {
            set_last_error(error);
            return false;
        }
        return true;
    }
    if (errno != EEXIST) {
        set_last_error(error);
        return false;
    }
    struct stat st;
    const int rc = follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
    if (rc != 0) {
        set_last_error(error);
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        if (error)
            *error = OsError{Cond::invalid, S_ISLNK(st.st_mode) ? ELOOP : ENOTDIR};
        return false;
    }
    return true;
}

}  // namespace

std::string platform_dir() {
    const char* value = std::getenv("KO_PLATFORM_DIR");
    std::string root = value && value[0] ? value : kDefaultRoot;
    for (char& c : root)
        if (c == '\\')
            c = '/';
    if (root.back() != '/')
        root += '/';
    return root;
}

std::string platform_path(const char* name) {
    return platform_dir() + name;
}

bool ensure_platform_dir(OsError* error) {
    std::string root = platform_dir();
    if (root.size() > 1)
        root.pop_back();
    return make_folder(root, true, error);
}

std::string ensure_run_dir(const char* sub, OsError* error) {
    if (!ensure_platform_dir(error))
        return {};
    std::string path = platform_path("run");
    if (!make_folder(path, false, error))
        return {};
    path += '/';
    if (sub && sub[0]) {
        if (std::strchr(sub, '/') || std::strcmp(sub, "..") == 0 || std::strcmp(sub, ".") == 0) {
            if (error)
                *error = OsError{Cond::invalid, EINVAL};
            return {};
        }
        path += sub;
        if (!make_folder(path, false, error))
            return {};
        path += '/';
    }
    return path;
}

std::string ensure_run_folders(const std::string& path, OsError* error) {
    std::string folder = ensure_run_dir(nullptr, error);
    size_t at = 0;
    while (!folder.empty() && at <= path.size()) {
        const size_t end = std::min(path.find('/', at), path.size());
        const std::string_view part(path.data() + at, end - at);
        if (part.empty() || part == "." || part == "..") {
            if (error)
                *error = OsError{Cond::invalid, EINVAL};
            return {};
        }
        folder.append(part);
        if (!make_folder(folder, false, error))
            return {};
        folder += '/';
        at = end + 1;
    }
    return folder;
}

bool test_fail(const char* name) {
    const char* list = std::getenv("KO_PLATFORM_FAIL");
    if (!list || !name || !name[0])
        return false;
    const std::string_view wanted(name);
    std::string_view rest(list);
    while (!rest.empty()) {
        const size_t comma = rest.find(',');
        std::string_view item = rest.substr(0, comma);
        while (!item.empty() && item.front() == ' ')
            item.remove_prefix(1);
        while (!item.empty() && item.back() == ' ')
            item.remove_suffix(1);
        if (item == wanted)
            return true;
        if (comma == std::string_view::npos)
            break;
        rest.remove_prefix(comma + 1);
    }
    return false;
}

}  // namespace Kolvane::plat
