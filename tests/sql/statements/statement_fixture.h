// statement_fixture.h: a statement of the SQL layer with messages made by
// hand (parameters of chosen types laid out in a buffer of the test), for
// the tests of descriptor areas, message BLR and statement information.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/data/values/data_types.h"
#include "engine/data/values/value_descriptor.h"
#include "sql/base/node_make.h"
#include "sql/base/records.h"
#include "sql/base/sql_strings.h"
#include "sql/statements/message_blr.h"
#include "tests/sql/sql_fixture.h"
#include "tests/support/status_codes.h"

namespace Kolvane::test {

// A column or parameter: data type, length (VARCHAR with its count), scale
// or sub-type, nullable, and its alias.
struct Column {
    uint8_t dtype;
    uint16_t length;
    int8_t scale = 0;
    bool nullable = false;
    std::string alias = {};
    int16_t sub_type = 0;
};

class SqlStatementTest : public SqlLayerTest {
protected:
    SqlStatementTest() {
        find_sql_database(nullptr);
        statement_ = DSQL_new_statement(nullptr);
    }

    // A message of the columns, in order, laid out in a buffer the test
    // keeps; each column gets the next SQLDA index and, when nullable, a
    // null indicator.
    SqlMessage* message_of(const std::vector<Column>& columns, uint16_t number = 1) {
        auto& message = messages_.emplace_back(std::make_unique<SqlMessage>());
        *message = SqlMessage{};
        message->number = number;
        for (const Column& column : columns) {
            SqlParameter* parameter = MESSAGE_add_parameter(message.get(), true, column.nullable, 0);
            parameter->internal.dtype = column.dtype;
            parameter->internal.length = column.length;
            parameter->internal.scale = column.scale;
            parameter->internal.sub_type = column.sub_type;
            parameter->internal.flags = column.nullable ? SQL_DESC_NULLABLE : 0;
            if (!column.alias.empty())
                parameter->alias_name = string_of(column.alias);
        }
        // The statement's own layout: every parameter in creation order.
        size_t offset = 0;
        std::vector<SqlParameter*> ordered;
        for (SqlParameter* p = message->first; p; p = p->next_ordered)
            ordered.push_back(p);
        std::vector<size_t> places;
        for (SqlParameter* p : ordered) {
            const size_t alignment = CONV_alignment_of_type(p->internal.dtype);
            offset = (offset + alignment - 1) / alignment * alignment;
            places.push_back(offset);
            offset += p->internal.length;
        }
        auto& buffer = buffers_.emplace_back(std::make_unique<std::vector<uint8_t>>(offset + 8, 0));
        message->buffer = buffer->data();
        message->length = static_cast<uint16_t>(offset);
        for (size_t i = 0; i < ordered.size(); ++i)
            ordered[i]->internal.address = buffer->data() + places[i];
        return message.get();
    }

    static SqlParameter* parameter_of(SqlMessage* message, uint16_t index) {
        for (SqlParameter* p = message->first; p; p = p->next_ordered)
            if (p->index == index)
                return p;
        return nullptr;
    }

    SqlString* string_of(const std::string& text) {
        auto& block = strings_.emplace_back(std::make_unique<uint64_t[]>(sizeof(SqlString) / 8 + text.size() / 8 + 2));
        auto* string = reinterpret_cast<SqlString*>(block.get());
        string->length = static_cast<uint32_t>(text.size());
        std::memcpy(string->text, text.data(), text.size());
        return string;
    }

    // The codes of the context's vector.
    std::vector<QEL_STATUS> codes() const { return status_codes(status_); }

    SqlStatement* statement_ = nullptr;

private:
    std::vector<std::unique_ptr<uint64_t[]>> strings_;
    std::vector<std::unique_ptr<SqlMessage>> messages_;
    std::vector<std::unique_ptr<std::vector<uint8_t>>> buffers_;
};

}  // namespace Kolvane::test
