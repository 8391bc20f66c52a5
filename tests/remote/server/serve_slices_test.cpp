// Array slices on the wire: a stored grid got back through WIRE_GET_SLICE
// in whole and in part, a new array put through WIRE_PUT_SLICE, a get whose length passes
// what its SDL reaches cut to the reach before anything is allocated, and
// transaction ids that name no transaction of the port.
#include "remote/server/serve_slices.h"

#include <gtest/gtest.h>

#include <cstring>
#include <numeric>
#include <vector>

#include "tests/remote/server/wire_session.h"

namespace Kolvane {
namespace {

using Bytes = std::vector<uint8_t>;
using test::WireClient;
using test::WireSessionTest;

// The left operand comes in by value and grows in place, so the caller's own vector stays as it
// was and a chain of pluses builds one byte string: {4} + {71, 82} gives {4, 71, 82}.
Bytes operator+(Bytes left, const Bytes& right) {
    left.insert(left.end(), right.begin(), right.end());
    return left;
}

// A name goes as one count byte and then its characters, without a terminator, so GRID takes five
// bytes, the first being 4. The count holds up to 255; a longer name would wrap it.
Bytes name_of(const std::string& name) {
    return Bytes{static_cast<uint8_t>(name.size())} + Bytes(name.begin(), name.end());
}

// The SDL codes these slices use (the engine's slice language).
constexpr uint8_t kSdlVersion1 = 1, kSdlRelation = 2, kSdlField = 4, kSdlStruct = 6, kSdlVariable = 7,
                  kSdlScalar = 8, kSdlLongInteger = 11, kSdlDo2 = 34, kSdlElement = 36, kSdlEoc = 255;

// SDL pieces over GRID.G INTEGER [1:3, 1:4], elements as longs.
Bytes long_of(int32_t value) {
    // The value follows its code least significant byte first, whatever the host's own order: 100
    // becomes 11, 100, 0, 0, 0.
    return {kSdlLongInteger, uint8_t(value), uint8_t(value >> 8), uint8_t(value >> 16), uint8_t(value >> 24)};
}
Bytes variable(uint8_t n) { return {kSdlVariable, n}; }
// Builds two nested loops: variable 0 runs over the rows outside, variable 1 over the columns
// inside, so the elements travel row by row. Each bound is itself an SDL expression, which lets
// literals and parameters share this one shape.
Bytes rectangle(const Bytes& first_row, const Bytes& last_row, const Bytes& first_column, const Bytes& last_column) {
    const Bytes head = Bytes{kSdlVersion1, kSdlRelation} + name_of("GRID") + Bytes{kSdlField} +
                       name_of("G") + Bytes{kSdlStruct, 1, blr_long, 0};
    // The two subscripts stand in the order of the array's dimensions, row variable first; they
    // must match the variable numbers given to the two loops below.
    const Bytes element = Bytes{kSdlElement, 1, kSdlScalar, 0, 2} + variable(0) + variable(1);
    const Bytes columns = Bytes{kSdlDo2, 1} + first_column + last_column + element;
    return head + Bytes{kSdlDo2, 0} + first_row + last_row + columns + Bytes{kSdlEoc};
}
// Three rows of four 4-byte elements: this SDL reaches 48 bytes, the figure the requested lengths
// below are measured against.
Bytes whole_grid() { return rectangle(long_of(1), long_of(3), long_of(1), long_of(4)); }
// Rows and columns from the parameters 2 to 5 (variables 2 to 5).
Bytes parameter_grid() { return rectangle(variable(2), variable(3), variable(4), variable(5)); }

// Four bytes for each element, as they lie in this host's memory. An empty vector may have a null
// data pointer, which memcpy must not be given even for zero bytes, hence the check.
Bytes longs(const std::vector<int32_t>& values) {
    Bytes bytes(values.size() * 4);
    if (!values.empty())
        std::memcpy(bytes.data(), values.data(), bytes.size());
    return bytes;
}

// Two routes lead to one database: db_, attached through the public API, makes and fills GRID, and
// client() then works on it over the wire with put() and get().
class ServeSlices : public WireSessionTest {
protected:
    void SetUp() override {
        // GRID (G INTEGER [1:3, 1:4]), made through the public API.
        const std::vector<uint8_t> login = test::wire_login_block();
        QEL_STATUS status[QEL_STATUS_LENGTH] = {};
        ASSERT_EQ(qel_attach_database(status, 0, database().file().c_str(), &db_, static_cast<int16_t>(login.size()),
                                      reinterpret_cast<const char*>(login.data())),
                  0);
        test::Dyn dyn;
        dyn.begin().verb(vtd__dyn_def_rel, "GRID").number(vtd__dyn_rel_sql_protection, 1);
        dyn.verb(vtd__dyn_def_sql_fld, "G").number(vtd__dyn_fld_type, blr_long).number(vtd__dyn_fld_dimensions, 2);
        // Dimension 0 runs from 1 to 3 and dimension 1 from 1 to 4. Each is closed inside the
        // loop, so the three ends after it are left for the field, the relation and the opening
        // begin.
        for (const auto& [n, upper] : {std::pair<uint32_t, uint32_t>{0, 3}, {1, 4}}) {
            dyn.number(vtd__dyn_def_dimension, n).number(vtd__dyn_dim_lower, 1).number(vtd__dyn_dim_upper, upper);
            dyn.end();
        }
        test::WireDatabase::run_ddl(&db_, dyn.end().end().end());
        stored_ = store_grid();
        // The base set-up comes last, so the table and its committed row are in place before it
        // runs.
        WireSessionTest::SetUp();
    }

