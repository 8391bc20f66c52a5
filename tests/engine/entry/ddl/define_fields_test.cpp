// define_fields_test.cpp: the verbs of domains, columns, SQL columns and
// dimensions as the RDB$FIELDS, RDB$RELATION_FIELDS and
// RDB$FIELD_DIMENSIONS rows they leave.
#include "engine/entry/ddl/define_fields.h"

#include "tests/engine/entry/ddl/blob_columns.h"
#include "tests/engine/entry/ddl/ddl_fixture.h"

namespace Kolvane::test {
namespace {

class DefineFieldsTest : public DdlTest {
protected:
    // A table T of SQL columns C0 .. C<n-1> at positions 0 .. n-1.
    void define_positioned_table(int n) {
        Dyn dyn;
        dyn.begin().verb(vtd__dyn_def_rel, "T");
        for (int i = 0; i < n; ++i)
            dyn.verb(vtd__dyn_def_sql_fld, "C" + std::to_string(i))
                .number(vtd__dyn_fld_type, 8)
                .number(vtd__dyn_fld_position, static_cast<uint32_t>(i))
                .end();
        dyn.end().end();
        ASSERT_EQ(ddl(dyn), 0) << status_text();
    }

    std::string domain_of(std::string_view relation, std::string_view column) {
        for (const auto& row :
             select("RDB$RELATION_FIELDS", {"RDB$FIELD_NAME", "RDB$FIELD_SOURCE"}, "RDB$RELATION_NAME", relation))
            if (row[0] == column)
                return row[1];
        return {};
    }

    Rows domain_row(std::string_view name, const std::vector<std::string>& fields) {
        return select("RDB$FIELDS", fields, "RDB$FIELD_NAME", name);
    }

