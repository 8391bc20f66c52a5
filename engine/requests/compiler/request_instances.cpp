// request_instances.cpp: instances by level and the internal request caches.
#include "engine/requests/compiler/request_instances.h"

#include <cstring>

#include "common/memory/scope_guard.h"
#include "engine/shared/base/engine_errors.h"
#include "engine/shared/base/engine_services.h"

namespace Kolvane {

namespace {

// Holds the database's request-cache section for its lifetime.
class RequestCacheHold {
public:
    // Enters the section at once. The destructor leaves it, so an error raised while an object of
    // this class stands does not keep the section locked.
    explicit RequestCacheHold(DatabaseRecord* database) : section_(&database->request_cache_section) {
        THR_critsec_enter(section_);
    }
    ~RequestCacheHold() { leave(); }
    // Clearing section_ makes a second call harmless, so an early leave() and the destructor
    // together leave the section only once.
    void leave() {
        if (section_)
            THR_critsec_leave(section_);
        section_ = nullptr;
    }
    RequestCacheHold(const RequestCacheHold&) = delete;
    RequestCacheHold& operator=(const RequestCacheHold&) = delete;

private:
    CriticalSection* section_;
};

// A reserved request counts as busy even before it runs, which covers the time between handing it
// out and starting it.
bool idle(const KEX_REQ* request) { return !(request->flags & (kRequestActive | kRequestReserved)); }

// Returns the address of the slot, so callers can both read and fill it; they hold the cache
// section while they do. A number equal to the table size is already out of range.
KEX_REQ** cache_slot(EngineContext* context, uint16_t number, RequestCacheKind kind) {
    DatabaseRecord* database = context->database;
    if (kind == RequestCacheKind::internal && number < kDbbInternalRequestSlots)
        return &database->internal_requests[number];
    if (kind == RequestCacheKind::ddl && number < kDbbDdlRequestSlots)
        return &database->ddl_requests[number];
    ERRS_raise_text("internal request number beyond its cache");
}

// Demands again what running the request needs: execute on its procedure
// when it is a procedure's body, then every access item.
void demand_request_access(EngineContext* context, const KEX_REQ* request) {
    // Without an installed seam the execute check is skipped, but the access items below are still
    // demanded.
    if (request->owner_procedure) {
        if (const ProcedureUseSeam* seam = CMP_procedure_seam()) {
            const ProcedureUseFields fields = seam->fields(request->owner_procedure);
            const SecurityClass* security_class = ENGSVC_lookup_security_class(context, fields.security_class);
            ENGSVC_demand_access(context, security_class, nullptr, nullptr, nullptr, kAccessExecute,
                                 kObjectProcedure, fields.name);
        }
    }
    CMP_demand_access_items(context, request->access);
}

// The instances vector of the request with at least level + 1 entries,
// grown in the request's pool (new entries null).  Nothing changes when the
// allocation fails.
RequestVector<KEX_REQ>* instances_for(KEX_REQ* request, uint16_t level) {
    BlockPool* pool = request->pool;
    RequestVector<KEX_REQ>* vector = request->instances;
    // Level indexes the vector directly, so level 3 needs a count of at least 4.
    if (vector && vector->count > level)
        return vector;
    const uint32_t count = uint32_t{level} + 1;
    // The new array is allocated before the vector is touched. Growing from 2 entries to level 4
    // allocates 5, copies the first two and leaves three null.
    auto** items = static_cast<KEX_REQ**>(pool->allocate(count * sizeof(KEX_REQ*), kRequestVectorType));
    std::memset(items, 0, count * sizeof(KEX_REQ*));
    if (!vector) {
        // If the vector block itself cannot be allocated, the guard gives the fresh array back.
        auto release_items = make_scope_guard([items] { BlockPool::release(items); });
        vector = new (pool->allocate(sizeof(RequestVector<KEX_REQ>), kRequestVectorType)) RequestVector<KEX_REQ>{};
        release_items.dismiss();
        request->instances = vector;
    } else if (vector->count) {
        std::memcpy(items, vector->items, vector->count * sizeof(KEX_REQ*));
        // The old array is released here, so a pointer into it must not be kept across a call that
        // may grow the vector.
        BlockPool::release(vector->items);
    }
    vector->items = items;
    vector->count = count;
    return vector;
}

KEX_REQ* make_instance(EngineContext* context, KEX_REQ* request, uint16_t level) {
    // The instance comes from the request's own pool and has the same stream count and impure
    // size, so offsets in the shared tree fit it too.
    KEX_REQ* instance = CMP_allocate_request(request->pool, request->stream_count, request->impure_size);
    // Guards the instance until the vector has room for it. Nothing after the dismissal allocates,
    // so a failure never leaves a half-made instance in the vector.
    auto release_instance = make_scope_guard([instance] { BlockPool::release(instance); });
    RequestVector<KEX_REQ>* vector = instances_for(request, level);
    release_instance.dismiss();

    instance->attachment = context->attachment;
    // The tree, variables, loop sources and invariants are shared by pointer, not copied, so they
    // must outlive every instance.
    instance->top_node = request->top_node;
    instance->owner_trigger_name = request->owner_trigger_name;
    instance->owner_words = request->owner_words;
    // Only the flags in this mask carry over; the state of the original request, such as being
    // active, must not make a new instance look busy.
    instance->flags = request->flags & kRequestInstanceFlags;
    instance->variables = request->variables;
    instance->loop_sources = request->loop_sources;
    instance->invariants = request->invariants;
    instance->level = level;
    for (uint16_t stream = 0; stream < request->stream_count; ++stream) {
        const RecordAccess* model = request->record_access(stream);
        RecordAccess* access = instance->record_access(stream);
        access->relation = model->relation;
        // Only the for-update bit is taken from the model; its other access flags belong to its
        // own run.
        access->access_flags |= model->access_flags & RAF_FOR_UPDATE;
    }
    vector->items[level] = instance;
    return instance;
}

}  // namespace

// Level 0 is the request itself. An existing instance is returned without a new access check;
// check_access matters only when one has to be made.
KEX_REQ* CMP_instance_for_level(EngineContext* context, KEX_REQ* request, uint16_t level, bool check_access) {
    if (level == 0)
        return request;
    // The limit itself is still an allowed level; only a higher one is refused.
    if (level > kCmpMaxRequestLevel)
        ERRS_post_error(qel_req_depth_exceeded, {STATUS_ARG_NUMBER, kCmpMaxRequestLevel});
    if (const RequestVector<KEX_REQ>* vector = request->instances)
        if (vector->count > level && vector->items[level])
            return vector->items[level];
    if (check_access)
        demand_request_access(context, request);
    return make_instance(context, request, level);
}

KEX_REQ* CMP_cached_request(EngineContext* context, uint16_t number, RequestCacheKind kind) {
    // The section is held from the idle test to the setting of the reserved flag, so two callers
    // cannot both pick the same request.
    RequestCacheHold hold(context->database);
    KEX_REQ* request = *cache_slot(context, number, kind);
    if (!request)
        return nullptr;
    // What is handed out runs for the asking attachment, whichever one
    // compiled the request or made the instance.
    auto reserve = [context](KEX_REQ* chosen) {
        chosen->flags |= kRequestReserved;
        chosen->attachment = context->attachment;
        return chosen;
    };
    if (idle(request))
        return reserve(request);
    // The request itself is the first use and the levels from 1 supply the rest, which makes
    // kCmpMaxCachedUses uses in total. Missing instances are made on the way, without an access
    // check.
    for (uint16_t level = 1; level < kCmpMaxCachedUses; ++level) {
        KEX_REQ* instance = CMP_instance_for_level(context, request, level, false);
        if (idle(instance))
            return reserve(instance);
    }
    // The section is left before the error is posted; the destructor then finds nothing to leave.
    hold.leave();
    ERRS_post_error(qel_no_meta_update,
                    {STATUS_ARG_CODE, qel_req_depth_exceeded, STATUS_ARG_NUMBER, kCmpMaxCachedUses});
}

bool CMP_store_cached_request(EngineContext* context, uint16_t number, RequestCacheKind kind, KEX_REQ* request) {
    RequestCacheHold hold(context->database);
    KEX_REQ** slot = cache_slot(context, number, kind);
    // The test and the store happen under one hold, so of two callers that compiled the same
    // number only the first is stored. On false the slot is unchanged and the caller still has its
    // own request to deal with.
    if (*slot)
        return false;
    *slot = request;
    return true;
}

// Only looks: the request is neither reserved nor given to the calling attachment, and null means
// nothing is stored yet.
KEX_REQ* CMP_cached_slot(EngineContext* context, uint16_t number, RequestCacheKind kind) {
    RequestCacheHold hold(context->database);
    return *cache_slot(context, number, kind);
}

}  // namespace Kolvane
