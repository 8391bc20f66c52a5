// btree_page_aid.h: a search aid kept beside a cached B-tree page: every
// few nodes, the node's place and full key, so that a search for a key
// starts its walk near the node it looks for instead of at the first.
#pragma once

// The aid lives in the page buffer's expanded-index slot (the cache frees
// it when the buffer is fetched for change or given to another page) and
// carries the buffer's change sequence, page number, length and prefix
// total of the image it was made from: an aid that does not match them all
// is never used.  It is made only by the sole holder of a page held for
// reading, at the second search of the same image (the first leaves a
// stub), so a page changed between every two searches costs one small
// allocation, not a walk.  The walk it shortens judges the same nodes in
// the same order from the sample on: searches answer exactly as without it.

#include <cstdint>

#include "engine/storage/cache/page_buffer.h"
#include "engine/storage/index/btree_nodes.h"

namespace Kolvane {

// The aid of the tree page held for reading in window, made when this is
// the second search of the page's image and the window is its only holder;
// null when there is none to use (first search, a short page, a page also
// held by others or for change).
const BtreePageAid* BTX_page_aid(PageWindow* window);

}  // namespace Kolvane
