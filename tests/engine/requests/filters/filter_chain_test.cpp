// Filter chains over stored blobs: finding the filter of a pair, building
// and taking down a chain, filters from a library of the project's own
// called through the control block, a fault inside one, and large blobs
// read through the built-in filters.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/config/config.h"
#include "common/config/directory_list.h"
#include "common/config/modules.h"
#include "common/threads/os_exception.h"
#include "engine/data/intl/charset_cache.h"
#include "engine/data/intl/intl_objects.h"
#include "engine/requests/catalogue/metadata_services.h"
#include "engine/requests/filters/filter_chain.h"
#include "engine/requests/filters/line_filters.h"
#include "engine/requests/filters/text_filters.h"
#include "engine/storage/blobs/blob.h"
#include "engine/storage/blobs/blob_filter_access.h"
#include "platform/process.h"
#include "tests/engine/requests/executor/catalogue_fixture.h"
#include "tests/engine/requests/filters/filter_source.h"
#include "tests/support/status_codes.h"

using namespace Kolvane;
using namespace Kolvane::test;

namespace {

// Defined ahead of filter_module, which is built from it: constants in one source file are
// initialised in the order they are written.
const std::string modules_dir = std::string(KO_TEST_BINARY_DIR) + "/tests/modules";
// The same string goes into the catalogue rows, the search for the loaded module and the expected
// fault text, so the three can't drift apart.
const std::string filter_module = modules_dir + "/ko_test_filter.so";

// Builds a parameter block in which each item is a tag, the length 1 and one value byte, so types
// and character sets must fit in a byte. bpb(2, 1) is 7 bytes; with both character sets it is 13.
Bytes bpb(int16_t source_type, int16_t target_type, int source_charset = -1, int target_charset = -1) {
    Bytes block{qel_bpb_version1,
                qel_bpb_source_type,
                1,
                static_cast<uint8_t>(source_type),
                qel_bpb_target_type,
                1,
                static_cast<uint8_t>(target_type)};
    // A negative number leaves the item out. The test is for 0 and above, so character set 0 is
    // still written as an item.
    if (source_charset >= 0)
        block.insert(block.end(), {qel_bpb_source_interp, 1, static_cast<uint8_t>(source_charset)});
    if (target_charset >= 0)
        block.insert(block.end(), {qel_bpb_target_interp, 1, static_cast<uint8_t>(target_charset)});
    return block;
}

// A catalogue database whose configuration lets filters be loaded from the test modules'
// directory, with a transaction for the blobs. The helpers store blobs, read them back through a
// parameter block and declare library filters.
class FilterChain : public CatalogueTest {
protected:
    FilterChain() {
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before the reload reads it.
        std::ofstream(harness_.cache.harness.path("kolvane.conf"))
            << "RootDirectory = " << harness_.cache.harness.directory() << "\nUdfAccess = Restrict " << modules_dir
            << "\n";
        CONF_reload_for_tests(harness_.cache.harness.path("kolvane.conf").c_str());
        // Dropped after the reload, so that directories taken from an earlier configuration are
        // not used with the new one.
        UdfDirectoryList::instance().drop_entries();
        transaction_ = begin();
    }
    // The database's filters are released here because this destructor runs before those of the
    // base class and its members, while the context is still usable. The directory list outlives
    // the test and is emptied for the next one.
    ~FilterChain() override {
        META_release_blob_filters(context());
        UdfDirectoryList::instance().drop_entries();
    }

    // A closed temporary blob of the given segments -> its id.
    BlobId stored(const std::vector<Bytes>& segments, bool stream = false) {
        BlobId id;
        // One item, whose value is 0 for a segmented blob and 1 for a stream.
        const Bytes type{qel_bpb_version1, qel_bpb_type, 1, static_cast<uint8_t>(stream ? 1 : 0)};
        BlobHandle* blob =
            BLOB_create_with_bpb(context(), transaction_, &id, static_cast<uint16_t>(type.size()), type.data());
        // The size is passed in 16 bits, so a segment must stay below 65,536 bytes; larger
        // contents have to be split by the caller.
        for (const Bytes& segment : segments)
            BLOB_put_segment(context(), blob, segment.data(), static_cast<uint16_t>(segment.size()));
        BLOB_close(context(), blob);
        return id;
    }

