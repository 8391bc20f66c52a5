// btree_bench.cpp: index trees on integer keys: a bulk load of n random
// keys, point lookups and range lookups into record bitmaps, and the same
// keys inserted one by one, printed as "name value unit" lines.
//
// Usage: btree_bench [-n keys] [-q point_lookups] [-g range_lookups]
//                    [-w range_width]
//
// The storage layer is driven directly: 4 KB pages, a page cache that
// holds the whole index, one relation with one single-segment index
// (KT_NUMERIC keys of 32-bit integers).  Keys are random integers in
// 0 .. 4n (so about one in nine is a duplicate), record numbers 1 .. n.  A
// point lookup is an equality retrieval of one random key; a range lookup
// takes every key in [k, k + width).  The database lives in a directory of
// its own, removed at the end.  A failure prints its status code and ends
// the run with exit code 1.
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <random>
#include <vector>

#include "bench/bench_report.h"
#include "bench/bench_database.h"
#include "engine/shared/base/number_bitmap.h"
#include "engine/storage/index/btree_check.h"
#include "engine/storage/index/btree_insert.h"
#include "engine/storage/index/btree_load.h"
#include "engine/storage/index/btree_retrieval.h"
#include "engine/storage/index/btree_tree.h"
#include "engine/storage/index/record_keys.h"

using namespace Kolvane;

namespace {

constexpr uint16_t kRelation = 128;
constexpr uint32_t kPageSize = 4096;
// 16384 buffers of 4096 bytes give a cache of 64 MB.
constexpr uint32_t kBuffers = 16384;

// Suite relies on main having checked these numbers: with keys at 0, the lookups would take a
// remainder by zero, and with a count of 0 they would divide by zero when averaging.
struct Options {
    long keys = 1000000;
    long point_lookups = 200000;
    long range_lookups = 20000;
    int range_width = 100;
};

// The retrieval code hands back bounds as expression nodes, but lookups() stores plain
// ValueDescriptor pointers there under a cast. This callback undoes that cast, so the two must
// change together.
const ValueDescriptor* descriptor_expression(EngineContext*, TreeNode* expression) {
    return reinterpret_cast<const ValueDescriptor*>(expression);
}

IndexDescription integer_index() {
    IndexDescription description;
    description.segment_count = 1;
    description.segments[0] = {0, KT_NUMERIC};
    return description;
}

// The descriptor points at the parameter itself, so it is valid only during this call; the
// finished key is returned by value.
IndexKey integer_key(const IndexDescription& description, int32_t value) {
    ValueDescriptor descriptor;
    descriptor.dtype = DT_INTEGER;
    descriptor.length = 4;
    descriptor.address = reinterpret_cast<uint8_t*>(&value);
    const ValueDescriptor* pointer = &descriptor;
    IndexKey key;
    BTX_make_key(description, 1, &pointer, &key, false);
    return key;
}

// Runs the measurements over one relation and one set of keys. The constructor opens the database
// and draws the keys, then run() bulk-loads an index, probes it with lookups, and builds a second
// index by single insertions. The lookups depend on relation_ and description_ as the bulk load
// left them, so the order of the steps matters. The thread stays inside the engine throughout,
// since nothing here calls leave_engine().
class Suite {
public:
    explicit Suite(const Options& options)
        : options_(options), database_(bench::DatabaseOptions{.page_size = kPageSize, .buffers = kBuffers}) {
        // The fixed seed gives the same keys in each run with the same -n. With 1000000 keys the
        // values fall in 0 to 3999999.
        std::mt19937 random(20261227);
        for (long n = 0; n < options_.keys; ++n)
            values_.push_back(static_cast<int32_t>(random() % static_cast<uint32_t>(4 * options_.keys)));
        const IndexEvaluator evaluator{nullptr, descriptor_expression, nullptr};
        BTX_install_evaluator(&evaluator);
    }
    ~Suite() { BTX_install_evaluator(nullptr); }

    void run() {
        try {
            relation_ = DPG_relation(context(), kRelation);
            DPG_create_relation_pages(context(), relation_);
            bulk_load();
            // Both lookup passes must come before inserts(), so that they run while the relation
            // holds only the bulk-loaded index.
            lookups("point", 1, options_.point_lookups);
            lookups("range", options_.range_width, options_.range_lookups);
            inserts();
        } catch (const status_exception&) {
            // enter_context() made this vector the context's status vector, which is why the code
            // of a thrown status_exception is looked up here.
            bench::fail("a step", database_.status());
        }
    }

private:
    EngineContext* context() { return database_.context(); }

