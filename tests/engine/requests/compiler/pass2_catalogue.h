// pass2_catalogue.h: a small catalogue of names for the second pass's tests
// (relations with record formats, views standing for their expansion, a
// procedure, a function, a generator), a fixture that parses BLR against it
// and runs the second pass, and an optimizer routine that records its calls.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "engine/data/values/data_types.h"
#include "engine/data/values/value_descriptor.h"
#include "engine/requests/blr/blr_parser.h"
#include "engine/requests/compiler/compiler_pass2.h"
#include "engine/requests/compiler/optimizer_seam.h"
#include "tests/engine/storage_harness.h"

namespace Kolvane::test {

// Relations (id: fields by id):
//   EMP  130: ID INTEGER, NAME CHAR(10) ASCII, SALARY BIGINT scale -2, HIRED DATE, PHOTO BLOB
//   DEPT 131: ID SMALLINT, TITLE VARCHAR(20) ASCII
//   V1 140, V2 141, V3 142: views; the parser sees them as relations of no
//   fields, and a test that needs one expanded does what the first pass
//   does to the streams (Pass2Test::expand_view).
// Procedure P (id 7, one input, one output); function F; generator G (3);
// exception E1 (1).
class Pass2Catalogue : public BlrNameResolver {
public:
    static constexpr uint16_t kEmp = 130, kDept = 131, kV1 = 140, kV2 = 141, kV3 = 142;

    Pass2Catalogue() {
        emp_fields_[0] = CONV_describe(DT_INTEGER, 4, nullptr);
        emp_fields_[1] = CONV_describe_text(DT_CHAR, CS_ASCII, 10, nullptr);
        emp_fields_[2] = CONV_describe(DT_BIGINT, 8, nullptr, -2);
        emp_fields_[3] = CONV_describe(DT_DATE, 4, nullptr);
        emp_fields_[4] = CONV_describe(DT_BLOB, 8, nullptr);
        dept_fields_[0] = CONV_describe(DT_SMALLINT, 2, nullptr);
        dept_fields_[1] = CONV_describe_text(DT_VARCHAR, CS_ASCII, 22, nullptr);
        set_up(emp_, kEmp, "EMP", emp_format_, emp_fields_, 5);
        set_up(dept_, kDept, "DEPT", dept_format_, dept_fields_, 2);
        set_up(v1_, kV1, "V1", empty_format_, nullptr, 0);
        set_up(v2_, kV2, "V2", empty_format_, nullptr, 0);
        set_up(v3_, kV3, "V3", empty_format_, nullptr, 0);
        procedure_formats_[0] = CONV_describe(DT_INTEGER, 4, reinterpret_cast<uint8_t*>(uintptr_t{0}));
        procedure_formats_[1] = CONV_describe(DT_SMALLINT, 2, reinterpret_cast<uint8_t*>(uintptr_t{4}));
        procedure_format_.count = 2;
        procedure_format_.length = 6;
        procedure_format_.fields = procedure_formats_;
        procedure_.id = 7;
        procedure_.name = "P";
        procedure_.inputs = 1;
        procedure_.outputs = 1;
        procedure_.input_format = &procedure_format_;
        procedure_.output_format = &procedure_format_;
    }

