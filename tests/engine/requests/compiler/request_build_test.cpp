// request_build_test.cpp: compiling and building requests: the request block
// and its record accesses, resources counted once and given back, index
// existence locks, the impure limit, and failures at every step leaving no
// pool, lock or existence use behind.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <new>

#include "common/memory/memory_pool.h"
#include "engine/requests/compiler/existence_locks.h"
#include "tests/engine/requests/compiler/compiler_fixture.h"

using namespace Kolvane;
using namespace Kolvane::test;

namespace {

// A request that reads EMP twice (two contexts).
std::vector<uint8_t> emp_twice() {
    Blr blr;
    blr.bytes({blr_version5, blr_for, blr_rse, 2, blr_relation}).name("EMP").bytes({0, blr_relation}).name("EMP");
    blr.bytes({1, blr_end, blr_begin, blr_end, blr_eoc});
    return blr.data;
}

class RequestBuild : public CompilerTest {
protected:
    // What a failed compile must leave as it was.
    struct Baseline {
        size_t pools;
        int64_t memory;
        BlockPool* default_pool;
    };
    // Taken after one compile and one build have run, so that what the
    // caches keep from a first use (relation definitions, the pool
    // vector's room) is counted in.
    Baseline baseline() {
        CMP_free_request(context(), compile(middle_request()));
        CMP_free_request(context(), build_noting(emp_twice()));
        return {pool_count(), db()->current_memory, context()->default_pool};
    }
    void expect_unchanged(const Baseline& before) {
        EXPECT_EQ(pool_count(), before.pools);
        EXPECT_EQ(db()->current_memory, before.memory);
        EXPECT_EQ(context()->default_pool, before.default_pool);
    }

    // Parses blr in a pool of its own, notes the caller's resources and a
    // relation resource for every relation stream, then builds.
    KEX_REQ* build_noting(const std::vector<uint8_t>& blr,
                          const std::function<void(ParseScratch*)>& note = {}) {
        BlockPool* saved = context()->default_pool;
        BlockPool* pool = EPOOL_create_pool(context());
        context()->default_pool = pool;
        auto restore = make_scope_guard([&] { context()->default_pool = saved; });
        auto drop = make_scope_guard([&] { EPOOL_delete_pool(context(), pool); });
        bytes_ = blr;
        ParseScratch* scratch =
            BLRP_parse_request(context(), bytes_.data(), bytes_.size(), false, META_name_resolver());
        // Noted first, held last (the list is in the reverse of noting).
        if (note)
            note(scratch);
        note_relations(scratch);
        KEX_REQ* request = CMP_build_request(context(), scratch);
        drop.dismiss();
        return request;
    }
    // A relation resource for every relation stream, as the first pass
    // notes one for each relation source.
    void note_relations(ParseScratch* scratch) {
        for (uint32_t stream = 0; stream < scratch->next_stream; ++stream)
            if (RelationBlock* relation = scratch->slots[stream].relation)
                CMP_note_resource(context(), &scratch->resources, relation, ResourceKind::relation, relation->id);
    }

