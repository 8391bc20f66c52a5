// acl_bytes.h: access control lists written byte by byte for the tests of
// the access checks.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <vector>

#include "engine/entry/security/access_lists.h"
#include "tests/engine/requests/executor/blr_bytes.h"

namespace Kolvane::test {

using Acl = Bytes;

// One component {kind, length, value}.
inline Acl component(AclKind kind, std::string_view value) {
    Acl bytes{static_cast<uint8_t>(kind), static_cast<uint8_t>(value.size())};
    bytes.insert(bytes.end(), value.begin(), value.end());
    return bytes;
}

// One entry: the identification of the components (none: every user),
// then the privilege clause of codes.
inline Acl acl_entry(const Acl& components, std::initializer_list<uint8_t> codes) {
    Acl bytes = Acl{kAclIdentification} + components + Acl{0, kAclPrivileges};
    bytes.insert(bytes.end(), codes.begin(), codes.end());
    bytes.push_back(0);
    return bytes;
}

}  // namespace Kolvane::test
