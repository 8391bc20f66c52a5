// blob_entries_test.cpp: the blob entries: segments written and read back
// through buffers shorter and longer than them, the end and short-buffer
// codes, handles that end with their blob or its transaction, the null
// array slice, and the DDL and service entries' refusals.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/entry/attach/blob_entries.h"
#include "engine/entry/services/service_entries.h"
#include "engine/entry/ddl/ddl_entry.h"
#include "tests/engine/entry/attach/entries_fixture.h"

using namespace Kolvane;

namespace {

class BlobEntries : public test::EntriesTest {
protected:
    // A closed temporary blob of the segments, in transaction.
    BlobId write_blob(EngineHandle transaction, const std::vector<std::string>& segments) {
        EngineHandle blob = 0;
        BlobId id;
        EXPECT_EQ(ENG_create_blob2(entry_status_, attachment_, transaction, &blob, &id, 0, nullptr), 0);
        for (const std::string& segment : segments)
            EXPECT_EQ(ENG_put_segment(entry_status_, blob, static_cast<uint16_t>(segment.size()),
                                      reinterpret_cast<const uint8_t*>(segment.data())),
                      0);
        EXPECT_EQ(ENG_close_blob(entry_status_, &blob), 0);
        EXPECT_EQ(blob, 0u);
        return id;
    }
    EngineHandle open_blob(EngineHandle transaction, const BlobId& id) {
        EngineHandle blob = 0;
        EXPECT_EQ(ENG_open_blob2(entry_status_, attachment_, transaction, &blob, &id, 0, nullptr), 0);
        return blob;
    }
};

TEST_F(BlobEntries, SegmentsComeBackWithTheEndAndShortBufferCodes) {
    EngineHandle transaction = start_transaction();
    const BlobId id = write_blob(transaction, {"abc", "defghij"});
    EngineHandle blob = open_blob(transaction, id);
    struct Read {
        uint16_t buffer;
        QEL_STATUS code;
        std::string text;
    };
    const Read reads[] = {
        {4, 0, "abc"},             // a whole segment fits
        {4, qel_segment, "defg"},  // the buffer is filled, the rest waits
        {4, 0, "hij"},             // the rest of that segment
        {4, qel_segstr_eof, ""},   // past the last segment
    };
    for (const Read& read : reads) {
        std::vector<uint8_t> buffer(read.buffer);
        uint16_t length = 99;
        EXPECT_EQ(ENG_get_segment(entry_status_, blob, &length, read.buffer, buffer.data()), read.code) << read.text;
        EXPECT_EQ(entry_status_[1], read.code);
        EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + length), read.text);
    }
    EXPECT_EQ(ENG_close_blob(entry_status_, &blob), 0);
    EXPECT_EQ(ENG_commit_transaction(entry_status_, &transaction), 0);
}

TEST_F(BlobEntries, BlobHandlesEndWithTheBlobAndWithItsTransaction) {
    EngineHandle transaction = start_transaction();
    const BlobId id = write_blob(transaction, {"x"});
    EngineHandle cancelled = open_blob(transaction, id);
    const EngineHandle old = cancelled;
    ASSERT_EQ(ENG_cancel_blob(entry_status_, &cancelled), 0);
    EXPECT_EQ(cancelled, 0u);
    uint8_t byte = 0;
    uint16_t length = 0;
    EXPECT_EQ(ENG_get_segment(entry_status_, old, &length, 1, &byte), qel_bad_segstr_handle);
    EngineHandle none = 0;
    EXPECT_EQ(ENG_cancel_blob(entry_status_, &none), 0);

    // An open blob still open at the commit: its handle goes with it.
    EngineHandle left_open = open_blob(transaction, id);
    ASSERT_EQ(ENG_commit_transaction(entry_status_, &transaction), 0);
    EXPECT_EQ(ENG_get_segment(entry_status_, left_open, &length, 1, &byte), qel_bad_segstr_handle);
    EXPECT_EQ(ENG_close_blob(entry_status_, &left_open), qel_bad_segstr_handle);
}

TEST_F(BlobEntries, OpenAndCreateRefuseTakenVariablesAndForeignTransactions) {
    EngineHandle transaction = start_transaction();
    EngineHandle taken = 5;
    BlobId id;
    EXPECT_EQ(ENG_create_blob2(entry_status_, attachment_, transaction, &taken, &id, 0, nullptr),
              qel_bad_segstr_handle);
    EngineHandle blob = 0;
    EXPECT_EQ(ENG_create_blob2(entry_status_, other_, transaction, &blob, &id, 0, nullptr), qel_segstr_wrong_db);
    EXPECT_EQ(blob, 0u);
    EXPECT_EQ(ENG_commit_transaction(entry_status_, &transaction), 0);
}

TEST_F(BlobEntries, ANullArrayReadsAsZeros) {
    EngineHandle transaction = start_transaction();
    std::vector<uint8_t> slice(16, 0xee);
    uint32_t returned = 99;
    const BlobId null_id;
    const uint8_t sdl[] = {1};
    ASSERT_EQ(ENG_get_slice(entry_status_, attachment_, transaction, &null_id, sizeof(sdl), sdl, 0, nullptr,
                            static_cast<uint32_t>(slice.size()), slice.data(), &returned),
              0);
    EXPECT_EQ(returned, 0u);
    EXPECT_EQ(slice, std::vector<uint8_t>(16, 0));
    EXPECT_EQ(ENG_commit_transaction(entry_status_, &transaction), 0);
}

TEST_F(BlobEntries, DdlAndServicesAnswerWhatTheyCan) {
    EngineHandle transaction = start_transaction();
    const uint8_t dyn[] = {1, 255};
    EXPECT_EQ(ENG_ddl(entry_status_, other_, transaction, sizeof(dyn), dyn), qel_segstr_wrong_db);
    // The end byte where a verb should stand: the executor refuses the string.
    EXPECT_EQ(ENG_ddl(entry_status_, attachment_, transaction, sizeof(dyn), dyn), qel_no_meta_update);
    EngineHandle service = 0;
    // The manager wants a user for every service but "anonymous".
    EXPECT_EQ(ENG_service_attach(entry_status_, 0, "service_mgr", &service, 0, nullptr), qel_service_att_err);
    EXPECT_EQ(entry_status_[3], qel_svcnouser);
    EXPECT_EQ(service, 0u);
    EngineHandle taken = 3;
    EXPECT_EQ(ENG_service_attach(entry_status_, 0, "service_mgr", &taken, 0, nullptr), qel_bad_svc_handle);
    EXPECT_EQ(ENG_service_detach(entry_status_, &taken), qel_bad_svc_handle);
    EXPECT_EQ(ENG_service_start(nullptr, &taken, nullptr, 0, nullptr), qel_bad_svc_handle);
    EXPECT_EQ(ENG_commit_transaction(entry_status_, &transaction), 0);
}

}  // namespace
