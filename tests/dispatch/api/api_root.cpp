// api_root.cpp: the attach tests' scratch root behind ApiRoot.
#include "tests/dispatch/api/api_root.h"

#include "tests/engine/entry/attach/attach_fixture.h"

namespace Kolvane::test {

struct ApiRoot::Root : AttachTest {
    void TestBody() override {}
    std::string file(const std::string& name) const { return path(name); }
};

ApiRoot::ApiRoot() : root_(std::make_unique<Root>()) {}

ApiRoot::~ApiRoot() = default;

std::string ApiRoot::path(const std::string& name) const { return root_->file(name); }

std::pair<std::string, std::string> ApiRoot::child_root() const { return {"KO_ATTACH_ROOT", root_->file("")}; }

}  // namespace Kolvane::test
