// fuzz_tpb.cpp: a transaction parameter block comes from the client; parsing
// any bytes must give flags or a posted error (thrown as a status
// exception), never a read outside the block.  The database has no
// relations, so every reservation names an unknown relation.
#include <cstddef>
#include <cstdint>
#include <new>
#include <vector>

#include "common/config.h"
#include "common/exceptions.h"
#include "common/memory_pool.h"
#include "engine/entry/engine_context.h"
#include "engine/entry/engine_records.h"
#include "engine/storage/transaction.h"

using namespace Kolvane;

namespace {

DatabaseRecord* database = nullptr;
AttachmentRecord* attachment = nullptr;

}  // namespace

// Error texts are looked up in the message file, which reads the
// configuration: without a configuration file the defaults serve.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    CONF_set_file_optional(true);
    database = new DatabaseRecord();
    database->permanent_pool = MEM_create_pool(0, &database->current_memory, &database->peak_memory);
    attachment = new (database->permanent_pool->allocate(sizeof(AttachmentRecord), 0)) AttachmentRecord{};
    attachment->database = database;
    database->attachments = attachment;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::vector<uint8_t> tpb(data, data + size);  // exact size: no slack to over-read into
    QEL_STATUS status[QEL_STATUS_LENGTH] = {};
    EngineContext context{};
    EngineContextGuard guard(&context);
    context.database = database;
    context.attachment = attachment;
    context.default_pool = database->permanent_pool;
    context.status_vector = status;
    TransactionRecord transaction{};
    try {
        TRN_parse_tpb(&context, &transaction, static_cast<uint32_t>(tpb.size()), tpb.empty() ? nullptr : tpb.data());
    } catch (const status_exception&) {
        if (status[0] != 1 || status[1] == 0)
            __builtin_trap();  // an error thrown without its code in the vector
    }
    return 0;
}
