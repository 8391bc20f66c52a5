// fuzz_sql_message.cpp: message BLR, client messages and descriptor areas
// come from the client; checking and moving any of them must end with the
// values moved or a posted error, never a read or write outside the
// client's buffers or the statement's message.
//
// Input: byte 0 modulo 3 picks the form.
//   0, message BLR: bytes 1-2 the client message length (little-endian),
//      byte 3 the statement's parameters (count in bits 0-2), then one byte
//      each (a data type from the table below, bit 7 nullable), then the
//      client message's bytes and the BLR.
//   1, descriptor area: byte 1 the dialect (bit 0: 0 or 3), byte 2 sqld,
//      byte 3 sqln (each up to 8), then 6 bytes per entry (type u16,
//      length s16, scale, flags: bit 0 no data, bit 1 no indicator, bit 2
//      indicator negative), then the bytes of the values and a describe
//      reply for the fill.
//   2, statement information: bytes 1-2 the reply length, byte 3 the
//      select list's columns as for form 0 (bit 6 makes one a CSTRING,
//      which has no SQL type), then the items.
// Every buffer is allocated at exactly its size, so that the sanitiser sees
// the first byte past it.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "common/config/config.h"
#include "common/errors/exceptions.h"
#include "engine/data/values/data_types.h"
#include "qvapi.h"
#include "qvapi_sqlda.h"
#include "sql/base/node_make.h"
#include "sql/base/records.h"
#include "sql/base/sql_context.h"
#include "sql/base/sql_pools.h"
#include "sql/statements/message_blr.h"
#include "sql/statements/sqlda.h"
#include "sql/statements/statement_info.h"

using namespace Kolvane;

