// expression_descriptors_test.cpp: the result descriptor of every kind of
// expression as a table of requests parsed under version 4 and version 5,
// the marks left on arithmetic nodes, and the errors: types that cannot be
// combined, meaningless date arithmetic, texts too long for a descriptor,
// and malformed requests that must not reach a bugcheck.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "engine/data/values/data_types.h"
#include "engine/data/values/stored_descriptor.h"
#include "engine/data/values/value_descriptor.h"
#include "engine/requests/blr/blr_parser.h"
#include "engine/requests/compiler/expression_descriptors.h"
#include "engine/shared/base/engine_errors.h"
#include "engine/shared/objects/metadata_records.h"
#include "engine/storage/blobs/array_description.h"
#include "tests/engine/storage_harness.h"

using namespace Kolvane;

namespace {

using Bytes = std::vector<uint8_t>;

// Field ids of the relation EMP (id 130) and what they are.
enum Field : uint8_t {
    // The enumerators serve as indices into Names::fields_ and as the ids that field() writes into
    // BLR, so their order must match the constructor below. kFieldCount sizes the arrays.
    // kBeyondFormat stays well above it and still fits the one-byte argument of field(); rows
    // labelled "untyped" use it to get an operand without a type.
    kSalary,  // INTEGER scale -2
    kName,    // VARCHAR(20), character set 4 collation 1
    kBorn,    // DATE
    kNotes,   // text BLOB in UNICODE_FSS
    kGrid,    // ARRAY of SMALLINT scale -1
    kBig,     // BIGINT scale -3
    kAmount,  // QUAD
    kRate,    // D_FLOAT
    kPhoto,   // binary BLOB
    kStamp,   // TIMESTAMP
    kFieldCount,
    kBeyondFormat = 40,  // a field id the format does not have
};

// A text sub-type packs two numbers: the character set in the low byte and the collation in the
// next one. Here 4 | (1 << 8) is 260, so an expected descriptor that lost the collation would show
// 4 instead.
constexpr int16_t kNameType = 4 | (1 << 8);

// EMP with its current format and field blocks, function F (returns
// VARCHAR(12) ASCII) and function H (result not known), generator G.
class Names : public BlrNameResolver {
public:
    // The constructor links the members to each other by address: relation_ to format_ and
    // field_pointers_, format_ to fields_, and blocks_[kGrid] to grid_. A copied Names would still
    // point into its source, so the fixture holds one instance in place and hands out its address.
    Names() {
        fields_[kSalary] = CONV_describe(DT_INTEGER, 4, nullptr, -2);
        // The length of a VARCHAR descriptor counts the two bytes in front of the characters, so
        // VARCHAR(20) is 22. The expected lengths in the tables follow the same rule.
        fields_[kName] = CONV_describe_text(DT_VARCHAR, kNameType, 22, nullptr);
        fields_[kBorn] = CONV_describe(DT_DATE, 4, nullptr);
        // For a text blob the scale argument carries the character set and sub-type 1 marks it as
        // text. That is why the "field text BLOB" row expects CS_UNICODE_FSS where other rows have
        // a scale.
        fields_[kNotes] = CONV_describe(DT_BLOB, 8, nullptr, CS_UNICODE_FSS, 1);
        // The field itself is described as an 8-byte ARRAY without an element type. The element,
        // SMALLINT scale -1, is known through grid_, which the array-element row has to reach by
        // way of the field block.
        fields_[kGrid] = CONV_describe(DT_ARRAY, 8, nullptr);
        fields_[kBig] = CONV_describe(DT_BIGINT, 8, nullptr, -3);
        fields_[kAmount] = CONV_describe(DT_QUAD, 8, nullptr);
        fields_[kRate] = CONV_describe(DT_D_FLOAT, 8, nullptr);
        fields_[kPhoto] = CONV_describe(DT_BLOB, 8, nullptr);
        fields_[kStamp] = CONV_describe(DT_TIMESTAMP, 8, nullptr);
        // The addresses become 4, 12, 20 and so on. The added 4 matters for field 0, which would
        // otherwise have a null address and could not show a leak.
        for (int i = 0; i < kFieldCount; ++i) {
            // Record formats keep offsets in the addresses; none may leak out.
            fields_[i].address = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(8 * i + 4));
            field_pointers_[i] = &blocks_[i];
        }
        // The count is what makes id 40 fall outside the format, so it has to stay below
        // kBeyondFormat when fields are added.
        format_.count = kFieldCount;
        format_.fields = fields_;
        relation_.id = 130;
        relation_.name = const_cast<char*>("EMP");
        relation_.name_length = 3;
        relation_.flags = REL_scanned;
        relation_.current_format = &format_;
        relation_.fields = field_pointers_;
        relation_.field_count = kFieldCount;
        grid_.dimensions = 1;
        // The element descriptor is kept in stored form, at offset 0, and attached to the block of
        // kGrid alone. Indexing kName therefore finds no array description and gives the engine
        // message.
        grid_.dimension[0].descriptor = CONV_stored_from_descriptor(CONV_describe(DT_SMALLINT, 2, nullptr, -1), 0);
        blocks_[kGrid].array = &grid_;
        // VARCHAR(12) again needs 2 more bytes, hence 14. The address of this member doubles as
        // the handle of function F.
        function_result_ = CONV_describe_text(DT_VARCHAR, CS_ASCII, 14, nullptr);
    }
    // The method is const but has to return a pointer to a modifiable block, which is why
    // relation_ is declared mutable. Ids other than 130 resolve to null.
    RelationBlock* find_relation_by_id(EngineContext*, uint16_t id) const override {
        return id == 130 ? &relation_ : nullptr;
    }
    // The handle returned is opaque to the parser and comes back later in function_result(). F
    // gives the address of its result descriptor. H gives a non-null pointer that merely differs
    // from it, so H is found while its result type stays unknown. Other names give null, though
    // has_entry is set to true for them too.
    void* find_function(EngineContext*, std::string_view name, bool* has_entry) const override {
        *has_entry = true;
        return name == "F"   ? const_cast<ValueDescriptor*>(&function_result_)
               : name == "H" ? static_cast<void*>(const_cast<char*>("H"))
                             : nullptr;
    }
    // The function is recognised by comparing handles, without looking at what they point to. This
    // matters because the handle of H points to characters and must not be read as a descriptor.
    bool function_result(EngineContext*, const void* function, ValueDescriptor* result) const override {
        if (function != &function_result_)
            return false;
        *result = function_result_;
        result->address = reinterpret_cast<uint8_t*>(1);  // must not leak out
        return true;
    }
    // The generator G has number 3; -1 stands for a name that does not exist. The GEN_ID row
    // depends on G being found while the request is parsed.
    int find_generator(EngineContext*, std::string_view name) const override { return name == "G" ? 3 : -1; }

    ValueDescriptor fields_[kFieldCount];
    FieldBlock blocks_[kFieldCount];
    FieldBlock* field_pointers_[kFieldCount];
    RecordFormat format_;
    mutable RelationBlock relation_;
    ArrayDescription grid_{};
    ValueDescriptor function_result_;
};

// ---- BLR of the expressions ----

