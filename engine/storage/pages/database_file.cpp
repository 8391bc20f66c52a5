// database_file.cpp: database file I/O on the platform layer: the file
// blocks of a chain, page-to-file mapping, positioned page transfers outside
// the engine scheduler, forced writes, flushing, the I/O error reports, and
// reading the primary file's header at attach.
#include "engine/storage/pages/database_file.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "common/memory/scope_guard.h"
#include "common/config/file_names.h"
#include "common/threads/scheduler.h"
#include "engine/shared/base/engine_errors.h"
#include "engine/storage/pages/page_checks.h"
#include "engine/storage/pages/page_header.h"

namespace Kolvane {


namespace {

constexpr DatabaseFileIo kHostFileIo{plat::open_file,  plat::create_file, plat::reopen_file, plat::read_at,
                                     plat::write_at,   plat::flush_file,  plat::file_size,   plat::close_file};

std::atomic<const DatabaseFileIo*> file_io{&kHostFileIo};

const DatabaseFileIo& io() { return *file_io.load(); }

// Behind DBIO_sync_count.
std::atomic<uint64_t> syncs{0};

// Leaves the engine scheduler for a transfer when the thread holds it, and
// enters it again on every way out.  A caller that has already left (the
// page cache leaves around its writes) passes through untouched.
class TransferGuard {
public:
    TransferGuard() : left_(SCH_thread_holds_engine()) {
        if (left_)
            SCH_release_engine();
    }
    ~TransferGuard() {
        if (left_)
            SCH_acquire_engine();
    }
    TransferGuard(const TransferGuard&) = delete;
    TransferGuard& operator=(const TransferGuard&) = delete;

private:
    bool left_;
};

// The thread's buffer for encrypted page images, grown to the largest
// transfer asked of it.
uint8_t* cipher_scratch(size_t bytes) {
    thread_local std::vector<uint8_t> scratch;
    if (scratch.size() < bytes)
        scratch.resize(bytes);
    return scratch.data();
}

size_t text_length(const char* name, size_t length) {
    if (!name)
        return 0;
    return length ? length : std::strlen(name);
}

// Makes the file block for an open descriptor, named by the expanded name.
DatabaseFile* make_file(DatabaseRecord* database, const char* expanded, size_t length, int fd, uint16_t flags) {
    BlockPool* pool = database->permanent_pool ? database->permanent_pool : MEM_default_pool();
    void* block;
    {
        auto undo = make_scope_guard([&] { io().close_file(fd, nullptr); });
        block = pool->allocate(offsetof(DatabaseFile, name) + length + 1, kDbioFileBlockType);
        undo.dismiss();
    }
    auto* file = new (block) DatabaseFile;
    file->handle = fd;
    file->flags = flags;
    file->name_length = static_cast<uint16_t>(length);
    std::memcpy(file->name, expanded, length);
    file->name[length] = '\0';
    // The flush descriptor is open before the first write, so that it
    // hears of every write-back failure (see DBIO_flush_targets).
    if (!(flags & FILE_READ_ONLY)) {
        const int again = io().reopen_file(file->name, fd, {.write = true, .write_through = false}, nullptr);
        file->flush_handle = again < 0 ? kDbioNoHandle : again;
    }
    return file;
}

// Raises the I/O error of a file that has no block yet.
[[noreturn]] void raise_for_name(const char* call, const char* name, QEL_STATUS code, int host_error) {
    ERRS_post_error(qel_io_error, {STATUS_ARG_STRING, STATUS_word(call), STATUS_ARG_STRING, STATUS_word(name),
                                   STATUS_ARG_CODE, code, STATUS_ARG_WIN32, host_error});
}

// Expands name into buffer (KO_PATH_LENGTH bytes) -> its length.  A name
// that has no full path (empty, or too long: cutting it would name another
// file) fails the call as the host would have failed it.
size_t expand(const char* call, const char* name, size_t length, QEL_STATUS code, char* buffer) {
    const size_t expanded = DBIO_expand_file_name(name, length, buffer);
    if (expanded)
        return expanded;
    const std::string given(name ? name : "", length);
    raise_for_name(call, given.c_str(), code, length ? ENAMETOOLONG : ENOENT);
}

// Takes the file's identity; the first file of a database becomes its
// primary file.  The identity is the key of the database lock.
void identify(DatabaseRecord* database, DatabaseFile* file) {
    plat::OsError error{};
    if (!plat::file_identity(file->handle, &file->identity, &error)) {
        io().close_file(file->handle, nullptr);
        file->handle = kDbioNoHandle;
        DBIO_raise_io_error("CreateFile (open)", file, qel_io_open_err, error.sys);
    }
    if (!database->file) {
        database->file = file;
        if (file->flags & FILE_READ_ONLY)
            database->flags |= DBB_read_only_file;
    }
}

}  // namespace

const DatabaseFileIo& DBIO_host_file_io() { return kHostFileIo; }

void DBIO_set_file_io(const DatabaseFileIo* replacement) { file_io.store(replacement ? replacement : &kHostFileIo); }

size_t DBIO_expand_file_name(const char* name, size_t length, char* buffer) {
    const size_t given = text_length(name, length);
    if (given == 0) {
        buffer[0] = '\0';
        return 0;
    }
    return FNAME_expand_path(name, given, buffer);
}

void DBIO_raise_io_error(const char* call, const DatabaseFile* file, QEL_STATUS code, int host_error) {
    raise_for_name(call, file ? file->name : "", code, host_error);
}

bool DBIO_io_error(const char* call, const DatabaseFile* file, QEL_STATUS code, int host_error,
                   QEL_STATUS* status) {
    const char* name = file ? file->name : "";
    STATUS_build(status, qel_io_error, {STATUS_ARG_STRING, STATUS_word(call), STATUS_ARG_STRING, STATUS_word(name),
                                        STATUS_ARG_CODE, code, STATUS_ARG_WIN32, host_error});
    return false;
}

DatabaseFile* DBIO_create_file(DatabaseRecord* database, const char* name, size_t length, bool overwrite) {
    char expanded[KO_PATH_LENGTH];
    const size_t expanded_length =
        expand("CreateFile (create)", name, text_length(name, length), qel_io_create_err, expanded);
    plat::OsError error{};
    const int fd = io().create_file(expanded, overwrite, {}, &error);
    if (fd < 0)
        raise_for_name("CreateFile (create)", expanded, qel_io_create_err, error.sys);
    DatabaseFile* file = make_file(database, expanded, expanded_length, fd, 0);
    identify(database, file);
    return file;
}

DatabaseFile* DBIO_open_file(DatabaseRecord* database, const char* name, size_t length,
                             const char* second_name, size_t second_length) {
    if (text_length(name, length) == 0) {
        name = second_name;
        length = second_length;
    }
    char expanded[KO_PATH_LENGTH];
    const size_t expanded_length =
        expand("CreateFile (open)", name, text_length(name, length), qel_io_open_err, expanded);
    plat::OsError error{};
    uint16_t flags = 0;
    int fd = io().open_file(expanded, {.write = true}, &error);
    if (fd < 0) {
        fd = io().open_file(expanded, {.write = false}, &error);
        if (fd < 0)
            raise_for_name("CreateFile (open)", expanded, qel_io_open_err, error.sys);
        flags |= FILE_READ_ONLY;
    }
    DatabaseFile* file = make_file(database, expanded, expanded_length, fd, flags);
    identify(database, file);
    return file;
}

uint16_t DBIO_add_file(DatabaseRecord* database, DatabaseFile* chain, const char* name, uint32_t first_page) {
    // The new file is created before the chain changes, so a failure leaves
    // the chain as it was.
    char expanded[KO_PATH_LENGTH];
    const size_t expanded_length =
        expand("CreateFile (create)", name, text_length(name, 0), qel_io_create_err, expanded);
    plat::OsError error{};
    const int fd = io().create_file(expanded, false, {}, &error);
    if (fd < 0)
        raise_for_name("CreateFile (create)", expanded, qel_io_create_err, error.sys);
    DatabaseFile* file = make_file(database, expanded, expanded_length, fd, 0);
    if (!plat::file_identity(fd, &file->identity, &error)) {
        io().close_file(fd, nullptr);
        file->handle = kDbioNoHandle;
        DBIO_raise_io_error("CreateFile (create)", file, qel_io_create_err, error.sys);
    }
    file->first_page = first_page;
    uint16_t sequence = 1;
    DatabaseFile* last = chain;
    while (last->next) {
        last = last->next;
        ++sequence;
    }
    last->last_page = first_page - 1;
    last->next = file;
    file->sequence = sequence;
    return sequence;
}

DatabaseFile* DBIO_file_of_page(DatabaseFile* chain, uint32_t page_number, uint32_t page_size,
                                uint64_t* offset) {
    if (page_number < kPageNumberLimit) {
        for (DatabaseFile* file = chain; file; file = file->next) {
            if (file->first_page <= page_number && page_number <= file->last_page) {
                *offset = (uint64_t{file->header_offset} + page_number - file->first_page) * page_size;
                return file;
            }
        }
    }
    ERRS_raise_corruption(158);
}

namespace {

// A page transfer; a failure fills status, or raises when there is none.
bool read_page(DatabaseFile* chain, DatabaseRecord* database, uint32_t page_number, void* page, QEL_STATUS* status) {
    const uint32_t page_size = database->page_size;
    uint64_t offset = 0;
    DatabaseFile* file = DBIO_file_of_page(chain, page_number, page_size, &offset);
    const bool keyed = database->encryption_key && database->decrypt;
    uint8_t* scratch = keyed ? cipher_scratch(page_size) : nullptr;
    void* target = keyed ? static_cast<void*>(scratch) : page;

    plat::OsError error{};
    bool ok;
    {
        TransferGuard outside;
        ok = io().read_at(file->io_handle(), target, page_size, offset, nullptr, &error);
    }
    if (!ok && error.sys == ENODATA) {
        // The file ends before the page: the page number is damage, not a
        // failing disk.
        if (!status)
            PAGE_raise_damaged(static_cast<int32_t>(page_number), PageDamage::beyond_file);
        PAGE_fill_damaged(status, static_cast<int32_t>(page_number), PageDamage::beyond_file);
        return false;
    }
    if (!ok && !status)
        DBIO_raise_io_error("ReadFile", file, qel_io_read_err, error.sys);
    if (!ok)
        return DBIO_io_error("ReadFile", file, qel_io_read_err, error.sys, status);
    if (keyed)
        database->decrypt(database->encryption_key, scratch, page_size, page);
    return true;
}

// The error a file whose flush failed refuses writes and flushes with.
bool sync_failed(const DatabaseFile* file, QEL_STATUS* status) {
    if (!status)
        DBIO_raise_io_error("FlushFileBuffers", file, qel_io_write_err, file->sync_error.load());
    return DBIO_io_error("FlushFileBuffers", file, qel_io_write_err, file->sync_error.load(), status);
}

// Writes one page at offset of file through descriptor fd, encrypted when
// the database has a key.  Without a status vector a failure raises.
// The scheduler is left for the transfer unless stay_in_engine: the host
// then only copies the page into its own cache, which costs less than
// giving the engine to another thread and waiting to have it back.
bool write_to_file(DatabaseFile* file, DatabaseRecord* database, const void* page, uint64_t offset, int fd,
                   QEL_STATUS* status, bool stay_in_engine = false) {
    if (ERRS_database_bugchecked(database)) {
        if (!status)
            ERRS_refuse_if_bugchecked(database);
        return ERRS_bugchecked_status(database, status);
    }
    if (file->sync_failed())
        return sync_failed(file, status);
    const uint32_t page_size = database->page_size;
    const bool keyed = database->encryption_key && database->encrypt;
    uint8_t* scratch = keyed ? cipher_scratch(page_size) : nullptr;
    if (keyed)
        database->encrypt(database->encryption_key, page, page_size, scratch);

    plat::OsError error{};
    bool ok;
    if (fd == file->write_through_handle)
        syncs.fetch_add(1, std::memory_order_relaxed);
    const void* bytes = keyed ? static_cast<const void*>(scratch) : page;
    if (stay_in_engine) {
        ok = io().write_at(fd, bytes, page_size, offset, &error);
    } else {
        TransferGuard outside;
        ok = io().write_at(fd, bytes, page_size, offset, &error);
    }
    if (!ok && !status)
        DBIO_raise_io_error("WriteFile", file, qel_io_write_err, error.sys);
    if (!ok)
        return DBIO_io_error("WriteFile", file, qel_io_write_err, error.sys, status);
    return true;
}

// through: by the file's own descriptor (write-through with forced writes);
// otherwise by the ordinary one, durable only after the next flush.
bool write_page(DatabaseFile* chain, DatabaseRecord* database, uint32_t page_number, const void* page,
                QEL_STATUS* status, bool through = true) {
    uint64_t offset = 0;
    DatabaseFile* file = DBIO_file_of_page(chain, page_number, database->page_size, &offset);
    const bool unsynced = !through && file->handle != kDbioNoHandle;
    const int fd = unsynced ? file->handle : file->io_handle();
    return write_to_file(file, database, page, offset, fd, status, unsynced && fd != file->write_through_handle);
}

}  // namespace

bool DBIO_read_page(DatabaseFile* chain, DatabaseRecord* database, uint32_t page_number, void* page,
                    QEL_STATUS* status) {
    return read_page(chain, database, page_number, page, status);
}

void DBIO_read_page(DatabaseFile* chain, DatabaseRecord* database, uint32_t page_number, void* page) {
    read_page(chain, database, page_number, page, nullptr);
}

bool DBIO_write_page(DatabaseFile* chain, DatabaseRecord* database, uint32_t page_number, const void* page,
                     QEL_STATUS* status) {
    return write_page(chain, database, page_number, page, status);
}

void DBIO_write_page(DatabaseFile* chain, DatabaseRecord* database, uint32_t page_number, const void* page) {
    write_page(chain, database, page_number, page, nullptr);
}

bool DBIO_write_page_unsynced(DatabaseFile* chain, DatabaseRecord* database, uint32_t page_number,
                              const void* page, QEL_STATUS* status) {
    return write_page(chain, database, page_number, page, status, false);
}

bool DBIO_write_file_header(DatabaseFile* file, DatabaseRecord* database, const void* page, QEL_STATUS* status) {
    return write_to_file(file, database, page, 0, file->io_handle(), status);
}

void DBIO_read_header(DatabaseRecord* database, void* memory, size_t count) {
    DatabaseFile* file = database->file;
    const bool keyed = database->encryption_key && database->decrypt;
    uint8_t* scratch = keyed ? cipher_scratch(count) : nullptr;
    plat::OsError error{};
    bool ok;
    {
        TransferGuard outside;
        ok = io().read_at(file->io_handle(), keyed ? static_cast<void*>(scratch) : memory, count, 0, nullptr, &error);
    }
    if (!ok)
        DBIO_raise_io_error("ReadFile", file, qel_io_read_err, error.sys);
    if (keyed)
        database->decrypt(database->encryption_key, scratch, count, memory);
}

namespace {

// The file's flush descriptor, opened when it is not yet; a failed open
// raises.
int flush_handle(DatabaseFile* file) {
    int& handle = file->flush_handle;
    if (handle == kDbioNoHandle) {
        const plat::FileAccess access{.write = (file->flags & FILE_READ_ONLY) == 0, .write_through = false};
        plat::OsError error{};
        handle = io().reopen_file(file->name, file->handle != kDbioNoHandle ? file->handle : file->io_handle(),
                                  access, &error);
        if (handle < 0) {
            handle = kDbioNoHandle;
            DBIO_raise_io_error("CreateFile (open)", file, qel_io_open_err, error.sys);
        }
    }
    return handle;
}

// Flushes file through fd (the engine left when leave_engine and held); a
// failure fails the file for good and fills status (-> false) or, without
// one, raises.
bool flush_through(DatabaseFile* file, int fd, QEL_STATUS* status, bool leave_engine) {
    if (file->sync_failed())
        return sync_failed(file, status);
    plat::OsError error{};
    bool ok;
    syncs.fetch_add(1, std::memory_order_relaxed);
    if (leave_engine) {
        TransferGuard outside;
        ok = io().flush_file(fd, &error);
    } else {
        ok = io().flush_file(fd, &error);
    }
    if (!ok) {
        file->sync_error.store(error.sys ? error.sys : EIO, std::memory_order_release);
        return sync_failed(file, status);
    }
    return true;
}

// Flushes one file through the descriptor its writes go through; a failure
// fails the file for good and raises.
void flush_file(DatabaseFile* file) {
    if (file->io_handle() == kDbioNoHandle)
        return;
    flush_through(file, file->io_handle(), nullptr, true);
}

}  // namespace

void DBIO_set_forced_writes(DatabaseFile* file, bool on) {
    if (((file->flags & FILE_FORCED_WRITE) != 0) == on)
        return;
    // What the ordinary descriptor wrote must be on disk before the writes
    // that go through the new one are taken as durable.
    if (on && !(file->flags & FILE_READ_ONLY))
        flush_file(file);
    // The ordinary descriptor stays open beside the write-through one: a
    // commit writes a whole level of its pages through it and then flushes
    // once, instead of waiting for the disk at every page.
    const int current = file->io_handle();
    const plat::FileAccess access{.write = (file->flags & FILE_READ_ONLY) == 0, .write_through = on};
    plat::OsError error{};
    const int again = io().reopen_file(file->name, current, access, &error);
    if (again < 0)
        DBIO_raise_io_error("CreateFile (force write)", file, qel_io_access_err, error.sys);
    if (on) {
        file->write_through_handle = again;
        file->flags |= FILE_FORCED_WRITE;
    } else {
        io().close_file(file->write_through_handle, nullptr);
        io().close_file(file->handle, nullptr);
        file->write_through_handle = kDbioNoHandle;
        file->handle = again;
        file->flags &= ~FILE_FORCED_WRITE;
    }
}

void DBIO_flush_files(DatabaseFile* chain) {
    for (DatabaseFile* file = chain; file; file = file->next)
        flush_file(file);
}

void DBIO_flush_targets(DatabaseFile* chain, std::vector<DbioFlushTarget>* targets) {
    targets->clear();
    for (DatabaseFile* file = chain; file; file = file->next) {
        if (file->io_handle() == kDbioNoHandle)
            continue;
        targets->push_back({file, flush_handle(file)});
    }
}

bool DBIO_flush_now(const std::vector<DbioFlushTarget>& targets, QEL_STATUS* status) {
    for (const DbioFlushTarget& target : targets) {
        if (!flush_through(target.file, target.fd, status, false))
            return false;
    }
    return true;
}

uint64_t DBIO_sync_count() { return syncs.load(std::memory_order_relaxed); }

void DBIO_close_files(DatabaseFile* chain) {
    for (DatabaseFile* file = chain; file; file = file->next) {
        if (file->handle != kDbioNoHandle)
            io().close_file(file->handle, nullptr);
        if (file->write_through_handle != kDbioNoHandle)
            io().close_file(file->write_through_handle, nullptr);
        file->handle = kDbioNoHandle;
        file->write_through_handle = kDbioNoHandle;
        if (file->flush_handle != kDbioNoHandle)
            io().close_file(file->flush_handle, nullptr);
        file->flush_handle = kDbioNoHandle;
    }
}

uint64_t DBIO_file_pages(const DatabaseFile* file, uint32_t page_size) {
    uint64_t bytes = 0;
    plat::OsError error{};
    if (!io().file_size(file->io_handle(), &bytes, &error))
        DBIO_raise_io_error("GetFileSize", file, qel_io_access_err, error.sys);
    return (bytes + page_size - 1) / page_size;
}

uint64_t DBIO_logical_page_count(DatabaseRecord* database) {
    const DatabaseFile* last = database->file;
    while (last->next)
        last = last->next;
    return last->first_page + DBIO_file_pages(last, database->page_size) - last->header_offset;
}

uint64_t DBIO_total_pages(DatabaseRecord* database) {
    uint64_t total = 0;
    for (const DatabaseFile* file = database->file; file; file = file->next)
        total += DBIO_file_pages(file, database->page_size);
    return total;
}

void PGSP_load_header(DatabaseRecord* database, const char* file_name) {
    alignas(kHeaderReadSize) uint8_t buffer[kHeaderReadSize];
    DBIO_read_header(database, buffer, sizeof buffer);
    HeaderPage header;
    std::memcpy(&header, buffer, sizeof header);

    const HeaderVerdict verdict = PGSP_check_header(header);
    if (verdict.error == qel_wrong_ods)
        ERRS_post_error(qel_wrong_ods, {STATUS_ARG_STRING, STATUS_word(file_name), STATUS_ARG_NUMBER, verdict.ods_found,
                                        STATUS_ARG_NUMBER, kOdsVersion});
    if (verdict.error)
        ERRS_post_error(verdict.error, {STATUS_ARG_STRING, STATUS_word(file_name)});
    if (verdict.bugcheck)
        ERRS_raise_bugcheck(verdict.bugcheck);
    // What the first 1024 bytes show of the rest of the page: the whole page
    // is checked again when the cache reads it.
    PageDamage damage = PAGE_check_header_counters(header.oldest_interesting, header.oldest_active,
                                                   header.oldest_snapshot, header.next_transaction);
    if (header.clump_end < kHeaderClumps || header.clump_end >= header.page_size)
        damage = PageDamage::header_clump_end;
    else if (header.next_header_page >= kPageNumberLimit)
        damage = PageDamage::header_next_page;
    if (damage != PageDamage::none)
        PAGE_raise_damaged(kHeaderPage, damage);

    database->ods_major = header.ods_version;
    database->ods_minor = header.ods_minor;
    database->ods_minor_original = header.ods_minor_original;
    database->page_size = header.page_size;
    database->page_buffers = header.page_buffers;
    database->next_transaction = header.next_transaction;
    database->oldest_interesting = header.oldest_interesting;
    database->oldest_active = header.oldest_active;
    database->oldest_snapshot = header.oldest_snapshot;
    database->last_attachment_id = header.attachment_id;
    if (header.flags & HDR_SQL_DIALECT_3)
        database->flags |= DBB_sql_dialect_3;
    else
        database->flags &= ~DBB_sql_dialect_3;

    if (header.flags & HDR_READ_ONLY)
        database->flags |= DBB_read_only;
    else if (database->flags & DBB_read_only_file)
        ERRS_post_error(qel_no_priv, {STATUS_ARG_STRING, STATUS_word("read-write"), STATUS_ARG_STRING,
                                      STATUS_word("database"), STATUS_ARG_STRING, STATUS_word(file_name)});

    if (header.flags & HDR_FORCE_WRITE) {
        database->flags |= DBB_forced_writes;
        if (!(database->flags & DBB_read_only))
            DBIO_set_forced_writes(database->file, true);
    }
    if (header.flags & HDR_NO_RESERVE)
        database->flags |= DBB_no_reserve;
    if (header.flags & HDR_SHUTDOWN)
        database->state |= DBB_state_shut;
}

}  // namespace Kolvane
