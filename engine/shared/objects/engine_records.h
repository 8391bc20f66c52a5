// engine_records.h: the engine context (the ThreadContext of kind 3 that
// every engine call pushes), the DatabaseRecord of one open database and the
// AttachmentRecord of one attachment.  Header-only: the storage layer below
// the entry points reads and writes these records too.
#pragma once

// Ownership and lifetimes:
//   - EngineContext: a local of the entry point (zero-filled, then
//     ENG_enter_context); lives for exactly one call into the engine, nested
//     engine work included.  It never owns the records it points at.
//   - DatabaseRecord: from the first attach or create of its file until its
//     last attachment leaves; its pools own everything cached for it.
//   - AttachmentRecord: from attach or create until detach, drop or purge;
//     made zero-filled in the database's permanent pool.
// Fields whose types belong to the modules above (page cache, transactions,
// locks, metadata) are pointers to types declared here only by name; their
// owners define them.  A field joins a record with the code that uses it.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string_view>

#include "common/memory/memory_pool.h"
#include "common/threads/priority_records.h"
#include "common/threads/sync_event.h"
#include "common/threads/thread_support.h"
#include "engine/shared/objects/in_use_list.h"
#include "engine/shared/objects/status_string_area.h"
#include "qvapi.h"

namespace Kolvane {

struct AttachmentRecord;
struct SecurityClass;       // a security class evaluated for an attachment (entry layer)
struct UserIdentity;        // the attached user (below)
struct KEX_REQ;             // a compiled request (engine/requests/compiler)
struct BlobFilter;          // a blob filter found for a database (engine/requests/catalogue)
struct CharsetVector;       // the character-set cache of a database
struct DatabaseRecord;

// Defined by the modules that own them.
struct DatabaseFile;        // one file of a database's file chain
struct EngineLock;          // the engine's lock block
struct EngineSymbolTable;   // the symbol table of a database
struct EngineWaitEntry;     // one thread waiting in an EngineWaitQueue
struct PageCacheControl;    // the page cache of one database
struct PageNumberVector;    // page-number lists (inventory pages, generator pages)
struct PageSpaceControl;    // page-space constants of a database
struct ShadowBlock;         // one shadow of a database (storage/shadows)
struct RecordOperationCounters;  // record operations by kind and relation (version_data.h)
struct RelationVector;      // RelationBlock pointers by relation id
struct ProcedureVector;     // ProcedureBlock pointers by procedure id (the procedure cache's)
struct SortHandle;          // one open sort
struct TransactionRecord;   // one transaction
struct TransactionInventory;  // state cache and precommitted numbers of a database
struct BlobWriterList;        // writers of recently stored blobs (storage/blobs/blob_writers.h)

// ---------------------------------------------------------------------------
// Counted strings: a u16 length and then the text; the text is followed by a
// NUL when made by CountedString::place (the length never counts it).

// An engine handle: a 32-bit entry of the engine's handle table (kind and
// generation, engine/entry/context/engine_handles.h); 0 is no handle.
using EngineHandle = uint32_t;

struct CountedString {
    uint16_t length = 0;

    char* text() { return reinterpret_cast<char*>(this) + sizeof(CountedString); }
    const char* text() const { return reinterpret_cast<const char*>(this) + sizeof(CountedString); }
    std::string_view view() const { return {text(), length}; }

    // Bytes a counted string of length bytes takes, its NUL included.
    static constexpr size_t bytes_for(size_t length) { return sizeof(CountedString) + length + 1; }

