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
//   character sets NONE 0, OCTETS 1, ASCII 2, UNICODE_FSS 3 (3 bytes a
//   character), ISO8859_1 21 (alias LATIN1), WIN1252 53; collations DE_DE
//   and FR_FR of ISO8859_1 (ids 6, 3), PXW_INTL of WIN1252 (id 1)
// A resolved tree is shown as an s-expression: (kind children...) with the
// "node_" cut off, "-" for an empty slot, integer constants by value, and
//   STREAM#number.COLUMN     a column ("~" after it when it may be null)
//   (stream STREAM#number)   a stream reference
//   {STREAM#n.position EXPR} a reference to a map entry and what it maps
//   :NAME                    a procedure or trigger variable
//   cast<dtype,length[,sub]> a CAST and its result type (sub: text type)
//   constant<sub>            a text literal of another text type than the
//                            attachment's
//   ?n<dtype,length[,sub]>   a parameter and its type
// A definition's stored expressions and bodies are resolved too, as DDL
// generation does (definition_text): "body" (procedure, trigger), "local
// NAME" (a procedure's initial values), "view",
// "default NAME", "computed NAME" (with the column's type), "check".  The
// statement's type follows, then warnings.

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
#include "sql/semantic/sem_ddl.h"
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
        constexpr SqlIntlKind set = SqlIntlKind::character_set;
        constexpr SqlIntlKind collation = SqlIntlKind::collation;
        for (const Intl& one : std::initializer_list<Intl>{{"NONE", nullptr, set, 0, 0, 1},
                                                           {"OCTETS", nullptr, set, 1, 0, 1},
                                                           {"ASCII", nullptr, set, 2, 0, 1},
                                                           {"UNICODE_FSS", nullptr, set, 3, 0, 3},
                                                           {"ISO8859_1", "LATIN1", set, 21, 0, 1},
                                                           {"WIN1252", nullptr, set, 53, 0, 1},
                                                           {"DE_DE", nullptr, collation, 21, 6, 1},
                                                           {"FR_FR", nullptr, collation, 21, 3, 1},
                                                           {"PXW_INTL", nullptr, collation, 53, 1, 1}}) {
            SqlIntlSymbol& symbol = intl_.emplace_back();
            symbol.kind = one.kind;
            symbol.name = SQLSTR_from_text(one.name);
            symbol.charset_id = one.charset;
            symbol.collation_id = one.collation;
            symbol.text_type = static_cast<uint16_t>(one.collation * 256 + one.charset);
            symbol.bytes_per_character = one.bytes_per_character;
            aliases_.push_back(one.alias ? one.alias : "");
        }
        current_ = this;
        replaced_ = CATALOG_install_lookups(
            {&find_relation, &find_procedure, &find_function, &find_collation, &find_character_set, nullptr});
    }
    ~SemanticCatalogue() {
        CATALOG_install_lookups(replaced_);
        current_ = nullptr;
    }
    SemanticCatalogue(const SemanticCatalogue&) = delete;
    SemanticCatalogue& operator=(const SemanticCatalogue&) = delete;

