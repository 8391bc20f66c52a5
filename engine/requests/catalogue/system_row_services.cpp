// system_row_services.cpp: the catalogue's routines for the checks and
// lookups of catalogue row changes.
#include "engine/requests/catalogue/system_row_services.h"

#include <string_view>

#include "engine/requests/catalogue/metadata_services.h"
#include "engine/requests/catalogue/procedure_cache.h"
#include "engine/requests/metadata/metadata_cache.h"
#include "engine/shared/base/engine_services.h"
#include "engine/storage/changes/system_rows.h"

namespace Kolvane {

namespace {

// The security class name of the object, or null when it has none (or
// does not exist: the row's own checks then find nothing to refuse on).
const char* class_of(EngineContext* context, CheckedObject object, std::string_view name) {
    switch (object) {
    case CheckedObject::database:
        return nullptr;
    case CheckedObject::relation: {
        RelationBlock* relation = META_find_relation(context, name);
        if (!relation)
            return nullptr;
        if (!(relation->flags & REL_scanned))
            META_load_relation(context, relation);
        return relation->security_class;
    }
    case CheckedObject::procedure: {
        const ProcedureBlock* procedure = META_find_procedure(context, name, false);
        return procedure && procedure->security_class ? procedure->security_class->text() : nullptr;
    }
    }
    return nullptr;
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
    const SecurityClass* security_class = ENGSVC_lookup_security_class(context, class_of(context, object, name));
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

}  // namespace

void META_install_system_row_services() {
    SystemRowServices services = SYSROW_installed();
    services.demand_access = &demand_access;
    services.relation_id = &relation_id;
    services.procedure_id = &procedure_id;
    services.revoke_granted_by = &revoke_granted_by;
    SYSROW_install(&services);
}

void META_uninstall_system_row_services() {
    SystemRowServices services = SYSROW_installed();
    services.demand_access = nullptr;
    services.relation_id = nullptr;
    services.procedure_id = nullptr;
    services.revoke_granted_by = nullptr;
    SYSROW_install(&services);
}

}  // namespace Kolvane
