// undo_log_test.cpp: the undo log of savepoints with real records: a failed
// statement's changes disappear, rolling back to a savepoint keeps what
// came before it, images of the transaction's own versions, releases that
// hand numbers to the savepoint below, a request's own savepoint list, and
// a rollback reinstating a version that must be split on its page.

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "common/memory/scope_guard.h"
#include "engine/shared/base/engine_errors.h"
#include "engine/shared/base/engine_services.h"
#include "engine/shared/base/number_bitmap.h"
#include "engine/storage/changes/record_change.h"
#include "engine/storage/changes/savepoint_end.h"
#include "engine/storage/changes/transaction_end.h"
#include "engine/storage/changes/undo_log.h"
#include "engine/storage/index/index_maintenance.h"
#include "engine/storage/records/data_page.h"
#include "engine/storage/transactions/savepoint.h"
#include "engine/storage/transactions/transaction_inventory.h"
#include "engine/storage/versions/going_values.h"
#include "tests/engine/storage/changes/record_change_fixture.h"

using namespace Kolvane;
using Kolvane::test::ChangeHarness;
using Kolvane::test::pattern_image;
using Kolvane::test::Statement;

namespace {

std::vector<uint8_t> image(uint8_t seed) { return pattern_image(200, seed); }

UndoAction* only_action(Savepoint* savepoint) {
    EXPECT_NE(savepoint->actions, nullptr);
    if (savepoint->actions) {
        EXPECT_EQ(savepoint->actions->next, nullptr);
    }
    return savepoint->actions;
}

// The primary version's header as stored (nothing held), or nothing.
std::optional<RecordAccess> header_of(ChangeHarness& c, int32_t number) {
    RecordAccess rpb;
    rpb.relation = c.relation();
    rpb.number = number;
    if (!DPG_get_record(c.context(), &rpb, kPcacheLevelRead))
        return std::nullopt;
    PCACHE_release_page(c.context(), &rpb.window);
    rpb.window = PageWindow{};
    return rpb;
}

// Builds a chain of versions behind the record: each change committed by a
// transaction of its own while holder's snapshot keeps every version from
// being collected.  -> the image the last change left.
std::vector<uint8_t> grow_chain(ChangeHarness& c, int32_t number, int versions) {
    std::vector<uint8_t> last;
    for (int i = 0; i < versions; ++i) {
        TransactionRecord* writer = c.start();
        last = image(static_cast<uint8_t>(10 + i % 200));
        c.modify(writer, number, last);
        c.commit(writer);
    }
    return last;
}

// The reschedule point, counting the walks' quantum steps (each step
// reaches it: the quantum is set back to 1) and raising a cancel at the
// step numbered cancel_at (0: never).
int quantum_steps = 0;
int cancel_at = 0;
bool counting_reschedule(EngineContext* context, int16_t, bool raise) {
    context->quantum = 1;
    if (++quantum_steps == cancel_at && raise)
        ERRS_post_error(qel_cancelled);
    return false;
}

// Installs counting_reschedule for the scope, the services as they were
// afterwards.
class CountedSteps {
public:
    explicit CountedSteps(EngineContext* context, int cancel = 0) : saved_(ENGSVC_installed()), context_(context) {
        EngineServices services = saved_;
        services.reschedule_point = &counting_reschedule;
        ENGSVC_install(&services);
        quantum_steps = 0;
        cancel_at = cancel;
        context_->quantum = 1;
    }
    ~CountedSteps() {
        ENGSVC_install(&saved_);
        cancel_at = 0;
    }
    CountedSteps(const CountedSteps&) = delete;
    CountedSteps& operator=(const CountedSteps&) = delete;
    int steps() const { return quantum_steps; }

private:
    EngineServices saved_;
    EngineContext* context_;
};

// A going-keys routine that removes nothing: installed without the
// routine that tells kept keys, every going version's values must be
// judged against the whole chain.
void keep_every_key(EngineContext*, RelationBlock*, int32_t, StackNode*, StackNode*) {}

}  // namespace

