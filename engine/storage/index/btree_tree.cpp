// btree_tree.cpp: creating and dropping whole trees through their root
// slot, the iteration over a relation's indices with its clearing of
// abandoned builds, the selectivity walk over every leaf, and key bounds.
#include "engine/storage/index/btree_tree.h"

#include <algorithm>
#include <cstring>

#include "engine/data/intl/charset_text.h"
#include "engine/data/values/conversions.h"
#include "engine/shared/base/engine_errors.h"
#include "engine/storage/cache/page_cache.h"
#include "engine/storage/cache/page_lock.h"
#include "engine/storage/index/btree_free.h"
#include "engine/storage/index/btree_load.h"
#include "engine/storage/index/btree_nodes.h"
#include "engine/storage/index/index_key.h"
#include "engine/storage/pages/btree_page_format.h"
#include "engine/storage/transactions/transaction.h"

namespace Kolvane {

namespace {

IndexDirectoryPage* directory(uint8_t* page) { return reinterpret_cast<IndexDirectoryPage*>(page); }

// A B-tree page of the index, or corruption.
const IndexTreePage* checked_tree(const PageWindow& window, uint16_t relation_id, uint8_t index_id) {
    const auto* tree = reinterpret_cast<const IndexTreePage*>(window.page);
    // A page number followed from a parent or a sibling may lead to a page of another relation or
    // index. Both ids are compared before any node is read, so a walk stops with an error instead
    // of counting foreign entries.
    if (tree->relation_id != relation_id || tree->index_id != index_id)
        ERRS_raise_corruption(kBtxCorruption);
    return tree;
}

// Counts the leaf entries and the distinct keys among them, left to right
// from the leaf window holds (released at the end).
float leaf_selectivity(PageGuard* guard, uint16_t relation_id, uint8_t index_id) {
    // Holds the full key of the last entry read. Leaf nodes store only the bytes that differ from
    // the key before them, so each key is rebuilt here from its predecessor.
    uint8_t buffer[kBtreeKeyBuffer];
    struct {
        uint8_t* data;
        uint16_t length;
    } key{buffer, 0};
    // Tells "no key yet" apart from "the last key was empty": without it an empty first key would
    // match the initial length 0 and count as a duplicate.
    bool any = false;
    uint32_t nodes = 0, duplicates = 0;
    for (;;) {
        // Taken again for every leaf, since the handoff at the end of the loop changes the page in
        // the window.
        const IndexTreePage* tree = checked_tree(*guard->window(), relation_id, index_id);
        int32_t number = 0;
        for (const IndexNodeHeader* node = BTX_first_node(tree);; node = BTX_next_node(tree, node)) {
            number = BTP_node_number(node);
            if (number < 0)
                break;
            const uint8_t* bytes = BTX_node_bytes(node);
            // Inside a page a repeated key shows without comparing bytes: it adds nothing and
            // shares the whole key before it. After "AB", a second "AB" has prefix 2 and length 0.
            // The first node of a page is compared in full with the key kept from the previous
            // leaf, so a run of equal keys crossing a page boundary is still counted as one key.
            const bool duplicate = any &&
                                   (node == BTX_first_node(tree)
                                        ? node->length == key.length && std::memcmp(bytes, key.data, node->length) == 0
                                        : node->length == 0 && node->prefix == key.length);
            duplicates += duplicate;
            ++nodes;
            // Must follow the duplicate test, which needs the previous key: this overwrites it
            // with the current one.
            key.length = BTX_expand_node(node, key.data, key.length);
            any = true;
        }
        // A negative number ended the node loop. The end-of-level marker or a missing right
        // sibling ends the walk; after another marker it goes on at the next leaf with the key
        // kept.
        if (number == kBtreeEndLevel || !tree->right_sibling)
            break;
        guard->handoff(static_cast<int32_t>(tree->right_sibling), kPcacheLevelRead, PT_INDEX_TREE, 1, true);
    }
    guard->release(true);
    // With 10 entries of which 4 repeat their predecessor, 6 keys are distinct and the result is
    // 1/6. An empty tree gives 0 rather than a division by zero.
    const uint32_t distinct = nodes - duplicates;
    return distinct ? 1.0f / static_cast<float>(distinct) : 0.0f;
}

// The longest value key of one segment (null keys included).  A text in
// blank-safe form counts its length and end mark, or with escaped the
// worst case of its form, every byte escaped.
uint32_t segment_bound(const RelationBlock* relation, const IndexKeyDescriptor& segment, bool escaped) {
    if (!BTX_string_key_type(segment.key_type))
        return BTX_fixed_key_width(segment.key_type);
    const RecordFormat* format = relation->current_format;
    // Null when the relation has no format or the field id lies beyond it; the text length is then
    // 0 and the value length falls back to the conversion limit.
    const ValueDescriptor* field =
        format && format->fields && segment.field_id < format->count ? &format->fields[segment.field_id] : nullptr;
    // The field's declared bytes; a DT_VARCHAR's length includes its 2-byte count, which is taken
    // off, so length 22 leaves 20.
    size_t text = 0;
    if (field)
        text = field->dtype == DT_VARCHAR ? (field->length >= 2 ? field->length - 2u : 0u) : field->length;
    // A value that is not text is converted into a buffer of its own first.
    const size_t value_text = field && CONV_is_text_type(field->dtype) ? text : kMaxTextKeyLength + 2;
    const bool collated = segment.key_type == KT_METADATA || segment.key_type >= 64;

    // The null key is sized from the declared field length even when the field is not text, and
    // takes at least one byte. It is computed apart from the value key because either can be the
    // longer; the larger is returned.
    size_t null_width = segment.key_type >= 64 ? CSET_index_key_length(segment.key_type, text) : text;
    null_width = std::min(std::max<size_t>(null_width, 1), kMaxValueKey);

    size_t value_width = std::min(value_text, kMaxValueKey);
    if (collated) {
        // For key types from 64 on, the collation decides how many key bytes the text needs;
        // KT_METADATA keeps the text length. Both are capped at kMaxTextKeyLength, before the end
        // mark or the escapes are added.
        const size_t key = segment.key_type >= 64 ? CSET_index_key_length(segment.key_type, value_text) : value_text;
        value_width = std::min(key, kMaxTextKeyLength);
    }
    value_width = std::max<size_t>(value_width, 1);
    // For 20 text bytes this gives 21, or 41 when escapes are counted.
    if (BTX_blank_padded_key_type(segment.key_type))
        value_width = escaped ? 2 * value_width + 1 : value_width + 1;
    return static_cast<uint32_t>(std::max(null_width, value_width));
}

// A single segment is counted as it is. In a compound key every started group of four bytes costs
// five, and the division has to come first to round up: 21 bytes make 6 groups, so 30, and 41
// bytes make 11 groups, so 55.
uint32_t key_bound(const RelationBlock* relation, const IndexDescription& description, bool escaped) {
    if (description.segment_count == 1)
        return segment_bound(relation, description.segments[0], escaped);
    uint32_t total = 0;
    for (uint16_t s = 0; s < description.segment_count; ++s)
        total += (segment_bound(relation, description.segments[s], escaped) + 3) / 4 * 5;
    return total;
}

// Notes the root page window holds as one without an index when no slot is
// in use or being built (whoever asks, the answer is then none); otherwise
// forgets what was noted.
void note_without_index(RelationBlock* relation, const PageWindow* window) {
    const uint16_t count = directory(window->page)->slot_count;
    for (uint16_t n = 0; n < count; ++n) {
        const IndexRootSlot* slot = BTX_root_slot(window->page, n);
        // A build in progress counts as an index here: if it were ignored, the next iteration
        // would answer from the note and never meet the slot to wait for its creator or clear it.
        if (slot->root || (slot->flags & IDXF_IN_PROGRESS)) {
            relation->no_index = {};
            return;
        }
    }
    // The sequence is read while the page is still fetched, so it belongs to the slots just
    // examined.
    relation->no_index = {window->page_number, PCACHE_page_sequence(window)};
}

}  // namespace

void BTX_create_tree(EngineContext* context, RelationBlock* relation, IndexDescription* description,
                     uint16_t key_length, SortHandle* sort, float* selectivity) {
    // The whole tree is built before the slot names it, so an error raised by the load never
    // reaches the store.
    const int32_t root = BTX_bulk_load(context, relation, *description, key_length, sort, selectivity);
    BTX_store_root(context, relation, description->id, root, *selectivity);
    description->root = root;
    description->selectivity = *selectivity;
}

void BTX_drop_tree(EngineContext* context, PageWindow* window, uint16_t n) {
    PageGuard guard(context, window);
    IndexRootSlot* slot = BTX_root_slot(window->page, n);
    if (!slot) {
        guard.release();
        return;
    }
    PCACHE_mark_page(context, window);
    // The root, the relation id and the page number are copied out while the page is held; after
    // the release the window can no longer be read for them.
    const auto old_root = static_cast<int32_t>(slot->root);
    slot->root = 0;
    slot->flags = 0;
    const uint16_t relation_id = directory(window->page)->relation_id;
    const int32_t root_page = window->page_number;
    guard.release();
    // Each page is freed only once the index root page that no longer names
    // the tree has been written.
    if (old_root)
        BTX_free_tree_pages(context, relation_id, static_cast<uint8_t>(n), old_root, root_page);
}

bool BTX_known_without_index(EngineContext* context, const RelationBlock* relation) {
    const RelationBlock::NoIndex& known = relation->no_index;
    // A root of 0 means nothing was noted. The note also has to be for the relation's present
    // index root page; the tests on plain fields come before those that ask the page cache.
    return known.root && known.root == relation->index_root &&
           PCACHE_page_unchanged(context, known.root, known.change) &&
           !PCACHE_page_lock_missing(context, known.root, kPcacheLevelRead);
}

bool BTX_next_description(EngineContext* context, RelationBlock* relation, TransactionRecord* transaction,
                          IndexDescription* description, PageWindow* window) {
    PageGuard guard(context, window);
    // An empty window means the root page must be fetched; otherwise it is still held from the
    // previous call.
    if (!window->buffer) {
        if (description->id == kIndexIterationStart && BTX_known_without_index(context, relation))
            return false;
        if (!BTX_fetch_root(context, window, relation))
            return false;
    }
    // Goes on after the slot returned last: id 3 continues at slot 4. The start value 255 is
    // itself an id, so it is tested rather than incremented.
    for (uint16_t n = description->id == kIndexIterationStart ? 0 : description->id + 1u;; ++n) {
        if (n >= directory(window->page)->slot_count) {
            // Looks at every slot again, so the note is right even though this call may have begun
            // in the middle of the page.
            note_without_index(relation, window);
            guard.release();
            return false;
        }
        const IndexRootSlot* slot = BTX_root_slot(window->page, n);
        // This word holds the creator only while the slot is in progress; in a finished slot the
        // same bytes are the selectivity, so it is trusted only together with the flag.
        const uint32_t creator = slot->transaction_or_selectivity;
        // The caller's own build and one of no known creator are left alone:
        // waiting for oneself would never end.
        if (transaction && slot->root == 0 && (slot->flags & IDXF_IN_PROGRESS) && creator &&
            static_cast<int32_t>(creator) != transaction->number) {
            // Released before the wait: the creator needs this page for writing to finish its
            // index, and holding it would block the very transaction waited for.
            guard.release();
            const TransactionState state = TRN_wait_for(context, transaction, static_cast<int32_t>(creator), true);
            if (state == TS_DEAD || state == TS_COMMITTED) {
                BTX_fetch_root(context, window, relation, kPcacheLevelWrite);
                slot = BTX_root_slot(window->page, n);
                // The page was free during the wait, so the slot is found and judged afresh. It is
                // cleared only if it is still an unfinished build of the same creator, not one
                // finished, dropped or taken by another transaction meanwhile.
                if (slot && slot->root == 0 && (slot->flags & IDXF_IN_PROGRESS) &&
                    slot->transaction_or_selectivity == creator)
                    BTX_drop_tree(context, window, n);
                else
                    guard.release();
            }
            // Both paths above have released the page, and the loop needs it held for reading
            // again.
            BTX_fetch_root(context, window, relation);
            continue;
        }
        if (BTX_slot_description(window->page, description, n)) {
            // Keeps the page fetched in the caller's window when the guard ends, for the next call
            // to continue on.
            guard.hand_over();
            return true;
        }
    }
}

float BTX_compute_selectivity(EngineContext* context, RelationBlock* relation, uint16_t n) {
    IndexDescription description;
    float selectivity = 0.0f;
    {
        PageWindow window;
        PageGuard guard(context, &window);
        if (!BTX_fetch_root(context, &window, relation) || !BTX_slot_description(window.page, &description, n))
            return 0.0f;
        window.flags |= WIN_LARGE_SCAN;
        guard.handoff(description.root, kPcacheLevelRead, PT_INDEX_TREE);
        // Follows the first child of each level down to the leftmost leaf, where the count must
        // start to cover the whole level.
        for (;;) {
            const IndexTreePage* tree = checked_tree(window, relation->id, description.id);
            if (tree->level == 0)
                break;
            const int32_t child = BTP_node_number(BTX_first_node(tree));
            // A branch page must lead to at least one child, so a marker in first place is an
            // internal error; any other number that is not positive cannot be a page.
            if (child == kBtreeEndLevel)
                ERRS_raise_bugcheck(kBtxBranchEndOfLevel);
            if (child <= 0)
                ERRS_raise_corruption(kBtxCorruption);
            guard.handoff(child, kPcacheLevelRead, PT_INDEX_TREE, 1, true);
        }
        selectivity = leaf_selectivity(&guard, relation->id, description.id);
    }
    PageWindow window;
    PageGuard guard(context, &window);
    if (!BTX_fetch_root(context, &window, relation, kPcacheLevelWrite))
        return 0.0f;
    IndexRootSlot* slot = BTX_root_slot(window.page, n);
    // No page was held between the walk and this fetch, so the index may have been dropped or
    // rebuilt. The figure is stored only if the slot still names the tree that was walked, but it
    // is returned either way.
    if (slot && slot->root == static_cast<uint32_t>(description.root)) {
        PCACHE_mark_page(context, &window);
        // Copies the float's bits into the integer word; an assignment would convert the value,
        // and 1/6 would become 0.
        std::memcpy(&slot->transaction_or_selectivity, &selectivity, sizeof selectivity);
    }
    guard.release();
    return selectivity;
}

uint32_t BTX_max_key_size(const RelationBlock* relation, const IndexDescription& description) {
    // Not capped, so a caller can see that a key would be too long.
    return key_bound(relation, description, false);
}

uint32_t BTX_key_room(const RelationBlock* relation, const IndexDescription& description) {
    return std::min<uint32_t>(key_bound(relation, description, true), kMaxStoredKey);
}

}  // namespace Kolvane