    // A row of GRID whose G holds 1 to 12, stored through the public API
    // -> the stored array's id.
    QEL_QUAD store_grid() {
        // Row r, column c gets (r - 1) * 4 + c, so row 2, column 3 holds 7; the partial get is
        // checked against this layout.
        std::vector<int32_t> grid(12);
        std::iota(grid.begin(), grid.end(), 1);
        QEL_STATUS status[QEL_STATUS_LENGTH] = {};
        qel_tr_handle writer = 0;
        EXPECT_EQ(qel_start_transaction(status, &writer, 1, &db_, 0, nullptr), 0);
        // The id goes in zeroed and the put fills it in; the store request below then sends it as
        // the value of G.
        QEL_QUAD id{};
        const Bytes sdl = whole_grid();
        EXPECT_EQ(qel_put_slice(status, &db_, &writer, &id, static_cast<uint16_t>(sdl.size()), sdl.data(), 0, nullptr,
                                48, grid.data()),
                  0);
        // Message 0 carries one quad, the array id, and the request assigns that parameter to G in
        // a new row of GRID.
        const Bytes store = Bytes{blr_version5, blr_begin, blr_message, 0, 1, 0, blr_quad, 0, blr_store, blr_relation} +
                            name_of("GRID") + Bytes{0, blr_assignment, blr_parameter, 0, 0, 0, blr_field, 0} +
                            name_of("G") + Bytes{blr_end, blr_eoc};
        EXPECT_EQ(qel_transact_request(status, &db_, &writer, static_cast<uint16_t>(store.size()),
                                       reinterpret_cast<const char*>(store.data()), sizeof id,
                                       reinterpret_cast<const char*>(&id), 0, nullptr),
                  0);
        // The commit has to come before the reader starts, so that the reader's own transaction
        // can see the row.
        EXPECT_EQ(qel_commit_transaction(status, &writer), 0);

        // The id is read back from the row, and that one is returned, not the id the put gave. The
        // loop sends message 0 for each row, and GRID has a single row, so one receive is enough.
        const Bytes read = Bytes{blr_version5, blr_begin, blr_message, 0, 1, 0, blr_quad, 0, blr_for, blr_rse, 1,
                                 blr_relation} +
                           name_of("GRID") + Bytes{0, blr_end, blr_send, 0, blr_assignment, blr_field, 0} +
                           name_of("G") + Bytes{blr_parameter, 0, 0, 0, blr_end, blr_eoc};
        qel_tr_handle reader = 0;
        qel_req_handle request = 0;
        QEL_QUAD stored{};
        EXPECT_EQ(qel_start_transaction(status, &reader, 1, &db_, 0, nullptr), 0);
        EXPECT_EQ(qel_compile_request(status, &db_, &request, static_cast<uint16_t>(read.size()),
                                      reinterpret_cast<const char*>(read.data())),
                  0);
        EXPECT_EQ(qel_start_request(status, &request, &reader, 0), 0);
        EXPECT_EQ(qel_receive(status, &request, 0, sizeof stored, &stored, 0), 0);
        EXPECT_EQ(qel_release_request(status, &request), 0);
        EXPECT_EQ(qel_commit_transaction(status, &reader), 0);
        return stored;
    }
    // The engine finds an array's relation among those its database has
    // loaded: the attachment that made GRID keeps it loaded for the server.
    void TearDown() override {
        WireSessionTest::TearDown();
        QEL_STATUS status[QEL_STATUS_LENGTH] = {};
        // gtest runs TearDown even after a fatal failure in SetUp, so the attach may have failed
        // and left no handle to detach.
        if (db_ != 0) {
            EXPECT_EQ(qel_detach_database(status, &db_), 0);
        }
    }

