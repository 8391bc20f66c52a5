// compiler_pass2_test.cpp: the second pass over parsed BLR: the impure space
// and alignment of every node kind, lists of assignments, referenced fields
// and updated streams, invariant and variant sub-queries, record sources and
// their order, the stand-in optimizer, plan binding through views, and the
// limit of the impure area.
#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "engine/requests/compiler/compiler_pass1.h"
#include "engine/requests/compiler/compiler_pass2.h"
#include "engine/requests/compiler/impure_layout.h"
#include "engine/requests/compiler/optimizer_seam.h"
#include "engine/requests/compiler/stream_block.h"
#include "engine/shared/base/number_bitmap.h"
#include "tests/engine/requests/compiler/pass2_catalogue.h"

using namespace Kolvane;
using Kolvane::test::blr;
using Kolvane::test::OptimizerInstalled;
using Kolvane::test::Pass2Catalogue;
using Kolvane::test::RecordingOptimizer;

namespace {

using Bytes = std::vector<uint8_t>;

// The operand is four bytes, low byte first, after the type and a zero scale. For example
// literal(258) ends in 2, 1, 0, 0.
Bytes literal(int32_t value) {
    // Going through an unsigned value keeps the shifts well defined for negative numbers: -1
    // becomes four bytes of 255.
    const auto v = static_cast<uint32_t>(value);
    return {blr_literal,
            blr_long,
            0,
            static_cast<uint8_t>(v),
            static_cast<uint8_t>(v >> 8),
            static_cast<uint8_t>(v >> 16),
            static_cast<uint8_t>(v >> 24)};
}
// The length is written as one byte and a fixed zero high byte, so the value may have at most 255
// characters. A longer one would get a truncated length while all its characters were still
// appended, and the parser would read the rest as verbs.
Bytes text(const std::string& value) {
    Bytes bytes = {blr_literal, blr_text, static_cast<uint8_t>(value.size()), 0};
    bytes.insert(bytes.end(), value.begin(), value.end());
    return bytes;
}
// The relation id goes low byte first and the context comes last. This is the reverse of fid,
// where the context stands before the id.
Bytes rid(uint16_t id, uint8_t context) {
    return {blr_rid, static_cast<uint8_t>(id), static_cast<uint8_t>(id >> 8), context};
}
// Same as rid, but with an alias between the id and the context. The alias carries a one-byte
// length, so it is limited to 255 characters.
Bytes rid2(uint16_t id, const std::string& alias, uint8_t context) {
    Bytes bytes = {blr_rid2, static_cast<uint8_t>(id), static_cast<uint8_t>(id >> 8),
                   static_cast<uint8_t>(alias.size())};
    bytes.insert(bytes.end(), alias.begin(), alias.end());
    bytes.push_back(context);
    return bytes;
}
// Field ids the tests rely on: in EMP 0 is ID, 1 NAME, 2 SALARY, 3 HIRED and 4 PHOTO; in DEPT 0 is
// ID and 1 TITLE.
Bytes fid(uint8_t context, uint16_t id) {
    return {blr_fid, context, static_cast<uint8_t>(id), static_cast<uint8_t>(id >> 8)};
}
// A selection of EMP as context `context`, with more clauses before its end.
Bytes emp_rse(uint8_t context, const Bytes& clauses = {}) {
    // The 1 is the number of sources, so the clauses passed in must not add another relation. With
    // the default empty clauses the selection closes right after its relation.
    return blr({{blr_rse, 1}, rid(Pass2Catalogue::kEmp, context), clauses, {blr_end}});
}
// The version byte is more than a header: it decides which node kind a verb parses to. blr_add
// gives node_add under version 4 and node_add2 under version 5, which is why the case tables below
// carry a version.
Bytes request(int version, const Bytes& body) { return blr({{static_cast<uint8_t>(version)}, body, {blr_eoc}}); }

// The expected sizes come from the engine's own structures, so a new member in one of them moves
// the expectations along and the tables below need no edit.
constexpr uint32_t kValue = sizeof(ImpureValue);
constexpr uint32_t kValueCount = sizeof(ImpureValueWithCount);
constexpr uint32_t kDescriptor = sizeof(ValueDescriptor);

// ---------------------------------------------------------------------------
// Impure space by node kind

struct SpaceCase {
    const char* name;
    int version;
    // When false, the body has to declare its own contexts; a body that mentions context 0 without
    // declaring it needs true.
    bool bound;  // parsed bound to EMP (context 0 is a stream of EMP)
    Bytes body;
    int32_t kind;    // the root's kind after the pass
    // Measured from the root's offset to the counter after the pass. Padding in front of the root
    // is therefore not part of it, nor is the space of its operands, which is reserved earlier.
    uint32_t bytes;  // the space the root takes
    uint32_t alignment;
};

class Pass2Space : public Kolvane::test::Pass2Test {};

// The root takes its space after its sub-nodes, so what lies between its offset and the final
// counter is its own. A message of 4 bytes that starts at 104 leaves the counter at 108, and the
// difference is 4 although the counter began at 100.
TEST_F(Pass2Space, EveryKindTakesItsSpaceOnItsAlignment) {
    // Two integer literals serve as operands throughout the table. A literal takes no space, so
    // they cannot disturb the measured sizes.
    const Bytes two = blr({literal(1), literal(2)});
    const Bytes emp_count = emp_rse(0);
    // Some sizes are sums. A declared variable is an ImpureValue plus its data: 4 bytes for an
    // integer, and 10 characters plus a 2-byte length, so 12, for the varchar. The message of 8
    // holds a smallint at 0 to 2, a gap, and an integer at 4 to 8. A list counts 2 bytes of its
    // own, apart from those of the erase inside it.
    const SpaceCase cases[] = {
        // values
        {"add", 4, false, blr({{blr_add}, two}), node_add, kValue, 8},
        {"subtract", 4, false, blr({{blr_subtract}, two}), node_subtract, kValue, 8},
        {"multiply", 4, false, blr({{blr_multiply}, two}), node_multiply, kValue, 8},
        {"divide", 4, false, blr({{blr_divide}, two}), node_divide, kValue, 8},
        {"add2", 5, false, blr({{blr_add}, two}), node_add2, kValue, 8},
        {"subtract2", 5, false, blr({{blr_subtract}, two}), node_subtract2, kValue, 8},
        {"multiply2", 5, false, blr({{blr_multiply}, two}), node_multiply2, kValue, 8},
        {"divide2", 5, false, blr({{blr_divide}, two}), node_divide2, kValue, 8},
        {"concatenate", 4, false, blr({{blr_concatenate}, text("ab"), text("c")}), node_concatenate, kValue, 8},
        {"negate", 4, false, blr({{blr_negate}, literal(1)}), node_negate, kValue, 8},
        {"upcase", 4, false, blr({{blr_upcase}, text("ab")}), node_upcase, kValue, 8},
        {"substring", 4, false, blr({{blr_substring}, text("abc"), literal(1), literal(2)}), node_substring, kValue, 8},
        {"null", 4, false, {blr_null}, node_null, kValue, 8},
        {"user name", 4, false, {blr_user_name}, node_user_name, kValue, 8},
        {"current date", 4, false, {blr_current_date}, node_current_date, kValue, 8},
        {"current time", 4, false, {blr_current_time}, node_current_time, kValue, 8},
        {"current timestamp", 4, false, {blr_current_timestamp}, node_current_timestamp, kValue, 8},
        {"current role", 4, false, {blr_current_role}, node_current_role, kValue, 8},
        {"gen_id", 4, false, blr({{blr_gen_id, 1, 'G'}, literal(1)}), node_gen_id, kValue, 8},
        {"gen_id2", 5, false, blr({{blr_gen_id, 1, 'G'}, literal(1)}), node_gen_id2, kValue, 8},
        {"cast", 4, false, blr({{blr_cast, blr_long, 0}, text("7")}), node_cast, kValue, 8},
        {"extract", 4, false, blr({{blr_extract, 1}, {blr_current_date}}), node_extract, kValue, 8},
        {"internal info", 4, false, blr({{blr_internal_info}, literal(1)}), node_internal_info, kValue, 8},
        {"function", 4, false, blr({{blr_function, 1, 'F', 1}, literal(1)}), node_function, kValue, 8},
        {"prot mask", 4, false, blr({{blr_prot_mask}, two}), node_prot_mask, kValue, 8},
        {"lock state", 4, false, blr({{blr_lock_state}, literal(1)}), node_lock_state, kValue, 8},
        {"db-key", 4, true, {blr_dbkey, 0}, node_dbkey, kValue, 8},
        {"record version", 4, true, {blr_record_version, 0}, node_record_version, kValue, 8},
        {"field", 4, true, fid(0, 1), node_field, kDescriptor, 8},
        // nothing of their own
        {"literal", 4, false, literal(1), node_literal, 0, 4},
        {"value if", 4, false, blr({{blr_value_if, blr_eql}, two, two}), node_value_if, 0, 4},
        {"comparison", 4, false, blr({{blr_eql}, two}), node_eql, 0, 4},
        {"and", 4, false, blr({{blr_and, blr_eql}, two, {blr_eql}, two}), node_and, 0, 4},
        {"missing", 4, false, blr({{blr_missing}, literal(1)}), node_missing, 0, 4},
        {"for", 4, false, blr({{blr_for}, emp_count, {blr_begin, blr_end}}), node_for, 0, 4},
        // statistical and existential (the optimizer here reserves nothing)
        {"count", 4, false, blr({{blr_count}, emp_count}), node_count, kValueCount, 8},
        {"average", 4, false, blr({{blr_average}, emp_count, fid(0, 0)}), node_average, kValueCount, 8},
        {"average2", 5, false, blr({{blr_average}, emp_count, fid(0, 0)}), node_average2, kValueCount, 8},
        {"total", 4, false, blr({{blr_total}, emp_count, fid(0, 0)}), node_total, kValue, 8},
        {"total2", 5, false, blr({{blr_total}, emp_count, fid(0, 0)}), node_total2, kValue, 8},
        {"maximum", 4, false, blr({{blr_maximum}, emp_count, fid(0, 0)}), node_maximum, kValueCount, 8},
        {"minimum", 4, false, blr({{blr_minimum}, emp_count, fid(0, 0)}), node_minimum, kValueCount, 8},
        {"from", 4, false, blr({{blr_from}, emp_count, fid(0, 0)}), node_from, kValueCount, 8},
        {"via", 4, false, blr({{blr_via}, emp_count, fid(0, 0), literal(0)}), node_from, kValueCount, 8},
        {"any", 4, false, blr({{blr_any}, emp_count}), node_any, kValue, 8},
        {"ansi any", 4, false, blr({{blr_ansi_any}, emp_count}), node_ansi_any, kValue, 8},
        {"ansi all", 4, false, blr({{blr_ansi_all}, emp_count}), node_ansi_all, kValue, 8},
        {"exists", 4, false, blr({{blr_exists}, emp_count}), node_exists, kValue, 8},
        {"unique", 4, false, blr({{blr_unique}, emp_count}), node_unique, kValue, 8},
        // statements
        {"message", 4, false, {blr_message, 0, 1, 0, blr_text, 3, 0}, node_message, 4, 8},
        {"message of 8", 4, false, {blr_message, 0, 2, 0, blr_short, 0, blr_long, 0}, node_message, 8, 8},
        {"declare integer", 4, false, {blr_declare, 0, 0, blr_long, 0}, node_declare, kValue + 4, 8},
        {"declare varchar", 4, false, {blr_declare, 0, 0, blr_varying, 10, 0}, node_declare, kValue + 12, 8},
        {"store", 4, true, blr({{blr_store}, rid(Pass2Catalogue::kEmp, 1), {blr_begin, blr_end}}), node_store, 2, 4},
        {"modify", 4, true, {blr_modify, 0, 1, blr_begin, blr_end}, node_modify, 2, 4},
        {"erase", 4, true, {blr_erase, 0}, node_erase, 2, 4},
        {"list", 4, true, {blr_begin, blr_erase, 0, blr_end}, node_list, 2, 4},
        {"block", 4, false, {blr_block, blr_begin, blr_end, blr_end}, node_block, kBlockStateSize, 8},
        {"execute into", 4, false, blr({{blr_execute_text_into, 0, 0}, text("select 1"), {1}}), node_execute_text_into,
         kExecuteTextStateSize, 8},
    };
    OptimizerInstalled optimizer(&RecordingOptimizer::optimize);
    for (const SpaceCase& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes bytes = request(c.version, c.body);
        ParseScratch* scratch = nullptr;
        // A fatal check, since the lines after it dereference the scratch. It ends the whole test,
        // so rows after a failing one are not tried; the trace names the row that failed.
        ASSERT_EQ(error_of([&] { scratch = c.bound ? parse_bound(bytes) : parse(bytes); }), 0);
        TreeNode* root = nullptr;
        ASSERT_EQ(error_of([&] { root = pass2(scratch); }), 0);
        // The kind is compared after the pass because it need not match the verb: the via row, for
        // instance, ends as node_from.
        EXPECT_EQ(root->kind, c.kind);
        EXPECT_EQ(root->parent, nullptr);
        // The bytes before kImpureStart belong to the request itself, so no node may be placed
        // there.
        EXPECT_GE(root->impure_offset, kImpureStart);
        EXPECT_EQ(root->impure_offset % c.alignment, 0u) << root->impure_offset;
        // Nothing may be reserved after the root, otherwise the difference would grow beyond the
        // root's own size.
        EXPECT_EQ(scratch->impure - root->impure_offset, c.bytes);
    }
}

// Each aggregate of a map takes its space before the map's target field
// (a ValueDescriptor on 8 bytes): the distance is the aggregate's space.
TEST_F(Pass2Space, EveryAggregateOfAMapTakesItsSpace) {
    // There is no alignment column here: each aggregate in the table is expected on an 8-byte
    // boundary.
    struct AggregateCase {
        const char* name;
        int version;
        Bytes expression;
        int32_t kind;
        uint32_t bytes;
    };
    // Field 0 of context 0, the EMP inside the aggregate. Within the map, operands refer to this
    // inner context and not to the aggregate's context 1.
    const Bytes id = fid(0, 0);
    const AggregateCase cases[] = {
        {"count", 4, {blr_agg_count}, node_agg_count, kValueCount},
        {"count2", 4, blr({{blr_agg_count2}, id}), node_agg_count2, kValueCount},
        {"count distinct", 4, blr({{blr_agg_count_distinct}, id}), node_agg_count_distinct, kValueCount},
        {"max", 4, blr({{blr_agg_max}, id}), node_agg_max, kValueCount},
        {"min", 4, blr({{blr_agg_min}, id}), node_agg_min, kValueCount},
        {"total", 4, blr({{blr_agg_total}, id}), node_agg_total, kValue},
        {"total distinct", 4, blr({{blr_agg_total_distinct}, id}), node_agg_total_distinct, kValue},
        {"average", 4, blr({{blr_agg_average}, id}), node_agg_average, kValueCount},
        {"average distinct", 4, blr({{blr_agg_average_distinct}, id}), node_agg_average_distinct, kValueCount},
        {"total2", 5, blr({{blr_agg_total}, id}), node_agg_total2, kValue},
        {"total distinct2", 5, blr({{blr_agg_total_distinct}, id}), node_agg_total_distinct2, kValue},
        {"average2", 5, blr({{blr_agg_average}, id}), node_agg_average2, kValueCount},
        {"average distinct2", 5, blr({{blr_agg_average_distinct}, id}), node_agg_average_distinct2, kValueCount},
    };
    // No recording optimizer is installed here. The measured distance lies between two nodes of
    // one map entry, so whatever a record source reserves does not fall inside it.
    for (const AggregateCase& c : cases) {
        SCOPED_TRACE(c.name);
        // aggregate as context 1 over EMP as context 0, no grouping, field 0 = the aggregate
        ParseScratch* scratch = parse(request(
            c.version, blr({{blr_aggregate, 1}, emp_rse(0), {blr_group_by, 0, blr_map, 1, 0, 0, 0}, c.expression})));
        TreeNode* root = nullptr;
        ASSERT_EQ(error_of([&] { root = pass2(scratch); }), 0);
        ASSERT_EQ(root->kind, node_aggregate);
        // Sub-node 3 of an aggregate is its map, and each map entry pairs the expression, sub-node
        // 0, with the target field, sub-node 1.
        TreeNode* entry = root->node(3)->node(0);
        TreeNode* aggregate = entry->node(0);
        EXPECT_EQ(aggregate->kind, c.kind);
        EXPECT_EQ(aggregate->count, 0) << "the aggregate's operand is no longer a sub-node";
        EXPECT_EQ(aggregate->impure_offset % 8, 0u);
        // The target starts on an 8-byte boundary, so this equality also demands that the
        // aggregate's size is a multiple of 8. Otherwise the padding would show up in the
        // distance.
        EXPECT_EQ(entry->node(1)->impure_offset - aggregate->impure_offset, c.bytes);
        // The first number of the aggregate node is its stream. The pass must have built a record
        // format for that stream out of the map.
        EXPECT_NE(CMP_stream_slot(context(), scratch, static_cast<uint32_t>(root->number(0)))->format, nullptr);
    }
}

// The parse stands outside error_of on purpose: the parser accepts unique over a literal, and it
// is the second pass that has to refuse it.
TEST_F(Pass2Space, AUniqueOfSomethingElseThanASelectionIsRefused) {
    ParseScratch* scratch = parse(request(4, blr({{blr_unique}, literal(1)})));
    EXPECT_EQ(error_of([&] { pass2(scratch); }), qel_wish_list);
}

// Pins exact offsets to show the order of reservation: sub-nodes in the order written, then their
// parent. A change in the walking order or in the starting offset shows here first.
TEST_F(Pass2Space, MessageParameterAndListFollowOneAnother) {
    // begin { message 0 (integer); send 0 { assignment(1, parameter 0 0) } }
    ParseScratch* scratch =
        parse(request(4, blr({{blr_begin, blr_message, 0, 1, 0, blr_long, 0, blr_send, 0, blr_assignment},
                              literal(1),
                              {blr_parameter, 0, 0, 0, blr_end}})));
    TreeNode* root = pass2(scratch);
    TreeNode* message = root->node(0);
    // The send holds its assignment as sub-node 0, and the assignment holds its source as sub-node
    // 0 and its target as sub-node 1.
    TreeNode* send = root->node(1);
    TreeNode* parameter = send->node(0)->node(1);
    EXPECT_EQ(message->impure_offset, 104u);    // 100 rounded up to 8; 4 bytes of message
    EXPECT_EQ(parameter->impure_offset, 112u);  // 108 rounded up to 8; a descriptor
    EXPECT_EQ(root->kind, node_list);           // a message is no assignment
    // The list comes after both statements because it is their parent. It needs only a 4-byte
    // boundary, so it follows the descriptor without a gap.
    EXPECT_EQ(root->impure_offset, 112u + kDescriptor);
    EXPECT_EQ(scratch->impure, 112u + kDescriptor + 2);
    // The pass also fills in the parent links, which later code needs to climb from a node to the
    // statement around it.
    EXPECT_EQ(parameter->parent, send->node(0));
    EXPECT_EQ(send->parent, root);
}

// A parameter2 carries one null flag and a parameter3 carries two, each being a parameter node
// below the main one. The test collects the offsets of the values and the flags of both sends and
// compares them in pairs.
TEST_F(Pass2Space, TheNullFlagsOfAParameterHaveSpaceOfTheirOwn) {
    // begin { message 0 (integer, smallint, smallint);
    //         send 0 { assignment(1, parameter2 0 0 1) }
    //         send 0 { assignment(1, parameter3 0 0 1 2) } }
    ParseScratch* scratch = parse(request(
        4, blr({{blr_begin, blr_message, 0, 3, 0, blr_long, 0, blr_short, 0, blr_short, 0, blr_send, 0, blr_assignment},
                literal(1),
                {blr_parameter2, 0, 0, 0, 1, 0, blr_send, 0, blr_assignment},
                literal(1),
                {blr_parameter3, 0, 0, 0, 1, 0, 2, 0, blr_end}})));
    TreeNode* root = pass2(scratch);
    // An assignment sets each flag as a target of its own: none may share
    // a descriptor, nor sit at offset 0 (the request's own fields).
    std::vector<uint32_t> offsets;
    // The loop variable does double duty: it is the position of the send in the list, after the
    // message at 0, and also the number of flags its parameter has. Statement 1 gives two offsets
    // and statement 2 gives three, five in all.
    for (int send = 1; send <= 2; ++send) {
        TreeNode* parameter = root->node(send)->node(0)->node(1);
        offsets.push_back(parameter->impure_offset);
        for (int flag = 0; flag < send; ++flag) {
            // A missing flag node must stop the test here, as the next line dereferences it.
            ASSERT_NE(parameter->node(flag), nullptr);
            offsets.push_back(parameter->node(flag)->impure_offset);
        }
    }
    for (size_t i = 0; i < offsets.size(); ++i) {
        // Nodes start at 100, so a smaller offset means that the node was never given space.
        EXPECT_GE(offsets[i], 100u) << "node " << i;
        // Each pair is compared once. The smaller offset is subtracted from the larger because the
        // values are unsigned, and the other way round the result would wrap to a huge distance
        // and pass.
        for (size_t j = 0; j < i; ++j)
            EXPECT_GE(offsets[i] > offsets[j] ? offsets[i] - offsets[j] : offsets[j] - offsets[i], kDescriptor)
                << "nodes " << j << " and " << i;
    }
}

// A field normally takes a descriptor, but as a sort key it takes a value with a count. Both forms
// occur in one selection here, so the two sizes can be compared side by side.
TEST_F(Pass2Space, ASortKeyFieldHoldsAValueWithACount) {
    OptimizerInstalled optimizer(&RecordingOptimizer::optimize);
    // count of EMP with boolean ID = ID, sorted by NAME
    ParseScratch* scratch = parse(request(
        4,
        blr({{blr_count},
             emp_rse(0,
                     blr({{blr_boolean, blr_eql}, fid(0, 0), fid(0, 0), {blr_sort, 1, blr_ascending}, fid(0, 1)}))})));
    TreeNode* count = pass2(scratch);
    TreeNode* rse = count->node(0);
    TreeNode* key = rse->node(kRseSort)->node(0);
    // The right operand of the comparison, the last node of the boolean to reserve space and so
    // the direct neighbour of the sort key.
    TreeNode* compared = rse->node(kRseBoolean)->node(1);
    EXPECT_TRUE(key->flags & kNodeSortKey);
    EXPECT_FALSE(compared->flags & kNodeSortKey);
    // Both distances depend on the walking order: the boolean, then the sort, then the count
    // itself. Each difference is the size of the node with the lower offset.
    EXPECT_EQ(count->impure_offset - key->impure_offset, kValueCount);
    EXPECT_EQ(key->impure_offset - compared->impure_offset, kDescriptor);
}

// The list is rewritten to the cheaper kind only if no other statement is among its members. One
// erase beside an assignment is enough to keep it a plain list.
TEST_F(Pass2Space, AListOfAssignmentsOnlyBecomesAnAssignmentList) {
    const Bytes assignment = blr({{blr_assignment}, literal(1), fid(0, 0)});
    TreeNode* three = pass2(parse_bound(request(4, blr({{blr_begin}, assignment, assignment, assignment, {blr_end}}))));
    EXPECT_EQ(three->kind, node_assignment_list);
    TreeNode* mixed = pass2(parse_bound(request(4, blr({{blr_begin}, assignment, {blr_erase, 0, blr_end}}))));
    EXPECT_EQ(mixed->kind, node_list);
}

// The counter is set by hand just below the limit, which tests the border without compiling a
// request large enough to reach it.
TEST_F(Pass2Space, AnAreaOverItsLimitIsRefused) {
    const Bytes add = request(4, blr({{blr_add}, literal(1), literal(2)}));
    // The add's impure value ends exactly at the limit: accepted.
    ParseScratch* scratch = parse(add);
    // The literals take nothing and this offset is already on an 8-byte boundary, so the add
    // starts right here and its last byte is the last one allowed.
    scratch->impure = kImpureAreaLimit - kValue;
    EXPECT_EQ(error_of([&] { pass2(scratch); }), 0);
    EXPECT_EQ(scratch->impure, kImpureAreaLimit);
    // One byte further, the value's 8-byte boundary is 8 bytes on.
    scratch = parse(add);
    // The start is now rounded up to kImpureAreaLimit - kValue + 8, so the value would end 8 bytes
    // past the limit.
    scratch->impure = kImpureAreaLimit - kValue + 1;
    EXPECT_EQ(error_of([&] { pass2(scratch); }), qel_random);
}

// Calls the reservation directly, with no tree, to cover the arithmetic at the edges. The counter
// is rounded up to the alignment, that is the offset returned, and the size is then added: 13 with
// 3 bytes on 8 gives offset 16 and counter 19.
TEST(ImpureReservation, AlignsAndNeverPassesTheLimit) {
    struct Case {
        uint32_t counter, size, alignment;
        bool refused;
        // Read for accepted rows alone; the refused rows leave them at 0.
        uint32_t offset, after;
    };
    // A size of 0 still moves the counter to the boundary, from 19 to 20. The wrapping rows need
    // care: 64 plus 0xFFFFFFF0 is 48 in 32 bits, and 0xFFFFFFFD rounded up to 4 is 0. Both look
    // far below the limit, so the check must not trust a sum that has wrapped.
    const Case cases[] = {
        {13, 3, 8, false, 16, 19},
        {19, 0, 4, false, 20, 20},
        {19, 2, 1, false, 20, 22},  // below 4 counts as 4
        {20, 8, 8, false, 24, 32},
        {kImpureAreaLimit - 8, 8, 8, false, kImpureAreaLimit - 8, kImpureAreaLimit},
        {kImpureAreaLimit, 0, 4, false, kImpureAreaLimit, kImpureAreaLimit},
        {kImpureAreaLimit - 7, 4, 8, true, 0, 0},
        {64, 0xFFFFFFF0u, 8, true, 0, 0},  // a size that would wrap the counter
        {0xFFFFFFFDu, 0, 4, true, 0, 0},
    };
    // Used here just for error_of, which turns a raised error into its status code, so both
    // options stay off.
    test::StorageHarness harness(test::StorageHarness::Options{.create = false, .enter_engine = false});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.counter);
        // A fresh scratch per row, so no counter carries over from the row before.
        ParseScratch scratch;
        scratch.impure = c.counter;
        uint32_t offset = 0;
        const QEL_STATUS code = harness.error_of([&] { offset = CMP_reserve_aligned(&scratch, c.size, c.alignment); });
        if (c.refused) {
            EXPECT_EQ(code, qel_random);
            // A refusal must leave the counter as it was; the caller sees no half-made
            // reservation.
            EXPECT_EQ(scratch.impure, c.counter);
        } else {
            EXPECT_EQ(code, 0);
            EXPECT_EQ(offset, c.offset);
            EXPECT_EQ(scratch.impure, c.after);
        }
    }
    // Without a scratch there is no counter to move, and the result is offset 0 instead of an
    // error. No node can have 0 as a real offset, since the request's own fields lie there.
    EXPECT_EQ(CMP_reserve_aligned(nullptr, 8, 8), 0u);
}

