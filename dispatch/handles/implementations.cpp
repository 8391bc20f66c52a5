// implementations.cpp: the six rows of entry cells, filled from the
// engine's entry table for the engine and through the module loader for
// loadable images, and the enable mask.
#include "dispatch/handles/implementations.h"

#include <atomic>
#include <cstring>
#include <type_traits>

#include "common/config/modules.h"
#include "dispatch/handles/dispatch_calls.h"
#include "engine/entry/engine_entries.h"
#include "engine/entry/engine_start.h"

namespace Kolvane {

namespace {

// The engine's routines are called through the dispatcher's types: they
// must be the same types.
static_assert(std::is_same_v<EngineSlotRoutine<EngineSlot::vtd_attach_database>::type, DispatchAttachEntry>);
static_assert(std::is_same_v<EngineSlotRoutine<EngineSlot::vtd_create_database>::type, DispatchCreateEntry>);
static_assert(std::is_same_v<EngineSlotRoutine<EngineSlot::vtd_detach_database>::type, DispatchEndEntry>);
static_assert(std::is_same_v<EngineSlotRoutine<EngineSlot::qel_drop_database>::type, DispatchEndEntry>);
static_assert(std::is_same_v<EngineSlotRoutine<EngineSlot::vtd_commit_transaction>::type, DispatchEndEntry>);
static_assert(std::is_same_v<EngineSlotRoutine<EngineSlot::vtd_rollback_transaction>::type, DispatchEndEntry>);
static_assert(std::is_same_v<EngineSlotRoutine<EngineSlot::vtd_database_info>::type, DispatchDatabaseInfoEntry>);
static_assert(std::is_same_v<EngineSlotRoutine<EngineSlot::vtd_ddl>::type, DispatchDdlEntry>);
static_assert(std::is_same_v<EngineSlotRoutine<EngineSlot::vtd_cancel_operation>::type, DispatchCancelEntry>);
static_assert(std::is_same_v<EngineSlotRoutine<EngineSlot::vtd_start_transaction>::type, DispatchStartEntry>);
static_assert(std::is_same_v<EngineSlotRoutine<EngineSlot::vtd_commit_retaining>::type, DispatchRetainEntry>);
static_assert(std::is_same_v<EngineSlotRoutine<EngineSlot::qel_rollback_retaining>::type, DispatchRetainEntry>);
static_assert(std::is_same_v<EngineSlotRoutine<EngineSlot::vtd_prepare_transaction>::type, DispatchPrepareEntry>);
static_assert(std::is_same_v<EngineSlotRoutine<EngineSlot::vtd_reconnect_transaction>::type, DispatchReconnectEntry>);
static_assert(std::is_same_v<EngineSlotRoutine<EngineSlot::vtd_transaction_info>::type, DispatchTransactionInfoEntry>);
static_assert(kEngineEntrySlots == kDispatchSlots);

constexpr const char* kImageNames[kImplementations] = {"REMINT", "VTDSHR", "VTD_A", "VTD_B", "VTD_C", "VTD_D"};

constexpr const char* kSlotNames[kDispatchSlots] = {
#define ENG_ENTRY(number, name, routine) #name,
#define ENG_UNAVAILABLE(number, name) #name,
#include "engine/entry/engine_entries.def"
#undef ENG_ENTRY
#undef ENG_UNAVAILABLE
};

struct EntryCell {
    const char* name_override = nullptr;
    std::atomic<DispatchRoutine> routine{nullptr};
};

struct ImplementationRow {
    const char* image_name;   // compared by the enable and disable calls
    const char* module_name;  // handed to the loader
    bool built_in;            // cells fixed at start; nothing is looked up
    EntryCell cells[kDispatchSlots];
};

struct ImplementationTable {
    ImplementationRow rows[kImplementations];