TEST(UndoLog, FailedStatementLeavesNothingBehind) {
    ChangeHarness c;
    TransactionRecord* creator = c.start();
    const int32_t kept = c.store(creator, image(1));
    const int32_t doomed = c.store(creator, image(2));
    c.commit(creator);

    TransactionRecord* transaction = c.start();
    Savepoint* bottom = transaction->savepoints;
    ASSERT_NE(bottom, nullptr);
    int32_t stored = -1;
    {
        Statement statement(c.context(), transaction);
        stored = c.raw_store(transaction, image(3));
        c.raw_modify(transaction, kept, image(4));
        c.raw_erase(transaction, doomed);
        UndoAction* action = only_action(statement.savepoint());
        ASSERT_NE(action, nullptr);
        EXPECT_TRUE(BITMAP_contains(action->records, stored));
        EXPECT_TRUE(BITMAP_contains(action->records, kept));
        EXPECT_TRUE(BITMAP_contains(action->records, doomed));
        EXPECT_EQ(REC_undo_image_count(action), 0) << "first changes need no image";
        statement.fail();
    }
    EXPECT_EQ(transaction->savepoints, bottom);
    EXPECT_EQ(bottom->actions, nullptr) << "the savepoint below does not mention them";
    EXPECT_EQ(c.read(transaction, stored), std::nullopt);
    EXPECT_EQ(c.chain(stored).size(), 0u) << "the stored record is gone";
    EXPECT_EQ(c.read(transaction, kept), image(1));
    EXPECT_EQ(c.read(transaction, doomed), image(2));
    EXPECT_EQ(c.chain(kept).size(), 1u);
    EXPECT_EQ(c.chain(doomed).size(), 1u);
    c.commit(transaction);
    EXPECT_EQ(c.read_fresh(kept), image(1));
}

// A record changed by three statements, rolled back to a user savepoint set
// before the second: its data is that after the first.  Run for a record
// committed before and for one the transaction created itself.
TEST(UndoLog, RollbackToSavepointKeepsTheChangesBeforeIt) {
    for (const bool created_here : {false, true}) {
        SCOPED_TRACE(created_here ? "created by the transaction" : "committed before");
        ChangeHarness c;
        TransactionRecord* transaction = nullptr;
        int32_t number;
        if (created_here) {
            transaction = c.start();
            number = c.store(transaction, image(1));
        } else {
            number = c.store_committed(image(1));
            transaction = c.start();
        }
        c.modify(transaction, number, image(2));
        Savepoint* user = REC_start_savepoint(c.context(), transaction);
        user->flags |= SPF_USER;
        c.modify(transaction, number, image(3));
        c.modify(transaction, number, image(4));
        EXPECT_EQ(c.read(transaction, number), image(4));
        UndoAction* action = only_action(user);
        ASSERT_NE(action, nullptr);
        RecordBuffer* kept = REC_find_undo_image(action, number);
        ASSERT_NE(kept, nullptr) << "the own version's data before the savepoint";
        EXPECT_EQ(std::vector<uint8_t>(kept->data(), kept->data() + 200), image(2));

        ++user->verb_count;
        ASSERT_TRUE(REC_undo_savepoint(c.context(), transaction));
        EXPECT_EQ(c.read(transaction, number), image(2));
        EXPECT_EQ(c.chain(number).size(), created_here ? 1u : 2u);
        c.commit(transaction);
        EXPECT_EQ(c.read_fresh(number), image(2));
    }
}

