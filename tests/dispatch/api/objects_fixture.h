// objects_fixture.h: a database created through the API for the tests of
// requests, blobs, slices and events, with the BLR, DYN and event blocks
// they send and the calls they repeat.
#pragma once

// Using it:
//
//   class MyTest : public Kolvane::test::ObjectsTest {};
//   TEST_F(MyTest, Counts) {
//       qel_req_handle request = compile(count_blr("RDB$RELATIONS"));
//       qel_tr_handle transaction = start();
//       ...
//   }
//
// The database "objects.kdb" is made by SYSDBA; the fixture drops it (its
// request and blob handles with it) and rolls back what a test left.

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "qvapi.h"
#include "tests/dispatch/api/dispatch_fixture.h"
#include "tests/engine/requests/executor/blr_bytes.h"

namespace Kolvane::test {

inline const char* chars(const Bytes& bytes) { return reinterpret_cast<const char*>(bytes.data()); }
inline uint16_t size16(const Bytes& bytes) { return static_cast<uint16_t>(bytes.size()); }

// A text literal of BLR.
inline Bytes text_literal(std::string_view text) {
    return Bytes{blr_literal, blr_text2, 3, 0} + word_bytes(static_cast<int>(text.size())) +
           Bytes(text.begin(), text.end());
}

// Sends the count of a relation's rows as message 0 (one long).
inline Bytes count_blr(std::string_view relation) {
    return Bytes{blr_version5, blr_begin, blr_message,    0,         1,       0, blr_long,    0,
                 blr_send,     0,         blr_assignment, blr_count, blr_rse, 1, blr_relation} +
           name_bytes(relation) + Bytes{0, blr_end, blr_parameter, 0, 0, 0, blr_end, blr_eoc};
}

// Takes message 0 (a long) and sends message 1 (that long plus one), then
// does the same once more with plus two: a request that a start, a send
// and receives drive step by step.
inline Bytes echo_twice_blr() {
    const Bytes messages = {blr_message, 0, 1, 0, blr_long, 0, blr_message, 1, 1, 0, blr_long, 0};
    auto step = [](int32_t plus) {
        return Bytes{blr_receive, 0, blr_send, 1, blr_assignment, blr_add, blr_parameter, 0, 0, 0} + int_literal(plus) +
               Bytes{blr_parameter, 1, 0, 0};
    };
    return Bytes{blr_version5, blr_begin} + messages + step(1) + step(2) + Bytes{blr_end, blr_eoc};
}

// Message 0 in, message 1 out, once: the output is the input plus one.
inline Bytes echo_once_blr() {
    return Bytes{blr_version5,   blr_begin, blr_message,   0, 1, 0, blr_long, 0, blr_message, 1, 1, 0, blr_long, 0,
                 blr_assignment, blr_add,   blr_parameter, 0, 0, 0} +
           int_literal(1) + Bytes{blr_parameter, 1, 0, 0, blr_end, blr_eoc};
}

// Posts the event when the transaction commits.
inline Bytes post_blr(std::string_view event) {
    return Bytes{blr_version5, blr_begin, blr_post} + text_literal(event) + Bytes{blr_end, blr_eoc};
}

// An event block: version 1, then per event its counted name and the
// count seen so far (4 bytes, little-endian).
inline Bytes event_block(const std::vector<std::string>& names, uint32_t count = 0) {
    Bytes block{1};
    for (const std::string& name : names) {
        block = block + name_bytes(name);
        for (int i = 0; i < 4; ++i)
            block.push_back(static_cast<uint8_t>(count >> (8 * i)));
    }
    return block;
}

// The count an event block holds for its first event.
inline uint32_t first_count(const Bytes& block) {
    const size_t at = 2 + block[1];
    return block[at] | block[at + 1] << 8 | block[at + 2] << 16 | static_cast<uint32_t>(block[at + 3]) << 24;
}

// The clusters {item, u16 length, value} of an information reply, up to
// the end item 1.
inline std::vector<std::pair<int, Bytes>> info_clusters(const char* reply, size_t size) {
    std::vector<std::pair<int, Bytes>> found;
    for (size_t at = 0; at + 3 <= size && reply[at] != 1;) {
        const size_t length = static_cast<uint8_t>(reply[at + 1]) | static_cast<uint8_t>(reply[at + 2]) << 8;
        if (at + 3 + length > size)
            break;
        found.emplace_back(static_cast<uint8_t>(reply[at]), Bytes(reply + at + 3, reply + at + 3 + length));
        at += 3 + length;
    }
    return found;
}

inline int32_t little_endian(const Bytes& value) {
    uint32_t number = 0;
    for (size_t i = 0; i < value.size() && i < 4; ++i)
        number |= static_cast<uint32_t>(value[i]) << (8 * i);
    return static_cast<int32_t>(number);
}

class ObjectsTest : public DispatchTest {
protected:
    ObjectsTest() { EXPECT_EQ(api_create("objects.kdb", &db_), 0) << status_text(); }
    ~ObjectsTest() override { end_database(); }

    // Rolls back what the test left and drops the database.
    void end_database() {
        for (qel_tr_handle& transaction : transactions_) {
            if (transaction)
                qel_rollback_transaction(nullptr, &transaction);
        }
        if (db_) {
            EXPECT_EQ(qel_drop_database(status(), &db_), 0) << status_text();
        }
    }

    // A transaction on the database (or another), rolled back at the end
    // when the test leaves it.
    qel_tr_handle& start(qel_db_handle* database = nullptr) {
        transactions_.push_back(0);
        qel_tr_handle& transaction = transactions_.back();
        EXPECT_EQ(qel_start_transaction(status(), &transaction, 1, database ? database : &db_, 0, nullptr), 0)
            << status_text();
        return transaction;
    }

    qel_req_handle compile(const Bytes& blr, qel_db_handle* database = nullptr) {
        qel_req_handle request = 0;
        EXPECT_EQ(qel_compile_request(status(), database ? database : &db_, &request, size16(blr), chars(blr)), 0)
            << status_text();
        return request;
    }

    // Runs a DYN string in a transaction of its own and commits it.
    void ddl(const Bytes& dyn) {
        qel_tr_handle& transaction = start();
        ASSERT_EQ(qel_ddl(status(), &db_, &transaction, static_cast<int16_t>(dyn.size()), chars(dyn)), 0)
            << status_text();
        ASSERT_EQ(qel_commit_transaction(status(), &transaction), 0) << status_text();
    }

    // Runs the BLR once in its own transaction and commits it.
    void run_and_commit(const Bytes& blr, qel_db_handle* database = nullptr) {
        qel_db_handle* on = database ? database : &db_;
        qel_tr_handle& transaction = start(on);
        ASSERT_EQ(qel_transact_request(status(), on, &transaction, size16(blr), chars(blr), 0, nullptr, 0, nullptr), 0)
            << status_text();
        ASSERT_EQ(qel_commit_transaction(status(), &transaction), 0) << status_text();
    }

    // The environment entry that hands the root to a child process.
    std::pair<std::string, std::string> child_root() const { return {"KO_ATTACH_ROOT", path("")}; }

    qel_db_handle db_ = 0;

private:
    std::deque<qel_tr_handle> transactions_;  // references stay valid as it grows
};

}  // namespace Kolvane::test
