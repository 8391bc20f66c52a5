// sem_ddl_test.cpp: the entries DDL generation calls, where the data files
// cannot show what they leave behind: the numbers of a body's variables,
// the relation being defined kept apart from the cache, an ALTER TRIGGER
// body over the relation it is given, and VALUE typed by the domain.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>

#include "tests/sql/semantic/semantic_fixture.h"

namespace Kolvane::test {
namespace {

SqlNode* parse(std::string_view text) {
    SqlLexState state;
    SQLP_init_lexer(&state, text.data(), text.size(), 0);
    SqlParseOptions options;
    options.client_dialect = 3;
    options.database_dialect = 3;
    SqlParseResult parsed;
    SQLP_parse(&state, options, &parsed);
    return parsed.root;
}

// Every variable of a resolved tree by name, with its four numbers.
void collect_variables(const SqlNode* node, std::map<std::string, std::string>* out) {
    if (!node)
        return;
    if (node->kind == SqlNodeKind::node_variable) {
        const auto* variable = static_cast<const SqlVariable*>(node->children()[0].record);
        std::string numbers;
        for (int16_t number : variable->numbers)
            numbers += (numbers.empty() ? "" : ",") + std::to_string(number);
        (*out)[std::string(variable->name->view())] = numbers;
        return;
    }
    for (const SqlChild& slot : node->slots()) {
        if (slot.type == SqlChildType::node)
            collect_variables(slot.node, out);
    }
}

class SemanticDefinitions : public ::testing::Test {
protected:
    SqlLayerScope layer;
    SemanticCatalogue catalogue;
    SqlStatement statement{};

