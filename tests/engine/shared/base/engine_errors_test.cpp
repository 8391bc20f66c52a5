// engine_errors_test.cpp: merging errors and warnings into the thread's
// vector, the 20-word limit, bugchecks with and without message texts, the
// lifetime of string arguments across threads, index error reports and the
// builders of callers' vectors.
#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/errors/exceptions.h"
#include "common/errors/message_file.h"
#include "common/errors/status_vector.h"
#include "engine/shared/objects/engine_records.h"
#include "engine/shared/base/engine_errors.h"
#include "tests/common/threads/thread_fixture.h"

using namespace Kolvane;

namespace {

using Vector = std::array<QEL_STATUS, QEL_STATUS_LENGTH>;

Vector words(std::initializer_list<QEL_STATUS> list) {
    // Value initialisation zeroes the whole array, so a short list is always terminated, and
    // words({}) is an empty vector. The list must not be longer than QEL_STATUS_LENGTH, since the
    // loop below checks no bound.
    Vector v{};
    size_t i = 0;
    for (QEL_STATUS w : list)
        v[i++] = w;
    return v;
}

// A vector as text: kinds and values, texts quoted.
std::string describe(const QEL_STATUS* v) {
    // Tests compare vectors through this text rather than word by word, because a text argument is
    // an address and the engine stores copies at addresses of its own. For example {4, 7, 0}
    // becomes "4 7 0".
    std::string out;
    for (int i = 0; i < QEL_STATUS_LENGTH;) {
        const QEL_STATUS kind = v[i];
        out += std::to_string(kind);
        // The terminator is printed and ends the walk, so whatever is left in the words behind it
        // never makes two vectors differ.
        if (kind == STATUS_ARG_END)
            break;
        if (i + 1 >= QEL_STATUS_LENGTH)
            return out + " <unterminated>";
        if (kind == STATUS_ARG_STRING || kind == STATUS_ARG_TEXT) {
            out += " '" + std::string(reinterpret_cast<const char*>(v[i + 1])) + "' ";
            i += 2;
        } else if (kind == STATUS_ARG_COUNTED) {
            // A counted text takes three words and needs no terminating zero, so its length comes
            // from the vector: 3, 6, "ORDERSxyz" prints as 3 6 'ORDERS'.
            out += " " + std::to_string(v[i + 1]) + " '" +
                   std::string(reinterpret_cast<const char*>(v[i + 2]), static_cast<size_t>(v[i + 1])) + "' ";
            i += 3;
        } else {
            out += " " + std::to_string(v[i + 1]) + " ";
            i += 2;
        }
    }
    return out;
}

// The two hooks below leave their traces in these globals because they are installed as plain
// function pointers and have no object to write to. SetUp clears both before each test.
int drop_latch_calls = 0;
DatabaseRecord* dirty_cleared_for = nullptr;
void count_drop(EngineContext*) { ++drop_latch_calls; }
void note_clear(DatabaseRecord* database) { dirty_cleared_for = database; }

// Runs body, which must throw status_exception; -> its value.
template <typename Body>
int32_t thrown(Body body) {
    // Only status_exception is caught here; an exception of another type leaves the helper and
    // fails the test by itself.
    try {
        body();
    } catch (const status_exception& e) {
        return e.value();
    }
    // ADD_FAILURE records the failure and goes on, which this function needs: FAIL returns without
    // a value and would not compile where an int32_t is due.
    ADD_FAILURE() << "nothing was thrown";
    return 0;
}

// Records for one engine context with a database and an attachment.
struct EngineScene {
    std::unique_ptr<DatabaseRecord> database = std::make_unique<DatabaseRecord>();
    std::unique_ptr<AttachmentRecord> attachment = std::make_unique<AttachmentRecord>();
    std::unique_ptr<EngineContext> context = std::make_unique<EngineContext>();
    // Holds the bytes of the counted file name that the attachment refers to, so it has to live as
    // long as the attachment is used.
    std::vector<char> name_storage;
    Vector status{};

