// sem_internal.cpp: what the files of the semantic pass share: the texts
// of names and positions, the kinds of nodes the pass asks about, the
// context stack's unwinding and the pass's common errors.
#include "sql/semantic/sem_internal.h"

#include <string>

#include "common/errors/status_vector.h"
#include "sql/base/sql_errors.h"
#include "sql/base/sql_strings.h"

namespace Kolvane {

using namespace sem;

namespace sem {

// The position text that ends "not found" errors.
std::string position_text(const SqlNode* node) {
    if (!node || !node->line)
        return "At unknown line and column.";
    return "At line " + std::to_string(node->line) + ", column " + std::to_string(node->column) + ".";
}

std::string_view trimmed(const SqlString* text) {
    if (!text)
        return {};
    std::string_view view = text->view();
    while (!view.empty() && view.back() == ' ')
        view.remove_suffix(1);
    return view;
}

std::string_view context_name(const SqlQueryContext* context) {
    if (context->relation)
        return trimmed(context->relation->name);
    if (context->procedure)
        return trimmed(context->procedure->name);
    return {};
}

bool is_comparison(SqlNodeKind kind) {
    return (kind >= SqlNodeKind::node_eql && kind <= SqlNodeKind::node_lss) ||
           (kind >= SqlNodeKind::node_eql_any && kind <= SqlNodeKind::node_lss_any) ||
           (kind >= SqlNodeKind::node_eql_all && kind <= SqlNodeKind::node_lss_all);
}

// The plain comparison of a comparison kind (= for = ANY and = ALL).
SqlNodeKind plain_comparison(SqlNodeKind kind) {
    const auto code = static_cast<int32_t>(kind);
    if (kind >= SqlNodeKind::node_eql_all)
        return static_cast<SqlNodeKind>(code - static_cast<int32_t>(SqlNodeKind::node_eql_all) +
                                        static_cast<int32_t>(SqlNodeKind::node_eql));
    if (kind >= SqlNodeKind::node_eql_any)
        return static_cast<SqlNodeKind>(code - static_cast<int32_t>(SqlNodeKind::node_eql_any) +
                                        static_cast<int32_t>(SqlNodeKind::node_eql));
    return kind;
}

[[noreturn]] void unsupported_construct() {
    DSQL_post_sql_error(-901, qel_dsql_command_err, {STATUS_ARG_CODE, qel_dsql_construct_err});
}

bool is_aggregate(SqlNodeKind kind) {
    return (kind >= SqlNodeKind::node_avg && kind <= SqlNodeKind::node_count) || kind == SqlNodeKind::node_avg2 ||
           kind == SqlNodeKind::node_sum2;
}

// Whether the tree holds an aggregate function of its own query level.
bool holds_aggregate(const SqlNode* node) {
    if (!node)
        return false;
    if (is_aggregate(node->kind))
        return true;
    for (const SqlChild& slot : node->slots()) {
        // A sub-query's aggregates are its own level's.
        if (slot.type == SqlChildType::node && slot.node->kind != SqlNodeKind::node_rse && holds_aggregate(slot.node))
            return true;
    }
    return false;
}

[[noreturn]] void invalid_column_reference() {
    DSQL_post_sql_error(-104, qel_dsql_command_err, {STATUS_ARG_CODE, qel_field_ref_err});
}

[[noreturn]] void invalid_command() { DSQL_post_sql_error(-104, qel_dsql_command_err); }

[[noreturn]] void token_unknown(const char* text) {
    DSQL_post_sql_error(-104, qel_token_err, {STATUS_ARG_STRING, STATUS_word(text)});
}

void pop_contexts_to(SemCompileState* state, SqlStack mark) {
    while (state->contexts && state->contexts != mark)
        ALLD_stack_pop(&state->contexts);
}

}  // namespace sem

}  // namespace Kolvane
