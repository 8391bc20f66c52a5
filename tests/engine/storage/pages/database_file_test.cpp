// database_file_test.cpp: database file I/O: creating and opening, files
// that can only be read, pages beyond the chain, forced writes, a chain of
// two files, short and failed writes, sizes, and the I/O error's vector.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <string>
#include <vector>

#include "common/threads/scheduler.h"
#include "engine/storage/pages/database_file.h"
#include "engine/storage/pages/initial_pages.h"
#include "engine/storage/pages/page_header.h"
#include "platform/file.h"
#include "tests/engine/storage_harness.h"

using namespace Kolvane;
using Kolvane::test::StorageHarness;

namespace {

// Sets KO_PLATFORM_FAIL for its lifetime.
class FailHook {
public:
    // The third argument replaces a value already set, and the destructor removes the variable
    // without restoring an earlier one. Hooks therefore must not be nested. The failure applies to
    // everything done in the hook's scope, so the scope should hold just the calls meant to fail.
    explicit FailHook(const char* names) { ::setenv("KO_PLATFORM_FAIL", names, 1); }
    ~FailHook() { ::unsetenv("KO_PLATFORM_FAIL"); }
};

// Checks status against {1, io_error, 2 call, 2 name, 1 code, 17 host, 0}.
void expect_io_error(const QEL_STATUS* status, const char* call, const std::string& name, QEL_STATUS code,
                     int host_error) {
    EXPECT_EQ(status[0], 1);
    EXPECT_EQ(status[1], qel_io_error);
    // The type slots are asserted before the slots after them are cast, since a value is a string
    // pointer only if its type says so. The ASSERT ends this helper, not the test. Names long
    // enough to be carried as counted text have another layout and cannot be checked here.
    ASSERT_EQ(status[2], STATUS_ARG_STRING);
    EXPECT_STREQ(reinterpret_cast<const char*>(status[3]), call);
    ASSERT_EQ(status[4], STATUS_ARG_STRING);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(status[5])), name);
    EXPECT_EQ(status[6], STATUS_ARG_CODE);
    EXPECT_EQ(status[7], code);
    EXPECT_EQ(status[8], STATUS_ARG_WIN32);
    EXPECT_EQ(status[9], host_error);
    EXPECT_EQ(status[10], 0);
}

// Makes a page whose content depends on both seed and position. Seed 4 gives 4, 11, 18 and so on,
// and wraps at i = 36, where 4 + 252 = 256 becomes 0. Pages with different seeds differ in every
// byte, so a mixed-up or half-written page cannot pass for another.
std::vector<uint8_t> filled(size_t size, uint8_t seed) {
    std::vector<uint8_t> page(size);
    for (size_t i = 0; i < size; ++i)
        page[i] = static_cast<uint8_t>(seed + i * 7);
    return page;
}

// An XOR "cipher" that shows which bytes went through it.
void xor_cipher(const void* key, const void* source, size_t length, void* destination) {
    // XOR undoes itself, so the same function serves as encrypt and decrypt. The key starts over
    // at its first byte with each call, which lets a test work out the expected bytes of a page by
    // one call of its own.
    const auto* counted = static_cast<const CountedString*>(key);
    const auto* in = static_cast<const uint8_t*>(source);
    auto* out = static_cast<uint8_t*>(destination);
    for (size_t i = 0; i < length; ++i)
        out[i] = in[i] ^ static_cast<uint8_t>(counted->text()[i % counted->length]);
}

}  // namespace

