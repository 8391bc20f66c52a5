// server_log.cpp: composing server log entries and appending each with one
// write.
#include "common/errors/server_log.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "common/config/host_services.h"
#include "platform/log_file.h"

namespace {

void append_entry(const char* message) {
    const time_t now = std::time(nullptr);
    char path[KO_PATH_LENGTH];
    vtd__path_in_root(path, Kolvane::LOG_file_name);

    char host[256];
    Kolvane::HOST_computer_name(host, sizeof host);

    // ctime_r writes 26 bytes: 24 characters, the newline and the terminator.
    char when[64] = {};
    if (!::ctime_r(&now, when))
        when[0] = '\0';

    std::string entry;
    entry.reserve(std::strlen(host) + std::strlen(message) + 48);
    entry += host;
    entry += " (Server)\t";
    entry.append(when, ::strnlen(when, 25));
    entry += '\t';
    entry += message;
    entry += "\n\n";
    // A link in the log's place is refused, never followed: the root may be
    // writable by others than the server's user.
    Kolvane::plat::append_to_file(path, entry.data(), entry.size(), Kolvane::LOG_file_mode, nullptr, false);
}

}  // namespace

void vtd__write_log(const char* format, ...) {
    try {
        if (!format)
            format = "";
        // The arguments are walked twice, each walk opened and closed around
        // the formatting alone, so that a failing allocation between them
        // leaves no argument list open.
        va_list args;
        va_start(args, format);
        const int needed = std::vsnprintf(nullptr, 0, format, args);
        va_end(args);
        if (needed < 0)
            return;
        std::vector<char> message(static_cast<size_t>(needed) + 1);
        va_start(args, format);
        std::vsnprintf(message.data(), message.size(), format, args);
        va_end(args);
        append_entry(message.data());
    } catch (...) {
        // Logging never fails its caller.
    }
}

void vtd__write_log_status(const char* database, const QEL_STATUS* vector) {
    try {
        char area[Kolvane::LOG_status_area];
        std::snprintf(area, sizeof area, "Database: %s", database ? database : "");
        size_t used = std::strlen(area);
        const QEL_STATUS* cursor = vector;
        // Each cluster takes at least two words, so a vector has at most
        // QEL_STATUS_LENGTH / 2 of them; the bound also stops a cursor that
        // does not move.
        for (int cluster = 0; vector && cluster < QEL_STATUS_LENGTH && used + 3 < sizeof area; ++cluster) {
            area[used] = '\n';
            area[used + 1] = '\t';
            area[used + 2] = '\0';
            if (vtd__status_text(area + used + 2, sizeof area - used - 2, &cursor) <= 0) {
                area[used] = '\0';
                break;
            }
            used += 2 + std::strlen(area + used + 2);
        }
        append_entry(area);
    } catch (...) {
        // Logging never fails its caller.
    }
}
