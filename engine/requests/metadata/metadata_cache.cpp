// metadata_cache.cpp: relation blocks, existence locks, loading, formats and
// fields of the metadata cache.
#include "engine/requests/metadata/metadata_cache.h"

#include <atomic>
#include <cstring>
#include <new>

#include "common/memory/scope_guard.h"
#include "common/threads/scheduler.h"
#include "common/threads/thread_support.h"
#include "engine/data/values/stored_descriptor.h"
#include "engine/data/values/value_descriptor.h"
#include "engine/requests/external/external_calls.h"
#include "engine/shared/base/engine_errors.h"
#include "engine/shared/base/engine_lock.h"
#include "engine/shared/objects/relation_vector.h"
#include "engine/storage/versions/version_data.h"

namespace Kolvane {

namespace {

// Finds, confirms, loads and extends the in-memory blocks that describe relations, together with
// their formats and fields. Lookups try the database's relation vector first and ask the installed
// catalogue reader when a block is absent or unconfirmed. An existence lock held on a user
// relation keeps its block confirmed; when another holder needs that lock, the block goes back to
// unconfirmed and the next lookup asks again. Loading runs under the metadata mutex and fills
// fields from the catalogue, while formats are read one number at a time. Names, formats and
// fields come from the permanent pool, since they outlast the request that caused them.
constexpr uint16_t kSystemRelationIdLimit = 32;  // system relations: ids below this

const CatalogueReader& empty_catalogue() {
    static const CatalogueReader reader;
    return reader;
}
const CatalogueReader* g_reader = nullptr;
// Until a reader is installed, lookups go to a default-constructed one, so callers need no null
// test.
const CatalogueReader& catalogue() { return g_reader ? *g_reader : empty_catalogue(); }

BlockPool* permanent_pool(EngineContext* context) { return context->database->permanent_pool; }

// The boundary depends on the on-disk structure: id 100 is a user relation below major version 9
// and a system one from 9 on. Only ids that pass this test are given an existence lock.
bool is_user_relation(const DatabaseRecord* database, uint16_t id) {
    return database->ods_major < 9 ? id > 30 : id > 127;
}

// Prepares the lock without taking it. The block starts out unconfirmed, so the first lookup has
// to take the lock and consult the catalogue.
void make_existence_lock(EngineContext* context, RelationBlock* relation) {
    DatabaseRecord* database = context->database;
    EngineLock* lock = LCK_allocate(permanent_pool(context), LKT_RELATION_EXISTENCE, sizeof(int32_t));
    LCK_set_key(lock, relation->id);
    lock->parent = database->database_lock;
    lock->database = database;
    lock->object = relation;
    lock->blocking_routine = META_relation_existence_blocked;
    relation->existence_lock = lock;
    relation->flags |= REL_existence_unconfirmed | REL_partners_stale;
}

// Takes the existence lock at shared read, waiting; a database without a
// lock manager (no database lock) confirms from the catalogue alone.
void take_existence_lock(EngineContext* context, RelationBlock* relation) {
    EngineLock* lock = relation->existence_lock;
    // A nonzero request_id means the lock is already held, and taking it once is enough.
    if (!lock || lock->request_id || !context->database->database_lock)
        return;
    if (!LCK_take(context, lock, LOCK_MODE_SHARED_READ, 1))
        ERRS_rethrow();
}

void drop_existence_lock(EngineContext* context, RelationBlock* relation) {
    if (relation->existence_lock && relation->existence_lock->request_id)
        LCK_drop(context, relation->existence_lock);
}

// After the catalogue answered for a block locked for confirmation: the
// answer is the block itself, or the block is gone.
void settle_confirmation(EngineContext* context, RelationBlock* confirmed, RelationBlock* answer) {
    if (!confirmed)
        return;
    confirmed->flags &= static_cast<uint16_t>(~REL_existence_unconfirmed);
    // Say block 130 was cached under a name and the catalogue now gives that name to 135: block
    // 130 is marked deleted and its lock dropped, while the caller goes on with 135. A null answer
    // marks the block in the same way.
    if (answer != confirmed) {
        confirmed->flags |= REL_deleted;
        drop_existence_lock(context, confirmed);
    }
}

// A block the catalogue just gave: locked and confirmed.
void confirm_new(EngineContext* context, RelationBlock* relation) {
    if (!(relation->flags & REL_existence_unconfirmed))
        return;
    // The lock comes before the flag is cleared: if taking it raises an error, the block stays
    // unconfirmed and the next lookup tries again.
    take_existence_lock(context, relation);
    relation->flags &= static_cast<uint16_t>(~REL_existence_unconfirmed);
}

bool same_name(const RelationBlock* relation, std::string_view name) {
    return relation->name && relation->name_length == name.size() &&
           std::memcmp(relation->name, name.data(), name.size()) == 0;
}

std::atomic<const BlrNameResolver*> g_catalogue_names{nullptr};
std::atomic<SystemTriggerLoader> g_system_triggers{nullptr};

// A relation a request names gets its system triggers at that first use.
RelationBlock* with_system_triggers(EngineContext* context, RelationBlock* relation) {
    if (relation && (relation->flags & REL_system_triggers))
        if (const SystemTriggerLoader loader = g_system_triggers.load())
            loader(context, relation);
    return relation;
}

// Lets request compilation resolve names through this cache. Relations, fields and functions are
// answered here or by the function lookup; procedures, generators, exceptions and indices are
// passed to the resolver in g_catalogue_names, and without one the answer is null or -1, the same
// as not found.
class MetadataNames : public BlrNameResolver {
public:
    RelationBlock* find_relation(EngineContext* context, std::string_view name) const override {
        return with_system_triggers(context, META_find_relation(context, name));
    }
    RelationBlock* find_relation_by_id(EngineContext* context, uint16_t id) const override {
        return with_system_triggers(context, META_find_relation_by_id(context, id, false));
    }
    void load_relation(EngineContext* context, RelationBlock* relation) const override {
        // System relations are left out: their blocks are usable without the scan that user
        // relations need.
        if (!(relation->flags & REL_system))
            META_load_relation(context, relation);
    }
    int find_field_id(EngineContext* context, RelationBlock* relation, std::string_view name) const override {
        return META_find_field_id(context, relation, name);
    }
    const BlrProcedure* find_procedure(EngineContext* context, std::string_view name) const override {
        const BlrNameResolver* names = g_catalogue_names.load();
        return names ? names->find_procedure(context, name) : nullptr;
    }
    const BlrProcedure* find_procedure_by_id(EngineContext* context, uint16_t id) const override {
        const BlrNameResolver* names = g_catalogue_names.load();
        return names ? names->find_procedure_by_id(context, id) : nullptr;
    }
    int find_procedure_output(EngineContext* context, const BlrProcedure* procedure,
                              std::string_view name) const override {
        const BlrNameResolver* names = g_catalogue_names.load();
        return names ? names->find_procedure_output(context, procedure, name) : -1;
    }
    void* find_function(EngineContext* context, std::string_view name, bool* has_entry) const override {
        FunctionBlock* function = UDF_lookup_function(context, std::string(name).c_str());
        *has_entry = false;
        // One overload with an entry point anywhere in the chain is enough; the caller still
        // receives the first block of the chain.
        for (const FunctionBlock* overload = function; overload; overload = overload->next)
            *has_entry = *has_entry || overload->entry;
        return function;
    }
    bool function_result(EngineContext*, const void* function, ValueDescriptor* result) const override {
        const auto* block = static_cast<const FunctionBlock*>(function);
        // The descriptor sits among the arguments, at the index return_argument names, so it is
        // read from there rather than from a field of its own.
        if (!block)
            return false;
        *result = block->arguments[block->return_argument].descriptor;
        return true;
    }
    int find_generator(EngineContext* context, std::string_view name) const override {
        const BlrNameResolver* names = g_catalogue_names.load();
        return names ? names->find_generator(context, name) : -1;
    }
    int find_exception(EngineContext* context, std::string_view name) const override {
        const BlrNameResolver* names = g_catalogue_names.load();
        return names ? names->find_exception(context, name) : -1;
    }
    int find_index(EngineContext* context, RelationBlock* relation, std::string_view name) const override {
        const BlrNameResolver* names = g_catalogue_names.load();
        return names ? names->find_index(context, relation, name) : -1;
    }
};

RecordFormat* load_format_on_demand(EngineContext* context, RelationBlock* relation, uint16_t number);

}  // namespace

// The storage layer's format loader is set and removed together with the reader, so formats are
// loaded on demand only while there is a catalogue to read them from.
void META_install_catalogue_reader(const CatalogueReader* reader) {
    g_reader = reader;
    REC_install_format_loader(reader ? load_format_on_demand : nullptr);
}

void META_install_catalogue_names(const BlrNameResolver* names) { g_catalogue_names.store(names); }

void META_install_system_trigger_loader(SystemTriggerLoader loader) { g_system_triggers.store(loader); }

namespace {

// The mutex is initialised at first use, and the flag keeps a later call from initialising it
// again while it may be held.
ReentrantLock* metadata_mutex(DatabaseRecord* database) {
    if (!(database->flags & DBB_metadata_mutex)) {
        THR_reentrant_init(&database->metadata_mutex);
        database->flags |= DBB_metadata_mutex;
    }
    return &database->metadata_mutex;
}

}  // namespace

// The engine is given up before waiting, because the thread holding the mutex may need the engine
// to finish; waiting with it held could leave both stuck. Other threads can run in between, so
// callers must test shared state after construction, as META_load_relation does with the flags.
MetadataMutexHold::MetadataMutexHold(DatabaseRecord* database) : lock_(metadata_mutex(database)) {
    const bool in_engine = SCH_thread_holds_engine();
    if (in_engine)
        SCH_release_engine();
    THR_reentrant_lock(lock_);
    if (in_engine)
        SCH_acquire_engine();
}

// Tries once without giving up the engine, then polls about once a millisecond: wait_ms of 50
// means at most 50 further tries, and 0 or less means just the first. The mutex may not be held
// afterwards, and held_ tells which.
MetadataMutexHold::MetadataMutexHold(DatabaseRecord* database, int32_t wait_ms) : lock_(metadata_mutex(database)) {
    held_ = THR_reentrant_try_lock(lock_) == 0;
    if (held_ || wait_ms <= 0)
        return;
    const bool in_engine = SCH_thread_holds_engine();
    if (in_engine)
        SCH_release_engine();
    for (int32_t waited = 0; !held_ && waited < wait_ms; ++waited) {
        THR_sleep_ms(1);
        held_ = THR_reentrant_try_lock(lock_) == 0;
    }
    if (in_engine)
        SCH_acquire_engine();
}

MetadataMutexHold::~MetadataMutexHold() {
    // A timed attempt can end without the mutex, and unlocking one that was not obtained would be
    // an error.
    if (held_)
        THR_reentrant_unlock(lock_);
}

std::string META_index_name_by_id(EngineContext* context, uint16_t relation_id, uint16_t index_id) {
    std::string name;
    // The catalogue numbers indices from 1 and the caller from 0, so index 0 is asked for as 1. No
    // name found gives an empty string.
    if (!catalogue().index_name(context, relation_id, static_cast<uint16_t>(index_id + 1), &name))
        return {};
    name.resize(META_name_length(name));
    return name;
}

RelationBlock* META_relation_block(EngineContext* context, uint16_t id) {
    DatabaseRecord* database = context->database;
    RelationBlock* slot = REL_relation_slot(database, id);
    // Testing for an existing lock makes repeated calls cheap and keeps a held lock from being
    // replaced by a fresh one.
    if (is_user_relation(database, id) && !slot->existence_lock)
        make_existence_lock(context, slot);
    return slot;
}

// The block points at a copy in the permanent pool, so the caller's buffer may go away. Trailing
// blanks are not counted, and the extra byte holds the terminator.
void META_name_relation(EngineContext* context, RelationBlock* relation, std::string_view name) {
    const size_t length = META_name_length(name);
    auto* copy = static_cast<char*>(permanent_pool(context)->allocate(length + 1, 0));
    META_copy_trimmed(copy, name.substr(0, length));
    relation->name = copy;
    relation->name_length = static_cast<uint16_t>(length);
}

// Searches the cached blocks, then the catalogue. A match that is confirmed is returned at once;
// an unconfirmed one is locked first and then compared with the block of the id the catalogue
// gives for the name.
RelationBlock* META_find_relation(EngineContext* context, std::string_view given) {
    const std::string_view name = given.substr(0, META_name_length(given));
    RelationVector* vector = context->database->relations;
    RelationBlock* confirmed = nullptr;
    for (uint32_t i = 0; vector && i < vector->count; ++i) {
        RelationBlock* relation = vector->relations[i];
        if (!relation || !same_name(relation, name) || (relation->flags & REL_deleted))
            continue;
        // A user relation's cached name counts only once its load is complete; until then the
        // catalogue decides. System relations match without being scanned.
        if (!(relation->flags & REL_system) &&
            (!(relation->flags & REL_scanned) || (relation->flags & REL_being_loaded)))
            continue;
        if (!(relation->flags & REL_existence_unconfirmed))
            return relation;
        // The lock is taken before the catalogue is read, so the answer is obtained while the lock
        // protects it.
        take_existence_lock(context, relation);
        confirmed = relation;
        break;
    }
    uint16_t id = 0;
    RelationBlock* answer = nullptr;
    if (catalogue().relation_id_by_name(context, name, &id)) {
        answer = META_relation_block(context, id);
        if (!answer->name)
            META_name_relation(context, answer, name);
    }
    settle_confirmation(context, confirmed, answer);
    // A block other than the one locked above still needs its own lock and confirmation; the one
    // just settled has both.
    if (answer && answer != confirmed)
        confirm_new(context, answer);
    return answer;
}

// Answers from the cache when the block is confirmed, otherwise locks it and asks the catalogue
// for its name. With return_dropped, a block already marked deleted is returned as well; a
// relation found missing during this call gives null.
RelationBlock* META_find_relation_by_id(EngineContext* context, uint16_t id, bool return_dropped) {
    RelationVector* vector = context->database->relations;
    RelationBlock* cached = vector && id < vector->count ? vector->relations[id] : nullptr;
    // For these low ids the catalogue is not consulted: the answer is the cached block, or null if
    // none was made.
    if (id < kSystemRelationIdLimit)
        return cached;
    // The page lists read at open make blocks of their own, with neither an
    // existence lock nor the stale mark on their foreign-key pairings: such
    // a block is confirmed from the catalogue as a new one is.
    if (cached && !cached->existence_lock && is_user_relation(context->database, id))
        make_existence_lock(context, cached);
    if (cached && (cached->flags & REL_deleted))
        return return_dropped ? cached : nullptr;
    if (cached && !(cached->flags & REL_existence_unconfirmed))
        return cached;
    if (cached)
        take_existence_lock(context, cached);
    std::string name;
    if (!catalogue().relation_name_by_id(context, id, &name)) {
        // Marks the cached block deleted and drops its lock, so later lookups stop at the
        // REL_deleted test instead of asking again.
        settle_confirmation(context, cached, nullptr);
        return nullptr;
    }
    RelationBlock* relation = cached ? cached : META_relation_block(context, id);
    // A block made from the page lists may have no name yet; one that is there is kept.
    if (!relation->name)
        META_name_relation(context, relation, name);
    if (cached)
        settle_confirmation(context, cached, cached);
    else
        confirm_new(context, relation);
    return relation;
}

// Only the first holder checks that the relation still exists. Later ones can rely on that,
// because a nonzero count makes the blocking routine keep the lock.
bool META_hold_relation(EngineContext* context, RelationBlock* relation) {
    // The count goes up before the lookup, which can wait for the lock: a blocking request
    // arriving meanwhile then sees the relation in use. A failed lookup takes the count back.
    if (relation->use_count++ == 0 && !(relation->flags & REL_system)) {
        if (!META_find_relation_by_id(context, relation->id, false)) {
            --relation->use_count;
            return false;
        }
    }
    return true;
}

void META_release_relation(EngineContext*, RelationBlock* relation) {
    if (relation->use_count)
        --relation->use_count;
    // The last holder to leave triggers the request that META_relation_existence_blocked put off
    // while the count was nonzero, so the lock can now be given up.
    if (!relation->use_count && (relation->flags & REL_blocking) && relation->existence_lock)
        LCK_repost_ast(relation->existence_lock);
}

// Called when another holder wants the existence lock. A relation in use only notes the request in
// REL_blocking, and META_release_relation posts it again later; an unused one gives up the lock
// now.
int META_relation_existence_blocked(void* argument) {
    auto* relation = static_cast<RelationBlock*>(argument);
    BlockingRoutineContext routine;
    if (relation->use_count) {
        relation->flags |= REL_blocking;
        return 0;
    }
    EngineLock* lock = relation->existence_lock;
    EngineContext* context = routine.enter(lock);
    relation->flags &= static_cast<uint16_t>(~REL_blocking);
    // Once the lock is gone the relation may be changed or dropped elsewhere, so the block and its
    // foreign-key pairings are marked as needing a fresh look before they are used.
    relation->flags |= REL_existence_unconfirmed | REL_partners_stale;
    LCK_drop(context, lock);
    return 0;
}

void META_load_relation(EngineContext* context, RelationBlock* relation) {
    // The hold comes before the flags are tested: a thread that waited here while another loaded
    // the relation finds REL_scanned set and leaves.
    MetadataMutexHold hold(context->database);
    // Being loaded under the held (recursive) mutex means this thread is
    // inside the load: an expression of the relation that names one of
    // its own fields (a computed column) reads the fields made so far.
    if (relation->flags & (REL_scanned | REL_deleted | REL_being_loaded))
        return;
    // These two flags are taken off for the load and put back only if it fails, so that a retry
    // starts from the same state. After a successful load they hold whatever the load itself set.
    const uint16_t remembered = relation->flags & (REL_record_dependencies | REL_system_triggers);
    relation->flags &= static_cast<uint16_t>(~remembered);
    relation->flags |= REL_being_loaded;
    BlockPool* default_pool = context->default_pool;
    // Whatever the load allocates from the default pool becomes part of the cached block, so it
    // must come from the pool that outlives the request.
    context->default_pool = permanent_pool(context);
    // Runs if the load throws: the block returns to unscanned, so a later call loads it again, and
    // the caller gets its own default pool back.
    auto undo = make_scope_guard([&] {
        relation->flags &= static_cast<uint16_t>(~(REL_scanned | REL_being_loaded));
        relation->flags |= remembered;
        context->default_pool = default_pool;
    });
    catalogue().load_relation(context, relation);
    relation->flags |= REL_scanned;
    undo.dismiss();
    relation->flags &= static_cast<uint16_t>(~REL_being_loaded);
    context->default_pool = default_pool;
    // Forgets the cached pointer, because the load may have changed the current format number;
    // META_latest_format looks it up again.
    relation->current_format = nullptr;
}

namespace {

// A format of count descriptors in the permanent pool, zeroed.
RecordFormat* allocate_format(EngineContext* context, uint16_t count, uint16_t number) {
    const size_t size = sizeof(RecordFormat) + (count ? count : 1) * sizeof(ValueDescriptor);
    void* memory = permanent_pool(context)->allocate(size, META_record_format_type);
    std::memset(memory, 0, size);
    auto* format = new (memory) RecordFormat();
    format->count = count;
    format->version = number;
    format->fields = reinterpret_cast<ValueDescriptor*>(static_cast<uint8_t*>(memory) + sizeof(RecordFormat));
    return format;
}

// The format described by a stored descriptor blob (12 bytes a field).
RecordFormat* format_from_blob(EngineContext* context, const std::vector<uint8_t>& blob, uint16_t number) {
    // A blob of 36 bytes gives 3 fields; an empty one gives a format with no fields and length 0.
    const uint16_t count = static_cast<uint16_t>(blob.size() / kStoredDescriptorSize);
    RecordFormat* format = allocate_format(context, count, number);
    uint32_t length = 0;
    for (uint16_t i = 0; i < count; ++i) {
        const StoredDescriptor stored = CONV_decode_descriptor(blob.data() + i * kStoredDescriptorSize);
        new (&format->fields[i]) ValueDescriptor(CONV_descriptor_from_stored(stored, nullptr));
        // The record length is the end of the last field with a nonzero offset: fields of 4 bytes
        // at offset 4 and 20 bytes at offset 8 give 28. Fields with offset 0 leave it unchanged.
        if (stored.offset)
            length = stored.offset + stored.length;
    }
    // The length field has 16 bits, so a larger sum is capped rather than wrapped.
    format->length = static_cast<uint16_t>(length > UINT16_MAX ? UINT16_MAX : length);
    return format;
}

// A copy of a format under another number (each slot of a relation's
// format vector owns its format).
RecordFormat* copy_format(EngineContext* context, const RecordFormat& source, uint16_t number) {
    RecordFormat* format = allocate_format(context, source.count, number);
    format->length = source.length;
    for (uint16_t i = 0; i < source.count; ++i)
        new (&format->fields[i]) ValueDescriptor(source.fields[i]);
    return format;
}

// Puts format at its number in the relation's vector, grown as needed.
RecordFormat* enter_format(EngineContext* context, RelationBlock* relation, uint16_t number, RecordFormat* format) {
    // Entering number 3 in a vector of 1 makes a vector of 4 with slots 1 and 2 null, which
    // readers take as not loaded yet. The formats themselves do not move, so pointers to them stay
    // valid.
    if (number >= relation->format_count) {
        const uint16_t slots = static_cast<uint16_t>(number + 1);
        BlockPool* pool = permanent_pool(context);
        auto** vector = static_cast<RecordFormat**>(pool->allocate(slots * sizeof(RecordFormat*), 0));
        std::memset(vector, 0, slots * sizeof(RecordFormat*));
        if (relation->format_count)
            std::memcpy(vector, relation->formats, relation->format_count * sizeof(RecordFormat*));
        relation->formats = vector;
        relation->format_count = slots;
    }
    relation->formats[number] = format;
    return format;
}

// How deep this thread is in reading stored formats: reading one reads
// rows of the formats' own relation, whose format may not be known yet.
thread_local int t_format_reads = 0;

// The storage layer's loader: a format not in memory is read from the
// catalogue; a system relation that has no stored row for it (or whose
// formats are being read already) uses its built-in layout, which every
// record of it has.
RecordFormat* load_format_on_demand(EngineContext* context, RelationBlock* relation, uint16_t number) {
    const bool system = (relation->flags & REL_system) != 0;
    std::vector<uint8_t> blob;
    bool stored = false;
    // Stops endless recursion. Reading a user relation's format reads rows of a system relation;
    // if that one's format is missing too, this function is entered again with the counter at 1,
    // skips the catalogue and falls back to format 0.
    if (!system || t_format_reads == 0) {
        ++t_format_reads;
        // The guard lowers the counter even when the read throws; otherwise the thread would skip
        // the catalogue for system relations from then on.
        auto done = make_scope_guard([] { --t_format_reads; });
        stored = catalogue().format_descriptor(context, relation->id, number, &blob);
    }
    // The read may have let another thread load it meanwhile.
    if (number < relation->format_count && relation->formats[number])
        return relation->formats[number];
    if (stored)
        return enter_format(context, relation, number, format_from_blob(context, blob, number));
    // Format 0 is copied under the requested number, so the next request for it is answered from
    // the vector.
    if (system && relation->format_count && relation->formats[0])
        return enter_format(context, relation, number, copy_format(context, *relation->formats[0], number));
    return nullptr;
}

}  // namespace

// Unlike the on-demand loader, this does not look at whether the catalogue had the format: a blob
// left empty becomes a format without fields and is entered like any other, so the result is not
// null.
RecordFormat* META_record_format(EngineContext* context, RelationBlock* relation, uint16_t number) {
    if (number < relation->format_count && relation->formats[number])
        return relation->formats[number];
    std::vector<uint8_t> blob;
    catalogue().format_descriptor(context, relation->id, number, &blob);
    return enter_format(context, relation, number, format_from_blob(context, blob, number));
}

RecordFormat* META_latest_format(EngineContext* context, RelationBlock* relation) {
    // The pointer is resolved once and reused until META_load_relation clears it.
    if (!relation->current_format)
        relation->current_format = META_record_format(context, relation, relation->current_format_number);
    return relation->current_format;
}

// Rounds offset up to the type's alignment: from 5, a 4-byte value goes to 8 and a varying string
// to 6, while plain characters stay at 5. Values of more than 4 bytes align to 4 as well.
uint32_t META_align_offset(const ValueDescriptor& descriptor, uint32_t offset) {
    uint32_t align;
    if (descriptor.dtype == DT_CHAR || descriptor.dtype == DT_CSTRING)
        align = 1;
    else if (descriptor.dtype == DT_VARCHAR)
        align = 2;
    else
        align = descriptor.length < 4 ? (descriptor.length ? descriptor.length : 1) : 4;
    // Dividing and multiplying also works where the alignment is no power of two: a 3-byte value
    // at offset 4 moves to 6. The choice above turns a length of 0 into 1, which keeps this from
    // dividing by zero.
    return (offset + align - 1) / align * align;
}

// Null means either an id beyond the vector or a slot in it without a field, so callers need only
// one test.
FieldBlock* META_field_of_relation(const RelationBlock* relation, uint16_t id) {
    if (!relation->fields || id >= relation->field_count)
        return nullptr;
    return relation->fields[id];
}

// Copies the array description of a field chosen by id or, when the id is negative, by name. The
// relation is loaded first, because its field vector may be empty before that.
bool META_array_field_description(EngineContext* context, RelationBlock* relation, int32_t field_id,
                                  const char* field_name, ArrayDescription* description) {
    META_load_relation(context, relation);
    if (field_id < 0)
        field_id = field_name ? META_find_field_id(context, relation, field_name) : -1;
    const FieldBlock* field = field_id >= 0 ? META_field_of_relation(relation, static_cast<uint16_t>(field_id)) : nullptr;
    if (!field || !field->array)
        return false;
    const auto* held = static_cast<const ArrayDescription*>(field->array);
    // The length comes from the held description and decides how much is copied, so it must cover
    // at least one dimension and must not exceed the caller's structure.
    if (held->length < ARRAY_description_length(1) || held->length > sizeof(ArrayDescription))
        return false;
    *description = ArrayDescription{};
    // Only the held part is copied; the remaining dimensions keep the default values assigned just
    // before.
    std::memcpy(description, held, held->length);
    return true;
}

RelationBlock* META_array_relation(EngineContext* context, int32_t relation_id, const char* relation_name) {
    // An id of 0 or more takes precedence over the name. One above 65535 gives null, as narrowing
    // it would address another relation.
    if (relation_id >= 0)
        return relation_id <= UINT16_MAX ? META_find_relation_by_id(context, static_cast<uint16_t>(relation_id), false)
                                         : nullptr;
    return relation_name ? META_find_relation(context, relation_name) : nullptr;
}

// Makes a field at the given id and puts it in the relation's vector, in place of any field
// already there. The vector grows to id + 1 slots and the new gaps are null, so code walking it
// has to test each entry.
FieldBlock* META_make_field(EngineContext* context, RelationBlock* relation, uint16_t id, std::string_view name) {
    BlockPool* pool = permanent_pool(context);
    if (id >= relation->field_count) {
        const uint16_t count = static_cast<uint16_t>(id + 1);
        auto** vector = static_cast<FieldBlock**>(pool->allocate(count * sizeof(FieldBlock*), 0));
        std::memset(vector, 0, count * sizeof(FieldBlock*));
        // Only the pointers are copied, so field blocks handed out earlier remain valid after the
        // vector has grown.
        if (relation->field_count)
            std::memcpy(vector, relation->fields, relation->field_count * sizeof(FieldBlock*));
        relation->fields = vector;
        relation->field_count = count;
    }
    // The length is kept in 8 bits, which limits a name to 255 bytes.
    const size_t length = META_name_length(name) > 255 ? 255 : META_name_length(name);
    // The name's text lies directly behind the block in the same allocation and lives exactly as
    // long as the block.
    void* memory = pool->allocate(sizeof(FieldBlock) + length + 1, META_field_block_type);
    auto* field = new (memory) FieldBlock();
    char* text = static_cast<char*>(memory) + sizeof(FieldBlock);
    META_copy_trimmed(text, name.substr(0, length));
    field->name = text;
    field->name_length = static_cast<uint8_t>(length);
    relation->fields[id] = field;
    return field;
}

// Looks through the fields in memory, then asks the catalogue. A nonempty security_class must
// match too, and a field without a class does not match one. The result is -1 when nothing fits;
// an id found in the catalogue may have no slot in the field vector yet.
int META_find_field_id(EngineContext* context, RelationBlock* relation, std::string_view given,
                       std::string_view security_class) {
    const std::string_view name = given.substr(0, META_name_length(given));
    for (uint16_t id = 0; relation->fields && id < relation->field_count; ++id) {
        const FieldBlock* field = relation->fields[id];
        if (!field || field->name_length != name.size() || std::memcmp(field->name, name.data(), name.size()) != 0)
            continue;
        if (!security_class.empty() &&
            (!field->security_class || std::string_view(field->security_class) != security_class))
            continue;
        return id;
    }
    // The catalogue lookup needs a named relation, so an unnamed block is answered from memory
    // alone.
    if (!relation->name)
        return -1;
    uint16_t id = 0;
    std::string field_class;
    if (!catalogue().relation_field(context, relation, name, &id, &field_class))
        return -1;
    if (!security_class.empty() && field_class != security_class)
        return -1;
    return id;
}

// The copy lives in the permanent pool, so cached blocks can keep pointing to it after the request
// ends.
CountedString* META_counted_copy(EngineContext* context, std::string_view name) {
    const std::string_view trimmed = name.substr(0, META_name_length(name));
    void* memory = permanent_pool(context)->allocate(CountedString::bytes_for(trimmed.size()), 0);
    return CountedString::place(memory, trimmed);
}

// Names are padded with blanks or zero bytes, and both are cut from the end only: "AB C  " has
// length 4, and a name of blanks alone has length 0.
size_t META_name_length(std::string_view name) {
    size_t length = name.size();
    while (length && (name[length - 1] == ' ' || name[length - 1] == '\0'))
        --length;
    return length;
}

// The target needs room for the trimmed length plus one byte for the terminator.
void META_copy_trimmed(char* target, std::string_view name) {
    const size_t length = META_name_length(name);
    std::memcpy(target, name.data(), length);
    target[length] = '\0';
}

// Works in place on a zero-terminated name, whose buffer must be writable.
void META_trim_name(char* name) { name[META_name_length(name)] = '\0'; }

// The resolver holds no state of its own, so one shared instance serves all callers, and it stays
// valid when another catalogue resolver is installed.
const BlrNameResolver* META_name_resolver() {
    static const MetadataNames names;
    return &names;
}

}  // namespace Kolvane
