// eventlog.cpp: event sources over the append-only file "eventlog": one
// escaped, tab-separated line per entry, written with a single write.
#include "platform/eventlog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string_view>

#include "platform/log_file.h"
#include "platform/platform_dir.h"

namespace Kolvane::plat {

namespace {

// Turns each reported event into one escaped, tab-separated line appended to a shared log file,
// and parses that file back into entries. open() has to succeed before report(), because it makes
// sure the directory exists and keeps the descriptor and source name that report() puts to use.
// Only the source and the strings are escaped; the other fields are generated here and cannot
// contain a separator. read_event_log() needs no open source: it splits each line at raw tabs
// first and unescapes afterwards, so a tab inside a string cannot split its field.
void append_escaped(std::string* out, std::string_view text) {
    for (char c : text) {
        switch (c) {
        case '\\': *out += "\\\\"; break;
        case '\t': *out += "\\t"; break;
        case '\n': *out += "\\n"; break;
        case '\r': *out += "\\r"; break;
        default: *out += c;
        }
    }
}

// Decodes in one pass from left to right, so a backslash that was itself escaped is used up before
// the next character is looked at: backslash, backslash, t gives a backslash and a "t", not a tab.
std::string unescaped(std::string_view text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        // A lone backslash at the very end is kept as it is; the length test also keeps ++i below
        // from stepping past the text.
        if (text[i] != '\\' || i + 1 == text.size()) {
            out += text[i];
            continue;
        }
        switch (text[++i]) {
        case 't': out += '\t'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case '\\': out += '\\'; break;
        // An unknown escape keeps both characters, so "\x" reads back as "\x".
        default:
            out += '\\';
            out += text[i];
        }
    }
    return out;
}

std::string utc_now() {
    const std::time_t now = std::time(nullptr);
    std::tm parts{};
    ::gmtime_r(&now, &parts);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
    return text;
}

int open_log(OsError* error) {
    const std::string path = platform_path("eventlog");
    const int flags = O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC;
    // O_EXCL makes this open succeed only when it creates the file, so the mode is set just once
    // and the mode of an existing log is left alone.
    int fd = ::open(path.c_str(), flags | O_CREAT | O_EXCL, 0660);
    if (fd >= 0) {
        ::fchmod(fd, 0660);  // the umask must not keep the group out
        return fd;
    }
    // The log already exists, so open it without O_CREAT. Any other errno skips this and reaches
    // set_last_error(), which reads errno and so must follow the failed open directly.
    if (errno == EEXIST)
        fd = ::open(path.c_str(), flags);
    if (fd < 0)
        set_last_error(error);
    return fd;
}

}  // namespace

const char* event_type_name(EventType type) {
    switch (type) {
    case EventType::error: return "error";
    case EventType::warning: return "warning";
    case EventType::information: return "information";
    case EventType::audit_success: return "audit_success";
    case EventType::audit_failure: return "audit_failure";
    }
    return "information";
}

EventSource::~EventSource() {
    close();
}

bool EventSource::open(const char* source, OsError* error) {
    // Releases an earlier descriptor so that reopening does not leak it. A failed open therefore
    // leaves the source closed even if it was open before.
    close();
    if (test_fail("evlog_open")) {
        if (error)
            *error = OsError{Cond::access_denied, EACCES};
        return false;
    }
    if (!ensure_platform_dir(error))
        return false;
    fd_ = open_log(error);
    if (fd_ < 0)
        return false;
    source_ = source ? source : "";
    return true;
}

void EventSource::close() {
    if (fd_ >= 0)
        ::close(fd_);
    // Forgetting the number makes a second close() harmless, such as the destructor's after an
    // explicit one; the host may have reused the number by then.
    fd_ = -1;
}

bool EventSource::report(EventType type, uint16_t category, uint32_t id,
                         const std::vector<std::string>& strings, OsError* error) {
    if (fd_ < 0) {
        if (error)
            *error = OsError{Cond::invalid, EBADF};
        return false;
    }
    if (test_fail("evlog_report")) {
        if (error)
            *error = OsError{Cond::io, EIO};
        return false;
    }
    // The whole entry is built in memory first. Category 2, id 7, a warning from "svc" with one
    // string holding a, tab, b ends in the fields svc, warning, 2, 7 and a\tb, the last with a
    // written-out backslash and t.
    std::string line = utc_now();
    line += '\t';
    line += std::to_string(static_cast<long>(::getpid()));
    line += '\t';
    append_escaped(&line, source_);
    line += '\t';
    line += event_type_name(type);
    line += '\t';
    line += std::to_string(category);
    line += '\t';
    line += std::to_string(id);
    for (const std::string& text : strings) {
        line += '\t';
        append_escaped(&line, text);
    }
    line += '\n';

    // One write per entry: with O_APPEND the kernel places it at the end as
    // a whole.  A short write (a full disk) finishes what it can.
    return write_all(fd_, line.data(), line.size(), error);
}

bool read_event_log(std::vector<EventEntry>* entries, OsError* error) {
    entries->clear();
    const std::string path = platform_path("eventlog");
    FILE* file = std::fopen(path.c_str(), "re");
    if (!file) {
        if (errno == ENOENT)
            return true;
        set_last_error(error);
        return false;
    }
    std::string line;
    int c;
    // Parses the collected line. The views in fields point into line, so everything kept is copied
    // into the entry before the caller clears line.
    auto take = [&]() {
        std::vector<std::string_view> fields;
        std::string_view rest(line);
        for (;;) {
            const size_t tab = rest.find('\t');
            // Without a further tab, find() gives npos and substr() takes the whole rest, which is
            // the last field. Empty fields are kept, so an empty source does not shift the ones
            // after it.
            fields.push_back(rest.substr(0, tab));
            if (tab == std::string_view::npos)
                break;
            rest.remove_prefix(tab + 1);
        }
        if (fields.size() < 6)
            return;
        EventEntry entry;
        entry.time = std::string(fields[0]);
        entry.pid = std::strtol(std::string(fields[1]).c_str(), nullptr, 10);
        entry.source = unescaped(fields[2]);
        entry.type = std::string(fields[3]);
        entry.category = std::strtoul(std::string(fields[4]).c_str(), nullptr, 10);
        entry.id = std::strtoul(std::string(fields[5]).c_str(), nullptr, 10);
        for (size_t i = 6; i < fields.size(); ++i)
            entry.strings.push_back(unescaped(fields[i]));
        entries->push_back(std::move(entry));
    };
    while ((c = std::fgetc(file)) != EOF) {
        if (c == '\n') {
            take();
            line.clear();
        } else {
            line += static_cast<char>(c);
        }
    }
    // A last line without its LF is still parsed, and dropped only if it has too few fields.
    if (!line.empty())
        take();
    std::fclose(file);
    return true;
}

}  // namespace Kolvane::plat
