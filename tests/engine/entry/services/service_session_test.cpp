// service_session_test.cpp: the output ring between a service thread and
// its reader, the arguments a session and a start block give a run, and
// the check of those arguments against the tool's switches.
#include "engine/entry/services/service_session.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "engine/entry/services/service_arguments.h"
#include "engine/shared/base/engine_errors.h"
#include "engine/entry/services/service_table.h"
#include "tests/engine/entry/attach/attach_fixture.h"

namespace Kolvane {
namespace {

// A fast writer and a slow reader through the ring: every byte arrives
// once and in order, whatever the ring's fill.
TEST(ServiceOutputRing, AFastWriterAndASlowReaderLoseAndRepeatNothing) {
    constexpr size_t kBytes = 64 * 1024;
    ServiceOutputRing ring;
    ring.reset();
    std::thread writer([&ring] {
        for (size_t i = 0; i < kBytes; ++i)
            ASSERT_TRUE(ring.put(static_cast<uint8_t>(i % 251)));
        ring.finish_writing();
    });
    std::vector<uint8_t> received;
    uint8_t chunk[700];
    for (int round = 0;; ++round) {
        bool timed_out = true;
        const uint16_t count = static_cast<uint16_t>(1 + round % sizeof chunk);
        const uint16_t got = ring.read(chunk, count, false, 0, &timed_out);
        EXPECT_FALSE(timed_out);
        if (got == 0)
            break;
        received.insert(received.end(), chunk, chunk + got);
        if (round % 16 == 0)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    writer.join();
    ASSERT_EQ(received.size(), kBytes);
    for (size_t i = 0; i < kBytes; ++i)
        ASSERT_EQ(received[i], i % 251) << "at byte " << i;
}

TEST(ServiceOutputRing, ReadsEndAtALineTheLimitOrTheWritersEnd) {
    ServiceOutputRing ring;
    bool timed_out = true;
    uint8_t buffer[16] = {};
    // No run has started: nothing is waited for.
    EXPECT_EQ(ring.read(buffer, sizeof buffer, false, 0, &timed_out), 0);
    EXPECT_FALSE(timed_out);

    ring.reset();
    for (char c : std::string("ab\ncd"))
        ASSERT_TRUE(ring.put(static_cast<uint8_t>(c)));
    EXPECT_EQ(ring.read(buffer, sizeof buffer, true, 0, &timed_out), 3);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 3), "ab ");
    // The rest, then the limit: the writer is still there.
    EXPECT_EQ(ring.read(buffer, sizeof buffer, true, 1, &timed_out), 2);
    EXPECT_TRUE(timed_out);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 2), "cd");

    // A full ring holds 1023 bytes; a closed one drops the writer's byte
    // instead of blocking it.
    ring.reset();
    for (int i = 0; i < kSvcRingSize - 1; ++i)
        ASSERT_TRUE(ring.put('x'));
    ring.close_writing();
    EXPECT_FALSE(ring.put('y'));
}

TEST(ServiceArguments, SplittingKeepsQuotedTextsWhole) {
    const std::string quoted = std::string("-b ") + kSvcQuote + "my file.kbk" + kSvcQuote + "  a\\ b";
    EXPECT_EQ(SVC_split_arguments(quoted), (std::vector<std::string>{"-b", "my file.kbk", "a b"}));
    const struct {
        const char* given;
        const char* expected;
    } rewrites[] = {
        {"-svc -b", "-svc_thd -b"},
        {"-svc_thd -b", "-svc_thd -b"},
        {"-b db", "-svc_thd -b db"},
        {"-svcx", "-svc_thd -svcx"},
    };
    for (const auto& r : rewrites)
        EXPECT_EQ(SVC_thread_command_line(r.given), r.expected) << r.given;
}

