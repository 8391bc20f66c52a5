// sorted_tree.h: SortedTree, the ordered container of the memory pools'
// free-block index and the savepoint undo log: a B+ tree of fixed 100-slot
// nodes that keeps no separator keys, generic over item, ordering and node source.
#pragma once

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <type_traits>

#include "common/memory/scope_guard.h"

namespace Kolvane {

enum class TreeNodeKind { leaf, interior };

// The default node source: the C++ heap.  A node source has
//   void* allocate(size_t bytes, TreeNodeKind kind)   (throws on failure)
//   void  release(void* node, size_t bytes, TreeNodeKind kind)
// and is held by value inside the tree.
struct HeapTreeAllocator {
    void* allocate(size_t bytes, TreeNodeKind) { return ::operator new(bytes); }
    void release(void* node, size_t, TreeNodeKind) { ::operator delete(node); }
};

// Invariants the tree keeps between calls:
// - items strictly ascend along the leaf chain (by Less); no two are equal;
// - the leaves form one doubly linked chain in key order, and the interior
//   nodes of each level one chain of their own;
// - every node but the root holds at least one entry; an interior root holds
//   at least two;
// - an interior node's level counts the interior levels below its children
//   (0: its children are leaves), and levels() is the root's level + 1 (0 while
//   the root is a leaf);
// - the key of a subtree is the first item of its leftmost leaf: nothing
//   else is stored, so an item may be changed in place as long as it keeps
//   its place in the order.
//
// Item must be trivially copyable: items move between nodes with memmove.
// Less is a strict weak ordering: Less()(a, b) is true when a sorts before b.
template <typename Item, typename Less, typename NodeAllocator = HeapTreeAllocator>
class SortedTree {
    static_assert(std::is_trivially_copyable_v<Item>, "tree items move by memmove");

public:
    static constexpr int kCapacity = 100;   // items per leaf, children per interior node
    static constexpr int kFillLimit = 75;   // light neighbour / merge limit
    static constexpr int kMaxLevels = 16;   // far beyond any tree that fits in memory

    struct Interior;

    struct Leaf {
        int32_t count;
        Item items[kCapacity];
        Interior* parent;
        Leaf* next;
        Leaf* prior;
    };

    struct Interior {
        int32_t count;
        void* children[kCapacity];  // Leaf* when level == 0, else Interior*
        int32_t level;
        Interior* parent;
        Interior* next;
        Interior* prior;
    };

    static constexpr size_t kLeafSize = sizeof(Leaf);
    static constexpr size_t kInteriorSize = sizeof(Interior);

    // root_leaf, when given, is memory of kLeafSize bytes that becomes the
    // empty root leaf; the tree owns it from then on and releases it through
    // the allocator like any other node.  Without it the root leaf is made
    // by the first insertion.
    explicit SortedTree(NodeAllocator allocator = NodeAllocator(), void* root_leaf = nullptr)
        : allocator_(allocator) {
        if (root_leaf)
            root_ = make_leaf(root_leaf, nullptr);
    }

    SortedTree(const SortedTree&) = delete;
    SortedTree& operator=(const SortedTree&) = delete;

    ~SortedTree() { clear(); }

    NodeAllocator& allocator() { return allocator_; }
    int levels() const { return levels_; }
    const void* root() const { return root_; }

    // The item that the last failed insertion left outside the tree.
    const Item& parked_item() const { return parked_; }

    // Sets the cursor to the first item not below key and tells whether an
    // equal item exists.  Past the end of the tree the cursor leaf is null.
    bool locate(const Item& key) {
        cursor_leaf_ = nullptr;
        cursor_pos_ = 0;
        if (!root_)
            return false;
        Leaf* leaf = descend(key);
        int pos = 0;
        const bool found = search_node(leaf, key, &pos);
        if (pos == leaf->count) {
            leaf = leaf->next;
            pos = 0;
        }
        cursor_leaf_ = leaf;
        cursor_pos_ = pos;
        return found;
    }

    // Sets the cursor to the first item; false when the tree is empty.
    bool first() {
        cursor_leaf_ = nullptr;
        cursor_pos_ = 0;
        if (!root_)
            return false;
        void* node = root_;
        for (int level = levels_; level > 0; --level)
            node = static_cast<Interior*>(node)->children[0];
        Leaf* leaf = static_cast<Leaf*>(node);
        if (leaf->count > 0)
            cursor_leaf_ = leaf;
        return cursor_leaf_ != nullptr;
    }

