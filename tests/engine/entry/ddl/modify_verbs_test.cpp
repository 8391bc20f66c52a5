// modify_verbs_test.cpp: the verbs that change domains, columns, indices,
// relations and the other objects, as the catalogue rows they leave and
// the refusals they give.
#include "engine/entry/ddl/modify_verbs.h"

#include <algorithm>
#include <set>

#include "engine/entry/ddl/modify_fields.h"
#include "engine/requests/metadata/metadata_cache.h"
#include "tests/engine/entry/ddl/blob_columns.h"
#include "tests/engine/entry/ddl/ddl_fixture.h"

namespace Kolvane::test {
namespace {

// These are the codes written after vtd__dyn_fld_type and stored in RDB$FIELD_TYPE. The catalogue
// rows come back as text, so the expectations below show them as strings: kInteger as "8",
// kVarchar as "37".
constexpr uint32_t kSmallint = 7, kInteger = 8, kQuad = 9, kFloat = 10, kDouble = 27, kDate = 12, kTime = 13,
                   kChar = 14, kBigint = 16, kTimestamp = 35, kVarchar = 37, kBlob = 261;

// Each test builds a verb string with Dyn, runs it with ddl(), and then looks at two sides of the
// result: the status the call left and the catalogue rows read back with select(). The helpers
// here create the starting objects and turn catalogue rows into forms that are short to compare.
class ModifyVerbsTest : public DdlTest {
protected:
    // A field's type: the type code and, for text, its length.
    struct Type {
        uint32_t code;
        // Zero means that no length clause is written at all, which is not the same as writing a
        // length of 0. The tests also use it to decide whether there is a length to check
        // afterwards.
        uint32_t length = 0;
    };

    // Appends to the caller's Dyn and leaves the verb open, so the caller must still call end().
    // The type goes before the length here; the opposite order has its own test.
    static Dyn& type_clauses(Dyn& dyn, Type type) {
        dyn.number(vtd__dyn_fld_type, type.code);
        if (type.length)
            dyn.number(vtd__dyn_fld_length, type.length);
        return dyn;
    }

    void define_domain(std::string_view name, Type type) {
        Dyn dyn;
        dyn.verb(vtd__dyn_def_global_fld, name);
        // A fatal assertion in a helper returns from the helper only. The test that called it goes
        // on, so a failed setup can show up as further failures later in the same test; the first
        // message is the one to read.
        ASSERT_EQ(ddl(type_clauses(dyn, type).end()), 0) << status_text();
    }

    // A table of columns C0 .. C<n-1> (INTEGER, positions 0 .. n-1 unless
    // given), with an index I_<name> on C0.
    void define_table(std::string_view name, int n, std::vector<uint32_t> positions = {}) {
        // When positions is not empty it must have at least n entries, as positions[i] is read
        // without a check.
        Dyn dyn;
        dyn.begin().verb(vtd__dyn_def_rel, name);
        for (int i = 0; i < n; ++i)
            dyn.verb(vtd__dyn_def_sql_fld, "C" + std::to_string(i))
                .number(vtd__dyn_fld_type, kInteger)
                .number(vtd__dyn_fld_position, positions.empty() ? static_cast<uint32_t>(i) : positions[i])
                .end();
        // The first end() closes the table, so the index verb that follows is outside it and has
        // to name its relation itself. The last two end() calls close the index verb and the
        // opening begin.
        dyn.end()
            .verb(vtd__dyn_def_idx, "I_" + std::string(name))
            .verb(vtd__dyn_rel_name, name)
            .verb(vtd__dyn_fld_name, "C0")
            .end()
            .end();
        ASSERT_EQ(ddl(dyn), 0) << status_text();
    }

    // Gives one row of type and length, both as text, or no rows when the domain does not exist.
    // Code that indexes the result with [0] must therefore be sure that the domain is there.
    Rows domain(std::string_view name) {
        return select("RDB$FIELDS", {"RDB$FIELD_TYPE", "RDB$FIELD_LENGTH"}, "RDB$FIELD_NAME", name);
    }

    // A column's type is stored with its domain, so tests go from column to domain name here and
    // then to domain(). The query filters on the relation alone and the loop picks the column; an
    // unknown column gives an empty string.
    std::string source_of(std::string_view relation, std::string_view column) {
        for (const auto& row :
             select("RDB$RELATION_FIELDS", {"RDB$FIELD_NAME", "RDB$FIELD_SOURCE"}, "RDB$RELATION_NAME", relation))
            if (row[0] == column)
                return row[1];
        return {};
    }

    // name:position of the relation's columns in position order.
    std::vector<std::string> positions(std::string_view relation) {
        Rows rows =
            select("RDB$RELATION_FIELDS", {"RDB$FIELD_POSITION", "RDB$FIELD_NAME"}, "RDB$RELATION_NAME", relation);
        // The positions arrive as text and are compared as numbers, since as text "10" would sort
        // before "9". std::stoi throws on text that is not a number, so this helper is for tables
        // whose columns all have a position.
        std::sort(rows.begin(), rows.end(),
                  [](const auto& a, const auto& b) { return std::stoi(a[0]) < std::stoi(b[0]); });
        std::vector<std::string> placed;
        for (const auto& row : rows)
            placed.push_back(row[1] + ":" + row[0]);
        return placed;
    }

