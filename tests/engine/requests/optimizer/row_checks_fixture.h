// row_checks_fixture.h: requests run end to end with the real optimizer
// over relations of random rows and indices built by the storage layer, so
// that each record source the optimizer picks is checked on the rows it
// delivers against a reference the test computes itself.
#pragma once

// Relations (every field INTEGER unless said; N columns hold nulls):
//   A (id 140): 0 K, 1 V, 2 G, 3 N, 4 S VARCHAR(12) ASCII
//   B (id 141): 0 K, 1 W, 2 N
//   C (id 142): 0 K, 1 PAD CHAR(200) ASCII   (wide rows, for spills)
// make_keyed_relation() adds one of a text key K and an INTEGER ID, whose
// rows store_keys() stores.
// fill() stores random rows (fixed seed) and keeps them in a_ / b_ / c_;
// index() builds an index over the stored rows as an index creation does:
// slot reserved, keys read from the records into a bulk-load sort, tree
// built from it.
//
// run(rse, values) compiles FOR rse SEND (the values, each with a null
// flag), starts it in a transaction of its own and receives every row;
// each row is the values as 64-bit integers, nullopt for a null.
// kinds_of() lists the record source kinds of the last request's loops,
// so a test also shows which path its rows came through.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "engine/requests/executor/record_streams.h"
#include "engine/requests/optimizer/optimizer.h"
#include "engine/storage/changes/record_change.h"
#include "engine/storage/changes/transaction_end.h"
#include "engine/storage/index/btree_load.h"
#include "engine/storage/index/btree_tree.h"
#include "engine/storage/index/record_keys.h"
#include "tests/engine/requests/executor/executor_fixture.h"

namespace Kolvane::test::rows {

using Cell = std::optional<int64_t>;
using Result = std::vector<std::vector<Cell>>;

inline constexpr uint16_t kRelationA = 140;
inline constexpr uint16_t kRelationB = 141;
inline constexpr uint16_t kRelationC = 142;

struct RowA {
    int32_t k, v, g;
    std::optional<int32_t> n;
    std::string s;
};
struct RowB {
    int32_t k, w;
    std::optional<int32_t> n;
};
struct RowC {
    std::optional<int32_t> k;
    std::string pad;
};

// BLR pieces over contexts and field ids.
inline Bytes fid(uint8_t context, uint16_t id) { return Bytes{blr_fid, context} + word_bytes(id); }
inline Bytes relation_of(uint16_t id, uint8_t context) { return Bytes{blr_rid} + word_bytes(id) + Bytes{context}; }
inline Bytes eql(const Bytes& a, const Bytes& b) { return binary(blr_eql, a, b); }
inline Bytes both(const Bytes& a, const Bytes& b) { return binary(blr_and, a, b); }
inline Bytes either(const Bytes& a, const Bytes& b) { return binary(blr_or, a, b); }
inline Bytes where(const Bytes& boolean) { return Bytes{blr_boolean} + boolean; }
// blr_sort of (expression, descending, nulls first) keys.
struct Key {
    Bytes value;
    bool descending = false;
    bool nulls_first = false;
};
inline Bytes sorted_by(const std::vector<Key>& keys) {
    Bytes b{blr_sort, static_cast<uint8_t>(keys.size())};
    for (const Key& key : keys) {
        if (key.nulls_first)
            b.push_back(blr_nulls_flag);
        b.push_back(key.descending ? blr_descending : blr_ascending);
        b = b + key.value;
    }
    return b;
}
inline Bytes distinct_on(const std::vector<Bytes>& values) {
    Bytes b{blr_project, static_cast<uint8_t>(values.size())};
    for (const Bytes& value : values)
        b = b + value;
    return b;
}
// A selection of the streams (each a relation_of or a union / aggregate)
// with clauses.
inline Bytes selection(const std::vector<Bytes>& streams, const Bytes& clauses = {}) {
    Bytes b{blr_rse, static_cast<uint8_t>(streams.size())};
    for (const Bytes& stream : streams)
        b = b + stream;
    return b + clauses + Bytes{blr_end};
}
inline Bytes map_of(const std::vector<Bytes>& values) {
    Bytes b = Bytes{blr_map} + word_bytes(static_cast<int>(values.size()));
    for (size_t i = 0; i < values.size(); ++i)
        b = b + word_bytes(static_cast<int>(i)) + values[i];
    return b;
}

class RowChecks : public ExecutorTest {
protected:
    RowChecks() : before_(OPTZ_install()) {
        META_install_catalogue_reader(&catalogue_);
        RSE_install_index_evaluator();
        make_relation(kRelationA, "A", {{"K", int_field()}, {"V", int_field()}, {"G", int_field()},
                                        {"N", int_field()}, {"S", text_field(DT_VARCHAR, 14)}});
        make_relation(kRelationB, "B", {{"K", int_field()}, {"W", int_field()}, {"N", int_field()}});
        make_relation(kRelationC, "C", {{"K", int_field()}, {"PAD", text_field(DT_CHAR, 200)}});
    }
    ~RowChecks() override { CMP_set_optimizer(before_); }

