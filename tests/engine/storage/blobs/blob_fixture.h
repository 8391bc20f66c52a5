// blob_fixture.h: a database ready for record changes whose test relation
// has blob fields: a record of 4 bytes of null bits, an INTEGER key and two
// blob ids; writing and reading whole blobs, and the page walk.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/data/values/value_descriptor.h"
#include "engine/storage/blobs/blob.h"
#include "tests/engine/storage/blobs/page_walk.h"
#include "tests/engine/storage/changes/record_change_fixture.h"

namespace Kolvane::test {

// Record layout of the blob relation.
inline constexpr uint16_t kBlobKeyOffset = 4;
inline constexpr uint16_t kBlobFieldOffset[2] = {8, 16};
inline constexpr uint16_t kBlobRecordLength = 24;

// Bytes that tell their own position and the blob they belong to.
inline std::vector<uint8_t> blob_bytes(size_t length, uint32_t seed) {
    std::vector<uint8_t> bytes(length);
    uint32_t mix = seed * 2654435761u + 1;
    for (size_t i = 0; i < length; ++i) {
        mix ^= mix << 13;
        mix ^= mix >> 17;
        mix ^= mix << 5;
        bytes[i] = static_cast<uint8_t>(mix >> 7);
    }
    return bytes;
}

class BlobHarness : public ChangeHarness {
public:
    explicit BlobHarness() : ChangeHarness(kBlobRecordLength) {
        descriptors_[0].dtype = Kolvane::DT_INTEGER;
        descriptors_[0].length = 4;
        descriptors_[0].address = reinterpret_cast<uint8_t*>(uintptr_t{kBlobKeyOffset});
        for (int i = 0; i < 2; ++i) {
            descriptors_[1 + i].dtype = Kolvane::DT_BLOB;
            descriptors_[1 + i].length = 8;
            descriptors_[1 + i].address = reinterpret_cast<uint8_t*>(uintptr_t{kBlobFieldOffset[i]});
        }
        format_.count = 3;
        format_.fields = descriptors_;
    }

    // A closed temporary blob holding segments -> its id.
    Kolvane::BlobId make_blob(Kolvane::TransactionRecord* transaction,
                              const std::vector<std::vector<uint8_t>>& segments, bool stream = false) {
        Kolvane::BlobId id;
        Kolvane::BlobHandle* blob = create(transaction, &id, stream);
        for (const auto& segment : segments) {
            // A stream blob takes bytes of any length in pieces.
            size_t done = 0;
            do {
                const size_t piece = std::min<size_t>(segment.size() - done, stream ? 30000 : 65535);
                Kolvane::BLOB_put_segment(context_of(transaction), blob, segment.data() + done,
                                          static_cast<uint16_t>(piece));
                done += piece;
            } while (done < segment.size());
        }
        Kolvane::BLOB_close(context_of(transaction), blob);
        return id;
    }
    Kolvane::BlobHandle* create(Kolvane::TransactionRecord* transaction, Kolvane::BlobId* id, bool stream) {
        const std::vector<uint8_t> bpb{qel_bpb_version1, qel_bpb_type, 1,
                                       stream ? Kolvane::qel_bpb_type_stream : Kolvane::qel_bpb_type_segmented};
        return Kolvane::BLOB_create_with_bpb(context_of(transaction), transaction, id,
                                             static_cast<uint16_t>(bpb.size()), bpb.data());
    }

    // Every segment of the blob, read with a buffer of buffer_length bytes
    // (a segment read in parts is joined).
    std::vector<std::vector<uint8_t>> read_segments(Kolvane::TransactionRecord* transaction, const Kolvane::BlobId& id,
                                                    uint16_t buffer_length = 65535) {
        Kolvane::EngineContext* in = context_of(transaction);
        Kolvane::BlobHandle* blob = Kolvane::BLOB_open(in, transaction, id);
        std::vector<std::vector<uint8_t>> segments;
        std::vector<uint8_t> buffer(buffer_length);
        bool continuing = false;
        for (;;) {
            const uint16_t got = Kolvane::BLOB_get_segment(in, blob, buffer.data(), buffer_length);
            if (blob->flags & Kolvane::BLOBF_EOF)
                break;
            if (!continuing)
                segments.emplace_back();
            segments.back().insert(segments.back().end(), buffer.begin(), buffer.begin() + got);
            continuing = blob->fragment_size != 0;
        }
        Kolvane::BLOB_close(in, blob);
        return segments;
    }
    // The blob's bytes (all segments joined).
    std::vector<uint8_t> read_blob(Kolvane::TransactionRecord* transaction, const Kolvane::BlobId& id) {
        std::vector<uint8_t> all;
        for (const auto& segment : read_segments(transaction, id))
            all.insert(all.end(), segment.begin(), segment.end());
        return all;
    }

    // A record image with key and the two blob ids (null bits set for null ids).
    std::vector<uint8_t> image(int32_t key, const Kolvane::BlobId& first, const Kolvane::BlobId& second = {}) {
        std::vector<uint8_t> data(kBlobRecordLength);
        std::memcpy(data.data() + kBlobKeyOffset, &key, 4);
        const Kolvane::BlobId ids[2] = {first, second};
        for (int i = 0; i < 2; ++i) {
            std::memcpy(data.data() + kBlobFieldOffset[i], &ids[i], 8);
            if (ids[i].null())
                data[0] |= static_cast<uint8_t>(1u << (1 + i));
        }
        return data;
    }
    // Stores a record whose blob fields take the temporary ids -> its number;
    // *stored gets the ids the record holds.
    int32_t store_with_blobs(Kolvane::TransactionRecord* transaction, int32_t key, const Kolvane::BlobId& first,
                             const Kolvane::BlobId& second = {}, Kolvane::BlobId* stored = nullptr) {
        Kolvane::EngineContext* in = context_of(transaction);
        Kolvane::BlobId ids[2] = {Kolvane::BLOB_store(in, transaction, first, relation()),
                                  Kolvane::BLOB_store(in, transaction, second, relation())};
        if (stored) {
            stored[0] = ids[0];
            stored[1] = ids[1];
        }
        return store(transaction, image(key, ids[0], ids[1]));
    }
    // The blob ids of a record as the transaction sees it.
    std::vector<Kolvane::BlobId> ids_of(Kolvane::TransactionRecord* transaction, int32_t number) {
        auto data = read(transaction, number);
        EXPECT_TRUE(data);
        std::vector<Kolvane::BlobId> ids(2);
        for (int i = 0; data && i < 2; ++i)
            std::memcpy(&ids[i], data->data() + kBlobFieldOffset[i], 8);
        return ids;
    }
    // Whether the stored blob's record is there.
    bool blob_exists(const Kolvane::BlobId& id) {
        Kolvane::BlobDescriptor stored;
        stored.relation = relation();
        Kolvane::DPG_get_blob(context(), &stored, static_cast<int32_t>(id.number), false, 0);
        return !(stored.flags & Kolvane::kBldAbsent);
    }

    // The walk of every page against the space maps.
    PageWalk walk() { return PageWalker(context()).walk({relation()}); }
    void expect_pages_sound() {
        const PageWalk pages = walk();
        EXPECT_EQ(pages.orphans(), std::vector<int32_t>{});
        EXPECT_EQ(pages.doubles(), std::vector<std::string>{});
        EXPECT_EQ(pages.faults, std::vector<std::string>{});
    }

private:
    Kolvane::ValueDescriptor descriptors_[3];
};

}  // namespace Kolvane::test