Bytes join(std::initializer_list<Bytes> parts) {
    // The parts are appended in the order given, without separators or lengths. Callers must
    // therefore supply the count bytes and words that BLR expects.
    Bytes all;
    for (const Bytes& part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}
// The low byte comes first and bits above the sixteenth are dropped. integer() relies on this when
// it writes word(v) and then word(v >> 16). A length above 65535 would be cut silently: 65536
// would be written as 0.
Bytes word(uint32_t value) { return {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8)}; }
// BLR is written in prefix form, the verb followed by its operands, so nested op() calls yield a
// nested expression without brackets. The overloads differ in the number of operands and do not
// check that the verb takes that many.
Bytes op(uint8_t verb, const Bytes& a) { return join({{verb}, a}); }
Bytes op(uint8_t verb, const Bytes& a, const Bytes& b) { return join({{verb}, a, b}); }
Bytes op(uint8_t verb, const Bytes& a, const Bytes& b, const Bytes& c) { return join({{verb}, a, b, c}); }

// The scale travels as one signed byte, so -1 is written as 0xFF. small(5, -1) stands for 0.5: the
// value 5 with one decimal place.
Bytes small(int16_t value, int8_t scale = 0) {
    return join({{blr_literal, blr_short, static_cast<uint8_t>(scale)}, word(static_cast<uint16_t>(value))});
}
// The conversion to unsigned makes the shift in the last step well defined for negative values:
// integer(-1) is written as four bytes 0xFF, which the substring rows use for a negative bound.
Bytes integer(int32_t value, int8_t scale = 0) {
    const auto v = static_cast<uint32_t>(value);
    return join({{blr_literal, blr_long, static_cast<uint8_t>(scale)}, word(v), word(v >> 16)});
}
// The zero after blr_quad is the scale, and the eight bytes after it hold the value 1, low byte
// first.
Bytes quad() { return {blr_literal, blr_quad, 0, 1, 0, 0, 0, 0, 0, 0, 0}; }
// The four bytes are 1.0 as an IEEE single, 0x3F800000 with the low byte first. Unlike the exact
// literals, this one has no scale byte.
Bytes single() { return {blr_literal, blr_float, 0, 0, 0x80, 0x3F}; }
// A number written as text: exact when it can be ("1.25" is INTEGER scale -2).
Bytes number(const std::string& digits) {
    // The digits follow a two-byte length. Tables that need a true DOUBLE write an exponent, as in
    // "1e3", because text such as "1.5" becomes an exact number and would test a different rule.
    Bytes b = join({{blr_literal, blr_double}, word(static_cast<uint32_t>(digits.size()))});
    b.insert(b.end(), digits.begin(), digits.end());
    return b;
}
Bytes text(const std::string& value, uint16_t charset = CS_ASCII) {
    // The character set precedes the length, both as words. The default set is ASCII, so rows that
    // check whose set a result inherits pass 4 to tell the operands apart.
    Bytes b = join({{blr_literal, blr_text2}, word(charset), word(static_cast<uint32_t>(value.size()))});
    b.insert(b.end(), value.begin(), value.end());
    return b;
}
Bytes date() { return {blr_literal, blr_sql_date, 1, 0, 0, 0}; }
Bytes daytime() { return {blr_literal, blr_sql_time, 1, 0, 0, 0}; }
// Eight bytes follow the verb: the four that date() writes and then the four that daytime()
// writes.
Bytes stamp() { return {blr_literal, blr_timestamp, 1, 0, 0, 0, 1, 0, 0, 0}; }
// Context 0 is the stream that the FOR loop of request() opens over EMP. The id is written as a
// word although the argument is one byte.
Bytes field(uint8_t id) { return join({{blr_fid, 0}, word(id)}); }
// The first byte after the verb is the message number, and request() declares message 0.
// Parameters 0, 1 and 2 are INTEGER scale -2, VARCHAR(10) and TIMESTAMP.
Bytes parameter(uint8_t number) { return join({{blr_parameter, 0}, word(number)}); }
Bytes variable() { return {blr_variable, 0, 0}; }
// Casts to a text type of a length (VARCHAR: its characters), charset 2.
Bytes cast_text(uint8_t type, uint32_t length, const Bytes& value) {
    // The length is written as a word, so 65535 is the longest text a row can ask for directly. A
    // length of 0 asks for the length to be derived from the operand, which lets the table reach
    // sizes above that limit.
    return join({{blr_cast, type}, word(CS_ASCII), word(length), value});
}
Bytes substring(const Bytes& value, const Bytes& start, const Bytes& length) {
    return op(blr_substring, value, start, length);
}
// This selection reads EMP in context 1, because context 0 already belongs to the loop in
// request() around the expression. Values placed after it may still refer to context 0, as the
// rows with field() do.
const Bytes kRse = {blr_rse, 1, blr_rid, 130, 0, 1, blr_end};

// Message 0: INTEGER scale -2, VARCHAR(10) UNICODE_FSS, TIMESTAMP.
// Variable 0: BIGINT scale -3.
Bytes request(int version, const Bytes& expression) {
    // The order of the statements matters: message, declaration and loop become sub-nodes 0, 1 and
    // 2 of the block, and expression_of() takes sub-node 2. A statement added before the loop
    // would shift that path. The scale bytes 0xFE and 0xFD are -2 and -3. The expression is the
    // source of an assignment whose target is variable 0, so the request is complete whatever type
    // the expression has, and the target's type does not enter into the descriptor asked for.
    return join({{static_cast<uint8_t>(version), blr_begin},
                 {blr_message, 0, 3, 0, blr_long, 0xFE, blr_varying2, CS_UNICODE_FSS, 0, 10, 0, blr_timestamp},
                 {blr_declare, 0, 0, blr_int64, 0xFD},
                 {blr_for, blr_rse, 1, blr_rid, 130, 0, 0, blr_end, blr_assignment},
                 expression,
                 {blr_variable, 0, 0, blr_end, blr_eoc}});
}

// ---- outcomes ----

struct Outcome {
    // A non-zero code makes the remaining fields meaningless, and show() then leaves them out. Two
    // outcomes with the same error therefore compare equal whatever else they contain.
    QEL_STATUS error = 0;  // 0: the descriptor below
    uint8_t dtype = 0;
    uint16_t length = 0;
    // For a text blob this holds the character set, as it does in the descriptor itself.
    int scale = 0;
    // For text this is the character set with the collation in the next byte; for blobs it is the
    // blob's sub-type.
    int sub_type = 0;
    uint8_t node_flags = 0;  // kNode*Arithmetic on the node
    uint16_t flags = 0;      // of the descriptor
};
// The descriptor flags are expected to be 0 in every outcome built here. Since show() prints them,
// a flag set by mistake on a result makes the row fail.
Outcome is(uint8_t dtype, uint16_t length, int scale = 0, int sub_type = 0, uint8_t node_flags = 0) {
    return Outcome{0, dtype, length, scale, sub_type, node_flags, 0};
}
// DOUBLE results come in two kinds: those computed by a node marked for double arithmetic, which
// is the default here, and those without the mark. Version-4 division is written dbl(0), and
// version-4 averages are written is(DT_DOUBLE, 8).
Outcome dbl(uint8_t node_flags = kNodeDoubleArithmetic) { return is(DT_DOUBLE, 8, 0, 0, node_flags); }
// The mark is set for the version-4 and version-5 forms alike, and it is expected even where the
// result type is unknown, as in untyped + DATE.
Outcome dated(uint8_t dtype, uint16_t length, int scale = 0) {
    return is(dtype, length, scale, 0, kNodeDateArithmetic);
}
Outcome fails(QEL_STATUS code) { return Outcome{code}; }
// An operand of unknown type makes the result unknown: DT_NULL with length 0 and no arithmetic
// mark. This is a successful answer, not an error.
const Outcome kUnknown = is(DT_NULL, 0);
const Outcome kNotSupported = fails(qel_datype_notsup);
const Outcome kNoDateArithmetic = fails(qel_expression_eval_err);
const Outcome kEngineMessage = fails(qel_random);  // QUAD arithmetic, not an array
// The same code covers other values that do not fit, such as a product whose scale leaves the
// signed byte or a substring with a negative bound.
const Outcome kTooLong = fails(qel_imp_exc);

