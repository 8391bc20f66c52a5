// evaluator_fixture.h: a driver for the executor's tests: requests compiled
// from BLR over a small relation T stored through the storage layer,
// values put into their messages, and the expressions and conditions of
// their statements found in the compiled tree, to be evaluated directly.
#pragma once

// Using it:
//
//   class MyTest : public Kolvane::test::EvaluatorTest {};
//   TEST_F(MyTest, Adds) {
//       store({.id = 1, .amount = 250});                    // committed rows of T
//       KEX_REQ* request = compile(expressions({add(int_literal(1), input(0))}, {blr_long, 0}));
//       set_input(0, int_value(41));                        // message 0, field 0
//       EXPECT_EQ(value_of(expression(0)).as_int(), 42);
//   }
//
// compile() makes the request the context's current one, with a
// transaction that sees every row stored before it; the request and the
// transaction end with the test.  expression(i) is the source of the i-th
// assignment of the tree, condition(i) the condition of the i-th blr_if,
// both in the order written.
//
// Relation T (id 130), format 2 (the current one); format 1 has fields 0 to
// 3 only, as a record stored before fields 4 to 7 were added:
//   0 ID      INTEGER
//   1 AMOUNT  BIGINT scale -2
//   2 NAME    VARCHAR(20) ASCII
//   3 PRICE   INTEGER scale -1
//   4 ADDED   INTEGER, default 7
//   5 SINCE   DATE, default CURRENT_DATE
//   6 NOTE    CHAR(10), no default
//   7 BAD     INTEGER, default NULL

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/data/values/conversions.h"
#include "engine/requests/compiler/request_build.h"
#include "engine/requests/compiler/optimizer_seam.h"
#include "engine/requests/executor/evaluator.h"
#include "engine/requests/executor/record_streams.h"
#include "engine/requests/executor/statistics.h"
#include "engine/requests/metadata/metadata_cache.h"
#include "engine/storage/changes/record_change.h"
#include "engine/storage/changes/transaction_end.h"
#include "engine/storage/records/data_page.h"
#include "engine/storage/transactions/transaction.h"
#include "engine/storage/versions/record_version.h"
#include "tests/engine/requests/compiler/compiler_fixture.h"
#include "tests/engine/requests/executor/blr_bytes.h"

namespace Kolvane::test {

inline constexpr uint16_t kRelationT = 130;

// BLR pieces (version 5 unless said): Bytes and its builders in blr_bytes.h.
inline Bytes text_literal(std::string_view text) {
    return Bytes{blr_literal, blr_text2, CS_ASCII, 0} + word_bytes(static_cast<int>(text.size())) +
           Bytes(text.begin(), text.end());
}
inline Bytes null_value() { return {blr_null}; }
// Field i of message 0; with_flag: field i + 1 is its null flag.
inline Bytes input(int field, bool with_flag = false) {
    if (with_flag)
        return Bytes{blr_parameter2, 0} + word_bytes(field) + word_bytes(field + 1);
    return Bytes{blr_parameter, 0} + word_bytes(field);
}
inline Bytes field(uint8_t context, std::string_view name) { return Bytes{blr_field, context} + name_bytes(name); }
inline Bytes binary(uint8_t verb, const Bytes& a, const Bytes& b) { return Bytes{verb} + a + b; }
inline Bytes unary(uint8_t verb, const Bytes& a) { return Bytes{verb} + a; }
// A record selection of T as context, optionally filtered.
inline Bytes over_t(uint8_t context, const Bytes& boolean = {}) {
    Bytes b = Bytes{blr_rse, 1, blr_relation} + name_bytes("T") + Bytes{context};
    if (!boolean.empty())
        b = b + Bytes{blr_boolean} + boolean;
    return b + Bytes{blr_end};
}

// A request: message 0 of the input fields (each a type description),
// message 1 of eight INTEGER outputs; then one assignment of each
// expression into message 1 in turn, and one blr_if of each condition.
inline Bytes expressions(const std::vector<Bytes>& values, const std::vector<Bytes>& inputs = {},
                         const std::vector<Bytes>& conditions = {}, uint8_t version = blr_version5) {
    Bytes b{version, blr_begin, blr_message, 0};
    b = b + word_bytes(static_cast<int>(inputs.empty() ? 1 : inputs.size()));
    if (inputs.empty())
        b = b + Bytes{blr_long, 0};
    for (const Bytes& type : inputs)
        b = b + type;
    b = b + Bytes{blr_message, 1} + word_bytes(8);
    for (int i = 0; i < 8; ++i)
        b = b + Bytes{blr_long, 0};
    b.push_back(blr_begin);
    for (size_t i = 0; i < values.size(); ++i)
        b = b + Bytes{blr_assignment} + values[i] + Bytes{blr_parameter, 1} + word_bytes(static_cast<int>(i % 8));
    for (const Bytes& condition : conditions)
        b = b + Bytes{blr_if} + condition + Bytes{blr_begin, blr_end, blr_end};
    return b + Bytes{blr_end, blr_end, blr_eoc};
}

// One row of T: fields left empty are null.
struct Row {
    std::optional<int32_t> id = std::nullopt;
    std::optional<int64_t> amount = std::nullopt;  // hundredths
    std::optional<std::string> name = std::nullopt;
    std::optional<int32_t> price = std::nullopt;   // tenths
};

// A value as the evaluator gave it.
struct Value {
    bool null = true;
    ValueDescriptor descriptor;
    std::vector<uint8_t> bytes;  // a copy of the value's bytes

