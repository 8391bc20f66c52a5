// record_streams_test.cpp: record sources driven over stored rows of T:
// FIRST and SKIP, booleans tested on the scan's page, singular sources,
// outer joins, unions, index retrievals and walks, aggregates through the
// streams, row counting, locking, large scans, the open / close life of a
// source, and the rows a running request counts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/errors/status_catalogue.h"
#include "engine/requests/executor/stream_state.h"
#include "engine/shared/base/engine_services.h"
#include "engine/storage/cache/buffer_latch.h"
#include "engine/storage/cache/page_cache.h"
#include "engine/storage/index/index_root.h"
#include "engine/storage/pages/page_header.h"
#include "engine/storage/versions/record_version.h"
#include "tests/engine/requests/executor/evaluator_fixture.h"
#include "tests/engine/requests/executor/executor_fixture.h"
#include "tests/engine/requests/executor/stream_optimizer.h"
#include "tests/engine/storage/index/tree_fixture.h"

using namespace Kolvane;
using namespace Kolvane::test;

namespace {

// A selection of T as context with clauses (each starting with its verb).
Bytes selection(uint8_t context, const Bytes& clauses = {}) {
    return Bytes{blr_rse, 1, blr_relation} + name_bytes("T") + Bytes{context} + clauses + Bytes{blr_end};
}
Bytes boolean_clause(const Bytes& boolean) { return Bytes{blr_boolean} + boolean; }
Bytes id_of(uint8_t context) { return field(context, "ID"); }

class Streams : public EvaluatorTest {
protected:
    // A FOR over rse (the whole selection) that sends values in turn;
    // compiled with the test optimizer under plan.  -> its record source.
    // With inputs (type descriptions), message 0 holds them; each of
    // conditions is a blr_if in the loop's body (condition(i)).
    StreamBlock* compile_for(const Bytes& rse, const std::vector<Bytes>& values, const StreamPlan& plan = {},
                             const std::vector<Bytes>& inputs = {}, const std::vector<Bytes>& conditions = {}) {
        Bytes body{blr_begin};
        for (size_t i = 0; i < values.size(); ++i)
            body = body + Bytes{blr_assignment} + values[i] + Bytes{blr_parameter, 1} +
                   word_bytes(static_cast<int>(i));
        for (const Bytes& condition : conditions)
            body = body + Bytes{blr_if} + condition + Bytes{blr_begin, blr_end, blr_end};
        body.push_back(blr_end);
        Bytes blr{blr_version5, blr_begin};
        if (!inputs.empty()) {
            blr = blr + Bytes{blr_message, 0} + word_bytes(static_cast<int>(inputs.size()));
            for (const Bytes& type : inputs)
                blr = blr + type;
        }
        blr = blr + Bytes{blr_message, 1};
        blr = blr + word_bytes(8);
        for (int i = 0; i < 8; ++i)
            blr = blr + Bytes{blr_long, 0};
        blr = blr + Bytes{blr_for} + rse + body + Bytes{blr_end, blr_eoc};
        {
            StreamOptimizer::Use use(plan);
            compile(blr);
        }
        StreamBlock* source = static_cast<StreamBlock*>(find_for(request()->top_node)->arguments[3].object);
        EXPECT_NE(source, nullptr);
        return source;
    }

    // The values of the FOR's assignments for the current row, "-" for a
    // null, joined by commas.
    std::string row() {
        std::string text;
        for (size_t i = 0;; ++i) {
            TreeNode* node = i < count_expressions() ? expression(i) : nullptr;
            if (!node)
                return text;
            const Value value = value_of(node);
            text += (i ? "," : "") + (value.null ? std::string("-") : value.as_text());
        }
    }

    // Opens source, takes every row, closes it.
    std::vector<std::string> rows(StreamBlock* source) {
        std::vector<std::string> all;
        RSE_open(context(), source);
        auto close = make_scope_guard([&] { RSE_close(context(), source); });
        for (int guard = 0; guard < 100 && RSE_get_record(context(), source); ++guard)
            all.push_back(row());
        return all;
    }

    // The record numbers and ids of T in storage order.
    std::vector<std::pair<int32_t, int32_t>> stored_ids() {
        std::vector<std::pair<int32_t, int32_t>> ids;
        TransactionRecord* transaction = request()->transaction;
        RecordAccess access;
        access.relation = relation();
        while (REC_next(context(), &access, 0, transaction, request()->pool, 0)) {
            ValueDescriptor d;
            EXPECT_TRUE(EVAL_record_field(context(), relation(), access.record, 0, &d));
            ids.emplace_back(access.number, CONV_load<int32_t>(d.address));
        }
        return ids;
    }

    // An index on ID over the rows stored, in slot 0.
    void index_on_id() {
        description_ = numeric_index();
        std::vector<TreeEntry> entries;
        for (const auto& [number, id] : stored_ids())
            entries.push_back({key_bytes(integer_key(description_, {id})), number});
        BTX_reserve_slot(context(), relation(), 0, &description_);
        load_tree(context(), relation(), &description_, entries);
    }
    // The retrieval of that index bounded by lower and upper (null: open).
    IndexRetrieval* bounded(const int32_t* lower, const int32_t* upper) {
        retrieval_ = IndexRetrieval{};
        retrieval_.description = description_;
        retrieval_.index_id = description_.id;
        retrieval_.relation = relation();
        bounds_[0] = lower ? *lower : 0;
        bounds_[1] = upper ? *upper : 0;
        if (lower) {
            retrieval_.lower_count = 1;
            retrieval_.values[0] = literal(bounds_[0]);
        }
        if (upper) {
            retrieval_.upper_count = 1;
            retrieval_.values[description_.segment_count] = literal(bounds_[1]);
        }
        return &retrieval_;
    }

private:
    size_t count_expressions() {
        size_t n = 0;
        collect_count(request()->top_node, &n);
        return n;
    }
    static void collect_count(TreeNode* node, size_t* n) {
        if (!node || node->kind == node_message)
            return;
        if (node->kind == node_assignment && node->node(0))
            ++*n;
        for (int i = 0; i < node->count; ++i)
            collect_count(node->node(i), n);
    }
    static TreeNode* find_for(TreeNode* node) {
        if (!node)
            return nullptr;
        if (node->kind == node_for)
            return node;
        for (int i = 0; i < node->count; ++i)
            if (TreeNode* found = find_for(node->node(i)))
                return found;
        return nullptr;
    }
    TreeNode* literal(int32_t value) {
        TreeNode* node = BLRP_make_node_with_room(context(), sizeof(ValueDescriptor) + 4);
        node->kind = node_literal;
        auto* held = node->descriptor();
        auto* bytes = reinterpret_cast<uint8_t*>(held) + sizeof(ValueDescriptor);
        CONV_store<int32_t>(bytes, value);
        *held = CONV_describe(DT_INTEGER, 4, bytes);
        return node;
    }

