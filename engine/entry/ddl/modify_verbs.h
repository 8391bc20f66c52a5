// modify_verbs.h: the verbs that change existing catalogue rows, and here
// those of relations, views and indices with the row change, readers and
// refusals that all the modify verbs share (domains and a column's type:
// modify_fields.h; a column's other changes: modify_columns.h).
#pragma once

// Every verb reads its object's name, finds the row, reads its clauses up
// to its end byte and then writes the row back once, changing only the
// fields its clauses name.  The physical effects (formats, index rebuilds,
// files) follow at commit from the work the record layer posts for the
// changed rows.  A code a verb does not read as a clause is a nested verb
// run with the object as its context, unless the verb says DDL message 2.
//
//   verb                       not found     failure  empty value
//   39  vtd__dyn_mod_database  -             84       missing
//   182 vtd__dyn_mod_exception 144           145      stored
//   102 vtd__dyn_mod_idx       93            91       missing
//   11  vtd__dyn_mod_rel       101           99       missing
//   16  vtd__dyn_mod_view      61            99       keeps the old value
//   113 vtd__dyn_mod_trigger   147           102      keeps / stored
//   28  vtd__dyn_mod_trigger_msg nothing     105      stored
//   175 vtd__dyn_mod_procedure 140           141      keeps the old value
// "failure": DDL message raised, with the cause, when a catalogue step
// fails.  "empty value": what a string or blob clause of length 0 does.
//
// System objects are not altered: a relation whose id is below 32 or whose
// RDB$SYSTEM_FLAG is 1, its columns, indices, triggers and constraints,
// and any row flagged RDB$SYSTEM_FLAG 1 give the verb's failure message
// with no_priv ("ALTER", the kind, the name) after it, before anything
// changes.  An index's statistics clause (204)
// alone is allowed on them: it only asks commit to recompute selectivity.
// Altering the database row (verb 39) is for the database's owner or
// SYSDBA (DDL message 84 with adm_task_denied after it).

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/entry/ddl/ddl_executor.h"
#include "engine/requests/catalogue/internal_requests.h"

namespace Kolvane {

// The DDL messages the modify verbs raise beside their table above.
inline constexpr uint16_t kDdlModifyDomainFailed = 87;
inline constexpr uint16_t kDdlDomainNotFound = 89;
inline constexpr uint16_t kDdlModifyColumnFailed = 95;
inline constexpr uint16_t kDdlColumnNotFound = 96;

// A change of the rows of one catalogue relation that match the keys: the
// fields given to set() take their values (std::monostate: missing), every
// other field keeps its value.  Field names are kept as given, so they
// must be literals (or outlive the change).  Run in the verb's transaction.
class DynRowChange {
public:
    explicit DynRowChange(const char* relation) : relation_(relation) {}

    DynRowChange& key(const char* field, CatalogueValue value);
    DynRowChange& set(const char* field, CatalogueValue value);
    // set() of a blob clause's value where an empty clause (a null id)
    // keeps the blob the field has.
    DynRowChange& set_given(const char* field, const BlobId& id);
    bool empty() const { return fields_.empty(); }

    // Changes every matching row -> how many there were.  Nothing to set:
    // no row is touched and the answer is 0.
    uint32_t run(const DdlVerbContext& verb) const;

private:
    const char* relation_;
    std::vector<std::pair<const char*, CatalogueValue>> keys_;
    std::vector<std::pair<const char*, CatalogueValue>> fields_;
};

// A string or blob clause value as the modify verbs write it: an empty
// string or a null blob id is missing.
CatalogueValue DYN_value_or_missing(std::string value);
CatalogueValue DYN_value_or_missing(const BlobId& id);

// A text or BLR clause's value stored as a new blob (empty: a null id).
BlobId DYN_read_text_blob(const DdlVerbContext& verb);
BlobId DYN_read_blr_blob(const DdlVerbContext& verb);

// A clause of a field's presentation (description, query header, edit
// string, query name) as the domain and column changes read it, set into
// row with an empty value as missing -> whether code was one.
bool DYN_read_presentation_change(const DdlVerbContext& verb, uint8_t code, DynRowChange& row);

// The verb handlers (rows of ddl_verbs.def).
// Triggers, procedures, exceptions and the database: modify_objects.h;
// domains and columns: modify_fields.h.
void DYN_alter_index(const DdlVerbContext& verb, uint8_t code);
void DYN_alter_relation(const DdlVerbContext& verb, uint8_t code);
void DYN_alter_view(const DdlVerbContext& verb, uint8_t code);

}  // namespace Kolvane
