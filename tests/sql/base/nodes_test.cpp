// nodes_test.cpp: every kind of node_kinds.def can be made and printed with
// its children labelled, shapes outside a kind's range are refused, and the
// printer shows a tree exactly, stops at cycles and survives deep trees.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "sql/base/node_make.h"
#include "sql/base/nodes.h"
#include "sql/base/sql_strings.h"
#include "tests/sql/lexer/lexer_fixture.h"

namespace Kolvane {
namespace {

// Nodes made by the layer's constructor (NODE_new, which checks the shape
// against the table) in a statement pool of a started layer.
class Arena {
public:
    // A shape the table refuses throws here, so a wrong count in a test ends that test.
    SqlNode* node(SqlNodeKind kind, uint16_t count) { return NODE_new(kind, count); }
    // Passes the length along, so the text need not end in a null character. A tag other than 0
    // shows up in the print.
    SqlString* string(std::string_view text, int32_t tag = 0) { return SQLSTR_new(text.data(), text.size(), tag); }

private:
    // Held as a member so that the layer runs as long as the arena; nodes and strings must not be
    // used after it is gone.
    test::SqlLayerScope layer_;
};

// The final newline adds no empty line: "a\nb\n" gives two lines, so line counts can be compared
// exactly.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// Each kind with as many children as it can have (three for a list), one
// slot of each type in turn; the print shows the kind's name, then one line
// per child with the label the table gives that position.
TEST(SqlNodes, EveryKindIsMadeAndPrintedWithItsChildrenLabelled) {
    Arena arena;
    // Without a floor, a nearly empty table would let the loop below pass while checking next to
    // nothing.
    ASSERT_GT(SQLNODE_kinds().size(), 200u);
    for (const SqlNodeKindInfo& info : SQLNODE_kinds()) {
        SCOPED_TRACE(std::string(info.name));
        const int32_t code = static_cast<int32_t>(info.kind);
        // Compares addresses: the lookup must return the table's own row.
        EXPECT_EQ(SQLNODE_kind_info(code), &info);
        EXPECT_TRUE(info.name.starts_with("node_"));
        const size_t count = info.most == kSqlAnyChildren ? 3 : static_cast<size_t>(info.most);
        ASSERT_EQ(SQLNODE_check_shape(code, count), SqlNodeShape::fits);
        // With the check above, both ends of the kind's range are tried.
        ASSERT_EQ(SQLNODE_check_shape(code, static_cast<size_t>(info.least)), SqlNodeShape::fits);
        SqlNode* node = arena.node(info.kind, static_cast<uint16_t>(count));
        // Only the parent gets a position, so only its line ends in "@3:14".
        node->line = 3;
        node->column = 14;
        for (size_t i = 0; i < count; ++i) {
            switch (i % 4) {
            case 0:
                // A kind without children, so that each child prints as a single line and the line
                // count stays 1 + count.
                node->set_node(i, arena.node(SqlNodeKind::node_distinct, 0));
                break;
            case 1:
                node->set_string(i, arena.string("T"));
                break;
            case 2:
                node->set_integer(i, -7);
                break;
            default:
                node->set_empty(i);
                break;
            }
        }
        const std::vector<std::string> lines = lines_of(SQLNODE_print(node));
        ASSERT_EQ(lines.size(), 1 + count);
        EXPECT_EQ(lines[0], std::string(info.name) + " @3:14");
        // Must stay in the order of the switch above; both are indexed by i % 4.
        const char* const shown[] = {"node_distinct", "\"T\"", "-7", "empty"};
        for (size_t i = 0; i < count; ++i) {
            const std::string_view label = SQLNODE_child_label(info, i);
            EXPECT_FALSE(label.empty()) << "child " << i;
            EXPECT_EQ(lines[1 + i], "  " + std::string(label) + ": " + shown[i % 4]);
        }
        // The labels are exactly the children the row names.
        if (info.most != kSqlAnyChildren) {
            // The position just past the last child has no label. Kinds without an upper limit
            // have no such position and are left out.
            EXPECT_TRUE(SQLNODE_child_label(info, count).empty());
        }
    }
}

TEST(SqlNodes, ShapesOutsideAKindsRangeAreRefused) {
    struct Case {
        // A plain number rather than the enum, so that codes no kind has can be tried.
        int32_t kind;
        size_t count;
        SqlNodeShape shape;
    };
    // Kind 96 takes exactly ten children and is tried on both sides of that; 109 takes two or
    // three. A list (55) has no limit of its own, but 70000 exceeds the 16-bit child count of a
    // node. The unknown codes are zero, a negative, a gap at 4, and 264, one past
    // node_execute_statement_into.
    const Case cases[] = {
        {96, 10, SqlNodeShape::fits},
        {96, 9, SqlNodeShape::wrong_count},
        {96, 11, SqlNodeShape::wrong_count},
        {109, 2, SqlNodeShape::fits},
        {109, 3, SqlNodeShape::fits},
        {109, 4, SqlNodeShape::wrong_count},
        {55, 0, SqlNodeShape::fits},
        {55, 10000, SqlNodeShape::fits},
        {55, 70000, SqlNodeShape::wrong_count},
        {2, 1, SqlNodeShape::wrong_count},
        {0, 0, SqlNodeShape::unknown_kind},
        {4, 0, SqlNodeShape::unknown_kind},
        {264, 0, SqlNodeShape::unknown_kind},
        {-1, 0, SqlNodeShape::unknown_kind},
    };
    for (const Case& c : cases)
        EXPECT_EQ(SQLNODE_check_shape(c.kind, c.count), c.shape) << "kind " << c.kind << " count " << c.count;
}

// Rows whose shape the later passes rely on.
TEST(SqlNodes, KindsKeepTheirNumbersAndShapes) {
    // The code is written out beside the enumerator, so renumbering a kind fails here even if the
    // enum and the table change together.
    struct Case {
        SqlNodeKind kind;
        int32_t code;
        int least;
        int most;
        SqlNodeMaker maker;
    };
    const Case cases[] = {
        {SqlNodeKind::node_commit, 1, 0, 1, SqlNodeMaker::parser},
        {SqlNodeKind::node_create_table, 14, 3, 3, SqlNodeMaker::parser},
        {SqlNodeKind::node_column_definition, 17, 1, 7, SqlNodeMaker::parser},
        {SqlNodeKind::node_check_constraint, 23, 9, 9, SqlNodeMaker::parser},
        {SqlNodeKind::node_create_trigger, 24, 9, 9, SqlNodeMaker::parser},
        {SqlNodeKind::node_create_procedure, 30, 7, 7, SqlNodeMaker::parser},
        {SqlNodeKind::node_list, 55, 0, kSqlAnyChildren, SqlNodeMaker::parser},
        {SqlNodeKind::node_store, 67, 3, 3, SqlNodeMaker::semantic},
        {SqlNodeKind::node_rse, 95, 10, 10, SqlNodeMaker::semantic},
        {SqlNodeKind::node_select_expression, 96, 10, 10, SqlNodeMaker::parser},
        {SqlNodeKind::node_field, 119, 3, 3, SqlNodeMaker::semantic},
        {SqlNodeKind::node_constant, 124, 0, 2, SqlNodeMaker::parser},
        {SqlNodeKind::node_user_name, 129, 0, 2, SqlNodeMaker::parser},
        {SqlNodeKind::node_variable, 131, 1, 1, SqlNodeMaker::semantic},
        {SqlNodeKind::node_count, 165, 0, 1, SqlNodeMaker::parser},
        {SqlNodeKind::node_ref_actions, 228, 2, 2, SqlNodeMaker::parser},
        {SqlNodeKind::node_execute_statement_into, 263, 3, 3, SqlNodeMaker::parser},
    };
    for (const Case& c : cases) {
        const SqlNodeKindInfo* info = SQLNODE_kind_info(c.code);
        // The row is read through this pointer next; a missing one ends the test, leaving the
        // remaining cases unchecked.
        ASSERT_NE(info, nullptr) << c.code;
        EXPECT_EQ(info->kind, c.kind) << info->name;
        EXPECT_EQ(info->least, c.least) << info->name;
        EXPECT_EQ(info->most, c.most) << info->name;
        EXPECT_EQ(info->maker, c.maker) << info->name;
    }
}

// SELECT DISTINCT a FROM t, as the parser would build it.
TEST(SqlNodes, PrintsATreeExactly) {
    Arena arena;
    SqlNode* field = arena.node(SqlNodeKind::node_field_name, 2);
    // Slot 0, the qualifier, is left as made and prints as "empty".
    field->set_string(1, arena.string("A"));
    field->line = 1;
    field->column = 17;
    SqlNode* columns = arena.node(SqlNodeKind::node_list, 1);
    columns->set_node(0, field);
    SqlNode* relation = arena.node(SqlNodeKind::node_relation_name, 2);
    // The quotes and the newline must come out as \x22 and \x0A, which keeps the string on one
    // line and its end unmistakable.
    relation->set_string(0, arena.string("Mixed \"q\"\n", 1));
    SqlNode* from = arena.node(SqlNodeKind::node_list, 1);
    from->set_node(0, relation);
    SqlNode* select = arena.node(SqlNodeKind::node_select_expression, 10);
    // Three of the ten slots are filled; the other seven still print, each under its own label, so
    // a shifted label or slot shows up.
    select->set_node(1, arena.node(SqlNodeKind::node_distinct, 0));
    select->set_node(2, columns);
    select->set_node(3, from);
    SqlNode* statement = arena.node(SqlNodeKind::node_select_statement, 3);
    statement->set_node(0, select);
    statement->flags = 0x11;
    // The type prints as its number, 9 for DT_INTEGER. The other nodes have no type set and print
    // none of these fields.
    statement->descriptor.dtype = DT_INTEGER;
    statement->descriptor.length = 4;
    statement->descriptor.scale = -2;

    EXPECT_EQ(SQLNODE_print(statement),
              "node_select_statement flags 0x11 type 9 length 4 scale -2\n"
              "  select: node_select_expression\n"
              "    first_skip: empty\n"
              "    distinct: node_distinct\n"
              "    select_list: node_list\n"
              "      element: node_field_name @1:17\n"
              "        qualifier: empty\n"
              "        name: \"A\"\n"
              "    from: node_list\n"
              "      element: node_relation_name\n"
              "        name: \"Mixed \\x22q\\x22\\x0A\" tag 1\n"
              "        alias: empty\n"
              "    where: empty\n"
              "    group_by: empty\n"
              "    having: empty\n"
              "    plan: empty\n"
              "    order_by: empty\n"
              "    singleton: empty\n"
              "  order_by: empty\n"
              "  for_update: empty\n");
    // A null root prints the same word as an empty slot.
    EXPECT_EQ(SQLNODE_print(nullptr), "empty\n");
}

TEST(SqlNodes, PrinterStopsAtCyclesAndUnknownKinds) {
    Arena arena;
    SqlNode* a = arena.node(SqlNodeKind::node_and, 2);
    SqlNode* b = arena.node(SqlNodeKind::node_not, 1);
    SqlNode* strange = arena.node(SqlNodeKind::node_not, 1);
    // Changed after construction, because NODE_new would refuse this number.
    strange->kind = static_cast<SqlNodeKind>(999);  // no constructor makes it: a damaged tree
    a->set_node(0, b);
    a->set_node(1, strange);
    // Closes the loop a, b, a: the printer meets a again while still inside it, names it once more
    // and goes no deeper.
    b->set_node(0, a);
    // The pointer really leads to a node, but the slot's type says field, so the printer must
    // write "field" and not follow it. With no table row for 999, the label falls back to "child".
    strange->set_field(0, reinterpret_cast<SqlField*>(a));
    EXPECT_EQ(SQLNODE_print(a),
              "node_and\n"
              "  left: node_not\n"
              "    operand: node_and (cycle)\n"
              "  right: kind 999\n"
              "    child: field\n");
    // A slot typed as a node but left without one.
    SqlNode* hollow = arena.node(SqlNodeKind::node_not, 1);
    // Sets the type alone, so the pointer stays null; this prints as "null", distinct from the
    // "empty" of an unset slot.
    hollow->children()[0].type = SqlChildType::node;
    EXPECT_EQ(SQLNODE_print(hollow), "node_not\n  operand: null\n");
    // A node shared by two parents is no cycle.
    SqlNode* shared = arena.node(SqlNodeKind::node_domain_value, 0);
    // The same node under both operands prints in full twice, so the cycle check has to look at
    // the nodes on the current path and not at all those printed before.
    SqlNode* pair = arena.node(SqlNodeKind::node_eql, 2);
    pair->set_node(0, shared);
    pair->set_node(1, shared);
    EXPECT_EQ(SQLNODE_print(pair), "node_eql\n  left: node_domain_value\n  right: node_domain_value\n");
}

// A chain deeper than the printer shows: no recursion, "..." at the limit.
TEST(SqlNodes, PrinterCutsVeryDeepTrees) {
    Arena arena;
    // Measured from the printer's own limit, so the chain stays too deep if that limit changes.
    const size_t depth = kSqlPrintDepth + 50;
    SqlNode* root = arena.node(SqlNodeKind::node_negate, 1);
    SqlNode* at = root;
    // Starts at 1 because the root already counts as the first node of the chain.
    for (size_t i = 1; i < depth; ++i) {
        SqlNode* next = arena.node(SqlNodeKind::node_negate, 1);
        at->set_node(0, next);
        at = next;
    }
    const std::vector<std::string> lines = lines_of(SQLNODE_print(root));
    // One line for each node down to the limit, plus the line that marks the cut.
    ASSERT_EQ(lines.size(), kSqlPrintDepth + 1);
    // Each level indents by two spaces, so the cut line, at level kSqlPrintDepth, has twice that
    // many; it keeps the label of the child it replaces.
    EXPECT_EQ(lines.back(), std::string(kSqlPrintDepth * 2, ' ') + "operand: ...");
}

}  // namespace
}  // namespace Kolvane
