// optimizer_bench.cpp: requests compiled with the optimizer and run through
// the executor: point lookups through an index and two-relation joins over
// 100,000 rows each, with SQLite's figures for the same rows and queries
// from the same run; printed as "name value unit" lines.
//
// Usage: optimizer_bench [-n rows] [-q point_lookups] [-w workload]
//
// -w runs only the named workload (point_lookup, range_lookup, join_index,
// join_merge, group_by) after the same set-up, in both systems, so that a
// profile shows that one alone.
//
// Relations T1 (ID, A, B) and T2 (ID, C, B), every field INTEGER, rows
// ID = 1 .. n, A = (ID * 2654435761) mod 1000000, B = ID, C = ID * 3 in
// both; indices on T1.ID and T2.ID (built from the stored rows as an index
// creation builds them).  Workloads, each a compiled request started once
// per run:
//   point_lookup   SELECT A FROM T1 WHERE ID = ?  (random keys, request
//                  compiled once, started, sent the key, received)
//   range_lookup   SELECT A FROM T1 WHERE ID BETWEEN ? AND ? + 24 (random
//                  starts, 25 rows each, every row received)
//   join_index     SELECT T1.A, T2.C FROM T1, T2 WHERE T1.ID = T2.ID
//                  (T1 scanned, T2 through its index), every row received
//   join_merge     the same on T1.B = T2.B, which no index serves (the
//                  optimizer merges two sorts; SQLite builds an automatic
//                  index)
//   group_by       SELECT G, COUNT(*), SUM(V) FROM T3 GROUP BY G over T3
//                  (ID, G, V), rows ID = 1 .. n, G = ID mod 1000, V = ID, no
//                  index: every group received
// SQLite (when the build found it) runs the same schema, rows and queries
// with prepared statements on a file database in the same scratch
// directory, its cache large enough for the whole database.  Figures carry
// the prefix kolvane_ or sqlite_.  4 KB pages, a page cache that holds the
// whole database.  A failure prints its status code and exits with 1.
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_report.h"
#include "bench/bench_database.h"
#include "engine/data/values/conversions.h"
#include "engine/requests/compiler/request_build.h"
#include "engine/requests/executor/executor.h"
#include "engine/requests/executor/record_streams.h"
#include "engine/requests/metadata/metadata_cache.h"
#include "engine/requests/metadata/system_relations.h"
#include "engine/requests/optimizer/optimizer.h"
#include "engine/storage/changes/record_change.h"
#include "engine/storage/index/btree_load.h"
#include "engine/storage/index/btree_tree.h"
#include "engine/storage/index/record_keys.h"
#include "engine/shared/base/engine_pool.h"
#include "engine/storage/versions/record_version.h"

#ifdef KO_BENCH_SQLITE
#include "bench/sqlite_peer.h"
#endif

using namespace Kolvane;

namespace {

// Loads three relations into an engine database, compiles hand-built BLR requests against them,
// and times how long the executor takes to return their rows; built with SQLite, it repeats the
// work there. The BLR helpers concatenate byte fragments into whole requests, which Suite compiles
// and drives with start, send and receive calls. Suite installs its Catalogue before it makes the
// tables, stores rows before it indexes them, and restores the previous optimizer once the
// workloads have run. The SQLite half recomputes the same values and key sequences through a_of,
// kGroups and equal random seeds, so row counts and checksums can be compared. Each workload
// checks its own count and reports a mismatch on stderr without stopping.
constexpr uint32_t kPageSize = 4096;
// 16384 buffers of 4096 bytes make a 64 MiB page cache. A much larger -n needs this raised if the
// relations are still to fit in memory.
constexpr uint32_t kBuffers = 16384;
constexpr uint16_t kT1 = 140;
constexpr uint16_t kT2 = 141;
constexpr uint16_t kT3 = 142;
// T3.G is ID mod this, so 100000 rows give 1000 groups of 100 rows each. With fewer rows than
// this, every row forms its own group.
constexpr int kGroups = 1000;

using Bytes = std::vector<uint8_t>;

struct Options {
    // Both counts are overwritten by -n and -q, and main rejects values below 1, so later code can
    // divide by them and take remainders.
    long rows = 100000;
    long point_lookups = 100000;
    std::string workload;  // empty: every one

