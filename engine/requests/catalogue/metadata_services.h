// metadata_services.h: single facts of the system catalogue that the
// parser, the compiler, the storage layer, deferred work and the error
// texts ask for: constraints and indices, generators and generated names,
// blob filters, privileges and the relation's default class.
#pragma once

// Every service runs one numbered internal request (internal_requests.h)
// in the database's system transaction unless it is given another, so each
// is compiled once per database.  Names are compared without trailing
// blanks; a name longer than the catalogue's 31 characters matches nothing.
// The foreign-key partners, META_mark_partners_stale and
// META_constraint_of_index are foreign_key_partners.h's.  Exceptions
// (META_find_exception, META_exception_by_number) and the
// generator lookups by name and id (META_find_generator_id,
// META_generator_name) are the catalogue reader's (catalogue_reader.h):
// the generator RDB$GENERATORS itself is id 0 and has no row.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/shared/objects/engine_records.h"
#include "engine/shared/objects/metadata_records.h"
#include "engine/shared/objects/transaction_record.h"

namespace Kolvane {

// ---- constraints and indices ----

// The check constraint a trigger enforces and the trigger's relation; both
// empty when there are no such rows.
struct TriggerConstraint {
    std::string constraint;
    std::string relation;
};
TriggerConstraint META_constraint_of_trigger(EngineContext* context, std::string_view trigger_name);

// The RDB$INDEX_NAME of the index with that RDB$INDEX_ID in the relation;
// empty when none.
std::string META_find_index_name(EngineContext* context, std::string_view relation_name, int32_t index_id);

enum class IndexState : uint8_t { active = 0, inactive = 1, missing = 2 };
struct IndexLocation {
    int32_t id = -1;                    // RDB$INDEX_ID - 1; -1 when there is no such index
    RelationBlock* relation = nullptr;  // of RDB$RELATION_NAME (null: not found)
    IndexState state = IndexState::missing;
};
IndexLocation META_find_index(EngineContext* context, std::string_view index_name);

// ---- generators and generated names ----

// Adds step to the named generator (0 reads it) -> the new value.  An
// unknown generator is `gennotdef` with its name.  The step is made on the
// generator page and is not undone by a rollback.
int64_t META_next_generator_value(EngineContext* context, std::string_view generator, int64_t step = 1);

// Names the catalogue gives to objects that DDL defines without a name:
// the prefix followed by the next value of the kind's generator in decimal.
// A candidate that a row of the kind's relation carries already is passed
// over for the next value, so the name is unique when it is made.
enum class GeneratedName : uint8_t {
    constraint,   // "INTEG_"      RDB$CONSTRAINT_NAME  over RDB$RELATION_CONSTRAINTS
    domain,       // "RDB$"        RDB$FIELD_NAME       over RDB$FIELDS
    primary_key,  // "RDB$PRIMARY" RDB$INDEX_NAME       over RDB$INDICES
    foreign_key,  // "RDB$FOREIGN" RDB$INDEX_NAME       over RDB$INDICES
    index,        // "RDB$"        RDB$INDEX_NAME       over RDB$INDICES
    trigger,      // "CHECK_"      RDB$TRIGGER_NAME     over RDB$TRIGGERS
};
std::string META_make_generated_name(EngineContext* context, GeneratedName kind);

// ---- blob filters ----

inline constexpr int16_t kBlobFilterType = 45;

// A filter resolved for the database, in its permanent pool.
struct BlobFilter {
    BlobFilter* next = nullptr;
    int16_t from_type = 0;
    int16_t to_type = 0;
    void* routine = nullptr;
    const char* fault_text = nullptr;  // names the filter, its entry point and module when it faults
};

// The RDB$FILTERS row of the two sub-types (the last one wins) with its
// entry point resolved through the module resolver, which loads libraries
// only through the UdfAccess rule: a module outside the directories that
// rule allows is never loaded and gives no filter.  The module is kept once
// in the database's list of filter modules until META_release_blob_filters.
// -> null without a row or when the entry point cannot be resolved.
BlobFilter* META_find_blob_filter(EngineContext* context, int16_t from_type, int16_t to_type);

// Gives back the modules the database's filters hold (database release).
void META_release_blob_filters(EngineContext* context);

// ---- character sets ----

// A text type named "CHARSET.COLLATION", or a character set or else a
// collation alone: the name is upper-cased (a to z) into at most 31
// characters and split at its first ".".  -> whether found, *id the
// character set's id.
bool META_text_type_by_name(EngineContext* context, int16_t* id, std::string_view name);

// The character set's id of a character set (none: "ISO8859_1"), found by
// its name in RDB$TYPES first and in RDB$CHARACTER_SETS then; of a
// collation alone, the collation's character set; of both, the character
// set (through RDB$TYPES) that has a collation of that name.  The first
// row decides.  -> whether found.
bool META_find_charset_id(EngineContext* context, int16_t* id, std::optional<std::string_view> charset,
                          std::optional<std::string_view> collation);

// ---- domains ----

// Every relation with a column on the domain (RDB$RELATION_FIELDS rows of
// that RDB$FIELD_SOURCE, as transaction sees them) has control on it
// demanded and its format rebuilt at commit (WORK_UPDATE_FORMAT for its
// name, posted in transaction).  Both go through the installed catalogue
// row services (system_rows.h): without them nothing is demanded or posted.
void META_touch_domain_users(EngineContext* context, TransactionRecord* transaction, std::string_view domain);

// ---- privileges ----

// When user holds no grant of privilege on object any more, erases every
// row of that privilege on that object that user granted; both in the
// given transaction.
void META_revoke_granted_by(EngineContext* context, TransactionRecord* transaction, std::string_view object,
                            std::string_view user, std::string_view privilege);

// Whether the relation's RDB$DEFAULT_CLASS is set and equal to the class.
bool META_relation_default_class_is(EngineContext* context, std::string_view relation, std::string_view class_name);

}  // namespace Kolvane
