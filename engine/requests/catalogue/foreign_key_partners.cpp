// foreign_key_partners.cpp: reading a relation's foreign-key pairings and
// the names of indices and constraints through the numbered internal
// requests.
#include "engine/requests/catalogue/foreign_key_partners.h"

#include <vector>

#include "engine/requests/catalogue/internal_requests.h"
#include "engine/requests/compiler/compiler_scratch.h"
#include "engine/requests/metadata/metadata_cache.h"
#include "engine/shared/base/engine_errors.h"
#include "engine/storage/index/key_partners.h"

namespace Kolvane {

namespace {

constexpr const char* kForeignKeyConstraint = "FOREIGN KEY";
constexpr int32_t kUniqueFlag = 1;
constexpr int kBugcheckPartnerIndexMissing = 173;

std::string_view name_of(const RelationBlock* relation) {
    return relation->name ? std::string_view(relation->name, relation->name_length) : std::string_view();
}

// The catalogue's RDB$INDEX_ID as an index id (-1: none).
int index_id_of(int32_t stored) { return stored >= 1 && stored <= kMaxIndexSlots ? stored - 1 : -1; }

// The relation at the other end of a pairing, its records readable: its
// definition and every format up to the current one loaded.
RelationBlock* partner_relation(EngineContext* context, const std::string& name) {
    RelationBlock* relation = META_find_relation(context, name);
    if (!relation)
        return nullptr;
    if (!(relation->flags & REL_system)) {
        META_load_relation(context, relation);
        for (uint16_t number = 0; number <= relation->current_format_number; ++number)
            META_record_format(context, relation, number);
        META_latest_format(context, relation);
    }
    return relation;
}

// Runs one pairing query for relation: message 0 the relation's name and
// the extra selection values, rows of (other relation's name, other index,
// own index).
std::vector<KeyPartner> pairings(EngineContext* context, InternalRequest number, RelationBlock* relation,
                                 bool with_constraint_type) {
    struct Row {
        std::string relation;
        int other;
        int own;
    };
    std::vector<Row> rows;
    {
        InternalQuery query(context, number);
        uint16_t key = 0;
        query.set_text(key++, name_of(relation));
        if (with_constraint_type)
            query.set_text(key++, kForeignKeyConstraint);
        query.set_number(key, kUniqueFlag);
        while (query.next())
            rows.push_back({query.text(0), index_id_of(query.number(1)), index_id_of(query.number(2))});
    }
    // The other relations are found once the query is over: finding one may
    // run the same requests again.
    std::vector<KeyPartner> found;
    for (const Row& row : rows) {
        if (row.other < 0 || row.own < 0)
            continue;
        RelationBlock* other = partner_relation(context, row.relation);
        if (!other)
            continue;
        found.push_back({static_cast<uint8_t>(row.own), static_cast<uint8_t>(row.other), other->id});
    }
    return found;
}

bool partner_by_name(EngineContext* context, RelationBlock*, const char* index_name, uint16_t* relation_id,
                     uint8_t* index_id) {
    std::string relation_name;
    int id = -1;
    {
        InternalQuery query(context, InternalRequest::key_partner_by_name);
        query.set_text(0, index_name);
        query.set_number(1, kUniqueFlag);
        while (query.next()) {
            relation_name = query.text(0);
            id = index_id_of(query.number(1));
        }
    }
    if (id < 0)
        return false;
    RelationBlock* partner = partner_relation(context, relation_name);
    if (!partner)
        return false;
    *relation_id = partner->id;
    *index_id = static_cast<uint8_t>(id);
    return true;
}

std::string index_name_of(EngineContext* context, RelationBlock* relation, uint8_t index_id) {
    return META_index_name_by_id(context, relation->id, index_id);
}

std::string constraint_of(EngineContext* context, const std::string& index_name) {
    return META_constraint_of_index(context, index_name);
}

}  // namespace

void META_load_key_partners(EngineContext* context, RelationBlock* relation) {
    if (!relation->name || (relation->flags & REL_system)) {
        IDXM_set_key_partners(context, relation, {}, {});
        return;
    }
    const std::vector<KeyPartner> referenced = pairings(context, InternalRequest::referenced_keys, relation, true);
    const std::vector<KeyPartner> referring = pairings(context, InternalRequest::referring_keys, relation, false);
    IDXM_set_key_partners(context, relation, referring, referenced);
}

bool META_find_key_partners(EngineContext* context, RelationBlock* relation, IndexDescription* description,
                            const char* index_name) {
    if (relation->flags & REL_partners_stale)
        META_load_key_partners(context, relation);
    if (description->flags & IDXF_FOREIGN) {
        uint16_t partner = 0;
        uint8_t partner_index = 0;
        if (!IDXM_find_build_partner(context, relation, *description, index_name, &partner, &partner_index))
            return false;
        description->partner_relation = partner;
        description->partner_index = partner_index;
        return true;
    }
    if (description->flags & (IDXF_UNIQUE | IDXF_PRIMARY)) {
        const KeyPartnerList& list = relation->referring_keys;
        for (uint16_t i = 0; i < list.count; ++i)
            if (list.entries[i].index_id == description->id)
                return true;
    }
    return false;
}

void META_mark_partners_stale(EngineContext* context) {
    RelationVector* vector = context->database->relations;
    for (uint32_t i = 0; vector && i < vector->count; ++i)
        if (RelationBlock* relation = vector->relations[i]; relation && !(relation->flags & REL_system))
            relation->flags |= REL_partners_stale;
}

std::string META_constraint_of_index(EngineContext* context, std::string_view index_name) {
    std::string name;
    InternalQuery query(context, InternalRequest::constraint_of_index);
    query.set_text(0, index_name);
    while (query.next())
        name = query.text(0);
    return name;
}

void IDXM_note_references_access(EngineContext* context, ParseScratch* scratch, RelationBlock* view,
                                 RelationBlock* relation) {
    IndexDescription descriptions[kMaxIndexSlots];
    const uint16_t count = BTX_index_descriptions(context, relation, descriptions);
    for (uint16_t i = 0; i < count; ++i) {
        IndexDescription& description = descriptions[i];
        if (!(description.flags & IDXF_FOREIGN) || !META_find_key_partners(context, relation, &description, nullptr))
            continue;
        RelationBlock* referenced = META_relation_block(context, description.partner_relation);
        IndexDescription partner;
        if (BTX_lookup_description(context, referenced, description.partner_index, &partner) != IndexLookup::found)
            ERRS_raise_bugcheck(kBugcheckPartnerIndexMissing);
        for (uint16_t s = 0; s < partner.segment_count; ++s) {
            CMP_note_access(context, scratch, referenced->security_class, view, nullptr, nullptr, kAccessReferences,
                            kObjectTable, referenced->name);
            const uint16_t field_id = partner.segments[s].field_id;
            const FieldBlock* field = field_id < referenced->field_count ? referenced->fields[field_id] : nullptr;
            if (field)
                CMP_note_access(context, scratch, field->security_class, nullptr, nullptr, nullptr,
                                kAccessReferences, kObjectColumn, field->name);
        }
    }
}

void META_install_key_partners() {
    KeyCatalogueServices services;
    services.load_partners = &META_load_key_partners;
    services.find_partner = &partner_by_name;
    services.index_name = &index_name_of;
    services.constraint_of_index = &constraint_of;
    IDXM_install_key_catalogue(&services);
    CMP_set_references_access(&IDXM_note_references_access);
}

void META_uninstall_key_partners() {
    IDXM_install_key_catalogue(nullptr);
    CMP_set_references_access(nullptr);
}

}  // namespace Kolvane
