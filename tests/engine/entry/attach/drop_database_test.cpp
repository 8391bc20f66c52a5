// drop_database_test.cpp: drop with its refusals (a plain user, another
// attachment, after which others still attach), the purge of every
// attachment at shutdown past a failing one, describe, and the sweep
// thread's internal attach.
#include "engine/entry/attach/drop_database.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "common/threads/scheduler.h"
#include "common/threads/thread_support.h"
#include "engine/entry/attach/attachment_release.h"
#include "engine/entry/attach/sweep_attach.h"
#include "engine/entry/attach/request_entries.h"
#include "engine/entry/attach/transaction_entries.h"
#include "engine/shared/base/engine_errors.h"
#include "engine/storage/changes/sweep.h"
#include "engine/storage/transactions/transaction.h"
#include "tests/engine/entry/attach/attach_fixture.h"

namespace Kolvane {
namespace {

using test::Dpb;

AttachmentRecord* g_failing = nullptr;  // the attachment whose purge fails

class DropDatabase : public test::AttachTest {
protected:
    void make(const std::string& name) {
        EngineHandle db = 0;
        ASSERT_EQ(create(name, Dpb().sysdba(), &db), 0) << status_text();
        ASSERT_EQ(detach(&db), 0) << status_text();
    }
    QEL_STATUS drop(EngineHandle* db) { return ENG_drop_database(status(), db); }
    bool exists(const std::string& name) { return std::filesystem::exists(path(name)); }
    std::string text_argument(int word) { return reinterpret_cast<const char*>(status()[word]); }
};

TEST_F(DropDatabase, TheOwnerDropsTheDatabaseAndItsFile) {
    EngineHandle db = 0;
    ASSERT_EQ(create("a.kdb", Dpb().sysdba(), &db), 0) << status_text();
    ASSERT_EQ(drop(&db), 0) << status_text();
    EXPECT_EQ(db, 0u);
    EXPECT_FALSE(exists("a.kdb"));
    EXPECT_EQ(ENG_first_database(), nullptr);
    EXPECT_EQ(attach("a.kdb", Dpb().sysdba(), &db), qel_io_error);
}

TEST_F(DropDatabase, APlainUserIsRefusedForDrop) {
    make("a.kdb");
    EngineHandle db = 0;
    ASSERT_EQ(attach("a.kdb", Dpb().alice(), &db), 0) << status_text();
    EXPECT_EQ(drop(&db), qel_no_priv);
    EXPECT_EQ(text_argument(3), "drop");
    EXPECT_EQ(text_argument(5), "database");
    EXPECT_EQ(text_argument(7), path("a.kdb"));
    EXPECT_NE(db, 0u);
    EXPECT_TRUE(exists("a.kdb"));
    // The attachment goes on as before.
    EngineHandle transaction = 0;
    EXPECT_EQ(ENG_start_transaction(status(), &transaction, 1, &db, 0, nullptr), 0);
    EXPECT_EQ(ENG_commit_transaction(status(), &transaction), 0);
    EXPECT_EQ(detach(&db), 0);
}

TEST_F(DropDatabase, AnotherAttachmentRefusesTheDropAndOthersStillAttach) {
    EngineHandle first = 0, second = 0;
    ASSERT_EQ(create("a.kdb", Dpb().sysdba(), &first), 0) << status_text();
    ASSERT_EQ(attach("a.kdb", Dpb().alice(), &second), 0) << status_text();
    EXPECT_EQ(drop(&first), qel_no_meta_update);
    EXPECT_EQ(codes(), (std::vector<QEL_STATUS>{qel_no_meta_update, qel_obj_in_use}));
    EXPECT_NE(first, 0u);
    // The exclusive use the drop had is over: a third attach gets in.
    EngineHandle third = 0;
    ASSERT_EQ(attach("a.kdb", Dpb().alice(), &third), 0) << status_text();
    EXPECT_EQ(detach(&third), 0);
    EXPECT_EQ(detach(&second), 0);
    ASSERT_EQ(drop(&first), 0) << status_text();
    EXPECT_FALSE(exists("a.kdb"));
}

TEST_F(DropDatabase, AStaleHandleIsRefused) {
    EngineHandle db = 0;
    ASSERT_EQ(create("a.kdb", Dpb().sysdba(), &db), 0) << status_text();
    EngineHandle old = db;
    ASSERT_EQ(detach(&db), 0);
    EXPECT_EQ(drop(&old), qel_bad_db_handle);
    EXPECT_TRUE(exists("a.kdb"));
}

TEST_F(DropDatabase, HandlesOfAnAttachmentsObjectsEndWithIt) {
    EngineHandle db = 0;
    ASSERT_EQ(create("a.kdb", Dpb().sysdba(), &db), 0) << status_text();
    // A request left compiled: the detach frees it, and its handle ends.
    const uint8_t blr[] = {blr_version5, blr_begin, blr_end, blr_eoc};
    EngineHandle request = 0;
    ASSERT_EQ(ENG_compile_request(status(), db, &request, sizeof blr, blr), 0) << status_text();
    ASSERT_NE(ENG_handle_object<KEX_REQ>(request, EngineHandleKind::request), nullptr);
    ASSERT_EQ(detach(&db), 0) << status_text();
    EXPECT_EQ(ENG_handle_object<KEX_REQ>(request, EngineHandleKind::request), nullptr);
    EXPECT_EQ(ENG_release_request(status(), &request), qel_bad_req_handle);
}

TEST_F(DropDatabase, PurgeAllReleasesEveryDatabasePastAFailure) {
    std::vector<EngineHandle> handles(3, 0);
    const char* names[] = {"a.kdb", "b.kdb", "c.kdb"};
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(create(names[i], Dpb().sysdba(), &handles[i]), 0) << status_text();
    // Open transactions everywhere; the forced purge ends them all.
    std::vector<EngineHandle> transactions(3, 0);
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(ENG_start_transaction(status(), &transactions[i], 1, &handles[i], 0, nullptr), 0);
    // The middle database's purge fails: the others are purged all the
    // same and the call returns that failure.
    g_failing = ENG_handle_object<AttachmentRecord>(handles[1], EngineHandleKind::attachment);
    ASSERT_NE(g_failing, nullptr);
    ENG_set_purge_fault([](AttachmentRecord* attachment) {
        if (attachment == g_failing)
            ERRS_post_error(qel_io_error,
                            {STATUS_ARG_STRING, STATUS_word("purge"), STATUS_ARG_STRING, STATUS_word("injected")});
    });
    EXPECT_EQ(ENG_purge_all_attachments(), qel_io_error);
    ENG_set_purge_fault(nullptr);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(ENG_handle_object<AttachmentRecord>(handles[i], EngineHandleKind::attachment), nullptr);
        EXPECT_EQ(ENG_handle_object<TransactionRecord>(transactions[i], EngineHandleKind::transaction), nullptr)
            << "the handles of the attachment's transactions go with it";
    }
    EXPECT_EQ(ENG_first_database(), nullptr);
}

// A sweeping attach on a thread of its own.
struct Sweeper {
    std::string file;
    std::atomic<bool> done{false};
    static int run(void* argument) {
        auto* sweeper = static_cast<Sweeper*>(argument);
        ENG_sweep_attach(sweeper->file.c_str());
        sweeper->done = true;
        return 0;
    }
};

// An attach refused while the purge has shut the database (the usual fate
// of the sweeping attach here) gives its use of the database back, so the
// purge does not wait out its bound and closes the database.
TEST_F(DropDatabase, PurgeAllBesideASweepingAttachTouchesNothingFreed) {
    make("a.kdb");
    for (int round = 0; round < 3; ++round) {
        EngineHandle client = 0;
        ASSERT_EQ(attach("a.kdb", Dpb().sysdba(), &client), 0) << status_text();
        Sweeper sweeper{path("a.kdb")};
        ASSERT_EQ(THR_spawn(&Sweeper::run, &sweeper, 2, 0, nullptr), 0);
        // Wait (bounded rounds) until the sweeping attach has come in.
        for (int wait = 0; wait < 2000; ++wait) {
            bool in = false;
            {
                EngineEntryGuard engine;
                for (DatabaseRecord* database = ENG_first_database(); database; database = database->next)
                    in = in || (database->flags & (DBB_attach_in_progress | DBB_sweep_running));
            }
            if (in || round == 2)
                break;
            THR_sleep_ms(1);
        }
        const QEL_STATUS purged = ENG_purge_all_attachments();
        for (int wait = 0; wait < 5000 && !sweeper.done.load(); ++wait)
            THR_sleep_ms(2);
        ASSERT_TRUE(sweeper.done.load());
        EXPECT_EQ(purged, 0);
        EXPECT_EQ(ENG_handle_object<AttachmentRecord>(client, EngineHandleKind::attachment), nullptr);
        // Whatever became of the sweep, the database is closed and opens.
        EXPECT_EQ(ENG_first_database(), nullptr);
        client = 0;  // the purge ended the handle, not the caller's variable
        ASSERT_EQ(attach("a.kdb", Dpb().sysdba(), &client), 0) << status_text();
        ASSERT_EQ(detach(&client), 0) << status_text();
    }
}

TEST_F(DropDatabase, DescribeCountsDatabasesAndListsTheirNames) {
    EngineHandle a = 0, a2 = 0, b = 0;
    uint16_t attachments = 9, databases = 9;
    EXPECT_EQ(ENG_describe_attachments(nullptr, 0, 2, &attachments, &databases), nullptr);
    EXPECT_EQ(attachments, 0);
    EXPECT_EQ(databases, 0);
    ASSERT_EQ(create("a.kdb", Dpb().sysdba(), &a), 0) << status_text();
    ASSERT_EQ(attach("a.kdb", Dpb().alice(), &a2), 0) << status_text();
    ASSERT_EQ(create("b.kdb", Dpb().sysdba(), &b), 0) << status_text();

    void* list = ENG_describe_attachments(nullptr, 0, 2, &attachments, &databases);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(attachments, 3);
    EXPECT_EQ(databases, 2);
    const auto* bytes = static_cast<const uint8_t*>(list);
    EXPECT_EQ(bytes[0] | bytes[1] << 8, 2);
    std::vector<std::string> names;
    size_t at = 2;
    for (int i = 0; i < 2; ++i) {
        const size_t length = bytes[at] | bytes[at + 1] << 8;
        names.emplace_back(reinterpret_cast<const char*>(bytes + at + 2), length);
        at += 2 + length;
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{path("a.kdb"), path("b.kdb")}));
    vtd__dealloc(list);