    // Asks the conversion code for the name of a type, so that the expected arguments of message
    // 209 are made from the same type names and not typed out by hand in each test.
    static std::string type_name(uint32_t code, uint32_t length) {
        ValueDescriptor descriptor;
        CONV_desc_from_type(&descriptor, static_cast<FieldTypeCode>(code), 0, static_cast<uint16_t>(length), 0, 0, 0);
        char name[25];
        CONV_copy_type_name(descriptor, name, sizeof name);
        return name;
    }
};

// ---- type changes ----

TEST_F(ModifyVerbsTest, TypeChangesFollowTheConversionRules) {
    struct Case {
        Type from;
        Type to;
        // The message number expected in the status. Besides choosing between success and failure,
        // it selects below which arguments the message must carry.
        uint16_t refusal;  // 0: allowed
    };
    // The numeric cases follow what the target can hold exactly. A FLOAT has 24 significant bits,
    // enough for SMALLINT but not for INTEGER; a DOUBLE has 53, enough for INTEGER but not for
    // BIGINT. Going to text, the length decides: INTEGER fits CHAR(11) but not VARCHAR(10).
    // TIMESTAMP may become DATE or TIME, while TIME may not become TIMESTAMP.
    const Case cases[] = {
        {{kInteger}, {kBigint}, 0},        {{kSmallint}, {kInteger}, 0},      {{kSmallint}, {kFloat}, 0},
        {{kInteger}, {kDouble}, 0},        {{kBigint}, {kInteger}, 209},      {{kInteger}, {kSmallint}, 209},
        {{kInteger}, {kFloat}, 209},       {{kBigint}, {kDouble}, 209},       {{kInteger}, {kDate}, 209},
        {{kInteger}, {kChar, 11}, 0},  // -2147483648 takes 11 characters
        {{kInteger}, {kChar, 5}, 208},     {{kInteger}, {kVarchar, 10}, 208}, {{kInteger}, {kBlob}, 207},
        {{kInteger}, {kQuad}, 95},         {{kChar, 10}, {kInteger}, 210},    {{kChar, 10}, {kTimestamp}, 210},
        {{kChar, 10}, {kVarchar, 10}, 0},  {{kChar, 10}, {kVarchar, 9}, 208}, {{kVarchar, 10}, {kChar, 12}, 0},
        {{kChar, 10}, {kBlob}, 207},       {{kDate}, {kTimestamp}, 0},        {{kTimestamp}, {kDate}, 0},
        {{kTimestamp}, {kTime}, 0},        {{kTime}, {kTimestamp}, 209},      {{kDate}, {kTime}, 209},
        {{kTime}, {kDate}, 209},           {{kDate}, {kInteger}, 209},        {{kDate}, {kChar, 2}, 208},
        {{kTimestamp}, {kVarchar, 40}, 0}, {{kBlob}, {kBlob}, 207},           {{kBlob}, {kChar, 100}, 207},
    };
    int n = 0;
    for (const Case& c : cases) {
        // Each case works on a domain of its own, D0, D1 and so on, because a change that is
        // allowed stays in the catalogue and would alter the starting type of the next case.
        const std::string name = "D" + std::to_string(n++);
        define_domain(name, c.from);
        const Rows before = domain(name);
        Dyn dyn;
        dyn.verb(vtd__dyn_mod_global_fld, name);
        const QEL_STATUS code = ddl(type_clauses(dyn, c.to).end());
        // Only the new type code is checked for each allowed change. The length is compared when
        // the case gives one; what happens to it otherwise is the subject of the next test.
        if (!c.refusal) {
            ASSERT_EQ(code, 0) << name << ": " << status_text();
            EXPECT_EQ(domain(name)[0][0], std::to_string(c.to.code)) << name;
            if (c.to.length) {
                EXPECT_EQ(domain(name)[0][1], std::to_string(c.to.length)) << name;
            }
            continue;
        }
        ASSERT_EQ(code, qel_no_meta_update) << name;
        // A refused change must leave the row as it was, both type and length. This catches a verb
        // that writes one of the two before it finds the conversion impossible.
        EXPECT_EQ(domain(name), before) << name;
        ValueDescriptor old_descriptor;
        CONV_desc_from_type(&old_descriptor, static_cast<FieldTypeCode>(c.from.code), 0,
                            static_cast<uint16_t>(c.from.length), 0, 0, 0);
        // The three groups of refusals differ in their arguments: 209 names the domain, the old
        // type and the new type, 208 names the domain and the length that is needed, and the
        // others name the domain alone.
        switch (c.refusal) {
        case 209: {
            const std::string old_name = type_name(c.from.code, c.from.length);
            const std::string new_name = type_name(c.to.code, c.to.length);
            EXPECT_TRUE(
                ddl_failed_with(209, {MSG_text(name.c_str()), MSG_text(old_name.c_str()), MSG_text(new_name.c_str())}))
                << name << ": " << status_text();
            break;
        }
        case 208:
            // The number in the message is the length of the old type as text, not the length that
            // was asked for. For INTEGER to CHAR(5) it is the 11 characters that the old values
            // may need, not the 5.
            EXPECT_TRUE(ddl_failed_with(208, {MSG_text(name.c_str()), MSG_number(CONV_text_length(old_descriptor))}))
                << name << ": " << status_text();
            break;
        default:
            EXPECT_TRUE(ddl_failed_with(c.refusal, {MSG_text(name.c_str())})) << name << ": " << status_text();
        }
    }
}

TEST_F(ModifyVerbsTest, AFixedTypeWithoutLengthTakesItsOwnLength) {
    define_domain("D", {kSmallint});
    // No length clause is given. The row must end up with 8, the size of a BIGINT, and must not
    // keep the 2 bytes of the SMALLINT it was before.
    ASSERT_EQ(ddl(Dyn().verb(vtd__dyn_mod_global_fld, "D").number(vtd__dyn_fld_type, kBigint).end()), 0)
        << status_text();
    EXPECT_EQ(domain("D"), (Rows{{"16", "8"}}));
}

TEST_F(ModifyVerbsTest, ALengthBeforeTheTypeCountsAsAfterIt) {
    // The domain starts as INTEGER, so a length of 20 only makes sense together with the VARCHAR
    // clause. When the length comes first the verb must hold it until the type is known, and both
    // orders must leave the same row.
    for (bool length_first : {false, true}) {
        const std::string name = length_first ? "LATE" : "EARLY";
        define_domain(name, {kInteger});
        Dyn dyn;
        dyn.verb(vtd__dyn_mod_global_fld, name);
        if (length_first)
            dyn.number(vtd__dyn_fld_length, 20).number(vtd__dyn_fld_type, kVarchar);
        else
            dyn.number(vtd__dyn_fld_type, kVarchar).number(vtd__dyn_fld_length, 20);
        ASSERT_EQ(ddl(dyn.end()), 0) << name << ": " << status_text();
        EXPECT_EQ(domain(name), (Rows{{"37", "20"}})) << name;
    }
    // The same for a column's type.
    define_table("T", 1);
    // The length of 12 is chosen to pass the conversion rule: an INTEGER needs 11 characters as
    // text, so a CHAR shorter than that would be refused with 208 whatever the order of the
    // clauses.
    ASSERT_EQ(ddl(Dyn()
                      .verb(vtd__dyn_mod_rel, "T")
                      .verb(vtd__dyn_alter_sql_field_type, "C0")
                      .number(vtd__dyn_fld_length, 12)
                      .number(vtd__dyn_fld_type, kChar)
                      .end()
                      .end()),
              0)
        << status_text();
    // The source is looked up again after the change and not remembered from before, because
    // changing a column's type can put the column on another domain.
    EXPECT_EQ(domain(source_of("T", "C0")), (Rows{{"14", "12"}}));
    // A type change may name its table itself, as SQL's ALTER COLUMN TYPE
    // writes it.
    ASSERT_EQ(ddl(Dyn()
                      .verb(vtd__dyn_mod_rel, "T")
                      .verb(vtd__dyn_alter_sql_field_type, "C0")
                      .verb(vtd__dyn_rel_name, "T")
                      .number(vtd__dyn_fld_type, kVarchar)
                      .number(vtd__dyn_fld_length, 16)
                      .end()
                      .end()),
              0)
        << status_text();
    // Going from CHAR(12) to VARCHAR(16) is a widening, so the only new thing in this step is the
    // relation name inside the type verb.
    EXPECT_EQ(domain(source_of("T", "C0")), (Rows{{"37", "16"}}));
}

TEST_F(ModifyVerbsTest, AThirdTypeClauseIsRefused) {
    define_domain("D", {kInteger});
    // One type and one length together make up a single change. The second type clause is the
    // third clause in all, and it is refused even though CHAR(20) and VARCHAR(20) would each be
    // allowed on their own.
    ASSERT_EQ(ddl(Dyn()
                      .verb(vtd__dyn_mod_global_fld, "D")
                      .number(vtd__dyn_fld_type, kChar)
                      .number(vtd__dyn_fld_length, 20)
                      .number(vtd__dyn_fld_type, kVarchar)
                      .end()),
              qel_no_meta_update);
    EXPECT_TRUE(ddl_failed_with(5, {MSG_text("Only one data type change to the domain allowed at a time")}))
        << status_text();
    // The first two clauses were valid by themselves, so this also shows that they were not
    // applied before the third was met: the domain is still INTEGER with length 4.
    EXPECT_EQ(domain("D"), (Rows{{"8", "4"}}));

    define_table("T", 1);
    // Taken before the refused change, so that the last check reads the domain the column had at
    // the start.
    const std::string source = source_of("T", "C0");
    // Here the length is repeated and not the type. It is the third clause that is refused,
    // whichever of the two kinds it is.
    ASSERT_EQ(ddl(Dyn()
                      .verb(vtd__dyn_mod_rel, "T")
                      .verb(vtd__dyn_alter_sql_field_type, "C0")
                      .number(vtd__dyn_fld_length, 20)
                      .number(vtd__dyn_fld_type, kChar)
                      .number(vtd__dyn_fld_length, 30)
                      .end()
                      .end()),
              qel_no_meta_update);
    EXPECT_TRUE(ddl_failed_with(5, {MSG_text("Only one data type change to the field allowed at a time")}))
        << status_text();
    EXPECT_EQ(domain(source), (Rows{{"8", "4"}}));
}

TEST_F(ModifyVerbsTest, AColumnOfAUserDomainGetsAGeneratedDomainOfItsOwn) {
    define_domain("AMOUNT", {kInteger});
    // The column takes its type from AMOUNT by name and has no type clauses of its own, so at this
    // point its source is the user's domain.
    ASSERT_EQ(ddl(Dyn()
                      .begin()
                      .verb(vtd__dyn_def_rel, "T")
                      .verb(vtd__dyn_def_local_fld, "A")
                      .verb(vtd__dyn_fld_source, "AMOUNT")
                      .end()
                      .end()
                      .end()),
              0)
        << status_text();
    ASSERT_EQ(ddl(Dyn()
                      .verb(vtd__dyn_mod_rel, "T")
                      .verb(vtd__dyn_alter_sql_field_type, "A")
                      .number(vtd__dyn_fld_type, kBigint)
                      .end()
                      .end()),
              0)
        << status_text();
    const std::string source = source_of("T", "A");
    // The names of generated domains start with RDB$, which tells them apart from AMOUNT. The rest
    // of the name is left open by the test.
    EXPECT_EQ(source.substr(0, 4), "RDB$");
    EXPECT_EQ(domain(source), (Rows{{"16", "8"}}));
    // The change was asked for on one column, so the shared domain must stay INTEGER. Writing the
    // new type into AMOUNT would have changed each other column based on it as well.
    EXPECT_EQ(domain("AMOUNT"), (Rows{{"8", "4"}}));

    // Back to the user domain: the generated one goes.
    ASSERT_EQ(ddl(Dyn()
                      .verb(vtd__dyn_mod_rel, "T")
                      .verb(vtd__dyn_alter_sql_field_type, "A")
                      .verb(vtd__dyn_fld_source, "AMOUNT")
                      .end()
                      .end()),
              qel_no_meta_update);
    // Pointing a column at a domain goes through the same conversion rules as writing out a type.
    // The column is BIGINT by now and AMOUNT is INTEGER, so this is a narrowing and gives 209 with
    // the column's name and both types.
    EXPECT_TRUE(ddl_failed_with(
        209, {MSG_text("A"), MSG_text(type_name(kBigint, 8).c_str()), MSG_text(type_name(kInteger, 4).c_str())}))
        << status_text();
    // WIDE has exactly the type the column already has, so the move to it loses nothing and is
    // accepted.
    define_domain("WIDE", {kBigint});
    ASSERT_EQ(ddl(Dyn()
                      .verb(vtd__dyn_mod_rel, "T")
                      .verb(vtd__dyn_alter_sql_field_type, "A")
                      .verb(vtd__dyn_fld_source, "WIDE")
                      .end()
                      .end()),
              0)
        << status_text();
    EXPECT_EQ(source_of("T", "A"), "WIDE");
    // The variable still holds the name of the generated domain. Once the column has moved to WIDE
    // nothing uses that domain, and its row must be gone, or each such change would leave one
    // behind.
    EXPECT_EQ(domain(source), Rows{});
}

TEST_F(ModifyVerbsTest, ALengthAloneIsCheckedWithinTheOwnType) {
    define_domain("D", {kChar, 10});
    // There is no type clause, so the new length is judged against the CHAR(10) that is already
    // there. 5 is less than 10, which gives 208 with the current length as its number.
    ASSERT_EQ(ddl(Dyn().verb(vtd__dyn_mod_global_fld, "D").number(vtd__dyn_fld_length, 5).end()), qel_no_meta_update);
    EXPECT_TRUE(ddl_failed_with(208, {MSG_text("D"), MSG_number(10)})) << status_text();
    EXPECT_EQ(domain("D"), (Rows{{"14", "10"}}));
    ASSERT_EQ(ddl(Dyn().verb(vtd__dyn_mod_global_fld, "D").number(vtd__dyn_fld_length, 20).end()), 0) << status_text();
    // Code 14 is still CHAR: a length alone changes the length and keeps the type.
    EXPECT_EQ(domain("D"), (Rows{{"14", "20"}}));

    // A column's type likewise.
    ASSERT_EQ(ddl(Dyn()
                      .begin()
                      .verb(vtd__dyn_def_rel, "T")
                      .verb(vtd__dyn_def_sql_fld, "A")
                      .number(vtd__dyn_fld_type, kVarchar)
                      .number(vtd__dyn_fld_length, 8)
                      .end()
                      .end()
                      .end()),
              0)
        << status_text();
    // The lambda's deduced return type is a plain value, so the finished string is handed out as
    // an object of its own and does not refer to the temporary Dyn, which ends with the return
    // statement. In spite of the name, the first call below uses 4 to shorten a VARCHAR(8).
    auto widen = [](uint32_t length) {
        return Dyn()
            .verb(vtd__dyn_mod_rel, "T")
            .verb(vtd__dyn_alter_sql_field_type, "A")
            .number(vtd__dyn_fld_length, length)
            .end()
            .end();
    };
    ASSERT_EQ(ddl(widen(4)), qel_no_meta_update);
    EXPECT_TRUE(ddl_failed_with(208, {MSG_text("A"), MSG_number(8)})) << status_text();
    ASSERT_EQ(ddl(widen(30)), 0) << status_text();
    EXPECT_EQ(domain(source_of("T", "A")), (Rows{{"37", "30"}}));
}

TEST_F(ModifyVerbsTest, ARenamedDomainTakesItsColumnsAlong) {
    define_domain("D", {kInteger});
    define_domain("TAKEN", {kInteger});
    // The column is placed on D by name. Its row in RDB$RELATION_FIELDS stores that name, which is
    // why a rename of the domain has to touch this row too.
    ASSERT_EQ(ddl(Dyn()
                      .begin()
                      .verb(vtd__dyn_def_rel, "T")
                      .verb(vtd__dyn_def_local_fld, "A")
                      .verb(vtd__dyn_fld_source, "D")
                      .end()
                      .end()
                      .end()),
              0)
        << status_text();
    ASSERT_EQ(ddl(Dyn().verb(vtd__dyn_mod_global_fld, "D").verb(vtd__dyn_fld_name, "TAKEN").end()), qel_no_meta_update);
    EXPECT_TRUE(ddl_failed_with(204, {MSG_text("D"), MSG_text("TAKEN")})) << status_text();
    // The refused rename must not have moved the column either. A source of TAKEN here would mean
    // that the columns were updated before the new name was checked.
    EXPECT_EQ(source_of("T", "A"), "D");
    ASSERT_EQ(ddl(Dyn().verb(vtd__dyn_mod_global_fld, "D").verb(vtd__dyn_fld_name, "AMOUNT").end()), 0)
        << status_text();
    // Had the column kept "D" as its source, it would name a domain that no longer exists and
    // would have no type.
    EXPECT_EQ(source_of("T", "A"), "AMOUNT");
    EXPECT_EQ(domain("AMOUNT"), (Rows{{"8", "4"}}));
    // The old name must be free, with no copy of the row left under it. The next step relies on
    // this, using D as the name of an unknown domain.
    EXPECT_EQ(domain("D"), Rows{});
    // Unknown: 89.
    ASSERT_EQ(ddl(Dyn().verb(vtd__dyn_mod_global_fld, "D").end()), qel_no_meta_update);
    EXPECT_TRUE(ddl_failed_with(kDdlDomainNotFound, {MSG_text("D")})) << status_text();
}

TEST_F(ModifyVerbsTest, OnlyOneValidationWhenTheVerbSaysSo) {
    // The condition compares two literals, so it depends on no column or value. The test needs
    // some validation to be present and does not care what it says.
    const std::vector<uint8_t> check = {blr_version5, blr_eql,  blr_literal, blr_long, 0, 1, 0, 0,      0,
                                        blr_literal,  blr_long, 0,           1,        0, 0, 0, blr_eoc};
    // The domain is created with a validation, and the cases below depend on that: they are about
    // a change that meets one already in place.
    ASSERT_EQ(ddl(Dyn()
                      .verb(vtd__dyn_def_global_fld, "D")
                      .number(vtd__dyn_fld_type, kInteger)
                      .blob(vtd__dyn_fld_validation_blr, check)
                      .end()),
              0)
        << status_text();
    // The cases share the domain D and run one after the other on it. A refusal of 0 means that
    // the string is accepted. Only the last case removes the existing validation before giving a
    // new one, and it is the only one that succeeds.
    const struct {
        const char* what;
        Dyn dyn;
        uint16_t refusal;
    } cases[] = {
        {"a second mark",
         Dyn()
             .verb(vtd__dyn_mod_global_fld, "D")
             .code(vtd__dyn_single_validation)
             .code(vtd__dyn_single_validation)
             .end(),
         160},
        {"a validation after the mark",
         Dyn()
             .verb(vtd__dyn_mod_global_fld, "D")
             .code(vtd__dyn_single_validation)
             .blob(vtd__dyn_fld_validation_blr, check)
             .end(),
         160},
        {"the old one deleted first",
         Dyn()
             .verb(vtd__dyn_mod_global_fld, "D")
             .code(vtd__dyn_del_validation)
             .blob(vtd__dyn_fld_validation_blr, check)
             .end(),
         0},
    };
    for (const auto& c : cases) {
        if (!c.refusal) {
            EXPECT_EQ(ddl(c.dyn), 0) << c.what << ": " << status_text();
            continue;
        }
        ASSERT_EQ(ddl(c.dyn), qel_no_meta_update) << c.what;
        EXPECT_TRUE(ddl_failed_with(c.refusal)) << c.what << ": " << status_text();
    }
}

// ---- columns ----

TEST_F(ModifyVerbsTest, MovingAColumnShiftsThoseBetweenAndClosesGaps) {
    // An empty start gives the columns positions 0 to 5. The expected list is written as
    // name:position in position order, so it checks the order and the numbers at once.
    struct Case {
        std::vector<uint32_t> start;
        uint32_t column;
        uint32_t position;
        std::vector<std::string> after;
    };
    // Moving C4 to 1 pushes C1, C2 and C3 up by one, and moving C1 to 4 pulls C2, C3 and C4 down
    // by one; C0 and C5 stay. A target of 40 is past the end and becomes 5, the last place. In the
    // last case the positions start with gaps, 0, 3, 7, 8, 20 and 30, and the move leaves them
    // numbered 0 to 5.
    const Case cases[] = {
        {{}, 4, 1, {"C0:0", "C4:1", "C1:2", "C2:3", "C3:4", "C5:5"}},
        {{}, 1, 4, {"C0:0", "C2:1", "C3:2", "C4:3", "C1:4", "C5:5"}},
        {{}, 0, 40, {"C1:0", "C2:1", "C3:2", "C4:3", "C5:4", "C0:5"}},
        {{0, 3, 7, 8, 20, 30}, 4, 1, {"C0:0", "C4:1", "C1:2", "C2:3", "C3:4", "C5:5"}},
    };
    int n = 0;
    for (const Case& c : cases) {
        const std::string table = "T" + std::to_string(n++);
        define_table(table, 6, c.start);
        // Inside the table's verb the column verb needs no relation name. The move in table U
        // further down uses the other form, where the column verb stands alone and names the table
        // itself.
        ASSERT_EQ(ddl(Dyn()
                          .verb(vtd__dyn_mod_rel, table)
                          .verb(vtd__dyn_mod_local_fld, "C" + std::to_string(c.column))
                          .number(vtd__dyn_fld_position, c.position)
                          .end()
                          .end()),
                  0)
            << table << ": " << status_text();
        EXPECT_EQ(positions(table), c.after) << table;
    }

    // Columns defined in one string with their table have no position: the
    // moved one takes its place and the others follow it.
    Dyn dyn;
    dyn.begin().verb(vtd__dyn_def_rel, "U");
    for (const char* column : {"A", "B", "C"})
        dyn.verb(vtd__dyn_def_sql_fld, column).number(vtd__dyn_fld_type, kInteger).end();
    ASSERT_EQ(ddl(dyn.end().end()), 0) << status_text();
    // Makes sure of the starting state. If the columns already had positions, the move below would
    // only repeat the cases above.
    ASSERT_EQ(select("RDB$RELATION_FIELDS", {"RDB$FIELD_POSITION"}, "RDB$RELATION_NAME", "U"),
              (Rows{{kNull}, {kNull}, {kNull}}));
    ASSERT_EQ(ddl(Dyn()
                      .verb(vtd__dyn_mod_local_fld, "B")
                      .verb(vtd__dyn_rel_name, "U")
                      .number(vtd__dyn_fld_position, 0)
                      .end()),
              0)
        << status_text();
    const std::vector<std::string> placed = positions("U");
    // The size is a fatal check because the lines after it index three elements and cut up their
    // text.
    ASSERT_EQ(placed.size(), 3u);
    EXPECT_EQ(placed[0], "B:0");
    // A and C had no position to order them by, so either may come first. substr(1) drops the
    // one-letter name and checks the number alone, and the set below then checks that both columns
    // are there.
    EXPECT_EQ(placed[1].substr(1), ":1");
    EXPECT_EQ(placed[2].substr(1), ":2");
    EXPECT_EQ((std::set<char>{placed[1][0], placed[2][0]}), (std::set<char>{'A', 'C'}));
}

TEST_F(ModifyVerbsTest, ARenamedColumnTakesItsIndexSegmentsAlong) {
    define_table("T", 2);
    // The rename and the new edit string are in the same verb. Both must reach the one row,
    // although the name by which the verb found that row changes on the way.
    ASSERT_EQ(ddl(Dyn()
                      .verb(vtd__dyn_mod_local_fld, "C0")
                      .verb(vtd__dyn_rel_name, "T")
                      .verb(vtd__dyn_rename_fld, "KEY")
                      .verb(vtd__dyn_fld_edit_string, "X(9)")
                      .end()),
              0)
        << status_text();
    EXPECT_EQ(select("RDB$RELATION_FIELDS", {"RDB$FIELD_NAME", "RDB$EDIT_STRING"}, "RDB$RELATION_NAME", "T"),
              (Rows{{"KEY", "X(9)"}, {"C1", kNull}}));
    // An index segment stores the column by name. If it kept C0, the index would refer to a column
    // the table no longer has.
    EXPECT_EQ(select("RDB$INDEX_SEGMENTS", {"RDB$FIELD_NAME"}, "RDB$INDEX_NAME", "I_T"), (Rows{{"KEY"}}));

    // To the name of another column: 205; an empty name: 212.
    ASSERT_EQ(ddl(Dyn()
                      .verb(vtd__dyn_mod_local_fld, "C1")
                      .verb(vtd__dyn_rel_name, "T")
                      .verb(vtd__dyn_rename_fld, "KEY")
                      .end()),
              qel_no_meta_update);
    EXPECT_TRUE(ddl_failed_with(205, {MSG_text("C1"), MSG_text("KEY"), MSG_text("T")})) << status_text();
    // The new name is two blanks, which counts as empty. A check for a string of length zero would
    // let it through.
    ASSERT_EQ(ddl(Dyn()
                      .verb(vtd__dyn_mod_local_fld, "C1")
                      .verb(vtd__dyn_rel_name, "T")
                      .verb(vtd__dyn_rename_fld, "  ")
                      .end()),
              qel_no_meta_update);
    EXPECT_TRUE(ddl_failed_with(kDdlEmptyName)) << status_text();
    // A column that does not exist: 96.
    ASSERT_EQ(ddl(Dyn().verb(vtd__dyn_mod_local_fld, "NONE").verb(vtd__dyn_rel_name, "T").end()), qel_no_meta_update);
    EXPECT_TRUE(ddl_failed_with(kDdlColumnNotFound, {MSG_text("NONE")})) << status_text();
}

TEST_F(ModifyVerbsTest, AColumnAViewIsBuiltOnKeepsItsName) {
    define_table("T", 1);
    // The view V has a single column A, taken from C0 of T. The context number 1 appears both at
    // the relation and at the column, and it is what ties the column to the table it comes from.
    ASSERT_EQ(ddl(Dyn()
                      .begin()
                      .verb(vtd__dyn_def_view, "V")
                      .blob(vtd__dyn_view_blr, {blr_version5, blr_rse, 1, blr_relation, 1, 'T', 1, blr_end, blr_eoc})
                      .verb(vtd__dyn_view_relation, "T")
                      .number(vtd__dyn_view_context, 1)
                      .end()
                      .verb(vtd__dyn_def_local_fld, "A")
                      .number(vtd__dyn_view_context, 1)
                      .verb(vtd__dyn_fld_base_fld, "C0")
                      .end()
                      .end()
                      .end()),
              0)
        << status_text();
    // The name B is free in T, so this cannot be the refusal for a name already taken. The message
    // gives the column, its table and the view that stands in the way.
    ASSERT_EQ(
        ddl(Dyn().verb(vtd__dyn_mod_local_fld, "C0").verb(vtd__dyn_rel_name, "T").verb(vtd__dyn_rename_fld, "B").end()),
        qel_no_meta_update);
    EXPECT_TRUE(ddl_failed_with(206, {MSG_text("C0"), MSG_text("T"), MSG_text("V")})) << status_text();

    // Changing the view's class keeps its definition.
    const auto definition = blob_columns(context(), "RDB$RELATIONS", "RDB$RELATION_NAME", "V", {"RDB$VIEW_BLR"});
    ASSERT_EQ(definition.size(), 1u);
    // Without this check two missing definitions would compare as equal below, and the test would
    // pass with nothing to protect.
    ASSERT_TRUE(definition[0][0].has_value());
    ASSERT_EQ(ddl(Dyn().verb(vtd__dyn_mod_view, "V").verb(vtd__dyn_security_class, "SQL$V2").end()), 0)
        << status_text();
    EXPECT_EQ(blob_columns(context(), "RDB$RELATIONS", "RDB$RELATION_NAME", "V", {"RDB$VIEW_BLR"}), definition);
    EXPECT_EQ(select("RDB$RELATIONS", {"RDB$SECURITY_CLASS"}, "RDB$RELATION_NAME", "V"), (Rows{{"SQL$V2"}}));
    // A view is not altered as a table.
    ASSERT_EQ(ddl(Dyn().verb(vtd__dyn_mod_rel, "V").end()), qel_no_meta_update);
    EXPECT_TRUE(ddl_failed_with(177, {MSG_text("V")})) << status_text();
}

// A domain's change reaches every table with a column on it: each gets a
// new format at commit, in which the column has the domain's new length.
TEST_F(ModifyVerbsTest, ADomainChangeRebuildsTheFormatOfTheTablesUsingIt) {
    // The domain is a VARCHAR because its length can grow without a change of type. The change
    // then shows only as a longer field in the record format.
    define_domain("D", {kVarchar, 10});
    for (const char* table : {"T1", "T2"}) {
        Dyn dyn;
        dyn.begin().verb(vtd__dyn_def_rel, table);
        // The column on the domain is defined first in each table, and the check of fields[0]
        // below relies on that.
        dyn.verb(vtd__dyn_def_local_fld, "A").verb(vtd__dyn_fld_source, "D").end();
        dyn.verb(vtd__dyn_def_sql_fld, "B").number(vtd__dyn_fld_type, kInteger).end();
        ASSERT_EQ(ddl(dyn.end().end()), 0) << table << ": " << status_text();
    }
    // OTHER has no column on D. It is the control that shows new formats are made for the tables
    // concerned and not for the whole database.
    define_table("OTHER", 1);
    ASSERT_EQ(ddl(Dyn().verb(vtd__dyn_mod_global_fld, "D").number(vtd__dyn_fld_length, 20).end()), 0) << status_text();
    for (const char* table : {"T1", "T2"}) {
        SCOPED_TRACE(table);
        // A new table has format 1, as OTHER still shows at the end, so 2 means exactly one new
        // format for the one change of the domain.
        EXPECT_EQ(select("RDB$RELATIONS", {"RDB$FORMAT"}, "RDB$RELATION_NAME", table), (Rows{{"2"}}));
        RelationBlock* relation = META_find_relation(context(), table);
        ASSERT_NE(relation, nullptr);
        const RecordFormat* format = META_latest_format(context(), relation);
        ASSERT_NE(format, nullptr);
        ASSERT_GE(format->count, 1);
        // A VARCHAR field holds a two-byte count in front of its text, so VARCHAR(20) takes 22
        // bytes in the record. With the old length of 10 this would be 12.
        EXPECT_EQ(format->fields[0].length, 22);
    }
    // A table without a column on the domain keeps its format.
    EXPECT_EQ(select("RDB$RELATIONS", {"RDB$FORMAT"}, "RDB$RELATION_NAME", "OTHER"), (Rows{{"1"}}));
}

// An SQL column added to a table is the field of the verbs after it, as
// in a new table: its NOT NULL constraint names it.
TEST_F(ModifyVerbsTest, AnAddedColumnIsTheFieldOfItsNotNullConstraint) {
    define_table("T", 1);
    // The constraint verb T_N names no column. It can only learn which one is meant from the
    // column verb before it, so the field must still be known after that verb's end().
    ASSERT_EQ(ddl(Dyn()
                      .verb(vtd__dyn_mod_rel, "T")
                      .verb(vtd__dyn_def_sql_fld, "N")
                      .number(vtd__dyn_fld_type, kInteger)
                      .code(vtd__dyn_fld_not_null)
                      .end()
                      .verb(vtd__dyn_rel_constraint, "T_N")
                      .code(vtd__dyn_fld_not_null)
                      .end()
                      .end()),
              0)
        << status_text();
    // For a NOT NULL constraint the RDB$TRIGGER_NAME column holds the name of the column and not
    // of a trigger. N is therefore the right answer here.
    EXPECT_EQ(select("RDB$CHECK_CONSTRAINTS", {"RDB$TRIGGER_NAME"}, "RDB$CONSTRAINT_NAME", "T_N"), (Rows{{"N"}}));
}

// ---- indices ----

TEST_F(ModifyVerbsTest, TheStatisticsClauseRewritesOnlyTheStatistics) {
    define_table("T", 1);
    // The statistics come first because the test overwrites element 0 below. Anyone adding a
    // column to this list should add it at the end.
    const std::vector<std::string> fields = {"RDB$STATISTICS",    "RDB$UNIQUE_FLAG", "RDB$INDEX_INACTIVE",
                                             "RDB$SEGMENT_COUNT", "RDB$INDEX_ID",    "RDB$DESCRIPTION"};
    Rows before = select("RDB$INDICES", fields, "RDB$INDEX_NAME", "I_T");
    ASSERT_EQ(before.size(), 1u);
    ASSERT_EQ(ddl(Dyn().verb(vtd__dyn_mod_idx, "I_T").code(vtd__dyn_idx_statistic).end()), 0) << status_text();
    Rows after = select("RDB$INDICES", fields, "RDB$INDEX_NAME", "I_T");
    ASSERT_EQ(after.size(), 1u);
    // The clause marks the statistics stale (-1); the commit recounts them.
    EXPECT_GE(std::stod(after[0][0]), 0.0);
    // The one value that may differ is put back to the old one, so that a single comparison covers
    // the remaining columns of the row.
    after[0][0] = before[0][0];
    EXPECT_EQ(after, before);

    // Allowed on the catalogue's own indices too; anything else is not.
    ASSERT_EQ(ddl(Dyn().verb(vtd__dyn_mod_idx, "RDB$INDEX_0").code(vtd__dyn_idx_statistic).end()), 0) << status_text();
    ASSERT_EQ(ddl(Dyn().verb(vtd__dyn_mod_idx, "RDB$INDEX_0").number(vtd__dyn_idx_inactive, 1).end()),
              qel_no_meta_update);
    // The whole list of codes is compared, so the refusal must come from the missing privilege and
    // not from one of the numbered DDL messages used elsewhere.
    EXPECT_EQ(status_codes(), (std::vector<QEL_STATUS>{qel_no_meta_update, qel_random, qel_no_priv}));
    EXPECT_EQ(select("RDB$INDICES", {"RDB$INDEX_INACTIVE"}, "RDB$INDEX_NAME", "RDB$INDEX_0"), (Rows{{"0"}}));
    // An unknown index: 93; a clause the verb does not read: 2.
    ASSERT_EQ(ddl(Dyn().verb(vtd__dyn_mod_idx, "NONE").end()), qel_no_meta_update);
    EXPECT_TRUE(ddl_failed_with(93, {MSG_text("NONE")})) << status_text();
    ASSERT_EQ(ddl(Dyn().verb(vtd__dyn_mod_idx, "I_T").number(vtd__dyn_idx_type, 1).end()), qel_no_meta_update);
    EXPECT_TRUE(ddl_failed_with(kDdlUnsupported)) << status_text();
}

// ---- system objects and owners ----

TEST_F(ModifyVerbsTest, TheCatalogueOwnObjectsAreNotAltered) {
    // Each case is a complete string that aims at one kind of catalogue object. The description is
    // used where the verb needs some clause but its content does not matter.
    const struct {
        const char* what;
        Dyn dyn;
    } cases[] = {
        {"a system relation's column", Dyn()
                                           .verb(vtd__dyn_mod_local_fld, "RDB$RELATION_NAME")
                                           .verb(vtd__dyn_rel_name, "RDB$RELATIONS")
                                           .verb(vtd__dyn_rename_fld, "X")
                                           .end()},
        {"its position", Dyn()
                             .verb(vtd__dyn_mod_local_fld, "RDB$FIELD_NAME")
                             .verb(vtd__dyn_rel_name, "RDB$FIELDS")
                             .number(vtd__dyn_fld_position, 0)
                             .end()},
        {"its type", Dyn()
                         .verb(vtd__dyn_mod_rel, "RDB$FIELDS")
                         .verb(vtd__dyn_alter_sql_field_type, "RDB$FIELD_NAME")
                         .number(vtd__dyn_fld_type, kChar)
                         .number(vtd__dyn_fld_length, 64)
                         .end()
                         .end()},
        {"a system relation", Dyn().verb(vtd__dyn_mod_rel, "RDB$RELATIONS").text(vtd__dyn_description, "x").end()},
        {"a system domain", Dyn()
                                .verb(vtd__dyn_mod_global_fld, "RDB$FIELD_NAME")
                                .number(vtd__dyn_fld_type, kChar)
                                .number(vtd__dyn_fld_length, 64)
                                .end()},
        {"a system trigger", Dyn().verb(vtd__dyn_mod_trigger, "RDB$TRIGGER_1").number(vtd__dyn_trg_inactive, 1).end()},
        {"a system index", Dyn().verb(vtd__dyn_mod_idx, "RDB$INDEX_0").text(vtd__dyn_description, "x").end()},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(ddl(c.dyn), qel_no_meta_update) << c.what;
        EXPECT_EQ(status_codes(), (std::vector<QEL_STATUS>{qel_no_meta_update, qel_random, qel_no_priv}))
            << c.what << ": " << status_text();
    }
    // The refusals are checked against the rows too: no column was renamed to X, the trigger's
    // flag is still null, and the domain is still CHAR(31). Going from 31 to 64 is a widening, so
    // the conversion rules would not have stopped it; the domain is refused because it belongs to
    // the catalogue.
    EXPECT_EQ(select("RDB$RELATION_FIELDS", {"RDB$FIELD_NAME"}, "RDB$FIELD_NAME", "X"), Rows{});
    EXPECT_EQ(select("RDB$TRIGGERS", {"RDB$TRIGGER_INACTIVE"}, "RDB$TRIGGER_NAME", "RDB$TRIGGER_1"), (Rows{{kNull}}));
    EXPECT_EQ(domain("RDB$FIELD_NAME"), (Rows{{"14", "31"}}));
}

TEST_F(ModifyVerbsTest, TheDatabaseRowIsForItsOwnerAndSysdba) {
    const Rows before = select("RDB$DATABASE", {"RDB$CHARACTER_SET_NAME"});
    // Returns a complete string by value, so the same request can be sent under different users
    // and only the user decides the outcome.
    auto set_charset = [](std::string_view name) {
        return Dyn().code(vtd__dyn_mod_database).verb(vtd__dyn_fld_character_set_name, name).end();
    };
    // The user set here stays in force for the ddl() calls after it, until the next as_user().
    as_user("CLERK");
    ASSERT_EQ(ddl(set_charset("WIN1252")), qel_no_meta_update);
    // The last code is qel_adm_task_denied and not the qel_no_priv seen for catalogue objects:
    // changing the database row is treated as an administrator's task.
    EXPECT_EQ(status_codes(), (std::vector<QEL_STATUS>{qel_no_meta_update, qel_random, qel_adm_task_denied}))
        << status_text();
    EXPECT_EQ(select("RDB$DATABASE", {"RDB$CHARACTER_SET_NAME"}), before);
    as_user("OWNER", USR_owner);
    ASSERT_EQ(ddl(set_charset("WIN1252")), 0) << status_text();
    EXPECT_EQ(select("RDB$DATABASE", {"RDB$CHARACTER_SET_NAME"}), (Rows{{"WIN1252"}}));
    // The owner's step left WIN1252 in the row, so the effect of this second change can be told
    // from a request that did nothing.
    as_user("SYSDBA", USR_sysdba);
    ASSERT_EQ(ddl(set_charset("")), 0) << status_text();
    EXPECT_EQ(select("RDB$DATABASE", {"RDB$CHARACTER_SET_NAME"}), (Rows{{kNull}}));
    // The log's parameters have no log to go to: refused, not dropped.
    ASSERT_EQ(ddl(Dyn().code(vtd__dyn_mod_database).number(vtd__dyn_log_buffer_size, 4096).end()), qel_no_meta_update);
    EXPECT_TRUE(ddl_failed_with(kDdlUnsupported)) << status_text();
}

// ---- the other objects ----

TEST_F(ModifyVerbsTest, ExceptionsTriggersAndTheirMessages) {
    define_table("T", 1);
    // The message verb sits inside the trigger's verb, so message 1 belongs to TR. The trigger
    // needs a table, and T serves for that alone.
    ASSERT_EQ(ddl(Dyn()
                      .begin()
                      .verb(vtd__dyn_def_exception, "E")
                      .verb(vtd__dyn_xcp_msg, "old")
                      .end()
                      .verb(vtd__dyn_def_trigger, "TR")
                      .verb(vtd__dyn_rel_name, "T")
                      .number(vtd__dyn_trg_type, 1)
                      .blob(vtd__dyn_trg_blr, {blr_version5, blr_begin, blr_end, blr_eoc})
                      .number(vtd__dyn_def_trigger_msg, 1)
                      .verb(vtd__dyn_trg_msg, "one")
                      .end()
                      .end()
                      .end()),
              0)
        << status_text();
    // Changes an exception, a trigger and the trigger's messages in one string, so the verbs are
    // wrapped in begin and end and nested in the same way as in the definition above.
    ASSERT_EQ(ddl(Dyn()
                      .begin()
                      .verb(vtd__dyn_mod_exception, "E")
                      .verb(vtd__dyn_xcp_msg, "new")
                      .end()
                      .verb(vtd__dyn_mod_trigger, "TR")
                      .number(vtd__dyn_trg_inactive, 1)
                      .number(vtd__dyn_mod_trigger_msg, 1)
                      .verb(vtd__dyn_trg_msg, "first")
                      .end()
                      .number(vtd__dyn_mod_trigger_msg, 7)  // no such message: nothing happens
                      .verb(vtd__dyn_trg_msg, "seventh")
                      .end()
                      .end()
                      .end()),
              0)
        << status_text();
    EXPECT_EQ(select("RDB$EXCEPTIONS", {"RDB$MESSAGE"}, "RDB$EXCEPTION_NAME", "E"), (Rows{{"new"}}));
    // The verb gave only the inactive flag. The type must still be 1, as a clause that is left out
    // keeps its old value.
    EXPECT_EQ(select("RDB$TRIGGERS", {"RDB$TRIGGER_INACTIVE", "RDB$TRIGGER_TYPE"}, "RDB$TRIGGER_NAME", "TR"),
              (Rows{{"1", "1"}}));
    // A single row shows two things: message 1 was rewritten in place, and changing message 7,
    // which does not exist, did not create it.
    EXPECT_EQ(select("RDB$TRIGGER_MESSAGES", {"RDB$MESSAGE_NUMBER", "RDB$MESSAGE"}, "RDB$TRIGGER_NAME", "TR"),
              (Rows{{"1", "first"}}));
    // A user's trigger is not moved onto a catalogue relation.
    ASSERT_EQ(ddl(Dyn().verb(vtd__dyn_mod_trigger, "TR").verb(vtd__dyn_rel_name, "RDB$RELATIONS").end()),
              qel_no_meta_update);
    EXPECT_EQ(status_codes(), (std::vector<QEL_STATUS>{qel_no_meta_update, qel_random, qel_no_priv}));
    // The trigger must still belong to T after the refused move.
    EXPECT_EQ(select("RDB$TRIGGERS", {"RDB$RELATION_NAME"}, "RDB$TRIGGER_NAME", "TR"), (Rows{{"T"}}));

    // The clause is a trigger's message text and not an exception's. The verb must refuse a clause
    // that it does not read instead of skipping over it.
    ASSERT_EQ(ddl(Dyn().verb(vtd__dyn_mod_exception, "E").verb(vtd__dyn_trg_msg, "x").end()), qel_no_meta_update);
    EXPECT_TRUE(ddl_failed_with(kDdlUnsupported)) << status_text();
    ASSERT_EQ(ddl(Dyn().verb(vtd__dyn_mod_exception, "E").verb(vtd__dyn_xcp_msg, std::string(81, 'x')).end()),
              qel_no_meta_update);
    EXPECT_TRUE(ddl_failed_with(kDdlStringTooLong)) << status_text();
    ASSERT_EQ(ddl(Dyn().verb(vtd__dyn_mod_trigger, "NONE").end()), qel_no_meta_update);
    EXPECT_TRUE(ddl_failed_with(147, {MSG_text("NONE")})) << status_text();
    // The message verb stands outside any trigger verb and names no trigger, so there is nothing
    // the message could belong to.
    ASSERT_EQ(ddl(Dyn().number(vtd__dyn_mod_trigger_msg, 1).verb(vtd__dyn_trg_msg, "x").end()), qel_no_meta_update);
    EXPECT_TRUE(ddl_failed_with(103)) << status_text();
}

TEST_F(ModifyVerbsTest, AProcedureKeepsItsBodyUnlessGivenANewOne) {
    const std::vector<uint8_t> body = {blr_version5, blr_begin, blr_end, blr_eoc};
    ASSERT_EQ(ddl(Dyn()
                      .verb(vtd__dyn_def_procedure, "P")
                      .blob(vtd__dyn_prc_blr, body)
                      .text(vtd__dyn_prc_source, "begin end")
                      .end()),
              0)
        << status_text();
    // Without the body a changed procedure could not be loaded again.
    ASSERT_EQ(ddl(Dyn().verb(vtd__dyn_mod_procedure, "P").verb(vtd__dyn_security_class, "SQL$P2").end()), 0)
        << status_text();
    EXPECT_EQ(blob_columns(context(), "RDB$PROCEDURES", "RDB$PROCEDURE_NAME", "P",
                           {"RDB$PROCEDURE_BLR", "RDB$PROCEDURE_SOURCE"}),
              (std::vector<std::vector<BlobColumn>>{{body, blob_bytes("begin end")}}));
    EXPECT_EQ(select("RDB$PROCEDURES", {"RDB$SECURITY_CLASS"}, "RDB$PROCEDURE_NAME", "P"), (Rows{{"SQL$P2"}}));
    ASSERT_EQ(ddl(Dyn().verb(vtd__dyn_mod_procedure, "Q").end()), qel_no_meta_update);
    EXPECT_TRUE(ddl_failed_with(140, {MSG_text("Q")})) << status_text();
}

TEST_F(ModifyVerbsTest, ATableRunsNestedVerbsAndChangesOnlyAnExternalFileItHas) {
    define_table("T", 2);
    // Columns added and dropped inside the table's verb take it as context.
    ASSERT_EQ(ddl(Dyn()
                      .verb(vtd__dyn_mod_rel, "T")
                      .verb(vtd__dyn_def_sql_fld, "ADDED")
                      .number(vtd__dyn_fld_type, kInteger)
                      .end()
                      .verb(vtd__dyn_delete_local_fld, "C1")
                      .end()
                      .end()),
              0)
        << status_text();
    // C1 is gone and ADDED is there, although neither inner verb named its table. Both took T from
    // the verb around them.
    EXPECT_EQ(select("RDB$RELATION_FIELDS", {"RDB$FIELD_NAME"}, "RDB$RELATION_NAME", "T"), (Rows{{"C0"}, {"ADDED"}}));
    // T was created without an external file. The verb can change the file of a table that has
    // one, but it does not turn an ordinary table into an external one.
    ASSERT_EQ(ddl(Dyn().verb(vtd__dyn_mod_rel, "T").verb(vtd__dyn_rel_ext_file, "/tmp/x.dat").end()),
              qel_no_meta_update);
    EXPECT_TRUE(ddl_failed_with(97)) << status_text();
    ASSERT_EQ(ddl(Dyn().verb(vtd__dyn_mod_rel, "NONE").end()), qel_no_meta_update);
    EXPECT_TRUE(ddl_failed_with(101, {MSG_text("NONE")})) << status_text();
    ASSERT_EQ(ddl(Dyn().verb(vtd__dyn_mod_rel, "T").number(vtd__dyn_system_flag, 0).end()), 0) << status_text();
}

TEST_F(ModifyVerbsTest, EveryPrefixOfAModifyStringFailsCleanly) {
    define_table("T", 3);
    define_domain("D", {kInteger});
    // The string mixes verbs that change a table, its columns, a domain and an index, with several
    // kinds of clause, so cutting it at each length stops the reader inside many different
    // constructs as well as between finished verbs.
    Dyn dyn;
    dyn.begin()
        .verb(vtd__dyn_mod_rel, "T")
        .text(vtd__dyn_description, "stock")
        .verb(vtd__dyn_mod_local_fld, "C2")
        .number(vtd__dyn_fld_position, 0)
        .verb(vtd__dyn_rename_fld, "LAST")
        .end()
        .verb(vtd__dyn_alter_sql_field_type, "C1")
        .number(vtd__dyn_fld_type, kBigint)
        .end()
        .end()
        .verb(vtd__dyn_mod_global_fld, "D")
        .number(vtd__dyn_fld_type, kVarchar)
        .number(vtd__dyn_fld_length, 20)
        .verb(vtd__dyn_fld_name, "D2")
        .end()
        .verb(vtd__dyn_mod_idx, "I_T")
        .code(vtd__dyn_idx_statistic)
        .number(vtd__dyn_idx_inactive, 1)
        .end()
        .end();
    const Rows columns_before = select(
        "RDB$RELATION_FIELDS", {"RDB$FIELD_NAME", "RDB$FIELD_POSITION", "RDB$FIELD_SOURCE"}, "RDB$RELATION_NAME", "T");
    // Reads the fields of the whole database and not just D. A generated domain left behind by a
    // failed type change of C1 would show up as an additional row.
    const Rows fields_before = select("RDB$FIELDS", {"RDB$FIELD_NAME", "RDB$FIELD_TYPE", "RDB$FIELD_LENGTH"});
    const Rows index_before = select("RDB$INDICES", {"RDB$INDEX_INACTIVE", "RDB$STATISTICS"}, "RDB$INDEX_NAME", "I_T");
    const std::vector<uint8_t>& all = dyn.body();
    // Covers each proper prefix that is not empty, from one byte up to the string without its last
    // byte. The longer ones contain finished verbs, for example the whole change of T, so the
    // failure at the end must also undo work that had already succeeded.
    for (size_t length = 1; length < all.size(); ++length) {
        const std::vector<uint8_t> prefix(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(length));
        ASSERT_EQ(ddl(prefix), qel_no_meta_update) << length;
        // The message must be the one for an unreadable clause at each length. A cut inside a
        // number or a name must not be taken for a short but valid value and end in some other
        // refusal.
        ASSERT_TRUE(ddl_failed_with(kDdlUnsupported)) << length << ": " << status_text();
    }
    // One comparison after the loop is enough: a change left by any prefix would still be in the
    // catalogue here.
    EXPECT_EQ(select("RDB$RELATION_FIELDS", {"RDB$FIELD_NAME", "RDB$FIELD_POSITION", "RDB$FIELD_SOURCE"},
                     "RDB$RELATION_NAME", "T"),
              columns_before);
    EXPECT_EQ(select("RDB$FIELDS", {"RDB$FIELD_NAME", "RDB$FIELD_TYPE", "RDB$FIELD_LENGTH"}), fields_before);
    EXPECT_EQ(select("RDB$INDICES", {"RDB$INDEX_INACTIVE", "RDB$STATISTICS"}, "RDB$INDEX_NAME", "I_T"), index_before);
    EXPECT_EQ(select("RDB$RELATIONS", {"RDB$DESCRIPTION"}, "RDB$RELATION_NAME", "T"), (Rows{{kNull}}));

    // The complete string runs on the same objects after the failed attempts. This shows that the
    // string itself is valid, so the prefixes failed because they were cut, and that the failures
    // left the objects usable.
    ASSERT_EQ(ddl(dyn), 0) << status_text();
    // C2 was moved to the front and renamed in one verb, so it appears as LAST at 0, and C0 and C1
    // move up by one.
    EXPECT_EQ(positions("T"), (std::vector<std::string>{"LAST:0", "C0:1", "C1:2"}));
    // The domain changed its type and its name together. VARCHAR(20) has room for the 11
    // characters of an INTEGER, so the conversion is allowed.
    EXPECT_EQ(domain("D2"), (Rows{{"37", "20"}}));
    EXPECT_EQ(domain(source_of("T", "C1")), (Rows{{"16", "8"}}));
    EXPECT_EQ(select("RDB$INDICES", {"RDB$INDEX_INACTIVE"}, "RDB$INDEX_NAME", "I_T"), (Rows{{"1"}}));
}

}  // namespace
}  // namespace Kolvane::test
