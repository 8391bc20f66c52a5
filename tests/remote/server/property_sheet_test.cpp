// property_sheet_test.cpp: the sheet's two pages against a services
// manager of the test's own and through the UI script: the General page's
// texts and counts, the settings read and written byte for byte, the DBA
// password dialog, the range checks, the failures that close the sheet,
// and the path shortening.
#include "remote/server/property_sheet.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/ui.h"
#include "tests/support/scratch.h"

namespace Kolvane {
namespace {

namespace ui = plat::ui;

// The services manager the sheet talks to.
struct FakeManager {
    std::vector<std::string> attaches;  // service name, then the block
    // Items of the last set request, byte for byte; an empty string means that no set request
    // came.
    std::string set_request;
    int32_t cache = 2048;
    int32_t map = 3000;
    bool anonymous_fails = false;
    bool query_fails = false;
    // Second byte of the answer to a set request: with 0 the apply goes through, with 1 the sheet
    // reports a failure and closes.
    char set_answer = 0;
    int attached = 0;
} manager;

// Lays out a status vector with one error: a leading 1, the code, a closing 0. The fakes return
// status[1], so the result and the vector agree.
void fail_status(QEL_STATUS* status, QEL_STATUS code) {
    status[0] = 1;
    status[1] = code;
    status[2] = 0;
}

// The service name picks the check: "anonymous" is let in unless anonymous_fails is set, another
// name needs a login block that matches the expected one to the last byte.
QEL_LONG fake_attach(QEL_STATUS* status, uint16_t, const char* name, qel_svc_handle* handle, uint16_t length,
                     const char* block) {
    const std::string service = name;
    const std::string bytes(block, length);
    // Recorded before the verdict, so refused attaches are in the list too. The block is copied by
    // its length because it may hold zero bytes.
    manager.attaches.push_back(service + ":" + bytes);
    // The expected block is a leading 1 and two items of code, length and text: 1 + (2 + 6) + (2 +
    // 9) = 20 bytes.
    const bool right = service == "anonymous" ? !manager.anonymous_fails
                                              : bytes == std::string("\1\x1c\6SYSDBA\x1d\x09masterkey", 20);
    if (!right) {
        fail_status(status, 335544472);  // login refused
        return status[1];
    }
    *handle = 7;
    ++manager.attached;
    return 0;
}

// Serves both requests of the sheet and tells them apart by the first item: 53 is the read of the
// settings, anything else is taken as a set request.
QEL_LONG fake_query(QEL_STATUS* status, qel_svc_handle* handle, QEL_LONG*, uint16_t, const char*, uint16_t length,
                    const char* items, uint16_t buffer_length, char* buffer) {
    // 7 is what fake_attach hands out and fake_detach zeroes, so a query on a session already
    // closed fails here.
    EXPECT_EQ(*handle, 7u);
    if (manager.query_fails) {
        fail_status(status, 335544792);
        return status[1];
    }
    if (items[0] == 53) {
        EXPECT_EQ(buffer_length, 128);
        std::string answer = {53};
        // Entries are a key and four bytes, with no length between. Key 9 comes first, so a reader
        // that went by place and not by key would show 77 as the cache.
        for (auto [key, value] : {std::pair<char, int32_t>{9, 77}, {4, manager.cache}, {6, manager.map}}) {
            answer += key;
            // Low byte first: 2048 goes out as 00 08 00 00.
            for (int shift = 0; shift < 32; shift += 8)
                answer += static_cast<char>((value >> shift) & 0xFF);
        }
        answer += '\0';
        std::memcpy(buffer, answer.data(), answer.size());
    } else {
        EXPECT_EQ(buffer_length, 16);
        manager.set_request.assign(items, length);
        buffer[0] = 75;
        buffer[1] = manager.set_answer;
    }
    return 0;
}

QEL_LONG fake_detach(QEL_STATUS*, qel_svc_handle* handle) {
    *handle = 0;
    --manager.attached;
    return 0;
}

uint16_t counted_attachments = 2;
void fake_count(uint16_t* attachments, uint16_t* databases) {
    *attachments = counted_attachments;
    *databases = 1;
}

class PropertySheetTest : public ::testing::Test {
protected:
    // The reset follows the change of KO_UI_SCRIPT, here and in script(), so that no answers of an
    // earlier test are left for this one.
    void SetUp() override {
        env_.set("KO_PLATFORM_DIR", dir_.str() + "platform");
        env_.unset("KO_UI_SCRIPT");
        ui::reset_script_for_tests();
        manager = FakeManager();
        counted_attachments = 2;
        context_.flags = srvr_multi_client | srvr_inet | srvr_wnet | srvr_ipc | srvr_xnet | srvr_application;
        context_.program_folder = "C:\\Program Files\\Kolvane\\Kolvane_1_5\\bin\\";
        context_.version_text = "KO-V1.0";
        context_.opener = "alice";
        context_.count_attachments = fake_count;
        context_.services = {fake_attach, fake_query, fake_detach};
    }
    // Sheets are locals of the test bodies and are destroyed before this runs, so a detach made on
    // destruction is still counted.
    void TearDown() override { EXPECT_EQ(manager.attached, 0) << "a session was left attached"; }
    void script(const char* text) {
        env_.set("KO_UI_SCRIPT", text);
        ui::reset_script_for_tests();
    }
    std::string log() { return dir_.read("platform/run/ui.log"); }
    // Counts a text in the whole transcript of the test, so repeated messages add up over several
    // applies and sheets.
    int boxes(const std::string& text) {
        const std::string all = log();
        int found = 0;
        for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1))
            ++found;
        return found;
    }

