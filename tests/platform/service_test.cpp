// The service stand-in's folder: config, status and its history, a dead
// process read as stopped, and the refusals of the manager and dispatcher.
#include <gtest/gtest.h>

#include <string>

#include "platform/host.h"
#include "platform/service.h"
#include "tests/support/scratch.h"

namespace Kolvane::plat {
namespace {

// Points the platform directory at a fresh scratch folder for each test. A service lives there
// under services/ and its name, so a test can also plant a status by hand. dir_ must be declared
// before env_, because env_ is initialised from its path.
class ServiceTest : public ::testing::Test {
protected:
    test::ScratchDir dir_{"service"};
    test::ScopedEnv env_{"KO_PLATFORM_DIR", dir_.str()};
};

TEST_F(ServiceTest, ConfigAndStatusGoThroughTheFolder) {
    service::Config config;
    config.image = "/bin/true";
    config.arguments = {"-s", "-p", "3051"};
    // The account is the user running the test, so the name is one that exists.
    config.account = user_name(nullptr);
    OsError error;
    ASSERT_TRUE(service::create_service("demo", config, &error));
    service::Config read;
    ASSERT_TRUE(service::read_config("demo", &read, &error));
    EXPECT_EQ(read.image, config.image);
    EXPECT_EQ(read.arguments, config.arguments);
    EXPECT_EQ(read.account, config.account);

    service::Status status;
    ASSERT_TRUE(service::query_service("demo", &status, &error));
    // Querying a service that was created but has not reported yet succeeds and gives stopped; it
    // is not an error.
    EXPECT_EQ(status.state, service::State::stopped) << "never reported";
    status.state = service::State::start_pending;
    status.check_point = 1;
    status.wait_hint_ms = 3000;
    ASSERT_TRUE(service::report_status("demo", status, &error));
    status.state = service::State::running;
    status.check_point = 0;
    ASSERT_TRUE(service::report_status("demo", status, &error));
    // Overwrites the local status, so the checks below see what was stored and not what the test
    // had filled in.
    ASSERT_TRUE(service::query_service("demo", &status, &error));
    EXPECT_EQ(status.state, service::State::running) << "this process lives";
    // The test never sets the pid itself: it belongs to the process that called report_status.
    // That process is alive, which lets the state read as running.
    EXPECT_EQ(status.pid, static_cast<long>(::getpid()));
    // Holds the two reports, oldest first. Creating the service adds no entry, and a later report
    // does not replace an earlier one.
    const auto history = service::status_history("demo");
    ASSERT_EQ(history.size(), 2u);
    EXPECT_EQ(history[0].state, service::State::start_pending);
    EXPECT_EQ(history[0].wait_hint_ms, 3000u);
    // A running service cannot be removed.
    EXPECT_FALSE(service::remove_service("demo", &error));
    EXPECT_EQ(error.cond, Cond::busy);
}

// A stored state counts only while the process behind it lives.
TEST_F(ServiceTest, AStatusWhoseProcessDiedReadsStopped) {
    ASSERT_TRUE(service::create_service("gone", service::Config{"/bin/true", {}, ""}, nullptr));
    // Written directly because report_status would record this living process instead.
    dir_.write("services/gone/status", "4 0 0 0 999999\n");
    service::Status status;
    ASSERT_TRUE(service::query_service("gone", &status, nullptr));
    EXPECT_EQ(status.state, service::State::stopped);
    // Reading as stopped also lifts the busy refusal that protects a running service.
    EXPECT_TRUE(service::remove_service("gone", nullptr));
}

TEST_F(ServiceTest, RefusalsOfTheManagerAndTheDispatcher) {
    OsError error;
    // Names that are not one folder name.
    for (const char* name : {"", "..", "a/b", "a\\b"}) {
        EXPECT_FALSE(service::create_service(name, service::Config{}, &error)) << name;
        EXPECT_EQ(error.cond, Cond::invalid) << name;
    }
    EXPECT_FALSE(service::start_service("missing", &error));
    EXPECT_EQ(error.cond, Cond::not_found);
    // Creation accepts an account that does not exist. The account matters only at the start,
    // which then fails with not_found, the same condition as for a missing service.
    ASSERT_TRUE(service::create_service("nobody-here", service::Config{"/bin/true", {}, "no_such_user_x"}, &error));
    EXPECT_FALSE(service::start_service("nobody-here", &error));
    EXPECT_EQ(error.cond, Cond::not_found);
    EXPECT_FALSE(service::control_service("nobody-here", service::kControlStop, &error));
    EXPECT_EQ(error.cond, Cond::not_found) << "not running: no control socket";
    // A process the manager did not start as that service has no dispatcher.
    EXPECT_FALSE(service::run_dispatcher(
        "nobody-here", [](int, char**) {}, &error));
    EXPECT_EQ(error.cond, Cond::not_supported);
    // Registering a handler is refused in the same situation as running the dispatcher; here only
    // the failure itself is checked.
    EXPECT_FALSE(service::register_control_handler(
        "nobody-here", [](uint32_t) {}, &error));
}

// KO_PLATFORM_FAIL names the operation that is to fail.
TEST_F(ServiceTest, ReportsFailOnTheTestHook) {
    test::ScopedEnv fail("KO_PLATFORM_FAIL", "service_status");
    OsError error;
    // "demo" was not created in this test, so the io condition shows that the hook gave the answer
    // and not a search for the service.
    EXPECT_FALSE(service::report_status("demo", service::Status{}, &error));
    EXPECT_EQ(error.cond, Cond::io);
}

}  // namespace
}  // namespace Kolvane::plat
