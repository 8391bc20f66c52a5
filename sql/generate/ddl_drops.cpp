// ddl_drops.cpp: the drops that are a verb and the object's name (or a
// shadow's number) and nothing else.  The generator and role drops are
// verbs of a name alone, without an end byte.
#include "sql/base/nodes.h"
#include "sql/generate/ddl_writer.h"

namespace Kolvane {

namespace {

// The verb, the name in the node's first slot, and end.
void emit_named_drop(SqlStatement* statement, uint8_t verb, const SqlNode* node) {
    DDL_append_string(statement, verb, DDL_name(node, 0));
    DDL_append_code(statement, vtd__dyn_end);
}

}  // namespace

void DDL_drop_domain(SqlStatement* statement, SqlNode* node) {
    emit_named_drop(statement, vtd__dyn_delete_global_fld, node);
}

void DDL_drop_index(SqlStatement* statement, SqlNode* node) { emit_named_drop(statement, vtd__dyn_delete_idx, node); }

void DDL_drop_trigger(SqlStatement* statement, SqlNode* node) {
    emit_named_drop(statement, vtd__dyn_delete_trigger, node);
}

void DDL_drop_procedure(SqlStatement* statement, SqlNode* node) {
    emit_named_drop(statement, vtd__dyn_delete_procedure, node);
}

void DDL_drop_generator(SqlStatement* statement, SqlNode* node) {
    DDL_append_string(statement, vtd__dyn_drop_generator, DDL_name(node, 0));
}

void DDL_drop_filter(SqlStatement* statement, SqlNode* node) {
    emit_named_drop(statement, vtd__dyn_delete_filter, node);
}

void DDL_drop_function(SqlStatement* statement, SqlNode* node) {
    emit_named_drop(statement, vtd__dyn_delete_function, node);
}

void DDL_drop_role(SqlStatement* statement, SqlNode* node) {
    DDL_append_string(statement, vtd__dyn_drop_role, DDL_name(node, 0));
}

void DDL_drop_shadow(SqlStatement* statement, SqlNode* node) {
    const int64_t number = node->count ? node->children()[0].integer : 0;
    DDL_append_number(statement, vtd__dyn_delete_shadow, static_cast<int32_t>(number));
    DDL_append_code(statement, vtd__dyn_end);
}

}  // namespace Kolvane
