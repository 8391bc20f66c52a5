// security_classes_test.cpp: the access demands against the classes an
// attachment evaluates, directly and through compiled requests, and the
// effective mask of the access-mask operation.
#include "engine/entry/security/security_classes.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "engine/entry/security/access_lists.h"
#include "engine/requests/catalogue/foreign_key_partners.h"
#include "engine/requests/compiler/compiler_scratch.h"
#include "engine/storage/index/index_builds.h"
#include "engine/storage/index/index_key.h"
#include "tests/engine/entry/security/acl_bytes.h"
#include "tests/engine/requests/executor/catalogue_fixture.h"

namespace Kolvane {
namespace {

using test::Acl;
using test::acl_entry;
using test::Bytes;
using test::component;
using test::operator+;

// The relation ids of these checks must differ within one database. STOCK takes 143, ORDERS 150
// and KEYS 151 further down, so a new relation needs a number outside these.
constexpr uint16_t kItems = 140;
constexpr uint16_t kParents = 141;
constexpr uint16_t kChildren = 142;

// A refusal as the status vector tells it.
struct Refusal {
    // A zero code with three empty strings stands for a call that raised nothing, so a granted
    // demand compares equal to a default Refusal.
    QEL_STATUS code = 0;
    std::string privilege, kind, name;
    bool operator==(const Refusal&) const = default;
};
// gtest prints a failed comparison through this operator, so a mismatch shows the code and all
// three strings instead of raw bytes.
std::ostream& operator<<(std::ostream& out, const Refusal& r) {
    return out << r.code << " {" << r.privilege << ", " << r.kind << ", " << r.name << "}";
}

// The owner's rights (protect, control, delete, write, read) as an access
// list gives them.
Acl person(std::string_view name, std::initializer_list<uint8_t> codes) {
    // Each code is one privilege byte. The checks below rely on 4 for read, 7 for insert, 10 for
    // references and 11 for execute. The result is a bare entry: the caller puts the leading 1 and
    // the closing 0 of the list around it.
    return acl_entry(component(AclKind::person, name), codes);
}

// Runs each check as one chosen user against a small catalogue. The constructor leaves JOE as the
// current user, so a test that never calls be is a test of someone without any entry in C_ITEMS.
class AccessChecks : public test::CatalogueTest {
protected:
    AccessChecks() {
        // These relations get their pages first, because the rows stored below and in the tests go
        // into them. A derived fixture that writes to a further catalogue relation has to create
        // its pages too, as ColumnChecks does.
        for (const char* name : {"RDB$SECURITY_CLASSES", "RDB$DATABASE", "RDB$USER_PRIVILEGES", "RDB$ROLES"})
            DPG_create_relation_pages(context(), system(name));
        // ITEMS belongs to ANN, who may do everything; BOB may read; JOE
        // holds nothing of his own.
        // The catalogue rows are written as SYSDBA would write them: the
        // checks of catalogue rows apply to them too.
        be("SYSDBA", USR_sysdba);
        // A list is a 1, its entries and a closing 0. ANN's entry has the five owner codes and
        // BOB's only the 4, so a demand for insert tells the two apart.
        store_class("C_ITEMS", Acl{1} + person("ANN", {6, 1, 3, 5, 4}) + person("BOB", {4}) + Acl{0});
        define_relation(
            {.name = "ITEMS", .id = kItems, .fields = {"ID", "QTY"}, .owner = "ANN", .security_class = "C_ITEMS"});
        be("JOE");
    }
    // The attachment points at user_, a member that is destroyed before the base class destructor
    // runs. The pointer is cleared here so that the base never sees a dead identity.
    ~AccessChecks() override {
        SECCL_release_classes(context()->attachment);
        context()->attachment->user_identity = nullptr;
    }

    void store_class(const std::string& name, const Acl& acl) {
        // The list is stored as a blob of a single segment, so the reader gets it in one piece.
        store_row("RDB$SECURITY_CLASSES", {{"RDB$SECURITY_CLASS", name}, {"RDB$ACL", test::Segments{acl}}});
    }

    // The attachment's user from now on; classes are evaluated afresh.
    void be(const char* name, uint16_t flags = 0, int32_t user_id = -1) {
        // The classes held by the attachment were evaluated for the user before. Without this
        // release the next demand could be answered with that user's rights.
        SECCL_release_classes(context()->attachment);
        // Starting from an empty identity keeps anything an earlier user had set, such as a user
        // id, from leaking into the new one.
        user_ = UserIdentity{};
        std::strcpy(user_.name, name);
        std::strcpy(user_.role, "NONE");
        user_.flags = flags;
        user_.user_id = user_id;
        context()->attachment->user_identity = &user_;
        // The flags are kept both in the identity and on the attachment, and the two must agree.
        // Setting one alone would make a user privileged in one place and ordinary in the other.
        context()->attachment->user_flags = flags;
    }

