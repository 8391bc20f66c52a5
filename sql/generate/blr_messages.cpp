// blr_messages.cpp: numbering, aligning and declaring a message's parameters.
#include "sql/generate/blr_messages.h"

#include <cstring>

#include "common/errors/status_vector.h"
#include "engine/data/values/value_descriptor.h"
#include "sql/base/records.h"
#include "sql/base/sql_errors.h"
#include "sql/base/sql_pools.h"
#include "sql/generate/blr_writer.h"

namespace Kolvane {

namespace {

const char* type_name(uint8_t dtype) {
    switch (dtype) {
    case DT_DATE:
        return "DATE";
    case DT_TIME:
        return "TIME";
    default:
        return "BIGINT";
    }
}

// Types a client of dialect 0 or 1 cannot hold.
void check_dialect(const SqlStatement* statement, uint8_t dtype) {
    if (statement->client_dialect > 1)
        return;
    if (dtype != DT_DATE && dtype != DT_TIME && dtype != DT_BIGINT)
        return;
    DSQL_post_sql_error(
        -804, qel_dsql_datatype_err,
        {STATUS_ARG_CODE, qel_sql_dialect_datatype_unsupport, STATUS_ARG_NUMBER,
         static_cast<QEL_STATUS>(statement->client_dialect), STATUS_ARG_STRING, STATUS_word(type_name(dtype))});
}

}  // namespace

size_t BLR_message_alignment(uint8_t dtype) {
    switch (dtype) {
    case DT_VARCHAR:
    case DT_SMALLINT:
        return 2;
    case DT_INTEGER:
    case DT_QUAD:
    case DT_FLOAT:
    case DT_DATE:
    case DT_TIME:
    case DT_TIMESTAMP:
    case DT_BLOB:
    case DT_ARRAY:
        return 4;
    case DT_DOUBLE:
    case DT_D_FLOAT:
    case DT_BIGINT:
        return 8;
    default:
        return 1;
    }
}

void BLR_lay_out_message(SqlStatement* statement, SqlMessage* message) {
    const bool declaring = BLR_writing(statement);
    uint16_t count = 0;
    for (SqlParameter* parameter = message->parameters; parameter; parameter = parameter->next)
        ++count;
    if (declaring) {
        BLR_append_verb(statement, blr_message);
        BLR_append_byte(statement, static_cast<uint8_t>(message->number));
        BLR_append_word(statement, count);
    }
    // The newest parameter is number 0 and lies first.
    size_t length = 0;
    uint16_t number = 0;
    for (SqlParameter* parameter = message->parameters; parameter; parameter = parameter->next) {
        parameter->number = number++;
        const uint8_t dtype = parameter->internal.dtype;
        check_dialect(statement, dtype);
        const size_t alignment = BLR_message_alignment(dtype);
        length = (length + alignment - 1) / alignment * alignment;
        parameter->internal.address = reinterpret_cast<uint8_t*>(length);
        length += parameter->internal.length;
        if (length > UINT16_MAX)
            DSQL_post_sql_error(-904, qel_imp_exc);
        if (declaring)
            BLR_append_descriptor(statement, parameter->internal, BlrTextType::message_field);
    }
    message->length = static_cast<uint16_t>(length);
    auto* block = static_cast<uint8_t*>(ALLD_allocate_zeroed(length + kBlrMessageSlack, kSqlBlockString));
    auto start = reinterpret_cast<uintptr_t>(block);
    start = (start + 7) & ~uintptr_t{7};
    message->buffer = reinterpret_cast<uint8_t*>(start);
    for (SqlParameter* parameter = message->parameters; parameter; parameter = parameter->next)
        parameter->internal.address = message->buffer + reinterpret_cast<uintptr_t>(parameter->internal.address);
}

}  // namespace Kolvane