    // The segments of a blob read through the parameter block, with a
    // buffer of length bytes; a segment that goes on is joined to the
    // next piece.
    std::vector<std::string> read_through(const BlobId& id, const Bytes& block, uint16_t length = 1024) {
        // An empty block asks for no conversion, which is how the tests look at the bytes as they
        // were stored.
        BlobHandle* blob =
            BLOB_open_with_bpb(context(), transaction_, id, static_cast<uint16_t>(block.size()), block.data());
        std::vector<std::string> segments;
        std::vector<uint8_t> buffer(length);
        std::string pending;
        for (;;) {
            const uint16_t got = BLOB_get_segment(context(), blob, buffer.data(), length);
            // The end is taken from the flag and not from a length of 0, because an empty segment
            // has that length too.
            if (blob->flags & BLOBF_EOF)
                break;
            pending.append(buffer.begin(), buffer.begin() + got);
            // A fragment size other than 0 means that the segment goes on. A line of 100 bytes
            // read with a length of 80 comes as 80 and 20 and is stored as one entry.
            if (!blob->fragment_size) {
                segments.push_back(pending);
                pending.clear();
            }
        }
        BLOB_close(context(), blob);
        return segments;
    }

    // Declares an entry point of the test module as the filter for a pair of sub-types. The row
    // must be there before the pair is first looked up. The filter's name is F_ and the entry
    // point, and the fault text is expected to quote it.
    void filter_row(int from, int to, const std::string& entry) {
        store_row("RDB$FILTERS", {{"RDB$FUNCTION_NAME", std::string("F_") + entry},
                                  {"RDB$MODULE_NAME", filter_module},
                                  {"RDB$ENTRYPOINT", entry},
                                  {"RDB$INPUT_SUB_TYPE", from},
                                  {"RDB$OUTPUT_SUB_TYPE", to}});
    }

    // Set once in the constructor; the blobs the helpers create and open belong to it.
    TransactionRecord* transaction_ = nullptr;
};

// The first read puts the filter at the head of the database's list. A later search and a second
// read must come back to that same object and not add another.
TEST_F(FilterChain, ABuiltInFilterIsFoundOnceAndKeptForTheDatabase) {
    const Bytes blr{blr_version5, blr_begin, blr_end, blr_eoc};
    EXPECT_EQ(read_through(stored({blr}), bpb(2, 1)), listing_of(blr));
    BlobFilter* first = db()->blob_filters;
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->from_type, 2);
    EXPECT_EQ(first->to_type, 1);
    EXPECT_EQ(first->routine, reinterpret_cast<void*>(&BFLT_blr));
    EXPECT_STREQ(first->fault_text,
                 "Exception occurred in system provided internal filters for filtering internal subtype 2 to text.");
    EXPECT_EQ(BFLT_find_filter(context(), 2, 1), first);
    read_through(stored({blr}), bpb(2, 1));
    EXPECT_EQ(db()->blob_filters, first);
    // The head is unchanged and nothing follows it, so the second read added no entry at either
    // end.
    EXPECT_EQ(first->next, nullptr);
}

