// join_order_test.cpp: the join order the cost rules pick for three and five
// relations with and without indices, rivers of streams no relationship
// reaches joined by merge or cross, equalities derived across conjuncts,
// the limit on conjuncts, and the page cache a large join asks for.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "common/config/config.h"
#include "engine/storage/cache/page_buffer.h"
#include "tests/engine/requests/optimizer/optimizer_fixture.h"

using namespace Kolvane;
using namespace Kolvane::test::optz;

namespace {

constexpr uint8_t kBoolean = 8, kCross = 5, kIndexed = 2, kMerge = 11, kSequential = 4, kSort = 6;

// Columns X and Y (integers, ids 0 and 1).
std::vector<Column> xy() { return {integer_column("X"), integer_column("Y")}; }

Bytes field(uint8_t context, uint16_t id) { return fid(context, id); }

// The streams of a cross or a single retrieval, in order.
std::vector<uint8_t> order_of(const StreamBlock* source) {
    source = unwrapped(source);
    std::vector<uint8_t> streams;
    if (source->kind == StreamKind::cross) {
        for (uint16_t i = 0; i < source->count; ++i)
            streams.push_back(unwrapped(source->arguments[i].source)->stream);
    } else {
        streams.push_back(source->stream);
    }
    return streams;
}

class JoinOrder : public OptimizerTest {
protected:
    // Relations R1 .. Rn (ids 130 + i), R(i) holding 10 i data pages, so
    // that a higher number is a larger relation.
    void relations(int count, bool indexed) {
        for (int i = 1; i <= count; ++i) {
            RelationBlock* block = relation(static_cast<uint16_t>(129 + i), "R" + std::to_string(i), xy(), 10 * i);
            if (indexed)
                index(block, "IX" + std::to_string(i), {0});
        }
    }
    static uint16_t id_of(int i) { return static_cast<uint16_t>(129 + i); }
};

// Only B has an index usable from A; C is reached by no relationship and
// starts a river of its own, merged in by an equality or crossed without.
TEST_F(JoinOrder, ThreeRelationsOneRelationship) {
    relation(130, "A", xy(), 10);
    RelationBlock* b = relation(131, "B", xy(), 20);
    relation(132, "C", xy(), 30);
    index(b, "IBX", {0});
    const Bytes a_b = eql(field(0, 0), field(1, 0));
    const Bytes c_a = eql(field(2, 1), field(0, 1));
    const Bytes b_indexed = join({{1, 2, kBoolean}, named("B", kIndexed), index_item("IBX"), {0, 0}});
    const Bytes a_sequential = join({named("A", kSequential), {0}});
    const Bytes c_sequential = join({named("C", kSequential), {0}});

    const Compiled merged = compile(for_loop(rse({{130, 0}, {131, 1}, {132, 2}}, where(both(a_b, c_a)))));
    // boolean (merge (sort C, sort (cross A, B)))
    EXPECT_EQ(path_text(describe(merged)),
              path_text(join({{1, 2, kBoolean, 1, 2, kMerge, 2},
                    {1, 2, kSort}, c_sequential, {0},
                    {1, 2, kSort, 1, 2, kCross, 2}, a_sequential, b_indexed, {0, 0},
                    {0, 0}})));

    const Compiled crossed = compile(for_loop(rse({{130, 3}, {131, 4}, {132, 5}}, where(eql(field(3, 0), field(4, 0))))));
    // cross (cross (A, B), C)
    EXPECT_EQ(describe(crossed),
              join({{1, 2, kCross, 2, 1, 2, kCross, 2}, a_sequential, b_indexed, {0}, c_sequential, {0}}));
}

// Two relations that reach each other through indices: the smaller one is
// read first, whatever the order written.
TEST_F(JoinOrder, TheCheaperOrderWins) {
    RelationBlock* small = relation(130, "SMALL", xy(), 10);
    RelationBlock* large = relation(131, "LARGE", xy(), 30);
    index(small, "ISMALL", {0});
    index(large, "ILARGE", {0});
    const Compiled compiled = compile(for_loop(rse({{131, 0}, {130, 1}}, where(eql(field(0, 0), field(1, 0))))));
    const StreamBlock* top = compiled.loops[0];
    ASSERT_EQ(top->kind, StreamKind::cross);
    EXPECT_EQ(order_of(top), (std::vector<uint8_t>{1, 0}));
    EXPECT_EQ(unwrapped(top->arguments[0].source)->kind, StreamKind::sequential);
    EXPECT_EQ(unwrapped(top->arguments[1].source)->kind, StreamKind::indexed);
}

// Five relations joined on X, each with an index on X, written in a
// shuffled order: one river, smallest relation first, each next one the
// cheapest to add (here: ascending size), every one after the first read
// through its index.
TEST_F(JoinOrder, FiveRelationsWithIndices) {
    relations(5, true);
    const int written[] = {3, 5, 1, 4, 2};
    Bytes boolean;
    for (int i = 0; i + 1 < 5; ++i) {
        const Bytes link = eql(field(static_cast<uint8_t>(i), 0), field(static_cast<uint8_t>(i + 1), 0));
        boolean = boolean.empty() ? link : both(boolean, link);
    }
    const Compiled compiled = compile(for_loop(rse({{id_of(written[0]), 0},
                                                    {id_of(written[1]), 1},
                                                    {id_of(written[2]), 2},
                                                    {id_of(written[3]), 3},
                                                    {id_of(written[4]), 4}},
                                                   where(boolean))));
    const StreamBlock* top = compiled.loops[0];
    ASSERT_EQ(top->kind, StreamKind::cross);
    // Streams by size: R1 is stream 2, R2 stream 4, R3 stream 0, R4 stream 3, R5 stream 1.
    EXPECT_EQ(order_of(top), (std::vector<uint8_t>{2, 4, 0, 3, 1}));
    EXPECT_EQ(unwrapped(top->arguments[0].source)->kind, StreamKind::sequential);
    for (uint16_t i = 1; i < 5; ++i)
        EXPECT_EQ(unwrapped(top->arguments[i].source)->kind, StreamKind::indexed) << i;
}

// Without indices no stream reaches another: each is a river of its own,
// formed cheapest first; equalities merge them all, else they are crossed.
TEST_F(JoinOrder, FiveRelationsWithoutIndices) {
    relations(5, false);
    Bytes boolean;
    for (int i = 0; i + 1 < 5; ++i) {
        const Bytes link = eql(field(static_cast<uint8_t>(i), 0), field(static_cast<uint8_t>(i + 1), 0));
        boolean = boolean.empty() ? link : both(boolean, link);
    }
    const auto sources = {std::pair<uint16_t, uint8_t>{id_of(4), 0}, {id_of(2), 1}, {id_of(5), 2}, {id_of(1), 3},
                          {id_of(3), 4}};
    const Compiled merged = compile(for_loop(rse(sources, where(boolean))));
    const StreamBlock* merge = unwrapped(merged.loops[0]);
    ASSERT_EQ(merge->kind, StreamKind::merge);
    ASSERT_EQ(merge->count, 5);
    // Most recently formed river first: largest relation first.
    std::vector<uint8_t> merged_order;
    for (uint16_t i = 0; i < merge->count; ++i) {
        const StreamBlock* sort = merge->arguments[2 * i].source;
        ASSERT_EQ(sort->kind, StreamKind::sort);
        merged_order.push_back(unwrapped(sort->next)->stream);
        const TreeNode* keys = merge->arguments[2 * i + 1].node;
        ASSERT_EQ(keys->kind, node_sort);
        EXPECT_EQ(keys->count, 1);
    }
    EXPECT_EQ(merged_order, (std::vector<uint8_t>{2, 0, 4, 1, 3}));

    const auto others = {std::pair<uint16_t, uint8_t>{id_of(4), 5}, {id_of(2), 6}, {id_of(5), 7}, {id_of(1), 8},
                         {id_of(3), 9}};
    const Compiled crossed = compile(for_loop(rse(others)));
    const StreamBlock* cross = crossed.loops[0];
    ASSERT_EQ(cross->kind, StreamKind::cross);
    // Streams by context: R4 0, R2 1, R5 2, R1 3, R3 4.
    EXPECT_EQ(order_of(cross), (std::vector<uint8_t>{3, 1, 4, 0, 2}));
}

// A join without usable indices is a merge of two sorts; a third relation
// joined by a condition that is no equality is crossed with it.
TEST_F(JoinOrder, MergeOfTwoSortsAndACrossedThird) {
    relation(130, "A", xy(), 10);
    relation(131, "B", xy(), 20);
    relation(132, "C", xy(), 30);
    const Bytes a_b = eql(field(0, 0), field(1, 1));
    const Bytes c_a = binary(blr_gtr, field(2, 0), field(0, 0));
    const Compiled compiled = compile(for_loop(rse({{130, 0}, {131, 1}, {132, 2}}, where(both(a_b, c_a)))));
    EXPECT_EQ(describe(compiled),
              join({{1, 2, kBoolean, 1, 2, kCross, 2},
                    {1, 2, kBoolean, 1, 2, kMerge, 2},
                    {1, 2, kSort}, named("B", kSequential), {0, 0},
                    {1, 2, kSort}, named("A", kSequential), {0, 0},
                    {0, 0},
                    named("C", kSequential), {0},
                    {0, 0}}));
    // The merge's keys: B.Y for B, A.X for A; its sorts keep null keys apart.
    const StreamBlock* merge = unwrapped(unwrapped(compiled.loops[0])->arguments[0].source);
    ASSERT_EQ(merge->kind, StreamKind::merge);
    const TreeNode* b_key = merge->arguments[1].node->node(0);
    const TreeNode* a_key = merge->arguments[3].node->node(0);
    EXPECT_EQ(b_key->number(0), 1);
    EXPECT_EQ(b_key->number(1), 1);
    EXPECT_EQ(a_key->number(0), 0);
    EXPECT_EQ(a_key->number(1), 0);
}

// A = B and B = 5 give A = 5, so an index on A serves.
TEST_F(JoinOrder, EqualitiesCarryValuesAcrossFields) {
    RelationBlock* t = relation(130, "T", xy());
    index(t, "IX", {0});
    const Compiled same = compile(for_loop(rse({{130, 0}}, where(both(eql(field(0, 0), field(0, 1)),
                                                                     eql(field(0, 1), literal(5)))))));
    const StreamBlock* indexed = unwrapped(same.loops[0]);
    ASSERT_EQ(indexed->kind, StreamKind::indexed);
    const IndexRetrieval* r = retrieval_of(indexed->arguments[0].node);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(literal_value(r->values[0]), 5);

    // Across relations: U.X = V.Y and V.Y = 7 give U.X = 7, so that the
    // small U is read first through its own index and V through its index
    // from U.
    RelationBlock* u = relation(131, "U", xy(), 1);
    index(u, "IUX", {0});
    RelationBlock* v = relation(132, "V", xy(), 50);
    index(v, "IVY", {1});
    const Compiled across = compile(for_loop(rse({{131, 1}, {132, 2}}, where(both(eql(field(1, 0), field(2, 1)),
                                                                                 eql(field(2, 1), literal(7)))))));
    const StreamBlock* top = across.loops[0];
    ASSERT_EQ(top->kind, StreamKind::cross) << path_text(describe(across));
    const StreamBlock* first = unwrapped(top->arguments[0].source);
    ASSERT_EQ(first->kind, StreamKind::indexed);
    EXPECT_EQ(first->stream, 1);
    EXPECT_EQ(literal_value(retrieval_of(first->arguments[0].node)->values[0]), 7);
    EXPECT_EQ(unwrapped(top->arguments[1].source)->kind, StreamKind::indexed);
}

TEST_F(JoinOrder, ConjunctLimitAndBetweenOverASingleton) {
    relation(130, "T", xy());
    // A balanced AND of n comparisons (the parser nests at most 256 deep).
    std::function<Bytes(int, int)> conjuncts = [&](int from, int to) -> Bytes {
        if (to - from == 1)
            return eql(field(0, 0), literal(from));
        const int middle = (from + to) / 2;
        return both(conjuncts(from, middle), conjuncts(middle, to));
    };
    EXPECT_EQ(compile_error(for_loop(rse({{130, 0}}, where(conjuncts(0, 1024))))), 0);
    EXPECT_EQ(compile_error(for_loop(rse({{130, 0}}, where(conjuncts(0, 1025))))), qel_optimizer_blk_exc);

    const Bytes singleton = join({{blr_from}, rse({{130, 1}}), field(1, 0)});
    const Bytes between = join({{blr_between}, singleton, literal(1), literal(2)});
    EXPECT_EQ(compile_error(for_loop(rse({{130, 0}}, where(between)))), qel_optimizer_between_err);
}

// More than five base streams grow the page cache by 15 buffers a stream,
// but never past the MaxJoinCachePages setting (75 by default).
TEST_F(JoinOrder, LargeJoinsGrowTheCacheWithinTheLimit) {
    relations(6, false);
    const uint32_t before = h_.db()->page_cache->buffer_count;
    ASSERT_LT(before, 75u);
    compile(for_loop(rse({{id_of(1), 0}, {id_of(2), 1}, {id_of(3), 2}, {id_of(4), 3}, {id_of(5), 4}})));
    EXPECT_EQ(h_.db()->page_cache->buffer_count, before);
    // The cache only grows, so the limits come in rising order.
    struct LimitCase {
        const char* setting;  // added to the configuration file
        uint32_t buffers;
    };
    const std::string conf_path = h_.cache.harness.path("kolvane.conf");
    std::string original;
    {
        std::ifstream conf(conf_path);
        original.assign(std::istreambuf_iterator<char>(conf), std::istreambuf_iterator<char>());
    }
    for (const LimitCase& c : {LimitCase{"", 75}, LimitCase{"MaxJoinCachePages = 80\n", 80},
                               LimitCase{"MaxJoinCachePages = 500\n", 90}}) {
        SCOPED_TRACE(c.setting);
        {
            std::ofstream conf(conf_path, std::ios::trunc);
            conf << original << c.setting;
        }
        CONF_reload_for_tests(conf_path.c_str());
        compile(for_loop(
            rse({{id_of(1), 5}, {id_of(2), 6}, {id_of(3), 7}, {id_of(4), 8}, {id_of(5), 9}, {id_of(6), 10}})));
        EXPECT_EQ(h_.db()->page_cache->buffer_count, c.buffers);
    }
}

}  // namespace

