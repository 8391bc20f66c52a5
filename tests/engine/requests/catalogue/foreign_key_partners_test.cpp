// foreign_key_partners_test.cpp: foreign-key pairings read from the
// catalogue rows of indices and constraints, and the foreign keys they
// make the executor's stores, modifies and erases keep, with the names of
// the constraint and table in the error.
#include "engine/requests/catalogue/foreign_key_partners.h"

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "engine/requests/compiler/compiler_scratch.h"
#include "engine/storage/index/index_builds.h"
#include "engine/storage/index/key_partners.h"
#include "tests/engine/requests/executor/catalogue_fixture.h"

namespace {

using namespace Kolvane;
using namespace Kolvane::test;

// Pairs the primary key index of one table with the foreign key index of another through catalogue
// rows, and checks what the engine derives from them: partner lists, refused statements and the
// access a request needs. The constructor writes the rows only; build_both() then makes the
// indices themselves, and statements are held to the foreign key only once its index is built.
// Every store, modify and erase goes through run(), which gives it a transaction of its own and
// returns its error.
constexpr uint16_t kParents = 140;
constexpr uint16_t kChildren = 141;

class ForeignKeyPartners : public CatalogueTest {
protected:
    ForeignKeyPartners() {
        // Paired with the uninstall in the destructor, so that what is installed here does not
        // outlast the fixture.
        META_install_key_partners();
        parents = define_relation({.name = "PARENTS", .id = kParents, .fields = {"ID", "NAME"}});
        children = define_relation({.name = "CHILDREN", .id = kChildren, .fields = {"ID", "PARENT"}});
        // The primary key of PARENTS and the foreign key of CHILDREN on it,
        // as DDL leaves their rows.
        index_row("PK_PARENTS", "PARENTS", 1, 1, "");
        constraint_row("PARENTS_KEY", "PRIMARY KEY", "PARENTS", "PK_PARENTS");
        index_row("FK_CHILDREN", "CHILDREN", 1, 0, "PK_PARENTS");
        // Ties the index FK_CHILDREN to the constraint CHILD_OF_PARENT. Errors are expected to
        // carry the constraint's name, which can be reached from the index only through this row.
        constraint_row("CHILD_OF_PARENT", "FOREIGN KEY", "CHILDREN", "FK_CHILDREN");
    }
    ~ForeignKeyPartners() override { META_uninstall_key_partners(); }

    void index_row(const std::string& name, const std::string& relation, int32_t id, int32_t unique,
                   const std::string& foreign_key) {
        // RDB$INDEX_ID counts from 1 while the engine's index numbers count from 0: a row stored
        // with id 1 shows up as index 0 in the partner lists.
        std::map<std::string, Column> row = {{"RDB$INDEX_NAME", name},   {"RDB$RELATION_NAME", relation},
                                             {"RDB$INDEX_ID", id},       {"RDB$UNIQUE_FLAG", unique},
                                             {"RDB$SEGMENT_COUNT", 1},   {"RDB$INDEX_INACTIVE", 0}};
        // An index that refers to no other gets no RDB$FOREIGN_KEY value at all, instead of an
        // empty name.
        if (!foreign_key.empty())
            row["RDB$FOREIGN_KEY"] = foreign_key;
        store_row("RDB$INDICES", row);
    }
    void constraint_row(const std::string& name, const std::string& type, const std::string& relation,
                        const std::string& index) {
        store_row("RDB$RELATION_CONSTRAINTS", {{"RDB$CONSTRAINT_NAME", name},
                                               {"RDB$CONSTRAINT_TYPE", type},
                                               {"RDB$RELATION_NAME", relation},
                                               {"RDB$INDEX_NAME", index}});
    }

    // Builds an index over field 0 or 1 of a relation, as index creation does.
    uint8_t build(RelationBlock* relation, uint16_t field, uint8_t flags, const char* name) {
        return build_numeric_index(relation, {field}, flags, name);
    }
    // The foreign key build checks the child rows against the parents' key, so the primary key
    // comes first. Both builds must return 0, the index number that the catalogue rows, with their
    // id 1, promise.
    void build_both() {
        ASSERT_NE(META_find_relation(context(), "PARENTS"), nullptr);
        ASSERT_NE(META_find_relation(context(), "CHILDREN"), nullptr);
        META_load_relation(context(), parents);
        META_load_relation(context(), children);
        ASSERT_EQ(build(parents, 0, IDXF_UNIQUE | IDXF_PRIMARY, "PK_PARENTS"), 0);
        ASSERT_EQ(build(children, 1, IDXF_FOREIGN, "FK_CHILDREN"), 0);
    }

