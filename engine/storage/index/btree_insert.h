// btree_insert.h: adding a (key, number) entry to an index tree: the place
// on a page, splitting a full page, carrying the new page's pointer up
// through the levels and growing the tree at the root.
#pragma once

// Descent: from the root, each level above the leaves through
// BTX_find_branch_node (moving right across end-of-page markers), the
// window handed over to the child (fetched for writing at the level the
// entry goes to, else for reading).  On the page the new node goes in front
// of the first node not below its key, so a new duplicate goes in front of
// its equals; an end-of-page marker whose key equals the new key sends it
// right.  On a level above the leaves, among equal keys the pointer goes
// directly in front of the pointer of the request's sibling.
//
// A node inserted takes prefix p (the bytes it shares with the node before
// it) and the key bytes after p; the node behind it is re-prefixed against
// the new key.  Growth = key length - p + 6 + the follower's old prefix -
// its new one.
//
// Split (the page would pass the page size): the page is built in a scratch
// buffer; the split node is the node before the new one when the new node
// stands right before the end marker (ascending loads leave full pages),
// else the last node that starts before the middle ((page size - 34) / 2),
// moved on where one of the halves would not fit.  The new right page
// starts with the split node at prefix 0 and takes the nodes behind it; the
// old page keeps the split node as its end-of-page marker (its number -2,
// its key the new page's first key) and carries the do-not-merge flag until
// its parent has the new pointer.  Write order: the new page after the
// child its new node names (above the leaves), the old page after the new
// page (and written on release), the old right sibling (its left link
// fixed) after the new page, a parent after the child its new pointer names,
// a new root after the old root, the index root page after the new root.
//
// Unique indices: the record numbers of every entry after the new one with
// an equal key are collected, across the right siblings too while the run
// of equal keys goes on there.
//
// Errors: corruption 204 for a page of another index or level met on the
// way, and for a split root whose new sibling has another level.

#include <cstdint>

#include "engine/storage/index/btree_pages.h"

namespace Kolvane {

// The answer of BTX_insert_node.
enum class NodeInsert {
    inserted,  // in place, nothing split
    go_right,  // the entry belongs on the right sibling
    split,     // inserted; the page split (see PageSplit)
};

// A page that split: the new right page, the page that split, its right
// sibling before the split, its level and the new page's first key (the key
// of the pointer the parent takes).
struct PageSplit {
    int32_t new_page = 0;
    int32_t page = 0;
    int32_t right_sibling = 0;
    uint8_t level = 0;
    IndexKey key;
};

// Adds the entry of insertion (its key at most kBtreeMaxKey bytes) to the
// tree of insertion->description.  root_window holds the relation's index
// root page; it is released (handed over to the tree) here.  On return a
// unique index's duplicates hold the numbers of the entries with an equal
// key that follow the new one.
void BTX_insert_key(EngineContext* context, PageWindow* root_window, IndexInsertion* insertion);

// Inserts a node for insertion into the page held for writing in window.
// go_right: nothing changed.  split: *split describes it; the window still
// holds the old page.  *duplicates_right (unique leaves) gets the page at
// which the run of equal keys goes on (0: it ended here).
NodeInsert BTX_insert_node(EngineContext* context, PageWindow* window, IndexInsertion* insertion, PageSplit* split,
                           int32_t* duplicates_right);

// The parent level's side of split (made by BTX_insert_node on a page
// below the root): the pointer to the new page goes in at the level above,
// splitting further up as needed, and the do-not-merge flag before the new
// page is cleared.  insertion gives the relation and index.
void BTX_insert_split_pointer(EngineContext* context, IndexInsertion* insertion, const PageSplit& split);

}  // namespace Kolvane
