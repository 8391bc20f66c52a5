// request_calls.cpp: BLR requests through the dispatcher.
#include "dispatch/api/request_calls.h"

#include "dispatch/api/object_handles.h"

namespace Kolvane {

namespace {

enum class RecordVariable { no, yes };

const uint8_t* bytes_of(const char* text) { return reinterpret_cast<const uint8_t*>(text); }

// A length the address can hold: none when there is no address.
uint16_t length_at(const void* address, uint16_t length) { return address ? length : 0; }

// Gives a new request back to its implementation when no handle can be
// made for it.
void give_back(uint16_t implementation, uint32_t made) {
    QEL_STATUS scratch[QEL_STATUS_LENGTH] = {};
    if (auto release = DISP_entry<DispatchSlot::vtd_release_request>(implementation))
        release(scratch, &made);
}

// The handle of a compiled request, pushed on its database's list (inside
// the scheduler).
QEL_STATUS hand_out(QEL_STATUS* status, uint32_t database_value, uint16_t n, uint32_t made, qel_req_handle* variable,
                    RecordVariable record) {
    // The compile may have left the scheduler, and the database ended
    // meanwhile: then the request goes back.
    DispatchHandle* database = DISP_handle(database_value, DispatchKind::database);
    const uint32_t value = database ? DISP_new_handle(n, DispatchKind::request) : 0;
    if (!value) {
        give_back(n, made);
        *variable = 0;
        return DISP_post_code(status, database ? qel_virmemexh : qel_bad_db_handle);
    }
    DispatchHandle* request = DISP_handle(value, DispatchKind::request);
    request->implementation_handle = made;
    request->parent = database_value;
    if (record == RecordVariable::yes)
        request->handle_variable = variable;
    DISP_push_on_list(database, value, request);
    *variable = value;
    return 0;
}

QEL_LONG compile(QEL_STATUS* caller, qel_db_handle* database_variable, qel_req_handle* variable, uint16_t blr_length,
                 const char* blr, RecordVariable record) {
    // The request variable is checked first: a variable in use is the
    // answer even when the database handle is bad too.
    if (!variable || *variable)
        return DISP_api_code(DISP_post_code(caller, qel_bad_req_handle));
    const uint32_t database_value = database_variable ? *database_variable : 0;
    return DISP_on_handle(caller, database_variable, DispatchKind::database,
                          [&](QEL_STATUS* status, const DispatchHandle* database) {
                              const uint16_t n = database->implementation;
                              uint32_t made = 0;
                              auto routine = DISP_entry<DispatchSlot::vtd_compile_request>(n);
                              const QEL_STATUS code = routine ? routine(status, database->implementation_handle, &made,
                                                                        length_at(blr, blr_length), bytes_of(blr))
                                                              : DISP_unavailable(status);
                              return code ? code : hand_out(status, database_value, n, made, variable, record);
                          });
}

// Start and start-and-send: the request, then the member of the chain on
// the request's database.
template <class Call>
QEL_LONG on_request_and_transaction(QEL_STATUS* caller, const qel_req_handle* variable,
                                    const qel_tr_handle* transaction_variable, Call call) {
    DispatchStatus status(caller);
    const uint32_t value = variable ? *variable : 0;
    if (!DISP_handle(value, DispatchKind::request))
        return DISP_api_code(DISP_post_code(status, qel_bad_req_handle));
    const uint32_t chain = transaction_variable ? *transaction_variable : 0;
    if (!DISP_handle(chain, DispatchKind::transaction))
        return DISP_api_code(DISP_post_code(status, qel_bad_trans_handle));
    DispatchEntry entry;
    const DispatchHandle* request = DISP_handle(value, DispatchKind::request);
    if (!request)
        return DISP_api_code(DISP_post_code(status, qel_bad_req_handle));
    const DispatchHandle* transaction = DISP_member_on(request->parent, chain);
    if (!transaction)
        return DISP_api_code(DISP_post_code(status, qel_bad_trans_handle));
    if (call(status.get(), request, transaction->implementation_handle))
        return DISP_api_code(entry.leave_and_return(status));
    return 0;
}

}  // namespace

}  // namespace Kolvane

using namespace Kolvane;

QEL_LONG qel_compile_request(QEL_STATUS* status, qel_db_handle* database, qel_req_handle* request, uint16_t blr_length,
                             const char* blr) {
    return compile(status, database, request, blr_length, blr, RecordVariable::no);
}

QEL_LONG qel_compile_request2(QEL_STATUS* status, qel_db_handle* database, qel_req_handle* request, uint16_t blr_length,
                              const char* blr) {
    return compile(status, database, request, blr_length, blr, RecordVariable::yes);
}

