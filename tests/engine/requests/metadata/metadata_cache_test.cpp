// metadata_cache_test.cpp: relation lookups through a stand-in catalogue:
// cached lookups read nothing, a relation dropped by another attachment is
// found gone through its existence lock, formats by number, field ids, and
// the parser resolving names through the cache.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "engine/data/values/stored_descriptor.h"
#include "engine/requests/blr/blr_parser.h"
#include "engine/requests/metadata/metadata_cache.h"
#include "engine/shared/base/engine_errors.h"
#include "engine/shared/base/engine_lock.h"
#include "engine/storage/versions/version_data.h"
#include "tests/engine/storage/transactions/transaction_fixture.h"

using namespace Kolvane;

namespace {

// Relations by name, their fields, and format blobs; counts every read.
class FakeCatalogue : public CatalogueReader {
public:
    bool relation_id_by_name(EngineContext*, std::string_view name, uint16_t* id) const override {
        ++reads;
        auto it = ids.find(std::string(name));
        if (it == ids.end())
            return false;
        *id = it->second;
        return true;
    }
    bool relation_name_by_id(EngineContext*, uint16_t id, std::string* name) const override {
        ++reads;
        for (const auto& [n, i] : ids)
            if (i == id) {
                *name = n;
                return true;
            }
        return false;
    }
    void load_relation(EngineContext* context, RelationBlock* relation) const override {
        ++loads;
        if (fail_load)
            ERRS_post_error(qel_metadata_corrupt);
        META_make_field(context, relation, 0, "ID");
        META_make_field(context, relation, 1, "NAME   ");
    }
    bool format_descriptor(EngineContext*, uint16_t, uint16_t number, std::vector<uint8_t>* blob) const override {
        ++reads;
        auto it = formats.find(number);
        if (it == formats.end())
            return false;
        *blob = it->second;
        return true;
    }
    bool relation_field(EngineContext*, const RelationBlock*, std::string_view name, uint16_t* id,
                        std::string* security_class) const override {
        ++reads;
        if (name != "LATE")
            return false;
        *id = 5;
        *security_class = "SQL$1";
        return true;
    }

    std::map<std::string, uint16_t> ids;
    std::map<uint16_t, std::vector<uint8_t>> formats;
    bool fail_load = false;
    mutable int reads = 0;
    mutable int loads = 0;
};

class MetadataCache : public ::testing::Test {
protected:
    MetadataCache() {
        db()->ods_major = 10;
        catalogue_.ids["EMP"] = 130;
        META_install_catalogue_reader(&catalogue_);
    }
    ~MetadataCache() override {
        // Existence locks go before the owners do.
        RelationVector* vector = db()->relations;
        for (uint32_t i = 0; vector && i < vector->count; ++i)
            if (vector->relations[i] && vector->relations[i]->existence_lock &&
                vector->relations[i]->existence_lock->request_id)
                LCK_drop(context(), vector->relations[i]->existence_lock);
        META_install_catalogue_reader(nullptr);
    }
    DatabaseRecord* db() { return harness_.db(); }
    EngineContext* context() { return harness_.context(); }

