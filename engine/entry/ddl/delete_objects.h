// delete_objects.h: the delete verbs of triggers and their messages,
// procedures and their parameters, functions, filters, shadows, security
// classes, exceptions, roles and generators.
#pragma once

// The checks and conventions they share are delete_verbs.h's.

#include <cstdint>

#include "engine/entry/ddl/ddl_executor.h"

namespace Kolvane {

void DYN_drop_trigger(const DdlVerbContext& verb, uint8_t code);         // 23
void DYN_drop_trigger_msg(const DdlVerbContext& verb, uint8_t code);     // 29
void DYN_drop_filter(const DdlVerbContext& verb, uint8_t code);          // 32
void DYN_drop_function(const DdlVerbContext& verb, uint8_t code);        // 33
void DYN_drop_shadow(const DdlVerbContext& verb, uint8_t code);          // 35
void DYN_drop_security_class(const DdlVerbContext& verb, uint8_t code);  // 123, nested
void DYN_drop_parameter(const DdlVerbContext& verb, uint8_t code);       // 136
void DYN_drop_procedure(const DdlVerbContext& verb, uint8_t code);       // 165
void DYN_drop_exception(const DdlVerbContext& verb, uint8_t code);       // 183
void DYN_drop_role(const DdlVerbContext& verb, uint8_t code);            // 214
void DYN_drop_generator(const DdlVerbContext& verb, uint8_t code);       // 217

}  // namespace Kolvane