// The tables compare these strings instead of the structures, so a failing row prints both
// descriptors in full. The conversion through std::to_string also keeps the one-byte fields from
// being printed as characters.
std::string show(const Outcome& o) {
    if (o.error)
        return "error " + std::to_string(o.error);
    return "type " + std::to_string(o.dtype) + " length " + std::to_string(o.length) + " scale " +
           std::to_string(o.scale) + " sub-type " + std::to_string(o.sub_type) + " node flags " +
           std::to_string(o.node_flags) + " flags " + std::to_string(o.flags);
}

class ExpressionDescriptors : public ::testing::Test {
protected:
    // The members are built in the order harness_, names_, blrs_ and destroyed in reverse, so the
    // resolver and the stored BLR exist while the harness and its context do.
    ExpressionDescriptors() : harness_(test::StorageHarness::Options{.create = false, .enter_engine = false}) {}
    EngineContext* context() { return harness_.context(); }

    // Parses the bytes as they are.
    ParseScratch* parse(const Bytes& blr) {
        // The parser is given a pointer into the stored copy, which lives as long as the fixture,
        // so a temporary may be passed in. When blrs_ grows, the inner vectors are moved and their
        // buffers stay where they are; pointers from earlier parses remain valid. Errors are not
        // caught here, so a caller that wants to check the code wraps the call in error_of().
        blrs_.push_back(blr);
        return BLRP_parse_request(context(), blrs_.back().data(), blrs_.back().size(), false, &names_);
    }
    // The descriptor (or the error) of the node; no address ever leaks.
    Outcome describe(ParseScratch* scratch, TreeNode* node) {
        // The address starts out non-null on purpose. If the call left it untouched, or copied one
        // of the addresses planted in Names, the check for null below would fail.
        ValueDescriptor d;
        d.address = reinterpret_cast<uint8_t*>(&d);
        // error_of() turns a raised error into its code, with 0 for success. The descriptor is
        // read only after success, because a failed call may leave it half filled.
        const QEL_STATUS code = harness_.error_of([&] { CMP_get_descriptor(context(), scratch, node, &d); });
        if (code)
            return fails(code);
        EXPECT_EQ(d.address, nullptr);
        // The node flags are read after the call, since describing the node is what sets the
        // arithmetic marks. The mask drops other flags of the node so that they do not disturb the
        // comparison.
        Outcome o = is(d.dtype, d.length, d.scale, d.sub_type,
                       node->flags & (kNodeQuadArithmetic | kNodeDoubleArithmetic | kNodeDateArithmetic));
        o.flags = d.flags;
        return o;
    }
    // The expression of request(): begin → for → assignment → source.
    static TreeNode* expression_of(ParseScratch* scratch) { return scratch->root->node(2)->node(1)->node(0); }

    // Parsing and describing are kept apart so that an error from the parser cannot pass for the
    // error a row expects: a parse failure is reported before its code is returned. In that case
    // *node is not written, so a caller must check the outcome before it uses the node.
    Outcome describe_expression(int version, const Bytes& expression, TreeNode** node = nullptr) {
        ParseScratch* scratch = nullptr;
        const QEL_STATUS code = harness_.error_of([&] { scratch = parse(request(version, expression)); });
        EXPECT_EQ(code, 0) << "the request does not parse";
        if (code)
            return fails(code);
        // The first byte of the BLR has to decide the rules used. Without this check both columns
        // of a table could be computed under the same version unnoticed.
        EXPECT_EQ((scratch->flags & kScratchVersion4) != 0, version == 4);
        if (node)
            *node = expression_of(scratch);
        // This call also changes the tree: it leaves marks and a scale on the node. A caller that
        // received the node through the argument sees those changes.
        return describe(scratch, expression_of(scratch));
    }

    test::StorageHarness harness_;
    Names names_;
    // Holds a copy of each request that was parsed, so the bytes outlive the call that parsed
    // them.
    std::vector<Bytes> blrs_;
};

struct Case {
    // The name is needed for SCOPED_TRACE, since the rows of a table share the same two checks and
    // a failure would otherwise not say which row it came from.
    const char* what;
    Bytes expression;
    Outcome version4;
    Outcome version5;
};

// One table per group of nodes; each row reads: expression → descriptor
// under version 4, under version 5.
TEST_F(ExpressionDescriptors, SumsAndDifferences) {
    // A sum takes the smaller of the two scales: -1 and -2 give -2, and salary (-2) plus a plain
    // integer gives -2. Version 4 stays exact for SMALLINT operands and goes to DOUBLE once an
    // INTEGER takes part; version 5 keeps exact operands in BIGINT. Operand order and the kind of
    // text matter in some rows, so a row should not be dropped as a mirror of another. For an
    // untyped operand the versions differ as well: beside an INTEGER, version 4 answers DOUBLE and
    // version 5 answers unknown.
    for (const Case& c : std::initializer_list<Case>{
             {"SMALLINT + SMALLINT", op(blr_add, small(1, -1), small(2, -2)), is(DT_INTEGER, 4, -2),
              is(DT_BIGINT, 8, -2)},
             {"INTEGER + INTEGER", op(blr_add, field(kSalary), integer(1)), dbl(), is(DT_BIGINT, 8, -2)},
             {"INTEGER - INTEGER", op(blr_subtract, integer(1, -1), field(kSalary)), dbl(), is(DT_BIGINT, 8, -2)},
             {"BIGINT + INTEGER", op(blr_add, variable(), integer(1)), dbl(), is(DT_BIGINT, 8, -3)},
             {"INTEGER + CHAR", op(blr_add, integer(1), text("12")), dbl(), dbl()},
             {"CHAR + CHAR", op(blr_add, text("1"), text("2")), dbl(), dbl()},
             // Only CHAR lifts a version-4 sum to DOUBLE; VARCHAR leaves
             // the larger type, SMALLINT, whose scale is then 0.
             {"SMALLINT + VARCHAR", op(blr_add, small(5, -1), parameter(1)), is(DT_INTEGER, 4, 0), dbl()},
             {"VARCHAR + INTEGER", op(blr_add, parameter(1), integer(5)), dbl(), dbl()},
             {"FLOAT + SMALLINT", op(blr_add, single(), small(1)), dbl(), dbl()},
             {"DOUBLE + BIGINT", op(blr_add, number("1e3"), variable()), dbl(), dbl()},
             {"QUAD + INTEGER", op(blr_add, quad(), integer(1)), kEngineMessage, dbl()},
             {"QUAD + CHAR", op(blr_add, field(kAmount), text("1")), dbl(), kEngineMessage},
             {"D_FLOAT + INTEGER", op(blr_add, field(kRate), integer(1)), kNotSupported, dbl()},
             {"BLOB + INTEGER", op(blr_add, field(kPhoto), integer(1)), kNotSupported, kNotSupported},
             {"ARRAY - SMALLINT", op(blr_subtract, field(kGrid), small(1)), kNotSupported, kNotSupported},
             {"untyped + INTEGER", op(blr_add, field(kBeyondFormat), integer(1)), dbl(), kUnknown},
             {"untyped + untyped", op(blr_add, field(kBeyondFormat), field(kBeyondFormat)), kUnknown, kUnknown},
             {"untyped + DOUBLE", op(blr_add, field(kBeyondFormat), number("1e3")), dbl(), dbl()},
         }) {
        SCOPED_TRACE(c.what);
        // The request is built and parsed anew for each version, because the parser chooses the
        // node kind by version: a version-5 sum becomes node_add2, while node_add carries the
        // version-4 rules.
        EXPECT_EQ(show(describe_expression(4, c.expression)), show(c.version4)) << "version 4";
        EXPECT_EQ(show(describe_expression(5, c.expression)), show(c.version5)) << "version 5";
    }
}

