// scope_guard_test.cpp: ScopeGuard runs its cleanup once on every way out of
// its scope (return, exception), never after dismiss, and a moved guard
// hands the cleanup on instead of running it twice.
#include <gtest/gtest.h>

#include <stdexcept>
#include <utility>

#include "common/memory/scope_guard.h"

using namespace Kolvane;

namespace {

// Leaves the scope by the way asked for: normally, by an early return, or
// by an exception (caught here); dismissed or not.  -> the cleanup's runs.
enum class Exit { end, early_return, exception };

int runs_after(Exit way, bool dismiss) {
    int runs = 0;
    auto body = [&] {
        auto guard = make_scope_guard([&] { ++runs; });
        if (dismiss)
            guard.dismiss();
        if (way == Exit::early_return)
            return;
        if (way == Exit::exception)
            throw std::runtime_error("step failed");
    };
    try {
        body();
    } catch (const std::runtime_error&) {
    }
    return runs;
}

TEST(ScopeGuard, RunsOnceOnEveryExitUnlessDismissed) {
    struct Case {
        Exit way;
        bool dismiss;
        int runs;
    };
    const Case cases[] = {
        {Exit::end, false, 1}, {Exit::early_return, false, 1}, {Exit::exception, false, 1},
        {Exit::end, true, 0},  {Exit::early_return, true, 0},  {Exit::exception, true, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(runs_after(c.way, c.dismiss), c.runs)
            << "exit " << static_cast<int>(c.way) << ", dismissed " << c.dismiss;
}

TEST(ScopeGuard, UndoSeesTheStateAtTheExitAndTheExceptionPassesOn) {
    // The pattern it replaces: a step done, a later step throws, the first
    // step is undone and the caller still sees the exception.
    int reserved = 0;
    auto reserve_then_fail = [&] {
        ++reserved;
        auto undo = make_scope_guard([&] { --reserved; });
        throw std::runtime_error("no room");
    };
    EXPECT_THROW(reserve_then_fail(), std::runtime_error);
    EXPECT_EQ(reserved, 0);
}

TEST(ScopeGuard, MoveHandsTheCleanupOn) {
    int runs = 0;
    {
        auto first = make_scope_guard([&] { ++runs; });
        {
            auto second = std::move(first);
            EXPECT_EQ(runs, 0);
        }
        // The moved-to guard ran it when its scope ended ...
        EXPECT_EQ(runs, 1);
    }
    // ... and the moved-from one does not run it again.
    EXPECT_EQ(runs, 1);

    // A guard dismissed before the move hands on nothing.
    {
        auto first = make_scope_guard([&] { ++runs; });
        first.dismiss();
        auto second = std::move(first);
    }
    EXPECT_EQ(runs, 1);
}

}  // namespace
