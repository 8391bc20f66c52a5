// blr_nodes.h: the parse tree the BLR parser builds (TreeNode and the node
// kinds), the per-verb facts the parser reads from the verb table, and the
// routines that make nodes and lists.
#pragma once

// A TreeNode lives in the pool of the compilation that made it (block type
// kBlrNodeType) and is never freed on its own.  Its arguments are
// pointer-wide slots: the first `count` of them are sub-nodes (the compiler
// walks exactly those), the rest plain numbers or pointers to other records
// (relation, procedure, format, message node), as the kind says.
//
// Argument layouts of the nodes with a structure of their own (slot n from 0):
//   node_rse        stream count, join type, flags (kRseFlag*), first, skip,
//                   boolean, sort, project, plan, then one record source per
//                   stream (kRseStreams onward); node_stream the same with one
//   node_relation   stream, RelationBlock, (empty), alias (CountedString or
//                   null), the context number written in the BLR
//   node_procedure  input list, input message, stream, procedure id (count 2)
//   node_exec_proc  input list, input message, output list, output message,
//                   the procedure's block, its BlrProcedure (count 4)
//   node_field      stream, field id, default-value tree or null (count 0)
//   node_literal    a ValueDescriptor held in the node, its value behind it
//   node_parameter  null-flag parameter, second parameter, message node,
//                   parameter number
//   node_message    message number, RecordFormat, one slot for the compiler
//   node_declare    variable id, then a ValueDescriptor held in the node
//   node_sort       n keys, n descending flags, n nulls-first flags (count n)
//   node_list, node_map: count = length = entries
//   node_dependency object, object type (kDependency*), field node or name
// Other nodes keep their operands in the order read (node_for: selection,
// statement, stall, slot 3 the record source; node_if: condition, then,
// else with count 2 without else; node_erase: slot 2 stream; node_modify: statement, slot 4 old
// stream, slot 5 new stream; node_store: statement, second statement, slot
// 4 the record source; node_receive/node_send: statement, message node;
// node_label: statement, label; node_leave: label; node_dbkey and
// node_record_version: stream; node_variable: id, declaration;
// node_average and its kin, node_from: selection, value, default, slot 3
// the record source; node_any, node_ansi_any, node_exists, node_ansi_all,
// node_unique: selection, slot 1 the record source;
// node_gen_id, node_set_generator: value, generator id; node_extract:
// operand, part; node_index: operand, key list; node_function: argument
// list, function; node_cast: operand, format; node_abort: condition record,
// message value; node_error_handler: statement, conditions; node_block:
// statement, handler list; node_aggregate: stream, selection, grouping, map;
// node_union: stream, list of (selection, map) pairs;
// node_execute_text_into: text, loop statement, targets; node_post: event,
// argument; savepoint nodes: the name as a CountedString).

#include <cstddef>
#include <cstdint>
#include <new>

#include "common/api/blr_verbs.h"
#include "engine/data/values/value_descriptor.h"
#include "engine/shared/base/engine_pool.h"
#include "engine/shared/objects/engine_records.h"

