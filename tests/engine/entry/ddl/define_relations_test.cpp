// define_relations_test.cpp: the table and view verbs as the catalogue
// rows they leave: the relation row and its owner, the owner's privileges,
// the view's base relations and the select right its owner needs on them,
// external files and the names a relation may not take.
#include "engine/entry/ddl/define_relations.h"

#include <cstring>
#include <filesystem>

#include "common/config/directory_list.h"
#include "common/config/file_names.h"
#include "common/memory/scope_guard.h"
#include "engine/entry/ddl/ddl_requests.h"
#include "engine/entry/ddl/dyn_reader.h"
#include "engine/entry/security/access_lists.h"
#include "engine/requests/external/external_tables.h"
#include "tests/common/config/config_root_fixture.h"
#include "tests/engine/entry/ddl/ddl_fixture.h"
#include "tests/engine/entry/security/acl_bytes.h"

namespace Kolvane::test {
namespace {

// Runs dynamic DDL strings through the engine and compares the system-table rows they leave, or
// the status codes and the absence of rows when they fail. The static builders make the common
// table and view strings; a test passes them to ddl() and reads back through relation_row(),
// privileges_on() or select(). Where a test needs a table with an access list,
// define_protected_table() and give_grant_options() store the rows directly, both through
// as_sysdba(). That helper leaves SYSDBA as the current user, so a test that acts as somebody else
// calls as_user() after its setup.
class DefineRelationsTest : public DdlTest {
protected:
    // An SQL table of INTEGER columns, defined with SQL protection.
    static Dyn sql_table(std::string_view name, std::initializer_list<std::string_view> columns) {
        // Each column verb is closed inside the loop. Of the two ends after it, the first closes
        // the relation and the second closes the list that begin() opened, so {"A", "B"} gives
        // four ends in all.
        Dyn dyn;
        dyn.begin().verb(vtd__dyn_def_rel, name).number(vtd__dyn_rel_sql_protection, 1);
        for (std::string_view column : columns)
            dyn.verb(vtd__dyn_def_sql_fld, column).number(vtd__dyn_fld_type, 8).end();
        dyn.end().end();
        return dyn;
    }

    // An SQL view over base's column A, context 1 (context 0 is the view).
    static Dyn sql_view(std::string_view name, std::string_view base) {
        // Context 1 has to agree in three places: the relation in the view's BLR, the
        // view_relation clause and the column's own view_context. The base name does not reach the
        // BLR, which names T whatever base is, so callers pass "T".
        Dyn dyn;
        dyn.begin()
            .verb(vtd__dyn_def_view, name)
            .number(vtd__dyn_rel_sql_protection, 1)
            .blob(vtd__dyn_view_blr, {blr_version5, blr_rse, 1, blr_relation, 1, 'T', 1, blr_end, blr_eoc})
            .verb(vtd__dyn_view_relation, base)
            .number(vtd__dyn_view_context, 1)
            .verb(vtd__dyn_view_context_name, "B")
            .end()
            .verb(vtd__dyn_def_local_fld, "A")
            .number(vtd__dyn_view_context, 1)
            .verb(vtd__dyn_fld_base_fld, "A")
            .end()
            .end()
            .end();
        return dyn;
    }

    // Rows written as SYSDBA in a transaction of their own, committed.
    void as_sysdba(const std::function<void(TransactionRecord*)>& write) {
        // The user is switched before the transaction starts and is not switched back. A failing
        // ASSERT returns from this helper only; the calling test goes on to its next statement.
        as_user("SYSDBA", USR_sysdba | USR_owner);
        TransactionRecord* transaction = harness_.start();
        ASSERT_EQ(error_of([&] { write(transaction); }), 0) << status_text();
        ASSERT_EQ(error_of([&] { TRN_commit(context(), transaction, false); }), 0) << status_text();
    }