    IndexDescription description_;
    IndexRetrieval retrieval_;
    int32_t bounds_[2] = {};
};

TEST_F(Streams, FirstAndSkipCountTheRowsTheyPass) {
    store({{.id = 1}, {.id = 2}, {.id = 3}});
    const Bytes first = Bytes{blr_first}, skip = Bytes{blr_skip};
    struct Case {
        const char* what;
        Bytes clauses;
        std::vector<std::string> rows;
        QEL_STATUS error;
    };
    const Case cases[] = {
        {"FIRST 0", first + int_literal(0), {}, 0},
        {"FIRST 2", first + int_literal(2), {"1", "2"}, 0},
        {"FIRST 9", first + int_literal(9), {"1", "2", "3"}, 0},
        {"SKIP 2", skip + int_literal(2), {"3"}, 0},
        {"SKIP 3", skip + int_literal(3), {}, 0},
        {"SKIP 0", skip + int_literal(0), {"1", "2", "3"}, 0},
        {"FIRST 1 SKIP 1", first + int_literal(1) + skip + int_literal(1), {"2"}, 0},
        {"FIRST -1", first + int_literal(-1), {}, qel_bad_limit_param},
        {"SKIP -1", skip + int_literal(-1), {}, qel_bad_skip_param},
        {"FIRST null", first + null_value(), {}, qel_bad_limit_param},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        StreamBlock* source = compile_for(selection(0, c.clauses), {id_of(0)});
        std::vector<std::string> got;
        EXPECT_EQ(error_of([&] { got = rows(source); }), c.error);
        EXPECT_EQ(got, c.rows);
    }
    EXPECT_STREQ(STATUS_builtin_text(qel_bad_limit_param),
                 "Invalid parameter to FIRST.  Only integers >= 0 are allowed.");
    EXPECT_STREQ(STATUS_builtin_text(qel_bad_skip_param), "Invalid parameter to SKIP.  Only integers >= 0 are allowed.");
    EXPECT_EQ(qel_bad_limit_param, 335544817);
    EXPECT_EQ(qel_bad_skip_param, 335544818);
}

TEST_F(Streams, ASingularSourceRefusesASecondRowAndKeepsItsFirst) {
    store({{.id = 1, .name = "one"}, {.id = 2, .name = "two"}, {.id = 3, .name = "three"}});
    struct Case {
        const char* what;
        Bytes boolean;
        std::vector<std::string> rows;
        QEL_STATUS error;
    };
    const Case cases[] = {
        {"two rows", binary(blr_geq, id_of(0), int_literal(2)), {}, qel_sing_select_err},
        // The probe reads row 3 into the stream's buffer: row 2 must be
        // what the caller sees.
        {"one row before another", binary(blr_eql, id_of(0), int_literal(2)), {"2,two"}, 0},
        {"the last row", binary(blr_eql, id_of(0), int_literal(3)), {"3,three"}, 0},
        {"no row", binary(blr_eql, id_of(0), int_literal(7)), {}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        StreamBlock* source = compile_for(selection(0, boolean_clause(c.boolean)), {id_of(0), field(0, "NAME")});
        source->flags |= kSourceSingular;
        std::vector<std::string> got;
        EXPECT_EQ(error_of([&] { got = rows(source); }), c.error);
        EXPECT_EQ(got, c.rows);
    }
    EXPECT_EQ(qel_sing_select_err, 335544652);
}

TEST_F(Streams, OuterJoinsNullTheSideWithoutAPartner) {
    store({{.id = 2, .name = "two"}, {.id = 1, .name = "one"}, {.id = 11, .name = "k"}});
    // a LEFT / FULL JOIN b ON b.ID = a.ID + 10
    const auto join = [&](uint8_t type) {
        return Bytes{blr_rse, 2, blr_relation} + name_bytes("T") + Bytes{0, blr_relation} + name_bytes("T") +
               Bytes{1, blr_join_type, type} +
               boolean_clause(binary(blr_eql, id_of(1), binary(blr_add, id_of(0), int_literal(10)))) +
               Bytes{blr_end};
    };
    // Every field of a nulled side reads null, and a real row after one
    // reads its values again.
    EXPECT_EQ(rows(compile_for(join(blr_left), {id_of(0), id_of(1), field(1, "NAME")})),
              (std::vector<std::string>{"2,-,-", "1,11,k", "11,-,-"}));
    EXPECT_EQ(rows(compile_for(join(blr_full), {id_of(0), id_of(1), field(1, "NAME"), field(0, "NAME")})),
              (std::vector<std::string>{"2,-,-,two", "1,11,k,one", "11,-,-,k", "-,2,two,-", "-,1,one,-"}));
}

TEST_F(Streams, AFullJoinWhoseOuterRowsAllFailTheirConditionGivesEveryInnerRow) {
    store({{.id = 1}, {.id = 2}});
    // a FULL JOIN b ON a.ID > 100 AND b.ID = a.ID, the first conjunct
    // tested on the outer row alone: no outer row is ever joined.
    const Bytes join =
        Bytes{blr_rse, 2, blr_relation} + name_bytes("T") + Bytes{0, blr_relation} + name_bytes("T") +
        Bytes{1, blr_join_type, blr_full} +
        boolean_clause(binary(blr_and, binary(blr_gtr, id_of(0), int_literal(100)), binary(blr_eql, id_of(1), id_of(0)))) +
        Bytes{blr_end};
    StreamPlan plan;
    plan.split_join_condition = true;
    EXPECT_EQ(rows(compile_for(join, {id_of(0), id_of(1)}, plan)),
              (std::vector<std::string>{"1,-", "2,-", "-,1", "-,2"}));
}

TEST_F(Streams, AUnionDeliversItsBranchesInTurnPastAnEmptyOne) {
    store({{.id = 1, .name = "a"}, {.id = 2, .name = "b"}, {.id = 3, .name = "c"}});
    const auto member = [](uint8_t context, const Bytes& boolean) {
        return selection(context, boolean_clause(boolean)) + Bytes{blr_map} + word_bytes(2) + word_bytes(0) +
               id_of(context) + word_bytes(1) + field(context, "NAME");
    };
    const Bytes rse = Bytes{blr_rse, 1, blr_union, 4, 3} + member(1, binary(blr_leq, id_of(1), int_literal(2))) +
                      member(2, binary(blr_gtr, id_of(2), int_literal(100))) +
                      member(3, binary(blr_eql, id_of(3), int_literal(3))) + Bytes{blr_end};
    const Bytes union_field0 = Bytes{blr_fid, 4} + word_bytes(0);
    const Bytes union_field1 = Bytes{blr_fid, 4} + word_bytes(1);
    StreamBlock* source = compile_for(rse, {union_field0, union_field1});
    ASSERT_EQ(source->kind, StreamKind::union_members);
    EXPECT_EQ(rows(source), (std::vector<std::string>{"1,a", "2,b", "3,c"}));
    // Opened again it starts from its first branch.
    EXPECT_EQ(rows(source).size(), 3u);
}

TEST_F(Streams, IndexRetrievalsAndWalksReadTheRowsOfTheirRange) {
    store({{.id = 5}, {.id = 3}, {.id = 9}, {.id = 1}, {.id = 7}, {.id = 3}});
    compile_for(selection(0), {id_of(0)});  // a transaction that sees the rows
    const int32_t three = 3, seven = 7;
    struct Case {
        const char* what;
        ReadBy read;
        const int32_t* lower;
        const int32_t* upper;
        Bytes boolean;
        std::vector<std::string> rows;
    };
    // Indexed sources read in record-number (storage) order, walks in key
    // order (duplicates newest first).
    const Case cases[] = {
        {"indexed, 3 to 7", ReadBy::index, &three, &seven, {}, {"5", "3", "7", "3"}},
        {"indexed, from 7", ReadBy::index, &seven, nullptr, {}, {"9", "7"}},
        {"indexed, under a filter", ReadBy::index, &three, nullptr, binary(blr_neq, id_of(0), int_literal(5)),
         {"3", "9", "7", "3"}},
        {"walk, whole index", ReadBy::walk, nullptr, nullptr, {}, {"1", "3", "3", "5", "7", "9"}},
        {"walk, 3 to 7", ReadBy::walk, &three, &seven, {}, {"3", "3", "5", "7"}},
        {"walk, up to 3", ReadBy::walk, nullptr, &three, {}, {"1", "3", "3"}},
    };
    index_on_id();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        StreamPlan plan;
        plan.read = c.read;
        plan.retrieval = bounded(c.lower, c.upper);
        StreamBlock* source =
            compile_for(c.boolean.empty() ? selection(0) : selection(0, boolean_clause(c.boolean)), {id_of(0)}, plan);
        EXPECT_EQ(rows(source), c.rows);
        // Opened again, the same rows.
        EXPECT_EQ(rows(source), c.rows);
    }
}

}  // namespace

