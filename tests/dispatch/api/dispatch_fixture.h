// dispatch_fixture.h: a scratch root with logins (the attach tests' root)
// for tests that reach the engine through the public API, with the
// scripted images installed and every image enabled again afterwards.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "dispatch/handles/handle_table.h"
#include "dispatch/handles/implementations.h"
#include "qvapi.h"
#include "tests/dispatch/api/test_images.h"
#include "tests/engine/entry/attach/attach_fixture.h"

namespace Kolvane::test {

class DispatchTest : public AttachTest {
protected:
    DispatchTest() { install_images(); }
    ~DispatchTest() override {
        uninstall_images();
        DISP_set_shutting_down(false);
    }

    // Only the scripted images are tried (the remote client and the
    // engine are disabled).
    static void images_only() {
        vtd__disable_image("REMINT");
        vtd__disable_image("VTDSHR");
    }

    static std::string dpb_text(const Dpb& dpb) {
        return std::string(reinterpret_cast<const char*>(dpb.bytes().data()), dpb.bytes().size());
    }

    // Create and attach through the API, in the root; SYSDBA unless told.
    QEL_LONG api_create(const std::string& name, qel_db_handle* db, const Dpb& dpb = Dpb().sysdba()) {
        const std::string full = path(name);
        const std::string block = dpb_text(dpb);
        return qel_create_database(status(), 0, full.c_str(), db, static_cast<int16_t>(block.size()), block.data(), 0);
    }
    QEL_LONG api_attach(const std::string& name, qel_db_handle* db, const Dpb& dpb = Dpb().sysdba()) {
        const std::string full = path(name);
        const std::string block = dpb_text(dpb);
        return qel_attach_database(status(), 0, full.c_str(), db, static_cast<int16_t>(block.size()), block.data());
    }

    // The first three words of the vector.
    std::vector<QEL_STATUS> head() { return {status()[0], status()[1], status()[2]}; }
};

}  // namespace Kolvane::test
