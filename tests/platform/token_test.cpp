// token_test.cpp: 32-bit tokens for pointers: round trips, the null token,
// released tokens that never come back as another pointer, routines, and
// many threads registering, looking up and releasing at once.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "platform/token.h"

using namespace Kolvane::plat;

namespace {

int routine_one(int x) { return x + 1; }

TEST(TokenTest, RoundTripNullAndRelease) {
    int a = 0, b = 0;
    EXPECT_EQ(token_register(nullptr), kNullToken);
    EXPECT_EQ(token_lookup(kNullToken), nullptr);
    EXPECT_FALSE(token_release(kNullToken));

    const uint32_t before = token_count();
    const Token ta = token_register(&a);
    const Token tb = token_register(&b);
    const Token ta2 = token_register(&a);  // a second token for the same pointer
    ASSERT_NE(ta, kNullToken);
    EXPECT_NE(ta, tb);
    EXPECT_NE(ta, ta2);
    EXPECT_EQ(token_lookup(ta), &a);
    EXPECT_EQ(token_lookup(tb), &b);
    EXPECT_EQ(token_lookup(ta2), &a);
    EXPECT_EQ(token_count(), before + 3);

    EXPECT_TRUE(token_release(ta));
    EXPECT_FALSE(token_release(ta));  // twice
    EXPECT_EQ(token_lookup(ta), nullptr);
    EXPECT_EQ(token_lookup(ta2), &a);  // the other token lives on

    // The slot is reused for the next pointer, under another token: the
    // released one still reads as null.
    int c = 0;
    const Token tc = token_register(&c);
    EXPECT_NE(tc, ta);
    EXPECT_EQ(token_lookup(tc), &c);
    EXPECT_EQ(token_lookup(ta), nullptr);

    // Numbers that were never tokens.
    EXPECT_EQ(token_lookup(0x3FFFFFu), nullptr);
    EXPECT_EQ(token_lookup(0xFFFFFFFFu), nullptr);
    EXPECT_FALSE(token_release(0x3FFFFFu));

    EXPECT_TRUE(token_release(tb));
    EXPECT_TRUE(token_release(ta2));
    EXPECT_TRUE(token_release(tc));
    EXPECT_EQ(token_count(), before);
}

TEST(TokenTest, Routines) {
    const Token t = token_register_routine(&routine_one);
    auto routine = token_lookup_routine<int (*)(int)>(t);
    ASSERT_NE(routine, nullptr);
    EXPECT_EQ(routine(41), 42);
    EXPECT_TRUE(token_release(t));
    EXPECT_EQ(token_lookup_routine<int (*)(int)>(t), nullptr);
}

TEST(TokenTest, ManyThreads) {
    constexpr int kThreads = 8;
    constexpr int kRounds = 5000;
    std::atomic<int> wrong{0};
    std::vector<std::thread> workers;
    std::vector<std::vector<Token>> kept(kThreads);
    for (int t = 0; t < kThreads; ++t) {
        workers.emplace_back([&, t] {
            std::vector<int> values(64);
            for (int r = 0; r < kRounds; ++r) {
                int* p = &values[r % values.size()];
                const Token token = token_register(p);
                if (token == kNullToken || token_lookup(token) != p)
                    ++wrong;
                if (r % 4 == 0) {
                    kept[t].push_back(token);
                } else if (!token_release(token) || token_lookup(token) == p) {
                    ++wrong;
                }
            }
            // Kept tokens still point at their values.
            for (Token token : kept[t]) {
                void* p = token_lookup(token);
                if (p < &values.front() || p > &values.back())
                    ++wrong;
                token_release(token);
            }
        });
    }
    for (std::thread& w : workers)
        w.join();
    EXPECT_EQ(wrong.load(), 0);
    // Tokens live at the same time are distinct.
    for (const auto& list : kept)
        EXPECT_EQ(std::set<Token>(list.begin(), list.end()).size(), list.size());
}

}  // namespace