    // Declared ahead of env_ and so destroyed after it: the folder outlives the variable that
    // points into it.
    Kolvane::test::ScratchDir dir_{"sheet"};
    Kolvane::test::ScopedEnv env_;
    SheetContext context_;
};

TEST_F(PropertySheetTest, TheGeneralPage) {
    PropertySheet sheet(context_);
    EXPECT_EQ(sheet.text(kCtlTitle), "Kolvane SQL Server for Windows");
    EXPECT_EQ(sheet.text(kCtlLocation), "C:\\Program Files\\Kolvane\\...\\bin\\");
    EXPECT_EQ(sheet.text(kCtlVersion), "KO-V1.0");
    EXPECT_EQ(sheet.text(kCtlCapabilities), "TCP/IP Client Support\r\nNetBEUI Client Support\r\nLocal Client Support");
    EXPECT_EQ(sheet.text(kCtlAttachments), "2");
    EXPECT_EQ(sheet.text(kCtlDatabases), "1");
    counted_attachments = 3;
    sheet.refresh();
    EXPECT_EQ(sheet.text(kCtlAttachments), "3");
    sheet.help_button(1);
    sheet.control_help(103);
    // The transcript doubles each backslash.
    EXPECT_NE(log().find("help\tC:\\\\Program Files\\\\Kolvane\\\\Kolvane_1_5\\\\bin\\\\koserver.hlp\t1000\n"),
              std::string::npos);
    EXPECT_NE(log().find("help\tZAVADERI.ZAV\t4010\n"), std::string::npos);

    context_.flags = srvr_ipc;
    PropertySheet local(context_);
    EXPECT_EQ(local.text(kCtlTitle), "Local Kolvane Server");
    EXPECT_EQ(local.text(kCtlCapabilities), "Local Client Support");
}

TEST_F(PropertySheetTest, TheSettingsAreReadAsTheOpenerAndAnUnlistedMapSizeIsAdded) {
    PropertySheet sheet(context_);
    ASSERT_FALSE(sheet.closed());
    ASSERT_EQ(manager.attaches.size(), 1u);
    // Ten characters of name and colon, then 1, the item 0x13, the length 5 and the opener's name:
    // 18 bytes.
    EXPECT_EQ(manager.attaches[0], std::string("anonymous:\1\x13\5alice", 18));
    EXPECT_EQ(sheet.text(kCtlCache), "2048");
    EXPECT_EQ(sheet.text(kCtlMapSize), "3000");
    EXPECT_EQ(sheet.map_sizes(), (std::vector<std::string>{"1024", "2048", "4096", "8192", "16384", "3000"}));
    EXPECT_FALSE(sheet.enabled(kCtlCache));
    EXPECT_FALSE(sheet.enabled(kCtlMapSize));
    EXPECT_EQ(sheet.text(kCtlModify), "&Modify...");
    EXPECT_EQ(sheet.modify_topic(), 4070);
}