    explicit EngineScene(const std::string& file_name, bool with_attachment = true) {
        // The buffer gets its full size before place() writes into it; growing it afterwards could
        // move the bytes away from the name.
        name_storage.resize(CountedString::bytes_for(file_name.size()));
        attachment->database = database.get();
        attachment->database_file_name = CountedString::place(name_storage.data(), file_name);
        context->database = database.get();
        // Without an attachment the record still exists but the context does not lead to it, which
        // makes the engine keep string arguments in the context's own area instead of the
        // attachment's.
        context->attachment = with_attachment ? attachment.get() : nullptr;
        // The context points straight into this object, so a scene must stay where it is while it
        // is in use. Assigning a new vector to status is fine, as it changes the words in place.
        context->status_vector = status.data();
    }
    // Pushes the context as the engine code's entry points would.
    void push() {
        for (InUseList& list : context->in_use)
            INUSE_reset(&list);
        THR_push_context(context.get());
        context->kind = THREAD_CONTEXT_ENGINE;
    }
    // The call names no scene, so scenes pushed on one thread have to be popped in the reverse
    // order of their pushes.
    void pop() { THR_pop_context(); }
};

// Runs each test with one engine context pushed on the test's thread, counting page cache hooks
// and no message file, so that message texts take their fallback form unless a test compiles a
// file of its own.
class EngineErrors : public ko_test::ThreadTest {
protected:
    void SetUp() override {
        ThreadTest::SetUp();
        // The optional tells a variable that was not set from one set to an empty text, so
        // TearDown can restore either state.
        if (const char* value = std::getenv("QEL_MSGS"))
            saved_msgs_ = value;
        // No such file is created, which makes the texts predictable: bugcheck 158 reads "Internal
        // error code (158)" whatever the machine has installed.
        use_message_file(root_ + "/missing.msg");
        ERRS_set_page_cache_hooks(&count_drop, &note_clear);
        drop_latch_calls = 0;
        dirty_cleared_for = nullptr;
        scene_.push();
    }
    void TearDown() override {
        scene_.pop();
        ERRS_set_page_cache_hooks(nullptr, nullptr);
        if (saved_msgs_)
            ::setenv("QEL_MSGS", saved_msgs_->c_str(), 1);
        else
            ::unsetenv("QEL_MSGS");
        // Closing comes after the variable is restored, so that a later lookup in this process
        // goes by the restored path and not by this test's file.
        vtd__close_message_file(nullptr);
        ThreadTest::TearDown();
    }

    static void use_message_file(const std::string& path) {
        ::setenv("QEL_MSGS", path.c_str(), 1);
        // Setting the variable is not enough once a message file has been opened; closing it makes
        // the next lookup go by the new path.
        vtd__close_message_file(nullptr);
    }

    // Compiles a message file with the given source lines; -> its path.
    std::string build_message_file(const std::string& lines) {
        const std::string source = root_ + "/test.msgs";
        const std::string output = root_ + "/test.msg";
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the source before the compiler is started on it.
        std::ofstream(source) << lines;
        const std::string command = std::string(KO_TEST_BINARY_DIR) + "/bin/ko_msgc -o " + output + " " + source;
        // A failed compilation is reported here but does not stop the test, so the text checks
        // that follow may fail as a consequence.
        EXPECT_EQ(std::system(command.c_str()), 0);
        return output;
    }

    void set_status(const Vector& v) { scene_.status = v; }
    std::string status() const { return describe(scene_.status.data()); }

