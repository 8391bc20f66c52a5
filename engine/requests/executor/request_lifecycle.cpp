// request_lifecycle.cpp: starting a request, the message exchange with its
// caller, resuming and unwinding it, and the choice of a free instance.
#include "engine/requests/executor/executor.h"

#include "engine/shared/base/engine_errors.h"

namespace Kolvane {

namespace {

[[noreturn]] void not_built(const char* what) {
    ERRS_post_error(qel_wish_list, {STATUS_ARG_CODE, qel_random, STATUS_ARG_STRING, STATUS_word(what)});
}

}  // namespace

void EXE_start(EngineContext*, KEX_REQ*, TransactionRecord*) { not_built("EXE_start"); }
void EXE_send(EngineContext*, KEX_REQ*, uint16_t, uint32_t, const void*) { not_built("EXE_send"); }
void EXE_receive(EngineContext*, KEX_REQ*, uint16_t, uint32_t, void*) { not_built("EXE_receive"); }
void EXE_unwind(EngineContext*, KEX_REQ*) {}
KEX_REQ* EXE_find_request(EngineContext*, KEX_REQ*, bool) { not_built("EXE_find_request"); }
void EXE_execute(EngineContext*, KEX_REQ*, TransactionRecord*, RequestOperation) { not_built("EXE_execute"); }
void EXE_release_request_objects(EngineContext*, KEX_REQ*) {}
void EXE_return_savepoints(KEX_REQ*) {}

}  // namespace Kolvane