    // Compares the text, not the pointer. A name that matches no workload makes this false for
    // every one, so only the set-up figures are printed.
    bool runs(const char* name) const { return workload.empty() || workload == name; }
};

// The multiplication is done in 64 bits, because the constant alone exceeds the int32_t range. ID
// 1 gives 2654435761 mod 1000000 = 435761 and ID 2 gives 871522. The result lies in 0 .. 999999
// for positive IDs, so the lookups can recompute the expected A from the key alone.
int32_t a_of(int64_t id) { return static_cast<int32_t>((id * 2654435761LL) % 1000000); }

// ---- BLR ----

Bytes operator+(Bytes a, const Bytes& b) {
    // The left operand is taken by value, so a chain of + keeps extending a temporary and leaves
    // named fragments unchanged.
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
// Low byte first, whatever the host's byte order: 140 becomes 0x8C 0x00 and 1000 becomes 0xE8
// 0x03.
Bytes word(int value) { return {static_cast<uint8_t>(value & 0xFF), static_cast<uint8_t>((value >> 8) & 0xFF)}; }
// The context is the number that relation() or the aggregate gave the source in the same request;
// the id is the field's position in make_table's list, counted from 0.
Bytes fid(uint8_t context, uint16_t id) { return Bytes{blr_fid, context} + word(id); }
// The field is the position within the message's declaration, counted from 0, not a byte offset.
Bytes param(uint8_t message, int field) { return Bytes{blr_parameter, message} + word(field); }
// The value comes before the target in the stream, so swapping the arguments would produce a
// different request, not an equivalent one.
Bytes assign(const Bytes& value, const Bytes& target) { return Bytes{blr_assignment} + value + target; }
Bytes literal(int32_t value) {
    // The zero after blr_long is the scale, so the number is a plain integer. literal(1) ends in
    // the bytes 1 0 0 0.
    Bytes b{blr_literal, blr_long, 0};
    // The value is shifted as unsigned so that the bytes of a negative literal come out in two's
    // complement, low byte first.
    for (int i = 0; i < 4; ++i)
        b.push_back(static_cast<uint8_t>((static_cast<uint32_t>(value) >> (8 * i)) & 0xFF));
    return b;
}
// The context byte follows the relation id here, while in fid() it comes before the field id.
Bytes relation(uint16_t id, uint8_t context) { return Bytes{blr_rid} + word(id) + Bytes{context}; }
Bytes eql(const Bytes& a, const Bytes& b) { return Bytes{blr_eql} + a + b; }
// All longs are declared before all shorts, which fixes both the parameter numbers and the offsets
// the receiving structs rely on. With one long and one short the fields lie at 0 and 4, 6 bytes in
// all; with two longs and one short they lie at 0, 4 and 8, 10 bytes in all.
Bytes message(uint8_t number, int longs, int shorts) {
    Bytes b = Bytes{blr_message, number} + word(longs + shorts);
    for (int i = 0; i < longs; ++i)
        b = b + Bytes{blr_long, 0};
    for (int i = 0; i < shorts; ++i)
        b = b + Bytes{blr_short, 0};
    return b;
}

// SELECT A FROM T1 WHERE ID = ?: message 0 the key, message 1 (A, found).
Bytes lookup_request() {
    // The parameter is read inside the selection itself, so the same compiled request serves any
    // key sent to it after a start.
    const Bytes rse = Bytes{blr_rse, 1} + relation(kT1, 0) + Bytes{blr_boolean} + eql(fid(0, 0), param(0, 0)) +
                      Bytes{blr_end};
    // The found flag is cleared before the loop and set inside it, and the only send stands after
    // the loop. Each start therefore yields exactly one message, whether or not a row matched. A
    // is assigned only for a match, so the receiver must look at the flag first.
    return Bytes{blr_version5, blr_begin} + message(0, 1, 0) + message(1, 1, 1) + Bytes{blr_receive, 0, blr_begin} +
           assign(literal(0), param(1, 1)) + Bytes{blr_for} + rse + Bytes{blr_begin} +
           assign(fid(0, 1), param(1, 0)) + assign(literal(1), param(1, 1)) + Bytes{blr_end} +
           Bytes{blr_send, 1, blr_begin, blr_end} + Bytes{blr_end, blr_end, blr_eoc};
}

// SELECT A FROM T1 WHERE ID BETWEEN ? AND ?: message 0 the bounds,
// message 1 (A, more) per row and (0, 0) at the end.
Bytes range_request() {
    // blr_between takes three operands in order: the tested field, the lower bound and the upper
    // bound.
    const Bytes rse = Bytes{blr_rse, 1} + relation(kT1, 0) + Bytes{blr_boolean, blr_between} + fid(0, 0) + param(0, 0) +
                      param(0, 1) + Bytes{blr_end};
    // Here the send stands inside the loop, so each row makes a message of its own with the flag
    // at 1. A last send after the loop sets the flag to 0, which is how the receiver learns that
    // the rows have ended, even when there were none.
    return Bytes{blr_version5, blr_begin} + message(0, 2, 0) + message(1, 1, 1) + Bytes{blr_receive, 0, blr_begin} +
           Bytes{blr_for} + rse + Bytes{blr_send, 1, blr_begin} + assign(fid(0, 1), param(1, 0)) +
           assign(literal(1), param(1, 1)) + Bytes{blr_end} + Bytes{blr_send, 1} + assign(literal(0), param(1, 1)) +
           Bytes{blr_end, blr_end, blr_eoc};
}

// FOR T1, T2 WHERE T1.field = T2.field SEND (T1.A, T2.C, 1); SEND (0).
Bytes join_request(uint16_t field) {
    // T1 is context 0 and T2 is context 1. The field number applies to both sides, which works
    // because ID is field 0 and B is field 2 in both relations.
    const Bytes rse = Bytes{blr_rse, 2} + relation(kT1, 0) + relation(kT2, 1) + Bytes{blr_boolean} +
                      eql(fid(0, field), fid(1, field)) + Bytes{blr_end};
    // There is no blr_receive, so the caller sends nothing and message 0 is the outgoing one.
    // Field 1 is A in context 0 but C in context 1.
    return Bytes{blr_version5, blr_begin} + message(0, 2, 1) + Bytes{blr_for} + rse + Bytes{blr_send, 0, blr_begin} +
           assign(fid(0, 1), param(0, 0)) + assign(fid(1, 1), param(0, 1)) + assign(literal(1), param(0, 2)) +
           Bytes{blr_end} + Bytes{blr_send, 0} + assign(literal(0), param(0, 2)) + Bytes{blr_end, blr_eoc};
}

// FOR (T3 aggregated by G: G, COUNT(*), SUM(V)) SEND (G, count, sum, 1);
// SEND (0): message 0 {long, int64, int64, short}.
Bytes group_request() {
    // The map has three entries, each a number followed by its expression: 0 is G, 1 is the count
    // and 2 is the total of V. These numbers become the field ids of the aggregate's context.
    const Bytes map = Bytes{blr_map} + word(3) + word(0) + fid(0, 1) + word(1) + Bytes{blr_agg_count} + word(2) +
                      Bytes{blr_agg_total} + fid(0, 2);
    // The inner selection reads T3 in context 0 and the aggregate forms context 2. The first
    // blr_end closes the inner selection, the last one the outer. Grouping and map expressions
    // refer to context 0; whatever stands outside the selection must use context 2.
    const Bytes rse = Bytes{blr_rse, 1, blr_aggregate, 2, blr_rse, 1} + relation(kT3, 0) +
                      Bytes{blr_end, blr_group_by, 1} + fid(0, 1) + map + Bytes{blr_end};
    // Written out by hand because message() knows only longs and shorts. The 64-bit fields are
    // aligned to 8, so the offsets are 0, 8, 16 and 24 and the message is 26 bytes long.
    const Bytes out = Bytes{blr_message, 0} + word(4) + Bytes{blr_long, 0, blr_int64, 0, blr_int64, 0, blr_short, 0};
    return Bytes{blr_version5, blr_begin} + out + Bytes{blr_for} + rse + Bytes{blr_send, 0, blr_begin} +
           assign(fid(2, 0), param(0, 0)) + assign(fid(2, 1), param(0, 1)) + assign(fid(2, 2), param(0, 2)) +
           assign(literal(1), param(0, 3)) + Bytes{blr_end} + Bytes{blr_send, 0} + assign(literal(0), param(0, 3)) +
           Bytes{blr_end, blr_eoc};
}

// ---- the catalogue of the relations ----

struct Table {
    // The relation block, the format and the format list point into one another and into this
    // struct, so a Table must stay at its address once make_table has filled it. It is kept in a
    // std::map for that: inserting further relations does not move existing nodes.
    RelationBlock* relation = nullptr;
    std::string name;
    std::vector<std::string> fields;
    ValueDescriptor descriptors[3];
    RecordFormat format;
    // Indexed by format number. Slot 0 stays null and slot 1 points to the format above, since the
    // relations use format number 1.
    RecordFormat* formats[2] = {};
};

// Answers the metadata cache's questions from two in-memory maps instead of from stored system
// relations. Suite fills the maps during set-up, and the const lookups only read them. A lookup
// that finds nothing returns false and leaves its output argument untouched.
class Catalogue : public CatalogueReader {
public:
    std::map<uint16_t, Table> tables;
    // Keyed by relation id and then index id, because index ids are numbered within a relation:
    // the indices of T1 and T2 may share an id.
    std::map<std::pair<uint16_t, uint16_t>, std::string> indices;

    bool relation_id_by_name(EngineContext*, std::string_view name, uint16_t* id) const override {
        // A linear search by name is enough for three relations; the map is ordered by id, which
        // the other lookups use.
        for (const auto& [number, table] : tables)
            if (table.name == name) {
                *id = number;
                return true;
            }
        return false;
    }
    bool relation_name_by_id(EngineContext*, uint16_t id, std::string* name) const override {
        const auto found = tables.find(id);
        if (found == tables.end())
            return false;
        *name = found->second.name;
        return true;
    }
    // Gives each field its position in the list as its id, the same numbers that fid() uses in the
    // requests. A relation not in the map is left without fields.
    void load_relation(EngineContext* context, RelationBlock* relation) const override {
        const auto found = tables.find(relation->id);
        if (found != tables.end())
            for (size_t i = 0; i < found->second.fields.size(); ++i)
                META_make_field(context, relation, static_cast<uint16_t>(i), found->second.fields[i]);
    }
    bool index_name(EngineContext*, uint16_t relation, uint16_t id, std::string* name) const override {
        const auto found = indices.find({relation, id});
        if (found == indices.end())
            return false;
        *name = found->second;
        return true;
    }
};

// Owns the engine database and runs the engine's half of the benchmark. run() may change global
// state, namely the catalogue reader and the optimizer routine, and puts it back at the end, so
// the set-up and the workloads belong between those two points.
class Suite {
public:
    explicit Suite(const Options& options)
        : options_(options), database_(bench::DatabaseOptions{.page_size = kPageSize, .buffers = kBuffers}) {}

    void run() {
        // One handler covers set-up and workloads: whichever engine call throws, the details are
        // taken from the database's status vector.
        try {
            set_up();
            if (options_.runs("point_lookup"))
                point_lookups();
            if (options_.runs("range_lookup"))
                range_lookups();
            // Field 0 is ID, which both relations have indexed; below, field 2 is B, which has no
            // index. The request is otherwise identical, so the two figures differ by access path.
            if (options_.runs("join_index"))
                join("join_index", 0);
            if (options_.runs("join_merge"))
                join("join_merge", 2);
            if (options_.runs("group_by"))
                group_by();
        } catch (const status_exception&) {
            bench::fail("a step", database_.status());
        }
        // before_ holds what OPTZ_install returned, so the optimizer that was in place before
        // set-up is active again. The catalogue reader is removed too, because it points to a
        // member of this object and must not be consulted once the object is gone.
        CMP_set_optimizer(before_);
        META_install_catalogue_reader(nullptr);
    }
    const std::string& directory() const { return database_.directory(); }

private:
    EngineContext* context() { return database_.context(); }

    void set_up() {
        DatabaseRecord* db = database_.db();
        // The major ODS number is set to 0 only while the system relations are built. It has to be
        // restored before SYSMETA_fit_to_ods, which would otherwise work with the temporary
        // number.
        const uint16_t ods = db->ods_major;
        db->ods_major = 0;
        SYSMETA_build_system_relations(context());
        db->ods_major = ods;
        SYSMETA_fit_to_ods(context());
        META_install_catalogue_reader(&catalogue_);
        RSE_install_index_evaluator();
        // The return value is the routine that was active until now; run() needs it to undo the
        // installation.
        before_ = OPTZ_install();
        make_table(kT1, "T1", {"ID", "A", "B"});
        make_table(kT2, "T2", {"ID", "C", "B"});
        make_table(kT3, "T3", {"ID", "G", "V"});
        // Timing starts after the relations and their pages exist, so the figure covers storing
        // the rows of all three relations and the three commits.
        const double start = bench::now();
        // The lambdas receive the row's ID and the field position. For T1, row 2 becomes (2,
        // 871522, 2); for T2 it becomes (2, 6, 2).
        store(kT1, [](int64_t id, int field) { return field == 0 ? id : field == 1 ? a_of(id) : id; });
        store(kT2, [](int64_t id, int field) { return field == 0 ? id : field == 1 ? id * 3 : id; });
        store(kT3, [](int64_t id, int field) { return field == 1 ? id % kGroups : id; });
        printf("kolvane_load_rows %.3f s\n", bench::now() - start);
        const double indexing = bench::now();
        // Indexing comes after loading, since index() builds its tree from a scan of committed
        // rows. T3 gets none, which leaves grouping to work from a plain scan.
        index(kT1, "T1_ID");
        index(kT2, "T2_ID");
        printf("kolvane_create_indices %.3f s\n", bench::now() - indexing);
    }

    void make_table(uint16_t id, const char* name, const std::vector<std::string>& fields) {
        // operator[] creates the entry in place, and the pointers set below refer to this very
        // entry, hence the reference and not a local copy.
        Table& table = catalogue_.tables[id];
        table.name = name;
        table.fields = fields;
        for (int i = 0; i < 3; ++i) {
            table.descriptors[i] = CONV_describe(DT_INTEGER, 4, nullptr);
            // The descriptor's address holds an offset into the record, not a real pointer: 4, 8
            // and 12 for the three fields. store() writes to the same offsets, so the two must
            // change together.
            table.descriptors[i].address = reinterpret_cast<uint8_t*>(uintptr_t{4 + 4 * static_cast<uint32_t>(i)});
        }
        // 16 is the record length: 4 leading bytes plus three 4-byte integers. A further field
        // would need a longer record, a larger count and a larger descriptor array.
        table.format = RecordFormat{16, 3, 1, table.descriptors};
        table.formats[1] = &table.format;
        RelationBlock* block = META_relation_block(context(), id);
        META_name_relation(context(), block, name);
        block->formats = table.formats;
        // Two counts the empty slot 0 as well, so that format number 1 is a valid index.
        block->format_count = 2;
        block->current_format_number = 1;
        block->current_format = &table.format;
        DPG_create_relation_pages(context(), block);
        table.relation = block;
    }

    // Writes every row of one relation in a single transaction, reusing one record buffer. The
    // callable supplies each value from the row's ID and the field position, so the data depends
    // on nothing else and SQLite can be given the same rows.
    template <typename Value>
    void store(uint16_t id, Value value) {
        Table& table = catalogue_.tables[id];
        TransactionRecord* writer = TRN_start(context(), 0, nullptr);
        // The record's data follows its header in the same block, so the allocation is the
        // overhead plus the format's length, and the object is constructed in place.
        void* memory = context()->default_pool->allocate(kRecBufferOverhead + table.format.length, kRecBufferType);
        auto* record = new (memory) RecordBuffer();
        record->format = &table.format;
        record->capacity = table.format.length;
        for (int64_t row = 1; row <= options_.rows; ++row) {
            // Clears the whole record, including the 4 bytes before the first field, which the
            // loop below never writes.
            std::memset(record->data(), 0, table.format.length);
            for (int field = 0; field < 3; ++field) {
                const auto v = static_cast<int32_t>(value(row, field));
                std::memcpy(record->data() + 4 + 4 * field, &v, 4);
            }
            // A new access block for each row, so nothing a previous store left in it, such as a
            // record number, reaches the next one.
            RecordAccess access;
            access.relation = table.relation;
            access.record = record;
            REC_store(context(), &access, writer);
        }
        // The buffer came from a pool through placement new, so it goes back through the pool's
        // release and not through delete.
        BlockPool::release(record);
        TRN_commit(context(), writer, false);
    }

    // Builds an index in bulk: reserve a slot, scan the relation, feed one fixed-size entry per
    // record to a sort, then build the tree from the sorted entries. The relation's rows must be
    // committed first, because the scan runs in a transaction of its own.
    void index(uint16_t id, const char* name) {
        Table& table = catalogue_.tables[id];
        IndexDescription description;
        description.segment_count = 1;
        // Segment 0 is field 0, the ID, with a numeric key, so keys sort by value and not as text.
        description.segments[0] = {0, KT_NUMERIC};
        BTX_reserve_slot(context(), table.relation, 0, &description);
        // The key area is sized for the longest possible key, because all sort records have the
        // same length. That length is the area plus a fixed tail, and the sort keys, the sort and
        // the tree build must all be given the same area.
        const uint16_t area = BTX_bulk_key_area(BTX_max_key_size(table.relation, description));
        SortKeyDescription keys[kBulkSortKeys];
        BTX_bulk_sort_keys(area, false, keys);
        SortHandle* sort = SORTER_begin(database_.status(), static_cast<uint16_t>(area + kBulkTailLength),
                                        kBulkSortKeys, keys, nullptr, nullptr, nullptr);
        if (!sort)
            bench::fail("sort", database_.status());
        TransactionRecord* reader = TRN_start(context(), 0, nullptr);
        BlockPool* pool = EPOOL_create_pool(context());
        RecordAccess access;
        access.relation = table.relation;
        // The access block carries the scan's position from one call to the next, so it is
        // declared outside the loop, unlike the one in store().
        while (REC_next(context(), &access, 0, reader, pool, 0)) {
            IndexKey key;
            if (BTX_key_from_record(context(), access.record, table.relation, description, &key) != IndexResult::ok)
                bench::fail("index key", database_.status());
            // Reserves space inside the sort and fills it there. The record number goes in with
            // the key, since the finished index entry has to lead back to its row.
            BTX_bulk_fill_record(SORTER_reserve_record(sort), area, key, access.number, false);
        }
        EPOOL_delete_pool(context(), pool);
        TRN_commit(context(), reader, false);
        // A nonzero result means failure here, whereas SORTER_begin signals it with a null handle.
        if (SORTER_run(database_.status(), sort))
            bench::fail("sort", database_.status());
        float selectivity = 0;
        BTX_create_tree(context(), table.relation, &description, area, sort, &selectivity);
        SORTER_end(sort, nullptr);
        // The id comes from the description after the slot was reserved. Registering the name last
        // means the catalogue never names an index whose tree was not built.
        catalogue_.indices[{id, description.id}] = name;
    }

    // Compiles and attaches a request. The caller owns it and must hand it to CMP_free_request, as
    // each workload does after its commit.
    KEX_REQ* compile(const Bytes& blr) {
        KEX_REQ* request = CMP_compile2(context(), blr.data(), blr.size(), true);
        CMP_attach_request(context(), request);
        return request;
    }

    void point_lookups() {
        KEX_REQ* request = compile(lookup_request());
        print_plan("point_lookup", request);
        TransactionRecord* transaction = TRN_start(context(), 0, nullptr);
        // The seed equals the one in sqlite_point_lookups, and mt19937's output is fixed by the
        // C++ standard, so both systems look up the same keys in the same order.
        std::mt19937 random(20261227);
        long found = 0;
        const double start = bench::now();
        for (long i = 0; i < options_.point_lookups; ++i) {
            // The remainder plus 1 lies in 1 .. rows, so every key exists and each lookup should
            // find its row.
            const int32_t key = static_cast<int32_t>(1 + random() % static_cast<uint32_t>(options_.rows));
            struct {
                int32_t a;
                int16_t found;
            } out{};
            // One start, one send and one receive per lookup, all in one transaction: compilation,
            // transaction start and commit stay outside the figure.
            EXE_start(context(), request, transaction);
            EXE_send(context(), request, 0, sizeof key, &key);
            // The length is the message's 6 bytes, not sizeof out, which is 8 because of the
            // padding after the short.
            EXE_receive(context(), request, 1, 6, &out);
            // Checking A against the value computed from the key catches a wrong row as well as a
            // missing one.
            if (out.found && out.a == a_of(key))
                ++found;
        }
        const double seconds = bench::now() - start;
        TRN_commit(context(), transaction, false);
        CMP_free_request(context(), request);
        if (found != options_.point_lookups)
            fprintf(stderr, "optimizer_bench: %ld of %ld lookups found their row\n", found, options_.point_lookups);
        // Both figures come from one measurement: 100000 lookups in 0.5 seconds print as 200000
        // ops/s and 5.00 us.
        printf("kolvane_point_lookup %.0f ops/s\n", static_cast<double>(options_.point_lookups) / seconds);
        printf("kolvane_point_lookup_lat %.2f us\n", 1e6 * seconds / static_cast<double>(options_.point_lookups));
    }

    void range_lookups() {
        KEX_REQ* request = compile(range_request());
        print_plan("range_lookup", request);
        TransactionRecord* transaction = TRN_start(context(), 0, nullptr);
        std::mt19937 random(20261228);
        // A tenth of the point lookups, as each of these returns many rows, but at least one:
        // 100000 gives 10000 and 5 gives 1.
        const long count = std::max(1L, options_.point_lookups / 10);
        // Stops the starts early enough for a full range: with 100000 rows the highest start is
        // 99976, whose range ends at 100000. With 24 rows or fewer the only start is 1.
        const uint32_t starts = static_cast<uint32_t>(std::max(1L, options_.rows - 24));
        long rows = 0;
        const double start = bench::now();
        for (long i = 0; i < count; ++i) {
            const int32_t low = static_cast<int32_t>(1 + random() % starts);
            const int32_t bounds[2] = {low, low + 24};
            EXE_start(context(), request, transaction);
            EXE_send(context(), request, 0, sizeof bounds, bounds);
            // Receives until the end message, so each lookup costs 26 receives for its 25 rows.
            for (;;) {
                struct {
                    int32_t a;
                    int16_t more;
                } out{};
                EXE_receive(context(), request, 1, 6, &out);
                if (!out.more)
                    break;
                ++rows;
            }
        }
        const double seconds = bench::now() - start;
        TRN_commit(context(), transaction, false);
        CMP_free_request(context(), request);
        // The check is skipped below 25 rows, where a range runs past the last ID and is rightly
        // shorter.
        if (rows != 25 * count && options_.rows >= 25)
            fprintf(stderr, "optimizer_bench: %ld range lookups gave %ld rows\n", count, rows);
        printf("kolvane_range_lookup_lat %.2f us\n", 1e6 * seconds / static_cast<double>(count));
    }

    // The record source kinds of a request's loops, depth first (a comment
    // line shows which path a figure measured).
    static void kinds(const StreamBlock* source, std::string* out) {
        // A null source ends the walk, so a leaf's empty next pointer needs no test by the caller.
        if (!source)
            return;
        out->push_back(' ');
        out->append(std::to_string(static_cast<uint32_t>(source->kind)));
        // A cross holds one source per argument. A merge's arguments come in pairs with the source
        // first, hence the step of two below. Any other kind is taken to have at most one input,
        // reached through next.
        if (source->kind == StreamKind::cross)
            for (int i = 0; i < source->count; ++i)
                kinds(source->arguments[i].source, out);
        else if (source->kind == StreamKind::merge)
            for (int i = 0; i < source->count; ++i)
                kinds(source->arguments[2 * i].source, out);
        else
            kinds(source->next, out);
    }
    static void print_plan(const char* name, const KEX_REQ* request) {
        std::string plan;
        // A request without loop sources prints an empty list. Each kind brings its own leading
        // space, so the format string has none after the colon.
        for (uint32_t i = 0; request->loop_sources && i < request->loop_sources->count; ++i)
            kinds(request->loop_sources->items[i], &plan);
        printf("# kolvane_%s source kinds:%s\n", name, plan.c_str());
    }

    void join(const char* name, uint16_t field) {
        KEX_REQ* request = compile(join_request(field));
        print_plan(name, request);
        TransactionRecord* transaction = TRN_start(context(), 0, nullptr);
        // The clock starts before EXE_start, so work done before the first row, such as sorting
        // for a merge, is counted.
        const double start = bench::now();
        EXE_start(context(), request, transaction);
        long rows = 0;
        int64_t checksum = 0;
        for (;;) {
            struct {
                int32_t a, c;
                int16_t more;
            } out{};
            // 10 bytes: two longs and the short flag. sizeof out would be 12 because of padding.
            EXE_receive(context(), request, 0, 10, &out);
            if (!out.more)
                break;
            ++rows;
            // IDs are unique on both sides, so a correct join returns each C once and the sum is 3
            // * n * (n + 1) / 2: 15000150000 for 100000 rows. That exceeds 32 bits, and
            // sqlite_join should print the same number.
            checksum += out.c;
        }
        const double seconds = bench::now() - start;
        TRN_commit(context(), transaction, false);
        CMP_free_request(context(), request);
        if (rows != options_.rows)
            fprintf(stderr, "optimizer_bench: %s gave %ld rows, not %ld\n", name, rows, options_.rows);
        printf("kolvane_%s %.1f ms\n", name, 1e3 * seconds);
        printf("kolvane_%s_rate %.0f rows/s\n", name, static_cast<double>(rows) / seconds);
        printf("# kolvane_%s checksum %lld\n", name, static_cast<long long>(checksum));
    }

    void group_by() {
        KEX_REQ* request = compile(group_request());
        print_plan("group_by", request);
        TransactionRecord* transaction = TRN_start(context(), 0, nullptr);
        const double start = bench::now();
        EXE_start(context(), request, transaction);
        long groups = 0;
        int64_t rows = 0, checksum = 0;
        for (;;) {
            // A byte buffer with the message's exact length is used here, since a struct with
            // 64-bit members would be padded to 32 bytes.
            uint8_t out[26] = {};  // G at 0, the count at 8, the sum at 16, the flag at 24
            EXE_receive(context(), request, 0, sizeof out, out);
            int16_t more = 0;
            int64_t count = 0, sum = 0;
            // memcpy is used because a byte array need not be aligned for 64-bit reads.
            std::memcpy(&more, out + 24, 2);
            if (!more)
                break;
            std::memcpy(&count, out + 8, 8);
            std::memcpy(&sum, out + 16, 8);
            ++groups;
            // Adding up the counts must give back the number of stored rows, whatever the number
            // of groups. The sums likewise add up to n * (n + 1) / 2, or 5000050000 for 100000
            // rows.
            rows += count;
            checksum += sum;
        }
        const double seconds = bench::now() - start;
        TRN_commit(context(), transaction, false);
        CMP_free_request(context(), request);
        if (rows != options_.rows)
            fprintf(stderr, "optimizer_bench: group_by counted %lld rows, not %ld\n", static_cast<long long>(rows),
                    options_.rows);
        printf("kolvane_group_by %.1f ms\n", 1e3 * seconds);
        // The rate is in rows read, not groups returned: 100000 rows in 50 ms is 2000000 rows/s.
        printf("kolvane_group_by_rate %.0f rows/s\n", static_cast<double>(options_.rows) / seconds);
        printf("# kolvane_group_by groups %ld checksum %lld\n", groups, static_cast<long long>(checksum));
    }

    Options options_;
    // Declared before the catalogue, so it is destroyed after it.
    bench::BenchDatabase database_;
    Catalogue catalogue_;
    CMP_optimizer_routine before_ = nullptr;
};

#ifdef KO_BENCH_SQLITE
using bench::sqlite_check;
using bench::sqlite_exec;

// Counterpart of Suite::point_lookups, with the same seed, key formula and check, so the two
// figures describe the same work.
void sqlite_point_lookups(sqlite3* db, const Options& options) {
    sqlite3_stmt* lookup = nullptr;
    sqlite_check(db, sqlite3_prepare_v2(db, "SELECT a FROM t1 WHERE id = ?", -1, &lookup, nullptr), "prepare");
    // One explicit transaction around all lookups, as on the engine's side; without it SQLite
    // would open and close a read transaction for every statement.
    sqlite_exec(db, "BEGIN");
    std::mt19937 random(20261227);
    long found = 0;
    const double start = bench::now();
    for (long i = 0; i < options.point_lookups; ++i) {
        const int64_t key = 1 + random() % static_cast<uint32_t>(options.rows);
        sqlite3_bind_int64(lookup, 1, key);
        // Stepping goes on until there is no further row, so the statement runs to completion and
        // a duplicate ID would be counted twice.
        while (sqlite3_step(lookup) == SQLITE_ROW)
            found += sqlite3_column_int64(lookup, 0) == a_of(key);
        // A statement must be reset before new values can be bound to it.
        sqlite3_reset(lookup);
    }
    const double seconds = bench::now() - start;
    sqlite_exec(db, "COMMIT");
    sqlite3_finalize(lookup);
    if (found != options.point_lookups)
        fprintf(stderr, "optimizer_bench: sqlite found %ld of %ld rows\n", found, options.point_lookups);
    printf("sqlite_point_lookup %.0f ops/s\n", static_cast<double>(options.point_lookups) / seconds);
    printf("sqlite_point_lookup_lat %.2f us\n", 1e6 * seconds / static_cast<double>(options.point_lookups));
}

// Counterpart of Suite::range_lookups: the seed, the number of ranges and the limit on the starts
// must stay equal in both, or the systems would be given different ranges.
void sqlite_range_lookups(sqlite3* db, const Options& options) {
    sqlite3_stmt* range = nullptr;
    sqlite_check(db, sqlite3_prepare_v2(db, "SELECT a FROM t1 WHERE id BETWEEN ? AND ?", -1, &range, nullptr),
                 "prepare");
    sqlite_exec(db, "BEGIN");
    std::mt19937 range_random(20261228);
    const long ranges = std::max(1L, options.point_lookups / 10);
    const uint32_t starts = static_cast<uint32_t>(std::max(1L, options.rows - 24));
    long range_rows = 0;
    const double start = bench::now();
    for (long i = 0; i < ranges; ++i) {
        const int64_t low = 1 + range_random() % starts;
        sqlite3_bind_int64(range, 1, low);
        sqlite3_bind_int64(range, 2, low + 24);
        // Comparing the column with 0 makes SQLite deliver A for each row. a_of never gives a
        // negative value for these IDs, so every row counts as 1.
        while (sqlite3_step(range) == SQLITE_ROW)
            range_rows += sqlite3_column_int64(range, 0) >= 0 ? 1 : 0;
        sqlite3_reset(range);
    }
    const double seconds = bench::now() - start;
    sqlite_exec(db, "COMMIT");
    sqlite3_finalize(range);
    if (range_rows != 25 * ranges && options.rows >= 25)
        fprintf(stderr, "optimizer_bench: sqlite's %ld range lookups gave %ld rows\n", ranges, range_rows);
    printf("sqlite_range_lookup_lat %.2f us\n", 1e6 * seconds / static_cast<double>(ranges));
}

// Counterpart of Suite::join. The statement must select C as its second column, because column 1
// goes into the checksum.
void sqlite_join(sqlite3* db, const Options& options, const char* name, const char* sql) {
    sqlite3_stmt* join = nullptr;
    sqlite_check(db, sqlite3_prepare_v2(db, sql, -1, &join, nullptr), "prepare");
    long rows = 0;
    int64_t checksum = 0;
    // Preparation lies outside the timing, as compilation does for the engine. An automatic index
    // is built while stepping, so its cost is included.
    const double start = bench::now();
    while (sqlite3_step(join) == SQLITE_ROW) {
        ++rows;
        checksum += sqlite3_column_int64(join, 1);
    }
    const double seconds = bench::now() - start;
    sqlite3_finalize(join);
    if (rows != options.rows)
        fprintf(stderr, "optimizer_bench: sqlite %s gave %ld rows\n", name, rows);
    printf("sqlite_%s %.1f ms\n", name, 1e3 * seconds);
    printf("sqlite_%s_rate %.0f rows/s\n", name, static_cast<double>(rows) / seconds);
    printf("# sqlite_%s checksum %lld\n", name, static_cast<long long>(checksum));
}

// Counterpart of Suite::group_by: the total of the counts is checked against the row count, and
// the groups and checksum lines of the two systems should agree.
void sqlite_group_by(sqlite3* db, const Options& options) {
    sqlite3_stmt* group = nullptr;
    sqlite_check(db, sqlite3_prepare_v2(db, "SELECT g, count(*), sum(v) FROM t3 GROUP BY g", -1, &group, nullptr),
                 "prepare");
    long groups = 0;
    int64_t rows = 0, checksum = 0;
    const double start = bench::now();
    while (sqlite3_step(group) == SQLITE_ROW) {
        ++groups;
        rows += sqlite3_column_int64(group, 1);
        checksum += sqlite3_column_int64(group, 2);
    }
    const double seconds = bench::now() - start;
    sqlite3_finalize(group);
    if (rows != options.rows)
        fprintf(stderr, "optimizer_bench: sqlite group_by counted %lld rows\n", static_cast<long long>(rows));
    printf("sqlite_group_by %.1f ms\n", 1e3 * seconds);
    printf("sqlite_group_by_rate %.0f rows/s\n", static_cast<double>(options.rows) / seconds);
    printf("# sqlite_group_by groups %ld checksum %lld\n", groups, static_cast<long long>(checksum));
}

// The same schema, rows and queries in SQLite: prepared statements, a file
// database, a cache that holds it, no synchronous writes for the load.
void sqlite_run(const Options& options, const std::string& directory) {
    // The name is appended without a separator, so the directory has to end in one.
    const std::string path = directory + "sqlite_bench.db";
    sqlite3* db = nullptr;
    sqlite_check(db, sqlite3_open(path.c_str(), &db), "open");
    sqlite_exec(db, "PRAGMA synchronous=OFF");
    // A negative cache_size is in KiB, not pages: 262144 KiB is 256 MiB.
    sqlite_exec(db, "PRAGMA cache_size=-262144");
    sqlite_exec(db, "CREATE TABLE t1(id INTEGER, a INTEGER, b INTEGER)");
    sqlite_exec(db, "CREATE TABLE t2(id INTEGER, c INTEGER, b INTEGER)");
    sqlite_exec(db, "CREATE TABLE t3(id INTEGER, g INTEGER, v INTEGER)");
    double start = bench::now();
    // One transaction covers the inserts into all three tables; otherwise each insert would commit
    // by itself and the load figure would mostly measure commits.
    sqlite_exec(db, "BEGIN");
    for (const char* sql : {"INSERT INTO t1 VALUES(?, ?, ?)", "INSERT INTO t2 VALUES(?, ?, ?)"}) {
        // The first 14 characters reach just past the table name, which tells t1 from t2 and
        // selects the formula for the second column.
        const bool first = std::strncmp(sql, "INSERT INTO t1", 14) == 0;
        sqlite3_stmt* insert = nullptr;
        sqlite_check(db, sqlite3_prepare_v2(db, sql, -1, &insert, nullptr), "prepare");
        for (int64_t id = 1; id <= options.rows; ++id) {
            sqlite3_bind_int64(insert, 1, id);
            sqlite3_bind_int64(insert, 2, first ? a_of(id) : id * 3);
            sqlite3_bind_int64(insert, 3, id);
            sqlite_check(db, sqlite3_step(insert), "insert");
            sqlite3_reset(insert);
        }
        sqlite3_finalize(insert);
    }
    // T3 is loaded separately, because its second column follows another formula, ID mod kGroups.
    sqlite3_stmt* insert = nullptr;
    sqlite_check(db, sqlite3_prepare_v2(db, "INSERT INTO t3 VALUES(?, ?, ?)", -1, &insert, nullptr), "prepare");
    for (int64_t id = 1; id <= options.rows; ++id) {
        sqlite3_bind_int64(insert, 1, id);
        sqlite3_bind_int64(insert, 2, id % kGroups);
        sqlite3_bind_int64(insert, 3, id);
        sqlite_check(db, sqlite3_step(insert), "insert");
        sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    // The commit falls inside the load figure, as the engine's commits do in set_up().
    sqlite_exec(db, "COMMIT");
    printf("sqlite_load_rows %.3f s\n", bench::now() - start);
    start = bench::now();
    // The indices are created after the rows are in, the same order the engine's set-up uses, and
    // are timed on their own.
    sqlite_exec(db, "CREATE INDEX t1_id ON t1(id)");
    sqlite_exec(db, "CREATE INDEX t2_id ON t2(id)");
    printf("sqlite_create_indices %.3f s\n", bench::now() - start);

    if (options.runs("point_lookup"))
        sqlite_point_lookups(db, options);
    if (options.runs("range_lookup"))
        sqlite_range_lookups(db, options);
    // The type is spelled out on the first pair so that the list's element type can be deduced;
    // the second pair converts to it.
    for (const auto& [name, sql] : {std::pair<const char*, const char*>{"join_index",
                                                                         "SELECT t1.a, t2.c FROM t1, t2 WHERE t1.id = t2.id"},
                                    {"join_merge", "SELECT t1.a, t2.c FROM t1, t2 WHERE t1.b = t2.b"}})
        if (options.runs(name))
            sqlite_join(db, options, name, sql);
    if (options.runs("group_by"))
        sqlite_group_by(db, options);
    // Each helper has finalized its statements by now, which sqlite3_close needs in order to
    // succeed. The file is unlinked only after that.
    sqlite3_close(db);
    unlink(path.c_str());
}
#endif

}  // namespace

// Exits with 2 for bad arguments and 0 after a run, even if a workload reported a wrong row count
// on stderr.
int main(int argc, char** argv) {
    Options options;
    for (int opt; (opt = getopt(argc, argv, "n:q:w:")) != -1;) {
        switch (opt) {
        // atol gives 0 for text that is not a number, so "-n abc" is caught by the check for
        // positive counts below.
        case 'n': options.rows = atol(optarg); break;
        case 'q': options.point_lookups = atol(optarg); break;
        case 'w': options.workload = optarg; break;
        default:
            fprintf(stderr, "usage: optimizer_bench [-n rows] [-q point_lookups] [-w workload]\n");
            return 2;
        }
    }
    if (options.rows < 1 || options.point_lookups < 1) {
        fprintf(stderr, "optimizer_bench: counts must be positive\n");
        return 2;
    }
    // Lines that begin with # carry context such as plans and checksums, which sets them apart
    // from the figures.
    printf("# system kolvane\n# rows %ld, point lookups %ld\n", options.rows, options.point_lookups);
    // The suite stays in scope until main returns, because sqlite_run below still uses its
    // database's directory.
    Suite suite(options);
    suite.run();
#ifdef KO_BENCH_SQLITE
    printf("# sqlite %s\n", sqlite3_libversion());
    sqlite_run(options, suite.directory());
#else
    printf("# sqlite: not found by the build, no peer figures\n");
#endif
    return 0;
}
