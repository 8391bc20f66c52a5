// executor.h: running a compiled request: its lifecycle and message
// exchange with the caller, the statement interpreter, and the statements
// that change records, fire triggers and call procedures.
#pragma once

// The entry points are implemented in several files of one module:
//   request_lifecycle.cpp  EXE_start, EXE_send, EXE_receive, EXE_unwind,
//                          EXE_execute, EXE_find_request, the release of
//                          a request's savepoints and objects, and the
//                          restart of an attachment's running requests in
//                          a transaction started to take them over;
//   interpreter.cpp        EXE_looper and the statements it runs itself
//                          (lists, loops, blocks, labels, savepoints);
//   message_statements.cpp receive, select, send and stall;
//   assignment.cpp         EXE_assignment and EXE_assignment_list;
//   error_handlers.cpp     EXE_raise and EXE_handler_matches;
//   record_changes.cpp     store, modify and erase, triggers, validation;
//   procedure_calls.cpp    procedure calls and EXECUTE STATEMENT;
//   execute_statement.h    EXECUTE STATEMENT ... INTO (its cursor through the
//                          public API the dispatcher installs).
//
// Exchange errors: a send or receive that does not match what the request
// waits at (not active, waiting the other way, another message number) is
// `req_sync`; a length other than the message format's is `port_len` with
// the given and the expected length.  Nothing is copied then.  A failed
// run leaves the request inactive, its streams closed and the savepoints
// it made undone.
//
// Calling form: every entry takes the thread's engine context; a request
// is a KEX_REQ (an instance from EXE_find_request for shared requests).
// Errors are thrown as status_exception.  The run-time state lives in
// KEX_REQ::run_time (compiled_request.h) and in the request's flags.

#include <cstdint>
#include <string>

#include "engine/requests/compiler/compiled_request.h"
#include "engine/requests/executor/request_flags.h"