// Calls the lowest stage's routine directly, without a chain above it, to pin down what the
// filters over it may rely on: the counts after an open, the answer codes for partial and complete
// segments, and its handling of controls.
TEST_F(FilterChain, TheLowestStageAnswersAsAFilterOverTheStoredBlob) {
    BlobId id = stored({bytes_of("abcdef"), bytes_of("g")});
    // Zeroed first, so the fields not set below don't hold chance values. The transaction, the
    // blob id and the status vector are filled in before the open.
    KoBlobFilterControl lowest{};
    lowest.routine = &BLOB_filter_access;
    lowest.transaction = transaction_;
    lowest.blob_id = &id;
    lowest.status = status();
    ASSERT_EQ(BLOB_filter_access(KO_FILTER_OPEN, &lowest), 0);
    // The counts are known as soon as the blob is open: 6 + 1 bytes, two segments, the longer one
    // 6.
    EXPECT_EQ(lowest.total_length, 7);
    EXPECT_EQ(lowest.segment_count, 2);
    EXPECT_EQ(lowest.max_segment, 6);
    uint8_t buffer[4];
    // Sets the buffer and its length anew for each call and takes the number of bytes delivered
    // from segment_length. The result pairs the text with the code, so both are checked at once.
    auto get = [&]() -> Piece {
        lowest.buffer = buffer;
        lowest.buffer_length = sizeof buffer;
        const intptr_t code = BLOB_filter_access(KO_FILTER_GET_SEGMENT, &lowest);
        return {std::string(reinterpret_cast<char*>(buffer), lowest.segment_length), code};
    };
    // With 4 bytes of room "abcdef" comes as "abcd", marked as unfinished, then "ef" with 0.
    EXPECT_EQ(get(), (Piece{"abcd", KO_FILTER_SEGMENT}));
    EXPECT_EQ(get(), (Piece{"ef", 0}));
    EXPECT_EQ(get(), (Piece{"g", 0}));
    // Just the code counts at the end; what the buffer holds then is not checked.
    EXPECT_EQ(get().code, KO_FILTER_EOF);
    // A seek on a segmented blob is the blob layer's error; an action it
    // does not know is refused.
    EXPECT_EQ(BLOB_filter_access(KO_FILTER_SEEK, &lowest), qel_bad_segstr_type);
    EXPECT_EQ(BLOB_filter_access(9, &lowest), KO_FILTER_UNSUPPORTED);
    // The answer to this action is a pointer carried in the return value, so 0 would mean that no
    // control was made. The new control has no routine yet, and it must go back through
    // KO_FILTER_FREE of the same routine.
    const intptr_t made = BLOB_filter_access(KO_FILTER_ALLOCATE, &lowest);
    ASSERT_NE(made, 0);
    EXPECT_EQ(reinterpret_cast<KoBlobFilterControl*>(made)->routine, nullptr);
    EXPECT_EQ(BLOB_filter_access(KO_FILTER_FREE, reinterpret_cast<KoBlobFilterControl*>(made)), 0);
    EXPECT_EQ(BLOB_filter_access(KO_FILTER_CLOSE, &lowest), 0);
    // The close clears the link to the blob, so the same control can be used for the open below.
    EXPECT_EQ(lowest.source, nullptr);
    // An id naming no blob fails the open with the blob layer's code.
    BlobId missing{0, 999999};
    lowest.blob_id = &missing;
    status()[1] = 0;  // the seek's error is read
    status()[2] = 0;
    EXPECT_EQ(BLOB_filter_access(KO_FILTER_OPEN, &lowest), qel_bad_segstr_id);
}

// The error must carry the pair that was asked for, so that a user can see which filter is
// lacking.
TEST_F(FilterChain, APairWithoutAFilterIsNofilterWithBothSubTypes) {
    struct Case {
        int16_t source;
        int16_t target;
    };
    // 9 and 4 have no built-in filter as a source. 2 has one, but towards type 1 and not 3, so the
    // target has to match as well.
    for (const Case& c : {Case{9, 1}, Case{4, 1}, Case{2, 3}}) {
        SCOPED_TRACE(testing::Message() << c.source << " to " << c.target);
        const BlobId id = stored({{1, 2, 3}});
        const Bytes block = bpb(c.source, c.target);
        EXPECT_EQ(error_of([&] { read_through(id, block); }), qel_nofilter);
        EXPECT_EQ(status_codes(status()), (std::vector<QEL_STATUS>{qel_nofilter}));
        // The code stands at position 1, and each number follows a word that tells its kind, which
        // puts the two sub-types at 3 and 5.
        EXPECT_EQ(status()[3], c.source);
        EXPECT_EQ(status()[5], c.target);
    }
}

