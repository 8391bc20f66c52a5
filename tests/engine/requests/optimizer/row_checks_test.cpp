// row_checks_test.cpp: the record sources the optimizer builds, checked on
// their rows: index walks and sorts for ORDER BY, DISTINCT, merge, cross
// and outer joins, unions, grouped aggregates and the retrievals of index
// matching, each run over random rows against a brute-force reference.
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <tuple>

#include "tests/engine/requests/optimizer/row_checks_fixture.h"

using namespace Kolvane;
using namespace Kolvane::test;
using namespace Kolvane::test::rows;

namespace {

constexpr size_t kRowsA = 300;
constexpr size_t kRowsB = 200;

Cell v(int64_t value) { return Cell{value}; }
Cell v(std::optional<int32_t> value) { return value ? Cell{*value} : Cell{}; }

// The order a sort gives a nullable value: nulls after every value unless
// nulls come first.
bool before(const Cell& a, const Cell& b, bool descending, bool nulls_first) {
    if (!a || !b)
        return nulls_first ? (!a && b) : (a && !b);
    return descending ? *a > *b : *a < *b;
}

class OptimizerRows : public RowChecks {
protected:
    OptimizerRows() {
        fill_a(kRowsA);
        fill_b(kRowsB);
    }
};

// ORDER BY K over an index on K walks the index: no sort, every row, in
// key order.
TEST_F(OptimizerRows, OrderByAnIndexedFieldWalksTheIndex) {
    index(kRelationA, "A_K", {0});
    for (const bool descending : {false, true}) {
        SCOPED_TRACE(descending ? "descending" : "ascending");
        const Result rows = run(selection({relation_of(kRelationA, 0)}, sorted_by({{fid(0, 0), descending}})),
                                {fid(0, 0), fid(0, 1)});
        if (!descending) {
            EXPECT_TRUE(uses(StreamKind::navigational));
            EXPECT_FALSE(uses(StreamKind::sort));
        }
        Result expected;
        for (const RowA& row : a_)
            expected.push_back({v(row.k), v(row.v)});
        EXPECT_EQ(sorted(rows), sorted(expected));
        const std::vector<Cell> keys = column(rows, 0);
        EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end(), [&](const Cell& x, const Cell& y) {
            return before(x, y, descending, false);
        }));
    }
}

// ORDER BY without an index sorts: the keys come in order, ties broken by
// the next key, nulls last unless asked first, and every row once.
TEST_F(OptimizerRows, OrderByWithoutAnIndexSorts) {
    struct Case {
        const char* name;
        std::vector<Key> keys;
        std::vector<size_t> columns;  // of the row (K V G N) that the keys are
        std::vector<bool> descending;
        bool nulls_first;
    };
    const std::vector<Case> cases = {
        {"V", {{fid(0, 1)}}, {1}, {false}, false},
        {"V descending", {{fid(0, 1), true}}, {1}, {true}, false},
        {"G, then V descending", {{fid(0, 2)}, {fid(0, 1), true}}, {2, 1}, {false, true}, false},
        {"N, nulls last", {{fid(0, 3)}}, {3}, {false}, false},
        {"N, nulls first", {{fid(0, 3), false, true}}, {3}, {false}, true},
        {"N descending, then K", {{fid(0, 3), true}, {fid(0, 0)}}, {3, 0}, {true, false}, false},
    };
    Result expected;
    for (const RowA& row : a_)
        expected.push_back({v(row.k), v(row.v), v(row.g), v(row.n)});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Result rows = run(selection({relation_of(kRelationA, 0)}, sorted_by(c.keys)),
                                {fid(0, 0), fid(0, 1), fid(0, 2), fid(0, 3)});
        EXPECT_TRUE(uses(StreamKind::sort));
        EXPECT_EQ(sorted(rows), sorted(expected));
        for (size_t i = 1; i < rows.size(); ++i) {
            for (size_t k = 0; k < c.columns.size(); ++k) {
                const Cell& x = rows[i - 1][c.columns[k]];
                const Cell& y = rows[i][c.columns[k]];
                const bool nulls_first = k == 0 && c.nulls_first;
                ASSERT_FALSE(before(y, x, c.descending[k], nulls_first)) << "row " << i << " key " << k;
                if (before(x, y, c.descending[k], nulls_first))
                    break;
            }
        }
    }
}

