// index_maintenance_test.cpp: keys of stored and modified records going
// into a relation's indices: the unique check against the versions a
// transaction sees (also when the run of equal keys goes on on the right
// sibling pages), nulls, uncommitted erases, unchanged keys and failures
// to build a key.
#include "engine/storage/index/index_maintenance.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/errors/exceptions.h"
#include "common/memory/scope_guard.h"
#include "engine/storage/versions/going_values.h"
#include "engine/shared/base/engine_errors.h"
#include "engine/storage/index/btree_check.h"
#include "engine/storage/index/btree_insert.h"
#include "engine/storage/index/index_blocks.h"
#include "engine/storage/index/index_builds.h"
#include "engine/storage/index/key_partners.h"
#include "engine/storage/pages/initial_pages.h"
#include "engine/storage/space/page_space.h"
#include "engine/storage/pages/btree_page_format.h"
#include "tests/engine/storage/changes/record_change_fixture.h"
#include "tests/engine/storage/index/tree_fixture.h"

namespace {

using namespace Kolvane;

// The tests that use these options run in one thread, which ends the other transaction only later.
// A writer that waited for that transaction would hold up the very code that is to end it.
const std::vector<uint8_t> kTpbNoWait{qel_tpb_version3, qel_tpb_concurrency, qel_tpb_nowait};

// Records of 16 bytes: null bits in byte 0, then three INTEGER fields
// (0 ID at 4, 1 K at 8, 2 OTHER at 12).  While g_fail_other is set,
// reading field 2 fails, as a conversion failure would.
constexpr uint16_t kRecordLength = 16;
// A file-wide variable because read_field is installed as a plain function and has no object of
// its own to keep state in. A test that sets it has to clear it again, or later keys over field 2
// fail too.
bool g_fail_other = false;

// The reader that key building calls for each indexed field. It fills value in any case and
// returns true for a value, false for a null.
bool read_field(EngineContext*, RecordBuffer* record, uint16_t field_id, ValueDescriptor* value) {
    const RecordFormat* format = record->format;
    *value = format->fields[field_id];
    // The format keeps an offset in the descriptor's address member, not a real pointer. Adding
    // the start of the record makes it one: K has the stored address 8, so its value is read at
    // data() + 8.
    value->address = record->data() + reinterpret_cast<uintptr_t>(format->fields[field_id].address);
    // This comes before the null bit is looked at, so while the flag is set a record whose field 2
    // is null fails as well.
    if (field_id == 2 && g_fail_other)
        ERRS_post_error(qel_convert_error, {STATUS_ARG_STRING, STATUS_word("blob")});
    // Bit field_id of byte 0 marks a null. A null K is field 1, so byte 0 holds 0x2, the test
    // against 1 << 1 matches and the answer is false.
    return !(record->data()[0] & (1u << field_id));
}

// Builds the bytes of one record. A null K leaves bytes 8 to 11 zero, so it differs from K = 0 in
// the null bit alone; the case of a null against a stored 0 rests on that difference.
std::vector<uint8_t> image(int32_t id, std::optional<int32_t> k, int32_t other = 0) {
    std::vector<uint8_t> bytes(kRecordLength, 0);
    std::memcpy(&bytes[4], &id, 4);
    if (k)
        std::memcpy(&bytes[8], &*k, 4);
    else
        bytes[0] |= 0x2;
    std::memcpy(&bytes[12], &other, 4);
    return bytes;
}

// A relation with its format and the key reader installed; indices made on
// it, records stored and modified with their keys.
class Indexed {
public:
    // The evaluator is installed without naming an engine, and the destructor clears it the same
    // way. Two Indexed objects therefore must not overlap in time: the end of one would take the
    // key reader from the other.
    Indexed() {
        const IndexEvaluator evaluator{read_field, nullptr, nullptr};
        BTX_install_evaluator(&evaluator);
        // Offsets 4, 8 and 12 are written as if they were pointers, which is the form read_field
        // adds to the start of the record.
        for (uint16_t i = 0; i < 3; ++i)
            fields_[i] = {DT_INTEGER, 0, 4, 0, 0, reinterpret_cast<uint8_t*>(uintptr_t{4} + 4u * i)};
        // The format now refers to this object's own array, so a copied Indexed would carry a
        // format that still points into the original. Copying is deleted for that reason.
        c_.format()->fields = fields_;
        c_.format()->count = 3;
    }
    ~Indexed() { BTX_install_evaluator(nullptr); }
    Indexed(const Indexed&) = delete;
    Indexed& operator=(const Indexed&) = delete;

    EngineContext* context() { return c_.context(); }
    RelationBlock* relation() { return c_.relation(); }

    // An empty index over field (KT_NUMERIC) -> its id.
    uint8_t make_index(uint16_t field, uint8_t flags, RelationBlock* on = nullptr) {
        // Without a relation of its own to work on, the index goes on the harness's relation; the
        // foreign key tests pass the children here. The tree is laid out by hand, so records
        // already in the relation get no entries.
        RelationBlock* target = on ? on : relation();
        IndexDescription description;
        description.segment_count = 1;
        description.flags = flags;
        description.segments[0] = {field, KT_NUMERIC};
        // The slot has to be reserved first because this gives the description its id, which is
        // then written on the root page and passed on when the root is stored.
        BTX_reserve_slot(context(), target, 0, &description);
        PageWindow window;
        PageGuard guard(context(), &window);
        auto* page = reinterpret_cast<IndexTreePage*>(DPG_allocate_page(context(), &window));
        page->page.page_type = PT_INDEX_TREE;
        page->relation_id = target->id;
        page->index_id = description.id;
        // An empty tree is one page whose first node is the end marker. The page length counts the
        // header and this one bare node header, with no key bytes behind it, so a search stops at
        // once.
        auto* marker = reinterpret_cast<IndexNodeHeader*>(window.page + kBtreeNodes);
        BTX_set_node_number(marker, kBtreeEndLevel);
        page->length = kBtreeNodes + kBtreeNodeHeader;
        // The number is taken while the window is still held. The page is complete and let go
        // before the slot learns its number, so the slot does not point to a half-made tree.
        const int32_t root = window.page_number;
        guard.release();
        BTX_store_root(context(), target, description.id, root, 0.0f);
        return description.id;
    }

