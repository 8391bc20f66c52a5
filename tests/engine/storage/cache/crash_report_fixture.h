// crash_report_fixture.h: what the children of the crash tests share: a
// page-write hook that ends the child at the k-th write, and the report file
// through which a child tells its parent how far it got.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "engine/storage/cache/page_cache.h"

namespace Kolvane::test {

// The child ends (exit 0, nothing flushed) at the crash_write_limit-th page
// write it makes once crash_at_write is the cache's write hook (0: never).
inline int crash_write_limit = 0;
inline int crash_writes_seen = 0;

inline bool crash_at_write(Kolvane::DatabaseRecord*, uint32_t) {
    if (crash_write_limit && ++crash_writes_seen >= crash_write_limit)
        _exit(0);
    return true;
}

// Appends one line to the report (closed before the next step, so it
// survives the child's end).
inline void report_line(const std::string& path, const std::string& line) {
    std::ofstream out(path, std::ios::app);
    out << line << "\n";
}

// The lines of a report, in the order written (none when there is none).
inline std::vector<std::string> report_lines(const std::string& path) {
    std::vector<std::string> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

}  // namespace Kolvane::test