namespace {

TEST_F(Streams, ACrossJoinGoesOnPastAnOuterRowWithoutInnerRows) {
    // The inner side is filtered on the outer row (b.ID = a.ID + 10): for
    // the first outer row it is empty.
    store({{.id = 2}, {.id = 1}, {.id = 11}, {.id = 12}});
    const Bytes rse = Bytes{blr_rse, 2, blr_relation} + name_bytes("T") + Bytes{0, blr_relation} + name_bytes("T") +
                      Bytes{1} + boolean_clause(binary(blr_eql, id_of(1), binary(blr_add, id_of(0), int_literal(10)))) +
                      Bytes{blr_end};
    StreamPlan plan;
    plan.push_join_condition = true;
    StreamBlock* source = compile_for(rse, {id_of(0), id_of(1)}, plan);
    ASSERT_EQ(source->kind, StreamKind::cross);
    EXPECT_EQ(rows(source), (std::vector<std::string>{"2,12", "1,11"}));
    // Advancing the first sub-source alone: one row per outer row that
    // has a partner, the inner side kept where it stands.
    source->flags |= kSourceCrossFirst;
    RSE_open(context(), source);
    ASSERT_TRUE(RSE_get_record(context(), source));
    EXPECT_EQ(row(), "2,12");
    ASSERT_TRUE(RSE_get_record(context(), source));
    EXPECT_EQ(row(), "1,12");
    RSE_close(context(), source);
}

TEST_F(Streams, AggregateSourcesDeliverOneRowPerGroup) {
    store({{.id = 1, .name = "a"}, {.id = 2, .name = "a"}, {.id = 3, .name = "b"}});
    StreamBlock* source = compile_aggregate(aggregate_request({field(0, "NAME"), Bytes{blr_agg_count}}, {"NAME"}));
    ASSERT_NE(source, nullptr);
    EXPECT_EQ(rows(source), (std::vector<std::string>{"a,2", "b,1"}));
    EXPECT_EQ(rows(source), (std::vector<std::string>{"a,2", "b,1"})) << "opened again";
    StreamBlock* none = compile_aggregate(
        aggregate_request({Bytes{blr_agg_count}}, {}, binary(blr_eql, id_of(0), int_literal(9))));
    EXPECT_EQ(rows(none), (std::vector<std::string>{"0"})) << "no group expressions: one row over no rows";
}

TEST_F(Streams, OnlyRowsDeliveredToACountingRequestAreCounted) {
    store({{.id = 1}, {.id = 2}, {.id = 3}});
    // A filter whose EXISTS reads a sub-stream of T for every row.
    const Bytes exists = Bytes{blr_any} + over_t(1, binary(blr_eql, id_of(1), id_of(0)));
    StreamBlock* source = compile_for(selection(0, boolean_clause(exists)), {id_of(0)});
    request()->flags |= REQ_flag_row_count;
    EXPECT_EQ(rows(source).size(), 3u);
    EXPECT_EQ(request()->run_time.records_selected, 3) << "the sub-stream's rows are not counted";
    EXPECT_TRUE(request()->flags & REQ_flag_row_count) << "the flag is back after each fetch";
    request()->flags &= ~REQ_flag_row_count;
    EXPECT_EQ(rows(source).size(), 3u);
    EXPECT_EQ(request()->run_time.records_selected, 3);
}

TEST_F(Streams, ALockingSourceMakesEachRecordItsTransactionsOwn) {
    store({{.id = 1}, {.id = 2}});
    StreamBlock* source = compile_for(selection(0, Bytes{blr_rse_lock}), {id_of(0)});
    ASSERT_TRUE(source->flags & kSourceLock);
    TransactionRecord* reader = request()->transaction;
    const auto newest_writer = [&](int32_t number) {
        RecordAccess access;
        access.relation = relation();
        access.number = number;
        EXPECT_TRUE(REC_get(context(), &access, 0, reader, request()->pool));
        return access.transaction;
    };
    RSE_open(context(), source);
    ASSERT_TRUE(RSE_get_record(context(), source));
    const int32_t first = request()->record_access(0)->number;
    EXPECT_EQ(newest_writer(first), reader->number);
    ASSERT_TRUE(RSE_get_record(context(), source));
    EXPECT_EQ(newest_writer(request()->record_access(0)->number), reader->number);
    EXPECT_FALSE(RSE_get_record(context(), source));
    RSE_close(context(), source);
}

TEST_F(Streams, ABackupsScanIsALargeScanWhileItIsOpen) {
    store({{.id = 1}});
    StreamBlock* source = compile_for(selection(0), {id_of(0)});
    RecordAccess* access = request()->record_access(0);
    RSE_open(context(), source);
    EXPECT_EQ(relation()->scan_count, 0u) << "a scan smaller than the cache";
    EXPECT_FALSE(access->window.flags & WIN_LARGE_SCAN);
    RSE_close(context(), source);

    context()->attachment->flags |= ATT_backup;
    auto plain = make_scope_guard([&] { context()->attachment->flags &= ~ATT_backup; });
    RSE_open(context(), source);
    EXPECT_EQ(relation()->scan_count, 1u);
    EXPECT_TRUE(access->window.flags & WIN_LARGE_SCAN);
    RSE_open(context(), source);
    EXPECT_EQ(relation()->scan_count, 1u) << "opened again while open: the scan started afresh, counted once";
    EXPECT_TRUE(RSE_get_record(context(), source));
    RSE_close(context(), source);
    EXPECT_EQ(relation()->scan_count, 0u);
    EXPECT_FALSE(access->window.flags & WIN_LARGE_SCAN);
}

TEST_F(Streams, SourcesNotOpenAbortedRequestsAndNoTransactionGiveNoRow) {
    store({{.id = 1}, {.id = 2}});
    StreamBlock* source = compile_for(selection(0, boolean_clause(binary(blr_gtr, id_of(0), int_literal(0)))),
                                      {id_of(0)});
    RSE_close(context(), source);  // never opened: nothing happens
    EXPECT_FALSE(RSE_get_record(context(), source));
    RSE_open(context(), source);
    EXPECT_TRUE(RSE_get_record(context(), source));
    RSE_close(context(), source);
    RSE_close(context(), source);
    EXPECT_FALSE(RSE_get_record(context(), source)) << "closed";

    RSE_open(context(), source);
    request()->flags |= REQ_flag_aborted;
    EXPECT_FALSE(RSE_get_record(context(), source));
    request()->flags &= ~REQ_flag_aborted;
    TransactionRecord* transaction = request()->transaction;
    request()->transaction = nullptr;
    EXPECT_FALSE(RSE_get_record(context(), source));
    request()->transaction = transaction;
    EXPECT_TRUE(RSE_get_record(context(), source)) << "the scan goes on where it stood";
    EXPECT_EQ(row(), "1");
    RSE_close(context(), source);
}

TEST_F(Streams, KindsBuiltElsewhereAreRefused) {
    StreamBlock* scan = compile_for(selection(0), {id_of(0)});
    for (StreamKind kind : {StreamKind::external_file}) {
        StreamBlock* source = CMP_make_stream_block(context(), kind, 2);
        source->impure_offset = scan->impure_offset;
        EXPECT_EQ(error_of([&] { RSE_open(context(), source); }), qel_wish_list);
        EXPECT_FALSE(RSE_get_record(context(), source)) << "a refused source is not open";
    }
}

// The reschedule point of the tests: counts its calls, reloads the
// quantum, and raises cancellation once told to.
struct ReschedulePoint {
    static inline int calls = 0;
    static inline bool cancel = false;
    static bool visit(EngineContext* context, int16_t, bool) {
        ++calls;
        context->quantum = 2;
        if (cancel)
            ERRS_post_error(qel_cancelled);
        return false;
    }
};

TEST_F(Streams, FetchesSpendTheQuantumAndCancellationComesThrough) {
    store({{.id = 1}, {.id = 2}, {.id = 3}, {.id = 4}});
    StreamBlock* source = compile_for(selection(0), {id_of(0)});
    const EngineServices before = ENGSVC_installed();
    auto restore = make_scope_guard([&] { ENGSVC_install(&before); });
    EngineServices services = before;
    services.reschedule_point = &ReschedulePoint::visit;
    ENGSVC_install(&services);
    ReschedulePoint::calls = 0;
    ReschedulePoint::cancel = false;
    context()->quantum = 0;
    EXPECT_EQ(rows(source).size(), 4u);
    EXPECT_GE(ReschedulePoint::calls, 2) << "five fetches on a quantum of two";
    context()->inhibit_count = 1;
    const int seen = ReschedulePoint::calls;
    context()->quantum = 0;
    EXPECT_EQ(rows(source).size(), 4u);
    EXPECT_EQ(ReschedulePoint::calls, seen) << "rescheduling inhibited";
    context()->inhibit_count = 0;
    ReschedulePoint::cancel = true;
    context()->quantum = 0;
    EXPECT_EQ(error_of([&] { rows(source); }), qel_cancelled);
}

// A boolean over an index spends a step of the quantum on every candidate
// it passes over, besides its own step per row: a long run of rejected
// candidates still reaches the reschedule point.
TEST_F(Streams, ABooleanOverAnIndexSpendsTheQuantumPerCandidate) {
    store({{.id = 1}, {.id = 2}, {.id = 3}, {.id = 4}, {.id = 5}, {.id = 6}});
    compile_for(selection(0), {id_of(0)});  // a transaction that sees the rows
    index_on_id();
    const int32_t two = 2;
    struct Case {
        const char* what;
        Bytes boolean;
        size_t rows;
    };
    const Case cases[] = {
        {"every candidate rejected", binary(blr_gtr, id_of(0), int_literal(100)), 0},
        {"one candidate rejected", binary(blr_neq, id_of(0), int_literal(4)), 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        StreamPlan plan;
        plan.read = ReadBy::index;
        plan.retrieval = bounded(&two, nullptr);
        StreamBlock* source = compile_for(selection(0, boolean_clause(c.boolean)), {id_of(0)}, plan);
        ASSERT_EQ(source->kind, StreamKind::boolean);
        context()->quantum = 1000;
        EXPECT_EQ(rows(source).size(), c.rows);
        // The boolean's fetches (a row each and the end) and the index's
        // (five candidates and the end).
        EXPECT_EQ(1000 - context()->quantum, static_cast<int>(c.rows + 1 + 6));
    }
}

// The page latches the context holds.
int latches_held(EngineContext* context) {
    int held = 0;
    for (auto& buffer : context->database->page_cache->buffers)
        held += PCACHE_latch_grants_of(buffer.get(), context);
    return held;
}

// A boolean that reads only the scanned record's numbers and dates, under
// comparisons, AND, OR, NOT and MISSING, is tested with the record's page
// still held; it gives the rows the same test gives the general way (the
// field wrapped in "+ 0", which the held page does not serve), over rows
// with nulls, rows of an older format that lack a field (its default read),
// rows deleted before the reader began and after it, and every row leaves
// no page latched.
TEST_F(Streams, ABooleanTestedOnTheScansPageGivesTheRowsOfTheGeneralWay) {
    store({{.id = 1, .price = 10}, {.id = 2, .price = 20}, {.id = 3}, {.price = 40}, {.id = 5, .price = 50}});
    store({{.id = 6, .price = 60}, {.id = 7}}, 1);
    store({{.id = 8, .price = 80}, {.id = 9, .price = 10}});
    erase({2});
    auto general = [](const Bytes& value) { return binary(blr_add, value, int_literal(0)); };
    const Bytes id = id_of(0);
    const Bytes price = field(0, "PRICE");
    const Bytes added = field(0, "ADDED");
    struct Case {
        const char* name;
        Bytes held;     // the test as the held page serves it
        Bytes general;  // the same test the general way
    };
    const Case cases[] = {
        {"greater", binary(blr_gtr, id, int_literal(2)), binary(blr_gtr, general(id), int_literal(2))},
        {"reversed", binary(blr_lss, int_literal(6), id), binary(blr_lss, int_literal(6), general(id))},
        {"missing", unary(blr_missing, price), unary(blr_missing, general(price))},
        {"a field of an older format", binary(blr_eql, added, int_literal(7)),
         binary(blr_eql, general(added), int_literal(7))},
        {"scaled", binary(blr_eql, price, int_literal(1)), binary(blr_eql, general(price), int_literal(1))},
        {"between", Bytes{blr_between} + id + int_literal(3) + int_literal(8),
         Bytes{blr_between} + general(id) + int_literal(3) + int_literal(8)},
        {"not, or and null", binary(blr_or, unary(blr_not, binary(blr_lss, id, int_literal(6))),
                                    binary(blr_eql, price, int_literal(1))),
         binary(blr_or, unary(blr_not, binary(blr_lss, general(id), int_literal(6))),
                binary(blr_eql, price, int_literal(1)))},
        {"rejects every row", binary(blr_lss, id, int_literal(0)), binary(blr_lss, general(id), int_literal(0))},
    };
    bool deleted_after = false;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> answers[2];
        for (int way = 0; way < 2; ++way) {
            StreamBlock* source =
                compile_for(selection(0, boolean_clause(way ? c.general : c.held)), {id, price});
            if (!deleted_after) {
                erase({5});  // after the reader's snapshot began: still seen
                deleted_after = true;
            }
            RSE_open(context(), source);
            EXPECT_EQ(bool(*RSE_flags_of(request(), source) & kRsbBooleanOnPage), way == 0);
            for (int guard = 0; guard < 100 && RSE_get_record(context(), source); ++guard) {
                answers[way].push_back(row());
                EXPECT_EQ(latches_held(context()), 0) << "a row is delivered with no page held";
            }
            EXPECT_EQ(latches_held(context()), 0);
            RSE_close(context(), source);
        }
        EXPECT_EQ(answers[0], answers[1]);
    }
    StreamBlock* source = compile_for(selection(0, boolean_clause(cases[0].held)), {id});
    EXPECT_EQ(rows(source), (std::vector<std::string>{"3", "5", "6", "7", "8", "9"}));
    // Text, a sub-stream or a function reads beyond the record's numbers.
    for (const Bytes& boolean :
         {binary(blr_eql, field(0, "NAME"), text_literal("x")),
          Bytes{blr_any} + over_t(1, binary(blr_eql, id_of(1), id)),
          binary(blr_eql, binary(blr_multiply, id, int_literal(2)), int_literal(4))}) {
        StreamBlock* other = compile_for(selection(0, boolean_clause(boolean)), {id});
        RSE_open(context(), other);
        EXPECT_FALSE(*RSE_flags_of(request(), other) & kRsbBooleanOnPage);
        RSE_close(context(), other);
    }
}

// A literal of a type and scale, its bytes little-endian.
Bytes typed_literal(uint8_t type, uint8_t scale, int64_t value, int width) {
    Bytes b{blr_literal, type, scale};
    for (int i = 0; i < width; ++i)
        b.push_back(static_cast<uint8_t>((static_cast<uint64_t>(value) >> (8 * i)) & 0xFF));
    return b;
}

// A comparison of a field with a literal of the field's own form is
// answered from the record's bytes; its answers are those of the general
// way (the field wrapped in "+ 0") over negative and extreme values, nulls,
// records of the older format, a row deleted after the reader began (its
// back version read) and rows deleted before; a literal of another type or
// scale, or a field the older format lacks, goes the general way and
// answers the same.
TEST_F(Streams, AComparisonWithALiteralOfTheFieldsFormGivesTheRowsOfTheGeneralWay) {
    store({{.id = INT32_MIN, .amount = -150, .price = -40}, {.id = -3, .amount = 1000}, {.amount = 999, .price = 7}});
    store({{.id = 3, .amount = 1001, .price = 400}, {.id = 4}}, 1);
    store({{.id = INT32_MAX, .amount = INT64_MAX, .price = 401}, {.id = 6, .amount = INT64_MIN, .price = 399}});
    store({{.id = 7, .price = 1}});
    erase({7});
    auto general = [](const Bytes& value) { return binary(blr_add, value, int_literal(0)); };
    const Bytes id = id_of(0);
    const Bytes amount = field(0, "AMOUNT");
    const Bytes price = field(0, "PRICE");
    const Bytes added = field(0, "ADDED");
    struct Case {
        const char* name;
        uint8_t verb;
        Bytes left, right;
    };
    const Bytes bigint_1000 = typed_literal(blr_int64, 0xFE, 1000, 8);
    const Bytes price_400 = typed_literal(blr_long, 0xFF, 400, 4);
    const Case cases[] = {
        {"equal", blr_eql, id, int_literal(3)},
        {"not equal, a null not kept", blr_neq, id, int_literal(3)},
        {"greater", blr_gtr, id, int_literal(-3)},
        {"greater or equal", blr_geq, id, int_literal(-3)},
        {"less", blr_lss, id, int_literal(4)},
        {"less or equal", blr_leq, id, int_literal(4)},
        {"reversed less", blr_lss, int_literal(3), id},
        {"reversed greater or equal", blr_geq, int_literal(3), id},
        {"the lowest INTEGER", blr_leq, id, int_literal(INT32_MIN)},
        {"the highest INTEGER", blr_geq, id, int_literal(INT32_MAX)},
        {"a BIGINT of its scale", blr_gtr, amount, bigint_1000},
        {"a BIGINT reversed", blr_geq, bigint_1000, amount},
        {"the highest BIGINT", blr_eql, amount, typed_literal(blr_int64, 0xFE, INT64_MAX, 8)},
        {"an INTEGER of its scale", blr_leq, price, price_400},
        {"a literal of another scale", blr_eql, price, int_literal(40)},
        {"a SMALLINT against an INTEGER", blr_eql, id, typed_literal(blr_short, 0, 3, 2)},
        {"a field the older format lacks", blr_eql, added, int_literal(7)},
    };
    bool deleted_after = false;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const bool field_left = c.left[0] == blr_field;
        const Bytes held = binary(c.verb, c.left, c.right);
        const Bytes wrapped = field_left ? binary(c.verb, general(c.left), c.right)
                                         : binary(c.verb, c.left, general(c.right));
        std::vector<std::string> answers[2];
        for (int way = 0; way < 2; ++way) {
            StreamBlock* source = compile_for(selection(0, boolean_clause(way ? wrapped : held)), {id, amount, price});
            if (!deleted_after) {
                erase({3});  // after the reader's snapshot began: still seen
                deleted_after = true;
            }
            answers[way] = rows(source);
            EXPECT_EQ(latches_held(context()), 0);
        }
        EXPECT_EQ(answers[0], answers[1]);
    }
    // A few answers spelled out, so that both ways cannot be wrong alike.
    auto ids_of = [&](const Bytes& boolean) {
        std::vector<std::string> ids;
        for (const std::string& line : rows(compile_for(selection(0, boolean_clause(boolean)), {id})))
            ids.push_back(line);
        return ids;
    };
    EXPECT_EQ(ids_of(binary(blr_lss, int_literal(3), id)), (std::vector<std::string>{"4", "2147483647", "6"}));
    EXPECT_EQ(ids_of(binary(blr_gtr, amount, bigint_1000)), (std::vector<std::string>{"3", "2147483647"}));
    EXPECT_EQ(ids_of(binary(blr_leq, price, price_400)), (std::vector<std::string>{"-2147483648", "-", "3", "6"}));
}

