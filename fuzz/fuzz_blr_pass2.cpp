// fuzz_blr_pass2.cpp: requests that parse go through both compiler passes
// over relations with record formats, once with the stand-in optimizer and
// once with one that accepts every selection; any bytes must give a tree
// or a posted error, never a crash, a bugcheck or an impure area past its
// limit.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "common/errors/exceptions.h"
#include "common/memory/memory_pool.h"
#include "engine/data/values/value_descriptor.h"
#include "engine/requests/blr/blr_parser.h"
#include "engine/requests/compiler/compiler_pass1.h"
#include "engine/requests/compiler/compiler_pass2.h"
#include "engine/requests/compiler/impure_layout.h"
#include "engine/requests/compiler/optimizer_seam.h"
#include "fuzz/fuzz_engine.h"

using namespace Kolvane;

namespace {

// EMP (130): ID INTEGER, NAME CHAR(10), HIRED DATE, PHOTO BLOB;
// DEPT (131): ID SMALLINT, TITLE VARCHAR(20); procedure P (7).
class FuzzNames : public BlrNameResolver {
public:
    // The relations have record formats but no defaults, checks or computed fields, so nothing has
    // to be parsed after construction. The blocks keep pointers to the member arrays, which ties
    // them to this object's address.
    FuzzNames() {
        emp_fields_[0] = CONV_describe(DT_INTEGER, 4, nullptr);
        emp_fields_[1] = CONV_describe_text(DT_CHAR, CS_ASCII, 10, nullptr);
        emp_fields_[2] = CONV_describe(DT_DATE, 4, nullptr);
        emp_fields_[3] = CONV_describe(DT_BLOB, 8, nullptr);
        dept_fields_[0] = CONV_describe(DT_SMALLINT, 2, nullptr);
        // A VARCHAR's length counts its two-byte length prefix: 2 + 20 characters = 22.
        dept_fields_[1] = CONV_describe_text(DT_VARCHAR, CS_ASCII, 22, nullptr);
        define(&emp_, 130, "EMP", &emp_format_, emp_fields_, 4);
        define(&dept_, 131, "DEPT", &dept_format_, dept_fields_, 2);
        procedure_fields_[0] = CONV_describe(DT_INTEGER, 4, nullptr);
        // The address of a descriptor in a format is an offset into the record. The INTEGER fills
        // bytes 0 to 3, so the SMALLINT starts at 4 and the format's length is 4 + 2 = 6.
        procedure_fields_[1] = CONV_describe(DT_SMALLINT, 2, reinterpret_cast<uint8_t*>(uintptr_t{4}));
        procedure_format_.count = 2;
        procedure_format_.length = 6;
        procedure_format_.fields = procedure_fields_;
        procedure_.id = 7;
        procedure_.name = "P";
        procedure_.block = &procedure_;
        procedure_.inputs = 1;
        procedure_.outputs = 1;
        procedure_.input_format = &procedure_format_;
        procedure_.output_format = &procedure_format_;
    }
    RelationBlock* find_relation(EngineContext*, std::string_view name) const override {
        return name == "EMP" ? &emp_ : name == "DEPT" ? &dept_ : nullptr;
    }
    RelationBlock* find_relation_by_id(EngineContext*, uint16_t id) const override {
        return id == 130 ? &emp_ : id == 131 ? &dept_ : nullptr;
    }
    int find_field_id(EngineContext*, RelationBlock* relation, std::string_view name) const override {
        static constexpr std::string_view kEmp[] = {"ID", "NAME", "HIRED", "PHOTO"};
        static constexpr std::string_view kDept[] = {"ID", "TITLE"};
        const std::string_view* names = relation == &emp_ ? kEmp : kDept;
        // For a relation that is neither of the two the count is 0, so the kDept chosen above is
        // not read and the answer is -1. TITLE gives 1 on DEPT and -1 on EMP.
        const int count = relation == &emp_ ? 4 : relation == &dept_ ? 2 : 0;
        for (int i = 0; i < count; ++i)
            if (names[i] == name)
                return i;
        return -1;
    }
    const BlrProcedure* find_procedure(EngineContext*, std::string_view name) const override {
        return name == "P" ? &procedure_ : nullptr;
    }
    const BlrProcedure* find_procedure_by_id(EngineContext*, uint16_t id) const override {
        return id == 7 ? &procedure_ : nullptr;
    }
    int find_procedure_output(EngineContext*, const BlrProcedure*, std::string_view name) const override {
        return name == "OUT" ? 0 : -1;
    }

private:
    static void define(RelationBlock* relation, uint16_t id, const char* name, RecordFormat* format,
                       ValueDescriptor* fields, uint16_t count) {
        relation->id = id;
        relation->name = const_cast<char*>(name);
        relation->name_length = static_cast<uint16_t>(std::string_view(name).size());
        relation->flags = REL_scanned;
        format->count = count;
        format->fields = fields;
        relation->current_format = format;
    }

    mutable RelationBlock emp_, dept_;
    RecordFormat emp_format_, dept_format_, procedure_format_;
    ValueDescriptor emp_fields_[4], dept_fields_[2], procedure_fields_[2];
    BlrProcedure procedure_;
};

// Accepts every selection: an empty sequential source of its first stream.
StreamBlock* accept_all(EngineContext* context, ParseScratch*, TreeNode*, StackNode*) {
    // The selection itself goes unread: one over several streams still gets a single block, for
    // stream 0.
    return CMP_make_stream_block(context, StreamKind::sequential, 0);
}

// Runs the parser, pass 1 and pass 2 in that order, each pass replacing the root with the tree it
// returns. The context, status vector and pool are new for each call, so the second run of an
// input does not build on the first one's tree or error.
void compile(const std::vector<uint8_t>& blr, CMP_optimizer_routine optimizer) {
    static const FuzzNames names;
    Kolvane::fuzz::FuzzContext fuzz;
    const QEL_STATUS* status = fuzz.status();
    int64_t usage = 0;
    int64_t peak = 0;
    BlockPool* pool = MEM_create_pool(0, &usage, &peak);
    fuzz.context()->default_pool = pool;
    // The setting is not tied to the context, so it is made on each call; otherwise the optimizer
    // of the run before would still be in force.
    CMP_set_optimizer(optimizer);
    try {
        ParseScratch* scratch =
            BLRP_parse_request(fuzz.context(), blr.empty() ? nullptr : blr.data(), blr.size(), false, &names);
        scratch->root = CMP_pass1(fuzz.context(), scratch, scratch->root, nullptr, 0, false);
        // Counting starts at zero just before pass 2, so the total tested below is the one reached
        // by that pass.
        scratch->impure = 0;
        scratch->root = CMP_pass2(fuzz.context(), scratch, scratch->root, nullptr);
        // A total equal to the limit is accepted. A larger one has to end as a posted error, so
        // reaching this line with it is a failure.
        if (scratch->impure > kImpureAreaLimit)
            __builtin_trap();
    } catch (const status_exception&) {
        // The vector must start with 1 and a non-zero code, and a bugcheck counts as a failure
        // although it is thrown like any posted error.
        if (status[0] != 1 || status[1] == 0 || status[1] == qel_bug_check)
            __builtin_trap();
    }
    MEM_delete_pool(pool);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    Kolvane::fuzz::fuzz_database();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::vector<uint8_t> blr(data, data + size);  // exact size: no slack to over-read into
    // Each run parses the bytes afresh, since the passes rewrite the tree they are given.
    compile(blr, nullptr);
    compile(blr, &accept_all);
    return 0;
}
