// compiler_scratch_test.cpp: access items noted once and in order, resources
// once per kind and id, impure offsets on 4-byte boundaries, and the format
// of a stream found from its relation or procedure.
#include <gtest/gtest.h>

#include "engine/requests/compiler/compiler_scratch.h"

#include "engine/data/values/conversions.h"
#include "engine/data/values/data_types.h"
#include "engine/shared/objects/metadata_records.h"
#include "tests/engine/storage_harness.h"

using namespace Kolvane;

namespace {

class CompilerScratch : public ::testing::Test {
protected:
    CompilerScratch() : harness_(test::StorageHarness::Options{.create = false, .enter_engine = false}) {}
    EngineContext* context() { return harness_.context(); }

    test::StorageHarness harness_;
    ParseScratch scratch_;
};

TEST_F(CompilerScratch, AccessItemsAreNotedOnceInTheOrderNoted) {
    const char* table_class = "SQL$EMP";
    CMP_note_access(context(), &scratch_, table_class, nullptr, nullptr, nullptr, kAccessRead, kObjectTable, "EMP");
    CMP_note_access(context(), &scratch_, table_class, nullptr, nullptr, nullptr, kAccessUpdate, kObjectTable, "EMP");
    // An equal item: equal texts in other storage count as the same.
    std::string kind = kObjectTable, name = "EMP";
    CMP_note_access(context(), &scratch_, table_class, nullptr, nullptr, nullptr, kAccessRead, kind.c_str(),
                    name.c_str());
    ASSERT_NE(scratch_.access, nullptr);
    EXPECT_EQ(scratch_.access->mask, kAccessRead);
    ASSERT_NE(scratch_.access->next, nullptr);
    EXPECT_EQ(scratch_.access->next->mask, kAccessUpdate);
    EXPECT_EQ(scratch_.access->next->next, nullptr);
}

TEST_F(CompilerScratch, InternalOrAccessIgnoringScratchNotesNothing) {
    for (uint16_t flag : {kScratchInternal, kScratchIgnoreAccess}) {
        ParseScratch scratch;
        scratch.flags = flag;
        EXPECT_TRUE(CMP_note_access(context(), &scratch, "C", nullptr, nullptr, nullptr, kAccessRead, kObjectTable,
                                    "EMP"));
        EXPECT_EQ(scratch.access, nullptr);
    }
}

TEST_F(CompilerScratch, ResourcesAreListedOncePerKindAndId) {
    RelationBlock relation;
    ResourceItem* list = nullptr;
    ResourceItem* first = CMP_note_resource(context(), &list, &relation, ResourceKind::relation, 130);
    EXPECT_EQ(CMP_note_resource(context(), &list, &relation, ResourceKind::relation, 130), first);
    ResourceItem* index = CMP_note_resource(context(), &list, &relation, ResourceKind::index, 130);
    EXPECT_NE(index, first);
    EXPECT_EQ(index->relation, &relation);
    CMP_drop_resource(&list, ResourceKind::relation, 130);
    EXPECT_EQ(list, index);
    EXPECT_EQ(list->next, nullptr);
}

TEST_F(CompilerScratch, ImpureOffsetsAreMultiplesOfFour) {
    scratch_.impure = 13;
    EXPECT_EQ(CMP_reserve_impure(&scratch_, 3), 16u);
    EXPECT_EQ(CMP_reserve_impure(&scratch_, 0), 20u);
    EXPECT_EQ(CMP_reserve_impure(&scratch_, 8), 20u);
    EXPECT_EQ(scratch_.impure, 28u);
    EXPECT_EQ(CMP_reserve_impure(nullptr, 8), 0u);
}

// A procedure stream's fields are its outputs by number: the record holds
// the message's value fields, not the indicators beside them.
TEST_F(CompilerScratch, StreamFormatComesFromProcedureOrCacheElseBugcheck) {
    // Message: LABEL VARCHAR(12), its flag, I INTEGER, its flag, the end flag.
    ValueDescriptor fields[5];
    fields[0] = CONV_describe(DT_VARCHAR, 14, nullptr);
    fields[1] = CONV_describe(DT_SMALLINT, 2, reinterpret_cast<uint8_t*>(uintptr_t{14}));
    fields[2] = CONV_describe(DT_INTEGER, 4, reinterpret_cast<uint8_t*>(uintptr_t{16}));
    fields[3] = CONV_describe(DT_SMALLINT, 2, reinterpret_cast<uint8_t*>(uintptr_t{20}));
    fields[4] = CONV_describe(DT_SMALLINT, 2, reinterpret_cast<uint8_t*>(uintptr_t{22}));
    RecordFormat output;
    output.count = 5;
    output.length = 24;
    output.fields = fields;
    BlrProcedure procedure;
    procedure.outputs = 2;
    procedure.output_format = &output;
    CMP_stream_slot(context(), &scratch_, 7)->procedure = &procedure;
    EXPECT_EQ(scratch_.slot_count, 12u);
    RecordFormat* record = CMP_stream_format(context(), &scratch_, 7);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(scratch_.slots[7].format, record) << "cached";
    ASSERT_EQ(record->count, 2);
    EXPECT_EQ(record->fields[0].dtype, DT_VARCHAR);
    EXPECT_EQ(record->fields[0].length, 14);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(record->fields[0].address), 4u) << "after the null flags";
    EXPECT_EQ(record->fields[1].dtype, DT_INTEGER);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(record->fields[1].address), 20u);
    EXPECT_EQ(record->length, 24);
    EXPECT_EQ(CMP_stream_format(context(), &scratch_, 7), record);
    EXPECT_NE(harness_.error_of([&] { CMP_stream_format(context(), &scratch_, 3); }), 0);
}

}  // namespace