TEST(DatabaseFile, CreatingOverAnExistingFileFailsUnlessOverwriting) {
    StorageHarness harness;
    DatabaseRecord* database = harness.database();
    const std::string path = harness.database_path();
    // The harness has already created this file, and the last argument, false, forbids replacing
    // it. A length of 0 means that the name is NUL-terminated.
    EXPECT_EQ(harness.error_of([&] { DBIO_create_file(database, path.c_str(), 0, false); }), qel_io_error);
    expect_io_error(harness.status(), "CreateFile (create)", path, qel_io_create_err, EEXIST);
    EXPECT_EQ(StorageHarness::file_bytes(path).size(), 3u * 1024) << "the existing file is untouched";

    // A name given with a length (not NUL-terminated) and relative parts is
    // expanded into the block.
    const std::string other = harness.path("sub/../other.kdb");
    // The directory has to exist, because the host resolves "sub/.." only through a real "sub".
    ASSERT_EQ(::mkdir(harness.path("sub").c_str(), 0700), 0);
    const std::string with_tail = other + "IGNORED";
    DatabaseFile* file = nullptr;
    // The length ends the name before the tail. If it were ignored, the tail would show up in
    // file->name and the comparisons below would fail.
    EXPECT_EQ(harness.error_of([&] { file = DBIO_create_file(database, with_tail.c_str(), other.size(), false); }), 0);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(std::string(file->name), harness.path("other.kdb"));
    EXPECT_EQ(file->name_length, harness.path("other.kdb").size());
    EXPECT_NE(file, database->file) << "only the first file becomes the primary one";
    EXPECT_EQ(file->last_page, kDbioToEnd);
    // The write-through descriptor is opened only when forced writes are switched on, so a new
    // file has just its plain handle.
    EXPECT_EQ(file->write_through_handle, kDbioNoHandle);
    struct stat status;
    ASSERT_EQ(::stat(file->name, &status), 0);
    // Device and inode identify the file itself, independent of its name.
    // ForcedWritesSwitchTheDescriptor shows what this is for: a name that has come to mean another
    // file is noticed.
    EXPECT_EQ(file->identity.device, static_cast<uint64_t>(status.st_dev));
    EXPECT_EQ(file->identity.inode, static_cast<uint64_t>(status.st_ino));
    DBIO_close_files(file);

    // A name too long for a path is refused, never cut short.
    const std::string long_name = harness.path(std::string(300, 'n'));
    // Counts the directory's entries. The same count before and after shows that no file was
    // created under a shortened name.
    const auto entries = [&] {
        return std::distance(std::filesystem::directory_iterator(harness.directory()),
                             std::filesystem::directory_iterator());
    };
    const auto before = entries();
    EXPECT_EQ(harness.error_of([&] { DBIO_create_file(database, long_name.c_str(), 0, false); }), qel_io_error);
    // (A name of 255 characters or more is carried as a counted text.)
    EXPECT_EQ(harness.status()[4], STATUS_ARG_COUNTED);
    // A counted text takes three slots (type, length, pointer) where a plain string takes two.
    // What follows it moves up by one, so the code is at 8 instead of 7 and the host's error at 10
    // instead of 9. This is also why expect_io_error is not used.
    EXPECT_EQ(harness.status()[8], qel_io_create_err);
    EXPECT_EQ(harness.status()[10], ENAMETOOLONG);
    EXPECT_EQ(entries(), before);

    // Overwriting truncates.
    EXPECT_EQ(harness.error_of([&] { file = DBIO_create_file(database, path.c_str(), 0, true); }), 0);
    EXPECT_EQ(StorageHarness::file_bytes(path).size(), 0u);
    DBIO_close_files(file);
}

