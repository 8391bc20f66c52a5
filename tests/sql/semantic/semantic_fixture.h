// semantic_fixture.h: a small catalogue served by a test double of the
// lookup routines, one statement parsed and resolved against it, and the
// resolved tree as one compact line the data files compare.
#pragma once

// The catalogue:
//   T (A INTEGER, B VARCHAR(10), C INTEGER computed)
//   U (A INTEGER, D BIGINT, E DATE)
//   V view (A INTEGER)
//   S (K CHAR(5))
//   P procedure (X INTEGER) returns (Y INTEGER, A INTEGER)
//   Q procedure (X INTEGER) returns nothing
//   TWICE function (INTEGER) returns INTEGER
// A resolved tree is shown as an s-expression: (kind children...) with the
// "node_" cut off, "-" for an empty slot, integer constants by value, and
//   STREAM#number.COLUMN     a column ("~" after it when it may be null)
//   (stream STREAM#number)   a stream reference
//   {STREAM#n.position EXPR} a reference to a map entry and what it maps
//   :NAME                    a procedure or trigger variable
//   cast<dtype,length>       a CAST and its result type
//   ?n<dtype,length[,sub]>   a parameter and its type
// For a procedure or trigger definition the body is resolved too, as DDL
// generation does, on a "body" line.  The statement's type follows, then
// warnings.

#include <deque>
#include <string>
#include <string_view>

#include "common/errors/exceptions.h"
#include "engine/data/values/data_types.h"
#include "sql/base/node_make.h"
#include "sql/base/records.h"
#include "sql/base/sql_strings.h"
#include "sql/lexer/lexer.h"
#include "sql/parser/parser.h"
#include "sql/semantic/sem_pass.h"
#include "tests/sql/lexer/lexer_fixture.h"

namespace Kolvane::test {

class SemanticCatalogue {
public:
    SemanticCatalogue() {
        table("T", 0, {{"A", DT_INTEGER, 4, 0}, {"B", DT_VARCHAR, 12, 0}, {"C", DT_INTEGER, 4, SQL_FIELD_COMPUTED}});
        table("U", 0, {{"A", DT_INTEGER, 4, 0}, {"D", DT_BIGINT, 8, 0}, {"E", DT_DATE, 4, 0}});
        table("V", SQL_REL_VIEW, {{"A", DT_INTEGER, 4, 0}});
        table("S", 0, {{"K", DT_CHAR, 5, 0}});
        procedure("P", {{"X", DT_INTEGER, 4, 0}}, {{"Y", DT_INTEGER, 4, 0}, {"A", DT_INTEGER, 4, 0}});
        procedure("Q", {{"X", DT_INTEGER, 4, 0}}, {});
        SqlFunction& twice = functions_.emplace_back();
        twice.name = SQLSTR_from_text("TWICE");
        twice.return_dtype = DT_INTEGER;
        twice.return_length = 4;
        twice.arguments = NODE_new(SqlNodeKind::node_list, 1);
        SqlNode* argument = NODE_new(SqlNodeKind::node_constant, 0);
        argument->descriptor.dtype = DT_INTEGER;
        argument->descriptor.length = 4;
        twice.arguments->set_node(0, argument);
        current_ = this;
        replaced_ =
            CATALOG_install_lookups({&find_relation, &find_procedure, &find_function, nullptr, nullptr, nullptr});
    }
    ~SemanticCatalogue() {
        CATALOG_install_lookups(replaced_);
        current_ = nullptr;
    }
    SemanticCatalogue(const SemanticCatalogue&) = delete;
    SemanticCatalogue& operator=(const SemanticCatalogue&) = delete;

private:
    struct Column {
        const char* name;
        uint16_t dtype;
        uint16_t length;
        uint8_t flags;
    };

    SqlField* fields(std::initializer_list<Column> columns) {
        SqlField* head = nullptr;
        SqlField** tail = &head;
        int16_t id = 0;
        for (const Column& column : columns) {
            SqlField& field = fields_.emplace_back();
            field.name = SQLSTR_from_text(column.name);
            field.dtype = column.dtype;
            field.length = column.length;
            field.flags = column.flags;
            field.id = id++;
            *tail = &field;
            tail = &field.next;
        }
        return head;
    }
    void table(const char* name, uint16_t flags, std::initializer_list<Column> columns) {
        SqlRelation& relation = relations_.emplace_back();
        relation.name = SQLSTR_from_text(name);
        relation.fields = fields(columns);
        relation.flags = flags;
    }
    void procedure(const char* name, std::initializer_list<Column> inputs, std::initializer_list<Column> outputs) {
        SqlProcedure& procedure = procedures_.emplace_back();
        procedure.name = SQLSTR_from_text(name);
        procedure.inputs = fields(inputs);
        procedure.outputs = fields(outputs);
        procedure.input_count = static_cast<uint16_t>(inputs.size());
        procedure.output_count = static_cast<uint16_t>(outputs.size());
    }
    static SqlRelation* find_relation(SqlStatement*, std::string_view name) {
        for (SqlRelation& relation : current_->relations_) {
            if (relation.name->view() == name)
                return &relation;
        }
        return nullptr;
    }
    static SqlProcedure* find_procedure(SqlStatement*, std::string_view name) {
        for (SqlProcedure& procedure : current_->procedures_) {
            if (procedure.name->view() == name)
                return &procedure;
        }
        return nullptr;
    }

    static SqlFunction* find_function(SqlStatement*, std::string_view name) {
        for (SqlFunction& function : current_->functions_) {
            if (function.name->view() == name)
                return &function;
        }
        return nullptr;
    }

