// ddl_objects_test.cpp: the DYN strings of database files, shadows,
// indices, exceptions, filters and grants, byte for byte, and the
// definitions generation refuses.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/errors/exceptions.h"
#include "tests/sql/generate/generate_fixture.h"
#include "tests/support/dyn_builder.h"

namespace Kolvane::test {
namespace {

// Builds the expected DYN string of each statement by hand, generates the real one from the SQL
// text and compares the two as lists of decimal bytes. The order of the builder calls in a case is
// the order the clauses must have in the string, and each clause that is opened needs its own
// end() where the format asks for one. The small helpers write the clauses that recur, while
// dyn_of() returns either the generated bytes or the status clusters of a refusal. The tests stop
// at generation: no string is handed to the engine.
constexpr uint8_t kConditionalFile = 130;
// Used as the grantee code for GROUP STAFF in the grants test, where the other grantees use
// vtd__dyn_grant_ codes.
constexpr uint8_t kUserGroup = 205;

// Number operands as generation writes them: 2 bytes, or 4 for a long.
Dyn& short_number(Dyn& dyn, uint8_t code, uint32_t value) { return dyn.number(code, value, 2); }
// The width is part of the expected bytes, so the right value written with the wrong helper still
// fails the comparison.
Dyn& long_number(Dyn& dyn, uint8_t code, uint32_t value) { return dyn.number(code, value, 4); }

// A file clause: the name, its start and length, end.
Dyn& file(Dyn& dyn, std::string_view name, uint32_t start, uint32_t length) {
    // Start and length are both written even when they are 0, which is how a file without a LENGTH
    // appears. The closing end() belongs to the file, not to the statement around it.
    dyn.verb(vtd__dyn_def_file, name);
    long_number(dyn, vtd__dyn_file_start, start);
    long_number(dyn, vtd__dyn_file_length, length);
    return dyn.end();
}

// One privilege verb of a grant: letters, the table T, the grantee.
Dyn& privilege(Dyn& dyn, uint8_t verb, std::string_view letters, uint8_t grantee_code, std::string_view grantee,
               std::string_view column = {}, bool option = false) {
    // The order is fixed: letters, table, grantee, then the optional column and option, then end.
    // Grants on a procedure or a role name their object with another code and are therefore built
    // by hand.
    dyn.verb(verb, letters).verb(vtd__dyn_rel_name, "T").verb(grantee_code, grantee);
    // A privilege on the whole table has no column clause at all, not one with an empty name.
    if (!column.empty())
        dyn.verb(vtd__dyn_fld_name, column);
    // Written only when the option is given; without it the clause is absent, not 0.
    if (option)
        short_number(dyn, vtd__dyn_grant_options, 1);
    return dyn.end();
}

class DdlObjectsTest : public GenerateTest {
protected:
    // The DYN string of a statement, or "ERROR[...]" when generation
    // refuses it.
    std::string dyn_of(std::string_view text, bool old_structure = false) {
        // Clears what an earlier refusal in the same test has posted, so that the error text
        // belongs to this statement alone.
        for (QEL_STATUS& word : status_)
            word = 0;
        std::vector<uint8_t> bytes;
        try {
            // All statements here are read in dialect 3; only the database structure varies.
            generate(text, 3, &bytes, old_structure);
        } catch (const status_exception&) {
            return "ERROR[" + status_clusters(status_) + "]";
        }
        return listed(bytes);
    }
    // Used for both the expected and the generated string, so a failure prints two lists that can
    // be compared number by number.
    static std::string listed(const std::vector<uint8_t>& bytes) {
        std::string out;
        for (const uint8_t byte : bytes)
            out += (out.empty() ? "" : " ") + std::to_string(byte);
        return out;
    }
};

TEST_F(DdlObjectsTest, DatabaseFilesStartAfterTheFilesBeforeThem) {
    struct Case {
        const char* sql;
        Dyn dyn;
    };
    std::vector<Case> cases;
    {
        // After the primary file's 1000 pages; a STARTING inside the file
        // before moves to its end.
        Dyn dyn;
        dyn.code(vtd__dyn_mod_database);
        // The first added file starts one past the primary file's length, 1000 + 1 = 1001. It
        // holds 500 pages, so the next free page is 1501, and that replaces the requested 1200.
        file(dyn, "x.kd2", 1001, 500);
        file(dyn, "x.kd3", 1501, 0);
        dyn.verb(vtd__dyn_fld_character_set_name, "ISO8859_1");
        cases.push_back({"CREATE DATABASE 'x.kdb' LENGTH 1000 PAGES FILE 'x.kd2' LENGTH 500 "
                         "FILE 'x.kd3' STARTING AT 1200 DEFAULT CHARACTER SET ISO8859_1",
                         dyn.end()});
    }
    {
        Dyn dyn;
        dyn.code(vtd__dyn_mod_database);
        // A primary file without a LENGTH counts as 0 pages, so the next file starts at 1; its own
        // missing length is written as 0.
        file(dyn, "a.kd2", 1, 0);
        cases.push_back({"CREATE DATABASE 'x.kdb' FILE 'a.kd2'", dyn.end()});
    }
    {
        // ALTER DATABASE counts from page 0; DROP LOGFILE goes first.
        Dyn dyn;
        // In the SQL text DROP LOGFILE stands between two ADD FILE clauses, yet its code is
        // expected ahead of all the files.
        dyn.code(vtd__dyn_mod_database).code(vtd__dyn_drop_log);
        // The first file covers 100 + 400, so the second, also asked to start at 100, moves to
        // 500. That one ends at 500 + 20 = 520, below 900, so the third keeps the start it asked
        // for.
        file(dyn, "a.kd2", 100, 400);
        file(dyn, "b.kd3", 500, 20);
        file(dyn, "c.kd4", 900, 0);
        cases.push_back({"ALTER DATABASE ADD FILE 'a.kd2' STARTING AT 100 LENGTH 400 "
                         "ADD FILE 'b.kd3' STARTING AT 100 LENGTH 20 DROP LOGFILE ADD FILE 'c.kd4' STARTING 900",
                         dyn.end()});
    }
    {
        // Log clauses are written for the engine to judge.
        Dyn dyn;
        dyn.code(vtd__dyn_mod_database).verb(vtd__dyn_def_log_file, "db.log");
        long_number(dyn, vtd__dyn_file_length, 200);
        // Sequence and partitions are written as 0 although the statement mentions neither.
        short_number(dyn, vtd__dyn_log_file_sequence, 0);
        short_number(dyn, vtd__dyn_log_file_partitions, 0);
        // Closes the log file, so the two settings after it belong to the database clause.
        dyn.end();
        short_number(dyn, vtd__dyn_log_num_of_buffers, 4);
        long_number(dyn, vtd__dyn_log_check_point_length, 1000);
        cases.push_back({"ALTER DATABASE ADD LOGFILE 'db.log' SIZE 200 SET NUM_LOG_BUFFERS = 4 "
                         "SET CHECK_POINT_LENGTH 1000",
                         dyn.end()});
    }
    {
        Dyn dyn;
        // The files of a list are numbered 0 and 1 and marked serial. The overflow file carries on
        // the count with 2 and has the overflow mark in place of the serial one. A file without a
        // SIZE gets length 0.
        dyn.code(vtd__dyn_mod_database).verb(vtd__dyn_def_log_file, "l1");
        long_number(dyn, vtd__dyn_file_length, 300);
        short_number(dyn, vtd__dyn_log_file_sequence, 0);
        short_number(dyn, vtd__dyn_log_file_partitions, 0);
        dyn.code(vtd__dyn_log_file_serial).end().verb(vtd__dyn_def_log_file, "l2");
        long_number(dyn, vtd__dyn_file_length, 0);
        short_number(dyn, vtd__dyn_log_file_sequence, 1);
        short_number(dyn, vtd__dyn_log_file_partitions, 0);
        dyn.code(vtd__dyn_log_file_serial).end().verb(vtd__dyn_def_log_file, "spill");
        long_number(dyn, vtd__dyn_file_length, 0);
        short_number(dyn, vtd__dyn_log_file_sequence, 2);
        short_number(dyn, vtd__dyn_log_file_partitions, 0);
        dyn.code(vtd__dyn_log_file_overflow).end();
        cases.push_back({"ALTER DATABASE ADD LOGFILE ('l1' SIZE 300, 'l2') OVERFLOW 'spill'", dyn.end()});
    }
    {
        Dyn dyn;
        // The default log is a bare code with no value and no end; the single end() closes the
        // database clause.
        dyn.code(vtd__dyn_mod_database).code(vtd__dyn_def_default_log);
        cases.push_back({"ALTER DATABASE ADD LOGFILE BASE_NAME", dyn.end()});
    }
    for (const Case& c : cases)
        EXPECT_EQ(dyn_of(c.sql), listed(c.dyn.bytes())) << c.sql;
}

TEST_F(DdlObjectsTest, ShadowFilesAndTheirStarts) {
    Dyn manual;
    // The shadow number opens the string. The MANUAL and CONDITIONAL settings go inside the clause
    // of the first file only, between its name and its start.
    short_number(manual, vtd__dyn_def_shadow, 2).verb(vtd__dyn_def_file, "s.ks1");
    short_number(manual, vtd__dyn_shadow_man_auto, 1);
    short_number(manual, kConditionalFile, 1);
    long_number(manual, vtd__dyn_file_start, 0);
    long_number(manual, vtd__dyn_file_length, 1000);
    manual.end();
    // A start that is not given stays 0 here, although the file before it has 1000 pages; CREATE
    // DATABASE would have worked out 1001.
    file(manual, "s.ks2", 0, 300);
    file(manual, "s.ks3", 2000, 0);
    EXPECT_EQ(dyn_of("CREATE SHADOW 2 MANUAL CONDITIONAL 's.ks1' LENGTH 1000 FILE 's.ks2' LENGTH 300 "
                     "FILE 's.ks3' STARTING AT 2000"),
              listed(manual.end().bytes()));

    // A file after one without a length must say where it starts.
    EXPECT_EQ(dyn_of("CREATE SHADOW 3 's.ks1' FILE 's.ks2'"),
              "ERROR[sqlerr -607 dsql_command_err dsql_file_length_err s.ks2]");
    // The first file has a length, so the second may leave out its start. The second has none, so
    // the third is refused, and the error names the file that lacks the start, not the one that
    // lacks the length.
    EXPECT_EQ(dyn_of("CREATE SHADOW 3 's.ks1' LENGTH 10 FILE 's.ks2' FILE 's.ks3'"),
              "ERROR[sqlerr -607 dsql_command_err dsql_file_length_err s.ks3]");
}

TEST_F(DdlObjectsTest, IndicesExceptionsGeneratorsRolesAndFilters) {
    struct Case {
        const char* sql;
        Dyn dyn;
    };
    std::vector<Case> cases;
    {
        Dyn dyn;
        // An index definition is wrapped in a begin of its own, hence the two end() calls: the
        // first closes the index, the second the begin. Key columns follow the table in the order
        // of the SQL text.
        dyn.begin().verb(vtd__dyn_def_idx, "T_AB").verb(vtd__dyn_rel_name, "T").verb(vtd__dyn_fld_name, "A");
        dyn.verb(vtd__dyn_fld_name, "B");
        short_number(dyn, vtd__dyn_idx_unique, 1);
        short_number(dyn, vtd__dyn_idx_type, 1);
        cases.push_back({"CREATE UNIQUE DESCENDING INDEX T_AB ON T (A, B)", dyn.end().end()});
    }
    {
        Dyn dyn;
        // An index that is neither unique nor descending has no clause for either property, where
        // a 0 might be expected.
        dyn.begin().verb(vtd__dyn_def_idx, "T_B").verb(vtd__dyn_rel_name, "T").verb(vtd__dyn_fld_name, "B");
        cases.push_back({"CREATE INDEX T_B ON T (B)", dyn.end().end()});
    }
    // Both states are written out, 1 for INACTIVE and 0 for ACTIVE. Unlike the creation of an
    // index, the change has no begin around it.
    for (const auto& [sql, inactive] : {std::pair{"ALTER INDEX T_A INACTIVE", 1}, std::pair{"ALTER INDEX T_A ACTIVE", 0}}) {
        Dyn dyn;
        dyn.verb(vtd__dyn_mod_idx, "T_A");
        short_number(dyn, vtd__dyn_idx_inactive, static_cast<uint32_t>(inactive));
        cases.push_back({sql, dyn.end()});
    }
    {
        Dyn dyn;
        // The request for new statistics is a code without a value inside the index clause.
        cases.push_back({"SET STATISTICS INDEX T_A", dyn.verb(vtd__dyn_mod_idx, "T_A").code(vtd__dyn_idx_statistic).end()});
    }
    {
        Dyn dyn;
        cases.push_back({"CREATE GENERATOR G2", dyn.verb(vtd__dyn_def_generator, "G2").end()});
    }
    {
        Dyn dyn;
        cases.push_back({"CREATE EXCEPTION E1 'no room'",
                         dyn.verb(vtd__dyn_def_exception, "E1").verb(vtd__dyn_xcp_msg, "no room").end()});
    }
    {
        Dyn dyn;
        cases.push_back({"ALTER EXCEPTION E1 'still no room'",
                         dyn.verb(vtd__dyn_mod_exception, "E1").verb(vtd__dyn_xcp_msg, "still no room").end()});
    }
    {
        // The drop of an exception has no end of its own.
        Dyn dyn;
        cases.push_back({"DROP EXCEPTION E1", dyn.verb(vtd__dyn_del_exception, "E1")});
    }
    {
        Dyn dyn;
        cases.push_back({"CREATE ROLE R1", dyn.verb(vtd__dyn_create_role, "R1").end()});
    }
    {
        Dyn dyn;
        dyn.verb(vtd__dyn_def_filter, "F1");
        short_number(dyn, vtd__dyn_filter_in_subtype, 1);
        // The output subtype takes four bytes and the input subtype two. The cast keeps the bit
        // pattern of -4, so the expected bytes are those of the signed number.
        long_number(dyn, vtd__dyn_filter_out_subtype, static_cast<uint32_t>(-4));
        dyn.verb(vtd__dyn_func_entry_point, "entry").verb(vtd__dyn_func_module_name, "module");
        cases.push_back(
            {"DECLARE FILTER F1 INPUT_TYPE 1 OUTPUT_TYPE -4 ENTRY_POINT 'entry' MODULE_NAME 'module'", dyn.end()});
    }
    for (const Case& c : cases)
        EXPECT_EQ(dyn_of(c.sql), listed(c.dyn.bytes())) << c.sql;
}

TEST_F(DdlObjectsTest, GrantsAndRevokes) {
    struct Case {
        const char* sql;
        Dyn dyn;
        // Comes last with a default, so a row that leaves it out runs against the current
        // structure.
        bool old_structure = false;
    };
    std::vector<Case> cases;
    {
        // A list of privileges is one verb of their letters.
        Dyn dyn;
        // Each grantee gets a verb of its own that repeats all the letters: two privileges for two
        // users make two verbs, not four.
        privilege(dyn.begin(), vtd__dyn_grant, "SI", vtd__dyn_grant_user, "ALICE");
        privilege(dyn, vtd__dyn_grant, "SI", vtd__dyn_grant_user, "BOB");
        cases.push_back({"GRANT SELECT, INSERT ON T TO ALICE, BOB", dyn.end()});
    }
    {
        // Columns of UPDATE give one verb each; USER names a plain user.
        Dyn dyn;
        // DELETE has no columns and gets one verb, UPDATE (A, B) gets two, and the grant option is
        // repeated on all three, since each verb stands by itself.
        privilege(dyn.begin(), vtd__dyn_grant, "D", vtd__dyn_grant_plain_user, "ALICE", {}, true);
        privilege(dyn, vtd__dyn_grant, "U", vtd__dyn_grant_plain_user, "ALICE", "A", true);
        privilege(dyn, vtd__dyn_grant, "U", vtd__dyn_grant_plain_user, "ALICE", "B", true);
        cases.push_back({"GRANT DELETE, UPDATE (A, B) ON T TO USER ALICE WITH GRANT OPTION", dyn.end()});
    }
    {
        Dyn dyn;
        // ALL is the single letter A, not a list of privileges. The code before the name tells
        // what kind of grantee it is, and the verbs follow the order of the TO list.
        privilege(dyn.begin(), vtd__dyn_grant, "A", vtd__dyn_grant_proc, "P");
        privilege(dyn, vtd__dyn_grant, "A", vtd__dyn_grant_trig, "TR");
        privilege(dyn, vtd__dyn_grant, "A", vtd__dyn_grant_view, "V");
        privilege(dyn, vtd__dyn_grant, "A", kUserGroup, "STAFF");
        privilege(dyn, vtd__dyn_grant, "A", vtd__dyn_grant_role_user, "R1");
        cases.push_back({"GRANT ALL ON T TO PROCEDURE P, TRIGGER TR, VIEW V, GROUP STAFF, ROLE R1", dyn.end()});
    }
    {
        Dyn dyn;
        // The object is a procedure, so its name goes under vtd__dyn_prc_name instead of the table
        // code that privilege() writes.
        dyn.begin().verb(vtd__dyn_grant, "X").verb(vtd__dyn_prc_name, "P").verb(vtd__dyn_grant_user, "ALICE").end();
        cases.push_back({"GRANT EXECUTE ON PROCEDURE P TO ALICE", dyn.end()});
    }
    {
        Dyn dyn;
        // Each role gets its own verb. The admin option has a code of its own with the value 2,
        // unlike the grant option on a table, which is written as 1.
        dyn.begin().verb(vtd__dyn_grant, "M").verb(vtd__dyn_grant_role_name, "R1").verb(vtd__dyn_grant_user, "ALICE");
        short_number(dyn, vtd__dyn_grant_admin_options, 2).end();
        dyn.verb(vtd__dyn_grant, "M").verb(vtd__dyn_grant_role_name, "R2").verb(vtd__dyn_grant_user, "ALICE");
        short_number(dyn, vtd__dyn_grant_admin_options, 2).end();
        cases.push_back({"GRANT R1, R2 TO ALICE WITH ADMIN OPTION", dyn.end()});
    }
    {
        Dyn dyn;
        // The first end() closes the revoke verb and the second the begin; without an admin option
        // no option clause stands between them.
        dyn.begin().verb(vtd__dyn_revoke, "M").verb(vtd__dyn_grant_role_name, "R1").verb(vtd__dyn_grant_user, "ALICE");
        cases.push_back({"REVOKE R1 FROM ALICE", dyn.end().end()});
    }
    {
        Dyn dyn;
        // GRANT OPTION FOR writes the same option clause that a grant has; only the verb tells the
        // two apart.
        privilege(dyn.begin(), vtd__dyn_revoke, "R", vtd__dyn_grant_user, "ALICE", "A", true);
        cases.push_back({"REVOKE GRANT OPTION FOR REFERENCES (A) ON T FROM ALICE", dyn.end()});
    }
    {
        // Before version 8 a revoke knows no grant option.
        Dyn dyn;
        // The same kind of statement as above, but with the old structure the option clause is
        // left out, so the string reads as a plain revoke of SELECT.
        privilege(dyn.begin(), vtd__dyn_revoke, "S", vtd__dyn_grant_user, "ALICE");
        cases.push_back({"REVOKE GRANT OPTION FOR SELECT ON T FROM ALICE", dyn.end(), true});
    }
    for (const Case& c : cases)
        EXPECT_EQ(dyn_of(c.sql, c.old_structure), listed(c.dyn.bytes())) << c.sql;
}

// A declaration has ten parameter positions, and a blob result uses one of them, so ten arguments
// with a blob result fail just as eleven arguments do. RETURNS PARAMETER must point at a declared
// argument: 3 is refused when there are two, and the error carries the number of arguments, 2 in
// that case and 0 when none are declared.
TEST_F(DdlObjectsTest, ExternalFunctionDeclarationsRefused) {
    // Exactly as many arguments as the limit allows, so that one more argument or a blob result
    // goes over it.
    const std::string ten = "INTEGER, INTEGER, INTEGER, INTEGER, INTEGER, INTEGER, INTEGER, INTEGER, INTEGER, INTEGER";
    const struct {
        std::string sql;
        const char* error;
    } cases[] = {
        {"DECLARE EXTERNAL FUNCTION F " + ten + ", INTEGER RETURNS INTEGER BY VALUE ENTRY_POINT 'e' MODULE_NAME 'm'",
         "ERROR[sqlerr -607 dsql_command_err extern_func_err]"},
        // The blob result takes position 11.
        {"DECLARE EXTERNAL FUNCTION F " + ten + " RETURNS BLOB ENTRY_POINT 'e' MODULE_NAME 'm'",
         "ERROR[sqlerr -607 dsql_command_err extern_func_err]"},
        {"DECLARE EXTERNAL FUNCTION F INTEGER RETURNS VARCHAR(5) BY VALUE ENTRY_POINT 'e' MODULE_NAME 'm'",
         "ERROR[sqlerr -607 dsql_command_err return_mode_err]"},
        {"DECLARE EXTERNAL FUNCTION F INTEGER RETURNS BLOB BY VALUE ENTRY_POINT 'e' MODULE_NAME 'm'",
         "ERROR[sqlerr -607 dsql_command_err return_mode_err]"},
        {"DECLARE EXTERNAL FUNCTION F INTEGER, INTEGER RETURNS PARAMETER 3 ENTRY_POINT 'e' MODULE_NAME 'm'",
         "ERROR[sqlerr -607 dsql_command_err dsql_udf_return_pos_err 2]"},
        {"DECLARE EXTERNAL FUNCTION F RETURNS PARAMETER 1 ENTRY_POINT 'e' MODULE_NAME 'm'",
         "ERROR[sqlerr -607 dsql_command_err dsql_udf_return_pos_err 0]"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(dyn_of(c.sql), c.error) << c.sql;
    // Ten arguments, and a result by reference, are accepted.
    EXPECT_EQ(dyn_of("DECLARE EXTERNAL FUNCTION F " + ten + " RETURNS INTEGER ENTRY_POINT 'e' MODULE_NAME 'm'")
                  .rfind("ERROR", 0),
              std::string::npos);
}

}  // namespace
}  // namespace Kolvane::test
