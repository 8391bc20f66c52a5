// blob_summary_test.cpp: the summary of a blob from its information: its
// three numbers, the ones the caller does not want skipped, and a failed
// information call.
#include "dispatch/api/blob_summary.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/dispatch/api/objects_fixture.h"

namespace Kolvane {
namespace {

// Writes real blobs through the client calls and compares the three numbers of vtd__blob_summary
// with the segments put in. The helper closes the blob after writing and opens it again by its id,
// so a test gets a readable handle that it must close itself, inside a transaction it started
// first. All calls share the fixture's database handle and status vector. The summary call answers
// 1 when it worked and 0 when it failed.
class BlobSummary : public test::ObjectsTest {
protected:
    // An open blob of the segments, read from the start.
    qel_blob_handle open_blob_of(qel_tr_handle* transaction, const std::vector<std::string>& segments) {
        qel_blob_handle blob = 0;
        QEL_QUAD id{};
        EXPECT_EQ(qel_create_blob2(status(), &db_, transaction, &blob, &id, 0, nullptr), 0) << status_text();
        for (const std::string& segment : segments)
            EXPECT_EQ(qel_put_segment(status(), &blob, static_cast<uint16_t>(segment.size()), segment.data()), 0)
                << status_text();
        EXPECT_EQ(qel_close_blob(status(), &blob), 0) << status_text();
        EXPECT_EQ(qel_open_blob2(status(), &db_, transaction, &blob, &id, 0, nullptr), 0) << status_text();
        return blob;
    }
};

TEST_F(BlobSummary, GivesTheSizesAndSkipsTheOnesNotAskedFor) {
    qel_tr_handle& transaction = start();
    qel_blob_handle blob = open_blob_of(&transaction, {std::string(10, 'a'), std::string(300, 'b'), "ccccc"});
    QEL_LONG total = -1, segments = -1, largest = -1;
    EXPECT_EQ(vtd__blob_summary(&blob, &total, &segments, &largest), 1);
    // 10 + 300 + 5 bytes. The longest segment is the middle one, so taking the first or last
    // length as the largest would fail.
    EXPECT_EQ(total, 315);
    EXPECT_EQ(segments, 3);
    EXPECT_EQ(largest, 300);

    struct Case {
        bool total, segments, largest;
    };
    for (const Case c :
         {Case{false, true, true}, Case{true, false, true}, Case{true, true, false}, Case{false, false, false}}) {
        // No real summary gives -1, so a variable still holding it was not written to.
        total = segments = largest = -1;
        EXPECT_EQ(vtd__blob_summary(&blob, c.total ? &total : nullptr, c.segments ? &segments : nullptr,
                                    c.largest ? &largest : nullptr),
                  1);
        EXPECT_EQ(total, c.total ? 315 : -1);
        EXPECT_EQ(segments, c.segments ? 3 : -1);
        EXPECT_EQ(largest, c.largest ? 300 : -1);
    }
    EXPECT_EQ(qel_close_blob(status(), &blob), 0) << status_text();

    // An empty blob.
    blob = open_blob_of(&transaction, {});
    // The last case above left -1 in the variables, so the zeros come from this call.
    EXPECT_EQ(vtd__blob_summary(&blob, &total, &segments, &largest), 1);
    EXPECT_EQ(total, 0);
    EXPECT_EQ(segments, 0);
    EXPECT_EQ(qel_close_blob(status(), &blob), 0) << status_text();
}

TEST_F(BlobSummary, AFailedInformationCallGivesNothing) {
    // A closed blob's handle, and no handle at all.
    qel_tr_handle& transaction = start();
    qel_blob_handle blob = open_blob_of(&transaction, {"x"});
    // Copied first, because the close takes the variable's address and may change it.
    const qel_blob_handle closed = blob;
    EXPECT_EQ(qel_close_blob(status(), &blob), 0) << status_text();
    for (qel_blob_handle value : {closed, qel_blob_handle{0}}) {
        QEL_LONG total = -1;
        EXPECT_EQ(vtd__blob_summary(&value, &total, nullptr, nullptr), 0);
        EXPECT_EQ(total, -1);
    }
}

}  // namespace
}  // namespace Kolvane
