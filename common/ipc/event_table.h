// event_table.h: the event table, the shared region in which the event
// manager keeps every process, session, request, interest and event with its
// count, byte for byte, so that every process that maps it shares one view;
// also the event parameter block that clients hand in and the result block
// they get back.
//
// All numbers are little-endian and fixed-width.  Every reference between
// blocks is a 32-bit offset from the start of the table (0 = none); queues
// are OffsetQueue pairs {forward, backward} (lock_table.h) whose empty head
// points at itself.  The table grows in steps of 32768 bytes.
//
// EventTable, the header at offset 0, 68 bytes.
//   | offset | size | field                                                 |
//   |--------|------|-------------------------------------------------------|
//   |      0 |    4 | length of the table in bytes                          |
//   |      4 |    1 | type 2                                                |
//   |      5 |    3 | not used                                              |
//   |      8 |    8 | queue of all event blocks                             |
//   |     16 |    8 | queue of all process blocks                           |
//   |     24 |    4 | first free block (0 = none)                           |
//   |     28 |    4 | holder: process block of the process holding the      |
//   |        |      | table mutex, 0 when free, 0xFFFFFFFF for a holder     |
//   |        |      | that has no process block                             |
//   |     32 |    4 | not used                                              |
//   |     36 |    4 | last request id given out                             |
//   |     40 |    4 | intent: link being removed from a queue, 0 when none  |
//   |     44 |    4 | intent: queue head being inserted into, 0 when none   |
//   |     48 |    4 | intent: that head's backward word before the insertion|
//   |     52 |   16 | not used                                              |
//
// Every other block begins with its head {u32 size in bytes (a multiple of
// 4, at least 12), u8 type, 3 bytes not used}; the bytes after the head are
// zeroed when the block is allocated.  Its fields:
//
// type 2, free (any size, at least 12):
//   |      8 |    4 | next free block in address order, 0 at the end        |
//
// type 3, process (60):
//   |      8 |    8 | link in the header's process queue                    |
//   |     16 |    8 | queue of its sessions                                 |
//   |     24 |    4 | process id                                            |
//   |     28 |    8 | not used                                              |
//   |     36 |   20 | wake-up record (EventWakeup):                         |
//   |        |      |   36 u32 process id, 40 u32 wake-ups posted to it,    |
//   |        |      |   44 i32 signal number 1200, 48 u32 token of its      |
//   |        |      |   signal event (read only inside that process),       |
//   |        |      |   52 not used                                         |
//   |     56 |    2 | flags: EVT_PROCESS_*                                  |
//   |     58 |    2 | not used                                              |
//
// type 4, interest (32):
//   |      8 |    8 | link in its event's interest queue                    |
//   |     16 |    4 | event                                                 |
//   |     20 |    4 | request (0 while its session keeps it unused)         |
//   |     24 |    4 | next interest of the same request, or of the          |
//   |        |      | session's kept list                                   |
//   |     28 |    4 | i32 the count the client has seen                     |
//
// type 5, request (40):
//   |      8 |    8 | link in its session's request queue                   |
//   |     16 |    4 | process                                               |
//   |     20 |    4 | session                                               |
//   |     24 |    4 | first interest                                        |
//   |     28 |    4 | delivery routine: a token of the owning process       |
//   |     32 |    4 | its argument: a token of the owning process, 0 null   |
//   |     36 |    4 | request id                                            |
//
// type 6, event (40 + name length, rounded up to 4):
//   |      8 |    8 | link in the header's event queue                      |
//   |     16 |    8 | queue of its interests                                |
//   |     24 |    4 | not used                                              |
//   |     28 |    4 | parent event (0 for a parent)                         |
//   |     32 |    4 | i32 count; for a parent, the number of its children   |
//   |     36 |    2 | name length                                           |
//   |     38 |    n | name bytes                                            |
//
// type 7, session (36):
//   |      8 |    8 | link in its process's session queue                   |
//   |     16 |    8 | queue of its requests                                 |
//   |     24 |    4 | first kept interest                                   |
//   |     28 |    4 | process                                               |
//   |     32 |    2 | flags: EVT_SESSION_*                                  |
//   |     34 |    2 | not used                                              |
//
// Invariants:
//  1. The blocks tile the table: from offset 68 each block's size leads to
//     the next, and the last ends at the header's length.
//  2. The free list is in address order and holds exactly the type-2
//     blocks; no two free blocks touch (freeing merges them).  A free-list
//     change writes in an order that can at worst leak a block if its
//     writer dies half way, never hand one block out twice.
//  3. Every queue is circular and consistent whenever the table mutex is
//     free; the one queue operation under way is named by the intent words,
//     so a taker of an abandoned mutex can finish or undo it.
//  4. Events are two-level: a parent per database (parent 0, named by the
//     database) and children named by clients under it; a parent's count is
//     the number of its children and a parent with none is freed.
//  5. An interest is on its event's interest queue and either on its
//     request's chain (request set) or on its session's kept list (request
//     0).  An event with no interest left is freed.
//  6. A session being delivered (0x01) is never freed by anyone but the
//     watcher that delivers it: a close that cannot wait for the delivery to
//     end empties it and marks it closed (0x02), and the watcher frees it.
//
// Event parameter block, from a client: a version byte (not checked), then
// per event a length byte, the name (trailing blanks are not part of it)
// and a 4-byte little-endian count.  Result block, to the delivery routine:
// version byte 1, then per interest of the request a length byte, the name
// and a 4-byte little-endian count (the event's count + 1).
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/ipc/lock_table.h"