    void bulk_load() {
        // Kept in a member because lookups() needs the same description, with its id, that the
        // tree was built from.
        description_ = integer_index();
        BTX_reserve_slot(context(), relation_, 0, &description_);
        // This one width sets the sort keys, the record length, the filling of records and the
        // reading back in BTX_create_tree, so all four must use the same value.
        const uint16_t area = BTX_bulk_key_area(16);
        SortKeyDescription keys[kBulkSortKeys];
        BTX_bulk_sort_keys(area, false, keys);
        // The timed part covers making the keys, sorting and building the tree, but not drawing
        // the random values, which the constructor did.
        const double start = bench::now();
        SortHandle* sort = SORTER_begin(database_.status(), static_cast<uint16_t>(area + kBulkTailLength),
                                        kBulkSortKeys, keys, nullptr, nullptr, nullptr);
        // The sorter reports failure through its return value, a null handle here and a nonzero
        // result from SORTER_run, so these calls are checked by hand.
        if (!sort)
            bench::fail("sort", database_.status());
        // Record numbers start at 1: values_[0] belongs to record 1 and the last value to record
        // n.
        for (size_t n = 0; n < values_.size(); ++n)
            BTX_bulk_fill_record(SORTER_reserve_record(sort), area, integer_key(description_, values_[n]),
                                 static_cast<int32_t>(n + 1), false);
        if (SORTER_run(database_.status(), sort))
            bench::fail("sort", database_.status());
        float selectivity = 0;
        // The tree is built from the sorted records, so the sort must have run before this and may
        // be ended only afterwards.
        BTX_create_tree(context(), relation_, &description_, area, sort, &selectivity);
        SORTER_end(sort, nullptr);
        const double seconds = bench::now() - start;
        printf("btree_bulk_load_seconds %.3f s\n", seconds);
        printf("btree_bulk_load_rate %.0f keys/s\n", static_cast<double>(values_.size()) / seconds);
        printf("btree_bulk_load_selectivity %.3g fraction\n", selectivity);
    }

    // The same keys inserted one by one, in record-number order, into an
    // index that starts empty.
    void inserts() {
        IndexDescription description = integer_index();
        BTX_reserve_slot(context(), relation_, 0, &description);
        float selectivity = 0;
        SortKeyDescription keys[kBulkSortKeys];
        const uint16_t area = BTX_bulk_key_area(16);
        BTX_bulk_sort_keys(area, false, keys);
        // A sort that was given no records goes through the same tree builder as the bulk load,
        // which yields the empty index to insert into. All of this happens before the clock
        // starts.
        SortHandle* empty = SORTER_begin(database_.status(), static_cast<uint16_t>(area + kBulkTailLength),
                                         kBulkSortKeys, keys, nullptr, nullptr, nullptr);
        if (!empty || SORTER_run(database_.status(), empty))
            bench::fail("sort", database_.status());
        BTX_create_tree(context(), relation_, &description, area, empty, &selectivity);
        SORTER_end(empty, nullptr);
        const double start = bench::now();
        for (size_t n = 0; n < values_.size(); ++n) {
            // The key is made inside the timed loop, as in the bulk load, so both rates include
            // that cost.
            const IndexKey key = integer_key(description, values_[n]);
            IndexInsertion insertion;
            insertion.number = static_cast<int32_t>(n + 1);
            insertion.description = &description;
            insertion.relation = relation_;
            insertion.key = &key;
            // The root is fetched afresh for each key, and its window is handed to the insertion.
            PageWindow root;
            BTX_fetch_root(context(), &root, relation_);
            BTX_insert_key(context(), &root, &insertion);
        }
        const double seconds = bench::now() - start;
        printf("btree_insert_random_seconds %.3f s\n", seconds);
        printf("btree_insert_random_rate %.0f keys/s\n", static_cast<double>(values_.size()) / seconds);
        // Checked after the clock has stopped. Duplicate values count as separate entries, so
        // 1000000 keys must give 1000000 entries; the null status makes fail() print code 0.
        const TreeCheck check = BTX_check_index(context(), relation_, description.id);
        if (!check.sound() || check.entries != values_.size())
            bench::fail("the inserted tree's check", nullptr);
        printf("btree_insert_random_pages %u pages\n", check.pages);
        printf("btree_insert_random_levels %u levels\n", unsigned{check.levels});
    }

