// system_relations_test.cpp: the system relations built from the tables and
// fitted to structure versions 8, 9 and 10 (counts written from the
// catalogue's definition), their record layouts, and the trigger lookups.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "engine/data/values/data_types.h"
#include "engine/data/values/value_descriptor.h"
#include "engine/requests/metadata/metadata_cache.h"
#include "engine/requests/metadata/system_relations.h"
#include "engine/requests/metadata/system_tables.h"
#include "engine/storage/records/data_page.h"
#include "tests/engine/storage_harness.h"

using namespace Kolvane;

namespace {

// Fields per system relation by id, from the catalogue's definition (all
// fields, as structure version 10 has them).
const int kFieldsAtVersion10[32] = {4,  4, 28, 3, 13, 19, 16, 4, 3, 3, 6, 5, 10, 5, 8, 10,
                                    7,  3, 8,  4, 3,  4,  6,  5, 2, 6, 11, 7, 9, 7, 5, 2};

class SystemRelations : public ::testing::Test {
protected:
    SystemRelations() : harness_(test::StorageHarness::Options{.create = false, .enter_engine = false}) {}

    void open_at(uint16_t major, uint16_t minor) {
        harness_.database()->ods_major = 0;
        SYSMETA_build_system_relations(harness_.context());
        harness_.database()->ods_major = major;
        harness_.database()->ods_minor = minor;
        SYSMETA_fit_to_ods(harness_.context());
    }
    RelationBlock* relation(uint16_t id) {
        RelationVector* vector = harness_.database()->relations;
        return vector && id < vector->count ? vector->relations[id] : nullptr;
    }
    uint32_t offset_of(RelationBlock* relation, int field) {
        return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(relation->current_format->fields[field].address));
    }

    test::StorageHarness harness_;
};

TEST_F(SystemRelations, CountsAtEachStructureVersion) {
    struct Case {
        uint16_t major;
        int relations;
        int fields;
    };
    // 8: no RDB$ROLES and none of the three version-10 fields; 9: RDB$ROLES
    // but not those fields; 10: everything.
    const Case cases[] = {{8, 31, 225}, {9, 32, 227}, {10, 32, 230}};
    for (const Case& c : cases) {
        open_at(c.major, 0);
        int relations = 0;
        int fields = 0;
        for (uint16_t id = 0; id < 32; ++id) {
            RelationBlock* block = relation(id);
            if (!block)
                continue;
            ++relations;
            fields += block->field_count;
            EXPECT_TRUE(block->flags & REL_system);
            EXPECT_EQ(block->current_format->count, block->field_count);
            if (c.major == 10) {
                EXPECT_EQ(block->field_count, kFieldsAtVersion10[id]) << id;
            }
        }
        EXPECT_EQ(relations, c.relations) << c.major;
        EXPECT_EQ(fields, c.fields) << c.major;
    }
}

TEST_F(SystemRelations, VersionNineFieldsOfRdbFields) {
    open_at(9, 0);
    RelationBlock* fields = relation(2);
    ASSERT_NE(fields, nullptr);
    EXPECT_EQ(std::string(fields->name, fields->name_length), "RDB$FIELDS");
    EXPECT_EQ(fields->field_count, 27);
    EXPECT_EQ(offset_of(fields, 0), 4u);  // a null-flag area of 4 bytes
    EXPECT_EQ(std::string(fields->fields[26]->name), "RDB$CHARACTER_SET_ID");
    ASSERT_NE(relation(31), nullptr);
    EXPECT_EQ(relation(15)->field_count, 8);  // RDB$FUNCTION_ARGUMENTS without its last two
    open_at(8, 2);
    EXPECT_EQ(relation(31), nullptr);
}

