// access_list_writer.h: building access control lists entry by entry, taking
// a grantee's entries back out of one, storing a list as a class's RDB$ACL
// and bringing every attachment's evaluation of a stored class up to date.
#pragma once

// The lists written here have the layout access_lists.h describes, with
// identifications of exactly one component, or of none (every user):
//
//   1, kind, length, name, 0, 2, codes..., 0     one grantee's entry
//   1, 0, 2, codes..., 0                         every user
//   0                                            the end of the list
//
// The codes of a mask are written in the order of SECCL_PRIVILEGES.  A list
// grows as it needs (no size limit); SECCL_store_acl writes a long one as
// several blob segments, each at most 65,535 bytes.

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "engine/shared/objects/engine_records.h"

namespace Kolvane {

using AclBuffer = std::vector<uint8_t>;

// Grantee kinds of RDB$USER_PRIVILEGES.RDB$USER_TYPE the writer expresses.
inline constexpr int16_t kGranteeView = 1;
inline constexpr int16_t kGranteeTrigger = 2;
inline constexpr int16_t kGranteeProcedure = 5;
inline constexpr int16_t kGranteeUser = 8;
inline constexpr int16_t kGranteeGroup = 12;
inline constexpr int16_t kGranteeRole = 13;

// The largest segment SECCL_store_acl writes.
inline constexpr size_t kAclSegmentBytes = 65535;

// Empties acl and writes the version byte.
void SECCL_start_acl(AclBuffer& acl);

// Ends an identification (0) and writes the privilege clause of mask: 2,
// the code of every row of SECCL_PRIVILEGES whose bit is in mask, 0.
void SECCL_put_privileges(AclBuffer& acl, uint16_t mask);

// Writes one grantee's entry: the identification of name (trailing blanks
// cut) with the kind that belongs to grantee_kind, then mask's privileges.
// A grantee kind the list cannot express is bugcheck 292; a name longer
// than 255 bytes is bugcheck 292 too (the catalogue holds none).
void SECCL_put_identity(AclBuffer& acl, std::string_view name, int16_t grantee_kind, uint16_t mask);

// Writes the every-user entry of mask when mask is not 0, then the end.
void SECCL_finish_acl(AclBuffer& acl, uint16_t mask);

// Cuts every entry of exactly that grantee (each component of the kind that
// belongs to grantee_kind, its value name a-z case-blind, trailing blanks of
// name ignored) out of acl, a list being built (no end byte yet) -> the
// union of their privilege bits.  A list it cannot walk is bugcheck 160
// (version) or 293 (kind or code).
uint16_t SECCL_take_privileges(AclBuffer& acl, std::string_view name, int16_t grantee_kind);

// Stores acl as RDB$ACL of the class class_name, in the system transaction:
// every row of that name gets the new blob; without a row one is stored.
void SECCL_store_acl(EngineContext* context, std::string_view class_name, std::span<const uint8_t> acl);

// Evaluates class_name again in every attachment of the context's database
// that has evaluated it, each for its own user: a changed list binds open
// attachments at once.  A class whose row is gone is forgotten (the
// database's own class is kept, marked missing).
void SECCL_refresh_class_everywhere(EngineContext* context, std::string_view class_name);

}  // namespace Kolvane
