// catalogue_dependencies.cpp: dependencies collected by the parser stored
// as RDB$DEPENDENCIES rows through the numbered internal requests, their
// erasure, and the check that refuses the drop of an object still used.
#include "engine/requests/catalogue/catalogue_dependencies.h"

#include <algorithm>
#include <map>
#include <optional>
#include <string>

#include "common/memory/scope_guard.h"
#include "engine/data/values/conversions.h"
#include "engine/requests/catalogue/catalogue_reader.h"
#include "engine/requests/catalogue/internal_requests.h"
#include "engine/requests/catalogue/procedure_cache.h"
#include "engine/requests/compiler/request_build.h"
#include "engine/requests/external/external_calls.h"
#include "engine/requests/metadata/metadata_cache.h"
#include "engine/shared/base/engine_errors.h"
#include "engine/shared/base/engine_pool.h"

namespace Kolvane {

namespace {

// Dependent types a drop refusal counts (relation to index).
constexpr int16_t kHighestCountedType = 10;

// Frees the slot vector and then the record; the order matters because the slots pointer is read
// from the record. The tree's nodes are not touched, so a tree from the same parse can still be
// used afterwards. A null scratch is accepted, which covers a parse that failed before handing a
// record back.
void release_scratch(ParseScratch* scratch) {
    if (!scratch)
        return;
    BlockPool::release(scratch->slots);
    BlockPool::release(scratch);
}

// The name is cut by its stored length and not by a terminator. A missing relation or name gives
// an empty string, which META_store_dependencies then skips.
std::string relation_name(const RelationBlock* relation) {
    return relation && relation->name ? std::string(relation->name, relation->name_length) : std::string();
}

// The depended-on object's name, or nullopt for a record this store
// passes over.
std::optional<std::string> depended_on_name(EngineContext* context, TreeNode* dependency) {
    // Operand 1 holds the dependency type and decides how operand 0 is read: as a block pointer
    // for relations, procedures and functions, as a number for exceptions and generators. Reading
    // it the wrong way would turn a number into a pointer, so a new type needs its own case here.
    switch (static_cast<DependencyType>(dependency->number(1))) {
    case DependencyType::relation:
        return relation_name(static_cast<const RelationBlock*>(dependency->object(0)));
    case DependencyType::procedure: {
        const auto* procedure = static_cast<const ProcedureBlock*>(dependency->object(0));
        if (!procedure || !procedure->name)
            return std::nullopt;
        return std::string(procedure->name->view());
    }
    case DependencyType::exception: {
        // Starts empty, so if the lookup fills in nothing the caller passes the dependency over.
        // The message is fetched only because the call returns both.
        std::string name;
        std::string message;
        META_exception_by_number(context, static_cast<int32_t>(dependency->number(0)), &name, &message);
        return name;
    }
    case DependencyType::generator:
        return META_generator_name(context, static_cast<int32_t>(dependency->number(0)));
    case DependencyType::function: {
        const auto* function = static_cast<const FunctionBlock*>(dependency->object(0));
        if (!function || !function->name)
            return std::nullopt;
        const std::string_view name(function->name);
        return std::string(name.substr(0, META_name_length(name)));
    }
    default:
        return std::nullopt;
    }
}

// The field the dependency names: a relation field by id, or a name given
// as a literal; empty when none (or the id names no field any more).
std::string depended_on_field(TreeNode* dependency) {
    // The field is an optional third operand, so the length is checked before operand 2 is read.
    if (dependency->length < 3)
        return {};
    const TreeNode* field = dependency->node(2);
    if (!field)
        return {};
    if (field->kind == node_field) {
        // A node_field carries the field id in its own operand 1, but the relation comes from the
        // dependency's operand 0. The cast therefore holds only for relation dependencies, the one
        // type the caller asks about.
        const auto* relation = static_cast<const RelationBlock*>(dependency->object(0));
        const FieldBlock* block =
            relation ? META_field_of_relation(relation, static_cast<uint16_t>(field->number(1))) : nullptr;
        return block ? std::string(block->name, block->name_length) : std::string();
    }
    if (field->kind == node_literal) {
        const auto* d = field->descriptor();
        const std::string_view text(reinterpret_cast<const char*>(d->address), d->length);
        return std::string(text.substr(0, META_name_length(text)));
    }
    return {};
}

// Two requests are used because their parameters are numbered differently: with a field the types
// go in 3 and 4, without one they move down to 2 and 3. One fetched row is enough to answer.
bool row_exists(EngineContext* context, std::string_view dependent, std::string_view depended_on,
                std::string_view field, int16_t dependent_type, int16_t depended_on_type) {
    if (!field.empty()) {
        InternalQuery query(context, InternalRequest::dependency_with_field);
        query.set_text(0, dependent);
        query.set_text(1, depended_on);
        query.set_text(2, field);
        query.set_number(3, dependent_type);
        query.set_number(4, depended_on_type);
        return query.next();
    }
    InternalQuery query(context, InternalRequest::dependency_without_field);
    query.set_text(0, dependent);
    query.set_text(1, depended_on);
    query.set_number(2, dependent_type);
    query.set_number(3, depended_on_type);
    return query.next();
}

void store_row(EngineContext* context, std::string_view dependent, std::string_view depended_on,
               std::string_view field, int16_t dependent_type, int16_t depended_on_type) {
    InternalQuery store(context, InternalRequest::store_dependency);
    store.set_text(0, dependent);
    store.set_text(2, depended_on);
    store.set_text(4, field);
    // Parameter 5 goes with the field name in 4: it is 1 when there is no field and 0 when there
    // is one.
    store.set_number(5, field.empty() ? 1 : 0);
    store.set_number(6, dependent_type);
    store.set_number(8, depended_on_type);
    // The loop body is empty because no row is wanted back; the loop only runs the request to its
    // end.
    while (store.next()) {
    }
}

// The name a catalogue name column can hold; longer names are refused
// rather than cut into the name of another object.
void check_name(std::string_view name) {
    // The length measured is that of META_name_length, not the raw size: a name measuring 31
    // passes and one measuring 32 is refused.
    if (META_name_length(name) > kBlrMaxNameLength) {
        const std::string text(name);
        ERRS_post_error(qel_no_meta_update,
                        {STATUS_ARG_CODE, qel_token_too_long, STATUS_ARG_CODE, qel_random, STATUS_ARG_STRING,
                         STATUS_word(ERRS_save_string(text.c_str(), text.size()))});
    }
}

}  // namespace

// Parses the BLR, stores what it depends on, and optionally builds a request from the same scratch
// record. The steps share that record, so they must run while it is alive. The caller receives the
// tree and, if it asked for it, the record as well.
TreeNode* META_collect_dependencies(EngineContext* context, RelationBlock* relation, const uint8_t* blr,
                                    size_t length, const ParseScratch* outer, const BlobId& blob,
                                    KEX_REQ** request, ParseScratch** scratch_out, std::string_view object_name,
                                    DependencyType object_type) {
    // Declared at function level because blr points into this buffer when the text comes from the
    // blob, and the parse reads through that pointer.
    std::vector<uint8_t> stored;
    if (!blr) {
        stored = META_read_blob(context, blob);
        blr = stored.data();
        length = stored.size();
    }
    ParseScratch* scratch = nullptr;
    // The guard captures scratch by reference, so it sees the record the parser sets later and
    // frees it on a throw as well as on a normal return.
    auto release = make_scope_guard([&] { release_scratch(scratch); });
    TreeNode* tree = BLRP_parse_bound(context, relation, blr, length, outer, &scratch,
                                      object_type == DependencyType::trigger, kScratchDependencies,
                                      META_name_resolver());
    std::string dependent(object_name.substr(0, META_name_length(object_name)));
    // A computed field's dependencies are stored under its domain's name, found from the relation
    // and field names. If no row comes back, the field's own name stays in use.
    if (object_type == DependencyType::computed_field) {
        InternalQuery domain(context, InternalRequest::computed_field_domain);
        domain.set_text(0, relation_name(relation));
        domain.set_text(1, object_name);
        while (domain.next())
            dependent = domain.text(0);
    }
    // This empties the scratch record's dependency stack, so a caller taking the record through
    // scratch_out finds no dependencies left in it.
    META_store_dependencies(context, scratch, dependent, object_type);
    if (request)
        *request = CMP_build_request(context, scratch);
    if (scratch_out) {
        // Dismissing the guard passes ownership to the caller, who must then release the record.
        // On any earlier throw the guard still frees it and *scratch_out is left unset.
        release.dismiss();
        *scratch_out = scratch;
    }
    return tree;
}

void META_store_dependencies(EngineContext* context, ParseScratch* scratch, std::string_view dependent_name,
                             DependencyType dependent_type) {
    // Checked before the loop, so a name that is too long is refused before anything is popped or
    // stored.
    check_name(dependent_name);
    const auto dependent = static_cast<int16_t>(dependent_type);
    while (scratch->dependencies) {
        auto* dependency = static_cast<TreeNode*>(EPOOL_stack_pop(&scratch->dependencies));
        if (!dependency || dependency->kind != node_dependency)
            continue;
        const std::optional<std::string> name = depended_on_name(context, dependency);
        if (!name || name->empty())
            continue;
        const auto type = static_cast<int16_t>(dependency->number(1));
        // Only type 0 entries have a field looked up; for the others the row is stored without
        // one.
        const std::string field = type == 0 ? depended_on_field(dependency) : std::string();
        // A row already present is left alone, so storing the same dependency again for the same
        // dependent adds no copy.
        if (row_exists(context, dependent_name, *name, field, dependent, type))
            continue;
        store_row(context, dependent_name, *name, field, dependent, type);
    }
}

// Name and type must both match, so rows of a dependent with the same name but another type are
// kept.
void META_erase_dependencies(EngineContext* context, std::string_view dependent_name,
                             DependencyType dependent_type) {
    InternalQuery rows(context, InternalRequest::erase_dependencies);
    rows.set_text(0, dependent_name);
    rows.set_number(1, static_cast<int16_t>(dependent_type));
    while (rows.next())
        META_answer_row(rows, RowAnswer::erase);
}

// Returns each dependent once, however many of its rows match. An empty field accepts every row of
// the object; a given one keeps only rows naming that column, so a dependency on the object as a
// whole is left out.
std::vector<DependentObject> META_dependents(EngineContext* context, std::string_view object,
                                             DependencyType object_type, std::string_view field) {
    const std::string_view wanted = field.substr(0, META_name_length(field));
    std::vector<DependentObject> dependents;
    InternalQuery rows(context, InternalRequest::dependents_of);
    rows.set_text(0, object);
    rows.set_number(1, static_cast<int16_t>(object_type));
    while (rows.next()) {
        if (!wanted.empty() && rows.text(2) != wanted)
            continue;
        // Comparing with the last entry alone removes duplicates: rows for A, A, B of one type
        // give A, B. This relies on the request's sort order and would let repeats through if that
        // changed.
        DependentObject dependent{rows.text(0), static_cast<DependencyType>(rows.number(1))};
        // The rows come in type and name order, so an equal one is the last.
        if (!dependents.empty() && dependents.back().name == dependent.name &&
            dependents.back().type == dependent.type)
            continue;
        dependents.push_back(std::move(dependent));
    }
    return dependents;
}

// Returns quietly when nothing that counts still depends on the object, and otherwise throws.
// Dependents that being_dropped accepts are ignored, so objects dropped together do not block one
// another; an empty callback means every dependent of a counted type matters.
void META_refuse_if_depended_on(EngineContext* context, std::string_view object, std::string_view column,
                                DependencyType object_type, const DependentDropped& being_dropped) {
    std::map<int16_t, int32_t> counts;
    for (const DependentObject& dependent : META_dependents(context, object, object_type, column)) {
        const auto type = static_cast<int16_t>(dependent.type);
        if (type < 0 || type > kHighestCountedType)
            continue;
        if (being_dropped && being_dropped(dependent))
            continue;
        ++counts[type];
    }
    if (counts.empty())
        return;
    // The map is ordered by type, so this is the count for the lowest type found, not the total.
    // With two dependents of type 1 and three of type 5, the error reports 2.
    const int32_t count = counts.begin()->second;
    const std::string trimmed_column(column.substr(0, META_name_length(column)));
    const std::string trimmed_object(object.substr(0, META_name_length(object)));
    // The table wording is the default, also for object types not listed below. A column takes
    // precedence over the object type, and the message then names the column instead of the
    // object.
    QEL_STATUS what = qel_table_name;
    std::string name = trimmed_object;
    if (!trimmed_column.empty()) {
        what = qel_field_name;
        name = trimmed_column;
    } else if (object_type == DependencyType::procedure) {
        what = qel_proc_name;
    } else if (object_type == DependencyType::exception) {
        what = qel_exception_name;
    } else if (object_type == DependencyType::generator) {
        what = qel_generator_name;
    } else if (object_type == DependencyType::function) {
        what = qel_udf_name;
    }
    // The name is saved as an engine string first because the local std::string is destroyed when
    // the throw leaves this function, while the status vector still refers to the text.
    ERRS_post_error(qel_no_meta_update,
                    {STATUS_ARG_CODE, qel_no_delete, STATUS_ARG_CODE, what, STATUS_ARG_STRING,
                     STATUS_word(ERRS_save_string(name.c_str(), name.size())), STATUS_ARG_CODE, qel_dependency,
                     STATUS_ARG_NUMBER, count});
}

}  // namespace Kolvane
