// sort_streams_test.cpp: the sort and merge-join record sources on rows the
// tests choose: equal-key groups and their combinations, null join keys, a
// group that spills past its block, a sort whose runs go to scratch files,
// and sorts over streams an outer join nulled.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <tuple>

#include "common/config/config.h"
#include "engine/data/sort/sort_scratch_file.h"
#include "engine/data/sort/sort_temp_space.h"
#include "engine/data/sort/sort_work_space.h"
#include "engine/data/sort/sorter.h"
#include "engine/requests/executor/merge_streams.h"
#include "engine/shared/base/engine_services.h"
#include "engine/storage/cache/buffer_latch.h"
#include "engine/storage/cache/page_cache.h"
#include "tests/engine/data/sort/sort_fixture.h"
#include "tests/engine/requests/optimizer/row_checks_fixture.h"

using namespace Kolvane;
using namespace Kolvane::test;
using namespace Kolvane::test::rows;

namespace {

Cell c(std::optional<int32_t> value) { return value ? Cell{*value} : Cell{}; }

class SortStreams : public RowChecks {
protected:
    // C(0) joined with B(1) on C.K = B.N: no index, so a merge.  -> (C's
    // pad number, B.K) of every row.
    Result merge_c_with_b() {
        return run(selection({relation_of(kRelationC, 0), relation_of(kRelationB, 1)},
                             where(eql(fid(0, 0), fid(1, 2)))),
                   {fid(0, 0), fid(1, 0)});
    }
    Result expected_merge() const {
        Result expected;
        for (const RowC& left : c_)
            for (const RowB& right : b_)
                if (left.k && right.n && *left.k == *right.n)
                    expected.push_back({c(left.k), c(right.k)});
        return sorted(expected);
    }
    void set_b_keys(const std::vector<std::optional<int32_t>>& keys) {
        for (size_t i = 0; i < keys.size(); ++i)
            b_.push_back({static_cast<int32_t>(1000 + i), 0, keys[i]});
        store_b();
    }
};

// Equal-key groups of both sides: every combination once; a side without
// rows, or without a matching key, gives none; a null key matches nothing,
// not even another null.
struct MergeCase {
    const char* name;
    std::vector<std::optional<int32_t>> left, right;
    size_t rows;
};
const std::optional<int32_t> kNull;
const MergeCase kMergeCases[] = {
    {"groups_of_two", {1, 2, 2}, {2, 2, 3}, 4},
    {"one_side_empty", {}, {1, 2}, 0},
    {"no_key_in_common", {1, 3, 5}, {2, 4}, 0},
    {"groups_at_both_ends", {1, 1, 9, 9, 9}, {9, 1, 5, 9}, 8},
    {"null_keys_on_both_sides", {kNull, 1, kNull}, {kNull, 1, kNull, kNull}, 1},
    {"only_null_keys", {kNull, kNull}, {kNull}, 0},
};

class MergeGroups : public SortStreams, public ::testing::WithParamInterface<MergeCase> {};

TEST_P(MergeGroups, DeliverEveryCombinationOfEqualKeys) {
    fill_c(GetParam().left);
    set_b_keys(GetParam().right);
    const Result rows = merge_c_with_b();
    EXPECT_TRUE(uses(StreamKind::merge));
    EXPECT_EQ(rows.size(), GetParam().rows);
    EXPECT_EQ(sorted(rows), expected_merge());
}

INSTANTIATE_TEST_SUITE_P(Cases, MergeGroups, ::testing::ValuesIn(kMergeCases),
                         [](const ::testing::TestParamInfo<MergeCase>& info) { return info.param.name; });

// A group of wide records larger than one 64 KB block spills into a scratch
// file, open (and never named) while the join runs and gone once it ends;
// the rows are still every combination, each with its own record's values.
TEST_F(SortStreams, AGroupLargerThanABlockSpills) {
    ScratchDir directory("merge");
    ScopedEnv temp("QUORVALEX_TMP", directory.str());
    std::vector<std::optional<int32_t>> keys(700, 7);
    keys.push_back(3);
    keys.push_back(9);
    fill_c(keys);
    set_b_keys({7, 9, 7, 1});
    // The loop sends C.K, B.K and C.PAD, so the sort records carry the pad.
    const Bytes rse = selection({relation_of(kRelationC, 0), relation_of(kRelationB, 1)},
                                where(eql(fid(0, 0), fid(1, 2))));
    const Bytes blr = program(message(0, {{blr_long, 0}, {blr_long, 0}, varying_type(220), {blr_short, 0}}) +
                              Bytes{blr_for} + rse +
                              sending(0, block_of({assign(fid(0, 0), param(0, 0)), assign(fid(1, 0), param(0, 1)),
                                                   assign(fid(0, 1), param(0, 2)), assign(int_literal(1), param(0, 3))})) +
                              sending(0, assign(int_literal(0), param(0, 3))));
    KEX_REQ* request = prepare(blr);
    TransactionRecord* transaction = begin();
    EXE_start(context(), request, transaction);
    std::multiset<std::string> pads;
    Result rows;
    for (Message m = receive(request, 0); m.get_int(3); m = receive(request, 0)) {
        rows.push_back({m.get_int(0), m.get_int(1)});
        pads.insert(std::to_string(m.get_int(1)) + " " + m.get_text(2));
        if (rows.size() != 1)
            continue;
        const StreamBlock* merge = nullptr;
        for (uint32_t i = 0; request->loop_sources && i < request->loop_sources->count && !merge; ++i) {
            const StreamBlock* s = request->loop_sources->items[i];
            while (s && s->kind == StreamKind::boolean)
                s = s->next;
            if (s && s->kind == StreamKind::merge)
                merge = s;
        }
        ASSERT_NE(merge, nullptr);
        EXPECT_TRUE(RSE_merge_spilled(request, merge, 0) || RSE_merge_spilled(request, merge, 1));
        EXPECT_GT(open_files_in(directory.str()), 0);
        EXPECT_EQ(names_in(directory.str()), 0u) << "a scratch file never has a name";
    }
    commit(transaction);
    EXPECT_EQ(sorted(rows), expected_merge());
    EXPECT_EQ(rows.size(), 700u * 2 + 1);
    std::multiset<std::string> expected_pads;
    for (const RowC& left : c_)
        for (const RowB& right : b_)
            if (left.k && right.n && *left.k == *right.n)
                expected_pads.insert(std::to_string(right.k) + " " + left.pad);
    EXPECT_EQ(pads, expected_pads);
    EXPECT_EQ(open_files_in(directory.str()), 0) << "the spill file went with the join";
    EXPECT_EQ(names_in(directory.str()), 0u);
}

// A sort whose buffer fills many times over, with no memory for its runs
// (SortMemUpperLimit 0): the runs go to scratch files, and the records
// still come in order, every one of them.
TEST_F(SortStreams, ASortThatSpillsStillOrdersItsRows) {
    ScratchDir directory("sort");
    {
        std::ofstream conf(directory / "kolvane.conf");
        conf << "RootDirectory = " << directory.str() << "\nTempDirectories = " << directory.str()
             << "\nSortMemUpperLimit = 0\n";
    }
    const std::string harness_conf = std::string(std::getenv("KOLVANE")) + "/kolvane.conf";
    CONF_reload_for_tests((directory / "kolvane.conf").c_str());
    SORTER_reset_temp_directories_for_tests();
    SWS_reset_settings_for_tests();
    auto restore = make_scope_guard([&] {
        CONF_reload_for_tests(harness_conf.c_str());
        SORTER_reset_temp_directories_for_tests();
        SWS_reset_settings_for_tests();
    });
    ASSERT_EQ(SWS_memory_limit(), 0);

    std::mt19937 random(99);
    std::vector<std::optional<int32_t>> keys;
    for (int i = 0; i < 2500; ++i)
        keys.push_back(i % 50 == 0 ? std::nullopt : std::optional<int32_t>(static_cast<int32_t>(random() % 100000)));
    fill_c(keys);

    // The loop sends the pad too, so that the sort records are wide.
    const Bytes blr = program(message(0, {{blr_long, 0}, {blr_short, 0}, {blr_short, 0}, varying_type(220)}) +
                              Bytes{blr_for} + selection({relation_of(kRelationC, 0)}, sorted_by({{fid(0, 0), true}})) +
                              sending(0, block_of({assign(fid(0, 0), Bytes{blr_parameter2, 0} + word_bytes(0) +
                                                                         word_bytes(1)),
                                                   assign(fid(0, 1), param(0, 3)),
                                                   assign(int_literal(1), param(0, 2))})) +
                              sending(0, assign(int_literal(0), param(0, 2))));
    KEX_REQ* request = prepare(blr);
    TransactionRecord* transaction = begin();
    EXE_start(context(), request, transaction);
    Result rows;
    std::multiset<std::string> pads;
    bool looked = false;
    for (Message m = receive(request, 0); m.get_int(2); m = receive(request, 0)) {
        rows.push_back({m.get_int(1) ? Cell{} : Cell{m.get_int(0)}});
        pads.insert((m.get_int(1) ? std::string("-") : std::to_string(m.get_int(0))) + " " + m.get_text(3));
        if (!looked) {
            looked = true;
            const StreamBlock* sort = request->loop_sources->items[0];
            ASSERT_EQ(sort->kind, StreamKind::sort);
            const auto* impure = reinterpret_cast<const SortImpure*>(request->impure_at(sort->impure_offset));
            ASSERT_NE(impure->sort, nullptr);
            EXPECT_GT(impure->sort->runs_written, 1u) << "the sort wrote runs";
            EXPECT_GT(open_files_in(directory.str()), 0) << "its runs live in scratch files";
        }
    }
    commit(transaction);
    Result expected;
    for (const RowC& row : c_)
        expected.push_back({c(row.k)});
    std::sort(expected.begin(), expected.end(), [](const std::vector<Cell>& a, const std::vector<Cell>& b) {
        if (!a[0] || !b[0])
            return a[0] && !b[0];  // nulls last
        return *a[0] > *b[0];
    });
    EXPECT_EQ(rows, expected);
    std::multiset<std::string> expected_pads;
    for (const RowC& row : c_)
        expected_pads.insert((row.k ? std::to_string(*row.k) : std::string("-")) + " " + row.pad);
    EXPECT_EQ(pads, expected_pads) << "each key with its own record's pad";
    EXPECT_EQ(open_files_in(directory.str()), 0) << "the sort's files went with it";
}

// The page latches the context holds.
int latches_held(EngineContext* context) {
    int held = 0;
    for (auto& buffer : context->database->page_cache->buffers)
        held += PCACHE_latch_grants_of(buffer.get(), context);
    return held;
}

// A sort whose input is a plain scan and whose record takes only that
// scan's fields fills its records with the scan's data page still held; it
// gives the rows a sort over an expression of the same key gives (which
// takes the general way), over null keys, rows deleted and committed, and
// rows another transaction deleted and has not committed (their back
// versions are read), with far fewer page fetches and nothing held once
// the rows come.
TEST_F(SortStreams, ASortFilledOnItsInputsPageGivesTheRowsOfTheGeneralWay) {
    std::vector<std::optional<int32_t>> keys;
    for (int i = 0; i < 300; ++i)
        keys.push_back(i % 11 == 0 ? std::nullopt : std::optional<int32_t>((i * 37) % 101));
    fill_c(keys);
    erase_rows(kRelationC, [](const std::vector<Cell>& row) { return row[0] && *row[0] % 7 == 0; }, true);
    TransactionRecord* open =
        erase_rows(kRelationC, [](const std::vector<Cell>& row) { return row[0] && *row[0] % 5 == 0; }, false);
    auto restore = make_scope_guard([&] { TRN_rollback(context(), open, false); });

    struct Way {
        Bytes key;
        uint32_t fetches = 0;
        Result rows;
        std::vector<std::vector<std::string>> pads;
    };
    Way ways[2];
    ways[0].key = fid(0, 0);
    ways[1].key = binary(blr_add, fid(0, 0), int_literal(0));
    for (Way& way : ways) {
        const uint32_t before = context()->database->page_fetches;
        way.rows = run(selection({relation_of(kRelationC, 0)}, sorted_by({{way.key, true}})), {fid(0, 0)},
                       {fid(0, 1)}, &way.pads);
        way.fetches = context()->database->page_fetches - before;
        EXPECT_TRUE(uses(StreamKind::sort));
        EXPECT_EQ(latches_held(context()), 0);
    }
    EXPECT_EQ(ways[0].rows, ways[1].rows) << "the same keys in the same order";
    std::vector<std::pair<Cell, std::string>> pairs[2];
    for (int i = 0; i < 2; ++i) {
        for (size_t r = 0; r < ways[i].rows.size(); ++r)
            pairs[i].emplace_back(ways[i].rows[r][0], ways[i].pads[r][0]);
        std::sort(pairs[i].begin(), pairs[i].end());
    }
    EXPECT_EQ(pairs[0], pairs[1]) << "each key with its own record's pad";
    size_t expected = 0;
    for (const RowC& row : c_)
        expected += !(row.k && *row.k % 7 == 0);
    EXPECT_EQ(ways[0].rows.size(), expected) << "uncommitted deletions are not seen, committed ones are";
    EXPECT_LT(ways[0].fetches * 2, ways[1].fetches) << "the input's pages were kept from row to row";
}

// The transfer of a scratch file that notes the latches held at each write.
struct LatchCheckingTransfer {
    static inline int writes = 0;
    static inline int held_at_write = 0;
    static bool transfer(ScratchDirection direction, int fd, void* buffer, size_t count, uint64_t offset,
                         size_t* done, plat::OsError* error) {
        if (direction == ScratchDirection::read)
            return plat::read_at(fd, buffer, count, offset, done, error);
        ++writes;
        if (EngineContext* context = ENG_current_context())
            held_at_write += latches_held(context);
        *done = count;
        return plat::write_at(fd, buffer, count, offset, error);
    }
};

// The reschedule point during a sort's input: the page kept between rows is
// given up before the engine may be, and a cancel raised there ends the
// request with nothing held; the sort's runs are written with no page held
// either.
struct SortInputPoint {
    static inline int calls = 0;
    static inline int held_at_call = 0;
    static inline bool cancel = false;
    static bool visit(EngineContext* context, int16_t, bool) {
        ++calls;
        held_at_call += latches_held(context);
        context->quantum = 5;
        if (cancel)
            ERRS_post_error(qel_cancelled);
        return false;
    }
};

TEST_F(SortStreams, ASortsInputGivesItsPageUpBeforeTheEngineAndItsRunsWrites) {
    ScratchDir directory("sort");
    {
        std::ofstream conf(directory / "kolvane.conf");
        conf << "RootDirectory = " << directory.str() << "\nTempDirectories = " << directory.str()
             << "\nSortMemUpperLimit = 0\n";
    }
    const std::string harness_conf = std::string(std::getenv("KOLVANE")) + "/kolvane.conf";
    CONF_reload_for_tests((directory / "kolvane.conf").c_str());
    SORTER_reset_temp_directories_for_tests();
    SWS_reset_settings_for_tests();
    SORTER_set_transfer_for_tests(&LatchCheckingTransfer::transfer);
    const EngineServices services_before = ENGSVC_installed();
    auto restore = make_scope_guard([&] {
        ENGSVC_install(&services_before);
        SORTER_set_transfer_for_tests(nullptr);
        CONF_reload_for_tests(harness_conf.c_str());
        SORTER_reset_temp_directories_for_tests();
        SWS_reset_settings_for_tests();
    });
    std::vector<std::optional<int32_t>> keys;
    for (int i = 0; i < 2000; ++i)
        keys.push_back((i * 7919) % 2003);
    fill_c(keys);
    EngineServices services = services_before;
    services.reschedule_point = &SortInputPoint::visit;
    ENGSVC_install(&services);
    const Bytes rse = selection({relation_of(kRelationC, 0)}, sorted_by({{fid(0, 0)}}));

    SortInputPoint::calls = SortInputPoint::held_at_call = 0;
    LatchCheckingTransfer::writes = LatchCheckingTransfer::held_at_write = 0;
    context()->quantum = 5;
    const Result rows = run(rse, {fid(0, 0)}, {fid(0, 1)});
    ASSERT_EQ(rows.size(), keys.size());
    EXPECT_TRUE(std::is_sorted(rows.begin(), rows.end()));
    EXPECT_GE(SortInputPoint::calls, 100);
    EXPECT_EQ(SortInputPoint::held_at_call, 0);
    EXPECT_GT(LatchCheckingTransfer::writes, 1) << "the sort wrote runs";
    EXPECT_EQ(LatchCheckingTransfer::held_at_write, 0);

    SortInputPoint::cancel = true;
    context()->quantum = 5;
    EXPECT_EQ(error_of([&] { run(rse, {fid(0, 0)}); }), qel_cancelled);
    SortInputPoint::cancel = false;
    EXPECT_EQ(latches_held(context()), 0);
    EXPECT_EQ(SortInputPoint::held_at_call, 0);
    EXPECT_EQ(LatchCheckingTransfer::held_at_write, 0);
    EXPECT_EQ(run(rse, {fid(0, 0)}).size(), keys.size());
}

// A sort above a left outer join: the rows without a partner carry B's
// fields as nulls, and the rows after them get B's values back.
TEST_F(SortStreams, ASortOverAnOuterJoinMapsNulledStreams) {
    fill_a(120);
    fill_b(60);
    Result expected;
    for (const RowA& a : a_) {
        bool partner = false;
        for (const RowB& b : b_)
            if (a.k == b.k) {
                expected.push_back({c(b.w), c(b.k), c(a.k), c(a.v)});
                partner = true;
            }
        if (!partner)
            expected.push_back({Cell{}, Cell{}, c(a.k), c(a.v)});
    }
    for (const bool nulls_first : {true, false}) {
      for (const bool locked : {false, true}) {
        SCOPED_TRACE(nulls_first ? "nulls first" : "nulls last");
        SCOPED_TRACE(locked ? "locking its rows" : "reading");
        const Bytes rse = selection(
            {relation_of(kRelationA, 0), relation_of(kRelationB, 1)},
            Bytes{blr_join_type, blr_left} + where(eql(fid(0, 0), fid(1, 0))) + (locked ? Bytes{blr_rse_lock} : Bytes{}) +
                sorted_by({{fid(1, 1), false, nulls_first}, {fid(0, 0)}, {fid(0, 1)}, {fid(1, 0)}}));
        const Result rows = run(rse, {fid(1, 1), fid(1, 0), fid(0, 0), fid(0, 1)});
        EXPECT_TRUE(uses(StreamKind::sort));
        EXPECT_TRUE(uses(StreamKind::outer_join));
        EXPECT_EQ(sorted(rows), sorted(expected));
        ASSERT_FALSE(rows.empty());
        const size_t nulls = static_cast<size_t>(
            std::count_if(rows.begin(), rows.end(), [](const std::vector<Cell>& row) { return !row[0]; }));
        ASSERT_GT(nulls, 0u);
        ASSERT_LT(nulls, rows.size());
        for (size_t i = 0; i < rows.size(); ++i)
            EXPECT_EQ(!rows[i][0], nulls_first ? i < nulls : i >= rows.size() - nulls) << "row " << i;
      }
    }
}

// The record numbers travel through the sort: a loop that locks its rows
// (FOR UPDATE) over a sort reads each record again by the number the sort
// mapped back before it locks it, so the values it sends come from the
// records themselves, and they are the sorted rows.
TEST_F(SortStreams, ALockingLoopOverASortLocksTheRecordsSorted) {
    fill_a(150);
    const Result rows = run(selection({relation_of(kRelationA, 0)},
                                      Bytes{blr_rse_lock} + sorted_by({{fid(0, 1)}, {fid(0, 0)}})),
                            {fid(0, 1), fid(0, 0), fid(0, 2), fid(0, 3)});
    EXPECT_TRUE(uses(StreamKind::sort));
    Result expected;
    for (const RowA& row : a_)
        expected.push_back({c(row.v), c(row.k), c(row.g), c(row.n)});
    std::sort(expected.begin(), expected.end(), [](const std::vector<Cell>& x, const std::vector<Cell>& y) {
        return std::tie(x[0], x[1]) < std::tie(y[0], y[1]);
    });
    ASSERT_EQ(rows.size(), expected.size());
    EXPECT_EQ(sorted(rows), sorted(expected));
    for (size_t i = 0; i < rows.size(); ++i)
        EXPECT_EQ(std::tie(rows[i][0], rows[i][1]), std::tie(expected[i][0], expected[i][1])) << "row " << i;
}

// The locks of such a loop fall on the sorted records themselves: while
// its transaction is open, another transaction that asks for one of them
// without waiting meets a conflict.
TEST_F(SortStreams, ALockingLoopOverASortHoldsItsRecords) {
    fill_a(150);
    const Bytes locked = program(message(0, {{blr_long, 0}, {blr_short, 0}}) + Bytes{blr_for} +
                                 selection({relation_of(kRelationA, 0)},
                                           Bytes{blr_rse_lock} + sorted_by({{fid(0, 1)}, {fid(0, 0)}})) +
                                 sending(0, block_of({assign(fid(0, 0), param(0, 0)), assign(int_literal(1), param(0, 1))})) +
                                 sending(0, assign(int_literal(0), param(0, 1))));
    KEX_REQ* first = prepare(locked);
    TransactionRecord* holder = begin();
    EXE_start(context(), first, holder);
    std::vector<int64_t> keys;
    for (Message m = receive(first, 0); m.get_int(1); m = receive(first, 0))
        keys.push_back(m.get_int(0));
    ASSERT_EQ(keys.size(), a_.size());
    // A key whose records do not include the one the sort read last.
    const auto probe = std::find_if(keys.begin(), keys.end(), [&](int64_t k) { return k != a_.back().k; });
    ASSERT_NE(probe, keys.end());

    const Bytes one = program(message(0, {{blr_long, 0}, {blr_short, 0}}) + Bytes{blr_for} +
                              selection({relation_of(kRelationA, 0)},
                                        Bytes{blr_rse_lock} + where(eql(fid(0, 0), int_literal(static_cast<int32_t>(*probe))))) +
                              sending(0, block_of({assign(fid(0, 0), param(0, 0)), assign(int_literal(1), param(0, 1))})) +
                              sending(0, assign(int_literal(0), param(0, 1))));
    KEX_REQ* second = prepare(one);
    const uint8_t no_wait[] = {qel_tpb_version3, qel_tpb_nowait};
    TransactionRecord* other = TRN_start(context(), sizeof no_wait, no_wait);
    const QEL_STATUS error = error_of([&] {
        EXE_start(context(), second, other);
        while (receive(second, 0).get_int(1)) {
        }
    });
    EXPECT_NE(error, 0) << "the record is the holder's";
    error_of([&] { TRN_rollback(context(), other, false); });
    commit(holder);
}

// Changes through a sorted loop reach the records the rows came from:
// erasing the first ten rows of the order erases those ten, and a modify
// of each row with its place in the order marks every record with its own.
TEST_F(SortStreams, ChangesThroughASortReachTheRecordsSorted) {
    fill_a(150);
    const Bytes order = sorted_by({{fid(0, 1)}, {fid(0, 0)}});
    std::vector<std::pair<int32_t, int32_t>> all;
    for (const RowA& row : a_)
        all.push_back({row.v, row.k});
    std::sort(all.begin(), all.end());
    {
        KEX_REQ* request = prepare(program(
            Bytes{blr_for} + selection({relation_of(kRelationA, 0)}, Bytes{blr_first} + int_literal(10) + order) +
            Bytes{blr_erase, 0}));
        TransactionRecord* transaction = begin();
        EXE_start(context(), request, transaction);
        commit(transaction);
    }
    std::multiset<std::pair<Cell, Cell>> expected, left;
    for (size_t i = 10; i < all.size(); ++i)
        expected.insert({c(all[i].first), c(all[i].second)});
    for (const auto& row : stored(kRelationA))
        left.insert({row[1], row[0]});
    EXPECT_EQ(left, expected) << "the ten first in the order went";

    // Each row is sent, its place comes back and becomes its N.
    KEX_REQ* request = prepare(program(
        message(0, {{blr_long, 0}, {blr_long, 0}, {blr_short, 0}}) + message(1, {{blr_long, 0}}) + Bytes{blr_for} +
        selection({relation_of(kRelationA, 0)}, order) +
        block_of({sending(0, block_of({assign(fid(0, 1), param(0, 0)), assign(fid(0, 0), param(0, 1)),
                                       assign(int_literal(1), param(0, 2))})),
                  receiving(1, Bytes{blr_modify, 0, 1} + assign(param(1, 0), fid(1, 3)))}) +
        sending(0, assign(int_literal(0), param(0, 2)))));
    TransactionRecord* transaction = begin();
    EXE_start(context(), request, transaction);
    int32_t place = 0;
    for (Message m = receive(request, 0); m.get_int(2); m = receive(request, 0)) {
        Message answer = message_of(request, 1);
        answer.set_int(0, place++);
        send(request, answer);
    }
    commit(transaction);
    EXPECT_EQ(place, 140);
    std::multiset<std::tuple<Cell, Cell, Cell>> marked, expected_marks;
    for (const auto& row : stored(kRelationA))
        marked.insert({row[1], row[0], row[3]});
    for (size_t i = 10; i < all.size(); ++i)
        expected_marks.insert({c(all[i].first), c(all[i].second), Cell{static_cast<int64_t>(i - 10)}});
    EXPECT_EQ(marked, expected_marks);
}

// A request left half-way through a merge of sorts gives everything back
// when it is unwound: the sorts leave the attachment's list and the spill
// file of the large group is closed.
TEST_F(SortStreams, UnwindingHalfWayReleasesSortsAndSpills) {
    ScratchDir directory("merge");
    ScopedEnv temp("QUORVALEX_TMP", directory.str());
    std::vector<std::optional<int32_t>> keys(700, 7);
    fill_c(keys);
    set_b_keys({7, 7});
    const Bytes blr = program(message(0, {{blr_long, 0}, varying_type(220)}) + Bytes{blr_for} +
                              selection({relation_of(kRelationC, 0), relation_of(kRelationB, 1)},
                                        where(eql(fid(0, 0), fid(1, 2)))) +
                              sending(0, block_of({assign(fid(1, 0), param(0, 0)), assign(fid(0, 1), param(0, 1))})));
    KEX_REQ* request = prepare(blr);
    TransactionRecord* transaction = begin();
    EXE_start(context(), request, transaction);
    receive(request, 0);
    receive(request, 0);
    EXPECT_NE(context()->attachment->sorts, nullptr) << "the merge's sorts are open";
    EXPECT_GT(open_files_in(directory.str()), 0) << "the large group spilled";
    EXE_unwind(context(), request);
    EXPECT_EQ(context()->attachment->sorts, nullptr);
    EXPECT_EQ(open_files_in(directory.str()), 0);
    commit(transaction);
}

}  // namespace
