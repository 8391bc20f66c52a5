// bench_root.h: a private installation root for a benchmark run: KOLVANE,
// KOLVANE_LOCK and KO_PLATFORM_DIR point into a scratch directory, so shared
// tables made by the run never meet those of a server or another run.
#pragma once

#include <string>

#include "common/config/config.h"
#include "common/config/directories.h"
#include "tests/support/scratch.h"

namespace Kolvane::bench {

class BenchRoot {
public:
    // detach ends what the run mapped (its shared table) before the
    // directory goes.
    BenchRoot(const std::string& tag, void (*detach)()) : scratch_(tag), detach_(detach) {
        env_.set("KOLVANE", scratch_.str());
        env_.set("KOLVANE_LOCK", scratch_.str());
        env_.set("KO_PLATFORM_DIR", scratch_.str() + "platform");
        CONF_set_file_optional(true);
        Kolvane::DIR_reset_for_tests();
    }
    ~BenchRoot() {
        if (detach_)
            detach_();
    }
    // The scratch directory, ending with "/".
    const std::string& directory() const { return scratch_.str(); }

    BenchRoot(const BenchRoot&) = delete;
    BenchRoot& operator=(const BenchRoot&) = delete;

private:
    Kolvane::test::ScratchDir scratch_;  // removed last
    Kolvane::test::ScopedEnv env_;
    void (*detach_)();
};

}  // namespace Kolvane::bench
