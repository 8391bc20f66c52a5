// retrieval_streams.cpp: the record sources that read a relation: the
// sequential scan (with its large-scan marking), the indexed retrieval and
// the navigational walk, and the index layer's evaluator they install.
#include "engine/requests/executor/retrieval_streams.h"

#include <bit>
#include <new>

#include "engine/requests/executor/evaluator.h"
#include "engine/requests/executor/record_streams.h"
#include "engine/storage/index/btree_navigation.h"
#include "engine/storage/index/record_keys.h"
#include "engine/storage/records/data_page.h"
#include "engine/storage/transactions/relation_lock.h"
#include "engine/storage/versions/record_version.h"

namespace Kolvane {

// A navigational walk's description and place, kept in the request's pool.
struct NavigationRun {
    NavigationStream stream;
    NavigationState state;
};

namespace {

template <typename T>
T* impure_as(KEX_REQ* request, const StreamBlock* source) {
    return reinterpret_cast<T*>(request->impure_at(source->impure_offset));
}

// ---- the index layer's evaluator ----

const ValueDescriptor* index_value(EngineContext* context, TreeNode* expression) {
    KEX_REQ* request = EVAL_running_request(context);
    // A join's probe keys the outer record's field: read where it stands,
    // the flags left as the general evaluation leaves them for a value.
    if (expression)
        if (const ValueDescriptor* value = EVAL_plain_value(request, expression)) {
            request->flags &= ~(REQ_NULL | REQ_NULL_ALT);
            return value;
        }
    const ValueDescriptor* value = EVAL_value(context, expression);
    return (request->flags & REQ_NULL) ? nullptr : value;
}

void index_record_bitmap(EngineContext* context, TreeNode* condition, NumberBitmap** bitmap) {
    NumberBitmap** result = EVAL_record_bitmap(context, condition);
    BITMAP_clear_all(bitmap);
    int32_t number = -1;
    while (result && *result && BITMAP_next_member(*result, &number, kBitmapForward))
        BITMAP_add(context, bitmap, number);
}

// A record's fields are read by the index level itself.
const IndexEvaluator kIndexEvaluator{nullptr, &index_value, &index_record_bitmap};

constexpr int kNavigationRetrieval = 0;
constexpr int kNavigationCondition = 1;

bool has_current(const RecordAccess* access) { return access->number >= 0 && access->record && access->record->format; }

// ---- sequential scan ----

// A scan of a database others use too is a large scan when it reads for a
// backup, or more data pages than the cache holds: the cache then keeps it
// from pushing everybody else's pages out.
bool is_large_scan(EngineContext* context, RelationBlock* relation) {
    DatabaseRecord* database = context->database;
    if (!database || !database->attachments || !database->attachments->next)
        return false;
    if (context->attachment && (context->attachment->flags & ATT_backup))
        return true;
    const uint32_t buffers = database->page_cache ? database->page_cache->buffer_count : 0;
    return DPG_count_data_pages(context, relation) > static_cast<int32_t>(buffers);
}

void open_retrieval(EngineContext* context, KEX_REQ* request, StreamBlock* source) {
    RecordAccess* access = request->record_access(source->stream);
    access->relation = source->relation;
    access->number = -1;
    // A page is kept only between two fetches of one boolean's loop: a
    // mark left by a loop an error ended names no page held.
    access->access_flags &= static_cast<uint16_t>(~RAF_PAGE_KEPT);
    if (request->transaction)
        RLK_claim_relation(context, request->transaction, source->relation, false, true);
}

}  // namespace

void RSE_install_index_evaluator() { BTX_install_evaluator(&kIndexEvaluator); }

void RSE_open_sequential(EngineContext* context, KEX_REQ* request, StreamBlock* source) {
    open_retrieval(context, request, source);
    RecordAccess* access = request->record_access(source->stream);
    access->window.flags &= ~WIN_LARGE_SCAN;
    if (is_large_scan(context, source->relation)) {
        access->window.flags |= WIN_LARGE_SCAN;
        access->scan_offset = source->relation->scan_count++;
    }
}

void RSE_close_sequential(KEX_REQ* request, StreamBlock* source) {
    RecordAccess* access = request->record_access(source->stream);
    if (!(access->window.flags & WIN_LARGE_SCAN))
        return;
    access->window.flags &= ~WIN_LARGE_SCAN;
    if (source->relation && source->relation->scan_count)
        --source->relation->scan_count;
}

bool RSE_fetch_sequential(EngineContext* context, KEX_REQ* request, StreamBlock* source, FetchDirection direction,
                          uint16_t extra_scan) {
    if (direction == FetchDirection::next)
        return RSE_next_sequential(context, request, source, extra_scan);
    RecordAccess* access = request->record_access(source->stream);
    uint32_t* flags = RSE_flags_of(request, source);
    if (*flags & kRsbRestart) {
        *flags &= ~kRsbRestart;
        access->number = -1;
    }
    if (direction == FetchDirection::current)
        return has_current(access);
    uint16_t scan = kRecScanBackward;
    if (access->window.flags & WIN_LARGE_SCAN)
        scan |= kRecScanLarge;
    return REC_next(context, access, source->stream, request->transaction, request->pool, scan);
}

// ---- indexed retrieval ----

void RSE_open_indexed(EngineContext* context, KEX_REQ* request, StreamBlock* source) {
    BTX_install_evaluator(&kIndexEvaluator);
    open_retrieval(context, request, source);
    auto* impure = impure_as<IndexedImpure>(request, source);
    impure->position = -1;
    impure->word_rest = 0;
    impure->bitmap = EVAL_record_bitmap(context, source->arguments[0].node);
}

namespace {

// The stream's next candidate: a forward step takes the members left in
// the word of the last one before it searches the bitmap again.
bool next_candidate(IndexedImpure* impure, FetchDirection direction) {
    if (!impure->bitmap || !*impure->bitmap)
        return false;
    if (direction == FetchDirection::prior) {
        impure->word_rest = 0;
        return BITMAP_next_member(*impure->bitmap, &impure->position, kBitmapBackward);
    }
    if (const uint32_t rest = impure->word_rest) {
        const int skip = std::countr_zero(rest);
        impure->position += skip + 1;
        impure->word_rest = skip == 31 ? 0 : rest >> (skip + 1);
        return true;
    }
    return BITMAP_next_member_word(*impure->bitmap, &impure->position, &impure->word_rest);
}

}  // namespace

bool RSE_fetch_indexed(EngineContext* context, KEX_REQ* request, StreamBlock* source, FetchDirection direction) {
    auto* impure = impure_as<IndexedImpure>(request, source);
    RecordAccess* access = request->record_access(source->stream);
    if (direction == FetchDirection::current)
        return has_current(access);
    while (next_candidate(impure, direction)) {
        access->relation = source->relation;
        access->number = impure->position;
        if (REC_get(context, access, source->stream, request->transaction, request->pool))
            return true;
    }
    return false;
}

// ---- navigational walk ----

void RSE_open_navigational(EngineContext* context, KEX_REQ* request, StreamBlock* source) {
    BTX_install_evaluator(&kIndexEvaluator);
    open_retrieval(context, request, source);
    auto* impure = impure_as<NavigationImpure>(request, source);
    if (!impure->run) {
        void* memory = request->pool->allocate(sizeof(NavigationRun), kStreamBlockType);
        impure->run = new (memory) NavigationRun();
    }
    NavigationRun* run = impure->run;
    INAV_release(&run->state);
    const uint32_t opened = run->stream.open_count + 1;
    TreeNode* retrieval = source->arguments[kNavigationRetrieval].node;
    run->stream = NavigationStream{};
    run->stream.retrieval = static_cast<IndexRetrieval*>(retrieval->arguments[0].object);
    run->stream.condition =
        source->argument_count > kNavigationCondition ? source->arguments[kNavigationCondition].node : nullptr;
    run->stream.open_count = opened;
    run->stream.distinct_keys = source->flags & kSourceDistinctKeys;
    run->stream.transaction = request->transaction;
    run->stream.pool = request->pool;
    run->state.~NavigationState();
    new (&run->state) NavigationState();
    INAV_reset(context, run->stream, &run->state);
}

bool RSE_fetch_navigational(EngineContext* context, KEX_REQ* request, StreamBlock* source, FetchDirection direction) {
    RecordAccess* access = request->record_access(source->stream);
    if (direction == FetchDirection::current)
        return has_current(access);
    NavigationRun* run = impure_as<NavigationImpure>(request, source)->run;
    access->relation = source->relation;
    return INAV_fetch(context, run->stream, &run->state, access,
                      direction == FetchDirection::prior ? NavigationDirection::backward
                                                         : NavigationDirection::forward);
}

void RSE_close_navigational(KEX_REQ* request, StreamBlock* source) {
    if (NavigationRun* run = impure_as<NavigationImpure>(request, source)->run)
        INAV_release(&run->state);
}

}  // namespace Kolvane
