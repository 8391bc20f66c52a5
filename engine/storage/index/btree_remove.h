// btree_remove.h: removing a (key, number) entry from an index tree:
// deleting its node, merging an underfilled page into its left sibling on
// the way back up, and collapsing a root left with one child.
#pragma once

// Descent as for insertion (btree_insert.h), the leaf fetched for writing.
// At the leaf the entry is the node with the key and the record number among
// the equal keys, which may go on over right siblings (at most the run of
// equal keys is walked; beyond kBtreeGrowCacheAfter pages the page cache is
// grown so the walk does not flush it).  A missing entry is not an error.
//
// Deleting a node: its follower takes its place and its number, keeping the
// smaller of the two prefixes (with the deleted node's bytes up to the
// follower's prefix); the page's prefix total loses the larger.
//
// Merging (databases above on-disk version 8), when a page's fill is not
// NF_ABOVE_THRESHOLD: the page's nodes go onto the end of its left sibling,
// its pointer leaves the parent and the page is freed.  Locks in order:
// parent (where the pointer is found), left sibling, the page, its right
// sibling.  The merge gives up, leaving the tree as it was, when anything is
// unexpected: the do-not-merge flag, no left sibling, a page of another
// index, the pointer not found or first on its parent page, sibling links
// that do not agree, or no room (more than page size - 256 bytes).  Write
// order: the right sibling after the parent, the left sibling after the
// right sibling (or the parent), the freed page after the left sibling.
//
// A root above level 1 left with one child is replaced by that child (the
// slot then names it; the old root is freed after the index root page).

#include <cstdint>

#include "engine/storage/index/btree_pages.h"

namespace Kolvane {

// Pages of equal keys walked before the page cache is grown.
inline constexpr uint32_t kBtreeGrowCacheAfter = 75;

// Removes the entry (insertion's key and number) from the tree of
// insertion->description.  root_window holds the relation's index root
// page; it is released here.
void BTX_remove_key(EngineContext* context, PageWindow* root_window, IndexInsertion* insertion);

// Deletes node (not an end marker) from the page held for writing in window
// (marked here) -> the page's fill.
NodeFill BTX_delete_node(EngineContext* context, PageWindow* window, IndexNodeHeader* node);

}  // namespace Kolvane
