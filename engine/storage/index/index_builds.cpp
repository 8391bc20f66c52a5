// index_builds.cpp: building an index from a relation's records, dropping
// indices and recounting selectivity.
#include "engine/storage/index/index_builds.h"

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "common/errors/exceptions.h"
#include "common/memory/scope_guard.h"
#include "engine/shared/base/engine_errors.h"
#include "engine/shared/base/engine_services.h"
#include "engine/shared/objects/relation_vector.h"
#include "engine/storage/cache/page_cache.h"
#include "engine/storage/index/btree_load.h"
#include "engine/storage/index/btree_tree.h"
#include "engine/storage/index/foreign_keys.h"
#include "engine/storage/index/index_blocks.h"
#include "engine/storage/index/key_partners.h"
#include "engine/storage/index/record_keys.h"
#include "engine/storage/records/data_page.h"
#include "engine/storage/transactions/transaction.h"
#include "engine/storage/versions/record_garbage.h"
#include "engine/storage/versions/record_sweep.h"

namespace Kolvane {

namespace {

// Whether the build's reads should keep out of the way of the page cache:
// another attachment is working and the relation outgrows the cache, or a
// backup or restore reads it.
bool large_scan(EngineContext* context, RelationBlock* relation) {
    DatabaseRecord* database = context->database;
    if (!database || !database->attachments || !database->attachments->next)
        return false;
    if (context->attachment && (context->attachment->flags & ATT_backup))
        return true;
    const uint32_t buffers = database->page_cache ? database->page_cache->buffer_count : 0;
    return DPG_count_data_pages(context, relation) > static_cast<int32_t>(buffers);
}

// The row a foreign-key index being built refers to.
struct BuildPartner {
    RelationBlock* relation = nullptr;  // null: the index is no foreign key
    uint8_t index_id = 0;
    TransactionRecord* transaction = nullptr;  // the one its rows are judged in
};

// The state of one build while records are read into its sort.
class IndexBuild {
public:
    IndexBuild(EngineContext* context, RelationBlock* relation, IndexDescription* description,
               const char* index_name, uint16_t key_length, SortHandle* sort, const BuildPartner& partner)
        : context_(context),
          relation_(relation),
          description_(description),
          index_name_(index_name),
          key_length_(key_length),
          sort_(sort),
          partner_(partner) {}

    // Adds the versions of one record (oldest on top of the list, the
    // current version last) to the sort.
    void add_record(int32_t number, StackNode* versions) {
        std::vector<std::string> added;  // keys of this record already in the sort
        for (StackNode* node = versions; node; node = node->next) {
            auto* record = static_cast<RecordBuffer*>(node->object);
            if (partner_.relation)
                check_partner(record, number);
            IndexKey key;
            int null_state = 0;
            const IndexResult built = BTX_key_from_record(context_, record, relation_, *description_, &key,
                                                          &null_state);
            if (built == IndexResult::conversion_error)
                ERRS_rethrow();
            if (built == IndexResult::key_too_big)
                IDXM_report_index_error(context_, built, relation_, description_->id, index_name_);
            if (key.length > key_length_)
                ERRS_raise_bugcheck(kBuildKeyOverflow);
            std::string bytes(reinterpret_cast<const char*>(key.data), key.length);
            const bool current = node->next == nullptr;
            if (current && (description_->flags & IDXF_UNIQUE) && null_state != 2 && !current_keys_.insert(bytes).second)
                ERRS_post_error(qel_no_dup, {STATUS_ARG_STRING, STATUS_word(index_name_)});
            bool seen = false;
            for (const std::string& earlier : added)
                seen = seen || earlier == bytes;
            if (seen)
                continue;  // one entry serves every version of the record with this key
            added.push_back(std::move(bytes));
            BTX_bulk_fill_record(SORTER_reserve_record(sort_), key_length_, key, number,
                                 description_->flags & IDXF_DESCENDING);
        }
    }

private:
    // Every version a transaction may still see must find the row its
    // foreign key refers to; one that does not ends the build, named by
    // the index being built.
    void check_partner(RecordBuffer* record, int32_t number) {
        const IndexResult result = IDXM_check_partner_row(context_, relation_, record, number, *description_,
                                                          partner_.relation, partner_.index_id, partner_.transaction);
        if (result == IndexResult::conversion_error)
            ERRS_rethrow();
        if (result != IndexResult::ok)
            IDXM_report_index_error(context_, result, relation_, description_->id, index_name_);
    }