TEST(ServiceArguments, OnlyTheToolsSwitchesAndNamesPass) {
    using Args = std::vector<std::string>;
    const struct {
        ServiceTool tool;
        Args arguments;
        bool passes;
    } cases[] = {
        {ServiceTool::users, {"-svc_thd", "-ADD", "CAROL", "-PW", "x y", "-UID", "5"}, true},
        {ServiceTool::users, {"-svc_thd", "-display", "-USER", "SYSDBA", "-PASSWORD", "hash"}, true},
        {ServiceTool::users, {"-svc_thd", "-DISPLAY", "-FOO"}, false},
        {ServiceTool::users, {"-svc_thd", "-DISPLAY", "CAROL", "BOB"}, false},
        {ServiceTool::users, {"-svc_thd", "-ADD", "CAROL", "-UID", "five"}, false},
        {ServiceTool::users, {"-svc_thd", "-ADD", "CAROL", "-PW"}, false},
        {ServiceTool::repair, {"-svc_thd", "/db/a.kdb", "-shut", "-force", "0"}, true},
        {ServiceTool::repair, {"-svc_thd", "/db/a.kdb", "/db/b.kdb", "-validate"}, false},
        {ServiceTool::statistics, {"-svc_thd", "/db/a.kdb", "-HEADER", "-x"}, false},
        {ServiceTool::backup, {"-svc", "-b", "/db/a.kdb", "a.kbk", "1000", "b.kbk"}, true},
        {ServiceTool::log, {}, true},
        {ServiceTool::log, {"-svc_thd", "kolvane.log"}, false},
    };
    for (const auto& c : cases) {
        std::string joined;
        for (const std::string& a : c.arguments)
            joined += a + " ";
        QEL_STATUS* posted = ERRS_status_vector();
        STATUS_build(posted, 0);
        bool passed = true;
        try {
            SVC_check_arguments(c.tool, "Display User", c.arguments);
        } catch (const status_exception&) {
            passed = false;
            EXPECT_EQ(posted[1], qel_bad_spb_form) << joined;
            EXPECT_EQ(posted[3], qel_unexp_spb_form) << joined;
        }
        EXPECT_EQ(passed, c.passes) << joined;
    }
}

TEST(ServiceTranslation, StartBlocksBecomeTheToolsArguments) {
    using Args = std::vector<std::string>;
    const std::string blanks = "my db.kdb";
    std::vector<uint8_t> backup = {kSvcActionBackup, 106, static_cast<uint8_t>(blanks.size()), 0};
    backup.insert(backup.end(), blanks.begin(), blanks.end());
    for (uint8_t b : std::vector<uint8_t>{5, 5, 0, 'a', '.', 'k', 'b', 'k', 108, 1, 0, 0, 0})
        backup.push_back(b);
    EXPECT_EQ(SVC_translate_spb(static_cast<uint16_t>(backup.size()), backup.data()),
              (Args{"-svc_thd", "my db.kdb", "a.kbk", "-IGNORE"}));
    const uint8_t repair[] = {kSvcActionRepair, 7, 30, 0, 0, 0, 12, 38};
    EXPECT_EQ(SVC_translate_spb(sizeof repair, repair), (Args{"-svc_thd", "-shut", "-force", "30", "-write", "sync"}));
    const uint8_t display[] = {kSvcActionDisplayUser};
    EXPECT_EQ(SVC_translate_spb(sizeof display, display), (Args{"-svc_thd", "-DISPLAY"}));
    const uint8_t add[] = {kSvcActionAddUser, 7, 2, 0, 'C', 'J', 8, 2, 0, 'p', 'w', 5, 9, 0, 0, 0};
    EXPECT_EQ(SVC_translate_spb(sizeof add, add), (Args{"-svc_thd", "-ADD", "CJ", "-PW", "pw", "-UID", "9"}));
    // An item the action does not take gives nothing.
    const uint8_t foreign[] = {kSvcActionStatistics, 5, 1, 0, 0, 0};
    EXPECT_TRUE(SVC_translate_spb(sizeof foreign, foreign).empty());
    // A string past the block is refused.
    const uint8_t cut[] = {kSvcActionBackup, 106, 40, 0, 'x'};
    STATUS_build(ERRS_status_vector(), 0);
    EXPECT_THROW(SVC_translate_spb(sizeof cut, cut), status_exception);
    EXPECT_EQ(ERRS_status_vector()[1], qel_bad_spb_form);
}

class ServiceConnect : public test::AttachTest {};

// The row's switches, then the client's command line beginning "-svc_thd".
TEST_F(ServiceConnect, TheCommandLineJoinsTheRowsSwitchesAndTheClients) {
    std::vector<uint8_t> spb = {1, 28, 5, 'A', 'L', 'I', 'C', 'E', 29, 6, 's', 'e', 'c', 'r', 'e', 't', 105, 7};
    for (char c : std::string("-svc -b"))
        spb.push_back(static_cast<uint8_t>(c));
    ServiceSession* session = SVC_connect(0, "backup", static_cast<uint16_t>(spb.size()), spb.data());
    EXPECT_EQ(session->command_line, (std::vector<std::string>{"-svc", "-b", "-svc_thd", "-b"}));
    EXPECT_EQ(session->rights, kSvcRightsUser);
    EXPECT_EQ(session->version, 1);
    EXPECT_EQ(session->password_hash.size(), 11u);
    SVC_disconnect(session);

    const uint8_t sysdba[] = {2, 2, 28, 6, 's', 'y', 's', 'D', 'b', 'a', 29, 9, 'm', 'a', 's', 't', 'e', 'r', 'k',
                              'e', 'y'};
    session = SVC_connect(0, "/service_mgr", sizeof sysdba, sysdba);
    EXPECT_EQ(session->rights, 3);
    EXPECT_TRUE(session->command_line.empty());
    SVC_disconnect(session);
}

}  // namespace
}  // namespace Kolvane
