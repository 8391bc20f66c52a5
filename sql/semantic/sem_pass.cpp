// sem_pass.cpp: the compile state of a statement and the equality of
// resolved trees; the pass itself is in sem_names, sem_expressions,
// sem_queries, sem_statements and sem_psql.
#include "sql/semantic/sem_pass.h"

#include "sql/base/sql_strings.h"

namespace Kolvane {

namespace {

const SqlNode* looked_through(const SqlNode* node) {
    while (node && node->count == 2) {
        if (node->kind == SqlNodeKind::node_cast)
            node = node->children()[1].as_node();
        else if (node->kind == SqlNodeKind::node_alias)
            node = node->children()[0].as_node();
        else
            break;
    }
    return node;
}

}  // namespace

SemCompileState* SEM_state(SqlStatement* statement) {
    if (!statement->semantic_words[0])
        statement->semantic_words[0] = ALLD_allocate_zeroed(sizeof(SemCompileState), kSqlBlockNode);
    return static_cast<SemCompileState*>(statement->semantic_words[0]);
}

// Two resolved expressions compute the same value: same kinds, children and
// flags, CAST and alias looked through, constants by type and bytes.
bool SEM_equal(const SqlNode* left, const SqlNode* right) {
    left = looked_through(left);
    right = looked_through(right);
    if (!left || !right)
        return left == right;
    if (left->kind != right->kind || left->count != right->count || left->flags != right->flags)
        return false;
    if (left->kind == SqlNodeKind::node_constant &&
        (left->descriptor.dtype != right->descriptor.dtype || left->descriptor.scale != right->descriptor.scale ||
         left->descriptor.length != right->descriptor.length))
        return false;
    for (size_t i = 0; i < left->count; ++i) {
        const SqlChild& a = left->children()[i];
        const SqlChild& b = right->children()[i];
        if (a.type != b.type)
            return false;
        switch (a.type) {
        case SqlChildType::empty:
            break;
        case SqlChildType::node:
            if (!SEM_equal(a.node, b.node))
                return false;
            break;
        case SqlChildType::string:
            if (a.string->view() != b.string->view())
                return false;
            break;
        case SqlChildType::integer:
            if (a.integer != b.integer)
                return false;
            break;
        case SqlChildType::field:
            if (a.field != b.field)
                return false;
            break;
        case SqlChildType::record:
            if (a.record != b.record)
                return false;
            break;
        }
    }
    return true;
}

}  // namespace Kolvane