    EngineScene scene_{"/data/test.kdb"};
    std::optional<std::string> saved_msgs_;
};

constexpr QEL_STATUS W = qel_no_dup;  // any code serves as a warning

TEST_F(EngineErrors, MergeKeepsErrorsFirstAndWarningsLast) {
    struct Case {
        const char* what;
        Vector before;
        QEL_STATUS code;
        std::vector<QEL_STATUS> arguments;
        Vector after;
    };
    // A repeated error is recognised by its whole cluster, not by its code alone. With {1,
    // deadlock, 4, 7} present, deadlock with {4, 8} is added, while deadlock with {4, 7} is not.
    // The arguments posted may also be just the first ones of the cluster present: {4, 7} is found
    // in {4, 7, 4, 8}.
    const Case cases[] = {
        {"empty vector", words({}), qel_deadlock, {}, words({1, qel_deadlock, 0})},
        {"success vector", words({1, 0, 0}), qel_deadlock, {}, words({1, qel_deadlock, 0})},
        {"warnings only", words({1, 0, 18, W, 0}), qel_deadlock, {}, words({1, qel_deadlock, 18, W, 0})},
        {"second error", words({1, qel_deadlock, 0}), qel_lock_conflict, {},
         words({1, qel_deadlock, 1, qel_lock_conflict, 0})},
        {"same error again", words({1, qel_deadlock, 1, qel_lock_conflict, 0}), qel_deadlock, {},
         words({1, qel_deadlock, 1, qel_lock_conflict, 0})},
        {"same second error again", words({1, qel_deadlock, 1, qel_lock_conflict, 0}), qel_lock_conflict, {},
         words({1, qel_deadlock, 1, qel_lock_conflict, 0})},
        {"error before warnings", words({1, qel_deadlock, 18, W, 0}), qel_lock_conflict, {},
         words({1, qel_deadlock, 1, qel_lock_conflict, 18, W, 0})},
        {"same code, other argument", words({1, qel_deadlock, 4, 7, 0}), qel_deadlock, {4, 8},
         words({1, qel_deadlock, 4, 7, 1, qel_deadlock, 4, 8, 0})},
        {"same code, same argument", words({1, qel_deadlock, 4, 7, 0}), qel_deadlock, {4, 7},
         words({1, qel_deadlock, 4, 7, 0})},
        {"same code, the first arguments", words({1, qel_deadlock, 4, 7, 4, 8, 0}), qel_deadlock, {4, 7},
         words({1, qel_deadlock, 4, 7, 4, 8, 0})},
        {"a number equal to the code is not an error", words({1, qel_random, 4, qel_deadlock, 0}), qel_deadlock,
         {}, words({1, qel_random, 4, qel_deadlock, 1, qel_deadlock, 0})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        set_status(c.before);
        // The rows share one counter, so it starts again at zero for the check of one drop per
        // post.
        drop_latch_calls = 0;
        const int32_t code = thrown([&] {
            // The braced argument list has a length fixed at compile time, so each argument count
            // used in the table has its own case; a row with another count ends in FAIL. The cases
            // need no break because ERRS_post_error leaves by throwing.
            switch (c.arguments.size()) {
            case 0:
                ERRS_post_error(c.code);
            case 2:
                ERRS_post_error(c.code, {c.arguments[0], c.arguments[1]});
            default:
                FAIL();
            }
        });
        EXPECT_EQ(status(), describe(c.after.data()));
        // The value thrown is the first error of the merged vector, not the one just posted:
        // posting a lock conflict after a deadlock throws the deadlock code.
        EXPECT_EQ(code, c.after[1]) << "the primary code is thrown";
        EXPECT_EQ(drop_latch_calls, 1) << "the page latches are dropped once per post";
    }
}

TEST_F(EngineErrors, SameTextArgumentsCompareByContents) {
    // Two separate arrays give equal texts at different addresses. Two equal literals would not
    // do, as the compiler may store them once, and a comparison of addresses would then pass too.
    char first[] = "IDX_ORDERS";
    char second[] = "IDX_ORDERS";
    thrown([&] { ERRS_post_error(qel_no_dup, {STATUS_ARG_STRING, STATUS_word(first)}); });
    const std::string once = status();
    thrown([&] { ERRS_post_error(qel_no_dup, {STATUS_ARG_STRING, STATUS_word(second)}); });
    EXPECT_EQ(status(), once);
    // Same code but a different text, so this post is a new error and gets a cluster behind the
    // first one.
    thrown([&] { ERRS_post_error(qel_no_dup, {STATUS_ARG_STRING, STATUS_word("IDX_LINES")}); });
    EXPECT_EQ(status(), describe(words({1, qel_no_dup, 2, STATUS_word("IDX_ORDERS"), 1, qel_no_dup, 2,
                                        STATUS_word("IDX_LINES"), 0})
                                     .data()));
}

TEST_F(EngineErrors, VectorNeverPassesTwentyWords) {
    // Errors are added until one no longer fits; the vector keeps its first
    // errors and stays terminated.
    set_status(words({}));
    std::string last;
    for (int n = 0; n < 12; ++n) {
        // The number differs on each round, otherwise the rule for repeated errors would drop the
        // post before the length limit came into play.
        const int32_t code = thrown([&] { ERRS_post_error(qel_deadlock, {STATUS_ARG_NUMBER, n}); });
        EXPECT_EQ(code, qel_deadlock);
        int length = 0, warning = 0;
        STATUS_scan_vector(scene_.status.data(), &length, &warning);
        EXPECT_LE(length, QEL_STATUS_LENGTH);
        // The length that STATUS_scan_vector gives includes the terminator, hence the index one
        // below it.
        EXPECT_EQ(scene_.status[static_cast<size_t>(length - 1)], STATUS_ARG_END);
        // Each error takes four words. Four of them and the terminator make 17, and a fifth would
        // make 21, so from n = 4 on the vector must equal that of the round before.
        if (n >= 4) {
            EXPECT_EQ(status(), last) << "an error that does not fit leaves the vector as it was";
        }
        last = status();
    }
    // {1, deadlock, 4, 0} and three more: 16 words and the terminator.
    EXPECT_EQ(last, describe(words({1, qel_deadlock, 4, 0, 1, qel_deadlock, 4, 1, 1, qel_deadlock, 4, 2, 1,
                                    qel_deadlock, 4, 3, 0})
                                 .data()));

    // A warning tail that no longer fits after the new error is dropped.
    set_status(words({1, qel_deadlock, 18, W, 4, 1, 4, 2, 4, 3, 4, 4, 4, 5, 4, 6, 0}));
    // The old error has 2 words, the tail 14 and the new error 4, which with the terminator makes
    // 21. The tail goes as a whole, not just the arguments that are too many.
    thrown([] { ERRS_post_error(qel_lock_conflict, {STATUS_ARG_NUMBER, 9}); });
    EXPECT_EQ(status(), describe(words({1, qel_deadlock, 1, qel_lock_conflict, 4, 9, 0}).data()));
}

TEST_F(EngineErrors, AddWarningAppendsWhileThereIsRoom) {
    set_status(words({}));
    EXPECT_TRUE(ERRS_add_warning(W, {STATUS_ARG_NUMBER, 5}));
    // An empty vector first gets the success cluster {1, 0}, so the warning never stands where the
    // primary error code is read.
    EXPECT_EQ(status(), describe(words({1, 0, 18, W, 4, 5, 0}).data()));

    set_status(words({1, qel_deadlock, 0}));
    EXPECT_TRUE(ERRS_add_warning(W));
    EXPECT_EQ(status(), describe(words({1, qel_deadlock, 18, W, 0}).data()));

    // Terminator at word 17: no room for a warning.
    const Vector full = words({1, qel_deadlock, 3, 1, STATUS_word("a"), 4, 1, 4, 2, 4, 3, 4, 4, 4, 5, 4, 6, 0});
    // The three-word counted text shifts the terminator to an odd index, which pairs alone cannot
    // do. Two more words would move the terminator to word 19, the last of the array, and the
    // warning is still refused.
    set_status(full);
    EXPECT_FALSE(ERRS_add_warning(W));
    EXPECT_EQ(status(), describe(full.data()));

    // Terminator at word 16: the warning fits, its argument does not.
    set_status(words({1, qel_deadlock, 4, 1, 4, 2, 4, 3, 4, 4, 4, 5, 4, 6, 4, 7, 0}));
    // The warning moves the terminator from word 16 to word 18; its argument would move it to word
    // 20, past the end. The result is true although the argument was left out, so it speaks for
    // the warning only.
    EXPECT_TRUE(ERRS_add_warning(W, {STATUS_ARG_NUMBER, 8}));
    EXPECT_EQ(status(),
              describe(words({1, qel_deadlock, 4, 1, 4, 2, 4, 3, 4, 4, 4, 5, 4, 6, 4, 7, 18, W, 0}).data()));

    // A string of 255 characters or more goes in as a counted text of 255.
    const std::string long_text(300, 'x');
    set_status(words({}));
    EXPECT_TRUE(ERRS_add_warning(W, {STATUS_ARG_STRING, STATUS_word(long_text.c_str())}));
    // The success cluster and the warning code fill words 0 to 3, so the argument's kind is in
    // word 4, its length in word 5 and its text in word 6.
    EXPECT_EQ(scene_.status[4], STATUS_ARG_COUNTED);
    EXPECT_EQ(scene_.status[5], STATUS_MAX_COUNTED);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(scene_.status[6]), 255), long_text.substr(0, 255));
}

