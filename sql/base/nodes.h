// nodes.h: the syntax tree's node record (SqlNode) with its typed child
// slots, the kinds of node_kinds.def as a table the constructors, the
// printer and the tests read, the kinds of definition the passes ask
// about, and the printer of a tree.
#pragma once

// A node is one block: the SqlNode head followed by its child slots, so a
// node of n children takes SQLNODE_size(n) bytes of its statement's pool.
// The pool owns every node; a node never owns what its slots point at (the
// children, strings and records live in the same pool or longer).
//
// A slot says what it holds.  The parser keeps names and texts (SqlString),
// integers (parameter numbers, counts, positions) and nodes in the slots of
// one node side by side, so the printer and the later passes tell them apart
// by the slot's type, never by guessing from the bits.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "engine/data/values/value_descriptor.h"

namespace Kolvane {

struct SqlString;  // names and texts (sql_strings.h)
struct SqlField;   // a field description being defined or resolved
struct SqlNode;

// The kind of a node; the numbers are node_kinds.def's codes.
enum class SqlNodeKind : int32_t {
#define KO_SQL_NODE(code, name, maker, least, most, children) name = code,
#include "sql/base/node_kinds.def"
#undef KO_SQL_NODE
};

// Who makes nodes of a kind.
enum class SqlNodeMaker : uint8_t { parser, semantic };

// The "most" of a kind whose nodes take any number of children (lists).
inline constexpr int kSqlAnyChildren = -1;

// The most child slots one node can have (the count is 16-bit).
inline constexpr size_t kSqlMaxChildren = 0xFFFF;

// One row of node_kinds.def.
struct SqlNodeKindInfo {
    SqlNodeKind kind;
    std::string_view name;  // "node_select_expression"
    SqlNodeMaker maker;
    int least;                  // fewest children
    int most;                   // most children, or kSqlAnyChildren
    std::string_view children;  // labels in order, "; " between them
};

// Every row in code order.
std::span<const SqlNodeKindInfo> SQLNODE_kinds();

// The row of a kind number, or null when no row has that number.
const SqlNodeKindInfo* SQLNODE_kind_info(int32_t kind);

// The printed label of child slot index of a node of the kind: the row's
// index-th label; a list's one label for every element; "" past the labels.
std::string_view SQLNODE_child_label(const SqlNodeKindInfo& info, size_t index);

// Whether a data definition of the kind stores BLR in the catalogue (views,
// CHECK constraints, triggers, procedures, computed columns).  That BLR
// names relations, fields and procedures, which may have been made earlier
// in the same transaction.
bool SQLNODE_stores_blr(SqlNodeKind kind);

// Whether the kind defines a procedure (CREATE, ALTER, RECREATE, CREATE OR
// ALTER), or a trigger (CREATE, ALTER, CREATE OR ALTER).
bool SQLNODE_defines_procedure(SqlNodeKind kind);
bool SQLNODE_defines_trigger(SqlNodeKind kind);

// Whether a node of kind with count children may be made.
enum class SqlNodeShape : uint8_t { fits, unknown_kind, wrong_count };
SqlNodeShape SQLNODE_check_shape(int32_t kind, size_t count);

// What a child slot holds.
enum class SqlChildType : uint8_t {
    empty = 0,  // a clause left out
    node,       // SqlNode
    string,     // SqlString
    integer,    // a number kept in the slot itself
    field,      // SqlField
    record,     // a record of the semantic pass (context, map entry, variable)
};

// One child slot.  The integer member doubles as the 8 bytes a constant's
// descriptor may point at (integer and 64-bit constants keep their value in
// the slot).
struct SqlChild {
    SqlChildType type = SqlChildType::empty;
    union {
        SqlNode* node;
        SqlString* string;
        SqlField* field;
        void* record;
        int64_t integer = 0;
    };

    SqlNode* as_node() const { return type == SqlChildType::node ? node : nullptr; }
    SqlString* as_string() const { return type == SqlChildType::string ? string : nullptr; }
};
static_assert(sizeof(SqlChild) == 16);

// Flags word bit shared by every expression kind: computed by the rules of
// dialect 3.  The other bits mean what the kind's row says.
inline constexpr uint16_t SQLNODE_DIALECT3 = 0x10;

// The node head.  The child slots follow it in the same block.
struct SqlNode {
    SqlNodeKind kind = SqlNodeKind::node_null;
    ValueDescriptor descriptor;  // constants, fields, variables, described expressions
    uint16_t line = 0;           // source position the parser gave it (0: none)
    uint16_t column = 0;
    uint16_t count = 0;  // child slots
    uint16_t flags = 0;  // meaning depends on the kind

    SqlChild* children() { return reinterpret_cast<SqlChild*>(this + 1); }
    const SqlChild* children() const { return reinterpret_cast<const SqlChild*>(this + 1); }
    std::span<SqlChild> slots() { return {children(), count}; }
    std::span<const SqlChild> slots() const { return {children(), count}; }

    // Slot setters; index must be below count.
    void set_empty(size_t index) { children()[index] = SqlChild{}; }
    void set_node(size_t index, SqlNode* child);     // null makes the slot empty
    void set_string(size_t index, SqlString* text);  // null makes the slot empty
    void set_field(size_t index, SqlField* field);   // null makes the slot empty
    void set_record(size_t index, void* record);     // null makes the slot empty
    void set_integer(size_t index, int64_t value);
};
static_assert(sizeof(SqlNode) % alignof(SqlChild) == 0, "child slots follow the head unpadded");

// Bytes of one node block with count child slots.
constexpr size_t SQLNODE_size(size_t count) { return sizeof(SqlNode) + count * sizeof(SqlChild); }

// Builds a node in memory (at least SQLNODE_size(count) bytes, aligned for
// SqlNode): the kind, count empty slots, no position, flags 0, an empty
// descriptor.  The caller has checked the shape (SQLNODE_check_shape); the
// memory stays the caller's pool's.
SqlNode* SQLNODE_construct(void* memory, SqlNodeKind kind, uint16_t count);

// The tree under root as indented text, one line per node or slot:
//
//   node_select_statement @1:1
//     select: node_select_expression @1:1
//       first_skip: empty
//       from: node_list
//         element: node_relation_name
//           name: "T"
//
// A node shows its kind name (or "kind N" for a number with no row), its
// position when it has one, its flags when set and the type of its
// descriptor when it has one; strings are quoted with non-printing bytes
// as \xHH; integers are shown as numbers.  Null root prints "empty".  A
// node that is its own ancestor is shown once more with " (cycle)" and not
// entered again; below kSqlPrintDepth levels a line shows only "...".  The
// printer keeps its own stack, so deep trees do not deepen the call stack.
inline constexpr size_t kSqlPrintDepth = 4096;
std::string SQLNODE_print(const SqlNode* root);

}  // namespace Kolvane
