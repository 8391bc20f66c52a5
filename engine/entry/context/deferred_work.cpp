// deferred_work.cpp: posting, running, dropping and merging a transaction's
// deferred work items, the installed task table, and the post-commit step
// (events, files of dropped shadows).
#include "engine/entry/context/deferred_work.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "common/errors/exceptions.h"
#include "common/ipc/event_manager.h"
#include "common/memory/scope_guard.h"
#include "engine/data/values/conversions.h"
#include "engine/requests/executor/executor.h"
#include "engine/shared/base/engine_errors.h"
#include "engine/storage/pages/database_file.h"
#include "engine/storage/shadows/shadow_switch.h"
#include "engine/storage/transactions/savepoint.h"
#include "platform/file.h"
#include "qvapi.h"

namespace Kolvane {

namespace {

// The installed task table.  Written at start-up (or by a test) before any
// commit runs work; each run reads the rows it was given as one copy.
constexpr uint32_t kMaxTaskRows = 64;
std::array<DeferredTaskRow, kMaxTaskRows> g_rows{};
std::atomic<uint32_t> g_row_count{0};

// Trailing blanks do not belong to a name.
size_t trimmed_length(const uint8_t* text, size_t length) {
    while (length && text[length - 1] == ' ')
        --length;
    return length;
}

// The name of a descriptor as text of the system's own text type, whole,
// cut at a zero byte and without trailing blanks.
std::string name_of(const ValueDescriptor* value) {
    if (!value || (value->flags & DESC_NULL))
        return {};
    constexpr int16_t kNameTextType = 3;
    // A value of another type is moved into the buffer as a VARCHAR: room
    // for its own length (text) or for its printed form.
    std::vector<uint8_t> buffer(std::min<size_t>(std::max<size_t>(value->length, 64) * 3 + 2, UINT16_MAX + 2u));
    const uint8_t* address = nullptr;
    size_t length = CONV_to_text_buffer(*value, kNameTextType, &address, buffer.data(), buffer.size());
    if (const void* zero = length ? std::memchr(address, 0, length) : nullptr)
        length = static_cast<size_t>(static_cast<const uint8_t*>(zero) - address);
    return std::string(reinterpret_cast<const char*>(address), trimmed_length(address, length));
}

bool same_item(const DeferredWork* item, int32_t type, uint16_t id, int32_t savepoint, std::string_view name) {
    return item->type == type && item->id == id && item->savepoint == savepoint && item->name_view() == name;
}

int32_t current_savepoint(const TransactionRecord* transaction) {
    return transaction->savepoints ? transaction->savepoints->number : 0;
}

void free_item(DeferredWork* item) {
    while (DeferredWork* dependent = item->dependents) {
        item->dependents = dependent->next;
        free_item(dependent);
    }
    BlockPool::release(item);
}

// Walks *list for an item equal to the new one; a named one found counts
// one post more.  Otherwise appends a new item (count 1).
DeferredWork* post_work_item(TransactionRecord* transaction, int32_t savepoint, DeferredWork** list, int32_t type,
                             std::string_view name, uint16_t id) {
    DeferredWork** tail = list;
    for (; *tail; tail = &(*tail)->next) {
        DeferredWork* item = *tail;
        if (same_item(item, type, id, savepoint, name)) {
            if (!name.empty())
                ++item->count;
            return item;
        }
    }
    // The system transaction has no pool of its own: its items come from
    // the pool that holds its record.
    BlockPool* pool = transaction->pool ? transaction->pool : BlockPool::owner_of(transaction);
    void* memory = pool->allocate(sizeof(DeferredWork) + name.size() + 1, kDeferredWorkType);
    auto* item = new (memory) DeferredWork();
    item->name = static_cast<char*>(memory) + sizeof(DeferredWork);
    if (!name.empty())
        std::memcpy(item->name, name.data(), name.size());
    item->name[name.size()] = '\0';
    item->name_length = static_cast<uint32_t>(name.size());
    item->type = type;
    item->id = id;
    item->savepoint = savepoint;
    *tail = item;
    return item;
}

DeferredWork* queue(TransactionRecord* transaction, int32_t type, std::string_view name, uint16_t id) {
    const int32_t savepoint = current_savepoint(transaction);
    DeferredWork* item = post_work_item(transaction, savepoint, &transaction->deferred_work, type, name, id);
    if (type != WORK_POST_EVENT)
        transaction->flags |= TRF_DEFERRED_WORK;
    if (transaction->savepoints)
        transaction->savepoints->flags |= SPF_DEFERRED_WORK;
    return item;
}

bool only_events_left(const TransactionRecord* transaction) {
    for (const DeferredWork* item = transaction->deferred_work; item; item = item->next)
        if (item->type != WORK_POST_EVENT)
            return false;
    return true;
}

// One pass of phase over every item, in task-table order.  -> whether a
// task asked for another pass.
bool run_pass(EngineContext* context, TransactionRecord* transaction, const std::vector<DeferredTaskRow>& rows,
              DeferredWorkPhase phase, bool* shadow_added) {
    bool again = false;
    for (const DeferredTaskRow& row : rows) {
        for (DeferredWork* item = transaction->deferred_work; item; item = item->next) {
            if (item->type != row.type)
                continue;
            if (item->type == WORK_ADD_SHADOW)
                *shadow_added = true;
            if (!row.task)
                continue;
            if (row.task(context, phase, item, transaction) == TaskAnswer::again)
                again = true;
        }
    }
    return again;
}

// Runs the phases from 1 while a task asks for more.  A failure makes one
// clean-up pass (phase 0) and raises the first error again; a failure of
// the clean-up pass itself is raised at once.
void run_phases(EngineContext* context, TransactionRecord* transaction, const std::vector<DeferredTaskRow>& rows,
                bool* shadow_added) {
    for (DeferredWorkPhase phase = 1;; ++phase) {
        bool again = false;
        try {
            again = run_pass(context, transaction, rows, phase, shadow_added);
        } catch (const status_exception&) {
            // The clean-up pass may fail in its turn, and its error must
            // then be the one raised: it cannot run from a guard.
            QEL_STATUS first[QEL_STATUS_LENGTH];
            std::memcpy(first, ERRS_status_vector(), sizeof first);
            run_pass(context, transaction, rows, 0, shadow_added);
            std::memcpy(ERRS_status_vector(), first, sizeof first);
            ERRS_rethrow();
        }
        if (!again)
            return;
    }
}

// Frees the items the post-commit step has no use for.
void free_done_items(TransactionRecord* transaction) {
    for (DeferredWork** link = &transaction->deferred_work; *link;) {
        DeferredWork* item = *link;
        if (item->type == WORK_POST_EVENT || item->type == WORK_DELETE_SHADOW) {
            link = &item->next;
            continue;
        }
        *link = item->next;
        free_item(item);
    }
    transaction->flags &= ~TRF_DEFERRED_WORK;
}

// The event parent of a database: the key of its lock, the identity of its
// first file.
std::string event_parent(const DatabaseRecord* database) {
    if (!database || !database->file)
        return {};
    const plat::FileIdentity identity = database->file->identity;
    return std::string(reinterpret_cast<const char*>(&identity), sizeof identity);
}

const char* database_name(const DatabaseRecord* database) {
    return database && database->file ? database->file->name : nullptr;
}

void post_event(const DatabaseRecord* database, const std::string& parent, const DeferredWork* item) {
    QEL_STATUS status[QEL_STATUS_LENGTH] = {};
    if (EVT_post_event(status, static_cast<uint32_t>(parent.size()), parent.data(), item->name_length, item->name,
                       item->count))
        vtd__write_log_status(database_name(database), status);
}

// A dropped shadow's file goes only when it is still the file the shadow
// set had open: its name may have been given to another file meanwhile.
void delete_shadow_file(const DatabaseRecord* database, const DeferredWork* item) {
    const auto* expected = static_cast<const plat::FileIdentity*>(item->task_data);
    plat::OsError error{};
    plat::FileIdentity found{};
    bool same = false;
    if (expected) {
        const int fd = plat::open_file(item->name, plat::FileAccess{.write = false}, &error);
        if (fd >= 0) {
            same = plat::file_identity(fd, &found, &error) && found == *expected;
            plat::close_file(fd, nullptr);
        }
    }
    if (!same) {
        vtd__write_log("Database: %s\n\tdropped shadow file %s kept: it is not the file the shadow used",
                       database_name(database) ? database_name(database) : "", item->name);
        return;
    }
    if (!plat::remove_file(item->name, &error))
        vtd__write_log("Database: %s\n\tdropped shadow file %s could not be deleted",
                       database_name(database) ? database_name(database) : "", item->name);
}

// The executor's route for node_post: the event and, when given, its
// argument as a dependent item.
void post_from_request(EngineContext*, TransactionRecord* transaction, const ValueDescriptor& event,
                       const ValueDescriptor* argument) {
    DeferredWork* item = DEFER_queue_work(transaction, WORK_POST_EVENT, &event, 0);
    if (argument)
        DEFER_queue_dependent_work(transaction, item, argument, 0);
}

// The record layer's route for the work of a changed catalogue row.
void post_from_row(EngineContext*, TransactionRecord* transaction, uint8_t type, const char* name, int32_t id) {
    DEFER_queue_named_work(transaction, type, name ? std::string_view(name) : std::string_view(),
                           static_cast<uint16_t>(id));
}

}  // namespace

void DEFER_install_tasks(const DeferredTaskRow* rows, uint32_t count) {
    count = std::min(count, kMaxTaskRows);
    g_row_count.store(0, std::memory_order_release);
    for (uint32_t i = 0; i < count; ++i)
        g_rows[i] = rows[i];
    g_row_count.store(count, std::memory_order_release);
}

void DEFER_install_event_posting() { EXE_install_event_poster(&post_from_request); }

void DEFER_install_work_posting() {
    DEFER_install_event_posting();
    SystemRowServices services = SYSROW_installed();
    services.post_work = &post_from_row;
    SYSROW_install(&services);
}

DeferredWork* DEFER_queue_work(TransactionRecord* transaction, int32_t type, const ValueDescriptor* name, uint16_t id) {
    return queue(transaction, type, name_of(name), id);
}

DeferredWork* DEFER_queue_named_work(TransactionRecord* transaction, int32_t type, std::string_view name, uint16_t id) {
    const size_t length = trimmed_length(reinterpret_cast<const uint8_t*>(name.data()), name.size());
    return queue(transaction, type, name.substr(0, length), id);
}

DeferredWork* DEFER_queue_dependent_work(TransactionRecord* transaction, DeferredWork* parent,
                                         const ValueDescriptor* name, uint16_t id) {
    return post_work_item(transaction, parent->savepoint, &parent->dependents, parent->type, name_of(name), id);
}

void DEFER_run_work(EngineContext* context, TransactionRecord* transaction) {
    if (!transaction->deferred_work || !(transaction->flags & TRF_DEFERRED_WORK))
        return;
    // The tasks allocate from the transaction's pool.
    BlockPool* saved_pool = context->default_pool;
    auto restore_pool = make_scope_guard([&] { context->default_pool = saved_pool; });
    if (transaction->pool)
        context->default_pool = transaction->pool;

    const uint32_t count = g_row_count.load(std::memory_order_acquire);
    const std::vector<DeferredTaskRow> rows(g_rows.begin(), g_rows.begin() + count);
    bool shadow_added = false;
    run_phases(context, transaction, rows, &shadow_added);
    free_done_items(transaction);
    if (shadow_added)
        SHADOW_copy_pages(context);
}

void DEFER_run_system_work(EngineContext* context) {
    if (TransactionRecord* system = context->database ? context->database->system_transaction : nullptr)
        DEFER_run_work(context, system);
}

void DEFER_run_post_commit_work(EngineContext* context, TransactionRecord* transaction) {
    if (!transaction->deferred_work)
        return;
    const DatabaseRecord* database = context ? context->database : nullptr;
    const std::string parent = event_parent(database);
    bool posted = false;
    for (DeferredWork** link = &transaction->deferred_work; *link;) {
        DeferredWork* item = *link;
        if (item->type == WORK_POST_EVENT) {
            post_event(database, parent, item);
            posted = true;
        } else if (item->type == WORK_DELETE_SHADOW) {
            delete_shadow_file(database, item);
        } else {
            link = &item->next;
            continue;
        }
        *link = item->next;
        free_item(item);
    }
    if (posted)
        EVT_deliver_pending();
}

void DEFER_drop_savepoint_work(EngineContext*, TransactionRecord* transaction, int32_t savepoint) {
    if (!transaction->deferred_work)
        return;
    for (DeferredWork** link = &transaction->deferred_work; *link;) {
        DeferredWork* item = *link;
        if (savepoint != -1 && item->savepoint != savepoint) {
            link = &item->next;
            continue;
        }
        *link = item->next;
        free_item(item);
    }
    if (only_events_left(transaction))
        transaction->flags &= ~TRF_DEFERRED_WORK;
}

void DEFER_merge_savepoint_work(EngineContext*, TransactionRecord* transaction, int32_t savepoint,
                                int32_t next_savepoint) {
    for (DeferredWork** link = &transaction->deferred_work; *link;) {
        DeferredWork* item = *link;
        if (item->savepoint != savepoint) {
            link = &item->next;
            continue;
        }
        item->savepoint = next_savepoint;
        DeferredWork* earlier = transaction->deferred_work;
        for (; earlier != item; earlier = earlier->next)
            if (same_item(earlier, item->type, item->id, item->savepoint, item->name_view()))
                break;
        if (earlier == item) {
            link = &item->next;
            continue;
        }
        if (item->name_length)
            earlier->count += item->count;
        // Event arguments posted under the released savepoint stay with
        // the event.
        DeferredWork** tail = &earlier->dependents;
        while (*tail)
            tail = &(*tail)->next;
        *tail = item->dependents;
        item->dependents = nullptr;
        *link = item->next;
        free_item(item);
    }
}

}  // namespace Kolvane
