// modify_objects.h: the modify verbs of triggers and their messages,
// procedures, exceptions and the database row (their table, the empty
// values and the refusals: modify_verbs.h).
#pragma once

#include <cstdint>

#include "engine/entry/ddl/ddl_executor.h"

namespace Kolvane {

// The verb handlers (rows of ddl_verbs.def).
void DYN_alter_database(const DdlVerbContext& verb, uint8_t code);
void DYN_alter_exception(const DdlVerbContext& verb, uint8_t code);
void DYN_alter_trigger(const DdlVerbContext& verb, uint8_t code);
void DYN_alter_trigger_msg(const DdlVerbContext& verb, uint8_t code);
void DYN_alter_procedure(const DdlVerbContext& verb, uint8_t code);

}  // namespace Kolvane
