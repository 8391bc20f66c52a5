// engine_lock_test.cpp: engine locks over a real lock table: denials, owners
// and their ids, lock manager failures, conversions, data, compatible groups,
// blocking routines; without the entry layer, in-process waits are refused.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>

#include "common/threads/scheduler.h"
#include "engine/shared/base/engine_errors.h"
#include "engine/shared/base/engine_lock.h"
#include "engine/shared/base/engine_services.h"
#include "platform/thread.h"
#include "platform/token.h"
#include "tests/common/threads/thread_fixture.h"
#include "tests/engine/shared/base/engine_lock_fixture.h"

using namespace Kolvane;
using namespace Kolvane::test;

namespace {

// Pairs a wait argument with the code that a refused take must leave for it: 0 gives
// qel_lock_conflict, -1 gives qel_lock_timeout.
struct Denial {
    int16_t wait;
    QEL_STATUS code;
};

// One database record holds the lock exclusively while the other asks for a protected read and is
// refused twice. The refused block must come back with request, logical and physical level all
// zero, because the same block is taken again at the end as if it had never been used.
TEST(EngineLock, RefusedTakeLeavesTheCodeAndClearsTheBlock) {
    LockRoot root;
    // Page-buffer locks belong to the database: two database records stand
    // for two owners of the same lock.
    LockDatabase first(1), second(1);
    first.register_owners();
    second.register_owners();
    EngineLock* held = first.lock(LKT_PAGE_BUFFER, 5);
    EngineLock* wanted = second.lock(LKT_PAGE_BUFFER, 5);
    {
        // Calls to the lock functions run under a context of the block's own database, so the
        // holder's scope is closed before the second database's scope opens.
        ContextScope scope(first.db(), first.att(0));
        ASSERT_TRUE(LCK_take(scope.get(), held, LOCK_MODE_EXCLUSIVE, 0));
        EXPECT_NE(held->request_id, 0);
        EXPECT_EQ(held->logical, LOCK_MODE_EXCLUSIVE);
        EXPECT_EQ(held->physical, LOCK_MODE_EXCLUSIVE);
        // The block keeps the address of the database's owner handle, not the handle's value.
        EXPECT_EQ(held->owner_handle, &first.db()->lock_owner);
    }
    // The same block goes through both rounds. The second round is a fair start only because the
    // first refusal left the block empty.
    for (const Denial& denial : {Denial{0, qel_lock_conflict}, Denial{-1, qel_lock_timeout}}) {
        SCOPED_TRACE(denial.wait);
        ContextScope scope(second.db(), second.att(0));
        EXPECT_FALSE(LCK_take(scope.get(), wanted, LOCK_MODE_PROTECTED_READ, denial.wait));
        // A denial fills the status vector with one code and nothing more: the marker in slot 0,
        // the code in slot 1, the end marker in slot 2.
        EXPECT_EQ(scope.status[0], STATUS_ARG_CODE);
        EXPECT_EQ(scope.status[1], denial.code);
        EXPECT_EQ(scope.status[2], STATUS_ARG_END);
        EXPECT_EQ(wanted->request_id, 0);
        EXPECT_EQ(wanted->logical, 0);
        EXPECT_EQ(wanted->physical, 0);
        EXPECT_EQ(second.db()->flags & DBB_bugchecked, 0u) << "a denial is no failure";
    }
    {
        ContextScope scope(first.db(), first.att(0));
        LCK_drop(scope.get(), held);
        EXPECT_EQ(held->request_id, 0);
    }
    // With the exclusive holder gone, the block that was refused twice is granted at the same
    // level, without any preparation in between.
    ContextScope scope(second.db(), second.att(0));
    EXPECT_TRUE(LCK_take(scope.get(), wanted, LOCK_MODE_PROTECTED_READ, 0));
    LCK_drop(scope.get(), wanted);
}

// The lock type alone selects the owner: the handle returned is the address of a field in either
// the attachment or the database record. No owners need registering first, since addresses are
// compared and not handle values.
TEST(EngineLock, OwnerHandleFollowsTheLockType) {
    LockRoot root;
    LockDatabase database(1);
    ContextScope scope(database.db(), database.att(0));
    // Both ends are included, so a type added to the range is tested here too and counts as
    // database owned until it is put in the list below.
    for (int32_t type = LKT_first; type <= LKT_last; ++type) {
        SCOPED_TRACE(type);
        // The types whose locks belong to the attachment, by number. Type 2 must yield the
        // attachment's handle, type 3 the database's. LKT_TRANSACTION is one of the attachment
        // types, as the check after the loop relies on.
        const bool attachment = type == 2 || type == 4 || type == 7 || type == 9 || type == 10 || type == 14 ||
                                type == 17;
        EXPECT_EQ(LCK_get_owner_handle(scope.get(), type),
                  attachment ? &database.att(0)->lock_owner : &database.db()->lock_owner);
    }
    // A null context is the thread's own.
    EXPECT_EQ(LCK_get_owner_handle(nullptr, LKT_TRANSACTION), &database.att(0)->lock_owner);
}

// Wrong type numbers and owner kinds are reported as qel_db_corrupt with a text naming the
// function, in the status vector and in the log. Unlike a lock manager failure, they leave the
// bugcheck flag alone.
TEST(EngineLock, InterfaceMisuseIsAFatalInterfaceError) {
    LockRoot root;
    LockDatabase database(1);
    ContextScope scope(database.db(), database.att(0));
    // The call is kept as a function object so that it runs, and throws, inside thrown_code and
    // not while the table is being built.
    struct Case {
        std::function<void()> call;
        const char* text;
    };
    // The numbers 0 and 18 lie just outside the accepted lock types. The owner kinds 4 and 0 do
    // the same for LCK_init and LCK_fini.
    const Case cases[] = {
        {[&] { LCK_get_owner_handle(scope.get(), 0); }, "Invalid lock type in LCK_get_owner_handle ()"},
        {[&] { LCK_get_owner_handle(scope.get(), 18); }, "Invalid lock type in LCK_get_owner_handle ()"},
        {[&] { LCK_init(scope.get(), 4); }, "Invalid lock owner type in LCK_init ()"},
        {[&] { LCK_fini(scope.get(), 0); }, "Invalid lock owner type in LCK_fini ()"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // Without this, the checks on the vector could be met by what the previous case left
        // there.
        scope.clear_status();
        EXPECT_EQ(thrown_code(c.call), qel_db_corrupt);
        EXPECT_EQ(scope.status[1], qel_db_corrupt);
        // The string marker stands in slot 2 and the pointer to the text in slot 3, carried as a
        // status value, hence the cast back to a character pointer.
        ASSERT_EQ(scope.status[2], STATUS_ARG_STRING);
        EXPECT_STREQ(reinterpret_cast<const char*>(scope.status[3]), c.text);
        EXPECT_NE(root.config().log().find(std::string("Fatal lock interface error: ") + c.text), std::string::npos);
    }
    EXPECT_EQ(database.db()->flags & DBB_bugchecked, 0u);
}

// Registers process, database and attachment owners in one lock table and reads their blocks back.
// It covers the choice of ids, a clash between two attachments numbered 7, the registration count
// and the reuse of an id once its owner is gone.
TEST(EngineLock, OwnersAreRegisteredUnderThirtyTwoBitIds) {
    LockRoot root;
    // Two databases whose attachments carry the same ids, as attachments of
    // different databases may.
    LockDatabase one(2, 7), two(1, 7);
    one.register_owners();
    two.register_owners();
    {
        // The process owner belongs to no attachment, so a context without one is enough.
        ContextScope scope(one.db(), nullptr);
        LCK_init(scope.get(), kLckOwnerProcess);
    }
    // The handle in the record leads to the owner's block in the table, so what was stored there
    // can be compared with the record.
    EXPECT_EQ(owner_block(one.db()->lock_owner)->own_owner_type, LOCK_OWNER_DATABASE);
    EXPECT_EQ(owner_block(one.db()->lock_owner)->own_owner_id, one.db()->lock_owner_id);
    // Both databases register the same kind of owner in the same table, so the ids have to tell
    // them apart.
    EXPECT_NE(one.db()->lock_owner_id, two.db()->lock_owner_id);
    EXPECT_GT(one.db()->lock_owner_id, 0);
    EXPECT_NE(one.db()->flags & DBB_owner_registered, 0u);

    // The attachments were numbered from 7, so the two of the first database are 7 and 8 and keep
    // these numbers as owner ids.
    EXPECT_EQ(owner_block(one.att(0)->lock_owner)->own_owner_type, LOCK_OWNER_ATTACHMENT);
    EXPECT_EQ(owner_block(one.att(0)->lock_owner)->own_owner_id, 7);
    EXPECT_EQ(owner_block(one.att(1)->lock_owner)->own_owner_id, 8);
    // The second attachment 7 of this process gets a spare id instead of
    // purging the first one's registration.
    const int32_t spare = owner_block(two.att(0)->lock_owner)->own_owner_id;
    // Spare ids start at kLckSpareOwnerIds, and the record remembers the id really used, not the
    // attachment's own number.
    EXPECT_GE(spare, kLckSpareOwnerIds);
    EXPECT_EQ(two.att(0)->lock_owner_id, spare);
    EXPECT_EQ(owner_block(one.att(0)->lock_owner)->own_type, LOCK_TYPE_OWNER) << "the first registration lives";
    EXPECT_NE(one.att(0)->lock_owner, two.att(0)->lock_owner);

    // The process owner: the process id.
    int process_owners = 0;
    // Links in the table are offsets from its base, not pointers. The queue's head sits inside the
    // header, so its own offset marks the end of the walk.
    const uint32_t head = offsetof(LockHeader, lhb_owners);
    for (uint32_t link = LOCK_at<OffsetQueue>(table_base(), head)->srq_forward; link != head;
         link = LOCK_at<OffsetQueue>(table_base(), link)->srq_forward) {
        // A link leads to the queue field inside an owner block, so the field's offset is taken
        // off again to reach the start of the block.
        const LockOwner* owner = LOCK_member<LockOwner>(table_base(), link, offsetof(LockOwner, own_lhb_owners));
        if (owner->own_owner_type == LOCK_OWNER_PROCESS) {
            ++process_owners;
            EXPECT_EQ(owner->own_owner_id, static_cast<int32_t>(::getpid()));
        }
    }
    // Two databases in one process still share a single process owner.
    EXPECT_EQ(process_owners, 1);

    // A second registration counts up; the owner goes with the last release,
    // and its id is free again.
    {
        ContextScope scope(one.db(), one.att(0));
        const int32_t handle = one.att(0)->lock_owner;
        // register_owners already counted one, so this makes two. The first LCK_fini brings the
        // count to one and leaves the handle as it was; the second brings it to zero and clears
        // handle, id and flag.
        LCK_init(scope.get(), kLckOwnerAttachment);
        EXPECT_EQ(one.att(0)->lock_owner, handle);
        LCK_fini(scope.get(), kLckOwnerAttachment);
        EXPECT_EQ(one.att(0)->lock_owner, handle);
        LCK_fini(scope.get(), kLckOwnerAttachment);
        EXPECT_EQ(one.att(0)->lock_owner, 0);
        EXPECT_EQ(one.att(0)->lock_owner_id, 0);
        EXPECT_EQ(one.att(0)->flags & ATT_owner_registered, 0u);
    }
    {
        ContextScope scope(two.db(), two.att(0));
        // This attachment holds the spare id, so it must let go of that registration and register
        // anew to ask for 7 again. It gets 7 only because the other attachment 7 was released just
        // above.
        LCK_fini(scope.get(), kLckOwnerAttachment);
        LCK_init(scope.get(), kLckOwnerAttachment);
        EXPECT_EQ(owner_block(two.att(0)->lock_owner)->own_owner_id, 7) << "id 7 is free again";
    }
    ContextScope scope(one.db(), nullptr);
    // Matches the LCK_init of the process owner at the start of the test.
    LCK_fini(scope.get(), kLckOwnerProcess);
}

// An error inside the lock manager, as opposed to a denial, throws qel_lockmanerr and sets the
// bugcheck flag. It is provoked twice: by a conversion with a wrong request id and by a take under
// a wrong parent.
TEST(EngineLock, LockManagerFailureMarksTheDatabaseBugchecked) {
    LockRoot root;
    LockDatabase database(1);
    database.register_owners();
    ContextScope scope(database.db(), database.att(0));
    EngineLock* lock = database.lock(LKT_RELATION, 42);
    ASSERT_TRUE(LCK_take(scope.get(), lock, LOCK_MODE_SHARED_READ, 0));
    // The genuine id is kept aside, since the block needs it again to be dropped at the end.
    const int32_t real = lock->request_id;

    // A request id that is no request of the table.
    lock->request_id = 8;
    EXPECT_EQ(thrown_code([&] { LCK_set_level(scope.get(), lock, LOCK_MODE_EXCLUSIVE, 0); }), qel_lockmanerr);
    EXPECT_NE(database.db()->flags & DBB_bugchecked, 0u);
    EXPECT_EQ(scope.status[1], qel_lockmanerr);
    // The lock manager's own message follows the main code as a qel_random argument: that code in
    // slot 3, the string marker in slot 4, the text in slot 5.
    EXPECT_EQ(scope.status[3], qel_random);
    ASSERT_EQ(scope.status[4], STATUS_ARG_STRING);
    const char* text = reinterpret_cast<const char*>(scope.status[5]);
    EXPECT_STREQ(text, "invalid lock id (8)");
    // The vector holds only a pointer, so the attachment keeps a copy of the text that the pointer
    // refers to.
    EXPECT_TRUE(database.att(0)->status_strings.contains(text)) << "the text outlives the lock manager's own";
    EXPECT_NE(root.config().log().find("invalid lock id (8)"), std::string::npos);
    EXPECT_EQ(lock->logical, LOCK_MODE_SHARED_READ) << "a failed conversion keeps what the block held";

    // The same through a take whose parent is no lock of the table.
    database.db()->flags &= ~DBB_bugchecked;
    // This block was never taken. It only carries an impossible request id for the child to refer
    // to.
    EngineLock parent;
    parent.request_id = -1;
    EngineLock* child = database.lock(LKT_RELATION, 43, &parent);
    EXPECT_EQ(thrown_code([&] { LCK_take(scope.get(), child, LOCK_MODE_SHARED_READ, 0); }), qel_lockmanerr);
    EXPECT_NE(database.db()->flags & DBB_bugchecked, 0u);
    // The failed take leaves the child without a request, so there is nothing to drop for it.
    EXPECT_EQ(child->request_id, 0);

    // The request itself was untouched by the failed conversion. With its id back in the block the
    // drop finds it; with 8 there the id would still be invalid.
    lock->request_id = real;
    LCK_drop(scope.get(), lock);
}

// Two attachments, each its own owner, use the same transaction lock. The test follows one request
// through raising, lowering, a refused raise and LCK_step_down, whose result depends on whether
// somebody waits.
TEST(EngineLock, ConversionsAndDowngrades) {
    LockRoot root;
    LockDatabase database(2);
    database.register_owners();
    EngineLock* mine = database.lock(LKT_TRANSACTION, 9);
    EngineLock* theirs = database.lock(LKT_TRANSACTION, 9);
    ContextScope a(database.db(), database.att(0));
    ASSERT_TRUE(LCK_take(a.get(), mine, LOCK_MODE_SHARED_READ, 0));
    // The request id is the measure for the whole test: conversions that succeed and conversions
    // that are refused must both leave it unchanged.
    const int32_t request = mine->request_id;
    ASSERT_TRUE(LCK_set_level(a.get(), mine, LOCK_MODE_EXCLUSIVE, 0));
    EXPECT_EQ(mine->request_id, request) << "a conversion keeps the request";
    EXPECT_EQ(request_block(request)->lrq_state, LOCK_MODE_EXCLUSIVE);
    {
        ContextScope b(database.db(), database.att(1));
        // Exclusive excludes even a shared read, and with wait 0 the answer is an immediate
        // conflict.
        EXPECT_FALSE(LCK_take(b.get(), theirs, LOCK_MODE_SHARED_READ, 0));
        EXPECT_EQ(b.status[1], qel_lock_conflict);
    }
    ASSERT_TRUE(LCK_set_level(a.get(), mine, LOCK_MODE_PROTECTED_READ, 0));
    EXPECT_EQ(mine->physical, LOCK_MODE_PROTECTED_READ);
    {
        ContextScope b(database.db(), database.att(1));
        // Protected read and shared read go together, so after the downgrade the take refused
        // before is granted.
        ASSERT_TRUE(LCK_take(b.get(), theirs, LOCK_MODE_SHARED_READ, 0));
    }
    // Up again past the other holder: refused, the level held stays.
    EXPECT_FALSE(LCK_set_level(a.get(), mine, LOCK_MODE_EXCLUSIVE, 0));
    EXPECT_EQ(a.status[1], qel_lock_conflict);
    EXPECT_EQ(mine->physical, LOCK_MODE_PROTECTED_READ);
    EXPECT_EQ(mine->request_id, request);
    EXPECT_EQ(request_block(request)->lrq_state, LOCK_MODE_PROTECTED_READ);

    // Nobody waits: stepping down keeps what is held.
    EXPECT_TRUE(LCK_step_down(a.get(), mine));
    // Stepping down with no waiter reports success and changes neither level, although another
    // attachment holds the lock at the same time.
    EXPECT_EQ(mine->physical, LOCK_MODE_PROTECTED_READ);
    EXPECT_EQ(mine->logical, LOCK_MODE_PROTECTED_READ);

    // A waiter for exclusive: stepping down gives the lock up for it.
    std::atomic<int> result{-1};
    // Filled by the waiter thread and printed when the take fails, so that the cause is visible.
    std::atomic<QEL_STATUS> code{0};
    {
        ContextScope b(database.db(), database.att(1));
        // The block has to be empty before the waiter thread takes it anew, this time for
        // exclusive.
        LCK_drop(b.get(), theirs);
    }
    // Read before the thread starts. Taken afterwards, the value might already include the waiter,
    // and the loop below would wait for a rise that never comes.
    const uint32_t waits = header_word(&LockHeader::lhb_waits);
    auto waiter = ko_test::spawn_void([&] {
        ContextScope b(database.db(), database.att(1));
        // A negative wait is limited in time, so if the lock were never given up the take would
        // end with a timeout and the thread would still finish.
        result = LCK_take(b.get(), theirs, LOCK_MODE_EXCLUSIVE, -10) ? 1 : 0;
        code = b.status[1];
    });
    ASSERT_TRUE(waiter);
    // The waiter must be counted in the table before the step down. If it came too early,
    // LCK_step_down would find nobody waiting and keep the lock, as it did just above.
    ASSERT_TRUE(eventually([&] { return header_word(&LockHeader::lhb_waits) > waits; }));
    // Any value other than zero will do: it makes the later check for zero show that giving up the
    // lock clears the data too.
    mine->data = 77;
    EXPECT_TRUE(LCK_step_down(a.get(), mine));
    EXPECT_EQ(mine->request_id, 0);
    EXPECT_EQ(mine->physical, 0);
    EXPECT_EQ(mine->logical, 0);
    EXPECT_EQ(mine->data, 0);
    // The thread has to be finished before its result is read and before this thread uses the same
    // block to drop the lock.
    ASSERT_TRUE(Kolvane::plat::wait_thread(waiter, 15000));
    EXPECT_EQ(result.load(), 1) << code.load();
    ContextScope b(database.db(), database.att(1));
    LCK_drop(b.get(), theirs);
}

// While the database's locks are not real, the shared forms record the wanted level in the block
// and go no further. Once DBB_state_locks_real is set, LCK_ensure_level turns the record into a
// request, and the same calls reach the lock manager.
TEST(EngineLock, LevelsRecordedWhileLocksAreNotReal) {
    LockRoot root;
    LockDatabase database(1);
    database.register_owners();
    ContextScope scope(database.db(), database.att(0));
    EngineLock* lock = database.lock(LKT_RELATION_EXISTENCE, 3);
    // The table's count of enqueues shows whether the lock manager was asked, which the return
    // values alone cannot tell.
    const uint32_t enqueues = header_word(&LockHeader::lhb_enqs);
    EXPECT_TRUE(LCK_take_if_shared(scope.get(), lock, LOCK_MODE_PROTECTED_READ, 1));
    EXPECT_TRUE(LCK_set_level_if_shared(scope.get(), lock, LOCK_MODE_SHARED_READ));
    // Only the logical level moves, here from protected read down to shared read. A physical level
    // and request id of zero mean that the table knows nothing of it.
    EXPECT_EQ(lock->logical, LOCK_MODE_SHARED_READ);
    EXPECT_EQ(lock->physical, 0);
    EXPECT_EQ(lock->request_id, 0);
    EXPECT_EQ(header_word(&LockHeader::lhb_enqs), enqueues) << "the lock manager is not asked";

    // Another process asked for the database: the recorded level is taken.
    database.db()->state |= DBB_state_locks_real;
    // Logical is shared read and physical is zero, so the level is missing and a real take
    // follows. It asks for the last level recorded, not for the protected read of the first call.
    LCK_ensure_level(scope.get(), lock);
    EXPECT_NE(lock->request_id, 0);
    EXPECT_EQ(lock->physical, LOCK_MODE_SHARED_READ);
    EXPECT_EQ(request_block(lock->request_id)->lrq_state, LOCK_MODE_SHARED_READ);
    // Logical and physical agree: nothing to do.
    const uint32_t after = header_word(&LockHeader::lhb_enqs);
    LCK_ensure_level(scope.get(), lock);
    EXPECT_EQ(header_word(&LockHeader::lhb_enqs), after);
    // Locks are real now: the shared forms go to the lock manager.
    EXPECT_TRUE(LCK_set_level_if_shared(scope.get(), lock, LOCK_MODE_PROTECTED_READ));
    // The level is read from the request in the table, which proves a conversion there and not
    // just a new value in the block.
    EXPECT_EQ(request_block(lock->request_id)->lrq_state, LOCK_MODE_PROTECTED_READ);
    LCK_drop(scope.get(), lock);
}

// Values stored with child locks can be read one at a time or gathered over the children of one
// parent and one lock type.
TEST(EngineLock, DataThroughTheParent) {
    LockRoot root;
    LockDatabase database(1);
    database.register_owners();
    ContextScope scope(database.db(), database.att(0));
    // The database lock: a 12-byte file id as its key.
    EngineLock* parent = LCK_allocate(database.pool(), LKT_DATABASE, 12);
    std::memcpy(parent->key(), "file-id-0123", 12);
    parent->database = database.db();
    // The parent comes first: children refer to its request, and a take under a parent that is no
    // lock of the table fails.
    ASSERT_TRUE(LCK_take(scope.get(), parent, LOCK_MODE_SHARED_WRITE, 0));
    EXPECT_EQ(std::memcmp(parent->key(), "file-id-0123", 12), 0);

    EngineLock* children[3];
    // The sum is 61, so the average over three is 20.33 and comes back as 20, cut to a whole
    // number. The largest is 31.
    const int32_t data[3] = {10, 20, 31};
    for (int i = 0; i < 3; ++i) {
        children[i] = database.lock(LKT_INDEX_EXISTENCE, 1000 + i, parent);
        ASSERT_TRUE(LCK_take(scope.get(), children[i], LOCK_MODE_SHARED_READ, 0));
        // Data belongs to a lock that is held, so each child is taken before its value is stored;
        // the block keeps a copy.
        LCK_put_data(children[i], data[i]);
        EXPECT_EQ(children[i]->data, data[i]);
    }
    EXPECT_EQ(LCK_query_series(parent, LKT_INDEX_EXISTENCE, LOCK_AGGREGATE_AVERAGE), 20);
    EXPECT_EQ(LCK_query_series(parent, LKT_INDEX_EXISTENCE, LOCK_AGGREGATE_MAX), 31);
    // Peeking needs no hold of the lock itself.
    EngineLock* peek = database.lock(LKT_INDEX_EXISTENCE, 1001, parent);
    // Key 1001 is the second child, which stored 20. The lock is found by parent, type and key,
    // and the peeking block stays without a request.
    EXPECT_EQ(LCK_peek_data(peek), 20);
    EXPECT_EQ(peek->request_id, 0);
    for (EngineLock* child : children)
        LCK_drop(scope.get(), child);
    // With the children dropped, no lock of this type is left under the parent, and the series
    // counts none.
    EXPECT_EQ(LCK_query_series(parent, LKT_INDEX_EXISTENCE, LOCK_AGGREGATE_COUNT), 0);
    LCK_drop(scope.get(), parent);
}

// ---- compatible groups ----

struct GiveWay {
    // The block to drop. It has to be set before the routine can be called, since the routine
    // reads database and attachment from it.
    EngineLock* lock = nullptr;
    // Counts the calls, so a test can tell a routine that ran once from one that ran twice or not
    // at all.
    int calls = 0;
};

// A blocking routine that drops its lock, as metadata blocks do, in a
// context of the lock's own database and attachment.
int drop_when_asked(void* argument) {
    // The argument is what the lock block carries in its object field; the tests store the address
    // of a GiveWay there.
    auto* give_way = static_cast<GiveWay*>(argument);
    ++give_way->calls;
    ContextScope scope(give_way->lock->database, give_way->lock->attachment);
    LCK_drop(scope.get(), give_way->lock);
    return 0;
}

// Sets up one database with one attachment and a parent lock held for the whole test. The tests
// then create blocks with compatibility owners, which makes them share one request of the lock
// manager where their owners agree.
class EngineLockGroups : public testing::Test {
protected:
    // The owners must be registered before the parent can be taken, and the parent must be held
    // before members are taken under it.
    void SetUp() override {
        database_.register_owners();
        scope_ = std::make_unique<ContextScope>(database_.db(), database_.att(0));
        parent_ = database_.lock(LKT_DATABASE, 1);
        ASSERT_TRUE(LCK_take(scope_->get(), parent_, LOCK_MODE_SHARED_WRITE, 0));
    }
    // Dropping the parent needs a live context, so the scope ends after it.
    void TearDown() override {
        LCK_drop(scope_->get(), parent_);
        scope_.reset();
    }

    // Blocks made with the default key name the same lock, so they differ only in their
    // compatibility owners. A second owner left null is open and agrees with any other.
    EngineLock* member(void* owner, void* owner2 = nullptr, int32_t key = 77) {
        EngineLock* lock = database_.lock(LKT_RELATION, key, parent_);
        lock->compatible_owner = owner;
        lock->compatible_owner2 = owner2;
        return lock;
    }
    EngineContext* context() { return scope_->get(); }
    // The parent is not counted under this owner, so owner_requests is 0 once the members are gone
    // although the parent is still held.
    int32_t owner() { return database_.att(0)->lock_owner; }

    // Declared first and therefore destroyed last: the database and the context are gone before
    // the root is.
    LockRoot root_;
    LockDatabase database_{1};
    std::unique_ptr<ContextScope> scope_;
    EngineLock* parent_ = nullptr;
    // Used for their addresses alone, as two distinct compatibility owners; the values are never
    // read.
    int transaction_ = 0, other_transaction_ = 0;
};

// Two compatible blocks cost one enqueue and one dequeue between them. The group is known by one
// of its blocks, and that role has to pass on when this block leaves before the others.
TEST_F(EngineLockGroups, CompatibleBlocksShareOneRequestUntilTheLastGoes) {
    // Both the tokens and the two counters are read after the parent was taken, so the differences
    // below come from the members alone.
    const uint32_t tokens = Kolvane::plat::token_count();
    const uint32_t enqueues = header_word(&LockHeader::lhb_enqs);
    const uint32_t dequeues = header_word(&LockHeader::lhb_deqs);
    EngineLock* first = member(&transaction_);
    EngineLock* second = member(&transaction_);
    ASSERT_TRUE(LCK_take(context(), first, LOCK_MODE_EXCLUSIVE, 0));
    ASSERT_TRUE(LCK_take(context(), second, LOCK_MODE_EXCLUSIVE, 0));
    EXPECT_EQ(second->request_id, first->request_id);
    EXPECT_EQ(header_word(&LockHeader::lhb_enqs), enqueues + 1);
    EXPECT_EQ(owner_requests(owner()), 1);
    EXPECT_EQ(LCK_group_of_for_tests(second), first);
    // The argument registered for the group's blocking routine is a token that leads to the block
    // heading the group.
    EXPECT_EQ(Kolvane::plat::token_lookup(request_block(first->request_id)->lrq_ast_argument), first);

    // The first block leaves: the request stays for the second, and the
    // group's routine now points at the block that remains.
    const int32_t request = first->request_id;
    // If the request's argument still led to this block after it left, a later blocking call would
    // reach a block that is no longer in the group.
    LCK_drop(context(), first);
    EXPECT_EQ(first->request_id, 0);
    EXPECT_EQ(header_word(&LockHeader::lhb_deqs), dequeues);
    EXPECT_EQ(owner_requests(owner()), 1);
    EXPECT_EQ(second->request_id, request);
    EXPECT_EQ(LCK_group_of_for_tests(second), second);
    EXPECT_EQ(Kolvane::plat::token_lookup(request_block(request)->lrq_ast_argument), second);

    // The last member takes the request with it: the dequeue count rises by one for the two takes.
    LCK_drop(context(), second);
    EXPECT_EQ(header_word(&LockHeader::lhb_deqs), dequeues + 1);
    EXPECT_EQ(owner_requests(owner()), 0);
    EXPECT_EQ(LCK_group_of_for_tests(second), nullptr);
    EXPECT_EQ(Kolvane::plat::token_count(), tokens) << "the group's routine tokens went with its request";
}

// The shared request is converted to the strongest level among the members' logical levels, and
// back down when the member that needed it leaves.
TEST_F(EngineLockGroups, GroupHoldsTheHighestLevelItsMembersWant) {
    EngineLock* reader = member(&transaction_);
    EngineLock* writer = member(&transaction_);
    ASSERT_TRUE(LCK_take(context(), reader, LOCK_MODE_SHARED_READ, 0));
    ASSERT_TRUE(LCK_take(context(), writer, LOCK_MODE_EXCLUSIVE, 0));
    const int32_t request = reader->request_id;
    EXPECT_EQ(request_block(request)->lrq_state, LOCK_MODE_EXCLUSIVE);
    // Physical is what the group holds, logical what this block asked for. The reader never asked
    // for exclusive but sees it as its physical level while the writer is there.
    EXPECT_EQ(reader->physical, LOCK_MODE_EXCLUSIVE);
    EXPECT_EQ(reader->logical, LOCK_MODE_SHARED_READ);
    LCK_drop(context(), writer);
    EXPECT_EQ(request_block(request)->lrq_state, LOCK_MODE_SHARED_READ);
    EXPECT_EQ(reader->physical, LOCK_MODE_SHARED_READ);
    // A conversion through the group.
    ASSERT_TRUE(LCK_set_level(context(), reader, LOCK_MODE_PROTECTED_WRITE, 0));
    // The reader is now alone in the group, so its own new level is the highest and the one
    // request is converted to it.
    EXPECT_EQ(request_block(request)->lrq_state, LOCK_MODE_PROTECTED_WRITE);
    LCK_drop(context(), reader);
}

// An incompatible member already in the attachment's table is either asked to leave through its
// blocking routine or, without one, makes the take fail. The last part shows LCK_repost_ast on a
// member of a group.
TEST_F(EngineLockGroups, MembersInTheWayGiveWayOrTheTakeConflicts) {
    // Both compatibility owners are filled in, so that a difference in the second one alone can
    // also be tried.
    EngineLock* held = member(&transaction_, &transaction_);
    ASSERT_TRUE(LCK_take(context(), held, LOCK_MODE_EXCLUSIVE, 0));
    // Another compatibility owner, and the same one with another second
    // owner: both in the way, and the holder cannot be asked to give way.
    for (EngineLock* other : {member(&other_transaction_), member(&transaction_, &other_transaction_)}) {
        scope_->clear_status();
        EXPECT_FALSE(LCK_take(context(), other, LOCK_MODE_SHARED_READ, 0));
        EXPECT_EQ(scope_->status[1], qel_lock_conflict);
        EXPECT_EQ(other->request_id, 0);
        EXPECT_EQ(held->physical, LOCK_MODE_EXCLUSIVE);
    }
    // A second owner left open is compatible.
    EngineLock* same = member(&transaction_);
    ASSERT_TRUE(LCK_take(context(), same, LOCK_MODE_SHARED_READ, 0));
    // Leaves the holder as the only member again. A member without a routine that stayed would be
    // in the way of the take below.
    LCK_drop(context(), same);

    // With a routine the holder gives way, and the taker starts a new group.
    GiveWay give_way;
    give_way.lock = held;
    // Set after the lock was taken; the take below still finds it, since it asks the member
    // through the fields of its block.
    held->blocking_routine = drop_when_asked;
    held->object = &give_way;
    EngineLock* other = member(&other_transaction_);
    ASSERT_TRUE(LCK_take(context(), other, LOCK_MODE_EXCLUSIVE, 0));
    EXPECT_EQ(give_way.calls, 1);
    // The routine ran inside the take and dropped the old holder, which ended its group. The taker
    // then became the head of a new one.
    EXPECT_EQ(held->request_id, 0);
    EXPECT_EQ(LCK_group_of_for_tests(other), other);

    // Reposting the routine of a compatible lock calls it at once.
    EngineLock* repost = member(&other_transaction_);
    GiveWay again;
    again.lock = repost;
    repost->blocking_routine = drop_when_asked;
    repost->object = &again;
    ASSERT_TRUE(LCK_take(context(), repost, LOCK_MODE_SHARED_READ, 0));
    LCK_repost_ast(repost);
    EXPECT_EQ(again.calls, 1);
    EXPECT_EQ(repost->request_id, 0);
    // The reposted block left the group by itself; the request stays with the member that remains.
    EXPECT_EQ(other->request_id, LCK_group_of_for_tests(other)->request_id);
    LCK_drop(context(), other);
    EXPECT_EQ(owner_requests(owner()), 0);
}

// A grouped block is looked up in the table of the context's attachment. When that attachment does
// not know the block, the drop throws qel_bug_check and the lock stays held.
TEST_F(EngineLockGroups, DroppingABlockOfAnotherAttachmentsTableIsABugcheck) {
    EngineLock* lock = member(&transaction_);
    ASSERT_TRUE(LCK_take(context(), lock, LOCK_MODE_SHARED_READ, 0));
    AttachmentRecord stranger;
    // The record shares the database and differs in being another attachment, one that has taken
    // no locks.
    stranger.database = database_.db();
    {
        ContextScope other(database_.db(), &stranger);
        EXPECT_EQ(thrown_code([&] { LCK_drop(other.get(), lock); }), qel_bug_check);
    }
    // The database has to be usable again for the proper drop that follows, which succeeds because
    // the failed one removed nothing.
    database_.db()->flags &= ~DBB_bugchecked;
    LCK_drop(context(), lock);
    EXPECT_EQ(owner_requests(owner()), 0);
}

// ---- blocking routines of plain locks ----

TEST(EngineLock, BlockingRoutineReachesTheHolderInTheProcess) {
    // The holder's routine is called because another database in the same process wants its lock.
    // The routine drops the lock, and the waiting take is then granted.
    LockRoot root;
    LockDatabase first(1), second(1);
    first.register_owners();
    second.register_owners();
    // Read before the take that registers the tokens, so the total must return to this value when
    // the request is gone.
    const uint32_t tokens = Kolvane::plat::token_count();
    GiveWay give_way;
    EngineLock* held = first.lock(LKT_PAGE_BUFFER, 12);
    held->blocking_routine = drop_when_asked;
    held->object = &give_way;
    // The routine, its object and the lock in that object must all be in place before the take,
    // which hands routine and object over as tokens.
    give_way.lock = held;
    {
        ContextScope scope(first.db(), first.att(0));
        ASSERT_TRUE(LCK_take(scope.get(), held, LOCK_MODE_EXCLUSIVE, 0));
    }
    EXPECT_EQ(Kolvane::plat::token_count(), tokens + 2) << "routine and object are kept as tokens";
    EngineLock* wanted = second.lock(LKT_PAGE_BUFFER, 12);
    ContextScope scope(second.db(), second.att(0));
    // The wait must not be 0 here: the holder needs time to give way, and with a limit the take
    // cannot hang if it does not.
    ASSERT_TRUE(LCK_take(scope.get(), wanted, LOCK_MODE_EXCLUSIVE, -10));
    EXPECT_EQ(give_way.calls, 1);
    EXPECT_EQ(held->request_id, 0);
    EXPECT_EQ(Kolvane::plat::token_count(), tokens) << "the dropped request's tokens are released";

    // Reposted through the lock manager for the owner of the block.
    GiveWay again;
    // The block was taken without a routine, so one is set now, and the conversion below takes
    // place with it in the block.
    wanted->blocking_routine = drop_when_asked;
    wanted->object = &again;
    again.lock = wanted;
    ASSERT_TRUE(LCK_set_level(scope.get(), wanted, LOCK_MODE_SHARED_READ, 0));
    // No other owner wants the lock at this point; the repost alone causes the call, in which the
    // routine drops its own lock.
    LCK_repost_ast(wanted);
    EXPECT_EQ(again.calls, 1);
    EXPECT_EQ(wanted->request_id, 0);
    EXPECT_EQ(Kolvane::plat::token_count(), tokens);
}

// ---- queued takes without the entry layer ----

TEST(EngineLock, QueuedTakeWithoutTheEntryLayerRefusesToWait) {
    LockRoot root;
    // With no services installed nothing can wait on a queue in the process, which is the
    // situation this test needs.
    ENGSVC_install(nullptr);
    SCH_enable_threads(-1);
    LockDatabase database(2);
    database.register_owners();
    EngineEntryGuard engine;
    EngineLock* theirs = database.lock(LKT_TRANSACTION, 5);
    EngineLock* mine = database.lock(LKT_TRANSACTION, 5);
    {
        ContextScope b(database.db(), database.att(1));
        // Nobody holds the lock, so the take is granted despite the wait of 1. The block joins its
        // attachment's list and points back to that attachment.
        ASSERT_TRUE(LCK_take_queued(b.get(), theirs, LOCK_MODE_EXCLUSIVE, 1));
        EXPECT_EQ(database.att(1)->queued_locks, theirs);
        EXPECT_EQ(theirs->queued_in, database.att(1));
    }
    ContextScope a(database.db(), database.att(0));
    // Without waiting: exactly a take, answered by the lock manager.
    EXPECT_FALSE(LCK_take_queued(a.get(), mine, LOCK_MODE_EXCLUSIVE, 0));
    EXPECT_EQ(a.status[1], qel_lock_conflict);
    // A refused block must not stay in the list.
    EXPECT_EQ(database.att(0)->queued_locks, nullptr);
    // With a wait: the in-process wait cannot be had, and the lock manager is
    // not asked.
    const uint32_t enqueues = header_word(&LockHeader::lhb_enqs);
    EXPECT_FALSE(LCK_take_queued(a.get(), mine, LOCK_MODE_SHARED_READ, 1));
    // The code is qel_deadlock although no circle of waiters exists: it is the answer for a wait
    // that cannot be made.
    EXPECT_EQ(a.status[1], qel_deadlock);
    EXPECT_EQ(header_word(&LockHeader::lhb_enqs), enqueues);
    // A compatible level is no conflict in the process.
    EXPECT_TRUE(LCK_take_queued(a.get(), mine, LOCK_MODE_NULL, 1));
    // Exclusive refused the shared read, but a null level conflicts with nothing, so the take
    // never needs to wait and is queued.
    EXPECT_EQ(database.att(0)->queued_locks, mine);
    LCK_drop(a.get(), mine);
    EXPECT_EQ(database.att(0)->queued_locks, nullptr);
    // Dropping undoes both directions, the attachment's list and the block's pointer back to it.
    EXPECT_EQ(mine->queued_in, nullptr);
    ContextScope b(database.db(), database.att(1));
    LCK_drop(b.get(), theirs);
    EXPECT_EQ(database.att(1)->queued_locks, nullptr);
}

// ---- the services table ----

int reschedule_calls = 0, wait_calls = 0, wake_calls = 0;
// Returns true where the wrapper returns false with nothing installed, so the result shows which
// of the two answered.
bool fake_reschedule(EngineContext*, int16_t, bool) {
    ++reschedule_calls;
    return true;
}
bool fake_wait(AttachmentRecord*, EngineWaitQueue*) {
    ++wait_calls;
    return true;
}
void fake_wake(EngineWaitQueue*) { ++wake_calls; }

// Goes from an empty table to an installed one and back. Empty wrappers answer false or do
// nothing; filled ones pass the call on and return its result.
TEST(EngineServices, WrappersCallWhatIsInstalledAndStaySafeWithout) {
    LockRoot root;
    // The counters live outside the test, so they start from zero here for a repeated run in the
    // same process.
    reschedule_calls = wait_calls = wake_calls = 0;
    ENGSVC_install(nullptr);
    QEL_STATUS* vector = ERRS_status_vector();
    // Cleared so that the deadlock code checked below must come from the wait wrapper.
    vector[0] = vector[1] = 0;
    EngineWaitQueue queue;
    EXPECT_FALSE(ENGSVC_reschedule_point(nullptr, 0, true));
    EXPECT_FALSE(ENGSVC_wait_on_queue(nullptr, &queue));
    EXPECT_EQ(vector[0], STATUS_ARG_CODE);
    EXPECT_EQ(vector[1], qel_deadlock);
    ENGSVC_wake_queue(&queue);

    EngineServices services;
    services.reschedule_point = fake_reschedule;
    services.wait_on_queue = fake_wait;
    services.wake_queue = fake_wake;
    ENGSVC_install(&services);
    EXPECT_EQ(ENGSVC_installed().wait_on_queue, fake_wait);
    EXPECT_TRUE(ENGSVC_reschedule_point(nullptr, 0, false));
    EXPECT_TRUE(ENGSVC_wait_on_queue(nullptr, &queue));
    ENGSVC_wake_queue(&queue);
    // One call each for reschedule, wait and wake since the reset; the calls made before the
    // install reached no fake.
    EXPECT_EQ(reschedule_calls + wait_calls + wake_calls, 3);

    ENGSVC_install(nullptr);
    EXPECT_EQ(ENGSVC_installed().reschedule_point, nullptr);
    EXPECT_FALSE(ENGSVC_reschedule_point(nullptr, 0, false));
    // Still 1, so the last call did not reach the fake that was installed before.
    EXPECT_EQ(reschedule_calls, 1);
}

}  // namespace
