// define_triggers.h: the define verbs of triggers and trigger messages, and
// the trigger store that the constraint verbs use for the triggers of CHECK
// constraints and referential actions.
#pragma once

// A trigger verb (vtd__dyn_def_trigger) is its name, then clauses up to the
// end byte:
//   50 relation (else the enclosing relation), 53 description, 55 system
//   flag, 110 type, 111 BLR, 112 source, 115 sequence (0 when not given),
//   116 inactive (0 when not given), 196 defined through SQL (RDB$FLAGS
//   0x01); any other code is a nested verb with (relation, trigger) as its
//   names, so the trigger's messages can be defined inside it.
// An empty name is generated ("CHECK_" and a number).  RDB$FLAGS is always
// stored.  A failed store is DDL message 31 with the cause.
//
// A message verb (vtd__dyn_def_trigger_msg) is the message number, then 114
// trigger name (else the enclosing trigger) and 118 message text (80 bytes,
// longer: 159) up to the end byte; a failed store is DDL message 33.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "engine/entry/ddl/ddl_executor.h"

namespace Kolvane {

// RDB$TRIGGERS.RDB$FLAGS bits.
inline constexpr int32_t kTriggerFlagSql = 0x01;     // defined through SQL
inline constexpr int32_t kTriggerFlagSystem = 0x02;  // a referential action: runs without permission checks

// The trigger of a referential action as the engine builds it from its
// constraint.  The client's BLR (clause 111) is read and dropped; the
// trigger must be on relation with this type, else DDL message 2.
struct EngineTriggerBody {
    std::string_view relation;
    int32_t type = 0;
    std::span<const uint8_t> blr;
};

// Reads the trigger verb at the cursor (after its verb byte) and stores its
// row -> the trigger's name.  engine_body null: a user trigger (RDB$FLAGS
// starts at 0; the store checks control of the relation).  Given: a system
// trigger (RDB$FLAGS starts at 0x02) stored by a request marked, for the
// store only, to skip the relation's control check, carrying the engine's
// BLR.
std::string DYN_create_trigger(const DdlVerbContext& verb, const EngineTriggerBody* engine_body = nullptr);

// The verb table's handlers (vtd__dyn_def_trigger, vtd__dyn_def_trigger_msg).
void DYN_define_trigger(const DdlVerbContext& verb, uint8_t code);
void DYN_create_trigger_msg(const DdlVerbContext& verb, uint8_t code);

}  // namespace Kolvane
