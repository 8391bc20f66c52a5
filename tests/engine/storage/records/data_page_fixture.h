// data_page_fixture.h: a database with a page cache, RDB$PAGES and one test
// relation, and helpers that store, read back whole (fragments joined),
// delete and walk records, inspect pointer pages and the space map, and
// reopen the database with its page lists forgotten.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include "engine/storage/records/data_page.h"
#include "engine/storage/pages/initial_pages.h"
#include "engine/storage/space/page_space.h"
#include "engine/storage/records/record_compression.h"
#include "tests/engine/storage/cache/page_cache_fixture.h"
#include "tests/engine/storage/records/record_images.h"

namespace Kolvane::test {

// Bytes mixing repeat runs and literals of many lengths.
inline std::vector<uint8_t> mixed_bytes(size_t length) {
    std::vector<uint8_t> bytes;
    uint32_t state = 12345;
    while (bytes.size() < length) {
        state = state * 1103515245u + 12345u;
        const size_t run = 1 + (state >> 16) % 200;
        if (state & 0x100) {
            bytes.insert(bytes.end(), run, static_cast<uint8_t>(state >> 24));
        } else {
            for (size_t i = 0; i < run; ++i)
                bytes.push_back(static_cast<uint8_t>(bytes.size() * 37 + (state >> 8)));
        }
    }
    bytes.resize(length);
    return bytes;
}

inline size_t compressed_length(const std::vector<uint8_t>& bytes) {
    Kolvane::CompressionControl control;
    return Kolvane::SQZ_length(bytes.data(), bytes.size(), control);
}

class DataPageHarness {
public:
    static constexpr uint16_t relation_id = 128;

    explicit DataPageHarness(uint32_t buffers = 100) : cache(buffers) {
        Kolvane::EngineContext* context = cache.context();
        Kolvane::DPG_create_relation_pages(context, Kolvane::DPG_relation(context, 0));
        relation_ = Kolvane::DPG_relation(context, relation_id);
        Kolvane::DPG_create_relation_pages(context, relation_);
    }

    Kolvane::EngineContext* context() { return cache.context(); }
    Kolvane::DatabaseRecord* database() { return cache.harness.database(); }
    Kolvane::RelationBlock* relation() { return relation_; }
    QEL_STATUS error_of(const std::function<void()>& call) { return cache.harness.error_of(call); }

    // Stores image as a version (transaction, flags as given) -> its rpb
    // (page, line, number set; nothing held).
    Kolvane::RecordAccess store(const std::vector<uint8_t>& image, int kind = Kolvane::kDpgStorePrimary,
                                int32_t transaction = 5, uint16_t flags = 0) {
        Kolvane::RecordAccess rpb;
        rpb.relation = relation_;
        rpb.address = const_cast<uint8_t*>(image.data());
        rpb.length = static_cast<uint16_t>(image.size());
        rpb.transaction = transaction;
        rpb.flags = flags;
        rpb.format_number = 1;
        Kolvane::DPG_store(context(), &rpb, nullptr, kind);
        return rpb;
    }

    // The whole image of record number (its fragments joined), or nothing
    // when it has no primary version.
    std::optional<std::vector<uint8_t>> read(int32_t number) {
        Kolvane::RecordAccess rpb;
        rpb.relation = relation_;
        rpb.number = number;
        if (!Kolvane::DPG_get_record(context(), &rpb, Kolvane::kPcacheLevelRead))
            return std::nullopt;
        return join(rpb);
    }

