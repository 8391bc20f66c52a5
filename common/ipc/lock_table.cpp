// lock_table.cpp: the lock table's fixed parts: the compatibility table, the
// names of history operations and series, the key hash, the queue operations
// with their intent words, carving and the formatting of a new table.
#include "common/ipc/lock_table.h"

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

namespace Kolvane {

// The table is symmetric, so a lookup gives the same answer whichever of the two modes is taken as
// held. Rows and columns follow the numeric order of the modes, and a higher number is not always
// stricter: shared write (4) goes with shared write, while protected read (3) does not.
const bool LOCK_COMPATIBILITY[LOCK_MODE_COUNT][LOCK_MODE_COUNT] = {
    // held: none  null  SR     PR     SW     PW     EX
    {true, true, true, true, true, true, true},        // none
    {true, true, true, true, true, true, true},        // null
    {true, true, true, true, true, true, false},       // shared read
    {true, true, true, true, false, false, false},     // protected read
    {true, true, true, false, true, false, false},     // shared write
    {true, true, true, false, false, false, false},    // protected write
    {true, true, false, false, false, false, false},   // exclusive
};

namespace {

// Indexed by operation number, so the order must follow the operation constants. A list shorter
// than the count would still compile and leave null names at its end. Entry 0 also serves as the
// name of unknown operations.
constexpr const char* kHistoryNames[LOCK_HISTORY_OP_COUNT] = {
    "n/a",  "ENQ",   "DEQ",   "CONVERT", "SIGNAL", "POST",  "WAIT", "DEL_PROC", "DEL_LOCK", "DEL_REQ",
    "DENY", "GRANT", "LEAVE", "SCAN",    "DEAD",   "ENTER", "BUG",  "ACTIVE",   "CLEANUP",  "DEL_OWNER"};

constexpr const char* kSeriesLabels[LOCK_SERIES_COUNT] = {
    "miscellaneous", "database", "relation", "page", "transaction", "relation existence", "index existence"};

OffsetQueue* link_at(void* base, uint32_t offset) { return LOCK_at<OffsetQueue>(base, offset); }

// The intent words of a queue operation, in the order the secondary header
// holds them.
struct QueueIntent {
    // Nonzero while a removal is under way. 0 can mean "none" because the table header lies at
    // offset 0, so no queue node does.
    uint32_t remove_node;
    // Counts as an insertion under way only together with insert_prior; a repair ignores one
    // without the other.
    uint32_t insert_queue;
    uint32_t insert_prior;
};
// QueueIntent is laid over the secondary header starting at shb_remove_node, so both distances
// must match or a repair would read the wrong words.
static_assert(offsetof(LockSecondaryHeader, shb_insert_queue) - offsetof(LockSecondaryHeader, shb_remove_node) ==
              offsetof(QueueIntent, insert_queue));
static_assert(offsetof(LockSecondaryHeader, shb_insert_prior) - offsetof(LockSecondaryHeader, shb_remove_node) ==
              offsetof(QueueIntent, insert_prior));

// Offset 0 gives null, and the queue operations then run without recording what they do.
QueueIntent* intent_at(void* base, uint32_t intent) { return intent ? LOCK_at<QueueIntent>(base, intent) : nullptr; }

// Null until formatting has stored lhb_secondary, which it does near its end.
LockSecondaryHeader* secondary(void* base) {
    const uint32_t offset = LOCK_header(base)->lhb_secondary;
    return offset ? LOCK_at<LockSecondaryHeader>(base, offset) : nullptr;
}

// The lock table's intent words: in the secondary header once it exists.
uint32_t lock_intent(void* base) {
    // While this is 0, as during formatting, queue operations leave no trace to repair from.
    const uint32_t offset = LOCK_header(base)->lhb_secondary;
    return offset ? offset + static_cast<uint32_t>(offsetof(LockSecondaryHeader, shb_remove_node)) : 0;
}

}  // namespace

const char* LOCK_history_op_name(unsigned op) {
    return op < LOCK_HISTORY_OP_COUNT ? kHistoryNames[op] : kHistoryNames[0];
}

const char* LOCK_series_label(unsigned series) { return kSeriesLabels[LOCK_series_index(series)]; }

// Byte i lands in position i % 4 and overwrites what was there, so a long key is represented by
// its last four bytes. Key 01 02 03 04 05 06 leaves 05 06 03 04, giving 0x04030605. An empty key
// gives 0. Different keys can share a word, so an equal hash does not prove an equal key.
uint32_t LOCK_hash_word(const uint8_t* key, unsigned length) {
    uint8_t word[4] = {0, 0, 0, 0};
    for (unsigned i = 0; i < length; ++i)
        word[i % 4] = key[i];
    // Assembled by shifts, so the value does not depend on the byte order of the machine.
    return static_cast<uint32_t>(word[0]) | static_cast<uint32_t>(word[1]) << 8 |
           static_cast<uint32_t>(word[2]) << 16 | static_cast<uint32_t>(word[3]) << 24;
}

int LOCK_clamp_hash_slots(int slots) {
    if (slots < LOCK_MIN_HASH_SLOTS)
        return LOCK_MIN_HASH_SLOTS;
    if (slots > LOCK_MAX_HASH_SLOTS)
        return LOCK_MAX_HASH_SLOTS;
    return slots;
}

// An empty queue is a head whose two words name itself. The same state marks a node that is on no
// queue, which is why the repair uses this on nodes too.
void LOCK_queue_init(void* base, uint32_t head) {
    OffsetQueue* queue = link_at(base, head);
    queue->srq_forward = head;
    queue->srq_backward = head;
}

bool LOCK_queue_empty(void* base, uint32_t head) { return link_at(base, head)->srq_forward == head; }

// Appends at the tail, just before the head. With head 100 and one member 200, inserting 300 sets
// 200 forward to 300, 300 forward to 100 and back to 200, then 100 back to 300. In an empty queue
// the prior is the head itself. The node must not be on a queue, because its own words are
// overwritten without unlinking it.
void LOCK_queue_insert_with(void* base, uint32_t intent_offset, uint32_t head, uint32_t node) {
    OffsetQueue* queue = link_at(base, head);
    OffsetQueue* link = link_at(base, node);
    const uint32_t prior = queue->srq_backward;
    QueueIntent* intent = intent_at(base, intent_offset);
    // Both words are recorded before a link changes. If the process ends between the two writes,
    // the queue is still untouched and the repair rightly does nothing.
    if (intent) {
        intent->insert_prior = prior;
        intent->insert_queue = head;
    }
    // The prior's forward word changes first, so that a repair that finds
    // it changed knows the node and can unlink it again; while it is
    // unchanged the node's own words are untouched.
    link_at(base, prior)->srq_forward = node;
    link->srq_forward = head;
    link->srq_backward = prior;
    queue->srq_backward = node;
    // Cleared after the last link is written. A process that ends just before this has its
    // finished insertion undone by the repair, which still leaves the queue consistent.
    if (intent) {
        intent->insert_queue = 0;
        intent->insert_prior = 0;
    }
}

// The node's own words are read to find its neighbours and are reset last, so an interrupted
// removal can be carried on from them. Afterwards the node points at itself, and removing it again
// changes nothing.
void LOCK_queue_remove_with(void* base, uint32_t intent_offset, uint32_t node) {
    QueueIntent* intent = intent_at(base, intent_offset);
    if (intent)
        intent->remove_node = node;
    OffsetQueue* link = link_at(base, node);
    link_at(base, link->srq_backward)->srq_forward = link->srq_forward;
    link_at(base, link->srq_forward)->srq_backward = link->srq_backward;
    link->srq_forward = node;
    link->srq_backward = node;
    if (intent)
        intent->remove_node = 0;
}

// An interrupted removal is completed and an interrupted insertion is rolled back, so either way
// the node ends up off the queue and pointing at itself. True means links were rewritten; false
// means nothing was recorded as under way or there are no intent words.
bool LOCK_repair_queue_with(void* base, uint32_t intent_offset) {
    QueueIntent* intent = intent_at(base, intent_offset);
    if (!intent)
        return false;
    bool repaired = false;
    if (intent->remove_node) {
        // The removal changes the node's own words last: while both still
        // name its neighbours the unlink is redone (harmless when it was
        // done); once one of them names the node itself the neighbours are
        // already joined and only the node is left to reset.
        const uint32_t node = intent->remove_node;
        OffsetQueue* link = link_at(base, node);
        // Take node 200 between 100 and 300, stopped once its forward word is already 200. Redoing
        // the unlink would set 100 forward to 200 again and put the node back into the chain, so
        // it is skipped.
        if (link->srq_forward != node && link->srq_backward != node) {
            link_at(base, link->srq_backward)->srq_forward = link->srq_forward;
            link_at(base, link->srq_forward)->srq_backward = link->srq_backward;
        }
        link->srq_forward = node;
        link->srq_backward = node;
        repaired = true;
    } else if (intent->insert_queue && intent->insert_prior) {
        const uint32_t head = intent->insert_queue;
        const uint32_t prior = intent->insert_prior;
        // A changed prior names the node, whose words may already point into
        // the queue: it is left pointing at itself, as before the insertion.
        const uint32_t node = link_at(base, prior)->srq_forward;
        // When the prior still names the head, the insertion had not changed a link yet. Resetting
        // here would then wipe the head and lose the members of the queue.
        if (node != head)
            LOCK_queue_init(base, node);
        link_at(base, head)->srq_backward = prior;
        link_at(base, prior)->srq_forward = head;
        repaired = true;
    }
    // Cleared last, so a repair that is itself cut short can be run again from the same words.
    // This also drops a half-written insertion record.
    intent->remove_node = 0;
    intent->insert_queue = 0;
    intent->insert_prior = 0;
    return repaired;
}

namespace {

// Belongs to this process, not to the shared table. Null means no hook.
std::atomic<LockQueueHook> g_queue_hook{nullptr};

void queue_boundary() {
    // Loaded once into a local, so the pointer tested is the pointer called even if another thread
    // changes the hook in between.
    if (const LockQueueHook hook = g_queue_hook.load(std::memory_order_relaxed))
        hook();
}

}  // namespace

void LOCK_set_queue_hook_for_tests(LockQueueHook hook) { g_queue_hook.store(hook); }

// Appends using the table's own intent words. The hook runs before and after the operation, not
// between its writes, so it sees the links before or after the whole change.
void LOCK_queue_insert(void* base, uint32_t head, uint32_t node) {
    queue_boundary();
    LOCK_queue_insert_with(base, lock_intent(base), head, node);
    queue_boundary();
}

void LOCK_queue_remove(void* base, uint32_t node) {
    queue_boundary();
    LOCK_queue_remove_with(base, lock_intent(base), node);
    queue_boundary();
}

// Returns false also when the secondary header does not exist yet, since there is no record to
// work from.
bool LOCK_repair_queue(void* base) { return LOCK_repair_queue_with(base, lock_intent(base)); }

// Takes the next unused bytes of the table and moves lhb_used up; space is not given back here.
// With lhb_used at 1000, a size of 13 is rounded to 16, returns 1000 and leaves 1016. The block
// comes back zeroed. 0 means out of room and cannot be confused with a block, since the header
// occupies offset 0.
uint32_t LOCK_carve(void* base, uint32_t size) {
    LockHeader* header = LOCK_header(base);
    // Computed in 64 bits so that a large size cannot wrap around and appear to fit.
    const uint64_t rounded = (static_cast<uint64_t>(size) + 3) & ~uint64_t{3};
    const uint64_t end = static_cast<uint64_t>(header->lhb_used) + rounded;
    // A block that ends exactly at the table's length still fits. On failure the header is
    // unchanged.
    if (end > header->lhb_length)
        return 0;
    const uint32_t offset = header->lhb_used;
    header->lhb_used = static_cast<uint32_t>(end);
    std::memset(static_cast<uint8_t*>(base) + offset, 0, static_cast<size_t>(rounded));
    return offset;
}

// Lays out the header, series queues and hash slots first, then carves the secondary header and
// two history rings behind them. False means the length was too small; the table may then be
// partly written.
bool LOCK_format_table(void* base, uint32_t length, const LockTableSettings& settings) {
    const unsigned slots = static_cast<unsigned>(LOCK_clamp_hash_slots(settings.hash_slots));
    const uint32_t first = LOCK_first_block(slots);
    // Must come before the clearing below, which writes this many bytes.
    if (length < first)
        return false;
    // Clears just the fixed part; what lies behind it is zeroed block by block as it is carved.
    std::memset(base, 0, first);
    LockHeader* header = LOCK_header(base);
    header->lhb_type = LOCK_TYPE_HEADER;
    header->lhb_version = LOCK_TABLE_VERSION;
    // Held while the table is being formatted; the caller clears it.
    header->lhb_active_owner = -1;
    LOCK_queue_init(base, offsetof(LockHeader, lhb_owners));
    LOCK_queue_init(base, offsetof(LockHeader, lhb_free_owners));
    LOCK_queue_init(base, offsetof(LockHeader, lhb_free_locks));
    LOCK_queue_init(base, offsetof(LockHeader, lhb_free_requests));
    // Length and used must be set before the first carve, which measures against them.
    header->lhb_length = length;
    header->lhb_used = first;
    header->lhb_hash_slots = static_cast<uint16_t>(slots);
    header->lhb_flags = settings.grant_order ? LOCK_HEADER_GRANT_ORDER : 0;
    header->lhb_scan_interval = settings.scan_interval;
    header->lhb_acquire_spins = settings.acquire_spins;
    // A queue head takes 8 bytes, two 4-byte offsets, so the head of series 2 lies 16 bytes into
    // lhb_data.
    for (unsigned i = 0; i < LOCK_SERIES_COUNT; ++i)
        LOCK_queue_init(base, static_cast<uint32_t>(offsetof(LockHeader, lhb_data) + 8 * i));
    for (unsigned i = 0; i < slots; ++i)
        LOCK_queue_init(base, LOCK_HASH_SLOTS_OFFSET + 8 * i);

    const uint32_t secondary_offset = LOCK_carve(base, sizeof(LockSecondaryHeader));
    if (!secondary_offset)
        return false;
    LockSecondaryHeader* second = LOCK_at<LockSecondaryHeader>(base, secondary_offset);
    second->shb_type = LOCK_TYPE_SECONDARY;

    uint32_t rings[2] = {0, 0};
    // Entries are chained as they are carved: the first becomes the ring's start and later ones
    // are hung on their predecessor. Three entries A, B, C would end as A to B to C and back to A.
    for (uint32_t& ring : rings) {
        uint32_t prior = 0;
        for (int i = 0; i < LOCK_HISTORY_RING; ++i) {
            const uint32_t entry = LOCK_carve(base, sizeof(LockHistoryEntry));
            if (!entry)
                return false;
            LOCK_at<LockHistoryEntry>(base, entry)->his_type = LOCK_TYPE_HISTORY;
            if (prior)
                LOCK_at<LockHistoryEntry>(base, prior)->his_next = entry;
            else
                ring = entry;
            prior = entry;
        }
        // Closes the ring, so recording can follow his_next forever without testing for an end.
        LOCK_at<LockHistoryEntry>(base, prior)->his_next = ring;
    }
    header->lhb_history = rings[0];
    second->shb_history = rings[1];
    // Only now does the table have intent words.
    header->lhb_secondary = secondary_offset;
    // Ends the hold set above once everything is linked. A format that fails for lack of room
    // returns earlier and leaves the value at -1.
    header->lhb_active_owner = 0;
    return true;
}

// Overwrites the entry the anchor names and moves the anchor on, so once the ring has gone round,
// the anchor names the oldest entry. The entry's type and link are left as formatted. An event is
// silently dropped when its ring does not exist yet.
void LOCK_record(void* base, bool event_log, uint8_t operation, int32_t owner, uint32_t lock, uint32_t request) {
    LockHeader* header = LOCK_header(base);
    uint32_t* anchor = &header->lhb_history;
    // The event log uses the second ring, whose anchor is in the secondary header; other records
    // go to the ring anchored in the main header.
    if (event_log) {
        LockSecondaryHeader* second = secondary(base);
        if (!second)
            return;
        anchor = &second->shb_history;
    }
    if (!*anchor)
        return;
    LockHistoryEntry* entry = LOCK_at<LockHistoryEntry>(base, *anchor);
    entry->his_operation = operation;
    entry->his_process = owner;
    entry->his_lock = lock;
    entry->his_request = request;
    *anchor = entry->his_next;
}

namespace {

// The walk of LOCK_check_table: each queue once, the requests met on owner
// queues remembered to match those met on lock queues.
class TableCheck {
public:
    // The text may be null or of size 0 when just the result is wanted. It is emptied here, so a
    // sound table leaves an empty string.
    TableCheck(void* base, char* problem, size_t size) : base_(base), problem_(problem), size_(size) {
        if (problem_ && size_)
            problem_[0] = '\0';
    }

