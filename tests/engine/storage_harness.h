// storage_harness.h: a database for the storage layer's tests: a fresh
// temporary directory, a database file holding pages 0 to 2 as a create
// writes them, and an entered engine context with its database and
// attachment records.  No page cache, locks, transactions or catalogue.
#pragma once

// Using it:
//
//   #include "tests/engine/storage_harness.h"
//
//   TEST(MyStorageThing, Works) {
//       Kolvane::test::StorageHarness harness;                    // 1024-byte pages, dialect 3
//       // or: Kolvane::test::StorageHarness harness({.page_size = 4096});
//       Kolvane::DatabaseRecord* database = harness.database();
//       std::vector<uint8_t> page = harness.read_page(1);   // DBIO_read_page
//       harness.write_page(3, page.data());                 // DBIO_write_page
//       EXPECT_EQ(harness.error_of([&] { Kolvane::DBIO_read_page(database->file, database,
//                                           1u << 31, page.data()); }),
//                 qel_db_corrupt);
//       EXPECT_EQ(harness.status()[1], qel_db_corrupt);     // the vector stays for a look
//   }
//
// What the constructor builds, in this order:
//   1. a temporary directory "/tmp/ko_storage_XXXXXX" (mkdtemp) holding a
//      "kolvane.conf" whose RootDirectory is the directory itself; KOLVANE
//      (so the server log "kolvane.log" lands there), KO_PLATFORM_DIR and
//      QEL_MSGS (the built message file, when the build says where it is) are
//      pointed at it and restored by the destructor;
//   2. the DatabaseRecord (owned by the harness) with its permanent pool, the
//      file name, and one AttachmentRecord in that pool;
//   3. the engine context (kind 3, the thread's current context), with the
//      database, the attachment, the default pool (the permanent pool) and a
//      status vector of the harness's own; then, unless enter_engine is
//      false, the thread enters the engine scheduler (the page routines leave
//      it around each transfer);
//   4. unless create is false: the file "test.kdb" is created with
//      DBIO_create_file and pages 0, 2 and 1 are written in that order, each
//      the image of PGSP_initial_page_image with the harness's creation date;
//      then, unless load_header is false, the header is read back with
//      PGSP_load_header as an attach does (HDR_FORCE_WRITE is set at create,
//      so the primary file is then write-through).
// The destructor undoes all of it in reverse, on every path: it leaves the
// scheduler, closes the files, pops the context, deletes the pool (the file
// blocks and the attachment with it) and removes the directory.
//
// Errors inside the engine are thrown as Kolvane::status_exception; run a
// call with error_of() to get the primary code it posted (0 when none).
// One harness per test, made and dropped on the test's thread.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/shared/objects/engine_records.h"
#include "qvapi.h"
#include "tests/support/scratch.h"

namespace Kolvane::test {

class StorageHarness {
public:
    struct Options {
        uint32_t page_size = 1024;
        int dialect = 3;
        bool create = true;        // make the database file with pages 0 to 2
        bool load_header = true;   // then read its header as an attach does
        bool enter_engine = true;  // hold the engine scheduler meanwhile
        QEL_TIMESTAMP creation_date{60000, 120000000};  // written into the header
    };

    StorageHarness() : StorageHarness(Options{}) {}
    explicit StorageHarness(const Options& options);
    ~StorageHarness();
    StorageHarness(const StorageHarness&) = delete;
    StorageHarness& operator=(const StorageHarness&) = delete;

    Kolvane::DatabaseRecord* database() { return database_.get(); }
    Kolvane::AttachmentRecord* attachment() { return attachment_; }
    Kolvane::EngineContext* context() { return &context_; }
    QEL_STATUS* status() { return status_; }
    const Options& options() const { return options_; }

    // The temporary directory (ending with "/"), a name in it, and the
    // database file's name.
    const std::string& directory() const { return directory_.str(); }
    std::string path(const std::string& name) const { return directory_ / name; }
    const std::string& database_path() const { return database_path_; }

    // A page of the database's chain through DBIO_read_page / DBIO_write_page
    // (failures raise).
    std::vector<uint8_t> read_page(uint32_t page_number);
    void write_page(uint32_t page_number, const void* page);

    // The image PGSP_initial_page_image gives page 0, 1 or 2 of this harness.
    std::vector<uint8_t> initial_page(uint32_t page_number) const;

    // Bytes of a file as they lie on disk, read past the engine.
    static std::vector<uint8_t> file_bytes(const std::string& path);

    // Closes the database's files and opens the primary file again as an
    // attach does: DBIO_open_file, then PGSP_load_header.  The record's
    // flags set by the previous header load are cleared first.
    void reattach();

    // Clears the status vector, runs call, and -> the primary code of the
    // error it raised (the vector's word 1), 0 when it returned.
    QEL_STATUS error_of(const std::function<void()>& call);

    // The server log written so far (empty when none).
    std::string server_log() const;

private:
    Options options_;
    ScratchDir directory_{"storage"};
    ScopedEnv environment_;
    std::string database_path_;
    std::unique_ptr<Kolvane::DatabaseRecord> database_;
    Kolvane::AttachmentRecord* attachment_ = nullptr;
    Kolvane::EngineContext context_{};
    QEL_STATUS status_[QEL_STATUS_LENGTH] = {};
    bool context_entered_ = false;
    bool engine_entered_ = false;
};

}  // namespace Kolvane::test
