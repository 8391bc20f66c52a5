// define_triggers.cpp: the trigger and trigger-message verbs: their
// clauses, the RDB$TRIGGERS and RDB$TRIGGER_MESSAGES rows, and the marked
// store of the engine's own referential-action triggers.
#include "engine/entry/ddl/define_triggers.h"

#include <optional>

#include "common/memory/scope_guard.h"
#include "engine/entry/context/entry_utilities.h"
#include "engine/entry/ddl/ddl_names.h"
#include "engine/entry/ddl/ddl_requests.h"
#include "engine/entry/ddl/system_row_guards.h"

namespace Kolvane {

namespace {

constexpr uint16_t kDdlTriggerStoreFailed = 31;
constexpr uint16_t kDdlTriggerMessageStoreFailed = 33;

// The columns of a trigger row, in the stores' order.
const std::vector<const char*>& trigger_columns() {
    static const std::vector<const char*> columns = {
        "RDB$TRIGGER_NAME", "RDB$RELATION_NAME",  "RDB$TRIGGER_TYPE", "RDB$TRIGGER_SEQUENCE", "RDB$TRIGGER_INACTIVE",
        "RDB$TRIGGER_BLR",  "RDB$TRIGGER_SOURCE", "RDB$DESCRIPTION",  "RDB$SYSTEM_FLAG",      "RDB$FLAGS"};
    return columns;
}

// What the clauses of a trigger verb gave.
struct TriggerRow {
    std::string name;
    std::string relation;
    std::optional<int32_t> type;
    int32_t sequence = 0;
    int32_t inactive = 0;
    BlobId blr;
    BlobId source;
    BlobId description;
    std::optional<int32_t> system_flag;
    int32_t flags = 0;
};

// The store of a system trigger: a request of its own slot, marked to skip
// the relation's control check while it runs and unmarked afterwards, so
// that no other store ever carries the mark; the context is marked as the
// engine's own trigger store for as long, which lets the record layer take
// a row flagged to run without permission checks from any user.
class MarkedTriggerStore {
public:
    MarkedTriggerStore(EngineContext* context, TransactionRecord* transaction, const DdlRequest& request)
        : query_(context, transaction, request), columns_(request.columns()) {
        for (uint16_t column = 0; column < columns_; ++column)
            query_.set_number(static_cast<uint16_t>(2 * column + 1), 1);
    }
    void set_text(uint16_t column, std::string_view text) {
        query_.store_text(static_cast<uint16_t>(2 * column), text);
        present(column);
    }
    void set_number(uint16_t column, int32_t value) {
        query_.set_number(static_cast<uint16_t>(2 * column), value);
        present(column);
    }
    void set_blob(uint16_t column, const BlobId& id) {
        if (id.null())
            return;
        query_.set_blob(static_cast<uint16_t>(2 * column), id);
        present(column);
    }
    void run() {
        KEX_REQ* request = query_.request();
        const bool marked = request->flags & REQ_flag_ignore_access;
        request->flags |= REQ_flag_ignore_access;
        auto unmark = make_scope_guard([&] {
            if (!marked)
                request->flags &= ~REQ_flag_ignore_access;
        });
        const DdlEngineTriggerScope engine_trigger(query_.context());
        query_.next();
    }

private:
    void present(uint16_t column) { query_.set_number(static_cast<uint16_t>(2 * column + 1), 0); }

