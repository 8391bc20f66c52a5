// server_window_test.cpp: the server window run on a thread of the test,
// driven through its socket as the guardian and the tray drive it: each
// command from the server's own user, the same refused from another user,
// the tray's menu and the shutdown question through the UI script, the
// guardian's hello, the start-up failure texts, the session's end and the
// removal of a drive in use.
#include "remote/server/server_window.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <thread>

#include "platform/host.h"
#include "platform/ui.h"
#include "tests/support/scratch.h"

namespace Kolvane {
namespace {

namespace win = plat::win;
namespace ui = plat::ui;

std::atomic<int> attachments{0};
std::atomic<int> purges{0};
std::atomic<uint32_t> drives_in_use{0};
std::atomic<bool> locals_open{true};
void (*shutdown_routine)(void*) = nullptr;
void* shutdown_argument = nullptr;

void count(uint16_t* a, uint16_t* d) {
    *a = static_cast<uint16_t>(attachments.load());
    *d = attachments.load() ? 1 : 0;
}
uint32_t drive_mask() { return drives_in_use.load(); }
void purge() { purges.fetch_add(1); }
bool open_locals(ServerFlags) { return locals_open.load(); }
void keep_shutdown(void (*routine)(void*), void* argument) {
    shutdown_routine = routine;
    shutdown_argument = argument;
}
QEL_LONG no_attach(QEL_STATUS* status, uint16_t, const char*, qel_svc_handle*, uint16_t, const char*) {
    status[0] = 1;
    status[1] = 335544792;
    status[2] = 0;
    return 335544792;
}

class ServerWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        env_.set("KO_PLATFORM_DIR", dir_.str() + "platform");
        env_.set("KOLVANE", dir_.str());
        env_.unset("KO_PLATFORM_FAIL");
        env_.unset("KO_UI_SCRIPT");
        ui::reset_script_for_tests();
        ui::reset_tray_for_tests();
        attachments = 0;
        purges = 0;
        drives_in_use = 0;
        locals_open = true;
        calls_.count_attachments = count;
        calls_.drive_mask = drive_mask;
        calls_.purge_all_attachments = purge;
        calls_.set_shutdown_callback = keep_shutdown;
        calls_.open_local_servers = open_locals;
        calls_.services.attach = no_attach;
        calls_.version_text = "KO-V1.0";
        calls_.program_folder = "/opt/kolvane/bin/";
    }
    void TearDown() override {
        // A test that failed half-way leaves its server running.
        if (server_.valid() && server_.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
            win::post_message(window_, win::kMsgCommand, SRVR_CMD_SHUTDOWN, 0, nullptr);
            server_.wait_for(std::chrono::seconds(5));
        }
    }

    void script(const char* text) {
        env_.set("KO_UI_SCRIPT", text);
        ui::reset_script_for_tests();
    }

