// trigger_lists_test.cpp: a relation's trigger lists: entries kept in the
// order they were bound, a list freed with its requests only when none of
// them runs, idle requests released for recompiling, and a trigger's request compiled through the installed
// service on first use.
#include "engine/requests/compiler/trigger_lists.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/engine/requests/executor/record_changes_fixture.h"

namespace {

using namespace Kolvane;
namespace t = Kolvane::test::changes;
using t::Blr;

// An empty block is enough, because these tests compile triggers and look after their lists but
// never run one.
const Blr kEmptyTrigger{blr_version5, blr_begin, blr_end, blr_eoc};

TEST(TriggerLists, EntriesKeepTheirOrderAndTheListGoesOnlyWhenNoRequestRuns) {
    t::ChangesWorld world(false);
    EngineContext* context = world.context();
    TriggerList* list = nullptr;
    KEX_REQ* first = world.compile_trigger(kEmptyTrigger, "FIRST");
    KEX_REQ* second = world.compile_trigger(kEmptyTrigger, "SECOND");
    // The list starts as null and is passed by address: the first insertion creates it, and
    // freeing sets it back to null.
    META_insert_trigger(context, &list, world.t(), first, {}, "FIRST", 0, 0);
    META_insert_trigger(context, &list, world.t(), second, {}, "SECOND", 1, kTriggerNoAccessChecks);
    // Six more make 8 entries. They have no request, and their BLR is only stored, never compiled
    // here.
    for (int i = 0; i < 6; ++i)  // past the first growth of the entries
        META_insert_trigger(context, &list, world.t(), nullptr, "\x05", "LATER" + std::to_string(i), 0, 0);
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list->count, 8u);
    EXPECT_EQ(list->entries[0].request, first);
    EXPECT_EQ(list->entries[1].name->view(), "SECOND");
    EXPECT_EQ(list->entries[1].system, 1);
    EXPECT_EQ(list->entries[1].flags, kTriggerNoAccessChecks);
    // Two entries came before the loop, so index 7 holds the sixth of the later ones, number 5.
    EXPECT_EQ(list->entries[7].name->view(), "LATER5");
    EXPECT_EQ(list->entries[7].blr->view(), "\x05");

    // Only the second request is in use. The idle first one must not be freed either, as the list
    // goes as a whole or not at all.
    second->flags |= kRequestInUse;
    META_free_triggers(context, &list);
    EXPECT_NE(list, nullptr) << "a running trigger keeps its list";
    second->flags &= ~kRequestInUse;
    META_free_triggers(context, &list);
    EXPECT_EQ(list, nullptr);
}

// Releasing a list's requests frees only those that are idle and can be
// compiled again from their BLR; the entries stay.
TEST(TriggerLists, ReleasingRequestsFreesOnlyIdleOnesThatHaveTheirBlr) {
    t::ChangesWorld world(false);
    EngineContext* context = world.context();
    // The same BLR as a string, the form in which an entry keeps it for compiling again.
    const std::string blr(kEmptyTrigger.begin(), kEmptyTrigger.end());
    TriggerList* list = nullptr;
    KEX_REQ* idle = world.compile_trigger(kEmptyTrigger, "IDLE");
    KEX_REQ* running = world.compile_trigger(kEmptyTrigger, "RUNNING");
    KEX_REQ* system = world.compile_trigger(kEmptyTrigger, "SYSTEM");
    // One entry for each case: idle with BLR, running with BLR, idle without BLR, and BLR with no
    // request yet. Only the first may lose its request.
    META_insert_trigger(context, &list, world.t(), idle, blr, "IDLE", 0, 0);
    META_insert_trigger(context, &list, world.t(), running, blr, "RUNNING", 0, 0);
    META_insert_trigger(context, &list, world.t(), system, {}, "SYSTEM", 1, 0);
    META_insert_trigger(context, &list, world.t(), nullptr, blr, "UNCOMPILED", 0, 0);
    running->flags |= kRequestInUse;
    META_release_trigger_requests(context, list);
    ASSERT_EQ(list->count, 4u);
    EXPECT_EQ(list->entries[0].request, nullptr);
    EXPECT_EQ(list->entries[1].request, running);
    EXPECT_EQ(list->entries[2].request, system) << "no BLR to compile it again from";
    EXPECT_EQ(list->entries[3].request, nullptr);
    // The BLR must survive the release, since the next use of the trigger compiles from it.
    EXPECT_EQ(list->entries[0].blr->view(), blr);
    META_release_trigger_requests(context, nullptr);  // a relation without the list

    running->flags &= ~kRequestInUse;
    // Once idle, the request skipped before is released by a second pass, which also meets entries
    // whose request is already null.
    META_release_trigger_requests(context, list);
    EXPECT_EQ(list->entries[1].request, nullptr);
    // The SYSTEM request is still in its entry and goes with the list, so the test does not free
    // it.
    META_free_triggers(context, &list);
    EXPECT_EQ(list, nullptr);
}

TEST(TriggerLists, ATriggerIsCompiledOnFirstUseThroughTheService) {
    // The callback below captures nothing, so it reaches the world and the counter through
    // statics. These keep their values if the test is run again in the same process, so both are
    // set anew before use.
    static t::ChangesWorld* g_world = nullptr;
    static int g_compiled = 0;
    t::ChangesWorld world(false);
    g_world = &world;
    g_compiled = 0;
    // The service returns nothing: it delivers the request by storing it in the entry, where
    // META_trigger_request finds it now and on later calls.
    const TriggerServices services{[](EngineContext*, TriggerEntry* entry) {
                                       ++g_compiled;
                                       entry->request = g_world->compile_trigger(kEmptyTrigger, "LAZY");
                                   },
                                   nullptr};
    META_install_trigger_services(&services);
    // The entry goes into the relation's own pre_store list without a request, so the first lookup
    // has to compile it.
    TriggerEntry* entry = META_insert_trigger(world.context(), &world.t()->pre_store, world.t(), nullptr,
                                              std::string(kEmptyTrigger.begin(), kEmptyTrigger.end()), "LAZY", 0, 0);
    KEX_REQ* request = META_trigger_request(world.context(), entry);
    EXPECT_NE(request, nullptr);
    EXPECT_EQ(META_trigger_request(world.context(), entry), request);
    EXPECT_EQ(g_compiled, 1) << "compiled once";

    // Without a request the lookup would call the service again; the compiling mark must stop it
    // before that, with an error instead of endless recursion. The count of 1 shows that the
    // service was not reached.
    entry->request = nullptr;
    entry->compiling = 1;  // a compilation under way is not started again
    EXPECT_EQ(world.error_of([&] { META_trigger_request(world.context(), entry); }), qel_wish_list);
    EXPECT_EQ(g_compiled, 1);
    entry->compiling = 0;
    // The request was only set aside in a local variable, so it is put back to leave the entry as
    // it was.
    entry->request = request;
    // The services object is local to this test, so the global pointer to it must be cleared
    // before it goes out of scope.
    META_install_trigger_services(nullptr);
}

}  // namespace
