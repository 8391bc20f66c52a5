// metadata_services_test.cpp: dependencies recorded and checked, generated
// names, generators, exceptions, constraint and index facts, and limbo
// transactions, over catalogue rows the tests write.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/config/directory_list.h"
#include "common/config/modules.h"
#include "engine/requests/catalogue/catalogue_dependencies.h"
#include "engine/requests/catalogue/foreign_key_partners.h"
#include "engine/requests/catalogue/limbo_transactions.h"
#include "engine/requests/catalogue/metadata_services.h"
#include "engine/requests/external/builtin_functions.h"
#include "tests/common/config/config_root_fixture.h"
#include "tests/engine/requests/executor/catalogue_fixture.h"
#include "tests/support/status_codes.h"

namespace Kolvane::test {
namespace {

// Checks the metadata services against catalogue rows written by hand: a test stores the rows it
// needs, calls a service, and compares the answer or the status codes of the refusal. System
// relations that still lack pages get them first, in the constructor or at the start of the test,
// because rows can be stored only after that. Calls expected to raise go through error_of(), which
// returns the primary code, while codes() reads the whole vector left in the thread. Dependencies
// are counted through META_dependents(), so the collecting, listing and erasing services are
// tested against each other.
class MetadataServicesTest : public CatalogueTest {
protected:
    MetadataServicesTest() {
        for (const char* name : {"RDB$DEPENDENCIES", "RDB$TRANSACTIONS", "RDB$USER_PRIVILEGES"})
            DPG_create_relation_pages(context(), system(name));
    }

    void define_generator(const std::string& name, int32_t id) {
        // Ties a name to an id and nothing more. No value is stored, so a generator defined here
        // starts from 0.
        store_row("RDB$GENERATORS", {{"RDB$GENERATOR_NAME", name}, {"RDB$GENERATOR_ID", id}, {"RDB$SYSTEM_FLAG", 0}});
    }

    // The status codes of the last error, in order (primary first).
    std::vector<QEL_STATUS> codes() { return test::status_codes(status()); }

