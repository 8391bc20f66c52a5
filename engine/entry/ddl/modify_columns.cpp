// modify_columns.cpp: the verb that changes a column's attributes, name and
// position, and the index rewrites, moves and use checks of a column.
#include "engine/entry/ddl/modify_columns.h"

#include <algorithm>
#include <vector>

#include "common/errors/message_format.h"
#include "engine/entry/ddl/ddl_requests.h"
#include "engine/entry/ddl/delete_verbs.h"
#include "engine/entry/ddl/modify_verbs.h"
#include "engine/requests/catalogue/catalogue_dependencies.h"

namespace Kolvane {

namespace {

// Changes one column of a relation in the system tables from a stream of DDL clauses.
// DYN_alter_column gathers the clauses into one pending row change, runs clauses it does not know
// as nested verbs, and checks the column and a possible new name before it writes. The order of
// writes matters: the column row first, then its index segments, then the positions, which look
// the column up by the name it has by then. Index trees are not touched here; an index row written
// back leaves the rebuild to commit. The domain and type verbs use some of the same functions.
constexpr uint16_t kDdlColumnExists = 205;
constexpr uint16_t kDdlColumnInUse = 206;

}  // namespace

std::optional<DynColumnFacts> DYN_read_column(const DdlVerbContext& verb, std::string_view relation,
                                              std::string_view column) {
    // The number in front of a column is the index of its table in the first list. The second list
    // holds the search keys that set_text fills in that order, the third the joins, and the last
    // the columns that null, text and number address from 0.
    static const DdlRequest column_row({{"RDB$RELATION_FIELDS"},
                                        {{0, "RDB$RELATION_NAME"}, {0, "RDB$FIELD_NAME"}},
                                        {},
                                        {{0, "RDB$FIELD_SOURCE"}, {0, "RDB$FIELD_POSITION"}, {0, "RDB$SYSTEM_FLAG"}}});
    std::optional<DynColumnFacts> facts;
    DdlQuery query(verb.context, verb.transaction, column_row);
    query.set_text(0, relation);
    query.set_text(1, column);
    while (query.next()) {
        DynColumnFacts found;
        found.source = query.null(0) ? std::string() : query.text(0);
        // A null position stays nullopt, so callers can tell a column without a position from one
        // at position 0.
        if (!query.null(1))
            found.position = query.number(1);
        found.system = !query.null(2) && query.number(2) == 1;
        facts = found;
    }
    return facts;
}

// The column of relation, refused when it or its relation is a system
// object; not found: DDL message 96.
DynColumnFacts DYN_find_user_column(const DdlVerbContext& verb, std::string_view relation, std::string_view column) {
    std::optional<DynColumnFacts> facts;
    bool system_relation = false;
    DYN_catalogue_step(kDdlModifyColumnFailed, [&] {
        facts = DYN_read_column(verb, relation, column);
        // The relation is looked up only when the column exists, so a true system_relation implies
        // that facts is set.
        system_relation = facts && DYN_is_system_relation(verb, relation);
    });
    // This relies on DYN_raise_error not returning, because the lines below dereference facts.
    if (!facts) {
        const std::string name(column);
        DYN_raise_error(false, kDdlColumnNotFound, {MSG_text(name.c_str())});
    }
    if (facts->system || system_relation)
        DYN_refuse_system_object("ALTER", "COLUMN", column, kDdlModifyColumnFailed);
    return *facts;
}

// ---- indices, positions and uses of a column ----

void DYN_rebuild_column_indices(const DdlVerbContext& verb, std::string_view relation, std::string_view column,
                                std::string_view new_name) {
    static const DdlRequest indices_on_column({{"RDB$INDICES", "RDB$INDEX_SEGMENTS"},
                                               {{0, "RDB$RELATION_NAME"}, {1, "RDB$FIELD_NAME"}},
                                               {{{1, "RDB$INDEX_NAME"}, {0, "RDB$INDEX_NAME"}}},
                                               {{0, "RDB$INDEX_NAME"}}});
    // The names are gathered before anything is written, because a rename changes RDB$FIELD_NAME
    // in the segments, one of the columns this query searches by.
    std::vector<std::string> indices;
    {
        DdlQuery query(verb.context, verb.transaction, indices_on_column);
        query.set_text(0, relation);
        query.set_text(1, column);
        while (query.next())
            indices.push_back(query.text(0));
    }
    for (const std::string& index : indices) {
        if (new_name != column)
            DynRowChange("RDB$INDEX_SEGMENTS")
                .key("RDB$INDEX_NAME", index)
                .key("RDB$FIELD_NAME", std::string(column))
                .set("RDB$FIELD_NAME", std::string(new_name))
                .run(verb);
        // The row written back unchanged makes commit rebuild the index.
        DynRowChange("RDB$INDICES").key("RDB$INDEX_NAME", index).set("RDB$INDEX_NAME", index).run(verb);
    }
}

// Shifts the positions first, then sorts by them and writes each column's rank. With A 0, B 1, C
// 2, D 3 and D moved to 1, the range is 1 to 3: B goes to 2, C to 3 and D to 1. The order A, D, B,
// C is then numbered from 0, and the rows of D, B and C are written while A keeps its own.
void DYN_move_column(const DdlVerbContext& verb, std::string_view relation, std::string_view column,
                     int32_t new_position, int32_t old_position) {
    static const DdlRequest positions(
        {{"RDB$RELATION_FIELDS"}, {{0, "RDB$RELATION_NAME"}}, {}, {{0, "RDB$FIELD_NAME"}, {0, "RDB$FIELD_POSITION"}}});
    struct Placed {
        std::string name;
        std::optional<int32_t> position;
        std::optional<int32_t> moved;
    };
    std::vector<Placed> columns;
    // Starting at -1 gives the moved column position 0 when no column of the relation has a
    // position.
    int32_t highest = -1;
    {
        DdlQuery query(verb.context, verb.transaction, positions);
        query.set_text(0, relation);
        while (query.next()) {
            Placed placed{query.text(0), std::nullopt, std::nullopt};
            if (!query.null(1)) {
                placed.position = query.number(1);
                highest = std::max(highest, *placed.position);
            }
            columns.push_back(placed);
        }
    }
    // A column that had no position starts after the others.
    const std::vector<Placed> stored = columns;
    for (Placed& placed : columns)
        if (placed.name == column && !placed.position) {
            // The parameter old_position is replaced too, so that the range below starts at this
            // place and not at the caller's value. With a highest position of 3 the column starts
            // at 4, and a move to 1 shifts the columns at 1 to 3 up by one.
            placed.position = old_position = ++highest;
            break;
        }
    const int32_t low = std::min(old_position, new_position);
    const int32_t high = std::max(old_position, new_position);
    for (Placed& placed : columns) {
        placed.moved = placed.position;
        if (!placed.position || *placed.position < low || *placed.position > high)
            continue;
        // The clamp keeps the column next to the others: A moved from 0 to 9 with a highest
        // position of 3 gets 3, while the columns at 1 to 3 step down to 0 to 2.
        if (placed.name == column)
            placed.moved = std::min(new_position, highest);
        else
            placed.moved = *placed.position + (new_position < old_position ? 1 : -1);
    }
    // Nothing has been written up to here, so a relation without the column keeps its numbering.
    if (std::none_of(columns.begin(), columns.end(), [&](const Placed& placed) { return placed.name == column; }))
        return;
    // Columns without a position go last, in the order they came.
    for (size_t i = 0; i < columns.size(); ++i)
        columns[i].position = stored[i].position;
    // Two columns without a moved position compare as equal, which a valid ordering needs, and the
    // stable sort keeps equal ones in the order read.
    std::stable_sort(columns.begin(), columns.end(), [](const Placed& a, const Placed& b) {
        if (!a.moved || !b.moved)
            return a.moved.has_value() && !b.moved.has_value();
        return *a.moved < *b.moved;
    });
    for (size_t i = 0; i < columns.size(); ++i) {
        const auto position = static_cast<int32_t>(i);
        // This compares with the stored position restored above, so a column that had none differs
        // from any number and is written.
        if (columns[i].position == position)
            continue;
        DynRowChange("RDB$RELATION_FIELDS")
            .key("RDB$RELATION_NAME", std::string(relation))
            .key("RDB$FIELD_NAME", columns[i].name)
            .set("RDB$FIELD_POSITION", position)
            .run(verb);
    }
}

// A view column counts when its RDB$BASE_FIELD is the column, its view context stands for the
// relation, and its RDB$FIELD_SOURCE is the base column's own domain. A view column with another
// domain does not block the rename. If the column itself has no row, nothing matches and the check
// passes.
void DYN_check_view_column_use(const DdlVerbContext& verb, std::string_view relation, std::string_view column) {
    static const DdlRequest view_columns(
        {{"RDB$VIEW_RELATIONS", "RDB$RELATION_FIELDS"},
         {{0, "RDB$RELATION_NAME"}, {1, "RDB$BASE_FIELD"}},
         {{{1, "RDB$RELATION_NAME"}, {0, "RDB$VIEW_NAME"}}, {{1, "RDB$VIEW_CONTEXT"}, {0, "RDB$VIEW_CONTEXT"}}},
         {{0, "RDB$VIEW_NAME"}, {1, "RDB$FIELD_SOURCE"}}});
    const std::optional<DynColumnFacts> facts = DYN_read_column(verb, relation, column);
    std::string view;
    {
        DdlQuery query(verb.context, verb.transaction, view_columns);
        query.set_text(0, relation);
        query.set_text(1, column);
        while (query.next())
            if (view.empty() && facts && !query.null(1) && query.text(1) == facts->source)
                view = query.text(0);
    }
    if (view.empty())
        return;
    // A string_view need not end in a null byte, which the C strings for the message do, so copies
    // are made that live until the error is raised.
    const std::string names[] = {std::string(column), std::string(relation)};
    DYN_raise_error(false, kDdlColumnInUse,
                    {MSG_text(names[0].c_str()), MSG_text(names[1].c_str()), MSG_text(view.c_str())});
}

void DYN_check_column_dependencies(const DdlVerbContext& verb, std::string_view relation, std::string_view column) {
    const std::vector<DependentObject> dependents =
        META_dependents(verb.context, relation, DependencyType::relation, column);
    if (dependents.empty())
        return;
    const std::string names[] = {std::string(column), std::string(relation)};
    DYN_raise_error(
        false, kDdlColumnInUse,
        {MSG_text(names[0].c_str()), MSG_text(names[1].c_str()), MSG_text(dependents.front().name.c_str())});
}

// ---- columns ----

namespace {

struct ColumnVerbState {
    std::string relation;
    std::string new_name;
    std::optional<int32_t> position;
    DynRowChange row{"RDB$RELATION_FIELDS"};
};

bool read_column_clause(const DdlVerbContext& verb, uint8_t code, ColumnVerbState& state) {
    DynCursor& cursor = *verb.cursor;
    if (DYN_read_presentation_change(verb, code, state.row))
        return true;
    switch (code) {
    case vtd__dyn_rel_name:
        state.relation = DYN_read_trimmed_name(cursor);
        return true;
    case vtd__dyn_security_class:
        state.row.set("RDB$SECURITY_CLASS", DYN_value_or_missing(DYN_read_trimmed_name(cursor)));
        return true;
    case vtd__dyn_system_flag:
        state.row.set("RDB$SYSTEM_FLAG", DYN_read_signed(cursor));
        return true;
    case vtd__dyn_fld_position:
        state.position = DYN_read_signed(cursor);
        return true;
    case vtd__dyn_rename_fld:
        state.new_name = DYN_read_trimmed_name(cursor);
        // An empty name is refused here because DYN_alter_column reads an empty new_name as no
        // rename and would drop the request silently.
        if (state.new_name.empty())
            DYN_raise_error(false, kDdlEmptyName);
        return true;
    default:
        return false;
    }
}

}  // namespace

void DYN_alter_column(const DdlVerbContext& verb, uint8_t) {
    DynCursor& cursor = *verb.cursor;
    const std::string name = DYN_read_trimmed_name(cursor);
    ColumnVerbState state;
    state.relation = std::string(verb.relation);
    DdlVerbContext nested = verb;
    nested.field = name;
    for (uint8_t clause; (clause = DYN_read_byte(cursor)) != vtd__dyn_end;) {
        if (read_column_clause(verb, clause, state))
            continue;
        // A nested verb gets the relation known so far, so a vtd__dyn_rel_name clause counts only
        // for nested verbs that come after it.
        nested.relation = state.relation;
        DYN_run_nested_here(nested);
    }
    // The lookup waits for the end of the clauses, since one of them may name another relation.
    // Its position is the one from before the row change and serves as the start of the move.
    const DynColumnFacts facts = DYN_find_user_column(verb, state.relation, name);
    state.row.key("RDB$RELATION_NAME", state.relation).key("RDB$FIELD_NAME", name);
    std::string current = name;
    // Giving the column its present name is no rename; without this test DYN_read_column would
    // find the column itself and the verb would fail with kDdlColumnExists.
    if (!state.new_name.empty() && state.new_name != name) {
        DYN_check_view_column_use(verb, state.relation, name);
        DYN_check_column_dependencies(verb, state.relation, name);
        std::optional<DynColumnFacts> other;
        DYN_catalogue_step(kDdlModifyColumnFailed,
                           [&] { other = DYN_read_column(verb, state.relation, state.new_name); });
        if (other)
            DYN_raise_error(
                false, kDdlColumnExists,
                {MSG_text(name.c_str()), MSG_text(state.new_name.c_str()), MSG_text(state.relation.c_str())});
        state.row.set("RDB$FIELD_NAME", state.new_name);
        current = state.new_name;
    }
    DYN_catalogue_step(kDdlModifyColumnFailed, [&] {
        state.row.run(verb);
        if (current != name)
            DYN_rebuild_column_indices(verb, state.relation, name, current);
        // Two optionals are compared, so a column stored without a position is moved whatever
        // position is asked for. The move gets current because the row was renamed just above, and
        // a search for the old name would return without moving anything.
        if (state.position && state.position != facts.position)
            DYN_move_column(verb, state.relation, current, *state.position, facts.position.value_or(-1));
    });
}

}  // namespace Kolvane