    // Stops at the first fault and changes nothing in the table. The order matters: the header
    // supplies the bounds for later reads, and the owners' requests must be collected before the
    // locks are checked against them. The table must hold still meanwhile.
    bool run() {
        LockHeader* header = LOCK_header(base_);
        if (header->lhb_type != LOCK_TYPE_HEADER || header->lhb_used > header->lhb_length)
            return fail("header: type %u, used %u of %u", header->lhb_type, header->lhb_used, header->lhb_length);
        first_ = LOCK_first_block(header->lhb_hash_slots);
        // A queue member has at least its 8-byte link, so a queue of distinct members cannot be
        // longer than this. With 8000 bytes used the limit is 1001 steps; going past it means the
        // links run in a circle.
        limit_ = header->lhb_used / 8 + 1;
        // While a lock is marked as being changed, its counts and queues may disagree, so checking
        // them would prove nothing.
        if (const LockSecondaryHeader* second = secondary(base_); second && second->shb_lock_change)
            return fail("lock %u is being changed", second->shb_lock_change);
        if (const uint32_t intent = lock_intent(base_)) {
            const auto* words = LOCK_at<QueueIntent>(base_, intent);
            if (words->remove_node || words->insert_queue || words->insert_prior)
                return fail("a queue operation is under way: remove %u, insert %u after %u", words->remove_node,
                            words->insert_queue, words->insert_prior);
        }
        if (!walk_owners())
            return false;
        // check_lock looks requests up by binary search, which needs this order.
        std::sort(owned_.begin(), owned_.end());
        for (unsigned slot = 0; slot < header->lhb_hash_slots; ++slot) {
            const uint32_t head = LOCK_HASH_SLOTS_OFFSET + 8 * slot;
            if (!walk("hash chain", head, kHashLink, LOCK_TYPE_LOCK, sizeof(LockBlock),
                      [&](uint32_t lock) { return check_lock(lock, slot); }))
                return false;
        }
        for (unsigned series = 0; series < LOCK_SERIES_COUNT; ++series) {
            const uint32_t head = static_cast<uint32_t>(offsetof(LockHeader, lhb_data) + 8 * series);
            // Membership here depends on three things: the series matches the queue, the data is
            // not 0 and the lock has a parent. A lock that loses one of them must leave the queue.
            if (!walk("data queue", head, kDataLink, LOCK_TYPE_LOCK, sizeof(LockBlock), [&](uint32_t lock) {
                    const LockBlock* block = LOCK_at<LockBlock>(base_, lock);
                    if (block->lbl_series != series || block->lbl_data == 0 || block->lbl_parent == 0)
                        return fail("lock %u in data queue %u: series %u, data %d, parent %u", lock, series,
                                    block->lbl_series, block->lbl_data, block->lbl_parent);
                    return true;
                }))
                return false;
        }
        // Free blocks are checked for type, bounds and links alone, since their other contents
        // have no meaning. A free block is chained through one of the links it uses when live: the
        // owner queue, hash chain or lock request link.
        auto any = [](uint32_t) { return true; };
        return walk("free owners", offsetof(LockHeader, lhb_free_owners), kOwnerLink, LOCK_TYPE_FREE,
                    sizeof(LockOwner), any) &&
               walk("free locks", offsetof(LockHeader, lhb_free_locks), kHashLink, LOCK_TYPE_FREE, sizeof(LockBlock),
                    any) &&
               walk("free requests", offsetof(LockHeader, lhb_free_requests), kLockLink, LOCK_TYPE_FREE,
                    sizeof(LockRequest), any);
    }

private:
    // These offsets are of two kinds. kOwnerRequests, kOwnerBlocks and kLockRequests are queue
    // heads inside a block; the others are the links by which a block hangs on a queue. Passing
    // one kind for the other makes walk compute wrong block starts.
    static constexpr uint32_t kOwnerLink = offsetof(LockOwner, own_lhb_owners);
    static constexpr uint32_t kOwnerRequests = offsetof(LockOwner, own_requests);
    static constexpr uint32_t kOwnerBlocks = offsetof(LockOwner, own_blocks);
    static constexpr uint32_t kHashLink = offsetof(LockBlock, lbl_lhb_hash);
    static constexpr uint32_t kDataLink = offsetof(LockBlock, lbl_lhb_data);
    static constexpr uint32_t kLockRequests = offsetof(LockBlock, lbl_requests);
    static constexpr uint32_t kOwnLink = offsetof(LockRequest, lrq_own_requests);
    static constexpr uint32_t kLockLink = offsetof(LockRequest, lrq_lbl_requests);
    static constexpr uint32_t kBlockLink = offsetof(LockRequest, lrq_own_blocks);

