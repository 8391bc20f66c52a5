// index_matching_test.cpp: how one stream's records are found: conjuncts
// matched to indices (equalities, ranges, STARTING WITH, LIKE, IS NULL,
// compound keys, descending keys), inversions that intersect or unite
// index retrievals, conjuncts no index can serve, navigation for an order,
// and plans that name indices; each checked on the built inversion and on
// the access-path bytes.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/engine/requests/optimizer/optimizer_fixture.h"

using namespace Kolvane;
using namespace Kolvane::test::optz;

namespace {

constexpr uint8_t kBoolean = 8;
constexpr uint8_t kIndexed = 2;
constexpr uint8_t kSequential = 4;
constexpr uint8_t kNavigational = 3;
constexpr uint8_t kSort = 6;

struct IndexSpec {
    std::string name;
    std::vector<uint16_t> fields;
    uint8_t flags = 0;
    float selectivity = 0.01f;
};

// Columns of every relation here: A, B, C integers (ids 0 to 2), NAME CHAR(10) (3).
std::vector<Column> columns() {
    return {integer_column("A"), integer_column("B"), integer_column("C"), char_column("NAME", 10)};
}

struct MatchCase {
    const char* what;
    std::vector<IndexSpec> indices;
    Bytes boolean;    // over context 0
    Bytes inversion;  // access-path bytes of the inversion; empty: a sequential read
    std::function<void(const TreeNode*)> check;  // on the inversion (may be empty)
};

class IndexMatching : public OptimizerTest {};

TEST_F(IndexMatching, ConjunctsFindTheirIndices) {
    const Bytes a = fid(0, 0), b = fid(0, 1), c = fid(0, 2), name_field = fid(0, 3);
    const MatchCase cases[] = {
        {"equality", {{"IA", {0}}}, eql(a, literal(1)), index_item("IA"),
         [](const TreeNode* inversion) {
             const IndexRetrieval* r = retrieval_of(inversion);
             ASSERT_NE(r, nullptr);
             EXPECT_EQ(r->flags, IRF_EQUALITY);
             EXPECT_EQ(r->lower_count, 1);
             EXPECT_EQ(r->upper_count, 1);
             EXPECT_EQ(literal_value(r->values[0]), 1);
             EXPECT_EQ(r->values[0], r->values[1]);
         }},
        {"range of two comparisons", {{"IA", {0}}},
         both(binary(blr_gtr, a, literal(5)), binary(blr_lss, a, literal(10))), index_item("IA"),
         [](const TreeNode* inversion) {
             const IndexRetrieval* r = retrieval_of(inversion);
             ASSERT_NE(r, nullptr);
             EXPECT_EQ(r->flags, 0);
             EXPECT_EQ(literal_value(r->values[0]), 5);
             EXPECT_EQ(literal_value(r->values[1]), 10);
         }},
        {"value on the left reverses the comparison", {{"IA", {0}}}, binary(blr_gtr, literal(7), a),
         index_item("IA"),
         [](const TreeNode* inversion) {
             const IndexRetrieval* r = retrieval_of(inversion);
             ASSERT_NE(r, nullptr);
             EXPECT_EQ(r->lower_count, 0);
             EXPECT_EQ(r->upper_count, 1);
             EXPECT_EQ(literal_value(r->values[1]), 7);
         }},
        {"between", {{"IA", {0}}}, join({{blr_between}, a, literal(3), literal(4)}), index_item("IA"),
         [](const TreeNode* inversion) {
             const IndexRetrieval* r = retrieval_of(inversion);
             ASSERT_NE(r, nullptr);
             EXPECT_EQ(literal_value(r->values[0]), 3);
             EXPECT_EQ(literal_value(r->values[1]), 4);
         }},
        {"descending index takes a lower bound as its upper value", {{"IA", {0}, IDXF_DESCENDING}},
         binary(blr_gtr, a, literal(5)), index_item("IA"),
         [](const TreeNode* inversion) {
             const IndexRetrieval* r = retrieval_of(inversion);
             ASSERT_NE(r, nullptr);
             EXPECT_EQ(r->flags, IRF_DESCENDING);
             EXPECT_EQ(r->lower_count, 0);
             EXPECT_EQ(r->upper_count, 1);
             EXPECT_EQ(literal_value(r->values[1]), 5);
         }},
        {"compound key by its first segments", {{"IAB", {0, 1}}},
         both(eql(a, literal(1)), binary(blr_gtr, b, literal(5))), index_item("IAB"),
         [](const TreeNode* inversion) {
             const IndexRetrieval* r = retrieval_of(inversion);
             ASSERT_NE(r, nullptr);
             EXPECT_EQ(r->flags, IRF_PARTIAL);
             ASSERT_EQ(r->lower_count, 2);
             ASSERT_EQ(r->upper_count, 1);
             EXPECT_EQ(literal_value(r->values[0]), 1);
             EXPECT_EQ(literal_value(r->values[1]), 5);
             EXPECT_EQ(literal_value(r->values[2]), 1);
         }},
        {"compound key bound completely", {{"IAB", {0, 1}}}, both(eql(a, literal(1)), eql(b, literal(2))),
         index_item("IAB"),
         [](const TreeNode* inversion) {
             const IndexRetrieval* r = retrieval_of(inversion);
             ASSERT_NE(r, nullptr);
             EXPECT_EQ(r->flags, IRF_EQUALITY);
             EXPECT_EQ(r->lower_count, 2);
         }},
        {"second segment alone binds nothing", {{"IAB", {0, 1}}}, eql(b, literal(2)), {}, nullptr},
        {"a conjunct on a column without an index", {{"IA", {0}}}, eql(c, literal(2)), {}, nullptr},
        {"a comparison of two fields of the stream", {{"IA", {0}}}, eql(a, b), {}, nullptr},
        {"STARTING WITH", {{"INAME", {3}}}, binary(blr_starting, name_field, text("AB")), index_item("INAME"),
         [](const TreeNode* inversion) {
             const IndexRetrieval* r = retrieval_of(inversion);
             ASSERT_NE(r, nullptr);
             EXPECT_EQ(r->flags, IRF_STARTING);
             EXPECT_EQ(r->lower_count, 1);
             EXPECT_EQ(r->values[0], r->values[1]);
         }},
        {"STARTING WITH an empty text", {{"INAME", {3}}}, binary(blr_starting, name_field, text("")), {}, nullptr},
        {"LIKE with a fixed prefix", {{"INAME", {3}}}, binary(blr_like, name_field, text("AB%")),
         index_item("INAME"),
         [](const TreeNode* inversion) {
             const IndexRetrieval* r = retrieval_of(inversion);
             ASSERT_NE(r, nullptr);
             EXPECT_EQ(r->flags, IRF_STARTING);
             const auto* prefix = r->values[0]->descriptor();
             EXPECT_EQ(std::string(reinterpret_cast<const char*>(prefix->address), prefix->length), "AB");
         }},
        {"LIKE that begins with a wildcard", {{"INAME", {3}}}, binary(blr_like, name_field, text("%AB")), {},
         nullptr},
        {"IS NULL", {{"IA", {0}}}, join({{blr_missing}, a}), index_item("IA"),
         [](const TreeNode* inversion) {
             const IndexRetrieval* r = retrieval_of(inversion);
             ASSERT_NE(r, nullptr);
             EXPECT_EQ(r->flags, IRF_STARTING);
             ASSERT_EQ(r->lower_count, 1);
             EXPECT_EQ(r->values[0]->kind, node_null);
         }},
        {"AND over two indices", {{"IA", {0}, 0, 0.01f}, {"IB", {1}, 0, 0.02f}},
         both(eql(a, literal(1)), eql(b, literal(2))), join({{1}, index_item("IA"), index_item("IB")}),
         [](const TreeNode* inversion) {
             ASSERT_EQ(inversion->kind, node_bit_and);
             EXPECT_EQ(literal_value(retrieval_of(inversion->node(0))->values[0]), 1);
             EXPECT_EQ(literal_value(retrieval_of(inversion->node(1))->values[0]), 2);
         }},
        {"AND drops an index ten times worse", {{"IA", {0}, 0, 0.01f}, {"IB", {1}, 0, 0.5f}},
         both(eql(a, literal(1)), eql(b, literal(2))), index_item("IA"), nullptr},
        {"AND keeps a worse unique index", {{"IA", {0}, 0, 0.01f}, {"IB", {1}, IDXF_UNIQUE, 0.5f}},
         both(eql(a, literal(1)), eql(b, literal(2))), join({{1}, index_item("IA"), index_item("IB")}), nullptr},
        {"OR over two indices", {{"IA", {0}}, {"IB", {1}}}, either(eql(a, literal(1)), eql(b, literal(2))),
         join({{2}, index_item("IA"), index_item("IB")}),
         [](const TreeNode* inversion) {
             ASSERT_EQ(inversion->kind, node_bit_or);
             EXPECT_EQ(retrieval_of(inversion->node(0))->flags, IRF_EQUALITY);
         }},
        {"OR over one index twice", {{"IA", {0}}}, either(eql(a, literal(1)), eql(a, literal(2))),
         join({{2}, index_item("IA"), index_item("IA")}), nullptr},
        {"OR with a side no index serves", {{"IA", {0}}}, either(eql(a, literal(1)), eql(c, literal(2))), {},
         nullptr},
    };
    uint16_t id = 130;
    for (const MatchCase& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string relation_name = "T" + std::to_string(id - 129);
        RelationBlock* table = relation(id, relation_name, columns());
        for (const IndexSpec& spec : c.indices)
            index(table, spec.name, spec.fields, spec.flags, spec.selectivity);
        Compiled compiled;
        ASSERT_EQ(error_of([&] { compiled = compile(for_loop(rse({{id, 0}}, where(c.boolean)))); }), 0);
        ASSERT_EQ(compiled.loops.size(), 1u);
        const StreamBlock* top = compiled.loops[0];
        ASSERT_EQ(top->kind, StreamKind::boolean);
        const StreamBlock* retrieval = top->next;
        const Bytes expected =
            c.inversion.empty()
                ? join({{1, 2, kBoolean}, named(relation_name, kSequential), {0, 0}})
                : join({{1, 2, kBoolean}, named(relation_name, kIndexed), c.inversion, {0, 0}});
        EXPECT_EQ(describe(compiled), expected);
        if (c.inversion.empty()) {
            EXPECT_EQ(retrieval->kind, StreamKind::sequential);
        } else {
            ASSERT_EQ(retrieval->kind, StreamKind::indexed);
            if (c.check)
                c.check(retrieval->arguments[0].node);
        }
        ++id;
    }
}

// Every index a retrieval uses is a resource of the request, and the
// boolean keeps every conjunct (the index may return more than matches).
TEST_F(IndexMatching, RetrievalNotesTheIndexAndKeepsTheBoolean) {
    RelationBlock* table = relation(130, "T", columns());
    const uint8_t ia = index(table, "IA", {0});
    const Compiled compiled = compile(for_loop(rse({{130, 0}}, where(eql(fid(0, 0), literal(1))))));
    const StreamBlock* top = compiled.loops[0];
    ASSERT_EQ(top->kind, StreamKind::boolean);
    EXPECT_EQ(top->arguments[0].node->kind, node_eql);
    bool noted = false;
    for (const ResourceItem* item = compiled.scratch->resources; item; item = item->next)
        noted |= item->kind == ResourceKind::index && item->id == ia && item->relation == table;
    EXPECT_TRUE(noted);
}

TEST_F(IndexMatching, AnOrderIsDeliveredByWalkingAnIndex) {
    struct OrderCase {
        const char* what;
        uint16_t relation_id;
        uint8_t index_flags;
        uint8_t direction;  // blr_ascending or blr_descending
        bool navigated;
    };
    const OrderCase cases[] = {
        {"ascending index, ascending order", 130, 0, blr_ascending, true},
        {"ascending index, descending order", 131, 0, blr_descending, false},
        {"descending index, descending order", 132, IDXF_DESCENDING, blr_descending, true},
        {"a relation of the lowest ids", 16, 0, blr_ascending, false},
    };
    for (const OrderCase& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string relation_name = "R" + std::to_string(c.relation_id);
        RelationBlock* table = relation(c.relation_id, relation_name, columns());
        index(table, "IX" + std::to_string(c.relation_id), {0}, c.index_flags);
        const Bytes order = {blr_sort, 1, c.direction, blr_fid, 0, 0, 0};
        const Compiled compiled = compile(for_loop(rse({{c.relation_id, 0}}, order)));
        const StreamBlock* top = compiled.loops[0];
        if (c.navigated) {
            ASSERT_EQ(top->kind, StreamKind::navigational);
            const IndexRetrieval* walk = retrieval_of(top->arguments[0].node);
            ASSERT_NE(walk, nullptr);
            EXPECT_EQ(walk->lower_count + walk->upper_count, 0);
            EXPECT_EQ(describe(compiled),
                      join({named(relation_name, kNavigational), index_item("IX" + std::to_string(c.relation_id)),
                            {0}}));
            // L: the longest INTEGER key (8 bytes here) rounded up to 4.
            const auto key_length = static_cast<uint32_t>(top->arguments[2].number);
            EXPECT_EQ(key_length % 4, 0u);
            EXPECT_EQ(static_cast<uint32_t>(top->arguments[3].number), (2 * key_length + 47) & ~3u);
        } else {
            ASSERT_EQ(top->kind, StreamKind::sort);
            EXPECT_EQ(describe(compiled), join({{1, 2, kSort}, named(relation_name, kSequential), {0, 0}}));
        }
    }
}

// A range and an order over the same index: one walk, started and stopped
// at the range's bounds.
TEST_F(IndexMatching, NavigationStartsAtTheBounds) {
    RelationBlock* table = relation(130, "T", columns());
    index(table, "IA", {0});
    const Bytes clauses = join({where(binary(blr_geq, fid(0, 0), literal(3))), {blr_sort, 1, blr_ascending},
                                fid(0, 0)});
    const Compiled compiled = compile(for_loop(rse({{130, 0}}, clauses)));
    const StreamBlock* walk = unwrapped(compiled.loops[0]);
    ASSERT_EQ(walk->kind, StreamKind::navigational);
    const IndexRetrieval* bounds = retrieval_of(walk->arguments[0].node);
    ASSERT_EQ(bounds->lower_count, 1);
    EXPECT_EQ(literal_value(bounds->values[0]), 3);
    EXPECT_EQ(bounds->upper_count, 0);
}

TEST_F(IndexMatching, PlansNameTheIndicesToUse) {
    RelationBlock* table = relation(130, "T", columns());
    index(table, "IA", {0});
    index(table, "IB", {1});
    const Bytes a_is_1 = where(eql(fid(0, 0), literal(1)));
    const auto plan = [](const std::string& index_name) {
        return join({{blr_plan, blr_retrieve}, rid(130, 0), {blr_indices, 1}, name(index_name)});
    };
    // The plan's index serves the boolean.
    Compiled compiled;
    ASSERT_EQ(error_of([&] { compiled = compile(for_loop(rse({{130, 0}}, join({a_is_1, plan("IA")})))); }), 0);
    EXPECT_EQ(describe(compiled), join({{1, 2, kBoolean}, named("T", kIndexed), index_item("IA"), {0, 0}}));
    // An index the conjuncts cannot use.
    EXPECT_EQ(compile_error(for_loop(rse({{130, 0}}, join({a_is_1, plan("IB")})))), qel_index_unused);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(status()[3])), "IB");
    // A sequential plan keeps every index out.
    const Bytes sequential = join({{blr_plan, blr_retrieve}, rid(130, 0), {blr_sequential}});
    ASSERT_EQ(error_of([&] { compiled = compile(for_loop(rse({{130, 0}}, join({a_is_1, sequential})))); }), 0);
    EXPECT_EQ(describe(compiled), join({{1, 2, kBoolean}, named("T", kSequential), {0, 0}}));
    // A navigational plan walks its index for the order, even where another
    // index would serve the boolean, and is refused when there is no order
    // for the walk to deliver.
    const auto walk = [](const std::string& index_name) {
        return join({{blr_plan, blr_retrieve}, rid(130, 0), {blr_navigational}, name(index_name)});
    };
    const Bytes by_b = {blr_sort, 1, blr_ascending, blr_fid, 0, 1, 0};
    ASSERT_EQ(error_of([&] { compiled = compile(for_loop(rse({{130, 0}}, join({a_is_1, by_b, walk("IB")})))); }), 0);
    EXPECT_EQ(describe(compiled), join({{1, 2, kBoolean}, named("T", kNavigational), index_item("IB"), {0, 0}}));
    EXPECT_EQ(compile_error(for_loop(rse({{130, 0}}, join({a_is_1, walk("IB")})))), qel_index_unused);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(status()[3])), "IB");
}

}  // namespace

namespace {

// FOR T WHERE EXISTS (U WITH U.A = T.A): the sub-query reads U through its
// index with T's value, T's current record being there when it runs.
TEST_F(IndexMatching, ACorrelatedSubQueryUsesTheOuterValue) {
    relation(130, "T", columns());
    RelationBlock* u = relation(131, "U", columns());
    index(u, "IUA", {0});
    const Bytes exists = join({{blr_any}, rse({{131, 1}}, where(eql(fid(1, 0), fid(0, 0))))});
    const Compiled compiled = compile(for_loop(rse({{130, 0}}, where(exists))));
    ASSERT_EQ(compiled.loops.size(), 2u);
    // The access path lists the sources in the order they were made: the
    // sub-query's first.
    EXPECT_EQ(describe(compiled), join({{1, 2, kBoolean}, named("U", kIndexed), index_item("IUA"), {0, 0},
                                        {1, 2, kBoolean}, named("T", kSequential), {0, 0}}));
}

}  // namespace
