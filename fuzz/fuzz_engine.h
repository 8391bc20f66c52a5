// fuzz_engine.h: the least engine state a fuzz target needs to run storage
// routines: a database record with its permanent pool and one attachment
// (made once per process), and an engine context entered for one input.
#pragma once

#include <cstdint>
#include <new>

#include "common/config/config.h"
#include "common/memory/memory_pool.h"
#include "engine/entry/context/engine_context.h"
#include "engine/shared/objects/engine_records.h"

namespace Kolvane::fuzz {

// The process's database; error texts come from the message file, which
// reads the configuration: without a configuration file the defaults serve.
inline Kolvane::DatabaseRecord* fuzz_database(uint16_t page_size = 1024) {
    static Kolvane::DatabaseRecord* database = [page_size] {
        CONF_set_file_optional(true);
        auto* made = new Kolvane::DatabaseRecord();
        made->page_size = page_size;
        made->permanent_pool = Kolvane::MEM_create_pool(0, &made->current_memory, &made->peak_memory);
        auto* attachment =
            new (made->permanent_pool->allocate(sizeof(Kolvane::AttachmentRecord), 0)) Kolvane::AttachmentRecord{};
        attachment->database = made;
        made->attachments = attachment;
        return made;
    }();
    return database;
}

// An engine context over the process's database for the life of the object.
class FuzzContext {
public:
    FuzzContext() : guard_(&context_) {
        Kolvane::DatabaseRecord* database = fuzz_database();
        context_.database = database;
        context_.attachment = database->attachments;
        context_.default_pool = database->permanent_pool;
        context_.status_vector = status_;
    }
    Kolvane::EngineContext* context() { return &context_; }
    const QEL_STATUS* status() const { return status_; }

private:
    QEL_STATUS status_[QEL_STATUS_LENGTH] = {};
    Kolvane::EngineContext context_{};
    Kolvane::EngineContextGuard guard_;
};

}  // namespace Kolvane::fuzz
