// Procedure bodies written as BLR: the engine loads and runs what the
// writer gives for each statement of the procedure language, and the bytes
// of the forms callers and the engine rely on are exact.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sql/base/node_make.h"
#include "sql/generate/blr_statements.h"
#include "tests/sql/generate/psql_fixture.h"

namespace Kolvane::test {
namespace {

// A procedure, the statement that calls it and the rows it answers.
struct RunCase {
    const char* definition;
    const char* call;
    std::vector<Row> rows;
};

class ProcedureRunTest : public PsqlTest {};

TEST_F(ProcedureRunTest, BodiesLoadAndRunAsWritten) {
    const std::vector<RunCase> cases = {
        // IF without ELSE leaves the first value when the test fails.
        {"CREATE PROCEDURE P_IF (X INTEGER) RETURNS (Y INTEGER) AS BEGIN Y = 1; IF (X > 5) THEN Y = 2; END",
         "EXECUTE PROCEDURE P_IF 7",
         {{2}}},
        {"CREATE PROCEDURE P_IF2 (X INTEGER) RETURNS (Y INTEGER) AS BEGIN Y = 1; IF (X > 5) THEN Y = 2; END",
         "EXECUTE PROCEDURE P_IF2 3",
         {{1}}},
        {"CREATE PROCEDURE P_ELSE (X INTEGER) RETURNS (Y INTEGER) AS BEGIN IF (X = 1) THEN Y = 10; ELSE Y = 20; END",
         "EXECUTE PROCEDURE P_ELSE 2",
         {{20}}},
        // An output never assigned stays null; EXIT skips the rest.
        {"CREATE PROCEDURE P_EXIT (X INTEGER) RETURNS (Y INTEGER, Z INTEGER) AS BEGIN Y = 1; IF (X = 1) THEN EXIT; "
         "Z = 2; END",
         "EXECUTE PROCEDURE P_EXIT 1",
         {{1, std::nullopt}}},
        // WHILE with LEAVE: 1 + 2 + 3 before I reaches 4.
        {"CREATE PROCEDURE P_WHILE (X INTEGER) RETURNS (Y INTEGER) AS DECLARE VARIABLE I INTEGER; BEGIN I = 0; "
         "Y = 0; WHILE (I < 10) DO BEGIN I = I + 1; IF (I = X) THEN LEAVE; Y = Y + I; END END",
         "EXECUTE PROCEDURE P_WHILE 4",
         {{6}}},
        // LEAVE in the inner of two loops ends only the inner one.
        {"CREATE PROCEDURE P_NESTED RETURNS (Y INTEGER) AS DECLARE VARIABLE I INTEGER; DECLARE VARIABLE J INTEGER; "
         "BEGIN Y = 0; I = 0; WHILE (I < 3) DO BEGIN I = I + 1; J = 0; WHILE (J < 10) DO BEGIN J = J + 1; "
         "IF (J = 3) THEN BREAK; Y = Y + 1; END END END",
         "EXECUTE PROCEDURE P_NESTED",
         {{6}}},
        // A local's DEFAULT is its first value.
        {"CREATE PROCEDURE P_DEFAULT RETURNS (Y INTEGER) AS DECLARE VARIABLE I INTEGER = 41; BEGIN Y = I + 1; END",
         "EXECUTE PROCEDURE P_DEFAULT",
         {{42}}},
        // A user exception caught by name, any error caught by ANY, an
        // arithmetic error by its SQL code; the handler's work stays.
        {"CREATE PROCEDURE P_CATCH RETURNS (Y INTEGER) AS BEGIN Y = 0; EXCEPTION E1; Y = 1; "
         "WHEN EXCEPTION E1 DO Y = 5; END",
         "EXECUTE PROCEDURE P_CATCH",
         {{5}}},
        {"CREATE PROCEDURE P_ANY RETURNS (Y INTEGER) AS BEGIN Y = 0; EXCEPTION E1 'with text'; "
         "WHEN ANY DO Y = 6; END",
         "EXECUTE PROCEDURE P_ANY",
         {{6}}},
        {"CREATE PROCEDURE P_SQLCODE (X INTEGER) RETURNS (Y INTEGER) AS BEGIN Y = 10 / X; "
         "WHEN SQLCODE -802 DO Y = -1; END",
         "EXECUTE PROCEDURE P_SQLCODE 0",
         {{-1}}},
        // A handler inside a block, then the block's caller goes on.
        {"CREATE PROCEDURE P_INNER RETURNS (Y INTEGER) AS BEGIN Y = 1; BEGIN EXCEPTION E1; WHEN ANY DO Y = Y + 10; "
         "END Y = Y + 100; END",
         "EXECUTE PROCEDURE P_INNER",
         {{111}}},
        // One procedure calling another.
        {"CREATE PROCEDURE P_CALLER (X INTEGER) RETURNS (Y INTEGER) AS BEGIN EXECUTE PROCEDURE P_IF X "
         "RETURNING_VALUES :Y; Y = Y + 100; END",
         "EXECUTE PROCEDURE P_CALLER 9",
         {{102}}},
        // Without outputs the client's call has no message to receive.
        {"CREATE PROCEDURE P_NOTHING (X INTEGER) AS BEGIN IF (X = 0) THEN EXCEPTION E1; END",
         "EXECUTE PROCEDURE P_NOTHING 1",
         {}},
        // SET GENERATOR is not in bodies; GEN_ID is.
        {"CREATE PROCEDURE P_GEN RETURNS (Y INTEGER) AS BEGIN Y = GEN_ID(G1, 5); Y = GEN_ID(G1, 2); END",
         "EXECUTE PROCEDURE P_GEN",
         {{7}}},
        // Rows of a selectable procedure: one per SUSPEND, outputs as the
        // body left them.
        {"CREATE PROCEDURE P_ROWS (N INTEGER) RETURNS (K INTEGER, SQUARE INTEGER) AS BEGIN K = 0; "
         "WHILE (K < N) DO BEGIN K = K + 1; SQUARE = K * K; SUSPEND; END END",
         "SELECT K, SQUARE FROM P_ROWS(3)",
         {{1, 1}, {2, 4}, {3, 9}}},
    };
    for (const RunCase& c : cases) {
        SCOPED_TRACE(c.definition);
        ASSERT_EQ(define(c.definition), "");
        EXPECT_EQ(run(c.call), c.rows) << c.call;
    }
}

// Bodies the engine must load though they are not run here (events,
// dynamic statements, handler conditions, an empty body).
TEST_F(ProcedureRunTest, BodiesOfTheOtherStatementsLoad) {
    const char* const definitions[] = {
        "CREATE PROCEDURE P_POST AS BEGIN POST_EVENT 'done'; POST_EVENT 'step', 'one'; END",
        "CREATE PROCEDURE P_EXEC AS BEGIN EXECUTE STATEMENT 'DELETE FROM T'; END",
        "CREATE PROCEDURE P_EXEC_INTO RETURNS (Y INTEGER) AS BEGIN EXECUTE STATEMENT 'SELECT 1 FROM T' INTO :Y; END",
        "CREATE PROCEDURE P_FOR_EXEC RETURNS (Y INTEGER) AS BEGIN FOR EXECUTE STATEMENT 'SELECT A FROM T' INTO :Y "
        "DO SUSPEND; END",
        "CREATE PROCEDURE P_CODES AS BEGIN EXIT; WHEN VTDCODE arith_except, SQLCODE -803, EXCEPTION E1 DO EXIT; END",
        "CREATE PROCEDURE P_EMPTY AS BEGIN END",
    };
    for (const char* definition : definitions)
        EXPECT_EQ(define(definition), "") << definition;
}

// Bodies that read or change tables, compiled by the engine as requests
// (its check of a new procedure's dependencies keeps context 0 for
// itself, which a body's first stream takes).
TEST_F(ProcedureRunTest, BodiesReadingStreamsCompile) {
    ASSERT_EQ(define("CREATE PROCEDURE P_ROWS (N INTEGER) RETURNS (K INTEGER) AS BEGIN K = N; SUSPEND; END"), "");
    const char* const definitions[] = {
        "CREATE PROCEDURE C1 RETURNS (Y INTEGER, C INTEGER) AS DECLARE VARIABLE K INTEGER; BEGIN Y = 0; "
        "FOR SELECT K FROM P_ROWS(4) INTO :K DO Y = Y + K; SELECT COUNT(*) FROM P_ROWS(5) INTO :C; END",
        "CREATE PROCEDURE C2 (X INTEGER) AS BEGIN INSERT INTO T (A) VALUES (:X); UPDATE T SET A = A + 1; "
        "DELETE FROM T WHERE A = 0; WHEN ANY DO EXCEPTION; END",
        "CREATE PROCEDURE C3 RETURNS (A INTEGER, B VARCHAR(10)) AS BEGIN FOR SELECT A, B FROM T WHERE A > 0 "
        "INTO :A, :B DO BEGIN IF (A = 5) THEN LEAVE; SUSPEND; END END",
        "CREATE PROCEDURE C4 RETURNS (Y INTEGER) AS BEGIN SELECT MAX(A) FROM T INTO :Y; "
        "BEGIN UPDATE T SET A = 0 WHERE A = :Y; WHEN SQLCODE -803 DO Y = NULL; END END",
    };
    for (const char* definition : definitions) {
        SCOPED_TRACE(definition);
        Bytes blr;
        try {
            blr = procedure_blr(definition);
        } catch (const status_exception&) {
            ADD_FAILURE() << status_clusters(status_);
            continue;
        }
        EXPECT_EQ(compile(blr), "") << blr_listing(blr);
    }
}

// The bytes that stand for a statement's form, found in the body's BLR.
struct ShapeCase {
    const char* definition;
    Bytes shape;
};

TEST_F(ProcedureRunTest, StatementsHaveTheirForms) {
    const std::vector<ShapeCase> cases = {
        // IF without ELSE: the end byte in the else position.
        {"CREATE PROCEDURE S1 (X INTEGER) RETURNS (Y INTEGER) AS BEGIN IF (X = 0) THEN Y = 0; END",
         {blr_if,         blr_eql,     blr_parameter2, 0, 0, 0, 1, 0, blr_literal,    blr_long, 0, 0, 0, 0, 0,
          blr_assignment, blr_literal, blr_long,       0, 0, 0, 0, 0, blr_parameter2, 1,        0, 0, 1, 0, blr_end}},
        // WHILE: label 1, loop, begin, if, the body, leave 1 as the else.
        {"CREATE PROCEDURE S2 (X INTEGER) AS BEGIN WHILE (X = 0) DO EXIT; END",
         {blr_label, 1, blr_loop, blr_begin, blr_if, blr_eql, blr_parameter2, 0, 0,         0, 1,      0, blr_literal,
          blr_long,  0, 0,        0,         0,      0,       blr_leave,      0, blr_leave, 1, blr_end}},
        // LEAVE in a second loop nested in the first ends loop 2.
        {"CREATE PROCEDURE S3 (X INTEGER) AS BEGIN WHILE (X = 0) DO WHILE (X = 0) DO LEAVE; END",
         {blr_label, 2, blr_loop, blr_begin, blr_if}},
        {"CREATE PROCEDURE S3B (X INTEGER) AS BEGIN WHILE (X = 0) DO WHILE (X = 0) DO LEAVE; END",
         {blr_leave, 2, blr_leave, 2, blr_end, blr_leave, 1, blr_end}},
        // EXCEPTION: the name upper-cased, a quoted name as written, no
        // name inside a handler raises again.
        {"CREATE PROCEDURE S4 AS BEGIN EXCEPTION e1; END", {blr_abort, blr_exception, 2, 'E', '1'}},
        {"CREATE PROCEDURE S5 AS BEGIN EXCEPTION \"e1\"; END", {blr_abort, blr_exception, 2, 'e', '1'}},
        {"CREATE PROCEDURE S6 AS BEGIN EXIT; WHEN ANY DO EXCEPTION; END",
         {blr_error_handler, 1, 0, blr_default_code, blr_begin, blr_start_savepoint, blr_abort, blr_raise,
          blr_end_savepoint, blr_end}},
        {"CREATE PROCEDURE S7 AS BEGIN EXCEPTION E1 'text'; END",
         {blr_abort, blr_exception_msg, 2, 'E', '1', blr_literal, blr_text2}},
        // Handler conditions: SQL code as a signed word, status name,
        // exception name, any.
        {"CREATE PROCEDURE S8 AS BEGIN EXIT; WHEN SQLCODE -802, VTDCODE xyz, EXCEPTION E1, ANY DO EXIT; END",
         {blr_error_handler, 4, 0, blr_sql_code, 0xDE, 0xFC, blr_vtd_code, 3, 'X', 'Y', 'Z', blr_exception, 2, 'E', '1',
          blr_default_code, blr_leave, 0}},
        // SUSPEND: the row flag 1 at field 2n, send, stall.
        {"CREATE PROCEDURE S9 RETURNS (Y INTEGER, Z INTEGER) AS BEGIN SUSPEND; END",
         {blr_begin, blr_send, 1, blr_begin, blr_assignment, blr_literal, blr_short, 0, 1, 0, blr_parameter, 1, 4, 0,
          blr_end, blr_stall, blr_end}},
        // The body's end: the row flag 0.
        {"CREATE PROCEDURE S10 RETURNS (Y INTEGER) AS BEGIN END",
         {blr_send, 1, blr_begin, blr_assignment, blr_literal, blr_short, 0, 0, 0, blr_parameter, 1, 2, 0, blr_end,
          blr_end, blr_eoc}},
        // POST_EVENT with an argument is verb 163.
        {"CREATE PROCEDURE S11 AS BEGIN POST_EVENT 'a', 'b'; END", {blr_post_with_argument, blr_literal}},
        // Singleton SELECT INTO: for singular.
        {"CREATE PROCEDURE S12 RETURNS (Y INTEGER) AS BEGIN SELECT A FROM T INTO :Y; END",
         {blr_for, blr_singular, blr_rse}},
        // FOR SELECT with a body: label, for, rse (not singular).
        {"CREATE PROCEDURE S13 RETURNS (Y INTEGER) AS BEGIN FOR SELECT A FROM T INTO :Y DO SUSPEND; END",
         {blr_label, 1, blr_for, blr_rse}},
        // EXECUTE STATEMENT ... INTO without a body: 164, one target, flag 1.
        {"CREATE PROCEDURE S14 RETURNS (Y INTEGER) AS BEGIN EXECUTE STATEMENT 'x' INTO :Y; END",
         {blr_execute_text_into, 1, 0, blr_literal}},
    };
    for (const ShapeCase& c : cases) {
        Bytes blr;
        try {
            blr = procedure_blr(c.definition);
        } catch (const status_exception&) {
            ADD_FAILURE() << c.definition << ": " << status_clusters(status_);
            continue;
        }
        EXPECT_TRUE(contains_bytes(blr, c.shape)) << c.definition << "\n" << blr_listing(blr);
    }
}

TEST_F(ProcedureRunTest, ProcedureFrameDeclaresItsMessages) {
    // Two inputs and one output: message 0 of 4 fields, message 1 of 3,
    // the last the row flag; receive 0 around the body.
    const Bytes blr =
        procedure_blr("CREATE PROCEDURE F1 (X INTEGER, S VARCHAR(5)) RETURNS (Y SMALLINT) AS BEGIN Y = X; END");
    const Bytes head = {blr_version5, blr_begin, blr_message, 0, 4, 0, blr_long, 0, blr_short, 0, blr_varying2};
    ASSERT_GE(blr.size(), head.size());
    EXPECT_EQ(Bytes(blr.begin(), blr.begin() + head.size()), head) << blr_listing(blr);
    EXPECT_TRUE(contains_bytes(blr, {blr_message, 1, 3, 0, blr_short, 0, blr_short, 0, blr_short, 0, blr_receive, 0}))
        << blr_listing(blr);
    // Without inputs: no message 0, no receive.
    const Bytes plain = procedure_blr("CREATE PROCEDURE F2 RETURNS (Y INTEGER) AS BEGIN Y = 1; END");
    const Bytes plain_head = {blr_version5, blr_begin, blr_message, 1, 3,        0, blr_long, 0,
                              blr_short,    0,         blr_short,   0, blr_begin};
    EXPECT_EQ(Bytes(plain.begin(), plain.begin() + plain_head.size()), plain_head) << blr_listing(plain);
}

// A loop number past what a label byte holds is refused, never written as
// the label of another loop.
TEST_F(ProcedureRunTest, LabelsPastAByteAreRefused) {
    SqlStatement* statement = new_statement();
    BLR_open_buffer(statement, statement->pool);
    for (const int64_t loop : {255, 256}) {
        SqlNode* leave = NODE_new(SqlNodeKind::node_leave, 2);
        leave->set_integer(1, loop);
        clear_status();
        if (loop == 255) {
            BLR_emit_statement(statement, leave);
            EXPECT_EQ(Bytes(BLR_written(statement).begin(), BLR_written(statement).end()), (Bytes{blr_leave, 255}));
        } else {
            EXPECT_THROW(BLR_emit_statement(statement, leave), status_exception);
            EXPECT_NE(status_clusters(status_).find("imp_exc"), std::string::npos) << status_clusters(status_);
        }
    }
}

// Trigger bodies defined with the generated BLR fire as written: a
// BEFORE INSERT trigger fills NEW, an AFTER UPDATE trigger with a local
// writes another row, a BEFORE DELETE trigger refuses with its exception.
TEST_F(ProcedureRunTest, TriggerBodiesFire) {
    ASSERT_EQ(define_trigger("CREATE TRIGGER TI FOR T BEFORE INSERT AS BEGIN IF (NEW.A IS NULL) THEN NEW.A = 7; END"),
              "");
    ASSERT_EQ(define_trigger("CREATE TRIGGER TU FOR T AFTER UPDATE AS DECLARE VARIABLE D INTEGER = 100; BEGIN "
                             "IF (OLD.A < 50) THEN INSERT INTO T (A) VALUES (NEW.A - OLD.A + :D); END"),
              "");
    ASSERT_EQ(define_trigger("CREATE TRIGGER TD FOR T BEFORE DELETE AS BEGIN IF (OLD.A = 7) THEN EXCEPTION E1; END"),
              "");
    qel_tr_handle& transaction = start(db_);
    run("INSERT INTO T (B) VALUES ('x')", &transaction);
    EXPECT_EQ(run("SELECT A FROM T", &transaction), (std::vector<Row>{{7}}));
    run("UPDATE T SET A = 10 WHERE A = 7", &transaction);
    EXPECT_EQ(run("SELECT A FROM T ORDER BY A", &transaction), (std::vector<Row>{{10}, {103}}));
    run("DELETE FROM T WHERE A = 10", &transaction);
    EXPECT_EQ(run("SELECT A FROM T", &transaction), (std::vector<Row>{{103}}));
    run("UPDATE T SET A = 7", &transaction);
    const std::string refusal = run_error("DELETE FROM T", &transaction);
    EXPECT_NE(refusal.find("e1 raised"), std::string::npos) << refusal;
}

// The client's SAVEPOINT, ROLLBACK TO SAVEPOINT and SET GENERATOR run in
// the engine and do what they say.
TEST_F(ProcedureRunTest, ClientStatementsRun) {
    qel_tr_handle& transaction = start(db_);
    run("INSERT INTO T (A) VALUES (1)", &transaction);
    run("SAVEPOINT S1", &transaction);
    run("INSERT INTO T (A) VALUES (2)", &transaction);
    EXPECT_EQ(run("SELECT A FROM T ORDER BY A", &transaction), (std::vector<Row>{{1}, {2}}));
    run("ROLLBACK TO SAVEPOINT S1", &transaction);
    EXPECT_EQ(run("SELECT A FROM T", &transaction), (std::vector<Row>{{1}}));
    run("SET GENERATOR G1 TO 41", &transaction);
    EXPECT_EQ(run("SELECT GEN_ID(G1, 1) FROM T", &transaction), (std::vector<Row>{{42}}));
}

// Statements data definition makes itself, which no SQL text gives: an
// error condition as a statement (a CHECK trigger's abort), an empty
// statement, and a kind that is no statement.
TEST_F(ProcedureRunTest, StatementsOnlyDataDefinitionMakes) {
    new_statement();  // the nodes are made in its pool
    SqlNode* vtdcode = NODE_new(SqlNodeKind::node_error_vtdcode, 1);
    vtdcode->set_string(0, SQLSTR_from_text("check_constraint"));
    SqlNode* sqlcode = NODE_new(SqlNodeKind::node_error_sqlcode, 1);
    sqlcode->set_integer(0, -530);
    const Bytes check_name = {'c', 'h', 'e', 'c', 'k', '_', 'c', 'o', 'n', 's', 't', 'r', 'a', 'i', 'n', 't'};
    Bytes abort_check = {blr_abort, blr_vtd_code, 16};
    abort_check.insert(abort_check.end(), check_name.begin(), check_name.end());
    struct HandMade {
        SqlNode* node;
        Bytes bytes;  // empty: refused with node_err
    };
    const HandMade cases[] = {
        {vtdcode, abort_check},
        {sqlcode, {blr_abort, blr_sql_code, 0xEE, 0xFD}},
        {nullptr, {blr_begin, blr_end}},
        {NODE_new(SqlNodeKind::node_null, 0), {blr_begin, blr_end}},
        {NODE_new(SqlNodeKind::node_start_savepoint, 0), {blr_start_savepoint}},
        {NODE_new(SqlNodeKind::node_error_any, 0), {}},
        {NODE_new(SqlNodeKind::node_distinct, 0), {}},
    };
    for (const HandMade& c : cases) {
        SqlStatement* statement = new_statement();
        BLR_open_buffer(statement, statement->pool);
        clear_status();
        if (c.bytes.empty()) {
            EXPECT_THROW(BLR_emit_statement(statement, c.node), status_exception);
            EXPECT_NE(status_clusters(status_).find("node_err"), std::string::npos) << status_clusters(status_);
            continue;
        }
        BLR_emit_statement(statement, c.node);
        EXPECT_EQ(Bytes(BLR_written(statement).begin(), BLR_written(statement).end()), c.bytes);
    }
}

// A database older than version 8 has no singular selections: a singleton
// SELECT INTO is a plain for.
TEST_F(ProcedureRunTest, OlderDatabaseSelectsWithoutSingular) {
    const char* definition = "CREATE PROCEDURE O1 RETURNS (Y INTEGER) AS BEGIN SELECT A FROM T INTO :Y; END";
    SqlDatabase* database = sql_database(db_);
    const uint16_t flags = database->flags;
    database->flags |= SQL_DB_OLD_STRUCTURE;
    Bytes old;
    try {
        old = procedure_blr(definition);
    } catch (const status_exception&) {
        ADD_FAILURE() << status_clusters(status_);
    }
    database->flags = flags;
    EXPECT_TRUE(contains_bytes(old, {blr_for, blr_rse})) << blr_listing(old);
    EXPECT_FALSE(contains_bytes(old, {blr_singular})) << blr_listing(old);
    EXPECT_TRUE(contains_bytes(procedure_blr(definition), {blr_for, blr_singular, blr_rse}));
}

TEST_F(ProcedureRunTest, RefusedBodies) {
    struct Refused {
        const char* definition;
        const char* error;
    };
    const Refused cases[] = {
        {"CREATE PROCEDURE R1 RETURNS (Y INTEGER) AS BEGIN SELECT A, B FROM T INTO :Y; END", "dsql_count_mismatch"},
        {"CREATE PROCEDURE R2 RETURNS (Y INTEGER) AS BEGIN FOR SELECT A FROM T INTO :Y, :Y DO EXIT; END",
         "dsql_count_mismatch"},
        {"CREATE PROCEDURE R3 AS DECLARE VARIABLE I INTEGER; DECLARE VARIABLE I SMALLINT; BEGIN EXIT; END",
         "dsql_duplicate_spec"},
        // A code a signed word cannot hold.
        {"CREATE PROCEDURE R4 AS BEGIN EXIT; WHEN SQLCODE 40000 DO EXIT; END", "imp_exc"},
    };
    for (const Refused& c : cases) {
        const std::string error = procedure_error(c.definition);
        EXPECT_NE(error.find(c.error), std::string::npos) << c.definition << ": " << error;
    }
}

}  // namespace
}  // namespace Kolvane::test
