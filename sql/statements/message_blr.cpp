// message_blr.cpp: reading a client's message BLR into client descriptors
// of the statement's parameters, and moving values between the client's
// message and the statement's.
#include "sql/statements/message_blr.h"

#include <cstring>
#include <initializer_list>
#include <vector>

#include "engine/data/values/conversion_errors.h"
#include "engine/data/values/conversions.h"
#include "engine/data/values/data_types.h"
#include "qvapi.h"
#include "sql/base/records.h"
#include "sql/base/sql_errors.h"

namespace Kolvane {

namespace {

constexpr int32_t kSqldaError = -804;
constexpr int32_t kConversionError = -303;
// Character set given to text whose BLR type names none, that is blr_text and blr_varying.
constexpr int16_t kAttachmentTextType = static_cast<int16_t>(CS_ATTACHMENT);
constexpr size_t kIndicatorLength = sizeof(int16_t);

[[noreturn]] void sqlda_error() { DSQL_post_sql_error(kSqldaError, qel_dsql_sqlda_err); }

// A reader over the client's BLR that never reads past its length.
class BlrReader {
public:
    // blr must hold length bytes for as long as the reader is used; it keeps pointers, not a copy.
    BlrReader(const uint8_t* blr, size_t length) : position_(blr), end_(blr + length) {}

