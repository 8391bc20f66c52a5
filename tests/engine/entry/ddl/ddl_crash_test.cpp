// ddl_crash_test.cpp: a child process runs data definition (tables made,
// altered, indexed and dropped, secondary files added), each statement committed,
// and is killed with SIGKILL part-way; the database, opened again with a
// full validation, must have every committed table with its pages and
// formats, none of the dropped ones, and no page the walk cannot account for.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cstdarg>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "engine/entry/attach/transaction_entries.h"
#include "engine/entry/ddl/ddl_entry.h"
#include "engine/requests/catalogue/internal_requests.h"
#include "engine/storage/changes/transaction_end.h"
#include "engine/storage/transactions/transaction.h"
#include "engine/storage/validation/validation.h"
#include "tests/engine/entry/attach/attach_fixture.h"
#include "tests/engine/entry/ddl/ddl_fixture.h"
#include "tests/support/child_process.h"

namespace Kolvane::test {
namespace {

constexpr const char* kDatabase = "ddl.kdb";

// One step of the workload, the same in every run: table T<n> is made,
// gets a second column and an index I<n> on its first, the table before
// it is dropped every other step, and every third step adds a secondary
// file.
struct Step {
    std::string what;  // "create", "alter", "index", "drop" or "file"
    std::string name;  // the table or the file
    Dyn dyn;
};

std::vector<Step> steps_of(int n, const std::string& root) {
    const std::string table = "T" + std::to_string(n);
    std::vector<Step> steps;
    Dyn create;
    create.begin()
        .verb(vtd__dyn_def_rel, table)
        .number(vtd__dyn_rel_sql_protection, 1)
        .verb(vtd__dyn_def_sql_fld, "A")
        .number(vtd__dyn_fld_type, 8)
        .end()
        .end()
        .end();
    steps.push_back({"create", table, create});
    Dyn alter;
    alter.begin().verb(vtd__dyn_mod_rel, table).verb(vtd__dyn_def_sql_fld, "B").number(vtd__dyn_fld_type, 8).end();
    alter.end().end();
    steps.push_back({"alter", table, alter});
    Dyn index;
    index.verb(vtd__dyn_def_idx, "I" + std::to_string(n)).verb(vtd__dyn_rel_name, table);
    index.verb(vtd__dyn_fld_name, "A").end();
    steps.push_back({"index", "I" + std::to_string(n), index});
    if (n % 2 == 0) {
        const std::string before = "T" + std::to_string(n - 1);
        steps.push_back({"drop", before, Dyn().verb(vtd__dyn_delete_rel, before).end()});
    }
    if (n % 3 == 0) {
        const std::string file = root + "f" + std::to_string(n) + ".kdb";
        Dyn add;
        add.code(vtd__dyn_mod_database).verb(vtd__dyn_def_file, file).number(vtd__dyn_file_length, 50).end().end();
        steps.push_back({"file", file, add});
    }
    return steps;
}

class DdlCrash : public AttachTest {
protected:
    QEL_STATUS run_committed(EngineHandle db, const Dyn& dyn) {
        EngineHandle transaction = 0;
        if (const QEL_STATUS code = ENG_start_transaction(status(), &transaction, 1, &db, 0, nullptr))
            return code;
        const std::vector<uint8_t> bytes = dyn.bytes();
        if (const QEL_STATUS code =
                ENG_ddl(status(), db, transaction, static_cast<uint16_t>(bytes.size()), bytes.data())) {
            ENG_rollback_transaction(status(), &transaction);
            return code;
        }
        return ENG_commit_transaction(status(), &transaction);
    }

    // The rows of a query over the catalogue (every column a number but
    // RDB$FILE_NAME; null as kNull), read in a transaction of its own; a
    // key is a number when its field is RDB$RELATION_ID.
    Rows query(EngineContext* context, const CatalogueQuerySpec& spec, const std::vector<std::string>& keys) {
        const std::vector<uint8_t> blr = META_build_query_blr(spec);
        TransactionRecord* reader = TRN_start(context, 0, nullptr);
        Rows rows;
        {
            InternalQuery q(context, RequestCacheKind::internal, InternalQuery::kUncachedSlot, blr, reader);
            for (uint16_t i = 0; i < keys.size(); ++i) {
                if (std::string_view(spec.keys[i].field) == "RDB$RELATION_ID")
                    q.set_number(i, std::stoi(keys[i]));
                else
                    q.set_text(i, keys[i]);
            }
            while (q.next()) {
                std::vector<std::string> row;
                for (uint16_t c = 0; c < spec.columns.size(); ++c)
                    row.push_back(q.null(c) ? kNull : std::to_string(q.number(c)));
                rows.push_back(row);
            }
        }
        TRN_commit(context, reader, false);
        return rows;
    }

