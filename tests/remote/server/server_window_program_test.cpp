// server_window_program_test.cpp: koserver's own window driven through its
// socket as the guardian drives it: Properties opens the sheet as this
// user, Shutdown asks while an attachment is open and, once none is left,
// ends the server cleanly.
#include <gtest/gtest.h>

#include <string>

#include "platform/host.h"
#include "platform/window.h"
#include "qvapi.h"
#include "tests/remote/server/server_program.h"
#include "tests/support/scratch.h"

namespace Kolvane {
namespace {

namespace win = plat::win;

class ServerWindowProgram : public test::ServerProgramTest {
protected:
    std::string ui_log_text() const { return ui_log(); }
    bool ui_logged(const std::string& text) {
        return test::eventually([&] { return ui_log_text().find(text) != std::string::npos; });
    }

    test::ScopedEnv env_;
};

TEST_F(ServerWindowProgram, TheGuardiansCommandsReachTheServerWindow) {
    configure_server();
    // The services manager answers the sheet's read, so the one box is the
    // shutdown question.
    env_.set("KO_UI_SCRIPT", "box Cancel");
    test::ProgramRun server(test::koserver_path(), {"-a"});
    ASSERT_TRUE(test::eventually([&] { return test::port_answers(port()); }));
    win::Window window = 0;
    ASSERT_TRUE(test::eventually([&] { return (window = win::find_window("KO_Server", "Kolvane Server")) != 0; }));
    EXPECT_EQ(win::window_process(window), server.pid());
    EXPECT_TRUE(ui_logged("tray\tadd\t1007\tKolvane Server-"));

    // Properties: the sheet opens as the user who sent the command.
    ASSERT_TRUE(win::post_message(window, win::kMsgCommand, 10, 0, nullptr));
    EXPECT_TRUE(ui_logged("sheet\topen\tKolvane Server\t" + plat::user_name(nullptr)));

    // With an attachment open, Shutdown asks; Cancel keeps the server.
    qel_db_handle db = 0;
    ASSERT_EQ(remote_open("window.kdb", &db, true), 0) << status_text();
    ASSERT_TRUE(win::post_message(window, win::kMsgCommand, 5, 0, nullptr));
    EXPECT_TRUE(ui_logged("1 connections active; Are you sure you want to exit?\tCancel")) << ui_log_text();
    EXPECT_TRUE(test::port_answers(port()));
    EXPECT_EQ(qel_drop_database(status(), &db), 0) << status_text();

    // None left: Shutdown ends the server without a question.
    ASSERT_TRUE(win::post_message(window, win::kMsgCommand, 5, 0, nullptr));
    EXPECT_EQ(server.wait_exit(), 0);
    EXPECT_EQ(win::find_window("KO_Server", "Kolvane Server"), 0u);
    const std::string text = ui_log_text();
    EXPECT_EQ(text.find("connections active"), text.rfind("connections active"));
}

}  // namespace
}  // namespace Kolvane
