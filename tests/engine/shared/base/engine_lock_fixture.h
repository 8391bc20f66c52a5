// engine_lock_fixture.h: shared by the engine lock tests of the storage and
// entry programs: a database record with its pool and attachments, engine
// contexts for a scope, and readers of the lock table behind the locks.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/errors/exceptions.h"
#include "common/ipc/lock_manager.h"
#include "common/ipc/lock_table.h"
#include "common/memory/memory_pool.h"
#include "common/threads/thread_support.h"
#include "engine/shared/objects/engine_records.h"
#include "engine/shared/base/engine_lock.h"
#include "tests/common/ipc/lock_manager_fixture.h"

namespace Kolvane::test {

// An engine context of the calling thread for the scope's life: pushed as
// the current context (engine kind) with a database, an attachment and a
// status vector of its own.
class ContextScope {
public:
    ContextScope(Kolvane::DatabaseRecord* database, Kolvane::AttachmentRecord* attachment) {
        context_ = std::make_unique<Kolvane::EngineContext>();
        context_->database = database;
        context_->attachment = attachment;
        Kolvane::THR_push_context(context_.get());
        context_->kind = Kolvane::THREAD_CONTEXT_ENGINE;
        context_->status_vector = status;
    }
    ~ContextScope() { Kolvane::THR_pop_context(); }
    ContextScope(const ContextScope&) = delete;
    ContextScope& operator=(const ContextScope&) = delete;

    Kolvane::EngineContext* get() { return context_.get(); }
    Kolvane::EngineContext* operator->() { return context_.get(); }
    void clear_status() {
        for (QEL_STATUS& word : status)
            word = 0;
    }

    QEL_STATUS status[QEL_STATUS_LENGTH] = {};

private:
    std::unique_ptr<Kolvane::EngineContext> context_;
};

// One database of a test: its record, a permanent pool, and attachments
// (ids first_id, first_id + 1, ...) on its attachment list.  Owners
// registered through register_owners are released again by the destructor.
class LockDatabase {
public:
    explicit LockDatabase(int attachments = 2, int32_t first_id = 1) {
        database_ = std::make_unique<Kolvane::DatabaseRecord>();
        database_->permanent_pool =
            Kolvane::MEM_create_pool(0, &database_->current_memory, &database_->peak_memory);
        for (int i = 0; i < attachments; ++i) {
            auto attachment = std::make_unique<Kolvane::AttachmentRecord>();
            attachment->database = database_.get();
            attachment->attachment_id = first_id + i;
            attachments_.push_back(std::move(attachment));
        }
        for (auto it = attachments_.rbegin(); it != attachments_.rend(); ++it) {
            (*it)->next = database_->attachments;
            database_->attachments = it->get();
        }
    }

    ~LockDatabase() {
        for (auto& attachment : attachments_) {
            while (attachment->lock_owner)
                fini(Kolvane::kLckOwnerAttachment, attachment.get());
        }
        while (database_->lock_owner)
            fini(Kolvane::kLckOwnerDatabase, nullptr);
        Kolvane::MEM_delete_pool(database_->permanent_pool);
    }

    LockDatabase(const LockDatabase&) = delete;
    LockDatabase& operator=(const LockDatabase&) = delete;

    Kolvane::DatabaseRecord* db() { return database_.get(); }
    Kolvane::AttachmentRecord* att(int i) { return attachments_.at(static_cast<size_t>(i)).get(); }
    Kolvane::BlockPool* pool() { return database_->permanent_pool; }

    // Registers the database's owner and every attachment's.
    void register_owners() {
        ContextScope scope(db(), nullptr);
        Kolvane::LCK_init(scope.get(), Kolvane::kLckOwnerDatabase);
        for (auto& attachment : attachments_) {
            ContextScope inner(db(), attachment.get());
            Kolvane::LCK_init(inner.get(), Kolvane::kLckOwnerAttachment);
        }
    }

    // A block of this database with a 4-byte key.
    Kolvane::EngineLock* lock(int32_t type, int32_t key, Kolvane::EngineLock* parent = nullptr) {
        Kolvane::EngineLock* block = Kolvane::LCK_allocate(pool(), type, 4);
        Kolvane::LCK_set_key(block, key);
        block->database = db();
        block->parent = parent;
        return block;
    }

private:
    void fini(int kind, Kolvane::AttachmentRecord* attachment) {
        ContextScope scope(db(), attachment);
        Kolvane::LCK_fini(scope.get(), kind);
    }

    std::unique_ptr<Kolvane::DatabaseRecord> database_;
    std::vector<std::unique_ptr<Kolvane::AttachmentRecord>> attachments_;
};

// ---- the lock table behind the engine's locks ----

inline void* table_base() { return Kolvane::LOCK_table_base_for_tests(); }

inline Kolvane::LockOwner* owner_block(int32_t handle) {
    return Kolvane::LOCK_at<Kolvane::LockOwner>(table_base(), static_cast<uint32_t>(handle));
}

inline Kolvane::LockRequest* request_block(int32_t request) {
    return Kolvane::LOCK_at<Kolvane::LockRequest>(table_base(), static_cast<uint32_t>(request));
}

// Requests the owner holds or waits for in the table.
inline int owner_requests(int32_t handle) {
    const uint32_t head = static_cast<uint32_t>(handle) + offsetof(Kolvane::LockOwner, own_requests);
    int count = 0;
    for (uint32_t link = Kolvane::LOCK_at<Kolvane::OffsetQueue>(table_base(), head)->srq_forward; link != head;
         link = Kolvane::LOCK_at<Kolvane::OffsetQueue>(table_base(), link)->srq_forward)
        ++count;
    return count;
}

// Runs body; -> the primary code of the status_exception it threw, 0 when
// it threw none.
inline int32_t thrown_code(const std::function<void()>& body) {
    try {
        body();
    } catch (const Kolvane::status_exception& error) {
        return error.value();
    }
    return 0;
}

}  // namespace Kolvane::test