private:
    struct Intl {
        const char* name;
        const char* alias;
        SqlIntlKind kind;
        uint16_t charset;
        uint16_t collation;
        uint16_t bytes_per_character;
    };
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

    static SqlIntlSymbol* find_intl(std::string_view name, SqlIntlKind kind) {
        for (size_t i = 0; i < current_->intl_.size(); ++i) {
            SqlIntlSymbol& symbol = current_->intl_[i];
            if (symbol.kind == kind && (symbol.name->view() == name || current_->aliases_[i] == name))
                return &symbol;
        }
        return nullptr;
    }
    static SqlIntlSymbol* find_collation(SqlStatement*, std::string_view name) {
        return find_intl(name, SqlIntlKind::collation);
    }
    static SqlIntlSymbol* find_character_set(SqlStatement*, std::string_view name) {
        return find_intl(name, SqlIntlKind::character_set);
    }

    static inline SemanticCatalogue* current_ = nullptr;
    std::deque<SqlIntlSymbol> intl_;
    std::deque<std::string> aliases_;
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
    const uint16_t dtype = node->descriptor.dtype;
    const int16_t sub_type = node->descriptor.sub_type;
    if (node->kind == SqlNodeKind::node_cast)
        out += "<" + std::to_string(dtype) + "," + std::to_string(node->descriptor.length) +
               (sub_type ? "," + std::to_string(sub_type) : "") + ">";
    else if (node->kind == SqlNodeKind::node_constant && dtype >= DT_CHAR && dtype <= DT_VARCHAR &&
             sub_type != CS_ATTACHMENT)
        out += "<" + std::to_string(sub_type) + ">";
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
// into statement (the parsed root into *root when asked); throws
// status_exception on an error.
inline SqlNode* resolve_into(SqlStatement* statement, std::string_view text, int dialect, SqlNode** root = nullptr) {
    SqlLexState state;
    SQLP_init_lexer(&state, text.data(), text.size(), 0);
    SqlParseOptions options;
    options.client_dialect = dialect;
    options.database_dialect = dialect;
    SqlParseResult parsed;
    SQLP_parse(&state, options, &parsed);
    if (root)
        *root = parsed.root;
    return SEM_statement(statement, parsed.root, false);
}

// A database record for statements resolved over the double: its default
// character set (none when empty) is known without a catalogue request.
inline SqlDatabase database_with_charset(std::string_view default_charset) {
    SqlDatabase database{};
    if (default_charset.empty())
        database.flags |= SQL_DB_NO_CHARSET;
    else
        database.default_charset = SQLSTR_from_bytes(default_charset.data(), default_charset.size());
    return database;
}

// The expressions a table's column (or a table constraint) stores.
inline void column_text(SqlStatement* statement, SqlNode* element, std::string* out) {
    auto check = [&](SqlNode* constraint) {
        SqlNode* body = constraint ? constraint->children()[1].as_node() : nullptr;
        if (body && body->kind == SqlNodeKind::node_check_constraint)
            *out += "check " + resolved_text(SEM_check_condition(statement, body, nullptr)) + "\n";
    };
    if (element->kind == SqlNodeKind::node_constraint) {
        check(element);
        return;
    }
    if (element->kind == SqlNodeKind::node_check_constraint) {
        *out += "check " + resolved_text(SEM_check_condition(statement, element, nullptr)) + "\n";
        return;
    }
    if (element->kind != SqlNodeKind::node_column_definition)
        return;
    SqlField* field = element->children()[0].field;
    const std::string name(field->name->view());
    SEM_define_column(statement, field);
    if (element->count > 6 && element->children()[6].as_node()) {
        const SqlNode* value = SEM_computed_value(statement, element);
        *out += "computed " + name + " " + resolved_text(value) + " <" + std::to_string(field->dtype) + "," +
                std::to_string(field->length) + ">\n";
    }
    if (element->count > 1 && element->children()[1].as_node())
        *out += "default " + name + " " + resolved_text(SEM_default_value(statement, element->children()[1].node)) +
                "\n";
    const SqlNode* constraints = element->count > 3 ? element->children()[3].as_node() : nullptr;
    for (size_t i = 0; constraints && i < constraints->count; ++i)
        check(constraints->children()[i].as_node());
}