    // The result is false in every case, so callers can report and return in one statement. The
    // format is argument 2 in the attribute because the hidden object pointer counts as 1. Text
    // that is too long is cut to fit.
    bool fail(const char* format, ...) __attribute__((format(printf, 2, 3))) {
        if (problem_ && size_) {
            va_list args;
            va_start(args, format);
            std::vsnprintf(problem_, size_, format, args);
            va_end(args);
        }
        return false;
    }

    bool block_ok(uint64_t offset, size_t size, uint8_t type) const {
        // The type byte is read last, after the offset is known to lie within the used part of the
        // table. The 64-bit offset keeps the sum from wrapping.
        return offset >= first_ && offset % 4 == 0 && offset + size <= LOCK_header(base_)->lhb_used &&
               *LOCK_at<uint8_t>(base_, static_cast<uint32_t>(offset)) == type;
    }

    // Walks the queue at head, whose members are blocks of `type` with their
    // link at `position`; visit(member) checks each.
    template <typename Visit>
    bool walk(const char* what, uint32_t head, uint32_t position, uint8_t type, size_t block_size, Visit visit) {
        // Starting with the head as prior makes the first member's back word answer to the head.
        // For head 100 with members 200 and 300, the back words must be 100 and 200, and the
        // head's own must be 300. An empty queue must name itself both ways.
        uint32_t prior = head;
        uint32_t link = link_at(base_, head)->srq_forward;
        for (uint64_t steps = 0; link != head; ++steps) {
            if (steps > limit_)
                return fail("%s at %u does not come back to its head", what, head);
            // Queue words hold the offset of the link, not of the block: with position 12, link
            // 1012 belongs to block 1000. A link below the position would make that subtraction
            // wrap. This test also has to precede the read of the link's back word below.
            if (link < position || !block_ok(static_cast<uint64_t>(link) - position, block_size, type))
                return fail("%s at %u: link %u after %u is not in a block of type %u", what, head, link, prior, type);
            if (link_at(base_, link)->srq_backward != prior)
                return fail("%s at %u: link %u points back at %u, not %u", what, head, link,
                            link_at(base_, link)->srq_backward, prior);
            // The visitor has already written the problem text, so it is passed up unchanged.
            if (!visit(link - position))
                return false;
            prior = link;
            link = link_at(base_, link)->srq_forward;
        }
        if (link_at(base_, head)->srq_backward != prior)
            return fail("%s at %u: the head points back at %u, not %u", what, head,
                        link_at(base_, head)->srq_backward, prior);
        return true;
    }