    ValueDescriptor in_place() const {
        ValueDescriptor d = descriptor;
        d.address = const_cast<uint8_t*>(bytes.data());
        return d;
    }
    int64_t as_int(int scale = 0) const {
        int64_t result = 0;
        CONV_move_value(in_place(), CONV_describe(DT_BIGINT, 8, &result, static_cast<int8_t>(scale)));
        return result;
    }
    double as_double() const {
        double result = 0;
        CONV_move_value(in_place(), CONV_describe(DT_DOUBLE, 8, &result));
        return result;
    }
    std::string as_text() const {
        char buffer[300] = {};
        CONV_move_value(in_place(), CONV_describe_text(DT_CSTRING, CS_ASCII, sizeof buffer, buffer));
        return buffer;
    }
};

enum class Truth { yes, no, unknown };

// An optimizer for the tests of aggregates: a selection of one aggregate
// stream becomes an aggregate source over the stand-in optimizer's source
// of the aggregate's own selection; anything else goes to the stand-in.
struct AggregateOptimizer {
    static StreamBlock* optimize(EngineContext* context, ParseScratch* scratch, TreeNode* rse, StackNode* inherited) {
        TreeNode* first = rse->number(kRseCount) == 1 ? rse->node(kRseStreams) : nullptr;
        if (!first || first->kind != node_aggregate)
            return CMP_sequential_optimizer(context, scratch, rse, inherited);
        StreamBlock* source = CMP_make_stream_block(context, StreamKind::aggregate, 1);
        source->stream = static_cast<uint8_t>(first->number(0));
        source->arguments[0].node = first;
        source->next = CMP_sequential_optimizer(context, scratch, first->node(1), nullptr);
        source->format = CMP_stream_format(context, scratch, source->stream);
        source->impure_offset = CMP_reserve_aligned(scratch, 8, kImpureRecordAlignment);
        return source;
    }
};

// BLR of a FOR over an aggregate of T (context 1 over context 0 of T,
// filtered by boolean when given) grouped by the group fields of T, whose
// map gives field i of the aggregate's record the i-th item; the loop
// sends each aggregate field (blr_fid 1 i) in turn.
inline Bytes aggregate_request(const std::vector<Bytes>& items, const std::vector<std::string>& group = {},
                               const Bytes& boolean = {}, uint8_t version = blr_version5) {
    Bytes b{version, blr_begin, blr_message, 1};
    b = b + word_bytes(8);
    for (int i = 0; i < 8; ++i)
        b = b + Bytes{blr_long, 0};
    b = b + Bytes{blr_for, blr_rse, 1, blr_aggregate, 1} + over_t(0, boolean);
    b = b + Bytes{blr_group_by, static_cast<uint8_t>(group.size())};
    for (const std::string& name : group)
        b = b + field(0, name);
    b = b + Bytes{blr_map} + word_bytes(static_cast<int>(items.size()));
    for (size_t i = 0; i < items.size(); ++i)
        b = b + word_bytes(static_cast<int>(i)) + items[i];
    b = b + Bytes{blr_end, blr_begin};
    for (size_t i = 0; i < items.size(); ++i)
        b = b + Bytes{blr_assignment, blr_fid, 1} + word_bytes(static_cast<int>(i)) + Bytes{blr_parameter, 1} +
            word_bytes(static_cast<int>(i % 8));
    return b + Bytes{blr_end, blr_end, blr_eoc};
}

class EvaluatorCatalogue : public CatalogueReader {
public:
    bool relation_id_by_name(EngineContext*, std::string_view name, uint16_t* id) const override {
        if (name != "T")
            return false;
        *id = kRelationT;
        return true;
    }
    bool relation_name_by_id(EngineContext*, uint16_t id, std::string* name) const override {
        if (id != kRelationT)
            return false;
        *name = "T";
        return true;
    }
    void load_relation(EngineContext* context, RelationBlock* relation) const override {
        static constexpr const char* kNames[] = {"ID", "AMOUNT", "NAME", "PRICE", "ADDED", "SINCE", "NOTE", "BAD"};
        for (uint16_t id = 0; id < 8; ++id)
            META_make_field(context, relation, id, kNames[id]);
        TreeNode* seven = BLRP_make_node_with_room(context, sizeof(ValueDescriptor) + 4);
        seven->kind = node_literal;
        auto* held = seven->descriptor();
        auto* bytes = reinterpret_cast<uint8_t*>(held) + sizeof(ValueDescriptor);
        CONV_store<int32_t>(bytes, 7);
        *held = CONV_describe(DT_INTEGER, 4, bytes);
        TreeNode* today = BLRP_make_node(context, 0);
        today->kind = node_current_date;
        TreeNode* nothing = BLRP_make_node(context, 0);
        nothing->kind = node_null;
        const std::pair<uint16_t, TreeNode*> defaults[] = {{4, seven}, {5, today}, {7, nothing}};
        for (const auto& [id, value] : defaults) {
            relation->fields[id]->default_value = value;
            relation->fields[id]->validation2 = value;  // the run-time description's second expression
        }
    }
};

class EvaluatorTest : public ::testing::Test {
protected:
    EvaluatorTest() {
        db()->ods_major = 0;
        SYSMETA_build_system_relations(context());
        db()->ods_major = 10;
        SYSMETA_fit_to_ods(context());
        META_install_catalogue_reader(&catalogue_);
        set_up_formats();
        relation_ = META_relation_block(context(), kRelationT);
        relation_->formats = formats_;
        relation_->format_count = 3;
        relation_->current_format_number = 2;
        relation_->current_format = &format2_;
        DPG_create_relation_pages(context(), relation_);
        EVAL_set_complete_boolean_evaluation(false);
    }
    ~EvaluatorTest() override {
        context()->request = nullptr;
        for (KEX_REQ* request : requests_)
            CMP_free_request(context(), request);
        if (reader_)
            TRN_commit(context(), reader_, false);
        CMP_release_database_locks(context());
        META_install_catalogue_reader(nullptr);
        EVAL_set_complete_boolean_evaluation(false);
    }

