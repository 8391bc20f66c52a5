// generate_fixture.h: statements prepared as the layer prepares them (cut,
// parsed, resolved over a real catalogue, written as BLR) and the request
// compiled by the engine; the BLR shown as the lister prints it; and the
// golden data files of tests/sql/data/generate that hold the cases.
#pragma once

// The catalogue every case sees:
//   T (A INTEGER, B VARCHAR(10))
//   U (A INTEGER, D BIGINT, E DATE, F DOUBLE PRECISION, G CHAR(5),
//      H NUMERIC(18,2), K SMALLINT, M TIMESTAMP, N TIME)
//   P selectable procedure (X INTEGER) returns (Y INTEGER)
//   indices T_A on T (A), U_A on U (A)
//   generator G1
//   the client cursor C1 (SELECT A, B FROM T FOR UPDATE)
//
// A data file holds cases:
//   # a comment
//   % dialect 1            (optional: client dialect, 3 by default)
//   % refused: why         (optional: the engine is known to refuse it)
//   % old structure        (optional: written, not resolved, as for an
//                          on-disk structure older than version 8; the
//                          engine still reads it)
//   > SQL text             (more "> " lines continue the text)
//   the expected lines     up to a blank line
// Statements are read as for a dialect-3 database.  The expected lines are the lister's lines (offset, then the text), or
// ERROR[...] with the status clusters for a statement generation refuses;
// WARN[...] follows the listing when generation posted a warning.  A
// listing the lister cannot finish (it knows no verb above 177) ends with
// its error line and a "bytes" line of the whole string.  Every case that
// is not an error must compile: its "compiled" line says so, or holds the
// engine's refusal, which only a case marked "% refused" may record.
// KO_REWRITE_GOLDEN=1 in the environment writes what
// generation now gives back into the files (for review with git diff).

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "common/api/blr_bytes.h"
#include "common/errors/exceptions.h"
#include "common/memory/scope_guard.h"
#include "qvapi.h"
#include "sql/base/api_calls.h"
#include "sql/base/records.h"
#include "sql/base/sql_pools.h"
#include "sql/base/symbols.h"
#include "sql/generate/blr_request.h"
#include "sql/generate/blr_writer.h"
#include "sql/lexer/lexer.h"
#include "sql/parser/parser.h"
#include "sql/semantic/sem_pass.h"
#include "tests/sql/database_fixture.h"
#include "tests/sql/lexer/lexer_fixture.h"
#include "tests/sql/semantic/semantic_cases.h"

