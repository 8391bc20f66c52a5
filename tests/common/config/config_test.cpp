// config_test.cpp: the configuration store: file lines against the values of
// every key, the configuration root, the root directory hook, and the fatal
// paths (missing file, illegal lines, message-box fallback) in child processes.
#include "common/config/config.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "common/config/directories.h"
#include "platform/eventlog.h"
#include "platform/path.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "tests/support/scratch.h"

// Drives the configuration store through files in a scratch folder and compares what the accessors
// return with expected values or with the key table. The fixture redirects the platform folder, so
// the registry, event log and message-box log belong to the running test. Reads that may end the
// process happen in a probe program started by run_child, and its exit code, output and log
// entries are then checked from the parent. A reload has to come before the accessors are read,
// and found directories must be reset before they are asked for again.
extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace plat = Kolvane::plat;
using Kolvane::CONFIG_KEY_COUNT;
using Kolvane::CONFIG_KEYS;
using Kolvane::ConfigType;

// This test program reads configuration without a file of its own: only the
// child processes below run with a mandatory file.
[[maybe_unused]] const bool file_optional = (CONF_set_file_optional(true), true);

// The registry key under which set_registry_root stores RootDirectory. The spelling has to match
// the one the store looks up, or the registry tests would fall back to the program's place.
const char* const root_key = "SOFTWARE\\KolvaneSQL\\Kolvane\\CurrentVersion";

// What an accessor returns, as text: "1"/"0", a number, a text or "(none)".
std::string value_of_row(int row) {
    // Counts the rows as the included key list unfolds below, so that a row number picks the
    // accessor generated from the same line.
    int index = 0;
// The type word of a key row is pasted onto this prefix, which picks the right conversion to text
// at compile time.
#define KO_CONF_TEXT_boolean(name) (CONF_read_##name() ? std::string("1") : std::string("0"))
#define KO_CONF_TEXT_integer(name) std::to_string(CONF_read_##name())
#define KO_CONF_TEXT_string(name) (CONF_read_##name() ? std::string(CONF_read_##name()) : std::string("(none)"))
// Each row of the key list becomes one test of the counter and a return. The counter goes up
// whether or not the row matches, so it stays in step with the table.
#define KO_CONFIG_KEY(type, key, accessor, number, text) \
    if (index++ == row)                                  \
        return KO_CONF_TEXT_##type(accessor);
#include "common/config/config_keys.def"
#undef KO_CONFIG_KEY
    // Reached when the row number lies outside the list.
    return "?";
}

std::string default_of_row(int row) {
    const Kolvane::ConfigKey& key = CONFIG_KEYS[row];
    // The root directory's default is worked out at run time and is not the table's text, so it
    // has to be handled before the switch.
    if (row == Kolvane::CONF_root_directory)
        return CONF_computed_root();
    switch (key.type) {
    case ConfigType::boolean: return key.default_number ? "1" : "0";
    case ConfigType::integer: return std::to_string(key.default_number);
    // A null default text is shown as "(none)", the same word value_of_row uses for a null
    // accessor result, so the two can be compared.
    case ConfigType::string: return key.default_text ? key.default_text : "(none)";
    }
    return "?";
}

// Writes the file, making its folders first.
void write_file(const fs::path& path, const std::string& text) {
    // Existing folders are no error here, so several files can be written to one folder.
    fs::create_directories(path.parent_path());
    Kolvane::test::write_file(path, text);
}

using Kolvane::test::read_file;

// The code stays -1 and the pid 0 when the program could not be started.
struct ChildResult {
    int code = -1;
    long pid = 0;
    std::string out;
};