// ---------------------------------------------------------------------------
// Streams: referenced fields, updates, record sources

class Pass2Streams : public Kolvane::test::Pass2Test {
protected:
    // Gives the field ids in ascending order and without repeats, so callers can compare the
    // result with a plain list.
    std::vector<int32_t> referenced(ParseScratch* scratch, uint32_t stream) {
        std::vector<int32_t> ids;
        NumberBitmap* bitmap = CMP_stream_slot(context(), scratch, stream)->referenced_fields;
        // The search starts at -1 because it returns the next member above id; starting at 0 would
        // miss field 0.
        for (int32_t id = -1; BITMAP_next_member(bitmap, &id, kBitmapForward);)
            ids.push_back(id);
        return ids;
    }
    uint16_t stream_flags(ParseScratch* scratch, uint32_t stream) {
        return CMP_stream_slot(context(), scratch, stream)->stream_flags;
    }
};

// Compiles three loops over EMP: one that just reads, one that modifies and one that erases. The
// results are read from the stream slots, so the tree returned by the pass is ignored.
TEST_F(Pass2Streams, FieldsReadAreReferencedAndAModifiedRecordIsReferencedWhole) {
    OptimizerInstalled optimizer(&RecordingOptimizer::optimize);
    // for EMP 0 with HIRED = HIRED: NAME := NAME
    ParseScratch* scratch = parse(request(4, blr({{blr_for},
                                                  emp_rse(0, blr({{blr_boolean, blr_eql}, fid(0, 3), fid(0, 3)})),
                                                  {blr_assignment},
                                                  fid(0, 1),
                                                  fid(0, 1)})));
    pass2(scratch);
    // HIRED (3) comes from the boolean and NAME (1) from the assignment. Each is mentioned twice
    // and recorded once.
    EXPECT_EQ(referenced(scratch, 0), (std::vector<int32_t>{1, 3}));
    // An assignment to a field does not by itself mark the stream as updated; that takes a modify
    // or an erase.
    EXPECT_FALSE(stream_flags(scratch, 0) & kStreamUpdated);

    // for EMP 0: modify 0 as 1 { NAME of 1 := NAME of 0 }
    scratch = parse(request(4, blr({{blr_for}, emp_rse(0), {blr_modify, 0, 1, blr_assignment}, fid(0, 1), fid(1, 1)})));
    pass2(scratch);
    // The modify body reads NAME alone, yet all five fields of EMP are referenced, since the old
    // record must be available in full.
    EXPECT_EQ(referenced(scratch, 0), (std::vector<int32_t>{0, 1, 2, 3, 4}));
    // The new record is a stream of its own and does not get the whole-record treatment: it has
    // just the field that was assigned.
    EXPECT_EQ(referenced(scratch, 1), (std::vector<int32_t>{1}));
    // The mark goes on the stream of the old record, the one being changed, and not on the stream
    // that holds the new one.
    EXPECT_TRUE(stream_flags(scratch, 0) & kStreamUpdated);
    EXPECT_FALSE(stream_flags(scratch, 1) & kStreamUpdated);
    EXPECT_FALSE(stream_flags(scratch, 1) & kStreamActive) << "the new record is active only inside the modify";

    scratch = parse(request(4, blr({{blr_for}, emp_rse(0), {blr_erase, 0}})));
    pass2(scratch);
    EXPECT_TRUE(stream_flags(scratch, 0) & kStreamUpdated);
}