// A lowest stage that records what it is asked and hands out controls.
struct RecordingLowest {
    // Points to a vector local to the running test. It must be set before a chain is built, since
    // the routine writes through it unchecked, and it is reset at the end so that it doesn't
    // outlive that vector.
    static inline std::vector<std::string>* log = nullptr;
    // KO_FILTER_FREE leaves its pointer in this list, so an entry may be followed only while its
    // control is known to be alive.
    static inline std::vector<KoBlobFilterControl*> made;
    static intptr_t routine(int16_t action, KoBlobFilterControl* control) {
        auto name = [&](const char* what) {
            // Controls for both stages are allocated and freed through this routine, so the
            // control's own routine field is what tells the stages apart.
            const bool lowest = control->routine == &RecordingLowest::routine;
            log->push_back(std::string(what) + (lowest ? " lowest" : " filter"));
        };
        switch (action) {
        case KO_FILTER_ALLOCATE:
            // Zeroed memory matters here: words[0] has to start at 0 for the first read to deliver
            // data. It is released with std::free, the counterpart of calloc.
            made.push_back(static_cast<KoBlobFilterControl*>(std::calloc(1, sizeof(KoBlobFilterControl))));
            return reinterpret_cast<intptr_t>(made.back());
        case KO_FILTER_FREE:
            name("free");
            std::free(control);
            return 0;
        case KO_FILTER_OPEN:
            control->total_length = 2;
            return 0;
        case KO_FILTER_CLOSE:
            name("close");
            return 0;
        case KO_FILTER_GET_SEGMENT:
            // The counter is 0 on the first call, which delivers the segment, and above 0 on later
            // calls, which report the end.
            if (control->words[0]++)
                return KO_FILTER_EOF;
            // The bytes 1 and 0 are an access list of its version alone, so the filter above lists
            // the single line "ACL version 1".
            control->buffer[0] = 1;
            control->buffer[1] = 0;
            control->segment_length = 2;
            return 0;
        default:
            return KO_FILTER_UNSUPPORTED;
        }
    }
};

// The access-list filter, its close recorded.
intptr_t recording_acl(int16_t action, KoBlobFilterControl* control) {
    // Noted before the call is passed on, so the entry shows when the close reached the filter.
    if (action == KO_FILTER_CLOSE)
        RecordingLowest::log->push_back("close filter");
    return BFLT_acl(action, control);
}

TEST_F(FilterChain, ClosingClosesAndFreesTheFilterStageThenTheLowest) {
    std::vector<std::string> log;
    RecordingLowest::log = &log;
    BlobId id{0, 1};
    BlobConversion conversion;
    conversion.source_type = 3;
    conversion.target_type = 1;
    // This filter is handed over directly and never enters the database's list, so it may live on
    // the stack. It has to outlast the chain opened with it.
    BlobFilter recording;
    recording.from_type = 3;
    recording.to_type = 1;
    recording.routine = reinterpret_cast<void*>(&recording_acl);
    recording.fault_text = "the recording filter";
    const BlobFilter* filter = &recording;
    KoBlobFilterControl* top =
        BFLT_open_through_filter(context(), transaction_, &id, conversion, &RecordingLowest::routine, filter, false);
    ASSERT_NE(top, nullptr);
    // The chain is linked downwards: the control returned is the filter's, and its source is the
    // lowest stage.
    EXPECT_EQ(top->source->routine, &RecordingLowest::routine);
    EXPECT_EQ(top->target_type, 1);
    EXPECT_EQ(top->source_type, 3);
    EXPECT_STREQ(top->fault_text, filter->fault_text);
    uint8_t buffer[64];
    bool partial = false;
    bool end = false;
    const uint16_t got = BFLT_read_segment(context(), top, buffer, sizeof buffer, &partial, &end);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), got), "ACL version 1");
    // The list has a single line, so the second read must report the end through the flag.
    BFLT_read_segment(context(), top, buffer, sizeof buffer, &partial, &end);
    EXPECT_TRUE(end);
    BFLT_close_filter(context(), top);
    // "close filter" is written by recording_acl, the other three by the lowest routine, which
    // also frees the control of the filter above it.
    EXPECT_EQ(log, (std::vector<std::string>{"close filter", "free filter", "close lowest", "free lowest"}));
    RecordingLowest::log = nullptr;
}