    std::vector<uint8_t> bytes_;
};

TEST_F(RequestBuild, CompiledRequestHoldsItsStreamsInItsOwnPool) {
    const Baseline before = baseline();
    KEX_REQ* request = compile(middle_request());
    ASSERT_NE(request, nullptr);
    EXPECT_EQ(context()->default_pool, before.default_pool);
    EXPECT_EQ(pool_count(), before.pools + 1);
    EXPECT_NE(request->pool, before.default_pool);
    EXPECT_EQ(BlockPool::owner_of(request), request->pool);
    EXPECT_EQ(BlockPool::block_type(request), kRequestBlockType);
    EXPECT_NE(request->top_node, nullptr);
    ASSERT_EQ(request->stream_count, 2);
    EXPECT_EQ(request->record_access(0)->relation, relation(6));  // RDB$RELATIONS
    EXPECT_EQ(request->record_access(1)->relation, relation(5));  // RDB$RELATION_FIELDS
    EXPECT_EQ(request->record_access(0)->number, -1);
    EXPECT_GE(request->impure_size, CMP_request_fixed_size(2));
    EXPECT_GE(BlockPool::block_size(request), CMP_request_block_size(request->impure_size));
    EXPECT_EQ(request->flags & kRequestInternal, 0u);
    CMP_free_request(context(), request);
    expect_unchanged(before);
}

TEST_F(RequestBuild, InternalRequestIsFlaggedAndHasNoAccessItems) {
    AccessChecks::refused_mask = 0xFFFF;
    KEX_REQ* request = compile(middle_request(), true);
    EXPECT_NE(request->flags & kRequestInternal, 0u);
    EXPECT_EQ(request->access, nullptr);
    EXPECT_EQ(AccessChecks::demands, 0);
    CMP_free_request(context(), request);
}

TEST_F(RequestBuild, TwoReferencesToOneRelationAreOneResourceAndOneUse) {
    RelationBlock* emp = META_find_relation(context(), "EMP");
    ASSERT_NE(emp, nullptr);
    const uint16_t uses = emp->use_count;
    KEX_REQ* request = build_noting(emp_twice());
    ASSERT_NE(request->resources, nullptr);
    EXPECT_EQ(request->resources->next, nullptr);
    EXPECT_EQ(request->resources->relation, emp);
    EXPECT_EQ(emp->use_count, uses + 1);
    KEX_REQ* second = build_noting(emp_twice());
    EXPECT_EQ(emp->use_count, uses + 2);
    CMP_free_request(context(), request);
    CMP_free_request(context(), second);
    EXPECT_EQ(emp->use_count, uses);
}

TEST_F(RequestBuild, IndexExistenceLockIsSharedByRequestsAndDroppedWithTheLast) {
    RelationBlock* emp = META_find_relation(context(), "EMP");
    auto note_index = [&](ParseScratch* scratch) {
        CMP_note_resource(context(), &scratch->resources, emp, ResourceKind::index, 2);
    };
    KEX_REQ* first = build_noting(emp_twice(), note_index);
    IndexExistenceLock* record = CMP_index_existence_lock(context(), emp, 2);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(emp->index_locks, record);
    EXPECT_EQ(record->use_count, 1);
    EXPECT_NE(record->lock->request_id, 0);
    EXPECT_EQ(record->lock->type, LKT_INDEX_EXISTENCE);
    EXPECT_EQ(record->lock->logical, LOCK_MODE_SHARED_READ);
    EXPECT_EQ(record->lock->parent, db()->database_lock);
    int32_t key = 0;
    std::memcpy(&key, record->lock->key(), sizeof(key));
    EXPECT_EQ(key, 2 + 1000 * kEmpId);

    KEX_REQ* second = build_noting(emp_twice(), note_index);
    EXPECT_EQ(CMP_index_existence_lock(context(), emp, 2), record);  // one record per index
    EXPECT_EQ(record->use_count, 2);
    CMP_free_request(context(), first);
    EXPECT_NE(record->lock->request_id, 0);
    CMP_free_request(context(), second);
    EXPECT_EQ(record->use_count, 0);
    EXPECT_EQ(record->lock->request_id, 0);
}

TEST_F(RequestBuild, SystemRelationsTakeNoIndexExistenceLocks) {
    KEX_REQ* request = build_noting(middle_request(), [&](ParseScratch* scratch) {
        CMP_note_resource(context(), &scratch->resources, relation(6), ResourceKind::index, 0);
        CMP_note_resource(context(), &scratch->resources, relation(5), ResourceKind::index, 3);
    });
    EXPECT_EQ(CMP_index_existence_lock(context(), relation(6), 0), nullptr);
    EXPECT_EQ(relation(6)->index_locks, nullptr);
    EXPECT_EQ(relation(5)->index_locks, nullptr);
    CMP_free_request(context(), request);
}

TEST_F(RequestBuild, AFailedHoldGivesBackEverythingHeldBeforeIt) {
    RelationBlock* emp = META_find_relation(context(), "EMP");
    const uint16_t uses = emp->use_count;
    RelationBlock* gone = relation(kGoneId);
    CMP_index_existence_lock(context(), emp, 1);
    CMP_index_existence_lock(context(), emp, 4);
    const Baseline before = baseline();

    struct Case {
        const char* what;
        QEL_STATUS code;
        std::function<void(ParseScratch*)> note;
    };
    // EMP is held first, then the items below in the reverse of their noting.
    const Case cases[] = {
        {"a relation the catalogue no longer has", qel_relnotdef,
         [&](ParseScratch* s) {
             CMP_note_resource(context(), &s->resources, gone, ResourceKind::relation, kGoneId);
             CMP_note_resource(context(), &s->resources, emp, ResourceKind::index, 1);
         }},
        {"an index lock another attachment holds exclusively", qel_deadlock,
         [&](ParseScratch* s) { CMP_note_resource(context(), &s->resources, emp, ResourceKind::index, 4); }},
    };
    IndexExistenceLock* blocked = CMP_index_existence_lock(context(), emp, 4);
    EngineLock* other = LCK_allocate(db()->permanent_pool, LKT_INDEX_EXISTENCE, 4);
    std::memcpy(other->key(), blocked->lock->key(), 4);
    other->database = db();
    other->parent = db()->database_lock;
    other->owner_handle = LCK_get_owner_handle(harness_.other_context(), LKT_INDEX_EXISTENCE);
    ASSERT_TRUE(LCK_take_queued(harness_.other_context(), other, LOCK_MODE_EXCLUSIVE, 0));

    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The first failure leaves what the metadata cache learnt (the
        // dropped relation's lock request); a second adds nothing.
        EXPECT_EQ(error_of([&] { build_noting(emp_twice(), c.note); }), c.code);
        EXPECT_EQ(pool_count(), before.pools);
        const Baseline again = {pool_count(), db()->current_memory, context()->default_pool};
        EXPECT_EQ(error_of([&] { build_noting(emp_twice(), c.note); }), c.code);
        expect_unchanged(again);
        EXPECT_EQ(emp->use_count, uses);
        for (IndexExistenceLock* record = emp->index_locks; record; record = record->next) {
            EXPECT_EQ(record->use_count, 0);
            EXPECT_EQ(record->lock->request_id, 0);
        }
    }
    LCK_drop(harness_.other_context(), other);
}

// A request that only declares messages, one text of each length, inside
// a block: its impure area is the request block's fixed part and record
// accesses, the messages (each of an even length, on a whole word), the
// list's state and last the block's, so that the last message's length sets
// the size to the word.
std::vector<uint8_t> messages_request(const std::vector<uint16_t>& lengths) {
    Blr blr;
    blr.bytes({blr_version5, blr_block, blr_begin});
    for (size_t n = 0; n < lengths.size(); ++n)
        blr.bytes({blr_message, static_cast<uint8_t>(n)}).word(1).bytes({blr_text}).word(lengths[n]);
    blr.bytes({blr_end, blr_end, blr_eoc});
    return blr.data;
}

TEST_F(RequestBuild, ImpureAreaUpToTheLimitIsAcceptedAndBeyondRefused) {
    // 161 messages of 65000 bytes come close to the limit; the last
    // message's length makes up the difference.
    std::vector<uint16_t> lengths(162, 65000);
    lengths.back() = 1000;
    KEX_REQ* probe = compile(messages_request(lengths));
    ASSERT_NE(probe, nullptr);
    const uint32_t measured = probe->impure_size;
    CMP_free_request(context(), probe);
    ASSERT_LT(measured, kCmpMaxImpureSize);
    const uint32_t missing = kCmpMaxImpureSize - measured;
    ASSERT_EQ(missing % 4, 0u);
    ASSERT_LE(lengths.back() + missing, 65534u);
    lengths.back() = static_cast<uint16_t>(lengths.back() + missing);

    // Exactly at the limit: compiled, and the whole block is there.
    KEX_REQ* largest = compile(messages_request(lengths));
    ASSERT_NE(largest, nullptr);
    EXPECT_EQ(largest->impure_size, kCmpMaxImpureSize);
    EXPECT_EQ(largest->impure_at(kCmpMaxImpureSize - 1)[0], 0);
    CMP_free_request(context(), largest);

    // One byte more in the last message (a word more once aligned): refused
    // with the engine's message for an impure area too large, and nothing
    // of the request is left.
    char expected[256] = {};
    if (vtd__find_message(nullptr, kErrsFacility, 226, sizeof expected, expected, nullptr) <= 0)
        std::snprintf(expected, sizeof expected, "error code 226");
    const Baseline before = baseline();
    lengths.back() = static_cast<uint16_t>(lengths.back() + 1);
    EXPECT_EQ(error_of([&] { compile(messages_request(lengths)); }), qel_random);
    EXPECT_EQ(status()[2], STATUS_ARG_STRING);
    EXPECT_STREQ(reinterpret_cast<const char*>(status()[3]), expected);
    EXPECT_EQ(status()[4], STATUS_ARG_END);
    expect_unchanged(before);

    // The block: whole records, plus one.
    const size_t record = sizeof(RecordAccess);
    EXPECT_EQ(CMP_request_block_size(static_cast<uint32_t>(record)), 2 * record);
    EXPECT_EQ(CMP_request_block_size(static_cast<uint32_t>(record + 1)), 3 * record);
}

TEST_F(RequestBuild, AFailureWhileParsingLeavesNoNewPool) {
    const Baseline before = baseline();
    std::vector<uint8_t> truncated = middle_request();
    truncated.resize(truncated.size() / 2);
    EXPECT_EQ(error_of([&] { compile(truncated); }), qel_invalid_blr);
    expect_unchanged(before);
    // A relation the catalogue fails to load (its block stays cached).
    catalogue_.fail_load = true;
    const std::vector<uint8_t> dept = [] {
        Blr blr;
        blr.bytes({blr_version5, blr_for, blr_rse, 1, blr_relation}).name("EMP").bytes({0, blr_end});
        return blr.bytes({blr_begin, blr_end, blr_eoc}).data;
    }();
    META_relation_block(context(), kEmpId)->flags &= static_cast<uint16_t>(~REL_scanned);
    EXPECT_EQ(error_of([&] { compile(dept); }), qel_metadata_corrupt);
    const Baseline again = {pool_count(), db()->current_memory, context()->default_pool};
    EXPECT_EQ(error_of([&] { compile(dept); }), qel_metadata_corrupt);
    expect_unchanged(again);
}

TEST_F(RequestBuild, AnAllocationFailureAnywhereLeavesNothingBehind) {
    // A tree that takes several extents of its pool, and a join of so many
    // streams that the request block needs an extent of its own.
    Blr wide;
    const int streams = 200;
    wide.bytes({blr_version5, blr_for, blr_rse, streams});
    for (int i = 0; i < streams; ++i)
        wide.bytes({blr_rid}).word(6).bytes({static_cast<uint8_t>(i)});
    wide.bytes({blr_end, blr_begin, blr_end, blr_eoc});
    ASSERT_GT(CMP_request_fixed_size(streams), kLargestExtentPayload);

    for (const std::vector<uint8_t>& blr : {middle_request(2000), wide.data}) {
        const Baseline before = baseline();
        int failures = 0;
        for (int64_t extents = 0;; ++extents) {
            MEM_fail_heap_after(extents);
            KEX_REQ* request = nullptr;
            bool failed = false;
            try {
                request = compile(blr);
            } catch (const std::bad_alloc&) {
                failed = true;
            }
            MEM_fail_heap_after(-1);
            if (!failed) {
                CMP_free_request(context(), request);
                expect_unchanged(before);
                break;
            }
            ++failures;
            expect_unchanged(before);
            ASSERT_LT(extents, 1000) << "the compile never succeeds";
        }
        EXPECT_GE(failures, 2);
    }
}

TEST_F(RequestBuild, AThousandCompilesAndReleasesLeaveMemoryWhereItWas) {
    const std::vector<uint8_t> blr = middle_request();
    CMP_free_request(context(), compile(blr));  // settles the pool vector's size
    const Baseline before = baseline();
    for (int i = 0; i < 1000; ++i)
        CMP_free_request(context(), compile(blr));
    expect_unchanged(before);
}

TEST_F(RequestBuild, BuildKeepsTheCurrentRequestAndHandsOverTheScratchLists) {
    EngineRequestHead outer;
    context()->request = &outer;
    KEX_REQ* request = build_noting(emp_twice(), [&](ParseScratch* scratch) {
        CMP_note_access(context(), scratch, "SQL$EMP", nullptr, nullptr, nullptr, kAccessRead, kObjectTable, "EMP");
        scratch->slots[1].stream_flags |= kStreamUpdated;
        scratch->slots[0].stream_flags |= kStreamUpdated | kStreamResidualBoolean;
        // Two loop record sources and an invariant, as the second pass pushes them.
        BlockPool* saved = context()->default_pool;
        EPOOL_stack_push(reinterpret_cast<void*>(uintptr_t{0x10}), &scratch->loop_sources);
        EPOOL_stack_push(reinterpret_cast<void*>(uintptr_t{0x20}), &scratch->loop_sources);
        EPOOL_stack_push(scratch->root, &scratch->invariants);
        context()->default_pool = saved;
    });
    EXPECT_EQ(context()->request, &outer);
    ASSERT_NE(request->access, nullptr);
    EXPECT_EQ(request->access->mask, kAccessRead);
    EXPECT_EQ(request->record_access(0)->access_flags & RAF_FOR_UPDATE, 0);
    EXPECT_NE(request->record_access(1)->access_flags & RAF_FOR_UPDATE, 0);
    ASSERT_NE(request->loop_sources, nullptr);
    // The second pass pushed the FOR loop's record source after the two.
    ASSERT_EQ(request->loop_sources->count, 4u);
    EXPECT_EQ(request->loop_sources->items[0], request->top_node->object(3));  // last pushed first
    EXPECT_EQ(reinterpret_cast<uintptr_t>(request->loop_sources->items[1]), 0x20u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(request->loop_sources->items[2]), 0x10u);
    EXPECT_EQ(request->loop_sources->items[3], nullptr);
    ASSERT_NE(request->invariants, nullptr);
    EXPECT_EQ(request->invariants->count, 2u);
    context()->request = nullptr;
    CMP_free_request(context(), request);
}

TEST_F(RequestBuild, AccessIsDemandedInOrderAndARefusalFreesTheRequest) {
    RelationBlock* emp = META_find_relation(context(), "EMP");
    const uint16_t uses = emp->use_count;
    const Baseline before = baseline();
    KEX_REQ* request = build_noting(emp_twice(), [&](ParseScratch* scratch) {
        CMP_note_access(context(), scratch, "C", nullptr, nullptr, nullptr, kAccessRead, kObjectTable, "EMP");
        CMP_note_access(context(), scratch, "C", nullptr, nullptr, nullptr, kAccessUpdate, kObjectColumn, "NAME");
    });
    AccessChecks::refused_mask = kAccessUpdate;
    AccessChecks::demands = 0;
    EXPECT_EQ(error_of([&] { CMP_demand_access_items(context(), request->access); }), qel_no_priv);
    EXPECT_EQ(AccessChecks::demands, 2);
    CMP_free_request(context(), request);
    expect_unchanged(before);
    EXPECT_EQ(emp->use_count, uses);
}

TEST_F(RequestBuild, ShutdownReleasesExistenceLocksOnceAndRequestsFreedAfterTakeNothing) {
    RelationBlock* emp = META_find_relation(context(), "EMP");
    KEX_REQ* request = build_noting(emp_twice(), [&](ParseScratch* scratch) {
        CMP_note_resource(context(), &scratch->resources, emp, ResourceKind::index, 7);
    });
    CMP_attach_request(context(), request);
    EXPECT_EQ(harness_.cache.harness.attachment()->requests, request);
    IndexExistenceLock* record = CMP_index_existence_lock(context(), emp, 7);
    CMP_release_database_locks(context());
    EXPECT_EQ(record->use_count, 0);
    EXPECT_EQ(record->lock->request_id, 0);
    EXPECT_EQ(emp->existence_lock->request_id, 0);
    // The attachment is shut: freeing its request releases nothing more.
    harness_.cache.harness.attachment()->flags |= ATT_shut;
    const uint16_t uses = emp->use_count;
    CMP_free_request(context(), request);
    EXPECT_EQ(emp->use_count, uses);
    EXPECT_EQ(harness_.cache.harness.attachment()->requests, nullptr);
    harness_.cache.harness.attachment()->flags &= ~ATT_shut;
}

TEST_F(RequestBuild, TheFuzzSeedRequestsCompile) {
    const std::filesystem::path seeds = std::filesystem::path(KO_TEST_SOURCE_DIR) / "fuzz/corpus/fuzz_blr_compile";
    int compiled = 0;
    for (const auto& entry : std::filesystem::directory_iterator(seeds)) {
        SCOPED_TRACE(entry.path().filename().string());
        // Seeds over_t_* read the fuzz target's own relation T, which this
        // catalogue does not have.
        if (entry.path().filename().string().starts_with("over_t_"))
            continue;
        std::ifstream file(entry.path(), std::ios::binary);
        const std::vector<uint8_t> blr{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
        KEX_REQ* request = nullptr;
        EXPECT_EQ(error_of([&] { request = compile(blr); }), 0);
        CMP_free_request(context(), request);
        ++compiled;
    }
    EXPECT_GE(compiled, 5);
}

// EMP read through two contexts whose ids are compared.
std::vector<uint8_t> emp_self_join() {
    Blr blr;
    blr.bytes({blr_version5, blr_for, blr_rse, 2, blr_relation}).name("EMP").bytes({0, blr_relation}).name("EMP");
    blr.bytes({1, blr_boolean, blr_eql}).field(0, "ID").field(1, "ID").bytes({blr_end, blr_begin, blr_end, blr_eoc});
    return blr.data;
}

TEST_F(RequestBuild, CompiledJoinOfOneRelationHoldsOneUseAndIsRefusedWhole) {
    RelationBlock* emp = META_find_relation(context(), "EMP");
    CMP_free_request(context(), compile(emp_self_join()));  // the comparison caches EMP's record format
    const Baseline before = baseline();
    const uint16_t uses = emp->use_count;
    KEX_REQ* request = compile(emp_self_join());
    int relations = 0;
    for (const ResourceItem* item = request->resources; item; item = item->next)
        relations += item->kind == ResourceKind::relation && item->relation == emp;
    EXPECT_EQ(relations, 1);
    EXPECT_EQ(emp->use_count, uses + 1);
    EXPECT_NE(request->access, nullptr);
    CMP_free_request(context(), request);
    EXPECT_EQ(emp->use_count, uses);

    // A refused read: the built request is released with its uses.
    AccessChecks::refused_mask = kAccessRead;
    EXPECT_EQ(error_of([&] { compile(emp_self_join()); }), qel_no_priv);
    EXPECT_EQ(emp->use_count, uses);
    expect_unchanged(before);
    // The same request compiled as internal notes nothing to refuse.
    AccessChecks::demands = 0;
    CMP_free_request(context(), compile(emp_self_join(), true));
    EXPECT_EQ(AccessChecks::demands, 0);
}

}  // namespace
