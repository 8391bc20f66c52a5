// parameter_block_test.cpp: the reading of database parameter blocks, the
// administrative items a block carries, role names by dialect, the
// DatabaseAccess check with the security database's exemption, and the
// attachment's character set.
#include "engine/entry/attach/parameter_block.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "common/config/directory_list.h"
#include "common/errors/exceptions.h"
#include "common/memory/scope_guard.h"
#include "common/threads/thread_support.h"
#include "engine/entry/context/entry_utilities.h"
#include "tests/common/config/config_root_fixture.h"
#include "tests/engine/requests/catalogue/new_database_fixture.h"
#include "tests/engine/shared/engine_harness.h"
#include "tests/support/status_codes.h"

namespace Kolvane {
namespace {

using Bytes = std::vector<uint8_t>;
using Codes = std::vector<QEL_STATUS>;

// Blocks are built item by item: {code, length, value}.
Bytes item(uint8_t code, const Bytes& value) {
    // The length goes into one byte, so a value may hold at most 255 bytes. A longer one would be
    // appended whole after a length that had wrapped.
    Bytes bytes{code, static_cast<uint8_t>(value.size())};
    bytes.insert(bytes.end(), value.begin(), value.end());
    return bytes;
}
// The text goes in without a closing NUL, because its end is given by the length byte alone. The
// parser adds the NUL when it stores the text, which is why the tests can compare the options as C
// strings.
Bytes text_item(uint8_t code, const std::string& text) { return item(code, Bytes(text.begin(), text.end())); }
// The version byte comes first and the items follow in the order given. For example,
// block({item(qel_dpb_num_buffers, n1(9))}) is four bytes: the version, the code, 1 and 9.
Bytes block(std::initializer_list<Bytes> items) {
    Bytes bytes{qel_dpb_version1};
    for (const Bytes& i : items)
        bytes.insert(bytes.end(), i.begin(), i.end());
    return bytes;
}
// Little-endian numbers of one, two and four bytes.
Bytes n1(uint32_t v) { return {static_cast<uint8_t>(v)}; }
// 500 becomes 0xF4, 0x01.
Bytes n2(uint32_t v) { return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)}; }
// The width matters to the range cases. 65536 becomes 0, 0, 1, 0 and 65539 becomes 3, 0, 1, 0, so
// a reader that kept only the low two bytes would see 0 and 3, both of which are acceptable values
// for their items.
Bytes n4(uint32_t v) {
    return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
            static_cast<uint8_t>(v >> 24)};
}

// Parses the block from a buffer of its exact size (and an area of exactly
// area_size bytes), so that the sanitizer sees any read or write past them.
class DpbParse : public ::testing::Test {
protected:
    // Returns the codes of the status vector, or an empty list on success. options_ is not reset
    // here, so the tests rely on ENG_parse_dpb to start from the defaults: "reserved yes" expects
    // 0 right after "reserved YES" stored 1.
    Codes parse(const Bytes& bytes, size_t area_size = kDpbStringAreaSize) {
        area_.assign(area_size, '\0');
        // The copy is freed when parse returns, while the tests read the texts afterwards. Stored
        // texts must therefore lie in area_ and not point into the block. An empty block is passed
        // as a null pointer with length 0, which the parser must accept.
        const std::unique_ptr<uint8_t[]> exact(bytes.empty() ? nullptr : new uint8_t[bytes.size()]);
        if (!bytes.empty())
            std::memcpy(exact.get(), bytes.data(), bytes.size());
        // The codes are taken from the vector only when error_of reports a failure, so words left
        // by an earlier case are not mistaken for this one's.
        const QEL_STATUS code =
            harness_.error_of([&] { ENG_parse_dpb(exact.get(), bytes.size(), area_.data(), area_.size(), &options_); });
        return code ? test::status_codes(harness_.status()) : Codes{};
    }

    test::EngineHarness harness_;
    // Backs the text pointers in options_, so those pointers are good only until the next parse
    // refills it.
    std::vector<char> area_;
    AttachOptions options_;
};

// Makes a null name printable, since constructing a std::string from a null pointer is undefined.
std::string text_of(const char* text) { return text ? text : "<null>"; }