TEST_F(EngineErrors, SetWarningReplacesTheVectorAndFlagsTheRequest) {
    EngineRequestHead request;
    scene_.context->request = &request;
    set_status(words({1, qel_deadlock, 0}));
    // Unlike ERRS_add_warning this discards the deadlock already in the vector, and the code goes
    // in under kind 1, not under the warning kind 18.
    ERRS_set_warning(W, {STATUS_ARG_STRING, STATUS_word("ORDERS")});
    EXPECT_EQ(status(), describe(words({1, W, 2, STATUS_word("ORDERS"), 0}).data()));
    EXPECT_EQ(request.flags, REQ_flag_warning);

    // This also keeps the fixture's context from pointing at the local request once the test body
    // has ended.
    scene_.context->request = nullptr;  // no request: only the vector changes
    ERRS_set_warning(W);
    EXPECT_EQ(status(), describe(words({1, W, 0}).data()));
}

TEST_F(EngineErrors, BugcheckWithoutMessageFileStopsTheDatabase) {
    EXPECT_FALSE(ERRS_database_bugchecked(scene_.database.get()));
    // The number serves twice: it looks up the text, and it is shown in parentheses, here in the
    // fallback text because the message file is missing.
    EXPECT_EQ(thrown([] { ERRS_raise_bugcheck(158); }), qel_bug_check);
    EXPECT_EQ(status(), describe(words({1, qel_bug_check, 2, STATUS_word("Internal error code (158)"), 0}).data()));
    EXPECT_TRUE(scene_.database->flags & DBB_bugchecked);
    EXPECT_TRUE(ERRS_database_bugchecked(scene_.database.get()));
    EXPECT_EQ(dirty_cleared_for, scene_.database.get()) << "the page cache drops its dirty marks";
    EXPECT_NE(log_text().find("Database: /data/test.kdb\n\tinternal vtd software consistency check "
                              "(Internal error code (158))"),
              std::string::npos)
        << log_text();

    // Every later error of the database is logged too.
    set_status(words({}));
    // A lock conflict is not logged by itself; it is logged here because the bugcheck above left
    // its flag on the database. The corruption test shows the other side, an empty log without the
    // flag.
    thrown([] { ERRS_post_error(qel_lock_conflict); });
    EXPECT_NE(log_text().find("\tlock conflict on no wait transaction"), std::string::npos) << log_text();
}

