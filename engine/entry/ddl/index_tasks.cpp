// index_tasks.cpp: the index tasks of deferred work: reading an index's
// catalogue rows into a description, building, rebuilding and dropping its
// tree, and the key type of a segment.
#include "engine/entry/ddl/index_tasks.h"

#include <string>
#include <string_view>

#include "common/ipc/lock_table.h"
#include "engine/data/intl/charset_cache.h"
#include "engine/data/values/data_types.h"
#include "engine/data/values/value_descriptor.h"
#include "engine/entry/ddl/ddl_errors.h"
#include "engine/entry/ddl/ddl_requests.h"
#include "engine/requests/catalogue/foreign_key_partners.h"
#include "engine/requests/compiler/existence_locks.h"
#include "engine/requests/metadata/metadata_cache.h"
#include "engine/shared/base/engine_errors.h"
#include "engine/shared/base/engine_lock.h"
#include "engine/storage/cache/buffer_latch.h"
#include "engine/storage/index/index_builds.h"
#include "engine/storage/index/index_key.h"
#include "engine/storage/records/data_page.h"

namespace Kolvane {

namespace {

// Carries out creating, rebuilding and dropping indexes at commit. Creation reads the catalogue
// rows into an IndexRow and an IndexDescription, refuses what cannot be indexed before a new tree
// is begun, builds the tree, and writes slot and selectivity back to the index row. Items carry
// state between phases: a create item's id becomes the slot once a tree is built, so that phase 0
// knows what to remove, while a delete item's id is the slot plus 1 and its task_data is the
// existence lock it holds. Catalogue ids are also slot plus 1, so conversions between the two must
// be kept exact.
constexpr int32_t kBlobFieldType = 261;

// The status vector holds a bare pointer to the text, so a string from a query goes through here
// before it is posted.
const char* saved(std::string_view text) { return ERRS_save_string(text.data(), text.size()); }

// The RDB$INDICES row of an index with its relation's id.
struct IndexRow {
    std::string relation;
    // Stays -1 when the relation has no id yet; create_index refuses that value before it can be
    // narrowed to 16 bits.
    int32_t relation_id = -1;
    int32_t index_id = 0;  // RDB$INDEX_ID: slot + 1, 0 for none
    // For an index that has a tree, this asks create_index to work out the selectivity anew
    // instead of rebuilding.
    bool negative_statistics = false;
    bool inactive = false;
    int32_t segment_count = 0;
    bool unique = false;
    bool descending = false;
    bool foreign = false;
};

// Returns false when there is no such index, leaving row as it was. The first row found is used
// and the rest are merely fetched.
bool read_index_row(EngineContext* context, TransactionRecord* transaction, std::string_view name, IndexRow* row) {
    static const DdlRequest request({{"RDB$INDICES", "RDB$RELATIONS"},
                                     {{0, "RDB$INDEX_NAME"}},
                                     {{{1, "RDB$RELATION_NAME"}, {0, "RDB$RELATION_NAME"}}},
                                     {{0, "RDB$RELATION_NAME"},
                                      {1, "RDB$RELATION_ID"},
                                      {0, "RDB$INDEX_ID"},
                                      {0, "RDB$STATISTICS"},
                                      {0, "RDB$INDEX_INACTIVE"},
                                      {0, "RDB$SEGMENT_COUNT"},
                                      {0, "RDB$UNIQUE_FLAG"},
                                      {0, "RDB$INDEX_TYPE"},
                                      {0, "RDB$FOREIGN_KEY"}}});
    DdlQuery query(context, transaction, request);
    query.set_text(0, name);
    bool found = false;
    while (query.next()) {
        if (found)
            continue;
        found = true;
        row->relation = query.text(0);
        row->relation_id = query.null(1) ? -1 : query.number(1);
        row->index_id = query.null(2) ? 0 : query.number(2);
        row->negative_statistics = !query.null(3) && query.number(3) < 0;
        row->inactive = !query.null(4) && query.number(4) != 0;
        row->segment_count = query.null(5) ? 0 : query.number(5);
        row->unique = !query.null(6) && query.number(6) != 0;
        // Type 1 alone means descending; null and other values count as ascending.
        row->descending = !query.null(7) && query.number(7) == 1;
        row->foreign = !query.null(8);
    }
    return found;
}

// An index may be named by no constraint, in which case this is false; one matching row of type
// PRIMARY KEY makes it true.
bool is_primary_key(EngineContext* context, TransactionRecord* transaction, std::string_view name) {
    static const DdlRequest request(
        {{"RDB$RELATION_CONSTRAINTS"}, {{0, "RDB$INDEX_NAME"}}, {}, {{0, "RDB$CONSTRAINT_TYPE"}}});
    DdlQuery query(context, transaction, request);
    query.set_text(0, name);
    bool primary = false;
    while (query.next())
        primary = primary || query.text(0) == "PRIMARY KEY";
    return primary;
}

// Fills the description's segments from the index's segment rows.
void read_segments(EngineContext* context, TransactionRecord* transaction, std::string_view name, const IndexRow& row,
                   IndexDescription* description) {
    static const DdlRequest request(
        {{"RDB$INDEX_SEGMENTS", "RDB$RELATION_FIELDS", "RDB$FIELDS"},
         {{0, "RDB$INDEX_NAME"}, {1, "RDB$RELATION_NAME"}},
         {{{1, "RDB$FIELD_NAME"}, {0, "RDB$FIELD_NAME"}}, {{2, "RDB$FIELD_NAME"}, {1, "RDB$FIELD_SOURCE"}}},
         {{0, "RDB$FIELD_NAME"},
          {0, "RDB$FIELD_POSITION"},
          {1, "RDB$FIELD_ID"},
          {1, "RDB$COLLATION_ID"},
          {2, "RDB$FIELD_TYPE"},
          {2, "RDB$CHARACTER_SET_ID"},
          {2, "RDB$COLLATION_ID"},
          {2, "RDB$DIMENSIONS"},
          {2, "RDB$FIELD_SCALE"},
          {2, "RDB$FIELD_LENGTH"},
          {2, "RDB$FIELD_SUB_TYPE"}}});
    DdlQuery query(context, transaction, request);
    query.set_text(0, name);
    // Limits the join to the index's own table; a column name such as ID may occur in many tables
    // and would otherwise bring in their rows.
    query.set_text(1, row.relation);
    int32_t rows = 0;
    while (query.next()) {
        // Counted before the row is used, so a third segment row of an index declared with two is
        // refused. The opposite case, too few rows, is caught after the loop.
        if (++rows > row.segment_count)
            DDL_refuse(qel_idx_key_err, name);
        const int32_t position = query.null(1) ? 0 : query.number(1);
        // The position becomes an array index below, so it must lie within the segment count: with
        // a count of 2, just 0 and 1 pass.
        if (position < 0 || position >= row.segment_count)
            ERRS_post_error(qel_no_meta_update, {STATUS_ARG_CODE, qel_inval_key_posn, STATUS_ARG_CODE, qel_field_name,
                                                 STATUS_ARG_STRING, STATUS_word(saved(query.text(0))), STATUS_ARG_CODE,
                                                 qel_index_name, STATUS_ARG_STRING, STATUS_word(saved(name))});
        const int32_t field_type = query.null(4) ? 0 : query.number(4);
        if (field_type == kBlobFieldType)
            DDL_refuse(qel_blob_idx_err, name);
        // A value in RDB$DIMENSIONS, whatever it is, marks the column as an array, which cannot be
        // a key.
        if (!query.null(7))
            DDL_refuse(qel_array_idx_err, name);
        const int32_t charset = query.null(5) ? 0 : query.number(5);
        // The column's own collation wins over the domain's, and 0 is used when neither is set.
        const int32_t collation = !query.null(3) ? query.number(3) : !query.null(6) ? query.number(6) : 0;
        ValueDescriptor descriptor;
        CONV_desc_from_type(&descriptor, static_cast<FieldTypeCode>(field_type), query.null(8) ? 0 : query.number(8),
                            static_cast<uint16_t>(query.null(9) ? 0 : query.number(9)),
                            query.null(10) ? 0 : query.number(10), charset, collation);
        // Packs both numbers into one: collation 1 of character set 4 gives 1 * 256 + 4 = 260. The
        // check that such a text type exists applies to text columns alone.
        const auto text_type = static_cast<uint16_t>(collation * 256 + charset);
        if (CONV_is_text_type(descriptor.dtype) && !CSET_text_type_exists(text_type))
            DDL_refuse(qel_random, name);
        // Placed by position rather than by order of arrival, so the request needs no sorting.
        description->segments[position] = {static_cast<uint16_t>(query.null(2) ? 0 : query.number(2)),
                                           index_key_type(descriptor.dtype, text_type)};
    }
    // A segment whose column no longer exists finds no partner in the join and gives no row, so
    // the count falls short here.
    if (rows < row.segment_count)
        DDL_refuse(qel_key_field_err, name);
}

// Writes RDB$STATISTICS and RDB$INDEX_ID (slot + 1, or null with slot -1)
// of the index row, under the system transaction: the write posts no
// further work and is no change of the index that its constraints guard.
void store_index_row(EngineContext* context, DeferredWork* item, int32_t slot, const float* selectivity) {
    static const DdlRequest with_statistics({{"RDB$INDICES"},
                                             {{0, "RDB$INDEX_NAME"}},
                                             {},
                                             {{0, "RDB$INDEX_NAME"}},
                                             {},
                                             true,
                                             {{0, "RDB$STATISTICS"}, {0, "RDB$INDEX_ID"}}});
    static const DdlRequest id_only(
        {{"RDB$INDICES"}, {{0, "RDB$INDEX_NAME"}}, {}, {{0, "RDB$INDEX_NAME"}}, {}, true, {{0, "RDB$INDEX_ID"}}});
    // Without a selectivity the request that leaves RDB$STATISTICS alone is chosen, so clearing
    // the id does not wipe the stored statistics.
    DdlQuery query(context, nullptr, selectivity ? with_statistics : id_only);
    query.set_text(0, item->name_view());
    // Slot 3 is stored as 4, and -1 as null, which readers of the row take as 0, meaning that the
    // index has no tree.
    const CatalogueValue id = slot < 0 ? CatalogueValue{} : CatalogueValue{slot + 1};
    while (query.next()) {
        if (selectivity) {
            const CatalogueValue values[] = {double{*selectivity}, id};
            META_answer_row_values(query, values);
        } else {
            const CatalogueValue values[] = {id};
            META_answer_row_values(query, values);
        }
    }
}

bool has_pages(EngineContext* context, RelationBlock* relation) {
    // An index root of 0 may just mean that the pages have not been looked up yet, so they are
    // scanned once before the answer is taken from the field.
    if (!relation->index_root)
        DPG_scan_pages(context);
    return relation->index_root != 0;
}

// The caller must have ruled out a negative relation id, because the cast would turn -1 into 65535
// and look up the wrong relation.
RelationBlock* relation_of(EngineContext* context, const IndexRow& row, std::string_view name) {
    RelationBlock* relation = META_find_relation_by_id(context, static_cast<uint16_t>(row.relation_id), false);
    if (!relation)
        DDL_refuse(qel_idx_create_err, name);
    return relation;
}

// Builds the index of row into relation (phase 3's last steps).
void build_index(EngineContext* context, TransactionRecord* transaction, DeferredWork* item, const IndexRow& row,
                 RelationBlock* relation, IndexDescription* description) {
    // The relation is loaded before view_rse is tested, so that the test does not rest on a block
    // that has not been filled in.
    META_load_relation(context, relation);
    if (relation->view_rse)
        DDL_refuse(qel_idx_create_err, item->name_view());
    // The key bound reads the lengths of the current format's fields.
    META_latest_format(context, relation);
    // The calls below take a C string, and a string_view is not sure to end in a null character.
    const std::string name(item->name_view());
    bool exclusive = false;
    // Ends exclusive use on every way out, including a build that throws, but not when it was
    // never obtained.
    auto end_exclusive = make_scope_guard([&] {
        if (exclusive)
            PCACHE_end_exclusive(context);
    });
    RelationBlock* partner = nullptr;
    // Exclusive use is taken just for a foreign key whose partner is found; any other index is
    // built without it.
    if (row.foreign && META_find_key_partners(context, relation, description, name.c_str())) {
        partner = META_find_relation_by_id(context, description->partner_relation, false);
        if (!PCACHE_get_exclusive(context, LOCK_MODE_EXCLUSIVE, 0)) {
            // The partner may be missing from the cache or have no name; the refusal then carries
            // an empty name.
            const std::string_view partner_name =
                partner && partner->name ? std::string_view(partner->name, partner->name_length) : "";
            DDL_refuse(qel_obj_in_use, partner_name);
        }
        exclusive = true;
    }
    uint8_t slot = 0xFF;
    float selectivity = 0.0f;
    IDXM_build_index(context, relation, description, name.c_str(), &slot, transaction, &selectivity);
    // Recorded as soon as the build returns: if writing the row below fails, phase 0 finds the
    // slot here and drops the tree.
    item->id = slot;
    store_index_row(context, item, slot, &selectivity);
    if (partner) {
        // Both sides are marked, since the new key changes the partner list of the referencing
        // table as well as that of the referenced one.
        relation->flags |= REL_partners_stale;
        partner->flags |= REL_partners_stale;
    }
}

void create_index(EngineContext* context, TransactionRecord* transaction, DeferredWork* item) {
    const std::string_view name = item->name_view();
    IndexRow row;
    // An index with no row, such as one created and dropped again in the same transaction, needs
    // no tree.
    if (!read_index_row(context, transaction, name, &row))
        return;
    // The relation task of the same commit numbers a new table and gives it
    // its pages earlier in this pass; a table still without either (a view,
    // an external table) has no room for a tree.
    if (row.relation_id < 0)
        DDL_refuse(qel_idx_create_err, name);
    RelationBlock* relation = relation_of(context, row, name);
    if (!has_pages(context, relation))
        DDL_refuse(qel_idx_create_err, name);
    // The index already has a tree. Either its statistics are refreshed and the work ends, or the
    // tree is dropped and, for an active index, built again below.
    if (row.index_id != 0) {
        // An RDB$INDEX_ID of 4 stands for slot 3; 0 was excluded by the test above, so this cannot
        // wrap round.
        const auto existing = static_cast<uint8_t>(row.index_id - 1);
        if (row.negative_statistics) {
            float selectivity = IDXM_selectivity(context, relation, existing);
            store_index_row(context, item, existing, &selectivity);
            return;
        }
        IDXM_drop_index(context, relation, existing);
        // The id is cleared along with the tree, so the row does not point at a slot that another
        // index may take. For an index being made inactive this is the final state.
        store_index_row(context, item, -1, nullptr);
    }
    // Tested after the drop, because making an index inactive must still remove its old tree.
    if (row.inactive)
        return;
    if (row.segment_count == 0)
        DDL_refuse(qel_idx_seg_err, name);
    // Must come before read_segments, which checks positions against segment_count only and relies
    // on that count fitting the description.
    if (row.segment_count > kMaxIndexSegments)
        DDL_refuse(qel_idx_key_err, name);
    IndexDescription description;
    description.segment_count = static_cast<uint16_t>(row.segment_count);
    description.flags = static_cast<uint8_t>((row.unique ? IDXF_UNIQUE : 0) | (row.descending ? IDXF_DESCENDING : 0) |
                                             (row.foreign ? IDXF_FOREIGN : 0) |
                                             (is_primary_key(context, transaction, name) ? IDXF_PRIMARY : 0));
    read_segments(context, transaction, name, row, &description);
    build_index(context, transaction, item, row, relation, &description);
}

// Phase 0: the tree a failed build started goes, and the row loses its id.
void clean_up_index(EngineContext* context, TransactionRecord* transaction, DeferredWork* item) {
    // The id still has its starting value, so no tree was recorded for this item and there is
    // nothing to remove.
    if (item->id == kDeferredNewIndexId)
        return;
    IndexRow row;
    if (!read_index_row(context, transaction, item->name_view(), &row) || row.relation_id < 0)
        return;
    // A missing relation ends the clean-up quietly, where relation_of would refuse: this runs
    // after a failure and should not raise a second one.
    RelationBlock* relation = META_find_relation_by_id(context, static_cast<uint16_t>(row.relation_id), false);
    if (!relation || relation->view_rse)
        return;
    IDXM_drop_index(context, relation, static_cast<uint8_t>(item->id));
    // Back to the starting value, so a repeated phase 0 does not drop the slot again after another
    // index has taken it.
    item->id = kDeferredNewIndexId;
    // The row is written only if it shows an id; otherwise there is none to clear.
    if (row.index_id != 0)
        store_index_row(context, item, -1, nullptr);
}

// A transaction waits for locks unless it was started with the no-wait flag.
bool lock_wait(const TransactionRecord* transaction) { return !(transaction->flags & TRF_NOWAIT); }

// Gives up the use of the index's existence lock the delete task holds.
void release_held(EngineContext* context, DeferredWork* item, IndexExistenceLock* record) {
    // Cleared first, so the item no longer counts as a holder and cannot give up the same use
    // twice. The lock itself is dropped when the last use goes.
    item->task_data = nullptr;
    if (record->use_count != 0 && --record->use_count == 0)
        LCK_drop(context, record->lock);
}

}  // namespace

// Chooses the key form from the data type, and for character columns also from the text type.
// Types without a case of their own, the smaller integers among them, share the numeric form.
uint16_t index_key_type(uint8_t dtype, uint16_t text_type) {
    switch (dtype) {
    case DT_CHAR:
    case DT_VARCHAR:
        switch (text_type) {
        case 0:
        case 2:
            return KT_STRING;
        case 1:
            return KT_BYTES;
        case 3:
            return KT_METADATA;
        default:
            // Other text types get a key type of their own by offset: 260 becomes 260 +
            // kKeyTypeTextBase, so the collation can be recovered from the key type.
            return static_cast<uint16_t>(text_type + kKeyTypeTextBase);
        }
    case DT_DATE:
        return KT_DATE;
    case DT_TIME:
        return KT_TIME;
    case DT_TIMESTAMP:
        return KT_TIMESTAMP;
    case DT_BIGINT:
        return KT_INT64;
    default:
        return KT_NUMERIC;
    }
}

TaskAnswer task_create_index(EngineContext* context, DeferredWorkPhase phase, DeferredWork* item,
                             TransactionRecord* transaction) {
    switch (phase) {
    case 0:
        clean_up_index(context, transaction, item);
        return TaskAnswer::done;
    // Asks for further passes so that the build waits until phase 3; nothing is read or changed
    // before then.
    case 1:
    case 2:
        return TaskAnswer::again;
    case 3:
        create_index(context, transaction, item);
        return TaskAnswer::done;
    default:
        return TaskAnswer::done;
    }
}

TaskAnswer task_create_expression_index(EngineContext*, DeferredWorkPhase phase, DeferredWork* item,
                                        TransactionRecord*) {
    // Refused in the first phase, before any phase that would do work; the other phases, clean-up
    // included, have nothing to do.
    if (phase == 1)
        DDL_refuse(qel_idx_create_err, item->name_view());
    return TaskAnswer::done;
}

// The item's name is the relation's here, not the index's, and its id gives the slot.
TaskAnswer task_delete_index(EngineContext* context, DeferredWorkPhase phase, DeferredWork* item,
                             TransactionRecord* transaction) {
    if (phase == 1 || phase == 2)
        return TaskAnswer::again;
    // An id of 0 means the index never had a tree, so there is neither a lock to take nor a slot
    // to drop.
    if (phase > 4 || item->id == 0)
        return TaskAnswer::done;
    RelationBlock* relation = META_find_relation(context, item->name_view());
    if (!relation)
        return TaskAnswer::done;
    // An id of 4 means slot 3. The subtraction relies on the test for 0 above.
    const auto slot = static_cast<uint16_t>(item->id - 1);
    IndexExistenceLock* record = CMP_index_existence_lock(context, relation, slot);
    if (phase == 0) {
        // The exclusive lock phase 3 took goes again, so that a retry takes
        // it afresh and no other attachment is kept out meanwhile.
        if (record && item->task_data == record)
            release_held(context, item, record);
        return TaskAnswer::done;
    }
    if (phase == 3) {
        // When phase 3 runs again for an item that already holds the lock, it is skipped;
        // otherwise the item's own use would make the check below refuse it.
        if (record && item->task_data != record) {
            // A use count above 0 means this attachment still uses the index, and a failed lock
            // means another one does; both are refused as in use. The transaction's wait setting
            // decides whether the lock request waits.
            if (record->use_count != 0 ||
                !LCK_take(context, record->lock, LOCK_MODE_EXCLUSIVE, lock_wait(transaction) ? 1 : 0))
                DDL_refuse(qel_obj_in_use, "INDEX");
            // The item counts as a user of the lock until release_held takes the count back, and
            // task_data remembers which lock it was.
            ++record->use_count;
            item->task_data = record;
        }
        return TaskAnswer::again;
    }
    // Phase 4 drops the tree while the exclusive lock is still held and releases it last, so no
    // one can begin to use the index in between.
    IDXM_drop_index(context, relation, static_cast<uint8_t>(slot));
    META_mark_partners_stale(context);
    if (record && item->task_data == record)
        release_held(context, item, record);
    return TaskAnswer::done;
}

}  // namespace Kolvane