TEST_F(ExpressionDescriptors, DateArithmetic) {
    // The result of moving a DATE by a number: still a DATE of 4 bytes, with the date mark on the
    // node.
    const Outcome same4 = dated(DT_DATE, 4);
    // Two refusals are told apart here. Combinations of date types without a meaning, such as DATE
    // + DATE or 1 - DATE, give the evaluation error, while a blob operand gives the
    // unsupported-type error. Differences depend on the types: two DATEs give a plain INTEGER, two
    // TIMEs an INTEGER with scale -4, so a stored 10000 means 1.0000, and pairs with a TIMESTAMP
    // and a DATE or TIMESTAMP give DOUBLE. Untyped + DATE expects the date mark together with an
    // unknown type, which is why it is not written as kUnknown.
    for (const Case& c : std::initializer_list<Case>{
             {"DATE + TIME", op(blr_add, date(), daytime()), dated(DT_TIMESTAMP, 8), dated(DT_TIMESTAMP, 8)},
             {"TIME + DATE", op(blr_add, daytime(), field(kBorn)), dated(DT_TIMESTAMP, 8), dated(DT_TIMESTAMP, 8)},
             {"DATE + 1", op(blr_add, field(kBorn), integer(1)), same4, same4},
             {"1 + DATE", op(blr_add, small(1), date()), same4, same4},
             {"DATE - 1", op(blr_subtract, date(), integer(1)), same4, same4},
             {"1 - DATE", op(blr_subtract, integer(1), date()), kNoDateArithmetic, kNoDateArithmetic},
             {"TIMESTAMP + 1.5", op(blr_add, parameter(2), number("1.5")), dated(DT_TIMESTAMP, 8),
              dated(DT_TIMESTAMP, 8)},
             {"TIME - BIGINT", op(blr_subtract, daytime(), variable()), dated(DT_TIME, 4), dated(DT_TIME, 4)},
             {"DATE - DATE", op(blr_subtract, field(kBorn), date()), dated(DT_INTEGER, 4), dated(DT_INTEGER, 4)},
             {"TIME - TIME", op(blr_subtract, daytime(), daytime()), dated(DT_INTEGER, 4, -4),
              dated(DT_INTEGER, 4, -4)},
             {"TIMESTAMP - TIMESTAMP", op(blr_subtract, stamp(), field(kStamp)), dated(DT_DOUBLE, 8),
              dated(DT_DOUBLE, 8)},
             {"TIMESTAMP - DATE", op(blr_subtract, stamp(), date()), dated(DT_DOUBLE, 8), dated(DT_DOUBLE, 8)},
             {"DATE - TIMESTAMP", op(blr_subtract, date(), stamp()), dated(DT_DOUBLE, 8), dated(DT_DOUBLE, 8)},
             {"DATE - TIME", op(blr_subtract, date(), daytime()), kNoDateArithmetic, kNoDateArithmetic},
             {"TIME - TIMESTAMP", op(blr_subtract, daytime(), stamp()), kNoDateArithmetic, kNoDateArithmetic},
             {"DATE + DATE", op(blr_add, date(), date()), kNoDateArithmetic, kNoDateArithmetic},
             {"TIMESTAMP + TIME", op(blr_add, stamp(), daytime()), kNoDateArithmetic, kNoDateArithmetic},
             // Text: version 4 refuses it beside DATE and TIME and takes a
             // difference with a TIMESTAMP as DOUBLE; version 5 reads it as
             // the offset.
             {"DATE + CHAR", op(blr_add, date(), text("1")), kNoDateArithmetic, same4},
             {"TIME - VARCHAR", op(blr_subtract, daytime(), parameter(1)), kNoDateArithmetic, dated(DT_TIME, 4)},
             {"TIMESTAMP - CHAR", op(blr_subtract, stamp(), text("1")), dated(DT_DOUBLE, 8), dated(DT_TIMESTAMP, 8)},
             {"CHAR - TIMESTAMP", op(blr_subtract, text("1"), stamp()), dated(DT_DOUBLE, 8), kNoDateArithmetic},
             {"TIMESTAMP + CHAR", op(blr_add, stamp(), text("1")), kNoDateArithmetic, dated(DT_TIMESTAMP, 8)},
             {"untyped + DATE", op(blr_add, field(kBeyondFormat), date()), dated(DT_NULL, 0), dated(DT_NULL, 0)},
             {"DATE + BLOB", op(blr_add, date(), field(kNotes)), kNotSupported, kNotSupported},
         }) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(show(describe_expression(4, c.expression)), show(c.version4)) << "version 4";
        EXPECT_EQ(show(describe_expression(5, c.expression)), show(c.version5)) << "version 5";
    }
}

TEST_F(ExpressionDescriptors, ProductsAndQuotients) {
    // Scales add up in a product: -2 and -1 give -3, and the BIGINT variable (-3) times a SMALLINT
    // (-1) gives -4. Two scales of -100 would give -200, below the -128 that a signed byte can
    // hold, and are refused rather than wrapped. A version-5 quotient uses the same addition, so
    // salary (-2) divided by an integer of scale -1 also has scale -3. An untyped operand does not
    // hide a bad partner: untyped x DATE is still unsupported.
    for (const Case& c : std::initializer_list<Case>{
             {"INTEGER x INTEGER", op(blr_multiply, field(kSalary), integer(3, -1)), is(DT_INTEGER, 4, -3),
              is(DT_BIGINT, 8, -3)},
             {"SMALLINT x SMALLINT", op(blr_multiply, small(2, -1), small(3, -1)), is(DT_INTEGER, 4, -2),
              is(DT_BIGINT, 8, -2)},
             {"SMALLINT x CHAR", op(blr_multiply, small(2, -1), text("3")), is(DT_INTEGER, 4, -1), dbl()},
             {"BIGINT x SMALLINT", op(blr_multiply, variable(), small(2, -1)), dbl(), is(DT_BIGINT, 8, -4)},
             {"BIGINT x CHAR", op(blr_multiply, variable(), text("2")), dbl(), dbl()},
             {"FLOAT x INTEGER", op(blr_multiply, single(), integer(2)), dbl(), dbl()},
             {"CHAR x VARCHAR", op(blr_multiply, text("2"), parameter(1)), dbl(), dbl()},
             {"D_FLOAT x INTEGER", op(blr_multiply, field(kRate), integer(2)), kNotSupported, kNotSupported},
             {"QUAD x INTEGER", op(blr_multiply, quad(), integer(2)), kNotSupported, kNotSupported},
             {"DATE x INTEGER", op(blr_multiply, date(), integer(2)), kNotSupported, kNotSupported},
             {"BLOB x INTEGER", op(blr_multiply, field(kNotes), integer(2)), kNotSupported, kNotSupported},
             {"untyped x INTEGER", op(blr_multiply, field(kBeyondFormat), integer(2)), kUnknown, kUnknown},
             {"untyped x DATE", op(blr_multiply, field(kBeyondFormat), date()), kNotSupported, kNotSupported},
             // Scales that add up beyond a signed byte.
             {"scale -100 x scale -100", op(blr_multiply, integer(1, -100), integer(1, -100)), kTooLong, kTooLong},
             // Version 4 divides in double precision; version 5 as it multiplies.
             {"INTEGER / INTEGER", op(blr_divide, field(kSalary), integer(4, -1)), dbl(0), is(DT_BIGINT, 8, -3)},
             {"CHAR / SMALLINT", op(blr_divide, text("1"), small(3)), dbl(0), dbl()},
             {"QUAD / INTEGER", op(blr_divide, quad(), integer(3)), dbl(0), kNotSupported},
             {"untyped / INTEGER", op(blr_divide, field(kBeyondFormat), integer(3)), dbl(0), kUnknown},
             {"DATE / INTEGER", op(blr_divide, date(), integer(3)), kNotSupported, kNotSupported},
             {"INTEGER / BLOB", op(blr_divide, integer(3), field(kPhoto)), kNotSupported, kNotSupported},
             // A negation is its operand, with the operand's kind of arithmetic.
             {"-(INTEGER + INTEGER)", op(blr_negate, op(blr_add, field(kSalary), integer(1))), dbl(),
              is(DT_BIGINT, 8, -2)},
             {"-QUAD", op(blr_negate, field(kAmount)), is(DT_QUAD, 8), is(DT_QUAD, 8)},
             {"-DATE", op(blr_negate, date()), is(DT_DATE, 4), is(DT_DATE, 4)},
         }) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(show(describe_expression(4, c.expression)), show(c.version4)) << "version 4";
        EXPECT_EQ(show(describe_expression(5, c.expression)), show(c.version5)) << "version 5";
    }
}

