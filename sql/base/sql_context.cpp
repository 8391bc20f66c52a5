// sql_context.cpp: pushing and popping the SQL layer's context, and the
// exits every entry point shares.
#include "sql/base/sql_context.h"

#include "common/errors/exceptions.h"
#include "platform/thread.h"
#include "sql/base/status_strings.h"

namespace Kolvane {

SqlContext* SQL_current_context() {
    if (!THR_find_scheduler_record())
        return nullptr;
    ThreadContext* context = THR_current_context();
    if (!context || context->kind != THREAD_CONTEXT_SQL)
        return nullptr;
    return static_cast<SqlContext*>(context);
}

SqlContext* SQL_context() {
    SqlContext* context = SQL_current_context();
    if (!context)
        STATUS_throw_fatal("SQL layer called without its context");
    return context;
}

SqlCallContext::SqlCallContext(QEL_STATUS* status) {
    // A program's own thread (a test, a tool) is known to the thread
    // support once it first calls in, as the dispatcher does for its calls.
    if (!THR_find_scheduler_record())
        THR_register_thread(plat::current_thread(), plat::current_thread_id(), 0);
    context_.kind = THREAD_CONTEXT_SQL;
    context_.status = status ? status : local_;
    context_.strings = SQL_thread_string_area();
    THR_push_context(&context_);
    pushed_ = true;
}

SqlCallContext::~SqlCallContext() {
    if (pushed_)
        THR_pop_context();
}

void SQL_clean_status(QEL_STATUS* vector) {
    vector[0] = 1;
    vector[1] = 0;
    vector[2] = STATUS_ARG_END;
}

QEL_STATUS succeed() {
    QEL_STATUS* status = SQL_context()->status;
    status[0] = 1;
    status[1] = 0;
    if (status[2] != STATUS_ARG_WARNING)
        status[2] = 0;
    return 0;
}

QEL_STATUS current_error_code() { return SQL_context()->status[1]; }

}  // namespace Kolvane
