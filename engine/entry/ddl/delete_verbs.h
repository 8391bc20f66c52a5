// delete_verbs.h: the delete verbs of the DDL executor, which erase an
// object's catalogue rows with the rows that belong to it, and the erase
// routines and checks they share.
#pragma once

// Every verb erases rows through the DDL requests in the verb's
// transaction; the record layer posts the work that makes a drop physical
// at commit.  Operands are names of up to 31 bytes (DDL message 159 when
// longer).  After its work a verb reads the end byte (else DDL message 2),
// except constraints, exceptions, roles and generators, which read none;
// the verbs that say "nested" run every following verb with the named
// object as context up to the end byte.
//
// Before any row changes:
//   - objects of the catalogue itself (a relation whose id is below 32, its
//     columns, indices, triggers and constraints, and any row whose
//     RDB$SYSTEM_FLAG is 1) are refused with no_priv, so a drop never
//     reaches the rows the engine cannot live without;
//   - security classes, functions, filters and shadows need SYSDBA or the
//     database's owner (adm_task_denied);
//   - constraints and trigger messages need control of their table, and
//     generators, exceptions and dimensions control of the database.
// The refusal is the verb's erase message with the cause after it.
//
// Security classes named "SQL$..." that go with a relation or column are
// erased only when no other object still names them.  A procedure's class
// is erased the same way, whatever its name.  A parameter's domain goes
// with it only while no column or other parameter uses it.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/entry/ddl/ddl_executor.h"
#include "engine/entry/ddl/ddl_requests.h"

namespace Kolvane {

// ---- the verb table's handlers (delete verbs) ----
// Relations, columns, domains, indices and constraints (delete_verbs.cpp).
void DYN_drop_relation(const DdlVerbContext& verb, uint8_t code);    // 19, nested
void DYN_drop_domain(const DdlVerbContext& verb, uint8_t code);      // 20, nested
void DYN_drop_column(const DdlVerbContext& verb, uint8_t code);      // 21, nested
void DYN_drop_index(const DdlVerbContext& verb, uint8_t code);       // 22, nested
void DYN_drop_dimensions(const DdlVerbContext& verb, uint8_t code);  // 143, nested
void DYN_drop_constraint(const DdlVerbContext& verb, uint8_t code);  // 163
// Triggers, routines and the other objects: delete_objects.h.

// ---- erase routines: each -> whether a row was erased ----
// The constraint of relation.  A failure is DDL message 129.
bool DYN_remove_constraint(EngineContext* context, TransactionRecord* transaction, std::string_view constraint,
                           std::string_view relation);
// The one-column foreign key constraint of relation whose index is index
// (column: the key's column).  A failure is DDL message 54.
bool DYN_remove_foreign_key(EngineContext* context, TransactionRecord* transaction, std::string_view relation,
                            std::string_view column, std::string_view constraint, std::string_view index);
// The domain's RDB$FIELD_DIMENSIONS rows.  A failure is DDL message 35.
bool DYN_remove_dimensions(EngineContext* context, TransactionRecord* transaction, std::string_view domain);
// The index's RDB$INDEX_SEGMENTS rows.  A failure is DDL message 49.
bool DYN_remove_index_segments(EngineContext* context, TransactionRecord* transaction, std::string_view index);
// The security class, unless another object still names it.  A failure is
// DDL message 74.
bool DYN_remove_security_class(EngineContext* context, TransactionRecord* transaction, std::string_view security_class);
// The domain when it is a generated one: named "RDB$...", without
// validation source, not-null flag or default source, and the source of no
// remaining column; its dimensions first.  A failure is DDL message 54.
bool DYN_remove_generated_domain(EngineContext* context, TransactionRecord* transaction, std::string_view domain);

// ---- shared by the delete verbs ----

// A drop's operand: a name of up to 31 bytes (159), taken as read.
std::string DYN_read_drop_name(DynCursor& cursor);
// The end byte must come next (else DDL message 2).
void DYN_expect_end(DynCursor& cursor);
// Runs every verb up to the end byte with names as their context, then
// reads the end byte.
void DYN_run_nested_verbs(const DdlVerbContext& names);

// The row change of relation's rows matching keys that erase requests run
// (DYN_erase_rows), reading columns from each row.
CatalogueQuerySpec DYN_erase_by(const char* relation, std::vector<CatalogueFieldRef> keys,
                                std::vector<CatalogueFieldRef> columns = {});

// Runs request in the verb's transaction (keys set by prepare) and erases
// each row that erase_if accepts (every row when it is empty), keeping the
// others -> rows erased.  A failure is DDL message error with the cause.
using DdlRowTest = std::function<bool(DdlQuery&)>;
uint32_t DYN_erase_rows(EngineContext* context, TransactionRecord* transaction, const DdlRequest& request,
                        uint16_t error, const std::function<void(DdlQuery&)>& prepare, const DdlRowTest& erase_if = {});
// Runs a lookup and hands each row to take.  A failure is DDL message error.
void DYN_read_rows(EngineContext* context, TransactionRecord* transaction, const DdlRequest& request, uint16_t error,
                   const std::function<void(DdlQuery&)>& prepare, const std::function<void(DdlQuery&)>& take);

// The refusals before a row changes (see the top of the file); each posts
// the cause and raises DDL message error.
// A catalogue object: no_priv for action ("DELETE", "ALTER") on kind name.
[[noreturn]] void DYN_refuse_system_object(const char* action, const char* kind, std::string_view name, uint16_t error);
// Whether the relation is one of the catalogue's own: an id below 32 or
// RDB$SYSTEM_FLAG 1 (read in the verb's transaction; unknown: false).
bool DYN_is_system_relation(const DdlVerbContext& verb, std::string_view relation);
// Refuses the drop of a relation that is one of the catalogue's own.
void DYN_refuse_system_relation(const DdlVerbContext& verb, std::string_view relation, uint16_t error);
// Neither SYSDBA nor the database's owner: adm_task_denied.
void DYN_require_database_owner(const DdlVerbContext& verb, uint16_t error);
// Control of the relation (an empty name: of the database).
void DYN_require_control(const DdlVerbContext& verb, std::string_view relation, uint16_t error);

}  // namespace Kolvane
