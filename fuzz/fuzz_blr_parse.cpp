// fuzz_blr_parse.cpp: the engine's BLR parser reads request strings that
// clients send; parsing any bytes must give a tree or a posted error (thrown
// as a status exception), never a read outside the string or a crash.  The
// names known are one relation EMP (id 130) with fields ID and NAME.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "common/errors/exceptions.h"
#include "common/memory/memory_pool.h"
#include "engine/requests/blr/blr_parser.h"
#include "fuzz/fuzz_engine.h"

using namespace Kolvane;

namespace {

class FuzzNames : public BlrNameResolver {
public:
    FuzzNames() {
        relation_.id = 130;
        relation_.name = const_cast<char*>("EMP");
        relation_.name_length = 3;
        relation_.flags = REL_scanned;
    }
    RelationBlock* find_relation(EngineContext*, std::string_view name) const override {
        return name == "EMP" ? &relation_ : nullptr;
    }
    RelationBlock* find_relation_by_id(EngineContext*, uint16_t id) const override {
        return id == 130 ? &relation_ : nullptr;
    }
    int find_field_id(EngineContext*, RelationBlock*, std::string_view name) const override {
        return name == "ID" ? 0 : name == "NAME" ? 1 : -1;
    }

private:
    mutable RelationBlock relation_;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    Kolvane::fuzz::fuzz_database();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const FuzzNames names;
    const std::vector<uint8_t> blr(data, data + size);  // exact size: no slack to over-read into
    Kolvane::fuzz::FuzzContext fuzz;
    const QEL_STATUS* status = fuzz.status();
    // Each input's tree lives in a pool of its own, as a compilation's does.
    int64_t usage = 0;
    int64_t peak = 0;
    BlockPool* pool = MEM_create_pool(0, &usage, &peak);
    fuzz.context()->default_pool = pool;
    try {
        BLRP_parse_request(fuzz.context(), blr.empty() ? nullptr : blr.data(), blr.size(), false, &names);
    } catch (const status_exception&) {
        if (status[0] != 1 || status[1] == 0)
            __builtin_trap();  // an error thrown without its code in the vector
    }
    MEM_delete_pool(pool);
    return 0;
}
