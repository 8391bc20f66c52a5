// access_lists.h: the access bits, and the evaluation of a security class's
// access control list (the RDB$ACL blob of RDB$SECURITY_CLASSES) for the
// user of an attachment.
#pragma once

// The layout of an access control list is in access_list_layout.h.
//
// Evaluation never reads outside the list: a component, a clause or the
// list that runs past the end, an unknown clause, kind or privilege code
// give kClassUnreadable alone, which grants nothing.

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "engine/shared/objects/access_list_layout.h"
#include "engine/shared/objects/engine_records.h"
#include "engine/shared/objects/metadata_records.h"

namespace Kolvane {

// Access bits of a class's mask for one user.
inline constexpr uint16_t kPrivRead = 0x1;
inline constexpr uint16_t kPrivWrite = 0x2;
inline constexpr uint16_t kPrivDelete = 0x4;
inline constexpr uint16_t kPrivControl = 0x8;
inline constexpr uint16_t kPrivGrant = 0x10;
inline constexpr uint16_t kClassExists = 0x20;
inline constexpr uint16_t kPrivProtect = 0x80;
inline constexpr uint16_t kClassUnreadable = 0x100;  // the list could not be understood
inline constexpr uint16_t kPrivInsert = 0x200;
inline constexpr uint16_t kPrivEraseWrite = 0x400;
inline constexpr uint16_t kPrivUpdate = 0x800;
inline constexpr uint16_t kPrivReferences = 0x1000;
inline constexpr uint16_t kPrivExecute = 0x2000;
inline constexpr uint16_t kPrivAll = 0x3e9f;  // the eleven privilege bits
// What SYSDBA holds on any list that can be read.
inline constexpr uint16_t kPrivSysdba = static_cast<uint16_t>(~kClassUnreadable);

// The access bits a privilege code grants (0 for a code that is none).
uint16_t SECCL_privilege_bits(uint8_t code);

// Whom a list is evaluated for.  Texts are compared as the list stores
// them: the user name a-z case-blind with its trailing blanks ignored, the
// view, trigger, procedure and role names exactly (trailing blanks
// ignored).  An empty view, trigger or procedure name is none.
struct AclSubject {
    const UserIdentity* user = nullptr;
    std::string_view view_name;
    std::string_view trigger_name;
    std::string_view procedure_name;
    // Whether the user is a member of the role (asked only for a role
    // entry naming the user's active role; null: never).
    bool (*role_member)(void* cookie, std::string_view role) = nullptr;
    void* cookie = nullptr;
};

// The bits the list grants to the subject: the union of the privileges
// of every matching identification, every bit but kClassUnreadable for
// SYSDBA (whatever follows the version byte), kClassUnreadable alone for
// a list that cannot be read (a version other than 1 included).  Reads
// nothing outside acl.
uint16_t SECCL_match_acl_bytes(std::span<const uint8_t> acl, const AclSubject& subject);

// The attachment's user in the context: its identity, or for an
// attachment made without one, the identity its user_name and user_flags
// describe (copied into *scratch).
const UserIdentity* SECCL_current_user(EngineContext* context, UserIdentity* scratch);
// The same for any attachment (null: *scratch, an empty identity).
const UserIdentity* SECCL_attachment_user(const AttachmentRecord* attachment, UserIdentity* scratch);

// Whether RDB$USER_PRIVILEGES holds a membership of role for user (or for
// PUBLIC); an empty user stands for nobody but PUBLIC.
bool SECCL_holds_role(EngineContext* context, std::string_view role, std::string_view user);

// SECCL_match_acl_bytes for the context's user, reached through view (an
// SQL view stands for its owner), trigger_name or procedure_name (each
// may be null).
uint16_t SECCL_match_acl(EngineContext* context, std::span<const uint8_t> acl, const RelationBlock* view,
                         const char* trigger_name, const char* procedure_name);

// The mask of the class named class_name for the context's user: 0 when
// RDB$SECURITY_CLASSES has no such row, else kClassExists and what
// its list grants.  The list is read whole, whatever its size and number
// of segments.  A failed read is thrown with its status.
// The rows of RDB$SECURITY_CLASSES named class_name: *exists tells whether
// there is one; -> the non-empty access lists they hold, each read whole.
std::vector<std::vector<uint8_t>> SECCL_read_class_lists(EngineContext* context, std::string_view class_name,
                                                         bool* exists);

uint16_t SECCL_evaluate_class(EngineContext* context, std::string_view class_name, const RelationBlock* view,
                              const char* trigger_name, const char* procedure_name);

}  // namespace Kolvane
