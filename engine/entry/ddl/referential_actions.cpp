// referential_actions.cpp: writes the BLR body of a foreign key's action
// trigger from the key's column pairs.

#include "engine/entry/ddl/referential_actions.h"

#include "common/memory/scope_guard.h"
#include "engine/entry/ddl/ddl_errors.h"
#include "engine/entry/ddl/ddl_names.h"
#include "engine/entry/ddl/ddl_requests.h"
#include "engine/requests/compiler/compiled_request.h"
#include "include/qvapi.h"

namespace Kolvane {

namespace {

constexpr uint8_t kOldContext = 0;
constexpr uint8_t kNewContext = 1;
constexpr uint8_t kReferencingContext = 2;
// The changed referencing row: modify opens its new record as a context of
// its own, since the parser refuses a context that is still in use.
constexpr uint8_t kChangedContext = 3;

class BlrWriter {
public:
    void byte(uint8_t value) { bytes_.push_back(value); }
    void bytes(const std::vector<uint8_t>& values) { bytes_.insert(bytes_.end(), values.begin(), values.end()); }
    void name(std::string_view text) {
        byte(static_cast<uint8_t>(text.size()));
        bytes_.insert(bytes_.end(), text.begin(), text.end());
    }
    void field(uint8_t context, std::string_view column) {
        byte(blr_field);
        byte(context);
        name(column);
    }
    std::vector<uint8_t> take() { return std::move(bytes_); }

private:
    std::vector<uint8_t> bytes_;
};

// F1 = R1 and (F2 = R2 and ...): the referencing rows of the old key.
void write_key_match(BlrWriter& out, const ReferentialKey& key, size_t from) {
    if (from + 1 < key.foreign_columns.size())
        out.byte(blr_and);
    out.byte(blr_eql);
    out.field(kReferencingContext, key.foreign_columns[from]);
    out.field(kOldContext, key.referenced_columns[from]);
    if (from + 1 < key.foreign_columns.size())
        write_key_match(out, key, from + 1);
}

// R1 changed or (R2 changed or ...): the update touched the key.
void write_key_changed(BlrWriter& out, const ReferentialKey& key, size_t from) {
    if (from + 1 < key.referenced_columns.size())
        out.byte(blr_or);
    out.byte(blr_neq);
    out.field(kOldContext, key.referenced_columns[from]);
    out.field(kNewContext, key.referenced_columns[from]);
    if (from + 1 < key.referenced_columns.size())
        write_key_changed(out, key, from + 1);
}

void write_selection(BlrWriter& out, const ReferentialKey& key) {
    out.byte(blr_for);
    out.byte(blr_rse);
    out.byte(1);
    out.byte(blr_relation);
    out.name(key.referencing_table);
    out.byte(kReferencingContext);
    out.byte(blr_boolean);
    write_key_match(out, key, 0);
    out.byte(blr_end);
}

// modify 2 3 begin, one assignment per foreign column, end.
void write_modify(BlrWriter& out, ReferentialEvent event, ReferentialAction action, const ReferentialKey& key) {
    out.byte(blr_modify);
    out.byte(kReferencingContext);
    out.byte(kChangedContext);
    out.byte(blr_begin);
    for (size_t i = 0; i < key.foreign_columns.size(); ++i) {
        out.byte(blr_assignment);
        if (action == ReferentialAction::cascade && event == ReferentialEvent::update)
            out.field(kNewContext, key.referenced_columns[i]);
        else if (action == ReferentialAction::set_default && i < key.defaults.size() && !key.defaults[i].empty())
            out.bytes(key.defaults[i]);
        else
            out.byte(blr_null);
        out.field(kChangedContext, key.foreign_columns[i]);
    }
    out.byte(blr_end);
}

constexpr uint16_t kTriggerStoreFailed = 31;
constexpr int32_t kActionSystemFlag = 4;
constexpr int32_t kTriggerSqlObject = 0x01;
constexpr int32_t kTriggerReferentialAction = 0x02;

// The trigger's columns, in the order of the store's message.
constexpr const char* kTriggerColumns[] = {
    "RDB$TRIGGER_NAME",   "RDB$RELATION_NAME", "RDB$TRIGGER_SEQUENCE", "RDB$TRIGGER_TYPE", "RDB$TRIGGER_BLR",
    "RDB$TRIGGER_SOURCE", "RDB$DESCRIPTION",   "RDB$TRIGGER_INACTIVE", "RDB$SYSTEM_FLAG",  "RDB$FLAGS"};
constexpr uint16_t kTriggerColumnCount = static_cast<uint16_t>(std::size(kTriggerColumns));

const DdlRequest& store_trigger_request() {
    static const DdlRequest request("RDB$TRIGGERS",
                                    std::vector<const char*>(std::begin(kTriggerColumns), std::end(kTriggerColumns)));
    return request;
}

// The store's message: each column's value at 2 i, its null flag at 2 i + 1.
void set_text(DdlQuery& store, uint16_t column, std::string_view text) {
    store.store_text(static_cast<uint16_t>(2 * column), text);
    store.set_number(static_cast<uint16_t>(2 * column + 1), 0);
}
void set_number(DdlQuery& store, uint16_t column, int32_t value) {
    store.set_number(static_cast<uint16_t>(2 * column), value);
    store.set_number(static_cast<uint16_t>(2 * column + 1), 0);
}
void set_blob(DdlQuery& store, uint16_t column, const BlobId& id) {
    if (id.null())
        return;
    store.set_blob(static_cast<uint16_t>(2 * column), id);
    store.set_number(static_cast<uint16_t>(2 * column + 1), 0);
}

// The row, stored by a request that runs without access checks for this
// one store: the trigger lives on the referenced table.
void store_trigger_row(const DdlVerbContext& verb, const PendingActionTrigger& trigger, const BlobId& body) {
    DdlQuery store(verb.context, verb.transaction, store_trigger_request());
    for (uint16_t column = 0; column < kTriggerColumnCount; ++column)
        store.set_number(static_cast<uint16_t>(2 * column + 1), 1);
    set_text(store, 0, trigger.name);
    set_text(store, 1, trigger.relation);
    set_number(store, 2, trigger.sequence);
    set_number(store, 3, trigger.type);
    set_blob(store, 4, body);
    set_blob(store, 5, trigger.source);
    set_blob(store, 6, trigger.description);
    set_number(store, 7, trigger.inactive);
    set_number(store, 8, kActionSystemFlag);
    set_number(store, 9, kTriggerReferentialAction | (trigger.sql_object ? kTriggerSqlObject : 0));
    KEX_REQ* request = store.request();
    const bool trusted = request->flags & kRequestIgnoreAccess;
    request->flags |= kRequestIgnoreAccess;
    auto restore = make_scope_guard([&] {
        if (!trusted)
            request->flags &= ~kRequestIgnoreAccess;
    });
    store.next();
}

// One clause of the trigger verb; false at its end byte.
bool read_trigger_clause(const DdlVerbContext& verb, PendingActionTrigger& trigger) {
    DynCursor& cursor = *verb.cursor;
    switch (DYN_read_byte(cursor)) {
    case vtd__dyn_end:
        return false;
    case vtd__dyn_rel_name:
        trigger.relation = DYN_read_trimmed_name(cursor);
        break;
    case vtd__dyn_trg_type:
        trigger.type = static_cast<int32_t>(DYN_read_number(cursor));
        break;
    case vtd__dyn_trg_sequence:
        trigger.sequence = static_cast<int32_t>(DYN_read_number(cursor));
        break;
    case vtd__dyn_trg_inactive:
        trigger.inactive = static_cast<int32_t>(DYN_read_number(cursor));
        break;
    case vtd__dyn_system_flag:
        DYN_read_number(cursor);
        break;
    case vtd__dyn_sql_object:
        trigger.sql_object = true;
        break;
    case vtd__dyn_description:
        DYN_store_text_blob(verb.context, verb.transaction, cursor, &trigger.description);
        break;
    case vtd__dyn_trg_source:
        DYN_store_text_blob(verb.context, verb.transaction, cursor, &trigger.source);
        break;
    case vtd__dyn_trg_blr:
        DYN_skip_value(cursor);
        break;
    default:
        DYN_unsupported_verb();
    }
    return true;
}

}  // namespace

PendingActionTrigger DYN_read_action_trigger(const DdlVerbContext& verb) {
    PendingActionTrigger trigger;
    trigger.name = DYN_read_trimmed_name(*verb.cursor);
    if (trigger.name.empty())
        trigger.name = DYN_make_trigger_name(verb.context);
    if (trigger.name.empty())
        DYN_raise_error(false, kDdlEmptyName);
    trigger.relation = std::string(verb.relation);
    while (read_trigger_clause(verb, trigger)) {
    }
    return trigger;
}

void DYN_store_action_trigger(const DdlVerbContext& verb, const PendingActionTrigger& trigger,
                              const std::vector<uint8_t>& blr, std::string_view constraint) {
    BlobId body{};
    DYN_store_blob(verb.context, verb.transaction, blr, static_cast<uint16_t>(blr.size()), &body);
    DYN_catalogue_step(kTriggerStoreFailed, [&] { store_trigger_row(verb, trigger, body); });
    DYN_store_check_constraint(verb.context, verb.transaction, constraint, trigger.name);
}

int32_t DYN_action_trigger_type(ReferentialEvent event) { return event == ReferentialEvent::update ? 4 : 6; }

std::vector<uint8_t> DYN_action_trigger_blr(ReferentialEvent event, ReferentialAction action,
                                            const ReferentialKey& key) {
    BlrWriter out;
    out.byte(blr_version5);
    if (event == ReferentialEvent::update) {
        out.byte(blr_if);
        write_key_changed(out, key, 0);
        out.byte(blr_begin);
        out.byte(blr_begin);
    }
    write_selection(out, key);
    if (event == ReferentialEvent::erase && action == ReferentialAction::cascade) {
        out.byte(blr_erase);
        out.byte(kReferencingContext);
    } else {
        write_modify(out, event, action, key);
    }
    if (event == ReferentialEvent::update) {
        out.byte(blr_end);
        out.byte(blr_end);
        out.byte(blr_end);  // the if without an else
    }
    out.byte(blr_eoc);
    return out.take();
}

}  // namespace Kolvane