    // ---- data ----

    void fill_a(size_t count, uint32_t seed = 20261227) {
        std::mt19937 random(seed);
        auto below = [&](int n) { return static_cast<int32_t>(random() % static_cast<uint32_t>(n)); };
        for (size_t i = 0; i < count; ++i) {
            RowA row{below(200), below(1000), below(10), std::nullopt, {}};
            if (below(100) >= 15)
                row.n = below(40);
            const int letters = 1 + below(6);
            for (int l = 0; l < letters; ++l)
                row.s.push_back(static_cast<char>('a' + below(3)));
            a_.push_back(row);
        }
        store_rows(kRelationA, a_.size(), [&](size_t i, Filler& put) {
            put.integer(0, a_[i].k);
            put.integer(1, a_[i].v);
            put.integer(2, a_[i].g);
            put.integer(3, a_[i].n);
            put.text(4, a_[i].s);
        });
    }
    void fill_b(size_t count, uint32_t seed = 4242) {
        std::mt19937 random(seed);
        auto below = [&](int n) { return static_cast<int32_t>(random() % static_cast<uint32_t>(n)); };
        for (size_t i = 0; i < count; ++i) {
            RowB row{below(200), below(1000), std::nullopt};
            if (below(100) >= 15)
                row.n = below(40);
            b_.push_back(row);
        }
        store_b();
    }
    // Stores the rows of b_ (a test may set them itself).
    void store_b() {
        store_rows(kRelationB, b_.size(), [&](size_t i, Filler& put) {
            put.integer(0, b_[i].k);
            put.integer(1, b_[i].w);
            put.integer(2, b_[i].n);
        });
    }
    // C: keys as given (nullopt: null), each with a 200-byte pad that
    // names its row.
    void fill_c(const std::vector<std::optional<int32_t>>& keys) {
        for (const std::optional<int32_t>& key : keys) {
            std::string pad = "pad" + std::to_string(c_.size());
            pad.resize(200, '.');
            c_.push_back({key, pad});
        }
        store_rows(kRelationC, c_.size(), [&](size_t i, Filler& put) {
            put.integer(0, c_[i].k);
            put.text(1, c_[i].pad);
        });
    }

    // A relation of two columns: 0 K, a text key of the descriptor's type,
    // text type and length, and 1 ID INTEGER.
    void make_keyed_relation(uint16_t relation_id, const std::string& name, const ValueDescriptor& key) {
        make_relation(relation_id, name, {{"K", key}, {"ID", int_field()}});
    }
    // Stores one row per key (bytes in the key's own text type), ID its
    // position in keys.
    void store_keys(uint16_t relation_id, const std::vector<std::string>& keys) {
        const int16_t text_type = tables_.at(relation_id).fields[0].sub_type;
        store_rows(relation_id, keys.size(), [&](size_t i, Filler& put) {
            put.text(0, keys[i], text_type);
            put.integer(1, static_cast<int32_t>(i));
        });
    }

    // An index on the fields of the relation over its stored rows.
    void index(uint16_t relation_id, const std::string& name, const std::vector<uint16_t>& fields,
               uint8_t flags = 0) {
        Table& table = tables_.at(relation_id);
        IndexDescription description;
        description.segment_count = static_cast<uint16_t>(fields.size());
        description.flags = flags;
        for (size_t i = 0; i < fields.size(); ++i) {
            const bool text = CONV_is_text_type(table.fields[fields[i]].dtype);
            description.segments[i] = {fields[i], static_cast<uint16_t>(text ? KT_STRING : KT_NUMERIC)};
        }
        BTX_reserve_slot(context(), table.relation, 0, &description);
        const bool descending = flags & IDXF_DESCENDING;
        const uint16_t area = BTX_bulk_key_area(BTX_max_key_size(table.relation, description));
        SortKeyDescription keys[kBulkSortKeys];
        BTX_bulk_sort_keys(area, descending, keys);
        QEL_STATUS status[QEL_STATUS_LENGTH] = {};
        SortHandle* sort = SORTER_begin(status, static_cast<uint16_t>(area + kBulkTailLength), kBulkSortKeys, keys,
                                        nullptr, nullptr, nullptr);
        ASSERT_NE(sort, nullptr);
        TransactionRecord* reader = TRN_start(context(), 0, nullptr);
        BlockPool* pool = EPOOL_create_pool(context());
        RecordAccess access;
        access.relation = table.relation;
        while (REC_next(context(), &access, 0, reader, pool, 0)) {
            IndexKey key;
            ASSERT_EQ(BTX_key_from_record(context(), access.record, table.relation, description, &key),
                      IndexResult::ok);
            BTX_bulk_fill_record(SORTER_reserve_record(sort), area, key, access.number, descending);
        }
        EPOOL_delete_pool(context(), pool);
        TRN_commit(context(), reader, false);
        ASSERT_EQ(SORTER_run(status, sort), 0);
        float selectivity = 0;
        BTX_create_tree(context(), table.relation, &description, area, sort, &selectivity);
        SORTER_end(sort, nullptr);
        catalogue_.indices[{relation_id, description.id}] = name;
    }

