// executor_fixture.h: a driver for running requests end to end: requests
// compiled from BLR over relation T (the evaluator fixture's database),
// started in transactions of the test's own, messages sent and received as
// typed values, and the rows of T read back through the storage layer.
#pragma once

// Using it:
//
//   class MyTest : public Kolvane::test::ExecutorTest {};
//   TEST_F(MyTest, SendsRowsOfT) {
//       store({{.id = 1}, {.id = 2}});
//       KEX_REQ* request = prepare(program(
//           message(0, {{blr_long, 0}, {blr_short, 0}}) +        // id, flag
//           for_t({}, sending(0, block_of({assign(field(0, "ID"), param(0, 0)),
//                                            assign(int_literal(1), param(0, 1))}))) +
//           sending(0, assign(int_literal(0), param(0, 1)))));
//       TransactionRecord* transaction = begin();
//       EXE_start(context(), request, transaction);
//       std::vector<int64_t> ids;
//       for (Message m = receive(request, 0); m.get_int(1); m = receive(request, 0))
//           ids.push_back(m.get_int(0));
//       commit(transaction);
//   }
//
// prepare() compiles (internal: no access checks), links the request to the
// attachment and leaves it inactive; begin() starts a transaction that the
// fixture rolls back at the end unless the test ended it.  Messages are
// buffers of exactly their format's length: Message::bytes can be cut or
// extended to send a wrong length on purpose.  receive_all() takes the
// messages of one number while the request sends them.  rows() reads every
// row of T a new transaction sees (fields 0 to 3), in storage order;
// store_in() stores a row as a running statement would.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/requests/executor/executor.h"
#include "engine/storage/changes/savepoint_end.h"
#include "engine/storage/transactions/savepoint.h"
#include "engine/storage/versions/record_version.h"
#include "tests/engine/requests/executor/evaluator_fixture.h"

namespace Kolvane::test {

// ---- BLR statements (the values come from evaluator_fixture.h) ----

// A whole request: version 5, the statements in a begin ... end.
inline Bytes program(const Bytes& statements) {
    return Bytes{blr_version5, blr_begin} + statements + Bytes{blr_end, blr_eoc};
}
// blr_message number with its fields (each a type description such as
// {blr_long, 0} or Bytes{blr_varying} + word_bytes(20)).
inline Bytes message(uint8_t number, const std::vector<Bytes>& fields) {
    Bytes b = Bytes{blr_message, number} + word_bytes(static_cast<int>(fields.size()));
    for (const Bytes& type : fields)
        b = b + type;
    return b;
}
inline Bytes varying_type(int length) { return Bytes{blr_varying} + word_bytes(length); }
inline Bytes param(uint8_t message_number, int field) { return Bytes{blr_parameter, message_number} + word_bytes(field); }
inline Bytes assign(const Bytes& value, const Bytes& target) { return Bytes{blr_assignment} + value + target; }
inline Bytes block_of(const std::vector<Bytes>& statements) {
    Bytes b{blr_begin};
    for (const Bytes& s : statements)
        b = b + s;
    return b + Bytes{blr_end};
}
inline Bytes sending(uint8_t message_number, const Bytes& statement) {
    return Bytes{blr_send, message_number} + statement;
}
inline Bytes receiving(uint8_t message_number, const Bytes& statement) {
    return Bytes{blr_receive, message_number} + statement;
}
// FOR each row of T (context 0) for which boolean holds (empty: every row).
inline Bytes for_t(const Bytes& boolean, const Bytes& statement) { return Bytes{blr_for} + over_t(0, boolean) + statement; }
inline Bytes if_then(const Bytes& condition, const Bytes& then, const Bytes& otherwise = {}) {
    return Bytes{blr_if} + condition + then + (otherwise.empty() ? Bytes{blr_end} : otherwise);
}
inline Bytes label(uint8_t number, const Bytes& statement) { return Bytes{blr_label, number} + statement; }
inline Bytes leave(uint8_t number) { return Bytes{blr_leave, number}; }
// Error conditions of handlers and aborts.
inline Bytes sql_code(int code) { return Bytes{blr_sql_code} + word_bytes(code); }
inline Bytes status_code(std::string_view name) { return Bytes{blr_vtd_code} + name_bytes(name); }
inline Bytes any_error() { return Bytes{blr_default_code}; }
// blr_block: statement, then one handler per {conditions, statement}.
inline Bytes block_with(const Bytes& statement, const std::vector<std::pair<std::vector<Bytes>, Bytes>>& handlers) {
    Bytes b = Bytes{blr_block} + statement;
    for (const auto& [conditions, action] : handlers) {
        b = b + Bytes{blr_error_handler} + word_bytes(static_cast<int>(conditions.size()));
        for (const Bytes& condition : conditions)
            b = b + condition;
        b = b + action;
    }
    return b + Bytes{blr_end};
}
inline Bytes abort_with(const Bytes& condition) { return Bytes{blr_abort} + condition; }
inline Bytes reraise() { return Bytes{blr_abort, blr_raise}; }
// Division by zero: an error a statement can throw on purpose.
inline Bytes failing_assignment(const Bytes& target) {
    return assign(binary(blr_divide, int_literal(1), int_literal(0)), target);
}
// A reschedule point (EngineServices::reschedule_point) that reports a cancel.
inline bool cancelling_point(EngineContext*, int16_t, bool raise) {
    if (raise)
        ERRS_post_error(qel_cancelled);
    return true;
}
inline Bytes start_savepoint() { return Bytes{blr_start_savepoint}; }
inline Bytes end_savepoint() { return Bytes{blr_end_savepoint}; }
inline Bytes name_savepoint(std::string_view name) { return Bytes{blr_name_savepoint} + name_bytes(name); }
inline Bytes rollback_to_savepoint(std::string_view name) { return Bytes{blr_rollback_to_savepoint} + name_bytes(name); }

// A message's bytes with typed access through its format.
class Message {
public:
    Message() = default;
    Message(const RecordFormat* format, uint16_t number)
        : bytes(format ? format->length : 0, 0), format_(format), number_(number) {}

