// btree_retrieval_test.cpp: retrievals into bitmaps over bulk-loaded trees:
// lower-only and upper-only bounds, equalities on leading segments of a
// compound key, full ranges, STARTING WITH, descending indices, a missing
// index, and probes that start on the leaf of the probe before.
#include "engine/storage/index/btree_retrieval.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "engine/shared/base/engine_pool.h"
#include "engine/storage/cache/buffer_latch.h"
#include "engine/storage/cache/page_buffer.h"
#include "engine/storage/index/record_keys.h"
#include "tests/engine/storage/index/tree_fixture.h"

namespace {

using namespace Kolvane;
using test::TreeEntry;

class EvaluatorScope {
public:
    EvaluatorScope() {
        const IndexEvaluator evaluator{nullptr, test::descriptor_expression};
        BTX_install_evaluator(&evaluator);
    }
    ~EvaluatorScope() { BTX_install_evaluator(nullptr); }
};

std::set<int32_t> members(NumberBitmap* bitmap) {
    std::set<int32_t> numbers;
    int32_t number = -1;
    while (BITMAP_next_member(bitmap, &number, kBitmapForward))
        numbers.insert(number);
    return numbers;
}

// A row of the compound index: a (null when absent), b.
struct Row {
    std::optional<int32_t> a;
    int32_t b;
    int32_t number;
};

class Retrieval : public ::testing::TestWithParam<uint32_t> {
protected:
    Retrieval() : harness_(GetParam()) {}

    // Loads the two-segment index (a, b) over 50 x 10 rows and 3 with a null.
    void load_compound(uint8_t flags = 0) {
        description_ = test::numeric_index(2, flags);
        harness_.reserve(&description_);
        std::vector<TreeEntry> entries;
        for (int32_t a = 0; a < 50; ++a)
            for (int32_t b = 0; b < 10; ++b)
                rows_.push_back({a, b, a * 10 + b + 1});
        for (int32_t b = 0; b < 3; ++b)
            rows_.push_back({std::nullopt, b, 1000 + b});
        for (const Row& row : rows_)
            entries.push_back({test::key_bytes(key_of(row.a, row.b)), row.number});
        harness_.load(&description_, entries);
    }

    IndexKey key_of(std::optional<int32_t> a, int32_t b) {
        int32_t a_value = a.value_or(0), b_value = b;
        const ValueDescriptor values[2] = {test::integer_value(&a_value), test::integer_value(&b_value)};
        const ValueDescriptor* pointers[2] = {a ? &values[0] : nullptr, &values[1]};
        IndexKey key;
        EXPECT_EQ(BTX_make_key(description_, 2, pointers, &key, false), KeyResult::ok);
        return key;
    }

    std::set<int32_t> rows_where(const std::function<bool(const Row&)>& keep) {
        std::set<int32_t> numbers;
        for (const Row& row : rows_)
            if (keep(row))
                numbers.insert(row.number);
        return numbers;
    }

    // Runs a retrieval with the given lower and upper values.
    std::set<int32_t> retrieve(std::vector<int32_t> lower, std::vector<int32_t> upper, uint16_t flags,
                               const IndexDescription* description = nullptr, IndexProbeHint* hint = nullptr) {
        IndexRetrieval retrieval;
        retrieval.description = description ? *description : description_;
        retrieval.index_id = retrieval.description.id;
        retrieval.relation = harness_.relation();
        retrieval.flags = flags;
        std::vector<ValueDescriptor> values;
        values.reserve(lower.size() + upper.size());
        for (auto& value : lower)
            values.push_back(test::integer_value(&value));
        for (auto& value : upper)
            values.push_back(test::integer_value(&value));
        retrieval.lower_count = static_cast<uint16_t>(lower.size());
        retrieval.upper_count = static_cast<uint16_t>(upper.size());
        for (size_t i = 0; i < lower.size(); ++i)
            retrieval.values[i] = test::expression_of(&values[i]);
        for (size_t i = 0; i < upper.size(); ++i)
            retrieval.values[retrieval.description.segment_count + i] = test::expression_of(&values[lower.size() + i]);
        return run(retrieval, hint);
    }

