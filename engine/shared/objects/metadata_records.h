// metadata_records.h: the metadata cache's records that the storage layer
// reads and writes too: RelationBlock (one per relation of an open database)
// and RecordFormat.  Header-only, like engine_records.h: the storage layer
// includes it but never links the request layer.
#pragma once

// The storage layer keeps the page lists, record versions and existence
// fields; the request layer's metadata cache adds the definition (fields,
// formats' descriptors, view) with the code that uses them.

#include <cstdint>

#include "engine/shared/objects/engine_records.h"

namespace Kolvane {

struct PageNumberVector;   // data_page.h
struct RecordBuffer;       // record_access.h
struct NumberBitmap;       // number_bitmap.h
struct ValueDescriptor;    // a field's descriptor (values)
struct TreeNode;           // a parsed expression (engine/requests/blr)
struct IndexExistenceLock; // existence_locks.h (engine/requests/compiler)
struct IndexBlock;         // index_blocks.h (engine/storage/index)

// Items of a relation's run-time field description (RDB$RUNTIME): the DDL
// level writes them, the catalogue reader reads them.
enum class RuntimeItem : uint8_t {
    field_id = 0,
    field_name = 1,
    view_context = 2,
    base_field = 3,
    computed = 4,
    missing_value = 5,
    default_value = 6,
    validation = 7,
    security_class = 8,
    trigger_name = 9,
    dimensions = 10,
    array_description = 11,
    not_null = 21,
};
struct KEX_REQ;            // a compiled request (engine/requests/compiler)
struct RelationBlock;
struct ExternalFile;       // external_tables.h (engine/requests/external)

// Block types.
inline constexpr int16_t META_relation_block_type = 9;
inline constexpr int16_t META_record_format_type = 10;

// RelationBlock flags.
inline constexpr uint16_t REL_scanned = 0x1;
inline constexpr uint16_t REL_system = 0x2;
inline constexpr uint16_t REL_deleted = 0x4;
inline constexpr uint16_t REL_record_dependencies = 0x8;   // record the view's dependencies at the next load
inline constexpr uint16_t REL_force_load = 0x10;            // load even for internal requests
inline constexpr uint16_t REL_existence_unconfirmed = 0x20;
inline constexpr uint16_t REL_blocking = 0x40;              // the lock goes when the last use ends
inline constexpr uint16_t REL_system_triggers = 0x80;       // system triggers not yet loaded
inline constexpr uint16_t REL_flag_bit0 = 0x100;            // bit 0 of RDB$FLAGS
inline constexpr uint16_t REL_partners_stale = 0x200;       // foreign-key partners must be reloaded
inline constexpr uint16_t REL_being_loaded = 0x400;         // being loaded, or to be reloaded
inline constexpr uint16_t REL_loading_system_triggers = 0x800;
inline constexpr uint16_t REL_being_dropped = 0x1000;          // its drop is committing

inline constexpr int16_t META_field_block_type = 30;

// One field of a relation: its name (stored right behind the block) and the
// parsed expressions of its run-time description (null when it has none).
struct FieldBlock {
    TreeNode* validation = nullptr;
    TreeNode* validation2 = nullptr;      // the second validation expression
    TreeNode* missing_value = nullptr;
    TreeNode* computed = nullptr;
    TreeNode* base_field = nullptr;       // a view column's field of its view context
    TreeNode* default_value = nullptr;
    const char* security_class = nullptr;
    void* array = nullptr;                // array description
    const char* name = nullptr;
    uint8_t name_length = 0;
};

// The layout of one version of a relation's records.
struct RecordFormat {
    uint16_t length = 0;          // bytes of a whole record
    uint16_t count = 0;           // fields
    uint16_t version = 0;         // format number
    // count descriptors, each address holding the field's offset in the
    // record (null: the fields are not known; garbage collection then finds
    // no blobs in the record).  The record opens with its null bits.
    ValueDescriptor* fields = nullptr;
};

// One trigger of a relation: its BLR (none for a system trigger, which is
// compiled when the relation is first used), its compiled request (made on
// first use), and what it is.
inline constexpr uint16_t kTriggerNoAccessChecks = 0x2;  // runs without access checks

struct TriggerEntry {
    CountedString* blr = nullptr;
    KEX_REQ* request = nullptr;
    uint8_t compiling = 0;        // a compilation of it is under way
    uint8_t system = 0;           // a system trigger
    uint16_t flags = 0;           // kTriggerNoAccessChecks
    RelationBlock* relation = nullptr;
    CountedString* name = nullptr;
};

// A relation's triggers of one action and time, in the order they were
// bound (the order they fire in).  Entries live in the list's pool.
struct TriggerList {
    uint32_t count = 0;
    uint32_t capacity = 0;
    TriggerEntry* entries = nullptr;
    BlockPool* pool = nullptr;
};

// One context of a view's definition (a row of its RDB$VIEW_RELATIONS).
struct ViewContext {
    ViewContext* next = nullptr;
    CountedString* context_name = nullptr;
    CountedString* relation_name = nullptr;
    uint16_t context = 0;
};

// One pairing of a foreign-key index with the primary or unique index it
// refers to, as one of the two relations sees it.
struct KeyPartner {
    uint8_t index_id = 0;           // the index of this relation
    uint8_t partner_index = 0;      // the index at the other end
    uint16_t partner_relation = 0;  // the relation at the other end

