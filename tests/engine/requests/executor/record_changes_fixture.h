// record_changes_fixture.h: a database with two relations for the tests of
// stored, modified and erased records through requests: T (with a unique
// index on ID and a validated column) and LOG (what triggers write), the
// BLR of the requests that change and read them, typed rows, and triggers
// compiled by hand and bound to T's lists.
#pragma once

// Relation T (id 130), format 1, 40 bytes:
//   0 ID       INTEGER        unique index 0 (when made)
//   1 NAME     VARCHAR(20) ASCII
//   2 AMOUNT   INTEGER
//   3 CHECKED  INTEGER        validation: NOT MISSING (VALUE) AND VALUE > 0
// Relation LOG (id 131), format 1, 24 bytes, every field INTEGER:
//   0 KIND  1 OLD_ID  2 NEW_ID  3 OLD_AMOUNT  4 NEW_AMOUNT
//
// Requests (all internal, in one transaction given to each call):
//   store_rows   a loop receiving {end, ID, NAME, AMOUNT, CHECKED} and
//                storing a row while end is 0 (nulls through flags)
//   rows         a FOR over T with ID >= low, each row sent, then the end
//   modify_below a FOR over T with ID < limit: AMOUNT + delta, NAME 'changed'
//   erase_from   a FOR over T with ID >= from: erased
// Each call compiles its request afresh (freed with the fixture) and
// throws what the executor throws; error_of() catches it into the status.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors/exceptions.h"
#include "common/memory/scope_guard.h"
#include "engine/data/values/conversions.h"
#include "engine/requests/blr/blr_parser.h"
#include "engine/requests/compiler/compiler_scratch.h"
#include "engine/requests/compiler/existence_locks.h"
#include "engine/requests/compiler/request_build.h"
#include "engine/requests/compiler/trigger_lists.h"
#include "engine/requests/executor/executor.h"
#include "engine/requests/metadata/metadata_cache.h"
#include "engine/requests/metadata/system_relations.h"
#include "engine/shared/base/engine_pool.h"
#include "engine/storage/changes/transaction_end.h"
#include "engine/storage/index/btree_nodes.h"
#include "engine/storage/index/btree_tree.h"
#include "engine/storage/index/index_key.h"
#include "engine/storage/index/index_root.h"
#include "engine/storage/pages/btree_page_format.h"
#include "engine/storage/records/data_page.h"
#include "engine/storage/transactions/transaction.h"
#include "engine/storage/versions/record_version.h"
#include "tests/engine/storage/transactions/transaction_fixture.h"

