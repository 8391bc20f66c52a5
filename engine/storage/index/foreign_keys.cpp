// foreign_keys.cpp: judging the records met under an equal key, and the
// partner checks of foreign keys and of the rows they refer to.
#include "engine/storage/index/foreign_keys.h"

#include "common/memory/scope_guard.h"
#include "engine/data/values/comparison.h"
#include "engine/shared/objects/relation_vector.h"
#include "engine/storage/index/btree_retrieval.h"
#include "engine/storage/index/key_partners.h"
#include "engine/storage/versions/record_version.h"

namespace Kolvane {

namespace {

// The answer of comparing the indexed fields of two records.
enum class SameValues { yes, no };

// Whether candidate (fields by theirs) and record (fields by ours) hold
// equal values in every segment; a field null on one side only, or every
// field null on both sides, is no match.
SameValues same_indexed_values(EngineContext* context, RecordBuffer* candidate, const IndexDescription& theirs_by,
                               RecordBuffer* record, const IndexDescription& ours_by) {
    if (theirs_by.segment_count != ours_by.segment_count)
        return SameValues::no;
    bool all_null = true;
    for (uint16_t s = 0; s < ours_by.segment_count; ++s) {
        // The reader may keep a value in storage it reuses on the next call:
        // the first value is copied before the second is read.
        ValueDescriptor theirs;
        const bool theirs_present = BTX_record_field(context, candidate, theirs_by.segments[s].field_id, &theirs);
        const ValueDescriptor held = theirs;
        ValueDescriptor ours;
        const bool ours_present = BTX_record_field(context, record, ours_by.segments[s].field_id, &ours);
        if (theirs_present != ours_present)
            return SameValues::no;
        if (!ours_present)
            continue;
        all_null = false;
        if (CONV_compare_values(held, ours) != 0)
            return SameValues::no;
    }
    return all_null ? SameValues::no : SameValues::yes;
}

// What a search among the partner's entries found.
enum class PartnerRows { none, some, unchecked };

// The record's key for the partner index: the record's fields of its own
// segments, with the partner's key types and direction, the unique flag set
// so that the null state is counted.
IndexResult partner_key(EngineContext* context, RecordBuffer* record, RelationBlock* relation,
                        const IndexDescription& own, const IndexDescription& partner, IndexKey* key,
                        int* null_state) {
    IndexDescription shaped = partner;
    shaped.flags |= IDXF_UNIQUE;
    for (uint16_t s = 0; s < shaped.segment_count; ++s)
        shaped.segments[s].field_id = own.segments[s].field_id;
    return BTX_key_from_record(context, record, relation, shaped, key, null_state);
}

// Looks for the partner's records whose values equal the record's.
IndexResult search_partner(EngineContext* context, RelationBlock* relation, RecordBuffer* record, int32_t number,
                           const IndexDescription& own, RelationBlock* partner_relation, uint8_t partner_index,
                           TransactionRecord* transaction, Undecided undecided, PartnerRows* rows) {
    *rows = PartnerRows::none;
    IndexDescription partner;
    if (BTX_lookup_description(context, partner_relation, partner_index, &partner) != IndexLookup::found ||
        partner.segment_count != own.segment_count)
        return IndexResult::ok;  // nothing there to find
    IndexKey key;
    int null_state = 0;
    const IndexResult built = partner_key(context, record, relation, own, partner, &key, &null_state);
    if (built != IndexResult::ok)
        return built;
    if (null_state != 0) {
        *rows = PartnerRows::unchecked;
        return IndexResult::ok;
    }
    IndexRetrieval retrieval;
    retrieval.description = partner;
    retrieval.index_id = partner_index;
    retrieval.relation = partner_relation;
    retrieval.flags = IRF_EQUALITY | ((partner.flags & IDXF_DESCENDING) ? IRF_DESCENDING : 0);
    retrieval.lower_count = partner.segment_count;
    retrieval.upper_count = partner.segment_count;
    retrieval.given_key = &key;
    NumberBitmap* candidates = nullptr;
    auto free_candidates = make_scope_guard([&] { BITMAP_free(candidates); });
    BTX_evaluate_range(context, retrieval, &candidates);
    if (!candidates)
        return IndexResult::ok;
    RecordAccess access;
    access.relation = relation;
    access.number = number;
    access.record = record;
    if (IDXM_find_duplicate(context, &access, own, partner_relation, partner, candidates, transaction, undecided))
        *rows = PartnerRows::some;
    return IndexResult::ok;
}

RelationBlock* relation_of(EngineContext* context, uint16_t id) { return REL_relation_slot(context->database, id); }

}  // namespace

bool IDXM_find_duplicate(EngineContext* context, RecordAccess* record, const IndexDescription& record_description,
                         RelationBlock* candidate_relation, const IndexDescription& candidate_description,
                         NumberBitmap* candidates, TransactionRecord* transaction, Undecided undecided) {
    RecordAccess candidate;
    candidate.relation = candidate_relation;
    auto free_buffer = make_scope_guard([&] {
        if (candidate.record)
            BlockPool::release(candidate.record);
    });
    const bool same_relation = candidate_relation == record->relation;
    for (int32_t number = -1; BITMAP_next_member(candidates, &number, kBitmapForward);) {
        if (same_relation && number == record->number)
            continue;
        candidate.number = number;
        candidate.flags = 0;
        candidate.access_flags = 0;
        if (!REC_check_duplicate(context, &candidate, transaction, transaction->pool,
                                 undecided == Undecided::does_not_count))
            continue;
        if (candidate.flags & RECF_DELETED) {
            // An erase not yet committed: the record may come back.
            if (undecided == Undecided::counts)
                return true;
            continue;
        }
        if (same_indexed_values(context, candidate.record, candidate_description, record->record,
                                record_description) == SameValues::yes)
            return true;
    }
    return false;
}

IndexResult IDXM_check_partner_row(EngineContext* context, RelationBlock* relation, RecordBuffer* record,
                                   int32_t number, const IndexDescription& description, RelationBlock* partner,
                                   uint8_t partner_index, TransactionRecord* transaction) {
    PartnerRows rows = PartnerRows::none;
    const IndexResult result = search_partner(context, relation, record, number, description, partner, partner_index,
                                              transaction, Undecided::does_not_count, &rows);
    if (result != IndexResult::ok)
        return result;
    return rows == PartnerRows::none ? IndexResult::foreign_key : IndexResult::ok;
}

IndexResult IDXM_check_foreign_key(EngineContext* context, RecordAccess* record, const IndexDescription& description,
                                   TransactionRecord* transaction) {
    for (const KeyPartner& pairing : IDXM_key_partners(context, record->relation).referenced) {
        if (pairing.index_id != description.id)
            continue;
        return IDXM_check_partner_row(context, record->relation, record->record, record->number, description,
                                      relation_of(context, pairing.partner_relation), pairing.partner_index,
                                      transaction);
    }
    // A foreign key without a known row to refer to cannot be satisfied;
    // but a key with a null segment refers to nothing and passes.
    IndexKey key;
    int null_state = 0;
    IndexDescription forced = description;
    forced.flags |= IDXF_UNIQUE;
    const IndexResult built = BTX_key_from_record(context, record->record, record->relation, forced, &key, &null_state);
    if (built != IndexResult::ok)
        return built;
    return null_state != 0 ? IndexResult::ok : IndexResult::foreign_key;
}

IndexResult IDXM_check_referring_keys(EngineContext* context, RecordAccess* record,
                                      const IndexDescription& description, TransactionRecord* transaction,
                                      RelationBlock** relation, uint8_t* index_id) {
    for (const KeyPartner& pairing : IDXM_key_partners(context, record->relation).referring) {
        if (pairing.index_id != description.id)
            continue;
        RelationBlock* referring = relation_of(context, pairing.partner_relation);
        PartnerRows rows = PartnerRows::none;
        const IndexResult result =
            search_partner(context, record->relation, record->record, record->number, description, referring,
                           pairing.partner_index, transaction, Undecided::counts, &rows);
        if (result != IndexResult::ok) {
            *relation = record->relation;
            *index_id = description.id;
            return result;
        }
        if (rows == PartnerRows::some) {
            *relation = referring;
            *index_id = pairing.partner_index;
            return IndexResult::foreign_key;
        }
    }
    return IndexResult::ok;
}

bool IDXM_is_referenced(EngineContext* context, RelationBlock* relation) {
    return !IDXM_key_partners(context, relation).referring.empty();
}

}  // namespace Kolvane