    uint8_t mask[4] = {1, 1, 1, 1};
    EXPECT_EQ(ENG_describe_attachments(mask, sizeof mask, 1, &attachments, &databases), mask);
    EXPECT_EQ(std::memcmp(mask, "\0\0\0\0", 4), 0) << "no drive letters here";
    EXPECT_EQ(detach(&a2), 0);
    EXPECT_EQ(detach(&a), 0);
    EXPECT_EQ(detach(&b), 0);
}

TEST_F(DropDatabase, TheSweepAttachSweepsInternallyAndDetaches) {
    make("a.kdb");
    // The sweep's internal attach needs no credentials; after it the
    // database is closed again and its oldest transaction moved up.
    EngineHandle db = 0;
    ASSERT_EQ(attach("a.kdb", Dpb().sysdba(), &db), 0) << status_text();
    for (int i = 0; i < 3; ++i) {
        EngineHandle transaction = 0;
        ASSERT_EQ(ENG_start_transaction(status(), &transaction, 1, &db, 0, nullptr), 0);
        ASSERT_EQ(ENG_rollback_transaction(status(), &transaction), 0);
    }
    ASSERT_EQ(detach(&db), 0);
    ENG_sweep_attach(path("a.kdb").c_str());
    EXPECT_EQ(ENG_first_database(), nullptr);
    ASSERT_EQ(attach("a.kdb", Dpb().sysdba(), &db), 0) << status_text();
    DatabaseRecord* database = ENG_handle_object<AttachmentRecord>(db, EngineHandleKind::attachment)->database;
    EXPECT_GE(database->oldest_interesting, 3);
    EXPECT_EQ(detach(&db), 0);
}

