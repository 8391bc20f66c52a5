// ddl_executor.cpp: the stand-in executor: no DYN verb is served yet, so
// every string is refused as unavailable.
#include "engine/entry/ddl/ddl_executor.h"

#include "engine/shared/base/engine_errors.h"

namespace Kolvane {

void DYN_ddl(EngineContext*, TransactionRecord*, uint16_t, const uint8_t*) { ERRS_post_error(qel_unavailable); }

}  // namespace Kolvane
