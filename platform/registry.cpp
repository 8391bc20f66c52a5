// registry.cpp: the registry file: parsing its lines, looking values up
// case-blind, and rewriting it under flock with an atomic rename.
#include "platform/registry.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/platform_dir.h"

namespace Kolvane::plat::registry {

namespace {

constexpr char kListSeparator = '\0';
// The widest mode of the file: the server's user and group only.
constexpr mode_t kRegistryMode = 0660;

const char* hive_name(Hive hive) {
    switch (hive) {
    case Hive::local_machine:
        return "HKLM";
    }
    return "HKLM";
}

char upper(char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

bool same_blind(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (upper(a[i]) != upper(b[i]))
            return false;
    return true;
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

// The section name of a key: "HKLM\" and the key path with "/" read as "\".
std::string section_of(Hive hive, const char* key) {
    std::string section = hive_name(hive);
    section += '\\';
    std::string_view path(key ? key : "");
    while (!path.empty() && (path.front() == '\\' || path.front() == '/'))
        path.remove_prefix(1);
    for (char c : path)
        section += c == '/' ? '\\' : c;
    while (section.back() == '\\')
        section.pop_back();
    return section;
}

std::string unescape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c != '\\' || i + 1 == text.size()) {
            out += c;
            continue;
        }
        const char next = text[i + 1];
        switch (next) {
        case '\\': out += '\\'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case '0': out += kListSeparator; break;
        case '=': case '[': case '#': case ';': out += next; break;
        default:
            out += c;  // not an escape: the backslash is itself
            continue;
        }
        ++i;
    }
    return out;
}

std::string escape(std::string_view text, bool is_name) {
    std::string out;
    out.reserve(text.size() + 8);
    for (char c : text) {
        switch (c) {
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case kListSeparator: out += "\\0"; break;
        case '=': case '[': case '#': case ';':
            if (is_name)
                out += '\\';
            out += c;
            break;
        default: out += c;
        }
    }
    return out;
}

// One line of the file as read, kept verbatim for rewriting.
struct Line {
    enum class Kind : uint8_t { other, section_line, value_line };
    Kind kind = Kind::other;
    std::string text;     // the line without its end
    std::string section;  // section: its name
    std::string name;     // value: its name, unescaped
    std::string type;     // value: "sz", "multi", "dword", ...
    std::string payload;  // value: the text after "type:", still escaped
};

// Position of the first "=" of a line that no "\" escapes, or npos.
size_t unescaped_equals(std::string_view line) {
    for (size_t i = 0; i < line.size(); ++i) {
        if (line[i] == '\\' && i + 1 < line.size())
            ++i;
        else if (line[i] == '=')
            return i;
    }
    return std::string_view::npos;
}

Line parse_line(std::string_view raw) {
    if (!raw.empty() && raw.back() == '\r')
        raw.remove_suffix(1);
    Line line;
    line.text = std::string(raw);
    const std::string_view text = trim(raw);
    if (text.empty() || text.front() == '#' || text.front() == ';')
        return line;
    if (text.front() == '[') {
        if (text.back() == ']' && text.size() >= 2) {
            line.kind = Line::Kind::section_line;
            line.section = std::string(trim(text.substr(1, text.size() - 2)));
        }
        return line;
    }
    const size_t equals = unescaped_equals(text);
    if (equals == std::string_view::npos)
        return line;
    const std::string_view rest = trim(text.substr(equals + 1));
    const size_t colon = rest.find(':');
    if (colon == std::string_view::npos)
        return line;
    line.kind = Line::Kind::value_line;
    line.name = unescape(trim(text.substr(0, equals)));
    line.type = std::string(trim(rest.substr(0, colon)));
    // The payload runs to the end of the line as written: blanks at its end
    // belong to the value.
    const size_t start = static_cast<size_t>(rest.data() - raw.data()) + colon + 1;
    line.payload = std::string(raw.substr(start));
    return line;
}

std::vector<Line> parse(const std::string& content) {
    std::vector<Line> lines;
    size_t start = 0;
    while (start < content.size()) {
        size_t end = content.find('\n', start);
        if (end == std::string::npos)
            end = content.size();
        lines.push_back(parse_line(std::string_view(content).substr(start, end - start)));
        start = end + 1;
    }
    return lines;
}

// Reads the whole file; a missing file is empty.  -> false with *error set
// when it exists but cannot be read.
bool read_file(const std::string& path, std::string* content, OsError* error) {
    content->clear();
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT)
            return true;
        set_last_error(error);
        return false;
    }
    char buffer[8192];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            set_last_error(error);
            ::close(fd);
            return false;
        }
        if (n == 0)
            break;
        content->append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    return true;
}

