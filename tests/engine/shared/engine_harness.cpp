// engine_harness.cpp: builds and tears down the engine tests' context:
// temporary directory and environment, records and pool, engine context and
// scheduler.
#include "tests/engine/shared/engine_harness.h"

#include <cstring>
#include <new>

#include "common/config/config.h"
#include "common/config/directories.h"
#include "common/errors/exceptions.h"
#include "common/memory/memory_pool.h"
#include "common/threads/scheduler.h"
#include "common/threads/thread_support.h"
#include "engine/shared/objects/in_use_list.h"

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

EngineHarness::EngineHarness(const Options& options) : database_path_(directory_ / "test.kdb") {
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

    if (options.enter_engine) {
        SCH_enable_threads(1);
        SCH_acquire_engine();
        engine_entered_ = true;
    }
}

EngineHarness::~EngineHarness() {
    if (engine_entered_)
        SCH_release_engine();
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

QEL_STATUS EngineHarness::error_of(const std::function<void()>& call) {
    std::memset(status_, 0, sizeof status_);
    try {
        call();
    } catch (const status_exception&) {
        return status_[1] ? status_[1] : -1;
    }
    return 0;
}

std::string EngineHarness::server_log() const { return directory_.read("kolvane.log"); }

}  // namespace Kolvane::test
