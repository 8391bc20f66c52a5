// handle_table.h: the API handle table: the record behind every database,
// transaction, request, blob, statement and service handle a caller holds,
// and the 32-bit values that name those records.
#pragma once

// A handle value is (generation << 20) | index.  Index 0 is never used, so
// the value 0 is never a handle; a slot's generation goes up (skipping 0)
// each time its handle is freed, so an old value of a reused slot no longer
// matches.  Slots live in chunks that are never freed, so a lookup of any
// value, stale, forged or live, reads only table memory.
//
// Concurrency: making and freeing take the table's lock; a lookup reads the
// slot's state word (value and kind, one atomic) without it.  The fields of
// a record are read and changed only inside the engine scheduler
// (DISP_enter), where the calls that free handles run too.

#include <cstdint>

#include "qvapi.h"

namespace Kolvane {

enum class DispatchKind : uint8_t {
    none = 0,
    database = 1,
    transaction = 2,
    request = 3,
    blob = 4,
    statement = 5,
    service = 6,
};

// The code a call answers when the handle it expects is not of this kind.
QEL_STATUS DISP_kind_code(DispatchKind kind);

// A routine registered on a database or transaction, run after its end.
struct CleanupNode {
    CleanupNode* next;
    qel_db_cleanup_routine routine;
    void* argument;
};

struct DispatchHandle;

// Puts a node of routine and argument at the head of the record's cleanups
// (a vtd__alloc block, freed with the record or after its routine ran) ->
// false when memory cannot be had; the list is then as it was.
bool DISP_push_cleanup(DispatchHandle* handle, qel_db_cleanup_routine routine, void* argument);

// Implementation number that marks the head of a multi-database transaction.
inline constexpr uint16_t kMultiDatabaseHead = 6;

// Flags of a handle.
inline constexpr uint8_t kHandlePrepared = 1;      // transaction prepared or retained
inline constexpr uint8_t kHandleSqlStatement = 4;  // statement served by the SQL layer

struct DispatchHandle {
    DispatchKind type;
    uint8_t flags;
    uint16_t implementation;         // 0..5, or kMultiDatabaseHead
    uint32_t implementation_handle;  // the implementation's own handle
    uint32_t parent;                 // the database of a transaction, request, blob, statement
    uint32_t next;                   // the next handle in the parent's list or transaction chain
    uint32_t requests;               // database: first request handle
    uint32_t statements;             // database: first statement handle
    uint32_t blobs;                  // database: first blob handle
    uint32_t* handle_variable;       // the caller's variable, when recorded
    CleanupNode* cleanups;           // newest first
    char* name;                      // database: the expanded file name (vtd__alloc)
    void* statement_state;           // statement: the SQL layer's descriptor conversion state
};

inline constexpr uint32_t kHandleIndexBits = 20;
inline constexpr uint32_t kHandleIndexMask = (1u << kHandleIndexBits) - 1;
// At most this many handles live at once (index 0 is never used).
inline constexpr uint32_t kHandleCapacity = kHandleIndexMask;

// A new zero-filled record of that kind and implementation -> its value, or
// 0 when the table is full or memory cannot be had.
uint32_t DISP_new_handle(uint16_t implementation, DispatchKind kind);

// Frees the record of a live value (its name and cleanup nodes too); the
// value and every copy of it are refused from now on.  Other values are
// ignored.
void DISP_free_handle(uint32_t value);

// The record of a live value of that kind, else null.
DispatchHandle* DISP_handle(uint32_t value, DispatchKind kind);

// The kind of a live value (none for any other value).
DispatchKind DISP_handle_kind(uint32_t value);

// Live handles in the table.
uint32_t DISP_handle_count();

// The handle in the transaction chain that starts at transaction (following
// next) whose parent is database, or 0.
uint32_t DISP_find_sub_transaction(uint32_t database, uint32_t transaction);

}  // namespace Kolvane