TEST_F(EngineErrors, BugcheckWhileDroppingLatchesDoesNotRecurse) {
    // The hook has to convert to a plain function pointer, so the lambda may capture nothing; a
    // static local can be used without a capture.
    static int calls;
    // A static keeps its value when the test is repeated in one process, so it is set again on
    // each run.
    calls = 0;
    ERRS_set_page_cache_hooks(
        [](EngineContext*) {
            ++calls;
            // This raises an error while ERRS_post_error is still dropping the latches. The nested
            // error must not call the hook again, or the two would call each other without end.
            ERRS_raise_bugcheck(268);
        },
        &note_clear);
    // The deadlock never gets out: the bugcheck raised inside the hook replaces it as the error
    // thrown.
    EXPECT_EQ(thrown([] { ERRS_post_error(qel_deadlock); }), qel_bug_check);
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(ERRS_database_bugchecked(scene_.database.get()));
    // The first post left by an exception, so this one shows that the mark against nested calls
    // was taken back on that path too. Were it still set, the hook would be skipped and calls
    // would stay at 1.
    EXPECT_EQ(thrown([] { ERRS_post_error(qel_deadlock); }), qel_bug_check);
    EXPECT_EQ(calls, 2) << "the next error calls the hook again";
}

TEST_F(EngineErrors, CorruptionReportsTheTextButDoesNotMarkTheDatabase) {
    // The text is the same as for a bugcheck with this number; only the code differs, and neither
    // the database flag nor the log is touched.
    EXPECT_EQ(thrown([] { ERRS_raise_corruption(158); }), qel_db_corrupt);
    EXPECT_EQ(status(), describe(words({1, qel_db_corrupt, 2, STATUS_word("Internal error code (158)"), 0}).data()));
    EXPECT_FALSE(ERRS_database_bugchecked(scene_.database.get()));
    EXPECT_EQ(log_text(), "") << "errors of a database that is not bugchecked are not logged";

    set_status(words({}));
    // A bugcheck given as a text marks the database just like one given by number, but no number
    // is added to the text.
    EXPECT_EQ(thrown([] { ERRS_raise_bugcheck_text("cannot start thread"); }), qel_bug_check);
    EXPECT_EQ(status(), describe(words({1, qel_bug_check, 2, STATUS_word("cannot start thread"), 0}).data()));
    EXPECT_TRUE(ERRS_database_bugchecked(scene_.database.get()));

    set_status(words({}));
    EXPECT_EQ(thrown([] { ERRS_raise_text("plain text"); }), qel_random);
    EXPECT_EQ(status(), describe(words({1, qel_random, 2, STATUS_word("plain text"), 0}).data()));
}

TEST_F(EngineErrors, TextsComeFromFacilityFifteen) {
    // A source line holds the facility, the number and the text. Only number 200 is defined, so
    // 201 below exercises the fallback with a file present.
    use_message_file(build_message_file("15 200 wrong page type\n"));
    EXPECT_EQ(thrown([] { ERRS_raise_bugcheck(200); }), qel_bug_check);
    EXPECT_EQ(status(), describe(words({1, qel_bug_check, 2, STATUS_word("wrong page type (200)"), 0}).data()));

    set_status(words({}));
    // ERRS_raise_message gives the bare text under qel_random, without the number in parentheses
    // that a bugcheck adds. Its fallback differs as well: "error code 201", not "Internal error
    // code (201)".
    thrown([] { ERRS_raise_message(200); });
    EXPECT_EQ(status(), describe(words({1, qel_random, 2, STATUS_word("wrong page type"), 0}).data()));
    set_status(words({}));
    thrown([] { ERRS_raise_message(201); });
    EXPECT_EQ(status(), describe(words({1, qel_random, 2, STATUS_word("error code 201"), 0}).data()));

    // A null text means a lookup by facility and number, while a given text is used as it is. The
    // number is added in parentheses in either case, as in "given text (7)".
    ERRS_log_internal(15, 200, nullptr);
    ERRS_log_internal(15, 201, nullptr);
    ERRS_log_internal(15, 7, "given text");
    const std::string log = log_text();
    EXPECT_NE(log.find("\tDatabase: /data/test.kdb\n\twrong page type (200)\n\n"), std::string::npos) << log;
    EXPECT_NE(log.find("\tDatabase: /data/test.kdb\n\tInternal error code (201)\n\n"), std::string::npos) << log;
    EXPECT_NE(log.find("\tDatabase: /data/test.kdb\n\tgiven text (7)\n\n"), std::string::npos) << log;
}

