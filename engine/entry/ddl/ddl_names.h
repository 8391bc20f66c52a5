// ddl_names.h: names that DDL gives to objects defined without one, and the
// small lookups the define verbs share: a relation's highest column
// position, the current user's access mask on a relation, the link of a
// CHECK constraint to its trigger.
#pragma once

// A generated name is a prefix and the next value of a system generator in
// decimal; a candidate that a catalogue row already carries is passed over
// for the next value.  Generator steps are never undone, so a name given
// out by a string that is rolled back is not given out again.
//
//   constraint   "INTEG_"       RDB$CONSTRAINT_NAME  DDL message 131
//   domain       "RDB$"         RDB$FIELD_NAME       81
//   index        "RDB$PRIMARY"  RDB$INDEX_NAME       82   (kind '%')
//                "RDB$FOREIGN"  RDB$INDEX_NAME       82   (kind '&')
//                "RDB$"         RDB$INDEX_NAME       82   (any other kind)
//   trigger      "CHECK_"       RDB$TRIGGER_NAME     83
// A domain name that begins with "RDB$" marks a generated domain.

#include <cstdint>
#include <string>
#include <string_view>

#include "engine/shared/objects/engine_records.h"
#include "engine/shared/objects/transaction_record.h"

namespace Kolvane {

// Kinds of DYN_make_index_name.
inline constexpr char kDynPrimaryKeyIndex = '%';
inline constexpr char kDynForeignKeyIndex = '&';

// The generator's next value (the step is not undone by a rollback).
int64_t DYN_next_generator_value(EngineContext* context, std::string_view generator);

std::string DYN_make_constraint_name(EngineContext* context);
std::string DYN_make_domain_name(EngineContext* context);
std::string DYN_make_index_name(EngineContext* context, char kind);
std::string DYN_make_trigger_name(EngineContext* context);

// The greatest RDB$FIELD_POSITION among the relation's committed columns
// (read in the system transaction; missing positions passed over), -1 when
// there is none.  A failure is DDL message 162 with the cause.
int32_t DYN_highest_field_position(EngineContext* context, std::string_view relation);

// The current user's access mask (the access bits of the access-mask
// operation) on the relation, or on its column when one is given.  Starts
// at 0: a lookup that fails grants nothing and raises nothing.
uint16_t DYN_access_mask(EngineContext* context, TransactionRecord* transaction, std::string_view relation,
                         std::string_view column = {});

// Stores the RDB$CHECK_CONSTRAINTS row {constraint, trigger}; a failure is
// DDL message 122 with the cause.
void DYN_store_check_constraint(EngineContext* context, TransactionRecord* transaction, std::string_view constraint,
                                std::string_view trigger);

}  // namespace Kolvane