// When the filter's open fails, no control is returned that the caller could close, so the opening
// function itself has to take the half-built chain down.
TEST_F(FilterChain, AFailingOpenLeavesTheFilterErrorAndFreesTheChain) {
    std::vector<std::string> log;
    RecordingLowest::log = &log;
    BlobId id{0, 1};
    BlobConversion conversion;
    conversion.source_type = 1;
    conversion.target_type = 1;
    conversion.source_charset = CS_ASCII;
    // No character set of this number is there to convert to, which is what makes the filter's
    // open fail.
    conversion.target_charset = 99;
    BlobFilter* filter = BFLT_find_filter(context(), 1, 1);
    EXPECT_EQ(error_of([&] {
                  BFLT_open_through_filter(context(), transaction_, &id, conversion, &RecordingLowest::routine, filter,
                                           false);
              }),
              qel_text_subtype);
    EXPECT_EQ(status_codes(status()), (std::vector<QEL_STATUS>{qel_text_subtype}));
    // The built-in filter doesn't write to the log, so just the release of its control shows. The
    // lowest stage is closed and then freed, as in an ordinary close.
    EXPECT_EQ(log, (std::vector<std::string>{"free filter", "close lowest", "free lowest"}));
    RecordingLowest::log = nullptr;
}

// Runs one library filter in both directions: on reading, where it changes what the reader
// receives, and on writing, where it changes what is stored.
TEST_F(FilterChain, ALibraryFilterIsOpenedReadWrittenAndClosedThroughTheControlBlock) {
    filter_row(0, 9, "ko_upper_filter");
    // Reading sub-type 0 as 9 upper-cases every segment.
    const BlobId id = stored({bytes_of("first line"), bytes_of("second")});
    EXPECT_EQ(read_through(id, bpb(0, 9)), (std::vector<std::string>{"FIRST LINE", "SECOND"}));
    BlobFilter* filter = db()->blob_filters;
    ASSERT_NE(filter, nullptr);
    EXPECT_NE(std::string(filter->fault_text).find("ko_upper_filter"), std::string::npos);
    // Writing through it stores what it made of each segment.
    BlobId written;
    const Bytes block = bpb(0, 9);
    BlobHandle* blob =
        BLOB_create_with_bpb(context(), transaction_, &written, static_cast<uint16_t>(block.size()), block.data());
    // Shows that the blob was created through a filter; otherwise the segments below would be
    // stored as they are.
    ASSERT_NE(blob->filter, nullptr);
    for (const char* text : {"put one", "and two"})
        BLOB_put_segment(context(), blob, reinterpret_cast<const uint8_t*>(text), static_cast<uint16_t>(strlen(text)));
    BLOB_close(context(), blob);
    ASSERT_TRUE(written.temporary());
    // Read with an empty block, so no filter runs now and the capitals must come from the write.
    EXPECT_EQ(read_through(written, {}), (std::vector<std::string>{"PUT ONE", "AND TWO"}));
    // The module came from the allowed directory, once for the database.
    EXPECT_NE(MODL_find_loaded(filter_module.c_str()), nullptr);
}

// The row in the catalogue is valid and the module exists, so the configuration alone decides that
// the filter can't be used.
TEST_F(FilterChain, AModuleOutsideTheAllowedDirectoriesIsNeverLoaded) {
    // Replaces the configuration the constructor wrote. The reload and the drop of the directory
    // list must follow in this order, before the first search for the filter.
    std::ofstream(harness_.cache.harness.path("kolvane.conf"))
        << "RootDirectory = " << harness_.cache.harness.directory() << "\nUdfAccess = None\n";
    CONF_reload_for_tests(harness_.cache.harness.path("kolvane.conf").c_str());
    UdfDirectoryList::instance().drop_entries();
    filter_row(0, 9, "ko_upper_filter");
    const BlobId id = stored({bytes_of("x")});
    EXPECT_EQ(error_of([&] { read_through(id, bpb(0, 9)); }), qel_nofilter);
    // A missing row would give the same error, so the check that the module was not loaded is what
    // shows that the search stopped at the configuration.
    EXPECT_EQ(MODL_find_loaded(filter_module.c_str()), nullptr);
}