TEST_F(ExpressionDescriptors, TextLengthsAndCasts) {
    // The set is 4 so that the concatenation row can show that the result follows the first
    // operand: the number beside it would give ASCII.
    const Bytes ten = text("abcdefghij", 4);
    // The longest length a 16-bit field can hold. Adding even one byte to it must be refused.
    const Bytes longest = cast_text(blr_text2, 65535, integer(1));
    // Lengths are sums of display widths: 11 for an INTEGER, 12 with a decimal point, 10 for a
    // DATE. CAST to CSTRING adds 1 and to VARCHAR adds 2. The sums must be checked in more than 16
    // bits: 40000 + 25536 is 65536 and would wrap to 0, and 65535 + 65535 would wrap to 65534 and
    // look plausible. A piece of a blob has a lower limit: 32765 characters plus 2 is 32767, which
    // passes, and 32766 is refused. When the length is a parameter, that maximum is used; when
    // only the start is unknown, the given length still counts, so FOR 7 gives 9.
    for (const Case& c : std::initializer_list<Case>{
             // CHAR(10) || INTEGER: 10 + the 11 characters of an INTEGER, in the first operand's set.
             {"CHAR(10) || INTEGER", op(blr_concatenate, ten, integer(1)), is(DT_CHAR, 21, 0, 4),
              is(DT_CHAR, 21, 0, 4)},
             // A scaled number needs its point; a number first gives ASCII.
             {"INTEGER(-2) || VARCHAR(10)", op(blr_concatenate, field(kSalary), parameter(1)), is(DT_CHAR, 22, 0, 2),
              is(DT_CHAR, 22, 0, 2)},
             {"VARCHAR(20) || DATE", op(blr_concatenate, field(kName), date()), is(DT_CHAR, 30, 0, 4),
              is(DT_CHAR, 30, 0, 4)},
             {"CHAR(40000) || CHAR(25535)",
              op(blr_concatenate, cast_text(blr_text2, 40000, integer(1)), cast_text(blr_text2, 25535, integer(1))),
              is(DT_CHAR, 65535, 0, 2), is(DT_CHAR, 65535, 0, 2)},
             {"CHAR(40000) || CHAR(25536)",
              op(blr_concatenate, cast_text(blr_text2, 40000, integer(1)), cast_text(blr_text2, 25536, integer(1))),
              kTooLong, kTooLong},
             {"CHAR(65535) || CHAR(65535)", op(blr_concatenate, longest, longest), kTooLong, kTooLong},
             // Substrings: of a text its own type; of a blob VARCHAR in the blob's set.
             {"SUBSTRING(VARCHAR(20) FROM 1 FOR 5)", substring(field(kName), integer(1), integer(5)),
              is(DT_VARCHAR, 22, 0, kNameType), is(DT_VARCHAR, 22, 0, kNameType)},
             {"SUBSTRING(text blob FROM 1 FOR 20)", substring(field(kNotes), integer(1), integer(20)),
              is(DT_VARCHAR, 22, 0, CS_UNICODE_FSS), is(DT_VARCHAR, 22, 0, CS_UNICODE_FSS)},
             {"SUBSTRING(blob FROM 0 FOR 32765)", substring(field(kPhoto), small(0), number("32765")),
              is(DT_VARCHAR, 32767), is(DT_VARCHAR, 32767)},
             // Bounds known only when the request runs leave room for the longest piece.
             {"SUBSTRING(text blob FROM ? FOR ?)", substring(field(kNotes), parameter(0), parameter(0)),
              is(DT_VARCHAR, 32767, 0, CS_UNICODE_FSS), is(DT_VARCHAR, 32767, 0, CS_UNICODE_FSS)},
             {"SUBSTRING(text blob FROM ? FOR 7)", substring(field(kNotes), variable(), integer(7)),
              is(DT_VARCHAR, 9, 0, CS_UNICODE_FSS), is(DT_VARCHAR, 9, 0, CS_UNICODE_FSS)},
             {"SUBSTRING(blob FROM -1 FOR 5)", substring(field(kPhoto), integer(-1), integer(5)), kTooLong, kTooLong},
             {"SUBSTRING(blob FROM 1 FOR -1)", substring(field(kPhoto), integer(1), integer(-1)), kTooLong, kTooLong},
             {"SUBSTRING(blob FROM 1 FOR 32766)", substring(field(kPhoto), integer(1), integer(32766)), kTooLong,
              kTooLong},
             // A bound that is no number at all is a conversion error.
             {"SUBSTRING(blob FROM 'x' FOR 5)", substring(field(kPhoto), text("x"), integer(5)),
              fails(qel_convert_error), fails(qel_convert_error)},
             {"UPPER(VARCHAR(20))", op(blr_upcase, field(kName)), is(DT_VARCHAR, 22, 0, kNameType),
              is(DT_VARCHAR, 22, 0, kNameType)},
             {"UPPER(BIGINT(-3))", op(blr_upcase, variable()), is(DT_CHAR, 22, 0, 2), is(DT_CHAR, 22, 0, 2)},
             // Casts: the target; a text target without a length takes the operand's.
             {"CAST(CHAR AS INTEGER(-2))", join({{blr_cast, blr_long, 0xFE}, text("1.5")}), is(DT_INTEGER, 4, -2),
              is(DT_INTEGER, 4, -2)},
             {"CAST(INTEGER AS CHAR(5))", cast_text(blr_text2, 5, integer(1)), is(DT_CHAR, 5, 0, 2),
              is(DT_CHAR, 5, 0, 2)},
             {"CAST(INTEGER(-2) AS CHAR(0))", cast_text(blr_text2, 0, field(kSalary)), is(DT_CHAR, 12, 0, 2),
              is(DT_CHAR, 12, 0, 2)},
             {"CAST(DATE AS CSTRING(0))", cast_text(blr_cstring2, 0, date()), is(DT_CSTRING, 11, 0, 2),
              is(DT_CSTRING, 11, 0, 2)},
             {"CAST(TIMESTAMP AS VARCHAR(0))", cast_text(blr_varying2, 0, stamp()), is(DT_VARCHAR, 27, 0, 2),
              is(DT_VARCHAR, 27, 0, 2)},
             {"CAST(CHAR(65535) AS CHAR(0))", cast_text(blr_text2, 0, longest), is(DT_CHAR, 65535, 0, 2),
              is(DT_CHAR, 65535, 0, 2)},
             {"CAST(CHAR(65535) AS CSTRING(0))", cast_text(blr_cstring2, 0, longest), kTooLong, kTooLong},
             {"CAST(CHAR(65534) AS VARCHAR(0))", cast_text(blr_varying2, 0, cast_text(blr_text2, 65534, integer(1))),
              kTooLong, kTooLong},
         }) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(show(describe_expression(4, c.expression)), show(c.version4)) << "version 4";
        EXPECT_EQ(show(describe_expression(5, c.expression)), show(c.version5)) << "version 5";
    }
}

