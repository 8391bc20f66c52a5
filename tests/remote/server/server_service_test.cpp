// koserver run as the service under the platform's service manager: the
// status sequence, the shutdown's log lines, the guardian's mutex, and the
// starts that fail.
#include <gtest/gtest.h>

#include <signal.h>

#include <string>
#include <vector>

#include "platform/eventlog.h"
#include "platform/host.h"
#include "platform/process.h"
#include "platform/service.h"
#include "platform/sync.h"
#include "qvapi.h"
#include "remote/server/server_service.h"
#include "remote/server/server_startup.h"
#include "tests/remote/server/server_program.h"

namespace Kolvane {
namespace {

using plat::service::State;
using Steps = std::vector<std::pair<State, uint32_t>>;

class ServerService : public test::ServerProgramTest {
protected:
    void install(const std::vector<std::string>& arguments = {"-s"}) {
        plat::service::Config config;
        config.image = test::koserver_path();
        config.arguments = arguments;
        config.account = plat::user_name(nullptr);
        plat::OsError error;
        ASSERT_TRUE(plat::service::create_service(kServiceName, config, &error)) << plat::cond_name(error.cond);
    }
    State state() {
        plat::service::Status status;
        plat::service::query_service(kServiceName, &status, nullptr);
        return status.state;
    }
    long pid() {
        plat::service::Status status;
        plat::service::query_service(kServiceName, &status, nullptr);
        return status.pid;
    }
    void start_and_wait_running() {
        plat::OsError error;
        ASSERT_TRUE(plat::service::start_service(kServiceName, &error)) << plat::cond_name(error.cond);
        ASSERT_TRUE(test::eventually([&] { return state() == State::running && test::port_answers(port()); }));
    }
    // Stops the service -> its exit code as recorded, -1 when none.
    int stop_and_wait() {
        plat::OsError error;
        EXPECT_TRUE(plat::service::control_service(kServiceName, plat::service::kControlStop, &error));
        const long process = pid();
        EXPECT_TRUE(test::eventually([&] { return state() == State::stopped && !plat::process::exists(process); }));
        int code = -1;
        plat::process::read_exit_record(process, &code, nullptr);
        return code;
    }
    Steps history() {
        Steps steps;
        for (const plat::service::Status& status : plat::service::status_history(kServiceName))
            steps.emplace_back(status.state, status.check_point);
        return steps;
    }
    bool event_logged(const std::string& text) {
        std::vector<plat::EventEntry> entries;
        plat::read_event_log(&entries, nullptr);
        for (const plat::EventEntry& entry : entries)
            if (entry.source == kServiceEventSource && entry.strings.size() == 2 && entry.strings[1] == text)
                return true;
        return false;
    }
    ~ServerService() override {
        if (const long process = pid(); state() != State::stopped && process > 0)
            ::kill(static_cast<pid_t>(process), SIGKILL);
    }
};

TEST_F(ServerService, ReportsTheStatusSequenceAndLogsNothingWithoutAttachments) {
    configure_server();
    install();
    start_and_wait_running();
    const Steps started{{State::start_pending, 1}, {State::start_pending, 2}, {State::running, 0}};
    EXPECT_EQ(history(), started);
    // A user control other than the guardian's only reports running again.
    EXPECT_TRUE(plat::service::control_service(kServiceName, 200, nullptr));
    EXPECT_EQ(history().back(), std::make_pair(State::running, 0u));

    EXPECT_EQ(stop_and_wait(), kExitClean);
    const Steps stopped{{State::stop_pending, 1}, {State::stop_pending, 2}, {State::stopped, 0}};
    const Steps all = history();
    ASSERT_GE(all.size(), 3u);
    const Steps last(all.end() - 3, all.end());
    EXPECT_EQ(last, stopped);
    EXPECT_EQ(server_log().find("Shutting down"), std::string::npos) << server_log();
}

TEST_F(ServerService, StopWithTwoAttachmentsLogsThemAndTheirDatabase) {
    configure_server();
    install({"-s", "-p", std::to_string(port())});
    start_and_wait_running();
    qel_db_handle first = 0;
    qel_db_handle second = 0;
    ASSERT_EQ(remote_open("two.kdb", &first, true), 0) << status_text();
    ASSERT_EQ(remote_open("two.kdb", &second, false), 0) << status_text();

    EXPECT_EQ(stop_and_wait(), kExitClean);
    const std::string log = server_log();
    EXPECT_NE(log.find("Shutting down the Kolvane service with 2 active connection(s) to 1 database(s)"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("The database " + path("two.kdb") + " was being accessed when the server was shutdown"),
              std::string::npos)
        << log;
    qel_detach_database(status(), &first);
    qel_detach_database(status(), &second);
    std::remove(path("two.kdb").c_str());
}

// The guardian makes its mutex and sends control 128: the service owns it
// until it stops; a service killed after that leaves it abandoned, and the
// next start takes it again.
TEST_F(ServerService, GuardianMutexIsAbandonedByAKilledServiceAndTakenByTheNext) {
    configure_server();
    install();
    plat::OsError error;
    plat::SyncObject* mutex = plat::create_mutex(kGuardianMutexName, false, nullptr, &error);
    ASSERT_NE(mutex, nullptr);
    start_and_wait_running();
    ASSERT_TRUE(plat::service::control_service(kServiceName, SERVICE_CONTROL_GUARDIAN, &error));
    EXPECT_EQ(plat::wait_for(mutex, 0, &error).status, plat::WaitStatus::timed_out);

    ::kill(static_cast<pid_t>(pid()), SIGKILL);
    ASSERT_TRUE(test::eventually([&] { return state() == State::stopped; }));
    EXPECT_EQ(plat::wait_for(mutex, 0, &error).status, plat::WaitStatus::abandoned);
    ASSERT_TRUE(plat::release_mutex(mutex, &error));

    start_and_wait_running();
    ASSERT_TRUE(plat::service::control_service(kServiceName, SERVICE_CONTROL_GUARDIAN, &error));
    EXPECT_EQ(plat::wait_for(mutex, 0, &error).status, plat::WaitStatus::timed_out);
    // A stop releases it cleanly.
    EXPECT_EQ(stop_and_wait(), kExitClean);
    EXPECT_EQ(plat::wait_for(mutex, 0, &error).status, plat::WaitStatus::signalled);
    plat::close_object(mutex);
}

TEST_F(ServerService, WithoutItsWindowTheServiceCannotStart) {
    configure_server("CreateInternalWindow = 0\n");
    install();
    plat::OsError error;
    ASSERT_TRUE(plat::service::start_service(kServiceName, &error));
    ASSERT_TRUE(test::eventually([&] { return event_logged("Could not start service"); }));
    ASSERT_TRUE(test::eventually([&] { return state() == State::stopped; }));
    const std::vector<plat::service::Status> statuses = plat::service::status_history(kServiceName);
    ASSERT_GE(statuses.size(), 4u);
    EXPECT_EQ(statuses.back().state, State::stopped);
    EXPECT_EQ(statuses[2].state, State::running) << "it ran before its window failed";
    // The process ends with the code of a start-up failure.
    const long process = statuses.back().pid;
    ASSERT_TRUE(test::eventually([&] { return !plat::process::exists(process); }));
    int code = -1;
    EXPECT_TRUE(plat::process::read_exit_record(process, &code, nullptr));
    EXPECT_EQ(code, kExitStartFailure);
}

TEST_F(ServerService, StartedByHandWithoutTheApplicationSwitchItEndsWithTwo) {
    configure_server();
    test::ProgramRun run(test::koserver_path(), {"-s"});
    EXPECT_EQ(run.wait_exit(), kExitStartFailure);
    EXPECT_TRUE(event_logged("StartServiceCtrlDispatcher failed"));
    EXPECT_FALSE(test::port_answers(port()));
}

}  // namespace
}  // namespace Kolvane
