// blob_utilities_test.cpp: blob streams, blobs dumped to and loaded from
// files, blob editing through an editor program, the by-reference forms,
// versions, implementation names and the QEL_PATH rule, over an in-memory
// stand-in for the API.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/api/api_routines.h"
#include "common/api/blob_edit.h"
#include "common/api/blob_streams.h"
#include "common/api/versions.h"
#include "qvapi.h"
#include "tests/support/scratch.h"

using namespace Kolvane;

namespace {

// Blobs as lists of segments, handles as open cursors.
struct FakeBlobs {
    // Segment boundaries are kept, so a test can see how a writer split its bytes. An empty string
    // is a real segment, not an end. The high word of an id is not looked at when a blob is found.
    std::map<uint32_t, std::vector<std::string>> blobs;  // by blob id (low word)
    // A read cursor: the index of the current segment and how many of its bytes were already given
    // out. The offset is above zero only while a segment larger than the caller's buffer is being
    // read in pieces.
    struct Open {
        uint32_t id;
        size_t segment;
        size_t offset;
    };
    std::map<uint32_t, Open> handles;
    uint32_t next_id = 1;
    // Handles count from 100 and ids from 1, in separate maps, so a small id passed where a handle
    // belongs is not found.
    uint32_t next_handle = 100;
    std::vector<uint8_t> info_answer;
};
// The API routines are plain function pointers with no argument for context, so they reach the
// running test's blobs through this pointer. It is set only between SetUp and TearDown.
FakeBlobs* fake = nullptr;

// Fills the status vector as {1, code, 0} and returns the code as well, so a caller may test
// either one. The final 0 ends the vector.
QEL_LONG fail(QEL_STATUS* status, QEL_LONG code) {
    status[0] = 1;
    status[1] = code;
    status[2] = 0;
    return code;
}
QEL_LONG ok(QEL_STATUS* status) {
    status[0] = 1;
    status[1] = 0;
    status[2] = 0;
    return 0;
}

// An unknown id fails before a handle is taken, which leaves *blob and the handle map unchanged.
// The database, transaction and parameter arguments are ignored.
QEL_LONG fake_open(QEL_STATUS* status, qel_db_handle*, qel_tr_handle*, qel_blob_handle* blob, QEL_QUAD* id, int16_t,
                   const unsigned char*) {
    if (!fake->blobs.count(id->quad_low))
        return fail(status, qel_bad_segstr_id);
    *blob = fake->next_handle++;
    fake->handles[*blob] = {id->quad_low, 0, 0};
    return ok(status);
}
// The new id is written to the caller's QEL_QUAD at creation, before a segment is put. A caller
// that passes the id of an existing blob therefore loses it unless it kept a copy.
QEL_LONG fake_create(QEL_STATUS* status, qel_db_handle*, qel_tr_handle*, qel_blob_handle* blob, QEL_QUAD* id, int16_t,
                     const unsigned char*) {
    id->quad_high = 0;
    id->quad_low = fake->next_id++;
    fake->blobs[id->quad_low] = {};
    *blob = fake->next_handle++;
    fake->handles[*blob] = {id->quad_low, 0, 0};
    return ok(status);
}
// Three outcomes: success when the segment's last byte was delivered, qel_segment when more of it
// remains, and qel_segstr_eof past the last segment. A 700 byte segment read with a 512 byte
// buffer gives 512 bytes with qel_segment, then 188 with success.
QEL_LONG fake_get(QEL_STATUS* status, qel_blob_handle* blob, uint16_t* length, uint16_t buffer_length, char* buffer) {
    // A closed or unknown handle makes at() throw, which fails the test instead of reading some
    // other blob.
    FakeBlobs::Open& open = fake->handles.at(*blob);
    const std::vector<std::string>& segments = fake->blobs.at(open.id);
    if (open.segment >= segments.size()) {
        *length = 0;
        return fail(status, qel_segstr_eof);
    }
    const std::string& segment = segments[open.segment];
    // For an empty segment this is 0 and the call still succeeds, so a length of 0 alone does not
    // mean the end of the blob.
    const size_t take = std::min<size_t>(buffer_length, segment.size() - open.offset);
    std::memcpy(buffer, segment.data() + open.offset, take);
    *length = static_cast<uint16_t>(take);
    open.offset += take;
    if (open.offset < segment.size())
        return fail(status, qel_segment);
    // The cursor moves on only once the segment is used up; the offset must go back to 0 with it,
    // or the next segment would lose its first bytes.
    ++open.segment;
    open.offset = 0;
    return ok(status);
}
// One call appends one segment, with no joining or splitting, so the segment sizes a test checks
// are those of the caller's own writes.
QEL_LONG fake_put(QEL_STATUS* status, qel_blob_handle* blob, uint16_t length, const char* buffer) {
    fake->blobs.at(fake->handles.at(*blob).id).emplace_back(buffer, length);
    return ok(status);
}
// Erasing the entry lets a test prove that a stream was closed by finding the handle map empty.
QEL_LONG fake_close(QEL_STATUS* status, qel_blob_handle* blob) {
    fake->handles.erase(*blob);
    *blob = 0;
    return ok(status);
}
QEL_LONG fake_info(QEL_STATUS* status, qel_db_handle*, int16_t item_length, const char* items, int16_t buffer_length,
                   char* buffer) {
    // Items 32 and 33 answer 10 and 1; the version request gets the canned answer.
    std::vector<uint8_t> answer;
    if (item_length > 0 && items[0] == static_cast<char>(kInfoOdsVersion))
        answer = {32, 1, 0, 10, 33, 1, 0, 1, 1};
    else
        answer = fake->info_answer;
    // An answer that does not fit is replaced whole by a single byte, never cut in the middle, and
    // the copy below stays inside a buffer of one byte or more.
    if (answer.size() > static_cast<size_t>(buffer_length))
        answer = {2};
    std::memcpy(buffer, answer.data(), answer.size());
    return ok(status);
}

// The test framework builds a new fixture object for each test, so blobs, handles and counters
// start afresh and no test depends on another's ids.
class BlobUtilities : public ::testing::Test {
protected:
    void SetUp() override {
        fake = &blobs_;
        // The table is static so that its address stays valid after SetUp returns. The order of
        // its entries must match the members of ApiRoutines.
        static const ApiRoutines routines = {fake_open, fake_create, fake_get, fake_put, fake_close, fake_info};
        API_install_routines(&routines);
    }
    void TearDown() override {
        // The routines are removed before the pointer they use is cleared, so no installed routine
        // can run against a null fake.
        API_install_routines(nullptr);
        fake = nullptr;
    }
    // Takes its id from the same counter as fake_create, so a blob prepared by a test and one
    // created through the API cannot share an id.
    QEL_QUAD make_blob(const std::vector<std::string>& segments) {
        QEL_QUAD id{0, blobs_.next_id++};
        blobs_.blobs[id.quad_low] = segments;
        return id;
    }
    // Joins the segments, which hides where they were split; tests that care about the split look
    // at the segment list itself.
    std::string whole(QEL_QUAD id) {
        std::string text;
        for (const std::string& s : blobs_.blobs.at(id.quad_low))
            text += s;
        return text;
    }

