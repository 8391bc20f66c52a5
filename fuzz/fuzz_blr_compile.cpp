// fuzz_blr_compile.cpp: requests that clients send are parsed and compiled
// against the system relations (the metadata cache's names); any bytes
// must give a compiled request or a posted error, and a failed compile must
// leave no pool behind.  The database has no lock manager: requests over
// the system relations take no locks.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/errors/exceptions.h"
#include "engine/requests/compiler/request_build.h"
#include "engine/requests/metadata/system_relations.h"
#include "fuzz/fuzz_engine.h"

using namespace Kolvane;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    DatabaseRecord* database = Kolvane::fuzz::fuzz_database();
    Kolvane::fuzz::FuzzContext fuzz;
    database->ods_major = 0;
    SYSMETA_build_system_relations(fuzz.context());
    database->ods_major = 10;
    SYSMETA_fit_to_ods(fuzz.context());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::vector<uint8_t> blr(data, data + size);  // exact size: no slack to over-read into
    Kolvane::fuzz::FuzzContext fuzz;
    EngineContext* context = fuzz.context();
    DatabaseRecord* database = context->database;
    const QEL_STATUS* status = fuzz.status();
    const auto pools = database->pools.end - database->pools.first;
    BlockPool* const default_pool = context->default_pool;
    try {
        KEX_REQ* request = CMP_compile2(context, blr.empty() ? nullptr : blr.data(), blr.size(), size % 2 == 0);
        CMP_free_request(context, request);
    } catch (const status_exception&) {
        if (status[0] != 1 || status[1] == 0)
            __builtin_trap();  // an error thrown without its code in the vector
    }
    if (database->pools.end - database->pools.first != pools || context->default_pool != default_pool)
        __builtin_trap();  // a compile left its pool behind, or the default pool changed
    return 0;
}
