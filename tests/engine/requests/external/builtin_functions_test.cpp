// builtin_functions_test.cpp: the built-in entry table by (module, entry) and
// by path under the root, its two routines, and the table installed in the
// module resolver under each UdfAccess rule.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "common/config/directory_list.h"
#include "common/config/modules.h"
#include "engine/requests/external/builtin_functions.h"
#include "tests/common/config/config_root_fixture.h"

using namespace Kolvane;

namespace {

using TestFunction = int32_t (*)(int32_t, char*);
using FirstNonZero = intptr_t (*)(intptr_t, intptr_t);

struct Row {
    const char* module;
    const char* entry;
    void* routine;
};

const Row expected_rows[] = {
    {"test_module", "test_function", reinterpret_cast<void*>(&test_function)},
    {"test_module", "ni", reinterpret_cast<void*>(&UDF_first_non_zero)},
    {"test_module", "ns", reinterpret_cast<void*>(&UDF_first_non_zero)},
    {"test_module", "nn", reinterpret_cast<void*>(&UDF_first_non_zero)},
};

// Runs test_function over a buffer with guard bytes behind its 20 characters.
std::string run_test_function(int32_t value) {
    char buffer[32];
    std::memset(buffer, '#', sizeof buffer);
    EXPECT_EQ(test_function(value, buffer), 0);
    for (size_t i = 20; i < sizeof buffer; ++i)
        EXPECT_EQ(buffer[i], '#') << "written past the text at " << i;
    return std::string(buffer, 20);
}

}  // namespace

TEST(BuiltinFunctions, TableHoldsTheFourRowsAndEndsWithNulls) {
    const BuiltinEntry* table = UDF_builtin_table();
    size_t count = 0;
    for (const BuiltinEntry* row = table; row->module; ++row, ++count) {
        ASSERT_LT(count, std::size(expected_rows));
        EXPECT_STREQ(row->module, expected_rows[count].module);
        EXPECT_STREQ(row->entry, expected_rows[count].entry);
        EXPECT_EQ(row->routine, expected_rows[count].routine);
    }
    EXPECT_EQ(count, std::size(expected_rows));
    EXPECT_EQ(table[count].entry, nullptr);
    EXPECT_EQ(table[count].routine, nullptr);
}

TEST(BuiltinFunctions, EveryEntryResolvesWithNamesCutAtTheFirstBlank) {
    for (const Row& row : expected_rows) {
        EXPECT_EQ(UDF_builtin_entry(row.module, row.entry), row.routine) << row.entry;
        const std::string padded_module = std::string(row.module) + "   ";
        const std::string padded_entry = std::string(row.entry) + " trailing words";
        EXPECT_EQ(UDF_builtin_entry(padded_module.c_str(), padded_entry.c_str()), row.routine) << row.entry;
    }
    const std::pair<const char*, const char*> misses[] = {
        {"TEST_MODULE", "test_function"}, {"test_module", "TEST_FUNCTION"}, {"test_module", "test_func"},
        {" test_module", "test_function"}, {"test_modul", "ni"},            {"other", "ni"},
        {"test_module", ""},               {"", ""},
    };
    for (const auto& [module, entry] : misses)
        EXPECT_EQ(UDF_builtin_entry(module, entry), nullptr) << module << " / " << entry;
    EXPECT_EQ(UDF_builtin_entry(nullptr, "ni"), nullptr);
    EXPECT_EQ(UDF_builtin_entry("test_module", nullptr), nullptr);
}

