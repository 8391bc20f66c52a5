// grant_task_test.cpp: the access lists a committed GRANT or REVOKE leaves:
// their bytes, a list of thousands of grantees, the evaluation of the
// written classes, classes of tables with long names alike, and a revoke
// seen by another open attachment.
#include "engine/entry/ddl/grant_task.h"

#include <cstring>
#include <string>

#include "engine/entry/security/access_list_writer.h"
#include "engine/entry/security/access_lists.h"
#include "engine/entry/security/security_classes.h"
#include "tests/engine/entry/ddl/ddl_fixture.h"
#include "tests/engine/entry/security/acl_bytes.h"

namespace Kolvane::test {
namespace {

// The owner's rights as the list gives them: protect, control, delete,
// write, read; a procedure's owner also execute.
const std::initializer_list<uint8_t> kOwnerCodes = {6, 1, 3, 5, 4};

Acl person(std::string_view name, std::initializer_list<uint8_t> codes) {
    return acl_entry(component(AclKind::person, name), codes);
}
Acl everyone(std::initializer_list<uint8_t> codes) { return acl_entry({}, codes); }

class GrantTaskTest : public DdlTest {
protected:
    GrantTaskTest() {
        add_table("T", "OWNER", {"A", "B"});
        EXPECT_EQ(put_row("RDB$PROCEDURES", {{"RDB$PROCEDURE_NAME", "P"},
                                             {"RDB$PROCEDURE_ID", 1},
                                             {"RDB$PROCEDURE_INPUTS", 0},
                                             {"RDB$PROCEDURE_OUTPUTS", 0},
                                             {"RDB$PROCEDURE_BLR", Bytes{blr_version5, blr_begin, blr_end, blr_eoc}},
                                             {"RDB$OWNER_NAME", "OWNER"}}),
                  0)
            << status_text();
    }

    // A table made through SQL, owned by owner, with its columns.
    void add_table(std::string_view name, std::string_view owner, std::initializer_list<const char*> columns) {
        EXPECT_EQ(put_row("RDB$RELATIONS", {{"RDB$RELATION_NAME", std::string(name)},
                                            {"RDB$OWNER_NAME", std::string(owner)},
                                            {"RDB$FLAGS", 1}}),
                  0)
            << status_text();
        for (const char* column : columns)
            EXPECT_EQ(
                put_row("RDB$RELATION_FIELDS", {{"RDB$RELATION_NAME", std::string(name)}, {"RDB$FIELD_NAME", column}}),
                0)
                << status_text();
    }

    // GRANT (or REVOKE) letters ON object [(column)] TO grantee, appended
    // to dyn as one verb.
    static Dyn& privilege(Dyn& dyn, std::string_view letters, std::string_view grantee, std::string_view object = "T",
                          std::string_view column = {}, uint8_t object_clause = vtd__dyn_rel_name,
                          uint8_t verb = vtd__dyn_grant) {
        dyn.verb(verb, letters).verb(object_clause, object);
        if (!column.empty())
            dyn.verb(vtd__dyn_fld_name, column);
        return dyn.verb(vtd__dyn_grant_plain_user, grantee).end();
    }
    QEL_STATUS grant(std::string_view letters, std::string_view grantee, std::string_view object = "T",
                     std::string_view column = {}, uint8_t object_clause = vtd__dyn_rel_name) {
        Dyn dyn;
        dyn.begin();
        privilege(dyn, letters, grantee, object, column, object_clause);
        return ddl(dyn.end());
    }
    QEL_STATUS revoke(std::string_view letters, std::string_view grantee, std::string_view object = "T") {
        Dyn dyn;
        dyn.begin();
        privilege(dyn, letters, grantee, object, {}, vtd__dyn_rel_name, vtd__dyn_revoke);
        return ddl(dyn.end());
    }

    // A column of the object's catalogue row.
    std::string class_of(std::string_view relation, std::string_view table, std::string_view key, const char* column) {
        const Rows rows = select(relation, {column}, key, table);
        return rows.size() == 1 ? rows[0][0] : "(" + std::to_string(rows.size()) + " rows)";
    }
    std::string table_class(std::string_view table) {
        return class_of("RDB$RELATIONS", table, "RDB$RELATION_NAME", "RDB$SECURITY_CLASS");
    }
    std::string default_class(std::string_view table) {
        return class_of("RDB$RELATIONS", table, "RDB$RELATION_NAME", "RDB$DEFAULT_CLASS");
    }
    std::string column_class(std::string_view column) {
        return class_of("RDB$RELATION_FIELDS", column, "RDB$FIELD_NAME", "RDB$SECURITY_CLASS");
    }

