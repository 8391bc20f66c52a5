// execute_statement.cpp: the cursor of EXECUTE STATEMENT ... INTO: open,
// fetch and close through the public API, and the move of a column into its
// target.
#include "engine/requests/executor/execute_statement.h"

#include <atomic>
#include <cstring>
#include <limits>

#include "common/errors/status_vector.h"
#include "common/memory/scope_guard.h"
#include "common/threads/scheduler.h"
#include "engine/requests/blr/blr_nodes.h"
#include "engine/requests/executor/evaluator.h"
#include "engine/requests/executor/executor.h"
#include "engine/shared/base/engine_errors.h"
#include "engine/shared/objects/transaction_record.h"

namespace Kolvane {

namespace {

// Null until EXE_install_statement_api runs. The release store there pairs with the acquire loads
// here, so a thread that sees the pointer also sees the table it points to as it was filled before
// the store.
std::atomic<const ExeStatementApi*> g_api{nullptr};

// Block types of the cursor's area and buffer.
constexpr int16_t kExsAreaType = 66;
constexpr int16_t kExsBufferType = 67;
// Every API call here speaks dialect 3.
constexpr uint16_t kExsDialect = 3;

// Unlike EVAL_request this has no fallback: context must not be null, and its request must already
// be set. EXS_close_request sets it for that reason.
KEX_REQ* running_request(EngineContext* context) { return static_cast<KEX_REQ*>(context->request); }

// The cursor lives in the request's impure area, so two requests running the same tree each have
// their own cursor for one node.
ExsCursor* cursor_of(KEX_REQ* request, const TreeNode* node) {
    return reinterpret_cast<ExsCursor*>(request->impure_at(node->impure_offset));
}

// One call through the API: the transaction's nesting count raised (inside
// the scheduler) and the scheduler left for the call's length.
class ApiCall {
public:
    // held_ remembers whether this thread had the engine on entry. Only then is it given up and
    // taken back, so the guard also works on a thread that does not hold it.
    explicit ApiCall(TransactionRecord* transaction) : transaction_(transaction), held_(SCH_thread_holds_engine()) {
        // Counted before the engine is released, so the change happens while this thread still
        // holds it. EXS_open tests this count to limit how deep statements run through the API can
        // nest.
        if (transaction_)
            ++transaction_->statement_nesting;
        if (held_)
            SCH_release_engine();
    }
    ~ApiCall() {
        // The reverse order of the constructor: the engine is taken back first, so the count is
        // again changed inside the scheduler. This also runs when the call throws.
        if (held_)
            SCH_acquire_engine();
        if (transaction_)
            --transaction_->statement_nesting;
    }
    // A copy would lower the nesting count and take the engine a second time.
    ApiCall(const ApiCall&) = delete;
    ApiCall& operator=(const ApiCall&) = delete;

private:
    TransactionRecord* transaction_;
    bool held_;
};

}  // namespace

// Turns a status vector filled by an API call into the thread's own error and throws it. Strings
// are saved through ERRS_save_string or ERRS_save_cstring, because the vector holds only pointers
// to them and the thread's vector must not depend on the API's storage.
void EXS_throw_api_status(const QEL_STATUS* status) {
    QEL_STATUS* vector = ERRS_status_vector();
    int out = 0;
    // A counted string takes three words and any other argument two. Stopping at QEL_STATUS_LENGTH
    // - 3 leaves room for the longest argument and the closing STATUS_ARG_END: the last pass can
    // start at length - 4, write three words and put the end mark at length - 1.
    for (int in = 0; in < QEL_STATUS_LENGTH - 1 && status[in] != STATUS_ARG_END && out < QEL_STATUS_LENGTH - 3;) {
        const QEL_STATUS kind = status[in];
        vector[out++] = kind;
        if (kind == STATUS_ARG_COUNTED && in + 2 < QEL_STATUS_LENGTH) {
            const auto length = static_cast<size_t>(status[in + 1]);
            vector[out++] = static_cast<QEL_STATUS>(length);
            vector[out++] = STATUS_word(ERRS_save_string(reinterpret_cast<const char*>(status[in + 2]), length));
            in += 3;
            continue;
        }
        const QEL_STATUS word = status[in + 1];
        const bool text = kind == STATUS_ARG_STRING || kind == STATUS_ARG_TEXT;
        // Only string arguments are pointers to be saved; numbers and codes are copied as they
        // are, and so is a null string.
        vector[out++] = text && word ? STATUS_word(ERRS_save_cstring(reinterpret_cast<const char*>(word))) : word;
        in += 2;
    }
    vector[out] = STATUS_ARG_END;
    if (out < 2 || vector[1] == 0) {
        // A failure that left no error of its own still fails.
        ERRS_post_error(qel_random, {STATUS_ARG_STRING, STATUS_word("EXECUTE STATEMENT failed")});
    }
    ERRS_rethrow();
}

namespace {

// For callers that cannot go on without the API. EXS_fetch and EXS_close load the pointer
// themselves, since they have to cope with a null one.
const ExeStatementApi& api_or_refuse() {
    const ExeStatementApi* api = g_api.load(std::memory_order_acquire);
    if (!api)
        ERRS_post_error(qel_wish_list, {STATUS_ARG_CODE, qel_random, STATUS_ARG_STRING,
                                        STATUS_word("EXECUTE STATEMENT needs the SQL layer")});
    return *api;
}

// The bytes of one variable's data in the buffer, 8-byte aligned, then its
// indicator.
size_t data_bytes(const ExtendedSqlVariable& variable) {
    // sqllen is a signed field but is read as unsigned, so lengths above 32767 stay positive. For
    // a VARCHAR it counts the text only, and the two bytes of the leading count are added: a
    // sqllen of 10 needs 12 bytes. The low bit of sqltype marks a nullable column and is masked
    // off before the comparison.
    size_t bytes = static_cast<uint16_t>(variable.sqllen);
    if ((variable.sqltype & ~1) == qel_sql_varchar)
        bytes += 2;
    return bytes;
}

// Rounds up to a multiple of 8: 0 stays 0, 10 becomes 16, 16 stays 16.
size_t align8(size_t n) { return (n + 7) & ~size_t{7}; }

// Lays the buffer out and points the area's variables into it.
void lay_out_buffer(EngineContext* context, ExsCursor* cursor) {
    // The lengths must be final here, so this follows the describe call and precedes the first
    // fetch. Both loops must step alike, or the offsets would leave the allocation. For an INTEGER
    // and a VARCHAR of 10, the first data is at 0 with its indicator at 8, the second data at 16
    // with its indicator at 32, ending at 34; 48 bytes are allocated.
    XSQLDA* area = cursor->area;
    size_t total = 0;
    for (int i = 0; i < area->sqld; ++i)
        total = align8(total) + align8(data_bytes(area->sqlvar[i])) + sizeof(int16_t);
    total = align8(total) + 8;
    cursor->buffer = static_cast<uint8_t*>(context->default_pool->allocate(total, kExsBufferType));
    std::memset(cursor->buffer, 0, total);
    size_t offset = 0;
    for (int i = 0; i < area->sqld; ++i) {
        ExtendedSqlVariable& variable = area->sqlvar[i];
        offset = align8(offset);
        variable.sqldata = reinterpret_cast<char*>(cursor->buffer + offset);
        offset += align8(data_bytes(variable));
        variable.sqlind = reinterpret_cast<int16_t*>(cursor->buffer + offset);
        offset += sizeof(int16_t);
    }
}

// The SQL type a target of this data type accepts, 0 for none.
int16_t sql_type_of(uint8_t dtype) {
    // EXS_move_column compares this with the column's type without its nullable bit, so types must
    // match exactly: an INTEGER column goes into an INTEGER target, not into a BIGINT one. Only
    // scale and text length may differ.
    switch (dtype) {
    case DT_CHAR:
        return qel_sql_char;
    case DT_VARCHAR:
        return qel_sql_varchar;
    case DT_SMALLINT:
        return qel_sql_smallint;
    case DT_INTEGER:
        return qel_sql_integer;
    case DT_QUAD:
        return qel_sql_quad;
    case DT_FLOAT:
        return qel_sql_float;
    case DT_DOUBLE:
        return qel_sql_double;
    case DT_DATE:
        return qel_sql_date;
    case DT_TIME:
        return qel_sql_time;
    case DT_TIMESTAMP:
        return qel_sql_timestamp;
    case DT_BLOB:
        return qel_sql_blob;
    case DT_ARRAY:
        return qel_sql_array;
    case DT_BIGINT:
        return qel_sql_bigint;
    default:
        return 0;
    }
}

[[noreturn]] void type_mismatch() {
    ERRS_post_error(qel_convert_error,
                    {STATUS_ARG_STRING,
                     STATUS_word("Local variable and returned column type does not match in EXECUTE STATEMENT")});
}

[[noreturn]] void overflow() { ERRS_post_error(qel_arith_except); }

// value × 10^shift in integers: a positive shift multiplies (an overflow
// of the 64 bits is refused), a negative one divides and truncates.
int64_t rescale(int64_t value, int shift) {
    // Scales are negative for decimal places. A column of scale -2 holding 1234 (12.34) moved to
    // scale -4 has shift 2 and gives 123400. The limit is tested before each multiplication, since
    // signed overflow is undefined.
    for (; shift > 0; --shift) {
        if (value > std::numeric_limits<int64_t>::max() / 10 || value < std::numeric_limits<int64_t>::min() / 10)
            overflow();
        value *= 10;
    }
    // Division drops digits toward zero without rounding: 12399 with shift -2 gives 123, and -199
    // with shift -1 gives -19. The loop ends early once the value is 0.
    for (; shift < 0 && value; ++shift)
        value /= 10;
    return value;
}

// Both sides have the same integer type by now, so one width serves for reading and writing. The
// value is widened to 64 bits, rescaled, and checked against the target's range before anything is
// stored, so a refused value leaves the target unchanged.
void move_exact(const ExtendedSqlVariable& column, const ValueDescriptor& target) {
    const size_t bytes = target.dtype == DT_SMALLINT ? 2 : target.dtype == DT_INTEGER ? 4 : 8;
    if (static_cast<size_t>(static_cast<uint16_t>(column.sqllen)) != bytes || target.length != bytes)
        type_mismatch();
    int64_t value = 0;
    // The bytes are copied with memcpy, which asks no alignment of either address.
    if (bytes == 2) {
        int16_t v;
        std::memcpy(&v, column.sqldata, 2);
        value = v;
    } else if (bytes == 4) {
        int32_t v;
        std::memcpy(&v, column.sqldata, 4);
        value = v;
    } else {
        std::memcpy(&value, column.sqldata, 8);
    }
    value = rescale(value, column.sqlscale - target.scale);
    // Rescaling can outgrow the width even when the column fitted it: a SMALLINT 500 with shift 2
    // becomes 50000, above 32767, and is refused.
    if (bytes == 2) {
        if (value < std::numeric_limits<int16_t>::min() || value > std::numeric_limits<int16_t>::max())
            overflow();
        const auto v = static_cast<int16_t>(value);
        std::memcpy(target.address, &v, 2);
    } else if (bytes == 4) {
        if (value < std::numeric_limits<int32_t>::min() || value > std::numeric_limits<int32_t>::max())
            overflow();
        const auto v = static_cast<int32_t>(value);
        std::memcpy(target.address, &v, 4);
    } else {
        std::memcpy(target.address, &value, 8);
    }
}

// The factor for a scale difference: shift 3 gives 1000, shift -2 gives about 0.01.
double power_of_ten(int shift) {
    double factor = 1;
    for (; shift > 0; --shift)
        factor *= 10;
    for (; shift < 0; ++shift)
        factor /= 10;
    return factor;
}

// The same scale rule as in move_exact, but by floating multiplication, so nothing is truncated to
// whole units. With equal scales the bytes pass through without arithmetic.
void move_approximate(const ExtendedSqlVariable& column, const ValueDescriptor& target) {
    const int shift = column.sqlscale - target.scale;
    if (target.dtype == DT_FLOAT) {
        if (column.sqllen != 4 || target.length != 4)
            type_mismatch();
        float v;
        std::memcpy(&v, column.sqldata, 4);
        if (shift)
            v = static_cast<float>(v * power_of_ten(shift));
        std::memcpy(target.address, &v, 4);
        return;
    }
    if (column.sqllen != 8 || target.length != 8)
        type_mismatch();
    double v;
    std::memcpy(&v, column.sqldata, 8);
    if (shift)
        v *= power_of_ten(shift);
    std::memcpy(target.address, &v, 8);
}

// Expects column and target to be of the same text kind. No character set conversion takes place:
// bytes are copied, and text longer than the target is cut to fit.
void move_text(const ExtendedSqlVariable& column, const ValueDescriptor& target) {
    const size_t column_length = static_cast<uint16_t>(column.sqllen);
    if (target.dtype == DT_CHAR) {
        const size_t n = std::min<size_t>(column_length, target.length);
        std::memcpy(target.address, column.sqldata, n);
        // The rest of a CHAR is filled with blanks, or with zero bytes for the octets character
        // set, taken from the low byte of sub_type. A 3-byte column in a 5-byte target gets two
        // pad bytes.
        const uint8_t pad = (target.sub_type & 0xFF) == CS_OCTETS ? 0 : ' ';
        std::memset(target.address + n, pad, target.length - n);
        return;
    }
    // VARCHAR: a count, then the text; the target's length counts its own.
    if (target.length < 2)
        type_mismatch();
    uint16_t count = 0;
    std::memcpy(&count, column.sqldata, 2);
    // The smallest of the stored count, the column's declared length and the room in the target.
    // With a count of 12, a column of 20 and a target length of 10, n is 8, and the count written
    // below is 8 rather than 12.
    const size_t n = std::min<size_t>({count, column_length, static_cast<size_t>(target.length - 2)});
    std::memcpy(target.address + 2, column.sqldata + 2, n);
    const auto stored = static_cast<uint16_t>(n);
    std::memcpy(target.address, &stored, 2);
}

// The fixed-size kinds: dates, times, blob, array and quad ids.
void move_fixed(const ExtendedSqlVariable& column, const ValueDescriptor& target) {
    // Dates and times take 4 bytes, the other kinds 8. Lengths beyond that are accepted, unlike in
    // the numeric moves.
    const size_t bytes = target.dtype == DT_DATE || target.dtype == DT_TIME ? 4 : 8;
    if (static_cast<size_t>(static_cast<uint16_t>(column.sqllen)) < bytes || target.length < bytes)
        type_mismatch();
    std::memcpy(target.address, column.sqldata, bytes);
}

// Frees the area and the buffer and ends the transaction handle.
void free_cursor(ExsCursor* cursor, const ExeStatementApi* api) {
    // The statement should already be dropped through drop_statement, which this function does not
    // do. The cursor is cleared at the end, so a second close finds nothing to free.
    if (cursor->transaction && api)
        api->close_transaction(cursor->transaction);
    if (cursor->area)
        BlockPool::release(cursor->area);
    if (cursor->buffer)
        BlockPool::release(cursor->buffer);
    *cursor = {};
}

// Drops the open statement -> the API's code (its vector in status).
QEL_LONG drop_statement(TransactionRecord* transaction, ExsCursor* cursor, const ExeStatementApi& api,
                        QEL_STATUS* status) {
    // Makes repeated drops harmless: EXS_fetch drops at the end of the rows, and EXS_close may
    // come later for the same cursor.
    if (!cursor->statement)
        return 0;
    QEL_LONG code = 0;
    {
        ApiCall call(transaction);
        code = api.free(status, &cursor->statement, QEL_DSQL_DROP);
    }
    // Cleared whatever the code was, so a failed drop is not tried again. EXS_fetch also reads a
    // zero handle as the end of the rows.
    cursor->statement = 0;
    return code;
}

// Column i goes to child 2 + i of the node; child 0 is the statement's text. A missing target, or
// one without a place, skips its column. For a null column the target's bytes stay as they were
// and only its null mark is set.
void assign_row(EngineContext* context, TreeNode* node, const XSQLDA* area) {
    for (int i = 0; i < area->sqld; ++i) {
        TreeNode* target = node->node(2 + i);
        ValueDescriptor* place = target ? EVAL_assign_target(context, target) : nullptr;
        if (!place)
            continue;
        const bool has_value = EXS_move_column(area->sqlvar[i], *place);
        EVAL_set_null_mark(context, target, place, !has_value);
    }
}

// Walks the whole tree, since any number of these nodes may have cursors open. EXS_close finds the
// cursor through context->request, so the caller must have made this request the current one.
void close_in_tree(EngineContext* context, KEX_REQ* request, TreeNode* node, int depth) {
    if (!node || depth > 10000)
        return;
    if (node->kind == node_execute_text_into && node->impure_offset)
        EXS_close(context, node);
    for (int i = 0; i < node->count; ++i)
        close_in_tree(context, request, node->node(i), depth + 1);
}

}  // namespace

void EXE_install_statement_api(const ExeStatementApi* api) { g_api.store(api, std::memory_order_release); }

const ExeStatementApi* EXE_statement_api() { return g_api.load(std::memory_order_acquire); }

// Returns false for a null column, leaving the target untouched; the caller sets the null mark.
// Types are checked before the indicator, so a column of the wrong type is refused even when its
// value is null.
bool EXS_move_column(const ExtendedSqlVariable& column, const ValueDescriptor& target) {
    const int16_t accepted = sql_type_of(target.dtype);
    if (!accepted)
        ERRS_post_error(
            qel_convert_error,
            {STATUS_ARG_STRING, STATUS_word("Illegal type of local variable in EXECUTE STATEMENT INTO ...")});
    if ((column.sqltype & ~1) != accepted)
        type_mismatch();
    // The indicator counts only when the low bit of sqltype says the column is nullable; a
    // negative indicator means null.
    if ((column.sqltype & 1) && column.sqlind) {
        int16_t indicator = 0;
        std::memcpy(&indicator, column.sqlind, sizeof indicator);
        if (indicator < 0)
            return false;
    }
    if (!column.sqldata || !target.address)
        type_mismatch();
    switch (target.dtype) {
    case DT_CHAR:
    case DT_VARCHAR:
        move_text(column, target);
        break;
    case DT_SMALLINT:
    case DT_INTEGER:
    case DT_BIGINT:
        move_exact(column, target);
        break;
    case DT_FLOAT:
    case DT_DOUBLE:
        move_approximate(column, target);
        break;
    default:
        move_fixed(column, target);
        break;
    }
    return true;
}

// Each step stores its result in the cursor at once, so that EXS_close can undo however much was
// done. No row is fetched here: on success the statement has been executed and the first EXS_fetch
// reads the first row.
void EXS_open(EngineContext* context, TreeNode* node, int targets, bool single) {
    KEX_REQ* request = running_request(context);
    TransactionRecord* transaction = request->transaction;
    ExsCursor* cursor = cursor_of(request, node);
    // The node may run again in a loop while its last cursor is still open; overwriting the
    // handles would leak them.
    EXS_close(context, node);
    const ExeStatementApi& api = api_or_refuse();

    uint8_t text[kExeSqlTextLength + 1];
    const uint32_t length = EXE_statement_text(context, node->node(0), text);
    // Tested before anything is acquired. ApiCall raises the count for each API call, so a
    // statement started from within such a call on this transaction sees the higher number.
    if (transaction->statement_nesting >= kExeSqlMaxNesting)
        ERRS_post_error(qel_req_max_clones_exceeded);

    // From here on, any throw closes the cursor, until the dismissal at the end hands it to
    // EXS_fetch and EXS_close.
    auto closed_on_failure = make_scope_guard([&] { EXS_close(context, node); });
    QEL_STATUS status[QEL_STATUS_LENGTH] = {};
    cursor->database = api.find_database(status, request->attachment);
    if (!cursor->database)
        EXS_throw_api_status(status);
    cursor->transaction = api.open_transaction(status, cursor->database, transaction);
    if (!cursor->transaction)
        EXS_throw_api_status(status);
    // Tells EXS_close_request that the tree is worth searching.
    request->flags |= REQF_EXS_OPEN;
    cursor->single = single ? 1 : 0;

    // The area has room for at least one variable even without targets.
    const int variables = targets > 1 ? targets : 1;
    const size_t area_size = XSQLDA_LENGTH(variables);
    cursor->area = static_cast<XSQLDA*>(context->default_pool->allocate(area_size, kExsAreaType));
    std::memset(cursor->area, 0, area_size);
    cursor->area->version = QEL_SQLDA_VERSION1;
    cursor->area->sqln = static_cast<int16_t>(variables);

    QEL_LONG code = 0;
    {
        ApiCall call(transaction);
        code = api.allocate(status, &cursor->database, &cursor->statement);
        if (!code)
            code = api.prepare(status, &cursor->transaction, &cursor->statement, static_cast<uint16_t>(length),
                               reinterpret_cast<const char*>(text), kExsDialect, cursor->area);
    }
    if (code)
        EXS_throw_api_status(status);
    // No output columns means the statement is not a query, which INTO cannot serve. It is dropped
    // and refused; the guard then frees the handles and the area.
    if (cursor->area->sqld == 0) {
        drop_statement(transaction, cursor, api, status);
        ERRS_post_error(qel_wish_list);
    }
    // This equality also keeps the later loops over sqld within the sqln variables allocated
    // above.
    if (cursor->area->sqld != targets)
        ERRS_post_error(qel_wronumarg);
    {
        ApiCall call(transaction);
        code = api.describe(status, &cursor->statement, kExsDialect, cursor->area);
    }
    if (code)
        EXS_throw_api_status(status);
    lay_out_buffer(context, cursor);
    {
        ApiCall call(transaction);
        code = api.execute(status, &cursor->transaction, &cursor->statement, kExsDialect, nullptr);
    }
    if (code)
        EXS_throw_api_status(status);
    closed_on_failure.dismiss();
}

// True means a row was assigned and more may follow. False means no more rows, but for a
// single-row cursor it also follows a successful assignment, so the caller cannot take it as "no
// row found".
bool EXS_fetch(EngineContext* context, TreeNode* node) {
    KEX_REQ* request = running_request(context);
    TransactionRecord* transaction = request->transaction;
    ExsCursor* cursor = cursor_of(request, node);
    const ExeStatementApi* api = g_api.load(std::memory_order_acquire);
    // Reached when the rows ran out earlier, or the cursor was never opened.
    if (!cursor->statement || !api)
        return false;
    QEL_STATUS status[QEL_STATUS_LENGTH] = {};
    QEL_LONG code = 0;
    {
        ApiCall call(transaction);
        code = api->fetch(status, &cursor->statement, kExsDialect, cursor->area);
    }
    // Code 100 is SQL's end of data, not an error. Only the statement is dropped here; the buffer
    // and the transaction handle wait for EXS_close.
    if (code == 100) {
        drop_statement(transaction, cursor, *api, status);
        return false;
    }
    if (code)
        EXS_throw_api_status(status);
    // Done after the ApiCall block has ended, so a thread that held the engine has it back while
    // targets are evaluated and written.
    assign_row(context, node, cursor->area);
    if (!cursor->single)
        return true;

    // A single-row cursor must prove there is no second row. The extra fetch may overwrite the
    // buffer, which is harmless since the first row is already in its targets. A second row raises
    // the error with those targets already changed.
    std::memset(status, 0, sizeof status);
    {
        ApiCall call(transaction);
        code = api->fetch(status, &cursor->statement, kExsDialect, cursor->area);
    }
    if (code == 0)
        ERRS_post_error(qel_sing_select_err);
    if (code != 100)
        EXS_throw_api_status(status);
    drop_statement(transaction, cursor, *api, status);
    return false;
}

void EXS_close(EngineContext* context, TreeNode* node) {
    KEX_REQ* request = running_request(context);
    ExsCursor* cursor = cursor_of(request, node);
    // A cursor with nothing set is a valid state, so closing twice or before any open does
    // nothing.
    if (!cursor->database && !cursor->transaction && !cursor->statement && !cursor->area && !cursor->buffer)
        return;
    const ExeStatementApi* api = g_api.load(std::memory_order_acquire);
    QEL_STATUS status[QEL_STATUS_LENGTH] = {};
    // The statement is dropped before free_cursor closes its transaction handle. The returned code
    // is ignored, so a failed drop does not stop the rest from being freed.
    if (api)
        drop_statement(request->transaction, cursor, *api, status);
    free_cursor(cursor, api);
}

void EXS_close_request(EngineContext* context, KEX_REQ* request) {
    // EXS_close does not clear this flag, so it may be set when every cursor is already closed;
    // the walk then merely finds nothing to do.
    if (!(request->flags & REQF_EXS_OPEN))
        return;
    // The request being closed need not be the one the context is running. The guard puts the old
    // one back even if a close throws.
    EngineRequestHead* saved = context->request;
    auto restore = make_scope_guard([&] { context->request = saved; });
    context->request = request;
    close_in_tree(context, request, request->top_node, 0);
    request->flags &= ~REQF_EXS_OPEN;
}

}  // namespace Kolvane