    ImplementationTable() {
        for (uint16_t n = 0; n < kImplementations; ++n) {
            rows[n].image_name = kImageNames[n];
            rows[n].module_name = kImageNames[n];
            rows[n].built_in = n <= kEngineImplementation;
        }
        // The remote client's row stays empty until its layer installs
        // its routines; an empty slot answers unavailable.
        const EngineEntry* engine = ENG_entry_table();
        for (uint16_t slot = 0; slot < kDispatchSlots; ++slot)
            rows[kEngineImplementation].cells[slot].routine.store(engine[slot].routine, std::memory_order_relaxed);
    }
};

ImplementationTable& implementations() {
    static ImplementationTable table;
    return table;
}

// Bit n for implementation n; 0: every one.  A mask with no
// implementation's bit keeps this bit, which no implementation uses, so
// that it stays non-zero.
std::atomic<uint32_t> g_enable_mask{0};
constexpr uint32_t kNoneEnabled = 1u << 31;
std::atomic<bool> g_shutting_down{false};

// The implementation of an image name, or -1.
int implementation_of(const char* name) {
    if (!name)
        return -1;
    for (int n = 0; n < kImplementations; ++n)
        if (std::strcmp(name, kImageNames[n]) == 0)
            return n;
    return -1;
}

}  // namespace

const char* DISP_slot_name(DispatchSlot slot) {
    const auto index = static_cast<uint16_t>(slot);
    return index < kDispatchSlots ? kSlotNames[index] : "";
}

const char* DISP_image_name(uint16_t implementation) {
    return implementation < kImplementations ? kImageNames[implementation] : nullptr;
}

void DISP_install_remote_entry(DispatchSlot slot, DispatchRoutine routine) {
    const auto index = static_cast<uint16_t>(slot);
    if (index < kDispatchSlots)
        implementations().rows[kRemoteImplementation].cells[index].routine.store(routine, std::memory_order_release);
}

DispatchRoutine DISP_get_entry(DispatchSlot slot, uint16_t implementation) {
    const auto index = static_cast<uint16_t>(slot);
    if (implementation >= kImplementations || index >= kDispatchSlots)
        return nullptr;
    ImplementationRow& row = implementations().rows[implementation];
    EntryCell& cell = row.cells[index];
    if (DispatchRoutine routine = cell.routine.load(std::memory_order_acquire))
        return routine;
    if (row.built_in)
        return nullptr;
    const char* symbol = cell.name_override ? cell.name_override : kSlotNames[index];
    void* found = MODL_resolve_function(row.module_name, symbol);
    if (!found)
        return nullptr;
    auto routine = reinterpret_cast<DispatchRoutine>(found);
    cell.routine.store(routine, std::memory_order_release);
    return routine;
}

void* DISP_image_symbol(uint16_t implementation, const char* symbol) {
    if (implementation >= kImplementations || !symbol)
        return nullptr;
    return MODL_resolve_function(implementations().rows[implementation].module_name, symbol);
}

QEL_STATUS DISP_unavailable(QEL_STATUS* status) { return DISP_post_code(status, qel_unavailable); }

void DISP_start_implementations() {
    if (DISP_implementation_enabled(kEngineImplementation) && !ENG_engine_started())
        ENG_start_engine();
}

bool DISP_implementation_enabled(uint16_t implementation) {
    const uint32_t mask = g_enable_mask.load(std::memory_order_acquire);
    return implementation < kImplementations && (!mask || (mask & (1u << implementation)));
}

void DISP_reset_enable_mask() { g_enable_mask.store(0, std::memory_order_release); }

bool DISP_set_shutting_down(bool value) { return g_shutting_down.exchange(value); }

bool DISP_shutting_down() { return g_shutting_down.load(std::memory_order_acquire); }

}  // namespace Kolvane

extern "C" int vtd__disable_image(const char* name) {
    const int n = Kolvane::implementation_of(name);
    if (n < 0)
        return 0;
    uint32_t mask = Kolvane::g_enable_mask.load();
    uint32_t next = 0;
    do {
        // Disabling the last enabled image must not read as "all enabled".
        next = (mask ? mask : ~0u) & ~(1u << n);
        if (!next)
            next = Kolvane::kNoneEnabled;
    } while (!Kolvane::g_enable_mask.compare_exchange_weak(mask, next));
    return 1;
}

extern "C" int vtd__enable_image(const char* name) {
    const int n = Kolvane::implementation_of(name);
    if (n < 0)
        return 0;
    uint32_t mask = Kolvane::g_enable_mask.load();
    while (!Kolvane::g_enable_mask.compare_exchange_weak(mask, (mask == ~0u ? 0u : mask) | (1u << n))) {
    }
    return 1;
}