// Each case goes through the same fixture in table order. Failing cases are compared by their
// complete list of codes, so an error with a second, more detailed code must give both, in order.
TEST_F(DpbParse, ItemsAreCheckedAndStored) {
    const Codes ok{};
    const Codes form{qel_bad_dpb_form};
    const Codes content{qel_bad_dpb_content};
    // Built by hand because block() takes an initializer_list, which cannot be filled in a loop.
    Bytes files16{qel_dpb_version1};
    for (int i = 0; i < 16; ++i) {
        const Bytes one = text_item(qel_dpb_old_file, "dump" + std::to_string(i));
        files16.insert(files16.end(), one.begin(), one.end());
    }
    // The seventeen names with their NULs take only 109 bytes (10 names of 6 and 7 of 7), far less
    // than the string area. The refusal can therefore come only from the number of files.
    Bytes files17 = files16;
    const Bytes seventeenth = text_item(qel_dpb_old_file, "dump16");
    files17.insert(files17.end(), seventeenth.begin(), seventeenth.end());

    using Check = std::function<void(const AttachOptions&)>;
    // Stands in where the codes are all that matters. An empty std::function would throw when the
    // loop calls it after a successful parse.
    const Check none = [](const AttachOptions&) {};
    const struct {
        const char* what;
        Bytes bytes;
        Codes codes;
        Check check;
    } cases[] = {
        {"an empty block",
         {},
         ok,
         [](const AttachOptions& o) {
             // The default is -1 and not 0, so an interval that was not given differs from one
             // given as 0.
             EXPECT_EQ(o.sweep_interval, -1);
             EXPECT_EQ(o.wal_group_commit_wait, -1);
             EXPECT_EQ(o.overwrite, 0);  // create never replaces a file unless asked
             EXPECT_EQ(o.sql_dialect, kDpbDialectNotGiven);
             EXPECT_FALSE(o.dialect_invalid);
             EXPECT_EQ(o.user_name, nullptr);
             EXPECT_TRUE(o.given.none());
         }},
        {"the version alone", {qel_dpb_version1}, ok, none},
        {"version 2", {2, qel_dpb_num_buffers, 1, 75}, {qel_bad_dpb_form, qel_wrodpbver}, none},
        {"buffers 9", block({item(qel_dpb_num_buffers, n1(9))}), content, none},
        {"buffers 10", block({item(qel_dpb_num_buffers, n1(10))}), ok,
         [](const AttachOptions& o) { EXPECT_EQ(o.buffers, 10); }},
        {"buffers negative", block({item(qel_dpb_num_buffers, n4(0xFFFFFFFF))}), content, none},
        {"page buffers 49", block({item(qel_dpb_set_page_buffers, n1(49))}), content, none},
        {"page buffers 0", block({item(qel_dpb_set_page_buffers, n1(0))}), ok,
         [](const AttachOptions& o) {
             // Zero is accepted although 49 is too small. The separate set_page_buffers flag is
             // what tells a given 0 from an item that was absent.
             EXPECT_EQ(o.page_buffers, 0);
             EXPECT_EQ(o.set_page_buffers, 1);
         }},
        {"page buffers 50", block({item(qel_dpb_set_page_buffers, n1(50))}), ok,
         [](const AttachOptions& o) { EXPECT_EQ(o.page_buffers, 50); }},
        {"page buffers 65535", block({item(qel_dpb_set_page_buffers, n2(65535))}), ok, none},
        {"page buffers 65536", block({item(qel_dpb_set_page_buffers, n4(65536))}), content, none},
        {"16 dump files", files16, ok,
         [](const AttachOptions& o) {
             // ASSERT leaves only this lambda, which is enough to keep the next line from reading
             // an entry that was not filled.
             ASSERT_EQ(o.old_file_count, 16);
             EXPECT_STREQ(o.old_files[15], "dump15");
         }},
        {"17 dump files", files17, {qel_num_old_files}, none},
        {"an encryption key", block({text_item(qel_dpb_encrypt_key, "k")}), {qel_uns_ext, qel_random}, none},
        {"reserved YES", block({text_item(qel_dpb_reserved, "YES")}), ok,
         [](const AttachOptions& o) { EXPECT_EQ(o.reserved, 1); }},
        {"reserved yes", block({text_item(qel_dpb_reserved, "yes")}), ok,
         [](const AttachOptions& o) { EXPECT_EQ(o.reserved, 0); }},
        {"reserved YESS", block({text_item(qel_dpb_reserved, "YESS")}), ok,
         [](const AttachOptions& o) { EXPECT_EQ(o.reserved, 0); }},
        {"dialect 3", block({item(qel_dpb_sql_dialect, n1(3))}), ok,
         [](const AttachOptions& o) {
             EXPECT_EQ(o.sql_dialect, 3);
             EXPECT_FALSE(o.dialect_invalid);
         }},
        {"dialect 4", block({item(qel_dpb_sql_dialect, n1(4))}), ok,
         [](const AttachOptions& o) {
             // An unsupported dialect is not a parse error. The number is kept and the flag
             // raised, which leaves the decision to the caller.
             EXPECT_EQ(o.sql_dialect, 4);
             EXPECT_TRUE(o.dialect_invalid);
         }},
        {"dialect 65539", block({item(qel_dpb_sql_dialect, n4(65539))}), ok,
         [](const AttachOptions& o) { EXPECT_TRUE(o.dialect_invalid); }},  // not read as 3
        {"an item past the end", {qel_dpb_version1, qel_dpb_user_name, 5, 'a', 'b'}, form, none},
        {"a number past the end", {qel_dpb_version1, qel_dpb_num_buffers, 4, 75}, form, none},
        {"a code without its length", {qel_dpb_version1, qel_dpb_user_name, 1, 'a', qel_dpb_password}, form, none},
        {"unknown and skipped codes",
         block({item(200, {1, 2, 3}), item(6, n1(1)), item(8, n1(1)), item(14, n1(1)), item(31, n1(1)), item(49, n1(1)),
                text_item(qel_dpb_user_name, "ann")}),
         ok,
         [](const AttachOptions& o) {
             // Code 200 carries three bytes that look like codes and lengths themselves. The name
             // after it is found only if the parser steps over the whole value by its length. The
             // skipped code is still marked in given.
             EXPECT_STREQ(o.user_name, "ann");
             EXPECT_TRUE(o.given.test(200));
         }},
        {"texts and numbers",
         block({text_item(qel_dpb_user_name, "ann"), text_item(qel_dpb_password, "pw"),
                text_item(qel_dpb_sql_role_name, "r"), text_item(qel_dpb_lc_ctype, "UTF8"),
                item(qel_dpb_sweep_interval, n4(5000)), item(qel_dpb_force_write, n1(0)),
                item(qel_dpb_page_size, n2(8192)), item(qel_dpb_overwrite, n1(1)), item(qel_dpb_no_garbage_collect, {}),
                text_item(qel_dpb_kbup_attach, "")}),
         ok,
         [](const AttachOptions& o) {
             EXPECT_STREQ(o.password, "pw");
             EXPECT_STREQ(o.role_name, "r");
             EXPECT_STREQ(o.lc_ctype, "UTF8");
             EXPECT_EQ(o.sweep_interval, 5000);
             EXPECT_EQ(o.force_write, 0);
             // As with the page buffers, the flag records that the item was there, since
             // force_write itself is 0 here.
             EXPECT_EQ(o.set_force_write, 1);
             EXPECT_EQ(o.page_size, 8192);
             EXPECT_EQ(o.overwrite, 1);
             // The item was sent with no value at all, so its presence alone turns the option on.
             EXPECT_EQ(o.no_gc, 1);
             // An empty text is stored as "" and not as null, so a given but empty item can be
             // told from a missing one.
             EXPECT_STREQ(o.kbup_attach, "");
         }},
        {"damaged pages through validation", block({item(qel_dpb_verify, n1(0x41))}), ok,
         [](const AttachOptions& o) {
             // 0x41 has the bits 0x40 and 0x01. The case with the value 2 has neither of them, and
             // there the option stays off.
             EXPECT_EQ(o.verify, 0x41);
             EXPECT_TRUE(o.damaged_pages);
         }},
        {"damaged pages asked", block({item(qel_dpb_damaged, n1(1))}), ok,
         [](const AttachOptions& o) { EXPECT_TRUE(o.damaged_pages); }},
        {"damaged without its bit", block({item(qel_dpb_damaged, n1(2)), item(qel_dpb_verify, n1(2))}), ok,
         [](const AttachOptions& o) { EXPECT_FALSE(o.damaged_pages); }},
        {"the security-database item", block({item(qel_dpb_num_buffers, n2(500)), item(qel_dpb_sec_attach, n1(1))}), ok,
         [](const AttachOptions& o) {
             // The block asks for 500 buffers before this item, and the security setting replaces
             // that number.
             EXPECT_TRUE(o.security_attach);
             EXPECT_EQ(o.sec_attach, 1);
             EXPECT_EQ(o.buffers, kDpbSecurityBuffers);
         }},
    };
    // The options are inspected only after a successful parse; what a refused block leaves in them
    // is not checked.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const uint32_t flags = harness_.database()->flags;
        EXPECT_EQ(parse(c.bytes), c.codes);
        if (c.codes.empty())
            c.check(options_);
        // Reading asks nothing of the database: the attach applies what the
        // block asks once the user may ask it.
        EXPECT_EQ(harness_.database()->flags, flags);
    }

    // A null block is accepted only with length 0. With a length of 5 it must be refused before
    // any byte is read.
    EXPECT_EQ(harness_.error_of([&] { ENG_parse_dpb(nullptr, 5, area_.data(), area_.size(), &options_); }),
              qel_bad_dpb_form);
}