    // The other reading methods go through this one, so its bound check covers them: BLR that
    // stops early ends in the SQLDA error.
    uint8_t byte() {
        if (position_ >= end_)
            sqlda_error();
        return *position_++;
    }
    uint16_t word() {
        // Read in a statement of its own because the operands of | have no fixed order of
        // evaluation. The low byte comes first: 2C 01 gives 300.
        const uint16_t low = byte();
        return static_cast<uint16_t>(low | (byte() << 8));
    }
    // The scale is signed: the byte FE is -2, two decimal places.
    int8_t scale() { return static_cast<int8_t>(byte()); }
    bool at_end() const { return position_ == end_; }

private:
    const uint8_t* position_;
    const uint8_t* end_;
};

ValueDescriptor fixed(uint8_t dtype, int8_t scale = 0) {
    ValueDescriptor d;
    d.dtype = dtype;
    d.scale = scale;
    d.length = CONV_fixed_length_of_type(dtype);
    return d;
}

// One variable's value type from the BLR, as a client descriptor whose
// address is still null.
ValueDescriptor read_value_type(BlrReader& reader) {
    ValueDescriptor d;
    const uint8_t type = reader.byte();
    switch (type) {
    case blr_text:
    case blr_text2:
        d.dtype = DT_CHAR;
        // The character set word stands before the length word in the BLR, so the two reads must
        // keep this order.
        d.sub_type = type == blr_text2 ? static_cast<int16_t>(reader.word()) : kAttachmentTextType;
        d.length = reader.word();
        return d;
    case blr_varying:
    case blr_varying2: {
        d.dtype = DT_VARCHAR;
        d.sub_type = type == blr_varying2 ? static_cast<int16_t>(reader.word()) : kAttachmentTextType;
        const uint16_t length = reader.word();
        // The descriptor's 16-bit length also covers the two count bytes in front of the text.
        // 65533 is thus the longest accepted value; a longer one would wrap to a tiny length.
        if (length > UINT16_MAX - sizeof(uint16_t))
            sqlda_error();
        d.length = static_cast<uint16_t>(length + sizeof(uint16_t));
        return d;
    }
    case blr_short:
        return fixed(DT_SMALLINT, reader.scale());
    case blr_long:
        return fixed(DT_INTEGER, reader.scale());
    case blr_quad:
        return fixed(DT_QUAD, reader.scale());
    case blr_int64:
        return fixed(DT_BIGINT, reader.scale());
    case blr_float:
        return fixed(DT_FLOAT);
    case blr_double:
    case blr_d_float:
        return fixed(DT_DOUBLE);
    case blr_sql_date:
        return fixed(DT_DATE);
    case blr_sql_time:
        return fixed(DT_TIME);
    case blr_timestamp:
        return fixed(DT_TIMESTAMP);
    default:
        sqlda_error();
    }
}

// The parameters of the message by SQLDA index (slot 0 unused).
std::vector<SqlParameter*> parameters_by_index(const SqlMessage* message) {
    // One slot more than index_count, since SQLDA indexes start at 1.
    std::vector<SqlParameter*> by_index(static_cast<size_t>(message->index_count) + 1, nullptr);
    for (SqlParameter* parameter = message->first; parameter; parameter = parameter->next_ordered) {
        if (parameter->index == 0)
            continue;
        // An index above the count grows the table instead of writing past its end.
        if (parameter->index >= by_index.size())
            by_index.resize(parameter->index + 1u, nullptr);
        by_index[parameter->index] = parameter;
    }
    return by_index;
}

// Parameters with index 0 have no place in the client's message and are left out.
int described_count(const SqlMessage* message) {
    int count = 0;
    for (const SqlParameter* parameter = message->first; parameter; parameter = parameter->next_ordered)
        count += parameter->index != 0;
    return count;
}

// The SQL layer's conversion-error routine: the conversion's error under
// sqlerr -303, thrown.
void post_conversion_error(QEL_STATUS code, std::initializer_list<QEL_STATUS> arguments) {
    DSQL_post_sql_error(kConversionError, code, arguments);
}

const ConversionErrors& sql_conversion_errors() {
    static const ConversionErrors errors{post_conversion_error, false};
    return errors;
}

// The client's bytes of a client descriptor (its address is an offset),
// -> the descriptor pointing into the client's message, or dtype DT_NULL
// when it does not lie within client_length bytes or has no type.
ValueDescriptor client_value(const ValueDescriptor& client, uint16_t client_length, uint8_t* client_message) {
    const auto offset = reinterpret_cast<uintptr_t>(client.address);
    ValueDescriptor value = client;
    // The offset is tested first so that the subtraction can't wrap. With 10 client bytes, a
    // 4-byte value at offset 6 fits, while one at offset 8 has only 2 bytes left and becomes
    // DT_NULL.
    if (client.dtype == DT_NULL || client.length == 0 || offset > client_length ||
        client.length > client_length - offset) {
        value.dtype = DT_NULL;
        return value;
    }
    value.address = client_message + offset;
    return value;
}

// A parameter with its client value and indicator, both checked.
struct ClientMove {
    SqlParameter* parameter;
    ValueDescriptor value;
    uint8_t* indicator;  // null when the parameter has no null indicator
};

// Checks the whole message before a value moves, so a bad place in the last parameter is found
// while both messages are still unchanged.
std::vector<ClientMove> checked_moves(SqlMessage* message, uint16_t client_length, uint8_t* client_message) {
    std::vector<ClientMove> moves;
    for (SqlParameter* parameter = message->first; parameter; parameter = parameter->next_ordered) {
        if (parameter->index == 0)
            continue;
        ClientMove move{parameter, client_value(parameter->client, client_length, client_message), nullptr};
        if (move.value.dtype == DT_NULL || !parameter->internal.address)
            sqlda_error();
        if (SqlParameter* null_indicator = parameter->null_indicator) {
            const ValueDescriptor indicator = client_value(null_indicator->client, client_length, client_message);
            // This test also catches an indicator outside the client's bytes, which client_value
            // returns as DT_NULL.
            if (indicator.dtype != DT_SMALLINT || !null_indicator->internal.address)
                sqlda_error();
            move.indicator = indicator.address;
        }
        moves.push_back(move);
    }
    return moves;
}

// A positioned UPDATE or DELETE works on its cursor's current row: the
// cursor's db key and record version go into the statement's own.
void tie_to_cursor_row(SqlStatement* statement) {
    const std::pair<SqlParameter*, SqlParameter*> pairs[] = {
        {statement->parent_dbkey, statement->dbkey},
        {statement->parent_record_version, statement->record_version},
    };
    for (const auto& [from, to] : pairs) {
        // Either side may be absent, as in a statement that isn't positioned; that pair is then
        // skipped.
        if (!from || !to)
            continue;
        CONV_move_value_cb(from->internal, to->internal, sql_conversion_errors());
        // Marks the target as not null, since a value was just stored there.
        if (to->null_indicator && to->null_indicator->internal.address)
            CONV_store<int16_t>(to->null_indicator->internal.address, 0);
    }
}

}  // namespace

// Rounds the value up to its type's alignment and the indicator up to an even offset. From offset
// 6, with alignment 4 and length 5, the value goes to 8, the indicator to 14 and the next variable
// starts from 16.
SqlMessagePlace SQL_place_variable(size_t offset, int dtype, size_t length) {
    const size_t alignment = CONV_alignment_of_type(dtype);
    SqlMessagePlace place;
    place.value = (offset + alignment - 1) / alignment * alignment;
    place.indicator = (place.value + length + 1) / 2 * 2;
    place.end = place.indicator + kIndicatorLength;
    return place;
}

int check_message_blr(uint16_t blr_length, const uint8_t* blr, uint16_t message_length, SqlMessage* message) {
    // Without BLR the client descriptors are left as they are, so a layout set by an earlier call
    // stays in use. checked_moves still tests it against the new message length.
    if (blr_length == 0)
        return described_count(message);
    if (!blr)
        sqlda_error();
    BlrReader reader(blr, blr_length);
    const uint8_t version = reader.byte();
    // The order of these tests is the order of the bytes, as each call of byte() moves the reader
    // on.
    if ((version != blr_version4 && version != blr_version5) || reader.byte() != blr_begin ||
        reader.byte() != blr_message)
        sqlda_error();
    reader.byte();  // the message number
    const uint16_t fields = reader.word();
    // Each variable takes two fields, its value and its null indicator, so two variables are
    // announced as 4 and an odd number can't be right.
    if (fields % 2 != 0)
        sqlda_error();
    // A parameter this BLR does not describe must not keep a place in an
    // earlier client message.
    const std::vector<SqlParameter*> by_index = parameters_by_index(message);
    for (SqlParameter* parameter : by_index) {
        if (!parameter)
            continue;
        parameter->client = ValueDescriptor{};
        if (parameter->null_indicator)
            parameter->null_indicator->client = ValueDescriptor{};
    }
    size_t offset = 0;
    const int count = fields / 2;
    for (int index = 1; index <= count; ++index) {
        ValueDescriptor value = read_value_type(reader);
        // The second field of the pair must be the indicator: a short with scale 0.
        if (reader.byte() != blr_short || reader.byte() != 0)
            sqlda_error();
        const SqlMessagePlace place = SQL_place_variable(offset, value.dtype, value.length);
        offset = place.end;
        // Checked for each variable, which also keeps the running offset small enough not to
        // overflow.
        if (offset > message_length)
            sqlda_error();
        // The BLR may describe more variables than the statement has parameters. The extra ones
        // take up room in the layout but are tied to nothing.
        SqlParameter* parameter = static_cast<size_t>(index) < by_index.size() ? by_index[index] : nullptr;
        if (!parameter)
            continue;
        // The address holds an offset, not a pointer, until client_value adds the message's start.
        // The first variable may sit at offset 0, so a null address here doesn't mean that the
        // place is missing.
        value.address = reinterpret_cast<uint8_t*>(place.value);
        parameter->client = value;
        if (parameter->null_indicator) {
            ValueDescriptor indicator = fixed(DT_SMALLINT);
            indicator.address = reinterpret_cast<uint8_t*>(place.indicator);
            parameter->null_indicator->client = indicator;
        }
    }
    // The layout must fill the message exactly; a longer message means that client and BLR
    // disagree about it.
    if (reader.byte() != blr_end || offset != message_length)
        sqlda_error();
    return count;
}

// A statement means input, from the client's message to the statement's own; null means output,
// the other way. The layout is settled first, then all places are checked, and only then do values
// move.
void move_message_values(SqlStatement* statement, SqlMessage* message, uint16_t blr_length, const uint8_t* blr,
                         uint16_t client_length, uint8_t* client_message) {
    check_message_blr(blr_length, blr, client_length, message);
    if (!client_message && client_length != 0)
        sqlda_error();
    const std::vector<ClientMove> moves = checked_moves(message, client_length, client_message);
    for (const ClientMove& move : moves) {
        SqlParameter* parameter = move.parameter;
        uint8_t* own_indicator = parameter->null_indicator ? parameter->null_indicator->internal.address : nullptr;
        if (statement) {
            // A parameter without an indicator counts as not null.
            const int16_t indicator = move.indicator ? CONV_load<int16_t>(move.indicator) : 0;
            if (own_indicator)
                CONV_store<int16_t>(own_indicator, indicator);
            // A negative indicator means null: the value bytes may hold anything then, so they are
            // not converted, which could raise an error.
            if (indicator >= 0)
                CONV_move_value_cb(move.value, parameter->internal, sql_conversion_errors());
        } else {
            const int16_t indicator = own_indicator ? CONV_load<int16_t>(own_indicator) : 0;
            if (move.indicator)
                CONV_store<int16_t>(move.indicator, indicator);
            // For a null the client gets the indicator alone, and its value bytes keep what they
            // held.
            if (indicator >= 0)
                CONV_move_value_cb(parameter->internal, move.value, sql_conversion_errors());
        }
    }
    // Done for input only, and after the loop, so the cursor's row identity is what finally stands
    // in the statement's message.
    if (statement)
        tie_to_cursor_row(statement);
}

}  // namespace Kolvane
