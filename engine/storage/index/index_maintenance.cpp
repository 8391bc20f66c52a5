// index_maintenance.cpp: the keys of stored and modified records going into
// a relation's indices, with the duplicate check of unique indices.
#include "engine/storage/index/index_maintenance.h"

#include "common/memory/scope_guard.h"
#include "engine/shared/base/number_bitmap.h"
#include "engine/storage/cache/page_cache.h"
#include "engine/storage/index/btree_insert.h"
#include "engine/storage/index/btree_remove.h"
#include "engine/storage/index/btree_tree.h"
#include "engine/storage/index/foreign_keys.h"
#include "engine/storage/versions/going_values.h"
#include "engine/storage/versions/record_version.h"

namespace Kolvane {

namespace {

// Inserts the key of record into the index of description with the unique
// check, and for a foreign key the check that its row exists.  The root
// page is fetched here: keys are built with no page held, since a failure
// to build one drops the thread's latches.
IndexResult insert_key(EngineContext* context, PageWindow* root_window, RecordAccess* record,
                       TransactionRecord* transaction, IndexDescription* description, const IndexKey& key) {
    IndexInsertion insertion;
    insertion.number = record->number;
    insertion.description = description;
    insertion.relation = record->relation;
    insertion.key = &key;
    auto free_duplicates = make_scope_guard([&] { BITMAP_free(insertion.duplicates); });
    if (!BTX_fetch_root(context, root_window, record->relation))
        return IDXR_OK;
    BTX_insert_key(context, root_window, &insertion);
    if (insertion.duplicates && IDXM_find_duplicate(context, record, *description, record->relation, *description,
                                                    insertion.duplicates, transaction, Undecided::counts))
        return IDXR_DUPLICATE;
    if (description->flags & IDXF_FOREIGN) {
        if (root_window->buffer)
            PCACHE_release_page(context, root_window);
        return IDXM_check_foreign_key(context, record, *description, transaction);
    }
    return IDXR_OK;
}

// Runs change for every index of the record's relation, stopping at the
// first that does not answer IDXR_OK (named in the out arguments).  The
// root page is let go before each change.
template <typename Change>
IndexResult for_each_index(EngineContext* context, RecordAccess* record, TransactionRecord* transaction,
                           RelationBlock** relation, uint8_t* index_id, Change change) {
    if (BTX_known_without_index(context, record->relation))
        return IDXR_OK;
    PageWindow window;
    PageGuard guard(context, &window);
    IndexDescription description;
    description.id = kIndexIterationStart;
    while (BTX_next_description(context, record->relation, transaction, &description, &window)) {
        guard.release();
        const IndexResult result = change(&window, &description);
        if (result != IDXR_OK) {
            guard.release();
            *relation = record->relation;
            *index_id = description.id;
            return result;
        }
    }
    return IDXR_OK;
}

// Names the referring index that refused a change, over what
// for_each_index names (the checked index).
struct ReferringIndex {
    RelationBlock* relation = nullptr;
    uint8_t index_id = 0;