// DISTINCT delivers each combination of values once, nulls as one value.
TEST_F(OptimizerRows, DistinctDeliversEachValueOnce) {
    {
        const Result rows = run(selection({relation_of(kRelationA, 0)}, distinct_on({fid(0, 2)})), {fid(0, 2)});
        EXPECT_TRUE(uses(StreamKind::sort));
        std::set<std::vector<Cell>> expected;
        for (const RowA& row : a_)
            expected.insert({v(row.g)});
        EXPECT_EQ(sorted(rows), Result(expected.begin(), expected.end()));
    }
    {
        const Result rows =
            run(selection({relation_of(kRelationA, 0)}, distinct_on({fid(0, 2), fid(0, 3)})), {fid(0, 2), fid(0, 3)});
        std::set<std::vector<Cell>> expected;
        for (const RowA& row : a_)
            expected.insert({v(row.g), v(row.n)});
        EXPECT_EQ(sorted(rows), Result(expected.begin(), expected.end()));
    }
    {
        // A varying text whose shorter values are prefixes of longer ones.
        std::vector<std::vector<std::string>> texts;
        run(selection({relation_of(kRelationA, 0)}, distinct_on({fid(0, 4)})), {}, {fid(0, 4)}, &texts);
        std::set<std::string> expected;
        for (const RowA& row : a_)
            expected.insert(row.s);
        std::vector<std::string> got;
        for (const auto& row : texts)
            got.push_back(row[0]);
        EXPECT_EQ(got, std::vector<std::string>(expected.begin(), expected.end()));
    }
}

// A.N = B.N with no index on either side: a merge of two sorts.  Rows with
// a null N join nothing.
TEST_F(OptimizerRows, EqualityWithoutIndicesJoinsByMerge) {
    const Result rows = run(selection({relation_of(kRelationA, 0), relation_of(kRelationB, 1)},
                                      where(eql(fid(0, 3), fid(1, 2)))),
                            {fid(0, 0), fid(0, 1), fid(1, 0), fid(1, 1), fid(0, 3), fid(1, 2)});
    EXPECT_TRUE(uses(StreamKind::merge));
    Result expected;
    for (const RowA& a : a_)
        for (const RowB& b : b_)
            if (a.n && b.n && *a.n == *b.n)
                expected.push_back({v(a.k), v(a.v), v(b.k), v(b.w), v(a.n), v(b.n)});
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(sorted(rows), sorted(expected));
}

// Three rivers joined on one equivalence class: one merge of three sorts,
// each combination of the equal groups once.
TEST_F(OptimizerRows, ThreeStreamsJoinInOneMerge) {
    const Result rows =
        run(selection({relation_of(kRelationA, 0), relation_of(kRelationB, 1), relation_of(kRelationB, 2)},
                      where(both(eql(fid(0, 3), fid(1, 2)), eql(fid(1, 2), fid(2, 2))))),
            {fid(0, 0), fid(1, 0), fid(2, 0)});
    const StreamBlock* merge = source_of(StreamKind::merge);
    ASSERT_NE(merge, nullptr);
    EXPECT_EQ(merge->count, 3);
    Result expected;
    for (const RowA& a : a_)
        for (const RowB& b : b_)
            for (const RowB& c : b_)
                if (a.n && b.n && c.n && *a.n == *b.n && *b.n == *c.n)
                    expected.push_back({v(a.k), v(b.k), v(c.k)});
    EXPECT_EQ(sorted(rows), sorted(expected));
}

