// Array slices through the remote client and a served database: a stored
// grid got back whole and in part as the embedded engine gives it, a
// slice short of its description refused as embedded, and a put that
// answers the new array's id.
#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <vector>

#include "qvapi.h"
#include "remote/client/client_port.h"
#include "remote/client/client_start.h"
#include "tests/remote/server/grid_slices.h"
#include "tests/remote/server/wire_session.h"

namespace Kolvane {
namespace {

using namespace test::grid;

// Reads and writes array slices through two attachments to one database, an embedded one and one
// through the server, and compares what they give. SetUp makes and stores the grid through the
// embedded attachment and keeps its id in stored_, which the reading and storing tests then use on
// both sides. get() wraps the slice call so that results compare as plain byte vectors. The
// embedded attachment has to stay open for the whole test, so TearDown detaches it last.
class ClientSlices : public ::testing::Test {
protected:
    void SetUp() override {
        REM_install_client();
        const std::vector<uint8_t> login = test::wire_login_block();
        // The engine finds an array's relation among those its database has
        // loaded: the embedded attachment that made GRID keeps it loaded.
        ASSERT_EQ(qel_attach_database(status, 0, database_.file().c_str(), &local_,
                                      static_cast<int16_t>(login.size()), reinterpret_cast<const char*>(login.data())),
                  0);
        make_grid(&local_);
        // Needs the relation that make_grid() has just created.
        stored_ = store_grid(&local_);
        const std::string name = "127.0.0.1/" + std::to_string(server_.port()) + ":" + database_.file();
        ASSERT_EQ(qel_attach_database(status, 0, name.c_str(), &remote_, static_cast<int16_t>(login.size()),
                                      reinterpret_cast<const char*>(login.data())),
                  0)
            << status[1];
    }
    void TearDown() override {
        // TearDown runs even when a fatal check ended SetUp early, so either handle may still be
        // zero. The remote detach needs a running server and therefore comes before the stop.
        if (remote_ != 0) {
            EXPECT_EQ(qel_detach_database(status, &remote_), 0);
        }
        server_.stop();
        if (local_ != 0) {
            EXPECT_EQ(qel_detach_database(status, &local_), 0);
        }
        EXPECT_EQ(REM_handle_count(), 0u);
    }
    // A get through the attachment -> the code; the elements in *got.
    QEL_LONG get(qel_db_handle* db, qel_tr_handle* transaction, QEL_QUAD id, const Bytes& sdl,
                 const std::vector<int32_t>& parameters, uint32_t room, Bytes* got) {
        // Parameters travel as bytes; an empty list is passed as length 0 with a null pointer.
        const Bytes values = longs(parameters);
        got->assign(room, 0);
        QEL_LONG returned = 0;
        const QEL_LONG code = qel_get_slice(status, db, transaction, &id, static_cast<uint16_t>(sdl.size()),
                                            sdl.data(), static_cast<uint16_t>(values.size()),
                                            values.empty() ? nullptr : values.data(), static_cast<QEL_LONG>(room),
                                            got->data(), &returned);
        // Cuts the buffer to the bytes reported as returned: two 4-byte elements read into a room
        // of 400 leave 8 bytes. After an error the result is empty, so no filler zeros can pass
        // for data.
        got->resize(code == 0 ? static_cast<size_t>(returned) : 0);
        return code;
    }