// The sweep thread's attach, counted around the engine's own.
std::atomic<int> g_sweeps_started{0};
std::atomic<int> g_sweeps_done{0};
void counted_sweep_attach(const char* file_name) {
    g_sweeps_started.fetch_add(1);
    ENG_sweep_attach(file_name);
    g_sweeps_done.fetch_add(1);
}

class SweepThread : public DropDatabase {
protected:
    SweepThread() {
        g_sweeps_started = 0;
        g_sweeps_done = 0;
        TRN_install_sweep_attach(&counted_sweep_attach);
    }
    ~SweepThread() override {
        wait_for_sweeps();
        ENG_install_sweep_attach();
    }
    // Bounded rounds of waiting for the sweep threads started so far to
    // end (each attaches, sweeps and detaches by itself).
    void wait_for_sweeps() {
        for (int round = 0; round < 3000 && g_sweeps_done.load() != g_sweeps_started.load(); ++round)
            THR_sleep_ms(5);
    }

    // A database whose oldest interesting transaction is stuck at a dead
    // one (left active by an attachment that vanished), with sweep
    // interval, attached as *db.
    void make_stuck(uint32_t interval, EngineHandle* db) {
        ASSERT_EQ(create("s.kdb", Dpb().sysdba().number(qel_dpb_sweep_interval, interval), db), 0) << status_text();
        ASSERT_EQ(in_attachment(*db,
                                [](EngineContext* context) {
                                    TransactionRecord* lost = TRN_start(context, 0, nullptr);
                                    TRN_release(context, lost);
                                }),
                  0);
        ASSERT_EQ(detach(db), 0) << status_text();
        ASSERT_EQ(attach("s.kdb", Dpb().sysdba(), db), 0) << status_text();
    }
    void run_transactions(EngineHandle* db, int count) {
        for (int i = 0; i < count; ++i) {
            EngineHandle transaction = 0;
            ASSERT_EQ(ENG_start_transaction(status(), &transaction, 1, db, 0, nullptr), 0);
            ASSERT_EQ(ENG_commit_transaction(status(), &transaction), 0);
        }
    }
    int32_t oldest(EngineHandle db) {
        int32_t value = 0;
        in_attachment(db, [&](EngineContext* context) { value = context->database->oldest_interesting; });
        return value;
    }
};

