// optimizer_fixture.h: relations with index root pages and indices made by
// the storage layer, a catalogue that names them (relations, fields,
// indices), BLR pieces to write requests over them, and a fixture that
// parses a request, runs the second pass with the optimizer installed and
// hands back its record sources and access path.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "engine/data/values/data_types.h"
#include "engine/data/values/value_descriptor.h"
#include "engine/requests/blr/blr_parser.h"
#include "engine/requests/compiler/compiled_request.h"
#include "engine/requests/compiler/compiler_pass2.h"
#include "engine/requests/metadata/metadata_cache.h"
#include "engine/requests/optimizer/access_path.h"
#include "engine/requests/optimizer/optimizer.h"
#include "engine/requests/optimizer/optimizer_work.h"
#include "engine/storage/index/btree_retrieval.h"
#include "engine/storage/index/index_key.h"
#include "engine/storage/index/index_root.h"
#include "engine/storage/records/data_page.h"
#include "tests/engine/storage/transactions/transaction_fixture.h"

namespace Kolvane::test::optz {

using Bytes = std::vector<uint8_t>;

inline Bytes join(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}
inline Bytes literal(int32_t value) {
    const auto v = static_cast<uint32_t>(value);
    return {blr_literal, blr_long, 0, static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8),
            static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 24)};
}
inline Bytes text(const std::string& value) {
    Bytes bytes = {blr_literal, blr_text, static_cast<uint8_t>(value.size()), 0};
    bytes.insert(bytes.end(), value.begin(), value.end());
    return bytes;
}
inline Bytes rid(uint16_t id, uint8_t context) {
    return {blr_rid, static_cast<uint8_t>(id), static_cast<uint8_t>(id >> 8), context};
}
inline Bytes fid(uint8_t context, uint16_t id) {
    return {blr_fid, context, static_cast<uint8_t>(id), static_cast<uint8_t>(id >> 8)};
}
inline Bytes binary(uint8_t verb, const Bytes& a, const Bytes& b) { return join({{verb}, a, b}); }
inline Bytes eql(const Bytes& a, const Bytes& b) { return binary(blr_eql, a, b); }
inline Bytes both(const Bytes& a, const Bytes& b) { return binary(blr_and, a, b); }
inline Bytes either(const Bytes& a, const Bytes& b) { return binary(blr_or, a, b); }
inline Bytes name(const std::string& value) {
    Bytes bytes = {static_cast<uint8_t>(value.size())};
    bytes.insert(bytes.end(), value.begin(), value.end());
    return bytes;
}

// One column of a test relation.
struct Column {
    std::string name;
    ValueDescriptor descriptor;  // address: ignored (laid out by the fixture)
};
inline Column integer_column(const std::string& column) { return {column, CONV_describe(DT_INTEGER, 4, nullptr)}; }
inline Column char_column(const std::string& column, uint16_t length) {
    return {column, CONV_describe_text(DT_CHAR, CS_ASCII, length, nullptr)};
}
inline Column varchar_column(const std::string& column, uint16_t length) {
    return {column, CONV_describe_text(DT_VARCHAR, CS_ASCII, static_cast<uint16_t>(length + 2), nullptr)};
}

// Relations, their fields and indices as the parser and the metadata
// cache ask for them; and a procedure P (id 7) of no inputs and one
// integer output, whose body is not compiled.
class OptimizerCatalogue : public BlrNameResolver, public CatalogueReader {
public:
    OptimizerCatalogue() {
        procedure_fields_[0] = CONV_describe(DT_INTEGER, 4, reinterpret_cast<uint8_t*>(uintptr_t{0}));
        procedure_fields_[1] = CONV_describe(DT_SMALLINT, 2, reinterpret_cast<uint8_t*>(uintptr_t{4}));
        procedure_format_.count = 2;
        procedure_format_.length = 6;
        procedure_format_.fields = procedure_fields_;
        procedure_.id = 7;
        procedure_.name = "P";
        procedure_.outputs = 1;
        procedure_.output_format = &procedure_format_;
    }
    const BlrProcedure* find_procedure(EngineContext*, std::string_view wanted) const override {
        return wanted == "P" ? &procedure_ : nullptr;
    }
    const BlrProcedure* find_procedure_by_id(EngineContext*, uint16_t id) const override {
        return id == 7 ? &procedure_ : nullptr;
    }

    struct Table {
        RelationBlock* relation = nullptr;
        std::vector<std::string> columns;
        std::vector<ValueDescriptor> fields;
        RecordFormat format;
        std::map<std::string, int> indices;
    };