TEST_F(PropertySheetTest, AWrongPasswordIsRefusedAndAskedForAgain) {
    // The first press uses up two answers, the wrong password and the Cancel, because a refused
    // password leaves the dialog open; the third answer waits for the second press.
    script("dialog 3 OK 101=wrong; dialog 3 Cancel; dialog 3 OK 101=masterkey");
    PropertySheet sheet(context_);
    sheet.press_modify();  // wrong, then Cancel in the dialog that stayed open
    EXPECT_FALSE(sheet.editing());
    EXPECT_EQ(boxes("box\tQV Configuration\terror\tok\tInvalid administrator password\tOK\n"), 1);
    sheet.press_modify();  // asked again
    ASSERT_TRUE(sheet.editing());
    EXPECT_TRUE(sheet.enabled(kCtlCache));
    EXPECT_EQ(sheet.text(kCtlModify), "&Reset");
    EXPECT_EQ(sheet.modify_topic(), 4080);
    EXPECT_EQ(sheet.focus(), kCtlCache);
    // Reset and Modify again need no password until the sheet closes.
    sheet.press_modify();
    EXPECT_FALSE(sheet.editing());
    sheet.press_modify();
    EXPECT_TRUE(sheet.editing());
    EXPECT_EQ(boxes("dialog\t3\t"), 3);
    // The password never reaches the transcript.
    EXPECT_EQ(log().find("masterkey"), std::string::npos);
    EXPECT_EQ(log().find("wrong"), std::string::npos);
}

TEST_F(PropertySheetTest, ApplySendsBothSettings) {
    script("dialog 3 OK 101=masterkey");
    PropertySheet sheet(context_);
    sheet.press_modify();
    sheet.set_cache_text("4000");
    sheet.select_map_size("8192");
    EXPECT_TRUE(sheet.page_changed());
    EXPECT_TRUE(sheet.apply());
    // 0x4b, the length 12 in two bytes, then two items of key, length 4 and value, low byte first.
    // Key 6 carries 00 20 00 00 = 0x2000 = 8192, key 4 carries a0 0f 00 00 = 0x0fa0 = 4000. The
    // size 15 is passed because the text holds zero bytes.
    EXPECT_EQ(manager.set_request, std::string("\x4b\x0c\x00\x06\x04\x00\x20\x00\x00\x04\x04\xa0\x0f\x00\x00", 15));
    EXPECT_FALSE(sheet.editing());
    EXPECT_FALSE(sheet.page_changed());
    EXPECT_EQ(sheet.focus(), kCtlModify);
    // The fake does not store what was set, so the test checks the fresh attach and not the values
    // shown.
    EXPECT_EQ(manager.attaches.back().substr(0, 9), "anonymous");  // read again
    // Not modified: nothing is sent.
    manager.set_request.clear();
    EXPECT_TRUE(sheet.apply());
    EXPECT_TRUE(manager.set_request.empty());
}

TEST_F(PropertySheetTest, ValuesOutOfRangeAreRefusedAndTheEditingGoesOn) {
    script("dialog 3 OK 101=masterkey");
    PropertySheet sheet(context_);
    sheet.press_modify();
    const std::string range =
        "box\tQV Configuration\terror\tok\tThe database cache must be at least 50 pages,\\r\\n"
        "and the client map must be at least 1024 bytes.\tOK\n";
    struct Case {
        const char* cache;
        const char* map;
        int focus;
    };
    // 49 and 1023 lie one below the limits, and 50 is itself allowed, so the second case is
    // refused for its map size alone.
    const Case cases[] = {{"49", "4096", kCtlCache},
                          {"50", "1023", kCtlMapSize},
                          {"abc", "4096", kCtlMapSize},
                          {"100", "-5", kCtlMapSize},
                          {"", "4096", kCtlMapSize}};
    int expected = 0;
    for (const Case& c : cases) {
        sheet.set_cache_text(c.cache);
        sheet.select_map_size(c.map);
        EXPECT_FALSE(sheet.apply()) << c.cache << " " << c.map;
        EXPECT_TRUE(sheet.editing());
        EXPECT_EQ(boxes(range), ++expected);
        EXPECT_EQ(sheet.focus(), c.focus);  // a bad map size takes the focus
    }
    EXPECT_TRUE(manager.set_request.empty());
    EXPECT_FALSE(sheet.closed());
}

