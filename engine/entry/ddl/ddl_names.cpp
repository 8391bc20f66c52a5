// ddl_names.cpp: generated names over the catalogue's generators, the
// highest column position, the access mask, the CHECK constraint link.
#include "engine/entry/ddl/ddl_names.h"

#include <algorithm>

#include "engine/entry/ddl/ddl_errors.h"
#include "engine/entry/ddl/ddl_requests.h"
#include "engine/entry/security/security_classes.h"
#include "engine/requests/catalogue/metadata_services.h"

namespace Kolvane {

namespace {

// Message numbers handed to DYN_catalogue_step, one for each kind of step, so a failure names what
// was being made or read.
constexpr uint16_t kDdlConstraintNameFailed = 131;
constexpr uint16_t kDdlDomainNameFailed = 81;
constexpr uint16_t kDdlIndexNameFailed = 82;
constexpr uint16_t kDdlTriggerNameFailed = 83;
constexpr uint16_t kDdlFieldPositionFailed = 162;
constexpr uint16_t kDdlCheckConstraintFailed = 122;

// Common body of the name makers: the name is made inside a catalogue step, so a failure there is
// reported under the caller's message number.
std::string generated(EngineContext* context, GeneratedName kind, uint16_t failure) {
    std::string name;
    DYN_catalogue_step(failure, [&] { name = META_make_generated_name(context, kind); });
    return name;
}

}  // namespace

// A plain pass-through without a catalogue step of its own; a caller that wants a DDL message for
// a failure has to wrap the call, as DYN_store_privilege does around DYN_assign_column_class.
int64_t DYN_next_generator_value(EngineContext* context, std::string_view generator) {
    return META_next_generator_value(context, generator);
}

std::string DYN_make_constraint_name(EngineContext* context) {
    return generated(context, GeneratedName::constraint, kDdlConstraintNameFailed);
}

std::string DYN_make_domain_name(EngineContext* context) {
    return generated(context, GeneratedName::domain, kDdlDomainNameFailed);
}

std::string DYN_make_index_name(EngineContext* context, char kind) {
    // Any kind other than the two key kinds gets an ordinary index name; an unknown character is
    // not an error.
    const GeneratedName name = kind == kDynPrimaryKeyIndex   ? GeneratedName::primary_key
                               : kind == kDynForeignKeyIndex ? GeneratedName::foreign_key
                                                             : GeneratedName::index;
    return generated(context, name, kDdlIndexNameFailed);
}

std::string DYN_make_trigger_name(EngineContext* context) {
    return generated(context, GeneratedName::trigger, kDdlTriggerNameFailed);
}

int32_t DYN_highest_field_position(EngineContext* context, std::string_view relation) {
    static const DdlRequest positions(
        {{"RDB$RELATION_FIELDS"}, {{0, "RDB$RELATION_NAME"}}, {}, {{0, "RDB$FIELD_POSITION"}}});
    // -1 is the answer for a relation without columns or with only null positions, so highest + 1
    // is 0 for a first column. Positions 0, 1 and 4 give 4: gaps are not filled.
    int32_t highest = -1;
    DYN_catalogue_step(kDdlFieldPositionFailed, [&] {
        DdlQuery query(context, nullptr, positions);
        query.set_text(0, relation);
        while (query.next())
            if (!query.null(0))
                highest = std::max(highest, query.number(0));
    });
    return highest;
}

uint16_t DYN_access_mask(EngineContext* context, TransactionRecord*, std::string_view relation,
                         std::string_view column) {
    // Copies, because a string_view need not end in a zero byte and the mask function takes C
    // strings.
    const std::string relation_name(relation);
    const std::string column_name(column);
    try {
        // An empty column is passed as a null pointer, which asks for the mask of the relation as
        // a whole.
        return SECCL_compute_mask(context, relation_name.c_str(), column.empty() ? nullptr : column_name.c_str());
    } catch (const status_exception&) {
        // A failure becomes an empty mask, so the caller sees no access bits instead of an
        // exception and cannot tell the two cases apart.
        return 0;
    }
}

void DYN_store_check_constraint(EngineContext* context, TransactionRecord* transaction, std::string_view constraint,
                                std::string_view trigger) {
    // The set calls below go by position in this list: 0 is the constraint, 1 the trigger. Each
    // call stores one row, so a constraint with two triggers needs two calls.
    static const DdlRequest store_link("RDB$CHECK_CONSTRAINTS", {"RDB$CONSTRAINT_NAME", "RDB$TRIGGER_NAME"});
    DYN_catalogue_step(kDdlCheckConstraintFailed, [&] {
        DdlStore store(context, transaction, store_link);
        store.set_text(0, constraint);
        store.set_text(1, trigger);
        store.run();
    });
}

}  // namespace Kolvane
