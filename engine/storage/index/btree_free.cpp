// btree_free.cpp: the level-by-level walk that frees a tree's pages.
#include "engine/storage/index/btree_free.h"

#include "engine/storage/cache/page_cache.h"
#include "engine/storage/index/btree_nodes.h"
#include "engine/storage/pages/page_checks.h"
#include "engine/storage/space/page_space.h"

namespace Kolvane {

// Frees parents before children, left to right. With prior 5, root 10 and leaves 20 and 21, the
// releases are 10 after 5, 20 after 10, 21 after 20.
void BTX_free_tree_pages(EngineContext* context, uint16_t relation_id, uint8_t index_id, int32_t root, int32_t prior) {
    ChainWalk walk;
    int32_t previous = prior;
    for (int32_t level_start = root; level_start > 0;) {
        int32_t page_number = level_start;
        level_start = 0;
        for (bool first = true; page_number > 0; first = false) {
            walk.step(page_number);
            PageWindow window;
            PageGuard guard(context, &window);
            window.page_number = page_number;
            window.flags = WIN_LARGE_SCAN;
            const auto* page =
                reinterpret_cast<const IndexTreePage*>(PCACHE_fetch_page(context, &window, kPcacheLevelWrite, 0));
            // A page of another type or owner ends the whole walk, not just this level; pages
            // released earlier stay released.
            if (page->page.page_type != PT_INDEX_TREE || page->relation_id != relation_id || page->index_id != index_id)
                return;
            const auto right = static_cast<int32_t>(page->right_sibling);
            // Only the leftmost page gives the way down, read while the page is still held. A
            // leaf, or a first node that is an end marker, leaves level_start 0, which ends the
            // outer loop after this level.
            if (first && page->level > 0) {
                const IndexNodeHeader* node = BTX_first_node(page);
                if (!BTX_end_marker(node))
                    level_start = BTP_node_number(node);
            }
            guard.release(true);
            PGSP_release_page(context, page_number, previous);
            previous = page_number;
            page_number = right;
        }
    }
}

}  // namespace Kolvane
