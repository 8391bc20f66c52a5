// status_catalogue.cpp: the tables built from qvapi_codes.def: the rows in
// code order, the facility-0 text and SQLCODE tables indexed by number, and
// the code layout routines.
#include "common/errors/status_catalogue.h"

#include <algorithm>
#include <array>
#include <vector>

namespace Kolvane {

namespace {

constexpr StatusCodeEntry kCatalogueRows[] = {
#define KO_CODE(facility, number, name, sqlcode, text)                                       \
    {(facility), (number), #name, STATUS_CODE_BITS | ((facility) << 16) | (number), (sqlcode), \
     text},
#include "qvapi_codes.def"
#undef KO_CODE
};

// The lookups rely on the file's order: facilities ascending, numbers
// ascending within each, so the codes ascend through the whole table.
constexpr bool rows_are_well_formed() {
    QEL_LONG previous = 0;
    for (const StatusCodeEntry& row : kCatalogueRows) {
        if (row.facility > 31 || row.number == 0 || row.number > 0x3FFF)
            return false;
        if (row.code <= previous)
            return false;
        if (row.sqlcode < -999 || row.sqlcode > 999)
            return false;
        previous = row.code;
    }
    return true;
}
static_assert(rows_are_well_formed(), "qvapi_codes.def: rows out of order or out of range");

struct NumberTables {
    std::array<const char*, STATUS_TABLE_NUMBERS> text{};
    std::array<int16_t, STATUS_TABLE_NUMBERS> sqlcode{};
};

// Facility-0 numbers index these directly; 0 is the "unassigned" code and
// numbers the catalogue does not list keep a null text and no SQLCODE.
constexpr NumberTables make_number_tables() {
    NumberTables tables;
    for (int16_t& entry : tables.sqlcode)
        entry = STATUS_NO_SQLCODE;
    tables.text[0] = "unassigned code";
    tables.sqlcode[0] = 0;
    for (const StatusCodeEntry& row : kCatalogueRows) {
        if (row.facility == 0 && row.number < STATUS_TABLE_NUMBERS) {
            tables.text[row.number] = row.text;
            tables.sqlcode[row.number] = row.sqlcode;
        }
    }
    return tables;
}
constexpr NumberTables kNumberTables = make_number_tables();

constexpr bool is_composed(QEL_LONG code) {
    return (code & STATUS_CODE_BITS) == STATUS_CODE_BITS;
}

}  // namespace

std::span<const StatusCodeEntry> STATUS_catalogue() { return kCatalogueRows; }

const StatusCodeEntry* STATUS_find_code(QEL_LONG code) {
    const StatusCodeEntry* end = std::end(kCatalogueRows);
    const StatusCodeEntry* row =
        std::lower_bound(std::begin(kCatalogueRows), end, code,
                         [](const StatusCodeEntry& entry, QEL_LONG wanted) { return entry.code < wanted; });
    return row != end && row->code == code ? row : nullptr;
}

const StatusCodeEntry* STATUS_find_name(std::string_view name) {
    // Sorted once on first use; the parser looks names up while compiling
    // condition clauses, far from any hot path.
    static const std::vector<const StatusCodeEntry*> by_name = [] {
        std::vector<const StatusCodeEntry*> rows;
        for (const StatusCodeEntry& row : kCatalogueRows)
            rows.push_back(&row);
        std::sort(rows.begin(), rows.end(), [](const StatusCodeEntry* a, const StatusCodeEntry* b) {
            return std::string_view(a->name) < std::string_view(b->name);
        });
        return rows;
    }();
    auto it = std::lower_bound(by_name.begin(), by_name.end(), name,
                               [](const StatusCodeEntry* entry, std::string_view wanted) {
                                   return std::string_view(entry->name) < wanted;
                               });
    return it != by_name.end() && (*it)->name == name ? *it : nullptr;
}

namespace {

// One built-in fact of a code: code 0 and the facility-0 numbers read it from
// their table (numbers), any other composed code from its catalogue row
// (member); none for a code that is not composed or has no row.
template <typename Fact, typename Result>
Result builtin_fact(QEL_LONG code, const std::array<Fact, STATUS_TABLE_NUMBERS>& numbers, Fact StatusCodeEntry::*member,
                    Result none) {
    if (code == 0)
        return numbers[0];
    if (!is_composed(code))
        return none;
    const QEL_LONG number = code & 0xFFFF;
    if (code == (STATUS_CODE_BITS | number) && number < STATUS_TABLE_NUMBERS)
        return numbers[number];
    const StatusCodeEntry* row = STATUS_find_code(code);
    return row ? row->*member : none;
}

}  // namespace

const char* STATUS_builtin_text(QEL_LONG code) {
    return builtin_fact(code, kNumberTables.text, &StatusCodeEntry::text, static_cast<const char*>(nullptr));
}

int STATUS_builtin_sqlcode(QEL_LONG code) {
    return builtin_fact(code, kNumberTables.sqlcode, &StatusCodeEntry::sqlcode, STATUS_NO_SQLCODE);
}

}  // namespace Kolvane

extern "C" {

QEL_LONG vtd__make_error_code(QEL_LONG number, QEL_LONG facility) {
    if (number == 0)
        return 0;
    return Kolvane::STATUS_CODE_BITS | ((facility & 0x1F) << 16) | (number & 0x3FFF);
}

QEL_LONG vtd__split_error_code(QEL_LONG code, uint16_t* facility, uint16_t* code_class) {
    if (code == 0 || (code & Kolvane::STATUS_CODE_BITS) != Kolvane::STATUS_CODE_BITS)
        return code;
    const QEL_ULONG bits = static_cast<QEL_ULONG>(code);
    if (facility)
        *facility = static_cast<uint16_t>((bits >> 16) & 0xFF);
    if (code_class)
        *code_class = static_cast<uint16_t>((bits >> 30) & 0x3);
    return static_cast<QEL_LONG>(bits & 0xFFFF);
}

}  // extern "C"
