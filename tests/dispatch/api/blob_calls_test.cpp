// blob_calls_test.cpp: blobs through their handles: segments written and
// read back in pieces smaller than a segment, never past the caller's
// buffer; seek and information; the ends of blob handles; and the choice
// between the entries with and without a parameter block.
#include "dispatch/api/blob_calls.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "common/config/modules.h"
#include "dispatch/api/object_handles.h"
#include "engine/requests/external/builtin_functions.h"
#include "tests/dispatch/api/objects_fixture.h"
#include "tests/support/status_codes.h"

namespace Kolvane {
namespace {

using test::Bytes;

class BlobCalls : public test::ObjectsTest {
protected:
    // A closed blob of the segments, made in transaction; its id.
    QEL_QUAD write_blob(qel_tr_handle* transaction, const std::vector<std::string>& segments,
                        const Bytes& bpb = Bytes{}) {
        qel_blob_handle blob = 0;
        QEL_QUAD id{};
        EXPECT_EQ(qel_create_blob2(status(), &db_, transaction, &blob, &id, test::size16(bpb), bpb.data()), 0)
            << status_text();
        for (const std::string& segment : segments)
            EXPECT_EQ(qel_put_segment(status(), &blob, static_cast<uint16_t>(segment.size()), segment.data()), 0)
                << status_text();
        EXPECT_EQ(qel_close_blob(status(), &blob), 0) << status_text();
        EXPECT_EQ(blob, 0u);
        return id;
    }

