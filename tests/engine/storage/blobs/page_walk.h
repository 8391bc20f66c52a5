// page_walk.h: walks every page a database refers to (header, space maps,
// inventory and generator pages, the pointer, index root and data pages of
// relations, fragment pages, blob pages and their pages of page numbers)
// and compares the count with the pages the space maps hold in use.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "engine/storage/cache/page_cache.h"
#include "engine/storage/pages/blob_page_format.h"
#include "engine/storage/pages/data_page_format.h"
#include "engine/storage/pages/initial_pages.h"
#include "engine/storage/pages/pointer_page_format.h"
#include "engine/storage/records/data_page.h"
#include "engine/storage/space/page_space.h"

namespace Kolvane::test {

// Counts how often each page is referred to and collects the pages whose space map bit says taken,
// so that a test can compare the two. PageWalker::walk reads the maps first, then goes down from
// relations through pointer pages to data pages, and from the records there to fragment chains and
// blob pages. Page contents are copied out and the page released before the walk goes deeper.
// Counts gather in one member that is not reset, so each walk needs its own walker.
struct PageWalk {
    std::map<int32_t, int> references;  // page -> times referred to
    std::set<int32_t> in_use;           // pages the space maps hold taken
    // Filled only by broken fragment chains; orphans and doubles are worked out separately and
    // don't show up here.
    std::vector<std::string> faults;

    // Pages in use that nothing refers to.
    std::vector<int32_t> orphans() const {
        // Having a key in references is enough to count as referred to, since refer never leaves a
        // count of zero.
        std::vector<int32_t> pages;
        for (int32_t page : in_use)
            if (!references.count(page))
                pages.push_back(page);
        return pages;
    }
    // Pages referred to more than once, or referred to and free.
    std::vector<std::string> doubles() const {
        std::vector<std::string> found;
        for (const auto& [page, count] : references) {
            if (count > 1)
                found.push_back("page " + std::to_string(page) + " referred to " + std::to_string(count) + " times");
            if (!in_use.count(page))
                found.push_back("page " + std::to_string(page) + " referred to but free");
        }
        return found;
    }
};

class PageWalker {
public:
    explicit PageWalker(Kolvane::EngineContext* context) : context_(context) {}

    // relations: those whose pages to walk besides RDB$PAGES (relation 0).
    PageWalk walk(const std::vector<Kolvane::RelationBlock*>& relations) {
        using namespace Kolvane;
        DatabaseRecord* database = context_->database;
        const PageSpaceControl* space = database->page_space;
        const int32_t last = PGSP_last_used_page(context_);
        for (int32_t map = 0; PGSP_map_page(space, map) <= last; ++map) {
            const int32_t map_page = PGSP_map_page(space, map);
            refer(map_page);
            std::vector<uint8_t> image = read(map_page);
            for (int32_t bit = 0; bit < space->pages_per_map; ++bit) {
                const int32_t page = map * space->pages_per_map + bit;
                if (page > last)
                    break;
                // A clear bit means taken, a set bit free. Bits run from the lowest of each byte,
                // so bit 10 is in byte 1 of the bitmap under mask 4.
                if (!((image[kSpaceMapBitmap + (bit >> 3)] >> (bit & 7)) & 1))
                    walk_.in_use.insert(page);
            }
        }
        // Both pages are counted by fixed number. If a later step reached one of them as well,
        // doubles would report it.
        refer(0);
        refer(2);
        // Either vector may be null, in which case the loop condition ends at once. Zero entries
        // are skipped, or page 0 would be counted again.
        for (const PageNumberVector* vector : {database->inventory_pages, database->generator_pages})
            for (uint32_t i = 0; vector && i < vector->count; ++i)
                if (vector->pages[i])
                    refer(vector->pages[i]);
        // Relation 0 is walked here already, so passing it in relations too would count its pages
        // twice.
        walk_relation(DPG_relation(context_, 0));
        for (RelationBlock* relation : relations)
            walk_relation(relation);
        return walk_;
    }

private:
    void refer(int32_t page) { ++walk_.references[page]; }

    std::vector<uint8_t> read(int32_t page_number) {
        Kolvane::PageGuard guard(context_, page_number);
        const uint8_t* page = guard.fetch(Kolvane::kPcacheLevelRead, 0);
        // The copy outlives the guard, so callers may keep pointers into it after the page is
        // released.
        std::vector<uint8_t> image(page, page + context_->database->page_size);
        guard.release();
        return image;
    }