    std::set<int32_t> run(const IndexRetrieval& retrieval, IndexProbeHint* hint = nullptr) {
        NumberBitmap* bitmap = nullptr;
        BITMAP_add(harness_.context(), &bitmap, 99999);  // emptied first
        const QEL_STATUS code =
            harness_.error_of([&] { BTX_evaluate_range(harness_.context(), retrieval, &bitmap, hint); });
        EXPECT_EQ(code, 0);
        std::set<int32_t> numbers = members(bitmap);
        BITMAP_free(bitmap);
        return numbers;
    }

    EvaluatorScope evaluator_;
    test::TreeHarness harness_;
    IndexDescription description_;
    std::vector<Row> rows_;
};

TEST_P(Retrieval, BoundsOnACompoundKey) {
    load_compound();
    const auto a_is = [](const Row& r, auto test) { return !r.a || test(*r.a); };
    struct Case {
        const char* what;
        std::vector<int32_t> lower, upper;
        uint16_t flags;
        std::function<bool(const Row&)> expected;
    };
    const Case cases[] = {
        {"lower only, nulls last",
         {30},
         {},
         IRF_PARTIAL,
         [&](const Row& r) { return a_is(r, [](int a) { return a >= 30; }); }},
        {"upper only", {}, {20}, IRF_PARTIAL, [](const Row& r) { return r.a && *r.a <= 20; }},
        {"equality on the first segment",
         {17},
         {17},
         IRF_PARTIAL | IRF_EQUALITY,
         [](const Row& r) { return r.a && *r.a == 17; }},
        {"equality on zero", {0}, {0}, IRF_PARTIAL | IRF_EQUALITY, [](const Row& r) { return r.a && *r.a == 0; }},
        {"equality on both", {17, 3}, {17, 3}, IRF_EQUALITY, [](const Row& r) { return r.number == 174; }},
        {"full range",
         {10, 5},
         {12, 2},
         0,
         [](const Row& r) { return r.a && (*r.a * 10 + r.b) >= 105 && (*r.a * 10 + r.b) <= 122; }},
        {"first segment range", {48}, {49}, IRF_PARTIAL, [](const Row& r) { return r.a && *r.a >= 48; }},
        {"lower beyond the last key", {70}, {}, IRF_PARTIAL, [](const Row& r) { return !r.a; }},
        {"empty range", {30}, {20}, IRF_PARTIAL, [](const Row&) { return false; }},
        {"no bounds", {}, {}, IRF_PARTIAL, [](const Row&) { return true; }},
    };
    for (const Case& c : cases)
        EXPECT_EQ(retrieve(c.lower, c.upper, c.flags), rows_where(c.expected)) << c.what;
}

// Probes of a compound key that keep their hint: equalities on the first
// segment alone (every key found shares only a part with the probe's) and
// on both, rising, repeated and falling, answer what the rows hold.
TEST_P(Retrieval, HintedProbesOfACompoundKey) {
    load_compound();
    IndexProbeHint hint;
    std::vector<std::vector<int32_t>> probes;
    for (int32_t a = -1; a < 52; ++a)
        probes.push_back({a});
    for (int32_t a = 0; a < 50; a += 3)
        for (int32_t b = 9; b >= -1; b -= 4)
            probes.push_back({a, b});
    probes.insert(probes.end(), {{20}, {20}, {20, 5}, {20, 5}, {19}, {19, 9}, {0}, {49, 9}, {49}});
    for (const auto& values : probes) {
        const uint16_t flags = values.size() == 1 ? IRF_PARTIAL | IRF_EQUALITY : IRF_EQUALITY;
        const std::set<int32_t> want = rows_where([&](const Row& r) {
            return r.a && *r.a == values[0] && (values.size() == 1 || r.b == values[1]);
        });
        EXPECT_EQ(retrieve(values, values, flags, nullptr, &hint), want)
            << "a = " << values[0] << (values.size() > 1 ? ", b = " + std::to_string(values[1]) : std::string());
    }
    EXPECT_TRUE(hint.database) << "a probe keeps its hint";
}

TEST_P(Retrieval, GivenKeyBoundsBothEnds) {
    load_compound();
    IndexKey key = key_of(25, 4);
    IndexRetrieval retrieval;
    retrieval.description = description_;
    retrieval.index_id = description_.id;
    retrieval.relation = harness_.relation();
    retrieval.flags = IRF_EQUALITY;
    retrieval.given_key = &key;
    EXPECT_EQ(run(retrieval), (std::set<int32_t>{255}));
}

TEST_P(Retrieval, DescendingIndexRunsFromHighToLow) {
    IndexDescription description = test::numeric_index(1, IDXF_DESCENDING);
    harness_.reserve(&description);
    std::vector<TreeEntry> entries;
    for (int32_t v = 0; v < 600; ++v)
        entries.push_back({test::key_bytes(test::integer_key(description, {v % 200})), v + 1});
    const ValueDescriptor* null_value = nullptr;
    IndexKey null_key;
    BTX_make_key(description, 1, &null_value, &null_key, false);
    entries.push_back({test::key_bytes(null_key), 700});
    harness_.load(&description, entries);
    // A retrieval may take more than its bounds: in a descending index a key
    // that begins with a bound's key counts as inside it.  Every entry in the
    // bounds is there, and any other begins with a bound's key.
    const auto check = [&](std::vector<int32_t> lower, std::vector<int32_t> upper, uint16_t flags, auto keep) {
        const std::set<int32_t> got = retrieve(lower, upper, flags | IRF_DESCENDING, &description);
        std::vector<std::vector<uint8_t>> bounds;
        for (int32_t v : lower)
            bounds.push_back(test::key_bytes(test::integer_key(description, {v})));
        for (int32_t v : upper)
            bounds.push_back(test::key_bytes(test::integer_key(description, {v})));
        for (int32_t v = 0; v < 600; ++v) {
            if (keep(v % 200)) {
                EXPECT_TRUE(got.count(v + 1)) << "value " << v % 200 << " missing";
            } else if (got.count(v + 1)) {
                const auto key = test::key_bytes(test::integer_key(description, {v % 200}));
                bool begins = false;
                for (const auto& bound : bounds)
                    begins |= key.size() > bound.size() && std::equal(bound.begin(), bound.end(), key.begin());
                EXPECT_TRUE(begins) << "value " << v % 200 << " outside the bounds";
            }
        }
        return got;
    };
    // The lower bound is the high value; nulls come last.
    EXPECT_TRUE(check({150}, {}, 0, [](int v) { return v <= 150; }).count(700));
    EXPECT_FALSE(check({}, {150}, 0, [](int v) { return v >= 150; }).count(700));
    check({120}, {80}, 0, [](int v) { return v >= 80 && v <= 120; });
    check({42}, {42}, IRF_EQUALITY, [](int v) { return v == 42; });
}

TEST_P(Retrieval, StartingWithTakesEveryKeyThatBeginsWithThePrefix) {
    IndexDescription description = test::numeric_index(1, 0, KT_STRING);
    harness_.reserve(&description);
    const std::vector<std::string> texts = {
        "", "A", "AB", "AB ", "ABC", std::string("AB\x01", 3), "ABZZ", "AC", "B", "AA", std::string(40, 'A') + "B"};
    std::vector<TreeEntry> entries;
    for (int copy = 0; copy < 40; ++copy)
        for (size_t i = 0; i < texts.size(); ++i)
            entries.push_back(
                {test::key_bytes(test::text_key(description, texts[i])), static_cast<int32_t>(copy * 100 + i + 1)});
    harness_.load(&description, entries);
    const auto starting = [&](const std::string& prefix) {
        IndexRetrieval retrieval;
        retrieval.description = description;
        retrieval.index_id = description.id;
        retrieval.relation = harness_.relation();
        retrieval.flags = IRF_STARTING;
        const ValueDescriptor value = test::text_value(prefix);
        retrieval.lower_count = retrieval.upper_count = 1;
        retrieval.values[0] = retrieval.values[1] = test::expression_of(&value);
        return run(retrieval);
    };
    const auto texts_where = [&](auto keep) {
        std::set<int32_t> numbers;
        for (int copy = 0; copy < 40; ++copy)
            for (size_t i = 0; i < texts.size(); ++i)
                if (keep(texts[i]))
                    numbers.insert(static_cast<int32_t>(copy * 100 + i + 1));
        return numbers;
    };
    EXPECT_EQ(starting("AB"), texts_where([](const std::string& t) { return t.rfind("AB", 0) == 0; }));
    EXPECT_EQ(starting("A"), texts_where([](const std::string& t) { return t.rfind("A", 0) == 0; }));
    EXPECT_EQ(starting(""), texts_where([](const std::string&) { return true; }));
    EXPECT_EQ(starting("ABD"), std::set<int32_t>{});
}

TEST_P(Retrieval, MissingIndexIsAnError) {
    load_compound();
    IndexRetrieval retrieval;
    retrieval.description = description_;
    retrieval.index_id = static_cast<uint16_t>(description_.id + 1);
    retrieval.relation = harness_.relation();
    NumberBitmap* bitmap = nullptr;
    EXPECT_EQ(harness_.error_of([&] { BTX_evaluate_range(harness_.context(), retrieval, &bitmap); }), qel_random);
    BITMAP_free(bitmap);
}

INSTANTIATE_TEST_SUITE_P(PageSizes, Retrieval, ::testing::Values(1024u, 8192u));

// One retrieval probed again and again, as the inner stream of a join
// probes it, keeping its hint between probes: every probe answers what a
// probe without the hint answers, and what the entries hold, through
// duplicates that span leaves, nulls, keys before the first and past the
// last, leaves that split between two probes, and a dropped index.
class HintedProbes : public Retrieval {
protected:
    static constexpr int32_t kValues = 300;
    static constexpr int32_t kNull = INT32_MIN;  // stands for a null value