bool load(std::vector<Line>* lines, OsError* error) {
    std::string content;
    if (!read_file(platform_path("registry"), &content, error))
        return false;
    *lines = parse(content);
    return true;
}

// Index of the section line of a key, or -1.
long find_section(const std::vector<Line>& lines, const std::string& section) {
    for (size_t i = 0; i < lines.size(); ++i)
        if (lines[i].kind == Line::Kind::section_line && same_blind(lines[i].section, section))
            return static_cast<long>(i);
    return -1;
}

// Index of a value line within the section that starts at `at`, or -1.  A
// second line of the same name is ignored: the first one counts.
long find_value(const std::vector<Line>& lines, long at, const char* name) {
    const std::string_view wanted(name ? name : "");
    for (size_t i = static_cast<size_t>(at) + 1; i < lines.size(); ++i) {
        if (lines[i].kind == Line::Kind::section_line)
            break;
        if (lines[i].kind == Line::Kind::value_line && same_blind(lines[i].name, wanted))
            return static_cast<long>(i);
    }
    return -1;
}

void fail(OsError* error, Cond cond, int sys) {
    if (error)
        *error = OsError{cond, sys};
}

// Looks up a value of the given type.  -> its line, or null with *error set.
const Line* lookup(const std::vector<Line>& lines, Hive hive, const char* key, const char* name,
                   const char* type, OsError* error) {
    const long section = find_section(lines, section_of(hive, key));
    const long at = section < 0 ? -1 : find_value(lines, section, name);
    if (at < 0) {
        fail(error, Cond::not_found, ENOENT);
        return nullptr;
    }
    const Line& line = lines[static_cast<size_t>(at)];
    if (!same_blind(line.type, type)) {
        fail(error, Cond::invalid, EINVAL);
        return nullptr;
    }
    return &line;
}

bool write_all(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// Writes the new content beside the file and renames it into place.
bool replace_file(const std::string& content, OsError* error) {
    const std::string path = platform_path("registry");
    const std::string temp = platform_path("registry.tmp");
    // A writer that died may have left its temporary file; under the lock no
    // one else is using it.
    if (::unlink(temp.c_str()) != 0 && errno != ENOENT) {
        set_last_error(error);
        return false;
    }
    // The settings are the server's and its group's: 0660 for a new file,
    // and an existing file's mode kept, never widened (no bits for others).
    mode_t mode = kRegistryMode;
    struct stat existing;
    if (::lstat(path.c_str(), &existing) == 0 && S_ISREG(existing.st_mode))
        mode = existing.st_mode & kRegistryMode;
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        set_last_error(error);
        return false;
    }
    bool ok = ::fchmod(fd, mode) == 0 && write_all(fd, content) && ::fsync(fd) == 0;
    if (!ok)
        set_last_error(error);
    if (::close(fd) != 0 && ok) {
        set_last_error(error);
        ok = false;
    }
    if (ok && ::rename(temp.c_str(), path.c_str()) != 0) {
        set_last_error(error);
        ok = false;
    }
    if (!ok) {
        ::unlink(temp.c_str());
        return false;
    }
    const std::string root = platform_dir();
    const int dir = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);  // best effort: the rename is already visible
        ::close(dir);
    }
    return true;
}

