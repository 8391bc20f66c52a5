// The remote layer's tests run without a configuration file (its defaults
// serve) and with the installation root in a scratch directory of their
// own (the platform layer's root too), so the server log a test may
// write and the pipe sockets it makes leave nothing behind.
#include <gtest/gtest.h>

#include <memory>

#include "common/config/config.h"
#include "tests/support/scratch.h"

namespace Kolvane {
namespace {

class RemoteEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        root_ = std::make_unique<test::ScratchDir>("remote");
        env_ = std::make_unique<test::ScopedEnv>();
        env_->set("KOLVANE", root_->str());
        env_->set("KO_PLATFORM_DIR", root_->str());  // pipe sockets under run/pipe/
        CONF_set_file_optional(true);
    }
    void TearDown() override {
        env_.reset();
        root_.reset();
    }

private:
    std::unique_ptr<test::ScratchDir> root_;
    std::unique_ptr<test::ScopedEnv> env_;
};

const auto* const environment = ::testing::AddGlobalTestEnvironment(new RemoteEnvironment());

}  // namespace
}  // namespace Kolvane