namespace Kolvane {

struct TriggerList;  // a relation's triggers of one action (metadata cache)

// How the interpreter enters a node (RequestRunTime::operation).
enum RequestOperation : int32_t {
    REQ_EVALUATE = 0,  // executing a node downward
    REQ_RETURN = 1,    // a node finished, control returns to its parent
    REQ_RECEIVE = 2,   // waiting for the caller to send a message
    REQ_SEND = 3,      // a message is ready for the caller
    REQ_PROCEED = 4,   // the caller completed the exchange; resume
    REQ_SYNC = 5,      // resume a stalled request before an exchange
    REQ_UNWIND = 6,    // unwinding after an error or a node_leave
};

// Request flags the executor owns (besides the compiler's kRequest* bits,
// the evaluator's REQ_* bits and the storage layer's REQ_flag_* bits).
inline constexpr uint32_t REQF_ACTIVE = kRequestActive;               // 0x1
inline constexpr uint32_t REQF_STALLED = 0x2;                         // waiting at a message exchange
inline constexpr uint32_t REQF_LEAVE = 0x4;                           // a node_leave is unwinding
inline constexpr uint32_t REQF_UNWOUND = REQ_flag_aborted;            // 0x40: unwound (or cancelled) while it ran
inline constexpr uint32_t REQF_SYSTEM_TRIGGER = kRequestSystemTrigger;  // 0x400
inline constexpr uint32_t REQF_OWN_SAVEPOINTS = 0x1000;               // keeps its savepoints apart between fetches
inline constexpr uint32_t REQF_IGNORE_PERMISSIONS = kRequestIgnoreAccess;  // 0x40000
inline constexpr uint32_t REQF_IN_HANDLER = 0x100000;                 // an error handler is being run

// RequestRunTime::savepoint_use: whether the request's runs need
// savepoints of their own (judged at its first start).
inline constexpr uint8_t kSavepointUseUnjudged = 0;
inline constexpr uint8_t kSavepointUseNone = 1;  // it changes nothing: its runs make none
inline constexpr uint8_t kSavepointUseRuns = 2;  // every run makes one

// A run of the request works under no savepoint of its own: it changes
// nothing (judged at its start) and does not keep its savepoints apart.
inline bool EXE_runs_without_savepoint(const KEX_REQ* request) {
    return request->run_time.savepoint_use == kSavepointUseNone && !(request->flags & REQF_OWN_SAVEPOINTS);
}

// First-relation flags (RequestRunTime::first_relation_flags).
inline constexpr uint16_t kFirstStore = 0x1;
inline constexpr uint16_t kFirstModify = 0x2;
inline constexpr uint16_t kFirstErase = 0x4;

// The most instances of one request one attachment may run at once.
inline constexpr int kExeMaxClones = 750;

// ---- lifecycle and message exchange (request_lifecycle.cpp) ----

// Starts a request in a transaction and runs it to its first message
// exchange (or its end).
void EXE_start(EngineContext* context, KEX_REQ* request, TransactionRecord* transaction);

// Installs the executor's routines in the modules below it (statistics
// streams, request information, unwind, the transaction's request
// routines); once per process, later calls do nothing.  Engine start-up
// calls it; the first EXE_start does too.
void EXE_install_routines();

// Hands message `message` of `length` bytes to a request waiting to receive
// it: `req_sync` when it does not wait for that message, `port_len` when
// the length is not the message format's.
void EXE_send(EngineContext* context, KEX_REQ* request, uint16_t message, uint32_t length, const void* data);

// Takes message `message` from a request waiting to send it into buffer
// (length bytes, which must be the message format's length).
void EXE_receive(EngineContext* context, KEX_REQ* request, uint16_t message, uint32_t length, void* buffer);

// Stops a request: closes its record streams and releases what it holds.
// An inactive request is left as it is.
void EXE_unwind(EngineContext* context, KEX_REQ* request);

// An instance of a shared request that the context's attachment may use
// (the request itself when it is free); validate: check the access items
// of a new instance.  More than kExeMaxClones in use by the attachment is
// `req_max_clones_exceeded`.
KEX_REQ* EXE_find_request(EngineContext* context, KEX_REQ* request, bool validate);

// Resumes a request with an operation (send and receive use it).
void EXE_execute(EngineContext* context, KEX_REQ* request, TransactionRecord* transaction, RequestOperation operation);

// Cancels the temporary blobs and frees the arrays the request made in its
// transaction.
void EXE_release_request_objects(EngineContext* context, KEX_REQ* request);

// Gives the request's own savepoints back to its transaction's free list.
void EXE_return_savepoints(KEX_REQ* request);

// ---- the interpreter (interpreter.cpp) ----

// Runs the request from node until it suspends at a message exchange (->
// the node to resume at) or completes (-> null).
TreeNode* EXE_looper(EngineContext* context, KEX_REQ* request, TreeNode* node);

// Runs an assignment node (source, target, missing value, missing value for
// null) and sets the operation to REQ_RETURN.
void EXE_assignment(EngineContext* context, TreeNode* node);
// The assignments of a node_assignment_list in their order.  Those of a
// plain value (a literal, a field of a current record) into a message
// parameter without indicators, of one form, are copies of the value's
// bytes by a plan made at the list's first run; every other one, and a
// null or a record of a format holding the field otherwise, takes
// EXE_assignment.
void EXE_assignment_list(EngineContext* context, TreeNode* list);

TreeNode* EXE_receive_node(EngineContext* context, TreeNode* node);
TreeNode* EXE_select_node(EngineContext* context, TreeNode* node);
TreeNode* EXE_send_node(EngineContext* context, TreeNode* node);
TreeNode* EXE_stall_node(EngineContext* context, TreeNode* node);

// Raises the condition of condition, a node_abort (its ConditionList in
// object(0)), with the text of the message expression (null: none).  A
// null condition, one that is not a node_abort, or one without an entry
// re-raises the error the request keeps (RequestRunTime::error_kind), with
// its kept text.
[[noreturn]] void EXE_raise(EngineContext* context, TreeNode* condition, TreeNode* message);

// The catalogue's reader of an exception's name and message by its number
// (-> whether a row exists), which EXE_raise asks for the text of an
// exception raised without one.  The catalogue requests install it (the
// catalogue stands above the executor); null: none, the exception then has
// no text.
using ExeExceptionLookup = bool (*)(EngineContext* context, int32_t number, std::string* name, std::string* message);
void EXE_install_exception_lookup(ExeExceptionLookup lookup);

// -> whether one of the conditions of handler, a node_error_handler (its
// ConditionList in object(1)), matches the error in the thread's status
// vector; a match keeps the error in the request and clears the status.
// Any other node (or null) matches nothing: its slots are never read.
bool EXE_handler_matches(EngineContext* context, TreeNode* handler, KEX_REQ* request);

// ---- record changes, triggers and procedures (record_changes.cpp) ----

// The trigger phase of a view with triggers: 0 a plain change, 1 the view's
// pre-triggers, 2 its post-triggers.  A node that carries its base table's
// change as a sub-statement (a view with triggers) runs its phases itself:
// 1 before the sub-statement, 2 after it; callers pass 0.
TreeNode* EXE_store_node(EngineContext* context, TreeNode* node, int phase);
TreeNode* EXE_modify_node(EngineContext* context, TreeNode* node, int phase);
TreeNode* EXE_erase_node(EngineContext* context, TreeNode* node, int phase);

// Runs each trigger of list with the old and the new record; -> the
// request of the first trigger that failed, or null when all ran.
KEX_REQ* EXE_execute_triggers(EngineContext* context, TriggerList* list, RecordAccess* old_record,
                              RecordAccess* new_record, int action);

// Reports the failure of a trigger request; never returns.
[[noreturn]] void EXE_trigger_failure(EngineContext* context, KEX_REQ* trigger);

// Checks each {condition, value} of a validation list: `not_valid`.
void EXE_validate(EngineContext* context, TreeNode* list);

// Zeroes the bytes of null fields and the unused tail of varying fields.
void EXE_cleanup_record(EngineContext* context, RecordAccess* access);

// node_exec_proc: runs a stored procedure as a statement.
void EXE_exec_procedure(EngineContext* context, TreeNode* node);

// node_post: a request posts an event (with an optional argument) on its
// transaction, delivered after the commit.  The entry layer's deferred work
// installs the routine that queues it; without one the statement is
// refused with `wish_list`.
using ExeEventPoster = void (*)(EngineContext* context, TransactionRecord* transaction, const ValueDescriptor& event,
                                const ValueDescriptor* argument);
void EXE_install_event_poster(ExeEventPoster poster);  // null: none

// node_execute_varchar: EXECUTE STATEMENT of a text.  The SQL layer
// installs the routine that runs the text in the request's attachment and
// transaction; without one the statement is refused with `wish_list`.
using ExeSqlRoutine = void (*)(EngineContext* context, KEX_REQ* request, const char* text, uint32_t length);
void EXE_install_sql_routine(ExeSqlRoutine routine);
void EXE_exec_sql(EngineContext* context, TreeNode* node);

// Longest text EXECUTE STATEMENT takes, and the levels of it one
// transaction may nest.
inline constexpr uint32_t kExeSqlTextLength = 1024;
inline constexpr uint8_t kExeSqlMaxNesting = 50;

// The text of an EXECUTE STATEMENT value node into buffer (at least
// kExeSqlTextLength + 1 bytes), NUL-terminated -> its length.  A null
// value: `convert_error`; a longer text is refused (`imp_exc`), never cut.
uint32_t EXE_statement_text(EngineContext* context, TreeNode* value_node, uint8_t* buffer);

}  // namespace Kolvane
