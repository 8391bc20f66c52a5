// sql_context.h: SqlContext, the per-call context record of the SQL layer
// (thread context kind 2), the bracket every entry point runs its work in,
// and the small exits the entries share.
#pragma once

// An entry point of the layer runs as:
//   SqlCallContext call(user_status);        // pushed, {1, 0, 0} not yet set
//   try { ...work...; return succeed(); }    // pops, returns 0
//   catch (const status_exception&) { return call.fail(); }
// The context is popped on every way out (the guard's destructor), so a
// failure that throws past the handler still leaves the thread's stack as
// it found it.

#include <cstdint>

#include "common/memory/memory_pool.h"
#include "common/threads/thread_support.h"
#include "qvapi.h"

namespace Kolvane {

class SqlStringArea;

struct SqlContext : ThreadContext {
    // Where this call allocates: the statement's pool, a new pool, or the
    // permanent pool (ALLD_start makes it that).
    BlockPool* default_pool = nullptr;
    // The caller's status vector (QEL_STATUS_LENGTH words): every API call
    // the layer makes reports into it, and errors are posted and thrown
    // from it.
    QEL_STATUS* status = nullptr;
    // Where the texts of a failure of this call are kept once it is thrown:
    // the statement's area when the call works on one, else the calling
    // thread's own area (SQL_thread_string_area).  Never a process-wide one:
    // the caller reads the texts after the call, when other threads may be
    // failing too.
    SqlStringArea* strings = nullptr;
};

// The calling thread's SQL context: its current context when that is of
// kind 2, else null.
SqlContext* SQL_current_context();

// The current SQL context; a thread without one is a misuse of the layer
// and gets Kolvane::fatal_exception "SQL layer called without its context".
SqlContext* SQL_context();

// Pushes a context (kind 2, the caller's vector or a local one when null,
// the thread's string area, no default pool) for the object's lifetime.
class SqlCallContext {
public:
    explicit SqlCallContext(QEL_STATUS* status);
    ~SqlCallContext();
    SqlCallContext(const SqlCallContext&) = delete;
    SqlCallContext& operator=(const SqlCallContext&) = delete;

    SqlContext* get() { return &context_; }
    // The failure exit: the vector's word 1 (its texts already kept by
    // DSQL_rethrow).
    QEL_STATUS fail() const { return context_.status[1]; }

private:
    SqlContext context_;
    QEL_STATUS local_[QEL_STATUS_LENGTH] = {};
    bool pushed_ = false;
};

// The vector an entry point starts from, so that an error is never merged
// behind what an earlier call left: word 0 = 1, word 1 = 0, then the end.
void SQL_clean_status(QEL_STATUS* vector);

// Success exit of an entry point: word 0 = 1, word 1 = 0, word 2 = 0
// unless it holds a warning cluster (18), which stays.  -> 0.
QEL_STATUS succeed();

// Word 1 of the context's status vector.
QEL_STATUS current_error_code();

}  // namespace Kolvane