    // A table owned by owner as the engine knows a committed one: an id,
    // its column, and the security class SQL$<name> whose access list grants
    // owner everything and readers the select right.
    void define_protected_table(std::string_view name, std::string_view owner,
                                std::initializer_list<std::string_view> readers, uint16_t id) {
        // The order of the field names is the index that the set_ calls below use: 0 is
        // RDB$RELATION_NAME, 4 is RDB$FLAGS, 6 is RDB$FORMAT. A field inserted in the middle
        // shifts every later index, so the list and the calls change together.
        static const DdlRequest store_relation(
            "RDB$RELATIONS", {"RDB$RELATION_NAME", "RDB$RELATION_ID", "RDB$OWNER_NAME", "RDB$SECURITY_CLASS",
                              "RDB$FLAGS", "RDB$FIELD_ID", "RDB$FORMAT"});
        static const DdlRequest store_column(
            "RDB$RELATION_FIELDS", {"RDB$FIELD_NAME", "RDB$RELATION_NAME", "RDB$FIELD_ID", "RDB$FIELD_SOURCE"});
        static const DdlRequest store_class("RDB$SECURITY_CLASSES", {"RDB$SECURITY_CLASS", "RDB$ACL"});
        const std::string class_name = "SQL$" + std::string(name);
        // The list is a leading 1, the owner's entry, one entry per reader and a closing 0. The 0
        // can be added only after the last reader, since an entry behind it would lie outside the
        // list. With no readers the owner's entry stands alone.
        Acl acl = Acl{1} + acl_entry(component(AclKind::person, owner), {6, 1, 3, 5, 4});
        for (std::string_view reader : readers)
            acl = acl + acl_entry(component(AclKind::person, reader), {4});
        acl.push_back(0);
        as_sysdba([&](TransactionRecord* transaction) {
            // The blob is stored first because the class row holds only its id. The class name set
            // here has to equal the one in the relation row below, for that name is the only link
            // between the table and its access list.
            DdlStore security(context(), transaction, store_class);
            security.set_text(0, class_name);
            BlobId list;
            DYN_store_blob(context(), transaction, acl, kDynTextSegment, &list);
            security.set_blob(1, list);
            security.run();
            DdlStore relation(context(), transaction, store_relation);
            relation.set_text(0, name);
            relation.set_number(1, id);
            relation.set_text(2, owner);
            relation.set_text(3, class_name);
            relation.set_number(4, 1);
            // The field id counter stands at 1 because the single column below takes id 0.
            relation.set_number(5, 1);
            relation.set_number(6, 0);
            relation.run();
            DdlStore column(context(), transaction, store_column);
            column.set_text(0, "A");
            column.set_text(1, name);
            column.set_number(2, 0);
            // The column points at a domain name for which this helper stores no RDB$FIELDS row.
            column.set_text(3, "RDB$9999");
            column.run();
        });
    }

    // The privilege letters grantee holds on object with grant option, as
    // stored rows (granted by the object's owner).
    void give_grant_options(std::string_view object, std::string_view owner, std::string_view grantee) {
        static const DdlRequest store_privilege(
            "RDB$USER_PRIVILEGES", {"RDB$USER", "RDB$GRANTOR", "RDB$PRIVILEGE", "RDB$GRANT_OPTION", "RDB$RELATION_NAME",
                                    "RDB$USER_TYPE", "RDB$OBJECT_TYPE"});
        as_sysdba([&](TransactionRecord* transaction) {
            // The string_view leaves out the literal's terminating zero; looping over the bare
            // literal would store a sixth row with a zero byte as its privilege.
            for (const char letter : std::string_view("SIUDR")) {
                DdlStore row(context(), transaction, store_privilege);
                row.set_text(0, grantee);
                row.set_text(1, owner);
                // A view of one character, without a terminator, on the loop variable. It holds
                // good through run() because the row is built and stored within the same pass.
                row.set_text(2, std::string_view(&letter, 1));
                row.set_number(3, 1);
                row.set_text(4, object);
                row.set_number(5, 8);
                row.set_number(6, 0);
                row.run();
            }
        });
    }

    Rows privileges_on(std::string_view object) {
        return select("RDB$USER_PRIVILEGES", {"RDB$USER", "RDB$PRIVILEGE"}, "RDB$RELATION_NAME", object);
    }

