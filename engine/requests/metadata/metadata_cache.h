// metadata_cache.h: the metadata cache of relations, fields and record
// formats: blocks by id and name, existence locks and their confirmation,
// loading a definition, stored formats by number, field ids, name copies,
// and the parser's resolver over the cache.
#pragma once

// Every open database keeps one RelationBlock per relation anyone has named,
// in its permanent pool, by id in database->relations.  System relations
// (ids below 32) are built from the compiled-in tables (system_relations.h)
// and never read from the catalogue.  A user relation's block carries an
// existence lock (LKT_RELATION_EXISTENCE, key the 4-byte id, under the
// database lock) and is unconfirmed (REL_existence_unconfirmed) until a
// lookup has taken that lock at shared read and the catalogue has
// confirmed the relation; a later lookup finds a confirmed block without
// reading anything.  DDL of another attachment that asks for the lock at a
// conflicting level runs META_relation_existence_blocked, which gives the
// lock up once the last use ends and marks the block unconfirmed again, so
// that the next lookup asks the catalogue and marks the block dropped when
// the relation is gone or replaced.
//
// The catalogue is read through a CatalogueReader, the seam that the
// internal requests over the system relations fill; until one is installed
// the catalogue holds nothing.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/threads/thread_support.h"
#include "engine/requests/blr/blr_parser.h"
#include "engine/shared/base/blocking_context.h"
#include "engine/shared/objects/engine_records.h"
#include "engine/shared/objects/metadata_records.h"
#include "engine/storage/blobs/array_description.h"

