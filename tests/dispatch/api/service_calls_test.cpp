// The service session calls through the dispatcher: the checks made before
// any implementation is asked, and the engine's answer while no services
// manager stands behind it.
#include "dispatch/api/service_calls.h"

#include <gtest/gtest.h>

#include "tests/dispatch/api/dispatch_fixture.h"

namespace Kolvane {
namespace {

class ServiceCalls : public test::DispatchTest {};

TEST_F(ServiceCalls, AttachChecksItsArgumentsFirst) {
    const char spb[] = {2, 28, 6, 'S', 'Y', 'S', 'D', 'B', 'A'};
    struct {
        const char* label;
        qel_svc_handle start;
        const char* name;
        uint16_t spb_length;
        const char* block;
        std::vector<QEL_STATUS> head;
    } cases[] = {
        {"handle in use", 7, "service_mgr", 0, nullptr, {1, qel_bad_svc_handle, 0}},
        {"no name", 0, nullptr, 0, nullptr, {1, qel_service_att_err, 1}},
        {"a length without a block", 0, "service_mgr", 4, nullptr, {1, qel_bad_spb_form, 0}},
        // The engine's services manager reads the block as version 28
        // without a user: the attach needs one.
        {"no user", 0, "service_mgr   ", sizeof spb, spb, {1, qel_service_att_err, 1}},
    };
    for (const auto& c : cases) {
        qel_svc_handle handle = c.start;
        EXPECT_NE(qel_service_attach(status(), 0, c.name, &handle, c.spb_length, c.block), 0) << c.label;
        EXPECT_EQ(head(), c.head) << c.label;
        EXPECT_EQ(handle, c.start) << c.label;
    }
    qel_svc_handle handle = 0;
    qel_service_attach(status(), 0, nullptr, &handle, 0, nullptr);
    EXPECT_EQ(status()[3], qel_svc_name_missing);
}

TEST_F(ServiceCalls, AttachIsRefusedWhileShuttingDown) {
    DISP_set_shutting_down(true);
    qel_svc_handle handle = 0;
    EXPECT_EQ(qel_service_attach(status(), 0, "service_mgr", &handle, 0, nullptr), qel_shutwarn);
}

TEST_F(ServiceCalls, SessionCallsNeedASessionHandle) {
    qel_db_handle db = 0;
    ASSERT_EQ(api_create("svc.kdb", &db), 0) << status_text();
    char buffer[16] = {};
    const char items[] = {62};
    // Neither nothing nor a database handle is a session.
    for (qel_svc_handle handle : {qel_svc_handle{0}, qel_svc_handle{db}, qel_svc_handle{12345}}) {
        qel_svc_handle variable = handle;
        EXPECT_EQ(qel_service_detach(status(), &variable), qel_bad_svc_handle) << handle;
        EXPECT_EQ(variable, handle);
        EXPECT_EQ(qel_service_query(status(), &variable, nullptr, 0, nullptr, 1, items, sizeof buffer, buffer),
                  qel_bad_svc_handle);
        EXPECT_EQ(qel_service_start(status(), &variable, nullptr, 1, items), qel_bad_svc_handle);
    }
    EXPECT_EQ(qel_detach_database(status(), &db), 0);
}

}  // namespace
}  // namespace Kolvane
