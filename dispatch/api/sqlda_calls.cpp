// sqlda_calls.cpp: the descriptor-area forms of the statement calls.
#include "dispatch/api/sqlda_calls.h"

#include <memory>
#include <new>
#include <vector>

#include "dispatch/api/object_handles.h"
#include "dispatch/api/statement_calls.h"

namespace Kolvane {

namespace {

// The describe items of the select list and of the parameters.
constexpr char kSelectItems[] = {4, 7, 9, 11, 12, 13, 14, 16, 17, 18, 19, 8};
constexpr char kBindItems[] = {5, 7, 9, 11, 12, 13, 14, 16, 17, 18, 19, 8};
constexpr uint32_t kStackReply = 512;

// A describe reply buffer: on the stack when small, else allocated.
class ReplyBuffer {
public:
    explicit ReplyBuffer(uint32_t size) : size_(size) {
        if (size > kStackReply)
            heap_.reset(new (std::nothrow) char[size]);
    }
    char* data() { return size_ > kStackReply ? heap_.get() : stack_; }
    uint16_t size() const { return static_cast<uint16_t>(size_); }

private:
    uint32_t size_;
    char stack_[kStackReply];
    std::unique_ptr<char[]> heap_;
};

bool is_statement(const qel_stmt_handle* statement) {
    return statement && DISP_handle(*statement, DispatchKind::statement);
}

bool transaction_ok(const qel_tr_handle* transaction) {
    return !transaction || !*transaction || DISP_handle(*transaction, DispatchKind::transaction);
}

// The statement's conversion state, looked up inside the scheduler.
void* state_of(const qel_stmt_handle* statement) {
    DispatchEntry entry;
    return DISP_statement_state(*statement);
}

// Fills the area from the reply in buffer, asking the rest again from the
// first variable the reply did not hold until the area is complete.
QEL_LONG fill_sqlda(QEL_STATUS* status, qel_stmt_handle* statement, uint16_t dialect, void* area, const char* items,
                    size_t item_count, ReplyBuffer& buffer) {
    auto fill = DISP_sql_layer().fill_sqlda;
    if (!fill)
        return DISP_api_code(DISP_unavailable(status));
    for (;;) {
        uint16_t last = 0;
        const QEL_STATUS code =
            fill(status, dialect, reinterpret_cast<const uint8_t*>(buffer.data()), buffer.size(), area, &last);
        if (!code || !last)
            return DISP_api_code(code);
        const uint16_t start = static_cast<uint16_t>(last + 1);
        std::vector<char> request{20, 2, static_cast<char>(start & 0xFF), static_cast<char>(start >> 8)};
        request.insert(request.end(), items, items + item_count);
        const QEL_LONG asked = qel_dsql_sql_info(status, statement, static_cast<uint16_t>(request.size()),
                                                 request.data(), buffer.size(), buffer.data());
        if (asked)
            return asked;
    }
}

QEL_LONG describe(QEL_STATUS* caller, qel_stmt_handle* statement, uint16_t dialect, void* area, const char* items,
                  size_t item_count) {
    DispatchStatus status(caller);
    if (!is_statement(statement))
        return DISP_api_code(DISP_post_code(status, qel_bad_stmt_handle));
    ReplyBuffer buffer(DISP_size_sqlda_buffer(area, dialect));
    if (!buffer.data())
        return DISP_api_code(DISP_post_code(status, qel_virmemexh));
    if (const QEL_LONG code = qel_dsql_sql_info(status, statement, static_cast<uint16_t>(item_count), items,
                                                buffer.size(), buffer.data()))
        return code;
    return fill_sqlda(status, statement, dialect, area, items, item_count, buffer);
}

// The message halves of a state, made from the areas.
struct Halves {
    uint16_t in_blr_length = 0, in_type = 0, in_length = 0;
    uint16_t out_blr_length = 0, out_type = 0, out_length = 0;
    const uint8_t* in_blr = nullptr;
    uint8_t* in_message = nullptr;
    const uint8_t* out_blr = nullptr;
    uint8_t* out_message = nullptr;
};

QEL_STATUS make_half(QEL_STATUS* status, void* state, uint16_t dialect, void* area, int clause, Halves* halves) {
    const DispatchSqlLayer& layer = DISP_sql_layer();
    if (!layer.move_sqlda || !layer.descriptor_half)
        return DISP_unavailable(status);
    const bool input = clause == 1;
    const QEL_STATUS code = layer.move_sqlda(status, state, input ? &halves->in_blr_length : &halves->out_blr_length,
                                             input ? &halves->in_type : &halves->out_type,
                                             input ? &halves->in_length : &halves->out_length, dialect, area, clause);
    if (code)
        return code;
    layer.descriptor_half(state, clause, input ? &halves->in_blr : &halves->out_blr,
                          input ? &halves->in_message : &halves->out_message);
    return 0;
}

// The conversion state of a statement prepared through a descriptor form,
// with the half of one area made (clause 1 the input, 0 the output) -> the
// state, or null after posting unprepared_stmt or the failure that made
// the half.
void* prepared_half(QEL_STATUS* status, const qel_stmt_handle* statement, uint16_t dialect, void* area, int clause,
                    Halves* halves) {
    void* state = state_of(statement);
    if (!state) {
        DISP_post_code(status, qel_unprepared_stmt);
        return nullptr;
    }
    return make_half(status, state, dialect, area, clause, halves) ? nullptr : state;
}

const char* chars(const uint8_t* bytes) { return reinterpret_cast<const char*>(bytes); }
char* chars(uint8_t* bytes) { return reinterpret_cast<char*>(bytes); }

QEL_LONG execute(QEL_STATUS* caller, qel_tr_handle* transaction, qel_stmt_handle* statement, uint16_t dialect,
                 void* in_area, void* out_area) {
    DispatchStatus status(caller);
    if (!is_statement(statement))
        return DISP_api_code(DISP_post_code(status, qel_bad_stmt_handle));
    if (!transaction_ok(transaction))
        return DISP_api_code(DISP_post_code(status, qel_bad_trans_handle));
    Halves halves;
    void* state = prepared_half(status, statement, dialect, in_area, 1, &halves);
    if (!state || make_half(status, state, dialect, out_area, 0, &halves))
        return DISP_api_code(status.code());
    const QEL_LONG code = qel_dsql_execute2_msg(status, transaction, statement, halves.in_blr_length,
                                                chars(halves.in_blr), halves.in_type, halves.in_length,
                                                chars(halves.in_message), halves.out_blr_length, chars(halves.out_blr),
                                                halves.out_type, halves.out_length, chars(halves.out_message));
    if (code || !halves.out_length)
        return code;
    return DISP_api_code(DISP_sql_layer().move_sqlda(status, state, nullptr, nullptr, nullptr, dialect, out_area, 0));
}

QEL_LONG immediate(QEL_STATUS* caller, qel_db_handle* database, qel_tr_handle* transaction, uint16_t length,
                   const char* text, uint16_t dialect, void* in_area, void* out_area) {
    DispatchStatus status(caller);
    if (database && *database && !DISP_handle(*database, DispatchKind::database))
        return DISP_api_code(DISP_post_code(status, qel_bad_db_handle));
    if (!transaction_ok(transaction))
        return DISP_api_code(DISP_post_code(status, qel_bad_trans_handle));
    const DispatchSqlLayer& layer = DISP_sql_layer();
    if (!layer.new_descriptor_state || !layer.free_descriptor_state)
        return DISP_api_code(DISP_unavailable(status));
    void* state = layer.new_descriptor_state(static_cast<int16_t>(dialect));
    if (!state)
        return DISP_api_code(DISP_post_code(status, qel_virmemexh));
    std::unique_ptr<void, void (*)(void*)> kept(state, layer.free_descriptor_state);
    Halves halves;
    if (make_half(status, state, dialect, in_area, 1, &halves) ||
        make_half(status, state, dialect, out_area, 0, &halves))
        return DISP_api_code(status.code());
    const QEL_LONG code = qel_dsql_execute_immediate2_msg(
        status, database, transaction, length, text, dialect, halves.in_blr_length, chars(halves.in_blr),
        halves.in_type, halves.in_length, chars(halves.in_message), halves.out_blr_length, chars(halves.out_blr),
        halves.out_type, halves.out_length, chars(halves.out_message));
    if (code || !halves.out_length)
        return code;
    return DISP_api_code(layer.move_sqlda(status, state, nullptr, nullptr, nullptr, dialect, out_area, 0));
}

}  // namespace

}  // namespace Kolvane

