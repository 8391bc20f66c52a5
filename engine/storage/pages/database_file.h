// database_file.h: the files of a database: DatabaseFile, one per file of a
// database's or shadow's chain, the DBIO_ routines that create, open, read,
// write, flush and close them and map a page number to a file, and the
// header read and accepted at attach (PGSP_load_header).
#pragma once

// A chain holds logical pages 0, 1, 2, ... of a database.  Each file holds
// first_page .. last_page (last_page kDbioToEnd: to the end of the file,
// which the last file of a chain always has).  Logical page n of a file lies
// at byte (header_offset + n - first_page) * page size: the primary file has
// header_offset 0, so its page n is its physical page n; a continuation file
// has 1, its physical page 0 being its own header page.
//
// Every read and write is a positioned transfer of one whole page; the
// thread leaves the engine scheduler for the transfer when it holds it.
// With forced writes on, the file's I/O goes through a second descriptor
// opened write-through (O_DSYNC); the ordinary one stays open for the
// unsynced writes of a commit (DBIO_write_page_unsynced), which count as on
// disk only after the next flush of the chain (DBIO_flush_files, or the
// group flush through DBIO_flush_targets).
//
// Encryption: only for a database that has a key, the page routines encrypt
// a page on its way out and decrypt it on its way in (the encrypt / decrypt
// routines of the loaded module); callers, the page cache among them, hand
// and receive plain page images either way.
//
// The host calls go through a table of routines (DatabaseFileIo): the
// platform's own by default; a test may put a layer of its own below the
// database files (DBIO_set_file_io) that fails calls or forgets writes as a
// failing disk or a power loss would.
//
// A failed flush: the host may have dropped the file's unwritten pages and
// forgotten that it did, so a later flush that succeeds proves nothing for
// pages written before the failure.  The file is then failed for good
// (DatabaseFile::sync_failed): every later write and flush of it fails with the first
// failure's error until the database is opened again, so no commit reports
// success on the strength of such a flush.  Turning forced writes on first
// flushes what the ordinary descriptor wrote, since write-through covers
// only the writes made through it.
//
// A bugchecked database (ERRS_database_bugchecked) writes no page: the
// write fails with the bugcheck's error.
//
// Errors: a failed host call is `io_error` with the call's name, the file
// name, a specific code (io_create_err, io_open_err, io_read_err,
// io_write_err, io_access_err) and the host error.  The page routines fill
// the caller's status vector and return false when given one (the page
// cache retries through shadows), and raise otherwise.  A page that no file
// holds is corruption 158, always raised.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/shared/objects/engine_records.h"
#include "platform/file.h"
#include "qvapi.h"

namespace Kolvane {

// Flags of a DatabaseFile.
inline constexpr uint16_t FILE_FORCED_WRITE = 0x1;  // I/O goes through the write-through descriptor
inline constexpr uint16_t FILE_READ_ONLY = 0x2;     // could only be opened for reading

// last_page of a file that reaches to its end.
inline constexpr uint32_t kDbioToEnd = 0xFFFFFFFFu;

// Block type of a DatabaseFile in the database's permanent pool.
inline constexpr int16_t kDbioFileBlockType = 7;

// A descriptor that is not open.
inline constexpr int kDbioNoHandle = -1;

// One file of a chain.  Made by DBIO_create_file and DBIO_open_file in the
// database's permanent pool (and freed with it); the chain links it.
struct DatabaseFile {
    DatabaseFile* next = nullptr;             // next file of the chain
    uint32_t first_page = 0;                  // first logical page held
    uint32_t last_page = kDbioToEnd;          // last logical page held
    uint16_t sequence = 0;                    // 0 for the primary file
    uint16_t header_offset = 0;               // physical page of first_page
    int handle = kDbioNoHandle;               // ordinary descriptor
    int write_through_handle = kDbioNoHandle;
    uint16_t flags = 0;                       // FILE_*
    uint16_t name_length = 0;
    // Host error of a failed flush (0: none): no write or flush of the file
    // is trusted again.  Set by a flush back in the engine, read by writes
    // made outside it, so kept apart from flags.
    std::atomic<int> sync_error{0};
    // A descriptor that only flushes (the group flush's), opened with the
    // file (or, when that failed, on first use).
    int flush_handle = kDbioNoHandle;
    Kolvane::plat::FileIdentity identity{};   // (st_dev, st_ino): the database lock key
    char name[1];                             // expanded name, NUL-terminated (name_length bytes)

