// koserver started as an application: the switches that end it at once, the
// port it listens on, the stop signal, and the refusal of a second server.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/shm.h"
#include "qvapi.h"
#include "remote/server/server_startup.h"
#include "remote/transport/xnet_area.h"
#include "tests/remote/server/server_program.h"

namespace Kolvane {
namespace {

class ServerStartup : public test::ServerProgramTest {};

TEST_F(ServerStartup, VersionSwitchPrintsTheVersionAndEndsWithZero) {
    configure_server();
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{"-z"}, {"-a", "-z", "-k", "1"}, {"-anz"}}) {
        test::ProgramRun run(test::koserver_path(), arguments);
        EXPECT_EQ(run.wait_exit(), 0) << arguments[0];
        EXPECT_EQ(run.output(), SRVR_version_line()) << arguments[0];
        EXPECT_FALSE(test::port_answers(port()));
    }
}

TEST_F(ServerStartup, AMissingConfigurationEndsWithOne) {
    std::remove(path("kolvane.conf").c_str());
    test::ProgramRun run(test::koserver_path(), {"-a"});
    EXPECT_EQ(run.wait_exit(), kExitConfiguration);
}

// A window-less server: every switch table letter but a, p and k ignored or
// harmless; it listens where the command line or the configuration says and
// ends with 0 when another koserver names it with k, its attachments gone.
TEST_F(ServerStartup, ListensOnTheGivenPortAndStopsOnTheStopSwitch) {
    configure_server("CreateInternalWindow = 0\n");
    const uint16_t other = test::free_loopback_port();
    struct Case {
        std::vector<std::string> arguments;
        uint16_t port;
    } cases[] = {
        {{"-a"}, port()},                                         // the configuration's port
        {{"-a", "-p", std::to_string(other)}, other},             // the command line's
        {{"-asqy!", "-p" + std::to_string(other), "-k"}, other},  // unknown letters; k with nothing after it
        {{"-a", "-k", "abc", "-ilwx"}, port()},                   // k with no number: no target
    };
    for (const Case& c : cases) {
        test::ProgramRun server(test::koserver_path(), c.arguments);
        ASSERT_TRUE(test::eventually([&] { return test::port_answers(c.port); })) << c.arguments[0];
        test::ProgramRun stop(test::koserver_path(), {"-k", std::to_string(server.pid())});
        EXPECT_EQ(stop.wait_exit(), 0);
        EXPECT_EQ(server.wait_exit(), kExitClean) << c.arguments[0];
        EXPECT_FALSE(test::port_answers(c.port));
    }
}

// The nice value of the process's main thread (field 19 of its stat line).
int nice_of(pid_t pid) {
    const std::string stat = test::read_file("/proc/" + std::to_string(pid) + "/stat");
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    for (int i = 3; i <= 19 && fields >> field; ++i) {
    }
    return std::atoi(field.c_str());
}

