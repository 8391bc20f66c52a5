// sem_blobs.cpp: GET SEGMENT and PUT SEGMENT statements: the blob column
// of a table, the segment and blob-id parameters, and the sub-types of the
// filter between them.
#include "sql/semantic/sem_internal.h"

#include <algorithm>

#include "common/errors/status_vector.h"
#include "engine/data/values/data_types.h"
#include "sql/base/node_make.h"
#include "sql/base/sql_errors.h"

namespace Kolvane {

using namespace sem;

namespace {

// A segment buffer of the catalogue's default size when the column records
// none: a buffer of 0 bytes would never return a byte of the blob.
constexpr uint16_t kDefaultSegmentLength = 80;

// A message of the statement, made on first use.
SqlMessage* message(SqlMessage** slot, uint16_t number) {
    if (!*slot) {
        *slot = static_cast<SqlMessage*>(ALLD_allocate_zeroed(sizeof(SqlMessage), kSqlBlockMessage));
        (*slot)->number = number;
    }
    return *slot;
}

// A FROM or TO sub-type: a SMALLINT value, the integer 0 when absent.
SqlNode* sub_type(SqlStatement* statement, SqlNode* written) {
    if (!written)
        return NODE_make_integer_constant(0);
    SqlNode* value = SEM_expression(statement, written, false);
    if (value->kind == SqlNodeKind::node_parameter) {
        ValueDescriptor smallint{};
        smallint.dtype = DT_SMALLINT;
        smallint.length = 2;
        set_parameter_type(value, smallint, nullptr);
    }
    return value;
}

// The highest number of a "?" marker in the tree (0 for none).
int64_t highest_marker(const SqlNode* node) {
    if (!node)
        return 0;
    if (node->kind == SqlNodeKind::node_parameter && node->children()[0].type == SqlChildType::integer)
        return node->children()[0].integer;
    int64_t highest = 0;
    for (const SqlChild& slot : node->slots()) {
        if (slot.type == SqlChildType::node)
            highest = std::max(highest, highest_marker(slot.node));
    }
    return highest;
}

}  // namespace

namespace sem {

// Children of node_get_segment and node_put_segment: the blob column (a
// node_field_name), its table (node_relation_name), the FROM and the TO
// sub-type of the filter (each empty when not given).
SqlNode* resolve_blob_statement(SqlStatement* statement, SqlNode* node) {
    SemCompileState* state = SEM_state(statement);
    const bool get = node->kind == SqlNodeKind::node_get_segment;
    statement->type =
        static_cast<int32_t>(get ? SqlStatementType::STMT_GET_SEGMENT : SqlStatementType::STMT_PUT_SEGMENT);
    const SqlStack mark = state->contexts;
    ++state->scope_level;
    SqlQueryContext* context = SEM_make_context(statement, node->children()[1].node);
    SqlNode* column = SEM_field(statement, node->children()[0].node, false);
    SqlField* field = column->children()[1].field;
    if (field->dtype != DT_BLOB)
        DSQL_post_sql_error(-206, qel_dsql_blob_err);

    auto* blob = static_cast<SqlBlobStatement*>(ALLD_allocate_zeroed(sizeof(SqlBlobStatement), kSqlBlockBlobStatement));
    statement->blob = blob;
    // The segment travels in the receive message; its null indicator
    // carries the segment's length.
    SqlMessage* segments = message(&statement->receive, 1);
    SqlParameter* segment = MESSAGE_add_parameter(segments, true, true, 0);
    segment->internal.dtype = DT_CHAR;
    segment->internal.length = field->segment_length > 0 ? static_cast<uint16_t>(field->segment_length)
                                                         : kDefaultSegmentLength;
    segment->field_name = field->name;
    segment->relation_name = context->relation ? context->relation->name : nullptr;
    blob->segment = segment;
    blob->segment_message = segments;

    // GET reads the blob whose id the client sends; PUT returns the id of
    // the blob it creates in a message of its own.
    // The markers of the sub-types keep the client's numbers; the id the
    // client sends comes after them, so that none of them is taken for it.
    SqlMessage* ids = get ? message(&statement->send, 0) : message(&blob->open_out, 2);
    const int64_t markers =
        std::max(highest_marker(node->children()[2].as_node()), highest_marker(node->children()[3].as_node()));
    SqlParameter* blob_id = MESSAGE_add_parameter(ids, true, true, static_cast<uint16_t>(get ? markers + 1 : 0));
    NODE_describe_field(&blob_id->internal, field);
    blob_id->internal.dtype = DT_QUAD;
    blob_id->internal.length = 8;
    blob_id->field_name = field->name;
    blob_id->relation_name = segment->relation_name;
    blob->blob_id = blob_id;

    blob->from_sub_type = sub_type(statement, node->children()[2].as_node());
    blob->to_sub_type = sub_type(statement, node->children()[3].as_node());
    // Every other parameter the client sends is a sub-type: SMALLINT.
    for (SqlParameter* parameter = statement->send ? statement->send->parameters : nullptr; parameter;
         parameter = parameter->next) {
        if (parameter == blob_id || parameter == blob_id->null_indicator)
            continue;
        parameter->internal = ValueDescriptor{};
        parameter->internal.dtype = DT_SMALLINT;
        parameter->internal.length = 2;
    }
    blob->open_in = statement->send;

    SqlNode* copy = NODE_new(node->kind, 4);
    copy->set_node(0, column);
    SqlNode* table = NODE_new(SqlNodeKind::node_context_ref, 1);
    table->set_record(0, context);
    copy->set_node(1, table);
    copy->set_node(2, blob->from_sub_type);
    copy->set_node(3, blob->to_sub_type);
    --state->scope_level;
    pop_contexts_to(state, mark);
    return copy;
}

}  // namespace sem

}  // namespace Kolvane