    EngineContext* context_;
    RelationBlock* relation_;
    IndexDescription* description_;
    const char* index_name_;
    uint16_t key_length_;
    SortHandle* sort_;
    BuildPartner partner_;
    std::set<std::string> current_keys_;  // unique index: keys of current versions seen so far
};

// A copy of the walk's position that REC_list_staying may move on its own.
RecordAccess position_of(const RecordAccess& walk) {
    RecordAccess copy;
    copy.number = walk.number;
    copy.transaction = walk.transaction;
    copy.relation = walk.relation;
    copy.format_number = walk.format_number;
    copy.page = walk.page;
    copy.line = walk.line;
    copy.fragment_page = walk.fragment_page;
    copy.fragment_line = walk.fragment_line;
    copy.back_page = walk.back_page;
    copy.back_line = walk.back_line;
    copy.length = walk.length;
    copy.flags = walk.flags;
    return copy;
}

// Counts the quantum down after a record; a stop at the reschedule point
// ends the build with the error it posted.
void step_quantum(EngineContext* context) {
    if (context->quantum > 0)
        --context->quantum;
    if (context->quantum <= 0 && ENGSVC_reschedule_point(context, kBulkQuantum, false))
        ERRS_rethrow();
}

// Reads every record of the relation into the build's sort.
void read_records(EngineContext* context, RelationBlock* relation, TransactionRecord* transaction,
                  IndexBuild* build) {
    RecordAccess walk;
    walk.relation = relation;
    PageGuard walk_guard(context, &walk.window);
    if (large_scan(context, relation)) {
        walk.window.flags |= WIN_LARGE_SCAN;
        walk.scan_offset = relation->scan_count++;
    }
    auto lower_scan = make_scope_guard([&] {
        if ((walk.window.flags & WIN_LARGE_SCAN) && relation->scan_count)
            --relation->scan_count;
    });
    StackNode* versions = nullptr;
    auto free_versions = make_scope_guard([&] { REC_free_list(&versions); });
    while (DPG_next_record(context, &walk, kPcacheLevelRead, false, false)) {
        if (transaction) {
            if (!REC_garbage_collect(context, &walk, transaction))
                continue;  // nothing of it is left to index
        } else {
            walk_guard.release();
        }
        RecordAccess position = position_of(walk);
        REC_list_staying(context, &position, &versions);
        build->add_record(walk.number, versions);
        REC_free_list(&versions);
        step_quantum(context);
    }
}

}  // namespace

void IDXM_build_index(EngineContext* context, RelationBlock* relation, IndexDescription* description,
                      const char* index_name, uint8_t* index_id, TransactionRecord* transaction, float* selectivity) {
    if (relation->external_file) {
        const std::string name(relation->name ? relation->name : "", relation->name ? relation->name_length : 0);
        ERRS_post_error(qel_no_meta_update,
                        {STATUS_ARG_CODE, qel_extfile_uns_op, STATUS_ARG_STRING, STATUS_word(name.c_str())});
    }
    BTX_reserve_slot(context, relation, transaction ? static_cast<uint32_t>(transaction->number) : 0, description);
    if (index_id)
        *index_id = description->id;
    // A build that does not finish leaves no slot behind.  The original
    // error stays the one reported when freeing the slot fails too.
    auto free_slot = make_scope_guard([&] {
        try {
            BTX_clear_slot(context, relation, description->id);
        } catch (const status_exception&) {
        }
    });
    if (BTX_max_key_size(relation, *description) >= kBuildKeyLimit)
        ERRS_post_error(qel_no_meta_update, {STATUS_ARG_CODE, qel_keytoobig, STATUS_ARG_STRING,
                                             STATUS_word(index_name)});
    // The sort's key area holds any key a record can give that is short
    // enough to store; a longer one ends the build as too long.
    const auto area = static_cast<uint16_t>((BTX_key_room(relation, *description) + 3) & ~3u);
    SortKeyDescription keys[kBulkSortKeys];
    BTX_bulk_sort_keys(area, description->flags & IDXF_DESCENDING, keys);
    SortHandle* sort = SORTER_begin(context->status_vector, static_cast<uint16_t>(area + kBulkTailLength),
                                    kBulkSortKeys, keys, nullptr, nullptr, nullptr);
    if (!sort)
        ERRS_rethrow();
    auto end_sort = make_scope_guard([&] { SORTER_end(sort, nullptr); });
    BuildPartner partner;
    if (description->flags & IDXF_FOREIGN) {
        uint16_t partner_relation = 0;
        if (!IDXM_find_build_partner(context, relation, *description, index_name, &partner_relation,
                                     &partner.index_id))
            ERRS_raise_bugcheck(kBuildPartnerMissing);
        partner.relation = REL_relation_slot(context->database, partner_relation);
        partner.transaction = transaction ? transaction : TRN_init_system_transaction(context);
        description->partner_relation = partner_relation;
        description->partner_index = partner.index_id;
    }
    IndexBuild build(context, relation, description, index_name, area, sort, partner);
    read_records(context, relation, transaction, &build);
    if (SORTER_run(context->status_vector, sort))
        ERRS_rethrow();
    float built = 0.0f;
    BTX_create_tree(context, relation, description, area, sort, &built);
    free_slot.dismiss();
    if (selectivity)
        *selectivity = built;
}

void IDXM_drop_index(EngineContext* context, RelationBlock* relation, uint8_t index_id) {
    // Every attachment lets go of what it keeps for the index first.
    IDXM_signal_index(context, relation, index_id);
    PageWindow window;
    PageGuard guard(context, &window);
    if (!BTX_fetch_root(context, &window, relation, kPcacheLevelWrite))
        return;
    BTX_drop_tree(context, &window, index_id);
}

void IDXM_drop_all_indices(EngineContext* context, RelationBlock* relation) {
    for (uint16_t n = 0;; ++n) {
        PageWindow window;
        PageGuard guard(context, &window);
        IndexDirectoryPage* root = BTX_fetch_root(context, &window, relation, kPcacheLevelWrite);
        if (!root || n >= root->slot_count)
            return;
        BTX_drop_tree(context, &window, n);
    }
}

float IDXM_selectivity(EngineContext* context, RelationBlock* relation, uint8_t index_id) {
    return BTX_compute_selectivity(context, relation, index_id);
}

}  // namespace Kolvane