namespace Kolvane {

inline constexpr int16_t kBlrNodeType = 14;

// Node kinds (the numbers are shared with the compiler and the executor).
enum NodeKind : int32_t {
    node_none = 0,
    node_assignment = 1, node_declare = 2, node_erase = 3, node_name_savepoint = 4,
    node_rollback_to_savepoint = 5, node_for = 7, node_handler = 8, node_if = 9, node_label = 10,
    node_leave = 11, node_list = 12, node_loop = 13, node_message = 14, node_modify = 15,
    node_receive = 16, node_select = 17, node_send = 18, node_store = 19, node_post = 20,
    node_add = 21, node_parameter = 22, node_variable = 23, node_average = 24, node_concatenate = 25,
    node_count = 26, node_dbkey = 28, node_divide = 29, node_field = 30, node_from = 31,
    node_literal = 36, node_maximum = 37, node_minimum = 38, node_multiply = 39, node_negate = 40,
    node_function = 41, node_index = 42, node_user_name = 43, node_gen_id = 44, node_prot_mask = 45,
    node_upcase = 46, node_lock_state = 47, node_null = 48, node_substring = 49, node_subtract = 50,
    node_total = 51, node_value_if = 52, node_eql = 53, node_neq = 54, node_geq = 55, node_gtr = 56,
    node_lss = 57, node_leq = 58, node_matching = 59, node_matching2 = 60, node_like = 61,
    node_containing = 62, node_missing = 63, node_between = 64, node_starting = 65, node_unique = 66,
    node_any = 67, node_and = 68, node_or = 69, node_not = 70, node_validate = 71, node_agg_count = 72,
    node_agg_max = 73, node_agg_min = 75, node_agg_total = 77, node_agg_average = 78, node_agg_count2 = 79,
    node_agg_count_distinct = 80, node_agg_total_distinct = 81, node_agg_average_distinct = 82,
    node_relation = 84, node_rse = 85, node_stream = 86, node_sort = 99, node_union = 100,
    node_aggregate = 101, node_map = 102, node_dependency = 103, node_exec_proc = 104,
    node_procedure = 105, node_block = 106, node_error_handler = 107, node_abort = 108, node_cast = 109,
    node_start_savepoint = 113, node_end_savepoint = 114, node_merge = 122, node_join = 123,
    node_navigational = 125, node_indices = 126, node_retrieve = 127, node_set_generator = 132,
    node_ansi_any = 133, node_exists = 134, node_record_version = 136, node_stall = 137,
    node_ansi_all = 138, node_extract = 139, node_current_date = 140, node_current_time = 141,
    node_current_timestamp = 142, node_add2 = 143, node_subtract2 = 144, node_multiply2 = 145,
    node_divide2 = 146, node_agg_total2 = 147, node_agg_average2 = 148, node_agg_total_distinct2 = 149,
    node_agg_average_distinct2 = 150, node_average2 = 151, node_gen_id2 = 152, node_set_generator2 = 153,
    node_total2 = 154, node_current_role = 155, node_execute_varchar = 157, node_internal_info = 158,
    node_execute_text_into = 159,
};

// Node flags set by the parser.
inline constexpr uint8_t kNodeComparison = 1;  // eql ... leq, between
inline constexpr uint8_t kNodeSingular = 2;    // the selection of a singular
inline constexpr uint8_t kNodeFieldById = 1;   // node_field: given by id (blr_fid) or left unresolved

// Slots of a node_rse.
inline constexpr int kRseCount = 0;
inline constexpr int kRseJoinType = 1;
inline constexpr int kRseFlags = 2;
inline constexpr int kRseFirst = 3;
inline constexpr int kRseSkip = 4;
inline constexpr int kRseBoolean = 5;
inline constexpr int kRseSort = 6;
inline constexpr int kRseProject = 7;
inline constexpr int kRsePlan = 8;
inline constexpr int kRseStreams = 12;
inline constexpr intptr_t kRseFlagLock = 1;  // the rse_lock clause

// Dependency object types.
inline constexpr intptr_t kDependencyRelation = 0;
inline constexpr intptr_t kDependencyProcedure = 5;
inline constexpr intptr_t kDependencyException = 7;
inline constexpr intptr_t kDependencyGenerator = 14;
inline constexpr intptr_t kDependencyFunction = 15;

// The conditions of a node_abort (object(0): one, or none for a re-raise)
// and of a node_error_handler (object(1): the list it catches), kept in the
// compilation's pool.
inline constexpr int16_t kConditionListType = 57;
inline constexpr int16_t kConditionSqlCode = 1;     // value: the SQL code
inline constexpr int16_t kConditionStatusCode = 2;  // value: the status code
inline constexpr int16_t kConditionException = 3;   // value: the exception number
inline constexpr int16_t kConditionAny = 4;         // any error
struct Condition {
    int16_t kind;
    int32_t value;
};
struct ConditionList {
    uint16_t count;
    Condition items[1];
};

// One argument slot.
union NodeArgument {
    struct TreeNode* node;
    intptr_t number;
    void* object;
};
static_assert(sizeof(NodeArgument) == sizeof(void*));
static_assert(alignof(ValueDescriptor) <= alignof(NodeArgument), "a descriptor fits the slots' alignment");

struct TreeNode {
    // ---- the compiler's ----
    uint32_t impure_offset;
    void* compiler_data;
    TreeNode* parent;  // set by the second pass; null at the root
    // ---- the parser's ----
    int32_t kind;
    uint8_t flags;
    uint8_t compiler_flags;
    uint16_t count;   // leading arguments that are sub-nodes
    uint16_t length;  // argument slots
    NodeArgument arguments[1];

    TreeNode*& node(int i) { return arguments[i].node; }
    TreeNode* node(int i) const { return arguments[i].node; }
    intptr_t& number(int i) { return arguments[i].number; }
    intptr_t number(int i) const { return arguments[i].number; }
    void*& object(int i) { return arguments[i].object; }
    // The value descriptor a node keeps in its slots from slot on (a
    // literal's, a declaration's, a field's): one object of its own in that
    // room, never read through the slots' own type.
    ValueDescriptor* descriptor(int slot = 0) {
        return std::launder(static_cast<ValueDescriptor*>(static_cast<void*>(arguments + slot)));
    }
    const ValueDescriptor* descriptor(int slot = 0) const {
        return std::launder(static_cast<const ValueDescriptor*>(static_cast<const void*>(arguments + slot)));
    }
};

// The parser's facts of a verb: the class it yields and its kinds.
struct BlrVerbKinds {
    BlrClass verb_class;
    NodeKind kind4;
    NodeKind kind5;
};
// -> the row of code (0 to 182), or null for 183 and above.
const BlrVerbKinds* BLRP_verb_kinds(int code);

// A node of length zeroed slots and count = length, from the context's
// default pool.
TreeNode* BLRP_make_node(EngineContext* context, int length);

// A node whose slots hold bytes of room (rounded up to whole slots) behind
// the header; count 0.  For literals and declarations.
TreeNode* BLRP_make_node_with_room(EngineContext* context, size_t bytes);

// A node_list of the stacked nodes in the order they were pushed (the
// stack is emptied).
TreeNode* BLRP_make_list(EngineContext* context, StackNode** stack);

// A node_field of stream and field id.
TreeNode* BLRP_make_field_node(EngineContext* context, int stream, int field_id);

}  // namespace Kolvane
