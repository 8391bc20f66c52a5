// storage_harness.cpp: builds and tears down the storage tests' database:
// temporary directory and environment, records and pool, engine context and
// scheduler, and the database file with pages 0 to 2.
#include "tests/engine/storage_harness.h"

#include <cstring>
#include <new>

#include "common/config/config.h"
#include "common/config/directories.h"
#include "common/errors/exceptions.h"
#include "common/memory/memory_pool.h"
#include "common/threads/scheduler.h"
#include "common/threads/thread_support.h"
#include "engine/storage/pages/database_file.h"
#include "engine/shared/objects/in_use_list.h"
#include "engine/storage/pages/initial_pages.h"
#include "engine/storage/pages/page_header.h"

namespace Kolvane::test {

using namespace Kolvane;

namespace {

// Block type of the attachment in the permanent pool.
constexpr int16_t attachment_block_type = 0;

CountedString* counted_in(BlockPool* pool, const std::string& text) {
    return CountedString::place(pool->allocate(CountedString::bytes_for(text.size()), 0), text);
}

// The engine context is entered as the entry points enter it (they live in
// a library above this one): empty in-use lists, pushed as the thread's
// current context of the engine kind.
void enter_context(EngineContext* context) {
    for (InUseList& list : context->in_use)
        INUSE_reset(&list);
    context->status_strings.reset();
    THR_push_context(context);
    context->kind = THREAD_CONTEXT_ENGINE;
}

void leave_context(EngineContext* context) {
    for (InUseList& list : context->in_use)
        INUSE_release_all(&list, nullptr);
    if (THR_current_context() == context)
        THR_pop_context();
}

}  // namespace

StorageHarness::StorageHarness(const Options& options)
    : options_(options), database_path_(directory_ / "test.kdb") {
    environment_.set("KOLVANE", directory_.str());
    environment_.set("KO_PLATFORM_DIR", directory_ / "platform");
#ifdef KO_TEST_BINARY_DIR
    environment_.set("QEL_MSGS", std::string(KO_TEST_BINARY_DIR) + "/kolvane.msg");
#endif
    DIR_reset_for_tests();
    // The configuration of the directory's own root, so that nothing outside
    // it is read or written.
    CONF_set_file_optional(true);
    directory_.write("kolvane.conf", "RootDirectory = " + directory_.str() + "\n");
    CONF_reload_for_tests((directory_ / "kolvane.conf").c_str());
    vtd__close_message_file(nullptr);

    database_ = std::make_unique<DatabaseRecord>();
    DatabaseRecord* database = database_.get();
    database->permanent_pool = MEM_create_pool(0, &database->current_memory, &database->peak_memory);
    database->file_name = counted_in(database->permanent_pool, database_path_);

    attachment_ = new (database->permanent_pool->allocate(sizeof(AttachmentRecord), attachment_block_type))
        AttachmentRecord{};
    attachment_->database = database;
    attachment_->database_file_name = counted_in(database->permanent_pool, database_path_);
    database->attachments = attachment_;

    enter_context(&context_);
    context_entered_ = true;
    context_.database = database;
    context_.attachment = attachment_;
    context_.default_pool = database->permanent_pool;
    context_.status_vector = status_;

    if (options_.enter_engine) {
        SCH_enable_threads(1);
        SCH_acquire_engine();
        engine_entered_ = true;
    }

    if (!options_.create)
        return;
    // Errors of the set-up fail the test that asked for it; the destructor
    // still undoes what was built.
    const QEL_STATUS code = error_of([&] {
        database->page_size = static_cast<uint16_t>(options_.page_size);
        database->ods_major = kOdsVersion;
        database->ods_minor = kOdsMinor;
        database->ods_minor_original = kOdsMinor;
        DBIO_create_file(database, database_path_.c_str(), 0, false);
        for (uint32_t page_number : {kHeaderPage, kLogPage, kFirstSpaceMapPage}) {
            const std::vector<uint8_t> image = initial_page(page_number);
            DBIO_write_page(database->file, database, page_number, image.data());
        }
        if (options_.load_header)
            PGSP_load_header(database, database_path_.c_str());
    });
    if (code)
        ADD_FAILURE() << "creating the database failed with status " << code;
}

StorageHarness::~StorageHarness() {
    if (engine_entered_)
        SCH_release_engine();
    if (database_) {
        DBIO_close_files(database_->file);
        database_->file = nullptr;
    }
    if (context_entered_)
        leave_context(&context_);
    if (database_) {
        MEM_delete_pool(database_->permanent_pool);
        database_.reset();
    }
    vtd__close_message_file(nullptr);
    environment_.restore();
    DIR_reset_for_tests();
    CONF_reload_for_tests(nullptr);
    // The directory goes last, as directory_ is destroyed.
}

std::vector<uint8_t> StorageHarness::read_page(uint32_t page_number) {
    std::vector<uint8_t> page(database_->page_size);
    DBIO_read_page(database_->file, database_.get(), page_number, page.data());
    return page;
}

void StorageHarness::write_page(uint32_t page_number, const void* page) {
    DBIO_write_page(database_->file, database_.get(), page_number, page);
}

std::vector<uint8_t> StorageHarness::initial_page(uint32_t page_number) const {
    std::vector<uint8_t> page(options_.page_size);
    PGSP_initial_page_image(page_number, page.data(), options_.page_size, options_.dialect,
                            options_.creation_date);
    return page;
}

std::vector<uint8_t> StorageHarness::file_bytes(const std::string& path) {
    const std::string bytes = read_file(path);
    return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

void StorageHarness::reattach() {
    DatabaseRecord* database = database_.get();
    DBIO_close_files(database->file);
    database->file = nullptr;
    database->flags &= ~(DBB_read_only_file | DBB_read_only | DBB_forced_writes | DBB_no_reserve |
                         DBB_sql_dialect_3);
    database->state &= ~DBB_state_shut;
    DBIO_open_file(database, database_path_.c_str(), 0);
    PGSP_load_header(database, database_path_.c_str());
}

QEL_STATUS StorageHarness::error_of(const std::function<void()>& call) {
    std::memset(status_, 0, sizeof status_);
    try {
        call();
    } catch (const status_exception&) {
        return status_[1] ? status_[1] : -1;
    }
    return 0;
}

std::string StorageHarness::server_log() const { return directory_.read("kolvane.log"); }

}  // namespace Kolvane::test
