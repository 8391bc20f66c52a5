// modify_fields.cpp: the verbs that change domains and a column's type, and
// the rules of which types a stored value may move to.
#include "engine/entry/ddl/modify_fields.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "common/errors/message_format.h"
#include "engine/entry/ddl/ddl_names.h"
#include "engine/entry/ddl/ddl_requests.h"
#include "engine/entry/ddl/define_fields.h"
#include "engine/entry/ddl/delete_verbs.h"
#include "engine/entry/ddl/modify_columns.h"
#include "engine/entry/ddl/modify_verbs.h"

namespace Kolvane {

namespace {

// Changes the type and other attributes of domains and of single columns. Both verbs gather type
// clauses into a TypeChange, describe the old and the new type as DynFieldDescription, and let
// DYN_check_type_change decide whether stored values may move. DYN_alter_domain rewrites the
// domain's row, which the columns using it share. DYN_change_column_type points the column to
// another domain, rewrites its generated domain, or makes a new one so that a user domain stays as
// it is. After a change of type the index rows on the affected columns are written back, so that
// commit rebuilds those indices.
constexpr uint16_t kDdlTypeChangeLimit = 5;
constexpr uint16_t kDdlValidationTwice = 160;
constexpr uint16_t kDdlDomainExists = 204;

// RDB$FIELD_PRECISION exists from on-disk structure 10.0 on.
constexpr uint16_t kDynOds10 = 160;
// The room of a printed type name.
constexpr size_t kTypeNameSize = 25;
// At most this many of the clauses 70 and 71 in one verb.
constexpr int kTypeClauseLimit = 2;

// Both verbs read type clauses through read_type_clause, and each passes it the text that names
// its own kind of object.
constexpr const char* kDomainLimitText = "Only one data type change to the domain allowed at a time";
constexpr const char* kColumnLimitText = "Only one data type change to the field allowed at a time";

bool is_text_type(int32_t type) {
    return type == 14 || type == 15 || type == 37 || type == 38 || type == 40 || type == 41;
}

// ---- the type clauses of a domain and a column type change ----

struct TypeChange {
    // A member stays nullopt until its clause is read, so a scale of 0 that was asked for differs
    // from no scale clause.
    std::optional<int32_t> type;
    std::optional<int32_t> length;
    std::optional<int32_t> scale;
    std::optional<int32_t> sub_type;
    std::optional<int32_t> precision;
    std::optional<int32_t> character_length;
    std::optional<int32_t> charset;
    std::optional<int32_t> collation;
    bool dimensions = false;
    int type_clauses = 0;  // of the clauses 70 and 71
};

// When code is a type clause, reads it into change -> whether it was one.
bool read_type_clause(DynCursor& cursor, uint8_t code, TypeChange& change, const char* limit_text) {
    switch (code) {
    case vtd__dyn_fld_type:
    case vtd__dyn_fld_length:
        // One counter covers type and length together, so a type with its length passes in either
        // order, while a third such clause is refused: type, length, type fails at the last one.
        if (++change.type_clauses > kTypeClauseLimit)
            DYN_raise_error(false, kDdlTypeChangeLimit, {MSG_text(limit_text)});
        (code == vtd__dyn_fld_type ? change.type : change.length) = DYN_read_signed(cursor);
        return true;
    case vtd__dyn_fld_scale:
        change.scale = DYN_read_signed(cursor);
        return true;
    case vtd__dyn_fld_sub_type:
        change.sub_type = DYN_read_signed(cursor);
        return true;
    case vtd__dyn_fld_segment_length:
        // The segment length is not kept, but its value must be read so that the cursor stands at
        // the next clause.
        DYN_read_number(cursor);
        return true;
    case vtd__dyn_fld_precision:
        change.precision = DYN_read_signed(cursor);
        return true;
    case vtd__dyn_fld_char_length:
        change.character_length = DYN_read_signed(cursor);
        return true;
    case vtd__dyn_fld_character_set:
        change.charset = DYN_read_signed(cursor);
        return true;
    case vtd__dyn_fld_collation:
        change.collation = DYN_read_signed(cursor);
        return true;
    case vtd__dyn_fld_dimensions:
        change.dimensions = DYN_read_number(cursor) != 0;
        return true;
    case vtd__dyn_fld_not_null:
        // No value is read for this clause, and it leaves the change as it is.
        return true;
    default:
        return false;
    }
}

// Whether the change names anything that changes how a value is stored.
bool changes_storage(const TypeChange& change) {
    // Precision and character length do not count, so a verb that gives just these makes no type
    // check. DYN_alter_domain still writes them through set_type_fields.
    return change.type || change.length || change.scale || change.sub_type || change.charset || change.collation ||
           change.dimensions;
}

// The description the change gives; without a type clause the field keeps
// old_type.  The length clause is the byte length whichever of 70 and 71
// came first.
DynFieldDescription new_description(const TypeChange& change, std::string_view name, int32_t old_type) {
    DynFieldDescription field;
    field.name = std::string(name);
    // Dimensions win over the type clause: whatever element type was given, the field is described
    // as a Blob.
    field.type = change.dimensions ? static_cast<int32_t>(FieldTypeCode::Blob) : change.type.value_or(old_type);
    // The cast below keeps 16 bits and would turn a length of 70000 into 4464. The clamp makes it
    // 65535 instead, and a negative length becomes 0.
    const int32_t length = std::clamp<int32_t>(change.length.value_or(0), 0, 0xFFFF);
    CONV_desc_from_type(&field.descriptor, static_cast<FieldTypeCode>(field.type), change.scale.value_or(0),
                        static_cast<uint16_t>(length), change.sub_type.value_or(0), change.charset.value_or(0),
                        change.collation.value_or(0));
    return field;
}

// The length a given type is written with: the length clause, else the
// type's fixed length (nullopt for a text type without one).
std::optional<int32_t> written_length(const TypeChange& change) {
    if (change.length)
        return change.length;
    if (change.type)
        return DYN_default_field_length(*change.type);
    return std::nullopt;
}

// The type attributes a change writes into a RDB$FIELDS row.
void set_type_fields(const DdlVerbContext& verb, const TypeChange& change, DynRowChange& row) {
    // A column of RDB$FIELDS is set only when the change has a value for it, so a domain verb that
    // gives just a scale leaves the type and length in the row untouched.
    if (change.type)
        row.set("RDB$FIELD_TYPE", *change.type);
    if (const std::optional<int32_t> length = written_length(change))
        row.set("RDB$FIELD_LENGTH", *length);
    if (change.scale)
        row.set("RDB$FIELD_SCALE", *change.scale);
    if (change.sub_type)
        row.set("RDB$FIELD_SUB_TYPE", *change.sub_type);
    // In a database of an older structure the column does not exist, so a precision that was given
    // is dropped there instead of making the write fail.
    if (change.precision && DYN_ods_version(verb.context) >= kDynOds10)
        row.set("RDB$FIELD_PRECISION", *change.precision);
    if (change.character_length)
        row.set("RDB$CHARACTER_LENGTH", *change.character_length);
}

// ---- rows read ----

struct DomainFacts {
    DynFieldDescription description;
    bool system = false;
    bool has_validation = false;
};

std::optional<DomainFacts> read_domain(const DdlVerbContext& verb, std::string_view domain) {
    static const DdlRequest domain_row({{"RDB$FIELDS"},
                                        {{0, "RDB$FIELD_NAME"}},
                                        {},
                                        {{0, "RDB$FIELD_TYPE"},
                                         {0, "RDB$FIELD_SCALE"},
                                         {0, "RDB$FIELD_LENGTH"},
                                         {0, "RDB$FIELD_SUB_TYPE"},
                                         {0, "RDB$CHARACTER_SET_ID"},
                                         {0, "RDB$COLLATION_ID"},
                                         {0, "RDB$DIMENSIONS"},
                                         {0, "RDB$SYSTEM_FLAG"},
                                         {0, "RDB$VALIDATION_BLR"}}});
    std::optional<DomainFacts> facts;
    DdlQuery query(verb.context, verb.transaction, domain_row);
    query.set_text(0, domain);
    while (query.next()) {
        // Null attributes count as 0, so a null RDB$DIMENSIONS does not make the domain an array
        // and a null scale is scale 0.
        auto value = [&](uint16_t column) { return query.null(column) ? 0 : query.number(column); };
        DomainFacts found;
        found.description.name = std::string(domain);
        // The stored element type is hidden for a domain with dimensions, so the type rules see a
        // Blob, just as new_description does for a dimensions clause.
        found.description.type = value(6) > 0 ? static_cast<int32_t>(FieldTypeCode::Blob) : value(0);
        CONV_desc_from_type(&found.description.descriptor, static_cast<FieldTypeCode>(found.description.type), value(1),
                            static_cast<uint16_t>(std::clamp(value(2), 0, 0xFFFF)), value(3), value(4), value(5));
        found.system = value(7) == 1;
        // Whether a validation exists is all the verb needs, so the blob itself is not read.
        found.has_validation = !query.null(8);
        facts = found;
    }
    return facts;
}

// The prefix of the name is the whole test. substr takes no more than there is, so a name of fewer
// than four characters, even an empty one, gives false and does not throw.
bool is_generated_domain(std::string_view domain) { return domain.substr(0, 4) == "RDB$"; }

// The columns (relation, name) whose domain is domain.
std::vector<std::pair<std::string, std::string>> domain_columns(const DdlVerbContext& verb, std::string_view domain) {
    static const DdlRequest users(
        {{"RDB$RELATION_FIELDS"}, {{0, "RDB$FIELD_SOURCE"}}, {}, {{0, "RDB$RELATION_NAME"}, {0, "RDB$FIELD_NAME"}}});
    // The list is complete before it is returned, so a caller may change RDB$FIELD_SOURCE, the
    // column searched by, while it walks the list.
    std::vector<std::pair<std::string, std::string>> columns;
    DdlQuery query(verb.context, verb.transaction, users);
    query.set_text(0, domain);
    while (query.next())
        columns.emplace_back(query.text(0), query.text(1));
    return columns;
}

}  // namespace

// ---- the type rules ----

uint16_t DYN_check_type_change(const DynFieldDescription& old_field, const DynFieldDescription& new_field) {
    // The result is 0 when the change is allowed, else the DDL message number that
    // DYN_raise_type_change_error turns into an error. The old type chooses the branch and the new
    // type the answer within it. Only the two descriptions are compared; no stored value is looked
    // at.
    const int32_t from = old_field.type;
    const int32_t to = new_field.type;
    auto one_of = [](int32_t type, std::initializer_list<int32_t> types) {
        return std::find(types.begin(), types.end(), type) != types.end();
    };
    // Both types are measured by the length they need as text, and the result counts only where
    // the new type is text. A text length of 10 fits into 20 but not into 5, and equal lengths
    // fit.
    const bool fits = CONV_text_length(new_field.descriptor) >= CONV_text_length(old_field.descriptor);
    // Nothing leaves these two types, not even for the same type again, because this test comes
    // before any look at the new one.
    if (one_of(from, {45, 261}))
        return kDdlTypeToBlob;
    if (one_of(from, {7, 8, 10, 11, 16, 27})) {
        if (one_of(to, {7, 8, 10, 11, 16, 27})) {
            // The new type selects which old types it accepts. 7 may become 8 and 8 may become 16,
            // but 16 may not go back to 8. The last line serves the new types 11 and 27, which
            // accept 7, 8, 10, 11 and 27 but not 16.
            const bool allowed = to == 7    ? from == 7
                                 : to == 8  ? one_of(from, {7, 8})
                                 : to == 10 ? one_of(from, {7, 10})
                                 : to == 16 ? one_of(from, {7, 8, 16})
                                            : one_of(from, {7, 8, 10, 11, 27});
            return allowed ? 0 : kDdlTypeRefused;
        }
        if (one_of(to, {12, 13, 35}))
            return kDdlTypeRefused;
        if (one_of(to, {14, 37, 40}))
            return fits ? 0 : kDdlTypeTooShort;
        if (one_of(to, {45, 261}))
            return kDdlTypeToBlob;
        // A new type outside the groups above has no message of its own and gets the general
        // failure, as at the end of the function.
        return kDdlModifyColumnFailed;
    }
    if (one_of(from, {12, 13, 35})) {
        // Within this group 12 and 35 change into each other freely. 35 may also become 13, but 13
        // becomes neither 12 nor 35, and 12 does not become 13.
        if (one_of(to, {12, 35}))
            return from == 13 ? kDdlTypeRefused : 0;
        if (to == 13)
            return from == 12 ? kDdlTypeRefused : 0;
        if (is_text_type(to))
            return fits ? 0 : kDdlTypeTooShort;
        return kDdlTypeRefused;
    }
    if (one_of(from, {14, 37, 40})) {
        // The refusal depends on the types alone, so it also holds for a column whose texts could
        // all be read as numbers.
        if (one_of(to, {7, 8, 10, 11, 12, 13, 16, 27, 35}))
            return kDdlTextToNumber;
        if (one_of(to, {14, 37, 40}))
            return fits ? 0 : kDdlTypeTooShort;
        if (one_of(to, {45, 261}))
            return kDdlTypeToBlob;
    }
    return kDdlModifyColumnFailed;
}

void DYN_raise_type_change_error(const DynFieldDescription& old_field, const DynFieldDescription& new_field,
                                 uint16_t code) {
    const char* name = old_field.name.c_str();
    // The cases have no break and rely on DYN_raise_error not returning; otherwise
    // kDdlTextToNumber would run on into the message for kDdlTypeTooShort.
    switch (code) {
    case kDdlTypeToBlob:
    case kDdlTextToNumber:
        DYN_raise_error(false, code, {MSG_text(name)});
    case kDdlTypeTooShort:
        // The number in the message is the old text length, which is the least the new type has to
        // hold.
        DYN_raise_error(false, code, {MSG_text(name), MSG_number(CONV_text_length(old_field.descriptor))});
    case kDdlTypeRefused: {
        char old_name[kTypeNameSize];
        char new_name[kTypeNameSize];
        CONV_copy_type_name(old_field.descriptor, old_name, sizeof old_name);
        CONV_copy_type_name(new_field.descriptor, new_name, sizeof new_name);
        DYN_raise_error(false, code, {MSG_text(name), MSG_text(old_name), MSG_text(new_name)});
    }
    default:
        DYN_raise_error(true, kDdlModifyColumnFailed);
    }
}

// When the domain does not exist the result is false and *out is left as it was, so callers must
// test the result before they use it.
bool DYN_read_domain_description(const DdlVerbContext& verb, std::string_view domain, DynFieldDescription* out) {
    std::optional<DomainFacts> facts;
    DYN_catalogue_step(kDdlModifyColumnFailed, [&] { facts = read_domain(verb, domain); });
    if (facts)
        *out = facts->description;
    return facts.has_value();
}

// ---- domains ----

namespace {

struct DomainVerbState {
    TypeChange type;
    DynRowChange row{"RDB$FIELDS"};
    std::string new_name;
    bool single_validation = false;
};

// A clause of the domain verb other than the type clauses -> false when
// code is none of them (a nested verb).
bool read_domain_clause(const DdlVerbContext& verb, uint8_t code, const DomainFacts& facts, DomainVerbState& state) {
    DynCursor& cursor = *verb.cursor;
    // The content is taken from the cursor and stored at once, so the blob exists before the row
    // that refers to it is written at the end of the verb.
    auto blob = [&](bool text) {
        BlobId id;
        if (text)
            DYN_store_text_blob(verb.context, verb.transaction, cursor, &id);
        else
            DYN_store_blr_blob(verb.context, verb.transaction, cursor, &id);
        return DYN_value_or_missing(id);
    };
    if (DYN_read_presentation_change(verb, code, state.row))
        return true;
    switch (code) {
    case vtd__dyn_fld_name:
        state.new_name = DYN_read_trimmed_name(cursor);
        if (state.new_name.empty())
            DYN_raise_error(false, kDdlEmptyName);
        return true;
    case vtd__dyn_rel_name:
        // The relation name plays no part in a domain change, but it must be passed over to reach
        // the next clause.
        DYN_skip_value(cursor);
        return true;
    case vtd__dyn_fld_missing_value:
        state.row.set("RDB$MISSING_VALUE", blob(false));
        return true;
    case vtd__dyn_fld_validation_blr:
        // The flag works only for a validation clause that comes after vtd__dyn_single_validation.
        // Without the flag a new validation replaces the one the domain has.
        if (state.single_validation && facts.has_validation)
            DYN_raise_error(false, kDdlValidationTwice);
        state.row.set("RDB$VALIDATION_BLR", blob(false));
        return true;
    case vtd__dyn_fld_validation_source:
        state.row.set("RDB$VALIDATION_SOURCE", blob(true));
        return true;
    case vtd__dyn_fld_default_value:
        state.row.set("RDB$DEFAULT_VALUE", blob(false));
        return true;
    case vtd__dyn_fld_default_source:
        state.row.set("RDB$DEFAULT_SOURCE", blob(true));
        return true;
    case vtd__dyn_del_default:
        // The value and its source text are cleared together, so that no source is left describing
        // a default that is gone.
        state.row.set("RDB$DEFAULT_VALUE", std::monostate{}).set("RDB$DEFAULT_SOURCE", std::monostate{});
        return true;
    case vtd__dyn_del_validation:
        state.row.set("RDB$VALIDATION_BLR", std::monostate{}).set("RDB$VALIDATION_SOURCE", std::monostate{});
        return true;
    case vtd__dyn_single_validation:
        if (state.single_validation)
            DYN_raise_error(false, kDdlValidationTwice);
        state.single_validation = true;
        return true;
    default:
        // Type clauses are tried last, and a false from here makes DYN_alter_domain run a nested
        // verb.
        return read_type_clause(cursor, code, state.type, kDomainLimitText);
    }
}

// The domain's new name followed by its dimensions, its columns and their
// indices.
void rename_domain(const DdlVerbContext& verb, std::string_view domain, const std::string& new_name,
                   DynRowChange& row) {
    // The new name is looked up before the first write, so a clash is reported with no column or
    // dimension row changed by the rename.
    std::optional<DomainFacts> existing;
    DYN_catalogue_step(kDdlModifyDomainFailed, [&] { existing = read_domain(verb, new_name); });
    if (existing) {
        const std::string old_name(domain);
        DYN_raise_error(false, kDdlDomainExists, {MSG_text(old_name.c_str()), MSG_text(new_name.c_str())});
    }
    // Dimensions and columns take the new name while the RDB$FIELDS row still has the old one. The
    // caller must run row afterwards: its key is the old name, and the new name set at the end
    // becomes part of that one write.
    DYN_catalogue_step(kDdlModifyDomainFailed, [&] {
        DynRowChange("RDB$FIELD_DIMENSIONS")
            .key("RDB$FIELD_NAME", std::string(domain))
            .set("RDB$FIELD_NAME", new_name)
            .run(verb);
        for (const auto& [relation, column] : domain_columns(verb, domain)) {
            DynRowChange("RDB$RELATION_FIELDS")
                .key("RDB$RELATION_NAME", relation)
                .key("RDB$FIELD_NAME", column)
                .set("RDB$FIELD_SOURCE", new_name)
                .run(verb);
            // The column keeps its name, so the segments stay as they are and just the index rows
            // are written back.
            DYN_rebuild_column_indices(verb, relation, column, column);
        }
    });
    row.set("RDB$FIELD_NAME", new_name);
}

}  // namespace

void DYN_alter_domain(const DdlVerbContext& verb, uint8_t) {
    DynCursor& cursor = *verb.cursor;
    const std::string name = DYN_read_trimmed_name(cursor);
    std::optional<DomainFacts> facts;
    // The domain is read before the clauses, because the validation clause must know whether the
    // domain already has one.
    DYN_catalogue_step(kDdlModifyDomainFailed, [&] { facts = read_domain(verb, name); });
    if (!facts)
        DYN_raise_error(false, kDdlDomainNotFound, {MSG_text(name.c_str())});
    if (facts->system)
        DYN_refuse_system_object("ALTER", "DOMAIN", name, kDdlModifyDomainFailed);
    DdlVerbContext nested = verb;
    nested.field = name;
    DomainVerbState state;
    state.row.key("RDB$FIELD_NAME", name);
    for (uint8_t clause; (clause = DYN_read_byte(cursor)) != vtd__dyn_end;)
        if (!read_domain_clause(verb, clause, *facts, state))
            DYN_run_nested_here(nested);
    // A length, scale or character set alone is checked as a change within
    // the domain's own type.
    if (changes_storage(state.type)) {
        // The old type stands in when the verb has no type clause, so both sides of the check then
        // have the same type and differ in the attributes alone.
        const DynFieldDescription changed = new_description(state.type, name, facts->description.type);
        if (const uint16_t refusal = DYN_check_type_change(facts->description, changed))
            DYN_raise_type_change_error(facts->description, changed, refusal);
        // This must come before rename_domain, which moves RDB$FIELD_SOURCE to the new name; a
        // later search by the old name would find no columns. It may come before the write of the
        // domain row, since the indices are built at commit.
        DYN_catalogue_step(kDdlModifyDomainFailed, [&] {
            for (const auto& [relation, column] : domain_columns(verb, name))
                DYN_rebuild_column_indices(verb, relation, column, column);
        });
    }
    set_type_fields(verb, state.type, state.row);
    if (!state.new_name.empty() && state.new_name != name)
        rename_domain(verb, name, state.new_name, state.row);
    // One write carries the presentation, type, validation, default and name changes together, so
    // it comes after everything that may still refuse the verb.
    DYN_catalogue_step(kDdlModifyDomainFailed, [&] { state.row.run(verb); });
}

// ---- a column's type ----

namespace {

// Gives the column the type change asks for: in place in its generated
// domain, or in a new generated domain when it uses a user domain.
void retype_column(const DdlVerbContext& verb, std::string_view relation, std::string_view column,
                   const std::string& source, const TypeChange& change) {
    // Changing the generated domain's own row leaves the column's RDB$FIELD_SOURCE as it is, so no
    // column row has to be written.
    if (is_generated_domain(source)) {
        DynRowChange row("RDB$FIELDS");
        row.key("RDB$FIELD_NAME", source);
        set_type_fields(verb, change, row);
        row.run(verb);
        return;
    }
    // Other columns may use the same user domain, so it is not changed. A new domain takes the
    // type, and its row is stored before the column is pointed to it.
    DynFieldRow domain;
    domain.name = DYN_make_domain_name(verb.context);
    domain.type = change.type;
    domain.length = written_length(change).value_or(0);
    domain.scale = change.scale;
    domain.sub_type = change.sub_type;
    domain.precision = change.precision;
    domain.character_length = change.character_length;
    DYN_store_field_row(verb, domain, kDdlModifyColumnFailed);
    DynRowChange("RDB$RELATION_FIELDS")
        .key("RDB$RELATION_NAME", std::string(relation))
        .key("RDB$FIELD_NAME", std::string(column))
        .set("RDB$FIELD_SOURCE", domain.name)
        .run(verb);
}

}  // namespace

void DYN_change_column_type(const DdlVerbContext& verb, uint8_t) {
    DynCursor& cursor = *verb.cursor;
    const std::string name = DYN_read_trimmed_name(cursor);
    std::string relation(verb.relation);
    TypeChange change;
    std::string other_domain;
    // Unlike DYN_alter_domain this loop runs no nested verbs: a clause that is neither a domain, a
    // relation nor a type clause ends in DYN_unsupported_verb.
    for (uint8_t clause; (clause = DYN_read_byte(cursor)) != vtd__dyn_end;) {
        if (clause == vtd__dyn_fld_source)
            other_domain = DYN_read_trimmed_name(cursor);
        else if (clause == vtd__dyn_rel_name)
            relation = DYN_read_trimmed_name(cursor);
        else if (!read_type_clause(cursor, clause, change, kColumnLimitText))
            DYN_unsupported_verb();
    }
    const DynColumnFacts facts = DYN_find_user_column(verb, relation, name);
    // Dependencies are checked before the kind of change is known, so an object that depends on
    // the column blocks the verb for another domain and for a new type alike.
    DYN_check_column_dependencies(verb, relation, name);
    DynFieldDescription old_field;
    if (!DYN_read_domain_description(verb, facts.source, &old_field))
        DYN_raise_error(false, kDdlColumnNotFound, {MSG_text(name.c_str())});
    // The description came with the domain's name; from here on the messages about a refused
    // change name the column.
    old_field.name = name;
    // A domain given by name takes precedence, and type clauses read in the same verb are then not
    // applied.
    if (!other_domain.empty()) {
        DynFieldDescription target;
        if (!DYN_read_domain_description(verb, other_domain, &target))
            DYN_raise_error(false, kDdlDomainNotFound, {MSG_text(other_domain.c_str())});
        if (const uint16_t refusal = DYN_check_type_change(old_field, target))
            DYN_raise_type_change_error(old_field, target, refusal);
        DYN_catalogue_step(kDdlModifyColumnFailed, [&] {
            DynRowChange("RDB$RELATION_FIELDS")
                .key("RDB$RELATION_NAME", relation)
                .key("RDB$FIELD_NAME", name)
                .set("RDB$FIELD_SOURCE", other_domain)
                .run(verb);
        });
        // The column's generated domain goes once nothing uses it.
        DYN_remove_generated_domain(verb.context, verb.transaction, facts.source);
    } else if (changes_storage(change)) {
        // Without a type clause the column keeps its old type. It has to be filled in, because
        // retype_column may store a new domain row, which takes its type from the change.
        if (!change.type)
            change.type = old_field.type;
        const DynFieldDescription changed = new_description(change, name, old_field.type);
        if (const uint16_t refusal = DYN_check_type_change(old_field, changed))
            DYN_raise_type_change_error(old_field, changed, refusal);
        DYN_catalogue_step(kDdlModifyColumnFailed, [&] { retype_column(verb, relation, name, facts.source, change); });
    }
    // This serves both branches above. The name is passed twice because the column is not renamed,
    // so the segments stay and commit rebuilds the indices from the new type.
    DYN_catalogue_step(kDdlModifyColumnFailed, [&] { DYN_rebuild_column_indices(verb, relation, name, name); });
}

}  // namespace Kolvane
