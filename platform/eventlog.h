// eventlog.h: the host's event log: a program opens an event source under
// its name and reports entries (type, category, id, strings) to the file
// "eventlog" under the platform root.
#pragma once

// File format: one line per entry, fields separated by tabs, the line ended
// by LF; each entry is appended with one write on a descriptor opened with
// O_APPEND, so entries of several processes never mix.
//
//   field  content
//   1      time, UTC, "YYYY-MM-DDTHH:MM:SSZ"
//   2      process id, decimal
//   3      source name
//   4      type: "error", "warning", "information", "audit_success" or
//          "audit_failure"
//   5      category, decimal
//   6      event id, decimal
//   7...   the strings, one field each (none when there are none)
//
// In the source and the strings "\" is written "\\", a tab "\t", LF "\n" and
// CR "\r", so that a field never holds a separator.  The file is created with
// mode 0660.
#include <cstdint>
#include <string>
#include <vector>

#include "platform/error.h"

namespace Kolvane::plat {

enum class EventType : uint16_t {
    error = 1,
    warning = 2,
    information = 4,
    audit_success = 8,
    audit_failure = 16
};

// The name written for a type ("error").
const char* event_type_name(EventType type);

// An open event source.  Not copyable; closing (or destruction) releases
// the log.  A source may be used by several threads at once.
class EventSource {
public:
    EventSource() = default;
    ~EventSource();
    EventSource(const EventSource&) = delete;
    EventSource& operator=(const EventSource&) = delete;

    // Opens the log for the named source, creating the platform root and the
    // file when needed.  -> false with *error set when it cannot be opened;
    // KO_PLATFORM_FAIL=evlog_open makes it fail (Cond::access_denied).
    bool open(const char* source, OsError* error);
    bool is_open() const { return fd_ >= 0; }
    void close();

    // Appends one entry.  -> false with *error set when the source is not
    // open or the write fails; KO_PLATFORM_FAIL=evlog_report makes it fail
    // (Cond::io).
    bool report(EventType type, uint16_t category, uint32_t id, const std::vector<std::string>& strings,
                OsError* error);

private:
    int fd_ = -1;
    std::string source_;
};

// One entry as read back.
struct EventEntry {
    std::string time;
    long pid = 0;
    std::string source;
    std::string type;
    unsigned long category = 0;
    unsigned long id = 0;
    std::vector<std::string> strings;
};

// Reads every entry of the log, oldest first (lines of fewer than six fields
// are skipped).  A missing log has no entries.  -> false with *error set when
// the log exists but cannot be read.
bool read_event_log(std::vector<EventEntry>* entries, OsError* error);

}  // namespace Kolvane::plat