QEL_LONG qel_start_request(QEL_STATUS* status, qel_req_handle* request, qel_tr_handle* transaction, uint16_t level) {
    return on_request_and_transaction(
        status, request, transaction, [&](QEL_STATUS* vector, const DispatchHandle* handle, uint32_t own) {
            auto start = DISP_entry<DispatchSlot::vtd_start_request>(handle->implementation);
            return start ? start(vector, handle->implementation_handle, own, level) : DISP_unavailable(vector);
        });
}

QEL_LONG qel_start_and_send(QEL_STATUS* status, qel_req_handle* request, qel_tr_handle* transaction,
                            uint16_t message_type, uint16_t length, const void* message, uint16_t level) {
    return on_request_and_transaction(
        status, request, transaction, [&](QEL_STATUS* vector, const DispatchHandle* handle, uint32_t own) {
            auto start = DISP_entry<DispatchSlot::vtd_start_and_send>(handle->implementation);
            return start ? start(vector, handle->implementation_handle, own, message_type, length_at(message, length),
                                 message, level)
                         : DISP_unavailable(vector);
        });
}

QEL_LONG qel_send(QEL_STATUS* status, qel_req_handle* request, uint16_t message_type, uint16_t length,
                  const void* message, uint16_t level) {
    return DISP_on_handle(status, request, DispatchKind::request, [&](QEL_STATUS* vector, DispatchHandle* handle) {
        auto send = DISP_entry<DispatchSlot::vtd_send>(handle->implementation);
        return send ? send(vector, handle->implementation_handle, message_type, length_at(message, length), message,
                           level)
                    : DISP_unavailable(vector);
    });
}

QEL_LONG qel_receive(QEL_STATUS* status, qel_req_handle* request, uint16_t message_type, uint16_t length, void* message,
                     uint16_t level) {
    return DISP_on_handle(status, request, DispatchKind::request, [&](QEL_STATUS* vector, DispatchHandle* handle) {
        auto receive = DISP_entry<DispatchSlot::vtd_receive>(handle->implementation);
        return receive ? receive(vector, handle->implementation_handle, message_type, length_at(message, length),
                                 message, level)
                       : DISP_unavailable(vector);
    });
}

QEL_LONG qel_unwind_request(QEL_STATUS* status, qel_req_handle* request, uint16_t level) {
    return DISP_on_handle(status, request, DispatchKind::request, [&](QEL_STATUS* vector, DispatchHandle* handle) {
        auto unwind = DISP_entry<DispatchSlot::vtd_unwind_request>(handle->implementation);
        return unwind ? unwind(vector, handle->implementation_handle, level) : DISP_unavailable(vector);
    });
}

QEL_LONG qel_release_request(QEL_STATUS* status, qel_req_handle* request) {
    const QEL_LONG code =
        DISP_on_handle(status, request, DispatchKind::request, [&](QEL_STATUS* vector, DispatchHandle* handle) {
            const uint32_t value = *request;
            auto release = DISP_entry<DispatchSlot::vtd_release_request>(handle->implementation);
            uint32_t own = handle->implementation_handle;
            const QEL_STATUS answer = release ? release(vector, &own) : DISP_unavailable(vector);
            if (answer)
                return answer;
            DISP_free_listed_handle(value, DispatchKind::request);
            return QEL_STATUS{0};
        });
    if (!code)
        *request = 0;
    return code;
}

QEL_LONG qel_transact_request(QEL_STATUS* caller, qel_db_handle* database_variable, qel_tr_handle* transaction_variable,
                              uint16_t blr_length, const char* blr, uint16_t in_length, const char* in_message,
                              uint16_t out_length, char* out_message) {
    DispatchStatus status(caller);
    const uint32_t database_value = database_variable ? *database_variable : 0;
    if (!DISP_handle(database_value, DispatchKind::database))
        return DISP_api_code(DISP_post_code(status, qel_bad_db_handle));
    const uint32_t transaction_value = transaction_variable ? *transaction_variable : 0;
    if (!DISP_handle(transaction_value, DispatchKind::transaction))
        return DISP_api_code(DISP_post_code(status, qel_bad_trans_handle));
    DispatchEntry entry;
    const DispatchHandle* database = DISP_handle(database_value, DispatchKind::database);
    const DispatchHandle* transaction = DISP_handle(transaction_value, DispatchKind::transaction);
    if (!database)
        return DISP_api_code(DISP_post_code(status, qel_bad_db_handle));
    if (!transaction)
        return DISP_api_code(DISP_post_code(status, qel_bad_trans_handle));
    auto transact = DISP_entry<DispatchSlot::qel_transact_request>(database->implementation);
    const QEL_STATUS code = transact
                                ? transact(status, database->implementation_handle, transaction->implementation_handle,
                                           length_at(blr, blr_length), bytes_of(blr), length_at(in_message, in_length),
                                           bytes_of(in_message), length_at(out_message, out_length),
                                           reinterpret_cast<uint8_t*>(out_message))
                                : DISP_unavailable(status);
    return DISP_api_code(code ? entry.leave_and_return(status) : 0);
}
