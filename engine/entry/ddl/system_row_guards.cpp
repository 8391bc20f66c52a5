// system_row_guards.cpp: the catalogue lookup the record layer's guards
// call to learn whether any object still names a security class.
#include "engine/entry/ddl/system_row_guards.h"

#include "engine/entry/ddl/ddl_requests.h"
#include "engine/storage/changes/system_rows.h"

namespace Kolvane {

namespace {

// Parameter 0 is the one condition of each request below. A single fetched row settles the answer,
// so nothing is counted.
bool named_in(EngineContext* context, TransactionRecord* transaction, const DdlRequest& request, const char* name) {
    DdlQuery query(context, transaction, request);
    query.set_text(0, name);
    return query.next();
}

// The requests are static, so each is built once, on the first call that reaches it. RDB$RELATIONS
// is asked twice because a class can be named there in two separate columns.
bool security_class_in_use(EngineContext* context, TransactionRecord* transaction, const char* name) {
    static const DdlRequest relations({{"RDB$RELATIONS"}, {{0, "RDB$SECURITY_CLASS"}}, {}, {{0, "RDB$RELATION_NAME"}}});
    static const DdlRequest defaults({{"RDB$RELATIONS"}, {{0, "RDB$DEFAULT_CLASS"}}, {}, {{0, "RDB$RELATION_NAME"}}});
    static const DdlRequest columns(
        {{"RDB$RELATION_FIELDS"}, {{0, "RDB$SECURITY_CLASS"}}, {}, {{0, "RDB$RELATION_NAME"}}});
    static const DdlRequest procedures(
        {{"RDB$PROCEDURES"}, {{0, "RDB$SECURITY_CLASS"}}, {}, {{0, "RDB$PROCEDURE_NAME"}}});
    static const DdlRequest database({{"RDB$DATABASE"}, {{0, "RDB$SECURITY_CLASS"}}, {}, {{0, "RDB$SECURITY_CLASS"}}});
    // Stops at the first hit: a class named only by a procedure takes four lookups, an unused one
    // all five.
    for (const DdlRequest* request : {&relations, &defaults, &columns, &procedures, &database})
        if (named_in(context, transaction, *request, name))
            return true;
    return false;
}

}  // namespace

void DYN_install_system_row_guards() {
    // Starts from the services already installed, so replacing one entry keeps the others.
    SystemRowServices services = SYSROW_installed();
    services.security_class_in_use = &security_class_in_use;
    SYSROW_install(&services);
}

}  // namespace Kolvane
