// ui_test.cpp: the headless message box: its ui.log line and the answers
// taken from KO_UI_SCRIPT.
#include "platform/ui.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace {

namespace fs = std::filesystem;
namespace ui = kolvane::plat::ui;

class UiTest : public ::testing::Test {
protected:
    void SetUp() override {
        char name[] = "/tmp/ko_ui_XXXXXX";
        ASSERT_NE(::mkdtemp(name), nullptr);
        dir_ = name;
        setenv("KO_PLATFORM_DIR", dir_.c_str(), 1);
        unsetenv("KO_UI_SCRIPT");
        ui::reset_script_for_tests();
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
        unsetenv("KO_PLATFORM_DIR");
        unsetenv("KO_UI_SCRIPT");
        ui::reset_script_for_tests();
    }
    std::string log() const {
        std::ifstream file(dir_ / "run" / "ui.log");
        std::stringstream text;
        text << file.rdbuf();
        return text.str();
    }
    fs::path dir_;
};

TEST_F(UiTest, UnscriptedBoxAnswersItsFirstButtonAndIsLogged) {
    EXPECT_EQ(ui::message_box("Disk\tfull\nnow", "Kolvane Error", ui::Buttons::ok, ui::Icon::error), ui::Answer::ok);
    EXPECT_EQ(ui::message_box("Go on?", "Ask", ui::Buttons::yes_no, ui::Icon::question), ui::Answer::yes);
    EXPECT_EQ(log(),
              "box\tKolvane Error\terror\tok\tDisk\\tfull\\nnow\tOK\n"
              "box\tAsk\tquestion\tyes_no\tGo on?\tYes\n");
    EXPECT_EQ(fs::status(dir_ / "run").permissions() & fs::perms::all, fs::perms::owner_all | fs::perms::group_all);
}

TEST_F(UiTest, ScriptedAnswersAreTakenInOrderPerKind) {
    setenv("KO_UI_SCRIPT", "box no; menu 10\n box cancel ;box Retry;dialog 3 OK 101=pw", 1);
    EXPECT_EQ(ui::message_box("a", "t", ui::Buttons::yes_no_cancel, ui::Icon::none), ui::Answer::no);
    std::string words;
    ASSERT_TRUE(ui::next_script_entry("dialog", &words));
    EXPECT_EQ(words, "3 OK 101=pw");
    EXPECT_EQ(ui::message_box("b", "t", ui::Buttons::yes_no_cancel, ui::Icon::none), ui::Answer::cancel);
    // "Retry" is not a button of this box: it answers its first button.
    EXPECT_EQ(ui::message_box("c", "t", ui::Buttons::ok_cancel, ui::Icon::none), ui::Answer::ok);
    // The script is used up.
    EXPECT_EQ(ui::message_box("d", "t", ui::Buttons::retry_cancel, ui::Icon::none), ui::Answer::retry);
    ASSERT_TRUE(ui::next_script_entry("menu", &words));
    EXPECT_EQ(words, "10");
    EXPECT_FALSE(ui::next_script_entry("menu", &words));
}

TEST_F(UiTest, ScriptFromAFile) {
    const fs::path script = dir_ / "script";
    std::ofstream(script) << "box Abort\nbox Ignore\n";
    setenv("KO_UI_SCRIPT", ("@" + script.string()).c_str(), 1);
    EXPECT_EQ(ui::message_box("a", "t", ui::Buttons::abort_retry_ignore, ui::Icon::warning), ui::Answer::abort);
    EXPECT_EQ(ui::message_box("b", "t", ui::Buttons::abort_retry_ignore, ui::Icon::warning), ui::Answer::ignore);
}

}  // namespace