// Two relations under conditions of their own only: every pair.
TEST_F(OptimizerRows, CrossJoinDeliversEveryPair) {
    const Result rows = run(selection({relation_of(kRelationA, 0), relation_of(kRelationB, 1)},
                                      where(both(eql(fid(0, 2), int_literal(1)),
                                                 binary(blr_lss, fid(1, 1), int_literal(100))))),
                            {fid(0, 0), fid(0, 1), fid(1, 0), fid(1, 1)});
    EXPECT_TRUE(uses(StreamKind::cross));
    Result expected;
    for (const RowA& a : a_)
        for (const RowB& b : b_)
            if (a.g == 1 && b.w < 100)
                expected.push_back({v(a.k), v(a.v), v(b.k), v(b.w)});
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(sorted(rows), sorted(expected));
}

// A LEFT JOIN B ON A.K = B.K: every row of A with each partner, or once
// with B's fields null; with and without an index on B.K.
TEST_F(OptimizerRows, LeftOuterJoinKeepsRowsWithoutPartner) {
    Result expected;
    for (const RowA& a : a_) {
        bool partner = false;
        for (const RowB& b : b_)
            if (a.k == b.k) {
                expected.push_back({v(a.k), v(a.v), v(b.k), v(b.w)});
                partner = true;
            }
        if (!partner)
            expected.push_back({v(a.k), v(a.v), Cell{}, Cell{}});
    }
    const Bytes rse = selection({relation_of(kRelationA, 0), relation_of(kRelationB, 1)},
                                Bytes{blr_join_type, blr_left} + where(eql(fid(0, 0), fid(1, 0))));
    for (const bool indexed : {false, true}) {
        SCOPED_TRACE(indexed ? "index on B.K" : "no index");
        if (indexed)
            index(kRelationB, "B_K", {0});
        const Result rows = run(rse, {fid(0, 0), fid(0, 1), fid(1, 0), fid(1, 1)});
        EXPECT_TRUE(uses(StreamKind::outer_join));
        EXPECT_EQ(uses(StreamKind::indexed), indexed);
        EXPECT_EQ(sorted(rows), sorted(expected));
    }
}

// A union of A.K and B.K: every value of both (UNION ALL), or each value
// once under a projection of the union's stream (UNION).
TEST_F(OptimizerRows, UnionAndUnionAll) {
    const Bytes members = Bytes{blr_union, 2, 2} + selection({relation_of(kRelationA, 0)}) + map_of({fid(0, 0)}) +
                          selection({relation_of(kRelationB, 1)}) + map_of({fid(1, 0)});
    Result all;
    for (const RowA& a : a_)
        all.push_back({v(a.k)});
    for (const RowB& b : b_)
        all.push_back({v(b.k)});
    {
        const Result rows = run(selection({members}), {fid(2, 0)});
        EXPECT_TRUE(uses(StreamKind::union_members));
        EXPECT_EQ(sorted(rows), sorted(all));
    }
    {
        const Result rows = run(selection({members}, distinct_on({fid(2, 0)})), {fid(2, 0)});
        std::set<std::vector<Cell>> once(all.begin(), all.end());
        EXPECT_EQ(rows, Result(once.begin(), once.end())) << "distinct values, in order";
    }
    {
        const Result rows = run(selection({members}, sorted_by({{fid(2, 0), true}})), {fid(2, 0)});
        Result descending = sorted(all);
        std::reverse(descending.begin(), descending.end());
        EXPECT_EQ(rows, descending) << "every value, ordered";
    }
}

