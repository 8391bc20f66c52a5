// ddl_checks.cpp: the before-insert and before-update triggers that carry
// a CHECK constraint: the condition over OLD and NEW, and an abort of the
// integrity failure in its ELSE branch.
#include "sql/generate/ddl_checks.h"

#include "qvapi.h"
#include "sql/base/records.h"
#include "sql/base/sql_errors.h"
#include "sql/base/sql_strings.h"
#include "sql/generate/blr_values.h"
#include "sql/generate/blr_writer.h"
#include "sql/generate/ddl_writer.h"
#include "sql/semantic/sem_ddl.h"

namespace Kolvane {

namespace {

// Turns a CHECK constraint into DYN trigger definitions whose bodies are embedded BLR.
// DDL_emit_check_triggers steps the node's type slot through the firing events and calls
// DDL_emit_check_trigger for each. That routine writes the attributes, resolves the condition and
// wraps it with DDL_emit_check_guard. DYN verbs and BLR share the statement's one buffer, so the
// order of calls is the order of the output.
constexpr int16_t kCheckSystemFlag = 3;
constexpr int16_t kBeforeUpdate = 3;

// node_check_constraint slots.
constexpr size_t kCheckName = 0;
constexpr size_t kCheckTable = 1;
constexpr size_t kCheckType = 2;
constexpr size_t kCheckPosition = 3;
constexpr size_t kCheckCondition = 4;
constexpr size_t kCheckSource = 6;
constexpr size_t kCheckMessage = 7;

// A table named on the node wins over the relation being defined; with neither, there is nothing
// to attach the trigger to.
std::string_view check_table(const SqlStatement* statement, const SqlNode* check) {
    const std::string_view named = DDL_name(check, kCheckTable);
    if (!named.empty())
        return named;
    if (!statement->relation_defined)
        DSQL_error_internal("CHECK constraint outside a relation");
    return statement->relation_defined->name->view();
}

}  // namespace

// The three parts follow blr_if in fixed order: condition, then-branch, else-branch. The empty
// begin/end pair is the then-branch; dropping it would make the abort run when the condition
// holds.
void DDL_emit_check_guard(SqlStatement* statement, SqlNode* condition) {
    BLR_append_verb(statement, blr_if);
    BLR_emit_value(statement, condition);
    BLR_append_verb(statement, blr_begin);
    BLR_append_verb(statement, blr_end);
    BLR_append_verb(statement, blr_abort);
    BLR_append_byte(statement, blr_vtd_code);
    BLR_append_name(statement, kDdlCheckConstraint);
}

void DDL_emit_check_trigger(SqlStatement* statement, SqlNode* check) {
    int32_t type = 0;
    DDL_number_slot(check, kCheckType, &type);
    DDL_append_string(statement, vtd__dyn_def_trigger, DDL_name(check, kCheckName));
    DDL_append_string(statement, vtd__dyn_rel_name, check_table(statement, check));
    if (const SqlString* source = check->children()[kCheckSource].as_string())
        DDL_append_string(statement, vtd__dyn_trg_source, source);
    if (int32_t position = 0; DDL_number_slot(check, kCheckPosition, &position))
        DDL_append_number(statement, vtd__dyn_trg_sequence, position);
    DDL_append_number(statement, vtd__dyn_trg_type, type);
    DDL_append_code(statement, vtd__dyn_sql_object);
    if (const SqlString* message = check->children()[kCheckMessage].as_string()) {
        // The message is a nested definition with its own end code, after which the trigger's
        // remaining attributes continue.
        DDL_append_number(statement, vtd__dyn_def_trigger_msg, 0);
        DDL_append_string(statement, vtd__dyn_trg_msg, message);
        DDL_append_code(statement, vtd__dyn_end);
    }
    if (check->children()[kCheckCondition].as_node()) {
        // The condition resolves over OLD and NEW of the constraint's
        // table; its plain column names are NEW's.
        SqlNode* condition = SEM_check_condition(statement, check, nullptr);
        // The offset marks where this BLR block starts and must be passed to DDL_end_blr once its
        // last byte is written.
        const uint32_t offset = DDL_begin_blr(statement, vtd__dyn_trg_blr);
        BLR_append_verb(statement, blr_begin);
        DDL_emit_check_guard(statement, condition);
        BLR_append_verb(statement, blr_end);
        DDL_end_blr(statement, offset);
    }
    DDL_append_number(statement, vtd__dyn_system_flag, kCheckSystemFlag);
    DDL_append_code(statement, vtd__dyn_end);
}

void DDL_emit_check_triggers(SqlStatement* statement, SqlNode* check, bool with_delete) {
    if (check->kind != SqlNodeKind::node_check_constraint)
        DSQL_error_internal("CHECK triggers of another node");
    const SqlChild saved = check->children()[kCheckType];
    // Delete stands last so that a loop limit of 2 leaves out just that event; with_delete raises
    // the limit to 3.
    const int16_t types[] = {kSemTriggerBeforeInsert, kBeforeUpdate, kSemTriggerBeforeDelete};
    for (size_t i = 0; i < (with_delete ? 3U : 2U); ++i) {
        check->set_integer(kCheckType, types[i]);
        DDL_emit_check_trigger(statement, check);
    }
    // The slot was only borrowed to pass the type along, so the node gets its earlier value back.
    check->children()[kCheckType] = saved;
    // Closes the enclosing constraint verb; each trigger has already written its own end.
    DDL_append_code(statement, vtd__dyn_end);
    statement->type = static_cast<int32_t>(SqlStatementType::STMT_DDL);
}

void DDL_check_constraint(SqlStatement* statement, SqlNode* node) { DDL_emit_check_triggers(statement, node, false); }

}  // namespace Kolvane
