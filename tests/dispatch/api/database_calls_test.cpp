// database_calls_test.cpp: the database calls' checks, the order in which
// implementations are tried, the names they get, and the ends of database
// handles with their cleanup routines.
#include "dispatch/api/database_calls.h"
#include "dispatch/api/transaction_calls.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "tests/dispatch/api/dispatch_fixture.h"
#include "tests/support/scratch.h"
#include "tests/support/status_codes.h"

namespace Kolvane {
namespace {

using test::Dpb;
using test::images;

// Drives the database calls against two kinds of implementation: scripted images that log each
// request and answer with a chosen code, and the real engine working on files. The scripts and the
// log are shared state reached through images(), so a test sets its scripts before it attaches and
// clears the log when only later calls matter. Tests that count handles expect none left at the
// end, which means that every handle made has to be ended or freed. Return codes are compared with
// the status vector, and several calls are repeated without one.
class DatabaseCalls : public test::DispatchTest {};

using Calls = std::vector<std::string>;

// ---- checks before anything is tried ----

TEST_F(DatabaseCalls, ArgumentsAreCheckedBeforeAnyImplementationIsAsked) {
    images().scripts[0].attach_code = 0;  // VTD_A would take anything
    images_only();
    // The slash and KO_PATH_LENGTH - 1 letters make KO_PATH_LENGTH characters, one more than the
    // longest name accepted in NamesAreTrimmedExpandedAndNeverCut.
    const std::string long_name = "/" + std::string(KO_PATH_LENGTH - 1, 'n');
    const char dpb[] = {1};
    // The code is what the call returns, and the chain is the full list of codes it leaves in the
    // vector. They differ in length for names that are too long, where qel_imp_exc follows the
    // main code.
    struct Case {
        const char* what;
        std::function<QEL_LONG(QEL_STATUS*)> call;
        QEL_STATUS code;
        std::vector<QEL_STATUS> chain;
    };
    const Case cases[] = {
        {"variable in use",
         [](QEL_STATUS* s) {
             // Any value but zero is refused on entry, live handle or not, so that an attach
             // cannot overwrite a handle the caller still holds.
             qel_db_handle db = 5;
             return qel_attach_database(s, 0, "a.kdb", &db, 0, nullptr);
         },
         qel_bad_db_handle,
         {qel_bad_db_handle}},
        {"no variable",
         [](QEL_STATUS* s) { return qel_attach_database(s, 0, "a.kdb", nullptr, 0, nullptr); },
         qel_bad_db_handle,
         {qel_bad_db_handle}},
        {"no name",
         [](QEL_STATUS* s) {
             qel_db_handle db = 0;
             return qel_attach_database(s, 0, nullptr, &db, 0, nullptr);
         },
         qel_bad_db_format,
         {qel_bad_db_format}},
        {"counted blanks",
         [](QEL_STATUS* s) {
             qel_db_handle db = 0;
             // The count of 3 covers only the blanks. The x lies beyond it and must not be read as
             // a name.
             return qel_attach_database(s, 3, "   x", &db, 0, nullptr);
         },
         qel_bad_db_format,
         {qel_bad_db_format}},
        {"blanks to the NUL",
         [](QEL_STATUS* s) {
             qel_db_handle db = 0;
             return qel_create_database(s, 0, "    ", &db, 0, nullptr, 0);
         },
         qel_bad_db_format,
         {qel_bad_db_format}},
        {"empty",
         [](QEL_STATUS* s) {
             qel_db_handle db = 0;
             return qel_attach_database(s, 0, "", &db, 0, nullptr);
         },
         qel_bad_db_format,
         {qel_bad_db_format}},
        {"longer than the name buffer",
         [&](QEL_STATUS* s) {
             qel_db_handle db = 0;
             return qel_attach_database(s, 0, long_name.c_str(), &db, 0, nullptr);
         },
         qel_bad_db_format,
         {qel_bad_db_format, qel_imp_exc}},
        {"counted and too long",
         [&](QEL_STATUS* s) {
             qel_db_handle db = 0;
             return qel_create_database(s, static_cast<int16_t>(long_name.size()), long_name.c_str(), &db, 0, nullptr,
                                        0);
         },
         qel_bad_db_format,
         {qel_bad_db_format, qel_imp_exc}},
        {"block length without a block",
         [](QEL_STATUS* s) {
             qel_db_handle db = 0;
             return qel_attach_database(s, 0, "a.kdb", &db, 4, nullptr);
         },
         qel_bad_dpb_form,
         {qel_bad_dpb_form}},
        {"negative block length",
         [&](QEL_STATUS* s) {
             // The block pointer is good here, so the negative length alone has to cause the
             // refusal.
             qel_db_handle db = 0;
             return qel_attach_database(s, 0, "a.kdb", &db, -1, dpb);
         },
         qel_bad_dpb_form,
         {qel_bad_dpb_form}},
    };
    for (const Case& c : cases) {
        // A new vector for each case, so codes left by the case before cannot satisfy the
        // comparison.
        QEL_STATUS vector[QEL_STATUS_LENGTH] = {};
        EXPECT_EQ(c.call(vector), c.code) << c.what;
        EXPECT_EQ(test::status_codes(vector), c.chain) << c.what;
        // Without a vector the call answers the same.
        EXPECT_EQ(c.call(nullptr), c.code) << c.what;
    }
    // VTD_A was scripted to accept, so an empty log shows that each refusal came before any image
    // was asked, and the zero count shows that no handle was made on the way.
    EXPECT_EQ(images().calls, Calls{});
    EXPECT_EQ(DISP_handle_count(), 0u);
}

TEST_F(DatabaseCalls, WhileShuttingDownAttachAndCreateAreRefused) {
    images().scripts[0].attach_code = 0;
    images_only();
    DISP_set_shutting_down(true);
    qel_db_handle db = 0;
    EXPECT_EQ(qel_attach_database(status(), 0, "a.kdb", &db, 0, nullptr), qel_shutwarn);
    EXPECT_EQ(head(), (std::vector<QEL_STATUS>{1, qel_shutwarn, 0}));
    // The refused attach must have left db at zero. A value in it would be refused as a variable
    // in use, with another code.
    EXPECT_EQ(qel_create_database(nullptr, 0, "a.kdb", &db, 0, nullptr, 0), qel_shutwarn);
    EXPECT_EQ(images().calls, Calls{});
    // The call hands back the setting it replaces, true here. The flag has to be cleared before
    // the attach below can succeed.
    EXPECT_TRUE(DISP_set_shutting_down(false));
    EXPECT_EQ(qel_attach_database(status(), 0, "a.kdb", &db, 0, nullptr), 0);
    EXPECT_EQ(qel_detach_database(status(), &db), 0);
}

// Every call that takes a handle, given each value that is not a live handle
// of the kind it expects.
TEST_F(DatabaseCalls, EachCallRefusesEveryValueThatIsNotItsKind) {
    // These handles come straight from the handle table, with no attachment behind them. That is
    // enough here, because each call has to refuse before it reaches an implementation.
    const uint32_t live_db = DISP_new_handle(kRemoteImplementation, DispatchKind::database);
    const uint32_t live_tr = DISP_new_handle(kRemoteImplementation, DispatchKind::transaction);
    // The parent ties the transaction to live_db. The last ddl check depends on it, since it
    // offers the same transaction with another database.
    DISP_handle(live_tr, DispatchKind::transaction)->parent = live_db;
    const uint32_t freed = DISP_new_handle(kRemoteImplementation, DispatchKind::database);
    // Freed at once, so the value once named a database and is now stale. The transaction below
    // gets the same treatment.
    DISP_free_handle(freed);
    const uint32_t freed_tr = DISP_new_handle(kRemoteImplementation, DispatchKind::transaction);
    DISP_free_handle(freed_tr);
    std::vector<uint32_t> others;
    for (DispatchKind kind :
         {DispatchKind::request, DispatchKind::blob, DispatchKind::statement, DispatchKind::service})
        others.push_back(DISP_new_handle(kRemoteImplementation, kind));
    // Zero, all ones, an index never handed out, a live index with another
    // generation.
    const uint32_t forged[] = {0u, 0xFFFFFFFFu, (1u << kHandleIndexBits) | kHandleIndexMask,
                               live_db ^ (3u << kHandleIndexBits)};

    // Ten values: four handles of other kinds, the freed database handle, a live transaction and
    // the four forged ones. The last forged one keeps the index of live_db and flips two
    // generation bits, so a check of the index alone would let it through.
    std::vector<uint32_t> not_database(others);
    not_database.insert(not_database.end(), {freed, live_tr});
    not_database.insert(not_database.end(), std::begin(forged), std::end(forged));
    std::vector<uint32_t> not_transaction(others);
    not_transaction.insert(not_transaction.end(), {freed_tr, live_db});
    not_transaction.insert(not_transaction.end(), std::begin(forged), std::end(forged));

    using DatabaseCall = std::function<QEL_LONG(QEL_STATUS*, qel_db_handle*)>;
    // The other arguments are made acceptable where they could be checked first: ddl gets a live
    // transaction, and start gets an empty transaction variable. The database value is then what
    // the call must object to.
    const std::pair<const char*, DatabaseCall> database_calls[] = {
        {"detach", [](QEL_STATUS* s, qel_db_handle* h) { return qel_detach_database(s, h); }},
        {"drop", [](QEL_STATUS* s, qel_db_handle* h) { return qel_drop_database(s, h); }},
        {"info",
         [](QEL_STATUS* s, qel_db_handle* h) {
             char buffer[8];
             return qel_database_info(s, h, 1, "\x0e", sizeof buffer, buffer);
         }},
        {"cancel", [](QEL_STATUS* s, qel_db_handle* h) { return qel_cancel_operation(s, h, 1); }},
        {"cleanup", [](QEL_STATUS* s, qel_db_handle* h) { return qel_register_database_cleanup(s, h, nullptr, s); }},
        {"ddl",
         [&](QEL_STATUS* s, qel_db_handle* h) {
             qel_tr_handle tr = live_tr;
             return qel_ddl(s, h, &tr, 2, "\x01\xff");
         }},
        {"start",
         [](QEL_STATUS* s, qel_db_handle* h) {
             qel_tr_handle tr = 0;
             return qel_start_transaction(s, &tr, 1, h, 0, nullptr);
         }},
    };
    for (const auto& [what, call] : database_calls) {
        for (uint32_t value : not_database) {
            qel_db_handle variable = value;
            QEL_STATUS vector[QEL_STATUS_LENGTH] = {};
            EXPECT_EQ(call(vector, &variable), qel_bad_db_handle) << what << " " << value;
            EXPECT_EQ(test::status_codes(vector), std::vector<QEL_STATUS>{qel_bad_db_handle}) << what;
            EXPECT_EQ(call(nullptr, &variable), qel_bad_db_handle) << what << " " << value;
            // A refused call leaves the caller's variable as it was, even when the value in it is
            // stale.
            EXPECT_EQ(variable, value) << what;
        }
        // A null pointer to the variable gets the same code as a bad value in it.
        EXPECT_EQ(call(status(), nullptr), qel_bad_db_handle) << what;
    }

    using TransactionCall = std::function<QEL_LONG(QEL_STATUS*, qel_tr_handle*)>;
    // The ddl entry passes live_db, because the database is a separate check with its own code;
    // only with a good database can the answer be qel_bad_trans_handle.
    const std::pair<const char*, TransactionCall> transaction_calls[] = {
        {"commit", [](QEL_STATUS* s, qel_tr_handle* h) { return qel_commit_transaction(s, h); }},
        {"rollback", [](QEL_STATUS* s, qel_tr_handle* h) { return qel_rollback_transaction(s, h); }},
        {"ddl",
         [&](QEL_STATUS* s, qel_tr_handle* h) {
             qel_db_handle db = live_db;
             return qel_ddl(s, &db, h, 2, "\x01\xff");
         }},
    };
    for (const auto& [what, call] : transaction_calls) {
        for (uint32_t value : not_transaction) {
            qel_tr_handle variable = value;
            EXPECT_EQ(call(status(), &variable), qel_bad_trans_handle) << what << " " << value;
            EXPECT_EQ(call(nullptr, &variable), qel_bad_trans_handle) << what << " " << value;
            EXPECT_EQ(variable, value) << what;
        }
        EXPECT_EQ(call(status(), nullptr), qel_bad_trans_handle) << what;
    }

    // A transaction of another database is not one of this database.
    const uint32_t other_db = DISP_new_handle(kRemoteImplementation, DispatchKind::database);
    qel_db_handle other = other_db;
    qel_tr_handle tr = live_tr;
    // Both handles are live and of the right kind. The refusal comes from the transaction's parent
    // being live_db and not other_db, and it is reported against the transaction.
    EXPECT_EQ(qel_ddl(status(), &other, &tr, 2, "\x01\xff"), qel_bad_trans_handle);

    for (uint32_t value : others)
        DISP_free_handle(value);
    // live_db, live_tr and other_db were never attached or started, so they are given back to the
    // table directly and not through a detach or rollback.
    for (uint32_t value : {live_db, live_tr, other_db})
        DISP_free_handle(value);
    EXPECT_EQ(DISP_handle_count(), 0u);
}

// ---- implementations, their order and their entries ----

TEST_F(DatabaseCalls, AnOperationTheImplementationLacksAnswersUnavailable) {
    images().scripts[0].attach_code = 0;
    images_only();
    qel_db_handle db = 0;
    ASSERT_EQ(qel_attach_database(status(), 0, "a.kdb", &db, 0, nullptr), 0);
    char buffer[16];
    // The image accepts the attach but has no entry for the information, cancel and start calls.
    // Each must answer qel_unavailable without harming the handle, which is still detached
    // normally below.
    EXPECT_EQ(qel_database_info(status(), &db, 1, "\x0e", sizeof buffer, buffer), qel_unavailable);
    EXPECT_EQ(head(), (std::vector<QEL_STATUS>{1, qel_unavailable, 0}));
    EXPECT_EQ(qel_cancel_operation(nullptr, &db, 1), qel_unavailable);
    qel_tr_handle tr = 0;
    EXPECT_EQ(qel_start_transaction(status(), &tr, 1, &db, 0, nullptr), qel_unavailable);
    EXPECT_EQ(tr, 0u);
    EXPECT_EQ(qel_detach_database(status(), &db), 0);

    // The engine serves neither blob create nor open without a parameter
    // block; the remote client is not built, so it serves nothing.
    EXPECT_EQ(DISP_get_entry(DispatchSlot::vtd_create_blob, kEngineImplementation), nullptr);
    EXPECT_EQ(DISP_get_entry(DispatchSlot::vtd_open_blob, kEngineImplementation), nullptr);
    EXPECT_NE(DISP_get_entry(DispatchSlot::vtd_attach_database, kEngineImplementation), nullptr);
    EXPECT_EQ(DISP_get_entry(DispatchSlot::vtd_attach_database, kRemoteImplementation), nullptr);
    // The nines make sure that the three elements compared below were written by the call and were
    // not zero already.
    QEL_STATUS vector[QEL_STATUS_LENGTH] = {9, 9, 9, 9};
    EXPECT_EQ(DISP_unavailable(vector), qel_unavailable);
    EXPECT_EQ(std::vector<QEL_STATUS>(vector, vector + 3), (std::vector<QEL_STATUS>{1, qel_unavailable, 0}));
}

TEST_F(DatabaseCalls, ImplementationsAreTriedInOrderAndTheFirstRealErrorStays) {
    images_only();
    // Script 1 is VTD_B and script 2 is VTD_C. VTD_A and VTD_D keep their default answer,
    // qel_unavailable.
    images().scripts[1].attach_code = qel_lock_timeout;
    images().scripts[2].attach_code = qel_obj_in_use;
    qel_db_handle db = 0;
    // VTD_A's qel_unavailable does not count as an error to keep. VTD_B's lock timeout does, and
    // neither VTD_C's later error nor VTD_D's qel_unavailable replaces it, although both are still
    // asked.
    EXPECT_EQ(qel_attach_database(status(), 0, "a.kdb", &db, 0, nullptr), qel_lock_timeout);
    EXPECT_EQ(head(), (std::vector<QEL_STATUS>{1, qel_lock_timeout, 0}));
    EXPECT_EQ(images().calls, (Calls{"VTD_A attach", "VTD_B attach", "VTD_C attach", "VTD_D attach"}));
    EXPECT_EQ(db, 0u);

    // Every one unavailable: that is the answer.
    images().calls.clear();
    images().scripts[1].attach_code = qel_unavailable;
    images().scripts[2].attach_code = qel_unavailable;
    EXPECT_EQ(qel_create_database(status(), 0, "a.kdb", &db, 0, nullptr, 9), qel_unavailable);
    EXPECT_EQ(head(), (std::vector<QEL_STATUS>{1, qel_unavailable, 0}));
    // Four images with two log lines each, one for the create and one for the attach, as the full
    // list further down shows.
    EXPECT_EQ(images().calls.size(), 8u);

    // An error, then a success: the success is the answer, and the handle
    // belongs to the image that made it.  The create's type is not passed on.
    images().calls.clear();
    images().scripts[1].attach_code = qel_lock_timeout;
    images().scripts[2].attach_code = 0;
    ASSERT_EQ(qel_create_database(status(), 0, "a.kdb", &db, 0, nullptr, 9), 0);
    // The lock timeout from VTD_B is gone from the vector once VTD_C succeeds. VTD_D does not
    // appear in the log, because the search stops at the first success.
    EXPECT_EQ(head(), (std::vector<QEL_STATUS>{1, 0, 0}));
    EXPECT_EQ(images().calls, (Calls{"VTD_A create type 0", "VTD_A attach", "VTD_B create type 0", "VTD_B attach",
                                     "VTD_C create type 0", "VTD_C attach"}));
    ASSERT_NE(db, 0u);
    // Implementations are numbered from zero as REMINT, VTDSHR, VTD_A, VTD_B, VTD_C, VTD_D, which
    // makes VTD_C number 4. Later calls on the handle go to that image alone.
    EXPECT_EQ(DISP_handle(db, DispatchKind::database)->implementation, 4);
    images().calls.clear();
    char buffer[4] = {};
    EXPECT_EQ(qel_database_info(status(), &db, 1, "\x0e", sizeof buffer, buffer), 0);
    EXPECT_EQ(qel_detach_database(status(), &db), 0);
    EXPECT_EQ(images().calls, (Calls{"VTD_C info 102", "VTD_C detach 102"}));
    EXPECT_EQ(db, 0u);
}

TEST_F(DatabaseCalls, EnablingAndDisablingImagesShapeTheMask) {
    struct Case {
        const char* what;
        std::function<void()> change;
        std::vector<bool> enabled;
    };
    // The flags stand in implementation order, REMINT first and VTD_D last. From a fresh mask the
    // first enable narrows the choice to that image and later ones add to it, while a disable
    // takes out one image and leaves the rest.
    const Case cases[] = {
        {"fresh", [] {}, {true, true, true, true, true, true}},
        {"enable the engine alone",
         [] { EXPECT_EQ(vtd__enable_image("VTDSHR"), 1); },
         {false, true, false, false, false, false}},
        {"disable the remote client",
         [] { EXPECT_EQ(vtd__disable_image("REMINT"), 1); },
         {false, true, true, true, true, true}},
        {"enable two",
         [] {
             // The first call drops every image but VTD_B, and the second adds VTD_D without
             // dropping VTD_B: flags 3 and 5.
             vtd__enable_image("VTD_B");
             vtd__enable_image("VTD_D");
         },
         {false, false, false, true, false, true}},
        {"unknown names change nothing",
         [] {
             // Names are matched with their case, so vtdshr is unknown. A failed enable must not
             // narrow the mask either, or one misspelt name would turn every image off.
             EXPECT_EQ(vtd__enable_image("vtdshr"), 0);
             EXPECT_EQ(vtd__disable_image("VTD_E"), 0);
             EXPECT_EQ(vtd__enable_image(nullptr), 0);
         },
         {true, true, true, true, true, true}},
    };
    for (const Case& c : cases) {
        // The mask outlives a case, so without the reset each case would build on the changes of
        // the one before.
        DISP_reset_enable_mask();
        c.change();
        for (uint16_t n = 0; n < kImplementations; ++n)
            EXPECT_EQ(DISP_implementation_enabled(n), c.enabled[n]) << c.what << " " << n;
    }

    // Only VTD_D enabled: only it is asked.
    DISP_reset_enable_mask();
    vtd__enable_image("VTD_D");
    qel_db_handle db = 0;
    EXPECT_EQ(qel_attach_database(status(), 0, "a.kdb", &db, 0, nullptr), qel_unavailable);
    EXPECT_EQ(images().calls, Calls{"VTD_D attach"});
    // Every image disabled (the last one too): nothing is asked and the
    // answer is unavailable.
    for (const char* name : {"REMINT", "VTDSHR", "VTD_A", "VTD_B", "VTD_C", "VTD_D"})
        vtd__disable_image(name);
    // VTD_D was asked just above, so its log line has to go first. The mask is now empty, which
    // must mean no image at all and not fall back to the fresh state where all are enabled.
    images().calls.clear();
    EXPECT_EQ(qel_attach_database(status(), 0, "a.kdb", &db, 0, nullptr), qel_unavailable);
    EXPECT_EQ(images().calls, Calls{});
}

TEST_F(DatabaseCalls, WarningsOfASuccessfulAttachStay) {
    images_only();
    images().scripts[2].attach_code = 0;
    images().scripts[2].warning = qel_shutwarn;
    qel_db_handle db = 0;
    ASSERT_EQ(qel_attach_database(status(), 0, "a.kdb", &db, 0, nullptr), 0);
    // The second element is zero, so the attach counts as a success and returns 0. The warning
    // follows as its own pair, and the closing zero comes after it.
    EXPECT_EQ(std::vector<QEL_STATUS>(status(), status() + 5),
              (std::vector<QEL_STATUS>{1, 0, STATUS_ARG_WARNING, qel_shutwarn, 0}));
    EXPECT_EQ(qel_detach_database(status(), &db), 0);
}

// ---- the names the implementations get ----

TEST_F(DatabaseCalls, NamesAreTrimmedExpandedAndNeverCut) {
    images_only();
    images().scripts[2].attach_code = 0;
    // Changes to the environment go through this object, since QEL_PATH is read by the calls under
    // test and would otherwise depend on the machine.
    test::ScopedEnv env;
    env.unset("QEL_PATH");
    struct Case {
        const char* path;  // QEL_PATH, or null
        std::string name;
        int16_t length;
        std::string passed;    // the name the image got
        std::string expanded;  // its expanded name
    };
    // 5 + (KO_PATH_LENGTH - 6) = KO_PATH_LENGTH - 1 characters, the longest name that passes here.
    // One more is refused in ArgumentsAreCheckedBeforeAnyImplementationIsAsked.
    const std::string long_name = "/tmp/" + std::string(KO_PATH_LENGTH - 6, 'n');
    const std::string cwd = std::filesystem::current_path().string();
    // QEL_PATH is put only before a bare name, one with no slash or colon, and a slash is added
    // only if the path lacks one. The count of 11 ends right after /data/a.kdb, so the blanks and
    // xyz are not read. The last name is counted with three blanks, KO_PATH_LENGTH + 2 in all, and
    // still passes, so the limit applies after trimming.
    const Case cases[] = {
        {"/srv/db", "a.kdb", 0, "/srv/db/a.kdb", "/srv/db/a.kdb"},
        {"/srv/db/", "a.kdb", 0, "/srv/db/a.kdb", "/srv/db/a.kdb"},
        {"/srv/db", "a.kdb   ", 8, "/srv/db/a.kdb", "/srv/db/a.kdb"},
        {"/srv/db", "/data/a.kdb", 0, "/data/a.kdb", "/data/a.kdb"},
        {"/srv/db", "sub/a.kdb", 0, "sub/a.kdb", cwd + "/sub/a.kdb"},
        // A colon names another node: it is kept as it is.
        {"/srv/db", "c:a.kdb", 0, "c:a.kdb", "c:a.kdb"},
        {nullptr, "a.kdb", 0, "a.kdb", cwd + "/a.kdb"},
        {nullptr, "/data/a.kdb  xyz", 11, "/data/a.kdb", "/data/a.kdb"},
        {nullptr, long_name + "   ", static_cast<int16_t>(long_name.size() + 3), long_name, long_name},
    };
    for (const Case& c : cases) {
        env.set("QEL_PATH", c.path);
        qel_db_handle db = 0;
        ASSERT_EQ(qel_attach_database(status(), c.length, c.name.c_str(), &db, 0, nullptr), 0) << c.name;
        EXPECT_EQ(images().name, c.passed) << c.name;
        // The length passed to the image covers the trimmed name without its NUL, and not the
        // count the caller gave.
        EXPECT_EQ(images().name_length, c.passed.size()) << c.name;
        EXPECT_EQ(images().expanded, c.expanded) << c.name;
        // The handle keeps the expanded name, which for sub/a.kdb differs from the one passed to
        // the image.
        EXPECT_STREQ(DISP_handle(db, DispatchKind::database)->name, c.expanded.c_str());
        EXPECT_EQ(qel_detach_database(status(), &db), 0);
    }

    // A bare name that QEL_PATH would make too long is refused, not taken
    // from the working directory.
    images().calls.clear();
    // The path has KO_PATH_LENGTH - 7 characters; a slash and the 12 of abcdefgh.kdb bring it to
    // KO_PATH_LENGTH + 6. Path and name would each fit alone.
    env.set("QEL_PATH", "/" + std::string(KO_PATH_LENGTH - 8, 'p'));
    qel_db_handle db = 0;
    EXPECT_EQ(qel_attach_database(status(), 0, "abcdefgh.kdb", &db, 0, nullptr), qel_bad_db_format);
    EXPECT_EQ(test::status_codes(status()), (std::vector<QEL_STATUS>{qel_bad_db_format, qel_imp_exc}));
    EXPECT_EQ(images().calls, Calls{});
}

// ---- ends of database handles ----

TEST_F(DatabaseCalls, ARefusedEndKeepsTheHandleAndItsCleanups) {
    images_only();
    images().scripts[2].attach_code = 0;
    images().scripts[2].detach_code = qel_open_trans;
    images().scripts[2].drop_code = qel_lock_timeout;
    qel_db_handle db = 0;
    ASSERT_EQ(qel_attach_database(status(), 0, "a.kdb", &db, 0, nullptr), 0);
    int runs = 0;
    auto count = [](qel_db_handle*, void* argument) { ++*static_cast<int*>(argument); };
    ASSERT_EQ(qel_register_database_cleanup(status(), &db, count, &runs), 0);
    // Kept to show that the two refused ends leave the very same value in the variable, not merely
    // some nonzero one.
    const qel_db_handle kept = db;

    EXPECT_EQ(qel_detach_database(status(), &db), qel_open_trans);
    EXPECT_EQ(head(), (std::vector<QEL_STATUS>{1, qel_open_trans, 0}));
    EXPECT_EQ(qel_drop_database(status(), &db), qel_lock_timeout);
    EXPECT_EQ(db, kept);
    EXPECT_EQ(runs, 0);
    char buffer[4];
    // The handle still reaches its image after both refusals, so it was not half ended.
    EXPECT_EQ(qel_database_info(status(), &db, 1, "\x0e", sizeof buffer, buffer), 0);

    images().scripts[2].detach_code = 0;
    EXPECT_EQ(qel_detach_database(status(), &db), 0);
    EXPECT_EQ(db, 0u);
    // Three ends were tried and one succeeded, so the routine ran once. Running it on a refused
    // end would let the caller release things the live attachment still needs.
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(DISP_handle_count(), 0u);
}

TEST_F(DatabaseCalls, ADropWithFilesLeftStillEndsTheHandle) {
    images_only();
    images().scripts[2].attach_code = 0;
    images().scripts[2].drop_code = qel_drdb_completed_with_errs;
    qel_db_handle db = 0;
    ASSERT_EQ(qel_attach_database(status(), 0, "a.kdb", &db, 0, nullptr), 0);
    const qel_db_handle old = db;
    // Receives the pointer that the routine is given. Comparing it with &db shows that the routine
    // gets the caller's own variable and not a copy of the handle.
    qel_db_handle* seen = nullptr;
    auto record = [](qel_db_handle* variable, void* argument) { *static_cast<qel_db_handle**>(argument) = variable; };
    ASSERT_EQ(qel_register_database_cleanup(status(), &db, record, &seen), 0);
    // This code is returned as an error, yet the database is gone, so the handle ends and the
    // cleanups run. Other drop errors, such as the lock timeout in the test above, keep the
    // handle.
    EXPECT_EQ(qel_drop_database(status(), &db), qel_drdb_completed_with_errs);
    EXPECT_EQ(head(), (std::vector<QEL_STATUS>{1, qel_drdb_completed_with_errs, 0}));
    EXPECT_EQ(db, 0u);
    EXPECT_EQ(seen, &db);
    EXPECT_EQ(DISP_handle_count(), 0u);
    // db is zero by now, so the old value is tried through another variable. It must be refused as
    // stale.
    qel_db_handle stale = old;
    EXPECT_EQ(qel_detach_database(status(), &stale), qel_bad_db_handle);
}

TEST_F(DatabaseCalls, AFailedEngineDetachKeepsTheHandleUntilTheTransactionEnds) {
    qel_db_handle db = 0;
    ASSERT_EQ(api_create("a.kdb", &db), 0) << status()[1];
    qel_tr_handle tr = 0;
    ASSERT_EQ(qel_start_transaction(status(), &tr, 1, &db, 0, nullptr), 0) << status()[1];
    int runs = 0;
    ASSERT_EQ(qel_register_database_cleanup(
                  status(), &db, [](qel_db_handle*, void* argument) { ++*static_cast<int*>(argument); }, &runs),
              0);
    const qel_db_handle kept = db;
    // The engine itself refuses here, because the transaction is still active. The rollback below
    // has to come before the detach that succeeds.
    EXPECT_EQ(qel_detach_database(status(), &db), qel_open_trans);
    EXPECT_EQ(db, kept);
    EXPECT_EQ(runs, 0);
    char buffer[16] = {};
    EXPECT_EQ(qel_database_info(status(), &db, 1, "\x0e", sizeof buffer, buffer), 0) << status()[1];
    EXPECT_EQ(buffer[0], 14);

    EXPECT_EQ(qel_rollback_transaction(status(), &tr), 0);
    EXPECT_EQ(tr, 0u);
    EXPECT_EQ(qel_detach_database(nullptr, &db), 0);
    EXPECT_EQ(db, 0u);
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(DISP_handle_count(), 0u);
}

TEST_F(DatabaseCalls, APurgeEndsWhatADetachRefusesAndKeepsLimboTransactions) {
    qel_db_handle db = 0;
    ASSERT_EQ(api_create("a.kdb", &db), 0) << status()[1];
    qel_tr_handle open = 0;
    qel_tr_handle prepared = 0;
    ASSERT_EQ(qel_start_transaction(status(), &open, 1, &db, 0, nullptr), 0) << status()[1];
    ASSERT_EQ(qel_start_transaction(status(), &prepared, 1, &db, 0, nullptr), 0) << status()[1];
    char info[16] = {};
    ASSERT_EQ(qel_transaction_info(status(), &prepared, 1, "\x04", sizeof info, info), 0);
    ASSERT_EQ(info[0], 4);
    char number[4] = {};  // the transaction's number, as a reconnect names it
    // The value starts at offset 3, after the item byte and two length bytes. With a length of 2,
    // info[3] and info[4] are copied and the rest of number stays zero, so all four bytes can be
    // passed to the reconnect.
    for (int i = 0; i < info[1] && i < 4; ++i)
        number[i] = info[3 + i];
    // Only the prepared transaction can outlast the purge, so this has to come before it. The
    // other one stays active and is ended with the attachment.
    ASSERT_EQ(qel_prepare_transaction(status(), &prepared), 0) << status()[1];
    int runs = 0;
    ASSERT_EQ(qel_register_database_cleanup(
                  status(), &db, [](qel_db_handle*, void* argument) { ++*static_cast<int*>(argument); }, &runs),
              0);
    EXPECT_EQ(qel_detach_database(status(), &db), qel_open_trans);

    // The purge succeeds where the detach above was refused, and it still clears the variable and
    // runs the cleanup once.
    EXPECT_EQ(DISP_purge_database(status(), &db), 0) << status()[1];
    EXPECT_EQ(db, 0u);
    EXPECT_EQ(runs, 1);
    // The transactions' handles stay until their owner forgets them.
    EXPECT_EQ(DISP_forget_transaction(status(), &open), 0);
    EXPECT_EQ(DISP_forget_transaction(status(), &prepared), 0);
    EXPECT_EQ(DISP_handle_count(), 0u);

    // The prepared one is still in limbo for the next attachment.
    ASSERT_EQ(api_attach("a.kdb", &db), 0) << status()[1];
    qel_tr_handle reconnected = 0;
    // The old handle was forgotten, so the transaction is found by its number and gets a new
    // handle. Rolling it back settles it before the database is dropped.
    EXPECT_EQ(qel_reconnect_transaction(status(), &db, &reconnected, sizeof number, number), 0) << status()[1];
    EXPECT_EQ(qel_rollback_transaction(status(), &reconnected), 0) << status()[1];
    EXPECT_EQ(qel_drop_database(status(), &db), 0) << status()[1];
}

// A cleanup routine runs outside the scheduler and may use the API: here it
// attaches the same database again and detaches it.
struct Reentry {
    // The full path and the parameter block let the routine attach without the fixture. The
    // routines append to the log in the order they run, and the object has to live until the
    // detach has finished.
    std::string file;
    std::vector<std::string> log;
    std::string dpb;
};

void attach_again(qel_db_handle* variable, void* argument) {
    auto* reentry = static_cast<Reentry*>(argument);
    char buffer[8];
    // The database handle has already ended when cleanups run, so this call is expected to answer
    // qel_bad_db_handle. The routine's own attachment uses a separate variable that starts at
    // zero.
    reentry->log.push_back("info " + std::to_string(qel_database_info(nullptr, variable, 1, "\x0e", 8, buffer)));
    qel_db_handle again = 0;
    const QEL_LONG code = qel_attach_database(nullptr, 0, reentry->file.c_str(), &again,
                                              static_cast<int16_t>(reentry->dpb.size()), reentry->dpb.data());
    reentry->log.push_back("attach " + std::to_string(code));
    reentry->log.push_back("detach " + std::to_string(qel_detach_database(nullptr, &again)));
}

// Leaves a single mark in the log, so its place there shows when it ran relative to attach_again.
void note_second(qel_db_handle*, void* argument) { static_cast<Reentry*>(argument)->log.push_back("second"); }

TEST_F(DatabaseCalls, CleanupRoutinesRunNewestFirstAndMayCallTheApi) {
    qel_db_handle db = 0;
    ASSERT_EQ(api_create("a.kdb", &db), 0) << status()[1];
    Reentry reentry{path("a.kdb"), {}, dpb_text(Dpb().sysdba())};
    ASSERT_EQ(qel_register_database_cleanup(status(), &db, attach_again, &reentry), 0);
    ASSERT_EQ(qel_register_database_cleanup(status(), &db, note_second, &reentry), 0);
    EXPECT_EQ(qel_detach_database(status(), &db), 0);
    // note_second was registered last and runs first. Then attach_again finds the old handle dead,
    // but its attach and detach both return 0. If the detach held the scheduler while running the
    // routines, these nested calls could not get through.
    EXPECT_EQ(reentry.log, (std::vector<std::string>{"second", "info " + std::to_string(qel_bad_db_handle), "attach 0",
                                                     "detach 0"}));
    EXPECT_EQ(db, 0u);
    EXPECT_EQ(DISP_handle_count(), 0u);
}

// ---- DDL ----

TEST_F(DatabaseCalls, DdlFallsBackToTheImagesOwnRoutineWithTheCallersVariables) {
    images_only();
    images().scripts[2].attach_code = 0;
    qel_db_handle db = 0;
    ASSERT_EQ(qel_attach_database(status(), 0, "a.kdb", &db, 0, nullptr), 0);
    qel_tr_handle tr = 0;
    ASSERT_EQ(qel_start_transaction(status(), &tr, 1, &db, 0, nullptr), 0);
    EXPECT_EQ(qel_ddl(status(), &db, &tr, 2, "\x01\xff"), 0);
    // The routine gets the addresses of the caller's variables and not the handle values, so the
    // comparison is between pointers. Passing copies would fail here.
    EXPECT_EQ(images().ddl_database, &db);
    EXPECT_EQ(images().ddl_transaction, &tr);
    EXPECT_EQ(qel_rollback_transaction(status(), &tr), 0);
    EXPECT_EQ(qel_detach_database(status(), &db), 0);
    EXPECT_EQ(images().calls, (Calls{"VTD_A attach", "VTD_B attach", "VTD_C attach", "VTD_C start", "VTD_C DYN_ddl",
                                     "VTD_C rollback", "VTD_C detach 102"}));
}

TEST_F(DatabaseCalls, DdlReachesTheEngineInTheCallersTransaction) {
    qel_db_handle db = 0;
    ASSERT_EQ(api_create("a.kdb", &db), 0) << status()[1];
    qel_tr_handle tr = 0;
    ASSERT_EQ(qel_start_transaction(status(), &tr, 1, &db, 0, nullptr), 0);
    // A string the executor refuses comes back as its error, and the
    // handles stay usable.
    const QEL_LONG code = qel_ddl(status(), &db, &tr, 2, "\x01\xff");
    // Which error the executor gives is left open. What matters is that it is nonzero and that the
    // return value agrees with the vector.
    EXPECT_NE(code, 0);
    EXPECT_EQ(code, status()[1]);
    EXPECT_NE(DISP_handle(tr, DispatchKind::transaction), nullptr);
    // A negative length with no string must also come back as an ordinary return that matches the
    // vector. The commit after it shows that the transaction survived both calls.
    EXPECT_EQ(qel_ddl(status(), &db, &tr, -5, nullptr), status()[1]);
    EXPECT_EQ(qel_commit_transaction(status(), &tr), 0);
    EXPECT_EQ(qel_detach_database(status(), &db), 0);
}

}  // namespace
}  // namespace Kolvane