    qel_db_handle db_ = 0;
    QEL_QUAD stored_{};

    // WIRE_PUT_SLICE -> the code; the array's id in *id.
    QEL_STATUS put(int16_t transaction, QEL_QUAD* id, const Bytes& sdl, const Bytes& elements) {
        WirePacket packet;
        packet.operation = WIRE_PUT_SLICE;
        packet.slice.transaction = transaction;
        packet.slice.id = *id;
        packet.slice.length = static_cast<int32_t>(elements.size());
        CSTR_point(&packet.slice.sdl, sdl.data(), static_cast<uint16_t>(sdl.size()));
        // The packet borrows the caller's elements; the const_cast is there because the address in
        // SliceData is not const.
        packet.slice.slice = SliceData{const_cast<uint8_t*>(elements.data()), static_cast<uint32_t>(elements.size()),
                                       static_cast<uint32_t>(elements.size()), false};
        const bool answered = client().call(&packet);
        // The borrowed address is taken out before the packet is freed, since the memory belongs
        // to the caller's vector.
        packet.slice.slice = SliceData{};
        WIRE_free_packet(&packet);
        if (answered && client().code() == 0)
            *id = client().reply().response.blob_id;
        // A call that got no answer gives -1, which keeps it apart from success and from the code
        // of a response. In that case, and on an error, *id keeps its old value.
        return answered ? client().code() : -1;
    }

