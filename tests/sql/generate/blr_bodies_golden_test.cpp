// The golden cases of tests/sql/data/generate/bodies/*.txt: procedure and
// trigger bodies written as BLR and SET TRANSACTION written as its
// transaction parameter block, each checked by the engine.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "sql/generate/blr_procedures.h"
#include "sql/generate/blr_statements.h"
#include "sql/semantic/sem_ddl.h"
#include "tests/sql/generate/generate_fixture.h"
#include "tests/sql/generate/psql_fixture.h"

namespace Kolvane::test {
namespace {

namespace fs = std::filesystem;

// The files use generate_fixture.h's format.  What a case's lines hold:
//   CREATE PROCEDURE   the listing of the body's BLR, then "compiled" when
//                      the engine compiles it as a request
//   CREATE TRIGGER     the listing, then "defined" when the engine takes
//                      the trigger with that body (the commit reads it)
//   SET TRANSACTION    "tpb" and the block's bytes, then "started" when the
//                      engine starts a transaction with it
fs::path data_folder() { return fs::path(KO_TEST_SOURCE_DIR) / "tests/sql/data/generate/bodies"; }


bool is_trigger(const SqlNode* node) {
    return node->kind == SqlNodeKind::node_create_trigger || node->kind == SqlNodeKind::node_alter_trigger ||
           node->kind == SqlNodeKind::node_create_or_alter_trigger;
}

class BodyFiles : public GenerateTest, public ::testing::WithParamInterface<std::string> {
protected:
    // Besides generate_fixture.h's catalogue: exceptions E1, EXC_X and
    // exc_x (a quoted name).
    BodyFiles() {
        for (const char* name : {"E1", "EXC_X", "exc_x"}) {
            Dyn exception;
            ddl(exception.begin().verb(vtd__dyn_def_exception, name).text(vtd__dyn_xcp_msg, "raised").end().end());
        }
    }

    // The case's lines as generation and the engine now give them.
    std::string body_text(std::string_view text, int dialect) {
        for (QEL_STATUS& word : status_)
            word = 0;
        SqlStatement* statement = statement_on(db_);
        DSQL_use_statement(statement);
        statement->client_dialect = static_cast<uint16_t>(dialect);
        statement->flags |= dialect <= 1 ? SQL_STMT_BLR_V4 : SQL_STMT_BLR_V5;
        std::vector<uint8_t> bytes;
        SqlNode* root = nullptr;
        try {
            SqlLexState state;
            SQLP_init_lexer(&state, text.data(), text.size(), 0);
            SqlParseOptions options;
            options.client_dialect = dialect;
            SqlParseResult parsed;
            SQLP_parse(&state, options, &parsed);
            root = parsed.root;
            BLR_open_buffer(statement, statement->pool);
            if (root->kind == SqlNodeKind::node_set_transaction) {
                SEM_statement(statement, root, false);
                BLR_emit_transaction_options(statement, root);
            } else if (is_trigger(root)) {
                BLR_emit_trigger_body(statement, SEM_trigger_body(statement, root, nullptr));
            } else {
                BLR_emit_procedure_body(statement, SEM_procedure_body(statement, root));
            }
            const std::span<const uint8_t> written = BLR_finish_buffer(statement);
            bytes.assign(written.begin(), written.end());
        } catch (const status_exception&) {
            return "ERROR[" + status_clusters(status_) + "]\n";
        }
        if (root->kind == SqlNodeKind::node_set_transaction)
            return transaction_text(bytes);
        std::string out = listed_blr(bytes);
        if (is_trigger(root)) {
            const std::string refusal = commit_ddl(db_, trigger_dyn(root, bytes));
            return out + (refusal.empty() ? "defined\n" : "define failed: " + escaped(refusal) + "\n");
        }
        const QEL_LONG code = compile(bytes);
        return out + (code ? "compile failed: " + escaped(compile_text) + "\n" : "compiled\n");
    }

private:
    std::string transaction_text(const std::vector<uint8_t>& tpb) {
        std::string out = "tpb";
        for (const uint8_t byte : tpb)
            out += " " + std::to_string(byte);
        SqlOutsideEngine outside;
        QEL_STATUS local[QEL_STATUS_LENGTH] = {};
        qel_tr_handle transaction = 0;
        if (qel_start_transaction(local, &transaction, 1, &db_, static_cast<int16_t>(tpb.size()),
                                  reinterpret_cast<const char*>(tpb.data())))
            return out + "\nstart failed: " + escaped(status_vector_text(local)) + "\n";
        qel_commit_transaction(local, &transaction);
        return out + "\nstarted\n";
    }
};

TEST_P(BodyFiles, WritesAndIsTakenAsRecorded) {
    const fs::path file = data_folder() / GetParam();
    std::vector<SemanticCase> cases = read_cases(file);
    ASSERT_FALSE(cases.empty()) << file;
    const bool rewrite = std::getenv("KO_REWRITE_GOLDEN") != nullptr;
    for (SemanticCase& one : cases) {
        const std::string got = body_text(one.text, one.dialect);
        if (!refusal_expected(one)) {
            EXPECT_EQ(got.find(" failed: "), std::string::npos) << one.text << "\n" << got;
        }
        if (rewrite)
            one.expected = got;
        else
            EXPECT_EQ(got, one.expected) << one.text;
    }
    if (rewrite)
        write_cases(file, cases);
}

INSTANTIATE_TEST_SUITE_P(Data, BodyFiles, ::testing::ValuesIn(golden_files(data_folder())), [](const auto& info) {
    std::string name = info.param.substr(0, info.param.find('.'));
    std::replace(name.begin(), name.end(), '-', '_');
    return name;
});

}  // namespace
}  // namespace Kolvane::test
