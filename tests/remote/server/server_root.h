// server_root.h: an attach test's scratch root for tests that run koserver:
// its kolvane.conf, which the registry's RootDirectory makes the server read,
// and a real security database (SYSDBA / masterkey) the server checks
// logins against.  The engine behind it stays out of view.
#pragma once

#include <memory>
#include <string>

namespace Kolvane::test {

class ServerRoot {
public:
    ServerRoot();
    ~ServerRoot();
    ServerRoot(const ServerRoot&) = delete;
    ServerRoot& operator=(const ServerRoot&) = delete;

    // The root, ending with "/", and a name in it.
    std::string root() const;
    std::string path(const std::string& name) const;
    // Rewrites kolvane.conf with these lines after RootDirectory.
    void configure(const std::string& lines);
    // Makes security.kvb in the root -> 0 or the primary code.
    long make_security_database();

private:
    struct Root;
    std::unique_ptr<Root> root_;
};

}  // namespace Kolvane::test
