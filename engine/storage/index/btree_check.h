// btree_check.h: the check of a whole index tree: every page sound and of
// its index, levels, sibling links both ways, child lists, key order and
// key ranges; a list of findings, never a crash on a damaged tree.
#pragma once

// The walk goes level by level from the root, each level from its leftmost
// page (the first child of the level above's first page) along the right
// siblings.  Each page is copied out of the cache and released before it is
// looked at, so the check holds no page while it works and never changes
// one.  What it holds every page to:
//   - the page is a B-tree page of the relation and index at the level of
//     its neighbours (the root's level going down by one per level) and
//     passes the check of a page read from disk (PAGE_check_image: nodes
//     inside the page, one end marker, prefix total);
//   - no page is reached twice; a page's left sibling is the page before it
//     on its level, or the one before that when the page before is the new
//     half of a split whose old right sibling's back link did not reach the
//     disk (it names the same left sibling); the last page of a level has no
//     right sibling;
//   - the pages of a level below the root are, in order, the children the
//     level above lists, and each child's keys lie between its pointer's key
//     and the next pointer's key; a page not listed yet is allowed right
//     behind a page with the do-not-merge flag (a split whose pointer did
//     not reach the parent, as a crash can leave it) and shares its range;
//   - keys ascend along the whole level (equal keys allowed) in the index's
//     order, and an end-of-page marker's key is not below the page's last
//     key nor above the next page's first key.
// A page that cannot be read (a read error, a damaged image) is a finding
// too; the walk stops there, since what lies beyond it cannot be reached.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "engine/shared/objects/engine_records.h"
#include "engine/storage/index/index_root.h"

namespace Kolvane {

struct TreeCheck {
    std::vector<std::string> problems;  // one text per finding, naming the page
    uint32_t pages = 0;                 // pages looked at
    uint64_t entries = 0;               // leaf entries (end markers not counted)
    uint8_t levels = 0;                 // levels walked
    std::vector<int32_t> page_list;     // the pages looked at, level by level
    bool sound() const { return problems.empty(); }
};

// Called for every leaf entry in key order with its full key.
using LeafVisitor = std::function<void(const uint8_t* key, uint16_t length, int32_t number)>;

// Checks the tree of index index_id of relation_id whose root is root.
TreeCheck BTX_check_tree(EngineContext* context, uint16_t relation_id, uint8_t index_id, int32_t root, bool descending,
                         const LeafVisitor& visitor = {});

// Checks index n of relation: its slot and its tree (a slot without a tree
// is a finding).
TreeCheck BTX_check_index(EngineContext* context, RelationBlock* relation, uint8_t n, const LeafVisitor& visitor = {});

}  // namespace Kolvane
