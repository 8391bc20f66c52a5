// statement_info_test.cpp: the statement information reply: exact bytes of
// a select-list description, the start number, truncation in small
// buffers, unknown items, record counts and the PLAN item (from a
// compiled request of a real database, and from access paths answered by
// an installed request information call).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/api/blr_bytes.h"
#include "common/errors/exceptions.h"
#include "qvapi.h"
#include "qvapi_sqlda.h"
#include "sql/statements/statement_info.h"
#include "tests/sql/statements/statement_fixture.h"

namespace Kolvane {
namespace {

using Bytes = std::vector<uint8_t>;

// A cluster is the item, a two-byte length and the value, both low byte first. For example, item
// 11 with 496 gives 11, 4, 0, 240, 1, 0, 0.
Bytes number_cluster(uint8_t item, uint32_t value) {
    return {item, 4, 0, uint8_t(value), uint8_t(value >> 8), uint8_t(value >> 16), uint8_t(value >> 24)};
}

Bytes join(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

class StatementInfo : public test::SqlStatementTest {
protected:
    // The reply to items in a buffer of size bytes; bytes past what was
    // written stay 0xEE so that an overrun shows.
    Bytes info(const Bytes& items, size_t size = 512) {
        // The call is told size while the buffer has 16 bytes more, so an overrun lands in memory
        // the test owns and can inspect.
        Bytes reply(size + 16, 0xEE);
        statement_info(statement_, static_cast<uint16_t>(items.size()), items.data(), static_cast<uint16_t>(size),
                       reply.data());
        for (size_t i = size; i < reply.size(); ++i)
            EXPECT_EQ(reply[i], 0xEE) << "written past the buffer at " << i;
        // Walks back over the filler to find how much was written. This depends on the reply's
        // last byte not being 0xEE, which holds for the end marks 1 and 2.
        size_t used = size;
        while (used > 0 && reply[used - 1] == 0xEE)
            --used;
        reply.resize(used);
        return reply;
    }

    void two_columns() {
        // The VARCHAR's 12 bytes include its two-byte count.
        statement_->receive = message_of({{DT_INTEGER, 4, 0, false, "A"}, {DT_VARCHAR, 12, 0, true, "B"}});
        statement_->type = static_cast<int32_t>(SqlStatementType::STMT_SELECT);
    }
};

TEST_F(StatementInfo, SelectListDescriptionHasTheExactBytes) {
    two_columns();
    // The count comes once after the select mark, then the items from 9 up to 8 are repeated for
    // each variable. The final 1 closes the whole reply.
    const Bytes expected = join({{4},
                                 number_cluster(7, 2),
                                 number_cluster(9, 1),
                                 number_cluster(11, 496),
                                 {8},
                                 number_cluster(9, 2),
                                 number_cluster(11, 449),  // VARCHAR, nullable
                                 {8},
                                 {1}});
    EXPECT_EQ(info({4, 7, 9, 11, 8}), expected);
}

TEST_F(StatementInfo, StartNumberSkipsTheEarlierVariables) {
    statement_->receive = message_of({{DT_INTEGER, 4}, {DT_SMALLINT, 2}, {DT_DOUBLE, 8}});
    // The count remains 3, the number of variables in the message, although only 2 and 3 are
    // described.
    const Bytes expected = join({{4}, number_cluster(7, 3), number_cluster(9, 2), {8}, number_cluster(9, 3), {8}, {1}});
    EXPECT_EQ(info({20, 1, 2, 4, 7, 9, 8}), expected);
    // A two-byte start number, low byte first.
    EXPECT_EQ(info({20, 2, 3, 0, 4, 7, 9, 8}), join({{4}, number_cluster(7, 3), number_cluster(9, 3), {8}, {1}}));
}

TEST_F(StatementInfo, EveryDescribeItemOfOneVariable) {
    statement_->send = message_of({{DT_INTEGER, 4, -2, true, "PRICE"}}, 0);
    SqlParameter* p = parameter_of(statement_->send, 1);
    p->field_name = string_of("PRICE_F");
    p->relation_name = string_of("ITEMS");
    // A name that was never set, like the owner here, gives a cluster of length 0 instead of being
    // left out. The negative scale is widened to four bytes with its sign, so -2 becomes FE FF FF
    // FF.
    const Bytes expected = join({{5},
                                 number_cluster(7, 1),
                                 number_cluster(9, 1),
                                 {10, 0, 0},
                                 number_cluster(11, 497),
                                 number_cluster(12, 0),
                                 number_cluster(13, uint32_t(-2)),
                                 number_cluster(14, 4),
                                 number_cluster(15, 1),
                                 {16, 7, 0, 'P', 'R', 'I', 'C', 'E', '_', 'F'},
                                 {17, 5, 0, 'I', 'T', 'E', 'M', 'S'},
                                 {18, 0, 0},
                                 {19, 5, 0, 'P', 'R', 'I', 'C', 'E'},
                                 {8},
                                 {1}});
    EXPECT_EQ(info({5, 7, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 8}), expected);
}

TEST_F(StatementInfo, TypesLengthsAndSubTypesByDataType) {
    struct Case {
        test::Column column;
        uint32_t type, length, scale, sub_type;
    };
    // The columns are not nullable, so the even type codes are expected. A VARCHAR loses the 2
    // bytes of its count, 12 becoming 10. The sub-types given to DT_QUAD and DT_ARRAY are reported
    // as 0, while those of the texts, the BIGINT and the blob come through.
    const Case cases[] = {
        {{DT_CHAR, 3, 0, false, "", 0x0203}, 452, 3, 0, 0x0203},
        {{DT_VARCHAR, 12, 0, false, "", 4}, 448, 10, 0, 4},
        {{DT_SMALLINT, 2, -1}, 500, 2, uint32_t(-1), 0},
        {{DT_BIGINT, 8, -3, false, "", 1}, 580, 8, uint32_t(-3), 1},
        {{DT_QUAD, 8, -2, false, "", 5}, 550, 8, uint32_t(-2), 0},
        {{DT_FLOAT, 4}, 482, 4, 0, 0},
        {{DT_DOUBLE, 8}, 480, 8, 0, 0},
        {{DT_DATE, 4}, 570, 4, 0, 0},
        {{DT_TIME, 4}, 560, 4, 0, 0},
        {{DT_TIMESTAMP, 8}, 510, 8, 0, 0},
        {{DT_BLOB, 8, 0, false, "", 1}, 520, 8, 0, 1},
        {{DT_ARRAY, 8, 0, false, "", 3}, 540, 8, 0, 0},
    };
    for (const Case& c : cases) {
        // The fixture keeps each message until the test ends, so pointing the statement at the
        // next one leaves nothing dangling.
        statement_->receive = message_of({c.column});
        const Bytes expected = join({{4},
                                     number_cluster(7, 1),
                                     number_cluster(11, c.type),
                                     number_cluster(12, c.sub_type),
                                     number_cluster(13, c.scale),
                                     number_cluster(14, c.length),
                                     {8},
                                     {1}});
        EXPECT_EQ(info({4, 7, 11, 12, 13, 14, 8}), expected) << "data type " << int(c.column.dtype);
    }
}

TEST_F(StatementInfo, DataTypeWithoutSqlTypeIsRefused) {
    statement_->receive = message_of({{DT_CSTRING, 5}});
    // The refusal leaves the call as an exception instead of an error cluster, with the codes
    // already placed in the context's vector.
    EXPECT_THROW(info({4, 7, 11, 8}), status_exception);
    EXPECT_EQ(codes(), (std::vector<QEL_STATUS>{qel_dsql_error, qel_sqlerr, qel_dsql_datatype_err}));
}

TEST_F(StatementInfo, SmallBuffersEndWithTheTruncationByte) {
    two_columns();
    // Item 21 needs 7 bytes and one for the end: three bytes hold only the mark.
    EXPECT_EQ(info({21}, 3), Bytes{2});
    // The cluster alone would fit in 7 bytes, but then the end byte would have no place.
    EXPECT_EQ(info({21}, 7), Bytes{2});
    EXPECT_EQ(info({21}, 8), join({number_cluster(21, 1), {1}}));
    // The select item and the describe end each need two free bytes.
    EXPECT_EQ(info({4, 7, 9, 8}, 1), Bytes{2});
    // After the select mark 7 bytes are left, exactly one cluster but nothing for the end, so the
    // reply stops there.
    EXPECT_EQ(info({4, 7, 9, 8}, 8), join({{4}, {2}}));
    // The mark and two clusters take 1 + 7 + 7 = 15 bytes. The variable's end would use the
    // sixteenth and leave no room for more, so the truncation byte goes there instead.
    EXPECT_EQ(info({4, 7, 9, 8}, 16), join({{4}, number_cluster(7, 2), number_cluster(9, 1), {2}}));
    // With no room at all not even the truncation byte is written.
    EXPECT_EQ(info({4, 7, 9, 8}, 0), Bytes{});
}

TEST_F(StatementInfo, UnknownItemsAnswerErrorClustersAndTheRequestGoesOn) {
    two_columns();
    const uint32_t unknown = static_cast<uint32_t>(qel_infunk);
    // An error cluster has length 5: one byte repeats the item that was not understood and four
    // carry the code, low byte first.
    const Bytes error_6 = {
        3, 5, 0, 6, uint8_t(unknown), uint8_t(unknown >> 8), uint8_t(unknown >> 16), uint8_t(unknown >> 24)};
    Bytes error_99 = error_6;
    error_99[3] = 99;
    // Without a select or bind item first, 6 is an item the call does not know.
    EXPECT_EQ(info({6, 99, 21}), join({error_6, error_99, number_cluster(21, 1), {1}}));
    // A describe item the variable block does not know.
    Bytes error_21 = error_6;
    // Item 21 is known outside a describe but not within one. It is refused once for each
    // variable, so its cluster appears twice below, and the variables are still closed normally.
    error_21[3] = 21;
    EXPECT_EQ(info({4, 6, 7, 21, 8}),
              join({{4}, number_cluster(6, 2), number_cluster(7, 2), error_21, {8}, error_21, {8}, {1}}));
}

TEST_F(StatementInfo, StatementTypeBatchFetchAndNoMessage) {
    statement_->type = static_cast<int32_t>(SqlStatementType::STMT_INSERT);
    // No receive message is set, so the select item answers with counts of 0. Items 9 and 8 then
    // have no variable to describe and write nothing.
    const Bytes expected = join({number_cluster(21, uint32_t(SQL_reported_statement_type(2))),
                                 number_cluster(24, 1),
                                 {4},
                                 number_cluster(6, 0),
                                 number_cluster(7, 0),
                                 {1}});
    EXPECT_EQ(info({21, 24, 4, 6, 7, 9, 8}), expected);
    statement_->flags |= SQL_STMT_NO_BATCH;
    // A 1 among the requested items ends the request, so the 21 after it gets no answer.
    EXPECT_EQ(info({24, 1, 21}), join({number_cluster(24, 0), {1}}));
}

TEST_F(StatementInfo, NoRequestGivesNoPlanAndNoCounts) {
    two_columns();
    // The plan and count items are passed over without a cluster or an error, and the item behind
    // them is still answered.
    EXPECT_EQ(info({22, 23, 21}), join({number_cluster(21, 1), {1}}));
    statement_->request = 12345;  // a blob statement keeps its blob here
    statement_->type = static_cast<int32_t>(SqlStatementType::STMT_GET_SEGMENT);
    // The number is no request handle for this statement type, so neither item may ask the engine
    // about it.
    EXPECT_EQ(info({22, 23}), Bytes{1});
}

// ---- answers of an installed request information call ----

Bytes g_answer;
// These switches are globals because the installed call is a plain function and cannot see the
// fixture.
bool g_fail = false;
int g_calls = 0;

// Stands in for the engine's request information call. It answers with g_answer and an end mark,
// with a lone truncation byte when that does not fit, or with a failure when g_fail is set.
QEL_LONG answer_request_info(QEL_STATUS* status, qel_req_handle*, uint16_t, uint16_t, const char*,
                             uint16_t buffer_length, char* buffer) {
    ++g_calls;
    if (g_fail) {
        // A complete short vector: argument kind, code, end. The code is also the return value, so
        // a caller may test either one.
        status[0] = 1;
        status[1] = qel_bad_req_handle;
        status[2] = 0;
        return status[1];
    }
    std::memset(buffer, 0, buffer_length);
    // The extra byte is the end mark. The single 2 is what makes the plan code ask again with a
    // larger buffer.
    if (g_answer.size() + 1 > buffer_length) {
        buffer[0] = 2;
        return 0;
    }
    std::memcpy(buffer, g_answer.data(), g_answer.size());
    buffer[g_answer.size()] = 1;
    return 0;
}

// Fixture that replaces the engine's answer with prepared bytes, so rare paths and failures can be
// produced without a database.
class StatementInfoAnswered : public StatementInfo {
protected:
    StatementInfoAnswered() {
        // The earlier call is kept and put back by the destructor; otherwise the stub would stay
        // installed for tests that need the real engine.
        previous_ = SQL_install_request_info(answer_request_info);
        // Any nonzero value serves, since the stub ignores the handle, but zero would make the
        // statement skip the plan and the counts.
        statement_->request = 1;
        statement_->type = static_cast<int32_t>(SqlStatementType::STMT_SELECT);
        // The globals outlive a test, so each one starts by clearing what the previous one left.
        g_answer.clear();
        g_fail = false;
        g_calls = 0;
    }
    ~StatementInfoAnswered() override {
        // The 1 is not a real handle and is cleared before the engine's own call is back in place.
        statement_->request = 0;
        SQL_install_request_info(previous_);
    }

    // The engine's reply to item 12 for the access path.
    static void access_path(const Bytes& path) {
        // The path length is written in two bytes, low byte first. The stub adds the end mark
        // itself, so it is not part of the answer.
        g_answer = {12, uint8_t(path.size()), uint8_t(path.size() >> 8)};
        g_answer.insert(g_answer.end(), path.begin(), path.end());
    }

    SqlRequestInfoCall previous_;
};

TEST_F(StatementInfoAnswered, RecordCountsAreTheEngineReplyAndSetTheCounters) {
    // The four counts differ from one another, so a counter filled from the wrong item is
    // detected.
    g_answer = join({number_cluster(15, 3), number_cluster(16, 4), number_cluster(13, 10), number_cluster(14, 2)});
    // The engine's clusters are passed on unchanged inside one cluster 23. Four times 7 bytes make
    // 28, so the high length byte is 0.
    const Bytes expected = join({{23, uint8_t(g_answer.size()), 0}, g_answer, {1}});
    EXPECT_EQ(info({23}), expected);
    EXPECT_EQ(statement_->updates, 3u);
    EXPECT_EQ(statement_->deletes, 4u);
    EXPECT_EQ(statement_->selects, 10u);
    EXPECT_EQ(statement_->inserts, 2u);
    // A failed call gives no cluster and leaves the caller's vector alone.
    g_fail = true;
    EXPECT_EQ(info({23, 21}), join({number_cluster(21, 1), {1}}));
    EXPECT_EQ(status_[1], 0);
}

TEST_F(StatementInfoAnswered, PlanTextOfAccessPaths) {
    struct Case {
        const char* what;
        Bytes path;
        std::string text;
    };
    // Each union member gets a PLAN line of its own, while a nested join is written inside the
    // outer parentheses without the word PLAN. The last case shows that a path which breaks off
    // keeps the text produced so far and still counts as written.
    const Case cases[] = {
        {"natural", {1, 3, 1, 'A', 2, 4, 0}, "\nPLAN (A NATURAL)"},
        {"join",
         {1, 2, 5, 2, 3, 1, 'A', 2, 4, 3, 1, 'B', 2, 2, 4, 3, 'I', 'D', 'X', 0},
         "\nPLAN JOIN (A NATURAL,B INDEX (IDX))"},
        {"union of two members",
         {1, 2, 9, 2, 1, 3, 1, 'A', 2, 4, 0, 1, 3, 1, 'B', 2, 4, 0, 0},
         "\nPLAN (A NATURAL)\nPLAN (B NATURAL)"},
        {"the sort of a union writes nothing",
         {1, 2, 6, 1, 2, 9, 2, 1, 3, 1, 'A', 2, 4, 0, 1, 3, 1, 'B', 2, 4, 0, 0, 0},
         "\nPLAN (A NATURAL)\nPLAN (B NATURAL)"},
        {"sort", {1, 2, 6, 1, 3, 1, 'A', 2, 4, 0, 0}, "\nPLAN SORT ((A NATURAL))"},
        {"two indices and db key",
         {1, 3, 1, 'T', 2, 2, 1, 4, 2, 'I', '1', 2, 4, 2, 'I', '2', 3, 0},
         "\nPLAN (T INDEX (I1,I2))"},
        {"navigational", {1, 3, 1, 'T', 2, 3, 4, 2, 'P', 'K', 0}, "\nPLAN (T ORDER PK)"},
        {"merge", {1, 2, 11, 2, 3, 1, 'A', 2, 4, 3, 1, 'B', 2, 4, 0}, "\nPLAN MERGE (A NATURAL,B NATURAL)"},
        {"join inside a join",
         {1, 2, 5, 2, 3, 1, 'A', 2, 4, 1, 2, 5, 2, 3, 1, 'B', 2, 4, 3, 1, 'C', 2, 4, 0, 0},
         "\nPLAN JOIN (A NATURAL,JOIN (B NATURAL,C NATURAL))"},
        {"a path that ends inside an item", {1, 3, 9, 'A'}, "\nPLAN ("},
    };
    for (const Case& c : cases) {
        access_path(c.path);
        std::string text;
        EXPECT_EQ(plan_text_info(statement_, &text), SqlPlanText::written) << c.what;
        EXPECT_EQ(text, c.text) << c.what;
        // The texts are all shorter than 256 characters, which is why the high byte of the length
        // can be a fixed 0.
        const Bytes expected = join({{22, uint8_t(c.text.size()), 0}, Bytes(c.text.begin(), c.text.end()), {1}});
        EXPECT_EQ(info({22}), expected) << c.what;
    }
}

TEST_F(StatementInfoAnswered, PlanWithoutAccessPath) {
    // No reply item 12, an empty path, a failed call: no cluster.
    for (const Bytes& answer : {Bytes{13, 4, 0, 0, 0, 0, 0}, Bytes{12, 0, 0}}) {
        g_answer = answer;
        // A missing plan is not an error: no cluster and no truncation mark appear, and item 21 is
        // still answered.
        EXPECT_EQ(info({22, 21}), join({number_cluster(21, 1), {1}}));
    }
    g_fail = true;
    EXPECT_EQ(info({22, 21}), join({number_cluster(21, 1), {1}}));
}

TEST_F(StatementInfoAnswered, PlanPastTheLimitAnswersTheTruncationMark) {
    // A union of members with long relation names: each line is 9 + 31 +
    // 9 characters, so 50 of them pass 2048 while the path fits the
    // engine's reply.
    const std::string name(31, 'R');
    // Each member adds 3 + 31 + 3 = 37 bytes to the path but 47 characters to the text. Fifty
    // members give about 1850 bytes of path and 2350 characters of plan.
    Bytes path = {1, 2, 9, 50};
    for (int i = 0; i < 50; ++i) {
        path.insert(path.end(), {1, 3, uint8_t(name.size())});
        path.insert(path.end(), name.begin(), name.end());
        path.insert(path.end(), {2, 4, 0});
    }
    path.push_back(0);
    access_path(path);
    // The caller's buffer of 4096 has room, so the mark comes from the limit on the plan text. It
    // ends the reply: the first 21 is kept and the second is never answered.
    EXPECT_EQ(info({21, 22, 21}, 4096), join({number_cluster(21, 1), {2}}));
    std::string text;
    EXPECT_EQ(plan_text_info(statement_, &text), SqlPlanText::too_long);
    // The first reply was too small for the path: asked again, larger.
    EXPECT_GE(g_calls, 2);
    // One member fewer than the limit allows still fits whole.
    path = {1, 2, 9, 41};
    for (int i = 0; i < 41; ++i) {
        path.insert(path.end(), {1, 3, uint8_t(name.size())});
        path.insert(path.end(), name.begin(), name.end());
        path.insert(path.end(), {2, 4, 0});
    }
    // This path has no closing 0 and simply runs out after the last member, yet the plan is
    // expected whole.
    access_path(path);
    EXPECT_EQ(plan_text_info(statement_, &text), SqlPlanText::written);
    // A line is the newline with "PLAN " (6), the parenthesis (1), the name (31) and " NATURAL)"
    // (9), 47 in all. 41 lines make 1927 characters, below 2048.
    EXPECT_EQ(text.size(), 41u * (6 + 1 + 31 + 9));
}

TEST_F(StatementInfoAnswered, UnknownIndexItemEndsThePlanAsTooLong) {
    access_path({1, 3, 1, 'T', 2, 2, 7, 0});
    std::string text;
    // An index item that is not understood is reported in the same way as an overlong plan, so
    // item 22 answers with the truncation byte alone.
    EXPECT_EQ(plan_text_info(statement_, &text), SqlPlanText::too_long);
    EXPECT_EQ(info({22}), Bytes{2});
}

// ---- a compiled request of a real database ----

class StatementInfoEngine : public StatementInfo {};

TEST_F(StatementInfoEngine, PlanAndCountsOfACompiledRequest) {
    qel_db_handle db = create("info.kdb");
    ASSERT_NE(db, 0u);
    // FOR over a join of two system relations; the loop does nothing.
    BlrBytes blr = {blr_version5, blr_begin, blr_for, blr_rse, 2, blr_relation};
    BLR_append_name(blr, "RDB$RELATIONS");
    BLR_append(blr, {0, blr_relation});
    BLR_append_name(blr, "RDB$DATABASE");
    // The relations have contexts 0 and 1. The first blr_end closes the record selection, the next
    // begin and end are the empty loop body, and the last blr_end closes the outer block.
    BLR_append(blr, {1, blr_end, blr_begin, blr_end, blr_end, blr_eoc});
    QEL_STATUS local[QEL_STATUS_LENGTH] = {};
    qel_req_handle request = 0;
    ASSERT_EQ(
        qel_compile_request(local, &db, &request, uint16_t(blr.size()), reinterpret_cast<const char*>(blr.data())), 0);
    // The statement only borrows the handle for its information calls; the test compiled the
    // request and releases it itself.
    statement_->request = request;
    statement_->type = static_cast<int32_t>(SqlStatementType::STMT_SELECT);

    std::string text;
    // The plan is available from the compiled request before it has been started.
    ASSERT_EQ(plan_text_info(statement_, &text), SqlPlanText::written);
    EXPECT_EQ(text.rfind("\nPLAN JOIN (", 0), 0u) << text;
    // Each relation is looked for separately, so the test does not depend on the order in which
    // the join reads them.
    EXPECT_NE(text.find("RDB$RELATIONS NATURAL"), std::string::npos) << text;
    EXPECT_NE(text.find("RDB$DATABASE NATURAL"), std::string::npos) << text;

    qel_tr_handle transaction = 0;
    ASSERT_EQ(qel_start_transaction(local, &transaction, 1, &db, 0, nullptr), 0);
    // The request exchanges no messages, so starting it runs the loop. Before this there would be
    // no records to count.
    ASSERT_EQ(qel_start_request(local, &request, &transaction, 0), 0);
    const Bytes reply = info({23});
    ASSERT_GE(reply.size(), 4u);
    EXPECT_EQ(reply[0], 23);
    EXPECT_GT(statement_->selects, 0u);
    // The loop body is empty, so reading is the only work done and the other three counters must
    // stay at 0.
    EXPECT_EQ(statement_->inserts + statement_->updates + statement_->deletes, 0u);
    EXPECT_EQ(qel_commit_transaction(local, &transaction), 0);
    EXPECT_EQ(qel_release_request(local, &request), 0);
    // The statement has its own copy of the handle, which must not outlive the released request.
    statement_->request = 0;
}

}  // namespace
}  // namespace Kolvane
