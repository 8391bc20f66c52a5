// blr_queries_test.cpp: what a SELECT's request leaves in the statement
// for the statements that depend on it (the row's db key and record
// version, the describe names of the select list), and a positioned
// UPDATE and DELETE over a cursor's row, compiled by the engine.
#include "sql/generate/blr_queries.h"

#include <gtest/gtest.h>

#include "sql/base/node_make.h"
#include "sql/base/sql_strings.h"
#include "sql/semantic/query_context.h"
#include "tests/sql/generate/generate_fixture.h"

namespace Kolvane::test {
namespace {

class BlrQueriesTest : public GenerateTest {};

std::string text_of(const SqlString* text) { return text ? std::string(text->view()) : "-"; }

// A cursor over one table keeps the row's db key and record version
// parameters; over two tables, or under DISTINCT, it keeps none.
TEST_F(BlrQueriesTest, OneTableCursorKeepsItsRowIdentity) {
    std::vector<uint8_t> blr;
    SqlStatement* cursor = generate("SELECT A FROM T FOR UPDATE", 3, &blr);
    ASSERT_NE(cursor->dbkey, nullptr);
    ASSERT_NE(cursor->record_version, nullptr);
    EXPECT_EQ(cursor->dbkey->internal.dtype, DT_CHAR);
    EXPECT_EQ(cursor->dbkey->internal.sub_type, 1);
    EXPECT_EQ(cursor->dbkey->internal.length, 8);
    EXPECT_EQ(cursor->record_version->internal.length, 4);
    EXPECT_EQ(text_of(cursor->dbkey->relation_name).substr(0, 1), "T");
    EXPECT_EQ(cursor->dbkey->index, 0) << "not described to the client";
    EXPECT_EQ(compile(blr), 0) << compile_text;

    EXPECT_EQ(generate("SELECT T.A FROM T, U", 3, &blr)->dbkey, nullptr);
    SqlStatement* distinct = generate("SELECT DISTINCT A FROM T", 3, &blr);
    EXPECT_EQ(distinct->dbkey, nullptr);
    EXPECT_EQ(distinct->receive->parameter_count, 3) << "A, its flag, end of rows";
}

// Each select-list item gets its describe names: column and relation,
// the AS alias, or the name of what computes it.
TEST_F(BlrQueriesTest, SelectListItemsAreNamed) {
    struct Case {
        const char* text;
        std::vector<std::string> names;  // field/alias/relation of each item
    };
    const Case cases[] = {
        {"SELECT A, B AS BEE, UPPER(B), CAST(A AS INTEGER), USER, RDB$DB_KEY, A + 1 FROM T",
         {"A/A/T", "B/BEE/T", "UPPER/UPPER/-", "CAST/CAST/-", "USER/USER/-", "DB_KEY/DB_KEY/T", "-/-/-"}},
        {"SELECT COUNT(*), MAX(A) AS M, B FROM T GROUP BY B", {"COUNT/COUNT/-", "MAX/M/-", "B/B/T"}},
        {"SELECT Y FROM P(0)", {"Y/Y/P"}},
    };
    for (const Case& one : cases) {
        std::vector<uint8_t> blr;
        SqlStatement* statement = generate(one.text, 3, &blr);
        std::vector<std::string> names;
        for (const SqlParameter* parameter = statement->receive->first; parameter;
             parameter = parameter->next_ordered) {
            if (!parameter->index)
                continue;
            auto trimmed = [](const SqlString* name) {
                std::string value = text_of(name);
                return value.substr(0, value.find_last_not_of(' ') + 1);
            };
            names.push_back(trimmed(parameter->field_name) + "/" + trimmed(parameter->alias_name) + "/" +
                            trimmed(parameter->relation_name));
        }
        EXPECT_EQ(names, one.names) << one.text;
    }
}

// The condition a positioned statement's query gets: its table's db key
// and record version equal to two parameters that carry the cursor's.
void tie_to_cursor_row(SqlStatement* statement, SqlNode* rse) {
    const SqlNode* streams = rse->children()[0].node;
    SqlNode* stream = streams->children()[0].node;
    auto marker = [&](uint16_t length) {
        SqlParameter* parameter = MESSAGE_add_parameter(statement->send, true, true, 0);
        parameter->internal = ValueDescriptor{};
        parameter->internal.dtype = DT_CHAR;
        parameter->internal.sub_type = 1;
        parameter->internal.length = length;
        SqlNode* node = NODE_new(SqlNodeKind::node_parameter, 2);
        node->set_integer(0, parameter->index);
        node->set_record(1, parameter);
        node->descriptor = parameter->internal;
        return node;
    };
    auto equal = [](SqlNode* left, SqlNode* right) {
        SqlNode* node = NODE_new(SqlNodeKind::node_eql, 2);
        node->set_node(0, left);
        node->set_node(1, right);
        return node;
    };
    SqlNode* dbkey = NODE_new(SqlNodeKind::node_dbkey, 1);
    dbkey->set_node(0, stream);
    SqlNode* version = NODE_new(SqlNodeKind::node_record_version, 1);
    version->set_node(0, stream);
    SqlNode* both = NODE_new(SqlNodeKind::node_and, 2);
    both->set_node(0, equal(dbkey, marker(8)));
    both->set_node(1, equal(version, marker(4)));
    rse->set_node(1, both);
}

TEST_F(BlrQueriesTest, PositionedUpdateAndDeleteCompile) {
    struct Case {
        const char* text;
        SqlStatementType type;
        size_t rse_slot;
        const char* statement_line;
    };
    const Case cases[] = {
        {"UPDATE T SET B = ?", SqlStatementType::STMT_UPDATE_CURSOR, 3, "blr_modify, 0, 1, "},
        {"DELETE FROM T", SqlStatementType::STMT_DELETE_CURSOR, 1, "blr_erase, 0,"},
    };
    for (const Case& one : cases) {
        SqlNode* tree = nullptr;
        SqlStatement* statement = resolve(one.text, 3, &tree);
        if (!statement->send) {
            statement->send = static_cast<SqlMessage*>(ALLD_allocate_zeroed(sizeof(SqlMessage), kSqlBlockMessage));
            statement->send->number = 0;
        }
        tie_to_cursor_row(statement, tree->children()[one.rse_slot].node);
        statement->type = static_cast<int32_t>(one.type);
        const std::vector<uint8_t> blr = emit(statement, tree);
        const std::string listed = listed_blr(blr);
        EXPECT_NE(listed.find("blr_record_version, 0,"), std::string::npos) << listed;
        EXPECT_NE(listed.find("blr_dbkey, 0,"), std::string::npos) << listed;
        EXPECT_NE(listed.find(one.statement_line), std::string::npos) << listed;
        EXPECT_EQ(compile(blr), 0) << one.text << "\n" << compile_text << "\n" << listed;
    }
}

}  // namespace
}  // namespace Kolvane::test
