// bench_database.h: a database for one benchmark run, built without the test
// harness: a private root, the database and attachment records with an
// entered engine context and, as asked, the file, a page cache, the lock
// owners and database lock, RDB$PAGES and the system transaction.
#pragma once

// Levels (DatabaseOptions): records and context only (create_file false),
// then the file with pages 0 to 2 as a create writes them and its header
// loaded, then a page cache of `buffers` buffers (no writer thread), then
// what transactions need.  The constructor leaves the thread inside the
// engine with context() current; leave_engine() lets a bench run outside
// it.  The destructor undoes everything in reverse and removes the root.
// A failing set-up prints its status code and aborts the run: a benchmark
// has no test to fail.

#include <stdio.h>
#include <stdlib.h>

#include <cstdint>
#include <cstring>
#include <list>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "bench/bench_root.h"
#include "common/config/config.h"
#include "common/errors/exceptions.h"
#include "common/ipc/lock_manager.h"
#include "common/memory/memory_pool.h"
#include "common/threads/scheduler.h"
#include "common/threads/thread_support.h"
#include "engine/shared/objects/engine_records.h"
#include "engine/shared/objects/metadata_records.h"
#include "engine/storage/cache/cache_writer.h"
#include "engine/storage/pages/database_file.h"
#include "engine/shared/base/engine_lock.h"
#include "engine/shared/objects/in_use_list.h"
#include "engine/storage/pages/initial_pages.h"
#include "engine/storage/cache/page_cache.h"
#include "engine/storage/pages/page_header.h"
#include "engine/storage/records/data_page.h"
#include "engine/storage/space/page_space.h"
#include "engine/storage/transactions/transaction.h"
#include "engine/storage/changes/transaction_end.h"

namespace Kolvane::bench {

// Makes context the thread's current engine context for database (and
// attachment), as the entry points enter it.
inline void enter_context(Kolvane::EngineContext* context, Kolvane::DatabaseRecord* database,
                          Kolvane::AttachmentRecord* attachment, QEL_STATUS* status) {
    for (Kolvane::InUseList& list : context->in_use)
        Kolvane::INUSE_reset(&list);
    context->database = database;
    context->attachment = attachment;
    context->default_pool = database->permanent_pool;
    context->status_vector = status;
    Kolvane::THR_push_context(context);
    context->kind = Kolvane::THREAD_CONTEXT_ENGINE;
}

inline void leave_context(Kolvane::EngineContext* context) {
    for (Kolvane::InUseList& list : context->in_use)
        Kolvane::INUSE_release_all(&list, nullptr);
    if (Kolvane::THR_current_context() == context)
        Kolvane::THR_pop_context();
}

struct DatabaseOptions {
    uint32_t page_size = 1024;
    bool create_file = true;      // the file with pages 0 to 2, header loaded
    bool forced_writes = false;   // the header's forced-writes flag (write-through files)
    uint32_t buffers = 256;       // page cache buffers (0: no cache)
    bool transactions = true;     // lock owners, database lock, RDB$PAGES, system transaction
    std::string configuration = std::string();  // lines added to the root's kolvane.conf
};

class BenchDatabase {
public:
    explicit BenchDatabase(const DatabaseOptions& options = {})
        : options_(options), root_("bench_db", options.transactions ? &unmap_lock_table : nullptr) {
        using namespace Kolvane;
        path_ = root_.directory() + "bench.kdb";
        // The root's own configuration, so that nothing outside it is read.
        root_.files().write("kolvane.conf", "RootDirectory = " + root_.directory() + "\n" + options_.configuration);
        CONF_reload_for_tests((root_.directory() + "kolvane.conf").c_str());

        database_ = std::make_unique<DatabaseRecord>();
        DatabaseRecord* database = database_.get();
        database->permanent_pool = MEM_create_pool(0, &database->current_memory, &database->peak_memory);
        database->file_name = counted(path_);
        attachment_ = new (database->permanent_pool->allocate(sizeof(AttachmentRecord), 0)) AttachmentRecord{};
        attachment_->database = database;
        attachment_->attachment_id = 1;
        attachment_->database_file_name = counted(path_);
        database->attachments = attachment_;
        enter_context(&context_, database, attachment_, status_);
        SCH_enable_threads(1);
        SCH_acquire_engine();
        engine_held_ = true;

        try {
            if (options_.create_file)
                create_file();
            if (options_.create_file && options_.buffers) {
                uint32_t count = options_.buffers;
                PCACHE_create(&context_, &count, false);
            }
            if (options_.create_file && options_.buffers && options_.transactions)
                prepare_transactions();
        } catch (const status_exception&) {
            fprintf(stderr, "bench database set-up failed with status %ld\n", static_cast<long>(status_[1]));
            abort();
        }
    }

