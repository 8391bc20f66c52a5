// information.h: the answers of the information calls on databases,
// requests, transactions and blobs: one cluster {item, u16 length, value}
// per item asked, little-endian, ended by item 1 or cut short by item 2.
#pragma once

// Rules of every reply:
//   - the item list is read up to its length or an item 1;
//   - an item not known for the object gives a cluster of item 3 with
//     {the item, 335544341 `infunk`} (request items 9 and 10 outside a
//     message exchange: {the item, 335544339 `infinap`});
//   - a cluster is written only when more than its size + 4 bytes remain;
//     otherwise item 2 goes where it would have started, when a byte is
//     left there, and the reply ends (result 0).  Nothing is ever written
//     past the caller's buffer;
//   - a text with a length byte (the names of item 4, the version texts) is
//     cut to 255 bytes; a value never outgrows kInfoValueSpace.
//
// Each INFO_ routine runs inside the caller's engine context (handles
// checked, scheduler held) and raises what the storage layer raises; the
// transaction that items 16 and 109 start ends on every way out.

#include <cstddef>
#include <cstdint>

#include "engine/shared/objects/engine_records.h"
#include "engine/shared/objects/transaction_record.h"

namespace Kolvane {

struct KEX_REQ;
struct BlobHandle;

// Items shared by every reply.
inline constexpr uint8_t kInfoEnd = 1;
inline constexpr uint8_t kInfoTruncated = 2;
inline constexpr uint8_t kInfoError = 3;

// Room of one item's value.
inline constexpr size_t kInfoValueSpace = 1024;
// The area of the per-relation counters (items 23-30).
inline constexpr size_t kInfoCounterArea = 256;

// Writes value little-endian at destination -> 4.
size_t INFO_put_int32(int32_t value, uint8_t* destination);

// Appends {item, length, value} at position -> the position after it; or,
// when position + length + 4 reaches end, writes item 2 at position (when
// position < end) and returns null.
uint8_t* INFO_append_cluster(uint8_t item, size_t length, const void* value, uint8_t* position, uint8_t* end);

// The replies -> 1 when complete, 0 when cut short.  Database items are
// those of the context's database and attachment.
int INFO_database(EngineContext* context, const uint8_t* items, size_t items_length, uint8_t* buffer,
                  size_t buffer_length);
int INFO_request(EngineContext* context, KEX_REQ* request, const uint8_t* items, size_t items_length, uint8_t* buffer,
                 size_t buffer_length);
int INFO_transaction(EngineContext* context, TransactionRecord* transaction, const uint8_t* items, size_t items_length,
                     uint8_t* buffer, size_t buffer_length);
int INFO_blob(EngineContext* context, BlobHandle* blob, const uint8_t* items, size_t items_length, uint8_t* buffer,
              size_t buffer_length);

// The attachment's non-zero counters of kind (0-7, version_data.h) as
// {u16 relation id, u32 count} entries by relation id, at most 42, into
// destination (kInfoCounterArea bytes) -> bytes written.
size_t INFO_relation_counts(const AttachmentRecord* attachment, int kind, uint8_t* destination);

}  // namespace Kolvane
