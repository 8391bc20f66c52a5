// page_checks.cpp: the checks of page images read from disk, the error of a
// damaged page, and the loop check of chains read from disk.

#include "engine/storage/pages/page_checks.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "common/errors/status_vector.h"
#include "engine/shared/base/engine_errors.h"
#include "engine/storage/pages/btree_page_format.h"
#include "engine/storage/pages/data_page_format.h"
#include "engine/storage/pages/initial_pages.h"
#include "engine/storage/pages/page_header.h"
#include "engine/storage/pages/pointer_page_format.h"

namespace Kolvane {

namespace {

// The next-page word of an inventory page (TransactionStatePage).
constexpr uint32_t kInventoryNextPage = 16;

// Copies the value out byte by byte, so the offset needs no alignment. No bound is tested here:
// offset plus the size of T must lie inside the page.
template <typename T>
T field(const uint8_t* page, size_t offset) {
    T value;
    std::memcpy(&value, page + offset, sizeof value);
    return value;
}

// A next-page link: 0 (none), or a page number other than the page's own.
bool link_sound(uint32_t next, int32_t page_number) {
    // Both sides are compared in 64 bits, so an unsigned link and a signed page number meet
    // without wrapping. Zero passes first because it means the end of the chain.
    return next == 0 || (next < kPageNumberLimit && static_cast<int64_t>(next) != page_number);
}

// A clump area from start: the clumps must step exactly onto end, where a
// zero type byte ends them.
bool clumps_sound(const uint8_t* page, uint32_t start, uint32_t end) {
    // Needs end to lie below the page size, because page[end] is read; both callers test that
    // first. Example from a formatted log page: 106, 363, 620, 877, each step being 2 + 255 bytes,
    // and 877 is the end.
    uint32_t offset = start;
    while (offset < end) {
        // A zero type byte before the end, or a single byte left over where type and length need
        // two, means the list and its end disagree.
        if (page[offset] == HCLUMP_END || offset + 2 > end)
            return false;
        offset += 2u + page[offset + 1];
    }
    // A length byte may carry offset past end, which leaves the loop and fails the equality. An
    // empty area (start equal to end) passes if its terminator is there.
    return offset == end && page[end] == HCLUMP_END;
}

PageDamage check_header(const uint8_t* page, uint32_t page_size, int32_t page_number) {
    const auto* header = reinterpret_cast<const HeaderPage*>(page);
    if (header->page_size != page_size)
        return PageDamage::header_page_size;
    // This range test has to precede clumps_sound, which reads the byte at clump_end. Equality
    // with kHeaderClumps is allowed and means there are no clumps.
    if (header->clump_end < kHeaderClumps || header->clump_end >= page_size)
        return PageDamage::header_clump_end;
    if (!clumps_sound(page, kHeaderClumps, header->clump_end))
        return PageDamage::header_clumps;
    if (!link_sound(header->next_header_page, page_number))
        return PageDamage::header_next_page;
    return PAGE_check_header_counters(header->oldest_interesting, header->oldest_active, header->oldest_snapshot,
                                      header->next_transaction);
}

PageDamage check_log_page(const uint8_t* page, uint32_t page_size, int32_t page_number) {
    const auto* log = reinterpret_cast<const LogControlPage*>(page);
    // The same order as for the header page: the clump end is proved to lie in the page before the
    // clumps are walked up to it.
    if (log->clump_end < kLogPageClumps || log->clump_end >= page_size)
        return PageDamage::log_clump_end;
    if (!clumps_sound(page, kLogPageClumps, log->clump_end))
        return PageDamage::log_clumps;
    if (!link_sound(log->next_log_page, page_number))
        return PageDamage::log_next_page;
    return PageDamage::none;
}

PageDamage check_pointer_page(const uint8_t* page, uint32_t page_size, int32_t page_number) {
    const auto* pointer = reinterpret_cast<const RelationPointerPage*>(page);
    // The division is in bits and rounds down: a page of 4096 bytes gives (32768 - 256) / 34 = 956
    // slots.
    const uint32_t slots = (8 * page_size - 256) / 34;
    // Bounds the loop below, which reads the slot array up to count.
    if (pointer->count > slots)
        return PageDamage::pointer_count;
    // Measured against the capacity and not the count, and a value equal to the capacity passes.
    if (pointer->lowest_room > slots)
        return PageDamage::pointer_lowest_room;
    if (pointer->next < 0 || pointer->next == page_number)
        return PageDamage::pointer_next_page;
    // A slot is a data page: never a special (negative) number, never the
    // pointer page itself, which a walk would read as its own data page.
    const int32_t* listed = pointer->slots();
    // A zero entry passes unless this is page 0. Entries at or above the count are not looked at.
    for (uint32_t slot = 0; slot < pointer->count; ++slot)
        if (listed[slot] < 0 || listed[slot] == page_number)
            return PageDamage::pointer_slot;
    return PageDamage::none;
}

PageDamage check_data_page(const uint8_t* page, uint32_t page_size) {
    const auto* data = reinterpret_cast<const RecordPage*>(page);
    // Each line takes 4 bytes. The end of the array is tested before a line is read, and it is
    // also the lower limit for the records in DPG_line_sound.
    const uint32_t lines_end = kDpgLineArray + 4u * data->count;
    if (lines_end > page_size)
        return PageDamage::data_lines;
    std::vector<RecordPageLine> used;
    used.reserve(data->count);
    for (uint32_t line = 0; line < data->count; ++line) {
        const RecordPageLine entry = data->lines()[line];
        // Offset zero marks a line without a record, so it takes no part in the bounds, alignment
        // and overlap tests.
        if (!entry.offset)
            continue;
        if (!DPG_line_sound(page, page_size, lines_end, entry))
            return PageDamage::data_lines;
        if (entry.offset % 4)
            return PageDamage::data_alignment;
        used.push_back(entry);
    }
    // Lines may list their records in any order. Once sorted by offset, comparing neighbours is
    // enough: if no record reaches the start of the next, none reaches a later one either.
    std::sort(used.begin(), used.end(),
              [](const RecordPageLine& a, const RecordPageLine& b) { return a.offset < b.offset; });
    // Touching records are fine. With offsets 100 and 120, a length of 20 ends at 120 and passes;
    // a length of 21 ends at 121 and overlaps.
    for (size_t index = 1; index < used.size(); ++index)
        if (uint32_t{used[index - 1].offset} + used[index - 1].length > used[index].offset)
            return PageDamage::data_overlap;
    return PageDamage::none;
}

PageDamage check_btree_links(const IndexTreePage* tree, uint32_t page_size, int32_t page_number) {
    if (tree->level >= kBtreeLevelLimit)
        return PageDamage::btree_level;
    // The shortest page holds one node header, that of the end marker. Keeping length within the
    // page lets check_btree_page test its nodes against length alone.
    if (tree->length < kBtreeNodes + kBtreeNodeHeader || tree->length > page_size)
        return PageDamage::btree_length;
    // Both links may be zero, as on a level of one page, so the two are compared only when the
    // right one is set.
    if (!link_sound(tree->right_sibling, page_number) || !link_sound(tree->left_sibling, page_number) ||
        (tree->right_sibling && tree->right_sibling == tree->left_sibling))
        return PageDamage::btree_sibling;
    return PageDamage::none;
}

// The node list from the first node to the length: each node inside it,
// each prefix within the key before it, each number in range, and one end
// marker whose last byte is the length.
PageDamage check_btree_page(const uint8_t* page, uint32_t page_size, int32_t page_number) {
    const auto* tree = reinterpret_cast<const IndexTreePage*>(page);
    // Must come first: the node walk below trusts the length that this call has bounded.
    if (const PageDamage links = check_btree_links(tree, page_size, page_number); links != PageDamage::none)
        return links;
    const uint32_t end = tree->length;
    uint32_t offset = kBtreeNodes;
    // Starting at zero makes the prefix test refuse a first node with a nonzero prefix, since
    // there is no earlier key to share bytes with.
    uint32_t key_length = 0;  // full key of the node before
    int64_t prefix_total = 0;
    for (;;) {
        // Landing exactly on the end means the nodes were whole but no marker came; a remainder
        // too short for a header means a node is cut off. Each round moves on by at least a
        // header, so the loop ends.
        if (offset + kBtreeNodeHeader > end)
            return offset == end ? PageDamage::btree_end : PageDamage::btree_node;
        IndexNodeHeader node;
        // Copied because key lengths vary, so a node can start at any byte.
        std::memcpy(&node, page + offset, sizeof node);
        if (offset + kBtreeNodeHeader + node.length > end)
            return PageDamage::btree_node;
        // A node stores only the bytes after those shared with the key before. After a 5-byte key,
        // prefix 3 and length 4 make a 7-byte key, so the next prefix may be up to 7; prefix 6
        // directly after the 5-byte key would be refused.
        if (node.prefix > key_length || uint32_t{node.prefix} + node.length > kBtreeMaxKey)
            return PageDamage::btree_prefix;
        key_length = uint32_t{node.prefix} + node.length;
        prefix_total += node.prefix;
        // Moved on before the number is examined, so that for a marker offset is already the byte
        // behind it and can be compared with the page's length.
        offset += kBtreeNodeHeader + node.length;
        const int32_t number = BTP_node_number(&node);
        if (number == kBtreeEndLevel || number == kBtreeEndPage) {
            // The end-of-page marker and a right sibling must occur together: either without the
            // other is damage. The end-of-level marker therefore requires a zero right link.
            if (offset != end || (number == kBtreeEndPage) != (tree->right_sibling != 0))
                return PageDamage::btree_end;
            break;
        }
        // The markers have been dealt with, so a negative number is damage here. Above level 0 the
        // number is a child page, where 0 and this page itself are impossible; on level 0 it is a
        // record number and 0 is valid.
        if (number < 0 || (tree->level && (number == 0 || number == page_number)))
            return PageDamage::btree_number;
    }
    // The marker's own prefix is part of the sum, because it was added before the loop was left.
    return prefix_total == tree->prefix_total ? PageDamage::none : PageDamage::btree_prefix_total;
}

}  // namespace

// The switch has no default label, so a compiler that warns of unhandled enumerators can point out
// a new finding without a text. The last return serves values outside the enumeration. The strings
// are literals and need no freeing.
const char* PAGE_damage_text(PageDamage damage) {
    switch (damage) {
    case PageDamage::none: return "sound";
    case PageDamage::header_page_size: return "header page size differs from the database's";
    case PageDamage::header_clump_end: return "header clump end outside the page";
    case PageDamage::header_clumps: return "header clumps run past their end";
    case PageDamage::header_next_page: return "next header page out of range";
    case PageDamage::header_counters: return "header transaction counters out of order";
    case PageDamage::space_map_hint: return "space map hint beyond the map";
    case PageDamage::inventory_next_page: return "next inventory page out of range";
    case PageDamage::pointer_count: return "pointer page slot count above its slots";
    case PageDamage::pointer_lowest_room: return "pointer page lowest room above its slots";
    case PageDamage::pointer_next_page: return "next pointer page out of range";
    case PageDamage::data_lines: return "data page line outside the page";
    case PageDamage::data_alignment: return "data page record not aligned";
    case PageDamage::data_overlap: return "data page records overlap";
    case PageDamage::log_clump_end: return "log page clump end outside the page";
    case PageDamage::log_clumps: return "log page clumps run past their end";
    case PageDamage::log_next_page: return "next log page out of range";
    case PageDamage::generator_sequence: return "generator page of another sequence";
    case PageDamage::beyond_file: return "page beyond the end of the file";
    case PageDamage::chain_loop: return "page chain loops";
    case PageDamage::chain_link: return "page chain link out of range";
    case PageDamage::back_version: return "back pointer names no back version";
    case PageDamage::fragment: return "fragment pointer names no fragment";
    case PageDamage::version_transaction: return "record version of an unknown transaction";
    case PageDamage::pointer_page_of: return "pointer page of another relation or sequence";
    case PageDamage::blob_page_list: return "blob page list names a page out of range or not of the blob";
    case PageDamage::btree_level:
        return "index page level out of range";
    case PageDamage::btree_length:
        return "index page length outside the page";
    case PageDamage::btree_sibling:
        return "index page sibling out of range";
    case PageDamage::btree_node:
        return "index node runs past the page length";
    case PageDamage::btree_prefix:
        return "index node prefix longer than the key before it, or key too long";
    case PageDamage::btree_number:
        return "index node number out of range";
    case PageDamage::btree_end:
        return "index page node list without its end marker";
    case PageDamage::btree_prefix_total:
        return "index page prefix total differs from its nodes";
    case PageDamage::pointer_slot:
        return "pointer page slot names no data page";
    case PageDamage::page_link:
        return "page number read from the page out of range";
    case PageDamage::data_page_of:
        return "data page of another relation or sequence than its pointer page slot";
    case PageDamage::free_page_in_use:
        return "page marked free is in use";
    }
    return "damaged";
}

PageDamage PAGE_check_header_counters(int32_t oldest_interesting, int32_t oldest_active, int32_t oldest_snapshot,
                                      int32_t next_transaction) {
    if (oldest_interesting < 0 || oldest_active < 0 || oldest_snapshot < 0 || next_transaction < 0)
        return PageDamage::header_counters;
    // Next is 0 in a newly formatted header, whose oldest interesting is already 1, so comparing
    // there would reject a new database. Otherwise equality passes: with next 100, a counter of
    // 100 is accepted and 101 is not. The three oldest counters are not compared with each other.
    if (next_transaction &&
        (oldest_interesting > next_transaction || oldest_active > next_transaction ||
         oldest_snapshot > next_transaction))
        return PageDamage::header_counters;
    return PageDamage::none;
}

// The page must hold page_size readable bytes. The type comes from the image itself, so whether it
// is the type the caller expected is not decided here.
PageDamage PAGE_check_image(const uint8_t* page, uint32_t page_size, int32_t page_number) {
    switch (page[0]) {
    case PT_HEADER:
        return check_header(page, page_size, page_number);
    case PT_SPACE_MAP:
        // The hint may be one past the last bit: for 4096-byte pages a map covers (4096 - 20) * 8
        // = 32608 pages, so 32608 passes and 32609 does not.
        return field<uint32_t>(page, offsetof(SpaceMapPage, lowest_free)) > PGSP_pages_per_map(page_size)
                   ? PageDamage::space_map_hint
                   : PageDamage::none;
    case PT_TX_INVENTORY:
        return link_sound(field<uint32_t>(page, kInventoryNextPage), page_number) ? PageDamage::none
                                                                                  : PageDamage::inventory_next_page;
    case PT_POINTER:
        return check_pointer_page(page, page_size, page_number);
    case PT_DATA:
        return check_data_page(page, page_size);
    case PT_GENERATOR:
        return field<uint32_t>(page, offsetof(GeneratorValuesPage, sequence)) < kPageNumberLimit
                   ? PageDamage::none
                   : PageDamage::generator_sequence;
    case PT_LOG:
        return check_log_page(page, page_size, page_number);
    case PT_INDEX_TREE:
        return check_btree_page(page, page_size, page_number);
    default:
        return PageDamage::none;
    }
}

void PAGE_fill_damaged(QEL_STATUS* status, int32_t page_number, PageDamage damage) {
    char text[160];
    std::snprintf(text, sizeof text, "page %ld: %s", static_cast<long>(page_number), PAGE_damage_text(damage));
    // The text is saved first because the status vector keeps a pointer to it, and the local
    // buffer ends with this function.
    STATUS_build(status, qel_db_corrupt, {STATUS_ARG_STRING, STATUS_word(ERRS_save_cstring(text))});
}

// Does not return. ChainWalk::step relies on this and simply goes on after its tests.
void PAGE_raise_damaged(int32_t page_number, PageDamage damage) {
    char text[160];
    std::snprintf(text, sizeof text, "page %ld: %s", static_cast<long>(page_number), PAGE_damage_text(damage));
    ERRS_post_error(qel_db_corrupt, {STATUS_ARG_STRING, STATUS_word(text)});
}

// Call it once for each place, before reading the place's own link. Places are not forgotten, so
// each walk needs a ChainWalk of its own.
void ChainWalk::step(int32_t page, uint16_t line) {
    if (page < 0)
        PAGE_raise_damaged(page, PageDamage::chain_link);
    const uint64_t place = (uint64_t{static_cast<uint32_t>(page)} << 16) | line;
    bool seen = std::find(inline_, inline_ + std::min(count_, kInline), place) != inline_ + std::min(count_, kInline);
    // From the 17th place on, insert both looks up and records the place. The first 16 stay in the
    // array only, so both stores have to be consulted.
    if (!seen && count_ >= kInline)
        seen = !more_.insert(place).second;
    if (seen)
        PAGE_raise_damaged(page, PageDamage::chain_loop);
    if (count_ < kInline)
        inline_[count_] = place;
    ++count_;
}

}  // namespace Kolvane
