// storage_harness.h: a database for the storage layer's tests (and those
// above it): the engine harness's directory, records and context, and a
// database file holding pages 0 to 2 as a create writes them.  No page
// cache, locks, transactions or catalogue.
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
//   1. the engine harness (tests/engine/shared/engine_harness.h): temporary
//      directory, configuration and environment, the database and
//      attachment records, the entered engine context and, unless
//      enter_engine is false, the engine scheduler (the page routines leave
//      it around each transfer);
//   2. unless create is false: the file "test.kdb" is created with
//      DBIO_create_file and pages 0, 2 and 1 are written in that order, each
//      the image of PGSP_initial_page_image with the harness's creation date;
//      then, unless load_header is false, the header is read back with
//      PGSP_load_header as an attach does (HDR_FORCE_WRITE is set at create,
//      so the primary file is then write-through).
// The destructor closes the files, then the engine harness undoes the rest
// in reverse, on every path.
//
// Errors inside the engine are thrown as Kolvane::status_exception; run a
// call with error_of() to get the primary code it posted (0 when none).
// One harness per test, made and dropped on the test's thread.

#include <cstdint>
#include <string>
#include <vector>

#include "engine/shared/objects/engine_records.h"
#include "qvapi.h"
#include "tests/engine/shared/engine_harness.h"

namespace Kolvane::test {

class StorageHarness : public EngineHarness {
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

    const Options& options() const { return options_; }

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

private:
    Options options_;
};

}  // namespace Kolvane::test