// Images of the transaction's own versions: erasing its own version and
// storing then erasing in one statement.
TEST(UndoLog, OwnVersionsComeBackFromImages) {
    ChangeHarness c;
    TransactionRecord* transaction = c.start();
    const int32_t own = c.store(transaction, image(1));
    c.modify(transaction, own, image(2));
    const size_t own_chain = c.chain(own).size();
    int32_t brief = -1;
    {
        Statement statement(c.context(), transaction);
        c.raw_erase(transaction, own);
        brief = c.raw_store(transaction, image(5));
        c.raw_modify(transaction, brief, image(6));
        c.raw_erase(transaction, brief);
        UndoAction* action = only_action(statement.savepoint());
        ASSERT_NE(action, nullptr);
        RecordBuffer* erased = REC_find_undo_image(action, own);
        ASSERT_NE(erased, nullptr);
        EXPECT_EQ(erased->flags, IMG_SAME_TRANSACTION);
        EXPECT_EQ(erased->capacity, 0);
        RecordBuffer* twice = REC_find_undo_image(action, brief);
        ASSERT_NE(twice, nullptr);
        EXPECT_EQ(twice->flags, IMG_SAME_TRANSACTION | IMG_BACK_OUT_TWICE);
        EXPECT_EQ(c.read(transaction, own), std::nullopt);
        statement.fail();
    }
    EXPECT_EQ(c.read(transaction, own), image(2));
    EXPECT_EQ(c.chain(own).size(), own_chain);
    EXPECT_EQ(c.read(transaction, brief), std::nullopt);
    EXPECT_EQ(c.chain(brief).size(), 0u) << "both of its versions are gone";
    c.commit(transaction);
    EXPECT_EQ(c.read_fresh(own), image(2));
}

// Released statements hand their numbers and images down; the
// transaction-level undo at rollback then restores everything.
TEST(UndoLog, ReleasedChangesAreUndoneByTheRollback) {
    ChangeHarness c;
    const int32_t committed = c.store_committed(image(1));

    TransactionRecord* transaction = c.start();
    const int32_t created = c.store(transaction, image(2));
    c.modify(transaction, committed, image(3));
    c.modify(transaction, committed, image(4));
    c.erase(transaction, created);
    Savepoint* bottom = transaction->savepoints;
    UndoAction* action = only_action(bottom);
    ASSERT_NE(action, nullptr);
    EXPECT_TRUE(BITMAP_contains(action->records, created));
    EXPECT_TRUE(BITMAP_contains(action->records, committed));
    const int32_t number = transaction->number;
    c.rollback(transaction);
    EXPECT_EQ(TIP_read_state(c.context(), number), TS_COMMITTED) << "nothing of it remains";
    EXPECT_EQ(c.chain(created).size(), 0u);
    EXPECT_EQ(c.chain(committed).size(), 1u);
    EXPECT_EQ(c.read_fresh(committed), image(1));
}

TEST(UndoLog, SavepointListIsUndoneAndRenewed) {
    ChangeHarness c;
    const int32_t number = c.store_committed(image(1));

    TransactionRecord* transaction = c.start();
    Savepoint* bottom = transaction->savepoints;
    // A request's own savepoint, off the transaction's stack.
    Savepoint* own = REC_start_savepoint(c.context(), transaction);
    own->verb_count = 1;
    c.raw_modify(transaction, number, image(2));
    transaction->savepoints = own->next;
    own->next = nullptr;
    const int32_t own_number = own->number;
    Savepoint* list = own;
    REC_undo_savepoint_list(c.context(), transaction, &list);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->number, own_number);
    EXPECT_EQ(list->verb_count, 0);
    EXPECT_EQ(list->actions, nullptr);
    EXPECT_EQ(list->next, nullptr);
    EXPECT_EQ(transaction->savepoints, bottom);
    EXPECT_EQ(c.read(transaction, number), image(1));

    // The system transaction leaves a list as it is.
    Savepoint* kept = list;
    REC_undo_savepoint_list(c.context(), c.db()->system_transaction, &list);
    EXPECT_EQ(list, kept);
    c.commit(transaction);
}

