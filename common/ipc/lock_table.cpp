// lock_table.cpp: the lock table's fixed parts: the compatibility table, the
// names of history operations and series, the key hash, the queue operations
// with their intent words, carving and the formatting of a new table.
#include "common/ipc/lock_table.h"

#include <cstring>

namespace Kolvane {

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

constexpr const char* kHistoryNames[LOCK_HISTORY_OP_COUNT] = {
    "n/a",  "ENQ",   "DEQ",   "CONVERT", "SIGNAL", "POST",  "WAIT", "DEL_PROC", "DEL_LOCK", "DEL_REQ",
    "DENY", "GRANT", "LEAVE", "SCAN",    "DEAD",   "ENTER", "BUG",  "ACTIVE",   "CLEANUP",  "DEL_OWNER"};

constexpr const char* kSeriesLabels[LOCK_SERIES_COUNT] = {
    "miscellaneous", "database", "relation", "page", "transaction", "relation existence", "index existence"};

OffsetQueue* link_at(void* base, uint32_t offset) { return LOCK_at<OffsetQueue>(base, offset); }

// The intent words of a queue operation, in the order the secondary header
// holds them.
struct QueueIntent {
    uint32_t remove_node;
    uint32_t insert_queue;
    uint32_t insert_prior;
};
static_assert(offsetof(LockSecondaryHeader, shb_insert_queue) - offsetof(LockSecondaryHeader, shb_remove_node) ==
              offsetof(QueueIntent, insert_queue));
static_assert(offsetof(LockSecondaryHeader, shb_insert_prior) - offsetof(LockSecondaryHeader, shb_remove_node) ==
              offsetof(QueueIntent, insert_prior));

QueueIntent* intent_at(void* base, uint32_t intent) { return intent ? LOCK_at<QueueIntent>(base, intent) : nullptr; }

LockSecondaryHeader* secondary(void* base) {
    const uint32_t offset = LOCK_header(base)->lhb_secondary;
    return offset ? LOCK_at<LockSecondaryHeader>(base, offset) : nullptr;
}

// The lock table's intent words: in the secondary header once it exists.
uint32_t lock_intent(void* base) {
    const uint32_t offset = LOCK_header(base)->lhb_secondary;
    return offset ? offset + static_cast<uint32_t>(offsetof(LockSecondaryHeader, shb_remove_node)) : 0;
}

}  // namespace

const char* LOCK_history_op_name(unsigned op) {
    return op < LOCK_HISTORY_OP_COUNT ? kHistoryNames[op] : kHistoryNames[0];
}

const char* LOCK_series_label(unsigned series) { return kSeriesLabels[LOCK_series_index(series)]; }

uint32_t LOCK_hash_word(const uint8_t* key, unsigned length) {
    uint8_t word[4] = {0, 0, 0, 0};
    for (unsigned i = 0; i < length; ++i)
        word[i % 4] = key[i];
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

void LOCK_queue_init(void* base, uint32_t head) {
    OffsetQueue* queue = link_at(base, head);
    queue->srq_forward = head;
    queue->srq_backward = head;
}

bool LOCK_queue_empty(void* base, uint32_t head) { return link_at(base, head)->srq_forward == head; }

void LOCK_queue_insert_with(void* base, uint32_t intent_offset, uint32_t head, uint32_t node) {
    OffsetQueue* queue = link_at(base, head);
    OffsetQueue* link = link_at(base, node);
    const uint32_t prior = queue->srq_backward;
    QueueIntent* intent = intent_at(base, intent_offset);
    if (intent) {
        intent->insert_prior = prior;
        intent->insert_queue = head;
    }
    link->srq_forward = head;
    link->srq_backward = prior;
    link_at(base, prior)->srq_forward = node;
    queue->srq_backward = node;
    if (intent) {
        intent->insert_queue = 0;
        intent->insert_prior = 0;
    }
}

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

bool LOCK_repair_queue_with(void* base, uint32_t intent_offset) {
    QueueIntent* intent = intent_at(base, intent_offset);
    if (!intent)
        return false;
    bool repaired = false;
    if (intent->remove_node) {
        // Redoing the unlink is harmless: it only reads the node's own words,
        // which the removal changes last.
        const uint32_t node = intent->remove_node;
        OffsetQueue* link = link_at(base, node);
        link_at(base, link->srq_backward)->srq_forward = link->srq_forward;
        link_at(base, link->srq_forward)->srq_backward = link->srq_backward;
        link->srq_forward = node;
        link->srq_backward = node;
        repaired = true;
    } else if (intent->insert_queue && intent->insert_prior) {
        const uint32_t head = intent->insert_queue;
        const uint32_t prior = intent->insert_prior;
        link_at(base, head)->srq_backward = prior;
        link_at(base, prior)->srq_forward = head;
        repaired = true;
    }
    intent->remove_node = 0;
    intent->insert_queue = 0;
    intent->insert_prior = 0;
    return repaired;
}

void LOCK_queue_insert(void* base, uint32_t head, uint32_t node) {
    LOCK_queue_insert_with(base, lock_intent(base), head, node);
}

void LOCK_queue_remove(void* base, uint32_t node) { LOCK_queue_remove_with(base, lock_intent(base), node); }

bool LOCK_repair_queue(void* base) { return LOCK_repair_queue_with(base, lock_intent(base)); }

uint32_t LOCK_carve(void* base, uint32_t size) {
    LockHeader* header = LOCK_header(base);
    const uint64_t rounded = (static_cast<uint64_t>(size) + 3) & ~uint64_t{3};
    const uint64_t end = static_cast<uint64_t>(header->lhb_used) + rounded;
    if (end > header->lhb_length)
        return 0;
    const uint32_t offset = header->lhb_used;
    header->lhb_used = static_cast<uint32_t>(end);
    std::memset(static_cast<uint8_t*>(base) + offset, 0, static_cast<size_t>(rounded));
    return offset;
}

bool LOCK_format_table(void* base, uint32_t length, const LockTableSettings& settings) {
    const unsigned slots = static_cast<unsigned>(LOCK_clamp_hash_slots(settings.hash_slots));
    const uint32_t first = LOCK_first_block(slots);
    if (length < first)
        return false;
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
    header->lhb_length = length;
    header->lhb_used = first;
    header->lhb_hash_slots = static_cast<uint16_t>(slots);
    header->lhb_flags = settings.grant_order ? LOCK_HEADER_GRANT_ORDER : 0;
    header->lhb_scan_interval = settings.scan_interval;
    header->lhb_acquire_spins = settings.acquire_spins;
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
        LOCK_at<LockHistoryEntry>(base, prior)->his_next = ring;
    }
    header->lhb_history = rings[0];
    second->shb_history = rings[1];
    // Only now does the table have intent words.
    header->lhb_secondary = secondary_offset;
    header->lhb_active_owner = 0;
    return true;
}

void LOCK_record(void* base, bool event_log, uint8_t operation, int32_t owner, uint32_t lock, uint32_t request) {
    LockHeader* header = LOCK_header(base);
    uint32_t* anchor = &header->lhb_history;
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

}  // namespace Kolvane
