// define_routines_test.cpp: procedures with their parameters, external
// functions with their arguments, and blob filters.
#include "engine/entry/ddl/define_routines.h"

#include "tests/engine/entry/ddl/define_objects_fixture.h"

namespace Kolvane::test {
namespace {

// Defines procedures, external functions and blob filters through dynamic DDL strings and compares
// the system rows they store. Each test builds a string with Dyn, runs it with ddl() and reads the
// rows back with select(), blob() or count(). Refused strings are checked twice: by their message
// number and by rows that are not there, because a failing string takes back what it stored before
// the failure. The fixture adds nothing to DefineObjectsTest except the name the tests are grouped
// under.
class DefineRoutinesTest : public DefineObjectsTest {};

// An empty begin-end block. The first test compares the stored blob with these same bytes, and the
// prefix test uses them again as a small body.
const std::vector<uint8_t> kProcedureBlr = {blr_version5, blr_begin, blr_end, blr_eoc};

TEST_F(DefineRoutinesTest, ProcedureWithItsParameters) {
    // AMOUNT has to exist before PAY is defined, because the parameter TOTAL names it as its
    // source. It is created before the switch to alice, so only the procedure is hers.
    ASSERT_EQ(ddl(Dyn().verb(vtd__dyn_def_global_fld, "AMOUNT").number(vtd__dyn_fld_type, 16).end()), 0)
        << status_text();
    as_user("alice");
    Dyn dyn;
    // The trailing blank in the name is dropped: the selects below find the procedure and its
    // parameters under "PAY".
    dyn.verb(vtd__dyn_def_procedure, "PAY ")
        .number(vtd__dyn_prc_inputs, 2)
        .number(vtd__dyn_prc_outputs, 1)
        .blob(vtd__dyn_prc_blr, kProcedureBlr)
        .text(vtd__dyn_prc_source, "begin end")
        .number(vtd__dyn_rel_sql_protection, 1)
        // An input with a plain type gets a domain of its own.
        .verb(vtd__dyn_def_parameter, "WHO")
        .number(vtd__dyn_prm_number, 0)
        .number(vtd__dyn_prm_type, 0)
        .number(vtd__dyn_fld_type, 14)
        .number(vtd__dyn_fld_length, 10)
        .number(vtd__dyn_fld_character_set, 3)
        .end()
        // A text type without a length keeps length 0.
        .verb(vtd__dyn_def_parameter, "NOTE")
        .number(vtd__dyn_prm_number, 1)
        .number(vtd__dyn_prm_type, 0)
        .number(vtd__dyn_fld_type, 37)
        .end()
        // An output on a domain uses it as it is.
        .verb(vtd__dyn_def_parameter, "TOTAL")
        .number(vtd__dyn_prm_number, 0)
        .number(vtd__dyn_prm_type, 1)
        .verb(vtd__dyn_fld_source, "AMOUNT")
        .end()
        .end();
    ASSERT_EQ(ddl(dyn), 0) << status_text();

    // The id is not part of the string; the engine assigns it, so the test asks only that it is
    // not null. The counts 2 and 1 come from the prc_inputs and prc_outputs clauses and match the
    // parameters that follow them.
    const Rows procedure = select(
        "RDB$PROCEDURES", {"RDB$PROCEDURE_INPUTS", "RDB$PROCEDURE_OUTPUTS", "RDB$OWNER_NAME", "RDB$PROCEDURE_ID"},
        "RDB$PROCEDURE_NAME", "PAY");
    ASSERT_EQ(procedure.size(), 1u);
    EXPECT_EQ(procedure[0][0], "2");
    EXPECT_EQ(procedure[0][1], "1");
    EXPECT_EQ(procedure[0][2], "ALICE");
    EXPECT_NE(procedure[0][3], kNull);
    EXPECT_EQ(blob("RDB$PROCEDURES", "RDB$PROCEDURE_NAME", "PAY", "RDB$PROCEDURE_BLR"), kProcedureBlr);

    const Rows parameters =
        select("RDB$PROCEDURE_PARAMETERS",
               {"RDB$PARAMETER_NAME", "RDB$PARAMETER_NUMBER", "RDB$PARAMETER_TYPE", "RDB$FIELD_SOURCE"},
               "RDB$PROCEDURE_NAME", "PAY");
    // An ASSERT, since the code below reads parameters[0] to parameters[2]. The rows are expected
    // in the order of the string: WHO, NOTE, TOTAL. Numbers run separately for each direction, so
    // TOTAL is output 0 although WHO is input 0.
    ASSERT_EQ(parameters.size(), 3u);
    EXPECT_EQ(parameters[2], (std::vector<std::string>{"TOTAL", "0", "1", "AMOUNT"}));
    // Each entry is the parameter's name followed by the type, length and character set of its
    // generated domain. WHO gives 14, 10 and 3. NOTE gave neither a length nor a character set;
    // the length is stored as 0 and the character set as null.
    const std::vector<std::vector<std::string>> domains = {{"WHO", "14", "10", "3"}, {"NOTE", "37", "0", kNull}};
    for (size_t i = 0; i < domains.size(); ++i) {
        EXPECT_EQ(parameters[i][0], domains[i][0]);
        const std::string& source = parameters[i][3];
        // The generated name is checked only for its RDB$ prefix and then used as the key to the
        // domain's row. TOTAL is left out of this loop because its source is AMOUNT itself.
        EXPECT_EQ(source.rfind("RDB$", 0), 0u) << source;
        EXPECT_EQ(select("RDB$FIELDS", {"RDB$FIELD_TYPE", "RDB$FIELD_LENGTH", "RDB$CHARACTER_SET_ID"}, "RDB$FIELD_NAME",
                         source),
                  (Rows{{domains[i][1], domains[i][2], domains[i][3]}}))
            << domains[i][0];
    }

    // SQL protection gives the creator the execute right, as grantor too,
    // with a null grant option.
    EXPECT_EQ(
        select("RDB$USER_PRIVILEGES",
               {"RDB$USER", "RDB$GRANTOR", "RDB$PRIVILEGE", "RDB$GRANT_OPTION", "RDB$USER_TYPE", "RDB$OBJECT_TYPE"},
               "RDB$RELATION_NAME", "PAY"),
        (Rows{{"ALICE", "ALICE", "X", kNull, "8", "5"}}));
}

// The first P has no SQL protection clause and so gets no privilege row, unlike PAY above. A
// second P meets 135 because a procedure has the name; RDB$RELATIONS meets 132 because a relation
// has it.
TEST_F(DefineRoutinesTest, ProcedureNamesInUse) {
    ASSERT_EQ(ddl(Dyn().verb(vtd__dyn_def_procedure, "P").end()), 0) << status_text();
    EXPECT_TRUE(select("RDB$USER_PRIVILEGES", {"RDB$USER"}, "RDB$RELATION_NAME", "P").empty());
    EXPECT_EQ(ddl(Dyn().verb(vtd__dyn_def_procedure, "P").end()), qel_no_meta_update);
    EXPECT_TRUE(ddl_failed_with(135, {MSG_text("P")})) << status_text();
    EXPECT_EQ(ddl(Dyn().verb(vtd__dyn_def_procedure, "RDB$RELATIONS").end()), qel_no_meta_update);
    EXPECT_TRUE(ddl_failed_with(132, {MSG_text("RDB$RELATIONS")})) << status_text();
}

TEST_F(DefineRoutinesTest, ParameterOutsideItsProcedure) {
    ASSERT_EQ(ddl(Dyn().verb(vtd__dyn_def_procedure, "P").end()), 0) << status_text();
    Dyn dyn;
    // Within a procedure the parameter takes the procedure's name from the surrounding verb. On
    // its own it has to give that name with prc_name.
    dyn.verb(vtd__dyn_def_parameter, "X").verb(vtd__dyn_prc_name, "P").number(vtd__dyn_fld_type, 8).end();
    ASSERT_EQ(ddl(dyn), 0) << status_text();
    EXPECT_EQ(select("RDB$PROCEDURE_PARAMETERS", {"RDB$PARAMETER_NAME"}, "RDB$PROCEDURE_NAME", "P"), (Rows{{"X"}}));
    // The same parameter again: 136 with the duplicate as its cause, and
    // the domain stored before it goes with the string.
    const int32_t domains = count("RDB$FIELDS");
    EXPECT_EQ(ddl(dyn), qel_no_meta_update);
    EXPECT_TRUE(ddl_failed_with(136)) << status_text();
    // at(2) is the third code, the cause that follows the general failure and the message. at()
    // throws if the status vector has fewer codes.
    EXPECT_EQ(status_codes().at(2), qel_no_dup) << status_text();
    EXPECT_EQ(count("RDB$FIELDS"), domains);
}

TEST_F(DefineRoutinesTest, FunctionWithItsArguments) {
    Dyn dyn;
    // Position 0 is the function's result here, because the return_argument clause names it. The
    // other argument sits at 10, the highest position that goes through: the next test has 11
    // refused.
    dyn.verb(vtd__dyn_def_function, "ADD_ONE")
        .verb(vtd__dyn_func_module_name, "udf_lib")
        .verb(vtd__dyn_func_entry_point, "add_one")
        .number(vtd__dyn_func_return_argument, 0)
        .number(vtd__dyn_def_function_arg, 0)
        .number(vtd__dyn_func_mechanism, 0)
        .number(vtd__dyn_fld_type, 8)
        .number(vtd__dyn_fld_length, 4)
        .end()
        .number(vtd__dyn_def_function_arg, 10)
        .number(vtd__dyn_func_mechanism, 1)
        .number(vtd__dyn_fld_type, 37)
        .number(vtd__dyn_fld_length, 20)
        .number(vtd__dyn_fld_char_length, 20)
        .number(vtd__dyn_fld_character_set, 3)
        .end()
        .end();
    ASSERT_EQ(ddl(dyn), 0) << status_text();
    EXPECT_EQ(select("RDB$FUNCTIONS", {"RDB$MODULE_NAME", "RDB$ENTRYPOINT", "RDB$RETURN_ARGUMENT"}, "RDB$FUNCTION_NAME",
                     "ADD_ONE"),
              (Rows{{"udf_lib", "add_one", "0"}}));
    // Clauses that were not given stay null, as with the character length and character set of
    // argument 0. For argument 10 the byte length and the character length are separate columns,
    // both 20.
    EXPECT_EQ(select("RDB$FUNCTION_ARGUMENTS",
                     {"RDB$ARGUMENT_POSITION", "RDB$MECHANISM", "RDB$FIELD_TYPE", "RDB$FIELD_LENGTH",
                      "RDB$CHARACTER_LENGTH", "RDB$CHARACTER_SET_ID"},
                     "RDB$FUNCTION_NAME", "ADD_ONE"),
              (Rows{{"0", "0", "8", "4", kNull, kNull}, {"10", "1", "37", "20", "20", "3"}}));
}

TEST_F(DefineRoutinesTest, PositionsBeyondTenAreRefused) {
    struct Case {
        const char* what;
        Dyn dyn;
        uint16_t message;
    };
    std::vector<Case> cases;
    // An argument and the return argument have the same limit but different messages, 12 and 10.
    // The return argument is refused by its number alone; the string defines no arguments at all.
    cases.push_back({"argument 11",
                     Dyn()
                         .verb(vtd__dyn_def_function, "F")
                         .number(vtd__dyn_def_function_arg, 11)
                         .number(vtd__dyn_fld_type, 8)
                         .end()
                         .end(),
                     12});
    cases.push_back({"return argument 11",
                     Dyn().verb(vtd__dyn_def_function, "F").number(vtd__dyn_func_return_argument, 11).end(), 10});
    // The argument stands outside a function here and names it with function_name. What is refused
    // is the segment length clause, which an argument does not take.
    cases.push_back({"segment length",
                     Dyn()
                         .number(vtd__dyn_def_function_arg, 1)
                         .verb(vtd__dyn_function_name, "F")
                         .number(vtd__dyn_fld_segment_length, 80)
                         .end(),
                     kDdlUnsupported});
    cases.push_back(
        {"module of 256",
         Dyn().verb(vtd__dyn_def_function, "F").verb(vtd__dyn_func_module_name, std::string(256, 'm')).end(),
         kDdlStringTooLong});
    for (const Case& c : cases) {
        EXPECT_EQ(ddl(c.dyn), qel_no_meta_update) << c.what;
        EXPECT_TRUE(ddl_failed_with(c.message)) << c.what << ": " << status_text();
    }
    // In three of the cases the verb for F was already open when the bad clause was met, and still
    // no function row remains.
    EXPECT_EQ(count("RDB$FUNCTIONS"), 0);
    EXPECT_EQ(count("RDB$FUNCTION_ARGUMENTS"), 0);
}

TEST_F(DefineRoutinesTest, CharacterLengthOfArgumentsNeedsStructure10) {
    // The test starts the transaction itself and runs the string in it with ddl_in(), so the lower
    // structure number can be set for just the time the string runs.
    TransactionRecord* transaction = harness_.start();
    db()->ods_major = 9;
    Dyn dyn;
    dyn.number(vtd__dyn_def_function_arg, 1)
        .verb(vtd__dyn_function_name, "F")
        .number(vtd__dyn_fld_type, 37)
        .number(vtd__dyn_fld_length, 8)
        .number(vtd__dyn_fld_char_length, 8)
        .end();
    // The result is kept and the structure number put back before anything is asserted. An ASSERT
    // placed between the two would leave the test with the database still at 9.
    const QEL_STATUS code = ddl_in(transaction, dyn);
    db()->ods_major = 10;
    ASSERT_EQ(code, 0) << status_text();
    TRN_commit(context(), transaction, false);
    // The character length of 8 was given and is stored as null, while the byte length of 8 is
    // kept; the string succeeds all the same. Compare the function test above, where 20 is stored
    // in both columns.
    EXPECT_EQ(select("RDB$FUNCTION_ARGUMENTS", {"RDB$FIELD_LENGTH", "RDB$CHARACTER_LENGTH"}, "RDB$FUNCTION_NAME", "F"),
              (Rows{{"8", kNull}}));
}

TEST_F(DefineRoutinesTest, FilterRow) {
    Dyn dyn;
    dyn.verb(vtd__dyn_def_filter, "TXT_FILTER")
        .verb(vtd__dyn_func_module_name, "filter_lib")
        .verb(vtd__dyn_func_entry_point, "text_filter")
        .number(vtd__dyn_filter_in_subtype, 0xFFFFFFFF)  // -1, a user sub-type
        .number(vtd__dyn_filter_out_subtype, 1)
        .end();
    ASSERT_EQ(ddl(dyn), 0) << status_text();
    EXPECT_EQ(select("RDB$FILTERS", {"RDB$MODULE_NAME", "RDB$ENTRYPOINT", "RDB$INPUT_SUB_TYPE", "RDB$OUTPUT_SUB_TYPE"},
                     "RDB$FUNCTION_NAME", "TXT_FILTER"),
              (Rows{{"filter_lib", "text_filter", "-1", "1"}}));
    // A filter shares the module name and entry point clauses with functions, but not the return
    // argument, which is refused as unsupported.
    EXPECT_EQ(ddl(Dyn().verb(vtd__dyn_def_filter, "F2").number(vtd__dyn_func_return_argument, 1).end()),
              qel_no_meta_update);
    EXPECT_TRUE(ddl_failed_with(kDdlUnsupported)) << status_text();
}

TEST_F(DefineRoutinesTest, EveryPrefixOfTheOtherVerbsFailsCleanly) {
    Dyn dyn;
    // One list that takes in most kinds of object, several with a nested verb: a parameter, an
    // argument, a trigger message, a shadow file. The trigger is put on RDB$ROLES, a relation that
    // is there already, so the string needs no table of its own.
    dyn.begin()
        .verb(vtd__dyn_def_procedure, "P")
        .number(vtd__dyn_prc_inputs, 1)
        .blob(vtd__dyn_prc_blr, kProcedureBlr)
        .verb(vtd__dyn_def_parameter, "X")
        .number(vtd__dyn_fld_type, 8)
        .end()
        .end()
        .verb(vtd__dyn_def_function, "F")
        .verb(vtd__dyn_func_module_name, "lib")
        .number(vtd__dyn_def_function_arg, 1)
        .number(vtd__dyn_fld_type, 8)
        .end()
        .end()
        .verb(vtd__dyn_def_filter, "FL")
        .number(vtd__dyn_filter_in_subtype, 1)
        .end()
        .verb(vtd__dyn_def_trigger, "TRG")
        .verb(vtd__dyn_rel_name, "RDB$ROLES")
        .number(vtd__dyn_trg_type, 1)
        .number(vtd__dyn_def_trigger_msg, 1)
        .text(vtd__dyn_trg_msg, "m")
        .end()
        .end()
        .verb(vtd__dyn_def_generator, "G")
        .end()
        .verb(vtd__dyn_def_exception, "E")
        .text(vtd__dyn_xcp_msg, "e")
        .end()
        .verb(vtd__dyn_create_role, "R")
        .end()
        .verb(vtd__dyn_def_security_class, "SQL$S")
        .blob(vtd__dyn_scl_acl, {1, 1, 0})
        .end()
        .number(vtd__dyn_def_shadow, 1)
        .verb(vtd__dyn_def_file, "/tmp/prefix.shd")
        .number(vtd__dyn_file_length, 10)
        .end()
        .end()
        .end();
    const std::vector<uint8_t>& all = dyn.body();
    const std::vector<const char*> relations = {"RDB$PROCEDURES",
                                                "RDB$PROCEDURE_PARAMETERS",
                                                "RDB$FIELDS",
                                                "RDB$FUNCTIONS",
                                                "RDB$FUNCTION_ARGUMENTS",
                                                "RDB$FILTERS",
                                                "RDB$TRIGGERS",
                                                "RDB$TRIGGER_MESSAGES",
                                                "RDB$GENERATORS",
                                                "RDB$EXCEPTIONS",
                                                "RDB$ROLES",
                                                "RDB$SECURITY_CLASSES",
                                                "RDB$FILES"};
    // The counts are taken before the first prefix runs, as system relations such as RDB$FIELDS
    // have rows of their own; the comparison is with these numbers and not with zero.
    std::vector<int32_t> before;
    for (const char* relation : relations)
        before.push_back(count(relation));
    // Every length from 1 to one byte short of the whole body is tried. Some of the cuts fall just
    // after a complete object, and the string still fails as a whole because its list is never
    // closed.
    for (size_t length = 1; length < all.size(); ++length) {
        const std::vector<uint8_t> prefix(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(length));
        ASSERT_EQ(ddl(prefix), qel_no_meta_update) << length;
        ASSERT_TRUE(ddl_failed_with(kDdlUnsupported)) << length << ": " << status_text();
    }
    // Nothing of any prefix stayed; the whole string stores one row in each
    // relation (two in RDB$FIELDS: the parameter's domain).
    for (size_t i = 0; i < relations.size(); ++i)
        EXPECT_EQ(count(relations[i]), before[i]) << relations[i];
    ASSERT_EQ(ddl(dyn), 0) << status_text();
    for (size_t i = 0; i < relations.size(); ++i)
        EXPECT_EQ(count(relations[i]), before[i] + 1) << relations[i];
}

}  // namespace
}  // namespace Kolvane::test
