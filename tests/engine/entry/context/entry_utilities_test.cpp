// entry_utilities_test.cpp: blank-padded fields, the working directory of
// file-name expansion, counted strings and cleared blocks.
#include <gtest/gtest.h>

#include <unistd.h>

#include <climits>
#include <cstring>
#include <string>

#include "common/threads/thread_support.h"
#include "engine/entry/context/entry_utilities.h"
#include "tests/engine/shared/engine_harness.h"

using namespace Kolvane;

namespace {

// Checks the small helpers that entries use for blank-padded fields, working directories, counted
// strings and cleared blocks. The padding test needs no engine, while the others run on a harness
// whose attachment and pools they use. The directory test changes the attachment and then the
// thread's value step by step, so its order matters.
TEST(EntryUtilities, FixedFieldsArePaddedWithBlanksAndCut) {
    struct Case {
        const char* source;
        size_t length;
        const char* field;
    };
    const Case cases[] = {
        {"ABC", 5, "ABC  "}, {"ABCDEFG", 5, "ABCDE"}, {"", 3, "   "}, {"ABC", 3, "ABC"}, {"ABC", 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.source);
        char field[8];
        // The '#' fill shows which bytes were written; the longest case is 5, so field[c.length]
        // stays inside the 8 bytes.
        std::memset(field, '#', sizeof field);
        kex_vtof(c.source, field, c.length);
        EXPECT_EQ(std::string(field, c.length), c.field);
        EXPECT_EQ(field[c.length], '#') << "no terminator is written";
    }
}

class WorkingDirectory : public ::testing::Test {
protected:
    // Removes the client marker that a test may have set, so that later tests on this thread do
    // not inherit it.
    ~WorkingDirectory() override { THR_set_thread_value(nullptr); }
    test::EngineHarness harness_;
};

TEST_F(WorkingDirectory, TheClientMarkerGivesTheProcesssDirectoryElseTheAttachments) {
    char expected[PATH_MAX];
    ASSERT_NE(getcwd(expected, sizeof expected), nullptr);
    char buffer[PATH_MAX];

    // No marker, no directory of the attachment: none.
    EXPECT_EQ(ENG_get_working_directory(buffer, sizeof buffer), 0u);

    const std::string own = "/clients/shop";
    void* block = harness_.database()->permanent_pool->allocate(CountedString::bytes_for(own.size()), 22);
    harness_.attachment()->working_directory = CountedString::place(block, own);
    EXPECT_EQ(ENG_get_working_directory(buffer, sizeof buffer), own.size());
    EXPECT_STREQ(buffer, own.c_str());
    // It must fit with its terminator.
    EXPECT_EQ(ENG_get_working_directory(buffer, own.size()), 0u);
    // The 13 characters need 14 bytes.
    EXPECT_EQ(ENG_get_working_directory(buffer, own.size() + 1), own.size());

    // The marker wins over the attachment's directory, which is still set.
    THR_set_thread_value(ENG_client_marker());
    EXPECT_EQ(ENG_get_working_directory(buffer, sizeof buffer), std::strlen(expected));
    EXPECT_STREQ(buffer, expected);
    EXPECT_EQ(ENG_get_working_directory(buffer, std::strlen(expected)), 0u) << "too long";
}

TEST_F(WorkingDirectory, CountedStringsAndClearedBlocksComeFromTheDatabasesPools) {
    // The length of 8 cuts the source after EMPLOYEE, and a terminator is added at index 8.
    CountedString* text = ENG_make_counted_string(harness_.context(), "EMPLOYEE extra", 8);
    EXPECT_EQ(text->view(), "EMPLOYEE");
    EXPECT_EQ(text->text()[8], '\0');
    EXPECT_EQ(BlockPool::block_type(text), kEngCountedStringType);

    auto* bytes = static_cast<unsigned char*>(ENG_alloc_cleared(harness_.database()->permanent_pool, 40, 44));
    EXPECT_EQ(BlockPool::block_type(bytes), 44);
    for (int i = 0; i < 40; ++i)
        EXPECT_EQ(bytes[i], 0) << i;
}

}  // namespace
