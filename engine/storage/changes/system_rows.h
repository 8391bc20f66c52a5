// system_rows.h: what a change to a row of a catalogue relation does beside
// the change itself: the refusals, the privilege checks it demands and the
// deferred work it posts, one table row per relation and change.
#pragma once

// REC_store, REC_modify and REC_erase call SYSROW_apply before they touch
// the record, unless the transaction is the system transaction (whose
// catalogue rows are the engine's own and take effect at once).  Data
// definition takes effect at commit through the work posted here.
//
//   relation               store              modify                 erase
//   RDB$DATABASE           -                  new class: protect db, -
//                                             work 6
//   RDB$FIELDS             control db,        control db, users of   control db, work 12,
//                          system flag        old and new touched    users touched
//   RDB$INDICES            control rel,       as store (new row)     control rel, work 24
//                          work 23 / 4                               or 5 when the id is set
//   RDB$RELATION_FIELDS    control rel,       control old and new    control rel, work 3,
//                          work 3, flag       rel, work 3 each;      14 (when the relation
//                                             new class: protect db  exists), 13
//   RDB$RELATIONS          work 1, 3, flag    protect rel; new       delete rel; an id below
//                                             class: protect db,     32 is refused; work 2
//                                             work 6; work 3
//   RDB$SECURITY_CLASSES   work 6             work 6 old and new     work 6
//   RDB$FILES              work 8 or 7        -                      work 9 for a shadow
//   RDB$TRIGGERS           control rel unless control new rel,       as store, work 17
//                          a trusted trigger, work 3 new and old,
//                          work 3, 16         work 18
//   RDB$FUNCTIONS          -                  -                      work 34
//   RDB$USER_PRIVILEGES    work 20            -                      only the grantor (outside
//                                                                    internal requests), work 20
//   RDB$GENERATORS         -                  -                      work 33
//   RDB$LOG_FILES          work 26            -                      work 25
//   RDB$PROCEDURES         work 27, flag      protect proc; new      delete proc, work 29
//                                             class: protect db,
//                                             work 6; work 28
//   RDB$PROCEDURE_PARAMETERS -                -                      control proc, work 30
//                                                                    (when it exists), 13
//   RDB$EXCEPTIONS         -                  -                      work 31
// "flag": a null RDB$SYSTEM_FLAG of the stored row becomes 0.  "new class":
// RDB$SECURITY_CLASS of the new row differs from the old row's.
//
// Before the effects, changes that only SYSDBA or the database's owner
// (USR_sysdba, USR_owner of the attachment's user) may make are refused
// with adm_task_denied for everyone else, unless a system trigger makes
// them:
//   RDB$FUNCTIONS, RDB$FUNCTION_ARGUMENTS, RDB$FILTERS, RDB$FILES,
//   RDB$LOG_FILES          every store, modify and erase
//   RDB$SECURITY_CLASSES   as above, but the erase of a class that no
//                          relation, column, procedure or the database names
//   RDB$TRIGGERS           a row flagged kTriggerFlagUnchecked, old or new,
//                          unless the engine stores it itself
//                          (ENG_context_engine_trigger)
//   RDB$RELATIONS,         a stored RDB$OWNER_NAME other than the user's own
//   RDB$PROCEDURES         (upper-cased; a missing one is the user's)
//   RDB$DATABASE           a new RDB$SECURITY_CLASS
//
// Failures: `no_priv` from a refused privilege check (thrown by the
// installed check); `random` with engine message 187 for erasing the row of
// a relation whose RDB$RELATION_ID is below 32 (the catalogue's own
// relations); `no_priv` ("REVOKE", "TABLE", "RDB$USER_PRIVILEGES") for
// erasing another grantor's privilege.  Every refusal comes before the
// record is touched, so nothing stored changes.
//
// The upper layers lend what storage cannot see through SystemRowServices
// (SYSROW_install).  Without an installed routine: no privilege is checked
// (as with no security classes), no work is posted (nothing runs it), no
// domain user is touched, nothing is revoked, and no relation or procedure
// is found by name (the work that needs its id is not posted).

#include <cstdint>

#include "engine/shared/objects/engine_records.h"
#include "engine/shared/objects/metadata_records.h"
#include "engine/shared/objects/transaction_record.h"

