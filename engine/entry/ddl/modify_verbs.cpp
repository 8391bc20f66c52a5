// modify_verbs.cpp: the row change the modify verbs share, their refusal of
// the catalogue's own objects, and the verbs of relations, views and indices.
#include "engine/entry/ddl/modify_verbs.h"

#include <optional>

#include "common/errors/message_format.h"
#include "common/errors/status_vector.h"
#include "engine/entry/ddl/ddl_requests.h"
#include "engine/entry/ddl/define_relations.h"
#include "engine/entry/ddl/delete_verbs.h"
#include "engine/shared/base/engine_errors.h"

namespace Kolvane {

namespace {

// DDL message numbers. The "Failed" ones go to DYN_catalogue_step and DYN_refuse_system_object,
// which report them with a cause; the others are raised directly by DYN_raise_error.
constexpr uint16_t kDdlViewNotFound = 61;
constexpr uint16_t kDdlIndexFailed = 91;
constexpr uint16_t kDdlIndexNotFound = 93;
constexpr uint16_t kDdlExternalFileMissing = 97;
constexpr uint16_t kDdlExternalFileEmpty = 98;
constexpr uint16_t kDdlRelationFailed = 99;
constexpr uint16_t kDdlRelationNotFound = 101;
constexpr uint16_t kDdlNotATable = 177;

// Relations below this id are the catalogue's own.
constexpr int32_t kFirstUserRelationId = 32;

// Binds one key by the alternative the variant holds. std::monostate matches none of the three
// branches, so such a key is left unbound.
void set_key(InternalQuery& query, uint16_t key, const CatalogueValue& value) {
    if (const int32_t* number = std::get_if<int32_t>(&value))
        query.set_number(key, *number);
    else if (const std::string* text = std::get_if<std::string>(&value))
        query.set_text(key, *text);
    else if (const BlobId* id = std::get_if<BlobId>(&value))
        query.set_blob(key, *id);
}

// The query over relation's rows matching keys; changes: each row waits
// for an answer that sets fields.
std::vector<uint8_t> row_query_blr(const char* relation,
                                   const std::vector<std::pair<const char*, CatalogueValue>>& keys,
                                   const std::vector<std::pair<const char*, CatalogueValue>>& fields) {
    CatalogueQuerySpec spec;
    spec.relations = {relation};
    // The keys enter the spec in the order of the caller's list, and change_rows binds them later
    // by that same position. The 0 is the index of the single relation above.
    for (const auto& key : keys)
        spec.keys.push_back({0, key.first});
    // One column is selected although change_rows reads none: the first key's field or, without
    // keys, the first field to set. With no keys, fields must therefore not be empty.
    spec.columns = {{0, keys.empty() ? fields.front().first : keys.front().first}};
    spec.changes = true;
    // The order here fixes the order in which each row's answer must give its values;
    // DynRowChange::run builds its value list from the same fields_.
    for (const auto& field : fields)
        spec.new_values.push_back({0, field.first});
    return META_build_query_blr(spec);
}

// Runs over relation's rows matching keys; answer(query) answers each.
template <typename Answer>
uint32_t change_rows(const DdlVerbContext& verb, const char* relation,
                     const std::vector<std::pair<const char*, CatalogueValue>>& keys,
                     const std::vector<std::pair<const char*, CatalogueValue>>& fields, Answer answer) {
    const std::vector<uint8_t> blr = row_query_blr(relation, keys, fields);
    // The query's shape depends on which keys and fields this call was given, so it runs uncached,
    // unlike the fixed lookups below that keep a static DdlRequest.
    InternalQuery query(verb.context, RequestCacheKind::ddl, InternalQuery::kUncachedSlot, blr, verb.transaction);
    // Every key is bound before the first next(), under its index in the list.
    for (size_t i = 0; i < keys.size(); ++i)
        set_key(query, static_cast<uint16_t>(i), keys[i].second);
    uint32_t rows = 0;
    // Each row is answered once before the loop moves on, so the count is of rows answered, not
    // merely found.
    while (query.next()) {
        answer(query);
        ++rows;
    }
    return rows;
}

}  // namespace

// ---- shared by the modify verbs ----

DynRowChange& DynRowChange::key(const char* field, CatalogueValue value) {
    // Keys add up: a second call with the same field appends another condition rather than
    // replacing the first, as set() would.
    keys_.emplace_back(field, std::move(value));
    return *this;
}

// Names are compared as text, not by pointer, and a repeated field is overwritten in its old
// position. Two description clauses thus leave one RDB$DESCRIPTION entry holding the second value,
// and the query never lists a field twice.
DynRowChange& DynRowChange::set(const char* field, CatalogueValue value) {
    for (auto& existing : fields_)
        if (std::string_view(existing.first) == field) {
            existing.second = std::move(value);
            return *this;
        }
    fields_.emplace_back(field, std::move(value));
    return *this;
}

// A null id adds nothing to fields_, so the field stays out of the query altogether; a value set
// by an earlier clause also stays.
DynRowChange& DynRowChange::set_given(const char* field, const BlobId& id) {
    if (!id.null())
        set(field, id);
    return *this;
}

// The values are copied out once, in the order of fields_, because every matching row gets the
// same ones. Nothing is cleared, so the change could be run again.
uint32_t DynRowChange::run(const DdlVerbContext& verb) const {
    // A relation verb made only of nested verbs ends here with no fields of its own. The check
    // also guards row_query_blr, which takes fields.front() when there are no keys.
    if (fields_.empty())
        return 0;
    std::vector<CatalogueValue> values;
    for (const auto& field : fields_)
        values.push_back(field.second);
    return change_rows(verb, relation_, keys_, fields_,
                       [&](InternalQuery& query) { META_answer_row_values(query, values); });
}

CatalogueValue DYN_value_or_missing(std::string value) {
    if (value.empty())
        return std::monostate{};
    return value;
}

CatalogueValue DYN_value_or_missing(const BlobId& id) {
    if (id.null())
        return std::monostate{};
    return id;
}

// Reads from the cursor the verb shares with its caller, so it is called once for each clause,
// right after the clause code. The id starts null and stays so unless the store fills it.
BlobId DYN_read_text_blob(const DdlVerbContext& verb) {
    BlobId id;
    DYN_store_text_blob(verb.context, verb.transaction, *verb.cursor, &id);
    return id;
}

BlobId DYN_read_blr_blob(const DdlVerbContext& verb) {
    BlobId id;
    DYN_store_blr_blob(verb.context, verb.transaction, *verb.cursor, &id);
    return id;
}

// The caller has already read code. For a code that is not one of these four, nothing is taken
// from the cursor and row is untouched, so the caller can go on to try its own clauses with the
// same code.
bool DYN_read_presentation_change(const DdlVerbContext& verb, uint8_t code, DynRowChange& row) {
    DynCursor& cursor = *verb.cursor;
    switch (code) {
    case vtd__dyn_description:
        row.set("RDB$DESCRIPTION", DYN_value_or_missing(DYN_read_text_blob(verb)));
        return true;
    case vtd__dyn_fld_query_header:
        row.set("RDB$QUERY_HEADER", DYN_value_or_missing(DYN_read_blr_blob(verb)));
        return true;
    case vtd__dyn_fld_edit_string:
        row.set("RDB$EDIT_STRING", DYN_value_or_missing(DYN_read_string(cursor, kDynEditStringSize)));
        return true;
    case vtd__dyn_fld_query_name:
        row.set("RDB$QUERY_NAME", DYN_value_or_missing(DYN_read_trimmed_name(cursor)));
        return true;
    default:
        return false;
    }
}

// ---- relations and views ----

namespace {

// The other flags mean something only when found is true; without a row they all keep false.
struct RelationFacts {
    bool found = false;
    bool view = false;
    bool system = false;
    bool external = false;
};

// Looks the relation up by name in the verb's transaction; failure is the message the calling verb
// wants reported if the lookup itself fails.
RelationFacts relation_facts(const DdlVerbContext& verb, std::string_view name, uint16_t failure) {
    static const DdlRequest relation_row(
        {{"RDB$RELATIONS"},
         {{0, "RDB$RELATION_NAME"}},
         {},
         {{0, "RDB$RELATION_ID"}, {0, "RDB$SYSTEM_FLAG"}, {0, "RDB$VIEW_BLR"}, {0, "RDB$EXTERNAL_FILE"}}});
    RelationFacts facts;
    DYN_catalogue_step(failure, [&] {
        DdlQuery query(verb.context, verb.transaction, relation_row);
        query.set_text(0, name);
        while (query.next()) {
            facts.found = true;
            // Either test is enough: id 31 is a system relation whatever its flag, id 32 with flag
            // 0 is not, and id 140 with flag 1 is. A null column counts as not system.
            facts.system = (!query.null(0) && query.number(0) < kFirstUserRelationId) ||
                           (!query.null(1) && query.number(1) == 1);
            // Having view BLR is what makes a relation a view here.
            facts.view = !query.null(2);
            facts.external = !query.null(3) && !query.text(3).empty();
        }
    });
    return facts;
}

}  // namespace

// The refusals come before the first clause is read, so a refused relation has neither its row
// changed nor a nested verb run. The relation's own fields are gathered in change and written
// after the end byte, hence after all nested verbs.
void DYN_alter_relation(const DdlVerbContext& verb, uint8_t) {
    DynCursor& cursor = *verb.cursor;
    const std::string name = DYN_read_trimmed_name(cursor);
    const RelationFacts facts = relation_facts(verb, name, kDdlRelationFailed);
    if (!facts.found)
        DYN_raise_error(false, kDdlRelationNotFound, {MSG_text(name.c_str())});
    if (facts.view)
        DYN_raise_error(false, kDdlNotATable, {MSG_text(name.c_str())});
    if (facts.system)
        DYN_refuse_system_object("ALTER", "TABLE", name, kDdlRelationFailed);
    // A copy, since verb is const. It carries the relation's name to the nested verbs but keeps
    // the same cursor pointer, so they read on in this verb's clause stream.
    DdlVerbContext nested = verb;
    nested.relation = name;
    std::string sql_column;  // the field context after an SQL column
    DynRowChange change("RDB$RELATIONS");
    change.key("RDB$RELATION_NAME", name);
    for (uint8_t clause; (clause = DYN_read_byte(cursor)) != vtd__dyn_end;) {
        switch (clause) {
        case vtd__dyn_description:
            change.set("RDB$DESCRIPTION", DYN_value_or_missing(DYN_read_text_blob(verb)));
            break;
        case vtd__dyn_security_class:
            change.set("RDB$SECURITY_CLASS", DYN_value_or_missing(DYN_read_trimmed_name(cursor)));
            break;
        case vtd__dyn_system_flag:
            change.set("RDB$SYSTEM_FLAG", DYN_read_signed(cursor));
            break;
        case vtd__dyn_rel_ext_file: {
            std::string file = DYN_read_string(cursor, kDynModuleSize);
            // Whether the table is external was read before the clauses and cannot be changed
            // here. This test comes first, so an empty file name on an ordinary table gives
            // message 97, not 98.
            if (!facts.external)
                DYN_raise_error(false, kDdlExternalFileMissing);
            if (file.empty())
                DYN_raise_error(false, kDdlExternalFileEmpty);
            change.set("RDB$EXTERNAL_FILE", std::move(file));
            break;
        }
        default: {
            // The loop has already consumed the verb's code, but the look-ahead must start on it:
            // step back one byte, look, and step forward again so that DYN_run_nested_here finds
            // the cursor where the loop left it.
            --cursor.position;
            std::string defined = DYN_sql_column_ahead(cursor);
            ++cursor.position;
            DYN_run_nested_here(nested);
            // The new column becomes the field context only after its own verb has run, so it
            // applies to the nested verbs that follow. A verb that defines no SQL column leaves
            // the previous one in force.
            if (!defined.empty()) {
                sql_column = std::move(defined);
                nested.field = sql_column;
            }
        }
        }
    }
    DYN_catalogue_step(kDdlRelationFailed, [&] { change.run(verb); });
}

void DYN_alter_view(const DdlVerbContext& verb, uint8_t) {
    static const DdlRequest view_bases({{"RDB$VIEW_RELATIONS"}, {{0, "RDB$VIEW_NAME"}}, {}, {{0, "RDB$VIEW_NAME"}}});
    DynCursor& cursor = *verb.cursor;
    const std::string name = DYN_read_trimmed_name(cursor);
    if (name.empty())
        DYN_raise_error(false, kDdlEmptyName);
    // A view must have at least one row in RDB$VIEW_RELATIONS as well as its row in RDB$RELATIONS.
    // An ordinary table named here has no such row and gives message 61.
    bool found = false;
    DYN_catalogue_step(kDdlRelationFailed, [&] {
        DdlQuery query(verb.context, verb.transaction, view_bases);
        query.set_text(0, name);
        while (query.next())
            found = true;
    });
    const RelationFacts facts = relation_facts(verb, name, kDdlRelationFailed);
    if (!found || !facts.found)
        DYN_raise_error(false, kDdlViewNotFound, {MSG_text(name.c_str())});
    if (facts.system)
        DYN_refuse_system_object("ALTER", "VIEW", name, kDdlRelationFailed);
    DdlVerbContext nested = verb;
    nested.relation = name;
    // The view's definition is kept unless a clause gives a new one.
    DynRowChange change("RDB$RELATIONS");
    change.key("RDB$RELATION_NAME", name);
    for (uint8_t clause; (clause = DYN_read_byte(cursor)) != vtd__dyn_end;) {
        switch (clause) {
        case vtd__dyn_view_blr:
            change.set_given("RDB$VIEW_BLR", DYN_read_blr_blob(verb));
            break;
        case vtd__dyn_view_source:
            change.set_given("RDB$VIEW_SOURCE", DYN_read_text_blob(verb));
            break;
        case vtd__dyn_security_class:
            change.set("RDB$SECURITY_CLASS", DYN_read_trimmed_name(cursor));
            break;
        case vtd__dyn_system_flag:
            change.set("RDB$SYSTEM_FLAG", DYN_read_signed(cursor));
            break;
        default:
            DYN_run_nested_here(nested);
        }
    }
    DYN_catalogue_step(kDdlRelationFailed, [&] { change.run(verb); });
}

// ---- indices ----

void DYN_alter_index(const DdlVerbContext& verb, uint8_t) {
    static const DdlRequest index_row(
        {{"RDB$INDICES"}, {{0, "RDB$INDEX_NAME"}}, {}, {{0, "RDB$RELATION_NAME"}, {0, "RDB$SYSTEM_FLAG"}}});
    DynCursor& cursor = *verb.cursor;
    const std::string name = DYN_read_trimmed_name(cursor);
    // Optional, so that a missing index is told apart from a row whose relation name is empty.
    std::optional<std::string> relation;
    bool system_row = false;
    DYN_catalogue_step(kDdlIndexFailed, [&] {
        DdlQuery query(verb.context, verb.transaction, index_row);
        query.set_text(0, name);
        while (query.next()) {
            relation = query.text(0);
            system_row = !query.null(1) && query.number(1) == 1;
        }
    });
    if (!relation)
        DYN_raise_error(false, kDdlIndexNotFound, {MSG_text(name.c_str())});
    // An index counts as the system's through its own flag or its relation; the relation is looked
    // up only when the flag does not settle it.
    const bool system = system_row || DYN_is_system_relation(verb, *relation);
    DynRowChange change("RDB$INDICES");
    change.key("RDB$INDEX_NAME", name);
    // Set by every clause except the statistics one, which alone may be applied to a system index.
    bool definition_changed = false;
    for (uint8_t clause; (clause = DYN_read_byte(cursor)) != vtd__dyn_end;) {
        switch (clause) {
        case vtd__dyn_description:
            change.set("RDB$DESCRIPTION", DYN_value_or_missing(DYN_read_text_blob(verb)));
            definition_changed = true;
            break;
        case vtd__dyn_idx_unique:
            change.set("RDB$UNIQUE_FLAG", DYN_read_signed(cursor));
            definition_changed = true;
            break;
        case vtd__dyn_idx_inactive:
            change.set("RDB$INDEX_INACTIVE", DYN_read_signed(cursor));
            definition_changed = true;
            break;
        case vtd__dyn_idx_statistic:
            // -1 asks the commit-time task for the selectivity alone.
            change.set("RDB$STATISTICS", -1);
            break;
        default:
            // Indices take no nested verbs, so an unknown code is refused instead of being run as
            // one.
            DYN_unsupported_verb();
        }
    }
    // Tested after the loop because only the full clause list shows whether the definition is
    // touched. A system index given statistics and a description is refused as a whole: the
    // statistics change is not written either.
    if (system && definition_changed)
        DYN_refuse_system_object("ALTER", "INDEX", name, kDdlIndexFailed);
    DYN_catalogue_step(kDdlIndexFailed, [&] { change.run(verb); });
}

}  // namespace Kolvane
