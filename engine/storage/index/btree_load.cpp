// btree_load.cpp: the bulk load of an index tree: one page per level held
// while the sorted records are appended, pages split as they fill, and the
// end markers, write-out and selectivity at the end.
#include "engine/storage/index/btree_load.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "common/errors/exceptions.h"
#include "engine/shared/base/engine_errors.h"
#include "engine/shared/base/engine_services.h"
#include "engine/storage/cache/cache_writer.h"
#include "engine/storage/cache/page_cache.h"
#include "engine/storage/index/btree_free.h"
#include "engine/storage/pages/btree_page_format.h"
#include "engine/storage/records/data_page.h"

namespace Kolvane {

namespace {

IndexTreePage* tree_of(PageWindow* window) { return reinterpret_cast<IndexTreePage*>(window->page); }

// The page of one level being filled; the guard lets it go when the load
// ends by an error.
struct LoadLevel {
    explicit LoadLevel(EngineContext* context) : guard(context, &window) {}
    PageWindow window;
    PageGuard guard;
    IndexKey last_key;       // full key of the page's last node
    uint16_t last_node = 0;  // offset of the page's last node
    int32_t first_page = 0;  // the level's leftmost page
};

// No write order is recorded between the pages of a load: no page of the
// tree is reachable before the load has written them all and the index
// root page names the root, and a chain of one order per page would only
// make the cache write pages still being filled.
class BulkLoader {
public:
    // *top_first_page follows the leftmost page of the highest level (0
    // before the first page): every page of the tree hangs below it or to
    // its right, so a failed load frees the tree from there.
    BulkLoader(EngineContext* context, RelationBlock* relation, const IndexDescription& description,
               int32_t* top_first_page)
        : context_(context),
          relation_(relation),
          description_(description),
          fill_limit_(context->database->page_size - kBulkFillReserve),
          top_first_page_(top_first_page) {}

    BulkLoader(const BulkLoader&) = delete;
    BulkLoader& operator=(const BulkLoader&) = delete;

    void add_record(const uint8_t* key, uint16_t length, int32_t number) {
        if (levels_.empty())
            start_level(0, 0);
        IndexKey full;
        full.length = std::min<uint16_t>(length, kBtreeMaxKey);
        std::memcpy(full.data, key, full.length);
        LoadLevel& leaf = *levels_[0];
        if (records_ && full.length == leaf.last_key.length &&
            BTX_common_prefix(full, leaf.last_key.data, leaf.last_key.length) == full.length)
            ++duplicates_;
        ++records_;
        append(0, full, number);
        step_quantum();
    }

    // Ends every level, releases the pages -> the root.
    int32_t finish() {
        if (levels_.empty())
            start_level(0, 0);
        const uint32_t page_size = context_->database->page_size;
        for (auto& level : levels_) {
            IndexTreePage* page = tree_of(&level->window);
            if (page->length + uint32_t{kBtreeNodeHeader} > page_size)
                ERRS_raise_bugcheck(kBulkPageOverflow);
            write_node(&level->window, page->length, 0, nullptr, 0, kBtreeEndLevel);
            page->length = static_cast<uint16_t>(page->length + kBtreeNodeHeader);
        }
        const int32_t root = levels_.back()->window.page_number;
        for (auto& level : levels_)
            level->guard.release();
        return root;
    }

    uint32_t records() const { return records_; }
    uint32_t duplicates() const { return duplicates_; }

private:
    void write_node(PageWindow* window, uint16_t offset, uint8_t prefix, const uint8_t* bytes, uint8_t length,
                    int32_t number) {
        uint8_t* at = window->page + offset;
        at[0] = prefix;
        at[1] = length;
        BTX_put_long(number, at + 2);
        if (length)
            std::memcpy(at + kBtreeNodeHeader, bytes, length);
    }

    // A new page of level in the level's window (the old one, if any, is the
    // caller's to release).
    void new_page(LoadLevel* level, uint8_t level_number) {
        DPG_allocate_page(context_, &level->window);
        IndexTreePage* page = tree_of(&level->window);
        page->page.page_type = PT_INDEX_TREE;
        page->page.page_flags = (description_.flags & IDXF_DESCENDING) ? kBtreeDescending : 0;
        page->relation_id = relation_->id;
        page->index_id = description_.id;
        page->level = level_number;
        page->length = kBtreeNodes;
        level->last_key.length = 0;
    }

    // A level above the highest one, its first node standing below every key
    // and naming first_child.
    void start_level(uint8_t number, int32_t first_child) {
        if (number >= kBtreeLevelLimit)
            ERRS_raise_bugcheck(kBulkPageOverflow);
        levels_.push_back(std::make_unique<LoadLevel>(context_));
        LoadLevel* level = levels_.back().get();
        new_page(level, number);
        level->first_page = level->window.page_number;
        *top_first_page_ = level->first_page;
        if (number > 0) {
            write_node(&level->window, kBtreeNodes, 0, nullptr, 0, first_child);
            tree_of(&level->window)->length = kBtreeNodes + kBtreeNodeHeader;
            level->last_node = kBtreeNodes;
        }
    }

