// legacy_config_test.cpp: reading settings and temporary directories from the
// legacy file, answering read requests, and writing the file back (changed
// rows, defaults, the column of values, the working-set pair, never through
// a planted file).
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "common/config/legacy_config.h"
#include "tests/common/config/config_root_fixture.h"
#include "tests/support/scratch.h"

namespace fs = std::filesystem;
using namespace Kolvane;

namespace {

// One call of the temporary-directory hook. The tests compare whole lists of these, so order and
// number of calls count as well as contents.
struct TempCall {
    // The fallback directory arrives with -1; a line of the file may also give -1 itself.
    int64_t limit;
    std::string path;
    bool operator==(const TempCall& other) const { return limit == other.limit && path == other.path; }
};
std::vector<TempCall> temp_calls;
int temp_refusals = 0;  // how many of the next calls answer "no memory"

// The call is recorded before it is refused, so refused directories show up in temp_calls too.
// With temp_refusals at 1, the first call answers false and the second true.
bool record_temp_directory(int64_t limit, const char* path) {
    temp_calls.push_back({limit, path});
    if (temp_refusals > 0) {
        --temp_refusals;
        return false;
    }
    return true;
}

struct ApplyCall {
    int code;
    int32_t value;
    // Empty when the routine was given a null maximum, which tells a single setting from the
    // working-set pair.
    std::optional<int32_t> maximum;
    bool operator==(const ApplyCall& other) const {
        return code == other.code && value == other.value && maximum == other.maximum;
    }
};
std::vector<ApplyCall> apply_calls;

// The values are copied out at the time of the call and left unchanged, so tests using this
// routine see the numbers as written, without clamping.
void record_apply(int code, int32_t* value, int32_t* maximum) {
    apply_calls.push_back({code, *value, maximum ? std::optional<int32_t>(*maximum) : std::nullopt});
}

int32_t row_value(const char* name) {
    for (const LegacyConfigKey& row : LEGACY_CONFIG_KEYS)
        if (std::string(row.name) == name)
            return row.value;
    // ADD_FAILURE() does not stop the test. The 0 returned afterwards only lets the caller's
    // comparison go on.
    ADD_FAILURE() << "no row " << name;
    return 0;
}

// Names in the folder that start with prefix (the new files of writes).
std::vector<std::string> names_starting(const fs::path& folder, const std::string& prefix) {
    std::vector<std::string> names;
    // rfind() with position 0 can match only at the start, so this is a prefix test. The order of
    // directory_iterator is unspecified; a caller that compares the list must sort it.
    for (const auto& entry : fs::directory_iterator(folder))
        if (entry.path().filename().string().rfind(prefix, 0) == 0)
            names.push_back(entry.path().filename().string());
    return names;
}

// Every row at its default but the named one.
void expect_only_changed(const char* name, int32_t value) {
    for (const LegacyConfigKey& row : LEGACY_CONFIG_KEYS) {
        SCOPED_TRACE(row.name);
        // With a null name the first half of the condition is false for each row, so all of them
        // must be at their defaults and the value argument is ignored.
        EXPECT_EQ(row.value, name && std::string(row.name) == name ? value : row.default_value);
    }
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    // A final newline adds no empty line, and a last line without one still counts: "a\nb\n" and
    // "a\nb" both give two lines.
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// The column (0-based, tabs every 8 columns) at which the value of a written
// line starts: the first character after its last tab.
size_t value_column(const std::string& line) {
    const size_t last_tab = line.find_last_of('\t');
    if (last_tab == std::string::npos)
        return std::string::npos;
    size_t column = 0;
    // A tab moves to the next multiple of 8, another character by one. "DATABASE_CACHE_PAGES" ends
    // at column 20, its first tab leads to 24 and the second to 32.
    for (size_t i = 0; i <= last_tab; ++i)
        column = line[i] == '\t' ? (column / 8 + 1) * 8 : column + 1;
    return column;
}

// The settings table, the hooks and the read-once state belong to the process, not to a test
// object. The fixture therefore resets them both before and after each case.
class LegacyConfig : public testing::Test {
protected:
    void SetUp() override {
        CONF_reset_legacy_for_tests();
        CONF_set_legacy_hooks(nullptr, &record_temp_directory);
        // The recorder stands in for the real apply routine, so writing settings in these tests
        // does not change the test process itself.
        CONF_set_legacy_apply_routine_for_tests(&record_apply);
        temp_calls.clear();
        apply_calls.clear();
        temp_refusals = 0;
        // Variables inherited from the shell would otherwise decide the fallback directory. With
        // the three unset it is "/tmp/".
        for (const char* name : {"QUORVALEX_TMP", "TMP", "TEMP"})
            env_.unset(name);
    }
    void TearDown() override {
        CONF_set_legacy_hooks(nullptr, nullptr);
        CONF_set_legacy_apply_routine_for_tests(nullptr);
        CONF_reset_legacy_for_tests();
        // Cases call setenv() and unsetenv() directly, so the environment is put back here and not
        // in each case.
        env_.restore();
    }

    // Reads a fresh copy of the file with the given text.
    void read_fresh(const std::string& text) {
        // Without the reset a second call in the same test would be ignored, because the file is
        // read once per process.
        CONF_reset_legacy_for_tests();
        root_.write("qvconfig", text);
        CONF_read_legacy_file("qvconfig", nullptr);
    }

    Kolvane::test::ConfigRoot root_;
    Kolvane::test::ScopedEnv env_;  // the temporary-directory variables the cases set
};

TEST_F(LegacyConfig, SettingLines) {
    struct Case {
        std::string text;
        const char* row;  // null: nothing changes
        int32_t value;
    };
    // A number too large for 32 bits saturates: 99999999999 becomes INT32_MAX. The long comment
    // line has 120 characters before its newline; a reader that took it in fixed pieces could
    // mistake the tail for a setting.
    const Case cases[] = {
        {"DEADLOCK_TIMEOUT 15\n", "DEADLOCK_TIMEOUT", 15},
        {"DEADLOCK_TIMEOUT\t\t15\n", "DEADLOCK_TIMEOUT", 15},
        {"DEADLOCK_TIMEOUT15\n", "DEADLOCK_TIMEOUT", 15},  // a digit may follow the name at once
        {"DEADLOCK_TIMEOUT 15\r\n", "DEADLOCK_TIMEOUT", 15},
        {"DEADLOCK_TIMEOUT 15", "DEADLOCK_TIMEOUT", 15},  // no newline at the end
        {"DEADLOCK_TIMEOUT -3\n", "DEADLOCK_TIMEOUT", -3},
        {"DEADLOCK_TIMEOUT 99999999999\n", "DEADLOCK_TIMEOUT", INT32_MAX},
        {"CPU_AFFINITY 3\n", "CPU_AFFINITY", 3},
        {"DEADLOCK_TIMEOUTX 15\n", nullptr, 0},  // the name goes on
        {"#DEADLOCK_TIMEOUT 15\n", nullptr, 0},
        {" DEADLOCK_TIMEOUT 15\n", nullptr, 0},  // the name must start the line
        {"deadlock_timeout 15\n", nullptr, 0},
        {"DEADLOCK_TIMEOUT\n", nullptr, 0},
        {"DEADLOCK_TIMEOUT abc\n", nullptr, 0},
        {"NO_SUCH_KEY 15\n", nullptr, 0},
        // A long line is one line: its tail is never read as a line of its own.
        {"#" + std::string(100, 'x') + "DEADLOCK_TIMEOUT 15\n", nullptr, 0},
        {"", nullptr, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        read_fresh(c.text);
        // Checking the whole table also catches a line that sets its own row correctly but
        // disturbs another.
        expect_only_changed(c.row, c.value);
    }

    // The empty line in the middle must not end the reading, and the rows need not come in table
    // order.
    read_fresh("V4_LOCK_MEM_SIZE 1\n\nDEADLOCK_TIMEOUT 15\nV4_LOCK_SEM_COUNT 7\nV4_LOCK_MEM_SIZE 2\n");
    EXPECT_EQ(row_value("V4_LOCK_MEM_SIZE"), 2);  // a later line wins
    EXPECT_EQ(row_value("V4_LOCK_SEM_COUNT"), 7);
    EXPECT_EQ(row_value("DEADLOCK_TIMEOUT"), 15);
}

TEST_F(LegacyConfig, FileIsReadOncePerProcess) {
    read_fresh("DEADLOCK_TIMEOUT 15\n");
    // The file changes between the two reads, so a second real read would show 20 in place of 15.
    root_.write("qvconfig", "DEADLOCK_TIMEOUT 20\n");
    CONF_read_legacy_file("qvconfig", nullptr);
    EXPECT_EQ(row_value("DEADLOCK_TIMEOUT"), 15);
    EXPECT_EQ(temp_calls.size(), 1u);  // the fallback directory, once
}

TEST_F(LegacyConfig, ReadRequestItemsWithAlternatives) {
    read_fresh("DATABASE_CACHE_PAGES 300\nDEADLOCK_TIMEOUT 15\n");
    // The codes start at 99 and the values at -7, so an item that is skipped or unknown can be
    // seen to leave its outputs untouched.
    uint8_t codes[6] = {99, 99, 99, 99, 99, 99};
    int32_t values[6] = {-7, -7, -7, -7, -7, -7};
    // The fourth field is an offset to the alternative, relative to the item itself: -1 is the
    // item before, 0 is none. Item 1 is skipped because item 0 was found; item 3 is answered
    // because item 2 was not. The entry with a null name ends the list.
    LegacyReadItem items[] = {
        {"DATABASE_CACHE_PAGES", &codes[0], &values[0], 0, 0},
        {"CONNECTION_TIMEOUT", &codes[1], &values[1], -1, 0},  // its alternative was found: skipped
        {"NO_SUCH_KEY", &codes[2], &values[2], 0, 1},          // found is cleared first
        {"DEADLOCK_TIMEOUT", &codes[3], &values[3], -1, 0},   // its alternative was not found
        {"DEADLOCK_TIMEOUTX", &codes[4], &values[4], 0, 0},   // names compare exactly
        {"CPU_AFFINITY", &codes[5], &values[5], 40, 0},        // an alternative outside the list is none
        {nullptr, nullptr, nullptr, 0, 0},
    };
    // The file has been read already, so this call just answers the items from the table.
    CONF_read_legacy_file("qvconfig", items);
    // "Found" means that the row exists, not that the file names it: CPU_AFFINITY is absent from
    // the file, yet is found with its default 1.
    const int16_t found[] = {1, 0, 0, 1, 0, 1};
    const uint8_t code[] = {4, 99, 99, 15, 99, 21};
    const int32_t value[] = {300, -7, -7, 15, -7, 1};
    for (int i = 0; i < 6; ++i) {
        SCOPED_TRACE(items[i].name);
        EXPECT_EQ(items[i].found, found[i]);
        EXPECT_EQ(codes[i], code[i]);
        EXPECT_EQ(values[i], value[i]);
    }

    // Null output pointers are allowed; the item then only reports whether the name is known.
    LegacyReadItem without_outputs[] = {{"DEADLOCK_TIMEOUT", nullptr, nullptr, 0, 0}, {nullptr, nullptr, nullptr, 0, 0}};
    CONF_read_legacy_file("qvconfig", without_outputs);
    EXPECT_EQ(without_outputs[0].found, 1);
}

TEST_F(LegacyConfig, MissingFileIsSilentAndAnUnopenableOneIsLogged) {
    CONF_read_legacy_file("qvconfig", nullptr);
    expect_only_changed(nullptr, 0);
    EXPECT_EQ(root_.log(), "");

    CONF_reset_legacy_for_tests();
    // Unlike removed permission bits, a link to itself cannot be opened by root either, so the
    // case works under any user.
    fs::create_symlink(root_ / "qvconfig", root_ / "qvconfig");  // a loop: ELOOP
    CONF_read_legacy_file("qvconfig", nullptr);
    EXPECT_NE(root_.log().find("Unable to open config file \"" + (root_ / "qvconfig") + "\": errno = " +
                               std::to_string(ELOOP)),
              std::string::npos);
}

TEST_F(LegacyConfig, TempDirectoryLinesReachTheSort) {
    // A directory line needs a size and a non-empty path in closed quotes. Lines that lack one of
    // these are dropped without ending the read, as the setting after them shows.
    read_fresh("TMP_DIRECTORY 100000000 \"/a/tmp\"\n"
               "TMP_DIRECTORY\t-1\t\"/b/dir with blank\"\n"
               "TMP_DIRECTORY 5 /c/unquoted\n"
               "TMP_DIRECTORY 5 \"/d/unclosed\n"
               "TMP_DIRECTORY \"/e/nosize\"\n"
               "TMP_DIRECTORYX 5 \"/f\"\n"
               "TMP_DIRECTORY 5 \"\"\n"
               "DEADLOCK_TIMEOUT 15\n");
    const std::vector<TempCall> expected = {{100000000, "/a/tmp"}, {-1, "/b/dir with blank"}};
    EXPECT_EQ(temp_calls, expected);  // no fallback: the file named directories
    EXPECT_EQ(row_value("DEADLOCK_TIMEOUT"), 15);
}

TEST_F(LegacyConfig, WithoutFileTheEnvironmentGivesTheDirectory) {
    struct Case {
        const char* quorvalex;
        const char* tmp;
        const char* temp;
        const char* directory;
    };
    // The order is QUORVALEX_TMP, TMP, TEMP, then the fixed "/tmp/". A variable set to an empty
    // string counts as unset, so the fourth case falls through to TEMP.
    const Case cases[] = {
        {nullptr, "/t/tmp", nullptr, "/t/tmp"},
        {"/q/tmp", "/t/tmp", "/e/tmp", "/q/tmp"},
        {nullptr, nullptr, "/e/tmp", "/e/tmp"},
        {nullptr, "", "/e/tmp", "/e/tmp"},
        {nullptr, nullptr, nullptr, "/tmp/"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.directory);
        const char* values[] = {c.quorvalex, c.tmp, c.temp};
        const char* names[] = {"QUORVALEX_TMP", "TMP", "TEMP"};
        // Each variable is either set or removed, so nothing carries over from the case before.
        for (int i = 0; i < 3; ++i) {
            if (values[i])
                ::setenv(names[i], values[i], 1);
            else
                ::unsetenv(names[i]);
        }
        // The recorder only appends, so the list is emptied for each case to hold one call.
        temp_calls.clear();
        CONF_reset_legacy_for_tests();
        CONF_read_legacy_file("qvconfig", nullptr);
        const std::vector<TempCall> expected = {{-1, c.directory}};
        EXPECT_EQ(temp_calls, expected);
    }
}

TEST_F(LegacyConfig, RefusedTempDirectoriesAreLogged) {
    ::setenv("TMP", "/t/tmp", 1);
    // One refusal is used up by the directory from the file, which leaves the fallback to be
    // accepted.
    temp_refusals = 1;
    read_fresh("TMP_DIRECTORY 10 \"/a/tmp\"\n");
    EXPECT_NE(root_.log().find("Unable to use config parameter TMP_DIRECTORY : No memory "), std::string::npos);
    // Nothing was added from the file, so the fallback is.
    const std::vector<TempCall> expected = {{10, "/a/tmp"}, {-1, "/t/tmp"}};
    EXPECT_EQ(temp_calls, expected);
}

TEST_F(LegacyConfig, NoRoomEvenForTheFallbackEndsTheProcess) {
    // The statement runs in a child process, so its refusals and recorded calls do not reach this
    // one. Two refusals cover the directory from the file and then the fallback, after which the
    // process exits with code 2.
    EXPECT_EXIT(
        {
            temp_refusals = 2;
            read_fresh("TMP_DIRECTORY 10 \"/a/tmp\"\n");
        },
        testing::ExitedWithCode(2), "");
    // The message was logged by the child, and is read here through the root both processes share.
    EXPECT_NE(root_.log().find("Unable to set configuration parameters : No Memory"), std::string::npos);
}

TEST_F(LegacyConfig, WithoutHookTempDirectoriesAreKeptNowhere) {
    CONF_set_legacy_hooks(nullptr, nullptr);
    read_fresh("TMP_DIRECTORY 10 \"/a/tmp\"\nDEADLOCK_TIMEOUT 15\n");
    EXPECT_TRUE(temp_calls.empty());
    EXPECT_EQ(row_value("DEADLOCK_TIMEOUT"), 15);
    EXPECT_EQ(root_.log(), "");
}

TEST_F(LegacyConfig, WriteChangesAndResetWritesDefaults) {
    // A write is refused until the file has been read. A missing file is enough for that, since
    // the read itself still took place.
    CONF_read_legacy_file("qvconfig", nullptr);
    const int32_t fifteen = 15, three = 3;
    // An item is looked up by name, or by code when the name is null. Unknown names and codes are
    // passed over without failing the write; an entry with neither name nor value ends the list.
    const LegacyWriteItem items[] = {
        {"DEADLOCK_TIMEOUT", 0, &fifteen},
        {nullptr, 21, &three},  // by code: CPU_AFFINITY
        {"NO_SUCH_KEY", 0, &three},
        {nullptr, 200, &three},  // no such code
        {nullptr, 0, nullptr},
    };
    ASSERT_EQ(CONF_write_legacy_file("qvconfig", items), 0);
    EXPECT_EQ(row_value("DEADLOCK_TIMEOUT"), 15);
    EXPECT_EQ(row_value("CPU_AFFINITY"), 3);
    // Only the two changed rows are applied. Neither is the working-set pair, so the maximum is
    // absent.
    const std::vector<ApplyCall> applied = {{15, 15, std::nullopt}, {21, 3, std::nullopt}};
    EXPECT_EQ(apply_calls, applied);

    std::vector<std::string> lines = lines_of(root_.read("qvconfig"));
    ASSERT_EQ(lines.size(), static_cast<size_t>(LEGACY_CONFIG_KEY_COUNT));
    for (int row = 0; row < LEGACY_CONFIG_KEY_COUNT; ++row) {
        const LegacyConfigKey& key = LEGACY_CONFIG_KEYS[row];
        SCOPED_TRACE(key.name);
        // A row's code is its index in the table, so 15 and 21 are the two rows changed above.
        // Rows at their default are written behind a "#", which makes them comments when the file
        // is read again.
        const bool is_default = row != 15 && row != 21;
        const std::string start = (is_default ? "#" : "") + std::string(key.name) + "\t";
        EXPECT_EQ(lines[row].compare(0, start.size(), start), 0) << lines[row];
        // The tabs are chosen so that values line up at column 32 whatever the length of the name,
        // with or without the leading "#".
        EXPECT_EQ(value_column(lines[row]), 32u) << lines[row];
        EXPECT_EQ(lines[row].substr(lines[row].find_last_of('\t') + 1), std::to_string(key.value));
    }
    const std::string path = root_ / "qvconfig";
    EXPECT_NE(root_.log().find("Config file \"" + path + "\" has been modified."), std::string::npos);
    // The new file was renamed into place, so no temporary name may be left in the folder.
    EXPECT_TRUE(names_starting(root_.path(), "qvconfig.tmp").empty());

    // What was written reads back.
    CONF_reset_legacy_for_tests();
    // The reset put the table back to its defaults, so the values checked next can come only from
    // the file.
    CONF_read_legacy_file("qvconfig", nullptr);
    EXPECT_EQ(row_value("DEADLOCK_TIMEOUT"), 15);
    EXPECT_EQ(row_value("CPU_AFFINITY"), 3);

    // A write without items puts every changed row back to its default.
    apply_calls.clear();
    ASSERT_EQ(CONF_write_legacy_file("qvconfig", nullptr), 0);
    expect_only_changed(nullptr, 0);
    // Rows that already hold their default are not applied again. The two changed ones go from 15
    // to 10 and from 3 to 1.
    const std::vector<ApplyCall> reset = {{15, 10, std::nullopt}, {21, 1, std::nullopt}};
    EXPECT_EQ(apply_calls, reset);
    lines = lines_of(root_.read("qvconfig"));
    ASSERT_EQ(lines.size(), static_cast<size_t>(LEGACY_CONFIG_KEY_COUNT));
    for (const std::string& line : lines) {
        EXPECT_EQ(line[0], '#') << line;
        EXPECT_EQ(value_column(line), 32u) << line;
    }
}

TEST_F(LegacyConfig, WriteWithoutFileOnlyChangesTheRows) {
    CONF_read_legacy_file("qvconfig", nullptr);
    const int32_t value = 30;
    const LegacyWriteItem items[] = {{"CONNECTION_TIMEOUT", 0, &value}, {nullptr, 0, nullptr}};
    // A null file name is no error: the rows change, 0 is returned and nothing is written to disk.
    EXPECT_EQ(CONF_write_legacy_file(nullptr, items), 0);
    EXPECT_EQ(row_value("CONNECTION_TIMEOUT"), 30);
    EXPECT_FALSE(fs::exists(root_ / "qvconfig"));
}

TEST_F(LegacyConfig, WriteFailsBeforeReadingAndWhenTheFileCannotBeMade) {
    const int32_t value = 30;
    const LegacyWriteItem items[] = {{"CONNECTION_TIMEOUT", 0, &value}, {nullptr, 0, nullptr}};
    EXPECT_EQ(CONF_write_legacy_file("qvconfig", items), 1);  // never read
    EXPECT_FALSE(fs::exists(root_ / "qvconfig"));
    expect_only_changed(nullptr, 0);

    CONF_read_legacy_file("qvconfig", nullptr);
    // The folder does not exist, so the new file cannot be created. That has to be found out
    // before a row changes or a setting is applied, as the next two checks require.
    EXPECT_EQ(CONF_write_legacy_file("no/such/dir/qvconfig", items), 1);
    expect_only_changed(nullptr, 0);  // nothing changes
    EXPECT_TRUE(apply_calls.empty());

    // A failed rename leaves the old file whole: the target is a directory.
    fs::create_directory(root_ / "taken");
    // The inner directory serves as a witness: if it is still there after the write, the target
    // was not replaced. rename() cannot put a file over a directory.
    fs::create_directory(root_ / "taken/x");
    EXPECT_EQ(CONF_write_legacy_file("taken", items), 1);
    EXPECT_TRUE(fs::is_directory(root_ / "taken/x"));
    // A failed write also has to remove its own temporary file.
    EXPECT_TRUE(names_starting(root_.path(), "taken.tmp").empty());
    EXPECT_NE(root_.log().find("Error writing config file \"" + (root_ / "taken") + "\" : errno = "),
              std::string::npos);
}

// The new file is made under a name nobody can have planted: a hard link or
// a symbolic link at "<name>.tmp" to another file is neither written through
// nor removed, and each write takes a name of its own.
TEST_F(LegacyConfig, WriteNeverGoesThroughAPlantedFile) {
    CONF_read_legacy_file("qvconfig", nullptr);
    root_.write("victim", "precious\n");
    const std::string planted = root_ / "qvconfig.tmp";
    // The hard link shares its contents with the victim, so opening it for writing with truncation
    // would empty the victim as well.
    ASSERT_EQ(::link((root_ / "victim").c_str(), planted.c_str()), 0);
    const std::string linked = root_ / "qvconfig.tmp.x";
    ASSERT_EQ(::symlink((root_ / "victim").c_str(), linked.c_str()), 0);

    const int32_t value = 30;
    const LegacyWriteItem items[] = {{"CONNECTION_TIMEOUT", 0, &value}, {nullptr, 0, nullptr}};
    ASSERT_EQ(CONF_write_legacy_file("qvconfig", items), 0);
    // The second write has to find a free name again, with both planted names still in place.
    ASSERT_EQ(CONF_write_legacy_file("qvconfig", nullptr), 0);
    EXPECT_EQ(root_.read("victim"), "precious\n");
    EXPECT_EQ(lines_of(root_.read("qvconfig")).size(), static_cast<size_t>(LEGACY_CONFIG_KEY_COUNT));
    struct stat info {};
    ASSERT_EQ(::stat((root_ / "qvconfig").c_str(), &info), 0);
    // Had the hard link been renamed into place, "qvconfig" and "victim" would be two names of one
    // file and the count would be 2.
    EXPECT_EQ(info.st_nlink, 1u);  // a file of its own, not the victim's
    std::vector<std::string> left = names_starting(root_.path(), "qvconfig.tmp");
    // The folder is listed in no particular order, so the names are sorted before they are
    // compared.
    std::sort(left.begin(), left.end());
    // Both planted names survive, and neither write left a temporary file of its own.
    EXPECT_EQ(left, (std::vector<std::string>{"qvconfig.tmp", "qvconfig.tmp.x"}));
}

TEST_F(LegacyConfig, WorkingSetPairIsAppliedTogether) {
    CONF_read_legacy_file("qvconfig", nullptr);
    const int32_t minimum = 1000, maximum = 2000, new_maximum = 3000;
    const LegacyWriteItem both[] = {{"SERVER_WORKING_SIZE_MIN", 0, &minimum},
                                    {"SERVER_WORKING_SIZE_MAX", 0, &maximum},
                                    {nullptr, 0, nullptr}};
    ASSERT_EQ(CONF_write_legacy_file(nullptr, both), 0);
    // Two changed rows give one call, under code 8, the maximum's, with the minimum as its value
    // and the maximum beside it.
    const std::vector<ApplyCall> first = {{8, 1000, 2000}};
    EXPECT_EQ(apply_calls, first);

    apply_calls.clear();
    const LegacyWriteItem only_maximum[] = {{nullptr, 8, &new_maximum}, {nullptr, 0, nullptr}};
    ASSERT_EQ(CONF_write_legacy_file(nullptr, only_maximum), 0);
    const std::vector<ApplyCall> second = {{8, 1000, 3000}};  // the stored minimum with the new maximum
    EXPECT_EQ(apply_calls, second);

    apply_calls.clear();
    // The variable named maximum is used here as the new minimum, 2000. The call still comes under
    // code 8 and carries the 3000 stored by the previous write.
    const LegacyWriteItem only_minimum[] = {{"SERVER_WORKING_SIZE_MIN", 0, &maximum}, {nullptr, 0, nullptr}};
    ASSERT_EQ(CONF_write_legacy_file(nullptr, only_minimum), 0);
    const std::vector<ApplyCall> third = {{8, 2000, 3000}};
    EXPECT_EQ(apply_calls, third);
}

TEST_F(LegacyConfig, CachePagesAreClampedWhenApplied) {
    CONF_set_legacy_apply_routine_for_tests(nullptr);  // the real HOST_apply_process_setting
    CONF_read_legacy_file("qvconfig", nullptr);
    const int32_t pages = 10;
    // 10 lies below the lower limit of 50. The apply routine corrects the value through its
    // pointer, so both the row and the written line must show 50.
    const LegacyWriteItem items[] = {{"DATABASE_CACHE_PAGES", 0, &pages}, {nullptr, 0, nullptr}};
    ASSERT_EQ(CONF_write_legacy_file("qvconfig", items), 0);
    EXPECT_EQ(row_value("DATABASE_CACHE_PAGES"), 50);
    const std::vector<std::string> lines = lines_of(root_.read("qvconfig"));
    // A fatal check, because the next line indexes the vector and a shorter file would be read out
    // of bounds.
    ASSERT_GT(lines.size(), 4u);
    EXPECT_EQ(lines[4], "DATABASE_CACHE_PAGES\t\t50");
}

}  // namespace