TEST(DatabaseFile, OpenFailsWithTheOpenErrorAndTakesTheSecondName) {
    // No database file is created, so the failing opens start from an empty chain and must leave
    // it empty.
    StorageHarness harness({.create = false});
    DatabaseRecord* database = harness.database();
    const std::string missing = harness.path("missing.kdb");
    EXPECT_EQ(harness.error_of([&] { DBIO_open_file(database, missing.c_str(), 0); }), qel_io_error);
    expect_io_error(harness.status(), "CreateFile (open)", missing, qel_io_open_err, ENOENT);
    EXPECT_EQ(database->file, nullptr);

    // No name at all is reported the same way as a missing file. Only the code and the host's
    // error are compared here.
    EXPECT_EQ(harness.error_of([&] { DBIO_open_file(database, nullptr, 0, "", 0); }), qel_io_error);
    EXPECT_EQ(harness.status()[7], qel_io_open_err);
    EXPECT_EQ(harness.status()[9], ENOENT);

    const std::string present = harness.path("present.kdb");
    ASSERT_EQ(harness.error_of([&] { DBIO_close_files(DBIO_create_file(database, present.c_str(), 0, false)); }), 0);
    // Closing leaves the block linked to the database. Without this reset the file opened next
    // would not be the first one and would not become database->file.
    database->file = nullptr;
    DatabaseFile* file = nullptr;
    // The first name leads to no file, so the second one is opened, and the block carries that
    // name.
    EXPECT_EQ(harness.error_of([&] { file = DBIO_open_file(database, "", 0, present.c_str(), 0); }), 0);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(std::string(file->name), present);
    EXPECT_EQ(database->file, file);
    EXPECT_EQ(file->flags & FILE_READ_ONLY, 0);
    EXPECT_EQ(database->flags & DBB_read_only_file, 0u);
}

TEST(DatabaseFile, AFileThatCanOnlyBeReadOpensAndRefusesWrites) {
    StorageHarness harness;
    DatabaseRecord* database = harness.database();
    // The harness opened the file for writing. It is closed and unlinked so that the open below
    // starts afresh and decides the access anew.
    DBIO_close_files(database->file);
    database->file = nullptr;
    ASSERT_EQ(::chmod(harness.database_path().c_str(), 0444), 0);
    FailHook hook("file_open_write");  // root ignores the mode

    DatabaseFile* file = nullptr;
    // The open succeeds although writing is denied: it falls back to reading and records that in
    // the flags of both the file and the database.
    ASSERT_EQ(harness.error_of([&] { file = DBIO_open_file(database, harness.database_path().c_str(), 0); }), 0);
    EXPECT_NE(file->flags & FILE_READ_ONLY, 0);
    EXPECT_NE(database->flags & DBB_read_only_file, 0u);
    EXPECT_TRUE(Kolvane::plat::is_read_only(file->handle));
    EXPECT_EQ(harness.read_page(2), harness.initial_page(2)) << "reading works";

    // Writing is refused: filled into a given vector, raised without one.
    std::vector<uint8_t> page = filled(1024, 1);
    QEL_STATUS status[QEL_STATUS_LENGTH] = {};
    // With a vector the failure is returned as false and described there; without one it is
    // raised. Both ways must give the same contents. EBADF is the host's answer to a write on a
    // descriptor opened for reading.
    EXPECT_FALSE(DBIO_write_page(file, database, 3, page.data(), status));
    expect_io_error(status, "WriteFile", harness.database_path(), qel_io_write_err, EBADF);
    EXPECT_EQ(harness.error_of([&] { DBIO_write_page(file, database, 3, page.data()); }), qel_io_error);
    expect_io_error(harness.status(), "WriteFile", harness.database_path(), qel_io_write_err, EBADF);
    // Page 3 would have made the file four pages long, so three pages show that nothing was
    // written.
    EXPECT_EQ(StorageHarness::file_bytes(harness.database_path()).size(), 3u * 1024);

    // The header does not say read-only: the attach is refused.
    EXPECT_EQ(harness.error_of([&] { PGSP_load_header(database, harness.database_path().c_str()); }), qel_no_priv);
    const QEL_STATUS* vector = harness.status();
    EXPECT_STREQ(reinterpret_cast<const char*>(vector[3]), "read-write");
    EXPECT_STREQ(reinterpret_cast<const char*>(vector[5]), "database");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(vector[7])), harness.database_path());

    // Forced writes switch a read-only file without making it writable.
    EXPECT_EQ(harness.error_of([&] { DBIO_set_forced_writes(file, true); }), 0);
    // The descriptor opened for forced writes must keep the read-only access; the switch is no way
    // around it.
    EXPECT_TRUE(Kolvane::plat::is_read_only(file->write_through_handle));
}