    // Whether the string left no row behind in the user's relations.
    void expect_nothing_stored() {
        EXPECT_EQ(count("RDB$RELATIONS"), 32);
        EXPECT_EQ(select("RDB$FIELDS", {"RDB$FIELD_NAME"}, "RDB$SYSTEM_FLAG", "0"), Rows{});
        EXPECT_EQ(select("RDB$RELATION_FIELDS", {"RDB$FIELD_NAME"}, "RDB$SYSTEM_FLAG", "0"), Rows{});
    }
};

TEST_F(DefineFieldsTest, TheTypeGivesTheLengthUnlessALengthFollows) {
    const struct {
        std::vector<std::pair<uint8_t, uint32_t>> clauses;
        std::string length;
    } cases[] = {
        {{{vtd__dyn_fld_type, 7}}, "2"},
        {{{vtd__dyn_fld_type, 7}, {vtd__dyn_fld_length, 4}}, "4"},
        {{{vtd__dyn_fld_length, 4}, {vtd__dyn_fld_type, 7}}, "2"},
        {{{vtd__dyn_fld_type, 8}}, "4"},
        {{{vtd__dyn_fld_type, 12}}, "4"},
        {{{vtd__dyn_fld_type, 16}}, "8"},
        {{{vtd__dyn_fld_type, 27}}, "8"},
        {{{vtd__dyn_fld_type, 35}}, "8"},
        {{{vtd__dyn_fld_type, 261}}, "8"},
        {{{vtd__dyn_fld_type, 14}, {vtd__dyn_fld_length, 10}}, "10"},
        {{{vtd__dyn_fld_length, 20}, {vtd__dyn_fld_type, 37}}, "20"},
    };
    int n = 0;
    for (const auto& c : cases) {
        const std::string name = "D" + std::to_string(n++);
        Dyn dyn;
        dyn.verb(vtd__dyn_def_global_fld, name);
        for (const auto& [code, value] : c.clauses)
            dyn.number(code, value);
        dyn.end();
        ASSERT_EQ(ddl(dyn), 0) << name << ": " << status_text();
        EXPECT_EQ(domain_row(name, {"RDB$FIELD_LENGTH"}), (Rows{{c.length}})) << name;
    }
}

TEST_F(DefineFieldsTest, AFieldWithoutTypeOrWithoutTheLengthOfItsTextIsRefused) {
    for (const Dyn& dyn : {Dyn().verb(vtd__dyn_def_global_fld, "D").number(vtd__dyn_fld_length, 4).end(),
                           Dyn().verb(vtd__dyn_def_global_fld, "D").number(vtd__dyn_fld_type, 14).end(),
                           Dyn().verb(vtd__dyn_def_rel, "T").verb(vtd__dyn_def_sql_fld, "A").end().end()}) {
        ASSERT_EQ(ddl(dyn), qel_no_meta_update);
        EXPECT_TRUE(ddl_failed_with(kDdlUnsupported)) << status_text();
    }
    expect_nothing_stored();
}

TEST_F(DefineFieldsTest, AValueItsColumnCannotHoldIsRefusedWithTheCause) {
    const Dyn cases[] = {
        Dyn().verb(vtd__dyn_def_global_fld, "D").number(vtd__dyn_fld_type, 14).number(vtd__dyn_fld_length, 70000).end(),
        Dyn()
            .verb(vtd__dyn_def_global_fld, "D")
            .number(vtd__dyn_fld_type, 8)
            .verb(vtd__dyn_fld_edit_string, std::string(127, '9'))
            .end(),
    };
    for (const Dyn& dyn : cases) {
        ASSERT_EQ(ddl(dyn), qel_no_meta_update);
        EXPECT_TRUE(ddl_failed_with(13)) << status_text();
        ASSERT_GE(status_codes().size(), 3u) << status_text();
        EXPECT_EQ(status_codes()[2], qel_arith_except) << status_text();
    }
    expect_nothing_stored();
}

TEST_F(DefineFieldsTest, ADomainWithEveryClause) {
    const std::vector<uint8_t> validation = {blr_version5, blr_eoc};
    const std::vector<uint8_t> default_value = {blr_version5, blr_literal, blr_long, 0, 7, 0, 0, 0, blr_eoc};
    const Dyn dyn = Dyn()
                        .verb(vtd__dyn_def_global_fld, "AMOUNT  ")
                        .number(vtd__dyn_fld_type, 8)
                        .number(vtd__dyn_fld_scale, 0xFFFFFFFE, 4)
                        .number(vtd__dyn_fld_sub_type, 1)
                        .number(vtd__dyn_fld_precision, 9)
                        .code(vtd__dyn_fld_not_null)
                        .blob(vtd__dyn_fld_validation_blr, validation)
                        .text(vtd__dyn_fld_validation_source, "CHECK (VALUE > 0)")
                        .blob(vtd__dyn_fld_default_value, default_value)
                        .text(vtd__dyn_fld_default_source, "DEFAULT 7")
                        .verb(vtd__dyn_fld_query_name, "AMT")
                        .verb(vtd__dyn_fld_edit_string, "ZZZ9")
                        .number(vtd__dyn_fld_dimensions, 1)
                        .text(vtd__dyn_description, "money")
                        .end();
    ASSERT_EQ(ddl(dyn), 0) << status_text();
    EXPECT_EQ(domain_row("AMOUNT", {"RDB$FIELD_TYPE", "RDB$FIELD_LENGTH", "RDB$FIELD_SCALE", "RDB$FIELD_SUB_TYPE",
                                    "RDB$FIELD_PRECISION", "RDB$NULL_FLAG", "RDB$QUERY_NAME", "RDB$EDIT_STRING",
                                    "RDB$DIMENSIONS", "RDB$SYSTEM_FLAG", "RDB$SEGMENT_LENGTH", "RDB$CHARACTER_SET_ID"}),
              (Rows{{"8", "4", "-2", "1", "9", "1", "AMT", "ZZZ9", "1", "0", kNull, kNull}}));
    EXPECT_EQ(blob_columns(context(), "RDB$FIELDS", "RDB$FIELD_NAME", "AMOUNT",
                           {"RDB$VALIDATION_BLR", "RDB$VALIDATION_SOURCE", "RDB$DEFAULT_VALUE", "RDB$DEFAULT_SOURCE",
                            "RDB$DESCRIPTION", "RDB$COMPUTED_BLR", "RDB$MISSING_VALUE"}),
              (std::vector<std::vector<BlobColumn>>{{validation,
                                                     blob_bytes("CHECK (VALUE > 0)"),
                                                     default_value,
                                                     blob_bytes("DEFAULT 7"),
                                                     blob_bytes("money"),
                                                     {},
                                                     {}}}));
}

TEST_F(DefineFieldsTest, ADomainWithoutANameGetsAGeneratedOne) {
    ASSERT_EQ(ddl(Dyn().verb(vtd__dyn_def_global_fld, "").number(vtd__dyn_fld_type, 8).end()), 0) << status_text();
    const Rows rows = select("RDB$FIELDS", {"RDB$FIELD_NAME"}, "RDB$SYSTEM_FLAG", "0");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][0].rfind("RDB$", 0), 0u) << rows[0][0];
}

