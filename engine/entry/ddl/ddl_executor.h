// ddl_executor.h: the DDL executor: one DYN string run all or nothing in a
// transaction under the database's DDL lock, the verb dispatch through the
// verb table (ddl_verbs.def) and the context a verb hands to nested verbs.
#pragma once

// A DYN string is the version byte 1, one verb and the end byte 255, which
// is never read.  DYN_ddl, in this order:
//   1. a version byte other than 1 (or an empty string) is wrodynver
//      335544437, before anything is locked;
//   2. the thread's vector is reset to success, the run gets a pool of its
//      own;
//   3. the DDL lock is taken (outside the scheduler while it waits), so at
//      most one DYN string per database runs at a time;
//   4. a savepoint is started with its verb count raised: on success it is
//      merged into the transaction's work, on failure it is undone, so the
//      string leaves no trace while the transaction's earlier work stays.
//      An undo that fails is bugcheck 290.
// The verb is then run by DYN_execute_verb with no enclosing names.
//
// Nested verbs: a byte inside a verb's clause list that the handler does
// not read as a clause is the start of a nested verb; the handler runs it by
// DYN_execute_nested with its own names filled in.  A verb inside more
// than kDynMaxDepth enclosing verbs is DDL message 2, as is a verb that has
// no row in the verb table.

#include <cstdint>
#include <string>
#include <string_view>

#include "engine/entry/ddl/ddl_errors.h"
#include "engine/entry/ddl/dyn_reader.h"
#include "engine/shared/objects/engine_records.h"
#include "engine/shared/objects/transaction_record.h"

namespace Kolvane {

// Most verbs that may enclose a verb (vtd__dyn_begin counts).
inline constexpr uint16_t kDynMaxDepth = 64;

// Runs the DYN string of length bytes in transaction for the context's
// attachment; a failure leaves the thread's vector filled and throws it.
void DYN_ddl(EngineContext* context, TransactionRecord* transaction, uint16_t length, const uint8_t* dyn);

// What a verb runs with: the call's context and transaction, the cursor
// over the string, its nesting depth, and the names of the objects the
// enclosing verbs define (empty: none).  A handler that defines an object
// copies the record, sets its own name and passes the copy to nested verbs.
// The names are views into the enclosing handlers' buffers, which live for
// as long as the nested verbs run.
struct DdlVerbContext {
    EngineContext* context = nullptr;
    TransactionRecord* transaction = nullptr;
    DynCursor* cursor = nullptr;
    uint16_t depth = 0;  // verbs enclosing this one
    std::string_view relation;
    std::string_view field;  // a column or domain
    std::string_view trigger;
    std::string_view function;
    std::string_view procedure;
};

// A verb's handler: called with the verb's code read, the cursor at its
// operand; it reads everything up to and including its end byte.
using DdlVerbHandler = void (*)(const DdlVerbContext& verb, uint8_t code);

// Reads one verb at the cursor and runs its handler with outer's names
// (the enclosing verb's context; the depth rises by one).  Verb 2 (begin)
// runs verbs until the end byte 3 and steps over it.
void DYN_execute_verb(const DdlVerbContext& outer);

// For a handler's clause loop: the byte at the cursor is not one of its
// clauses, so it starts a nested verb; runs it with names.
inline void DYN_execute_nested(const DdlVerbContext& names) { DYN_execute_verb(names); }

// The byte just read starts a nested verb: steps back and runs it with
// names.
inline void DYN_run_nested_here(const DdlVerbContext& names) {
    --names.cursor->position;
    DYN_execute_nested(names);
}

// The handler of a code (null: the code has no row in the verb table).
DdlVerbHandler DYN_verb_handler(uint8_t code);

// ---- shared by the handlers ----

// The current user's name, upper-cased (a-z only), as grant, revoke and
// the owner columns write it; empty without a user.
std::string DYN_current_user(EngineContext* context);
// Whether the current user is SYSDBA, or the database's owner.
bool DYN_user_is_sysdba(EngineContext* context);
bool DYN_user_is_owner(EngineContext* context);
// The database's on-disk structure version, major * 16 + minor (9.0 = 144).
uint16_t DYN_ods_version(EngineContext* context);
inline constexpr uint16_t kDynOds9 = 144;

}  // namespace Kolvane
