// fuzz_blr_passes.cpp: requests that parse go through both compiler passes
// over a catalogue with record formats, defaults, validations, a computed
// field, a view and a procedure, once with the stand-in optimizer and once
// with one that accepts every selection; any bytes must give a tree or a
// posted error, never a crash, a bugcheck or an impure area past its limit.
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

// EMP (130): ID INTEGER (missing value), NAME CHAR(10) (default, not-null
// check), HIRED DATE (a check with a sub-query), PHOTO BLOB (computed);
// DEPT (131): ID SMALLINT, TITLE VARCHAR(20); view V (132) over EMP;
// procedure P (7).
class FuzzNames : public BlrNameResolver {
public:
    // Fills in the relations, formats and procedure but no expressions. bind() has to follow,
    // because parsing those looks up the names defined here.
    FuzzNames() {
        static const char* const kEmp[] = {"ID", "NAME", "HIRED", "PHOTO"};
        static const char* const kDept[] = {"ID", "TITLE"};
        static const char* const kView[] = {"ID"};
        emp_values_[0] = CONV_describe(DT_INTEGER, 4, nullptr);
        emp_values_[1] = CONV_describe_text(DT_CHAR, CS_ASCII, 10, nullptr);
        emp_values_[2] = CONV_describe(DT_DATE, 4, nullptr);
        emp_values_[3] = CONV_describe(DT_BLOB, 8, nullptr);
        dept_values_[0] = CONV_describe(DT_SMALLINT, 2, nullptr);
        dept_values_[1] = CONV_describe_text(DT_VARCHAR, CS_ASCII, 22, nullptr);
        // V's field takes its type from EMP's ID, so this copy must come after emp_values_[0] is
        // described.
        view_values_[0] = emp_values_[0];
        define(&emp_, 130, "EMP", &emp_format_, emp_values_, emp_fields_, emp_vector_, kEmp);
        define(&dept_, 131, "DEPT", &dept_format_, dept_values_, dept_fields_, dept_vector_, kDept);
        define(&view_, 132, "V", &view_format_, view_values_, view_fields_, view_vector_, kView);
        procedure_values_[0] = CONV_describe(DT_INTEGER, 4, nullptr);
        // The address is an offset into the record: the INTEGER takes bytes 0 to 3, the SMALLINT
        // bytes 4 and 5, which gives the length of 6 below. Input and output share this one
        // format.
        procedure_values_[1] = CONV_describe(DT_SMALLINT, 2, reinterpret_cast<uint8_t*>(uintptr_t{4}));
        procedure_format_.count = 2;
        procedure_format_.length = 6;
        procedure_format_.fields = procedure_values_;
        procedure_.id = 7;
        procedure_.name = "P";
        procedure_.block = &procedure_;
        procedure_.inputs = 1;
        procedure_.outputs = 1;
        procedure_.input_format = &procedure_format_;
        procedure_.output_format = &procedure_format_;
    }
    RelationBlock* find_relation(EngineContext*, std::string_view name) const override {
        return name == "EMP" ? &emp_ : name == "DEPT" ? &dept_ : name == "V" ? &view_ : nullptr;
    }
    RelationBlock* find_relation_by_id(EngineContext*, uint16_t id) const override {
        return id == 130 ? &emp_ : id == 131 ? &dept_ : id == 132 ? &view_ : nullptr;
    }
    int find_field_id(EngineContext*, RelationBlock* relation, std::string_view name) const override {
        // Positions in the field vector are the field ids, and the search stops at the relation's
        // own count. ID gives 0 on all three relations, while NAME gives 1 on EMP and -1 on DEPT
        // and V.
        for (uint16_t i = 0; i < relation->field_count; ++i)
            if (relation->fields[i] && name == relation->fields[i]->name)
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
    // The expressions of EMP's fields and V's selection, parsed once.
    void bind(EngineContext* context) {
        // Adds the 5 and the 76 that enclose each expression, working on its own copy of the
        // bytes. Passing this as the resolver is why the relations must already be defined.
        auto parse = [&](RelationBlock* relation, std::vector<uint8_t> blr) {
            blr.insert(blr.begin(), 5);
            blr.push_back(76);
            return BLRP_parse_bound(context, relation, blr.data(), blr.size(), nullptr, nullptr, false, 0, this);
        };
        emp_fields_[0].missing_value = parse(&emp_, {blr_null});
        emp_fields_[1].default_value = parse(&emp_, {blr_null});
        emp_fields_[1].validation2 = parse(&emp_, {blr_not, blr_missing, blr_fid, 0, 0, 0});
        // Steps from the blr_not to the blr_missing and on to the field reference, and marks that
        // node. If the expression above changes shape, this path has to change with it.
        emp_fields_[1].validation2->node(0)->node(0)->flags |= kNodeFieldValue;
        // Looks for an EMP record, as context 1, whose field 0 equals field 2 (HIRED) of context
        // 0. The sub-query gives the passes a stream that comes from a field's check and not from
        // the input.
        emp_fields_[2].validation = parse(&emp_, {blr_any, blr_rse, 1, blr_rid, 130, 0, 1, blr_boolean, blr_eql,
                                                  blr_fid, 1, 0, 0, blr_fid, 0, 2, 0, blr_end});
        // Adds field 2 of context 0 to the dbkey of that context. The three bytes after blr_fid
        // are the context and then the field id, low byte first, so 0, 2, 0 reads as context 0,
        // field 2.
        emp_fields_[3].computed = parse(&emp_, {blr_add, blr_fid, 0, 2, 0, blr_dbkey, 0});
        // One stream, relation 130 as context 1, and no boolean, so the view does not restrict
        // EMP's records.
        view_.view_rse = parse(&emp_, {blr_rse, 1, blr_rid, 130, 0, 1, blr_end});
    }

private:
    // N is deduced from all four arrays together, so a name list or descriptor array of another
    // length does not compile. The format's count and the relation's field count therefore agree,
    // and one field id serves for both.
    template <size_t N>
    static void define(RelationBlock* relation, uint16_t id, const char* name, RecordFormat* format,
                       ValueDescriptor (&values)[N], FieldBlock (&fields)[N], FieldBlock* (&vector)[N],
                       const char* const (&names)[N]) {
        relation->id = id;
        relation->name = const_cast<char*>(name);
        relation->name_length = static_cast<uint16_t>(std::string_view(name).size());
        relation->flags = REL_scanned;
        format->count = N;
        format->fields = values;
        relation->current_format = format;
        relation->fields = vector;
        relation->field_count = N;
        for (size_t i = 0; i < N; ++i) {
            fields[i].name = names[i];
            vector[i] = &fields[i];
        }
    }

    // The const lookups return non-const pointers to these blocks, hence mutable. The blocks in
    // turn point to the formats and arrays below, so the object must stay where it was built.
    mutable RelationBlock emp_, dept_, view_;
    RecordFormat emp_format_, dept_format_, view_format_, procedure_format_;
    ValueDescriptor emp_values_[4], dept_values_[2], view_values_[1], procedure_values_[2];
    FieldBlock emp_fields_[4], dept_fields_[2], view_fields_[1];
    FieldBlock* emp_vector_[4];
    FieldBlock* dept_vector_[2];
    FieldBlock* view_vector_[1];
    BlrProcedure procedure_;
};

// Builds the catalogue on the first call and binds it before anyone else can see it. It is never
// deleted, so the parsed expressions stay reachable from the fields for every later input.
const FuzzNames& names() {
    static const FuzzNames* made = [] {
        auto* n = new FuzzNames();
        Kolvane::fuzz::FuzzContext fuzz;
        n->bind(fuzz.context());
        return n;
    }();
    return *made;
}

// Accepts every selection: an empty sequential source of its first stream.
StreamBlock* accept_all(EngineContext* context, ParseScratch*, TreeNode*, StackNode*) {
    return CMP_make_stream_block(context, StreamKind::sequential, 0);
}

// Takes one input through the parser and both passes with the given optimizer. The input's tree
// lives in a pool made here, apart from the shared catalogue, so deleting that pool ends the
// input's tree alone.
void compile(const std::vector<uint8_t>& blr, CMP_optimizer_routine optimizer) {
    Kolvane::fuzz::FuzzContext fuzz;
    const QEL_STATUS* status = fuzz.status();
    int64_t usage = 0;
    int64_t peak = 0;
    BlockPool* pool = MEM_create_pool(0, &usage, &peak);
    fuzz.context()->default_pool = pool;
    // Set before pass 2 and on each call, because the choice outlives the call that made it.
    CMP_set_optimizer(optimizer);
    try {
        ParseScratch* scratch =
            BLRP_parse_request(fuzz.context(), blr.empty() ? nullptr : blr.data(), blr.size(), false, &names());
        scratch->root = CMP_pass1(fuzz.context(), scratch, scratch->root, nullptr, 0, false);
        // Pass 2 starts its count of impure space from zero, so the comparison with the limit
        // below covers this request only.
        scratch->impure = 0;
        scratch->root = CMP_pass2(fuzz.context(), scratch, scratch->root, nullptr);
        // Only a total above the limit traps; one equal to it is still allowed.
        if (scratch->impure > kImpureAreaLimit)
            __builtin_trap();
    } catch (const status_exception&) {
        // Accepts an error only with 1 in the first slot and a real code in the second; a bugcheck
        // traps even though its code is properly posted.
        if (status[0] != 1 || status[1] == 0 || status[1] == qel_bug_check)
            __builtin_trap();
    }
    MEM_delete_pool(pool);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    Kolvane::fuzz::fuzz_database();
    // Parses the catalogue's expressions at start-up, so an error in them shows before the first
    // input and is not blamed on one.
    names();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::vector<uint8_t> blr(data, data + size);  // exact size: no slack to over-read into
    // The same bytes are parsed again for the second run, because the passes replace the tree and
    // its pool is gone when compile returns.
    compile(blr, nullptr);
    compile(blr, &accept_all);
    return 0;
}