    // Runs the call and turns its outcome into a value that can be compared. The strings are
    // copied out of the status vector at once, since the vector only holds pointers to them and
    // the next call may overwrite it.
    Refusal refusal_of(const std::function<void()>& call) {
        const QEL_STATUS code = error_of(call);
        Refusal refusal{code, "", "", ""};
        const QEL_STATUS* v = status();
        // The code stands at v[1], so the arguments are pairs of a tag and a pointer from v[2] on.
        // All three tags must say string before any pointer is read as text; with another error or
        // shape the strings stay empty and only the code is compared.
        if (code == qel_no_priv && v[2] == STATUS_ARG_STRING && v[4] == STATUS_ARG_STRING &&
            v[6] == STATUS_ARG_STRING) {
            refusal.privilege = reinterpret_cast<const char*>(v[3]);
            refusal.kind = reinterpret_cast<const char*>(v[5]);
            refusal.name = reinterpret_cast<const char*>(v[7]);
        }
        return refusal;
    }

    // The lookup happens inside the guarded call, so an error raised while the class is read or
    // evaluated is caught as well as one raised by the demand. A null class_name stands for an
    // object without a class and skips the lookup.
    Refusal demand(const char* class_name, uint16_t required, const char* kind = "TABLE",
                   const char* object = "ITEMS") {
        return refusal_of([&] {
            SecurityClass* entry = class_name ? SECCL_lookup_class(context(), class_name) : nullptr;
            // The three null arguments leave out any further party to the access, so the result
            // depends on the user, the object's class and the attachment's database class. Kind
            // and object serve only to check what the refusal names.
            SECCL_demand_access(context(), entry, nullptr, nullptr, nullptr, required, kind, object);
        });
    }

