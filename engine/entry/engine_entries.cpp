// engine_entries.cpp: the engine's row of the entry table, expanded from
// engine_entries.def.
#include "engine/entry/engine_entries.h"

namespace Kolvane {

namespace {

// Every row stands at its own slot number.
constexpr uint16_t kSlotNumbers[] = {
#define ENG_ENTRY(number, name, routine) number,
#define ENG_UNAVAILABLE(number, name) number,
#include "engine/entry/engine_entries.def"
#undef ENG_ENTRY
#undef ENG_UNAVAILABLE
};
// A row too many or too few in the .def file stops the build here; the size also bounds the loop
// below, which reads kEngineEntrySlots elements.
static_assert(sizeof(kSlotNumbers) / sizeof(kSlotNumbers[0]) == kEngineEntrySlots);

// ENG_entry_table is indexed by slot number, so row i must carry number i: rows numbered 0, 2, 1
// would fail at i = 1.
constexpr bool rows_in_slot_order() {
    for (uint16_t i = 0; i < kEngineEntrySlots; ++i)
        if (kSlotNumbers[i] != i)
            return false;
    return true;
}
static_assert(rows_in_slot_order());

const EngineEntry kEntries[kEngineEntrySlots] = {
#define ENG_ENTRY(number, name, routine) {EngineSlot::name, #name, reinterpret_cast<EngineEntryRoutine>(&routine)},
#define ENG_UNAVAILABLE(number, name) {EngineSlot::name, #name, nullptr},
#include "engine/entry/engine_entries.def"
#undef ENG_ENTRY
#undef ENG_UNAVAILABLE
};

}  // namespace

const EngineEntry* ENG_entry_table() { return kEntries; }

QEL_STATUS ENG_unavailable(QEL_STATUS* status) {
    // The error is always written to a vector, so a null status gets a local one and the caller
    // sees just the returned code.
    QEL_STATUS local[QEL_STATUS_LENGTH] = {};
    return ENG_set_handle_error(status ? status : local, qel_unavailable, nullptr);
}

}  // namespace Kolvane
