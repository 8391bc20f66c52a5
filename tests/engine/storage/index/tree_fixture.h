// tree_fixture.h: index trees for the tests: keys of integers and texts,
// trees bulk-loaded from a list of entries, and a walker that reads a tree
// back level by level, checking its links and markers on the way.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "common/errors/exceptions.h"
#include "engine/data/sort/sorter.h"
#include "engine/shared/base/number_bitmap.h"
#include "engine/storage/cache/page_cache.h"
#include "engine/storage/index/btree_check.h"
#include "engine/storage/index/btree_insert.h"
#include "engine/storage/index/btree_load.h"
#include "engine/storage/index/btree_remove.h"
#include "engine/storage/index/btree_retrieval.h"
#include "engine/storage/index/btree_tree.h"
#include "engine/storage/index/index_key.h"
#include "engine/storage/pages/btree_page_format.h"
#include "engine/storage/pages/page_checks.h"
#include "tests/engine/storage/index/index_fixture.h"

namespace Kolvane::test {

// Pairs a key's encoded bytes with the number stored beside it: a record number in a leaf, a
// child's page number in the levels above. Equality takes in both members, so the leaves that
// walk_tree returns can be compared directly with the entries loaded, once tree_order has sorted
// those.
struct TreeEntry {
    std::vector<uint8_t> key;
    int32_t number = 0;
    bool operator==(const TreeEntry&) const = default;
};

// Copies just the first length bytes, so whatever lies in the key's buffer past its end takes no
// part in later comparisons.
inline std::vector<uint8_t> key_bytes(const Kolvane::IndexKey& key) {
    return std::vector<uint8_t>(key.data, key.data + key.length);
}

// An index description of segments KT_NUMERIC (or key_type) segments on
// fields 0, 1, ...
inline Kolvane::IndexDescription numeric_index(uint16_t segments = 1, uint8_t flags = 0,
                                               uint16_t key_type = Kolvane::KT_NUMERIC) {
    // The id is not set here; TreeHarness::reserve fills it in, and it must be there before a load
    // or a walk by description. With segments = 3 the loop gives {0, type}, {1, type}, {2, type}:
    // segment number and field number are the same.
    Kolvane::IndexDescription description;
    description.segment_count = segments;
    description.flags = flags;
    for (uint16_t s = 0; s < segments; ++s)
        description.segments[s] = {s, key_type};
    return description;
}

// The descriptor borrows the integer and does not copy it, so the integer must stay in place for
// as long as the descriptor is used.
inline Kolvane::ValueDescriptor integer_value(int32_t* value) {
    Kolvane::ValueDescriptor descriptor;
    descriptor.dtype = Kolvane::DT_INTEGER;
    descriptor.length = 4;
    descriptor.address = reinterpret_cast<uint8_t*>(value);
    return descriptor;
}

// The descriptor points into text's own buffer, so the string must outlive it and must not be
// changed meanwhile. The const_cast is there because address is a pointer to mutable bytes. The
// length is held in 16 bits, which limits texts to 65535 bytes.
inline Kolvane::ValueDescriptor text_value(const std::string& text) {
    Kolvane::ValueDescriptor descriptor;
    descriptor.dtype = Kolvane::DT_CHAR;
    descriptor.length = static_cast<uint16_t>(text.size());
    descriptor.address = reinterpret_cast<uint8_t*>(const_cast<char*>(text.data()));
    return descriptor;
}

// The key of integer values for the first values.size() segments.
inline Kolvane::IndexKey integer_key(const Kolvane::IndexDescription& description, std::vector<int32_t> values,
                                     bool partial = false) {
    std::vector<Kolvane::ValueDescriptor> descriptors;
    // Taken by reference, so that each descriptor points at the element inside values and not at a
    // loop copy that would be gone after the pass.
    for (auto& value : values)
        descriptors.push_back(integer_value(&value));
    std::vector<const Kolvane::ValueDescriptor*> pointers;
    // The pointers are collected in a second pass, after descriptors has reached its final size.
    // Taken during the first pass, they would dangle as soon as a push_back moved the vector's
    // storage.
    for (auto& d : descriptors)
        pointers.push_back(&d);
    Kolvane::IndexKey key;
    // EXPECT and not ASSERT, since a fatal assertion can return only from a void function. A key
    // that could not be made is reported as a test failure and still handed back.
    EXPECT_EQ(Kolvane::BTX_make_key(description, static_cast<uint16_t>(values.size()), pointers.data(), &key, partial),
              Kolvane::KeyResult::ok);
    return key;
}

inline Kolvane::IndexKey text_key(const Kolvane::IndexDescription& description, const std::string& text,
                                  bool partial = false) {
    // One segment needs an array of one pointer, and the address of the single local pointer
    // serves as that array. The descriptor and the text are needed only until the key is made.
    const Kolvane::ValueDescriptor value = text_value(text);
    const Kolvane::ValueDescriptor* pointer = &value;
    Kolvane::IndexKey key;
    EXPECT_EQ(Kolvane::BTX_make_key(description, 1, &pointer, &key, partial), Kolvane::KeyResult::ok);
    return key;
}

// What a tree holds, level by level.
struct TreeShape {
    std::vector<TreeEntry> leaves;  // every leaf entry, left to right
    // Counts the root's level too: a tree that is a single leaf page has levels = 1 and pages = 1.
    int levels = 0;
    int pages = 0;
    // In the order of the walk: top level first, each level from left to right. The root is
    // therefore at index 0, and the size equals pages.
    std::vector<int32_t> page_numbers;
};

// Bulk-loads entries (in any order) into the reserved index -> the
// selectivity the load gave.
// A load expected to fail raises expected_error (the selectivity is then -1).
inline float load_tree(Kolvane::EngineContext* context, Kolvane::RelationBlock* relation,
                       Kolvane::IndexDescription* description, const std::vector<TreeEntry>& entries,
                       QEL_STATUS expected_error = 0) {
    const bool descending = description->flags & Kolvane::IDXF_DESCENDING;
    // The key area is sized for the longest key allowed, so all records of the sort have one fixed
    // length, area plus tail, however short their keys are.
    const uint16_t area = Kolvane::BTX_bulk_key_area(Kolvane::kBtreeMaxKey);
    Kolvane::SortKeyDescription keys[Kolvane::kBulkSortKeys];
    // The direction goes into the sort keys here and into the filling of the records below. Both
    // must get the same value, or the sorted order would not fit the index.
    Kolvane::BTX_bulk_sort_keys(area, descending, keys);
    QEL_STATUS status[QEL_STATUS_LENGTH] = {};
    Kolvane::SortHandle* sort = Kolvane::SORTER_begin(status, static_cast<uint16_t>(area + Kolvane::kBulkTailLength),
                                                      Kolvane::kBulkSortKeys, keys, nullptr, nullptr, nullptr);
    EXPECT_NE(sort, nullptr);
    for (const TreeEntry& entry : entries) {
        Kolvane::IndexKey key;
        // The entry's bytes are taken as a finished key and are not encoded again, so the caller
        // passes what key_bytes returns or bytes made by hand, no longer than the key's buffer.
        key.length = static_cast<uint16_t>(entry.key.size());
        std::memcpy(key.data, entry.key.data(), entry.key.size());
        Kolvane::BTX_bulk_fill_record(Kolvane::SORTER_reserve_record(sort), area, key, entry.number, descending);
    }
    // Must come after the last record is filled in and before the tree is created, because the
    // load takes its entries from the finished sort.
    EXPECT_EQ(Kolvane::SORTER_run(status, sort), 0);
    float selectivity = -1;
    QEL_STATUS error = 0;
    // The exception is caught here for two reasons: a failure the test expects becomes a plain
    // code to compare, and the sort is ended below on this path as well. An unexpected failure
    // shows up as a mismatch with expected_error instead of leaving the test.
    try {
        Kolvane::BTX_create_tree(context, relation, description, area, sort, &selectivity);
    } catch (const Kolvane::status_exception&) {
        error = context->status_vector[1];
        // Set again because the load may already have stored a selectivity before it failed.
        selectivity = -1;
    }
    EXPECT_EQ(error, expected_error);
    Kolvane::SORTER_end(sort, nullptr);
    return selectivity;
}

// Reads the tree of root back; every page checked on the way.
inline TreeShape walk_tree(Kolvane::EngineContext* context, uint16_t relation_id, int32_t root, uint8_t index_id) {
    const uint32_t page_size = context->database->page_size;
    TreeShape shape;
    // Leftmost page of the level being read. It starts at the root, moves to the leftmost child
    // after each level, and becomes 0 after the leaves, which ends the loop.
    int32_t first = root;
    // -1 means not known yet: the root page's own level is then taken as the starting point, and
    // later pages are measured against the count down from it.
    int expected_level = -1;
    std::vector<TreeEntry> parents;  // the entries of the level above
    while (first) {
        std::vector<int32_t> level_pages;
        std::vector<std::vector<uint8_t>> first_keys;
        int32_t next_first = 0;
        std::vector<TreeEntry> level_entries;
        // Starts at 0, so the leftmost page must name no left sibling; after that each page must
        // point back at the one just read.
        int32_t left = 0;
        std::vector<uint8_t> previous_end;  // key of the previous page's end-of-page marker
        for (int32_t page_number = first; page_number;) {
            // The guard lives for one turn of the loop, so the page's bytes may be used only
            // inside it. Keys are copied out for that reason, and the right sibling is read before
            // the turn ends.
            Kolvane::PageGuard guard(context, page_number);
            const uint8_t* page = guard.fetch(Kolvane::kPcacheLevelRead, Kolvane::PT_INDEX_TREE);
            const auto* tree = reinterpret_cast<const Kolvane::IndexTreePage*>(page);
            EXPECT_EQ(Kolvane::PAGE_check_image(page, page_size, page_number), Kolvane::PageDamage::none)
                << "page " << page_number;
            EXPECT_EQ(tree->relation_id, relation_id);
            EXPECT_EQ(tree->index_id, index_id);
            EXPECT_EQ(static_cast<int32_t>(tree->left_sibling), left);
            if (expected_level < 0)
                expected_level = tree->level;
            EXPECT_EQ(tree->level, expected_level);
            ++shape.pages;
            shape.page_numbers.push_back(page_number);
            level_pages.push_back(page_number);
            // Kept across the nodes of a page, because a node stores only the part of its key that
            // differs from the key before it. It starts empty on each page, so the first node
            // cannot borrow bytes from the page to the left.
            std::vector<uint8_t> key;
            bool first_node = true;
            // A node is one byte of shared prefix, one byte of length, four bytes of number, then
            // the key's remaining bytes. After key "ABCD", a node with prefix 2, length 1 and byte
            // "X" gives "ABX" and moves offset on by 7.
            for (uint32_t offset = Kolvane::kBtreeNodes; offset < tree->length;) {
                const uint8_t prefix = page[offset];
                const uint8_t length = page[offset + 1];
                const int32_t number = Kolvane::BTX_get_long(page + offset + 2);
                key.resize(prefix);
                key.insert(key.end(), page + offset + 6, page + offset + 6 + length);
                offset += 6 + length;
                // The marker that closes a page repeats the first key of the page to its right. On
                // the leftmost page there is nothing to compare yet, and an empty marker key is
                // passed over as well.
                if (first_node && !previous_end.empty()) {
                    EXPECT_EQ(key, previous_end) << "end-of-page marker and the sibling's first key";
                }
                // Recorded before the marker tests, so a page holding nothing but its end marker
                // still gets its place and the list stays in step with level_pages.
                if (first_node)
                    first_keys.push_back(key);
                first_node = false;
                // This marker says that the level goes on in the right sibling, so its key is kept
                // for the check there. Neither this marker nor the end-of-level one becomes an
                // entry.
                if (number == Kolvane::kBtreeEndPage) {
                    previous_end = key;
                    break;
                }
                if (number == Kolvane::kBtreeEndLevel)
                    break;
                // The first entry of an upper level leads to the leftmost page of the level below.
                // It must be tested before the push_back below makes the list non-empty. In a leaf
                // the number is a record's, not a page's, so next_first stays 0.
                if (level_entries.empty() && tree->level > 0)
                    next_first = number;
                level_entries.push_back({key, number});
            }
            left = page_number;
            page_number = static_cast<int32_t>(tree->right_sibling);
        }
        ++shape.levels;
        if (!parents.empty()) {
            // The level above names every page of this one, in order, by
            // its first key (the leftmost by the empty key).
            EXPECT_EQ(parents.size(), level_pages.size());
            // Bounded by the shorter list, so a wrong count is reported once above and the pages
            // present on both sides are still compared.
            for (size_t i = 0; i < std::min(parents.size(), level_pages.size()); ++i) {
                EXPECT_EQ(parents[i].number, level_pages[i]);
                if (i) {
                    EXPECT_EQ(parents[i].key, first_keys[i]);
                } else {
                    EXPECT_TRUE(parents[i].key.empty());
                }
            }
        }
        parents = level_entries;
        if (expected_level == 0)
            shape.leaves = level_entries;
        // Counts down to the leaves and then to -2, which differs from the -1 of a walk not yet
        // started. A root of level 2 gives 2, 1, 0, -2: three levels read, then first becomes 0.
        expected_level = expected_level > 0 ? expected_level - 1 : -2;
        first = expected_level >= 0 ? next_first : 0;
    }
    return shape;
}

// Joins the free functions above to the context and relation of IndexHarness. The usual order is
// reserve, then load or insert, then walk, since the later steps rely on the id that reserve sets.
class TreeHarness : public IndexHarness {
public:
    explicit TreeHarness(uint32_t page_size = 1024) : IndexHarness(page_size) {}