    Table& add(RelationBlock* relation, const std::vector<Column>& columns) {
        Table& table = tables_.emplace_back();
        table.relation = relation;
        uint32_t offset = 4;
        for (const Column& column : columns) {
            table.columns.push_back(column.name);
            ValueDescriptor descriptor = column.descriptor;
            const uint32_t alignment = std::max<uint32_t>(CONV_alignment_of_type(descriptor.dtype), 1);
            offset = (offset + alignment - 1) / alignment * alignment;
            descriptor.address = reinterpret_cast<uint8_t*>(uintptr_t{offset});
            offset += descriptor.length;
            table.fields.push_back(descriptor);
        }
        table.format.count = static_cast<uint16_t>(table.fields.size());
        table.format.length = static_cast<uint16_t>(offset);
        table.format.fields = table.fields.data();
        relation->current_format = &table.format;
        return table;
    }
    Table* table_of(const RelationBlock* relation) {
        for (Table& table : tables_)
            if (table.relation == relation)
                return &table;
        return nullptr;
    }

    RelationBlock* find_relation(EngineContext*, std::string_view wanted) const override {
        for (const Table& table : tables_)
            if (wanted == std::string_view(table.relation->name, table.relation->name_length))
                return table.relation;
        return nullptr;
    }
    RelationBlock* find_relation_by_id(EngineContext*, uint16_t id) const override {
        for (const Table& table : tables_)
            if (table.relation->id == id)
                return table.relation;
        return nullptr;
    }
    int find_field_id(EngineContext*, RelationBlock* relation, std::string_view wanted) const override {
        for (const Table& table : tables_)
            if (table.relation == relation)
                for (size_t i = 0; i < table.columns.size(); ++i)
                    if (table.columns[i] == wanted)
                        return static_cast<int>(i);
        return -1;
    }
    int find_index(EngineContext*, RelationBlock* relation, std::string_view wanted) const override {
        for (const Table& table : tables_) {
            if (table.relation != relation)
                continue;
            const auto found = table.indices.find(std::string(wanted));
            return found == table.indices.end() ? -1 : found->second;
        }
        return -1;
    }
    // Answers as the catalogue does: by RDB$INDEX_ID, the engine's id + 1.
    bool index_name(EngineContext*, uint16_t relation_id, uint16_t catalogue_id, std::string* out) const override {
        const uint16_t index_id = static_cast<uint16_t>(catalogue_id - 1);
        for (const Table& table : tables_) {
            if (table.relation->id != relation_id)
                continue;
            for (const auto& [index, id] : table.indices)
                if (id == index_id) {
                    *out = index;
                    return true;
                }
        }
        return false;
    }

private:
    std::deque<Table> tables_;
    BlrProcedure procedure_;
    RecordFormat procedure_format_;
    ValueDescriptor procedure_fields_[2];
};

// The request's record sources and the access path of each.
struct Compiled {
    ParseScratch* scratch = nullptr;
    std::vector<StreamBlock*> loops;  // innermost first, as pass 2 pushed them
};

class OptimizerTest : public ::testing::Test {
protected:
    OptimizerTest() : before_(OPTZ_install()) { META_install_catalogue_reader(&names_); }
    ~OptimizerTest() override {
        CMP_set_optimizer(before_);
        META_install_catalogue_reader(nullptr);
    }

    EngineContext* context() { return h_.context(); }
    QEL_STATUS error_of(const std::function<void()>& call) { return h_.cache.harness.error_of(call); }
    const QEL_STATUS* status() { return h_.cache.harness.status(); }

    // A relation with its pointer and index root pages; data_pages is the
    // count the cost model reads (0: counted, none).
    RelationBlock* relation(uint16_t id, const std::string& relation_name, const std::vector<Column>& columns,
                            int32_t data_pages = 0) {
        RelationBlock* block = DPG_relation(context(), id);
        META_name_relation(context(), block, relation_name);
        block->flags |= REL_scanned;
        DPG_create_relation_pages(context(), block);
        names_.add(block, columns);
        block->data_page_count = data_pages;
        return block;
    }

    // An index on the fields (ids) of relation, made by the storage layer
    // (slot reserved, root and selectivity stored).  -> its id.
    uint8_t index(RelationBlock* block, const std::string& index_name, std::vector<uint16_t> fields,
                  uint8_t flags = 0, float selectivity = 0.01f) {
        IndexDescription description;
        description.segment_count = static_cast<uint16_t>(fields.size());
        description.flags = flags;
        const OptimizerCatalogue::Table* table = names_.table_of(block);
        for (size_t i = 0; i < fields.size(); ++i) {
            const uint8_t dtype = table->fields[fields[i]].dtype;
            const uint16_t key_type = CONV_is_text_type(dtype) ? uint16_t{KT_STRING} : uint16_t{KT_NUMERIC};
            description.segments[i] = {fields[i], key_type};
        }
        BTX_reserve_slot(context(), block, 0, &description);
        BTX_store_root(context(), block, description.id, kFakeRoot + description.id, selectivity);
        names_.table_of(block)->indices[index_name] = description.id;
        return description.id;
    }