TEST_F(DefineFieldsTest, ADomainThatExistsIsRefusedWithTheCause) {
    const Dyn dyn = Dyn().verb(vtd__dyn_def_global_fld, "D").number(vtd__dyn_fld_type, 8).end();
    ASSERT_EQ(ddl(dyn), 0) << status_text();
    ASSERT_EQ(ddl(dyn), qel_no_meta_update);
    EXPECT_TRUE(ddl_failed_with(13)) << status_text();
    const std::vector<QEL_STATUS> codes = status_codes();
    ASSERT_GE(codes.size(), 3u) << status_text();
    EXPECT_EQ(codes[2], qel_no_dup) << status_text();
}

TEST_F(DefineFieldsTest, AColumnWithoutPositionGoesAfterTheCommittedColumns) {
    define_positioned_table(5);
    ASSERT_EQ(ddl(Dyn().verb(vtd__dyn_def_local_fld, "C5").verb(vtd__dyn_rel_name, "T").end()), 0) << status_text();
    EXPECT_EQ(select("RDB$RELATION_FIELDS", {"RDB$FIELD_POSITION", "RDB$FIELD_SOURCE"}, "RDB$FIELD_NAME", "C5"),
              (Rows{{"5", "C5"}}))
        << "the domain defaults to the column's name";

    ASSERT_EQ(
        ddl(Dyn().verb(vtd__dyn_def_sql_fld, "C6").verb(vtd__dyn_rel_name, "T").number(vtd__dyn_fld_type, 8).end()), 0)
        << status_text();
    EXPECT_EQ(select("RDB$RELATION_FIELDS", {"RDB$FIELD_POSITION"}, "RDB$FIELD_NAME", "C6"), (Rows{{"6"}}));
}

TEST_F(DefineFieldsTest, ColumnsOfATableDefinedInOneStringKeepNoPosition) {
    Dyn dyn;
    dyn.begin().verb(vtd__dyn_def_rel, "T");
    for (const char* column : {"A", "B", "C"})
        dyn.verb(vtd__dyn_def_sql_fld, column).number(vtd__dyn_fld_type, 8).end();
    dyn.end().end();
    ASSERT_EQ(ddl(dyn), 0) << status_text();
    EXPECT_EQ(select("RDB$RELATION_FIELDS", {"RDB$FIELD_POSITION"}, "RDB$RELATION_NAME", "T"),
              (Rows{{kNull}, {kNull}, {kNull}}));
}

TEST_F(DefineFieldsTest, ClausesAnSqlColumnDoesNotReadAreRefused) {
    for (const uint8_t clause : {vtd__dyn_fld_source, vtd__dyn_fld_validation_source}) {
        const Dyn dyn = Dyn()
                            .begin()
                            .verb(vtd__dyn_def_rel, "T")
                            .verb(vtd__dyn_def_sql_fld, "A")
                            .number(vtd__dyn_fld_type, 8)
                            .verb(clause, "D")
                            .end()
                            .end()
                            .end();
        ASSERT_EQ(ddl(dyn), qel_no_meta_update) << int(clause);
        EXPECT_TRUE(ddl_failed_with(kDdlUnsupported)) << status_text();
    }
    expect_nothing_stored();
}