    // WIRE_GET_SLICE asking `length` bytes -> the elements, or the code of
    // the response that came instead in *code.
    Bytes get(int16_t transaction, QEL_QUAD id, const Bytes& sdl, int32_t length, QEL_STATUS* code,
              const std::vector<int32_t>& parameters = {}) {
        WirePacket packet;
        packet.operation = WIRE_GET_SLICE;
        packet.slice.transaction = transaction;
        packet.slice.id = id;
        packet.slice.length = length;
        CSTR_point(&packet.slice.sdl, sdl.data(), static_cast<uint16_t>(sdl.size()));
        // Kept in a named vector because the packet refers to these bytes until the call is over.
        const Bytes values = longs(parameters);
        CSTR_point(&packet.slice.parameters, values.data(), static_cast<uint16_t>(values.size()));
        // The answer's elements are laid out by the request's SDL.
        client().reply().slice_response.sdl = &packet.slice.sdl;
        client().reply().slice_response.parameters = &packet.slice.parameters;
        const bool answered = client().call(&packet);
        Bytes elements;
        *code = -1;
        // WIRE_SLICE is the one answer that carries elements; with another operation the result
        // stays empty and the response's code tells why. Without an answer the code remains -1.
        if (answered && client().reply().operation == WIRE_SLICE) {
            const SliceData& slice = client().reply().slice_response.slice;
            elements.assign(slice.address, slice.address + slice.length);
            *code = 0;
        } else if (answered) {
            *code = client().code();
        }
        // The reply outlives this function while both pointers lead into the local packet, so they
        // are cleared before that packet goes away.
        client().reply().slice_response.sdl = nullptr;
        client().reply().slice_response.parameters = nullptr;
        WIRE_free_packet(&packet);
        return elements;
    }
};

TEST_F(ServeSlices, AStoredGridIsGotBackWholeAndInPart) {
    std::vector<int32_t> grid(12);
    std::iota(grid.begin(), grid.end(), 1);
    const int16_t transaction = client().start_transaction();
    ASSERT_NE(transaction, 0) << client().text();
    struct Case {
        const char* what;
        Bytes sdl;
        std::vector<int32_t> parameters;
        int32_t length;
        QEL_STATUS code;
        std::vector<int32_t> expected;
    };
    // Parameters are indexed by variable number: slots 0 and 1 belong to the loop variables and
    // are filled with zeros, slots 2 to 5 give rows 2 to 3 and columns 3 to 4. That is four
    // elements, 16 bytes: 7, 8, 11 and 12.
    const Case cases[] = {
        {"the whole grid", whole_grid(), {}, 48, 0, grid},
        {"rows 2-3, columns 3-4", parameter_grid(), {0, 0, 2, 3, 3, 4}, 16, 0, {7, 8, 11, 12}},
        {"a length past the reach is cut to it", whole_grid(), {}, 10 * 1024 * 1024, 0, grid},
        {"a length short of the slice is the engine's error", whole_grid(), {}, 8, qel_out_of_bounds, {}},
    };
    for (const Case& c : cases) {
        QEL_STATUS code = 0;
        const Bytes elements = get(transaction, stored_, c.sdl, c.length, &code, c.parameters);
        EXPECT_EQ(code, c.code) << c.what << ": " << client().text();
        EXPECT_EQ(elements, longs(c.expected)) << c.what;
    }
    // The last case ended in an error, yet the commit is expected to succeed: a refused get leaves
    // the transaction usable.
    EXPECT_EQ(client().end_transaction(WIRE_COMMIT, transaction), 0) << client().text();
}

TEST_F(ServeSlices, APutAnswersTheNewArraysId) {
    const int16_t transaction = client().start_transaction();
    ASSERT_NE(transaction, 0) << client().text();
    QEL_QUAD id{};
    ASSERT_EQ(put(transaction, &id, whole_grid(), longs(std::vector<int32_t>(12, 7))), 0) << client().text();
    EXPECT_NE(id.quad_low, 0u);
    // No row refers to the new array, so the test has nothing to keep and rolls back.
    EXPECT_EQ(client().end_transaction(WIRE_ROLLBACK, transaction), 0) << client().text();
}

TEST_F(ServeSlices, ATransactionIdOfNoTransactionOfThePortIsRefused) {
    WireClient& other = connect();
    const int16_t foreign = other.start_transaction();
    ASSERT_NE(foreign, 0) << other.text();
    // put() and get() go through client(), which has started no transaction in this test; the one
    // open belongs to the other connection.
    for (const int16_t wrong : {static_cast<int16_t>(foreign + 50), static_cast<int16_t>(0)}) {
        QEL_QUAD id{};
        // Eight bytes are sent for an SDL that spans 48, and the code expected is still the one
        // for the transaction.
        EXPECT_EQ(put(wrong, &id, whole_grid(), longs({1, 2})), qel_bad_trans_handle);
        QEL_STATUS code = 0;
        get(wrong, id, whole_grid(), 48, &code);
        EXPECT_EQ(code, qel_bad_trans_handle);
    }
    EXPECT_EQ(other.end_transaction(WIRE_ROLLBACK, foreign), 0) << other.text();
}

TEST(SliceCeiling, IsTheSdlsReachWhenKnownElseThePortsAllocationCeiling) {
    RemotePort port;
    port.receive.allocation_limit = 1000;
    struct Case {
        const char* what;
        Bytes sdl;
        std::vector<int32_t> parameters;
        uint32_t ceiling;
    };
    // The parameters give rows 1 to 2 and columns 1 to 2, four elements or 16 bytes. The 100 by
    // 100 rectangle would reach 40000 bytes, so the port's limit of 1000 holds instead.
    const Case cases[] = {
        {"a fixed rectangle", whole_grid(), {}, 48},
        {"bounds from the parameters", parameter_grid(), {0, 0, 1, 2, 1, 2}, 16},
        {"an SDL that does not parse", Bytes{1, 2, 3}, {}, 1000},
        {"more than the ceiling", rectangle(long_of(1), long_of(100), long_of(1), long_of(100)), {}, 1000},
    };
    for (const Case& c : cases) {
        SliceRequest request;
        CSTR_point(&request.sdl, c.sdl.data(), static_cast<uint16_t>(c.sdl.size()));
        const Bytes values = longs(c.parameters);
        CSTR_point(&request.parameters, values.data(), static_cast<uint16_t>(values.size()));
        EXPECT_EQ(SRVR_slice_ceiling(&port, request), c.ceiling) << c.what;
        // Both strings are released inside the loop, while the values they were pointed at still
        // exist.
        CSTR_release(&request.sdl);
        CSTR_release(&request.parameters);
    }
}

}  // namespace
}  // namespace Kolvane
