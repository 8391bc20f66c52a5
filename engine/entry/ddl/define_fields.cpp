// define_fields.cpp: the verbs of domains, columns, SQL columns and
// dimensions, the type clauses they share and the stores of their rows.
#include "engine/entry/ddl/define_fields.h"

#include "engine/entry/context/entry_utilities.h"
#include "engine/entry/ddl/ddl_names.h"
#include "engine/entry/ddl/ddl_requests.h"

namespace Kolvane {

namespace {

// Reads the clauses of a define verb from the cursor into row structs, then writes those structs
// to the catalogue. A clause reader answers whether the code was its own, and a code that no
// reader of the verb takes is run as a nested verb. Column verbs fill a ColumnRow and, when they
// also make a domain, a DynFieldRow, whose row is stored first. Blobs are stored while their
// clauses are read, so the structs carry only blob ids.
constexpr uint16_t kDdlDimensionFailed = 3;
constexpr uint16_t kDdlDomainFailed = 13;
constexpr uint16_t kDdlComputedDomainFailed = 22;
constexpr uint16_t kDdlColumnFailed = 23;
constexpr uint16_t kDdlSqlDomainFailed = 28;
constexpr uint16_t kDdlSqlColumnFailed = 29;
constexpr uint16_t kDdlBaseFieldMissing = 80;

// RDB$FIELD_PRECISION exists from on-disk structure 10.0 on.
constexpr uint16_t kDynOds10 = 160;

// The RDB$RELATION_FIELDS row of a column being defined.
struct ColumnRow {
    std::string name;
    std::string relation;
    std::string source;  // the domain
    // An empty optional means that no clause gave the value, and the catalogue column is stored
    // null. A clause that gave 0 or an empty name is stored as that value.
    std::optional<std::string> base_field;
    std::optional<int32_t> view_context;
    std::optional<int32_t> position;
    std::optional<int32_t> update_flag;
    std::optional<int32_t> null_flag;
    std::optional<int32_t> collation;
    std::optional<int32_t> system_flag;
    std::optional<std::string> query_name;
    std::optional<std::string> edit_string;
    std::optional<std::string> security_class;
    BlobId default_value;
    BlobId default_source;
    BlobId query_header;
    BlobId description;
};

// ---- clauses a column and a domain read alike ----

// A clause of the field's presentation and defaults, read into the values
// given (null: the verb does not read that clause) -> whether code was one.
struct PresentationTargets {
    // The three places that fill this struct do so by position. A member added or moved here must
    // be changed there too; the four blob pointers have the same type, so a swap among them would
    // still compile.
    BlobId* description = nullptr;
    BlobId* query_header = nullptr;
    BlobId* default_value = nullptr;
    BlobId* default_source = nullptr;
    std::optional<std::string>* edit_string = nullptr;
    std::optional<std::string>* query_name = nullptr;
    std::optional<int32_t>* null_flag = nullptr;
};

// The code byte is already consumed, and the clause's data is read only once its target is known
// to be there. On false the cursor has not moved, so another reader or a nested verb can still
// take the clause.
bool read_presentation_clause(const DdlVerbContext& verb, uint8_t code, const PresentationTargets& targets) {
    DynCursor& cursor = *verb.cursor;
    switch (code) {
    case vtd__dyn_description:
        // The SQL column verb gives no description target, and none of its other readers knows
        // this code, so a description there runs as a nested verb.
        if (!targets.description)
            return false;
        DYN_store_text_blob(verb.context, verb.transaction, cursor, targets.description);
        return true;
    case vtd__dyn_fld_query_header:
        if (!targets.query_header)
            return false;
        DYN_store_blr_blob(verb.context, verb.transaction, cursor, targets.query_header);
        return true;
    case vtd__dyn_fld_default_value:
        if (!targets.default_value)
            return false;
        DYN_store_blr_blob(verb.context, verb.transaction, cursor, targets.default_value);
        return true;
    case vtd__dyn_fld_default_source:
        if (!targets.default_source)
            return false;
        DYN_store_text_blob(verb.context, verb.transaction, cursor, targets.default_source);
        return true;
    case vtd__dyn_fld_edit_string:
        if (!targets.edit_string)
            return false;
        *targets.edit_string = DYN_read_string(cursor, kDynEditStringSize);
        return true;
    case vtd__dyn_fld_query_name:
        if (!targets.query_name)
            return false;
        *targets.query_name = DYN_read_trimmed_name(cursor);
        return true;
    // The code byte is the whole clause, so nothing is read from the cursor.
    case vtd__dyn_fld_not_null:
        if (!targets.null_flag)
            return false;
        *targets.null_flag = 1;
        return true;
    default:
        return false;
    }
}

// A clause of a domain's validation, computed value or dimensions, read
// alike for a domain and an SQL column's domain -> whether code was one.
bool read_domain_value_clause(const DdlVerbContext& verb, uint8_t code, DynFieldRow& domain) {
    DynCursor& cursor = *verb.cursor;
    switch (code) {
    case vtd__dyn_fld_validation_blr:
        DYN_store_blr_blob(verb.context, verb.transaction, cursor, &domain.validation_blr);
        return true;
    case vtd__dyn_fld_computed_blr:
        DYN_store_blr_blob(verb.context, verb.transaction, cursor, &domain.computed_blr);
        return true;
    case vtd__dyn_fld_computed_source:
        DYN_store_text_blob(verb.context, verb.transaction, cursor, &domain.computed_source);
        return true;
    case vtd__dyn_fld_dimensions:
        // This is only the number of dimensions. The bounds of each one come from
        // DYN_create_dimension, which stores them in a table of their own.
        domain.dimensions = DYN_read_signed(cursor);
        return true;
    default:
        return false;
    }
}

// The result points into column, so it must not outlive it.
PresentationTargets column_targets(ColumnRow& column) {
    return {&column.description, &column.query_header, &column.default_value, &column.default_source,
            &column.edit_string, &column.query_name,   &column.null_flag};
}

// ---- stores ----

void store_column_row(const DdlVerbContext& verb, const ColumnRow& column, uint16_t failure) {
    // A name's place in this list is the number used in the set_ calls below: RDB$SYSTEM_FLAG is
    // the tenth name and so number 9. A name put in the middle shifts the numbers after it; a new
    // one is best added at the end.
    static const DdlRequest store_column(
        "RDB$RELATION_FIELDS",
        {"RDB$FIELD_NAME", "RDB$RELATION_NAME", "RDB$FIELD_SOURCE", "RDB$BASE_FIELD", "RDB$VIEW_CONTEXT",
         "RDB$FIELD_POSITION", "RDB$UPDATE_FLAG", "RDB$NULL_FLAG", "RDB$COLLATION_ID", "RDB$SYSTEM_FLAG",
         "RDB$QUERY_NAME", "RDB$EDIT_STRING", "RDB$SECURITY_CLASS", "RDB$DEFAULT_VALUE", "RDB$DEFAULT_SOURCE",
         "RDB$QUERY_HEADER", "RDB$DESCRIPTION"});
    // The caller passes the message number, so that a failed store is reported as a failure of the
    // verb that was running.
    DYN_catalogue_step(failure, [&] {
        DdlStore store(verb.context, verb.transaction, store_column);
        store.set_text(0, column.name);
        store.set_text(1, column.relation);
        store.set_text(2, column.source);
        store.set_optional(3, column.base_field);
        store.set_optional(4, column.view_context);
        store.set_optional(5, column.position);
        store.set_optional(6, column.update_flag);
        store.set_optional(7, column.null_flag);
        store.set_optional(8, column.collation);
        // Without a clause the flag is stored as 0, not null.
        store.set_number(9, column.system_flag.value_or(0));
        store.set_optional(10, column.query_name);
        store.set_optional(11, column.edit_string);
        store.set_optional(12, column.security_class);
        store.set_blob(13, column.default_value);
        store.set_blob(14, column.default_source);
        store.set_blob(15, column.query_header);
        store.set_blob(16, column.description);
        store.run();
    });
}

// Without a position a column goes after the relation's committed columns,
// or keeps no position when none of them has one.
void place_column(const DdlVerbContext& verb, ColumnRow& column) {
    // The test is for presence, so a position of 0 given by the verb is kept too.
    if (column.position)
        return;
    // When the highest committed position is 4, the column gets 5. An answer of -1 leaves the
    // position missing, and it is stored null.
    const int32_t highest = DYN_highest_field_position(verb.context, column.relation);
    if (highest >= 0)
        column.position = highest + 1;
}

// Reads a column verb's clauses up to its end byte: read_clause(code)
// reads the verb's own; any other code is a nested verb named by the
// column's relation and field as they then stand.  Then places the column.
template <typename ReadClause>
void read_column_verb(const DdlVerbContext& verb, ColumnRow& column, const std::string& field,
                      ReadClause read_clause) {
    for (;;) {
        const uint8_t code = DYN_read_byte(*verb.cursor);
        if (code == vtd__dyn_end)
            break;
        // The verb's own reader is asked first, and a true answer means that it has consumed the
        // whole clause.
        if (read_clause(code))
            continue;
        // The names are copied afresh for each nested verb because earlier clauses may have
        // changed them. The field parameter is a reference, so a change of the column's source
        // made by read_clause is seen here as well. Clause order therefore matters: a nested verb
        // ahead of the relation clause still runs with the old relation.
        DdlVerbContext names = verb;
        names.relation = column.relation;
        names.field = field;
        DYN_run_nested_here(names);
    }
    // Placing waits for the end byte because the position clause and the relation clause, which
    // decides whose columns are searched, may come anywhere in the verb.
    place_column(verb, column);
}

// ---- the column verb's clauses ----

struct ColumnVerbState {
    ColumnRow column;
    DynFieldRow computed;  // the generated domain of a computed column
    // Set by the computed BLR clause alone. While it is false, type clauses are still read into
    // computed, but no domain row is stored from them.
    bool is_computed = false;
};

bool read_column_clause(const DdlVerbContext& verb, uint8_t code, ColumnVerbState& state) {
    DynCursor& cursor = *verb.cursor;
    ColumnRow& column = state.column;
    if (read_presentation_clause(verb, code, column_targets(column)))
        return true;
    // Type clauses describe a domain, and a row of RDB$RELATION_FIELDS has no place for them, so
    // they go to the computed column's domain.
    if (DYN_read_field_type_clause(cursor, code, state.computed))
        return true;
    switch (code) {
    case vtd__dyn_view_context:
        column.view_context = DYN_read_signed(cursor);
        return true;
    case vtd__dyn_rel_name:
        // Replaces the relation of the enclosing verb for later nested verbs, for the position
        // search and for the stored row.
        column.relation = DYN_read_trimmed_name(cursor);
        return true;
    case vtd__dyn_security_class:
        column.security_class = DYN_read_trimmed_name(cursor);
        return true;
    case vtd__dyn_system_flag:
        column.system_flag = DYN_read_signed(cursor);
        return true;
    // Both codes set the same flag here, while the SQL column verb reads only the first of them.
    case vtd__dyn_update_flag:
    case vtd__dyn_fld_update_flag:
        column.update_flag = DYN_read_signed(cursor);
        return true;
    case vtd__dyn_fld_source:
        column.source = DYN_read_trimmed_name(cursor);
        return true;
    case vtd__dyn_fld_base_fld:
        column.base_field = DYN_read_trimmed_name(cursor);
        return true;
    case vtd__dyn_fld_position:
        column.position = DYN_read_signed(cursor);
        return true;
    case vtd__dyn_fld_collation:
        column.collation = DYN_read_signed(cursor);
        return true;
    case vtd__dyn_fld_computed_blr:
        state.is_computed = true;
        // The new name replaces the column's source, and DYN_create_column later names the domain
        // row after that source, so the two rows agree. A source clause read after this one
        // renames both.
        column.source = DYN_make_domain_name(verb.context);
        DYN_store_blr_blob(verb.context, verb.transaction, cursor, &state.computed.computed_blr);
        return true;
    case vtd__dyn_fld_computed_source:
        // The source text does not make the column computed; its blob id reaches a row only if the
        // BLR clause is read as well.
        DYN_store_text_blob(verb.context, verb.transaction, cursor, &state.computed.computed_source);
        return true;
    default:
        return false;
    }
}

// ---- the SQL column verb's clauses ----

bool read_sql_column_clause(const DdlVerbContext& verb, uint8_t code, ColumnRow& column, DynFieldRow& domain) {
    DynCursor& cursor = *verb.cursor;
    const PresentationTargets targets{nullptr,
                                      &column.query_header,
                                      &column.default_value,
                                      &column.default_source,
                                      &column.edit_string,
                                      &column.query_name,
                                      &column.null_flag};
    // Defaults, NOT NULL and the edit string of an SQL column land on the column's own row, not on
    // the domain generated for it.
    if (read_presentation_clause(verb, code, targets))
        return true;
    // Type, validation, computed value and dimensions go to the generated domain.
    if (DYN_read_field_type_clause(cursor, code, domain) || read_domain_value_clause(verb, code, domain))
        return true;
    switch (code) {
    case vtd__dyn_rel_name:
        column.relation = DYN_read_trimmed_name(cursor);
        return true;
    case vtd__dyn_view_context:
        column.view_context = DYN_read_signed(cursor);
        return true;
    case vtd__dyn_update_flag:
        column.update_flag = DYN_read_signed(cursor);
        return true;
    case vtd__dyn_fld_position:
        column.position = DYN_read_signed(cursor);
        return true;
    case vtd__dyn_fld_collation:
        // The collation goes to the column's row only; the generated domain's collation stays
        // null.
        column.collation = DYN_read_signed(cursor);
        return true;
    case vtd__dyn_system_flag:
        // The column and its generated domain get the same flag, so both count as system objects
        // or neither does.
        column.system_flag = domain.system_flag = DYN_read_signed(cursor);
        return true;
    default:
        return false;
    }
}

// ---- the domain verb's clauses ----

bool read_domain_clause(const DdlVerbContext& verb, uint8_t code, DynFieldRow& domain) {
    DynCursor& cursor = *verb.cursor;
    // A domain has a place for all seven clauses, so none of them falls through to a nested verb.
    const PresentationTargets targets{&domain.description,    &domain.query_header, &domain.default_value,
                                      &domain.default_source, &domain.edit_string,  &domain.query_name,
                                      &domain.null_flag};
    if (read_presentation_clause(verb, code, targets))
        return true;
    if (DYN_read_field_type_clause(cursor, code, domain) || read_domain_value_clause(verb, code, domain))
        return true;
    switch (code) {
    case vtd__dyn_system_flag:
        domain.system_flag = DYN_read_signed(cursor);
        return true;
    // Validation source and missing value are read for domains only. In either column verb these
    // codes run as nested verbs.
    case vtd__dyn_fld_validation_source:
        DYN_store_text_blob(verb.context, verb.transaction, cursor, &domain.validation_source);
        return true;
    case vtd__dyn_fld_missing_value:
        DYN_store_blr_blob(verb.context, verb.transaction, cursor, &domain.missing_value);
        return true;
    case vtd__dyn_fld_collation:
        domain.collation = DYN_read_signed(cursor);
        return true;
    default:
        return false;
    }
}

}  // namespace

// Gives the length in bytes of a type whose size is fixed: type 8 gives 4 and type 35 gives 8. A
// type not listed, such as one for text, gives nothing, and its length must come from a clause,
// because DYN_store_field_row refuses a row without one.
std::optional<int32_t> DYN_default_field_length(int32_t type) {
    switch (type) {
    case 7:  // SMALLINT
        return 2;
    case 8:   // INTEGER
    case 10:  // FLOAT
    case 12:  // DATE
    case 13:  // TIME
        return 4;
    case 9:    // quad
    case 11:   // D_FLOAT
    case 16:   // BIGINT
    case 27:   // DOUBLE
    case 35:   // TIMESTAMP
    // The 8 bytes are the blob id held in the record, not the blob's contents.
    case 261:  // BLOB
        return 8;
    default:
        return std::nullopt;
    }
}

// Reads one type clause into row. On false neither the cursor nor the row has changed, so the
// caller can offer the code to its next reader.
bool DYN_read_field_type_clause(DynCursor& cursor, uint8_t code, DynFieldRow& row, bool default_lengths) {
    switch (code) {
    case vtd__dyn_fld_type:
        row.type = DYN_read_signed(cursor);
        // The default is set as soon as the type is read, so the later clause wins. Type 8 and
        // then length 10 leaves 10, while length 10 and then type 8 leaves 4. A type without a
        // default keeps a length read earlier.
        if (default_lengths)
            if (const std::optional<int32_t> length = DYN_default_field_length(*row.type))
                row.length = length;
        return true;
    case vtd__dyn_fld_length:
        row.length = DYN_read_signed(cursor);
        return true;
    case vtd__dyn_fld_scale:
        row.scale = DYN_read_signed(cursor);
        return true;
    case vtd__dyn_fld_sub_type:
        row.sub_type = DYN_read_signed(cursor);
        return true;
    case vtd__dyn_fld_segment_length:
        row.segment_length = DYN_read_signed(cursor);
        return true;
    case vtd__dyn_fld_precision:
        row.precision = DYN_read_signed(cursor);
        return true;
    case vtd__dyn_fld_char_length:
        row.character_length = DYN_read_signed(cursor);
        return true;
    case vtd__dyn_fld_character_set:
        row.character_set = DYN_read_signed(cursor);
        return true;
    default:
        return false;
    }
}

void DYN_store_field_row(const DdlVerbContext& verb, const DynFieldRow& row, uint16_t failure) {
    // Type and length are the two values a domain cannot do without. The test comes before any
    // catalogue work, so a verb that gave neither a length nor a type with a default length stops
    // here with no row stored.
    if (!row.type || !row.length)
        DYN_unsupported_verb();
    // As with the column row, a name's place here is its number in the set_ calls, 0 to 22. The
    // precision is appended after them as 23, which lets both requests share the other numbers.
    // This list must stay above the two static requests that are built from it.
    static const std::vector<const char*> kColumns = {
        "RDB$FIELD_NAME",        "RDB$FIELD_TYPE",     "RDB$FIELD_LENGTH",     "RDB$FIELD_SCALE",
        "RDB$FIELD_SUB_TYPE",    "RDB$SEGMENT_LENGTH", "RDB$CHARACTER_LENGTH", "RDB$CHARACTER_SET_ID",
        "RDB$COLLATION_ID",      "RDB$DIMENSIONS",     "RDB$NULL_FLAG",        "RDB$SYSTEM_FLAG",
        "RDB$QUERY_NAME",        "RDB$EDIT_STRING",    "RDB$QUERY_HEADER",     "RDB$VALIDATION_BLR",
        "RDB$VALIDATION_SOURCE", "RDB$COMPUTED_BLR",   "RDB$COMPUTED_SOURCE",  "RDB$DEFAULT_VALUE",
        "RDB$DEFAULT_SOURCE",    "RDB$MISSING_VALUE",  "RDB$DESCRIPTION"};
    static const DdlRequest store_field("RDB$FIELDS", kColumns);
    static const DdlRequest store_field_with_precision("RDB$FIELDS", [] {
        std::vector<const char*> columns = kColumns;
        columns.push_back("RDB$FIELD_PRECISION");
        return columns;
    }());
    // Storing into RDB$FIELD_PRECISION needs a structure that has the column. On an older one the
    // shorter request is used and a precision read from the verb is dropped.
    const bool has_precision = DYN_ods_version(verb.context) >= kDynOds10;
    DYN_catalogue_step(failure, [&] {
        DdlStore store(verb.context, verb.transaction, has_precision ? store_field_with_precision : store_field);
        store.set_text(0, row.name);
        store.set_optional(1, row.type);
        store.set_optional(2, row.length);
        store.set_optional(3, row.scale);
        store.set_optional(4, row.sub_type);
        store.set_optional(5, row.segment_length);
        store.set_optional(6, row.character_length);
        store.set_optional(7, row.character_set);
        store.set_optional(8, row.collation);
        store.set_optional(9, row.dimensions);
        store.set_optional(10, row.null_flag);
        // As in the column row, a missing system flag becomes 0.
        store.set_number(11, row.system_flag.value_or(0));
        store.set_optional(12, row.query_name);
        store.set_optional(13, row.edit_string);
        store.set_blob(14, row.query_header);
        store.set_blob(15, row.validation_blr);
        store.set_blob(16, row.validation_source);
        store.set_blob(17, row.computed_blr);
        store.set_blob(18, row.computed_source);
        store.set_blob(19, row.default_value);
        store.set_blob(20, row.default_source);
        store.set_blob(21, row.missing_value);
        store.set_blob(22, row.description);
        if (has_precision)
            store.set_optional(23, row.precision);
        store.run();
    });
}

std::string DYN_view_base_source(const DdlVerbContext& verb, std::string_view view, int32_t view_context,
                                 std::string_view base_column) {
    // The view name and context select the row of RDB$VIEW_RELATIONS that names the base relation;
    // the join then finds that relation's column and returns its domain. If context 1 of a view is
    // table T, base column A gives the RDB$FIELD_SOURCE of T's column A. The parameters set below
    // follow the order of the three conditions.
    static const DdlRequest base_source({{"RDB$VIEW_RELATIONS", "RDB$RELATION_FIELDS"},
                                         {{0, "RDB$VIEW_NAME"}, {0, "RDB$VIEW_CONTEXT"}, {1, "RDB$FIELD_NAME"}},
                                         {{{1, "RDB$RELATION_NAME"}, {0, "RDB$RELATION_NAME"}}},
                                         {{1, "RDB$FIELD_SOURCE"}}});
    std::string source;
    DYN_catalogue_step(kDdlBaseFieldMissing, [&] {
        DdlQuery query(verb.context, verb.transaction, base_source);
        query.set_text(0, view);
        query.set_number(1, view_context);
        query.set_text(2, base_column);
        // Rows are read to the end, but only the first source that is neither null nor empty is
        // kept.
        while (query.next())
            if (source.empty() && !query.null(0))
                source = query.text(0);
    });
    // An unknown context, an unknown base column and a column with no source all end here, so the
    // caller never gets an empty name.
    if (source.empty())
        DYN_raise_error(false, kDdlBaseFieldMissing);
    return source;
}

void DYN_create_domain(const DdlVerbContext& verb, uint8_t) {
    DynFieldRow domain;
    domain.name = DYN_read_trimmed_name(*verb.cursor);
    // A domain defined without a name gets a generated one, trimmed as a name read from the verb
    // would be. The check that follows covers both.
    if (domain.name.empty())
        domain.name = std::string(ENG_trim_blanks(DYN_make_domain_name(verb.context)));
    if (domain.name.empty())
        DYN_raise_error(false, kDdlEmptyName);

    // Nested verbs find their domain through the field name; a dimension, for example, stores its
    // row under it. A field already set by an enclosing verb is kept.
    DdlVerbContext names = verb;
    if (names.field.empty())
        names.field = domain.name;
    for (;;) {
        const uint8_t code = DYN_read_byte(*verb.cursor);
        if (code == vtd__dyn_end)
            break;
        if (!read_domain_clause(verb, code, domain))
            DYN_run_nested_here(names);
    }
    // The row is stored after the loop, once all clauses are known. Rows that nested verbs store
    // for this domain therefore go in before the domain's own.
    DYN_store_field_row(verb, domain, kDdlDomainFailed);
}

void DYN_create_column(const DdlVerbContext& verb, uint8_t) {
    ColumnVerbState state;
    ColumnRow& column = state.column;
    column.name = DYN_read_trimmed_name(*verb.cursor);
    if (column.name.empty())
        DYN_raise_error(false, kDdlEmptyName);
    // Until a clause says otherwise, the column is based on the domain that has its own name.
    column.source = column.name;
    column.relation = std::string(verb.relation);

    // The source is passed by reference, so nested verbs see the domain name that the clauses read
    // so far have set.
    read_column_verb(verb, column, column.source, [&](uint8_t code) { return read_column_clause(verb, code, state); });
    // A computed column gets its own domain. Otherwise a column with both a view context and a
    // base field takes its domain from the base column, and any other keeps the source it has.
    // When a computed clause and the view clauses are all present, the computed domain wins.
    if (state.is_computed) {
        state.computed.name = column.source;
        DYN_store_field_row(verb, state.computed, kDdlComputedDomainFailed);
    } else if (column.view_context && column.base_field) {
        // Replaces even a source that a clause gave. The relation passed here is the view, since
        // the column being defined belongs to it.
        column.source = DYN_view_base_source(verb, column.relation, *column.view_context, *column.base_field);
    }
    store_column_row(verb, column, kDdlColumnFailed);
}

void DYN_create_sql_column(const DdlVerbContext& verb, uint8_t) {
    ColumnRow column;
    DynFieldRow domain;
    column.name = DYN_read_trimmed_name(*verb.cursor);
    if (column.name.empty())
        DYN_raise_error(false, kDdlEmptyName);
    column.relation = std::string(verb.relation);
    // The name is made before any clause is read because nested verbs get it as their field.
    domain.name = DYN_make_domain_name(verb.context);
    column.source = domain.name;

    read_column_verb(verb, column, domain.name,
                     [&](uint8_t code) { return read_sql_column_clause(verb, code, column, domain); });
    // An SQL column always brings its own domain, computed or not. If the type or length is
    // missing, this call raises the error before the column's row is stored.
    DYN_store_field_row(verb, domain, kDdlSqlDomainFailed);
    store_column_row(verb, column, kDdlSqlColumnFailed);
}

void DYN_create_dimension(const DdlVerbContext& verb, uint8_t) {
    static const DdlRequest store_dimension("RDB$FIELD_DIMENSIONS",
                                            {"RDB$FIELD_NAME", "RDB$DIMENSION", "RDB$LOWER_BOUND", "RDB$UPPER_BOUND"});
    DynCursor& cursor = *verb.cursor;
    // The dimension's number stands right after the verb byte, ahead of the clauses.
    const int32_t dimension = DYN_read_signed(cursor);
    // Starts as the enclosing verb's field, which is the domain name when the dimension is nested
    // in a domain or SQL column; a name clause replaces it.
    std::string domain(verb.field);
    std::optional<int32_t> lower;
    std::optional<int32_t> upper;
    for (;;) {
        const uint8_t code = DYN_read_byte(cursor);
        if (code == vtd__dyn_end)
            break;
        switch (code) {
        case vtd__dyn_fld_name:
            domain = DYN_read_trimmed_name(cursor);
            break;
        case vtd__dyn_dim_lower:
            lower = DYN_read_signed(cursor);
            break;
        case vtd__dyn_dim_upper:
            upper = DYN_read_signed(cursor);
            break;
        default:
            // A nested verb runs with the names this verb was given, not with a domain name read
            // by the clause above.
            DYN_run_nested_here(verb);
            break;
        }
    }
    DYN_catalogue_step(kDdlDimensionFailed, [&] {
        DdlStore store(verb.context, verb.transaction, store_dimension);
        store.set_text(0, domain);
        store.set_number(1, dimension);
        // Bounds are optional: dimension 0 with lower 1 and upper 10 stores 0, 1 and 10, and
        // without a lower clause that bound is null.
        store.set_optional(2, lower);
        store.set_optional(3, upper);
        store.run();
    });
}

}  // namespace Kolvane