TEST_F(DpbParse, TextsMustFitTheStringArea) {
    // Eight names of 255 bytes and their NULs fill the 2048 bytes exactly.
    Bytes full{qel_dpb_version1};
    // Each name takes 255 + 1 bytes, and 8 * 256 = 2048. The letters run from 'a' to 'h', so the
    // last entry also shows that no name was overwritten by another.
    for (int i = 0; i < 8; ++i) {
        const Bytes one = text_item(qel_dpb_old_file, std::string(255, static_cast<char>('a' + i)));
        full.insert(full.end(), one.begin(), one.end());
    }
    EXPECT_EQ(parse(full), Codes{});
    ASSERT_EQ(options_.old_file_count, 8);
    EXPECT_EQ(std::string(options_.old_files[7]), std::string(255, 'h'));
    // Numbers after a full area are still read; one more text is refused,
    // also when it is the block's last item.
    Bytes then_number = full;
    const Bytes number = item(qel_dpb_num_buffers, n1(75));
    then_number.insert(then_number.end(), number.begin(), number.end());
    EXPECT_EQ(parse(then_number), Codes{});
    EXPECT_EQ(options_.buffers, 75);
    Bytes then_text = full;
    // Even an empty text needs one byte for its NUL, and with 2048 bytes in use there is none
    // left.
    const Bytes empty_text = text_item(qel_dpb_user_name, "");
    then_text.insert(then_text.end(), empty_text.begin(), empty_text.end());
    EXPECT_EQ(parse(then_text), Codes{qel_bad_dpb_form});
    Bytes before_number = then_text;
    before_number.insert(before_number.end(), number.begin(), number.end());
    EXPECT_EQ(parse(before_number), Codes{qel_bad_dpb_form});

    // Two texts of 255 bytes need 2 * 256 = 512 bytes. At 511 only the last NUL does not fit, so
    // this catches a check that counts the characters and forgets the terminator.
    const Bytes two = block(
        {text_item(qel_dpb_user_name, std::string(255, 'u')), text_item(qel_dpb_password, std::string(255, 'p'))});
    EXPECT_EQ(parse(two, 512), Codes{});
    EXPECT_EQ(parse(two, 511), Codes{qel_bad_dpb_form});
}