    void walk_relation(Kolvane::RelationBlock* relation) {
        using namespace Kolvane;
        if (relation->index_root)
            refer(relation->index_root);
        for (uint32_t sequence = 0;; ++sequence) {
            PageWindow window;
            PageGuard guard(context_, &window);
            RelationPointerPage* pointer =
                DPG_get_pointer_page(context_, relation, &window, sequence, kPcacheLevelRead);
            if (!pointer)
                break;
            refer(window.page_number);
            // The slots are copied while the page is still held, because pointer must not be used
            // after the release.
            std::vector<int32_t> slots(pointer->slots(), pointer->slots() + pointer->count);
            guard.release();
            for (int32_t data_page : slots)
                if (data_page)
                    walk_data_page(data_page);
        }
    }

    void walk_data_page(int32_t page_number) {
        using namespace Kolvane;
        refer(page_number);
        const std::vector<uint8_t> image = read(page_number);
        const auto* data = reinterpret_cast<const RecordPage*>(image.data());
        for (uint16_t line = 0; line < data->count; ++line) {
            const RecordPageLine entry = data->lines()[line];
            if (!entry.offset)
                continue;
            const uint8_t* record = image.data() + entry.offset;
            const auto* header = reinterpret_cast<const StoredRecordHeader*>(record);
            // Blobs are told apart first. Among the other records a chain is followed only from
            // its head, as starting again at a fragment would count the rest of the chain twice.
            if (header->flags & RECF_BLOB) {
                walk_blob(record, entry.length);
            } else if ((header->flags & RECF_CONTINUED) && !(header->flags & RECF_FRAGMENT)) {
                walk_fragments(record);
            }
        }
    }

    void walk_fragments(const uint8_t* record) {
        using namespace Kolvane;
        const auto* head = reinterpret_cast<const StoredContinuedHeader*>(record);
        int32_t next = head->fragment_page;
        uint16_t line = head->fragment_line;
        while (next) {
            const std::vector<uint8_t> image = read(next);
            const auto* data = reinterpret_cast<const RecordPage*>(image.data());
            // Only pages flagged as fragment pages are counted here. An ordinary data page that
            // holds a fragment is counted through its pointer page slot.
            if (data->page.page_flags & kDpgFragmentPage)
                refer(next);
            // The count is tested first so that lines() is not indexed out of range. A missing
            // piece is recorded and ends this chain, while the rest of the walk goes on.
            if (line >= data->count || !data->lines()[line].offset) {
                walk_.faults.push_back("fragment " + std::to_string(next) + "/" + std::to_string(line) + " missing");
                return;
            }
            const auto* fragment =
                reinterpret_cast<const StoredContinuedHeader*>(image.data() + data->lines()[line].offset);
            if (!(fragment->flags & RECF_CONTINUED))
                return;
            next = fragment->fragment_page;
            line = fragment->fragment_line;
        }
    }

    void walk_blob(const uint8_t* record, uint16_t length) {
        using namespace Kolvane;
        const auto* header = reinterpret_cast<const StoredBlobHeader*>(record);
        if (header->level == 0)
            return;
        // What follows the header is a list of four-byte page numbers: 40 bytes after it give 10.
        const uint32_t count = (length - kDpgBlobHeaderSize) / 4u;
        std::vector<int32_t> listed(count);
        std::memcpy(listed.data(), record + kDpgBlobHeaderSize, 4u * count);
        for (int32_t page : listed) {
            if (!page)
                continue;
            refer(page);
            // At level 1 the listed pages are the last step. At level 2 each holds page numbers
            // itself, and those are counted too.
            if (header->level != 2)
                continue;
            const std::vector<uint8_t> image = read(page);
            const auto* list = reinterpret_cast<const BlobPage*>(image.data());
            for (uint32_t i = 0; i < list->length / 4u; ++i) {
                int32_t data_page = 0;
                std::memcpy(&data_page, image.data() + kBlobPageHeaderSize + 4 * i, 4);
                if (data_page)
                    refer(data_page);
            }
        }
    }

    Kolvane::EngineContext* context_;
    PageWalk walk_;
};

}  // namespace Kolvane::test
