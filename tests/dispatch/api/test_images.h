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
//   VTD_D also:  the transaction entries (start, commit, rollback, their
//                retaining forms, prepare, reconnect, transaction
//                information), scripted through ImageLog::transactions
// An image's attach or create answers its script's code (unavailable
// unless a test says otherwise) and on success hands out handle 100 + n.

#include <cstdint>
#include <map>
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

// VTD_D's transactions: numbered from 5 in the order they start (a
// reconnect takes the number its id holds); the information call answers
// {4, 4, 0, number (4 bytes, little-endian), 1}, or {2} when that does not
// fit.  Every call is logged as "VTD_D <call> <number>" ("commit",
// "rollback", "commit retaining", "rollback retaining", "prepare", "info",
// "start", "reconnect").
struct TransactionScript {
    std::map<std::string, QEL_STATUS> failures;         // "commit 6" -> what that call answers
    std::map<uint32_t, std::vector<uint8_t>> prepared;  // the message of each prepare
    uint32_t next = 5;
};

struct ImageLog {
    ImageScript scripts[4];
    std::vector<std::string> calls;  // "VTD_B attach", "VTD_C info" ...
    std::string name;                // what the last attach got
    uint16_t name_length = 0;
    std::string expanded;
    const qel_db_handle* ddl_database = nullptr;  // what "DYN_ddl" got
    const qel_tr_handle* ddl_transaction = nullptr;
    TransactionScript transactions;
};

// The log the images write; cleared by install.
ImageLog& images();

// Installs the images into the resolver's lookup (the engine's own
// built-in entries stay reachable through it) and clears the log;
// uninstall puts the engine's lookup back and enables every image again.
void install_images();
void uninstall_images();

}  // namespace Kolvane::test