// A sub-query that does not depend on the record of the outer loop can be computed once and kept.
// It then gets a value of its own and an entry in the scratch's list of invariants; a variant one
// gets neither.
TEST_F(Pass2Streams, SubQueriesOfNoOuterStreamAreInvariant) {
    OptimizerInstalled optimizer(&RecordingOptimizer::optimize);
    // for EMP 0 with any (DEPT 1): nothing
    const Bytes body =
        blr({{blr_for},
             emp_rse(0, blr({{blr_boolean, blr_any, blr_rse, 1}, rid(Pass2Catalogue::kDept, 1), {blr_end}})),
             {blr_begin, blr_end}});
    for (const bool variant : {false, true}) {
        SCOPED_TRACE(variant ? "reads the outer stream" : "reads no outer stream");
        // Parsed anew for each round, because the pass changes flags, offsets and the invariant
        // list of the scratch.
        ParseScratch* scratch = parse(request(4, body));
        // Taken before the pass and still used after it: the second pass marks this same node.
        TreeNode* any = scratch->root->node(0)->node(kRseBoolean);
        ASSERT_EQ(any->kind, node_any);
        // The first pass is not run in this test, so the mark is set by hand. That isolates what
        // the second pass does with it.
        if (variant)
            any->node(0)->flags |= kNodeVariant;  // what the first pass marks when the sub-query reads EMP
        TreeNode* loop = pass2(scratch);
        // The loop's body follows the selection directly, so its offset shows how much the
        // sub-query has reserved.
        TreeNode* statement = loop->node(1);  // the next node to take space
        EXPECT_EQ(bool(any->flags & kNodeInvariant), !variant);
        if (variant) {
            EXPECT_EQ(scratch->invariants, nullptr);
            EXPECT_EQ(statement->impure_offset, any->impure_offset) << "a variant sub-query holds no value";
        } else {
            ASSERT_NE(scratch->invariants, nullptr);
            // The list holds the sub-query node itself, and the null next shows that nothing else
            // in the request was taken for an invariant.
            EXPECT_EQ(scratch->invariants->object, any);
            EXPECT_EQ(scratch->invariants->next, nullptr);
            EXPECT_EQ(any->impure_offset % 8, 0u);
            // The value fills the whole gap between the two nodes, so it is exactly one
            // ImpureValue.
            EXPECT_EQ(statement->impure_offset, any->impure_offset + kValue);
        }
        EXPECT_FALSE(scratch->root->flags & kNodeInvariant) << "a FOR loop is never invariant";
    }
}