    // Moves the cursor to the next item; false (and a null cursor) past the end.
    bool next() {
        if (!cursor_leaf_)
            return false;
        if (++cursor_pos_ >= cursor_leaf_->count) {
            cursor_leaf_ = cursor_leaf_->next;
            cursor_pos_ = 0;
        }
        return cursor_leaf_ != nullptr;
    }

    const Leaf* cursor_leaf() const { return cursor_leaf_; }
    int cursor_position() const { return cursor_pos_; }

    // The item under the cursor, null past the end.  The caller may change
    // it in place only if it keeps its place in the order.
    Item* cursor_item() { return cursor_leaf_ ? &cursor_leaf_->items[cursor_pos_] : nullptr; }

    // The item just before the cursor in the order, null when there is none.
    const Item* item_before_cursor() const {
        if (!cursor_leaf_)
            return nullptr;
        if (cursor_pos_ > 0)
            return &cursor_leaf_->items[cursor_pos_ - 1];
        const Leaf* prior = cursor_leaf_->prior;
        return prior ? &prior->items[prior->count - 1] : nullptr;
    }

    // Lower-bound position of key in one leaf; true when the item there equals key.
    bool search_node(const Leaf* leaf, const Item& key, int* position) const {
        int low = 0;
        int high = leaf->count;
        while (low < high) {
            const int mid = (low + high) / 2;
            if (less_(leaf->items[mid], key))
                low = mid + 1;
            else
                high = mid;
        }
        *position = low;
        return low < leaf->count && !less_(key, leaf->items[low]);
    }

    // Lower-bound position of key among the children of node, each child
    // standing for its leftmost item.
    void search_interior(const Interior* node, const Item& key, int* position) const {
        int low = 0;
        int high = node->count;
        while (low < high) {
            const int mid = (low + high) / 2;
            if (less_(leftmost_item(node, mid), key))
                low = mid + 1;
            else
                high = mid;
        }
        *position = low;
    }

    // The first item of the leftmost leaf under child `child` of node.
    const Item& leftmost_item(const Interior* node, int child) const {
        const void* n = node->children[child];
        for (int level = node->level; level > 0; --level)
            n = static_cast<const Interior*>(n)->children[0];
        return static_cast<const Leaf*>(n)->items[0];
    }

    // Enters item.  False when an equal item is present (nothing changes).
    // When the node source fails, every node this call obtained is given
    // back, one item is left outside the tree in parked_item() (the new
    // item, or the item that a split would have moved to the new leaf), the
    // tree stays ordered without it, and the exception passes on.
    // The cursor is void afterwards.
    bool insert(const Item& item) {
        cursor_leaf_ = nullptr;
        if (!root_) {
            auto park = make_scope_guard([&] { parked_ = item; });
            root_ = make_leaf(allocator_.allocate(kLeafSize, TreeNodeKind::leaf), nullptr);
            park.dismiss();
        }
        Leaf* leaf = descend(item);
        int pos = 0;
        if (search_node(leaf, item, &pos))
            return false;

        if (leaf->count < kCapacity) {
            insert_item(leaf, pos, item);
            return true;
        }
        // A full leaf passes one item to a neighbour with room ...
        if (leaf->next && leaf->next->count < kCapacity) {
            if (pos == kCapacity) {
                insert_item(leaf->next, 0, item);
            } else {
                insert_item(leaf->next, 0, leaf->items[kCapacity - 1]);
                --leaf->count;
                insert_item(leaf, pos, item);
            }
            return true;
        }
        if (leaf->prior && leaf->prior->count < kCapacity) {
            Leaf* prior = leaf->prior;
            if (pos == 0) {
                prior->items[prior->count++] = item;
            } else {
                prior->items[prior->count++] = leaf->items[0];
                remove_item(leaf, 0);
                insert_item(leaf, pos - 1, item);
            }
            return true;
        }

        // ... or splits off a new leaf that holds exactly one item.  Every
        // node the split needs is obtained before anything changes, so a
        // failure has nothing to undo but the parking.
        Pending pending;
        {
            auto undo = make_scope_guard([&] {
                pending.give_back(allocator_);
                if (pos == kCapacity) {
                    parked_ = item;
                } else {
                    parked_ = leaf->items[kCapacity - 1];
                    --leaf->count;
                    insert_item(leaf, pos, item);
                }
            });
            obtain_split_nodes(leaf, pending);
            undo.dismiss();
        }
        Leaf* fresh = make_leaf(pending.leaf, leaf->parent);
        pending.leaf = nullptr;
        if (pos == kCapacity) {
            fresh->items[0] = item;
        } else {
            fresh->items[0] = leaf->items[kCapacity - 1];
            --leaf->count;
            insert_item(leaf, pos, item);
        }
        fresh->count = 1;
        fresh->prior = leaf;
        fresh->next = leaf->next;
        if (leaf->next)
            leaf->next->prior = fresh;
        leaf->next = fresh;
        enter_parent(leaf, fresh, true, pending);
        assert(pending.count == 0);
        return true;
    }