    // Builds a counted string of text (cut to 65535 bytes) in storage of at
    // least bytes_for(text.size()) bytes.
    static CountedString* place(void* storage, std::string_view text) {
        auto* counted = static_cast<CountedString*>(storage);
        const size_t length = text.size() < UINT16_MAX ? text.size() : UINT16_MAX;
        counted->length = static_cast<uint16_t>(length);
        if (length)
            std::memcpy(counted->text(), text.data(), length);
        counted->text()[length] = '\0';
        return counted;
    }
};
static_assert(sizeof(CountedString) == 2);

// The text of a counted string that may be null (empty then).
inline std::string_view ENG_counted_view(const CountedString* counted) {
    return counted ? counted->view() : std::string_view{};
}

// ---------------------------------------------------------------------------
// A waiting-thread queue: the threads of other attachments of this process
// that wait inside the engine scheduler for one engine lock.  Only touched
// inside the scheduler; its entries live on the waiting threads' stacks and
// are made and unlinked by ENG_wait_on_queue and ENG_wake_queue.

struct EngineWaitQueue {
    EngineWaitEntry* first = nullptr;  // oldest waiter first; null: nobody waits
};

// ---------------------------------------------------------------------------
// The head of a compiled request: the part of it (the request layer's
// request derives from it) that the layers below read and write.

struct EngineRequestHead {
    uint32_t flags = 0;      // REQ_flag_*
    int64_t start_time = 0;  // C time value of the request's start; 0: not set
};

inline constexpr uint32_t REQ_flag_aborted = 0x40;
inline constexpr uint32_t REQ_flag_uncancellable = 0x80;  // the reschedule point never cancels it
inline constexpr uint32_t REQ_flag_warning = 0x100;       // a warning was posted for it
inline constexpr uint32_t REQ_flag_system = 0x400;        // a system trigger's request
inline constexpr uint32_t REQ_flag_row_count = 0x800;
inline constexpr uint32_t REQ_flag_ignore_access = 0x40000;
inline constexpr uint32_t REQ_flag_blr_v4 = 0x400000;     // compiled from BLR version 4 (older forms)

// ---------------------------------------------------------------------------
// DatabaseRecord

// flags
inline constexpr uint32_t DBB_damaged_tolerated = 0x2;
inline constexpr uint32_t DBB_bugchecked = 0x8;          // no page may be written any more
inline constexpr uint32_t DBB_gc_running = 0x10;
inline constexpr uint32_t DBB_gc_active = 0x20;
inline constexpr uint32_t DBB_gc_pending = 0x40;
inline constexpr uint32_t DBB_forced_writes = 0x80;
inline constexpr uint32_t DBB_no_reserve = 0x100;
inline constexpr uint32_t DBB_read_only_file = 0x200;     // opened from a file that cannot be written
inline constexpr uint32_t DBB_exclusive_pending = 0x400;  // exclusive use in progress
inline constexpr uint32_t DBB_shared_read = 0x800;        // shared-read attach
inline constexpr uint32_t DBB_sql_dialect_3 = 0x1000;
inline constexpr uint32_t DBB_read_only = 0x2000;         // no triggers are loaded
inline constexpr uint32_t DBB_closing = 0x8000;
inline constexpr uint32_t DBB_owner_registered = 0x10000;
inline constexpr uint32_t DBB_metadata_mutex = 0x20000;   // the metadata mutex was created
inline constexpr uint32_t DBB_sweep_running = 0x40000;
inline constexpr uint32_t DBB_security_database = 0x80000;
inline constexpr uint32_t DBB_write_error = 0x200000;
inline constexpr uint32_t DBB_attach_in_progress = 0x400000;

// state (the second flags word)
inline constexpr uint32_t DBB_state_blocking = 0x1;         // a blocking request is pending
inline constexpr uint32_t DBB_state_shadow_refresh = 0x2;   // the shadow list must be refreshed
inline constexpr uint32_t DBB_state_locks_real = 0x4;       // another process asked for the database lock
inline constexpr uint32_t DBB_state_shut = 0x8;
inline constexpr uint32_t DBB_state_pending_attach = 0x10;  // shutdown pending: no new attachments
inline constexpr uint32_t DBB_state_pending_txn = 0x20;     // shutdown pending: no new transactions
inline constexpr uint32_t DBB_state_pending_forced = 0x40;  // forced shutdown pending
inline constexpr uint32_t DBB_state_shut_released = 0x80;   // shut, its own locks released

// Room for the text of the bugcheck that stopped a database.
inline constexpr size_t kDbbBugcheckTextSize = 160;

// Slots of the database's caches of compiled internal requests: the
// engine's own requests over the catalogue and the DDL executor's.
inline constexpr size_t kDbbInternalRequestSlots = 75;
inline constexpr size_t kDbbDdlRequestSlots = 130;

// The database's pool vector: the pool it lives in and its bounds.
struct DatabasePoolVector {
    BlockPool* storage_pool = nullptr;
    BlockPool** first = nullptr;
    BlockPool** end = nullptr;
    BlockPool** capacity_end = nullptr;
};

// Encrypts or decrypts length bytes of source into destination with key.
using PageCipherRoutine = void (*)(const void* key, const void* source, size_t length, void* destination);

struct DatabaseRecord {
    DatabaseRecord* next = nullptr;             // process-wide list of open databases
    AttachmentRecord* attachments = nullptr;    // head of the attachment list
    CountedString* file_name = nullptr;         // the database's file name
    DatabaseFile* file = nullptr;               // first file of the chain
    ShadowBlock* shadows = nullptr;             // its shadows, by ascending number
    EngineLock* shadow_lock = nullptr;          // announces changes of the shadow set
    PageCacheControl* page_cache = nullptr;
    PageSpaceControl* page_space = nullptr;
    uint16_t page_size = 0;
    uint16_t pages_per_pointer_page = 0;        // data pages per pointer page
    uint16_t records_per_page = 0;              // record slots per data page
    uint16_t ods_major = 0;                     // on-disk structure version
    uint16_t ods_minor = 0;
    uint16_t ods_minor_original = 0;            // minor version at creation
    uint32_t flags = 0;                         // DBB_*
    uint32_t state = 0;                         // DBB_state_*
    int32_t lock_owner = 0;                     // lock manager owner handle
    int32_t lock_owner_id = 0;                  // its owner id: a number unique in this process, 0 until registered
    EngineLock* database_lock = nullptr;        // parent of existence, buffer and other locks
    BlockPool* permanent_pool = nullptr;
    BlockPool* secondary_pool = nullptr;
    BlockPool* cache_pool = nullptr;
    DatabasePoolVector pools;
    // What every page fetch, read and mark and every pool charge writes has
    // a cache line of its own: the fields around it are read by every
    // thread that enters the engine, and a write beside them would send
    // their line to the writer's core at every turn.
    alignas(64) int64_t current_memory = 0;     // bytes the database's pools hold
    int64_t peak_memory = 0;
    uint32_t page_reads = 0;
    uint32_t page_writes = 0;
    uint32_t page_marks = 0;
    uint32_t page_fetches = 0;
    uint32_t change_sequence = 0;
    // Copies of the header page.
    alignas(64) int32_t oldest_interesting = 0;
    int32_t oldest_active = 0;
    int32_t next_transaction = 0;
    int32_t oldest_snapshot = 0;
    int32_t last_attachment_id = 0;
    uint32_t page_buffers = 0;
    int32_t sweep_interval = 20000;
    int32_t highest_next_written = 0;           // highest next transaction written with the header
    // Flush accounting, under flush_section.
    uint16_t unflushed_writes = 0;
    int64_t last_flush_time = 0;                // seconds since the epoch
    CriticalSection flush_section;
    // Background threads.
    SyncEvent writer_wakeup{};
    SyncEvent writer_start{};
    SyncEvent writer_end{};
    SyncEvent gc_wakeup{};
    SyncEvent gc_start{};                       // the collector signals its start and its end
    SyncEvent gc_end{};
    AttachmentRecord* gc_attachment = nullptr;  // the collector's own, while it runs
    CountedString* encryption_key = nullptr;    // null: pages are not encrypted
    PageCipherRoutine encrypt = nullptr;
    PageCipherRoutine decrypt = nullptr;
    RelationVector* relations = nullptr;
    ProcedureVector* procedures = nullptr;
    // The recursive metadata mutex: one thread at a time loads definitions
    // (initialised on first use, DBB_metadata_mutex).
    ReentrantLock metadata_mutex;
    PageNumberVector* inventory_pages = nullptr;
    PageNumberVector* generator_pages = nullptr;
    TransactionInventory* transaction_inventory = nullptr;  // made on first use
    BlobWriterList* blob_writers = nullptr;                 // made on first use in the permanent pool
    TransactionRecord* system_transaction = nullptr;
    // The text of the first bugcheck (DBB_bugchecked): every later write and
    // commit of the database is refused with it.
    char bugcheck_text[kDbbBugcheckTextSize] = {};
    // DBB_bugchecked again, as a word of its own: page writes test it outside
    // the engine (during the transfer), where the flags word may be changing.
    std::atomic<bool> bugchecked{false};
    CharsetVector* charsets = nullptr;          // made on first use in the permanent pool
    EngineSymbolTable* symbols = nullptr;       // made on first insert in the permanent pool
    BlobFilter* blob_filters = nullptr;         // filters found so far, newest first, in the permanent pool
    // Compiled internal requests by request number (request_instances.h),
    // and the leaf lock over both caches and the reservation of their
    // requests and instances.
    KEX_REQ* internal_requests[kDbbInternalRequestSlots] = {};
    KEX_REQ* ddl_requests[kDbbDdlRequestSlots] = {};
    CriticalSection request_cache_section;
    // Held for the whole run of one DYN string: one at a time per database.
    std::mutex ddl_mutex;
    // Entry calls working in the database right now (raised by the handle
    // check, lowered by the common exits; inside the scheduler).  A
    // shutdown waits for it to reach 0.
    uint16_t use_count = 0;
    uint16_t shutdown_delay = 0;  // seconds, of the last shutdown request
};

// ---------------------------------------------------------------------------
// AttachmentRecord

// flags
inline constexpr uint32_t ATT_no_gc = 0x1;
inline constexpr uint32_t ATT_shut = 0x2;                 // shut by a database shutdown
inline constexpr uint32_t ATT_online_reset = 0x4;         // cleared when the database comes back online
inline constexpr uint32_t ATT_shutdown_manager = 0x8;     // runs a shutdown, exempt from it
inline constexpr uint32_t ATT_owner_registered = 0x10;
inline constexpr uint32_t ATT_exclusive = 0x20;           // holds the database exclusively
inline constexpr uint32_t ATT_exclusive_wait = 0x40;      // waits for an exclusive holder
inline constexpr uint32_t ATT_exclusive_pending = 0x80;   // wants exclusive use
inline constexpr uint32_t ATT_backup = 0x100;             // attached by the backup tool
inline constexpr uint32_t ATT_security_db = 0x200;        // internal security-database attachment
inline constexpr uint32_t ATT_notify_gc = 0x400;          // hands garbage to the collector thread
inline constexpr uint32_t ATT_gc_self = 0x800;            // collects garbage itself
inline constexpr uint32_t ATT_gc_attachment = 0x1000;     // the garbage collector's own
inline constexpr uint32_t ATT_cancel_raised = 0x2000;
inline constexpr uint32_t ATT_cancel_disabled = 0x4000;
inline constexpr uint32_t ATT_maintenance = 0x8000;       // attached by the maintenance tool
inline constexpr uint32_t ATT_statistics = 0x10000;       // attached by the statistics tool

// Chains of the in-process compatible-lock table.
inline constexpr int ATT_compatible_lock_chains = 19;

struct AttachmentRecord {
    DatabaseRecord* database = nullptr;
    AttachmentRecord* next = nullptr;           // next attachment of the same database
    uint32_t flags = 0;                         // ATT_*
    EngineLock* attachment_lock = nullptr;
    int32_t attachment_id = 0;
    int32_t lock_owner = 0;                     // lock manager owner handle
    int32_t lock_owner_id = 0;                  // its owner id (the attachment id unless taken), 0 until registered
    EngineLock* queued_locks = nullptr;         // locks taken with the queued lock routines
    // The attachment whose lock this one waits for inside the process (null
    // when it waits for none); the chain of these finds in-process deadlocks.
    AttachmentRecord* waiting_for = nullptr;
    // ATT_compatible_lock_chains chain heads; null until first use, then
    // allocated from the database's permanent pool.
    EngineLock** compatible_locks = nullptr;
    TransactionRecord* transactions = nullptr;  // its transactions, linked through each record
    SortHandle* sorts = nullptr;                // open sorts, newest first
    uint16_t charset = 0;                       // text type 127 resolves to it
    CountedString* database_file_name = nullptr;  // written into server-log entries
    CountedString* user_name = nullptr;         // the attached user's name, what USER answers (null: none)
    StatusStringArea status_strings;            // texts of errors posted for it
    RecordOperationCounters* operation_counters = nullptr;  // made on first count
    KEX_REQ* requests = nullptr;                // its compiled requests, linked through each
    uint32_t* validation_counts = nullptr;      // per message of its last validation (made on the first)
    // Cancel raised and cancel disabled (ATT_cancel_raised, ATT_cancel_disabled),
    // in a word of their own: ENG_cancel_operation sets them from another
    // thread while the running call rewrites flags.  Tested and cleared
    // atomically.
    std::atomic<uint32_t> cancel_flags{0};
    uint16_t user_flags = 0;                     // USR_* of the attached user
    EngineHandle handle = 0;                     // its entry in the engine's handle table (0: none)
    uint32_t event_session = 0;                  // its session with the event manager (0: none opened yet)
    CountedString* working_directory = nullptr;  // the client's, when it gave one
    // Who is attached (null for an attachment made below the entry points,
    // whose user is then read from user_name and user_flags).  Made at
    // attach or create in the database's permanent pool; lives as long as
    // the attachment.
    UserIdentity* user_identity = nullptr;
    SecurityClass* security_classes = nullptr;  // classes evaluated for its user, newest first
    SecurityClass* database_class = nullptr;    // RDB$DATABASE's class (null: none named)
    // The transaction whose db-keys stay valid for the attachment's life
    // (asked for at attach; one of its transactions, null: none).
    TransactionRecord* dbkey_transaction = nullptr;
};

// User flags of an attachment.
inline constexpr uint16_t USR_sysdba = 0x1;
inline constexpr uint16_t USR_owner = 0x4;  // owns the database

// Lengths of the identity's texts, NUL included.
inline constexpr size_t kUserNameBytes = 129;  // user names of up to 128 bytes
inline constexpr size_t kRoleNameBytes = 33;   // SQL role names of up to 32 bytes

// The user of an attachment as the access checks see it.  An internal
// attachment has an empty name and ids -1.  User and group ids are 32-bit,
// as the security database stores them.
struct UserIdentity {
    char name[kUserNameBytes] = {};  // upper-cased
    char role[kRoleNameBytes] = {};  // the active SQL role, "NONE" when none
    int32_t user_id = -1;
    int32_t group_id = -1;
    int32_t node = 0;
    uint16_t flags = 0;  // USR_*
};

// ---------------------------------------------------------------------------
// EngineContext

// flags
inline constexpr uint16_t ENG_context_sleep = 0x1;           // reschedule by sleeping outside the scheduler
inline constexpr uint16_t ENG_context_loading_dropped = 0x2; // deferred work loads a procedure being dropped
inline constexpr uint16_t ENG_context_counted = 0x4;         // the database's use count was raised for it
inline constexpr uint16_t ENG_context_engine_trigger = 0x8;  // DDL stores a trigger the engine built itself

// The three in-use lists.
inline constexpr int ENG_list_critical_sections = 0;  // left when the context is left
inline constexpr int ENG_list_sync_objects = 1;       // emptied when the context is left
inline constexpr int ENG_list_other = 2;
inline constexpr int ENG_in_use_lists = 3;

struct EngineContext : ThreadContext {
    DatabaseRecord* database = nullptr;
    AttachmentRecord* attachment = nullptr;
    TransactionRecord* transaction = nullptr;
    EngineRequestHead* request = nullptr;       // the current KEX_REQ
    BlockPool* default_pool = nullptr;          // new engine objects are made here
    QEL_STATUS* status_vector = nullptr;        // errors are posted here
    int16_t inhibit_count = 0;                  // non-zero: the reschedule point does nothing
    int16_t quantum = 0;                        // work steps left before the next yield
    uint16_t flags = 0;                         // ENG_context_*
    InUseList in_use[ENG_in_use_lists];
    StatusStringArea status_strings;            // texts of errors posted without an attachment
    // ---- read by the page cache ----
    int32_t cache_transaction_number = 0;       // number of the current transaction (0: none or system)
    bool cache_untracked_changes = false;       // sweep, validation: changes not tracked by transaction
};

// The calling thread's engine context: its current context when that is of
// the engine kind, else null (also for a thread that thread support does not
// know, which can have no context).
inline EngineContext* ENG_current_context() {
    const ThreadPriorityRecord* record = THR_find_scheduler_record();
    if (!record)
        return nullptr;
    auto* context = reinterpret_cast<ThreadContext*>(record->identity);
    if (!context || context->kind != THREAD_CONTEXT_ENGINE)
        return nullptr;
    return static_cast<EngineContext*>(context);
}

}  // namespace Kolvane