    // Reserves a slot for description (its id set).
    void reserve(Kolvane::IndexDescription* description, uint32_t transaction = 0) {
        Kolvane::BTX_reserve_slot(context(), relation(), transaction, description);
    }
    float load(Kolvane::IndexDescription* description, const std::vector<TreeEntry>& entries,
               QEL_STATUS expected_error = 0) {
        return load_tree(context(), relation(), description, entries, expected_error);
    }
    // Starts from a root the caller names and does not run the tree checker, unlike the overload
    // below.
    TreeShape walk(int32_t root, uint8_t index_id) { return walk_tree(context(), relation_id, root, index_id); }
    // Reads the index's tree back; the tree checker must find nothing.
    TreeShape walk(const Kolvane::IndexDescription& description) {
        // Only the id of the caller's description is used. The root comes from the description
        // looked up in the database, so a copy that the caller made before the root changed does
        // no harm.
        Kolvane::IndexDescription stored;
        EXPECT_EQ(Kolvane::BTX_lookup_description(context(), relation(), description.id, &stored),
                  Kolvane::IndexLookup::found);
        const Kolvane::TreeCheck check = Kolvane::BTX_check_index(context(), relation(), description.id);
        EXPECT_TRUE(check.problems.empty()) << (check.problems.empty() ? "" : check.problems.front());
        return walk(stored.root, description.id);
    }