    IndexResult check(EngineContext* context, RecordAccess* record, const IndexDescription& description,
                      TransactionRecord* transaction) {
        return IDXM_check_referring_keys(context, record, description, transaction, &relation, &index_id);
    }
    IndexResult name(IndexResult result, RelationBlock** out_relation, uint8_t* out_index) const {
        if (result == IDXR_FOREIGN_KEY && relation) {
            *out_relation = relation;
            *out_index = index_id;
        }
        return result;
    }
};

// Whether one of the staying versions makes the same key as key.
bool kept_by_staying(EngineContext* context, RelationBlock* relation, const IndexDescription& description,
                     StackNode* staying, const IndexKey& key) {
    for (StackNode* node = staying; node; node = node->next) {
        IndexKey theirs;
        if (BTX_key_from_record(context, static_cast<RecordBuffer*>(node->object), relation, description, &theirs) !=
            IDXR_OK)
            continue;
        if (BTX_same_key(theirs.data, theirs.length, &key))
            return true;
    }
    return false;
}

void remove_going_keys(EngineContext* context, RelationBlock* relation, int32_t number, StackNode* going,
                       StackNode* staying) {
    RecordAccess record;
    record.relation = relation;
    record.number = number;
    IDXM_remove_stale_keys(context, &record, going, staying);
}

// Whether staying makes, in every index of the relation, the key going makes
// (then no key of going can go while staying stays).
bool keeps_going_keys(EngineContext* context, RelationBlock* relation, const RecordBuffer* going,
                      const RecordBuffer* staying) {
    IndexDescription descriptions[kMaxIndexSlots];
    const uint16_t count = BTX_index_descriptions(context, relation, descriptions);
    for (uint16_t i = 0; i < count; ++i) {
        IndexKey key;
        if (BTX_key_from_record(context, const_cast<RecordBuffer*>(going), relation, descriptions[i], &key) != IDXR_OK)
            continue;
        IndexKey theirs;
        if (BTX_key_from_record(context, const_cast<RecordBuffer*>(staying), relation, descriptions[i], &theirs) !=
                IDXR_OK ||
            !BTX_same_key(theirs.data, theirs.length, &key))
            return false;
    }
    return true;
}

}  // namespace

void IDXM_remove_stale_keys(EngineContext* context, RecordAccess* record, StackNode* going, StackNode* staying) {
    RelationBlock* relation = record->relation;
    IndexDescription descriptions[kMaxIndexSlots];
    const uint16_t count = going ? BTX_index_descriptions(context, relation, descriptions) : 0;
    for (uint16_t i = 0; i < count; ++i) {
        IndexDescription description = descriptions[i];
        for (StackNode* node = going; node; node = node->next) {
            IndexKey key;
            if (BTX_key_from_record(context, static_cast<RecordBuffer*>(node->object), relation, description, &key) !=
                IDXR_OK)
                continue;
            if (kept_by_staying(context, relation, description, staying, key))
                continue;
            IndexInsertion removal;
            removal.number = record->number;
            removal.description = &description;
            removal.relation = relation;
            removal.key = &key;
            PageWindow window;
            PageGuard guard(context, &window);
            if (!BTX_fetch_root(context, &window, relation))
                return;
            BTX_remove_key(context, &window, &removal);
            guard.release();
            // The removal may have moved the root: read the slot again.
            if (BTX_lookup_description(context, relation, description.id, &description) != IndexLookup::found)
                break;
        }
    }
}

void IDXM_install_stale_key_removal() {
    REC_install_going_keys(&remove_going_keys);
    REC_install_kept_keys(&keeps_going_keys);
}

IndexResult IDXM_insert_keys(EngineContext* context, RecordAccess* record, TransactionRecord* transaction,
                             RelationBlock** relation, uint8_t* index_id) {
    return for_each_index(context, record, transaction, relation, index_id,
                          [&](PageWindow* window, IndexDescription* description) {
                              IndexKey key;
                              const IndexResult built =
                                  BTX_key_from_record(context, record->record, record->relation, *description, &key);
                              if (built != IDXR_OK)
                                  return built;
                              return insert_key(context, window, record, transaction, description, key);
                          });
}

namespace {

// The new version's key in one index, and whether it differs from the old
// version's.
IndexResult key_change(EngineContext* context, RecordAccess* old_record, RecordAccess* new_record,
                       const IndexDescription& description, IndexKey* new_key, bool* changed) {
    IndexKey old_key;
    IndexResult built = BTX_key_from_record(context, new_record->record, new_record->relation, description, new_key);
    if (built != IDXR_OK)
        return built;
    built = BTX_key_from_record(context, old_record->record, old_record->relation, description, &old_key);
    if (built != IDXR_OK)
        return built;
    *changed = !BTX_same_key(old_key.data, old_key.length, new_key);
    return IDXR_OK;
}

}  // namespace

IndexResult IDXM_update_keys(EngineContext* context, RecordAccess* old_record, RecordAccess* new_record,
                             TransactionRecord* transaction, RelationBlock** relation, uint8_t* index_id) {
    return for_each_index(
        context, new_record, transaction, relation, index_id, [&](PageWindow* window, IndexDescription* description) {
            IndexKey new_key;
            bool changed = false;
            const IndexResult built = key_change(context, old_record, new_record, *description, &new_key, &changed);
            if (built != IDXR_OK || !changed)
                return built;  // unchanged: the entry the old version made serves the new one
            return insert_key(context, window, new_record, transaction, description, new_key);
        });
}

IndexResult IDXM_check_modify(EngineContext* context, RecordAccess* old_record, RecordAccess* new_record,
                              TransactionRecord* transaction, RelationBlock** relation, uint8_t* index_id) {
    if (!IDXM_is_referenced(context, old_record->relation))
        return IDXR_OK;
    ReferringIndex referring;
    const IndexResult result = for_each_index(
        context, old_record, transaction, relation, index_id, [&](PageWindow*, IndexDescription* description) {
            if (!(description->flags & (IDXF_UNIQUE | IDXF_PRIMARY)))
                return IDXR_OK;
            IndexKey new_key;
            bool changed = false;
            const IndexResult built = key_change(context, old_record, new_record, *description, &new_key, &changed);
            if (built != IDXR_OK || !changed)
                return built;  // unchanged: what refers to the old values still finds them
            return referring.check(context, old_record, *description, transaction);
        });
    return referring.name(result, relation, index_id);
}

IndexResult IDXM_check_erase(EngineContext* context, RecordAccess* record, TransactionRecord* transaction,
                             RelationBlock** relation, uint8_t* index_id) {
    if (!IDXM_is_referenced(context, record->relation))
        return IDXR_OK;
    ReferringIndex referring;
    const IndexResult result = for_each_index(context, record, transaction, relation, index_id,
                                              [&](PageWindow*, IndexDescription* description) {
                                                  if (!(description->flags & (IDXF_UNIQUE | IDXF_PRIMARY)))
                                                      return IDXR_OK;
                                                  return referring.check(context, record, *description, transaction);
                                              });
    return referring.name(result, relation, index_id);
}

}  // namespace Kolvane