    static inline SemanticCatalogue* current_ = nullptr;
    std::deque<SqlField> fields_;
    std::deque<SqlRelation> relations_;
    std::deque<SqlProcedure> procedures_;
    std::deque<SqlFunction> functions_;
    SqlCatalogLookups replaced_{};
};

inline std::string stream_text(const SqlQueryContext* context) {
    std::string name;
    if (context->alias)
        name = std::string(context->alias->view());
    else if (context->relation)
        name = std::string(context->relation->name->view());
    else if (context->procedure)
        name = std::string(context->procedure->name->view());
    return name + "#" + std::to_string(context->number);
}

inline std::string resolved_text(const SqlNode* node) {
    if (!node)
        return "-";
    if (node->kind == SqlNodeKind::node_field) {
        const auto* context = static_cast<const SqlQueryContext*>(node->children()[0].record);
        std::string out = stream_text(context) + "." + std::string(node->children()[1].field->name->view());
        if (node->descriptor.flags & SQL_DESC_NULLABLE)
            out += "~";
        if (node->children()[2].as_node())
            out += "[" + resolved_text(node->children()[2].node) + "]";
        return out;
    }
    if (node->kind == SqlNodeKind::node_parameter) {
        const ValueDescriptor& type = node->descriptor;
        return "?" + std::to_string(node->children()[0].integer) + "<" + std::to_string(type.dtype) + "," +
               std::to_string(type.length) + (type.sub_type ? "," + std::to_string(type.sub_type) : "") + ">";
    }
    if (node->kind == SqlNodeKind::node_variable) {
        const auto* variable = static_cast<const SqlVariable*>(node->children()[0].record);
        return ":" + std::string(variable->name->view());
    }
    if (node->kind == SqlNodeKind::node_map_ref) {
        const auto* entry = static_cast<const SqlMapEntry*>(node->children()[1].record);
        return "{" + stream_text(static_cast<const SqlQueryContext*>(node->children()[0].record)) + "." +
               std::to_string(entry->position) + " " + resolved_text(entry->expression) + "}";
    }
    if (node->kind == SqlNodeKind::node_context_ref)
        return "(stream " + stream_text(static_cast<const SqlQueryContext*>(node->children()[0].record)) + ")";
    if (node->kind == SqlNodeKind::node_constant && node->descriptor.dtype == DT_INTEGER)
        return std::to_string(node->children()[0].integer);
    const SqlNodeKindInfo* info = SQLNODE_kind_info(static_cast<int32_t>(node->kind));
    std::string out = "(" + std::string(info ? info->name.substr(5) : std::string_view("?"));
    if (node->kind == SqlNodeKind::node_cast)
        out += "<" + std::to_string(node->descriptor.dtype) + "," + std::to_string(node->descriptor.length) + ">";
    for (const SqlChild& slot : node->slots()) {
        out += ' ';
        switch (slot.type) {
        case SqlChildType::node:
            out += resolved_text(slot.node);
            break;
        case SqlChildType::string:
            out += "\"" + std::string(slot.string->view()) + "\"";
            break;
        case SqlChildType::integer:
            out += std::to_string(slot.integer);
            break;
        case SqlChildType::empty:
            out += "-";
            break;
        case SqlChildType::record:
            out += node->kind == SqlNodeKind::node_function_call
                       ? std::string(static_cast<const SqlFunction*>(slot.record)->name->view())
                       : "?";
            break;
        default:
            out += "?";
            break;
        }
    }
    return out + ")";
}

// The text parsed (for a client and database of the dialect) and resolved
// into statement; throws status_exception on an error.
inline SqlNode* resolve_into(SqlStatement* statement, std::string_view text, int dialect) {
    SqlLexState state;
    SQLP_init_lexer(&state, text.data(), text.size(), 0);
    SqlParseOptions options;
    options.client_dialect = dialect;
    options.database_dialect = dialect;
    SqlParseResult parsed;
    SQLP_parse(&state, options, &parsed);
    return SEM_statement(statement, parsed.root, false);
}

// The statement parsed and resolved for a client of the dialect, as lines:
// the resolved tree, "type N" (and " parameters N" for the send message's
// described parameters, " no_batch"), warnings; or the error.
inline std::string resolve_text(SqlLayerScope& layer, std::string_view text, int dialect) {
    for (QEL_STATUS& word : layer.status)
        word = 0;
    SqlStatement statement{};
    statement.client_dialect = static_cast<uint16_t>(dialect);
    statement.type = -1;
    std::string out;
    try {
        const SqlNode* resolved = resolve_into(&statement, text, dialect);
        const int32_t type = statement.type;
        std::string body;
        if (statement.ddl_node) {
            const size_t slot = statement.ddl_node->count == 7 ? 4 : 5;
            body = "body " + resolved_text(SEM_statement(&statement, statement.ddl_node->children()[slot].node, true));
            resolved = nullptr;
        }
        out = (resolved ? resolved_text(resolved) : body) + "\ntype " + std::to_string(type);
        if (statement.send)
            out += " parameters " + std::to_string(statement.send->index_count);
        if (statement.flags & SQL_STMT_NO_BATCH)
            out += " no_batch";
        out += "\n";
        if (layer.status[0] == 1 && layer.status[2] != STATUS_ARG_END)
            out += "WARN[" + status_clusters(layer.status) + "]\n";
    } catch (const status_exception&) {
        out = "ERROR[" + status_clusters(layer.status) + "]\n";
    }
    return out;
}

}  // namespace Kolvane::test
