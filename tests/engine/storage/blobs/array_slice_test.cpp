// array_slice_test.cpp: slices of a two-dimensional array with negative
// bounds, elements never written, bounds, arrays that are not the field's,
// the bound of a walk's work and its reschedule point, and the errors of
// the slice description language.

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <initializer_list>
#include <limits>
#include <vector>

#include "common/memory/scope_guard.h"
#include "engine/shared/base/engine_errors.h"
#include "engine/shared/base/engine_services.h"
#include "engine/storage/blobs/array_slice.h"
#include "tests/engine/storage/blobs/blob_fixture.h"

using namespace Kolvane;
using Kolvane::test::BlobHarness;

namespace {

// The test array: INTEGER [-2:1, 3:5], 4 rows of 3, row-major.
ArrayDescription test_description() {
    // The derived fields must agree with the dimensions: 4 rows of 3 make 12 elements, and at 4
    // bytes each 48 bytes in total.
    ArrayDescription d{};
    d.version = 1;
    d.dimensions = 2;
    d.struct_count = 1;
    d.element_length = 4;
    d.length = ARRAY_description_length(2);
    d.count = 12;
    d.total_length = 48;
    ValueDescriptor element;
    element.dtype = DT_INTEGER;
    element.length = 4;
    // The values after the descriptor are stride, lower bound and upper bound. The row stride is 3
    // because a step of one row passes over three columns.
    d.dimension[0] = {CONV_stored_from_descriptor(element, 0), 3, -2, 1};
    d.dimension[1] = {CONV_stored_from_descriptor(element, 0), 1, 3, 5};
    return d;
}

// Field 2 of the test relation: SMALLINT [1:10].
ArrayDescription other_description() {
    ArrayDescription d{};
    d.version = 1;
    d.dimensions = 1;
    d.struct_count = 1;
    d.element_length = 2;
    d.length = ARRAY_description_length(1);
    d.count = 10;
    d.total_length = 20;
    ValueDescriptor element;
    element.dtype = DT_SMALLINT;
    element.length = 2;
    d.dimension[0] = {CONV_stored_from_descriptor(element, 0), 1, 1, 10};
    return d;
}

// Stands in for the engine's lookup of an array field. It knows fields 1 and 2 only and ignores
// the relation and the name; the description is left untouched when it returns false.
bool test_field(EngineContext*, RelationBlock*, int32_t field_id, const char*, ArrayDescription* description) {
    if (field_id != 1 && field_id != 2)
        return false;
    *description = field_id == 1 ? test_description() : other_description();
    return true;
}

int32_t index_of(int32_t row, int32_t column) { return (row + 2) * 3 + (column - 3); }

// SDL pieces.
using Bytes = std::vector<uint8_t>;
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}
// The head is 11 bytes long, and tests rely on its layout: the relation id's low byte is at offset
// 2, the field id's at 5, and the first operation starts at offset 11. A change here moves the
// offsets expected in the malformed programs below.
Bytes head(uint8_t element_type = 8, uint8_t field = 1) {
    return {vtd__sdl_version1, vtd__sdl_rid, 128, 0, vtd__sdl_fid, field, 0, vtd__sdl_struct, 1, element_type, 0};
}
// Five bytes: the operator, then the value with its low byte first. For -2 the value bytes are FE
// FF FF FF.
Bytes number(int32_t value) {
    return {vtd__sdl_long_integer, uint8_t(value), uint8_t(value >> 8), uint8_t(value >> 16), uint8_t(value >> 24)};
}
Bytes variable(uint8_t n) { return {vtd__sdl_variable, n}; }
// The body follows the upper bound directly with no closing marker, so loops nest by passing one
// do2 as the body of another.
Bytes do2(uint8_t var, const Bytes& lower, const Bytes& upper, const Bytes& body) {
    return cat({{vtd__sdl_do2, var}, lower, upper, body});
}
// Five bytes come before the first subscript: the operator, an element count of 1, the scalar
// operator, a 0 and the number of subscripts, 2. After an 11-byte head the row expression
// therefore starts at offset 16.
Bytes element(const Bytes& row, const Bytes& column) {
    return cat({{vtd__sdl_element, 1, vtd__sdl_scalar, 0, 2}, row, column});
}
Bytes eoc() { return {vtd__sdl_eoc}; }

// Rows a..b, columns c..d, the variables' own values as subscripts.
Bytes rectangle(int32_t a, int32_t b, int32_t c, int32_t d) {
    // Variable 0 is the row and variable 1 the column. The column loop is the inner one, so the
    // caller's buffer is row by row: rectangle(-1, 0, 4, 5) takes (-1,4), (-1,5), (0,4), (0,5).
    return cat(
        {head(), do2(0, number(a), number(b), do2(1, number(c), number(d), element(variable(0), variable(1)))), eoc()});
}

// A loop of one variable over lower .. upper.
Bytes do2_of(uint8_t var, int32_t lower, int32_t upper, const Bytes& body) {
    return do2(var, number(lower), number(upper), body);
}

