// fuzz_ddl.cpp: DYN strings run through the DDL executor on a scratch
// database: a new database's catalogue, as its creation writes it, with the
// engine's routines and system triggers in place, attached as SYSDBA (so
// that the verbs go as deep as they can).  Each input is one string, run in
// a new transaction that is rolled back afterwards, twice: every string
// gives success or a posted error, never a crash, a bugcheck or a read past
// its end, and its second run leaves no pool behind (the first may compile
// catalogue requests the database keeps).
//
// The database lives in a scratch installation root of its own (also the
// lock directory), removed at exit.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "common/errors/exceptions.h"
#include "engine/entry/ddl/ddl_executor.h"
#include "engine/entry/engine_start.h"
#include "engine/requests/catalogue/catalogue_population.h"
#include "engine/requests/metadata/system_relations.h"
#include "engine/shared/base/engine_lock.h"
#include "engine/storage/changes/transaction_end.h"
#include "engine/storage/records/data_page.h"
#include "engine/storage/transactions/transaction.h"
#include "fuzz/fuzz_database_file.h"

using namespace Kolvane;

namespace {

constexpr uint32_t kPageSize = 1024;

struct Scratch {
    Kolvane::fuzz::FileSession* session = nullptr;
    UserIdentity identity;
};

Scratch& scratch() {
    static Scratch* made = new Scratch();
    return *made;
}

EngineContext* context() { return scratch().session->context(); }

[[noreturn]] void set_up_failed(const char* what) {
    fprintf(stderr, "fuzz_ddl: %s failed (status %ld)\n", what, static_cast<long>(context()->status_vector[1]));
    abort();
}

// The file, its locks, RDB$PAGES, the system transaction and the catalogue
// of a new database owned by SYSDBA, with the engine's routines installed.
void set_up() {
    const std::string root = Kolvane::fuzz::fuzz_scratch_root("fuzz_ddl");
    setenv("KOLVANE_LOCK", root.c_str(), 1);
    setenv("KO_PLATFORM_DIR", (root + "/platform").c_str(), 1);
    DIR_reset_for_tests();
    scratch().session = new Kolvane::fuzz::FileSession(root + "/ddl.kdb", kPageSize);
    scratch().session->open(true);
    EngineContext* in = context();
    DatabaseRecord* database = in->database;
    LCK_init(in, kLckOwnerDatabase);
    LCK_init(in, kLckOwnerAttachment);
    EngineLock* lock = LCK_allocate(database->permanent_pool, LKT_DATABASE, 4);
    LCK_set_key(lock, 1);
    lock->database = database;
    if (!LCK_take(in, lock, LOCK_MODE_SHARED_WRITE, 0))
        set_up_failed("the database lock");
    database->database_lock = lock;
    DPG_create_relation_pages(in, DPG_relation(in, 0));
    TRN_init_system_transaction(in);
    database->ods_major = 0;
    SYSMETA_build_system_relations(in);
    database->ods_major = 10;
    SYSMETA_fit_to_ods(in);
    ENG_start_engine();
    AttachmentRecord* attachment = in->attachment;
    const char* name = "SYSDBA";
    attachment->user_name =
        CountedString::place(database->permanent_pool->allocate(CountedString::bytes_for(strlen(name)), 0), name);
    SYSMETA_populate_catalog(in, "SYSDBA", "");
    std::strcpy(scratch().identity.name, name);
    std::strcpy(scratch().identity.role, "NONE");
    scratch().identity.flags = USR_sysdba | USR_owner;
    attachment->user_identity = &scratch().identity;
    attachment->user_flags = USR_sysdba | USR_owner;
}

void trap_unless_posted(const QEL_STATUS* status) {
    if (status[0] != STATUS_ARG_CODE || status[1] == 0)
        __builtin_trap();  // an error thrown without its code in the vector
}

// One string in a new transaction, rolled back afterwards.
void run(const std::vector<uint8_t>& dyn) {
    EngineContext* in = context();
    std::memset(in->status_vector, 0, sizeof(QEL_STATUS) * QEL_STATUS_LENGTH);
    TransactionRecord* transaction = nullptr;
    try {
        transaction = TRN_start(in, 0, nullptr);
        DYN_ddl(in, transaction, static_cast<uint16_t>(dyn.size()), dyn.empty() ? nullptr : dyn.data());
    } catch (const status_exception&) {
        trap_unless_posted(in->status_vector);
    }
    try {
        if (transaction)
            TRN_rollback(in, transaction, false);
    } catch (const status_exception&) {
        trap_unless_posted(in->status_vector);
    }
    in->request = nullptr;
    in->transaction = nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    try {
        set_up();
    } catch (const status_exception&) {
        set_up_failed("the database set-up");
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > UINT16_MAX)
        return 0;
    // Exact size: no slack to over-read into.
    const std::vector<uint8_t> dyn(data, data + size);
    DatabaseRecord* database = context()->database;
    BlockPool* default_pool = context()->default_pool;
    // The first run may compile catalogue requests that the database keeps
    // (each in a pool of its own); the second must leave no pool behind.
    run(dyn);
    const auto pools = database->pools.end - database->pools.first;
    run(dyn);
    if (context()->default_pool != default_pool || database->pools.end - database->pools.first != pools)
        __builtin_trap();  // the run's pool was left behind, or the default pool changed
    if ((database->flags & DBB_bugchecked) || database->bugchecked)
        __builtin_trap();  // a string stopped the database
    return 0;
}