    // The stored list of the class, segment by segment.
    std::vector<Bytes> segments_of(const std::string& class_name) {
        std::vector<Bytes> segments;
        error_of([&] {
            InternalQuery query(context(), InternalRequest::security_class);
            query.set_text(0, class_name);
            std::vector<BlobId> ids;
            while (query.next())
                ids.push_back(query.blob(0));
            for (const BlobId& id : ids)
                for (auto& segment : META_read_blob_segments(context(), id))
                    segments.push_back(segment);
        });
        return segments;
    }
    Bytes acl_of(const std::string& class_name) {
        Bytes all;
        for (const Bytes& segment : segments_of(class_name))
            all.insert(all.end(), segment.begin(), segment.end());
        return all;
    }

    // The class's mask for user, as a fresh evaluation gives it.
    uint16_t mask_for(std::string_view user, const std::string& class_name) {
        as_user(user);
        uint16_t mask = 0;
        EXPECT_EQ(error_of([&] { mask = SECCL_evaluate_class(context(), class_name, nullptr, nullptr, nullptr); }), 0)
            << status_text();
        as_user("SYSDBA", USR_sysdba | USR_owner);
        return mask;
    }
};

TEST_F(GrantTaskTest, SelectToPublicWritesTheOwnerAndEveryUser) {
    ASSERT_EQ(grant("S", "PUBLIC"), 0) << status_text();
    ASSERT_EQ(table_class("T"), "SQL$T");
    const Acl expected = Acl{1} + person("OWNER", kOwnerCodes) + everyone({4}) + Acl{0};
    EXPECT_EQ(acl_of("SQL$T"), expected);
    // The default class, named at the first grant, holds the same.
    const std::string defaults = default_class("T");
    EXPECT_EQ(defaults.rfind("SQL$DEFAULT", 0), 0u) << defaults;
    EXPECT_EQ(acl_of(defaults), expected);
}

// A commit whose work fails after the lists were written leaves them as the
// committed rows give them: the failed grant and revoke bind no one, while
// the transaction stays active, nor after it is rolled back.
TEST_F(GrantTaskTest, AFailedCommitLeavesTheListsAsTheyWere) {
    ASSERT_EQ(grant("S", "ALICE"), 0) << status_text();
    const Bytes before = acl_of("SQL$T");
    ASSERT_NE(mask_for("ALICE", "SQL$T") & kPrivRead, 0);

    install_failing_task();
    TransactionRecord* transaction = harness_.start();
    Dyn dyn;
    dyn.begin();
    privilege(dyn, "S", "BOB");
    privilege(dyn, "S", "ALICE", "T", {}, vtd__dyn_rel_name, vtd__dyn_revoke);
    ASSERT_EQ(ddl_in(transaction, dyn.end()), 0) << status_text();
    DEFER_queue_named_work(transaction, kFailingWork, "FAIL", 0);
    EXPECT_EQ(error_of([&] { TRN_commit(context(), transaction, false); }), qel_no_meta_update);

    EXPECT_EQ(acl_of("SQL$T"), before);
    EXPECT_EQ(mask_for("BOB", "SQL$T") & kPrivRead, 0);
    EXPECT_NE(mask_for("ALICE", "SQL$T") & kPrivRead, 0);
    ASSERT_EQ(error_of([&] { TRN_rollback(context(), transaction, false); }), 0) << status_text();
    EXPECT_EQ(acl_of("SQL$T"), before);
}

TEST_F(GrantTaskTest, GranteesColumnsAndRolesTakeTheirEntries) {
    ASSERT_EQ(put_row("RDB$ROLES", {{"RDB$ROLE_NAME", "CLERK"}, {"RDB$OWNER_NAME", "OWNER"}}), 0) << status_text();
    Dyn dyn;
    dyn.begin();
    privilege(dyn, "SI", "BOB");
    privilege(dyn, "S", "PUBLIC");
    privilege(dyn, "U", "CAROL", "T", "A");
    privilege(dyn, "U", "PUBLIC", "T", "B");
    dyn.verb(vtd__dyn_grant, "D").verb(vtd__dyn_rel_name, "T").verb(vtd__dyn_grant_role_user, "CLERK").end();
    // The owner's own grant adds nothing to the owner's entry.
    privilege(dyn, "S", "OWNER");
    ASSERT_EQ(ddl(dyn.end()), 0) << status_text();

    // BOB: insert and read, read also from PUBLIC; the role as a role.
    const Acl base = Acl{1} + person("OWNER", kOwnerCodes) + person("BOB", {7, 4}) +
                     acl_entry(component(AclKind::role, "CLERK"), {8});
    EXPECT_EQ(acl_of(default_class("T")), base + everyone({4}) + Acl{0});
    // The table's class: CAROL's column right, and PUBLIC's update of B
    // for every user (B's own class keeps it to B).
    EXPECT_EQ(acl_of("SQL$T"), base + person("CAROL", {9, 4}) + everyone({9, 4}) + Acl{0});
    const std::string a_class = column_class("A");
    const std::string b_class = column_class("B");
    EXPECT_EQ(a_class.rfind("SQL$GRANT", 0), 0u) << a_class;
    EXPECT_NE(a_class, b_class);
    EXPECT_EQ(acl_of(a_class), base + person("CAROL", {9, 4}) + everyone({4}) + Acl{0});
    EXPECT_EQ(acl_of(b_class), base + everyone({9, 4}) + Acl{0});
}

TEST_F(GrantTaskTest, ThousandsOfGranteesTakeSeveralSegments) {
    constexpr int kGrantees = 3000;
    auto grantee = [](int i) {
        std::string number = std::to_string(i);
        return "GRANTEE_WITH_A_LONG_NAME_" + std::string(5 - number.size(), '0') + number;
    };
    // The rows are stored as the verb stores them, in one transaction
    // (the verb's own checks would only add time here).
    TransactionRecord* transaction = harness_.start();
    ASSERT_EQ(error_of([&] {
                  CatalogueStore store(context(), transaction, "RDB$USER_PRIVILEGES",
                                       {"RDB$USER", "RDB$GRANTOR", "RDB$PRIVILEGE", "RDB$GRANT_OPTION",
                                        "RDB$RELATION_NAME", "RDB$USER_TYPE", "RDB$OBJECT_TYPE"});
                  for (int i = 0; i < kGrantees; ++i) {
                      store.set_text(0, grantee(i));
                      store.set_text(1, "SYSDBA");
                      store.set_text(2, "S");
                      store.set_number(3, 0);
                      store.set_text(4, "T");
                      store.set_number(5, kGranteeUser);
                      store.set_number(6, kGrantOnRelation);
                      store.store();
                  }
              }),
              0)
        << status_text();
    ASSERT_EQ(error_of([&] { TRN_commit(context(), transaction, false); }), 0) << status_text();

    Acl expected = Acl{1} + person("OWNER", kOwnerCodes);
    for (int i = 0; i < kGrantees; ++i)
        expected = expected + person(grantee(i), {4});
    expected.push_back(0);
    ASSERT_GT(expected.size(), kAclSegmentBytes);
    const std::vector<Bytes> segments = segments_of("SQL$T");
    EXPECT_EQ(segments.size(), (expected.size() + kAclSegmentBytes - 1) / kAclSegmentBytes);
    for (const Bytes& segment : segments)
        EXPECT_LE(segment.size(), kAclSegmentBytes);
    EXPECT_EQ(acl_of("SQL$T"), expected);
    // The last grantee's entry lies in the last segment and is read.
    EXPECT_EQ(mask_for(grantee(kGrantees - 1), "SQL$T"), kClassExists | kPrivRead | kPrivReferences);
    EXPECT_EQ(mask_for("JOE", "SQL$T"), kClassExists);
}

// What each user holds on the table and the procedure once the grants are
// committed.
TEST_F(GrantTaskTest, WrittenClassesGrantTheGranteeTheOwnerAndNoOneElse) {
    ASSERT_EQ(grant("S", "BOB"), 0) << status_text();
    ASSERT_EQ(grant("X", "BOB", "P", {}, vtd__dyn_prc_name), 0) << status_text();
    ASSERT_EQ(select("RDB$PROCEDURES", {"RDB$SECURITY_CLASS"}, "RDB$PROCEDURE_NAME", "P"), (Rows{{"SQL$P"}}));
    EXPECT_EQ(acl_of("SQL$P"), Acl{1} + person("OWNER", {6, 1, 3, 5, 4, 11}) + person("BOB", {11}) + Acl{0});

    constexpr uint16_t kOwner = kPrivRead | kPrivWrite | kPrivDelete | kPrivControl | kPrivProtect | kPrivInsert |
                                kPrivUpdate | kPrivEraseWrite | kPrivReferences;
    const struct {
        const char* user;
        uint16_t table;
        uint16_t procedure;
    } cases[] = {
        {"BOB", kPrivRead | kPrivReferences, kPrivExecute},
        {"JOE", 0, 0},
        {"OWNER", kOwner, kOwner | kPrivExecute},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(mask_for(c.user, "SQL$T"), kClassExists | c.table) << c.user;
        EXPECT_EQ(mask_for(c.user, "SQL$P"), kClassExists | c.procedure) << c.user;
    }
}

TEST_F(GrantTaskTest, LongNamesAlikeIn27CharactersGetTwoClasses) {
    const std::string first = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0_ONE";
    const std::string second = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0_TWO";
    add_table(first, "OWNER", {"A"});
    add_table(second, "OWNER", {"A"});
    ASSERT_EQ(grant("S", "BOB", first), 0) << status_text();
    ASSERT_EQ(grant("I", "CAROL", second), 0) << status_text();
    // A second grant on the table with the fresh class is accepted too.
    ASSERT_EQ(grant("D", "CAROL", second), 0) << status_text();

    const std::string one = table_class(first);
    const std::string two = table_class(second);
    EXPECT_EQ(one, "SQL$" + first.substr(0, 27));
    EXPECT_EQ(two.rfind("SQL$GRANT", 0), 0u) << two;
    EXPECT_EQ(mask_for("BOB", one), kClassExists | kPrivRead | kPrivReferences);
    EXPECT_EQ(mask_for("BOB", two), kClassExists);
    EXPECT_EQ(mask_for("CAROL", one), kClassExists);
    EXPECT_EQ(mask_for("CAROL", two), kClassExists | kPrivInsert | kPrivEraseWrite);
}

TEST_F(GrantTaskTest, ATableAndAProcedureOfOneNameGetTwoClasses) {
    add_table("P", "OWNER", {"A"});
    ASSERT_EQ(grant("S", "BOB", "P"), 0) << status_text();
    ASSERT_EQ(grant("X", "CAROL", "P", {}, vtd__dyn_prc_name), 0) << status_text();
    const std::string procedure_class =
        select("RDB$PROCEDURES", {"RDB$SECURITY_CLASS"}, "RDB$PROCEDURE_NAME", "P").at(0).at(0);
    EXPECT_EQ(table_class("P"), "SQL$P");
    EXPECT_NE(procedure_class, "SQL$P");
    EXPECT_EQ(mask_for("BOB", "SQL$P"), kClassExists | kPrivRead | kPrivReferences);
    EXPECT_EQ(mask_for("CAROL", procedure_class), kClassExists | kPrivExecute);
}

// A second attachment of the same database, open while another revokes.
class OpenAttachmentTest : public GrantTaskTest {
protected:
    OpenAttachmentTest() {
        std::strcpy(bob_.name, "BOB");
        std::strcpy(bob_.role, "NONE");
        other_.database = db();
        other_.user_identity = &bob_;
        other_.next = db()->attachments;
        db()->attachments = &other_;
    }
    ~OpenAttachmentTest() override {
        SECCL_release_classes(&other_);
        for (AttachmentRecord** link = &db()->attachments; *link; link = &(*link)->next)
            if (*link == &other_) {
                *link = other_.next;
                break;
            }
    }