// The bytes of an array blob: the description, then data bytes of zeros.
std::vector<uint8_t> array_bytes(const ArrayDescription& d, size_t data) {
    // The elements begin at d.length, straight after the description. The data size is given apart
    // from d.total_length so that a blob can hold less than its description claims.
    std::vector<uint8_t> bytes(d.length + data, 0);
    std::memcpy(bytes.data(), &d, d.length);
    return bytes;
}

// Installs the field lookup for the life of one harness and takes it out again before the base
// harness is torn down, so no other test sees it.
struct SliceHarness : BlobHarness {
    SliceHarness() { BLOB_install_array_field(test_field); }
    ~SliceHarness() { BLOB_install_array_field(nullptr); }

    // The id goes in by pointer because the put can change it: a fresh BlobId comes back naming a
    // temporary array, which BLOB_store then makes into a stored one.
    void put(TransactionRecord* t, BlobId* id, const Bytes& sdl, const std::vector<int32_t>& values) {
        BLOB_put_slice(context(), t, id, sdl.data(), static_cast<uint32_t>(sdl.size()), 0, nullptr,
                       static_cast<uint32_t>(values.size() * 4), reinterpret_cast<const uint8_t*>(values.data()));
    }
    std::vector<int32_t> get(TransactionRecord* t, const BlobId& id, const Bytes& sdl, size_t count,
                             uint32_t* moved = nullptr) {
        // The buffer is filled beforehand with a value that no test stores, so elements the call
        // did not touch can be told from elements read as zero.
        std::vector<int32_t> values(count, 0x7f7f7f7f);
        const uint32_t bytes = BLOB_get_slice(context(), t, id, sdl.data(), static_cast<uint32_t>(sdl.size()), 0,
                                              nullptr, static_cast<uint32_t>(count * 4),
                                              reinterpret_cast<uint8_t*>(values.data()));
        if (moved)
            *moved = bytes;
        return values;
    }
};

// Must equal the fill value used by SliceHarness::get.
constexpr int32_t kUnread = 0x7f7f7f7f;

}  // namespace

TEST(ArraySlice, TwoDimensionalSliceWithNegativeBoundsReadsAndWritesExactlyItsElements) {
    SliceHarness h;
    TransactionRecord* t = h.start();
    BlobId id;
    // In walk order this gives row -1 the values 10 and 11, and row 0 the values 12 and 13, in
    // columns 4 and 5.
    h.put(t, &id, rectangle(-1, 0, 4, 5), {10, 11, 12, 13});
    ASSERT_TRUE(id.temporary());
    const BlobId stored = BLOB_store(h.context(), t, id, h.relation());

    // Every row read through the subscript -v with v in -1 .. 2: its range
    // is the product of both signs' bounds, rows -2 .. 1.
    const Bytes all = cat(
        {head(),
         do2(0, number(-1), number(2),
             do2(1, number(3), number(5), element(cat({{vtd__sdl_multiply}, variable(0), number(-1)}), variable(1)))),
         eoc()});
    uint32_t moved = 0;
    // The variable runs from -1 to 2 and is negated, so row 1 comes first in the buffer although
    // it is last in the array. The highest element written is row 0, column 5, at index 2 * 3 + 2
    // = 8. Nine elements are therefore held and 36 bytes moved, while the first three buffer
    // places keep their fill.
    const std::vector<int32_t> read = h.get(t, stored, all, 12, &moved);
    // Rows 1, 0, -1, -2 in that order.  Row 1 lies above the highest byte
    // written (row 0, column 5): it is not stored and leaves the buffer.
    const std::vector<int32_t> expected{kUnread, kUnread, kUnread, 0, 12, 13, 0, 10, 11, 0, 0, 0};
    EXPECT_EQ(read, expected);
    EXPECT_EQ(moved, 9u * 4);

    // Reading just the rectangle gives just its elements.
    EXPECT_EQ(h.get(t, stored, rectangle(-1, 0, 4, 5), 4), (std::vector<int32_t>{10, 11, 12, 13}));

    // A put-slice into the stored array changes its element only (row 1's
    // other elements still lie above the highest byte written).
    BlobId again = stored;
    // Row 1, column 3 has index 9, so the array now holds ten elements. Columns 4 and 5 of that
    // row, at 10 and 11, stay unread in the slice that follows.
    h.put(t, &again, rectangle(1, 1, 3, 3), {99});
    const BlobId restored = BLOB_store(h.context(), t, again, h.relation());
    EXPECT_EQ(h.get(t, restored, all, 12), (std::vector<int32_t>{99, kUnread, kUnread, 0, 12, 13, 0, 10, 11, 0, 0, 0}));
    h.commit(t);
}