    void append(uint8_t number_of_level, const IndexKey& key, int32_t number) {
        LoadLevel* level = levels_[number_of_level].get();
        IndexTreePage* page = tree_of(&level->window);
        const bool first = page->length == kBtreeNodes;
        size_t prefix = first ? 0 : BTX_common_prefix(key, level->last_key.data, level->last_key.length);
        if (page->length + key.length - prefix > fill_limit_) {
            split(number_of_level);
            level = levels_[number_of_level].get();
            page = tree_of(&level->window);
        }
        const uint16_t offset = page->length;
        write_node(&level->window, offset, static_cast<uint8_t>(prefix), key.data + prefix,
                   static_cast<uint8_t>(key.length - prefix), number);
        page->length = static_cast<uint16_t>(offset + kBtreeNodeHeader + key.length - prefix);
        page->prefix_total += static_cast<int32_t>(prefix);
        level->last_node = offset;
        BTX_copy_key(key, &level->last_key);
    }

    // The level's page is full: a right sibling takes over, starting with the
    // full page's last node, which stays behind as the end-of-page marker.
    void split(uint8_t number_of_level) {
        LoadLevel* level = levels_[number_of_level].get();
        PageWindow old = level->window;
        const IndexKey last = level->last_key;
        const uint16_t old_last = level->last_node;
        const int32_t last_number = BTX_get_long(old.page + old_last + 2);
        PageGuard old_guard(context_, &old);
        level->window = PageWindow{};
        new_page(level, number_of_level);
        const int32_t sibling = level->window.page_number;
        IndexTreePage* fresh = tree_of(&level->window);
        fresh->left_sibling = static_cast<uint32_t>(old.page_number);
        write_node(&level->window, kBtreeNodes, 0, last.data, static_cast<uint8_t>(last.length), last_number);
        fresh->length = static_cast<uint16_t>(kBtreeNodes + kBtreeNodeHeader + last.length);
        level->last_node = kBtreeNodes;
        BTX_copy_key(last, &level->last_key);

        tree_of(&old)->right_sibling = static_cast<uint32_t>(sibling);
        BTX_put_long(kBtreeEndPage, old.page + old_last + 2);
        if (number_of_level + 1u == levels_.size())
            start_level(static_cast<uint8_t>(number_of_level + 1), old.page_number);
        old_guard.release();
        append(static_cast<uint8_t>(number_of_level + 1), last, sibling);
    }

    // The reschedule point is asked not to raise: an error raised while the
    // load holds its marked pages would stop the database.  A stop lets the
    // pages go first and then raises what the point posted.
    void step_quantum() {
        if (context_->quantum > 0)
            --context_->quantum;
        if (context_->quantum > 0 || !ENGSVC_reschedule_point(context_, kBulkQuantum, false))
            return;
        for (auto& level : levels_)
            level->guard.release();
        ERRS_rethrow();
    }

    EngineContext* context_;
    RelationBlock* relation_;
    const IndexDescription& description_;
    const uint32_t fill_limit_;
    int32_t* top_first_page_;
    std::vector<std::unique_ptr<LoadLevel>> levels_;
    uint32_t records_ = 0;
    uint32_t duplicates_ = 0;
};

}  // namespace

uint16_t BTX_bulk_key_area(uint32_t max_key) {
    return static_cast<uint16_t>((std::min<uint32_t>(max_key, kBtreeMaxKey) + 3) & ~3u);
}

void BTX_bulk_sort_keys(uint16_t key_length, bool descending, SortKeyDescription* keys) {
    keys[0] = {SortKeyType::bytes, 0, key_length, 0, 0};
    keys[1] = {SortKeyType::unsigned32, static_cast<uint8_t>(descending ? SKD_descending : 0), 4, key_length, 0};
    keys[2] = {SortKeyType::signed32, SKD_descending, 4, static_cast<uint16_t>(key_length + 4), 0};
}

void BTX_bulk_fill_record(uint8_t* record, uint16_t key_length, const IndexKey& key, int32_t record_number,
                          bool descending) {
    const uint16_t length = std::min<uint16_t>(key.length, key_length);
    std::memcpy(record, key.data, length);
    std::memset(record + length, descending ? 0xFF : 0x00, key_length - length);
    std::memcpy(record + key_length, &length, sizeof length);
    std::memset(record + key_length + 2, 0, 2);
    std::memcpy(record + key_length + 4, &record_number, sizeof record_number);
}

int32_t BTX_bulk_load(EngineContext* context, RelationBlock* relation, const IndexDescription& description,
                      uint16_t key_length, SortHandle* sort, float* selectivity) {
    int32_t top_first_page = 0;
    int32_t root = 0;
    uint32_t distinct = 0;
    try {
        // The loader is gone before the handler runs: its guards have let go
        // of the pages still latched.
        BulkLoader loader(context, relation, description, &top_first_page);
        while (const uint8_t* record = SORTER_next_record(sort)) {
            uint16_t length;
            int32_t number;
            std::memcpy(&length, record + key_length, sizeof length);
            std::memcpy(&number, record + key_length + 4, sizeof number);
            loader.add_record(record, std::min(length, key_length), number);
        }
        root = loader.finish();
        distinct = loader.records() - loader.duplicates();
    } catch (const status_exception&) {
        // Freed from the leftmost page of the highest level: every page built
        // hangs below it or to its right.
        if (top_first_page)
            BTX_free_tree_pages(context, relation->id, description.id, top_first_page, 0);
        throw;
    }
    PCACHE_write_dirty(context, kPcacheWriteCommit, 0);
    *selectivity = distinct ? 1.0f / static_cast<float>(distinct) : 0.0f;
    return root;
}

}  // namespace Kolvane
