// blr_queries.cpp: the selection request and the data statements.
#include "sql/generate/blr_queries.h"

#include <vector>

#include "common/errors/status_vector.h"
#include "engine/data/values/value_descriptor.h"
#include "sql/base/node_make.h"
#include "sql/base/records.h"
#include "sql/base/sql_errors.h"
#include "sql/base/sql_pools.h"
#include "sql/base/sql_strings.h"
#include "sql/generate/blr_messages.h"
#include "sql/generate/blr_values.h"
#include "sql/generate/blr_writer.h"
#include "sql/semantic/catalog.h"
#include "sql/semantic/query_context.h"
#include "sql/semantic/result_types.h"
#include "sql/semantic/sem_pass.h"

namespace Kolvane {

namespace {

using Kind = SqlNodeKind;

// Never returns, so callers go on to dereference whatever they have just tested without a branch
// of their own.
[[noreturn]] void not_supported() { DSQL_post_sql_error(-901, qel_dsql_internal_err, {STATUS_ARG_CODE, qel_node_err}); }

// An index at or past the node's count gives null, so callers can treat a left-off trailing
// operand like an empty one. The node itself must not be null.
SqlNode* child(const SqlNode* node, size_t index) {
    return index < node->count ? node->children()[index].as_node() : nullptr;
}

void context_byte(SqlStatement* statement, uint16_t number) { BLR_append_context(statement, number); }

// ---- describe names of the select list ----

SqlString* text(const char* value) { return SQLSTR_from_text(value); }

// Fills in where a column comes from. A context with neither relation nor procedure, like a null
// context, leaves both names as they were.
void name_relation(SqlParameter* parameter, const SqlQueryContext* context) {
    if (!context)
        return;
    if (context->relation) {
        parameter->relation_name = context->relation->name;
        parameter->owner_name = context->relation->owner;
    } else if (context->procedure) {
        parameter->relation_name = context->procedure->name;
        parameter->owner_name = context->procedure->owner;
    }
}

// Number 3 gives VTDCODE, for example. Entry 0 only fills the place, so 0, negative numbers and 6
// or more give null and the item is then described without a name.
const char* context_variable_name(int64_t number) {
    static constexpr const char* kNames[] = {"",        "CURRENT_CONNECTION", "CURRENT_TRANSACTION", "VTDCODE",
                                             "SQLCODE", "ROW_COUNT"};
    return number > 0 && number < static_cast<int64_t>(std::size(kNames)) ? kNames[number] : nullptr;
}

// The name a select-list item is described with (null: none).
SqlString* item_name(SqlParameter* parameter, const SqlNode* item) {
    switch (item->kind) {
    // Filling the relation and owner names is a side effect of asking for the field's name; it
    // happens even when the second slot holds no field and null is returned.
    case Kind::node_field: {
        const SqlChild& slot = item->children()[0];
        if (slot.type == SqlChildType::record)
            name_relation(parameter, static_cast<const SqlQueryContext*>(slot.record));
        return item->children()[1].type == SqlChildType::field ? item->children()[1].field->name : nullptr;
    }
    // A map reference has no name of its own. The search goes on in the mapped expression, so a
    // reference to a SUM is described as SUM and one to a plain field also picks up its relation.
    case Kind::node_map_ref: {
        const auto* entry = static_cast<const SqlMapEntry*>(item->children()[1].record);
        return entry && entry->expression ? item_name(parameter, entry->expression) : nullptr;
    }
    case Kind::node_dbkey:
        name_relation(parameter, BLR_context_of(item, 0));
        return text("DB_KEY");
    case Kind::node_avg:
    case Kind::node_avg2:
        return text("AVG");
    case Kind::node_sum:
    case Kind::node_sum2:
        return text("SUM");
    case Kind::node_min:
        return text("MIN");
    case Kind::node_max:
        return text("MAX");
    case Kind::node_count:
        return text("COUNT");
    case Kind::node_user_name:
        return text("USER");
    case Kind::node_current_role:
        return text("ROLE");
    case Kind::node_substring:
        return text("SUBSTRING");
    case Kind::node_cast:
        return text("CAST");
    case Kind::node_upper:
        return text("UPPER");
    case Kind::node_gen_id:
    case Kind::node_gen_id2:
        return text("GEN_ID");
    // The first slot holds either a function record or just the name as a string; the slot's type
    // has to be tested before the record is read.
    case Kind::node_function_call: {
        const SqlChild& slot = item->children()[0];
        if (slot.type == SqlChildType::record)
            return static_cast<const SqlFunction*>(slot.record)->name;
        return slot.as_string();
    }
    // The variable's number may sit in a literal node or directly in the slot, and both forms are
    // accepted.
    case Kind::node_context_variable: {
        const SqlChild& slot = item->children()[0];
        const SqlNode* number = slot.as_node();
        const char* name = context_variable_name(number ? number->children()[0].integer : slot.integer);
        return name ? text(name) : nullptr;
    }
    default:
        return nullptr;
    }
}

// An alias replaces only the alias name: SUM(X) AS TOTAL gets field name SUM and alias TOTAL,
// while a bare SUM(X) gets SUM for both. The relation names are set through item_name in either
// case.
void describe_item(SqlParameter* parameter, const SqlNode* item) {
    if (item->kind == Kind::node_alias) {
        const SqlNode* aliased = child(item, 0);
        parameter->field_name = aliased ? item_name(parameter, aliased) : nullptr;
        parameter->alias_name = item->children()[1].as_string();
        return;
    }
    parameter->field_name = item_name(parameter, item);
    parameter->alias_name = parameter->field_name;
}

// ---- the receive message of a selection ----

enum class RowField : uint8_t { value, dbkey, record_version };

// Ties one field of the receive message to the source of its value, so that the message can be
// built first and the assignments written later. Either item or context is set, as kind tells, and
// the other is null.
struct RowParameter {
    SqlParameter* parameter;
    RowField kind;
    SqlNode* item;                   // value
    const SqlQueryContext* context;  // db key and record version
};

// Creates the message on first use; a message already in the slot is returned as it is and number
// is then ignored.
SqlMessage* message_of(SqlMessage** slot, uint16_t number) {
    if (!*slot) {
        *slot = static_cast<SqlMessage*>(ALLD_allocate_zeroed(sizeof(SqlMessage), kSqlBlockMessage));
        (*slot)->number = number;
    }
    return *slot;
}

// Adds a field that the request needs for itself, not one from the select list. The descriptor is
// reset before its type is set, so nothing else in it is left over.
SqlParameter* plain_parameter(SqlMessage* message, uint8_t dtype, int16_t sub_type, uint16_t length) {
    SqlParameter* parameter = MESSAGE_add_parameter(message, false, false, 0);
    parameter->internal = ValueDescriptor{};
    parameter->internal.dtype = dtype;
    parameter->internal.sub_type = sub_type;
    parameter->internal.length = length;
    return parameter;
}

// The table streams of a selection's FROM list, in order.
void table_contexts(const SqlNode* rse, std::vector<const SqlQueryContext*>* contexts) {
    // Only streams standing directly in the list count. One of another kind is passed over without
    // looking inside it, and a procedure's context has no relation, so neither adds a db key.
    const SqlNode* streams = child(rse, 0);
    if (!streams || streams->kind != Kind::node_list)
        return;
    for (size_t i = 0; i < streams->count; ++i) {
        const SqlNode* stream = child(streams, i);
        if (!stream || stream->kind != Kind::node_context_ref)
            continue;
        const auto* context = static_cast<const SqlQueryContext*>(stream->children()[0].record);
        if (context && context->relation)
            contexts->push_back(context);
    }
}

// Fields are added in the order select items, end-of-rows flag, then a db key and record version
// for each table. Two items from one table give item 1, item 2, flag, db key, version. The flag is
// left out of the returned row because it is assigned separately, with a different value in each
// of the two sends.
std::vector<RowParameter> row_parameters(SqlStatement* statement, SqlNode* rse) {
    SqlMessage* receive = message_of(&statement->receive, 1);
    std::vector<RowParameter> row;
    const SqlNode* items = child(rse, 4);
    for (size_t i = 0; items && i < items->count; ++i) {
        SqlNode* item = child(items, i);
        if (!item)
            not_supported();
        SqlParameter* parameter = MESSAGE_add_parameter(receive, true, true, 0);
        NODE_describe(&parameter->internal, item);
        // Only the item's type description is wanted for the message field; an address taken over
        // with it would not belong to the message.
        parameter->internal.address = nullptr;
        parameter->references[0] = item;
        describe_item(parameter, item);
        row.push_back({parameter, RowField::value, item, nullptr});
    }
    statement->end_of_rows = plain_parameter(receive, DT_SMALLINT, 0, 2);
    // Operand 3 is present under DISTINCT. A row may then stand for several records, so no single
    // db key would identify it.
    if (child(rse, 3))
        return row;
    std::vector<const SqlQueryContext*> tables;
    table_contexts(rse, &tables);
    const bool versions = !BLR_old_database(statement);
    for (const SqlQueryContext* context : tables) {
        const auto length = static_cast<uint16_t>(context->relation->dbkey_length);
        SqlParameter* dbkey = plain_parameter(receive, DT_CHAR, 1, length);
        dbkey->relation_name = context->relation->name;
        row.push_back({dbkey, RowField::dbkey, nullptr, context});
        SqlParameter* version = nullptr;
        if (versions) {
            // The record version takes half the length of the db key: a key of 8 bytes goes with a
            // version of 4.
            version = plain_parameter(receive, DT_CHAR, 1, static_cast<uint16_t>(length / 2));
            version->relation_name = context->relation->name;
            row.push_back({version, RowField::record_version, nullptr, context});
        }
        // One table: a positioned UPDATE or DELETE finds its row by these.
        if (tables.size() == 1) {
            // With two or more tables neither pointer is set here, though the fields are still
            // sent. For an old database the version stored is null.
            statement->dbkey = dbkey;
            statement->record_version = version;
        }
    }
    return row;
}

// Writes 1 along with a row and 0 after the last one. row_parameters must have run first, since it
// creates the flag's field.
void end_of_rows(SqlStatement* statement, int16_t flag) {
    BLR_append_verb(statement, blr_assignment);
    BLR_append_short_literal(statement, flag);
    BLR_emit_parameter(statement, statement->end_of_rows);
}

// A number for the new record of a modify when the pass gave its target
// the stream's own context: one past every context of the statement.
uint16_t new_record_context(SqlStatement* statement, const SqlNode* node) {
    const SqlQueryContext* old_context = BLR_context_of(node, 0);
    const SqlQueryContext* new_context = BLR_context_of(node, 1);
    // The contexts are compared by identity, not by number; a distinct new context already has a
    // number that can be used.
    if (new_context != old_context)
        return new_context->number;
    SemCompileState* state = SEM_state(statement);
    // With an old context 3 and a counter of 2, the counter is raised to 4, 4 is returned and 5 is
    // left for the next caller. Without this step the new record could get the number of the old
    // one, and the two could not be told apart.
    if (state->context_counter <= old_context->number)
        state->context_counter = static_cast<uint16_t>(old_context->number + 1);
    return state->context_counter++;
}

// The assignments of a modify: targets of the modified stream are fields
// of the new record.
void modify_assignments(SqlStatement* statement, const SqlNode* list, const SqlQueryContext* old_context,
                        uint16_t new_number) {
    if (!list || list->kind != Kind::node_list)
        not_supported();
    BLR_append_verb(statement, blr_begin);
    for (size_t i = 0; i < list->count; ++i) {
        SqlNode* assignment = child(list, i);
        if (!assignment || assignment->kind != Kind::node_assignment)
            not_supported();
        SqlNode* target = child(assignment, 1);
        BLR_append_verb(statement, blr_assignment);
        BLR_emit_value(statement, child(assignment, 0));
        // Only the target is redirected; the value keeps the old record's context. With old
        // context 0 and new context 1, X = X + 1 reads X from 0 and stores into 1. A target in
        // another context takes the ordinary path below.
        const bool ours = target && target->kind == Kind::node_field &&
                          target->children()[0].type == SqlChildType::record &&
                          target->children()[0].record == old_context;
        if (ours)
            BLR_emit_field_of(statement, target, new_number);
        else
            BLR_emit_value(statement, target);
    }
    BLR_append_verb(statement, blr_end);
}

void modify(SqlStatement* statement, const SqlNode* node, const SqlNode* assignments) {
    const SqlQueryContext* old_context = BLR_context_of(node, 0);
    // Fetched once and passed on, because a second call could advance the counter and give the
    // assignments a number other than the one written after blr_modify.
    const uint16_t new_number = new_record_context(statement, node);
    BLR_append_verb(statement, blr_modify);
    context_byte(statement, old_context->number);
    context_byte(statement, new_number);
    modify_assignments(statement, assignments, old_context, new_number);
}

// Writes only the head of a loop. The caller must append exactly one statement next, which becomes
// the loop's body; without a selection nothing is written and that statement stands alone.
void for_selection(SqlStatement* statement, SqlNode* rse) {
    if (!rse)
        return;
    BLR_append_verb(statement, blr_for);
    BLR_emit_selection(statement, rse);
}

}  // namespace

void BLR_emit_selection_request(SqlStatement* statement, SqlNode* rse) {
    if (!rse || rse->kind != Kind::node_rse)
        not_supported();
    // This comes before any BLR is written: the layout needs the complete list of fields, and the
    // assignments below refer to fields of the laid-out message.
    const std::vector<RowParameter> row = row_parameters(statement, rse);
    BLR_lay_out_message(statement, statement->receive);
    const bool input = statement->send && statement->send->parameters;
    if (input)
        BLR_lay_out_message(statement, statement->send);
    else
        statement->send = nullptr;
    if (input) {
        BLR_append_verb(statement, blr_receive);
        BLR_append_byte(statement, 0);
    }
    BLR_append_verb(statement, blr_for);
    if (!BLR_old_database(statement))
        BLR_append_verb(statement, blr_stall);
    BLR_emit_selection(statement, rse);
    // This send, with its begin and end block, is the single statement that forms the body of the
    // loop.
    BLR_append_verb(statement, blr_send);
    BLR_append_byte(statement, 1);
    BLR_append_verb(statement, blr_begin);
    end_of_rows(statement, 1);
    // The assignments run from the last field to the first: version, db key, item 2, item 1 in a
    // one-table selection of two items. Each entry carries its own parameter, so the order does
    // not change which field gets which value.
    for (auto entry = row.rbegin(); entry != row.rend(); ++entry) {
        BLR_append_verb(statement, blr_assignment);
        switch (entry->kind) {
        case RowField::value:
            BLR_emit_value(statement, entry->item);
            break;
        case RowField::dbkey:
            BLR_append_verb(statement, blr_dbkey);
            context_byte(statement, entry->context->number);
            break;
        case RowField::record_version:
            BLR_append_verb(statement, blr_record_version);
            context_byte(statement, entry->context->number);
            break;
        }
        BLR_emit_parameter(statement, entry->parameter);
    }
    BLR_append_verb(statement, blr_end);
    // Stands after the loop's body and so runs once, when the rows are used up. An empty selection
    // sends only this message. Just the flag is assigned, so the other fields hold no row.
    BLR_append_verb(statement, blr_send);
    BLR_append_byte(statement, 1);
    end_of_rows(statement, 0);
}

// The target goes through the ordinary value writer and keeps its own context; a modify needs
// modify_assignments instead.
void BLR_emit_assignment(SqlStatement* statement, SqlNode* assignment) {
    if (!assignment || assignment->kind != Kind::node_assignment)
        not_supported();
    BLR_append_verb(statement, blr_assignment);
    BLR_emit_value(statement, child(assignment, 0));
    BLR_emit_value(statement, child(assignment, 1));
}

// An empty list still gives a begin and end pair, which counts as one statement.
void BLR_emit_assignments(SqlStatement* statement, SqlNode* list) {
    if (!list || list->kind != Kind::node_list)
        not_supported();
    BLR_append_verb(statement, blr_begin);
    for (size_t i = 0; i < list->count; ++i)
        BLR_emit_assignment(statement, child(list, i));
    BLR_append_verb(statement, blr_end);
}

// The loop comes first so that the values can refer to its streams. The target is written with
// BLR_emit_context because a store introduces its own stream, whereas modify and erase name an
// existing one by number.
void BLR_emit_store(SqlStatement* statement, SqlNode* store) {
    for_selection(statement, child(store, 2));
    BLR_append_verb(statement, blr_store);
    BLR_emit_context(statement, BLR_context_of(store, 0));
    BLR_emit_assignments(statement, child(store, 1));
}

// Operand 3 is the selection and operand 2 the assignments; the loop it opens provides the old
// context that the modify names.
void BLR_emit_modify(SqlStatement* statement, SqlNode* node) {
    for_selection(statement, child(node, 3));
    modify(statement, node, child(node, 2));
}

void BLR_emit_erase(SqlStatement* statement, SqlNode* erase) {
    for_selection(statement, child(erase, 1));
    BLR_emit_erase_current(statement, erase);
}

// Writes no loop, so the context it names has to be opened elsewhere; BLR_emit_erase does that
// through its selection.
void BLR_emit_erase_current(SqlStatement* statement, SqlNode* erase) {
    BLR_append_verb(statement, blr_erase);
    context_byte(statement, BLR_context_of(erase, 0)->number);
}

// Same as BLR_emit_modify without the loop; operand 3 is not looked at.
void BLR_emit_modify_current(SqlStatement* statement, SqlNode* node) { modify(statement, node, child(node, 2)); }

}  // namespace Kolvane