// Comparisons of whole numbers of one form, and ANDs of them, whose operands
// are fields, parameters (with and without a null flag) and literals, are
// answered from their bytes by a plan made once per request: on every row
// of an indexed source (nulls, records of the older format, extreme values)
// and for every set of parameters (a flagged null among them), the plan's
// answer and null flag are those of the general evaluation.  OR, NOT and
// a parameter and literal of two types get no plan; a field that is not of
// the form of the parameter or literal it is compared with, or that the
// older format lacks, sends that row the general way, flags untouched.
TEST_F(Streams, AWholeNumberComparisonsPlanAnswersAsTheGeneralEvaluation) {
    store({{.id = 1, .amount = -150, .price = -40}, {.id = 3, .amount = 1000}, {.id = 5, .price = 7}}, 1);
    store({{.id = INT32_MIN, .amount = INT64_MIN, .price = 1}, {.id = 4}, {.id = 6, .amount = 1000, .price = -40},
           {.id = INT32_MAX, .amount = INT64_MAX, .price = 399}, {.id = 8, .price = 400}});
    compile_for(selection(0), {id_of(0)});  // a transaction that sees the rows
    index_on_id();
    const Bytes id = id_of(0);
    const Bytes amount = field(0, "AMOUNT");
    const Bytes price = field(0, "PRICE");
    const Bytes added = field(0, "ADDED");
    // Message 0: low, high (flagged by field 2), a PRICE-form value, an
    // AMOUNT-form value, a SMALLINT, an INTEGER of scale -1.
    const std::vector<Bytes> inputs{{blr_long, 0},    {blr_long, 0},    {blr_short, 0},
                                    {blr_long, 0xFF}, {blr_int64, 0xFE}, {blr_short, 0},
                                    {blr_long, 0xFF}};
    const Bytes low = input(0), high = input(1, true);
    struct Case {
        const char* name;
        Bytes boolean;
        bool planned;
    };
    const Case cases[] = {
        {"between parameters", Bytes{blr_between} + id + low + high, true},
        {"an AND of two bounds", binary(blr_and, binary(blr_geq, id, low), binary(blr_leq, id, high)), true},
        {"a parameter on the left", binary(blr_lss, high, id), true},
        {"between with the bounds exchanged", Bytes{blr_between} + id + high + low, true},
        {"a scaled field and parameter", binary(blr_gtr, price, input(3)), true},
        {"a BIGINT field and parameter", binary(blr_neq, amount, input(4)), true},
        {"an AND over nulls", binary(blr_and, binary(blr_leq, price, input(3)), binary(blr_lss, amount, input(4))),
         true},
        {"a literal and a field", binary(blr_geq, typed_literal(blr_long, 0xFF, 7, 4), price), true},
        {"two fields", binary(blr_eql, id, added), true},
        {"a field the older format lacks", binary(blr_eql, added, int_literal(7)), true},
        {"one field the older format lacks between bounds",
         binary(blr_and, binary(blr_geq, added, low), binary(blr_leq, added, high)), true},
        {"one field against bounds of two scales",
         binary(blr_and, binary(blr_geq, id, low), binary(blr_lss, id, input(6))), true},
        {"a SMALLINT parameter", binary(blr_lss, id, input(5)), true},
        {"a parameter of another scale", binary(blr_eql, id, input(6)), true},
        {"a literal of another scale",
         binary(blr_and, binary(blr_gtr, id, low), binary(blr_eql, price, int_literal(4))), true},
        {"a parameter and a literal of two types", binary(blr_eql, input(5), int_literal(4)), false},
        {"or", binary(blr_or, binary(blr_gtr, id, low), binary(blr_lss, id, high)), false},
        {"not", unary(blr_not, binary(blr_gtr, id, low)), false},
    };
    std::vector<Bytes> conditions;
    for (const Case& c : cases)
        conditions.push_back(c.boolean);
    const int32_t lowest = INT32_MIN;
    StreamPlan plan;
    plan.read = ReadBy::index;
    plan.retrieval = bounded(&lowest, nullptr);
    StreamBlock* source = compile_for(selection(0), {id}, plan, inputs, conditions);
    struct Parameters {
        int32_t low, high;
        int16_t high_null;
        int32_t price;
        int64_t amount;
    };
    const Parameters rounds[] = {{3, 7, 0, 7, 1000},
                                 {-5, 0, 1, -40, INT64_MIN},
                                 {INT32_MIN, INT32_MAX, 0, 400, INT64_MAX},
                                 {8, 2, 0, 0, 0}};
    int fast = 0, fallback = 0;
    for (const Parameters& round : rounds) {
        set_int(0, round.low);
        set_int(1, round.high);
        set_flag(2, round.high_null);
        int32_t price_value = round.price;
        set_input(3, CONV_describe(DT_INTEGER, 4, &price_value, -1));
        int64_t amount_value = round.amount;
        set_input(4, CONV_describe(DT_BIGINT, 8, &amount_value, -2));
        int16_t small_value = round.high_null;
        set_input(5, CONV_describe(DT_SMALLINT, 2, &small_value));
        set_input(6, CONV_describe(DT_INTEGER, 4, &price_value, -1));
        RSE_open(context(), source);
        // Besides a plan made afresh on each row, one kept across the rows
        // of the round (as a boolean source keeps it) over both formats.
        std::vector<WholeBooleanPlan> kept(std::size(cases));
        for (size_t i = 0; i < std::size(cases); ++i)
            EVAL_prepare_whole_boolean(request(), condition(i), &kept[i]);
        int rows_read = 0;
        for (int guard = 0; guard < 100 && RSE_get_record(context(), source); ++guard, ++rows_read) {
            for (size_t i = 0; i < std::size(cases); ++i) {
                SCOPED_TRACE(std::string(cases[i].name) + ", row id " + row());
                WholeBooleanPlan whole;
                ASSERT_EQ(EVAL_prepare_whole_boolean(request(), condition(i), &whole), cases[i].planned);
                if (!cases[i].planned)
                    continue;
                const Truth general = truth_of(condition(i));
                for (WholeBooleanPlan* plan : {&whole, &kept[i]}) {
                    SCOPED_TRACE(plan == &whole ? "a fresh plan" : "a kept plan");
                    request()->flags |= REQ_NULL_ALT | REQ_SAME_TX;
                    const uint32_t before = request()->flags;
                    bool answer = true;
                    if (!EVAL_whole_boolean(request(), plan, &answer)) {
                        EXPECT_EQ(request()->flags, before) << "a row sent the general way keeps its flags";
                        ++fallback;
                        continue;
                    }
                    ++fast;
                    const uint32_t flags = request()->flags;
                    EXPECT_EQ(flags & (REQ_NULL_ALT | REQ_SAME_TX), 0u);
                    const Truth planned = (flags & REQ_NULL) ? Truth::unknown : answer ? Truth::yes : Truth::no;
                    if (planned == Truth::unknown) {
                        EXPECT_FALSE(answer);
                    }
                    EXPECT_EQ(planned, general);
                }
            }
        }
        RSE_close(context(), source);
        EXPECT_EQ(rows_read, 8);
    }
    EXPECT_GT(fast, 0);
    EXPECT_GT(fallback, 0);
    // Through a boolean over the indexed source: the rows of the general
    // way (the field wrapped in "+ 0"), and the boolean keeps its plan.
    auto general = [](const Bytes& value) { return binary(blr_add, value, int_literal(0)); };
    const Bytes held = binary(blr_and, Bytes{blr_between} + id + low + high, binary(blr_leq, price, input(3)));
    const Bytes wrapped =
        binary(blr_and, Bytes{blr_between} + general(id) + low + high, binary(blr_leq, general(price), input(3)));
    for (const Parameters& round : rounds) {
        std::vector<std::string> answers[2];
        for (int way = 0; way < 2; ++way) {
            StreamBlock* filtered =
                compile_for(selection(0, boolean_clause(way ? wrapped : held)), {id, price}, plan, inputs);
            set_int(0, round.low);
            set_int(1, round.high);
            set_flag(2, round.high_null);
            int32_t price_value = round.price;
            set_input(3, CONV_describe(DT_INTEGER, 4, &price_value, -1));
            answers[way] = rows(filtered);
            ASSERT_EQ(filtered->kind, StreamKind::boolean);
            const BooleanPlans* kept = reinterpret_cast<BooleanImpure*>(
                request()->impure_at(filtered->impure_offset))->plans;
            ASSERT_NE(kept, nullptr);
            EXPECT_EQ(kept->whole.state, way ? kWholeRefused : kWholeReady);
        }
        EXPECT_EQ(answers[0], answers[1]);
    }
    StreamBlock* between = compile_for(selection(0, boolean_clause(Bytes{blr_between} + id + low + high)), {id}, plan,
                                       inputs);
    set_int(0, 3);
    set_int(1, 7);
    set_flag(2, 0);
    EXPECT_EQ(rows(between), (std::vector<std::string>{"3", "5", "4", "6"})) << "the rows in record-number order";
}

