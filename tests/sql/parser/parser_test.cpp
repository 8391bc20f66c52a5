// parser_test.cpp: the grammar's trees against the golden files (one per
// statement family, tests/sql/data/parser/*.txt), its errors, and the
// statements that are long or deep.
//
// A golden file holds cases:
//   # a comment
//   % dialect 1            (optional: client dialect; "% dialect 3 1" adds
//                           the database dialect)
//   % version 1            (optional: parser version)
//   > SQL text             (more "> " lines continue the text)
//   the expected lines     (parse_text's output) up to a blank line
// KO_REWRITE_GOLDEN=1 in the environment writes what the parser now gives
// back into the files (for review with git diff) instead of comparing.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/sql/parser/parser_fixture.h"

namespace Kolvane::test {
namespace {

namespace fs = std::filesystem;

struct GoldenCase {
    ParseCase how;
    std::string text;
    std::string expected;
    std::string header;  // the file's lines before the "> " lines
};

std::vector<GoldenCase> read_golden(const fs::path& file) {
    std::ifstream in(file);
    std::vector<GoldenCase> cases;
    GoldenCase current;
    std::string header;
    bool in_text = false;
    bool in_expected = false;
    auto finish = [&] {
        if (!current.text.empty())
            cases.push_back(current);
        current = GoldenCase{};
        in_text = in_expected = false;
    };
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("> ", 0) == 0 || line == ">") {
            if (in_expected)
                finish();
            if (in_text)
                current.text += "\n";
            else
                current.header = header, header.clear();
            current.text += line.size() > 2 ? line.substr(2) : "";
            in_text = true;
            continue;
        }
        if (in_text || in_expected) {
            if (line.empty()) {
                finish();
                continue;
            }
            in_text = false;
            in_expected = true;
            current.expected += line + "\n";
            continue;
        }
        header += line + "\n";
        if (line.rfind("% dialect ", 0) == 0) {
            std::istringstream words(line.substr(10));
            words >> current.how.client_dialect;
            current.how.database_dialect = current.how.client_dialect;
            words >> current.how.database_dialect;
        }
        if (line.rfind("% version ", 0) == 0)
            current.how.parser_version = std::stoi(line.substr(10));
    }
    finish();
    return cases;
}

fs::path golden_folder() { return fs::path(KO_TEST_SOURCE_DIR) / "tests/sql/data/parser"; }

class ParserTest : public ::testing::Test {
protected:
    SqlLayerScope layer_;
};

// Every golden file: each statement's tree as the file records it.
TEST_F(ParserTest, GoldenTrees) {
    const bool rewrite = std::getenv("KO_REWRITE_GOLDEN") != nullptr;
    size_t files = 0;
    for (const auto& entry : fs::directory_iterator(golden_folder())) {
        if (entry.path().extension() != ".txt")
            continue;
        ++files;
        std::string rewritten;
        const std::vector<GoldenCase> cases = read_golden(entry.path());
        EXPECT_FALSE(cases.empty()) << entry.path();
        for (const GoldenCase& one : cases) {
            const std::string got = parse_text(layer_, one.text, one.how);
            if (rewrite) {
                rewritten += one.header;
                std::istringstream lines(one.text);
                std::string line;
                while (std::getline(lines, line))
                    rewritten += "> " + line + "\n";
                rewritten += got + "\n";
            } else {
                EXPECT_EQ(got, one.expected) << entry.path().filename() << ": " << one.text;
            }
        }
        if (rewrite)
            std::ofstream(entry.path()) << rewritten;
    }
    EXPECT_GT(files, 0u);
}

struct ErrorRow {
    const char* text;
    ParseCase how;
    const char* expected;  // status_clusters of the vector
};

