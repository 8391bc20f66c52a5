// sem_pass_test.cpp: what the resolved trees of the data files do not
// show: the types "?" markers give their message parameters, the link
// from the streams of an aggregated query to its aggregate context, and
// positioned statements on a client's named cursor.
#include <gtest/gtest.h>

#include <cstring>

#include "common/memory/scope_guard.h"
#include "sql/base/symbols.h"
#include "tests/sql/semantic/semantic_fixture.h"

namespace Kolvane::test {
namespace {

const SqlParameter* parameter_of_index(const SqlStatement& statement, uint16_t index) {
    for (const SqlParameter* parameter = statement.send ? statement.send->first : nullptr; parameter;
         parameter = parameter->next_ordered) {
        if (parameter->index == index)
            return parameter;
    }
    return nullptr;
}

// The type a "?" is given is the type its message parameter carries, and
// what the marker was typed from is kept with it.
TEST(SemanticParameters, MessageParameterTakesTheMarkersType) {
    SqlLayerScope layer;
    SemanticCatalogue catalogue;
    struct Case {
        const char* text;
        uint16_t index;
        uint16_t dtype;
        uint16_t length;
        bool has_model;
    };
    const Case cases[] = {
        {"SELECT A FROM T WHERE A = ?", 1, DT_INTEGER, 4, true},
        {"SELECT A FROM T WHERE ? = B", 1, DT_VARCHAR, 12, true},
        {"SELECT K FROM S WHERE K LIKE ?", 1, DT_VARCHAR, 7, true},            // CHAR(5): 5 + 2
        {"SELECT A FROM T WHERE A STARTING WITH ?", 1, DT_VARCHAR, 32, true},  // not text
        {"SELECT A FROM T WHERE A BETWEEN 1 AND ? + 1", 1, DT_INTEGER, 4, true},
        {"SELECT FIRST ? A FROM T", 1, DT_BIGINT, 8, false},
        {"INSERT INTO T (A, B) VALUES (?, ?)", 2, DT_VARCHAR, 12, true},
        {"SELECT TWICE(?) FROM T", 1, DT_INTEGER, 4, true},
        {"SELECT COALESCE(?, A) FROM T", 1, DT_INTEGER, 4, false},
        {"EXECUTE PROCEDURE P ?", 1, DT_INTEGER, 4, false},
        {"SELECT Y FROM P(?)", 1, DT_INTEGER, 4, false},
    };
    for (const Case& one : cases) {
        SqlStatement statement{};
        statement.client_dialect = 3;
        ASSERT_NO_THROW(resolve_into(&statement, one.text, 3)) << one.text << status_clusters(layer.status);
        const SqlParameter* parameter = parameter_of_index(statement, one.index);
        ASSERT_NE(parameter, nullptr) << one.text;
        EXPECT_EQ(parameter->internal.dtype, one.dtype) << one.text;
        EXPECT_EQ(parameter->internal.length, one.length) << one.text;
        EXPECT_TRUE(parameter->internal.flags & SQL_DESC_NULLABLE) << one.text;
        EXPECT_EQ(parameter->references[1] != nullptr, one.has_model) << one.text;
        const auto* marker = static_cast<const SqlNode*>(parameter->references[0]);
        ASSERT_NE(marker, nullptr) << one.text;
        EXPECT_EQ(marker->descriptor.dtype, one.dtype) << one.text;
    }
}

const SqlQueryContext* context_of(const SqlNode* ref) {
    return static_cast<const SqlQueryContext*>(ref->children()[0].record);
}

// Every stream of an aggregated query, joined ones included, names the
// aggregate context as its parent; the streams of a sub-query and of a
// plain query have none.
TEST(SemanticAggregates, InnerStreamsKnowTheirAggregate) {
    SqlLayerScope layer;
    SemanticCatalogue catalogue;
    SqlStatement statement{};
    statement.client_dialect = 3;
    const SqlNode* rse = resolve_into(&statement,
                                      "SELECT T.A, COUNT(*) FROM T JOIN U ON T.A = U.A LEFT JOIN S ON S.K = T.B "
                                      "WHERE EXISTS (SELECT 1 FROM V) GROUP BY T.A",
                                      3);
    const SqlNode* aggregate = rse->children()[0].node->children()[0].node;
    ASSERT_EQ(aggregate->kind, SqlNodeKind::node_aggregate);
    const SqlQueryContext* parent = context_of(aggregate->children()[0].node);
    const SqlNode* inner = aggregate->children()[2].node;
    const SqlNode* outer_join = inner->children()[0].node->children()[0].node;
    ASSERT_EQ(outer_join->kind, SqlNodeKind::node_join);
    const SqlNode* inner_join = outer_join->children()[0].node;
    ASSERT_EQ(inner_join->kind, SqlNodeKind::node_join);
    for (const SqlNode* ref :
         {inner_join->children()[0].node, inner_join->children()[2].node, outer_join->children()[2].node})
        EXPECT_EQ(context_of(ref)->parent, parent) << stream_text(context_of(ref));
    const SqlNode* exists = inner->children()[1].node;
    ASSERT_EQ(exists->kind, SqlNodeKind::node_exists);
    EXPECT_EQ(context_of(exists->children()[0].node->children()[0].node->children()[0].node)->parent, nullptr);

    SqlStatement plain{};
    plain.client_dialect = 3;
    const SqlNode* ungrouped = resolve_into(&plain, "SELECT A FROM T", 3);
    EXPECT_EQ(context_of(ungrouped->children()[0].node->children()[0].node)->parent, nullptr);
}

// A client's SELECT FOR UPDATE of T, open under the cursor name C1, with
// the DB_KEY and record-version parameters its request returns.
class NamedCursor {
public:
    explicit NamedCursor(SqlDatabase* database) {
        statement.database = database;
        statement.type = static_cast<int32_t>(SqlStatementType::STMT_SELECT_FOR_UPDATE);
        dbkey = row_parameter(8);
        version = row_parameter(4);
        statement.dbkey = &dbkey;
        statement.record_version = &version;
        symbol_ = static_cast<SqlSymbol*>(ALLD_allocate_zeroed(sizeof(SqlSymbol) + 2, kSqlBlockNode));
        symbol_->database = database;
        std::memcpy(symbol_->name_copy, "C1", 3);
        symbol_->name = symbol_->name_copy;
        symbol_->length = 2;
        symbol_->type = SqlSymbolType::cursor;
        symbol_->object = &statement;
        HSHD_add_symbol(symbol_);
    }
    ~NamedCursor() { HSHD_remove(symbol_); }
    NamedCursor(const NamedCursor&) = delete;
    NamedCursor& operator=(const NamedCursor&) = delete;