    // One statement over message 0 {ID, OTHER} in a transaction of its own
    // -> its error (0: none); the transaction commits either way.
    QEL_STATUS run(const Bytes& statement, int32_t id, int32_t other) {
        // The message has two longs whatever the statement uses, so one pair of values serves
        // every caller; erase() simply passes 0 for the second.
        KEX_REQ* request = compile(Bytes{blr_version5, blr_begin, blr_message, 0, 2, 0, blr_long, 0, blr_long, 0,
                                         blr_receive, 0} +
                                   statement + Bytes{blr_end, blr_eoc});
        TransactionRecord* writer = begin();
        // The error becomes a return value, so a refused statement still reaches the commit. Its
        // arguments stay in the thread's status vector, where error_texts() reads them afterwards.
        const QEL_STATUS error = error_of([&] { run_with(request, writer, {id, other}); });
        commit(writer);
        return error;
    }
    // Parameter 0 goes to ID and parameter 1 to the column named by second: store("CHILDREN",
    // "PARENT", 100, 1) makes child 100 of parent 1.
    QEL_STATUS store(const char* relation, const char* second, int32_t id, int32_t other) {
        return run(Bytes{blr_store, blr_relation} + name_of(relation) + Bytes{0, blr_begin} +
                       assignment(parameter_of(0, 0), field_of(0, "ID")) +
                       assignment(parameter_of(0, 1), field_of(0, second)) + Bytes{blr_end},
                   id, other);
    }
    // Selects the row whose ID equals parameter 0 as context 0. Callers put blr_for in front and
    // an action on context 0 behind, so a change of the context number here has to be followed
    // there.
    static Bytes with_id(const char* relation) {
        return Bytes{blr_rse, 1, blr_relation} + name_of(relation) + Bytes{0, blr_boolean, blr_eql} +
               field_of(0, "ID") + parameter_of(0, 0) + Bytes{blr_end};
    }
    // Context 0 is the record as found and context 1 its new version, so the assignment targets
    // context 1. A result of 0 also comes back when no row has the ID, because the loop then has
    // nothing to modify; the same holds for erase().
    QEL_STATUS modify(const char* relation, const char* field, int32_t id, int32_t value) {
        return run(Bytes{blr_for} + with_id(relation) + Bytes{blr_modify, 0, 1} +
                       assignment(parameter_of(0, 1), field_of(1, field)),
                   id, value);
    }
    QEL_STATUS erase(const char* relation, int32_t id) {
        return run(Bytes{blr_for} + with_id(relation) + Bytes{blr_erase, 0}, id, 0);
    }
    // The string arguments of the error in the thread's vector.
    std::vector<std::string> error_texts() {
        std::vector<std::string> texts;
        const QEL_STATUS* vector = status();
        // The vector is read as pairs of argument type and value. It starts at 2 because the first
        // pair holds the primary code, and it ends at a type of 0 or at the array's length.
        for (int i = 2; i < QEL_STATUS_LENGTH && vector[i]; i += 2)
            if (vector[i] == STATUS_ARG_STRING)
                texts.emplace_back(reinterpret_cast<const char*>(vector[i + 1]));
        return texts;
    }

