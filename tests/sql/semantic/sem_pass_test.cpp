// sem_pass_test.cpp: what the resolved trees of the data files do not
// show: the types "?" markers give their message parameters, and the link
// from the streams of an aggregated query to its aggregate context.
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace Kolvane::test
