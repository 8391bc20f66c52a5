// bench_report.h: the clock every benchmark program times with, and the
// way each ends a run when the engine refuses a step.
#pragma once

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>

#include <chrono>

#include "qvapi.h"

namespace Kolvane::bench {

// Seconds on the steady clock.
inline double now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Prints which step failed with which status code, then ends the program
// with exit code 1.
[[noreturn]] inline void fail(const char* what, const QEL_STATUS* status) {
    fprintf(stderr, "%s: %s failed with status %ld\n", program_invocation_short_name, what,
            status ? static_cast<long>(status[1]) : 0L);
    exit(1);
}

}  // namespace Kolvane::bench
