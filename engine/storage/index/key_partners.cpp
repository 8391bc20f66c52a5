// key_partners.cpp: the foreign-key pairings on the relation block, the
// installed catalogue services and the naming of failed index operations.
#include "engine/storage/index/key_partners.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>

#include "common/errors/exceptions.h"
#include "engine/shared/base/engine_errors.h"
#include "engine/shared/objects/relation_vector.h"

namespace Kolvane {

namespace {

// The installed services: a copy behind a mutex (installed once at start-up
// and by tests, read on every check that needs them).
std::mutex g_services_mutex;
KeyCatalogueServices g_services;

// Returns a copy so that the mutex is released before a service is called; a slow catalogue read
// then holds up no other thread, and a service may itself reach this mutex.
KeyCatalogueServices installed() {
    std::lock_guard<std::mutex> lock(g_services_mutex);
    return g_services;
}

// The new entries are complete before the list is touched, so a failed allocation leaves the old
// list in place. The old block is freed last, once the list no longer points to it. An empty
// vector leaves a null pointer and count 0.
void replace_list(BlockPool* pool, KeyPartnerList* list, const std::vector<KeyPartner>& entries) {
    KeyPartner* fresh = nullptr;
    if (!entries.empty()) {
        fresh = static_cast<KeyPartner*>(pool->allocate(entries.size() * sizeof(KeyPartner), 0));
        std::memcpy(fresh, entries.data(), entries.size() * sizeof(KeyPartner));
    }
    KeyPartner* old = list->entries;
    list->entries = fresh;
    list->count = static_cast<uint16_t>(entries.size());
    if (old)
        BlockPool::release(old);
}

// An empty list has null entries and count 0, which makes an empty range and so an empty vector.
std::vector<KeyPartner> copy_of(const KeyPartnerList& list) {
    return std::vector<KeyPartner>(list.entries, list.entries + list.count);
}

}  // namespace

void IDXM_install_key_catalogue(const KeyCatalogueServices* services) {
    std::lock_guard<std::mutex> lock(g_services_mutex);
    g_services = services ? *services : KeyCatalogueServices{};
}

void IDXM_set_key_partners(EngineContext* context, RelationBlock* relation, const std::vector<KeyPartner>& referring,
                           const std::vector<KeyPartner>& referenced) {
    BlockPool* pool = REL_permanent_pool(context->database);
    replace_list(pool, &relation->referring_keys, referring);
    replace_list(pool, &relation->referenced_keys, referenced);
    // Cleared only after both lists are replaced, so a failure on the way leaves the relation
    // stale and the next reader loads again.
    relation->flags &= static_cast<uint16_t>(~REL_partners_stale);
}

KeyPartners IDXM_key_partners(EngineContext* context, RelationBlock* relation) {
    if (relation->flags & REL_partners_stale) {
        if (const auto load = installed().load_partners)
            load(context, relation);
    }
    // Copied after the loader has run, as it may have replaced the entries.
    return {copy_of(relation->referring_keys), copy_of(relation->referenced_keys)};
}

// The finder is asked first, by name; without a name or a finder, or when it finds nothing, the
// pairings on the relation are searched by index id.
bool IDXM_find_build_partner(EngineContext* context, RelationBlock* relation, const IndexDescription& description,
                             const char* index_name, uint16_t* partner_relation, uint8_t* partner_index) {
    if (index_name && *index_name) {
        if (const auto find = installed().find_partner)
            if (find(context, relation, index_name, partner_relation, partner_index))
                return true;
    }
    // The loop's reference to the member keeps the whole returned temporary alive until the loop
    // ends.
    for (const KeyPartner& partner : IDXM_key_partners(context, relation).referenced)
        if (partner.index_id == description.id) {
            *partner_relation = partner.partner_relation;
            *partner_index = partner.partner_index;
            return true;
        }
    return false;
}

void IDXM_report_index_error(EngineContext* context, IndexResult result, RelationBlock* relation, uint8_t index_id,
                             const char* index_name) {
    // One copy serves both lookups, so an installation in between cannot mix two sets of services.
    const KeyCatalogueServices services = installed();
    // A failed key leaves its error pending; the lookups below must not
    // replace it.
    if (result == IndexResult::conversion_error)
        ERRS_rethrow();
    std::string index = index_name ? index_name : "";
    std::string constraint;
    // The names only dress the report: a lookup that fails leaves the
    // thread's vector as it was and the name unknown.
    QEL_STATUS* vector = ERRS_status_vector();
    std::array<QEL_STATUS, QEL_STATUS_LENGTH> saved{};
    std::copy(vector, vector + QEL_STATUS_LENGTH, saved.begin());
    try {
        // A name given by the caller wins; without a relation there is nothing to look the id up
        // in, and the name stays unknown.
        if (index.empty() && services.index_name && relation)
            index = services.index_name(context, relation, index_id);
        if (!index.empty() && services.constraint_of_index)
            constraint = services.constraint_of_index(context, index);
    } catch (const status_exception&) {
        // An index name found before the constraint lookup failed is kept and still reported.
        std::copy(saved.begin(), saved.end(), vector);
    }
    // The length is passed explicitly, so the name need not end in a zero byte.
    const std::string relation_name =
        relation && relation->name ? std::string(relation->name, relation->name_length) : std::string();
    // Unknown names go in as null, not as empty strings.
    ERRS_report_index_error(static_cast<int>(result), relation_name.empty() ? nullptr : relation_name.c_str(),
                            index.empty() ? nullptr : index.c_str(), constraint.empty() ? nullptr : constraint.c_str());
}

}  // namespace Kolvane