    // ---- requests ----

    // FOR rse SEND values (each with its null flag); every row received.
    // texts: text values sent after them (as VARCHAR(40), "-" for a null),
    // received into *text_rows, one vector per row.
    Result run(const Bytes& rse, const std::vector<Bytes>& values, const std::vector<Bytes>& texts = {},
               std::vector<std::vector<std::string>>* text_rows = nullptr) {
        const int count = static_cast<int>(values.size());
        const int text_count = static_cast<int>(texts.size());
        const int end = 2 * (count + text_count);
        std::vector<Bytes> fields;
        for (int i = 0; i < count; ++i) {
            fields.push_back({blr_long, 0});
            fields.push_back({blr_short, 0});
        }
        for (int i = 0; i < text_count; ++i) {
            fields.push_back(varying_type(40));
            fields.push_back({blr_short, 0});
        }
        fields.push_back({blr_short, 0});
        std::vector<Bytes> sends;
        for (int i = 0; i < count + text_count; ++i)
            sends.push_back(assign(i < count ? values[static_cast<size_t>(i)] : texts[static_cast<size_t>(i - count)],
                                   Bytes{blr_parameter2, 0} + word_bytes(2 * i) + word_bytes(2 * i + 1)));
        sends.push_back(assign(int_literal(1), param(0, end)));
        const Bytes blr = program(message(0, fields) + Bytes{blr_for} + rse + sending(0, block_of(sends)) +
                                  sending(0, assign(int_literal(0), param(0, end))));
        last_ = prepare(blr);
        TransactionRecord* transaction = begin();
        EXE_start(context(), last_, transaction);
        Result result;
        for (;;) {
            const Message m = receive(last_, 0);
            if (!m.get_int(static_cast<uint16_t>(end)))
                break;
            std::vector<Cell> row;
            for (int i = 0; i < count; ++i)
                row.push_back(m.get_int(static_cast<uint16_t>(2 * i + 1)) ? Cell{}
                                                                        : Cell{m.get_int(static_cast<uint16_t>(2 * i))});
            result.push_back(row);
            if (!text_rows)
                continue;
            std::vector<std::string> text_row;
            for (int i = count; i < count + text_count; ++i)
                text_row.push_back(m.get_int(static_cast<uint16_t>(2 * i + 1)) ? std::string("-")
                                                                             : m.get_text(static_cast<uint16_t>(2 * i)));
            text_rows->push_back(text_row);
        }
        commit(transaction);
        return result;
    }

    // Deletes, in a transaction of its own, every row of the relation whose
    // integer fields (as stored() gives them) satisfy doomed; committed when
    // commit is set, else the transaction comes back still active.
    TransactionRecord* erase_rows(uint16_t relation_id, const std::function<bool(const std::vector<Cell>&)>& doomed,
                                  bool commit) {
        const Result rows = stored(relation_id);
        Table& table = tables_.at(relation_id);
        TransactionRecord* writer = TRN_start(context(), 0, nullptr);
        BlockPool* pool = EPOOL_create_pool(context());
        RecordAccess access;
        access.relation = table.relation;
        for (size_t n = 0; REC_next(context(), &access, 0, writer, pool, 0); ++n)
            if (n < rows.size() && doomed(rows[n]))
                REC_erase(context(), &access, writer);
        EPOOL_delete_pool(context(), pool);
        if (!commit)
            return writer;
        TRN_commit(context(), writer, false);
        return nullptr;
    }

