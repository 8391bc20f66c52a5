// storage_harness.cpp: builds and tears down the storage tests' database
// file with pages 0 to 2 on the engine harness's records and context.
#include "tests/engine/storage_harness.h"

#include "engine/storage/pages/database_file.h"
#include "engine/storage/pages/initial_pages.h"
#include "engine/storage/pages/page_header.h"

namespace Kolvane::test {

using namespace Kolvane;

// Only enter_engine is passed to the base, which is built first, so the records already exist when
// this body runs. With create false the body stops early and leaves page_size and the version
// fields as the base set them.
StorageHarness::StorageHarness(const Options& options)
    : EngineHarness(EngineHarness::Options{.enter_engine = options.enter_engine}), options_(options) {
    DatabaseRecord* database = this->database();
    if (!options_.create)
        return;
    // Errors of the set-up fail the test that asked for it; the destructor
    // still undoes what was built.
    const QEL_STATUS code = error_of([&] {
        // The record keeps 16 bits while initial_page() sizes images from the 32-bit option, so
        // the two agree only up to 65535; 65536 would become 0 here.
        database->page_size = static_cast<uint16_t>(options_.page_size);
        database->ods_major = kOdsVersion;
        database->ods_minor = kOdsMinor;
        database->ods_minor_original = kOdsMinor;
        DBIO_create_file(database, database_path().c_str(), 0, false);
        for (uint32_t page_number : {kHeaderPage, kLogPage, kFirstSpaceMapPage}) {
            const std::vector<uint8_t> image = initial_page(page_number);
            DBIO_write_page(database->file, database, page_number, image.data());
        }
        // Reads back what the loop wrote, so it has to come after the page writes.
        if (options_.load_header)
            PGSP_load_header(database, database_path().c_str());
    });
    // ADD_FAILURE is non-fatal: the constructor returns normally and the test body still runs,
    // possibly on a partly built database.
    if (code)
        ADD_FAILURE() << "creating the database failed with status " << code;
}

// Runs before the base destructor, while the database record is still there to reach the files
// through.
StorageHarness::~StorageHarness() {
    if (database()) {
        DBIO_close_files(database()->file);
        database()->file = nullptr;
    }
}

std::vector<uint8_t> StorageHarness::read_page(uint32_t page_number) {
    // Sized from the record, not from options_, so the buffer follows the page size currently in
    // force.
    std::vector<uint8_t> page(database()->page_size);
    DBIO_read_page(database()->file, database(), page_number, page.data());
    return page;
}

// No length is passed, so page must point to a whole page of the record's page_size.
void StorageHarness::write_page(uint32_t page_number, const void* page) {
    DBIO_write_page(database()->file, database(), page_number, page);
}

std::vector<uint8_t> StorageHarness::initial_page(uint32_t page_number) const {
    std::vector<uint8_t> page(options_.page_size);
    PGSP_initial_page_image(page_number, page.data(), options_.page_size, options_.dialect,
                            options_.creation_date);
    return page;
}

std::vector<uint8_t> StorageHarness::file_bytes(const std::string& path) {
    const std::string bytes = read_file(path);
    // Converts each char to unsigned: a byte 0xFF held as char -1 comes out as 255.
    return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

void StorageHarness::reattach() {
    DatabaseRecord* database = this->database();
    DBIO_close_files(database->file);
    // Cleared before reopening, so a throw from the open does not leave the record pointing at the
    // closed files.
    database->file = nullptr;
    // Only the listed bits are dropped; other flags survive the reattach. Without this, a setting
    // since removed from the header could still look set.
    database->flags &= ~(DBB_read_only_file | DBB_read_only | DBB_forced_writes | DBB_no_reserve |
                         DBB_sql_dialect_3);
    database->state &= ~DBB_state_shut;
    DBIO_open_file(database, database_path().c_str(), 0);
    PGSP_load_header(database, database_path().c_str());
}

}  // namespace Kolvane::test