TEST(DatabaseFile, AReadOnlyDatabaseInAReadOnlyFileAttaches) {
    StorageHarness harness;
    std::vector<uint8_t> header = harness.read_page(0);
    // The flag is put into the header on disk before the hook is set, so that the reattach finds
    // both a read-only file and a header that agrees with it.
    reinterpret_cast<HeaderPage*>(header.data())->flags |= HDR_READ_ONLY;
    harness.write_page(0, header.data());
    FailHook hook("file_open_write");
    EXPECT_EQ(harness.error_of([&] { harness.reattach(); }), 0);
    DatabaseRecord* database = harness.database();
    EXPECT_NE(database->flags & DBB_read_only, 0u);
    EXPECT_NE(database->flags & DBB_read_only_file, 0u);
    // The header still asks for forced writes and the database flag follows it, but the file is
    // left alone: with no writes there is nothing to force.
    EXPECT_NE(database->flags & DBB_forced_writes, 0u);
    EXPECT_EQ(database->file->flags & FILE_FORCED_WRITE, 0) << "a read-only database is not switched";
}

TEST(DatabaseFile, PagesBeyondTheChainAreCorruption158) {
    StorageHarness harness;
    DatabaseRecord* database = harness.database();
    std::vector<uint8_t> page(1024);
    QEL_STATUS status[QEL_STATUS_LENGTH] = {};

    // The last file given a last page: one past it belongs to no file, and
    // that is raised even when the caller passes a vector.
    database->file->last_page = 9;
    EXPECT_EQ(harness.error_of([&] { DBIO_read_page(database->file, database, 10, page.data(), status); }),
              qel_db_corrupt);
    // An all-zero vector shows that the error was raised instead of being returned in the way
    // ordinary I/O errors are.
    EXPECT_EQ(status[0], 0) << "the caller's vector is not the one used";
    EXPECT_EQ(harness.error_of([&] { DBIO_write_page(database->file, database, 10, page.data()); }), qel_db_corrupt);
    EXPECT_EQ(harness.status()[2], STATUS_ARG_STRING);
    EXPECT_NE(std::string(reinterpret_cast<const char*>(harness.status()[3])).find("(158)"), std::string::npos);

    // Page numbers from 2^31 on exist in no database.
    database->file->last_page = kDbioToEnd;
    // 0x80000000 is the first number that turns negative as a signed 32-bit page number, and
    // 0xFFFFFFFF is the largest there is. Both ends of the refused range are tried, with the chain
    // open-ended again so that no last page can be the reason.
    EXPECT_EQ(harness.error_of([&] { DBIO_read_page(database->file, database, 0x80000000u, page.data()); }),
              qel_db_corrupt);
    EXPECT_EQ(harness.error_of([&] { DBIO_read_page(database->file, database, 0xFFFFFFFFu, page.data()); }),
              qel_db_corrupt);

    // Inside the chain but past the end of the file: corruption naming the
    // page, in the caller's vector or raised; not an I/O error.
    EXPECT_FALSE(DBIO_read_page(database->file, database, 3, page.data(), status));
    EXPECT_EQ(status[1], qel_db_corrupt);
    ASSERT_EQ(status[2], STATUS_ARG_STRING);
    EXPECT_STREQ(reinterpret_cast<const char*>(status[3]), "page 3: page beyond the end of the file");
    EXPECT_EQ(harness.error_of([&] { DBIO_read_page(database->file, database, 3, page.data()); }), qel_db_corrupt);
    EXPECT_STREQ(reinterpret_cast<const char*>(harness.status()[3]), "page 3: page beyond the end of the file");
}