// The marker is a value held for the thread. Parsing a block with a working directory must clear
// it, and parsing one without must leave it in place.
TEST_F(DpbParse, WorkingDirectoryTakesTheClientMarkerOffTheThread) {
    THR_set_thread_value(ENG_client_marker());
    // The value belongs to the thread and not to the fixture, so it is cleared on every way out;
    // otherwise later tests on this thread would find it.
    auto clear = make_scope_guard([] { THR_set_thread_value(nullptr); });
    EXPECT_EQ(parse(block({text_item(qel_dpb_user_name, "ann")})), Codes{});
    void* value = nullptr;
    THR_get_thread_value(&value);
    EXPECT_EQ(value, ENG_client_marker());
    EXPECT_EQ(parse(block({text_item(qel_dpb_working_directory, "/data")})), Codes{});
    EXPECT_STREQ(options_.working_directory, "/data");
    THR_get_thread_value(&value);
    EXPECT_EQ(value, nullptr);
}

// ---- administrative items ----

TEST(DpbAdminItems, EachAdministrativeItemIsReported) {
    test::EngineHarness harness;
    char area[kDpbStringAreaSize];
    // Gives the pair of the first administrative item found and the first of those that count at
    // open, each 0 when there is none. The options are new for each call. The shared area may be
    // overwritten by the next call because only numbers are returned.
    auto first = [&](const Bytes& bytes) {
        AttachOptions options;
        EXPECT_EQ(harness.error_of([&] { ENG_parse_dpb(bytes.data(), bytes.size(), area, sizeof area, &options); }), 0);
        return std::pair{ENG_dpb_admin_items(options), ENG_dpb_open_admin_items(options)};
    };
    // In ascending order of code, the same order that decides which item is reported when a block
    // holds several.
    const int admin[] = {9, 10, 11, 12, 17, 21, 22, 23, 24, 27, 33, 40, 56, 61, 64, 65};
    for (const int code : admin) {
        SCOPED_TRACE(code);
        // The journal item takes a text and the others get the number 0. An item is therefore
        // reported because it is present, even when its value is 0.
        const bool text = code == qel_dpb_enable_journal;
        const Bytes one =
            block({text ? text_item(static_cast<uint8_t>(code), "j") : item(static_cast<uint8_t>(code), n1(0))});
        const auto [any, at_open] = first(one);
        EXPECT_EQ(any, code);
        // Only these three are also reported by ENG_dpb_open_admin_items; for the rest it must
        // answer 0 although the first function names them.
        const bool opens = code == 21 || code == 23 || code == 56;
        EXPECT_EQ(at_open, opens ? code : 0);
    }
    // Logins, tools, shutdown and online are not among them.
    EXPECT_EQ(first(block({text_item(qel_dpb_user_name, "ann"), item(qel_dpb_num_buffers, n1(75)),
                           item(qel_dpb_shutdown, n1(2)), item(qel_dpb_online, {}), item(qel_dpb_korepair_attach, {}),
                           text_item(qel_dpb_kbup_attach, ""), item(qel_dpb_sql_dialect, n1(3))})),
              (std::pair{0, 0}));
    // Several: the lowest code, wherever it stands.
    EXPECT_EQ(first(block({item(qel_dpb_set_db_readonly, n1(1)), item(qel_dpb_delete_shadow, {}),
                           item(qel_dpb_verify, n1(0))})),
              (std::pair{9, 23}));
}