    DatabaseRecord* db() { return harness_.db(); }
    EngineContext* context() { return harness_.context(); }
    QEL_STATUS* status() { return harness_.status(); }
    QEL_STATUS error_of(const std::function<void()>& call) { return harness_.cache.harness.error_of(call); }
    RelationBlock* relation() { return relation_; }

    // Stores rows of T (in format 2, or 1 for a record older than the
    // added fields) in one transaction, committed.
    // null_fill: the byte a null field's room holds (its bytes are not read).
    void store(std::initializer_list<Row> rows, uint16_t format_number = 2, uint8_t null_fill = 0) {
        TransactionRecord* writer = harness_.start();
        RecordFormat* format = format_number == 1 ? &format1_ : &format2_;
        for (const Row& row : rows) {
            void* memory = context()->default_pool->allocate(kRecBufferOverhead + format->length, kRecBufferType);
            auto* record = new (memory) RecordBuffer();
            record->format = format;
            record->capacity = format->length;
            uint8_t* data = record->data();
            std::memset(data, 0, format->length);
            const size_t bitmap = (format->count + 7u) / 8u;
            std::memset(data + bitmap, null_fill, format->length - bitmap);
            for (uint16_t id = 0; id < format->count; ++id)
                data[id >> 3] = static_cast<uint8_t>(data[id >> 3] | (1u << (id & 7)));
            auto put = [&](uint16_t id, const ValueDescriptor& value) {
                ValueDescriptor target = format->fields[id];
                target.address = data + reinterpret_cast<uintptr_t>(target.address);
                CONV_move_value(value, target);
                data[id >> 3] = static_cast<uint8_t>(data[id >> 3] & ~(1u << (id & 7)));
            };
            int32_t id_value = row.id.value_or(0), price = row.price.value_or(0);
            int64_t amount = row.amount.value_or(0);
            if (row.id)
                put(0, CONV_describe(DT_INTEGER, 4, &id_value));
            if (row.amount)
                put(1, CONV_describe(DT_BIGINT, 8, &amount, -2));
            if (row.name)
                put(2, CONV_describe_text(DT_CHAR, CS_ASCII, static_cast<uint16_t>(row.name->size()),
                                          const_cast<char*>(row.name->data())));
            if (row.price)
                put(3, CONV_describe(DT_INTEGER, 4, &price, -1));
            RecordAccess access;
            access.relation = relation_;
            access.record = record;
            REC_store(context(), &access, writer);
            BlockPool::release(record);
        }
        TRN_commit(context(), writer, false);
    }

