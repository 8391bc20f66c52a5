// wire_blr.h: BLR requests the wire session tests run on the table T of
// their database: store a row and tell the transaction's number, count the
// rows.
#pragma once

#include <cstdint>
#include <string_view>

#include "tests/engine/requests/executor/blr_bytes.h"

namespace Kolvane::test {

// Takes message 0 (a long), stores it as T.A and sends message 1: the
// number of the transaction it ran in.
inline Bytes store_blr() {
    return Bytes{blr_version5, blr_begin, blr_message, 0, 1,         0,         blr_long,    0, blr_message, 1, 1, 0,
                 blr_long,     0,         blr_receive, 0, blr_begin, blr_store, blr_relation} +
           name_bytes("T") + Bytes{0, blr_assignment, blr_parameter, 0, 0, 0, blr_field, 0} + name_bytes("A") +
           Bytes{blr_send, 1, blr_assignment, blr_internal_info} + int_literal(2) +
           Bytes{blr_parameter, 1, 0, 0, blr_end, blr_end, blr_eoc};
}

// Sends the count of a relation's rows as message 0 (one long).
inline Bytes count_rows_blr(std::string_view relation = "T") {
    return Bytes{blr_version5, blr_begin, blr_message,    0,         1,       0, blr_long,    0,
                 blr_send,     0,         blr_assignment, blr_count, blr_rse, 1, blr_relation} +
           name_bytes(relation) + Bytes{0, blr_end, blr_parameter, 0, 0, 0, blr_end, blr_eoc};
}

}  // namespace Kolvane::test