    ~BenchDatabase() {
        using namespace Kolvane;
        enter_engine();
        try {
            if (database_lock_) {
                while (attachment_->transactions)
                    TRN_release(&context_, attachment_->transactions);
                if (database_lock_->request_id)
                    LCK_drop(&context_, database_lock_);
                LCK_fini(&context_, kLckOwnerAttachment);
                LCK_fini(&context_, kLckOwnerDatabase);
            }
            if (database_->page_cache)
                PCACHE_shutdown(&context_);
        } catch (const status_exception&) {
            fprintf(stderr, "bench database shutdown failed with status %ld\n", static_cast<long>(status_[1]));
        }
        SCH_release_engine();
        if (database_->file) {
            DBIO_close_files(database_->file);
            database_->file = nullptr;
        }
        leave_context(&context_);
        MEM_delete_pool(database_->permanent_pool);
        database_.reset();
        CONF_reload_for_tests(nullptr);
        // root_ goes last: the lock table is unmapped, the directory removed.
    }

    BenchDatabase(const BenchDatabase&) = delete;
    BenchDatabase& operator=(const BenchDatabase&) = delete;

    Kolvane::DatabaseRecord* db() { return database_.get(); }
    Kolvane::AttachmentRecord* attachment() { return attachment_; }
    Kolvane::EngineContext* context() { return &context_; }
    QEL_STATUS* status() { return status_; }
    const std::string& directory() const { return root_.directory(); }

    // The thread leaves the engine (other threads may enter) and enters it again.
    void leave_engine() {
        if (engine_held_)
            Kolvane::SCH_release_engine();
        engine_held_ = false;
    }
    void enter_engine() {
        if (!engine_held_)
            Kolvane::SCH_acquire_engine();
        engine_held_ = true;
    }

    // A relation with its pages and one record format (number 1) of
    // record_length bytes, which the database object keeps.
    Kolvane::RelationBlock* make_relation(uint16_t id, uint16_t record_length) {
        Formats& formats = formats_.emplace_back();
        formats.format.length = record_length;
        formats.format.version = 1;
        formats.by_number[1] = &formats.format;
        Kolvane::RelationBlock* relation = Kolvane::DPG_relation(&context_, id);
        Kolvane::DPG_create_relation_pages(&context_, relation);
        relation->formats = formats.by_number;
        relation->format_count = 2;
        relation->current_format = &formats.format;
        relation->current_format_number = 1;
        return relation;
    }

private:
    struct Formats {
        Kolvane::RecordFormat format;
        Kolvane::RecordFormat* by_number[2] = {};
    };

    static void unmap_lock_table() { Kolvane::LOCK_unmap_table(); }

    Kolvane::CountedString* counted(const std::string& text) {
        void* storage = database_->permanent_pool->allocate(Kolvane::CountedString::bytes_for(text.size()), 0);
        return Kolvane::CountedString::place(storage, text);
    }

    // Pages 0, 2 and 1 as a create writes them, the header's forced-writes
    // flag as asked; then the header read back as an attach reads it.
    void create_file() {
        using namespace Kolvane;
        DatabaseRecord* database = database_.get();
        database->page_size = static_cast<uint16_t>(options_.page_size);
        database->ods_major = kOdsVersion;
        database->ods_minor = kOdsMinor;
        database->ods_minor_original = kOdsMinor;
        DBIO_create_file(database, path_.c_str(), 0, false);
        std::vector<uint8_t> page(options_.page_size);
        for (uint32_t number : {kHeaderPage, kLogPage, kFirstSpaceMapPage}) {
            PGSP_initial_page_image(number, page.data(), options_.page_size, 3, PGSP_now());
            if (number == kHeaderPage && !options_.forced_writes) {
                reinterpret_cast<HeaderPage*>(page.data())->flags &= static_cast<uint16_t>(~HDR_FORCE_WRITE);
                PCACHE_store_checksum(page.data(), options_.page_size, kOdsVersion);
            }
            DBIO_write_page(database->file, database, number, page.data());
        }
        PGSP_load_header(database, path_.c_str());
    }

    // What the transaction fixture of the tests sets up, for one attachment.
    void prepare_transactions() {
        using namespace Kolvane;
        DatabaseRecord* database = database_.get();
        PGSP_compute_constants(database);
        LCK_init(&context_, kLckOwnerDatabase);
        LCK_init(&context_, kLckOwnerAttachment);
        database_lock_ = LCK_allocate(database->permanent_pool, LKT_DATABASE, 4);
        LCK_set_key(database_lock_, 1);
        database_lock_->database = database;
        if (!LCK_take(&context_, database_lock_, LOCK_MODE_SHARED_WRITE, 0)) {
            fprintf(stderr, "bench database: the database lock was refused\n");
            abort();
        }
        database->database_lock = database_lock_;
        DPG_create_relation_pages(&context_, DPG_relation(&context_, 0));
        TRN_init_system_transaction(&context_);
    }

    DatabaseOptions options_;
    BenchRoot root_;  // removed last
    std::string path_;
    std::unique_ptr<Kolvane::DatabaseRecord> database_;
    Kolvane::AttachmentRecord* attachment_ = nullptr;
    Kolvane::EngineContext context_{};
    QEL_STATUS status_[QEL_STATUS_LENGTH] = {};
    Kolvane::EngineLock* database_lock_ = nullptr;
    std::list<Formats> formats_;
    bool engine_held_ = false;
};

}  // namespace Kolvane::bench