// ---- role names ----

TEST(DpbRoleName, FollowsTheClientDialect) {
    // Kept in a variable because the table stores only the pointer from c_str(), which must stay
    // valid through the loop. The 200 letters must come out cut to kDpbMaxQuotedRole.
    const std::string long_quoted = "\"" + std::string(200, 'r') + "\"";
    // The client's dialect decides how quotes are read, and the database's dialect counts only
    // when the client's is 0. Dialect 1 drops the quotes and still folds to upper case. From
    // dialect 2 on, a quoted name keeps its case and a doubled quote stands for one, so "a""b"
    // gives A in dialect 1 and a"b in dialect 3.
    const struct {
        const char* text;
        uint16_t client;
        uint16_t database;
        std::string role;
    } cases[] = {
        {"admin", 1, 3, "ADMIN"},
        {"\"Admin\"", 1, 3, "ADMIN"},                    // quotes dropped, still upper-cased
        {"'Ad'min", 1, 3, "AD"},                         // up to the next quote of the kind
        {"\"Ad'min\"", 1, 3, "AD'MIN"},                  // the other kind is kept
        {"\"a\"\"b\"", 1, 3, "A"},                       // no doubled quotes in dialect 1
        {"\"open", 1, 3, "OPEN"},                        // no closing quote: the rest
        {"\"Admin\"", kDpbDialectNotGiven, 3, "ADMIN"},  // not given counts as 1
        {"\"Admin\"", 0, 1, "ADMIN"},                    // the database's dialect
        {"\"Admin\"", 0, 3, "Admin"},
        {"admin", 3, 1, "ADMIN"},
        {"Admin\"x", 3, 1, "ADMIN\"X"},  // an unquoted name keeps its quotes
        {"\"Admin\"", 3, 1, "Admin"},
        {"'It''s'", 3, 1, "It's"},
        {"\"a\"\"b\"", 3, 1, "a\"b"},
        {"\"a\"\"\"", 3, 1, "a\""},
        {"\"ab\"cd", 3, 1, "ab"},  // ends at the closing quote
        {"\"open", 3, 1, "open"},
        {"\"\"", 3, 1, ""},
        {"\"r\xc3\xb6le\"", 2, 1, "r\xc3\xb6le"},  // dialect 2 as 3; bytes beyond a-z untouched
        {"r\xc3\xb6le", 3, 1, "R\xc3\xb6LE"},
        {long_quoted.c_str(), 3, 1, std::string(kDpbMaxQuotedRole, 'r')},
        {"", 3, 1, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.text) + " dialect " + std::to_string(c.client));
        char out[kDpbRoleBytes + 8];
        // Without the fill, zero bytes that happened to be on the stack could hide a missing
        // terminator.
        std::memset(out, '#', sizeof out);
        // The result is the length without the NUL.
        EXPECT_EQ(ENG_normalize_role_name(c.text, c.client, c.database, out, sizeof out), c.role.size());
        EXPECT_EQ(std::string(out), c.role);
    }
    // A smaller buffer cuts the name and always ends it.
    char small[4];
    // Four bytes hold three letters and the NUL. The function returns 3, the length written, and
    // not the 13 letters of the full name.
    EXPECT_EQ(ENG_normalize_role_name("\"Administrator\"", 3, 3, small, sizeof small), 3u);
    EXPECT_STREQ(small, "Adm");
}

