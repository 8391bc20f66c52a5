// message_file_test.cpp: the message file reader against files the message
// compiler builds (deep trees from small buckets), damaged copies of them,
// the choice of the process-wide file, formatting and the compiler itself.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/config/directories.h"
#include "common/errors/message_file.h"
#include "common/errors/message_format.h"
#include "tests/support/scratch.h"

namespace fs = std::filesystem;
using namespace Kolvane;

namespace {

// SetUp unsets each of these through env_ before a test sets any with plain setenv, and TearDown
// calls env_.restore(). A test that sets a further variable needs it listed here, or the value
// stays set for the tests that run after it.
const char* const managed_variables[] = {"QEL_MSGS", "LC_MESSAGES", "KOLVANE", "KOLVANE_MSG", "KOLVANE_LOCK"};

using Kolvane::test::read_file;
using Kolvane::test::write_file;

// Reads four bytes, lowest first, whatever the host's byte order: 8F 4A 02 00 gives 0x00024A8F,
// which is 150159. There is no range check, so at + 4 must not pass the end of bytes.
uint32_t u32_at(const std::string& bytes, size_t at) {
    uint32_t value = 0;
    // Starts with the highest byte so that each shift makes room for the next lower one. The cast
    // to unsigned char keeps a byte of 0x80 or more from being sign-extended over the bits already
    // gathered.
    for (int i = 3; i >= 0; --i)
        value = value << 8 | static_cast<unsigned char>(bytes[at + static_cast<size_t>(i)]);
    return value;
}

// The two-byte counterpart of u32_at, with the low byte first as well: 30 00 gives 48. The "or" is
// done in int, hence the cast back.
uint16_t u16_at(const std::string& bytes, size_t at) {
    return static_cast<uint16_t>(static_cast<unsigned char>(bytes[at]) |
                                 static_cast<unsigned char>(bytes[at + 1]) << 8);
}

// Overwrites four bytes in place, low byte first, and so is the inverse of u32_at. The string does
// not grow, so the four bytes must already exist.
void put32(std::string& bytes, size_t at, uint32_t value) {
    for (int i = 0; i < 4; ++i)
        bytes[at + static_cast<size_t>(i)] = static_cast<char>(value >> (8 * i));
}

// Runs the built compiler; -> its exit code.  quiet sends its complaints
// away (for the cases that are meant to fail).
int run_compiler(const std::vector<std::string>& args, bool quiet = false) {
    // argv below only borrows pointers into this string and into args, so both have to stay alive
    // and unchanged until execv has taken them over.
    const std::string program = std::string(KO_TEST_BINARY_DIR) + "/bin/ko_msgc";
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& arg : args)
        argv.push_back(const_cast<char*>(arg.c_str()));
    // execv finds the end of the argument list by this null pointer.
    argv.push_back(nullptr);
    const pid_t child = ::fork();
    if (child == 0) {
        // Done in the child only, so the test program's own stderr stays as it was.
        if (quiet) {
            std::FILE* null = std::freopen("/dev/null", "w", stderr);
            (void)null;
        }
        ::execv(program.c_str(), argv.data());
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    // 0 and 1 are the compiler's own answers. The child exits with 127 when execv itself fails,
    // and a child ended by a signal gives -1, so a test that expects 1 does not pass because the
    // compiler crashed or could not be started.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Gives each test its own scratch directory, an environment without the managed variables and no
// process-wide message file left open by an earlier test. Tests then choose a file either by an
// explicit handle or by setting variables and passing a null handle.
class MessageFile : public testing::Test {
protected:
    // The variables go first, so that directories worked out after the reset do not come from the
    // caller's environment. Closing with a null handle drops the process-wide file, which would
    // otherwise be kept across tests.
    void SetUp() override {
        for (const char* name : managed_variables)
            env_.unset(name);
        DIR_reset_for_tests();
        vtd__close_message_file(nullptr);
    }

    // The environment is restored before the directories are reset, so nothing worked out from
    // this test's scratch paths is carried into the next one.
    void TearDown() override {
        vtd__close_message_file(nullptr);
        env_.restore();
        DIR_reset_for_tests();
    }

    // Compiles source text into path with the given bucket size and no
    // catalogue rows.
    void compile(const std::string& path, const std::string& source, int bucket_size) {
        // The source stays beside the output as path.msgs. Leaving out the catalogue keeps its
        // keys from clashing with the test's own, since the compiler refuses duplicates. ASSERT_EQ
        // needs a function returning void and leaves only this helper when it fails, not the
        // calling test.
        const std::string source_path = path + ".msgs";
        write_file(source_path, source);
        ASSERT_EQ(run_compiler({"-b", std::to_string(bucket_size), "--no-catalogue", "-o", path, source_path}), 0);
    }

    // The fixture's messages: facility 15 numbers 100..139 ("message 15:1NN")
    // plus the texts the cases below ask for.
    static std::map<std::pair<uint16_t, uint16_t>, std::string> fixture_texts() {
        // The map sorts by facility and then number, which for these small numbers is also the
        // order of the keys in the file. Numbers 140 to 157 are left free on purpose: the lookups
        // for missing messages rely on that gap.
        std::map<std::pair<uint16_t, uint16_t>, std::string> texts;
        for (uint16_t n = 100; n < 140; ++n)
            texts[{15, n}] = "message 15:" + std::to_string(n);
        // 31 and 32 characters lie on either side of what a 32-byte buffer can hold with its
        // terminator.
        texts[{15, 158}] = std::string(31, 'a');
        texts[{15, 159}] = std::string(32, 'b');
        texts[{15, 160}] = "with extra";
        texts[{15, 161}] = "%s has %d rows, 100%%";
        texts[{15, 162}] = "count%n then %s";
        texts[{0, 1}] = "first";
        texts[{21, 7}] = "last";
        return texts;
    }

    // Writes one "facility number text" line per message. Only 15:160 gets an extra value, written
    // after the number as "15 160:7 with extra"; the tests expect 0 for the others.
    std::string fixture_source() {
        std::string source = "# fixture\n\n";
        for (const auto& [key, text] : fixture_texts()) {
            source += std::to_string(key.first) + " " + std::to_string(key.second);
            if (key == std::pair<uint16_t, uint16_t>{15, 160})
                source += ":7";
            source += " " + text + "\n";
        }
        return source;
    }

    // Must be declared before dir_, which is initialised from it; members are built in the order
    // of declaration.
    Kolvane::test::ScratchDir scratch_{"msg"};
    const std::string dir_ = scratch_.path().string();
    Kolvane::test::ScopedEnv env_;
};

// Closes an explicitly opened handle when the test ends, also when a failed ASSERT returns early.
// It must not be copied, as both copies would close the same handle.
struct HandleCloser {
    MessageHandle* handle = nullptr;
    ~HandleCloser() {
        // Closing with null is not a no-op but drops the process-wide file, so a handle that was
        // never opened is skipped.
        if (handle)
            vtd__close_message_file(handle);
    }
};

TEST_F(MessageFile, FindsEveryKeyThroughSeveralIndexLevels) {
    const std::string path = dir_ + "/fixture.msg";
    // The small bucket forces a deep tree. A 14-character text takes an 8-byte head plus 16 bytes
    // padded, 24 in all, so at most two such records share a 48-byte leaf. An index bucket has
    // room for six 8-byte entries, too few for the twenty or more leaves, so a second index level
    // is needed.
    compile(path, fixture_source(), 48);
    const std::string bytes = read_file(path);
    ASSERT_GE(bytes.size(), 16u);
    EXPECT_EQ(bytes[0], 1);
    EXPECT_GE(u16_at(bytes, 12), 3) << "two index levels above the leaves";

    // Facility 15 number 159 is the key 150159.
    std::string record(8, '\0');
    // Builds the start of the expected record by hand: the key in bytes 0 to 3 and the text length
    // 32 in bytes 4 and 5. Only these six bytes are searched for, which leaves the rest of the
    // record's head out of the comparison.
    put32(record, 0, 150159);
    record[4] = 32;
    EXPECT_NE(bytes.find(record.substr(0, 6)), std::string::npos);

    HandleCloser file;
    ASSERT_EQ(vtd__open_message_file(&file.handle, path.c_str()), 0);
    for (const auto& [key, text] : fixture_texts()) {
        char buffer[128];
        // The result is the length of the text without its terminator, and 128 bytes hold every
        // fixture text uncut.
        EXPECT_EQ(vtd__find_message(file.handle, key.first, key.second, sizeof buffer, buffer, nullptr),
                  static_cast<int16_t>(text.size()))
            << key.first << ":" << key.second;
        EXPECT_EQ(std::string(buffer), text);
    }

    struct Missing {
        uint16_t facility, number;
    };
    // The cases lie below the first key, just outside the run 100 to 139, just before 158, right
    // after the last key 21:7 and far beyond it. Keys above the last must still give MSG_not_found
    // and not MSG_no_node, so the index has to lead them to a leaf.
    for (const Missing& missing : {Missing{0, 0}, Missing{15, 99}, Missing{15, 140}, Missing{15, 157},
                                   Missing{21, 8}, Missing{65535, 65535}}) {
        // Filled beforehand so that the empty string checked below must have been written by the
        // failed lookup.
        char buffer[16] = "junk";
        EXPECT_EQ(vtd__find_message(file.handle, missing.facility, missing.number, sizeof buffer, buffer, nullptr),
                  MSG_not_found)
            << missing.facility << ":" << missing.number;
        EXPECT_STREQ(buffer, "");
    }
}

TEST_F(MessageFile, ReturnsTheExtraValue) {
    const std::string path = dir_ + "/fixture.msg";
    compile(path, fixture_source(), 48);
    HandleCloser file;
    ASSERT_EQ(vtd__open_message_file(&file.handle, path.c_str()), 0);
    char buffer[64];
    // The odd start value shows that the first lookup stores 7. The second must then store 0 for a
    // message without an extra value and not leave the 7 standing.
    uint16_t extra = 99;
    EXPECT_EQ(vtd__find_message(file.handle, 15, 160, sizeof buffer, buffer, &extra), 10);
    EXPECT_EQ(extra, 7);
    EXPECT_EQ(vtd__find_message(file.handle, 15, 101, sizeof buffer, buffer, &extra), 14);
    EXPECT_EQ(extra, 0);
}

TEST_F(MessageFile, TextMustBeShorterThanTheBuffer) {
    const std::string path = dir_ + "/fixture.msg";
    compile(path, fixture_source(), 48);
    HandleCloser file;
    ASSERT_EQ(vtd__open_message_file(&file.handle, path.c_str()), 0);

    char buffer[32];
    // 31 characters fit with their terminator and are formatted.
    EXPECT_EQ(vtd__format_message(file.handle, 15, 158, sizeof buffer, buffer, nullptr), 31);
    EXPECT_EQ(std::string(buffer), std::string(31, 'a'));

    // 32 characters do not: the lookup cuts them and reports the full length.
    EXPECT_EQ(vtd__find_message(file.handle, 15, 159, sizeof buffer, buffer, nullptr), 32);
    EXPECT_EQ(std::string(buffer), std::string(31, 'b'));
    // ... and formatting gives the diagnostic, cut to the buffer.
    const std::string expected = "can't format message 15:159 -- message system code 32";
    // Larger than the size passed below, which is still 32. The text must be cut at 31 characters
    // because of the argument, and the result is the full 53 characters of the diagnostic. It
    // stays positive here, and the "32" in the text is the length that the lookup reported.
    char wide[128];
    EXPECT_EQ(vtd__format_message(file.handle, 15, 159, sizeof buffer, wide, nullptr),
              static_cast<int>(expected.size()));
    EXPECT_EQ(std::string(wide), expected.substr(0, 31));
    EXPECT_EQ(vtd__format_message(file.handle, 15, 159, sizeof buffer, buffer, nullptr),
              static_cast<int>(expected.size()));
    EXPECT_EQ(std::string(buffer), expected.substr(0, 31));

    // A buffer of 0 bytes is never written.
    char untouched = 'x';
    // With size 0 not even a terminator may be stored, yet the full length is still returned.
    EXPECT_EQ(vtd__find_message(file.handle, 15, 158, 0, &untouched, nullptr), 31);
    EXPECT_EQ(untouched, 'x');
}

TEST_F(MessageFile, FillsPlaceholdersFromTypedArguments) {
    const std::string path = dir_ + "/fixture.msg";
    compile(path, fixture_source(), 48);
    HandleCloser file;
    ASSERT_EQ(vtd__open_message_file(&file.handle, path.c_str()), 0);

    // The array has QEL_MSG_ARGS slots however few the text uses; MSG_none fills the rest. Here %s
    // takes "T", %d takes 5, and %% becomes a single percent sign without using a slot.
    QEL_MSG_ARG args[QEL_MSG_ARGS] = {MSG_text("T"), MSG_number(5), MSG_none(), MSG_none(), MSG_none()};
    char buffer[64];
    const char* expected = "T has 5 rows, 100%";
    EXPECT_EQ(vtd__format_message(file.handle, 15, 161, sizeof buffer, buffer, args),
              static_cast<int>(std::strlen(expected)));
    EXPECT_STREQ(buffer, expected);

    // %n is never carried out: it stands as written and takes no argument.
    QEL_MSG_ARG one[QEL_MSG_ARGS] = {MSG_text("x"), MSG_none(), MSG_none(), MSG_none(), MSG_none()};
    EXPECT_GT(vtd__format_message(file.handle, 15, 162, sizeof buffer, buffer, one), 0);
    EXPECT_STREQ(buffer, "count%n then x");

    // Missing arguments format as empty.
    EXPECT_GT(vtd__format_message(file.handle, 15, 161, sizeof buffer, buffer, nullptr), 0);
    EXPECT_STREQ(buffer, " has 0 rows, 100%");
}

TEST_F(MessageFile, PrintsToStandardError) {
    ::setenv("KOLVANE_MSG", dir_.c_str(), 1);
    // vtd__print_message takes no handle, so the file must have the standard name in the directory
    // named by KOLVANE_MSG.
    compile(dir_ + "/kolvane.msg", fixture_source(), 48);
    QEL_MSG_ARG args[QEL_MSG_ARGS] = {MSG_text("T"), MSG_number(5), MSG_none(), MSG_none(), MSG_none()};
    testing::internal::CaptureStderr();
    vtd__print_message(15, 161, args);
    // A message that cannot be found still prints a line, the diagnostic, so the caller sees that
    // something was reported.
    vtd__print_message(15, 999, nullptr);
    const std::string printed = testing::internal::GetCapturedStderr();
    EXPECT_NE(printed.find("T has 5 rows, 100%\n"), std::string::npos) << printed;
    EXPECT_NE(printed.find("can't format message 15:999 -- message text not found\n"), std::string::npos);
}

TEST_F(MessageFile, MissingTextGivesDiagnostic) {
    const std::string path = dir_ + "/fixture.msg";
    compile(path, fixture_source(), 48);
    HandleCloser file;
    ASSERT_EQ(vtd__open_message_file(&file.handle, path.c_str()), 0);
    char buffer[128];
    const std::string expected = "can't format message 15:999 -- message text not found";
    // The negative result tells the caller that the buffer holds a diagnostic in place of the
    // message; its magnitude is the length of that diagnostic, 53 here.
    EXPECT_EQ(vtd__format_message(file.handle, 15, 999, sizeof buffer, buffer, nullptr),
              -static_cast<int>(expected.size()));
    EXPECT_EQ(std::string(buffer), expected);
}

TEST_F(MessageFile, NoFileGivesDiagnosticWithThePath) {
    ::setenv("KOLVANE_MSG", dir_.c_str(), 1);
    char buffer[512];
    const std::string expected = "can't format message 0:1 -- message file " + dir_ + "/kolvane.msg not found";
    EXPECT_EQ(vtd__format_message(nullptr, 0, 1, sizeof buffer, buffer, nullptr),
              -static_cast<int>(expected.size()));
    EXPECT_EQ(std::string(buffer), expected);
    // The lookup returns the bare code, while formatting turned the same failure into a sentence
    // with the path.
    EXPECT_EQ(vtd__find_message(nullptr, 0, 1, sizeof buffer, buffer, nullptr), MSG_no_file);

    // A non-null start value that is never dereferenced. It shows that a failed open sets the
    // handle to null, which the later tests rely on to tell whether there is anything to close.
    MessageHandle* handle = reinterpret_cast<MessageHandle*>(1);
    EXPECT_EQ(vtd__open_message_file(&handle, (dir_ + "/none.msg").c_str()), MSG_no_file);
    EXPECT_EQ(handle, nullptr);
}

TEST_F(MessageFile, LocaleFileIsTriedFirstThenTheStandardOne) {
    ::setenv("KOLVANE_MSG", dir_.c_str(), 1);
    fs::create_directory(dir_ + "/intl");
    compile(dir_ + "/kolvane.msg", "15 100 standard\n", 64);

    struct Case {
        const char* locale;
        const char* file;
    };
    // Dots in the locale become underscores and the name is cut to eight characters: "en.US.UTF-8"
    // becomes "en_US_UTF-8" and then "en_US_UT".
    for (const Case& c : {Case{"de.DE", "de_DE"}, Case{"en.US.UTF-8", "en_US_UT"}, Case{"fr", "fr"}}) {
        SCOPED_TRACE(c.locale);
        ::setenv("LC_MESSAGES", c.locale, 1);
        const std::string localised = dir_ + "/intl/" + c.file + ".msg";
        compile(localised, "15 100 localised\n", 64);
        // The process-wide handle survives between lookups, so it is closed before each change is
        // tested; otherwise the file opened in the previous step would answer.
        vtd__close_message_file(nullptr);
        char buffer[64];
        EXPECT_GT(vtd__format_message(nullptr, 15, 100, sizeof buffer, buffer, nullptr), 0);
        EXPECT_STREQ(buffer, "localised");

        // With the localised file gone and LC_MESSAGES still set, the same lookup has to fall back
        // to the standard file.
        fs::remove(localised);
        vtd__close_message_file(nullptr);
        EXPECT_GT(vtd__format_message(nullptr, 15, 100, sizeof buffer, buffer, nullptr), 0);
        EXPECT_STREQ(buffer, "standard");
    }
}

TEST_F(MessageFile, QelMsgsNamesTheOnlyFileTried) {
    ::setenv("KOLVANE_MSG", dir_.c_str(), 1);
    // The standard file is present throughout. The MSG_no_file at the end therefore shows that a
    // missing QEL_MSGS file is not replaced by it.
    compile(dir_ + "/kolvane.msg", "15 100 standard\n", 64);
    compile(dir_ + "/own.msg", "15 100 own\n", 64);
    char buffer[64];

    ::setenv("QEL_MSGS", (dir_ + "/own.msg").c_str(), 1);
    EXPECT_EQ(vtd__find_message(nullptr, 15, 100, sizeof buffer, buffer, nullptr), 3);
    EXPECT_STREQ(buffer, "own");

    // Without this the still open own.msg would answer and the changed variable would not be
    // looked at.
    vtd__close_message_file(nullptr);
    ::setenv("QEL_MSGS", (dir_ + "/missing.msg").c_str(), 1);
    EXPECT_EQ(vtd__find_message(nullptr, 15, 100, sizeof buffer, buffer, nullptr), MSG_no_file);
}

TEST_F(MessageFile, ClosingForgetsTheProcessHandle) {
    const std::string first = dir_ + "/first";
    const std::string second = dir_ + "/second";
    fs::create_directory(first);
    fs::create_directory(second);
    compile(first + "/kolvane.msg", "15 100 first\n", 64);
    compile(second + "/kolvane.msg", "15 100 second\n", 64);
    char buffer[64];

    ::setenv("KOLVANE_MSG", first.c_str(), 1);
    EXPECT_GT(vtd__find_message(nullptr, 15, 100, sizeof buffer, buffer, nullptr), 0);
    EXPECT_STREQ(buffer, "first");

    ::setenv("KOLVANE_MSG", second.c_str(), 1);
    // Resets the directories too, so that the old answer below can only come from the kept handle
    // and not from a remembered path.
    DIR_reset_for_tests();
    EXPECT_GT(vtd__find_message(nullptr, 15, 100, sizeof buffer, buffer, nullptr), 0);
    EXPECT_STREQ(buffer, "first") << "the handle is kept until it is closed";

    // Closing an explicit handle forgets the process-wide one too.
    MessageHandle* other = nullptr;
    // This handle is on the first file, so when "second" is found afterwards it must come from a
    // process-wide file opened anew through KOLVANE_MSG.
    ASSERT_EQ(vtd__open_message_file(&other, (first + "/kolvane.msg").c_str()), 0);
    vtd__close_message_file(other);
    EXPECT_GT(vtd__find_message(nullptr, 15, 100, sizeof buffer, buffer, nullptr), 0);
    EXPECT_STREQ(buffer, "second");
}

// Lookups that give a text must give the right one; all others one of the
// reader's codes.  The sanitizers check that no damaged file makes the
// reader touch memory outside its buffers.
void expect_sound_lookups(MessageHandle* handle, const std::map<std::pair<uint16_t, uint16_t>, std::string>& texts) {
    // The codes a lookup may return once a file has opened. The codes for a bad header or version
    // belong to opening and count as failures here.
    static const std::set<int> codes = {MSG_not_found, MSG_bad_offset, MSG_bad_bucket, MSG_no_node};
    for (const auto& [key, text] : texts) {
        // The reported length may exceed the buffer: if damage makes it 300, at most 39 characters
        // may be stored. A zero byte inside damaged text can make the string shorter still, which
        // is why the check is an upper bound and not an equality.
        char buffer[40];
        uint16_t extra = 0;
        const int16_t found = vtd__find_message(handle, key.first, key.second, sizeof buffer, buffer, &extra);
        if (found >= 0) {
            // Damage can make a record read as another key or length; the
            // copy is still cut to the buffer.
            ASSERT_LE(std::strlen(buffer), std::min<size_t>(static_cast<size_t>(found), sizeof buffer - 1));
        } else {
            ASSERT_TRUE(codes.count(found)) << found;
            ASSERT_STREQ(buffer, "");
        }
        // The result is not compared, because it depends on the damage; the call is there to run
        // the formatting code over damaged text.
        char formatted[40];
        vtd__format_message(handle, key.first, key.second, sizeof formatted, formatted, nullptr);
    }
}

TEST_F(MessageFile, TruncatedFilesGiveCodes) {
    const std::string path = dir_ + "/small.msg";
    std::string source;
    std::map<std::pair<uint16_t, uint16_t>, std::string> texts;
    for (uint16_t n = 1; n <= 12; ++n) {
        texts[{15, n}] = "text " + std::to_string(n);
        source += "15 " + std::to_string(n) + " " + texts[{15, n}] + "\n";
    }
    // Each text of 6 or 7 characters takes a 16-byte record, so two fill a 32-byte leaf and twelve
    // need six leaves. An index bucket holds four entries, so a second index level is needed and
    // the tree has at least three levels.
    compile(path, source, 32);
    const std::string bytes = read_file(path);
    ASSERT_GE(u16_at(bytes, 12), 3);

    const std::string cut = dir_ + "/cut.msg";
    // Tries every proper prefix, from the empty file to the one that lacks only the last byte.
    for (size_t length = 0; length < bytes.size(); ++length) {
        SCOPED_TRACE(length);
        write_file(cut, bytes.substr(0, length));
        MessageHandle* handle = nullptr;
        const int opened = vtd__open_message_file(&handle, cut.c_str());
        // A file shorter than its header, or too short to hold one bucket
        // per level of the tree, may be refused at once.
        if (opened != 0) {
            EXPECT_EQ(opened, MSG_bad_header);
            // Bounds the refusals: with three levels only files shorter than 16 + 3 * 32 = 112
            // bytes may be turned away. Longer ones must open and fail in the lookup.
            EXPECT_LT(length, 16 + u16_at(bytes, 12) * size_t{32});
            EXPECT_EQ(handle, nullptr);
            continue;
        }
        ASSERT_GE(length, 16u);
        expect_sound_lookups(handle, texts);
        // The last bucket is always cut, and the top bucket is the last one
        // written: nothing can be found.
        char buffer[40];
        EXPECT_LT(vtd__find_message(handle, 15, 12, sizeof buffer, buffer, nullptr), 0);
        vtd__close_message_file(handle);
    }
}

// Walks the tree as the reader does, to find the bucket offsets the damage
// table aims at.  -> the offsets of the buckets visited for key, top first.
std::vector<size_t> path_to(const std::string& bytes, uint32_t key) {
    const size_t bucket = u16_at(bytes, 2);
    const unsigned levels = u16_at(bytes, 12);
    // The header's level count includes the leaves, so levels - 1 steps lead from the top bucket
    // to the leaf. Three levels give three offsets: top, second level, leaf.
    std::vector<size_t> visited{u32_at(bytes, 4)};
    for (unsigned level = 1; level < levels; ++level) {
        // An index entry is a 4-byte key followed by a 4-byte child offset. The first entry whose
        // key is not below the wanted one is followed. The scan has no bound of its own, so this
        // is for undamaged files and keys the index covers.
        size_t at = visited.back();
        while (u32_at(bytes, at) < key)
            at += 8;
        EXPECT_LT(at, visited.back() + bucket);
        visited.push_back(u32_at(bytes, at + 4));
    }
    return visited;
}

TEST_F(MessageFile, DamagedFilesGiveTheirCodes) {
    const std::string path = dir_ + "/small.msg";
    std::string source;
    std::map<std::pair<uint16_t, uint16_t>, std::string> texts;
    for (uint16_t n = 1; n <= 12; ++n) {
        texts[{15, n}] = "text " + std::to_string(n);
        source += "15 " + std::to_string(n) + " " + texts[{15, n}] + "\n";
    }
    compile(path, source, 32);
    const std::string good = read_file(path);
    const size_t bucket = u16_at(good, 2);
    const uint32_t key = MSG_key(15, 5);
    const std::vector<size_t> route = path_to(good, key);
    ASSERT_GE(route.size(), 3u);
    const size_t top = route[0];
    const size_t leaf = route.back();
    // Records follow each other without an index inside the leaf. Each step skips the 8-byte head
    // and the text rounded up to four bytes: a length of 6 gives (6 + 11) & ~3 = 16.
    size_t record = leaf;  // the record of 15:5 in its leaf
    while (u32_at(good, record) != key)
        record += (u16_at(good, record + 4) + 11u) & ~3u;
    // After the loop this is the offset of the matching entry, not of its bucket, so node + 4 is
    // where the table damages the child offset.
    size_t node = route[1];  // the second-level node that leads to 15:5
    while (u32_at(good, node) < key)
        node += 8;

    // Must not equal a result the table expects literally, since the loop below tests for this
    // value to choose the looser check.
    constexpr int any = 1;  // any failure code will do
    // One kind of damage and what it must lead to. When open_result is not 0 no handle exists, so
    // lookup_result goes unused and is given as 0.
    struct Damage {
        const char* what;
        std::function<void(std::string&)> apply;
        int open_result;
        int lookup_result;  // of 15:5
    };
    // The returned function captures by value because at and value are gone by the time the table
    // is run.
    auto set16 = [](size_t at, uint16_t value) {
        return [=](std::string& b) {
            b[at] = static_cast<char>(value & 0xFF);
            b[at + 1] = static_cast<char>(value >> 8);
        };
    };
    auto set32 = [](size_t at, uint32_t value) { return [=](std::string& b) { put32(b, at, value); }; };
    // Many rows come in pairs around a limit. An offset equal to the file size is a bad offset,
    // while one byte less lies inside the file but leaves no whole bucket. The level count may
    // equal the number of whole buckets but not exceed it; the 16-byte header is smaller than a
    // bucket and drops out of the division. For the record length, the space to the leaf's end
    // less the 8-byte head is the largest allowed: a record opening its leaf may claim 24 bytes,
    // not 25.
    const std::vector<Damage> table = {
        {"version 0", [](std::string& b) { b[0] = 0; }, MSG_bad_version, 0},
        {"version 2", [](std::string& b) { b[0] = 2; }, MSG_bad_version, 0},
        {"bucket size 0", set16(2, 0), MSG_bad_header, 0},
        {"bucket size 7", set16(2, 7), MSG_bad_header, 0},
        {"bucket size 65535", set16(2, 65535), MSG_bad_header, 0},
        {"bucket size 64: the top bucket runs past the end", set16(2, 64), 0, MSG_bad_bucket},
        {"no levels", set16(12, 0), MSG_bad_header, 0},
        {"more levels than buckets", set16(12, static_cast<uint16_t>(good.size() / bucket + 1)), MSG_bad_header, 0},
        {"as many levels as buckets", set16(12, static_cast<uint16_t>(good.size() / bucket)), 0, any},
        {"one level: the top read as a leaf", set16(12, 1), 0, any},
        {"top offset past the end", set32(4, 0xFFFFFFF0u), 0, MSG_bad_offset},
        {"top offset at the file's size", set32(4, static_cast<uint32_t>(good.size())), 0, MSG_bad_offset},
        {"top bucket cut by the file's end", set32(4, static_cast<uint32_t>(good.size() - 1)), 0,
         MSG_bad_bucket},
        {"index keys all below the key",
         [&](std::string& b) {
             // Lowers the key of every entry in the top bucket to 1 and keeps the child offsets.
             // No entry is then at or above 150005, so the search has nowhere to go down.
             for (size_t at = top; at < top + bucket; at += 8)
                 put32(b, at, 1);
         },
         0, MSG_no_node},
        {"child offset past the end", set32(node + 4, static_cast<uint32_t>(good.size())), 0, MSG_bad_offset},
        {"record length past the bucket", set16(record + 4, 0x7FFF), 0, MSG_bad_bucket},
        {"record length one byte too long", set16(record + 4, static_cast<uint16_t>(leaf + bucket - record - 7)),
         0, MSG_bad_bucket},
        {"record length filling the bucket", set16(record + 4, static_cast<uint16_t>(leaf + bucket - record - 8)),
         0, static_cast<int>(leaf + bucket - record - 8)},
    };

    const std::string damaged = dir_ + "/damaged.msg";
    for (const Damage& damage : table) {
        SCOPED_TRACE(damage.what);
        // Each row starts from the good bytes again, so damage never adds up.
        std::string bytes = good;
        damage.apply(bytes);
        write_file(damaged, bytes);
        MessageHandle* handle = nullptr;
        ASSERT_EQ(vtd__open_message_file(&handle, damaged.c_str()), damage.open_result);
        if (!handle)
            continue;
        char buffer[40];
        const int16_t found = vtd__find_message(handle, 15, 5, sizeof buffer, buffer, nullptr);
        // Misread bytes can end in one of several ways here, so the only demand is that the result
        // is not 6, the length of "text 5".
        if (damage.lookup_result == any) {
            EXPECT_NE(found, static_cast<int16_t>(texts[{15, 5}].size()));
        } else {
            EXPECT_EQ(found, damage.lookup_result);
        }
        // The other keys take different routes through the same damage, and only the soundness of
        // their results can be asked for.
        expect_sound_lookups(handle, texts);
        vtd__close_message_file(handle);
    }
}

TEST_F(MessageFile, EverySingleByteFlipIsSurvived) {
    const std::string path = dir_ + "/small.msg";
    std::string source;
    std::map<std::pair<uint16_t, uint16_t>, std::string> texts;
    for (uint16_t n = 1; n <= 12; ++n) {
        texts[{15, n}] = "text " + std::to_string(n);
        source += "15 " + std::to_string(n) + " " + texts[{15, n}] + "\n";
    }
    // Added after the source was built, so it is looked up but not in the file. Its text is never
    // compared; only the key matters.
    texts[{15, 13}] = "";  // a key beyond the last
    compile(path, source, 32);
    const std::string good = read_file(path);
    const std::string damaged = dir_ + "/flipped.msg";
    for (size_t at = 0; at < good.size(); ++at) {
        // 0xFF inverts the whole byte, 0x80 makes a large jump in a value and 0x01 moves it by
        // one, which suits errors at the edge of a range.
        for (uint8_t mask : {uint8_t{0xFF}, uint8_t{0x80}, uint8_t{0x01}}) {
            SCOPED_TRACE(testing::Message() << "byte " << at << " mask " << int{mask});
            std::string bytes = good;
            bytes[at] = static_cast<char>(bytes[at] ^ mask);
            write_file(damaged, bytes);
            MessageHandle* handle = nullptr;
            // Refusing the file is a fine outcome for a flip, whatever the code.
            if (vtd__open_message_file(&handle, damaged.c_str()) != 0)
                continue;
            expect_sound_lookups(handle, texts);
            vtd__close_message_file(handle);
            // An ASSERT in expect_sound_lookups leaves only that function. This check stops at the
            // first bad flip so that the loop does not report the same fault for the remaining
            // bytes; the handle is already closed by then.
            if (testing::Test::HasFatalFailure())
                return;
        }
    }
}

TEST_F(MessageFile, LookupsFromManyThreadsShareTheProcessHandle) {
    ::setenv("KOLVANE_MSG", dir_.c_str(), 1);
    compile(dir_ + "/kolvane.msg", fixture_source(), 48);
    const auto texts = fixture_texts();
    std::vector<std::thread> threads;
    // Sized before the threads start, and each thread writes only its own element, so no lock is
    // needed. The counts are read after all threads have been joined.
    std::vector<int> wrong(8, 0);
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 200; ++round) {
                for (uint16_t n = 100; n < 140; ++n) {
                    // Rotates the range by five per thread, so that the threads ask for different
                    // messages at the same time: thread 3 with n = 130 asks for 100 + (30 + 15) %
                    // 40 = 105.
                    const uint16_t number = static_cast<uint16_t>(100 + (n - 100 + t * 5) % 40);
                    char buffer[64];
                    // Nothing has opened the process-wide file before this point, so the first
                    // lookups of the threads also compete to open it. A failed lookup leaves the
                    // buffer empty, which the comparison counts as wrong.
                    vtd__find_message(nullptr, 15, number, sizeof buffer, buffer, nullptr);
                    if (texts.at({15, number}) != buffer)
                        ++wrong[static_cast<size_t>(t)];
                }
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    for (int t = 0; t < 8; ++t)
        EXPECT_EQ(wrong[static_cast<size_t>(t)], 0) << "thread " << t;
}

// The build's message file holds every row of the status code catalogue, and
// a program in bin/ finds it with no variable set.
TEST_F(MessageFile, BuiltFileHoldsTheCatalogue) {
    const std::string built = std::string(KO_TEST_BINARY_DIR) + "/kolvane.msg";
    HandleCloser file;
    ASSERT_EQ(vtd__open_message_file(&file.handle, built.c_str()), 0);

    // The code is 0x14000010. Bits 16 to 23 give facility 0, the mask dropping the 0x14 above
    // them, and the low 16 bits give number 16.
    const QEL_LONG deadlock = 335544336;
    const auto facility = static_cast<uint16_t>((deadlock >> 16) & 0xFF);
    const auto number = static_cast<uint16_t>(deadlock & 0xFFFF);
    char buffer[512];
    EXPECT_EQ(vtd__find_message(file.handle, facility, number, sizeof buffer, buffer, nullptr), 8);
    EXPECT_STREQ(buffer, "deadlock");

    struct Row {
        uint16_t facility, number;
        const char* text;
    };
// Turns each catalogue row of the included file into one initialiser for Row, leaving out the name
// and the SQL code. The comma at its end separates the rows.
#define KO_CODE(facility, number, name, sqlcode, text) {facility, number, text},
    const std::vector<Row> rows = {
#include "qvapi_codes.def"
    };
#undef KO_CODE
    for (const Row& row : rows) {
        EXPECT_EQ(vtd__find_message(file.handle, row.facility, row.number, sizeof buffer, buffer, nullptr),
                  static_cast<int16_t>(std::strlen(row.text)));
        EXPECT_STREQ(buffer, row.text);
    }

    // The null handle makes the reader find the file by itself, with all the managed variables
    // unset by SetUp.
    EXPECT_EQ(vtd__format_message(nullptr, facility, number, sizeof buffer, buffer, nullptr), 8);
    EXPECT_STREQ(buffer, "deadlock");
}

TEST_F(MessageFile, CompilerReadsEscapesAndComments) {
    const std::string path = dir_ + "/escapes.msg";
    // The doubled backslashes reach the source file as single ones. There \t and \n are turned
    // into characters, a double backslash gives one backslash so that the n after it stays a
    // letter, \x41\x7e gives "A~", and the unknown \q is kept as written. The second message uses
    // tabs between its fields and the largest 16-bit extra value.
    compile(path,
            "# a comment\n"
            "   # an indented comment\n"
            "\n"
            "1 2 tab\\there\\nnew line \\\\n \\x41\\x7e \\q\n"
            "1\t3:65535 \t  blanks before are dropped, after are kept  \n"
            "1 4\n",
            64);
    HandleCloser file;
    ASSERT_EQ(vtd__open_message_file(&file.handle, path.c_str()), 0);
    char buffer[64];
    uint16_t extra = 0;
    EXPECT_GT(vtd__find_message(file.handle, 1, 2, sizeof buffer, buffer, nullptr), 0);
    EXPECT_STREQ(buffer, "tab\there\nnew line \\n A~ \\q");
    EXPECT_GT(vtd__find_message(file.handle, 1, 3, sizeof buffer, buffer, &extra), 0);
    EXPECT_STREQ(buffer, "blanks before are dropped, after are kept  ");
    EXPECT_EQ(extra, 65535);
    // A line without text makes an empty message, which is found with length 0 and so differs from
    // a missing one, whose result is a negative code.
    EXPECT_EQ(vtd__find_message(file.handle, 1, 4, sizeof buffer, buffer, nullptr), 0);
}

TEST_F(MessageFile, CompilerRefusesBadSources) {
    struct Case {
        const char* what;
        std::vector<std::string> options;
        const char* source;
    };
    // Keys are compared by value, so "01 002" repeats "1 2". The row without options keeps the
    // catalogue in, where 0:16 is already taken. Nine characters need 8 + 9 = 17 bytes, one more
    // than the 16-byte bucket has.
    const std::vector<Case> cases = {
        {"duplicate key", {"--no-catalogue"}, "1 2 a\n1 2 b\n"},
        {"same key by another spelling", {"--no-catalogue"}, "1 2 a\n01 002 b\n"},
        {"key of the catalogue", {}, "0 16 not the deadlock text\n"},
        {"no number", {"--no-catalogue"}, "1 text\n"},
        {"facility too big", {"--no-catalogue"}, "65536 1 text\n"},
        {"junk after the number", {"--no-catalogue"}, "1 2x text\n"},
        {"text too long for the bucket", {"--no-catalogue", "-b", "16"}, "1 2 123456789\n"},
        {"bucket size not a multiple of 4", {"--no-catalogue", "-b", "30"}, "1 2 a\n"},
        {"bucket size too small", {"--no-catalogue", "-b", "8"}, "1 2 a\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string source = dir_ + "/bad.msgs";
        const std::string output = dir_ + "/bad.msg";
        write_file(source, c.source);
        std::vector<std::string> args = c.options;
        args.insert(args.end(), {"-o", output, source});
        // Exactly 1 is the compiler's refusal; a crash would give -1 and a program that could not
        // be started 127.
        EXPECT_EQ(run_compiler(args, true), 1);
        // A refused source must leave neither the output nor its temporary file behind. The paths
        // are the same for each case, so a leftover would also upset the cases after it.
        EXPECT_FALSE(fs::exists(output));
        EXPECT_FALSE(fs::exists(output + ".tmp"));
    }
}

}  // namespace
