// api_twins_test.cpp: the older-prefix twins run their calls' code: the
// same answers to the same arguments, and a whole session through the
// twins alone.
#include "dispatch/api/api_twins.h"

#include <gtest/gtest.h>

#include <functional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "tests/dispatch/api/objects_fixture.h"
#include "tests/support/scratch.h"

namespace Kolvane {
namespace {

using test::Bytes;
using test::chars;
using test::size16;

class ApiTwins : public test::ObjectsTest {};

using Call = std::function<QEL_LONG(QEL_STATUS*)>;

// Every call of the public header that takes a status vector first and
// answers its code, less the companions that have no twin.
std::set<std::string> calls_of(const std::string& header) {
    static const std::set<std::string> without_twin = {"user_add", "user_delete", "user_modify", "start_transaction"};
    const std::regex declaration(R"(QEL_LONG\s+qel_(\w+)\s*\(\s*QEL_STATUS\s*\*)");
    std::set<std::string> names;
    for (std::sregex_iterator it(header.begin(), header.end(), declaration), end; it != end; ++it) {
        if (!without_twin.count((*it)[1]))
            names.insert((*it)[1]);
    }
    return names;
}

TEST(ApiTwinsTable, EveryCallOfThePublicHeaderHasItsRow) {
    const std::string include = std::string(KO_TEST_SOURCE_DIR) + "/include/";
    const std::string table = test::read_file(include + "qvapi_calls.def");
    const std::regex row(R"(\nKO_API_CALL\((\w+),)");
    std::set<std::string> rows;
    for (std::sregex_iterator it(table.begin(), table.end(), row), end; it != end; ++it)
        rows.insert((*it)[1]);
    const std::set<std::string> calls = calls_of(test::read_file(include + "qvapi.h"));
    EXPECT_GT(calls.size(), 40u);
    EXPECT_EQ(rows, calls);
}

TEST_F(ApiTwins, ATwinAnswersAsItsCallDoes) {
    // Forged, stale and wrong-kind values: each pair must give the same
    // vector.
    const uint32_t forged = 0x7FFF1234;
    qel_db_handle database = forged;
    qel_tr_handle transaction = forged;
    qel_req_handle request = forged;
    qel_blob_handle blob = forged;
    QEL_LONG event_id = 0;
    char buffer[16] = {};
    uint16_t got = 0;
    struct Pair {
        const char* name;
        Call twin;
        Call call;
    };
    const Pair pairs[] = {
        {"detach_database", [&](QEL_STATUS* s) { return vtd__detach_database(s, &database); },
         [&](QEL_STATUS* s) { return qel_detach_database(s, &database); }},
        {"database_info",
         [&](QEL_STATUS* s) { return vtd__database_info(s, &database, 1, "\x01", sizeof buffer, buffer); },
         [&](QEL_STATUS* s) { return qel_database_info(s, &database, 1, "\x01", sizeof buffer, buffer); }},
        {"commit_transaction", [&](QEL_STATUS* s) { return vtd__commit_transaction(s, &transaction); },
         [&](QEL_STATUS* s) { return qel_commit_transaction(s, &transaction); }},
        {"prepare_transaction", [&](QEL_STATUS* s) { return vtd__prepare_transaction(s, &transaction); },
         [&](QEL_STATUS* s) { return qel_prepare_transaction(s, &transaction); }},
        {"start_multiple (count 0)", [&](QEL_STATUS* s) { return vtd__start_multiple(s, &transaction, 0, nullptr); },
         [&](QEL_STATUS* s) { return qel_start_multiple(s, &transaction, 0, nullptr); }},
        {"start_transaction (count 0)",
         [&](QEL_STATUS* s) {
             qel_tr_handle fresh = 0;
             return vtd__start_transaction(s, &fresh, 0);
         },
         [&](QEL_STATUS* s) {
             qel_tr_handle fresh = 0;
             return qel_start_transaction(s, &fresh, 0);
         }},
        {"start_request", [&](QEL_STATUS* s) { return vtd__start_request(s, &request, &transaction, 0); },
         [&](QEL_STATUS* s) { return qel_start_request(s, &request, &transaction, 0); }},
        {"release_request", [&](QEL_STATUS* s) { return vtd__release_request(s, &request); },
         [&](QEL_STATUS* s) { return qel_release_request(s, &request); }},
        {"get_segment", [&](QEL_STATUS* s) { return vtd__get_segment(s, &blob, &got, sizeof buffer, buffer); },
         [&](QEL_STATUS* s) { return qel_get_segment(s, &blob, &got, sizeof buffer, buffer); }},
        {"close_blob (a database value)", [&](QEL_STATUS* s) { return vtd__close_blob(s, &db_); },
         [&](QEL_STATUS* s) { return qel_close_blob(s, &db_); }},
        {"cancel_events", [&](QEL_STATUS* s) { return vtd__cancel_events(s, &database, &event_id); },
         [&](QEL_STATUS* s) { return qel_cancel_events(s, &database, &event_id); }},
    };
    for (const Pair& pair : pairs) {
        QEL_STATUS twin[QEL_STATUS_LENGTH] = {};
        QEL_STATUS call[QEL_STATUS_LENGTH] = {};
        const QEL_LONG twin_code = pair.twin(twin);
        const QEL_LONG call_code = pair.call(call);
        EXPECT_NE(call_code, 0) << pair.name;
        EXPECT_EQ(twin_code, call_code) << pair.name;
        EXPECT_EQ(std::vector<QEL_STATUS>(twin, twin + 3), std::vector<QEL_STATUS>(call, call + 3)) << pair.name;
    }
}

TEST_F(ApiTwins, ASessionRunsThroughTheTwinsAlone) {
    // The same database twice in one transaction, started the older way.
    qel_tr_handle transaction = 0;
    ASSERT_EQ(vtd__start_transaction(status(), &transaction, 2, &db_, 0, nullptr, &db_, 0, nullptr), 0)
        << status_text();

    // A request driven step by step.
    const Bytes blr = test::echo_twice_blr();
    qel_req_handle request = 0;
    ASSERT_EQ(vtd__compile_request(status(), &db_, &request, size16(blr), chars(blr)), 0) << status_text();
    int32_t in = 40;
    int32_t out = 0;
    ASSERT_EQ(vtd__start_and_send(status(), &request, &transaction, 0, sizeof in, &in, 0), 0) << status_text();
    ASSERT_EQ(vtd__receive(status(), &request, 1, sizeof out, &out, 0), 0) << status_text();
    EXPECT_EQ(out, 41);
    EXPECT_EQ(vtd__unwind_request(status(), &request, 0), 0) << status_text();
    EXPECT_EQ(vtd__release_request(status(), &request), 0) << status_text();
    EXPECT_EQ(request, 0u);

    // A blob written, read back and described.
    qel_blob_handle blob = 0;
    QEL_QUAD id{};
    ASSERT_EQ(vtd__create_blob2(status(), &db_, &transaction, &blob, &id, 0, nullptr), 0) << status_text();
    ASSERT_EQ(vtd__put_segment(status(), &blob, 5, "hello"), 0) << status_text();
    ASSERT_EQ(vtd__close_blob(status(), &blob), 0) << status_text();
    ASSERT_EQ(vtd__open_blob2(status(), &db_, &transaction, &blob, &id, 0, nullptr), 0) << status_text();
    char segment[8] = {};
    uint16_t length = 0;
    ASSERT_EQ(vtd__get_segment(status(), &blob, &length, sizeof segment, segment), 0) << status_text();
    EXPECT_EQ(std::string(segment, length), "hello");
    ASSERT_EQ(vtd__close_blob(status(), &blob), 0) << status_text();

    EXPECT_EQ(vtd__commit_retaining(status(), &transaction), 0) << status_text();
    EXPECT_NE(transaction, 0u);
    EXPECT_EQ(vtd__commit_transaction(status(), &transaction), 0) << status_text();
    EXPECT_EQ(transaction, 0u);

    // The database ends through its twin too.
    EXPECT_EQ(vtd__detach_database(status(), &db_), 0) << status_text();
    EXPECT_EQ(db_, 0u);
    ASSERT_EQ(api_attach("objects.kdb", &db_), 0) << status_text();
}

}  // namespace
}  // namespace Kolvane