    bool operator==(const KeyPartner&) const = default;
};

// A relation's pairings of one direction (entries in the database's
// permanent pool, replaced as a whole when they are read again).
struct KeyPartnerList {
    uint16_t count = 0;
    KeyPartner* entries = nullptr;
};

struct RelationBlock {
    uint16_t id = 0;
    uint16_t flags = 0;                      // REL_*
    uint16_t current_format_number = 0;
    uint16_t name_length = 0;
    char* name = nullptr;                    // in the database's permanent pool
    RecordFormat* current_format = nullptr;
    RecordFormat** formats = nullptr;        // by format number
    uint16_t format_count = 0;
    // ---- definition (metadata cache) ----
    FieldBlock** fields = nullptr;           // by field id, holes allowed
    uint16_t field_count = 0;
    const char* owner_name = nullptr;
    const char* security_class = nullptr;
    const char* default_class = nullptr;
    TreeNode* view_rse = nullptr;            // the record selection of a view
    ViewContext* view_contexts = nullptr;    // its contexts, in context order
    ExternalFile* external_file = nullptr;   // the file its rows live in (RDB$EXTERNAL_FILE), or null
    // The triggers, one list per action and time (null: none).
    TriggerList* pre_erase = nullptr;
    TriggerList* post_erase = nullptr;
    TriggerList* pre_modify = nullptr;
    TriggerList* post_modify = nullptr;
    TriggerList* pre_store = nullptr;
    TriggerList* post_store = nullptr;
    // The foreign keys as the catalogue pairs them (REL_partners_stale: to
    // be read again before use): the foreign keys of any relation that
    // refer to a unique index here, and the foreign keys here with the
    // indices they refer to.
    KeyPartnerList referring_keys;
    KeyPartnerList referenced_keys;
    // ---- page lists (kept by the storage layer) ----
    PageNumberVector* pointer_pages = nullptr;  // pointer page numbers by sequence
    int32_t index_root = 0;                  // index root page (0: not known)
    int32_t data_page_count = 0;             // cached; 0 = not counted
    int32_t lowest_free_slot_pointer = 0;    // lowest pointer page with a free slot
    int32_t lowest_room_pointer = 0;         // lowest pointer page that may have room
    uint32_t scan_count = 0;                 // large scans started over the relation
    // The room left on the data page the last record was stored on, as
    // counted right after that store (DPG_store), while the page's buffer
    // still holds it unchanged (its change sequence): the next store there
    // takes it without counting the page's lines again.
    struct StoreRoom {
        const void* buffer = nullptr;  // the PageBuffer (null: nothing kept)
        int32_t page = 0;
        uint32_t sequence = 0;
        uint32_t used = 0;             // bytes in use, lines and reserve included
        uint32_t lowest = 0;           // offset of the lowest record
        bool reserve = false;          // counted with the reserve for back versions
    } store_room;
    // The data page the last store found room on by searching the pointer
    // pages, while the pointer page it was found through stays unchanged
    // (its change sequence) and the search still starts there: the search
    // would come to the same slot first, so the next store goes to that
    // page without fetching the pointer page.
    struct StorePage {
        int32_t pointer_page = 0;      // the pointer page (0: nothing kept)
        uint32_t pointer_change = 0;   // its change sequence then
        int32_t pointer_sequence = 0;  // its sequence: the search started on it
        int32_t data_page = 0;         // the page in the slot the search came to first
        uint16_t slot = 0;             // that slot
    } store_page;
    // The index root page as last seen with no index in use or being built,
    // and its change sequence then: while it stays unchanged, a change of a
    // record has no index key to make and the page is not fetched.
    struct NoIndex {
        int32_t root = 0;              // 0: nothing known
        uint32_t change = 0;
    } no_index;
    // ---- record versions ----
    RecordBuffer** gc_buffers = nullptr;     // scratch buffers of garbage collection
    uint16_t gc_buffer_count = 0;
    NumberBitmap* garbage = nullptr;         // data page sequences noted as holding garbage
    // ---- existence ----
    uint16_t use_count = 0;
    EngineLock* existence_lock = nullptr;
    IndexExistenceLock* index_locks = nullptr;  // of the indices requests use
    IndexBlock* index_blocks = nullptr;         // the indices signalled before a drop
};

// The database's relations by id.
struct RelationVector {
    uint32_t count = 0;
    RelationBlock** relations = nullptr;     // count slots, null = no block yet
};

}  // namespace Kolvane