    // Stores the record in a statement of its own and adds its keys; the
    // statement is undone when the keys are refused.  -> the keys' answer
    // (*number: the record's number, *failed: the index that refused).
    IndexResult store(TransactionRecord* transaction, const std::vector<uint8_t>& bytes, int32_t* number = nullptr,
                      uint8_t* failed = nullptr, RelationBlock* on = nullptr) {
        // The transaction's own context is used here, which matters for a transaction started to
        // run beside another one. The modify and erase helpers below work in context() instead.
        EngineContext* in = c_.context_of(transaction);
        // Leaving the scope without done() undoes what the statement did. The transaction itself
        // goes on, so a test can store again after a refusal.
        test::Statement statement(in, transaction);
        RecordAccess access;
        access.relation = on ? on : relation();
        access.record = c_.buffer(bytes);
        // The record goes in before its keys because an index entry carries the record's number,
        // and access.number is known only after this call.
        REC_store(in, &access, transaction);
        RelationBlock* failed_relation = nullptr;
        uint8_t index_id = 0xFF;
        const IndexResult result = IDXM_insert_keys(in, &access, transaction, &failed_relation, &index_id);
        // The number is handed out even when the keys are refused, so that a test can look for the
        // record afterwards and find that it is gone.
        if (number)
            *number = access.number;
        if (failed)
            *failed = index_id;
        if (result == IDXR_OK) {
            statement.done();
        } else {
            // A refused store names the relation stored into, also when the reason is a missing
            // parent: the index that refuses is then the child's own foreign key.
            EXPECT_EQ(failed_relation, access.relation);
        }
        return result;
    }
    // Stores in a transaction that starts and ends here, so that transactions started later find
    // the record committed. A refusal fails the test but still returns the number.
    int32_t store_committed(const std::vector<uint8_t>& bytes, RelationBlock* on = nullptr) {
        TransactionRecord* writer = c_.start();
        int32_t number = -1;
        EXPECT_EQ(store(writer, bytes, &number, nullptr, on), IDXR_OK);
        c_.commit(writer);
        return number;
    }

    // What refused a change: the relation and index in the out arguments.
    struct Refusal {
        // The relation is part of the answer because it need not be the one changed: erasing a
        // parent is refused in the name of the foreign key index on its children.
        RelationBlock* relation = nullptr;
        uint8_t index_id = 0xFF;
    };

    // Modifies record number to bytes and updates its keys, then checks
    // what refers to it; the statement is undone when either refuses.
    IndexResult modify(TransactionRecord* transaction, int32_t number, const std::vector<uint8_t>& bytes,
                       RelationBlock* on = nullptr, Refusal* refusal = nullptr) {
        RelationBlock* target = on ? on : relation();
        test::Statement statement(context(), transaction);
        RecordAccess current = c_.fetch(transaction, number, target);
        // The copy is made before REC_modify is given current to work with. The key update and the
        // check of referring records both need the values from before the change to tell whether a
        // key has changed.
        RecordAccess old_image = current;
        RecordAccess replacement;
        replacement.relation = target;
        replacement.record = c_.buffer(bytes);
        REC_modify(context(), &current, &replacement, transaction);
        Refusal named;
        // The record's own indices come first, which covers duplicates and missing parents. The
        // check for children left behind follows only if that went well, so the relation and index
        // named by a first refusal are not overwritten. A parent going from 5 to 6 passes the
        // first step and fails the second while a child holds 5.
        IndexResult result =
            IDXM_update_keys(context(), &old_image, &replacement, transaction, &named.relation, &named.index_id);
        if (result == IDXR_OK)
            result = IDXM_check_modify(context(), &old_image, &replacement, transaction, &named.relation,
                                       &named.index_id);
        if (refusal)
            *refusal = named;
        if (result == IDXR_OK)
            statement.done();
        return result;
    }

    // Erases record number and checks what refers to it; the statement is
    // undone when that refuses.
    IndexResult erase(TransactionRecord* transaction, int32_t number, RelationBlock* on = nullptr,
                      Refusal* refusal = nullptr) {
        RelationBlock* target = on ? on : relation();
        test::Statement statement(context(), transaction);
        RecordAccess current = c_.fetch(transaction, number, target);
        // The erase comes before the check, so the check runs with the record already gone for
        // this transaction. If children still refer to it, the statement is left without done()
        // and the record comes back.
        REC_erase(context(), &current, transaction);
        Refusal named;
        const IndexResult result = IDXM_check_erase(context(), &current, transaction, &named.relation, &named.index_id);
        if (refusal)
            *refusal = named;
        if (result == IDXR_OK)
            statement.done();
        return result;
    }

    // The entries of index id, in order.
    std::vector<int32_t> entries(uint8_t id, RelationBlock* on = nullptr) {
        std::vector<int32_t> numbers;
        // The numbers come in key order, not in the order the records were stored. The walk also
        // checks the tree's structure, so each test that lists entries verifies the tree as well.
        const TreeCheck check = BTX_check_index(context(), on ? on : relation(), id,
                                                [&](const uint8_t*, uint16_t, int32_t n) { numbers.push_back(n); });
        EXPECT_TRUE(check.sound());
        return numbers;
    }

    // Builds an index over field from the records there are -> its id
    // (0xFF when it failed; *error gets the primary code).
    uint8_t build(uint16_t field, uint8_t flags, QEL_STATUS* error = nullptr, TransactionRecord* transaction = nullptr,
                  RelationBlock* on = nullptr) {
        IndexDescription description;
        description.segment_count = 1;
        description.flags = flags;
        description.segments[0] = {field, KT_NUMERIC};
        // Unlike make_index, this runs the real build over the records that are already there.
        // error_of turns a raised error into its code, with 0 for none.
        uint8_t id = 0xFF;
        float selectivity = -1;
        const QEL_STATUS code = c_.error_of([&] {
            IDXM_build_index(context(), on ? on : relation(), &description, "IDX_BUILT", &id, transaction,
                             &selectivity);
        });
        // A caller that does not ask for the code expects success, so an error then fails the test
        // here.
        if (error)
            *error = code;
        else
            EXPECT_EQ(code, 0);
        // A failed build yields 0xFF even if a slot number had already been written to id, so a
        // caller cannot take it for a usable index.
        return code ? 0xFF : id;
    }

    // The leaf entries of index id as (key bytes, record number), in order.
    std::vector<std::pair<std::string, int32_t>> keyed_entries(uint8_t id) {
        std::vector<std::pair<std::string, int32_t>> found;
        const TreeCheck check = BTX_check_index(context(), relation(), id, [&](const uint8_t* key, uint16_t length,
                                                                               int32_t n) {
            // The string is made with the given length, so zero bytes inside a key are kept.
            // Keeping bytes and number together lets two whole trees be compared with a single
            // equality.
            found.emplace_back(std::string(reinterpret_cast<const char*>(key), length), n);
        });
        EXPECT_TRUE(check.sound());
        return found;
    }
    uint16_t index_count(RelationBlock* on = nullptr) {
        IndexDescription descriptions[kMaxIndexSlots];
        return BTX_index_descriptions(context(), on ? on : relation(), descriptions);
    }

