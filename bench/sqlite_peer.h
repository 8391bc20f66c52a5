// sqlite_peer.h: the two calls every benchmark makes of SQLite when it
// runs the same work there (built only where SQLite's headers were found).
#pragma once

#include <sqlite3.h>
#include <stdio.h>
#include <stdlib.h>

namespace Kolvane::bench {

// Ends the run with SQLite's message when rc is a failure.
inline void sqlite_check(sqlite3* db, int rc, const char* what) {
    if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
        fprintf(stderr, "sqlite %s: %s\n", what, sqlite3_errmsg(db));
        exit(1);
    }
}

inline void sqlite_exec(sqlite3* db, const char* sql) {
    sqlite_check(db, sqlite3_exec(db, sql, nullptr, nullptr, nullptr), sql);
}

}  // namespace Kolvane::bench
