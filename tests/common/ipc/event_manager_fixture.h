// event_manager_fixture.h: a fresh lock directory, platform root and
// configuration per test (so event tables never meet between tests), an
// inbox that delivery routines fill, and helpers that build event blocks,
// read result blocks and describe the table's layout.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "common/config/directories.h"
#include "common/ipc/event_manager.h"
#include "common/ipc/event_table.h"
#include "tests/common/config/config_root_fixture.h"

namespace Kolvane::test {

// The root of a test: KOLVANE, KOLVANE_LOCK and KO_PLATFORM_DIR in one fresh
// directory, kolvane.conf with the given lines.  The table is detached
// before the directory goes.
class EventRoot {
public:
    explicit EventRoot(const std::string& lines = std::string()) : root_(lines) {
        ::setenv("KOLVANE_LOCK", root_.path().c_str(), 1);
        Kolvane::DIR_reset_for_tests();
    }
    ~EventRoot() {
        ::unsetenv("KO_PLATFORM_FAIL");
        Kolvane::EVT_detach_table();
    }
    EventRoot(const EventRoot&) = delete;
    EventRoot& operator=(const EventRoot&) = delete;

    ConfigRoot& config() { return root_; }
    std::string conf_file() const { return root_.path() + "kolvane.conf"; }

private:
    ConfigRoot root_;
};

using EventCounts = std::vector<std::pair<std::string, int32_t>>;

// An event parameter block: version byte, then length, name, count.
inline std::vector<uint8_t> event_block(const EventCounts& events) {
    std::vector<uint8_t> block{1};
    for (const auto& [name, count] : events) {
        block.push_back(static_cast<uint8_t>(name.size()));
        block.insert(block.end(), name.begin(), name.end());
        uint8_t bytes[4];
        Kolvane::EVT_put_count(bytes, count);
        block.insert(block.end(), bytes, bytes + 4);
    }
    return block;
}

// The events of a result block; a malformed one adds a failure.
inline EventCounts result_counts(const std::vector<uint8_t>& result) {
    EventCounts counts;
    std::vector<Kolvane::EventItem> items;
    EXPECT_TRUE(Kolvane::EVT_parse_event_block(result.data(), result.size(), &items));
    EXPECT_TRUE(!result.empty() && result[0] == 1);
    for (const auto& item : items)
        counts.emplace_back(std::string(reinterpret_cast<const char*>(item.name), item.length), item.count);
    return counts;
}

// Deliveries, as the routines report them: the tag of the request and its
// result block.
class Inbox {
public:
    struct Entry {
        int tag;
        std::vector<uint8_t> result;
    };

    // The argument of one request.
    struct Slot {
        Inbox* inbox;
        int tag;
    };

    static void routine(void* argument, uint16_t length, const uint8_t* result) {
        auto* slot = static_cast<Slot*>(argument);
        slot->inbox->add(slot->tag, std::vector<uint8_t>(result, result + length));
    }

    void add(int tag, std::vector<uint8_t> result) {
        std::lock_guard<std::mutex> guard(lock_);
        entries_.push_back(Entry{tag, std::move(result)});
        changed_.notify_all();
    }

    // Waits until `count` deliveries have come in (bounded).
    bool wait_for(size_t count, int timeout_ms = 10000) {
        std::unique_lock<std::mutex> guard(lock_);
        return changed_.wait_for(guard, std::chrono::milliseconds(timeout_ms),
                                 [&] { return entries_.size() >= count; });
    }

    size_t size() {
        std::lock_guard<std::mutex> guard(lock_);
        return entries_.size();
    }

    Entry at(size_t index) {
        std::lock_guard<std::mutex> guard(lock_);
        return entries_.at(index);
    }

    // A slot that lives as long as the inbox.
    Slot* slot(int tag) {
        std::lock_guard<std::mutex> guard(lock_);
        slots_.push_back(std::make_unique<Slot>(Slot{this, tag}));
        return slots_.back().get();
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<Entry> entries_;
    std::vector<std::unique_ptr<Slot>> slots_;
};

inline uint32_t queue_events(uint32_t session, const std::string& parent, const EventCounts& events,
                             Kolvane::EventDeliveryRoutine routine, void* argument, QEL_STATUS* status) {
    const std::vector<uint8_t> block = event_block(events);
    return Kolvane::EVT_queue_interest(status, session, static_cast<uint32_t>(parent.size()), parent.data(),
                                       block.size(), block.data(), routine, argument);
}

inline uint32_t queue_events(uint32_t session, const std::string& parent, const EventCounts& events, Inbox& inbox,
                             int tag, QEL_STATUS* status) {
    return queue_events(session, parent, events, Inbox::routine, inbox.slot(tag), status);
}

// Posts and wakes the processes the post has marked.
inline QEL_STATUS post_event(const std::string& parent, const std::string& name, int32_t count) {
    QEL_STATUS status[QEL_STATUS_LENGTH] = {};
    const QEL_STATUS code = Kolvane::EVT_post_event(status, static_cast<uint32_t>(parent.size()), parent.data(),
                                                    static_cast<uint32_t>(name.size()), name.data(), count);
    Kolvane::EVT_deliver_pending();
    return code;
}

inline std::string status_text(const QEL_STATUS* status) {
    return status[2] == STATUS_ARG_STRING ? std::string(reinterpret_cast<const char*>(status[3])) : std::string();
}

// The layout of a table copy: every header word but the holder, and each
// block's (offset, size, type).  Two copies with the same layout hold the
// same blocks in the same places (free space may hold other bytes).
struct TableLayout {
    std::vector<uint32_t> header;
    std::vector<std::tuple<uint32_t, uint32_t, uint8_t>> blocks;
    bool operator==(const TableLayout&) const = default;
};

inline TableLayout table_layout(const std::vector<uint8_t>& copy) {
    TableLayout layout;
    if (copy.size() < Kolvane::EVT_HEADER_SIZE)
        return layout;
    for (uint32_t offset = 0; offset < Kolvane::EVT_HEADER_SIZE; offset += 4) {
        uint32_t word;
        std::memcpy(&word, copy.data() + offset, 4);
        layout.header.push_back(offset == offsetof(Kolvane::EventTable, evh_current_process) ? 0 : word);
    }
    for (uint32_t offset = Kolvane::EVT_HEADER_SIZE; offset + 8 <= copy.size();) {
        const auto* head = Kolvane::EVT_at<Kolvane::EventBlockHead>(copy.data(), offset);
        layout.blocks.emplace_back(offset, head->hdr_length, head->hdr_type);
        if (head->hdr_length == 0)
            break;
        offset += head->hdr_length;
    }
    return layout;
}

// How many blocks of a type a table copy holds.
inline size_t blocks_of(const std::vector<uint8_t>& copy, uint8_t type) {
    size_t count = 0;
    for (const auto& block : table_layout(copy).blocks)
        count += std::get<2>(block) == type;
    return count;
}

inline const Kolvane::EventTable* header_of(const std::vector<uint8_t>& copy) {
    return Kolvane::EVT_header(static_cast<const void*>(copy.data()));
}

}  // namespace Kolvane::test