// Holds the writers' lock file locked for its lifetime.
class WriterLock {
public:
    explicit WriterLock(OsError* error) {
        const std::string path = platform_path("registry.lock");
        fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0660);
        if (fd_ < 0) {
            set_last_error(error);
            return;
        }
        int rc;
        do
            rc = ::flock(fd_, LOCK_EX);
        while (rc != 0 && errno == EINTR);
        if (rc != 0) {
            set_last_error(error);
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~WriterLock() {
        if (fd_ >= 0)
            ::close(fd_);  // releases the lock
    }
    WriterLock(const WriterLock&) = delete;
    WriterLock& operator=(const WriterLock&) = delete;
    bool held() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

}  // namespace

bool read_text(Hive hive, const char* key, const char* name, size_t max_size, std::string* value,
               OsError* error) {
    std::vector<Line> lines;
    if (!load(&lines, error))
        return false;
    const Line* line = lookup(lines, hive, key, name, "sz", error);
    if (!line)
        return false;
    std::string text = unescape(line->payload);
    if (text.size() >= max_size) {
        fail(error, Cond::invalid, ERANGE);
        return false;
    }
    *value = std::move(text);
    return true;
}

bool read_list(Hive hive, const char* key, const char* name, std::vector<std::string>* items,
               OsError* error) {
    std::vector<Line> lines;
    if (!load(&lines, error))
        return false;
    const Line* line = lookup(lines, hive, key, name, "multi", error);
    if (!line)
        return false;
    items->clear();
    const std::string text = unescape(line->payload);
    if (text.empty())
        return true;
    size_t start = 0;
    for (;;) {
        const size_t end = text.find(kListSeparator, start);
        items->push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    return true;
}

bool value_names(Hive hive, const char* key, std::vector<std::string>* names, OsError* error) {
    std::vector<Line> lines;
    if (!load(&lines, error))
        return false;
    const long section = find_section(lines, section_of(hive, key));
    if (section < 0) {
        fail(error, Cond::not_found, ENOENT);
        return false;
    }
    names->clear();
    for (size_t i = static_cast<size_t>(section) + 1; i < lines.size(); ++i) {
        if (lines[i].kind == Line::Kind::section_line)
            break;
        if (lines[i].kind != Line::Kind::value_line)
            continue;
        bool seen = false;
        for (const std::string& earlier : *names)
            seen = seen || same_blind(earlier, lines[i].name);
        if (!seen)
            names->push_back(lines[i].name);
    }
    return true;
}

bool write_text(Hive hive, const char* key, const char* name, const char* value, OsError* error) {
    const std::string section = section_of(hive, key);
    if (section.find_first_of("]\r\n") != std::string::npos) {
        fail(error, Cond::invalid, EINVAL);
        return false;
    }
    if (!ensure_platform_dir(error))
        return false;
    WriterLock lock(error);
    if (!lock.held())
        return false;
    std::vector<Line> lines;
    if (!load(&lines, error))
        return false;

    const std::string text = escape(name ? name : "", true) + " = sz:" + escape(value ? value : "", false);
    long at = find_section(lines, section);
    if (at < 0) {
        if (!lines.empty() && !trim(lines.back().text).empty())
            lines.push_back(parse_line(""));
        lines.push_back(parse_line("[" + section + "]"));
        lines.push_back(parse_line(text));
    } else if (const long found = find_value(lines, at, name); found >= 0) {
        lines[static_cast<size_t>(found)] = parse_line(text);
    } else {
        // After the section's last value, so that its trailing blank lines
        // still separate it from the next section.
        size_t insert = static_cast<size_t>(at) + 1;
        for (size_t i = insert; i < lines.size() && lines[i].kind != Line::Kind::section_line; ++i)
            if (lines[i].kind == Line::Kind::value_line)
                insert = i + 1;
        lines.insert(lines.begin() + static_cast<long>(insert), parse_line(text));
    }

    std::string content;
    for (const Line& line : lines) {
        content += line.text;
        content += '\n';
    }
    return replace_file(content, error);
}

}  // namespace Kolvane::plat::registry