using namespace Kolvane;

QEL_LONG qel_dsql_prepare(QEL_STATUS* caller, qel_tr_handle* transaction, qel_stmt_handle* statement, uint16_t length,
                          const char* text, uint16_t dialect, void* area) {
    DispatchStatus status(caller);
    if (!is_statement(statement))
        return DISP_api_code(DISP_post_code(status, qel_bad_stmt_handle));
    if (!transaction_ok(transaction))
        return DISP_api_code(DISP_post_code(status, qel_bad_trans_handle));
    ReplyBuffer buffer(DISP_size_sqlda_buffer(area, dialect));
    if (!buffer.data())
        return DISP_api_code(DISP_post_code(status, qel_virmemexh));
    if (const QEL_LONG code = qel_dsql_prepare_msg(status, transaction, statement, length, text, dialect,
                                                   sizeof(kSelectItems), kSelectItems, buffer.size(), buffer.data()))
        return code;
    if (DISP_replace_statement_state(status, *statement, static_cast<int16_t>(dialect)))
        return DISP_api_code(status.code());
    return fill_sqlda(status, statement, dialect, area, kSelectItems, sizeof(kSelectItems), buffer);
}

QEL_LONG qel_dsql_describe_output(QEL_STATUS* status, qel_stmt_handle* statement, uint16_t dialect, void* area) {
    return describe(status, statement, dialect, area, kSelectItems, sizeof(kSelectItems));
}