    bool walk_owners() {
        return walk("owner queue", offsetof(LockHeader, lhb_owners), kOwnerLink, LOCK_TYPE_OWNER, sizeof(LockOwner),
                    [&](uint32_t owner) {
                        // Shared by both queues of an owner, as a request on either must name that
                        // owner.
                        auto mine = [&](uint32_t request) {
                            if (LOCK_at<LockRequest>(base_, request)->lrq_owner != owner)
                                return fail("request %u on the queues of owner %u names owner %u", request, owner,
                                            LOCK_at<LockRequest>(base_, request)->lrq_owner);
                            return true;
                        };
                        return walk("owner requests", owner + kOwnerRequests, kOwnLink, LOCK_TYPE_REQUEST,
                                    sizeof(LockRequest),
                                    [&](uint32_t request) {
                                        // Collected from the request queue alone; a request also
                                        // on the blocking queue would otherwise be entered twice.
                                        owned_.push_back(request);
                                        return mine(request);
                                    }) &&
                               walk("owner blocking queue", owner + kOwnerBlocks, kBlockLink, LOCK_TYPE_REQUEST,
                                    sizeof(LockRequest), mine);
                    });
    }

    bool check_lock(uint32_t lock, unsigned slot) {
        const LockBlock* block = LOCK_at<LockBlock>(base_, lock);
        const LockHeader* header = LOCK_header(base_);
        // The walk has checked just the fixed part of the block. The key space behind it must be
        // proven to lie in the used area before the key is hashed below.
        if (block->lbl_length > block->lbl_size || lock + LOCK_lock_block_size(block->lbl_size) > header->lhb_used)
            return fail("lock %u: key length %u in key space %u", lock, block->lbl_length, block->lbl_size);
        // A lock on the wrong chain would not be found by a search for its key, and could be
        // created a second time.
        if (LOCK_hash(LOCK_at<uint8_t>(base_, lock + LOCK_KEY_OFFSET), block->lbl_length, header->lhb_hash_slots) !=
            slot)
            return fail("lock %u is on hash chain %u, not its own", lock, slot);
        uint16_t counts[LOCK_MODE_COUNT] = {};
        unsigned pending = 0;
        const bool walked = walk("lock requests", lock + kLockRequests, kLockLink, LOCK_TYPE_REQUEST,
                                 sizeof(LockRequest), [&](uint32_t request) {
                                     const LockRequest* member = LOCK_at<LockRequest>(base_, request);
                                     if (member->lrq_lock != lock)
                                         return fail("request %u on lock %u names lock %u", request, lock,
                                                     member->lrq_lock);
                                     // The request must also have been met on an owner's queue, so
                                     // one that hangs on a lock alone is caught, even if it names
                                     // a live owner.
                                     if (!block_ok(member->lrq_owner, sizeof(LockOwner), LOCK_TYPE_OWNER) ||
                                         !std::binary_search(owned_.begin(), owned_.end(), request))
                                         return fail("request %u on lock %u is not on the queue of an owner (%u)",
                                                     request, lock, member->lrq_owner);
                                     // Must come before the counting, which uses the state as an
                                     // array index.
                                     if (member->lrq_state >= LOCK_MODE_COUNT)
                                         return fail("request %u: state %u", request, member->lrq_state);
                                     // A request without a mode is not counted, so the lock's own
                                     // count for mode 0 must stay 0. A request that holds one mode
                                     // while waiting for another counts both as a grant and as
                                     // pending.
                                     if (member->lrq_state)
                                         ++counts[member->lrq_state];
                                     if (member->lrq_flags & LOCK_REQUEST_PENDING)
                                         ++pending;
                                     return true;
                                 });
        if (!walked)
            return false;
        // A lock lives only as long as it has requests; the last one to go must take it off the
        // chain.
        if (LOCK_queue_empty(base_, lock + kLockRequests))
            return fail("lock %u is on its hash chain without requests", lock);
        // Modes are scanned upwards, so the last one with a grant wins. Two grants of mode 2 and
        // one of mode 5 give 5; with none granted the state must be 0, even if requests are
        // waiting.
        uint8_t highest = LOCK_MODE_NONE;
        for (unsigned mode = 0; mode < LOCK_MODE_COUNT; ++mode) {
            if (block->lbl_counts[mode] != counts[mode])
                return fail("lock %u: %u grants of mode %u counted, %u held", lock, block->lbl_counts[mode], mode,
                            counts[mode]);
            if (counts[mode])
                highest = static_cast<uint8_t>(mode);
        }
        if (block->lbl_pending_lrq_count != pending)
            return fail("lock %u: %u pending counted, %u waiting", lock, block->lbl_pending_lrq_count, pending);
        if (block->lbl_state != highest)
            return fail("lock %u: state %u, highest grant %u", lock, block->lbl_state, highest);
        return true;
    }

    void* base_;
    char* problem_;
    size_t size_;
    // End of the fixed part; no block may start before it.
    uint32_t first_ = 0;
    uint64_t limit_ = 0;
    // Offsets of the requests on all owners' request queues, sorted once the owners have been
    // walked.
    std::vector<uint32_t> owned_;
};

}  // namespace

// A fresh checker is made for each call, since the collected requests must not carry over to
// another check.
bool LOCK_check_table(void* base, char* problem, size_t size) { return TableCheck(base, problem, size).run(); }

}  // namespace Kolvane
