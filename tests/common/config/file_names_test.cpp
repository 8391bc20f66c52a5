// file_names_test.cpp: expansion of database names in a real tree with
// symbolic links, node names and their splits, aliases from aliases.conf,
// and the DatabaseAccess check made on the resolved file.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "common/config/directory_list.h"
#include "common/config/file_names.h"
#include "tests/common/config/config_root_fixture.h"
#include "tests/support/scratch.h"

namespace fs = std::filesystem;
using namespace Kolvane;

namespace {

// Checks how a database name becomes the real file to open, and the steps around that: telling and
// splitting remote names, looking up aliases and server shares, and testing the result against
// DatabaseAccess. The fixture builds a directory tree with a link leading out of "d", so that
// resolving links gives another answer than editing the text. Relative names start from the
// directory this function answers, or from the process's current directory if the answer is empty.
// Expected results are built on the root's real path, since expansion follows links.
std::string working_directory_answer;
std::string answer_working_directory() { return working_directory_answer; }

// Both the working directory source and the database access list outlive a test, so they are put
// back before and after each one.
class FileNames : public testing::Test {
protected:
    void SetUp() override {
        for (const char* dir : {"d", "d/sub", "outside"})
            fs::create_directories(root_ / dir);
        root_.write("d/x.kvb", "x");
        // Lies inside "d" but leads out of it, which the expansion and access tests both rely on.
        fs::create_directory_symlink(root_ / "outside", root_ / "d/out_link");
        // The root may itself be reached through a link, so root_ serves for names going in and
        // real_ for paths coming out.
        real_ = fs::canonical(root_.path()).string() + "/";
        working_directory_answer.clear();
        FNAME_set_working_directory_source(&answer_working_directory);
        // The list is one shared instance that keeps its entries once read; without this a test
        // could be judged by the configuration of the one before.
        DatabaseDirectoryList::instance().drop_entries();
    }
    void TearDown() override {
        FNAME_set_working_directory_source(nullptr);
        DatabaseDirectoryList::instance().drop_entries();
    }
    // Drops the entries after writing the file, so the next check reads the new lines.
    void configure(const std::string& lines) {
        root_.configure(lines);
        DatabaseDirectoryList::instance().drop_entries();
    }
    std::string expand(const std::string& name) const {
        char result[KO_PATH_LENGTH];
        // The buffer holds no null beforehand, so even an empty result has to be written by the
        // call.
        std::memset(result, '#', sizeof result);
        // A length of 0 takes the name up to its terminating null.
        const size_t length = FNAME_expand_path(name.c_str(), 0, result);
        EXPECT_EQ(length, std::strlen(result)) << name;
        return result;
    }

    Kolvane::test::ConfigRoot root_;
    std::string real_;  // the root's real path, ending with "/"
};

}  // namespace

TEST_F(FileNames, RelativeNameTakesTheWorkingDirectoryAndKeepsCase) {
    working_directory_answer = root_ / "d";
    // Neither the case nor the existence of the file matters: "d" holds no Employee.KVB, and X.kvb
    // below is not changed to the existing x.kvb.
    EXPECT_EQ(expand("Employee.KVB"), real_ + "d/Employee.KVB");
    EXPECT_EQ(expand("sub/../X.kvb"), real_ + "d/X.kvb");
    EXPECT_EQ(expand("./sub\\y.kvb"), real_ + "d/sub/y.kvb");

    // Without an answer from the engine: the process's current directory.
    working_directory_answer.clear();
    EXPECT_EQ(expand("z.kvb"), fs::canonical(fs::current_path()).string() + "/z.kvb");
}

TEST_F(FileNames, AbsoluteNamesResolveToTheRealFile) {
    const std::string outside = real_ + "outside";
    // Components are resolved from left to right. In d/out_link/../x.kvb the link first leads to
    // "outside", so ".." arrives at the root and the result is x.kvb there, not d/x.kvb.
    const std::pair<std::string, std::string> cases[] = {
        {root_ / "d/../d/x.kvb", real_ + "d/x.kvb"},
        {root_ / "d/./sub//new.kvb", real_ + "d/sub/new.kvb"},
        {root_ / "d\\sub\\new.kvb", real_ + "d/sub/new.kvb"},
        {root_ / "d/sub/", real_ + "d/sub"},
        {root_ / "d/out_link/new.kvb", outside + "/new.kvb"},       // a link is followed
        {root_ / "d/out_link/../x.kvb", real_ + "x.kvb"},           // ".." after a link leaves its target
        {root_ / "d/none/../x.kvb", real_ + "d/x.kvb"},             // ".." after a missing directory
        {root_ / "d/none/../out_link/n.kvb", outside + "/n.kvb"},   // ... and a link reached through it
        {root_ / "d/none/more/new.kvb", real_ + "d/none/more/new.kvb"},
        {"/../..", "/"},
        {"/", "/"},
    };
    for (const auto& [name, expected] : cases)
        EXPECT_EQ(expand(name), expected) << name;
}

