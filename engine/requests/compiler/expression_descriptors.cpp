// expression_descriptors.cpp: descriptors of compiled expressions: the
// arithmetic of both versions (with their product tables), date arithmetic,
// text lengths, totals and averages, and the values the tree holds.
#include "engine/requests/compiler/expression_descriptors.h"

#include <algorithm>
#include <array>

#include "engine/data/values/numbers.h"
#include "engine/requests/metadata/metadata_cache.h"
#include "engine/shared/base/engine_errors.h"
#include "engine/storage/blobs/array_description.h"

namespace Kolvane {

namespace {

// ---- types ----

constexpr int kTypeCodes = kHighestDataType + 1;

// "Numeric" in these rules: any type code above the text types.
constexpr bool numeric(int dtype) { return dtype > DT_VARCHAR; }
constexpr bool text(int dtype) { return dtype >= DT_CHAR && dtype <= DT_VARCHAR; }
constexpr bool date(int dtype) { return dtype >= DT_DATE && dtype <= DT_TIMESTAMP; }
constexpr bool short_exact(int dtype) { return dtype == DT_SMALLINT || dtype == DT_INTEGER; }
constexpr bool exact(int dtype) { return short_exact(dtype) || dtype == DT_BIGINT; }
// BYTE to D_FLOAT, and BIGINT.
constexpr bool plain_number(int dtype) { return (dtype >= DT_BYTE && dtype <= DT_D_FLOAT) || dtype == DT_BIGINT; }
// Sums rank BIGINT as DOUBLE when they pick the larger type.
constexpr int sum_rank(int dtype) { return dtype == DT_BIGINT ? DT_DOUBLE : dtype; }

// ---- the product tables ----

// Marks a pair the tables do not support.
constexpr uint8_t kUnsupported = 0xFF;

// The unused codes, QUAD, the date types, BLOB and ARRAY.
constexpr bool refused_in_products(int dtype) {
    return (dtype >= DT_4 && dtype <= DT_BYTE) || dtype == DT_QUAD || (dtype >= DT_DATE && dtype <= DT_ARRAY);
}

// The result type of a multiplication (version 4) or of a multiplication
// or division (version 5) of the two types.
constexpr uint8_t product_type(int a, int b, bool version5) {
    // The refusal comes before the untyped test, so an untyped value multiplied by a DATE is
    // unsupported, while the same value multiplied by an INTEGER stays untyped.
    if (refused_in_products(a) || refused_in_products(b))
        return kUnsupported;
    // What is left: type 0, text, SMALLINT, INTEGER, FLOAT, DOUBLE, D_FLOAT, BIGINT.
    if (a == DT_NULL || b == DT_NULL)
        return DT_NULL;
    // SMALLINT times INTEGER, for example, is BIGINT in version 5 and INTEGER in version 4.
    if (short_exact(a) && short_exact(b))
        return version5 ? DT_BIGINT : DT_INTEGER;
    if ((short_exact(a) && text(b)) || (text(a) && short_exact(b)))
        return version5 ? DT_DOUBLE : DT_INTEGER;
    // Pairs of short types have returned above, so at least one side is BIGINT here; version 4 has
    // no exact result for it and goes to DOUBLE.
    if ((a == DT_BIGINT && exact(b)) || (exact(a) && b == DT_BIGINT))
        return version5 ? DT_BIGINT : DT_DOUBLE;
    if (a == DT_D_FLOAT || b == DT_D_FLOAT)
        return DT_D_FLOAT;
    // What reaches this point is text with text, text with BIGINT, and FLOAT or DOUBLE with a
    // partner that is neither untyped nor D_FLOAT.
    return DT_DOUBLE;
}

using ProductTable = std::array<std::array<uint8_t, kTypeCodes>, kTypeCodes>;

// Fills a square over the type codes 0 to kHighestDataType, so a lookup needs no rule of its own
// once both codes are known to be in range.
constexpr ProductTable make_product_table(bool version5) {
    ProductTable table{};
    for (int a = 0; a < kTypeCodes; ++a)
        for (int b = 0; b < kTypeCodes; ++b)
            table[static_cast<size_t>(a)][static_cast<size_t>(b)] = product_type(a, b, version5);
    return table;
}

// Both tables are constants computed by the compiler from product_type; a changed rule there needs
// no other edit here.
constexpr ProductTable kProducts4 = make_product_table(false);
constexpr ProductTable kProducts5 = make_product_table(true);

// A code beyond the table gets the same answer as a refused pair, so callers have a single case to
// handle.
uint8_t product_of(const ProductTable& table, int a, int b) {
    if (a >= kTypeCodes || b >= kTypeCodes)
        return kUnsupported;
    return table[static_cast<size_t>(a)][static_cast<size_t>(b)];
}

// ---- results and errors ----

void set(ValueDescriptor* d, uint8_t dtype, uint16_t length, int scale = 0, int sub_type = 0) {
    *d = ValueDescriptor{};
    d->dtype = dtype;
    d->length = length;
    d->scale = static_cast<int8_t>(scale);
    d->sub_type = static_cast<int16_t>(sub_type);
}

void unknown(ValueDescriptor* d) { *d = ValueDescriptor{}; }

// The flag is set only through this function. Version-4 quotients and averages and the date
// differences also give DOUBLE, but they call set directly and leave the flag alone.
void double_result(TreeNode* node, ValueDescriptor* d) {
    set(d, DT_DOUBLE, 8);
    node->flags |= kNodeDoubleArithmetic;
}

// An exact result of arithmetic or of a total: the scale goes on the node.
void exact_result(TreeNode* node, ValueDescriptor* d, uint8_t dtype, int scale, int sub_type = 0) {
    // Must run before the scale is narrowed: two factors of scale -100 add up to -200, which as a
    // signed byte would turn into 56.
    if (scale < INT8_MIN || scale > INT8_MAX)
        ERRS_post_error(qel_imp_exc);
    set(d, dtype, CONV_fixed_length_of_type(dtype), scale, sub_type);
    // The byte is unsigned, so a scale of -4 is kept as 252, and CMP_node_scale casts it back to
    // -4.
    node->compiler_flags = static_cast<uint8_t>(static_cast<int8_t>(scale));
}

// The switches below rely on noreturn: a case that ends in one of these four helpers has no break
// and must not run into the next case.
[[noreturn]] void not_supported() { ERRS_post_error(qel_datype_notsup); }
[[noreturn]] void no_date_arithmetic() { ERRS_post_error(qel_expression_eval_err); }
[[noreturn]] void too_long() { ERRS_post_error(qel_imp_exc, {STATUS_ARG_CODE, qel_blktoobig}); }
// The mark is set before the error is raised, so the node carries it although no descriptor is
// produced.
[[noreturn]] void quad_arithmetic(TreeNode* node) {
    node->flags |= kNodeQuadArithmetic;
    ERRS_raise_message(kQuadArithmeticMessage);
}

// A text length counted in full width; longer than a descriptor holds is
// refused.
uint16_t checked_text_length(uint32_t length) {
    // Callers add in 32 bits before they come here, so the test sees the true sum: 40000 + 30000
    // is 70000 and refused, where 16 bits would have shown 4464.
    if (length > kLongestText)
        too_long();
    return static_cast<uint16_t>(length);
}

// The descriptor a node holds in its slots from slot on (literals,
// declarations).
ValueDescriptor held_descriptor(const TreeNode* node, int slot) {
    // Returns a copy, so a caller can clear its address and leave the descriptor in the tree as it
    // was.
    return *node->descriptor(slot);
}

// ---- the describer ----

class Describer {
public:
    // Walks an expression tree recursively: describe picks the rule by node kind, and the rules
    // come back through operand for their children. The object holds no result between nodes; what
    // it learns goes into the caller's descriptor and onto the nodes.
    Describer(EngineContext* context, ParseScratch* scratch) : context_(context), scratch_(scratch) {}

