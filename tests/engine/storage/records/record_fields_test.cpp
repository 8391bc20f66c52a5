// record_fields_test.cpp: the storage layer's reader of a stored record's
// fields: by the format's descriptors and the null bits, and the null of a
// field the record's format does not have.
#include "engine/storage/records/record_fields.h"

#include <gtest/gtest.h>

#include <cstring>
#include <new>

namespace {

using namespace Kolvane;

TEST(RecordFields, FieldsComeFromTheFormatAndTheNullBits) {
    ValueDescriptor fields[10] = {};
    for (uint16_t i = 0; i < 10; ++i)
        fields[i] = {DT_INTEGER, 0, 4, 0, 0, reinterpret_cast<uint8_t*>(uintptr_t{4} + 4 * i)};
    fields[7].dtype = 0;  // a dropped field
    RecordFormat format;
    format.length = 44;
    format.count = 10;
    format.fields = fields;
    alignas(8) uint8_t storage[kRecBufferOverhead + 48] = {};
    auto* record = new (storage) RecordBuffer();
    record->format = &format;
    record->capacity = 48;
    for (int32_t i = 0; i < 10; ++i) {
        const int32_t value = 100 + i;
        std::memcpy(record->data() + 4 + 4 * i, &value, 4);
    }
    record->data()[1] = 0x02;  // field 9 is null (bits past the first byte)
    record->data()[0] = 0x08;  // and field 3

    struct Case {
        uint16_t id;
        bool present;
    };
    for (const Case c : {Case{0, true}, Case{3, false}, Case{8, true}, Case{9, false}, Case{7, false}, Case{10, false},
                         Case{400, false}}) {
        SCOPED_TRACE(c.id);
        ValueDescriptor value;
        EXPECT_EQ(REC_read_field(record, c.id, &value), c.present);
        EXPECT_EQ((value.flags & DESC_NULL) != 0, !c.present);
        if (c.present) {
            int32_t read = 0;
            std::memcpy(&read, value.address, 4);
            EXPECT_EQ(read, 100 + c.id);
            EXPECT_EQ(value.dtype, DT_INTEGER);
        }
    }
    ValueDescriptor none;
    EXPECT_FALSE(REC_read_field(nullptr, 0, &none));
    EXPECT_TRUE(none.flags & DESC_NULL);
}

}  // namespace