// The fault ends the process it happens in, so it is set off in a forked child. The parent then
// examines three traces: the exit status, the exit record and the log.
TEST_F(FilterChain, AFaultInsideALibraryFilterIsLoggedWithItsFaultTextAndEndsTheServer) {
    filter_row(0, 10, "ko_crash_filter");
    const BlobId id = stored({bytes_of("boom")});
    // Found here: the child only reads (the catalogue's pages belong to
    // the engine of this process).
    ASSERT_NE(BFLT_find_filter(context(), 0, 10), nullptr);
    const std::string log_path = harness_.cache.harness.path("kolvane.log");
    // Whatever the log holds afterwards was written after this point, so an older entry can't
    // satisfy the search below.
    std::remove(log_path.c_str());
    // The child leaves through exit(): its handler answers with a code of
    // its own before the leak check could count the parent's threads.
    constexpr int kExitCalled = 77;
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Exit handlers run in reverse order of registration, so this one comes first. Its _exit
        // ends the child at once, before the handlers inherited from the parent can run.
        std::atexit([] { ::_exit(kExitCalled); });
        read_through(id, bpb(0, 10));
        ::_exit(0);  // not reached
    }
    int status_word = 0;
    ASSERT_EQ(waitpid(child, &status_word, 0), child);
    // The child must have ended by a normal exit: a death by signal would mean that the fault was
    // not caught and turned into an orderly end.
    ASSERT_TRUE(WIFEXITED(status_word)) << status_word;
    // 77 shows that exit() was reached. If the read had returned, the status would be 0.
    EXPECT_EQ(WEXITSTATUS(status_word), kExitCalled);
    int code = 0;
    plat::OsError error{};
    // The handler above replaces the status with 77, so the code meant for exit() has to be taken
    // from the record kept for the child's process id.
    EXPECT_TRUE(plat::process::read_exit_record(child, &code, &error));
    EXPECT_EQ(code, SYNC_os_exception_exit_code);
    std::ifstream in(log_path);
    std::stringstream log;
    log << in.rdbuf();
    // The filter, the entry point and the module are each named, which ties the log entry to this
    // filter and not to some other fault.
    const std::string fault =
        "The blob filter: \t\tF_ko_crash_filter\n\treferencing entrypoint: \tko_crash_filter\n\t"
        "             in module: \t" +
        filter_module + "\n\tcaused the fatal exception:";
    EXPECT_NE(log.str().find(fault + " Access violation."), std::string::npos) << log.str();
}

