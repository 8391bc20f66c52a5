// record_changes.cpp: the statements that store, modify and erase records
// with the triggers around them, validation, the clean-up of a record
// before it is stored, and the counting of changed records.
#include <algorithm>
#include <cstring>
#include <string>

#include "common/errors/exceptions.h"
#include "common/errors/status_catalogue.h"
#include "common/memory/scope_guard.h"
#include "engine/data/values/conversions.h"
#include "engine/requests/blr/blr_nodes.h"
#include "engine/requests/compiler/compiler_pass1.h"
#include "engine/requests/compiler/trigger_lists.h"
#include "engine/requests/executor/evaluator.h"
#include "engine/requests/executor/executor.h"
#include "engine/requests/executor/record_streams.h"
#include "engine/requests/external/external_tables.h"
#include "engine/requests/metadata/metadata_cache.h"
#include "engine/shared/base/engine_errors.h"
#include "engine/storage/changes/record_change.h"
#include "engine/storage/index/index_maintenance.h"
#include "engine/storage/index/key_partners.h"
#include "engine/storage/transactions/relation_lock.h"
#include "engine/storage/transactions/savepoint.h"
#include "engine/storage/versions/version_data.h"

// The walk of one change (E: entered with REQ_EVALUATE, R: with
// REQ_RETURN; "up": REQ_RETURN to the parent):
//
//   store   E  claim the relation, a fresh record (zeroed, every field
//              null), run the assignments (E)
//           R  pre-store triggers, validation, clean-up, REC_store, index
//              keys, post-store triggers, count; then the second statement
//              (E) when there is one, else up
//   modify  E  claim the relation, the new record filled from the old one,
//              run the assignments (E)
//           R  clean-up, pre-modify triggers (inside the update nesting
//              list), validation, REC_modify, index keys, post-modify
//              triggers, foreign-key check, count, the two streams' records
//              exchanged; up
//   erase   E  claim the relation, pre-erase triggers (inside the update
//              nesting list), REC_erase, post-erase triggers, foreign-key
//              check, count; up
//
// The trigger phase p of a view with triggers skips the pre-triggers
// (p = 2) or the post-triggers (p = 1).  A change of such a view carries
// its base table's change as a sub-statement: the first R runs the view's
// part with p = 1 and goes down into the sub-statement, whose return runs
// it with p = 2.  A modify or erase of a view first builds the view's
// records from its base streams (the statement pass 1 puts in front), so
// that the view's triggers see the view's values.  Every change runs with the newest
// savepoint's verb count raised, so that the storage layer records it in
// the undo log; an error leaves the count raised, and the interpreter then
// undoes that savepoint.  A post-trigger, index or foreign-key failure
// first takes back the attachment's count of the change (the request's
// counters are raised only after them).