    UserIdentity user_;
};

const Refusal kGranted{};
Refusal refused(const char* privilege, const char* kind = "TABLE", const char* name = "ITEMS") {
    return {qel_no_priv, privilege, kind, name};
}

// Where several bits are missing, the refusal names one privilege, chosen by a fixed order and not
// by the order in the demand. Asking for read and insert as JOE, who has neither, must name
// insert/write, and protect must come before control.
TEST_F(AccessChecks, DemandsNameTheFirstPrivilegeOfTheTableThatIsMissing) {
    // An entry without components applies to every user, so JOE gets insert through it and nothing
    // else.
    store_class("C_INSERT", Acl{1} + acl_entry({}, {7}) + Acl{0});
    const struct {
        const char* what;
        const char* class_name;
        uint16_t required;
        Refusal expected;
    } cases[] = {
        {"read on an insert-only class", "C_INSERT", kPrivRead, refused("read/select")},
        {"insert on an insert-only class", "C_INSERT", kPrivInsert, kGranted},
        {"read or insert, neither held", "C_ITEMS", kPrivRead | kPrivInsert, refused("insert/write")},
        {"update", "C_ITEMS", kPrivUpdate, refused("update/write")},
        {"delete write", "C_ITEMS", kPrivEraseWrite, refused("delete/write")},
        {"execute", "C_ITEMS", kPrivExecute, refused("execute")},
        {"protect before control", "C_ITEMS", kPrivProtect | kPrivControl, refused("protect")},
        {"bits no privilege names", "C_ITEMS", 0x40, refused("")},
        {"no class at all", nullptr, kPrivAll, kGranted},
    };
    // Bit 0x40 matches no named privilege, and the demand must still be refused, with an empty
    // privilege text. A demand that looked only at the named bits would let it pass.
    for (const auto& c : cases)
        EXPECT_EQ(demand(c.class_name, c.required), c.expected) << c.what;
}

// Separates an object that names no class, which is open to everyone, from one whose class has no
// row, which is closed to ordinary users. Mixing up the two would either open a protected object
// or shut an unprotected one.
TEST_F(AccessChecks, NoClassMissingRowAndDatabaseClassForUserOwnerAndSysdba) {
    const struct {
        const char* user;
        uint16_t flags;
    } users[] = {{"JOE", 0}, {"ANN", USR_owner}, {"SYSDBA", USR_sysdba}};
    for (const auto& u : users) {
        be(u.user, u.flags);
        // Both the owner flag and the SYSDBA flag get past a class without a row, so any flag
        // counts as privileged here. That does not hold for a class whose list can be read.
        const bool privileged = u.flags != 0;
        EXPECT_EQ(demand(nullptr, kPrivWrite), kGranted) << u.user << ": an object naming no class is open";
        EXPECT_EQ(demand("C_DROPPED", kPrivRead), privileged ? kGranted : refused("read/select"))
            << u.user << ": a class named without a row";
        EXPECT_EQ(SECCL_compute_mask(context(), nullptr, nullptr), kPrivAll)
            << u.user << ": no database class restricts nothing";
    }
}

TEST_F(AccessChecks, ADatabaseClassRestrictsEveryDemand) {
    // ANN has the full set and everyone has read. BOB therefore reaches the database with read
    // only, whatever a table's own class might add.
    store_class("C_DB", Acl{1} + person("ANN", {6, 1, 3, 5, 4}) + acl_entry({}, {4}) + Acl{0});
    store_row("RDB$DATABASE", {{"RDB$SECURITY_CLASS", std::string("C_DB")}});
    be("BOB");
    // The database class is loaded after be, because be releases the attachment's classes. Loaded
    // earlier, it would not be BOB's evaluation that the demands use.
    ASSERT_EQ(error_of([&] { SECCL_load_database_class(context()); }), 0);
    ASSERT_NE(context()->attachment->database_class, nullptr);
    EXPECT_EQ(demand(nullptr, kPrivRead), kGranted);
    // The object has no class, so only the database class can refuse. The refusal names the kind
    // DATABASE with an empty name, not the table passed to demand.
    EXPECT_EQ(demand(nullptr, kPrivInsert), refused("insert/write", "DATABASE", ""));
    EXPECT_EQ(demand("C_ITEMS", kPrivRead), kGranted);
    // With neither relation nor field the mask is the database class alone. Code 4 yields read and
    // references together, so the expected mask has two bits for one code.
    EXPECT_EQ(SECCL_compute_mask(context(), nullptr, nullptr), kPrivRead | kPrivReferences);

    // A database class whose row is gone admits only SYSDBA and the owner.
    store_row("RDB$DATABASE", {{"RDB$SECURITY_CLASS", std::string("C_GONE")}});
    for (const auto& [user, flags, expected] :
         {std::tuple{"BOB", uint16_t(0), refused("read/select", "DATABASE", "")},
          std::tuple{"ANN", uint16_t(USR_owner), kGranted}, std::tuple{"SYSDBA", uint16_t(USR_sysdba), kGranted}}) {
        be(user, flags);
        // The class is set here by hand after each be, since every change of user releases the
        // classes. An entry is expected even though C_GONE has no row; it is that entry which
        // refuses BOB.
        context()->attachment->database_class = SECCL_lookup_class(context(), "C_GONE");
        EXPECT_EQ(demand(nullptr, kPrivRead), expected) << user;
    }
}

// Both demands run as JOE with no call of be between them, so nothing in the test clears the
// attachment's classes. The missing row must not be remembered as a final answer, or the second
// demand would still be refused.
TEST_F(AccessChecks, AMissingRowSeenLaterIsEvaluatedThen) {
    EXPECT_EQ(demand("C_LATER", kPrivRead), refused("read/select"));
    store_class("C_LATER", Acl{1} + acl_entry({}, {4}) + Acl{0});
    EXPECT_EQ(demand("C_LATER", kPrivRead), kGranted);
}

TEST_F(AccessChecks, AUserIdOf70000DoesNotMatchAnEntry4464) {
    // 70000 cut to 16 bits is 70000 - 65536 = 4464. If the id were narrowed anywhere on its way to
    // the comparison, this class would admit JOE and the one for 70000 might not.
    store_class("C_UID", Acl{1} + acl_entry(component(AclKind::user, "4464"), {4}) + Acl{0});
    store_class("C_UID2", Acl{1} + acl_entry(component(AclKind::user, "70000"), {4}) + Acl{0});
    be("JOE", 0, 70000);
    EXPECT_EQ(demand("C_UID", kPrivRead), refused("read/select"));
    EXPECT_EQ(demand("C_UID2", kPrivRead), kGranted);
}

TEST_F(AccessChecks, AnUnreadableListRefusesEveryoneButSysdba) {
    // The bytes end right after the 4, without the 0 that closes an entry's codes and the 0 that
    // closes the list.
    store_class("C_BAD", Acl{1, 1, 0, 2, 4});
    // The refusal names the class itself instead of a missing privilege on ITEMS, so whoever gets
    // it knows which list has to be repaired.
    EXPECT_EQ(demand("C_BAD", kPrivRead), refused("(ACL unrecognized)", "security_class", "C_BAD"));
    be("SYSDBA", USR_sysdba);
    EXPECT_EQ(demand("C_BAD", kPrivRead), kGranted);
}

TEST_F(AccessChecks, TheBackupToolReadsEverythingAndIsCheckedOnWrites) {
    // JOE has no entry in C_ITEMS, so the read passes through this flag alone.
    context()->attachment->flags |= ATT_backup;
    EXPECT_EQ(demand("C_ITEMS", kPrivRead), kGranted);
    EXPECT_EQ(demand("C_ITEMS", kPrivInsert), refused("insert/write"));
    // The flag is cleared without a call of be, so the classes stay as they were. The read must be
    // refused again, which shows that the exemption belongs to the moment of the demand and is not
    // kept with the evaluated class.
    context()->attachment->flags &= ~ATT_backup;
    EXPECT_EQ(demand("C_ITEMS", kPrivRead), refused("read/select"));
}

TEST_F(AccessChecks, ARelationsAndFieldsClassesNarrowTheEffectiveMask) {
    be("BOB");
    // The mask starts at 0 and each call is asserted first, so a call that fails cannot be taken
    // for one that returned rights.
    uint16_t mask = 0;
    ASSERT_EQ(error_of([&] { mask = SECCL_compute_mask(context(), "ITEMS", nullptr); }), 0);
    EXPECT_EQ(mask, kPrivRead | kPrivReferences);
    ASSERT_EQ(error_of([&] { mask = SECCL_compute_mask(context(), "ITEMS", "QTY"); }), 0);
    EXPECT_EQ(mask, kPrivRead | kPrivReferences);
    // A relation that does not exist contributes no class, and there is no database class here, so
    // nothing is taken away from the full mask.
    ASSERT_EQ(error_of([&] { mask = SECCL_compute_mask(context(), "NO_SUCH_TABLE", nullptr); }), 0);
    EXPECT_EQ(mask, kPrivAll);
}

// The relation is given by name and its class is found in the catalogue. Trailing blanks do not
// count: ITEMS with blanks is refused to BOB under the plain name. A longer name that merely
// begins with ITEMS must not find its class, or JOE would be refused there.
TEST_F(AccessChecks, DemandsOnARelationByNameReadItsClassFromTheCatalogue) {
    const struct {
        const char* user;
        uint16_t flags;
        std::string_view relation;
        uint16_t required;
        Refusal expected;
    } cases[] = {
        {"BOB", 0, "ITEMS", kPrivRead, kGranted},
        {"BOB", 0, "ITEMS   ", kPrivInsert, refused("insert/write")},
        {"JOE", 0, "ITEMS", kPrivRead, refused("read/select")},
        {"ANN", USR_owner, "ITEMS", kPrivInsert, kGranted},
        {"JOE", 0, "NO_SUCH_TABLE", kPrivRead, kGranted},
        {"JOE", 0, "RDB$RELATIONS", kPrivRead, kGranted},
        {"JOE", 0, "ITEMSXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXX", kPrivRead, kGranted},
    };
    for (const auto& c : cases) {
        // Each row sets its own user, which also drops the classes evaluated for the row before,
        // so the cases do not depend on their order.
        be(c.user, c.flags);
        EXPECT_EQ(refusal_of([&] { SECCL_demand_relation_access(context(), c.relation, c.required); }), c.expected)
            << c.user << " on " << c.relation;
    }
}

// The three kinds of users of the demand tables: a user, the database's
// owner and SYSDBA.
struct Demander {
    const char* name;
    uint16_t flags;
};
constexpr Demander kUser{"JOE", 0};
constexpr Demander kOwner{"ANN", USR_owner};
constexpr Demander kSysdba{"SYSDBA", USR_sysdba};

// The owner flag helps only where the class has no row. ANN passes P_DROPPED but is refused on
// P_REFUSING, whose list exists and does not mention her. SYSDBA passes both.
TEST_F(AccessChecks, DemandsOnAProcedureByNameForUserOwnerAndSysdba) {
    be("SYSDBA", USR_sysdba);
    store_class("C_EXEC_ALL", Acl{1} + acl_entry({}, {11}) + Acl{0});
    store_class("C_BOB_ONLY", Acl{1} + person("BOB", {11}) + Acl{0});
    // The one entry names a procedure and no user, so a user gets through only if the demand
    // presents P_SELF as the caller.
    store_class("C_BY_ITSELF", Acl{1} + acl_entry(component(AclKind::procedure, "P_SELF"), {11}) + Acl{0});
    const struct {
        const char* name;
        const char* class_name;
    } procedures[] = {{"P_OPEN", ""},
                      {"P_DROPPED", "C_GONE"},
                      {"P_GRANTING", "C_EXEC_ALL"},
                      {"P_REFUSING", "C_BOB_ONLY"},
                      {"P_SELF", "C_BY_ITSELF"}};
    // Each procedure needs an id of its own; counting up gives P_OPEN 1 and P_SELF 5.
    uint16_t id = 1;
    for (const auto& p : procedures)
        define_procedure(p.name, id++, {"X"}, {"Y"}, test::times_body(1), p.class_name);

    // The refusal has to name the procedure without blanks, also when the demand was made for a
    // name padded with them.
    auto no_execute = [](const char* name) { return refused("execute", "PROCEDURE", name); };
    const struct {
        std::string_view procedure;
        Refusal user, owner, sysdba;
    } cases[] = {
        {"P_OPEN", kGranted, kGranted, kGranted},
        {"P_DROPPED", no_execute("P_DROPPED"), kGranted, kGranted},
        {"P_GRANTING", kGranted, kGranted, kGranted},
        {"P_REFUSING", no_execute("P_REFUSING"), no_execute("P_REFUSING"), kGranted},
        {"P_REFUSING   ", no_execute("P_REFUSING"), no_execute("P_REFUSING"), kGranted},
        // The procedure is the caller of its own demand.
        {"P_SELF", kGranted, kGranted, kGranted},
        {"NO_SUCH_PROCEDURE", kGranted, kGranted, kGranted},
    };
    for (const auto& c : cases)
        for (const auto& [who, expected] :
             {std::pair{kUser, c.user}, std::pair{kOwner, c.owner}, std::pair{kSysdba, c.sysdba}}) {
            // The user changes in the inner loop, so each class is evaluated three times for each
            // procedure, once for each kind of user.
            be(who.name, who.flags);
            EXPECT_EQ(refusal_of([&] { SECCL_demand_procedure_access(context(), c.procedure, kPrivExecute); }),
                      expected)
                << who.name << " on " << c.procedure;
        }
    // BOB is the one user C_BOB_ONLY lists. His success shows that the refusals above came from
    // the list and not from the class being unusable.
    be("BOB");
    EXPECT_EQ(refusal_of([&] { SECCL_demand_procedure_access(context(), "P_REFUSING", kPrivExecute); }), kGranted);
}

// ORDERS's key ORDERS_KEY of two segments: column A with a class of its
// own, column B under the relation's default class.  Each user holds
// references on some of the three classes.
class ColumnChecks : public AccessChecks {
protected:
    ColumnChecks() {
        DPG_create_relation_pages(context(), system("RDB$INDEX_SEGMENTS"));
        be("SYSDBA", USR_sysdba);
        const Acl owner = person("ANN", {6, 1, 3, 5, 4});
        // Who lacks what decides the table of cases: BOB is in all three lists, CAT is missing for
        // column A, DAN for the default class and so for B, FRED for both columns, and JOE already
        // for the table.
        store_class("C_ORDERS", Acl{1} + owner + references({"BOB", "CAT", "DAN", "FRED"}) + Acl{0});
        store_class("C_COLUMN_A", Acl{1} + owner + references({"BOB", "DAN"}) + Acl{0});
        store_class("C_DEFAULT", Acl{1} + owner + references({"BOB", "CAT"}) + Acl{0});
        // A list with no entries at all. It can be read, but it gives nobody anything.
        store_class("C_NOBODY", Acl{1, 0});
        store_row("RDB$RELATIONS", {{"RDB$RELATION_NAME", std::string("ORDERS")},
                                    {"RDB$RELATION_ID", 150},
                                    {"RDB$FLAGS", 0},
                                    {"RDB$SECURITY_CLASS", std::string("C_ORDERS")},
                                    {"RDB$DEFAULT_CLASS", std::string("C_DEFAULT")}});
        column("ORDERS", "A", "C_COLUMN_A");
        // The empty name leaves B without a class, which is what sends its check to C_DEFAULT.
        column("ORDERS", "B", "");
        // A column of the same name in another relation, which no one may
        // use: the key's columns are ORDERS's.
        column("OTHER", "A", "C_NOBODY");
        column("OTHER", "B", "C_NOBODY");
        store_row("RDB$INDICES", {{"RDB$INDEX_NAME", std::string("ORDERS_KEY")},
                                  {"RDB$RELATION_NAME", std::string("ORDERS")},
                                  {"RDB$INDEX_ID", 2},
                                  {"RDB$SEGMENT_COUNT", 2}});
        // Stored out of key order.
        segment("ORDERS_KEY", "B", 1);
        segment("ORDERS_KEY", "A", 0);
    }

