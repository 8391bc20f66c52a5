// transaction_fixture.h: a database ready for transactions: a page cache, a
// lock table with the database and two attachments registered as owners,
// the database lock, RDB$PAGES's first pages and the system transaction.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "engine/shared/objects/metadata_records.h"
#include "engine/storage/cache/cache_writer.h"
#include "engine/shared/base/engine_lock.h"
#include "engine/storage/pages/database_file.h"
#include "engine/storage/records/data_page.h"
#include "engine/storage/space/page_space.h"
#include "engine/storage/transactions/transaction.h"
#include "engine/storage/transactions/transaction_inventory.h"
#include "engine/storage/changes/transaction_end.h"
#include "tests/common/ipc/lock_manager_fixture.h"
#include "tests/engine/shared/base/engine_lock_fixture.h"
#include "tests/engine/storage/cache/page_cache_fixture.h"

namespace Kolvane::test {

class TransactionHarness {
public:
    // page_size: the database's page size (1024 unless a test needs another).
    explicit TransactionHarness(uint32_t page_size = 1024)
        : cache(50, false, StorageHarness::Options{.page_size = page_size}) {
        Kolvane::DatabaseRecord* database = db();
        Kolvane::PGSP_compute_constants(database);
        Kolvane::LCK_init(context(), Kolvane::kLckOwnerDatabase);
        Kolvane::LCK_init(context(), Kolvane::kLckOwnerAttachment);
        database_lock_ = Kolvane::LCK_allocate(database->permanent_pool, Kolvane::LKT_DATABASE, 4);
        Kolvane::LCK_set_key(database_lock_, 1);
        database_lock_->database = database;
        EXPECT_TRUE(Kolvane::LCK_take(context(), database_lock_, Kolvane::LOCK_MODE_SHARED_WRITE, 0));
        database->database_lock = database_lock_;

        // A second attachment of the same database, an owner of its own.
        void* memory = database->permanent_pool->allocate(sizeof(Kolvane::AttachmentRecord), 0);
        other_ = new (memory) Kolvane::AttachmentRecord();
        other_->database = database;
        other_->attachment_id = 2;
        cache.harness.attachment()->next = other_;
        database->attachments = cache.harness.attachment();
        other_context_ = std::make_unique<WorkerContext>(cache.harness, other_);
        Kolvane::LCK_init(other_context(), Kolvane::kLckOwnerAttachment);

        // RDB$PAGES must exist before the first inventory page is recorded.
        Kolvane::DPG_create_relation_pages(context(), Kolvane::DPG_relation(context(), 0));
        Kolvane::TRN_init_system_transaction(context());
    }

    ~TransactionHarness() {
        release_all(cache.harness.attachment(), context());
        release_all(other_, other_context());
        Kolvane::LCK_fini(other_context(), Kolvane::kLckOwnerAttachment);
        if (database_lock_->request_id)
            Kolvane::LCK_drop(context(), database_lock_);
        Kolvane::LCK_fini(context(), Kolvane::kLckOwnerAttachment);
        Kolvane::LCK_fini(context(), Kolvane::kLckOwnerDatabase);
    }

    TransactionHarness(const TransactionHarness&) = delete;
    TransactionHarness& operator=(const TransactionHarness&) = delete;

    Kolvane::DatabaseRecord* db() { return cache.harness.database(); }
    Kolvane::EngineContext* context() { return cache.context(); }
    Kolvane::EngineContext* other_context() { return &other_context_->context; }
    Kolvane::AttachmentRecord* other() { return other_; }
    QEL_STATUS* status() { return cache.harness.status(); }
    int32_t per_page() { return db()->page_space->transactions_per_page; }

    Kolvane::TransactionRecord* start(const std::vector<uint8_t>& tpb = {}, Kolvane::EngineContext* in = nullptr) {
        return Kolvane::TRN_start(in ? in : context(), static_cast<uint32_t>(tpb.size()), tpb.data());
    }

    // The transaction disappears as if its process had died: its lock is
    // freed and its record dropped, its state stays what it was.
    void vanish(Kolvane::TransactionRecord* transaction, Kolvane::EngineContext* in = nullptr) {
        Kolvane::TRN_release(in ? in : context(), transaction);
    }

    // Sets the header's counters as if that many transactions had been
    // numbered (their states all active on the pages that exist).
    void set_header(int32_t next, int32_t oldest_interesting, int32_t oldest_active) {
        cache.change(0, [&](uint8_t* page) {
            auto* header = reinterpret_cast<Kolvane::HeaderPage*>(page);
            header->next_transaction = next;
            header->oldest_interesting = oldest_interesting;
            header->oldest_active = oldest_active;
            header->oldest_snapshot = oldest_active;
        });
        db()->oldest_interesting = oldest_interesting;
        db()->oldest_active = oldest_active;
        db()->oldest_snapshot = oldest_active;
    }

    // The state of number on its inventory page as the file holds it.
    int state_on_disk(int32_t number) {
        const int32_t page = Kolvane::DPG_page_vector_get(db()->inventory_pages,
                                                          static_cast<uint32_t>(number / per_page()));
        EXPECT_NE(page, 0);
        std::vector<uint8_t> image = cache.harness.read_page(static_cast<uint32_t>(page));
        return Kolvane::TIP_get_bits(image.data() + Kolvane::kTipStatesOffset, number % per_page());
    }

    // Closes the database as its last detach does (PCACHE_shutdown, whose
    // failure is kept in the status vector and answered) and opens the file
    // again as the first attach after it: a fresh cache, every page list,
    // state and relation forgotten (the records of relations made before
    // are gone: make them again), marks of the old run cleared, leftover
    // active transactions dead.  between runs while the files are closed (a
    // power loss, say).  No transaction may be open.
    QEL_STATUS reopen(const std::function<void()>& between = {}) {
        const QEL_STATUS closed = cache.harness.error_of([&] { Kolvane::PCACHE_shutdown(context()); });
        Kolvane::DBIO_close_files(db()->file);
        if (between)
            between();
        Kolvane::DatabaseRecord* database = db();
        database->flags &= ~(Kolvane::DBB_bugchecked | Kolvane::DBB_write_error);
        database->bugchecked = false;
        database->bugcheck_text[0] = '\0';
        cache.harness.reattach();
        uint32_t buffers = 50;
        Kolvane::PCACHE_create(context(), &buffers, false);
        database->relations = nullptr;
        database->inventory_pages = nullptr;
        database->generator_pages = nullptr;
        database->transaction_inventory = nullptr;
        database->blob_writers = nullptr;
        database->highest_next_written = 0;
        database->page_space->lowest_map = 0;
        Kolvane::PGSP_compute_constants(database);
        Kolvane::TRN_cleanup_dead(context());
        return closed;
    }

    // The number of lock requests an attachment's owner holds.
    int requests_of(Kolvane::AttachmentRecord* attachment) { return owner_requests(attachment->lock_owner); }

    LockRoot root;
    CacheHarness cache;

private:
    static void release_all(Kolvane::AttachmentRecord* attachment, Kolvane::EngineContext* context) {
        while (attachment->transactions)
            Kolvane::TRN_release(context, attachment->transactions);
    }

    Kolvane::EngineLock* database_lock_ = nullptr;
    Kolvane::AttachmentRecord* other_ = nullptr;
    std::unique_ptr<WorkerContext> other_context_;
};

}  // namespace Kolvane::test