TEST(DatabaseFile, ForcedWritesSwitchTheDescriptor) {
    // The header is not loaded, so its forced-writes setting is not applied and the file starts
    // with just the plain descriptor.
    StorageHarness harness({.load_header = false});
    DatabaseRecord* database = harness.database();
    DatabaseFile* file = database->file;
    ASSERT_EQ(file->flags & FILE_FORCED_WRITE, 0);
    EXPECT_EQ(::fcntl(file->handle, F_GETFL) & O_DSYNC, 0);
    // io_handle() gives the write-through descriptor when there is one and the plain handle
    // otherwise; the same check after the switch shows the other case.
    EXPECT_EQ(file->io_handle(), file->handle);

    ASSERT_EQ(harness.error_of([&] { DBIO_set_forced_writes(file, true); }), 0);
    EXPECT_NE(file->flags & FILE_FORCED_WRITE, 0);
    ASSERT_NE(file->handle, kDbioNoHandle) << "kept for the unsynced writes of a commit";
    EXPECT_EQ(::fcntl(file->handle, F_GETFL) & O_DSYNC, 0);
    ASSERT_NE(file->write_through_handle, kDbioNoHandle);
    // Linux does not let F_SETFL change O_DSYNC on an open descriptor, so synced writes need a
    // second descriptor, opened with the flag.
    EXPECT_EQ(::fcntl(file->write_through_handle, F_GETFL) & O_DSYNC, O_DSYNC);
    EXPECT_EQ(file->io_handle(), file->write_through_handle);

    // On twice: the same descriptor stays.
    const int forced = file->write_through_handle;
    ASSERT_EQ(harness.error_of([&] { DBIO_set_forced_writes(file, true); }), 0);
    EXPECT_EQ(file->write_through_handle, forced);
    const std::vector<uint8_t> page = filled(1024, 9);
    // Written through the synced descriptor. The same page is read again after switching off, to
    // show that both descriptors lead to one file.
    harness.write_page(3, page.data());
    EXPECT_EQ(harness.read_page(3), page);

    ASSERT_EQ(harness.error_of([&] { DBIO_set_forced_writes(file, false); }), 0);
    EXPECT_EQ(file->flags & FILE_FORCED_WRITE, 0);
    // Switching off drops the synced descriptor and goes back to the plain one, which was open all
    // along.
    EXPECT_EQ(file->write_through_handle, kDbioNoHandle);
    ASSERT_NE(file->handle, kDbioNoHandle);
    EXPECT_EQ(::fcntl(file->handle, F_GETFL) & O_DSYNC, 0);
    EXPECT_EQ(harness.read_page(3), page);

    ASSERT_EQ(harness.error_of([&] { DBIO_set_forced_writes(file, true); }), 0);
    EXPECT_EQ(::fcntl(file->write_through_handle, F_GETFL) & O_DSYNC, O_DSYNC);
    EXPECT_EQ(harness.error_of([&] { DBIO_flush_files(database->file); }), 0);

    // The name replaced by another file: the switch is refused and the file
    // keeps the descriptor it had.
    const int kept = file->write_through_handle;
    const std::string other = harness.path("other");
    ASSERT_EQ(harness.error_of([&] { DBIO_close_files(DBIO_create_file(database, other.c_str(), 0, false)); }), 0);
    // The rename puts another file under the database's name, while the open descriptors still
    // lead to the original. The switch opens by name, so without a comparison of identities later
    // writes would go to the wrong file.
    ASSERT_EQ(::rename(other.c_str(), harness.database_path().c_str()), 0);
    EXPECT_EQ(harness.error_of([&] { DBIO_set_forced_writes(file, false); }), qel_io_error);
    // The host's error is ENOENT although the name exists: the file that belongs to this block is
    // no longer to be found under it.
    expect_io_error(harness.status(), "CreateFile (force write)", harness.database_path(), qel_io_access_err, ENOENT);
    EXPECT_EQ(file->write_through_handle, kept);
    EXPECT_NE(file->flags & FILE_FORCED_WRITE, 0);
    EXPECT_EQ(harness.read_page(3), page) << "still the original file";
}

