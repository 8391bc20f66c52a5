// ddl_objects.cpp: the objects whose DYN is plain names, numbers and
// types: indices, generators, exceptions, roles, blob filters and
// external functions.
#include "common/errors/status_vector.h"
#include "engine/data/values/data_types.h"
#include "sql/base/nodes.h"
#include "sql/base/records.h"
#include "sql/base/sql_errors.h"
#include "sql/base/sql_strings.h"
#include "sql/generate/ddl_writer.h"

namespace Kolvane {

namespace {

using Kind = SqlNodeKind;

// Child slots of node_create_index.
constexpr size_t kIndexUnique = 0;
constexpr size_t kIndexDescending = 1;
constexpr size_t kIndexName = 2;
constexpr size_t kIndexTable = 3;
constexpr size_t kIndexColumns = 4;

// Child slots of node_declare_filter and node_declare_function.
constexpr size_t kFilterName = 0;
constexpr size_t kFilterInput = 1;
constexpr size_t kFilterOutput = 2;
constexpr size_t kFilterEntryPoint = 3;
constexpr size_t kFilterModule = 4;
constexpr size_t kFunctionName = 0;
constexpr size_t kFunctionEntryPoint = 1;
constexpr size_t kFunctionModule = 2;
constexpr size_t kFunctionArguments = 3;
constexpr size_t kFunctionReturns = 4;

// How an external function takes or gives a value.
constexpr int32_t kByValue = 0;
constexpr int32_t kByReference = 1;
constexpr int32_t kBlobDescriptor = 3;
constexpr int32_t kFreeIt = -1;  // the parser's mark: by reference, freed by the caller

constexpr int32_t kMostFunctionArguments = 10;

// Null comes back for a null node, a slot past the end or a slot that holds no node, so lookups
// can be nested without a test at each level.
const SqlNode* node_at(const SqlNode* node, size_t index) {
    return node && index < node->count ? node->children()[index].as_node() : nullptr;
}

// The value of an integer constant the parser made (0 for none).
int32_t integer_of(const SqlNode* constant) {
    return constant && constant->count ? static_cast<int32_t>(constant->children()[0].integer) : 0;
}

// Null means that the slot holds no field. emit_function_result uses that to tell RETURNS
// PARAMETER from a result with a type.
SqlField* field_at(const SqlNode* node, size_t index) {
    if (!node || index >= node->count || node->children()[index].type != SqlChildType::field)
        return nullptr;
    return node->children()[index].field;
}

[[noreturn]] void function_error(QEL_STATUS code) {
    DSQL_post_sql_error(-607, qel_dsql_command_err, {STATUS_ARG_CODE, code});
}

// Position 10 is the last one accepted. Position 0, used for a result that is not passed as an
// argument, passes as well.
void check_argument_position(int32_t position) {
    if (position > kMostFunctionArguments)
        function_error(qel_extern_func_err);
}

// One argument (the result too, when it is passed as one) of an external
// function: its position, mechanism, the function and its type.
void emit_function_argument(SqlStatement* statement, std::string_view function, int32_t position,
                            int32_t mechanism, SqlField* field) {
    // The function's name is repeated inside each argument, after its position and mechanism.
    DDL_append_number(statement, vtd__dyn_def_function_arg, position);
    DDL_append_number(statement, vtd__dyn_func_mechanism, mechanism);
    DDL_append_string(statement, vtd__dyn_function_name, function);
    // This must come before the type clauses, which are written from the field it settles.
    DDL_resolve_character_set(statement, field, nullptr, false);
    DDL_emit_type_clauses(statement, field, 1);
    DDL_append_code(statement, vtd__dyn_end);
}

void emit_function_result(SqlStatement* statement, std::string_view function, const SqlNode* returns,
                          int32_t arguments) {
    // This slot has two meanings. With a field beside it, it is the way the result is passed;
    // without one, it is the number of the parameter that serves as the result.
    const int32_t mechanism = integer_of(node_at(returns, 1));
    SqlField* field = field_at(returns, 0);
    if (!field) {
        // RETURNS PARAMETER n: one of the declared arguments is the result.
        if (arguments == 0 || mechanism < 1 || mechanism > arguments)
            DSQL_post_sql_error(-607, qel_dsql_command_err,
                                {STATUS_ARG_CODE, qel_dsql_udf_return_pos_err, STATUS_ARG_NUMBER, arguments});
        // With three arguments, PARAMETER 2 is written here while 0 and 4 were refused above.
        // Nothing more is needed, as DDL_declare_function writes the argument itself.
        DDL_append_number(statement, vtd__dyn_func_return_argument, mechanism);
        return;
    }
    const bool blob = field->dtype == DT_BLOB;
    // Blobs, text and timestamps cannot be returned by value; other types can.
    if (mechanism == kByValue && (blob || CONV_is_text_type(field->dtype) || field->dtype == DT_TIMESTAMP))
        function_error(qel_return_mode_err);
    // A blob result is written by the function into an extra argument
    // after the declared ones.
    const int32_t position = blob ? arguments + 1 : 0;
    // This matters for blobs only: with ten declared arguments the result would take position 11
    // and is refused, though the arguments alone would pass.
    check_argument_position(position);
    int32_t written = mechanism;
    // A blob travels by descriptor whatever mechanism was declared, and the sign keeps the mark
    // for freeing: kFreeIt becomes -3, anything else 3. Results of other types keep their
    // mechanism, so kFreeIt is written for them as -1.
    if (blob)
        written = mechanism == kFreeIt ? -kBlobDescriptor : kBlobDescriptor;
    // The position of the result is a clause of the function itself, so it goes out before the
    // argument is opened.
    DDL_append_number(statement, vtd__dyn_func_return_argument, position);
    emit_function_argument(statement, function, position, written, field);
}

}  // namespace

// ---- indices ----

void DDL_create_index(SqlStatement* statement, SqlNode* node) {
    DDL_append_code(statement, vtd__dyn_begin);
    DDL_append_string(statement, vtd__dyn_def_idx, DDL_name(node, kIndexName));
    DDL_append_string(statement, vtd__dyn_rel_name, DDL_name(node_at(node, kIndexTable), 0));
    if (const SqlNode* columns = node_at(node, kIndexColumns)) {
        // A column's name is in the second slot of its node, while the table's name above is in
        // the first. The order of the list is the order of the index's columns.
        for (const SqlChild& child : columns->slots())
            DDL_append_string(statement, vtd__dyn_fld_name, DDL_name(child.as_node(), 1));
    }
    // The presence of a node is the whole answer here and for descending below. An absent one
    // writes nothing, not a 0.
    if (node_at(node, kIndexUnique))
        DDL_append_number(statement, vtd__dyn_idx_unique, 1);
    if (node_at(node, kIndexDescending))
        DDL_append_number(statement, vtd__dyn_idx_type, 1);
    // Two ends are needed: this one closes the index and the next closes the vtd__dyn_begin around
    // it.
    DDL_append_code(statement, vtd__dyn_end);
    DDL_append_code(statement, vtd__dyn_end);
}

void DDL_alter_index(SqlStatement* statement, SqlNode* node) {
    // The child node says two things: its kind gives the new state and its first slot the index's
    // name.
    const SqlNode* state = node_at(node, 0);
    DDL_append_string(statement, vtd__dyn_mod_idx, DDL_name(state, 0));
    // The clause is always written, with 0 for any kind other than node_index_inactive.
    DDL_append_number(statement, vtd__dyn_idx_inactive, state && state->kind == Kind::node_index_inactive ? 1 : 0);
    DDL_append_code(statement, vtd__dyn_end);
}

void DDL_set_statistics(SqlStatement* statement, SqlNode* node) {
    // This uses the same verb as ALTER INDEX, but the name lies directly in the statement's node,
    // not in a child.
    DDL_append_string(statement, vtd__dyn_mod_idx, DDL_name(node, 0));
    DDL_append_code(statement, vtd__dyn_idx_statistic);
    DDL_append_code(statement, vtd__dyn_end);
}

// ---- generators, exceptions and roles ----

void DDL_create_generator(SqlStatement* statement, SqlNode* node) {
    DDL_append_string(statement, vtd__dyn_def_generator, DDL_name(node, 0));
    DDL_append_code(statement, vtd__dyn_end);
}

// CREATE and ALTER EXCEPTION: the same clauses under their own verbs.
void DDL_define_exception(SqlStatement* statement, SqlNode* node) {
    // Any kind other than node_alter_exception is treated as CREATE.
    const uint8_t verb = node->kind == Kind::node_alter_exception ? vtd__dyn_mod_exception : vtd__dyn_def_exception;
    DDL_append_string(statement, verb, DDL_name(node, 0));
    DDL_append_string(statement, vtd__dyn_xcp_msg, DDL_name(node, 1));
    DDL_append_code(statement, vtd__dyn_end);
}

void DDL_drop_exception(SqlStatement* statement, SqlNode* node) {
    // The verb and the name are complete in themselves, and no end follows, unlike in the
    // definition above.
    DDL_append_string(statement, vtd__dyn_del_exception, DDL_name(node, 0));
}

void DDL_create_role(SqlStatement* statement, SqlNode* node) {
    DDL_append_string(statement, vtd__dyn_create_role, DDL_name(node, 0));
    DDL_append_code(statement, vtd__dyn_end);
}

// ---- filters and external functions ----

void DDL_declare_filter(SqlStatement* statement, SqlNode* node) {
    DDL_append_string(statement, vtd__dyn_def_filter, DDL_name(node, kFilterName));
    // A subtype that is missing from the node is written as 0, the same as one given as 0.
    DDL_append_number(statement, vtd__dyn_filter_in_subtype, integer_of(node_at(node, kFilterInput)));
    DDL_append_number(statement, vtd__dyn_filter_out_subtype, integer_of(node_at(node, kFilterOutput)));
    DDL_append_string(statement, vtd__dyn_func_entry_point, DDL_name(node, kFilterEntryPoint));
    DDL_append_string(statement, vtd__dyn_func_module_name, DDL_name(node, kFilterModule));
    DDL_append_code(statement, vtd__dyn_end);
}

void DDL_declare_function(SqlStatement* statement, SqlNode* node) {
    const std::string_view name = DDL_name(node, kFunctionName);
    const SqlNode* arguments = node_at(node, kFunctionArguments);
    // The count decides where a blob result goes and which RETURNS PARAMETER numbers are valid, so
    // it is needed before the arguments are written.
    const int32_t count = arguments ? arguments->count : 0;
    DDL_append_string(statement, vtd__dyn_def_function, name);
    DDL_append_string(statement, vtd__dyn_func_entry_point, DDL_name(node, kFunctionEntryPoint));
    DDL_append_string(statement, vtd__dyn_func_module_name, DDL_name(node, kFunctionModule));
    // The result comes first because its position is a clause of the function, which has to
    // precede the argument definitions.
    emit_function_result(statement, name, node_at(node, kFunctionReturns), count);
    // Positions count from 1 and slots from 0. Position 0 is left for a result that is not an
    // argument.
    for (int32_t position = 1; position <= count; ++position) {
        check_argument_position(position);
        const SqlNode* argument = arguments->children()[position - 1].as_node();
        SqlField* field = field_at(argument, 0);
        const SqlNode* declared = node_at(argument, 1);
        // Without a declared mechanism a blob goes by descriptor and everything else by reference.
        // The test for null keeps an argument without a field from being read here.
        int32_t mechanism = field && field->dtype == DT_BLOB ? kBlobDescriptor : kByReference;
        if (declared)
            mechanism = integer_of(declared);
        emit_function_argument(statement, name, position, mechanism, field);
    }
    // This closes the function; each argument has already written its own end.
    DDL_append_code(statement, vtd__dyn_end);
}

}  // namespace Kolvane
