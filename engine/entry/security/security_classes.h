// security_classes.h: the security classes an attachment has evaluated for
// its user, the access demands of requests, the record layer and the
// catalogue against them, and the effective mask the BLR access-mask
// operation answers.
#pragma once

// Each attachment keeps the classes it has evaluated in its own list
// (AttachmentRecord::security_classes), made in the database's permanent
// pool and freed by SECCL_release_classes when the attachment ends.
//
// What grants access:
//   - an object that names no class is open (system relations and the
//     objects made without SQL name none);
//   - a class with a row grants what its access list grants the user;
//   - a class that is named but has no row grants nothing but to SYSDBA
//     and the database's owner, so that dropping a class never opens its
//     object.  Such a class is kept in the list marked missing and looked
//     up again at every lookup, so a row stored later is seen at once;
//   - when the attachment has a database class, every demand also needs
//     the bits in that class; an attachment without one has no such
//     restriction;
//   - the backup tool's attachment and the internal security-database
//     attachment are granted read whatever the classes say.

#include <cstdint>
#include <string_view>

#include "engine/shared/objects/engine_records.h"
#include "engine/shared/objects/metadata_records.h"

namespace Kolvane {

inline constexpr size_t kClassNameBytes = 64;  // a class name and its NUL

struct SecurityClass {
    SecurityClass* next = nullptr;  // the attachment's next class
    uint16_t mask = 0;              // what the class grants the attachment's user
    bool missing = false;           // named, but RDB$SECURITY_CLASSES has no row
    char name[kClassNameBytes] = {};
};

// One row of the privilege table: a bit, its name in refusals and the
// access-list code that grants it.  Refusals and the access-list writer
// walk the rows in this order; the last row has bit 0.
struct PrivilegeRow {
    uint16_t bit;
    const char* name;
    uint8_t code;
};
extern const PrivilegeRow SECCL_PRIVILEGES[];

// The class named name (trailing blanks ignored) for the context's
// attachment: from its list, else evaluated and added.  Null for an empty
// name or a context without an attachment (nothing to check).  A failed
// evaluation is thrown; the list is left as it was.
SecurityClass* SECCL_lookup_class(EngineContext* context, std::string_view name);

// Evaluates the cached class name again (a class changed at commit) -> the
// entry, or null when it is not in the list or no longer exists (it is
// then forgotten).
SecurityClass* SECCL_refresh_class(EngineContext* context, std::string_view name);

// Unlinks entry from its attachment's list and frees it.
void SECCL_forget_class(AttachmentRecord* attachment, SecurityClass* entry);

// Frees every class of the attachment (its database class included).
void SECCL_release_classes(AttachmentRecord* attachment);

// Reads RDB$DATABASE's class into the attachment's database class (none
// when the column is empty).
void SECCL_load_database_class(EngineContext* context);

// Returns when the context's user holds every bit of required on the
// object under security_class (null: a classless object); else posts
// no_priv {privilege name, object_kind, object_name}.  view, trigger_name
// and procedure_name say how the object is reached (each may be null); an
// access list that cannot be read is refused as "(ACL unrecognized)"
// "security_class" and the class name.
void SECCL_demand_access(EngineContext* context, const SecurityClass* security_class, RelationBlock* view,
                         const char* trigger_name, const char* procedure_name, uint16_t required,
                         const char* object_kind, const char* object_name);

// Demand required on the relation (RDB$RELATIONS's class of that name;
// the name is cut to 31 characters and trimmed) as "TABLE".  An unknown
// relation or one without a class is open.
void SECCL_demand_relation_access(EngineContext* context, std::string_view relation_name, uint16_t required);

// Demand required on the procedure (RDB$PROCEDURES's class of that name,
// cut to 31 characters and trimmed) as "PROCEDURE"; the class is also
// evaluated with the procedure itself as the caller, so an access list
// entry naming the procedure counts.  An unknown procedure or one without
// a class is open.
void SECCL_demand_procedure_access(EngineContext* context, std::string_view procedure_name, uint16_t required);

// Demand required on the relation of an index and on each column of its
// key: the relation's class as "TABLE" with the relation's name, then for
// every segment the column's class, or the relation's default class when
// the column names none, as "COLUMN" with the column's name.  The index is
// found by index_name; with an empty index_name, by relation_name and
// index_id (RDB$INDICES.RDB$INDEX_ID) when relation_name is given, else
// nothing is demanded.  An
// index that is not in RDB$INDICES (or whose relation is not in
// RDB$RELATIONS) demands nothing.
void SECCL_demand_column_access(EngineContext* context, std::string_view index_name, std::string_view relation_name,
                                int32_t index_id, uint16_t required);

// The context's user's effective privilege bits on the relation (and its
// field): the database class's mask (all bits without one), and the
// relation's and the field's classes when they name one.  A null or
// unknown relation stops at the database class.
uint16_t SECCL_compute_mask(EngineContext* context, const char* relation_name, const char* field_name);

// Installs the lookup and the demand into the storage layer's services
// table and the effective mask under the BLR access-mask operation.
void SECCL_install_access_checks();
void SECCL_uninstall_access_checks();

}  // namespace Kolvane