// A rollback that brings back a committed version kept whole on another
// page, when the primary's page has filled up meanwhile: the version is
// split in place, and its head must point at the version behind the one it
// reinstates, not at the back version the undo then deletes.
TEST(UndoLog, RollbackReinstatesAVersionThatNoLongerFitsItsPage) {
    ChangeHarness c;
    const std::vector<uint8_t> committed = Kolvane::test::literal_bytes(200, 1);
    const std::vector<uint8_t> small(200, 0);  // compresses to a few bytes
    TransactionRecord* creator = c.start();
    const int32_t number = c.store(creator, committed);
    const int32_t page = header_of(c, number)->page;
    std::vector<int32_t> neighbours;
    for (;;) {  // fill the page: the back version must go elsewhere
        const int32_t stored = c.store(creator, small);
        if (header_of(c, stored)->page != page)
            break;
        neighbours.push_back(stored);
    }
    c.commit(creator);
    ASSERT_GE(neighbours.size(), 3u);

    TransactionRecord* transaction = c.start();
    c.erase(transaction, number);
    const auto stub = header_of(c, number);
    ASSERT_TRUE(stub && (stub->flags & RECF_DELETED));
    ASSERT_NE(stub->back_page, page) << "the whole back version is on another page";
    // Neighbours growing in place take the room the deleted stub left.
    for (size_t i = 0; i < 3; ++i)
        c.modify(transaction, neighbours[i], Kolvane::test::literal_bytes(200, static_cast<uint8_t>(10 + i)));
    c.rollback(transaction);

    const auto restored = header_of(c, number);
    ASSERT_TRUE(restored);
    EXPECT_TRUE(restored->flags & RECF_CONTINUED) << "the reinstated version is split on its full page";
    EXPECT_EQ(restored->back_page, 0) << "the version reinstated had no back version";
    EXPECT_EQ(c.chain(number).size(), 1u);
    EXPECT_EQ(c.read_fresh(number), committed);
    for (const int32_t neighbour : neighbours)
        EXPECT_EQ(c.read_fresh(neighbour), small);
}

// Undoing a failed change of a record whose chain is long (an old snapshot
// holds back collection) reads the versions the undo needs, not the chain:
// the version reinstated keeps every key and blob of the one backed out,
// so the walk for the staying values stops there.  The steps counted are
// the same for a short chain and a long one, with or without the index
// level's routines.
TEST(UndoLog, UndoOfAChangeCostsTheSameWhateverTheChainBehindIt) {
    for (const bool index_level : {false, true}) {
        SCOPED_TRACE(index_level ? "index level installed" : "no index level");
        std::vector<int> steps;
        for (const int versions : {5, 120}) {
            SCOPED_TRACE(std::to_string(versions) + " versions");
            ChangeHarness c;
            if (index_level)
                IDXM_install_stale_key_removal();
            auto uninstall = make_scope_guard([] {
                REC_install_going_keys(nullptr);
                REC_install_kept_keys(nullptr);
            });
            const int32_t number = c.store_committed(image(1));
            TransactionRecord* holder = c.start({}, true);
            const std::vector<uint8_t> last = grow_chain(c, number, versions);
            const size_t chain = c.chain(number).size();
            ASSERT_EQ(chain, static_cast<size_t>(versions) + 1) << "nothing was collected";

            TransactionRecord* transaction = c.start();
            {
                Statement statement(c.context(), transaction);
                c.raw_modify(transaction, number, image(250));
                CountedSteps counted(c.context());
                statement.fail();
                steps.push_back(counted.steps());
            }
            EXPECT_EQ(c.read(transaction, number), last);
            EXPECT_EQ(c.chain(number).size(), chain);
            c.commit(transaction);
            c.commit(holder);
        }
        EXPECT_EQ(steps[0], steps[1]) << "the undo walked the chain";
        EXPECT_LE(steps[1], 3);
    }
}