// Covers the same rule as the test before it, but with the variant mark coming from the real first
// pass, so that the two passes are shown to agree on the flag.
TEST_F(Pass2Streams, BothPassesTellInvariantFromVariantSubQueries) {
    OptimizerInstalled optimizer(&RecordingOptimizer::optimize);
    // for EMP 0 with any (DEPT 1 with DEPT.ID = <operand>): nothing
    const auto request_with = [](const Bytes& operand) {
        return request(4, blr({{blr_for},
                               emp_rse(0, blr({{blr_boolean, blr_any, blr_rse, 1},
                                               rid(Pass2Catalogue::kDept, 1),
                                               {blr_boolean, blr_eql},
                                               fid(1, 0),
                                               operand,
                                               {blr_end}})),
                               {blr_begin, blr_end}}));
    };
    for (const bool outer : {false, true}) {
        SCOPED_TRACE(outer ? "DEPT.ID = EMP.ID" : "DEPT.ID = 1");
        ParseScratch* scratch = parse(request_with(outer ? fid(0, 0) : literal(1)));
        // The result is stored back as the root, since the first pass returns the tree to go on
        // with. The second pass must run after it, as it depends on the variant marks.
        ASSERT_EQ(error_of([&] { scratch->root = CMP_pass1(context(), scratch, scratch->root, nullptr, 0, false); }),
                  0);
        ASSERT_EQ(error_of([&] { pass2(scratch); }), 0);
        // Looked up through the root after both passes, so that it finds the node in the final
        // tree.
        TreeNode* any = scratch->root->node(0)->node(kRseBoolean);
        ASSERT_EQ(any->kind, node_any);
        // With EMP.ID as the operand the answer may change with each EMP record, so nothing may be
        // kept; with the literal 1 it is the same for the whole loop.
        EXPECT_EQ(bool(any->flags & kNodeInvariant), !outer);
        EXPECT_EQ(scratch->invariants != nullptr, !outer);
    }
}