    // Removes the item under the cursor (which must be on an item).  Leaves
    // and interior nodes that become empty or light merge with a neighbour
    // as described at remove_node.  The cursor is void afterwards.
    void remove_at_cursor() {
        Leaf* leaf = cursor_leaf_;
        const int pos = cursor_pos_;
        assert(leaf && pos < leaf->count);
        cursor_leaf_ = nullptr;
        cursor_pos_ = 0;

        if (levels_ == 0) {
            remove_item(leaf, pos);
            return;
        }
        if (leaf->count == 1) {
            // The last item of a leaf: drop the leaf when a neighbour is
            // light, else take an item over from a neighbour.
            if ((leaf->prior && leaf->prior->count <= kFillLimit) ||
                (leaf->next && leaf->next->count <= kFillLimit)) {
                leaf->count = 0;
                remove_node(leaf, true);
            } else if (leaf->prior) {
                Leaf* prior = leaf->prior;
                leaf->items[0] = prior->items[--prior->count];
            } else {
                leaf->items[0] = leaf->next->items[0];
                remove_item(leaf->next, 0);
            }
            return;
        }
        remove_item(leaf, pos);
        if (leaf->prior && leaf->prior->count + leaf->count <= kFillLimit) {
            Leaf* prior = leaf->prior;
            std::memmove(&prior->items[prior->count], &leaf->items[0], sizeof(Item) * leaf->count);
            prior->count += leaf->count;
            leaf->count = 0;
            remove_node(leaf, true);
        } else if (leaf->next && leaf->count + leaf->next->count <= kFillLimit) {
            Leaf* next = leaf->next;
            std::memmove(&leaf->items[leaf->count], &next->items[0], sizeof(Item) * next->count);
            leaf->count += next->count;
            next->count = 0;
            remove_node(next, true);
        }
    }

    // Releases every node: the leaves along their chain from the leftmost,
    // then each interior level along its chain, bottom up.  The tree is
    // empty afterwards (its next insertion makes a new root leaf).
    void clear() {
        if (!root_)
            return;
        Interior* firsts[kMaxLevels + 1] = {};
        void* node = root_;
        for (int level = levels_; level > 0; --level) {
            firsts[level] = static_cast<Interior*>(node);
            node = static_cast<Interior*>(node)->children[0];
        }
        for (Leaf* leaf = static_cast<Leaf*>(node); leaf;) {
            Leaf* next = leaf->next;
            allocator_.release(leaf, kLeafSize, TreeNodeKind::leaf);
            leaf = next;
        }
        for (int level = 1; level <= levels_; ++level) {
            for (Interior* in = firsts[level]; in;) {
                Interior* next = in->next;
                allocator_.release(in, kInteriorSize, TreeNodeKind::interior);
                in = next;
            }
        }
        forget();
    }

    // Drops every node without releasing it, for an owner whose nodes go
    // away with the memory that holds them.
    void forget() {
        root_ = nullptr;
        levels_ = 0;
        cursor_leaf_ = nullptr;
        cursor_pos_ = 0;
    }

private:
    // Nodes obtained for one split before the tree changes.
    struct Pending {
        void* leaf = nullptr;
        void* interiors[kMaxLevels + 1] = {};
        int count = 0;  // interiors still unused, taken from the front

