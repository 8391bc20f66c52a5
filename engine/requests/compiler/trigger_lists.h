// trigger_lists.h: a relation's trigger lists (TriggerList, one per action
// and time): binding a trigger, freeing a list, and the services that
// compile a trigger on first use and find its messages.
#pragma once

// A list lives in the database's permanent pool and is owned by its
// relation (RelationBlock::pre_store ... post_erase).  A trigger's request
// is compiled on first use through the installed compile routine (the
// entry layer's, which parses the trigger's BLR); until one is installed,
// only triggers bound with a compiled request can run, and running one
// without is refused (`wish_list` with the trigger's name).
//
// Messages: a trigger that ends a change with a label it does not define
// names its message of that number: a system trigger's from the compiled-in
// message table, any other's through the installed message routine (the
// catalogue's RDB$TRIGGER_MESSAGES); without one no user trigger has
// messages.

#include <cstdint>
#include <string>
#include <string_view>

#include "engine/shared/objects/engine_records.h"
#include "engine/shared/objects/metadata_records.h"

namespace Kolvane {

// Block types.
inline constexpr int16_t kTriggerListType = 63;
inline constexpr int16_t kTriggerEntriesType = 64;

// Appends a trigger to *list, making the list (in the database's permanent
// pool) when it is absent.  request: its compiled request, or null to
// compile it on first use from blr (copied; empty: none).  -> the entry.
TriggerEntry* META_insert_trigger(EngineContext* context, TriggerList** list, RelationBlock* relation,
                                  KEX_REQ* request, std::string_view blr, std::string_view name, uint8_t system_flag,
                                  uint16_t flags);

// Takes the list from its owner and frees it with every entry's request,
// name and BLR; when one of the requests is running (CMP_request_busy)
// nothing is freed and the list stays.
void META_free_triggers(EngineContext* context, TriggerList** list);

// Frees the compiled request of every entry that is idle and can be
// compiled again from its BLR (a request made without BLR, as the system
// triggers' are, stays); the entry compiles it afresh on its next use.
void META_release_trigger_requests(EngineContext* context, TriggerList* list);

// What the layers above provide for triggers.
struct TriggerServices {
    // Compiles the entry's request from its BLR (does nothing when it has
    // one or is being compiled).  Errors are thrown.
    void (*compile)(EngineContext* context, TriggerEntry* entry) = nullptr;
    // The text of message number of the named trigger -> false when it has
    // none.
    bool (*message)(EngineContext* context, std::string_view trigger, int number, std::string* text) = nullptr;
};

// Installs the services (copied; null uninstalls).
void META_install_trigger_services(const TriggerServices* services);

// The entry's request, compiled first when it has none; a trigger that
// cannot be compiled here is refused with `wish_list` and its name.
KEX_REQ* META_trigger_request(EngineContext* context, TriggerEntry* entry);

// The trigger's message of that number -> false when it has none.
bool META_trigger_message(EngineContext* context, std::string_view trigger, int number, std::string* text);

}  // namespace Kolvane