TEST_F(ExpressionDescriptors, AggregatesAndStatistics) {
    // The name is written with its length in front, followed by the step as a value. The result is
    // INTEGER under version 4 and BIGINT under version 5, whatever the type of the step.
    const Bytes gen_id = join({{blr_gen_id, 1, 'G'}, integer(1)});
    // A total widens as a sum does: version 4 keeps a SMALLINT total in INTEGER and takes INTEGER
    // to DOUBLE, and version 5 uses BIGINT with the operand's scale. Averages under version 4 are
    // DOUBLE without the arithmetic mark, even for an untyped operand. CHAR can be totalled but
    // not averaged, so the two must not share one type check. MAX, MIN, FROM and VIA return their
    // value's own descriptor; for VIA that is the DATE, not the INTEGER that follows it. Counts
    // are INTEGER even for types that cannot be totalled.
    for (const Case& c : std::initializer_list<Case>{
             {"TOTAL(SMALLINT(-1))", op(blr_agg_total, small(1, -1)), is(DT_INTEGER, 4, -1), is(DT_BIGINT, 8, -1)},
             {"TOTAL(INTEGER(-2))", op(blr_agg_total, field(kSalary)), dbl(), is(DT_BIGINT, 8, -2)},
             {"TOTAL(BIGINT(-3))", op(blr_agg_total, variable()), dbl(), is(DT_BIGINT, 8, -3)},
             {"TOTAL(CHAR)", op(blr_agg_total, text("1")), dbl(), dbl()},
             {"TOTAL(FLOAT)", op(blr_agg_total, single()), dbl(), dbl()},
             {"TOTAL(QUAD)", op(blr_agg_total, quad()), kEngineMessage, kEngineMessage},
             {"TOTAL(D_FLOAT)", op(blr_agg_total, field(kRate)), kNotSupported, kNotSupported},
             {"TOTAL(DATE)", op(blr_agg_total, date()), kNotSupported, kNotSupported},
             {"TOTAL(BLOB)", op(blr_agg_total, field(kNotes)), kNotSupported, kNotSupported},
             {"TOTAL(untyped)", op(blr_agg_total, field(kBeyondFormat)), kUnknown, kUnknown},
             {"TOTAL(DISTINCT INTEGER)", op(blr_agg_total_distinct, field(kSalary)), dbl(), is(DT_BIGINT, 8, -2)},
             {"TOTAL(DISTINCT DATE)", op(blr_agg_total_distinct, date()), kNotSupported, kNotSupported},
             {"TOTAL over a selection", join({{blr_total}, kRse, small(1, -1)}), is(DT_INTEGER, 4, -1),
              is(DT_BIGINT, 8, -1)},
             {"TOTAL over a selection of DATE", join({{blr_total}, kRse, date()}), kNotSupported, kNotSupported},
             {"AVERAGE(INTEGER(-2))", op(blr_agg_average, field(kSalary)), is(DT_DOUBLE, 8), is(DT_BIGINT, 8, -2)},
             {"AVERAGE(QUAD)", op(blr_agg_average, quad()), is(DT_DOUBLE, 8), dbl()},
             {"AVERAGE(DOUBLE)", op(blr_agg_average, number("1e3")), is(DT_DOUBLE, 8), dbl()},
             {"AVERAGE(untyped)", op(blr_agg_average, field(kBeyondFormat)), is(DT_DOUBLE, 8), kUnknown},
             {"AVERAGE(CHAR)", op(blr_agg_average, text("1")), kNotSupported, kNotSupported},
             {"AVERAGE(TIMESTAMP)", op(blr_agg_average, stamp()), kNotSupported, kNotSupported},
             {"AVERAGE(DISTINCT SMALLINT)", op(blr_agg_average_distinct, small(1, -1)), is(DT_DOUBLE, 8),
              is(DT_BIGINT, 8, -1)},
             {"AVERAGE(DISTINCT BLOB)", op(blr_agg_average_distinct, field(kPhoto)), kNotSupported, kNotSupported},
             {"AVERAGE over a selection", join({{blr_average}, kRse, variable()}), is(DT_DOUBLE, 8),
              is(DT_BIGINT, 8, -3)},
             {"AVERAGE over a selection of VARCHAR", join({{blr_average}, kRse, parameter(1)}), kNotSupported,
              kNotSupported},
             {"MAX(VARCHAR)", op(blr_agg_max, field(kName)), is(DT_VARCHAR, 22, 0, kNameType),
              is(DT_VARCHAR, 22, 0, kNameType)},
             {"MIN(DATE)", op(blr_agg_min, date()), is(DT_DATE, 4), is(DT_DATE, 4)},
             {"MAXIMUM over a selection", join({{blr_maximum}, kRse, field(kStamp)}), is(DT_TIMESTAMP, 8),
              is(DT_TIMESTAMP, 8)},
             {"MINIMUM over a selection", join({{blr_minimum}, kRse, small(1, -1)}), is(DT_SMALLINT, 2, -1),
              is(DT_SMALLINT, 2, -1)},
             {"FROM a selection", join({{blr_from}, kRse, parameter(1)}), is(DT_VARCHAR, 12, 0, CS_UNICODE_FSS),
              is(DT_VARCHAR, 12, 0, CS_UNICODE_FSS)},
             {"VIA a selection", join({{blr_via}, kRse, date(), integer(1)}), is(DT_DATE, 4), is(DT_DATE, 4)},
             {"COUNT over a selection", join({{blr_count}, kRse}), is(DT_INTEGER, 4), is(DT_INTEGER, 4)},
             {"COUNT(*)", {blr_agg_count}, is(DT_INTEGER, 4), is(DT_INTEGER, 4)},
             {"COUNT(value)", op(blr_agg_count2, date()), is(DT_INTEGER, 4), is(DT_INTEGER, 4)},
             {"COUNT(DISTINCT value)", op(blr_agg_count_distinct, field(kName)), is(DT_INTEGER, 4), is(DT_INTEGER, 4)},
             {"GEN_ID", gen_id, is(DT_INTEGER, 4), is(DT_BIGINT, 8)},
         }) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(show(describe_expression(4, c.expression)), show(c.version4)) << "version 4";
        EXPECT_EQ(show(describe_expression(5, c.expression)), show(c.version5)) << "version 5";
    }
}