TEST_F(SweepThread, StartsPastTheIntervalSweepsAndDetaches) {
    EngineHandle db = 0;
    make_stuck(2, &db);
    const int32_t stuck = oldest(db);
    run_transactions(&db, 6);
    for (int round = 0; round < 3000 && g_sweeps_started.load() == 0; ++round)
        THR_sleep_ms(5);
    wait_for_sweeps();
    ASSERT_GE(g_sweeps_done.load(), 1);
    EXPECT_EQ(g_sweeps_done.load(), g_sweeps_started.load());
    EXPECT_GT(oldest(db), stuck) << "the sweep moved the oldest transaction up";
    DatabaseRecord* database = ENG_handle_object<AttachmentRecord>(db, EngineHandleKind::attachment)->database;
    ASSERT_EQ(in_attachment(db,
                            [&](EngineContext* context) {
                                EXPECT_EQ(database->attachments, context->attachment) << "its attachment is gone again";
                                EXPECT_EQ(context->attachment->next, nullptr);
                            }),
              0);
    EXPECT_EQ(detach(&db), 0);
}

TEST_F(SweepThread, NeverStartsAtIntervalZero) {
    EngineHandle db = 0;
    make_stuck(0, &db);
    const int32_t stuck = oldest(db);
    run_transactions(&db, 6);
    EXPECT_EQ(g_sweeps_started.load(), 0);
    EXPECT_EQ(oldest(db), stuck);
    EXPECT_EQ(detach(&db), 0);
}

}  // namespace
}  // namespace Kolvane
