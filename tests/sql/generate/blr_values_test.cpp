// blr_values_test.cpp: value nodes the golden files cannot reach from SQL
// text over the test catalogue (VALUE of a domain, external functions,
// fields of an old-dialect client reached by stored BLR, kinds generation
// does not know), written from trees built here.
#include "sql/generate/blr_values.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/errors/exceptions.h"
#include "sql/base/node_make.h"
#include "sql/base/records.h"
#include "sql/base/sql_context.h"
#include "sql/base/sql_strings.h"
#include "sql/generate/blr_writer.h"
#include "sql/semantic/catalog.h"
#include "sql/semantic/query_context.h"
#include "tests/sql/lexer/lexer_fixture.h"

namespace Kolvane::test {
namespace {

using Bytes = std::vector<uint8_t>;

class BlrValuesTest : public ::testing::Test {
protected:
    BlrValuesTest() {
        statement_.client_dialect = 3;
        relation_.name = SQLSTR_from_text("T");
        relation_.id = 130;
        context_.relation = &relation_;
        context_.number = 2;
        field_.name = SQLSTR_from_text("D");
        field_.id = 4;
        field_.dtype = DT_BIGINT;
        field_.length = 8;
    }

    // The bytes of one value, or the status clusters it posts.
    std::string written(SqlNode* node) {
        for (QEL_STATUS& word : layer_.status)
            word = 0;
        BLR_open_buffer(&statement_, SQL_context()->default_pool);
        std::string out;
        try {
            BLR_emit_value(&statement_, node);
            for (const uint8_t byte : BLR_written(&statement_))
                out += (out.empty() ? "" : " ") + std::to_string(byte);
        } catch (const status_exception&) {
            out = "ERROR[" + status_clusters(layer_.status) + "]";
        }
        BLR_close_buffer(&statement_);
        return out;
    }

    SqlNode* field_ref() { return NODE_make_field_ref(&context_, false, &field_, nullptr); }

    SqlLayerScope layer_;
    SqlStatement statement_{};
    SqlRelation relation_{};
    SqlQueryContext context_{};
    SqlField field_{};
};

std::string bytes_text(const Bytes& bytes) {
    std::string out;
    for (const uint8_t byte : bytes)
        out += (out.empty() ? "" : " ") + std::to_string(byte);
    return out;
}

// A field by id in a request, by name in stored BLR; an old-dialect
// client cannot read a BIGINT, DATE or TIME column through either.
TEST_F(BlrValuesTest, FieldsByIdOrNameAndTheClientDialect) {
    EXPECT_EQ(written(field_ref()), bytes_text({blr_fid, 2, 4, 0}));
    SqlNode view;
    view.kind = SqlNodeKind::node_create_view;
    statement_.ddl_node = &view;
    EXPECT_EQ(written(field_ref()), bytes_text({blr_field, 2, 1, 'D'}));
    SqlNode* context_ref = NODE_new(SqlNodeKind::node_context_ref, 1);
    context_ref->set_record(0, &context_);
    EXPECT_EQ(written(context_ref), bytes_text({blr_relation, 1, 'T', 2}));
    statement_.ddl_node = nullptr;
    EXPECT_EQ(written(context_ref), bytes_text({blr_rid, 130, 0, 2}));
    statement_.client_dialect = 1;
    EXPECT_EQ(written(field_ref()), "ERROR[sqlerr -804 dsql_datatype_err sql_dialect_datatype_unsupport 1 BIGINT]");
}

// VALUE stands for the domain's value only inside a domain definition.
TEST_F(BlrValuesTest, DomainValueOnlyInADomain) {
    SqlNode* value = NODE_new(SqlNodeKind::node_domain_value, 0);
    EXPECT_EQ(written(value), "ERROR[sqlerr -901 dsql_domain_err]");
    for (const SqlNodeKind kind : {SqlNodeKind::node_create_domain, SqlNodeKind::node_alter_domain}) {
        SqlNode domain;
        domain.kind = kind;
        statement_.ddl_node = &domain;
        EXPECT_EQ(written(value), bytes_text({blr_fid, 0, 0, 0}));
    }
    statement_.ddl_node = nullptr;
}

TEST_F(BlrValuesTest, FunctionCallsCountTheirArguments) {
    SqlFunction function{};
    function.name = SQLSTR_from_text("TWICE   ");
    SqlNode* call = NODE_new(SqlNodeKind::node_function_call, 2);
    call->set_record(0, &function);
    SqlNode* arguments = NODE_new(SqlNodeKind::node_list, 2);
    arguments->set_node(0, NODE_make_integer_constant(3));
    arguments->set_node(1, field_ref());
    call->set_node(1, arguments);
    EXPECT_EQ(written(call), bytes_text({blr_function, 5, 'T', 'W', 'I', 'C', 'E', 2, blr_literal, blr_long, 0, 3, 0, 0,
                                         0, blr_fid, 2, 4, 0}));
    call->set_empty(1);
    EXPECT_EQ(written(call), bytes_text({blr_function, 5, 'T', 'W', 'I', 'C', 'E', 0}));
}

// Minus over a numeric constant is the negated literal; over anything
// else the negate verb.
TEST_F(BlrValuesTest, NegateFoldsOnlyNumericConstants) {
    struct Case {
        const char* name;
        SqlNode* operand;
        Bytes expected;
    };
    SqlNode* text = NODE_make_text_constant(SQLSTR_from_text("5"), 0);
    const Case cases[] = {
        {"integer", NODE_make_integer_constant(5), {blr_literal, blr_long, 0, 0xFB, 0xFF, 0xFF, 0xFF}},
        {"scaled",
         NODE_make_constant(SQLSTR_from_text("0.5"), SqlConstantKind::bigint),
         {blr_literal, blr_long, 0xFF, 0xFB, 0xFF, 0xFF, 0xFF}},
        {"double",
         NODE_make_constant(SQLSTR_from_text("2E1"), SqlConstantKind::double_text),
         {blr_literal, blr_double, 4, 0, '-', '2', 'E', '1'}},
        {"text", text, {blr_negate, blr_literal, blr_text2, 0, 0, 1, 0, '5'}},
        {"column", field_ref(), {blr_negate, blr_fid, 2, 4, 0}},
    };
    for (const Case& one : cases) {
        SqlNode* negate = NODE_new(SqlNodeKind::node_negate, 1);
        negate->set_node(0, one.operand);
        EXPECT_EQ(written(negate), bytes_text(one.expected)) << one.name;
    }
}

// Kinds that are no values, and a value slot left empty, are refused as
// an internal error (the request is then dropped with its buffer).
TEST_F(BlrValuesTest, UnknownKindsAreInternalErrors) {
    for (const SqlNodeKind kind :
         {SqlNodeKind::node_order_item, SqlNodeKind::node_select_expression, SqlNodeKind::node_collate}) {
        const SqlNodeKindInfo* info = SQLNODE_kind_info(static_cast<int32_t>(kind));
        ASSERT_NE(info, nullptr);
        SqlNode* node = NODE_new(kind, static_cast<uint16_t>(info->least));
        EXPECT_EQ(written(node), "ERROR[sqlerr -901 dsql_internal_err expression_eval_err]") << info->name;
    }
    SqlNode* add = NODE_new(SqlNodeKind::node_add, 2);
    add->set_node(0, field_ref());
    EXPECT_EQ(written(add), "ERROR[sqlerr -901 dsql_internal_err expression_eval_err]");
}

}  // namespace
}  // namespace Kolvane::test
