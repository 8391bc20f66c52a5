// slice_calls_test.cpp: a slice of a two-dimensional array column put and
// got back through the API, before and after a row takes the array, with
// the slice's bounds given as parameters, slices in an attachment that has
// not loaded their table yet, and a buffer too small for the slice that is
// never written past.
#include "dispatch/api/slice_calls.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string_view>
#include <vector>

#include "engine/storage/blobs/slice_language.h"
#include "tests/dispatch/api/objects_fixture.h"

namespace Kolvane {
namespace {

using test::Bytes;
using test::operator+;

// DYN clauses: a code with a counted text or a one-byte number.
Bytes dyn_text(uint8_t code, std::string_view text) {
    return Bytes{code} + test::word_bytes(static_cast<int>(text.size())) + Bytes(text.begin(), text.end());
}
Bytes dyn_number(uint8_t code, uint8_t value) { return Bytes{code, 1, 0, value}; }

// Table T with the column G INTEGER [1:3, 1:4].
Bytes grid_table() {
    auto dimension = [](uint8_t n, uint8_t upper) {
        return dyn_number(vtd__dyn_def_dimension, n) + dyn_number(vtd__dyn_dim_lower, 1) +
               dyn_number(vtd__dyn_dim_upper, upper) + Bytes{vtd__dyn_end};
    };
    return Bytes{vtd__dyn_version_1, vtd__dyn_begin} + dyn_text(vtd__dyn_def_rel, "T") +
           dyn_number(vtd__dyn_rel_sql_protection, 1) + dyn_text(vtd__dyn_def_sql_fld, "G") +
           dyn_number(vtd__dyn_fld_type, blr_long) + dyn_number(vtd__dyn_fld_dimensions, 2) + dimension(0, 3) +
           dimension(1, 4) + Bytes{vtd__dyn_end, vtd__dyn_end, vtd__dyn_end, vtd__dyn_eoc};
}

// SDL of G's elements as longs: rows and columns each from one
// expression to another.
Bytes long_of(int32_t value) {
    return {vtd__sdl_long_integer, uint8_t(value), uint8_t(value >> 8), uint8_t(value >> 16), uint8_t(value >> 24)};
}
Bytes variable(uint8_t n) { return {vtd__sdl_variable, n}; }
Bytes rectangle(const Bytes& first_row, const Bytes& last_row, const Bytes& first_column, const Bytes& last_column) {
    const Bytes head = Bytes{vtd__sdl_version1, vtd__sdl_relation} + test::name_bytes("T") + Bytes{vtd__sdl_field} +
                       test::name_bytes("G") + Bytes{vtd__sdl_struct, 1, blr_long, 0};
    const Bytes element = Bytes{vtd__sdl_element, 1, vtd__sdl_scalar, 0, 2} + variable(0) + variable(1);
    const Bytes columns = Bytes{vtd__sdl_do2, 1} + first_column + last_column + element;
    return head + Bytes{vtd__sdl_do2, 0} + first_row + last_row + columns + Bytes{vtd__sdl_eoc};
}
Bytes whole_grid() { return rectangle(long_of(1), long_of(3), long_of(1), long_of(4)); }

// Stores a row whose G is the array id of message 0.
Bytes store_blr() {
    return Bytes{blr_version5, blr_begin, blr_message, 0, 1, 0, blr_quad, 0, blr_store, blr_relation} +
           test::name_bytes("T") + Bytes{0, blr_assignment, blr_parameter, 0, 0, 0, blr_field, 0} +
           test::name_bytes("G") + Bytes{blr_end, blr_eoc};
}

// Sends the G of T's row as message 0.
Bytes read_blr() {
    return Bytes{blr_version5, blr_begin, blr_message, 0, 1, 0, blr_quad, 0, blr_for, blr_rse, 1, blr_relation} +
           test::name_bytes("T") + Bytes{0, blr_end, blr_send, 0, blr_assignment, blr_field, 0} +
           test::name_bytes("G") + Bytes{blr_parameter, 0, 0, 0, blr_end, blr_eoc};
}

class SliceCalls : public test::ObjectsTest {
protected:
    SliceCalls() { ddl(grid_table()); }

    // Puts the grid into a new array, a row of T takes it, and the commit
    // stores it: -> the stored array's id, read back from the row.
    QEL_QUAD store_grid(const std::vector<int32_t>& grid) {
        qel_tr_handle& transaction = start();
        QEL_QUAD id{};
        const Bytes sdl = whole_grid();
        EXPECT_EQ(qel_put_slice(status(), &db_, &transaction, &id, test::size16(sdl), sdl.data(), 0, nullptr,
                                static_cast<QEL_LONG>(grid.size() * 4), grid.data()),
                  0)
            << status_text();
        EXPECT_NE(id.quad_low, 0u);
        const Bytes store = store_blr();
        EXPECT_EQ(qel_transact_request(status(), &db_, &transaction, test::size16(store), test::chars(store), sizeof id,
                                       reinterpret_cast<const char*>(&id), 0, nullptr),
                  0)
            << status_text();
        EXPECT_EQ(qel_commit_transaction(status(), &transaction), 0) << status_text();

        qel_tr_handle& reader = start();
        qel_req_handle request = compile(read_blr());
        QEL_QUAD stored{};
        EXPECT_EQ(qel_start_request(status(), &request, &reader, 0), 0) << status_text();
        EXPECT_EQ(qel_receive(status(), &request, 0, sizeof stored, &stored, 0), 0) << status_text();
        EXPECT_EQ(qel_release_request(status(), &request), 0);
        EXPECT_EQ(qel_commit_transaction(status(), &reader), 0);
        return stored;
    }