// GROUP BY G: one row per group with COUNT(*), SUM(V), MAX(N), COUNT(N)
// and COUNT(DISTINCT N), the groups in order.
TEST_F(OptimizerRows, AggregateGroupsBySorting) {
    const Bytes aggregate = Bytes{blr_aggregate, 1} + selection({relation_of(kRelationA, 0)}) +
                            Bytes{blr_group_by, 1} + fid(0, 2) +
                            map_of({fid(0, 2), Bytes{blr_agg_count}, unary(blr_agg_total, fid(0, 1)),
                                    unary(blr_agg_max, fid(0, 3)), unary(blr_agg_count2, fid(0, 3)),
                                    unary(blr_agg_count_distinct, fid(0, 3))});
    const Result rows =
        run(selection({aggregate}), {fid(1, 0), fid(1, 1), fid(1, 2), fid(1, 3), fid(1, 4), fid(1, 5)});
    EXPECT_TRUE(uses(StreamKind::aggregate));
    EXPECT_TRUE(uses(StreamKind::sort));
    std::map<int32_t, std::vector<Cell>> groups;
    std::map<int32_t, std::set<int32_t>> distinct;
    for (const RowA& a : a_) {
        auto [it, fresh] = groups.try_emplace(a.g, std::vector<Cell>{v(a.g), v(0), v(0), Cell{}, v(0), v(0)});
        std::vector<Cell>& g = it->second;
        *g[1] += 1;
        *g[2] += a.v;
        if (a.n) {
            g[3] = g[3] ? std::max(*g[3], int64_t{*a.n}) : Cell{*a.n};
            *g[4] += 1;
            distinct[a.g].insert(*a.n);
        }
    }
    Result expected;
    for (auto& [key, values] : groups) {
        values[5] = static_cast<int64_t>(distinct[key].size());
        expected.push_back(values);
    }
    EXPECT_EQ(rows, expected);
}

// Conditions an index matches: the rows come through an index retrieval
// and are exactly those the condition holds for.
TEST_F(OptimizerRows, IndexMatchingGivesTheRightRows) {
    index(kRelationA, "A_K", {0});
    index(kRelationA, "A_V", {1});
    index(kRelationA, "A_S", {4});
    struct Case {
        const char* name;
        Bytes boolean;
        std::function<bool(const RowA&)> holds;
    };
    const std::vector<Case> cases = {
        {"K = 17", eql(fid(0, 0), int_literal(17)), [](const RowA& r) { return r.k == 17; }},
        {"K between 40 and 55", Bytes{blr_between} + fid(0, 0) + int_literal(40) + int_literal(55),
         [](const RowA& r) { return r.k >= 40 && r.k <= 55; }},
        {"K > 180", binary(blr_gtr, fid(0, 0), int_literal(180)), [](const RowA& r) { return r.k > 180; }},
        {"V <= 30", binary(blr_leq, fid(0, 1), int_literal(30)), [](const RowA& r) { return r.v <= 30; }},
        {"S starting with 'ab'", binary(blr_starting, fid(0, 4), text_literal("ab")),
         [](const RowA& r) { return r.s.rfind("ab", 0) == 0; }},
        {"K = 3 or V = 500", either(eql(fid(0, 0), int_literal(3)), eql(fid(0, 1), int_literal(500))),
         [](const RowA& r) { return r.k == 3 || r.v == 500; }},
        {"K < 100 and V > 900",
         both(binary(blr_lss, fid(0, 0), int_literal(100)), binary(blr_gtr, fid(0, 1), int_literal(900))),
         [](const RowA& r) { return r.k < 100 && r.v > 900; }},
        {"K = 5 or K = 150", either(eql(fid(0, 0), int_literal(5)), eql(fid(0, 0), int_literal(150))),
         [](const RowA& r) { return r.k == 5 || r.k == 150; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Result rows = run(selection({relation_of(kRelationA, 0)}, where(c.boolean)), {fid(0, 0), fid(0, 1)});
        EXPECT_TRUE(uses(StreamKind::indexed));
        Result expected;
        for (const RowA& r : a_)
            if (c.holds(r))
                expected.push_back({v(r.k), v(r.v)});
        EXPECT_EQ(sorted(rows), sorted(expected));
    }
}

// A range through an index gives its rows in record-number order, the
// order they are stored in: runs of neighbours taken from one word of the
// bitmap, the members whose records were deleted (their entries stay) or
// whose deletion is not committed, and ranges of one row or none.
TEST_F(OptimizerRows, ARangeThroughAnIndexComesInRecordOrderPastDeletedRows) {
    index(kRelationA, "A_K", {0});
    struct Case {
        const char* name;
        int32_t low, high;
    };
    const Case cases[] = {{"most rows", 10, 190}, {"a few keys", 60, 64}, {"one key", 77, 77}, {"none", 300, 400}};
    const auto check = [&](const char* phase) {
        const Result all = stored(kRelationA);
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(phase) + ", " + c.name);
            const Result rows = run(selection({relation_of(kRelationA, 0)},
                                              where(Bytes{blr_between} + fid(0, 0) + int_literal(c.low) +
                                                    int_literal(c.high))),
                                    {fid(0, 0), fid(0, 1)});
            EXPECT_TRUE(uses(StreamKind::indexed));
            Result expected;
            for (const auto& row : all)
                if (*row[0] >= c.low && *row[0] <= c.high)
                    expected.push_back({row[0], row[1]});
            EXPECT_EQ(rows, expected);
        }
    };
    check("all rows");
    // Every third of a run, and whole runs of neighbours.
    erase_rows(kRelationA, [](const std::vector<Cell>& a) { return *a[1] % 3 == 0 || (*a[1] / 50) % 4 == 1; }, true);
    check("deleted rows");
    TransactionRecord* open = erase_rows(kRelationA, [](const std::vector<Cell>& a) { return *a[1] % 2 == 0; }, false);
    check("deletions not committed");
    TRN_rollback(context(), open, false);
}

