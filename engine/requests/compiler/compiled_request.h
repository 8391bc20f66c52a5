// compiled_request.h: the compiled request block (KEX_REQ) with its record
// accesses and impure area, its release, the checks of its access items, the
// seam to the executor's unwinding, and the uses of procedures it holds.
#pragma once

// Layout of a request block (one allocation from the request's pool):
//
//   offset                          size                          field
//   0                               sizeof(KEX_REQ)               fixed fields
//   sizeof(KEX_REQ)                 streams x sizeof(RecordAccess) one per stream
//   sizeof(KEX_REQ) + streams x RA  impure - that                 impure area
//
// `impure_size` is the size of all three together; every impure offset in
// the tree counts from the start of the block.  The allocation is the
// impure size rounded up to whole RecordAccess records, plus one more
// record, zero-filled; it never exceeds kCmpMaxImpureSize plus two records.
//
// Ownership: the block lives in its own pool (`pool`) with its tree, record
// sources, formats and instances; deleting the pool frees them all.  The
// access list and the resources belong to the level-0 request only; an
// instance shares the tree and the read-only vectors (variables, loop record
// sources, invariants) and has its own flags, record accesses, run-time
// fields and impure area.

#include <cstddef>
#include <cstdint>

#include "engine/requests/compiler/compiler_scratch.h"
#include "engine/requests/compiler/procedure_seam.h"
#include "engine/shared/objects/engine_records.h"
#include "engine/storage/records/record_access.h"
#include "qvapi.h"

namespace Kolvane {

struct StreamBlock;         // a record source (optimizer)
struct TransactionRecord;

inline constexpr int16_t kRequestBlockType = 12;
inline constexpr int16_t kRequestVectorType = 18;

// The largest impure counter a request may have (bytes).
inline constexpr uint32_t kCmpMaxImpureSize = 10485760;

// Request flags (EngineRequestHead::flags).  The storage layer's REQ_flag_*
// share the word; the executor owns the bits not named here.
inline constexpr uint32_t kRequestActive = 0x1;                      // executor
inline constexpr uint32_t kRequestInternal = REQ_flag_uncancellable;  // 0x80: internal, never cancelled
inline constexpr uint32_t kRequestInUse = 0x200;                     // executor
inline constexpr uint32_t kRequestSystemTrigger = REQ_flag_system;   // 0x400
inline constexpr uint32_t kRequestReserved = 0x20000;                // handed out by the request cache
inline constexpr uint32_t kRequestIgnoreAccess = REQ_flag_ignore_access;  // 0x40000
inline constexpr uint32_t kRequestVersion4 = REQ_flag_blr_v4;        // 0x400000
// The flags an instance inherits from its level-0 request.
inline constexpr uint32_t kRequestInstanceFlags =
    kRequestInternal | kRequestSystemTrigger | kRequestIgnoreAccess | kRequestVersion4;
static_assert(kRequestInstanceFlags == 0x440480);

// A vector of pointers in the request's pool: count entries.
template <typename T>
struct RequestVector {
    uint32_t count = 0;
    T** items = nullptr;
};

struct Savepoint;  // storage/transactions/savepoint.h

// The executor's run-time state of a request or instance (messages,
// savepoints, the operation in progress, counters, the error being
// handled).  Zeroed when the block is made; only the executor writes it.
struct RequestRunTime {
    TreeNode* message = nullptr;     // node_message, node_select or node_stall waited at
    int32_t records_selected = 0;    // since EXE_start (the record streams count)
    int32_t records_inserted = 0;
    int32_t records_updated = 0;
    int32_t records_deleted = 0;
    int32_t records_affected = 0;    // since the interpreter was last entered or a FOR opened
    uint16_t first_relation_flags = 0;  // kFirstStore / kFirstModify / kFirstErase (executor.h)
    RelationBlock* first_store_view = nullptr;
    RelationBlock* first_modify_view = nullptr;
    RelationBlock* first_erase_view = nullptr;
    TreeNode* next_node = nullptr;   // where execution resumes
    int32_t label = 0;               // the label a node_leave looks for (0: unwinding an error)
    Savepoint* own_savepoints = nullptr;  // REQF_OWN_SAVEPOINTS requests
    int32_t first_savepoint = 0;     // number of the savepoint its start made (0: none)
    // Whether its runs need savepoints of their own, judged by the executor
    // at the first start: 0 not yet judged, 1 it changes nothing and runs
    // under none, 2 every run makes one.
    uint8_t savepoint_use = 0;
    int32_t trigger_action = 0;      // 1 store, 2 modify, 3 erase (trigger requests)
    int32_t operation = 0;           // RequestOperation (executor.h)
    int16_t error_kind = 0;          // last error: 1 SQL code, 2 status code, 3 exception
    int32_t error_value = 0;
    CountedString* error_text = nullptr;  // in the request's pool
    // The request's instant as local time, for the defaults of columns added
    // after a record was stored (set by the evaluator on first use).
    QEL_TIMESTAMP default_instant{};
};

// Three fields that the request's owner sets after the build (the procedure
// and trigger loaders, the executor); copied as they are into instances.
struct RequestOwnerWords {
    uintptr_t words[3] = {};
};

struct alignas(alignof(RecordAccess)) KEX_REQ : EngineRequestHead {
    AttachmentRecord* attachment = nullptr;   // owner; linked through next_request
    uint16_t stream_count = 0;
    uint32_t impure_size = 0;                 // whole block, see the layout above
    BlockPool* pool = nullptr;
    RequestVector<KEX_REQ>* instances = nullptr;  // by level; entry 0 unused
    TransactionRecord* transaction = nullptr; // executor
    KEX_REQ* next_request = nullptr;          // the attachment's list
    AccessItem* access = nullptr;             // in the order noted
    RequestVector<TreeNode>* variables = nullptr;
    ResourceItem* resources = nullptr;
    ProcedureBlock* owner_procedure = nullptr;
    const char* owner_trigger_name = nullptr;
    TreeNode* top_node = nullptr;
    RequestVector<StreamBlock>* loop_sources = nullptr;  // last pushed first, one spare null slot
    RequestVector<TreeNode>* invariants = nullptr;       // likewise
    uint16_t level = 0;                       // 0 for the request, its level for an instance
    RequestOwnerWords owner_words;
    RequestRunTime run_time;

