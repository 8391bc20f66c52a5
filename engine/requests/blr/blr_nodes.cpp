// blr_nodes.cpp: node allocation and the per-verb kinds of the verb table.
#include "engine/requests/blr/blr_nodes.h"

#include <array>
#include <cstring>
#include <vector>

#include "engine/shared/base/engine_errors.h"

namespace Kolvane {

namespace {

// Builds the table of verb classes and node kinds at compile time, and makes the nodes of the
// parse tree. The list, field and sized-node routines go through BLRP_make_node, which alone takes
// the memory from the pool and zeroes it. The kind and the slot contents are set afterwards.
#define KO_BLR_VERB(code, name, cls, kind4, kind5, print) BlrVerbKinds{BlrClass::cls, kind4, kind5},
constexpr std::array<BlrVerbKinds, kBlrVerbCodes> kKinds = {{
#include "common/api/blr_verbs.def"
}};
#undef KO_BLR_VERB

// Versions 4 and 5 differ only for the twelve verbs of the newer arithmetic.
constexpr int differing_kinds() {
    int n = 0;
    for (const BlrVerbKinds& row : kKinds)
        n += row.kind4 != row.kind5;
    return n;
}
static_assert(differing_kinds() == 12);

constexpr size_t kNodeHeader = offsetof(TreeNode, arguments);

BlockPool* node_pool(EngineContext* context) {
    if (!context || !context->default_pool)
        ERRS_raise_bugcheck_text("no pool for a parse tree");
    return context->default_pool;
}

}  // namespace

const BlrVerbKinds* BLRP_verb_kinds(int code) {
    if (code < 0 || code >= kBlrVerbCodes)
        return nullptr;
    return &kKinds[static_cast<size_t>(code)];
}

TreeNode* BLRP_make_node(EngineContext* context, int length) {
    // An empty node still gets one slot, so its block covers the one-slot array the struct
    // declares; the node itself keeps length 0.
    const size_t slots = length > 0 ? static_cast<size_t>(length) : 1;
    const size_t size = kNodeHeader + slots * sizeof(NodeArgument);
    void* memory = node_pool(context)->allocate(size, kBlrNodeType);
    std::memset(memory, 0, size);
    auto* node = static_cast<TreeNode*>(memory);
    node->length = static_cast<uint16_t>(length);
    node->count = static_cast<uint16_t>(length);
    return node;
}

TreeNode* BLRP_make_node_with_room(EngineContext* context, size_t bytes) {
    // Rounds up: with 8-byte slots, 17 bytes take (17 + 7) / 8 = 3 slots.
    const size_t slots = (bytes + sizeof(NodeArgument) - 1) / sizeof(NodeArgument);
    TreeNode* node = BLRP_make_node(context, static_cast<int>(slots));
    node->count = 0;
    return node;
}

TreeNode* BLRP_make_list(EngineContext* context, StackNode** stack) {
    // Popping gives the last node first: A, B, C pushed leave items as C, B, A, and slot 0 takes
    // items[2], which is A.
    std::vector<TreeNode*> items;
    while (*stack)
        items.push_back(static_cast<TreeNode*>(EPOOL_stack_pop(stack)));
    TreeNode* list = BLRP_make_node(context, static_cast<int>(items.size()));
    list->kind = node_list;
    for (size_t i = 0; i < items.size(); ++i)
        list->node(static_cast<int>(i)) = items[items.size() - 1 - i];
    return list;
}

TreeNode* BLRP_make_field_node(EngineContext* context, int stream, int field_id) {
    TreeNode* node = BLRP_make_node(context, 3);
    node->kind = node_field;
    // Stream and id are plain numbers, so none of the three slots may count as a sub-node.
    node->count = 0;
    node->number(0) = stream;
    node->number(1) = field_id;
    return node;
}

}  // namespace Kolvane