    DdlQuery query_;
    uint16_t columns_;
};

template <typename Store>
void store_trigger(Store& store, const TriggerRow& row) {
    store.set_text(0, row.name);
    if (!row.relation.empty())
        store.set_text(1, row.relation);
    if (row.type)
        store.set_number(2, *row.type);
    store.set_number(3, row.sequence);
    store.set_number(4, row.inactive);
    store.set_blob(5, row.blr);
    store.set_blob(6, row.source);
    store.set_blob(7, row.description);
    if (row.system_flag)
        store.set_number(8, *row.system_flag);
    store.set_number(9, row.flags);
    store.run();
}

// Reads the clauses up to the end byte into row; other codes run as nested
// verbs with (relation, trigger) as their names.
void read_trigger_clauses(const DdlVerbContext& verb, TriggerRow& row, bool engine_body) {
    DynCursor& cursor = *verb.cursor;
    for (uint8_t clause; (clause = DYN_read_byte(cursor)) != vtd__dyn_end;) {
        switch (clause) {
        case vtd__dyn_rel_name:
            row.relation = DYN_read_trimmed_name(cursor);
            break;
        case vtd__dyn_description:
            DYN_store_text_blob(verb.context, verb.transaction, cursor, &row.description);
            break;
        case vtd__dyn_system_flag:
            row.system_flag = DYN_read_signed(cursor);
            break;
        case vtd__dyn_trg_type:
            row.type = DYN_read_signed(cursor);
            break;
        case vtd__dyn_trg_blr:
            // The engine's body replaces whatever the client sent.
            if (engine_body)
                DYN_skip_value(cursor);
            else
                DYN_store_blr_blob(verb.context, verb.transaction, cursor, &row.blr);
            break;
        case vtd__dyn_trg_source:
            DYN_store_text_blob(verb.context, verb.transaction, cursor, &row.source);
            break;
        case vtd__dyn_trg_sequence:
            row.sequence = DYN_read_signed(cursor);
            break;
        case vtd__dyn_trg_inactive:
            row.inactive = DYN_read_signed(cursor);
            break;
        case vtd__dyn_sql_object:
            row.flags |= kTriggerFlagSql;
            break;
        default: {
            DdlVerbContext names = verb;
            names.relation = row.relation;
            names.trigger = row.name;
            DYN_run_nested_here(names);
        }
        }
    }
}

}  // namespace

std::string DYN_create_trigger(const DdlVerbContext& verb, const EngineTriggerBody* engine_body) {
    TriggerRow row;
    row.name = DYN_read_trimmed_name(*verb.cursor);
    if (row.name.empty())
        row.name = std::string(ENG_trim_blanks(DYN_make_trigger_name(verb.context)));
    if (row.name.empty())
        DYN_raise_error(false, kDdlEmptyName);
    row.relation = std::string(verb.relation);
    row.flags = engine_body ? kTriggerFlagSystem : 0;

    read_trigger_clauses(verb, row, engine_body != nullptr);

    if (!engine_body) {
        static const DdlRequest store_request("RDB$TRIGGERS", trigger_columns());
        DYN_catalogue_step(kDdlTriggerStoreFailed, [&] {
            DdlStore store(verb.context, verb.transaction, store_request);
            store_trigger(store, row);
        });
        return row.name;
    }
    // A system trigger lives where its constraint puts it, with the body
    // built for it; a verb that names another table or type is refused.
    if (row.relation != ENG_trim_blanks(engine_body->relation) || row.type != engine_body->type)
        DYN_unsupported_verb();
    DYN_store_blob(verb.context, verb.transaction, engine_body->blr, UINT16_MAX, &row.blr);
    static const DdlRequest marked_request("RDB$TRIGGERS", trigger_columns());
    DYN_catalogue_step(kDdlTriggerStoreFailed, [&] {
        MarkedTriggerStore store(verb.context, verb.transaction, marked_request);
        store_trigger(store, row);
    });
    return row.name;
}

void DYN_define_trigger(const DdlVerbContext& verb, uint8_t) { DYN_create_trigger(verb); }

void DYN_create_trigger_msg(const DdlVerbContext& verb, uint8_t) {
    DynCursor& cursor = *verb.cursor;
    const auto number = DYN_read_signed(cursor);
    std::string trigger(verb.trigger);
    std::optional<std::string> message;
    for (uint8_t clause; (clause = DYN_read_byte(cursor)) != vtd__dyn_end;) {
        if (clause == vtd__dyn_trg_name)
            trigger = DYN_read_trimmed_name(cursor);
        else if (clause == vtd__dyn_trg_msg)
            message = DYN_read_string(cursor, kDynMessageSize);
        else
            DYN_unsupported_verb();
    }
    static const DdlRequest store_request("RDB$TRIGGER_MESSAGES",
                                          {"RDB$TRIGGER_NAME", "RDB$MESSAGE_NUMBER", "RDB$MESSAGE"});
    DYN_catalogue_step(kDdlTriggerMessageStoreFailed, [&] {
        DdlStore store(verb.context, verb.transaction, store_request);
        if (!trigger.empty())
            store.set_text(0, trigger);
        store.set_number(1, number);
        store.set_optional(2, message);
        store.run();
    });
}

}  // namespace Kolvane