// Two conversions over data larger than one segment can hold: a listing made from BLR, and text
// whose characters are cut by the segment ends.
TEST_F(FilterChain, LargeBlobsReadWhole) {
    // 100 KB of BLR over many segments lists as the lister lists it.
    Bytes blr{blr_version5, blr_begin};
    // Starting from 2 bytes and adding pairs, the loop stops at exactly 102,400; the two closing
    // bytes make it 102,402.
    while (blr.size() < 100 * 1024)
        blr.insert(blr.end(), {blr_begin, blr_end});
    blr.insert(blr.end(), {blr_end, blr_eoc});
    std::vector<Bytes> segments;
    // Steps of 30,000 keep each size within 16 bits and give four segments, the last of 12,402
    // bytes.
    for (size_t at = 0; at < blr.size(); at += 30000)
        segments.emplace_back(blr.begin() + static_cast<long>(at),
                              blr.begin() + static_cast<long>(std::min(blr.size(), at + 30000)));
    // With a buffer of 80 bytes, longer lines come in parts that read_through joins again before
    // the comparison.
    EXPECT_EQ(read_through(stored(segments), bpb(2, 1), 80), listing_of(blr));

    // 70,000 bytes of FSS text in segments that cut characters, read as
    // UCS2, equal the converted text.
    std::string text;
    for (int i = 0; text.size() < 70000; ++i)
        text += i % 3 ? "caf\xC3\xA9 " : "\xE2\x82\xAC plain ";
    // The cut may fall inside a character. The loop below removes trailing bytes of 0x80 and
    // above, and the second resize fills the gap with x, so the length is 70,000 again and the
    // text ends on a whole character.
    text.resize(70000);
    while (static_cast<uint8_t>(text.back()) >= 0x80)
        text.pop_back();  // no character cut at the very end
    text.resize(70000, 'x');
    std::vector<Bytes> pieces;
    // The text repeats every 22 bytes and 997 is 7 more than a multiple of 22, so the cuts wander
    // through the pattern. The second one, at 1,994, falls at position 14, between the two bytes
    // of an accented letter.
    for (size_t at = 0; at < text.size(); at += 997)
        pieces.emplace_back(text.begin() + static_cast<long>(at),
                            text.begin() + static_cast<long>(std::min(text.size(), at + 997)));
    const BlobId id = stored(pieces);
    std::string read;
    // The pieces are joined without regard to segment ends, since it is the converted text as a
    // whole that must agree.
    for (const std::string& piece : read_through(id, bpb(1, 1, CS_UNICODE_FSS, CS_UNICODE_UCS2), 4096))
        read += piece;
    // The converter takes the target set first and the source set second, the reverse of the order
    // in bpb.
    const ConverterObject* converter = CSET_find_converter(CS_UNICODE_UCS2, CS_UNICODE_FSS);
    ASSERT_NE(converter, nullptr);
    // Each byte of the source yields at most one two-byte UCS2 character, so twice the length is
    // always enough. The resize below cuts the string to what the conversion wrote.
    std::string expected(text.size() * 2, '\0');
    ConvertResult result = ConvertResult::ok;
    size_t used = 0;
    expected.resize(converter->convert(reinterpret_cast<uint8_t*>(expected.data()), expected.size(),
                                       reinterpret_cast<const uint8_t*>(text.data()), text.size(), &result, &used));
    ASSERT_EQ(result, ConvertResult::ok);
    EXPECT_EQ(read.size(), expected.size());
    // Compared inside EXPECT_TRUE, so a failure doesn't print two strings of this size.
    EXPECT_TRUE(read == expected);
}

// The same pair of sub-types, 1 to 1, serves either direction; the character sets in the block
// decide what is converted.
TEST_F(FilterChain, TextIsTransliteratedAsItIsWritten) {
    const std::string text = "cr\xC3\xA8me";
    BlobId id;
    const Bytes block = bpb(1, 1, CS_UNICODE_FSS, CS_UNICODE_UCS2);
    BlobHandle* blob =
        BLOB_create_with_bpb(context(), transaction_, &id, static_cast<uint16_t>(block.size()), block.data());
    BLOB_put_segment(context(), blob, reinterpret_cast<const uint8_t*>(text.data()),
                     static_cast<uint16_t>(text.size()));
    BLOB_close(context(), blob);
    // Read back as stored, then back through the filter the other way.
    const std::vector<std::string> stored_text = read_through(id, {});
    ASSERT_EQ(stored_text.size(), 1u);
    // The 6 bytes of the source are 5 characters, and each takes 2 bytes in UCS2.
    EXPECT_EQ(stored_text[0].size(), 10u);
    EXPECT_EQ(read_through(id, bpb(1, 1, CS_UNICODE_UCS2, CS_UNICODE_FSS)), (std::vector<std::string>{text}));
    // A character the target set lacks fails the read with its error.
    const BlobId accented = this->stored({bytes_of(text)});
    // The accented letter has no counterpart in ASCII, and the reader must get an error for it,
    // not a substitute character.
    EXPECT_EQ(error_of([&] { read_through(accented, bpb(1, 1, CS_UNICODE_FSS, CS_ASCII)); }),
              qel_transliteration_failed);
}

}  // namespace
