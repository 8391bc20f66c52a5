// record_sources_test.cpp: the sort map layout (keys, null flags, carried
// fields, record numbers, save slots), DISTINCT folded into an ORDER BY,
// sorts a grouping already delivers, MIN and MAX by navigation, DISTINCT
// aggregates, outer joins, first and skip, the impure space of the sources,
// and an access path that does not fit its buffer.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/requests/optimizer/record_sources.h"
#include "engine/requests/optimizer/sort_maps.h"
#include "tests/engine/requests/optimizer/optimizer_fixture.h"

using namespace Kolvane;
using namespace Kolvane::test::optz;

namespace {

constexpr uint8_t kBoolean = 8, kIndexed = 2, kSequential = 4, kSort = 6, kFirst = 7, kSkip = 22, kOuter = 15;

const SortMap* map_of(const StreamBlock* sort) {
    EXPECT_EQ(sort->kind, StreamKind::sort);
    return static_cast<const SortMap*>(sort->arguments[0].object);
}

struct ItemShape {
    uint16_t offset;  // of the value
    uint16_t flag_offset;
    int16_t field_id;
};
struct KeyShape {
    SortKeyType type;
    uint8_t flags;
    uint16_t length;
    uint16_t offset;
    uint16_t save_offset;
};

void expect_items(const SortMap* map, const std::vector<ItemShape>& items) {
    ASSERT_EQ(map->item_count, items.size());
    for (size_t i = 0; i < items.size(); ++i) {
        SCOPED_TRACE("item " + std::to_string(i));
        EXPECT_EQ(reinterpret_cast<uintptr_t>(map->items[i].descriptor.address), items[i].offset);
        EXPECT_EQ(map->items[i].flag_offset, items[i].flag_offset);
        EXPECT_EQ(map->items[i].field_id, items[i].field_id);
    }
}
void expect_keys(const SortMap* map, const std::vector<KeyShape>& keys) {
    ASSERT_EQ(map->key_count, keys.size());
    for (size_t i = 0; i < keys.size(); ++i) {
        SCOPED_TRACE("key description " + std::to_string(i));
        EXPECT_EQ(map->keys[i].type, keys[i].type);
        EXPECT_EQ(map->keys[i].flags, keys[i].flags);
        EXPECT_EQ(map->keys[i].length, keys[i].length);
        EXPECT_EQ(map->keys[i].offset, keys[i].offset);
        EXPECT_EQ(map->keys[i].save_offset, keys[i].save_offset);
    }
}

class RecordSources : public OptimizerTest {
protected:
    RecordSources() {
        table_ = relation(130, "T",
                          {integer_column("A"), integer_column("B"), varchar_column("V", 10), char_column("N", 5)});
    }
    RelationBlock* table_;
};

// SELECT A FROM T ORDER BY B: B (a number) is carried by its key only.
TEST_F(RecordSources, SortRecordOfANumberKey) {
    const Bytes order = {blr_sort, 1, blr_nulls_flag, blr_descending, blr_fid, 0, 1, 0};
    const Compiled compiled = compile(sending_loop(rse({{130, 0}}, order), {{0, 0}}));
    const SortMap* map = map_of(compiled.loops[0]);
    EXPECT_EQ(map->flags, 0);
    EXPECT_EQ(map->key_length, 2);
    EXPECT_EQ(map->length, 24);
    // key B; the carried A; T's record number; the sort stream's word.
    expect_items(map, {{4, 0, 1}, {12, 8, 0}, {16, 9, kSortItemRecordNumber}, {20, 10, kSortItemStreamWord}});
    EXPECT_EQ(map->items[0].node->kind, node_field);
    EXPECT_EQ(map->items[1].node, nullptr);
    expect_keys(map, {{SortKeyType::text, SKD_descending, 1, 0, 0}, {SortKeyType::signed32, SKD_descending, 4, 4, 0}});
    EXPECT_EQ(describe(compiled), join({{1, 2, kSort}, named("T", kSequential), {0, 0}}));
}

// A varying key gets a save slot; carried fields follow the record's null
// flags on their own alignment, the last found first.
TEST_F(RecordSources, SortRecordOfAVaryingKeyAndCarriedFields) {
    const Bytes order = {blr_sort, 1, blr_ascending, blr_fid, 0, 2, 0};
    const Compiled compiled = compile(sending_loop(rse({{130, 0}}, order), {{0, 3}, {0, 1}}));
    const SortMap* map = map_of(compiled.loops[0]);
    EXPECT_EQ(map->key_length, 4);
    // key V (value at 4, 12 bytes); the carried fields are found in id order
    // (B, N) and placed in reverse: N on any byte, then B on 4.
    expect_items(map, {{4, 0, 2}, {20, 16, 3}, {28, 17, 1}, {32, 18, kSortItemRecordNumber},
                       {36, 19, kSortItemStreamWord}});
    expect_keys(map, {{SortKeyType::text, 0, 1, 0, 0}, {SortKeyType::varying, 0, 12, 4, 40}});
    EXPECT_EQ(map->length, 42);
}

// SELECT DISTINCT B, A FROM T ORDER BY A: one sort, the project's keys
// taken in the sort's order.
TEST_F(RecordSources, DistinctFoldsIntoTheOrder) {
    const Bytes clauses = join({{blr_project, 2}, fid(0, 1), fid(0, 0), {blr_sort, 1, blr_descending}, fid(0, 0)});
    const Compiled compiled = compile(for_loop(rse({{130, 0}}, clauses)));
    const StreamBlock* top = compiled.loops[0];
    const SortMap* map = map_of(top);
    EXPECT_EQ(map->flags, kSortMapProject);
    EXPECT_EQ(top->next->kind, StreamKind::sequential);
    EXPECT_EQ(map->items[0].field_id, 0);
    EXPECT_EQ(map->items[1].field_id, 1);
    EXPECT_EQ(map->keys[1].flags, SKD_descending);
    EXPECT_EQ(map->keys[3].flags, 0);
}

TEST_F(RecordSources, SortRecordLongerThanTheLimit) {
    relation(131, "WIDE1", {integer_column("I"), char_column("C", 33000)});
    relation(132, "WIDE2", {integer_column("I"), char_column("C", 33000)});
    const Bytes order = {blr_sort, 1, blr_ascending, blr_fid, 0, 0, 0};
    EXPECT_EQ(compile_error(sending_loop(rse({{131, 0}, {132, 1}}, order), {{0, 1}, {1, 1}})),
              qel_sort_rec_size_err);
    EXPECT_EQ(status()[2], STATUS_ARG_NUMBER);
    EXPECT_GT(status()[3], 65535);
}

// An aggregate over T as context 1, grouping and map given.
Bytes aggregate(const Bytes& grouping, const Bytes& map, const Bytes& clauses = {}) {
    return join({{blr_rse, 1, blr_aggregate, 1}, {blr_rse, 1}, rid(130, 0), {blr_end}, grouping, map, clauses,
                 {blr_end}});
}

TEST_F(RecordSources, AnOrderOverTheGroupingAddsNoSort) {
    const Bytes grouping = join({{blr_group_by, 1}, fid(0, 1)});
    const Bytes map = join({{blr_map, 1, 0, 0, 0}, fid(0, 1)});
    const Bytes order = join({{blr_sort, 1, blr_descending}, fid(1, 0)});
    const Compiled compiled = compile(for_loop(aggregate(grouping, map, order)));
    const StreamBlock* top = compiled.loops[0];
    ASSERT_EQ(top->kind, StreamKind::aggregate);
    const SortMap* grouped = map_of(top->next);
    EXPECT_EQ(grouped->keys[1].flags, SKD_descending);
    EXPECT_EQ(top->next->next->kind, StreamKind::sequential);
}

TEST_F(RecordSources, MinAndMaxReadTheFirstRecordOfAnIndex) {
    struct ExtremeCase {
        const char* what;
        uint8_t verb;
        uint8_t index_flags;
        bool navigated;
        int32_t kind;
    };
    const ExtremeCase cases[] = {
        {"MAX over a descending index", blr_agg_max, IDXF_DESCENDING, true, node_agg_max_indexed},
        {"MIN over an ascending index", blr_agg_min, 0, true, node_agg_min_indexed},
        {"MAX over an ascending index", blr_agg_max, 0, false, node_agg_max},
    };
    uint16_t id = 140;
    for (const ExtremeCase& c : cases) {
        SCOPED_TRACE(c.what);
        RelationBlock* t = relation(id, "E" + std::to_string(id), {integer_column("A")});
        index(t, "IE" + std::to_string(id), {0}, c.index_flags);
        const Bytes map = join({{blr_map, 1, 0, 0, 0, c.verb}, fid(0, 0)});
        const Bytes selection = join({{blr_rse, 1, blr_aggregate, 1, blr_rse, 1}, rid(id, 0),
                                      {blr_end, blr_group_by, 0}, map, {blr_end}});
        const Compiled compiled = compile(for_loop(selection));
        const StreamBlock* top = compiled.loops[0];
        ASSERT_EQ(top->kind, StreamKind::aggregate);
        EXPECT_EQ(top->next->kind, c.navigated ? StreamKind::navigational : StreamKind::sequential);
        const TreeNode* node = top->arguments[0].node;
        EXPECT_EQ(node->node(3)->node(0)->node(0)->kind, c.kind);
        ++id;
    }
}

TEST_F(RecordSources, DistinctAggregatesGetTheirKey) {
    const Bytes map = join({{blr_map, 1, 0, 0, 0, blr_agg_count_distinct}, fid(0, 2)});
    const Compiled compiled = compile(for_loop(aggregate({blr_group_by, 0}, map)));
    const TreeNode* count = compiled.loops[0]->arguments[0].node->node(3)->node(0)->node(0);
    ASSERT_EQ(count->kind, node_agg_count_distinct);
    ASSERT_EQ(count->count, 2);
    const TreeNode* key = count->node(1);
    ASSERT_EQ(key->kind, node_distinct_key);
    const auto* descriptor = key->descriptor();
    EXPECT_EQ(descriptor->dtype, DT_CHAR);
    EXPECT_EQ(descriptor->length, 10);
    const auto* description =
        reinterpret_cast<const SortKeyDescription*>(reinterpret_cast<const uint8_t*>(descriptor) + sizeof(ValueDescriptor));
    EXPECT_EQ(description->type, SortKeyType::text);
    EXPECT_EQ(description->length, 10);
    EXPECT_EQ(description->offset, 0);
}

// T LEFT JOIN U ON T.A = U.A AND T.B = 5: the condition on T alone is the
// outer boolean; U is read through its index from T.
TEST_F(RecordSources, LeftJoinOfTwoRelations) {
    RelationBlock* u = relation(131, "U", {integer_column("A"), integer_column("B")});
    index(u, "IUA", {0});
    const Bytes on = both(eql(fid(0, 0), fid(1, 0)), eql(fid(0, 1), literal(5)));
    const Bytes selection = join({{blr_rse, 2}, rid(130, 0), rid(131, 1), {blr_join_type, blr_left, blr_boolean}, on,
                                  {blr_end}});
    const Compiled compiled = compile(for_loop(selection));
    const StreamBlock* top = compiled.loops[0];
    ASSERT_EQ(top->kind, StreamKind::outer_join);
    EXPECT_EQ(top->arguments[0].source->kind, StreamKind::sequential);
    ASSERT_NE(top->arguments[2].node, nullptr);
    EXPECT_EQ(top->arguments[2].node->node(1)->kind, node_literal);
    const auto* streams = static_cast<const StackNode*>(top->arguments[3].object);
    ASSERT_NE(streams, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(streams->object), 1u);
    EXPECT_EQ(streams->next, nullptr);
    EXPECT_EQ(describe(compiled), join({{1, 2, kOuter, 2}, named("T", kSequential), {0, 1, 2, kBoolean},
                                        named("U", kIndexed), index_item("IUA"), {0, 0, 0}}));
}

TEST_F(RecordSources, FirstAndSkipWrapTheResult) {
    const Bytes clauses = join({{blr_first}, literal(10), {blr_skip}, literal(2)});
    const Compiled compiled = compile(for_loop(rse({{130, 0}}, clauses)));
    EXPECT_EQ(describe(compiled), join({{1, 2, kFirst, 1, 2, kSkip}, named("T", kSequential), {0, 0, 0}}));
    EXPECT_EQ(compiled.loops[0]->arguments[0].node->kind, node_literal);
}

// The space of a source, as the impure counter shows it: a sequential read
// takes 8 bytes, or the navigational size of a 256-byte key plus 4 in a
// selection that asks for navigational space.
TEST_F(RecordSources, SelectionsThatReserveNavigationalSpace) {
    const Bytes request = for_loop(rse({{130, 0}}));
    for (const bool wide : {false, true}) {
        SCOPED_TRACE(wide ? "navigational space" : "own space");
        requests_.push_back(request);
        ParseScratch* scratch = BLRP_parse_request(context(), requests_.back().data(), requests_.back().size(), false,
                                                   &names_);
        TreeNode* loop = scratch->root->node(0);
        ASSERT_EQ(loop->kind, node_for);
        if (wide)
            loop->node(0)->flags |= kWorkNavigationSpace;
        scratch->impure = 100;
        scratch->root = CMP_pass2(context(), scratch, scratch->root, nullptr);
        const auto* source = static_cast<const StreamBlock*>(scratch->loop_sources->object);
        const uint32_t expected = wide ? OPTZ_navigational_size(256) + 4 : 8;
        EXPECT_EQ(source->impure_offset % 8, 0u);
        EXPECT_GE(scratch->impure - source->impure_offset, expected);
        EXPECT_LE(scratch->impure - source->impure_offset, expected + 8);
    }
}

TEST_F(RecordSources, AnAccessPathThatDoesNotFit) {
    index(table_, "IA", {0});
    const Compiled compiled = compile(for_loop(rse({{130, 0}}, where(eql(fid(0, 0), literal(1))))));
    bool fitted = false;
    const Bytes whole = describe(compiled, 2048, &fitted);
    EXPECT_TRUE(fitted);
    EXPECT_EQ(whole, join({{1, 2, kBoolean}, named("T", kIndexed), index_item("IA"), {0, 0}}));
    for (size_t room : {size_t{0}, size_t{5}, whole.size() - 1}) {
        SCOPED_TRACE(room);
        const Bytes part = describe(compiled, room, &fitted);
        EXPECT_FALSE(fitted);
        EXPECT_LE(part.size(), room);
        EXPECT_TRUE(std::equal(part.begin(), part.end(), whole.begin()));
    }
}

}  // namespace

