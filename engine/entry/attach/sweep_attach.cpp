// sweep_attach.cpp: the sweep thread's attach and detach.
#include "engine/entry/attach/sweep_attach.h"

#include "common/errors/server_log.h"
#include "engine/entry/attach/attach_database.h"
#include "engine/entry/attach/internal_mark.h"
#include "engine/storage/changes/sweep.h"
#include "qvapi.h"

namespace Kolvane {

namespace {

// The sweep option of the parameter block's sweep item.
constexpr uint8_t kSweepNow = 0x2;

}  // namespace

void ENG_sweep_attach(const char* file_name) {
    QEL_STATUS status[QEL_STATUS_LENGTH] = {};
    EngineHandle attachment = 0;
    const uint8_t dpb[] = {qel_dpb_version1, qel_dpb_sweep, 1, kSweepNow};
    QEL_STATUS code = 0;
    {
        InternalAttachMark internal;
        code = ENG_attach_database(status, 0, file_name, &attachment, sizeof dpb, dpb, nullptr);
    }
    if (code) {
        vtd__write_log("Database: %s\n\tsweep attach failed", file_name);
        vtd__write_log_status(file_name, status);
        return;
    }
    if (ENG_detach_database(status, &attachment)) {
        vtd__write_log("Database: %s\n\tsweep detach failed", file_name);
        vtd__write_log_status(file_name, status);
    }
}

void ENG_install_sweep_attach() { TRN_install_sweep_attach(&ENG_sweep_attach); }

}  // namespace Kolvane
