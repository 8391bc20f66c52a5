// fuzz_tpb.cpp: a transaction parameter block comes from the client; parsing
// any bytes must give flags or a posted error (thrown as a status
// exception), never a read outside the block.  The database has no
// relations, so every reservation names an unknown relation.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/errors/exceptions.h"
#include "engine/storage/transactions/transaction.h"
#include "fuzz/fuzz_engine.h"

using namespace Kolvane;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    Kolvane::fuzz::fuzz_database();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::vector<uint8_t> tpb(data, data + size);  // exact size: no slack to over-read into
    Kolvane::fuzz::FuzzContext fuzz;
    const QEL_STATUS* status = fuzz.status();
    TransactionRecord transaction{};
    try {
        TRN_parse_tpb(fuzz.context(), &transaction, static_cast<uint32_t>(tpb.size()),
                      tpb.empty() ? nullptr : tpb.data());
    } catch (const status_exception&) {
        if (status[0] != 1 || status[1] == 0)
            __builtin_trap();  // an error thrown without its code in the vector
    }
    return 0;
}
