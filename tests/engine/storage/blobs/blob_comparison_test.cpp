// blob_comparison_test.cpp: blobs ordered as byte streams whatever their
// segments, against text and other values, and what cannot be compared.

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "engine/data/values/comparison.h"
#include "engine/storage/blobs/blob_comparison.h"
#include "tests/engine/storage/blobs/blob_fixture.h"

using namespace Kolvane;
using Kolvane::test::blob_bytes;
using Kolvane::test::BlobHarness;

namespace {

// Builds real blobs inside one open transaction and checks how CONV_compare_values orders them
// through the comparison that BLOB_install_comparison puts in place. The harness installs that
// comparison and sets the context's transaction, and its destructor undoes both before committing.
// Tests turn lists of segments into descriptors with blob(), then check the exact result, -1, 0 or
// 1, or the status of the error raised.
struct ComparisonHarness : BlobHarness {
    ComparisonHarness() {
        BLOB_install_comparison();
        transaction = start();
        context()->transaction = transaction;
    }
    ~ComparisonHarness() {
        // The comparison is installed without naming a context, so it is removed here rather than
        // left for code that runs after the harness is gone.
        CONV_install_blob_comparison(nullptr);
        context()->transaction = nullptr;
        commit(transaction);
    }

    // A blob of the segments (text: sub-type 1) as a value.
    ValueDescriptor blob(const std::vector<std::string>& segments, bool text = false) {
        const uint8_t bpb[] = {qel_bpb_version1, qel_bpb_target_type, 1, uint8_t(text ? 1 : 0)};
        // The id needs its place in the deque first, because creating the blob fills it in through
        // the pointer.
        ids.emplace_back();
        BlobHandle* handle = BLOB_create_with_bpb(context(), transaction, &ids.back(), sizeof bpb, bpb);
        for (const std::string& segment : segments)
            BLOB_put_segment(context(), handle, reinterpret_cast<const uint8_t*>(segment.data()),
                             static_cast<uint16_t>(segment.size()));
        BLOB_close(context(), handle);
        return value_of(ids.size() - 1, text);
    }
    // The descriptor owns nothing: it points at the id inside the harness, so it must not outlive
    // it. Two calls with one index describe the same blob.
    ValueDescriptor value_of(size_t index, bool text = false) {
        ValueDescriptor d;
        d.dtype = DT_BLOB;
        d.length = 8;
        d.sub_type = text ? 1 : 0;
        d.address = reinterpret_cast<uint8_t*>(&ids[index]);
        return d;
    }

    TransactionRecord* transaction = nullptr;
    std::deque<BlobId> ids;  // addresses stay put
};

// Lays out a 2-byte length followed by the characters, and the descriptor's length covers both:
// "42" gives 4. Another call with the same storage overwrites the earlier value.
ValueDescriptor varchar(std::vector<uint8_t>& storage, const std::string& text) {
    storage.resize(2 + text.size());
    const auto length = static_cast<uint16_t>(text.size());
    std::memcpy(storage.data(), &length, 2);
    std::memcpy(storage.data() + 2, text.data(), text.size());
    ValueDescriptor d;
    d.dtype = DT_VARCHAR;
    d.length = static_cast<uint16_t>(storage.size());
    d.address = storage.data();
    return d;
}

}  // namespace

TEST(BlobComparison, BlobsCompareAsByteStreamsWhateverTheirSegments) {
    ComparisonHarness h;
    const std::string long_text(5000, 'x');
    std::string long_other = long_text;
    // The difference at offset 4000 lies past the cut at 3000 made below, so it falls in the
    // second segment of one blob and the only segment of the other.
    long_other[4000] = 'y';
    struct Case {
        std::vector<std::string> a, b;
        bool text;
        int order;
    };
    // Worked padding: as binary, "ab" is extended with 0, which is below the blank (32) of "ab ",
    // hence -1. As text, the missing byte counts as 32 and the tab (9) is below it, hence -1
    // again.
    const std::vector<Case> cases{
        {{"abc"}, {"ab", "c"}, false, 0},
        {{"a", "b", "c"}, {"abc"}, true, 0},
        {{"abc"}, {"abd"}, false, -1},
        {{"abd"}, {"ab", "c"}, false, 1},
        {{"ab"}, {"ab", "   "}, true, 0},                  // two texts: blanks pad
        {{"ab"}, {"ab", std::string(1, '\0')}, false, 0},  // else zeros pad
        {{"ab"}, {"ab "}, false, -1},
        {{"ab", "\t"}, {"ab"}, true, -1},  // a byte below the blank
        {{}, {""}, false, 0},
        {{long_text}, {long_other.substr(0, 3000), long_other.substr(3000)}, false, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.a.size() << " segments against " << c.b.size() << ", text " << c.text);
        const ValueDescriptor a = h.blob(c.a, c.text);
        const ValueDescriptor b = h.blob(c.b, c.text);
        EXPECT_EQ(CONV_compare_values(a, b), c.order);
        EXPECT_EQ(CONV_compare_values(b, a), -c.order);
    }
    // The same id is the same blob.
    const ValueDescriptor one = h.blob({"same"});
    EXPECT_EQ(CONV_compare_values(one, h.value_of(h.ids.size() - 1)), 0);
}

TEST(BlobComparison, ABlobAgainstTextAndNumbers) {
    ComparisonHarness h;
    std::vector<uint8_t> storage;
    const ValueDescriptor blob = h.blob({"4", "2"}, true);
    EXPECT_EQ(CONV_compare_values(blob, varchar(storage, "42")), 0);
    EXPECT_EQ(CONV_compare_values(blob, varchar(storage, "42  ")), 0);
    EXPECT_EQ(CONV_compare_values(blob, varchar(storage, "43")), -1);
    // The order is that of characters, where '5' is above '4'; as numbers, 5 against 42 would give
    // -1.
    EXPECT_EQ(CONV_compare_values(varchar(storage, "5"), blob), 1);
    int32_t number = 42;
    ValueDescriptor integer;
    integer.dtype = DT_INTEGER;
    integer.length = 4;
    integer.address = reinterpret_cast<uint8_t*>(&number);
    EXPECT_EQ(CONV_compare_values(blob, integer), 0);
    number = 41;
    EXPECT_EQ(CONV_compare_values(blob, integer), 1);
}

TEST(BlobComparison, WhatCannotBeComparedIsRefused) {
    ComparisonHarness h;
    const ValueDescriptor blob = h.blob({"x"});
    BlobId array_id{0, 1};
    ValueDescriptor array;
    array.dtype = DT_ARRAY;
    array.length = 8;
    array.address = reinterpret_cast<uint8_t*>(&array_id);
    EXPECT_EQ(h.error_of([&] { CONV_compare_values(blob, array); }), qel_wish_list);
    // Text blobs whose character sets only a collation could order.
    ValueDescriptor first = h.blob({"a"}, true);
    ValueDescriptor second = h.blob({"a"}, true);
    // Both blobs hold the same byte, so the refusal can come only from the differing character
    // sets, 3 and 4, carried in scale.
    first.scale = 3;
    second.scale = 4;
    EXPECT_EQ(h.error_of([&] { CONV_compare_values(first, second); }), qel_wish_list);
    // Without the blob level installed the values level refuses blobs.
    CONV_install_blob_comparison(nullptr);
    EXPECT_EQ(h.error_of([&] { CONV_compare_values(blob, blob); }), qel_wish_list);
}
