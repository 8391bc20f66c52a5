// ddl_types.cpp: the data type of a column, domain or parameter in DYN:
// character sets, collations and byte lengths resolved, then the type
// clauses written.
#include <cstddef>
#include <string>

#include "common/errors/status_vector.h"
#include "engine/data/values/data_types.h"
#include "engine/data/values/value_descriptor.h"
#include "sql/base/nodes.h"
#include "sql/base/records.h"
#include "sql/base/sql_errors.h"
#include "sql/base/sql_strings.h"
#include "sql/generate/blr_writer.h"
#include "sql/generate/ddl_writer.h"
#include "sql/parser/parser_support.h"
#include "sql/semantic/catalog.h"

namespace Kolvane {

namespace {

// The parser's mark of a NATIONAL type in a field's character set id.
constexpr int16_t kNationalMark = -2;
// A collation is not checked against this character set, so any collation that exists is accepted
// with it.
constexpr int16_t kAttachmentCharset = 127;
constexpr int16_t kTextBlob = 1;
// The limit covers the whole stored length, including the 2 bytes of a VARCHAR. In a one-byte
// character set a VARCHAR can thus hold at most 32765 characters.
constexpr uint32_t kLongestText = 32767;
constexpr size_t kMostDimensions = 16;

[[noreturn]] void type_error(QEL_STATUS code, const SqlString* argument) {
    if (argument)
        DSQL_post_sql_error(-204, qel_dsql_datatype_err,
                            {STATUS_ARG_CODE, code, STATUS_ARG_STRING, STATUS_word(argument->text)});
    DSQL_post_sql_error(-204, qel_dsql_datatype_err, {STATUS_ARG_CODE, code});
}

bool is_text(uint16_t dtype) { return dtype == DT_CHAR || dtype == DT_VARCHAR || dtype == DT_CSTRING; }

// The column of the field's name in the relation being defined.
const SqlField* same_column(const SqlStatement* statement, const SqlField* field) {
    // This finds the column as the relation has it now, for ALTER COLUMN TYPE to inherit from. No
    // relation, no field name or no match gives null, which callers read as nothing to inherit.
    const SqlRelation* relation = statement->relation_defined;
    if (!relation || !field->name)
        return nullptr;
    for (const SqlField* column = relation->fields; column; column = column->next) {
        if (column->name && column->name->view() == field->name->view())
            return column;
    }
    return nullptr;
}

// Both double types share one code. A type without a case raises -804 rather than going out with a
// made-up code.
FieldTypeCode type_code(uint16_t dtype) {
    switch (dtype) {
    case DT_CHAR:
        return FieldTypeCode::Char;
    case DT_CSTRING:
        return FieldTypeCode::Cstring;
    case DT_VARCHAR:
        return FieldTypeCode::Varchar;
    case DT_SMALLINT:
        return FieldTypeCode::Smallint;
    case DT_INTEGER:
        return FieldTypeCode::Integer;
    case DT_QUAD:
        return FieldTypeCode::Quad;
    case DT_FLOAT:
        return FieldTypeCode::Float;
    case DT_DOUBLE:
    case DT_D_FLOAT:
        return FieldTypeCode::DoubleAlternative;
    case DT_DATE:
        return FieldTypeCode::Date;
    case DT_TIME:
        return FieldTypeCode::Time;
    case DT_TIMESTAMP:
        return FieldTypeCode::Timestamp;
    case DT_BLOB:
        return FieldTypeCode::Blob;
    case DT_BIGINT:
        return FieldTypeCode::Bigint;
    default:
        DSQL_post_sql_error(-804, qel_dsql_datatype_err);
    }
}

void append_code(SqlStatement* statement, uint8_t code, FieldTypeCode type) {
    DDL_append_number(statement, code, static_cast<int32_t>(type));
}

}  // namespace

// This completes the field in place with its character set, collation and, for text, byte length.
// It must run before DDL_emit_type_clauses. The character set comes from the declaration or
// NATIONAL, then from the inherited column or the field itself, then from the database default.
void DDL_resolve_character_set(SqlStatement* statement, SqlField* field, const SqlString* collation, bool inherit) {
    const SqlString* declared = SQLP_field_charset(field);
    if (field->dtype == DT_BLOB) {
        // A character set on a blob of sub type 0 turns it into a text blob. With any other
        // non-text sub type a character set or collation is an error, and a blob that has neither
        // is left as it is.
        if (declared && field->sub_type == 0)
            field->sub_type = kTextBlob;
        if ((declared || collation) && field->sub_type != kTextBlob)
            DSQL_post_sql_error(-204, qel_dsql_datatype_err, {STATUS_ARG_CODE, qel_collation_requires_text});
        if (field->sub_type != kTextBlob)
            return;
    } else if (!is_text(field->dtype)) {
        if (declared || collation)
            DSQL_post_sql_error(-204, qel_dsql_datatype_err, {STATUS_ARG_CODE, qel_collation_requires_text});
        return;
    }

    // A positive id means the field was already completed, length included, so it is left alone.
    // With a collation given it must go on, since that collation still has to be checked and
    // stored.
    const bool national = field->charset_id == kNationalMark;
    // A type that came with its character set (a domain's) keeps it.
    if (!declared && !national && field->charset_id > 0 && !collation)
        return;
    const SqlField* inherited = inherit && !declared && !national ? same_column(statement, field) : nullptr;
    // A column that was not text has no character set worth keeping, so the default rules apply as
    // for a new column.
    if (inherited && !is_text(inherited->dtype) &&
        !(inherited->dtype == DT_BLOB && inherited->sub_type == kTextBlob))
        inherited = nullptr;

    int16_t charset = 0;
    int16_t collation_id = 0;
    uint16_t bytes_per_character = 1;
    bool has_charset = false;
    if (inherited) {
        charset = inherited->charset_id;
        collation_id = inherited->collation_id;
        bytes_per_character = CATALOG_bytes_per_character(statement, charset);
        // A width of 0 would make the byte length 0, so it counts as one byte per character. The
        // same guard follows the other width lookups.
        if (!bytes_per_character)
            bytes_per_character = 1;
        has_charset = true;
    } else if (!declared && !national && field->charset_id > 0) {
        // This is reached when a type that has its own character set is given a new collation. The
        // set is kept and the collation is then checked against it.
        charset = field->charset_id;
        bytes_per_character = CATALOG_bytes_per_character(statement, charset);
        if (!bytes_per_character)
            bytes_per_character = 1;
        has_charset = true;
    } else {
        // NATIONAL takes ISO8859_1 whatever else is declared. If there is no declaration and no
        // database default either, the set stays 0 with one byte per character and has_charset
        // stays false.
        const SqlString* name = national ? SQLSTR_from_text("ISO8859_1") : declared;
        if (!name)
            name = CATALOG_default_character_set(statement);
        if (name) {
            const SqlIntlSymbol* symbol = CATALOG_character_set(statement, name->view());
            if (!symbol)
                type_error(qel_charset_not_found, name);
            charset = static_cast<int16_t>(symbol->charset_id);
            collation_id = static_cast<int16_t>(symbol->collation_id);
            bytes_per_character = symbol->bytes_per_character;
            has_charset = true;
        }
    }
    if (collation) {
        const SqlIntlSymbol* symbol = CATALOG_collation(statement, collation->view());
        if (!symbol)
            type_error(qel_collation_not_found, collation);
        // An explicit collation replaces the default one but must belong to the chosen character
        // set. If no set was chosen, the block below takes the collation's own set and its width.
        if (has_charset && charset != kAttachmentCharset && symbol->charset_id != static_cast<uint16_t>(charset))
            type_error(qel_collation_not_for_charset, collation);
        if (!has_charset) {
            charset = static_cast<int16_t>(symbol->charset_id);
            bytes_per_character = CATALOG_bytes_per_character(statement, charset);
            if (!bytes_per_character)
                bytes_per_character = 1;
        }
        collation_id = static_cast<int16_t>(symbol->collation_id);
    }
    field->charset_id = charset;
    field->collation_id = collation_id;
    // Blobs need only the character set and collation; the byte length below is for the text
    // types.
    if (field->dtype == DT_BLOB)
        return;

    // VARCHAR(20) at 4 bytes per character gives 80 + 2 = 82. VARCHAR(10000) gives 40002 and is
    // refused. The sum is kept in 32 bits and tested before it is narrowed to the field's 16-bit
    // length.
    uint32_t bytes = static_cast<uint32_t>(field->character_length) * bytes_per_character;
    if (field->dtype == DT_VARCHAR)
        bytes += 2;
    else if (field->dtype == DT_CSTRING)
        bytes += 1;
    if (bytes > kLongestText) {
        const std::string name(field->name ? field->name->view() : std::string_view{});
        DSQL_post_sql_error(-204, qel_dsql_datatype_err,
                            {STATUS_ARG_CODE, qel_imp_exc, STATUS_ARG_CODE, qel_field_name, STATUS_ARG_STRING,
                             STATUS_word(name.c_str())});
    }
    field->length = static_cast<uint16_t>(bytes);
}

void DDL_emit_type_clauses(SqlStatement* statement, const SqlField* field, int routine_argument) {
    // For an old database the clauses for character length, character set and collation are left
    // out.
    const bool current = !BLR_old_database(statement);
    append_code(statement, vtd__dyn_fld_type, type_code(field->dtype));
    if (field->dtype == DT_BLOB) {
        DDL_append_number(statement, vtd__dyn_fld_sub_type, field->sub_type);
        DDL_append_number(statement, vtd__dyn_fld_scale, 0);
        // A blob declared without a segment length gets 80. Routine arguments carry no segment
        // length at all.
        if (!routine_argument)
            DDL_append_number(statement, vtd__dyn_fld_segment_length,
                              field->segment_length ? field->segment_length : 80);
        if (current && field->sub_type == kTextBlob)
            DDL_append_number(statement, vtd__dyn_fld_character_set, field->charset_id);
        return;
    }
    if (!is_text(field->dtype)) {
        DDL_append_number(statement, vtd__dyn_fld_scale, field->scale);
        DDL_append_number(statement, vtd__dyn_fld_length, field->length);
        // Whole number types carry a precision of 0, and a sub type only when one is set. The
        // other non-text types stop at scale and length.
        if (field->dtype == DT_SMALLINT || field->dtype == DT_INTEGER || field->dtype == DT_BIGINT) {
            DDL_append_number(statement, vtd__dyn_fld_precision, 0);
            if (field->sub_type)
                DDL_append_number(statement, vtd__dyn_fld_sub_type, field->sub_type);
        }
        return;
    }
    if (field->sub_type)
        DDL_append_number(statement, vtd__dyn_fld_sub_type, field->sub_type);
    DDL_append_number(statement, vtd__dyn_fld_scale, 0);
    // The 2 bytes that DDL_resolve_character_set added for a VARCHAR come off again, so a field
    // length of 82 is written as 80. Changing one place without the other would shift every
    // VARCHAR length.
    DDL_append_number(statement, vtd__dyn_fld_length, field->dtype == DT_VARCHAR ? field->length - 2 : field->length);
    if (current) {
        DDL_append_number(statement, vtd__dyn_fld_char_length, field->character_length);
        DDL_append_number(statement, vtd__dyn_fld_character_set, field->charset_id);
        if (!routine_argument)
            DDL_append_number(statement, vtd__dyn_fld_collation, field->collation_id);
    }
}

void DDL_emit_array_dimensions(SqlStatement* statement, const SqlField* field) {
    const SqlNode* bounds = SQLP_field_bounds(field);
    if (!bounds || !bounds->count)
        return;
    // Bounds come in pairs, lower then upper. For [1:5, 0:3] the count is 4, which makes 2
    // dimensions; dimension 1 reads entries 2 and 3.
    const size_t dimensions = bounds->count / 2;
    if (dimensions > kMostDimensions)
        DSQL_post_sql_error(-604, qel_dsql_max_arr_dim_exceeded);
    DDL_append_number(statement, vtd__dyn_fld_dimensions, static_cast<int32_t>(dimensions));
    for (size_t i = 0; i < dimensions; ++i) {
        const int64_t lower = bounds->children()[2 * i].integer;
        const int64_t upper = bounds->children()[2 * i + 1].integer;
        // The lower bound must be strictly below the upper one, so 5:5 is refused just like 5:1.
        if (lower >= upper)
            DSQL_post_sql_error(-604, qel_dsql_arr_range_error);
        // Each dimension is a small verb of its own, numbered from 0 and closed by its own end
        // inside the column's verb.
        DDL_append_number(statement, vtd__dyn_def_dimension, static_cast<int32_t>(i));
        DDL_append_long(statement, vtd__dyn_dim_lower, static_cast<int32_t>(lower));
        DDL_append_long(statement, vtd__dyn_dim_upper, static_cast<int32_t>(upper));
        DDL_append_code(statement, vtd__dyn_end);
    }
}

}  // namespace Kolvane
