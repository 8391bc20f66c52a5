// engine_start.cpp: the engine's one start-up, which installs every routine
// the lower layers leave to their callers, once per process.
#include "engine/entry/engine_start.h"

#include <atomic>
#include <mutex>

#include "engine/data/intl/charset_text.h"
#include "engine/data/intl/plugin_manager.h"
#include "engine/entry/attach/security_link.h"
#include "engine/entry/attach/shutdown.h"
#include "engine/entry/attach/sweep_attach.h"
#include "engine/entry/context/deferred_work.h"
#include "engine/entry/context/engine_context.h"
#include "engine/entry/context/engine_defaults.h"
#include "engine/entry/ddl/deferred_tasks.h"
#include "engine/entry/ddl/format_catalogue.h"
#include "engine/entry/ddl/system_row_guards.h"
#include "engine/entry/security/security_classes.h"
#include "engine/requests/catalogue/catalogue_reader.h"
#include "engine/requests/catalogue/foreign_key_partners.h"
#include "engine/requests/catalogue/shadow_services.h"
#include "engine/requests/catalogue/system_row_services.h"
#include "engine/requests/executor/executor.h"
#include "engine/requests/executor/record_streams.h"
#include "engine/requests/metadata/metadata_cache.h"
#include "engine/requests/external/builtin_functions.h"
#include "engine/requests/external/charset_libraries.h"
#include "engine/requests/filters/filter_chain.h"
#include "engine/requests/optimizer/optimizer.h"
#include "engine/storage/blobs/array_slice.h"
#include "engine/storage/blobs/blob_comparison.h"
#include "engine/storage/changes/sweep.h"
#include "engine/storage/index/index_maintenance.h"

namespace Kolvane {

namespace {

std::once_flag g_start_once;
std::atomic<bool> g_started{false};

void install_everything() {
    ENG_install_common_hooks();
    ENG_install_engine_services();
    SHUTD_install_lock_data_service();

    // Storage's partners: a transaction start that finds a sweep due
    // starts the sweep thread; record versions that go away take their
    // index entries with them; index keys of a record are read through
    // the evaluator; blobs compare with other values.
    TRN_install_sweep_starter();
    ENG_install_sweep_attach();
    IDXM_install_stale_key_removal();
    RSE_install_index_evaluator();
    BLOB_install_comparison();

    // Character sets: the built-in ones under the conversions, then those
    // that libraries and plug-ins bring, and the built-in functions.
    CSET_install_charset_routines();
    CSET_install_external_libraries();
    PLUGIN_load_all();
    UDF_install_builtin_lookup();

    // The request layer: the optimizer behind the compiler, the
    // executor's routines, the catalogue's readers of relations, names,
    // triggers and procedures, foreign-key pairings and index names, the
    // shadows defined by their RDB$FILES rows, the privilege checks of
    // changes to catalogue rows, and the relations and array descriptions
    // of fields that slices name.
    OPTZ_install();
    EXE_install_routines();
    META_install_catalogue_requests();
    META_install_key_partners();
    META_install_shadow_services();
    META_install_system_row_services();
    BLOB_install_array_field(&META_array_field_description);
    BLOB_install_array_relation(&META_array_relation);
    // Blobs read or written through a parameter block that asks for a
    // conversion go through the filter chain.
    BFLT_install_filter_chain();

    // Deferred work: the ddl level's task table behind the commit-time
    // run; the executor's posted events and the record layer's work for
    // changed catalogue rows queued on their transaction.
    DDL_install_deferred_tasks();
    DDL_install_format_catalogue();
    DEFER_install_work_posting();

    // The access checks: security classes behind the lookups and demands
    // of requests, blobs and catalogue rows, and the effective mask of the
    // BLR access-mask operation.
    SECCL_install_access_checks();

    // Logins are checked against the USERS table of the security database,
    // which the engine attaches to itself.
    ENG_install_security_link();

    // Data definition: the catalogue lookup behind the record layer's
    // guards on the rows only SYSDBA and the owner change.
    DYN_install_system_row_guards();
}

}  // namespace

void ENG_start_engine() {
    std::call_once(g_start_once, [] {
        install_everything();
        g_started.store(true, std::memory_order_release);
    });
}

bool ENG_engine_started() { return g_started.load(std::memory_order_acquire); }

}  // namespace Kolvane