    test::TransactionHarness harness_;
    FakeCatalogue catalogue_;
};

TEST_F(MetadataCache, ASecondLookupReadsNothing) {
    RelationBlock* emp = META_find_relation(context(), "EMP");
    ASSERT_NE(emp, nullptr);
    EXPECT_EQ(emp->id, 130);
    EXPECT_EQ(std::string(emp->name, emp->name_length), "EMP");
    EXPECT_FALSE(emp->flags & REL_existence_unconfirmed);
    ASSERT_NE(emp->existence_lock, nullptr);
    EXPECT_NE(emp->existence_lock->request_id, 0);  // held at shared read
    META_load_relation(context(), emp);
    EXPECT_TRUE(emp->flags & REL_scanned);
    const int reads = catalogue_.reads;
    EXPECT_EQ(META_find_relation(context(), "EMP  "), emp);
    EXPECT_EQ(META_find_relation_by_id(context(), 130, false), emp);
    EXPECT_EQ(catalogue_.reads, reads);
    META_load_relation(context(), emp);
    EXPECT_EQ(catalogue_.loads, 1);
    EXPECT_EQ(META_find_relation(context(), "NONE"), nullptr);
}

TEST_F(MetadataCache, ARelationDroppedByAnotherAttachmentIsFoundGone) {
    RelationBlock* emp = META_find_relation(context(), "EMP");
    META_load_relation(context(), emp);
    ASSERT_TRUE(META_hold_relation(context(), emp));

    // Another process's drop asks for the existence lock exclusively.
    test::LockDatabase other(1);
    other.register_owners();
    test::ContextScope scope(other.db(), other.att(0));
    EngineLock* other_database = other.lock(LKT_DATABASE, 1);
    ASSERT_TRUE(LCK_take(scope.get(), other_database, LOCK_MODE_SHARED_WRITE, 0));
    EngineLock* drop = other.lock(LKT_RELATION_EXISTENCE, 130, other_database);
    // While a request uses the relation its lock stays (the drop waits a
    // second at most, and the blocking routine only marks the block).
    EXPECT_FALSE(LCK_take(scope.get(), drop, LOCK_MODE_EXCLUSIVE, -1));
    EXPECT_NE(emp->existence_lock->request_id, 0);
    EXPECT_TRUE(emp->flags & REL_blocking);
    // The last use ends: the lock goes, the block must be confirmed again.
    META_release_relation(context(), emp);
    EXPECT_EQ(emp->existence_lock->request_id, 0);
    EXPECT_TRUE(emp->flags & REL_existence_unconfirmed);
    scope.clear_status();
    EXPECT_TRUE(LCK_take(scope.get(), drop, LOCK_MODE_EXCLUSIVE, 0));
    catalogue_.ids.erase("EMP");
    catalogue_.ids["EMP"] = 131;  // dropped and made again under a new id
    LCK_drop(scope.get(), drop);
    LCK_drop(scope.get(), other_database);

    RelationBlock* again = META_find_relation(context(), "EMP");
    ASSERT_NE(again, nullptr);
    EXPECT_NE(again, emp);
    EXPECT_EQ(again->id, 131);
    EXPECT_TRUE(emp->flags & REL_deleted);
    EXPECT_EQ(emp->existence_lock->request_id, 0);
    EXPECT_EQ(META_find_relation_by_id(context(), 130, false), nullptr);
    EXPECT_EQ(META_find_relation_by_id(context(), 130, true), emp);
}

TEST_F(MetadataCache, FormatsAreFoundByNumber) {
    RelationBlock* emp = META_find_relation(context(), "EMP");
    // Format 3: SMALLINT at 4, INTEGER at 8: length 12.
    std::vector<uint8_t> blob(24);
    CONV_encode_descriptor(StoredDescriptor{DT_SMALLINT, 0, 2, 0, 0, 4}, blob.data());
    CONV_encode_descriptor(StoredDescriptor{DT_INTEGER, -2, 4, 0, 0, 8}, blob.data() + 12);
    catalogue_.formats[3] = blob;
    catalogue_.formats[0] = {};
    RecordFormat* three = META_record_format(context(), emp, 3);
    EXPECT_EQ(three->count, 2);
    EXPECT_EQ(three->length, 12);
    EXPECT_EQ(three->version, 3);
    EXPECT_EQ(three->fields[1].scale, -2);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(three->fields[1].address), 8u);
    const int reads = catalogue_.reads;
    EXPECT_EQ(META_record_format(context(), emp, 3), three);
    EXPECT_EQ(catalogue_.reads, reads);
    RecordFormat* zero = META_record_format(context(), emp, 0);
    EXPECT_EQ(zero->count, 0);
    EXPECT_EQ(zero->length, 0);
    EXPECT_EQ(META_record_format(context(), emp, 3), three);  // still there after the vector grew
    emp->current_format_number = 3;
    EXPECT_EQ(META_latest_format(context(), emp), three);
}

