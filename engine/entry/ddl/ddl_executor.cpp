// ddl_executor.cpp: DYN_ddl (version, DDL lock, savepoint), the verb
// dispatch through the table of ddl_verbs.def, and the current user's
// name and rights as the handlers read them.
#include "engine/entry/ddl/ddl_executor.h"

#include <array>
#include <mutex>

#include "common/memory/scope_guard.h"
#include "common/threads/scheduler.h"
#include "engine/entry/context/entry_utilities.h"
#include "engine/shared/base/engine_errors.h"
#include "engine/shared/base/engine_pool.h"
#include "engine/storage/changes/savepoint_end.h"
#include "engine/storage/transactions/savepoint.h"

namespace Kolvane {

// Every handler of the verb table, declared from its row.
#define DDL_VERB(number, name, handler) void handler(const DdlVerbContext&, uint8_t);
#include "engine/entry/ddl/ddl_verbs.def"
#undef DDL_VERB

namespace {

constexpr int kBugcheckDdlUndoFailed = 290;

// The verb table by code; a row's number must be its name's code.
const std::array<DdlVerbHandler, 256>& verb_table() {
    // Built once, on first use. The array starts zeroed, so a code without a row stays null, which
    // DYN_execute_verb relies on to refuse it.
    static const std::array<DdlVerbHandler, 256> table = [] {
        std::array<DdlVerbHandler, 256> built{};
#define DDL_VERB(number, name, handler)                                      \
    static_assert((number) == (name), #name " has another code in its row"); \
    built[number] = &handler;
#include "engine/entry/ddl/ddl_verbs.def"
#undef DDL_VERB
        return built;
    }();
    return table;
}

// The database's DDL lock, waited for outside the scheduler.
class DdlLockGuard {
public:
    explicit DdlLockGuard(DatabaseRecord* database) : mutex_(database->ddl_mutex) {
        // An uncontended lock is taken without giving up the engine. Only a busy one costs the
        // leave and re-entry below.
        if (!mutex_.try_lock()) {
            if (SCH_thread_holds_engine()) {
                // The lock's holder needs the engine to finish its string, so waiting here while
                // keeping the engine would block both threads for good. The guard takes the engine
                // back at the end of this branch, with the mutex already held.
                EngineLeaveGuard outside;
                mutex_.lock();
            } else {
                mutex_.lock();
            }
        }
    }
    ~DdlLockGuard() { mutex_.unlock(); }
    DdlLockGuard(const DdlLockGuard&) = delete;
    DdlLockGuard& operator=(const DdlLockGuard&) = delete;

private:
    std::mutex& mutex_;
};

// Undoes the string's savepoint after a failure, the verb count still
// raised; an undo that fails leaves the transaction in doubt: bugcheck.
void undo_string(EngineContext* context, TransactionRecord* transaction, Savepoint* savepoint) {
    // REC_undo_savepoint is not told which savepoint to end, so it is called only while the
    // string's own is the transaction's current one.
    if (transaction->savepoints != savepoint)
        return;
    try {
        REC_undo_savepoint(context, transaction);
    } catch (...) {
        ERRS_raise_bugcheck(kBugcheckDdlUndoFailed);
    }
}

void run_in_savepoint(EngineContext* context, TransactionRecord* transaction, DynCursor& cursor) {
    Savepoint* savepoint = REC_start_savepoint(context, transaction);
    // The count decides what REC_undo_savepoint does later: still raised, the work is undone;
    // lowered again, it is merged. Every path that keeps the work must therefore lower it first.
    ++savepoint->verb_count;
    try {
        DdlVerbContext top;
        top.context = context;
        top.transaction = transaction;
        top.cursor = &cursor;
        DYN_execute_verb(top);
    } catch (...) {
        undo_string(context, transaction, savepoint);
        throw;
    }
    --savepoint->verb_count;
    REC_undo_savepoint(context, transaction);
}

const UserIdentity* identity_of(EngineContext* context) {
    return context->attachment ? context->attachment->user_identity : nullptr;
}

// The identity's flags win over those of the attachment, which count only when there is no
// identity. Without an attachment the result is 0, so the caller is neither SYSDBA nor owner.
uint16_t user_flags(EngineContext* context) {
    if (const UserIdentity* identity = identity_of(context))
        return identity->flags;
    return context->attachment ? context->attachment->user_flags : 0;
}

}  // namespace

void DYN_execute_begin(const DdlVerbContext& verb, uint8_t) {
    // The byte is only peeked at, because DYN_execute_verb must still read it as the verb's code.
    // The nested verbs get this verb's names and depth unchanged, so a begin adds one level but no
    // name.
    while (DYN_peek_byte(*verb.cursor) != vtd__dyn_end)
        DYN_execute_verb(verb);
    DYN_read_byte(*verb.cursor);
}

DdlVerbHandler DYN_verb_handler(uint8_t code) { return verb_table()[code]; }

void DYN_execute_verb(const DdlVerbContext& outer) {
    DdlVerbContext verb = outer;
    verb.depth = static_cast<uint16_t>(outer.depth + 1);
    // outer.depth equals the number of verbs around the one about to be read: 0 for the string's
    // first verb, 64 for the deepest allowed, and 65 is refused. The limit bounds the recursion,
    // and so the stack, whatever the string holds.
    if (outer.depth > kDynMaxDepth)
        DYN_unsupported_verb();
    const uint8_t code = DYN_read_byte(*verb.cursor);
    const DdlVerbHandler handler = DYN_verb_handler(code);
    if (!handler)
        DYN_unsupported_verb();
    handler(verb, code);
}

void DYN_ddl(EngineContext* context, TransactionRecord* transaction, uint16_t length, const uint8_t* dyn) {
    // The order of the tests matters: dyn[0] is read only once the length and the pointer are
    // known to be non-zero.
    if (!length || !dyn || dyn[0] != vtd__dyn_version_1)
        ERRS_post_error(qel_wrodynver);
    // DYN_post_error leaves a vector alone that already holds no_meta_update, so one left from an
    // earlier call would hide this string's own error.
    QEL_STATUS* status = ERRS_status_vector();
    status[0] = STATUS_ARG_CODE;
    status[1] = 0;
    status[2] = STATUS_ARG_END;

    BlockPool* saved_pool = context->default_pool;
    BlockPool* pool = EPOOL_create_pool(context);
    context->default_pool = pool;
    // Declared before the lock, so it runs after the lock is released, on success and on a throw
    // alike. The old default pool is put back before the new one is deleted, so the context never
    // points at a deleted pool. Nothing allocated from the string's pool may be kept beyond this
    // call.
    auto restore_pool = make_scope_guard([&] {
        context->default_pool = saved_pool;
        EPOOL_delete_pool(context, pool);
    });

    DdlLockGuard lock(context->database);
    // The cursor starts behind the version byte: a string of 5 bytes leaves 4 to read, and one of
    // length 1 leaves none.
    DynCursor cursor{dyn + 1, dyn + length};
    run_in_savepoint(context, transaction, cursor);
}

// The name comes from the same source order as the flags, identity first and then the attachment's
// user name.
std::string DYN_current_user(EngineContext* context) {
    std::string name;
    if (const UserIdentity* identity = identity_of(context))
        name = identity->name;
    else if (context->attachment && context->attachment->user_name)
        name = std::string(context->attachment->user_name->view());
    for (char& c : name)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return std::string(ENG_trim_blanks(name));
}

bool DYN_user_is_sysdba(EngineContext* context) { return user_flags(context) & USR_sysdba; }

bool DYN_user_is_owner(EngineContext* context) { return user_flags(context) & USR_owner; }

uint16_t DYN_ods_version(EngineContext* context) {
    // Versions compare in order as plain numbers while the minor part stays below 16: 9.1 gives
    // 145, but 9.16 would give 160, the same as 10.0.
    return static_cast<uint16_t>(context->database->ods_major * 16 + context->database->ods_minor);
}

}  // namespace Kolvane