TEST_F(FileNames, NodeNamesAreLeftAsTheyAre) {
    // These names get no working directory and no link resolution; only backslashes are turned. A
    // single letter before the colon is a node name like any other, not a drive.
    const std::pair<std::string, std::string> cases[] = {
        {"server:/db/x.kvb", "server:/db/x.kvb"},
        {"x:db/x.kvb", "x:db/x.kvb"},
        {"\\\\server\\db\\x.kvb", "//server/db/x.kvb"},
        {"//server/db/x.kvb", "//server/db/x.kvb"},
        {"", ""},
    };
    for (const auto& [name, expected] : cases)
        EXPECT_EQ(expand(name), expected) << name;
}

TEST_F(FileNames, NamesThatCannotBeHeldAreNeverCut) {
    // A name longer than a name buffer, and a short one whose real path is
    // longer, both give an empty result instead of another file's name.
    std::string deep = root_.path();
    // Grows by whole components, each short enough for the file system, until the path as a whole
    // is too long for a name buffer.
    while (deep.size() < 300)
        deep += "a_long_directory_name/";
    fs::create_directories(deep);
    fs::create_directory_symlink(deep, root_ / "short");

    EXPECT_EQ(expand(deep + "x.kvb"), "");
    EXPECT_EQ(expand(root_ / "short/x.kvb"), "");
    // The form that returns a string has no such limit; the 6 is the length of "/x.kvb".
    EXPECT_EQ(FNAME_expand_path(root_ / "short/x.kvb").size(), fs::canonical(deep).string().size() + 6);

    // The given length bounds the name.
    const std::string name = root_ / "d/x.kvbIGNORED";
    char result[KO_PATH_LENGTH];
    // Leaving off the 7 characters of "IGNORED" yields d/x.kvb, which is also 7 characters after
    // the real root.
    EXPECT_EQ(FNAME_expand_path(name.c_str(), name.size() - 7, result), real_.size() + 7);
    EXPECT_EQ(std::string(result), real_ + "d/x.kvb");
}

TEST_F(FileNames, RemoteNameForms) {
    // A colon marks a node only if something stands before it and no separator comes earlier, so
    // ":x.kvb" and "db/a:b" are local. The double separator form needs a node name right after
    // exactly two separators, which "///db/x.kvb" lacks.
    const std::pair<const char*, bool> cases[] = {
        {"server:/db/x.kvb", true},   {"\\\\server\\db\\x.kvb", true}, {"//server/db/x.kvb", true},
        {"x:db", true},               {"localhost:x.kvb", true},        {"/db/x.kvb", false},
        {"db/x.kvb", false},          {"/data/a:b/x.kvb", false},       {"db/a:b", false},
        {":x.kvb", false},            {"///db/x.kvb", false},           {"\\db\\x.kvb", false},
        {"", false},
    };
    for (const auto& [name, remote] : cases) {
        // The second argument makes no difference for these names.
        EXPECT_EQ(FNAME_is_remote_name(name, false), remote) << name;
        EXPECT_EQ(FNAME_is_remote_name(name, true), remote) << name;
    }
    EXPECT_FALSE(FNAME_is_remote_name(nullptr, false));
}