TEST_F(EngineErrors, StringArgumentsOutliveTheirSource) {
    char buffer[32];
    std::strcpy(buffer, "RDB$PAGES");
    thrown([&] { ERRS_post_error(qel_no_dup, {STATUS_ARG_STRING, STATUS_word(buffer)}); });
    // Overwriting the source shows that the vector refers to a copy: had it kept the buffer's
    // address, the text would now read as a row of z.
    std::memset(buffer, 'z', sizeof buffer - 1);
    EXPECT_EQ(status(), describe(words({1, qel_no_dup, 2, STATUS_word("RDB$PAGES"), 0}).data()));
    // The vector is {1, code, 2, text}, so word 3 holds the address of the copy.
    EXPECT_TRUE(scene_.attachment->status_strings.contains(reinterpret_cast<const char*>(scene_.status[3])))
        << "the copy lives with the attachment";

    // A text already saved for the attachment is not copied again.
    const char* saved = ERRS_save_cstring("ORDERS");
    set_status(words({}));
    thrown([&] { ERRS_post_error(qel_no_dup, {STATUS_ARG_STRING, STATUS_word(saved)}); });
    // The addresses are compared, not the contents, since a second copy would have the same
    // contents.
    EXPECT_EQ(reinterpret_cast<const char*>(scene_.status[3]), saved);
}

TEST_F(EngineErrors, StringArgumentsSurviveOtherThreadsPosting) {
    // This thread's error, once with an attachment and once without one.
    thrown([] { ERRS_post_error(qel_no_dup, {STATUS_ARG_STRING, STATUS_word("mine, with attachment")}); });
    EngineScene bare("/data/bare.kdb", false);
    // Both contexts are now on this thread and the bare one is the current one, so the next error
    // goes into its vector and leaves the fixture's untouched.
    bare.push();
    thrown([] { ERRS_post_error(qel_no_dup, {STATUS_ARG_STRING, STATUS_word("mine, without attachment")}); });

    // Another thread posts far more than any one area holds, with and
    // without an attachment of its own.
    auto other = ko_test::spawn_void([] {
        for (bool with_attachment : {true, false}) {
            EngineScene scene("/data/other.kdb", with_attachment);
            scene.push();
            const std::string text(200, 'q');
            for (int i = 0; i < 100; ++i) {
                // The vector is emptied for each round; otherwise the same error with the same
                // text would count as a repetition of the first.
                scene.status = Vector{};
                try {
                    ERRS_post_error(qel_no_dup, {STATUS_ARG_STRING, STATUS_word(text.c_str())});
                } catch (const status_exception&) {
                }
            }
            scene.pop();
        }
    });
    ASSERT_TRUE(other);
    // The vectors are read only after the other thread has ended, so all of its posts have had
    // their chance to overwrite the texts.
    ASSERT_TRUE(Kolvane::plat::wait_thread(other, -1));

    EXPECT_EQ(describe(bare.status.data()),
              describe(words({1, qel_no_dup, 2, STATUS_word("mine, without attachment"), 0}).data()));
    // The bare scene has to be popped here, because TearDown pops once for the fixture's scene and
    // the bare one is on top of it.
    bare.pop();
    EXPECT_EQ(status(), describe(words({1, qel_no_dup, 2, STATUS_word("mine, with attachment"), 0}).data()));
}

TEST_F(EngineErrors, ExportedTextsOutliveTheContext) {
    // Held by pointer so that the test can destroy the scene, and the string area in its context,
    // before it reads the texts.
    auto bare = std::make_unique<EngineScene>("/data/bare.kdb", false);
    bare->push();
    thrown([] {
        ERRS_post_error(qel_foreign_key, {STATUS_ARG_STRING, STATUS_word("FK_1"), STATUS_ARG_COUNTED, 6,
                                          STATUS_word("ORDERSxyz")});
    });
    EXPECT_TRUE(bare->context->status_strings.contains(reinterpret_cast<const char*>(bare->status[3])));

    auto caller = std::make_unique<StatusStringArea>();
    // The result counts the texts moved, here one plain and one counted. The vector passed in is
    // changed to point at the caller's copies, so the export must come before the vector is copied
    // out.
    EXPECT_EQ(ERRS_export_strings(bare->status.data(), caller.get()), 2);
    // The thread must let go of the context before its memory is cleared and freed below.
    bare->pop();
    Vector returned = bare->status;
    // Clearing the memory makes a text still read from the old area come out wrong, where freed
    // memory might happen to keep the right bytes.
    std::memset(static_cast<void*>(bare->context.get()), 0, sizeof(EngineContext));  // the frame is gone
    bare.reset();
    EXPECT_EQ(describe(returned.data()),
              describe(words({1, qel_foreign_key, 2, STATUS_word("FK_1"), 3, 6, STATUS_word("ORDERS"), 0}).data()));
    EXPECT_TRUE(caller->contains(reinterpret_cast<const char*>(returned[3])));
}