// Dialect 3 needs both the flag and a major on-disk version of at least 10. With version 9 the
// flag is ignored, and with version 10 but no flag the answer is 1.
TEST(DpbRoleName, DatabaseDialectFollowsTheOnDiskVersion) {
    DatabaseRecord database{};
    database.flags = DBB_sql_dialect_3;
    database.ods_major = 9;
    EXPECT_EQ(ENG_database_dialect(&database), 1);
    database.ods_major = 10;
    EXPECT_EQ(ENG_database_dialect(&database), 3);
    database.flags = 0;
    EXPECT_EQ(ENG_database_dialect(&database), 1);
}

// ---- database access ----

class DatabaseAccessCheck : public ::testing::Test {
protected:
    // Only d is in the access list. The security database lies in the root, outside the list, so
    // whether it may be opened depends on the exemption, while the links and copies separate
    // identity from path and content.
    void SetUp() override {
        std::filesystem::create_directories(root_ / "d");
        std::filesystem::create_directories(root_ / "outside");
        root_.write("security.kvb", "users");
        root_.write("d/x.kvb", "x");
        root_.write("outside/y.kvb", "y");
        root_.write("d/copy.kvb", "users");  // the same bytes, another file
        // A hard link is a second name for the same file, so it has the security database's
        // identity although its path is inside the list.
        ASSERT_EQ(::link((root_ / "security.kvb").c_str(), (root_ / "d/hard.kvb").c_str()), 0);
        ASSERT_EQ(::symlink((root_ / "security.kvb").c_str(), (root_ / "outside/sym.kvb").c_str()), 0);
        root_.configure("DatabaseAccess = Restrict " + (root_ / "d") + "\n");
        // The directory list is one instance for the process. Entries read under an earlier
        // configuration must go after the new one is written, or the checks would use the old
        // directories.
        DatabaseDirectoryList::instance().drop_entries();
    }
    // Keeps this test's directory from staying in the shared list for the tests that follow.
    void TearDown() override { DatabaseDirectoryList::instance().drop_entries(); }

    // -> the vector's words up to its end, empty when allowed.
    std::vector<std::string> check(const std::string& name, bool security_allowed) {
        QEL_STATUS status[QEL_STATUS_LENGTH];
        // 77 is a marker that shows whether an allowed check wrote to the vector.
        std::fill(std::begin(status), std::end(status), 77);
        if (ENG_check_database_access(name.c_str(), status, security_allowed)) {
            EXPECT_EQ(status[0], 77) << "the vector is left alone";
            return {};
        }
        // Words 3 and 5 are read as text pointers, which holds only for the layout of a refusal: 1
        // and the error code, twice a 2 with a string, then the closing 0. The early return above
        // keeps the marker values from being read as pointers.
        return {std::to_string(status[0]), std::to_string(status[1]),
                std::to_string(status[2]), reinterpret_cast<const char*>(status[3]),
                std::to_string(status[4]), reinterpret_cast<const char*>(status[5]),
                std::to_string(status[6])};
    }