    Rows relation_row(std::string_view name) {
        return select("RDB$RELATIONS",
                      {"RDB$RELATION_NAME", "RDB$FLAGS", "RDB$OWNER_NAME", "RDB$SYSTEM_FLAG", "RDB$EXTERNAL_FILE"},
                      "RDB$RELATION_NAME", name);
    }
};

TEST_F(DefineRelationsTest, ATableOfOneIntegerColumnAsTheSqlLayerWritesIt) {
    // The string is given as literal bytes, so a change to the Dyn builder cannot alter this
    // input. It carries no SQL protection clause, which is why the row below has flag 0 and no
    // privileges follow.
    const std::vector<uint8_t> dyn = {1, 2, 9, 1, 0, 'T', 10, 1, 0, 'A', 70, 2, 0, 8, 0, 3, 3, 3, 255};
    ASSERT_EQ(ddl(dyn), 0) << status_text();

    // The extra parentheses around Rows{...} keep the commas inside the braces from splitting the
    // macro's arguments; the preprocessor does not group by braces.
    EXPECT_EQ(relation_row("T"), (Rows{{"T", "0", "SYSDBA", "0", kNull}}));
    EXPECT_EQ(select("RDB$RELATIONS", {"RDB$VIEW_BLR", "RDB$SECURITY_CLASS"}, "RDB$RELATION_NAME", "T"),
              (Rows{{kNull, kNull}}));
    const Rows columns = select("RDB$RELATION_FIELDS",
                                {"RDB$FIELD_NAME", "RDB$FIELD_SOURCE", "RDB$FIELD_POSITION", "RDB$SYSTEM_FLAG"},
                                "RDB$RELATION_NAME", "T");
    // An ASSERT, because the lines below index columns[0], which does not exist if no row came
    // back.
    ASSERT_EQ(columns.size(), 1u);
    EXPECT_EQ(columns[0][0], "A");
    // rfind with start 0 can match only at the beginning, so 0 means that the name starts with
    // RDB$. The rest of the generated domain name is left open, and the name itself serves as the
    // key to RDB$FIELDS below.
    EXPECT_EQ(columns[0][1].rfind("RDB$", 0), 0u) << columns[0][1];
    EXPECT_EQ(columns[0][2], kNull) << "columns of a table defined in the same string keep no position";
    EXPECT_EQ(columns[0][3], "0");
    EXPECT_EQ(select("RDB$FIELDS", {"RDB$FIELD_TYPE", "RDB$FIELD_LENGTH"}, "RDB$FIELD_NAME", columns[0][1]),
              (Rows{{"8", "4"}}));
    EXPECT_EQ(privileges_on("T"), Rows{}) << "no SQL protection, no owner privileges";
}

TEST_F(DefineRelationsTest, TheOwnerIsTheCurrentUserUpperCasedWithItsFivePrivileges) {
    as_user("ann");
    ASSERT_EQ(ddl(sql_table("T", {"A"})), 0) << status_text();

    // The flag is 1 here and 0 in the test above; the SQL protection clause makes the difference,
    // and it also brings the five privilege rows. The owner is both user and grantor in each of
    // them.
    EXPECT_EQ(relation_row("T"), (Rows{{"T", "1", "ANN", "0", kNull}}));
    EXPECT_EQ(select("RDB$USER_PRIVILEGES",
                     {"RDB$USER", "RDB$GRANTOR", "RDB$PRIVILEGE", "RDB$GRANT_OPTION", "RDB$FIELD_NAME", "RDB$USER_TYPE",
                      "RDB$OBJECT_TYPE"},
                     "RDB$RELATION_NAME", "T"),
              (Rows{{"ANN", "ANN", "S", "1", kNull, "8", "0"},
                    {"ANN", "ANN", "I", "1", kNull, "8", "0"},
                    {"ANN", "ANN", "U", "1", kNull, "8", "0"},
                    {"ANN", "ANN", "D", "1", kNull, "8", "0"},
                    {"ANN", "ANN", "R", "1", kNull, "8", "0"}}));
}

TEST_F(DefineRelationsTest, OwnerAndGrantorAreTheUserUpperCasedFromAToZOnly) {
    // The second name is the two UTF-8 bytes of a non-ASCII letter followed by u. Only the u
    // changes, to U; the bytes C3 B1 stay as they are. The escape \xb1 ends at the u because u is
    // no hexadecimal digit; a letter from a to f there would be taken into the escape.
    const struct {
        const char* user;
        const char* owner;
    } cases[] = {{"ann", "ANN"}, {"\xc3\xb1u", "\xc3\xb1U"}};
    int n = 0;
    for (const auto& c : cases) {
        // The attachment's names as a login might give them, not upper-cased.
        as_user(c.user);
        AttachmentRecord* attachment = context()->attachment;
        // The name is held in two places, the attachment and its user identity, and both get the
        // raw spelling. This has to come after as_user(), which sets up the attachment for the
        // case.
        attachment->user_name = META_counted_copy(context(), c.user);
        std::strcpy(attachment->user_identity->name, c.user);
        // Each case has a table of its own, T0 and then T1, so the selects below find the rows of
        // that case alone.
        const std::string table = "T" + std::to_string(n++);
        ASSERT_EQ(ddl(sql_table(table, {"A"})), 0) << status_text();
        EXPECT_EQ(select("RDB$RELATIONS", {"RDB$OWNER_NAME"}, "RDB$RELATION_NAME", table), (Rows{{c.owner}}));
        const Rows privileges = select("RDB$USER_PRIVILEGES", {"RDB$USER", "RDB$GRANTOR"}, "RDB$RELATION_NAME", table);
        // Five rows, one per privilege, each with the owner as user and as grantor.
        EXPECT_EQ(privileges, Rows(5, {c.owner, c.owner})) << c.user;
    }
}

TEST_F(DefineRelationsTest, AnSqlObjectWithoutProtectionIsFlaggedButGetsNoPrivileges) {
    // The sql_object code sets the same flag 1 as the protection clause but leads to no privilege
    // rows, so the flag alone does not tell whether an owner has stored rights.
    ASSERT_EQ(ddl(Dyn().verb(vtd__dyn_def_rel, "T").code(vtd__dyn_sql_object).end()), 0) << status_text();
    EXPECT_EQ(relation_row("T"), (Rows{{"T", "1", "SYSDBA", "0", kNull}}));
    EXPECT_EQ(privileges_on("T"), Rows{});
}

// The name is given with three trailing blanks and is stored and found as "T". The description is
// part of the string, but its stored value is not compared.
TEST_F(DefineRelationsTest, ClausesOfTheRelationRow) {
    const Dyn dyn = Dyn()
                        .verb(vtd__dyn_def_rel, "T   ")
                        .text(vtd__dyn_description, "items on hand")
                        .verb(vtd__dyn_security_class, "C_T")
                        .number(vtd__dyn_system_flag, 2)
                        .end();
    ASSERT_EQ(ddl(dyn), 0) << status_text();
    EXPECT_EQ(select("RDB$RELATIONS", {"RDB$RELATION_NAME", "RDB$SECURITY_CLASS", "RDB$SYSTEM_FLAG"},
                     "RDB$RELATION_NAME", "T"),
              (Rows{{"T", "C_T", "2"}}));
}

// Relations, views and procedures share one set of names. The message tells which kind holds the
// name already: 132 for a relation or view, 135 for a procedure, whichever verb asks for it.
TEST_F(DefineRelationsTest, ANameARelationOrProcedureHasIsRefused) {
    ASSERT_EQ(ddl(sql_table("T", {"A"})), 0) << status_text();
    ASSERT_EQ(ddl(Dyn().verb(vtd__dyn_def_rel, "T").end()), qel_no_meta_update);
    EXPECT_TRUE(ddl_failed_with(132, {MSG_text("T")})) << status_text();
    ASSERT_EQ(ddl(Dyn().verb(vtd__dyn_def_view, "T").end()), qel_no_meta_update);
    EXPECT_TRUE(ddl_failed_with(132, {MSG_text("T")})) << status_text();

    static const DdlRequest store_procedure("RDB$PROCEDURES", {"RDB$PROCEDURE_NAME"});
    as_sysdba([&](TransactionRecord* transaction) {
        DdlStore procedure(context(), transaction, store_procedure);
        procedure.set_text(0, "P");
        procedure.run();
    });
    ASSERT_EQ(ddl(Dyn().verb(vtd__dyn_def_rel, "P").end()), qel_no_meta_update);
    EXPECT_TRUE(ddl_failed_with(135, {MSG_text("P")})) << status_text();

    // The second name has a trailing blank and still collides, so names are compared without it.
    // The failure also takes back the first U, which the count at the end of the test shows.
    const Dyn twice = Dyn().begin().verb(vtd__dyn_def_rel, "U").end().verb(vtd__dyn_def_rel, "U ").end().end();
    ASSERT_EQ(ddl(twice), qel_no_meta_update);
    EXPECT_TRUE(ddl_failed_with(132, {MSG_text("U")})) << "the string's own relations count" << status_text();

    ASSERT_EQ(ddl(Dyn().verb(vtd__dyn_def_rel, "   ").end()), qel_no_meta_update);
    EXPECT_TRUE(ddl_failed_with(kDdlEmptyName)) << status_text();
    // 32 system relations and T make 33. Neither U nor any of the other refused definitions has
    // left a row.
    EXPECT_EQ(count("RDB$RELATIONS"), 33) << "the system relations and T";
}

TEST_F(DefineRelationsTest, ExternalFiles) {
    // Names are expanded as text.  The commit opens each new table's file,
    // so the test runs in a root of its own whose rule lets ext/ and sub/
    // be opened, with that root as the working directory.
    ConfigRoot root("ExternalFileAccess = Restrict ext;sub\n");
    std::filesystem::create_directory(root / "ext");
    std::filesystem::create_directory(root / "sub");
    root.write("ext/stock.dat", "");  // a name without a directory is found in ext/
    // Entries the shared list already holds are dropped here, under the new root, and again in the
    // guard, so that ext and sub do not carry over into later tests.
    ExternalFileDirectoryList::instance().drop_entries();
    const std::filesystem::path was = std::filesystem::current_path();
    std::filesystem::current_path(root.path());
    // Declared after root and therefore run before root's destructor, also when an ASSERT leaves
    // the test early. Open external files are closed first, then the old working directory comes
    // back, so neither is still tied to the root when it goes.
    ScopeGuard back([&] {
        EXTF_close_database_files(context());
        std::filesystem::current_path(was);
        ExternalFileDirectoryList::instance().drop_entries();
    });
    const struct {
        std::string given;
        std::string stored;
    } kept[] = {
        {"stock.dat", "stock.dat"},
        {root / "ext/sub/../stock.dat", root / "ext/stock.dat"},
        {"sub/stock.dat", FNAME_expand_path("sub/stock.dat")},
    };
    int n = 0;
    for (const auto& c : kept) {
        const std::string name = "E" + std::to_string(n++);
        ASSERT_EQ(ddl(Dyn().verb(vtd__dyn_def_rel, name).text(vtd__dyn_rel_ext_file, c.given).end()), 0)
            << status_text();
        EXPECT_EQ(select("RDB$RELATIONS", {"RDB$EXTERNAL_FILE"}, "RDB$RELATION_NAME", name), (Rows{{c.stored}}))
            << c.given;
    }
    // Both spellings of a file on another host are refused with 163. The name R can be used twice
    // because the first refusal leaves no relation behind.
    for (const char* remote : {"otherhost:/data/stock.dat", "//otherhost/data/stock.dat"}) {
        ASSERT_EQ(ddl(Dyn().verb(vtd__dyn_def_rel, "R").text(vtd__dyn_rel_ext_file, remote).end()), qel_no_meta_update)
            << remote;
        EXPECT_TRUE(ddl_failed_with(163)) << status_text();
    }
    EXPECT_EQ(relation_row("R"), Rows{});
}

TEST_F(DefineRelationsTest, AViewStoresItsBaseRelationsAndTakesItsColumnsDomainFromThem) {
    ASSERT_EQ(ddl(sql_table("T", {"A"})), 0) << status_text();
    ASSERT_EQ(ddl(sql_view("V", "T")), 0) << status_text();

    EXPECT_EQ(select("RDB$VIEW_RELATIONS", {"RDB$RELATION_NAME", "RDB$VIEW_CONTEXT", "RDB$CONTEXT_NAME"},
                     "RDB$VIEW_NAME", "V"),
              (Rows{{"T", "1", "B"}}));
    // The domain's name is generated, so the expected value for the view column is read from the
    // table's column. at() throws if there is no row, where operator[] would read past the end.
    const Rows base = select("RDB$RELATION_FIELDS", {"RDB$FIELD_SOURCE"}, "RDB$RELATION_NAME", "T");
    EXPECT_EQ(select("RDB$RELATION_FIELDS", {"RDB$FIELD_SOURCE", "RDB$BASE_FIELD", "RDB$VIEW_CONTEXT"},
                     "RDB$RELATION_NAME", "V"),
              (Rows{{base.at(0).at(0), "A", "1"}}));
    EXPECT_EQ(select("RDB$RELATIONS", {"RDB$FLAGS"}, "RDB$RELATION_NAME", "V"), (Rows{{"1"}}));
    EXPECT_EQ(privileges_on("V").size(), 5u);
}

// The table has only B while the view's column is based on A. The refusal with 80 takes the view's
// own relation row with it.
TEST_F(DefineRelationsTest, AViewColumnWhoseBaseColumnIsMissingIsRefused) {
    ASSERT_EQ(ddl(sql_table("T", {"B"})), 0) << status_text();
    ASSERT_EQ(ddl(sql_view("V", "T")), qel_no_meta_update);
    EXPECT_TRUE(ddl_failed_with(80)) << status_text();
    EXPECT_EQ(relation_row("V"), Rows{});
}

TEST_F(DefineRelationsTest, AViewRelationOutsideAViewHasNoName) {
    // The empty name is that of the view: "T" names the base relation, and no surrounding view
    // verb supplies the other one.
    ASSERT_EQ(ddl(Dyn().verb(vtd__dyn_view_relation, "T").end()), qel_no_meta_update);
    EXPECT_TRUE(ddl_failed_with(kDdlEmptyName)) << status_text();
}

TEST_F(DefineRelationsTest, AnSqlViewOverAnotherUsersTableNeedsTheSelectRight) {
    // Carol gets both the select entry in the access list and the stored grant options; Bob gets
    // neither. Both helpers end as SYSDBA, so as_user() has to follow them.
    define_protected_table("T", "ANN", {"CAROL"}, 140);
    give_grant_options("T", "ANN", "CAROL");

    as_user("bob");
    ASSERT_EQ(ddl(sql_view("V", "T")), qel_no_meta_update);
    EXPECT_TRUE(ddl_failed_with(115)) << status_text();
    EXPECT_EQ(status_codes(), (std::vector<QEL_STATUS>{qel_no_meta_update, qel_random, qel_no_priv}));
    // status_codes() is compared for codes only, so the table's name is taken from its fixed slot
    // in the status vector. The slot shifts if the arguments before it change.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(status()[13])), "T") << status_text();
    EXPECT_EQ(relation_row("V"), Rows{});
    EXPECT_EQ(select("RDB$VIEW_RELATIONS", {"RDB$RELATION_NAME"}, "RDB$VIEW_NAME", "V"), Rows{});

    as_user("carol");
    ASSERT_EQ(ddl(sql_view("V", "T")), 0) << status_text();
    EXPECT_EQ(relation_row("V"), (Rows{{"V", "1", "CAROL", "0", kNull}}));

    // Ann was given no row in RDB$USER_PRIVILEGES; owning T is enough. The view is W because
    // Carol's V already exists.
    as_user("ann");
    ASSERT_EQ(ddl(sql_view("W", "T")), 0) << "the owner of the base table needs no right" << status_text();
}

TEST_F(DefineRelationsTest, AViewWithoutSqlProtectionIsNotChecked) {
    define_protected_table("T", "ANN", {}, 140);
    as_user("bob");
    // Bob has no right on T here either. This string lacks the protection clause that sql_view()
    // writes, and the definition goes through with flag 0 and Bob as owner.
    Dyn dyn;
    dyn.begin()
        .verb(vtd__dyn_def_view, "V")
        .blob(vtd__dyn_view_blr, {blr_version5, blr_rse, 1, blr_relation, 1, 'T', 1, blr_end, blr_eoc})
        .verb(vtd__dyn_view_relation, "T")
        .number(vtd__dyn_view_context, 1)
        .end()
        .end()
        .end();
    ASSERT_EQ(ddl(dyn), 0) << status_text();
    EXPECT_EQ(relation_row("V"), (Rows{{"V", "0", "BOB", "0", kNull}}));
}

TEST_F(DefineRelationsTest, EveryPrefixOfATableAndAViewFailsCleanly) {
    Dyn dyn;
    // The verbs nest as deep as a dimension within a column within a table, and a global field
    // follows the table, so the cuts below fall at several levels of nesting.
    dyn.begin()
        .verb(vtd__dyn_def_rel, "T")
        .number(vtd__dyn_rel_sql_protection, 1)
        .text(vtd__dyn_description, "stock")
        .verb(vtd__dyn_def_sql_fld, "A")
        .number(vtd__dyn_fld_type, 8)
        .number(vtd__dyn_fld_dimensions, 1)
        .number(vtd__dyn_def_dimension, 0)
        .number(vtd__dyn_dim_upper, 4)
        .end()
        .end()
        .verb(vtd__dyn_def_local_fld, "B")
        .blob(vtd__dyn_fld_computed_blr, {blr_version5, blr_literal, blr_short, 0, 1, 0, blr_eoc})
        .number(vtd__dyn_fld_type, 7)
        .end()
        .end()
        .verb(vtd__dyn_def_global_fld, "D")
        .number(vtd__dyn_fld_type, 14)
        .number(vtd__dyn_fld_length, 3)
        .end()
        .end();
    // The view's verbs after the table's, inside one list.
    std::vector<uint8_t> all = dyn.body();
    const std::vector<uint8_t> view = sql_view("V", "T").body();
    // Two lists are joined into one. Dropping the last byte removes the end of the table's list,
    // and skipping two bytes of the view's string removes its opening byte and its begin. The
    // view's last end then closes the joint list.
    all.pop_back();
    all.insert(all.end(), view.begin() + 2, view.end());
    // Lengths run from 1 to one less than the full size, so the longest prefix lacks only the end
    // of the list. The empty string is not tried.
    for (size_t length = 1; length < all.size(); ++length) {
        const std::vector<uint8_t> prefix(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(length));
        ASSERT_EQ(ddl(prefix), qel_no_meta_update) << length;
        ASSERT_TRUE(ddl_failed_with(kDdlUnsupported)) << length << ": " << status_text();
    }
    // Just the 32 system relations: even a prefix that holds the complete table, cut somewhere in
    // the view, leaves nothing.
    EXPECT_EQ(count("RDB$RELATIONS"), 32);
    EXPECT_EQ(count("RDB$FIELD_DIMENSIONS"), 0);
    EXPECT_EQ(count("RDB$VIEW_RELATIONS"), 0);
    std::vector<uint8_t> complete = all;
    // body() stops before the closing eoc, and a raw byte vector is passed on as it is, so the eoc
    // is added by hand.
    complete.push_back(vtd__dyn_eoc);
    ASSERT_EQ(ddl(complete), 0) << status_text();
    EXPECT_EQ(select("RDB$RELATIONS", {"RDB$RELATION_NAME"}, "RDB$FLAGS", "1"), (Rows{{"T"}, {"V"}}));
}

}  // namespace
}  // namespace Kolvane::test