    FakeBlobs blobs_;
    // Any nonzero values would do for these two handles, since the fake routines ignore them.
    qel_db_handle database_ = 1;
    qel_tr_handle transaction_ = 2;
    test::ScratchDir scratch_{"api"};
};

TEST_F(BlobUtilities, StreamReadsEveryByteThenEnds) {
    const std::string text(1000, 'x');
    // Segments of 300, 0 and 700 bytes. The empty one in the middle must be skipped rather than
    // taken as the end, and the 700 byte one is there to exceed a 512 byte buffer.
    QEL_QUAD id = make_blob({text.substr(0, 300), "", text.substr(300, 700)});
    BlobStream* stream = vtd__open_blob_stream(&database_, &transaction_, &id, "r");
    ASSERT_NE(stream, nullptr);
    std::string read;
    int c;
    while ((c = vtd__blob_stream_get(stream)) != -1)
        read += static_cast<char>(c);
    EXPECT_EQ(read, text);
    // Reading again after the end must give -1 again, not start over or fail in another way.
    EXPECT_EQ(vtd__blob_stream_get(stream), -1);
    EXPECT_EQ(vtd__close_blob_stream(stream), 1);
    EXPECT_TRUE(blobs_.handles.empty());
}

TEST_F(BlobUtilities, StreamWritesFullBuffersAndThePendingRest) {
    QEL_QUAD id{};
    // The upper-case mode letter is accepted for writing, and the id of the new blob comes back in
    // the variable.
    BlobStream* stream = vtd__open_blob_stream(&database_, &transaction_, &id, "W");
    ASSERT_NE(stream, nullptr);
    for (int i = 0; i < 600; ++i)
        ASSERT_EQ(vtd__blob_stream_put('a' + i % 26, stream), 1);
    // Of the 600 bytes, 512 form the first segment and 88 are pending. The flushing put adds its
    // own character first, so the second segment has 89 bytes and ends in '!'. The later 'z' is
    // written by the close.
    EXPECT_EQ(vtd__blob_stream_flush_put('!', stream), 1);
    EXPECT_EQ(vtd__blob_stream_put('z', stream), 1);
    EXPECT_EQ(vtd__close_blob_stream(stream), 1);
    const std::vector<std::string>& segments = blobs_.blobs.at(id.quad_low);
    ASSERT_EQ(segments.size(), 3u);
    EXPECT_EQ(segments[0].size(), 512u);
    EXPECT_EQ(segments[1].size(), 89u);
    EXPECT_EQ(segments[1].back(), '!');
    EXPECT_EQ(segments[2], "z");
}

// Append mode and two-letter modes are refused, as are an id with no blob and a zero blob handle.
// Closing a null stream returns 0, where a real close returns 1.
TEST_F(BlobUtilities, BadModesAndHandlesGiveNoStream) {
    QEL_QUAD id = make_blob({"a"});
    EXPECT_EQ(vtd__open_blob_stream(&database_, &transaction_, &id, "a"), nullptr);
    EXPECT_EQ(vtd__open_blob_stream(&database_, &transaction_, &id, "rw"), nullptr);
    QEL_QUAD missing{0, 999};
    EXPECT_EQ(vtd__open_blob_stream(&database_, &transaction_, &missing, "r"), nullptr);
    EXPECT_EQ(vtd__make_blob_stream(0, nullptr, 0), nullptr);
    EXPECT_EQ(vtd__close_blob_stream(nullptr), 0);
}

TEST_F(BlobUtilities, DumpAndLoadRoundTripThroughAFile) {
    const std::string long_line(700, 'q');
    const std::string text = "first line\nsecond\n" + long_line + "\nlast without newline";
    const std::string source = scratch_ / "source.txt";
    test::write_file(source, text);
    QEL_QUAD id{};
    ASSERT_EQ(vtd__load_blob(&id, &database_, &transaction_, source.c_str()), 1);
    const std::vector<std::string>& segments = blobs_.blobs.at(id.quad_low);
    // One segment per line, newline included, and a longer line is split at 512 bytes. The line of
    // 700 characters plus its newline is 701 bytes, so it becomes 512 and 189, making five
    // segments in all.
    ASSERT_EQ(segments.size(), 5u);
    EXPECT_EQ(segments[0], "first line\n");
    EXPECT_EQ(segments[1], "second\n");
    EXPECT_EQ(segments[2].size(), 512u);
    EXPECT_EQ(segments[3].size(), 700u - 512u + 1u);
    EXPECT_EQ(segments[4], "last without newline");
    const std::string copy = scratch_ / "copy.txt";
    ASSERT_EQ(vtd__dump_blob(&id, &database_, &transaction_, copy.c_str()), 1);
    // Equality with the source shows that the dump adds nothing between segments and no newline
    // after the last one.
    EXPECT_EQ(test::read_file(copy), text);
    EXPECT_EQ(vtd__load_blob(&id, &database_, &transaction_, (scratch_ / "none").c_str()), 0);
}

TEST_F(BlobUtilities, EditPrefixFromTheFieldName) {
    struct Case {
        const char* field;
        const char* prefix;
    };
    // The cases show letters put in lower case, '$', '/' and '.' each replaced by an underscore,
    // and a cut at eight characters. A null or empty field name gives the default. Replacing '/'
    // keeps a field name from changing the directory of the temporary file.
    const Case cases[] = {{"EMP$NAME", "emp_name"}, {nullptr, "vtd_edit"}, {"", "vtd_edit"},
                          {"A/../B", "a____b"},    {"LONGFIELDNAME", "longfiel"}};
    for (const Case& c : cases) {
        char prefix[kBlobPrefixLength + 1];
        BLOB_edit_prefix(c.field, prefix);
        EXPECT_STREQ(prefix, c.prefix);
    }
}

TEST_F(BlobUtilities, EditBlobRunsTheEditorOnATemporaryFile) {
    const std::string editor = scratch_ / "editor.sh";
    const std::string seen = scratch_ / "seen";
    // The script first records the path it was given, then appends a line, so the test learns both
    // the file's name and whether its new contents were loaded.
    test::write_file(editor, "#!/bin/sh\necho \"$1\" > '" + seen + "'\necho more >> \"$1\"\n");
    ::chmod(editor.c_str(), 0700);
    test::ScopedEnv environment;
    environment.set("EDITOR", editor.c_str());
    environment.set("TMPDIR", scratch_.str().c_str());
    QEL_QUAD id = make_blob({"hello\n"});
    // A changed edit stores a new blob and overwrites the caller's id, so the old id is kept here
    // for comparison and for the second half of the test.
    const QEL_QUAD old = id;
    EXPECT_EQ(vtd__edit_blob(&id, &database_, &transaction_, 1, "EMP$NAME"), 1);
    EXPECT_NE(id.quad_low, old.quad_low);
    EXPECT_EQ(whole(id), "hello\nmore\n");
    const std::string used = test::read_file(seen);
    EXPECT_NE(used.find("/emp_name"), std::string::npos);
    // The temporary file is gone.
    std::string path = used.substr(0, used.size() - 1);
    EXPECT_FALSE(std::filesystem::exists(path));

    // An editor that changes nothing leaves the blob alone.
    environment.set("EDITOR", "true");
    // The program "true" exits with success without touching the file. The result must then be 0
    // and the id must stay as it was.
    QEL_QUAD same = old;
    EXPECT_EQ(vtd__edit_blob(&same, &database_, &transaction_, 1, nullptr), 0);
    EXPECT_EQ(same.quad_low, old.quad_low);
}

TEST_F(BlobUtilities, ByReferenceFormsGiveWhatThePlainFormsGive) {
    // Each case calls a by-reference form with (bytes, length) and the plain
    // form with the terminated name it should see (null: refused), and
    // compares their results and everything they left behind.
    enum class Form { show, dump, load, edit };
    // A negative length makes observe pass a null pointer instead of the bytes. An empty plain
    // name makes the plain form get null, which is the expected equal of a refused name.
    struct Case {
        const char* label;
        Form form;
        std::string bytes;
        int length;
        std::optional<std::string> plain;
    };
    const std::filesystem::path out = scratch_ / "out";
    const std::string dir = out.string() + "/";
    // The next line subtracts the directory's length from the limit as unsigned numbers, so a long
    // scratch path would wrap to a huge size. The margin also leaves room for the seven characters
    // of "copyXYZ".
    ASSERT_LT(dir.size(), kBlobFileNameLimit - 8);
    const std::string longest = dir + std::string(kBlobFileNameLimit - dir.size(), 'f');
    const std::string too_long = longest + "g";
    const std::string source = scratch_ / "source.txt";
    test::write_file(source, "one\ntwo\n");
    const std::string field_40 = "EMP$" + std::string(36, 'N');

    // The by-reference name ends at the given length or at an earlier NUL. A file name over the
    // limit is refused, while a field name is cut. Rows 6, 7 and 12 are used by index at the end
    // of the test, so a row inserted before them shifts those checks.
    const Case cases[] = {
        {"show, terminated", Form::show, "EMP$NAME", 8, "EMP$NAME"},
        {"show, null name", Form::show, "", -1, std::nullopt},
        {"dump, terminated", Form::dump, dir + "copy", static_cast<int>(dir.size() + 4), dir + "copy"},
        {"dump, not terminated", Form::dump, dir + "copyXYZ", static_cast<int>(dir.size() + 4), dir + "copy"},
        {"dump, NUL inside the length", Form::dump, dir + "ab" + '\0' + "cd", static_cast<int>(dir.size() + 5),
         dir + "ab"},
        {"dump, longest name", Form::dump, longest, static_cast<int>(longest.size()), longest},
        {"dump, too long", Form::dump, too_long, static_cast<int>(too_long.size()), std::nullopt},
        {"dump, too long after the length", Form::dump, too_long, static_cast<int>(longest.size()), longest},
        {"dump, negative length", Form::dump, dir + "copy", -1, std::nullopt},
        {"load, not terminated", Form::load, source + "XYZ", static_cast<int>(source.size()), source},
        {"load, too long", Form::load, too_long, static_cast<int>(too_long.size()), std::nullopt},
        {"load, missing file", Form::load, dir + "none", static_cast<int>(dir.size() + 4), dir + "none"},
        {"edit, not terminated", Form::edit, "EMP$NAMEXYZ", 3, "EMP"},
        {"edit, long field name cut", Form::edit, field_40, static_cast<int>(field_40.size()),
         field_40.substr(0, kBlobFieldNameLimit)},
        {"edit, no name", Form::edit, "", 0, ""},
    };

    const std::string editor = scratch_ / "editor.sh";
    const std::string seen = scratch_ / "seen";
    test::write_file(editor, "#!/bin/sh\nbasename \"$1\" > '" + seen + "'\necho more >> \"$1\"\n");
    ::chmod(editor.c_str(), 0700);
    test::ScopedEnv environment;
    environment.set("EDITOR", editor.c_str());
    environment.set("TMPDIR", scratch_.str().c_str());

    // One call of either form, and what it left: its result, the standard
    // output, the files made under out/, the new blob, the editor's file name
    // without its unique ending.
    auto observe = [&](const Case& c, bool by_reference) {
        // The directory is made for this call and removed before returning, so a file left by one
        // form cannot show up in the other's result.
        std::filesystem::create_directory(out);
        QEL_QUAD id = make_blob({"hello\n", "blob"});
        const char* plain = c.plain ? c.plain->c_str() : nullptr;
        const char* bytes = c.length < 0 ? nullptr : c.bytes.data();
        const auto length = static_cast<int16_t>(c.length);
        std::string seen_output;
        int result = 0;
        switch (c.form) {
        case Form::show:
            testing::internal::CaptureStdout();
            result = by_reference ? vtd__show_blob_ref(&id, &database_, &transaction_, bytes, length)
                                  : vtd__show_blob(&id, &database_, &transaction_, plain);
            seen_output = testing::internal::GetCapturedStdout();
            break;
        case Form::dump:
            result = by_reference ? vtd__dump_blob_ref(&id, &database_, &transaction_, bytes, length)
                                  : vtd__dump_blob(&id, &database_, &transaction_, plain);
            break;
        case Form::load:
            // The id is cleared so that the blob reported below is the one the load created, not
            // the one prepared above.
            id = {};
            result = by_reference ? vtd__load_blob_ref(&id, &database_, &transaction_, bytes, length)
                                  : vtd__load_blob(&id, &database_, &transaction_, plain);
            break;
        case Form::edit:
            result = by_reference ? vtd__edit_blob_ref(&id, &database_, &transaction_, bytes, length)
                                  : vtd__edit_blob_entry(&id, &database_, &transaction_, plain);
            seen_output = test::read_file(seen);
            // Seven characters come off: six of unique ending and the newline. For the field name
            // "EMP" the ten recorded characters become "emp". A shorter text becomes empty, which
            // avoids an unsigned wrap.
            seen_output.resize(seen_output.size() < 7 ? 0 : seen_output.size() - 7);  // unique ending, newline
            // Removed so that a later call whose editor never ran cannot read this call's name.
            std::filesystem::remove(seen);
            break;
        }
        std::string seen_files;
        for (const auto& entry : std::filesystem::directory_iterator(out))
            seen_files += entry.path().filename().string() + "=" + test::read_file(entry.path()) + ";";
        std::filesystem::remove_all(out);
        // A result of 0 reports no blob text, so the two forms are not compared on a blob that a
        // failed or unchanged call left behind.
        const std::string blob = result && blobs_.blobs.count(id.quad_low) ? whole(id) : "";
        return std::to_string(result) + "|" + seen_output + "|" + seen_files + "|" + blob;
    };

    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(observe(c, true), observe(c, false));
    }
    // The refused name reached no file, and a cut name made one of the cut length.
    EXPECT_EQ(observe(cases[6], true), "0|||");
    // Here the bytes run one past the limit but the length stops at the limit, so the dump
    // succeeds under the longest name, and the extra 'g' does not appear.
    EXPECT_EQ(observe(cases[7], true), "1||" + longest.substr(dir.size()) + "=hello\nblob;|hello\nblob");
    // The blob text has no final newline, so the line the editor appends joins the last one as
    // "blobmore".
    EXPECT_EQ(observe(cases[12], true), "1|emp||hello\nblobmore\n");
}

