// api_root.h: a scratch root with logins for tests that use nothing but the
// public API (SYSDBA / masterkey); the engine behind it stays out of view.
#pragma once

// A child process started with the variable and value of child_root()
// uses its parent's root (and lock table).

#include <memory>
#include <string>
#include <utility>

namespace Kolvane::test {

class ApiRoot {
public:
    ApiRoot();
    ~ApiRoot();
    ApiRoot(const ApiRoot&) = delete;
    ApiRoot& operator=(const ApiRoot&) = delete;

    // A file name in the root.
    std::string path(const std::string& name) const;
    // The environment entry that hands the root to a child process.
    std::pair<std::string, std::string> child_root() const;

private:
    struct Root;
    std::unique_ptr<Root> root_;
};

}  // namespace Kolvane::test
