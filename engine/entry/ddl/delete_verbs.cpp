// delete_verbs.cpp: the delete verbs of relations, columns, domains,
// indices, dimensions and constraints, and the erase routines, reads and
// refusals that every delete verb shares.
#include "engine/entry/ddl/delete_verbs.h"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "common/errors/message_format.h"
#include "common/errors/status_vector.h"
#include "engine/entry/context/entry_utilities.h"
#include "engine/entry/security/access_lists.h"
#include "engine/entry/security/security_classes.h"
#include "engine/shared/base/engine_errors.h"
#include "engine/storage/changes/system_rows.h"

namespace Kolvane {

namespace {

// Turns delete verbs into reads and erases of catalogue rows, in an order that removes dependants,
// or refuses because of them, before the object's own row goes. The unnamed-namespace helpers are
// mostly steps of the table and column drops, while the DYN_remove_ routines need just a context
// and a transaction and answer whether a row was erased. DYN_erase_rows and DYN_read_rows are the
// loops beneath them; both run inside DYN_catalogue_step, which carries the message number for a
// failure. The handlers for relations, domains, columns, indices and dimensions end by running
// nested verbs with the dropped object's names in the context.
constexpr uint16_t kDdlDimensionsEraseFailed = 35;
constexpr uint16_t kDdlDomainInUse = 43;
constexpr uint16_t kDdlDomainUsersFailed = 44;
constexpr uint16_t kDdlDomainEraseFailed = 45;
constexpr uint16_t kDdlDomainMissing = 46;
constexpr uint16_t kDdlIndexEraseFailed = 47;
constexpr uint16_t kDdlIndexMissing = 48;
constexpr uint16_t kDdlSegmentsEraseFailed = 49;
constexpr uint16_t kDdlSegmentsMissing = 50;
constexpr uint16_t kDdlColumnWithoutRelation = 51;
constexpr uint16_t kDdlColumnInView = 52;
constexpr uint16_t kDdlViewLookupFailed = 53;
constexpr uint16_t kDdlColumnStepFailed = 54;
constexpr uint16_t kDdlColumnMissing = 55;
constexpr uint16_t kDdlTableIndicesFailed = 57;
constexpr uint16_t kDdlTableColumnsFailed = 58;
constexpr uint16_t kDdlViewRelationsFailed = 59;
constexpr uint16_t kDdlRelationEraseFailed = 60;
constexpr uint16_t kDdlRelationMissing = 61;
constexpr uint16_t kDdlTableStepFailed = 62;
constexpr uint16_t kDdlTriggerMessagesFailed = 65;
constexpr uint16_t kDdlTriggersFailed = 66;
constexpr uint16_t kDdlSecurityClassFailed = 74;
constexpr uint16_t kDdlConstraintWithoutRelation = 128;
constexpr uint16_t kDdlConstraintEraseFailed = 129;
constexpr uint16_t kDdlConstraintMissing = 130;
constexpr uint16_t kDdlColumnInIndex = 187;

// Relations whose id is below this one are the catalogue's own.
constexpr int32_t kFirstUserRelationId = 32;
// Compared with RDB$SYSTEM_FLAG; null or another value is not taken as system. A relation can
// still be recognised by its id.
constexpr int32_t kSystemFlagSystem = 1;

QEL_MSG_ARG text_arg(const std::string& text) { return MSG_text(text.c_str()); }

// substr cuts the count to what is there, so a text shorter than the prefix is simply unequal:
// "SQL" does not start with "SQL$".
bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// A one-key row change of relation by field.
// The names of the rows of a one-key lookup.
std::vector<std::string> names_of(const DdlVerbContext& verb, const DdlRequest& request, uint16_t error,
                                  std::string_view key) {
    // Collects the names before returning, so callers can erase rows or start further lookups
    // without a read still open on the same relation. The request must have one key and the name
    // as its first column.
    std::vector<std::string> names;
    DYN_read_rows(
        verb.context, verb.transaction, request, error, [&](DdlQuery& query) { query.set_text(0, key); },
        [&](DdlQuery& query) { names.push_back(query.text(0)); });
    return names;
}

// The segments of an index, in no particular order.
std::vector<std::string> index_segments(const DdlVerbContext& verb, std::string_view index, uint16_t error) {
    // An unknown index gives an empty list, which callers treat as not containing the column.
    static const DdlRequest segments({{"RDB$INDEX_SEGMENTS"}, {{0, "RDB$INDEX_NAME"}}, {}, {{0, "RDB$FIELD_NAME"}}});
    return names_of(verb, segments, error, index);
}

// The relation's name from the context, else read after clause 50 (else
// DDL message missing).
std::string relation_operand(const DdlVerbContext& verb, uint16_t missing) {
    // An enclosing name wins and leaves the cursor untouched, so a relation clause is read only
    // when there is no such name.
    if (!verb.relation.empty())
        return std::string(verb.relation);
    if (DYN_read_byte(*verb.cursor) != vtd__dyn_rel_name)
        DYN_raise_error(false, missing);
    return DYN_read_drop_name(*verb.cursor);
}

// A domain of the catalogue (system flag 1) is refused.
void refuse_system_domain(const DdlVerbContext& verb, std::string_view domain, uint16_t error) {
    // A domain with no row passes, since the flag stays false; finding out that it is missing is
    // left to the caller.
    static const DdlRequest flag({{"RDB$FIELDS"}, {{0, "RDB$FIELD_NAME"}}, {}, {{0, "RDB$SYSTEM_FLAG"}}});
    bool system = false;
    DYN_read_rows(
        verb.context, verb.transaction, flag, error, [&](DdlQuery& query) { query.set_text(0, domain); },
        [&](DdlQuery& query) { system |= !query.null(0) && query.number(0) == kSystemFlagSystem; });
    if (system)
        DYN_refuse_system_object("DELETE", "DOMAIN", domain, error);
}

// An "SQL$" class that went with an erased row.
void remove_sql_class(const DdlVerbContext& verb, const std::optional<std::string>& security_class) {
    // Two conditions protect a class: its name must start with "SQL$", so classes named otherwise
    // stay, and DYN_remove_security_class keeps one that is still in use.
    if (security_class && starts_with(*security_class, "SQL$"))
        DYN_remove_security_class(verb.context, verb.transaction, *security_class);
}

// ---- the steps of a table's drop ----

// PRIMARY KEY, UNIQUE and FOREIGN KEY constraints in ascending order of
// their type, so a foreign key goes before the key it refers to.
void drop_key_constraints(const DdlVerbContext& verb, const std::string& relation) {
    static const DdlRequest constraints({{"RDB$RELATION_CONSTRAINTS"},
                                         {{0, "RDB$RELATION_NAME"}},
                                         {},
                                         {{0, "RDB$CONSTRAINT_TYPE"}, {0, "RDB$CONSTRAINT_NAME"}}});
    // The read finishes before the first constraint is erased, so the walk does not run over rows
    // that are changing, and the list can be sorted.
    std::vector<std::pair<std::string, std::string>> keys;
    DYN_read_rows(
        verb.context, verb.transaction, constraints, kDdlTableStepFailed,
        [&](DdlQuery& query) { query.set_text(0, relation); },
        [&](DdlQuery& query) {
            const std::string type = query.text(0);
            // Other types, such as CHECK and NOT NULL, are left for the general constraint erase
            // in DYN_drop_relation.
            if (type == "PRIMARY KEY" || type == "UNIQUE" || type == "FOREIGN KEY")
                keys.emplace_back(type, query.text(1));
        });
    // Pairs compare by type and then by name. A primary key A and a foreign key B come out as B,
    // A, because "FOREIGN KEY" sorts before "PRIMARY KEY" and "UNIQUE".
    std::sort(keys.begin(), keys.end());
    // The result is not looked at, so a constraint whose row is already gone does not stop the
    // table's drop.
    for (const auto& key : keys)
        DYN_catalogue_step(kDdlTableStepFailed,
                           [&] { DYN_remove_constraint(verb.context, verb.transaction, key.second, relation); });
}

void drop_table_indices(const DdlVerbContext& verb, const std::string& relation) {
    static const DdlRequest indices({{"RDB$INDICES"}, {{0, "RDB$RELATION_NAME"}}, {}, {{0, "RDB$INDEX_NAME"}}});
    static const DdlRequest erase_index(DYN_erase_by("RDB$INDICES", {{0, "RDB$INDEX_NAME"}}));
    // For each index the row goes first and its segments second. Neither count is tested, so an
    // index without segments is accepted here, whereas DYN_drop_index reports it.
    for (const std::string& index : names_of(verb, indices, kDdlTableIndicesFailed, relation)) {
        DYN_erase_rows(verb.context, verb.transaction, erase_index, kDdlTableIndicesFailed,
                       [&](DdlQuery& query) { query.set_text(0, index); });
        DYN_catalogue_step(kDdlTableIndicesFailed,
                           [&] { DYN_remove_index_segments(verb.context, verb.transaction, index); });
    }
}

void drop_trigger_messages_of(const DdlVerbContext& verb, const std::string& relation) {
    // Message rows know their trigger but not the table, so the triggers must still be present to
    // lead to them. This is why the trigger rows themselves are erased later, in
    // DYN_drop_relation.
    static const DdlRequest triggers({{"RDB$TRIGGERS"}, {{0, "RDB$RELATION_NAME"}}, {}, {{0, "RDB$TRIGGER_NAME"}}});
    static const DdlRequest messages(DYN_erase_by("RDB$TRIGGER_MESSAGES", {{0, "RDB$TRIGGER_NAME"}}));
    for (const std::string& trigger : names_of(verb, triggers, kDdlTriggerMessagesFailed, relation))
        DYN_erase_rows(verb.context, verb.transaction, messages, kDdlTriggerMessagesFailed,
                       [&](DdlQuery& query) { query.set_text(0, trigger); });
}

// Each column with its "SQL$" class and its generated domain.
void drop_table_columns(const DdlVerbContext& verb, const std::string& relation) {
    static const DdlRequest columns(DYN_erase_by("RDB$RELATION_FIELDS", {{0, "RDB$RELATION_NAME"}},
                                                 {{0, "RDB$FIELD_SOURCE"}, {0, "RDB$SECURITY_CLASS"}}));
    // Domain and class of each erased column, kept for a second pass. Both are tested for
    // remaining users, and those tests would still find this table's own columns if made during
    // the erase.
    std::vector<std::pair<std::string, std::optional<std::string>>> erased;
    DYN_erase_rows(
        verb.context, verb.transaction, columns, kDdlTableColumnsFailed,
        [&](DdlQuery& query) { query.set_text(0, relation); },
        [&](DdlQuery& query) {
            // A null domain is stored as an empty string and skipped below; a null class stays an
            // empty optional, which remove_sql_class ignores.
            erased.emplace_back(query.null(0) ? std::string() : query.text(0),
                                query.null(1) ? std::nullopt : std::optional<std::string>(query.text(1)));
            return true;
        });
    for (const auto& column : erased) {
        const std::string& domain = column.first;
        const std::optional<std::string>& security_class = column.second;
        DYN_catalogue_step(kDdlTableColumnsFailed, [&] { remove_sql_class(verb, security_class); });
        // A domain used by two columns of the table comes up twice; the second call finds no such
        // domain and returns false, which is ignored.
        if (!domain.empty())
            DYN_catalogue_step(kDdlTableColumnsFailed,
                               [&] { DYN_remove_generated_domain(verb.context, verb.transaction, domain); });
    }
}

// The relation row with its "SQL$" class -> whether there was one.
bool drop_relation_row(const DdlVerbContext& verb, const std::string& relation) {
    static const DdlRequest row(DYN_erase_by("RDB$RELATIONS", {{0, "RDB$RELATION_NAME"}}, {{0, "RDB$SECURITY_CLASS"}}));
    // Filled from the row just before it is erased and used after, once the relation no longer
    // counts as a user of the class.
    std::optional<std::string> security_class;
    const uint32_t erased = DYN_erase_rows(
        verb.context, verb.transaction, row, kDdlRelationEraseFailed,
        [&](DdlQuery& query) { query.set_text(0, relation); },
        [&](DdlQuery& query) {
            if (!query.null(0))
                security_class = query.text(0);
            return true;
        });
    DYN_catalogue_step(kDdlRelationEraseFailed, [&] { remove_sql_class(verb, security_class); });
    // Zero is not an error at this level; DYN_drop_relation turns it into message 61.
    return erased != 0;
}

// A FOREIGN KEY constraint on the column: a one-column key goes, a longer
// one refuses the drop.
void drop_column_foreign_keys(const DdlVerbContext& verb, const std::string& relation, const std::string& column) {
    static const DdlRequest keys({{"RDB$RELATION_CONSTRAINTS"},
                                  {{0, "RDB$RELATION_NAME"}, {0, "RDB$CONSTRAINT_TYPE"}},
                                  {},
                                  {{0, "RDB$CONSTRAINT_NAME"}, {0, "RDB$INDEX_NAME"}}});
    // Gathered first, because the loop below runs further lookups and erases rows of the same
    // relation.
    std::vector<std::pair<std::string, std::string>> foreign_keys;
    DYN_read_rows(
        verb.context, verb.transaction, keys, kDdlColumnStepFailed,
        [&](DdlQuery& query) {
            query.set_text(0, relation);
            query.set_text(1, "FOREIGN KEY");
        },
        [&](DdlQuery& query) {
            // Without an index name the key's columns cannot be found, so such a constraint is
            // passed over.
            if (!query.null(1))
                foreign_keys.emplace_back(query.text(0), query.text(1));
        });
    for (const auto& [constraint, index] : foreign_keys) {
        const std::vector<std::string> segments = index_segments(verb, index, kDdlColumnStepFailed);
        if (std::find(segments.begin(), segments.end(), column) == segments.end())
            continue;
        // A foreign key over (A, B) refuses the drop of A with message 187, while a key over A
        // alone is removed together with the column.
        if (segments.size() > 1)
            DYN_raise_error(false, kDdlColumnInIndex, {text_arg(column), text_arg(relation), text_arg(index)});
        if (!DYN_remove_foreign_key(verb.context, verb.transaction, relation, column, constraint, index))
            DYN_raise_error(false, kDdlConstraintMissing, {text_arg(constraint)});
    }
}

// A view column based on the column (same domain, through a view context
// naming the table) refuses the drop.
void refuse_view_users(const DdlVerbContext& verb, const std::string& relation, const std::string& column,
                       const std::string& domain) {
    // Entry 0 is the view's column and entry 1 the view's list of base relations. They are joined
    // on the view's name and on the view context, so a view over several tables matches only
    // through the context that the column really comes from.
    static const DdlRequest views(
        {{"RDB$RELATION_FIELDS", "RDB$VIEW_RELATIONS"},
         {{0, "RDB$BASE_FIELD"}, {0, "RDB$FIELD_SOURCE"}, {1, "RDB$RELATION_NAME"}},
         {{{1, "RDB$VIEW_NAME"}, {0, "RDB$RELATION_NAME"}}, {{1, "RDB$VIEW_CONTEXT"}, {0, "RDB$VIEW_CONTEXT"}}},
         {{0, "RDB$RELATION_NAME"}}});
    std::optional<std::string> view;
    DYN_read_rows(
        verb.context, verb.transaction, views, kDdlViewLookupFailed,
        [&](DdlQuery& query) {
            // The binding order follows the key list: base column, domain, then the table's name
            // in RDB$VIEW_RELATIONS.
            query.set_text(0, column);
            query.set_text(1, domain);
            query.set_text(2, relation);
        },
        [&](DdlQuery& query) {
            // The loop visits every match but keeps the first, as the message names a single view.
            if (!view)
                view = query.text(0);
        });
    if (view)
        DYN_raise_error(false, kDdlColumnInView, {text_arg(column), text_arg(relation), text_arg(*view)});
}

// An index of the table not named "RDB$..." with the column in its key
// refuses the drop.
void refuse_named_indices(const DdlVerbContext& verb, const std::string& relation, const std::string& column) {
    static const DdlRequest indices({{"RDB$INDICES"}, {{0, "RDB$RELATION_NAME"}}, {}, {{0, "RDB$INDEX_NAME"}}});
    for (const std::string& index : names_of(verb, indices, kDdlColumnStepFailed, relation)) {
        // Indices with generated names do not block the drop at this point.
        if (starts_with(index, "RDB$"))
            continue;
        const std::vector<std::string> segments = index_segments(verb, index, kDdlColumnStepFailed);
        // One matching segment is enough, whatever its position and however many columns the index
        // has.
        if (std::find(segments.begin(), segments.end(), column) != segments.end())
            DYN_raise_error(false, kDdlColumnInIndex, {text_arg(column), text_arg(relation), text_arg(index)});
    }
}

}  // namespace

// ---- shared by the delete verbs ----

std::string DYN_read_drop_name(DynCursor& cursor) { return DYN_read_string(cursor, kDynNameSize); }

// Consumes the byte it tests, so it belongs at the very end of a handler and must not be combined
// with DYN_run_nested_verbs.
void DYN_expect_end(DynCursor& cursor) {
    if (DYN_read_byte(cursor) != vtd__dyn_end)
        DYN_unsupported_verb();
}

void DYN_run_nested_verbs(const DdlVerbContext& names) {
    // Peeking leaves the code of the nested verb for DYN_execute_nested to read. An end byte
    // straight away means there is nothing nested.
    while (DYN_peek_byte(*names.cursor) != vtd__dyn_end)
        DYN_execute_nested(names);
    // Takes the end byte off the cursor, which is shared through the pointer, so the enclosing
    // verb continues behind it.
    DYN_read_byte(*names.cursor);
}

// The positions in keys and columns are the numbers used later with set_text, null and text.
// Columns are needed only when the row test has to read something.
CatalogueQuerySpec DYN_erase_by(const char* relation, std::vector<CatalogueFieldRef> keys,
                                std::vector<CatalogueFieldRef> columns) {
    // The true makes the request a row change, which DYN_erase_rows needs in order to answer its
    // rows. The empty lists are the joins and a part that none of the requests here fills.
    return {{relation}, std::move(keys), {}, std::move(columns), {}, true};
}

uint32_t DYN_erase_rows(EngineContext* context, TransactionRecord* transaction, const DdlRequest& request,
                        uint16_t error, const std::function<void(DdlQuery&)>& prepare, const DdlRowTest& erase_if) {
    // Lives outside the step so that the count survives it. Rows that the test keeps are not
    // counted, so zero can mean either no match or no consent.
    uint32_t erased = 0;
    DYN_catalogue_step(error, [&] {
        DdlQuery query(context, transaction, request);
        // Keys have to be bound before the first next.
        prepare(query);
        while (query.next()) {
            // An empty test means erase each row found. A given test runs while the row can still
            // be read, which is how callers save a domain, class or relation name on the way.
            if (!erase_if || erase_if(query)) {
                META_answer_row(query, RowAnswer::erase);
                ++erased;
            } else {
                // Rejected rows are answered too, so each fetched row gets one answer before the
                // next fetch.
                META_answer_row(query, RowAnswer::keep);
            }
        }
    });
    return erased;
}

void DYN_read_rows(EngineContext* context, TransactionRecord* transaction, const DdlRequest& request, uint16_t error,
                   const std::function<void(DdlQuery&)>& prepare, const std::function<void(DdlQuery&)>& take) {
    DYN_catalogue_step(error, [&] {
        DdlQuery query(context, transaction, request);
        prepare(query);
        // There is no early stop: take is called for each row, so callers that want the first
        // match have to ignore the later ones. Unlike the test in DYN_erase_rows, take must not be
        // empty.
        while (query.next())
            take(query);
    });
}

void DYN_refuse_system_object(const char* action, const char* kind, std::string_view name, uint16_t error) {
    // A string_view need not end in a zero byte, so the name is copied before c_str is used.
    const std::string text(name);
    // The name is saved through ERRS_save_cstring because the vector holds words, not strings, and
    // text ends with this function. Action and kind are string literals in the callers and need no
    // saving.
    STATUS_build(ERRS_status_vector(), qel_no_priv,
                 {STATUS_ARG_STRING, STATUS_word(action), STATUS_ARG_STRING, STATUS_word(kind), STATUS_ARG_STRING,
                  STATUS_word(ERRS_save_cstring(text.c_str()))});
    // True is passed where a status vector has just been built as the cause; the plain refusals in
    // this code pass false.
    DYN_raise_error(true, error);
}

bool DYN_is_system_relation(const DdlVerbContext& verb, std::string_view relation) {
    static const DdlRequest relation_kind(
        {{"RDB$RELATIONS"}, {{0, "RDB$RELATION_NAME"}}, {}, {{0, "RDB$RELATION_ID"}, {0, "RDB$SYSTEM_FLAG"}}});
    DdlQuery query(verb.context, verb.transaction, relation_kind);
    query.set_text(0, relation);
    // Either sign is enough: id 31 is system whatever its flag says, and id 32 is system only if
    // its flag is 1. A relation without a row is not system.
    bool system = false;
    while (query.next())
        system = system || (!query.null(0) && query.number(0) < kFirstUserRelationId) ||
                 (!query.null(1) && query.number(1) == kSystemFlagSystem);
    return system;
}

void DYN_refuse_system_relation(const DdlVerbContext& verb, std::string_view relation, uint16_t error) {
    bool system = false;
    // DYN_is_system_relation opens its query without a step of its own, so it is wrapped here to
    // give a failed lookup the caller's message number.
    DYN_catalogue_step(error, [&] { system = DYN_is_system_relation(verb, relation); });
    if (system)
        DYN_refuse_system_object("DELETE", "TABLE", relation, error);
}

void DYN_require_database_owner(const DdlVerbContext& verb, uint16_t error) {
    // Either being SYSDBA or owning the database is enough, and nothing is raised in that case.
    if (DYN_user_is_sysdba(verb.context) || DYN_user_is_owner(verb.context))
        return;
    STATUS_build(ERRS_status_vector(), qel_adm_task_denied);
    DYN_raise_error(true, error);
}

void DYN_require_control(const DdlVerbContext& verb, std::string_view relation, uint16_t error) {
    DYN_catalogue_step(error, [&] {
        // An empty name stands for the database itself; callers pass {} for objects that belong to
        // no table.
        if (relation.empty())
            SECCL_demand_access(verb.context, nullptr, nullptr, nullptr, nullptr, kPrivControl, "DATABASE", "");
        else
            SECCL_demand_relation_access(verb.context, relation, kPrivControl);
    });
}

// ---- erase routines ----

bool DYN_remove_constraint(EngineContext* context, TransactionRecord* transaction, std::string_view constraint,
                           std::string_view relation) {
    // Both keys must match, so a constraint of the same name given with the wrong table is left
    // alone and the answer is false.
    static const DdlRequest row(
        DYN_erase_by("RDB$RELATION_CONSTRAINTS", {{0, "RDB$CONSTRAINT_NAME"}, {0, "RDB$RELATION_NAME"}}));
    return DYN_erase_rows(context, transaction, row, kDdlConstraintEraseFailed, [&](DdlQuery& query) {
               query.set_text(0, constraint);
               query.set_text(1, relation);
           }) != 0;
}

bool DYN_remove_foreign_key(EngineContext* context, TransactionRecord* transaction, std::string_view relation,
                            std::string_view, std::string_view constraint, std::string_view index) {
    // The type and the index are keys as well, so a constraint of this name that is not a foreign
    // key, or that rests on another index, is not erased.
    static const DdlRequest row(DYN_erase_by(
        "RDB$RELATION_CONSTRAINTS",
        {{0, "RDB$CONSTRAINT_NAME"}, {0, "RDB$RELATION_NAME"}, {0, "RDB$INDEX_NAME"}, {0, "RDB$CONSTRAINT_TYPE"}}));
    return DYN_erase_rows(context, transaction, row, kDdlColumnStepFailed, [&](DdlQuery& query) {
               query.set_text(0, constraint);
               query.set_text(1, relation);
               query.set_text(2, index);
               query.set_text(3, "FOREIGN KEY");
           }) != 0;
}

bool DYN_remove_dimensions(EngineContext* context, TransactionRecord* transaction, std::string_view domain) {
    static const DdlRequest rows(DYN_erase_by("RDB$FIELD_DIMENSIONS", {{0, "RDB$FIELD_NAME"}}));
    // False is normal for a domain that is not an array, and the callers do not treat it as an
    // error.
    return DYN_erase_rows(context, transaction, rows, kDdlDimensionsEraseFailed,
                          [&](DdlQuery& query) { query.set_text(0, domain); }) != 0;
}

bool DYN_remove_index_segments(EngineContext* context, TransactionRecord* transaction, std::string_view index) {
    static const DdlRequest rows(DYN_erase_by("RDB$INDEX_SEGMENTS", {{0, "RDB$INDEX_NAME"}}));
    // What false means is up to the caller: DYN_drop_index raises message 50, while the table's
    // drop carries on.
    return DYN_erase_rows(context, transaction, rows, kDdlSegmentsEraseFailed,
                          [&](DdlQuery& query) { query.set_text(0, index); }) != 0;
}

bool DYN_remove_security_class(EngineContext* context, TransactionRecord* transaction,
                               std::string_view security_class) {
    // The name may come with trailing blanks, so it is trimmed before it is used for the lookup
    // and as a key.
    const std::string name(ENG_trim_blanks(security_class));
    const SystemRowServices services = SYSROW_installed();
    // Starts as in use, and a missing security_class_in_use service also counts as in use. When
    // there is no way to tell, the class is kept.
    bool named = true;
    DYN_catalogue_step(kDdlSecurityClassFailed, [&] {
        named = !services.security_class_in_use || services.security_class_in_use(context, transaction, name.c_str());
    });
    if (named)
        return false;
    static const DdlRequest row(DYN_erase_by("RDB$SECURITY_CLASSES", {{0, "RDB$SECURITY_CLASS"}}));
    return DYN_erase_rows(context, transaction, row, kDdlSecurityClassFailed,
                          [&](DdlQuery& query) { query.set_text(0, name); }) != 0;
}

bool DYN_remove_generated_domain(EngineContext* context, TransactionRecord* transaction, std::string_view domain) {
    // Names without the "RDB$" prefix are taken as the user's own domains and kept, even when no
    // column uses them.
    if (!starts_with(domain, "RDB$"))
        return false;
    static const DdlRequest users({{"RDB$RELATION_FIELDS"}, {{0, "RDB$FIELD_SOURCE"}}, {}, {{0, "RDB$RELATION_NAME"}}});
    bool used = false;
    DYN_read_rows(
        context, transaction, users, kDdlColumnStepFailed, [&](DdlQuery& query) { query.set_text(0, domain); },
        [&](DdlQuery&) { used = true; });
    // The column being dropped must already be erased when this runs, or it would count as a user
    // and its domain would stay.
    if (used)
        return false;
    static const DdlRequest row(DYN_erase_by(
        "RDB$FIELDS", {{0, "RDB$FIELD_NAME"}},
        {{0, "RDB$VALIDATION_SOURCE"}, {0, "RDB$NULL_FLAG"}, {0, "RDB$DEFAULT_SOURCE"}, {0, "RDB$SYSTEM_FLAG"}}));
    // Used for the lookup below and again as the row test of the erase, so both requests must list
    // the same four columns in the same order. A domain with a validation source, a default source
    // or a null flag of 1 is kept; one with nulls in all four columns goes.
    const auto generated = [](DdlQuery& query) {
        return query.null(0) && (query.null(1) || query.number(1) == 0) && query.null(2) &&
               (query.null(3) || query.number(3) != kSystemFlagSystem);
    };
    // The dimensions go first, and only when the domain itself will.
    bool is_generated = false;
    static const DdlRequest look(
        {{"RDB$FIELDS"},
         {{0, "RDB$FIELD_NAME"}},
         {},
         {{0, "RDB$VALIDATION_SOURCE"}, {0, "RDB$NULL_FLAG"}, {0, "RDB$DEFAULT_SOURCE"}, {0, "RDB$SYSTEM_FLAG"}}});
    DYN_read_rows(
        context, transaction, look, kDdlColumnStepFailed, [&](DdlQuery& query) { query.set_text(0, domain); },
        [&](DdlQuery& query) { is_generated |= generated(query); });
    // Also reached when the domain has no row, since is_generated then stays false.
    if (!is_generated)
        return false;
    DYN_remove_dimensions(context, transaction, domain);
    return DYN_erase_rows(
               context, transaction, row, kDdlColumnStepFailed, [&](DdlQuery& query) { query.set_text(0, domain); },
               generated) != 0;
}

// ---- the verbs ----

void DYN_drop_relation(const DdlVerbContext& verb, uint8_t) {
    // The name follows the verb byte directly, with no clause code, unless an enclosing verb
    // already supplied it.
    const std::string relation = verb.relation.empty() ? DYN_read_drop_name(*verb.cursor) : std::string(verb.relation);
    // Stands before the first erase, so a catalogue table is refused while its rows are still
    // whole.
    DYN_refuse_system_relation(verb, relation, kDdlRelationEraseFailed);

    // Keys go before indices and columns because they depend on both.
    drop_key_constraints(verb, relation);
    drop_table_indices(verb, relation);
    drop_trigger_messages_of(verb, relation);
    // What is left of the constraints (NOT NULL, CHECK) goes before the
    // columns: a CHECK over several columns refuses the drop of each.
    static const DdlRequest constraints(DYN_erase_by("RDB$RELATION_CONSTRAINTS", {{0, "RDB$RELATION_NAME"}}));
    DYN_erase_rows(verb.context, verb.transaction, constraints, kDdlTableStepFailed,
                   [&](DdlQuery& query) { query.set_text(0, relation); });
    drop_table_columns(verb, relation);
    // The key is the view's name, so this clears the base relations of a view being dropped and
    // finds nothing for a plain table.
    static const DdlRequest view_relations(DYN_erase_by("RDB$VIEW_RELATIONS", {{0, "RDB$VIEW_NAME"}}));
    DYN_erase_rows(verb.context, verb.transaction, view_relations, kDdlViewRelationsFailed,
                   [&](DdlQuery& query) { query.set_text(0, relation); });
    // A table that does not exist is noticed only here; the steps above find no rows for it and
    // raise nothing.
    if (!drop_relation_row(verb, relation))
        DYN_raise_error(false, kDdlRelationMissing);

    // The triggers and the privileges on the table.
    static const DdlRequest triggers(DYN_erase_by("RDB$TRIGGERS", {{0, "RDB$RELATION_NAME"}}));
    DYN_erase_rows(verb.context, verb.transaction, triggers, kDdlTriggersFailed,
                   [&](DdlQuery& query) { query.set_text(0, relation); });
    static const DdlRequest privileges(
        DYN_erase_by("RDB$USER_PRIVILEGES", {{0, "RDB$RELATION_NAME"}, {0, "RDB$OBJECT_TYPE"}}));
    DYN_erase_rows(verb.context, verb.transaction, privileges, kDdlTableStepFailed, [&](DdlQuery& query) {
        query.set_text(0, relation);
        // Type 0 selects the privileges on a relation, so those on a procedure or role of the same
        // name are kept.
        query.set_number(1, 0);
    });

    // A copy of the verb with the relation filled in, so nested verbs find the name even when it
    // was read from the cursor.
    DdlVerbContext names = verb;
    names.relation = relation;
    DYN_run_nested_verbs(names);
}

void DYN_drop_domain(const DdlVerbContext& verb, uint8_t) {
    const std::string domain = DYN_read_drop_name(*verb.cursor);
    refuse_system_domain(verb, domain, kDdlDomainEraseFailed);
    static const DdlRequest users(
        {{"RDB$RELATION_FIELDS"}, {{0, "RDB$FIELD_SOURCE"}}, {}, {{0, "RDB$RELATION_NAME"}, {0, "RDB$FIELD_NAME"}}});
    // Holds the first column found, as table and column name, because message 43 reports one user
    // of the domain.
    std::optional<std::pair<std::string, std::string>> user;
    DYN_read_rows(
        verb.context, verb.transaction, users, kDdlDomainUsersFailed,
        [&](DdlQuery& query) { query.set_text(0, domain); },
        [&](DdlQuery& query) {
            if (!user)
                user.emplace(query.text(0), query.text(1));
        });
    if (user)
        DYN_raise_error(false, kDdlDomainInUse, {text_arg(domain), text_arg(user->first), text_arg(user->second)});

    // Runs after the usage test, so a domain still in use keeps its dimensions.
    DYN_remove_dimensions(verb.context, verb.transaction, domain);
    static const DdlRequest row(DYN_erase_by("RDB$FIELDS", {{0, "RDB$FIELD_NAME"}}));
    if (!DYN_erase_rows(verb.context, verb.transaction, row, kDdlDomainEraseFailed,
                        [&](DdlQuery& query) { query.set_text(0, domain); }))
        DYN_raise_error(false, kDdlDomainMissing);

    DdlVerbContext names = verb;
    // The field name of the context carries the domain's name for nested verbs.
    names.field = domain;
    DYN_run_nested_verbs(names);
}

void DYN_drop_column(const DdlVerbContext& verb, uint8_t) {
    // The column's name comes first in the verb and the relation clause second, so these two reads
    // cannot be swapped.
    const std::string column = DYN_read_drop_name(*verb.cursor);
    const std::string relation = relation_operand(verb, kDdlColumnWithoutRelation);
    DYN_refuse_system_relation(verb, relation, kDdlColumnStepFailed);

    static const DdlRequest source({{"RDB$RELATION_FIELDS"},
                                    {{0, "RDB$RELATION_NAME"}, {0, "RDB$FIELD_NAME"}},
                                    {},
                                    {{0, "RDB$FIELD_SOURCE"}, {0, "RDB$SYSTEM_FLAG"}}});
    // Stays empty when the column has no row. That case is not reported here but by the erase
    // further down, with message 55.
    std::string domain;
    bool system = false;
    DYN_read_rows(
        verb.context, verb.transaction, source, kDdlColumnStepFailed,
        [&](DdlQuery& query) {
            query.set_text(0, relation);
            query.set_text(1, column);
        },
        [&](DdlQuery& query) {
            domain = query.null(0) ? std::string() : query.text(0);
            system |= !query.null(1) && query.number(1) == kSystemFlagSystem;
        });
    if (system)
        DYN_refuse_system_object("DELETE", "COLUMN", column, kDdlColumnStepFailed);

    // The view test comes first because it only reads, while the next step may already erase a
    // foreign key.
    refuse_view_users(verb, relation, column, domain);
    drop_column_foreign_keys(verb, relation, column);
    refuse_named_indices(verb, relation, column);

    static const DdlRequest row(DYN_erase_by("RDB$RELATION_FIELDS", {{0, "RDB$RELATION_NAME"}, {0, "RDB$FIELD_NAME"}},
                                             {{0, "RDB$FIELD_SOURCE"}}));
    // Read again from the erased row, so that the later steps use the value that was really stored
    // there.
    std::string erased_domain;
    const uint32_t erased = DYN_erase_rows(
        verb.context, verb.transaction, row, kDdlColumnStepFailed,
        [&](DdlQuery& query) {
            query.set_text(0, relation);
            query.set_text(1, column);
        },
        [&](DdlQuery& query) {
            if (!query.null(0))
                erased_domain = query.text(0);
            return true;
        });
    if (!erased)
        DYN_raise_error(false, kDdlColumnMissing);
    // Runs after the erase, since the domain's usage test would otherwise find this very column.
    if (!erased_domain.empty())
        DYN_remove_generated_domain(verb.context, verb.transaction, erased_domain);

    DdlVerbContext names = verb;
    names.relation = relation;
    // The field passed on is the column's domain, not the column's name, in line with
    // DYN_drop_domain.
    names.field = erased_domain;
    DYN_run_nested_verbs(names);
}

void DYN_drop_index(const DdlVerbContext& verb, uint8_t) {
    const std::string index = DYN_read_drop_name(*verb.cursor);
    static const DdlRequest look(
        {{"RDB$INDICES"}, {{0, "RDB$INDEX_NAME"}}, {}, {{0, "RDB$RELATION_NAME"}, {0, "RDB$SYSTEM_FLAG"}}});
    bool system = false;
    // Remains empty for an unknown index, which skips the table check and ends in message 48
    // below.
    std::optional<std::string> owner;
    DYN_read_rows(
        verb.context, verb.transaction, look, kDdlIndexEraseFailed, [&](DdlQuery& query) { query.set_text(0, index); },
        [&](DdlQuery& query) {
            system |= !query.null(1) && query.number(1) == kSystemFlagSystem;
            if (!query.null(0))
                owner = query.text(0);
        });
    if (system)
        DYN_refuse_system_object("DELETE", "INDEX", index, kDdlIndexEraseFailed);
    // An index that is not flagged itself is still refused when it stands on a catalogue table.
    if (owner)
        DYN_refuse_system_relation(verb, *owner, kDdlIndexEraseFailed);

    static const DdlRequest row(DYN_erase_by("RDB$INDICES", {{0, "RDB$INDEX_NAME"}}, {{0, "RDB$RELATION_NAME"}}));
    // Saved from the erased row to give nested verbs the table's name.
    std::string relation;
    if (!DYN_erase_rows(
            verb.context, verb.transaction, row, kDdlIndexEraseFailed,
            [&](DdlQuery& query) { query.set_text(0, index); },
            [&](DdlQuery& query) {
                relation = query.null(0) ? std::string() : query.text(0);
                return true;
            }))
        DYN_raise_error(false, kDdlIndexMissing);
    // An index is expected to have at least one segment, so finding none is message 50 and not a
    // silent success.
    if (!DYN_remove_index_segments(verb.context, verb.transaction, index))
        DYN_raise_error(false, kDdlSegmentsMissing);

    DdlVerbContext names = verb;
    names.relation = relation;
    DYN_run_nested_verbs(names);
}

void DYN_drop_dimensions(const DdlVerbContext& verb, uint8_t) {
    const std::string domain = DYN_read_drop_name(*verb.cursor);
    refuse_system_domain(verb, domain, kDdlDimensionsEraseFailed);
    // The check is on the database because a domain belongs to no table.
    DYN_require_control(verb, {}, kDdlDimensionsEraseFailed);
    // The result is ignored, so deleting the dimensions of a domain that has none succeeds.
    DYN_remove_dimensions(verb.context, verb.transaction, domain);

    DdlVerbContext names = verb;
    names.field = domain;
    DYN_run_nested_verbs(names);
}

void DYN_drop_constraint(const DdlVerbContext& verb, uint8_t) {
    const std::string constraint = DYN_read_drop_name(*verb.cursor);
    // Read after the constraint's name, or taken from the enclosing verb, and needed for both
    // checks below as well as for the erase.
    const std::string relation = relation_operand(verb, kDdlConstraintWithoutRelation);
    DYN_refuse_system_relation(verb, relation, kDdlConstraintEraseFailed);
    DYN_require_control(verb, relation, kDdlConstraintEraseFailed);
    // False covers an unknown constraint as well as one that belongs to another table; both give
    // message 130 with the constraint's name.
    if (!DYN_remove_constraint(verb.context, verb.transaction, constraint, relation))
        DYN_raise_error(false, kDdlConstraintMissing, {text_arg(constraint)});
}

}  // namespace Kolvane