// A join of A and B on K (duplicates on both sides) or on N (nulls, never
// equal): without an index B is merged; with indices on B.K and B.N each
// row of A probes B's index, one probe after the other through the same
// retrieval.  Both give the rows B's visible rows give, also after rows of
// B were deleted (their index entries stay: the fetch passes them over)
// and while another transaction's deletions are not committed (the rows
// stay visible).
TEST_F(OptimizerRows, AJoinThroughAnIndexGivesTheRowsOfAMerge) {
    struct Case {
        const char* what;
        uint16_t a_field, b_field;  // field ids; stored() gives B's and A's integers at the same places
    };
    const Case cases[] = {{"on K", 0, 0}, {"on N", 3, 2}};
    const auto check = [&](const char* phase, bool indexed) {
        const Result a_rows = stored(kRelationA);
        const Result b_rows = stored(kRelationB);
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(phase) + ", " + c.what);
            Result expected;
            for (const auto& a : a_rows)
                for (const auto& b : b_rows)
                    if (a[c.a_field] && b[c.b_field] && *a[c.a_field] == *b[c.b_field])
                        expected.push_back({a[0], a[1], b[0], b[1]});
            ASSERT_FALSE(expected.empty());
            const Result rows =
                run(selection({relation_of(kRelationA, 0), relation_of(kRelationB, 1)},
                              where(eql(fid(0, c.a_field), fid(1, c.b_field)))),
                    {fid(0, 0), fid(0, 1), fid(1, 0), fid(1, 1)});
            EXPECT_EQ(uses(StreamKind::indexed), indexed);
            EXPECT_EQ(sorted(rows), sorted(expected));
        }
    };
    check("no index", false);
    index(kRelationB, "B_K", {0});
    index(kRelationB, "B_N", {2});
    check("indexed", true);
    erase_rows(kRelationB, [](const std::vector<Cell>& b) { return *b[1] % 5 == 0; }, true);
    check("deleted rows", true);
    TransactionRecord* open = erase_rows(kRelationB, [](const std::vector<Cell>& b) { return *b[1] % 3 == 0; }, false);
    check("deletions not committed", true);
    TRN_rollback(context(), open, false);
    check("deletions undone", true);
}