    // count retrievals of width consecutive values from random starts.
    void lookups(const char* name, int width, long count) {
        // Seeded anew on each call, so the range pass starts from the same sequence of values as
        // the point pass.
        std::mt19937 random(7);
        NumberBitmap* bitmap = nullptr;
        uint64_t found = 0;
        int32_t low = 0, high = 0;
        ValueDescriptor bounds[2];
        for (int i = 0; i < 2; ++i) {
            bounds[i].dtype = DT_INTEGER;
            bounds[i].length = 4;
        }
        // The retrieval is set up once; its bounds point at low and high, so the loop only has to
        // change these two integers.
        bounds[0].address = reinterpret_cast<uint8_t*>(&low);
        bounds[1].address = reinterpret_cast<uint8_t*>(&high);
        IndexRetrieval retrieval;
        retrieval.description = description_;
        retrieval.index_id = description_.id;
        retrieval.relation = relation_;
        // With width 1 both bounds are the same value and the lookup is an equality. Running with
        // -w 1 therefore makes the range pass an equality retrieval too.
        retrieval.flags = width == 1 ? IRF_EQUALITY : 0;
        retrieval.lower_count = retrieval.upper_count = 1;
        retrieval.values[0] = reinterpret_cast<TreeNode*>(&bounds[0]);
        retrieval.values[1] = reinterpret_cast<TreeNode*>(&bounds[1]);
        const double start = bench::now();
        for (long n = 0; n < count; ++n) {
            low = static_cast<int32_t>(random() % static_cast<uint32_t>(4 * options_.keys));
            // Both ends are included: low 5 with width 100 gives high 104.
            high = low + width - 1;
            BTX_evaluate_range(context(), retrieval, &bitmap);
            // Walking the bitmap is part of the timed work, so the time per lookup also grows with
            // the number of records found.
            for (int32_t number = -1; BITMAP_next_member(bitmap, &number, kBitmapForward);)
                ++found;
        }
        const double seconds = bench::now() - start;
        BITMAP_free(bitmap);
        printf("btree_%s_lookup_width_%d %.3f us/op\n", name, width, seconds * 1e6 / static_cast<double>(count));
        // With n keys spread over 4n values, expect about 0.25 records for a point lookup, where
        // some 78% of the probes find nothing, and about 25 for a width of 100.
        printf("btree_%s_lookup_records %.2f records/op\n", name,
               static_cast<double>(found) / static_cast<double>(count));
    }

    Options options_;
    bench::BenchDatabase database_;
    std::vector<int32_t> values_;
    RelationBlock* relation_ = nullptr;
    IndexDescription description_;
};

int usage(const char* program) {
    fprintf(stderr, "usage: %s [-n keys] [-q point_lookups] [-g range_lookups] [-w range_width]\n", program);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    int opt;
    while ((opt = getopt(argc, argv, "n:q:g:w:")) != -1) {
        switch (opt) {
        case 'n':
            // atol gives 0 for text that is not a number, so "-n abc" is refused by the range
            // check below.
            options.keys = atol(optarg);
            break;
        case 'q':
            options.point_lookups = atol(optarg);
            break;
        case 'g':
            options.range_lookups = atol(optarg);
            break;
        case 'w':
            options.range_width = atoi(optarg);
            break;
        default:
            return usage(argv[0]);
        }
    }
    // Leftover arguments are refused as well. The upper limit on keys holds the largest value just
    // under 400000000, which fits the 32-bit keys and record numbers.
    if (optind != argc || options.keys < 1 || options.keys > 100000000L || options.point_lookups < 1 ||
        options.range_lookups < 1 || options.range_width < 1)
        return usage(argv[0]);
    // Line buffering lets each figure appear as soon as it is printed, even into a pipe; it has to
    // be set before the first output.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    printf("# system Kolvane storage layer\n");
    printf("# pages=%u buffers=%u keys=%ld point_lookups=%ld range_lookups=%ld range_width=%d\n", kPageSize, kBuffers,
           options.keys, options.point_lookups, options.range_lookups, options.range_width);
    // The temporary is destroyed at the end of this statement, so the database is closed and its
    // directory removed before main returns.
    Suite(options).run();
    return 0;
}