    // Public because the table-driven cases hold an Indexed as a plain local object and reach the
    // harness through it.
    test::ChangeHarness c_{kRecordLength};
    ValueDescriptor fields_[3];
};

// The helpers are a class apart from the gtest fixture so that table-driven tests can make a new
// engine for each case, while simple tests inherit one.
class IndexMaintenance : public ::testing::Test, public Indexed {};

TEST(IndexMaintenanceCases, UniqueIndexRefusesAKeyOnlyWhileAVersionTheTransactionSeesHoldsIt) {
    struct Case {
        const char* name;
        uint8_t flags;
        std::function<void(Indexed&)> before;  // what is stored first
        std::optional<int32_t> key;                     // of the new record
        IndexResult expected;
    };
    const Case cases[] = {
        {"committed equal key", IDXF_UNIQUE, [](Indexed& t) { t.store_committed(image(1, 5)); }, 5,
         IDXR_DUPLICATE},
        {"other key", IDXF_UNIQUE, [](Indexed& t) { t.store_committed(image(1, 5)); }, 6, IDXR_OK},
        {"erased and committed", IDXF_UNIQUE,
         [](Indexed& t) {
             // The eraser commits before the new record is stored, so no version that still counts
             // holds 5. Had the erase been left open, the key would still be refused, as a later
             // test shows.
             const int32_t n = t.store_committed(image(1, 5));
             TransactionRecord* eraser = t.c_.start();
             t.c_.erase(eraser, n);
             t.c_.commit(eraser);
         },
         5, IDXR_OK},
        {"stored by a transaction that rolled back", IDXF_UNIQUE,
         [](Indexed& t) {
             // The store itself is accepted and puts an entry for 5 in the index. The rollback
             // takes the record away, so the key must be free whether or not the entry is still
             // there.
             TransactionRecord* writer = t.c_.start();
             EXPECT_EQ(t.store(writer, image(1, 5)), IDXR_OK);
             t.c_.rollback(writer);
         },
         5, IDXR_OK},
        {"both null", IDXF_UNIQUE, [](Indexed& t) { t.store_committed(image(1, std::nullopt)); },
         std::nullopt, IDXR_OK},
        {"null against a value", IDXF_UNIQUE, [](Indexed& t) { t.store_committed(image(1, 0)); },
         std::nullopt, IDXR_OK},
        {"equal key, index not unique", 0, [](Indexed& t) { t.store_committed(image(1, 5)); }, 5,
         IDXR_OK},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new engine for each case keeps records and index ids of one case from affecting the
        // next.
        Indexed t;
        t.make_index(0, 0);  // an index before the checked one: its key stays
        const uint8_t id = t.make_index(1, c.flags);
        c.before(t);
        TransactionRecord* writer = t.c_.start();
        uint8_t failed = 0xFF;
        int32_t number = -1;
        EXPECT_EQ(t.store(writer, image(2, c.key), &number, &failed), c.expected);
        if (c.expected != IDXR_OK) {
            // The checked index is the second one on the relation, so an answer that merely named
            // the first index would be caught here.
            EXPECT_EQ(failed, id);
        }
        t.c_.commit(writer);
    }
}

TEST_F(IndexMaintenance, RecordStoredWithARefusedKeyIsGoneAfterItsStatementIsUndone) {
    make_index(1, IDXF_UNIQUE);
    store_committed(image(1, 5));
    TransactionRecord* writer = c_.start();
    int32_t number = -1;
    ASSERT_EQ(store(writer, image(2, 5), &number), IDXR_DUPLICATE);
    // The same transaction does the reading. It would see its own record if the refused store had
    // left it behind, so an empty answer proves the undo and not just a matter of visibility.
    EXPECT_FALSE(c_.read(writer, number).has_value());
    // Its entry stays in the tree but no longer counts.
    EXPECT_EQ(store(writer, image(3, 6)), IDXR_OK);
    c_.commit(writer);
}

TEST_F(IndexMaintenance, EqualKeysGoingOnOnTheRightSiblingPagesAreChecked) {
    const uint8_t id = make_index(1, IDXF_UNIQUE);
    const int32_t live = store_committed(image(1, 7));
    // Entries of the same key for records that do not exist, each put in
    // front of the run: the live record's entry ends up pages to the right.
    IndexDescription description;
    ASSERT_EQ(BTX_lookup_description(context(), relation(), id, &description), IndexLookup::found);
    // One key is built through the index's own description, so its bytes equal those that a store
    // of K = 7 produces, and it serves all 600 insertions.
    IndexKey key = test::integer_key(description, {7});
    for (int32_t phantom = 0; phantom < 600; ++phantom) {
        IndexInsertion insertion;
        // Numbers from 100000 up lie far from those of the few records stored here, so a lookup of
        // such an entry finds no record.
        insertion.number = 100000 + phantom;
        insertion.description = &description;
        insertion.relation = relation();
        insertion.key = &key;
        PageWindow root;
        PageGuard guard(context(), &root);
        BTX_fetch_root(context(), &root, relation());
        // This call works below IDXM_insert_keys, where duplicates are judged. Equal keys
        // therefore go in although the index is unique. The root is fetched anew for each
        // insertion.
        BTX_insert_key(context(), &root, &insertion);
        // The insertion may leave a bitmap of the equal keys it met, and the caller has to free
        // it. Here it is dropped unread.
        BITMAP_free(insertion.duplicates);
    }
    const std::vector<int32_t> before = entries(id);
    // The test depends on this order. If the live entry stood first, the check would find it at
    // once and would not have to go on to the right sibling pages.
    ASSERT_EQ(before.back(), live);
    {
        PageGuard guard(context(), description.root);
        // A root level above 0 means that there are leaf pages below it, so the equal keys no
        // longer fit on one page.
        const auto* page = reinterpret_cast<const IndexTreePage*>(guard.fetch(kPcacheLevelRead, PT_INDEX_TREE));
        ASSERT_GT(page->level, 0) << "the run must span several leaves";
    }

    TransactionRecord* writer = c_.start();
    // The check meets only entries without a record at first. It has to follow the run across the
    // sibling pages to the last entry before it finds the live one.
    EXPECT_EQ(store(writer, image(2, 7)), IDXR_DUPLICATE);
    // Once the live record is erased the same key is accepted.
    c_.erase(writer, live);
    EXPECT_EQ(store(writer, image(3, 7)), IDXR_OK);
    c_.commit(writer);
}

TEST_F(IndexMaintenance, ARecordErasedByATransactionStillRunningCountsAsADuplicate) {
    make_index(1, IDXF_UNIQUE);
    const int32_t number = store_committed(image(1, 5));
    TransactionRecord* eraser = c_.start({}, true);
    c_.erase(eraser, number);
    TransactionRecord* writer = c_.start(kTpbNoWait);
    // The erase may still be rolled back, which would bring the record with 5 back. Accepting the
    // new key now could then leave two records with the same key.
    EXPECT_EQ(store(writer, image(2, 5)), IDXR_DUPLICATE);
    c_.commit(eraser);
    // The writer started while the eraser was still running, yet the key is free as soon as the
    // erase is committed. The check goes by the current state of the record and not by what the
    // writer saw at its start.
    EXPECT_EQ(store(writer, image(3, 5)), IDXR_OK);
    c_.commit(writer);
}

TEST_F(IndexMaintenance, ModifyAddsAKeyOnlyWhenTheIndexedValueChanges) {
    const uint8_t id = make_index(1, IDXF_UNIQUE);
    const int32_t first = store_committed(image(1, 5));
    const int32_t second = store_committed(image(2, 6));
    ASSERT_EQ(entries(id).size(), 2u);

    TransactionRecord* writer = c_.start();
    // Only OTHER changes, to 99. The index is over K, which stays 5, so old and new key are equal
    // and nothing is inserted.
    EXPECT_EQ(modify(writer, first, image(1, 5, 99)), IDXR_OK);
    EXPECT_EQ(entries(id).size(), 2u) << "an unchanged key adds no entry";
    // From 5 to 8 a third entry is added: the first record now has entries for 5 and 8, the second
    // one for 6.
    EXPECT_EQ(modify(writer, first, image(1, 8)), IDXR_OK);
    EXPECT_EQ(entries(id).size(), 3u) << "the old key stays until its version goes";
    // The transaction sees its own change, so the first record already holds 8 for it, although
    // nothing is committed yet.
    EXPECT_EQ(modify(writer, second, image(2, 8)), IDXR_DUPLICATE);
    // The key the first record gave up is free again for this transaction.
    EXPECT_EQ(modify(writer, second, image(2, 5)), IDXR_OK);
    c_.commit(writer);
}

TEST_F(IndexMaintenance, AKeyThatCannotBeBuiltNamesItsIndexAndLeavesTheErrorPending) {
    make_index(1, IDXF_UNIQUE);
    const uint8_t id = make_index(2, 0);
    // Set after both indices exist. The key over K is still built and only the second index fails,
    // so the test can tell that the failing index is the one named.
    g_fail_other = true;
    TransactionRecord* writer = c_.start();
    uint8_t failed = 0xFF;
    EXPECT_EQ(store(writer, image(1, 5), nullptr, &failed), IDXR_CONVERSION);
    EXPECT_EQ(failed, id);
    // The failure comes back as an answer and is not thrown out of the store. Element 1 of the
    // status vector still holds the primary code for whoever reports it.
    EXPECT_EQ(context()->status_vector[1], qel_convert_error);
    // The checks before this line are EXPECTs, which do not leave the test on failure, so the flag
    // is cleared in that case too.
    g_fail_other = false;
    c_.commit(writer);
}

// ---- foreign keys ----

// Parents (the harness's relation) with a primary key on ID, children (a
// second relation) with a foreign key on K that refers to it.
class ForeignKeyed : public Indexed {
public:
    static constexpr uint16_t kChildren = 129;