// A record of a format this process never loaded: the stored format is read
// back on first use (another process's DDL wrote it, or an earlier session
// did), and a system relation without a stored row keeps its built-in
// layout under the new number.  One that exists nowhere is an error.
TEST_F(MetadataCache, AFormatNotInMemoryIsReadWhenARecordNeedsIt) {
    // SMALLINT at 4, INTEGER at 8: length 12.
    std::vector<uint8_t> blob(24);
    CONV_encode_descriptor(StoredDescriptor{DT_SMALLINT, 0, 2, 0, 0, 4}, blob.data());
    CONV_encode_descriptor(StoredDescriptor{DT_INTEGER, 0, 4, 0, 0, 8}, blob.data() + 12);
    struct Case {
        const char* what;
        bool system;
        bool stored;
        uint16_t expected_length;  // 0: not known
    };
    const Case cases[] = {
        {"user relation, format stored", false, true, 12},
        {"user relation, format nowhere", false, false, 0},
        {"system relation, format stored", true, true, 12},
        {"system relation, no stored row: the built-in layout", true, false, 20},
    };
    uint16_t id = 40;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        catalogue_.formats.clear();
        if (c.stored)
            catalogue_.formats[1] = blob;
        RelationBlock* relation = META_relation_block(context(), ++id);
        if (c.system) {
            relation->flags |= REL_system;
            // The built-in format 0: 20 bytes, held as the current one.
            std::vector<uint8_t> builtin(12);
            CONV_encode_descriptor(StoredDescriptor{DT_CHAR, 0, 16, 0, 0, 4}, builtin.data());
            catalogue_.formats[0] = builtin;
            relation->current_format = META_record_format(context(), relation, 0);
            relation->current_format_number = 0;
            if (!c.stored)
                catalogue_.formats.erase(1);
        }
        if (!c.expected_length) {
            const QEL_STATUS code = harness_.cache.harness.error_of([&] { REC_find_format(context(), relation, 7); });
            EXPECT_EQ(code, qel_random);
            ASSERT_EQ(harness_.status()[2], STATUS_ARG_STRING);
            EXPECT_STREQ(reinterpret_cast<const char*>(harness_.status()[3]),
                         ("record format 7 of relation " + std::to_string(id) + " is not known").c_str());
            continue;
        }
        // Only what is in memory without a context.
        EXPECT_EQ(harness_.cache.harness.error_of([&] { REC_find_format(relation, 1); }), qel_random);
        RecordFormat* format = REC_find_format(context(), relation, 1);
        ASSERT_NE(format, nullptr);
        EXPECT_EQ(format->length, c.expected_length);
        EXPECT_EQ(format->version, 1);
        if (c.system) {
            EXPECT_NE(format, relation->formats[0]);  // a copy: each slot owns its format
        }
        const int reads = catalogue_.reads;
        EXPECT_EQ(REC_find_format(context(), relation, 1), format);
        EXPECT_EQ(catalogue_.reads, reads);
    }
}

// Loading a relation again drops the cached current format; a record of that
// format still finds it.
TEST_F(MetadataCache, AReloadedRelationStillReadsItsCurrentFormat) {
    std::vector<uint8_t> blob(12);
    CONV_encode_descriptor(StoredDescriptor{DT_INTEGER, 0, 4, 0, 0, 4}, blob.data());
    catalogue_.formats[2] = blob;
    RelationBlock* emp = META_find_relation(context(), "EMP");
    ASSERT_NE(emp, nullptr);
    META_load_relation(context(), emp);
    emp->current_format_number = 2;
    EXPECT_EQ(emp->current_format, nullptr);
    RecordFormat* format = REC_find_format(context(), emp, 2);
    EXPECT_EQ(format->length, 8);
    EXPECT_EQ(META_latest_format(context(), emp), format);
}

