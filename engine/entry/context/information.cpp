// information.cpp: the cluster writer and the database, request,
// transaction and blob items of the information calls.
#include "engine/entry/context/information.h"

#include <algorithm>
#include <cassert>
#include <cstring>
#include <memory>
#include <string_view>

#include "common/config/host_services.h"
#include "common/errors/exceptions.h"
#include "engine/requests/compiler/compiled_request.h"
#include "engine/requests/compiler/compiler_pass2.h"
#include "engine/requests/executor/executor.h"
#include "engine/requests/optimizer/access_path.h"
#include "engine/storage/blobs/blob.h"
#include "engine/storage/cache/cache_writer.h"
#include "engine/storage/cache/page_buffer.h"
#include "engine/storage/cache/page_cache.h"
#include "engine/storage/changes/transaction_end.h"
#include "engine/storage/pages/database_file.h"
#include "engine/storage/pages/page_header.h"
#include "engine/storage/space/page_space.h"
#include "engine/storage/transactions/transaction.h"
#include "engine/storage/versions/version_data.h"
#include "qvapi.h"

namespace Kolvane {

namespace {

inline constexpr size_t kCountedTextLimit = 255;
inline constexpr size_t kPlanFirstArea = 256;
inline constexpr size_t kPlanLargeArea = 2048;
inline constexpr int kValidationCounters = 25;
inline constexpr int32_t kMemoryLimit = INT32_MAX;

// The reply being written into the caller's buffer.
class Reply {
public:
    Reply(uint8_t* buffer, size_t length) : position_(buffer), end_(buffer + length) {}