    // Values 0 .. 299 (every seventh 12 times more), 5 nulls.
    void load(uint8_t flags) {
        description_ = test::numeric_index(1, flags);
        harness_.reserve(&description_);
        std::vector<TreeEntry> entries;
        int32_t number = 1;
        for (int32_t v = 0; v < kValues; ++v)
            for (int copy = 0; copy < (v % 7 == 0 ? 13 : 1); ++copy)
                add_entry(v, number++, &entries);
        for (int n = 0; n < 5; ++n)
            add_entry(kNull, number++, &entries);
        harness_.load(&description_, entries);
        next_number_ = number;
    }

    IndexKey value_key(int32_t v) {
        int32_t value = v;
        const ValueDescriptor descriptor = test::integer_value(&value);
        const ValueDescriptor* pointer = v == kNull ? nullptr : &descriptor;
        IndexKey key;
        EXPECT_EQ(BTX_make_key(description_, 1, &pointer, &key, false), KeyResult::ok);
        return key;
    }

    void add_entry(int32_t v, int32_t number, std::vector<TreeEntry>* entries) {
        model_.emplace(v, number);
        if (entries)
            entries->push_back({test::key_bytes(value_key(v)), number});
        else
            harness_.insert(&description_, test::key_bytes(value_key(v)), number);
    }