    // The record access of a stream (stream < stream_count).
    RecordAccess* record_access(uint32_t stream) {
        return reinterpret_cast<RecordAccess*>(reinterpret_cast<uint8_t*>(this) + sizeof(KEX_REQ)) + stream;
    }
    // The impure area at an offset from the start of the block.
    uint8_t* impure_at(uint32_t offset) { return reinterpret_cast<uint8_t*>(this) + offset; }
};
static_assert(sizeof(KEX_REQ) % alignof(RecordAccess) == 0);

// The bytes a request's fixed fields and record accesses take: the impure
// counter's start.
inline uint32_t CMP_request_fixed_size(uint16_t streams) {
    return static_cast<uint32_t>(sizeof(KEX_REQ) + size_t{streams} * sizeof(RecordAccess));
}

// The bytes allocated for a request block of impure_size: rounded up to
// whole RecordAccess records, plus one.
inline size_t CMP_request_block_size(uint32_t impure_size) {
    const size_t record = sizeof(RecordAccess);
    return (size_t{impure_size} + record - 1) / record * record + record;
}

// Refuses an impure counter above kCmpMaxImpureSize with engine message 226.
void CMP_check_impure_size(uint32_t impure_size);

// A zero-filled request block of impure_size bytes from pool with its
// fixed fields and record accesses constructed (nothing else set).
KEX_REQ* CMP_allocate_request(BlockPool* pool, uint16_t streams, uint32_t impure_size);

// Links the request into the context's attachment's list and makes that
// attachment its owner (the entry points do this for client requests;
// internal requests stay unlinked).
void CMP_attach_request(EngineContext* context, KEX_REQ* request);

// Releases the request's resources (unless its attachment is being shut
// down), unwinds it, unlinks it from its attachment and deletes its pool:
// the request, its instances and all it built are gone.  Null is ignored.
void CMP_free_request(EngineContext* context, KEX_REQ* request);

// -> whether the request or any of its instances is in use (kRequestInUse).
bool CMP_request_busy(const KEX_REQ* request);

// Clears the owner of the request and of each of its instances that the
// attachment owns.  A request shared by the attachments of a database (a
// procedure's body, a trigger's request, a cached internal request) is
// owned by the attachment running it or by none; the end of an attachment
// calls this so that none of them keeps it.  Null is ignored.
void CMP_disown_request(KEX_REQ* request, const AttachmentRecord* attachment);

// Clears the transaction of every request of the transaction's attachment,
// and of every instance of each, that names this transaction.
void CMP_forget_transaction(TransactionRecord* transaction);

// Demands every access item of the list, in order, through the security
// services (engine_services.h); a refusal is thrown.
void CMP_demand_access_items(EngineContext* context, const AccessItem* items);

// Releases one request's resources in list order (relation uses, procedure
// uses, index existence uses).  An unknown kind is bugcheck 220.
void CMP_release_resources(EngineContext* context, const ResourceItem* resources);

// ---- the executor's unwinding ----

using CmpUnwindRoutine = void (*)(EngineContext* context, KEX_REQ* request);
// Installs the executor's unwind routine (null: unwinding does nothing).
void CMP_install_unwind_routine(CmpUnwindRoutine routine);
// Unwinds the request through the installed routine.
void CMP_unwind_request(EngineContext* context, KEX_REQ* request);

// One more use of a procedure by a request being built.
void CMP_add_procedure_use(ProcedureBlock* procedure);

// One use of a procedure less: at the last use of a block that has been
// replaced in the procedure vector, its request is released and the block
// freed.  A count already at 0 stays.
void CMP_drop_procedure_use(EngineContext* context, ProcedureBlock* procedure);

}  // namespace Kolvane
