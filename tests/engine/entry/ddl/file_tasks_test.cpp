// file_tasks_test.cpp: what commit does with secondary file, shadow and log
// file rows: files appended where their set ends, a shadow made from rows
// in order of their starts, refused names, files that exist left alone, a
// failed commit that takes back the shadow it made, retries that chain no
// file twice, and dropped shadows whose file goes only after the commit.
#include "engine/entry/ddl/file_tasks.h"

#include <filesystem>
#include <string>
#include <vector>

#include "common/config/config.h"
#include "common/config/directory_list.h"
#include "common/memory/scope_guard.h"
#include "engine/entry/ddl/shadow_tasks.h"
#include "engine/storage/pages/database_file.h"
#include "engine/storage/shadows/shadow_set.h"
#include "tests/engine/entry/ddl/ddl_fixture.h"
#include "tests/support/scratch.h"

namespace Kolvane::test {
namespace {

class FileTasksTest : public DdlTest {
protected:
    FileTasksTest() {
        use_file_tasks(true);
        // The fixture's second attachment is idle: as a shut one it does not
        // hold up exclusive use of the database.
        harness_.other()->flags |= ATT_shut;
    }
    ~FileTasksTest() override {
        harness_.other()->flags &= ~ATT_shut;
        if (!original_conf_.empty())
            set_access_rule("");
    }

    std::string scratch(const std::string& name) { return harness_.cache.harness.path(name); }
    static bool exists(const std::string& path) { return std::filesystem::exists(path); }

    // Only files under folder may be databases from now on ("" restores
    // the configuration the test started with).
    void set_access_rule(const std::string& folder) {
        const std::string conf = scratch("kolvane.conf");
        if (original_conf_.empty())
            original_conf_ = read_file(conf) + "\n";
        write_file(conf,
                   folder.empty() ? original_conf_ : original_conf_ + "DatabaseAccess = Restrict " + folder + "\n");
        CONF_reload_for_tests(conf.c_str());
        DatabaseDirectoryList::instance().drop_entries();
    }

    static Dyn secondary_file(const std::string& name, int32_t start = -1, int32_t length = -1) {
        Dyn dyn;
        dyn.code(vtd__dyn_mod_database).verb(vtd__dyn_def_file, name);
        if (start >= 0)
            dyn.number(vtd__dyn_file_start, static_cast<uint32_t>(start));
        if (length >= 0)
            dyn.number(vtd__dyn_file_length, static_cast<uint32_t>(length));
        dyn.end().end();
        return dyn;
    }
    // A shadow of files {name, start (-1: none)}.
    static Dyn shadow(uint32_t number, const std::vector<std::pair<std::string, int32_t>>& files) {
        Dyn dyn;
        dyn.number(vtd__dyn_def_shadow, number);
        for (const auto& [name, start] : files) {
            dyn.verb(vtd__dyn_def_file, name);
            if (start >= 0)
                dyn.number(vtd__dyn_file_start, static_cast<uint32_t>(start));
            dyn.end();
        }
        dyn.end();
        return dyn;
    }
    static Dyn log_file(const std::string& name) {
        return Dyn().code(vtd__dyn_mod_database).verb(vtd__dyn_def_log_file, name).end().end();
    }
    static Dyn drop_shadow(uint32_t number) { return Dyn().number(vtd__dyn_delete_shadow, number).end(); }

    // {start, length, sequence, flags} of the row of file name.
    Rows file_row(const std::string& name) {
        return select("RDB$FILES", {"RDB$FILE_START", "RDB$FILE_LENGTH", "RDB$FILE_SEQUENCE", "RDB$FILE_FLAGS"},
                      "RDB$FILE_NAME", name);
    }

    // The files of the database's chain after the primary one.
    std::vector<std::string> secondary_files() {
        std::vector<std::string> names;
        for (const DatabaseFile* file = db()->file->next; file; file = file->next)
            names.emplace_back(file->name, file->name_length);
        return names;
    }

