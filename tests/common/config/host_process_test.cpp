// host_process_test.cpp: the process's user, process existence, the named
// objects' security, and the legacy settings applied to the process.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <string>
#include <vector>

#include "common/config/host_process.h"
#include "common/config/legacy_config.h"
#include "tests/common/config/config_root_fixture.h"

using namespace Kolvane;

namespace {

// The outputs are seeded with values that cannot be right answers, so an output the call leaves
// alone fails its check.
TEST(HostProcess, OsUserIsTheEffectiveUserUpperCased) {
    const passwd* entry = ::getpwuid(::geteuid());
    ASSERT_NE(entry, nullptr);
    std::string expected = entry->pw_name;
    // toupper() is defined only for EOF and unsigned char values, so a name byte above 127 must be
    // cast before the call.
    for (char& c : expected)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

    char name[HOST_user_name_size];
    char project[8] = "p", organisation[8] = "o";
    int32_t user_id = 7, group_id = 7, node = 7;
    const bool administrator = HOST_os_user(name, &user_id, &group_id, project, organisation, &node);
    EXPECT_EQ(administrator, ::geteuid() == 0);
    EXPECT_EQ(std::string(name), expected);
    // The expected ids follow from the name alone: ROOT gives 0 for both user and group, and
    // another name gives -1, not the real numeric ids.
    const int32_t id = expected == "ROOT" ? 0 : -1;
    EXPECT_EQ(user_id, id);
    EXPECT_EQ(group_id, id);
    EXPECT_STREQ(project, "");
    EXPECT_STREQ(organisation, "");
    EXPECT_EQ(node, 0);

    // Every output may be left out.
    EXPECT_EQ(HOST_os_user(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), administrator);
}

TEST(HostProcess, EveryUserNameAnswersIdZero) {
    // Known, unknown, empty and overlong names alike: no name is resolved.
    const std::string overlong(300, 'x');
    for (const char* name : {"root", "ADMINISTRATOR", "nobody", "no such user here", "", overlong.c_str()}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(HOST_uid_of_user(name), 0);
    }
}

TEST(HostProcess, ProcessExistsForLiveProcessesOnly) {
    EXPECT_EQ(HOST_process_exists(::getpid()), 1);
    EXPECT_EQ(HOST_process_exists(::getppid()), 1);
    EXPECT_EQ(HOST_process_exists(1), 1);  // exists, even where signalling it is refused

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child leaves through _exit() so that it neither runs the parent's exit handlers nor
    // flushes its copy of buffered test output.
    if (child == 0)
        ::_exit(0);
    int status = 0;
    // The child must be reaped before the check. Until then it is a zombie that still holds its
    // process id.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_EQ(HOST_process_exists(child), 0);

    // Process-group ids and ids out of range say nothing about one process.
    for (int64_t pid : {int64_t{0}, int64_t{-1}, -int64_t{::getpid()}, int64_t{1} << 40}) {
        SCOPED_TRACE(pid);
        // Passed to kill(), 0 or a negative id would address a whole process group. 1 << 40 does
        // not fit a 32-bit pid_t: cut to 32 bits it would become 0.
        EXPECT_EQ(HOST_process_exists(pid), 0);
    }
}

TEST(HostProcess, PlatformAndSharedSecurity) {
    EXPECT_TRUE(HOST_is_windows_nt());
    const SharedSecurity& security = HOST_shared_security();
    EXPECT_EQ(security.mode, 0660u);
    EXPECT_TRUE(security.inheritable);
    EXPECT_EQ(&HOST_shared_security(), &security);  // made once
}

// The hook is a plain function pointer and can carry no state, so what it receives is collected
// here. The test clears it before installing the hook.
std::vector<uint32_t> buffers_seen;
void record_buffers(uint32_t* pages) { buffers_seen.push_back(*pages); }

TEST(HostProcess, CachePagesAreClampedAndReachTheEngineHook) {
    struct Case {
        int32_t value;
        int32_t clamped;
    };
    // The accepted range is 50 to 65535. -1 read as unsigned is 4294967295, above the upper limit,
    // so it becomes 65535 and not 50.
    const Case cases[] = {{0, 50}, {49, 50}, {50, 50}, {2048, 2048}, {65535, 65535}, {65536, 65535},
                          {-1, 65535} /* read as unsigned */};
    CONF_set_legacy_hooks(nullptr, nullptr);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        int32_t value = c.value;
        HOST_apply_process_setting(LEGACY_database_cache_pages, &value, nullptr);
        EXPECT_EQ(value, c.clamped);  // clamped in place without a hook too
    }

    buffers_seen.clear();
    // The second pass runs the same cases with the hook installed. It must be called once per
    // setting, in order, with the value after clamping: 49 arrives as 50.
    CONF_set_legacy_hooks(&record_buffers, nullptr);
    std::vector<uint32_t> expected;
    for (const Case& c : cases) {
        int32_t value = c.value;
        HOST_apply_process_setting(LEGACY_database_cache_pages, &value, nullptr);
        EXPECT_EQ(value, c.clamped);
        expected.push_back(static_cast<uint32_t>(c.clamped));
    }
    // The hook is process-wide state, so it is taken out again before later tests run.
    CONF_set_legacy_hooks(nullptr, nullptr);
    EXPECT_EQ(buffers_seen, expected);
}

TEST(HostProcess, PrioritySettingAndWorkingSet) {
    // The root must exist before the first setting is applied, since the checks below read the log
    // through it.
    Kolvane::test::ConfigRoot root;
    int32_t value = 2;
    HOST_apply_process_setting(LEGACY_server_priority_class, &value, nullptr);
    if (::geteuid() == 0) {
        errno = 0;
        EXPECT_EQ(::getpriority(PRIO_PROCESS, 0), HOST_high_priority_nice);
        // Class 2 asked for the high priority and class 1 asks for the normal one. Ending on 1
        // also leaves the test process at the normal nice value for the tests that follow.
        value = 1;
        HOST_apply_process_setting(LEGACY_server_priority_class, &value, nullptr);
        EXPECT_EQ(::getpriority(PRIO_PROCESS, 0), HOST_normal_priority_nice);
        EXPECT_EQ(root.log().find("Unable to set process priority."), std::string::npos);
    } else {
        // Raising the priority needs privilege.
        EXPECT_NE(root.log().find("Unable to set process priority."), std::string::npos);
    }

    // No working-set control here: the values stay, nothing is logged.
    const std::string log_before = root.log();
    int32_t minimum = 100, maximum = 200;
    HOST_apply_process_setting(LEGACY_working_size_max, &minimum, &maximum);
    EXPECT_EQ(minimum, 100);
    EXPECT_EQ(maximum, 200);
    // The whole log is compared, so a message of any wording would fail here.
    EXPECT_EQ(root.log(), log_before);
}

}  // namespace
