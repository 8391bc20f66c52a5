// client_start.cpp: the remote client's routines in the dispatcher's row 0.
#include "remote/client/client_start.h"

#include "dispatch/handles/implementations.h"
#include "remote/client/client_connect.h"
#include "remote/client/client_entries.h"
#include "remote/client/client_port.h"

namespace Kolvane {

namespace {

// Every entry but the start of a transaction (whose arguments vary, and
// which catches for itself) is wrapped so that no exception leaves it.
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
    install(S::vtd_attach_database, &ClientGuarded<decltype(&REM_attach_database), &REM_attach_database>::call);
    install(S::vtd_create_database, &ClientGuarded<decltype(&REM_create_database), &REM_create_database>::call);
    install(S::vtd_detach_database, &ClientGuarded<decltype(&REM_detach_database), &REM_detach_database>::call);
    install(S::qel_drop_database, &ClientGuarded<decltype(&REM_drop_database), &REM_drop_database>::call);
    install(S::vtd_database_info, &ClientGuarded<decltype(&REM_database_info), &REM_database_info>::call);
    install(S::vtd_ddl, &ClientGuarded<decltype(&REM_ddl), &REM_ddl>::call);
    install(S::qel_transact_request, &ClientGuarded<decltype(&REM_transact_request), &REM_transact_request>::call);
    install(S::vtd_start_transaction, &REM_start_transaction);
    install(S::vtd_reconnect_transaction, &ClientGuarded<decltype(&REM_reconnect_transaction), &REM_reconnect_transaction>::call);
    install(S::vtd_prepare_transaction, &ClientGuarded<decltype(&REM_prepare_transaction), &REM_prepare_transaction>::call);
    install(S::vtd_commit_transaction, &ClientGuarded<decltype(&REM_commit_transaction), &REM_commit_transaction>::call);
    install(S::vtd_rollback_transaction, &ClientGuarded<decltype(&REM_rollback_transaction), &REM_rollback_transaction>::call);
    install(S::vtd_commit_retaining, &ClientGuarded<decltype(&REM_commit_retaining), &REM_commit_retaining>::call);
    install(S::qel_rollback_retaining, &ClientGuarded<decltype(&REM_rollback_retaining), &REM_rollback_retaining>::call);
    install(S::vtd_transaction_info, &ClientGuarded<decltype(&REM_transaction_info), &REM_transaction_info>::call);
    install(S::vtd_compile_request, &ClientGuarded<decltype(&REM_compile_request), &REM_compile_request>::call);
    install(S::vtd_start_request, &ClientGuarded<decltype(&REM_start_request), &REM_start_request>::call);
    install(S::vtd_start_and_send, &ClientGuarded<decltype(&REM_start_and_send), &REM_start_and_send>::call);
    install(S::vtd_send, &ClientGuarded<decltype(&REM_send), &REM_send>::call);
    install(S::vtd_receive, &ClientGuarded<decltype(&REM_receive), &REM_receive>::call);
    install(S::vtd_release_request, &ClientGuarded<decltype(&REM_release_request), &REM_release_request>::call);
    install(S::vtd_unwind_request, &ClientGuarded<decltype(&REM_unwind_request), &REM_unwind_request>::call);
    install(S::vtd_request_info, &ClientGuarded<decltype(&REM_request_info), &REM_request_info>::call);
}

}  // namespace Kolvane

// What ko_remote's users ask the linker for, so that this module (and its
// install at start) is part of every program that links the layer.
extern "C" const int kolvane_remote_client_linked = 1;