TEST_F(ExpressionDescriptors, ValuesTheRequestHolds) {
    // The comparison merely fills the condition slot of the "value if" row. The result type is
    // taken from the first value, the DATE, although the second one is an INTEGER.
    const Bytes condition = {blr_eql, blr_null, blr_null};
    // A literal written as text gets the smallest exact type that its digits fit: 1.25 becomes 125
    // with scale -2 in an INTEGER, while 12345678901.5 needs 123456789015, beyond the 2147483647
    // of an INTEGER, and becomes BIGINT scale -1. An exponent makes it DOUBLE. The row for
    // function H expects an unknown type and not an error. The version columns agree throughout,
    // so a difference here means that a version rule has leaked into nodes that do not calculate.
    for (const Case& c : std::initializer_list<Case>{
             {"field INTEGER(-2)", field(kSalary), is(DT_INTEGER, 4, -2), is(DT_INTEGER, 4, -2)},
             {"field VARCHAR(20)", field(kName), is(DT_VARCHAR, 22, 0, kNameType), is(DT_VARCHAR, 22, 0, kNameType)},
             {"field text BLOB", field(kNotes), is(DT_BLOB, 8, CS_UNICODE_FSS, 1), is(DT_BLOB, 8, CS_UNICODE_FSS, 1)},
             {"field beyond the format", field(kBeyondFormat), kUnknown, kUnknown},
             {"parameter INTEGER(-2)", parameter(0), is(DT_INTEGER, 4, -2), is(DT_INTEGER, 4, -2)},
             {"parameter VARCHAR(10)", parameter(1), is(DT_VARCHAR, 12, 0, CS_UNICODE_FSS),
              is(DT_VARCHAR, 12, 0, CS_UNICODE_FSS)},
             {"parameter TIMESTAMP", parameter(2), is(DT_TIMESTAMP, 8), is(DT_TIMESTAMP, 8)},
             {"variable BIGINT(-3)", variable(), is(DT_BIGINT, 8, -3), is(DT_BIGINT, 8, -3)},
             {"literal SMALLINT(-1)", small(1, -1), is(DT_SMALLINT, 2, -1), is(DT_SMALLINT, 2, -1)},
             {"literal INTEGER", integer(7), is(DT_INTEGER, 4), is(DT_INTEGER, 4)},
             {"literal 1.25", number("1.25"), is(DT_INTEGER, 4, -2), is(DT_INTEGER, 4, -2)},
             {"literal 12345678901.5", number("12345678901.5"), is(DT_BIGINT, 8, -1), is(DT_BIGINT, 8, -1)},
             {"literal 2e10", number("2e10"), is(DT_DOUBLE, 8), is(DT_DOUBLE, 8)},
             {"literal CHAR(3)", text("abc", 4), is(DT_CHAR, 3, 0, 4), is(DT_CHAR, 3, 0, 4)},
             {"literal DATE", date(), is(DT_DATE, 4), is(DT_DATE, 4)},
             {"function F", join({{blr_function, 1, 'F', 1}, integer(1)}), is(DT_VARCHAR, 14, 0, CS_ASCII),
              is(DT_VARCHAR, 14, 0, CS_ASCII)},
             {"function with no known result", {blr_function, 1, 'H', 0}, kUnknown, kUnknown},
             {"array element", join({{blr_index}, field(kGrid), {1}, integer(1)}), is(DT_SMALLINT, 2, -1),
              is(DT_SMALLINT, 2, -1)},
             {"element of a field that is no array", join({{blr_index}, field(kName), {1}, integer(1)}), kEngineMessage,
              kEngineMessage},
             {"element of a parameter", join({{blr_index}, parameter(0), {1}, integer(1)}), kEngineMessage,
              kEngineMessage},
             {"value if", join({{blr_value_if}, condition, date(), integer(1)}), is(DT_DATE, 4), is(DT_DATE, 4)},
             {"null", {blr_null}, is(DT_INTEGER, 4), is(DT_INTEGER, 4)},
             {"db-key", {blr_dbkey, 0}, is(DT_CHAR, 8, 0, CS_OCTETS), is(DT_CHAR, 8, 0, CS_OCTETS)},
             {"record version", {blr_record_version, 0}, is(DT_CHAR, 4, 0, CS_OCTETS), is(DT_CHAR, 4, 0, CS_OCTETS)},
             {"user name", {blr_user_name}, is(DT_CHAR, 31, 0, CS_UNICODE_FSS), is(DT_CHAR, 31, 0, CS_UNICODE_FSS)},
             {"current role",
              {blr_current_role},
              is(DT_CHAR, 31, 0, CS_UNICODE_FSS),
              is(DT_CHAR, 31, 0, CS_UNICODE_FSS)},
             {"current date", {blr_current_date}, is(DT_DATE, 4), is(DT_DATE, 4)},
             {"current time", {blr_current_time}, is(DT_TIME, 4), is(DT_TIME, 4)},
             {"current timestamp", {blr_current_timestamp}, is(DT_TIMESTAMP, 8), is(DT_TIMESTAMP, 8)},
             {"extract second", join({{blr_extract, 5}, stamp()}), is(DT_INTEGER, 4, -4), is(DT_INTEGER, 4, -4)},
             {"extract year", join({{blr_extract, 0}, stamp()}), is(DT_SMALLINT, 2), is(DT_SMALLINT, 2)},
             {"protection mask", op(blr_prot_mask, text("a"), text("b")), is(DT_INTEGER, 4), is(DT_INTEGER, 4)},
             {"lock state", op(blr_lock_state, integer(1)), is(DT_INTEGER, 4), is(DT_INTEGER, 4)},
             {"internal info", op(blr_internal_info, integer(1)), is(DT_INTEGER, 4), is(DT_INTEGER, 4)},
         }) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(show(describe_expression(4, c.expression)), show(c.version4)) << "version 4";
        EXPECT_EQ(show(describe_expression(5, c.expression)), show(c.version5)) << "version 5";
    }
}

TEST_F(ExpressionDescriptors, ExactResultsLeaveTheirScaleOnTheNode) {
    // The version belongs to the row here, since the same expression may be exact under one
    // version and DOUBLE under the other, and the table lists exact results.
    struct ScaleCase {
        int version;
        Bytes expression;
        int scale;
    };
    // Sums take the smaller scale, so -1 and -3 give -3. Products and quotients add them: salary
    // (-2) times -1 gives -3, the variable (-3) divided by -1 gives -4, and a positive scale
    // counts too, 2 + -5 being -3.
    for (const ScaleCase& c : std::initializer_list<ScaleCase>{
             {4, op(blr_add, small(1, -1), small(2, -3)), -3},
             {5, op(blr_subtract, field(kSalary), variable()), -3},
             {4, op(blr_multiply, field(kSalary), small(1, -1)), -3},
             {5, op(blr_divide, variable(), small(1, -1)), -4},
             {5, op(blr_multiply, integer(1, 2), integer(1, -5)), -3},
             {4, op(blr_subtract, daytime(), daytime()), -4},
             {4, op(blr_agg_total, small(1, -2)), -2},
             {5, op(blr_agg_total_distinct, variable()), -3},
             {5, join({{blr_total}, kRse, field(kSalary)}), -2},
         }) {
        TreeNode* node = nullptr;
        const Outcome o = describe_expression(c.version, c.expression, &node);
        // The assertion ends the test before the node is used. After a parse failure it would
        // still be null, and after a failed description its scale would mean nothing.
        ASSERT_EQ(o.error, 0);
        EXPECT_EQ(o.scale, c.scale);
        // The scale is read from the node after it has been described, because describing it is
        // what stores the value. It has to equal the scale in the descriptor, or the stored result
        // and its description would disagree.
        EXPECT_EQ(CMP_node_scale(node), c.scale);
    }
}

