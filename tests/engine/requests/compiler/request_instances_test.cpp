// request_instances_test.cpp: instances by level with impure areas of their
// own, the level limit, access demanded again for a new instance, the
// internal request caches' slots and reservations, busy requests and
// transactions forgotten.
#include <gtest/gtest.h>

#include <vector>

#include "common/memory/scope_guard.h"
#include "engine/requests/compiler/request_instances.h"
#include "tests/engine/requests/compiler/compiler_fixture.h"

using namespace Kolvane;
using namespace Kolvane::test;

namespace {

// Each test starts from one compiled middle_request that looks as if it were running: active, in
// use, with an update mark on stream 1 and the name and words of an owning trigger. The marks let
// a test tell what a new instance takes over from the request and what it starts without. Tests
// that need an idle request call unwind first. Instances come from the request's own pool and no
// test frees them separately.
class RequestInstances : public CompilerTest {
protected:
    RequestInstances() {
        request_ = compile(middle_request());
        // The version bit belongs to the request, the other two to a run. An instance made from
        // this request is expected to carry the version bit alone.
        request_->flags |= kRequestVersion4 | kRequestActive | kRequestInUse;
        request_->record_access(1)->access_flags |= RAF_FOR_UPDATE;
        request_->owner_trigger_name = "TRIG";
        request_->owner_words.words[1] = 77;
    }
    ~RequestInstances() override {
        // Some tests leave request_ in an internal slot. The slots are emptied before the request
        // is freed, so that none points at it when the base fixture is torn down. DDL slots are
        // not covered here; a test that fills one must clear it itself.
        for (uint16_t number = 0; number < kDbbInternalRequestSlots; ++number)
            db()->internal_requests[number] = nullptr;
        CMP_free_request(context(), request_);
    }
    // The engine's unwind as far as the cache cares: the request is idle.
    static void unwind(KEX_REQ* request) { request->flags &= ~(kRequestActive | kRequestReserved | kRequestInUse); }