// The reschedule point of a scan whose boolean rejects every row: the page
// kept between rows is given up before the engine may be; a cancel raised
// there ends the scan with nothing held, and the scan opens again whole.
struct LatchCheckingPoint {
    static inline int calls = 0;
    static inline int held_at_call = 0;
    static inline bool cancel = false;
    static bool visit(EngineContext* context, int16_t, bool) {
        ++calls;
        held_at_call += latches_held(context);
        context->quantum = 3;
        if (cancel)
            ERRS_post_error(qel_cancelled);
        return false;
    }
};

TEST_F(Streams, AKeptPageIsGivenUpBeforeTheReschedulePoint) {
    for (int32_t i = 1; i <= 40; ++i)
        store({{.id = i, .price = i}});
    StreamBlock* source =
        compile_for(selection(0, boolean_clause(binary(blr_gtr, id_of(0), int_literal(38)))), {id_of(0)});
    const EngineServices before = ENGSVC_installed();
    auto restore = make_scope_guard([&] { ENGSVC_install(&before); });
    EngineServices services = before;
    services.reschedule_point = &LatchCheckingPoint::visit;
    ENGSVC_install(&services);
    LatchCheckingPoint::calls = 0;
    LatchCheckingPoint::held_at_call = 0;
    LatchCheckingPoint::cancel = false;
    context()->quantum = 3;
    EXPECT_EQ(rows(source), (std::vector<std::string>{"39", "40"}));
    EXPECT_GE(LatchCheckingPoint::calls, 10);
    EXPECT_EQ(LatchCheckingPoint::held_at_call, 0);

    LatchCheckingPoint::cancel = true;
    context()->quantum = 3;
    EXPECT_EQ(error_of([&] { rows(source); }), qel_cancelled);
    EXPECT_EQ(latches_held(context()), 0);
    EXPECT_EQ(LatchCheckingPoint::held_at_call, 0);
    LatchCheckingPoint::cancel = false;
    EXPECT_EQ(rows(source), (std::vector<std::string>{"39", "40"}));
    EXPECT_EQ(latches_held(context()), 0);
}