TEST_F(BlobUtilities, VersionsAreReported) {
    // Two version strings, one implementation: one line, then the structure version.
    blobs_.info_answer = {12, 9, 0, 2, 3, 'V', '1', '0', 3, 'X', 'Y', 'Z', 11, 3, 0, 1, 1, 13, 1};
    std::vector<std::string> lines;
    // The lambda captures nothing, so it can convert to a plain function pointer; the vector
    // travels through the argument instead. Each line is copied into a string.
    auto routine = [](void* argument, const char* line) { static_cast<std::vector<std::string>*>(argument)->push_back(line); };
    EXPECT_EQ(vtd__report_versions(&database_, routine, &lines), 0);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "Kolvane/x86-64 Linux (super server), version \"V10\"");
    // The 10.1 comes from the separate answer that fake_info builds for the structure version, not
    // from info_answer.
    EXPECT_EQ(lines[1], "on disk structure version 10.1");
    int major = 0;
    int minor = 0;
    EXPECT_EQ(vtd__ods_version(&database_, &major, &minor), 0);
    EXPECT_EQ(major, 10);
    EXPECT_EQ(minor, 1);
}

TEST(ApiUtilities, ImplementationNamesClientVersionAndPathVariable) {
    char name[32];
    char kind[32];
    vtd__describe_implementation(63, sizeof name, name, 2, sizeof kind, kind);
    EXPECT_STREQ(name, "**unknown**");
    EXPECT_STREQ(kind, "Y-valve");
    // A size of 8 holds seven characters and the ending NUL, so the name is cut to "Kolvane" and
    // still terminated.
    vtd__describe_implementation(1, 8, name, 5, sizeof kind, kind);
    EXPECT_STREQ(name, "Kolvane");
    EXPECT_STREQ(kind, "**unknown**");
    EXPECT_EQ(vtd__client_major(), 1);
    EXPECT_EQ(vtd__client_minor(), 5);

    test::ScopedEnv environment;
    environment.set("QEL_PATH", "C:\\DB");
    char result[64];
    // A length of 0 means the name is terminated. The directory and name are joined by '/', even
    // when the directory itself uses a backslash.
    EXPECT_TRUE(FNAME_apply_path_variable("emp.kvb", 0, result, sizeof result));
    EXPECT_STREQ(result, "C:\\DB/emp.kvb");
    // A name that already has a drive and directory is not given a second one; false tells the
    // caller that the variable was not applied.
    EXPECT_FALSE(FNAME_apply_path_variable("c:\\emp.kvb", 0, result, sizeof result));
    EXPECT_TRUE(FNAME_apply_path_variable("emp.kvbXYZ", 7, result, sizeof result));
    EXPECT_STREQ(result, "C:\\DB/emp.kvb");
    // The joined name needs 13 characters and a NUL, 14 bytes in all, against the 8 allowed.
    EXPECT_FALSE(FNAME_apply_path_variable("emp.kvb", 0, result, 8));  // does not fit
    environment.unset("QEL_PATH");
    EXPECT_FALSE(FNAME_apply_path_variable("emp.kvb", 0, result, sizeof result));
}

// Uses no fixture, so nothing is installed for it. The handles are nonzero so that the failures
// come from the absent routines and not from empty handles.
TEST(ApiUtilities, WithoutInstalledRoutinesEveryCallFails) {
    API_install_routines(nullptr);
    qel_db_handle database = 1;
    qel_tr_handle transaction = 1;
    QEL_QUAD id{};
    EXPECT_EQ(vtd__open_blob_stream(&database, &transaction, &id, "r"), nullptr);
    int major = 0;
    int minor = 0;
    EXPECT_EQ(vtd__ods_version(&database, &major, &minor), 1);
}

}  // namespace
