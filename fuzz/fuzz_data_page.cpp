// fuzz_data_page.cpp: data pages come from disk; reading the lines of any
// page image and expanding their records, and compacting any page that
// passes the page cache's check, must stay inside the page (damage is
// reported as corruption or a bugcheck, thrown).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <vector>

#include "common/config.h"
#include "common/exceptions.h"
#include "common/memory_pool.h"
#include "engine/entry/engine_context.h"
#include "engine/entry/engine_records.h"
#include "engine/storage/data_page.h"
#include "engine/storage/record_access.h"
#include "engine/storage/record_compression.h"

using namespace Kolvane;

namespace {

constexpr uint32_t kPageSize = 1024;
DatabaseRecord* database = nullptr;
AttachmentRecord* attachment = nullptr;

bool inside(const uint8_t* page, const uint8_t* address, size_t length) {
    return address >= page && address + length <= page + kPageSize;
}

}  // namespace

// Error texts are looked up in the message file, which reads the
// configuration: without a configuration file the defaults serve.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    CONF_set_file_optional(true);
    database = new DatabaseRecord();
    database->page_size = kPageSize;
    database->permanent_pool = MEM_create_pool(0, &database->current_memory, &database->peak_memory);
    attachment = new (database->permanent_pool->allocate(sizeof(AttachmentRecord), 0)) AttachmentRecord{};
    attachment->database = database;
    database->attachments = attachment;
    return 0;
}

// Input: the page image, cut or padded with zero bytes to one page; its type
// byte is set to a data page's.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<uint8_t> page(kPageSize, 0);
    std::memcpy(page.data(), data, size < kPageSize ? size : kPageSize);
    page[0] = PT_DATA;

    QEL_STATUS status[QEL_STATUS_LENGTH] = {};
    EngineContext context{};
    EngineContextGuard guard(&context);
    context.database = database;
    context.attachment = attachment;
    context.default_pool = database->permanent_pool;
    context.status_vector = status;

    PageWindow window{};
    window.page = page.data();
    window.page_number = 3;
    std::vector<uint8_t> record(SQZ_max_record_length);
    const uint16_t count = reinterpret_cast<const RecordPage*>(page.data())->count;
    for (uint32_t line = 0; line < count; ++line) {
        RecordAccess rpb{};
        try {
            if (!DPG_read_line(&window, static_cast<uint16_t>(line), &rpb))
                continue;
            if (!inside(page.data(), rpb.address, rpb.length))
                __builtin_trap();
            SQZ_decompress(rpb.address, rpb.length, record.data(), record.data() + record.size());
        } catch (const status_exception&) {
            break;  // damage found and reported: a reader stops at the first
        }
    }
    // Only pages that pass the check the page cache makes on every data page
    // it reads are ever compacted.
    if (DPG_page_image_sound(page.data(), kPageSize)) {
        try {
            DPG_compact_page(&context, page.data());
        } catch (const status_exception&) {
        }
    }
    database->flags &= ~DBB_bugchecked;
    return 0;
}