TEST_F(EngineErrors, IndexErrorsNameTheIndexOrTheConstraint) {
    struct Case {
        int kind;
        const char* index;
        const char* constraint;
        std::string expected;
    };
    const std::string rel = "RELATION_A";
    // The names present decide the error. A duplicate with a constraint is a unique key violation
    // naming constraint and relation; without one it is qel_no_dup naming the index. With no index
    // name the constraint is not used either, and the text is "***unknown***". A key that is too
    // big always names the index.
    const Case cases[] = {
        {kErrsIndexKeyTooBig, "IDX_A", "PK_A",
         describe(words({1, qel_imp_exc, 1, qel_keytoobig, 2, STATUS_word("IDX_A"), 0}).data())},
        {kErrsIndexForeignKey, "IDX_A", "FK_A",
         describe(words({1, qel_foreign_key, 2, STATUS_word("FK_A"), 2, STATUS_word("RELATION_A"), 0}).data())},
        {kErrsIndexForeignKey, "IDX_A", nullptr,
         describe(
             words({1, qel_foreign_key, 2, STATUS_word("***unknown***"), 2, STATUS_word("RELATION_A"), 0}).data())},
        {kErrsIndexDuplicate, "IDX_A", "PK_A",
         describe(
             words({1, qel_unique_key_violation, 2, STATUS_word("PK_A"), 2, STATUS_word("RELATION_A"), 0}).data())},
        {kErrsIndexDuplicate, "IDX_A", nullptr, describe(words({1, qel_no_dup, 2, STATUS_word("IDX_A"), 0}).data())},
        {kErrsIndexDuplicate, nullptr, "PK_A",
         describe(words({1, qel_no_dup, 2, STATUS_word("***unknown***"), 0}).data())},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        set_status(words({}));
        thrown([&] { ERRS_report_index_error(c.kind, rel.c_str(), c.index, c.constraint); });
        EXPECT_EQ(status(), c.expected);
    }

    // A key that could not be built: the error already posted is rethrown.
    set_status(words({1, qel_random, 2, STATUS_word("conversion failed"), 0}));
    // The rows above have raised the counter, and the check below expects exactly one drop.
    drop_latch_calls = 0;
    // The names passed do not appear in the result: the vector stays as it was, and the value
    // thrown is the code in its word 1.
    EXPECT_EQ(thrown([&] { ERRS_report_index_error(kErrsIndexConversion, "R", "I", nullptr); }), qel_random);
    EXPECT_EQ(status(), describe(words({1, qel_random, 2, STATUS_word("conversion failed"), 0}).data()));
    EXPECT_EQ(drop_latch_calls, 1);
}

TEST(ErrsStringArea, CopiesWrapAtTheEndOfTheArea) {
    auto area = std::make_unique<StatusStringArea>();
    const std::string text(300, 'a');
    // Only 100 bytes are left before the end and the copy needs 301, so it starts again at the
    // beginning and is not split.
    area->set_fill_for_tests(ERRS_string_area_size - 100);
    const char* copy = area->save(text.c_str(), text.size());
    EXPECT_EQ(copy, area->begin());
    EXPECT_EQ(std::string(copy), text);
    // The fill is counted anew after the wrap: 300 characters and the terminator.
    EXPECT_EQ(area->fill(), 301u);

    // Longer than the area: cut to what it can hold with the terminator.
    const std::string huge(ERRS_string_area_size + 10, 'b');
    copy = area->save(huge.c_str(), huge.size());
    EXPECT_EQ(std::strlen(copy), ERRS_string_area_size - 1);

    // Appending never wraps over earlier copies.
    area->reset();
    // The sequence fills the area behind a small first copy. The huge text takes what is left, so
    // "late" finds no room and comes back empty instead of overwriting "first", as a wrapping save
    // could.
    const char* first = area->append("first", 5);
    area->append(huge.c_str(), huge.size());
    EXPECT_STREQ(area->append("late", 4), "");
    EXPECT_STREQ(first, "first");
}

// The builders run without any engine context.
class EngineErrorBuilders : public ko_test::ThreadTest {
protected:
    void SetUp() override {
        ThreadTest::SetUp();
        if (const char* value = std::getenv("QEL_MSGS"))
            saved_msgs_ = value;
        ::setenv("QEL_MSGS", (root_ + "/missing.msg").c_str(), 1);
        // A message file left open by an earlier test would still supply texts, so it is closed
        // after the path has changed.
        vtd__close_message_file(nullptr);
    }
    void TearDown() override {
        if (saved_msgs_)
            ::setenv("QEL_MSGS", saved_msgs_->c_str(), 1);
        else
            ::unsetenv("QEL_MSGS");
        vtd__close_message_file(nullptr);
        ThreadTest::TearDown();
    }
    std::optional<std::string> saved_msgs_;
    Vector v_{};
};

