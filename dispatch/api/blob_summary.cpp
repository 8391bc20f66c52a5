// blob_summary.cpp: vtd__blob_summary over the blob information call.
#include "dispatch/api/blob_summary.h"

#include <cstddef>
#include <cstdint>

namespace {

// Blob information items.
constexpr uint8_t kInfoEnd = 1;
constexpr uint8_t kInfoSegmentCount = 4;
constexpr uint8_t kInfoMaxSegment = 5;
constexpr uint8_t kInfoTotalLength = 6;
constexpr char kItems[] = {kInfoMaxSegment, kInfoSegmentCount, kInfoTotalLength};
constexpr uint16_t kReplyLength = 64;
constexpr size_t kClusterHeader = 3;

// A caller that doesn't want one of the numbers passes null for it.
void store(QEL_LONG* out, QEL_LONG value) {
    if (out)
        *out = value;
}

}  // namespace

// The numbers are stored as their clusters are read, so a call that returns 0 may already have
// written some of them. An item absent from the reply leaves its variable as it was.
int vtd__blob_summary(qel_blob_handle* blob, QEL_LONG* total_length, QEL_LONG* segments, QEL_LONG* largest_segment) {
    QEL_STATUS status[QEL_STATUS_LENGTH] = {};
    unsigned char reply[kReplyLength] = {};
    if (vtd__blob_info(status, blob, sizeof kItems, kItems, sizeof reply, reinterpret_cast<char*>(reply))) {
        vtd__show_status(status);
        return 0;
    }
    for (size_t at = 0; at < sizeof reply;) {
        const uint8_t item = reply[at];
        if (item == kInfoEnd)
            return 1;
        // The subtraction can't wrap, because the loop holds at below the reply size. At 62 only 2
        // bytes remain, too few for a header.
        if (sizeof reply - at < kClusterHeader)
            return 0;
        const size_t length = vtd__little_endian_int(reply + at + 1, 2);
        at += kClusterHeader;
        // For the bytes 5, 2, 0, 80, 0 at position 0, length is 2, at moves to 3 and then 5, and
        // largest_segment gets 80.
        if (length > sizeof reply - at)
            return 0;
        const auto value = static_cast<QEL_LONG>(vtd__little_endian_int(reply + at, static_cast<int>(length)));
        at += length;
        switch (item) {
        case kInfoTotalLength:
            store(total_length, value);
            break;
        case kInfoSegmentCount:
            store(segments, value);
            break;
        case kInfoMaxSegment:
            store(largest_segment, value);
            break;
        default:
            return 0;
        }
    }
    return 0;
}