    ForeignKeyed() {
        children = c_.make_relation(kChildren);
        primary = make_index(0, IDXF_UNIQUE | IDXF_PRIMARY);
        foreign = make_index(1, IDXF_FOREIGN, children);
        // Both indices must exist before this, since the partners are named by id. The link is
        // recorded on both sides: the parent relation learns which foreign key refers to it, the
        // children learn which primary key they refer to. Each entry gives the own index, the
        // partner's index and the partner's relation.
        IDXM_set_key_partners(context(), relation(), {{primary, foreign, kChildren}}, {});
        IDXM_set_key_partners(context(), children, {}, {{foreign, primary, relation()->id}});
    }

    // The child's ID is 100 each time, which is no conflict because the children have no unique
    // index. The parent's key goes into K, the field under the foreign key.
    IndexResult store_child(TransactionRecord* transaction, std::optional<int32_t> parent, int32_t* number = nullptr,
                            uint8_t* failed = nullptr) {
        return store(transaction, image(100, parent), number, failed, children);
    }
    int32_t committed_child(int32_t parent) { return store_committed(image(100, parent), children); }

    RelationBlock* children = nullptr;
    uint8_t primary = 0;
    uint8_t foreign = 0;
};

class ForeignKeys : public ::testing::Test, public ForeignKeyed {};

TEST_F(ForeignKeys, AChildNeedsItsParentAndANullKeyNeedsNone) {
    store_committed(image(5, 0));
    TransactionRecord* writer = c_.start();
    uint8_t failed = 0xFF;
    int32_t orphan = -1;
    // No parent has the ID 6 yet. The same key is accepted further down, once this transaction has
    // stored that parent.
    EXPECT_EQ(store_child(writer, 6, &orphan, &failed), IDXR_FOREIGN_KEY);
    EXPECT_EQ(failed, foreign);
    EXPECT_FALSE(c_.read(writer, orphan, children).has_value()) << "its statement was undone";
    EXPECT_EQ(store_child(writer, 5), IDXR_OK);
    EXPECT_EQ(store_child(writer, std::nullopt), IDXR_OK);
    // A parent this transaction stored is there for it.
    ASSERT_EQ(store(writer, image(6, 0)), IDXR_OK);
    EXPECT_EQ(store_child(writer, 6), IDXR_OK);
    c_.commit(writer);
}

TEST_F(ForeignKeys, AParentStoredOrErasedByATransactionStillRunningIsNotThereForANoWaitChild) {
    const int32_t erased = store_committed(image(5, 0));
    TransactionRecord* other = c_.start({}, true);
    ASSERT_EQ(store(other, image(6, 0)), IDXR_OK);
    c_.erase(other, erased);
    TransactionRecord* writer = c_.start(kTpbNoWait);
    // The parent 6 is not committed and could still vanish with a rollback.
    EXPECT_EQ(store_child(writer, 6), IDXR_FOREIGN_KEY);
    // The parent 5 is erased but not committed. For duplicates such a record still counts as
    // present; for a parent it counts as gone. Either way the outcome that could break the
    // constraint is assumed.
    EXPECT_EQ(store_child(writer, 5), IDXR_FOREIGN_KEY);
    c_.commit(writer);
    c_.commit(other);
}

TEST_F(ForeignKeys, AReferencedParentStaysUntilItsChildrenAreGone) {
    const int32_t parent = store_committed(image(5, 0));
    const int32_t child = committed_child(5);

    TransactionRecord* eraser = c_.start();
    Refusal refusal;
    EXPECT_EQ(erase(eraser, parent, nullptr, &refusal), IDXR_FOREIGN_KEY);
    // The erase was aimed at the parent relation, but the refusal names the children. Index ids
    // count per relation, so the id alone would not say which index is meant.
    EXPECT_EQ(refusal.relation, children);
    EXPECT_EQ(refusal.index_id, foreign);
    EXPECT_TRUE(c_.read(eraser, parent).has_value()) << "the refused erase was undone";
    // Once this transaction has erased the child, the parent may go too.
    EXPECT_EQ(erase(eraser, child, children), IDXR_OK);
    EXPECT_EQ(erase(eraser, parent), IDXR_OK);
    c_.commit(eraser);
    // Read outside the finished transaction, to show that the parent's erase was committed and not
    // merely visible to the eraser.
    EXPECT_FALSE(c_.read_fresh(parent).has_value());
}

TEST_F(ForeignKeys, AChildErasedByATransactionStillRunningStillHoldsItsParent) {
    const int32_t parent = store_committed(image(5, 0));
    const int32_t child = committed_child(5);
    TransactionRecord* other = c_.start({}, true);
    ASSERT_EQ(erase(other, child, children), IDXR_OK);
    TransactionRecord* eraser = c_.start(kTpbNoWait);
    // If the parent went now and the other transaction rolled back, the child would return with no
    // parent. The no-wait options turn this into a refusal at once.
    EXPECT_EQ(erase(eraser, parent), IDXR_FOREIGN_KEY) << "the child's erase may still be undone";
    c_.commit(eraser);
    c_.commit(other);
}

TEST(ForeignKeyCases, KeyChangesAreRefusedOnlyWhereTheyWouldLeaveAnOrphan) {
    struct Case {
        const char* name;
        bool child_relation;
        int32_t record;  // 0: the referenced parent, 1: the unreferenced one, 2: the child
        std::vector<uint8_t> bytes;
        IndexResult expected;
    };
    // The parents are 5, which the child refers to, and 7, which nobody refers to. Giving 5 the ID
    // 6 would orphan the child, while changing its OTHER to 42 leaves the key alone. Parent 7 may
    // become 8, and the child may move to 7 or to null but not to 99.
    const Case cases[] = {
        {"referenced parent's key", false, 0, image(6, 1), IDXR_FOREIGN_KEY},
        {"referenced parent, other field", false, 0, image(5, 1, 42), IDXR_OK},
        {"unreferenced parent's key", false, 1, image(8, 0), IDXR_OK},
        {"child to a missing parent", true, 2, image(100, 99), IDXR_FOREIGN_KEY},
        {"child to the other parent", true, 2, image(100, 7), IDXR_OK},
        {"child to no parent", true, 2, image(100, std::nullopt), IDXR_OK},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ForeignKeyed t;
        // The elements of a braced list are evaluated from left to right, so both parents are
        // committed before the child is stored. In another order the child with key 5 would be
        // refused.
        const int32_t numbers[] = {t.store_committed(image(5, 1)), t.store_committed(image(7, 0)),
                                   t.committed_child(5)};
        RelationBlock* on = c.child_relation ? t.children : t.relation();
        TransactionRecord* writer = t.c_.start();
        ForeignKeyed::Refusal refusal;
        EXPECT_EQ(t.modify(writer, numbers[c.record], c.bytes, on, &refusal), c.expected);
        // Both kinds of refusal name the same index: for a parent it is the one that refers to it,
        // for a child it is its own.
        if (c.expected == IDXR_FOREIGN_KEY) {
            EXPECT_EQ(refusal.relation, t.children);
            EXPECT_EQ(refusal.index_id, t.foreign);
        }
        t.c_.commit(writer);
    }
}

}  // namespace