TEST(ArraySlice, ElementsNeverWrittenReadAsZero) {
    SliceHarness h;
    TransactionRecord* t = h.start();
    BlobId id;
    // Only index 4 is written. The cases below ask for elements beneath it, such as (-2,3) at
    // index 0, and above it, such as (1,5) at index 11.
    h.put(t, &id, rectangle(-1, -1, 4, 4), {7});
    const BlobId stored = BLOB_store(h.context(), t, id, h.relation());
    struct Case {
        int32_t row, column, value;
    };
    for (const Case& c : {Case{-1, 4, 7}, Case{-2, 3, 0}, Case{-1, 3, 0}, Case{1, 5, 0}, Case{0, 4, 0}}) {
        SCOPED_TRACE(testing::Message() << c.row << "," << c.column);
        const int32_t subscripts[] = {c.row, c.column};
        // Starts at -1 so that a zero must have been delivered by the call. This differs from a
        // get-slice, which leaves the buffer alone for elements above the data written.
        int32_t value = -1;
        const ValueDescriptor d = BLOB_get_array_element(h.context(), t, stored, 2, subscripts,
                                                         reinterpret_cast<uint8_t*>(&value), sizeof value);
        EXPECT_EQ(d.dtype, DT_INTEGER);
        EXPECT_EQ(value, c.value);
    }
    (void)index_of;
    h.commit(t);
}

TEST(ArraySlice, SubscriptsOutsideTheBoundsAreRefused) {
    SliceHarness h;
    TransactionRecord* t = h.start();
    BlobId id;
    // Every element is written, so a failure below comes from the request itself and not from data
    // that is absent.
    h.put(t, &id, rectangle(-2, 1, 3, 5), std::vector<int32_t>(12, 1));
    const BlobId stored = BLOB_store(h.context(), t, id, h.relation());
    struct Case {
        const char* what;
        std::function<void()> call;
        QEL_STATUS code;
    };
    // Row 2 is one past the upper bound of 1, while column 3 is valid.
    const int32_t above[] = {2, 3};
    const int32_t one[] = {0};
    // The calls capture the harness, the transaction and the stored id by reference, and run only
    // in the loop below. In the short buffer case two rows of three need 6 elements and the buffer
    // has 5.
    const std::vector<Case> cases{
        {"row below", [&] { h.get(t, stored, rectangle(-3, 0, 3, 5), 12); }, qel_out_of_bounds},
        {"column above", [&] { h.get(t, stored, rectangle(0, 0, 3, 6), 12); }, qel_out_of_bounds},
        {"put past the bounds",
         [&] {
             BlobId n;
             // Row 1 is inside the bounds and row 2 is not, so the slice starts well and goes
             // wrong at its second element.
             h.put(t, &n, rectangle(1, 2, 3, 3), {1, 2});
         },
         qel_out_of_bounds},
        {"buffer too short", [&] { h.get(t, stored, rectangle(0, 1, 3, 5), 5); }, qel_out_of_bounds},
        {"element above",
         [&] {
             int32_t v;
             BLOB_get_array_element(h.context(), t, stored, 2, above, reinterpret_cast<uint8_t*>(&v), 4);
         },
         qel_out_of_bounds},
        {"one subscript of two",
         [&] {
             int32_t v;
             BLOB_get_array_element(h.context(), t, stored, 1, one, reinterpret_cast<uint8_t*>(&v), 4);
         },
         qel_invalid_dimension},
        {"a temporary id not an array",
         [&] {
             BlobId n{0, 987654321};
             h.put(t, &n, rectangle(0, 0, 3, 3), {1});
         },
         qel_invalid_array_id},
        {"no such relation",
         [&] {
             Bytes sdl = rectangle(0, 0, 3, 3);
             // Replaces the low byte of the relation id, 128, in the finished program.
             sdl[2] = 77;
             BlobId n;
             h.put(t, &n, sdl, {1});
         },
         qel_random},
        {"no such field",
         [&] {
             Bytes sdl = rectangle(0, 0, 3, 3);
             // Replaces the low byte of the field id. test_field returns false for 9, which
             // surfaces as the engine's general error code.
             sdl[5] = 9;
             BlobId n;
             h.put(t, &n, sdl, {1});
         },
         qel_random},
        {"no buffer to get into",
         [&] {
             const Bytes sdl = rectangle(0, 0, 3, 3);
             BLOB_get_slice(h.context(), t, stored, sdl.data(), static_cast<uint32_t>(sdl.size()), 0, nullptr, 0,
                            nullptr);
         },
         qel_out_of_bounds},
        {"no buffer to put from",
         [&] {
             const Bytes sdl = rectangle(0, 0, 3, 3);
             BlobId n;
             BLOB_put_slice(h.context(), t, &n, sdl.data(), static_cast<uint32_t>(sdl.size()), 0, nullptr, 0, nullptr);
         },
         qel_out_of_bounds},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(h.error_of(c.call), c.code);
    }
    h.commit(t);
}

