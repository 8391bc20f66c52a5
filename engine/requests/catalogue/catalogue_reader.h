// catalogue_reader.h: the metadata cache's reader of the system catalogue
// over the numbered internal requests (relations, fields, formats, index
// names), the binding of a relation's stored triggers into its lists and
// the compiling of a trigger from its BLR on first use.
#pragma once

// META_install_catalogue_requests installs, for the whole process, the
// reader (META_install_catalogue_reader), the parser's names of
// procedures, exceptions and generators (META_install_catalogue_names),
// the trigger services (META_install_trigger_services: compile and
// messages), the system trigger loader (META_install_system_triggers), the
// procedure cache (procedure_cache.h), the reader of external function
// declarations (UDF_install_catalogue_reader) and the executor's lookup of
// exception messages (EXE_install_exception_lookup).  Engine start-up calls it;
// tests call it and
// META_uninstall_catalogue_requests.  Nothing is installed by static
// initialisation.
//
// Trigger types: RDB$TRIGGER_TYPE keeps its stored value; the lists a type
// goes into come from META_trigger_list_numbers alone, which every reader
// of triggers uses.  A trigger whose BLR fails to parse is refused when it
// is first run, with the parser's error (and its offset) followed by the
// trigger's name; the relation and everything else stay usable.
//
// Views: a relation whose RDB$RELATIONS row carries RDB$VIEW_BLR gets that
// BLR parsed bound to it (context 0 the view, each view context a stream
// of that parse) as its record selection, and its contexts from
// RDB$VIEW_RELATIONS in context order.  Its RDB$RUNTIME items 2 and 3 give
// each column's base field, a field node of that context's stream in the
// same parse; item 4 a computed column, parsed over the same streams.  A
// view whose BLR, contexts or columns cannot be read fails its load with
// the error followed by "view" and its name; it stays unloaded, so every
// request that names it is refused the same way, and nothing else is
// touched.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/shared/objects/engine_records.h"
#include "engine/shared/objects/metadata_records.h"
#include "engine/storage/blobs/blob.h"

namespace Kolvane {

void META_install_catalogue_requests();
void META_uninstall_catalogue_requests();

// List numbers: 1 pre-store, 2 post-store, 3 pre-modify, 4 post-modify,
// 5 pre-erase, 6 post-erase.
inline constexpr int kTriggerListCount = 6;

// The list numbers a stored trigger type goes into, in order (none for a
// type outside 1 to 127).
std::vector<int> META_trigger_list_numbers(int type);
// The relation's list of a number (1 to 6).
TriggerList** META_relation_trigger_list(RelationBlock* relation, int number);

// Binds the named trigger of relation into the new lists (index number -
// 1) from its RDB$TRIGGERS row; a type outside 1 to 127 is ignored.
void META_bind_trigger(EngineContext* context, RelationBlock* relation, std::string_view name,
                       TriggerList* lists[kTriggerListCount]);

// Appends the trigger to list with its BLR read from the blob; nothing for
// the null id.
void META_load_trigger_blr(EngineContext* context, RelationBlock* relation, const BlobId& blr, TriggerList** list,
                           std::string_view name, uint8_t system_flag, uint16_t flags);

// Frees the trigger lists of every relation of the database (database
// release; lists with a running request stay).
void META_release_triggers(EngineContext* context);

// RDB$EXCEPTIONS by number: -> whether a row exists, with its name and
// message (empty when null); false while the catalogue requests are not
// installed.
bool META_exception_by_number(EngineContext* context, int32_t number, std::string* name, std::string* message);
// RDB$EXCEPTIONS by name -> its number, or -1.
int META_find_exception(EngineContext* context, std::string_view name);
// The generator that numbers the generators: id 0, without a row.
inline constexpr std::string_view kGeneratorOfGenerators = "RDB$GENERATORS";
// RDB$GENERATORS by name -> its id, or -1; RDB$GENERATORS itself, which
// has no row, is 0 (the exact name without running a request).
int META_find_generator_id(EngineContext* context, std::string_view name);

// -> whether the trigger carries out a referential action: a system
// trigger whose table flags say so, or one whose check constraint's
// referential constraint updates or deletes with "CASCADE", "SET NULL" or
// "SET DEFAULT".
bool META_is_referential_action_trigger(EngineContext* context, std::string_view trigger);

// RDB$GENERATORS by id -> its name (empty: none); 0 is "RDB$GENERATORS".
std::string META_generator_name(EngineContext* context, int32_t id);

// -> whether RDB$TRIGGERS has that trigger for the relation.
bool META_trigger_exists(EngineContext* context, std::string_view trigger, std::string_view relation);

}  // namespace Kolvane