        void* take_interior() {
            assert(count > 0);
            void* node = interiors[0];
            std::memmove(&interiors[0], &interiors[1], sizeof(void*) * static_cast<size_t>(--count));
            return node;
        }
        void give_back(NodeAllocator& allocator) {
            if (leaf)
                allocator.release(leaf, kLeafSize, TreeNodeKind::leaf);
            leaf = nullptr;
            for (int i = 0; i < count; ++i)
                allocator.release(interiors[i], kInteriorSize, TreeNodeKind::interior);
            count = 0;
        }
    };

    static Leaf* make_leaf(void* memory, Interior* parent) {
        Leaf* leaf = new (memory) Leaf;
        leaf->count = 0;
        leaf->parent = parent;
        leaf->next = nullptr;
        leaf->prior = nullptr;
        return leaf;
    }

    static Interior* make_interior(void* memory, int32_t level, Interior* parent) {
        Interior* node = new (memory) Interior;
        node->count = 0;
        node->level = level;
        node->parent = parent;
        node->next = nullptr;
        node->prior = nullptr;
        return node;
    }

    // At each level the first child whose leftmost item is not below key,
    // stepping back one child when there is none or its leftmost item is
    // above key (never before the first child).
    Leaf* descend(const Item& key) const {
        void* node = root_;
        for (int level = levels_; level > 0; --level) {
            const Interior* in = static_cast<const Interior*>(node);
            int pos = 0;
            search_interior(in, key, &pos);
            if ((pos == in->count || less_(key, leftmost_item(in, pos))) && pos > 0)
                --pos;
            node = in->children[pos];
        }
        return static_cast<Leaf*>(node);
    }

    static void insert_item(Leaf* leaf, int pos, const Item& item) {
        std::memmove(&leaf->items[pos + 1], &leaf->items[pos], sizeof(Item) * static_cast<size_t>(leaf->count - pos));
        leaf->items[pos] = item;
        ++leaf->count;
    }

    static void remove_item(Leaf* leaf, int pos) {
        --leaf->count;
        std::memmove(&leaf->items[pos], &leaf->items[pos + 1], sizeof(Item) * static_cast<size_t>(leaf->count - pos));
    }

    static Interior*& parent_of(void* node, bool is_leaf) {
        return is_leaf ? static_cast<Leaf*>(node)->parent : static_cast<Interior*>(node)->parent;
    }

    // Children of node are leaves when its level is 0.
    static void adopt(Interior* node, void* child) { parent_of(child, node->level == 0) = node; }

    static void insert_child(Interior* node, int pos, void* child) {
        std::memmove(&node->children[pos + 1], &node->children[pos],
                     sizeof(void*) * static_cast<size_t>(node->count - pos));
        node->children[pos] = child;
        ++node->count;
        adopt(node, child);
    }

    static void remove_child(Interior* node, int pos) {
        --node->count;
        std::memmove(&node->children[pos], &node->children[pos + 1],
                     sizeof(void*) * static_cast<size_t>(node->count - pos));
    }

    static int index_of_child(const Interior* node, const void* child) {
        for (int i = 0; i < node->count; ++i)
            if (node->children[i] == child)
                return i;
        assert(!"child not under its parent");
        return -1;
    }

    static bool has_room(const Interior* node) { return node && node->count < kCapacity; }

    // Obtains the new leaf and the interior nodes that entering it will
    // need: one for every full level above whose neighbours are full too,
    // and a new root when the split reaches the top.
    void obtain_split_nodes(Leaf* leaf, Pending& pending) {
        int interiors = 0;
        for (Interior* node = leaf->parent;; node = node->parent) {
            if (!node) {
                ++interiors;
                break;
            }
            if (node->count < kCapacity || has_room(node->next) || has_room(node->prior))
                break;
            ++interiors;
        }
        assert(interiors <= kMaxLevels);
        pending.leaf = allocator_.allocate(kLeafSize, TreeNodeKind::leaf);
        while (pending.count < interiors) {
            pending.interiors[pending.count] = allocator_.allocate(kInteriorSize, TreeNodeKind::interior);
            ++pending.count;
        }
    }

