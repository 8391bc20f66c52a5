// request_calls_test.cpp: BLR requests through their handles: compile,
// start, send, receive, information, unwind and release on the engine, the
// one-shot transact request, the checks made before the scheduler, and
// request handles that end with their database.
#include "dispatch/api/request_calls.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/dispatch/api/objects_fixture.h"
#include "tests/support/status_codes.h"

namespace Kolvane {
namespace {

using test::Bytes;
using test::chars;
using test::size16;

// Adds a reader for request information to the shared fixture. The tests get db_, compile(),
// start() and status() from the base class.
class RequestCalls : public test::ObjectsTest {
protected:
    // The values of the information items asked of the request.
    std::vector<int32_t> info(qel_req_handle* request, const std::vector<char>& items) {
        // Zeroed because the expectation below does not stop the helper: after a failed call the
        // cluster walk still reads defined bytes.
        char reply[64] = {};
        EXPECT_EQ(qel_request_info(status(), request, 0, static_cast<uint16_t>(items.size()), items.data(),
                                   sizeof reply, reply),
                  0)
            << status_text();
        std::vector<int32_t> values;
        // The item bytes are dropped, so a caller compares by position: asking for {9, 10, 1} is
        // expected to give the two values 0 and 4.
        for (const auto& [item, value] : test::info_clusters(reply, sizeof reply))
            values.push_back(test::little_endian(value));
        return values;
    }
};

using Call = std::function<QEL_LONG(QEL_STATUS*)>;

// Follows one handle from compile to release, then offers its old value to the calls that take a
// request. The refusal must come from the handle check, since the transaction and buffers passed
// with it are good.
TEST_F(RequestCalls, ACompiledRequestRunsThroughStartAndReceiveAndIsReleased) {
    qel_req_handle request = compile(test::count_blr("RDB$RELATIONS"));
    ASSERT_NE(request, 0u);
    qel_tr_handle& transaction = start();
    int32_t first = -1;
    // Twice: a start unwinds the run before it.
    for (int round = 0; round < 2; ++round) {
        ASSERT_EQ(qel_start_request(status(), &request, &transaction, 0), 0) << status_text();
        // Waiting to send message 0, of one long.
        EXPECT_EQ(info(&request, {9, 10, 1}), (std::vector<int32_t>{0, 4}));
        int32_t value = -1;
        ASSERT_EQ(qel_receive(status(), &request, 0, sizeof value, &value, 0), 0) << status_text();
        EXPECT_GT(value, 0);
        if (round == 0)
            first = value;
        // Round 0 compares the value with itself; the check bites in round 1, where the same count
        // in the same transaction shows that nothing of the first run was carried over.
        EXPECT_EQ(value, first);
    }
    // Unwinding ends the run but not the request: the handle must still be good for the release
    // below.
    EXPECT_EQ(qel_unwind_request(status(), &request, 0), 0) << status_text();

    // The release sets the variable to zero, so the value has to be copied first to be offered
    // again afterwards.
    const qel_req_handle old = request;
    const uint32_t handles = DISP_handle_count();
    ASSERT_EQ(qel_release_request(status(), &request), 0) << status_text();
    EXPECT_EQ(request, 0u);
    // One less, not two: the transaction that the request ran in keeps its handle.
    EXPECT_EQ(DISP_handle_count(), handles - 1);

    // The released value is refused by every call that takes a request.
    int32_t value = 0;
    char reply[8];
    const char items[] = {9};
    // Each call works on its own copy of the old value. The calls run twice in the loop below, so
    // a variable changed by one run must not reach the next.
    const Call calls[] = {
        [&](QEL_STATUS* s) {
            qel_req_handle r = old;
            return qel_start_request(s, &r, &transaction, 0);
        },
        [&](QEL_STATUS* s) {
            qel_req_handle r = old;
            return qel_start_and_send(s, &r, &transaction, 0, sizeof value, &value, 0);
        },
        [&](QEL_STATUS* s) {
            qel_req_handle r = old;
            return qel_send(s, &r, 0, sizeof value, &value, 0);
        },
        [&](QEL_STATUS* s) {
            qel_req_handle r = old;
            return qel_receive(s, &r, 0, sizeof value, &value, 0);
        },
        [&](QEL_STATUS* s) {
            qel_req_handle r = old;
            return qel_unwind_request(s, &r, 0);
        },
        [&](QEL_STATUS* s) {
            qel_req_handle r = old;
            return qel_request_info(s, &r, 0, sizeof items, items, sizeof reply, reply);
        },
        [&](QEL_STATUS* s) {
            qel_req_handle r = old;
            const QEL_LONG code = qel_release_request(s, &r);
            EXPECT_EQ(r, old) << "a refused release leaves the variable";
            return code;
        },
    };
    for (size_t i = 0; i < std::size(calls); ++i) {
        // A fresh vector for each call, so that codes left by an earlier refusal cannot satisfy
        // the check.
        QEL_STATUS vector[QEL_STATUS_LENGTH] = {};
        EXPECT_EQ(calls[i](vector), qel_bad_req_handle) << i;
        // The bad handle is the single code in the vector; nothing is added behind it.
        EXPECT_EQ(test::status_codes(vector), std::vector<QEL_STATUS>{qel_bad_req_handle}) << i;
        // Without a status vector the refusal still has to arrive as the return value.
        EXPECT_EQ(calls[i](nullptr), qel_bad_req_handle) << i;
    }
}

// Uses a request with two send and receive steps, which shows whether the position inside a run is
// kept between separate calls.
TEST_F(RequestCalls, StartSendAndReceiveDriveARequestStepByStep) {
    qel_req_handle request = compile(test::echo_twice_blr());
    qel_tr_handle& transaction = start();
    ASSERT_EQ(qel_start_request(status(), &request, &transaction, 0), 0) << status_text();
    struct Step {
        int32_t in;
        int32_t out;
    };
    // The two steps answer differently: 41 comes back as 42, one more, and 5 as 7, two more. A
    // request that repeated its first step would answer 6 to the second message.
    for (const Step step : {Step{41, 42}, Step{5, 7}}) {
        ASSERT_EQ(qel_send(status(), &request, 0, sizeof step.in, &step.in, 0), 0) << status_text();
        int32_t out = 0;
        ASSERT_EQ(qel_receive(status(), &request, 1, sizeof out, &out, 0), 0) << status_text();
        EXPECT_EQ(out, step.out);
    }

    // Start and send hands over the first message with the start.
    const int32_t in = 100;
    // The new start puts the request back at its first step, so 100 comes back as 101; had it gone
    // on from the second step, the answer would be 102.
    ASSERT_EQ(qel_start_and_send(status(), &request, &transaction, 0, sizeof in, &in, 0), 0) << status_text();
    int32_t out = 0;
    ASSERT_EQ(qel_receive(status(), &request, 1, sizeof out, &out, 0), 0) << status_text();
    EXPECT_EQ(out, 101);
    // A message where the request takes none is the engine's refusal,
    // handed back as it is.
    EXPECT_NE(qel_receive(status(), &request, 1, sizeof out, &out, 0), 0);
    // The refused receive must not cost the caller the handle, which is still released normally.
    EXPECT_EQ(qel_release_request(status(), &request), 0) << status_text();
}

// Compile, start, send and receive happen in one call here, with the BLR and both messages passed
// directly and no request variable for the caller to release.
TEST_F(RequestCalls, TransactRunsOnceInTheGivenTransactionAndLeavesNoHandle) {
    qel_tr_handle& transaction = start();
    const Bytes blr = test::echo_once_blr();
    // Counted after the transaction has started, so its handle is in both numbers and a difference
    // could come only from the call itself.
    const uint32_t handles = DISP_handle_count();
    int32_t in = 41;
    int32_t out = 0;
    ASSERT_EQ(qel_transact_request(status(), &db_, &transaction, size16(blr), chars(blr), sizeof in,
                                   reinterpret_cast<const char*>(&in), sizeof out, reinterpret_cast<char*>(&out)),
              0)
        << status_text();
    EXPECT_EQ(out, 42);
    EXPECT_EQ(DISP_handle_count(), handles);

    // A null message is no message, whatever its length says: the engine
    // sees a length that differs from the request's and refuses it.
    EXPECT_EQ(
        qel_transact_request(status(), &db_, &transaction, size16(blr), chars(blr), sizeof in, nullptr, 0, nullptr),
        qel_port_len);
    // The transaction is the handle given: a database handle in its place
    // is no transaction.
    qel_tr_handle not_a_transaction = db_;
    // The BLR and both messages are the ones that succeeded above, which leaves the handle as the
    // reason for the refusal.
    EXPECT_EQ(qel_transact_request(status(), &db_, &not_a_transaction, size16(blr), chars(blr), sizeof in,
                                   reinterpret_cast<const char*>(&in), sizeof out, reinterpret_cast<char*>(&out)),
              qel_bad_trans_handle);
}

// Each case gives one call a bad argument and names the code expected. Where two arguments are
// bad, the code tells which check comes first.
TEST_F(RequestCalls, HandlesAreCheckedInOrderBeforeAnythingRuns) {
    qel_db_handle other = 0;
    ASSERT_EQ(api_create("other.kdb", &other), 0) << status_text();
    qel_tr_handle& on_other = start(&other);
    qel_tr_handle& on_db = start();
    qel_req_handle request = compile(test::count_blr("RDB$RELATIONS"));
    const Bytes blr = test::count_blr("RDB$RELATIONS");
    // Taken once the second database, both transactions and the request exist, so a handle made by
    // a refused call would show at the end.
    const uint32_t handles = DISP_handle_count();
    struct Case {
        const char* what;
        Call call;
        QEL_STATUS code;
    };
    const Case cases[] = {
        {"compile into a variable in use, on a bad database",
         [&](QEL_STATUS* s) {
             // Both arguments are bad: the variable already holds a request and the database is
             // zero. Expecting the request code fixes the order, variable before database.
             qel_req_handle taken = request;
             qel_db_handle bad = 0;
             return qel_compile_request(s, &bad, &taken, size16(blr), chars(blr));
         },
         qel_bad_req_handle},
        {"compile2 into a variable in use",
         [&](QEL_STATUS* s) {
             qel_req_handle taken = request;
             return qel_compile_request2(s, &db_, &taken, size16(blr), chars(blr));
         },
         qel_bad_req_handle},
        {"compile on a transaction handle",
         [&](QEL_STATUS* s) {
             // Zero passes the check on the variable, so the call gets as far as the database
             // handle.
             qel_req_handle made = 0;
             qel_db_handle wrong = on_db;
             return qel_compile_request(s, &wrong, &made, size16(blr), chars(blr));
         },
         qel_bad_db_handle},
        {"compile without variables",
         [&](QEL_STATUS* s) { return qel_compile_request(s, &db_, nullptr, size16(blr), chars(blr)); },
         qel_bad_req_handle},
        {"start with a database handle as the request",
         [&](QEL_STATUS* s) {
             qel_req_handle wrong = db_;
             return qel_start_request(s, &wrong, &on_db, 0);
         },
         qel_bad_req_handle},
        {"start without a transaction",
         [&](QEL_STATUS* s) {
             qel_tr_handle none = 0;
             return qel_start_request(s, &request, &none, 0);
         },
         qel_bad_trans_handle},
        {"start in a transaction of another database",
         [&](QEL_STATUS* s) { return qel_start_request(s, &request, &on_other, 0); }, qel_bad_trans_handle},
        {"start and send in a transaction of another database",
         [&](QEL_STATUS* s) {
             // The transaction is live, but belongs to the other database while the request was
             // compiled on db_; being a valid handle is not enough.
             const int32_t in = 0;
             return qel_start_and_send(s, &request, &on_other, 0, sizeof in, &in, 0);
         },
         qel_bad_trans_handle},
        {"transact on the request's handle",
         [&](QEL_STATUS* s) {
             qel_db_handle wrong = request;
             return qel_transact_request(s, &wrong, &on_db, size16(blr), chars(blr), 0, nullptr, 0, nullptr);
         },
         qel_bad_db_handle},
        {"send without a variable",
         [&](QEL_STATUS* s) {
             const int32_t in = 0;
             return qel_send(s, nullptr, 0, sizeof in, &in, 0);
         },
         qel_bad_req_handle},
    };
    // Each case runs twice, with and without a vector. Several pass the shared request and
    // transaction variables themselves, so a refusal has to leave those unchanged for the cases
    // after it.
    for (const Case& c : cases) {
        QEL_STATUS vector[QEL_STATUS_LENGTH] = {};
        EXPECT_EQ(c.call(vector), c.code) << c.what;
        EXPECT_EQ(test::status_codes(vector), std::vector<QEL_STATUS>{c.code}) << c.what;
        EXPECT_EQ(c.call(nullptr), c.code) << c.what;
    }
    EXPECT_EQ(DISP_handle_count(), handles);
    // Rolled back first, so the detach does not meet a transaction still open on its database.
    EXPECT_EQ(qel_rollback_transaction(status(), &on_other), 0);
    EXPECT_EQ(qel_detach_database(status(), &other), 0) << status_text();
}

// Compares the two compile forms when the database goes away under their requests: both lose the
// handle, but one also has its variable cleared.
TEST_F(RequestCalls, RequestHandlesEndWithTheirDatabase) {
    qel_db_handle other = 0;
    ASSERT_EQ(api_create("other.kdb", &other), 0) << status_text();
    const Bytes blr = test::count_blr("RDB$RELATIONS");
    // Includes the handle of the other database, which matters for the last count.
    const uint32_t before = DISP_handle_count();
    // Three on the list, the middle one released: the list still holds
    // the other two for the detach to end.
    qel_req_handle recorded[3] = {};
    for (qel_req_handle& request : recorded)
        ASSERT_EQ(qel_compile_request2(status(), &other, &request, size16(blr), chars(blr)), 0) << status_text();
    qel_req_handle plain = compile(blr, &other);
    ASSERT_EQ(qel_release_request(status(), &recorded[1]), 0) << status_text();
    // Three recorded and one plain make four, less the one released.
    EXPECT_EQ(DISP_handle_count(), before + 3);

    const qel_req_handle stale = plain;
    ASSERT_EQ(qel_detach_database(status(), &other), 0) << status_text();
    // The "2" form's variables are cleared; the plain one still holds a
    // value that names nothing now.
    EXPECT_EQ(recorded[0], 0u);
    EXPECT_EQ(recorded[2], 0u);
    EXPECT_EQ(plain, stale);
    // From before + 3, the detach ends the three remaining requests and the database handle
    // itself, which gives before - 1.
    EXPECT_EQ(DISP_handle_count(), before - 1);
    // A live transaction on db_, so the start below can fail on nothing but the request.
    qel_tr_handle& transaction = start();
    int32_t value = 0;
    EXPECT_EQ(qel_start_request(status(), &plain, &transaction, 0), qel_bad_req_handle);
    EXPECT_EQ(qel_receive(status(), &plain, 0, sizeof value, &value, 0), qel_bad_req_handle);
    EXPECT_EQ(qel_release_request(status(), &plain), qel_bad_req_handle);
    EXPECT_EQ(plain, stale);
}

}  // namespace
}  // namespace Kolvane
