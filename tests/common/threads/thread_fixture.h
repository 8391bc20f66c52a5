// thread_fixture.h: shared by the thread, priority and scheduler tests: a fresh
// KOLVANE root for the server log, priority settings without a configuration
// file, THR_spawn with a C++ body, and waiting for a condition with a deadline.
#pragma once

#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <thread>

#include "common/config/config.h"
#include "common/config/directories.h"
#include "common/threads/priority_thread.h"
#include "common/threads/thread_support.h"
#include "platform/thread.h"
#include "tests/support/scratch.h"

namespace ko_test {

// Polls cond until it holds or ten seconds have passed; -> whether it held.
// Only for waiting on something that must happen, never to prove that
// something does not.
inline bool wait_until(const std::function<bool()>& cond) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!cond()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

inline int run_body(void* argument) {
    auto* body = static_cast<std::function<int()>*>(argument);
    const int code = (*body)();
    delete body;
    return code;
}

// Starts body through THR_spawn; -> its handle (empty when the start failed).
inline Kolvane::plat::ThreadHandle spawn(std::function<int()> body, int priority_code = 0, int flags = 0) {
    auto* argument = new std::function<int()>(std::move(body));
    Kolvane::plat::ThreadHandle handle;
    if (Kolvane::THR_spawn(run_body, argument, priority_code, flags, &handle) != 0) {
        delete argument;
        return {};
    }
    return handle;
}

inline Kolvane::plat::ThreadHandle spawn_void(std::function<void()> body, int priority_code = 0) {
    return spawn(
        [body = std::move(body)] {
            body();
            return 0;
        },
        priority_code);
}

using Kolvane::test::read_file;

// A fresh root directory as KOLVANE, short priority rounds, and an optional
// configuration file, for every test of these modules.
class ThreadTest : public testing::Test {
protected:
    void SetUp() override {
        env_.set("KOLVANE", root_);
        Kolvane::DIR_reset_for_tests();
        CONF_set_file_optional(true);
        Kolvane::THR_set_priority_settings_for_tests(5, 2, 5);
    }

    void TearDown() override {
        env_.restore();
        Kolvane::DIR_reset_for_tests();
    }

    std::string log_text() const { return scratch_.read("kolvane.log"); }

    Kolvane::test::ScratchDir scratch_{"thr"};
    const std::string root_ = scratch_.path().string();
    Kolvane::test::ScopedEnv env_;
};

}  // namespace ko_test