TEST_F(EngineErrorBuilders, BuildAndAppendFillTheCallersVector) {
    STATUS_build(v_.data(), qel_deadlock, {STATUS_ARG_NUMBER, 3});
    EXPECT_EQ(describe(v_.data()), describe(words({1, qel_deadlock, 4, 3, 0}).data()));

    QEL_STATUS* after = STATUS_append(v_.data(), qel_lock_conflict);
    EXPECT_EQ(describe(v_.data()), describe(words({1, qel_deadlock, 4, 3, 1, qel_lock_conflict, 0}).data()));
    // The pointer returned is one past the terminator: six words of errors and the zero make
    // seven.
    EXPECT_EQ(after, v_.data() + 7);

    // A success cluster holds no error, so the appended error takes its place instead of following
    // it.
    v_ = words({1, 0, 0});
    STATUS_append(v_.data(), qel_lock_conflict);
    EXPECT_EQ(describe(v_.data()), describe(words({1, qel_lock_conflict, 0}).data()));

    // Near the end: clusters that do not fit are dropped whole.
    v_ = words({1, qel_deadlock, 4, 1, 4, 2, 4, 3, 4, 4, 4, 5, 4, 6, 0});
    // The 14 words present, the code's two and the first argument's two make 18, with the
    // terminator in word 18. The second argument would fill the array to word 19 and leave no
    // place for a terminator.
    after = STATUS_append(v_.data(), qel_lock_conflict, {STATUS_ARG_NUMBER, 7, STATUS_ARG_NUMBER, 8});
    EXPECT_EQ(describe(v_.data()),
              describe(words({1, qel_deadlock, 4, 1, 4, 2, 4, 3, 4, 4, 4, 5, 4, 6, 1, qel_lock_conflict, 4, 7, 0})
                           .data()));
    EXPECT_EQ(after, v_.data() + QEL_STATUS_LENGTH - 1);
}

TEST_F(EngineErrorBuilders, PostLogsBugchecksAndThrowsWhenAsked) {
    // With false as the third argument the error is only stored and the call returns; with true,
    // as further below, its code is also thrown. A deadlock does not go to the log.
    STATUS_post(v_.data(), "/data/a.kdb", false, qel_deadlock);
    EXPECT_EQ(describe(v_.data()), describe(words({1, qel_deadlock, 0}).data()));
    EXPECT_EQ(log_text(), "");

    char buffer[160];
    // The message text is written to the caller's buffer, as there is no context whose string area
    // could hold it.
    STATUS_post_bugcheck(v_.data(), "/data/a.kdb", false, 158, buffer, sizeof buffer);
    EXPECT_STREQ(buffer, "Internal error code (158)");
    EXPECT_EQ(describe(v_.data()), describe(words({1, qel_bug_check, 2, STATUS_word(buffer), 0}).data()));
    EXPECT_NE(log_text().find("Database: /data/a.kdb\n\tinternal vtd software consistency check "
                              "(Internal error code (158))"),
              std::string::npos)
        << log_text();

    EXPECT_EQ(thrown([&] { STATUS_post_message(v_.data(), nullptr, true, 158, buffer, sizeof buffer); }),
              qel_random);
    EXPECT_STREQ(buffer, "error code 158");

    // Corruption is logged here along with its argument, and a null file name leaves the place
    // after "Database: " empty.
    EXPECT_EQ(thrown([&] { STATUS_post(v_.data(), nullptr, true, qel_db_corrupt, {STATUS_ARG_STRING,
                                                                                   STATUS_word("page 7")}); }),
              qel_db_corrupt);
    EXPECT_NE(log_text().find("Database: \n\tdatabase file appears corrupt (page 7)"), std::string::npos)
        << log_text();
}

TEST_F(EngineErrorBuilders, PostingWithoutContextUsesTheThreadsVector) {
    // The premise of the test: this fixture pushes no context, so the error has no context's
    // vector to go to and must land in the one that ERRS_status_vector gives for the thread.
    ASSERT_EQ(ENG_current_context(), nullptr);
    EXPECT_EQ(thrown([] { ERRS_post_error(qel_deadlock, {STATUS_ARG_STRING, STATUS_word("x")}); }), qel_deadlock);
    EXPECT_EQ(describe(ERRS_status_vector()), describe(words({1, qel_deadlock, 2, STATUS_word("x"), 0}).data()));
}

}  // namespace
