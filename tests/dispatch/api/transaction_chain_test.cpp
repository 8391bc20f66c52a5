// transaction_chain_test.cpp: the first phase of a multi-database commit:
// a process killed between the phases leaves both databases a limbo
// transaction whose description leads recovery to the other one; a failed
// information call leaves nothing in limbo; a database name too long for
// the description is refused.
#include "dispatch/api/transaction_chain.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "common/api/transaction_description.h"
#include "common/config/host_services.h"
#include "dispatch/handles/dispatch_calls.h"
#include "tests/dispatch/api/transaction_fixture.h"
#include "tests/support/child_process.h"
#include "tests/support/status_codes.h"

namespace Kolvane {
namespace {

using test::images;

class TransactionChain : public test::TransactionTest {};

// ---- a process that dies between the phases ----

// The child: "prepare <file> <file>" attaches both, starts one transaction
// over them, runs the first phase of its commit and answers
// "prepared <code> <id> <id>"; then it waits to be killed.
TEST_F(TransactionChain, DISABLED_PrepareAndWait) {
    if (!test::child_open_pipes())
        GTEST_SKIP();
    std::string line;
    while (test::child_read_command(line)) {
        std::istringstream words(line);
        std::string verb, first, second;
        words >> verb >> first >> second;
        qel_db_handle a = 0;
        qel_db_handle b = 0;
        qel_tr_handle tr = 0;
        QEL_STATUS code = api_attach(first, &a);
        if (!code)
            code = api_attach(second, &b);
        if (!code)
            code = qel_start_transaction(status(), &tr, 2, &a, 0, nullptr, &b, 0, nullptr);
        std::vector<uint32_t> numbers;
        if (!code) {
            numbers = ids(&tr).ids;
            DispatchEntry entry;
            code = DISP_prepare_multi_database(status(), tr);
        }
        std::string reply = "prepared " + std::to_string(code);
        for (uint32_t number : numbers)
            reply += " " + std::to_string(number);
        test::child_reply(reply);
    }
}

TEST_F(TransactionChain, AProcessKilledBetweenThePhasesLeavesLimboThatReconnectEnds) {
    char host[256];
    HOST_computer_name(host, sizeof host);
    struct Case {
        const char* what;
        bool commit;
        int state;
        LimboState row;
    };
    const Case cases[] = {
        {"commit", true, TS_COMMITTED, LimboState::committed},
        {"rollback", false, TS_DEAD, LimboState::rolled_back},
    };
    for (const Case& c : cases) {
        const std::string files[2] = {std::string("a_") + c.what + ".kdb", std::string("b_") + c.what + ".kdb"};
        for (const std::string& file : files) {
            qel_db_handle db = engine_database(file);
            ASSERT_EQ(qel_detach_database(status(), &db), 0);
        }
        uint32_t numbers[2] = {};
        {
            test::ChildProcess child("TransactionChain.DISABLED_PrepareAndWait", {{"KO_ATTACH_ROOT", root()}});
            child.send("prepare " + files[0] + " " + files[1]);
            const std::string reply = child.read_line();
            std::istringstream words(reply);
            std::string verb;
            QEL_STATUS code = -1;
            words >> verb >> code >> numbers[0] >> numbers[1];
            ASSERT_EQ(verb, "prepared") << reply;
            ASSERT_EQ(code, 0) << reply;
            child.kill_now();
        }

        qel_db_handle dbs[2] = {};
        for (int i = 0; i < 2; ++i)
            ASSERT_EQ(api_attach(files[i], &dbs[i]), 0) << files[i] << " " << status()[1];
        // Each database holds its own transaction in limbo, described as the
        // whole: this computer, then both databases with their ids.
        std::vector<uint8_t> descriptions[2];
        for (int i = 0; i < 2; ++i) {
            EXPECT_EQ(state(dbs[i], numbers[i]), TS_LIMBO) << c.what;
            const std::vector<LimboTransaction> rows = limbo(dbs[i]);
            ASSERT_EQ(rows.size(), 1u) << c.what << " " << files[i];
            EXPECT_EQ(static_cast<uint32_t>(rows[0].number), numbers[i]);
            descriptions[i] = rows[0].description;
        }
        EXPECT_EQ(descriptions[0], descriptions[1]);
        TransactionDescription description;
        ASSERT_EQ(TDESC_parse(descriptions[0], &description), DescriptionParse::ok);
        EXPECT_EQ(description.host_site, host);
        ASSERT_EQ(description.members.size(), 2u);

        // Recovery: each database finds its own member by name and
        // reconnects to it with the id the description holds.
        for (int i = 0; i < 2; ++i) {
            const DescriptionMember& member = description.members[i];
            EXPECT_EQ(member.database, name_of(dbs[i]));
            uint32_t number = 0;
            ASSERT_TRUE(TDESC_id_number(member, &number));
            EXPECT_EQ(number, numbers[i]);
            qel_tr_handle tr = 0;
            ASSERT_EQ(
                qel_reconnect_transaction(status(), &dbs[i], &tr, static_cast<uint16_t>(member.transaction_id.size()),
                                          reinterpret_cast<const char*>(member.transaction_id.data())),
                0)
                << c.what << " " << status()[1];
            ASSERT_EQ(c.commit ? qel_commit_transaction(status(), &tr) : qel_rollback_transaction(status(), &tr), 0)
                << c.what << " " << status()[1];
            EXPECT_EQ(state(dbs[i], numbers[i]), c.state) << c.what;
            EXPECT_TRUE(limbo(dbs[i]).empty()) << c.what;
            const std::vector<LimboTransaction> ended = limbo(dbs[i], c.row);
            ASSERT_EQ(ended.size(), 1u) << c.what;
            EXPECT_EQ(static_cast<uint32_t>(ended[0].number), numbers[i]);
        }
        for (qel_db_handle& db : dbs)
            EXPECT_EQ(qel_detach_database(status(), &db), 0);
    }
    EXPECT_EQ(DISP_handle_count(), 0u);
}

// ---- phase one refusing before anything is prepared ----

QEL_STATUS second_info_fails(uint32_t position) { return position == 1 ? qel_lock_timeout : 0; }

TEST_F(TransactionChain, AFailedInformationCallLeavesNothingInLimbo) {
    qel_db_handle a = engine_database("first.kdb");
    qel_db_handle b = engine_database("second.kdb");
    qel_tr_handle tr = 0;
    ASSERT_EQ(qel_start_transaction(status(), &tr, 2, &a, 0, nullptr, &b, 0, nullptr), 0) << status()[1];
    const std::vector<uint32_t> numbers = ids(&tr).ids;
    ASSERT_EQ(numbers.size(), 2u);
    DISP_set_prepare_info_fault(&second_info_fails);
    EXPECT_EQ(qel_commit_transaction(status(), &tr), qel_lock_timeout);
    EXPECT_EQ(test::status_codes(status()), std::vector<QEL_STATUS>{qel_lock_timeout});
    EXPECT_NE(tr, 0u);
    // Neither database was prepared: none holds a limbo transaction.
    const qel_db_handle dbs[2] = {a, b};
    for (int i = 0; i < 2; ++i) {
        EXPECT_TRUE(limbo(dbs[i]).empty()) << i;
        EXPECT_EQ(state(dbs[i], numbers[i]), TS_ACTIVE) << i;
    }
    DISP_set_prepare_info_fault(nullptr);
    // They are still the caller's to end.
    EXPECT_EQ(qel_rollback_transaction(status(), &tr), 0);
    for (int i = 0; i < 2; ++i) {
        EXPECT_NE(state(dbs[i], numbers[i]), TS_ACTIVE) << i;
        EXPECT_NE(state(dbs[i], numbers[i]), TS_LIMBO) << i;
    }
    EXPECT_EQ(qel_detach_database(status(), &a), 0);
    EXPECT_EQ(qel_detach_database(status(), &b), 0);
}

TEST_F(TransactionChain, ADatabaseNameOver255BytesIsRefusedNotCut) {
    struct Case {
        size_t length;
        QEL_STATUS code;
    };
    const Case cases[] = {{255, 0}, {256, qel_imp_exc}};
    for (const Case& c : cases) {
        images().transactions = test::TransactionScript{};
        const std::string name = "/data/" + std::string(c.length - 6, 'n');
        qel_db_handle a = image_database("/data/a.kdb");
        qel_db_handle b = image_database(name);
        ASSERT_EQ(name_of(b), name);
        qel_tr_handle tr = 0;
        ASSERT_EQ(qel_start_transaction(status(), &tr, 2, &a, 0, nullptr, &b, 0, nullptr), 0);
        images().calls.clear();
        EXPECT_EQ(qel_commit_transaction(status(), &tr), c.code) << c.length;
        if (c.code) {
            // Nothing was prepared with a description that names another file.
            EXPECT_EQ(images().calls, std::vector<std::string>{"VTD_D info 5"}) << c.length;
            EXPECT_TRUE(images().transactions.prepared.empty());
            EXPECT_EQ(qel_rollback_transaction(status(), &tr), 0);
        } else {
            TransactionDescription description;
            ASSERT_EQ(TDESC_parse(images().transactions.prepared[6], &description), DescriptionParse::ok);
            ASSERT_EQ(description.members.size(), 2u);
            EXPECT_EQ(description.members[1].database, name);
        }
        EXPECT_EQ(tr, 0u);
        EXPECT_EQ(qel_detach_database(status(), &a), 0);
        EXPECT_EQ(qel_detach_database(status(), &b), 0);
    }
}

}  // namespace
}  // namespace Kolvane