// ---- builds and drops ----

// Stores count committed records -> their numbers.  The keys repeat and
// every ninth is null, unless distinct is asked (keys scattered in no
// order over a range larger than count).
std::vector<int32_t> store_many(Indexed& t, int32_t count = 400, bool distinct = false) {
    std::vector<int32_t> numbers;
    TransactionRecord* writer = t.c_.start();
    for (int32_t i = 0; i < count; ++i) {
        // With distinct, i * 7919 % 100003 gives 0, 7919, 15838 and so on; both numbers are prime,
        // so no value repeats below 100003 records. Otherwise 0, 9, 18 and so on are null and the
        // rest follow i * 37 % 101: 1 gives 37, 3 gives 111 - 101 = 10.
        const std::optional<int32_t> k =
            distinct ? std::optional<int32_t>(static_cast<int32_t>(int64_t{i} * 7919 % 100003))
            : i % 9 == 0 ? std::nullopt
                         : std::optional<int32_t>(i * 37 % 101);
        int32_t number = -1;
        EXPECT_EQ(t.store(writer, image(i, k), &number), IDXR_OK);
        numbers.push_back(number);
    }
    t.c_.commit(writer);
    return numbers;
}

TEST(IndexBuilds, BuildOverExistingRecordsEqualsInsertingThemOneByOne) {
    for (const uint8_t flags : {uint8_t{0}, IDXF_DESCENDING}) {
        SCOPED_TRACE(flags);
        std::vector<std::pair<std::string, int32_t>> expected;
        {
            // One engine at a time: the inserted tree is read before the build.
            Indexed inserted;
            // The index exists before the records here, so each store inserts its own key. Further
            // down the order is reversed and the build has to find all the keys by itself.
            const uint8_t by_insert = inserted.make_index(1, flags);
            store_many(inserted);
            expected = inserted.keyed_entries(by_insert);
        }
        // All 400 records have an entry, the null ones included.
        ASSERT_EQ(expected.size(), 400u);
        Indexed built;
        store_many(built);
        const uint8_t by_build = built.build(1, flags);
        // Comparing record numbers as well works because both engines start empty and store the
        // same records in the same order.
        EXPECT_EQ(built.keyed_entries(by_build), expected);
        IndexDescription description;
        ASSERT_EQ(BTX_lookup_description(built.context(), built.relation(), by_build, &description),
                  IndexLookup::found);
        EXPECT_FALSE(description.flags & IDXF_IN_PROGRESS);
        // Selectivity is one over the number of different keys. With 400 records each of the 101
        // values occurs at least twice beside the nulls, which together count as one more key.
        EXPECT_FLOAT_EQ(description.selectivity, 1.0f / 102);  // 101 values and the null key
        EXPECT_FLOAT_EQ(IDXM_selectivity(built.context(), built.relation(), by_build), 1.0f / 102);
    }
}

