// system_row_guards_test.cpp: catalogue rows that only SYSDBA and the
// database's owner may change, whatever request writes them.
#include "engine/entry/ddl/system_row_guards.h"

#include "engine/entry/ddl/ddl_requests.h"
#include "tests/engine/entry/ddl/ddl_fixture.h"

namespace Kolvane::test {
namespace {

// Checks which direct catalogue changes are refused to an ordinary user but allowed to the
// database's owner and to SYSDBA. The fixture stores a table of BOB's, a table that names a
// security class, and classes that no relation row names. Each test then switches identity with
// as_user and stores, erases or modifies rows, comparing the returned status with the code
// expected for that user. The refusals are tested beside the plain stores and the erase that BOB
// may still make, so a guard that is too strict fails here as well as one that is too loose.
struct Who {
    const char* name;
    uint16_t flags;
    QEL_STATUS code;  // of a guarded change
};
// The order matters to the last test: the refused user comes first, while the rows are still
// untouched, and SYSDBA comes last, so its value is the one left behind.
const Who kWho[] = {
    {"BOB", 0, qel_adm_task_denied},
    {"OWNER", USR_owner, 0},
    {"SYSDBA", USR_sysdba, 0},
};

class SystemRowGuardsTest : public DdlTest {
protected:
    SystemRowGuardsTest() {
        // T: Bob's table, without a class (everyone controls it); N: a
        // table whose class SCL_NAMED exists; SCL_FREE is named by nothing.
        EXPECT_EQ(put_row("RDB$RELATIONS", {{"RDB$RELATION_NAME", "T"}, {"RDB$OWNER_NAME", "BOB"}}), 0)
            << status_text();
        for (const char* name : {"SCL_NAMED", "SCL_FREE", "SCL_FREE2", "SCL_FREE3"})
            EXPECT_EQ(put_row("RDB$SECURITY_CLASSES", {{"RDB$SECURITY_CLASS", name}}), 0) << status_text();
        EXPECT_EQ(
            put_row("RDB$RELATIONS",
                    {{"RDB$RELATION_NAME", "N"}, {"RDB$OWNER_NAME", "SYSDBA"}, {"RDB$SECURITY_CLASS", "SCL_NAMED"}}),
            0)
            << status_text();
    }

