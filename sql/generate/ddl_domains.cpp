// ddl_domains.cpp: domains in DYN: CREATE DOMAIN with its default, NOT
// NULL and CHECK, and ALTER DOMAIN's clauses.
#include <string>

#include "common/errors/status_vector.h"
#include "sql/base/nodes.h"
#include "sql/base/records.h"
#include "sql/base/sql_errors.h"
#include "sql/base/sql_pools.h"
#include "sql/base/sql_strings.h"
#include "sql/generate/blr_values.h"
#include "sql/generate/ddl_writer.h"
#include "sql/semantic/catalog.h"
#include "sql/semantic/sem_ddl.h"

namespace Kolvane {

namespace {

using Kind = SqlNodeKind;

constexpr int16_t kBlockField = 7;

// Child slots of node_check_constraint.
constexpr size_t kCheckCondition = 4;
constexpr size_t kCheckSource = 6;

// This does not return, so once() sets its flag only on the first sight of a clause.
[[noreturn]] void duplicate(const char* what) {
    DSQL_post_sql_error(-637, qel_dsql_duplicate_spec, {STATUS_ARG_STRING, STATUS_word(what)});
}

// A clause kind that may appear once: its second sight is refused.
void once(bool* seen, const char* what) {
    if (*seen)
        duplicate(what);
    *seen = true;
}

// vtd__dyn_fld_validation_blr of a CHECK over domain, VALUE of its type.
void emit_validation(SqlStatement* statement, SqlNode* check, const SqlField* domain) {
    // The condition is checked before the blr is begun, and it is the node the check returns that
    // is emitted, not the parser's.
    SqlNode* condition = SEM_domain_check(statement, check->children()[kCheckCondition].as_node(), domain);
    // The offset must be handed to DDL_end_blr, with nothing but the condition written in between.
    const uint32_t offset = DDL_begin_blr(statement, vtd__dyn_fld_validation_blr);
    BLR_emit_value(statement, condition);
    DDL_end_blr(statement, offset);
}

void emit_default(SqlStatement* statement, SqlNode* value, const SqlString* source) {
    // The value is written twice over, as blr made from what SEM_default_value returns and as the
    // source text the user typed.
    DDL_append_value_blr(statement, vtd__dyn_fld_default_value, SEM_default_value(statement, value));
    DDL_append_string(statement, vtd__dyn_fld_default_source, source);
}

}  // namespace

void DDL_create_domain(SqlStatement* statement, SqlNode* node) {
    // The slot's type is tested before its field is read. Anything else there is an internal
    // error, not a user's mistake.
    SqlField* field = node->children()[0].type == SqlChildType::field ? node->children()[0].field : nullptr;
    if (!field)
        DSQL_error_internal("CREATE DOMAIN without its field");
    DDL_append_string(statement, vtd__dyn_def_global_fld, field->name);
    // The character set is settled on the field first, because the type clauses that follow are
    // written from that same field. ALTER DOMAIN keeps this order too.
    DDL_resolve_character_set(statement, field, node->children()[4].as_string(), false);
    DDL_emit_type_clauses(statement, field, 0);
    if (SqlNode* value = node->children()[1].as_node())
        emit_default(statement, value, node->children()[2].as_string());
    DDL_emit_array_dimensions(statement, field);
    bool not_null = false;
    bool check = false;
    if (const SqlNode* constraints = node->children()[3].as_node()) {
        for (const SqlChild& child : constraints->slots()) {
            // Each entry wraps its constraint in the second slot, and entries that hold none are
            // skipped.
            SqlNode* body = child.node ? child.node->children()[1].as_node() : nullptr;
            if (!body)
                continue;
            // Any body that is not node_null is taken to be a CHECK, so a new kind of domain
            // constraint would need its own branch here.
            if (body->kind == Kind::node_null) {
                once(&not_null, "NOT NULL");
                DDL_append_code(statement, vtd__dyn_fld_not_null);
            } else {
                once(&check, "DOMAIN CHECK CONSTRAINT");
                DDL_append_string(statement, vtd__dyn_fld_validation_source, body->children()[kCheckSource].as_string());
                // The field being declared gives VALUE its type. ALTER DOMAIN has no such field
                // and reads the stored domain instead.
                emit_validation(statement, body, field);
            }
        }
    }
    DDL_append_code(statement, vtd__dyn_end);
}

void DDL_alter_domain(SqlStatement* statement, SqlNode* node) {
    const SqlNode* name_node = node->children()[0].as_node();
    // The name is kept for the CHECK clause, which looks the domain up by it even if the statement
    // also renames the domain.
    const std::string_view name = DDL_name(name_node, 1);
    DDL_append_string(statement, vtd__dyn_mod_global_fld, name);
    // There is one flag for each kind of clause, so clauses may come in any order but none twice.
    // SET DEFAULT and DROP DEFAULT have separate flags and do not exclude each other.
    bool set_default = false, drop_default = false, add_check = false, drop_check = false, rename = false,
         retype = false;
    const SqlNode* clauses = node->children()[1].as_node();
    // With no clause list the loop is skipped, and only the verb and its end are written.
    for (size_t i = 0; clauses && i < clauses->count; ++i) {
        SqlNode* clause = clauses->children()[i].as_node();
        switch (clause->kind) {
        case Kind::node_set_default: {
            once(&set_default, "DOMAIN DEFAULT");
            SqlNode* value = clause->children()[0].as_node();
            // SET DEFAULT without a value is reported as a statement that ended too early.
            if (!value)
                DSQL_post_sql_error(-104, qel_command_end_err);
            emit_default(statement, value, clause->children()[1].as_string());
            break;
        }
        case Kind::node_drop_default:
            once(&drop_default, "DOMAIN DROP DEFAULT");
            DDL_append_code(statement, vtd__dyn_del_default);
            break;
        case Kind::node_check_constraint: {
            once(&add_check, "DOMAIN CONSTRAINT");
            DDL_append_code(statement, vtd__dyn_single_validation);
            // The new CHECK needs the type of VALUE, which the statement does not carry, so an
            // empty field is made here for CATALOG_domain to fill.
            auto* domain = static_cast<SqlField*>(ALLD_allocate_zeroed(sizeof(SqlField), kBlockField));
            // A domain that is not in the catalog is refused here, but only for this clause. The
            // other clauses write their DYN without looking the domain up.
            if (!CATALOG_domain(statement, domain, name)) {
                const std::string text(name);
                DSQL_post_sql_error(-607, qel_dsql_command_err,
                                    {STATUS_ARG_CODE, qel_dsql_domain_not_found, STATUS_ARG_STRING,
                                     STATUS_word(text.c_str())});
            }
            emit_validation(statement, clause, domain);
            DDL_append_string(statement, vtd__dyn_fld_validation_source, clause->children()[kCheckSource].as_string());
            break;
        }
        case Kind::node_drop_constraint:
            once(&drop_check, "DOMAIN DROP CONSTRAINT");
            DDL_append_code(statement, vtd__dyn_del_validation);
            break;
        case Kind::node_field_name:
            once(&rename, "DOMAIN NAME");
            // The name node keeps the new name in its second slot, like the node that names the
            // domain itself.
            DDL_append_string(statement, vtd__dyn_fld_name, DDL_name(clause, 1));
            break;
        case Kind::node_alter_domain_type: {
            once(&retype, "DOMAIN TYPE");
            SqlField* field =
                clause->children()[0].type == SqlChildType::field ? clause->children()[0].field : nullptr;
            if (!field)
                DSQL_error_internal("ALTER DOMAIN TYPE without its field");
            // ALTER has no counterpart to the name CREATE DOMAIN passes from its fifth slot, so
            // null is given.
            DDL_resolve_character_set(statement, field, nullptr, false);
            DDL_emit_type_clauses(statement, field, 0);
            break;
        }
        default:
            // A kind added to the parser must get a case above, or the statement fails here
            // instead of losing the clause silently.
            DSQL_error_internal("ALTER DOMAIN clause of an unknown kind");
        }
    }
    DDL_append_code(statement, vtd__dyn_end);
}

}  // namespace Kolvane