    // Numbers of the entries from low to high (the ascending order of the
    // values; a null above every value).
    std::set<int32_t> expected(int32_t low, int32_t high) const {
        std::set<int32_t> numbers;
        const auto rank = [](int32_t v) { return v == kNull ? int64_t{INT32_MAX} + 1 : int64_t{v}; };
        for (const auto& [v, number] : model_)
            if (rank(v) >= rank(low) && rank(v) <= rank(high))
                numbers.insert(number);
        return numbers;
    }

    // Probes [low, high] (one expression for both when they are equal) with
    // the hint and without: both answers must agree -> the answer.
    std::set<int32_t> probe(int32_t low, int32_t high, IndexProbeHint* hint) {
        const bool descending = description_.flags & IDXF_DESCENDING;
        int32_t values[2] = {low, high};
        const ValueDescriptor descriptors[2] = {test::integer_value(&values[0]), test::integer_value(&values[1])};
        IndexRetrieval retrieval;
        retrieval.description = description_;
        retrieval.index_id = description_.id;
        retrieval.relation = harness_.relation();
        retrieval.flags = static_cast<uint16_t>((low == high ? IRF_EQUALITY : 0) | (descending ? IRF_DESCENDING : 0));
        retrieval.lower_count = retrieval.upper_count = 1;
        // A descending index takes the high value as its lower bound.
        const int first = descending ? 1 : 0;
        retrieval.values[0] = values[first] == kNull ? nullptr : test::expression_of(&descriptors[first]);
        retrieval.values[1] = values[1 - first] == kNull ? nullptr : test::expression_of(&descriptors[1 - first]);
        if (low == high)
            retrieval.values[1] = retrieval.values[0];
        const std::set<int32_t> plain = run_with(retrieval, nullptr);
        const std::set<int32_t> hinted = run_with(retrieval, hint);
        EXPECT_EQ(hinted, plain) << "probe " << low << " .. " << high;
        return hinted;
    }