    // Parses a whole request and runs the second pass over it.
    Compiled compile(const Bytes& bytes) {
        requests_.push_back(bytes);
        const Bytes& kept = requests_.back();
        Compiled compiled;
        compiled.scratch = BLRP_parse_request(context(), kept.data(), kept.size(), false, &names_);
        compiled.scratch->root = CMP_pass2(context(), compiled.scratch, compiled.scratch->root, nullptr);
        for (StackNode* node = compiled.scratch->loop_sources; node; node = node->next)
            compiled.loops.push_back(static_cast<StreamBlock*>(node->object));
        return compiled;
    }
    // -> the primary code compiling posted (0 when none).
    QEL_STATUS compile_error(const Bytes& bytes) {
        return error_of([&] { compile(bytes); });
    }

    // The access path as the request-information call gives it.
    Bytes describe(const Compiled& compiled, size_t room = 2048, bool* fitted = nullptr) {
        KEX_REQ request;
        std::vector<StreamBlock*> items = compiled.loops;
        items.push_back(nullptr);
        RequestVector<StreamBlock> vector;
        vector.count = static_cast<uint32_t>(items.size());
        vector.items = items.data();
        request.loop_sources = &vector;
        Bytes buffer(room);
        size_t written = 0;
        const bool fit = OPTZ_describe_plan(context(), &request, buffer.data(), buffer.size(), &written);
        if (fitted)
            *fitted = fit;
        buffer.resize(written);
        return buffer;
    }

    // A request of one FOR loop over the selection (whole, blr_rse included).
    static Bytes for_loop(const Bytes& rse) {
        return join({{blr_version5, blr_begin, blr_for}, rse, {blr_begin, blr_end, blr_end, blr_eoc}});
    }
    // The same, the loop sending the given fields (context, field id) as
    // integers in message 0, so that the loop reads them.
    static Bytes sending_loop(const Bytes& rse, const std::vector<std::pair<uint8_t, uint16_t>>& fields) {
        Bytes message = {blr_message, 0, static_cast<uint8_t>(fields.size()), 0};
        for (size_t i = 0; i < fields.size(); ++i)
            message.insert(message.end(), {blr_long, 0});
        Bytes send = {blr_send, 0, blr_begin};
        for (size_t i = 0; i < fields.size(); ++i) {
            send.push_back(blr_assignment);
            const Bytes field = fid(fields[i].first, fields[i].second);
            send.insert(send.end(), field.begin(), field.end());
            send.insert(send.end(), {blr_parameter, 0, static_cast<uint8_t>(i), 0});
        }
        send.push_back(blr_end);
        return join({{blr_version5, blr_begin}, message, {blr_for}, rse, send, {blr_end, blr_eoc}});
    }
    // A selection over relations (id, context) with more clauses.
    static Bytes rse(std::initializer_list<std::pair<uint16_t, uint8_t>> relations, const Bytes& clauses = {}) {
        Bytes bytes = {blr_rse, static_cast<uint8_t>(relations.size())};
        for (const auto& [id, context] : relations) {
            const Bytes r = rid(id, context);
            bytes.insert(bytes.end(), r.begin(), r.end());
        }
        return join({bytes, clauses, {blr_end}});
    }
    static Bytes where(const Bytes& boolean) { return join({{blr_boolean}, boolean}); }

    // Bytes of one named source in an access path: begin, name, type.
    static Bytes named(const std::string& source_name, uint8_t type) {
        return join({{1, 3}, name(source_name), {2, type}});
    }
    static Bytes index_item(const std::string& index_name) { return join({{4}, name(index_name)}); }

    static constexpr int32_t kFakeRoot = 900;

    TransactionHarness h_;
    OptimizerCatalogue names_;
    CMP_optimizer_routine before_;
    std::deque<Bytes> requests_;
};

// The record source under any boolean wrappers.
inline const StreamBlock* unwrapped(const StreamBlock* source) {
    while (source && source->kind == StreamKind::boolean)
        source = source->next;
    return source;
}
inline const IndexRetrieval* retrieval_of(const TreeNode* node) {
    return node && node->kind == node_index_retrieval ? static_cast<const IndexRetrieval*>(node->arguments[0].object)
                                                      : nullptr;
}

// The literal integer a bound value holds (it must be one).
inline int32_t literal_value(const TreeNode* node) {
    EXPECT_TRUE(node && node->kind == node_literal);
    if (!node || node->kind != node_literal)
        return 0;
    const auto* descriptor = node->descriptor();
    int32_t value = 0;
    std::memcpy(&value, descriptor->address, sizeof value);
    return value;
}

}  // namespace Kolvane::test::optz

namespace Kolvane::test::optz {
// Access-path bytes as numbers (for failure messages).
inline std::string path_text(const Bytes& bytes) {
    std::string out;
    for (uint8_t byte : bytes)
        out += (byte >= 'A' && byte <= 'Z') ? std::string(1, static_cast<char>(byte)) : std::to_string(byte) + " ";
    return out;
}
}  // namespace Kolvane::test::optz