namespace Kolvane::test::changes {

// Builds a database holding T and LOG and drives it through requests assembled as BLR bytes. Typed
// rows are packed into message buffers, sent into a compiled request and unpacked again on
// receipt, while LOG is read straight from its records. ChangesWorld owns the formats, the
// relation blocks and the requests made by its compile(); triggers are compiled separately and
// hang on T's lists. A caller starts a transaction, hands it to each call and ends it, and the
// destructor rolls back what is still open.
inline constexpr uint16_t kChangesT = 130;
inline constexpr uint16_t kChangesLog = 131;

// ---- BLR pieces ----

using Blr = std::vector<uint8_t>;
// The left side is taken by value, so a chain of pieces keeps appending to one temporary. Blr is a
// plain std::vector, so argument lookup does not find this operator: code outside the namespace
// needs a using declaration for it.
inline Blr operator+(Blr a, const Blr& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
// One length byte, then the characters without a terminator: "T" becomes 1, 'T'. The name must
// therefore stay within 255 bytes.
inline Blr blr_name(std::string_view text) {
    Blr b{static_cast<uint8_t>(text.size())};
    b.insert(b.end(), text.begin(), text.end());
    return b;
}
// The value follows its type and scale 0, low byte first. It is shifted as unsigned, so -2 gives
// FE FF FF FF.
inline Blr blr_int(int32_t value) {
    Blr b{blr_literal, blr_long, 0};
    for (int i = 0; i < 4; ++i)
        b.push_back(static_cast<uint8_t>((static_cast<uint32_t>(value) >> (8 * i)) & 0xFF));
    return b;
}
inline Blr blr_short_int(int16_t value) {
    return {blr_literal, blr_short, 0, static_cast<uint8_t>(value & 0xFF), static_cast<uint8_t>((value >> 8) & 0xFF)};
}
// Character set and length are words, low byte first, with their high bytes fixed at 0; the text
// must stay below 256 bytes.
inline Blr blr_text(std::string_view text) {
    Blr b{blr_literal, blr_text2, CS_ASCII, 0, static_cast<uint8_t>(text.size()), 0};
    b.insert(b.end(), text.begin(), text.end());
    return b;
}
inline Blr blr_param(uint8_t message, uint8_t field) { return {blr_parameter, message, field, 0}; }
// Names a value field and the field that holds its null flag; both are words with a zero high
// byte.
inline Blr blr_param2(uint8_t message, uint8_t field, uint8_t flag) {
    return {blr_parameter2, message, field, 0, flag, 0};
}
inline Blr blr_fld(uint8_t context, std::string_view field) { return Blr{blr_field, context} + blr_name(field); }
inline Blr blr_assign(const Blr& from, const Blr& to) { return Blr{blr_assignment} + from + to; }
// The 1 is the number of relations in the selection. An empty boolean leaves the clause out, so
// every row qualifies.
inline Blr blr_over(std::string_view relation, uint8_t context, const Blr& boolean = {}) {
    Blr b = Blr{blr_rse, 1, blr_relation} + blr_name(relation) + Blr{context};
    if (!boolean.empty())
        b = b + Blr{blr_boolean} + boolean;
    return b + Blr{blr_end};
}

// One row of T; fields left empty are null.
// A trigger request compiled from BLR bound to relation (contexts 0 OLD,
// 1 NEW), in a pool of its own, named name.
inline KEX_REQ* compile_trigger_request(EngineContext* c, RelationBlock* relation, const Blr& blr, const char* name) {
    BlockPool* saved = c->default_pool;
    BlockPool* pool = EPOOL_create_pool(c);
    c->default_pool = pool;
    KEX_REQ* request = nullptr;
    // The pool changes hands halfway. Until CMP_build_request returns, a failure has to delete the
    // pool itself; after that the request is freed instead. The default pool is put back first in
    // both cases, so it never points at a pool that is going away.
    auto undo = make_scope_guard([&] {
        c->default_pool = saved;
        if (request)
            CMP_free_request(c, request);
        else
            EPOOL_delete_pool(c, pool);
    });
    ParseScratch* scratch = nullptr;
    BLRP_parse_bound(c, relation, blr.data(), blr.size(), nullptr, &scratch, true, kScratchInternal,
                     META_name_resolver());
    request = CMP_build_request(c, scratch);
    request->flags |= kRequestInternal;
    request->owner_trigger_name = EPOOL_copy_string(name);
    // The parse scratch is finished with once the request is built. Its slots go first, because
    // the pointer to them is inside it.
    BlockPool::release(scratch->slots);
    BlockPool::release(scratch);
    // From here the request belongs to the caller. Dismissing the guard also skips its restore, so
    // the default pool is put back by hand.
    undo.dismiss();
    c->default_pool = saved;
    return request;
}

// A default row can be stored: checked is 1 because a null or a 0 would fail CHECKED's validation,
// while a null name or amount is allowed.
struct TRow {
    int32_t id = 0;
    std::optional<std::string> name = std::nullopt;
    std::optional<int32_t> amount = std::nullopt;
    std::optional<int32_t> checked = 1;
    bool operator==(const TRow&) const = default;
};
// GoogleTest finds this by argument lookup when a comparison fails, so it has to stay in the
// namespace of TRow.
inline std::ostream& operator<<(std::ostream& out, const TRow& row) {
    return out << "{" << row.id << ", " << (row.name ? *row.name : "null") << ", "
               << (row.amount ? std::to_string(*row.amount) : "null") << ", "
               << (row.checked ? std::to_string(*row.checked) : "null") << "}";
}

// One row of LOG, as a trigger wrote it.
struct LogRow {
    int32_t kind = 0;
    std::optional<int32_t> old_id, new_id, old_amount, new_amount;
    bool operator==(const LogRow&) const = default;
};
inline std::ostream& operator<<(std::ostream& out, const LogRow& row) {
    auto text = [](const std::optional<int32_t>& v) { return v ? std::to_string(*v) : std::string("null"); };
    return out << "{" << row.kind << ", " << text(row.old_id) << ", " << text(row.new_id) << ", "
               << text(row.old_amount) << ", " << text(row.new_amount) << "}";
}

// The catalogue of T and LOG.
class ChangesCatalogue : public CatalogueReader {
public:
    // An unknown name returns false and leaves *id as it was.
    bool relation_id_by_name(EngineContext*, std::string_view name, uint16_t* id) const override {
        if (name == "T")
            *id = kChangesT;
        else if (name == "LOG")
            *id = kChangesLog;
        else
            return false;
        return true;
    }
    bool relation_name_by_id(EngineContext*, uint16_t id, std::string* name) const override {
        if (id != kChangesT && id != kChangesLog)
            return false;
        *name = id == kChangesT ? "T" : "LOG";
        return true;
    }
    // Fields get only a number and a name here; types and offsets come from the formats that
    // ChangesWorld puts on the relation block. The order of the names is the field number, so it
    // must match t_fields_ and log_fields_.
    void load_relation(EngineContext* context, RelationBlock* relation) const override {
        if (relation->id == kChangesLog) {
            static constexpr const char* kNames[] = {"KIND", "OLD_ID", "NEW_ID", "OLD_AMOUNT", "NEW_AMOUNT"};
            for (uint16_t id = 0; id < 5; ++id)
                META_make_field(context, relation, id, kNames[id]);
            return;
        }
        static constexpr const char* kNames[] = {"ID", "NAME", "AMOUNT", "CHECKED"};
        for (uint16_t id = 0; id < 4; ++id)
            META_make_field(context, relation, id, kNames[id]);
        relation->fields[3]->validation = checked_validation(context);
    }

private:
    // NOT MISSING (VALUE) AND VALUE > 0
    static TreeNode* checked_validation(EngineContext* context) {
        // Each use gets a node of its own, as the tree refers to VALUE in two places. The flag is
        // what makes the node stand for VALUE instead of an ordinary field 0 of context 0.
        auto value = [&] {
            TreeNode* field = BLRP_make_field_node(context, 0, 0);
            field->flags |= kNodeFieldValue;
            return field;
        };
        // The node has room for the descriptor and, right behind it, the four bytes of the value,
        // so the literal needs no other storage.
        TreeNode* zero = BLRP_make_node_with_room(context, sizeof(ValueDescriptor) + 4);
        zero->kind = node_literal;
        auto* held = zero->descriptor();
        auto* bytes = reinterpret_cast<uint8_t*>(held) + sizeof(ValueDescriptor);
        std::memset(bytes, 0, 4);
        *held = CONV_describe(DT_INTEGER, 4, bytes);
        TreeNode* missing = BLRP_make_node(context, 1);
        missing->kind = node_missing;
        missing->node(0) = value();
        TreeNode* present = BLRP_make_node(context, 1);
        present->kind = node_not;
        present->node(0) = missing;
        TreeNode* positive = BLRP_make_node(context, 2);
        positive->kind = node_gtr;
        positive->flags |= kNodeComparison;
        positive->node(0) = value();
        positive->node(1) = zero;
        // A null fails the left half and 0 fails the right one (0 > 0 is false); 1 passes both.
        TreeNode* both = BLRP_make_node(context, 2);
        both->kind = node_and;
        both->node(0) = present;
        both->node(1) = positive;
        return both;
    }
};

// The database and its relations; usable outside a test body (the crash
// test's child runs one).
class ChangesWorld {
public:
    // The order is fixed: the relation blocks take pointers to the formats, and the index needs
    // T's block and pages.
    explicit ChangesWorld(bool unique_index = true) {
        set_up_formats();
        set_up_metadata();
        if (unique_index)
            make_unique_index();
    }
    // Takes things down before the harness goes. The running request is cleared before any request
    // is freed, open transactions are rolled back next, and the catalogue reader is withdrawn
    // last, while catalogue_ still exists.
    ~ChangesWorld() {
        context()->request = nullptr;
        for (TriggerList** list : trigger_lists())
            META_free_triggers(context(), list);
        for (KEX_REQ* request : requests_)
            CMP_free_request(context(), request);
        // Each rollback takes its transaction off the attachment's list, so the head is read
        // afresh until none is left.
        while (context()->attachment->transactions)
            TRN_rollback(context(), context()->attachment->transactions, false);
        CMP_release_database_locks(context());
        META_install_catalogue_reader(nullptr);
        META_install_trigger_services(nullptr);
    }
    ChangesWorld(const ChangesWorld&) = delete;
    ChangesWorld& operator=(const ChangesWorld&) = delete;

    EngineContext* context() { return harness.context(); }
    DatabaseRecord* db() { return harness.db(); }
    QEL_STATUS* status() { return harness.status(); }
    RelationBlock* t() { return t_; }
    RelationBlock* log() { return log_; }
    TransactionRecord* start(const std::vector<uint8_t>& tpb = {}) { return harness.start(tpb); }
    void commit(TransactionRecord* transaction) { TRN_commit(context(), transaction, false); }
    void rollback(TransactionRecord* transaction) { TRN_rollback(context(), transaction, false); }
    // Runs call; -> the primary code it failed with (0: none).
    QEL_STATUS error_of(const std::function<void()>& call) { return harness.cache.harness.error_of(call); }

    // Closes the database and opens a copy of file (another process's) as
    // the first attachment after a crash; the relations are found again.
    void reopen_from(const std::string& file);

    // ---- requests ----

    KEX_REQ* compile(const Blr& blr) {
        KEX_REQ* request = CMP_compile2(context(), blr.data(), blr.size(), true);
        // Recorded at once, so the destructor frees the request even if running it throws.
        requests_.push_back(request);
        request->attachment = context()->attachment;
        return request;
    }
    // The request compiled last (the one a helper ran).
    KEX_REQ* last_request() { return requests_.empty() ? nullptr : requests_.back(); }
    // The message format of number in a compiled request.
    static const RecordFormat* format_of(KEX_REQ* request, intptr_t number) {
        // Searches depth first and does not look below a message node, whose operand 1 is the
        // format. The result is null if the request has no message of that number.
        std::function<const RecordFormat*(TreeNode*)> find = [&](TreeNode* node) -> const RecordFormat* {
            if (!node)
                return nullptr;
            if (node->kind == node_message)
                return node->number(0) == number ? static_cast<const RecordFormat*>(node->object(1)) : nullptr;
            for (int i = 0; i < node->count; ++i)
                if (const RecordFormat* found = find(node->node(i)))
                    return found;
            return nullptr;
        };
        return find(request->top_node);
    }
    // A format's field address is an offset from the start of the message, so it is added to the
    // buffer and never followed as a pointer.
    static uint8_t* at(std::vector<uint8_t>& message, const RecordFormat* format, int field) {
        return message.data() + reinterpret_cast<uintptr_t>(format->fields[field].address);
    }

    // Message 0 has eight fields: 0 the end marker, 1 ID, 2 NAME with flag 3, 4 AMOUNT with flag
    // 5, 6 CHECKED with flag 7. store_rows() fills it by these numbers, so the two must change
    // together.
    static Blr store_request() {
        Blr b{blr_version5, blr_begin, blr_message, 0, 8, 0, blr_short, 0, blr_long, 0, blr_varying, 20, 0,
              blr_short, 0, blr_long, 0, blr_short, 0, blr_long, 0, blr_short, 0};
        // Every pass of the loop receives a new message, so one run stores as many rows as are
        // sent.
        b = b + Blr{blr_label, 1, blr_loop, blr_receive, 0, blr_if, blr_eql} + blr_param(0, 0) + blr_short_int(0);
        b = b + Blr{blr_store, blr_relation} + blr_name("T") + Blr{0, blr_begin};
        b = b + blr_assign(blr_param(0, 1), blr_fld(0, "ID")) + blr_assign(blr_param2(0, 2, 3), blr_fld(0, "NAME")) +
            blr_assign(blr_param2(0, 4, 5), blr_fld(0, "AMOUNT")) +
            blr_assign(blr_param2(0, 6, 7), blr_fld(0, "CHECKED"));
        // The first blr_end closes the assignments, blr_leave 1 is the else branch that quits the
        // labelled loop, and the second blr_end closes the outer block.
        return b + Blr{blr_end, blr_leave, 1, blr_end, blr_eoc};
    }

    // Stores rows through one run of the store loop.
    void store_rows(TransactionRecord* transaction, const std::vector<TRow>& rows) {
        KEX_REQ* request = compile(store_request());
        const RecordFormat* format = format_of(request, 0);
        std::vector<uint8_t> message(format->length);
        EXE_start(context(), request, transaction);
        for (const TRow& row : rows) {
            // The buffer is reused for each row. Zeroing it sets field 0 to 0, meaning another
            // row, and clears the previous name.
            std::fill(message.begin(), message.end(), 0);
            put(message, format, 1, row.id);
            const int16_t no_name = row.name ? 0 : -1;
            // A varying field is a two-byte length followed by the characters; a name may have at
            // most 20 bytes, the room the message gives it.
            const uint16_t length = row.name ? static_cast<uint16_t>(row.name->size()) : 0;
            std::memcpy(at(message, format, 2), &length, 2);
            if (row.name)
                std::memcpy(at(message, format, 2) + 2, row.name->data(), length);
            std::memcpy(at(message, format, 3), &no_name, 2);
            put_nullable(message, format, 4, row.amount);
            put_nullable(message, format, 6, row.checked);
            // The send resumes the loop and stores the row, so a refused row throws from its own
            // send and the rows after it are not sent.
            EXE_send(context(), request, 0, format->length, message.data());
        }
        std::fill(message.begin(), message.end(), 0);
        // A 1 in field 0 takes the else branch: the loop is left and nothing is stored for this
        // message.
        const int16_t end = 1;
        std::memcpy(at(message, format, 0), &end, 2);
        EXE_send(context(), request, 0, format->length, message.data());
    }

    // The rows of T with ID >= low the transaction sees, by ID.
    std::vector<TRow> rows(TransactionRecord* transaction, int32_t low = INT32_MIN) {
        // Message 0 carries the lower bound. Message 1 has the layout of the store message, but
        // its field 0 works the other way round: 1 with a row, 0 at the end.
        Blr b{blr_version5, blr_begin, blr_message, 0, 1, 0, blr_long, 0, blr_message, 1, 8, 0, blr_short, 0,
              blr_long, 0, blr_varying, 20, 0, blr_short, 0, blr_long, 0, blr_short, 0, blr_long, 0, blr_short, 0};
        b = b + Blr{blr_receive, 0, blr_begin, blr_for} +
            blr_over("T", 0, Blr{blr_geq} + blr_fld(0, "ID") + blr_param(0, 0));
        b = b + Blr{blr_send, 1, blr_begin} + blr_assign(blr_short_int(1), blr_param(1, 0)) +
            blr_assign(blr_fld(0, "ID"), blr_param(1, 1)) + blr_assign(blr_fld(0, "NAME"), blr_param2(1, 2, 3)) +
            blr_assign(blr_fld(0, "AMOUNT"), blr_param2(1, 4, 5)) +
            blr_assign(blr_fld(0, "CHECKED"), blr_param2(1, 6, 7)) + Blr{blr_end};
        // Sent once after the FOR has run out. It assigns the marker alone, so the other fields of
        // this message carry no row.
        b = b + Blr{blr_send, 1} + blr_assign(blr_short_int(0), blr_param(1, 0)) + Blr{blr_end, blr_end, blr_eoc};
        KEX_REQ* request = compile(b);
        const RecordFormat* in = format_of(request, 0);
        const RecordFormat* out = format_of(request, 1);
        std::vector<uint8_t> input(in->length), message(out->length);
        put(input, in, 0, low);
        EXE_start(context(), request, transaction);
        EXE_send(context(), request, 0, in->length, input.data());
        std::vector<TRow> found;
        for (;;) {
            EXE_receive(context(), request, 1, out->length, message.data());
            // The marker is tested before any other field is read, because the last message holds
            // no row.
            if (!get<int16_t>(message, out, 0))
                break;
            TRow row;
            row.id = get<int32_t>(message, out, 1);
            row.name = std::nullopt;
            if (!get<int16_t>(message, out, 3)) {
                const uint16_t length = get<uint16_t>(message, out, 2);
                row.name = std::string(reinterpret_cast<const char*>(at(message, out, 2) + 2), length);
            }
            row.amount = get_nullable(message, out, 4);
            row.checked = get_nullable(message, out, 6);
            found.push_back(row);
        }
        // The FOR asks for no order, so the rows are sorted here. Rows with equal IDs, possible
        // without the unique index, have no fixed order among themselves.
        std::sort(found.begin(), found.end(), [](const TRow& a, const TRow& b) { return a.id < b.id; });
        return found;
    }

    // Every row of T with ID below limit: AMOUNT + delta, NAME 'changed'.
    void modify_below(TransactionRecord* transaction, int32_t limit, int32_t delta) {
        Blr b{blr_version5, blr_begin, blr_message, 0, 2, 0, blr_long, 0, blr_long, 0,
              blr_receive, 0, blr_for};
        b = b + blr_over("T", 0, Blr{blr_lss} + blr_fld(0, "ID") + blr_param(0, 0));
        // Context 0 is the row as read and context 1 its new version. With delta 5 an AMOUNT of 10
        // becomes 15, and a null AMOUNT stays null.
        b = b + Blr{blr_modify, 0, 1, blr_begin} +
            blr_assign(Blr{blr_add} + blr_fld(0, "AMOUNT") + blr_param(0, 1), blr_fld(1, "AMOUNT")) +
            blr_assign(blr_text("changed"), blr_fld(1, "NAME")) + Blr{blr_end};
        run_with_two(b + Blr{blr_end, blr_eoc}, transaction, limit, delta);
    }

    // Every row of T with ID >= from is erased.
    void erase_from(TransactionRecord* transaction, int32_t from) {
        // The second field of the message is not used by this request; it is there because
        // run_with_two() fills two.
        Blr b{blr_version5, blr_begin, blr_message, 0, 2, 0, blr_long, 0, blr_long, 0, blr_receive, 0, blr_for};
        b = b + blr_over("T", 0, Blr{blr_geq} + blr_fld(0, "ID") + blr_param(0, 0)) + Blr{blr_erase, 0};
        run_with_two(b + Blr{blr_end, blr_eoc}, transaction, from, 0);
    }

    // The rows of LOG in the order they were stored.
    std::vector<LogRow> log_rows(TransactionRecord* transaction) {
        std::vector<LogRow> found;
        RecordAccess access;
        access.relation = log_;
        // Reads the records through the storage layer, without a request. The record buffer stays
        // in access from one call to the next and is released once after the loop.
        while (REC_next(context(), &access, 0, transaction, db()->permanent_pool, 0)) {
            LogRow row;
            // Indexed by field number. Entry 0 is null because KIND is copied directly and the
            // loop below starts at 1.
            std::optional<int32_t>* targets[] = {nullptr, &row.old_id, &row.new_id, &row.old_amount, &row.new_amount};
            const uint8_t* data = access.record->data();
            std::memcpy(&row.kind, data + 4, 4);
            for (int id = 1; id < 5; ++id) {
                int32_t value = 0;
                // The null bits fill the first four bytes and field id lies at 4 + 4 * id, so
                // NEW_AMOUNT (4) is at 20. A set bit means null: bit 1 of the first byte belongs
                // to OLD_ID.
                std::memcpy(&value, data + 4 + 4 * id, 4);
                *targets[id] = (data[0] >> id) & 1 ? std::nullopt : std::optional<int32_t>(value);
            }
            found.push_back(row);
        }
        BlockPool::release(access.record);
        return found;
    }

    // T gets format 2, which adds field 4 EXTRA INTEGER (at 40, 44 bytes in
    // all) with a default, and makes it current; records stored before keep
    // format 1.
    void add_extra_field(TreeNode* default_value) {
        // The fields are copied into a second array because format 1 still points at the first,
        // and older records are read by it.
        for (int i = 0; i < 4; ++i)
            t_fields2_[i] = t_fields_[i];
        t_fields2_[4] = placed(CONV_describe(DT_INTEGER, 4, nullptr), 40);
        t_format2_ = RecordFormat{44, 5, 2, t_fields2_};
        t_formats_[2] = &t_format2_;
        // The count includes the unused slot 0: formats 1 and 2 make three.
        t_->format_count = 3;
        t_->current_format_number = 2;
        t_->current_format = &t_format2_;
        // A column added with a default carries a second expression (it
        // must hold as a validation: NOT MISSING of the default).
        FieldBlock* extra = META_make_field(context(), t_, 4, "EXTRA");
        extra->default_value = default_value;
        TreeNode* missing = BLRP_make_node(context(), 1);
        missing->kind = node_missing;
        // The same default node hangs in two places, as the field's default and inside this check.
        missing->node(0) = default_value;
        TreeNode* present = BLRP_make_node(context(), 1);
        present->kind = node_not;
        present->node(0) = missing;
        extra->validation2 = present;
    }

    // ---- triggers ----

    // A trigger request compiled from BLR bound to T (contexts 0 OLD, 1 NEW).
    KEX_REQ* compile_trigger(const Blr& blr, const char* name) {
        return compile_trigger_request(context(), t_, blr, name);
    }
    // Binds a trigger with that BLR to one of T's lists.
    void bind_trigger(TriggerList** list, const Blr& blr, const char* name) {
        // The request goes onto the list and not into requests_, so it is the destructor's pass
        // over the trigger lists that disposes of it.
        META_insert_trigger(context(), list, t_, compile_trigger(blr, name), {}, name, 0, 0);
    }
    // A trigger that stores {kind, OLD.ID, NEW.ID, OLD.AMOUNT, NEW.AMOUNT}
    // into LOG, then runs tail (more statements; may be empty).
    static Blr logging_trigger(int32_t kind, const Blr& tail = {}) {
        // LOG is stored through context 2, as 0 and 1 are taken by OLD and NEW. The outer block
        // stays open until the return, so that tail runs inside it after the store.
        Blr b{blr_version5, blr_begin, blr_store, blr_relation};
        b = b + blr_name("LOG") + Blr{2, blr_begin} + blr_assign(blr_int(kind), blr_fld(2, "KIND")) +
            blr_assign(blr_fld(0, "ID"), blr_fld(2, "OLD_ID")) + blr_assign(blr_fld(1, "ID"), blr_fld(2, "NEW_ID")) +
            blr_assign(blr_fld(0, "AMOUNT"), blr_fld(2, "OLD_AMOUNT")) +
            blr_assign(blr_fld(1, "AMOUNT"), blr_fld(2, "NEW_AMOUNT")) + Blr{blr_end};
        return b + tail + Blr{blr_end, blr_eoc};
    }
    // Gives the addresses of the list heads, so that a list can be emptied through them.
    std::vector<TriggerList**> trigger_lists() {
        return {&t_->pre_store, &t_->post_store, &t_->pre_modify, &t_->post_modify, &t_->pre_erase, &t_->post_erase};
    }

    // Declared before the other members, so it is built first and destroyed last; the context is
    // there for all of them.
    Kolvane::test::TransactionHarness harness;

private:
    // Copies the bytes out, so the field's place in the buffer need not suit the alignment of T.
    template <typename T>
    static T get(std::vector<uint8_t>& message, const RecordFormat* format, int field) {
        T value{};
        std::memcpy(&value, at(message, format, field), sizeof value);
        return value;
    }
    // The null flag is expected in the field after the value, as both row messages have it: AMOUNT
    // is 4 and its flag 5. Anything but 0 counts as null.
    static std::optional<int32_t> get_nullable(std::vector<uint8_t>& message, const RecordFormat* format, int field) {
        if (get<int16_t>(message, format, field + 1))
            return std::nullopt;
        return get<int32_t>(message, format, field);
    }
    static void put(std::vector<uint8_t>& message, const RecordFormat* format, int field, int32_t value) {
        std::memcpy(at(message, format, field), &value, 4);
    }
    static void put_nullable(std::vector<uint8_t>& message, const RecordFormat* format, int field,
                             const std::optional<int32_t>& value) {
        // A null still writes its value bytes, as 0; the flag of -1 is what marks it.
        put(message, format, field, value.value_or(0));
        const int16_t flag = value ? 0 : -1;
        std::memcpy(at(message, format, field + 1), &flag, 2);
    }

    // The request's message 0 must be two longs. Its body waits at the receive, so the work is
    // done, and any error thrown, in the send.
    void run_with_two(const Blr& blr, TransactionRecord* transaction, int32_t a, int32_t b) {
        KEX_REQ* request = compile(blr);
        const RecordFormat* format = format_of(request, 0);
        std::vector<uint8_t> message(format->length);
        put(message, format, 0, a);
        put(message, format, 1, b);
        EXE_start(context(), request, transaction);
        EXE_send(context(), request, 0, format->length, message.data());
    }

    static ValueDescriptor placed(ValueDescriptor d, uintptr_t offset) {
        d.address = reinterpret_cast<uint8_t*>(offset);
        return d;
    }
    void set_up_formats() {
        // The first four bytes are for null bits. ID follows at 4, and NAME takes 22 bytes from 8
        // (a two-byte length and 20 characters), ending at 30; the next INTEGER is aligned to 32,
        // CHECKED sits at 36, and the record ends at 40.
        t_fields_[0] = placed(CONV_describe(DT_INTEGER, 4, nullptr), 4);
        t_fields_[1] = placed(CONV_describe_text(DT_VARCHAR, CS_ASCII, 22, nullptr), 8);
        t_fields_[2] = placed(CONV_describe(DT_INTEGER, 4, nullptr), 32);
        t_fields_[3] = placed(CONV_describe(DT_INTEGER, 4, nullptr), 36);
        t_format_ = RecordFormat{40, 4, 1, t_fields_};
        // The slot is the format's number, so slot 0 stays empty.
        t_formats_[1] = &t_format_;
        for (int i = 0; i < 5; ++i)
            log_fields_[i] = placed(CONV_describe(DT_INTEGER, 4, nullptr), 4u + 4u * static_cast<unsigned>(i));
        log_format_ = RecordFormat{24, 5, 1, log_fields_};
        log_formats_[1] = &log_format_;
    }
    RelationBlock* relation_block(uint16_t id, RecordFormat** formats, RecordFormat* format, bool create) {
        RelationBlock* relation = META_relation_block(context(), id);
        relation->formats = formats;
        // Counts the empty slot 0 as well as format 1.
        relation->format_count = 2;
        relation->current_format_number = 1;
        relation->current_format = format;
        // Pages are made for a new database only; after reopen_from() they are already in the
        // copied file.
        if (create)
            DPG_create_relation_pages(context(), relation);
        return relation;
    }
    void set_up_metadata(bool create = true) {
        db()->ods_major = 0;
        SYSMETA_build_system_relations(context());
        db()->ods_major = 10;
        SYSMETA_fit_to_ods(context());
        // Installed before T and LOG are looked up, so that a load of either finds its fields.
        META_install_catalogue_reader(&catalogue_);
        t_ = relation_block(kChangesT, t_formats_, &t_format_, create);
        log_ = relation_block(kChangesLog, log_formats_, &log_format_, create);
    }
    // A unique index on ID with an empty tree.
    void make_unique_index() {
        IndexDescription description;
        description.segment_count = 1;
        description.flags = IDXF_UNIQUE;
        // The one segment is field 0, ID, keyed as a number.
        description.segments[0] = {0, KT_NUMERIC};
        BTX_reserve_slot(context(), t_, 0, &description);
        PageWindow window;
        // Gives the new page back if a step throws before the release below.
        PageGuard guard(context(), &window);
        auto* page = reinterpret_cast<IndexTreePage*>(DPG_allocate_page(context(), &window));
        page->page.page_type = PT_INDEX_TREE;
        page->relation_id = t_->id;
        page->index_id = description.id;
        // An empty tree is a single page whose first node is the end marker.
        auto* marker = reinterpret_cast<IndexNodeHeader*>(window.page + kBtreeNodes);
        BTX_set_node_number(marker, kBtreeEndLevel);
        // The used length covers the page header and the marker, which has no key data behind it.
        page->length = kBtreeNodes + kBtreeNodeHeader;
        // The page number is noted while the page is held; the page is then let go before the root
        // is entered for the index.
        const int32_t root = window.page_number;
        guard.release();
        BTX_store_root(context(), t_, description.id, root, 0.0f);
    }

    ChangesCatalogue catalogue_;
    RelationBlock* t_ = nullptr;
    RelationBlock* log_ = nullptr;
    ValueDescriptor t_fields_[4];
    ValueDescriptor log_fields_[5];
    RecordFormat t_format_, log_format_;
    // Slot 0 is unused, slot 1 is format 1, and slot 2 stays null until add_extra_field() fills
    // it.
    RecordFormat* t_formats_[3] = {};
    ValueDescriptor t_fields2_[5];
    RecordFormat t_format2_;
    RecordFormat* log_formats_[2] = {};
    std::vector<KEX_REQ*> requests_;

};

inline void ChangesWorld::reopen_from(const std::string& file) {
    // Requests and locks belong to the database about to be closed, so they go before the harness
    // reopens it.
    context()->request = nullptr;
    for (KEX_REQ* request : requests_)
        CMP_free_request(context(), request);
    // Emptied so that the destructor does not free the same requests again.
    requests_.clear();
    CMP_release_database_locks(context());
    // The copy overwrites the database file from inside the harness's callback, so the attachment
    // made afterwards reads the copied pages.
    harness.reopen([&] {
        std::filesystem::copy_file(file, harness.cache.harness.database_path(),
                                   std::filesystem::copy_options::overwrite_existing);
    });
    // Only the blocks in memory are built again: pages and index come with the file, so none are
    // created.
    set_up_metadata(false);
}

// Each test gets a database of its own, with the unique index, as world is built and destroyed
// with the fixture.
class RecordChangesTest : public ::testing::Test {
protected:
    ChangesWorld world;
    EngineContext* context() { return world.context(); }
    QEL_STATUS* status() { return world.status(); }
};

}  // namespace Kolvane::test::changes