namespace Kolvane {

static_assert(std::endian::native == std::endian::little,
              "the event table is little-endian and read in place");

inline constexpr const char* EVENT_TABLE_FILE = "%s.evn";
inline constexpr uint32_t EVT_TABLE_GROWTH = 32768;
inline constexpr uint32_t EVT_HEADER_SIZE = 68;
// The largest table: offsets must stay positive 32-bit numbers.
inline constexpr uint32_t EVT_MAX_TABLE_LENGTH = 0x7FFF8000;
// The holder word of a process that has no process block.
inline constexpr uint32_t EVT_HOLDER_NO_PROCESS = 0xFFFFFFFF;
// The largest result block (and so the largest request).
inline constexpr uint32_t EVT_MAX_RESULT = 65500;
// The longest event name, parent or child.
inline constexpr uint32_t EVT_MAX_NAME = 65535;

enum EventBlockType : uint8_t {
    EVT_TYPE_HEADER = 2,
    EVT_TYPE_FREE = 2,
    EVT_TYPE_PROCESS = 3,
    EVT_TYPE_INTEREST = 4,
    EVT_TYPE_REQUEST = 5,
    EVT_TYPE_EVENT = 6,
    EVT_TYPE_SESSION = 7
};

// Process flags (prb_flags).  Park and parked are part of the format but
// never set here: a process changes its view of the table only while it
// holds the table mutex, so its watcher never has to be parked.
inline constexpr uint16_t EVT_PROCESS_WAKE = 0x01;    // wake-up requested
inline constexpr uint16_t EVT_PROCESS_WOKEN = 0x02;
inline constexpr uint16_t EVT_PROCESS_PARK = 0x04;
inline constexpr uint16_t EVT_PROCESS_PARKED = 0x08;
inline constexpr uint16_t EVT_PROCESS_EXIT = 0x10;    // the watcher is to end

// Session flags (ses_flags).
inline constexpr uint16_t EVT_SESSION_DELIVERING = 0x01;
inline constexpr uint16_t EVT_SESSION_CLOSED = 0x02;  // emptied; freed when its delivery ends

struct EventBlockHead {
    uint32_t hdr_length;
    uint8_t hdr_type;
    uint8_t hdr_unused[3];
};

// The header of the table.
struct EventTable {
    uint32_t evh_length;
    uint8_t evh_type;
    uint8_t evh_unused1[3];
    OffsetQueue evh_events;
    OffsetQueue evh_processes;
    uint32_t evh_free;
    uint32_t evh_current_process;
    uint32_t evh_unused2;
    uint32_t evh_request_id;
    uint32_t evh_remove_node;
    uint32_t evh_insert_queue;
    uint32_t evh_insert_prior;
    uint32_t evh_unused3[4];
};

struct EventFreeBlock {
    EventBlockHead frb_header;
    uint32_t frb_next;
};

struct EventWakeup {
    uint32_t ewk_process;
    uint32_t ewk_count;
    int32_t ewk_number;
    uint32_t ewk_handle;
    uint32_t ewk_unused;
};

struct EventProcessBlock {
    EventBlockHead prb_header;
    OffsetQueue prb_processes;
    OffsetQueue prb_sessions;
    uint32_t prb_process_id;
    uint32_t prb_unused1[2];
    EventWakeup prb_event;
    uint16_t prb_flags;
    uint16_t prb_unused2;
};

struct EventInterestBlock {
    EventBlockHead rint_header;
    OffsetQueue rint_interests;
    uint32_t rint_event;
    uint32_t rint_request;
    uint32_t rint_next;
    int32_t rint_count;
};

struct EventRequestBlock {
    EventBlockHead req_header;
    OffsetQueue req_requests;
    uint32_t req_process;
    uint32_t req_session;
    uint32_t req_interests;
    uint32_t req_ast;
    uint32_t req_ast_arg;
    uint32_t req_request_id;
};

struct EventBlock {
    EventBlockHead evnt_header;
    OffsetQueue evnt_events;
    OffsetQueue evnt_interests;
    uint32_t evnt_unused;
    uint32_t evnt_parent;
    int32_t evnt_count;
    uint16_t evnt_length;
    uint8_t evnt_name[2];  // the name begins here and runs on
};

struct EventSessionBlock {
    EventBlockHead ses_header;
    OffsetQueue ses_sessions;
    OffsetQueue ses_requests;
    uint32_t ses_interests;
    uint32_t ses_process;
    uint16_t ses_flags;
    uint16_t ses_unused;
};

inline constexpr uint32_t EVT_NAME_OFFSET = 38;
inline constexpr uint32_t EVT_event_block_size(uint32_t name_length) { return (40 + name_length + 3) & ~3u; }

static_assert(sizeof(EventBlockHead) == 8);
static_assert(offsetof(EventBlockHead, hdr_length) == 0);
static_assert(offsetof(EventBlockHead, hdr_type) == 4);
static_assert(offsetof(EventBlockHead, hdr_unused) == 5);

static_assert(sizeof(EventTable) == EVT_HEADER_SIZE);
static_assert(offsetof(EventTable, evh_length) == 0);
static_assert(offsetof(EventTable, evh_type) == 4);
static_assert(offsetof(EventTable, evh_unused1) == 5);
static_assert(offsetof(EventTable, evh_events) == 8);
static_assert(offsetof(EventTable, evh_processes) == 16);
static_assert(offsetof(EventTable, evh_free) == 24);
static_assert(offsetof(EventTable, evh_current_process) == 28);
static_assert(offsetof(EventTable, evh_unused2) == 32);
static_assert(offsetof(EventTable, evh_request_id) == 36);
static_assert(offsetof(EventTable, evh_remove_node) == 40);
static_assert(offsetof(EventTable, evh_insert_queue) == 44);
static_assert(offsetof(EventTable, evh_insert_prior) == 48);
static_assert(offsetof(EventTable, evh_unused3) == 52);

static_assert(sizeof(EventFreeBlock) == 12);
static_assert(offsetof(EventFreeBlock, frb_header) == 0);
static_assert(offsetof(EventFreeBlock, frb_next) == 8);

static_assert(sizeof(EventWakeup) == 20);
static_assert(offsetof(EventWakeup, ewk_process) == 0);
static_assert(offsetof(EventWakeup, ewk_count) == 4);
static_assert(offsetof(EventWakeup, ewk_number) == 8);
static_assert(offsetof(EventWakeup, ewk_handle) == 12);
static_assert(offsetof(EventWakeup, ewk_unused) == 16);

static_assert(sizeof(EventProcessBlock) == 60);
static_assert(offsetof(EventProcessBlock, prb_header) == 0);
static_assert(offsetof(EventProcessBlock, prb_processes) == 8);
static_assert(offsetof(EventProcessBlock, prb_sessions) == 16);
static_assert(offsetof(EventProcessBlock, prb_process_id) == 24);
static_assert(offsetof(EventProcessBlock, prb_unused1) == 28);
static_assert(offsetof(EventProcessBlock, prb_event) == 36);
static_assert(offsetof(EventProcessBlock, prb_flags) == 56);
static_assert(offsetof(EventProcessBlock, prb_unused2) == 58);

static_assert(sizeof(EventInterestBlock) == 32);
static_assert(offsetof(EventInterestBlock, rint_header) == 0);
static_assert(offsetof(EventInterestBlock, rint_interests) == 8);
static_assert(offsetof(EventInterestBlock, rint_event) == 16);
static_assert(offsetof(EventInterestBlock, rint_request) == 20);
static_assert(offsetof(EventInterestBlock, rint_next) == 24);
static_assert(offsetof(EventInterestBlock, rint_count) == 28);

static_assert(sizeof(EventRequestBlock) == 40);
static_assert(offsetof(EventRequestBlock, req_header) == 0);
static_assert(offsetof(EventRequestBlock, req_requests) == 8);
static_assert(offsetof(EventRequestBlock, req_process) == 16);
static_assert(offsetof(EventRequestBlock, req_session) == 20);
static_assert(offsetof(EventRequestBlock, req_interests) == 24);
static_assert(offsetof(EventRequestBlock, req_ast) == 28);
static_assert(offsetof(EventRequestBlock, req_ast_arg) == 32);
static_assert(offsetof(EventRequestBlock, req_request_id) == 36);

static_assert(sizeof(EventBlock) == 40);
static_assert(offsetof(EventBlock, evnt_header) == 0);
static_assert(offsetof(EventBlock, evnt_events) == 8);
static_assert(offsetof(EventBlock, evnt_interests) == 16);
static_assert(offsetof(EventBlock, evnt_unused) == 24);
static_assert(offsetof(EventBlock, evnt_parent) == 28);
static_assert(offsetof(EventBlock, evnt_count) == 32);
static_assert(offsetof(EventBlock, evnt_length) == 36);
static_assert(offsetof(EventBlock, evnt_name) == EVT_NAME_OFFSET);

static_assert(sizeof(EventSessionBlock) == 36);
static_assert(offsetof(EventSessionBlock, ses_header) == 0);
static_assert(offsetof(EventSessionBlock, ses_sessions) == 8);
static_assert(offsetof(EventSessionBlock, ses_requests) == 16);
static_assert(offsetof(EventSessionBlock, ses_interests) == 24);
static_assert(offsetof(EventSessionBlock, ses_process) == 28);
static_assert(offsetof(EventSessionBlock, ses_flags) == 32);
static_assert(offsetof(EventSessionBlock, ses_unused) == 34);

// Where the intent words of the table's queue operations live.
inline constexpr uint32_t EVT_INTENT_OFFSET = offsetof(EventTable, evh_remove_node);

// ---- addressing ----
template <typename T>
inline T* EVT_at(void* base, uint32_t offset) {
    return reinterpret_cast<T*>(static_cast<uint8_t*>(base) + offset);
}
template <typename T>
inline const T* EVT_at(const void* base, uint32_t offset) {
    return reinterpret_cast<const T*>(static_cast<const uint8_t*>(base) + offset);
}
inline EventTable* EVT_header(void* base) { return static_cast<EventTable*>(base); }
inline const EventTable* EVT_header(const void* base) { return static_cast<const EventTable*>(base); }
inline EventBlockHead* EVT_block(void* base, uint32_t offset) { return EVT_at<EventBlockHead>(base, offset); }
inline uint8_t* EVT_name_of(EventBlock* event) { return reinterpret_cast<uint8_t*>(event) + EVT_NAME_OFFSET; }
inline const uint8_t* EVT_name_of(const EventBlock* event) {
    return reinterpret_cast<const uint8_t*>(event) + EVT_NAME_OFFSET;
}

// Whether offset names a block of the type, at least `size` bytes long and
// inside the table (a check of ids handed in by callers).
bool EVT_block_ok(const void* base, uint64_t offset, uint32_t size, uint8_t type);

// ---- queues (with the header's intent words) ----
inline void EVT_queue_init(void* base, uint32_t head) { LOCK_queue_init(base, head); }
inline bool EVT_queue_empty(void* base, uint32_t head) { return LOCK_queue_empty(base, head); }
inline void EVT_queue_insert(void* base, uint32_t head, uint32_t node) {
    LOCK_queue_insert_with(base, EVT_INTENT_OFFSET, head, node);
}
inline void EVT_queue_remove(void* base, uint32_t node) { LOCK_queue_remove_with(base, EVT_INTENT_OFFSET, node); }
// Finishes or undoes the queue operation an ended mutex holder left.  ->
// true when there was one.
inline bool EVT_repair_queue(void* base) { return LOCK_repair_queue_with(base, EVT_INTENT_OFFSET); }

// ---- the table ----

// Formats a new table of `length` bytes (a multiple of 4, at least 80): the
// header, both queues empty, and one free block from 68 to the end.  ->
// false when the length does not do.
bool EVT_format_table(void* base, uint32_t length);

// Takes a block of `size` bytes (rounded up to 4, at least 12) from the free
// list: the free block with the smallest surplus, the first one on ties; a
// surplus above 11 bytes is split off (the free block keeps its front, the
// new block is its end), a smaller one goes with the block.  The block is
// zeroed after its head and given the type.  -> its offset, 0 when nothing
// fits (the table is not grown here).
uint32_t EVT_allocate_block(void* base, uint8_t type, uint32_t size);

// Puts a block back on the free list in address order and merges it with
// the free block after it and then the one before it where they touch.  A
// block inside the header, past the table's end, of a bad size, or
// overlapping a free neighbour is left alone: -> the text "free_global: bad
// block" then, null on success.
const char* EVT_free_block(void* base, uint32_t block);

// The table has just been mapped longer: sets the header's length and turns
// the new space (old length to new) into free space.  -> as EVT_free_block.
const char* EVT_extend_table(void* base, uint32_t new_length);

// Bytes on the free list.
uint64_t EVT_free_space(const void* base);

// Checks every invariant above but 3's "under way" part: -> empty when the
// table is consistent, else what is wrong and where.  For tests and
// diagnostics; the table must not change meanwhile.
std::string EVT_check_table(const void* base);

// ---- client blocks ----

// One event of a parameter block: its name (into the block, trailing blanks
// left out) and count.
struct EventItem {
    const uint8_t* name;
    uint32_t length;
    int32_t count;
};

// Parses an event parameter block of `length` bytes.  -> false for a block
// that is null with a length, empty, or has a length byte, a name or a count
// that does not lie wholly inside `length` (nothing is read past it).
bool EVT_parse_event_block(const uint8_t* block, size_t length, std::vector<EventItem>* items);

// The size of the result block for those items.
size_t EVT_result_length(const std::vector<EventItem>& items);

// Little-endian 32-bit words of the client blocks.
inline int32_t EVT_get_count(const uint8_t* bytes) {
    return static_cast<int32_t>(static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
                                static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24);
}
inline void EVT_put_count(uint8_t* bytes, int32_t count) {
    const uint32_t value = static_cast<uint32_t>(count);
    bytes[0] = static_cast<uint8_t>(value);
    bytes[1] = static_cast<uint8_t>(value >> 8);
    bytes[2] = static_cast<uint8_t>(value >> 16);
    bytes[3] = static_cast<uint8_t>(value >> 24);
}

}  // namespace Kolvane
