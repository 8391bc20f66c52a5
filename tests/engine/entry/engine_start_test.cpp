// engine_start_test.cpp: the engine's one start-up: what it installs, that a
// second call changes nothing, and that a new database runs requests with
// no other installation.
#include <gtest/gtest.h>

#include "engine/entry/attach/shutdown.h"
#include "engine/entry/context/deferred_work.h"
#include "engine/entry/context/engine_context.h"
#include "engine/entry/context/wait_queue.h"
#include "engine/entry/engine_start.h"
#include "engine/requests/compiler/optimizer_seam.h"
#include "engine/requests/optimizer/optimizer.h"
#include "engine/shared/base/engine_services.h"
#include "tests/engine/requests/catalogue/new_database_fixture.h"
#include "tests/engine/shared/engine_harness.h"

using namespace Kolvane;

namespace {

// The optimizer the compiler calls now (read by swapping it out and back).
CMP_optimizer_routine installed_optimizer() {
    const CMP_optimizer_routine routine = CMP_set_optimizer(nullptr);
    CMP_set_optimizer(routine);
    return routine;
}

// The start reads the configuration (the plug-ins lie under the root):
// the engine harness gives it one.
TEST(EngineStart, OneCallInstallsTheServicesAndTheRequestLayer) {
    test::EngineHarness harness;
    ENG_start_engine();
    EXPECT_TRUE(ENG_engine_started());
    const EngineServices services = ENGSVC_installed();
    EXPECT_EQ(services.reschedule_point, &ENG_reschedule_point);
    EXPECT_EQ(services.wait_on_queue, &ENG_wait_on_queue);
    EXPECT_EQ(services.wake_queue, &ENG_wake_queue);
    EXPECT_EQ(services.run_deferred_work, &DEFER_run_work);
    EXPECT_EQ(services.run_post_commit_work, &DEFER_run_post_commit_work);
    EXPECT_EQ(services.drop_savepoint_work, &DEFER_drop_savepoint_work);
    EXPECT_EQ(services.merge_savepoint_work, &DEFER_merge_savepoint_work);
    EXPECT_EQ(services.apply_shutdown_data, &SHUTD_apply_lock_data);
    EXPECT_EQ(installed_optimizer(), &OPTZ_compile);
}

TEST(EngineStart, ASecondCallChangesNothing) {
    test::EngineHarness harness;
    ENG_start_engine();
    // Take two routines out by hand: a second start must not put them back
    // (it installs nothing after the first).
    EngineServices services = ENGSVC_installed();
    services.reschedule_point = nullptr;
    ENGSVC_install(&services);
    const CMP_optimizer_routine optimizer = CMP_set_optimizer(&CMP_sequential_optimizer);

    ENG_start_engine();
    EXPECT_EQ(ENGSVC_installed().reschedule_point, nullptr);
    EXPECT_EQ(installed_optimizer(), &CMP_sequential_optimizer);

    CMP_set_optimizer(optimizer);
    ENG_install_engine_services();
}

// The catalogue fixture starts the engine and nothing else: populating the
// catalogue fires its system triggers, and the reads are compiled,
// optimised and run requests.
class StartedEngine : public test::NewDatabaseTest {};

TEST_F(StartedEngine, ANewDatabaseRunsRequestsWithNoOtherInstall) {
    ASSERT_EQ(create(), 0);
    EXPECT_EQ(count("RDB$RELATIONS"), 32);
    const test::Rows rows = select("RDB$RELATIONS", {"RDB$RELATION_ID"}, "RDB$RELATION_NAME", "RDB$ROLES");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_FALSE(rows[0][0].empty());
}

}  // namespace