    // The integer fields of every row of the relation a new transaction
    // sees, in storage order (nullopt for a null; text fields left out).
    Result stored(uint16_t relation_id) {
        Table& table = tables_.at(relation_id);
        Result result;
        TransactionRecord* reader = TRN_start(context(), 0, nullptr);
        BlockPool* pool = EPOOL_create_pool(context());
        RecordAccess access;
        access.relation = table.relation;
        while (REC_next(context(), &access, 0, reader, pool, 0)) {
            std::vector<Cell> row;
            const RecordBuffer* record = access.record;
            for (uint16_t id = 0; id < table.fields.size(); ++id) {
                if (table.fields[id].dtype != DT_INTEGER)
                    continue;
                if (record->data()[id >> 3] & (1u << (id & 7))) {
                    row.push_back(Cell{});
                    continue;
                }
                int32_t value = 0;
                std::memcpy(&value, record->data() + reinterpret_cast<uintptr_t>(table.fields[id].address),
                            sizeof value);
                row.push_back(Cell{value});
            }
            result.push_back(row);
        }
        EPOOL_delete_pool(context(), pool);
        TRN_commit(context(), reader, false);
        return result;
    }

    // The record source kinds of the last request's loops, depth first.
    std::vector<StreamKind> kinds_of() const {
        std::vector<StreamKind> kinds;
        const RequestVector<StreamBlock>* sources = last_->loop_sources;
        for (uint32_t i = 0; sources && i < sources->count; ++i)
            collect_kinds(sources->items[i], &kinds);
        return kinds;
    }
    bool uses(StreamKind kind) const {
        const std::vector<StreamKind> kinds = kinds_of();
        return std::find(kinds.begin(), kinds.end(), kind) != kinds.end();
    }
    // The first source of kind in the last request's loops.
    StreamBlock* source_of(StreamKind kind) const {
        const RequestVector<StreamBlock>* sources = last_->loop_sources;
        for (uint32_t i = 0; sources && i < sources->count; ++i)
            if (StreamBlock* found = find_kind(sources->items[i], kind))
                return found;
        return nullptr;
    }
    KEX_REQ* last_request() const { return last_; }

    static Result sorted(Result rows) {
        std::sort(rows.begin(), rows.end());
        return rows;
    }
    static std::vector<Cell> column(const Result& rows, size_t i) {
        std::vector<Cell> values;
        for (const auto& row : rows)
            values.push_back(row[i]);
        return values;
    }

    std::vector<RowA> a_;
    std::vector<RowB> b_;
    std::vector<RowC> c_;

private:
    struct Table {
        RelationBlock* relation = nullptr;
        std::vector<std::string> names;
        std::vector<ValueDescriptor> fields;
        RecordFormat format;
        RecordFormat* formats[2] = {};
    };

    class Catalogue : public CatalogueReader {
    public:
        explicit Catalogue(const std::map<uint16_t, Table>* tables) : tables_(tables) {}
        bool relation_id_by_name(EngineContext*, std::string_view name, uint16_t* id) const override {
            for (const auto& [number, table] : *tables_)
                if (name == std::string_view(table.relation->name, table.relation->name_length)) {
                    *id = number;
                    return true;
                }
            return false;
        }
        bool relation_name_by_id(EngineContext*, uint16_t id, std::string* name) const override {
            const auto found = tables_->find(id);
            if (found == tables_->end())
                return false;
            *name = std::string(found->second.relation->name, found->second.relation->name_length);
            return true;
        }
        void load_relation(EngineContext* context, RelationBlock* relation) const override {
            const auto found = tables_->find(relation->id);
            if (found == tables_->end())
                return;
            for (size_t id = 0; id < found->second.names.size(); ++id)
                META_make_field(context, relation, static_cast<uint16_t>(id), found->second.names[id]);
        }
        // Keyed by the engine's index id; asked by RDB$INDEX_ID (that id + 1).
        bool index_name(EngineContext*, uint16_t relation, uint16_t catalogue_id, std::string* name) const override {
            const auto found = indices.find({relation, static_cast<uint16_t>(catalogue_id - 1)});
            if (found == indices.end())
                return false;
            *name = found->second;
            return true;
        }
        std::map<std::pair<uint16_t, uint16_t>, std::string> indices;

    private:
        const std::map<uint16_t, Table>* tables_;
    };

    static ValueDescriptor int_field() { return CONV_describe(DT_INTEGER, 4, nullptr); }
    static ValueDescriptor text_field(uint8_t dtype, uint16_t length) {
        return CONV_describe_text(dtype, CS_ASCII, length, nullptr);
    }

