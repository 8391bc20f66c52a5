// btree_check.cpp: the level-by-level walk of a tree check: page copies,
// the page checks, links, child lists and key order.
#include "engine/storage/index/btree_check.h"

#include <cstring>
#include <exception>
#include <string>
#include <unordered_set>

#include "common/errors/exceptions.h"
#include "engine/shared/base/engine_errors.h"
#include "engine/storage/cache/page_cache.h"
#include "engine/storage/index/btree_nodes.h"
#include "engine/storage/pages/page_checks.h"

namespace Kolvane {

namespace {

using Key = std::string;

// A child as the level above lists it: its page and the keys its entries lie
// between (no low bound for the empty first key of a level).
struct Child {
    int32_t page;
    bool has_low;
    Key low;
    bool has_high;
    Key high;
};

// The status code of an error the walk met and the texts it carries.
std::string error_text(const status_exception& error) {
    std::string text = "status " + std::to_string(error.value());
    const QEL_STATUS* status = ERRS_status_vector();
    for (int n = 2; n + 1 < QEL_STATUS_LENGTH && status[n] != STATUS_ARG_END; n += 2) {
        if (status[n] == STATUS_ARG_COUNTED) {
            ++n;
            continue;
        }
        if (status[n] == STATUS_ARG_STRING && status[n + 1])
            text += std::string(", ") + reinterpret_cast<const char*>(status[n + 1]);
    }
    return text;
}

class TreeChecker {
public:
    TreeChecker(EngineContext* context, uint16_t relation_id, uint8_t index_id, bool descending,
                const LeafVisitor& visitor, TreeCheck* check)
        : context_(context),
          relation_id_(relation_id),
          index_id_(index_id),
          descending_(descending),
          visitor_(visitor),
          check_(check),
          image_(context->database->page_size) {}

    void run(int32_t root) {
        int level = -1;
        std::vector<Child> children;
        for (int32_t start = root; start;) {
            std::vector<Child> listed;
            int32_t next_start = 0;
            if (!walk_level(start, &level, children, &listed, &next_start))
                return;
            ++check_->levels;
            if (level == 0)
                return;
            if (!next_start) {
                problem(start, "the level above the leaves lists no child");
                return;
            }
            children = std::move(listed);
            start = next_start;
            --level;
        }
    }

private:
    void problem(int32_t page, const std::string& text) {
        check_->problems.push_back("page " + std::to_string(page) + ": " + text);
    }

    int compare(const Key& a, const Key& b) const {
        return BTX_compare_keys(reinterpret_cast<const uint8_t*>(a.data()), a.size(),
                                reinterpret_cast<const uint8_t*>(b.data()), b.size(), descending_);
    }

    // Copies page into image_ -> false (a finding made) when it cannot be
    // read or its image is damaged.
    bool read_page(int32_t page) {
        try {
            PageWindow window;
            PageGuard guard(context_, &window);
            window.page_number = page;
            const uint8_t* bytes = PCACHE_fetch_page(context_, &window, kPcacheLevelRead, 0);
            std::memcpy(image_.data(), bytes, image_.size());
            guard.release();
        } catch (const status_exception& error) {
            problem(page, "cannot be read (" + error_text(error) + ")");
            return false;
        }
        const auto* tree = reinterpret_cast<const IndexTreePage*>(image_.data());
        if (tree->page.page_type != PT_INDEX_TREE) {
            problem(page, "is not a B-tree page (type " + std::to_string(tree->page.page_type) + ")");
            return false;
        }
        const PageDamage damage = PAGE_check_image(image_.data(), static_cast<uint32_t>(image_.size()), page);
        if (damage != PageDamage::none) {
            problem(page, PAGE_damage_text(damage));
            return false;
        }
        return true;
    }

