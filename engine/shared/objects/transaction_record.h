// transaction_record.h: the record of one transaction (TransactionRecord),
// its flags and the states a transaction can be in.  Header-only: every level
// of the storage layer and the layers above read and write it, and the
// engine pools take a copied text from its pool.
#pragma once

// The routines that start transactions and answer for their states are in
// engine/storage/transactions/transaction.h; those that end them in
// engine/storage/changes/transaction_end.h.

#include <cstdint>

#include "common/memory/memory_pool.h"
#include "engine/shared/objects/engine_records.h"

namespace Kolvane {

struct NumberBitmap;          // number_bitmap.h
struct Savepoint;             // savepoint.h
struct UpdateNestingList;     // relation_lock.h
struct DeferredWork;          // deferred work of the entry layer
struct ResourceItem;          // a relation or procedure a request uses
struct BlobHandle;            // an open blob
struct ArraySlice;            // an array in use

// States on an inventory page (0 to 3) and two that exist only as answers.
enum TransactionState : int {
    TS_ACTIVE = 0,
    TS_LIMBO = 1,
    TS_DEAD = 2,
    TS_COMMITTED = 3,
    TS_SELF = 4,
    TS_PRECOMMITTED = 5,
};

// TransactionRecord flags.
inline constexpr uint32_t TRF_SYSTEM = 0x1;
inline constexpr uint32_t TRF_PREPARED = 0x4;
inline constexpr uint32_t TRF_RECONNECTED = 0x8;
// Restricted to the relations it reserved; no operation of the system sets it yet.
inline constexpr uint32_t TRF_RESERVED_ONLY = 0x10;
inline constexpr uint32_t TRF_CONSISTENCY = 0x20;
inline constexpr uint32_t TRF_WRITTEN = 0x80;
inline constexpr uint32_t TRF_READ_ONLY = 0x100;
inline constexpr uint32_t TRF_NOWAIT = 0x200;
inline constexpr uint32_t TRF_LIMBO_RECORDED = 0x400;
inline constexpr uint32_t TRF_IGNORE_LIMBO = 0x800;
inline constexpr uint32_t TRF_LOG_DEFINED = 0x4000;
inline constexpr uint32_t TRF_LOG_DROPPED = 0x8000;
inline constexpr uint32_t TRF_READ_COMMITTED = 0x10000;
inline constexpr uint32_t TRF_AUTOCOMMIT = 0x20000;
inline constexpr uint32_t TRF_AUTOCOMMIT_DUE = 0x40000;
inline constexpr uint32_t TRF_RECORD_VERSION = 0x80000;
inline constexpr uint32_t TRF_RESTART_REQUESTS = 0x100000;
inline constexpr uint32_t TRF_NO_AUTO_UNDO = 0x200000;
// A failed statement's undo did not finish: part of that statement may
// still stand, so the transaction can only be rolled back.
inline constexpr uint32_t TRF_UNDO_FAILED = 0x400000;
inline constexpr uint32_t TRF_PRECOMMITTED = 0x800000;

// Block type of a transaction record.
inline constexpr int16_t kTrnRecordType = 13;

struct TransactionRecord {
    AttachmentRecord* attachment = nullptr;
    int32_t number = 0;             // changes at each retaining end
    int32_t top = 0;                // the number received at start
    int32_t oldest = 0;             // oldest interesting at start
    int32_t oldest_active = 0;
    int32_t oldest_snapshot = 0;
    TransactionRecord* next = nullptr;  // next transaction of the attachment
    TransactionRecord* chain = nullptr;  // the one a multi-database start made before it
    BlockPool* pool = nullptr;      // the transaction's own pool
    BlobHandle* blobs = nullptr;
    ArraySlice* arrays = nullptr;
    EngineLock* lock = nullptr;     // LKT_TRANSACTION, key = number
    EngineLock** relation_locks = nullptr;  // reservation locks by relation id
    uint32_t relation_lock_count = 0;
    NumberBitmap* commit_retaining = nullptr;  // former numbers, committed for it
    Savepoint* savepoints = nullptr;
    Savepoint* free_savepoints = nullptr;
    int32_t savepoint_number = 0;   // last savepoint number given
    uint32_t flags = 0;             // TRF_*
    DeferredWork* deferred_work = nullptr;
    ResourceItem* resources = nullptr;
    UpdateNestingList* nesting = nullptr;
    uint8_t use_count = 0;
    uint8_t statement_nesting = 0;
    // States from (oldest & ~3) to number, 4 a byte, lowest in the low bits;
    // null for read-committed transactions.
    uint8_t* states = nullptr;
};

}  // namespace Kolvane
