// node_make.cpp: the node, constant, variable and parameter makers.
#include "sql/base/node_make.h"

#include <cstdio>
#include <cstring>

#include "common/config/config.h"
#include "engine/data/values/conversions.h"
#include "sql/base/records.h"
#include "sql/base/sql_errors.h"
#include "sql/base/sql_strings.h"

namespace Kolvane {

namespace {

// Turns literals, fields, variables and statement markers into the pool records that later passes
// read. Node allocation goes through one function that checks the shape first; the makers then
// fill the child slots and the descriptor so that the two agree. Integers, 64-bit digits, dates
// and times are stored inside the node, while strings and floats keep pointing at the caller's
// text. Fields and descriptors are translated in both directions with one shared packing of text
// sub-types. Parameters are not nodes: they go into a message's counters and its two linked lists,
// so the order of calls decides their numbers.
constexpr size_t kMaxDescriptorLength = 0xFFFF;
constexpr int16_t kAttachmentCharset = 127;
constexpr int16_t kDoubleTextSubType = 2;

// Descriptor lengths are 16-bit, so the size is tested before the cast; 65,535 bytes still pass
// and 65,536 post the error. The text must not be null.
uint16_t length_of(const SqlString* text) {
    if (text->length > kMaxDescriptorLength)
        DSQL_post_sql_error(-104, qel_token_too_long);
    return static_cast<uint16_t>(text->length);
}

// The address lies inside the node's own block, so a descriptor that uses it is valid only as long
// as that node, and the node needs at least one child slot.
uint8_t* slot_bytes(SqlNode* node) { return reinterpret_cast<uint8_t*>(&node->children()[0].integer); }

// The slot holds the value itself; it is typed integer so that the
// printer and the passes read it as a number, never as an address.
void hold_value(SqlNode* node) {
    // Zeroing the whole 8-byte value also clears the bytes that a shorter date or time value will
    // not overwrite.
    node->children()[0].type = SqlChildType::integer;
    node->children()[0].integer = 0;
}

// Date, time and timestamp literals, converted from their text now.
void convert_date_time(SqlNode* node, const SqlString* text, uint8_t dtype, uint16_t length) {
    // This must come before the conversion, which writes its result through the descriptor's
    // address into the slot; clearing the slot afterwards would wipe the value.
    hold_value(node);
    node->descriptor.dtype = dtype;
    node->descriptor.length = length;
    node->descriptor.address = slot_bytes(node);
    ValueDescriptor source;
    // The source descriptor only borrows the literal's characters for the duration of the
    // conversion, so the finished node does not refer to the text any more.
    source.dtype = DT_CHAR;
    source.length = length_of(text);
    source.sub_type = 0;
    source.address = reinterpret_cast<uint8_t*>(const_cast<char*>(text->text));
    const ConversionErrors errors{DSQL_post_error, false};
    CONV_move_value_cb(source, node->descriptor, errors);
}

// Digits, with the digits after a point lowering the scale.  Values that
// do not fit 64 bits wrap (the lexer only passes texts up to 2^63).
void accumulate_bigint(SqlNode* node, const SqlString* text) {
    // Unsigned arithmetic makes the wrap well defined. For "12.34" the digits build 1234 while the
    // two after the point take the scale to -2, meaning 1234 * 10^-2. Characters other than digits
    // and the point are skipped.
    uint64_t value = 0;
    int scale = 0;
    bool after_point = false;
    for (uint32_t i = 0; i < text->length; ++i) {
        const char c = text->text[i];
        if (c == '.') {
            after_point = true;
        } else if (c >= '0' && c <= '9') {
            value = value * 10 + static_cast<uint64_t>(c - '0');
            if (after_point)
                --scale;
        }
    }
    // The slot is typed first, then given the value, and the descriptor is pointed at it last, so
    // that slot and descriptor describe the same 8 bytes.
    hold_value(node);
    node->children()[0].integer = static_cast<int64_t>(value);
    node->descriptor.dtype = DT_BIGINT;
    node->descriptor.length = 8;
    node->descriptor.scale = static_cast<int8_t>(scale);
    node->descriptor.address = slot_bytes(node);
}

}  // namespace

SqlNode* NODE_new(SqlNodeKind kind, uint16_t count) {
    // The check runs before any memory is taken, and every maker here that creates a node passes
    // through it, so a maker and its row in the kind table have to change together.
    if (SQLNODE_check_shape(static_cast<int32_t>(kind), count) != SqlNodeShape::fits) {
        char text[64];
        std::snprintf(text, sizeof(text), "node kind %d with %d children", static_cast<int>(kind), count);
        DSQL_error_internal(text);
    }
    // The head and its slots are one block: three children take the head plus 3 * 16 bytes.
    void* memory = ALLD_allocate_zeroed(SQLNODE_size(count), kSqlBlockNode);
    return SQLNODE_construct(memory, kind, count);
}

SqlNode* NODE_new_at(SqlNodeKind kind, uint16_t count, const SqlNode* at) {
    SqlNode* node = NODE_new(kind, count);
    if (at) {
        node->line = at->line;
        node->column = at->column;
    }
    return node;
}

SqlNode* NODE_new_like(const SqlNode* node) {
    SqlNode* copy = NODE_new_at(node->kind, node->count, node);
    // The descriptor is copied with its address, so if the source's address points into its own
    // slot, the copy's address still points there and not into the new node.
    copy->descriptor = node->descriptor;
    copy->flags = node->flags;
    return copy;
}

SqlNode* NODE_list_from_stack(SqlStack* stack) {
    // Counting first lets the node be allocated at its final size, since slots cannot be added
    // later. With A, B, C pushed in that order, C is popped first into slot 2, then B into 1 and A
    // into 0. An empty stack asks for a list of no children.
    size_t count = 0;
    for (SqlStackCell* cell = *stack; cell; cell = cell->next)
        ++count;
    if (count > kSqlMaxChildren)
        DSQL_error_internal("list too long");
    SqlNode* list = NODE_new(SqlNodeKind::node_list, static_cast<uint16_t>(count));
    // The top of the stack is the last pushed: it goes last.
    for (size_t i = count; i > 0; --i)
        list->set_node(i - 1, static_cast<SqlNode*>(ALLD_stack_pop(stack)));
    return list;
}

// The value is held as 64 bits in the slot but described as 4 bytes; readers in this code that go
// through the slot narrow it back to 32 bits.
SqlNode* NODE_make_integer_constant(int32_t value) {
    SqlNode* node = NODE_new(SqlNodeKind::node_constant, 1);
    node->set_integer(0, value);
    node->descriptor.dtype = DT_INTEGER;
    node->descriptor.length = 4;
    node->descriptor.address = slot_bytes(node);
    return node;
}

SqlNode* NODE_make_constant(SqlString* text, SqlConstantKind kind) {
    // Integers are dealt with first because this is the one kind that accepts a null text, which
    // gives 0, as does a text with no leading number. The result is narrowed to 32 bits.
    if (kind == SqlConstantKind::integer) {
        long long value = 0;
        if (text)
            std::sscanf(text->text, "%lld", &value);
        return NODE_make_integer_constant(static_cast<int32_t>(value));
    }
    // Each branch below reads the text, so null has to be refused here.
    if (!text)
        DSQL_error_internal("constant without its text");
    const bool two = kind == SqlConstantKind::timestamp || kind == SqlConstantKind::bigint;
    SqlNode* node = NODE_new(SqlNodeKind::node_constant, two ? 2 : 1);
    switch (kind) {
    case SqlConstantKind::double_text:
        node->set_string(0, text);
        node->descriptor.dtype = DT_DOUBLE;
        node->descriptor.length = 8;
        // The scale carries the low eight bits of the text's length rather than a power of ten:
        // "1.5E3" stores 5. The sub-type set next marks a double whose address leads to
        // characters, not to a binary value.
        node->descriptor.scale = static_cast<int8_t>(text->length & 0xFF);
        node->descriptor.sub_type = kDoubleTextSubType;
        node->descriptor.address = reinterpret_cast<uint8_t*>(text->text);
        break;
    case SqlConstantKind::date:
        convert_date_time(node, text, DT_DATE, sizeof(QEL_DATE));
        break;
    case SqlConstantKind::time:
        convert_date_time(node, text, DT_TIME, sizeof(QEL_TIME));
        break;
    case SqlConstantKind::timestamp:
        convert_date_time(node, text, DT_TIMESTAMP, sizeof(QEL_TIMESTAMP));
        break;
    case SqlConstantKind::bigint:
        accumulate_bigint(node, text);
        break;
    default:
        // The descriptor points straight at the text's bytes, so the text must live as long as the
        // node.
        node->set_string(0, text);
        node->descriptor.dtype = DT_CHAR;
        node->descriptor.length = length_of(text);
        node->descriptor.sub_type = kAttachmentCharset;
        node->descriptor.address = reinterpret_cast<uint8_t*>(text->text);
        break;
    }
    return node;
}

// Builds the same node as the string kind of NODE_make_constant but with the character set chosen
// by the caller. The text must not be null, because its length and address are read here.
SqlNode* NODE_make_text_constant(SqlString* text, int16_t charset) {
    SqlNode* node = NODE_new(SqlNodeKind::node_constant, 1);
    node->set_string(0, text);
    node->descriptor.dtype = DT_CHAR;
    node->descriptor.length = length_of(text);
    node->descriptor.sub_type = charset;
    node->descriptor.address = reinterpret_cast<uint8_t*>(text->text);
    return node;
}

SqlNode* NODE_join_integer_constants(SqlNode* first, SqlNode* second) {
    auto value_of = [](const SqlNode* node) -> int64_t {
        if (!node || node->kind != SqlNodeKind::node_constant || node->descriptor.dtype != DT_INTEGER)
            DSQL_error_internal("joining constants that are not integers");
        return static_cast<int32_t>(node->children()[0].integer);
    };
    // Both values are read before the operands are released, and the new node is made only
    // afterwards. Adding in 64 bits keeps the sum itself from overflowing; 3 and 4 give 6. The
    // caller must not use either operand again.
    const int64_t value = value_of(first) + value_of(second) - 1;
    BlockPool::release(first);
    BlockPool::release(second);
    return NODE_make_integer_constant(static_cast<int32_t>(value));
}

void NODE_describe_field(ValueDescriptor* descriptor, const SqlField* field) {
    *descriptor = ValueDescriptor{};
    descriptor->dtype = static_cast<uint8_t>(field->dtype);
    descriptor->scale = static_cast<int8_t>(field->scale);
    descriptor->length = field->length;
    descriptor->sub_type = field->sub_type;
    if (field->flags & SQL_FIELD_NULLABLE)
        descriptor->flags |= SQL_DESC_NULLABLE;
    // Relies on the text types being numbered without a gap between DT_CHAR and DT_VARCHAR.
    // Collation 1 with character set 4 packs to 1 * 256 + 4 = 260, replacing the plain sub-type
    // copied above.
    if (field->dtype >= DT_CHAR && field->dtype <= DT_VARCHAR) {
        descriptor->sub_type = static_cast<int16_t>(field->collation_id * 256 + field->charset_id);
    } else if (field->dtype == DT_BLOB) {
        descriptor->scale = static_cast<int8_t>(field->charset_id);
    }
}

void NODE_type_field(SqlField* field, const ValueDescriptor& type) {
    field->dtype = type.dtype;
    field->length = type.length;
    field->scale = type.scale;
    field->sub_type = type.sub_type;
    if (type.dtype >= DT_CHAR && type.dtype <= DT_VARCHAR) {
        // A text descriptor's sub-type is collation * 256 + character set.
        field->sub_type = 0;
        // Undoes the packing of NODE_describe_field: 260 gives character set 4 from the low byte
        // and collation 1 from the high byte. A change to either function's layout needs the same
        // change in the other.
        field->charset_id = static_cast<int16_t>(type.sub_type & 0xFF);
        field->collation_id = static_cast<int16_t>(type.sub_type >> 8);
    }
}

SqlNode* NODE_make_field_ref(void* context, bool context_nullable, SqlField* field, SqlNode* subscripts) {
    SqlNode* node = NODE_new(SqlNodeKind::node_field, 3);
    node->set_record(0, context);
    node->set_field(1, field);
    node->set_node(2, subscripts);
    // Dimensions decide first, so subscripts on a field that is not an array do not alter its
    // descriptor. For a subscripted array the field's description is the base and just the type
    // and length are replaced by the element's; scale and sub-type stay the field's.
    if (field->dimensions == 0) {
        NODE_describe_field(&node->descriptor, field);
    } else if (subscripts) {
        NODE_describe_field(&node->descriptor, field);
        node->descriptor.dtype = static_cast<uint8_t>(field->element_dtype);
        node->descriptor.length = field->element_length;
    } else {
        node->descriptor.dtype = DT_ARRAY;
        node->descriptor.length = 8;
        node->descriptor.scale = static_cast<int8_t>(field->scale);
        node->descriptor.sub_type = field->sub_type;
    }
    // NODE_describe_field may already have set the flag, so it is cleared and worked out again for
    // all three cases, this time counting the context too.
    node->descriptor.flags &= static_cast<uint16_t>(~SQL_DESC_NULLABLE);
    if ((field->flags & SQL_FIELD_NULLABLE) || context_nullable)
        node->descriptor.flags |= SQL_DESC_NULLABLE;
    return node;
}

// The record and the node are two separate pool blocks, joined by the record slot. A null field is
// allowed and leaves the descriptor empty.
SqlNode* NODE_new_variable(SqlField* field, SqlString* name, int16_t n1, int16_t n2, int16_t n3, int16_t n4) {
    auto* variable = static_cast<SqlVariable*>(ALLD_allocate_zeroed(sizeof(SqlVariable), kSqlBlockVariable));
    variable->field = field;
    variable->name = name;
    variable->numbers[0] = n1;
    variable->numbers[1] = n2;
    variable->numbers[2] = n3;
    variable->numbers[3] = n4;
    SqlNode* node = NODE_new(SqlNodeKind::node_variable, 1);
    node->set_record(0, variable);
    if (field)
        NODE_describe_field(&node->descriptor, field);
    return node;
}

namespace {

// Puts the parameter on two lists: at the head of one, which the index search walks, and at the
// tail of the other, which keeps creation order. Finding the tail walks the whole chain, so the
// cost grows with the message's parameters.
SqlParameter* new_parameter(SqlMessage* message) {
    auto* parameter = static_cast<SqlParameter*>(ALLD_allocate_zeroed(sizeof(SqlParameter), kSqlBlockParameter));
    parameter->message = message;
    parameter->next = message->parameters;
    message->parameters = parameter;
    if (!message->first) {
        message->first = parameter;
    } else {
        SqlParameter* last = message->first;
        while (last->next_ordered)
            last = last->next_ordered;
        last->next_ordered = parameter;
    }
    // Numbers count every parameter, null indicators included, whereas the index is given to
    // described ones alone.
    parameter->number = message->parameter_count++;
    return parameter;
}

}  // namespace

SqlParameter* MESSAGE_add_parameter(SqlMessage* message, bool described, bool with_null_indicator, uint16_t index) {
    const bool old_ordering = CONF_read_old_parameter_ordering();
    // An index above the highest one given out cannot be a repeat, so the search is skipped.
    // Finding a match returns at once, without a new parameter or a new indicator.
    if (described && index && index <= message->index_count && !old_ordering) {
        for (SqlParameter* parameter = message->parameters; parameter; parameter = parameter->next) {
            if (parameter->index == index)
                return parameter;
        }
    }
    SqlParameter* parameter = new_parameter(message);
    if (described) {
        if (old_ordering || index == 0) {
            parameter->index = ++message->index_count;
        } else {
            // Indexes may arrive out of order. If 3 comes first, the count becomes 3; a later 2
            // passes the test above, is not found, and makes a new parameter while the count stays
            // 3.
            parameter->index = index;
            if (index > message->index_count)
                message->index_count = index;
        }
    }
    if (with_null_indicator) {
        // Created right after its parameter, the indicator takes the next number: parameter 4 has
        // indicator 5. Its own index stays 0 from the zeroed allocation.
        SqlParameter* indicator = new_parameter(message);
        indicator->internal.dtype = DT_SMALLINT;
        indicator->internal.length = 2;
        indicator->internal.scale = 0;
        parameter->null_indicator = indicator;
    }
    return parameter;
}

}  // namespace Kolvane