    test::ConfigRoot root_;
};

// Access is granted in two ways: the path is in the list, or the exemption is on and the name
// leads to the security database's own file. The hard link in d passes without the exemption, and
// the symbolic link in outside passes only with it.
TEST_F(DatabaseAccessCheck, TheSecurityDatabaseIsExemptOnlyWhenAllowedAndByIdentity) {
    const std::vector<std::string> denied{"1", std::to_string(qel_io_error), "2", "Database Access denied",
                                          "2", "Database Access denied",     "0"};
    const std::vector<std::string> allowed{};
    const struct {
        const char* what;
        std::string name;
        bool security_allowed;
        std::vector<std::string> answer;
    } cases[] = {
        {"a file in the list", root_ / "d/x.kvb", false, allowed},
        {"a file outside", root_ / "outside/y.kvb", false, denied},
        {"a file outside, exemption on", root_ / "outside/y.kvb", true, denied},
        {"the security database", root_ / "security.kvb", false, denied},
        {"the security database, exempt", root_ / "security.kvb", true, allowed},
        {"another path to it", root_ / "d/../security.kvb", true, allowed},
        {"a symbolic link to it", root_ / "outside/sym.kvb", true, allowed},
        {"a symbolic link, not exempt", root_ / "outside/sym.kvb", false, denied},
        {"a hard link inside the list", root_ / "d/hard.kvb", false, allowed},
        {"a copy in the list", root_ / "outside/../d/copy.kvb", false, allowed},
        {"a missing file outside", root_ / "outside/none.kvb", true, denied},
    };
    for (const auto& c : cases)
        EXPECT_EQ(check(c.name, c.security_allowed), c.answer) << c.what;

    // The hard link is recognised as the same file. The copy has equal bytes but is another file,
    // and a name that does not exist gives false and not an error.
    EXPECT_TRUE(ENG_is_security_database((root_ / "d/hard.kvb").c_str()));
    EXPECT_FALSE(ENG_is_security_database((root_ / "d/copy.kvb").c_str()));
    EXPECT_FALSE(ENG_is_security_database((root_ / "none.kvb").c_str()));
    // A copy is not the security database: outside the list it stays refused.
    std::filesystem::copy_file(root_ / "security.kvb", root_ / "outside/copy.kvb");
    EXPECT_EQ(check(root_ / "outside/copy.kvb", true), denied);
}

// ---- the attachment's character set ----

class AttachmentCharset : public test::NewDatabaseTest {};

// The cases share one attachment and depend on their order. ASCII sets 2, the three refused names
// must leave that 2 in place, and NONE then brings it back to 0.
TEST_F(AttachmentCharset, NamesAreLookedUpAndOctetsRefused) {
    ASSERT_EQ(create(), 0) << status();
    AttachmentRecord* attachment = context()->attachment;
    const struct {
        const char* name;  // null: no item
        QEL_STATUS code;
        uint16_t charset;
    } cases[] = {
        {nullptr, 0, 0},
        {"", 0, 0},
        {"unicode_fss", 0, 3},
        {"ASCII", 0, 2},
        {"OCTETS", qel_bad_dpb_content, 2},  // the attachment keeps what it had
        {"NO_SUCH_SET", qel_bad_dpb_content, 2},
        {"UNICODE_FSS.NO_SUCH_COLLATION", qel_bad_dpb_content, 2},
        {"NONE", 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(text_of(c.name));
        // New options for each case, so a null name really stands for a block without the item.
        AttachOptions options;
        options.lc_ctype = c.name;
        EXPECT_EQ(error_of([&] { ENG_set_attachment_charset(context(), attachment, options); }), c.code);
        EXPECT_EQ(attachment->charset, c.charset);
        if (c.code) {
            EXPECT_EQ(test::status_codes(status()), (Codes{qel_bad_dpb_content, qel_charset_not_found}));
            // The vector holds two pairs of marker and code in words 0 to 3, then a string marker
            // and its text, so word 5 is the refused name exactly as the client gave it, with the
            // collation if there was one.
            EXPECT_STREQ(reinterpret_cast<const char*>(status()[5]), c.name);
        }
    }
}

}  // namespace
}  // namespace Kolvane
