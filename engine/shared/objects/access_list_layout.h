// access_list_layout.h: the byte layout of an access control list (the
// RDB$ACL blob of a security class), shared by its writer, its evaluation
// and the blob filter that prints it.
#pragma once

// Layout (a byte string):
//
//   offset  size  field
//   0       1     version, always kAclVersion
//   1       ...   clauses, each a clause byte and its body, until kAclEnd
//
//   clause 1, identification: components {kind u8, length u8, value bytes}
//             ended by kind 0; no component at all stands for every user.
//             Every component of one identification must match the user.
//   clause 2, privileges: privilege codes (u8) ended by 0; they are
//             granted when the identification before them matched.

#include <cstdint>

namespace Kolvane {

inline constexpr uint8_t kAclVersion = 1;
inline constexpr uint8_t kAclEnd = 0;
inline constexpr uint8_t kAclIdentification = 1;
inline constexpr uint8_t kAclPrivileges = 2;

// Identification kinds.
enum class AclKind : uint8_t {
    group = 1,
    user = 2,
    person = 3,
    project = 4,
    organization = 5,
    node = 6,
    view = 7,
    views = 8,
    trigger = 9,
    procedure = 10,
    role = 11,
};
inline constexpr uint8_t kAclHighestKind = 11;

// Privilege codes.
enum class AclPrivilege : uint8_t {
    control = 1,
    grant = 2,
    erase = 3,
    read = 4,
    write = 5,
    protect = 6,
    insert = 7,
    erase_write = 8,
    update = 9,
    references = 10,
    execute = 11,
};
inline constexpr uint8_t kAclHighestPrivilege = 11;

}  // namespace Kolvane