namespace {

// PLAN JOIN (LARGE NATURAL, SMALL INDEX (ISMALL)): the plan's order stands
// although reading SMALL first would be cheaper.
TEST_F(JoinOrder, APlanFixesTheOrder) {
    RelationBlock* small = relation(130, "SMALL", xy(), 10);
    RelationBlock* large = relation(131, "LARGE", xy(), 30);
    index(small, "ISMALL", {0});
    index(large, "ILARGE", {0});
    const Bytes boolean = where(eql(field(0, 0), field(1, 0)));
    const Bytes plan = join({{blr_plan, blr_join, 2, blr_retrieve}, rid(131, 1), {blr_sequential, blr_retrieve},
                             rid(130, 0), {blr_indices, 1}, name("ISMALL")});
    const Compiled planned = compile(for_loop(rse({{130, 0}, {131, 1}}, join({boolean, plan}))));
    EXPECT_EQ(path_text(describe(planned)),
              path_text(join({{1, 2, kCross, 2}, named("LARGE", kSequential), {0}, {1, 2, kBoolean},
                              named("SMALL", kIndexed), index_item("ISMALL"), {0, 0, 0}})));
    const Compiled free = compile(for_loop(rse({{130, 2}, {131, 3}}, where(eql(field(2, 0), field(3, 0))))));
    EXPECT_EQ(order_of(free.loops[0]), (std::vector<uint8_t>{0, 1}));
}

}  // namespace