TEST(DatabaseFile, AChainOfTwoFilesMapsPagesAcrossTheBoundary) {
    StorageHarness harness;
    DatabaseRecord* database = harness.database();
    const std::string second = harness.path("second.kdb");

    uint16_t sequence = 0;
    // The second file is to start at page 5, so the primary file is cut off at page 4 and the two
    // ranges meet without a gap. The result is the new file's sequence.
    ASSERT_EQ(harness.error_of([&] { sequence = DBIO_add_file(database, database->file, second.c_str(), 5); }), 0);
    EXPECT_EQ(sequence, 1);
    DatabaseFile* continuation = database->file->next;
    ASSERT_NE(continuation, nullptr);
    EXPECT_EQ(database->file->last_page, 4u);
    EXPECT_EQ(continuation->first_page, 5u);
    EXPECT_EQ(continuation->last_page, kDbioToEnd);
    EXPECT_EQ(continuation->sequence, 1);
    EXPECT_EQ(continuation->header_offset, 0);

    // Its header goes to its physical page 0 while the header offset is
    // still 0; then its logical pages start at physical page 1.
    std::vector<uint8_t> header(1024, 0);
    // Only the fields that make this a valid header of a continuation file are set: type, page
    // size, sequence, and an empty clump area, whose end equals its start.
    auto* image = reinterpret_cast<HeaderPage*>(header.data());
    image->page.page_type = PT_HEADER;
    image->page_size = 1024;
    image->sequence = 1;
    image->clump_end = kHeaderClumps;
    // While the offset is 0, logical page 5 is at physical page 5 - 5 + 0 = 0. Were the offset set
    // to 1 first, the header would go to physical page 1 and be overwritten by page 5 in the loop
    // below.
    harness.write_page(5, header.data());
    continuation->header_offset = 1;

    for (uint32_t page = 3; page < 10; ++page)
        harness.write_page(page, filled(1024, static_cast<uint8_t>(page)).data());
    // Reading starts only after all pages are written, so a page that landed on another one's
    // place would be noticed.
    for (uint32_t page = 3; page < 10; ++page)
        EXPECT_EQ(harness.read_page(page), filled(1024, static_cast<uint8_t>(page))) << page;

    const std::vector<uint8_t> first_bytes = StorageHarness::file_bytes(harness.database_path());
    const std::vector<uint8_t> second_bytes = StorageHarness::file_bytes(second);
    // The primary file has pages 0 to 4. The second has its header and the pages 5 to 9, six in
    // all.
    ASSERT_EQ(first_bytes.size(), 5u * 1024);
    ASSERT_EQ(second_bytes.size(), 6u * 1024);
    EXPECT_TRUE(std::equal(header.begin(), header.end(), second_bytes.begin()));
    const std::vector<uint8_t> page5 = filled(1024, 5);
    EXPECT_TRUE(std::equal(page5.begin(), page5.end(), second_bytes.begin() + 1024));
    const std::vector<uint8_t> page4 = filled(1024, 4);
    EXPECT_TRUE(std::equal(page4.begin(), page4.end(), first_bytes.begin() + 4 * 1024));

    // Logical pages are 0 to 9, ten of them; the total also counts the second file's header page,
    // hence 11.
    EXPECT_EQ(DBIO_logical_page_count(database), 10u);
    EXPECT_EQ(DBIO_total_pages(database), 11u);
    uint64_t offset = 0;
    EXPECT_EQ(DBIO_file_of_page(database->file, 4, 1024, &offset), database->file);
    EXPECT_EQ(offset, 4u * 1024);
    EXPECT_EQ(DBIO_file_of_page(database->file, 7, 1024, &offset), continuation);
    // Page 7 is at physical page 7 - 5 + 1 = 3 of the second file.
    EXPECT_EQ(offset, 3u * 1024);

    // A third file over an existing name fails and leaves the chain alone.
    EXPECT_EQ(harness.error_of([&] { DBIO_add_file(database, database->file, second.c_str(), 20); }), qel_io_error);
    expect_io_error(harness.status(), "CreateFile (create)", second, qel_io_create_err, EEXIST);
    EXPECT_EQ(continuation->next, nullptr);
    // Had the failed call already set the boundary, the last page would now be 19. The file must
    // be created before the chain is changed.
    EXPECT_EQ(continuation->last_page, kDbioToEnd);

    EXPECT_EQ(harness.error_of([&] { DBIO_flush_files(database->file); }), 0);
    DBIO_close_files(database->file);
    // The call closes the whole chain but keeps the blocks, so their handles can still be looked
    // at.
    EXPECT_EQ(database->file->handle, kDbioNoHandle);
    EXPECT_EQ(continuation->handle, kDbioNoHandle);
    EXPECT_EQ(continuation->write_through_handle, kDbioNoHandle);
}

