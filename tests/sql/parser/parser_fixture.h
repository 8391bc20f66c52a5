// parser_fixture.h: one statement parsed in a started layer, shown as the
// lines the tests and the golden files compare: the node printer's tree,
// then one line per field description, warnings and the dialect flag, or
// the error the parse raised.
#pragma once

#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "common/errors/exceptions.h"
#include "sql/base/nodes.h"
#include "sql/base/records.h"
#include "sql/base/sql_strings.h"
#include "sql/lexer/lexer.h"
#include "sql/parser/parser.h"
#include "sql/parser/parser_support.h"
#include "tests/sql/lexer/lexer_fixture.h"

namespace Kolvane::test {

// A field description as one line: name, type, length, scale, sub-type,
// segment length, character set mark and name, computed flag.
inline std::string field_text(const SqlField& field) {
    std::string out = "field";
    if (field.name)
        out += " " + std::string(field.name->view());
    out += " dtype " + std::to_string(field.dtype) + " length " + std::to_string(field.length);
    if (field.scale)
        out += " scale " + std::to_string(field.scale);
    if (field.sub_type)
        out += " sub_type " + std::to_string(field.sub_type);
    if (field.segment_length)
        out += " segment " + std::to_string(field.segment_length);
    if (field.character_length)
        out += " characters " + std::to_string(field.character_length);
    if (field.charset_id)
        out += " charset " + std::to_string(field.charset_id);
    if (const SqlString* charset = SQLP_field_charset(&field))
        out += " charset " + std::string(charset->view());
    if (field.flags & SQL_FIELD_COMPUTED)
        out += " computed";
    return out;
}

// The field and file descriptions under root in the order the printer meets them.
inline std::string fields_text(const SqlNode* root) {
    std::string out;
    std::vector<const SqlNode*> pending{root};
    std::unordered_set<const SqlNode*> seen;
    while (!pending.empty()) {
        const SqlNode* node = pending.back();
        pending.pop_back();
        if (!node)
            continue;
        if (!seen.insert(node).second)
            continue;
        for (size_t i = node->count; i > 0; --i) {
            const SqlChild& slot = node->children()[i - 1];
            if (slot.type == SqlChildType::node)
                pending.push_back(slot.node);
        }
        for (const SqlChild& slot : node->slots()) {
            if (slot.type == SqlChildType::field)
                out += field_text(*slot.field) + "\n";
            const bool file = node->kind == SqlNodeKind::node_file || node->kind == SqlNodeKind::node_log_file;
            if (file && slot.type == SqlChildType::record) {
                const auto* description = static_cast<const SqlFileDescription*>(slot.record);
                out += "file " + (description->name ? std::string(description->name->view()) : std::string("-")) +
                       " start " + std::to_string(description->start) + " length " +
                       std::to_string(description->length) + " flags " + std::to_string(description->flags) + "\n";
            }
        }
    }
    return out;
}

struct ParseCase {
    int client_dialect = 3;
    int database_dialect = 3;
    int parser_version = 2;
};

// The statement parsed, as lines (each ending "\n"):
//   the tree, the fields, "WARN[...]" and "SENSITIVE" when they apply;
//   or "ERROR[...]" (and its warnings) when the parse failed.
inline std::string parse_text(SqlLayerScope& layer, std::string_view text, const ParseCase& how = {}) {
    for (QEL_STATUS& word : layer.status)
        word = 0;
    SqlLexState state;
    SQLP_init_lexer(&state, text.data(), text.size(), 0);
    SqlParseOptions options;
    options.client_dialect = how.client_dialect;
    options.database_dialect = how.database_dialect;
    options.parser_version = how.parser_version;
    SqlParseResult result;
    std::string out;
    try {
        SQLP_parse(&state, options, &result);
        out = SQLNODE_print(result.root);
        if (!out.empty() && out.back() != '\n')
            out += '\n';
        out += fields_text(result.root);
        if (layer.status[0] == 1 && layer.status[2] != STATUS_ARG_END)
            out += "WARN[" + status_clusters(layer.status) + "]\n";
    } catch (const status_exception&) {
        out = "ERROR[" + status_clusters(layer.status) + "]\n";
    }
    if (result.dialect_sensitive)
        out += "SENSITIVE\n";
    return out;
}

}  // namespace Kolvane::test
