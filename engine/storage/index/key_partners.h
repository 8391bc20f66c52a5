// key_partners.h: the foreign-key pairings a relation block holds (which
// index refers to which), the catalogue services the level above installs
// to read them and to name indices and constraints, and the reporting of a
// failed index operation with those names.
#pragma once

// The pairings live on the relation block (referring_keys and
// referenced_keys, metadata_records.h).  A block flagged
// REL_partners_stale has them read again, through the installed loader,
// before they are used; without a loader the lists stand as they are.
// Readers take copies (IDXM_key_partners): a wait inside a check lets
// another thread reload the lists and free the entries.

#include <cstdint>
#include <string>
#include <vector>

#include "engine/shared/objects/engine_records.h"
#include "engine/shared/objects/metadata_records.h"
#include "engine/storage/index/index_root.h"
#include "engine/storage/index/record_keys.h"

namespace Kolvane {

// What the catalogue level gives the index level.  Every member may be null.
struct KeyCatalogueServices {
    // Reads both pairing lists of relation (IDXM_set_key_partners) and
    // clears REL_partners_stale.  Errors are thrown.
    void (*load_partners)(EngineContext* context, RelationBlock* relation) = nullptr;
    // For a foreign-key index being built under index_name: -> whether the
    // index it refers to is known, with its relation and id.
    bool (*find_partner)(EngineContext* context, RelationBlock* relation, const char* index_name,
                         uint16_t* partner_relation, uint8_t* partner_index) = nullptr;
    // The name of index index_id of relation (empty: none known).
    std::string (*index_name)(EngineContext* context, RelationBlock* relation, uint8_t index_id) = nullptr;
    // The constraint that owns the named index (empty: none).
    std::string (*constraint_of_index)(EngineContext* context, const std::string& index_name) = nullptr;
};

// Installs the services (copied; null uninstalls).
void IDXM_install_key_catalogue(const KeyCatalogueServices* services);

// Replaces the relation's lists (copied into the database's permanent
// pool; the old entries are freed) and clears REL_partners_stale.
void IDXM_set_key_partners(EngineContext* context, RelationBlock* relation, const std::vector<KeyPartner>& referring,
                           const std::vector<KeyPartner>& referenced);

// Copies of the relation's lists, read again first when they are stale.
struct KeyPartners {
    std::vector<KeyPartner> referring;   // foreign keys elsewhere that refer to an index here
    std::vector<KeyPartner> referenced;  // foreign keys here and what they refer to
};
KeyPartners IDXM_key_partners(EngineContext* context, RelationBlock* relation);

// The partner of a foreign-key index being built: through the installed
// finder when index_name is given, else the relation's referenced list.
// -> false when neither knows it.
bool IDXM_find_build_partner(EngineContext* context, RelationBlock* relation, const IndexDescription& description,
                             const char* index_name, uint16_t* partner_relation, uint8_t* partner_index);

// Reports a failed index operation (ERRS_report_index_error) with the
// index's name (index_name when given, else looked up by id) and the
// constraint that owns it, as far as the catalogue knows them.
[[noreturn]] void IDXM_report_index_error(EngineContext* context, IndexResult result, RelationBlock* relation,
                                          uint8_t index_id, const char* index_name = nullptr);

}  // namespace Kolvane