    RelationBlock* find_relation(EngineContext*, std::string_view name) const override {
        for (RelationBlock* relation : all())
            if (name == std::string_view(relation->name, relation->name_length))
                return relation;
        return nullptr;
    }
    RelationBlock* find_relation_by_id(EngineContext*, uint16_t id) const override {
        for (RelationBlock* relation : all())
            if (relation->id == id)
                return relation;
        return nullptr;
    }
    int find_field_id(EngineContext*, RelationBlock* relation, std::string_view name) const override {
        static constexpr std::string_view kEmpNames[] = {"ID", "NAME", "SALARY", "HIRED", "PHOTO"};
        static constexpr std::string_view kDeptNames[] = {"ID", "TITLE"};
        const std::string_view* names = relation == &emp_ ? kEmpNames : relation == &dept_ ? kDeptNames : nullptr;
        const int count = relation == &emp_ ? 5 : relation == &dept_ ? 2 : 0;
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
    void* find_function(EngineContext*, std::string_view name, bool* has_entry) const override {
        *has_entry = true;
        return name == "F" ? const_cast<char*>("function F") : nullptr;
    }
    int find_generator(EngineContext*, std::string_view name) const override { return name == "G" ? 3 : -1; }
    int find_exception(EngineContext*, std::string_view name) const override { return name == "E1" ? 1 : -1; }

    RelationBlock* relation(uint16_t id) const { return find_relation_by_id(nullptr, id); }

private:
    static void set_up(RelationBlock& relation, uint16_t id, const char* name, RecordFormat& format,
                       ValueDescriptor* fields, uint16_t count) {
        relation.id = id;
        relation.name = const_cast<char*>(name);
        relation.name_length = static_cast<uint16_t>(std::string_view(name).size());
        relation.flags = REL_scanned;
        format.count = count;
        format.fields = fields;
        relation.current_format = &format;
    }
    std::vector<RelationBlock*> all() const { return {&emp_, &dept_, &v1_, &v2_, &v3_}; }

    mutable RelationBlock emp_, dept_, v1_, v2_, v3_;
    RecordFormat emp_format_, dept_format_, empty_format_;
    ValueDescriptor emp_fields_[5], dept_fields_[2];
    BlrProcedure procedure_;
    RecordFormat procedure_format_;
    ValueDescriptor procedure_formats_[2];
};

// Bytes of BLR put together from pieces.
inline std::vector<uint8_t> blr(std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> all;
    for (const auto& part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

// An optimizer that reserves nothing and gives every selection an empty
// sequential source of its first stream, remembering the selections.
struct RecordingOptimizer {
    static inline std::vector<TreeNode*> selections;
    static StreamBlock* optimize(EngineContext* context, ParseScratch*, TreeNode* rse, StackNode*) {
        selections.push_back(rse);
        StreamBlock* source = CMP_make_stream_block(context, StreamKind::sequential, 0);
        const TreeNode* first = rse->number(kRseCount) ? rse->node(kRseStreams) : nullptr;
        if (first && first->kind == node_relation)
            source->stream = static_cast<uint8_t>(first->number(0));
        return source;
    }
};

// Installs an optimizer routine for the life of the guard.
class OptimizerInstalled {
public:
    explicit OptimizerInstalled(CMP_optimizer_routine routine) : before_(CMP_set_optimizer(routine)) {}
    ~OptimizerInstalled() { CMP_set_optimizer(before_); }
    OptimizerInstalled(const OptimizerInstalled&) = delete;
    OptimizerInstalled& operator=(const OptimizerInstalled&) = delete;

private:
    CMP_optimizer_routine before_;
};

class Pass2Test : public ::testing::Test {
protected:
    // Where the impure counter starts: not a multiple of 8, so that every
    // 8-byte record shows its alignment.
    static constexpr uint32_t kImpureStart = 100;

    Pass2Test() : harness_(StorageHarness::Options{.create = false, .enter_engine = false}) {
        RecordingOptimizer::selections.clear();
    }
    EngineContext* context() { return harness_.context(); }

    // Parses a whole request (version byte and blr_eoc included).
    ParseScratch* parse(const std::vector<uint8_t>& bytes) {
        requests_.push_back(bytes);
        const std::vector<uint8_t>& kept = requests_.back();
        ParseScratch* scratch = BLRP_parse_request(context(), kept.data(), kept.size(), false, &names_);
        scratch->impure = kImpureStart;
        return scratch;
    }
    // Parses BLR bound to EMP: context 0 is a stream of EMP.
    ParseScratch* parse_bound(const std::vector<uint8_t>& bytes) {
        requests_.push_back(bytes);
        const std::vector<uint8_t>& kept = requests_.back();
        ParseScratch* scratch = nullptr;
        BLRP_parse_bound(context(), names_.relation(Pass2Catalogue::kEmp), kept.data(), kept.size(), nullptr, &scratch,
                         false, 0, &names_);
        scratch->impure = kImpureStart;
        return scratch;
    }
    // The second pass over the scratch record's tree.
    TreeNode* pass2(ParseScratch* scratch) {
        scratch->root = CMP_pass2(context(), scratch, scratch->root, nullptr);
        return scratch->root;
    }
    // -> the primary code the call posted (0 when none).
    QEL_STATUS error_of(const std::function<void()>& call) { return harness_.error_of(call); }
    std::string string_argument(int index) { return reinterpret_cast<const char*>(harness_.status()[index]); }

    // Does to the streams what the first pass does when it expands a view
    // read as source `view_source` of rse: the view's stream gets a map of
    // the given base streams (each reached through the view), and the view
    // leaves the sources.
    void expand_view(ParseScratch* scratch, TreeNode* rse, int view_source, std::vector<uint8_t> base_streams) {
        TreeNode* view_node = rse->node(kRseStreams + view_source);
        const auto view_stream = static_cast<uint8_t>(view_node->number(0));
        ScratchSlot* view_slot = CMP_stream_slot(context(), scratch, view_stream);
        auto* map = static_cast<uint8_t*>(context()->default_pool->allocate(kStreamMapSize, kStreamMapType));
        std::fill(map, map + kStreamMapSize, uint8_t{0});
        map[0] = view_stream;
        for (size_t i = 0; i < base_streams.size(); ++i) {
            map[i + 1] = base_streams[i];
            ScratchSlot* base = CMP_stream_slot(context(), scratch, base_streams[i]);
            base->view = view_slot->relation;
            base->view_stream = view_stream;
        }
        view_slot->stream_map = map;
        const auto count = static_cast<int>(rse->number(kRseCount));
        for (int i = view_source; i + 1 < count; ++i)
            rse->node(kRseStreams + i) = rse->node(kRseStreams + i + 1);
        rse->number(kRseCount) = count - 1;
    }
    // Gives a stream an alias, as a view's context would.
    void set_alias(ParseScratch* scratch, uint32_t stream, std::string_view alias) {
        void* memory = context()->default_pool->allocate(CountedString::bytes_for(alias.size()), kStreamMapType);
        CMP_stream_slot(context(), scratch, stream)->alias = CountedString::place(memory, alias);
    }

    StorageHarness harness_;
    Pass2Catalogue names_;
    std::deque<std::vector<uint8_t>> requests_;  // the parsed bytes stay where they are
};

}  // namespace Kolvane::test