// A tree of many levels and leaf pages: the bulk build gives the entries
// that 100,000 single insertions in scattered key order give.
TEST(IndexBuilds, BuildOfAHundredThousandRecordsEqualsInsertingThem) {
    // Below 100003, so the scattered keys are all different and a unique index accepts them.
    constexpr int32_t kCount = 100000;
    std::vector<std::pair<std::string, int32_t>> expected;
    {
        Indexed inserted;
        const uint8_t by_insert = inserted.make_index(1, IDXF_UNIQUE);
        store_many(inserted, kCount, true);
        expected = inserted.keyed_entries(by_insert);
    }
    ASSERT_EQ(expected.size(), static_cast<size_t>(kCount));
    Indexed built;
    store_many(built, kCount, true);
    const uint8_t by_build = built.build(1, IDXF_UNIQUE);
    EXPECT_EQ(built.keyed_entries(by_build), expected);
}

TEST(IndexBuilds, UniqueBuildRefusesDuplicatesOfCurrentVersionsOnlyAndLeavesNoSlot) {
    struct Case {
        const char* name;
        std::function<void(Indexed&)> records;
        QEL_STATUS expected;
    };
    const Case cases[] = {
        {"two equal keys",
         [](Indexed& t) {
             t.store_committed(image(1, 5));
             t.store_committed(image(2, 6));
             t.store_committed(image(3, 5));
         },
         qel_no_dup},
        {"equal keys far apart",
         [](Indexed& t) {
             // Keys 0 to 299 are followed by a second 0. The two equal keys are stored 300 records
             // apart, so the build finds them only by bringing equal keys together and not by
             // comparing neighbours in storage order.
             TransactionRecord* writer = t.c_.start();
             for (int32_t i = 0; i < 300; ++i)
                 EXPECT_EQ(t.store(writer, image(i, i)), IDXR_OK);
             t.c_.commit(writer);
             t.store_committed(image(300, 0));
         },
         qel_no_dup},
        {"several all-null keys",
         [](Indexed& t) {
             for (int32_t i = 0; i < 3; ++i)
                 t.store_committed(image(i, std::nullopt));
             t.store_committed(image(3, 5));
         },
         0},
        {"all-null keys beside a real duplicate",
         [](Indexed& t) {
             t.store_committed(image(1, std::nullopt));
             t.store_committed(image(2, std::nullopt));
             t.store_committed(image(3, 5));
             t.store_committed(image(4, 5));
         },
         qel_no_dup},
        {"an older version holds the key another record has now",
         [](Indexed& t) {
             // Record 1 goes from 5 to 6 and keeps 5 in an older version, then record 2 takes 5.
             // Both records can have an entry for 5, but only one current version holds it, so the
             // build must succeed.
             const int32_t n = t.store_committed(image(1, 5));
             TransactionRecord* changer = t.c_.start();
             EXPECT_EQ(t.modify(changer, n, image(1, 6)), IDXR_OK);
             t.c_.commit(changer);
             t.store_committed(image(2, 5));
         },
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Indexed t;
        c.records(t);
        QEL_STATUS error = 0;
        const uint8_t id = t.build(1, IDXF_UNIQUE, &error);
        EXPECT_EQ(error, c.expected);
        if (c.expected) {
            // A failed build has to give its slot back: neither the count nor a lookup of slot 0
            // may find anything. The build over ID that follows succeeds because the IDs within
            // each case differ.
            EXPECT_EQ(t.index_count(), 0u);
            IndexDescription found;
            EXPECT_EQ(BTX_lookup_description(t.context(), t.relation(), 0, &found), IndexLookup::missing);
            // The slot is free for the next index.
            EXPECT_EQ(t.build(0, IDXF_UNIQUE), 0u);
        } else {
            EXPECT_EQ(id, 0u);
            EXPECT_EQ(t.index_count(), 1u);
        }
    }
}

TEST_F(IndexMaintenance, BuildIndexesEveryVersionOnceAndSeesUncommittedChanges) {
    const int32_t changed = store_committed(image(1, 5));
    const int32_t erased = store_committed(image(2, 7));
    const int32_t same = store_committed(image(3, 8));
    // This transaction stays open during the build, so the builder meets records with an
    // uncommitted new version or an uncommitted erase on top of a committed one.
    TransactionRecord* running = c_.start();
    ASSERT_EQ(modify(running, changed, image(1, 6)), IDXR_OK);
    ASSERT_EQ(modify(running, same, image(3, 8, 1)), IDXR_OK);  // the key stays
    c_.erase(running, erased);
    TransactionRecord* builder = c_.start();
    const uint8_t id = build(1, IDXF_UNIQUE, nullptr, builder);
    c_.commit(builder);
    std::vector<std::pair<int32_t, int32_t>> entries;  // (key, record)
    IndexDescription description;
    ASSERT_EQ(BTX_lookup_description(context(), relation(), id, &description), IndexLookup::found);
    // Goes through the keys in a fixed order and looks for each among the entries by its bytes.
    // Record changed shows up under 5 and 6, erased still has 7, and same has 8 once although it
    // has two versions with that key.
    for (int32_t k : {5, 6, 7, 8})
        for (const auto& [bytes, number] : keyed_entries(id))
            if (const auto want = test::key_bytes(test::integer_key(description, {k}));
                bytes == std::string(want.begin(), want.end()))
                entries.emplace_back(k, number);
    const std::vector<std::pair<int32_t, int32_t>> expected{{5, changed}, {6, changed}, {7, erased}, {8, same}};
    EXPECT_EQ(entries, expected);
    // The loop above passes over entries with other keys, so the total is checked too: four means
    // nothing else was put in.
    EXPECT_EQ(keyed_entries(id).size(), 4u);
    c_.commit(running);
}

TEST(IndexBuilds, ForeignKeyBuildNeedsEveryChildsParentAndLeavesNoIndexWhenOneLacksIt) {
    struct Case {
        const char* name;
        std::vector<std::optional<int32_t>> children;  // their keys, stored before the index
        QEL_STATUS expected;
    };
    const Case cases[] = {
        {"every child has its parent, one has none", {5, 7, 5, std::nullopt}, 0},
        {"an orphan among them", {5, 9, 7}, qel_foreign_key},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Indexed t;
        RelationBlock* children = t.c_.make_relation(129);
        const uint8_t primary = t.make_index(0, IDXF_UNIQUE | IDXF_PRIMARY);
        t.store_committed(image(5, 0));
        t.store_committed(image(7, 0));
        // The children are stored before their foreign key exists, so an orphan gets in unhindered
        // and it is left to the build to find it.
        for (const std::optional<int32_t>& key : c.children)
            t.store_committed(image(100, key), children);
        // The build takes the first slot of the children's root page.
        IDXM_set_key_partners(t.context(), children, {}, {{0, primary, t.relation()->id}});
        QEL_STATUS error = 0;
        const uint8_t id = t.build(1, IDXF_FOREIGN, &error, nullptr, children);
        EXPECT_EQ(error, c.expected);
        if (c.expected) {
            EXPECT_EQ(t.index_count(children), 0u);
            // The error is still in the context after the failed build has cleaned up its slot;
            // the clean-up must not overwrite it.
            EXPECT_EQ(t.context()->status_vector[1], qel_foreign_key);
        } else {
            // The child with a null key needs no parent but still gets an entry, so the counts
            // agree.
            EXPECT_EQ(t.entries(id, children).size(), c.children.size());
        }
    }
}

TEST_F(IndexMaintenance, ForeignKeyBuildWithoutAKnownPartnerIsABugcheck) {
    QEL_STATUS error = 0;
    build(1, IDXF_FOREIGN, &error);
    // An index marked as a foreign key with no partner set is treated as an internal error, not as
    // a violation by the data. The slot must be given back here as well.
    EXPECT_EQ(error, qel_bug_check);
    EXPECT_EQ(index_count(), 0u);
}

// Whether page is free in the first space map.
bool page_free(EngineContext* context, int32_t page) {
    PageGuard map(context, PGSP_map_page(context->database->page_space, 0));
    // A set bit means a free page. Page 10 is byte 10 / 8 = 1 and bit 10 % 8 = 2 of the bitmap.
    // The page number is used as it is, so this holds for pages the first map covers.
    const uint8_t* bytes = map.fetch(kPcacheLevelRead, PT_SPACE_MAP);
    const bool free = bytes[kSpaceMapBitmap + page / 8] & (1u << (page % 8));
    map.release();
    return free;
}

// A relation seen without an index skips its root page while the page stays
// as it was; each store still keys into exactly the indices the relation
// has at that store: one made, dropped or built between two stores, and a
// slot being built is no "no index".
TEST_F(IndexMaintenance, EachStoreKeysIntoTheIndicesTheRelationHasThen) {
    std::vector<int32_t> numbers;
    numbers.push_back(store_committed(image(1, 1)));
    numbers.push_back(store_committed(image(2, 2)));
    // A root other than 0 in no_index is the note that the relation had no index when last seen.
    EXPECT_NE(relation()->no_index.root, 0) << "the relation was seen without an index";

    const uint8_t made = make_index(1, 0);
    numbers.push_back(store_committed(image(3, 3)));
    // Records 1 and 2 were stored before and make_index does not look for existing records, so the
    // third is the only entry.
    EXPECT_EQ(entries(made), std::vector<int32_t>{numbers[2]}) << "the index made between two stores gets the key";
    EXPECT_EQ(relation()->no_index.root, 0);

    IDXM_drop_index(context(), relation(), made);
    numbers.push_back(store_committed(image(4, 4)));
    EXPECT_NE(relation()->no_index.root, 0);

    const uint8_t built = build(1, 0);
    numbers.push_back(store_committed(image(5, 5)));
    std::vector<int32_t> keyed = entries(built);
    // Sorted by record number because the index returns key order. The build supplied the first
    // four records and the last store added its own.
    std::sort(keyed.begin(), keyed.end());
    EXPECT_EQ(keyed, numbers) << "the index built between two stores has every record";

    IDXM_drop_index(context(), relation(), built);
    store_committed(image(6, 6));
    ASSERT_NE(relation()->no_index.root, 0);
    TransactionRecord* writer = c_.start();
    IndexDescription description;
    description.segment_count = 1;
    description.segments[0] = {1, KT_NUMERIC};
    // Reserves a slot in the writer's name and stores no root for it, which is the state of an
    // index in the middle of its build. The next store must see the slot and yet have no tree to
    // insert into.
    BTX_reserve_slot(context(), relation(), static_cast<uint32_t>(writer->number), &description);
    EXPECT_EQ(store(writer, image(7, 7)), IDXR_OK);
    EXPECT_EQ(relation()->no_index.root, 0) << "a slot being built is not noted as no index";
    c_.commit(writer);
}

TEST_F(IndexMaintenance, DropsFreeTheTreesPagesAndTheirSlots) {
    store_many(*this);
    const uint8_t first = build(1, 0);
    const uint8_t second = build(0, IDXF_UNIQUE);
    const uint8_t third = build(1, IDXF_DESCENDING);
    // The page list has to be taken before the drop, since afterwards there is no tree left to
    // walk.
    const std::vector<int32_t> first_pages = BTX_check_index(context(), relation(), first).page_list;
    // With more than one page, the drop must free the pages below the root too, and not just the
    // root.
    ASSERT_GT(first_pages.size(), 1u);
    IDXM_drop_index(context(), relation(), first);
    for (int32_t page : first_pages)
        EXPECT_TRUE(page_free(context(), page)) << page;
    EXPECT_EQ(index_count(), 2u);
    std::vector<int32_t> rest = BTX_check_index(context(), relation(), second).page_list;
    const std::vector<int32_t> third_pages = BTX_check_index(context(), relation(), third).page_list;
    rest.insert(rest.end(), third_pages.begin(), third_pages.end());
    // Dropping one index must leave the pages of its neighbours allocated. The same list is
    // checked again after all indices are dropped, and then each page has to be free.
    for (int32_t page : rest)
        EXPECT_FALSE(page_free(context(), page)) << page;
    IDXM_drop_all_indices(context(), relation());
    for (int32_t page : rest)
        EXPECT_TRUE(page_free(context(), page)) << page;
    EXPECT_EQ(index_count(), 0u);
    IDXM_drop_index(context(), relation(), 40);  // beyond the slots: nothing happens
}

TEST_F(IndexMaintenance, ADropSignalsTheIndexBlockAndLeavesItsLockFree) {
    ASSERT_NE(context()->database->database_lock, nullptr);
    const uint8_t kept = build(0, 0);
    const uint8_t dropped = build(1, 0);
    // A user of the index holds its block's lock and keeps something for it.
    IndexBlock* block = IDXM_index_block(context(), relation(), dropped);
    // A shared lock is held on the block when the drop comes. The drop needs it exclusively, so
    // the holder has to give it up first.
    ASSERT_TRUE(LCK_take(context(), block->lock, LOCK_MODE_SHARED_READ, 1));
    int cached = 0;
    // The address of an int stands in for a cached expression. The test looks only at whether the
    // pointer is cleared, so it need not point to a real node.
    block->expression = reinterpret_cast<TreeNode*>(&cached);
    IDXM_drop_index(context(), relation(), dropped);
    EXPECT_EQ(block->lock->request_id, 0) << "taken exclusively, then let go";
    EXPECT_EQ(block->expression, nullptr);
    // The block outlives its index: the same object is found again under the id after the drop, so
    // pointers to it stay valid.
    EXPECT_EQ(IDXM_index_block(context(), relation(), dropped), block) << "one block per index id";
    // A drop of an index nobody uses makes its block and lets it go too.
    IDXM_drop_index(context(), relation(), kept);
    EXPECT_EQ(IDXM_index_block(context(), relation(), kept)->lock->request_id, 0);
    EXPECT_EQ(index_count(), 0u);
}

// ---- keys of versions that go away ----

TEST_F(IndexMaintenance, CollectedVersionsTakeTheirKeysUnlessAStayingVersionSharesThem) {
    IDXM_install_stale_key_removal();
    // The hook is not tied to an engine and would stay in force for later tests. The guard removes
    // it even when an ASSERT leaves the test early.
    auto uninstall = make_scope_guard([] { REC_install_going_keys(nullptr); });
    const uint8_t id = make_index(1, 0);
    const int32_t moved = store_committed(image(1, 5));
    const int32_t back = store_committed(image(2, 7));
    const int32_t kept = store_committed(image(3, 9));
    for (const auto& [number, images] :
         std::vector<std::pair<int32_t, std::vector<std::vector<uint8_t>>>>{
             {moved, {image(1, 6)}},                  // 5 -> 6: the entry of 5 goes
             {back, {image(2, 8), image(2, 7, 1)}},   // 7 -> 8 -> 7: only 8 goes
             {kept, {image(3, 9, 1)}}}) {             // the key never changed
        // Each image is committed in a transaction of its own, so the versions pile up: the record
        // back ends with three of them, holding 7, 8 and 7.
        for (const auto& bytes : images) {
            TransactionRecord* changer = c_.start();
            ASSERT_EQ(modify(changer, number, bytes), IDXR_OK);
            c_.commit(changer);
        }
    }
    // The entries for 5, 6, 7, 8 and 9 must all be there before the collection, or their absence
    // later would prove nothing. At least is used because going back to 7 may or may not add a
    // second entry.
    ASSERT_GE(entries(id).size(), 5u);
    for (int32_t number : {moved, back, kept})
        c_.read_fresh(number);  // a reader nobody's snapshot holds back collects the old versions
    for (int32_t number : {moved, back, kept})
        EXPECT_EQ(c_.chain(number).size(), 1u) << number;
    IndexDescription description;
    ASSERT_EQ(BTX_lookup_description(context(), relation(), id, &description), IndexLookup::found);
    std::vector<std::pair<int32_t, int32_t>> found;
    // The outer loop follows the index, so found is in key order. For back, the oldest version's 7
    // is also the key of the version that stays; removing it with the old version would make the
    // record unreachable by index.
    for (const auto& [bytes, number] : keyed_entries(id))
        for (int32_t k : {5, 6, 7, 8, 9})
            if (const auto want = test::key_bytes(test::integer_key(description, {k}));
                bytes == std::string(want.begin(), want.end()))
                found.emplace_back(k, number);
    const std::vector<std::pair<int32_t, int32_t>> expected{{6, moved}, {7, back}, {9, kept}};
    EXPECT_EQ(found, expected);
}

// ---- keys of versions that undo takes away ----

TEST(IndexUndo, UndoneVersionsOfRecordsWithoutBlobsTakeTheirKeys) {
    struct Case {
        const char* name;
        std::function<void(Indexed&, int32_t)> change;  // of the record with key 5
        std::vector<int32_t> keys;                      // left in the index, in order
    };
    const Case cases[] = {
        {"a modify whose statement fails",
         [](Indexed& t, int32_t number) {
             TransactionRecord* writer = t.c_.start();
             {
                 test::Statement statement(t.context(), writer);
                 // The record is changed without its keys, which are then added by hand. A fetch
                 // now returns the new version, so the old image with 5 has to be built from its
                 // bytes.
                 t.c_.raw_modify(writer, number, image(1, 6));
                 RecordAccess current = t.c_.fetch(writer, number);
                 RecordAccess old_image = current;
                 old_image.record = t.c_.buffer(image(1, 5));
                 RelationBlock* failed = nullptr;
                 uint8_t id = 0;
                 EXPECT_EQ(IDXM_update_keys(t.context(), &old_image, &current, writer, &failed, &id), IDXR_OK);
             }  // left without done(): undone
             t.c_.commit(writer);
         },
         {5}},
        {"a modify of a transaction that rolls back",
         [](Indexed& t, int32_t number) {
             TransactionRecord* writer = t.c_.start();
             // Each modify finishes its own statement, leaving entries for 5, 6 and 7. The
             // rollback must then take both 6 and 7 away and keep the 5 of the committed version.
             EXPECT_EQ(t.modify(writer, number, image(1, 6)), IDXR_OK);
             EXPECT_EQ(t.modify(writer, number, image(1, 7)), IDXR_OK);
             t.c_.rollback(writer);
         },
         {5}},
        {"a record modified twice under one statement",
         [](Indexed& t, int32_t number) {
             TransactionRecord* writer = t.c_.start();
             test::Statement statement(t.context(), writer);
             // The second round fetches the version the first one wrote, so 6 is replaced by 7
             // within one statement. No version with 6 remains afterwards, while 5 stays in the
             // older committed version; the index is left with 5 and 7.
             for (int32_t k : {6, 7}) {
                 RecordAccess current = t.c_.fetch(writer, number);
                 RecordAccess old_image = current;
                 RecordAccess replacement;
                 replacement.relation = t.relation();
                 replacement.record = t.c_.buffer(image(1, k));
                 REC_modify(t.context(), &current, &replacement, writer);
                 RelationBlock* failed = nullptr;
                 uint8_t id = 0;
                 EXPECT_EQ(IDXM_update_keys(t.context(), &old_image, &replacement, writer, &failed, &id), IDXR_OK);
             }
             statement.done();
             t.c_.commit(writer);
         },
         {5, 7}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        IDXM_install_stale_key_removal();
        // Declared before the engine, so the engine is destroyed first, while the hook is still
        // installed.
        auto uninstall = make_scope_guard([] { REC_install_going_keys(nullptr); });
        Indexed t;
        const uint8_t id = t.make_index(1, 0);
        const int32_t number = t.store_committed(image(1, 5));
        c.change(t, number);
        IndexDescription description;
        ASSERT_EQ(BTX_lookup_description(t.context(), t.relation(), id, &description), IndexLookup::found);
        std::vector<int32_t> keys;
        for (const auto& [bytes, entry] : t.keyed_entries(id)) {  // the tree checker walks every page
            // Each entry must belong to the one record of the case; the inner loop then translates
            // its bytes back into the number they stand for.
            EXPECT_EQ(entry, number);
            for (int32_t k : {5, 6, 7})
                if (const auto want = test::key_bytes(test::integer_key(description, {k}));
                    bytes == std::string(want.begin(), want.end()))
                    keys.push_back(k);
        }
        EXPECT_EQ(keys, c.keys);
    }
}