    void SetUp() override { statement.client_dialect = 3; }
};

// Inputs are message 0's parameters, outputs message 1's (field 2n, its
// null indicator after it); a procedure's locals are numbered after its
// outputs, a trigger's from 0.
TEST_F(SemanticDefinitions, BodyVariablesCarryTheirNumbers) {
    struct Case {
        const char* text;
        std::map<std::string, std::string> numbers;  // kind, number, message, field
    };
    const Case cases[] = {
        {"CREATE PROCEDURE PR (A INTEGER, B INTEGER) RETURNS (C INTEGER, D INTEGER) AS "
         "DECLARE VARIABLE V INTEGER; DECLARE VARIABLE W INTEGER; "
         "BEGIN C = A; D = B; V = W; END",
         {{"A", "0,0,0,0"}, {"B", "0,1,0,2"}, {"C", "1,0,1,0"}, {"D", "1,1,1,2"}, {"V", "2,2,0,0"}, {"W", "2,3,0,0"}}},
        {"CREATE PROCEDURE PR RETURNS (C INTEGER) AS DECLARE VARIABLE V INTEGER; BEGIN C = V; END",
         {{"C", "1,0,1,0"}, {"V", "2,1,0,0"}}},
        {"CREATE TRIGGER TR FOR T BEFORE INSERT AS DECLARE VARIABLE V INTEGER; DECLARE VARIABLE W INTEGER; "
         "BEGIN V = W; END",
         {{"V", "2,0,0,0"}, {"W", "2,1,0,0"}}},
    };
    for (const Case& one : cases) {
        SqlStatement fresh{};
        fresh.client_dialect = 3;
        SqlNode* definition = parse(one.text);
        const SqlNode* body = definition->kind == SqlNodeKind::node_create_trigger
                                  ? SEM_trigger_body(&fresh, definition, nullptr)
                                  : SEM_procedure_body(&fresh, definition);
        std::map<std::string, std::string> got;
        collect_variables(body, &got);
        EXPECT_EQ(got, one.numbers) << one.text;
    }
}

// ALTER TABLE adds its columns to a copy: the cached relation other
// statements read keeps its columns.
TEST_F(SemanticDefinitions, AlteredRelationLeavesTheCacheAlone) {
    SqlRelation* cached = CATALOG_relation(&statement, "T");
    ASSERT_NE(cached, nullptr);
    SqlRelation* defined = SEM_define_relation(&statement, "T", cached);
    EXPECT_NE(defined, cached);
    EXPECT_EQ(statement.relation_defined, defined);
    SqlField added{};
    added.name = SQLSTR_from_text("F");
    added.dtype = DT_INTEGER;
    added.length = 4;
    const SqlField* copy = SEM_define_column(&statement, &added);
    EXPECT_NE(copy, &added);
    EXPECT_EQ(copy->relation, defined);
    auto names = [](const SqlRelation* relation) {
        std::string out;
        for (const SqlField* field = relation->fields; field; field = field->next)
            out += std::string(field->name->view()) + " ";
        return out;
    };
    EXPECT_EQ(names(cached), "A B C ");
    EXPECT_EQ(names(defined), "A B C F ");
    EXPECT_EQ(copy->id, 3);
    // A new table starts empty and is flagged new.
    SqlRelation* fresh = SEM_define_relation(&statement, "X", nullptr);
    EXPECT_EQ(fresh->fields, nullptr);
    EXPECT_TRUE(fresh->flags & SQL_REL_NEW);
}

// ALTER TRIGGER names no table: the body reads the relation DDL
// generation found for the trigger, with the streams of the type the
// ALTER gives, else of the type the catalogue holds.
TEST_F(SemanticDefinitions, AlterTriggerBodyReadsTheRelationGiven) {
    SqlNode* definition = parse("ALTER TRIGGER TR BEFORE UPDATE AS BEGIN NEW.B = OLD.B; END");
    SqlRelation* relation = CATALOG_relation(&statement, "T");
    const SqlNode* body = SEM_trigger_body(&statement, definition, relation);
    EXPECT_EQ(resolved_text(body), "(list (assignment OLD#0.B NEW#1.B))");
    EXPECT_EQ(statement.ddl_node, definition);
    // Without a type both streams are there.
    SqlStatement untyped{};
    untyped.client_dialect = 3;
    SqlNode* without_type = parse("ALTER TRIGGER TR AS BEGIN NEW.A = OLD.A; END");
    EXPECT_EQ(resolved_text(SEM_trigger_body(&untyped, without_type, relation)), "(list (assignment OLD#0.A NEW#1.A))");
    // The type the catalogue holds for it decides, unless the ALTER gives one.
    SqlStatement stored{};
    stored.client_dialect = 3;
    EXPECT_EQ(resolved_text(SEM_trigger_body(&stored, parse("ALTER TRIGGER TR AS BEGIN NEW.A = 1; END"), relation,
                                             kSemTriggerBeforeInsert)),
              "(list (assignment 1 NEW#1.A))");
    EXPECT_THROW(SEM_trigger_body(&stored, without_type, relation, kSemTriggerBeforeInsert), status_exception);
    SqlStatement given{};
    given.client_dialect = 3;
    EXPECT_EQ(resolved_text(SEM_trigger_body(&given, definition, relation, kSemTriggerAfterDelete)),
              "(list (assignment OLD#0.B NEW#1.B))");
}

// An ALTER DOMAIN's CHECK: VALUE has the type of the domain DDL generation
// looked up, and only while that CHECK is resolved.
TEST_F(SemanticDefinitions, ValueTakesTheDomainType) {
    SqlField domain{};
    domain.name = SQLSTR_from_text("DD");
    domain.dtype = DT_DATE;
    domain.length = 4;
    SqlNode* alter = parse("ALTER DOMAIN DD ADD CHECK (EXTRACT(MONTH FROM VALUE) < 13)");
    SqlNode* check = alter->children()[1].node->children()[0].node;
    ASSERT_EQ(check->kind, SqlNodeKind::node_check_constraint);
    const SqlNode* resolved = SEM_domain_check(&statement, check->children()[4].node, &domain);
    const SqlNode* value = resolved->children()[0].node->children()[1].node;
    EXPECT_EQ(value->kind, SqlNodeKind::node_domain_value);
    EXPECT_EQ(value->descriptor.dtype, DT_DATE);
    EXPECT_EQ(SEM_state(&statement)->domain, nullptr);
    for (QEL_STATUS& word : layer.status)
        word = 0;
    domain.dtype = DT_INTEGER;
    EXPECT_THROW(SEM_domain_check(&statement, check->children()[4].node, &domain), status_exception);
    EXPECT_EQ(status_clusters(layer.status), "sqlerr -105 extract_input_mismatch");
}

// DDL generation lists a view's base relations from the contexts its
// query left on the stack: the streams of its FROM, most recent first,
// numbered from 1, since context 0 of a stored view stands for the view
// (a sub-query's streams are its own and popped with it, though they keep
// their numbers).
TEST_F(SemanticDefinitions, ViewQueryLeavesItsStreams) {
    SqlNode* view =
        parse("CREATE VIEW W AS SELECT T.A, X.D FROM T JOIN U X ON T.A = X.A WHERE EXISTS (SELECT * FROM S)");
    SEM_view_query(&statement, view);
    std::string streams;
    for (const SqlStackCell* cell = SEM_state(&statement)->contexts; cell; cell = cell->next)
        streams += stream_text(static_cast<const SqlQueryContext*>(cell->object)) + " ";
    EXPECT_EQ(streams, "X#2 T#1 ");
    EXPECT_EQ(statement.ddl_node, view);
}

// An entry handed a node of another kind refuses it, never reading
// children the node does not have.
TEST_F(SemanticDefinitions, EntriesRefuseNodesOfAnotherKind) {
    SqlNode* table = parse("ALTER TABLE T ADD CHECK (A > 0)");
    SqlNode* constraint = table->children()[1].node->children()[0].node;  // node_constraint around the CHECK
    SqlNode* view = parse("CREATE VIEW W AS SELECT A FROM T");
    SEM_define_relation(&statement, "T", CATALOG_relation(&statement, "T"));
    const std::function<void()> misuses[] = {
        [&] { SEM_check_condition(&statement, constraint, nullptr); },
        [&] { SEM_trigger_body(&statement, view, nullptr); },
        [&] { SEM_procedure_body(&statement, view); },
        [&] { SEM_view_query(&statement, constraint); },
        [&] { SEM_computed_value(&statement, constraint); },
    };
    for (const auto& misuse : misuses) {
        for (QEL_STATUS& word : layer.status)
            word = 0;
        EXPECT_THROW(misuse(), status_exception);
        EXPECT_NE(status_clusters(layer.status).find("INTERNAL"), std::string::npos) << status_clusters(layer.status);
    }
}

}  // namespace
}  // namespace Kolvane::test