    // Runs call as the other attachment -> 0 or the primary code.
    QEL_STATUS as_other(const std::function<void()>& call) {
        AttachmentRecord* own = context()->attachment;
        context()->attachment = &other_;
        const QEL_STATUS code = error_of(call);
        context()->attachment = own;
        return code;
    }

    UserIdentity bob_;
    AttachmentRecord other_;
};

TEST_F(OpenAttachmentTest, ARevokeBindsTheOpenAttachmentAtOnce) {
    ASSERT_EQ(grant("S", "BOB"), 0) << status_text();
    const SecurityClass* entry = nullptr;
    ASSERT_EQ(as_other([&] { entry = SECCL_lookup_class(context(), "SQL$T"); }), 0) << status_text();
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->mask, kClassExists | kPrivRead | kPrivReferences);
    EXPECT_EQ(as_other([&] { SECCL_demand_relation_access(context(), "T", kPrivRead); }), 0) << status_text();

    ASSERT_EQ(revoke("S", "BOB"), 0) << status_text();
    // The other attachment's cached class changed with the commit.
    EXPECT_EQ(entry->mask, kClassExists);
    EXPECT_EQ(as_other([&] { SECCL_demand_relation_access(context(), "T", kPrivRead); }), qel_no_priv);

    // And a new grant opens it again as soon as it commits.
    ASSERT_EQ(grant("I", "BOB"), 0) << status_text();
    EXPECT_EQ(as_other([&] { SECCL_demand_relation_access(context(), "T", kPrivInsert); }), 0) << status_text();
}

}  // namespace
}  // namespace Kolvane::test