    uint16_t number() const { return number_; }
    const RecordFormat* format() const { return format_; }

    void set_int(uint16_t field, int64_t value) { CONV_move_value(CONV_describe(DT_BIGINT, 8, &value), at(field)); }
    void set_text(uint16_t field, std::string_view text) {
        CONV_move_value(CONV_describe_text(DT_CHAR, CS_ASCII, static_cast<uint16_t>(text.size()),
                                           const_cast<char*>(text.data())),
                        at(field));
    }
    int64_t get_int(uint16_t field) const {
        int64_t value = 0;
        CONV_move_value(at(field), CONV_describe(DT_BIGINT, 8, &value));
        return value;
    }
    std::string get_text(uint16_t field) const {
        char buffer[300] = {};
        CONV_move_value(at(field), CONV_describe_text(DT_CSTRING, CS_ASCII, sizeof buffer, buffer));
        return buffer;
    }

    std::vector<uint8_t> bytes;

private:
    ValueDescriptor at(uint16_t field) const {
        EXPECT_TRUE(format_ && field < format_->count) << "no field " << field;
        if (!format_ || field >= format_->count)
            return {};
        ValueDescriptor d = format_->fields[field];
        d.address = const_cast<uint8_t*>(bytes.data()) + reinterpret_cast<uintptr_t>(d.address);
        return d;
    }

    const RecordFormat* format_ = nullptr;
    uint16_t number_ = 0;
};

class ExecutorTest : public EvaluatorTest {
protected:
    ~ExecutorTest() override {
        // Requests still running are unwound by the release of their
        // transaction; what the test left open is rolled back.
        for (TransactionRecord* transaction : transactions_)
            error_of([&] { TRN_rollback(context(), transaction, false); });
    }

    // Compiles a request and links it to the attachment, inactive.
    KEX_REQ* prepare(const Bytes& blr) {
        KEX_REQ* request = compile(blr);
        request->transaction = nullptr;
        CMP_attach_request(context(), request);
        return request;
    }

    TransactionRecord* begin() {
        TransactionRecord* transaction = TRN_start(context(), 0, nullptr);
        transactions_.push_back(transaction);
        return transaction;
    }
    void commit(TransactionRecord* transaction) {
        forget(transaction);
        TRN_commit(context(), transaction, false);
    }
    void rollback(TransactionRecord* transaction) {
        forget(transaction);
        TRN_rollback(context(), transaction, false);
    }

    // An empty message of the request's message number.
    Message message_of(KEX_REQ* request, uint16_t number) {
        TreeNode* node = find_message(request->top_node, number);
        EXPECT_NE(node, nullptr) << "no message " << number;
        return Message(node ? static_cast<const RecordFormat*>(node->object(1)) : nullptr, number);
    }
    void send(KEX_REQ* request, const Message& message) {
        EXE_send(context(), request, message.number(), static_cast<uint32_t>(message.bytes.size()),
                 message.bytes.data());
    }
    Message receive(KEX_REQ* request, uint16_t number) {
        Message message = message_of(request, number);
        EXE_receive(context(), request, number, static_cast<uint32_t>(message.bytes.size()), message.bytes.data());
        return message;
    }

    // Every message `number` the request sends from now on, while it waits
    // to send that message (it may end, or wait for something else, after).
    std::vector<Message> receive_all(KEX_REQ* request, uint16_t number) {
        std::vector<Message> messages;
        while ((request->flags & REQF_ACTIVE) && request->run_time.operation == REQ_SEND &&
               request->run_time.message && request->run_time.message->number(0) == number)
            messages.push_back(receive(request, number));
        return messages;
    }