    // The descriptor reads and writes go through.
    int io_handle() const { return (flags & FILE_FORCED_WRITE) ? write_through_handle : handle; }
    bool sync_failed() const { return sync_error.load(std::memory_order_acquire) != 0; }
};

// The host routines the database files go through, with the contracts of
// their platform namesakes (platform/file.h).
struct DatabaseFileIo {
    int (*open_file)(const char* path, plat::FileAccess access, plat::OsError* error);
    int (*create_file)(const char* path, bool overwrite, plat::FileAccess access, plat::OsError* error);
    int (*reopen_file)(const char* path, int fd, plat::FileAccess access, plat::OsError* error);
    bool (*read_at)(int fd, void* buffer, size_t count, uint64_t offset, size_t* done, plat::OsError* error);
    bool (*write_at)(int fd, const void* buffer, size_t count, uint64_t offset, plat::OsError* error);
    bool (*flush_file)(int fd, plat::OsError* error);
    bool (*file_size)(int fd, uint64_t* size, plat::OsError* error);
    bool (*close_file)(int fd, plat::OsError* error);
};

// The platform's routines.
const DatabaseFileIo& DBIO_host_file_io();
// Puts io below every database file of the process (null: the platform's
// again).  For tests: it is set while no database file is open, and io
// outlives its use.
void DBIO_set_file_io(const DatabaseFileIo* io);

// Creates a new file: with overwrite an existing one is truncated, without
// it an existing name fails.  The file block gets the expanded name; when
// the database has no file yet it becomes its primary file.  Failure raises
// `io_error` "CreateFile (create)", `io_create_err`; so does a name whose
// full path would be longer than a path may be (ENAMETOOLONG: it is never
// cut, which would name another file).  length 0: name is NUL-terminated.
DatabaseFile* DBIO_create_file(DatabaseRecord* database, const char* name, size_t length, bool overwrite);

// Opens an existing file for reading and writing, or for reading only when
// writing is refused (FILE_READ_ONLY; for the database's first file the
// database is marked DBB_read_only_file).  The second name is used when the
// first is null or empty.  Failure raises `io_error` "CreateFile (open)",
// `io_open_err` (ENOENT for no name at all, ENAMETOOLONG as for create).
// When the database has no file yet the new one becomes its primary file
// (database->file).
DatabaseFile* DBIO_open_file(DatabaseRecord* database, const char* name, size_t length,
                             const char* second_name = nullptr, size_t second_length = 0);

// Creates name (never overwriting) as the next file of the chain, holding
// logical pages from first_page on: the last file before it then ends at
// first_page - 1.  The new file keeps header offset 0 until its header page
// has been written (the caller sets 1).  -> its sequence, the number of
// files before it.  A failed create raises.
uint16_t DBIO_add_file(DatabaseRecord* database, DatabaseFile* chain, const char* name, uint32_t first_page);

// The file of chain that holds page_number, and the page's byte offset in
// it.  Page numbers of 2^31 and above, and pages that no file holds, raise
// corruption 158.
DatabaseFile* DBIO_file_of_page(DatabaseFile* chain, uint32_t page_number, uint32_t page_size,
                                uint64_t* offset);

// Reads page page_number of chain (one page of database->page_size bytes)
// into page, decrypting it when the database has a key.  A failed or short
// read: `io_error` "ReadFile", `io_read_err`, filled into status (-> false;
// status must be given) or, by the form without one, raised.  A page outside
// every file raises in both forms.
bool DBIO_read_page(DatabaseFile* chain, DatabaseRecord* database, uint32_t page_number, void* page,
                    QEL_STATUS* status);
void DBIO_read_page(DatabaseFile* chain, DatabaseRecord* database, uint32_t page_number, void* page);

// Writes page (encrypted into a scratch buffer first when the database has
// a key).  A write that fails or cannot be finished: `io_error` "WriteFile",
// `io_write_err`, filled into status (-> false) or, by the form without one,
// raised.  A file whose flush failed, and a bugchecked database, refuse the
// write the same way with their own error (see above).
bool DBIO_write_page(DatabaseFile* chain, DatabaseRecord* database, uint32_t page_number, const void* page,
                     QEL_STATUS* status);
void DBIO_write_page(DatabaseFile* chain, DatabaseRecord* database, uint32_t page_number, const void* page);

// The same write through the file's ordinary descriptor, never write-through:
// the page is on disk only once a later DBIO_flush_files of the chain
// succeeds.  Failures as DBIO_write_page with a status.  A thread inside
// the engine scheduler stays in it for the write (the host only copies the
// page into its cache), so that a page latched for the write is given back
// without a turn of the engine's ring in between.
bool DBIO_write_page_unsynced(DatabaseFile* chain, DatabaseRecord* database, uint32_t page_number,
                              const void* page, QEL_STATUS* status);

// Writes page as the file's own header page, its physical page 0, whatever
// logical pages the file holds (encrypted when keyed).  The file's block is
// not changed, so that other threads may go on writing the file's logical
// pages meanwhile.  Failures as DBIO_write_page with a status.
bool DBIO_write_file_header(DatabaseFile* file, DatabaseRecord* database, const void* page, QEL_STATUS* status);

// Reads count bytes from offset 0 of the database's primary file, decrypting
// them when keyed.  Failures raise `io_error` "ReadFile", `io_read_err`.
void DBIO_read_header(DatabaseRecord* database, void* memory, size_t count);

// Switches the file to write-through or back.  Turning it on first flushes
// the file (a failure raises as DBIO_flush_files does).  The new descriptor
// is opened (and checked to be the same file) before the old one is closed,
// so that a failure leaves the file as it was; it raises `io_error`
// "CreateFile (force write)", `io_access_err`.  Asking for the state the file
// is in does nothing.
void DBIO_set_forced_writes(DatabaseFile* file, bool on);

// Makes every file of the chain durable (fdatasync) through the
// descriptor its writes go through.  Failure raises `io_error`
// "FlushFileBuffers", `io_write_err` and the host error, and fails the file
// (DatabaseFile::sync_failed): from then on DBIO_write_page and
// DBIO_flush_files on it fail with that same error.
void DBIO_flush_files(DatabaseFile* chain);

// The group flush of the page cache runs outside the engine, so it takes
// what it flushes inside it: each file of the chain with its flush
// descriptor.  That descriptor only ever flushes: the host reports a
// write-back failure once to every descriptor open when it happened, so
// the group flush learns of every failure since its last flush, whoever
// wrote the page (a descriptor that writes may be the one told, and a
// write-through write would swallow the report).  It is opened with the
// file, before anything is written through it; one that could not be is
// opened here (its failure raises `io_error` "CreateFile (open)",
// `io_open_err`, and fails nothing).
struct DbioFlushTarget {
    DatabaseFile* file = nullptr;
    int fd = kDbioNoHandle;
};
void DBIO_flush_targets(DatabaseFile* chain, std::vector<DbioFlushTarget>* targets);

// Flushes every target without entering the engine (it touches only each
// file's failure word): -> false with status filled, the file failed for
// good as by DBIO_flush_files, at the first failure.
bool DBIO_flush_now(const std::vector<DbioFlushTarget>& targets, QEL_STATUS* status);

// Closes every open descriptor of the chain; each becomes kDbioNoHandle.
// The blocks stay (they belong to the pool).
void DBIO_close_files(DatabaseFile* chain);

// Waits for the disk this process made: flushes of database files and
// writes through write-through descriptors, since it started (benchmarks
// print differences of two readings; tests compare counts).
uint64_t DBIO_sync_count();

// Size of the file in pages, rounded up.  Failure raises `io_error`
// "GetFileSize", `io_access_err`.
uint64_t DBIO_file_pages(const DatabaseFile* file, uint32_t page_size);

// First page of the database's last file + its size in pages - its header
// offset.
uint64_t DBIO_logical_page_count(DatabaseRecord* database);

// Sum of the sizes in pages of all the database's files.
uint64_t DBIO_total_pages(DatabaseRecord* database);

// The full path of a name into buffer (KO_PATH_LENGTH bytes); length 0: the
// name is NUL-terminated.  -> its length; 0 (and an empty buffer) when the
// result would not fit.
size_t DBIO_expand_file_name(const char* name, size_t length, char* buffer);

// A failed host call on file: {1, io_error, 2 call, 2 file name, 1 code,
// 17 host error, 0}.  DBIO_raise_io_error posts it (raises); DBIO_io_error
// fills status (which must be given) and answers false, for a caller that
// returns its failure.
[[noreturn]] void DBIO_raise_io_error(const char* call, const DatabaseFile* file, QEL_STATUS code, int host_error);
bool DBIO_io_error(const char* call, const DatabaseFile* file, QEL_STATUS code, int host_error,
                   QEL_STATUS* status);

// ---- the header at attach ----

// Reads and accepts the header of the database's primary file (already
// open as database->file) at attach; file_name is the name errors report.
//   - the first 1024 bytes are read directly, not through the page cache;
//   - PGSP_check_header's verdict: bad_db_format (file name), wrong_ods
//     (file name, the version found, 10), bugcheck 266 or 267;
//   - the database record takes the structure versions, page size, page
//     buffers, the next, oldest interesting, oldest active and oldest
//     snapshot transactions, the last attachment id and the dialect;
//   - HDR_READ_ONLY makes the database read-only; a file that could only be
//     opened for reading whose header is not read-only: no_priv
//     ("read-write", "database", file name);
//   - HDR_FORCE_WRITE sets DBB_forced_writes and, unless the database is
//     read-only, switches the primary file to write-through; HDR_NO_RESERVE
//     sets DBB_no_reserve; HDR_SHUTDOWN marks the database shut.
void PGSP_load_header(DatabaseRecord* database, const char* file_name);

}  // namespace Kolvane
