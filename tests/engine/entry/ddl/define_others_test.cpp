// define_others_test.cpp: generators, exceptions, security classes, roles,
// shadows and the file, log file and cache file rows.
#include "engine/entry/ddl/define_others.h"

#include <functional>

#include "common/config/file_names.h"
#include "engine/entry/ddl/ddl_requests.h"
#include "engine/requests/catalogue/metadata_services.h"
#include "tests/engine/entry/ddl/define_objects_fixture.h"

namespace Kolvane::test {
namespace {

using Texts = std::vector<std::optional<std::string>>;

// Adds one helper to the catalogue readers: it writes a privilege row directly, so that a name can
// appear as grantee or grantor without any grant verb having run. RoleNamesRefused depends on such
// names. DefineFilesTest and GuardedVerbsTest derive from this class.
class DefineOthersTest : public DefineObjectsTest {
protected:
    // One privilege row written by hand (grantee of kind user).
    void store_privilege(std::string_view user, std::string_view grantor, std::string_view object) {
        // The position of a column in this list is its slot number in the set_text and set_number
        // calls below, so the two must be changed together: slot 3 is RDB$RELATION_NAME, slot 5 is
        // RDB$OBJECT_TYPE. Being static, the request is built once and reused by later calls.
        static const DdlRequest request(
            "RDB$USER_PRIVILEGES",
            {"RDB$USER", "RDB$GRANTOR", "RDB$PRIVILEGE", "RDB$RELATION_NAME", "RDB$USER_TYPE", "RDB$OBJECT_TYPE"});
        TransactionRecord* transaction = harness_.start();
        // ASSERT_EQ returns from the enclosing function, which is why the helper is void. A
        // failure leaves the helper before the commit and does not by itself stop the calling
        // test.
        ASSERT_EQ(error_of([&] {
                      DdlStore store(context(), transaction, request);
                      store.set_text(0, user);
                      store.set_text(1, grantor);
                      store.set_text(2, "S");
                      store.set_text(3, object);
                      store.set_number(4, 8);
                      store.set_number(5, 0);
                      store.run();
                  }),
                  0);
        // The row must be committed here, because the role verb under test runs later in a
        // transaction of its own.
        TRN_commit(context(), transaction, false);
    }
};

TEST_F(DefineOthersTest, GeneratorGetsAnIdAndCounts) {
    // The name is sent with two trailing blanks and looked up below as "GEN", which shows that the
    // verb drops them before storing.
    ASSERT_EQ(ddl(Dyn().verb(vtd__dyn_def_generator, "GEN  ").end()), 0) << status_text();
    const Rows rows = select("RDB$GENERATORS", {"RDB$GENERATOR_ID"}, "RDB$GENERATOR_NAME", "GEN");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_NE(rows[0][0], kNull);
    // The first value drawn is 1, so a new generator counts from 0.
    EXPECT_EQ(META_next_generator_value(context(), "GEN"), 1);

    // The same name breaks the unique index: 8 with the cause.
    EXPECT_EQ(ddl(Dyn().verb(vtd__dyn_def_generator, "GEN").end()), qel_no_meta_update);
    EXPECT_TRUE(ddl_failed_with(8)) << status_text();
    // The verb's own message comes first in the status vector and its cause follows, so entry 2 is
    // where the duplicate key error is expected.
    EXPECT_EQ(status_codes().at(2), qel_no_dup) << status_text();
}

TEST_F(DefineOthersTest, GeneratorAndRoleMustEndAfterTheirName) {
    // Both verbs take a name and then the end mark, nothing else. Even a description, a clause
    // that the security class verb accepts, is refused with 9, and the two selects below check
    // that the name read before it left no row.
    for (uint8_t verb : {vtd__dyn_def_generator, vtd__dyn_create_role}) {
        EXPECT_EQ(ddl(Dyn().verb(verb, "OBJ").number(vtd__dyn_description, 1).end()), qel_no_meta_update);
        EXPECT_TRUE(ddl_failed_with(9)) << int(verb) << status_text();
    }
    EXPECT_TRUE(select("RDB$GENERATORS", {"RDB$GENERATOR_ID"}, "RDB$GENERATOR_NAME", "OBJ").empty());
    EXPECT_TRUE(select("RDB$ROLES", {"RDB$OWNER_NAME"}, "RDB$ROLE_NAME", "OBJ").empty());
    // An empty name is 212.
    EXPECT_EQ(ddl(Dyn().verb(vtd__dyn_def_generator, "   ").end()), qel_no_meta_update);
    EXPECT_TRUE(ddl_failed_with(kDdlEmptyName)) << status_text();
}

TEST_F(DefineOthersTest, ExceptionMessageIsCutToItsColumn) {
    // 100 characters exceed both limits named below: 80 are kept on reading and 78 of those on
    // storing. The comparison needs texts(), since select() would cut the value at its own,
    // shorter buffer.
    const std::string message(100, 'e');
    ASSERT_EQ(ddl(Dyn().verb(vtd__dyn_def_exception, "XCP").text(vtd__dyn_xcp_msg, message).end()), 0) << status_text();
    // Cut without an error: at 80 bytes as read, then to the 78 characters
    // RDB$MESSAGE holds.
    EXPECT_EQ(texts("RDB$EXCEPTIONS", "RDB$EXCEPTION_NAME", "XCP", "RDB$MESSAGE"), (Texts{message.substr(0, 78)}));
    const Rows rows = select("RDB$EXCEPTIONS", {"RDB$EXCEPTION_NUMBER"}, "RDB$EXCEPTION_NAME", "XCP");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_NE(rows[0][0], kNull);

    // A relation name is not a clause of this verb, so XCP2 is refused for its contents and not
    // for its name.
    EXPECT_EQ(ddl(Dyn().verb(vtd__dyn_def_exception, "XCP2").verb(vtd__dyn_rel_name, "T").end()), qel_no_meta_update);
    EXPECT_TRUE(ddl_failed_with(kDdlUnsupported)) << status_text();
    // XCP was committed above, so this definition fails on the name in use. It carries no message
    // clause, which is not what the verb complains about: 142 is its failure to store the row.
    EXPECT_EQ(ddl(Dyn().verb(vtd__dyn_def_exception, "XCP").end()), qel_no_meta_update);
    EXPECT_TRUE(ddl_failed_with(142)) << status_text();
}

TEST_F(DefineOthersTest, SecurityClassKeepsItsAccessList) {
    // The list has zero bytes in the middle and at the end. Comparing it whole with the stored
    // blob shows that it is carried by its length and not cut at the first zero.
    const std::vector<uint8_t> acl = {1, 1, 3, 'B', 'O', 'B', 0, 2, 1, 0, 0};
    ASSERT_EQ(ddl(Dyn()
                      .verb(vtd__dyn_def_security_class, "SQL$C")
                      .blob(vtd__dyn_scl_acl, acl)
                      .text(vtd__dyn_description, "class")
                      .end()),
              0)
        << status_text();
    EXPECT_EQ(blob("RDB$SECURITY_CLASSES", "RDB$SECURITY_CLASS", "SQL$C", "RDB$ACL"), acl);
    // The first class is committed, so the repeated name makes the store fail, and 27 is the
    // verb's message for that. GuardedVerbsTest expects the same 27 when the user may not store
    // the row.
    EXPECT_EQ(ddl(Dyn().verb(vtd__dyn_def_security_class, "SQL$C").end()), qel_no_meta_update);
    EXPECT_TRUE(ddl_failed_with(27)) << status_text();
}

TEST_F(DefineOthersTest, RoleIsOwnedByItsCreator) {
    as_user("alice");
    ASSERT_EQ(ddl(Dyn().verb(vtd__dyn_create_role, "CLERK").end()), 0) << status_text();
    // The user is set as "alice" but the owner is stored as "ALICE", in capitals. RoleNamesRefused
    // relies on the same form when it tries the creator's own name.
    EXPECT_EQ(select("RDB$ROLES", {"RDB$OWNER_NAME"}, "RDB$ROLE_NAME", "CLERK"), (Rows{{"ALICE"}}));
}

TEST_F(DefineOthersTest, RoleNamesRefused) {
    // BOB is entered as a grantee. In the next row CAROL is entered as grantor alone, with the
    // relation's name as grantee, so the CAROL case can be refused only through the grantor
    // column.
    store_privilege("BOB", "SYSDBA", "RDB$RELATIONS");
    store_privilege("RDB$RELATIONS", "CAROL", "RDB$RELATIONS");
    as_user("alice");
    // One role is created successfully first, so that the last case meets an existing role, and so
    // that the final count of 1 shows the refused names added nothing.
    ASSERT_EQ(ddl(Dyn().verb(vtd__dyn_create_role, "CLERK").end()), 0) << status_text();
    struct Case {
        const char* role;
        uint16_t message;
        const char* argument;
    };
    for (const Case& c : {
             Case{"ALICE", 193, "ALICE"},    // the creator's own name
             Case{"NONE", 195, "NONE"},      // the keyword
             Case{"BOB", 193, "BOB"},        // a user who holds a privilege
             Case{"CAROL", 193, "CAROL"},    // a user who granted one on a table
             Case{"SYSDBA", 193, "SYSDBA"},  // the owner of the system relations
             Case{"CLERK", 194, "CLERK"},    // an existing role
         }) {
        EXPECT_EQ(ddl(Dyn().verb(vtd__dyn_create_role, c.role).end()), qel_no_meta_update) << c.role;
        EXPECT_TRUE(ddl_failed_with(c.message, {MSG_text(c.argument)})) << c.role << ": " << status_text();
    }
    EXPECT_EQ(count("RDB$ROLES"), 1);
}

TEST_F(DefineOthersTest, RolesNeedStructureVersion9) {
    // The transaction starts before the version is changed and the version is put back before any
    // check, so just the verb runs under 8. Later steps, the rollback among them, see 10 again.
    TransactionRecord* transaction = harness_.start();
    db()->ods_major = 8;
    const QEL_STATUS code = ddl_in(transaction, Dyn().verb(vtd__dyn_create_role, "CLERK").end());
    db()->ods_major = 10;
    EXPECT_EQ(code, qel_no_meta_update);
    EXPECT_TRUE(ddl_failed_with(196)) << status_text();
    // ddl_in leaves a failed verb's transaction open for its caller, so the test has to end it.
    TRN_rollback(context(), transaction, false);
}

// A scratch-free test of file rows: the rows are stored, the files are
// made only by the commit-time work, which nothing here runs.
class DefineFilesTest : public DefineOthersTest {
protected:
    // The shadow number is passed as text, "1" for shadow 1, and compared with a numeric column. A
    // value that is null in the row comes back as kNull.
    Rows files(std::string_view shadow) {
        return select("RDB$FILES", {"RDB$FILE_NAME", "RDB$FILE_START", "RDB$FILE_LENGTH", "RDB$FILE_FLAGS"},
                      "RDB$SHADOW_NUMBER", shadow);
    }
    // The rows' texts hold at most 63 bytes; the names compared are kept
    // below that by naming files under a short directory.
    static std::string path(std::string_view name) { return FNAME_expand_path("/tmp/" + std::string(name)); }
};

TEST_F(DefineFilesTest, ShadowFilesRunTheirStarts) {
    Dyn dyn;
    // Every file clause has its own end mark and the last end closes the shadow. The second file
    // starts at the larger of 100 and 150, so at 150, and with its length of 50 runs to 200; the
    // third keeps 400. Flag 4 comes from the vtd__dyn_shadow_man_auto clause and 16 from clause
    // 130.
    dyn.number(vtd__dyn_def_shadow, 1)
        .verb(vtd__dyn_def_file, "/tmp/s1.shd")
        .number(vtd__dyn_file_length, 150)
        .end()
        .verb(vtd__dyn_def_file, "/tmp/s2.shd")
        .number(vtd__dyn_file_start, 100)
        .number(vtd__dyn_file_length, 50)
        .number(vtd__dyn_shadow_man_auto, 1)
        .end()
        .verb(vtd__dyn_def_file, "/tmp/s3.shd")
        .number(vtd__dyn_file_start, 400)
        .number(130, 1)
        .end()
        .end();
    ASSERT_EQ(ddl(dyn), 0) << status_text();
    // The first file has no start; the second asks for 100 but the first
    // runs to 150; the third's own start lies beyond 200.
    EXPECT_EQ(files("1"), (Rows{{path("s1.shd"), kNull, "150", "0"},
                                {path("s2.shd"), "150", "50", "4"},
                                {path("s3.shd"), "400", kNull, "16"}}));
}

TEST_F(DefineFilesTest, RelativeNameIsExpanded) {
    ASSERT_EQ(ddl(Dyn().number(vtd__dyn_def_shadow, 2).verb(vtd__dyn_def_file, "rel.shd").end().end()), 0)
        << status_text();
    const std::string expected = FNAME_expand_path("rel.shd");
    // Without this check the test would also pass if expansion returned the name unchanged.
    ASSERT_NE(expected, "rel.shd");
    // The expanded path depends on the working directory and may be longer than select() can
    // return, so it is read with texts() and not with files().
    EXPECT_EQ(texts("RDB$FILES", "RDB$FILE_NAME", expected, "RDB$FILE_NAME"), (Texts{expected}));
}

TEST_F(DefineFilesTest, FilesAndNumbersInUseAreRefused) {
    ASSERT_EQ(ddl(Dyn().number(vtd__dyn_def_shadow, 1).verb(vtd__dyn_def_file, "/tmp/s1.shd").end().end()), 0)
        << status_text();
    struct Case {
        const char* what;
        Dyn dyn;
        uint16_t message;
    };
    // The database's own file is in no RDB$FILES row here, so this case shows that the verb
    // compares the name with the open database too.
    const std::string own = std::string(db()->file_name->view());
    std::vector<Case> cases;
    cases.push_back(
        {"database file", Dyn().number(vtd__dyn_def_shadow, 2).verb(vtd__dyn_def_file, own).end().end(), 166});
    // The text differs from the stored "/tmp/s1.shd" but expands to the same path, so the
    // comparison must come after expansion.
    cases.push_back({"stored file",
                     Dyn().number(vtd__dyn_def_shadow, 2).verb(vtd__dyn_def_file, "/tmp/./s1.shd").end().end(), 166});
    // Shadow 1 already has a row in RDB$FILES, and the number alone is enough for the refusal; no
    // file clause is given.
    cases.push_back({"number in use", Dyn().number(vtd__dyn_def_shadow, 1).end(), 165});
    cases.push_back(
        {"other verb", Dyn().number(vtd__dyn_def_shadow, 3).verb(vtd__dyn_def_generator, "G").end(), kDdlUnsupported});
    cases.push_back({"other clause",
                     Dyn()
                         .number(vtd__dyn_def_shadow, 3)
                         .verb(vtd__dyn_def_file, "/tmp/s3.shd")
                         .number(vtd__dyn_log_file_sequence, 1)
                         .end()
                         .end(),
                     kDdlUnsupported});
    cases.push_back({"long name",
                     Dyn().number(vtd__dyn_def_shadow, 3).verb(vtd__dyn_def_file, std::string(260, 'f')).end().end(),
                     kDdlStringTooLong});
    for (const Case& c : cases) {
        EXPECT_EQ(ddl(c.dyn), qel_no_meta_update) << c.what;
        // Of the messages in this table, 165 is the one that carries an argument: the number of
        // the shadow in use, here 1.
        if (c.message == 165)
            EXPECT_TRUE(ddl_failed_with(165, {MSG_number(1)})) << c.what << ": " << status_text();
        else
            EXPECT_TRUE(ddl_failed_with(c.message)) << c.what << ": " << status_text();
    }
    // The one row is s1.shd from the start of the test. The "other clause" case had already read a
    // file name when it was refused, and that must leave no row either.
    EXPECT_EQ(count("RDB$FILES"), 1);
}

TEST_F(DefineFilesTest, LogFileRows) {
    Dyn log;
    // The routine is called directly, so the bytes begin with the file name and have no verb code
    // before it. Serial and raw are codes without a value; together they give the flags 5 expected
    // below.
    log.string("/tmp/k.log")
        .number(vtd__dyn_file_length, 500)
        .number(vtd__dyn_log_file_sequence, 2)
        .number(vtd__dyn_log_file_partitions, 4)
        .code(vtd__dyn_log_file_serial)
        .code(vtd__dyn_log_file_raw)
        .end();
    // refuse makes the routine fail when a log file row exists already; default_log makes it take
    // the name from the database file instead of reading one.
    auto define = [&](const Dyn& dyn, bool refuse, bool default_log) {
        return run_verb(dyn, [&](const DdlVerbContext& verb) { DYN_create_log_file(verb, refuse, default_log); });
    };
    ASSERT_EQ(define(log, true, false), 0) << status_text();
    EXPECT_EQ(select("RDB$LOG_FILES", {"RDB$FILE_NAME", "RDB$FILE_LENGTH", "RDB$FILE_SEQUENCE", "RDB$FILE_PARTITIONS",
                                       "RDB$FILE_FLAGS"}),
              (Rows{{"/tmp/k.log", "500", "2", "4", "5"}}));
    // A second log where one is refused; taken where it is not.
    EXPECT_EQ(define(log, true, false), qel_no_meta_update);
    EXPECT_TRUE(ddl_failed_with(151)) << status_text();
    // A Dyn with nothing added leaves no bytes once run_verb has dropped the version byte, so the
    // default log is defined without reading a name. Its row has flags 3, which tells it from the
    // first row with 5 in the lookup below.
    ASSERT_EQ(define(Dyn(), false, true), 0) << status_text();
    EXPECT_EQ(texts("RDB$LOG_FILES", "RDB$FILE_FLAGS", "3", "RDB$FILE_NAME"),
              (Texts{std::string(db()->file_name->view())}));
    EXPECT_EQ(define(Dyn().string("/tmp/o.log").code(vtd__dyn_file_start).end(), false, false), qel_no_meta_update);
    EXPECT_TRUE(ddl_failed_with(kDdlUnsupported)) << status_text();
}

TEST_F(DefineFilesTest, OneCacheFile) {
    auto define = [&](const Dyn& dyn) {
        return run_verb(dyn, [&](const DdlVerbContext& verb) { DYN_create_cache_file(verb); });
    };
    // This row has to be committed, as run_verb does by default, because the second definition is
    // refused for finding it.
    ASSERT_EQ(define(Dyn().string("/tmp/k.cache").number(vtd__dyn_file_length, 64).end()), 0) << status_text();
    // The start is stored as 0, not null, although no start was given, and flag 8 marks the row as
    // a cache file among the rows of RDB$FILES.
    EXPECT_EQ(select("RDB$FILES", {"RDB$FILE_NAME", "RDB$FILE_START", "RDB$FILE_LENGTH", "RDB$FILE_FLAGS"}),
              (Rows{{"/tmp/k.cache", "0", "64", "8"}}));
    EXPECT_EQ(define(Dyn().string("/tmp/k2.cache").end()), qel_no_meta_update);
    EXPECT_TRUE(ddl_failed_with(148)) << status_text();
}

// The verbs whose rows only SYSDBA and the database's owner may store: the
// record layer refuses anyone else, and the verb's own message carries
// that refusal as its cause.
class GuardedVerbsTest : public DefineFilesTest {
protected:
    struct Verb {
        const char* what;
        uint16_t message;                                   // the verb's failure
        std::function<QEL_STATUS(const std::string&)> run;  // with a name suffix
    };
    // The lambdas capture this, so the list must not outlive the fixture. The suffix keeps names
    // apart between users: rows stored by OWNER are still there when SYSDBA runs the same verbs.
    std::vector<Verb> verbs() {
        std::vector<Verb> all;
        all.push_back(
            {"security class", 27, [this](const std::string& s) {
                 return ddl(
                     Dyn().verb(vtd__dyn_def_security_class, "SQL$" + s).blob(vtd__dyn_scl_acl, {1, 1, 0}).end());
             }});
        all.push_back({"function", 12, [this](const std::string& s) {
                           // Its arguments are stored first and refused first.
                           return ddl(Dyn()
                                          .verb(vtd__dyn_def_function, "F" + s)
                                          .verb(vtd__dyn_func_module_name, "lib")
                                          .number(vtd__dyn_def_function_arg, 1)
                                          .number(vtd__dyn_fld_type, 8)
                                          .end()
                                          .end());
                       }});
        // With no arguments the function's own row is the first one stored, so the failure is 10
        // and not the 12 of an argument row.
        all.push_back({"function alone", 10,
                       [this](const std::string& s) { return ddl(Dyn().verb(vtd__dyn_def_function, "G" + s).end()); }});
        all.push_back({"filter", 7,
                       [this](const std::string& s) { return ddl(Dyn().verb(vtd__dyn_def_filter, "X" + s).end()); }});
        all.push_back({"shadow", 157, [this](const std::string& s) {
                           // The shadow number comes from the length of the user's name: JOE gives
                           // 13, OWNER 15 and SYSDBA 16. Users added to the test need names of
                           // different lengths, or the number is refused as in use.
                           return ddl(Dyn()
                                          .number(vtd__dyn_def_shadow, 10 + static_cast<uint32_t>(s.size()))
                                          .verb(vtd__dyn_def_file, "/tmp/guard" + s + ".shd")
                                          .end()
                                          .end());
                       }});
        all.push_back({"log file", 154, [this](const std::string& s) {
                           // refuse is false because OWNER's log file row is committed by the time
                           // SYSDBA runs, and the verb would otherwise fail with 151.
                           return run_verb(Dyn().string("/tmp/guard" + s + ".log").end(),
                                           [](const DdlVerbContext& v) { DYN_create_log_file(v, false, false); });
                       }});
        all.push_back({"cache file", 150, [this](const std::string& s) {
                           // One cache file per database: each user's is rolled back.
                           return run_verb(
                               Dyn().string("/tmp/guard" + s + ".cache").end(),
                               [](const DdlVerbContext& v) { DYN_create_cache_file(v); }, false);
                       }});
        return all;
    }
};

TEST_F(GuardedVerbsTest, OnlySysdbaAndTheOwnerDefineThem) {
    struct User {
        const char* name;
        uint16_t flags;
        bool allowed;
    };
    // What grants the right is the flag passed to as_user. JOE has none and runs first, while no
    // row of the permitted users exists that could cause a different failure.
    for (const User& user : {User{"JOE", 0, false}, User{"OWNER", USR_owner, true}, User{"SYSDBA", USR_sysdba, true}}) {
        as_user(user.name, user.flags);
        for (const Verb& verb : verbs()) {
            const QEL_STATUS code = verb.run(user.name);
            const std::string what = std::string(verb.what) + " by " + user.name;
            if (user.allowed) {
                EXPECT_EQ(code, 0) << what << ": " << status_text();
                continue;
            }
            EXPECT_EQ(code, qel_no_meta_update) << what;
            EXPECT_TRUE(ddl_failed_with(verb.message)) << what << ": " << status_text();
            // The verb's message alone would not prove the point, since 27, for one, is also given
            // for a name in use. The cause behind it shows that the store was denied.
            EXPECT_EQ(status_codes().at(2), qel_adm_task_denied) << what << ": " << status_text();
        }
    }
    // The owner's and SYSDBA's rows, nobody else's.
    EXPECT_EQ(count("RDB$FILTERS"), 2);
    // Two permitted users each store F with an argument and G without one, which makes four
    // functions.
    EXPECT_EQ(count("RDB$FUNCTIONS"), 4);
    EXPECT_EQ(count("RDB$LOG_FILES"), 2);
    // The shadow rows are 15 and 16, from the name lengths 5 and 6. A cache file row left behind
    // would show up here as a third, since it is stored in the same relation.
    EXPECT_EQ(select("RDB$FILES", {"RDB$SHADOW_NUMBER"}), (Rows{{"15"}, {"16"}}));
}

}  // namespace
}  // namespace Kolvane::test