TEST(DatabaseFile, ShortWritesAreFinishedAndAStalledWriteIsAnError) {
    StorageHarness harness;
    DatabaseRecord* database = harness.database();
    const std::vector<uint8_t> page = filled(1024, 3);
    {
        // The hook is confined to the block, so the read afterwards runs undisturbed. A short
        // write is no error in itself: the rest of the page has to follow, and the full comparison
        // below proves that it did.
        FailHook hook("file_short_write");
        EXPECT_EQ(harness.error_of([&] { harness.write_page(3, page.data()); }), 0);
    }
    EXPECT_EQ(harness.read_page(3), page);

    // 512 of 1024 bytes written and then the disk is full: an error.
    const std::vector<uint8_t> next = filled(1024, 4);
    QEL_STATUS status[QEL_STATUS_LENGTH] = {};
    {
        FailHook hook("file_write_stops");
        // Unlike the short write above, this one makes no further progress, so it must end in an
        // error and not in an endless repetition.
        EXPECT_FALSE(DBIO_write_page(database->file, database, 3, next.data(), status));
    }
    expect_io_error(status, "WriteFile", harness.database_path(), qel_io_write_err, ENOSPC);
}

TEST(DatabaseFile, SizesAreCountedInWholePages) {
    StorageHarness harness;
    DatabaseRecord* database = harness.database();
    EXPECT_EQ(DBIO_file_pages(database->file, 1024), 3u);
    // One byte beyond three pages counts as a fourth page: sizes are rounded up. The same 3073
    // bytes make a single page of 4096.
    ASSERT_EQ(::truncate(harness.database_path().c_str(), 3 * 1024 + 1), 0);
    EXPECT_EQ(DBIO_file_pages(database->file, 1024), 4u);
    EXPECT_EQ(DBIO_file_pages(database->file, 4096), 1u);
    ASSERT_EQ(::truncate(harness.database_path().c_str(), 1025), 0);
    EXPECT_EQ(DBIO_file_pages(database->file, 1024), 2u);
    // With a single file there is no continuation header to leave out, so both counts agree: 1025
    // bytes are 2 pages.
    EXPECT_EQ(DBIO_logical_page_count(database), 2u);
    EXPECT_EQ(DBIO_total_pages(database), 2u);
    ASSERT_EQ(::truncate(harness.database_path().c_str(), 0), 0);
    EXPECT_EQ(DBIO_file_pages(database->file, 1024), 0u);

    // A closed file's size is an access error.
    DBIO_close_files(database->file);
    EXPECT_EQ(harness.error_of([&] { DBIO_file_pages(database->file, 1024); }), qel_io_error);
    expect_io_error(harness.status(), "GetFileSize", harness.database_path(), qel_io_access_err, EBADF);
}