    void make_relation(uint16_t id, const std::string& name,
                       const std::vector<std::pair<std::string, ValueDescriptor>> columns) {
        Table& table = tables_[id];
        uint32_t offset = (static_cast<uint32_t>(columns.size()) + 7) / 8;
        for (const auto& [column, descriptor] : columns) {
            table.names.push_back(column);
            ValueDescriptor placed = descriptor;
            offset = META_align_offset(placed, offset);
            placed.address = reinterpret_cast<uint8_t*>(uintptr_t{offset});
            offset += placed.length;
            table.fields.push_back(placed);
        }
        table.format = RecordFormat{static_cast<uint16_t>(offset), static_cast<uint16_t>(columns.size()), 1,
                                    table.fields.data()};
        table.formats[1] = &table.format;
        RelationBlock* relation = META_relation_block(context(), id);
        META_name_relation(context(), relation, name);
        relation->formats = table.formats;
        relation->format_count = 2;
        relation->current_format_number = 1;
        relation->current_format = &table.format;
        DPG_create_relation_pages(context(), relation);
        table.relation = relation;
    }

    class Filler {
    public:
        Filler(RecordBuffer* record) : record_(record) {}
        void integer(uint16_t id, std::optional<int32_t> value) {
            if (value) {
                int32_t v = *value;
                put(id, CONV_describe(DT_INTEGER, 4, &v));
            }
        }
        void text(uint16_t id, const std::string& value, int16_t text_type = CS_ASCII) {
            put(id, CONV_describe_text(DT_CHAR, text_type, static_cast<uint16_t>(value.size()),
                                       const_cast<char*>(value.data())));
        }

    private:
        void put(uint16_t id, const ValueDescriptor& value) {
            const RecordFormat* format = record_->format;
            ValueDescriptor target = format->fields[id];
            target.address = record_->data() + reinterpret_cast<uintptr_t>(target.address);
            CONV_move_value(value, target);
            record_->data()[id >> 3] = static_cast<uint8_t>(record_->data()[id >> 3] & ~(1u << (id & 7)));
        }
        RecordBuffer* record_;
    };

    template <typename Fill>
    void store_rows(uint16_t relation_id, size_t count, Fill fill) {
        Table& table = tables_.at(relation_id);
        RecordFormat* format = &table.format;
        TransactionRecord* writer = TRN_start(context(), 0, nullptr);
        void* memory = context()->default_pool->allocate(kRecBufferOverhead + format->length, kRecBufferType);
        auto* record = new (memory) RecordBuffer();
        record->format = format;
        record->capacity = format->length;
        for (size_t i = 0; i < count; ++i) {
            std::memset(record->data(), 0, format->length);
            std::memset(record->data(), 0xFF, (format->count + 7) / 8);
            Filler filler(record);
            fill(i, filler);
            RecordAccess access;
            access.relation = table.relation;
            access.record = record;
            REC_store(context(), &access, writer);
        }
        BlockPool::release(record);
        TRN_commit(context(), writer, false);
    }

    static void collect_kinds(const StreamBlock* source, std::vector<StreamKind>* kinds) {
        if (!source)
            return;
        kinds->push_back(source->kind);
        for (const StreamBlock* below : sub_sources(source))
            collect_kinds(below, kinds);
    }
    static StreamBlock* find_kind(StreamBlock* source, StreamKind kind) {
        if (!source)
            return nullptr;
        if (source->kind == kind)
            return source;
        for (StreamBlock* below : sub_sources(source))
            if (StreamBlock* found = find_kind(below, kind))
                return found;
        return nullptr;
    }
    static std::vector<StreamBlock*> sub_sources(const StreamBlock* source) {
        std::vector<StreamBlock*> below;
        switch (source->kind) {
        case StreamKind::cross:
            for (int i = 0; i < source->count; ++i)
                below.push_back(source->arguments[i].source);
            break;
        case StreamKind::merge:
        case StreamKind::union_members:
            for (int i = 0; i < source->count; i += source->kind == StreamKind::merge ? 1 : 2)
                below.push_back(source->arguments[source->kind == StreamKind::merge ? 2 * i : i].source);
            break;
        case StreamKind::outer_join:
            below.push_back(source->arguments[0].source);
            below.push_back(source->arguments[1].source);
            break;
        default:
            below.push_back(source->next);
            break;
        }
        return below;
    }

    std::map<uint16_t, Table> tables_;
    Catalogue catalogue_{&tables_};
    CMP_optimizer_routine before_;
    KEX_REQ* last_ = nullptr;
};

}  // namespace Kolvane::test::rows
