// internal_requests.cpp: the numbered requests' BLR, built from the system
// tables by relation and field name into ids, and the running of one
// through the database's cache of internal requests.
#include "engine/requests/catalogue/internal_requests.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>

#include "common/memory/scope_guard.h"
#include "engine/data/values/conversions.h"
#include "engine/requests/blr/blr_nodes.h"
#include "engine/requests/compiler/compiler_pass2.h"
#include "engine/requests/compiler/request_build.h"
#include "engine/requests/compiler/request_instances.h"
#include "engine/requests/executor/executor.h"
#include "engine/requests/metadata/metadata_cache.h"
#include "engine/requests/metadata/system_blr_writer.h"
#include "engine/requests/metadata/system_tables.h"
#include "engine/shared/base/engine_errors.h"
#include "engine/storage/transactions/transaction.h"

namespace Kolvane {

namespace {

constexpr int kBugcheckUnknownCatalogueName = 229;  // a request names what the tables lack
constexpr uint16_t kRequestSlots = kDbbInternalRequestSlots;

using FieldRef = CatalogueFieldRef;
using Join = CatalogueJoin;

struct QuerySpec {
    InternalRequest number;
    std::vector<const char*> relations;  // context i is relations[i]
    std::vector<FieldRef> keys;          // = message 0 field k
    std::vector<Join> joins;
    std::vector<FieldRef> columns;       // message 1 fields 1 + 2 i (value) and 2 + 2 i (null flag)
    std::vector<FieldRef> order = {};    // ascending sort keys of context 0 (one relation only)
    // Row changes (one relation only): each row waits for message 2, 3 or
    // 4; message 2 carries the new values of these fields.
    bool changes = false;
    std::vector<FieldRef> new_values = {};
};

const std::vector<QuerySpec>& query_specs() {
    static const std::vector<QuerySpec> specs = {
        {InternalRequest::field_id, {"RDB$RELATION_FIELDS"},
         {{0, "RDB$RELATION_NAME"}, {0, "RDB$FIELD_NAME"}}, {},
         {{0, "RDB$SECURITY_CLASS"}, {0, "RDB$FIELD_ID"}}},
        {InternalRequest::relation_by_name, {"RDB$RELATIONS"}, {{0, "RDB$RELATION_NAME"}}, {},
         {{0, "RDB$RELATION_ID"}}},
        {InternalRequest::record_format, {"RDB$FORMATS"}, {{0, "RDB$RELATION_ID"}, {0, "RDB$FORMAT"}}, {},
         {{0, "RDB$DESCRIPTOR"}}},
        {InternalRequest::load_relation, {"RDB$RELATIONS"}, {{0, "RDB$RELATION_ID"}}, {},
         {{0, "RDB$DEFAULT_CLASS"}, {0, "RDB$RUNTIME"}, {0, "RDB$EXTERNAL_DESCRIPTION"}, {0, "RDB$EXTERNAL_FILE"},
          {0, "RDB$VIEW_BLR"}, {0, "RDB$OWNER_NAME"}, {0, "RDB$RELATION_NAME"}, {0, "RDB$SECURITY_CLASS"},
          {0, "RDB$FLAGS"}, {0, "RDB$FIELD_ID"}, {0, "RDB$FORMAT"}}},
        {InternalRequest::index_name, {"RDB$INDICES"}, {{0, "RDB$RELATION_NAME"}, {0, "RDB$INDEX_ID"}}, {},
         {{0, "RDB$INDEX_NAME"}}},
        {InternalRequest::bind_trigger, {"RDB$TRIGGERS"}, {{0, "RDB$RELATION_NAME"}, {0, "RDB$TRIGGER_NAME"}}, {},
         {{0, "RDB$TRIGGER_NAME"}, {0, "RDB$TRIGGER_BLR"}, {0, "RDB$SYSTEM_FLAG"}, {0, "RDB$FLAGS"},
          {0, "RDB$TRIGGER_TYPE"}}},
        {InternalRequest::trigger_exists, {"RDB$TRIGGERS"}, {{0, "RDB$RELATION_NAME"}, {0, "RDB$TRIGGER_NAME"}}, {},
         {{0, "RDB$TRIGGER_NAME"}}},
        {InternalRequest::trigger_message, {"RDB$TRIGGER_MESSAGES"},
         {{0, "RDB$TRIGGER_NAME"}, {0, "RDB$MESSAGE_NUMBER"}}, {}, {{0, "RDB$MESSAGE"}}},
        {InternalRequest::generator_by_name, {"RDB$GENERATORS"}, {{0, "RDB$GENERATOR_NAME"}}, {},
         {{0, "RDB$GENERATOR_ID"}}},
        {InternalRequest::relation_by_id, {"RDB$RELATIONS"}, {{0, "RDB$RELATION_ID"}}, {},
         {{0, "RDB$RELATION_NAME"}, {0, "RDB$RELATION_ID"}}},
        {InternalRequest::procedure_by_name, {"RDB$PROCEDURES"}, {{0, "RDB$PROCEDURE_NAME"}}, {},
         {{0, "RDB$PROCEDURE_ID"}}},
        {InternalRequest::procedure_by_id, {"RDB$PROCEDURES"}, {{0, "RDB$PROCEDURE_ID"}}, {},
         {{0, "RDB$PROCEDURE_ID"}}},
        {InternalRequest::procedure_parameters, {"RDB$PROCEDURE_PARAMETERS", "RDB$FIELDS"},
         {{0, "RDB$PROCEDURE_NAME"}}, {{{1, "RDB$FIELD_NAME"}, {0, "RDB$FIELD_SOURCE"}}},
         {{0, "RDB$PARAMETER_NAME"}, {1, "RDB$COLLATION_ID"}, {1, "RDB$CHARACTER_SET_ID"}, {1, "RDB$FIELD_SUB_TYPE"},
          {1, "RDB$FIELD_LENGTH"}, {1, "RDB$FIELD_SCALE"}, {1, "RDB$FIELD_TYPE"}, {0, "RDB$PARAMETER_NUMBER"},
          {0, "RDB$PARAMETER_TYPE"}}},
        {InternalRequest::load_procedure, {"RDB$PROCEDURES"}, {{0, "RDB$PROCEDURE_ID"}}, {},
         {{0, "RDB$PROCEDURE_BLR"}, {0, "RDB$SECURITY_CLASS"}, {0, "RDB$PROCEDURE_NAME"}, {0, "RDB$PROCEDURE_OUTPUTS"},
          {0, "RDB$PROCEDURE_INPUTS"}, {0, "RDB$SYSTEM_FLAG"}, {0, "RDB$PROCEDURE_ID"}}},
        {InternalRequest::exception_by_number, {"RDB$EXCEPTIONS"}, {{0, "RDB$EXCEPTION_NUMBER"}}, {},
         {{0, "RDB$EXCEPTION_NAME"}, {0, "RDB$MESSAGE"}}},
        {InternalRequest::find_exception, {"RDB$EXCEPTIONS"}, {{0, "RDB$EXCEPTION_NAME"}}, {},
         {{0, "RDB$EXCEPTION_NUMBER"}}},
        {InternalRequest::domain_users, {"RDB$RELATION_FIELDS"}, {{0, "RDB$FIELD_SOURCE"}}, {},
         {{0, "RDB$RELATION_NAME"}}},
        {InternalRequest::blob_filter, {"RDB$FILTERS"}, {{0, "RDB$INPUT_SUB_TYPE"}, {0, "RDB$OUTPUT_SUB_TYPE"}}, {},
         {{0, "RDB$FUNCTION_NAME"}, {0, "RDB$ENTRYPOINT"}, {0, "RDB$MODULE_NAME"}}},
        {InternalRequest::index_by_name, {"RDB$INDICES"}, {{0, "RDB$INDEX_NAME"}}, {},
         {{0, "RDB$RELATION_NAME"}, {0, "RDB$INDEX_ID"}, {0, "RDB$INDEX_INACTIVE"}}},
        {InternalRequest::constraint_of_index, {"RDB$RELATION_CONSTRAINTS"}, {{0, "RDB$INDEX_NAME"}}, {},
         {{0, "RDB$CONSTRAINT_NAME"}}},
        {InternalRequest::trigger_by_name, {"RDB$TRIGGERS"}, {{0, "RDB$TRIGGER_NAME"}}, {},
         {{0, "RDB$RELATION_NAME"}, {0, "RDB$TRIGGER_NAME"}}},
        {InternalRequest::constraint_of_trigger, {"RDB$CHECK_CONSTRAINTS"}, {{0, "RDB$TRIGGER_NAME"}}, {},
         {{0, "RDB$CONSTRAINT_NAME"}}},
        {InternalRequest::referential_action, {"RDB$CHECK_CONSTRAINTS", "RDB$REF_CONSTRAINTS"},
         {{0, "RDB$TRIGGER_NAME"}}, {{{1, "RDB$CONSTRAINT_NAME"}, {0, "RDB$CONSTRAINT_NAME"}}},
         {{1, "RDB$DELETE_RULE"}, {1, "RDB$UPDATE_RULE"}}},
        {InternalRequest::generator_name, {"RDB$GENERATORS"}, {{0, "RDB$GENERATOR_ID"}}, {},
         {{0, "RDB$GENERATOR_NAME"}}},
        {InternalRequest::relation_default_class, {"RDB$RELATIONS"}, {{0, "RDB$RELATION_NAME"}}, {},
         {{0, "RDB$DEFAULT_CLASS"}}},
        {InternalRequest::view_contexts, {"RDB$VIEW_RELATIONS"}, {{0, "RDB$VIEW_NAME"}}, {},
         {{0, "RDB$CONTEXT_NAME"}, {0, "RDB$RELATION_NAME"}, {0, "RDB$VIEW_CONTEXT"}},
         {{0, "RDB$VIEW_CONTEXT"}}},
        {InternalRequest::function_by_name, {"RDB$FUNCTIONS"}, {{0, "RDB$FUNCTION_NAME"}}, {},
         {{0, "RDB$MODULE_NAME"}, {0, "RDB$ENTRYPOINT"}, {0, "RDB$RETURN_ARGUMENT"}}},
        {InternalRequest::function_arguments, {"RDB$FUNCTION_ARGUMENTS"}, {{0, "RDB$FUNCTION_NAME"}}, {},
         {{0, "RDB$ARGUMENT_POSITION"}, {0, "RDB$MECHANISM"}, {0, "RDB$FIELD_TYPE"}, {0, "RDB$FIELD_SCALE"},
          {0, "RDB$FIELD_LENGTH"}, {0, "RDB$FIELD_SUB_TYPE"}, {0, "RDB$CHARACTER_SET_ID"}}},
        // Security classes and identities.
        {InternalRequest::security_class, {"RDB$SECURITY_CLASSES"}, {{0, "RDB$SECURITY_CLASS"}}, {},
         {{0, "RDB$ACL"}}},
        {InternalRequest::database_class, {"RDB$DATABASE"}, {}, {}, {{0, "RDB$SECURITY_CLASS"}}},
        {InternalRequest::relation_security, {"RDB$RELATIONS"}, {{0, "RDB$RELATION_NAME"}}, {},
         {{0, "RDB$OWNER_NAME"}, {0, "RDB$SECURITY_CLASS"}}},
        {InternalRequest::role_member, {"RDB$USER_PRIVILEGES"},
         {{0, "RDB$RELATION_NAME"}, {0, "RDB$USER"}, {0, "RDB$USER_TYPE"}, {0, "RDB$OBJECT_TYPE"},
          {0, "RDB$PRIVILEGE"}},
         {}, {{0, "RDB$USER"}}},
        {InternalRequest::role_by_name, {"RDB$ROLES"}, {{0, "RDB$ROLE_NAME"}}, {}, {{0, "RDB$ROLE_NAME"}}},
        {InternalRequest::procedure_security, {"RDB$PROCEDURES"}, {{0, "RDB$PROCEDURE_NAME"}}, {},
         {{0, "RDB$SECURITY_CLASS"}}},
        // An index's relation and its classes, then the index's key columns
        // with theirs (the position orders them).
        {InternalRequest::index_relation_classes, {"RDB$INDICES", "RDB$RELATIONS"}, {{0, "RDB$INDEX_NAME"}},
         {{{1, "RDB$RELATION_NAME"}, {0, "RDB$RELATION_NAME"}}},
         {{1, "RDB$RELATION_NAME"}, {1, "RDB$SECURITY_CLASS"}, {1, "RDB$DEFAULT_CLASS"}, {0, "RDB$INDEX_NAME"}}},
        {InternalRequest::index_id_relation_classes, {"RDB$INDICES", "RDB$RELATIONS"},
         {{0, "RDB$RELATION_NAME"}, {0, "RDB$INDEX_ID"}}, {{{1, "RDB$RELATION_NAME"}, {0, "RDB$RELATION_NAME"}}},
         {{1, "RDB$RELATION_NAME"}, {1, "RDB$SECURITY_CLASS"}, {1, "RDB$DEFAULT_CLASS"}, {0, "RDB$INDEX_NAME"}}},
        {InternalRequest::index_segment_classes, {"RDB$INDEX_SEGMENTS", "RDB$RELATION_FIELDS"},
         {{0, "RDB$INDEX_NAME"}, {1, "RDB$RELATION_NAME"}}, {{{1, "RDB$FIELD_NAME"}, {0, "RDB$FIELD_NAME"}}},
         {{0, "RDB$FIELD_NAME"}, {1, "RDB$SECURITY_CLASS"}, {0, "RDB$FIELD_POSITION"}}},
        // Foreign-key pairings.  Message 0 also carries the constraint type
        // "FOREIGN KEY" and the unique flag 1 the rows must have.
        {InternalRequest::referenced_keys, {"RDB$INDICES", "RDB$RELATION_CONSTRAINTS", "RDB$INDICES"},
         {{0, "RDB$RELATION_NAME"}, {1, "RDB$CONSTRAINT_TYPE"}, {2, "RDB$UNIQUE_FLAG"}},
         {{{1, "RDB$INDEX_NAME"}, {0, "RDB$INDEX_NAME"}}, {{2, "RDB$INDEX_NAME"}, {0, "RDB$FOREIGN_KEY"}}},
         {{2, "RDB$RELATION_NAME"}, {2, "RDB$INDEX_ID"}, {0, "RDB$INDEX_ID"}}},
        {InternalRequest::referring_keys, {"RDB$INDICES", "RDB$INDICES"},
         {{0, "RDB$RELATION_NAME"}, {0, "RDB$UNIQUE_FLAG"}}, {{{1, "RDB$FOREIGN_KEY"}, {0, "RDB$INDEX_NAME"}}},
         {{1, "RDB$RELATION_NAME"}, {1, "RDB$INDEX_ID"}, {0, "RDB$INDEX_ID"}}},
        {InternalRequest::key_partner_by_name, {"RDB$INDICES", "RDB$INDICES"},
         {{0, "RDB$INDEX_NAME"}, {1, "RDB$UNIQUE_FLAG"}}, {{{1, "RDB$INDEX_NAME"}, {0, "RDB$FOREIGN_KEY"}}},
         {{1, "RDB$RELATION_NAME"}, {1, "RDB$INDEX_ID"}}},
        // ---- the metadata services' queries and row changes ----
        {InternalRequest::transaction_state, {"RDB$TRANSACTIONS"}, {{0, "RDB$TRANSACTION_ID"}}, {},
         {{0, "RDB$TRANSACTION_STATE"}}, {}, true, {{0, "RDB$TRANSACTION_STATE"}}},
        {InternalRequest::user_has_privilege, {"RDB$USER_PRIVILEGES"},
         {{0, "RDB$USER"}, {0, "RDB$RELATION_NAME"}, {0, "RDB$PRIVILEGE"}}, {}, {{0, "RDB$USER"}}},
        {InternalRequest::privileges_granted_by, {"RDB$USER_PRIVILEGES"},
         {{0, "RDB$GRANTOR"}, {0, "RDB$RELATION_NAME"}, {0, "RDB$PRIVILEGE"}}, {}, {{0, "RDB$USER"}}, {}, true},
        {InternalRequest::erase_dependencies, {"RDB$DEPENDENCIES"},
         {{0, "RDB$DEPENDENT_NAME"}, {0, "RDB$DEPENDENT_TYPE"}}, {}, {{0, "RDB$DEPENDED_ON_NAME"}}, {}, true},
        {InternalRequest::dependency_without_field, {"RDB$DEPENDENCIES"},
         {{0, "RDB$DEPENDENT_NAME"}, {0, "RDB$DEPENDED_ON_NAME"}, {0, "RDB$DEPENDENT_TYPE"},
          {0, "RDB$DEPENDED_ON_TYPE"}},
         {}, {{0, "RDB$FIELD_NAME"}}},
        {InternalRequest::dependency_with_field, {"RDB$DEPENDENCIES"},
         {{0, "RDB$DEPENDENT_NAME"}, {0, "RDB$DEPENDED_ON_NAME"}, {0, "RDB$FIELD_NAME"}, {0, "RDB$DEPENDENT_TYPE"},
          {0, "RDB$DEPENDED_ON_TYPE"}},
         {}, {{0, "RDB$FIELD_NAME"}}},
        {InternalRequest::dependents_of, {"RDB$DEPENDENCIES"}, {{0, "RDB$DEPENDED_ON_NAME"}, {0, "RDB$DEPENDED_ON_TYPE"}},
         {}, {{0, "RDB$DEPENDENT_NAME"}, {0, "RDB$DEPENDENT_TYPE"}, {0, "RDB$FIELD_NAME"}},
         {{0, "RDB$DEPENDENT_TYPE"}, {0, "RDB$DEPENDENT_NAME"}}},
        {InternalRequest::limbo_transactions, {"RDB$TRANSACTIONS"}, {{0, "RDB$TRANSACTION_STATE"}}, {},
         {{0, "RDB$TRANSACTION_ID"}, {0, "RDB$TRANSACTION_DESCRIPTION"}}, {{0, "RDB$TRANSACTION_ID"}}},
        {InternalRequest::constraint_by_name, {"RDB$RELATION_CONSTRAINTS"}, {{0, "RDB$CONSTRAINT_NAME"}}, {},
         {{0, "RDB$CONSTRAINT_NAME"}}},
        {InternalRequest::domain_by_name, {"RDB$FIELDS"}, {{0, "RDB$FIELD_NAME"}}, {}, {{0, "RDB$FIELD_NAME"}}},
        {InternalRequest::log_files, {"RDB$LOG_FILES"}, {}, {},
         {{0, "RDB$FILE_FLAGS"}, {0, "RDB$FILE_PARTITIONS"}, {0, "RDB$FILE_LENGTH"}, {0, "RDB$FILE_SEQUENCE"},
          {0, "RDB$FILE_NAME"}},
         {{0, "RDB$FILE_SEQUENCE"}}},
        {InternalRequest::charset_alias, {"RDB$TYPES"}, {{0, "RDB$FIELD_NAME"}, {0, "RDB$TYPE_NAME"}}, {},
         {{0, "RDB$TYPE"}}},
        {InternalRequest::charset_by_name, {"RDB$CHARACTER_SETS"}, {{0, "RDB$CHARACTER_SET_NAME"}}, {},
         {{0, "RDB$CHARACTER_SET_ID"}}},
        {InternalRequest::collation_charset, {"RDB$COLLATIONS"}, {{0, "RDB$COLLATION_NAME"}}, {},
         {{0, "RDB$CHARACTER_SET_ID"}}},
        {InternalRequest::charset_with_collation, {"RDB$TYPES", "RDB$CHARACTER_SETS", "RDB$COLLATIONS"},
         {{0, "RDB$FIELD_NAME"}, {0, "RDB$TYPE_NAME"}, {2, "RDB$COLLATION_NAME"}},
         {{{1, "RDB$CHARACTER_SET_ID"}, {0, "RDB$TYPE"}}, {{2, "RDB$CHARACTER_SET_ID"}, {1, "RDB$CHARACTER_SET_ID"}}},
         {{1, "RDB$CHARACTER_SET_ID"}}},
        {InternalRequest::computed_field_domain, {"RDB$RELATION_FIELDS", "RDB$FIELDS"},
         {{0, "RDB$RELATION_NAME"}, {0, "RDB$FIELD_NAME"}}, {{{1, "RDB$FIELD_NAME"}, {0, "RDB$FIELD_SOURCE"}}},
         {{1, "RDB$FIELD_NAME"}}},
        // ---- uncached: the shadows' files ----
        {InternalRequest::shadow_first_files, {"RDB$FILES"}, {{0, "RDB$FILE_SEQUENCE"}}, {},
         {{0, "RDB$FILE_NAME"}, {0, "RDB$SHADOW_NUMBER"}, {0, "RDB$FILE_FLAGS"}}},
        {InternalRequest::shadow_rows, {"RDB$FILES"}, {{0, "RDB$SHADOW_NUMBER"}}, {}, {{0, "RDB$FILE_NAME"}}, {},
         true, {{0, "RDB$FILE_FLAGS"}}},
        {InternalRequest::shadow_renumber, {"RDB$FILES"}, {{0, "RDB$SHADOW_NUMBER"}}, {}, {{0, "RDB$FILE_NAME"}}, {},
         true, {{0, "RDB$SHADOW_NUMBER"}}},
        {InternalRequest::shadow_file_names, {"RDB$FILES"}, {}, {}, {{0, "RDB$FILE_NAME"}, {0, "RDB$SHADOW_NUMBER"}},
         {}, true},
    };
    return specs;
}


struct ResolvedField {
    uint8_t context;
    uint16_t id;
    const SystemDomain* domain;
};

// ---- the metadata services' row changes and stores ----

// Messages 2 (the new values, each with its null flag, or one unread
// field), 3 and 4 (one unread field each) of a row-changing request.
template <typename Resolve>
void write_change_messages(SystemBlrWriter& w, const CatalogueQuerySpec& spec, Resolve resolve) {
    w.byte(blr_message);
    w.byte(2);
    if (spec.new_values.empty()) {
        w.word(1);
        w.byte(blr_short);
        w.byte(0);
    } else {
        w.word(static_cast<uint16_t>(2 * spec.new_values.size()));
        for (const FieldRef& value : spec.new_values) {
            // A real value (statistics) keeps its fraction.
            const SystemDomain& domain = *resolve(value).domain;
            w.type_of(domain, domain.dtype == DT_DOUBLE);
            w.byte(blr_short);
            w.byte(0);
        }
    }
    for (uint8_t number : {uint8_t{3}, uint8_t{4}}) {
        w.byte(blr_message);
        w.byte(number);
        w.word(1);
        w.byte(blr_short);
        w.byte(0);
    }
}

// After a row is sent: wait for the caller's answer to it.
template <typename Resolve>
void write_row_answers(SystemBlrWriter& w, const CatalogueQuerySpec& spec, Resolve resolve, uint8_t new_context) {
    w.byte(blr_select);
    w.byte(blr_receive);
    w.byte(2);
    if (spec.new_values.empty()) {
        w.byte(blr_begin);
        w.byte(blr_end);
    } else {
        w.byte(blr_modify);
        w.byte(0);
        w.byte(new_context);
        w.byte(blr_begin);
        for (size_t i = 0; i < spec.new_values.size(); ++i) {
            const auto field = resolve(spec.new_values[i]);
            w.byte(blr_assignment);
            w.byte(blr_parameter2);
            w.byte(2);
            w.word(static_cast<uint16_t>(2 * i));
            w.word(static_cast<uint16_t>(2 * i + 1));
            w.byte(blr_fid);
            w.byte(new_context);
            w.word(field.id);
        }
        w.byte(blr_end);
    }
    w.byte(blr_receive);
    w.byte(3);
    w.byte(blr_begin);
    w.byte(blr_end);
    w.byte(blr_receive);
    w.byte(4);
    w.byte(blr_erase);
    w.byte(0);
    w.byte(blr_end);
}

struct StoreSpec {
    InternalRequest number;
    const char* relation;
    std::vector<const char*> columns;  // message 0 fields 2 i (value) and 2 i + 1 (null flag)
};

const std::vector<StoreSpec>& store_specs() {
    static const std::vector<StoreSpec> specs = {
        {InternalRequest::store_limbo_transaction, "RDB$TRANSACTIONS",
         {"RDB$TRANSACTION_ID", "RDB$TRANSACTION_STATE", "RDB$TRANSACTION_DESCRIPTION"}},
        {InternalRequest::store_dependency, "RDB$DEPENDENCIES",
         {"RDB$DEPENDENT_NAME", "RDB$DEPENDED_ON_NAME", "RDB$FIELD_NAME", "RDB$DEPENDENT_TYPE",
          "RDB$DEPENDED_ON_TYPE"}},
    };
    return specs;
}

// The close of every request built here (queries and stores): message 1
// sent with its flag 0, then the ends of the blocks and of the string.
void write_end_of_rows(SystemBlrWriter& w) {
    w.byte(blr_send);
    w.byte(1);
    w.byte(blr_assignment);
    w.short_literal(0);
    w.byte(blr_parameter);
    w.byte(1);
    w.word(0);
    w.byte(blr_end);
    w.byte(blr_end);
    w.byte(blr_eoc);
}

}  // namespace

// receive 0, store one row from it, then send message 1 with the flag 0.
std::vector<uint8_t> META_build_store_blr(std::string_view relation_name, const std::vector<const char*>& columns) {
    const StoreSpec spec{InternalRequest::store_limbo_transaction, nullptr, columns};
    const SystemRelation& relation = SYSMETA_relation(relation_name);
    SystemBlrWriter w;
    w.byte(blr_version4);
    w.byte(blr_begin);
    w.byte(blr_message);
    w.byte(0);
    w.word(static_cast<uint16_t>(2 * spec.columns.size()));
    for (const char* column : spec.columns) {
        w.type_of(SYSMETA_field_domain(relation, SYSMETA_field_id(relation, column)));
        w.byte(blr_short);
        w.byte(0);
    }
    w.byte(blr_message);
    w.byte(1);
    w.word(1);
    w.byte(blr_short);
    w.byte(0);
    w.byte(blr_receive);
    w.byte(0);
    w.byte(blr_begin);
    w.byte(blr_store);
    w.byte(blr_rid);
    w.word(relation.id);
    w.byte(0);
    w.byte(blr_begin);
    for (size_t i = 0; i < spec.columns.size(); ++i) {
        w.byte(blr_assignment);
        w.byte(blr_parameter2);
        w.byte(0);
        w.word(static_cast<uint16_t>(2 * i));
        w.word(static_cast<uint16_t>(2 * i + 1));
        w.byte(blr_fid);
        w.byte(0);
        w.word(SYSMETA_field_id(relation, spec.columns[i]));
    }
    w.byte(blr_end);
    write_end_of_rows(w);
    return w.bytes;
}

// Writes the BLR of one query (see the header's layout).
std::vector<uint8_t> META_build_query_blr(const CatalogueQuerySpec& spec) {
    std::vector<const SystemRelation*> relations;
    for (const char* name : spec.relations)
        relations.push_back(&SYSMETA_relation(name));
    auto resolve = [&](const FieldRef& ref) {
        const SystemRelation& relation = *relations.at(ref.context);
        const uint16_t id = SYSMETA_field_id(relation, ref.field);
        return ResolvedField{ref.context, id, &SYSMETA_field_domain(relation, id)};
    };
    SystemBlrWriter w;
    auto field = [&](const ResolvedField& f) {
        w.byte(blr_fid);
        w.byte(f.context);
        w.word(f.id);
    };
    w.byte(blr_version4);
    w.byte(blr_begin);
    w.byte(blr_message);
    w.byte(0);
    w.word(static_cast<uint16_t>(spec.keys.size()));
    for (const FieldRef& key : spec.keys)
        w.type_of(*resolve(key).domain);
    w.byte(blr_message);
    w.byte(1);
    w.word(static_cast<uint16_t>(1 + 2 * spec.columns.size()));
    w.byte(blr_short);
    w.byte(0);
    for (const FieldRef& column : spec.columns) {
        w.type_of(*resolve(column).domain);
        w.byte(blr_short);
        w.byte(0);
    }
    if (spec.changes)
        write_change_messages(w, spec, resolve);
    w.byte(blr_receive);
    w.byte(0);
    w.byte(blr_begin);
    // One FOR per context, nested in context order; each condition goes to
    // the loop of the highest context it names, so that a join is a
    // filtered loop inside the outer one.
    for (size_t i = 0; i < relations.size(); ++i) {
        std::vector<const FieldRef*> keys;
        std::vector<const Join*> joins;
        for (const FieldRef& key : spec.keys)
            if (key.context == i)
                keys.push_back(&key);
        for (const Join& join : spec.joins)
            if (std::max(join.left.context, join.right.context) == i)
                joins.push_back(&join);
        w.byte(blr_for);
        w.byte(blr_rse);
        w.byte(1);
        w.byte(blr_rid);
        w.word(relations[i]->id);
        w.byte(static_cast<uint8_t>(i));
        const size_t conditions = keys.size() + joins.size();
        if (conditions) {
            w.byte(blr_boolean);
            for (size_t c = 1; c < conditions; ++c)
                w.byte(blr_and);
            for (const FieldRef* key : keys) {
                w.byte(blr_eql);
                field(resolve(*key));
                w.byte(blr_parameter);
                w.byte(0);
                w.word(static_cast<uint16_t>(key - spec.keys.data()));
            }
            for (const Join* join : joins) {
                w.byte(blr_eql);
                field(resolve(join->left));
                field(resolve(join->right));
            }
        }
        if (i == 0 && !spec.order.empty()) {
            w.byte(blr_sort);
            w.byte(static_cast<uint8_t>(spec.order.size()));
            for (const FieldRef& key : spec.order) {
                w.byte(blr_ascending);
                field(resolve(key));
            }
        }
        w.byte(blr_end);
    }
    if (spec.changes)
        w.byte(blr_begin);
    w.byte(blr_send);
    w.byte(1);
    w.byte(blr_begin);
    w.byte(blr_assignment);
    w.short_literal(1);
    w.byte(blr_parameter);
    w.byte(1);
    w.word(0);
    for (size_t i = 0; i < spec.columns.size(); ++i) {
        w.byte(blr_assignment);
        field(resolve(spec.columns[i]));
        w.byte(blr_parameter2);
        w.byte(1);
        w.word(static_cast<uint16_t>(1 + 2 * i));
        w.word(static_cast<uint16_t>(2 + 2 * i));
    }
    w.byte(blr_end);
    if (spec.changes) {
        write_row_answers(w, spec, resolve, static_cast<uint8_t>(relations.size()));
        w.byte(blr_end);
    }
    write_end_of_rows(w);
    return w.bytes;
}

namespace {

// The BLR of every request, built at first use.
const std::array<std::vector<uint8_t>, kRequestSlots>& request_strings() {
    static const std::array<std::vector<uint8_t>, kRequestSlots> strings = [] {
        std::array<std::vector<uint8_t>, kRequestSlots> built;
        // Two requests given one number would silently share a slot.
        auto place = [&](InternalRequest number, std::vector<uint8_t> blr) {
            std::vector<uint8_t>& slot = built.at(static_cast<uint16_t>(number));
            if (!slot.empty())
                ERRS_raise_bugcheck(kBugcheckUnknownCatalogueName);
            slot = std::move(blr);
        };
        for (const QuerySpec& spec : query_specs())
            place(spec.number, META_build_query_blr({spec.relations, spec.keys, spec.joins, spec.columns, spec.order,
                                                     spec.changes, spec.new_values}));
        for (const StoreSpec& spec : store_specs())
            place(spec.number, META_build_store_blr(spec.relation, spec.columns));
        return built;
    }();
    return strings;
}

const RecordFormat* message_format(KEX_REQ* request, uint16_t number) {
    TreeNode* message = CMP_find_message(request->top_node, number);
    return message ? static_cast<const RecordFormat*>(message->object(1)) : nullptr;
}

// Runs an executor call with the context's current request kept.
template <typename Call>
void keeping_current_request(EngineContext* context, Call call) {
    EngineRequestHead* saved = context->request;
    auto restore = make_scope_guard([&] { context->request = saved; });
    call();
}

}  // namespace

bool META_internal_request_uncached(InternalRequest number) {
    switch (number) {
    case InternalRequest::shadow_first_files:
    case InternalRequest::shadow_rows:
    case InternalRequest::shadow_renumber:
    case InternalRequest::shadow_file_names:
        return true;
    default:
        return false;
    }
}

std::span<const uint8_t> META_internal_request_blr(InternalRequest number) {
    const std::vector<uint8_t>& blr = request_strings().at(static_cast<uint16_t>(number));
    return {blr.data(), blr.size()};
}

InternalQuery::InternalQuery(EngineContext* context, InternalRequest number, TransactionRecord* transaction)
    : context_(context),
      slot_(META_internal_request_uncached(number) ? kUncachedSlot : static_cast<uint16_t>(number)),
      transaction_(transaction) {
    prepare(META_internal_request_blr(number));
}

InternalQuery::InternalQuery(EngineContext* context, RequestCacheKind kind, uint16_t slot, std::span<const uint8_t> blr,
                             TransactionRecord* transaction)
    : context_(context), kind_(kind), slot_(slot), transaction_(transaction) {
    prepare(blr);
}

void InternalQuery::prepare(std::span<const uint8_t> blr) {
    if (!transaction_)
        transaction_ = TRN_init_system_transaction(context_);
    if (slot_ != kUncachedSlot)
        request_ = CMP_cached_request(context_, slot_, kind_);
    if (!request_) {
        request_ = CMP_compile2(context_, blr.data(), blr.size(), true);
        request_->attachment = context_->attachment;
        compiled_here_ = true;
    }
    input_format_ = message_format(request_, 0);
    output_format_ = message_format(request_, 1);
    input_.assign(input_format_ ? input_format_->length : 0, 0);
    output_.assign(output_format_ ? output_format_->length : 0, 0);
}

InternalQuery::~InternalQuery() { finish(); }

void InternalQuery::finish() {
    if (!request_)
        return;
    if (request_->flags & REQF_ACTIVE)
        keeping_current_request(context_, [&] { EXE_unwind(context_, request_); });
    // The request is the database's again, owned by no attachment.
    request_->flags &= ~kRequestReserved;
    request_->attachment = nullptr;
    if (compiled_here_ && (slot_ == kUncachedSlot || CMP_cached_slot(context_, slot_, kind_) != request_))
        CMP_free_request(context_, request_);
    request_ = nullptr;
}

void InternalQuery::keep_in_cache() {
    if (compiled_here_ && slot_ != kUncachedSlot)
        CMP_store_cached_request(context_, slot_, kind_, request_);
}

ValueDescriptor InternalQuery::input_field(uint16_t field) {
    if (!input_format_ || field >= input_format_->count)
        ERRS_raise_bugcheck(kBugcheckUnknownCatalogueName);
    ValueDescriptor d = input_format_->fields[field];
    d.address = input_.data() + reinterpret_cast<uintptr_t>(d.address);
    return d;
}

ValueDescriptor InternalQuery::output_field(uint16_t field) const {
    if (!output_format_ || field >= output_format_->count)
        ERRS_raise_bugcheck(kBugcheckUnknownCatalogueName);
    ValueDescriptor d = output_format_->fields[field];
    d.address = const_cast<uint8_t*>(output_.data()) + reinterpret_cast<uintptr_t>(d.address);
    return d;
}

void InternalQuery::set_text(uint16_t key, std::string_view given) {
    const ValueDescriptor target = input_field(key);
    const std::string_view text = given.substr(0, META_name_length(given));
    const size_t room = target.length ? target.length - 1u : 0u;
    // A text longer than the column can hold matches no row; cutting it
    // would find the row of another name.
    if (text.size() > room)
        unmatchable_ = true;
    const std::string_view cut = text.substr(0, std::min(text.size(), room));
    CONV_move_value(CONV_describe_text(DT_CHAR, static_cast<int16_t>(CONV_charset_of(target)), static_cast<uint16_t>(cut.size()),
                                       const_cast<char*>(cut.data())),
                    target);
}

void InternalQuery::store_text(uint16_t key, std::string_view text) {
    const ValueDescriptor target = input_field(key);
    CONV_move_value(CONV_describe_text(DT_CHAR, static_cast<int16_t>(CONV_charset_of(target)),
                                       static_cast<uint16_t>(text.size()), const_cast<char*>(text.data())),
                    target);
}

void InternalQuery::set_number(uint16_t key, int32_t value) {
    CONV_move_value(CONV_describe(DT_INTEGER, 4, &value), input_field(key));
}

void InternalQuery::set_blob(uint16_t key, const BlobId& id) {
    const ValueDescriptor target = input_field(key);
    std::memcpy(target.address, &id, std::min<size_t>(sizeof id, target.length));
}

bool InternalQuery::next() {
    if (ended_ || !request_ || unmatchable_)
        return false;
    keeping_current_request(context_, [&] {
        if (!started_) {
            started_ = true;
            EXE_start(context_, request_, transaction_);
            EXE_send(context_, request_, 0, static_cast<uint32_t>(input_.size()), input_.data());
        }
        EXE_receive(context_, request_, 1, static_cast<uint32_t>(output_.size()), output_.data());
    });
    int32_t flag = 0;
    CONV_move_value(output_field(0), CONV_describe(DT_INTEGER, 4, &flag));
    keep_in_cache();
    if (!flag)
        ended_ = true;
    return flag != 0;
}

bool InternalQuery::null(uint16_t column) const {
    int32_t flag = 0;
    CONV_move_value(output_field(static_cast<uint16_t>(2 + 2 * column)), CONV_describe(DT_INTEGER, 4, &flag));
    return flag != 0;
}

int32_t InternalQuery::number(uint16_t column) const {
    int32_t value = 0;
    if (!null(column))
        CONV_move_value(output_field(static_cast<uint16_t>(1 + 2 * column)), CONV_describe(DT_INTEGER, 4, &value));
    return value;
}

std::string InternalQuery::text(uint16_t column) const {
    if (null(column))
        return {};
    const ValueDescriptor d = output_field(static_cast<uint16_t>(1 + 2 * column));
    const char* bytes = reinterpret_cast<const char*>(d.address);
    std::string value(bytes, strnlen(bytes, d.length));
    value.resize(META_name_length(value));
    return value;
}

BlobId InternalQuery::blob(uint16_t column) const {
    BlobId id;
    if (!null(column))
        std::memcpy(&id, output_field(static_cast<uint16_t>(1 + 2 * column)).address, sizeof id);
    return id;
}

void META_answer_row(InternalQuery& query, RowAnswer answer, std::span<const std::optional<int32_t>> values) {
    KEX_REQ* request = query.request();
    const auto number = static_cast<uint16_t>(answer);
    const RecordFormat* format = message_format(request, number);
    if (!format)
        ERRS_raise_bugcheck(kBugcheckUnknownCatalogueName);
    std::vector<uint8_t> message(format->length, 0);
    for (size_t i = 0; answer == RowAnswer::modify && i < values.size() && 2 * i + 1 < format->count; ++i) {
        ValueDescriptor value = format->fields[2 * i];
        value.address = message.data() + reinterpret_cast<uintptr_t>(value.address);
        ValueDescriptor flag = format->fields[2 * i + 1];
        flag.address = message.data() + reinterpret_cast<uintptr_t>(flag.address);
        int32_t number_value = values[i].value_or(0);
        int32_t null_flag = values[i] ? 0 : 1;
        CONV_move_value(CONV_describe(DT_INTEGER, 4, &number_value), value);
        CONV_move_value(CONV_describe(DT_INTEGER, 4, &null_flag), flag);
    }
    keeping_current_request(query.context(), [&] {
        EXE_send(query.context(), request, number, static_cast<uint32_t>(message.size()), message.data());
    });
}

void META_answer_row_values(InternalQuery& query, std::span<const CatalogueValue> values) {
    KEX_REQ* request = query.request();
    const auto number = static_cast<uint16_t>(RowAnswer::modify);
    const RecordFormat* format = message_format(request, number);
    if (!format)
        ERRS_raise_bugcheck(kBugcheckUnknownCatalogueName);
    std::vector<uint8_t> message(format->length, 0);
    for (size_t i = 0; i < values.size() && 2 * i + 1 < format->count; ++i) {
        ValueDescriptor value = format->fields[2 * i];
        value.address = message.data() + reinterpret_cast<uintptr_t>(value.address);
        ValueDescriptor flag = format->fields[2 * i + 1];
        flag.address = message.data() + reinterpret_cast<uintptr_t>(flag.address);
        int32_t null_flag = std::holds_alternative<std::monostate>(values[i]) ? 1 : 0;
        CONV_move_value(CONV_describe(DT_INTEGER, 4, &null_flag), flag);
        if (const int32_t* number_value = std::get_if<int32_t>(&values[i])) {
            int32_t copy = *number_value;
            CONV_move_value(CONV_describe(DT_INTEGER, 4, &copy), value);
        } else if (const std::string* text = std::get_if<std::string>(&values[i])) {
            CONV_move_value(CONV_describe_text(DT_CHAR, static_cast<int16_t>(CONV_charset_of(value)),
                                               static_cast<uint16_t>(text->size()), const_cast<char*>(text->data())),
                            value);
        } else if (const BlobId* id = std::get_if<BlobId>(&values[i])) {
            std::memcpy(value.address, id, std::min<size_t>(sizeof *id, value.length));
        } else if (const double* real = std::get_if<double>(&values[i])) {
            double copy = *real;
            CONV_move_value(CONV_describe(DT_DOUBLE, 8, &copy), value);
        }
    }
    keeping_current_request(query.context(), [&] {
        EXE_send(query.context(), request, number, static_cast<uint32_t>(message.size()), message.data());
    });
}

void META_release_internal_requests(EngineContext* context) {
    for (uint16_t number = 0; number < kRequestSlots; ++number) {
        KEX_REQ*& slot = context->database->internal_requests[number];
        KEX_REQ* request = slot;
        slot = nullptr;
        CMP_free_request(context, request);
    }
    for (KEX_REQ*& slot : context->database->ddl_requests) {
        KEX_REQ* request = slot;
        slot = nullptr;
        CMP_free_request(context, request);
    }
}

std::vector<uint8_t> META_read_blob(EngineContext* context, const BlobId& id, TransactionRecord* transaction) {
    if (id.null())
        return {};
    if (!transaction)
        transaction = TRN_init_system_transaction(context);
    BlobHandle* blob = BLOB_open(context, transaction, id);
    std::vector<uint8_t> bytes(blob->length);
    const uint32_t read = BLOB_read_all(context, blob, bytes.data(), static_cast<uint32_t>(bytes.size()));
    bytes.resize(read);
    return bytes;
}

std::vector<std::vector<uint8_t>> META_read_blob_segments(EngineContext* context, const BlobId& id,
                                                          TransactionRecord* transaction) {
    std::vector<std::vector<uint8_t>> segments;
    if (id.null())
        return segments;
    if (!transaction)
        transaction = TRN_init_system_transaction(context);
    BlobHandle* blob = BLOB_open(context, transaction, id);
    auto close = make_scope_guard([&] { BLOB_close(context, blob); });
    // A buffer of the largest segment length: every segment comes whole.
    std::vector<uint8_t> buffer(UINT16_MAX);
    for (;;) {
        const uint16_t length = BLOB_get_segment(context, blob, buffer.data(), UINT16_MAX);
        if (!length && (blob->flags & BLOBF_EOF))
            break;
        segments.emplace_back(buffer.begin(), buffer.begin() + length);
    }
    return segments;
}

}  // namespace Kolvane
