// request_build.cpp: CMP_compile2 and CMP_build_request.
#include "engine/requests/compiler/request_build.h"

#include "common/memory/scope_guard.h"
#include "engine/requests/compiler/compiler_pass1.h"
#include "engine/requests/compiler/compiler_pass2.h"
#include "engine/requests/compiler/existence_locks.h"
#include "engine/requests/metadata/metadata_cache.h"
#include "engine/shared/base/engine_errors.h"
#include "engine/shared/base/engine_pool.h"
#include "engine/shared/base/number_bitmap.h"

namespace Kolvane {

namespace {

constexpr int kBugcheckResourceKind = 219;

// A vector of the objects on a stack, popped (the last pushed first), with
// one spare null slot; null for an empty stack.
template <typename T>
RequestVector<T>* vector_from_stack(BlockPool* pool, StackNode** stack) {
    // The stack is counted first so that both allocations are done before anything is popped; a
    // failed allocation leaves the stack whole.
    uint32_t count = 0;
    for (const StackNode* node = *stack; node; node = node->next)
        ++count;
    if (!count)
        return nullptr;
    auto* vector = new (pool->allocate(sizeof(RequestVector<T>), kRequestVectorType)) RequestVector<T>{};
    auto** items = static_cast<T**>(pool->allocate((count + 1) * sizeof(T*), kRequestVectorType));
    for (uint32_t i = 0; i < count; ++i)
        items[i] = static_cast<T*>(EPOOL_stack_pop(stack));
    items[count] = nullptr;
    // The count includes the spare slot: three objects give a count of 4, so a reader of the
    // vector must expect a null last entry.
    vector->count = count + 1;
    vector->items = items;
    return vector;
}

// Wraps the scratch record's own array without copying it, so the array must outlive the scratch
// record. Unlike vector_from_stack, it adds no spare slot to the count.
RequestVector<TreeNode>* variables_of(BlockPool* pool, const ParseScratch* scratch) {
    if (!scratch->variable_count)
        return nullptr;
    auto* vector =
        new (pool->allocate(sizeof(RequestVector<TreeNode>), kRequestVectorType)) RequestVector<TreeNode>{};
    vector->count = scratch->variable_count;
    vector->items = scratch->variables;
    return vector;
}

void hold_resource(EngineContext* context, const ResourceItem* item) {
    switch (item->kind) {
    case ResourceKind::relation:
        // A false result means the relation can no longer be held, which is reported as not
        // defined.
        if (!META_hold_relation(context, item->relation))
            ERRS_post_error(qel_relnotdef, {STATUS_ARG_STRING, STATUS_word(item->relation->name ? item->relation->name
                                                                                                 : "")});
        break;
    case ResourceKind::procedure:
        CMP_add_procedure_use(item->procedure);
        break;
    case ResourceKind::index:
        // An index without a lock record takes no hold and is not an error.
        if (IndexExistenceLock* record = CMP_index_existence_lock(context, item->relation, item->id))
            CMP_hold_index(context, record);
        break;
    default:
        ERRS_raise_bugcheck(kBugcheckResourceKind);
    }
}

// Holds every resource in list order; on a failure the ones held so far are
// given back before the error goes on.
void hold_resources(EngineContext* context, ResourceItem* resources) {
    // Marks the item being held, so the guard stops just before it. If the third of three items
    // fails, only the first two are given back.
    ResourceItem* failed = nullptr;
    auto give_back = make_scope_guard([&] {
        for (ResourceItem* item = resources; item != failed; item = item->next) {
            // CMP_release_resources takes a list, so a copy with its link cut is passed to release
            // exactly one item and leave the request's list intact.
            ResourceItem single = *item;
            single.next = nullptr;
            CMP_release_resources(context, &single);
        }
    });
    for (ResourceItem* item = resources; item; item = item->next) {
        failed = item;
        hold_resource(context, item);
    }
    give_back.dismiss();
}

// The record accesses: each stream's relation, and fetching for update for
// a stream that is modified or erased without a residual boolean.
void set_record_accesses(KEX_REQ* request, ParseScratch* scratch) {
    // Both counts bound the loop, so neither the request's record accesses nor the scratch slots
    // are read past their end.
    for (uint32_t stream = 0; stream < request->stream_count && stream < scratch->slot_count; ++stream) {
        ScratchSlot& slot = scratch->slots[stream];
        RecordAccess* access = request->record_access(stream);
        access->relation = slot.relation;
        if ((slot.stream_flags & kStreamUpdated) && !(slot.stream_flags & kStreamResidualBoolean))
            access->access_flags |= RAF_FOR_UPDATE;
        // The bitmap is freed here because compile() releases the slots afterwards, and the
        // pointer would be lost with them.
        BITMAP_free(slot.referenced_fields);
        slot.referenced_fields = nullptr;
    }
}

}  // namespace

// The order is fixed: pass 1 settles the number of streams, that number gives the fixed part of
// the impure area, pass 2 reserves space beyond it, and only then is the total known for
// allocating the request.
KEX_REQ* CMP_build_request(EngineContext* context, ParseScratch* scratch) {
    EngineRequestHead* saved_request = context->request;
    context->request = nullptr;
    auto restore = make_scope_guard([&] { context->request = saved_request; });

    scratch->root = CMP_pass1(context, scratch, scratch->root, nullptr, 0, false);
    const uint16_t streams = scratch->next_stream;
    // Must be set before pass 2, since the offsets handed out there, for example by the optimizer,
    // start from this value and must lie behind the fixed part.
    scratch->impure = CMP_request_fixed_size(streams);
    scratch->root = CMP_pass2(context, scratch, scratch->root, nullptr);
    // Checked before the allocation, so a request that is too large fails before any resource is
    // held.
    CMP_check_impure_size(scratch->impure);

    BlockPool* pool = context->default_pool;
    KEX_REQ* request = CMP_allocate_request(pool, streams, scratch->impure);
    request->top_node = scratch->root;
    request->access = scratch->access;
    request->variables = variables_of(pool, scratch);
    request->resources = scratch->resources;
    if (scratch->flags & kScratchVersion4)
        request->flags |= kRequestVersion4;
    // From here on the request holds its resources; a failure below gives
    // them back, since the caller only deletes the pool.
    hold_resources(context, request->resources);
    auto give_back = make_scope_guard([&] { CMP_release_resources(context, request->resources); });

    set_record_accesses(request, scratch);
    // Popping empties both stacks of the scratch record, so these lists can be built only once and
    // only after pass 2 has pushed everything.
    request->loop_sources = vector_from_stack<StreamBlock>(pool, &scratch->loop_sources);
    request->invariants = vector_from_stack<TreeNode>(pool, &scratch->invariants);
    // From here the holds belong to the returned request, and whoever frees it gives them back.
    give_back.dismiss();
    return request;
}

namespace {

// Parses and builds the request in a new pool; demand: its access items
// are demanded of the context's user.
KEX_REQ* compile(EngineContext* context, const uint8_t* blr, size_t length, bool internal, bool demand,
                 const std::function<void(ParseScratch*, KEX_REQ*)>& inspect) {
    // The new pool becomes the context's default because CMP_build_request allocates from there.
    // The old one is put back on every path.
    BlockPool* saved_pool = context->default_pool;
    BlockPool* pool = EPOOL_create_pool(context);
    context->default_pool = pool;
    KEX_REQ* request = nullptr;
    // What has to be undone depends on how far the work came. While `request` is null only the
    // pool exists; once CMP_build_request has returned, the request also has holds on its
    // resources, so it must go through CMP_free_request.
    auto undo = make_scope_guard([&] {
        context->default_pool = saved_pool;
        if (request)
            CMP_free_request(context, request);
        else
            EPOOL_delete_pool(context, pool);
    });

    ParseScratch* scratch = BLRP_parse_request(context, blr, length, internal, META_name_resolver());
    request = CMP_build_request(context, scratch);
    if (internal)
        request->flags |= kRequestInternal;
    // Comes after the build, because the access list is taken from the scratch record there. A
    // refused demand frees the finished request through the guard.
    if (demand)
        CMP_demand_access_items(context, request->access);
    // Must stay ahead of the releases below, since the callback reads the scratch record.
    if (inspect)
        inspect(scratch, request);

    // The slots go first because their address is read from the scratch record.
    BlockPool::release(scratch->slots);
    BlockPool::release(scratch);
    // The guard would also free the finished request, so it is dismissed and the default pool is
    // restored by hand.
    undo.dismiss();
    context->default_pool = saved_pool;
    return request;
}

}  // namespace

KEX_REQ* CMP_compile2(EngineContext* context, const uint8_t* blr, size_t length, bool internal) {
    return compile(context, blr, length, internal, true, nullptr);
}

KEX_REQ* CMP_compile_inspected(EngineContext* context, const uint8_t* blr, size_t length, bool internal,
                               const std::function<void(ParseScratch*, KEX_REQ*)>& inspect) {
    return compile(context, blr, length, internal, true, inspect);
}

// Passes false for both switches: the request is not marked internal, and its access items stay on
// it for a later demand.
KEX_REQ* CMP_compile_unchecked(EngineContext* context, const uint8_t* blr, size_t length) {
    return compile(context, blr, length, false, false, nullptr);
}

}  // namespace Kolvane
