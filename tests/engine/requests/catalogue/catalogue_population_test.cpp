// catalogue_population_test.cpp: the rows a new database's catalogue starts
// with, read back through hand-written requests, before and after the file
// is closed and opened again.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>

#include "engine/requests/metadata/system_tables.h"
#include "engine/requests/optimizer/access_path.h"
#include "engine/storage/changes/system_rows.h"
#include "tests/engine/requests/catalogue/new_database_fixture.h"

namespace Kolvane::test {
namespace {

// Rows per system relation of a new database at structure version 10.
// RDB$TYPES: the type table repeats ten character-set aliases (ISO8859_1,
// ISO8859_2 ... ISO8859_13 each under its own name twice); a row is stored
// once, so 184 entries give 174 rows.
const std::pair<const char*, int32_t> kRowCounts[] = {
    {"RDB$RELATIONS", 32},
    {"RDB$RELATION_FIELDS", 230},
    {"RDB$FIELDS", 88},
    {"RDB$INDICES", 44},
    {"RDB$INDEX_SEGMENTS", 50},
    {"RDB$TRIGGERS", 34},
    {"RDB$TRIGGER_MESSAGES", 34},
    {"RDB$TYPES", 174},
    {"RDB$CHARACTER_SETS", 44},
    {"RDB$COLLATIONS", 117},
    {"RDB$GENERATORS", 8},
    {"RDB$DATABASE", 1},
    {"RDB$USER_PRIVILEGES", 6},
    {"RDB$SECURITY_CLASSES", 2},
    {"RDB$VIEW_RELATIONS", 0},
    {"RDB$FORMATS", 0},
    {"RDB$FILES", 0},
    {"RDB$DEPENDENCIES", 0},
    {"RDB$FUNCTIONS", 0},
    {"RDB$FUNCTION_ARGUMENTS", 0},
    {"RDB$FILTERS", 0},
    {"RDB$TRANSACTIONS", 0},
    {"RDB$FIELD_DIMENSIONS", 0},
    {"RDB$RELATION_CONSTRAINTS", 0},
    {"RDB$REF_CONSTRAINTS", 0},
    {"RDB$CHECK_CONSTRAINTS", 0},
    {"RDB$LOG_FILES", 0},
    {"RDB$PROCEDURES", 0},
    {"RDB$PROCEDURE_PARAMETERS", 0},
    {"RDB$EXCEPTIONS", 0},
    {"RDB$ROLES", 0},
};

// Spot checks: relation, fields, where field, where value, the rows.
struct SpotCheck {
    const char* relation;
    std::vector<std::string> fields;
    const char* where_field;
    const char* where_value;
    Rows rows;
};

const SpotCheck kSpotChecks[] = {
    {"RDB$RELATIONS",
     {"RDB$RELATION_ID", "RDB$OWNER_NAME", "RDB$FIELD_ID", "RDB$DBKEY_LENGTH", "RDB$SYSTEM_FLAG", "RDB$FORMAT"},
     "RDB$RELATION_NAME",
     "RDB$ROLES",
     {{"31", "SYSDBA", "2", "8", "1", "0"}}},
    {"RDB$RELATIONS", {"RDB$RELATION_NAME", "RDB$FIELD_ID"}, "RDB$RELATION_ID", "2", {{"RDB$FIELDS", "28"}}},
    {"RDB$RELATION_FIELDS",
     {"RDB$FIELD_NAME", "RDB$FIELD_SOURCE", "RDB$FIELD_ID", "RDB$FIELD_POSITION", "RDB$UPDATE_FLAG",
      "RDB$SYSTEM_FLAG"},
     "RDB$RELATION_NAME",
     "RDB$PAGES",
     {{"RDB$PAGE_NUMBER", "RDB$PAGE_NUMBER", "0", "0", "0", "1"},
      {"RDB$RELATION_ID", "RDB$RELATION_ID", "1", "1", "0", "1"},
      {"RDB$PAGE_SEQUENCE", "RDB$PAGE_SEQUENCE", "2", "2", "0", "1"},
      {"RDB$PAGE_TYPE", "RDB$PAGE_TYPE", "3", "3", "0", "1"}}},
    {"RDB$RELATION_FIELDS",
     {"RDB$RELATION_NAME", "RDB$FIELD_SOURCE", "RDB$FIELD_ID", "RDB$UPDATE_FLAG"},
     "RDB$FIELD_NAME",
     "RDB$CHARACTER_LENGTH",
     {{"RDB$FIELDS", "RDB$FIELD_LENGTH", "24", "1"}, {"RDB$FUNCTION_ARGUMENTS", "RDB$FIELD_LENGTH", "9", "1"}}},
    {"RDB$FIELDS",
     {"RDB$FIELD_TYPE", "RDB$FIELD_LENGTH", "RDB$FIELD_SCALE", "RDB$FIELD_SUB_TYPE", "RDB$CHARACTER_SET_ID",
      "RDB$COLLATION_ID", "RDB$SEGMENT_LENGTH", "RDB$SYSTEM_FLAG"},
     "RDB$FIELD_NAME",
     "RDB$FIELD_NAME",
     {{"14", "31", "0", "3", "3", "0", kNull, "1"}}},
    {"RDB$FIELDS",
     {"RDB$FIELD_TYPE", "RDB$FIELD_LENGTH", "RDB$FIELD_SUB_TYPE", "RDB$CHARACTER_SET_ID", "RDB$COLLATION_ID"},
     "RDB$FIELD_NAME",
     "RDB$EDIT_STRING",
     {{"37", "125", kNull, "0", "0"}}},
    {"RDB$FIELDS",
     {"RDB$FIELD_TYPE", "RDB$FIELD_LENGTH", "RDB$FIELD_SUB_TYPE", "RDB$CHARACTER_SET_ID", "RDB$SEGMENT_LENGTH"},
     "RDB$FIELD_NAME",
     "RDB$DESCRIPTION",
     {{"261", "8", "1", "3", "80"}}},
    {"RDB$FIELDS",
     {"RDB$FIELD_TYPE", "RDB$FIELD_SUB_TYPE", "RDB$CHARACTER_SET_ID", "RDB$SEGMENT_LENGTH"},
     "RDB$FIELD_NAME",
     "RDB$ACL",
     {{"261", "3", kNull, "80"}}},
    {"RDB$FIELDS", {"RDB$FIELD_TYPE", "RDB$FIELD_LENGTH"}, "RDB$FIELD_NAME", "RDB$STATISTICS", {{"27", "8"}}},
    {"RDB$FIELDS", {"RDB$FIELD_TYPE", "RDB$FIELD_LENGTH"}, "RDB$FIELD_NAME", "RDB$TIMESTAMP", {{"35", "8"}}},
    {"RDB$FIELDS", {"RDB$FIELD_TYPE", "RDB$FIELD_LENGTH"}, "RDB$FIELD_NAME", "RDB$PAGE_NUMBER", {{"8", "4"}}},
    {"RDB$DATABASE", {"RDB$CHARACTER_SET_NAME", "RDB$RELATION_ID"}, "", "", {{"NONE", "128"}}},
    {"RDB$INDICES",
     {"RDB$RELATION_NAME", "RDB$INDEX_ID", "RDB$UNIQUE_FLAG", "RDB$SEGMENT_COUNT", "RDB$INDEX_INACTIVE",
      "RDB$SYSTEM_FLAG"},
     "RDB$INDEX_NAME",
     "RDB$INDEX_0",
     {{"RDB$RELATIONS", "1", "1", "1", "0", "1"}}},
    {"RDB$INDICES",
     {"RDB$RELATION_NAME", "RDB$INDEX_ID", "RDB$UNIQUE_FLAG"},
     "RDB$INDEX_NAME",
     "RDB$INDEX_1",
     {{"RDB$RELATIONS", "2", "0"}}},
    {"RDB$INDEX_SEGMENTS",
     {"RDB$FIELD_NAME", "RDB$FIELD_POSITION"},
     "RDB$INDEX_NAME",
     "RDB$INDEX_26",
     {{"RDB$COLLATION_ID", "0"}, {"RDB$CHARACTER_SET_ID", "1"}}},
    {"RDB$TYPES", {"RDB$FIELD_NAME", "RDB$TYPE", "RDB$SYSTEM_FLAG"}, "RDB$TYPE_NAME", "ISO8859_13",
     {{"RDB$CHARACTER_SET_NAME", "40", "1"}}},
    {"RDB$TYPES", {"RDB$FIELD_NAME", "RDB$TYPE"}, "RDB$TYPE_NAME", "BLOB", {{"RDB$FIELD_TYPE", "261"}}},
    {"RDB$CHARACTER_SETS",
     {"RDB$CHARACTER_SET_ID", "RDB$BYTES_PER_CHARACTER", "RDB$DEFAULT_COLLATE_NAME", "RDB$SYSTEM_FLAG"},
     "RDB$CHARACTER_SET_NAME",
     "UNICODE_FSS",
     {{"3", "3", "UNICODE_FSS", "1"}}},
    {"RDB$COLLATIONS", {"RDB$COLLATION_ID", "RDB$CHARACTER_SET_ID", "RDB$SYSTEM_FLAG"}, "RDB$COLLATION_NAME",
     "EN_US", {{"14", "21", "1"}}},
    {"RDB$COLLATIONS", {"RDB$COLLATION_NAME", "RDB$COLLATION_ID"}, "RDB$CHARACTER_SET_ID", "45",
     {{"DOS852", "0"}, {"DOS852_1", "1"}, {"DOS852_2", "2"}, {"DOS852_4", "4"}, {"DOS852_5", "5"},
      {"DOS852_6", "6"}, {"DOS852_7", "7"}, {"DOS852_8", "8"}}},
    {"RDB$TRIGGERS",
     {"RDB$RELATION_NAME", "RDB$TRIGGER_TYPE", "RDB$FLAGS", "RDB$SYSTEM_FLAG", "RDB$TRIGGER_SEQUENCE"},
     "RDB$TRIGGER_NAME",
     "RDB$TRIGGER_34",
     {{"RDB$RELATION_CONSTRAINTS", "6", "2", "1", "0"}}},
    {"RDB$TRIGGER_MESSAGES", {"RDB$MESSAGE_NUMBER", "RDB$MESSAGE"}, "RDB$TRIGGER_NAME", "RDB$TRIGGER_26",
     {{"1", "constaint_on_view"}, {"2", "invld_cnstrnt_type"}, {"3", "primary_key_exists"}}},
    // Ids in table order from 1: the generator RDB$GENERATORS keeps 0.
    {"RDB$GENERATORS", {"RDB$GENERATOR_NAME", "RDB$GENERATOR_ID", "RDB$SYSTEM_FLAG"}, "", "",
     {{"RDB$SECURITY_CLASS", "1", "1"}, {"SQL$DEFAULT", "2", "1"}, {"RDB$PROCEDURES", "3", "1"},
      {"RDB$EXCEPTIONS", "4", "1"}, {"RDB$CONSTRAINT_NAME", "5", "1"}, {"RDB$FIELD_NAME", "6", "1"},
      {"RDB$INDEX_NAME", "7", "1"}, {"RDB$TRIGGER_NAME", "8", "1"}}},
    {"RDB$USER_PRIVILEGES",
     {"RDB$USER", "RDB$GRANTOR", "RDB$PRIVILEGE", "RDB$GRANT_OPTION", "RDB$FIELD_NAME", "RDB$USER_TYPE",
      "RDB$OBJECT_TYPE"},
     "RDB$RELATION_NAME",
     "RDB$ROLES",
     {{"SYSDBA", "SYSDBA", "S", "1", kNull, "8", "0"},
      {"SYSDBA", "SYSDBA", "I", "1", kNull, "8", "0"},
      {"SYSDBA", "SYSDBA", "U", "1", kNull, "8", "0"},
      {"SYSDBA", "SYSDBA", "D", "1", kNull, "8", "0"},
      {"SYSDBA", "SYSDBA", "R", "1", kNull, "8", "0"},
      {"PUBLIC", "SYSDBA", "S", "0", kNull, "8", "0"}}},
    {"RDB$SECURITY_CLASSES", {"RDB$SECURITY_CLASS"}, "", "", {{"SQL$RDB$ROLES"}, {"SQL$DEFAULT1"}}},
    {"RDB$RELATIONS", {"RDB$DEFAULT_CLASS"}, "RDB$RELATION_NAME", "RDB$ROLES", {{"SQL$DEFAULT1"}}},
};

// The access list of RDB$ROLES' classes: version 1; the owner (a person, 3)
// with privileges 6, 1, 3, 5 and 4; everyone with 4.
Bytes roles_access_list(std::string_view owner) {
    return Bytes{1, 1, 3, static_cast<uint8_t>(owner.size())} + Bytes(owner.begin(), owner.end()) +
           Bytes{0, 2, 6, 1, 3, 5, 4, 0, 1, 0, 2, 4, 0, 0};
}

class CataloguePopulationTest : public NewDatabaseTest {
protected:
    void expect_counts() {
        for (const auto& [relation, rows] : kRowCounts)
            EXPECT_EQ(count(relation), rows) << relation;
    }
    void expect_spot_checks() {
        for (const SpotCheck& check : kSpotChecks) {
            Rows rows = select(check.relation, check.fields, check.where_field, check.where_value);
            Rows expected = check.rows;
            std::sort(rows.begin(), rows.end());
            std::sort(expected.begin(), expected.end());
            EXPECT_EQ(rows, expected) << check.relation << " where " << check.where_field << " = "
                                      << check.where_value;
        }
    }
    // The bytes of one blob column of the row where where_field = value.
    Bytes blob_of(std::string_view relation, std::string_view blob_field, std::string_view where_field,
                  std::string_view value) {
        const Bytes blr = Bytes{blr_version5, blr_begin, blr_message, 0, 3, 0, blr_short, 0, blr_quad, 0, blr_short, 0,
                                blr_for, blr_rse, 1, blr_relation} +
                          name_bytes(relation) + Bytes{0, blr_boolean, blr_eql, blr_field, 0} + name_bytes(where_field) +
                          text_literal(value) + Bytes{blr_end, blr_send, 0, blr_begin} +
                          assign(int_literal(1), Bytes{blr_parameter, 0, 0, 0}) +
                          assign(Bytes{blr_field, 0} + name_bytes(blob_field), Bytes{blr_parameter2, 0, 1, 0, 2, 0}) +
                          Bytes{blr_end, blr_send, 0} + assign(int_literal(0), Bytes{blr_parameter, 0, 0, 0}) +
                          Bytes{blr_end, blr_eoc};
        KEX_REQ* request = compile(blr);
        const auto* format = static_cast<const RecordFormat*>(CMP_find_message(request->top_node, 0)->object(1));
        Bytes message(format->length);
        TransactionRecord* reader = harness_.start();
        EXE_start(context(), request, reader);
        EXE_receive(context(), request, 0, format->length, message.data());
        BlobId id;
        std::memcpy(&id, message.data() + reinterpret_cast<uintptr_t>(format->fields[1].address), sizeof id);
        Bytes bytes = META_read_blob(context(), id, reader);
        EXE_unwind(context(), request);
        TRN_commit(context(), reader, false);
        return bytes;
    }
};

TEST_F(CataloguePopulationTest, NewDatabaseHoldsEveryCatalogueRow) {
    ASSERT_EQ(create(), 0);
    expect_counts();
    expect_spot_checks();
    // The domains' defaults are blobs of their BLR.
    EXPECT_EQ(blob_of("RDB$FIELDS", "RDB$DEFAULT_VALUE", "RDB$FIELD_NAME", "RDB$MATCH_OPTION"),
              (Bytes{5, blr_literal, blr_text2, 2, 0, 4, 0, 'F', 'U', 'L', 'L', blr_eoc}));
    EXPECT_TRUE(blob_of("RDB$FIELDS", "RDB$DEFAULT_VALUE", "RDB$FIELD_NAME", "RDB$RULE").size() > 0);
    // Every trigger that has BLR in the table carries it in its row.
    for (const SystemTrigger& trigger : SYSMETA_triggers()) {
        if (trigger.blr) {
            EXPECT_EQ(blob_of("RDB$TRIGGERS", "RDB$TRIGGER_BLR", "RDB$TRIGGER_NAME", trigger.name),
                      Bytes(trigger.blr, trigger.blr + trigger.blr_length))
                << trigger.name;
        }
    }
    for (const char* security_class : {"SQL$RDB$ROLES", "SQL$DEFAULT1"})
        EXPECT_EQ(blob_of("RDB$SECURITY_CLASSES", "RDB$ACL", "RDB$SECURITY_CLASS", security_class),
                  roles_access_list("SYSDBA"))
            << security_class;
}

TEST_F(CataloguePopulationTest, RowsSurviveClosingAndOpeningTheFile) {
    ASSERT_EQ(create(), 0);
    ASSERT_EQ(reopen(), 0);
    expect_counts();
    expect_spot_checks();
}

// The catalogue is written by the system transaction, whose rows take
// effect at once: nothing is checked or posted.  Over the written
// catalogue a client request cannot erase a catalogue relation's row.
TEST_F(CataloguePopulationTest, TheCatalogueIsWrittenWithoutEffectsAndItsRelationsStay) {
    static int posted = 0;
    static int demanded = 0;
    posted = demanded = 0;
    const SystemRowServices saved = SYSROW_installed();
    SystemRowServices counting;
    counting.post_work = [](EngineContext*, TransactionRecord*, uint8_t, const char*, int32_t) { ++posted; };
    counting.demand_access = [](EngineContext*, CheckedObject, const char*, uint16_t) { ++demanded; };
    SYSROW_install(&counting);
    auto restore = make_scope_guard([&] { SYSROW_install(&saved); });
    ASSERT_EQ(create(), 0);
    EXPECT_EQ(posted, 0);
    EXPECT_EQ(demanded, 0);

    for (const char* relation : {"RDB$PAGES", "RDB$RELATIONS", "RDB$ROLES"}) {
        SCOPED_TRACE(relation);
        const Bytes blr = Bytes{blr_version5, blr_for, blr_rse, 1, blr_relation} + name_bytes("RDB$RELATIONS") +
                          Bytes{0, blr_boolean, blr_eql, blr_field, 0} + name_bytes("RDB$RELATION_NAME") +
                          text_literal(relation) + Bytes{blr_end, blr_erase, 0, blr_eoc};
        KEX_REQ* request = compile(blr);
        TransactionRecord* transaction = harness_.start();
        EXPECT_EQ(error_of([&] { EXE_start(context(), request, transaction); }), qel_random);
        TRN_rollback(context(), transaction, false);
        EXPECT_EQ(demanded, 1) << "delete on the relation is checked first";
        EXPECT_EQ(posted, 0);
        demanded = 0;
    }
    EXPECT_EQ(count("RDB$RELATIONS"), 32);
}

TEST_F(CataloguePopulationTest, OwnerAndCharacterSetAreUpperCased) {
    ASSERT_EQ(create("Jane_doe9", "iso8859_1"), 0);
    EXPECT_EQ(select("RDB$DATABASE", {"RDB$CHARACTER_SET_NAME"}), (Rows{{"ISO8859_1"}}));
    EXPECT_EQ(select("RDB$RELATIONS", {"RDB$OWNER_NAME"}, "RDB$RELATION_NAME", "RDB$PAGES"), (Rows{{"JANE_DOE9"}}));
}

TEST_F(CataloguePopulationTest, WithoutAnOwnerTheRelationsHaveNone) {
    ASSERT_EQ(create("", ""), 0);
    // Stored null; the relations' pre-store trigger then gives a missing
    // owner the current user's name, which an attachment without a user
    // has empty.  Either way no relation has an owner.
    const Rows owners = select("RDB$RELATIONS", {"RDB$OWNER_NAME"});
    ASSERT_EQ(owners.size(), 32u);
    for (const std::vector<std::string>& owner : owners)
        EXPECT_TRUE(owner[0] == kNull || owner[0].empty()) << owner[0];
    EXPECT_EQ(blob_of("RDB$SECURITY_CLASSES", "RDB$ACL", "RDB$SECURITY_CLASS", "SQL$RDB$ROLES"),
              roles_access_list(""));
}

TEST_F(CataloguePopulationTest, ALookupByRelationNameUsesTheFirstIndex) {
    ASSERT_EQ(create(), 0);
    KEX_REQ* request = compile(select_blr("RDB$RELATIONS", {"RDB$RELATION_ID"}, "RDB$RELATION_NAME", "RDB$ROLES"));
    Bytes plan(256);
    size_t written = 0;
    ASSERT_TRUE(OPTZ_describe_plan(context(), request, plan.data(), plan.size(), &written));
    plan.resize(written);
    const Bytes retrieval = Bytes{2, 2, 4, 11} + Bytes{'R', 'D', 'B', '$', 'I', 'N', 'D', 'E', 'X', '_', '0'};
    EXPECT_NE(std::search(plan.begin(), plan.end(), retrieval.begin(), retrieval.end()), plan.end())
        << ::testing::PrintToString(plan);
    EXPECT_EQ(select("RDB$RELATIONS", {"RDB$RELATION_ID"}, "RDB$RELATION_NAME", "RDB$ROLES"), (Rows{{"31"}}));
}

TEST_F(CataloguePopulationTest, ANameTooLongFailsTheCreateBeforeAnyRow) {
    const QEL_STATUS code = create(std::string(40, 'x'), "");
    EXPECT_EQ(code, qel_arith_except);
    EXPECT_EQ(status()[1], qel_arith_except);
    EXPECT_EQ(count("RDB$RELATIONS"), 0);
    EXPECT_EQ(count("RDB$RELATION_FIELDS"), 0);
}

TEST_F(CataloguePopulationTest, AnErrorMidwayFailsTheCreateWithItsStatus) {
    ASSERT_EQ(create(), 0);
    // A second population meets the first one's rows in a unique index.
    EXPECT_EQ(create(), qel_no_dup);
    EXPECT_EQ(status()[1], qel_no_dup);
    EXPECT_EQ(count("RDB$RELATIONS"), 32);
}

}  // namespace
}  // namespace Kolvane::test