    KEX_REQ* request_ = nullptr;
};

TEST_F(RequestInstances, EachLevelHasItsOwnImpureAreaAndSharesTheTree) {
    // Level 0 is the request itself, so no instance is made for it.
    EXPECT_EQ(CMP_instance_for_level(context(), request_, 0, false), request_);
    // Made under the attachment of the thread that asks for it.
    KEX_REQ* instance = CMP_instance_for_level(harness_.other_context(), request_, 3, false);
    ASSERT_NE(instance, request_);
    ASSERT_NE(request_->instances, nullptr);
    // The vector is indexed by level: level 3 needs indexes 0 to 3, hence 4 entries. Level 1 was
    // skipped and stays null, so code that walks the vector must expect gaps.
    EXPECT_EQ(request_->instances->count, 4u);
    EXPECT_EQ(request_->instances->items[1], nullptr);
    EXPECT_EQ(request_->instances->items[3], instance);
    EXPECT_EQ(CMP_instance_for_level(context(), request_, 3, false), instance);

    // The attachment comes from the calling context, but the memory comes from the request's pool.
    // owner_of looks at the block itself, so a pool field that was merely copied would not be
    // enough to pass.
    EXPECT_EQ(instance->attachment, harness_.other());
    EXPECT_EQ(instance->level, 3);
    EXPECT_EQ(instance->pool, request_->pool);
    EXPECT_EQ(BlockPool::owner_of(instance), request_->pool);
    EXPECT_EQ(instance->top_node, request_->top_node);
    EXPECT_EQ(instance->impure_size, request_->impure_size);
    EXPECT_EQ(BlockPool::block_size(instance), BlockPool::block_size(request_));
    EXPECT_STREQ(instance->owner_trigger_name, "TRIG");
    EXPECT_EQ(instance->owner_words.words[1], 77u);
    EXPECT_EQ(instance->flags, kRequestVersion4);  // no run-time bits
    EXPECT_EQ(instance->access, nullptr);
    EXPECT_EQ(instance->resources, nullptr);
    EXPECT_EQ(instance->loop_sources, request_->loop_sources);
    ASSERT_EQ(instance->stream_count, 2);
    EXPECT_EQ(instance->record_access(0)->relation, request_->record_access(0)->relation);
    // Access flags are taken per stream: only stream 1 was marked in the fixture's constructor, so
    // stream 0 must still read 0.
    EXPECT_EQ(instance->record_access(0)->access_flags, 0);
    EXPECT_EQ(instance->record_access(1)->access_flags, RAF_FOR_UPDATE);

    // Impure areas do not overlap: writing one leaves the other zero.
    const uint32_t last = request_->impure_size - 1;
    // The last byte is used because an area that was too short or overlapped its neighbour would
    // show it at the far end.
    instance->impure_at(last)[0] = 0x5A;
    EXPECT_EQ(request_->impure_at(last)[0], 0);

    // A higher level grows the vector and keeps what was there.
    KEX_REQ* fifth = CMP_instance_for_level(context(), request_, 5, false);
    EXPECT_EQ(request_->instances->count, 6u);
    EXPECT_EQ(request_->instances->items[3], instance);
    EXPECT_EQ(request_->instances->items[5], fifth);
}

TEST_F(RequestInstances, LevelsUpToTheLimitAreMadeAndBeyondRefused) {
    // The limit is inclusive: an instance at exactly this level is still made, and counting level
    // 0 the vector then has one entry more than the limit.
    KEX_REQ* top = CMP_instance_for_level(context(), request_, kCmpMaxRequestLevel, false);
    EXPECT_EQ(top->level, kCmpMaxRequestLevel);
    EXPECT_EQ(request_->instances->count, uint32_t{kCmpMaxRequestLevel} + 1);
    // The first level past the limit and the largest 16-bit value are both tried. For 65535 a size
    // computed as level + 1 in 16 bits would wrap to 0, so the level has to be compared before it
    // is used as a size.
    for (uint32_t level : {uint32_t{kCmpMaxRequestLevel} + 1, uint32_t{UINT16_MAX}}) {
        EXPECT_EQ(error_of([&] { CMP_instance_for_level(context(), request_, static_cast<uint16_t>(level), false); }),
                  qel_req_depth_exceeded);
        // The error carries the limit as its numeric argument, not the level that was asked for.
        EXPECT_EQ(status()[2], STATUS_ARG_NUMBER);
        EXPECT_EQ(status()[3], kCmpMaxRequestLevel);
    }
    // A refused level must not have grown the vector first.
    EXPECT_EQ(request_->instances->count, uint32_t{kCmpMaxRequestLevel} + 1);
}

// A procedure block as the procedure cache would keep it.
struct FakeProcedure {
    uint16_t uses = 0;
    int16_t internal_uses = 0;
    KEX_REQ* request = nullptr;
    // The answer that is_current gives; false makes this a procedure that has been replaced.
    bool current = true;
    // Set by free_replaced and read by the test, in place of a real release.
    bool freed = false;
};

// Stands in for the procedure cache. The methods cast the block without a check, so while this
// seam is installed each ProcedureBlock pointer that reaches it must really be the address of a
// FakeProcedure.
class FakeProcedureSeam : public ProcedureUseSeam {
public:
    // Hands out the addresses of the counters and of the request pointer, not their values, so the
    // counting code writes into the fake and the test can read the result there.
    ProcedureUseFields fields(ProcedureBlock* block) const override {
        auto* p = reinterpret_cast<FakeProcedure*>(block);
        return {&p->uses, &p->internal_uses, &p->request, "PROC", "SQL$PROC"};
    }
    bool is_current(EngineContext*, ProcedureBlock* block) const override {
        return reinterpret_cast<FakeProcedure*>(block)->current;
    }
    // Only notes the call. The fake lives on the test's stack, and it must stay readable for later
    // drops and for the checks.
    void free_replaced(EngineContext*, ProcedureBlock* block) const override {
        reinterpret_cast<FakeProcedure*>(block)->freed = true;
    }
    void drop_existence_locks(EngineContext*) const override {}
};

TEST_F(RequestInstances, ANewInstanceDemandsTheAccessAgain) {
    const FakeProcedureSeam seam;
    const ProcedureUseSeam* installed = CMP_procedure_seam();
    CMP_install_procedure_seam(&seam);
    // The installed seam is global state. The guard puts the former one back on every way out of
    // the test, and as it is declared after seam it runs before seam is destroyed.
    auto uninstall = make_scope_guard([installed] { CMP_install_procedure_seam(installed); });
    FakeProcedure procedure;
    request_->owner_procedure = reinterpret_cast<ProcedureBlock*>(&procedure);
    // The item is built in the request's pool, so the test does not delete it.
    auto* item = new (request_->pool->allocate(sizeof(AccessItem), kAccessItemType))
        AccessItem{nullptr, "SQL$EMP", nullptr, nullptr, nullptr, "EMP", kObjectTable, kAccessRead};
    request_->access = item;

    // Refused: no instance and no vector.
    AccessChecks::refused_mask = kAccessRead;
    EXPECT_EQ(error_of([&] { CMP_instance_for_level(context(), request_, 2, true); }), qel_no_priv);
    EXPECT_EQ(request_->instances, nullptr);
    AccessChecks::refused_mask = kAccessExecute;
    EXPECT_EQ(error_of([&] { CMP_instance_for_level(context(), request_, 2, true); }), qel_no_priv);
    EXPECT_EQ(request_->instances, nullptr);

    // Granted: execute on the procedure, then the item; an existing
    // instance is not checked again, nor one asked for without checks.
    AccessChecks::refused_mask = 0;
    // Reset so that the refused attempts above do not add to the expected 2: one execute on the
    // procedure and one read on the item.
    AccessChecks::demands = 0;
    KEX_REQ* instance = CMP_instance_for_level(context(), request_, 2, true);
    EXPECT_EQ(AccessChecks::demands, 2);
    EXPECT_EQ(CMP_instance_for_level(context(), request_, 2, true), instance);
    // Level 1 does not exist yet, so the count stays at 2 only because the last argument turns the
    // checks off.
    CMP_instance_for_level(context(), request_, 1, false);
    EXPECT_EQ(AccessChecks::demands, 2);
    // The list of access items stays with the request, which does have one here; later instances
    // are checked against that list.
    EXPECT_EQ(instance->access, nullptr);
    // The procedure ends with this body but the fixture frees request_ afterwards, so the pointer
    // has to be cleared first.
    request_->owner_procedure = nullptr;
}

TEST_F(RequestInstances, TheLastUseOfAReplacedProcedureFreesItAndItsBody) {
    const FakeProcedureSeam seam;
    const ProcedureUseSeam* installed = CMP_procedure_seam();
    CMP_install_procedure_seam(&seam);
    auto uninstall = make_scope_guard([installed] { CMP_install_procedure_seam(installed); });
    // Taken before the two bodies are compiled. One of them must be gone at the end, which leaves
    // one pool more than this.
    const size_t pools = pool_count();
    FakeProcedure current;
    current.request = compile(middle_request(1));
    FakeProcedure replaced;
    replaced.request = compile(middle_request(1));
    replaced.current = false;
    for (FakeProcedure* p : {&current, &replaced}) {
        CMP_add_procedure_use(reinterpret_cast<ProcedureBlock*>(p));
        CMP_add_procedure_use(reinterpret_cast<ProcedureBlock*>(p));
        // Both procedures now have 2 uses and 1 internal use.
        p->internal_uses = 1;
    }
    for (FakeProcedure* p : {&current, &replaced}) {
        // The uses go from 2 to 1 to 0, and the third drop must leave 0. The counter is an
        // unsigned 16-bit value, so a plain decrement would turn it into 65535.
        for (int i = 0; i < 3; ++i)  // the third finds the count at 0
            CMP_drop_procedure_use(context(), reinterpret_cast<ProcedureBlock*>(p));
        EXPECT_EQ(p->uses, 0);
        EXPECT_EQ(p->internal_uses, 0);
    }
    // Reaching 0 is not enough to free a procedure: the current one keeps its body for the next
    // use, and only the replaced one loses both block and body.
    EXPECT_FALSE(current.freed);
    EXPECT_NE(current.request, nullptr);
    EXPECT_TRUE(replaced.freed);
    EXPECT_EQ(replaced.request, nullptr);
    EXPECT_EQ(pool_count(), pools + 1);
    // The fixture frees only request_, and the replaced body is already gone, so this one is left
    // for the test to free.
    CMP_free_request(context(), current.request);
}

TEST_F(RequestInstances, TheCacheHandsOutTheRequestThenItsInstancesUpToTheLimit) {
    const uint16_t number = 74;  // the last slot
    EXPECT_EQ(CMP_cached_request(context(), number, RequestCacheKind::internal), nullptr);
    // The constructor left the request active and in use, and the cache hands out only idle ones.
    unwind(request_);
    EXPECT_TRUE(CMP_store_cached_request(context(), number, RequestCacheKind::internal, request_));
    KEX_REQ* other = compile(middle_request(1), true);
    // An occupied slot keeps its first request. The false result leaves the second one with the
    // caller, who must free it.
    EXPECT_FALSE(CMP_store_cached_request(context(), number, RequestCacheKind::internal, other));
    CMP_free_request(context(), other);
    // Looking at the slot reserves nothing: the first use taken below is still request_ itself.
    EXPECT_EQ(CMP_cached_slot(context(), number, RequestCacheKind::internal), request_);

    // Nested uses: the request, then its instances level by level.
    std::vector<KEX_REQ*> uses;
    // The uses are never started, so the reserved bit alone must keep a request from being handed
    // out twice. The index doubles as the expected level, with request_ as level 0.
    for (int i = 0; i < kCmpMaxCachedUses; ++i) {
        KEX_REQ* use = CMP_cached_request(context(), number, RequestCacheKind::internal);
        ASSERT_NE(use, nullptr);
        EXPECT_NE(use->flags & kRequestReserved, 0u);
        EXPECT_EQ(use->level, i);
        uses.push_back(use);
    }
    EXPECT_EQ(uses[0], request_);
    // One more use than the limit: refused, nothing reserved.
    EXPECT_EQ(error_of([&] { CMP_cached_request(context(), number, RequestCacheKind::internal); }),
              qel_no_meta_update);
    // The depth error is nested as the second code in the status vector, followed by the limit on
    // uses.
    EXPECT_EQ(status()[3], qel_req_depth_exceeded);
    EXPECT_EQ(status()[5], kCmpMaxCachedUses);
    // The uses take levels 0 to the limit minus 1, so the refused one added no entry.
    EXPECT_EQ(request_->instances->count, uint32_t{kCmpMaxCachedUses});

    // An unwound use is handed out again; the first idle one first.
    unwind(uses[5]);
    unwind(uses[2]);
    // Levels 2 and 5 are both idle and the lower wins; request_, idle next, is in turn preferred
    // to level 5.
    EXPECT_EQ(CMP_cached_request(context(), number, RequestCacheKind::internal), uses[2]);
    unwind(request_);
    EXPECT_EQ(CMP_cached_request(context(), number, RequestCacheKind::internal), request_);
    // An active request is not idle either.
    uses[5]->flags = kRequestActive;
    EXPECT_EQ(error_of([&] { CMP_cached_request(context(), number, RequestCacheKind::internal); }),
              qel_no_meta_update);
}

// A cached request is shared by the database's attachments: each use runs
// for the attachment that asks, whichever one compiled the request or made
// the instance, and an attachment that ends gives up what it still owns.
TEST_F(RequestInstances, ACachedUseRunsForTheAttachmentThatAsksForIt) {
    const uint16_t number = 7;
    unwind(request_);
    ASSERT_TRUE(CMP_store_cached_request(context(), number, RequestCacheKind::internal, request_));
    AttachmentRecord* first = context()->attachment;
    AttachmentRecord* second = harness_.other();
    // Two nested uses by the first attachment make the level-1 instance.
    KEX_REQ* outer = CMP_cached_request(context(), number, RequestCacheKind::internal);
    KEX_REQ* inner = CMP_cached_request(context(), number, RequestCacheKind::internal);
    ASSERT_EQ(outer, request_);
    ASSERT_EQ(inner->level, 1);
    EXPECT_EQ(outer->attachment, first);
    EXPECT_EQ(inner->attachment, first);
    // Both are made idle without touching their attachment, so the next uses find the first
    // attachment still recorded and must overwrite it.
    unwind(outer);
    unwind(inner);
    // The second attachment's nested uses get both, tied to it.
    EXPECT_EQ(CMP_cached_request(harness_.other_context(), number, RequestCacheKind::internal), outer);
    EXPECT_EQ(CMP_cached_request(harness_.other_context(), number, RequestCacheKind::internal), inner);
    EXPECT_EQ(outer->attachment, second);
    EXPECT_EQ(inner->attachment, second);

    // The end of an attachment clears what it owns and only that.
    inner->attachment = first;
    struct Case {
        AttachmentRecord* ending;
        AttachmentRecord* outer_after;
        AttachmentRecord* inner_after;
    };
    // The cases build on each other and their order matters: a null attachment clears nothing, the
    // first then clears only the instance, and the second clears the request.
    for (const Case& c : {Case{nullptr, second, first}, Case{first, second, nullptr}, Case{second, nullptr, nullptr}}) {
        CMP_disown_request(request_, c.ending);
        EXPECT_EQ(outer->attachment, c.outer_after);
        EXPECT_EQ(inner->attachment, c.inner_after);
    }
    CMP_disown_request(nullptr, first);  // ignored
}

TEST_F(RequestInstances, CacheSlotsEndAtTheirKindsSize) {
    struct Case {
        RequestCacheKind kind;
        uint16_t last;
    };
    for (const Case& c : {Case{RequestCacheKind::internal, 74}, Case{RequestCacheKind::ddl, 129}}) {
        // An empty slot is not an error: the call returns null and error_of reports 0. One number
        // further, 75 or 130, is refused for reading and for storing.
        EXPECT_EQ(error_of([&] { EXPECT_EQ(CMP_cached_request(context(), c.last, c.kind), nullptr); }), 0);
        EXPECT_EQ(error_of([&] { CMP_cached_request(context(), c.last + 1, c.kind); }), qel_random);
        EXPECT_EQ(error_of([&] { CMP_store_cached_request(context(), c.last + 1, c.kind, request_); }), qel_random);
    }
    EXPECT_EQ(kDbbInternalRequestSlots, 75u);
    EXPECT_EQ(kDbbDdlRequestSlots, 130u);
    // The two kinds are separate caches.
    unwind(request_);
    // Number 129 lies beyond the internal slots, so storing it works only if the kind selects the
    // right array.
    ASSERT_TRUE(CMP_store_cached_request(context(), 129, RequestCacheKind::ddl, request_));
    EXPECT_EQ(CMP_cached_request(context(), 129, RequestCacheKind::ddl), request_);
    EXPECT_EQ(CMP_cached_slot(context(), 74, RequestCacheKind::internal), nullptr);
    // The fixture's destructor empties only the internal slots.
    db()->ddl_requests[129] = nullptr;
}

TEST_F(RequestInstances, BusyWhenTheRequestOrAnyInstanceIsInUse) {
    EXPECT_TRUE(CMP_request_busy(request_));
    unwind(request_);
    EXPECT_FALSE(CMP_request_busy(request_));
    KEX_REQ* instance = CMP_instance_for_level(context(), request_, 2, false);
    // An idle instance does not make the request busy; it is the bit set on it next that does,
    // although request_ itself stays idle and level 1 is a gap in the vector.
    EXPECT_FALSE(CMP_request_busy(request_));
    instance->flags |= kRequestInUse;
    EXPECT_TRUE(CMP_request_busy(request_));
}

TEST_F(RequestInstances, AnEndedTransactionIsForgottenByTheAttachmentsRequests) {
    TransactionRecord ended;
    TransactionRecord other;
    // CMP_forget_transaction is given nothing but the transaction, so it needs this link to find
    // the attachment whose requests it must go through.
    ended.attachment = harness_.cache.harness.attachment();
    CMP_attach_request(context(), request_);
    KEX_REQ* second = compile(middle_request(1));
    CMP_attach_request(context(), second);
    // The instance is not attached itself. Its pointer to the transaction can be cleared only by
    // way of request_ and its vector.
    KEX_REQ* instance = CMP_instance_for_level(context(), request_, 1, false);
    request_->transaction = &ended;
    instance->transaction = &ended;
    second->transaction = &other;
    CMP_forget_transaction(&ended);
    EXPECT_EQ(request_->transaction, nullptr);
    EXPECT_EQ(instance->transaction, nullptr);
    EXPECT_EQ(second->transaction, &other);
    // Freeing unlinks from the attachment's list.
    CMP_free_request(context(), second);
    // Two requests were attached, so with the second freed request_ must be both head and end of
    // the list.
    EXPECT_EQ(harness_.cache.harness.attachment()->requests, request_);
    EXPECT_EQ(request_->next_request, nullptr);
}

}  // namespace
