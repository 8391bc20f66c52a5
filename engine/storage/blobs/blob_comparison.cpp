// blob_comparison.cpp: comparing blobs as byte streams.

#include "engine/storage/blobs/blob_comparison.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "common/memory/scope_guard.h"
#include "engine/data/values/conversions.h"
#include "engine/data/values/text_bytes.h"
#include "engine/storage/blobs/blob.h"
#include "engine/storage/cache/page_buffer.h"

namespace Kolvane {

namespace {

// Upper limit of one refill in ByteSource, and the smallest buffer CONV_compare_blobs uses when
// the other value is neither a blob nor text.
constexpr uint16_t kComparePiece = 1024;
constexpr uint8_t kBlank = ' ';

// Bytes of a blob or of a text, a piece at a time.
class ByteSource {
public:
    ByteSource(EngineContext* context, BlobHandle* blob) : context_(context), blob_(blob) {}
    ByteSource(const uint8_t* bytes, size_t length) : text_(bytes), text_left_(length) {}

    // The bytes not yet taken (empty at the end), refilled as needed.
    size_t available() {
        if (at_ < length_)
            return length_ - at_;
        // Reached only when the current piece is used up, so bytes() must be read again after each
        // refill; the old pointer no longer marks the next byte.
        at_ = length_ = 0;
        if (blob_) {
            // An empty segment gives 0 bytes without ending the blob, so reading goes on until
            // data arrives or BLOBF_EOF is set. Stopping at the first 0 would cut the blob short
            // there.
            while (!length_ && !(blob_->flags & BLOBF_EOF))
                length_ = BLOB_get_segment(context_, blob_, piece_, kComparePiece);
            current_ = piece_;
        } else {
            length_ = std::min<size_t>(text_left_, kComparePiece);
            // Text is not copied: current_ points into the caller's bytes, which must outlive the
            // source.
            current_ = text_;
            text_ += length_;
            text_left_ -= length_;
        }
        return length_;
    }
    const uint8_t* bytes() const { return current_ + at_; }
    // count must not exceed what available() last returned, or at_ would pass length_.
    void take(size_t count) { at_ += count; }

private:
    EngineContext* context_ = nullptr;
    BlobHandle* blob_ = nullptr;
    const uint8_t* text_ = nullptr;
    size_t text_left_ = 0;
    uint8_t piece_[kComparePiece];
    const uint8_t* current_ = nullptr;
    size_t length_ = 0;
    size_t at_ = 0;
};

// The rest of source against pad bytes: 0 when all of it is pad.
int against_pad(ByteSource& source, uint8_t pad) {
    // A return of 0 from available() means the source has ended, and it ends the loop.
    for (size_t here; (here = source.available());) {
        for (size_t i = 0; i < here; ++i)
            if (source.bytes()[i] != pad)
                return source.bytes()[i] < pad ? -1 : 1;
        source.take(here);
    }
    return 0;
}

// Segment boundaries have no influence: with 1024 bytes ready in a and 10 in b, 10 are compared
// and taken, then b refills while a still holds 1014.
int compare_streams(ByteSource& a, ByteSource& b, uint8_t pad) {
    for (;;) {
        const size_t in_a = a.available();
        const size_t in_b = b.available();
        // against_pad judges b against the padding, so its sign is turned round to speak for a.
        // With blank padding, "AB" against "AB" plus a tab (9 < 32) gives -1, returned as 1: a is
        // greater. If both have ended the result is 0.
        if (!in_a)
            return -against_pad(b, pad);
        if (!in_b)
            return against_pad(a, pad);
        const size_t common = std::min(in_a, in_b);
        const int difference = std::memcmp(a.bytes(), b.bytes(), common);
        if (difference)
            return difference < 0 ? -1 : 1;
        a.take(common);
        b.take(common);
    }
}

bool is_text_blob(const BlobHandle* blob) { return blob->sub_type == 1; }

// Whether bytes can decide between texts of the two character sets.
bool bytes_decide(uint16_t first, uint16_t second) {
    // Two different character sets pass only if at least one of them is CS_NONE or CS_ASCII.
    return first == second || first == CS_NONE || second == CS_NONE || first == CS_ASCII || second == CS_ASCII;
}

// Holds a blob open for one scope: the destructor closes it on every way out, early returns and
// exceptions included. Copying is deleted so that a handle is closed only once.
struct OpenBlob {
    EngineContext* context;
    BlobHandle* blob;
    OpenBlob(EngineContext* c, const ValueDescriptor& value) : context(c) {
        BlobId id;
        std::memcpy(&id, value.address, sizeof id);
        blob = BLOB_open(context, context->transaction, id);
    }
    OpenBlob(const OpenBlob&) = delete;
    OpenBlob& operator=(const OpenBlob&) = delete;
    ~OpenBlob() { BLOB_close(context, blob); }
};

}  // namespace

// The result is the sign of blob against other, so blob must be the DT_BLOB side. The 0 returned
// after CONV_post stands for an error, not for equality.
int CONV_compare_blobs(const ValueDescriptor& blob, const ValueDescriptor& other, const ConversionErrors& errors) {
    EngineContext* context = ENG_current_context();
    if (blob.dtype != DT_BLOB || other.dtype == DT_ARRAY || !context) {
        CONV_post(errors, qel_wish_list, {STATUS_ARG_CODE, qel_datnotsup});
        return 0;
    }
    if (other.dtype == DT_BLOB) {
        BlobId a, b;
        std::memcpy(&a, blob.address, sizeof a);
        std::memcpy(&b, other.address, sizeof b);
        // The same id names the same data, so nothing is opened; two null ids are equal here too.
        if (a == b)
            return 0;
        OpenBlob first(context, blob);
        OpenBlob second(context, other);
        const bool texts = is_text_blob(first.blob) && is_text_blob(second.blob);
        if (texts && !bytes_decide(CONV_resolve_charset(static_cast<uint8_t>(blob.scale), errors),
                                   CONV_resolve_charset(static_cast<uint8_t>(other.scale), errors))) {
            CONV_post(errors, qel_wish_list, {STATUS_ARG_CODE, qel_datnotsup});
            return 0;
        }
        ByteSource from_a(context, first.blob);
        ByteSource from_b(context, second.blob);
        // Blank padding makes the texts "AB" and "AB  " equal; if either blob is not text,
        // trailing zero bytes are ignored instead.
        return compare_streams(from_a, from_b, texts ? kBlank : 0);
    }
    OpenBlob first(context, blob);
    if (CONV_is_text_type(other.dtype)) {
        int16_t text_type = 0;
        const uint8_t* address = nullptr;
        uint8_t scratch[8];
        const size_t length = CONV_get_text(other, &text_type, &address, scratch, sizeof scratch, errors);
        if (is_text_blob(first.blob) &&
            !bytes_decide(CONV_resolve_charset(static_cast<uint8_t>(blob.scale), errors),
                          CONV_resolve_charset(CONV_text_type_charset(text_type), errors))) {
            CONV_post(errors, qel_wish_list, {STATUS_ARG_CODE, qel_datnotsup});
            return 0;
        }
        ByteSource from_blob(context, first.blob);
        ByteSource from_text(address, length);
        // Against a text value the padding is blank whatever the blob's sub-type.
        return compare_streams(from_blob, from_text, kBlank);
    }
    // Any other value: the blob's bytes read as CHAR and compared with it.
    std::vector<uint8_t> bytes(std::max<size_t>(kComparePiece, size_t{other.length} + 4));
    uint32_t got = 0;
    // Segments are joined end to end. The length parameter is 16 bits wide, so one call asks for
    // at most 65535 bytes; a buffer of 65539 (other.length 65535) takes at least two calls to
    // fill.
    while (got < bytes.size() && !(first.blob->flags & BLOBF_EOF))
        got += BLOB_get_segment(context, first.blob, bytes.data() + got,
                                static_cast<uint16_t>(std::min<size_t>(bytes.size() - got, 0xFFFF)));
    ValueDescriptor text;
    text.dtype = DT_CHAR;
    // got can reach 65539, and without the cap 65536 would wrap to a length of 0.
    text.length = static_cast<uint16_t>(std::min<uint32_t>(got, 0xFFFF));
    // A text blob's descriptor carries its character set in scale; the cast through uint8_t keeps
    // numbers above 127 from turning negative.
    text.sub_type = is_text_blob(first.blob) ? static_cast<int16_t>(static_cast<uint8_t>(blob.scale)) : CS_NONE;
    text.address = bytes.data();
    return CONV_compare_any(text, other, errors);
}

void BLOB_install_comparison() { CONV_install_blob_comparison(CONV_compare_blobs); }

}  // namespace Kolvane