    // Deletes the rows of T with these IDs in one transaction, committed.
    void erase(std::initializer_list<int32_t> ids) {
        TransactionRecord* writer = harness_.start();
        std::vector<int32_t> numbers;
        RecordAccess walk;
        walk.relation = relation_;
        while (REC_next(context(), &walk, 0, writer, context()->default_pool, 0)) {
            ValueDescriptor d;
            if (EVAL_record_field(context(), relation_, walk.record, 0, &d) &&
                std::find(ids.begin(), ids.end(), CONV_load<int32_t>(d.address)) != ids.end())
                numbers.push_back(walk.number);
        }
        for (int32_t number : numbers) {
            RecordAccess current;
            current.relation = relation_;
            current.number = number;
            ASSERT_TRUE(REC_get(context(), &current, 0, writer, context()->default_pool));
            REC_erase(context(), &current, writer);
        }
        TRN_commit(context(), writer, false);
    }

    // Compiles a request (internal: no access checks) and makes it the
    // context's current request, in a transaction that sees every row
    // stored so far.
    KEX_REQ* compile(const Bytes& blr) {
        KEX_REQ* request = CMP_compile2(context(), blr.data(), blr.size(), true);
        requests_.push_back(request);
        if (!reader_)
            reader_ = harness_.start();
        request->transaction = reader_;
        request->attachment = context()->attachment;
        context()->request = request;
        request_ = request;
        expressions_.clear();
        conditions_.clear();
        messages_.clear();
        collect(request->top_node);
        return request;
    }
    KEX_REQ* request() { return request_; }

    TreeNode* expression(size_t i) {
        EXPECT_LT(i, expressions_.size());
        return i < expressions_.size() ? expressions_[i] : nullptr;
    }
    TreeNode* condition(size_t i) {
        EXPECT_LT(i, conditions_.size());
        return i < conditions_.size() ? conditions_[i] : nullptr;
    }

    // Compiles an aggregate request (AggregateOptimizer) and gives its
    // aggregate stream a record buffer.  -> the aggregate source.
    StreamBlock* compile_aggregate(const Bytes& blr) {
        const CMP_optimizer_routine before = CMP_set_optimizer(&AggregateOptimizer::optimize);
        auto restore = make_scope_guard([&] { CMP_set_optimizer(before); });
        compile(blr);
        restore.dismiss();
        CMP_set_optimizer(before);
        StreamBlock* source = nullptr;
        const RequestVector<StreamBlock>* sources = request_->loop_sources;
        for (uint32_t i = 0; sources && i < sources->count; ++i)
            if (sources->items[i] && sources->items[i]->kind == StreamKind::aggregate)
                source = sources->items[i];
        EXPECT_NE(source, nullptr);
        if (!source)
            return nullptr;
        RecordFormat* format = source->format;
        void* memory = request_->pool->allocate(kRecBufferOverhead + format->length, kRecBufferType);
        auto* record = new (memory) RecordBuffer();
        record->format = format;
        record->capacity = format->length;
        std::memset(record->data(), 0, format->length);
        request_->record_access(source->stream)->record = record;
        return source;
    }
    // Every group of the aggregate source: for each, the values of the
    // request's expressions (the aggregate's fields) in order.
    std::vector<std::vector<Value>> groups(StreamBlock* source) {
        std::vector<std::vector<Value>> all;
        AggregateState state = AggregateState::first;
        for (int guard = 0; guard < 100; ++guard) {
            const AggregateResult result =
                EVAL_aggregate(context(), source, source->arguments[0].node, state);
            if (result == AggregateResult::no_group)
                break;
            std::vector<Value> row;
            for (TreeNode* node : expressions_)
                row.push_back(value_of(node));
            all.push_back(row);
            if (result == AggregateResult::last)
                break;
            state = AggregateState::row_at_hand;
        }
        RSE_close(context(), source->next);
        return all;
    }