TEST_F(MetadataCache, FieldIdsAndAlignment) {
    RelationBlock* emp = META_find_relation(context(), "EMP");
    META_load_relation(context(), emp);
    EXPECT_EQ(META_find_field_id(context(), emp, "NAME"), 1);
    EXPECT_EQ(META_find_field_id(context(), emp, "ID "), 0);
    EXPECT_EQ(META_find_field_id(context(), emp, "LATE"), 5);
    EXPECT_EQ(META_find_field_id(context(), emp, "LATE", "SQL$2"), -1);
    EXPECT_EQ(META_find_field_id(context(), emp, "MISSING"), -1);
    struct Case {
        uint8_t dtype;
        uint16_t length;
        uint32_t offset;
        uint32_t aligned;
    };
    const Case cases[] = {{DT_CHAR, 3, 5, 5},   {DT_VARCHAR, 12, 5, 6}, {DT_SMALLINT, 2, 5, 6},
                          {DT_DOUBLE, 8, 5, 8}, {DT_BIGINT, 8, 12, 12}, {DT_TIMESTAMP, 8, 13, 16}};
    for (const Case& c : cases) {
        ValueDescriptor d = CONV_describe(c.dtype, c.length, nullptr);
        EXPECT_EQ(META_align_offset(d, c.offset), c.aligned);
    }
    char name[] = "EMP    ";
    META_trim_name(name);
    EXPECT_STREQ(name, "EMP");
    EXPECT_EQ(META_counted_copy(context(), "AB  ")->view(), "AB");
}

TEST_F(MetadataCache, AFailedLoadLeavesTheRelationUnscanned) {
    RelationBlock* emp = META_find_relation(context(), "EMP");
    emp->flags |= REL_system_triggers;
    catalogue_.fail_load = true;
    EXPECT_THROW(META_load_relation(context(), emp), status_exception);
    EXPECT_FALSE(emp->flags & (REL_scanned | REL_being_loaded));
    EXPECT_TRUE(emp->flags & REL_system_triggers);
    catalogue_.fail_load = false;
    META_load_relation(context(), emp);
    EXPECT_TRUE(emp->flags & REL_scanned);
}

TEST_F(MetadataCache, TheParserResolvesThroughTheCache) {
    const std::vector<uint8_t> blr = {5, blr_for, blr_rse, 1, blr_relation, 3, 'E', 'M', 'P', 0, 255,
                                      blr_assignment, blr_field, 0, 4, 'N', 'A', 'M', 'E', blr_null, 76};
    ParseScratch* scratch = BLRP_parse_request(context(), blr.data(), blr.size(), false, META_name_resolver());
    EXPECT_EQ(scratch->root->node(1)->node(0)->number(1), 1);
    EXPECT_EQ(catalogue_.loads, 1);
}

}  // namespace

// Put-slice takes a field's arrays from the cache: by id or by name, a
// copy of the description the field holds; no array, no field, or a held
// description whose length is impossible gives none.
TEST_F(MetadataCache, AnArrayFieldGivesACopyOfItsDescription) {
    RelationBlock* emp = META_find_relation(context(), "EMP");
    ASSERT_NE(emp, nullptr);
    META_load_relation(context(), emp);
    ArrayDescription held{};
    held.version = 1;
    held.dimensions = 1;
    held.element_length = 4;
    held.length = ARRAY_description_length(1);
    held.count = 10;
    held.total_length = 40;
    held.dimension[0].upper = 10;
    META_field_of_relation(emp, 1)->array = &held;

    ArrayDescription copy{};
    ASSERT_TRUE(META_array_field_description(context(), emp, 1, nullptr, &copy));
    EXPECT_EQ(std::memcmp(&copy, &held, held.length), 0);
    copy = {};
    ASSERT_TRUE(META_array_field_description(context(), emp, -1, "NAME", &copy));
    EXPECT_EQ(copy.count, 10);
    EXPECT_FALSE(META_array_field_description(context(), emp, 0, nullptr, &copy));
    EXPECT_FALSE(META_array_field_description(context(), emp, 7, nullptr, &copy));
    EXPECT_FALSE(META_array_field_description(context(), emp, -1, "MISSING", &copy));
    EXPECT_FALSE(META_array_field_description(context(), emp, -1, nullptr, &copy));
    held.length = 9;
    EXPECT_FALSE(META_array_field_description(context(), emp, 1, nullptr, &copy));
    META_field_of_relation(emp, 1)->array = nullptr;
}
