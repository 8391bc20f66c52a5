// ddl_routines.cpp: the DYN of stored procedures (parameters, inputs and
// outputs counts, the body's BLR) and of triggers (table, firing type,
// position, activity, the body's BLR).
#include "sql/generate/ddl_routines.h"

#include <string>

#include "common/errors/status_vector.h"
#include "qvapi.h"
#include "sql/base/records.h"
#include "sql/base/sql_errors.h"
#include "sql/base/sql_strings.h"
#include "sql/generate/blr_procedures.h"
#include "sql/generate/blr_writer.h"
#include "sql/generate/ddl_writer.h"
#include "sql/semantic/catalog.h"
#include "sql/semantic/sem_ddl.h"

namespace Kolvane {

namespace {

using Kind = SqlNodeKind;

// Procedure definition slots.
constexpr size_t kProcedureName = 0;
// DDL_emit_procedure and emit_procedure_verb read these slots. SEM_procedure_body is handed the
// whole definition node instead of a single slot.
constexpr size_t kProcedureInputs = 1;
constexpr size_t kProcedureOutputs = 2;
constexpr size_t kProcedureSource = 5;

// Trigger definition slots.
constexpr size_t kTriggerName = 0;
constexpr size_t kTriggerTable = 1;
constexpr size_t kTriggerActivity = 2;
constexpr size_t kTriggerType = 3;
constexpr size_t kTriggerPosition = 4;
constexpr size_t kTriggerBody = 5;
constexpr size_t kTriggerSource = 6;

// Inputs and outputs are each numbered from 0, so this value is what tells input 0 from output 0.
constexpr int32_t kParameterInput = 0;
constexpr int32_t kParameterOutput = 1;

// A body's BLR string (which writer frames with its own version byte and
// blr_eoc) after the clause code and its 2-byte length, patched once the
// string is written.
template <typename Writer>
void embed_body(SqlStatement* statement, uint8_t code, Writer&& writer) {
    // The length cannot be known before the body is written, so a zero word holds its place. With
    // the word at offset 100 and the writer ending at 142, the length is 142 - 100 - 2 = 40, which
    // excludes the word itself. The writer must append to this same statement, because
    // blr_position is the only measure.
    DDL_append_code(statement, code);
    const uint32_t offset = statement->blr_position;
    BLR_append_word(statement, 0);
    writer();
    const uint32_t length = statement->blr_position - offset - 2;
    // The length field has 16 bits. A body over 65535 bytes raises an error here, since the cast
    // below would otherwise cut its length short.
    if (length > UINT16_MAX)
        DSQL_post_sql_error(-904, qel_imp_exc);
    BLR_patch_word(statement, offset, static_cast<uint16_t>(length));
}

// The parameters of one list, numbered from 0, then their count.
void emit_parameters(SqlStatement* statement, const SqlNode* list, int32_t type, uint8_t count_code) {
    // count is both the next parameter number and the final total. Entries that hold no field are
    // skipped without advancing it, so the numbers stay consecutive. A null list writes nothing.
    int32_t count = 0;
    for (size_t i = 0; list && i < list->count; ++i) {
        const SqlNode* definition = list->children()[i].as_node();
        if (!definition || definition->children()[0].type != SqlChildType::field)
            continue;
        SqlField* field = definition->children()[0].field;
        DDL_append_string(statement, vtd__dyn_def_parameter, field->name);
        DDL_append_number(statement, vtd__dyn_prm_number, count);
        DDL_append_number(statement, vtd__dyn_prm_type, type);
        // This must come before the type clauses, which write the character set and byte length it
        // stores in the field. No column is inherited from (false), and the 1 below marks a
        // routine argument, which leaves out the collation and the blob segment length.
        DDL_resolve_character_set(statement, field, nullptr, false);
        DDL_emit_type_clauses(statement, field, 1);
        DDL_append_code(statement, vtd__dyn_end);
        ++count;
    }
    if (count)
        DDL_append_number(statement, count_code, count);
}

// The names come from the catalogue's linked list and not from the statement. The deletes are
// written before the new definitions, inside the same modify verb.
void drop_parameters(SqlStatement* statement, const SqlField* fields) {
    for (const SqlField* field = fields; field; field = field->next) {
        DDL_append_string(statement, vtd__dyn_delete_parameter, field->name);
        DDL_append_code(statement, vtd__dyn_end);
    }
}

// One procedure verb: kind is create (also for RECREATE) or alter.
void emit_procedure_verb(SqlStatement* statement, SqlNode* node, Kind kind, const SqlProcedure* existing) {
    const std::string_view name = DDL_name(node, kProcedureName);
    // A null existing under ALTER only leaves out the parameter deletes; the modify verb is
    // written all the same. The SQL protection clause belongs to a new procedure alone.
    if (kind == Kind::node_alter_procedure) {
        DDL_append_string(statement, vtd__dyn_mod_procedure, name);
        if (existing) {
            drop_parameters(statement, existing->inputs);
            drop_parameters(statement, existing->outputs);
        }
    } else {
        DDL_append_string(statement, vtd__dyn_def_procedure, name);
        DDL_append_number(statement, vtd__dyn_rel_sql_protection, 1);
    }
    if (const SqlString* source = node->children()[kProcedureSource].as_string())
        DDL_append_string(statement, vtd__dyn_prc_source, source);
    // The parameters' types are completed before the body reads them.
    emit_parameters(statement, node->children()[kProcedureInputs].as_node(), kParameterInput, vtd__dyn_prc_inputs);
    emit_parameters(statement, node->children()[kProcedureOutputs].as_node(), kParameterOutput, vtd__dyn_prc_outputs);
    // The semantic pass returns the body to emit. It runs before embed_body reserves the length
    // word, so only what BLR_emit_procedure_body writes is counted in that length.
    SqlNode* body = SEM_procedure_body(statement, node);
    embed_body(statement, vtd__dyn_prc_blr, [&] { BLR_emit_procedure_body(statement, body); });
    DDL_append_code(statement, vtd__dyn_end);
}

[[noreturn]] void trigger_unknown(std::string_view name) {
    // The status vector carries a C string, and a string_view need not end in a zero. The copy
    // stays alive for the whole call that posts the error.
    const std::string text(name);
    DSQL_post_sql_error(-204, qel_dsql_trigger_err,
                        {STATUS_ARG_CODE, qel_random, STATUS_ARG_STRING, STATUS_word(text.c_str())});
}

}  // namespace

void DDL_emit_procedure(SqlStatement* statement, SqlNode* node) {
    const std::string_view name = DDL_name(node, kProcedureName);
    switch (node->kind) {
    case Kind::node_create_procedure:
        emit_procedure_verb(statement, node, Kind::node_create_procedure, nullptr);
        break;
    case Kind::node_alter_procedure:
        emit_procedure_verb(statement, node, Kind::node_alter_procedure, CATALOG_procedure(statement, name));
        break;
    // The catalogue decides the verb. A procedure that exists is altered and its old parameters
    // are dropped; one that does not is created with existing null.
    case Kind::node_create_or_alter_procedure: {
        const SqlProcedure* existing = CATALOG_procedure(statement, name);
        emit_procedure_verb(statement, node, existing ? Kind::node_alter_procedure : Kind::node_create_procedure,
                            existing);
        break;
    }
    case Kind::node_recreate_procedure:
        // The outer begin and end group the delete with the definition that follows. Both are
        // written even when there is nothing to delete, so the string keeps one shape. The
        // definition uses the create verb in either case.
        DDL_append_code(statement, vtd__dyn_begin);
        if (CATALOG_procedure(statement, name)) {
            DDL_append_string(statement, vtd__dyn_delete_procedure, name);
            DDL_append_code(statement, vtd__dyn_end);
        }
        emit_procedure_verb(statement, node, Kind::node_create_procedure, nullptr);
        DDL_append_code(statement, vtd__dyn_end);
        break;
    default:
        DSQL_error_internal("procedure definition of another node");
    }
    statement->type = static_cast<int32_t>(SqlStatementType::STMT_DDL);
}

void DDL_emit_trigger(SqlStatement* statement, SqlNode* node) {
    const std::string_view name = DDL_name(node, kTriggerName);
    bool alter = node->kind == Kind::node_alter_trigger;
    int16_t stored_type = 0;
    SqlString* stored_table = nullptr;
    // One lookup serves two ends: a table found means the trigger exists and is to be altered, and
    // the table and firing type are kept for resolving the body.
    if (node->kind == Kind::node_create_or_alter_trigger) {
        stored_table = CATALOG_trigger_relation(statement, name, &stored_type);
        alter = stored_table != nullptr;
    } else if (node->kind != Kind::node_create_trigger && node->kind != Kind::node_alter_trigger) {
        DSQL_error_internal("trigger definition of another node");
    }
    SqlNode* body = node->children()[kTriggerBody].as_node();
    SqlRelation* relation = nullptr;
    if (alter) {
        DDL_append_string(statement, vtd__dyn_mod_trigger, name);
        // Plain ALTER gets here without a stored table and looks it up only when a new body needs
        // one. An ALTER that changes just the position or activity skips this lookup. After CREATE
        // OR ALTER the table is already known.
        if (body && !stored_table) {
            stored_table = CATALOG_trigger_relation(statement, name, &stored_type);
            if (!stored_table)
                trigger_unknown(name);
        }
        if (body) {
            relation = CATALOG_relation(statement, stored_table->view());
        }
    } else {
        // A new trigger names its table from the statement. relation stays null and stored_type
        // stays 0, and SEM_trigger_body receives them that way.
        DDL_append_string(statement, vtd__dyn_def_trigger, name);
        DDL_append_string(statement, vtd__dyn_rel_name, DDL_name(node, kTriggerTable));
        DDL_append_code(statement, vtd__dyn_sql_object);
    }
    if (body) {
        if (const SqlString* source = node->children()[kTriggerSource].as_string())
            DDL_append_string(statement, vtd__dyn_trg_source, source);
    }
    int32_t value = 0;
    // Each clause is written only if its slot yields a number, so an ALTER mentions just the
    // properties the statement sets.
    if (DDL_number_slot(node, kTriggerActivity, &value))
        DDL_append_number(statement, vtd__dyn_trg_inactive, value);
    if (DDL_number_slot(node, kTriggerPosition, &value))
        DDL_append_number(statement, vtd__dyn_trg_sequence, value);
    if (DDL_number_slot(node, kTriggerType, &value))
        DDL_append_number(statement, vtd__dyn_trg_type, value);
    if (body) {
        // Resolving uses the stored relation and firing type for an ALTER. It precedes embed_body,
        // which then measures only the emitted body.
        SqlNode* resolved = SEM_trigger_body(statement, node, relation, stored_type);
        embed_body(statement, vtd__dyn_trg_blr, [&] { BLR_emit_trigger_body(statement, resolved); });
    }
    DDL_append_code(statement, vtd__dyn_end);
    statement->type = static_cast<int32_t>(SqlStatementType::STMT_DDL);
}

}  // namespace Kolvane