    // Changes the rows of relation whose key equals value: erase, or set
    // field to text -> 0 or the primary code.
    QEL_STATUS change_rows(const DdlRequest& request, std::string_view value,
                           std::optional<std::string> text = std::nullopt) {
        TransactionRecord* transaction = harness_.start();
        const QEL_STATUS code = error_of([&] {
            // The query lives inside the lambda, so it is destroyed before the transaction is
            // rolled back or committed below, also when an error ends the loop early.
            DdlQuery query(context(), transaction, request);
            // An empty value means the request has no key to fill, as with RDB$DATABASE, and the
            // loop then visits the rows without a filter.
            if (!value.empty())
                query.set_text(0, value);
            // When no row matches, the loop body never runs and the result is 0, the same as for a
            // permitted change. A caller that wants to test a guard must make sure the row exists.
            while (query.next()) {
                if (text) {
                    const CatalogueValue values[] = {*text};
                    META_answer_row_values(query, values);
                } else {
                    META_answer_row(query, RowAnswer::erase);
                }
            }
        });
        error_of([&] {
            if (code)
                TRN_rollback(context(), transaction, false);
            else
                TRN_commit(context(), transaction, false);
        });
        return code;
    }
    QEL_STATUS erase_class(std::string_view name) {
        // Static, so the request is built once and shared by later calls; only the key value
        // changes between them.
        static const DdlRequest classes(
            {{"RDB$SECURITY_CLASSES"}, {{0, "RDB$SECURITY_CLASS"}}, {}, {{0, "RDB$SECURITY_CLASS"}}, {}, true});
        return change_rows(classes, name);
    }
    QEL_STATUS set_database_class(std::string_view name) {
        static const DdlRequest database(
            {{"RDB$DATABASE"}, {}, {}, {{0, "RDB$SECURITY_CLASS"}}, {}, true, {{0, "RDB$SECURITY_CLASS"}}});
        return change_rows(database, {}, std::string(name));
    }
};

// Hand-written stores into the guarded relations, by each kind of user.
TEST_F(SystemRowGuardsTest, GuardedStoresNeedSysdbaOrTheOwner) {
    using Row = std::vector<std::pair<std::string, FieldValue>>;
    // The row is a function of the user's name because the permitted users' rows are committed and
    // stay, so a fixed key would meet the previous user's row.
    struct Case {
        const char* relation;
        std::function<Row(const std::string&)> row;  // of a name unique to the user
    };
    const Case cases[] = {
        {"RDB$FUNCTIONS",
         [](const std::string& n) {
             return Row{{"RDB$FUNCTION_NAME", "F_" + n}, {"RDB$MODULE_NAME", "lib"}, {"RDB$ENTRYPOINT", "entry"}};
         }},
        {"RDB$FUNCTION_ARGUMENTS",
         [](const std::string& n) {
             return Row{{"RDB$FUNCTION_NAME", "F_" + n}, {"RDB$ARGUMENT_POSITION", 1}};
         }},
        {"RDB$FILTERS",
         [](const std::string& n) {
             // The name's length keeps the number distinct too: BOB gives 103, OWNER 105 and
             // SYSDBA 106. A new user in kWho needs a name of another length, here and for the
             // procedure ids below.
             return Row{{"RDB$FUNCTION_NAME", "FL_" + n},
                        {"RDB$INPUT_SUB_TYPE", 100 + static_cast<int32_t>(n.size())},
                        {"RDB$OUTPUT_SUB_TYPE", 1},
                        {"RDB$MODULE_NAME", "lib"},
                        {"RDB$ENTRYPOINT", "entry"}};
         }},
        {"RDB$FILES",
         [](const std::string& n) {
             return Row{{"RDB$FILE_NAME", "/nowhere/" + n}, {"RDB$FILE_START", 1000}};
         }},
        {"RDB$LOG_FILES",
         [](const std::string& n) {
             return Row{{"RDB$FILE_NAME", "/nowhere/log_" + n}};
         }},
        {"RDB$SECURITY_CLASSES",
         [](const std::string& n) {
             return Row{{"RDB$SECURITY_CLASS", "SCL_" + n}};
         }},
        // A trigger that would run without permission checks.
        {"RDB$TRIGGERS",
         [](const std::string& n) {
             return Row{{"RDB$TRIGGER_NAME", "TR_" + n},
                        {"RDB$RELATION_NAME", "T"},
                        {"RDB$TRIGGER_TYPE", 1},
                        {"RDB$FLAGS", 2}};
         }},
        // Rows owned by another user.
        {"RDB$RELATIONS",
         [](const std::string& n) {
             return Row{{"RDB$RELATION_NAME", "R_" + n}, {"RDB$OWNER_NAME", "SOMEONE"}};
         }},
        {"RDB$PROCEDURES",
         [](const std::string& n) {
             return Row{{"RDB$PROCEDURE_NAME", "P_" + n},
                        {"RDB$PROCEDURE_ID", static_cast<int32_t>(n.size())},
                        {"RDB$OWNER_NAME", "SOMEONE"}};
         }},
    };
    for (const Who& who : kWho) {
        as_user(who.name, who.flags);
        for (const Case& c : cases) {
            const Row row = c.row(who.name);
            EXPECT_EQ(put_row(c.relation, row), who.code)
                << who.name << " into " << c.relation << ": " << status_text();
            // Reads the row back by its first column, so a refusal must also leave nothing stored.
            // Each case must therefore put a text column that identifies the row first; std::get
            // throws if that value is not a string.
            EXPECT_EQ(select(c.relation, {row[0].first}, row[0].first, std::get<std::string>(row[0].second)).size(),
                      who.code ? 0u : 1u)
                << who.name << " into " << c.relation;
        }
    }
}

// The counterpart of the refused stores: the trigger differs from the guarded one in RDB$FLAGS, 1
// instead of 2, and the relations name BOB or nobody as owner instead of SOMEONE.
TEST_F(SystemRowGuardsTest, WhatAnOrdinaryUserStillMay) {
    as_user("BOB");
    // His own triggers, relations and procedures.
    EXPECT_EQ(
        put_row(
            "RDB$TRIGGERS",
            {{"RDB$TRIGGER_NAME", "TR_PLAIN"}, {"RDB$RELATION_NAME", "T"}, {"RDB$TRIGGER_TYPE", 1}, {"RDB$FLAGS", 1}}),
        0)
        << status_text();
    EXPECT_EQ(put_row("RDB$RELATIONS", {{"RDB$RELATION_NAME", "MINE"}, {"RDB$OWNER_NAME", "BOB"}}), 0) << status_text();
    EXPECT_EQ(put_row("RDB$RELATIONS", {{"RDB$RELATION_NAME", "UNOWNED"}}), 0) << status_text();
    // The erase of a class that nothing names.
    EXPECT_EQ(erase_class("SCL_FREE"), 0) << status_text();
    EXPECT_EQ(select("RDB$SECURITY_CLASSES", {"RDB$SECURITY_CLASS"}, "RDB$SECURITY_CLASS", "SCL_FREE"), Rows{});
}

TEST_F(SystemRowGuardsTest, ANamedClassAndTheDatabasesClassStayWithTheAdministrators) {
    for (const Who& who : kWho) {
        as_user(who.name, who.flags);
        EXPECT_EQ(erase_class("SCL_NAMED"), who.code) << who.name << ": " << status_text();
        if (!who.code) {
            // Puts the class back after a permitted erase. Otherwise SYSDBA, following OWNER,
            // would find no row to erase and get 0 without the guard being tried.
            ASSERT_EQ(put_row("RDB$SECURITY_CLASSES", {{"RDB$SECURITY_CLASS", "SCL_NAMED"}}), 0) << status_text();
        }
        EXPECT_EQ(set_database_class(std::string("SCL_DB_") + who.name), who.code) << who.name << ": " << status_text();
    }
    // BOB's change is refused, OWNER's writes SCL_DB_OWNER and SYSDBA's replaces it, so one row
    // with SYSDBA's value remains.
    EXPECT_EQ(select("RDB$DATABASE", {"RDB$SECURITY_CLASS"}), (Rows{{"SCL_DB_SYSDBA"}}));
}

}  // namespace
}  // namespace Kolvane::test