// A stop (cancel, shutdown) raised at the reschedule point while an undo
// walks a long chain ends the undo there: the statement fails with it, the
// transaction can only end dead, readers still see the committed record and
// nothing is bugchecked.
TEST(UndoLog, CancelWhileUndoingStopsTheUndoAndTheTransactionEndsDead) {
    ChangeHarness c;
    REC_install_going_keys(&keep_every_key);  // the walk must read every version
    auto uninstall = make_scope_guard([] { REC_install_going_keys(nullptr); });
    const int32_t number = c.store_committed(image(1));
    TransactionRecord* holder = c.start({}, true);
    const std::vector<uint8_t> last = grow_chain(c, number, 150);

    TransactionRecord* transaction = c.start();
    const int32_t id = transaction->number;
    int steps = 0;
    {
        Statement statement(c.context(), transaction);
        c.raw_modify(transaction, number, image(250));
        CountedSteps counted(c.context(), 5);
        EXPECT_EQ(c.error_of([&] { statement.fail(); }), qel_cancelled);
        steps = counted.steps();
    }
    EXPECT_EQ(steps, 5) << "the walk went on after the stop";
    EXPECT_FALSE(ERRS_database_bugchecked(c.db()));
    c.rollback(transaction);
    EXPECT_EQ(TIP_read_state(c.context(), id), TS_DEAD);
    EXPECT_EQ(c.read_fresh(number), last);
    c.commit(holder);
    EXPECT_EQ(c.read_fresh(number), last);
}

// A savepoint under which nothing changed, released or undone, leaves the
// savepoint below (the transaction's own, or a user's) and its changes as
// they were and goes back to the free list; a rollback then still takes
// every change back.
TEST(UndoLog, ASavepointWithNoChangesLeavesWhatIsBelowItAsItWas) {
    struct Case {
        const char* name;
        int16_t verb_count;
        bool user_below;
    };
    const Case cases[] = {
        {"released over the transaction's savepoint", 0, false},
        {"undone over the transaction's savepoint", 1, false},
        {"released over a user's savepoint", 0, true},
        {"undone over a user's savepoint", 1, true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Kolvane::test::ChangeHarness c;
        TransactionRecord* transaction = c.start();
        RelationBlock* first = c.make_relation(300);
        const int32_t before = c.store(transaction, Kolvane::test::pattern_image(200, 1), first);
        if (k.user_below)
            REC_start_savepoint(c.context(), transaction)->flags |= SPF_USER;
        const int32_t number = c.store(transaction, Kolvane::test::pattern_image(200, 2), first);
        Savepoint* below = transaction->savepoints;
        ASSERT_NE(below, nullptr);
        ASSERT_EQ(bool(below->flags & SPF_TRANSACTION), !k.user_below);
        const UndoAction* actions = below->actions;
        ASSERT_NE(actions, nullptr);
        const int32_t measure = REC_transaction_budget(transaction, kRecSavepointBudgetLimit);

        Savepoint* empty = REC_start_savepoint(c.context(), transaction);
        empty->verb_count = k.verb_count;
        EXPECT_TRUE(REC_undo_savepoint(c.context(), transaction));
        EXPECT_EQ(empty->verb_count, 0);
        EXPECT_EQ(transaction->savepoints, below);
        EXPECT_EQ(below->actions, actions);
        EXPECT_EQ(REC_transaction_budget(transaction, kRecSavepointBudgetLimit), measure);
        EXPECT_EQ(REC_start_savepoint(c.context(), transaction), empty) << "reused from the free list";
        EXPECT_TRUE(REC_undo_savepoint(c.context(), transaction));

        const int32_t own = transaction->number;
        c.rollback(transaction);
        EXPECT_EQ(TIP_read_state(c.context(), own), TS_COMMITTED);
        EXPECT_EQ(c.read_fresh(before, first), std::nullopt);
        EXPECT_EQ(c.read_fresh(number, first), std::nullopt);
    }
}