TEST_F(FileNames, SplitsNodeAndPath) {
    struct Case {
        const char* name;
        bool split;
        const char* node;
        const char* rest;
    };
    // The UNC cases below compare the node with this name without regard to case, and "//." then
    // stands for this machine.
    Kolvane::test::ScopedEnv env("KO_COMPUTER_NAME", "ThisHost");
    // The first colon splits, so "node:a:b" leaves "a:b" as the path.
    const Case host_cases[] = {
        {"server:/db/x.kvb", true, "server", "/db/x.kvb"},
        {"x:path", true, "x", "path"},
        {"node:a:b", true, "node", "a:b"},
        {"/db/x.kvb", false, "", "/db/x.kvb"},
        {"//node/a:b", false, "", "//node/a:b"},
    };
    for (const Case& c : host_cases) {
        char name[KO_PATH_LENGTH];
        char node[KO_PATH_LENGTH] = "";
        std::strcpy(name, c.name);
        // The name is edited in place: the node moves to the second buffer and the rest stays in
        // the first. If nothing is split, the name keeps its text and the node stays empty.
        EXPECT_EQ(FNAME_split_host_name(name, node), c.split) << c.name;
        EXPECT_STREQ(node, c.node) << c.name;
        EXPECT_STREQ(name, c.rest) << c.name;
    }
    // The node is written with forward slashes, while the rest keeps the separators it had.
    const Case unc_cases[] = {
        {"\\\\thishost\\db\\x.kvb", true, "//.", "\\db\\x.kvb"},
        {"//THISHOST/db/x.kvb", true, "//.", "/db/x.kvb"},
        {"//other/db/x.kvb", true, "//other", "/db/x.kvb"},
        {"//other", true, "//other", ""},
        {"//other/c:/db", true, "//other", "/c:/db"},
        {"/db/x.kvb", false, "", "/db/x.kvb"},
        {"server:/db", false, "", "server:/db"},
    };
    for (const Case& c : unc_cases) {
        char name[KO_PATH_LENGTH];
        char node[KO_PATH_LENGTH] = "";
        std::strcpy(name, c.name);
        EXPECT_EQ(FNAME_split_unc_name(name, node), c.split) << c.name;
        EXPECT_STREQ(node, c.node) << c.name;
        EXPECT_STREQ(name, c.rest) << c.name;
    }
}

TEST_F(FileNames, AliasesFromTheRootAnyCase) {
    // The preset text shows that a failed lookup does not write to the result.
    char result[KO_PATH_LENGTH] = "untouched";
    EXPECT_FALSE(FNAME_resolve_alias("emp", result));  // no alias file
    EXPECT_STREQ(result, "untouched");

    // The lines cover a comment after a value, a tab after the equals sign, backslashes in a
    // target, a separator in an alias name and an alias without a target.
    root_.write("aliases.conf",
                "# database aliases\n"
                "emp = /db/emp.kvb   # the staff\n"
                "win =\t\\db\\win.kvb\n"
                "sub/name = /x/y.kvb\n"
                "empty =\n");
    const std::pair<const char*, const char*> found[] = {
        {"emp", "/db/emp.kvb"}, {"EMP", "/db/emp.kvb"}, {"Emp", "/db/emp.kvb"},
        {"win", "/db/win.kvb"}, {"sub\\name", "/x/y.kvb"},
    };
    for (const auto& [name, path] : found) {
        EXPECT_TRUE(FNAME_resolve_alias(name, result)) << name;
        EXPECT_STREQ(result, path) << name;
    }
    // An alias without a target counts as not found, and a target path is not itself an alias.
    for (const char* name : {"empty", "nothing", "/db/emp.kvb", ""})
        EXPECT_FALSE(FNAME_resolve_alias(name, result)) << name;

    // The file is read again at each call.
    root_.write("aliases.conf", "emp = /db/new.kvb\n");
    EXPECT_TRUE(FNAME_resolve_alias("emp", result));
    EXPECT_STREQ(result, "/db/new.kvb");
}

TEST_F(FileNames, ServerSharesResolveThroughTheShareTable) {
    // 251 characters, so "/" and a name of 7 make 259, the longest that fits. The directory is not
    // created, as the share lookup only works on text.
    const std::string long_directory = "/" + std::string(250, 'l');
    fs::create_directories(root_ / "platform");
    // In the written file "\\0" is a backslash and a zero, which separates the strings of a multi
    // value. The directory is the string after "path=", whatever the case of that key and wherever
    // it stands among the others.
    root_.write("platform/registry",
                "[HKLM\\SYSTEM\\CurrentControlSet\\Services\\LanmanServer\\Shares]\n"
                "data = multi:Remark=the data\\0Path=" + root_.path() + "d\\0Type=0\n"
                "Slashed = multi:PATH=" + root_.path() + "d/\n"
                "backs = multi:path=\\\\srv\\\\dbs\n"
                "nopath = multi:Remark=no directory\n"
                "empty = multi:path=\n"
                "text = sz:path=/db\n"
                "long = multi:path=" + long_directory + "\n");
    struct Case {
        std::string name;
        std::string resolved;  // empty: left as it is
    };
    const Case cases[] = {
        {"/!data!/x.kvb", root_.path() + "d/x.kvb"},
        {"\\!DATA!\\sub\\x.kvb", root_.path() + "d/sub\\x.kvb"},  // the share name case-blind
        {"/!slashed!/x.kvb", root_.path() + "d/x.kvb"},            // no second "/" added
        {"/!backs!/x.kvb", "/srv/dbs/x.kvb"},  // "\\" in the table read as "/"
        {"/!long!/" + std::string(7, 'x'), long_directory + "/" + std::string(7, 'x')},  // 259 characters
        {"/!long!/" + std::string(8, 'x'), ""},  // 260 do not fit
        {"/!missing!/x.kvb", ""},
        {"/!nopath!/x.kvb", ""},
        {"/!empty!/x.kvb", ""},
        {"/!text!/x.kvb", ""},  // a text value is no share entry
        {"/!data!x.kvb", ""},   // the form wants a separator after the share
        {"/!!/x.kvb", ""},
        {"/!data/x.kvb", ""},
        {"!data!/x.kvb", ""},
        {"/data/x.kvb", ""},
    };
    for (const Case& c : cases) {
        char name[KO_PATH_LENGTH];
        // Copied into a full-size buffer because the name is replaced in place and usually grows.
        std::strcpy(name, c.name.c_str());
        FNAME_resolve_server_share(name);
        // A name that does not resolve, or whose result would be too long, must come back
        // unchanged rather than cut.
        EXPECT_EQ(std::string(name), c.resolved.empty() ? c.name : c.resolved) << c.name;
    }

    // Expansion resolves the share first, then takes the real file.
    EXPECT_EQ(expand("/!data!/x.kvb"), real_ + "d/x.kvb");
    EXPECT_EQ(expand("\\!data!\\sub\\..\\x.kvb"), real_ + "d/x.kvb");
    // A null name is accepted and nothing happens.
    FNAME_resolve_server_share(nullptr);
}

