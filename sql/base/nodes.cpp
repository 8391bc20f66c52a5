// nodes.cpp: the node kind table built from node_kinds.def, the kinds of
// definition (procedures, triggers, those that store BLR), the node slot
// setters and the printer of a syntax tree.
#include "sql/base/nodes.h"

#include <algorithm>
#include <cstdio>
#include <new>
#include <unordered_set>
#include <vector>

#include "sql/base/sql_strings.h"

namespace Kolvane {
namespace {

// Holds the table of node kinds and everything that reads it: lookup by code, child labels, shape
// checks and the tree printer. The table is generated at compile time from the same definition
// file as the enumeration, so names, codes and child limits cannot drift apart. Callers check a
// shape, construct the node in memory they supply, then fill its slots through setters that keep a
// slot's type and its pointer in step. The printer depends on that agreement to decide what to
// follow, and walks the tree with its own stack and a set of the nodes it is currently inside.
constexpr SqlNodeKindInfo kKinds[] = {
#define KO_SQL_NODE(code, name, maker, least, most, children) \
    {SqlNodeKind::name, #name, SqlNodeMaker::maker, least, most, children},
#include "sql/base/node_kinds.def"
#undef KO_SQL_NODE
};

// Lookups search the table by code, so its rows must ascend.
constexpr bool rows_ascend() {
    for (size_t i = 1; i < std::size(kKinds); ++i) {
        // Using >= refuses a repeated code as well as a descending one: 3, 5, 5 fails at the third
        // row.
        if (static_cast<int32_t>(kKinds[i - 1].kind) >= static_cast<int32_t>(kKinds[i].kind))
            return false;
    }
    return true;
}
static_assert(rows_ascend(), "node_kinds.def rows are in ascending code order, each code once");

// The space is part of the separator, so labels cut at it have no leading blank.
constexpr std::string_view kLabelSeparator = "; ";

// Appends text quoted, with bytes outside printable ASCII as \xHH.
void append_quoted(std::string& out, std::string_view text) {
    out += '"';
    for (const char c : text) {
        // Where char is signed, a byte such as 0xE9 would be negative and print as FFFFFFE9; the
        // cast keeps it to two digits.
        const auto byte = static_cast<unsigned char>(c);
        // Quote and backslash are escaped too, so the closing quote and each \x in the output are
        // unambiguous: a quote inside the text appears as \x22.
        if (byte < 0x20 || byte >= 0x7F || c == '"' || c == '\\') {
            char escape[8];
            std::snprintf(escape, sizeof(escape), "\\x%02X", byte);
            out += escape;
        } else {
            out += c;
        }
    }
    out += '"';
}

void append_node_head(std::string& out, const SqlNode& node) {
    const SqlNodeKindInfo* info = SQLNODE_kind_info(static_cast<int32_t>(node.kind));
    if (info)
        out += info->name;
    else
        out += "kind " + std::to_string(static_cast<int32_t>(node.kind));
    if (node.line != 0)
        out += " @" + std::to_string(node.line) + ":" + std::to_string(node.column);
    if (node.flags != 0) {
        // The longest result, " flags 0xFFFF", is 13 characters and its terminator, which fits.
        char flags[16];
        std::snprintf(flags, sizeof(flags), " flags 0x%X", node.flags);
        out += flags;
    }
    if (node.descriptor.dtype != DT_NULL) {
        out += " type " + std::to_string(node.descriptor.dtype) + " length " + std::to_string(node.descriptor.length);
        if (node.descriptor.scale != 0)
            out += " scale " + std::to_string(node.descriptor.scale);
        if (node.descriptor.sub_type != 0)
            out += " sub_type " + std::to_string(node.descriptor.sub_type);
    }
}

// One line still to print: a slot of a node (or the root), at a depth.
// A leave item takes its node off the path of nodes being printed.
struct PrintItem {
    // A copy of the slot, not a reference; in a leave item its node is the one to take off the
    // path.
    SqlChild slot;
    size_t depth;
    // A view that does not own its text. The labels used come from the kind table or a string
    // literal, so they outlive the item.
    std::string_view label;
    bool leave = false;
};

// Whether a slot holds what its type says: a pointer slot its pointer.
bool holds_pointer(const SqlChild& slot) {
    switch (slot.type) {
    case SqlChildType::node:
        return slot.node != nullptr;
    case SqlChildType::string:
        return slot.string != nullptr;
    case SqlChildType::field:
        return slot.field != nullptr;
    case SqlChildType::record:
        return slot.record != nullptr;
    case SqlChildType::empty:
    case SqlChildType::integer:
        break;
    }
    return true;
}

void append_slot(std::string& out, const SqlChild& slot) {
    // Must precede the switch, whose node and string cases dereference the pointer. The setters
    // turn null into an empty slot, so "null" appears only for a slot whose type was set directly.
    if (!holds_pointer(slot)) {
        out += "null";  // a slot typed by hand without its pointer
        return;
    }
    switch (slot.type) {
    case SqlChildType::empty:
        out += "empty";
        break;
    // Only the head is written here; the children are left to the printer's loop, which also ends
    // the line.
    case SqlChildType::node:
        append_node_head(out, *slot.node);
        break;
    case SqlChildType::string:
        append_quoted(out, slot.string->view());
        if (slot.string->tag != 0)
            out += " tag " + std::to_string(slot.string->tag);
        break;
    case SqlChildType::integer:
        out += std::to_string(slot.integer);
        break;
    case SqlChildType::field:
        out += "field";
        break;
    case SqlChildType::record:
        out += "record";
        break;
    }
}

}  // namespace

std::span<const SqlNodeKindInfo> SQLNODE_kinds() { return kKinds; }

const SqlNodeKindInfo* SQLNODE_kind_info(int32_t kind) {
    const auto* end = std::end(kKinds);
    // The search finds the first row whose code is not below the one asked for, so a hit still has
    // to be compared: with codes 10 and 20, asking for 15 lands on 20 and gives null.
    const auto* row = std::lower_bound(std::begin(kKinds), end, kind, [](const SqlNodeKindInfo& info, int32_t code) {
        return static_cast<int32_t>(info.kind) < code;
    });
    return row != end && static_cast<int32_t>(row->kind) == kind ? row : nullptr;
}

std::string_view SQLNODE_child_label(const SqlNodeKindInfo& info, size_t index) {
    std::string_view rest = info.children;
    // A list kind's text is returned uncut and the index is ignored, since all its elements share
    // one label.
    if (info.most == kSqlAnyChildren)
        return rest;
    // Walks the labels from the front. For "a; b; c" and index 1, the first pass drops "a; " and
    // the second returns "b"; index 3 runs out after "c" and gives an empty view.
    for (size_t i = 0; !rest.empty(); ++i) {
        const size_t cut = rest.find(kLabelSeparator);
        const std::string_view label = rest.substr(0, cut);
        if (i == index)
            return label;
        if (cut == std::string_view::npos)
            break;
        rest.remove_prefix(cut + kLabelSeparator.size());
    }
    return {};
}

// Kinds not listed answer false, so a new definition kind that stores BLR has to be added here.
// The kinds accepted by the procedure and trigger tests below all appear in this list.
bool SQLNODE_stores_blr(SqlNodeKind kind) {
    switch (kind) {
    case SqlNodeKind::node_create_view:
    case SqlNodeKind::node_check_constraint:
    case SqlNodeKind::node_create_trigger:
    case SqlNodeKind::node_alter_trigger:
    case SqlNodeKind::node_create_procedure:
    case SqlNodeKind::node_alter_procedure:
    case SqlNodeKind::node_computed:
    case SqlNodeKind::node_recreate_procedure:
    case SqlNodeKind::node_create_or_alter_procedure:
    case SqlNodeKind::node_create_or_alter_trigger:
    case SqlNodeKind::node_recreate_view:
        return true;
    default:
        return false;
    }
}

bool SQLNODE_defines_procedure(SqlNodeKind kind) {
    return kind == SqlNodeKind::node_create_procedure || kind == SqlNodeKind::node_alter_procedure ||
           kind == SqlNodeKind::node_recreate_procedure || kind == SqlNodeKind::node_create_or_alter_procedure;
}

bool SQLNODE_defines_trigger(SqlNodeKind kind) {
    return kind == SqlNodeKind::node_create_trigger || kind == SqlNodeKind::node_alter_trigger ||
           kind == SqlNodeKind::node_create_or_alter_trigger;
}

SqlNodeShape SQLNODE_check_shape(int32_t kind, size_t count) {
    const SqlNodeKindInfo* info = SQLNODE_kind_info(kind);
    if (!info)
        return SqlNodeShape::unknown_kind;
    // The count arrives as size_t, so one above 65,535 is refused here before it is narrowed to a
    // node's 16-bit field. With least 2 and most 3, counts 1 and 4 are wrong and 2 and 3 fit.
    if (count > kSqlMaxChildren || count < static_cast<size_t>(info->least))
        return SqlNodeShape::wrong_count;
    // The unlimited marker is -1 and must be tested before the cast, which would turn it into a
    // huge number.
    if (info->most != kSqlAnyChildren && count > static_cast<size_t>(info->most))
        return SqlNodeShape::wrong_count;
    return SqlNodeShape::fits;
}

void SqlNode::set_node(size_t index, SqlNode* child) {
    SqlChild& slot = children()[index];
    // Resetting the slot first drops its former type and pointer, so null leaves a truly empty
    // slot and a reused one keeps nothing old. The three pointer setters below work the same way.
    slot = SqlChild{};
    if (child) {
        slot.type = SqlChildType::node;
        slot.node = child;
    }
}

void SqlNode::set_string(size_t index, SqlString* text) {
    SqlChild& slot = children()[index];
    slot = SqlChild{};
    if (text) {
        slot.type = SqlChildType::string;
        slot.string = text;
    }
}

void SqlNode::set_field(size_t index, SqlField* field) {
    SqlChild& slot = children()[index];
    slot = SqlChild{};
    if (field) {
        slot.type = SqlChildType::field;
        slot.field = field;
    }
}

void SqlNode::set_record(size_t index, void* record) {
    SqlChild& slot = children()[index];
    slot = SqlChild{};
    if (record) {
        slot.type = SqlChildType::record;
        slot.record = record;
    }
}

void SqlNode::set_integer(size_t index, int64_t value) {
    SqlChild& slot = children()[index];
    // No value stands for empty here: 0 is stored as an integer and prints as "0", unlike null in
    // the pointer setters.
    slot.type = SqlChildType::integer;
    slot.integer = value;
}

SqlNode* SQLNODE_construct(void* memory, SqlNodeKind kind, uint16_t count) {
    // The memory is raw, so the head and then each slot are constructed in place; this gives the
    // members their defaults. The count is set before the loop but does not bound later slot
    // access, which the setters do not check.
    auto* node = new (memory) SqlNode;
    node->kind = kind;
    node->count = count;
    for (uint16_t i = 0; i < count; ++i)
        new (&node->children()[i]) SqlChild;
    return node;
}

std::string SQLNODE_print(const SqlNode* root) {
    std::string out;
    std::vector<PrintItem> pending;
    std::unordered_set<const SqlNode*> path;  // the nodes above the one printed
    SqlChild top;
    if (root) {
        top.type = SqlChildType::node;
        // The slot's pointer is not const, but the printer only reads through it.
        top.node = const_cast<SqlNode*>(root);
    }
    pending.push_back({top, 0, {}});
    while (!pending.empty()) {
        // Copied out because pop_back destroys the element, and the pushes below may move the
        // whole vector.
        const PrintItem item = pending.back();
        pending.pop_back();
        if (item.leave) {
            path.erase(item.slot.node);
            continue;
        }
        out.append(item.depth * 2, ' ');
        if (!item.label.empty()) {
            out += item.label;
            out += ": ";
        }
        // Tested before the node joins the path, so a line cut off here needs no leave item.
        if (item.depth >= kSqlPrintDepth) {
            out += "...\n";
            continue;
        }
        append_slot(out, item.slot);
        if (item.slot.type != SqlChildType::node) {
            out += '\n';
            continue;
        }
        if (!item.slot.node) {
            out += '\n';
            continue;
        }
        const SqlNode& node = *item.slot.node;
        // The path holds ancestors only. A node shared by two parents is therefore printed in full
        // under both, and just a node found beneath itself is marked as a cycle.
        if (!path.insert(&node).second) {
            out += " (cycle)\n";
            continue;
        }
        out += '\n';
        // Pushed before the children, so it is popped after the whole subtree is printed and only
        // then takes the node off the path.
        pending.push_back({item.slot, item.depth, {}, true});
        const SqlNodeKindInfo* info = SQLNODE_kind_info(static_cast<int32_t>(node.kind));
        // The stack returns the last item first, so children are pushed from the last to the first
        // to print in slot order. The test comes before the decrement takes effect in the body, so
        // a count of 0 pushes nothing and the unsigned index is not used after wrapping.
        for (size_t i = node.count; i-- > 0;)
            pending.push_back({node.children()[i], item.depth + 1, info ? SQLNODE_child_label(*info, i) : "child"});
    }
    return out;
}

}  // namespace Kolvane
