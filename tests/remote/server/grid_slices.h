// grid_slices.h: the array the slice tests use, GRID (G INTEGER [1:3,
// 1:4]), made and filled through the public API, and the slice
// descriptions that select it whole or in part.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <numeric>
#include <string>
#include <utility>
#include <vector>

#include "qvapi.h"
#include "tests/remote/server/wire_session.h"
#include "tests/support/dyn_builder.h"

namespace Kolvane::test::grid {

using Bytes = std::vector<uint8_t>;

// The left side is taken by value, so a chain of pieces grows one buffer that is moved out again.
// Both operands are std::vector, so argument-dependent lookup does not find this operator: callers
// outside this namespace have to bring it in by name.
inline Bytes operator+(Bytes left, const Bytes& right) {
    left.insert(left.end(), right.begin(), right.end());
    return left;
}

// A count byte goes before the characters, so "GRID" becomes 4, 'G', 'R', 'I', 'D'. The count is a
// single byte, which limits a name to 255 characters.
inline Bytes name_of(const std::string& name) {
    return Bytes{static_cast<uint8_t>(name.size())} + Bytes(name.begin(), name.end());
}

// The SDL codes these slices use (the engine's slice language).
constexpr uint8_t kSdlVersion1 = 1, kSdlRelation = 2, kSdlField = 4, kSdlStruct = 6, kSdlVariable = 7,
                  kSdlScalar = 8, kSdlLongInteger = 11, kSdlDo2 = 34, kSdlElement = 36, kSdlEoc = 255;

// SDL pieces over GRID.G INTEGER [1:3, 1:4], elements as longs.
inline Bytes long_of(int32_t value) {
    // The value goes low byte first whatever the host's byte order: long_of(4) is 11, 4, 0, 0, 0.
    // The casts keep just the low eight bits of each shift, so negative values come out in two's
    // complement.
    return {kSdlLongInteger, uint8_t(value), uint8_t(value >> 8), uint8_t(value >> 16), uint8_t(value >> 24)};
}
inline Bytes variable(uint8_t n) { return {kSdlVariable, n}; }
// Each bound is itself a piece of SDL, a literal from long_of or a reference from variable, so one
// builder serves both fixed and parameterised slices. Variables 0 and 1 are taken by the two
// loops, so bounds have to use other numbers.
inline Bytes rectangle(const Bytes& first_row, const Bytes& last_row, const Bytes& first_column,
                       const Bytes& last_column) {
    const Bytes head = Bytes{kSdlVersion1, kSdlRelation} + name_of("GRID") + Bytes{kSdlField} + name_of("G") +
                       Bytes{kSdlStruct, 1, blr_long, 0};
    const Bytes element = Bytes{kSdlElement, 1, kSdlScalar, 0, 2} + variable(0) + variable(1);
    const Bytes columns = Bytes{kSdlDo2, 1} + first_column + last_column + element;
    // The column loop sits inside the row loop, so the column varies fastest. For the whole grid
    // the elements run [1,1], [1,2] up to [1,4], then [2,1], and so on.
    return head + Bytes{kSdlDo2, 0} + first_row + last_row + columns + Bytes{kSdlEoc};
}
inline Bytes whole_grid() { return rectangle(long_of(1), long_of(3), long_of(1), long_of(4)); }
// Rows and columns from the parameters 2 to 5 (variables 2 to 5).
inline Bytes parameter_grid() { return rectangle(variable(2), variable(3), variable(4), variable(5)); }

// Packs the values in the host's byte order, four bytes each, for comparison with a slice buffer.
// An empty vector may have a null data pointer, which memcpy must not be given even for zero
// bytes, hence the check.
inline Bytes longs(const std::vector<int32_t>& values) {
    Bytes bytes(values.size() * 4);
    if (!values.empty())
        std::memcpy(bytes.data(), values.data(), bytes.size());
    return bytes;
}

// Defines GRID on the attachment.
inline void make_grid(qel_db_handle* db) {
    Dyn dyn;
    dyn.begin().verb(vtd__dyn_def_rel, "GRID").number(vtd__dyn_rel_sql_protection, 1);
    dyn.verb(vtd__dyn_def_sql_fld, "G").number(vtd__dyn_fld_type, blr_long).number(vtd__dyn_fld_dimensions, 2);
    // Each pair is a dimension number and its upper bound, with the lower bound fixed at 1:
    // dimension 0 runs 1 to 3 and dimension 1 runs 1 to 4. Each definition is closed by its own
    // end before the next begins.
    for (const auto& [n, upper] : {std::pair<uint32_t, uint32_t>{0, 3}, {1, 4}}) {
        dyn.number(vtd__dyn_def_dimension, n).number(vtd__dyn_dim_lower, 1).number(vtd__dyn_dim_upper, upper);
        dyn.end();
    }
    // The three ends close, from the inside out, the field, the relation and the opening begin.
    WireDatabase::run_ddl(db, dyn.end().end().end());
}

// A row of GRID whose G holds 1 to 12, stored through the attachment ->
// the stored array's id.
inline QEL_QUAD store_grid(qel_db_handle* db) {
    // The twelve values follow the loop order of whole_grid, so G[2,3] holds (2 - 1) * 4 + 3 = 7.
    // Their 12 * 4 bytes are the 48 given to the put. The checks in this function are EXPECT
    // because ASSERT cannot be used where a value is returned.
    std::vector<int32_t> grid(12);
    std::iota(grid.begin(), grid.end(), 1);
    QEL_STATUS status[QEL_STATUS_LENGTH] = {};
    qel_tr_handle writer = 0;
    EXPECT_EQ(qel_start_transaction(status, &writer, 1, db, 0, nullptr), 0);
    QEL_QUAD id{};
    const Bytes sdl = whole_grid();
    EXPECT_EQ(qel_put_slice(status, db, &writer, &id, static_cast<uint16_t>(sdl.size()), sdl.data(), 0, nullptr, 48,
                            grid.data()),
              0);
    // The request takes one message holding a single quad, the array id, and assigns it to G of
    // the new row. It runs in the transaction that put the slice, so array and row are committed
    // together.
    const Bytes store = Bytes{blr_version5, blr_begin, blr_message, 0, 1, 0, blr_quad, 0, blr_store, blr_relation} +
                        name_of("GRID") + Bytes{0, blr_assignment, blr_parameter, 0, 0, 0, blr_field, 0} +
                        name_of("G") + Bytes{blr_end, blr_eoc};
    EXPECT_EQ(qel_transact_request(status, db, &writer, static_cast<uint16_t>(store.size()),
                                   reinterpret_cast<const char*>(store.data()), sizeof id,
                                   reinterpret_cast<const char*>(&id), 0, nullptr),
              0);
    EXPECT_EQ(qel_commit_transaction(status, &writer), 0);

    // The id is read back from the committed row in a second transaction instead of reusing the
    // one the put filled in. Just one message is received, so GRID should hold no earlier row when
    // this is called.
    const Bytes read = Bytes{blr_version5, blr_begin, blr_message, 0, 1, 0, blr_quad, 0, blr_for, blr_rse, 1,
                             blr_relation} +
                       name_of("GRID") + Bytes{0, blr_end, blr_send, 0, blr_assignment, blr_field, 0} + name_of("G") +
                       Bytes{blr_parameter, 0, 0, 0, blr_end, blr_eoc};
    qel_tr_handle reader = 0;
    qel_req_handle request = 0;
    QEL_QUAD stored{};
    EXPECT_EQ(qel_start_transaction(status, &reader, 1, db, 0, nullptr), 0);
    EXPECT_EQ(qel_compile_request(status, db, &request, static_cast<uint16_t>(read.size()),
                                  reinterpret_cast<const char*>(read.data())),
              0);
    EXPECT_EQ(qel_start_request(status, &request, &reader, 0), 0);
    EXPECT_EQ(qel_receive(status, &request, 0, sizeof stored, &stored, 0), 0);
    EXPECT_EQ(qel_release_request(status, &request), 0);
    EXPECT_EQ(qel_commit_transaction(status, &reader), 0);
    return stored;
}

}  // namespace Kolvane::test::grid
