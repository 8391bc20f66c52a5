// blr_verbs.cpp: the verb table built from blr_verbs.def at compile time, and
// the facts of the BLR data types.
#include "common/api/blr_verbs.h"

#include <cstddef>

namespace Kolvane {

namespace {

// Reads an operation string ("3 8 5 3 1") into the row's array.
constexpr BlrVerbInfo make_row(int code, const char* name, BlrClass verb_class, std::string_view ops) {
    BlrVerbInfo row;
    row.code = static_cast<uint8_t>(code);
    row.name = name;
    row.verb_class = verb_class;
    int value = -1;
    // Goes one step past the end and pretends a blank there, so that the last number is stored
    // like the others.
    for (size_t i = 0; i <= ops.size(); ++i) {
        const char c = i < ops.size() ? ops[i] : ' ';
        if (c >= '0' && c <= '9') {
            // value is -1 between numbers, which keeps repeated blanks from storing anything. For
            // "3 12" the 3 is stored at the blank, then 1 grows to 12, stored at the pretended
            // blank.
            value = (value < 0 ? 0 : value * 10) + (c - '0');
        } else if (value >= 0) {
            // kVerbs is constexpr, so a row with more than kBlrMaxPrintOps operations fails to
            // compile instead of writing past the array.
            row.ops[row.op_count++] = static_cast<BlrPrintOp>(value);
            value = -1;
        }
    }
    return row;
}

// Takes six columns of a row but uses four; kind4 and kind5 play no part in this table.
#define KO_BLR_VERB(code, name, cls, kind4, kind5, print) make_row(code, name, BlrClass::cls, print),
constexpr std::array<BlrVerbInfo, kBlrVerbCodes> kVerbs = {{
#include "common/api/blr_verbs.def"
}};
#undef KO_BLR_VERB

// Every row stands at the index of its code.
constexpr bool rows_in_order() {
    // BLR_verb_info indexes by code, so a misplaced row would answer for the wrong verb. Missing
    // rows are caught too: they leave default rows of code 0 at the end.
    for (int i = 0; i < kBlrVerbCodes; ++i)
        if (kVerbs[static_cast<size_t>(i)].code != i)
            return false;
    return true;
}
static_assert(rows_in_order(), "blr_verbs.def: a row out of place");

// The three flags tell which operands follow the type code in BLR.
struct DataTypeRow {
    int code;
    const char* name;
    bool scale;
    bool text_type;
    bool length;
    int value_length;  // fixed length; for text types the extra bytes beyond the length word
};

constexpr DataTypeRow kDataTypes[] = {
    {blr_short, "short", true, false, false, 2},     {blr_long, "long", true, false, false, 4},
    {blr_quad, "quad", true, false, false, 8},       {blr_float, "float", false, false, false, 4},
    {blr_d_float, "d_float", false, false, false, 8}, {blr_sql_date, "sql_date", false, false, false, 4},
    {blr_sql_time, "sql_time", false, false, false, 4}, {blr_text, "text", false, false, true, 0},
    {blr_text2, "text2", false, true, true, 0},      {blr_int64, "int64", true, false, false, 8},
    {blr_double, "double", false, false, false, 8},  {blr_timestamp, "timestamp", false, false, false, 8},
    {blr_varying, "varying", false, false, true, 2}, {blr_varying2, "varying2", false, true, true, 2},
    {blr_cstring, "cstring", false, false, true, 0}, {blr_cstring2, "cstring2", false, true, true, 0},
};

const DataTypeRow* data_type_row(int code) {
    for (const DataTypeRow& row : kDataTypes)
        if (row.code == code)
            return &row;
    return nullptr;
}

}  // namespace

// Codes without a verb below the limit still give a row, of class unused, so callers must test
// verb_class as well as null.
const BlrVerbInfo* BLR_verb_info(int code) {
    if (code < 0 || code >= kBlrVerbCodes)
        return nullptr;
    return &kVerbs[static_cast<size_t>(code)];
}

const char* BLR_class_name(BlrClass verb_class) {
    switch (verb_class) {
    case BlrClass::statement:
        return "statement";
    case BlrClass::boolean:
        return "boolean";
    case BlrClass::value:
        return "value";
    case BlrClass::rse:
        return "RSE";
    case BlrClass::table:
        return "TABLE";
    default:
        return "";
    }
}

const char* BLR_data_type_name(int code) {
    const DataTypeRow* row = data_type_row(code);
    return row ? row->name : nullptr;
}

// This and the next two answer false for an unknown code, which looks the same as a type without
// the operand; BLR_data_type_name tells them apart.
bool BLR_data_type_has_scale(int code) {
    const DataTypeRow* row = data_type_row(code);
    return row && row->scale;
}

bool BLR_data_type_has_text_type(int code) {
    const DataTypeRow* row = data_type_row(code);
    return row && row->text_type;
}

bool BLR_data_type_has_length(int code) {
    const DataTypeRow* row = data_type_row(code);
    return row && row->length;
}

int BLR_data_type_value_length(int code, int length_word) {
    const DataTypeRow* row = data_type_row(code);
    if (!row)
        return -1;
    // With a length word of 10, varying gives 12 (10 + 2) and text gives 10. A long gives 4
    // whatever length_word is.
    return row->length ? length_word + row->value_length : row->value_length;
}

}  // namespace Kolvane