// A scan whose boolean keeps rows lets the kept page go with each row and
// comes back to it for the next one; whatever happened to the page between
// two rows (changed by another transaction, a record erased, its buffer to
// be read again), the rows are those of an undisturbed scan, each delivered
// with no page held, and a cancel between two rows ends the scan with
// nothing held.
TEST_F(Streams, AScanComesBackToItsPageWhateverHappenedToItBetweenRows) {
    for (int32_t i = 1; i <= 12; ++i)
        store({{.id = i, .price = i}});
    enum class Between { nothing, store, erase, must_read, cancel };
    struct Case {
        const char* name;
        Between between;
    };
    // Rows stored and erased by one case are there for the cases after it.
    const Case cases[] = {
        {"nothing", Between::nothing},
        {"the page must be read again", Between::must_read},
        {"the request is cancelled", Between::cancel},
        {"another transaction stores a row on the page", Between::store},
        {"another transaction erases the next row", Between::erase},
    };
    const EngineServices before = ENGSVC_installed();
    auto restore = make_scope_guard([&] { ENGSVC_install(&before); });
    EngineServices services = before;
    services.reschedule_point = &ReschedulePoint::visit;
    ENGSVC_install(&services);
    int32_t added = 100;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StreamBlock* source =
            compile_for(selection(0, boolean_clause(binary(blr_gtr, id_of(0), int_literal(1)))), {id_of(0)});
        ReschedulePoint::cancel = false;
        context()->quantum = 1000;
        const std::vector<std::string> expected = rows(source);  // undisturbed
        ASSERT_GE(expected.size(), 11u);
        RSE_open(context(), source);
        ASSERT_TRUE(*RSE_flags_of(request(), source) & kRsbBooleanOnPage);
        std::vector<std::string> got;
        QEL_STATUS error = 0;
        for (int guard = 0; guard < 100; ++guard) {
            bool more = false;
            error = error_of([&] { more = RSE_get_record(context(), source); });
            if (error || !more)
                break;
            got.push_back(row());
            EXPECT_EQ(latches_held(context()), 0) << "a row is delivered with no page held";
            const int32_t id = std::stoi(got.back());
            switch (c.between) {
                case Between::nothing:
                    break;
                case Between::store:
                    store({{.id = ++added}});
                    break;
                case Between::erase:
                    erase({id + 1});
                    break;
                case Between::must_read:
                    for (auto& buffer : db()->page_cache->buffers)
                        if (buffer->page_number >= 0 && !(buffer->flags & (BUF_DIRTY | BUF_NOT_ON_DISK)) &&
                            reinterpret_cast<const PageHeader*>(buffer->page)->page_type == PT_DATA)
                            buffer->flags |= BUF_MUST_READ;
                    break;
                case Between::cancel:
                    if (id == 5) {
                        ReschedulePoint::cancel = true;
                        context()->quantum = 0;
                    }
                    break;
            }
        }
        EXPECT_EQ(latches_held(context()), 0);
        RSE_close(context(), source);
        ReschedulePoint::cancel = false;
        if (c.between == Between::cancel) {
            EXPECT_EQ(error, qel_cancelled);
            EXPECT_EQ(got, (std::vector<std::string>{"2", "3", "4", "5"}));
        } else {
            EXPECT_EQ(error, 0);
            // Rows stored or erased after the reader began change nothing it reads.
            EXPECT_EQ(got, expected);
        }
    }
}

}  // namespace