    // Enters fresh, the node just linked after left in the chain of its
    // level (with left's parent), into the level above.
    void enter_parent(void* left, void* fresh, bool is_leaf, Pending& pending) {
        for (;;) {
            Interior* parent = parent_of(left, is_leaf);
            if (!parent) {
                Interior* root = make_interior(pending.take_interior(), levels_, nullptr);
                root->children[0] = left;
                root->children[1] = fresh;
                root->count = 2;
                adopt(root, left);
                adopt(root, fresh);
                root_ = root;
                ++levels_;
                return;
            }
            const int pos = index_of_child(parent, left) + 1;
            if (parent->count < kCapacity) {
                insert_child(parent, pos, fresh);
                return;
            }
            if (has_room(parent->next)) {
                Interior* next = parent->next;
                if (pos == kCapacity) {
                    insert_child(next, 0, fresh);
                } else {
                    void* last = parent->children[kCapacity - 1];
                    --parent->count;
                    insert_child(next, 0, last);
                    insert_child(parent, pos, fresh);
                }
                return;
            }
            if (has_room(parent->prior)) {
                Interior* prior = parent->prior;
                if (pos == 0) {
                    insert_child(prior, prior->count, fresh);
                } else {
                    insert_child(prior, prior->count, parent->children[0]);
                    remove_child(parent, 0);
                    insert_child(parent, pos - 1, fresh);
                }
                return;
            }
            Interior* split = make_interior(pending.take_interior(), parent->level, parent->parent);
            if (pos == kCapacity) {
                split->children[0] = fresh;
            } else {
                split->children[0] = parent->children[kCapacity - 1];
                --parent->count;
                insert_child(parent, pos, fresh);
            }
            split->count = 1;
            adopt(split, split->children[0]);
            split->prior = parent;
            split->next = parent->next;
            if (parent->next)
                parent->next->prior = split;
            parent->next = split;
            left = parent;
            fresh = split;
            is_leaf = false;
        }
    }

    static void unlink(void* node, bool is_leaf) {
        if (is_leaf) {
            Leaf* leaf = static_cast<Leaf*>(node);
            if (leaf->prior)
                leaf->prior->next = leaf->next;
            if (leaf->next)
                leaf->next->prior = leaf->prior;
        } else {
            Interior* in = static_cast<Interior*>(node);
            if (in->prior)
                in->prior->next = in->next;
            if (in->next)
                in->next->prior = in->prior;
        }
    }

    // Takes node (empty, or merged away) out of the tree and releases it.
    // A parent left without children goes too when a neighbour of it is
    // light, else borrows a child from a neighbour; a parent that keeps
    // children merges with a neighbour when together they hold at most
    // kFillLimit; a root left with one child gives way to that child.
    void remove_node(void* node, bool is_leaf) {
        unlink(node, is_leaf);
        Interior* parent = parent_of(node, is_leaf);
        assert(parent);
        if (parent->count == 1) {
            assert(parent != root_);
            if ((parent->prior && parent->prior->count <= kFillLimit) ||
                (parent->next && parent->next->count <= kFillLimit)) {
                parent->count = 0;
                remove_node(parent, false);
            } else if (parent->prior) {
                Interior* prior = parent->prior;
                parent->children[0] = prior->children[--prior->count];
                adopt(parent, parent->children[0]);
            } else {
                Interior* next = parent->next;
                parent->children[0] = next->children[0];
                remove_child(next, 0);
                adopt(parent, parent->children[0]);
            }
        } else {
            remove_child(parent, index_of_child(parent, node));
            if (parent == root_ && parent->count == 1) {
                void* only = parent->children[0];
                parent_of(only, parent->level == 0) = nullptr;
                root_ = only;
                --levels_;
                allocator_.release(parent, kInteriorSize, TreeNodeKind::interior);
            } else if (parent->prior && parent->prior->count + parent->count <= kFillLimit) {
                Interior* prior = parent->prior;
                for (int i = 0; i < parent->count; ++i)
                    insert_child(prior, prior->count, parent->children[i]);
                parent->count = 0;
                remove_node(parent, false);
            } else if (parent->next && parent->count + parent->next->count <= kFillLimit) {
                Interior* next = parent->next;
                for (int i = 0; i < next->count; ++i)
                    insert_child(parent, parent->count, next->children[i]);
                next->count = 0;
                remove_node(next, false);
            }
        }
        allocator_.release(node, is_leaf ? kLeafSize : kInteriorSize,
                           is_leaf ? TreeNodeKind::leaf : TreeNodeKind::interior);
    }

    NodeAllocator allocator_;
    int levels_ = 0;
    Leaf* cursor_leaf_ = nullptr;
    void* root_ = nullptr;
    int cursor_pos_ = 0;
    Item parked_{};
    [[no_unique_address]] Less less_{};
};

}  // namespace Kolvane
