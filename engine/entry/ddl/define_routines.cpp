// define_routines.cpp: procedures and their parameters, external functions
// and their arguments, blob filters: their clauses and catalogue rows.
#include "engine/entry/ddl/define_routines.h"

#include <optional>
#include <string>

#include "engine/entry/context/entry_utilities.h"
#include "engine/entry/ddl/ddl_grants.h"
#include "engine/entry/ddl/ddl_names.h"
#include "engine/entry/ddl/ddl_requests.h"
#include "engine/entry/ddl/define_fields.h"
#include "engine/entry/ddl/define_others.h"
#include "engine/entry/ddl/define_relations.h"

namespace Kolvane {

namespace {

constexpr uint16_t kDdlFilterStoreFailed = 7;
constexpr uint16_t kDdlFunctionStoreFailed = 10;
constexpr uint16_t kDdlArgumentStoreFailed = 12;
constexpr uint16_t kDdlOwnerPrivilegeFailed = 25;
constexpr uint16_t kDdlProcedureStoreFailed = 134;
constexpr uint16_t kDdlParameterStoreFailed = 136;
constexpr uint16_t kDynOds10 = 160;

// ---- procedures ----

struct ProcedureRow {
    std::string name;
    std::optional<int32_t> inputs;
    std::optional<int32_t> outputs;
    std::optional<int32_t> system_flag;
    std::optional<std::string> security_class;
    uint32_t protection = 0;
    BlobId blr;
    BlobId source;
    BlobId description;
};

void read_procedure_clauses(const DdlVerbContext& verb, ProcedureRow& row) {
    DynCursor& cursor = *verb.cursor;
    DdlVerbContext names = verb;
    names.procedure = row.name;
    for (uint8_t clause; (clause = DYN_read_byte(cursor)) != vtd__dyn_end;) {
        switch (clause) {
        case vtd__dyn_description:
            DYN_store_text_blob(verb.context, verb.transaction, cursor, &row.description);
            break;
        case vtd__dyn_security_class:
            row.security_class = DYN_read_trimmed_name(cursor);
            break;
        case vtd__dyn_system_flag:
            row.system_flag = DYN_read_signed(cursor);
            break;
        case vtd__dyn_rel_sql_protection:
            row.protection = DYN_read_number(cursor);
            break;
        case vtd__dyn_prc_inputs:
            row.inputs = DYN_read_signed(cursor);
            break;
        case vtd__dyn_prc_outputs:
            row.outputs = DYN_read_signed(cursor);
            break;
        case vtd__dyn_prc_source:
            DYN_store_text_blob(verb.context, verb.transaction, cursor, &row.source);
            break;
        case vtd__dyn_prc_blr:
            DYN_store_blr_blob(verb.context, verb.transaction, cursor, &row.blr);
            break;
        default:
            DYN_run_nested_here(names);
        }
    }
}

// The owner's right to execute a procedure defined with SQL protection.
void store_execute_privilege(const DdlVerbContext& verb, std::string_view procedure) {
    const std::string user = DYN_current_user(verb.context);
    static const DdlRequest store_request(
        "RDB$USER_PRIVILEGES",
        {"RDB$USER", "RDB$GRANTOR", "RDB$PRIVILEGE", "RDB$RELATION_NAME", "RDB$USER_TYPE", "RDB$OBJECT_TYPE"});
    DYN_catalogue_step(kDdlOwnerPrivilegeFailed, [&] {
        DdlStore store(verb.context, verb.transaction, store_request);
        store.set_text(0, user);
        store.set_text(1, user);
        store.set_text(2, "X");
        store.set_text(3, procedure);
        store.set_number(4, kDynObjectUser);
        store.set_number(5, kDynObjectProcedure);
        store.run();
    });
}

// ---- parameters ----

struct ParameterRow {
    std::string name;
    std::string procedure;
    std::optional<int32_t> number;
    std::optional<int32_t> type;
    std::optional<int32_t> system_flag;
    std::optional<std::string> source;
    BlobId description;
    DynFieldRow domain;
};

void read_parameter_clauses(const DdlVerbContext& verb, ParameterRow& row) {
    DynCursor& cursor = *verb.cursor;
    for (uint8_t clause; (clause = DYN_read_byte(cursor)) != vtd__dyn_end;) {
        if (DYN_read_field_type_clause(cursor, clause, row.domain))
            continue;
        switch (clause) {
        case vtd__dyn_prc_name:
            row.procedure = DYN_read_trimmed_name(cursor);
            break;
        case vtd__dyn_description:
            DYN_store_text_blob(verb.context, verb.transaction, cursor, &row.description);
            break;
        case vtd__dyn_system_flag:
            row.system_flag = DYN_read_signed(cursor);
            break;
        case vtd__dyn_fld_source:
            row.source = DYN_read_trimmed_name(cursor);
            break;
        case vtd__dyn_prm_number:
            row.number = DYN_read_signed(cursor);
            break;
        case vtd__dyn_prm_type:
            row.type = DYN_read_signed(cursor);
            break;
        case vtd__dyn_fld_collation:
            row.domain.collation = DYN_read_signed(cursor);
            break;
        default: {
            DdlVerbContext names = verb;
            names.procedure = row.procedure;
            DYN_run_nested_here(names);
        }
        }
    }
}

// ---- functions and their arguments ----

struct FunctionRow {
    std::string name;
    std::optional<std::string> query_name;
    std::optional<std::string> module;
    std::optional<std::string> entry_point;
    std::optional<int32_t> return_argument;
    BlobId description;
};

void read_function_clauses(const DdlVerbContext& verb, FunctionRow& row) {
    DynCursor& cursor = *verb.cursor;
    DdlVerbContext names = verb;
    names.function = row.name;
    for (uint8_t clause; (clause = DYN_read_byte(cursor)) != vtd__dyn_end;) {
        switch (clause) {
        case vtd__dyn_description:
            DYN_store_text_blob(verb.context, verb.transaction, cursor, &row.description);
            break;
        case vtd__dyn_fld_query_name:
            row.query_name = DYN_read_trimmed_name(cursor);
            break;
        case vtd__dyn_func_module_name:
            row.module = DYN_read_string(cursor, kDynModuleSize);
            break;
        case vtd__dyn_func_entry_point:
            row.entry_point = DYN_read_string(cursor);
            break;
        case vtd__dyn_func_return_argument: {
            const uint32_t position = DYN_read_number(cursor);
            if (position > kDynMaxArgumentPosition)
                DYN_raise_error(false, kDdlFunctionStoreFailed);
            row.return_argument = static_cast<int32_t>(position);
            break;
        }
        default:
            DYN_run_nested_here(names);
        }
    }
}

struct ArgumentRow {
    std::string function;
    int32_t position = 0;
    std::optional<int32_t> mechanism;
    DynFieldRow type;
};

void read_argument_clauses(const DdlVerbContext& verb, ArgumentRow& row) {
    DynCursor& cursor = *verb.cursor;
    for (uint8_t clause; (clause = DYN_read_byte(cursor)) != vtd__dyn_end;) {
        switch (clause) {
        case vtd__dyn_function_name:
            row.function = DYN_read_trimmed_name(cursor);
            break;
        case vtd__dyn_func_mechanism:
            row.mechanism = DYN_read_signed(cursor);
            break;
        case vtd__dyn_fld_char_length:
            // Older structures have no column for it: read and dropped.
            row.type.character_length = DYN_read_signed(cursor);
            break;
        case vtd__dyn_fld_segment_length:
            DYN_unsupported_verb();
        default:
            if (!DYN_read_field_type_clause(cursor, clause, row.type, false))
                DYN_unsupported_verb();
        }
    }
}

void store_argument(const DdlVerbContext& verb, const ArgumentRow& row) {
    static const std::vector<const char*> kColumns = {"RDB$FUNCTION_NAME",  "RDB$ARGUMENT_POSITION", "RDB$MECHANISM",
                                                      "RDB$FIELD_TYPE",     "RDB$FIELD_SCALE",       "RDB$FIELD_LENGTH",
                                                      "RDB$FIELD_SUB_TYPE", "RDB$CHARACTER_SET_ID"};
    static const DdlRequest store_request("RDB$FUNCTION_ARGUMENTS", kColumns);
    static const DdlRequest store_request_10("RDB$FUNCTION_ARGUMENTS", [] {
        std::vector<const char*> columns = kColumns;
        columns.push_back("RDB$FIELD_PRECISION");
        columns.push_back("RDB$CHARACTER_LENGTH");
        return columns;
    }());
    const bool ods_10 = DYN_ods_version(verb.context) >= kDynOds10;
    DYN_catalogue_step(kDdlArgumentStoreFailed, [&] {
        DdlStore store(verb.context, verb.transaction, ods_10 ? store_request_10 : store_request);
        if (!row.function.empty())
            store.set_text(0, row.function);
        store.set_number(1, row.position);
        store.set_optional(2, row.mechanism);
        store.set_optional(3, row.type.type);
        store.set_optional(4, row.type.scale);
        store.set_optional(5, row.type.length);
        store.set_optional(6, row.type.sub_type);
        store.set_optional(7, row.type.character_set);
        if (ods_10) {
            store.set_optional(8, row.type.precision);
            store.set_optional(9, row.type.character_length);
        }
        store.run();
    });
}

}  // namespace

void DYN_create_procedure(const DdlVerbContext& verb, uint8_t) {
    ProcedureRow row;
    row.name = DYN_read_object_name(*verb.cursor);
    DYN_check_unique_name(verb, row.name, true);
    read_procedure_clauses(verb, row);

    static const DdlRequest store_request(
        "RDB$PROCEDURES", {"RDB$PROCEDURE_NAME", "RDB$PROCEDURE_INPUTS", "RDB$PROCEDURE_OUTPUTS", "RDB$PROCEDURE_BLR",
                           "RDB$PROCEDURE_SOURCE", "RDB$DESCRIPTION", "RDB$SECURITY_CLASS", "RDB$SYSTEM_FLAG"});
    DYN_catalogue_step(kDdlProcedureStoreFailed, [&] {
        DdlStore store(verb.context, verb.transaction, store_request);
        store.set_text(0, row.name);
        store.set_optional(1, row.inputs);
        store.set_optional(2, row.outputs);
        store.set_blob(3, row.blr);
        store.set_blob(4, row.source);
        store.set_blob(5, row.description);
        store.set_optional(6, row.security_class);
        store.set_optional(7, row.system_flag);
        store.run();
    });
    if (row.protection)
        store_execute_privilege(verb, row.name);
}

void DYN_create_parameter(const DdlVerbContext& verb, uint8_t) {
    ParameterRow row;
    row.name = DYN_read_object_name(*verb.cursor);
    row.procedure = std::string(verb.procedure);
    read_parameter_clauses(verb, row);

    if (!row.source) {
        row.domain.name = std::string(ENG_trim_blanks(DYN_make_domain_name(verb.context)));
        if (!row.domain.length)
            row.domain.length = 0;
        DYN_store_field_row(verb, row.domain, kDdlParameterStoreFailed);
        row.source = row.domain.name;
    }
    static const DdlRequest store_request(
        "RDB$PROCEDURE_PARAMETERS", {"RDB$PARAMETER_NAME", "RDB$PROCEDURE_NAME", "RDB$PARAMETER_NUMBER",
                                     "RDB$PARAMETER_TYPE", "RDB$FIELD_SOURCE", "RDB$DESCRIPTION", "RDB$SYSTEM_FLAG"});
    DYN_catalogue_step(kDdlParameterStoreFailed, [&] {
        DdlStore store(verb.context, verb.transaction, store_request);
        store.set_text(0, row.name);
        if (!row.procedure.empty())
            store.set_text(1, row.procedure);
        store.set_optional(2, row.number);
        store.set_optional(3, row.type);
        store.set_optional(4, row.source);
        store.set_blob(5, row.description);
        store.set_optional(6, row.system_flag);
        store.run();
    });
}

void DYN_create_function(const DdlVerbContext& verb, uint8_t) {
    FunctionRow row;
    row.name = DYN_read_object_name(*verb.cursor);
    read_function_clauses(verb, row);

    static const DdlRequest store_request(
        "RDB$FUNCTIONS", {"RDB$FUNCTION_NAME", "RDB$MODULE_NAME", "RDB$ENTRYPOINT", "RDB$RETURN_ARGUMENT",
                          "RDB$QUERY_NAME", "RDB$DESCRIPTION"});
    DYN_catalogue_step(kDdlFunctionStoreFailed, [&] {
        DdlStore store(verb.context, verb.transaction, store_request);
        store.set_text(0, row.name);
        store.set_optional(1, row.module);
        store.set_optional(2, row.entry_point);
        store.set_optional(3, row.return_argument);
        store.set_optional(4, row.query_name);
        store.set_blob(5, row.description);
        store.run();
    });
}

void DYN_create_function_arg(const DdlVerbContext& verb, uint8_t) {
    ArgumentRow row;
    const uint32_t position = DYN_read_number(*verb.cursor);
    if (position > kDynMaxArgumentPosition)
        DYN_raise_error(false, kDdlArgumentStoreFailed);
    row.position = static_cast<int32_t>(position);
    row.function = std::string(verb.function);
    read_argument_clauses(verb, row);
    store_argument(verb, row);
}

void DYN_create_filter(const DdlVerbContext& verb, uint8_t) {
    DynCursor& cursor = *verb.cursor;
    const std::string name = DYN_read_object_name(cursor);
    std::optional<std::string> module, entry_point;
    std::optional<int32_t> input, output;
    BlobId description;
    for (uint8_t clause; (clause = DYN_read_byte(cursor)) != vtd__dyn_end;) {
        switch (clause) {
        case vtd__dyn_description:
            DYN_store_text_blob(verb.context, verb.transaction, cursor, &description);
            break;
        case vtd__dyn_func_module_name:
            module = DYN_read_string(cursor, kDynModuleSize);
            break;
        case vtd__dyn_func_entry_point:
            entry_point = DYN_read_string(cursor);
            break;
        case vtd__dyn_filter_in_subtype:
            input = DYN_read_signed(cursor);
            break;
        case vtd__dyn_filter_out_subtype:
            output = DYN_read_signed(cursor);
            break;
        default:
            DYN_unsupported_verb();
        }
    }
    static const DdlRequest store_request(
        "RDB$FILTERS", {"RDB$FUNCTION_NAME", "RDB$MODULE_NAME", "RDB$ENTRYPOINT", "RDB$INPUT_SUB_TYPE",
                        "RDB$OUTPUT_SUB_TYPE", "RDB$DESCRIPTION"});
    DYN_catalogue_step(kDdlFilterStoreFailed, [&] {
        DdlStore store(verb.context, verb.transaction, store_request);
        store.set_text(0, name);
        store.set_optional(1, module);
        store.set_optional(2, entry_point);
        store.set_optional(3, input);
        store.set_optional(4, output);
        store.set_blob(5, description);
        store.run();
    });
}

}  // namespace Kolvane