    // Information items 4 to 7 of the blob: segments, longest segment,
    // total length, type.
    std::vector<int32_t> info(qel_blob_handle* blob) {
        const char items[] = {4, 5, 6, 7, 1};
        char reply[64] = {};
        EXPECT_EQ(qel_blob_info(status(), blob, sizeof items, items, sizeof reply, reply), 0) << status_text();
        std::vector<int32_t> values;
        for (const auto& [item, value] : test::info_clusters(reply, sizeof reply))
            values.push_back(test::little_endian(value));
        return values;
    }
};

using Call = std::function<QEL_LONG(QEL_STATUS*)>;

TEST_F(BlobCalls, SegmentsComeBackInPiecesAndNeverPastTheCallersBuffer) {
    qel_tr_handle& transaction = start();
    // Created without a parameter block and opened without one: the
    // engine serves both through its entries that take a block.
    qel_blob_handle blob = 0;
    QEL_QUAD id{};
    ASSERT_EQ(qel_create_blob(status(), &db_, &transaction, &blob, &id), 0) << status_text();
    EXPECT_NE(id.quad_low, 0u);
    for (const std::string segment : {"abcdefgh", "ij", "klmnopq"})
        ASSERT_EQ(qel_put_segment(status(), &blob, static_cast<uint16_t>(segment.size()), segment.data()), 0);
    ASSERT_EQ(qel_close_blob(status(), &blob), 0) << status_text();

    ASSERT_EQ(qel_open_blob(status(), &db_, &transaction, &blob, &id), 0) << status_text();
    EXPECT_EQ(info(&blob), (std::vector<int32_t>{3, 8, 17, 0}));
    struct Read {
        uint16_t room;
        QEL_STATUS code;
        const char* text;
    };
    const Read reads[] = {
        {3, qel_segment, "abc"}, {3, qel_segment, "def"}, {3, 0, "gh"},   {3, 0, "ij"},
        {3, qel_segment, "klm"}, {0, qel_segment, ""},    {9, 0, "nopq"}, {3, qel_segstr_eof, ""},
    };
    for (const Read& read : reads) {
        char buffer[16];
        std::memset(buffer, '#', sizeof buffer);
        uint16_t length = 99;
        EXPECT_EQ(qel_get_segment(status(), &blob, &length, read.room, buffer), read.code) << read.text;
        EXPECT_EQ(status()[1], read.code) << read.text;
        EXPECT_EQ(std::string(buffer, length), read.text);
        // Not a byte past the room the caller gave.
        EXPECT_EQ(std::string(buffer + read.room, sizeof buffer - read.room),
                  std::string(sizeof buffer - read.room, '#'))
            << read.text;
    }
    ASSERT_EQ(qel_close_blob(status(), &blob), 0) << status_text();
}

TEST_F(BlobCalls, SeekMovesTheReadPositionOfAStreamBlob) {
    qel_tr_handle& transaction = start();
    const Bytes stream = {qel_bpb_version1, qel_bpb_type, 1, 1};
    QEL_QUAD id = write_blob(&transaction, {"01234", "56789"}, stream);
    qel_blob_handle blob = 0;
    ASSERT_EQ(qel_open_blob2(status(), &db_, &transaction, &blob, &id, test::size16(stream), stream.data()), 0)
        << status_text();
    EXPECT_EQ(info(&blob), (std::vector<int32_t>{2, 5, 10, 1}));
    struct Seek {
        int16_t mode;
        QEL_LONG offset;
        QEL_LONG position;
        const char* next;
    };
    for (const Seek seek : {Seek{0, 4, 4, "456"}, Seek{2, -2, 8, "89"}, Seek{1, -7, 3, "345"}}) {
        QEL_LONG position = -1;
        ASSERT_EQ(qel_seek_blob(status(), &blob, seek.mode, seek.offset, &position), 0) << status_text();
        EXPECT_EQ(position, seek.position);
        char buffer[3];
        uint16_t length = 0;
        const QEL_LONG code = qel_get_segment(status(), &blob, &length, sizeof buffer, buffer);
        EXPECT_TRUE(code == 0 || code == qel_segment) << code;
        EXPECT_EQ(std::string(buffer, length), seek.next);
    }
    ASSERT_EQ(qel_close_blob(status(), &blob), 0) << status_text();
}

TEST_F(BlobCalls, HandlesAreCheckedAndEndOnlyWhenTheirBlobEnds) {
    qel_db_handle other = 0;
    ASSERT_EQ(api_create("other.kdb", &other), 0) << status_text();
    qel_tr_handle& on_other = start(&other);
    qel_tr_handle& transaction = start();
    QEL_QUAD id = write_blob(&transaction, {"x"});
    const uint32_t handles = DISP_handle_count();

    // Cancel of nothing succeeds and touches nothing.
    qel_blob_handle none = 0;
    EXPECT_EQ(qel_cancel_blob(status(), &none), 0);
    EXPECT_EQ(qel_cancel_blob(nullptr, &none), 0);
    EXPECT_EQ(DISP_handle_count(), handles);

    // A cancelled blob's handle goes with it, and its value is refused.
    qel_blob_handle blob = 0;
    ASSERT_EQ(qel_create_blob(status(), &db_, &transaction, &blob, &id), 0) << status_text();
    EXPECT_EQ(DISP_handle_count(), handles + 1);
    const qel_blob_handle old = blob;
    ASSERT_EQ(qel_cancel_blob(status(), &blob), 0) << status_text();
    EXPECT_EQ(blob, 0u);
    EXPECT_EQ(DISP_handle_count(), handles);

    char byte = 0;
    uint16_t length = 0;
    QEL_LONG position = 0;
    char reply[8];
    const char items[] = {4};
    const QEL_QUAD kept = id;
    struct Case {
        const char* what;
        Call call;
        QEL_STATUS code;
    };
    const Case cases[] = {
        {"get",
         [&](QEL_STATUS* s) {
             qel_blob_handle b = old;
             return qel_get_segment(s, &b, &length, 1, &byte);
         },
         qel_bad_segstr_handle},
        {"put",
         [&](QEL_STATUS* s) {
             qel_blob_handle b = old;
             return qel_put_segment(s, &b, 1, &byte);
         },
         qel_bad_segstr_handle},
        {"seek",
         [&](QEL_STATUS* s) {
             qel_blob_handle b = old;
             return qel_seek_blob(s, &b, 0, 0, &position);
         },
         qel_bad_segstr_handle},
        {"info",
         [&](QEL_STATUS* s) {
             qel_blob_handle b = old;
             return qel_blob_info(s, &b, sizeof items, items, sizeof reply, reply);
         },
         qel_bad_segstr_handle},
        {"close",
         [&](QEL_STATUS* s) {
             qel_blob_handle b = old;
             return qel_close_blob(s, &b);
         },
         qel_bad_segstr_handle},
        {"cancel",
         [&](QEL_STATUS* s) {
             qel_blob_handle b = old;
             return qel_cancel_blob(s, &b);
         },
         qel_bad_segstr_handle},
        {"get without a variable", [&](QEL_STATUS* s) { return qel_get_segment(s, nullptr, &length, 1, &byte); },
         qel_bad_segstr_handle},
        // Open and create: the blob variable first, then the database,
        // then the transaction's member on that database.
        {"open into a variable in use, on a bad database",
         [&](QEL_STATUS* s) {
             qel_blob_handle taken = old;
             qel_db_handle bad = 0;
             QEL_QUAD at = kept;
             return qel_open_blob(s, &bad, &transaction, &taken, &at);
         },
         qel_bad_segstr_handle},
        {"create on a transaction handle",
         [&](QEL_STATUS* s) {
             qel_blob_handle made = 0;
             qel_db_handle wrong = transaction;
             QEL_QUAD at{};
             return qel_create_blob(s, &wrong, &transaction, &made, &at);
         },
         qel_bad_db_handle},
        {"open in a transaction of another database",
         [&](QEL_STATUS* s) {
             qel_blob_handle made = 0;
             QEL_QUAD at = kept;
             return qel_open_blob(s, &db_, &on_other, &made, &at);
         },
         qel_bad_trans_handle},
        {"create2 without a transaction",
         [&](QEL_STATUS* s) {
             qel_blob_handle made = 0;
             QEL_QUAD at{};
             return qel_create_blob2(s, &db_, nullptr, &made, &at, 0, nullptr);
         },
         qel_bad_trans_handle},
    };
    for (const Case& c : cases) {
        QEL_STATUS vector[QEL_STATUS_LENGTH] = {};
        EXPECT_EQ(c.call(vector), c.code) << c.what;
        EXPECT_EQ(test::status_codes(vector), std::vector<QEL_STATUS>{c.code}) << c.what;
        EXPECT_EQ(c.call(nullptr), c.code) << c.what;
    }
    EXPECT_EQ(DISP_handle_count(), handles);
    EXPECT_EQ(qel_rollback_transaction(status(), &on_other), 0);
    EXPECT_EQ(qel_detach_database(status(), &other), 0) << status_text();
}

TEST_F(BlobCalls, BlobHandlesEndWithTheirDatabase) {
    qel_db_handle other = 0;
    ASSERT_EQ(api_create("other.kdb", &other), 0) << status_text();
    const uint32_t before = DISP_handle_count();
    qel_tr_handle& transaction = start(&other);
    qel_blob_handle blobs[3] = {};
    for (qel_blob_handle& blob : blobs) {
        QEL_QUAD id{};
        ASSERT_EQ(qel_create_blob(status(), &other, &transaction, &blob, &id), 0) << status_text();
    }
    ASSERT_EQ(qel_close_blob(status(), &blobs[1]), 0) << status_text();
    // The commit ends the engine's blobs; their handles stay until the
    // database ends.
    ASSERT_EQ(qel_commit_transaction(status(), &transaction), 0) << status_text();
    char byte = 'x';
    EXPECT_EQ(qel_put_segment(status(), &blobs[0], 1, &byte), qel_bad_segstr_handle);
    EXPECT_EQ(DISP_handle_count(), before + 2);
    ASSERT_EQ(qel_detach_database(status(), &other), 0) << status_text();
    EXPECT_EQ(DISP_handle_count(), before - 1);
    EXPECT_EQ(qel_close_blob(status(), &blobs[0]), qel_bad_segstr_handle);
    EXPECT_EQ(qel_close_blob(status(), &blobs[2]), qel_bad_segstr_handle);
}

// ---- an implementation without the entries that take a block ----

// Image "VTD_C" has open and create with a parameter block (answering its
// script) and without; "VTD_D" only without.  Both close and cancel as
// scripted.  Each call is logged.
struct BlobImage {
    std::vector<std::string> calls;
    QEL_STATUS with_block_code = 0;
    QEL_STATUS close_code = 0;
    QEL_STATUS close_vector_code = 0;  // set into the vector, answer 0
};

BlobImage& image() {
    static BlobImage log;
    return log;
}

QEL_STATUS answer(QEL_STATUS* status, QEL_STATUS code) {
    status[0] = STATUS_ARG_CODE;
    status[1] = code;
    status[2] = STATUS_ARG_END;
    return code;
}

QEL_STATUS create2(QEL_STATUS* status, uint32_t, uint32_t, uint32_t* blob, BlobId*, uint16_t length, const uint8_t*) {
    image().calls.push_back("C create2 " + std::to_string(length));
    if (!image().with_block_code)
        *blob = 500;
    return answer(status, image().with_block_code);
}
QEL_STATUS open2(QEL_STATUS* status, uint32_t, uint32_t, uint32_t* blob, const BlobId*, uint16_t length,
                 const uint8_t*) {
    image().calls.push_back("C open2 " + std::to_string(length));
    if (!image().with_block_code)
        *blob = 501;
    return answer(status, image().with_block_code);
}
template <int N>
QEL_STATUS create(QEL_STATUS* status, uint32_t database, uint32_t transaction, uint32_t* blob, BlobId*) {
    image().calls.push_back(std::string(N == 4 ? "C" : "D") + " create " + std::to_string(database) + " " +
                            std::to_string(transaction));
    *blob = 600;
    return answer(status, 0);
}
template <int N>
QEL_STATUS open(QEL_STATUS* status, uint32_t, uint32_t, uint32_t* blob, const BlobId*) {
    image().calls.push_back(std::string(N == 4 ? "C" : "D") + " open");
    *blob = 601;
    return answer(status, 0);
}
QEL_STATUS close(QEL_STATUS* status, uint32_t* blob) {
    image().calls.push_back("close " + std::to_string(*blob));
    if (image().close_vector_code) {
        answer(status, image().close_vector_code);
        return 0;
    }
    if (!image().close_code)
        *blob = 0;
    return answer(status, image().close_code);
}

void* blob_lookup(const char* module, const char* entry) {
    const std::string name = module ? module : "";
    const std::string slot = entry ? entry : "";
    if (name == "VTD_C" && slot == "vtd_create_blob2")
        return reinterpret_cast<void*>(&create2);
    if (name == "VTD_C" && slot == "vtd_open_blob2")
        return reinterpret_cast<void*>(&open2);
    if (name == "VTD_C" && slot == "vtd_create_blob")
        return reinterpret_cast<void*>(&create<4>);
    if (name == "VTD_C" && slot == "vtd_open_blob")
        return reinterpret_cast<void*>(&open<4>);
    if (name == "VTD_D" && slot == "vtd_create_blob")
        return reinterpret_cast<void*>(&create<5>);
    if (name == "VTD_D" && slot == "vtd_open_blob")
        return reinterpret_cast<void*>(&open<5>);
    if ((name == "VTD_C" || name == "VTD_D") && (slot == "vtd_close_blob" || slot == "vtd_cancel_blob"))
        return reinterpret_cast<void*>(&close);
    return UDF_builtin_entry(module, entry);
}

// A database and a transaction of image n, made in the handle table as
// the image's attach and start would make them.
class BlobImages : public test::DispatchTest {
protected:
    BlobImages() {
        image() = BlobImage{};
        MODL_set_builtin_lookup(&blob_lookup);
        for (uint16_t n : {uint16_t{4}, uint16_t{5}}) {
            const uint32_t database = DISP_new_handle(n, DispatchKind::database);
            const uint32_t transaction = DISP_new_handle(n, DispatchKind::transaction);
            DISP_handle(database, DispatchKind::database)->implementation_handle = 70 + n;
            DISP_handle(transaction, DispatchKind::transaction)->implementation_handle = 80 + n;
            DISP_handle(transaction, DispatchKind::transaction)->parent = database;
            databases_[n - 4] = database;
            transactions_[n - 4] = transaction;
        }
    }
    ~BlobImages() override {
        for (int i = 0; i < 2; ++i) {
            DispatchHandle* database = DISP_handle(databases_[i], DispatchKind::database);
            while (database && database->blobs) {
                const uint32_t blob = database->blobs;
                database->blobs = DISP_handle(blob, DispatchKind::blob)->next;
                DISP_free_handle(blob);
            }
            DISP_free_handle(databases_[i]);
            DISP_free_handle(transactions_[i]);
        }
        image() = BlobImage{};
    }

