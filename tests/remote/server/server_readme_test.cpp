// The command README.md gives for running the server, run as it stands (its
// folders and port put in the test's place), with SQL over the remote
// client against the configuration the build installs.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "qvapi.h"
#include "qvapi_sqlda.h"
#include "tests/remote/server/server_program.h"

namespace Kolvane {
namespace {

// A command of the README: its first indented line that holds `part`.
std::string readme_command(const std::string& part) {
    std::ifstream in(std::string(KO_TEST_SOURCE_DIR) + "/README.md");
    for (std::string line; std::getline(in, line);) {
        if (line.find(part) != std::string::npos && line.rfind("    ", 0) == 0)
            return line.substr(line.find_first_not_of(' '));
    }
    return {};
}

void replace_all(std::string* text, const std::string& from, const std::string& to) {
    for (size_t at = text->find(from); at != std::string::npos; at = text->find(from, at + to.size()))
        text->replace(at, from.size(), to);
}

class ServerReadme : public test::ServerProgramTest {
protected:
    QEL_STATUS open_remote(const std::string& name, qel_db_handle* db) {
        const std::vector<uint8_t> login = test::wire_login_block();
        return qel_create_database(status(), 0, name.c_str(), db, static_cast<int16_t>(login.size()),
                                   reinterpret_cast<const char*>(login.data()), 0);
    }
    QEL_STATUS run(qel_db_handle* db, qel_tr_handle* transaction, const char* sql) {
        return qel_dsql_execute_immediate(status(), db, transaction, 0, sql, 3, nullptr);
    }
};

TEST_F(ServerReadme, TheRunCommandServesSqlThroughTheRemoteClient) {
    // The README's folders and port become the test's own.
    const std::string root = path("").substr(0, path("").size() - 1);
    const auto ours = [&](std::string command) {
        replace_all(&command, "$HOME/kolvane", root);
        replace_all(&command, "build/release", KO_TEST_BINARY_DIR);
        replace_all(&command, "3051", std::to_string(port()));
        return command;
    };
    const std::string command = ours(readme_command("bin/koserver -a"));
    std::string stop_command = ours(readme_command("bin/koserver -k"));
    ASSERT_FALSE(command.empty() || stop_command.empty()) << "README.md lacks the koserver commands";
    test::ProgramRun server(test::ProgramRun::shell(command));
    ASSERT_TRUE(test::eventually([&] { return test::port_answers(port()); })) << command;

    // The installed configuration keeps databases in the data folder.
    qel_db_handle refused = 0;
    EXPECT_NE(open_remote(remote_name("outside.kdb"), &refused), 0);
    EXPECT_EQ(refused, 0u);

    const std::string file = std::string(KO_TEST_BINARY_DIR) + "/data/ko_readme_" + std::to_string(::getpid()) + ".kdb";
    const std::string name = "localhost/" + std::to_string(port()) + ":" + file;
    qel_db_handle db = 0;
    ASSERT_EQ(open_remote(name, &db), 0) << status_text();
    qel_tr_handle transaction = 0;
    ASSERT_EQ(qel_start_transaction(status(), &transaction, 1, &db, 0, nullptr), 0) << status_text();
    EXPECT_EQ(run(&db, &transaction, "CREATE TABLE T (A INTEGER)"), 0) << status_text();
    ASSERT_EQ(qel_commit_retaining(status(), &transaction), 0) << status_text();
    EXPECT_EQ(run(&db, &transaction, "INSERT INTO T (A) VALUES (42)"), 0) << status_text();

    qel_stmt_handle select = 0;
    ASSERT_EQ(qel_dsql_allocate_statement(status(), &db, &select), 0) << status_text();
    std::vector<uint8_t> area_bytes(XSQLDA_LENGTH(1));
    auto* area = reinterpret_cast<XSQLDA*>(area_bytes.data());
    area->version = QEL_SQLDA_VERSION1;
    area->sqln = 1;
    const char* sql = "SELECT A FROM T";
    ASSERT_EQ(qel_dsql_prepare(status(), &transaction, &select, 0, sql, 3, area), 0) << status_text();
    ASSERT_EQ(area->sqld, 1);
    int32_t value = 0;
    int16_t indicator = 0;
    area->sqlvar[0].sqldata = reinterpret_cast<char*>(&value);
    area->sqlvar[0].sqlind = &indicator;
    ASSERT_EQ(qel_dsql_execute(status(), &transaction, &select, 3, nullptr), 0) << status_text();
    EXPECT_EQ(qel_dsql_fetch(status(), &select, 3, area), 0) << status_text();
    EXPECT_EQ(value, 42);
    EXPECT_EQ(qel_dsql_fetch(status(), &select, 3, area), 100);
    EXPECT_EQ(qel_dsql_free_statement(status(), &select, 2), 0) << status_text();
    EXPECT_EQ(qel_commit_transaction(status(), &transaction), 0) << status_text();
    EXPECT_EQ(qel_drop_database(status(), &db), 0) << status_text();
    std::remove(file.c_str());

    replace_all(&stop_command, "PID", std::to_string(server.pid()));
    test::ProgramRun stop(test::ProgramRun::shell(stop_command));
    EXPECT_EQ(stop.wait_exit(), 0);
    EXPECT_EQ(server.wait_exit(), 0);
}

}  // namespace
}  // namespace Kolvane