// What DDL generation resolves of a definition, one line each (empty for
// a statement that defines nothing the pass resolves).
inline std::string definition_text(SqlStatement* statement, SqlNode* root) {
    std::string out;
    switch (root->kind) {
    case SqlNodeKind::node_create_procedure:
    case SqlNodeKind::node_alter_procedure:
    case SqlNodeKind::node_recreate_procedure:
    case SqlNodeKind::node_create_or_alter_procedure: {
        out = "body " + resolved_text(SEM_procedure_body(statement, root)) + "\n";
        const SqlNode* locals = root->children()[3].as_node();
        for (size_t i = 0; locals && i < locals->count; ++i) {
            SqlNode* local = locals->children()[i].node;
            if (const SqlNode* value = SEM_local_default(statement, local))
                out += "local " + std::string(local->children()[0].field->name->view()) + " " + resolved_text(value) +
                       "\n";
        }
        return out;
    }
    case SqlNodeKind::node_create_trigger:
    case SqlNodeKind::node_alter_trigger:
    case SqlNodeKind::node_create_or_alter_trigger:
        if (!root->children()[5].as_node())
            return {};
        return "body " + resolved_text(SEM_trigger_body(statement, root, nullptr)) + "\n";
    case SqlNodeKind::node_create_view:
    case SqlNodeKind::node_recreate_view:
        return "view " + resolved_text(SEM_view_query(statement, root)) + "\n";
    case SqlNodeKind::node_create_table:
    case SqlNodeKind::node_recreate_table:
    case SqlNodeKind::node_alter_table: {
        const std::string_view name = root->children()[0].node->children()[0].string->view();
        SEM_define_relation(statement, name,
                            root->kind == SqlNodeKind::node_alter_table ? CATALOG_relation(statement, name) : nullptr);
        const SqlNode* elements = root->children()[1].as_node();
        for (size_t i = 0; elements && i < elements->count; ++i)
            column_text(statement, elements->children()[i].node, &out);
        return out;
    }
    case SqlNodeKind::node_create_domain: {
        SqlField* field = root->children()[0].field;
        if (root->children()[1].as_node())
            out += "default " + resolved_text(SEM_default_value(statement, root->children()[1].node)) + "\n";
        const SqlNode* constraints = root->children()[3].as_node();
        for (size_t i = 0; constraints && i < constraints->count; ++i) {
            const SqlNode* check = constraints->children()[i].node->children()[1].as_node();
            if (check && check->kind == SqlNodeKind::node_check_constraint)
                out += "check " + resolved_text(SEM_domain_check(statement, check->children()[4].node, field)) + "\n";
        }
        return out;
    }
    default:
        return {};
    }
}

// The statement parsed and resolved into statement (which names its
// database, client dialect and transaction) as lines: the resolved tree, or
// for a definition what DDL generation resolves of it (definition_text);
// "type N" (and " parameters N" for the send message's described
// parameters, " no_batch"), warnings from status; or the error.
// A caller may resolve definitions its own way (definition).
using DefinitionText = std::string (*)(SqlStatement* statement, SqlNode* root);

inline std::string statement_text(SqlStatement* statement, const QEL_STATUS* status, std::string_view text, int dialect,
                                  DefinitionText definition_of = definition_text) {
    std::string out;
    try {
        SqlNode* root = nullptr;
        const SqlNode* resolved = resolve_into(statement, text, dialect, &root);
        const int32_t type = statement->type;
        std::string definition;
        if (type == static_cast<int32_t>(SqlStatementType::STMT_DDL))
            definition = definition_of(statement, root);
        out = definition.empty() ? resolved_text(resolved) + "\n" : definition;
        out += "type " + std::to_string(type);
        if (statement->send)
            out += " parameters " + std::to_string(statement->send->index_count);
        if (statement->flags & SQL_STMT_NO_BATCH)
            out += " no_batch";
        out += "\n";
        if (status[0] == 1 && status[2] != STATUS_ARG_END)
            out += "WARN[" + status_clusters(status) + "]\n";
    } catch (const status_exception&) {
        out = "ERROR[" + status_clusters(status) + "]\n";
    }
    return out;
}

// The statement resolved as statement_text says, for a client of the
// dialect, over the catalogue double on a database of the default
// character set.
inline std::string resolve_text(SqlLayerScope& layer, std::string_view text, int dialect,
                                std::string_view default_charset = {}) {
    for (QEL_STATUS& word : layer.status)
        word = 0;
    SqlDatabase database = database_with_charset(default_charset);
    SqlStatement statement{};
    statement.database = &database;
    statement.client_dialect = static_cast<uint16_t>(dialect);
    statement.type = -1;
    return statement_text(&statement, layer.status, text, dialect);
}

}  // namespace Kolvane::test