    qel_db_handle databases_[2] = {};
    qel_tr_handle transactions_[2] = {};
};

TEST_F(BlobImages, ThePlainEntryServesOnlyWhenTheBlockAsksForNoConversion) {
    const Bytes text_to_text = {qel_bpb_version1, qel_bpb_source_type, 1, 1, qel_bpb_target_type, 1, 1};
    const Bytes two_to_one = {qel_bpb_version1, qel_bpb_source_type, 1, 2, qel_bpb_target_type, 1, 1};
    const Bytes target_only = {qel_bpb_version1, qel_bpb_target_type, 1, 1};
    enum class Form { create, create2, open, open2 };
    struct Case {
        const char* what;
        int image;  // 0: VTD_C, 1: VTD_D
        Form form;
        Bytes bpb;
        QEL_STATUS with_block_code;
        QEL_STATUS code;
        std::vector<std::string> calls;
    };
    const Case cases[] = {
        {"with a block, the entry that takes it", 0, Form::create2, text_to_text, 0, 0, {"C create2 7"}},
        {"create without a block, the same entry", 0, Form::create, {}, 0, 0, {"C create2 0"}},
        {"its unavailable gives way to the plain one", 0, Form::open2, {}, qel_unavailable, 0, {"C open2 0", "C open"}},
        {"any other answer is final", 0, Form::create2, {}, qel_bad_segstr_id, qel_bad_segstr_id, {"C create2 0"}},
        {"no such entry: the plain one, same sub-types", 1, Form::create2, text_to_text, 0, 0, {"D create 75 85"}},
        {"no such entry: open without a block", 1, Form::open, {}, 0, 0, {"D open"}},
        {"a conversion the plain entry cannot make", 1, Form::create2, two_to_one, 0, qel_unavailable, {}},
        {"a target alone is a conversion too", 1, Form::open2, target_only, 0, qel_unavailable, {}},
    };
    for (const Case& c : cases) {
        image().calls.clear();
        image().with_block_code = c.with_block_code;
        qel_blob_handle blob = 0;
        QEL_QUAD id{};
        qel_db_handle* database = &databases_[c.image];
        qel_tr_handle* transaction = &transactions_[c.image];
        QEL_LONG code = 0;
        switch (c.form) {
        case Form::create:
            code = qel_create_blob(status(), database, transaction, &blob, &id);
            break;
        case Form::create2:
            code = qel_create_blob2(status(), database, transaction, &blob, &id, test::size16(c.bpb), c.bpb.data());
            break;
        case Form::open:
            code = qel_open_blob(status(), database, transaction, &blob, &id);
            break;
        case Form::open2:
            code = qel_open_blob2(status(), database, transaction, &blob, &id, test::size16(c.bpb), c.bpb.data());
            break;
        }
        EXPECT_EQ(code, c.code) << c.what;
        EXPECT_EQ(test::status_codes(status()), std::vector<QEL_STATUS>{c.code}) << c.what;
        EXPECT_EQ(image().calls, c.calls) << c.what;
        EXPECT_EQ(blob != 0, c.code == 0) << c.what;
        if (blob) {
            EXPECT_EQ(qel_close_blob(status(), &blob), 0) << c.what;
        }
    }
}

TEST_F(BlobImages, ARefusedCloseKeepsTheHandle) {
    qel_blob_handle blob = 0;
    QEL_QUAD id{};
    ASSERT_EQ(qel_open_blob(status(), &databases_[1], &transactions_[1], &blob, &id), 0) << status_text();
    const qel_blob_handle value = blob;
    struct Attempt {
        QEL_STATUS answer;
        QEL_STATUS in_vector;
        QEL_STATUS code;
    };
    // Refused by the answer, then by the vector alone (the answer 0), then
    // done.
    for (const Attempt a : {Attempt{qel_bad_segstr_handle, 0, qel_bad_segstr_handle},
                            Attempt{0, qel_io_error, qel_io_error}, Attempt{0, 0, 0}}) {
        image().close_code = a.answer;
        image().close_vector_code = a.in_vector;
        EXPECT_EQ(qel_close_blob(status(), &blob), a.code);
        EXPECT_EQ(blob, a.code ? value : 0u);
        EXPECT_EQ(DISP_handle(value, DispatchKind::blob) != nullptr, a.code != 0);
    }
    EXPECT_EQ(DISP_handle(databases_[1], DispatchKind::database)->blobs, 0u);
}

}  // namespace
}  // namespace Kolvane