// Runs a program with extra environment settings ("NAME=value") and -> its
// exit code and standard output.
ChildResult run_child(const std::string& program, const std::vector<std::string>& args,
                      const std::vector<std::string>& extra_env) {
    // Copies the parent's environment except the entries that extra_env sets again, so a name does
    // not reach the child twice with two values. Names are compared with their equals sign
    // included, so one that merely begins like another is kept.
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        bool replaced = false;
        for (const std::string& extra : extra_env)
            replaced = replaced || entry.substr(0, entry.find('=') + 1) == extra.substr(0, extra.find('=') + 1);
        if (!replaced)
            env_text.push_back(entry);
    }
    env_text.insert(env_text.end(), extra_env.begin(), extra_env.end());
    // The pointers refer to the characters held by env_text. It must be complete before this
    // point, since a later push_back could move the strings.
    std::vector<char*> envp;
    for (std::string& e : env_text)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    // By convention the first argument is the program itself; the caller's arguments follow it.
    std::vector<std::string> arg_text = {program};
    arg_text.insert(arg_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : arg_text)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    int out[2];
    EXPECT_EQ(::pipe(out), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // In the child, standard output becomes the pipe's write end, and the read end is closed
    // because only the parent reads.
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ChildResult result;
    // posix_spawn returns an error number and leaves no usable pid on failure, so the function
    // goes back before any read or wait.
    if (rc != 0) {
        ADD_FAILURE() << "cannot start " << program;
        ::close(out[0]);
        return result;
    }
    char buffer[4096];
    ssize_t n;
    // Read returns 0 once every write end is closed, which is why the parent closed its own copy
    // first; otherwise this would wait forever. Draining the pipe before waiting also keeps a
    // child with much output from blocking on a full pipe.
    while ((n = ::read(out[0], buffer, sizeof buffer)) > 0)
        result.out.append(buffer, static_cast<size_t>(n));
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    result.pid = pid;
    // A child ended by a signal gets 128 plus the signal number, as in a shell: signal 9 gives
    // 137. Such an end cannot be mistaken for the exit code 1 the fatal tests expect.
    result.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

const std::string probe_program = std::string(KO_TEST_BINARY_DIR) + "/bin/config_probe";

// Gives a test its own scratch folder with a platform folder inside. The order of the members
// matters: platform_ is built from dir_, so dir_ must be declared before it.
class ConfigTest : public ::testing::Test {
protected:
    // Settings inherited from the developer's shell would change the results: a forced failure, a
    // scripted message box or an installation root. They are removed before the test body runs.
    void SetUp() override {
        env_.set("KO_PLATFORM_DIR", platform_);
        env_.unset("KO_PLATFORM_FAIL");
        env_.unset("KO_UI_SCRIPT");
        env_.unset("KOLVANE");
    }

    // Points the registry root at a folder of the test.
    std::string set_registry_root(const std::string& folder) {
        // The value is written through the platform layer, so it lands in the folder set by SetUp
        // and is also seen by children given platform_env().
        plat::OsError error;
        EXPECT_TRUE(plat::registry::write_text(plat::registry::Hive::local_machine, root_key, "RootDirectory",
                                               folder.c_str(), &error));
        return folder;
    }

    std::vector<plat::EventEntry> events() {
        std::vector<plat::EventEntry> entries;
        plat::OsError error;
        // A log that does not exist yet must read as success with no entries, since tests ask for
        // events before anything was reported.
        EXPECT_TRUE(plat::read_event_log(&entries, &error));
        return entries;
    }

    std::vector<std::string> event_texts() {
        std::vector<std::string> texts;
        // Keeps just the first string of an entry, which holds the message. An entry without
        // strings becomes an empty text, so the number of entries still shows.
        for (const plat::EventEntry& entry : events())
            texts.push_back(entry.strings.empty() ? std::string() : entry.strings[0]);
        return texts;
    }

    // Names the same platform folder for a child, so what it reports can be read back here with
    // events().
    std::vector<std::string> platform_env() const { return {"KO_PLATFORM_DIR=" + platform_.string()}; }

    Kolvane::test::ScratchDir dir_{"config"};
    // Only the path is formed here; the folder itself is not created by this line.
    const fs::path platform_ = dir_.path() / "platform";
    Kolvane::test::ScopedEnv env_;
};

// --- file lines against the values of every key ---------------------------------

struct LineCase {
    // Used as the trace text, so a failure names the case it came from.
    const char* what;
    std::string text;                          // the file
    std::map<std::string, std::string> set;    // key -> value read; every other key has its default
    std::vector<std::string> reports;          // the reports, "<file>" standing for the file name
};

// Builds a file in which the values depend on the row: booleans are the opposite of their default,
// numbers are 200 plus the row and texts end in the row. An accessor tied to the wrong row
// therefore tends to show. every_key_set_values() must follow the same formulas.
std::string every_key_set_file() {
    std::string text;
    for (int row = 0; row < CONFIG_KEY_COUNT; ++row) {
        text += CONFIG_KEYS[row].key;
        switch (CONFIG_KEYS[row].type) {
        case ConfigType::boolean: text += CONFIG_KEYS[row].default_number ? " = 0\n" : " = 1\n"; break;
        case ConfigType::integer: text += " = " + std::to_string(200 + row) + "\n"; break;
        case ConfigType::string: text += " = text" + std::to_string(row) + "\n"; break;
        }
    }
    return text;
}

std::map<std::string, std::string> every_key_set_values() {
    std::map<std::string, std::string> values;
    // Row 3, for example, is expected to read "203" if it is an integer and "text3" if it is a
    // string.
    for (int row = 0; row < CONFIG_KEY_COUNT; ++row) {
        switch (CONFIG_KEYS[row].type) {
        case ConfigType::boolean: values[CONFIG_KEYS[row].key] = CONFIG_KEYS[row].default_number ? "0" : "1"; break;
        case ConfigType::integer: values[CONFIG_KEYS[row].key] = std::to_string(200 + row); break;
        case ConfigType::string: values[CONFIG_KEYS[row].key] = "text" + std::to_string(row); break;
        }
    }
    // PriorityBoost is held to at most 1000, the others are in range.
    return values;
}

TEST_F(ConfigTest, FileLinesGiveTheValuesOfEveryKey) {
    // The rows fix the line rules. A line without an equals sign is reported and skipped, and
    // reading goes on. Numbers stop at the first non-digit, so "12ab" gives 12 and "ab" gives 0.
    // Keys match in any letter case, and the first occurrence is kept: 100 then 200 reads as 100.
    // An empty value leaves the default.
    const std::vector<LineCase> cases = {
        {"empty file: every default", "", {}, {}},
        {"equals sign and a comment", "LockHashSlots=257 # slots\n", {{"LockHashSlots", "257"}}, {}},
        {"a tab instead of the equals sign is illegal", "LockHashSlots\t257\n", {},
         {"<file>: illegal line \"LockHashSlots\t257\""}},
        {"lower case, blanks before, two equals signs", "   \t lockhashslots == 257\n", {{"LockHashSlots", "257"}}, {}},
        {"a tab then the equals sign", "LockHashSlots\t= 257\n", {{"LockHashSlots", "257"}}, {}},
        {"empty value keeps the default", "DefaultDbCachePages =\nIpcName =   \t\n", {}, {}},
        {"first occurrence wins", "DefaultDbCachePages = 100\nDEFAULTDBCACHEPAGES = 200\n",
         {{"DefaultDbCachePages", "100"}}, {}},
        {"leading digits", "LockMemSize = 12ab\nLockSemCount = ab\nLockSignal = -7\n",
         {{"LockMemSize", "12"}, {"LockSemCount", "0"}, {"LockSignal", "-7"}}, {}},
        {"numbers beyond 32 bits are held to the range", "LockMemSize = 99999999999\nEventMemSize = -99999999999\n",
         {{"LockMemSize", "2147483647"}, {"EventMemSize", "-2147483648"}}, {}},
        {"comments and blank lines", "# LockHashSlots = 5\n\n   \n\t# x\nLockSignal = 3 # = 4\n",
         {{"LockSignal", "3"}}, {}},
        {"clamps below", "PriorityBoost = 0\nPrioritySwitchDelay = 0\nDeadThreadsCollection = -5\n",
         {{"PriorityBoost", "1"}, {"PrioritySwitchDelay", "1"}, {"DeadThreadsCollection", "1"}}, {}},
        {"clamps above and values in range", "PriorityBoost = 5000\nPrioritySwitchDelay = 7\nDeadThreadsCollection = 1\n",
         {{"PriorityBoost", "1000"}, {"PrioritySwitchDelay", "7"}, {"DeadThreadsCollection", "1"}}, {}},
        {"booleans are numbers not 0", "LockGrantOrder = 0\nTcpNoNagle = 2\nTraceMemoryPools = yes\nLockRequireSpins = -1\n",
         {{"LockGrantOrder", "0"}, {"TcpNoNagle", "1"}, {"TraceMemoryPools", "0"}, {"LockRequireSpins", "1"}}, {}},
        {"texts: inner blanks and equals signs kept, ends trimmed",
         "UdfAccess = Restrict  /udf;/lib  \t\nIpcName=a=b\nRemoteBindAddress\t=\t127.0.0.1\n",
         {{"UdfAccess", "Restrict  /udf;/lib"}, {"IpcName", "a=b"}, {"RemoteBindAddress", "127.0.0.1"}}, {}},
        {"unknown keys ignored", "NoSuchKey = 1\nLockHashSlotsX = 9\n", {}, {}},
        {"CR LF line ends", "LockSignal = 9\r\nIpcName = ipc\r\n", {{"LockSignal", "9"}, {"IpcName", "ipc"}}, {}},
        {"two illegal lines, the rest still read", "LockSignal 5\nLockHashSlots = 31\njunk line # c\nLockSemCount = 4",
         {{"LockHashSlots", "31"}, {"LockSemCount", "4"}},
         {"<file>: illegal line \"LockSignal 5\"", "<file>: illegal line \"junk line \""}},
        {"every key set", every_key_set_file(), every_key_set_values(), {}},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        const LineCase& c = cases[i];
        SCOPED_TRACE(c.what);
        const fs::path file = dir_ / ("case" + std::to_string(i) + ".conf");
        write_file(file, c.text);
        // The event log collects reports across reloads, so it is emptied before each case;
        // otherwise the comparison at the end would also see the reports of earlier cases.
        fs::remove(platform_ / "eventlog");
        CONF_reload_for_tests(file.c_str());
        EXPECT_EQ(CONF_file_name(), file.string());
        // All keys are checked in every case, not just those the file sets, so a line that spills
        // into another key is caught as well.
        for (int row = 0; row < CONFIG_KEY_COUNT; ++row) {
            const auto set = c.set.find(CONFIG_KEYS[row].key);
            EXPECT_EQ(value_of_row(row), set == c.set.end() ? default_of_row(row) : set->second)
                << "key " << CONFIG_KEYS[row].key;
        }
        std::vector<std::string> expected;
        for (std::string report : c.reports)
            expected.push_back(report.replace(0, 6, file.string()));
        EXPECT_EQ(event_texts(), expected);
    }
    for (const plat::EventEntry& entry : events()) {
        EXPECT_EQ(entry.source, "Kolvane SQL Server");
        EXPECT_EQ(entry.type, "error");
        EXPECT_EQ(entry.category, 0u);
        EXPECT_EQ(entry.id, 0u);
    }
}

TEST_F(ConfigTest, AccessorsFollowTheKeyTable) {
    // Each accessor reads its own row: the defaults as the table gives them.
    CONF_reload_for_tests((dir_ / "none.conf").c_str());
    // Literal numbers stand here on purpose: the check above takes its defaults from the key
    // table, so a changed table entry would pass there but fail here.
    EXPECT_EQ(CONF_read_sort_mem_block_size(), 1048576);
    EXPECT_EQ(CONF_read_lock_hash_slots(), 101);
    EXPECT_EQ(CONF_read_default_db_cache_pages(), 2048);
    EXPECT_EQ(CONF_read_priority_boost(), 5);
    EXPECT_EQ(CONF_read_priority_switch_delay(), 100);
    EXPECT_EQ(CONF_read_dead_threads_collection(), 50);
    EXPECT_TRUE(CONF_read_lock_grant_order());
    EXPECT_TRUE(CONF_read_create_internal_window());
    EXPECT_FALSE(CONF_read_tcp_no_nagle());
    EXPECT_STREQ(CONF_read_remote_service_name(), "vtd_db");
    EXPECT_STREQ(CONF_read_database_access(), "Full");
    EXPECT_STREQ(CONF_read_external_file_access(), "None");
    EXPECT_STREQ(CONF_read_udf_access(), "Restrict UDF");
    // A string key without a default reads as a null pointer, not as an empty text, so callers
    // have to test for it.
    EXPECT_EQ(CONF_read_temp_directories(), nullptr);
    EXPECT_EQ(CONF_read_remote_bind_address(), nullptr);
    EXPECT_STREQ(CONF_read_root_directory(), CONF_computed_root());
    // An optional file that is missing is not reported.
    EXPECT_TRUE(events().empty());
}

// --- the configuration root ------------------------------------------------------

TEST_F(ConfigTest, RootDirectoryInTheFileChangesTheRootNotTheFileRead) {
    const fs::path root = dir_ / "install";
    set_registry_root(root.string());
    // The file lies in one folder and names another as the root. The name it gives must not lead
    // to a second file being read.
    write_file(root / "kolvane.conf", "RootDirectory = /elsewhere/kolvane/\nLockSignal = 12\n");
    // A null file name makes the store find the file itself, from the computed root.
    CONF_reload_for_tests(nullptr);
    // Still the registry's folder: the key inside the file changes what CONF_read_root_directory
    // returns, but not the computed root.
    EXPECT_EQ(CONF_computed_root(), root.string() + "/");
    EXPECT_EQ(CONF_file_name(), root.string() + "/kolvane.conf");
    EXPECT_EQ(CONF_read_lock_signal(), 12);
    EXPECT_STREQ(CONF_read_root_directory(), "/elsewhere/kolvane/");

    // The installation directories take their root from the key; KOLVANE
    // still comes first.
    Kolvane::DIR_reset_for_tests();
    EXPECT_EQ(Kolvane::DIR_prefix(Kolvane::DIR_root), "/elsewhere/kolvane/");
    // The directories are remembered once found, so the new variable takes effect only after the
    // reset on the next line.
    setenv("KOLVANE", "/from/env/", 1);
    Kolvane::DIR_reset_for_tests();
    EXPECT_EQ(Kolvane::DIR_prefix(Kolvane::DIR_root), "/from/env/");
    // Undone together with a further reset, so that later tests do not meet a root taken from this
    // variable.
    unsetenv("KOLVANE");
    Kolvane::DIR_reset_for_tests();
}

TEST_F(ConfigTest, RegistryRootGetsATrailingSlash) {
    // Backslashes become slashes and one slash is added if the value does not end in one. A lone
    // "/" is left as it is and not doubled.
    const struct {
        std::string value;
        std::string root;
    } cases[] = {
        {"/opt/kolvane", "/opt/kolvane/"},
        {"/opt/kolvane/", "/opt/kolvane/"},
        {"\\opt\\kolvane\\", "/opt/kolvane/"},
        {"/", "/"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        set_registry_root(c.value);
        EXPECT_EQ(Kolvane::CONF_compute_root(), c.root);
    }
    // An empty value counts as none: the root comes from the program's place.
    set_registry_root("");
    EXPECT_EQ(Kolvane::CONF_compute_root(), Kolvane::CONF_root_from_program_path(plat::program_path(nullptr)));
    // So does a value too long for its 260-byte buffer.
    set_registry_root("/" + std::string(259, 'x'));
    // One slash and 259 letters make 260 characters, which with the terminator need 261 bytes, one
    // more than the buffer has.
    EXPECT_EQ(Kolvane::CONF_compute_root(), Kolvane::CONF_root_from_program_path(plat::program_path(nullptr)));
    set_registry_root("/" + std::string(258, 'x'));
    // One slash and 258 letters make 259 characters, which with the terminator fill the 260 bytes
    // exactly. The closing slash is added to the result afterwards.
    EXPECT_EQ(Kolvane::CONF_compute_root(), "/" + std::string(258, 'x') + "/");
}

TEST_F(ConfigTest, ComputedRootIsTheFolderAboveTheProgramsFolder) {
    // The last two parts of the path are dropped: "/srv/kolvane/bin/koserver" loses the program
    // and its folder and leaves "/srv/kolvane/". Directly under the top folder, "/" remains.
    const struct {
        const char* program;
        const char* root;
    } cases[] = {
        {"/p/bin/koserver", "/p/"},
        {"/srv/kolvane/bin/koserver", "/srv/kolvane/"},
        {"\\p\\bin\\koserver", "/p/"},
        {"/bin/koserver", "/"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Kolvane::CONF_root_from_program_path(c.program), c.root) << c.program;
    // No registry file: the computed root follows this test program.
    const std::string program = plat::program_path(nullptr);
    ASSERT_FALSE(program.empty());
    // Works out the expected folder with the standard library, independently of the code under
    // test.
    std::string above = fs::path(program).parent_path().parent_path().string();
    // For a program in "/bin" the folder above is "/" already, and a second slash would not match.
    if (above.back() != '/')
        above += '/';
    EXPECT_EQ(Kolvane::CONF_compute_root(), above);
}

TEST_F(ConfigTest, ProgramInBinReadsTheFileOfTheFolderAbove) {
    const fs::path install = dir_ / "P";
    fs::create_directories(install / "bin");
    // The probe is copied so that its own path lies in the new bin folder. With no registry value
    // set in this test, the root can come only from that path.
    fs::copy_file(probe_program, install / "bin" / "config_probe");
    write_file(install / "kolvane.conf", "LockHashSlots = 7\n");
    const ChildResult child =
        run_child((install / "bin" / "config_probe").string(), {"root", "file", "LockHashSlots"}, platform_env());
    EXPECT_EQ(child.code, 0);
    // The probe answers its arguments in order, one name=value line each. The value 7 differs from
    // the default of 101, which proves that the file above bin was read.
    EXPECT_EQ(child.out, "root=" + install.string() + "/\nfile=" + install.string() + "/kolvane.conf\n" +
                             "LockHashSlots=7\n");
}

// --- fatal configuration problems, in child processes ------------------------------

TEST_F(ConfigTest, MissingFileEndsTheProcessAtOnce) {
    const fs::path root = dir_ / "install";
    // The registry names a folder that is not created, so no configuration file can be found
    // there.
    set_registry_root(root.string());
    // Run without --optional, so the missing file is fatal. In this process it would end the whole
    // test program.
    const ChildResult child = run_child(probe_program, {"LockHashSlots"}, platform_env());
    EXPECT_EQ(child.code, 1);
    EXPECT_EQ(child.out, "");  // nothing read after the report
    const std::vector<plat::EventEntry> entries = events();
    // Exactly one entry is required before the first is indexed; a second would mean that the
    // process went on after its report.
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].source, "Kolvane SQL Server");
    EXPECT_EQ(entries[0].type, "error");
    // The entry must carry the child's process number, not that of this test program.
    EXPECT_EQ(entries[0].pid, child.pid);
    EXPECT_EQ(entries[0].strings,
              std::vector<std::string>{"Missing configuration file: " + root.string() + "/kolvane.conf, exiting"});
    int code = -1;
    // The platform layer keeps its own record of the exit, which must agree with the status seen
    // by waitpid.
    EXPECT_TRUE(plat::process::read_exit_record(child.pid, &code, nullptr));
    EXPECT_EQ(code, 1);
}

TEST_F(ConfigTest, IllegalLinesAreAllReportedThenTheProcessEnds) {
    const fs::path root = dir_ / "install";
    set_registry_root(root.string());
    // Good lines stand between the bad ones, so the test can tell whether reading goes on after
    // the first illegal line.
    write_file(root / "kolvane.conf", "LockHashSlots 5\nLockSignal = 9\n  bad line two\t# note\nLockSemCount = 2\n");
    const ChildResult child = run_child(probe_program, {"LockSignal"}, platform_env());
    EXPECT_EQ(child.code, 1);
    // LockSignal itself is legal and set to 9, yet it is not printed: the process ends before the
    // probe gets to answer.
    EXPECT_EQ(child.out, "");
    const std::string file = root.string() + "/kolvane.conf";
    // Both reports appear, in file order. Blanks before the text are dropped and the comment is
    // cut off, but the tab in front of the comment stays in the quoted line.
    EXPECT_EQ(event_texts(), (std::vector<std::string>{file + ": illegal line \"LockHashSlots 5\"",
                                                       file + ": illegal line \"bad line two\t\""}));
}

TEST_F(ConfigTest, EventLogFailureFallsBackToAMessageBox) {
    const fs::path root = dir_ / "install";
    set_registry_root(root.string());
    std::vector<std::string> env = platform_env();
    // Makes opening the event log fail in the child alone; this process keeps a working log.
    env.push_back("KO_PLATFORM_FAIL=evlog_open");
    const ChildResult child = run_child(probe_program, {"LockSignal"}, env);
    EXPECT_EQ(child.code, 1);
    // No log may have been made, which shows that the message took the other way out and was not
    // reported twice.
    EXPECT_FALSE(fs::exists(platform_ / "eventlog"));
    // One line of fields separated by tabs: the title, the kind, the buttons, the text and, last,
    // the answer given.
    EXPECT_EQ(read_file(platform_ / "run" / "ui.log"),
              "box\tKolvane Error\terror\tok\tMissing configuration file: " + root.string() +
                  "/kolvane.conf, exiting\tOK\n");
}

TEST_F(ConfigTest, OptionalFileNeverEndsTheProcess) {
    const fs::path root = dir_ / "install";
    set_registry_root(root.string());
    // With the option the same missing file is accepted silently, and the key reads as its
    // default, 101.
    ChildResult child = run_child(probe_program, {"--optional", "LockHashSlots"}, platform_env());
    EXPECT_EQ(child.code, 0);
    EXPECT_EQ(child.out, "LockHashSlots=101\n");
    EXPECT_TRUE(events().empty());

    // The file now exists but begins with an illegal line. With the option that line is still
    // reported, but reading goes on and 13 is taken.
    write_file(root / "kolvane.conf", "bad\nLockHashSlots = 13\n");
    child = run_child(probe_program, {"--optional", "LockHashSlots"}, platform_env());
    EXPECT_EQ(child.code, 0);
    EXPECT_EQ(child.out, "LockHashSlots=13\n");
    // The first run logged nothing, so the single entry must come from the second.
    EXPECT_EQ(event_texts(), std::vector<std::string>{root.string() + "/kolvane.conf: illegal line \"bad\""});
}

}  // namespace