    // Runs dyn in a transaction and commits it -> the commit's primary code;
    // a failed commit leaves the transaction to the caller in *left.
    QEL_STATUS commit_dyn(const Dyn& dyn, TransactionRecord** left) {
        TransactionRecord* transaction = harness_.start();
        *left = transaction;
        EXPECT_EQ(ddl_in(transaction, dyn), 0) << status_text();
        const QEL_STATUS code = error_of([&] { TRN_commit(context(), transaction, false); });
        if (!code)
            *left = nullptr;
        return code;
    }
    // The same, for a commit that must fail: the transaction is still
    // active (it can be rolled back) and is rolled back.
    std::vector<QEL_STATUS> failing_commit(const Dyn& dyn) {
        TransactionRecord* left = nullptr;
        if (!commit_dyn(dyn, &left)) {
            ADD_FAILURE() << "the commit succeeded";
            return {};
        }
        const std::vector<QEL_STATUS> codes = status_codes();
        EXPECT_TRUE(left->flags & TRF_DEFERRED_WORK) << "the work stays for another commit";
        EXPECT_EQ(error_of([&] { TRN_rollback(context(), left, false); }), 0) << status_text();
        return codes;
    }

private:
    std::string original_conf_;
};

TEST_F(FileTasksTest, SecondaryFilesStartWhereTheirSetEndsAndCloseTheFileBefore) {
    const std::string first = scratch("f1.kdb"), second = scratch("f2.kdb");
    ASSERT_EQ(ddl(secondary_file(first, -1, 200)), 0) << status_text();
    const Rows row = file_row(first);
    ASSERT_EQ(row.size(), 1u);
    const int32_t start = std::stoi(row[0][0]);
    EXPECT_GE(start, static_cast<int32_t>(DBIO_logical_page_count(db())) - 1) << "after the pages in use";
    EXPECT_EQ(row[0][2], "1");
    EXPECT_EQ(secondary_files(), (std::vector<std::string>{first}));
    EXPECT_TRUE(exists(first));

    // A start below the end of the set moves past the file before it,
    // which then holds exactly the pages up to the new start.
    ASSERT_EQ(ddl(secondary_file(second, 1, 10)), 0) << status_text();
    EXPECT_EQ(file_row(second), (Rows{{std::to_string(start + 200), "10", "2", "0"}}));
    EXPECT_EQ(file_row(first), (Rows{{std::to_string(start), "200", "1", "0"}}));
    EXPECT_EQ(secondary_files(), (std::vector<std::string>{first, second}));
    EXPECT_EQ(db()->file->next->next->first_page, static_cast<uint32_t>(start + 200));
}

TEST_F(FileTasksTest, AShadowIsMadeFromItsRowsInOrderOfTheirStarts) {
    const std::string a = scratch("a.shd"), b = scratch("b.shd"), c = scratch("c.shd");
    ASSERT_EQ(ddl(shadow(1, {{a, 0}, {b, 0}, {c, 500}})), 0) << status_text();
    // One of the two rows that start at 0 makes the shadow; the other is
    // passed over and keeps its values; the one at 500 follows it.
    const Rows first = file_row(a), second = file_row(b);
    const bool a_made = first == Rows{{"0", kNull, "0", "1"}};
    EXPECT_EQ(a_made ? second : first, (Rows{{"0", kNull, kNull, "0"}}));
    EXPECT_EQ(a_made ? first : second, (Rows{{"0", kNull, "0", "1"}}));
    EXPECT_EQ(exists(a), a_made);
    EXPECT_EQ(exists(b), !a_made);
    EXPECT_EQ(file_row(c), (Rows{{"500", kNull, "1", "1"}}));
    ASSERT_NE(db()->shadows, nullptr);
    EXPECT_EQ(db()->shadows->number, 1);
    EXPECT_TRUE(db()->shadows->flags & SHADOW_COMPLETE) << "the pages were copied after the run";
    ASSERT_NE(db()->shadows->file->next, nullptr);
    EXPECT_EQ(db()->shadows->file->next->first_page, 500u);
    EXPECT_TRUE(exists(c));
}

TEST_F(FileTasksTest, ARunningShadowTakesAFurtherFileRowAsItsNextFile) {
    const std::string first = scratch("a.shd"), further = scratch("b.shd");
    ASSERT_EQ(ddl(shadow(1, {{first, -1}})), 0) << status_text();
    ASSERT_EQ(put_row("RDB$FILES", {{"RDB$FILE_NAME", further}, {"RDB$SHADOW_NUMBER", 1}, {"RDB$FILE_START", 2000}}), 0)
        << status_text();
    EXPECT_EQ(file_row(further), (Rows{{"2000", kNull, "1", kNull}}));
    EXPECT_EQ(file_row(first), (Rows{{"0", "2000", "0", "1"}})) << "the file before it ends where it starts";
    ASSERT_NE(db()->shadows, nullptr);
    ASSERT_NE(db()->shadows->file->next, nullptr);
    EXPECT_EQ(db()->shadows->file->next->first_page, 2000u);
    EXPECT_TRUE(exists(further));
}

TEST_F(FileTasksTest, RefusedNamesFailTheCommitAndMakeNoFile) {
    const std::string allowed = scratch("in");
    std::filesystem::create_directory(allowed);
    struct Case {
        const char* what;
        Dyn dyn;
        std::vector<QEL_STATUS> codes;
        std::string file;  // must not appear
    };
    const std::vector<QEL_STATUS> node = {qel_no_meta_update, qel_node_name_err};
    const std::vector<QEL_STATUS> access = {qel_no_meta_update, qel_io_error};
    const std::vector<Case> cases = {
        {"secondary file on a node", secondary_file("host::" + scratch("n.kdb")), node, ""},
        {"shadow on a node", shadow(2, {{"//host" + scratch("n.shd"), -1}}), node, ""},
        {"secondary file outside the access rule", secondary_file(scratch("out.kdb")), access, scratch("out.kdb")},
        {"shadow outside the access rule", shadow(3, {{scratch("out.shd"), -1}}), access, scratch("out.shd")},
        {"log file outside the access rule", log_file(scratch("out.log")), access, scratch("out.log")},
        {"a shadow's later file outside the rule", shadow(4, {{allowed + "/s.shd", -1}, {scratch("o.shd"), 100}}),
         access, allowed + "/s.shd"},
    };
    set_access_rule(allowed);
    for (const Case& c : cases) {
        EXPECT_EQ(failing_commit(c.dyn), c.codes) << c.what << ": " << status_text();
        if (!c.file.empty()) {
            EXPECT_FALSE(exists(c.file)) << c.what;
        }
    }
    EXPECT_EQ(db()->shadows, nullptr);
    EXPECT_TRUE(secondary_files().empty());
    EXPECT_EQ(count("RDB$FILES"), 0);
}

TEST_F(FileTasksTest, LogFilesAreCheckedAndThenRefusedWithTheLogPageUntouched) {
    const std::vector<uint8_t> log_page = harness_.cache.harness.read_page(2);
    EXPECT_EQ(failing_commit(log_file(scratch("a.log"))), (std::vector<QEL_STATUS>{qel_no_meta_update, qel_wish_list}))
        << status_text();

    // With a shadow, either way round: log files refuse a shadow, a shadow
    // refuses log files.
    ASSERT_EQ(ddl(shadow(1, {{scratch("s.shd"), -1}})), 0) << status_text();
    EXPECT_EQ(failing_commit(log_file(scratch("b.log"))),
              (std::vector<QEL_STATUS>{qel_no_meta_update, qel_wal_shadow_err}));
    ASSERT_EQ(ddl(drop_shadow(1)), 0) << status_text();
    use_file_tasks(false);
    ASSERT_EQ(ddl(log_file(scratch("c.log"))), 0) << status_text();
    use_file_tasks(true);
    EXPECT_EQ(failing_commit(shadow(2, {{scratch("t.shd"), -1}})),
              (std::vector<QEL_STATUS>{qel_no_meta_update, qel_wal_shadow_err}));
    EXPECT_FALSE(exists(scratch("t.shd")));
    EXPECT_EQ(harness_.cache.harness.read_page(2), log_page);
}

TEST_F(FileTasksTest, AFileThatExistsIsNeverWrittenOver) {
    struct Case {
        const char* what;
        std::string file;
        Dyn dyn;
    };
    const std::vector<Case> cases = {
        {"secondary file", scratch("old.kdb"), secondary_file(scratch("old.kdb"))},
        {"shadow", scratch("old.shd"), shadow(1, {{scratch("old.shd"), -1}})},
        {"a shadow's later file", scratch("old2.shd"),
         shadow(2, {{scratch("new.shd"), -1}, {scratch("old2.shd"), 90}})},
    };
    for (const Case& c : cases) {
        write_file(c.file, "not a database file");
        EXPECT_FALSE(failing_commit(c.dyn).empty()) << c.what;
        EXPECT_EQ(read_file(c.file), "not a database file") << c.what;
    }
    EXPECT_FALSE(exists(scratch("new.shd"))) << "the shadow made before the refusal is taken back";
    EXPECT_EQ(db()->shadows, nullptr);
    EXPECT_TRUE(secondary_files().empty());
}

TEST_F(FileTasksTest, AFailedCommitTakesItsShadowBackAndARetryMakesItOnce) {
    const std::string a = scratch("a.shd"), b = scratch("b.shd");
    install_failing_task();
    TransactionRecord* transaction = harness_.start();
    ASSERT_EQ(ddl_in(transaction, shadow(1, {{a, -1}, {b, 300}})), 0) << status_text();
    DEFER_queue_named_work(transaction, kFailingWork, "FAIL", 0);
    EXPECT_EQ(error_of([&] { TRN_commit(context(), transaction, false); }), qel_no_meta_update);
    EXPECT_FALSE(exists(a));
    EXPECT_FALSE(exists(b));
    EXPECT_EQ(db()->shadows, nullptr);

    use_file_tasks(true);
    ASSERT_EQ(error_of([&] { TRN_commit(context(), transaction, false); }), 0) << status_text();
    EXPECT_TRUE(exists(a));
    EXPECT_TRUE(exists(b));
    ASSERT_NE(db()->shadows, nullptr);
    EXPECT_EQ(db()->shadows->next, nullptr);
    ASSERT_NE(db()->shadows->file->next, nullptr);
    EXPECT_EQ(db()->shadows->file->next->next, nullptr);
    EXPECT_EQ(file_row(a), (Rows{{"0", kNull, "0", "1"}}));
    EXPECT_EQ(file_row(b), (Rows{{"300", kNull, "1", "1"}}));
}

TEST_F(FileTasksTest, ARetriedCommitChainsASecondaryFileOnce) {
    const std::string file = scratch("f.kdb");
    install_failing_task();
    TransactionRecord* transaction = harness_.start();
    ASSERT_EQ(ddl_in(transaction, secondary_file(file, -1, 50)), 0) << status_text();
    DEFER_queue_named_work(transaction, kFailingWork, "FAIL", 0);
    EXPECT_EQ(error_of([&] { TRN_commit(context(), transaction, false); }), qel_no_meta_update);
    // Chained into the database, the file stays for the retry.
    EXPECT_EQ(secondary_files(), (std::vector<std::string>{file}));

    use_file_tasks(true);
    ASSERT_EQ(error_of([&] { TRN_commit(context(), transaction, false); }), 0) << status_text();
    EXPECT_EQ(secondary_files(), (std::vector<std::string>{file}));
    const Rows row = file_row(file);
    ASSERT_EQ(row.size(), 1u);
    EXPECT_EQ(std::stoul(row[0][0]), db()->file->next->first_page);
    EXPECT_EQ(row[0][2], "1");
}

TEST_F(FileTasksTest, ACacheFileRowAddsNoFile) {
    const std::string cache = scratch("k.cache");
    ASSERT_EQ(ddl(Dyn().code(vtd__dyn_mod_database).verb(vtd__dyn_def_cache_file, cache).end().end()), 0)
        << status_text();
    EXPECT_TRUE(secondary_files().empty());
    EXPECT_FALSE(exists(cache));
}

TEST_F(FileTasksTest, ADroppedShadowsFileGoesOnlyAfterTheCommit) {
    const std::string file = scratch("s.shd");
    ASSERT_EQ(ddl(shadow(1, {{file, -1}})), 0) << status_text();
    ASSERT_TRUE(exists(file));

    // Rolled back, the drop leaves the file and the rows.
    TransactionRecord* transaction = harness_.start();
    ASSERT_EQ(ddl_in(transaction, drop_shadow(1)), 0) << status_text();
    ASSERT_EQ(error_of([&] { TRN_rollback(context(), transaction, false); }), 0) << status_text();
    EXPECT_TRUE(exists(file));
    EXPECT_EQ(count("RDB$FILES"), 1);

    // Committed, the work runs before the file goes; then it is gone.
    transaction = harness_.start();
    ASSERT_EQ(ddl_in(transaction, drop_shadow(1)), 0) << status_text();
    ASSERT_EQ(error_of([&] { DEFER_run_work(context(), transaction); }), 0) << status_text();
    EXPECT_TRUE(exists(file)) << "still there until the commit is done";
    ASSERT_EQ(error_of([&] { TRN_commit(context(), transaction, false); }), 0) << status_text();
    EXPECT_FALSE(exists(file));
    EXPECT_EQ(count("RDB$FILES"), 0);
}

TEST_F(FileTasksTest, ADroppedShadowRowNamingAnotherFileDeletesNothing) {
    // A row of shadow 7 that no running shadow has open: stored inactive,
    // it made no shadow, and its name is some other file's.
    const std::string other = scratch("other.kdb");
    write_file(other, "someone else's");
    ASSERT_EQ(put_row("RDB$FILES", {{"RDB$FILE_NAME", other}, {"RDB$SHADOW_NUMBER", 7}, {"RDB$FILE_FLAGS", 2}}), 0)
        << status_text();
    ASSERT_EQ(ddl(drop_shadow(7)), 0) << status_text();
    EXPECT_EQ(count("RDB$FILES"), 0);
    EXPECT_EQ(read_file(other), "someone else's");
}

}  // namespace
}  // namespace Kolvane::test