TEST_F(PropertySheetTest, FailuresCloseTheWholeSheet) {
    // A refused read: message 47 with the status texts, the sheet closed.
    manager.anonymous_fails = true;
    PropertySheet refused(context_);
    EXPECT_TRUE(refused.closed());
    EXPECT_EQ(refused.text(kCtlCache), "0");
    EXPECT_TRUE(refused.map_sizes().empty());
    EXPECT_EQ(boxes("box\tQV Configuration - An attempt to attach to the Kolvane Configuration Service failed."), 1);

    // A failed query: message 48.
    manager = FakeManager();
    // The fresh fake also puts the session count back to 0, so a late detach by the sheet above
    // would take it below zero and fail TearDown.
    manager.query_fails = true;
    PropertySheet failed(context_);
    EXPECT_TRUE(failed.closed());
    EXPECT_EQ(boxes("QV Configuration - Internal Kolvane Service error: Get Config Service failed"), 1);

    // A set request the manager refuses: message 62, the apply refused.
    manager = FakeManager();
    // The read does not look at this byte, so the sheet opens and takes the password, and the
    // failure comes at the apply.
    manager.set_answer = 1;
    script("dialog 3 OK 101=masterkey");
    PropertySheet sheet(context_);
    sheet.press_modify();
    sheet.set_cache_text("500");
    EXPECT_FALSE(sheet.apply());
    EXPECT_TRUE(sheet.closed());
    EXPECT_EQ(boxes("box\tQV Configuration\terror\tok\tInternal Kolvane Service error: Set Config Service failed"), 1);
}

TEST_F(PropertySheetTest, TheRealServicesManagerAnswersTheRead) {
    // The services manager of this process serves the anonymous read of the
    // settings: the sheet stays open and shows the configured cache.
    context_.services = SettingsService();
    // The services are replaced before this line because the constructor already reads the
    // settings.
    PropertySheet sheet(context_);
    EXPECT_FALSE(sheet.closed());
    EXPECT_EQ(boxes("An attempt to attach to the Kolvane Configuration Service failed."), 0);
    EXPECT_FALSE(sheet.text(kCtlCache).empty());
    manager.attached = 0;
}

TEST(ShortenPath, CutsFoldersFromTheMiddle) {
    struct Case {
        const char* source;
        size_t limit;
        const char* expected;
    };
    // The limit 17 equals the length of /opt/kolvane/bin/: a path that just fits stays whole. A
    // source with no folder to cut comes down to the dots alone.
    const Case cases[] = {
        {"C:\\Program Files\\Kolvane\\Kolvane_1_5\\bin\\", 38, "C:\\Program Files\\Kolvane\\...\\bin\\"},
        {"/opt/kolvane/bin/", 38, "/opt/kolvane/bin/"},
        {"/opt/kolvane/bin/", 17, "/opt/kolvane/bin/"},
        {"/a/very/long/folder/name/of/the/server/bin/", 20, "/a/very/long/.../bin/"},
        {"nofolders_at_all_in_this_name", 10, "..."},
    };
    for (const Case& c : cases) {
        std::string out;
        shorten_path(c.source, &out, c.limit);
        EXPECT_EQ(out, c.expected) << c.source << " " << c.limit;
        // One over is allowed: /a/very/long/.../bin/ has 21 characters for a limit of 20.
        EXPECT_LE(out.size(), c.limit + 1);
    }
    std::string same = cases[0].source;
    // Source and output are the same string here, so shorten_path must not lose the source once it
    // starts to write.
    shorten_path(same, &same, 38);
    EXPECT_EQ(same, cases[0].expected);
}

}  // namespace
}  // namespace Kolvane
