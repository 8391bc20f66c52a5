// client_start.cpp: the remote client's routines in the dispatcher's row 0.
#include "remote/client/client_start.h"

#include "dispatch/handles/implementations.h"
#include "remote/client/client_connect.h"
#include "remote/client/client_entries.h"

namespace Kolvane {

namespace {

template <typename Routine>
void install(DispatchSlot slot, Routine routine) {
    DISP_install_remote_entry(slot, reinterpret_cast<DispatchRoutine>(routine));
}

// The layer installs itself when its library is part of the program: the
// linker keeps this module because ko_remote asks for the symbol below.
struct InstallAtStart {
    InstallAtStart() { REM_install_client(); }
};
const InstallAtStart install_at_start;

}  // namespace

void REM_install_client() {
    using S = DispatchSlot;
    install(S::vtd_attach_database, &REM_attach_database);
    install(S::vtd_create_database, &REM_create_database);
    install(S::vtd_detach_database, &REM_detach_database);
    install(S::qel_drop_database, &REM_drop_database);
    install(S::vtd_database_info, &REM_database_info);
    install(S::vtd_ddl, &REM_ddl);
    install(S::qel_transact_request, &REM_transact_request);
    install(S::vtd_start_transaction, &REM_start_transaction);
    install(S::vtd_reconnect_transaction, &REM_reconnect_transaction);
    install(S::vtd_prepare_transaction, &REM_prepare_transaction);
    install(S::vtd_commit_transaction, &REM_commit_transaction);
    install(S::vtd_rollback_transaction, &REM_rollback_transaction);
    install(S::vtd_commit_retaining, &REM_commit_retaining);
    install(S::qel_rollback_retaining, &REM_rollback_retaining);
    install(S::vtd_transaction_info, &REM_transaction_info);
    install(S::vtd_compile_request, &REM_compile_request);
    install(S::vtd_start_request, &REM_start_request);
    install(S::vtd_start_and_send, &REM_start_and_send);
    install(S::vtd_send, &REM_send);
    install(S::vtd_receive, &REM_receive);
    install(S::vtd_release_request, &REM_release_request);
    install(S::vtd_unwind_request, &REM_unwind_request);
    install(S::vtd_request_info, &REM_request_info);
}

}  // namespace Kolvane

// What ko_remote's users ask the linker for, so that this module (and its
// install at start) is part of every program that links the layer.
extern "C" const int kolvane_remote_client_linked = 1;
