// sem_charsets.cpp: character sets and collations in expressions: text
// literals with an introducer, COLLATE as a cast to the collation, and the
// character set a CAST target gets (its own, else the database's default).
#include "sql/semantic/sem_internal.h"

#include "sql/semantic/result_types.h"

#include <string>

#include "common/errors/status_vector.h"
#include "engine/data/values/data_types.h"
#include "sql/base/node_make.h"
#include "sql/base/sql_errors.h"
#include "sql/base/sql_strings.h"
#include "sql/parser/parser_support.h"

namespace Kolvane {

using namespace sem;

namespace {

// The character set id the parser gives a NATIONAL CHARACTER type.
constexpr int16_t kNationalCharset = -2;
// Looked up in the catalogue like a declared name, so a database without this set refuses the type
// with qel_charset_not_found.
constexpr const char* kNationalCharsetName = "ISO8859_1";
// The longest text a CAST target may describe, in bytes.
constexpr uint32_t kMaxTextBytes = 32767;

// The name arrives as a view, which need not end in a null byte, so it is copied before its
// characters are passed on as a C string.
[[noreturn]] void text_type_error(QEL_STATUS code, std::string_view name) {
    const std::string text(name);
    DSQL_post_sql_error(-204, qel_dsql_datatype_err,
                        {STATUS_ARG_CODE, code, STATUS_ARG_STRING, STATUS_word(text.c_str())});
}

[[noreturn]] void requires_text() {
    DSQL_post_sql_error(-204, qel_dsql_datatype_err, {STATUS_ARG_CODE, qel_collation_requires_text});
}

// A range test: it holds only while the text types are numbered consecutively from DT_CHAR to
// DT_VARCHAR.
bool is_text(uint16_t dtype) { return dtype >= DT_CHAR && dtype <= DT_VARCHAR; }

// The collation of the name, which must belong to the character set
// (unless that is none or the attachment's).
SqlIntlSymbol* collation_for(SqlStatement* statement, std::string_view name, uint16_t charset_id) {
    SqlIntlSymbol* collation = CATALOG_collation(statement, name);
    if (!collation)
        text_type_error(qel_collation_not_found, name);
    // Text of CS_NONE or CS_ATTACHMENT has no set of its own to contradict, so a collation of
    // whatever set is accepted. Otherwise the ids must match: a collation of set 4 on text of set
    // 3 is refused.
    if (charset_id != CS_NONE && charset_id != CS_ATTACHMENT && collation->charset_id != charset_id)
        text_type_error(qel_collation_not_for_charset, name);
    return collation;
}

// A text literal with an introducer: its character set (and the pending
// COLLATE's collation) looked up, their text type given to a copy.
SqlNode* introduced_literal(SqlStatement* statement, const SqlNode* node, const SqlString* collation_name) {
    const std::string_view name = trimmed(node->children()[1].as_string());
    SqlIntlSymbol* charset = CATALOG_character_set(statement, name);
    if (!charset) {
        const std::string text(name);
        DSQL_post_sql_error(-504, qel_charset_not_found, {STATUS_ARG_STRING, STATUS_word(text.c_str())});
    }
    // The set's own text type applies unless a COLLATE is pending; the collation's text type then
    // replaces it, after the check that it belongs to this set.
    uint16_t text_type = charset->text_type;
    if (collation_name)
        text_type = collation_for(statement, trimmed(collation_name), charset->charset_id)->text_type;
    // The parsed node stays as it was. The copy shares its child slots, and the literal's bytes
    // are not converted: only the sub-type that says how to read them changes.
    SqlNode* copy = NODE_new(SqlNodeKind::node_constant, node->count);
    copy->descriptor = node->descriptor;
    copy->line = node->line;
    copy->column = node->column;
    copy->flags = node->flags;
    for (size_t i = 0; i < node->count; ++i)
        copy->children()[i] = node->children()[i];
    copy->descriptor.sub_type = static_cast<int16_t>(text_type);
    return copy;
}

SqlField* new_field() { return static_cast<SqlField*>(ALLD_allocate_zeroed(sizeof(SqlField), kSqlBlockNode)); }

// The characters of a text field of the length in bytes.
int16_t characters_of(uint16_t dtype, uint16_t length, uint16_t bytes_per_character) {
    // The length includes the overhead of the type: two count bytes for VARCHAR, one byte for
    // CSTRING. A VARCHAR of 32 bytes at 3 bytes per character holds (32 - 2) / 3 = 10 characters;
    // a length that does not exceed the overhead gives 0.
    const uint16_t counted = dtype == DT_VARCHAR ? 2 : dtype == DT_CSTRING ? 1 : 0;
    const uint16_t per = bytes_per_character ? bytes_per_character : 1;
    return static_cast<int16_t>(length > counted ? (length - counted) / per : 0);
}

}  // namespace

namespace sem {

// A second string child is the introducer. A literal without one comes back as the same node with
// collation_name unused, so the caller has to apply the collation itself, as resolve_collate does
// with its cast.
SqlNode* resolve_literal(SqlStatement* statement, SqlNode* node, const SqlString* collation_name) {
    if (node->count == 2 && node->children()[1].type == SqlChildType::string && is_text(node->descriptor.dtype))
        return introduced_literal(statement, node, collation_name);
    return node;
}

SqlNode* resolve_collate(SqlStatement* statement, SqlNode* node, bool procedure) {
    const SqlString* collation_name = node->children()[0].as_string();
    SqlNode* written = node->children()[1].as_node();
    // A constant takes this path so that the collation reaches an introduced literal directly. The
    // cast below is still made in both cases, since a plain literal leaves here without the
    // collation.
    SqlNode* value = written && written->kind == SqlNodeKind::node_constant
                         ? resolve_literal(statement, written, collation_name)
                         : SEM_expression(statement, written, procedure);
    return cast_to_collation(statement, collation_name, value, node);
}

SqlNode* cast_to_collation(SqlStatement* statement, const SqlString* collation_name, SqlNode* value,
                           const SqlNode* position) {
    ValueDescriptor type;
    NODE_describe(&type, value);
    if (!is_text(type.dtype))
        requires_text();
    // The low byte of a text sub-type is the character set id; collation_for compares only that
    // part, so the collation the value already has does not matter.
    const auto charset_id = static_cast<uint16_t>(type.sub_type & 0xFF);
    SqlIntlSymbol* collation = collation_for(statement, trimmed(collation_name), charset_id);
    SqlField* field = new_field();
    field->dtype = type.dtype;
    field->length = type.length;
    // The set is taken from the collation, not from the value: for CS_NONE text this is where it
    // gains a real character set. The byte length stays, and the character count is worked out
    // anew from the collation's bytes per character.
    field->charset_id = static_cast<int16_t>(collation->charset_id);
    field->collation_id = static_cast<int16_t>(collation->collation_id);
    field->character_length = characters_of(type.dtype, type.length, collation->bytes_per_character);
    SqlNode* cast = NODE_new_at(SqlNodeKind::node_cast, 2, position);
    cast->set_field(0, field);
    cast->set_node(1, value);
    // With its descriptor filled here, the cast keeps this type when NODE_describe meets it later.
    NODE_describe_field(&cast->descriptor, field);
    // A field's description knows nothing of the value, so whether the result can be null is
    // carried over from the operand.
    cast->descriptor.flags = type.flags & SQL_DESC_NULLABLE;
    return cast;
}

// Returns a new field and leaves target as parsed. It must be applied once per type: a completed
// length is already in bytes, and a second pass at 3 bytes per character would turn 32 into 30 * 3
// + 2 = 92.
SqlField* complete_cast_type(SqlStatement* statement, const SqlField* target) {
    SqlField* field = new_field();
    *field = *target;
    // The copy would otherwise still be linked to the fields that follow target in its list.
    field->next = nullptr;
    const SqlString* declared = SQLP_field_charset(target);
    const bool national = target->charset_id == kNationalCharset;
    if (field->dtype == DT_BLOB) {
        if (!declared)
            return field;
        // A character set makes sense only for a text blob: sub-type 0 becomes 1, and a sub-type
        // other than these two is refused.
        if (field->sub_type == 0)
            field->sub_type = 1;
        if (field->sub_type != 1)
            requires_text();
    } else if (!is_text(field->dtype)) {
        if (declared)
            requires_text();
        return field;
    }
    // NATIONAL wins over a declared set, and a declared set over the database's default, which is
    // asked for only when the name is still empty.
    std::string name = national ? kNationalCharsetName : declared ? std::string(trimmed(declared)) : std::string();
    if (name.empty()) {
        if (const SqlString* default_charset = CATALOG_default_character_set(statement))
            name = std::string(trimmed(default_charset));
    }
    if (name.empty()) {
        if (national)
            field->charset_id = CS_NONE;
        // With no set to apply, the length keeps the value the parser gave it.
        return field;
    }
    SqlIntlSymbol* charset = CATALOG_character_set(statement, name);
    if (!charset)
        text_type_error(qel_charset_not_found, name);
    field->charset_id = static_cast<int16_t>(charset->charset_id);
    field->collation_id = static_cast<int16_t>(charset->collation_id);
    if (field->dtype == DT_BLOB)
        return field;
    // The declared length counts characters; the field holds bytes.
    const uint16_t counted = field->dtype == DT_VARCHAR ? 2 : field->dtype == DT_CSTRING ? 1 : 0;
    // The overhead is taken off before multiplying and added back after. VARCHAR(10) arrives as
    // 12, gives 10 characters, and at 3 bytes each becomes 10 * 3 + 2 = 32.
    const uint32_t characters = static_cast<uint32_t>(field->length - counted);
    const uint32_t bytes = characters * (charset->bytes_per_character ? charset->bytes_per_character : 1) + counted;
    // Tested in 32 bits, before the length is narrowed to 16, where a large product would wrap to
    // a small one. At 3 bytes per character VARCHAR(10921) needs 32765 bytes and passes;
    // VARCHAR(10922) needs 32768 and is refused.
    if (bytes > kMaxTextBytes)
        DSQL_post_sql_error(-204, qel_dsql_datatype_err, {STATUS_ARG_CODE, qel_imp_exc});
    field->length = static_cast<uint16_t>(bytes);
    field->character_length = static_cast<int16_t>(characters);
    return field;
}

}  // namespace sem

}  // namespace Kolvane
