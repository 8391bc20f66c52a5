// ddl_views.cpp: the DYN of a view: its selection's BLR, the relations it
// reads with their context numbers, one column per select-list item (a
// base column or a computed expression), and the before-update and
// before-insert triggers that keep WITH CHECK OPTION.
#include "sql/generate/ddl_views.h"

#include <vector>

#include "engine/data/values/data_types.h"
#include "qvapi.h"
#include "sql/base/node_make.h"
#include "sql/base/records.h"
#include "sql/base/sql_errors.h"
#include "sql/base/sql_strings.h"
#include "sql/generate/blr_values.h"
#include "sql/generate/blr_writer.h"
#include "sql/generate/ddl_checks.h"
#include "sql/generate/ddl_writer.h"
#include "sql/semantic/catalog.h"
#include "sql/semantic/result_types.h"
#include "sql/semantic/sem_ddl.h"

namespace Kolvane {

namespace {

using Kind = SqlNodeKind;

// View definition slots.
constexpr size_t kViewName = 0;
constexpr size_t kViewColumns = 1;
constexpr size_t kViewSelect = 2;
constexpr size_t kViewCheckOption = 3;
constexpr size_t kViewSource = 4;

// node_select_expression slots.
constexpr size_t kSelectDistinct = 1;
constexpr size_t kSelectList = 2;
constexpr size_t kSelectFrom = 3;
constexpr size_t kSelectWhere = 4;
constexpr size_t kSelectGroupBy = 5;
constexpr size_t kSelectHaving = 6;

// node_rse's select list.
constexpr size_t kRseSelectList = 4;

constexpr int16_t kCheckOptionSystemFlag = 5;
constexpr int16_t kBeforeUpdate = 3;

[[noreturn]] void view_error(qel_status_code code) {
    DSQL_post_sql_error(-607, qel_dsql_command_err, {STATUS_ARG_CODE, code});
}

SqlNode* child(const SqlNode* node, size_t index) { return node ? node->children()[index].as_node() : nullptr; }

// The catalogue's field type code of a descriptor's type.
int32_t type_code(uint16_t dtype) {
    switch (dtype) {
    case DT_CHAR:
        return 14;
    case DT_CSTRING:
        return 40;
    case DT_VARCHAR:
        return 37;
    case DT_SMALLINT:
        return 7;
    case DT_INTEGER:
        return 8;
    case DT_QUAD:
        return 9;
    case DT_FLOAT:
        return 10;
    case DT_DOUBLE:
    case DT_D_FLOAT:
        return 27;
    case DT_DATE:
        return 12;
    case DT_TIME:
        return 13;
    case DT_TIMESTAMP:
        return 35;
    case DT_BLOB:
        return 261;
    case DT_BIGINT:
        return 16;
    default:
        return 0;
    }
}

// One select-list item: the value and the name the view gives it.
struct ViewItem {
    SqlNode* value;
    const SqlString* name;
};

ViewItem view_item(SqlNode* item) {
    if (item->kind == Kind::node_alias)
        return {child(item, 0), item->children()[1].as_string()};
    if (item->kind == Kind::node_field && item->children()[1].type == SqlChildType::field)
        return {item, item->children()[1].field->name};
    return {item, nullptr};
}

// Name i of the view's column list (node_field_name nodes).
const SqlString* listed_name(const SqlNode* names, size_t i) {
    const SqlNode* name = child(names, i);
    return name ? name->children()[1].as_string() : names->children()[i].as_string();
}

// The alias the view's parse tree gives select-list item i, or null.
const SqlString* parsed_alias(const SqlNode* select, size_t i) {
    const SqlNode* list = select && select->kind == Kind::node_select_expression ? child(select, kSelectList) : nullptr;
    const SqlNode* item = list && i < list->count ? child(list, i) : nullptr;
    return item && item->kind == Kind::node_alias ? item->children()[1].as_string() : nullptr;
}

// Whether a parse tree holds a node of the kind.
bool holds_kind(const SqlNode* node, Kind kind) {
    if (!node)
        return false;
    if (node->kind == kind)
        return true;
    for (const SqlChild& slot : node->slots()) {
        if (slot.type == SqlChildType::node && holds_kind(slot.node, kind))
            return true;
    }
    return false;
}

// The rules of WITH CHECK OPTION over the view's parse tree and its
// resolved select list.
void check_option_rules(const SqlNode* select, const SqlNode* list) {
    for (size_t i = 0; list && i < list->count; ++i) {
        const SqlNode* value = view_item(list->children()[i].as_node()).value;
        if (!value || value->kind != Kind::node_field)
            view_error(qel_col_name_err);
    }
    if (!select || select->kind != Kind::node_select_expression)
        view_error(qel_table_view_err);
    const SqlNode* from = child(select, kSelectFrom);
    if (!from || from->count != 1 || !child(from, 0) || child(from, 0)->kind != Kind::node_relation_name)
        view_error(qel_table_view_err);
    const SqlNode* where = child(select, kSelectWhere);
    if (!where)
        view_error(qel_where_err);
    if (child(select, kSelectDistinct) || child(select, kSelectGroupBy) || child(select, kSelectHaving))
        view_error(qel_distinct_err);
    if (holds_kind(where, Kind::node_select_expression))
        view_error(qel_subquery_err);
}

using ViewColumns = std::vector<std::pair<std::string_view, const SqlString*>>;

SqlNode* field_name(const char* qualifier, const SqlString* name, const SqlNode* at) {
    SqlNode* field = NODE_new_at(Kind::node_field_name, 2, at);
    field->children()[0].type = SqlChildType::string;
    field->children()[0].string = SQLSTR_from_text(qualifier);
    field->children()[1].type = SqlChildType::string;
    field->children()[1].string = const_cast<SqlString*>(name);
    return field;
}

SqlNode* combine(Kind kind, SqlNode* left, SqlNode* right) {
    SqlNode* node = NODE_new(kind, right ? 2 : 1);
    node->children()[0].type = SqlChildType::node;
    node->children()[0].node = left;
    if (right) {
        node->children()[1].type = SqlChildType::node;
        node->children()[1].node = right;
    }
    return node;
}

// How a column name of the view's WHERE is rewritten.
enum class OtherNames : uint8_t { temp, null };

// A copy of a parse tree of the view's WHERE.  With onto_new, a column
// name that a view column shows becomes NEW's column of the view's name;
// every other name becomes TEMP's (the base row) or NULL.
SqlNode* rewrite_where(const SqlNode* node, const ViewColumns& columns, bool onto_new, OtherNames others) {
    if (!node)
        return nullptr;
    if (node->kind == Kind::node_field_name) {
        const SqlString* name = node->children()[1].as_string();
        const std::string_view base = name ? name->view() : std::string_view{};
        for (const auto& [column, view_name] : columns) {
            if (onto_new && column == base)
                return field_name("NEW", view_name, node);
        }
        if (others == OtherNames::null)
            return NODE_new(Kind::node_null, 0);
        return field_name("TEMP", name, node);
    }
    // The semantic pass leaves its input unchanged, so a part without
    // column names (a constant keeps its value in its own slot) is shared.
    if (!holds_kind(node, Kind::node_field_name))
        return const_cast<SqlNode*>(node);
    SqlNode* copy = NODE_new_like(node);
    for (size_t i = 0; i < node->count; ++i) {
        const SqlChild& slot = node->children()[i];
        copy->children()[i] = slot;
        if (slot.type == SqlChildType::node)
            copy->children()[i].node = rewrite_where(slot.node, columns, onto_new, others);
    }
    return copy;
}

// The trigger verb of a check-option trigger up to its BLR.
void begin_check_option_trigger(SqlStatement* statement, std::string_view view, int16_t type) {
    DDL_append_string(statement, vtd__dyn_def_trigger, std::string_view{});
    DDL_append_string(statement, vtd__dyn_rel_name, view);
    DDL_append_number(statement, vtd__dyn_trg_type, type);
    DDL_append_code(statement, vtd__dyn_sql_object);
}

void end_check_option_trigger(SqlStatement* statement) {
    DDL_append_number(statement, vtd__dyn_system_flag, kCheckOptionSystemFlag);
    DDL_append_code(statement, vtd__dyn_end);
}

// Before update: the base row the update changes is found as TEMP (the
// view's WHERE holds for it and each view column's old value is its base
// column's), and the new values must keep the view's WHERE.
void emit_update_check(SqlStatement* statement, SqlNode* view_node, std::string_view view, SqlRelation* base,
                       const SqlNode* where, const ViewColumns& columns) {
    begin_check_option_trigger(statement, view, kBeforeUpdate);
    SqlNode* match = rewrite_where(where, columns, false, OtherNames::temp);
    for (const auto& [column, view_name] : columns) {
        const SqlString* base_name = SQLSTR_from_bytes(column.data(), column.size());
        SqlNode* same =
            combine(Kind::node_eql, field_name("OLD", view_name, where), field_name("TEMP", base_name, where));
        SqlNode* both_missing = combine(Kind::node_and,
                                        combine(Kind::node_missing, field_name("OLD", view_name, where), nullptr),
                                        combine(Kind::node_missing, field_name("TEMP", base_name, where), nullptr));
        match = combine(Kind::node_and, match, combine(Kind::node_or, same, both_missing));
    }
    SqlNode* kept = rewrite_where(where, columns, true, OtherNames::temp);
    const SqlQueryContext* temp = SEM_view_check_contexts(statement, view_node, base);
    SqlNode* resolved_match = SEM_expression(statement, match, false);
    SqlNode* resolved_kept = SEM_expression(statement, kept, false);
    const uint32_t offset = DDL_begin_blr(statement, vtd__dyn_trg_blr);
    BLR_append_verb(statement, blr_begin);
    BLR_append_verb(statement, blr_for);
    BLR_append_verb(statement, blr_rse);
    BLR_append_byte(statement, 1);
    BLR_emit_context(statement, temp);
    BLR_append_verb(statement, blr_boolean);
    BLR_emit_value(statement, resolved_match);
    BLR_append_verb(statement, blr_end);
    BLR_append_verb(statement, blr_begin);
    DDL_emit_check_guard(statement, resolved_kept);
    BLR_append_verb(statement, blr_end);
    BLR_append_verb(statement, blr_end);
    DDL_end_blr(statement, offset);
    end_check_option_trigger(statement);
}

// Before insert: the new values must keep the view's WHERE; a base column
// the view does not show is NULL in the row it stores.
void emit_insert_check(SqlStatement* statement, std::string_view view, const SqlNode* where,
                       const ViewColumns& columns) {
    begin_check_option_trigger(statement, view, kSemTriggerBeforeInsert);
    SqlNode* check = NODE_new(Kind::node_check_constraint, 9);
    check->children()[0].type = SqlChildType::string;
    check->children()[0].string = SQLSTR_from_text("");
    check->children()[4].type = SqlChildType::node;
    check->children()[4].node = rewrite_where(where, columns, true, OtherNames::null);
    SqlNode* resolved = SEM_check_condition(statement, check, statement->relation_defined);
    const uint32_t offset = DDL_begin_blr(statement, vtd__dyn_trg_blr);
    BLR_append_verb(statement, blr_begin);
    DDL_emit_check_guard(statement, resolved);
    BLR_append_verb(statement, blr_end);
    DDL_end_blr(statement, offset);
    end_check_option_trigger(statement);
}

// The base table of a view over one table: its one relation context.
SqlRelation* base_relation(SqlStatement* statement) {
    for (SqlStackCell* cell = SEM_state(statement)->contexts; cell; cell = cell->next) {
        if (SqlRelation* relation = static_cast<const SqlQueryContext*>(cell->object)->relation)
            return relation;
    }
    view_error(qel_table_view_err);
}

void emit_contexts(SqlStatement* statement) {
    std::vector<const SqlQueryContext*> contexts;
    for (SqlStackCell* cell = SEM_state(statement)->contexts; cell; cell = cell->next)
        contexts.insert(contexts.begin(), static_cast<const SqlQueryContext*>(cell->object));
    for (const SqlQueryContext* context : contexts) {
        if (!context->relation)
            continue;
        DDL_append_string(statement, vtd__dyn_view_relation, context->relation->name);
        DDL_append_number(statement, vtd__dyn_view_context, context->number);
        DDL_append_string(statement, vtd__dyn_view_context_name,
                          context->alias ? context->alias : context->relation->name);
        DDL_append_code(statement, vtd__dyn_end);
    }
}

// A computed view column: its type from the expression and its BLR.
void emit_computed_column(SqlStatement* statement, const SqlString* name, SqlNode* value, SqlField* field) {
    ValueDescriptor type;
    NODE_describe(&type, value);
    DDL_append_string(statement, vtd__dyn_def_sql_fld, name);
    DDL_append_number(statement, vtd__dyn_fld_type, type_code(type.dtype));
    DDL_append_number(statement, vtd__dyn_fld_length, type.dtype == DT_VARCHAR ? type.length - 2 : type.length);
    DDL_append_number(statement, vtd__dyn_fld_scale, type.scale);
    DDL_append_number(statement, vtd__dyn_fld_sub_type, CONV_is_text_type(type.dtype) ? 0 : type.sub_type);
    DDL_append_value_blr(statement, vtd__dyn_fld_computed_blr, value);
    NODE_type_field(field, type);
}

}  // namespace

void DDL_emit_view(SqlStatement* statement, SqlNode* node) {
    const std::string_view name = DDL_name(node, kViewName);
    if (node->kind == Kind::node_recreate_view) {
        DDL_append_code(statement, vtd__dyn_begin);
        const SqlRelation* existing = CATALOG_relation(statement, name);
        if (existing && (existing->flags & SQL_REL_VIEW)) {
            DDL_append_string(statement, vtd__dyn_delete_rel, name);
            DDL_append_code(statement, vtd__dyn_end);
        }
    } else if (node->kind != Kind::node_create_view) {
        DSQL_error_internal("view definition of another node");
    }
    DDL_append_string(statement, vtd__dyn_def_view, name);
    DDL_append_number(statement, vtd__dyn_rel_sql_protection, 1);
    SqlRelation* view = SEM_define_relation(statement, name, nullptr);
    view->flags |= SQL_REL_VIEW;

    SqlNode* rse = SEM_view_query(statement, node);
    // Later resolutions empty the context stack; the check option needs
    // the selection's one base table.
    SqlRelation* base = child(node, kViewCheckOption) ? base_relation(statement) : nullptr;
    const uint32_t offset = DDL_begin_blr(statement, vtd__dyn_view_blr);
    BLR_emit_selection(statement, rse);
    DDL_end_blr(statement, offset);
    if (const SqlString* source = node->children()[kViewSource].as_string())
        DDL_append_string(statement, vtd__dyn_view_source, source);
    emit_contexts(statement);

    const SqlNode* list = child(rse, kRseSelectList);
    const SqlNode* names = child(node, kViewColumns);
    const size_t count = list ? list->count : 0;
    if (names && names->count != count)
        view_error(qel_num_field_err);
    // The base column each view column shows, for the check option.
    ViewColumns columns;
    for (size_t i = 0; i < count; ++i) {
        ViewItem item = view_item(list->children()[i].as_node());
        if (const SqlString* alias = parsed_alias(child(node, kViewSelect), i))
            item.name = alias;
        const SqlString* column_name = names ? listed_name(names, i) : item.name;
        SqlField field{};
        uint16_t context = 0;
        if (item.value && item.value->kind == Kind::node_field &&
            item.value->children()[1].type == SqlChildType::field) {
            const SqlField* base = item.value->children()[1].field;
            context = BLR_context_of(item.value, 0)->number;
            DDL_append_string(statement, vtd__dyn_def_local_fld, column_name);
            DDL_append_string(statement, vtd__dyn_fld_base_fld, base->name);
            field = *base;
            columns.emplace_back(base->name->view(), column_name);
        } else {
            if (!column_name || !column_name->length)
                view_error(qel_specify_field_err);
            emit_computed_column(statement, column_name, item.value, &field);
        }
        DDL_append_number(statement, vtd__dyn_view_context, context);
        field.name = const_cast<SqlString*>(column_name);
        SEM_define_column(statement, &field);
        DDL_append_number(statement, vtd__dyn_fld_position, static_cast<int32_t>(i));
        DDL_append_code(statement, vtd__dyn_end);
    }
    if (child(node, kViewCheckOption)) {
        const SqlNode* select = child(node, kViewSelect);
        check_option_rules(select, list);
        const SqlNode* where = child(select, kSelectWhere);
        emit_update_check(statement, node, name, base, where, columns);
        emit_insert_check(statement, name, where, columns);
    }
    DDL_append_code(statement, vtd__dyn_end);
    if (node->kind == Kind::node_recreate_view)
        DDL_append_code(statement, vtd__dyn_end);
    statement->type = static_cast<int32_t>(SqlStatementType::STMT_DDL);
}

}  // namespace Kolvane
