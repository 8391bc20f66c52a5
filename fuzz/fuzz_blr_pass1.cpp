// fuzz_blr_pass1.cpp: requests that parse go through the compiler's first
// pass over a catalogue with defaults, validations, computed fields, a view
// and a procedure; any bytes must give a rewritten tree or a posted error,
// never a crash or a bugcheck.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "common/errors/exceptions.h"
#include "common/memory/memory_pool.h"
#include "engine/requests/blr/blr_parser.h"
#include "engine/requests/compiler/compiler_pass1.h"
#include "fuzz/fuzz_engine.h"

using namespace Kolvane;

namespace {

// Feeds each input to the BLR parser and then to CMP_pass1, with names resolved from one small
// catalogue kept for the whole process. The constructor lays out the relations and the procedure,
// and bind() parses the field expressions afterwards, because that parsing looks names up in this
// same object. The relation blocks point into the object's own arrays, so it must not be copied or
// moved. Each input's tree goes into a pool of its own, which the catalogue's trees must outlast.
class FuzzNames : public BlrNameResolver {
public:
    FuzzNames() {
        define(&emp_, 130, "EMP", emp_fields_, emp_vector_, 4);
        define(&view_, 131, "V", view_fields_, view_vector_, 1);
        procedure_.id = 7;
        procedure_.name = "P";
        procedure_.block = &procedure_;
        procedure_.inputs = 1;
        procedure_.outputs = 1;
        procedure_.input_format = &format_;
        procedure_.output_format = &format_;
        format_.count = 2;
    }
    RelationBlock* find_relation(EngineContext*, std::string_view name) const override {
        return name == "EMP" ? &emp_ : name == "V" ? &view_ : nullptr;
    }
    RelationBlock* find_relation_by_id(EngineContext*, uint16_t id) const override {
        return id == 130 ? &emp_ : id == 131 ? &view_ : nullptr;
    }
    int find_field_id(EngineContext*, RelationBlock* relation, std::string_view name) const override {
        // The relation's own field count bounds the scan: BONUS gives 3 on EMP but -1 on V, whose
        // only field is ID.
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
    void bind(EngineContext* context) {
        // Puts a leading 5 and a closing 76 around each expression, so the lists below hold the
        // bare expression. The vector is taken by value because both ends of it change.
        auto parse = [&](RelationBlock* relation, std::vector<uint8_t> blr) {
            blr.insert(blr.begin(), 5);
            blr.push_back(76);
            return BLRP_parse_bound(context, relation, blr.data(), blr.size(), nullptr, nullptr, false, 0, this);
        };
        emp_fields_[0].missing_value = parse(&emp_, {blr_null});
        emp_fields_[1].default_value = parse(&emp_, {blr_null});
        emp_fields_[1].validation2 = parse(&emp_, {blr_not, blr_missing, blr_fid, 0, 0, 0});
        // The root is the blr_not, its operand the blr_missing, and the operand of that the field
        // reference. The flag belongs on this innermost node, so it can be set only once the tree
        // exists.
        emp_fields_[1].validation2->node(0)->node(0)->flags |= kNodeFieldValue;
        // True when some EMP record, read as context 1, has field 0 equal to field 2 of context 0.
        // Ids take two bytes, low byte first, so 130, 0 is relation 130.
        emp_fields_[2].validation = parse(&emp_, {blr_any, blr_rse, 1, blr_rid, 130, 0, 1, blr_boolean, blr_eql,
                                                  blr_fid, 1, 0, 0, blr_fid, 0, 2, 0, blr_end});
        emp_fields_[3].computed = parse(&emp_, {blr_add, blr_fid, 0, 2, 0, blr_dbkey, 0});
        view_.view_rse = parse(&emp_, {blr_rse, 1, blr_rid, 130, 0, 1, blr_end});
    }

private:
    template <size_t N>
    static void define(RelationBlock* relation, uint16_t id, const char* name, FieldBlock (&fields)[N],
                       FieldBlock* (&vector)[N], size_t count) {
        static const char* const kNames[] = {"ID", "NAME", "SALARY", "BONUS"};
        relation->id = id;
        relation->name = const_cast<char*>(name);
        relation->name_length = static_cast<uint16_t>(std::string_view(name).size());
        relation->flags = REL_scanned;
        relation->fields = vector;
        relation->field_count = static_cast<uint16_t>(count);
        for (size_t i = 0; i < count; ++i) {
            fields[i].name = kNames[i];
            vector[i] = &fields[i];
        }
    }

    // The lookups are const yet hand out non-const relation pointers, so these blocks have to be
    // mutable.
    mutable RelationBlock emp_, view_;
    FieldBlock emp_fields_[4], view_fields_[1];
    FieldBlock* emp_vector_[4];
    FieldBlock* view_vector_[1];
    BlrProcedure procedure_;
    RecordFormat format_;
};

FuzzNames& names() {
    static FuzzNames* made = [] {
        auto* n = new FuzzNames();
        Kolvane::fuzz::FuzzContext fuzz;
        n->bind(fuzz.context());
        return n;
    }();
    return *made;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    Kolvane::fuzz::fuzz_database();
    names();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::vector<uint8_t> blr(data, data + size);
    Kolvane::fuzz::FuzzContext fuzz;
    const QEL_STATUS* status = fuzz.status();
    int64_t usage = 0;
    int64_t peak = 0;
    BlockPool* pool = MEM_create_pool(0, &usage, &peak);
    fuzz.context()->default_pool = pool;
    try {
        ParseScratch* scratch =
            BLRP_parse_request(fuzz.context(), blr.empty() ? nullptr : blr.data(), blr.size(), false, &names());
        scratch->root = CMP_pass1(fuzz.context(), scratch, scratch->root, nullptr, 0, false);
    } catch (const status_exception&) {
        // A posted error has 1 in the first slot and its code in the second, so 1 followed by 0
        // traps. A bugcheck also arrives as a status exception and would pass for an ordinary
        // error without the last test.
        if (status[0] != 1 || status[1] == 0 || status[1] == qel_bug_check)
            __builtin_trap();
    }
    // Success and a caught error both come here, so a partial tree is given back too.
    MEM_delete_pool(pool);
    return 0;
}