    // The place of field of message number in the request's message buffer.
    ValueDescriptor message_field(int number, uint16_t field) {
        for (TreeNode* message : messages_) {
            if (message->number(0) != number)
                continue;
            const auto* format = static_cast<const RecordFormat*>(message->object(1));
            ValueDescriptor d = format->fields[field];
            d.address = request_->impure_at(message->impure_offset) + reinterpret_cast<uintptr_t>(d.address);
            return d;
        }
        ADD_FAILURE() << "no message " << number;
        return {};
    }
    // Moves value into field of message 0.
    void set_input(uint16_t field, const ValueDescriptor& value) { CONV_move_value(value, message_field(0, field)); }
    void set_int(uint16_t field, int32_t value) { set_input(field, CONV_describe(DT_INTEGER, 4, &value)); }
    void set_text(uint16_t field, std::string_view text) {
        set_input(field, CONV_describe_text(DT_CHAR, CS_ASCII, static_cast<uint16_t>(text.size()),
                                            const_cast<char*>(text.data())));
    }
    void set_flag(uint16_t field, int16_t flag) { set_input(field, CONV_describe(DT_SMALLINT, 2, &flag)); }

    // EVAL_value of node, copied out.
    Value value_of(TreeNode* node) {
        Value result;
        const ValueDescriptor* d = EVAL_value(context(), node);
        if (request_->flags & REQ_NULL)
            return result;
        result.null = false;
        result.descriptor = *d;
        result.bytes.assign(d->address, d->address + d->length);
        return result;
    }
    // EVAL_boolean of node as a truth value.
    Truth truth_of(TreeNode* node) {
        const bool value = EVAL_boolean(context(), node);
        if (request_->flags & REQ_NULL) {
            EXPECT_FALSE(value) << "an unknown answer is false";
            return Truth::unknown;
        }
        return value ? Truth::yes : Truth::no;
    }

private:
    void collect(TreeNode* node) {
        if (!node)
            return;
        if (node->kind == node_message) {
            messages_.push_back(node);
            return;
        }
        if (node->kind == node_assignment && node->node(0))
            expressions_.push_back(node->node(0));
        if (node->kind == node_if)
            conditions_.push_back(node->node(0));
        for (int i = 0; i < node->count; ++i)
            collect(node->node(i));
    }

    static ValueDescriptor at(ValueDescriptor d, uintptr_t offset) {
        d.address = reinterpret_cast<uint8_t*>(offset);
        return d;
    }
    void set_up_formats() {
        fields_[0] = at(CONV_describe(DT_INTEGER, 4, nullptr), 4);
        fields_[1] = at(CONV_describe(DT_BIGINT, 8, nullptr, -2), 8);
        fields_[2] = at(CONV_describe_text(DT_VARCHAR, CS_ASCII, 22, nullptr), 16);
        fields_[3] = at(CONV_describe(DT_INTEGER, 4, nullptr, -1), 40);
        fields_[4] = at(CONV_describe(DT_INTEGER, 4, nullptr), 44);
        fields_[5] = at(CONV_describe(DT_DATE, 4, nullptr), 48);
        fields_[6] = at(CONV_describe_text(DT_CHAR, CS_ASCII, 10, nullptr), 52);
        fields_[7] = at(CONV_describe(DT_INTEGER, 4, nullptr), 64);
        format1_ = RecordFormat{44, 4, 1, fields_};
        format2_ = RecordFormat{68, 8, 2, fields_};
        formats_[1] = &format1_;
        formats_[2] = &format2_;
    }

    TransactionHarness harness_;
    EvaluatorCatalogue catalogue_;
    RelationBlock* relation_ = nullptr;
    ValueDescriptor fields_[8];
    RecordFormat format1_, format2_;
    RecordFormat* formats_[3] = {};
    std::vector<KEX_REQ*> requests_;
    KEX_REQ* request_ = nullptr;
    TransactionRecord* reader_ = nullptr;
    std::vector<TreeNode*> expressions_, conditions_, messages_;
};

}  // namespace Kolvane::test