// ORDER BY a text: counted text compares as if padded with blanks, so a
// prefix comes before its extensions; the text carried beside it (a sort
// by V that sends S) comes back with its own row.
TEST_F(OptimizerRows, SortsByTextAndCarriesTexts) {
    for (const bool descending : {false, true}) {
        SCOPED_TRACE(descending ? "descending" : "ascending");
        std::vector<std::vector<std::string>> texts;
        const Result rows = run(selection({relation_of(kRelationA, 0)}, sorted_by({{fid(0, 4), descending}})),
                                {fid(0, 0), fid(0, 1)}, {fid(0, 4)}, &texts);
        ASSERT_EQ(rows.size(), a_.size());
        std::vector<std::string> expected;
        for (const RowA& row : a_)
            expected.push_back(row.s);
        std::sort(expected.begin(), expected.end());
        if (descending)
            std::reverse(expected.begin(), expected.end());
        std::vector<std::string> got;
        for (const auto& row : texts)
            got.push_back(row[0]);
        EXPECT_EQ(got, expected);
        std::multiset<std::tuple<Cell, Cell, std::string>> pairs, expected_pairs;
        for (size_t i = 0; i < rows.size(); ++i)
            pairs.insert({rows[i][0], rows[i][1], texts[i][0]});
        for (const RowA& row : a_)
            expected_pairs.insert({v(row.k), v(row.v), row.s});
        EXPECT_EQ(pairs, expected_pairs);
    }
    std::vector<std::vector<std::string>> texts;
    const Result rows =
        run(selection({relation_of(kRelationA, 0)}, sorted_by({{fid(0, 1)}, {fid(0, 0)}})), {fid(0, 1), fid(0, 0)},
            {fid(0, 4)}, &texts);
    std::vector<std::tuple<Cell, Cell, std::string>> got, expected;
    for (size_t i = 0; i < rows.size(); ++i)
        got.push_back({rows[i][0], rows[i][1], texts[i][0]});
    for (const RowA& row : a_)
        expected.push_back({v(row.v), v(row.k), row.s});
    std::sort(expected.begin(), expected.end(), [](const auto& x, const auto& y) {
        return std::tie(std::get<0>(x), std::get<1>(x)) < std::tie(std::get<0>(y), std::get<1>(y));
    });
    ASSERT_EQ(got.size(), expected.size());
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(std::get<0>(got[i]), std::get<0>(expected[i])) << "row " << i;
        EXPECT_EQ(std::get<1>(got[i]), std::get<1>(expected[i])) << "row " << i;
    }
    std::multiset<std::tuple<Cell, Cell, std::string>> got_set(got.begin(), got.end()),
        expected_set(expected.begin(), expected.end());
    EXPECT_EQ(got_set, expected_set) << "each text with its own row";
}

// ORDER BY an expression (V * -1) and by G, with FIRST and SKIP above the
// sort: the keys are values the rows do not hold, and only the window of
// the sorted rows comes.
TEST_F(OptimizerRows, SortsByExpressionsUnderFirstAndSkip) {
    const Bytes keys = sorted_by({{binary(blr_multiply, fid(0, 1), int_literal(-1))}, {fid(0, 0)}});
    std::vector<std::pair<int64_t, int64_t>> all;
    for (const RowA& row : a_)
        all.push_back({-int64_t{row.v}, row.k});
    std::sort(all.begin(), all.end());
    struct Case {
        int first, skip;
    };
    for (const Case c : {Case{0, 0}, Case{10, 0}, Case{10, 5}, Case{0, 290}}) {
        SCOPED_TRACE(testing::Message() << "first " << c.first << " skip " << c.skip);
        Bytes clauses;
        if (c.first)
            clauses = clauses + Bytes{blr_first} + int_literal(c.first);
        if (c.skip)
            clauses = clauses + Bytes{blr_skip} + int_literal(c.skip);
        const Result rows = run(selection({relation_of(kRelationA, 0)}, clauses + keys),
                                {binary(blr_multiply, fid(0, 1), int_literal(-1)), fid(0, 0)});
        EXPECT_TRUE(uses(StreamKind::sort));
        Result expected;
        for (size_t i = static_cast<size_t>(c.skip); i < all.size(); ++i) {
            if (c.first && expected.size() == static_cast<size_t>(c.first))
                break;
            expected.push_back({v(all[i].first), v(all[i].second)});
        }
        EXPECT_EQ(rows, expected);
    }
}

