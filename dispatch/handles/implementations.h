// implementations.h: the implementations a handle's calls go to (the remote
// client, the engine in this process, loadable images), the entry of each
// for every operation slot, the enable mask and the shutting-down flag.
#pragma once

// Implementation n, in the order attach and create try them:
//   0 "REMINT"  the remote client: names that carry a host; its layer
//               stands above the dispatcher and installs its routines
//               (DISP_install_remote_entry); a slot without one answers
//               unavailable
//   1 "VTDSHR"  the engine in this process (its entry table)
//   2..5 "VTD_A".."VTD_D"  loadable images: each entry is looked up by its
//               slot's entry name through the module loader when first
//               needed and kept once found; a failed lookup is tried again
//               at the next call.
// Every entry has the C signature of the engine's entry for its slot,
// with 32-bit handles; loadable images export routines of those types.
//
// Concurrency: an entry cell, the enable mask and the shutting-down flag
// are atomics; loader lookups run inside the engine scheduler.

#include <cstdint>

#include "qvapi.h"

namespace Kolvane {

inline constexpr uint16_t kImplementations = 6;
inline constexpr uint16_t kRemoteImplementation = 0;
inline constexpr uint16_t kEngineImplementation = 1;

// The operation slots, numbered as the entry table numbers them.
enum class DispatchSlot : uint16_t {
#define ENG_ENTRY(number, name, routine) name = number,
#define ENG_UNAVAILABLE(number, name) name = number,
#include "engine/entry/engine_entries.def"
#undef ENG_ENTRY
#undef ENG_UNAVAILABLE
};
inline constexpr uint16_t kDispatchSlots = 54;

// The entry name of a slot ("vtd_attach_database" ...), the symbol looked
// up in a loadable image.
const char* DISP_slot_name(DispatchSlot slot);

// The image name of an implementation ("REMINT" ...); null past the last.
const char* DISP_image_name(uint16_t implementation);

// The routine types of the slots the dispatcher calls.
using DispatchRoutine = void (*)();
using DispatchAttachEntry = QEL_STATUS (*)(QEL_STATUS* status, uint16_t name_length, const char* name, uint32_t* handle,
                                           uint16_t dpb_length, const uint8_t* dpb, const char* expanded_name);
using DispatchCreateEntry = QEL_STATUS (*)(QEL_STATUS* status, uint16_t name_length, const char* name, uint32_t* handle,
                                           uint16_t dpb_length, const uint8_t* dpb, int16_t database_type,
                                           const char* expanded_name);
// Detach, drop, commit and rollback: the handle becomes 0 on success.
using DispatchEndEntry = QEL_STATUS (*)(QEL_STATUS* status, uint32_t* handle);
using DispatchDatabaseInfoEntry = QEL_STATUS (*)(QEL_STATUS* status, uint32_t database, uint16_t items_length,
                                                 const uint8_t* items, uint16_t buffer_length, uint8_t* buffer);
using DispatchDdlEntry = QEL_STATUS (*)(QEL_STATUS* status, uint32_t database, uint32_t transaction, uint16_t length,
                                        const uint8_t* dyn);
using DispatchCancelEntry = QEL_STATUS (*)(QEL_STATUS* status, uint32_t database, int option);
// Triples (const uint32_t* database, int tpb_length, const uint8_t* tpb).
using DispatchStartEntry = QEL_STATUS (*)(QEL_STATUS* status, uint32_t* transaction, int count, ...);
// Commit and rollback retaining: the handle stays.
using DispatchRetainEntry = QEL_STATUS (*)(QEL_STATUS* status, uint32_t* transaction);
// The first phase of a two-phase commit, with what the database keeps of
// the transaction (length 0: nothing).
using DispatchPrepareEntry = QEL_STATUS (*)(QEL_STATUS* status, uint32_t* transaction, uint16_t message_length,
                                            const uint8_t* message);
using DispatchReconnectEntry = QEL_STATUS (*)(QEL_STATUS* status, uint32_t database, uint32_t* transaction,
                                              uint16_t id_length, const uint8_t* id);
using DispatchTransactionInfoEntry = QEL_STATUS (*)(QEL_STATUS* status, uint32_t transaction, uint16_t items_length,
                                                    const uint8_t* items, uint16_t buffer_length, uint8_t* buffer);
// "DYN_ddl" of an image that serves DDL apart from its entries: it gets the
// caller's own handle variables.
using DispatchImageDdl = QEL_LONG (*)(QEL_STATUS* status, qel_db_handle* database, qel_tr_handle* transaction,
                                      int16_t length, const char* dyn);

// The services manager's sessions: attach as database attach without an
// expanded name; query and start get the reserved word as 0.
using DispatchServiceAttachEntry = QEL_STATUS (*)(QEL_STATUS* status, uint16_t name_length, const char* name,
                                                  uint32_t* handle, uint16_t spb_length, const uint8_t* spb);
using DispatchServiceQueryEntry = QEL_STATUS (*)(QEL_STATUS* status, uint32_t* handle, uint32_t* reserved,
                                                 uint16_t send_length, const uint8_t* send_items,
                                                 uint16_t receive_length, const uint8_t* receive_items,
                                                 uint16_t buffer_length, uint8_t* buffer);
using DispatchServiceStartEntry = QEL_STATUS (*)(QEL_STATUS* status, uint32_t* handle, uint32_t* reserved,
                                                 uint16_t spb_length, const uint8_t* spb);

template <DispatchSlot>
struct DispatchSlotRoutine {};
template <>
struct DispatchSlotRoutine<DispatchSlot::vtd_attach_database> {
    using type = DispatchAttachEntry;
};
template <>
struct DispatchSlotRoutine<DispatchSlot::vtd_create_database> {
    using type = DispatchCreateEntry;
};
template <>
struct DispatchSlotRoutine<DispatchSlot::vtd_detach_database> {
    using type = DispatchEndEntry;
};
template <>
struct DispatchSlotRoutine<DispatchSlot::qel_drop_database> {
    using type = DispatchEndEntry;
};
template <>
struct DispatchSlotRoutine<DispatchSlot::vtd_commit_transaction> {
    using type = DispatchEndEntry;
};
template <>
struct DispatchSlotRoutine<DispatchSlot::vtd_rollback_transaction> {
    using type = DispatchEndEntry;
};
template <>
struct DispatchSlotRoutine<DispatchSlot::vtd_database_info> {
    using type = DispatchDatabaseInfoEntry;
};
template <>
struct DispatchSlotRoutine<DispatchSlot::vtd_ddl> {
    using type = DispatchDdlEntry;
};
template <>
struct DispatchSlotRoutine<DispatchSlot::vtd_cancel_operation> {
    using type = DispatchCancelEntry;
};
template <>
struct DispatchSlotRoutine<DispatchSlot::vtd_start_transaction> {
    using type = DispatchStartEntry;
};
template <>
struct DispatchSlotRoutine<DispatchSlot::vtd_commit_retaining> {
    using type = DispatchRetainEntry;
};
template <>
struct DispatchSlotRoutine<DispatchSlot::qel_rollback_retaining> {
    using type = DispatchRetainEntry;
};
template <>
struct DispatchSlotRoutine<DispatchSlot::vtd_prepare_transaction> {
    using type = DispatchPrepareEntry;
};
template <>
struct DispatchSlotRoutine<DispatchSlot::vtd_reconnect_transaction> {
    using type = DispatchReconnectEntry;
};
template <>
struct DispatchSlotRoutine<DispatchSlot::vtd_transaction_info> {
    using type = DispatchTransactionInfoEntry;
};

template <>
struct DispatchSlotRoutine<DispatchSlot::qel_service_attach> {
    using type = DispatchServiceAttachEntry;
};
template <>
struct DispatchSlotRoutine<DispatchSlot::qel_service_detach> {
    using type = DispatchEndEntry;
};
template <>
struct DispatchSlotRoutine<DispatchSlot::qel_service_query> {
    using type = DispatchServiceQueryEntry;
};
template <>
struct DispatchSlotRoutine<DispatchSlot::qel_service_start> {
    using type = DispatchServiceStartEntry;
};

// Installs the remote client's routine for a slot (null: none, the slot
// answers unavailable).  Called at the client layer's start-up.
void DISP_install_remote_entry(DispatchSlot slot, DispatchRoutine routine);

// The implementation's routine for the slot, or null when it has none (the
// caller then answers unavailable).  Requires the engine scheduler (a
// loadable image's entry may be looked up).
DispatchRoutine DISP_get_entry(DispatchSlot slot, uint16_t implementation);

template <DispatchSlot slot>
typename DispatchSlotRoutine<slot>::type DISP_entry(uint16_t implementation) {
    return reinterpret_cast<typename DispatchSlotRoutine<slot>::type>(DISP_get_entry(slot, implementation));
}

// A routine the implementation's image exports under another name than a
// slot's (null when it has none or is built in).  Requires the scheduler.
void* DISP_image_symbol(uint16_t implementation, const char* symbol);

// Sets {1, 335544375 unavailable, 0} (a local vector when status is null)
// -> 335544375: the answer of an operation an implementation lacks.
QEL_STATUS DISP_unavailable(QEL_STATUS* status);

// Makes the implementations that attach and create may try ready to serve
// (the engine's one start-up, when it is enabled).  Called outside the
// scheduler; every call after the first that did the work is cheap.
void DISP_start_implementations();

// Whether attach and create may try the implementation now.
bool DISP_implementation_enabled(uint16_t implementation);

// Back to every implementation enabled (the mask 0).
void DISP_reset_enable_mask();

// Attach and create are refused while set.  -> the former value.
bool DISP_set_shutting_down(bool value);
bool DISP_shutting_down();

}  // namespace Kolvane
