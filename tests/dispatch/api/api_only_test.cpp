// api_only_test.cpp: a program's view of the database calls: it knows only
// the public API (no engine header), creates, attaches from two threads
// and from a second process, asks, runs DDL, detaches and drops.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "qvapi.h"
#include "tests/dispatch/api/api_root.h"
#include "tests/support/child_process.h"

namespace {

using Kolvane::test::ApiRoot;

// SYSDBA's login, and more items after it.
std::string login(const std::string& more = "") {
    std::string dpb{char(qel_dpb_version1)};
    dpb += char(qel_dpb_user_name);
    dpb += char(6);
    dpb += "SYSDBA";
    dpb += char(qel_dpb_password);
    dpb += char(9);
    dpb += "masterkey";
    return dpb + more;
}

std::string page_size(uint32_t size) {
    std::string item{char(qel_dpb_page_size), char(4)};
    for (int i = 0; i < 4; ++i)
        item += char(size >> (8 * i));
    return item;
}

// The clusters {item, u16 length, value} of an information reply, in order.
std::vector<std::pair<int, std::string>> clusters(const char* reply, size_t size) {
    std::vector<std::pair<int, std::string>> found;
    size_t at = 0;
    while (at < size && reply[at] != 1 && reply[at] != 2) {
        const int item = static_cast<unsigned char>(reply[at]);
        if (at + 3 > size)
            break;
        const size_t length = static_cast<unsigned char>(reply[at + 1]) | static_cast<unsigned char>(reply[at + 2])
                                                                              << 8;
        if (at + 3 + length > size)
            break;
        found.emplace_back(item, std::string(reply + at + 3, length));
        at += 3 + length;
    }
    return found;
}

int32_t little_endian(const std::string& value) {
    uint32_t number = 0;
    for (size_t i = 0; i < value.size() && i < 4; ++i)
        number |= static_cast<uint32_t>(static_cast<unsigned char>(value[i])) << (8 * i);
    return static_cast<int32_t>(number);
}

class ApiOnly : public ::testing::Test {
protected:
    QEL_LONG attach(qel_db_handle* db) {
        const std::string dpb = login();
        return qel_attach_database(status_, 0, file_.c_str(), db, static_cast<int16_t>(dpb.size()), dpb.data());
    }

    // The page size and the users attached, as database information says.
    std::pair<int32_t, std::vector<std::string>> ask(qel_db_handle* db) {
        const char items[] = {14, 53, 1};
        char reply[256] = {};
        EXPECT_EQ(qel_database_info(status_, db, sizeof items, items, sizeof reply, reply), 0) << status_[1];
        std::pair<int32_t, std::vector<std::string>> answer{0, {}};
        for (const auto& [item, value] : clusters(reply, sizeof reply)) {
            if (item == 14)
                answer.first = little_endian(value);
            else if (item == 53)
                answer.second.push_back(value);
        }
        return answer;
    }

