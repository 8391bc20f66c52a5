// record_keys_test.cpp: keys of records and of retrieval values through an
// installed evaluator: nulls, the null state, too-long keys, conversion
// failures, record keys without an evaluator and the refusal of search
// keys without one.
#include "engine/storage/index/record_keys.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "common/errors/status_vector.h"
#include "engine/shared/base/engine_errors.h"
#include "qvapi.h"
#include "tests/engine/storage/index/tree_fixture.h"

namespace {

using namespace Kolvane;

// The test's evaluator: fields read plainly from the record's format (the
// first byte of the record holds the null flags), expressions are value
// descriptors (a null pointer: a null value), a descriptor of type DT_BLOB
// stands for an expression whose evaluation fails.
bool read_field(EngineContext*, RecordBuffer* record, uint16_t field_id, ValueDescriptor* value) {
    // The format's address field holds an offset into the record rather than a real pointer;
    // adding it to the record's data gives the value's place. Field 1, with offset 8, is read from
    // data() + 8.
    const RecordFormat* format = record->format;
    *value = format->fields[field_id];
    value->address = record->data() + reinterpret_cast<uintptr_t>(format->fields[field_id].address);
    // Comes before the null flag is looked at, so a blob field fails whether or not it is null.
    if (value->dtype == DT_BLOB)
        ERRS_post_error(qel_convert_error, {STATUS_ARG_STRING, STATUS_word("blob")});
    // True means the field has a value. Field 1 is tested with mask 2, and one flag byte has room
    // for fields 0 to 7.
    return !(record->data()[0] & (1u << field_id));
}

// The tests pass value descriptors cast to TreeNode pointers, and this casts them back. The result
// is the caller's own descriptor, not a copy, so it must outlive the key call.
const ValueDescriptor* evaluate(EngineContext*, TreeNode* expression) {
    const auto* value = reinterpret_cast<const ValueDescriptor*>(expression);
    if (value && value->dtype == DT_BLOB)
        ERRS_post_error(qel_convert_error, {STATUS_ARG_STRING, STATUS_word("blob")});
    return value;
}

// Holds one record of 24 bytes: null flags at 0, an integer at 4, eight characters at 8 and a blob
// at 16. Tests change it only through the null flags.
class RecordKeys : public ::testing::Test {
protected:
    RecordKeys() {
        const IndexEvaluator evaluator{read_field, evaluate};
        BTX_install_evaluator(&evaluator);
        // The last entry of each row is the field's offset in the record, written as a pointer
        // because that is the descriptor's type; read_field turns it back into a number.
        fields_[0] = {DT_INTEGER, 0, 4, 0, 0, reinterpret_cast<uint8_t*>(4)};
        fields_[1] = {DT_CHAR, 0, 8, 0, 0, reinterpret_cast<uint8_t*>(8)};
        fields_[2] = {DT_BLOB, 0, 8, 0, 0, reinterpret_cast<uint8_t*>(16)};
        format_.length = 24;
        format_.count = 3;
        format_.fields = fields_;
        record_ = reinterpret_cast<RecordBuffer*>(storage_);
        // The buffer is built inside storage_, which has room for its overhead plus the 24 data
        // bytes, so record_ must not be deleted.
        new (record_) RecordBuffer();
        record_->format = &format_;
        record_->capacity = 24;
        // number_ already holds 42 here, since member initializers run before the constructor's
        // body.
        std::memcpy(record_->data() + 4, &number_, 4);
        std::memcpy(record_->data() + 8, "abc     ", 8);
    }
    // The evaluator stays installed beyond the fixture's life unless it is taken out, and would
    // reach later tests.
    ~RecordKeys() override { BTX_install_evaluator(nullptr); }

    // Only adds flags: nulling field 1 and then field 0 gives 2 and then 3. A test that needs the
    // values back clears the byte itself.
    void set_null(uint16_t field) { record_->data()[0] |= static_cast<uint8_t>(1u << field); }

