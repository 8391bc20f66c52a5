// engine_entries.h: the engine's row of the dispatcher's entry table: for
// each of the 54 operation slots its entry name and the engine routine that
// serves it, or none when the engine does not serve the operation.
#pragma once

// The rows come from engine_entries.def alone.  A slot the engine does not
// serve (blob open and create without a parameter block, the SQL statement
// calls) has no routine: the dispatcher answers it `unavailable`.  Each
// routine keeps its own signature; ENG_routine_of<slot>() gives it back
// typed, so no caller casts.
//
// Beside the slots, one entry serves only the engine in this process: the
// change of a USERS row of a security database it has attached
// (ENG_change_security_user), which the public user calls run.

#include <cstdint>

#include "engine/entry/attach/attach_database.h"
#include "engine/entry/attach/blob_entries.h"
#include "engine/entry/attach/drop_database.h"
#include "engine/entry/attach/event_entries.h"
#include "engine/entry/attach/request_entries.h"
#include "engine/entry/services/service_entries.h"
#include "engine/entry/attach/transaction_entries.h"
#include "engine/entry/context/entry_checks.h"
#include "engine/entry/context/information_entries.h"
#include "engine/entry/ddl/ddl_entry.h"
#include "engine/entry/ddl/security_users.h"

namespace Kolvane {

// The slots, by their entry names.
enum class EngineSlot : uint16_t {
#define ENG_ENTRY(number, name, routine) name = number,
#define ENG_UNAVAILABLE(number, name) name = number,
#include "engine/entry/engine_entries.def"
#undef ENG_ENTRY
#undef ENG_UNAVAILABLE
};

inline constexpr uint16_t kEngineEntrySlots = 54;

// A routine of any signature, as the table holds it.
using EngineEntryRoutine = void (*)();

struct EngineEntry {
    EngineSlot slot;
    const char* name;            // the entry name, e.g. "vtd_attach_database"
    EngineEntryRoutine routine;  // null: not served (unavailable)
};

// The row, indexed by slot number (kEngineEntrySlots rows).
const EngineEntry* ENG_entry_table();

// The routine type of each served slot.
template <EngineSlot>
struct EngineSlotRoutine {};
#define ENG_ENTRY(number, name, routine)         \
    template <>                                  \
    struct EngineSlotRoutine<EngineSlot::name> { \
        using type = decltype(&routine);         \
    };
#define ENG_UNAVAILABLE(number, name)
#include "engine/entry/engine_entries.def"
#undef ENG_ENTRY
#undef ENG_UNAVAILABLE

// The table's routine of a served slot, with its own signature.
template <EngineSlot slot>
typename EngineSlotRoutine<slot>::type ENG_routine_of() {
    return reinterpret_cast<typename EngineSlotRoutine<slot>::type>(
        ENG_entry_table()[static_cast<uint16_t>(slot)].routine);
}

// The answer of a slot the engine does not serve: {1, unavailable, 0}
// (status may be null) -> unavailable.
QEL_STATUS ENG_unavailable(QEL_STATUS* status);

}  // namespace Kolvane