    // Gives one entry with code 10 to each user. The version byte and the end are not included, so
    // the result can be joined with other entries in one list.
    static Acl references(std::initializer_list<const char*> users) {
        Acl acl;
        for (const char* user : users)
            acl = acl + person(user, {10});
        return acl;
    }
    void column(const char* relation, const char* name, const std::string& security_class) {
        std::map<std::string, test::Column> row = {{"RDB$FIELD_NAME", std::string(name)},
                                                   {"RDB$RELATION_NAME", std::string(relation)}};
        // Without a class the field is left out of the row, so the column names no class instead
        // of naming an empty one.
        if (!security_class.empty())
            row["RDB$SECURITY_CLASS"] = security_class;
        store_row("RDB$RELATION_FIELDS", row);
    }
    void segment(const char* index, const char* field, int32_t position) {
        store_row("RDB$INDEX_SEGMENTS", {{"RDB$INDEX_NAME", std::string(index)},
                                         {"RDB$FIELD_NAME", std::string(field)},
                                         {"RDB$FIELD_POSITION", position}});
    }
    // A key can be named by its index, or by its relation and index id. An empty index name
    // selects the second form; with a name given, relation and id do not matter.
    Refusal demand_columns(std::string_view index, std::string_view relation, int32_t id) {
        return refusal_of([&] { SECCL_demand_column_access(context(), index, relation, id, kPrivReferences); });
    }
};

// The table's class is asked first, so JOE is refused on ORDERS before any column is looked at.
// FRED fails on both columns and must be told A, although B's segment was stored first: the
// position in the key counts, not the order of the rows.
TEST_F(ColumnChecks, AKeyDemandsTheTableThenEachColumnInKeyOrder) {
    const struct {
        // ANN passes although no list gives her code 10. Her read code brings references with it,
        // as the mask checks also expect.
        Demander who;
        Refusal expected;
    } cases[] = {
        {{"BOB", 0}, kGranted},
        {{"CAT", 0}, refused("references", "COLUMN", "A")},   // its own class refuses
        {{"DAN", 0}, refused("references", "COLUMN", "B")},   // the default class refuses
        {{"FRED", 0}, refused("references", "COLUMN", "A")},  // both refuse: the first in the key
        {kUser, refused("references", "TABLE", "ORDERS")},
        {kOwner, kGranted},
        {kSysdba, kGranted},
    };
    for (const auto& c : cases) {
        be(c.who.name, c.who.flags);
        EXPECT_EQ(demand_columns("ORDERS_KEY", "", 0), c.expected) << c.who.name << " by the index's name";
        EXPECT_EQ(demand_columns("", "ORDERS", 2), c.expected) << c.who.name << " by relation and index id";
        // OTHER and 9 would lead to a different key or to none, so the same result as above shows
        // that they are ignored.
        EXPECT_EQ(demand_columns("ORDERS_KEY  ", "OTHER", 9), c.expected) << c.who.name << ": the name decides";
    }
}

// KEYS has no class, so the table's check passes for everyone and the outcome is the column's
// alone. The pattern is the one for procedures: the owner gets past a class without a row, but not
// past a list that leaves her out.
TEST_F(ColumnChecks, AColumnsClassForUserOwnerAndSysdba) {
    // KEYS names no class of its own and no default class; each of its
    // columns is the one segment of an index of the column's name.
    store_class("C_REFS_ALL", Acl{1} + acl_entry({}, {10}) + Acl{0});
    store_class("C_REFS_BOB", Acl{1} + person("BOB", {10}) + Acl{0});
    store_row("RDB$RELATIONS",
              {{"RDB$RELATION_NAME", std::string("KEYS")}, {"RDB$RELATION_ID", 151}, {"RDB$FLAGS", 0}});
    const struct {
        const char* column;
        const char* class_name;
        Refusal user, owner, sysdba;
    } cases[] = {
        {"NO_CLASS", "", kGranted, kGranted, kGranted},
        {"MISSING_ROW", "C_GONE", refused("references", "COLUMN", "MISSING_ROW"), kGranted, kGranted},
        {"GRANTING", "C_REFS_ALL", kGranted, kGranted, kGranted},
        {"REFUSING", "C_REFS_BOB", refused("references", "COLUMN", "REFUSING"),
         refused("references", "COLUMN", "REFUSING"), kGranted},
    };
    // The rows are all stored before the first change of user, because the writes are meant to run
    // as SYSDBA. The ids run from 1 to 4 in the order of the cases, and each index has a single
    // segment at position 0.
    int32_t id = 1;
    for (const auto& c : cases) {
        column("KEYS", c.column, c.class_name);
        store_row("RDB$INDICES", {{"RDB$INDEX_NAME", std::string(c.column)},
                                  {"RDB$RELATION_NAME", std::string("KEYS")},
                                  {"RDB$INDEX_ID", id++},
                                  {"RDB$SEGMENT_COUNT", 1}});
        segment(c.column, c.column, 0);
    }
    for (const auto& c : cases)
        for (const auto& [who, expected] :
             {std::pair{kUser, c.user}, std::pair{kOwner, c.owner}, std::pair{kSysdba, c.sysdba}}) {
            be(who.name, who.flags);
            EXPECT_EQ(demand_columns(c.column, "", 0), expected) << who.name << " on " << c.column;
        }
}

// Each call breaks off at a different point: no key named at all, an unknown index, a known
// relation without that id, an unknown relation, and an index whose relation is gone. In none of
// them is there a class to ask, so the demand passes.
TEST_F(ColumnChecks, AKeyNotInTheCatalogueDemandsNothing) {
    be("JOE");
    EXPECT_EQ(demand_columns("", "", 2), kGranted) << "neither form asked";
    EXPECT_EQ(demand_columns("NO_SUCH_KEY", "", 0), kGranted);
    EXPECT_EQ(demand_columns("", "ORDERS", 7), kGranted);
    EXPECT_EQ(demand_columns("", "NO_SUCH_TABLE", 2), kGranted);
    // An index whose relation has no row.
    be("SYSDBA", USR_sysdba);
    store_row("RDB$INDICES", {{"RDB$INDEX_NAME", std::string("STRAY_KEY")},
                              {"RDB$RELATION_NAME", std::string("GONE")},
                              {"RDB$INDEX_ID", 1}});
    be("JOE");
    EXPECT_EQ(demand_columns("STRAY_KEY", "", 0), kGranted);
}

// ---- through compiled requests ----

Bytes request_of(const Bytes& statement) {
    // Message 0 has two parameters, both longs of scale 0; the 2, 0 is their count, low byte
    // first. The statement can therefore use parameters 0 and 1 of message 0 and no others.
    return Bytes{blr_version5, blr_begin, blr_message, 0, 2, 0, blr_long, 0, blr_long, 0, blr_receive, 0} + statement +
           Bytes{blr_end, blr_eoc};
}
Bytes for_items(const Bytes& body) {
    // The loop has one stream, ITEMS under context 0, so the body must refer to its fields through
    // context 0.
    return Bytes{blr_for, blr_rse, 1, blr_relation} + test::name_of("ITEMS") + Bytes{0, blr_end} + body;
}

// Compiling is enough to be refused; the requests need not be run and ITEMS needs no records. Each
// of the four statements demands a different privilege on the same table.
TEST_F(AccessChecks, RequestsOfAUserWithoutTheRightFailNamingTheTable) {
    const struct {
        const char* what;
        Bytes blr;
        const char* privilege;
    } requests[] = {
        {"select", request_of(for_items(test::assignment(test::field_of(0, "QTY"), test::parameter_of(0, 1)))),
         "read/select"},
        {"store",
         request_of(Bytes{blr_store, blr_relation} + test::name_of("ITEMS") + Bytes{0, blr_begin} +
                    test::assignment(test::parameter_of(0, 0), test::field_of(0, "ID")) + Bytes{blr_end}),
         "insert/write"},
        {"modify",
         request_of(
             for_items(Bytes{blr_modify, 0, 1} + test::assignment(test::parameter_of(0, 1), test::field_of(1, "QTY")))),
         "update/write"},
        {"erase", request_of(for_items(Bytes{blr_erase, 0})), "delete/write"},
    };
    const struct {
        const char* user;
        uint16_t flags;
        bool passes;
    } users[] = {{"JOE", 0, false}, {"ANN", USR_owner, true}, {"SYSDBA", USR_sysdba, true}};
    for (const auto& u : users) {
        be(u.user, u.flags);
        for (const auto& r : requests) {
            const Refusal result = refusal_of([&] { compile(r.blr); });
            EXPECT_EQ(result, u.passes ? kGranted : refused(r.privilege)) << u.user << ": " << r.what;
        }
    }
    // BOB may read, but not write.
    be("BOB");
    EXPECT_EQ(refusal_of([&] { compile(requests[0].blr); }), kGranted);
    EXPECT_EQ(refusal_of([&] { compile(requests[1].blr); }), refused("insert/write"));
}

TEST_F(AccessChecks, RequestsRunningAProcedureDemandExecuteOnIt) {
    be("SYSDBA", USR_sysdba);
    // Code 11 is added because execute has to come from the list: the owner flag alone does not
    // pass a class that has a row.
    const Acl owner = person("ANN", {6, 1, 3, 5, 4, 11});
    store_class("C_TIMES", Acl{1} + owner + person("BOB", {11}) + Acl{0});
    // JOE may execute BIG_ITEMS but may not read ITEMS, which its body selects from. C_ITEMS has
    // no entry for the procedure either, so his selection must fail on the table and not on the
    // procedure.
    store_class("C_BIG", Acl{1} + owner + person("BOB", {11}) + person("JOE", {11}) + Acl{0});
    define_procedure("TIMES_TWO", 1, {"X"}, {"Y"}, test::times_body(2), "C_TIMES");
    define_procedure("BIG_ITEMS", 2, {"N"}, {"ITEM_ID"}, test::big_items_body(), "C_BIG");
    const Bytes execute = test::execute_procedure_request("TIMES_TWO");
    const Bytes select = test::select_procedure_request("BIG_ITEMS", "ITEM_ID");

    const struct {
        Demander who;
        Refusal execute, select;
    } cases[] = {
        {kUser, refused("execute", "PROCEDURE", "TIMES_TWO"), refused("read/select", "TABLE", "ITEMS")},
        {{"BOB", 0}, kGranted, kGranted},
        {{"CAT", 0}, refused("execute", "PROCEDURE", "TIMES_TWO"), refused("execute", "PROCEDURE", "BIG_ITEMS")},
        {kOwner, kGranted, kGranted},
        {kSysdba, kGranted, kGranted},
    };
    // Both requests are built once and compiled anew for every user, so rights found for one user
    // must not carry over to the next with the same bytes.
    for (const auto& c : cases) {
        be(c.who.name, c.who.flags);
        EXPECT_EQ(refusal_of([&] { compile(execute); }), c.execute) << c.who.name << " executing";
        EXPECT_EQ(refusal_of([&] { compile(select); }), c.select) << c.who.name << " selecting";
    }
}

TEST_F(AccessChecks, AProcedureReadsWithItsOwnRightsWhoeverLoadsItFirst) {
    be("SYSDBA", USR_sysdba);
    // The right to read goes to the procedure STOCK_LIST and not to those who call it. Apart from
    // ANN no user can read STOCK directly.
    store_class("C_STOCK", Acl{1} + person("ANN", {6, 1, 3, 5, 4}) +
                               acl_entry(component(AclKind::procedure, "STOCK_LIST"), {4}) + Acl{0});
    define_relation({.name = "STOCK", .id = 143, .fields = {"ID", "QTY"}, .owner = "ANN", .security_class = "C_STOCK"});
    store_class("C_STOCK_LIST", Acl{1} + person("ANN", {6, 1, 3, 5, 4, 11}) + person("JOE", {11}) + Acl{0});
    define_procedure("STOCK_LIST", 3, {"N"}, {"ITEM_ID"}, test::big_items_body("STOCK"), "C_STOCK_LIST");
    const Bytes select = test::select_procedure_request("STOCK_LIST", "ITEM_ID");
    // The same table is read without the procedure, as the counterpart to the selection through
    // it.
    const Bytes direct = request_of(Bytes{blr_for, blr_rse, 1, blr_relation} + test::name_of("STOCK") +
                                    Bytes{0, blr_end} +
                                    test::assignment(test::field_of(0, "QTY"), test::parameter_of(0, 1)));

    // JOE, who may not read STOCK himself, is the first to load the
    // procedure: its body's reads are the procedure's, not his.
    be("JOE");
    EXPECT_EQ(refusal_of([&] { compile(select); }), kGranted);
    EXPECT_EQ(refusal_of([&] { compile(direct); }), refused("read/select", "TABLE", "STOCK"));
    be("BOB");
    // BOB has no entry in C_STOCK_LIST. That the procedure was already loaded for JOE must not
    // spare him the demand for execute.
    EXPECT_EQ(refusal_of([&] { compile(select); }), refused("execute", "PROCEDURE", "STOCK_LIST"));
}

class ReferencesChecks : public AccessChecks {
protected:
    ReferencesChecks() {
        // The installation takes no context, so it is not tied to this database. The destructor
        // undoes it to keep it from reaching into other tests.
        META_install_key_partners();
        be("SYSDBA", USR_sysdba);
        store_class("C_PARENTS", Acl{1} + person("ANN", {6, 1, 3, 5, 4}) + Acl{0});
        // Everyone has the five owner rights on CHILDREN, so storing a child cannot fail there.
        // Any refusal must come from PARENTS.
        store_class("C_CHILDREN", Acl{1} + acl_entry({}, {6, 1, 3, 5, 4}) + Acl{0});
        parents = define_relation({.name = "PARENTS",
                                   .id = kParents,
                                   .fields = {"ID", "NAME"},
                                   .owner = "ANN",
                                   .security_class = "C_PARENTS"});
        children = define_relation(
            {.name = "CHILDREN", .id = kChildren, .fields = {"ID", "PARENT"}, .security_class = "C_CHILDREN"});
        store_row("RDB$INDICES", {{"RDB$INDEX_NAME", std::string("PK_PARENTS")},
                                  {"RDB$RELATION_NAME", std::string("PARENTS")},
                                  {"RDB$INDEX_ID", 1},
                                  {"RDB$UNIQUE_FLAG", 1},
                                  {"RDB$SEGMENT_COUNT", 1},
                                  {"RDB$INDEX_INACTIVE", 0}});
        store_row("RDB$INDICES", {{"RDB$INDEX_NAME", std::string("FK_CHILDREN")},
                                  {"RDB$RELATION_NAME", std::string("CHILDREN")},
                                  {"RDB$INDEX_ID", 1},
                                  {"RDB$UNIQUE_FLAG", 0},
                                  {"RDB$SEGMENT_COUNT", 1},
                                  {"RDB$INDEX_INACTIVE", 0},
                                  {"RDB$FOREIGN_KEY", std::string("PK_PARENTS")}});
        store_row("RDB$RELATION_CONSTRAINTS", {{"RDB$CONSTRAINT_NAME", std::string("CHILD_OF_PARENT")},
                                               {"RDB$CONSTRAINT_TYPE", std::string("FOREIGN KEY")},
                                               {"RDB$RELATION_NAME", std::string("CHILDREN")},
                                               {"RDB$INDEX_NAME", std::string("FK_CHILDREN")}});
        // The relations are loaded once the index and constraint rows are stored, so that the rows
        // are there to be read, and the indexes are built after that.
        META_load_relation(context(), parents);
        META_load_relation(context(), children);
        build(parents, 0, IDXF_UNIQUE | IDXF_PRIMARY, "PK_PARENTS");
        // Field 1 of CHILDREN is PARENT, which refers to field 0 of PARENTS, its ID.
        build(children, 1, IDXF_FOREIGN, "FK_CHILDREN");
    }
    ~ReferencesChecks() override { META_uninstall_key_partners(); }