    // Inserts one entry through the tree's insertion.
    void insert(Kolvane::IndexDescription* description, const std::vector<uint8_t>& bytes, int32_t number) {
        insert_into(context(), relation(), description, bytes, number);
    }
    // Takes one entry out through the tree's removal.
    void remove(Kolvane::IndexDescription* description, const std::vector<uint8_t>& bytes, int32_t number) {
        insert_into(context(), relation(), description, bytes, number, true);
    }
    // Static, with context and relation passed in, so a test can work through a context other than
    // the harness's own. Insertion and removal share all the preparation and differ only in the
    // final call.
    static void insert_into(Kolvane::EngineContext* context, Kolvane::RelationBlock* relation,
                            Kolvane::IndexDescription* description, const std::vector<uint8_t>& bytes, int32_t number,
                            bool remove = false) {
        Kolvane::IndexKey key;
        key.length = static_cast<uint16_t>(bytes.size());
        std::memcpy(key.data, bytes.data(), bytes.size());
        Kolvane::IndexInsertion insertion;
        insertion.number = number;
        insertion.description = description;
        insertion.relation = relation;
        insertion.key = &key;
        Kolvane::PageWindow root;
        Kolvane::PageGuard guard(context, &root);
        // The index root page has to be in the window before either call below, as both start from
        // it.
        Kolvane::BTX_fetch_root(context, &root, relation);
        if (remove)
            Kolvane::BTX_remove_key(context, &root, &insertion);
        else
            Kolvane::BTX_insert_key(context, &root, &insertion);
        // The bitmap belongs to the caller of the insertion or removal, so it is freed here once
        // the call has returned.
        Kolvane::BITMAP_free(insertion.duplicates);
    }
};

// Entries in tree order: by key (a proper prefix first, last when
// descending), equal keys newest (highest number) first.
inline std::vector<TreeEntry> tree_order(std::vector<TreeEntry> entries, bool descending = false) {
    std::sort(entries.begin(), entries.end(), [&](const TreeEntry& a, const TreeEntry& b) {
        // The direction is given to the comparison instead of reversing the result, so the
        // tie-break stays the same both ways: equal keys numbered 5 and 9 come out as 9, 5 in
        // ascending and in descending order.
        const int order = Kolvane::BTX_compare_keys(a.key.data(), a.key.size(), b.key.data(), b.key.size(), descending);
        return order != 0 ? order < 0 : a.number > b.number;
    });
    return entries;
}

}  // namespace Kolvane::test