    // {relation id, format, formats stored, pages listed} of a table; empty
    // when it has no RDB$RELATIONS row.
    std::vector<std::string> table_state(EngineContext* context, const std::string& name) {
        const Rows relation = query(
            context, {{"RDB$RELATIONS"}, {{0, "RDB$RELATION_NAME"}}, {}, {{0, "RDB$RELATION_ID"}, {0, "RDB$FORMAT"}}},
            {name});
        if (relation.empty())
            return {};
        const std::string id = relation[0][0];
        const Rows formats = query(context, {{"RDB$FORMATS"}, {{0, "RDB$RELATION_ID"}}, {}, {{0, "RDB$FORMAT"}}}, {id});
        const Rows pages =
            query(context, {{"RDB$PAGES"}, {{0, "RDB$RELATION_ID"}}, {}, {{0, "RDB$PAGE_NUMBER"}}}, {id});
        return {id, relation[0][1], std::to_string(formats.size()), std::to_string(pages.size())};
    }

    // What the reopened database must hold after a round: every page
    // accounted for, each table as the reports left it (a table whose step
    // was cut short may be there or not, but whole when it is), each
    // committed file chained in.
    void check_reopened(EngineContext* context, const std::map<std::string, std::string>& tables,
                        const std::vector<std::string>& indices, const std::vector<std::string>& files, int round) {
        // Pages a killed statement had taken and not yet linked are orphans:
        // lost space that a mending walk gives back, never damage.  Every
        // other finding is a fault.
        std::string faults;
        uint32_t count_without_orphans = 0;
        for (int n = 0; n < kValidMessageCount; ++n) {
            const auto message = static_cast<ValidMessage>(n);
            const uint32_t count = VALID_message_count(context->attachment, message);
            if (!count || message == ValidMessage::orphan)
                continue;
            count_without_orphans += count;
            faults += std::to_string(count) + " x \"" + VALID_message_text(message) + "\"\n";
        }
        EXPECT_EQ(count_without_orphans, 0u) << "round " << round << ":\n" << faults;
        for (const auto& [name, state] : tables) {
            const std::vector<std::string> found = table_state(context, name);
            if (state == "dropped") {
                EXPECT_TRUE(found.empty()) << name << " round " << round;
                continue;
            }
            if (state == "live") {
                EXPECT_FALSE(found.empty()) << name << " round " << round;
            }
            if (found.empty())
                continue;
            EXPECT_NE(found[1], "0") << name << " has a format, round " << round;
            EXPECT_NE(found[2], "0") << name << " has its formats stored, round " << round;
            EXPECT_NE(found[3], "0") << name << " has its pages, round " << round;
        }
        // A committed index is built (it has its id) unless its table went.
        for (const std::string& index : indices) {
            const Rows row =
                query(context, {{"RDB$INDICES"}, {{0, "RDB$INDEX_NAME"}}, {}, {{0, "RDB$INDEX_ID"}}}, {index});
            const auto table = tables.find("T" + index.substr(1));
            if (table != tables.end() && table->second == "dropped") {
                EXPECT_TRUE(row.empty()) << index << " went with its table, round " << round;
                continue;
            }
            if (table != tables.end() && table->second == "either" && row.empty())
                continue;
            ASSERT_EQ(row.size(), 1u) << index << " round " << round;
            EXPECT_NE(row[0][0], kNull) << index << " is built, round " << round;
        }
        for (const std::string& file : files) {
            const Rows row =
                query(context, {{"RDB$FILES"}, {{0, "RDB$FILE_NAME"}}, {}, {{0, "RDB$FILE_SEQUENCE"}}}, {file});
            ASSERT_EQ(row.size(), 1u) << file;
            EXPECT_NE(row[0][0], kNull) << file << " is chained in";
        }
    }
};

// The child: runs the steps from 1 on, saying "next <what> <name>" before
// each and "done" once it has committed.
TEST_F(DdlCrash, DISABLED_Child) {
    if (!child_open_pipes())
        GTEST_SKIP();
    EngineHandle db = 0;
    if (attach(kDatabase, Dpb().sysdba(), &db)) {
        child_reply("failed " + status_text());
        return;
    }
    child_reply("ready");
    std::string line;
    if (!child_read_command(line))
        return;
    const int first = std::atoi(line.c_str());
    for (int n = first;; ++n) {
        for (const Step& step : steps_of(n, root())) {
            child_reply("next " + step.what + " " + step.name);
            if (const QEL_STATUS code = run_committed(db, step.dyn)) {
                // The table a killed round did not make cannot be dropped.
                if (step.what == "drop") {
                    child_reply("skipped");
                    continue;
                }
                child_reply("failed " + std::to_string(code));
                return;
            }
            child_reply("done");
        }
    }
}

TEST_F(DdlCrash, AKilledWorkloadReopensWithCatalogueAndPagesInStep) {
    EngineHandle db = 0;
    ASSERT_EQ(create(kDatabase, Dpb().sysdba(), &db), 0) << status_text();
    ASSERT_EQ(detach(&db), 0) << status_text();

    std::mt19937 random(std::random_device{}());
    // What the reports say of each table: "live", "dropped", or, for the
    // step under way at the kill, "either" (the create or drop may or may
    // not have committed).
    std::map<std::string, std::string> tables;
    std::vector<std::string> indices;
    std::vector<std::string> files;
    int next_step = 1;
    for (int round = 0; round < 3; ++round) {
        {
            ChildProcess child("DdlCrash.DISABLED_Child", {{"KO_ATTACH_ROOT", root()}});
            ASSERT_EQ(child.read_line(), "ready");
            child.send(std::to_string(next_step));
            const int reports = 4 + static_cast<int>(random() % 12);
            std::string what, name;
            // Takes one report into what the database must hold.
            const auto take = [&](const std::string& line) {
                if (line.rfind("next ", 0) == 0) {
                    const size_t space = line.find(' ', 5);
                    what = line.substr(5, space - 5);
                    name = line.substr(space + 1);
                    if (what == "create" || what == "drop")
                        tables[name] = "either";
                    // A step cut short is not made again: the next round
                    // goes on from the number after it.
                    if (what == "create")
                        next_step = std::stoi(name.substr(1)) + 1;
                    return;
                }
                if (line == "skipped") {
                    what.clear();
                    return;
                }
                if (what == "create") {
                    tables[name] = "live";
                } else if (what == "drop") {
                    tables[name] = "dropped";
                } else if (what == "index") {
                    indices.push_back(name);
                } else if (what == "file") {
                    files.push_back(name);
                }
                what.clear();
            };
            for (int i = 0; i < reports; ++i) {
                const std::string line = child.read_line();
                ASSERT_FALSE(line.empty()) << "round " << round;
                ASSERT_NE(line.rfind("failed", 0), 0u) << line;
                take(line);
            }
            const int wait_status = child.kill_now();
            EXPECT_TRUE(WIFSIGNALED(wait_status) && WTERMSIG(wait_status) == SIGKILL);
            // The child runs ahead of the reader: what it reported before
            // the kill and was not read yet is still in the pipe.
            for (std::string line = child.read_line(1000); !line.empty(); line = child.read_line(1000)) {
                ASSERT_NE(line.rfind("failed", 0), 0u) << line;
                take(line);
            }
        }

        // Reopened with a full walk that changes nothing: every page is
        // accounted for.
        ASSERT_EQ(attach(kDatabase, Dpb().sysdba().number(qel_dpb_verify, kValidFull | kValidNoUpdate, 2), &db), 0)
            << "round " << round << ": " << status_text();
        EXPECT_EQ(
            in_attachment(db, [&](EngineContext* context) { check_reopened(context, tables, indices, files, round); }),
            0)
            << status_text();
        ASSERT_EQ(detach(&db), 0) << status_text();
    }
    EXPECT_FALSE(tables.empty());
}

}  // namespace
}  // namespace Kolvane::test
