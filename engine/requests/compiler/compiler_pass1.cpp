// compiler_pass1.cpp: the compiler's first pass: statements that change
// records, record selections and their sources, fields and the access they
// need, db-keys, and the copying of trees onto the streams of a request.
#include "engine/requests/compiler/compiler_pass1.h"

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "common/errors/status_vector.h"
#include "engine/requests/metadata/metadata_cache.h"
#include "engine/shared/base/engine_errors.h"

namespace Kolvane {

namespace {

constexpr int kBugcheckCopyWithoutMap = 221;

using StreamMap = std::array<uint8_t, kStreamMapSize>;

// The recursion of both walks is counted on the scratch record's nesting
// counter (the parser's, back at 0 once a tree is parsed), so that a
// computed field whose expression reaches itself ends in an error.
class NestingGuard {
public:
    explicit NestingGuard(ParseScratch* scratch) : scratch_(scratch) {
        if (++scratch_->depth > kPass1MaxNesting) {
            --scratch_->depth;
            ERRS_post_error(qel_imp_exc);
        }
    }
    ~NestingGuard() { --scratch_->depth; }
    NestingGuard(const NestingGuard&) = delete;
    NestingGuard& operator=(const NestingGuard&) = delete;

private:
    ParseScratch* scratch_;
};

bool is_view(const RelationBlock* relation) {
    return relation && relation->view_rse;
}

bool is_selection(const TreeNode* node) {
    return node && (node->kind == node_rse || node->kind == node_stream);
}

int source_count(const TreeNode* selection) {
    return static_cast<int>(selection->number(kRseCount));
}

uint32_t stream_of(intptr_t number) {
    return static_cast<uint32_t>(number);
}

ScratchSlot* slot_of(EngineContext* context, ParseScratch* scratch, intptr_t stream) {
    return CMP_stream_slot(context, scratch, stream_of(stream));
}

TreeNode* make_node(EngineContext* context, int32_t kind, int length, int count) {
    TreeNode* node = BLRP_make_node(context, length);
    node->kind = kind;
    node->count = static_cast<uint16_t>(count);
    return node;
}

TreeNode* make_list(EngineContext* context, const std::vector<TreeNode*>& items) {
    const int count = static_cast<int>(items.size());
    TreeNode* list = make_node(context, node_list, count, count);
    for (int i = 0; i < count; ++i)
        list->node(i) = items[static_cast<size_t>(i)];
    return list;
}

// first AND second, either of which may be missing.
TreeNode* make_and(EngineContext* context, TreeNode* first, TreeNode* second) {
    if (!first)
        return second;
    if (!second)
        return first;
    TreeNode* node = make_node(context, node_and, 2, 2);
    node->node(0) = first;
    node->node(1) = second;
    return node;
}

// The node with the same kind, flags, count and arguments, in a new node.
TreeNode* duplicate(EngineContext* context, const TreeNode* node, int length) {
    TreeNode* copy = BLRP_make_node(context, length);
    copy->kind = node->kind;
    copy->flags = node->flags;
    copy->compiler_flags = node->compiler_flags;
    copy->count = node->count;
    const int kept = node->length < length ? node->length : length;
    for (int i = 0; i < kept; ++i)
        copy->arguments[i] = node->arguments[i];
    return copy;
}

// The node itself when it has length slots, else a longer copy.
TreeNode* widened(EngineContext* context, TreeNode* node, int length) {
    return node->length >= length ? node : duplicate(context, node, length);
}

std::string name_of(const RelationBlock* relation) {
    return std::string(relation->name ? relation->name : "", relation->name_length);
}

// The FieldBlock of a node_field on a relation stream, or null.
FieldBlock* field_block(EngineContext* context, ParseScratch* scratch, const TreeNode* node) {
    if (!node || node->kind != node_field)
        return nullptr;
    const RelationBlock* relation = slot_of(context, scratch, node->number(0))->relation;
    const intptr_t id = node->number(1);
    if (!relation || id < 0 || id > UINT16_MAX)
        return nullptr;
    return META_field_of_relation(relation, static_cast<uint16_t>(id));
}

// A record selection that reads the stream itself, in a nested selection,
// a union or an aggregate.
bool rse_contains_stream(const TreeNode* selection, intptr_t stream) {
    for (int i = 0; i < source_count(selection); ++i) {
        const TreeNode* source = selection->node(kRseStreams + i);
        if (!source)
            continue;
        switch (source->kind) {
        case node_relation:
            if (source->number(0) == stream)
                return true;
            break;
        case node_procedure:
            if (source->number(2) == stream)
                return true;
            break;
        case node_rse:
        case node_stream:
            if (rse_contains_stream(source, stream))
                return true;
            break;
        case node_union: {
            if (source->number(0) == stream)
                return true;
            const TreeNode* members = source->node(1);
            for (int m = 0; members && m + 1 < members->count; m += 2)
                if (is_selection(members->node(m)) && rse_contains_stream(members->node(m), stream))
                    return true;
            break;
        }
        case node_aggregate:
            if (source->number(0) == stream)
                return true;
            if (is_selection(source->node(1)) && rse_contains_stream(source->node(1), stream))
                return true;
            break;
        default:
            break;
        }
    }
    return false;
}

// Every open record selection that does not read the stream, from the
// innermost outward up to the first one that does, depends on an outer
// stream.
void mark_variant(ParseScratch* scratch, intptr_t stream) {
    for (StackNode* entry = scratch->open_selections; entry; entry = entry->next) {
        auto* selection = static_cast<TreeNode*>(entry->object);
        if (rse_contains_stream(selection, stream))
            return;
        selection->flags |= kNodeVariant;
    }
}

void note_table(EngineContext* context, ParseScratch* scratch, const RelationBlock* relation, RelationBlock* view,
                uint16_t mask) {
    CMP_note_access(context, scratch, relation->security_class, view, nullptr, nullptr, mask, kObjectTable,
                    relation->name);
}

void note_column(EngineContext* context, ParseScratch* scratch, const FieldBlock* field, RelationBlock* view,
                 uint16_t mask) {
    CMP_note_access(context, scratch, field->security_class, view, nullptr, nullptr, mask, kObjectColumn, field->name);
}

// Views are read and updated through their base relations once view
// expansion is built; until then a request that reaches one is refused
// rather than run over a relation that holds no records.
[[noreturn]] void refuse_view(const RelationBlock* view) {
    const std::string text = "view " + name_of(view);
    ERRS_post_error(qel_wish_list, {STATUS_ARG_CODE, qel_random, STATUS_ARG_STRING, STATUS_word(text.c_str())});
}

uint8_t take_stream(ParseScratch* scratch) {
    if (scratch->next_stream >= kBlrMaxStreams)
        ERRS_post_error(qel_too_many_contexts);
    return static_cast<uint8_t>(scratch->next_stream++);
}

uint8_t mapped_stream(const uint8_t* map, intptr_t stream) {
    if (!map || stream < 0 || stream >= static_cast<intptr_t>(kStreamMapSize))
        return static_cast<uint8_t>(stream);
    return map[stream];
}

// The map that puts an expression bound to a relation (its context 0 as
// stream 0) onto a stream: the stream's own map when its view was
// expanded, else a local one sending 0 to the stream and, with the two
// contexts of a trigger, 1 and 2 to the streams after it.
uint8_t* expression_map(EngineContext* context, ParseScratch* scratch, uint32_t stream, StreamMap* local,
                        int contexts) {
    if (uint8_t* map = CMP_stream_slot(context, scratch, stream)->stream_map)
        return map;
    local->fill(0);
    for (int i = 0; i < contexts && stream + static_cast<uint32_t>(i) < kStreamMapSize; ++i)
        (*local)[static_cast<size_t>(i)] = static_cast<uint8_t>(stream + static_cast<uint32_t>(i));
    return local->data();
}

const BlrProcedure* procedure_of(EngineContext* context, ParseScratch* scratch, const TreeNode* source) {
    const intptr_t id = source->number(3);
    const BlrProcedure* procedure = nullptr;
    if (scratch->resolver && id >= 0 && id <= UINT16_MAX)
        procedure = scratch->resolver->find_procedure_by_id(context, static_cast<uint16_t>(id));
    if (!procedure)
        procedure = slot_of(context, scratch, source->number(2))->procedure;
    if (!procedure) {
        const std::string text = "id " + std::to_string(id);
        ERRS_post_error(qel_prcnotdef, {STATUS_ARG_STRING, STATUS_word(text.c_str())});
    }
    return procedure;
}

void walk_subnodes(EngineContext* context, ParseScratch* scratch, TreeNode* node, RelationBlock* view,
                   uint8_t view_stream, bool validation) {
    for (int i = 0; i < node->count; ++i)
        if (node->node(i))
            node->node(i) = CMP_pass1(context, scratch, node->node(i), view, view_stream, validation);
}

// ---------------------------------------------------------------------------
// Access of procedures and sub-queries

// Execute access to the procedure, and what its body needs, in the name of
// the procedure where the body's item names no view, trigger or procedure.
void CMP_post_procedure_access(EngineContext* context, ParseScratch* scratch, const BlrProcedure* procedure) {
    CMP_note_access(context, scratch, procedure->security_class, nullptr, nullptr, nullptr, kAccessExecute,
                    kObjectProcedure, procedure->name);
    for (const AccessItem* item = procedure->access; item; item = item->next) {
        const bool named = item->view || item->trigger_name || item->procedure_name;
        CMP_note_access(context, scratch, item->security_class, item->view, item->trigger_name,
                        named ? item->procedure_name : procedure->name, item->mask, item->object_kind,
                        item->object_name);
    }
}

// The relation streams of a record selection read inside a statistical
// expression or an aggregate (nested selections, aggregates and union
// members included): no db-key of theirs goes into a view's, and the
// relation is read.
void CMP_mark_subquery_streams(EngineContext* context, ParseScratch* scratch, const TreeNode* selection,
                               RelationBlock* view) {
    if (!is_selection(selection))
        return;
    for (int i = 0; i < source_count(selection); ++i) {
        const TreeNode* source = selection->node(kRseStreams + i);
        if (!source)
            continue;
        switch (source->kind) {
        case node_relation: {
            ScratchSlot* slot = slot_of(context, scratch, source->number(0));
            slot->stream_flags |= kStreamNoDbkey;
            RelationBlock* access_view = slot->view ? slot->view : view;
            note_table(context, scratch, static_cast<const RelationBlock*>(source->arguments[1].object),
                       access_view, kAccessRead);
            break;
        }
        case node_rse:
        case node_stream:
            CMP_mark_subquery_streams(context, scratch, source, view);
            break;
        case node_aggregate:
            CMP_mark_subquery_streams(context, scratch, source->node(1), view);
            break;
        case node_union: {
            const TreeNode* members = source->node(1);
            for (int m = 0; members && m + 1 < members->count; m += 2)
                CMP_mark_subquery_streams(context, scratch, members->node(m), view);
            break;
        }
        default:
            break;
        }
    }
}

// ---------------------------------------------------------------------------
// Statements that change records

// The relation a store, modify or erase changes through the stream; a
// stream of a procedure, union or aggregate cannot be changed.
RelationBlock* updated_relation(EngineContext* context, ParseScratch* scratch, uint32_t stream) {
    RelationBlock* relation = CMP_stream_slot(context, scratch, stream)->relation;
    if (!relation)
        ERRS_post_error(qel_read_only_rel);
    return relation;
}

// The target of an update: notes the table access the operation needs and
// records the parent view on both streams.  -> the base node_relation the
// update is carried to when the relation is a view over one table; a
// relation that is not a view gives none.  Views are refused until they
// are expanded.
TreeNode* CMP_pass1_update_view(EngineContext* context, ParseScratch* scratch, RelationBlock* relation,
                                uint32_t old_stream, uint32_t new_stream, RelationBlock* parent_view,
                                uint16_t mask) {
    const uint16_t required = parent_view ? static_cast<uint16_t>(mask | kAccessRead) : mask;
    note_table(context, scratch, relation, parent_view, required);
    CMP_stream_slot(context, scratch, old_stream)->view = parent_view;
    CMP_stream_slot(context, scratch, new_stream)->view = parent_view;
    if (is_view(relation))
        refuse_view(relation);
    return nullptr;
}

// An erase: its stream becomes an erase target and the relation needs
// delete access.
void CMP_pass1_erase(EngineContext* context, ParseScratch* scratch, TreeNode* node) {
    if (node->node(kEraseSubErase))
        return;
    const uint32_t stream = stream_of(node->number(kEraseStream));
    ScratchSlot* slot = CMP_stream_slot(context, scratch, stream);
    RelationBlock* parent_view = slot->view;
    slot->stream_flags |= kStreamErase;
    RelationBlock* relation = updated_relation(context, scratch, stream);
    CMP_pass1_update_view(context, scratch, relation, stream, stream, parent_view, kAccessDelete);
}

// A modify: its new-record stream becomes a modify target and the relation
// needs update access.  -> the relation whose validations the new record
// must pass (null when the node was resolved before).
RelationBlock* CMP_pass1_modify(EngineContext* context, ParseScratch* scratch, TreeNode* node) {
    if (node->node(kModifySubModify))
        return nullptr;
    const uint32_t old_stream = stream_of(node->number(kModifyOldStream));
    const uint32_t new_stream = stream_of(node->number(kModifyNewStream));
    ScratchSlot* slot = CMP_stream_slot(context, scratch, new_stream);
    RelationBlock* parent_view = slot->view;
    slot->stream_flags |= kStreamModify;
    RelationBlock* relation = updated_relation(context, scratch, new_stream);
    CMP_pass1_update_view(context, scratch, relation, old_stream, new_stream, parent_view, kAccessUpdate);
    return relation;
}

// A store: the relation it stores into is a resource, its stream a store
// target, and the relation needs insert access.  -> the relation that
// receives the record, with its stream (null when the node was resolved
// before).
RelationBlock* CMP_pass1_store(EngineContext* context, ParseScratch* scratch, TreeNode* node, uint32_t* stream_out) {
    if (node->node(kStoreSubStore))
        return nullptr;
    const TreeNode* target = node->node(kStoreRelation);
    if (!target || target->kind != node_relation)
        ERRS_post_error(qel_read_only_rel);
    const uint32_t stream = stream_of(target->number(0));
    auto* relation = static_cast<RelationBlock*>(target->arguments[1].object);
    CMP_note_resource(context, &scratch->resources, relation, ResourceKind::relation, relation->id);
    ScratchSlot* slot = CMP_stream_slot(context, scratch, stream);
    RelationBlock* parent_view = slot->view;
    slot->stream_flags |= kStreamStore;
    CMP_pass1_update_view(context, scratch, relation, stream, stream, parent_view, kAccessInsert);
    *stream_out = stream;
    return relation;
}

TreeNode* pass1_store(EngineContext* context, ParseScratch* scratch, TreeNode* node) {
    uint32_t stream = 0;
    if (RelationBlock* relation = CMP_pass1_store(context, scratch, node, &stream)) {
        node->node(kStoreValidation) = CMP_make_validation(context, scratch, relation, stream);
        if (node->count < kStoreValidation + 1)
            node->count = kStoreValidation + 1;
        node->node(kStoreStatement) =
            CMP_make_defaults(context, scratch, relation, stream, node->node(kStoreStatement));
    }
    return node;
}

TreeNode* pass1_modify(EngineContext* context, ParseScratch* scratch, TreeNode* node) {
    if (RelationBlock* relation = CMP_pass1_modify(context, scratch, node)) {
        node->node(kModifyValidation) =
            CMP_make_validation(context, scratch, relation, stream_of(node->number(kModifyNewStream)));
        if (node->count < kModifyValidation + 1)
            node->count = kModifyValidation + 1;
    }
    return node;
}

// ---------------------------------------------------------------------------
// Values

TreeNode* pass1_assignment(EngineContext* context, ParseScratch* scratch, TreeNode* node, RelationBlock* view,
                           uint8_t view_stream, bool validation) {
    if (const FieldBlock* source = field_block(context, scratch, node->node(0)); source && source->missing_value) {
        node = widened(context, node, kAssignmentSourceMissing + 1);
        node->node(kAssignmentSourceMissing) = source->missing_value;
    }
    if (const FieldBlock* target = field_block(context, scratch, node->node(1)); target && target->missing_value) {
        node = widened(context, node, kAssignmentSourceMissing + 1);
        node->node(kAssignmentTargetMissing) = target->missing_value;
        if (node->count < kAssignmentTargetMissing + 1)
            node->count = kAssignmentTargetMissing + 1;
    }
    walk_subnodes(context, scratch, node, view, view_stream, validation);
    const TreeNode* target = node->node(1);
    if (!target || (target->kind != node_parameter && target->kind != node_variable && target->kind != node_field))
        ERRS_post_error(qel_read_only_field);
    return node;
}

TreeNode* pass1_field(EngineContext* context, ParseScratch* scratch, TreeNode* node, RelationBlock* view,
                      uint8_t view_stream, bool validation) {
    const intptr_t stream = node->number(0);
    mark_variant(scratch, stream);
    const FieldBlock* field = field_block(context, scratch, node);
    if (!field)
        return node;
    const ScratchSlot* slot = slot_of(context, scratch, stream);
    const RelationBlock* relation = slot->relation;
    const uint16_t flags = slot->stream_flags;
    RelationBlock* access_view = slot->view ? slot->view : view;

    if (!(flags & kStreamModify)) {
        if (flags & kStreamErase) {
            note_table(context, scratch, relation, access_view, kAccessDelete);
        } else {
            const uint16_t mask = (flags & kStreamStore) ? kAccessInsert : kAccessRead;
            note_table(context, scratch, relation, access_view, mask);
            note_column(context, scratch, field, access_view, mask);
        }
    } else if (!validation) {
        note_table(context, scratch, relation, access_view, kAccessUpdate);
        note_column(context, scratch, field, access_view, kAccessUpdate);
    }

    if (!field->computed && !field->base_field) {
        if (is_view(relation)) {
            const std::string relation_name = name_of(relation);
            ERRS_post_error(qel_no_field_access, {STATUS_ARG_STRING, STATUS_word(field->name ? field->name : ""),
                                                  STATUS_ARG_STRING, STATUS_word(relation_name.c_str())});
        }
        return node;
    }
    if ((flags & (kStreamViewUpdate | kStreamTriggerContext)) && !field->computed)
        return node;
    TreeNode* expression = field->computed ? field->computed : field->base_field;
    StreamMap local;
    uint8_t* map = expression_map(context, scratch, stream_of(stream), &local, 3);
    TreeNode* copy = CMP_copy_tree(context, scratch, expression, map, 0, false);
    return CMP_pass1(context, scratch, copy, view, view_stream, validation);
}

void expand_view_keys(EngineContext* context, ParseScratch* scratch, uint32_t stream, int32_t kind,
                      std::vector<TreeNode*>* keys) {
    const ScratchSlot* slot = CMP_stream_slot(context, scratch, stream);
    if (slot->stream_flags & kStreamNoDbkey)
        return;
    if (const uint8_t* map = slot->stream_map) {
        for (size_t i = 1; i < kStreamMapSize && map[i]; ++i)
            expand_view_keys(context, scratch, map[i], kind, keys);
        return;
    }
    if (slot->relation) {
        TreeNode* key = make_node(context, kind, 1, 0);
        key->number(0) = stream;
        keys->push_back(key);
    }
}

// The db-key (or record version) of a view stream: those of its base
// streams, the last one's first.
TreeNode* pass1_dbkey(EngineContext* context, ParseScratch* scratch, TreeNode* node) {
    const intptr_t stream = node->number(0);
    mark_variant(scratch, stream);
    if (!slot_of(context, scratch, stream)->stream_map)
        return node;
    std::vector<TreeNode*> keys;
    expand_view_keys(context, scratch, stream_of(stream), node->kind, &keys);
    if (keys.empty()) {
        TreeNode* key = make_node(context, node->kind, 1, 0);
        key->number(0) = stream;
        key->flags |= kNodeViewDbkey;
        return key;
    }
    TreeNode* result = keys.front();
    for (size_t i = 1; i < keys.size(); ++i) {
        TreeNode* pair = make_node(context, node_concatenate, 2, 2);
        pair->node(0) = keys[i];
        pair->node(1) = result;
        result = pair;
    }
    return result;
}

// ---------------------------------------------------------------------------
// Record selections

TreeNode* CMP_pass1_rse(EngineContext* context, ParseScratch* scratch, TreeNode* selection, RelationBlock* view,
                        uint8_t view_stream);

// A relation read by a record selection; a view among them is refused
// until views are expanded.
void CMP_pass1_relation_source(EngineContext* context, ParseScratch* scratch, TreeNode* source,
                               std::vector<TreeNode*>* sources, RelationBlock* view, uint8_t view_stream) {
    auto* relation = static_cast<RelationBlock*>(source->arguments[1].object);
    CMP_note_resource(context, &scratch->resources, relation, ResourceKind::relation, relation->id);
    source->arguments[kRelationView].object = view;
    ScratchSlot* slot = slot_of(context, scratch, source->number(0));
    slot->view = view;
    slot->view_stream = view_stream;
    if (is_view(relation))
        refuse_view(relation);
    sources->push_back(source);
}

// Whether a record selection nested as a record source stays one source:
// it has clauses that only hold for its own records, or its parent joins.
bool keeps_own_selection(const TreeNode* nested, const TreeNode* parent) {
    return nested->number(kRseJoinType) != blr_inner || parent->number(kRseJoinType) != blr_inner ||
           nested->node(kRseFirst) || nested->node(kRseSkip) || nested->node(kRseSort) ||
           nested->node(kRseProject) || nested->node(kRsePlan);
}

void CMP_pass1_source(EngineContext* context, ParseScratch* scratch, const TreeNode* parent, TreeNode* source,
                      std::vector<TreeNode*>* sources, TreeNode** boolean, RelationBlock* view,
                      uint8_t view_stream) {
    if (!source)
        return;
    switch (source->kind) {
    case node_rse:
    case node_stream:
        if (keeps_own_selection(source, parent)) {
            sources->push_back(CMP_pass1(context, scratch, source, view, view_stream, false));
            return;
        }
        for (int i = 0; i < source_count(source); ++i)
            CMP_pass1_source(context, scratch, source, source->node(kRseStreams + i), sources, boolean, view,
                             view_stream);
        if (TreeNode* own = source->node(kRseBoolean))
            *boolean = make_and(context, *boolean, CMP_pass1(context, scratch, own, view, view_stream, false));
        return;
    case node_procedure: {
        walk_subnodes(context, scratch, source, view, view_stream, false);
        const BlrProcedure* procedure = procedure_of(context, scratch, source);
        CMP_post_procedure_access(context, scratch, procedure);
        CMP_note_resource(context, &scratch->resources, procedure->block, ResourceKind::procedure, procedure->id);
        sources->push_back(source);
        return;
    }
    case node_union:
    case node_aggregate:
        sources->push_back(CMP_pass1(context, scratch, source, view, view_stream, false));
        return;
    case node_relation:
        CMP_pass1_relation_source(context, scratch, source, sources, view, view_stream);
        return;
    default:
        sources->push_back(source);
        return;
    }
}

// Pops the open record selection on every way out.
class OpenSelection {
public:
    OpenSelection(ParseScratch* scratch, TreeNode* selection) : scratch_(scratch) {
        EPOOL_stack_push(selection, &scratch_->open_selections);
    }
    ~OpenSelection() { EPOOL_stack_pop(&scratch_->open_selections); }
    void replace(TreeNode* selection) { scratch_->open_selections->object = selection; }
    OpenSelection(const OpenSelection&) = delete;
    OpenSelection& operator=(const OpenSelection&) = delete;

private:
    ParseScratch* scratch_;
};

TreeNode* CMP_pass1_rse(EngineContext* context, ParseScratch* scratch, TreeNode* selection, RelationBlock* view,
                        uint8_t view_stream) {
    if (!scratch->open_selections)
        selection->flags |= kNodeVariant;
    OpenSelection open(scratch, selection);
    std::vector<TreeNode*> sources;
    TreeNode* boolean = nullptr;
    const int count = source_count(selection);
    for (int i = 0; i < count; ++i)
        CMP_pass1_source(context, scratch, selection, selection->node(kRseStreams + i), &sources, &boolean, view,
                         view_stream);
    if (static_cast<int>(sources.size()) != count) {
        TreeNode* wider = duplicate(context, selection, kRseStreams + static_cast<int>(sources.size()));
        wider->number(kRseCount) = static_cast<intptr_t>(sources.size());
        selection = wider;
        open.replace(selection);
    }
    for (size_t i = 0; i < sources.size(); ++i)
        selection->node(kRseStreams + static_cast<int>(i)) = sources[i];
    for (int clause : {kRseFirst, kRseSkip})
        if (selection->node(clause))
            selection->node(clause) = CMP_pass1(context, scratch, selection->node(clause), view, view_stream, false);
    TreeNode* own = selection->node(kRseBoolean);
    if (own)
        own = CMP_pass1(context, scratch, own, view, view_stream, false);
    selection->node(kRseBoolean) = make_and(context, boolean, own);
    for (int clause : {kRseSort, kRseProject})
        if (selection->node(clause))
            selection->node(clause) = CMP_pass1(context, scratch, selection->node(clause), view, view_stream, false);
    return selection;
}

// ---------------------------------------------------------------------------
// Copying

TreeNode* copy_field(EngineContext* context, ParseScratch* scratch, const TreeNode* node, const uint8_t* map,
                     uint16_t field_position, bool remap) {
    const intptr_t stream = node->number(0);
    intptr_t id = node->number(1);
    if ((node->flags & kNodeFieldValue) && stream == 0 && id == 0 && field_position) {
        id = field_position - 1;
    } else if (remap) {
        const FieldBlock* field = field_block(context, scratch, node);
        if (field && field->base_field && field->base_field->kind == node_field)
            id = field->base_field->number(1);
    }
    TreeNode* copy = BLRP_make_field_node(context, mapped_stream(map, stream), static_cast<int>(id));
    copy->node(2) = node->node(2);
    return copy;
}

// A record source takes the next free stream; the map records it at the
// stream it copies.  A relation's or procedure's slot carries what it
// reads and the view the map was made for.
TreeNode* copy_record_source(EngineContext* context, ParseScratch* scratch, const TreeNode* node, uint8_t* map,
                             uint16_t field_position, bool remap) {
    if (!map)
        ERRS_raise_bugcheck(kBugcheckCopyWithoutMap);
    const int stream_slot = node->kind == node_procedure ? 2 : 0;
    const intptr_t old_stream = node->number(stream_slot);
    const uint8_t stream = take_stream(scratch);
    if (old_stream >= 0 && old_stream < static_cast<intptr_t>(kStreamMapSize))
        map[old_stream] = stream;
    TreeNode* copy = duplicate(context, node, node->length);
    copy->number(stream_slot) = stream;
    switch (node->kind) {
    case node_relation: {
        copy->arguments[kRelationView].object = nullptr;
        const ScratchSlot* owner = CMP_stream_slot(context, scratch, map[0]);
        RelationBlock* view = is_view(owner->relation) ? owner->relation : owner->view;
        ScratchSlot* slot = CMP_stream_slot(context, scratch, stream);
        slot->relation = static_cast<RelationBlock*>(node->arguments[1].object);
        slot->view = view;
        slot->view_stream = map[0];
        return copy;
    }
    case node_procedure: {
        const BlrProcedure* procedure = procedure_of(context, scratch, node);
        const ScratchSlot* owner = CMP_stream_slot(context, scratch, map[0]);
        RelationBlock* view = is_view(owner->relation) ? owner->relation : owner->view;
        ScratchSlot* slot = CMP_stream_slot(context, scratch, stream);
        slot->procedure = procedure;
        slot->view = view;
        slot->view_stream = map[0];
        for (int i = 0; i < copy->count; ++i)
            copy->node(i) = CMP_copy_tree(context, scratch, node->node(i), map, field_position, remap);
        return copy;
    }
    case node_union:
        copy->node(1) = CMP_copy_tree(context, scratch, node->node(1), map, field_position, remap);
        return copy;
    default:  // node_aggregate
        for (int i = 1; i <= 3; ++i)
            copy->node(i) = CMP_copy_tree(context, scratch, node->node(i), map, field_position, remap);
        return copy;
    }
}

// Sources first, so that the clauses find their streams in the map; the
// plan names streams of the selection as it stands and is shared.
TreeNode* copy_selection(EngineContext* context, ParseScratch* scratch, const TreeNode* node, uint8_t* map,
                         uint16_t field_position, bool remap) {
    TreeNode* copy = duplicate(context, node, node->length);
    for (int i = 0; i < source_count(node); ++i)
        copy->node(kRseStreams + i) =
            CMP_copy_tree(context, scratch, node->node(kRseStreams + i), map, field_position, remap);
    for (int clause : {kRseFirst, kRseSkip, kRseBoolean, kRseSort, kRseProject})
        copy->node(clause) = CMP_copy_tree(context, scratch, node->node(clause), map, field_position, remap);
    return copy;
}

}  // namespace

TreeNode* CMP_pass1(EngineContext* context, ParseScratch* scratch, TreeNode* node, RelationBlock* view,
                    uint8_t view_stream, bool validation) {
    if (!node)
        return nullptr;
    NestingGuard nesting(scratch);
    switch (node->kind) {
    case node_assignment:
        return pass1_assignment(context, scratch, node, view, view_stream, validation);
    case node_erase:
        CMP_pass1_erase(context, scratch, node);
        break;
    case node_modify:
        node = pass1_modify(context, scratch, node);
        break;
    case node_store:
        node = pass1_store(context, scratch, node);
        break;
    case node_average:
    case node_average2:
    case node_count:
    case node_from:
    case node_maximum:
    case node_minimum:
    case node_total:
    case node_total2:
    case node_unique:
    case node_any:
    case node_ansi_any:
    case node_exists:
    case node_ansi_all:
        CMP_mark_subquery_streams(context, scratch, node->node(0), view);
        break;
    case node_dbkey:
    case node_record_version:
        return pass1_dbkey(context, scratch, node);
    case node_field:
        return pass1_field(context, scratch, node, view, view_stream, validation);
    case node_rse:
    case node_stream:
        return CMP_pass1_rse(context, scratch, node, view, view_stream);
    case node_aggregate:
        slot_of(context, scratch, node->number(0))->stream_flags |= kStreamNoDbkey;
        CMP_mark_subquery_streams(context, scratch, node->node(1), view);
        for (int i = 1; i <= 3; ++i)
            if (node->node(i))
                node->node(i) = CMP_pass1(context, scratch, node->node(i), view, view_stream, validation);
        return node;
    case node_union:
        if (node->node(1))
            node->node(1) = CMP_pass1(context, scratch, node->node(1), view, view_stream, validation);
        return node;
    case node_exec_proc:
        if (const auto* procedure =
                node->length > kExecProcProcedure
                    ? static_cast<const BlrProcedure*>(node->arguments[kExecProcProcedure].object)
                    : nullptr) {
            CMP_post_procedure_access(context, scratch, procedure);
            CMP_note_resource(context, &scratch->resources, procedure->block, ResourceKind::procedure,
                              procedure->id);
        }
        break;
    case node_validate:
        validation = true;
        break;
    default:
        break;
    }
    walk_subnodes(context, scratch, node, view, view_stream, validation);
    return node;
}

TreeNode* CMP_copy_tree(EngineContext* context, ParseScratch* scratch, TreeNode* node, uint8_t* map,
                        uint16_t field_position, bool remap) {
    if (!node)
        return nullptr;
    NestingGuard nesting(scratch);
    switch (node->kind) {
    case node_literal:
    case node_variable:
    case node_message:  // the request's own message, which parameters name
        return node;
    case node_parameter:
        return remap ? node : duplicate(context, node, node->length);
    case node_field:
        return copy_field(context, scratch, node, map, field_position, remap);
    case node_relation:
    case node_procedure:
    case node_union:
    case node_aggregate:
        return copy_record_source(context, scratch, node, map, field_position, remap);
    case node_rse:
    case node_stream:
        return copy_selection(context, scratch, node, map, field_position, remap);
    case node_dbkey:
    case node_record_version: {
        TreeNode* copy = duplicate(context, node, node->length);
        copy->number(0) = mapped_stream(map, node->number(0));
        return copy;
    }
    default: {
        // Kind, flags, count and every argument; the sub-nodes copied.
        TreeNode* copy = duplicate(context, node, node->length);
        for (int i = 0; i < node->count; ++i)
            copy->node(i) = CMP_copy_tree(context, scratch, node->node(i), map, field_position, remap);
        return copy;
    }
    }
}

uint8_t* CMP_new_stream_map(EngineContext* context, ParseScratch* scratch, uint32_t stream) {
    auto* map = static_cast<uint8_t*>(context->default_pool->allocate(kStreamMapSize, kStreamMapType));
    std::memset(map, 0, kStreamMapSize);
    map[0] = static_cast<uint8_t>(stream);
    CMP_stream_slot(context, scratch, stream)->stream_map = map;
    return map;
}

TreeNode* CMP_make_validation(EngineContext* context, ParseScratch* scratch, RelationBlock* relation,
                              uint32_t stream) {
    StreamMap local;
    uint8_t* map = expression_map(context, scratch, stream, &local, 1);
    std::vector<TreeNode*> checks;
    for (uint16_t id = 0; id < relation->field_count; ++id) {
        const FieldBlock* field = relation->fields ? relation->fields[id] : nullptr;
        if (!field)
            continue;
        for (TreeNode* expression : {field->validation, field->validation2}) {
            if (!expression)
                continue;
            TreeNode* check = make_node(context, node_validate, 2, 2);
            check->node(kValidateExpression) =
                CMP_copy_tree(context, scratch, expression, map, static_cast<uint16_t>(id + 1), false);
            check->node(kValidateField) = BLRP_make_field_node(context, static_cast<int>(stream), id);
            checks.push_back(check);
        }
    }
    return checks.empty() ? nullptr : make_list(context, checks);
}

TreeNode* CMP_make_defaults(EngineContext* context, ParseScratch* scratch, RelationBlock* relation,
                            uint32_t stream, TreeNode* statement) {
    StreamMap local;
    uint8_t* map = expression_map(context, scratch, stream, &local, 1);
    std::vector<TreeNode*> statements;
    for (uint16_t id = 0; id < relation->field_count; ++id) {
        const FieldBlock* field = relation->fields ? relation->fields[id] : nullptr;
        if (!field || !field->default_value)
            continue;
        TreeNode* assignment = make_node(context, node_assignment, kAssignmentSourceMissing + 1, 2);
        assignment->node(0) =
            CMP_copy_tree(context, scratch, field->default_value, map, static_cast<uint16_t>(id + 1), false);
        assignment->node(1) = BLRP_make_field_node(context, static_cast<int>(stream), id);
        statements.push_back(assignment);
    }
    if (statements.empty())
        return statement;
    statements.push_back(statement);
    return make_list(context, statements);
}

}  // namespace Kolvane
