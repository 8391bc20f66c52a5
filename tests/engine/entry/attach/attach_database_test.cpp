// attach_database_test.cpp: databases created and attached from parameter
// blocks through the entries, the checks of what a block may ask and who
// may ask it, and detach.
#include "engine/entry/attach/attach_database.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#include "common/threads/thread_support.h"
#include "engine/entry/attach/internal_mark.h"
#include "engine/entry/attach/shutdown.h"
#include "engine/entry/context/information_entries.h"
#include "engine/shared/objects/transaction_record.h"
#include "engine/storage/changes/transaction_end.h"
#include "engine/storage/transactions/transaction.h"
#include "engine/storage/transactions/transaction_inventory.h"
#include "tests/engine/entry/attach/attach_fixture.h"
#include "tests/support/child_process.h"

namespace Kolvane {
namespace {

using test::Dpb;

// Drives the create, attach, detach, purge and cancel entries against real database files under
// the fixture's root. After a call the tests look at the returned code, the chain of codes in the
// status vector, the handle variable, and what is left on disk or in the engine's list of open
// databases. Files are mostly made by SYSDBA, who thereby owns them, and ALICE stands for a plain
// user with a valid login. A handle variable must be 0 on the way in and a successful detach sets
// it back to 0, so one variable can serve several calls in a row.
class AttachDatabase : public test::AttachTest {
protected:
    // The first three pages of the file as they lie on disk.
    std::string first_pages(const std::string& name, size_t page_size = 4096) {
        // With the default size this is up to 12288 bytes. 4096 is also what a create without a
        // page size item gives, so files from make() need no second argument. A shorter file
        // yields just what it has.
        return test::read_file(path(name)).substr(0, 3 * page_size);
    }
    // The record belongs to the engine. Use the pointer only while some attachment still holds the
    // database, since the last detach takes it off the engine's list.
    DatabaseRecord* database_of(EngineHandle handle) {
        return ENG_handle_object<AttachmentRecord>(handle, EngineHandleKind::attachment)->database;
    }
    // A created database, detached again.
    void make(const std::string& name, const Dpb& dpb = Dpb().sysdba()) {
        EngineHandle db = 0;
        // A failed ASSERT leaves only this helper. The calling test runs on, with the failure
        // already recorded.
        ASSERT_EQ(create(name, dpb, &db), 0) << status_text();
        ASSERT_EQ(detach(&db), 0) << status_text();
    }
};

TEST_F(AttachDatabase, CreateDetachAttachDetach) {
    EngineHandle db = 0;
    ASSERT_EQ(create("a.kdb", Dpb().sysdba(), &db), 0) << status_text();
    EXPECT_NE(db, 0u);
    EXPECT_EQ(detach(&db), 0) << status_text();
    EXPECT_EQ(db, 0u);
    // The last detach must release the database record, not keep it for a later attach. The attach
    // that follows therefore opens the file afresh.
    EXPECT_EQ(ENG_first_database(), nullptr);
    ASSERT_EQ(attach("a.kdb", Dpb().alice(), &db), 0) << status_text();
    EXPECT_EQ(detach(&db), 0) << status_text();
    EXPECT_EQ(ENG_first_database(), nullptr);
    // The detach above set db to 0, so 0 is what goes in here and is refused. It stays 0, which
    // the next attach needs to get as far as looking for the file.
    EXPECT_EQ(detach(&db), qel_bad_db_handle) << "a detached handle is stale";
    EXPECT_EQ(attach("missing.kdb", Dpb().sysdba(), &db), qel_io_error);
    EXPECT_EQ(ENG_first_database(), nullptr);
    EXPECT_FALSE(std::filesystem::exists(path("missing.kdb")));
}

TEST_F(AttachDatabase, AHandleVariableInUseIsRefused) {
    // Any value but 0 would do. The file does not exist at either call, yet the attach reports the
    // handle and not qel_io_error, so the variable is checked before the file is looked for.
    EngineHandle db = 12345;
    EXPECT_EQ(create("a.kdb", Dpb().sysdba(), &db), qel_bad_db_handle);
    EXPECT_FALSE(std::filesystem::exists(path("a.kdb")));
    EXPECT_EQ(attach("a.kdb", Dpb().sysdba(), &db), qel_bad_db_handle);
}

TEST_F(AttachDatabase, ASecondAttachLeavesTheFirstsTransactionActive) {
    EngineHandle first = 0, second = 0;
    ASSERT_EQ(create("a.kdb", Dpb().sysdba(), &first), 0) << status_text();
    TransactionRecord* transaction = nullptr;
    // The record is kept by pointer across calls and belongs to the first attachment. It has to be
    // ended there before that attachment can detach.
    ASSERT_EQ(in_attachment(first, [&](EngineContext* context) { transaction = TRN_start(context, 0, nullptr); }), 0);
    ASSERT_EQ(attach("a.kdb", Dpb().alice(), &second), 0) << status_text();
    TransactionState state{};
    // Read through the second attachment on purpose. An attach that took the active transactions
    // for leftovers of an earlier run would show here as some state other than TS_ACTIVE.
    ASSERT_EQ(
        in_attachment(second, [&](EngineContext* context) { state = TIP_read_state(context, transaction->number); }),
        0);
    EXPECT_EQ(state, TS_ACTIVE);
    EXPECT_EQ(in_attachment(first, [&](EngineContext* context) { TRN_commit(context, transaction, false); }), 0);
    EXPECT_EQ(detach(&second), 0);
    EXPECT_EQ(detach(&first), 0);
}

// A call counts a use of its database while it works; a detach that leaves
// other attachments behind gives its use back like any call, or the
// database stays counted busy and a purge waits for it in vain.
TEST_F(AttachDatabase, ADetachBesideOtherAttachmentsGivesItsUseBack) {
    EngineHandle first = 0, second = 0, third = 0;
    ASSERT_EQ(create("a.kdb", Dpb().sysdba(), &first), 0) << status_text();
    DatabaseRecord* database = database_of(first);
    EXPECT_EQ(database->use_count, 0);
    ASSERT_EQ(attach("a.kdb", Dpb().alice(), &second), 0) << status_text();
    ASSERT_EQ(attach("a.kdb", Dpb().alice(), &third), 0) << status_text();
    // The count is of calls at work, not of attachments: three are open here and it is still 0.
    EXPECT_EQ(database->use_count, 0);
    ASSERT_EQ(detach(&third), 0) << status_text();
    EXPECT_EQ(database->use_count, 0);
    ASSERT_EQ(ENG_purge_database(status(), &second), 0) << status_text();
    // Reading the record after the purge is valid because the first attachment still holds the
    // database.
    EXPECT_EQ(database->use_count, 0);
    EXPECT_EQ(detach(&first), 0);
    EXPECT_EQ(ENG_first_database(), nullptr);
}

TEST_F(AttachDatabase, DetachWithAnOpenTransactionIsRefusedAndCancelStillWorks) {
    EngineHandle db = 0;
    ASSERT_EQ(create("a.kdb", Dpb().sysdba(), &db), 0) << status_text();
    TransactionRecord* transaction = nullptr;
    ASSERT_EQ(in_attachment(db, [&](EngineContext* context) { transaction = TRN_start(context, 0, nullptr); }), 0);
    EXPECT_EQ(detach(&db), qel_open_trans);
    // The vector holds a tag, the code, a tag and then the argument, so index 3 is the number that
    // goes with qel_open_trans.
    EXPECT_EQ(status()[3], 1) << "one transaction open";
    EXPECT_NE(db, 0u);
    // The refused detach gave back the cancel it disabled for itself.
    EXPECT_EQ(ENG_cancel_operation(nullptr, db, static_cast<int>(CancelOption::raise)), 0);
    // The raised cancel strikes the next call into the attachment, even one with an empty body. It
    // is used up by that, as the rollback after it succeeds.
    EXPECT_EQ(in_attachment(db, [](EngineContext*) {}), qel_cancelled);
    EXPECT_EQ(in_attachment(db, [&](EngineContext* context) { TRN_rollback(context, transaction, false); }), 0);
    EXPECT_EQ(detach(&db), 0) << status_text();
}

TEST_F(AttachDatabase, TheDbKeyTransactionLivesWithTheAttachment) {
    make("a.kdb");
    EngineHandle db = 0;
    ASSERT_EQ(attach("a.kdb", Dpb().alice().number(qel_dpb_dbkey_scope, 1, 1), &db), 0) << status_text();
    const AttachmentRecord* attachment = ENG_handle_object<AttachmentRecord>(db, EngineHandleKind::attachment);
    ASSERT_NE(attachment->dbkey_transaction, nullptr);
    // The key transaction heads the attachment's list of transactions. Detach has to leave it out
    // of its count of open ones, or it would answer qel_open_trans.
    EXPECT_EQ(attachment->transactions, attachment->dbkey_transaction);
    EXPECT_EQ(detach(&db), 0) << "it does not count as an open transaction: " << status_text();
}

TEST_F(AttachDatabase, TheSystemTransactionMovesToTheAttachmentStillThere) {
    EngineHandle first = 0, second = 0;
    ASSERT_EQ(create("a.kdb", Dpb().sysdba(), &first), 0) << status_text();
    ASSERT_EQ(attach("a.kdb", Dpb().alice(), &second), 0) << status_text();
    DatabaseRecord* database = database_of(second);
    // The system transaction points at the attachment that came last, not at the creator. When
    // that one leaves, the pointer has to move, or it would be left on a record that is gone.
    EXPECT_EQ(database->system_transaction->attachment,
              ENG_handle_object<AttachmentRecord>(second, EngineHandleKind::attachment));
    ASSERT_EQ(detach(&second), 0);
    EXPECT_EQ(database->system_transaction->attachment,
              ENG_handle_object<AttachmentRecord>(first, EngineHandleKind::attachment));
    // The system transaction still works for the attachment left.
    EXPECT_EQ(in_attachment(first, [](EngineContext* context) { TRN_start(context, 0, nullptr); }), 0);
    // The transaction started just above is never ended, so this refusal also shows that it was
    // entered under the first attachment.
    EXPECT_EQ(detach(&first), qel_open_trans);
}

TEST_F(AttachDatabase, ParameterBlockErrorsAtAttachAndCreate) {
    make("a.kdb");
    struct Case {
        const char* what;
        Dpb dpb;
        std::vector<QEL_STATUS> codes;
    };
    // Each row lists the whole chain of codes, outermost first. In the first row the item
    // announces 4 bytes of value and only one, 100, follows, so the block ends 3 bytes too early.
    // For the item labelled "5 below 10", 9 is the largest value that is still too small.
    const std::vector<Case> cases = {
        {"an item past the end", Dpb().sysdba().raw({qel_dpb_num_buffers, 4, 100}), {qel_bad_dpb_form}},
        {"wrong version", Dpb().raw({}), {}},
        {"5 below 10", Dpb().sysdba().number(qel_dpb_num_buffers, 9), {qel_bad_dpb_content}},
        {"61 at 49", Dpb().sysdba().number(qel_dpb_set_page_buffers, 49), {qel_bad_dpb_content}},
        {"client dialect 4",
         Dpb().sysdba().number(qel_dpb_sql_dialect, 4),
         {qel_inv_client_dialect_specified, qel_valid_client_dialects}},
        {"OCTETS", Dpb().sysdba().text(qel_dpb_lc_ctype, "OCTETS"), {qel_bad_dpb_content, qel_charset_not_found}},
        {"unknown set",
         Dpb().sysdba().text(qel_dpb_lc_ctype, "NO_SUCH_SET"),
         {qel_bad_dpb_content, qel_charset_not_found}},
        {"no login", Dpb(), {qel_login}},
        {"wrong password", Dpb().user("ALICE", "wrong"), {qel_login}},
    };
    for (const Case& c : cases) {
        if (c.codes.empty())
            continue;
        EngineHandle db = 0;
        // The entry returns the first code of the chain. For OCTETS that is qel_bad_dpb_content,
        // and the reason, qel_charset_not_found, is seen only in codes().
        EXPECT_EQ(attach("a.kdb", c.dpb, &db), c.codes[0]) << c.what;
        EXPECT_EQ(codes(), c.codes) << c.what;
        EXPECT_EQ(db, 0u) << c.what;
        // These failures come at different depths, some after the database record was made. The
        // list must be empty each time, or the next row would meet a database already open.
        EXPECT_EQ(ENG_first_database(), nullptr) << c.what << ": the half-made database is released";
    }
    EngineHandle db = 0;
    // The same number is refused when a database is created, as the dialect test below shows: 2 is
    // good for a client but not for a database.
    ASSERT_EQ(attach("a.kdb", Dpb().sysdba().number(qel_dpb_sql_dialect, 2).text(qel_dpb_lc_ctype, "NONE"), &db), 0)
        << "dialect 2 is a client dialect";
    EXPECT_EQ(detach(&db), 0);
}

TEST_F(AttachDatabase, CreateRoundsThePageSizeAndSetsTheDialect) {
    struct Case {
        uint32_t asked;
        uint16_t page_size;
    };
    // 0 gives the default of 4096. A size between two powers of two goes down to the lower one:
    // 5000 lies between 4096 and 8192 and gives 4096, 20000 gives 16384. 1000 is under 1024 and is
    // raised to it, while exact sizes such as 8192 stay.
    for (const Case c :
         {Case{0, 4096}, Case{5000, 4096}, Case{20000, 16384}, Case{1000, 1024}, Case{1024, 1024}, Case{8192, 8192}}) {
        EngineHandle db = 0;
        // The number in the name gives each round a file of its own, since a create over an
        // existing file is refused unless overwrite is asked for.
        const std::string name = "p" + std::to_string(c.asked) + ".kdb";
        ASSERT_EQ(create(name, Dpb().sysdba().number(qel_dpb_page_size, c.asked), &db), 0) << status_text();
        EXPECT_EQ(database_of(db)->page_size, c.page_size) << c.asked;
        EXPECT_EQ(detach(&db), 0);
    }
    struct Dialect {
        uint32_t asked;
        bool dialect_3;
    };
    // Asking for 0 gives the same as 1, a clear flag. The flag is checked twice, in the creating
    // attachment and after a full detach and attach, so the second look sees what the file holds.
    for (const Dialect d : {Dialect{0, false}, Dialect{1, false}, Dialect{3, true}}) {
        EngineHandle db = 0;
        const std::string name = "d" + std::to_string(d.asked) + ".kdb";
        ASSERT_EQ(create(name, Dpb().sysdba().number(qel_dpb_sql_dialect, d.asked), &db), 0) << status_text();
        EXPECT_EQ((database_of(db)->flags & DBB_sql_dialect_3) != 0, d.dialect_3) << d.asked;
        EXPECT_EQ(detach(&db), 0);
        ASSERT_EQ(attach(name, Dpb().sysdba(), &db), 0) << "the dialect is read back";
        EXPECT_EQ((database_of(db)->flags & DBB_sql_dialect_3) != 0, d.dialect_3) << d.asked;
        EXPECT_EQ(detach(&db), 0);
    }
    for (const uint32_t refused : {2u, 4u}) {
        EngineHandle db = 0;
        EXPECT_EQ(create("bad.kdb", Dpb().sysdba().number(qel_dpb_sql_dialect, refused), &db),
                  qel_database_create_failed);
        // The outer code says only that the create failed. The dialect codes behind it carry the
        // reason, and no file may remain under the name.
        EXPECT_EQ(codes(), (std::vector<QEL_STATUS>{qel_database_create_failed, qel_inv_dialect_specified,
                                                    qel_valid_db_dialects}));
        EXPECT_FALSE(std::filesystem::exists(path("bad.kdb")));
    }
}

// Each administrative item needs SYSDBA, the owner or an internal attach;
// refused before anything acts, the file's first pages as they were.
TEST_F(AttachDatabase, AdminItemsFromAPlainUserAreRefusedBeforeAnyActs) {
    make("a.kdb");
    std::string before = first_pages("a.kdb");
    struct Case {
        const char* what;
        Dpb dpb;
    };
    // ALICE logs in with a good password in every row, so the refusal can come only from the item.
    const std::vector<Case> cases = {
        {"9 validate", Dpb().alice().number(qel_dpb_verify, 0x1, 2)},
        {"10 sweep", Dpb().alice().number(qel_dpb_sweep, 0x2, 1)},
        {"11 journal", Dpb().alice().text(qel_dpb_enable_journal, "journal")},
        {"12 no journal", Dpb().alice().number(qel_dpb_disable_journal, 0, 1)},
        {"17 damaged", Dpb().alice().number(qel_dpb_damaged, 1, 1)},
        {"21 activate shadow", Dpb().alice().number(qel_dpb_activate_shadow, 0, 1)},
        {"22 sweep interval", Dpb().alice().number(qel_dpb_sweep_interval, 10)},
        {"23 delete shadow", Dpb().alice().number(qel_dpb_delete_shadow, 0, 1)},
        {"24 forced writes", Dpb().alice().number(qel_dpb_force_write, 0, 1)},
        {"27 no reserve", Dpb().alice().number(qel_dpb_no_reserve, 1, 1)},
        {"33 online dump", Dpb().alice().number(qel_dpb_online_dump, 1, 1)},
        {"40 drop log", Dpb().alice().number(qel_dpb_drop_wal_file, 1, 1)},
        {"56 no log", Dpb().alice().number(qel_dpb_disable_wal, 1, 1)},
        {"61 page buffers", Dpb().alice().number(qel_dpb_set_page_buffers, 100)},
        {"64 read-only", Dpb().alice().number(qel_dpb_set_db_readonly, 1, 1)},
        {"65 dialect", Dpb().alice().number(qel_dpb_set_db_sql_dialect, 1, 1)},
        {"tool", Dpb().alice().number(qel_dpb_korepair_attach, 1, 1)},
    };
    for (const Case& c : cases) {
        EngineHandle db = 0;
        EXPECT_EQ(attach("a.kdb", c.dpb, &db), qel_adm_task_denied) << c.what;
        EXPECT_EQ(db, 0u);
        // Comparing inside EXPECT_TRUE keeps a failure from printing two strings of 12288 bytes.
        EXPECT_TRUE(first_pages("a.kdb") == before) << c.what << " changed the header or log page";
    }
    // The same over a database another attachment has open.
    EngineHandle other = 0;
    ASSERT_EQ(attach("a.kdb", Dpb().alice(), &other), 0);
    // A fresh copy, taken once the other attachment is in, so that whatever the open itself writes
    // to these pages is not put down to a refused attach.
    const std::string open = first_pages("a.kdb");
    for (const Case& c : cases) {
        EngineHandle db = 0;
        EXPECT_EQ(attach("a.kdb", c.dpb, &db), qel_adm_task_denied) << c.what << ", database open";
        EXPECT_TRUE(first_pages("a.kdb") == open) << c.what << ", database open";
    }
    EXPECT_EQ(detach(&other), 0);
    // Taken again after the detach, for the same reason: the comparison at the end must show the
    // owner's change and nothing older.
    before = first_pages("a.kdb");
    // The owner may: a setting of the header.
    EngineHandle db = 0;
    ASSERT_EQ(attach("a.kdb", Dpb().sysdba().number(qel_dpb_sweep_interval, 77), &db), 0) << status_text();
    EXPECT_EQ(database_of(db)->sweep_interval, 77);
    EXPECT_EQ(detach(&db), 0);
    // This also proves the earlier comparisons. A header setting does reach these pages, so equal
    // pages above do mean that nothing was written.
    EXPECT_FALSE(first_pages("a.kdb") == before);
}

// What the owner may ask, and what the database keeps of it.
TEST_F(AttachDatabase, TheOwnersAdminItemsAct) {
    make("a.kdb");
    struct Case {
        const char* what;
        Dpb dpb;
        bool (*kept)(const DatabaseRecord*);
    };
    // The rows run in order on one file, and each finds the settings the earlier ones left.
    // Read-only therefore stands just before read-write, which then has a set flag to clear.
    // Validate and sweep leave no setting to look up, so their check is simply true and only the
    // status codes count.
    const std::vector<Case> cases = {
        {"9 validate", Dpb().sysdba().number(qel_dpb_verify, 0x02 | 0x10, 2),
         [](const DatabaseRecord*) { return true; }},
        {"10 sweep", Dpb().sysdba().number(qel_dpb_sweep, 0x2, 1), [](const DatabaseRecord*) { return true; }},
        {"22 sweep interval", Dpb().sysdba().number(qel_dpb_sweep_interval, 300),
         [](const DatabaseRecord* d) { return d->sweep_interval == 300; }},
        {"24 no forced writes", Dpb().sysdba().number(qel_dpb_force_write, 0, 1),
         [](const DatabaseRecord* d) { return !(d->flags & DBB_forced_writes); }},
        {"27 no reserve", Dpb().sysdba().number(qel_dpb_no_reserve, 1, 1),
         [](const DatabaseRecord* d) { return (d->flags & DBB_no_reserve) != 0; }},
        {"61 page buffers", Dpb().sysdba().number(qel_dpb_set_page_buffers, 120),
         [](const DatabaseRecord* d) { return d->page_buffers == 120; }},
        {"64 read-only", Dpb().sysdba().number(qel_dpb_set_db_readonly, 1, 1),
         [](const DatabaseRecord* d) { return (d->flags & DBB_read_only) != 0; }},
        {"64 read-write", Dpb().sysdba().number(qel_dpb_set_db_readonly, 0, 1),
         [](const DatabaseRecord* d) { return !(d->flags & DBB_read_only); }},
    };
    for (const Case& c : cases) {
        EngineHandle db = 0;
        ASSERT_EQ(attach("a.kdb", c.dpb, &db), 0) << c.what << ": " << status_text();
        EXPECT_EQ(detach(&db), 0) << c.what;
        // A second attach with a plain block. The setting must come back from the file, because
        // the record that took the item went with the detach.
        ASSERT_EQ(attach("a.kdb", Dpb().sysdba(), &db), 0) << c.what;
        EXPECT_TRUE(c.kept(database_of(db))) << c.what;
        EXPECT_EQ(detach(&db), 0) << c.what;
    }
}

TEST_F(AttachDatabase, ShutdownAndOnlineFromTheParameterBlock) {
    make("a.kdb");
    EngineHandle owner = 0, db = 0;
    // A plain user may not; the owner shuts it at once (forced, no delay).
    EXPECT_EQ(attach("a.kdb", Dpb().alice().number(qel_dpb_shutdown, kShutForced, 1), &db), qel_no_priv);
    // The owner stays attached until the end of the test, so the database is open here through the
    // whole change from shut to online.
    ASSERT_EQ(
        attach("a.kdb", Dpb().sysdba().number(qel_dpb_shutdown, kShutForced, 1).number(qel_dpb_shutdown_delay, 0, 2),
               &owner),
        0)
        << status_text();
    EXPECT_TRUE(database_of(owner)->state & DBB_state_shut);
    EXPECT_EQ(attach("a.kdb", Dpb().alice(), &db), qel_shutdown);
    EXPECT_EQ(db, 0u);
    // SYSDBA is let into the shut database, and the online item clears the state in the same call.
    // ALICE, refused a moment ago, can then attach.
    ASSERT_EQ(attach("a.kdb", Dpb().sysdba().number(qel_dpb_online, 0, 1), &db), 0) << status_text();
    EXPECT_FALSE(database_of(db)->state & DBB_state_shut);
    EXPECT_EQ(detach(&db), 0);
    ASSERT_EQ(attach("a.kdb", Dpb().alice(), &db), 0) << status_text();
    EXPECT_EQ(detach(&db), 0);
    EXPECT_EQ(detach(&owner), 0);
}

// Validation waits for the database alone; the other attachment can still
// leave meanwhile (the wait lets the databases lock go).
TEST_F(AttachDatabase, ValidationWaitsForTheOtherAttachmentToLeave) {
    EngineHandle other = 0;
    ASSERT_EQ(create("a.kdb", Dpb().sysdba(), &other), 0) << status_text();
    // The attach blocks until the other attachment is gone, so it runs on a thread of its own,
    // with its own status vector and not the fixture's. The handle is a plain field: it is written
    // before done is set, and the test reads it only after seeing done.
    struct Validator {
        std::string name;
        EngineHandle handle = 0;
        std::atomic<QEL_STATUS> code{-1};
        std::atomic<bool> done{false};
        static int run(void* argument) {
            auto* self = static_cast<Validator*>(argument);
            QEL_STATUS status[QEL_STATUS_LENGTH] = {};
            const Dpb dpb = Dpb().sysdba().number(qel_dpb_verify, 0x02 | 0x10, 2);
            self->code = ENG_attach_database(status, 0, self->name.c_str(), &self->handle,
                                             static_cast<uint16_t>(dpb.bytes().size()), dpb.bytes().data(), nullptr);
            self->done = true;
            return 0;
        }
    } validator{path("a.kdb")};
    ASSERT_EQ(THR_spawn(&Validator::run, &validator, 2, 0, nullptr), 0);
    // Until the validator waits for the database alone.
    for (bool waiting = false; !waiting && !validator.done;) {
        THR_sleep_ms(5);
        EngineEntryGuard engine;
        for (AttachmentRecord* a = database_of(other)->attachments; a; a = a->next)
            waiting = waiting || (a->flags & ATT_exclusive_pending);
    }
    EXPECT_FALSE(validator.done) << "validation did not wait for the other attachment";
    EXPECT_EQ(detach(&other), 0) << status_text();
    // The thread is not joined and writes into an object on this stack, so the test must not go on
    // to return before done is set.
    while (!validator.done)
        THR_sleep_ms(5);
    EXPECT_EQ(validator.code, 0);
    // The handle was made on the validator's thread and is given back from this one: an attachment
    // is not tied to the thread that made it.
    EXPECT_EQ(detach(&validator.handle), 0);
}

TEST_F(AttachDatabase, LogAndDumpItemsAreRefusedWithTheFileUntouched) {
    make("a.kdb");
    const std::string before = first_pages("a.kdb");
    // SYSDBA has the right to ask, so the answer is qel_wish_list. The same items from ALICE give
    // qel_adm_task_denied in the test above, which shows that the right is checked first.
    for (const Dpb& dpb :
         {Dpb().sysdba().text(qel_dpb_enable_journal, "journal"), Dpb().sysdba().number(qel_dpb_disable_wal, 1, 1),
          Dpb().sysdba().number(qel_dpb_online_dump, 1, 1).text(qel_dpb_old_file, "dump1")}) {
        EngineHandle db = 0;
        EXPECT_EQ(attach("a.kdb", dpb, &db), qel_wish_list);
        EXPECT_TRUE(first_pages("a.kdb") == before);
    }
    EXPECT_FALSE(std::filesystem::exists(path("dump1")));
    EXPECT_FALSE(std::filesystem::exists(path("journal")));
    // A journal name that leaves the tree is refused for itself.
    EngineHandle db = 0;
    // The code differs from the qel_wish_list that the name "journal" gets, so the name is checked
    // before the item itself is turned down.
    EXPECT_EQ(attach("a.kdb", Dpb().sysdba().text(qel_dpb_enable_journal, "../journal"), &db), qel_bad_dpb_content);
}

TEST_F(AttachDatabase, ALogInUseIsRefusedAndTheFileLeftAlone) {
    make("a.kdb");
    // Page 2's flags: no log flag cleared, a log was added.
    std::string bytes = test::read_file(path("a.kdb"));
    // Pages count from 0 and are 4096 bytes here, so page 2 starts at 8192 and its flags, 16 bytes
    // in, are at 8208. The file can be edited directly because make() has detached it.
    const size_t flags = 2 * 4096 + 16;
    bytes[flags] = static_cast<char>(0x08);
    test::write_file(path("a.kdb"), bytes);
    EngineHandle db = 0;
    EXPECT_EQ(attach("a.kdb", Dpb().sysdba(), &db), qel_wish_list);
    // The whole file is compared, not just the first pages, since the refused attach must not
    // write anywhere.
    EXPECT_TRUE(test::read_file(path("a.kdb")) == bytes);
    EXPECT_EQ(ENG_first_database(), nullptr);
}

TEST_F(AttachDatabase, Item55FromAClientIsRefused) {
    make("a.kdb");
    EngineHandle db = 0;
    EXPECT_EQ(attach("a.kdb", Dpb().sysdba().number(qel_dpb_sec_attach, 1, 1), &db), qel_bad_dpb_content);
    EXPECT_EQ(create("b.kdb", Dpb().sysdba().number(qel_dpb_sec_attach, 1, 1), &db), qel_bad_dpb_content);
    EXPECT_FALSE(std::filesystem::exists(path("b.kdb")));
    {
        InternalAttachMark mark;
        EXPECT_EQ(attach("a.kdb", Dpb().number(qel_dpb_sec_attach, 1, 1), &db), qel_bad_dpb_content)
            << "internal, but not the security database";
    }
    // The mark must not outlast its block, or the next attach on this thread would count as
    // internal.
    EXPECT_FALSE(ENG_internal_mark_set());
}

TEST_F(AttachDatabase, TheSecurityDatabaseIsForInternalAttachesAndSysdba) {
    make("security.kvb");
    EngineHandle db = 0;
    {
        InternalAttachMark mark;
        // The block carries no user and no password; the mark takes the place of the login. The
        // same mark and item on a.kdb are refused in the test above.
        ASSERT_EQ(attach("security.kvb", Dpb().number(qel_dpb_sec_attach, 1, 1), &db), 0) << status_text();
        // Checked while the mark object is still alive, so only the attach can have cleared it.
        // One mark is good for one attach.
        EXPECT_FALSE(ENG_internal_mark_set()) << "the attach took the mark";
    }
    DatabaseRecord* database = database_of(db);
    EXPECT_TRUE(database->flags & DBB_security_database);
    EXPECT_TRUE(ENG_handle_object<AttachmentRecord>(db, EngineHandleKind::attachment)->flags & ATT_security_db);
    EXPECT_EQ(detach(&db), 0);
    ASSERT_EQ(attach("security.kvb", Dpb().sysdba(), &db), 0) << status_text();
    EXPECT_EQ(detach(&db), 0);
    EXPECT_EQ(attach("security.kvb", Dpb(), &db), qel_login) << "no mark, no login";
    EXPECT_EQ(attach("security.kvb", Dpb().user("authenticator", "quib"), &db), qel_login);
    EXPECT_EQ(attach("security.kvb", Dpb().alice(), &db), qel_adm_task_denied);
    // A hard link is the same file.
    ASSERT_EQ(::link(path("security.kvb").c_str(), path("linked.kdb").c_str()), 0);
    EXPECT_EQ(attach("linked.kdb", Dpb().alice(), &db), qel_adm_task_denied);
}

TEST_F(AttachDatabase, CreateOverAnExistingFileLeavesItUntouched) {
    test::write_file(path("taken.kdb"), "not a database");
    EngineHandle db = 0;
    EXPECT_EQ(create("taken.kdb", Dpb().sysdba(), &db), qel_io_error);
    EXPECT_EQ(codes(), (std::vector<QEL_STATUS>{qel_io_error, qel_io_create_err}));
    // The overwrite item is judged by who asks before the file is touched, so the old text is
    // still there afterwards.
    EXPECT_EQ(create("taken.kdb", Dpb().alice().number(qel_dpb_overwrite, 1, 1), &db), qel_adm_task_denied);
    EXPECT_EQ(test::read_file(path("taken.kdb")), "not a database");
    EXPECT_EQ(db, 0u);
    // SYSDBA may replace a file nobody uses.
    ASSERT_EQ(create("taken.kdb", Dpb().sysdba().number(qel_dpb_overwrite, 1, 1), &db), 0) << status_text();
    EXPECT_EQ(detach(&db), 0);
    EXPECT_NE(test::read_file(path("taken.kdb")), "not a database");
}

TEST_F(AttachDatabase, CreateOverADatabaseOpenHereIsRefused) {
    EngineHandle open = 0, db = 0;
    ASSERT_EQ(create("a.kdb", Dpb().sysdba(), &open), 0) << status_text();
    const std::string before = test::read_file(path("a.kdb"));
    EXPECT_EQ(create("a.kdb", Dpb().sysdba(), &db), qel_io_error);
    // The third code sets this apart from a file that merely exists, which gives only the first
    // two.
    EXPECT_EQ(codes(), (std::vector<QEL_STATUS>{qel_io_error, qel_io_create_err, qel_obj_in_use}));
    EXPECT_EQ(db, 0u);
    // Overwrite by SYSDBA: by another spelling of the name, or a hard link.
    ASSERT_EQ(::link(path("a.kdb").c_str(), path("b.kdb").c_str()), 0);
    const std::string relative = std::filesystem::relative(path("a.kdb")).string();
    ASSERT_NE(relative.find('/'), std::string::npos) << "the fixture takes a name without '/' in its root";
    const std::string spellings[] = {relative, root() + "./a.kdb", root() + "sub/../a.kdb", path("b.kdb")};
    // "sub" has to exist for "sub/../a.kdb" to resolve. Without it that spelling would fail for a
    // missing directory and not for the open database.
    std::filesystem::create_directory(path("sub"));
    for (const std::string& name : spellings) {
        EXPECT_NE(create(name, Dpb().sysdba().number(qel_dpb_overwrite, 1, 1), &db), 0) << name;
        EXPECT_EQ(db, 0u) << name;
        // Either refusal will do, the one for an existing file in use or the one for a lock not
        // granted. What counts is that qel_obj_in_use ends the chain and the database is not
        // replaced.
        EXPECT_TRUE(codes() == (std::vector<QEL_STATUS>{qel_io_error, qel_io_create_err, qel_obj_in_use}) ||
                    codes() == (std::vector<QEL_STATUS>{qel_lock_timeout, qel_obj_in_use}))
            << name << ": " << status_text();
    }
    EXPECT_EQ(
        in_attachment(open, [](EngineContext* context) { TRN_commit(context, TRN_start(context, 0, nullptr), false); }),
        0)
        << "the open database goes on";
    EXPECT_EQ(detach(&open), 0);
}

TEST_F(AttachDatabase, AnAliasSkipsTheRestrictListAndIsReported) {
    // The list allows only "allowed/"; the alias leads outside it.
    configure("DatabaseAccess = Restrict " + path("allowed") + "\n");
    std::filesystem::create_directory(path("allowed"));
    std::filesystem::create_directory(path("outside"));
    EngineHandle db = 0;
    EXPECT_EQ(create("outside/x.kdb", Dpb().sysdba(), &db), qel_io_error) << "outside the list";
    EXPECT_FALSE(std::filesystem::exists(path("outside/x.kdb")));
    ASSERT_EQ(create(path("allowed/x.kdb"), Dpb().sysdba(), &db), 0) << status_text();
    ASSERT_EQ(detach(&db), 0);
    // No database can be created outside the list, so it is made inside, detached, and then moved.
    // The attach by its full path is still refused, which leaves the alias as the one way in.
    std::filesystem::rename(path("allowed/x.kdb"), path("outside/x.kdb"));
    EXPECT_EQ(attach(path("outside/x.kdb"), Dpb().alice(), &db), qel_io_error);
    test::write_file(path("aliases.conf"), "mine = " + path("outside/x.kdb") + "\n");
    // The plain attach helper puts a name without a slash under the fixture's root, so "mine"
    // would never reach the engine as an alias.
    ASSERT_EQ(attach_as_given("mine", Dpb().alice(), &db), 0) << status_text();
    const uint8_t items[] = {4, 1};
    uint8_t reply[256] = {};
    QEL_STATUS status[QEL_STATUS_LENGTH] = {};
    ASSERT_EQ(ENG_database_info(status, db, sizeof items, items, sizeof reply, reply), 0);
    ASSERT_EQ(reply[0], 4);
    EXPECT_EQ(reply[3], 2) << "two texts";
    // Byte 4 is the length of the first text and the text starts at byte 5. For "mine" that is a 4
    // followed by bytes 5 to 8. The alias is reported as it was given, not the path behind it.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(reply + 5), reply[4]), "mine");
    EXPECT_EQ(detach(&db), 0);
}

TEST_F(AttachDatabase, DumpNamesOutsideTheRuleOrExistingAreRefusedWithNothingWritten) {
    configure("DatabaseAccess = Restrict " + root() + "\n");
    make("a.kdb");
    test::write_file(path("old.dump"), "kept");
    const std::string before = first_pages("a.kdb");
    // One name breaks the access rule and the other is inside the root but already exists. Both
    // give qel_io_error, while the new name "dump1" gets qel_wish_list in the test above, so the
    // name is checked first.
    for (const std::string& name : {std::string("/tmp/ko_attach_dump_outside"), path("old.dump")}) {
        EngineHandle db = 0;
        EXPECT_EQ(attach("a.kdb", Dpb().sysdba().number(qel_dpb_online_dump, 1, 1).text(qel_dpb_old_file, name), &db),
                  qel_io_error)
            << name;
        EXPECT_TRUE(first_pages("a.kdb") == before);
    }
    EXPECT_FALSE(std::filesystem::exists("/tmp/ko_attach_dump_outside"));
    EXPECT_EQ(test::read_file(path("old.dump")), "kept");
}

// ---- a second process ----

TEST_F(AttachDatabase, DISABLED_Child) {
    if (!test::child_open_pipes())
        GTEST_SKIP();
    std::string line;
    EngineHandle db = 0;
    while (test::child_read_command(line)) {
        if (line == "attach") {
            const QEL_STATUS code = attach("a.kdb", Dpb().sysdba(), &db);
            test::child_reply("attached " + std::to_string(code));
        } else if (line == "exit") {
            // The detach comes before the reply, so the database is already given up when the
            // parent reads "bye".
            detach(&db);
            test::child_reply("bye");
            return;
        }
    }
}

TEST_F(AttachDatabase, OverwriteOfADatabaseAnotherProcessHasOpenIsRefused) {
    make("a.kdb");
    const std::string before = test::read_file(path("a.kdb"));
    // The filter must match the child test's name exactly. The root is handed over so that "a.kdb"
    // means the same file in both processes.
    test::ChildProcess child("AttachDatabase.DISABLED_Child", {{"KO_ATTACH_ROOT", root()}});
    child.send("attach");
    // Waiting for this reply is what orders the two processes: without it the create could run
    // before the child has the file open.
    ASSERT_EQ(child.read_line(), "attached 0");
    EngineHandle db = 0;
    // This process has no record of the child's attachment, so the refusal comes from the lock, as
    // qel_lock_timeout. A plain create over a database open in the same process gives
    // qel_io_error.
    EXPECT_EQ(create("a.kdb", Dpb().sysdba().number(qel_dpb_overwrite, 1, 1), &db), qel_lock_timeout) << status_text();
    EXPECT_EQ(codes(), (std::vector<QEL_STATUS>{qel_lock_timeout, qel_obj_in_use}));
    EXPECT_TRUE(test::read_file(path("a.kdb")) == before);
    child.send("exit");
    EXPECT_EQ(child.read_line(), "bye");
    EXPECT_TRUE(child.exited_cleanly());
}

}  // namespace
}  // namespace Kolvane
