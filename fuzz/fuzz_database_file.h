// fuzz_database_file.h: what the fuzz targets over a database file on disk
// share: a scratch installation root for the process (fuzz_root.h), one
// attachment of the file for the length of a scope, and the file read and
// written whole.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <new>
#include <string>
#include <vector>

#include "common/config/config.h"
#include "common/config/directories.h"
#include "common/errors/exceptions.h"
#include "common/memory/memory_pool.h"
#include "common/threads/scheduler.h"
#include "engine/entry/context/engine_context.h"
#include "engine/shared/objects/engine_records.h"
#include "engine/storage/cache/cache_writer.h"
#include "engine/storage/cache/page_cache.h"
#include "engine/storage/pages/database_file.h"
#include "engine/storage/pages/initial_pages.h"
#include "engine/storage/pages/page_header.h"
#include "engine/storage/space/page_space.h"
#include "fuzz/fuzz_root.h"

namespace Kolvane::fuzz {

// One attachment of the database file at path for the length of a scope:
// records and pool of their own, the context entered, the engine held, the
// cache built over the file by open().
class FileSession {
public:
    FileSession(const std::string& path, uint32_t page_size) : path_(path), page_size_(page_size) { enter(); }

    // Creates the file (pages 0 to 2) or opens it, and builds the cache.
    void open(bool create) {
        database_.page_size = page_size_;
        database_.ods_major = kOdsVersion;
        database_.ods_minor = kOdsMinor;
        database_.ods_minor_original = kOdsMinor;
        if (create) {
            DBIO_create_file(&database_, path_.c_str(), 0, true);
            std::vector<uint8_t> page(page_size_);
            for (uint32_t number : {kHeaderPage, kLogPage, kFirstSpaceMapPage}) {
                PGSP_initial_page_image(number, page.data(), page_size_, 3, PGSP_now());
                DBIO_write_page(database_.file, &database_, number, page.data());
            }
        } else {
            DBIO_open_file(&database_, path_.c_str(), 0);
        }
        PGSP_load_header(&database_, path_.c_str());
        uint32_t buffers = 50;
        PCACHE_create(&context_, &buffers, false);
        PGSP_compute_constants(&database_);
    }
    ~FileSession() {
        try {
            PCACHE_shutdown(&context_);
        } catch (const status_exception&) {
        }
        if (database_.file)
            DBIO_close_files(database_.file);
        SCH_release_engine();
        ENG_leave_context();
        MEM_delete_pool(database_.permanent_pool);
    }
    FileSession(const FileSession&) = delete;
    FileSession& operator=(const FileSession&) = delete;

    EngineContext* context() { return &context_; }

private:
    // Builds the records and enters the context.
    void enter() {
        database_.permanent_pool = MEM_create_pool(0, &database_.current_memory, &database_.peak_memory);
        BlockPool* pool = database_.permanent_pool;
        database_.file_name = CountedString::place(pool->allocate(CountedString::bytes_for(path_.size()), 0), path_);
        auto* attachment = new (pool->allocate(sizeof(AttachmentRecord), 0)) AttachmentRecord{};
        attachment->database = &database_;
        attachment->database_file_name = database_.file_name;
        database_.attachments = attachment;
        context_.database = &database_;
        context_.attachment = attachment;
        context_.default_pool = pool;
        ENG_enter_context(&context_);
        context_.status_vector = status_;  // entering clears it
        SCH_acquire_engine();
    }

    std::string path_;
    uint32_t page_size_;
    DatabaseRecord database_;
    QEL_STATUS status_[QEL_STATUS_LENGTH] = {};
    EngineContext context_{};
};

// The file's bytes, made ready to be copied for each input: the copies are
// opened without forced writes, so no run waits for the disk.
inline std::vector<uint8_t> fuzz_read_base(const std::string& path, uint32_t page_size) {
    std::ifstream in(path, std::ios::binary);
    std::vector<uint8_t> base(std::istreambuf_iterator<char>(in), {});
    if (base.size() >= page_size) {
        reinterpret_cast<HeaderPage*>(base.data())->flags &= static_cast<uint16_t>(~HDR_FORCE_WRITE);
        PCACHE_store_checksum(base.data(), page_size, kOdsVersion);
    }
    return base;
}

inline void fuzz_write_file(const std::string& path, const std::vector<uint8_t>& image) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
}

}  // namespace Kolvane::fuzz