    void build(RelationBlock* relation, uint16_t field, uint8_t flags, const char* name) {
        build_numeric_index(relation, {field}, flags, name);
    }

    RelationBlock* parents = nullptr;
    RelationBlock* children = nullptr;
};

// The request names only CHILDREN, yet the refusal has to name PARENTS with references. Storing a
// key reveals whether a parent exists, so the right is demanded on the table referred to.
TEST_F(ReferencesChecks, StoringAForeignKeyDemandsReferencesOnTheReferencedTable) {
    const Bytes store_child =
        request_of(Bytes{blr_store, blr_relation} + test::name_of("CHILDREN") + Bytes{0, blr_begin} +
                   test::assignment(test::parameter_of(0, 1), test::field_of(0, "PARENT")) + Bytes{blr_end});
    be("JOE");
    EXPECT_EQ(refusal_of([&] { compile(store_child); }), refused("references", "TABLE", "PARENTS"));
    // C_PARENTS gives ANN no code 10 of its own; the right comes with her other codes.
    be("ANN", USR_owner);
    EXPECT_EQ(refusal_of([&] { compile(store_child); }), kGranted);
    be("SYSDBA", USR_sysdba);
    EXPECT_EQ(refusal_of([&] { compile(store_child); }), kGranted);
}

}  // namespace
}  // namespace Kolvane
