// test_images.h: loadable images "VTD_A".."VTD_D" for the dispatcher's
// tests, served by the module resolver's built-in lookup: each answers
// what the test scripted and records the calls it got.
#pragma once

// Images and their entries (fixed for the process, since found entries
// are kept):
//   every image: vtd_attach_database, vtd_create_database,
//                vtd_detach_database, qel_drop_database
//   VTD_C also:  vtd_database_info, vtd_start_transaction,
//                vtd_rollback_transaction and the routine "DYN_ddl"
//                (no vtd_ddl)
// An image's attach or create answers its script's code (unavailable
// unless a test says otherwise) and on success hands out handle 100 + n.

#include <cstdint>
#include <string>
#include <vector>

#include "qvapi.h"

namespace Kolvane::test {

struct ImageScript {
    QEL_STATUS attach_code = qel_unavailable;
    QEL_STATUS warning = 0;  // on success: {1, 0, 18, warning, 0}
    QEL_STATUS detach_code = 0;
    QEL_STATUS drop_code = 0;
};

struct ImageLog {
    ImageScript scripts[4];
    std::vector<std::string> calls;  // "VTD_B attach", "VTD_C info" ...
    std::string name;                // what the last attach got
    uint16_t name_length = 0;
    std::string expanded;
    const qel_db_handle* ddl_database = nullptr;  // what "DYN_ddl" got
    const qel_tr_handle* ddl_transaction = nullptr;
};

// The log the images write; cleared by install.
ImageLog& images();

// Installs the images into the resolver's lookup (the engine's own
// built-in entries stay reachable through it) and clears the log;
// uninstall puts the engine's lookup back and enables every image again.
void install_images();
void uninstall_images();

}  // namespace Kolvane::test
