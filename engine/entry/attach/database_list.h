// database_list.h: the process's list of open databases, the databases lock
// that serialises their making, opening and release, and the making or
// finding of a database's record (ENG_init_database).
#pragma once

// The databases lock is a process-wide mutex, always taken outside the
// engine scheduler (leave, lock, enter again) so that a thread waiting for
// it never holds the engine.  It is held across an attach, create, detach,
// drop or purge-all and released around every wait that may block
// (shutdown, exclusive use, validation, sweep) with a DatabasesLockRelease.
// The list itself is read and changed inside the scheduler with the lock
// held; describe walks it inside the scheduler alone (records leave the
// list only inside the scheduler).

#include <cstdint>
#include <string_view>

#include "engine/shared/objects/engine_records.h"
#include "platform/file.h"
#include "qvapi.h"

namespace Kolvane {

// Bounds of the cache buffers of a database (DefaultDbCachePages and
// item 5 of the parameter block).
inline constexpr int32_t kMinDatabaseBuffers = 50;
inline constexpr int32_t kMaxDatabaseBuffers = 65535;

// Holds the databases lock for its lifetime.  Made inside the scheduler
// (the usual case) it leaves the scheduler around the wait for the lock
// and enters again; made outside, it just waits.  release() and retake()
// let go of it and take it again (same rule); the destructor releases it
// when held.  The lock is not recursive: a thread that holds it must not
// make a second guard.
class DatabasesLockGuard {
public:
    DatabasesLockGuard();
    ~DatabasesLockGuard();
    DatabasesLockGuard(const DatabasesLockGuard&) = delete;
    DatabasesLockGuard& operator=(const DatabasesLockGuard&) = delete;

    void release();
    void retake();
    bool held() const { return held_; }

private:
    bool held_ = false;
};

// Lets the databases lock go for its lifetime (when the guard holds it) and
// takes it again on every way out: around a wait that may block.
class DatabasesLockRelease {
public:
    explicit DatabasesLockRelease(DatabasesLockGuard& guard);
    ~DatabasesLockRelease();
    DatabasesLockRelease(const DatabasesLockRelease&) = delete;
    DatabasesLockRelease& operator=(const DatabasesLockRelease&) = delete;

private:
    DatabasesLockGuard& guard_;
    bool released_ = false;
};

// Whether the calling thread holds the databases lock (checks, tests).
bool ENG_databases_lock_held();

// The head of the list of open databases (linked through next), newest
// first.  Inside the scheduler.
DatabaseRecord* ENG_first_database();

// Calls visit(database) for every open database, in list order, while
// visit returns true; a database may not be unlinked by visit.
template <typename Visit>
void ENG_for_each_database(Visit visit) {
    for (DatabaseRecord* database = ENG_first_database(); database; database = database->next)
        if (!visit(database))
            return;
}

// The open database, not bugchecked or closing (DBB_bugchecked,
// DBB_closing), whose file name equals name byte for byte, or null.
DatabaseRecord* ENG_find_database_by_name(std::string_view name);

// The open database, not bugchecked or closing, whose primary file has the
// identity given (device and inode: every path, alias or hard link of the
// file), or null.
DatabaseRecord* ENG_find_database_by_identity(const plat::FileIdentity& identity);

// Makes or finds the record of the database file_name names, with the
// databases lock held from then on (the caller's guard takes it; the
// call requires the guard held).  With reuse (attach), an open database
// of that name (ENG_find_database_by_name) is returned as it is; without
// (create), finding one is a refusal: null with io_error 335544344,
// 335544733 and in_use 335544453 with the name in status.  Otherwise a new
// record is made and linked at the head of the list: its pools, critical
// sections, request caches, sweep interval 20000, its system transaction
// and character-set support.  A failure returns null with the error in
// status and nothing left linked.  The caller counts the database for the
// security database's store (ENG_count_database) once it knows it is not
// that database itself.  On the first call in the process it
// starts thread support, loads the plug-ins and sets the default buffers.
DatabaseRecord* ENG_init_database(EngineContext* context, QEL_STATUS* status, const char* file_name, bool reuse);

// Counts database once as another database open for the security
// database's store (SECDB_retain), and takes that back (SECDB_release);
// each is done at most once per record, so a database that was never
// counted is never released.  Never for the security database itself,
// whose own attach runs inside the store's lookup.  Requires the databases
// lock; the store hears of it once the thread lets the lock go (a login
// holds the store's mutex while its attach waits for the databases lock).
void ENG_count_database(DatabaseRecord* database);
void ENG_uncount_database(DatabaseRecord* database);

// Unlinks database from the list (inside the scheduler, lock held); a
// database not in the list is left alone.
void ENG_unlink_database(DatabaseRecord* database);

}  // namespace Kolvane
