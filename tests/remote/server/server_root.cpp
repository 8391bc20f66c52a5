// server_root.cpp: the attach tests' scratch root behind ServerRoot.
#include "tests/remote/server/server_root.h"

#include "engine/entry/ddl/security_setup.h"
#include "platform/platform_dir.h"
#include "platform/registry.h"
#include "tests/engine/entry/attach/attach_fixture.h"

namespace Kolvane::test {

struct ServerRoot::Root : AttachTest {
    void TestBody() override {}
    using AttachTest::configure;
    using AttachTest::path;
    using AttachTest::root;
    using AttachTest::status;
};

ServerRoot::ServerRoot() : root_(std::make_unique<Root>()) {
    plat::ensure_platform_dir(nullptr);
    plat::registry::write_text(plat::registry::Hive::local_machine, "SOFTWARE\\KolvaneSQL\\Kolvane\\CurrentVersion",
                               "RootDirectory", root_->root().c_str(), nullptr);
}

ServerRoot::~ServerRoot() = default;

std::string ServerRoot::root() const { return root_->root(); }

std::string ServerRoot::path(const std::string& name) const { return root_->path(name); }

void ServerRoot::configure(const std::string& lines) { root_->configure(lines); }

long ServerRoot::make_security_database() {
    return ENG_create_security_database(root_->status(), root_->path("security.kvb").c_str(), "masterkey");
}

}  // namespace Kolvane::test
