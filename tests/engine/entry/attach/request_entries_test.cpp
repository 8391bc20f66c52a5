// request_entries_test.cpp: the request entries: a compiled request run
// through start and receive, the refusals of handles and levels, an unwind
// that a raised cancel does not stop, and the one-shot transact request
// with its message lengths and a request that receives its input, leaving
// no request behind either way.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "engine/entry/attach/request_entries.h"
#include "engine/entry/context/entry_checks.h"
#include "engine/requests/compiler/compiled_request.h"
#include "tests/engine/entry/attach/entries_fixture.h"

using namespace Kolvane;
using Kolvane::test::Bytes;
using Kolvane::test::operator+;

namespace {

// Builds small requests from hand-written BLR, runs them through the request entries, and measures
// what each call leaves behind: the attachment's request list, the database's pools and the value
// of uses(). Tests take these numbers before a call and compare them afterwards, so a request,
// pool or use that is not given back shows up as a difference.
class RequestEntries : public test::EntriesTest {
protected:
    // Sends the count of a relation's rows as message 0 (one long).
    static Bytes count_blr(std::string_view relation) {
        // The bytes 1, 0 after the message number are the field count in two bytes, low byte
        // first, and the 0 after blr_long is a scale. After the relation's name come its context
        // number 0 and the blr_end that closes the rse. The assignment's target is last: message
        // 0, field 0.
        return Bytes{blr_version5, blr_begin, blr_message,    0,         1,       0, blr_long,    0,
                     blr_send,     0,         blr_assignment, blr_count, blr_rse, 1, blr_relation} +
               test::name_bytes(relation) + Bytes{0, blr_end, blr_parameter, 0, 0, 0, blr_end, blr_eoc};
    }
    // Message 0 (input) and message 1 (output) of one long each; the
    // output is the input plus one.
    static Bytes echo_blr() {
        // The source comes before the target: parameter field 0 of message 0 plus the literal 1
        // goes to field 0 of message 1. With neither blr_receive nor blr_send in it, the request
        // leaves the exchange of both messages to the transact entry.
        return Bytes{blr_version5,   blr_begin, blr_message,   0, 1, 0, blr_long, 0, blr_message, 1, 1, 0, blr_long, 0,
                     blr_assignment, blr_add,   blr_parameter, 0, 0, 0} +
               test::int_literal(1) + Bytes{blr_parameter, 1, 0, 0, blr_end, blr_eoc};
    }

    // The handle starts at 0 because a compile into a variable that already holds a handle is
    // refused. A failure is recorded but does not end the test, so the caller may get 0 back.
    EngineHandle compile_entry(const Bytes& blr) {
        EngineHandle request = 0;
        EXPECT_EQ(
            ENG_compile_request(entry_status_, attachment_, &request, static_cast<uint16_t>(blr.size()), blr.data()),
            0);
        return request;
    }

