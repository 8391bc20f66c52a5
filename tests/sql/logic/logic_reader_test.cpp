// logic_reader_test.cpp: the reader of the SQL data files and their ddl
// record: every kind of record read, bad ones named by their line, the DYN
// made for tables and indices, and what the record does not describe.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/sql/database_fixture.h"
#include "tests/sql/logic/logic_ddl.h"
#include "tests/sql/logic/logic_file.h"

namespace Kolvane::test {
namespace {

// ---- the reader ----

TEST(LogicFileReader, ReadsEveryKindOfRecord) {
    // Fourteen records, indexed below from 0. The comment line gives no record but still counts as
    // a line, and the heads from "close C" on are parted by blank lines with no SQL between them.
    const LogicFile file = read_logic_file(
        "# a comment\n"
        "ddl\nCREATE TABLE T (A INTEGER)\n\n"
        "statement ok\nINSERT INTO T\nVALUES (1)\n\n"
        "statement error -803 335544349\nINSERT INTO T VALUES (1)\n\n"
        "query IT rowsort\nSELECT A, B FROM T\n----\n1\n(empty)\n\n"
        "statement ok\nSET TRANSACTION\n\n"
        "cursor C\nSELECT A FROM T FOR UPDATE\n\n"
        "fetch C I\n----\n1\n\n"
        "fetch C I\n\n"
        "close C\n\ndialect 1\n\nreconnect\n\nrestart\n\n"
        "connect ALICE secret READER\n\nconnect SYSDBA masterkey\n");
    // ASSERT rather than EXPECT: the checks below index into the records, which would run past the
    // end if reading had stopped early.
    ASSERT_EQ(file.error, "");
    ASSERT_EQ(file.records.size(), 14u);
    const LogicRecord& insert = file.records[1];
    EXPECT_EQ(insert.kind, LogicKind::statement_ok);
    EXPECT_EQ(insert.line, 5);
    // The two SQL lines are joined by a line break, with none at the end.
    EXPECT_EQ(insert.sql, "INSERT INTO T\nVALUES (1)");
    EXPECT_EQ(file.records[2].code, -803);
    // The first number after "error" is the code itself and only those after it land here.
    EXPECT_EQ(file.records[2].also_codes, (std::vector<long long>{335544349}));
    const LogicRecord& query = file.records[3];
    EXPECT_EQ(query.types, "IT");
    EXPECT_TRUE(query.rowsort);
    // "(empty)" stays as it is written; the runner renders a text of blanks the same way, so the
    // two compare equal as strings.
    EXPECT_EQ(query.values, (std::vector<std::string>{"1", "(empty)"}));
    EXPECT_EQ(file.records[5].name, "C");
    EXPECT_EQ(file.records[6].values, std::vector<std::string>{"1"});
    // The second fetch has no "----" and no values, which is accepted for a fetch and stands for
    // the end of the cursor.
    EXPECT_FALSE(file.records[7].has_results);
    EXPECT_EQ(file.records[9].code, 1);
    EXPECT_EQ(file.records[11].kind, LogicKind::restart);
    const LogicRecord& with_role = file.records[12];
    EXPECT_EQ(with_role.kind, LogicKind::connect);
    EXPECT_EQ(with_role.name + " " + with_role.password + " " + with_role.role, "ALICE secret READER");
    // Without a third word the role is empty, and the runner then leaves it out of the
    // attachment's parameters.
    EXPECT_EQ(file.records[13].role, "");
}

TEST(LogicFileReader, NamesTheLineOfABadRecord) {
    const struct {
        const char* text;
        const char* error;
    } cases[] = {
        {"statement maybe\nSELECT 1 FROM T\n", "line 1: not a record: statement"},
        {"\n\nstatement error x\nSELECT 1\n", "line 3: the code is not a number"},
        {"statement error -607 y\nSELECT 1\n", "line 1: the code is not a number"},
        {"query IX\nSELECT 1\n----\n1\n", "line 1: column types are letters I, R and T"},
        {"query I\nSELECT 1 FROM T\n", "line 1: a query without ----"},
        {"statement ok\n\n", "line 1: the record has no SQL"},
        {"statement ok\nDELETE FROM T\n----\n", "line 3: only query and fetch have results"},
        {"dialect 4\n", "line 1: the dialect is not 1, 2 or 3"},
        {"fetch C\n", "line 1: not a record: fetch"},
        {"connect ALICE\n", "line 1: not a record: connect"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(read_logic_file(c.text).error, c.error) << c.text;
}

// ---- the ddl record ----

TEST(LogicDdlRecord, MakesTheTableAFixtureWouldMake) {
    // Lower-case words and a line break inside the text show that case and layout make no
    // difference to the DYN.
    const LogicDdl ddl = logic_ddl(
        "create table t (a integer not null, b varchar(10), c char(5), d bigint, e numeric(9, 2),\n"
        " f double precision, g smallint, h date, k timestamp, m numeric(15,3), n decimal(4,1), p time)");
    ASSERT_EQ(ddl.error, "");
    // Built through the fixture's own helper, so a table from a data file is the same as one from
    // a fixture. The columns E, M and N cover the three widths of NUMERIC and DECIMAL: precision 9
    // gives a long, 15 an int64 and 4 a short, each with the scale negated.
    const Dyn expected = dyn_create_table("T", {{"A", blr_long, 0, 0, true},
                                                {"B", blr_varying, 10},
                                                {"C", blr_text, 5},
                                                {"D", blr_int64},
                                                {"E", blr_long, 0, -2},
                                                {"F", blr_double},
                                                {"G", blr_short},
                                                {"H", blr_sql_date},
                                                {"K", blr_timestamp},
                                                {"M", blr_int64, 0, -3},
                                                {"N", blr_short, 0, -1},
                                                {"P", blr_sql_time}});
    // Compares the bytes, so the order of the clauses and the leaving out of zero lengths and
    // scales are checked along with the values.
    EXPECT_EQ(ddl.dyn.bytes(), expected.bytes());
}

TEST(LogicDdlRecord, MakesIndices) {
    // The expected order is index name, table name, option, columns. An index that is not unique
    // or not descending has no entry for that option at all.
    Dyn unique;
    unique.begin()
        .verb(vtd__dyn_def_idx, "T_AB")
        .verb(vtd__dyn_rel_name, "T")
        .number(vtd__dyn_idx_unique, 1)
        .verb(vtd__dyn_fld_name, "A")
        .verb(vtd__dyn_fld_name, "B")
        .end()
        .end();
    // The names are given in lower case and expected in upper case.
    EXPECT_EQ(logic_ddl("CREATE UNIQUE INDEX t_ab ON t (a, b)").dyn.bytes(), unique.bytes());
    Dyn descending;
    descending.begin()
        .verb(vtd__dyn_def_idx, "T_D")
        .verb(vtd__dyn_rel_name, "T")
        .number(vtd__dyn_idx_type, 1)
        .verb(vtd__dyn_fld_name, "A")
        .end()
        .end();
    EXPECT_EQ(logic_ddl("CREATE DESCENDING INDEX T_D ON T (A)").dyn.bytes(), descending.bytes());
}

TEST(LogicDdlRecord, RefusesWhatItDoesNotDescribe) {
    // Each reason is the first thing that went wrong. In "CREATE TABLE (A INTEGER)" the missing
    // name is reported and later steps do not replace it; "A CHAR" fails at the bracket, because a
    // length is required; and EXTRA is found only once a whole table has been read.
    const struct {
        const char* text;
        const char* error;
    } cases[] = {
        {"DROP TABLE T", "CREATE expected"},
        {"CREATE VIEW V", "TABLE or INDEX expected"},
        {"CREATE TABLE T (A BLOB)", "unknown type BLOB"},
        {"CREATE TABLE T (A CHAR)", "( expected"},
        {"CREATE TABLE T (A VARCHAR(X))", "a number expected"},
        {"CREATE TABLE T (A INTEGER NOT)", "NULL expected"},
        {"CREATE TABLE T (A INTEGER) EXTRA", "unexpected EXTRA"},
        {"CREATE TABLE T (A INTEGER", ") expected"},
        {"CREATE INDEX I T (A)", "ON expected"},
        {"CREATE TABLE (A INTEGER)", "a name expected"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(logic_ddl(c.text).error, c.error) << c.text;
}

}  // namespace
}  // namespace Kolvane::test