    // Starts window_main on its own thread and waits for its window.
    void start(ServerFlags flags) {
        server_ = std::async(std::launch::async, [this, flags] { return window_main(flags, calls_); });
        for (int i = 0; i < 500 && !(window_ = win::find_window("KO_Server", "Kolvane Server")); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_NE(window_, 0u);
    }
    void post(uint64_t command, int64_t argument = 0) {
        ASSERT_TRUE(win::post_message(window_, win::kMsgCommand, command, argument, nullptr));
    }
    int64_t send(uint32_t message, uint64_t wparam, int64_t lparam) {
        int64_t result = -1;
        EXPECT_TRUE(win::send_message(window_, message, wparam, lparam, &result, 5000, nullptr));
        return result;
    }
    // A send that answers only once every earlier post was handled.
    void sync() { send(win::kMsgCommand, 0, 0); }
    bool stopped() { return server_.wait_for(std::chrono::seconds(5)) == std::future_status::ready; }
    std::string log() { return dir_.read("platform/run/ui.log"); }
    bool logged(const std::string& line) { return log().find(line + "\n") != std::string::npos; }
    // For lines that come at the end of a chain of posts the window makes
    // itself.
    bool wait_logged(const std::string& line) {
        for (int i = 0; i < 500; ++i) {
            if (logged(line))
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    Kolvane::test::ScratchDir dir_{"srvwin"};
    Kolvane::test::ScopedEnv env_;
    ServerWindowCalls calls_;
    std::future<int> server_;
    win::Window window_ = 0;
};

TEST_F(ServerWindowTest, ShutdownWithoutAttachmentsAsksNothing) {
    start(srvr_application | srvr_ipc | srvr_inet);
    EXPECT_TRUE(logged("tray\tadd\t1007\tKolvane Server-KO-V1.0"));
    EXPECT_TRUE(logged("window\thide"));  // with the icon the window hides
    post(SRVR_CMD_SHUTDOWN);
    ASSERT_TRUE(stopped());
    EXPECT_EQ(server_.get(), 0);
    EXPECT_EQ(purges.load(), 1);
    EXPECT_EQ(log().find("box\t"), std::string::npos);
    EXPECT_TRUE(logged("tray\tremove\t1007\t"));
    EXPECT_EQ(win::find_window("KO_Server", "Kolvane Server"), 0u);
}

TEST_F(ServerWindowTest, ShutdownWithAttachmentsAsksAndCancelKeepsServing) {
    attachments = 3;
    script("box Cancel; box OK");
    start(srvr_application | srvr_ipc);
    post(SRVR_CMD_SHUTDOWN);
    sync();
    const std::string question =
        "box\tKolvane Server\tquestion\tok_cancel\t3 connections active; Are you sure you want to exit?\t";
    EXPECT_TRUE(logged(question + "Cancel"));
    EXPECT_EQ(purges.load(), 0);
    EXPECT_NE(win::find_window("KO_Server", "Kolvane Server"), 0u);
    // Logging off asks the same question.
    EXPECT_EQ(send(win::kMsgQueryEndSession, 0, 0), 1);
    EXPECT_TRUE(logged(question + "OK"));
    post(SRVR_CMD_SHUTDOWN);  // unscripted: OK
    ASSERT_TRUE(stopped());
    EXPECT_EQ(purges.load(), 1);
}

TEST_F(ServerWindowTest, TheSameCommandFromAnotherUserIsRefused) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "switching to a second user needs root";
    ::chmod(dir_.path().c_str(), 0770);  // the group may reach the socket
    start(srvr_application | srvr_ipc);
    const uint64_t refused = win::refused_message_count();
    for (uint64_t command : {SRVR_CMD_SHUTDOWN, SRVR_CMD_MENU, SRVR_CMD_PROPERTIES}) {
        const pid_t child = ::fork();
        if (child == 0) {
            if (::setresgid(0, 0, 0) != 0 || ::setresuid(65534, 65534, 65534) != 0)
                ::_exit(3);
            ::_exit(win::post_message(window_, win::kMsgCommand, command, 0, nullptr) ? 0 : 2);
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        EXPECT_EQ(WEXITSTATUS(status), 0) << command;
    }
    for (int i = 0; i < 300 && win::refused_message_count() < refused + 3; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    sync();
    EXPECT_EQ(win::refused_message_count(), refused + 3);
    EXPECT_FALSE(logged("sheet\topen\tKolvane Server\tnobody"));
    EXPECT_EQ(log().find("menu\t"), std::string::npos);
    EXPECT_EQ(server_.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    EXPECT_EQ(purges.load(), 0);
    post(SRVR_CMD_SHUTDOWN);
    ASSERT_TRUE(stopped());
}

TEST_F(ServerWindowTest, TheTrayMenuThroughTheScript) {
    script("menu 10; menu 5");
    start(srvr_application | srvr_ipc);
    // A right click shows the menu; its Properties opens the sheet.
    ASSERT_TRUE(win::post_message(window_, WM_TRAY_NOTIFY, 0, kTrayRightButtonUp, nullptr));
    EXPECT_TRUE(wait_logged("sheet\tclose\tKolvane Server"));
    EXPECT_TRUE(logged("window\tforeground"));
    EXPECT_TRUE(logged("menu\t5=&Shutdown|10=P&roperties\t10\t10"));
    // Opened as the user who sent the command; the read failed (this
    // services manager refuses it), so the sheet closed again.
    EXPECT_TRUE(logged("sheet\topen\tKolvane Server\t" + plat::user_name(nullptr)));
    // Properties again (a double click) opens a new sheet; its Shutdown ends the server.
    ASSERT_TRUE(win::post_message(window_, WM_TRAY_NOTIFY, 0, kTrayLeftDoubleClick, nullptr));
    post(SRVR_CMD_MENU);
    ASSERT_TRUE(stopped());
    EXPECT_TRUE(logged("menu\t5=&Shutdown|10=P&roperties\t10\t5"));
    EXPECT_EQ(purges.load(), 1);
}

TEST_F(ServerWindowTest, PropertiesWhileTheSheetIsOpenBringsItForward) {
    // A services manager that answers the read keeps the sheet open.
    calls_.services.attach = [](QEL_STATUS*, uint16_t, const char*, qel_svc_handle* handle, uint16_t,
                                const char*) -> QEL_LONG {
        *handle = 1;
        return 0;
    };
    calls_.services.query = [](QEL_STATUS*, qel_svc_handle*, QEL_LONG*, uint16_t, const char*, uint16_t, const char*,
                               uint16_t, char* buffer) -> QEL_LONG {
        const char answer[] = {53, 4, 75, 0, 0, 0, 6, 0, 16, 0, 0, 0};
        std::memcpy(buffer, answer, sizeof(answer));
        return 0;
    };
    calls_.services.detach = [](QEL_STATUS*, qel_svc_handle* handle) -> QEL_LONG {
        *handle = 0;
        return 0;
    };
    start(srvr_application | srvr_ipc);
    post(SRVR_CMD_PROPERTIES);
    post(SRVR_CMD_PROPERTIES);
    sync();
    const std::string text = log();
    EXPECT_EQ(text.find("sheet\topen"), text.rfind("sheet\topen"));
    EXPECT_TRUE(logged("sheet\tfront\tKolvane Server"));
    post(SRVR_CMD_SHUTDOWN);
    ASSERT_TRUE(stopped());
}

int guardian_pid = 0;
int64_t guardian_proc(win::Window, uint32_t message, uint64_t wparam, int64_t lparam, void*) {
    if (message == win::kMsgCommand && wparam == SRVR_CMD_SERVER_PID)
        guardian_pid = static_cast<int>(lparam);
    return 0;
}

TEST_F(ServerWindowTest, GuardianHelloRemovesTheIconAndAnswersThePid) {
    start(srvr_application | srvr_ipc);
    ASSERT_TRUE(win::register_class("KO_Guard", guardian_proc, nullptr));
    const win::Window guard = win::create_window("KO_Guard", "Kolvane Guardian", nullptr, nullptr);
    ASSERT_NE(guard, 0u);
    guardian_pid = 0;
    EXPECT_EQ(send(win::kMsgCommand, SRVR_CMD_GUARDIAN_HELLO, static_cast<int64_t>(guard)), 1);
    EXPECT_EQ(guardian_pid, ::getpid());  // answered while our send waited
    EXPECT_FALSE(ui::tray_present(1007));
    // The tray flag stays: the window still hides.
    post(SRVR_CMD_SHOW);
    sync();
    const std::string text = log();
    EXPECT_NE(text.find("window\thide\n", text.find("tray\tremove")), std::string::npos);
    // The guardian's Shutdown is the menu's.
    post(SRVR_CMD_SHUTDOWN);
    ASSERT_TRUE(stopped());
    win::destroy_window(guard);
}

TEST_F(ServerWindowTest, AServiceShowsNoIconAndIgnoresShutdown) {
    start(srvr_ipc | srvr_inet);
    post(SRVR_CMD_SHUTDOWN);
    sync();
    EXPECT_EQ(log().find("tray\t"), std::string::npos);
    EXPECT_TRUE(logged("window\thide"));
    EXPECT_EQ(server_.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    EXPECT_EQ(send(win::kMsgQueryEndSession, 0, 0), 1);  // a service never objects
    EXPECT_EQ(send(win::kMsgEndSession, 1, 0), 0);       // and keeps its databases
    EXPECT_EQ(purges.load(), 0);
    // The services manager's offline request ends the window.
    ASSERT_NE(shutdown_routine, nullptr);
    std::thread([] { shutdown_routine(shutdown_argument); }).join();
    ASSERT_TRUE(stopped());
}

TEST_F(ServerWindowTest, WithoutATrayIconTheSystemMenuTakesOver) {
    env_.set("KO_PLATFORM_FAIL", "ui_tray");
    start(srvr_application | srvr_ipc);
    EXPECT_TRUE(logged("sysmenu\t-Restore\tseparator\t5=&Shutdown\t10=P&roperties"));
    EXPECT_TRUE(logged("window\tminimise"));
    EXPECT_EQ(send(win::kMsgQueryOpen, 0, 0), 0);
    EXPECT_EQ(send(win::kMsgSysCommand, kSysCommandRestore, 0), 1);
    EXPECT_EQ(send(win::kMsgSysCommand, SRVR_CMD_SHUTDOWN, 0), 1);
    ASSERT_TRUE(stopped());
    EXPECT_EQ(purges.load(), 1);
}

TEST_F(ServerWindowTest, TheEndOfTheSessionPurgesTheDatabases) {
    start(srvr_application | srvr_ipc);
    send(win::kMsgEndSession, 0, 0);  // the session goes on
    EXPECT_EQ(purges.load(), 0);
    send(win::kMsgEndSession, 1, 0);
    ASSERT_TRUE(stopped());
    EXPECT_EQ(purges.load(), 1);
}

TEST_F(ServerWindowTest, RemovalOfADriveInUse) {
    drives_in_use = (1u << 4) | (1u << 6);  // E and G
    script("box Cancel");
    start(srvr_application | srvr_ipc);
    // A drive the server does not use: granted without a word.
    EXPECT_EQ(send(win::kMsgDeviceChange, kDeviceQueryRemove, device_lparam(kDeviceTypeVolume, 1u << 2)), 1);
    EXPECT_EQ(send(win::kMsgDeviceChange, kDeviceQueryRemove, device_lparam(7, 1u << 4)), 1);
    EXPECT_EQ(log().find("box\t"), std::string::npos);
    // E and G: the three-part warning, captioned "EG"; Cancel refuses.
    EXPECT_EQ(send(win::kMsgDeviceChange, kDeviceQueryRemove, device_lparam(kDeviceTypeVolume, drives_in_use)), 0);
    EXPECT_TRUE(
        logged("box\tEG\terror\tok_cancel\tA device which is in use by Kolvane is going to be removed.  "
               "The Kolvane server will have to be shotdown before the device can be removed.\\r\\nAny "
               "uncommitted data will be lost.  Choose OK when you are ready to shutdown the server, or "
               "Cancel to abort the removal of the device.\\r\\nNote: The removal of this device may not "
               "be cancelable in which case another warning will follow.\tCancel"));
    EXPECT_EQ(purges.load(), 0);
    // The same drives again: an OK-only warning, then the shutdown.
    EXPECT_EQ(send(win::kMsgDeviceChange, kDeviceQueryRemove, device_lparam(kDeviceTypeVolume, drives_in_use)), 1);
    ASSERT_TRUE(stopped());
    EXPECT_EQ(purges.load(), 1);
    const std::string text = log();
    EXPECT_NE(text.find("box\tEG\terror\tok\tA device"), std::string::npos);
}

TEST_F(ServerWindowTest, LocalServersThatCannotOpenEndTheStart) {
    locals_open = false;
    EXPECT_EQ(window_main(srvr_application | srvr_ipc, calls_), kWindowStartFailed);
    EXPECT_EQ(win::find_window("KO_Server", "Kolvane Server"), 0u);
    // Without srvr_ipc the window opens none and takes the other class.
    server_ = std::async(std::launch::async, [this] { return window_main(srvr_application, calls_); });
    for (int i = 0; i < 500 && !(window_ = win::find_window("KO_Disabled", "Kolvane Server")); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_NE(window_, 0u);
    post(SRVR_CMD_SHUTDOWN);
    ASSERT_TRUE(stopped());
    EXPECT_EQ(server_.get(), 0);
}

TEST_F(ServerWindowTest, ClassRegistrationFailure) {
    env_.set("KO_PLATFORM_FAIL", "window_class");
    EXPECT_EQ(window_main(srvr_application | srvr_ipc, calls_), kWindowStartFailed);
    EXPECT_TRUE(logged("box\tKolvane Server\tnone\tok\tError registering main window class\tOK"));
    EXPECT_NE(dir_.read("kolvane.log").find("Error registering main window class"), std::string::npos);
}

TEST(DriveLetters, OneLetterPerBitAscending) {
    const std::pair<uint32_t, const char*> cases[] = {
        {0, ""}, {1, "A"}, {(1u << 4) | (1u << 6), "EG"}, {(1u << 25) | 1u, "AZ"}, {0x7, "ABC"}};
    for (const auto& [mask, letters] : cases)
        EXPECT_EQ(drive_letters_of_mask(mask), letters) << mask;
}

}  // namespace
}  // namespace Kolvane