    // Counts RDB$DEPENDENCIES rows through the listing service.
    size_t dependents_of(const std::string& object, DependencyType type, const std::string& field = {}) {
        return META_dependents(context(), object, type, field).size();
    }
};

// A trigger of ITEMS: NEW.QTY = GEN_ID(GEN_A, OLD.QTY + OLD.QTY).
Bytes trigger_blr() {
    // In a trigger, context 0 is the old record and context 1 the new one. The same encoded old
    // QTY serves as both operands of the addition, while the new QTY is the target of the
    // assignment.
    const Bytes old_qty = field_of(0, "QTY");
    return Bytes{blr_version5, blr_begin} +
           assignment(Bytes{blr_gen_id} + name_of("GEN_A") + Bytes{blr_add} + old_qty + old_qty,
                      field_of(1, "QTY")) +
           Bytes{blr_end, blr_eoc};
}

TEST_F(MetadataServicesTest, TriggerDependenciesAreStoredOnceAndRefuseDrops) {
    RelationBlock* items = define_relation({.name = "ITEMS", .id = 140, .fields = {"ID", "QTY"}});
    define_generator("GEN_A", 3);
    META_load_relation(context(), items);
    const Bytes blr = trigger_blr();
    // Parses the BLR with ITEMS as its relation and stores what it refers to under the dependent
    // ITEMS_BU. If that is refused, the failure message shows the primary code.
    ASSERT_EQ(error_of([&] {
                  META_collect_dependencies(context(), items, blr.data(), blr.size(), nullptr, BlobId{}, nullptr,
                                            nullptr, "ITEMS_BU", DependencyType::trigger);
              }),
              0)
        << status()[1];
    // QTY is read twice and written once: one row for the field.
    EXPECT_EQ(dependents_of("ITEMS", DependencyType::relation), 1u);
    // Naming a field narrows the listing to that column. ID has no entry although ITEMS as a whole
    // has one, because the trigger never touches it.
    EXPECT_EQ(dependents_of("ITEMS", DependencyType::relation, "QTY"), 1u);
    EXPECT_EQ(dependents_of("ITEMS", DependencyType::relation, "ID"), 0u);
    EXPECT_EQ(dependents_of("GEN_A", DependencyType::generator), 1u);

    // Collecting again stores nothing new.
    ASSERT_EQ(error_of([&] {
                  META_collect_dependencies(context(), items, blr.data(), blr.size(), nullptr, BlobId{}, nullptr,
                                            nullptr, "ITEMS_BU", DependencyType::trigger);
              }),
              0);
    const std::vector<DependentObject> users = META_dependents(context(), "ITEMS", DependencyType::relation);
    ASSERT_EQ(users.size(), 1u);
    EXPECT_EQ(users[0].name, "ITEMS_BU");
    EXPECT_EQ(users[0].type, DependencyType::trigger);

    struct Drop {
        const char* object;
        const char* column;
        DependencyType type;
        QEL_STATUS what;  // 0: allowed
    };
    // An empty column means the whole object. ITEMS cannot be dropped because of the trigger, and
    // neither can its QTY, but ID can go since nothing depends on that column. OTHER has no
    // dependents at all.
    for (const Drop& drop : {Drop{"ITEMS", "", DependencyType::relation, qel_table_name},
                             Drop{"ITEMS", "QTY", DependencyType::relation, qel_field_name},
                             Drop{"ITEMS", "ID", DependencyType::relation, 0},
                             Drop{"GEN_A", "", DependencyType::generator, qel_generator_name},
                             Drop{"OTHER", "", DependencyType::relation, 0}}) {
        SCOPED_TRACE(std::string(drop.object) + "." + drop.column);
        const QEL_STATUS code = error_of(
            [&] { META_refuse_if_depended_on(context(), drop.object, drop.column, drop.type); });
        if (!drop.what) {
            EXPECT_EQ(code, 0);
            continue;
        }
        // The vector runs from the general to the particular: the metadata update failed,
        // something cannot be deleted, what kind of object it is, and that dependents are the
        // reason. Only the third code differs between the cases.
        EXPECT_EQ(codes(), (std::vector<QEL_STATUS>{qel_no_meta_update, qel_no_delete, drop.what, qel_dependency}));
    }
    // A dependent dropped together with the object does not hold it back.
    EXPECT_EQ(error_of([&] {
                  // The predicate names dependents that disappear in the same operation. ITEMS_BU
                  // is the only dependent, so once it is excused nothing remains to refuse the
                  // drop.
                  META_refuse_if_depended_on(context(), "ITEMS", "", DependencyType::relation,
                                             [](const DependentObject& d) { return d.name == "ITEMS_BU"; });
              }),
              0);

    // Erasing goes by the dependent and not by what it depends on, so a single call removes both
    // the entry for ITEMS and the one for GEN_A.
    ASSERT_EQ(error_of([&] { META_erase_dependencies(context(), "ITEMS_BU", DependencyType::trigger); }), 0)
        << status()[1];
    EXPECT_EQ(dependents_of("ITEMS", DependencyType::relation), 0u);
    EXPECT_EQ(dependents_of("GEN_A", DependencyType::generator), 0u);
    EXPECT_EQ(error_of([&] { META_refuse_if_depended_on(context(), "ITEMS", "", DependencyType::relation); }), 0);
}

TEST_F(MetadataServicesTest, BadBlrIsRefusedAndStoresNothing) {
    RelationBlock* items = define_relation({.name = "ITEMS", .id = 140, .fields = {"ID", "QTY"}});
    define_generator("GEN_A", 3);
    META_load_relation(context(), items);
    const Bytes good = trigger_blr();
    // The first has no end to its block, the second begins with 9 where the version byte belongs,
    // and the third is the good trigger without its last three bytes: blr_eoc, blr_end and the
    // final byte of the assignment.
    for (const Bytes& blr : {Bytes{blr_version5, blr_begin, 0xEE}, Bytes{9, blr_begin, blr_end, blr_eoc},
                             Bytes(good.begin(), good.end() - 3)}) {
        // Any error will do, since the three inputs break at different points of the parse.
        EXPECT_NE(error_of([&] {
                      META_collect_dependencies(context(), items, blr.data(), blr.size(), nullptr, BlobId{}, nullptr,
                                                nullptr, "ITEMS_BAD", DependencyType::trigger);
                  }),
                  0);
    }
    // The shortened trigger names ITEMS.QTY before it breaks off, and still no entry exists:
    // nothing may be stored until the whole BLR has been parsed.
    EXPECT_EQ(dependents_of("ITEMS", DependencyType::relation), 0u);
    // A dependent name the catalogue cannot hold is refused, not cut.
    const std::string long_name(40, 'X');
    // Uses the good BLR, so that the 40-letter dependent name is the only thing left to refuse.
    EXPECT_EQ(error_of([&] {
                  META_collect_dependencies(context(), items, good.data(), good.size(), nullptr, BlobId{}, nullptr,
                                            nullptr, long_name, DependencyType::trigger);
              }),
              qel_no_meta_update);
    EXPECT_EQ(dependents_of("ITEMS", DependencyType::relation), 0u);
}

TEST_F(MetadataServicesTest, DependencyOnAFieldTheRelationNoLongerHasIsStoredWithoutField) {
    RelationBlock* items = define_relation({.name = "ITEMS", .id = 140, .fields = {"ID", "QTY"}});
    META_load_relation(context(), items);
    // A view BLR reading ITEMS field id 1 by id; then the field goes.
    const Bytes blr = Bytes{blr_version5, blr_begin} +
                      assignment(Bytes{blr_fid, 0} + word_of(1), Bytes{blr_fid, 0} + word_of(0)) +
                      Bytes{blr_end, blr_eoc};
    // Parsing and storing are separate calls here, unlike in META_collect_dependencies(), so that
    // the field can vanish between them. The parse hands its scratch out through this pointer.
    ParseScratch* scratch = nullptr;
    ASSERT_EQ(error_of([&] {
                  BLRP_parse_bound(context(), items, blr.data(), blr.size(), nullptr, &scratch, false,
                                   kScratchDependencies, META_name_resolver());
              }),
              0)
        << status()[1];
    // Field id 1 no longer leads to a field block, so the storing step has no name to write for
    // it.
    items->fields[1] = nullptr;
    // The second run stores the same scratch again. An entry without a field name has to be
    // recognised as already present, just as one with a name is.
    for (int run = 0; run < 2; ++run) {
        ASSERT_EQ(error_of([&] {
                      META_store_dependencies(context(), scratch, "V_ITEMS", DependencyType::view);
                  }),
                  0)
            << status()[1];
    }
    // The test owns the scratch it was handed. The slots are released first, because their address
    // is read from the scratch.
    BlockPool::release(scratch->slots);
    BlockPool::release(scratch);
    const std::vector<DependentObject> users = META_dependents(context(), "ITEMS", DependencyType::relation);
    ASSERT_EQ(users.size(), 1u);
    EXPECT_EQ(users[0].name, "V_ITEMS");
    // Stored once, without a field: a field drop is not refused by it.
    EXPECT_EQ(dependents_of("ITEMS", DependencyType::relation, "QTY"), 0u);
}

TEST_F(MetadataServicesTest, GeneratorsByNameAndIdAndTheirValues) {
    define_generator("GEN_A", 3);
    // Id 0 belongs to RDB$GENERATORS although the test stores no row for it, so 0 is a valid
    // result and an unknown name gives -1. In the other direction an unknown id gives an empty
    // name.
    EXPECT_EQ(META_find_generator_id(context(), "RDB$GENERATORS"), 0);
    EXPECT_EQ(META_find_generator_id(context(), "GEN_A"), 3);
    EXPECT_EQ(META_find_generator_id(context(), "GEN_NONE"), -1);
    EXPECT_EQ(META_generator_name(context(), 0), "RDB$GENERATORS");
    EXPECT_EQ(META_generator_name(context(), 3), "GEN_A");
    EXPECT_EQ(META_generator_name(context(), 9), "");

    // The step defaults to 1, so the value goes 0 + 1 = 1 and then 1 + 10 = 11. A step of 0 reads
    // the value without changing it.
    EXPECT_EQ(META_next_generator_value(context(), "GEN_A"), 1);
    EXPECT_EQ(META_next_generator_value(context(), "GEN_A", 10), 11);
    EXPECT_EQ(META_next_generator_value(context(), "GEN_A", 0), 11);
    // The lookup by name answers -1 for an unknown generator, but asking for its next value raises
    // an error, as there is no value to return.
    EXPECT_EQ(error_of([&] { META_next_generator_value(context(), "GEN_NONE"); }), qel_gennotdef);
}

TEST_F(MetadataServicesTest, GeneratedNamesAreUniqueAndInSequence) {
    // Two sequences are enough for four kinds of name: this one numbers the constraints, and
    // RDB$INDEX_NAME numbers the primary key, foreign key and plain index names together.
    define_generator("RDB$CONSTRAINT_NAME", 5);
    define_generator("RDB$INDEX_NAME", 7);
    // A user took the name the second value would give.
    store_row("RDB$RELATION_CONSTRAINTS", {{"RDB$CONSTRAINT_NAME", std::string("INTEG_2")},
                                           {"RDB$CONSTRAINT_TYPE", std::string("UNIQUE")},
                                           {"RDB$RELATION_NAME", std::string("ITEMS")}});
    std::vector<std::string> names;
    for (GeneratedName kind : {GeneratedName::constraint, GeneratedName::constraint, GeneratedName::constraint,
                               GeneratedName::primary_key, GeneratedName::foreign_key, GeneratedName::index})
        names.push_back(META_make_generated_name(context(), kind));
    // The second constraint call draws 2, finds INTEG_2 taken and goes on to 3, so the third gets
    // 4. The index names share one sequence and therefore end in 1, 2 and 3 under their different
    // prefixes.
    EXPECT_EQ(names, (std::vector<std::string>{"INTEG_1", "INTEG_3", "INTEG_4", "RDB$PRIMARY1", "RDB$FOREIGN2",
                                               "RDB$3"}));
}

TEST_F(MetadataServicesTest, ExceptionsByNameAndNumber) {
    store_row("RDB$EXCEPTIONS", {{"RDB$EXCEPTION_NAME", std::string("NO_STOCK")},
                                 {"RDB$EXCEPTION_NUMBER", 4},
                                 {"RDB$MESSAGE", std::string("out of stock")}});
    // Has no RDB$MESSAGE value. The exception must still be found by its number, with an empty
    // message.
    store_row("RDB$EXCEPTIONS", {{"RDB$EXCEPTION_NAME", std::string("SILENT")}, {"RDB$EXCEPTION_NUMBER", 5}});
    EXPECT_EQ(META_find_exception(context(), "NO_STOCK"), 4);
    // Trailing blanks in the name do not count.
    EXPECT_EQ(META_find_exception(context(), "NO_STOCK   "), 4);
    EXPECT_EQ(META_find_exception(context(), "MISSING"), -1);
    std::string name;
    std::string message;
    ASSERT_TRUE(META_exception_by_number(context(), 4, &name, &message));
    EXPECT_EQ(name, "NO_STOCK");
    EXPECT_EQ(message, "out of stock");
    // The strings are reused on purpose of the check below: message still holds "out of stock"
    // from exception 4, so an empty result shows that the call overwrites it even when the column
    // has no value.
    ASSERT_TRUE(META_exception_by_number(context(), 5, &name, &message));
    EXPECT_EQ(name, "SILENT");
    EXPECT_EQ(message, "");
    EXPECT_FALSE(META_exception_by_number(context(), 6, &name, &message));
}

TEST_F(MetadataServicesTest, ConstraintAndIndexFacts) {
    RelationBlock* items = define_relation({.name = "ITEMS", .id = 140, .fields = {"ID", "QTY"}});
    store_row("RDB$INDICES", {{"RDB$INDEX_NAME", std::string("RDB$PRIMARY1")},
                              {"RDB$RELATION_NAME", std::string("ITEMS")},
                              {"RDB$INDEX_ID", 1},
                              {"RDB$INDEX_INACTIVE", 0}});
    store_row("RDB$INDICES", {{"RDB$INDEX_NAME", std::string("ITEMS_QTY")},
                              {"RDB$RELATION_NAME", std::string("ITEMS")},
                              {"RDB$INDEX_ID", 2},
                              {"RDB$INDEX_INACTIVE", 1}});
    store_row("RDB$RELATION_CONSTRAINTS", {{"RDB$CONSTRAINT_NAME", std::string("INTEG_1")},
                                           {"RDB$CONSTRAINT_TYPE", std::string("PRIMARY KEY")},
                                           {"RDB$RELATION_NAME", std::string("ITEMS")},
                                           {"RDB$INDEX_NAME", std::string("RDB$PRIMARY1")}});
    store_row("RDB$TRIGGERS", {{"RDB$TRIGGER_NAME", std::string("CHECK_1")},
                               {"RDB$RELATION_NAME", std::string("ITEMS")},
                               {"RDB$TRIGGER_TYPE", 1}});
    // Links the check trigger to its constraint. INTEG_2 has no row in RDB$RELATION_CONSTRAINTS,
    // so the relation reported for it further down must come from the trigger's own row.
    store_row("RDB$CHECK_CONSTRAINTS",
              {{"RDB$CONSTRAINT_NAME", std::string("INTEG_2")}, {"RDB$TRIGGER_NAME", std::string("CHECK_1")}});

    EXPECT_EQ(META_constraint_of_index(context(), "RDB$PRIMARY1"), "INTEG_1");
    // An index made without a constraint is no error; the name simply comes back empty, as it does
    // for an unknown trigger.
    EXPECT_EQ(META_constraint_of_index(context(), "ITEMS_QTY"), "");
    const TriggerConstraint check = META_constraint_of_trigger(context(), "CHECK_1");
    EXPECT_EQ(check.constraint, "INTEG_2");
    EXPECT_EQ(check.relation, "ITEMS");
    const TriggerConstraint none = META_constraint_of_trigger(context(), "NONE");
    EXPECT_EQ(none.constraint, "");
    EXPECT_EQ(none.relation, "");
    // Takes the catalogue's own index id, which counts from 1: 2 is ITEMS_QTY, and 3 has no row.
    EXPECT_EQ(META_find_index_name(context(), "ITEMS", 2), "ITEMS_QTY");
    EXPECT_EQ(META_find_index_name(context(), "ITEMS", 3), "");

    const IndexLocation primary = META_find_index(context(), "RDB$PRIMARY1");
    // Here the id is the engine's number, one less than the stored RDB$INDEX_ID of 1. Since 0 is a
    // valid index, a missing one is reported as -1.
    EXPECT_EQ(primary.id, 0);
    EXPECT_EQ(primary.relation, items);
    EXPECT_EQ(primary.state, IndexState::active);
    // The state follows RDB$INDEX_INACTIVE: 0 is active and 1 inactive. An inactive index is still
    // found, so callers have to look at the state and not only at whether there was a row.
    EXPECT_EQ(META_find_index(context(), "ITEMS_QTY").state, IndexState::inactive);
    const IndexLocation missing = META_find_index(context(), "NONE");
    EXPECT_EQ(missing.id, -1);
    EXPECT_EQ(missing.state, IndexState::missing);

    // No relation is named in the call, so the cached ITEMS has to be reached along with whatever
    // else the cache holds.
    META_mark_partners_stale(context());
    EXPECT_TRUE(items->flags & REL_partners_stale);
}

TEST_F(MetadataServicesTest, LimboTransactionsAreListedAndEnded) {
    TransactionRecord* first = begin();
    TransactionRecord* second = begin();
    const Bytes one = {1, 2, 3};
    // A 16-bit segment length ends at 65535, so 70000 bytes take at least two segments. The
    // comparison with the listed description shows that reading joins them again in full.
    const Bytes two(70000, 9);  // more than one blob segment
    ASSERT_EQ(error_of([&] {
                  META_record_limbo_transaction(context(), first, one);
                  META_record_limbo_transaction(context(), second, two);
              }),
              0)
        << status()[1];
    EXPECT_TRUE(first->flags & TRF_LIMBO_RECORDED);

    std::vector<LimboTransaction> limbo = META_limbo_transactions(context());
    // Fatal on failure, because the next lines index both entries. They are expected in the order
    // in which the transactions were recorded.
    ASSERT_EQ(limbo.size(), 2u);
    EXPECT_EQ(limbo[0].number, first->number);
    EXPECT_EQ(limbo[0].description, one);
    EXPECT_EQ(limbo[1].number, second->number);
    EXPECT_EQ(limbo[1].description, two);

    // The one recorded here and committed leaves no row; the other one,
    // rolled back, keeps its row with its outcome.
    ASSERT_EQ(error_of([&] {
                  // The last argument is the outcome: true for committed, false for rolled back.
                  META_store_transaction_state(context(), first, true);
                  META_store_transaction_state(context(), second, false);
              }),
              0)
        << status()[1];
    // Without a state the listing covers transactions still in limbo, and none is left. The
    // committed list is empty too, because that row was erased and not marked with its outcome.
    EXPECT_TRUE(META_limbo_transactions(context()).empty());
    EXPECT_TRUE(META_limbo_transactions(context(), LimboState::committed).empty());
    limbo = META_limbo_transactions(context(), LimboState::rolled_back);
    ASSERT_EQ(limbo.size(), 1u);
    EXPECT_EQ(limbo[0].number, second->number);
}

TEST_F(MetadataServicesTest, LogFilesInSequenceWithTheOverflowApart) {
    DPG_create_relation_pages(context(), system("RDB$LOG_FILES"));
    auto log_row = [&](const std::string& name, int sequence, int flags) {
        // Rows of log files already in force: their commit has no log to switch on.
        const CommittedDefinition committed;
        // The length is 100 times the sequence number, so the length of 100 checked below
        // identifies the row with sequence 1. The row is stored while the object declared above is
        // alive, so that declaration has to stay ahead of it.
        store_row("RDB$LOG_FILES", {{"RDB$FILE_NAME", name},
                                    {"RDB$FILE_SEQUENCE", sequence},
                                    {"RDB$FILE_LENGTH", 100 * sequence},
                                    {"RDB$FILE_PARTITIONS", 1},
                                    {"RDB$FILE_FLAGS", flags}});
    };
    // Stored in the order 1, 2, 0, so a list that starts with a.log must have been sorted by
    // sequence and not taken in storage order.
    log_row("/logs/b.log", 1, 0);
    log_row("/logs/over.log", 2, kLogFileOverflow);
    log_row("/logs/a.log", 0, 0);
    LogFileList list = META_read_log_files(context());
    // Three rows give two files: over.log has the highest sequence and carries the overflow flag,
    // so it is reported apart.
    ASSERT_EQ(list.files.size(), 2u);
    EXPECT_EQ(list.files[0].name, "/logs/a.log");
    EXPECT_EQ(list.files[1].name, "/logs/b.log");
    EXPECT_EQ(list.files[1].length, 100);
    ASSERT_TRUE(list.has_overflow);
    EXPECT_EQ(list.overflow.name, "/logs/over.log");
    EXPECT_EQ(list.overflow.sequence, 2);
    // Without the overflow flag on the last row, every row counts.
    log_row("/logs/c.log", 3, 0);
    list = META_read_log_files(context());
    // With c.log at sequence 3, over.log is no longer last. Its flag then has no effect and it is
    // counted with the others: sequences 0 to 3 make four files.
    EXPECT_EQ(list.files.size(), 4u);
    EXPECT_FALSE(list.has_overflow);
}

TEST_F(MetadataServicesTest, TextTypesByName) {
    for (const char* name : {"RDB$TYPES", "RDB$CHARACTER_SETS", "RDB$COLLATIONS"})
        DPG_create_relation_pages(context(), system(name));
    // RDB$TYPES lets several names lead to one character set, as ISO8859_1 and LATIN_1 both do to
    // 21. DOS437 gets no row here, only one in RDB$CHARACTER_SETS.
    for (const auto& [name, id] : {std::pair{"UNICODE_FSS", 3}, std::pair{"ISO8859_1", 21}, std::pair{"LATIN_1", 21}})
        store_row("RDB$TYPES", {{"RDB$FIELD_NAME", std::string("RDB$CHARACTER_SET_NAME")},
                                {"RDB$TYPE_NAME", std::string(name)},
                                {"RDB$TYPE", id}});
    for (const auto& [name, id] : {std::pair{"UNICODE_FSS", 3}, std::pair{"ISO8859_1", 21}, std::pair{"DOS437", 10}})
        store_row("RDB$CHARACTER_SETS", {{"RDB$CHARACTER_SET_NAME", std::string(name)}, {"RDB$CHARACTER_SET_ID", id}});
    for (const auto& [name, id] : {std::pair{"FR_FR", 21}, std::pair{"DB_FR437", 10}})
        store_row("RDB$COLLATIONS", {{"RDB$COLLATION_NAME", std::string(name)},
                                     {"RDB$CHARACTER_SET_ID", id},
                                     {"RDB$COLLATION_ID", 1}});
    struct Case {
        const char* name;
        int16_t id;  // -1: not found
    };
    // Names match in either case, and a collation, alone or after a dot, gives the id of its
    // character set: FR_FR is 21. UNICODE_FSS.FR_FR fails because the set is 3 and the collation
    // belongs to 21. DOS437 is found alone as 10, but not in front of a collation, even one of its
    // own set.
    for (const Case& c : {Case{"unicode_fss", 3}, Case{"ISO8859_1.FR_FR", 21}, Case{"latin_1.fr_fr", 21},
                          Case{"FR_FR", 21}, Case{"dos437", 10}, Case{"UNICODE_FSS.FR_FR", -1},
                          Case{"DOS437.DB_FR437", -1}, Case{"NONE", -1}}) {
        SCOPED_TRACE(c.name);
        int16_t id = -1;
        // The return value says whether the name was found, and the id is compared only then. The
        // expected -1 marks a failing name and is not something the call has to write.
        EXPECT_EQ(META_text_type_by_name(context(), &id, c.name), c.id >= 0);
        if (c.id >= 0) {
            EXPECT_EQ(id, c.id);
        }
    }
    int16_t id = -1;
    ASSERT_TRUE(META_find_charset_id(context(), &id, std::nullopt, std::nullopt));
    EXPECT_EQ(id, 21);  // no name: ISO8859_1
}

TEST_F(MetadataServicesTest, RevokeErasesGrantsOnlyWhenTheGrantorLostThePrivilege) {
    auto grant = [&](const std::string& user, const std::string& grantor) {
        store_row("RDB$USER_PRIVILEGES", {{"RDB$USER", user},
                                          {"RDB$GRANTOR", grantor},
                                          {"RDB$PRIVILEGE", std::string("S")},
                                          {"RDB$RELATION_NAME", std::string("ITEMS")},
                                          {"RDB$GRANT_OPTION", 0},
                                          {"RDB$USER_TYPE", 8},
                                          {"RDB$OBJECT_TYPE", 0}});
    };
    // Makes two chains: OWNER granted to ANN, who granted to BOB and CAT, and DAN granted to EVE
    // without having a grant of his own.
    grant("ANN", "OWNER");
    grant("BOB", "ANN");
    grant("CAT", "ANN");
    grant("EVE", "DAN");
    // Asks the catalogue through a numbered request with user, relation and privilege as
    // parameters 0 to 2. One row is enough for true, whoever granted it.
    auto holds = [&](const std::string& user) {
        InternalQuery query(context(), InternalRequest::user_has_privilege);
        query.set_text(0, user);
        query.set_text(1, "ITEMS");
        query.set_text(2, "S");
        return query.next();
    };
    // The catalogue's triggers let only the grantor or the database's owner
    // erase a grant: here the current user (none yet) owns the database.
    store_row("RDB$RELATIONS", {{"RDB$RELATION_NAME", std::string("RDB$DATABASE")},
                                {"RDB$RELATION_ID", 1},
                                {"RDB$OWNER_NAME", std::string("")}});
    // Both revocations share this transaction, and it is committed before holds() looks at the
    // grants.
    TransactionRecord* transaction = begin();
    // ANN still holds SELECT: what she granted stays.  DAN holds none: what
    // he granted goes.
    ASSERT_EQ(error_of([&] {
                  META_revoke_granted_by(context(), transaction, "ITEMS", "ANN", "S");
                  META_revoke_granted_by(context(), transaction, "ITEMS", "DAN", "S");
              }),
              0)
        << status()[1];
    commit(transaction);
    EXPECT_TRUE(holds("BOB"));
    EXPECT_TRUE(holds("CAT"));
    EXPECT_FALSE(holds("EVE"));
}

TEST_F(MetadataServicesTest, RelationDefaultClass) {
    store_row("RDB$RELATIONS", {{"RDB$RELATION_NAME", std::string("CLASSY")},
                                {"RDB$RELATION_ID", 150},
                                {"RDB$DEFAULT_CLASS", std::string("SQL$DEFAULT7")}});
    store_row("RDB$RELATIONS", {{"RDB$RELATION_NAME", std::string("PLAIN")}, {"RDB$RELATION_ID", 151}});
    EXPECT_TRUE(META_relation_default_class_is(context(), "CLASSY", "SQL$DEFAULT7"));
    EXPECT_TRUE(META_relation_default_class_is(context(), "CLASSY", "SQL$DEFAULT7  "));
    EXPECT_FALSE(META_relation_default_class_is(context(), "CLASSY", "SQL$DEFAULT8"));
    // PLAIN has no default class stored at all, and an empty class name must not count as equal to
    // a missing one.
    EXPECT_FALSE(META_relation_default_class_is(context(), "PLAIN", ""));
    // An unknown relation answers false instead of raising an error.
    EXPECT_FALSE(META_relation_default_class_is(context(), "NONE", "SQL$DEFAULT7"));
}

TEST_F(MetadataServicesTest, BlobFiltersResolveOnlyThroughTheModuleRule) {
    ConfigRoot root;  // UdfAccess by default: Restrict UDF
    // Dropped here so that the folder list is built again under this test's configuration, and
    // once more at the end so that it does not carry over to later tests.
    UdfDirectoryList::instance().drop_entries();
    // Makes test_module resolvable without a module file. The lookup is taken out again at the end
    // of the test.
    UDF_install_builtin_lookup();
    auto filter_row = [&](int from, int to, const std::string& module, const std::string& entry) {
        // The function name is made from the input subtype, so the filter from 1 to 2 is called
        // F1. That name appears in the fault text checked further down.
        store_row("RDB$FILTERS", {{"RDB$FUNCTION_NAME", std::string("F") + std::to_string(from)},
                                  {"RDB$MODULE_NAME", module},
                                  {"RDB$ENTRYPOINT", entry},
                                  {"RDB$INPUT_SUB_TYPE", from},
                                  {"RDB$OUTPUT_SUB_TYPE", to}});
    };
    filter_row(1, 2, "test_module", "test_function");
    filter_row(3, 4, "test_module", "missing");
    filter_row(3, 4, "test_module", "ns");  // the last row wins
    filter_row(5, 6, "test_module", "missing");
    filter_row(7, 8, (root / "outside/evil.so"), "entry");

    // Resolved directly to have something to compare the filter's routine with. It must not be
    // null, or a filter without a routine would pass the comparison.
    void* const test_function = MODL_resolve_function("test_module", "test_function");
    ASSERT_NE(test_function, nullptr);
    BlobFilter* filter = META_find_blob_filter(context(), 1, 2);
    ASSERT_NE(filter, nullptr);
    EXPECT_EQ(filter->routine, test_function);
    EXPECT_EQ(filter->from_type, 1);
    EXPECT_EQ(filter->to_type, 2);
    // The text is put together from the row itself: the function name F1, then the entry point and
    // the module.
    EXPECT_STREQ(filter->fault_text,
                 "The blob filter: \t\tF1\n\treferencing entrypoint: \ttest_function\n\t             in module: "
                 "\ttest_module\n\tcaused the fatal exception:");
    BlobFilter* last = META_find_blob_filter(context(), 3, 4);
    ASSERT_NE(last, nullptr);
    // Of the two rows for 3 to 4 the first names an entry point that does not exist, so reaching
    // ns shows that the later row replaced it.
    EXPECT_EQ(last->routine, MODL_resolve_function("test_module", "ns"));
    EXPECT_EQ(META_find_blob_filter(context(), 5, 6), nullptr);  // no such entry point
    EXPECT_EQ(META_find_blob_filter(context(), 7, 8), nullptr);  // a module outside the allowed folders
    // A null filter could also mean that the module was loaded and lacked the entry point. Its
    // absence from the loaded modules shows that it was turned down before loading.
    EXPECT_EQ(MODL_find_loaded((root / "outside/evil.so").c_str()), nullptr);
    EXPECT_EQ(META_find_blob_filter(context(), 9, 10), nullptr);  // no row

    // The filters go first, while the lookup that supplied their routines is still installed.
    META_release_blob_filters(context());
    MODL_set_builtin_lookup(nullptr);
    UdfDirectoryList::instance().drop_entries();
}

}  // namespace
}  // namespace Kolvane::test