    // Walks one level from start.  children: what the level above listed
    // (empty at the root).  Fills listed with this level's children and
    // *next_start with the first of them.  -> false when the walk must stop.
    bool walk_level(int32_t start, int* level, const std::vector<Child>& children, std::vector<Child>* listed,
                    int32_t* next_start) {
        int32_t previous = 0;
        uint32_t previous_left = 0;  // the left sibling the page before names
        bool previous_split = false;  // the page before carries the do-not-merge flag
        const Child* previous_child = nullptr;
        size_t index = 0;  // the next child the level above lists
        bool have_key = false;
        Key last_key;  // the last key met on this level
        bool have_marker = false;
        Key marker_key;  // the previous page's end-of-page marker
        for (int32_t page_number = start; page_number;) {
            if (!seen_.insert(page_number).second) {
                problem(page_number, "is reached twice");
                return false;
            }
            if (!read_page(page_number))
                return false;
            ++check_->pages;
            check_->page_list.push_back(page_number);
            const auto* page = reinterpret_cast<const IndexTreePage*>(image_.data());
            if (page->relation_id != relation_id_ || page->index_id != index_id_)
                problem(page_number, "belongs to relation " + std::to_string(page->relation_id) + " index " +
                                         std::to_string(page->index_id));
            if (*level < 0)
                *level = page->level;
            if (page->level != *level) {
                problem(page_number,
                        "has level " + std::to_string(page->level) + ", expected " + std::to_string(*level));
                return false;
            }
            // The old right sibling of a split reaches the disk after the
            // split page and its new half, so a crash may leave it naming
            // the split page, which the new half before it names too.
            if (page->left_sibling != static_cast<uint32_t>(previous) &&
                !(previous && page->left_sibling != 0 && page->left_sibling == previous_left))
                problem(page_number, "has left sibling " + std::to_string(page->left_sibling) + ", expected " +
                                         std::to_string(previous));
            // A page the level above does not list yet is the new half of a
            // split whose pointer did not reach the parent (its left half
            // keeps the do-not-merge flag until it does): it shares the
            // key range of its left half.
            const Child* child = nullptr;
            if (!children.empty()) {
                if (index < children.size() && children[index].page == page_number)
                    child = &children[index++];
                else if (previous_split)
                    child = previous_child;
                else if (index >= children.size())
                    problem(page_number, "is not listed by the level above");
                else
                    problem(page_number,
                            "stands where the level above lists page " + std::to_string(children[index].page));
            }
            walk_nodes(page_number, page, child, listed, next_start, &have_key, &last_key, &have_marker, &marker_key);
            previous = page_number;
            previous_left = page->left_sibling;
            previous_split = (page->page.page_flags & kBtreeDontMerge) != 0;
            previous_child = child;
            page_number = static_cast<int32_t>(page->right_sibling);
        }
        if (!children.empty() && index < children.size())
            problem(start, "level " + std::to_string(*level) + " reaches " + std::to_string(index) + " of the " +
                               std::to_string(children.size()) + " pages the level above lists");
        return true;
    }

    void walk_nodes(int32_t page_number, const IndexTreePage* page, const Child* child, std::vector<Child>* listed,
                    int32_t* next_start, bool* have_key, Key* last_key, bool* have_marker, Key* marker_key) {
        uint8_t buffer[kBtreeKeyBuffer];
        uint16_t length = 0;
        bool first = true;
        for (const IndexNodeHeader* node = BTX_first_node(page);; node = BTX_next_node(page, node), first = false) {
            length = BTX_expand_node(node, buffer, length);
            const Key key(reinterpret_cast<const char*>(buffer), length);
            const int32_t number = BTP_node_number(node);
            if (number == kBtreeEndLevel)
                return;
            if (first && *have_marker && compare(*marker_key, key) > 0)
                problem(page_number, "begins below the end-of-page marker of its left sibling");
            if (number == kBtreeEndPage) {
                if (*have_key && compare(*last_key, key) > 0)
                    problem(page_number, "ends with an end-of-page marker below its last key");
                *have_marker = true;
                *marker_key = key;
                return;
            }
            const bool empty_first = first && page->level > 0 && length == 0 && !page->left_sibling;
            if (!empty_first) {
                if (*have_key && compare(*last_key, key) > 0)
                    problem(page_number, "keys out of order at offset " + std::to_string(BTX_node_offset(page, node)));
                if (child && child->has_low && compare(key, child->low) < 0)
                    problem(page_number, "holds a key below its pointer's key");
                if (child && child->has_high && compare(key, child->high) > 0)
                    problem(page_number, "holds a key above the next pointer's key");
                *have_key = true;
                *last_key = key;
            }
            if (page->level == 0) {
                ++check_->entries;
                if (visitor_)
                    visitor_(buffer, length, number);
                continue;
            }
            if (!*next_start)
                *next_start = number;
            if (!listed->empty() && !listed->back().has_high) {
                listed->back().has_high = true;
                listed->back().high = key;
            }
            listed->push_back({number, !empty_first, key, false, {}});
        }
    }

    EngineContext* context_;
    uint16_t relation_id_;
    uint8_t index_id_;
    bool descending_;
    const LeafVisitor& visitor_;
    TreeCheck* check_;
    std::vector<uint8_t> image_;
    std::unordered_set<int32_t> seen_;
};

}  // namespace

TreeCheck BTX_check_tree(EngineContext* context, uint16_t relation_id, uint8_t index_id, int32_t root, bool descending,
                         const LeafVisitor& visitor) {
    TreeCheck check;
    if (root <= 0) {
        check.problems.push_back("the index has no root page");
        return check;
    }
    try {
        TreeChecker(context, relation_id, index_id, descending, visitor, &check).run(root);
    } catch (const status_exception& error) {
        check.problems.push_back("the walk stopped (" + error_text(error) + ")");
    }
    return check;
}

TreeCheck BTX_check_index(EngineContext* context, RelationBlock* relation, uint8_t n, const LeafVisitor& visitor) {
    IndexDescription description;
    try {
        if (BTX_lookup_description(context, relation, n, &description) != IndexLookup::found) {
            TreeCheck check;
            check.problems.push_back("index " + std::to_string(n) + " has no tree");
            return check;
        }
    } catch (const status_exception& error) {
        TreeCheck check;
        check.problems.push_back("the index root page cannot be read (status " + std::to_string(error.value()) + ")");
        return check;
    }
    return BTX_check_tree(context, relation->id, n, description.root, (description.flags & IDXF_DESCENDING) != 0,
                          visitor);
}

}  // namespace Kolvane