TEST_F(FileNames, DatabaseAccessIsCheckedOnTheResolvedFile) {
    configure("DatabaseAccess = Restrict d\n");
    // The names are expanded before the list sees them. That is why d/sub/../x.kvb is allowed
    // although the list refuses ".." in a path, and why d/out_link/x.kvb is refused although its
    // text starts inside "d".
    const std::pair<std::string, bool> cases[] = {
        {root_ / "d/x.kvb", true},
        {root_ / "d/sub/new.kvb", true},
        {root_ / "d/sub/../x.kvb", true},
        {root_ / "outside/x.kvb", false},
        {root_ / "d/../outside/x.kvb", false},
        {root_ / "d/out_link/x.kvb", false},        // a link inside that points outside
        {root_ / "d/none/../out_link/x.kvb", false},
        {root_ / "dx.kvb", false},
        {"", false},
    };
    for (const auto& [name, allowed] : cases)
        EXPECT_EQ(FNAME_database_allowed(name.c_str()), allowed) << name;

    // A relative name is checked where it will be opened: under the working
    // directory, not under the root.
    working_directory_answer = root_ / "d";
    EXPECT_TRUE(FNAME_database_allowed("x.kvb"));
    working_directory_answer = root_ / "outside";
    EXPECT_FALSE(FNAME_database_allowed("x.kvb"));
    EXPECT_TRUE(FNAME_database_allowed("../d/x.kvb"));  // the file it resolves to is inside
    EXPECT_TRUE(FNAME_database_allowed((root_ / "d/x.kvb").c_str()));

    configure("DatabaseAccess = None\n");
    EXPECT_FALSE(FNAME_database_allowed((root_ / "d/x.kvb").c_str()));
    configure("");  // the default is Full
    EXPECT_TRUE(FNAME_database_allowed((root_ / "outside/x.kvb").c_str()));
}

TEST_F(FileNames, StripExtensionAndNetworkDriveCopy) {
    // The cut is made at the first dot of the last component, so "/a.b/c.d.e" loses ".d.e" and
    // keeps the dot in its directory. After a closing separator the last component is empty and
    // nothing is cut.
    const std::pair<const char*, const char*> cases[] = {
        {"/a.b/c.d.e", "/a.b/c"}, {"x.kvb", "x"}, {"name", "name"}, {"a\\b.c", "a\\b"}, {"dir.x/", "dir.x/"}, {"", ""},
    };
    for (const auto& [name, expected] : cases) {
        char buffer[KO_PATH_LENGTH];
        std::strcpy(buffer, name);
        // The return value is the length left after the cut.
        EXPECT_EQ(FNAME_strip_extension(buffer), std::strlen(expected)) << name;
        EXPECT_STREQ(buffer, expected) << name;
    }

    char result[KO_PATH_LENGTH];
    // A drive name is copied as it is and its length returned; one that does not fit gives 0 and
    // an empty result.
    EXPECT_EQ(FNAME_expand_network_drive("Z:\\x.kvb", result), 8u);
    EXPECT_STREQ(result, "Z:\\x.kvb");
    EXPECT_EQ(FNAME_expand_network_drive(std::string(300, 'a').c_str(), result), 0u);
    EXPECT_STREQ(result, "");
}