    // Joins the compressed pieces from the version rpb is positioned on
    // (its page held; released here) and expands them.
    std::vector<uint8_t> join(Kolvane::RecordAccess& rpb) {
        std::vector<uint8_t> compressed(rpb.address, rpb.address + rpb.length);
        while (rpb.flags & Kolvane::RECF_CONTINUED) {
            Kolvane::DPG_fetch_fragment(context(), &rpb, Kolvane::kPcacheLevelRead);
            EXPECT_TRUE(rpb.flags & Kolvane::RECF_FRAGMENT);
            compressed.insert(compressed.end(), rpb.address, rpb.address + rpb.length);
        }
        Kolvane::PCACHE_release_page(context(), &rpb.window);
        std::vector<uint8_t> image(65536);
        uint8_t* end = Kolvane::SQZ_decompress(compressed.data(), compressed.size(), image.data(),
                                               image.data() + image.size());
        image.resize(static_cast<size_t>(end - image.data()));
        return image;
    }

    // Deletes record number with the pages it owns.
    void erase(int32_t number) {
        Kolvane::RecordAccess rpb;
        rpb.relation = relation_;
        rpb.number = number;
        ASSERT_TRUE(Kolvane::DPG_get_record(context(), &rpb, Kolvane::kPcacheLevelWrite));
        if (rpb.flags & Kolvane::RECF_BIG) {
            const Kolvane::RecordPage* data = reinterpret_cast<Kolvane::RecordPage*>(rpb.window.page);
            const Kolvane::RecordPageLine entry = data->lines()[rpb.line];
            Kolvane::DPG_delete_big_record_pages(context(), rpb.window.page + entry.offset, entry.length);
        }
        Kolvane::DPG_delete_record(context(), &rpb, 0);
    }

    // Record numbers visited by a whole walk.
    std::vector<int32_t> walk(bool backward, Kolvane::RelationBlock* relation = nullptr) {
        std::vector<int32_t> numbers;
        Kolvane::RecordAccess rpb;
        rpb.relation = relation ? relation : relation_;
        while (Kolvane::DPG_next_record(context(), &rpb, Kolvane::kPcacheLevelRead, backward, false)) {
            numbers.push_back(rpb.number);
            Kolvane::PCACHE_release_page(context(), &rpb.window);
        }
        return numbers;
    }

    // A copy of a page as the cache holds it.
    std::vector<uint8_t> page(int32_t number) {
        Kolvane::PageWindow window;
        window.page_number = number;
        uint8_t* image = Kolvane::PCACHE_fetch_page(context(), &window, Kolvane::kPcacheLevelRead, 0);
        std::vector<uint8_t> copy(image, image + database()->page_size);
        Kolvane::PCACHE_release_page(context(), &window);
        return copy;
    }

    Kolvane::RelationPointerPage pointer_header(const std::vector<uint8_t>& image) {
        Kolvane::RelationPointerPage header;
        std::memcpy(&header, image.data(), sizeof header);
        return header;
    }
    int32_t pointer_slot(const std::vector<uint8_t>& image, uint16_t slot) {
        int32_t page;
        std::memcpy(&page, image.data() + 32 + 4 * slot, 4);
        return page;
    }
    uint8_t slot_bits(std::vector<uint8_t>& image, uint16_t slot) {
        return Kolvane::DPG_slot_bits(reinterpret_cast<Kolvane::RelationPointerPage*>(image.data()),
                                      database()->pages_per_pointer_page, slot);
    }

    // Whether page number is free in space map 0.
    bool is_free(int32_t number) {
        std::vector<uint8_t> map = page(1);
        return (map[Kolvane::kSpaceMapBitmap + number / 8] >> (number % 8)) & 1;
    }

    // Shuts the cache down, reopens the file with a fresh cache and forgets
    // every page list, so that they come from the file again.
    void reopen() {
        cache.shutdown_and_reopen();
        uint32_t count = 100;
        Kolvane::PCACHE_create(context(), &count, false);
        database()->relations = nullptr;
        database()->inventory_pages = nullptr;
        database()->generator_pages = nullptr;
        relation_ = Kolvane::DPG_relation(context(), relation_id);
    }

    CacheHarness cache;

private:
    Kolvane::RelationBlock* relation_ = nullptr;
};

}  // namespace Kolvane::test