    test::WireDatabase database_;
    test::WireServer server_;
    QEL_STATUS status[QEL_STATUS_LENGTH] = {};
    qel_db_handle local_ = 0;
    qel_db_handle remote_ = 0;
    QEL_QUAD stored_{};
};

TEST_F(ClientSlices, AStoredGridComesBackAsTheEngineGivesIt) {
    std::vector<int32_t> grid(12);
    // Fills in 1 to 12, the values expected from the stored grid in row order.
    std::iota(grid.begin(), grid.end(), 1);
    // The room is in bytes, while expected holds elements.
    struct Case {
        const char* what;
        Bytes sdl;
        std::vector<int32_t> parameters;
        uint32_t room;
        std::vector<int32_t> expected;
    };
    // The grid has four columns, so row r, column c holds (r - 1) * 4 + c: row 2 gives 7 and 8 in
    // columns 3 and 4, row 3 gives 11 and 12. In the parameters the last four numbers are first
    // and last row, then first and last column. The whole grid takes 12 * 4 = 48 bytes.
    const Case cases[] = {
        {"the whole grid", whole_grid(), {}, 48, grid},
        {"rows 2-3, columns 3-4", parameter_grid(), {0, 0, 2, 3, 3, 4}, 16, {7, 8, 11, 12}},
        {"a room larger than the slice", parameter_grid(), {0, 0, 1, 1, 1, 2}, 400, {1, 2}},
    };
    qel_tr_handle remote_transaction = 0, local_transaction = 0;
    ASSERT_EQ(qel_start_transaction(status, &remote_transaction, 1, &remote_, 0, nullptr), 0) << status[1];
    ASSERT_EQ(qel_start_transaction(status, &local_transaction, 1, &local_, 0, nullptr), 0) << status[1];
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes remote, local;
        EXPECT_EQ(get(&remote_, &remote_transaction, stored_, c.sdl, c.parameters, c.room, &remote), 0) << status[1];
        // Checked against fixed values as well as the embedded result, since two equal but wrong
        // answers would satisfy the comparison alone.
        EXPECT_EQ(remote, longs(c.expected));
        EXPECT_EQ(get(&local_, &local_transaction, stored_, c.sdl, c.parameters, c.room, &local), 0) << status[1];
        EXPECT_EQ(remote, local);
    }
    // A slice short of what is asked is the engine's error, as embedded.
    Bytes none;
    // Room for 8 of the 48 bytes. The embedded code becomes the expected value for the remote
    // call, and must be nonzero or two successes would count as agreement.
    const QEL_LONG embedded = get(&local_, &local_transaction, stored_, whole_grid(), {}, 8, &none);
    EXPECT_NE(embedded, 0);
    EXPECT_EQ(get(&remote_, &remote_transaction, stored_, whole_grid(), {}, 8, &none), embedded);
    EXPECT_EQ(qel_commit_transaction(status, &remote_transaction), 0) << status[1];
    EXPECT_EQ(qel_commit_transaction(status, &local_transaction), 0) << status[1];
}

TEST_F(ClientSlices, APutAnswersTheNewArraysId) {
    qel_tr_handle transaction = 0;
    ASSERT_EQ(qel_start_transaction(status, &transaction, 1, &remote_, 0, nullptr), 0) << status[1];
    const Bytes sdl = whole_grid();
    // Twelve elements of 4 bytes, 48 in all, matching the description of the whole grid.
    const Bytes sevens = longs(std::vector<int32_t>(12, 7));
    // Starts as zero, so a nonzero quad_low below shows that the put filled it in.
    QEL_QUAD id{};
    ASSERT_EQ(qel_put_slice(status, &remote_, &transaction, &id, static_cast<uint16_t>(sdl.size()), sdl.data(), 0,
                            nullptr, static_cast<QEL_LONG>(sevens.size()), sevens.data()),
              0)
        << status[1];
    EXPECT_NE(id.quad_low, 0u);
    // The id is all this test looks at, so the put is not committed.
    EXPECT_EQ(qel_rollback_transaction(status, &transaction), 0) << status[1];
}

// Storing an array id through the one-call transact, whose request has
// no output message, answers, and answers as the embedded engine does:
// with a receive of the id and without one.
TEST_F(ClientSlices, ATransactStoringAnArrayIdAnswersAsEmbedded) {
    for (const bool receive : {true, false}) {
        SCOPED_TRACE(receive ? "with a receive" : "without a receive");
        // Declares message 0 with a single quad parameter; the count 1 is written in two bytes,
        // low byte first.
        const Bytes head = Bytes{blr_version5, blr_begin, blr_message, 0, 1, 0, blr_quad, 0};
        // Stores one GRID row whose field G is assigned from parameter 0 of message 0. The two
        // forms differ only in the receive placed before the store.
        const Bytes store = head + (receive ? Bytes{blr_receive, 0} : Bytes{}) + Bytes{blr_store, blr_relation} +
                            name_of("GRID") + Bytes{0, blr_assignment, blr_parameter, 0, 0, 0, blr_field, 0} +
                            name_of("G") + Bytes{blr_end, blr_eoc};
        QEL_LONG codes[2] = {};
        // Index 0 is embedded and index 1 remote, the order the checks on codes rely on.
        qel_db_handle* databases[2] = {&local_, &remote_};
        for (int i = 0; i < 2; ++i) {
            qel_tr_handle transaction = 0;
            ASSERT_EQ(qel_start_transaction(status, &transaction, 1, databases[i], 0, nullptr), 0) << status[1];
            // The input message is the raw bytes of stored_; the output side is length 0 with a
            // null pointer.
            codes[i] = qel_transact_request(status, databases[i], &transaction, static_cast<uint16_t>(store.size()),
                                            reinterpret_cast<const char*>(store.data()), sizeof stored_,
                                            reinterpret_cast<const char*>(&stored_), 0, nullptr);
            // Undoes the row, so each run starts from the same table contents.
            EXPECT_EQ(qel_rollback_transaction(status, &transaction), 0) << status[1];
        }
        // Success is demanded only of the form with a receive. Without one, the remote code just
        // has to equal the embedded code, whatever that is.
        if (receive) {
            EXPECT_EQ(codes[0], 0);
        }
        EXPECT_EQ(codes[1], codes[0]);
    }
}

}  // namespace
}  // namespace Kolvane