namespace {

// A union of T and U read as one stream: each member optimized on its own,
// the relation streams inside it listed after the members.
TEST_F(RecordSources, UnionOfTwoRelations) {
    relation(131, "U", {integer_column("A")});
    const Bytes map = {blr_map, 1, 0, 0, 0, blr_fid, 0, 0, 0};
    const Bytes u_map = {blr_map, 1, 0, 0, 0, blr_fid, 1, 0, 0};
    const Bytes selection = join({{blr_rse, 1, blr_union, 2, 2}, rse({{130, 0}}), map, rse({{131, 1}}), u_map,
                                  {blr_end}});
    const Compiled compiled = compile(for_loop(selection));
    const StreamBlock* top = compiled.loops[0];
    ASSERT_EQ(top->kind, StreamKind::union_members);
    ASSERT_EQ(top->count, 4);
    EXPECT_EQ(top->arguments[1].node->kind, node_map);
    EXPECT_EQ(top->arguments[4].number, 2);
    EXPECT_EQ(top->arguments[5].number, 1);
    EXPECT_EQ(top->arguments[6].number, 2);
    EXPECT_EQ(describe(compiled), join({{1, 2, 9, 2}, named("T", kSequential), {0}, named("U", kSequential), {0, 0}}));
}

// T LEFT JOIN (SELECT FROM U WHERE T.B = 5) ON T.A = U.A: the condition on
// T written inside the optional side is evaluated there, with T's values.
// BLR names no nested selection as a source (a view's expansion makes one),
// so the test nests U's selection by hand after parsing, as the first pass
// would.
TEST_F(RecordSources, ConditionsOnThePreservedSideMoveIntoTheOptionalSelection) {
    RelationBlock* u = relation(131, "U", {integer_column("A")});
    index(u, "IUA", {0});
    const Bytes on = both(eql(fid(0, 0), fid(1, 0)), eql(fid(0, 1), literal(5)));
    const Bytes selection = join({{blr_rse, 2}, rid(130, 0), rid(131, 1), {blr_join_type, blr_left, blr_boolean}, on,
                                  {blr_end}});
    requests_.push_back(for_loop(selection));
    ParseScratch* scratch = BLRP_parse_request(context(), requests_.back().data(), requests_.back().size(), false,
                                               &names_);
    TreeNode* outer = scratch->root->node(0)->node(0);
    ASSERT_EQ(outer->kind, node_rse);
    TreeNode* inner = BLRP_make_node(context(), kRseStreams + 1);
    inner->kind = node_rse;
    inner->count = 0;
    inner->number(kRseCount) = 1;
    inner->node(kRseStreams) = outer->node(kRseStreams + 1);
    inner->node(kRseBoolean) = outer->node(kRseBoolean)->node(1);
    outer->node(kRseBoolean) = outer->node(kRseBoolean)->node(0);
    outer->node(kRseStreams + 1) = inner;
    Compiled compiled;
    compiled.scratch = scratch;
    ASSERT_EQ(error_of([&] { scratch->root = CMP_pass2(context(), scratch, scratch->root, nullptr); }), 0);
    for (StackNode* node = scratch->loop_sources; node; node = node->next)
        compiled.loops.push_back(static_cast<StreamBlock*>(node->object));
    const StreamBlock* top = compiled.loops[0];
    ASSERT_EQ(top->kind, StreamKind::outer_join);
    EXPECT_EQ(top->arguments[2].node, nullptr);  // no outer boolean
    // The optional side: the residual join condition over U's own selection,
    // which holds T.B = 5 and reads U through its index from T.
    const StreamBlock* optional = top->arguments[1].source;
    ASSERT_EQ(optional->kind, StreamKind::boolean);
    const StreamBlock* own = optional->next;
    ASSERT_EQ(own->kind, StreamKind::boolean);
    bool holds_t_b = false;
    std::function<void(const TreeNode*)> visit = [&](const TreeNode* node) {
        if (!node)
            return;
        if (node->kind == node_eql && node->node(0)->kind == node_field && node->node(0)->number(0) == 0 &&
            node->node(0)->number(1) == 1)
            holds_t_b = true;
        if (node->kind == node_and) {
            visit(node->node(0));
            visit(node->node(1));
        }
    };
    visit(own->arguments[0].node);
    EXPECT_TRUE(holds_t_b);
    EXPECT_EQ(own->next->kind, StreamKind::indexed);
}

}  // namespace

namespace {

// An ORDER BY of no keys orders nothing: no sort, and no index walked for it.
TEST_F(RecordSources, AnOrderOfNoKeys) {
    index(table_, "IA", {0});
    const Compiled compiled = compile(for_loop(rse({{130, 0}}, {blr_sort, 0})));
    EXPECT_EQ(describe(compiled), join({named("T", kSequential), {0}}));
}

}  // namespace

namespace {

// A procedure read as a stream; its body has no loop sources to describe,
// so its access path is a single sequential entry under its name.
TEST_F(RecordSources, ProcedureSource) {
    const Bytes selection = join({{blr_rse, 1, blr_procedure}, name("P"), {0, 0, 0, blr_end}});
    const Compiled compiled = compile(for_loop(selection));
    const StreamBlock* top = compiled.loops[0];
    ASSERT_EQ(top->kind, StreamKind::procedure);
    ASSERT_NE(top->procedure, nullptr);
    EXPECT_EQ(top->procedure->id, 7);
    EXPECT_EQ(describe(compiled), join({{1, 2, 21}, named("P", kSequential), {0, 0}}));
}

}  // namespace