TEST_F(SystemRelations, PagesRecordLayout) {
    open_at(10, 0);
    RelationBlock* pages = relation(0);
    ASSERT_NE(pages, nullptr);
    const std::vector<uint32_t> offsets = {offset_of(pages, 0), offset_of(pages, 1), offset_of(pages, 2),
                                           offset_of(pages, 3)};
    EXPECT_EQ(offsets, (std::vector<uint32_t>{4, 8, 12, 16}));
    EXPECT_EQ(pages->current_format->length, 18);
    // The rows the storage layer writes are laid out in this format.
    EXPECT_EQ(kDpgPageRowLength, 18u);
    EXPECT_EQ((std::vector<uint32_t>{kDpgPageRowNumberOffset, kDpgPageRowRelationOffset, kDpgPageRowSequenceOffset,
                                     kDpgPageRowTypeOffset}),
              offsets);
    uint8_t image[kDpgPageRowLength];
    DPG_encode_page_row(PageRowImage{130, kDpgRowPointerPage, 2, 77}, image);
    EXPECT_EQ(std::vector<uint8_t>(image, image + sizeof image),
              (std::vector<uint8_t>{0, 0, 0, 0, 77, 0, 0, 0, 130, 0, 0, 0, 2, 0, 0, 0, kDpgRowPointerPage, 0}));
    const PageRowImage back = DPG_decode_page_row(image, sizeof image);
    EXPECT_EQ(back.relation_id, 130);
    EXPECT_EQ(back.page, 77);
    EXPECT_EQ(pages->current_format->fields[0].dtype, DT_INTEGER);
    EXPECT_EQ(pages->current_format->fields[1].dtype, DT_SMALLINT);
    // A relation of 32 fields or more has an 8-byte null area (none here);
    // RDB$FIELDS of 28 fields keeps 4; VARCHAR lengths include the count.
    RelationBlock* relations = relation(6);
    EXPECT_EQ(relations->current_format->fields[10].dtype, DT_VARCHAR);  // RDB$EXTERNAL_FILE
    EXPECT_EQ(relations->current_format->fields[10].length, 255);
    EXPECT_EQ(relation(2)->current_format->fields[18].length, 127);  // RDB$EDIT_STRING
    EXPECT_EQ(CONV_text_type_charset(relation(2)->current_format->fields[0].sub_type), CS_UNICODE_FSS);
}

TEST_F(SystemRelations, TablesAndTriggerLookups) {
    EXPECT_EQ(SYSMETA_domains().size(), 88u);
    EXPECT_EQ(SYSMETA_indices().size(), 44u);
    EXPECT_EQ(SYSMETA_triggers().size(), 34u);
    EXPECT_EQ(SYSMETA_trigger_messages().size(), 34u);
    EXPECT_EQ(SYSMETA_types().size(), 184u);
    EXPECT_EQ(SYSMETA_charsets().size(), 44u);
    EXPECT_EQ(SYSMETA_generators().size(), 8u);
    // The defaults of RDB$DEFERRABLE: literal text2 of ASCII "NO".
    const SystemDomain& deferrable = SYSMETA_domains()[68];
    EXPECT_EQ(std::string(deferrable.name), "RDB$DEFERRABLE");
    EXPECT_EQ(std::vector<uint8_t>(deferrable.default_blr, deferrable.default_blr + deferrable.default_length),
              (std::vector<uint8_t>{5, 21, 15, 2, 0, 2, 0, 'N', 'O', 76}));

    open_at(10, 0);
    // RDB$RELATION_CONSTRAINTS: triggers 10, 11, 25, 26 and 34 in table order.
    std::vector<std::string> names;
    for (const SystemTrigger* t = SYSMETA_next_system_trigger(relation(22), nullptr); t;
         t = SYSMETA_next_system_trigger(relation(22), t))
        names.push_back(t->name);
    EXPECT_EQ(names, (std::vector<std::string>{"RDB$TRIGGER_10", "RDB$TRIGGER_11", "RDB$TRIGGER_25",
                                               "RDB$TRIGGER_26", "RDB$TRIGGER_34"}));
    EXPECT_TRUE(relation(22)->flags & REL_system_triggers);
    EXPECT_FALSE(relation(0)->flags & REL_system_triggers);
    EXPECT_EQ(SYSMETA_system_trigger_flags("RDB$TRIGGER_34"), 2);
    EXPECT_EQ(SYSMETA_system_trigger_flags("RDB$TRIGGER_1"), 0);
    EXPECT_EQ(SYSMETA_system_trigger_flags("MY_TRIGGER"), 0);
    // System relations are found by name without any catalogue.
    EXPECT_EQ(META_find_relation(harness_.context(), "RDB$RELATIONS"), relation(6));
    EXPECT_EQ(META_find_relation_by_id(harness_.context(), 4, false), relation(4));
}

}  // namespace
