// ddl_grants.h: GRANT and REVOKE: the two verbs over the rows of
// RDB$USER_PRIVILEGES, the authority checks before a grant, the role
// lookup and the store of one privilege row.
#pragma once

// Kinds of a privilege row's object (RDB$OBJECT_TYPE) and grantee
// (RDB$USER_TYPE).  A grant option is 0 none, 1 with grant option, 2 with
// admin option (role membership).

#include <cstdint>
#include <string>
#include <string_view>

#include "engine/entry/ddl/ddl_executor.h"

namespace Kolvane {

inline constexpr int16_t kDynObjectRelation = 0;
inline constexpr int16_t kDynObjectView = 1;
inline constexpr int16_t kDynObjectTrigger = 2;
inline constexpr int16_t kDynObjectProcedure = 5;
inline constexpr int16_t kDynObjectUser = 8;
inline constexpr int16_t kDynObjectUserGroup = 12;
inline constexpr int16_t kDynObjectRole = 13;

// The verbs (vtd__dyn_grant, vtd__dyn_revoke): the privilege letters ("A"
// is all of "SIUDR"), then clauses up to the end byte.
void DYN_grant(const DdlVerbContext& verb, uint8_t code);
void DYN_revoke(const DdlVerbContext& verb, uint8_t code);

// Whether RDB$ROLES holds the role (in transaction); *owner (when given)
// receives its owner, trailing blanks cut.  Always false below ODS 9.0.
bool DYN_find_role(EngineContext* context, TransactionRecord* transaction, std::string_view role,
                   std::string* owner = nullptr);

// Stores one privilege row; RDB$GRANTOR is the current user, upper-cased,
// the name grant and revoke match.  A column grant first gives the column a
// security class (DYN_assign_column_class).  A failure is DDL message 79
// with the cause.
void DYN_store_privilege(EngineContext* context, TransactionRecord* transaction, std::string_view object,
                         std::string_view grantee, std::string_view column, char letter, int16_t grantee_kind,
                         int16_t object_kind, int16_t grant_option);

// Gives the column a security class "SQL$GRANT<n>" (generator
// RDB$SECURITY_CLASS) when it has none; a column that has one keeps it.
void DYN_assign_column_class(EngineContext* context, TransactionRecord* transaction, std::string_view relation,
                             std::string_view column);

// Whether user may grant letter on table (column: empty for the whole
// table); when not, the DDL error is posted (not thrown).  top: the grant's
// own table, not a view's base table.
bool DYN_check_grant_authority(EngineContext* context, TransactionRecord* transaction, std::string_view user,
                               char letter, std::string_view table, std::string_view column, bool top);

// Whether user may grant membership in role; when not, the DDL error is
// posted (not thrown).
bool DYN_check_role_admin(EngineContext* context, TransactionRecord* transaction, std::string_view user,
                          std::string_view role);

}  // namespace Kolvane