TEST(DatabaseFile, KeyedDatabasesPassEveryPageThroughTheCipher) {
    StorageHarness harness;
    DatabaseRecord* database = harness.database();
    // The key lives in this local buffer and the database keeps a pointer to it. The buffer is
    // declared after the harness and is therefore gone before the harness is destroyed, which is
    // why the key is reset at the end of the test.
    alignas(2) char key_storage[CountedString::bytes_for(5)];
    database->encryption_key = CountedString::place(key_storage, "k3y!?");
    database->encrypt = xor_cipher;
    database->decrypt = xor_cipher;

    const std::vector<uint8_t> page = filled(1024, 11);
    harness.write_page(3, page.data());
    EXPECT_EQ(harness.read_page(3), page);
    const std::vector<uint8_t> bytes = StorageHarness::file_bytes(harness.database_path());
    // Read straight from the file, past the cipher: page 3 occupies bytes 3072 to 4095.
    std::vector<uint8_t> on_disk(bytes.begin() + 3 * 1024, bytes.begin() + 4 * 1024);
    std::vector<uint8_t> expected(1024);
    xor_cipher(database->encryption_key, page.data(), 1024, expected.data());
    EXPECT_EQ(on_disk, expected);

    // The header read is deciphered as well.
    std::vector<uint8_t> header(kHeaderReadSize);
    // The header on disk was written before the key was set, so it is still plain. It is written
    // again to be enciphered; deciphering the plain one would give garbage.
    harness.write_page(0, harness.initial_page(0).data());
    DBIO_read_header(database, header.data(), header.size());
    // Vectors compare by size as well, so this also requires that the header read covers exactly
    // the harness's first page.
    EXPECT_EQ(header, harness.initial_page(0));
    // Must happen before key_storage goes out of scope, so that the harness's cleanup meets no
    // pointer to a buffer that is gone.
    database->encryption_key = nullptr;
}

TEST(DatabaseFile, TransfersLeaveTheSchedulerOnlyWhenHeld) {
    {
        // The inner block ends this harness, and with it its hold on the engine, before the second
        // one is made. By default the harness enters the engine; a read must give it back held.
        StorageHarness harness;
        harness.read_page(0);
        EXPECT_TRUE(SCH_thread_holds_engine());
    }
    // This time the thread never enters. A transfer must then neither leave the scheduler nor
    // enter it afterwards, so the state is the same before and after.
    StorageHarness harness({.enter_engine = false});
    EXPECT_FALSE(SCH_thread_holds_engine());
    const std::vector<uint8_t> page = filled(1024, 1);
    harness.write_page(3, page.data());
    EXPECT_EQ(harness.read_page(3), page);
    EXPECT_FALSE(SCH_thread_holds_engine());
    // The scheduler's complaint would appear in the server log, so the log is searched as well: an
    // unbalanced leave need not show in the results of the transfers.
    EXPECT_EQ(harness.server_log().find("SCH_validate"), std::string::npos) << harness.server_log();
}

TEST(DatabaseFile, IoErrorFillsOrRaises) {
    StorageHarness harness;
    QEL_STATUS status[QEL_STATUS_LENGTH];
    // Filled with non-zero bytes so that a slot left unwritten is noticed, above all the final 0
    // at index 10, which a cleared vector would supply by chance.
    std::memset(status, 0x7F, sizeof status);
    // Returns false after filling the vector, so a failing transfer can pass the result straight
    // on to its caller.
    EXPECT_FALSE(DBIO_io_error("ReadFile", harness.database()->file, qel_io_read_err, EIO, status));
    expect_io_error(status, "ReadFile", harness.database_path(), qel_io_read_err, EIO);
    EXPECT_EQ(
        harness.error_of([&] { DBIO_raise_io_error("WriteFile", harness.database()->file, qel_io_write_err, ENOSPC); }),
        qel_io_error);
    expect_io_error(harness.status(), "WriteFile", harness.database_path(), qel_io_write_err, ENOSPC);
}
