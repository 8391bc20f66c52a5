// field_tasks.cpp: the drop tasks of columns, domains, exceptions,
// generators and functions, the security-class refresh, and the check of
// dependents that the transaction does not drop as well.
#include "engine/entry/ddl/field_tasks.h"

#include "engine/entry/context/entry_utilities.h"
#include "engine/entry/ddl/ddl_requests.h"
#include "engine/entry/security/security_classes.h"
#include "engine/requests/metadata/metadata_cache.h"
#include "engine/shared/base/engine_errors.h"
#include "engine/shared/objects/metadata_records.h"

namespace Kolvane {

namespace {

// Copies the text for the status vector, which is given a bare pointer. The views passed here
// carry a length and point at storage this code does not keep, so handing over text.data() itself
// would tie the error to the caller's buffer.
const char* saved(std::string_view text) { return ERRS_save_string(text.data(), text.size()); }

// The work type that drops a dependent of the type.
int32_t dropping_work(DependencyType type, uint16_t id) {
    switch (type) {
    case DependencyType::view:
        return WORK_DELETE_RELATION;
    case DependencyType::trigger:
        return WORK_DELETE_TRIGGER;
    case DependencyType::computed_field:
        // The id separates the two things a computed_field dependent can be: with a relation id it
        // is a column of that relation, with 0 it is a domain known by name alone. So PRICE with
        // id 130 looks for WORK_DELETE_COLUMN, and a domain name with id 0 looks for
        // WORK_DELETE_FIELD_SOURCE.
        return id ? WORK_DELETE_COLUMN : WORK_DELETE_FIELD_SOURCE;
    case DependencyType::procedure:
        return WORK_DELETE_PROCEDURE;
    case DependencyType::expression_index:
        return WORK_DELETE_INDEX;
    default:
        return static_cast<int32_t>(type);
    }
}

// Names must match to the last character, so trailing blanks have to be cut before the call. An id
// of 0 matches an item of any id.
bool work_listed(const TransactionRecord* transaction, int32_t type, std::string_view name, uint16_t id) {
    for (const DeferredWork* item = transaction->deferred_work; item; item = item->next)
        if (item->type == type && item->name_view() == name && (!id || item->id == id))
            return true;
    return false;
}

// Columns whose RDB$FIELD_SOURCE is the given domain, joined to their relation's row for its id.
// Results are read by position: 0 is the column name, 1 the relation id.
const DdlRequest& domain_columns() {
    static const DdlRequest request({{"RDB$RELATION_FIELDS", "RDB$RELATIONS"},
                                     {{0, "RDB$FIELD_SOURCE"}},
                                     {{{1, "RDB$RELATION_NAME"}, {0, "RDB$RELATION_NAME"}}},
                                     {{0, "RDB$FIELD_NAME"}, {1, "RDB$RELATION_ID"}}});
    return request;
}

const DdlRequest& relation_name_by_id() {
    static const DdlRequest request({{"RDB$RELATIONS"}, {{0, "RDB$RELATION_ID"}}, {}, {{0, "RDB$RELATION_NAME"}}});
    return request;
}

// From the rows that name a table as a view's source to that view's own columns. The join on
// RDB$VIEW_CONTEXT as well as the view name keeps apart the columns a view takes from its
// different sources.
const DdlRequest& view_columns_of() {
    static const DdlRequest request(
        {{"RDB$VIEW_RELATIONS", "RDB$RELATION_FIELDS"},
         {{0, "RDB$RELATION_NAME"}},
         {{{1, "RDB$RELATION_NAME"}, {0, "RDB$VIEW_NAME"}}, {{1, "RDB$VIEW_CONTEXT"}, {0, "RDB$VIEW_CONTEXT"}}},
         {{0, "RDB$VIEW_NAME"}, {1, "RDB$BASE_FIELD"}}});
    return request;
}

const DdlRequest& columns_of() {
    static const DdlRequest request({{"RDB$RELATION_FIELDS"}, {{0, "RDB$RELATION_NAME"}}, {}, {{0, "RDB$FIELD_NAME"}}});
    return request;
}

const DdlRequest& computed_domain() {
    static const DdlRequest request({{"RDB$FIELDS"}, {{0, "RDB$FIELD_NAME"}}, {}, {{0, "RDB$COMPUTED_BLR"}}});
    return request;
}

const DdlRequest& database_class() {
    static const DdlRequest request({{"RDB$DATABASE"}, {}, {}, {{0, "RDB$SECURITY_CLASS"}}});
    return request;
}

// The count goes into the message as the number of dependents. Callers continue without a return
// after this call, so it must not come back.
[[noreturn]] void refuse_column(std::string_view column, int32_t count) {
    ERRS_post_error(qel_no_meta_update,
                    {STATUS_ARG_CODE, qel_no_delete, STATUS_ARG_CODE, qel_field_name, STATUS_ARG_STRING,
                     STATUS_word(saved(column)), STATUS_ARG_CODE, qel_dependency, STATUS_ARG_NUMBER, count});
}

// Columns on the domain that the transaction keeps.
int32_t kept_domain_columns(EngineContext* context, TransactionRecord* transaction, std::string_view domain,
                            bool first_only) {
    struct Column {
        std::string name;
        uint16_t relation_id;
    };
    std::vector<Column> columns;
    {
        // The rows are gathered and the query closed before any column is judged, because
        // DDL_is_being_deleted can open this same request again for a column whose relation id is
        // 0.
        DdlQuery query(context, transaction, domain_columns());
        query.set_text(0, domain);
        while (query.next())
            columns.push_back({query.text(0), query.null(1) ? uint16_t{0} : static_cast<uint16_t>(query.number(1))});
    }
    int32_t kept = 0;
    for (const Column& column : columns) {
        // A column is matched by name and relation id together. If the domain serves column A of
        // relation 130 and column B of relation 131 and the work list drops just A, the result is
        // 1.
        if (DDL_is_being_deleted(context, transaction, column.name, DependencyType::computed_field, column.relation_id))
            continue;
        ++kept;
        // One kept column is enough for a caller that merely asks whether the domain stays in use;
        // the full count is needed for the error message.
        if (first_only)
            break;
    }
    return kept;
}

bool relation_name(EngineContext* context, TransactionRecord* transaction, uint16_t id, std::string* name) {
    DdlQuery query(context, transaction, relation_name_by_id());
    query.set_number(0, id);
    bool found = false;
    // Keeps the name of the first row and reads the query on to its end. *name is left untouched
    // when there is no row.
    while (query.next())
        if (!found) {
            found = true;
            *name = query.text(0);
        }
    return found;
}

void check_column_drop(EngineContext* context, DeferredWork* item, TransactionRecord* transaction) {
    const std::string_view column = item->name_view();
    std::string relation;
    // The RDB$RELATIONS row may be absent. The view check and the last-column check need the
    // table's name from that row and are skipped without it; the dependency check can still run on
    // the cached relation.
    const bool row_exists = relation_name(context, transaction, item->id, &relation);
    if (row_exists) {
        int32_t views = 0;
        std::vector<std::string> users;
        {
            DdlQuery query(context, transaction, view_columns_of());
            query.set_text(0, relation);
            // One entry is added per view column based on this column, so a view that shows it
            // twice is listed twice and adds 2 to the reported count.
            while (query.next())
                if (!query.null(1) && query.text(1) == column)
                    users.push_back(query.text(0));
        }
        for (const std::string& view : users)
            if (!DDL_is_being_deleted(context, transaction, view, DependencyType::view, 0))
                ++views;
        if (views)
            refuse_column(column, views);
    }
    if (RelationBlock* block = META_find_relation_by_id(context, item->id, false)) {
        // The cached block supplies the name when the catalogue row is gone, since dependencies
        // are looked up by relation name and not by id.
        const std::string name = row_exists ? relation : std::string(block->name, block->name_length);
        DDL_refuse_if_depended_on(context, transaction, name, column, DependencyType::relation);
    }
    if (row_exists) {
        DdlQuery query(context, transaction, columns_of());
        query.set_text(0, relation);
        // Asks whether the table has a column row of any name. The test therefore relies on the
        // dropped column's own row having been erased already; a row still visible here would
        // count as a column left.
        const bool any_left = query.next();
        // Reads the remaining rows without using them, so the query is at its end before an error
        // may be posted.
        while (query.next()) {
        }
        if (!any_left)
            ERRS_post_error(qel_no_meta_update, {STATUS_ARG_CODE, qel_del_last_field});
    }
}

void forget_column(EngineContext* context, DeferredWork* item) {
    RelationBlock* relation = META_find_relation_by_id(context, item->id, false);
    if (!relation || !relation->fields)
        return;
    for (uint16_t slot = 0; slot < relation->field_count; ++slot) {
        FieldBlock* field = relation->fields[slot];
        if (field && field->name && std::string_view(field->name, field->name_length) == item->name_view()) {
            // The slot is emptied and the list is not closed up, so the columns behind it keep
            // their positions. Code that walks fields has to expect null entries, as the test
            // above does.
            relation->fields[slot] = nullptr;
            return;
        }
    }
}

// A task checked in phase 1 and done in phase 3, asking for more passes
// up to last_again.
TaskAnswer checked_drop(DeferredWorkPhase phase, const auto& check, const auto& work,
                        DeferredWorkPhase last_again = 2) {
    if (phase == 1)
        check();
    if (phase == 3)
        work();
    // With last_again 2, phases 1 and 2 answer again and phase 3 does the work and answers done.
    // With 3, phase 3 answers again too and phase 4 ends the task. Phase 0 runs neither function
    // and answers done.
    return phase >= 1 && phase <= last_again ? TaskAnswer::again : TaskAnswer::done;
}

}  // namespace

bool DDL_is_being_deleted(EngineContext* context, TransactionRecord* transaction, std::string_view name,
                          DependencyType type, uint16_t id) {
    // work_listed compares whole names, so a blank-padded catalogue name would miss its item
    // without this.
    name = ENG_trim_blanks(name);
    const int32_t work = dropping_work(type, id);
    if (work_listed(transaction, work, name, id))
        return true;
    if (work != WORK_DELETE_FIELD_SOURCE)
        return false;
    // No work item names the domain itself, so its columns decide. A domain that no column uses
    // has 0 kept columns and counts as dropped too.
    return kept_domain_columns(context, transaction, name, true) == 0;
}

void DDL_refuse_if_depended_on(EngineContext* context, TransactionRecord* transaction, std::string_view object,
                               std::string_view column, DependencyType type) {
    // The lambda tells which dependents go in the same transaction and so need not block the drop.
    // It passes id 0: a computed_field dependent is then judged as a domain, through its columns,
    // and the other types by name alone.
    META_refuse_if_depended_on(context, object, column, type, [&](const DependentObject& dependent) {
        return DDL_is_being_deleted(context, transaction, dependent.name, dependent.type, 0);
    });
}

TaskAnswer task_delete_column(EngineContext* context, DeferredWorkPhase phase, DeferredWork* item,
                              TransactionRecord* transaction) {
    return checked_drop(
        phase, [&] { check_column_drop(context, item, transaction); }, [&] { forget_column(context, item); });
}

TaskAnswer task_delete_domain(EngineContext* context, DeferredWorkPhase phase, DeferredWork* item,
                              TransactionRecord* transaction) {
    return checked_drop(
        phase,
        [&] {
            // Passes false to count every kept column, because the number appears in the error.
            if (const int32_t kept = kept_domain_columns(context, transaction, item->name_view(), false))
                refuse_column(item->name_view(), kept);
        },
        [&] { META_erase_dependencies(context, item->name_view(), DependencyType::computed_field); });
}

TaskAnswer task_delete_field_source(EngineContext* context, DeferredWorkPhase phase, DeferredWork* item,
                                    TransactionRecord*) {
    return checked_drop(
        phase, [] {},
        [&] {
            bool computed = false;
            {
                DdlQuery query(context, nullptr, computed_domain());
                query.set_text(0, item->name_view());
                // A domain is computed when RDB$COMPUTED_BLR is not null. For a plain domain, or
                // one with no row, nothing is erased.
                while (query.next())
                    computed |= !query.null(0);
            }
            if (computed)
                META_erase_dependencies(context, item->name_view(), DependencyType::computed_field);
        });
}

TaskAnswer task_refresh_security_class(EngineContext* context, DeferredWorkPhase phase, DeferredWork* item,
                                       TransactionRecord*) {
    return checked_drop(
        phase, [] {},
        [&] {
            SECCL_refresh_class(context, item->name_view());
            // The class itself is refreshed with or without an attachment; the database class is
            // looked at just for a context that has one.
            if (!context->attachment)
                return;
            bool database_class_named = false;
            {
                DdlQuery query(context, nullptr, database_class());
                // The item's name may carry trailing blanks, so it is trimmed before it is
                // compared with the text read from the catalogue.
                while (query.next())
                    database_class_named |= !query.null(0) && query.text(0) == ENG_trim_blanks(item->name_view());
            }
            if (database_class_named)
                SECCL_load_database_class(context);
        });
}

TaskAnswer task_delete_exception(EngineContext* context, DeferredWorkPhase phase, DeferredWork* item,
                                 TransactionRecord* transaction) {
    // The empty column name makes this a check on the whole exception. Phase 3 has no work here
    // but still answers again, so the task ends in phase 4.
    return checked_drop(
        phase,
        [&] { DDL_refuse_if_depended_on(context, transaction, item->name_view(), {}, DependencyType::exception); },
        [] {}, 3);
}

TaskAnswer task_delete_generator(EngineContext* context, DeferredWorkPhase phase, DeferredWork* item,
                                 TransactionRecord* transaction) {
    // The same course as for an exception: the check in phase 1 is the task's whole effect, and
    // the later phases just answer.
    return checked_drop(
        phase,
        [&] { DDL_refuse_if_depended_on(context, transaction, item->name_view(), {}, DependencyType::generator); },
        [] {}, 3);
}

TaskAnswer task_delete_function(EngineContext* context, DeferredWorkPhase phase, DeferredWork* item,
                                TransactionRecord* transaction) {
    // Dependents dropped in the same transaction do not block the function, since the check leaves
    // them out.
    return checked_drop(
        phase,
        [&] { DDL_refuse_if_depended_on(context, transaction, item->name_view(), {}, DependencyType::function); },
        [] {}, 3);
}

}  // namespace Kolvane
