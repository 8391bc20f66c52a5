// wire_operations.cpp: look-ups over the operation table: the form of each
// code, its name, and the batch framing of the operations that carry rows.
#include "remote/wire/wire_operations.h"

#include <array>
#include <cstddef>

namespace Kolvane {

namespace {

struct OperationRow {
    const char* name = nullptr;
    WireForm form = WireForm::none;
};

// Indexed by operation code; codes without a row keep the empty row.
constexpr std::array<OperationRow, kWireOperationMax + 1> make_rows() {
    std::array<OperationRow, kWireOperationMax + 1> rows{};
#define KO_WIRE_OP(code, name, form) rows[code] = OperationRow{#name, WireForm::form};
#include "remote/wire/wire_operations.def"
#undef KO_WIRE_OP
    return rows;
}

constexpr std::array<OperationRow, kWireOperationMax + 1> kRows = make_rows();

}  // namespace

WireForm WIRE_form(int32_t operation) {
    if (operation < 0 || operation > kWireOperationMax) {
        return WireForm::none;
    }
    return kRows[static_cast<size_t>(operation)].form;
}

const char* WIRE_operation_name(int32_t operation) {
    if (operation < 0 || operation > kWireOperationMax) {
        return nullptr;
    }
    return kRows[static_cast<size_t>(operation)].name;
}

int32_t protocol_overhead(int32_t operation) {
    switch (operation) {
    case WIRE_RESPONSE:
    case WIRE_RESPONSE_PIGGYBACK:
        return 32;
    case WIRE_START_AND_SEND:
    case WIRE_SEND:
    case WIRE_START_SEND_AND_RECEIVE:
        return 24;
    case WIRE_FETCH_RESPONSE:
        return 12;
    default:
        return 0;
    }
}

}  // namespace Kolvane