namespace Kolvane {

// What the cache asks of the catalogue.  Default answers: nothing there.
class CatalogueReader {
public:
    virtual ~CatalogueReader() = default;
    // RDB$RELATIONS by name: -> whether a row exists, with its id.
    virtual bool relation_id_by_name(EngineContext*, std::string_view, uint16_t*) const { return false; }
    // RDB$RELATIONS by id: -> whether a row exists, with its name.
    virtual bool relation_name_by_id(EngineContext*, uint16_t, std::string*) const { return false; }
    // Reads the definition of relation (its RDB$RELATIONS row, view and
    // RDB$RUNTIME fields) into the block; runs under the metadata mutex with
    // REL_being_loaded set; a failure is thrown.
    virtual void load_relation(EngineContext*, RelationBlock*) const {}
    // RDB$FORMATS by relation id and format number: -> whether a row
    // exists, with its descriptor blob.
    virtual bool format_descriptor(EngineContext*, uint16_t, uint16_t, std::vector<uint8_t>*) const { return false; }
    // RDB$RELATION_FIELDS by relation and field name: -> whether a row
    // exists, with its field id and security class (empty: null).
    virtual bool relation_field(EngineContext*, const RelationBlock*, std::string_view, uint16_t*,
                                std::string*) const {
        return false;
    }
    // RDB$INDICES by relation id and RDB$INDEX_ID (the engine's index id
    // + 1): -> whether a row exists, with the index's name.
    virtual bool index_name(EngineContext*, uint16_t, uint16_t, std::string*) const { return false; }
};

// Installs the process's catalogue reader (null: the empty catalogue), and
// with it the record layer's loader of formats not yet in memory: a stored
// format from the catalogue, else for a system relation its built-in one.
void META_install_catalogue_reader(const CatalogueReader* reader);

// The block of id, made when absent (the relation vector grown to id + 10).
// A user relation (id above 30 below structure version 9, above 127 from 9)
// also gets its existence lock (not taken) and the flags 0x20 and 0x200.
RelationBlock* META_relation_block(EngineContext* context, uint16_t id);

// The relation of that name, or null (see the header comment).
RelationBlock* META_find_relation(EngineContext* context, std::string_view name);
// The relation of that id, or null; a dropped block only when asked for.
RelationBlock* META_find_relation_by_id(EngineContext* context, uint16_t id, bool return_dropped);

// Counts one more existence use; the first use confirms by id that the
// relation still exists.  -> false when it does not.
bool META_hold_relation(EngineContext* context, RelationBlock* relation);
// Counts one use less (never below 0); the last use of a block whose lock
// is wanted elsewhere gives the lock up.
void META_release_relation(EngineContext* context, RelationBlock* relation);
// The existence lock's blocking routine (argument: the RelationBlock).
int META_relation_existence_blocked(void* relation);

// Loads the relation's definition when it is neither scanned nor dropped,
// under the database's recursive metadata mutex.  A failure leaves the block
// not scanned and propagates.
void META_load_relation(EngineContext* context, RelationBlock* relation);

// The format of that number: cached, else read from its stored descriptors
// (12 bytes each), else an empty format; kept in the relation's vector.
RecordFormat* META_record_format(EngineContext* context, RelationBlock* relation, uint16_t number);
// The current format (cached).
RecordFormat* META_latest_format(EngineContext* context, RelationBlock* relation);

// The offset rounded up to the field's alignment in records: CHAR and
// CSTRING 1, VARCHAR 2, every other type its length but at most 4.
uint32_t META_align_offset(const ValueDescriptor& descriptor, uint32_t offset);

FieldBlock* META_field_of_relation(const RelationBlock* relation, uint16_t id);
// The array description of relation's field (by id when field_id >= 0,
// else by name) into *description -> true, or false when there is no such
// field or it holds no array.  The relation is loaded first.  Installed at
// engine start as the routine put-slice takes a field's arrays from.
bool META_array_field_description(EngineContext* context, RelationBlock* relation, int32_t field_id,
                                  const char* field_name, ArrayDescription* description);
// The relation of id (when relation_id >= 0, else of name), read from the
// catalogue when not yet known, or null.  Installed at engine start as the
// routine put-slice finds the relation of its SDL with.
RelationBlock* META_array_relation(EngineContext* context, int32_t relation_id, const char* relation_name);
// A field block named name at id (the vector grown as needed).
FieldBlock* META_make_field(EngineContext* context, RelationBlock* relation, uint16_t id, std::string_view name);
// -> the field id, or -1 (see the header comment); with a security class,
// only a field of that class matches.
int META_find_field_id(EngineContext* context, RelationBlock* relation, std::string_view name,
                       std::string_view security_class = {});

// The name of index index_id (the engine's id, from 0) of relation
// relation_id (trailing blanks cut), or an empty text when the catalogue
// has none.  The catalogue keeps RDB$INDEX_ID one above the engine's id
// (META_find_index_name, a level up, asks by relation name and that id).
std::string META_index_name_by_id(EngineContext* context, uint16_t relation_id, uint16_t index_id);

// Names without their trailing blanks: a counted copy in the permanent
// pool, the length, a terminated copy into target (at least length + 1
// bytes), and trimming in place.
CountedString* META_counted_copy(EngineContext* context, std::string_view name);
size_t META_name_length(std::string_view name);
void META_copy_trimmed(char* target, std::string_view name);
void META_trim_name(char* name);
// Sets the relation's name (a copy in the permanent pool, trailing blanks cut).
void META_name_relation(EngineContext* context, RelationBlock* relation, std::string_view name);

// The parser's resolver over this cache: relations, their fields and
// loading; procedures, exceptions and generators come from the resolver the
// catalogue requests install (null: none known).
const BlrNameResolver* META_name_resolver();
void META_install_catalogue_names(const BlrNameResolver* names);

// The routine that compiles a system relation's system triggers into its
// lists; the resolver runs it for a relation it finds while that relation
// still carries REL_system_triggers (the first request naming it).  The
// compiler level installs it; without one system triggers stay unloaded.
using SystemTriggerLoader = void (*)(EngineContext* context, RelationBlock* relation);
void META_install_system_trigger_loader(SystemTriggerLoader loader);  // null: none

// Holds the database's recursive metadata mutex, the engine scheduler left
// while waiting for it (made on first use).
class MetadataMutexHold {
public:
    explicit MetadataMutexHold(DatabaseRecord* database);
    // Takes the mutex only when it comes free within wait_ms (0: only when
    // free now or already the thread's), looking again each millisecond
    // outside the scheduler; held() tells whether it was taken, and only a
    // taken mutex is released at the end.
    MetadataMutexHold(DatabaseRecord* database, int32_t wait_ms);
    ~MetadataMutexHold();
    MetadataMutexHold(const MetadataMutexHold&) = delete;
    MetadataMutexHold& operator=(const MetadataMutexHold&) = delete;

    bool held() const { return held_; }

private:
    ReentrantLock* lock_;
    bool held_ = true;
};

}  // namespace Kolvane
