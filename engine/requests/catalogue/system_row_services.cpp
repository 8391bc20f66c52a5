// system_row_services.cpp: the catalogue's routines for the checks and
// lookups of catalogue row changes.
#include "engine/requests/catalogue/system_row_services.h"

#include <string>
#include <string_view>

#include "engine/requests/catalogue/internal_requests.h"
#include "engine/requests/catalogue/metadata_services.h"
#include "engine/requests/catalogue/procedure_cache.h"
#include "engine/requests/metadata/metadata_cache.h"
#include "engine/shared/base/engine_services.h"
#include "engine/storage/changes/system_rows.h"

namespace Kolvane {

namespace {

// The column of RDB$SECURITY_CLASS in the relation load's row.
constexpr uint16_t kRelationRowSecurityClass = 7;

// The security class name of the object, or empty when it has none (or
// does not exist: the row's own checks then find nothing to refuse on).
// A relation not loaded yet has its class read from its RDB$RELATIONS row
// rather than loading it: a change of catalogue rows often belongs to the
// relation's own definition, which a load now would cache half written.
std::string class_of(EngineContext* context, CheckedObject object, std::string_view name) {
    switch (object) {
    case CheckedObject::database:
        return {};
    case CheckedObject::relation: {
        const RelationBlock* relation = META_find_relation(context, name);
        if (!relation)
            return {};
        if (relation->flags & REL_scanned)
            return relation->security_class ? std::string(relation->security_class) : std::string();
        std::string security_class;
        InternalQuery query(context, InternalRequest::load_relation);
        query.set_number(0, relation->id);
        while (query.next())
            if (!query.null(kRelationRowSecurityClass))
                security_class = query.text(kRelationRowSecurityClass);
        return security_class;
    }
    case CheckedObject::procedure: {
        const ProcedureBlock* procedure = META_find_procedure(context, name, false);
        return procedure && procedure->security_class ? procedure->security_class->text() : std::string();
    }
    }
    return {};
}

const char* kind_of(CheckedObject object) {
    switch (object) {
    case CheckedObject::database:
        return "DATABASE";
    case CheckedObject::relation:
        return "TABLE";
    case CheckedObject::procedure:
        return "PROCEDURE";
    }
    return "";
}

void demand_access(EngineContext* context, CheckedObject object, const char* name, uint16_t mask) {
    const std::string name_of_class = class_of(context, object, name);
    const SecurityClass* security_class =
        ENGSVC_lookup_security_class(context, name_of_class.empty() ? nullptr : name_of_class.c_str());
    ENGSVC_demand_access(context, security_class, nullptr, nullptr, nullptr, mask, kind_of(object), name);
}

int32_t relation_id(EngineContext* context, const char* name) {
    const RelationBlock* relation = META_find_relation(context, name);
    return relation ? relation->id : -1;
}

int32_t procedure_id(EngineContext* context, const char* name) {
    const ProcedureBlock* procedure = META_find_procedure(context, name, false);
    return procedure ? procedure->id : -1;
}

void revoke_granted_by(EngineContext* context, TransactionRecord* transaction, const char* object, const char* user,
                       const char* privilege) {
    META_revoke_granted_by(context, transaction, object, user, privilege);
}

void touch_domain_users(EngineContext* context, TransactionRecord* transaction, const char* domain) {
    META_touch_domain_users(context, transaction, domain);
}

}  // namespace

void META_install_system_row_services() {
    SystemRowServices services = SYSROW_installed();
    services.demand_access = &demand_access;
    services.relation_id = &relation_id;
    services.procedure_id = &procedure_id;
    services.revoke_granted_by = &revoke_granted_by;
    services.touch_domain_users = &touch_domain_users;
    SYSROW_install(&services);
}

void META_uninstall_system_row_services() {
    SystemRowServices services = SYSROW_installed();
    services.demand_access = nullptr;
    services.relation_id = nullptr;
    services.procedure_id = nullptr;
    services.revoke_granted_by = nullptr;
    services.touch_domain_users = nullptr;
    SYSROW_install(&services);
}

}  // namespace Kolvane