    void describe(TreeNode* node, ValueDescriptor* d);

private:
    // Describes the child in full, so the child is marked for the evaluator and its errors come
    // out here, even where the caller then uses only its type.
    ValueDescriptor operand(TreeNode* node) {
        ValueDescriptor d;
        describe(node, &d);
        return d;
    }

    void sum4(TreeNode* node, ValueDescriptor* d);
    void sum5(TreeNode* node, ValueDescriptor* d);
    void date_arithmetic(TreeNode* node, const ValueDescriptor& d1, const ValueDescriptor& d2, bool version5,
                         ValueDescriptor* d);
    void product(TreeNode* node, const ProductTable& table, ValueDescriptor* d);
    void quotient4(TreeNode* node, ValueDescriptor* d);
    void concatenation(TreeNode* node, ValueDescriptor* d);
    void substring(TreeNode* node, ValueDescriptor* d);
    void cast(TreeNode* node, ValueDescriptor* d);
    void field(TreeNode* node, ValueDescriptor* d);
    void array_element(TreeNode* node, ValueDescriptor* d);
    void function(TreeNode* node, ValueDescriptor* d);
    bool aggregate(TreeNode* node, ValueDescriptor* d);
    bool held_value(TreeNode* node, ValueDescriptor* d);

    EngineContext* context_;
    // May be null: field then posts an error, array_element finds no field block and raises its
    // message, and function answers untyped.
    ParseScratch* scratch_;
};

// node_add, node_subtract: version 4.
void Describer::sum4(TreeNode* node, ValueDescriptor* d) {
    const ValueDescriptor d1 = operand(node->node(0));
    const ValueDescriptor d2 = operand(node->node(1));
    // The higher type code picks the case below. BIGINT ranks as DOUBLE, so version 4 adds BIGINT
    // and INTEGER in double precision.
    int dtype = std::max(sum_rank(d1.dtype), sum_rank(d2.dtype));
    // CHAR beside SMALLINT would otherwise follow the SMALLINT case and come out exact; this sends
    // it to DOUBLE. Date types lie above the limit and keep their own case.
    if ((d1.dtype == DT_CHAR || d2.dtype == DT_CHAR) && dtype < DT_D_FLOAT)
        dtype = DT_DOUBLE;
    switch (dtype) {
    case DT_NULL:
        return unknown(d);
    case DT_SMALLINT:
        // The smaller scale keeps the most decimals: -2 with -1 gives -2. SMALLINT also wins over
        // an untyped or VARCHAR partner, and the scale is then 0.
        return exact_result(node, d, DT_INTEGER,
                            numeric(d1.dtype) && numeric(d2.dtype) ? std::min(d1.scale, d2.scale) : 0);
    case DT_QUAD:
        quad_arithmetic(node);
    case DT_DATE:
    case DT_TIME:
    case DT_TIMESTAMP:
        return date_arithmetic(node, d1, d2, false, d);
    case DT_CHAR:
    case DT_CSTRING:
    case DT_VARCHAR:
    case DT_INTEGER:
    case DT_FLOAT:
    case DT_DOUBLE:
        return double_result(node, d);
    default:
        not_supported();
    }
}

// node_add2, node_subtract2: version 5.
void Describer::sum5(TreeNode* node, ValueDescriptor* d) {
    const ValueDescriptor d1 = operand(node->node(0));
    const ValueDescriptor d2 = operand(node->node(1));
    // INTEGER of scale -2 plus BIGINT of scale -4 gives BIGINT of scale -4. This test has to come
    // first, because BIGINT is also a plain number and the next one would turn such sums into
    // DOUBLE.
    if (exact(d1.dtype) && exact(d2.dtype))
        return exact_result(node, d, DT_BIGINT, std::min(d1.scale, d2.scale), std::max(d1.sub_type, d2.sub_type));
    if (plain_number(d1.dtype) && plain_number(d2.dtype))
        return double_result(node, d);
    // Pairs of plain numbers have returned by now, so the cases below deal with text, untyped
    // values, dates and QUAD.
    switch (std::max(sum_rank(d1.dtype), sum_rank(d2.dtype))) {
    case DT_NULL:
        return unknown(d);
    case DT_CHAR:
    case DT_CSTRING:
    case DT_VARCHAR:
    case DT_FLOAT:
    case DT_DOUBLE:
        return double_result(node, d);
    case DT_SMALLINT:
    case DT_INTEGER:
        // The exact partner of a text is summed in double precision; of an
        // untyped value, the type stays open.
        if (text(d1.dtype) || text(d2.dtype))
            return double_result(node, d);
        if (d1.dtype == DT_NULL || d2.dtype == DT_NULL)
            return unknown(d);
        not_supported();
    case DT_QUAD:
        quad_arithmetic(node);
    case DT_DATE:
    case DT_TIME:
    case DT_TIMESTAMP:
        return date_arithmetic(node, d1, d2, true, d);
    default:
        not_supported();
    }
}

// A sum or difference whose larger type is a date type.
void Describer::date_arithmetic(TreeNode* node, const ValueDescriptor& d1, const ValueDescriptor& d2, bool version5,
                                ValueDescriptor* d) {
    // Set before the operands are checked, so a node whose result stays untyped is marked as well.
    node->flags |= kNodeDateArithmetic;
    const bool subtract = node->kind == node_subtract || node->kind == node_subtract2;
    const int t1 = d1.dtype;
    const int t2 = d2.dtype;
    // Must precede the offset test: version 5 accepts any value that is not a date as an offset,
    // and DATE plus an untyped value would come out as DATE.
    if (t1 == DT_NULL || t2 == DT_NULL)
        return unknown(d);
    // A date moved by a number (version 5: by any value that is not a date).
    auto offset = [&](int t) { return !date(t) && (version5 || numeric(t)); };
    // DATE + 5 and 5 + DATE are both DATE, and DATE - 5 is DATE, but 5 - DATE is refused because
    // only the left side of a subtraction can be the date that is moved.
    if (offset(t1) || offset(t2)) {
        if (subtract && !date(t1))
            no_date_arithmetic();
        const uint8_t dtype = static_cast<uint8_t>(date(t1) ? t1 : t2);
        return set(d, dtype, CONV_fixed_length_of_type(dtype));
    }
    // Two dates, or (version 4) a date and a text.
    const bool with_text = text(t1) || text(t2);
    // Only version 4 gets here with a text, since version 5 took it as an offset above. The text
    // may stand beside a TIMESTAMP, not beside a DATE or TIME.
    if (with_text && (t1 == DT_DATE || t1 == DT_TIME || t2 == DT_DATE || t2 == DT_TIME))
        no_date_arithmetic();
    if (!subtract) {
        // DATE and TIME join into a TIMESTAMP in either order. Every other sum that gets this far
        // is refused, including version 4's TIMESTAMP plus text.
        if ((t1 == DT_DATE && t2 == DT_TIME) || (t1 == DT_TIME && t2 == DT_DATE))
            return set(d, DT_TIMESTAMP, 8);
        no_date_arithmetic();
    }
    if (with_text)
        return set(d, DT_DOUBLE, 8);
    // From here both operands are dates and the node subtracts. The exact results also leave their
    // scale on the node.
    if (t1 == DT_DATE && t2 == DT_DATE)
        return exact_result(node, d, DT_INTEGER, 0);
    // With scale -4, a difference of 1.5 seconds is held as 15000.
    if (t1 == DT_TIME && t2 == DT_TIME)
        return exact_result(node, d, DT_INTEGER, -4);  // seconds in ten-thousandths
    // A TIMESTAMP may be paired with a TIMESTAMP or, in either order, a DATE. TIME with DATE or
    // with TIMESTAMP falls through to the error.
    if ((t1 == DT_TIMESTAMP && (t2 == DT_TIMESTAMP || t2 == DT_DATE)) || (t1 == DT_DATE && t2 == DT_TIMESTAMP))
        return set(d, DT_DOUBLE, 8);
    no_date_arithmetic();
}

// node_multiply (version 4), node_multiply2, node_divide2.
void Describer::product(TreeNode* node, const ProductTable& table, ValueDescriptor* d) {
    const ValueDescriptor d1 = operand(node->node(0));
    const ValueDescriptor d2 = operand(node->node(1));
    // Scales are added for division as well as multiplication: -2 and -1 give -3 for both. A text
    // or untyped operand counts as 0, and exact_result refuses a sum that leaves the signed byte.
    const int scale = (numeric(d1.dtype) ? d1.scale : 0) + (numeric(d2.dtype) ? d2.scale : 0);
    switch (product_of(table, d1.dtype, d2.dtype)) {
    case DT_NULL:
        return unknown(d);
    case DT_DOUBLE:
        return double_result(node, d);
    case DT_INTEGER:
        return exact_result(node, d, DT_INTEGER, scale);
    case DT_BIGINT:
        return exact_result(node, d, DT_BIGINT, scale, std::max(d1.sub_type, d2.sub_type));
    default:
        not_supported();
    }
}

// node_divide: version 4 divides in double precision.
void Describer::quotient4(TreeNode* node, ValueDescriptor* d) {
    // The result is DOUBLE whatever the operands are, yet both are described, so that they are
    // marked and types that cannot be divided are refused. Untyped values and text pass.
    for (int i = 0; i < 2; ++i) {
        const int t = operand(node->node(i)).dtype;
        if (!(t <= DT_VARCHAR || plain_number(t)))
            not_supported();
    }
    set(d, DT_DOUBLE, 8);
}

// Operands that are not text count with the length CONV_text_length gives for them. The first
// operand alone decides the character set; if it is not text the result is ASCII, even when the
// second has another set.
void Describer::concatenation(TreeNode* node, ValueDescriptor* d) {
    const ValueDescriptor d1 = operand(node->node(0));
    const ValueDescriptor d2 = operand(node->node(1));
    const uint16_t length = checked_text_length(uint32_t{CONV_text_length(d1)} + uint32_t{CONV_text_length(d2)});
    set(d, DT_CHAR, length, 0, text(d1.dtype) ? CONV_text_type_charset(d1.sub_type) : CS_ASCII);
}

// A substring of a text is the text's type; of a blob, VARCHAR of the
// length asked.  The bounds are read only where the tree holds their value
// (literals); other bounds are known when the request runs, so the result
// gives room for the longest piece.
void Describer::substring(TreeNode* node, ValueDescriptor* d) {
    const ValueDescriptor value = operand(node->node(0));
    // A piece is never longer than its text, so the operand's own length is room enough. The
    // bounds are not described on this path.
    if (value.dtype != DT_BLOB) {
        *d = value;
        return;
    }
    // A blob's scale byte holds its character set. The cast keeps numbers above 127 positive: 200,
    // stored as -56, is read as 200 again.
    const int charset = static_cast<uint8_t>(value.scale);
    const ValueDescriptor start = operand(node->node(1));
    const ValueDescriptor length = operand(node->node(2));
    // A null bound makes the result null, and the length of 2 covers just the count bytes of an
    // empty VARCHAR.
    if ((start.flags | length.flags) & DESC_NULL) {
        set(d, DT_VARCHAR, 2, 0, charset);
        // Has to follow set, which clears the whole descriptor, flags included.
        d->flags = DESC_NULL;
        return;
    }
    auto literal = [](const TreeNode* bound) { return bound && bound->kind == node_literal; };
    // Stands when the length is not a literal. With the two count bytes added below, the largest
    // result is 32767 bytes.
    int32_t count = kLongestBlobSubstring;
    if (literal(node->node(1)) && CONV_as_long(held_descriptor(node->node(1), 0), 0) < 0)
        too_long();
    if (literal(node->node(2))) {
        // A literal length of 10 gives a VARCHAR of 12 bytes. The range test keeps the later
        // narrowing to 16 bits from losing anything.
        count = CONV_as_long(held_descriptor(node->node(2), 0), 0);
        if (count < 0 || count > kLongestBlobSubstring)
            too_long();
    }
    set(d, DT_VARCHAR, static_cast<uint16_t>(count + 2), 0, charset);
}

// The target type; a text target without a length of its own takes the
// operand's text length.
void Describer::cast(TreeNode* node, ValueDescriptor* d) {
    // The target type is the first field of a small format held in slot 1; without a usable one
    // the result stays untyped.
    const auto* format = static_cast<const RecordFormat*>(node->object(1));
    if (!format || !format->count || !format->fields)
        return unknown(d);
    *d = format->fields[0];
    d->address = nullptr;
    // A VARCHAR's length includes its two count bytes, so 2 or less means that no text length was
    // given.
    const bool open_length = (d->dtype == DT_CHAR && d->length == 0) || (d->dtype == DT_CSTRING && d->length == 0) ||
                             (d->dtype == DT_VARCHAR && d->length <= 2);
    // With a length of its own the target is complete, and the operand is not described in this
    // call.
    if (!open_length)
        return;
    // CSTRING needs a byte for its terminator and VARCHAR two for its count: a CHAR operand of 10
    // bytes gives 11 or 12.
    const uint32_t extra = d->dtype == DT_CSTRING ? 1 : d->dtype == DT_VARCHAR ? 2 : 0;
    d->length = checked_text_length(uint32_t{CONV_text_length(operand(node->node(0)))} + extra);
}

// A field of a stream's record format.  A stream that has no format yet
// (an aggregate or union asked about its own fields before its format is
// built) is refused as a request error here rather than left to the
// format lookup's bugcheck.
void Describer::field(TreeNode* node, ValueDescriptor* d) {
    // Both numbers are read in full width and tested before any cast; a negative stream cast to 32
    // bits would become a huge slot number.
    const intptr_t stream = node->number(0);
    const intptr_t id = node->number(1);
    if (!scratch_ || stream < 0 || stream >= kBlrMaxStreams)
        ERRS_post_error(qel_stream_not_defined);
    const ScratchSlot* slot = CMP_stream_slot(context_, scratch_, static_cast<uint32_t>(stream));
    if (!slot->format && !slot->relation && !(slot->procedure && slot->procedure->output_format))
        ERRS_post_error(qel_stream_not_defined);
    const RecordFormat* format = CMP_stream_format(context_, scratch_, static_cast<uint32_t>(stream));
    // A field number outside the format is not an error: with count 3, ids 0 to 2 are described
    // and 3 gives an untyped result.
    if (!format || !format->fields || id < 0 || id >= format->count)
        return unknown(d);
    *d = format->fields[id];
    d->address = nullptr;
}

// An element of an array field: the element type of its description.
void Describer::array_element(TreeNode* node, ValueDescriptor* d) {
    // Goes to the relation's field block instead of the record format, because the element type
    // stands in the field's array description. Each test that fails leaves block null, so all
    // failures meet in the one message below.
    const TreeNode* array = node->node(0);
    const FieldBlock* block = nullptr;
    if (scratch_ && array && array->kind == node_field && array->number(0) >= 0 && array->number(0) < kBlrMaxStreams &&
        array->number(1) >= 0 && array->number(1) <= UINT16_MAX) {
        RelationBlock* relation =
            CMP_stream_slot(context_, scratch_, static_cast<uint32_t>(array->number(0)))->relation;
        // Loading comes before the field lookup that depends on it; without a resolver the
        // relation is used as it stands.
        if (relation && scratch_->resolver)
            scratch_->resolver->load_relation(context_, relation);
        if (relation)
            block = META_field_of_relation(relation, static_cast<uint16_t>(array->number(1)));
    }
    if (!block || !block->array)
        ERRS_raise_message(kNotAnArrayMessage);
    // The first dimension's entry supplies the element type, however many dimensions the array
    // has.
    const auto* description = static_cast<const ArrayDescription*>(block->array);
    *d = CONV_descriptor_from_stored(description->dimension[0].descriptor, nullptr);
    d->address = nullptr;
}

void Describer::function(TreeNode* node, ValueDescriptor* d) {
    // When the resolver answers false, the descriptor is reset, so nothing it may have written is
    // kept.
    const void* function = node->object(1);
    if (!function || !scratch_ || !scratch_->resolver || !scratch_->resolver->function_result(context_, function, d))
        return unknown(d);
    d->address = nullptr;
}

// Totals and averages of both versions.  -> false for another kind.
bool Describer::aggregate(TreeNode* node, ValueDescriptor* d) {
    // These four kinds keep their value in slot 1, the node_agg kinds in slot 0.
    const bool statistical = node->kind == node_average || node->kind == node_average2 || node->kind == node_total ||
                             node->kind == node_total2;
    switch (node->kind) {
    case node_average:
    case node_agg_average:
    case node_agg_average_distinct: {
        // Only the type matters, since version 4 averages are DOUBLE; text is refused here
        // although the totals below accept it.
        const int t = operand(node->node(statistical ? 1 : 0)).dtype;
        if (t != DT_NULL && !plain_number(t))
            not_supported();
        set(d, DT_DOUBLE, 8);
        return true;
    }
    case node_average2:
    case node_agg_average2:
    case node_agg_average_distinct2: {
        // An exact value keeps its scale: the average of INTEGER values of scale -2 is BIGINT of
        // scale -2, with no further decimals.
        const ValueDescriptor value = operand(node->node(statistical ? 1 : 0));
        if (value.dtype == DT_NULL)
            unknown(d);
        else if (exact(value.dtype))
            exact_result(node, d, DT_BIGINT, value.scale);
        else if (plain_number(value.dtype))
            double_result(node, d);
        else
            not_supported();
        return true;
    }
    case node_total:
    case node_agg_total:
    case node_agg_total_distinct:
    case node_total2:
    case node_agg_total2:
    case node_agg_total_distinct2: {
        const bool version5 = node->kind == node_total2 || node->kind == node_agg_total2 ||
                              node->kind == node_agg_total_distinct2;
        const ValueDescriptor value = operand(node->node(statistical ? 1 : 0));
        const int t = value.dtype;
        // Version 5 totals each exact type as BIGINT. Version 4 keeps only SMALLINT exact, as
        // INTEGER, and totals INTEGER and BIGINT in double precision.
        if (t == DT_NULL)
            unknown(d);
        else if (t == DT_QUAD)
            quad_arithmetic(node);
        else if (version5 ? exact(t) : t == DT_SMALLINT)
            exact_result(node, d, version5 ? DT_BIGINT : DT_INTEGER, value.scale);
        else if (text(t) || t == DT_FLOAT || t == DT_DOUBLE || (!version5 && (t == DT_INTEGER || t == DT_BIGINT)))
            double_result(node, d);
        else
            not_supported();
        return true;
    }
    default:
        return false;
    }
}

// Values whose descriptor the tree holds.  -> false for another kind.
bool Describer::held_value(TreeNode* node, ValueDescriptor* d) {
    const RecordFormat* format = nullptr;
    intptr_t number = 0;
    switch (node->kind) {
    case node_literal:
        *d = held_descriptor(node, 0);
        d->address = nullptr;
        return true;
    case node_variable:
        // The type comes from the declaration node in slot 1, which holds it from its own slot 1
        // on; a variable without a declaration is untyped.
        if (node->node(1))
            *d = held_descriptor(node->node(1), 1);
        else
            unknown(d);
        d->address = nullptr;
        return true;
    case node_parameter:
        // The node in slot 2 carries the format and slot 3 the field's number in it. If either is
        // missing or out of range, the parameter is untyped.
        if (node->node(2))
            format = static_cast<const RecordFormat*>(node->node(2)->object(1));
        number = node->number(3);
        if (format && format->fields && number >= 0 && number < format->count)
            *d = format->fields[number];
        else
            unknown(d);
        d->address = nullptr;
        return true;
    default:
        return false;
    }
}

void Describer::describe(TreeNode* node, ValueDescriptor* d) {
    if (!node)
        return unknown(d);
    // Both helpers return false without touching the descriptor when the kind is not theirs; the
    // kinds they take never reach the switch.
    if (aggregate(node, d) || held_value(node, d))
        return;
    switch (node->kind) {
    case node_add:
    case node_subtract:
        return sum4(node, d);
    case node_add2:
    case node_subtract2:
        return sum5(node, d);
    case node_multiply:
        return product(node, kProducts4, d);
    case node_multiply2:
    case node_divide2:
        return product(node, kProducts5, d);
    case node_divide:
        return quotient4(node, d);
    case node_negate:
        // The flags are copied after this call because describing the operand is what sets them.
        // The date mark and the scale byte are not passed up.
        describe(node->node(0), d);
        if (node->node(0))
            node->flags |= node->node(0)->flags & (kNodeQuadArithmetic | kNodeDoubleArithmetic);
        return;
    case node_concatenate:
        return concatenation(node, d);
    case node_substring:
        return substring(node, d);
    // Text keeps its descriptor, as upper-casing is given no extra room; other values become CHAR
    // of their text length.
    case node_upcase: {
        const ValueDescriptor value = operand(node->node(0));
        if (text(value.dtype))
            *d = value;
        else
            set(d, DT_CHAR, CONV_text_length(value), 0, CS_ASCII);
        return;
    }
    case node_cast:
        return cast(node, d);
    case node_count:
    case node_agg_count:
    case node_agg_count2:
    case node_agg_count_distinct:
    case node_gen_id:
    case node_prot_mask:
    case node_lock_state:
    case node_null:
    case node_internal_info:
        return set(d, DT_INTEGER, 4);
    case node_gen_id2:
        return set(d, DT_BIGINT, 8);
    case node_dbkey:
        return set(d, DT_CHAR, 8, 0, CS_OCTETS);
    case node_record_version:
        return set(d, DT_CHAR, 4, 0, CS_OCTETS);
    case node_user_name:
    case node_current_role:
        return set(d, DT_CHAR, 31, 0, CS_UNICODE_FSS);
    case node_current_date:
        return set(d, DT_DATE, 4);
    case node_current_time:
        return set(d, DT_TIME, 4);
    case node_current_timestamp:
        return set(d, DT_TIMESTAMP, 8);
    // Slot 1 holds the part asked for. Seconds carry four decimals, so 12.5 is 125000; the scale
    // goes into the descriptor only, not onto the node.
    case node_extract:
        if (node->number(1) == kExtractSecond)
            return set(d, DT_INTEGER, 4, -4);
        return set(d, DT_SMALLINT, 2);
    // Slot 1 alone decides the type. The other slots are not described here, so this call neither
    // checks nor marks them.
    case node_maximum:
    case node_minimum:
    case node_from:
    case node_value_if:
        return describe(node->node(1), d);
    case node_agg_max:
    case node_agg_min:
        return describe(node->node(0), d);
    case node_field:
        return field(node, d);
    case node_index:
        return array_element(node, d);
    case node_function:
        return function(node, d);
    default:
        not_supported();
    }
}

}  // namespace

// A describer is made for each call. Describing a node again adds to its flags without clearing
// any, and writes the scale of an exact result anew.
void CMP_get_descriptor(EngineContext* context, ParseScratch* scratch, TreeNode* node, ValueDescriptor* descriptor) {
    Describer(context, scratch).describe(node, descriptor);
}

}  // namespace Kolvane