    // Walks the list of the context's own attachment; a request compiled for other_ would not be
    // counted.
    size_t requests_of_attachment() {
        size_t n = 0;
        for (KEX_REQ* request = context()->attachment->requests; request; request = request->next_request)
            ++n;
        return n;
    }
    // The pools are a first/end range, so their number is the distance between the two pointers.
    size_t pools() { return static_cast<size_t>(db()->pools.end - db()->pools.first); }
};

TEST_F(RequestEntries, ACompiledRequestRunsThroughStartAndReceive) {
    const int32_t expected = count("RDB$RELATIONS");
    EngineHandle request = compile_entry(count_blr("RDB$RELATIONS"));
    ASSERT_NE(request, 0u);
    EXPECT_EQ(requests_of_attachment(), 1u);
    EngineHandle transaction = start_transaction();
    // Taken after the compile and the transaction start, so the later comparison covers start and
    // receive alone.
    const uint16_t before = uses();
    // Twice: a start unwinds the run before it.
    for (int round = 0; round < 2; ++round) {
        ASSERT_EQ(ENG_start_request(entry_status_, request, transaction, 0), 0) << entry_status_[1];
        // No row count is -1, so a receive that left the buffer untouched would fail the
        // comparison below.
        int32_t value = -1;
        ASSERT_EQ(ENG_receive(entry_status_, request, 0, sizeof(value), &value, 0), 0) << entry_status_[1];
        EXPECT_EQ(value, expected);
    }
    EXPECT_EQ(uses(), before);
    // The release sets the caller's variable to 0; this copy keeps the old value to show that it
    // no longer names a request.
    EngineHandle old = request;
    ASSERT_EQ(ENG_release_request(entry_status_, &request), 0);
    EXPECT_EQ(request, 0u);
    EXPECT_EQ(requests_of_attachment(), 0u);
    EXPECT_EQ(ENG_start_request(entry_status_, old, transaction, 0), qel_bad_req_handle);
    EXPECT_EQ(ENG_commit_transaction(entry_status_, &transaction), 0);
}

TEST_F(RequestEntries, HandlesLevelsAndTransactionsAreChecked) {
    EngineHandle request = compile_entry(count_blr("RDB$RELATIONS"));
    // A nonzero handle variable must be refused, since overwriting it would lose the request it
    // names.
    EngineHandle taken = request;
    const Bytes blr = count_blr("RDB$RELATIONS");
    EXPECT_EQ(ENG_compile_request(entry_status_, attachment_, &taken, static_cast<uint16_t>(blr.size()), blr.data()),
              qel_bad_req_handle);
    int32_t value = 0;
    // The last argument is the level. Levels 3, 1 and 2 were never made for this request, and
    // receive, send and unwind all answer with the same code.
    EXPECT_EQ(ENG_receive(entry_status_, request, 0, sizeof(value), &value, 3), qel_req_sync);
    EXPECT_EQ(ENG_send(entry_status_, request, 0, sizeof(value), &value, 1), qel_req_sync);
    EXPECT_EQ(ENG_unwind_request(entry_status_, request, 2), qel_req_sync);
    // A transaction of another attachment is no transaction of this one.
    EngineHandle foreign = 0;
    ASSERT_EQ(ENG_start_transaction(entry_status_, &foreign, 1, &other_, 0, nullptr), 0);
    EXPECT_EQ(ENG_start_request(entry_status_, request, foreign, 0), qel_req_wrong_db);
    // A value that names no transaction gets a different code from a live transaction of the wrong
    // attachment.
    EXPECT_EQ(ENG_start_request(entry_status_, request, 0x123, 0), qel_bad_trans_handle);
    // Opens a block, then ends after the byte 200 without blr_end or blr_eoc. The test asks for
    // some error, not for a particular one.
    const Bytes broken = {blr_version5, blr_begin, 200};
    EngineHandle none = 0;
    EXPECT_NE(
        ENG_compile_request(entry_status_, attachment_, &none, static_cast<uint16_t>(broken.size()), broken.data()), 0);
    EXPECT_EQ(none, 0u);
    // Just the first request is listed: neither the refused compile nor the failed one left an
    // entry.
    EXPECT_EQ(requests_of_attachment(), 1u);
    EXPECT_EQ(ENG_rollback_transaction(entry_status_, &foreign), 0);
    EXPECT_EQ(ENG_release_request(entry_status_, &request), 0);
}

TEST_F(RequestEntries, UnwindIsNotStoppedByARaisedCancel) {
    EngineHandle request = compile_entry(count_blr("RDB$RELATIONS"));
    EngineHandle transaction = start_transaction();
    ASSERT_EQ(ENG_start_request(entry_status_, request, transaction, 0), 0);
    // Raised while the request is started, so the unwind below runs with a cancel waiting for this
    // attachment.
    ASSERT_EQ(ENG_cancel_operation(nullptr, attachment_, static_cast<int>(CancelOption::raise)), 0);
    const uint16_t before = uses();
    EXPECT_EQ(ENG_unwind_request(entry_status_, request, 0), 0);
    EXPECT_EQ(uses(), before);
    // The raise is still there for the next checked call.
    EXPECT_EQ(ENG_start_request(entry_status_, request, transaction, 0), qel_cancelled);
    // The refused start used up the raise, so the same call with the same handles now succeeds.
    EXPECT_EQ(ENG_start_request(entry_status_, request, transaction, 0), 0);
    // The request was started again and not unwound; the release has to accept it in that state.
    EXPECT_EQ(ENG_release_request(entry_status_, &request), 0);
    EXPECT_EQ(ENG_commit_transaction(entry_status_, &transaction), 0);
}

TEST_F(RequestEntries, TransactRunsOnceAndLeavesNoRequest) {
    EngineHandle transaction = start_transaction();
    const Bytes blr = echo_blr();
    // Counted with the transaction already open, so that only pools of the one-shot request can
    // make a difference.
    const size_t pools_before = pools();
    int32_t in = 41;
    int32_t out = 0;
    ASSERT_EQ(ENG_transact_request(entry_status_, attachment_, transaction, static_cast<uint16_t>(blr.size()),
                                   blr.data(), sizeof(in), reinterpret_cast<uint8_t*>(&in), sizeof(out),
                                   reinterpret_cast<uint8_t*>(&out)),
              0)
        << entry_status_[1];
    // 41 went in through message 0 and the assignment added 1.
    EXPECT_EQ(out, 42);
    EXPECT_EQ(requests_of_attachment(), 0u);
    EXPECT_EQ(pools(), pools_before);
}

TEST_F(RequestEntries, TransactHandsTheInputToARequestThatReceivesIt) {
    // Message 0 in and message 1 out, one long each, then the statement;
    // every form gives the input plus one.
    const Bytes head = {blr_version5, blr_begin, blr_message, 0, 1, 0, blr_long, 0, blr_message, 1, 1, 0, blr_long, 0};
    const Bytes plus_one = Bytes{blr_assignment, blr_add, blr_parameter, 0, 0, 0} + test::int_literal(1) +
                           Bytes{blr_parameter, 1, 0, 0};
    // Closes the blr_begin that head leaves open, so each form is head, an optional exchange,
    // plus_one and tail.
    const Bytes tail = {blr_end, blr_eoc};
    struct Case {
        const char* what;
        Bytes blr;
    };
    // A form with blr_receive stops there until message 0 is sent, while the others read message 0
    // without asking for it. The entry must supply the input in both situations, and the caller
    // sees the same result.
    const Case cases[] = {
        {"no exchange", head + plus_one + tail},
        {"send only", head + Bytes{blr_send, 1} + plus_one + tail},
        {"receive", head + Bytes{blr_receive, 0} + plus_one + tail},
        {"receive then send", head + Bytes{blr_receive, 0, blr_send, 1} + plus_one + tail},
    };
    EngineHandle transaction = start_transaction();
    for (const Case& c : cases) {
        int32_t in = 41;
        // Set back to 0 for each form, so a 42 left by the previous one cannot pass for a result.
        int32_t out = 0;
        EXPECT_EQ(ENG_transact_request(entry_status_, attachment_, transaction, static_cast<uint16_t>(c.blr.size()),
                                       c.blr.data(), sizeof(in), reinterpret_cast<uint8_t*>(&in), sizeof(out),
                                       reinterpret_cast<uint8_t*>(&out)),
                  0)
            << c.what << ": " << entry_status_[1];
        EXPECT_EQ(out, 42) << c.what;
        EXPECT_EQ(requests_of_attachment(), 0u) << c.what;
    }
    EXPECT_EQ(ENG_commit_transaction(entry_status_, &transaction), 0);
}

TEST_F(RequestEntries, TransactWithAWrongLengthNamesBothAndLeavesNothing) {
    EngineHandle transaction = start_transaction();
    const Bytes blr = echo_blr();
    const size_t pools_before = pools();
    const uint16_t uses_before = uses();
    // Eight bytes each, so the largest length claimed below still lies within the buffers.
    uint8_t in[8] = {};
    uint8_t out[8] = {};
    struct Case {
        uint16_t in_length;
        uint16_t out_length;
        QEL_STATUS encountered;
    };
    // Each message is one long, 4 bytes. The first case has a wrong input length (8), the second a
    // wrong output length (8), and the third shows that an output length of 0 is also a mismatch,
    // reported as 0 against 4.
    for (const Case c : {Case{8, 4, 8}, Case{4, 8, 8}, Case{4, 0, 0}}) {
        EXPECT_EQ(ENG_transact_request(entry_status_, attachment_, transaction, static_cast<uint16_t>(blr.size()),
                                       blr.data(), c.in_length, in, c.out_length, out),
                  qel_port_len);
        // After the code in element 1 come pairs of argument kind and value: first the length the
        // caller gave, then the 4 bytes that the message has.
        EXPECT_EQ(entry_status_[2], STATUS_ARG_NUMBER);
        EXPECT_EQ(entry_status_[3], c.encountered);
        EXPECT_EQ(entry_status_[4], STATUS_ARG_NUMBER);
        EXPECT_EQ(entry_status_[5], 4);
        // The expected length comes from the BLR, so the entry has to read the request before it
        // can refuse. Checking inside the loop ties anything left behind to its case.
        EXPECT_EQ(requests_of_attachment(), 0u);
        EXPECT_EQ(pools(), pools_before);
        EXPECT_EQ(uses(), uses_before);
    }
    // The three refusals did not end the transaction; it can still be committed.
    EXPECT_EQ(ENG_commit_transaction(entry_status_, &transaction), 0);
}

}  // namespace