TEST_F(ExpressionDescriptors, KindsOfTheOtherVersionKeepTheirRules) {
    // A version-4 sum inside a version-5 request (as the tree of a view
    // parsed from version-4 BLR brings it) keeps the version-4 rules.
    ParseScratch* scratch = parse(request(5, op(blr_add, integer(1), integer(2))));
    TreeNode* sum = expression_of(scratch);
    // The test starts from the kind that version 5 gives; without this check the change of kind
    // below might not change anything.
    ASSERT_EQ(sum->kind, node_add2);
    EXPECT_EQ(show(describe(scratch, sum)), show(is(DT_BIGINT, 8)));
    // Changing the kind alone leaves the scratch marked as version 5. The answer must then switch
    // from BIGINT to DOUBLE, which shows that the rules follow the node and not the version of the
    // request around it.
    sum->kind = node_add;
    EXPECT_EQ(show(describe(scratch, sum)), show(dbl()));
}

TEST_F(ExpressionDescriptors, NodesThatAreNoValuesAreNotSupported) {
    // A bare comparison at the top makes the root a condition, which yields true or false and has
    // no descriptor.
    ParseScratch* scratch = parse({5, blr_eql, blr_null, blr_null, blr_eoc});
    EXPECT_EQ(show(describe(scratch, scratch->root)), show(kNotSupported));
    scratch = parse(request(5, {blr_null}));
    EXPECT_EQ(show(describe(scratch, scratch->root)), show(kNotSupported));  // a statement list
}

TEST_F(ExpressionDescriptors, FieldOfAStreamWithoutFormatIsARequestErrorNotABugcheck) {
    // The map of an aggregate that reads the aggregate's own context: its
    // stream has no format while the map is being described.
    ParseScratch* scratch = parse({5, blr_aggregate, 1, blr_rse, 1, blr_rid, 130,     0, 0, blr_end, blr_group_by,
                                   0, blr_map,       1, 0,       0, 0,       blr_fid, 1, 0, 0,       blr_eoc});
    // The path on the next line is valid for an aggregate root only, so the kind is asserted
    // before the sub-nodes are followed.
    ASSERT_EQ(scratch->root->kind, node_aggregate);
    // Sub-node 3 of the aggregate is its map, sub-node 0 of the map its first entry, and sub-node
    // 0 of that the source value: field 0 of context 1, which is the aggregate's own context.
    TreeNode* source = scratch->root->node(3)->node(0)->node(0);
    ASSERT_EQ(source->kind, node_field);
    // Client BLR alone can bring about this state, so the answer has to be an error of the
    // request. The check after it confirms that the database was not marked as bugchecked along
    // the way.
    EXPECT_EQ(show(describe(scratch, source)), show(fails(qel_stream_not_defined)));
    EXPECT_FALSE(ERRS_database_bugchecked(harness_.database()));

    // Once pass 2 has given the stream its format, the field is described.
    ValueDescriptor fields[1] = {CONV_describe(DT_SMALLINT, 2, nullptr, -1)};
    // The format and its field array are local variables, and the stream slot keeps a pointer to
    // them. The tree must not be described again after this test body ends.
    RecordFormat format;
    format.count = 1;
    format.fields = fields;
    // The field node stores its stream number as number 0. That number selects the slot, and
    // setting the format there is enough for the same node, unchanged, to be described.
    CMP_stream_slot(context(), scratch, static_cast<uint32_t>(source->number(0)))->format = &format;
    EXPECT_EQ(show(describe(scratch, source)), show(is(DT_SMALLINT, 2, -1)));
}

// Every node of these requests, whatever its kind, gets a descriptor or an
// ordinary request error.
TEST_F(ExpressionDescriptors, NoNodeOfAClientRequestReachesABugcheck) {
    // The list mixes shapes that strain the descriptor code: an aggregate and a union whose maps
    // read their own context, bounds known at run time, an index applied to a sum instead of a
    // field, a cast of a blob without a length, and statistics over types they do not accept. They
    // have to parse, but their nodes may well be refused when described.
    const Bytes requests[] = {
        {5, blr_aggregate, 1, blr_rse, 1, blr_rid, 130,     0, 0, blr_end, blr_group_by,
         0, blr_map,       1, 0,       0, 0,       blr_fid, 1, 0, 0,       blr_eoc},
        {4, blr_union, 1, 1, blr_rse, 1, blr_rid, 130, 0, 0, blr_end, blr_map, 1, 0, 0, 0, blr_fid, 1, 0, 0, blr_eoc},
        request(5, substring(field(kNotes), parameter(0), op(blr_add, variable(), text("x")))),
        request(4, join({{blr_index}, op(blr_add, field(kGrid), integer(1)), {1}, integer(1)})),
        request(5, op(blr_concatenate, field(kBeyondFormat), cast_text(blr_varying2, 0, field(kNotes)))),
        request(5, op(blr_agg_total, date())),
        request(5, join({{blr_average}, kRse, field(kPhoto)})),
    };
    // Counts the nodes visited, so that the test cannot pass because the walk stopped at the
    // roots.
    int described = 0;
    // The lambda is held in a std::function because it calls itself by name; it captures that
    // variable and the counter by reference. Empty sub-node slots are null and end the descent.
    std::function<void(ParseScratch*, TreeNode*)> walk = [&](ParseScratch* scratch, TreeNode* node) {
        if (!node)
            return;
        const Outcome o = describe(scratch, node);
        // Other errors are accepted, since the walk also meets statements, record sources and
        // lists, which have no descriptor. On success describe() has checked as well that no
        // address came out.
        EXPECT_NE(o.error, qel_bug_check) << "kind " << node->kind;
        ++described;
        // Sub-nodes: the leading count, and what record sources keep beyond it.
        for (int i = 0; i < node->count; ++i)
            walk(scratch, node->node(i));
        // These slots hold the parts of an aggregate or a union that the count does not cover,
        // among them the map of the aggregate. Without them the fields that read a stream without
        // a format would not be visited, and those are the reason the requests are in the list.
        if (node->kind == node_aggregate) {
            walk(scratch, node->node(2));
            walk(scratch, node->node(3));
        } else if (node->kind == node_union) {
            walk(scratch, node->node(1));
        }
    };
    for (const Bytes& blr : requests) {
        ParseScratch* scratch = nullptr;
        // A request that does not parse would leave scratch null, and the next line reads its
        // root, so the test stops here instead.
        ASSERT_EQ(harness_.error_of([&] { scratch = parse(blr); }), 0);
        walk(scratch, scratch->root);
    }
    // The bound is a lower limit and not the exact number, so small changes in the shape of the
    // tree do not break the test.
    EXPECT_GT(described, 30);
    EXPECT_FALSE(ERRS_database_bugchecked(harness_.database()));
}

TEST_F(ExpressionDescriptors, ErrorsAreStatusVectors) {
    // 65535 + 1 characters do not fit a descriptor. The returned outcome is ignored here, because
    // this test is about the status vector that the call leaves in the harness.
    describe_expression(5, op(blr_concatenate, cast_text(blr_text2, 65535, integer(1)), text("x")));
    EXPECT_EQ(harness_.status()[1], qel_imp_exc);
    // Position 1 holds the main code, and the argument type at position 2 announces that position
    // 3 is a second code, which gives the detail. The tables compare the main code alone, so the
    // detail is checked here.
    EXPECT_EQ(harness_.status()[2], STATUS_ARG_CODE);
    EXPECT_EQ(harness_.status()[3], qel_blktoobig);
    // The vector is read straight after each call, before the next expression can replace its
    // contents.
    describe_expression(5, op(blr_agg_total, quad()));
    EXPECT_EQ(harness_.status()[1], qel_random);
    describe_expression(4, op(blr_add, date(), date()));
    EXPECT_EQ(harness_.status()[1], qel_expression_eval_err);
    EXPECT_FALSE(ERRS_database_bugchecked(harness_.database()));
}

}  // namespace
