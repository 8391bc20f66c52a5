// ddl_writer.cpp: the DYN string of a data definition statement: its
// frame, the dispatch by node kind, the writing primitives, embedded BLR,
// and its execution with the cache invalidation after it.
#include "sql/generate/ddl_writer.h"

#include <span>

#include "common/errors/status_vector.h"
#include "sql/base/api_calls.h"
#include "sql/base/nodes.h"
#include "sql/base/records.h"
#include "sql/base/sql_context.h"
#include "sql/base/sql_errors.h"
#include "sql/base/sql_strings.h"
#include "sql/generate/blr_values.h"
#include "sql/generate/blr_writer.h"
#include "sql/semantic/catalog.h"

namespace Kolvane {

namespace {

enum class DdlForget : uint8_t { none, relation, procedure, function };

struct DdlKindRow {
    SqlNodeKind kind;
    void (*routine)(SqlStatement*, SqlNode*);
    DdlForget forget;
};

constexpr DdlKindRow kDdlKinds[] = {
#define KO_DDL_KIND(kind, routine, forget) {SqlNodeKind::kind, &routine, DdlForget::forget},
#include "sql/generate/ddl_kinds.def"
#undef KO_DDL_KIND
};

const DdlKindRow* row_of(SqlNodeKind kind) {
    for (const DdlKindRow& row : kDdlKinds) {
        if (row.kind == kind)
            return &row;
    }
    return nullptr;
}

// The name of the object a statement names first: its first slot, or the
// name inside a node there (the table of CREATE and ALTER TABLE).
std::string_view object_name(const SqlNode* node) {
    if (!node || !node->count)
        return {};
    if (const SqlNode* inner = node->children()[0].as_node())
        return DDL_name(inner, 0);
    return DDL_name(node, 0);
}

void forget_changed(SqlStatement* statement, const SqlNode* tree) {
    const DdlKindRow* row = tree ? row_of(tree->kind) : nullptr;
    if (!row)
        return;
    const std::string_view name = object_name(tree);
    switch (row->forget) {
    case DdlForget::none:
        break;
    case DdlForget::relation:
        CATALOG_forget_relation(statement, name);
        break;
    case DdlForget::procedure:
        CATALOG_forget_procedure(statement, name);
        break;
    case DdlForget::function:
        CATALOG_forget_function(statement, name);
        break;
    }
}

void append_length(SqlStatement* statement, size_t length) {
    if (length > UINT16_MAX)
        DSQL_post_sql_error(-904, qel_imp_exc);
    BLR_append_word(statement, static_cast<uint16_t>(length));
}

}  // namespace

std::string_view DDL_name(const SqlNode* node, size_t index) {
    if (!node || index >= node->count)
        return {};
    const SqlString* text = node->children()[index].as_string();
    return text ? text->view() : std::string_view{};
}

bool DDL_number_slot(const SqlNode* node, size_t index, int32_t* value) {
    const SqlChild& slot = node->children()[index];
    if (const SqlNode* number = slot.as_node()) {
        *value = static_cast<int32_t>(number->children()[0].integer);
        return true;
    }
    if (slot.type == SqlChildType::integer) {
        *value = static_cast<int32_t>(slot.integer);
        return true;
    }
    return false;
}

void DDL_emit_definition(SqlStatement* statement, SqlNode* node) {
    if (const DdlKindRow* row = node ? row_of(node->kind) : nullptr)
        row->routine(statement, node);
}

void DDL_not_built(SqlStatement*, SqlNode*) { DSQL_post_sql_error(-901, qel_wish_list); }

void DDL_emit(SqlStatement* statement, SqlNode* tree) {
    if (statement->database->flags & SQL_DB_READ_ONLY)
        DSQL_post_error(qel_read_only_database);
    BLR_append_byte(statement, vtd__dyn_version_1);
    statement->ddl_node = tree;
    DDL_emit_definition(statement, tree);
    // Generation points ddl_node at the definitions it resolves; execution
    // reads the statement's own tree from it.
    statement->ddl_node = tree;
    BLR_append_byte(statement, vtd__dyn_eoc);
}

void DDL_execute(SqlStatement* statement) {
    QEL_STATUS* status = SQL_context()->status;
    const std::span<const uint8_t> dyn = BLR_written(statement);
    QEL_LONG code = 0;
    if (dyn.size() > static_cast<size_t>(INT16_MAX))
        DSQL_post_sql_error(-904, qel_imp_exc);
    qel_db_handle database = statement->database->handle;
    {
        SqlOutsideEngine outside;
        code = qel_ddl(status, &database, &statement->transaction, static_cast<int16_t>(dyn.size()),
                       reinterpret_cast<const char*>(dyn.data()));
    }
    if (code) {
        // The engine's status is what the caller sees; the cache is
        // forgotten all the same, since a failed change may have been
        // half seen.
        forget_changed(statement, statement->ddl_node);
        rethrow_status();
    }
    forget_changed(statement, statement->ddl_node);
}

void DDL_append_code(SqlStatement* statement, uint8_t code) { BLR_append_byte(statement, code); }

void DDL_append_string(SqlStatement* statement, uint8_t code, std::string_view text) {
    if (code == 0) {
        BLR_append_name(statement, text);
        return;
    }
    BLR_append_byte(statement, code);
    append_length(statement, text.size());
    BLR_append_bytes(statement, text.data(), text.size());
}

void DDL_append_string(SqlStatement* statement, uint8_t code, const SqlString* text) {
    DDL_append_string(statement, code, text ? text->view() : std::string_view{});
}

void DDL_append_number(SqlStatement* statement, uint8_t code, int32_t value) {
    // The engine reads numbers unsigned: a negative one (a scale) is
    // written at its full 4 bytes, so that it reads back as itself.
    if (value < 0 || value > UINT16_MAX) {
        DDL_append_long(statement, code, value);
        return;
    }
    BLR_append_byte(statement, code);
    BLR_append_word(statement, 2);
    BLR_append_word(statement, static_cast<uint16_t>(value));
}

void DDL_append_long(SqlStatement* statement, uint8_t code, int32_t value) {
    BLR_append_byte(statement, code);
    BLR_append_word(statement, 4);
    BLR_append_long(statement, value);
}

void DDL_append_file_start(SqlStatement* statement, int32_t start) {
    DDL_append_long(statement, vtd__dyn_file_start, start);
}

void DDL_append_file_length(SqlStatement* statement, int32_t length) {
    DDL_append_long(statement, vtd__dyn_file_length, length);
}

uint32_t DDL_begin_blr(SqlStatement* statement, uint8_t code) {
    BLR_append_byte(statement, code);
    const uint32_t offset = statement->blr_position;
    BLR_append_word(statement, 0);
    BLR_append_byte(statement, (statement->flags & SQL_STMT_BLR_V4) ? blr_version4 : blr_version5);
    return offset;
}

void DDL_end_blr(SqlStatement* statement, uint32_t length_offset) {
    BLR_append_byte(statement, blr_eoc);
    const uint32_t length = statement->blr_position - length_offset - 2;
    if (length > UINT16_MAX)
        DSQL_post_sql_error(-904, qel_imp_exc);
    BLR_patch_word(statement, length_offset, static_cast<uint16_t>(length));
}

void DDL_append_value_blr(SqlStatement* statement, uint8_t code, SqlNode* value) {
    const uint32_t offset = DDL_begin_blr(statement, code);
    if (value)
        BLR_emit_value(statement, value);
    else
        BLR_append_byte(statement, blr_null);
    DDL_end_blr(statement, offset);
}

}  // namespace Kolvane