namespace Kolvane::test {

// The names of the folder's data files (".txt"), sorted, one test case each.
inline std::vector<std::string> golden_files(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    for (const std::filesystem::directory_entry& entry : std::filesystem::directory_iterator(folder)) {
        if (entry.path().extension() == ".txt")
            names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// A golden case is a data-file case of the semantic tests' reader
// (semantic_cases.h); two header marks of its own say how it is run.
inline bool has_header_mark(const SemanticCase& one, const std::string& mark) {
    size_t start = 0;
    while (start < one.header.size()) {
        if (one.header.compare(start, mark.size(), mark) == 0)
            return true;
        const size_t end = one.header.find('\n', start);
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    return false;
}
// "% refused": the engine's refusal is recorded.
inline bool refusal_expected(const SemanticCase& one) { return has_header_mark(one, "% refused"); }
// "% old structure": written as for a version 7 database.
inline bool old_structure(const SemanticCase& one) { return has_header_mark(one, "% old structure"); }

// The lister's lines of a BLR string, and a "bytes" line when it stops.
inline std::string listed_blr(const std::vector<uint8_t>& blr) {
    std::string out;
    auto line = [](void* argument, QEL_LONG offset, const char* text) {
        char number[16];
        std::snprintf(number, sizeof(number), "%4d ", static_cast<int>(offset));
        *static_cast<std::string*>(argument) += std::string(number) + text + "\n";
    };
    if (vtd__list_blr(blr.data(), blr.size(), line, &out, 0) != 0) {
        out += "bytes";
        for (const uint8_t byte : blr)
            out += " " + std::to_string(byte);
        out += "\n";
    }
    return out;
}

// P (X INTEGER) returns (Y INTEGER): the A of each row of T with A >= X
// (its stream is context 1: the definition's checks keep 0 for themselves).
inline Dyn selectable_procedure() {
    BlrBytes body{blr_version5, blr_begin, blr_message, 0,       2,        0, blr_long,    0, blr_short, 0,
                  blr_message,  1,         3,           0,       blr_long, 0, blr_short,   0, blr_short, 0,
                  blr_receive,  0,         blr_begin,   blr_for, blr_rse,  1, blr_relation};
    BLR_append_name(body, "T");
    BLR_append(body, {1, blr_boolean, blr_geq, blr_field, 1});
    BLR_append_name(body, "A");
    BLR_append(body, {blr_parameter2, 0, 0, 0, 1, 0, blr_end, blr_send, 1, blr_begin, blr_assignment, blr_field, 1});
    BLR_append_name(body, "A");
    BLR_append(body, {blr_parameter2,
                      1,
                      0,
                      0,
                      1,
                      0,
                      blr_assignment,
                      blr_literal,
                      blr_short,
                      0,
                      1,
                      0,
                      blr_parameter,
                      1,
                      2,
                      0,
                      blr_end,
                      blr_send,
                      1,
                      blr_assignment,
                      blr_literal,
                      blr_short,
                      0,
                      0,
                      0,
                      blr_parameter,
                      1,
                      2,
                      0,
                      blr_end,
                      blr_end,
                      blr_eoc});
    Dyn dyn;
    dyn.begin()
        .verb(vtd__dyn_def_procedure, "P")
        .number(vtd__dyn_prc_inputs, 1)
        .number(vtd__dyn_prc_outputs, 1)
        .blob(vtd__dyn_prc_blr, body);
    for (const auto& [name, type] : {std::pair{"X", 0}, std::pair{"Y", 1}}) {
        dyn.verb(vtd__dyn_def_parameter, name)
            .number(vtd__dyn_prm_number, 0)
            .number(vtd__dyn_prm_type, static_cast<uint32_t>(type))
            .number(vtd__dyn_fld_type, blr_long)
            .end();
    }
    return dyn.end().end();
}

class GenerateTest : public SqlDatabaseTest {
protected:
    GenerateTest() {
        ddl(dyn_create_table("T", {{"A", blr_long}, {"B", blr_varying, 10}}));
        ddl(dyn_create_table("U", {{"A", blr_long},
                                   {"D", blr_int64},
                                   {"E", blr_sql_date},
                                   {"F", blr_double},
                                   {"G", blr_text, 5},
                                   {"H", blr_int64, 0, -2},
                                   {"K", blr_short},
                                   {"M", blr_timestamp},
                                   {"N", blr_sql_time}}));
        for (const auto& [index, table] : {std::pair{"T_A", "T"}, std::pair{"U_A", "U"}}) {
            Dyn dyn;
            ddl(dyn.begin()
                    .verb(vtd__dyn_def_idx, index)
                    .verb(vtd__dyn_rel_name, table)
                    .verb(vtd__dyn_fld_name, "A")
                    .end()
                    .end());
        }
        ddl(selectable_procedure());
        Dyn generator;
        ddl(generator.begin().verb(vtd__dyn_def_generator, "G1").end().end());
        open_cursor_c1();
    }
    ~GenerateTest() override {
        if (cursor_symbol_)
            HSHD_remove(cursor_symbol_);
    }

    // A new statement with the text parsed and resolved (its tree in
    // tree).  Throws what a step posts.
    SqlStatement* resolve(std::string_view text, int dialect, SqlNode** tree) {
        SqlStatement* statement = statement_on(db_);
        DSQL_use_statement(statement);
        statement->client_dialect = static_cast<uint16_t>(dialect);
        statement->flags |= dialect <= 1 ? SQL_STMT_BLR_V4 : SQL_STMT_BLR_V5;
        statement->type = -1;
        SqlLexState state;
        SQLP_init_lexer(&state, text.data(), text.size(), 0);
        SqlParseOptions options;
        options.client_dialect = dialect;
        options.database_dialect = 3;
        SqlParseResult parsed;
        SQLP_parse(&state, options, &parsed);
        *tree = SEM_statement(statement, parsed.root, false);
        return statement;
    }

    // The request of a resolved tree, written into the statement's BLR
    // buffer.  Throws what generation posts.
    std::vector<uint8_t> emit(SqlStatement* statement, SqlNode* tree) {
        BLR_open_buffer(statement, statement->pool);
        BLR_emit_request(statement, tree);
        const std::span<const uint8_t> bytes = BLR_finish_buffer(statement);
        return {bytes.begin(), bytes.end()};
    }

    // The statement as preparation leaves it: parsed, resolved and written
    // (the bytes in blr).  With old_structure the request is written as for
    // an on-disk structure older than version 8 (the catalogue is read as
    // it is: the lookups keep their requests for the database's own).
    SqlStatement* generate(std::string_view text, int dialect, std::vector<uint8_t>* blr, bool old_structure = false) {
        SqlNode* tree = nullptr;
        SqlStatement* statement = resolve(text, dialect, &tree);
        SqlDatabase* database = statement->database;
        const uint16_t flags = database->flags;
        if (old_structure)
            database->flags |= SQL_DB_OLD_STRUCTURE;
        auto restore = make_scope_guard([&] { database->flags = flags; });
        *blr = emit(statement, tree);
        return statement;
    }

    // 0, or the engine's primary code compiling the request (its texts in
    // compile_text).
    QEL_LONG compile(const std::vector<uint8_t>& blr) {
        QEL_STATUS local[QEL_STATUS_LENGTH] = {};
        qel_req_handle request = 0;
        QEL_LONG code = 0;
        {
            SqlOutsideEngine outside;
            code = qel_compile_request(local, &db_, &request, static_cast<uint16_t>(blr.size()),
                                       reinterpret_cast<const char*>(blr.data()));
            if (request)
                qel_release_request(local, &request);
        }
        compile_text = code ? status_vector_text(local) : std::string();
        return code;
    }

    // The case's expected lines as generation and the engine now give them.
    std::string generate_text(std::string_view text, int dialect, bool old_structure = false) {
        for (QEL_STATUS& word : status_)
            word = 0;
        std::vector<uint8_t> blr;
        try {
            generate(text, dialect, &blr, old_structure);
        } catch (const status_exception&) {
            return "ERROR[" + status_clusters(status_) + "]\n";
        }
        std::string out = listed_blr(blr);
        if (status_[0] == 1 && status_[2] != STATUS_ARG_END)
            out += "WARN[" + status_clusters(status_) + "]\n";
        const QEL_LONG code = compile(blr);
        out += code ? "compile failed: " + escaped(compile_text) + "\n" : "compiled\n";
        return out;
    }

    std::string compile_text;
    // The client cursor C1: SELECT A, B FROM T FOR UPDATE, generated (its
    // request is not compiled), named by a cursor symbol of the database.
    SqlStatement* cursor_ = nullptr;

private:
    void open_cursor_c1() {
        std::vector<uint8_t> blr;
        cursor_ = generate("SELECT A, B FROM T FOR UPDATE", 3, &blr);
        constexpr std::string_view kName = "C1";
        auto* symbol = static_cast<SqlSymbol*>(ALLD_allocate_zeroed(sizeof(SqlSymbol) + kName.size(), kSqlBlockSymbol));
        symbol->database = cursor_->database;
        std::memcpy(symbol->name_copy, kName.data(), kName.size());
        symbol->name = symbol->name_copy;
        symbol->length = static_cast<uint16_t>(kName.size());
        symbol->type = SqlSymbolType::cursor;
        symbol->object = cursor_;
        HSHD_add_symbol(symbol);
        cursor_symbol_ = symbol;
    }

    SqlSymbol* cursor_symbol_ = nullptr;
};

}  // namespace Kolvane::test
