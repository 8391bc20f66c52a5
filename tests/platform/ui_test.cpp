// ui_test.cpp: the headless message box: its ui.log line and the answers
// taken from KO_UI_SCRIPT.
#include "platform/ui.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "tests/support/scratch.h"

namespace {

namespace fs = std::filesystem;
namespace ui = Kolvane::plat::ui;

// The cases call the headless boxes, menus, dialogs and tray with a scripted or missing answer,
// then compare the return values and the exact log text. Script entries are consumed as they are
// used, and that position is state shared across the process, as are the tray icons. The fixture
// therefore gives each case its own platform folder and resets the script on both sides of it.
class UiTest : public ::testing::Test {
protected:
    void SetUp() override {
        env_.set("KO_PLATFORM_DIR", dir_.path());
        env_.unset("KO_UI_SCRIPT");
        ui::reset_script_for_tests();
    }
    void TearDown() override { ui::reset_script_for_tests(); }
    std::string log() const { return dir_.read("run/ui.log"); }
    // Members are destroyed in reverse order, so env_ goes before the folder its variable points
    // to.
    Kolvane::test::ScratchDir dir_{"ui"};
    Kolvane::test::ScopedEnv env_;
};

TEST_F(UiTest, UnscriptedBoxAnswersItsFirstButtonAndIsLogged) {
    // The tab and the line break in the text are logged as the two-character forms \t and \n, so a
    // box stays one line with tab-separated fields.
    EXPECT_EQ(ui::message_box("Disk\tfull\nnow", "Kolvane Error", ui::Buttons::ok, ui::Icon::error), ui::Answer::ok);
    EXPECT_EQ(ui::message_box("Go on?", "Ask", ui::Buttons::yes_no, ui::Icon::question), ui::Answer::yes);
    EXPECT_EQ(log(),
              "box\tKolvane Error\terror\tok\tDisk\\tfull\\nnow\tOK\n"
              "box\tAsk\tquestion\tyes_no\tGo on?\tYes\n");
    EXPECT_EQ(fs::status(dir_ / "run").permissions() & fs::perms::all, fs::perms::owner_all | fs::perms::group_all);
}

TEST_F(UiTest, ScriptedAnswersAreTakenInOrderPerKind) {
    // Entries end at a semicolon or a line break, and the blanks around them do not count. Each
    // kind has its own order: the first box takes "no", the second "cancel", while "menu 10" waits
    // in between without blocking them.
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
    dir_.write("script", "box Abort\nbox Ignore\n");
    // The leading @ makes the value the name of a file holding the script. The joined string is a
    // temporary, which lives long enough because setenv copies it.
    setenv("KO_UI_SCRIPT", ("@" + dir_ / "script").c_str(), 1);
    EXPECT_EQ(ui::message_box("a", "t", ui::Buttons::abort_retry_ignore, ui::Icon::warning), ui::Answer::abort);
    // Ignore is not the box's first button, so this answer shows that the file was read.
    EXPECT_EQ(ui::message_box("b", "t", ui::Buttons::abort_retry_ignore, ui::Icon::warning), ui::Answer::ignore);
}

}  // namespace

namespace {

TEST_F(UiTest, TrayMenuAndDialogAreLoggedAndScripted) {
    setenv("KO_UI_SCRIPT", "menu 10; menu 7; dialog 3 OK 101=secret 102=two; dialog 9 OK", 1);
    ui::reset_tray_for_tests();
    EXPECT_TRUE(ui::tray_add(1007, "Kolvane Server-1.0"));
    // An id can be added once and removed once; the repeats return false and leave no line in the
    // log below.
    EXPECT_FALSE(ui::tray_add(1007, "again"));
    EXPECT_TRUE(ui::tray_present(1007));
    EXPECT_TRUE(ui::tray_remove(1007));
    EXPECT_FALSE(ui::tray_remove(1007));

    const std::vector<ui::MenuItem> items = {{5, "&Shutdown"}, {10, "P&roperties"}};
    EXPECT_EQ(ui::popup_menu(items, 10), 10);
    EXPECT_EQ(ui::popup_menu(items, 10), 0);  // 7 is not an item
    // With no entry left the menu gives 0, not the 10 passed as the last argument, so that
    // argument is no default answer.
    EXPECT_EQ(ui::popup_menu(items, 10), 0);  // unscripted

    std::map<int, std::string> fields;
    // The entry reads as dialog id, button, then id=value pairs, which end up in the map under 101
    // and 102.
    EXPECT_EQ(ui::modal_dialog(3, "Enter DBA Password", &fields), ui::Answer::ok);
    EXPECT_EQ(fields[101], "secret");
    EXPECT_EQ(fields[102], "two");
    // Without this the values of the first dialog would remain, and the check for an empty map
    // could not show that cancelled dialogs fill in nothing.
    fields.clear();
    EXPECT_EQ(ui::modal_dialog(3, "Enter DBA Password", &fields), ui::Answer::cancel);  // the entry is dialog 9's
    EXPECT_EQ(ui::modal_dialog(3, "Enter DBA Password", &fields), ui::Answer::cancel);  // unscripted
    EXPECT_TRUE(fields.empty());

    const std::string log_text = log();
    EXPECT_EQ(log_text,
              "tray\tadd\t1007\tKolvane Server-1.0\n"
              "tray\tremove\t1007\t\n"
              "menu\t5=&Shutdown|10=P&roperties\t10\t10\n"
              "menu\t5=&Shutdown|10=P&roperties\t10\t0\n"
              "menu\t5=&Shutdown|10=P&roperties\t10\t0\n"
              "dialog\t3\tEnter DBA Password\tOK\n"
              "dialog\t3\tEnter DBA Password\tCancel\n"
              "dialog\t3\tEnter DBA Password\tCancel\n");
    // A dialog's fields never reach the transcript.
    EXPECT_EQ(log_text.find("secret"), std::string::npos);

    env_.set("KO_PLATFORM_FAIL", "ui_tray");
    // 1007 was removed above, so the refusal comes from the forced failure and not from a
    // duplicate id.
    EXPECT_FALSE(ui::tray_add(1007, "refused"));
}

}  // namespace
