// exceptions_test.cpp: the exception classes and their throw routines: the
// codes and texts they carry, copies, and the fatal text's cut at 255.
#include <gtest/gtest.h>

#include <string>

#include "common/errors/exceptions.h"

using namespace Kolvane;

TEST(Exceptions, FatalTextIsCutAt255Characters) {
    std::string text(300, 'x');
    for (size_t i = 0; i < text.size(); ++i)
        text[i] = static_cast<char>('a' + i % 26);
    const fatal_exception fatal(text.c_str());
    EXPECT_EQ(std::string(fatal.what()), text.substr(0, 255));

    // A copy carries the whole text, cut the same way.
    const fatal_exception copy(fatal);
    EXPECT_EQ(std::string(copy.what()), text.substr(0, 255));

    EXPECT_STREQ(fatal_exception("Illegal call to cleanup_database").what(),
                 "Illegal call to cleanup_database");
    EXPECT_STREQ(fatal_exception(std::string(255, 'q').c_str()).what(), std::string(255, 'q').c_str());
    EXPECT_STREQ(fatal_exception(nullptr).what(), "");
}

TEST(Exceptions, StatusIsKeptByCopiesAndThrows) {
    const status_exception original(335544336);
    const status_exception copy(original);
    EXPECT_EQ(copy.value(), 335544336);

    try {
        STATUS_throw_exception(-1);
        FAIL() << "no throw";
    } catch (const status_exception& caught) {
        const status_exception rethrown = caught;
        EXPECT_EQ(rethrown.value(), -1);
    }
    try {
        STATUS_throw_fatal("Unknown thread tried to attach to ThreadPriorityScheduler");
    } catch (const std::exception& caught) {
        EXPECT_NE(dynamic_cast<const fatal_exception*>(&caught), nullptr);
        EXPECT_STREQ(caught.what(), "Unknown thread tried to attach to ThreadPriorityScheduler");
    }
}

// Each throw routine throws its own class, caught through std::exception,
// and what() names that class.
template <typename Thrown>
void expect_throws(void (*thrower)(), const char* name) {
    try {
        thrower();
        ADD_FAILURE() << name << ": no throw";
    } catch (const std::exception& caught) {
        EXPECT_NE(dynamic_cast<const Thrown*>(&caught), nullptr) << name;
        EXPECT_STREQ(caught.what(), name);
    }
}

TEST(Exceptions, ThrowRoutinesAndWhatTexts) {
    expect_throws<red_zone_error>(STATUS_throw_red_zone, "Kolvane::red_zone_error");
    expect_throws<memory_corrupt>(STATUS_throw_memory_corrupt, "Kolvane::memory_corrupt");
    expect_throws<system_call_failed>(STATUS_throw_system_call_failed, "Kolvane::system_call_failed");
    expect_throws<status_exception>([] { STATUS_throw_exception(1); }, "Kolvane::status_exception");
}
