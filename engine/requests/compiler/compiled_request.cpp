// compiled_request.cpp: request blocks, their release and the release of
// what they hold, access demands, and procedure uses.
#include "engine/requests/compiler/compiled_request.h"

#include <atomic>
#include <cstring>
#include <new>

#include "engine/requests/compiler/existence_locks.h"
#include "engine/requests/metadata/metadata_cache.h"
#include "engine/shared/base/engine_errors.h"
#include "engine/shared/base/engine_pool.h"
#include "engine/shared/base/engine_services.h"
#include "engine/shared/objects/transaction_record.h"

namespace Kolvane {

namespace {

// Allocates request blocks, links them to attachments, and takes them apart with the relation,
// procedure and index uses they hold. A block starts zeroed and without an owner; attaching puts
// it on its attachment's list, which unlinking and forgetting a transaction walk. Freeing can
// recurse: dropping the last use of a replaced procedure frees that procedure's body, whose own
// resources are released in turn. The unwind routine is one atomic pointer shared by all requests,
// and procedure counters are reached only through the seam.
constexpr int kMessageImpureTooBig = 226;
constexpr int kBugcheckResourceKind = 220;

std::atomic<CmpUnwindRoutine> g_unwind{nullptr};

void unlink_from_attachment(KEX_REQ* request) {
    AttachmentRecord* attachment = request->attachment;
    if (!attachment)
        return;
    // Walking the links rather than the requests lets the head be removed like any other entry. A
    // request that is not on the list changes nothing.
    for (KEX_REQ** link = &attachment->requests; *link; link = &(*link)->next_request) {
        if (*link == request) {
            *link = request->next_request;
            request->next_request = nullptr;
            return;
        }
    }
}

void forget_in(KEX_REQ* request, const TransactionRecord* transaction) {
    if (request->transaction == transaction)
        request->transaction = nullptr;
}

}  // namespace

void CMP_check_impure_size(uint32_t impure_size) {
    // The limit itself passes: 10485760 is accepted, 10485761 is refused.
    if (impure_size > kCmpMaxImpureSize)
        ERRS_raise_message(kMessageImpureTooBig);
}

KEX_REQ* CMP_allocate_request(BlockPool* pool, uint16_t streams, uint32_t impure_size) {
    // If a RecordAccess took 64 bytes, an impure size of 1000 would round up to 1024 and get 64
    // more, 1088 in all.
    const size_t bytes = CMP_request_block_size(impure_size);
    void* memory = pool->allocate(bytes, kRequestBlockType);
    // Must come before the constructors, whose defaults it would wipe. The caller's impure_size
    // must already cover the fixed fields and all streams.
    std::memset(memory, 0, bytes);
    auto* request = new (memory) KEX_REQ{};
    request->stream_count = streams;
    request->impure_size = impure_size;
    request->pool = pool;
    for (uint16_t stream = 0; stream < streams; ++stream)
        new (request->record_access(stream)) RecordAccess{};
    return request;
}

void CMP_attach_request(EngineContext* context, KEX_REQ* request) {
    AttachmentRecord* attachment = context->attachment;
    request->attachment = attachment;
    if (!attachment)
        return;
    // Pushed at the front. Attaching a request that is already the head would make it its own
    // successor and the list walks endless.
    request->next_request = attachment->requests;
    attachment->requests = request;
}

void CMP_release_resources(EngineContext* context, const ResourceItem* resources) {
    for (const ResourceItem* item = resources; item; item = item->next) {
        switch (item->kind) {
        case ResourceKind::relation:
            META_release_relation(context, item->relation);
            break;
        case ResourceKind::procedure:
            CMP_drop_procedure_use(context, item->procedure);
            break;
        case ResourceKind::index:
            // An index without an existence lock record has nothing to give back.
            if (IndexExistenceLock* record = CMP_index_existence_lock(context, item->relation, item->id))
                CMP_release_index(context, record);
            break;
        default:
            ERRS_raise_bugcheck(kBugcheckResourceKind);
        }
    }
}

void CMP_free_request(EngineContext* context, KEX_REQ* request) {
    if (!request)
        return;
    // A request with no attachment still releases its resources; only an owner marked ATT_shut
    // skips this.
    if (!request->attachment || !(request->attachment->flags & ATT_shut))
        CMP_release_resources(context, request->resources);
    CMP_unwind_request(context, request);
    unlink_from_attachment(request);
    // The current request cannot outlive its pool.
    if (context->request == request)
        context->request = nullptr;
    // The block lies in this pool, so the request must not be touched afterwards.
    EPOOL_delete_pool(context, request->pool);
}

bool CMP_request_busy(const KEX_REQ* request) {
    if (request->flags & kRequestInUse)
        return true;
    if (const RequestVector<KEX_REQ>* instances = request->instances)
        for (uint32_t level = 1; level < instances->count; ++level)
            if (instances->items[level] && (instances->items[level]->flags & kRequestInUse))
                return true;
    return false;
}

void CMP_disown_request(KEX_REQ* request, const AttachmentRecord* attachment) {
    if (!request || !attachment)
        return;
    // Only the owner pointer is cleared, not the list link; unlink_from_attachment then returns at
    // once for this request.
    if (request->attachment == attachment)
        request->attachment = nullptr;
    if (const RequestVector<KEX_REQ>* instances = request->instances)
        for (uint32_t level = 1; level < instances->count; ++level)
            if (instances->items[level] && instances->items[level]->attachment == attachment)
                instances->items[level]->attachment = nullptr;
}

void CMP_forget_transaction(TransactionRecord* transaction) {
    AttachmentRecord* attachment = transaction->attachment;
    if (!attachment)
        return;
    for (KEX_REQ* request = attachment->requests; request; request = request->next_request) {
        forget_in(request, transaction);
        if (const RequestVector<KEX_REQ>* instances = request->instances)
            for (uint32_t level = 1; level < instances->count; ++level)
                if (instances->items[level])
                    forget_in(instances->items[level], transaction);
    }
}

void CMP_demand_access_items(EngineContext* context, const AccessItem* items) {
    for (const AccessItem* item = items; item; item = item->next) {
        const SecurityClass* security_class = ENGSVC_lookup_security_class(context, item->security_class);
        ENGSVC_demand_access(context, security_class, item->view, item->trigger_name, item->procedure_name,
                             item->mask, item->object_kind, item->object_name);
    }
}

void CMP_install_unwind_routine(CmpUnwindRoutine routine) { g_unwind.store(routine); }

void CMP_unwind_request(EngineContext* context, KEX_REQ* request) {
    // One load serves both the test and the call, so a routine swapped in between cannot turn the
    // call into one through null.
    if (CmpUnwindRoutine routine = g_unwind.load())
        routine(context, request);
}

void CMP_add_procedure_use(ProcedureBlock* procedure) {
    const ProcedureUseSeam* seam = CMP_procedure_seam();
    if (!seam || !procedure)
        return;
    ++*seam->fields(procedure).use_count;
}

void CMP_drop_procedure_use(EngineContext* context, ProcedureBlock* procedure) {
    const ProcedureUseSeam* seam = CMP_procedure_seam();
    if (!seam || !procedure)
        return;
    const ProcedureUseFields fields = seam->fields(procedure);
    if (*fields.use_count == 0)
        return;
    if (*fields.internal_use_count > 0)
        --*fields.internal_use_count;
    // From 2 to 1 the drop ends here without asking is_current; from 1 to 0 it goes on only for a
    // replaced block.
    if (--*fields.use_count != 0 || seam->is_current(context, procedure))
        return;
    // The last use of a block that has been replaced: it goes with its body.
    KEX_REQ* body = *fields.request;
    *fields.request = nullptr;
    // The body's resources may lead back to this procedure; its count is already 0, so such a drop
    // returns early.
    CMP_free_request(context, body);
    seam->free_replaced(context, procedure);
}

}  // namespace Kolvane