// A join on two equalities without indices merges on both keys at once.
TEST_F(OptimizerRows, MergeOnTwoKeys) {
    const Result rows = run(selection({relation_of(kRelationA, 0), relation_of(kRelationB, 1)},
                                      where(both(eql(fid(0, 3), fid(1, 2)), eql(fid(0, 2), fid(1, 0))))),
                            {fid(0, 0), fid(0, 1), fid(1, 0), fid(1, 1)});
    const StreamBlock* merge = source_of(StreamKind::merge);
    ASSERT_NE(merge, nullptr);
    EXPECT_EQ(merge->arguments[1].node->count, 2) << "both equalities are keys of the merge";
    Result expected;
    for (const RowA& a : a_)
        for (const RowB& b : b_)
            if (a.n && b.n && *a.n == *b.n && a.g == b.k)
                expected.push_back({v(a.k), v(a.v), v(b.k), v(b.w)});
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(sorted(rows), sorted(expected));
}

// A descending index serves ORDER BY ... DESCENDING by walking it.
TEST_F(OptimizerRows, ADescendingIndexServesADescendingOrder) {
    index(kRelationA, "A_V_DESC", {1}, IDXF_DESCENDING);
    const Result rows =
        run(selection({relation_of(kRelationA, 0)}, sorted_by({{fid(0, 1), true}})), {fid(0, 1), fid(0, 0)});
    EXPECT_TRUE(uses(StreamKind::navigational));
    EXPECT_FALSE(uses(StreamKind::sort));
    Result expected;
    for (const RowA& row : a_)
        expected.push_back({v(row.v), v(row.k)});
    EXPECT_EQ(sorted(rows), sorted(expected));
    const std::vector<Cell> values = column(rows, 0);
    EXPECT_TRUE(std::is_sorted(values.rbegin(), values.rend()));
}

// Two equalities over different fields of B join three relations: a merge
// of A and B on N, then that river sorted on B.K and merged with C, so a
// sort reads a merge and carries the record numbers of two streams.
TEST_F(OptimizerRows, MergesOfMergedRivers) {
    std::mt19937 random(77);
    std::vector<std::optional<int32_t>> keys;
    for (int i = 0; i < 120; ++i)
        keys.push_back(i % 13 == 0 ? std::nullopt : std::optional<int32_t>(static_cast<int32_t>(random() % 200)));
    fill_c(keys);
    const Result rows =
        run(selection({relation_of(kRelationA, 0), relation_of(kRelationB, 1), relation_of(kRelationC, 2)},
                      where(both(eql(fid(0, 3), fid(1, 2)), eql(fid(2, 0), fid(1, 0))))),
            {fid(0, 0), fid(0, 1), fid(1, 0), fid(1, 1), fid(2, 0)});
    const std::vector<StreamKind> kinds = kinds_of();
    EXPECT_GE(std::count(kinds.begin(), kinds.end(), StreamKind::merge), 2);
    Result expected;
    for (const RowA& a : a_)
        for (const RowB& b : b_)
            for (const RowC& c : c_)
                if (a.n && b.n && *a.n == *b.n && c.k && *c.k == b.k)
                    expected.push_back({v(a.k), v(a.v), v(b.k), v(b.w), v(c.k)});
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(sorted(rows), sorted(expected));
}

