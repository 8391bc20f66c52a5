// path.cpp: program, current and temporary directories on POSIX, and the
// text-only resolution of absolute paths.
#include "platform/path.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace Kolvane::plat {

namespace {

// Brings paths into one form by text alone and asks the system for the few it cannot work out.
// Input paths are first copied with their backslashes turned, and the current and temporary
// directories get a closing slash, so a name can be appended directly. absolute_path leans on
// current_directory for relative names, and program_directory cuts the result of program_path. A
// failed system call comes back as an empty string, with the reason in error.
std::string with_slashes(std::string_view path) {
    std::string text(path);
    for (char& c : text)
        if (c == '\\')
            c = '/';
    return text;
}

std::string with_trailing_slash(std::string text) {
    if (text.empty() || text.back() != '/')
        text += '/';
    return text;
}

}  // namespace

std::string program_path(OsError* error) {
    // readlink does not say whether it cut the name: grow until it fits.
    std::vector<char> buffer(256);
    for (;;) {
        const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
        if (n < 0) {
            set_last_error(error);
            return {};
        }
        if (static_cast<size_t>(n) < buffer.size())
            return std::string(buffer.data(), static_cast<size_t>(n));
        // A result that fills the buffer may be cut, so it counts as too long. The buffer doubles
        // from 256 up to 65536 bytes; a name that fills even that is refused.
        if (buffer.size() >= (1u << 16)) {
            if (error)
                *error = error_from(ENAMETOOLONG);
            return {};
        }
        buffer.resize(buffer.size() * 2);
    }
}

std::string program_directory(OsError* error) {
    const std::string program = program_path(error);
    if (program.empty())
        return {};
    return directory_of(program);
}

std::string current_directory(OsError* error) {
    std::vector<char> buffer(256);
    for (;;) {
        if (::getcwd(buffer.data(), buffer.size()))
            return with_trailing_slash(buffer.data());
        // ERANGE alone means the buffer was too small; a larger one would not cure other errors.
        if (errno != ERANGE || buffer.size() >= (1u << 16)) {
            set_last_error(error);
            return {};
        }
        buffer.resize(buffer.size() * 2);
    }
}

std::string temp_directory() {
    const char* directory = std::getenv("TMPDIR");
    if (directory && directory[0])
        return with_trailing_slash(with_slashes(directory));
    return "/tmp/";
}

std::string directory_of(std::string_view path) {
    const std::string text = with_slashes(path);
    const size_t last = text.rfind('/');
    if (last == std::string::npos)
        return {};
    return text.substr(0, last + 1);
}

std::string absolute_path(std::string_view path, OsError* error) {
    if (path.empty()) {
        if (error)
            *error = error_from(EINVAL);
        return {};
    }
    std::string text = with_slashes(path);
    if (text[0] != '/') {
        const std::string current = current_directory(error);
        if (current.empty())
            return {};
        text = current + text;
    }
    const bool trailing = text.back() == '/';

    std::vector<std::string_view> parts;
    // parts will hold views into text, so text must not change from here on.
    const std::string_view all(text);
    size_t start = 0;
    // With the current directory "/x/y/", "a\..\b/" has become "/x/y/a/../b/": "a" is pushed, ".."
    // pops it, and x, y and b remain, giving "/x/y/b/".
    while (start <= all.size()) {
        size_t end = all.find('/', start);
        if (end == std::string_view::npos)
            end = all.size();
        const std::string_view part = all.substr(start, end - start);
        if (part == "..") {
            if (!parts.empty())
                parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        start = end + 1;
    }

    std::string result = "/";
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i)
            result += '/';
        result += parts[i];
    }
    // Without the test of parts, a bare "/" would come out as "//".
    if (trailing && !parts.empty())
        result += '/';
    return result;
}

}  // namespace Kolvane::plat