// Errors: where the text ends or a token does not fit, the dialect rules of
// types and literals, the NUMERIC and integer checks.
TEST_F(ParserTest, Errors) {
    const ErrorRow rows[] = {
        {"SELECT * FROM T WHERE", {}, "sqlerr -104 command_end_err"},
        {"SELECT * FROM WHERE", {}, "sqlerr -104 dsql_token_unk_err 1 15 random WHERE"},
        {"SELECT *\n  FROM T\n  WHERE WHERE", {}, "sqlerr -104 dsql_token_unk_err 3 9 random WHERE"},
        {"SELECT A FROM T; SELECT", {}, "sqlerr -104 dsql_token_unk_err 1 18 random SELECT"},
        {"", {}, "sqlerr -104 command_end_err"},
        {"SELECT 'a' FROM T\x01", {}, "sqlerr -104 dsql_token_unk_err 1 18 random \\x01"},
        {"CREATE TABLE T (A NUMERIC(19,2))", {}, "sqlerr -842 precision_err"},
        {"CREATE TABLE T (A NUMERIC(0))", {}, "sqlerr -842 precision_err"},
        {"CREATE TABLE T (A NUMERIC(5,6))", {}, "sqlerr -842 scale_nogt"},
        {"CREATE TABLE T (A NUMERIC(12,2))", {1, 3, 2}, "sqlerr -817 ddl_not_allowed_by_db_sql_dial 3"},
        {"CREATE TABLE T (A NUMERIC(12,2))", {3, 1, 2}, "sqlerr -817 ddl_not_allowed_by_db_sql_dial 1"},
        {"CREATE TABLE T (A BIGINT)", {1, 1, 2}, "sqlerr -104 sql_dialect_datatype_unsupport 1 BIGINT"},
        {"CREATE TABLE T (A BIGINT)", {3, 1, 2}, "sqlerr -104 sql_db_dialect_dtype_unsupport 1 BIGINT"},
        {"CREATE TABLE T (A TIME)", {1, 1, 2}, "sqlerr -104 sql_dialect_datatype_unsupport 1 TIME"},
        {"CREATE TABLE T (A DATE)", {2, 3, 2}, "sqlerr -104 transitional_date"},
        {"SELECT CURRENT_DATE FROM T", {1, 1, 2}, "sqlerr -104 sql_dialect_datatype_unsupport 1 DATE"},
        {"SELECT TIME '10:00' FROM T", {3, 1, 2}, "sqlerr -104 sql_db_dialect_dtype_unsupport 1 TIME"},
        {"CREATE TABLE T (A CHAR(0))", {}, "sqlerr -842 expec_positive"},
        {"CREATE TABLE T (A VARCHAR(70000))", {}, "sqlerr -842 expec_ushort"},
        {"CREATE TABLE T (A BLOB SUB_TYPE 40000)", {}, "sqlerr -842 expec_short"},
        {"CREATE TABLE T (A BLOB SEGMENT SIZE 70000)", {}, "sqlerr -842 expec_ushort"},
        {"CREATE SHADOW 0 'x.shd'", {}, "sqlerr -842 expec_positive"},
        {"SELECT SUBSTRING(A FROM 0) FROM T", {}, "sqlerr -842 expec_positive"},
        {"CREATE DATABASE 'a' LOGFILE 'l' SIZE 50", {}, "sqlerr -239 log_too_small"},
        {"CREATE DATABASE 'a' LOGFILE 'l' LOGFILE 'm'", {}, "sqlerr -260 log_redef"},
        {"CREATE TABLE T (A INTEGER REFERENCES P ON DELETE CASCADE ON DELETE CASCADE)",
         {},
         "sqlerr -104 dsql_token_unk_err 1 61 random DELETE"},
        {"CREATE TRIGGER TR FOR T BEFORE INSERT POSITION 40000 AS BEGIN END", {}, "sqlerr -842 expec_short"},
    };
    for (const ErrorRow& row : rows) {
        std::string got = parse_text(layer_, row.text, row.how);
        const std::string flag = "SENSITIVE\n";  // DATE sets it also when it fails
        if (got.size() > flag.size() && got.compare(got.size() - flag.size(), flag.size(), flag) == 0)
            got.resize(got.size() - flag.size());
        EXPECT_EQ(got, "ERROR[" + std::string(row.expected) + "]\n") << row.text;
    }
}

// A NUL byte in the text is a token the grammar refuses, not the end of the
// text: what follows it is never silently dropped.
TEST_F(ParserTest, NulByteIsNotTheEnd) {
    const std::string text("DELETE FROM T\0 WHERE A = 1", 27);
    EXPECT_EQ(parse_text(layer_, text), "ERROR[sqlerr -104 dsql_token_unk_err 1 14 random ]\n");
}