    SqlStatement statement{};
    SqlParameter dbkey{};
    SqlParameter version{};

private:
    static SqlParameter row_parameter(uint16_t length) {
        SqlParameter parameter{};
        parameter.internal.dtype = DT_CHAR;
        parameter.internal.sub_type = 1;
        parameter.internal.length = length;
        parameter.relation_name = SQLSTR_from_text("T");
        return parameter;
    }
    SqlSymbol* symbol_ = nullptr;
};

// WHERE CURRENT OF a client cursor: the statement depends on the cursor's
// statement and finds its row by a DB_KEY (and record version) parameter
// of its own, filled from the cursor's; a cursor that is no SELECT FOR
// UPDATE of the table is refused, an unknown one too.
TEST(SemanticCursors, PositionedStatementsOnANamedCursor) {
    SqlLayerScope layer;
    SemanticCatalogue catalogue;
    enum class Setup { normal, old_structure, not_for_update, no_version };
    struct Case {
        const char* text;
        Setup setup;
        const char* expected;  // the tree and "type N", or the error
    };
    const std::string row = "(eql (dbkey (stream T#0)) ?0<1,8,1>)";
    const std::string version = "(eql (record_version (stream T#0)) ?0<1,4,1>)";
    const std::string query = "(rse (list (stream T#0)) (and " + row + " " + version + ") - - - - - - - -)";
    const std::string update = "(modify (stream T#0) (stream T#0) (list (assignment ?1<9,4> T#0.A)) " + query +
                               ")\ntype 5";
    const std::string erase = "(erase (stream T#0) " + query + ")\ntype 6";
    const std::string old_erase = "(erase (stream T#0) (rse (list (stream T#0)) " + row + " - - - - - - - -))\ntype 6";
    const Case cases[] = {
        {"UPDATE T SET A = ? WHERE CURRENT OF C1", Setup::normal, update.c_str()},
        {"DELETE FROM T WHERE CURRENT OF C1", Setup::normal, erase.c_str()},
        {"DELETE FROM T WHERE CURRENT OF C1", Setup::old_structure, old_erase.c_str()},
        {"DELETE FROM T WHERE CURRENT OF C1", Setup::not_for_update, "ERROR[sqlerr -510 dsql_cursor_update_err]"},
        {"DELETE FROM T WHERE CURRENT OF C1", Setup::no_version, "ERROR[sqlerr -510 dsql_cursor_update_err]"},
        {"DELETE FROM U WHERE CURRENT OF C1", Setup::normal, "ERROR[sqlerr -510 dsql_cursor_update_err]"},
        {"DELETE FROM T WHERE CURRENT OF C2", Setup::normal, "ERROR[sqlerr -504 dsql_cursor_err]"},
    };
    for (const Case& one : cases) {
        SqlDatabase database = database_with_charset({});
        if (one.setup == Setup::old_structure)
            database.flags |= SQL_DB_OLD_STRUCTURE;
        NamedCursor cursor(&database);
        if (one.setup == Setup::not_for_update)
            cursor.statement.type = static_cast<int32_t>(SqlStatementType::STMT_SELECT);
        if (one.setup == Setup::no_version || one.setup == Setup::old_structure)
            cursor.statement.record_version = nullptr;
        SqlStatement statement{};
        statement.database = &database;
        statement.client_dialect = 3;
        for (QEL_STATUS& word : layer.status)
            word = 0;
        std::string got;
        try {
            got = resolved_text(resolve_into(&statement, one.text, 3));
            got += "\ntype " + std::to_string(statement.type);
        } catch (const status_exception&) {
            got = "ERROR[" + status_clusters(layer.status) + "]";
        }
        EXPECT_EQ(got, one.expected) << one.text;
        if (got.rfind("ERROR", 0) == 0) {
            EXPECT_EQ(statement.parent, nullptr) << one.text;
            continue;
        }
        EXPECT_EQ(statement.parent, &cursor.statement) << one.text;
        EXPECT_EQ(cursor.statement.dependants, &statement) << one.text;
        EXPECT_EQ(statement.parent_dbkey, &cursor.dbkey) << one.text;
        ASSERT_NE(statement.dbkey, nullptr) << one.text;
        EXPECT_EQ(statement.dbkey->message, statement.send) << one.text;
        EXPECT_EQ(statement.dbkey->internal.length, 8) << one.text;
        EXPECT_EQ(statement.record_version != nullptr, one.setup == Setup::normal) << one.text;
        EXPECT_EQ(statement.parent_record_version, one.setup == Setup::normal ? &cursor.version : nullptr) << one.text;
    }
}

}  // namespace
}  // namespace Kolvane::test