namespace {

class StreamsRun : public ExecutorTest {};

TEST_F(StreamsRun, ARunningRequestCountsTheRowsItsLoopsSelect) {
    store({{.id = 1}, {.id = 2}, {.id = 3}});
    // FOR T WITH ID >= 2 AND EXISTS (T b WITH b.ID = ID): send ID.
    const Bytes exists = Bytes{blr_any} + over_t(1, binary(blr_eql, id_of(1), id_of(0)));
    KEX_REQ* request = prepare(program(
        message(0, {{blr_long, 0}, {blr_short, 0}}) +
        for_t(binary(blr_and, binary(blr_geq, id_of(0), int_literal(2)), exists),
              sending(0, block_of({assign(id_of(0), param(0, 0)), assign(int_literal(1), param(0, 1))}))) +
        sending(0, assign(int_literal(0), param(0, 1)))));
    TransactionRecord* transaction = begin();
    EXE_start(context(), request, transaction);
    std::vector<int64_t> ids;
    for (Message m = receive(request, 0); m.get_int(1); m = receive(request, 0))
        ids.push_back(m.get_int(0));
    EXPECT_EQ(ids, (std::vector<int64_t>{2, 3}));
    EXPECT_EQ(request->run_time.records_selected, 2) << "rows of the EXISTS are not counted";
    commit(transaction);
}

}  // namespace