// The clone is made after the pass, when the original already has its offsets. Copying those as
// they are would make two nodes write to the same place, so the clone must reserve anew.
TEST_F(Pass2Streams, AClonedExpressionHasSpaceOfItsOwn) {
    ParseScratch* scratch = parse_bound(request(4, blr({{blr_add}, fid(0, 1), literal(1)})));
    TreeNode* original = pass2(scratch);
    // The counter before cloning separates the two: offsets below it belong to the original tree.
    const uint32_t before = scratch->impure;
    TreeNode* clone = CMP_clone_expression(context(), scratch, original);
    ASSERT_NE(clone, original);
    EXPECT_EQ(clone->kind, node_add);
    EXPECT_NE(clone->node(0), original->node(0));
    // The copied field lies at or beyond the old counter, so it shares nothing with the original
    // field.
    EXPECT_GE(clone->node(0)->impure_offset, before);
    // As in the pass itself, the operands come first and the add last, so the add's value ends at
    // the counter.
    EXPECT_EQ(scratch->impure - clone->impure_offset, kValue);
    // A parameter is the one the message holds: never copied.
    ParseScratch* with_message =
        parse(request(4, blr({{blr_begin, blr_message, 0, 1, 0, blr_long, 0, blr_send, 0, blr_assignment},
                              literal(1),
                              {blr_parameter, 0, 0, 0, blr_end}})));
    TreeNode* parameter = pass2(with_message)->node(1)->node(0)->node(1);
    ASSERT_EQ(parameter->kind, node_parameter);
    // Sharing is required here: a copy would be a parameter apart from the one in the message, so
    // the same node must come back.
    EXPECT_EQ(CMP_clone_expression(context(), with_message, parameter), parameter);
}

// Four selections, each on its own stream, make the order visible. A source is stacked when its
// selection is complete, so nested ones come before those around them.
TEST_F(Pass2Streams, EverySelectionGetsItsSourceInnermostFirst) {
    OptimizerInstalled optimizer(&RecordingOptimizer::optimize);
    // for EMP 0 with exists (DEPT 1): for DEPT 2 { count (EMP 3) ... }
    const Bytes dept_exists = blr({{blr_boolean, blr_exists, blr_rse, 1}, rid(Pass2Catalogue::kDept, 1), {blr_end}});
    // The body is an if whose condition compares the count with 0. Its first blr_end closes the
    // empty block and the second one stands for the absent else branch.
    const Bytes inner_loop = blr({{blr_for, blr_rse, 1},
                                  rid(Pass2Catalogue::kDept, 2),
                                  {blr_end},
                                  {blr_if, blr_eql, blr_count},
                                  emp_rse(3),
                                  literal(0),
                                  {blr_begin, blr_end, blr_end}});
    ParseScratch* scratch = parse(request(4, blr({{blr_for}, emp_rse(0, dept_exists), inner_loop})));
    TreeNode* outer = pass2(scratch);
    TreeNode* exists = outer->node(0)->node(kRseBoolean);
    TreeNode* inner = outer->node(1);
    // The path runs from the inner loop to its if, then to the condition, then to the left
    // operand.
    TreeNode* count = inner->node(1)->node(0)->node(0);
    ASSERT_EQ(count->kind, node_count);
    // Nodes keep their source in a slot that depends on the kind: 3 for a loop and for the count,
    // 1 for the exists.
    const auto source = [](TreeNode* node, int slot) { return static_cast<StreamBlock*>(node->object(slot)); };
    ASSERT_NE(source(outer, 3), nullptr);
    EXPECT_EQ(source(outer, 3)->stream, 0);
    EXPECT_EQ(source(exists, 1)->stream, 1);
    EXPECT_EQ(source(inner, 3)->stream, 2);
    EXPECT_EQ(source(count, 3)->stream, 3);
    // The stack, top first: the outer loop last made, the exists first.
    std::vector<StreamBlock*> stacked;
    // The sources form a linked stack with the newest at the head, so walking it gives the reverse
    // of the order of creation.
    for (StackNode* node = scratch->loop_sources; node; node = node->next)
        stacked.push_back(static_cast<StreamBlock*>(node->object));
    // The inner loop lies above its count although its selection is written first: a loop's source
    // is made after its statement has been walked. Creation therefore runs exists, count, inner
    // loop, outer loop.
    EXPECT_EQ(stacked,
              (std::vector<StreamBlock*>{source(outer, 3), source(inner, 3), source(count, 3), source(exists, 1)}));
    // A stream is active just while the code that may use it is being compiled. A flag left set
    // would let a later selection rely on a record that is not there.
    for (uint32_t stream = 0; stream < 4; ++stream)
        EXPECT_FALSE(CMP_stream_slot(context(), scratch, stream)->stream_flags & kStreamActive) << stream;
}