TEST(BuiltinFunctions, ByPathRemovesTheRootDirectory) {
    Kolvane::test::ConfigRoot root;
    const std::string under_root = root / "test_module";
    EXPECT_EQ(UDF_builtin_entry_by_path(under_root.c_str(), "test_function"), reinterpret_cast<void*>(&test_function));
    std::string backslashed = under_root;
    for (char& c : backslashed)
        if (c == '/')
            c = '\\';
    EXPECT_EQ(UDF_builtin_entry_by_path(backslashed.c_str(), "nn  "), reinterpret_cast<void*>(&UDF_first_non_zero));
    EXPECT_EQ(UDF_builtin_entry_by_path("test_module", "ni"), reinterpret_cast<void*>(&UDF_first_non_zero));

    for (const std::string& module : {std::string("/elsewhere/test_module"), root / "UDF/test_module", root.path()})
        EXPECT_EQ(UDF_builtin_entry_by_path(module.c_str(), "test_function"), nullptr) << module;
    EXPECT_EQ(UDF_builtin_entry_by_path(nullptr, "ni"), nullptr);
}

TEST(BuiltinFunctions, TestFunctionWritesTwentyCharacters) {
    // Texts shorter than 20 are padded with blanks; from 20 on they fill the
    // 20 characters of the result and what is longer is cut, never written
    // past it (run_test_function checks the bytes behind).
    struct Case {
        int32_t value;
        size_t formatted_length;  // of "<value> is a number"
        const char* text;
    };
    for (const Case& c : {Case{7, 13, "7 is a number       "}, Case{1234567, 19, "1234567 is a number "},
                          Case{-1234567, 20, "-1234567 is a number"}, Case{12345678, 20, "12345678 is a number"},
                          Case{-12345678, 21, "-12345678 is a numbe"}, Case{123456789, 21, "123456789 is a numbe"},
                          Case{-123456789, 22, "-123456789 is a numb"}, Case{INT32_MAX, 22, "2147483647 is a numb"},
                          Case{INT32_MIN, 23, "-2147483648 is a num"}}) {
        SCOPED_TRACE(c.value);
        ASSERT_EQ((std::to_string(c.value) + " is a number").size(), c.formatted_length);
        EXPECT_EQ(run_test_function(c.value), c.text);
    }
}

TEST(BuiltinFunctions, FirstNonZero) {
    EXPECT_EQ(UDF_first_non_zero(0, 5), 5);
    EXPECT_EQ(UDF_first_non_zero(3, 5), 3);
    EXPECT_EQ(UDF_first_non_zero(-1, 0), -1);
    EXPECT_EQ(UDF_first_non_zero(0, 0), 0);
}

TEST(BuiltinFunctions, InstalledTableResolvesThroughTheModuleResolverUnderUdfAccess) {
    Kolvane::test::ConfigRoot root;  // UdfAccess by default: Restrict UDF
    UdfDirectoryList::instance().drop_entries();

    EXPECT_EQ(MODL_resolve_function("test_module", "test_function"), nullptr);  // not installed yet
    UDF_install_builtin_lookup();
    auto function = reinterpret_cast<TestFunction>(MODL_resolve_function("test_module ", "test_function "));
    ASSERT_EQ(reinterpret_cast<void*>(function), reinterpret_cast<void*>(&test_function));
    char text[20];
    EXPECT_EQ(function(42, text), 0);
    EXPECT_EQ(std::string(text, 20), "42 is a number      ");

    auto first = reinterpret_cast<FirstNonZero>(MODL_resolve_function("test_module", "ns"));
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first(0, 9), 9);
    EXPECT_EQ(MODL_find_loaded("test_module"), nullptr);  // nothing was loaded
    EXPECT_EQ(MODL_resolve_function("test_module", "missing"), nullptr);

    // The built-in module obeys the rule every library obeys.
    const std::pair<const char*, bool> rules[] = {
        {"UdfAccess = Full\n", true},
        {"UdfAccess = Restrict UDF;other\n", true},
        {"UdfAccess = None\n", false},
        {"UdfAccess = Restrict\n", false},  // an unknown text reads as None
    };
    for (const auto& [line, allowed] : rules) {
        root.configure(line);
        UdfDirectoryList::instance().drop_entries();
        void* expected = allowed ? reinterpret_cast<void*>(&test_function) : nullptr;
        EXPECT_EQ(MODL_resolve_function("test_module", "test_function"), expected) << line;
    }

    MODL_set_builtin_lookup(nullptr);
    UdfDirectoryList::instance().drop_entries();
}