// Two threads parse at once, each in its own pool and state.
TEST_F(ParserTest, ThreadsParseAtOnce) {
    const std::string expected = parse_text(layer_, "SELECT A, B FROM T WHERE A = ? ORDER BY 1");
    std::string results[2];
    std::thread threads[2];
    for (int i = 0; i < 2; ++i) {
        threads[i] = std::thread([&results, i] {
            QEL_STATUS status[QEL_STATUS_LENGTH] = {};
            SqlCallContext call(status);
            BlockPool* pool = ALLD_new_pool();
            call.get()->default_pool = pool;
            std::string last;
            for (int round = 0; round < 200; ++round) {
                const std::string_view text = "SELECT A, B FROM T WHERE A = ? ORDER BY 1";
                SqlLexState state;
                SQLP_init_lexer(&state, text.data(), text.size(), 0);
                SqlParseResult result;
                SQLP_parse(&state, SqlParseOptions{}, &result);
                last = SQLNODE_print(result.root);
            }
            results[i] = last;
            ALLD_delete_pool(pool);
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    for (const std::string& result : results)
        EXPECT_EQ(expected.find(result), 0u);
}

// Warnings go into the vector and the parse goes on.
TEST_F(ParserTest, WarningsKeepTheTree) {
    const std::string date = parse_text(layer_, "CREATE TABLE T (A DATE)", {1, 1, 2});
    EXPECT_NE(date.find("field A dtype 16 length 8"), std::string::npos) << date;
    EXPECT_NE(date.find("WARN[sqlwarn 301 dtype_renamed]"), std::string::npos) << date;
    EXPECT_NE(date.find("SENSITIVE"), std::string::npos) << date;
    const std::string numeric = parse_text(layer_, "CREATE TABLE T (A NUMERIC(12,2))", {2, 3, 2});
    EXPECT_NE(numeric.find("field A dtype 19 length 8 scale -2"), std::string::npos) << numeric;
    EXPECT_NE(numeric.find("dsql_warn_precision_ambiguous dsql_warn_precision_ambiguous1 "
                           "dsql_warn_precision_ambiguous2"),
              std::string::npos)
        << numeric;
}

std::string repeated(std::string_view head, std::string_view item, std::string_view separator, size_t count,
                     std::string_view tail) {
    std::string text(head);
    for (size_t i = 0; i < count; ++i) {
        if (i)
            text += separator;
        text += item;
    }
    text += tail;
    return text;
}

// A long list builds without deep recursion; a list longer than a node
// holds and a nesting deeper than the stack are syntax errors.
TEST_F(ParserTest, LongListsAndDeepNesting) {
    const std::string in_list = repeated("SELECT A FROM T WHERE A IN (", "1", ", ", 10000, ")");
    const std::string tree = parse_text(layer_, in_list);
    EXPECT_EQ(tree.rfind("ERROR", 0), std::string::npos) << tree.substr(0, 200);
    EXPECT_NE(tree.find("node_eql_any"), std::string::npos);

    const std::string too_long = repeated("SELECT A FROM T WHERE A IN (", "1", ",", 70000, ")");
    EXPECT_EQ(parse_text(layer_, too_long), "ERROR[sqlerr -104 dsql_token_unk_err 1 140028 random )]\n");

    const std::string deep = repeated("SELECT ", "(", "", 3000, "1") + std::string(3000, ')') + " FROM T";
    const std::string error = parse_text(layer_, deep);
    EXPECT_EQ(error.rfind("ERROR[sqlerr -104 dsql_token_unk_err 1 ", 0), 0u) << error;

    // OR and AND chains nest to the right without taking parser stack:
    // the right spine holds every OR, each left operand is one term.
    const std::string chain = repeated("SELECT A FROM T WHERE ", "A = 1 OR B = 2 AND C = 3", " OR ", 3000, "");
    SqlLexState state;
    SQLP_init_lexer(&state, chain.data(), chain.size(), 0);
    SqlParseResult result;
    ASSERT_NO_THROW(SQLP_parse(&state, SqlParseOptions{}, &result));
    const SqlNode* where = result.root->children()[0].node->children()[4].node;
    size_t ors = 0;
    for (const SqlNode* node = where; node->kind == SqlNodeKind::node_or; node = node->children()[1].node) {
        ++ors;
        EXPECT_NE(node->children()[0].node->kind, SqlNodeKind::node_or);
    }
    EXPECT_EQ(ors, 2 * 3000 - 1u);

    const std::string nested = repeated("SELECT ", "(", "", 300, "1") + std::string(300, ')') + " FROM T";
    EXPECT_EQ(parse_text(layer_, nested).rfind("ERROR", 0), std::string::npos);
}

// DEBUG n sets the layer's debug level; a high byte is the trace level.
TEST_F(ParserTest, DebugSetsTheLevels) {
    EXPECT_EQ(parse_text(layer_, "DEBUG 3"), "node_null @1:1\n");
    EXPECT_EQ(SQLP_debug_level(), 3);
    EXPECT_EQ(SQLP_trace_level(), 0);
    parse_text(layer_, "DEBUG 770");
    EXPECT_EQ(SQLP_debug_level(), 770);
    EXPECT_EQ(SQLP_trace_level(), 3);
    parse_text(layer_, "DEBUG 0");
    EXPECT_EQ(SQLP_debug_level(), 0);
}

// Positions past 16 bits are clamped, never wrapped.
TEST_F(ParserTest, PositionsClampTo16Bits) {
    const std::string text = std::string(70000, '\n') + std::string(70000, ' ') + "SELECT A FROM T";
    const std::string tree = parse_text(layer_, text);
    EXPECT_EQ(tree.rfind("node_select_statement @65535:65535\n", 0), 0u) << tree.substr(0, 100);
    const std::string error = parse_text(layer_, std::string(70000, '\n') + "SELECT FROM");
    EXPECT_EQ(error, "ERROR[sqlerr -104 dsql_token_unk_err 70001 8 random FROM]\n");
}

// "?" markers are numbered in order of appearance, again from 1 in each
// statement.
TEST_F(ParserTest, ParametersNumberedPerStatement) {
    for (int round = 0; round < 2; ++round) {
        const std::string tree = parse_text(layer_, "UPDATE T SET A = ?, B = ? WHERE C = ?");
        EXPECT_NE(tree.find("number: 1"), std::string::npos);
        EXPECT_NE(tree.find("number: 3"), std::string::npos);
        EXPECT_EQ(tree.find("number: 4"), std::string::npos);
    }
}

}  // namespace
}  // namespace Kolvane::test