TEST_F(Pass2Streams, TheStandInReadsRelationsInStorageOrder) {
    // for EMP 0: nothing
    ParseScratch* scratch = parse(request(4, blr({{blr_for}, emp_rse(0), {blr_begin, blr_end}})));
    TreeNode* loop = pass2(scratch);
    auto* sequential = static_cast<StreamBlock*>(loop->object(3));
    ASSERT_NE(sequential, nullptr);
    EXPECT_EQ(sequential->kind, StreamKind::sequential);
    EXPECT_EQ(sequential->stream, 0);
    // Compared by pointer: the source refers to the catalogue's own relation block.
    EXPECT_EQ(sequential->relation, names_.relation(Pass2Catalogue::kEmp));
    // The relation was named with rid, which carries no alias; the rid2 case further down shows
    // the opposite.
    EXPECT_EQ(sequential->alias, nullptr);
    EXPECT_EQ(sequential->flags, 0);
    EXPECT_EQ(sequential->impure_offset % 8, 0u);
    // The source keeps 8 bytes of state. Its reservation is the last of the request, as a loop
    // takes no space of its own.
    EXPECT_EQ(scratch->impure, sequential->impure_offset + 8);

    // for singular EMP as E with ID = 1: a boolean over the sequential source
    scratch = parse(request(4, blr({{blr_for, blr_singular, blr_rse, 1},
                                    rid2(Pass2Catalogue::kEmp, "E", 0),
                                    {blr_boolean, blr_eql},
                                    fid(0, 0),
                                    literal(1),
                                    {blr_end, blr_begin, blr_end}})));
    loop = pass2(scratch);
    auto* boolean = static_cast<StreamBlock*>(loop->object(3));
    EXPECT_EQ(boolean->kind, StreamKind::boolean);
    EXPECT_EQ(boolean->count, 1);
    // The singular mark sits on the outermost source, the one the loop reads from, because that is
    // where a second record would be noticed.
    EXPECT_EQ(boolean->flags, kSourceSingular);
    // The source points to the selection's own condition instead of a copy, so the space reserved
    // for that condition by the pass is the one used at run time.
    EXPECT_EQ(boolean->arguments[0].node, loop->node(0)->node(kRseBoolean));
    ASSERT_NE(boolean->next, nullptr);
    EXPECT_EQ(boolean->next->kind, StreamKind::sequential);
    ASSERT_NE(boolean->next->alias, nullptr);
    EXPECT_EQ(boolean->next->alias->view(), "E");
    // Just the head of the chain is stacked; the sequential source is reached through its next.
    EXPECT_EQ(scratch->loop_sources->object, boolean);

    // Two relations: a cross of their sequential sources, in the order written.
    scratch = parse(request(4, blr({{blr_for, blr_rse, 2},
                                    rid(Pass2Catalogue::kEmp, 0),
                                    rid(Pass2Catalogue::kDept, 1),
                                    {blr_end, blr_begin, blr_end}})));
    loop = pass2(scratch);
    auto* cross = static_cast<StreamBlock*>(loop->object(3));
    EXPECT_EQ(cross->kind, StreamKind::cross);
    // A fatal check, because the lines below index both arguments. For a cross the arguments are
    // sources, while for a boolean they are nodes.
    ASSERT_EQ(cross->count, 2);
    EXPECT_EQ(cross->arguments[0].source->stream, 0);
    EXPECT_EQ(cross->arguments[0].source->kind, StreamKind::sequential);
    EXPECT_EQ(cross->arguments[1].source->relation, names_.relation(Pass2Catalogue::kDept));
    EXPECT_EQ(cross->impure_offset % 8, 0u);

    // What it cannot do is refused, not guessed: an outer join, a sort, a first.
    const Bytes refused[] = {
        blr({{blr_for, blr_rse, 2},
             rid(Pass2Catalogue::kEmp, 0),
             rid(Pass2Catalogue::kDept, 1),
             {blr_join_type, blr_left, blr_boolean, blr_eql},
             fid(0, 0),
             fid(1, 0),
             {blr_end, blr_begin, blr_end}}),
        blr({{blr_for}, emp_rse(0, blr({{blr_sort, 1, blr_ascending}, fid(0, 0)})), {blr_begin, blr_end}}),
        blr({{blr_for}, emp_rse(0, blr({{blr_first}, literal(1)})), {blr_begin, blr_end}}),
    };
    // Each body parses without trouble, so the refusal comes from the pass. These requests are
    // valid BLR, which is why the code is qel_wish_list and not a syntax error.
    for (const Bytes& body : refused) {
        scratch = parse(request(4, body));
        EXPECT_EQ(error_of([&] { pass2(scratch); }), qel_wish_list);
    }
}

// The path is put together by following view_stream outwards from the given stream. Each step adds
// the alias if there is one and the relation's name if not, and the names are joined by spaces
// with the outermost first.
TEST_F(Pass2Streams, TheAliasPathNamesTheViewsOutermostFirst) {
    ParseScratch* scratch = parse(request(4, emp_rse(0)));
    // Stream 0 was not reached through a view, so there is no path and the result is null, not an
    // empty string.
    EXPECT_EQ(CMP_stream_alias_path(context(), scratch, 0), nullptr);
    // Stream 2 reached through view stream 1 ("VV"), itself reached through stream 0 (no alias: its name).
    ScratchSlot* outer = CMP_stream_slot(context(), scratch, 0);
    // The slots are filled by hand, so the path can be tested without expanding a real view. This
    // one has no view set, which ends the walk.
    outer->relation = names_.relation(Pass2Catalogue::kV2);
    ScratchSlot* middle = CMP_stream_slot(context(), scratch, 1);
    middle->view = names_.relation(Pass2Catalogue::kV2);
    middle->view_stream = 0;
    set_alias(scratch, 1, "VV");
    ScratchSlot* inner = CMP_stream_slot(context(), scratch, 2);
    inner->relation = names_.relation(Pass2Catalogue::kEmp);
    inner->view = names_.relation(Pass2Catalogue::kV1);
    inner->view_stream = 1;
    // From stream 2 the walk meets EMP, which has no alias, then VV, the alias of stream 1, then
    // V2, the name of the relation on stream 0. Reversed, that gives V2 VV EMP.
    CountedString* path = CMP_stream_alias_path(context(), scratch, 2);
    ASSERT_NE(path, nullptr);
    EXPECT_EQ(path->view(), "V2 VV EMP");
}

// ---------------------------------------------------------------------------
// Comparisons and formats (with the descriptors of the expressions)

class Pass2Values : public Kolvane::test::Pass2Test {
protected:
    // Writes the entry count in two bytes with a fixed zero high byte, so at most 255 entries fit.
    // The ids may leave gaps: a map with 0, 1, 2 and 4 has a count of 4.
    static Bytes map(std::initializer_list<std::pair<uint16_t, Bytes>> entries) {
        Bytes bytes = {blr_map, static_cast<uint8_t>(entries.size()), 0};
        for (const auto& [id, expression] : entries) {
            bytes.push_back(static_cast<uint8_t>(id));
            bytes.push_back(static_cast<uint8_t>(id >> 8));
            bytes.insert(bytes.end(), expression.begin(), expression.end());
        }
        return bytes;
    }
    // In a record format the address member holds the field's distance from the start of the
    // record, not a real pointer. The cast allows it to be compared with plain numbers and must
    // not be followed by a read.
    static uintptr_t offset(const ValueDescriptor& field) { return reinterpret_cast<uintptr_t>(field.address); }
};

