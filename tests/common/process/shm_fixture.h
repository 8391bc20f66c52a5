// shm_fixture.h: the fresh roots of the shared-memory, signal and exception
// tests of the common runtime: the platform fixture's temporary KO_PLATFORM_DIR,
// KOLVANE_LOCK and KOLVANE, with the installation directories found anew.
#pragma once

#include <gtest/gtest.h>

#include "common/config/directories.h"
#include "tests/platform/shared_objects_fixture.h"

namespace ko_shm_test {

class CommonRootTest : public testing::Test {
protected:
    CommonRootTest() { Kolvane::DIR_reset_for_tests(); }
    ~CommonRootTest() override { Kolvane::DIR_reset_for_tests(); }
    TempRoots roots_;
};

}  // namespace ko_shm_test