    RelationBlock* parents = nullptr;
    RelationBlock* children = nullptr;
};

TEST_F(ForeignKeyPartners, PairingsComeFromTheIndexAndConstraintRowsAndAreReadAgainWhenStale) {
    ASSERT_NE(META_find_relation(context(), "PARENTS"), nullptr);
    ASSERT_NE(META_find_relation(context(), "CHILDREN"), nullptr);
    // The flag is set before anything has asked for partners. The first IDXM_key_partners() call
    // reads the catalogue rows and clears it, and later calls answer from the kept lists.
    EXPECT_TRUE(parents->flags & REL_partners_stale);
    const KeyPartners of_parents = IDXM_key_partners(context(), parents);
    EXPECT_FALSE(parents->flags & REL_partners_stale);
    // A partner reads as own index, partner's index, partner's relation. Here index 0 of PARENTS
    // is referred to by index 0 of relation 141, and the children's list holds the mirror image
    // under referenced.
    EXPECT_EQ(of_parents.referring, (std::vector<KeyPartner>{{0, 0, kChildren}}));
    EXPECT_TRUE(of_parents.referenced.empty());
    const KeyPartners of_children = IDXM_key_partners(context(), children);
    EXPECT_TRUE(of_children.referring.empty());
    EXPECT_EQ(of_children.referenced, (std::vector<KeyPartner>{{0, 0, kParents}}));

    // Only the id and flags are filled in. The call finds the partner through the index name and
    // writes its relation and index number into the description.
    IndexDescription foreign;
    foreign.id = 0;
    foreign.flags = IDXF_FOREIGN;
    EXPECT_TRUE(META_find_key_partners(context(), children, &foreign, "FK_CHILDREN"));
    EXPECT_EQ(foreign.partner_relation, kParents);
    EXPECT_EQ(foreign.partner_index, 0);
    EXPECT_EQ(META_constraint_of_index(context(), "FK_CHILDREN"), "CHILD_OF_PARENT");

    // A second foreign key on CHILDREN.ID: seen once the lists are stale.
    index_row("FK_CHILDREN_ID", "CHILDREN", 2, 0, "PK_PARENTS");
    constraint_row("CHILD_ID_OF_PARENT", "FOREIGN KEY", "CHILDREN", "FK_CHILDREN_ID");
    EXPECT_EQ(IDXM_key_partners(context(), parents).referring.size(), 1u) << "not stale yet";
    // One call without a relation argument makes both lists fresh again. The new foreign key then
    // appears as {0, 1, 141} on the parents' side and as {1, 0, 140} on the children's.
    META_mark_partners_stale(context());
    EXPECT_EQ(IDXM_key_partners(context(), parents).referring,
              (std::vector<KeyPartner>{{0, 0, kChildren}, {0, 1, kChildren}}));
    EXPECT_EQ(IDXM_key_partners(context(), children).referenced,
              (std::vector<KeyPartner>{{0, 0, kParents}, {1, 0, kParents}}));
}

TEST_F(ForeignKeyPartners, StoresModifiesAndErasesKeepTheForeignKeyAndNameItsConstraint) {
    build_both();
    // The steps from here on build on each other: parents 1 and 2 exist and child 100 refers to
    // parent 1. Refused statements must leave this state as it is, or the later expectations no
    // longer hold.
    EXPECT_EQ(store("PARENTS", "NAME", 1, 10), 0);
    EXPECT_EQ(store("PARENTS", "NAME", 2, 20), 0);
    EXPECT_EQ(store("CHILDREN", "PARENT", 100, 1), 0);

    EXPECT_EQ(store("CHILDREN", "PARENT", 101, 3), qel_foreign_key) << "an orphan";
    EXPECT_EQ(error_texts(), (std::vector<std::string>{"CHILD_OF_PARENT", "CHILDREN"}));
    EXPECT_EQ(modify("CHILDREN", "PARENT", 100, 3), qel_foreign_key) << "made an orphan";
    EXPECT_EQ(erase("PARENTS", 1), qel_foreign_key) << "still referred to";
    // The statement was on PARENTS, yet the error names CHILDREN: the table reported is the one
    // that owns the constraint, whichever side was changed.
    EXPECT_EQ(error_texts(), (std::vector<std::string>{"CHILD_OF_PARENT", "CHILDREN"}));
    EXPECT_EQ(modify("PARENTS", "ID", 1, 5), qel_foreign_key) << "its key changed under a child";

    EXPECT_EQ(modify("PARENTS", "NAME", 1, 11), 0) << "no key changed";
    // Parent 2 can become 7 because child 100 still refers to 1. Moving the child to 7 then frees
    // parent 1 for its erase.
    EXPECT_EQ(modify("PARENTS", "ID", 2, 7), 0) << "nobody refers to it";
    EXPECT_EQ(modify("CHILDREN", "PARENT", 100, 7), 0) << "to the other parent";
    EXPECT_EQ(erase("PARENTS", 1), 0) << "its child moved away";
    EXPECT_EQ(erase("CHILDREN", 100), 0);
    // Allowed only because child 100 was erased one step earlier; before that, parent 7 was the
    // one it referred to.
    EXPECT_EQ(erase("PARENTS", 7), 0) << "its child is gone";
    EXPECT_TRUE(rows_of("PARENTS", {"ID"}).empty());
}

TEST_F(ForeignKeyPartners, AForeignKeyBuildOverAnOrphanFailsNamingItsConstraintAndLeavesNoIndex) {
    ASSERT_NE(META_find_relation(context(), "PARENTS"), nullptr);
    ASSERT_NE(META_find_relation(context(), "CHILDREN"), nullptr);
    META_load_relation(context(), parents);
    META_load_relation(context(), children);
    ASSERT_EQ(build(parents, 0, IDXF_UNIQUE | IDXF_PRIMARY, "PK_PARENTS"), 0);
    EXPECT_EQ(store("PARENTS", "NAME", 1, 10), 0);
    EXPECT_EQ(store("CHILDREN", "PARENT", 100, 1), 0);
    // Parent 9 does not exist. The catalogue rows of the foreign key are already there, but the
    // store is not checked until the index itself has been built.
    EXPECT_EQ(store("CHILDREN", "PARENT", 101, 9), 0) << "no foreign key yet";
    // The build meets child 101 with its missing parent 9 and fails with the same code and the
    // same two names as a refused store.
    EXPECT_EQ(error_of([&] { build(children, 1, IDXF_FOREIGN, "FK_CHILDREN"); }), qel_foreign_key);
    EXPECT_EQ(error_texts(), (std::vector<std::string>{"CHILD_OF_PARENT", "CHILDREN"}));
    // Has room for the largest number of index slots a relation can have, since the call fills the
    // array and returns how many indices it described.
    IndexDescription descriptions[kMaxIndexSlots];
    EXPECT_EQ(BTX_index_descriptions(context(), children, descriptions), 0u);
}

// (object kind, object name, view) of every REFERENCES item of a request.
using Reference = std::tuple<std::string, std::string, RelationBlock*>;
// Walks the request's linked list of access items and keeps those whose mask equals
// kAccessReferences exactly, not those that merely include it. A null object name becomes an empty
// string, because a std::string cannot be built from null.
std::vector<Reference> references_of(const KEX_REQ* request) {
    std::vector<Reference> found;
    for (const AccessItem* item = request->access; item; item = item->next)
        if (item->mask == kAccessReferences)
            found.emplace_back(item->object_kind, item->object_name ? item->object_name : "", item->view);
    return found;
}

TEST_F(ForeignKeyPartners, StoresAndModifiesOfAForeignKeyNeedReferencesOnTheReferencedKey) {
    build_both();
    const Bytes message = Bytes{blr_version5, blr_begin, blr_message, 0, 2, 0, blr_long, 0, blr_long, 0,
                                blr_receive, 0};
    auto compiled = [&](const Bytes& statement) { return compile(message + statement + Bytes{blr_end, blr_eoc}); };
    const Bytes store_child = Bytes{blr_store, blr_relation} + name_of("CHILDREN") + Bytes{0, blr_begin} +
                              assignment(parameter_of(0, 1), field_of(0, "PARENT")) + Bytes{blr_end};
    const Bytes modify_child = Bytes{blr_for} + with_id("CHILDREN") + Bytes{blr_modify, 0, 1} +
                               assignment(parameter_of(0, 1), field_of(1, "PARENT"));
    // The table comes first and then its key column, ID, as PK_PARENTS is built over field 0. Both
    // items name PARENTS' side although the statements change CHILDREN, and the view is null
    // because the statements use the table directly.
    const std::vector<Reference> expected = {{"TABLE", "PARENTS", nullptr}, {"COLUMN", "ID", nullptr}};
    EXPECT_EQ(references_of(compiled(store_child)), expected);
    EXPECT_EQ(references_of(compiled(modify_child)), expected);

    // Erasing a child, or changing the referenced table, refers to nothing.
    EXPECT_TRUE(references_of(compiled(Bytes{blr_for} + with_id("CHILDREN") + Bytes{blr_erase, 0})).empty());
    // PARENTS is referred to but refers to no table itself, so storing its key column asks for no
    // REFERENCES.
    const Bytes store_parent = Bytes{blr_store, blr_relation} + name_of("PARENTS") + Bytes{0, blr_begin} +
                               assignment(parameter_of(0, 0), field_of(0, "ID")) + Bytes{blr_end};
    EXPECT_TRUE(references_of(compiled(store_parent)).empty());
}

TEST_F(ForeignKeyPartners, EverySegmentOfTheReferencedIndexIsAColumnToReference) {
    ASSERT_NE(META_find_relation(context(), "PARENTS"), nullptr);
    ASSERT_NE(META_find_relation(context(), "CHILDREN"), nullptr);
    META_load_relation(context(), parents);
    META_load_relation(context(), children);
    // A key of two columns on each side.
    auto build_pair = [&](RelationBlock* relation, uint16_t first, uint16_t second, uint8_t flags, const char* name) {
        return build_numeric_index(relation, {first, second}, flags, name);
    };
    // The segments are fields 1 and 0 in that order, so the columns are expected as NAME, ID: the
    // order of the index and not that of the table.
    ASSERT_EQ(build_pair(parents, 1, 0, IDXF_UNIQUE | IDXF_PRIMARY, "PK_PARENTS"), 0);
    ASSERT_EQ(build_pair(children, 1, 0, IDXF_FOREIGN, "FK_CHILDREN"), 0);

    // Starts out empty, so its access list afterwards holds just what this one call noted.
    ParseScratch scratch;
    IDXM_note_references_access(context(), &scratch, parents, children);
    std::vector<Reference> noted;
    for (const AccessItem* item = scratch.access; item; item = item->next) {
        EXPECT_EQ(item->mask, kAccessReferences);
        noted.emplace_back(item->object_kind, item->object_name, item->view);
    }
    // The call was given parents in the place of the view, and that pointer comes back on the
    // table item only; the column items carry null.
    EXPECT_EQ(noted, (std::vector<Reference>{{"TABLE", "PARENTS", parents},
                                             {"COLUMN", "NAME", nullptr},
                                             {"COLUMN", "ID", nullptr}}));
}

}  // namespace