// The mark goes on the operand opposite the date: in HIRED = text the text gets it, and in text <
// HIRED the text again, though it now comes first. Without a date on either side nothing is
// marked.
TEST_F(Pass2Values, AnOperandComparedWithADateIsComparedAsADate) {
    const Bytes hired = fid(0, 3), id = fid(0, 0), day = text("2024-02-29");
    struct Case {
        const char* name;
        Bytes body;
        // Its length also tells the loop below how many operands to look at, so it must not exceed
        // the number of operands of the verb.
        std::vector<bool> flagged;  // per operand
    };
    const Case cases[] = {
        {"date first", blr({{blr_eql}, hired, day}), {false, true}},
        {"date second", blr({{blr_lss}, day, hired}), {true, false}},
        {"no date", blr({{blr_eql}, id, day}), {false, false}},
        {"starting", blr({{blr_starting}, hired, day}), {false, true}},
        {"between", blr({{blr_between}, hired, day, day}), {true, true, false}},
        {"between of no date", blr({{blr_between}, id, day, day}), {false, false, false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TreeNode* root = pass2(parse_bound(request(4, c.body)));
        for (size_t i = 0; i < c.flagged.size(); ++i)
            EXPECT_EQ(bool(root->node(static_cast<int>(i))->flags & kNodeDateCompare), c.flagged[i]) << i;
    }
}

// The db-key of a view may be unusable, which the tests express with a flag on the node. A
// comparison or a missing test on such a key fails, whatever the operand's position, while a
// concatenation accepts it.
TEST_F(Pass2Values, AViewDbkeyThatCannotBeUsedIsRefusedInAComparison) {
    const Bytes key = {blr_dbkey, 0};
    struct Case {
        const char* name;
        Bytes body;
        int operand;  // the one marked as a view's unusable db-key
        // A code of 0 means that the request must compile.
        QEL_STATUS code;
    };
    const Case cases[] = {
        {"first", blr({{blr_eql}, key, text("12345678")}), 0, qel_bad_dbkey},
        {"second", blr({{blr_neq}, text("12345678"), key}), 1, qel_bad_dbkey},
        {"third of between", blr({{blr_between}, text("a"), text("b"), key}), 2, qel_bad_dbkey},
        {"missing", blr({{blr_missing}, key}), 0, qel_bad_dbkey},
        {"not in a comparison", blr({{blr_concatenate}, key, key}), 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ParseScratch* scratch = parse_bound(request(4, c.body));
        // Set between the parse and the pass, since no real view is expanded here. It goes on the
        // root's own operand, so the body's root has to be the comparison.
        scratch->root->node(c.operand)->flags |= kNodeViewDbkey;
        EXPECT_EQ(error_of([&] { pass2(scratch); }), c.code);
    }
}

// Each field of the union must hold values from either member, so its type is derived from both
// maps: kinds that differ are widened, and the larger length wins.
TEST_F(Pass2Values, AUnionFieldTakesATypeEveryMemberFits) {
    // union (stream 0, context 2) of EMP (context 0) and DEPT (context 1):
    //   0: ID INTEGER          | ID SMALLINT      -> BIGINT
    //   1: NAME CHAR(10)       | TITLE VARCHAR(20) -> VARCHAR(20)
    //   2: PHOTO BLOB          | ID SMALLINT      -> QUAD
    //   4: (none)              | ID SMALLINT      -> SMALLINT, 3 left untyped
    const Bytes dept = blr({{blr_rse, 1}, rid(Pass2Catalogue::kDept, 1), {blr_end}});
    // Streams are numbered in the order of parsing and contexts as the request states them. The
    // union is therefore stream 0 though its context is 2, and EMP and DEPT are streams 1 and 2
    // though their contexts are 0 and 1.
    ParseScratch* scratch =
        parse(request(4, blr({{blr_union, 2, 2},
                              emp_rse(0),
                              map({{0, fid(0, 0)}, {1, fid(0, 1)}, {2, fid(0, 4)}}),
                              dept,
                              map({{0, fid(1, 0)}, {1, fid(1, 1)}, {2, fid(1, 0)}, {4, fid(1, 0)}})})));
    ASSERT_EQ(error_of([&] { pass2(scratch); }), 0);
    const RecordFormat* format = CMP_stream_slot(context(), scratch, 0)->format;
    ASSERT_NE(format, nullptr);
    // The count is the highest id plus one, 4 + 1, and not the number of mapped fields, of which
    // there are four.
    ASSERT_EQ(format->count, 5);
    const ValueDescriptor* f = format->fields;
    EXPECT_EQ(f[0].dtype, DT_BIGINT);
    EXPECT_EQ(f[0].length, 8);
    EXPECT_EQ(f[1].dtype, DT_VARCHAR);
    // The 20 characters of the title plus the 2-byte length of a varchar.
    EXPECT_EQ(f[1].length, 22);
    EXPECT_EQ(f[1].sub_type, CS_ASCII);
    EXPECT_EQ(f[2].dtype, DT_QUAD);
    // Id 3 is in neither map. Its slot stays untyped and takes no room in the record, and its
    // offset is left out of the comparison below.
    EXPECT_EQ(f[3].dtype, DT_NULL);
    EXPECT_EQ(f[4].dtype, DT_SMALLINT);
    // null flags 0..3; BIGINT 8..16; VARCHAR 16..38; QUAD 40..48; SMALLINT 48..50
    EXPECT_EQ((std::vector<uintptr_t>{offset(f[0]), offset(f[1]), offset(f[2]), offset(f[4])}),
              (std::vector<uintptr_t>{8, 16, 40, 48}));
    // The record ends with its last field: the smallint at 48 ends at 50 and the length is not
    // rounded up.
    EXPECT_EQ(format->length, 50);
    // The members' selections were walked: their streams are active for the optimizer.
    EXPECT_TRUE(CMP_stream_slot(context(), scratch, 1)->stream_flags & kStreamActive);
    EXPECT_TRUE(CMP_stream_slot(context(), scratch, 2)->stream_flags & kStreamActive);
}

// The format of the aggregate's stream is derived from its map alone: a plain field keeps its
// type, and an aggregate gets the type of its result.
TEST_F(Pass2Values, AnAggregateFormatHoldsItsMapsResults) {
    // aggregate (stream 0, context 1) over EMP (context 0) grouped by NAME:
    //   0 NAME, 1 count, 2 maximum of SALARY, 3 total of ID (version 4: double)
    ParseScratch* scratch = parse(request(4, blr({{blr_aggregate, 1},
                                                  emp_rse(0),
                                                  {blr_group_by, 1},
                                                  fid(0, 1),
                                                  map({{0, fid(0, 1)},
                                                       {1, {blr_agg_count}},
                                                       {2, blr({{blr_agg_max}, fid(0, 2)})},
                                                       {3, blr({{blr_agg_total}, fid(0, 0)})}})})));
    TreeNode* root = nullptr;
    ASSERT_EQ(error_of([&] { root = pass2(scratch); }), 0);
    // Sub-node 2 of the aggregate is the list of grouping fields. Grouping relies on sorted input,
    // which is why its key is treated as one of a sort.
    EXPECT_TRUE(root->node(2)->node(0)->flags & kNodeSortKey) << "a grouping key is a sort key";
    const RecordFormat* format = CMP_stream_slot(context(), scratch, 0)->format;
    ASSERT_NE(format, nullptr);
    ASSERT_EQ(format->count, 4);
    // The maximum keeps the type and scale of SALARY. The total of an integer becomes a double
    // because the request has version 4.
    const ValueDescriptor* f = format->fields;
    EXPECT_EQ(f[0].dtype, DT_CHAR);
    EXPECT_EQ(f[1].dtype, DT_INTEGER);
    EXPECT_EQ(f[2].dtype, DT_BIGINT);
    EXPECT_EQ(f[2].scale, -2);
    EXPECT_EQ(f[3].dtype, DT_DOUBLE);
    // null flags 0..3; CHAR(10) 4..14; INTEGER 16..20; BIGINT 24..32; DOUBLE 32..40
    EXPECT_EQ((std::vector<uintptr_t>{offset(f[0]), offset(f[1]), offset(f[2]), offset(f[3])}),
              (std::vector<uintptr_t>{4, 16, 24, 32}));
    // The double, the last field, starts at 32 and takes 8 bytes.
    EXPECT_EQ(format->length, 40);
}

// ---------------------------------------------------------------------------
// Malformed requests

// Every byte of some requests replaced by small numbers (counts, contexts,
// ids) and by the verbs that shape trees: whatever the parser accepts, the
// second pass compiles or refuses with an error, and no internal check
// fires.
TEST_F(Pass2Values, WhateverTheParserAcceptsCompilesOrIsRefused) {
    std::vector<uint8_t> values;
    // Small numbers hit the counts, ids and contexts, both the valid ones and those just out of
    // range, such as a context that was never declared.
    for (int value = 0; value < 24; ++value)
        values.push_back(static_cast<uint8_t>(value));
    for (const int verb : std::initializer_list<int>{
             blr_literal,  blr_dbkey, blr_field,    blr_fid,    blr_average,  blr_count,     blr_eql,
             blr_between,  blr_any,   blr_unique,   blr_stream, blr_rse,      blr_sort,      blr_boolean,
             blr_relation, blr_rid,   blr_union,    blr_map,    blr_group_by, blr_aggregate, blr_procedure,
             blr_singular, blr_plan,  blr_retrieve, blr_rid2,   blr_modify,   blr_erase,     blr_message,
             128,          254,       255})
        values.push_back(static_cast<uint8_t>(verb));
    // The requests cover the main shapes: a loop with a modify, a message with a sorted count, a
    // union and an aggregate. They are well formed, so one changed byte is enough to bring out a
    // near miss.
    const Bytes requests[] = {
        request(4, blr({{blr_for},
                        emp_rse(0, blr({{blr_boolean, blr_eql}, fid(0, 3), text("2024-01-01")})),
                        {blr_modify, 0, 1, blr_assignment},
                        fid(0, 1),
                        fid(1, 1)})),
        request(5, blr({{blr_begin, blr_message, 0, 2, 0, blr_long, 0, blr_text, 3, 0, blr_send, 0, blr_assignment,
                         blr_count},
                        emp_rse(0, blr({{blr_sort, 1, blr_descending}, fid(0, 0)})),
                        {blr_parameter, 0, 0, 0, blr_end}})),
        request(4, blr({{blr_union, 2, 2},
                        emp_rse(0),
                        map({{0, fid(0, 0)}}),
                        blr({{blr_rse, 1}, rid(Pass2Catalogue::kDept, 1), {blr_end}}),
                        map({{0, fid(1, 0)}})})),
        request(4, blr({{blr_aggregate, 1},
                        emp_rse(0),
                        {blr_group_by, 1},
                        fid(0, 1),
                        map({{0, {blr_agg_count}}, {1, blr({{blr_agg_max}, fid(0, 2)})}})})),
    };
    int compiled = 0;
    for (const Bytes& original : requests) {
        // The first byte is left alone because it is the version, and the last because it is the
        // end of the request.
        for (size_t at = 1; at + 1 < original.size(); ++at) {
            for (const uint8_t value : values) {
                // The copy is taken from the original each time, so exactly one byte differs and a
                // failure can be traced to the position and value printed below.
                Bytes bytes = original;
                bytes[at] = value;
                ParseScratch* scratch = nullptr;
                // A refusal by the parser is a good outcome but leaves no tree to compile, so the
                // pass is skipped.
                if (error_of([&] { scratch = parse(bytes); }) != 0)
                    continue;
                const QEL_STATUS code = error_of([&] { pass2(scratch); });
                // An ordinary error is fine here. qel_bug_check is not, as it means that the pass
                // met a state it assumes to be impossible.
                ASSERT_NE(code, qel_bug_check) << "byte " << at << " = " << int(value);
                compiled += code == 0;
            }
        }
    }
    // Guards against an empty success: if each change were refused by the parser, the loop would
    // check nothing of the second pass.
    EXPECT_GT(compiled, 0);
}

// ---------------------------------------------------------------------------
// Plans

class Pass2Plans : public Kolvane::test::Pass2Test {
protected:
    // One plan item that reads the given relation sequentially. The relation is passed as finished
    // bytes, so it can come from rid or, with an alias path, from rid2.
    static Bytes retrieve(const Bytes& relation) { return blr({{blr_retrieve}, relation, {blr_sequential}}); }
    // The 2 is the number of items that follow. Joins nest, since either argument may be a join
    // itself.
    static Bytes join(const Bytes& first, const Bytes& second) { return blr({{blr_join, 2}, first, second}); }

    // A selection of the given sources and plan.
    ParseScratch* selection(std::initializer_list<Bytes> sources, const Bytes& plan) {
        // The number of sources is taken from the list, so the header cannot disagree with what
        // follows.
        Bytes body = {blr_rse, static_cast<uint8_t>(sources.size())};
        for (const Bytes& source : sources)
            body.insert(body.end(), source.begin(), source.end());
        body = blr({body, {blr_plan}, plan, {blr_end}});
        return parse(request(4, body));
    }
    // The root of these requests is the selection itself, so it goes straight to the selection's
    // part of the pass. Plans are bound there, and no record source is needed.
    QEL_STATUS bind(ParseScratch* scratch) {
        return error_of([&] { CMP_pass2_rse(context(), scratch, scratch->root); });
    }
    // Null as long as no item of the plan has been bound to the stream.
    const TreeNode* plan_item(ParseScratch* scratch, uint32_t stream) {
        return CMP_stream_slot(context(), scratch, stream)->plan_item;
    }
    // The item's chosen stream.
    static intptr_t item_stream(const TreeNode* item) { return item->node(0)->number(0); }
};

// Each stream of the selection needs exactly one plan item. The test tries a full plan, one that
// leaves out DEPT and one that names EMP twice.
TEST_F(Pass2Plans, BaseRelationsBindToTheirStreams) {
    const uint16_t emp = Pass2Catalogue::kEmp, dept = Pass2Catalogue::kDept;
    ParseScratch* scratch = selection({rid(emp, 0), rid(dept, 1)}, join(retrieve(rid(emp, 0)), retrieve(rid(dept, 1))));
    ASSERT_EQ(bind(scratch), 0);
    const TreeNode* plan = scratch->root->node(kRsePlan);
    // The slot must point to the plan's own node, in the order of the join, so the comparison is
    // by pointer.
    EXPECT_EQ(plan_item(scratch, 0), plan->node(0));
    EXPECT_EQ(plan_item(scratch, 1), plan->node(1));

    scratch = selection({rid(emp, 0), rid(dept, 1)}, retrieve(rid(emp, 0)));
    EXPECT_EQ(bind(scratch), qel_no_stream_plan);
    // The message argument names the relation that has no item, here DEPT, so the user can tell
    // what to add.
    EXPECT_EQ(string_argument(3), "DEPT");

    scratch = selection({rid(emp, 0)}, join(retrieve(rid(emp, 0)), retrieve(rid(emp, 0))));
    EXPECT_EQ(bind(scratch), qel_stream_twice);
    EXPECT_EQ(string_argument(3), "EMP");
}

// Plan items written by a user name the view and perhaps a table inside it, while the streams to
// be read are those of the base tables. All items here are written with context 0, the view, and
// the pass has to find the right stream from the relation and the alias path.
TEST_F(Pass2Plans, ItemsInsideAViewBindToItsBaseStreams) {
    const uint16_t emp = Pass2Catalogue::kEmp, dept = Pass2Catalogue::kDept, v2 = Pass2Catalogue::kV2;
    // V2 (stream 0) expanded into EMP as E (stream 1) and DEPT as D (stream 2).
    auto make = [&](const Bytes& plan) {
        ParseScratch* scratch = selection({rid(v2, 0), rid(emp, 1), rid(dept, 2)}, plan);
        // Done by hand, as the first pass would expand the view. It ties streams 1 and 2 to view
        // stream 0, which is what the search for an item goes by.
        expand_view(scratch, scratch->root, 0, {1, 2});
        set_alias(scratch, 1, "E");
        set_alias(scratch, 2, "D");
        return scratch;
    };
    // The view's name then the table's alias; the view's name alone with the table.
    ParseScratch* scratch = make(join(retrieve(rid2(emp, "V2 E", 0)), retrieve(rid2(dept, "V2", 0))));
    // A path of V2 E picks the EMP whose alias is E inside V2. For DEPT the view's name is enough,
    // because the view has just one DEPT.
    ASSERT_EQ(bind(scratch), 0);
    const TreeNode* plan = scratch->root->node(kRsePlan);
    EXPECT_EQ(plan_item(scratch, 1), plan->node(0));
    // The item was written with context 0 and now holds stream 1: binding replaces the view's
    // stream with the base table's.
    EXPECT_EQ(item_stream(plan->node(0)), 1);
    EXPECT_EQ(plan_item(scratch, 2), plan->node(1));
    EXPECT_EQ(item_stream(plan->node(1)), 2);
    // The view's own stream is never read directly, so it has no item, and its lack of one is no
    // error.
    EXPECT_EQ(plan_item(scratch, 0), nullptr);

    // The table's alias alone, and the table with no alias at all.
    scratch = make(join(retrieve(rid2(emp, "E", 0)), retrieve(rid(dept, 0))));
    ASSERT_EQ(bind(scratch), 0);
    // Either form must do when it leaves no doubt about the table, even though the view is not
    // mentioned.
    EXPECT_NE(plan_item(scratch, 1), nullptr);
    EXPECT_NE(plan_item(scratch, 2), nullptr);

    // Naming the view over two tables, an alias no stream has, a stream twice.
    const struct {
        Bytes plan;
        QEL_STATUS code;
        // The name expected in the error. It is the relation of the item, so the unknown alias X
        // is reported as EMP.
        const char* name;
    } errors[] = {
        {retrieve(rid(v2, 0)), qel_view_alias, "V2"},
        {join(retrieve(rid2(emp, "V2 X", 0)), retrieve(rid(dept, 0))), qel_stream_not_found, "EMP"},
        {join(retrieve(rid2(emp, "E", 0)), retrieve(rid2(emp, "V2 E", 0))), qel_stream_twice, "EMP"},
    };
    for (const auto& e : errors) {
        SCOPED_TRACE(e.name);
        // Each plan gets a new scratch, since binding writes to the slots and to the plan items.
        scratch = make(e.plan);
        EXPECT_EQ(bind(scratch), e.code);
        EXPECT_EQ(string_argument(3), e.name);
    }
}

// A view over a single table can be named in place of it, as there is just one stream it can mean.
// A view over two tables is refused with qel_view_alias in the test above.
TEST_F(Pass2Plans, AViewOverOneTableStandsForItsTable) {
    const uint16_t emp = Pass2Catalogue::kEmp, v1 = Pass2Catalogue::kV1, v3 = Pass2Catalogue::kV3;
    ParseScratch* scratch = selection({rid(v1, 0), rid(emp, 1)}, retrieve(rid(v1, 0)));
    expand_view(scratch, scratch->root, 0, {1});
    ASSERT_EQ(bind(scratch), 0);
    // The item named V1 on stream 0 and ends up on stream 1, the EMP below the view.
    EXPECT_EQ(item_stream(plan_item(scratch, 1)), 1);

    // V3 reads EMP twice: the table alone does not say which.
    scratch = selection({rid(v3, 0), rid(emp, 1), rid(emp, 2)}, retrieve(rid(emp, 0)));
    expand_view(scratch, scratch->root, 0, {1, 2});
    // Both streams match the name EMP equally well and no alias tells them apart, so binding
    // reports the duplicate instead of picking the first.
    EXPECT_EQ(bind(scratch), qel_duplicate_base_table);
    EXPECT_EQ(string_argument(3), "EMP");
}

}  // namespace
