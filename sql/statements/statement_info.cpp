// statement_info.cpp: the statement information reply, the description of
// a message's variables, and the record counts and PLAN text asked of the
// engine for the statement's request.
#include "sql/statements/statement_info.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <vector>

#include "engine/data/values/data_types.h"
#include "qvapi.h"
#include "qvapi_sqlda.h"
#include "sql/base/api_calls.h"
#include "sql/base/node_make.h"
#include "sql/base/records.h"
#include "sql/base/sql_errors.h"
#include "sql/base/sql_strings.h"
#include "sql/statements/plan_text.h"

namespace Kolvane {

namespace {

// An item byte and a two-byte length, low byte first, stand before each value.
constexpr size_t kClusterHeader = 3;
constexpr size_t kNumberLength = 4;
// Four clusters with 4-byte counts would take 4 * (3 + 4) = 28 bytes and an end item one more.
constexpr size_t kCountsArea = 256;
// Tried first because it is enough for a short description; plan_text_info asks again with the
// larger area when this one is too small.
constexpr size_t kPlanFirstArea = 256;
// The engine describes an access path in at most 2048 bytes; this reply
// holds such a description whole with its cluster and end item.
constexpr size_t kPlanLargeArea = 4096;

// Request information items of the engine.
constexpr uint8_t kRequestAccessPath = 12;
constexpr uint8_t kRequestSelects = 13;
constexpr uint8_t kRequestInserts = 14;
constexpr uint8_t kRequestUpdates = 15;
constexpr uint8_t kRequestDeletes = 16;

// Low byte first whatever the machine's byte order: 258 becomes 02 01 00 00.
void put_number(uint8_t* bytes, uint32_t value) {
    for (size_t i = 0; i < kNumberLength; ++i)
        bytes[i] = static_cast<uint8_t>(value >> (8 * i));
}

uint8_t* put_number_item(uint8_t item, int32_t value, uint8_t* position, uint8_t* end) {
    uint8_t bytes[kNumberLength];
    put_number(bytes, static_cast<uint32_t>(value));
    return sql_info_put_item(item, sizeof bytes, bytes, position, end);
}

uint8_t* put_error_item(uint8_t item, uint8_t* position, uint8_t* end) {
    // The value is the item that could not be answered, followed by the four bytes of the error
    // code, so the cluster's length is 5. The reply then goes on with the next item.
    uint8_t value[1 + kNumberLength] = {item};
    put_number(value + 1, static_cast<uint32_t>(qel_infunk));
    return sql_info_put_item(qel_sqlinfo_error, sizeof value, value, position, end);
}

uint8_t* put_text_item(uint8_t item, const SqlString* text, uint8_t* position, uint8_t* end) {
    // A missing name is still answered, with length 0, so each item asked has its cluster in the
    // reply.
    if (!text)
        return sql_info_put_item(item, 0, nullptr, position, end);
    return sql_info_put_item(item, text->length, reinterpret_cast<const uint8_t*>(text->text), position, end);
}

// A byte of its own (items 4, 5 and 8): it needs two free bytes, one for
// itself and one for the end item.
uint8_t* put_single_byte(uint8_t item, uint8_t* position, uint8_t* end) {
    // A null position means that an earlier write did not fit. Passing it through lets callers
    // chain writes and test once.
    if (!position || position >= end)
        return nullptr;
    if (end - position < 2) {
        *position = qel_sqlinfo_truncated;
        return nullptr;
    }
    *position++ = item;
    return position;
}

// How a variable is described: its SQL type code and the numbers beside it.
struct VariableType {
    // The SQL type code without the nullable bit, which describe_item adds.
    int32_t code;
    int32_t length;
    int32_t scale;
    int32_t sub_type;
};

VariableType variable_type(const ValueDescriptor& d) {
    switch (d.dtype) {
    case DT_CHAR:
        return {qel_sql_char, d.length, 0, d.sub_type};
    case DT_VARCHAR:
        // The descriptor's length includes the two-byte count, while the reported one does not: 12
        // is reported as 10. The test keeps a length below 2 from going negative.
        return {qel_sql_varchar, d.length >= 2 ? d.length - 2 : 0, 0, d.sub_type};
    case DT_SMALLINT:
        return {qel_sql_smallint, d.length, d.scale, d.sub_type};
    case DT_INTEGER:
        return {qel_sql_integer, d.length, d.scale, d.sub_type};
    case DT_BIGINT:
        return {qel_sql_bigint, d.length, d.scale, d.sub_type};
    case DT_QUAD:
        return {qel_sql_quad, d.length, d.scale, 0};
    case DT_FLOAT:
        return {qel_sql_float, d.length, 0, 0};
    case DT_DOUBLE:
        return {qel_sql_double, d.length, d.scale, 0};
    case DT_DATE:
        return {qel_sql_date, d.length, 0, 0};
    case DT_TIME:
        return {qel_sql_time, d.length, 0, 0};
    case DT_TIMESTAMP:
        return {qel_sql_timestamp, d.length, 0, 0};
    case DT_BLOB:
        return {qel_sql_blob, d.length, 0, d.sub_type};
    case DT_ARRAY:
        return {qel_sql_array, d.length, 0, 0};
    default:
        DSQL_post_sql_error(-804, qel_dsql_datatype_err);
    }
}

uint8_t* describe_item(uint8_t item, const SqlParameter* parameter, uint8_t* position, uint8_t* end) {
    // Worked out before the switch, so a data type that variable_type does not know is an error
    // even when only a name is asked.
    const VariableType type = variable_type(parameter->internal);
    // Nullability travels in bit 0 of the type code, the same bit that a descriptor area's sqltype
    // uses; the nullable item below reports that bit alone.
    const int32_t sql_type = type.code + ((parameter->internal.flags & SQL_DESC_NULLABLE) ? 1 : 0);
    switch (item) {
    case qel_sqlinfo_sequence:
        return put_number_item(item, parameter->index, position, end);
    case qel_sqlinfo_message_sequence:
        return sql_info_put_item(item, 0, nullptr, position, end);
    case qel_sqlinfo_type:
        return put_number_item(item, sql_type, position, end);
    case qel_sqlinfo_sub_type:
        return put_number_item(item, type.sub_type, position, end);
    case qel_sqlinfo_scale:
        return put_number_item(item, type.scale, position, end);
    case qel_sqlinfo_length:
        return put_number_item(item, type.length, position, end);
    case qel_sqlinfo_nullable:
        return put_number_item(item, sql_type & 1, position, end);
    case qel_sqlinfo_field:
        return put_text_item(item, parameter->field_name, position, end);
    case qel_sqlinfo_relation:
        return put_text_item(item, parameter->relation_name, position, end);
    case qel_sqlinfo_owner:
        return put_text_item(item, parameter->owner_name, position, end);
    case qel_sqlinfo_alias:
        return put_text_item(item, parameter->alias_name, position, end);
    default:
        return put_error_item(item, position, end);
    }
}

int32_t described_count(const SqlMessage* message) {
    int32_t count = 0;
    // Counts the parameters with a non-zero index, the ones describe_variables may describe. A
    // start index does not lower the count, so a caller resuming partway still sees the full
    // number. No message gives 0.
    for (const SqlParameter* p = message ? message->first : nullptr; p; p = p->next_ordered)
        count += p->index != 0;
    return count;
}

// Statements whose request field holds no engine request of theirs.
bool has_request(const SqlStatement* statement) {
    // The type is looked at only after this test, because for the types listed below a non-zero
    // field must not be handed to the engine as a request.
    if (!statement->request)
        return false;
    switch (static_cast<SqlStatementType>(statement->type)) {
    case SqlStatementType::STMT_DDL:
    case SqlStatementType::STMT_COMMIT:
    case SqlStatementType::STMT_ROLLBACK:
    case SqlStatementType::STMT_COMMIT_RETAINING:
    case SqlStatementType::STMT_START_TRANSACTION:
    case SqlStatementType::STMT_GET_SEGMENT:
    case SqlStatementType::STMT_PUT_SEGMENT:
        return false;
    default:
        return true;
    }
}

// Atomic because SQL_install_request_info can exchange it while another thread loads it for a
// call.
std::atomic<SqlRequestInfoCall> g_request_info{qel_request_info};

// One request information call outside the scheduler, its failure kept
// out of the caller's vector -> whether it succeeded.
bool request_info(const SqlStatement* statement, const uint8_t* items, uint16_t item_length, uint8_t* buffer,
                  uint16_t buffer_length) {
    QEL_STATUS local[QEL_STATUS_LENGTH] = {};
    // The call takes the address of a handle, so it gets a local copy and the statement's own
    // field stays as it is.
    qel_req_handle request = statement->request;
    // Must stay alive across the call; its destructor runs after the result has been compared with
    // 0.
    SqlOutsideEngine outside;
    return g_request_info.load()(local, &request, 0, item_length, reinterpret_cast<const char*>(items), buffer_length,
                                 reinterpret_cast<char*>(buffer)) == 0;
}

uint8_t* put_plan_item(SqlStatement* statement, uint8_t* position, uint8_t* end) {
    std::string text;
    switch (plan_text_info(statement, &text)) {
    case SqlPlanText::none:
        // Without a plan the item is left out of the reply, and the items after it are still
        // answered.
        return position;
    case SqlPlanText::written:
        return sql_info_put_item(qel_sqlinfo_plan, text.size(), reinterpret_cast<const uint8_t*>(text.data()), position,
                                 end);
    case SqlPlanText::too_long:
        break;
    }
    // The null result ends statement_info's loop, so the truncated mark stays the last byte of the
    // reply.
    if (position < end)
        *position = qel_sqlinfo_truncated;
    return nullptr;
}

uint8_t* put_records_item(SqlStatement* statement, uint8_t* position, uint8_t* end) {
    uint8_t counts[kCountsArea];
    const size_t length = record_counts_info(statement, sizeof counts, counts);
    // No counts, whether for lack of a request or because the call failed, leaves the item out.
    if (length == 0)
        return position;
    // The value is the engine's own clusters, copied without the end item that followed them.
    return sql_info_put_item(qel_sqlinfo_records, length, counts, position, end);
}

// Reads item 20's number (a length byte, then that many bytes, low first);
// *next moves past it -> the number (0 when the items end inside it).
uint32_t start_number(const uint8_t* items, size_t item_length, size_t* next) {
    if (*next >= item_length)
        return 0;
    const size_t length = items[(*next)++];
    uint32_t value = 0;
    // All the announced bytes are passed over, but only the first four count. The bytes 02 05 00
    // give 5 and leave *next at the item after them.
    for (size_t i = 0; i < length && *next < item_length; ++i, ++*next)
        if (i < kNumberLength)
            value |= static_cast<uint32_t>(items[*next]) << (8 * i);
    return value;
}

}  // namespace

SqlRequestInfoCall SQL_install_request_info(SqlRequestInfoCall call) {
    // Returns the call that was installed before, so that it can be put back; null selects
    // qel_request_info again.
    return g_request_info.exchange(call ? call : qel_request_info);
}

uint8_t* sql_info_put_item(uint8_t item, size_t length, const uint8_t* value, uint8_t* position, uint8_t* end) {
    if (!position || position >= end)
        return nullptr;
    // The comparison keeps one byte free for a later end item or truncated mark. A 4-byte number
    // therefore needs 8 free bytes; with 7, only the mark is written and the null result stops the
    // caller.
    if (static_cast<size_t>(end - position) <= length + kClusterHeader || length > UINT16_MAX) {
        *position = qel_sqlinfo_truncated;
        return nullptr;
    }
    *position++ = item;
    *position++ = static_cast<uint8_t>(length);
    *position++ = static_cast<uint8_t>(length >> 8);
    // An empty item may come with a null value, which must not reach memcpy.
    if (length)
        std::memcpy(position, value, length);
    return position + length;
}

uint8_t* describe_variables(const SqlMessage* message, const uint8_t* list, const uint8_t* list_end, uint8_t* position,
                            uint8_t* end, uint32_t start) {
    for (const SqlParameter* p = message ? message->first : nullptr; p; p = p->next_ordered) {
        // start leaves out variables already described in an earlier reply; a start of 0 leaves
        // out none of the described ones.
        if (p->index == 0 || p->index < start)
            continue;
        // The whole list is answered for one variable before the next begins. If space runs out
        // midway, the items already written stay in the reply, but without a describe end, so a
        // reader can tell that this variable is incomplete.
        for (const uint8_t* item = list; item < list_end; ++item) {
            position = describe_item(*item, p, position, end);
            if (!position)
                return nullptr;
        }
        position = put_single_byte(qel_sqlinfo_describe_end, position, end);
        if (!position)
            return nullptr;
    }
    return position;
}

size_t record_counts_info(SqlStatement* statement, size_t buffer_length, uint8_t* buffer) {
    if (!has_request(statement) || buffer_length == 0)
        return 0;
    static const uint8_t kItems[] = {kRequestUpdates, kRequestDeletes, kRequestSelects, kRequestInserts};
    const auto length = static_cast<uint16_t>(std::min<size_t>(buffer_length, UINT16_MAX));
    if (!request_info(statement, kItems, sizeof kItems, buffer, length))
        return 0;
    // Cleared only once the call has succeeded, so a failed call keeps the earlier counts. A count
    // missing from the reply becomes 0.
    statement->selects = statement->inserts = statement->updates = statement->deletes = 0;
    size_t at = 0;
    // at moves over whole clusters, and both tests against length keep a cut or malformed reply
    // from being read past the buffer.
    while (at + kClusterHeader <= length && buffer[at] != qel_sqlinfo_end && buffer[at] != qel_sqlinfo_truncated) {
        const uint8_t item = buffer[at];
        const size_t value_length = buffer[at + 1] | (buffer[at + 2] << 8);
        if (at + kClusterHeader + value_length > length)
            break;
        uint32_t count = 0;
        for (size_t i = 0; i < value_length && i < kNumberLength; ++i)
            count |= static_cast<uint32_t>(buffer[at + kClusterHeader + i]) << (8 * i);
        switch (item) {
        case kRequestSelects:
            statement->selects = count;
            break;
        case kRequestInserts:
            statement->inserts = count;
            break;
        case kRequestUpdates:
            statement->updates = count;
            break;
        case kRequestDeletes:
            statement->deletes = count;
            break;
        default:
            break;
        }
        at += kClusterHeader + value_length;
    }
    // The bytes of the whole clusters read, without the end item: this is the value length
    // put_records_item uses.
    return at;
}

SqlPlanText plan_text_info(SqlStatement* statement, std::string* text) {
    text->clear();
    if (!has_request(statement))
        return SqlPlanText::none;
    const uint8_t items[] = {kRequestAccessPath};
    std::vector<uint8_t> reply(kPlanFirstArea);
    if (!request_info(statement, items, sizeof items, reply.data(), static_cast<uint16_t>(reply.size())))
        return SqlPlanText::none;
    // Only a reply that starts with the truncated mark is asked for again. The second try has the
    // larger area, and there is no third.
    if (reply[0] == qel_sqlinfo_truncated) {
        reply.assign(kPlanLargeArea, 0);
        if (!request_info(statement, items, sizeof items, reply.data(), static_cast<uint16_t>(reply.size())))
            return SqlPlanText::none;
    }
    if (reply[0] != kRequestAccessPath)
        return SqlPlanText::none;
    // The length in the reply is limited to what the area holds after the header, 253 bytes in the
    // first area and 4093 in the large one.
    const size_t length = std::min<size_t>(reply[1] | (reply[2] << 8), reply.size() - kClusterHeader);
    if (PLAN_text_of_access_path(reply.data() + kClusterHeader, length, kSqlPlanTextLimit, text) ==
        PlanTextResult::overflow) {
        // Drops the part already written, so the caller never sees a plan cut short.
        text->clear();
        return SqlPlanText::too_long;
    }
    return text->empty() ? SqlPlanText::none : SqlPlanText::written;
}

void statement_info(SqlStatement* statement, uint16_t item_length, const uint8_t* items, uint16_t reply_length,
                    uint8_t* reply) {
    uint8_t* position = reply;
    uint8_t* const end = reply + reply_length;
    const SqlMessage* message = nullptr;
    // Kept apart from message, since a chosen side may have no message and is then described with
    // a count of 0.
    bool chosen = false;
    uint32_t start = 0;
    size_t next = 0;
    // A null position means the reply is full. The item list may end with its end item or simply
    // with its length.
    while (position && next < item_length && items[next] != qel_sqlinfo_end) {
        const uint8_t item = items[next++];
        switch (item) {
        case qel_sqlinfo_select:
        case qel_sqlinfo_bind:
            message = item == qel_sqlinfo_select ? statement->receive : statement->send;
            chosen = true;
            position = put_single_byte(item, position, end);
            break;
        case qel_sqlinfo_variable_count:
        case qel_sqlinfo_describe: {
            if (!chosen) {
                // Without a select or bind item before it, a describe is answered with an error
                // item alone. Its variable items are not skipped; this loop then takes them as
                // items of their own.
                position = put_error_item(item, position, end);
                break;
            }
            position = put_number_item(item, described_count(message), position, end);
            if (item == qel_sqlinfo_variable_count || !position)
                break;
            const size_t list = next;
            // The list of variable items runs to the describe end or to the end of all items; it
            // is handed over as a range and repeated for each variable.
            while (next < item_length && items[next] != qel_sqlinfo_end && items[next] != qel_sqlinfo_describe_end)
                ++next;
            position = describe_variables(message, items + list, items + next, position, end, start);
            if (next < item_length && items[next] == qel_sqlinfo_describe_end)
                ++next;
            break;
        }
        case qel_sqlinfo_start_at:
            // Takes effect for the describe items that follow and stays set, so it must come
            // before the describe it is meant for.
            start = start_number(items, item_length, &next);
            break;
        case qel_sqlinfo_statement_type:
            position = put_number_item(item, SQL_reported_statement_type(statement->type), position, end);
            break;
        case qel_sqlinfo_plan:
            position = put_plan_item(statement, position, end);
            break;
        case qel_sqlinfo_records:
            position = put_records_item(statement, position, end);
            break;
        case qel_sqlinfo_batch_fetch:
            position = put_number_item(item, (statement->flags & SQL_STMT_NO_BATCH) ? 0 : 1, position, end);
            break;
        default:
            position = put_error_item(item, position, end);
            break;
        }
    }
    // Each write kept a byte free, so the end item fits. After truncation position is null and the
    // mark is not overwritten; with a reply_length of 0 nothing is written.
    if (position && position < end)
        *position = qel_sqlinfo_end;
}

}  // namespace Kolvane
