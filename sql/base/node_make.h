// node_make.h: making syntax tree nodes, constants, field references and
// variables in the context's default pool, and adding parameters to a
// statement's messages.
#pragma once

// Every record is allocated zeroed in the current SqlContext's default pool
// (the statement being prepared).  A kind and child count that
// node_kinds.def does not allow is an internal error, never a node.

#include <cstdint>

#include "engine/data/values/value_descriptor.h"
#include "sql/base/nodes.h"
#include "sql/base/sql_pools.h"

namespace Kolvane {

struct SqlField;
struct SqlMessage;
struct SqlParameter;
struct SqlString;

// The constant kinds of NODE_make_constant.
enum class SqlConstantKind : int32_t {
    string = 0,
    integer = 1,
    double_text = 2,  // a float literal, kept as its text until BLR generation
    date = 3,
    time = 4,
    timestamp = 5,
    bigint = 6,  // a 64-bit or scaled literal's digits
};

// The variable record a node_variable holds (block type 18).
struct SqlVariable {
    SqlField* field;
    SqlString* name;
    int16_t numbers[4];  // kept for the semantic pass and BLR generation
};

// A node of the kind with count empty children.  A shape node_kinds.def
// refuses: internal error "node kind %d with %d children".
SqlNode* NODE_new(SqlNodeKind kind, uint16_t count);

// A node of the kind with count empty children at the line and column of
// the node at (none when at is null).
SqlNode* NODE_new_at(SqlNodeKind kind, uint16_t count, const SqlNode* at);

// A node of node's kind and child count with its descriptor, line, column
// and flags; its children are empty, for the caller to fill.
SqlNode* NODE_new_like(const SqlNode* node);

// A node_list whose children are the stack's nodes in the order they were
// pushed; the stack is left empty.
SqlNode* NODE_list_from_stack(SqlStack* stack);

// A node_constant of the literal text (string, double, date, time,
// timestamp, bigint kinds).  Dates and times are converted now, their
// failure posted as an SQL error; a text longer than a descriptor's 65,535
// bytes is refused (token_too_long) for the string kind.
SqlNode* NODE_make_constant(SqlString* text, SqlConstantKind kind);

// An integer node_constant: DT_INTEGER, the value in the child slot.
SqlNode* NODE_make_integer_constant(int32_t value);

// A text node_constant in the character set (sub-type).
SqlNode* NODE_make_text_constant(SqlString* text, int16_t charset);

// An integer constant of first + second - 1; both operands are released.
SqlNode* NODE_join_integer_constants(SqlNode* first, SqlNode* second);

// A node_field {context, field, subscripts} with its descriptor: the field's
// own, one element's for an array field with subscripts, DT_ARRAY of 8 bytes
// for an array field without; nullable (flag 4) when the field is or when
// context_nullable (the context's outer-join flag).
inline constexpr uint16_t SQL_DESC_NULLABLE = 4;
SqlNode* NODE_make_field_ref(void* context, bool context_nullable, SqlField* field, SqlNode* subscripts);

// The descriptor of a field: type, scale, length, sub-type (text: collation
// * 256 + character set; BLOB: scale is the character set), nullable.
void NODE_describe_field(ValueDescriptor* descriptor, const SqlField* field);

// Gives the field a descriptor's type, length, scale and sub-type; a text's
// sub-type becomes the field's character set and collation (sub-type 0).
void NODE_type_field(SqlField* field, const ValueDescriptor& type);

// A node_variable holding a variable record of the field, name and numbers,
// its descriptor the field's.
SqlNode* NODE_new_variable(SqlField* field, SqlString* name, int16_t n1, int16_t n2, int16_t n3, int16_t n4);

// Adds a parameter to the message.  A described parameter given an SQLDA
// index the message has already given out is that parameter again (one
// marker used twice) unless OldParameterOrdering is set.  Else a new one,
// numbered with the message's next number, linked newest first and last in
// creation order; a described one gets the index given, or the message's
// next one (count + 1) when none is given or OldParameterOrdering is set.
// with_null_indicator adds an undescribed SMALLINT parameter as its null
// indicator.
SqlParameter* MESSAGE_add_parameter(SqlMessage* message, bool described, bool with_null_indicator, uint16_t index);

}  // namespace Kolvane