    std::set<int32_t> run_with(const IndexRetrieval& retrieval, IndexProbeHint* hint) {
        NumberBitmap* bitmap = nullptr;
        BITMAP_add(harness_.context(), &bitmap, 99999);  // emptied first
        const QEL_STATUS code =
            harness_.error_of([&] { BTX_evaluate_range(harness_.context(), retrieval, &bitmap, hint); });
        EXPECT_EQ(code, 0);
        std::set<int32_t> numbers = members(bitmap);
        BITMAP_free(bitmap);
        return numbers;
    }

    // In a descending index a key that begins with the bound's key counts
    // as inside it: every expected entry is there, and what else is there
    // the probe without the hint returned too (probe checks that).
    void expect_probe(int32_t low, int32_t high, IndexProbeHint* hint, const char* what) {
        const std::set<int32_t> got = probe(low, high, hint);
        const std::set<int32_t> want = expected(low, high);
        if (description_.flags & IDXF_DESCENDING) {
            for (int32_t number : want)
                EXPECT_TRUE(got.count(number)) << what << ": " << low << " .. " << high << " lacks " << number;
        } else {
            EXPECT_EQ(got, want) << what << ": " << low << " .. " << high;
        }
    }

    std::multimap<int32_t, int32_t> model_;  // value -> record number
    int32_t next_number_ = 1;
};

TEST_P(HintedProbes, EveryProbeAnswersAsWithoutTheHint) {
    for (const uint8_t flags : {uint8_t{0}, uint8_t{IDXF_DESCENDING}}) {
        SCOPED_TRACE(flags ? "descending" : "ascending");
        model_.clear();
        load(flags);
        IndexProbeHint hint;
        struct Sweep {
            const char* what;
            std::vector<std::pair<int32_t, int32_t>> probes;
        };
        std::vector<Sweep> sweeps(5);
        sweeps[0].what = "rising keys, as a join's outer rows in key order";
        for (int32_t v = -2; v < kValues + 2; ++v)
            sweeps[0].probes.push_back({v, v});
        sweeps[1].what = "falling keys, each before the leaf of the one before";
        for (int32_t v = kValues + 1; v >= -1; v -= 3)
            sweeps[1].probes.push_back({v, v});
        sweeps[2].what = "the same key again, a duplicated one, a null, past the last";
        sweeps[2].probes = {{41, 41}, {41, 41}, {42, 42}, {42, 42}, {kNull, kNull}, {kNull, kNull},
                            {5000, 5000}, {kValues - 1, kValues - 1}, {0, 0}, {-7, -7}, {kNull, kNull}};
        sweeps[3].what = "ranges of 25 rising";
        for (int32_t v = 0; v < kValues; v += 5)
            sweeps[3].probes.push_back({v, v + 24});
        sweeps[4].what = "scattered keys";
        for (int32_t n = 0, v = 17; n < 120; ++n, v = (v * 37 + 11) % (kValues + 9))
            sweeps[4].probes.push_back({v, v});
        for (const Sweep& sweep : sweeps)
            for (const auto& [low, high] : sweep.probes)
                expect_probe(low, high, &hint, sweep.what);
        EXPECT_TRUE(hint.database) << "a probe keeps its hint";

        // Leaves that change under the hint: the probes before and after
        // many new entries of one value (splits around it), and of new
        // values past the last.
        expect_probe(150, 150, &hint, "before the splits");
        for (int n = 0; n < 400; ++n)
            add_entry(150, next_number_++, nullptr);
        for (int32_t v = kValues; v < kValues + 40; ++v)
            add_entry(v, next_number_++, nullptr);
        for (const int32_t v : {149, 150, 150, 151, 152, kValues - 1, kValues + 5, kValues + 39, kValues + 40})
            expect_probe(v, v, &hint, "after the splits");

        // A dropped index: the hint gives way to the missing slot's error.
        expect_probe(200, 200, &hint, "before the drop");
        int32_t value = 201;
        const ValueDescriptor descriptor = test::integer_value(&value);
        IndexRetrieval retrieval = test::equality_retrieval(description_, harness_.relation(), &descriptor);
        retrieval.flags = static_cast<uint16_t>(IRF_EQUALITY | (flags ? IRF_DESCENDING : 0));
        BTX_clear_slot(harness_.context(), harness_.relation(), description_.id);
        NumberBitmap* bitmap = nullptr;
        EXPECT_EQ(harness_.error_of([&] { BTX_evaluate_range(harness_.context(), retrieval, &bitmap, &hint); }),
                  qel_random);
        BITMAP_free(bitmap);
    }
}

// A unique key taken out and stored again between two probes of the leaf
// the hint names (the leaf changes under the hint), probes going down and
// up again, a node after the found one damaged in the image the hint still
// takes for unchanged, and memory failing while the leaf is held: the
// probe raises the damage or the failure and leaves no latch on the leaf.
TEST_P(HintedProbes, ChangedAndDamagedLeafUnderTheHint) {
    load(0);
    IndexProbeHint hint;
    const auto remove = [&](int32_t v, int32_t number) {
        harness_.remove(&description_, test::key_bytes(value_key(v)), number);
        for (auto it = model_.lower_bound(v); it != model_.end() && it->first == v; ++it)
            if (it->second == number) {
                model_.erase(it);
                break;
            }
    };
    for (const int32_t v : {100, 101, 102, 103})
        expect_probe(v, v, &hint, "rising");
    const int32_t old_number = *expected(104, 104).begin();
    remove(104, old_number);
    expect_probe(103, 103, &hint, "before it, on the changed leaf");
    // The next key (105's) begins with the missing key's bytes.
    expect_probe(104, 104, &hint, "taken out");
    EXPECT_TRUE(expected(104, 104).empty());
    add_entry(104, next_number_++, nullptr);
    expect_probe(104, 104, &hint, "stored again");
    expect_probe(105, 105, &hint, "after it");
    expect_probe(104, 104, &hint, "down again");
    expect_probe(106, 106, &hint, "and up");
    ASSERT_TRUE(hint.database && hint.found_offset) << "the probe of 106 keeps where it ended";

    PageBuffer* buffer =
        PCACHE_find_buffer(harness_.context()->database->page_cache, hint.pages[hint.depth - 1u]);
    ASSERT_NE(buffer, nullptr);
    auto* found = reinterpret_cast<IndexNodeHeader*>(buffer->page + hint.found_offset);
    auto* after = reinterpret_cast<IndexNodeHeader*>(reinterpret_cast<uint8_t*>(found) + BTX_node_size(found));
    const uint8_t prefix = after->prefix;
    after->prefix = 0xFF;  // above the length of the key before it
    int32_t value = 107;
    const ValueDescriptor descriptor = test::integer_value(&value);
    const IndexRetrieval retrieval = test::equality_retrieval(description_, harness_.relation(), &descriptor);
    NumberBitmap* bitmap = nullptr;
    EXPECT_EQ(harness_.error_of([&] { BTX_evaluate_range(harness_.context(), retrieval, &bitmap, &hint); }),
              qel_db_corrupt);
    BITMAP_free(bitmap);
    EXPECT_EQ(buffer->use_count, 0) << "no latch left on the damaged leaf";
    EXPECT_EQ(PCACHE_latch_grants_of(buffer, harness_.context()), 0);
    after->prefix = prefix;
    expect_probe(107, 107, &hint, "mended");

    // Memory that fails for a new bitmap's first number while the probe
    // holds the hinted leaf: the leaf is given back as well.
    expect_probe(108, 108, &hint, "before the failure");
    BlockPool* pool = EPOOL_create_pool(nullptr);
    BlockPool* kept = harness_.context()->default_pool;
    harness_.context()->default_pool = pool;
    MEM_fail_heap_after(0);
    std::vector<void*> filler;
    try {
        for (int i = 0; i < 100000; ++i)
            filler.push_back(pool->allocate(64, 0));
    } catch (const std::bad_alloc&) {
    }
    int32_t next = 109;
    const ValueDescriptor next_value = test::integer_value(&next);
    NumberBitmap* fresh = nullptr;
    EXPECT_THROW(BTX_evaluate_range(harness_.context(),
                                    test::equality_retrieval(description_, harness_.relation(), &next_value), &fresh,
                                    &hint),
                 std::bad_alloc);
    MEM_fail_heap_after(-1);
    harness_.context()->default_pool = kept;
    EPOOL_delete_pool(nullptr, pool);
    EXPECT_EQ(fresh, nullptr);
    EXPECT_EQ(buffer->use_count, 0) << "no latch left after the failed bitmap";
    expect_probe(109, 109, &hint, "after the failure");
}

INSTANTIATE_TEST_SUITE_P(PageSizes, HintedProbes, ::testing::Values(1024u, 8192u));

}  // namespace
