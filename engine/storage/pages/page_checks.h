// page_checks.h: the check every page read from disk passes before any of
// its fields is used, by page type; the error a damaged page raises; and the
// bounded walk of chains whose links are read from disk.
#pragma once

// What is checked, by the page's own type byte (so a page fetched as "any
// type" is checked as well):
//
//   type             rule
//   PT_HEADER        page size = the database's; 96 <= clump end < page size;
//                    the clumps from 96 step exactly onto the clump end, which
//                    holds a zero type byte; next header page below 2^31 and
//                    not the page itself; the transaction counters (oldest
//                    interesting, oldest active, oldest snapshot, next) not
//                    below zero and, when next is not 0, none above next
//   PT_SPACE_MAP     lowest free bit not above the pages a map covers
//   PT_TX_INVENTORY  next inventory page (offset 16) below 2^31, not itself
//   PT_POINTER       count and lowest room slot not above the slots a page
//                    holds (D); next pointer page not negative, not itself;
//                    no slot below the count negative or the page itself
//   PT_DATA          the line array inside the page; every record inside it,
//                    on a 4-byte boundary, after the line array, long enough
//                    for its header; no two records overlap
//   PT_LOG           as the header's clumps, from 106 with the end at 104;
//                    next log page below 2^31, not itself
//   PT_GENERATOR     sequence below 2^31 (the slot is the caller's: a page's
//                    values cover the whole page)
//   PT_INDEX_TREE    level below the level limit; length inside the page with
//                    room for one node; sibling links below 2^31, neither the
//                    page itself, not both the same page; every node inside
//                    the length; the first prefix 0, no prefix longer than
//                    the key before it, no key above the longest stored key;
//                    child pages above 0 and not the page itself, no number
//                    below the end-of-page marker; the list ends with one
//                    marker at the length, end of page only with a right
//                    sibling; the prefix total the sum of the prefixes
// Other types (unformatted, blob and index root pages) carry nothing the
// storage layer reads unchecked.
//
// A damaged page is `db_corrupt` with the text "page <n>: <what was
// found>"; the page is never read further.

#include <cstdint>
#include <unordered_set>

#include "qvapi.h"

namespace Kolvane {

// What a check found.
enum class PageDamage : uint8_t {
    none,
    header_page_size,     // the header's page size is not the database's
    header_clump_end,     // clump end outside the clump area
    header_clumps,        // a clump runs past the clump end, or no terminator at it
    header_next_page,     // next header page out of range or the page itself
    header_counters,      // transaction counters below zero or above the next number
    space_map_hint,       // lowest free bit beyond the map
    inventory_next_page,  // next inventory page out of range or the page itself
    pointer_count,        // slot count above the slots of a page
    pointer_lowest_room,  // lowest room slot above the slots of a page
    pointer_next_page,    // next pointer page negative or the page itself
    data_lines,           // the line array or a record outside the page
    data_alignment,       // a record not on a 4-byte boundary
    data_overlap,         // two records share bytes
    log_clump_end,        // the log page's clump end outside its clump area
    log_clumps,           // a log page clump runs past its end
    log_next_page,        // next log page out of range or the page itself
    generator_sequence,   // a generator page's sequence out of range or not the one listed
    beyond_file,          // the page lies beyond the end of its file
    chain_loop,           // a chain read from disk comes back to a page it passed
    chain_link,           // a chain link out of range
    back_version,         // a back pointer names no old version, or its own line
    fragment,             // a fragment pointer names no fragment
    version_transaction,  // a version's writer is below 0 or above the next transaction
    pointer_page_of,      // a listed pointer page of another relation or sequence
    blob_page_list,       // a blob's page list names a page out of range or not of the blob
    btree_level,          // a B-tree page's level at or above the level limit
    btree_length,         // a B-tree page's length outside the page or too short for a node
    btree_sibling,        // a B-tree sibling link out of range, the page itself, or both the same
    btree_node,           // a B-tree node runs past the page's length
    btree_prefix,         // a node's prefix longer than the key before it, or a key too long
    btree_number,         // a child page or record number out of range
    btree_end,            // the node list has no end marker, or one that disagrees with the sibling
    btree_prefix_total,   // the prefix total is not the sum of the node prefixes
    pointer_slot,         // a pointer page slot negative or naming the pointer page itself
    page_link,            // a page number read from a page outside the database's pages
    data_page_of,         // a listed data page of another relation or sequence, or a fragment page
    free_page_in_use,     // a page the space map marks free still holds what is in use
};

// The text of a finding (never null).
const char* PAGE_damage_text(PageDamage damage);

// The check of a page image of page_size bytes just read from disk as page
// page_number, by its own type byte.
PageDamage PAGE_check_image(const uint8_t* page, uint32_t page_size, int32_t page_number);

// The checks of the transaction counters of a header page alone (also made
// on the header read at attach): PageDamage::header_counters or none.
PageDamage PAGE_check_header_counters(int32_t oldest_interesting, int32_t oldest_active, int32_t oldest_snapshot,
                                      int32_t next_transaction);

// Fills status with the corruption error of a damaged page (the form
// PAGE_raise_damaged posts): {db_corrupt, "page <n>: <text>"}.  The text
// lives in storage of the thread's own, valid until its next call.
void PAGE_fill_damaged(QEL_STATUS* status, int32_t page_number, PageDamage damage);

// Posts the corruption error of a damaged page; latches are dropped first.
[[noreturn]] void PAGE_raise_damaged(int32_t page_number, PageDamage damage);

// A walk along links read from disk (pages of a chain, versions of a record,
// fragments of a big record).  Each step names the place stepped to; a place
// met twice is a loop, raised as chain_loop naming the page of the place.
// Places are kept in a small array first, in a hash set once that is full.
class ChainWalk {
public:
    // Page number and line of a place (line 0 for page chains).
    void step(int32_t page, uint16_t line = 0);

private:
    static constexpr int kInline = 16;
    uint64_t inline_[kInline] = {};
    int count_ = 0;
    std::unordered_set<uint64_t> more_;
};

}  // namespace Kolvane