namespace Kolvane {

struct RecordBuffer;  // record_access.h

// The change a row undergoes.
enum class RowChange : uint8_t {
    store,
    modify,
    erase,
};

// What a privilege check names.
enum class CheckedObject : uint8_t {
    database,   // "DATABASE": the attachment's database
    relation,   // "TABLE"
    procedure,  // "PROCEDURE"
};

// Access bits the checks demand.
inline constexpr uint16_t kRowAccessDelete = 0x4;
inline constexpr uint16_t kRowAccessControl = 0x8;
inline constexpr uint16_t kRowAccessProtect = 0x80;

// Deferred work types, posted as (type, name, id).
inline constexpr uint8_t WORK_CREATE_RELATION = 1;
inline constexpr uint8_t WORK_DELETE_RELATION = 2;
inline constexpr uint8_t WORK_UPDATE_FORMAT = 3;
inline constexpr uint8_t WORK_CREATE_INDEX = 4;
inline constexpr uint8_t WORK_DELETE_INDEX = 5;
inline constexpr uint8_t WORK_SECURITY_CLASS = 6;
inline constexpr uint8_t WORK_ADD_FILE = 7;
inline constexpr uint8_t WORK_ADD_SHADOW = 8;
inline constexpr uint8_t WORK_DELETE_SHADOW = 9;
inline constexpr uint8_t WORK_DELETE_DOMAIN = 12;
inline constexpr uint8_t WORK_DELETE_FIELD_SOURCE = 13;
inline constexpr uint8_t WORK_DELETE_COLUMN = 14;
inline constexpr uint8_t WORK_CREATE_TRIGGER = 16;
inline constexpr uint8_t WORK_DELETE_TRIGGER = 17;
inline constexpr uint8_t WORK_MODIFY_TRIGGER = 18;
inline constexpr uint8_t WORK_GRANT = 20;
inline constexpr uint8_t WORK_CREATE_EXPRESSION_INDEX = 23;
inline constexpr uint8_t WORK_DELETE_EXPRESSION_INDEX = 24;
inline constexpr uint8_t WORK_DELETE_LOG = 25;
inline constexpr uint8_t WORK_ADD_LOG = 26;
inline constexpr uint8_t WORK_CREATE_PROCEDURE = 27;
inline constexpr uint8_t WORK_MODIFY_PROCEDURE = 28;
inline constexpr uint8_t WORK_DELETE_PROCEDURE = 29;
inline constexpr uint8_t WORK_DELETE_PARAMETER = 30;
inline constexpr uint8_t WORK_DELETE_EXCEPTION = 31;
inline constexpr uint8_t WORK_DELETE_GENERATOR = 33;
inline constexpr uint8_t WORK_DELETE_FUNCTION = 34;

// RDB$TRIGGERS.RDB$FLAGS bit of a trigger that runs without permission
// checks.
inline constexpr int32_t kTriggerFlagUnchecked = 0x02;

// Engine message refusing to erase a catalogue relation's own row.
inline constexpr int kSysrowSystemRelationMessage = 187;

struct SystemRowServices {
    // Demands the access bits of mask on the object (name: the relation or
    // procedure, blank-trimmed; empty for the database); a refusal is
    // thrown.
    void (*demand_access)(EngineContext* context, CheckedObject object, const char* name, uint16_t mask) = nullptr;
    // Queues deferred work under the transaction's newest savepoint (name
    // null: none; id 0 where none is given).
    void (*post_work)(EngineContext* context, TransactionRecord* transaction, uint8_t type, const char* name,
                      int32_t id) = nullptr;
    // Every relation with a column on the domain gets its format rebuilt.
    void (*touch_domain_users)(EngineContext* context, TransactionRecord* transaction, const char* domain) = nullptr;
    // Revokes what user granted of privilege on object on the strength of
    // a grant option it no longer holds.
    void (*revoke_granted_by)(EngineContext* context, TransactionRecord* transaction, const char* object,
                              const char* user, const char* privilege) = nullptr;
    // The id of the relation (procedure) of that name, or -1 when none.
    int32_t (*relation_id)(EngineContext* context, const char* name) = nullptr;
    int32_t (*procedure_id)(EngineContext* context, const char* name) = nullptr;
    // Whether a relation, column, procedure or the database names the
    // security class, as transaction sees the catalogue.  Without it every
    // class counts as named.
    bool (*security_class_in_use)(EngineContext* context, TransactionRecord* transaction, const char* name) = nullptr;
};

// Installs the routines (copied; null uninstalls them all).
void SYSROW_install(const SystemRowServices* services);
// The routines installed now.
SystemRowServices SYSROW_installed();

// The effects of changing a row of relation before the change is made:
// refusals and privilege checks are thrown, work is posted, and a stored
// row's null RDB$SYSTEM_FLAG is set to 0 in new_row.  old_row: the row as
// it stands (modify, erase), new_row: the row to be written (store,
// modify); each null where the change has none.  A relation that is not
// one of the catalogue's has none.
void SYSROW_apply(EngineContext* context, TransactionRecord* transaction, RelationBlock* relation, RowChange change,
                  RecordBuffer* old_row, RecordBuffer* new_row);

// After an erase has been written: an erased RDB$USER_PRIVILEGES row that
// held a grant option takes with it what was granted on its strength.
void SYSROW_after_erase(EngineContext* context, TransactionRecord* transaction, RelationBlock* relation,
                        RecordBuffer* old_row);

}  // namespace Kolvane
