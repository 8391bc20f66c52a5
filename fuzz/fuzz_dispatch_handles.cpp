// fuzz_dispatch_handles.cpp: sequences of handle values given to every
// call of the dispatcher: live handles of every kind, freed ones and raw
// values.  Each call must answer the code of the kind it expects unless it
// got a live handle of that kind, and nothing may crash or leak a handle.
//
// Input: a stream of steps, each an operation byte, a selector byte and
// four value bytes.  Live handles belong to the remote client (which
// answers every operation unavailable) or to the engine (whose entries
// refuse the empty engine handle behind them).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "common/config/config.h"
#include "dispatch/handles/handle_table.h"
#include "dispatch/handles/implementations.h"
#include "qvapi.h"

namespace {

using Kolvane::DispatchKind;

struct Pools {
    std::vector<uint32_t> live;
    std::vector<uint32_t> freed;
};

uint32_t pick(Pools& pools, uint8_t selector, uint32_t raw) {
    switch (selector % 4) {
    case 0:
    case 1:
        return pools.live.empty() ? raw : pools.live[raw % pools.live.size()];
    case 2:
        return pools.freed.empty() ? raw : pools.freed[raw % pools.freed.size()];
    default:
        return raw;
    }
}

void check(bool holds) {
    if (!holds)
        __builtin_trap();
}

// The answer when the value is not a live handle of the expected kind.
void expect_refusal(QEL_LONG code, uint32_t value, DispatchKind kind, bool null_variable = false) {
    if (null_variable || !Kolvane::DISP_handle(value, kind))
        check(code == Kolvane::DISP_kind_code(kind));
}

void nothing(qel_db_handle*, void*) {}

void call(uint8_t operation, uint32_t value, Pools& pools) {
    QEL_STATUS status[QEL_STATUS_LENGTH];
    QEL_STATUS* vector = (operation & 0x80) ? nullptr : status;
    const uint32_t before = value;
    qel_db_handle db = value;
    qel_tr_handle tr = value;
    const char items[] = {14, 1};
    char buffer[32];
    switch (operation % 13) {
    case 0: {
        const auto kind = static_cast<DispatchKind>(1 + value % 6);
        const auto implementation = static_cast<uint16_t>((value >> 8) % 2);
        if (const uint32_t made = Kolvane::DISP_new_handle(implementation, kind))
            pools.live.push_back(made);
        return;
    }
    case 1:
        for (size_t i = 0; i < pools.live.size(); ++i) {
            if (pools.live[i] == value) {
                Kolvane::DISP_free_handle(value);
                pools.freed.push_back(value);
                pools.live.erase(pools.live.begin() + static_cast<std::ptrdiff_t>(i));
                break;
            }
        }
        return;
    case 2: {
        const bool live = Kolvane::DISP_handle(value, DispatchKind::database);
        const QEL_LONG code = qel_detach_database(vector, &db);
        expect_refusal(code, before, DispatchKind::database);
        check(live || db == before);
        return;
    }
    case 3:
        expect_refusal(qel_drop_database(vector, &db), before, DispatchKind::database);
        return;
    case 4:
        expect_refusal(qel_database_info(vector, &db, sizeof items, items, sizeof buffer, buffer), value,
                       DispatchKind::database);
        return;
    case 5:
        expect_refusal(qel_cancel_operation(vector, &db, 1), value, DispatchKind::database);
        return;
    case 6:
        expect_refusal(qel_register_database_cleanup(vector, &db, nothing, nullptr), value, DispatchKind::database);
        return;
    case 7: {
        const uint32_t other = pools.live.empty() ? 0 : pools.live[value % pools.live.size()];
        qel_tr_handle transaction = other;
        const QEL_LONG code = qel_ddl(vector, &db, &transaction, 2, "\x01\xff");
        if (!Kolvane::DISP_handle(value, DispatchKind::database))
            check(code == qel_bad_db_handle);
        else if (!Kolvane::DISP_find_sub_transaction(value, other))
            check(code == qel_bad_trans_handle);
        return;
    }
    case 8: {
        qel_tr_handle made = 0;
        const QEL_LONG code = qel_start_transaction(vector, &made, 1, &db, 0, nullptr);
        expect_refusal(code, value, DispatchKind::database);
        if (made)
            pools.live.push_back(made);
        return;
    }
    case 9:
        expect_refusal(qel_commit_transaction(vector, &tr), before, DispatchKind::transaction);
        return;
    case 10:
        expect_refusal(qel_rollback_transaction(vector, &tr), before, DispatchKind::transaction);
        return;
    case 11:
        // A variable that holds anything but 0 is refused before a name is read.
        if (db)
            check(qel_attach_database(vector, 0, "x.kdb", &db, 0, nullptr) == qel_bad_db_handle);
        return;
    default:
        expect_refusal(qel_detach_database(vector, nullptr), 0, DispatchKind::database, true);
        expect_refusal(qel_commit_transaction(vector, nullptr), 0, DispatchKind::transaction, true);
        return;
    }
}

}  // namespace

// Without a configuration file the defaults serve (the scheduler's thread
// records read it).
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    CONF_set_file_optional(true);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const uint32_t baseline = Kolvane::DISP_handle_count();
    Pools pools;
    for (size_t at = 0; at + 6 <= size; at += 6) {
        uint32_t raw = 0;
        std::memcpy(&raw, data + at + 2, 4);
        const uint32_t value = pick(pools, data[at + 1], raw);
        call(data[at], value, pools);
        // A handle an end freed leaves the live pool.
        for (size_t i = 0; i < pools.live.size();) {
            if (Kolvane::DISP_handle_kind(pools.live[i]) == DispatchKind::none) {
                pools.freed.push_back(pools.live[i]);
                pools.live.erase(pools.live.begin() + static_cast<std::ptrdiff_t>(i));
            } else {
                ++i;
            }
        }
    }
    for (uint32_t value : pools.live)
        Kolvane::DISP_free_handle(value);
    check(Kolvane::DISP_handle_count() == baseline);
    return 0;
}