TEST_F(DefineFieldsTest, AnSqlColumnSplitsItsClausesBetweenItsDomainAndItsRow) {
    const Dyn dyn = Dyn()
                        .begin()
                        .verb(vtd__dyn_def_rel, "T")
                        .verb(vtd__dyn_def_sql_fld, "NAME")
                        .number(vtd__dyn_fld_type, 37)
                        .number(vtd__dyn_fld_length, 40)
                        .number(vtd__dyn_fld_char_length, 10)
                        .number(vtd__dyn_fld_character_set, 3)
                        .number(vtd__dyn_fld_collation, 0)
                        .code(vtd__dyn_fld_not_null)
                        .number(vtd__dyn_fld_position, 3)
                        .number(vtd__dyn_system_flag, 0)
                        .number(vtd__dyn_update_flag, 1)
                        .verb(vtd__dyn_fld_query_name, "NM")
                        .end()
                        .end()
                        .end();
    ASSERT_EQ(ddl(dyn), 0) << status_text();
    EXPECT_EQ(select("RDB$RELATION_FIELDS",
                     {"RDB$COLLATION_ID", "RDB$NULL_FLAG", "RDB$FIELD_POSITION", "RDB$UPDATE_FLAG", "RDB$QUERY_NAME"},
                     "RDB$FIELD_NAME", "NAME"),
              (Rows{{"0", "1", "3", "1", "NM"}}));
    EXPECT_EQ(domain_row(domain_of("T", "NAME"),
                         {"RDB$FIELD_TYPE", "RDB$FIELD_LENGTH", "RDB$CHARACTER_LENGTH", "RDB$CHARACTER_SET_ID",
                          "RDB$COLLATION_ID", "RDB$NULL_FLAG", "RDB$QUERY_NAME"}),
              (Rows{{"37", "40", "10", "3", kNull, kNull, kNull}}));
}

TEST_F(DefineFieldsTest, DimensionsDescribeTheDomainOfTheirContext) {
    const Dyn dyn = Dyn()
                        .begin()
                        .verb(vtd__dyn_def_rel, "T")
                        .verb(vtd__dyn_def_sql_fld, "GRID")
                        .number(vtd__dyn_fld_type, 8)
                        .number(vtd__dyn_fld_dimensions, 2)
                        .number(vtd__dyn_def_dimension, 0)
                        .number(vtd__dyn_dim_lower, 1)
                        .number(vtd__dyn_dim_upper, 10)
                        .end()
                        .number(vtd__dyn_def_dimension, 1)
                        .number(vtd__dyn_dim_lower, 0xFFFFFFFB, 4)
                        .end()
                        .end()
                        .end()
                        .verb(vtd__dyn_def_global_fld, "VECTOR")
                        .number(vtd__dyn_fld_type, 7)
                        .number(vtd__dyn_fld_dimensions, 1)
                        .number(vtd__dyn_def_dimension, 0)
                        .number(vtd__dyn_dim_upper, 3)
                        .end()
                        .end()
                        .number(vtd__dyn_def_dimension, 1)
                        .verb(vtd__dyn_fld_name, "VECTOR")
                        .end()
                        .end();
    ASSERT_EQ(ddl(dyn), 0) << status_text();
    const std::vector<std::string> fields = {"RDB$DIMENSION", "RDB$LOWER_BOUND", "RDB$UPPER_BOUND"};
    const std::string grid = domain_of("T", "GRID");
    EXPECT_EQ(select("RDB$FIELD_DIMENSIONS", fields, "RDB$FIELD_NAME", grid),
              (Rows{{"0", "1", "10"}, {"1", "-5", kNull}}));
    EXPECT_EQ(domain_row(grid, {"RDB$DIMENSIONS"}), (Rows{{"2"}}));
    EXPECT_EQ(select("RDB$FIELD_DIMENSIONS", fields, "RDB$FIELD_NAME", "VECTOR"),
              (Rows{{"0", kNull, "3"}, {"1", kNull, kNull}}));
}