namespace {

QEL_STATUS g_start_status[QEL_STATUS_LENGTH];

struct Type {
    uint8_t dtype;
    uint16_t length;
};
constexpr Type kTypes[] = {{DT_SMALLINT, 2}, {DT_INTEGER, 4}, {DT_BIGINT, 8}, {DT_DOUBLE, 8},
                           {DT_CHAR, 5},     {DT_VARCHAR, 9}, {DT_DATE, 4},   {DT_TIMESTAMP, 8}};

// Takes bytes off the front of the input.
class Input {
public:
    Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    uint8_t byte() { return size_ ? (--size_, *data_++) : 0; }
    uint16_t word() {
        const uint16_t low = byte();
        return static_cast<uint16_t>(low | (byte() << 8));
    }
    // Up to length bytes into a buffer of exactly length bytes (the rest 0).
    std::unique_ptr<uint8_t[]> bytes(size_t length) {
        std::unique_ptr<uint8_t[]> buffer(new uint8_t[length ? length : 1]());
        const size_t taken = std::min(length, size_);
        std::memcpy(buffer.get(), data_, taken);
        data_ += taken;
        size_ -= taken;
        return buffer;
    }
    std::vector<uint8_t> rest() { return {data_, data_ + size_}; }

private:
    const uint8_t* data_;
    size_t size_;
};

void message_blr(Input& input) {
    const uint16_t client_length = static_cast<uint16_t>(input.word() % 512);
    const int count = input.byte() & 0x7;
    QEL_STATUS status[QEL_STATUS_LENGTH] = {};
    SqlCallContext call(status);
    BlockPool* pool = ALLD_new_pool();
    call.get()->default_pool = pool;
    SqlMessage message{};
    size_t offset = 0;
    std::vector<SqlParameter*> ordered;
    for (int i = 0; i < count; ++i) {
        const uint8_t choice = input.byte();
        const Type& type = kTypes[choice % (sizeof kTypes / sizeof kTypes[0])];
        SqlParameter* parameter = MESSAGE_add_parameter(&message, true, (choice & 0x80) != 0, 0);
        parameter->internal = CONV_describe(type.dtype, type.length, nullptr);
    }
    for (SqlParameter* p = message.first; p; p = p->next_ordered) {
        const SqlMessagePlace place = SQL_place_variable(offset, p->internal.dtype, p->internal.length);
        p->internal.address = reinterpret_cast<uint8_t*>(place.value);
        offset = place.value + p->internal.length;
        ordered.push_back(p);
    }
    std::unique_ptr<uint8_t[]> own(new uint8_t[offset ? offset : 1]());
    for (SqlParameter* p : ordered)
        p->internal.address = own.get() + reinterpret_cast<uintptr_t>(p->internal.address);
    std::unique_ptr<uint8_t[]> client = input.bytes(client_length);
    const std::vector<uint8_t> blr = input.rest();
    std::unique_ptr<uint8_t[]> blr_copy(new uint8_t[blr.size() ? blr.size() : 1]);
    std::memcpy(blr_copy.get(), blr.data(), blr.size());
    SqlStatement statement{};
    for (SqlStatement* direction : {&statement, static_cast<SqlStatement*>(nullptr)}) {
        try {
            move_message_values(direction, &message, static_cast<uint16_t>(blr.size()), blr_copy.get(), client_length,
                                client.get());
        } catch (const status_exception&) {
            if (status[0] != 1 || status[1] == 0)
                __builtin_trap();
        }
    }
    ALLD_delete_pool(pool);
}

void descriptor_area(Input& input) {
    const int dialect = (input.byte() & 1) ? 3 : 0;
    const int16_t sqld = static_cast<int16_t>(input.byte() % 9);
    const int16_t sqln = static_cast<int16_t>(input.byte() % 9);
    const size_t area_size = dialect ? XSQLDA_LENGTH(sqln) : SQLDA_LENGTH(sqln);
    std::unique_ptr<uint64_t[]> storage(new uint64_t[area_size / 8 + 1]());
    auto* extended = reinterpret_cast<XSQLDA*>(storage.get());
    auto* old = reinterpret_cast<SQLDA*>(storage.get());
    std::vector<std::unique_ptr<uint8_t[]>> values;
    std::vector<std::unique_ptr<int16_t>> indicators;
    for (int i = 0; i < sqln; ++i) {
        const int16_t type = static_cast<int16_t>(input.word());
        const int16_t length = static_cast<int16_t>(input.word());
        const int8_t scale = static_cast<int8_t>(input.byte());
        const uint8_t flags = input.byte();
        // The data buffer holds what the entry says: its length, VARCHAR
        // with its count; the old area's integers keep the scale in the
        // length's high byte.
        const int code = type & ~1;
        const bool folded = code == qel_sql_integer || code == qel_sql_smallint || code == qel_sql_quad ||
                            code == qel_sql_bigint;
        size_t size = length > 0 ? static_cast<size_t>(length) : 0;
        if (!dialect && folded)
            size = static_cast<uint16_t>(length) & 0xFF;
        if (code == qel_sql_varchar)
            size += 2;
        char* data = nullptr;
        if (!(flags & 1)) {
            values.push_back(input.bytes(size));
            data = reinterpret_cast<char*>(values.back().get());
        }
        int16_t* indicator = nullptr;
        if (!(flags & 2)) {
            indicators.push_back(std::make_unique<int16_t>((flags & 4) ? -1 : 0));
            indicator = indicators.back().get();
        }
        if (dialect) {
            ExtendedSqlVariable& v = (&extended->sqlvar[0])[i];
            v.sqltype = type;
            v.sqllen = length;
            v.sqlscale = scale;
            v.sqldata = data;
            v.sqlind = indicator;
        } else {
            SQLVAR& v = (&old->sqlvar[0])[i];
            v.sqltype = type;
            v.sqllen = length;
            v.sqldata = data;
            v.sqlind = indicator;
        }
    }
    if (dialect) {
        extended->version = QEL_SQLDA_VERSION1;
        extended->sqln = sqln;
        extended->sqld = sqld;
    } else {
        old->sqln = sqln;
        old->sqld = sqld;
    }
    QEL_STATUS status[QEL_STATUS_LENGTH] = {};
    SqlDescriptorState state;
    uint16_t blr_length = 0, message_type = 0, message_length = 0;
    DSQL_move_sqlda(status, &state, &blr_length, &message_type, &message_length, dialect, storage.get(), 1);
    DSQL_move_sqlda(status, &state, &blr_length, &message_type, &message_length, dialect, storage.get(), 0);
    DSQL_move_sqlda(status, &state, nullptr, nullptr, nullptr, dialect, storage.get(), 0);
    DSQL_free_descriptor_state(&state);
    const std::vector<uint8_t> reply = input.rest();
    std::unique_ptr<uint8_t[]> reply_copy(new uint8_t[reply.size() ? reply.size() : 1]);
    std::memcpy(reply_copy.get(), reply.data(), reply.size());
    uint16_t last = 0;
    DSQL_fill_sqlda_from_info(status, dialect, reply_copy.get(), reply.size(), storage.get(), &last);
}

void statement_information(Input& input) {
    const uint16_t reply_length = static_cast<uint16_t>(input.word() % 1024);
    const int count = input.byte() & 0x7;
    QEL_STATUS status[QEL_STATUS_LENGTH] = {};
    SqlCallContext call(status);
    BlockPool* pool = ALLD_new_pool();
    call.get()->default_pool = pool;
    SqlMessage message{};
    for (int i = 0; i < count; ++i) {
        const uint8_t choice = input.byte();
        SqlParameter* parameter = MESSAGE_add_parameter(&message, true, (choice & 0x80) != 0, 0);
        const Type& type = kTypes[choice % (sizeof kTypes / sizeof kTypes[0])];
        parameter->internal = CONV_describe((choice & 0x40) ? DT_CSTRING : type.dtype, type.length, nullptr);
    }
    SqlStatement statement{};
    statement.receive = &message;
    const std::vector<uint8_t> items = input.rest();
    std::unique_ptr<uint8_t[]> items_copy(new uint8_t[items.size() ? items.size() : 1]);
    std::memcpy(items_copy.get(), items.data(), items.size());
    std::unique_ptr<uint8_t[]> reply(new uint8_t[reply_length ? reply_length : 1]);
    try {
        statement_info(&statement, static_cast<uint16_t>(items.size()), items_copy.get(), reply_length, reply.get());
    } catch (const status_exception&) {
        if (status[0] != 1 || status[1] == 0)
            __builtin_trap();
    }
    ALLD_delete_pool(pool);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    CONF_set_file_optional(true);
    SqlCallContext call(g_start_status);
    find_sql_database(nullptr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    Input input(data + 1, size - 1);
    switch (data[0] % 3) {
    case 0:
        message_blr(input);
        break;
    case 1:
        descriptor_area(input);
        break;
    default:
        statement_information(input);
        break;
    }
    return 0;
}