// A two-segment index on (G, V): equality on G with a range on V, and G
// alone, come through it, a range on V alone does not, and each gives its
// rows; ORDER BY G, V walks it under a filter of its own.
TEST_F(OptimizerRows, ATwoSegmentIndexServesPrefixesAndOrder) {
    index(kRelationA, "A_G_V", {2, 1});
    struct Case {
        const char* name;
        Bytes boolean;
        std::function<bool(const RowA&)> holds;
    };
    const std::vector<Case> cases = {
        {"G = 4 and V < 300", both(eql(fid(0, 2), int_literal(4)), binary(blr_lss, fid(0, 1), int_literal(300))),
         [](const RowA& r) { return r.g == 4 && r.v < 300; }},
        {"G = 7", eql(fid(0, 2), int_literal(7)), [](const RowA& r) { return r.g == 7; }},
        {"V between 100 and 700: the second segment alone", Bytes{blr_between} + fid(0, 1) + int_literal(100) + int_literal(700),
         [](const RowA& r) { return r.v >= 100 && r.v <= 700; }},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        const Result rows = run(selection({relation_of(kRelationA, 0)}, where(c.boolean)), {fid(0, 0), fid(0, 1)});
        EXPECT_EQ(uses(StreamKind::indexed), i < 2);
        Result expected;
        for (const RowA& r : a_)
            if (c.holds(r))
                expected.push_back({v(r.k), v(r.v)});
        EXPECT_EQ(sorted(rows), sorted(expected));
    }
    const Result rows = run(selection({relation_of(kRelationA, 0)},
                                      where(binary(blr_gtr, fid(0, 0), int_literal(100))) +
                                          sorted_by({{fid(0, 2)}, {fid(0, 1)}})),
                            {fid(0, 2), fid(0, 1), fid(0, 0)});
    EXPECT_TRUE(uses(StreamKind::navigational));
    EXPECT_FALSE(uses(StreamKind::sort));
    Result expected;
    for (const RowA& r : a_)
        if (r.k > 100)
            expected.push_back({v(r.g), v(r.v), v(r.k)});
    EXPECT_EQ(sorted(rows), sorted(expected));
    for (size_t i = 1; i < rows.size(); ++i)
        EXPECT_LE(std::tie(rows[i - 1][0], rows[i - 1][1]), std::tie(rows[i][0], rows[i][1])) << "row " << i;
}

// MIN and MAX over an indexed field take the first record of an index walk
// (ascending for MIN, a descending index for MAX); without an index they
// read every row.  Either way the answer is the reference's.
TEST_F(OptimizerRows, MinAndMaxWithAndWithoutIndices) {
    int32_t lowest = a_[0].v, highest = a_[0].v;
    for (const RowA& r : a_) {
        lowest = std::min(lowest, r.v);
        highest = std::max(highest, r.v);
    }
    auto extreme = [&](uint8_t verb) {
        const Bytes aggregate = Bytes{blr_aggregate, 1} + selection({relation_of(kRelationA, 0)}) +
                                Bytes{blr_group_by, 0} + map_of({unary(verb, fid(0, 1))});
        const Result rows = run(selection({aggregate}), {fid(1, 0)});
        EXPECT_EQ(rows.size(), 1u);
        return rows.empty() ? Cell{} : rows[0][0];
    };
    EXPECT_EQ(extreme(blr_agg_min), v(lowest));
    EXPECT_EQ(extreme(blr_agg_max), v(highest));
    index(kRelationA, "A_V", {1});
    index(kRelationA, "A_V_DESC", {1}, IDXF_DESCENDING);
    EXPECT_EQ(extreme(blr_agg_min), v(lowest));
    EXPECT_TRUE(uses(StreamKind::navigational));
    EXPECT_EQ(extreme(blr_agg_max), v(highest));
    EXPECT_TRUE(uses(StreamKind::navigational));
}

}  // namespace