TEST_F(DefineFieldsTest, AnSqlColumnIsTheFieldOfTheVerbsThatFollowItInItsTable) {
    const Dyn dyn = Dyn()
                        .begin()
                        .verb(vtd__dyn_def_rel, "T")
                        .verb(vtd__dyn_def_sql_fld, "A  ")
                        .number(vtd__dyn_fld_type, 8)
                        .end()
                        .number(vtd__dyn_def_dimension, 0)
                        .end()
                        .verb(vtd__dyn_def_sql_fld, "B")
                        .number(vtd__dyn_fld_type, 8)
                        .end()
                        .number(vtd__dyn_def_dimension, 1)
                        .end()
                        .end()
                        .end();
    ASSERT_EQ(ddl(dyn), 0) << status_text();
    EXPECT_EQ(select("RDB$FIELD_DIMENSIONS", {"RDB$FIELD_NAME", "RDB$DIMENSION"}), (Rows{{"A", "0"}, {"B", "1"}}));
}

TEST_F(DefineFieldsTest, AComputedColumnGetsADomainOfItsOwn) {
    const std::vector<uint8_t> computed = {blr_version5, blr_literal, blr_long, 0, 1, 0, 0, 0, blr_eoc};
    const Dyn dyn = Dyn()
                        .begin()
                        .verb(vtd__dyn_def_rel, "T")
                        .verb(vtd__dyn_def_local_fld, "TOTAL")
                        .verb(vtd__dyn_fld_source, "IGNORED")
                        .blob(vtd__dyn_fld_computed_blr, computed)
                        .text(vtd__dyn_fld_computed_source, "COMPUTED BY (1)")
                        .number(vtd__dyn_fld_type, 261)
                        .number(vtd__dyn_fld_sub_type, 1)
                        .number(vtd__dyn_fld_segment_length, 80)
                        .end()
                        .end()
                        .end();
    ASSERT_EQ(ddl(dyn), 0) << status_text();
    const std::string domain = domain_of("T", "TOTAL");
    EXPECT_EQ(domain.rfind("RDB$", 0), 0u) << domain;
    EXPECT_EQ(domain_row(domain, {"RDB$FIELD_TYPE", "RDB$FIELD_LENGTH", "RDB$FIELD_SUB_TYPE", "RDB$SEGMENT_LENGTH"}),
              (Rows{{"261", "8", "1", "80"}}));
    EXPECT_EQ(blob_columns(context(), "RDB$FIELDS", "RDB$FIELD_NAME", domain,
                           {"RDB$COMPUTED_BLR", "RDB$COMPUTED_SOURCE", "RDB$VALIDATION_BLR"}),
              (std::vector<std::vector<BlobColumn>>{{computed, blob_bytes("COMPUTED BY (1)"), {}}}));
}

TEST_F(DefineFieldsTest, AColumnThatFailsInsideATableReportsTheColumn) {
    ASSERT_EQ(ddl(Dyn().verb(vtd__dyn_def_rel, "T").verb(vtd__dyn_def_local_fld, "A").end().end()), 0) << status_text();
    const Dyn dyn = Dyn()
                        .begin()
                        .verb(vtd__dyn_def_rel, "U")
                        .verb(vtd__dyn_def_local_fld, "A")
                        .verb(vtd__dyn_rel_name, "T")
                        .end()
                        .end()
                        .end();
    ASSERT_EQ(ddl(dyn), qel_no_meta_update);
    EXPECT_TRUE(ddl_failed_with(23)) << status_text();
    const std::vector<QEL_STATUS> codes = status_codes();
    ASSERT_GE(codes.size(), 3u) << status_text();
    EXPECT_EQ(codes[2], qel_no_dup) << status_text();
    EXPECT_EQ(select("RDB$RELATIONS", {"RDB$RELATION_NAME"}, "RDB$RELATION_NAME", "U"), Rows{});
}

}  // namespace
}  // namespace Kolvane::test
