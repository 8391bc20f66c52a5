// error_handlers.cpp: raising the condition of a node_abort (SQL codes,
// status codes, user exceptions, a re-raise) and matching an error against
// the conditions of an error handler, which keeps it in the request.
#include "engine/requests/executor/executor.h"

// The error being handled lives in RequestRunTime (error_kind, error_value,
// error_text): set when a handler matches, read by a re-raise inside the
// handler and by the request-information routine, cleared when the
// handler's statement returns and at every start.
//
// User exceptions: an exception raised without a message text carries its
// number and the message RDB$EXCEPTIONS gives it (its number alone when it
// has none), and one with a text carries the number and that text.

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <string_view>

#include "engine/data/values/conversions.h"
#include "engine/requests/executor/evaluator.h"
#include "engine/shared/base/engine_errors.h"

namespace Kolvane {

namespace {

std::atomic<ExeExceptionLookup> g_exception_lookup{nullptr};

// The longest message text an exception carries.
constexpr size_t kExeMessageLength = 78;

[[noreturn]] void raise(int16_t kind, int32_t value, const std::string& text, bool has_text) {
    switch (kind) {
    case kConditionSqlCode:
        ERRS_post_error(qel_sqlerr, {STATUS_ARG_NUMBER, value});
    case kConditionStatusCode:
        if (value == qel_check_constraint)
            ERRS_post_error(qel_check_constraint, {STATUS_ARG_STRING, STATUS_word(""), STATUS_ARG_STRING,
                                                   STATUS_word("")});
        ERRS_post_error(value);
    case kConditionException:
        if (has_text)
            ERRS_post_error(qel_except, {STATUS_ARG_NUMBER, value, STATUS_ARG_CODE, qel_random, STATUS_ARG_STRING,
                                         STATUS_word(text.c_str())});
        ERRS_post_error(qel_except, {STATUS_ARG_NUMBER, value});
    default:
        ERRS_post_error(qel_wish_list, {STATUS_ARG_CODE, qel_random, STATUS_ARG_STRING,
                                        STATUS_word("condition of this kind")});
    }
}

// The value of a message expression as text, at most kExeMessageLength
// bytes; false when there is no message or its value is null.
bool message_text(EngineContext* context, KEX_REQ* request, TreeNode* message, std::string* text) {
    if (!message)
        return false;
    const ValueDescriptor* value = EVAL_value(context, message);
    if ((request->flags & REQ_NULL) || !value)
        return false;
    uint8_t buffer[kExeMessageLength + 200];
    const uint8_t* address = nullptr;
    int16_t text_type = 0;
    const size_t length = CONV_as_text(*value, &text_type, &address, buffer, sizeof buffer);
    text->assign(reinterpret_cast<const char*>(address), std::min(length, kExeMessageLength));
    return true;
}

// The text argument of an `except` error: the string of its `random`.
std::string_view exception_text(const QEL_STATUS* status) {
    for (int i = 2; i + 1 < QEL_STATUS_LENGTH && status[i] != STATUS_ARG_END;) {
        const QEL_STATUS kind = status[i];
        if (kind == STATUS_ARG_CODE && status[i + 1] == qel_random && i + 3 < QEL_STATUS_LENGTH &&
            status[i + 2] == STATUS_ARG_STRING && status[i + 3])
            return reinterpret_cast<const char*>(status[i + 3]);
        i += kind == STATUS_ARG_COUNTED ? 3 : 2;
    }
    return {};
}

// The exception number of an `except` error (its first number argument).
bool exception_number(const QEL_STATUS* status, int32_t* number) {
    if (status[1] != qel_except || status[2] != STATUS_ARG_NUMBER)
        return false;
    *number = static_cast<int32_t>(status[3]);
    return true;
}

void keep_error(KEX_REQ* request, int16_t kind, int32_t value, std::string_view text) {
    RequestRunTime& run_time = request->run_time;
    if (run_time.error_text) {
        BlockPool::release(run_time.error_text);
        run_time.error_text = nullptr;
    }
    run_time.error_kind = kind;
    run_time.error_value = value;
    if (!text.empty()) {
        void* memory = request->pool->allocate(CountedString::bytes_for(text.size()), kBlrNodeType);
        run_time.error_text = CountedString::place(memory, text);
    }
}

}  // namespace

void EXE_install_exception_lookup(ExeExceptionLookup lookup) { g_exception_lookup.store(lookup); }

void EXE_raise(EngineContext* context, TreeNode* condition, TreeNode* message) {
    KEX_REQ* request = EVAL_request(context);
    const bool is_abort = condition && condition->kind == node_abort && condition->length >= 1;
    const auto* conditions = is_abort ? static_cast<const ConditionList*>(condition->object(0)) : nullptr;
    if (!conditions || conditions->count == 0) {
        // A re-raise: the error kept by the handler that runs.
        const RequestRunTime& run_time = request->run_time;
        const std::string text = run_time.error_text ? std::string(run_time.error_text->view()) : std::string();
        raise(run_time.error_kind, run_time.error_value, text, run_time.error_text != nullptr);
    }
    std::string text;
    bool has_text = message_text(context, request, message, &text);
    if (!has_text && conditions->items[0].kind == kConditionException) {
        std::string name;
        const ExeExceptionLookup lookup = g_exception_lookup.load();
        has_text = lookup && lookup(context, conditions->items[0].value, &name, &text) && !text.empty();
    }
    raise(conditions->items[0].kind, conditions->items[0].value, text, has_text);
}

bool EXE_handler_matches(EngineContext* context, TreeNode* handler, KEX_REQ* request) {
    (void)context;
    // Only an error handler's slot 1 holds conditions; a node of another
    // kind in a block's handler list is no handler at all.
    if (!handler || handler->kind != node_error_handler || handler->length < 2)
        return false;
    const auto* conditions = static_cast<const ConditionList*>(handler->object(1));
    if (!conditions)
        return false;
    QEL_STATUS* status = ERRS_status_vector();
    const auto sql_code = static_cast<int32_t>(vtd__sqlcode(status));
    const auto primary = static_cast<int32_t>(status[1]);
    int32_t number = 0;
    const bool is_exception = exception_number(status, &number);
    bool matched = false;
    for (uint16_t i = 0; i < conditions->count && !matched; ++i) {
        const Condition& item = conditions->items[i];
        switch (item.kind) {
        case kConditionSqlCode:
            if (sql_code != item.value)
                break;
            matched = true;
            if (item.value == -836 && is_exception)
                keep_error(request, kConditionException, number, exception_text(status));
            else
                keep_error(request, kConditionSqlCode, sql_code, {});
            break;
        case kConditionStatusCode:
            if (primary != item.value)
                break;
            matched = true;
            keep_error(request, kConditionStatusCode, primary, {});
            break;
        case kConditionException:
            if (!is_exception || number != item.value)
                break;
            matched = true;
            keep_error(request, kConditionException, number, exception_text(status));
            break;
        case kConditionAny:
            matched = true;
            if (sql_code != 0 && sql_code != -836)
                keep_error(request, kConditionSqlCode, sql_code, {});
            else if (is_exception)
                keep_error(request, kConditionException, number, exception_text(status));
            else
                keep_error(request, kConditionStatusCode, primary, {});
            break;
        default:
            break;
        }
    }
    if (matched) {
        status[0] = 1;
        status[1] = 0;
        status[2] = STATUS_ARG_END;
    }
    return matched;
}

}  // namespace Kolvane