namespace Kolvane {

namespace {

constexpr int kActionStore = 1;
constexpr int kActionModify = 2;
constexpr int kActionErase = 3;

// The state of a store, modify or erase node while one of its statements
// runs.
constexpr uint16_t kStoreSecondRunning = 1;
constexpr uint16_t kStoreSubRunning = 2;
constexpr uint16_t kModifyViewRecordsRunning = 1;
constexpr uint16_t kModifySubRunning = 2;
constexpr uint16_t kEraseViewRecordRunning = 1;
constexpr uint16_t kEraseSubRunning = 2;

// Longest value text a validation error shows.
constexpr size_t kValidationTextLength = 128;

KEX_REQ* running_request(EngineContext* context) { return static_cast<KEX_REQ*>(context->request); }


bool is_view(const RelationBlock* relation) { return relation->view_rse != nullptr; }

bool is_system(const TransactionRecord* transaction) { return (transaction->flags & TRF_SYSTEM) != 0; }

uint16_t& node_state(KEX_REQ* request, const TreeNode* node) {
    return *reinterpret_cast<uint16_t*>(request->impure_at(node->impure_offset));
}

TreeNode* go_down(KEX_REQ* request, TreeNode* statement) {
    request->run_time.operation = REQ_EVALUATE;
    return statement;
}

TreeNode* go_up(KEX_REQ* request, TreeNode* node) {
    request->run_time.operation = REQ_RETURN;
    return node->parent;
}

// The newest savepoint's verb count raised for the length of one change;
// an error leaves it raised for the interpreter's undo.
class RunningVerb {
public:
    explicit RunningVerb(TransactionRecord* transaction)
        : savepoint_(is_system(transaction) ? nullptr : transaction->savepoints) {
        if (savepoint_)
            ++savepoint_->verb_count;
    }
    RunningVerb(const RunningVerb&) = delete;
    RunningVerb& operator=(const RunningVerb&) = delete;
    void done() {
        if (savepoint_ && savepoint_->verb_count)
            --savepoint_->verb_count;
        savepoint_ = nullptr;
    }

private:
    Savepoint* savepoint_;
};

void set_null_bit(RecordBuffer* record, uint16_t id, bool null) {
    uint8_t& byte = record->data()[id >> 3];
    const auto bit = static_cast<uint8_t>(1u << (id & 7));
    byte = null ? static_cast<uint8_t>(byte | bit) : static_cast<uint8_t>(byte & ~bit);
}

bool null_bit(const RecordBuffer* record, uint16_t id) { return (record->data()[id >> 3] >> (id & 7)) & 1; }

ValueDescriptor field_place(RecordBuffer* record, uint16_t id) {
    ValueDescriptor d = record->format->fields[id];
    d.address = record->data() + reinterpret_cast<uintptr_t>(d.address);
    return d;
}

// The access's record buffer made for the relation's current format.
RecordBuffer* current_record(EngineContext* context, KEX_REQ* request, RecordAccess* access) {
    RecordFormat* format = META_latest_format(context, access->relation);
    if (!format)
        ERRS_raise_text("relation has no record format");
    RecordBuffer* record = REC_make_record_buffer(context, access, format, request->pool);
    record->format = format;
    access->format_number = format->version;
    return record;
}

// A fresh record of its format: every byte zero, every field's null bit
// set (the bits of the ids below the field count, whole bytes at a time).
void clear_to_nulls(RecordBuffer* record) {
    uint8_t* data = record->data();
    const uint16_t count = record->format->count;
    std::memset(data, 0, record->format->length);
    std::memset(data, 0xFF, count >> 3);
    if (count & 7)
        data[count >> 3] = static_cast<uint8_t>((1u << (count & 7)) - 1u);
}

// The first change of a kind remembers its relation when it is a view; the
// change counts unless it is a view's change carried to its base table.
void count_change(KEX_REQ* request, uint16_t kind, RelationBlock* relation, int phase) {
    RequestRunTime& run = request->run_time;
    RelationBlock** first = kind == kFirstStore    ? &run.first_store_view
                            : kind == kFirstModify ? &run.first_modify_view
                                                   : &run.first_erase_view;
    if (!(run.first_relation_flags & kind)) {
        run.first_relation_flags |= kind;
        if (is_view(relation))
            *first = relation;
    }
    // A view whose triggers run around its base table's change is counted
    // through that change, so that one record stored, modified or erased
    // counts once.
    const bool counted = relation != *first ? !is_view(relation) : phase == 0;
    if (!counted)
        return;
    int32_t& counter = kind == kFirstStore ? run.records_inserted
                       : kind == kFirstModify ? run.records_updated
                                              : run.records_deleted;
    ++counter;
    ++run.records_affected;
}

void take_count_back(EngineContext* context, int kind, RelationBlock* relation) {
    REC_count_operation_general(context, kind, relation, true);
}

void run_triggers(EngineContext* context, TriggerList* list, RecordAccess* old_record, RecordAccess* new_record,
                  int action) {
    if (!list || !list->count)
        return;
    if (KEX_REQ* failed = EXE_execute_triggers(context, list, old_record, new_record, action))
        EXE_trigger_failure(context, failed);
}

// Post-triggers: a failure takes the attachment's count of the change back.
void run_post_triggers(EngineContext* context, TriggerList* list, RecordAccess* old_record, RecordAccess* new_record,
                       int action, int count_kind, RelationBlock* relation) {
    auto take_back = make_scope_guard([&] { take_count_back(context, count_kind, relation); });
    run_triggers(context, list, old_record, new_record, action);
    take_back.dismiss();
}

// Pre-triggers of a modify or erase run with the record entered in the
// transaction's update nesting list, so that a trigger changing the same
// record marks this access for fetching again (RAF_REFETCH); the storage
// layer's change then fetches it again before it writes.
void run_nested_triggers(EngineContext* context, TransactionRecord* transaction, TriggerList* list,
                         RecordAccess* old_record, RecordAccess* new_record, int action) {
    if (!list || !list->count)
        return;
    if (!transaction->nesting)
        transaction->nesting = UpdateNestingList::create(context->database->permanent_pool);
    UpdateNestingList* nesting = transaction->nesting;
    const int level = nesting->enter(old_record);
    auto leave = make_scope_guard([&] { nesting->leave(old_record, level); });
    run_triggers(context, list, old_record, new_record, action);
    leave.dismiss();
    if (nesting->leave(old_record, level))
        old_record->access_flags |= RAF_REFETCH;
}

// An index result other than IDXR_OK: the count taken back, the error
// reported.
void report_index_result(EngineContext* context, IndexResult result, int count_kind, RelationBlock* relation,
                         RelationBlock* failed_relation, uint8_t index_id) {
    if (result == IDXR_OK)
        return;
    take_count_back(context, count_kind, relation);
    IDXM_report_index_error(context, result, failed_relation ? failed_relation : relation, index_id);
}

// The new record of a modify from the old one: a plain copy in the same
// format, else field by field through conversion, null bits kept (a field
// the old record's format lacks reads as the column's default).
void fill_from_old(EngineContext* context, RelationBlock* relation, RecordBuffer* target, RecordBuffer* source) {
    const RecordFormat* to = target->format;
    const RecordFormat* from = source->format;
    if (from == to || (from && to && from->version == to->version && from->length == to->length)) {
        std::memcpy(target->data(), source->data(), to->length);
        return;
    }
    std::memset(target->data(), 0, to->length);
    for (uint16_t id = 0; id < to->count; ++id) {
        ValueDescriptor value;
        if (!to->fields[id].dtype || !EVAL_record_field(context, relation, source, id, &value)) {
            set_null_bit(target, id, true);
            continue;
        }
        CONV_move_value(value, field_place(target, id));
        set_null_bit(target, id, false);
    }
}

TreeNode* store_evaluate(EngineContext* context, KEX_REQ* request, TreeNode* node) {
    node_state(request, node) = 0;
    const TreeNode* target = node->node(kStoreRelation);
    auto* relation = static_cast<RelationBlock*>(target->arguments[1].object);
    RLK_claim_relation(context, request->transaction, relation, true, true);
    RecordAccess* access = request->record_access(static_cast<uint32_t>(target->number(0)));
    access->relation = relation;
    RecordBuffer* record = current_record(context, request, access);
    clear_to_nulls(record);
    return go_down(request, node->node(kStoreStatement));
}

void store_change(EngineContext* context, KEX_REQ* request, TreeNode* node, int phase) {
    TransactionRecord* transaction = request->transaction;
    const TreeNode* target = node->node(kStoreRelation);
    RecordAccess* access = request->record_access(static_cast<uint32_t>(target->number(0)));
    RelationBlock* relation = access->relation;
    RunningVerb verb(transaction);
    if (phase != 2)
        run_triggers(context, relation->pre_store, nullptr, access, kActionStore);
    EXE_validate(context, node->node(kStoreValidation));
    EXE_cleanup_record(context, access);
    if (relation->external_file) {
        EXTF_store(context, relation, access->record, &RSE_external_missing_value);
    } else if (!is_view(relation)) {
        access->number = -1;
        access->access_flags = 0;
        REC_store(context, access, transaction);
        RelationBlock* failed = nullptr;
        uint8_t index_id = 0;
        const IndexResult result = IDXM_insert_keys(context, access, transaction, &failed, &index_id);
        report_index_result(context, result, kRecCountInsert, relation, failed, index_id);
    }
    if (phase != 1)
        run_post_triggers(context, relation->post_store, nullptr, access, kActionStore, kRecCountInsert, relation);
    count_change(request, kFirstStore, relation, phase);
    verb.done();
}

// After the change: the second statement (E) when there is one, else up.
TreeNode* store_finish(KEX_REQ* request, TreeNode* node) {
    if (TreeNode* second = node->node(kStoreSecondStatement)) {
        node_state(request, node) = kStoreSecondRunning;
        return go_down(request, second);
    }
    return go_up(request, node);
}

// The store of a view's base table that a view with triggers carries.
TreeNode* view_sub_store(const TreeNode* node) {
    return node->count > kStoreSubStore ? node->node(kStoreSubStore) : nullptr;
}

// The statement that builds a view's records from its base streams, and
// the modify of the base table a view with triggers carries.
TreeNode* view_record_statement(const TreeNode* node) {
    return node->count > kModifyViewAssignments ? node->node(kModifyViewAssignments) : nullptr;
}
TreeNode* view_sub_modify(const TreeNode* node) {
    return node->count > kModifySubModify ? node->node(kModifySubModify) : nullptr;
}

TreeNode* modify_evaluate(EngineContext* context, KEX_REQ* request, TreeNode* node) {
    node_state(request, node) = 0;
    RecordAccess* old_access = request->record_access(static_cast<uint32_t>(node->number(kModifyOldStream)));
    RecordAccess* new_access = request->record_access(static_cast<uint32_t>(node->number(kModifyNewStream)));
    TreeNode* view_records = view_record_statement(node);
    if (view_records) {
        // A view's old record is built from its base records, below.
        RecordBuffer* old_record = current_record(context, request, old_access);
        clear_to_nulls(old_record);
    } else if (!old_access->record) {
        ERRS_post_error(qel_no_cur_rec);
    }
    RelationBlock* relation = old_access->relation;
    RLK_claim_relation(context, request->transaction, relation, true, true);
    new_access->relation = relation;
    RecordBuffer* record = current_record(context, request, new_access);
    fill_from_old(context, relation, record, old_access->record);
    if (view_records) {
        node_state(request, node) = kModifyViewRecordsRunning;
        return go_down(request, view_records);
    }
    return go_down(request, node->node(kModifyStatement));
}

// The view's records are built (into the new one): the old one takes a
// copy, and the modify's own statement runs.
TreeNode* modify_view_records_built(KEX_REQ* request, TreeNode* node) {
    node_state(request, node) = 0;
    RecordAccess* old_access = request->record_access(static_cast<uint32_t>(node->number(kModifyOldStream)));
    const RecordBuffer* built = request->record_access(static_cast<uint32_t>(node->number(kModifyNewStream)))->record;
    std::memcpy(old_access->record->data(), built->data(), built->format->length);
    return go_down(request, node->node(kModifyStatement));
}

void modify_change(EngineContext* context, KEX_REQ* request, TreeNode* node, int phase) {
    TransactionRecord* transaction = request->transaction;
    const auto old_stream = static_cast<uint32_t>(node->number(kModifyOldStream));
    const auto new_stream = static_cast<uint32_t>(node->number(kModifyNewStream));
    RecordAccess* old_access = request->record_access(old_stream);
    RecordAccess* new_access = request->record_access(new_stream);
    RelationBlock* relation = old_access->relation;
    if (relation->external_file)
        EXTF_modify();
    EXE_cleanup_record(context, new_access);
    RunningVerb verb(transaction);
    if (phase != 2)
        run_nested_triggers(context, transaction, relation->pre_modify, old_access, new_access, kActionModify);
    EXE_validate(context, node->node(kModifyValidation));
    if (!is_view(relation)) {
        // Keep the old image: REC_modify leaves the old access on the new
        // version, and the index keys need both.
        RecordAccess old_image = *old_access;
        REC_modify(context, old_access, new_access, transaction);
        old_image.record = old_access->record;
        RelationBlock* failed = nullptr;
        uint8_t index_id = 0;
        IndexResult result = IDXM_update_keys(context, &old_image, new_access, transaction, &failed, &index_id);
        report_index_result(context, result, kRecCountUpdate, relation, failed, index_id);
        if (phase != 1)
            run_post_triggers(context, relation->post_modify, old_access, new_access, kActionModify,
                              kRecCountUpdate, relation);
        result = IDXM_check_modify(context, &old_image, new_access, transaction, &failed, &index_id);
        report_index_result(context, result, kRecCountUpdate, relation, failed, index_id);
    } else if (phase != 1) {
        run_post_triggers(context, relation->post_modify, old_access, new_access, kActionModify, kRecCountUpdate,
                          relation);
    }
    verb.done();
    count_change(request, kFirstModify, relation, phase);
    if (phase != 1) {
        // The old stream now shows the new record.
        RecordBuffer* held = old_access->record;
        old_access->record = new_access->record;
        new_access->record = held;
    }
}

void erase_record(EngineContext* context, KEX_REQ* request, TreeNode* node, int phase) {
    request->run_time.operation = REQ_RETURN;
    TransactionRecord* transaction = request->transaction;
    RecordAccess* access = request->record_access(static_cast<uint32_t>(node->number(kEraseStream)));
    if (!access->record)
        ERRS_post_error(qel_no_cur_rec);
    RelationBlock* relation = access->relation;
    if (relation->external_file)
        EXTF_erase();
    RLK_claim_relation(context, transaction, relation, true, true);
    RunningVerb verb(transaction);
    if (phase != 2)
        run_nested_triggers(context, transaction, relation->pre_erase, access, nullptr, kActionErase);
    if (!is_view(relation))
        REC_erase(context, access, transaction);
    if (phase != 1)
        run_post_triggers(context, relation->post_erase, access, nullptr, kActionErase, kRecCountDelete, relation);
    if (!is_view(relation)) {
        RelationBlock* failed = nullptr;
        uint8_t index_id = 0;
        const IndexResult result = IDXM_check_erase(context, access, transaction, &failed, &index_id);
        report_index_result(context, result, kRecCountDelete, relation, failed, index_id);
    }
    count_change(request, kFirstErase, relation, phase);
    verb.done();
}

TreeNode* view_sub_erase(const TreeNode* node) {
    return node->count > kEraseSubErase ? node->node(kEraseSubErase) : nullptr;
}

// A view's record for its erase triggers, built from its base streams.
TreeNode* erase_build_view_record(EngineContext* context, KEX_REQ* request, TreeNode* node) {
    RecordAccess* access = request->record_access(static_cast<uint32_t>(node->number(kEraseStream)));
    RecordBuffer* record = current_record(context, request, access);
    clear_to_nulls(record);
    node_state(request, node) = kEraseViewRecordRunning;
    return go_down(request, node->node(kEraseViewAssignments));
}

// Sets up the trigger's request instance for the change and runs it.
// -> true when it ended by unwinding (a leave it could not resolve).
bool run_trigger(EngineContext* context, KEX_REQ* caller, KEX_REQ* trigger, RecordAccess* old_record,
                 RecordAccess* new_record, int action) {
    RecordAccess* sides[2] = {old_record, new_record};
    for (uint32_t stream = 0; stream < 2 && stream < trigger->stream_count; ++stream) {
        RecordAccess* access = trigger->record_access(stream);
        if (RecordAccess* side = sides[stream]) {
            access->relation = side->relation;
            access->record = side->record;
            access->number = side->number;
        } else {
            access->record = nullptr;
        }
    }
    trigger->start_time = caller->start_time;
    trigger->run_time.trigger_action = action;
    EngineRequestHead* saved_request = context->request;
    BlockPool* saved_pool = context->default_pool;
    // The trigger borrows the caller's records for its run only.
    auto restore = make_scope_guard([&] {
        context->request = saved_request;
        context->default_pool = saved_pool;
        for (uint32_t stream = 0; stream < 2 && stream < trigger->stream_count; ++stream)
            trigger->record_access(stream)->record = nullptr;
    });
    EXE_start(context, trigger, caller->transaction);
    return trigger->run_time.operation == REQ_UNWIND;
}

void detach(KEX_REQ* request) {
    request->attachment = nullptr;
    request->flags &= ~kRequestInUse;
    request->start_time = 0;
}

}  // namespace

TreeNode* EXE_store_node(EngineContext* context, TreeNode* node, int phase) {
    KEX_REQ* request = running_request(context);
    switch (request->run_time.operation) {
    case REQ_EVALUATE:
        return store_evaluate(context, request, node);
    case REQ_RETURN: {
        // A view with triggers: its pre-store triggers, then the base
        // table's store (the sub-statement), then its post-store triggers.
        uint16_t& state = node_state(request, node);
        if (state == kStoreSecondRunning)
            return go_up(request, node);
        TreeNode* sub = view_sub_store(node);
        if (sub && state != kStoreSubRunning) {
            store_change(context, request, node, 1);
            state = kStoreSubRunning;
            return go_down(request, sub);
        }
        state = 0;
        store_change(context, request, node, sub ? 2 : phase);
        return store_finish(request, node);
    }
    default:
        return node->parent;
    }
}

TreeNode* EXE_modify_node(EngineContext* context, TreeNode* node, int phase) {
    KEX_REQ* request = running_request(context);
    switch (request->run_time.operation) {
    case REQ_EVALUATE:
        return modify_evaluate(context, request, node);
    case REQ_RETURN: {
        // A view with triggers: its records built first, then its
        // pre-modify triggers, the base table's modify (the sub-statement)
        // and its post-modify triggers.
        uint16_t& state = node_state(request, node);
        if (state == kModifyViewRecordsRunning)
            return modify_view_records_built(request, node);
        TreeNode* sub = view_sub_modify(node);
        if (sub && state != kModifySubRunning) {
            modify_change(context, request, node, 1);
            state = kModifySubRunning;
            return go_down(request, sub);
        }
        state = 0;
        modify_change(context, request, node, sub ? 2 : phase);
        return go_up(request, node);
    }
    default:
        return node->parent;
    }
}

TreeNode* EXE_erase_node(EngineContext* context, TreeNode* node, int phase) {
    KEX_REQ* request = running_request(context);
    switch (request->run_time.operation) {
    case REQ_EVALUATE:
    case REQ_RETURN: {
        // A view with triggers: its record built, its pre-erase triggers,
        // the base table's erase (the sub-statement), its post-erase
        // triggers.
        uint16_t& state = node_state(request, node);
        if (request->run_time.operation == REQ_EVALUATE) {
            state = 0;
            if (node->count > kEraseViewAssignments && node->node(kEraseViewAssignments))
                return erase_build_view_record(context, request, node);
        }
        TreeNode* sub = view_sub_erase(node);
        if (sub && state != kEraseSubRunning) {
            erase_record(context, request, node, 1);
            state = kEraseSubRunning;
            return go_down(request, sub);
        }
        state = 0;
        erase_record(context, request, node, sub ? 2 : phase);
        return go_up(request, node);
    }
    default:
        return node->parent;
    }
}

KEX_REQ* EXE_execute_triggers(EngineContext* context, TriggerList* list, RecordAccess* old_record,
                              RecordAccess* new_record, int action) {
    if (!list)
        return nullptr;
    KEX_REQ* caller = running_request(context);
    for (uint32_t i = 0; i < list->count; ++i) {
        KEX_REQ* compiled = META_trigger_request(context, &list->entries[i]);
        KEX_REQ* trigger = EXE_find_request(context, compiled, false);
        bool unwound = false;
        try {
            unwound = run_trigger(context, caller, trigger, old_record, new_record, action);
        } catch (const status_exception&) {
            return trigger;  // the error stays in the thread's vector
        }
        if (unwound)
            return trigger;
        detach(trigger);
    }
    return nullptr;
}

void EXE_trigger_failure(EngineContext* context, KEX_REQ* trigger) {
    EngineRequestHead* saved_request = context->request;
    EXE_unwind(context, trigger);
    context->request = saved_request;
    detach(trigger);
    if (!(trigger->flags & REQF_LEAVE))
        ERRS_rethrow();
    trigger->flags &= ~REQF_LEAVE;
    const int32_t label = trigger->run_time.label;
    std::string message;
    const char* name = trigger->owner_trigger_name;
    if (name && META_trigger_message(context, name, label, &message)) {
        if (const StatusCodeEntry* code = STATUS_find_name(message))
            ERRS_post_error(qel_integ_fail, {STATUS_ARG_NUMBER, label, STATUS_ARG_CODE, code->code});
        ERRS_post_error(qel_integ_fail,
                        {STATUS_ARG_NUMBER, label, STATUS_ARG_CODE, qel_random, STATUS_ARG_STRING,
                         STATUS_word(message.c_str())});
    }
    ERRS_post_error(qel_integ_fail, {STATUS_ARG_NUMBER, label});
}

void EXE_validate(EngineContext* context, TreeNode* list) {
    if (!list)
        return;
    KEX_REQ* request = running_request(context);
    const int count = list->kind == node_validate ? 1 : list->count;
    for (int i = 0; i < count; ++i) {
        TreeNode* check = list->kind == node_validate ? list : list->node(i);
        if (!check || check->kind != node_validate)
            continue;
        // An unknown answer passes: only a false condition refuses the value.
        if (EVAL_boolean(context, check->node(kValidateExpression)) || (request->flags & REQ_NULL))
            continue;
        TreeNode* value_node = check->node(kValidateField);
        char text[kValidationTextLength + 1] = {};
        const ValueDescriptor* value = EVAL_value(context, value_node);
        if ((request->flags & REQ_NULL) || !value)
            std::strcpy(text, "*** null ***");
        else
            CONV_as_cstring(*value, text, sizeof text);
        const char* field_name = "*** unknown ***";
        if (value_node && value_node->kind == node_field) {
            const auto stream = static_cast<uint32_t>(value_node->number(0));
            const auto id = static_cast<uint16_t>(value_node->number(1));
            RelationBlock* relation = stream < request->stream_count ? request->record_access(stream)->relation
                                                                     : nullptr;
            const FieldBlock* field = relation ? META_field_of_relation(relation, id) : nullptr;
            if (field && field->name)
                field_name = field->name;
        }
        ERRS_post_error(qel_not_valid,
                        {STATUS_ARG_STRING, STATUS_word(field_name), STATUS_ARG_STRING, STATUS_word(text)});
    }
}

void EXE_cleanup_record(EngineContext*, RecordAccess* access) {
    RecordBuffer* record = access->record;
    const RecordFormat* format = record ? record->format : nullptr;
    if (!format || !format->fields)
        return;
    for (uint16_t id = 0; id < format->count; ++id) {
        const ValueDescriptor& field = format->fields[id];
        // A computed field has a type but no place in the record (offset
        // 0 is the null flags'): nothing of it is stored to clean.
        if (!field.dtype || !field.address)
            continue;
        uint8_t* bytes = record->data() + reinterpret_cast<uintptr_t>(field.address);
        if (null_bit(record, id)) {
            std::memset(bytes, 0, field.length);
        } else if (field.dtype == DT_VARCHAR && field.length >= 2) {
            uint16_t used = 0;
            std::memcpy(&used, bytes, 2);
            const size_t end = std::min<size_t>(size_t{used} + 2, field.length);
            std::memset(bytes + end, 0, field.length - end);
        }
    }
}

}  // namespace Kolvane
