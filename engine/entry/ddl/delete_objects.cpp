// delete_objects.cpp: the delete verbs of triggers, trigger messages,
// filters, functions, shadows, security classes, parameters, procedures,
// exceptions, roles and generators.
#include "engine/entry/ddl/delete_objects.h"

#include <optional>
#include <string>
#include <vector>

#include "common/errors/message_format.h"
#include "common/memory/scope_guard.h"
#include "engine/entry/ddl/ddl_grants.h"
#include "engine/entry/ddl/delete_verbs.h"
#include "engine/requests/catalogue/procedure_cache.h"

namespace Kolvane {

namespace {

// Drops catalogue objects by erasing their rows. A handler reads a name or number from the verb's
// cursor, makes its checks, then erases the object's own row together with the rows that hang off
// it. The work goes through DYN_read_rows and DYN_erase_rows, whose row callbacks hand values back
// through captured locals, and an erase count of zero is how a missing object is noticed. The
// requests are function-local statics that describe just the shape of a query, so the names are
// bound anew on each call. Order matters throughout: usage tests for domains and security classes
// give the right answer only after the row that used them has gone.
constexpr uint16_t kDdlParameterDomainFailed = 35;
constexpr uint16_t kDdlFilterEraseFailed = 36;
constexpr uint16_t kDdlFilterMissing = 37;
constexpr uint16_t kDdlArgumentsEraseFailed = 39;
constexpr uint16_t kDdlFunctionEraseFailed = 40;
constexpr uint16_t kDdlFunctionMissing = 41;
constexpr uint16_t kDdlTableStepFailed = 62;
constexpr uint16_t kDdlShadowEraseFailed = 63;
constexpr uint16_t kDdlTriggerMessagesFailed = 65;
constexpr uint16_t kDdlTriggersFailed = 66;
constexpr uint16_t kDdlTriggerMissing = 67;
constexpr uint16_t kDdlTriggerStepFailed = 68;
constexpr uint16_t kDdlMessageWithoutTrigger = 70;
constexpr uint16_t kDdlMessageEraseFailed = 71;
constexpr uint16_t kDdlMessageMissing = 72;
constexpr uint16_t kDdlSecurityClassFailed = 74;
constexpr uint16_t kDdlSecurityClassMissing = 75;
constexpr uint16_t kDdlParametersEraseFailed = 138;
constexpr uint16_t kDdlProcedureEraseFailed = 139;
constexpr uint16_t kDdlProcedureMissing = 140;
constexpr uint16_t kDdlExceptionEraseFailed = 143;
constexpr uint16_t kDdlExceptionMissing = 144;
constexpr uint16_t kDdlParameterMissing = 146;
constexpr uint16_t kDdlRoleNotOwned = 191;
constexpr uint16_t kDdlRolesNotSupported = 196;
constexpr uint16_t kDdlGeneratorEraseFailed = 213;
constexpr uint16_t kDdlGeneratorMissing = 214;

// Compared with RDB$SYSTEM_FLAG. A null flag or another number, say 3, does not block a delete
// here.
constexpr int32_t kSystemFlagSystem = 1;

// Hands over a pointer into the string, so pass a string that lives until the raise is done; the
// callers here pass locals of the handler.
QEL_MSG_ARG text_arg(const std::string& text) { return MSG_text(text.c_str()); }

// Binds key 0, so a request used with this must list the object's name as its first key. Further
// keys are bound separately from position 1.
void set_name(DdlQuery& query, const std::string& name) { query.set_text(0, name); }

// Whether a lookup of one name whose first column is RDB$SYSTEM_FLAG finds
// a row of the catalogue's own.
bool system_row(const DdlVerbContext& verb, const DdlRequest& flag_of, const std::string& name, uint16_t error) {
    // Stays false when the lookup finds no row, so a missing object passes this test and is
    // reported by the erase that follows.
    bool system = false;
    DYN_read_rows(
        verb.context, verb.transaction, flag_of, error, [&](DdlQuery& query) { set_name(query, name); },
        [&](DdlQuery& query) { system |= !query.null(0) && query.number(0) == kSystemFlagSystem; });
    return system;
}

// The relation of a trigger (empty: none or a trigger of the database)
// after refusing a trigger of the catalogue's own.
std::string trigger_relation(const DdlVerbContext& verb, const std::string& trigger, uint16_t error) {
    // Column positions in the callback follow this list: 0 is the system flag, 1 the relation
    // name.
    static const DdlRequest look(
        {{"RDB$TRIGGERS"}, {{0, "RDB$TRIGGER_NAME"}}, {}, {{0, "RDB$SYSTEM_FLAG"}, {0, "RDB$RELATION_NAME"}}});
    bool system = false;
    std::string relation;
    DYN_read_rows(
        verb.context, verb.transaction, look, error, [&](DdlQuery& query) { set_name(query, trigger); },
        [&](DdlQuery& query) {
            // The flag is gathered here and acted on after the read has finished, so the refusal
            // is not raised from inside the row loop.
            system |= !query.null(0) && query.number(0) == kSystemFlagSystem;
            if (!query.null(1))
                relation = query.text(1);
        });
    if (system)
        DYN_refuse_system_object("DELETE", "TRIGGER", trigger, error);
    // A trigger that is not flagged itself is still refused when its relation is one of the
    // catalogue's own. Without a relation there is nothing more to test.
    if (!relation.empty())
        DYN_refuse_system_relation(verb, relation, error);
    return relation;
}

// After a trigger of a view went: a view with no trigger left can no
// longer be updated through its columns.
void clear_view_update_flags(const DdlVerbContext& verb, const std::string& relation) {
    // Works in three steps: is the relation a view, has it a trigger left, and if not, write zero
    // into its columns' update flags. The first two steps can end the routine early.
    static const DdlRequest bases({{"RDB$VIEW_RELATIONS"}, {{0, "RDB$VIEW_NAME"}}, {}, {{0, "RDB$RELATION_NAME"}}});
    static const DdlRequest triggers({{"RDB$TRIGGERS"}, {{0, "RDB$RELATION_NAME"}}, {}, {{0, "RDB$TRIGGER_NAME"}}});
    bool view = false, triggered = false;
    DYN_read_rows(
        verb.context, verb.transaction, bases, kDdlTriggerStepFailed,
        [&](DdlQuery& query) { set_name(query, relation); }, [&](DdlQuery&) { view = true; });
    // No RDB$VIEW_RELATIONS row under this name means a plain table, whose update flags must stay
    // as they are.
    if (!view)
        return;
    DYN_read_rows(
        verb.context, verb.transaction, triggers, kDdlTriggerStepFailed,
        [&](DdlQuery& query) { set_name(query, relation); }, [&](DdlQuery&) { triggered = true; });
    // Right only because the caller has already erased the dropped trigger. With two triggers on a
    // view, the first drop finds the other one and stops here; the second finds none and goes on
    // to clear the flags.
    if (triggered)
        return;
    // The last list names the column to be written, and the true before it makes the request a row
    // change, as in DYN_erase_by.
    static const DdlRequest columns({{"RDB$RELATION_FIELDS"},
                                     {{0, "RDB$RELATION_NAME"}},
                                     {},
                                     {{0, "RDB$UPDATE_FLAG"}},
                                     {},
                                     true,
                                     {{0, "RDB$UPDATE_FLAG"}}});
    DYN_catalogue_step(kDdlTriggerStepFailed, [&] {
        DdlQuery query(verb.context, verb.transaction, columns);
        set_name(query, relation);
        // One value for the one column in the request's last list; the two must keep the same
        // length and order.
        const CatalogueValue cleared[] = {int32_t{0}};
        while (query.next())
            META_answer_row_values(query, cleared);
    });
}

// Privileges on object (RDB$OBJECT_TYPE kind).
void drop_privileges_on(const DdlVerbContext& verb, const std::string& object, int16_t kind) {
    // The type key is needed because a table, a procedure and a role may share a name, and the
    // privileges of the others must survive.
    static const DdlRequest rows(
        DYN_erase_by("RDB$USER_PRIVILEGES", {{0, "RDB$RELATION_NAME"}, {0, "RDB$OBJECT_TYPE"}}));
    DYN_erase_rows(verb.context, verb.transaction, rows, kDdlTableStepFailed, [&](DdlQuery& query) {
        set_name(query, object);
        query.set_number(1, kind);
    });
}

// Whether a column or a parameter other than the procedure's own
// parameter uses the domain.
bool domain_used_elsewhere(const DdlVerbContext& verb, const std::string& domain) {
    // The query does not leave out the parameter being dropped. The answer is right because
    // drop_parameters erases the parameter rows before asking.
    static const DdlRequest columns(
        {{"RDB$RELATION_FIELDS"}, {{0, "RDB$FIELD_SOURCE"}}, {}, {{0, "RDB$RELATION_NAME"}}});
    static const DdlRequest parameters(
        {{"RDB$PROCEDURE_PARAMETERS"}, {{0, "RDB$FIELD_SOURCE"}}, {}, {{0, "RDB$PARAMETER_NAME"}}});
    bool used = false;
    // Both lookups feed the same flag, so one user in either relation is enough to keep the
    // domain.
    for (const DdlRequest* request : {&columns, &parameters})
        DYN_read_rows(
            verb.context, verb.transaction, *request, kDdlParameterDomainFailed,
            [&](DdlQuery& query) { set_name(query, domain); }, [&](DdlQuery&) { used = true; });
    return used;
}

// The domains of erased parameters, each unless it is the catalogue's or
// still in use.
void drop_parameter_domains(const DdlVerbContext& verb, const std::vector<std::string>& domains) {
    // The system flag is fetched as column 0 so that the row test below can keep a catalogue
    // domain instead of erasing it.
    static const DdlRequest row(DYN_erase_by("RDB$FIELDS", {{0, "RDB$FIELD_NAME"}}, {{0, "RDB$SYSTEM_FLAG"}}));
    for (const std::string& domain : domains) {
        // A domain shared by two erased parameters is listed twice. The first pass erases it, the
        // second finds no row, and the count is not looked at, so the repeat does no harm.
        if (domain_used_elsewhere(verb, domain))
            continue;
        DYN_erase_rows(
            verb.context, verb.transaction, row, kDdlParameterDomainFailed,
            [&](DdlQuery& query) { set_name(query, domain); },
            [](DdlQuery& query) { return query.null(0) || query.number(0) != kSystemFlagSystem; });
    }
}

// Erases the parameters request finds (keys set by prepare) -> how many;
// their domains follow.
uint32_t drop_parameters(const DdlVerbContext& verb, const DdlRequest& request,
                         const std::function<void(DdlQuery&)>& prepare) {
    // The request must return the domain, the system flag and the parameter name as columns 0, 1
    // and 2, since the callback reads them by position. The domains are saved here because the
    // rows are gone afterwards.
    std::vector<std::string> domains;
    const uint32_t erased = DYN_erase_rows(
        verb.context, verb.transaction, request, kDdlParametersEraseFailed, prepare, [&](DdlQuery& query) {
            // Raised before this row is answered, so a flagged parameter is not erased.
            if (!query.null(1) && query.number(1) == kSystemFlagSystem)
                DYN_refuse_system_object("DELETE", "PARAMETER", query.text(2), kDdlParametersEraseFailed);
            if (!query.null(0))
                domains.push_back(query.text(0));
            return true;
        });
    // Must follow the erase: while the parameter rows exist, domain_used_elsewhere would find them
    // and keep their domains.
    drop_parameter_domains(verb, domains);
    return erased;
}

// Erases the one row of name in relation (request: a row change by name),
// refusing a row of the catalogue's own first (flag_of: the system flag by
// name; null when the relation has none) -> whether one was erased.
bool drop_named_row(const DdlVerbContext& verb, const DdlRequest& request, const DdlRequest* flag_of,
                    const std::string& name, const char* kind, uint16_t error) {
    // With a null flag_of no system check takes place and kind goes unused, so a caller that needs
    // the check must then make it itself, as DYN_drop_function does.
    if (flag_of && system_row(verb, *flag_of, name, error))
        DYN_refuse_system_object("DELETE", kind, name, error);
    return DYN_erase_rows(verb.context, verb.transaction, request, error,
                          [&](DdlQuery& query) { set_name(query, name); }) != 0;
}

}  // namespace

// Checks the trigger, erases its messages and its row, and then brings the update flags of a view
// into line. A trigger without a row is reported after the message step, by the erase count of its
// own row.
void DYN_drop_trigger(const DdlVerbContext& verb, uint8_t) {
    const std::string trigger = DYN_read_drop_name(*verb.cursor);
    // Called for its refusals; the relation it returns is not used, because the erase below reads
    // it from the row itself.
    trigger_relation(verb, trigger, kDdlTriggersFailed);
    // Messages are tied to the trigger by name alone, so they have to be erased explicitly here.
    static const DdlRequest messages(DYN_erase_by("RDB$TRIGGER_MESSAGES", {{0, "RDB$TRIGGER_NAME"}}));
    DYN_erase_rows(verb.context, verb.transaction, messages, kDdlTriggerMessagesFailed,
                   [&](DdlQuery& query) { set_name(query, trigger); });
    static const DdlRequest rows(DYN_erase_by("RDB$TRIGGERS", {{0, "RDB$TRIGGER_NAME"}}, {{0, "RDB$RELATION_NAME"}}));
    std::string relation;
    // The callback sees the row before it is erased, which is the last chance to learn its
    // relation. It returns true, so the row does go.
    if (!DYN_erase_rows(
            verb.context, verb.transaction, rows, kDdlTriggersFailed,
            [&](DdlQuery& query) { set_name(query, trigger); },
            [&](DdlQuery& query) {
                if (!query.null(0))
                    relation = query.text(0);
                return true;
            }))
        DYN_raise_error(false, kDdlTriggerMissing);
    // A trigger of the database has no relation and hence no view flags to clear.
    if (!relation.empty())
        clear_view_update_flags(verb, relation);
    DYN_expect_end(*verb.cursor);
}

// The verb gives the message number first and the trigger name second, so the two reads must stay
// in this order.
void DYN_drop_trigger_msg(const DdlVerbContext& verb, uint8_t) {
    const auto number = DYN_read_signed(*verb.cursor);
    std::string trigger;
    // Inside a trigger verb the enclosing name is used and no name clause is read. Otherwise the
    // next byte must be the trigger name clause, else message 70.
    if (!verb.trigger.empty()) {
        trigger = verb.trigger;
    } else {
        if (DYN_read_byte(*verb.cursor) != vtd__dyn_trg_name)
            DYN_raise_error(false, kDdlMessageWithoutTrigger);
        trigger = DYN_read_drop_name(*verb.cursor);
    }
    const std::string relation = trigger_relation(verb, trigger, kDdlMessageEraseFailed);
    // An empty relation makes this a check of control over the database, which is what a database
    // trigger or an unknown trigger name leads to.
    DYN_require_control(verb, relation, kDdlMessageEraseFailed);
    static const DdlRequest row(
        DYN_erase_by("RDB$TRIGGER_MESSAGES", {{0, "RDB$TRIGGER_NAME"}, {0, "RDB$MESSAGE_NUMBER"}}));
    if (!DYN_erase_rows(verb.context, verb.transaction, row, kDdlMessageEraseFailed, [&](DdlQuery& query) {
            set_name(query, trigger);
            query.set_number(1, number);
        }))
        DYN_raise_error(false, kDdlMessageMissing);
    DYN_expect_end(*verb.cursor);
}

// A filter's name is kept in RDB$FUNCTION_NAME, so both the flag lookup and the erase use that
// column as their key.
void DYN_drop_filter(const DdlVerbContext& verb, uint8_t) {
    const std::string filter = DYN_read_drop_name(*verb.cursor);
    DYN_require_database_owner(verb, kDdlFilterEraseFailed);
    static const DdlRequest flag_of({{"RDB$FILTERS"}, {{0, "RDB$FUNCTION_NAME"}}, {}, {{0, "RDB$SYSTEM_FLAG"}}});
    static const DdlRequest row(DYN_erase_by("RDB$FILTERS", {{0, "RDB$FUNCTION_NAME"}}));
    if (!drop_named_row(verb, row, &flag_of, filter, "FILTER", kDdlFilterEraseFailed))
        DYN_raise_error(false, kDdlFilterMissing);
    DYN_expect_end(*verb.cursor);
}

void DYN_drop_function(const DdlVerbContext& verb, uint8_t) {
    const std::string function = DYN_read_drop_name(*verb.cursor);
    DYN_require_database_owner(verb, kDdlFunctionEraseFailed);
    static const DdlRequest flag_of({{"RDB$FUNCTIONS"}, {{0, "RDB$FUNCTION_NAME"}}, {}, {{0, "RDB$SYSTEM_FLAG"}}});
    // Tested here and not through drop_named_row, because the arguments are erased before the
    // function row and a system function must be refused before either. That is why null is passed
    // as flag_of below.
    if (system_row(verb, flag_of, function, kDdlFunctionEraseFailed))
        DYN_refuse_system_object("DELETE", "FUNCTION", function, kDdlFunctionEraseFailed);
    static const DdlRequest arguments(DYN_erase_by("RDB$FUNCTION_ARGUMENTS", {{0, "RDB$FUNCTION_NAME"}}));
    DYN_erase_rows(verb.context, verb.transaction, arguments, kDdlArgumentsEraseFailed,
                   [&](DdlQuery& query) { set_name(query, function); });
    static const DdlRequest row(DYN_erase_by("RDB$FUNCTIONS", {{0, "RDB$FUNCTION_NAME"}}));
    if (!drop_named_row(verb, row, nullptr, function, "FUNCTION", kDdlFunctionEraseFailed))
        DYN_raise_error(false, kDdlFunctionMissing);
    DYN_expect_end(*verb.cursor);
}

void DYN_drop_shadow(const DdlVerbContext& verb, uint8_t) {
    // Read as unsigned but bound as a signed key. A number such as 3000000000 would turn negative
    // in the cast, so the test below passes over it. Unlike the other drops, finding no row is not
    // an error.
    const uint32_t shadow = DYN_read_number(*verb.cursor);
    DYN_require_database_owner(verb, kDdlShadowEraseFailed);
    // Shadow number 0 holds the database's own secondary files: no shadow
    // of that number exists, so nothing is erased for it.
    if (shadow != 0 && shadow <= static_cast<uint32_t>(INT32_MAX)) {
        static const DdlRequest files(DYN_erase_by("RDB$FILES", {{0, "RDB$SHADOW_NUMBER"}}));
        DYN_erase_rows(verb.context, verb.transaction, files, kDdlShadowEraseFailed,
                       [&](DdlQuery& query) { query.set_number(0, static_cast<int32_t>(shadow)); });
    }
    DYN_expect_end(*verb.cursor);
}

void DYN_drop_security_class(const DdlVerbContext& verb, uint8_t) {
    const std::string security_class = DYN_read_drop_name(*verb.cursor);
    DYN_require_database_owner(verb, kDdlSecurityClassFailed);
    static const DdlRequest row(DYN_erase_by("RDB$SECURITY_CLASSES", {{0, "RDB$SECURITY_CLASS"}}));
    if (!drop_named_row(verb, row, nullptr, security_class, "SECURITY CLASS", kDdlSecurityClassFailed))
        DYN_raise_error(false, kDdlSecurityClassMissing);
    // Starts from an empty context instead of a copy of the verb's, so nested verbs get the
    // context, transaction, cursor and depth but no enclosing relation or field name.
    DdlVerbContext names;
    names.context = verb.context;
    names.transaction = verb.transaction;
    names.cursor = verb.cursor;
    names.depth = verb.depth;
    // Consumes the end byte as well, so no DYN_expect_end follows.
    DYN_run_nested_verbs(names);
}

void DYN_drop_parameter(const DdlVerbContext& verb, uint8_t) {
    const std::string parameter = DYN_read_drop_name(*verb.cursor);
    std::string procedure(verb.procedure);
    // Peeking leaves a byte that is not the procedure clause for DYN_expect_end. When the clause
    // is present, its name replaces the enclosing procedure.
    if (DYN_peek_byte(*verb.cursor) == vtd__dyn_prc_name) {
        DYN_read_byte(*verb.cursor);
        procedure = DYN_read_drop_name(*verb.cursor);
    }
    static const DdlRequest rows(
        DYN_erase_by("RDB$PROCEDURE_PARAMETERS", {{0, "RDB$PARAMETER_NAME"}, {0, "RDB$PROCEDURE_NAME"}},
                     {{0, "RDB$FIELD_SOURCE"}, {0, "RDB$SYSTEM_FLAG"}, {0, "RDB$PARAMETER_NAME"}}));
    // The keys follow the request's order, parameter and then procedure, so a parameter of the
    // same name in another procedure is left alone.
    if (!drop_parameters(verb, rows, [&](DdlQuery& query) {
            set_name(query, parameter);
            query.set_text(1, procedure);
        }))
        DYN_raise_error(false, kDdlParameterMissing, {text_arg(parameter), text_arg(procedure)});
    DYN_expect_end(*verb.cursor);
}

void DYN_drop_procedure(const DdlVerbContext& verb, uint8_t) {
    const std::string procedure = DYN_read_drop_name(*verb.cursor);
    bool known = false;
    {
        // A procedure whose body no longer compiles can still be dropped.
        EngineContext* context = verb.context;
        // Remembers whether an outer caller had already set the flag, so that the guard clears it
        // only if this block set it. The guard also runs when the lookup is left by an exception.
        const bool was_set = context->flags & ENG_context_loading_dropped;
        context->flags |= ENG_context_loading_dropped;
        auto restore = make_scope_guard([&] {
            if (!was_set)
                context->flags &= static_cast<uint16_t>(~ENG_context_loading_dropped);
        });
        // A lookup that fails and one that finds nothing both end in message 140 with the
        // procedure's name. The flag is lifted at the end of this block, before the first erase.
        DYN_catalogue_step(kDdlProcedureMissing, [&] { known = META_find_procedure(context, procedure, true); },
                           {text_arg(procedure)});
    }
    if (!known)
        DYN_raise_error(false, kDdlProcedureMissing, {text_arg(procedure)});
    static const DdlRequest flag_of({{"RDB$PROCEDURES"}, {{0, "RDB$PROCEDURE_NAME"}}, {}, {{0, "RDB$SYSTEM_FLAG"}}});
    if (system_row(verb, flag_of, procedure, kDdlProcedureEraseFailed))
        DYN_refuse_system_object("DELETE", "PROCEDURE", procedure, kDdlProcedureEraseFailed);

    // The same three columns in the same order as in DYN_drop_parameter, because drop_parameters
    // reads them by position. The count is ignored, since a procedure may have no parameters.
    static const DdlRequest parameters(
        DYN_erase_by("RDB$PROCEDURE_PARAMETERS", {{0, "RDB$PROCEDURE_NAME"}},
                     {{0, "RDB$FIELD_SOURCE"}, {0, "RDB$SYSTEM_FLAG"}, {0, "RDB$PARAMETER_NAME"}}));
    drop_parameters(verb, parameters, [&](DdlQuery& query) { set_name(query, procedure); });

    static const DdlRequest row(
        DYN_erase_by("RDB$PROCEDURES", {{0, "RDB$PROCEDURE_NAME"}}, {{0, "RDB$SECURITY_CLASS"}}));
    // Taken from the row as it is erased. The class can be tested for removal only afterwards,
    // because DYN_remove_security_class keeps a class that is still in use.
    std::optional<std::string> security_class;
    if (!DYN_erase_rows(
            verb.context, verb.transaction, row, kDdlProcedureEraseFailed,
            [&](DdlQuery& query) { set_name(query, procedure); },
            [&](DdlQuery& query) {
                if (!query.null(0))
                    security_class = query.text(0);
                return true;
            }))
        DYN_raise_error(false, kDdlProcedureMissing, {text_arg(procedure)});
    if (security_class)
        DYN_catalogue_step(kDdlTableStepFailed,
                           [&] { DYN_remove_security_class(verb.context, verb.transaction, *security_class); });
    drop_privileges_on(verb, procedure, kDynObjectProcedure);
    DYN_expect_end(*verb.cursor);
}

void DYN_drop_exception(const DdlVerbContext& verb, uint8_t) {
    const std::string exception = DYN_read_drop_name(*verb.cursor);
    // An empty relation asks for control of the database, since an exception belongs to no table.
    DYN_require_control(verb, {}, kDdlExceptionEraseFailed);
    static const DdlRequest flag_of({{"RDB$EXCEPTIONS"}, {{0, "RDB$EXCEPTION_NAME"}}, {}, {{0, "RDB$SYSTEM_FLAG"}}});
    static const DdlRequest row(DYN_erase_by("RDB$EXCEPTIONS", {{0, "RDB$EXCEPTION_NAME"}}));
    if (!drop_named_row(verb, row, &flag_of, exception, "EXCEPTION", kDdlExceptionEraseFailed))
        DYN_raise_error(false, kDdlExceptionMissing);
}

void DYN_drop_role(const DdlVerbContext& verb, uint8_t) {
    const std::string role = DYN_read_drop_name(*verb.cursor);
    // Tested before RDB$ROLES is touched, so an older database gets message 196 and not a failed
    // lookup.
    if (DYN_ods_version(verb.context) < kDynOds9)
        DYN_raise_error(false, kDdlRolesNotSupported);
    const std::string user = DYN_current_user(verb.context);
    const bool administrator = DYN_user_is_sysdba(verb.context);
    static const DdlRequest rows(DYN_erase_by("RDB$ROLES", {{0, "RDB$ROLE_NAME"}}, {{0, "RDB$OWNER_NAME"}}));
    // The callback cannot both keep the row and explain why, so it records the refusal here and
    // the error is raised once the loop is over.
    bool refused = false;
    DYN_erase_rows(
        verb.context, verb.transaction, rows, kDdlTableStepFailed, [&](DdlQuery& query) { set_name(query, role); },
        [&](DdlQuery& query) {
            // A role whose owner is null can be dropped by the administrator alone.
            if (administrator || (!query.null(0) && query.text(0) == user))
                return true;
            refused = true;
            return false;
        });
    if (refused)
        DYN_raise_error(false, kDdlRoleNotOwned, {text_arg(user), text_arg(role)});
    // A role appears in RDB$USER_PRIVILEGES in two ways. These rows have it as the receiver of
    // privileges; drop_privileges_on below takes the rows in which the role itself was granted.
    static const DdlRequest members(DYN_erase_by("RDB$USER_PRIVILEGES", {{0, "RDB$USER"}, {0, "RDB$USER_TYPE"}}));
    DYN_erase_rows(verb.context, verb.transaction, members, kDdlTableStepFailed, [&](DdlQuery& query) {
        set_name(query, role);
        query.set_number(1, kDynObjectRole);
    });
    drop_privileges_on(verb, role, kDynObjectRole);
}

void DYN_drop_generator(const DdlVerbContext& verb, uint8_t) {
    const std::string generator = DYN_read_drop_name(*verb.cursor);
    // As for exceptions, the check is on the database, because a generator has no relation.
    DYN_require_control(verb, {}, kDdlGeneratorEraseFailed);
    static const DdlRequest flag_of({{"RDB$GENERATORS"}, {{0, "RDB$GENERATOR_NAME"}}, {}, {{0, "RDB$SYSTEM_FLAG"}}});
    static const DdlRequest row(DYN_erase_by("RDB$GENERATORS", {{0, "RDB$GENERATOR_NAME"}}));
    if (!drop_named_row(verb, row, &flag_of, generator, "GENERATOR", kDdlGeneratorEraseFailed))
        DYN_raise_error(false, kDdlGeneratorMissing);
}

}  // namespace Kolvane