    test::IndexHarness harness_;
    ValueDescriptor fields_[3];
    RecordFormat format_;
    // Aligned for the RecordBuffer placed in it, and zeroed, so that every field starts as not
    // null.
    alignas(8) uint8_t storage_[kRecBufferOverhead + 24] = {};
    RecordBuffer* record_ = nullptr;
    int32_t number_ = 42;
};

TEST_F(RecordKeys, RecordKeyMatchesTheValuesAndCountsNullsOfUniqueIndices) {
    IndexDescription description = test::numeric_index(2, IDXF_UNIQUE);
    description.segments[1] = {1, KT_STRING};
    IndexKey key;
    // Starts at -1, a value none of the checks expects, so a call that left it alone would show.
    int null_state = -1;
    ASSERT_EQ(BTX_key_from_record(harness_.context(), record_, harness_.relation(), description, &key, &null_state),
              IndexResult::ok);
    EXPECT_EQ(null_state, 0);
    int32_t number = 42;
    const ValueDescriptor first = test::integer_value(&number);
    const std::string abc = "abc";
    const ValueDescriptor second = test::text_value(abc);
    // The const_cast only fits the parameter type; evaluate does not write through the pointer.
    TreeNode* expressions[] = {reinterpret_cast<TreeNode*>(const_cast<ValueDescriptor*>(&first)),
                               reinterpret_cast<TreeNode*>(const_cast<ValueDescriptor*>(&second))};
    IndexKey search;
    ASSERT_EQ(BTX_key_from_values(harness_.context(), 2, expressions, description, &search, false), KeyResult::ok);
    // A search can find a record only if both ways give the same bytes. The record holds "abc"
    // padded with five blanks and the search value has none, so the padding must not reach the
    // key.
    EXPECT_EQ(test::key_bytes(key), test::key_bytes(search));

    set_null(1);
    ASSERT_EQ(BTX_key_from_record(harness_.context(), record_, harness_.relation(), description, &key, &null_state),
              IndexResult::ok);
    EXPECT_EQ(null_state, 1);
    // The flag of field 1 is still set, so now both segments are null and the state goes from 1 to
    // 2.
    set_null(0);
    ASSERT_EQ(BTX_key_from_record(harness_.context(), record_, harness_.relation(), description, &key, &null_state),
              IndexResult::ok);
    EXPECT_EQ(null_state, 2);
    // The record still has both nulls; only the unique flag is gone. The state is written as 0,
    // not left at the 2 of the call before.
    description.flags = 0;
    ASSERT_EQ(BTX_key_from_record(harness_.context(), record_, harness_.relation(), description, &key, &null_state),
              IndexResult::ok);
    EXPECT_EQ(null_state, 0);  // not counted for an index that is not unique
}

// A one-segment index keys its one search value (the first of any given)
// as the record's field of the same value, and a null one as a null.
TEST_F(RecordKeys, AOneSegmentSearchKeyIsTheRecordsKeyOfItsValue) {
    for (uint8_t flags : {uint8_t{0}, uint8_t{IDXF_DESCENDING}}) {
        IndexDescription description = test::numeric_index(1, flags);
        IndexKey key;
        int null_state = -1;
        ASSERT_EQ(BTX_key_from_record(harness_.context(), record_, harness_.relation(), description, &key, &null_state),
                  IndexResult::ok);
        // The second value differs from the first, so a key that took in 43 as well would not
        // match the record's.
        int32_t number = 42, other = 43;
        const ValueDescriptor first = test::integer_value(&number);
        const ValueDescriptor second = test::integer_value(&other);
        TreeNode* expressions[] = {reinterpret_cast<TreeNode*>(const_cast<ValueDescriptor*>(&first)),
                                   reinterpret_cast<TreeNode*>(const_cast<ValueDescriptor*>(&second))};
        for (uint16_t count : {uint16_t{1}, uint16_t{2}}) {
            IndexKey search;
            ASSERT_EQ(BTX_key_from_values(harness_.context(), count, expressions, description, &search, false),
                      KeyResult::ok);
            EXPECT_EQ(test::key_bytes(key), test::key_bytes(search)) << count << " values, flags " << int{flags};
        }
        set_null(0);
        ASSERT_EQ(BTX_key_from_record(harness_.context(), record_, harness_.relation(), description, &key, &null_state),
                  IndexResult::ok);
        // A null expression pointer comes back from evaluate as a null pointer, which stands for a
        // null value.
        TreeNode* none[] = {nullptr};
        IndexKey search;
        ASSERT_EQ(BTX_key_from_values(harness_.context(), 1, none, description, &search, false), KeyResult::ok);
        EXPECT_EQ(test::key_bytes(key), test::key_bytes(search)) << "a null, flags " << int{flags};
        // Without this the descending pass would start with field 0 still null, and its first
        // comparison would fail against the value 42.
        record_->data()[0] = 0;
    }
}

TEST_F(RecordKeys, NullSearchValuesAreNullsOfOneCharacter) {
    struct Case {
        uint16_t key_type;
        uint16_t length;
    };
    // Numeric and date nulls fill their full key width, 8 and 4 bytes, while text and byte nulls
    // take a single byte.
    for (const Case& c : {Case{KT_NUMERIC, 8}, Case{KT_STRING, 1}, Case{KT_BYTES, 1}, Case{KT_DATE, 4}}) {
        IndexDescription description = test::numeric_index(1, 0, c.key_type);
        TreeNode* expression = nullptr;
        IndexKey key;
        ASSERT_EQ(BTX_key_from_values(harness_.context(), 1, &expression, description, &key, false), KeyResult::ok);
        // The length is checked as well as the bytes, because an empty key would pass the loop
        // below without a single comparison.
        EXPECT_EQ(key.length, c.length) << c.key_type;
        for (uint16_t i = 0; i < key.length; ++i)
            EXPECT_EQ(key.data[i], 0xFF);
    }
}

TEST_F(RecordKeys, FailuresAreReportedByKind) {
    IndexDescription description = test::numeric_index(1, 0, KT_STRING);
    description.segments[0].field_id = 2;  // reading it fails
    IndexKey key;
    // A leftover length, so that the 0 expected after the failure proves that the key was emptied.
    key.length = 9;
    // For a record the evaluator's error comes back as a result, with its code left in the status
    // vector; the null state argument may be omitted.
    EXPECT_EQ(BTX_key_from_record(harness_.context(), record_, harness_.relation(), description, &key),
              IndexResult::conversion_error);
    EXPECT_EQ(key.length, 0);
    EXPECT_EQ(harness_.status()[1], qel_convert_error);

    // 300 characters make a key that is too long, which is reported as a result and not raised as
    // an error.
    const std::string text(300, 'x');
    const ValueDescriptor value = test::text_value(text);
    TreeNode* expression = reinterpret_cast<TreeNode*>(const_cast<ValueDescriptor*>(&value));
    EXPECT_EQ(BTX_key_from_values(harness_.context(), 1, &expression, description, &key, false), KeyResult::too_big);
    // Same text, but the type makes evaluate fail. Unlike the record's key above, a search key
    // lets this error out to the caller, so error_of has to catch it.
    ValueDescriptor failing = value;
    failing.dtype = DT_BLOB;
    expression = reinterpret_cast<TreeNode*>(&failing);
    EXPECT_EQ(
        harness_.error_of([&] { BTX_key_from_values(harness_.context(), 1, &expression, description, &key, false); }),
        qel_convert_error);

    // Without an evaluator a record's key still comes out, read by the
    // storage layer's own field reader, the same as through the evaluator;
    // only search values need the evaluator.
    description.segments[0].field_id = 1;
    // Has to be made before the evaluator is removed, since it is the reference for the storage
    // layer's own reader.
    IndexKey through_evaluator;
    ASSERT_EQ(BTX_key_from_record(harness_.context(), record_, harness_.relation(), description, &through_evaluator),
              IndexResult::ok);
    BTX_install_evaluator(nullptr);
    EXPECT_EQ(BTX_key_from_record(harness_.context(), record_, harness_.relation(), description, &key),
              IndexResult::ok);
    // The lengths are compared first, because the byte comparison covers only key.length bytes and
    // would miss a longer key with the same beginning.
    EXPECT_EQ(key.length, through_evaluator.length);
    EXPECT_EQ(std::memcmp(key.data, through_evaluator.data, key.length), 0);
    // The expression is still the failing one, yet the code is qel_random and not
    // qel_convert_error: the call is refused before any value is evaluated.
    EXPECT_EQ(
        harness_.error_of([&] { BTX_key_from_values(harness_.context(), 1, &expression, description, &key, false); }),
        qel_random);
}

}  // namespace