namespace Kolvane::test {

// A test evaluator: a value expression is a pointer to its ValueDescriptor
// (null: a null value); record fields are not read.
inline const Kolvane::ValueDescriptor* descriptor_expression(Kolvane::EngineContext*, Kolvane::TreeNode* expression) {
    // Undoes the cast of expression_of. A null expression passes through as a null descriptor, and
    // the context is not used.
    return reinterpret_cast<const Kolvane::ValueDescriptor*>(expression);
}
// The result is a descriptor's address in disguise, fit only for descriptor_expression; reading it
// as a real TreeNode would misread the memory.
inline Kolvane::TreeNode* expression_of(const Kolvane::ValueDescriptor* value) {
    return reinterpret_cast<Kolvane::TreeNode*>(const_cast<Kolvane::ValueDescriptor*>(value));
}

// An equality on the first segment of description's index in relation,
// its one value (for both bounds) read through the evaluator above.
inline Kolvane::IndexRetrieval equality_retrieval(const Kolvane::IndexDescription& description,
                                                  Kolvane::RelationBlock* relation,
                                                  const Kolvane::ValueDescriptor* value) {
    Kolvane::IndexRetrieval retrieval;
    retrieval.description = description;
    retrieval.index_id = description.id;
    retrieval.relation = relation;
    retrieval.flags = Kolvane::IRF_EQUALITY;
    retrieval.lower_count = retrieval.upper_count = 1;
    // Both bounds share one expression, which is what makes the range an equality. The retrieval
    // keeps the descriptor's address, so value must live until the retrieval has been evaluated.
    retrieval.values[0] = retrieval.values[1] = expression_of(value);
    return retrieval;
}

}  // namespace Kolvane::test