// The processors the process may run on ("0", "0-1"...).
std::string cpus_of(pid_t pid) {
    std::istringstream status(test::read_file("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(status, line);)
        if (line.rfind("Cpus_allowed_list:", 0) == 0)
            return line.substr(line.find_first_not_of(" \t", 18));
    return {};
}

// b, r and ProcessPriorityLevel give the priority in their order, and
// CpuAffinityMask the processors.
TEST_F(ServerStartup, PriorityAndAffinityFollowTheSwitchesAndTheConfiguration) {
    const bool root = ::geteuid() == 0;  // only root may raise a priority
    const bool two = std::thread::hardware_concurrency() >= 2;
    const int inherited = ::getpriority(PRIO_PROCESS, 0);  // a priority left alone
    struct Case {
        std::vector<std::string> arguments;
        std::string config;
        int nice;
        std::string cpus;
        bool runs;
    } cases[] = {
        {{"-a"}, "", inherited, "0", true},
        {{"-a", "-r"}, "ProcessPriorityLevel = -1\n", 19, "0", true},
        {{"-a", "-b", "-r"}, "CpuAffinityMask = 3\n", inherited, "0-1", two},
        {{"-a", "-r", "-b"}, "", -10, "0", root},
        {{"-a", "-r"}, "ProcessPriorityLevel = 1\n", -10, "0", root},
    };
    for (const Case& c : cases) {
        if (!c.runs)
            continue;
        configure_server("CreateInternalWindow = 0\n" + c.config);
        test::ProgramRun server(test::koserver_path(), c.arguments);
        ASSERT_TRUE(test::eventually([&] { return test::port_answers(port()); })) << c.config;
        EXPECT_EQ(nice_of(server.pid()), c.nice) << c.arguments.back() << " " << c.config;
        EXPECT_EQ(cpus_of(server.pid()), c.cpus) << c.config;
        // A server at the idle priority may get almost no processor on a busy
        // machine, so its clean stop (shown by the other tests) is not awaited.
        if (c.nice > inherited) {
            server.kill_now();
            continue;
        }
        test::ProgramRun stop(test::koserver_path(), {"-k", std::to_string(server.pid())});
        EXPECT_EQ(server.wait_exit(), kExitClean);
    }
}

TEST_F(ServerStartup, StopSwitchPurgesTheAttachmentsOfTheServer) {
    configure_server("CreateInternalWindow = 0\n");
    test::ProgramRun server(test::koserver_path(), {"-a"});
    ASSERT_TRUE(test::eventually([&] { return test::port_answers(port()); }));
    qel_db_handle db = 0;
    ASSERT_EQ(remote_open("stop.kdb", &db, true), 0) << status_text();
    qel_tr_handle transaction = 0;
    ASSERT_EQ(qel_start_transaction(status(), &transaction, 1, &db, 0, nullptr), 0) << status_text();

    test::ProgramRun stop(test::koserver_path(), {"-k", std::to_string(server.pid())});
    EXPECT_EQ(stop.wait_exit(), 0);
    EXPECT_EQ(server.wait_exit(), kExitClean);
    // The connection went with the server: the client's calls fail and its
    // handles can still be let go.
    EXPECT_NE(qel_commit_transaction(status(), &transaction), 0);
    qel_rollback_transaction(status(), &transaction);
    qel_detach_database(status(), &db);
    // The database was released: this process can open and drop it.
    const std::vector<uint8_t> login = test::wire_login_block();
    qel_db_handle local = 0;
    ASSERT_EQ(qel_attach_database(status(), 0, path("stop.kdb").c_str(), &local, static_cast<int16_t>(login.size()),
                                  reinterpret_cast<const char*>(login.data())),
              0)
        << status_text();
    EXPECT_EQ(qel_drop_database(status(), &local), 0) << status_text();
}

TEST_F(ServerStartup, StopSwitchForAProcessThatIsNoServerStillEndsWithZero) {
    configure_server();
    test::ProgramRun stop(test::koserver_path(), {"-k", "999999"});
    EXPECT_EQ(stop.wait_exit(), 0);
}

TEST_F(ServerStartup, SecondServerIsRefusedWithItsMessage) {
    configure_server();
    test::ProgramRun first(test::koserver_path(), {"-a"});
    ASSERT_TRUE(test::eventually([&] { return test::port_answers(port()); }));
    test::ProgramRun second(test::koserver_path(), {"-a", "-p", std::to_string(test::free_loopback_port())});
    EXPECT_EQ(second.wait_exit(), kExitStartFailure);
    const std::string message = "another instance of the server";
    EXPECT_NE(ui_log().find(message), std::string::npos) << ui_log();
    EXPECT_NE(server_log().find(message), std::string::npos) << server_log();
    // The first one serves on, and a start after it has ended is taken.
    EXPECT_TRUE(test::port_answers(port()));
    first.kill_now();
    test::ProgramRun third(test::koserver_path(), {"-a"});
    EXPECT_TRUE(test::eventually([&] { return test::port_answers(port()); }));
    test::ProgramRun stop(test::koserver_path(), {"-k", std::to_string(third.pid())});
    EXPECT_EQ(third.wait_exit(), kExitClean);
}

TEST_F(ServerStartup, AHeldSharedMemoryAreaStopsTheStartWithTheResourceMessage) {
    configure_server();
    plat::SharedArea held;
    plat::OsError error;
    ASSERT_TRUE(held.open(XNET_area_name(0).c_str(), 4096, plat::ObjectOpen::create_new, nullptr, &error));
    test::ProgramRun server(test::koserver_path(), {"-a"});
    EXPECT_EQ(server.wait_exit(), kExitStartFailure);
    EXPECT_NE(server_log().find("a needed resource is in use"), std::string::npos) << server_log();
    EXPECT_NE(ui_log().find("a needed resource is in use"), std::string::npos);
}

// The area itself: made once per machine, its default size, and free again
// once its holder lets it go.
TEST_F(ServerStartup, SharedMemoryAreaZeroIsMadeOnlyWhenNoOneHoldsIt) {
    EXPECT_EQ(XNET_area_name(0), "KolvaneXPIMappedArea0");
    ASSERT_TRUE(xnet_start_server(0, 0, 0, 0));
    EXPECT_EQ(XNET_area_size(), 81920u);
    plat::SharedArea other;
    plat::OsError error;
    EXPECT_FALSE(other.open(XNET_area_name(0).c_str(), 4096, plat::ObjectOpen::create_new, nullptr, &error));
    EXPECT_EQ(error.cond, plat::Cond::exists);
    xnet_release_areas();
    ASSERT_TRUE(other.open(XNET_area_name(0).c_str(), 4096, plat::ObjectOpen::create_new, nullptr, &error));
    EXPECT_FALSE(xnet_start_server(0, 0, 0, 0));
    other.close();
    // Only one slot per area with a slot size of 1 to 16 KB is taken.
    ASSERT_TRUE(xnet_start_server(0, 1, 4, 0));
    EXPECT_EQ(XNET_area_size(), 4096u);
    xnet_release_areas();
    ASSERT_TRUE(xnet_start_server(0, 2, 4, 0));
    EXPECT_EQ(XNET_area_size(), 81920u);
    xnet_release_areas();
}

}  // namespace
}  // namespace Kolvane