    ApiRoot root_;
    std::string file_ = root_.path("api.kdb");
    QEL_STATUS status_[QEL_STATUS_LENGTH] = {};
};

// Defines table T with one integer column A.
std::string table_t() {
    return std::string{1, 2, 9, 1, 0, 'T', 69, 1, 0, 1, 10, 1, 0, 'A', 70, 1, 0, 8, 3, 3, 3, char(255)};
}

TEST_F(ApiOnly, CreateAttachFromAnotherThreadAskDetachAttachAgainAndDrop) {
    qel_db_handle first = 0;
    const std::string dpb = login(page_size(4096));
    ASSERT_EQ(qel_create_database(status_, 0, file_.c_str(), &first, static_cast<int16_t>(dpb.size()), dpb.data(), 0),
              0)
        << status_[1];
    ASSERT_NE(first, 0u);

    qel_db_handle second = 0;
    QEL_LONG second_code = -1;
    std::thread other([&] {
        QEL_STATUS status[QEL_STATUS_LENGTH] = {};
        const std::string block = login();
        second_code =
            qel_attach_database(status, 0, file_.c_str(), &second, static_cast<int16_t>(block.size()), block.data());
    });
    other.join();
    ASSERT_EQ(second_code, 0);
    EXPECT_NE(second, first);

    const auto [size, users] = ask(&first);
    EXPECT_EQ(size, 4096);
    EXPECT_EQ(users, (std::vector<std::string>{"SYSDBA", "SYSDBA"}));
    EXPECT_EQ(ask(&second).first, 4096);

    // DDL goes to the engine in the caller's transaction; the executor's
    // answer comes back as it is (a table test waits for the executor).
    qel_tr_handle transaction = 0;
    ASSERT_EQ(qel_start_transaction(status_, &transaction, 1, &first, 0, nullptr), 0) << status_[1];
    const std::string dyn = table_t();
    const QEL_LONG ddl = qel_ddl(status_, &first, &transaction, static_cast<int16_t>(dyn.size()), dyn.data());
    EXPECT_EQ(ddl, status_[1]);
    EXPECT_EQ(qel_commit_transaction(status_, &transaction), 0) << status_[1];
    EXPECT_EQ(transaction, 0u);

    EXPECT_EQ(qel_detach_database(status_, &second), 0) << status_[1];
    EXPECT_EQ(qel_detach_database(status_, &first), 0) << status_[1];
    EXPECT_EQ(first, 0u);
    EXPECT_EQ(second, 0u);
    char reply[16];
    const char items[] = {14, 1};
    EXPECT_EQ(qel_database_info(status_, &first, 2, items, sizeof reply, reply), qel_bad_db_handle);

    qel_db_handle again = 0;
    ASSERT_EQ(attach(&again), 0) << status_[1];
    EXPECT_EQ(ask(&again).second, std::vector<std::string>{"SYSDBA"});
    EXPECT_EQ(qel_drop_database(status_, &again), 0) << status_[1];
    EXPECT_EQ(again, 0u);
    EXPECT_FALSE(std::filesystem::exists(file_));
}

// The table made in one attachment is there for the next, whose attempt to
// define it again is refused.
TEST_F(ApiOnly, ATableMadeThroughDdlIsThereAfterAttachingAgain) {
    qel_db_handle db = 0;
    const std::string dpb = login();
    ASSERT_EQ(qel_create_database(status_, 0, file_.c_str(), &db, static_cast<int16_t>(dpb.size()), dpb.data(), 0), 0);
    const std::string dyn = table_t();
    qel_tr_handle transaction = 0;
    ASSERT_EQ(qel_start_transaction(status_, &transaction, 1, &db, 0, nullptr), 0);
    ASSERT_EQ(qel_ddl(status_, &db, &transaction, static_cast<int16_t>(dyn.size()), dyn.data()), 0) << status_[1];
    ASSERT_EQ(qel_commit_transaction(status_, &transaction), 0) << status_[1];
    ASSERT_EQ(qel_detach_database(status_, &db), 0);

    ASSERT_EQ(attach(&db), 0);
    ASSERT_EQ(qel_start_transaction(status_, &transaction, 1, &db, 0, nullptr), 0);
    EXPECT_EQ(qel_ddl(status_, &db, &transaction, static_cast<int16_t>(dyn.size()), dyn.data()), qel_no_meta_update);
    EXPECT_EQ(qel_rollback_transaction(status_, &transaction), 0);
    EXPECT_EQ(qel_drop_database(status_, &db), 0);
}

// ---- a second process ----

// The child: attaches the file its parent names, answers with the page
// size the database reports, and detaches on "exit".
TEST(ApiOnlyChild, DISABLED_Attach) {
    if (!Kolvane::test::child_open_pipes())
        GTEST_SKIP();
    ApiRoot root;
    QEL_STATUS status[QEL_STATUS_LENGTH] = {};
    qel_db_handle db = 0;
    std::string line;
    while (Kolvane::test::child_read_command(line)) {
        if (line.rfind("attach ", 0) == 0) {
            const std::string file = line.substr(7);
            const std::string dpb = login();
            const QEL_LONG code =
                qel_attach_database(status, 0, file.c_str(), &db, static_cast<int16_t>(dpb.size()), dpb.data());
            const char items[] = {14, 1};
            char reply[32] = {};
            if (!code)
                qel_database_info(status, &db, sizeof items, items, sizeof reply, reply);
            const auto found = clusters(reply, sizeof reply);
            const int32_t size = found.empty() ? 0 : little_endian(found[0].second);
            Kolvane::test::child_reply("attached " + std::to_string(code) + " " + std::to_string(size));
        } else if (line == "exit") {
            Kolvane::test::child_reply("detached " + std::to_string(qel_detach_database(status, &db)));
            return;
        }
    }
}

TEST_F(ApiOnly, ASecondProcessOpensTheFileWhileTheFirstHoldsIt) {
    qel_db_handle db = 0;
    const std::string dpb = login(page_size(8192));
    ASSERT_EQ(qel_create_database(status_, 0, file_.c_str(), &db, static_cast<int16_t>(dpb.size()), dpb.data(), 0), 0)
        << status_[1];
    {
        Kolvane::test::ChildProcess child("ApiOnlyChild.DISABLED_Attach", {root_.child_root()});
        child.send("attach " + file_);
        EXPECT_EQ(child.read_line(), "attached 0 8192");
        // Both hold it now; the first still works.
        EXPECT_EQ(ask(&db).first, 8192);
        child.send("exit");
        EXPECT_EQ(child.read_line(), "detached 0");
        EXPECT_TRUE(child.exited_cleanly());
    }
    EXPECT_EQ(ask(&db).second, std::vector<std::string>{"SYSDBA"});
    EXPECT_EQ(qel_drop_database(status_, &db), 0) << status_[1];
}

}  // namespace
