// blr_request.cpp: the frame of a statement's request.
#include "sql/generate/blr_request.h"

#include "sql/base/records.h"
#include "sql/generate/blr_messages.h"
#include "sql/generate/blr_queries.h"
#include "sql/generate/blr_statements.h"
#include "sql/generate/blr_writer.h"
#include "sql/generate/ddl_writer.h"

namespace Kolvane {

namespace {

// For these types the tree is the selection itself and BLR_emit_selection_request handles both
// messages, so declare_messages must not run for them as well.
bool is_selection(int32_t type) {
    return type == static_cast<int32_t>(SqlStatementType::STMT_SELECT) ||
           type == static_cast<int32_t>(SqlStatementType::STMT_SELECT_FOR_UPDATE) ||
           type == static_cast<int32_t>(SqlStatementType::STMT_EMBEDDED_SELECT);
}

// A message block can exist without any field, so testing the pointer alone is not enough.
bool has_parameters(const SqlMessage* message) { return message && message->parameters; }

// The messages of a statement that is no selection, declared before it:
// message 0 with `receive` 0 (an EXECUTE PROCEDURE sends its inputs with
// the start), then message 1.  A message without parameters is dropped.
void declare_messages(SqlStatement* statement) {
    if (has_parameters(statement->send)) {
        BLR_lay_out_message(statement, statement->send);
        if (statement->type != static_cast<int32_t>(SqlStatementType::STMT_EXECUTE_PROCEDURE)) {
            BLR_append_verb(statement, blr_receive);
            BLR_append_byte(statement, 0);
        }
    } else {
        statement->send = nullptr;
    }
    // Only the layout is written here; message 1 needs no receive verb because it flows from the
    // request to the client.
    if (has_parameters(statement->receive))
        BLR_lay_out_message(statement, statement->receive);
    else
        statement->receive = nullptr;
}

}  // namespace

// The order of the calls is the order of the bytes, as each step appends to the same buffer.
void BLR_emit_request(SqlStatement* statement, SqlNode* tree) {
    // Leaves before the version byte is written, since data definition does not share the frame
    // built below.
    if (statement->type == static_cast<int32_t>(SqlStatementType::STMT_DDL)) {
        DDL_emit(statement, tree);
        return;
    }
    BLR_append_byte(statement, (statement->flags & SQL_STMT_BLR_V4) ? blr_version4 : blr_version5);
    // The messages are cleared by hand because this path skips declare_messages, which would
    // otherwise drop them.
    if (statement->type == static_cast<int32_t>(SqlStatementType::STMT_SAVEPOINT)) {
        statement->send = nullptr;
        statement->receive = nullptr;
        BLR_emit_statement(statement, tree);
        BLR_append_verb(statement, blr_eoc);
        return;
    }
    // The closing blr_end below pairs with this verb, so both branches must leave their own blocks
    // balanced.
    BLR_append_verb(statement, blr_begin);
    if (is_selection(statement->type)) {
        BLR_emit_selection_request(statement, tree);
    } else {
        declare_messages(statement);
        BLR_emit_statement(statement, tree);
    }
    BLR_append_verb(statement, blr_end);
    BLR_append_verb(statement, blr_eoc);
}

}  // namespace Kolvane