    // Every row of T a new transaction sees (fields 0 to 3).
    std::vector<Row> rows() {
        std::vector<Row> result;
        TransactionRecord* reader = TRN_start(context(), 0, nullptr);
        BlockPool* pool = EPOOL_create_pool(context());
        RecordAccess access;
        access.relation = relation();
        while (REC_next(context(), &access, 0, reader, pool, 0))
            result.push_back(decode(access.record));
        EPOOL_delete_pool(context(), pool);
        TRN_commit(context(), reader, false);
        return result;
    }
    std::vector<int32_t> ids() {
        std::vector<int32_t> result;
        for (const Row& row : rows())
            result.push_back(row.id.value_or(-1));
        return result;
    }

    // Stores one row of T in transaction, as a statement of a request
    // would: under the transaction's newest savepoint with a statement
    // running, so that undoing that savepoint takes it back.
    void store_in(TransactionRecord* transaction, int32_t id) {
        RecordFormat* format = relation()->current_format;
        void* memory = context()->default_pool->allocate(kRecBufferOverhead + format->length, kRecBufferType);
        auto* record = new (memory) RecordBuffer();
        record->format = format;
        record->capacity = format->length;
        uint8_t* data = record->data();
        std::memset(data, 0xFF, (format->count + 7) / 8);
        std::memset(data + (format->count + 7) / 8, 0, format->length - (format->count + 7) / 8);
        ValueDescriptor target = format->fields[0];
        target.address = data + reinterpret_cast<uintptr_t>(target.address);
        CONV_move_value(CONV_describe(DT_INTEGER, 4, &id), target);
        data[0] = static_cast<uint8_t>(data[0] & ~1u);
        RecordAccess access;
        access.relation = relation();
        access.record = record;
        Savepoint* savepoint = transaction->savepoints;
        if (savepoint)
            ++savepoint->verb_count;
        REC_store(context(), &access, transaction);
        if (savepoint)
            --savepoint->verb_count;
        BlockPool::release(record);
    }

    // The names of the transaction's user savepoints, newest first.
    static std::vector<std::string> user_savepoints(const TransactionRecord* transaction) {
        std::vector<std::string> names;
        for (const Savepoint* s = transaction->savepoints; s; s = s->next)
            if (s->flags & SPF_USER)
                names.emplace_back(s->name);
        return names;
    }

    // The first node of kind in the request's tree (depth first).
    static TreeNode* find_node(TreeNode* node, int32_t kind) {
        if (!node)
            return nullptr;
        if (node->kind == kind)
            return node;
        for (int i = 0; i < node->count; ++i)
            if (TreeNode* found = find_node(node->node(i), kind))
                return found;
        return nullptr;
    }

private:
    void forget(TransactionRecord* transaction) {
        transactions_.erase(std::remove(transactions_.begin(), transactions_.end(), transaction), transactions_.end());
    }
    static TreeNode* find_message(TreeNode* node, uint16_t number) {
        if (!node)
            return nullptr;
        if (node->kind == node_message)
            return node->number(0) == number ? node : nullptr;
        for (int i = 0; i < node->count; ++i)
            if (TreeNode* found = find_message(node->node(i), number))
                return found;
        return nullptr;
    }
    Row decode(RecordBuffer* record) {
        Row row;
        const RecordFormat* format = record->format;
        auto field = [&](uint16_t id) -> std::optional<ValueDescriptor> {
            if (id >= format->count || (record->data()[id >> 3] & (1u << (id & 7))))
                return std::nullopt;
            ValueDescriptor d = format->fields[id];
            d.address = record->data() + reinterpret_cast<uintptr_t>(d.address);
            return d;
        };
        if (auto d = field(0)) {
            int32_t v = 0;
            CONV_move_value(*d, CONV_describe(DT_INTEGER, 4, &v));
            row.id = v;
        }
        if (auto d = field(1)) {
            int64_t v = 0;
            CONV_move_value(*d, CONV_describe(DT_BIGINT, 8, &v, -2));
            row.amount = v;
        }
        if (auto d = field(2)) {
            char buffer[64] = {};
            CONV_move_value(*d, CONV_describe_text(DT_CSTRING, CS_ASCII, sizeof buffer, buffer));
            row.name = buffer;
        }
        if (auto d = field(3)) {
            int32_t v = 0;
            CONV_move_value(*d, CONV_describe(DT_INTEGER, 4, &v, -1));
            row.price = v;
        }
        return row;
    }

    std::vector<TransactionRecord*> transactions_;
};

}  // namespace Kolvane::test
