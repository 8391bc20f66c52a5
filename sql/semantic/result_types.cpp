// result_types.cpp: result descriptors of expression nodes by dialect:
// the multiplication tables, the addition and date rules, the common type
// of a list of branches.
#include "sql/semantic/result_types.h"

#include <algorithm>
#include <cstdint>

#include "common/errors/status_vector.h"
#include "engine/data/values/data_types.h"
#include "qvapi.h"
#include "sql/base/node_make.h"
#include "sql/base/nodes.h"
#include "sql/base/records.h"
#include "sql/base/sql_errors.h"
#include "sql/semantic/catalog.h"
#include "sql/semantic/query_context.h"

namespace Kolvane {

namespace {

// The longest length a descriptor holds: a text length summed past it is
// refused, never wrapped.
constexpr uint32_t kLongestDescriptorLength = 0xFFFF;
// Two more bytes for the VARCHAR give at most 32767, so the length still fits a signed 16-bit
// number.
constexpr uint16_t kLongestSubstring = 32765;
constexpr int64_t kExtractSecond = 5;
constexpr uint8_t kNoResult = 127;  // a multiplication table's "no result"

bool is_text(int dtype) { return dtype >= DT_CHAR && dtype <= DT_VARCHAR; }
bool is_exact(int dtype) { return dtype == DT_SMALLINT || dtype == DT_INTEGER || dtype == DT_BIGINT; }
// The range tests here and in is_text and is_numeric rely on the order of the DT_ codes; a type
// code placed inside a range joins that class.
bool is_date_time(int dtype) { return dtype >= DT_DATE && dtype <= DT_TIMESTAMP; }
bool is_numeric(int dtype) { return (dtype >= DT_BYTE && dtype <= DT_D_FLOAT) || dtype == DT_BIGINT; }
bool is_approximate(int dtype) { return dtype == DT_FLOAT || dtype == DT_DOUBLE; }
bool is_nullable(const ValueDescriptor& d) { return (d.flags & SQL_DESC_NULLABLE) != 0; }
// BIGINT counted as DOUBLE when the higher of two codes decides.
int rank(int dtype) { return dtype == DT_BIGINT ? DT_DOUBLE : dtype; }

// Callers write no return after this or the two helpers below, so control must not come back from
// any of them.
[[noreturn]] void no_blob_array() { DSQL_post_sql_error(-607, qel_dsql_no_blob_array); }
[[noreturn]] void not_supported() { DSQL_post_error(qel_expression_eval_err); }

[[noreturn]] void length_limit(const char* what) {
    DSQL_post_sql_error(
        -204, qel_dsql_datatype_err,
        {STATUS_ARG_CODE, qel_imp_exc, STATUS_ARG_CODE, qel_field_name, STATUS_ARG_STRING, STATUS_word(what)});
}

// Clears the whole descriptor first, so nothing of an earlier result survives. Scale and sub-type
// are narrowed by casts without a check; callers check lengths that can grow before they come
// here.
void set(ValueDescriptor* d, int dtype, uint16_t length, int scale, int sub_type, bool nullable) {
    *d = ValueDescriptor{};
    d->dtype = static_cast<uint8_t>(dtype);
    d->length = length;
    d->scale = static_cast<int8_t>(scale);
    d->sub_type = static_cast<int16_t>(sub_type);
    d->flags = nullable ? SQL_DESC_NULLABLE : 0;
}

void set_fixed(ValueDescriptor* d, int dtype, int scale, bool nullable) {
    set(d, dtype, CONV_fixed_length_of_type(dtype), scale, 0, nullable);
}

// An index past the end gives null rather than an error, so an optional operand can be looked for
// without testing the count first.
SqlNode* child(SqlNode* node, size_t index) {
    return index < node->count ? node->children()[index].as_node() : nullptr;
}

// A missing operand gives a value-initialised descriptor, because NODE_describe raises an internal
// error on null. The copy is local, so callers may overwrite their output while still reading the
// operand.
ValueDescriptor describe_child(SqlNode* node, size_t index) {
    ValueDescriptor d{};
    if (SqlNode* operand = child(node, index))
        NODE_describe(&d, operand);
    return d;
}

// Text counts as scale 0 in arithmetic: a text operand with a number of scale -2 gives -2 when
// multiplied and min(0, -2) = -2 when added.
int text_scale(const ValueDescriptor& d) { return is_text(d.dtype) ? 0 : d.scale; }

// The multiplication tables over the operand classes.
uint8_t multiply_result(int left, int right, bool dialect3) {
    auto open_ok = [](int t) { return is_text(t) || is_exact(t) || is_approximate(t); };
    auto plain = [&](int t) { return is_text(t) || is_exact(t) || is_approximate(t) || t == DT_D_FLOAT; };
    // An untyped operand gives DT_NULL only beside another untyped one or a class open_ok takes.
    // DT_D_FLOAT is not among these, so that pair gives kNoResult.
    if (left == DT_NULL || right == DT_NULL) {
        const int other = left == DT_NULL ? right : left;
        return other == DT_NULL || open_ok(other) ? uint8_t{DT_NULL} : kNoResult;
    }
    if (!plain(left) || !plain(right))
        return kNoResult;
    // Tested before the dialect, so DT_D_FLOAT beside any class that plain accepts gives
    // DT_D_FLOAT in both tables.
    if (left == DT_D_FLOAT || right == DT_D_FLOAT)
        return DT_D_FLOAT;
    if (dialect3)
        return is_exact(left) && is_exact(right) ? DT_BIGINT : DT_DOUBLE;
    // BIGINT is not small, so in dialect 1 BIGINT times INTEGER is DOUBLE. Text is small but needs
    // a SMALLINT or INTEGER beside it: text times INTEGER is INTEGER, text times text is DOUBLE.
    auto small = [](int t) { return t == DT_SMALLINT || t == DT_INTEGER || is_text(t); };
    const bool one_exact = (left == DT_SMALLINT || left == DT_INTEGER) || (right == DT_SMALLINT || right == DT_INTEGER);
    return small(left) && small(right) && one_exact ? DT_INTEGER : DT_DOUBLE;
}

// Serves multiplication in both dialects and dialect 3 division. Scales add up, so operands of
// scale -2 and -3 give an exact result of scale -5; a DOUBLE result has scale 0.
void multiply(ValueDescriptor* d, SqlNode* node, bool dialect3) {
    const ValueDescriptor l = describe_child(node, 0);
    const ValueDescriptor r = describe_child(node, 1);
    const bool nullable = is_nullable(l) || is_nullable(r);
    const uint8_t result = multiply_result(l.dtype, r.dtype, dialect3);
    const int scale = text_scale(l) + text_scale(r);
    if (dialect3) {
        if (result == DT_DOUBLE)
            return set_fixed(d, DT_DOUBLE, 0, nullable);
        // DT_NULL ends here too: in dialect 3 an untyped operand is refused with the same error as
        // a blob.
        if (result != DT_BIGINT)
            no_blob_array();
        // Describing a node also marks it: the flag is set on the node itself, not in the
        // descriptor, and only for the BIGINT result.
        node->flags |= SQLNODE_DIALECT3;
        return set_fixed(d, DT_BIGINT, scale, nullable);
    }
    if (result == DT_NULL)
        no_blob_array();
    if (result == DT_INTEGER)
        return set_fixed(d, DT_INTEGER, scale, nullable);
    if (result == DT_DOUBLE)
        return set_fixed(d, DT_DOUBLE, 0, nullable);
    not_supported();
}

// Both operands date-time (or text) in dialect 1.
void date_rules1(ValueDescriptor* d, const ValueDescriptor& l, const ValueDescriptor& r, bool subtract, bool nullable) {
    // add1 calls this only when the higher type code is a date-time one. It has already refused
    // text beside DATE or TIME, so text arrives here only with TIMESTAMP.
    const bool l_dt = is_date_time(l.dtype);
    const bool r_dt = is_date_time(r.dtype);
    if ((l_dt || is_text(l.dtype)) && (r_dt || is_text(r.dtype))) {
        // DATE - DATE is an INTEGER, TIME - TIME an INTEGER of scale -4, and TIMESTAMP - TIMESTAMP
        // or TIMESTAMP with DATE a DOUBLE. TIME with DATE or TIMESTAMP has no difference and is
        // refused.
        if (subtract && l_dt && r_dt) {
            if (l.dtype == r.dtype) {
                if (l.dtype == DT_DATE)
                    return set_fixed(d, DT_INTEGER, 0, nullable);
                if (l.dtype == DT_TIME)
                    return set_fixed(d, DT_INTEGER, -4, nullable);
                return set_fixed(d, DT_DOUBLE, 0, nullable);
            }
            if ((l.dtype == DT_TIMESTAMP && r.dtype == DT_DATE) || (l.dtype == DT_DATE && r.dtype == DT_TIMESTAMP))
                return set_fixed(d, DT_DOUBLE, 0, nullable);
            not_supported();
        }
        // One side is text here, since two date-time operands have returned or been refused above.
        if (subtract)
            return set_fixed(d, DT_DOUBLE, 0, nullable);
        // The only sum of two date-time values with a meaning is DATE with TIME, in either order.
        // TIMESTAMP plus text falls through to the error.
        if ((l.dtype == DT_TIME && r.dtype == DT_DATE) || (l.dtype == DT_DATE && r.dtype == DT_TIME))
            return set_fixed(d, DT_TIMESTAMP, 0, nullable);
        not_supported();
    }
    // One operand is a number.
    if (!subtract || l_dt)
        return set_fixed(d, l_dt ? l.dtype : r.dtype, 0, nullable);
    // Reached only for a subtraction whose left side is not a date-time: 5 + DATE is a DATE, but 5
    // - DATE is refused.
    not_supported();
}

// Dialect 1 decides by the higher of the two type codes, so the tests below depend on both the
// order of the codes and their own order.
void add1(ValueDescriptor* d, SqlNode* node, bool subtract) {
    const ValueDescriptor l = describe_child(node, 0);
    const ValueDescriptor r = describe_child(node, 1);
    const bool nullable = is_nullable(l) || is_nullable(r);
    const int m = std::max(rank(l.dtype), rank(r.dtype));
    if (m == DT_BLOB || m == DT_ARRAY)
        no_blob_array();
    // BIGINT ranks as DOUBLE, so BIGINT + INTEGER is DOUBLE in this dialect. Two text operands
    // also give DOUBLE, because a text code is the higher one only when no number is present.
    if (is_text(m) || m == DT_FLOAT || m == DT_DOUBLE)
        return set_fixed(d, DT_DOUBLE, 0, nullable);
    if ((m == DT_DATE || m == DT_TIME) && (is_text(l.dtype) || is_text(r.dtype)))
        not_supported();
    if (is_date_time(m))
        return date_rules1(d, l, r, subtract, nullable);
    // The finer scale wins: scales -2 and -4 give an INTEGER of scale -4, so no decimal digits of
    // either operand are lost.
    set_fixed(d, DT_INTEGER, std::min(text_scale(l), text_scale(r)), nullable);
}

// Dialect 3, at least one operand date-time.
void date_rules3(ValueDescriptor* d, SqlNode* node, const ValueDescriptor& l, const ValueDescriptor& r, bool subtract,
                 bool nullable) {
    // An untyped operand passes this test as if it were a date-time, but then matches none of the
    // pairs below. DATE plus an untyped operand is therefore refused, while DATE plus INTEGER is a
    // DATE.
    auto dt_or_open = [](int t) { return is_date_time(t) || t == DT_NULL; };
    if (!dt_or_open(l.dtype) || !dt_or_open(r.dtype)) {
        const bool l_dt = is_date_time(l.dtype);
        if (!subtract || l_dt)
            return set_fixed(d, l_dt ? l.dtype : r.dtype, 0, nullable);
        not_supported();
    }
    // Differences involving a TIMESTAMP are exact here, BIGINT of scale -9, where date_rules1
    // gives DOUBLE. The node must carry the dialect 3 flag along with that type.
    auto big = [&](int scale) {
        node->flags |= SQLNODE_DIALECT3;
        set_fixed(d, DT_BIGINT, scale, nullable);
    };
    if (subtract) {
        if (l.dtype == r.dtype) {
            if (l.dtype == DT_DATE)
                return set_fixed(d, DT_INTEGER, 0, nullable);
            if (l.dtype == DT_TIME)
                return set_fixed(d, DT_INTEGER, -4, nullable);
            if (l.dtype == DT_TIMESTAMP)
                return big(-9);
        }
        if ((l.dtype == DT_TIMESTAMP && r.dtype == DT_DATE) || (l.dtype == DT_DATE && r.dtype == DT_TIMESTAMP))
            return big(-9);
        not_supported();
    }
    if ((l.dtype == DT_TIME && r.dtype == DT_DATE) || (l.dtype == DT_DATE && r.dtype == DT_TIME))
        return set_fixed(d, DT_TIMESTAMP, 0, nullable);
    not_supported();
}

// Tests operand classes one by one instead of relying on the higher code alone. Blobs and arrays
// come first so that they get their own error, even beside text.
void add3(ValueDescriptor* d, SqlNode* node, bool subtract) {
    const ValueDescriptor l = describe_child(node, 0);
    const ValueDescriptor r = describe_child(node, 1);
    const bool nullable = is_nullable(l) || is_nullable(r);
    auto lob = [](int t) { return t == DT_BLOB || t == DT_ARRAY; };
    if (lob(l.dtype) || lob(r.dtype))
        no_blob_array();
    // Text is not converted to a number in dialect 3 addition, unlike in add1, where text +
    // INTEGER gives an INTEGER.
    if (is_text(l.dtype) || is_text(r.dtype))
        not_supported();
    // Exact operands widen to BIGINT whatever their size: SMALLINT + SMALLINT is already BIGINT,
    // with the finer of the two scales.
    if (is_exact(l.dtype) && is_exact(r.dtype)) {
        node->flags |= SQLNODE_DIALECT3;
        return set_fixed(d, DT_BIGINT, std::min(l.scale, r.scale), nullable);
    }
    if (is_numeric(l.dtype) && is_numeric(r.dtype))
        return set_fixed(d, DT_DOUBLE, 0, nullable);
    // What is left has an operand that is neither numeric nor text. With an untyped one, FLOAT,
    // DOUBLE or BIGINT gives DOUBLE, but INTEGER matches neither test below and is refused.
    const int m = std::max(rank(l.dtype), rank(r.dtype));
    if (m == DT_FLOAT || m == DT_DOUBLE)
        return set_fixed(d, DT_DOUBLE, 0, nullable);
    if (is_date_time(m))
        return date_rules3(d, node, l, r, subtract, nullable);
    not_supported();
}

// The result takes its sub-type from the left operand when that is text, else CS_ASCII; the right
// operand's sub-type is not looked at.
void concatenate(ValueDescriptor* d, SqlNode* node) {
    const ValueDescriptor l = describe_child(node, 0);
    const ValueDescriptor r = describe_child(node, 1);
    // Summed in 32 bits so that the limit test sees the true value: 40000 + 30000 is 70000 and is
    // refused, where 16 bits would wrap to 4464.
    const uint32_t sum = uint32_t{CONV_text_length(l)} + uint32_t{CONV_text_length(r)};
    if (sum > kLongestDescriptorLength)
        length_limit("concatenation");
    // The two extra bytes are those a VARCHAR length carries: two CHAR(10) operands give 22. Sums
    // that pass the test above are still held to kSqlMaxTextLength.
    const uint32_t length = std::min<uint32_t>(sum + 2, kSqlMaxTextLength);
    set(d, DT_VARCHAR, static_cast<uint16_t>(length), 0, is_text(l.dtype) ? l.sub_type : CS_ASCII,
        is_nullable(l) || is_nullable(r));
}

// A text value keeps its full type and length; start and length are not read, so taking 5
// characters of a CHAR(100) is still described as CHAR(100). Nullability comes from the value
// alone.
void substring(ValueDescriptor* d, SqlNode* node) {
    const ValueDescriptor value = describe_child(node, 0);
    const bool nullable = is_nullable(value);
    if (is_text(value.dtype)) {
        *d = value;
        return;
    }
    if (value.dtype == DT_BLOB) {
        SqlNode* length = child(node, 2);
        // Only an integer constant is read. A length that is an expression or a parameter leaves
        // 0, and the result is then a VARCHAR of length 2.
        int64_t wanted = 0;
        if (length && length->kind == SqlNodeKind::node_constant && length->count &&
            length->children()[0].type == SqlChildType::integer)
            wanted = length->children()[0].integer;
        if (wanted < 0 || wanted > kLongestSubstring)
            length_limit("substring()");
        // For a blob the scale field is passed on as the sub-type of the resulting text. A
        // constant length of 10 gives a descriptor length of 12.
        return set(d, DT_VARCHAR, static_cast<uint16_t>(wanted + 2), 0, value.scale, nullable);
    }
    set(d, DT_VARCHAR, static_cast<uint16_t>(CONV_text_length(value) + 2), 0, CS_ASCII, nullable);
}

// Text keeps its type and length; other types are sized by their text form plus the two VARCHAR
// bytes.
void upper(ValueDescriptor* d, SqlNode* node) {
    const ValueDescriptor value = describe_child(node, 0);
    if (is_text(value.dtype)) {
        *d = value;
        return;
    }
    set(d, DT_VARCHAR, static_cast<uint16_t>(CONV_text_length(value) + 2), 0, CS_ASCII, is_nullable(value));
}

void dbkey(ValueDescriptor* d, SqlNode* node) {
    SqlNode* ref = child(node, 0);
    const SqlQueryContext* context = nullptr;
    if (ref && ref->kind == SqlNodeKind::node_context_ref && ref->count &&
        ref->children()[0].type == SqlChildType::record)
        context = static_cast<const SqlQueryContext*>(ref->children()[0].record);
    // A stream over a procedure, or an aggregate or union level, has no relation and so no key to
    // describe. The length comes from the catalogue record and can differ between relations.
    if (!context || !context->relation)
        DSQL_post_sql_error(-607, qel_dsql_dbkey_from_non_table);
    set(d, DT_CHAR, static_cast<uint16_t>(context->relation->dbkey_length), 0, CS_OCTETS, false);
}

// The type comes from the catalogue record, not from the arguments, and is nullable whatever they
// are. For a text result the sub-type slot holds the character set.
void function_call(ValueDescriptor* d, SqlNode* node) {
    const SqlChild& slot = node->children()[0];
    if (slot.type != SqlChildType::record)
        not_supported();
    const auto* function = static_cast<const SqlFunction*>(slot.record);
    const bool text = is_text(function->return_dtype);
    set(d, function->return_dtype, function->return_length, function->return_scale,
        text ? function->return_charset : function->return_sub_type, true);
}

// NODE_describe sends only the six aggregate kinds listed in its switch, which is why default can
// stand for node_sum2 alone.
void aggregate(ValueDescriptor* d, SqlNode* node) {
    const ValueDescriptor value = describe_child(node, 0);
    switch (node->kind) {
    case SqlNodeKind::node_avg:
        if (!is_numeric(value.dtype))
            not_supported();
        *d = value;
        break;
    case SqlNodeKind::node_max:
    case SqlNodeKind::node_min:
        *d = value;
        break;
    case SqlNodeKind::node_sum:
        *d = value;
        // The sum of a SMALLINT widens to INTEGER with its scale kept, and that of a BIGINT
        // becomes DOUBLE of scale 0. Other types keep the operand's descriptor.
        if (value.dtype == DT_SMALLINT)
            set_fixed(d, DT_INTEGER, value.scale, true);
        else if (value.dtype == DT_BIGINT)
            set_fixed(d, DT_DOUBLE, 0, true);
        break;
    case SqlNodeKind::node_avg2:
        // The average of an exact value stays exact in dialect 3: an INTEGER of scale -2 gives
        // BIGINT of scale -2.
        if (is_exact(value.dtype)) {
            node->flags |= SQLNODE_DIALECT3;
            set_fixed(d, DT_BIGINT, value.scale, true);
        } else if (value.dtype == DT_BYTE || value.dtype == DT_QUAD || is_approximate(value.dtype) ||
                   value.dtype == DT_D_FLOAT) {
            set_fixed(d, DT_DOUBLE, 0, true);
        } else {
            not_supported();
        }
        break;
    default:  // node_sum2
        if (is_exact(value.dtype)) {
            node->flags |= SQLNODE_DIALECT3;
            set_fixed(d, DT_BIGINT, value.scale, true);
        } else {
            set_fixed(d, DT_DOUBLE, 0, true);
        }
        break;
    }
    // Set for every kind, even over a NOT NULL operand, because an aggregate over no rows is NULL.
    d->flags |= SQL_DESC_NULLABLE;
}

// The kinds whose result follows from one operand or none.
bool describe_simple(ValueDescriptor* d, SqlNode* node) {
    // Returns false without touching the descriptor, so NODE_describe can go on to its own switch.
    switch (node->kind) {
    case SqlNodeKind::node_via:
        *d = describe_child(node, 1);
        // Nullable even when the described value is not.
        d->flags |= SQL_DESC_NULLABLE;
        return true;
    case SqlNodeKind::node_alias:
        *d = describe_child(node, 0);
        return true;
    case SqlNodeKind::node_user_name:
    case SqlNodeKind::node_current_role:
        set(d, DT_VARCHAR, 33, 0, CS_ATTACHMENT, false);
        return true;
    // A literal NULL is described as a CHAR of length 1, not as DT_NULL. NODE_describe_list must
    // therefore skip it by its kind.
    case SqlNodeKind::node_null:
        set(d, DT_CHAR, 1, 0, 0, true);
        return true;
    case SqlNodeKind::node_count:
    case SqlNodeKind::node_context_variable:
        set_fixed(d, DT_INTEGER, 0, false);
        return true;
    case SqlNodeKind::node_current_time:
        set_fixed(d, DT_TIME, 0, false);
        return true;
    case SqlNodeKind::node_current_date:
        set_fixed(d, DT_DATE, 0, false);
        return true;
    case SqlNodeKind::node_current_timestamp:
        set_fixed(d, DT_TIMESTAMP, 0, false);
        return true;
    case SqlNodeKind::node_first_skip:
        // The node's own type is still DT_NULL here, and its scale field only carries a choice: 2
        // gives BIGINT, 1 gives INTEGER.
        set_fixed(d, node->descriptor.scale > 1 ? DT_BIGINT : DT_INTEGER, 0, false);
        return true;
    case SqlNodeKind::node_gen_id:
        set_fixed(d, DT_INTEGER, 0, is_nullable(describe_child(node, 1)));
        return true;
    case SqlNodeKind::node_gen_id2:
        set_fixed(d, DT_BIGINT, 0, is_nullable(describe_child(node, 1)));
        node->flags |= SQLNODE_DIALECT3;
        return true;
    case SqlNodeKind::node_extract: {
        const bool nullable = is_nullable(describe_child(node, 1));
        const SqlChild& part = node->children()[0];
        // Seconds carry a fraction of four digits, so 12.3456 is held as 123456 with scale -4. The
        // other parts are whole SMALLINT numbers.
        if (part.type == SqlChildType::integer && part.integer == kExtractSecond)
            set_fixed(d, DT_INTEGER, -4, nullable);
        else
            set_fixed(d, DT_SMALLINT, 0, nullable);
        return true;
    }
    default:
        return false;
    }
}

}  // namespace

// Works down the tree through describe_child, writing to the caller's descriptor and not storing
// it in the node. Only the node's flags may change.
void NODE_describe(ValueDescriptor* descriptor, SqlNode* node) {
    if (!node)
        DSQL_error_internal("describe of an empty expression");
    // A node that already has a type is taken as it stands: its operands are not visited, and no
    // dialect 3 flag is set on this path.
    if (node->descriptor.dtype != DT_NULL) {
        *descriptor = node->descriptor;
        return;
    }
    if (describe_simple(descriptor, node))
        return;
    switch (node->kind) {
    case SqlNodeKind::node_field:
        // There is no break, so this call must not return, or a column without a type would be
        // read as a map reference.
        DSQL_post_sql_error(-203, qel_dsql_field_ref);
    case SqlNodeKind::node_map_ref: {
        const SqlChild& slot = node->children()[1];
        if (slot.type != SqlChildType::record)
            DSQL_error_internal("map reference without its entry");
        // The type of a mapped column is that of the expression behind its map entry, described
        // afresh on each call unless that expression carries a type.
        NODE_describe(descriptor, static_cast<SqlMapEntry*>(slot.record)->expression);
        return;
    }
    case SqlNodeKind::node_add:
    case SqlNodeKind::node_subtract:
        return add1(descriptor, node, node->kind == SqlNodeKind::node_subtract);
    case SqlNodeKind::node_add2:
    case SqlNodeKind::node_subtract2:
        return add3(descriptor, node, node->kind == SqlNodeKind::node_subtract2);
    case SqlNodeKind::node_multiply:
        return multiply(descriptor, node, false);
    case SqlNodeKind::node_multiply2:
    case SqlNodeKind::node_divide2:
        return multiply(descriptor, node, true);
    case SqlNodeKind::node_divide: {
        const ValueDescriptor l = describe_child(node, 0);
        const ValueDescriptor r = describe_child(node, 1);
        // Only the higher code has to be numeric: text / INTEGER gives DOUBLE, while text / text
        // and DATE / INTEGER are refused.
        if (!is_numeric(std::max(rank(l.dtype), rank(r.dtype))))
            no_blob_array();
        return set_fixed(descriptor, DT_DOUBLE, 0, is_nullable(l) || is_nullable(r));
    }
    case SqlNodeKind::node_negate: {
        const ValueDescriptor value = describe_child(node, 0);
        if (!is_numeric(value.dtype))
            no_blob_array();
        *descriptor = value;
        return;
    }
    case SqlNodeKind::node_concatenate:
        return concatenate(descriptor, node);
    case SqlNodeKind::node_substring:
        return substring(descriptor, node);
    case SqlNodeKind::node_upper:
        return upper(descriptor, node);
    case SqlNodeKind::node_dbkey:
        return dbkey(descriptor, node);
    case SqlNodeKind::node_function_call:
        return function_call(descriptor, node);
    case SqlNodeKind::node_cast: {
        const SqlChild& type = node->children()[0];
        if (type.type != SqlChildType::field)
            DSQL_error_internal("cast without its target field");
        const bool nullable = is_nullable(describe_child(node, 1));
        NODE_describe_field(descriptor, type.field);
        // Must follow NODE_describe_field: it replaces whatever flags the target field gave, so
        // that nullability comes from the value being cast.
        descriptor->flags = nullable ? SQL_DESC_NULLABLE : 0;
        return;
    }
    case SqlNodeKind::node_avg:
    case SqlNodeKind::node_max:
    case SqlNodeKind::node_min:
    case SqlNodeKind::node_sum:
    case SqlNodeKind::node_avg2:
    case SqlNodeKind::node_sum2:
        return aggregate(descriptor, node);
    // The three kinds keep their list of result branches at different child positions: 1, 2 and 0.
    case SqlNodeKind::node_searched_case:
        return NODE_describe_list(descriptor, child(node, 1));
    case SqlNodeKind::node_simple_case:
        return NODE_describe_list(descriptor, child(node, 2));
    case SqlNodeKind::node_coalesce:
        return NODE_describe_list(descriptor, child(node, 0));
    case SqlNodeKind::node_parameter:
        // Nothing is written, so the caller's descriptor keeps what it held. Callers in this code
        // that may meet a parameter start from a cleared one.
        return;
    default:
        *descriptor = node->descriptor;
        return;
    }
}

namespace {

// What the elements of a list have in common, gathered in one walk.
struct ListSummary {
    bool any_described = false;
    bool any_text = false;
    int16_t text_sub_type = 0;
    bool any_varchar = false;
    uint32_t text_length = 0;
    bool all_exact = true;
    int exact_type = DT_NULL;
    uint16_t exact_length = 0;
    int exact_scale = 0;
    bool any_approximate = false;
    bool all_date_time = true;
    bool date_time_mix = false;  // DATE with TIME: shown as text
    int date_time_type = DT_NULL;
    // The first described element, used whole when no common type is found.
    ValueDescriptor first{};
};

void gather(ListSummary& s, const ValueDescriptor& d) {
    if (!s.any_described) {
        s.first = d;
        // Starting from the first scale rather than 0 matters for positive scales: 1 and 2 must
        // give 1, but a minimum begun at 0 would stay 0.
        s.exact_scale = d.scale;
    }
    s.any_described = true;
    if (is_text(d.dtype)) {
        // The first text element in list order decides the sub-type of a text result; later ones
        // do not change it.
        if (!s.any_text)
            s.text_sub_type = d.sub_type;
        s.any_text = true;
        s.any_varchar = s.any_varchar || d.dtype == DT_VARCHAR;
    }
    // Measured for numbers and dates too, since they must fit as text if another branch turns out
    // to be text.
    s.text_length = std::max<uint32_t>(s.text_length, CONV_text_length(d));
    if (is_exact(d.dtype)) {
        // Type and length are raised separately, which yields a matching pair only while a higher
        // exact code also means a longer value. SMALLINT with BIGINT gives BIGINT and its length.
        s.exact_type = std::max<int>(s.exact_type, d.dtype);
        s.exact_length = std::max(s.exact_length, d.length);
        s.exact_scale = std::min<int>(s.exact_scale, d.scale);
    } else {
        s.all_exact = false;
    }
    s.any_approximate = s.any_approximate || is_approximate(d.dtype);
    if (is_date_time(d.dtype)) {
        // TIMESTAMP absorbs DATE and TIME in any order. DATE, TIME, TIMESTAMP sets the mix mark at
        // the second element and still ends as TIMESTAMP, so the mark must be read together with
        // the type.
        if (s.date_time_type == DT_NULL || d.dtype == DT_TIMESTAMP || s.date_time_type == DT_TIMESTAMP)
            s.date_time_type = s.date_time_type == DT_TIMESTAMP ? int{DT_TIMESTAMP} : int{d.dtype};
        else if (s.date_time_type != d.dtype)
            s.date_time_mix = true;
    } else {
        s.all_date_time = false;
    }
}

}  // namespace

void NODE_describe_list(ValueDescriptor* descriptor, SqlNode* list) {
    ListSummary s;
    if (list) {
        for (const SqlChild& slot : list->slots()) {
            SqlNode* element = slot.as_node();
            // A literal NULL would otherwise turn a list of numbers into text, and a parameter has
            // no type of its own to offer.
            if (!element || element->kind == SqlNodeKind::node_null || element->kind == SqlNodeKind::node_parameter)
                continue;
            ValueDescriptor d{};
            NODE_describe(&d, element);
            if (d.dtype == DT_NULL)
                continue;
            gather(s, d);
        }
    }
    // Reached for a null or empty list and for one of nothing but NULLs and parameters: no branch
    // gives a type to take.
    if (!s.any_described)
        DSQL_post_sql_error(-804, qel_dsql_datatype_err);
    // DATE with TIME (no TIMESTAMP) has no common date-time type: as text.
    const bool mix = s.all_date_time && s.date_time_mix && s.date_time_type != DT_TIMESTAMP;
    // The order of these tests is the precedence: one text branch makes the whole result text,
    // even beside numbers or dates.
    if (s.any_text || mix) {
        const bool varying = s.any_varchar || mix;
        // CHAR(5) with VARCHAR(10) gives a VARCHAR of length 12; CHAR(5) with CHAR(3) stays a CHAR
        // of length 5.
        const uint32_t length = s.text_length + (varying ? 2 : 0);
        if (length > kLongestDescriptorLength)
            length_limit("CASE");
        set(descriptor, varying ? DT_VARCHAR : DT_CHAR, static_cast<uint16_t>(length), 0,
            s.any_text ? s.text_sub_type : CS_ASCII, true);
    } else if (s.all_exact) {
        set(descriptor, s.exact_type, s.exact_length, s.exact_scale, 1, true);
    } else if (s.any_approximate) {
        // One FLOAT or DOUBLE branch is enough: INTEGER with FLOAT gives DOUBLE of scale 0.
        set_fixed(descriptor, DT_DOUBLE, 0, true);
    } else if (s.all_date_time) {
        set_fixed(descriptor, s.date_time_type, 0, true);
    } else {
        *descriptor = s.first;
    }
    // Needed for the fallback above, which copies the flags of the first element; the other
    // results are already nullable.
    descriptor->flags |= SQL_DESC_NULLABLE;
}

}  // namespace Kolvane
