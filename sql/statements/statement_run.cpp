// statement_run.cpp: running prepared statements through the public API.
#include "sql/statements/statement_run.h"

#include <cstring>
#include <span>
#include <vector>

#include "engine/data/values/value_descriptor.h"
#include "sql/base/api_calls.h"
#include "sql/base/nodes.h"
#include "sql/base/records.h"
#include "sql/base/sql_context.h"
#include "sql/base/sql_errors.h"
#include "sql/generate/blr_writer.h"
#include "sql/generate/ddl_writer.h"
#include "sql/statements/message_blr.h"
#include "sql/statements/statement_info.h"

namespace Kolvane {

namespace {

using Type = SqlStatementType;

// Makes one public API call outside the scheduler; a failure is rethrown.
template <class Call>
void api_call(Call call) {
    // The status vector is the one in the current SqlContext, the same one singleton_check fills.
    // The result is kept in code so that the inner block can end first: the rethrow happens only
    // after outside has been destroyed, never while it is still in force.
    QEL_STATUS* status = SQL_context()->status;
    QEL_LONG code = 0;
    {
        SqlOutsideEngine outside;
        code = call(status);
    }
    if (code)
        rethrow_status();
}

char* chars(uint8_t* bytes) { return reinterpret_cast<char*>(bytes); }
const char* chars(const uint8_t* bytes) { return reinterpret_cast<const char*>(bytes); }

// The offset a client descriptor carries in its address.
size_t client_offset(const ValueDescriptor& descriptor) { return reinterpret_cast<uintptr_t>(descriptor.address); }

// A value of any other dtype counts as 0, which put_sub_type leaves out of the parameter block, so
// a sub-type that is not an integer is not passed on at all.
int64_t integer_value(const ValueDescriptor& value) {
    switch (value.dtype) {
    case DT_SMALLINT:
        return CONV_load<int16_t>(value.address);
    case DT_INTEGER:
        return CONV_load<int32_t>(value.address);
    case DT_BIGINT:
        return CONV_load<int64_t>(value.address);
    default:
        return 0;
    }
}

// A FROM or TO sub-type: a constant's value; a parameter's, or 0 when the
// client sent it null.
int16_t blob_sub_type_of(const SqlNode* node) {
    if (!node)
        return 0;
    if (node->kind == SqlNodeKind::node_constant && node->descriptor.address)
        return static_cast<int16_t>(integer_value(node->descriptor));
    // The count is tested before child 1 is looked at; a parameter node without a record there
    // falls through to 0.
    if (node->kind == SqlNodeKind::node_parameter && node->count > 1 &&
        node->children()[1].type == SqlChildType::record) {
        const auto* parameter = static_cast<const SqlParameter*>(node->children()[1].record);
        // A negative indicator means null, and then the value itself is not read.
        if (parameter->null_indicator && CONV_load<int16_t>(parameter->null_indicator->internal.address) < 0)
            return 0;
        return static_cast<int16_t>(integer_value(parameter->internal));
    }
    return 0;
}

// Appends {item, 2, low byte, high byte}, or nothing for sub-type 0. Sub-type -2 becomes 0xFFFE
// and is written as item, 2, 0xFE, 0xFF; the cast to unsigned keeps the shift free of sign bits.
void put_sub_type(std::vector<uint8_t>* block, uint8_t item, int16_t sub_type) {
    if (!sub_type)
        return;
    const auto value = static_cast<uint16_t>(sub_type);
    block->insert(block->end(), {item, 2, static_cast<uint8_t>(value & 0xFF), static_cast<uint8_t>(value >> 8)});
}

// Opens an existing blob (GET SEGMENT) or creates one (PUT SEGMENT). The blob's handle is kept in
// statement->request, where fetch_segment and insert_segment pick it up, so this has to run before
// either of them.
void start_blob_statement(SqlStatement* statement, const SqlClientMessages& messages) {
    SqlBlobStatement* blob = statement->blob;
    // The client's input goes first: the sub-types and the blob id below are read from the
    // internal side of the parameters.
    if (blob->open_in)
        move_message_values(statement, blob->open_in, messages.in_blr_length, messages.in_blr, messages.in_length,
                            const_cast<uint8_t*>(messages.in_message));
    std::vector<uint8_t> block{1};
    put_sub_type(&block, 2, blob_sub_type_of(blob->to_sub_type));
    put_sub_type(&block, 1, blob_sub_type_of(blob->from_sub_type));
    // A block holding just its leading byte is sent with length 0. One sub-type makes it 5 bytes,
    // both make it 9.
    const auto block_length = static_cast<uint16_t>(block.size() == 1 ? 0 : block.size());
    qel_db_handle database = statement->database->handle;
    uint8_t* id_at = blob->blob_id->internal.address;
    QEL_QUAD id{};
    if (statement->type == static_cast<int32_t>(Type::STMT_GET_SEGMENT)) {
        // Without an indicator the id counts as present. A null id is not copied, so the open call
        // gets the zeroed one.
        const SqlParameter* indicator = blob->blob_id->null_indicator;
        if (!indicator || CONV_load<int16_t>(indicator->internal.address) >= 0)
            std::memcpy(&id, id_at, sizeof(id));
        api_call([&](QEL_STATUS* status) {
            return qel_open_blob2(status, &database, &statement->transaction, &statement->request, &id, block_length,
                                  block.data());
        });
        return;
    }
    // The handle is cleared first, so the create call does not start from an old value.
    statement->request = 0;
    api_call([&](QEL_STATUS* status) {
        return qel_create_blob2(status, &database, &statement->transaction, &statement->request, &id, block_length,
                                block.data());
    });
    // The new blob's id is known only now. It must be in the internal buffer before the move
    // below, which carries it out to the client.
    std::memcpy(id_at, &id, sizeof(id));
    if (blob->open_out && messages.out_length)
        move_message_values(nullptr, blob->open_out, messages.out_blr_length, messages.out_blr, messages.out_length,
                            messages.out_message);
}

// Runs the BLR kept in the statement's buffer in a single transact call, with the input and output
// messages passed along; no compiled request is involved.
void execute_procedure(SqlStatement* statement, const SqlClientMessages& messages) {
    SqlMessage* send = statement->send;
    if (send)
        move_message_values(statement, send, messages.in_blr_length, messages.in_blr, messages.in_length,
                            const_cast<uint8_t*>(messages.in_message));
    // A client that gives no output room gets no output: the call is then told length 0 and a null
    // buffer, and nothing is moved afterwards.
    SqlMessage* receive = messages.out_length ? statement->receive : nullptr;
    // Checked ahead of the call, so that if the output description is refused the procedure has
    // not run yet.
    if (receive && messages.out_blr_length)
        check_message_blr(messages.out_blr_length, messages.out_blr, messages.out_length, receive);
    const std::span<const uint8_t> blr = BLR_written(statement);
    qel_db_handle database = statement->database->handle;
    api_call([&](QEL_STATUS* status) {
        return qel_transact_request(status, &database, &statement->transaction, static_cast<uint16_t>(blr.size()),
                                    chars(blr.data()), send ? send->length : 0, send ? chars(send->buffer) : nullptr,
                                    receive ? receive->length : 0, receive ? chars(receive->buffer) : nullptr);
    });
    if (receive)
        move_message_values(nullptr, receive, messages.out_blr_length, messages.out_blr, messages.out_length,
                            messages.out_message);
}

// Whether a message laid out as the statement's receive message, at bytes,
// is the one after the last row (its end-of-rows flag 0).  Without the flag
// no message says so.
bool ends_rows(const SqlStatement* statement, const uint8_t* bytes) {
    const SqlParameter* flag = statement->end_of_rows;
    if (!flag)
        return false;
    // The flag's address points into the receive buffer, so the difference is its offset in any
    // message of that layout. With the flag 8 bytes into the buffer, bytes + 8 is read, which lets
    // the scratch copy be tested too.
    const size_t offset = static_cast<size_t>(flag->internal.address - statement->receive->buffer);
    return CONV_load<int16_t>(bytes + offset) == 0;
}

// After the first message of a singleton: up to two more receives.  Two
// that succeed mean a second row; a first that finds the request finished
// means there was none.  A request that flags its end of rows says as much
// with its messages: the check stops at the flag and never asks a finished
// request (which answers with an error, costly to raise).
QEL_STATUS singleton_check(SqlStatement* statement) {
    // Returns 0 for exactly one row, qel_stream_eof for none and qel_sing_select_err for more than
    // one. The last two are also written to the context's status vector but not thrown; any other
    // failure is thrown.
    SqlMessage* receive = statement->receive;
    QEL_STATUS* status = SQL_context()->status;
    auto answer = [&](QEL_STATUS code) {
        status[0] = 1;
        status[1] = code;
        status[2] = STATUS_ARG_END;
        return code;
    };
    if (ends_rows(statement, receive->buffer))
        return answer(qel_stream_eof);
    // The extra messages go to scratch and their errors to local, so the receive buffer and the
    // context's status stay as they were until the outcome is known.
    std::vector<uint8_t> scratch(receive->length);
    QEL_STATUS local[QEL_STATUS_LENGTH] = {};
    // With the flag one more message tells: the end, or a second row.
    const int most = statement->end_of_rows ? 1 : 2;
    int received = 0;
    bool ended = false;
    {
        SqlOutsideEngine outside;
        while (received < most && !ended &&
               !qel_receive(local, &statement->request, receive->number, receive->length, scratch.data(), 0)) {
            ++received;
            ended = ends_rows(statement, scratch.data());
        }
    }
    // Has to come before the count test: an end message also raises received to 1, which equals
    // most when there is a flag, and would otherwise be taken for a second row.
    if (ended)
        return 0;
    // Without a flag this needs two successful receives (received 2). One success followed by
    // qel_req_sync leaves received at 1 and means a single row; qel_req_sync at once leaves 0 and
    // means no row.
    if (received == most)
        return answer(qel_sing_select_err);
    if (local[1] == qel_req_sync)
        return received == 0 ? answer(qel_stream_eof) : 0;
    // Copied to the context's vector, the one api_call also leaves its errors in before
    // rethrow_status.
    std::memcpy(status, local, sizeof(local));
    rethrow_status();
}

// Starts the compiled request, sending the input message in the same call when there is one, and
// fetches at most one message for the client.
QEL_STATUS run_request(SqlStatement* statement, const SqlClientMessages& messages, bool singleton) {
    SqlMessage* send = statement->send;
    if (send) {
        move_message_values(statement, send, messages.in_blr_length, messages.in_blr, messages.in_length,
                            const_cast<uint8_t*>(messages.in_message));
        api_call([&](QEL_STATUS* status) {
            return qel_start_and_send(status, &statement->request, &statement->transaction, send->number, send->length,
                                      send->buffer, 0);
        });
    } else {
        api_call([&](QEL_STATUS* status) {
            return qel_start_request(status, &statement->request, &statement->transaction, 0);
        });
    }
    SqlMessage* receive = statement->receive;
    // With no output asked for, nothing is received and the singleton check does not take place
    // either.
    if (!messages.out_length || !receive)
        return 0;
    if (messages.out_blr_length)
        check_message_blr(messages.out_blr_length, messages.out_blr, messages.out_length, receive);
    api_call([&](QEL_STATUS* status) {
        return qel_receive(status, &statement->request, receive->number, receive->length, receive->buffer, 0);
    });
    // Done before the singleton check, so the client's message is filled even when that check then
    // answers with an error code.
    move_message_values(nullptr, receive, messages.out_blr_length, messages.out_blr, messages.out_length,
                        messages.out_message);
    return singleton ? singleton_check(statement) : 0;
}

// A positioned UPDATE or DELETE that found its row changed by another
// transaction since the fetch changes nothing: that is a conflict.
void check_positioned_count(SqlStatement* statement) {
    const auto type = static_cast<Type>(statement->type);
    if ((type != Type::STMT_UPDATE_CURSOR && type != Type::STMT_DELETE_CURSOR) ||
        (statement->database->flags & SQL_DB_OLD_STRUCTURE))
        return;
    uint8_t reply[64] = {};
    // Both counters are zeroed and then set by record_counts_info from the engine's reply; the
    // reply bytes themselves are not used here.
    statement->updates = statement->deletes = 0;
    // A length of 0 means the counts could not be had. That proves nothing about the row, so no
    // conflict is raised.
    if (!record_counts_info(statement, sizeof(reply), reply))
        return;
    const uint32_t count = type == Type::STMT_UPDATE_CURSOR ? statement->updates : statement->deletes;
    if (count == 0)
        DSQL_post_sql_error(-913, qel_deadlock, {STATUS_ARG_CODE, qel_update_conflict});
}

}  // namespace

// Runs the statement by its type. Failures are thrown; a nonzero result comes only from the
// singleton check. The caller's transaction handle is written only by commit, rollback and SET
// TRANSACTION, while COMMIT RETAINING leaves it as it is.
QEL_STATUS run_statement(SqlStatement* statement, qel_tr_handle* transaction, const SqlClientMessages& messages,
                         bool singleton) {
    statement->transaction = transaction ? *transaction : 0;
    qel_db_handle database = statement->database->handle;
    QEL_STATUS result = 0;
    switch (static_cast<Type>(statement->type)) {
    case Type::STMT_COMMIT:
        api_call([&](QEL_STATUS* status) { return qel_commit_transaction(status, &statement->transaction); });
        // Reached only when the call succeeded, since api_call throws otherwise; after a failed
        // commit the caller still holds its handle.
        if (transaction)
            *transaction = 0;
        return 0;
    case Type::STMT_ROLLBACK:
        api_call([&](QEL_STATUS* status) { return qel_rollback_transaction(status, &statement->transaction); });
        if (transaction)
            *transaction = 0;
        return 0;
    case Type::STMT_COMMIT_RETAINING:
        api_call([&](QEL_STATUS* status) { return qel_commit_retaining(status, &statement->transaction); });
        return 0;
    case Type::STMT_DDL:
        DDL_execute(statement);
        return 0;
    case Type::STMT_START_TRANSACTION: {
        const std::span<const uint8_t> block = BLR_written(statement);
        // The new handle is received in a local, so a failed start changes neither the statement's
        // handle nor the caller's.
        qel_tr_handle made = 0;
        api_call([&](QEL_STATUS* status) {
            return qel_start_transaction(status, &made, 1, &database, static_cast<int>(block.size()),
                                         chars(block.data()));
        });
        statement->transaction = made;
        if (transaction)
            *transaction = made;
        return 0;
    }
    case Type::STMT_GET_SEGMENT:
    case Type::STMT_PUT_SEGMENT:
        start_blob_statement(statement, messages);
        return 0;
    case Type::STMT_EXECUTE_PROCEDURE:
        execute_procedure(statement, messages);
        break;
    default:
        result = run_request(statement, messages, singleton);
        break;
    }
    check_positioned_count(statement);
    return result;
}

// Reads one segment straight into the client's message and returns 0 for a whole segment, 101 when
// the segment did not fit and more of it remains, and 100 at the end of the blob. Any other code
// is thrown.
QEL_STATUS fetch_segment(SqlStatement* statement, uint16_t blr_length, const uint8_t* blr, uint16_t message_length,
                         uint8_t* message) {
    SqlBlobStatement* blob = statement->blob;
    SqlParameter* segment = blob->segment;
    if (blr_length)
        check_message_blr(blr_length, blr, message_length, blob->segment_message);
    const size_t value = client_offset(segment->client);
    // The indicator's place in the client message holds the segment's length here, not a null
    // flag.
    const size_t length_at = segment->null_indicator ? client_offset(segment->null_indicator->client) : 0;
    // The client's own length wins; 0 falls back to the internal one. With the length at 0, the
    // value at 2 and room 80, a message of 82 bytes just passes (2 + 80) and one of 81 is refused
    // with -804.
    const uint16_t room = segment->client.length ? segment->client.length : segment->internal.length;
    // The places come from the client's BLR: both must lie in its message.
    if (!message || !segment->null_indicator || value + room > message_length ||
        length_at + sizeof(uint16_t) > message_length)
        DSQL_post_sql_error(-804, qel_dsql_sqlda_err);
    QEL_STATUS* status = SQL_context()->status;
    uint16_t got = 0;
    QEL_LONG code = 0;
    {
        SqlOutsideEngine outside;
        code = qel_get_segment(status, &statement->request, &got, room, chars(message + value));
    }
    // Stored before the code is looked at, so the client has the byte count for 100 and 101 as
    // well.
    CONV_store<uint16_t>(message + length_at, got);
    if (code == 0)
        return 0;
    if (code == qel_segment)
        return 101;
    if (code == qel_segstr_eof)
        return 100;
    rethrow_status();
}

// Puts one segment straight from the client's message. Its size is the described length, not a
// count read from the message, so no indicator is needed here.
void insert_segment(SqlStatement* statement, uint16_t blr_length, const uint8_t* blr, uint16_t message_length,
                    const uint8_t* message) {
    SqlBlobStatement* blob = statement->blob;
    SqlParameter* segment = blob->segment;
    if (blr_length)
        check_message_blr(blr_length, blr, message_length, blob->segment_message);
    const size_t value = client_offset(segment->client);
    const uint16_t length = segment->client.length ? segment->client.length : segment->internal.length;
    if (!message || value + length > message_length)
        DSQL_post_sql_error(-804, qel_dsql_sqlda_err);
    api_call([&](QEL_STATUS* status) {
        return qel_put_segment(status, &statement->request, length, chars(message + value));
    });
}

}  // namespace Kolvane