    // -> false when the reply was cut short (item 2 written if it fitted).
    bool put(uint8_t item, size_t length, const void* value) {
        position_ = INFO_append_cluster(item, length, value, position_, end_);
        return position_ != nullptr;
    }
    bool put_int(uint8_t item, int32_t value) {
        uint8_t bytes[4];
        INFO_put_int32(value, bytes);
        return put(item, 4, bytes);
    }
    bool put_byte(uint8_t item, uint8_t value) { return put(item, 1, &value); }
    bool put_error(uint8_t item, QEL_STATUS code) {
        uint8_t value[5] = {item};
        INFO_put_int32(static_cast<int32_t>(code), value + 1);
        return put(kInfoError, sizeof value, value);
    }
    // Item 1 at the end -> 1, or 0 when no byte is left for it.
    int finish() {
        if (position_ >= end_)
            return 0;
        *position_ = kInfoEnd;
        return 1;
    }

private:
    uint8_t* position_;
    uint8_t* end_;
};

// A text with its length byte (cut to 255) at value -> bytes written.
size_t put_counted(uint8_t* value, std::string_view text) {
    const size_t length = std::min(text.size(), kCountedTextLimit);
    value[0] = static_cast<uint8_t>(length);
    std::memcpy(value + 1, text.data(), length);
    return length + 1;
}

int32_t saturated(int64_t value) { return static_cast<int32_t>(std::clamp<int64_t>(value, INT32_MIN, kMemoryLimit)); }

// The walk of the item list: each item up to the length or an item 1.
template <typename Answer>
int walk_items(const uint8_t* items, size_t items_length, Reply& reply, Answer answer) {
    for (size_t i = 0; i < items_length && items[i] != kInfoEnd; ++i)
        if (!answer(items[i]))
            return 0;
    return reply.finish();
}

// ---- database items ----

// The header values read through the cache once per call: what the cache
// holds is newer than the file, and the live database record is left alone.
struct HeaderCopy {
    bool read = false;
    uint16_t flags = 0;
    int32_t oldest_interesting = 0;
    int32_t oldest_active = 0;
    int32_t oldest_snapshot = 0;
    int32_t next_transaction = 0;
};

const HeaderCopy& header_copy(EngineContext* context, HeaderCopy* copy) {
    if (copy->read)
        return *copy;
    PageGuard guard(context, 0);
    const auto* header = reinterpret_cast<const HeaderPage*>(guard.fetch(kPcacheLevelRead, PT_HEADER));
    copy->flags = header->flags;
    copy->oldest_interesting = header->oldest_interesting;
    copy->oldest_active = header->oldest_active;
    copy->oldest_snapshot = header->oldest_snapshot;
    copy->next_transaction = header->next_transaction;
    guard.release();
    copy->read = true;
    return *copy;
}

// The transaction items 16 and 109 walk in, started on first use and
// ended (committed) on every way out of the call.
class ListingTransaction {
public:
    explicit ListingTransaction(EngineContext* context) : context_(context) {}
    ListingTransaction(const ListingTransaction&) = delete;
    ListingTransaction& operator=(const ListingTransaction&) = delete;
    ~ListingTransaction() {
        if (!transaction_)
            return;
        try {
            TRN_commit(context_, transaction_, false);
        } catch (const status_exception&) {
            // The reply's own error, if any, is the one the caller gets;
            // a read-only transaction that cannot commit is rolled back.
            try {
                TRN_rollback(context_, transaction_, false);
            } catch (const status_exception&) {
            }
        }
    }
    // Commits now (the normal end), so that its errors reach the caller.
    void end() {
        TransactionRecord* transaction = transaction_;
        transaction_ = nullptr;
        if (transaction)
            TRN_commit(context_, transaction, false);
    }
    TransactionRecord* get() {
        if (!transaction_)
            transaction_ = TRN_start(context_, 0, nullptr);
        return transaction_;
    }

private:
    EngineContext* context_;
    TransactionRecord* transaction_ = nullptr;
};

// Items 16 (limbo) and 109 (active): one cluster per transaction number.
bool put_transactions(EngineContext* context, ListingTransaction& listing, uint8_t item, Reply& reply) {
    TransactionRecord* transaction = listing.get();
    const bool limbo = item == 16;
    const int32_t first = limbo ? transaction->oldest : transaction->oldest_active;
    for (int32_t number = first; number < transaction->number; ++number) {
        const TransactionState state = TRN_state_of(context, transaction, number);
        if (limbo) {
            if (state != TS_LIMBO || TRN_wait_for(context, transaction, number, true) != TS_LIMBO)
                continue;
        } else if (state != TS_ACTIVE) {
            continue;
        }
        if (!reply.put_int(item, number))
            return false;
    }
    return true;
}

// Sums of the validation counters of the attachment's last validation.
int32_t validation_sum(const AttachmentRecord* attachment, uint8_t item) {
    static constexpr int kPage[] = {0, 1, 2, 3, 4};
    static constexpr int kRecord[] = {8, 14, 15, 16, 17, 22};
    static constexpr int kBlob[] = {5, 6, 7};
    static constexpr int kData[] = {9, 10};
    static constexpr int kIndex[] = {11, 18, 23, 24};
    static constexpr int kPointer[] = {12, 13};
    static constexpr int kInventory[] = {19, 20, 21};
    if (!attachment->validation_counts)
        return 0;
    auto sum = [&](auto& counters) {
        int64_t total = 0;
        for (int counter : counters)
            total += attachment->validation_counts[counter];
        return saturated(total);
    };
    switch (item) {
    case 54:
        return sum(kPage);
    case 55:
        return sum(kRecord);
    case 56:
        return sum(kBlob);
    case 57:
        return sum(kData);
    case 58:
        return sum(kIndex);
    case 59:
        return sum(kPointer);
    default:
        return sum(kInventory);
    }
    static_assert(kValidationCounters == 25);
}

// Item 53: one cluster per attachment that is not shut.
bool put_users(DatabaseRecord* database, Reply& reply) {
    for (const AttachmentRecord* other = database->attachments; other; other = other->next) {
        if (other->flags & ATT_shut)
            continue;
        std::string_view name = other->user_name ? other->user_name->view() : std::string_view("(SQL Server)");
        name = name.substr(0, kInfoValueSpace);
        if (!reply.put(53, name.size(), name.data()))
            return false;
    }
    return true;
}

// The write-ahead log items: this system has no log, so each answers its
// empty form (an empty value, a zero, or a name of length 0).
bool put_log_item(uint8_t item, Reply& reply) {
    switch (item) {
    case 35:
    case 37:
    case 43:
    case 48:
    case 49:
    case 50:
    case 51:
        return reply.put_int(item, 0);
    case 36:
    case 42:
        return reply.put_byte(item, 0);
    default:  // 38-41, 44, 45, 47
        return reply.put(item, 0, nullptr);
    }
}

// Items of one value each (the fixed figures of the database and its
// attachment).  -> false when the reply was cut short; *known false for an
// item this does not answer.
bool put_figure(EngineContext* context, uint8_t item, Reply& reply, HeaderCopy* header, bool* known) {
    DatabaseRecord* database = context->database;
    AttachmentRecord* attachment = context->attachment;
    *known = true;
    switch (item) {
    case 5:
        return reply.put_int(item, static_cast<int32_t>(database->page_reads));
    case 6:
        return reply.put_int(item, static_cast<int32_t>(database->page_writes));
    case 7:
        return reply.put_int(item, static_cast<int32_t>(database->page_fetches));
    case 8:
        return reply.put_int(item, static_cast<int32_t>(database->page_marks));
    case 14:
        return reply.put_int(item, database->page_size);
    case 15:
        return reply.put_int(item, static_cast<int32_t>(database->page_cache ? database->page_cache->buffer_count : 0));
    case 17:
        return reply.put_int(item, saturated(database->current_memory));
    case 18:
        return reply.put_int(item, saturated(database->peak_memory));
    case 21:
    case 64:
        PCACHE_write_dirty(context, kPcacheWriteAllNotOnDisk, 0);
        return reply.put_int(
            item, static_cast<int32_t>(std::min<uint64_t>(
                      item == 21 ? DBIO_logical_page_count(database) : DBIO_total_pages(database), INT32_MAX)));
    case 22:
        return reply.put_int(item, PGSP_assign_attachment_id(context));
    case 31:
        return reply.put_int(item, database->sweep_interval);
    case 32:
        return reply.put_int(item, database->ods_major);
    case 33:
        return reply.put_int(item, database->ods_minor);
    case 34:
        return reply.put_byte(item, (database->flags & DBB_no_reserve) ? 1 : 0);
    case 52:
        return reply.put_byte(item, (header_copy(context, header).flags & HDR_FORCE_WRITE) ? 1 : 0);
    case 61:
        return reply.put_int(item, static_cast<int32_t>(database->page_buffers));
    case 62: {
        const uint8_t dialect = database->ods_major < 10 ? 1 : (database->flags & DBB_sql_dialect_3) ? 3 : 1;
        return reply.put_byte(item, dialect);
    }
    case 63:
        return reply.put_byte(item, (database->flags & DBB_read_only) ? 1 : 0);
    case 101:
        return reply.put_int(item, attachment->charset);
    case 102:
        return reply.put_int(item, 14);
    case 104:
        return reply.put_int(item, header_copy(context, header).oldest_interesting);
    case 105:
        return reply.put_int(item, header_copy(context, header).oldest_active);
    case 106:
        return reply.put_int(item, header_copy(context, header).oldest_snapshot);
    case 107:
        return reply.put_int(item, header_copy(context, header).next_transaction);
    case 108:
        return reply.put_int(item, 4);
    default:
        *known = false;
        return true;
    }
}

int relation_count_kind(uint8_t item) {
    static constexpr int kKinds[] = {kRecCountSequentialRead, kRecCountIndexedRead, kRecCountInsert, kRecCountUpdate,
                                     kRecCountDelete,         kRecCountBackout,     kRecCountPurge,  kRecCountExpunge};
    return kKinds[item - 23];
}

// Items with a composed value (texts, lists).
bool put_composed(EngineContext* context, uint8_t item, Reply& reply, ListingTransaction& listing, bool* known) {
    uint8_t value[kInfoValueSpace];
    *known = true;
    switch (item) {
    case 4: {
        char host[kCountedTextLimit + 1];
        HOST_computer_name(host, sizeof host);
        size_t length = 0;
        value[length++] = 2;
        length += put_counted(value + length, ENG_counted_view(context->attachment->database_file_name));
        length += put_counted(value + length, host);
        return reply.put(item, length, value);
    }
    case 11: {
        const uint8_t implementation[] = {1, 50, 1};
        return reply.put(item, sizeof implementation, implementation);
    }
    case 12:
    case 103: {
        char version[128] = {};
        vtd__client_version_text(version);
        value[0] = 1;
        return reply.put(item, 1 + put_counted(value + 1, version), value);
    }
    case 13: {
        const uint8_t classes[] = {1, 6};
        return reply.put(item, sizeof classes, classes);
    }
    case 16:
    case 109:
        return put_transactions(context, listing, item, reply);
    case 53:
        return put_users(context->database, reply);
    default:
        break;
    }
    if (item >= 23 && item <= 30)
        return reply.put(item, INFO_relation_counts(context->attachment, relation_count_kind(item), value), value);
    if (item >= 35 && item <= 51 && item != 46)
        return put_log_item(item, reply);
    if (item >= 54 && item <= 60)
        return reply.put_int(item, validation_sum(context->attachment, item));
    *known = false;
    return true;
}

// ---- request items ----

uint8_t request_state(const KEX_REQ* request) {
    if (!(request->flags & REQF_ACTIVE))
        return 3;
    const TreeNode* message = request->run_time.message;
    if ((request->flags & REQF_STALLED) && message && message->kind == node_stall)
        return 7;
    // A select node waits for the caller to send one of its messages.
    if (request->run_time.operation == REQ_RECEIVE)
        return message && message->kind == node_select ? 6 : 4;
    if (request->run_time.operation == REQ_SEND)
        return 5;
    return 2;
}

// The message the request waits for or offers, or null.
TreeNode* exchanged_message(const KEX_REQ* request) {
    TreeNode* message = request->run_time.message;
    if (!(request->flags & REQF_ACTIVE) || !message || message->kind != node_message)
        return nullptr;
    const int32_t operation = request->run_time.operation;
    return operation == REQ_RECEIVE || operation == REQ_SEND ? message : nullptr;
}

bool put_plan(EngineContext* context, KEX_REQ* request, Reply& reply) {
    uint8_t first[kPlanFirstArea];
    size_t written = 0;
    if (OPTZ_describe_plan(context, request, first, sizeof first, &written))
        return reply.put(12, written, first);
    std::unique_ptr<uint8_t[]> large(new uint8_t[kPlanLargeArea]);
    OPTZ_describe_plan(context, request, large.get(), kPlanLargeArea, &written);
    return reply.put(12, written, large.get());
}

}  // namespace

size_t INFO_put_int32(int32_t value, uint8_t* destination) {
    const auto bits = static_cast<uint32_t>(value);
    for (int i = 0; i < 4; ++i)
        destination[i] = static_cast<uint8_t>(bits >> (8 * i));
    return 4;
}

uint8_t* INFO_append_cluster(uint8_t item, size_t length, const void* value, uint8_t* position, uint8_t* end) {
    if (!position || position >= end || length + 4 >= static_cast<size_t>(end - position)) {
        if (position && position < end)
            *position = kInfoTruncated;
        return nullptr;
    }
    *position++ = item;
    *position++ = static_cast<uint8_t>(length);
    *position++ = static_cast<uint8_t>(length >> 8);
    if (length)
        std::memcpy(position, value, length);
    return position + length;
}

size_t INFO_relation_counts(const AttachmentRecord* attachment, int kind, uint8_t* destination) {
    const RecordOperationCounters* counters = attachment->operation_counters;
    if (!counters || !counters->counts[kind])
        return 0;
    size_t written = 0;
    for (uint32_t relation = 0; relation < counters->length[kind]; ++relation) {
        const int64_t count = counters->counts[kind][relation];
        if (!count)
            continue;
        if (written + 6 > kInfoCounterArea - 4)
            break;
        destination[written++] = static_cast<uint8_t>(relation);
        destination[written++] = static_cast<uint8_t>(relation >> 8);
        written += INFO_put_int32(static_cast<int32_t>(std::min<int64_t>(count, INT32_MAX)), destination + written);
    }
    return written;
}

int INFO_database(EngineContext* context, const uint8_t* items, size_t items_length, uint8_t* buffer,
                  size_t buffer_length) {
    assert(context->database && context->attachment && "a checked attachment's context");
    Reply reply(buffer, buffer_length);
    HeaderCopy header;
    ListingTransaction listing(context);
    const int result = walk_items(items, items_length, reply, [&](uint8_t item) {
        bool known = false;
        if (!put_figure(context, item, reply, &header, &known))
            return false;
        if (known)
            return true;
        if (!put_composed(context, item, reply, listing, &known))
            return false;
        return known || reply.put_error(item, qel_infunk);
    });
    listing.end();
    return result;
}

int INFO_request(EngineContext* context, KEX_REQ* request, const uint8_t* items, size_t items_length, uint8_t* buffer,
                 size_t buffer_length) {
    Reply reply(buffer, buffer_length);
    return walk_items(items, items_length, reply, [&](uint8_t item) {
        const RequestRunTime& run_time = request->run_time;
        switch (item) {
        case 8:
            return reply.put_int(item, request_state(request));
        case 9:
        case 10: {
            TreeNode* message = exchanged_message(request);
            if (!message)
                return reply.put_error(item, qel_infinap);
            if (item == 9)
                return reply.put_int(item, static_cast<int32_t>(message->number(0)));
            const auto* format = static_cast<const RecordFormat*>(message->object(1));
            return reply.put_int(item, format ? static_cast<int32_t>(format->length) : 0);
        }
        case 12:
            return put_plan(context, request, reply);
        case 13:
            return reply.put_int(item, run_time.records_selected);
        case 14:
            return reply.put_int(item, run_time.records_inserted);
        case 15:
            return reply.put_int(item, run_time.records_updated);
        case 16:
            return reply.put_int(item, run_time.records_deleted);
        default:
            return reply.put_error(item, qel_infunk);
        }
    });
}

int INFO_transaction(EngineContext*, TransactionRecord* transaction, const uint8_t* items, size_t items_length,
                     uint8_t* buffer, size_t buffer_length) {
    Reply reply(buffer, buffer_length);
    return walk_items(items, items_length, reply, [&](uint8_t item) {
        if (item == 4)
            return reply.put_int(item, transaction->number);
        return reply.put_error(item, qel_infunk);
    });
}

int INFO_blob(EngineContext*, BlobHandle* blob, const uint8_t* items, size_t items_length, uint8_t* buffer,
              size_t buffer_length) {
    Reply reply(buffer, buffer_length);
    return walk_items(items, items_length, reply, [&](uint8_t item) {
        switch (item) {
        case 4:
            return reply.put_int(item, static_cast<int32_t>(blob->segment_count));
        case 5:
            return reply.put_int(item, blob->longest_segment);
        case 6:
            return reply.put_int(item, static_cast<int32_t>(blob->length));
        case 7:
            return reply.put_byte(item, (blob->flags & BLOBF_STREAM) ? 1 : 0);
        default:
            return reply.put_error(item, qel_infunk);
        }
    });
}

}  // namespace Kolvane