// A put-slice writes only into an array whose description is its field's:
// a stored blob of another shape or element type, or an array block made
// for another field, is refused before anything is written, whatever the
// id names.
TEST(ArraySlice, PutSliceWritesOnlyIntoAnArrayOfTheField) {
    SliceHarness h;
    TransactionRecord* t = h.start();
    ArrayDescription far = test_description();  // strides that lead far past the 12 elements
    far.dimension[0].stride = 1000;
    far.dimension[1].stride = 1000;
    ArrayDescription other_type = test_description();
    other_type.dimension[0].descriptor.dtype = DT_FLOAT;
    ArrayDescription other_bounds = test_description();
    // Rows -1 to 2 are still four rows, so count, strides and lengths all match the field's. Only
    // a comparison of the bounds themselves can tell this array apart.
    other_bounds.dimension[0].lower = -1;
    other_bounds.dimension[0].upper = 2;
    struct Case {
        const char* what;
        ArrayDescription description;
    };
    const Case cases[] = {
        {"strides past the array", far},
        {"another element type", other_type},
        {"other bounds", other_bounds},
        {"another field's array", other_description()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<uint8_t> bytes = array_bytes(c.description, static_cast<size_t>(c.description.total_length));
        // The blob is made by hand from raw bytes, not by a put-slice, which is how a description
        // that differs from the field's gets into storage.
        const BlobId stored = BLOB_store(h.context(), t, h.make_blob(t, {bytes}, true), h.relation());
        ArraySlice* arrays_before = t->arrays;
        BlobId id = stored;
        // Row 1, column 5 lies within the field's own bounds, so the refusal must come from the
        // mismatched description and not from the subscripts.
        EXPECT_EQ(h.error_of([&] { h.put(t, &id, rectangle(1, 1, 5, 5), {99}); }), qel_invalid_array_id);
        // A refused put must leave no trace: the id still names the same blob, the transaction's
        // arrays are unchanged, and the blob reads back byte for byte.
        EXPECT_EQ(id, stored);
        EXPECT_EQ(t->arrays, arrays_before) << "no array block made";
        EXPECT_EQ(h.read_blob(t, stored), bytes);
    }

    // An array block of field 2 is no array of field 1; its own field writes it.
    BlobId other;
    // Field 2 has one dimension, so this program has a single loop over 1 to 2 and one subscript.
    // Two SMALLINT elements make the 4 bytes passed below.
    const Bytes field2 =
        cat({head(7, 2), do2_of(0, 1, 2, {vtd__sdl_element, 1, vtd__sdl_scalar, 0, 1, vtd__sdl_variable, 0}), eoc()});
    const std::vector<int16_t> two{5, 6};
    BLOB_put_slice(h.context(), t, &other, field2.data(), static_cast<uint32_t>(field2.size()), 0, nullptr, 4,
                   reinterpret_cast<const uint8_t*>(two.data()));
    // Works on a copy of the id so that the last check can show that neither the refused put nor
    // the accepted one replaced it.
    BlobId again = other;
    EXPECT_EQ(h.error_of([&] { h.put(t, &again, rectangle(1, 1, 5, 5), {99}); }), qel_invalid_array_id);
    EXPECT_EQ(h.error_of([&] {
        BLOB_put_slice(h.context(), t, &again, field2.data(), static_cast<uint32_t>(field2.size()), 0, nullptr, 4,
                       reinterpret_cast<const uint8_t*>(two.data()));
    }),
              0);
    EXPECT_EQ(again, other);

    // Reading a blob of such a description stays inside its elements.
    const BlobId far_id = BLOB_store(
        h.context(), t, h.make_blob(t, {array_bytes(far, static_cast<size_t>(far.total_length))}, true), h.relation());
    // With strides of 1000 this element would have index 3 * 1000 + 2 * 1000 = 5000 in an array of
    // 12. The slice and the single-element read must each refuse it.
    EXPECT_EQ(h.error_of([&] { h.get(t, far_id, rectangle(1, 1, 5, 5), 1); }), qel_out_of_bounds);
    const int32_t subscripts[] = {1, 5};
    int32_t value = 0;
    EXPECT_EQ(h.error_of([&] {
        BLOB_get_array_element(h.context(), t, far_id, 2, subscripts, reinterpret_cast<uint8_t*>(&value), sizeof value);
    }),
              qel_out_of_bounds);
    h.commit(t);
}

// A description that claims far more elements than its blob holds costs a
// get-slice only the bytes the blob holds: the elements there are read, those
// above leave the caller's buffer as it was.
TEST(ArraySlice, AGetSliceHoldsOnlyWhatTheBlobHolds) {
    SliceHarness h;
    TransactionRecord* t = h.start();
    ArrayDescription vast{};  // INTEGER [1:0x1FFFFFFF]: 2 GB of elements claimed
    vast.version = 1;
    vast.dimensions = 1;
    vast.struct_count = 1;
    vast.element_length = 4;
    vast.length = ARRAY_description_length(1);
    vast.count = 0x1FFFFFFF;
    // 0x1FFFFFFF * 4 is 0x7FFFFFFC, which still fits a signed 32-bit length; one more element
    // would not.
    vast.total_length = vast.count * 4;
    ValueDescriptor element;
    element.dtype = DT_INTEGER;
    element.length = 4;
    vast.dimension[0] = {CONV_stored_from_descriptor(element, 0), 1, 1, vast.count};
    // Only 8 bytes of data follow the description, room for two integers, whatever count claims.
    std::vector<uint8_t> bytes = array_bytes(vast, 8);
    const int32_t held[] = {41, 42};
    std::memcpy(bytes.data() + vast.length, held, sizeof held);
    const BlobId id = BLOB_store(h.context(), t, h.make_blob(t, {bytes}, true), h.relation());
    // A one-dimensional counterpart of rectangle: the head for field 1, then a loop whose variable
    // is the only subscript.
    auto elements = [](int32_t from, int32_t to) {
        return cat({{vtd__sdl_version1, vtd__sdl_rid, 128, 0, vtd__sdl_fid, 1, 0, vtd__sdl_struct, 1, 8, 0},
                    do2_of(0, from, to, {vtd__sdl_element, 1, vtd__sdl_scalar, 0, 1, vtd__sdl_variable, 0}),
                    eoc()});
    };
    uint32_t moved = 0;
    // Elements 1 and 2 are in the blob and element 3 is not. The call still succeeds and reports 8
    // bytes.
    EXPECT_EQ(h.get(t, id, elements(1, 3), 3, &moved), (std::vector<int32_t>{41, 42, kUnread}));
    EXPECT_EQ(moved, 8u);
    // The last two elements claimed are valid subscripts, so there is no error, but nothing is
    // there to move.
    EXPECT_EQ(h.get(t, id, elements(0x1FFFFFFE, 0x1FFFFFFF), 2, &moved), (std::vector<int32_t>{kUnread, kUnread}));
    EXPECT_EQ(moved, 0u);
    h.commit(t);
}

// A blob too short for an array, or whose description says so, is damage of
// that blob, which any client may have written: the read fails with
// db_corrupt and the database goes on.
TEST(ArraySlice, ABlobTooShortForAnArrayIsNoBugcheck) {
    SliceHarness h;
    TransactionRecord* t = h.start();
    // This blob has all its data, but its length field is overwritten to claim a description of
    // only 20 bytes. The other blob of the list really is 20 bytes long.
    std::vector<uint8_t> short_length = array_bytes(test_description(), 48);
    const uint16_t twenty = 20;
    std::memcpy(short_length.data() + offsetof(ArrayDescription, length), &twenty, sizeof twenty);
    const std::vector<std::vector<uint8_t>> blobs = {std::vector<uint8_t>(20, 1), short_length};
    for (const std::vector<uint8_t>& bytes : blobs) {
        const BlobId id = BLOB_store(h.context(), t, h.make_blob(t, {bytes}, true), h.relation());
        EXPECT_EQ(h.error_of([&] { h.get(t, id, rectangle(0, 0, 3, 3), 1); }), qel_db_corrupt);
        // Checked after each blob, so the second read is known to start on a database that is
        // still running.
        EXPECT_FALSE(ERRS_database_bugchecked(h.context()->database));
    }
    h.commit(t);
}

namespace {

// A walk over the test description into (or from) a buffer of `elements`
// integers, counting the elements moved.
struct Walk {
    std::vector<int32_t> data = std::vector<int32_t>(12);
    std::vector<int32_t> buffer;
    SliceControl control;
    QEL_STATUS status[QEL_STATUS_LENGTH] = {};

    Walk(size_t elements, bool store, int32_t high_water) : buffer(elements) {
        control.array_base = reinterpret_cast<uint8_t*>(data.data());
        control.high_water = high_water;
        control.store = store;
        control.slice_element.dtype = DT_INTEGER;
        control.slice_element.length = 4;
        control.slice_element_length = 4;
        // An empty vector may return a non-null data(), so the case without a buffer sets both the
        // start and the end to null explicitly.
        uint8_t* start = elements ? reinterpret_cast<uint8_t*>(buffer.data()) : nullptr;
        control.slice_element.address = start;
        control.slice_end = start ? start + elements * 4 : nullptr;
        // The callback has to advance the address itself; that is how the walk's place in the
        // buffer moves towards slice_end. It captures nothing, so it converts to a plain function
        // pointer.
        control.move = [](SliceControl* c, const ValueDescriptor&) {
            c->slice_element.address += c->slice_element_length;
            ++c->count;
        };
    }
    QEL_STATUS run(const Bytes& sdl, const ArrayDescription& description = test_description()) {
        // Loop variables start from zero on every run, so one walk cannot affect the next.
        int32_t variables[kSliceVariables] = {};
        return SLICE_walk(status, sdl.data(), static_cast<uint32_t>(sdl.size()), description, variables, &control);
    }
};

}  // namespace

// A walk visits no more elements than the buffer holds and does no more
// work than visiting them needs: loops that pass without visiting anything,
// or visits of elements above the data read, end with out_of_bounds.
TEST(ArraySlice, AWalkDoesNoMoreWorkThanItsSliceHolds) {
    // A loop to this limit makes about two thousand million passes, so a walk that is not cut off
    // early shows up as a test that hardly ends.
    constexpr int32_t kMost = std::numeric_limits<int32_t>::max();
    // The first element of the array, at index 0. Its subscripts are constants within the bounds,
    // so an out_of_bounds in the cases using it is due to the amount of work or the lack of a
    // buffer.
    const Bytes first = element(number(-2), number(3));
    // Row v0 from column v0 + 5 on: rows -2 .. 1 have 3, 2, 1 and 0 elements.
    const Bytes triangle = do2_of(
        0, -2, 1, do2(1, cat({{vtd__sdl_add}, variable(0), number(5)}), number(5), element(variable(0), variable(1))));
    struct Case {
        const char* what;
        Bytes program;
        size_t elements;  // the buffer's
        bool store;
        int32_t high_water;
        QEL_STATUS code;
        int32_t moved;
    };
    // A high water of 48 says all 12 elements hold data; 0 says none do, so a read moves nothing.
    // A store is not held back by it: the store case moves 12 elements and fails on the 13th. A
    // null buffer is an error only once an element is visited, as the last two cases show.
    const Case cases[] = {
        {"a rectangle that fills the buffer", do2_of(0, -2, 1, do2_of(1, 3, 5, element(variable(0), variable(1)))), 12,
         false, 48, 0, 12},
        {"a triangle whose last row is empty", triangle, 6, false, 48, 0, 6},
        {"loops that visit nothing", do2_of(0, 1, kMost, do2_of(1, 1, 0, first)), 12, false, 48, qel_out_of_bounds, 0},
        {"visits above the data read", do2_of(0, 1, kMost, first), 12, false, 0, qel_out_of_bounds, 0},
        {"a store past the buffer", do2_of(0, 1, kMost, first), 12, true, 0, qel_out_of_bounds, 12},
        {"no buffer", first, 0, false, 48, qel_out_of_bounds, 0},
        {"no buffer, no element visited", do2_of(0, 1, 0, first), 0, false, 48, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Walk walk(c.elements, c.store, c.high_water);
        EXPECT_EQ(walk.run(cat({head(), c.program, eoc()})), c.code);
        EXPECT_EQ(walk.control.count, c.moved);
    }
}

// Whatever a description's strides say, the index of an element lies among
// its elements: strides past the array, a negative stride and a product
// that overflows are all out_of_bounds, and nothing is moved.
TEST(ArraySlice, ElementIndexStaysInsideTheArray) {
    constexpr int32_t kLeast = std::numeric_limits<int32_t>::min();
    constexpr int32_t kMost = std::numeric_limits<int32_t>::max();
    ArrayDescription far = test_description();
    // One row up from the lower bound gives index 1 * 1000, far above 11. The first element is
    // still reachable, since its offset from both lower bounds is 0.
    far.dimension[0].stride = 1000;
    ArrayDescription backwards = test_description();
    // One row up gives index -3, below the start of the array.
    backwards.dimension[0].stride = -3;
    ArrayDescription huge = test_description();
    // The span from lowest to highest subscript is 2^32 - 1 and no longer fits 32 bits. Multiplied
    // by the stride of 2^31 - 1 it comes just under 2^63, so adding the two dimensions overflows a
    // signed 64-bit sum as well.
    huge.dimension[0] = {huge.dimension[0].descriptor, kMost, kLeast, kMost};
    huge.dimension[1] = {huge.dimension[1].descriptor, kMost, kLeast, kMost};
    struct Case {
        const char* what;
        ArrayDescription description;
        int32_t row, column;
        int32_t index;  // -1: out_of_bounds
    };
    const Case cases[] = {
        {"the first element", far, -2, 3, 0},
        {"strides past the array", far, -1, 3, -1},
        {"a negative stride", backwards, -1, 3, -1},
        {"a product that overflows", huge, kMost, kMost, -1},
        {"the last element of the array", test_description(), 1, 5, 11},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QEL_STATUS status[QEL_STATUS_LENGTH] = {};
        const int32_t subscripts[] = {c.row, c.column};
        // A refused subscript gives -1, which cannot be mistaken for an index because valid ones
        // start at 0. For the last element the sum is 3 * 3 + 2 = 11.
        EXPECT_EQ(SLICE_compute_subscript(status, c.description, 2, subscripts), c.index);
        // The same subscripts are tried again through a whole walk, as a store into a one-element
        // buffer, so that neither the high water nor the room in the buffer can cause the refusal.
        Walk walk(1, true, 0);
        const QEL_STATUS code = walk.run(cat({head(), element(number(c.row), number(c.column)), eoc()}), c.description);
        EXPECT_EQ(code, c.index < 0 ? qel_out_of_bounds : 0);
        EXPECT_EQ(walk.control.count, c.index < 0 ? 0 : 1);
        if (c.index < 0) {
            // This is the vector filled by SLICE_compute_subscript; the walk reports into its own.
            EXPECT_EQ(status[1], qel_out_of_bounds);
        }
    }
}

namespace {

// Shared between the callback and the test, because the service is a plain function pointer and
// cannot carry state. The test sets both variables before each part.
int reschedule_visits = 0;
int cancel_after = -1;  // visits before a cancel (-1: never)

bool counting_point(EngineContext* context, int16_t quantum, bool raise) {
    // Leaves a quantum of one, so the next step counted down brings the walk back here at once.
    context->quantum = 1;
    (void)quantum;
    // Tested before the visit is counted, so with a limit of 5 the sixth call cancels and the
    // counter stays at exactly 5.
    if (cancel_after >= 0 && reschedule_visits >= cancel_after) {
        // With raise set the error is thrown through the walk; otherwise the caller learns of the
        // cancel from the return value.
        if (raise)
            ERRS_post_error(qel_cancelled);
        return true;
    }
    ++reschedule_visits;
    return false;
}

}  // namespace

// A walk counts its loop passes and elements down the quantum and offers
// the engine at the reschedule point, where a cancel stops it.
TEST(ArraySlice, AWalkMeetsTheReschedulePointWhereACancelStopsIt) {
    SliceHarness h;
    const EngineServices saved = ENGSVC_installed();
    // Declared after the harness, so the saved services are back before the harness shuts down,
    // also when an exception leaves the test.
    auto restore = make_scope_guard([&] { ENGSVC_install(&saved); });
    // Starts from a copy of the installed services so that only the reschedule point changes.
    EngineServices services = saved;
    services.reschedule_point = &counting_point;
    ENGSVC_install(&services);
    const Bytes all = rectangle(-2, 1, 3, 5);
    for (const int cancel : {-1, 5}) {
        SCOPED_TRACE(cancel < 0 ? "no cancel" : "a cancel");
        reschedule_visits = 0;
        cancel_after = cancel;
        Walk walk(12, false, 48);
        // The walk needs an engine context to count down a quantum; the other walks in these tests
        // are run without setting one.
        walk.control.context = h.context();
        h.context()->quantum = 1;
        // A cancel throws past the inner check, so its expectation of 0 applies only when the walk
        // returns. error_of then picks up the code that was raised.
        const QEL_STATUS code = h.error_of([&] { EXPECT_EQ(walk.run(all), 0); });
        if (cancel < 0) {
            EXPECT_EQ(code, 0);
            EXPECT_EQ(walk.control.count, 12);
            // A lower bound only, since loop passes use up the quantum as well as elements.
            EXPECT_GE(reschedule_visits, 12) << "at least once an element";
        } else {
            EXPECT_EQ(code, qel_cancelled);
            EXPECT_LT(walk.control.count, 12);
            EXPECT_EQ(reschedule_visits, cancel);
        }
    }
    // Through a get-slice the cancel reaches the caller.
    cancel_after = -1;
    TransactionRecord* t = h.start();
    BlobId id;
    h.put(t, &id, all, std::vector<int32_t>(12, 3));
    const BlobId stored = BLOB_store(h.context(), t, id, h.relation());
    reschedule_visits = 0;
    cancel_after = 0;
    h.context()->quantum = 1;
    EXPECT_EQ(h.error_of([&] { h.get(t, stored, all, 12); }), qel_cancelled);
    // Switched off again and given a larger quantum so that the commit is not cancelled too.
    cancel_after = -1;
    h.context()->quantum = 100;
    h.commit(t);
}

TEST(SliceLanguage, MalformedProgramsAreRefusedWithTheirOffset) {
    const Bytes body = do2(1, number(3), number(5), element(variable(0), variable(1)));
    Bytes deep = head();
    // Nests 55 loops, each with a variable of its own and a one-byte bound. Every operation is
    // well formed; it is their number that is refused, with virmemexh instead of invalid_sdl.
    for (int i = 0; i < 55; ++i)
        deep.insert(deep.end(), {vtd__sdl_do1, uint8_t(i % 60), vtd__sdl_tiny_integer, 1});
    deep = cat({deep, element(number(0), number(3)), eoc()});
    struct Case {
        const char* what;
        Bytes sdl;
        QEL_STATUS code;
        QEL_STATUS offset;  // invalid_sdl only
    };
    // The offset names the byte where parsing stopped. After the 11-byte head a bad operation is
    // reported at 11 and a bad first subscript at 16. A program with no end is reported just past
    // its last byte: the body has 21 bytes, giving 32. In the program cut short the integer
    // operator is at 13, so its incomplete value is reported at 14.
    const std::vector<Case> cases{
        {"version", cat({{2}, eoc()}), qel_invalid_sdl, 0},
        {"struct of two", {vtd__sdl_version1, vtd__sdl_struct, 2, 8, 0, 8, 0, vtd__sdl_eoc}, qel_invalid_sdl, 1},
        {"element type", {vtd__sdl_version1, vtd__sdl_struct, 1, 99, vtd__sdl_eoc}, qel_invalid_sdl, 3},
        {"literal", cat({head(), {vtd__sdl_literal}, eoc()}), qel_invalid_sdl, 11},
        {"negate in a subscript", cat({head(), element({vtd__sdl_negate}, number(3)), eoc()}), qel_invalid_sdl, 16},
        {"no end", cat({head(), body}), qel_invalid_sdl, QEL_STATUS(11 + body.size())},
        {"cut short", cat({head(), {vtd__sdl_do2, 0, vtd__sdl_long_integer, 1}}), qel_invalid_sdl, 14},
        {"element count 2", cat({head(), {vtd__sdl_element, 2}, eoc()}), qel_datnotsup, 0},
        {"increment 0",
         cat({head(), {vtd__sdl_do3, 0}, number(-1), number(0), number(0), element(variable(0), number(3)), eoc()}),
         qel_invalid_sdl, 11},
        {"divide by 0", cat({head(), element(cat({{vtd__sdl_divide}, number(1), number(0)}), number(3)), eoc()}),
         qel_invalid_sdl, 16},
        {"three subscripts",
         cat({head(), {vtd__sdl_element, 1, vtd__sdl_scalar, 0, 3}, number(0), number(3), number(3), eoc()}),
         qel_invalid_dimension, 0},
        {"too many operations", deep, qel_virmemexh, 0},
    };
    const ArrayDescription description = test_description();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QEL_STATUS status[QEL_STATUS_LENGTH] = {};
        // Array and buffer both have room for all 12 elements, so the errors expected here come
        // from the program and not from a lack of space.
        std::vector<int32_t> data(12), slice(12);
        SliceControl control;
        control.array_base = reinterpret_cast<uint8_t*>(data.data());
        control.slice_element.dtype = DT_INTEGER;
        control.slice_element.length = 4;
        control.slice_element.address = reinterpret_cast<uint8_t*>(slice.data());
        control.slice_end = control.slice_element.address + 48;
        control.slice_element_length = 4;
        control.move = [](SliceControl* c, const ValueDescriptor&) { c->slice_element.address += 4; };
        int32_t variables[kSliceVariables] = {};
        EXPECT_EQ(
            SLICE_walk(status, c.sdl.data(), static_cast<uint32_t>(c.sdl.size()), description, variables, &control),
            c.code);
        EXPECT_EQ(status[1], c.code);
        if (c.code == qel_invalid_sdl) {
            // After the code in word 1 the vector holds pairs of argument type and value, so the
            // offset is in word 3.
            EXPECT_EQ(status[2], STATUS_ARG_NUMBER);
            EXPECT_EQ(status[3], c.offset);
        }
        if (c.code == qel_invalid_dimension) {
            // The first number is the array's dimensions, 2, and the second the subscripts that
            // the program gave, 3.
            EXPECT_EQ(status[3], 2);
            EXPECT_EQ(status[5], 3);
        }
    }
}

TEST(SliceLanguage, ParsingFindsTheClumpsAndTheRangesOfItsSubscripts) {
    // The relation and the field are given by name here, each preceded by its length, where the
    // other programs use ids.
    const Bytes named = cat({{vtd__sdl_version1, vtd__sdl_relation, 3, 'T', 'A', 'B', vtd__sdl_field, 2, 'A', 'R',
                              vtd__sdl_struct, 1, 37, 10, 0},
                             do2(0, variable(5), number(2),
                                 do2(1, number(3), cat({{vtd__sdl_add}, variable(0), number(4)}),
                                     element(cat({{vtd__sdl_subtract}, number(0), variable(0)}), variable(1)))),
                             eoc()});
    int32_t variables[kSliceVariables] = {};
    // Set before parsing because the outer loop takes its lower bound from variable 5: variable 0
    // then runs from -1 to 2.
    variables[5] = -1;
    SliceInfo info;
    QEL_STATUS status[QEL_STATUS_LENGTH] = {};
    ASSERT_EQ(SLICE_parse_sdl(status, named.data(), static_cast<uint32_t>(named.size()), &info, variables), 0);
    EXPECT_STREQ(info.relation_name, "TAB");
    EXPECT_STREQ(info.field_name, "AR");
    EXPECT_EQ(info.element.dtype, DT_VARCHAR);
    // The declared length is 10, and a VARCHAR carries a two-byte count in front of its
    // characters.
    EXPECT_EQ(info.element.length, 12);
    EXPECT_TRUE(info.ranges_known);
    EXPECT_EQ(info.dimensions, 2);
    EXPECT_EQ(info.lower[0], -2);  // 0 - v, v in -1 .. 2
    EXPECT_EQ(info.upper[0], 1);
    // The inner loop's upper bound depends on variable 0, so the range takes its widest value: 2 +
    // 4 = 6.
    EXPECT_EQ(info.lower[1], 3);
    EXPECT_EQ(info.upper[1], 6);

    // Element type 11 goes to a peer as 27; a string without it is kept.
    std::vector<uint8_t> copy;
    // The element type is the byte at index 6, after the version, the three bytes of the relation
    // id and the two of the struct.
    const Bytes with_11 = cat({{vtd__sdl_version1, vtd__sdl_rid, 1, 0, vtd__sdl_struct, 1, 11}, eoc()});
    const uint8_t* normalised = SLICE_normalize_sdl(with_11.data(), static_cast<uint32_t>(with_11.size()), &copy);
    // The change is made in a copy, so the caller's string still has 11 afterwards. The vector
    // must outlive the use of the returned pointer.
    EXPECT_NE(normalised, with_11.data());
    EXPECT_EQ(normalised[6], 27);
    EXPECT_EQ(with_11[6], 11);
    // Nothing needs changing here, and the very pointer passed in comes back.
    const Bytes plain = head();
    EXPECT_EQ(SLICE_normalize_sdl(plain.data(), static_cast<uint32_t>(plain.size()), &copy), plain.data());
}