    // The slice read into a buffer of count elements; *returned the bytes
    // the call says it moved.
    std::vector<int32_t> get(QEL_QUAD* id, const Bytes& sdl, size_t count, const std::vector<int32_t>& parameters,
                             QEL_LONG* returned) {
        std::vector<int32_t> values(count, kUnread);
        qel_tr_handle& transaction = start();
        EXPECT_EQ(qel_get_slice(status(), &db_, &transaction, id, test::size16(sdl), sdl.data(),
                                static_cast<uint16_t>(parameters.size() * 4),
                                reinterpret_cast<const unsigned char*>(parameters.data()),
                                static_cast<QEL_LONG>(count * 4), values.data(), returned),
                  0)
            << status_text();
        return values;
    }

    static constexpr int32_t kUnread = 0x7f7f7f7f;
};

TEST_F(SliceCalls, ASliceOfATwoDimensionalArrayIsPutAndGotBack) {
    // Row r, column c holds 10 r + c.
    std::vector<int32_t> grid;
    for (int32_t row = 1; row <= 3; ++row)
        for (int32_t column = 1; column <= 4; ++column)
            grid.push_back(10 * row + column);
    QEL_QUAD id = store_grid(grid);
    EXPECT_FALSE(id.quad_high == 0 && id.quad_low == 0);

    // Rows and columns a..b, c..d, the bounds given as variables 2 to 5.
    const Bytes inner = rectangle(variable(2), variable(3), variable(4), variable(5));
    struct Case {
        Bytes sdl;
        std::vector<int32_t> parameters;
        size_t room;
        std::vector<int32_t> expected;
    };
    const Case cases[] = {
        {whole_grid(), {}, 12, grid},
        {inner, {0, 0, 2, 3, 2, 3}, 4, {22, 23, 32, 33}},
        {inner, {0, 0, 3, 3, 1, 4}, 4, {31, 32, 33, 34}},
        // A buffer larger than the slice: the rest stays as it was.
        {inner, {0, 0, 1, 1, 3, 4}, 4, {13, 14, kUnread, kUnread}},
    };
    for (const Case& c : cases) {
        QEL_LONG returned = -1;
        EXPECT_EQ(get(&id, c.sdl, c.room, c.parameters, &returned), c.expected);
        const auto read = std::count_if(c.expected.begin(), c.expected.end(), [](int32_t v) { return v != kUnread; });
        EXPECT_EQ(returned, static_cast<QEL_LONG>(read * 4));
    }
}

TEST_F(SliceCalls, SlicesFindTheirTableInAFreshAttachment) {
    // Each attachment below is the database's only one, so it starts with
    // no table loaded: the slices themselves must find T.
    auto reattach = [&] {
        ASSERT_EQ(qel_detach_database(status(), &db_), 0) << status_text();
        ASSERT_EQ(api_attach("objects.kdb", &db_), 0) << status_text();
    };
    std::vector<int32_t> grid(12);
    for (size_t i = 0; i < grid.size(); ++i)
        grid[i] = static_cast<int32_t>(i * 3);
    QEL_QUAD stored = store_grid(grid);

    reattach();
    qel_tr_handle& transaction = start();
    QEL_QUAD fresh{};
    const Bytes sdl = whole_grid();
    EXPECT_EQ(qel_put_slice(status(), &db_, &transaction, &fresh, test::size16(sdl), sdl.data(), 0, nullptr,
                            static_cast<QEL_LONG>(grid.size() * 4), grid.data()),
              0)
        << status_text();
    EXPECT_NE(fresh.quad_low, 0u);
    EXPECT_EQ(qel_rollback_transaction(status(), &transaction), 0) << status_text();

    reattach();
    QEL_LONG returned = -1;
    EXPECT_EQ(get(&stored, whole_grid(), 12, {}, &returned), grid);
    EXPECT_EQ(returned, 48);
}

TEST_F(SliceCalls, ABufferTooSmallForTheSliceIsNeverWrittenPast) {
    QEL_QUAD id = store_grid(std::vector<int32_t>(12, 5));
    const Bytes sdl = whole_grid();
    qel_tr_handle& transaction = start();
    struct Case {
        const char* what;
        QEL_LONG length;
        bool buffer;
    };
    // Room for two elements of a slice of twelve, in a buffer of four; a
    // negative length and no buffer hold nothing at all.
    for (const Case c : {Case{"short", 8, true}, Case{"negative", -4, true}, Case{"no buffer", 48, false}}) {
        std::vector<int32_t> buffer(4, kUnread);
        QEL_LONG returned = -1;
        EXPECT_EQ(qel_get_slice(status(), &db_, &transaction, &id, test::size16(sdl), sdl.data(), 0, nullptr, c.length,
                                c.buffer ? buffer.data() : nullptr, &returned),
                  qel_out_of_bounds)
            << c.what;
        EXPECT_EQ(buffer[2], kUnread) << c.what;
        EXPECT_EQ(buffer[3], kUnread) << c.what;
        EXPECT_EQ(returned, -1) << c.what;
    }
}

}  // namespace
}  // namespace Kolvane