QEL_LONG qel_dsql_describe_input(QEL_STATUS* status, qel_stmt_handle* statement, uint16_t dialect, void* area) {
    return describe(status, statement, dialect, area, kBindItems, sizeof(kBindItems));
}

QEL_LONG qel_dsql_execute(QEL_STATUS* status, qel_tr_handle* transaction, qel_stmt_handle* statement, uint16_t dialect,
                          void* in_area) {
    return execute(status, transaction, statement, dialect, in_area, nullptr);
}

QEL_LONG qel_dsql_execute2(QEL_STATUS* status, qel_tr_handle* transaction, qel_stmt_handle* statement, uint16_t dialect,
                           void* in_area, void* out_area) {
    return execute(status, transaction, statement, dialect, in_area, out_area);
}

QEL_LONG qel_dsql_execute_immediate(QEL_STATUS* status, qel_db_handle* database, qel_tr_handle* transaction,
                                    uint16_t length, const char* text, uint16_t dialect, void* in_area) {
    return immediate(status, database, transaction, length, text, dialect, in_area, nullptr);
}

QEL_LONG qel_dsql_execute_immediate2(QEL_STATUS* status, qel_db_handle* database, qel_tr_handle* transaction,
                                     uint16_t length, const char* text, uint16_t dialect, void* in_area,
                                     void* out_area) {
    return immediate(status, database, transaction, length, text, dialect, in_area, out_area);
}

QEL_LONG qel_dsql_fetch(QEL_STATUS* caller, qel_stmt_handle* statement, uint16_t dialect, void* out_area) {
    DispatchStatus status(caller);
    if (!out_area)
        return DISP_api_code(DISP_post_code(status, qel_dsql_sqlda_err));
    if (!is_statement(statement))
        return DISP_api_code(DISP_post_code(status, qel_bad_stmt_handle));
    Halves halves;
    void* state = prepared_half(status, statement, dialect, out_area, 0, &halves);
    if (!state)
        return DISP_api_code(status.code());
    const QEL_LONG code = qel_dsql_fetch_msg(status, statement, halves.out_blr_length, chars(halves.out_blr), 0,
                                             halves.out_length, chars(halves.out_message));
    if (code != 0 && code != 101)
        return code;
    if (const QEL_STATUS moved =
            DISP_sql_layer().move_sqlda(status, state, nullptr, nullptr, nullptr, dialect, out_area, 0))
        return DISP_api_code(moved);
    return code;
}

QEL_LONG qel_dsql_insert(QEL_STATUS* caller, qel_stmt_handle* statement, uint16_t dialect, void* in_area) {
    DispatchStatus status(caller);
    if (!is_statement(statement))
        return DISP_api_code(DISP_post_code(status, qel_bad_stmt_handle));
    Halves halves;
    if (!prepared_half(status, statement, dialect, in_area, 1, &halves))
        return DISP_api_code(status.code());
    return qel_dsql_insert_msg(status, statement, halves.in_blr_length, chars(halves.in_blr), 0, halves.in_length,
                               chars(halves.in_message));
}
