// compiler_pass1.cpp: the compiler's first pass: statements that change
// records, record selections and their sources, fields and the access they
// need, db-keys, and the copying of trees onto the streams of a request.
#include "engine/requests/compiler/compiler_pass1.h"

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "common/errors/status_vector.h"
#include "engine/data/values/value_descriptor.h"
#include "engine/requests/compiler/compiled_request.h"
#include "engine/requests/compiler/trigger_lists.h"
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

// A relation read or updated must show whether it is a view: the parser
// loads a relation for a non-internal request, or when a field is named,
// which an internal request reading only db-keys does not do.
RelationBlock* loaded(EngineContext* context, const ParseScratch* scratch, RelationBlock* relation) {
    if (relation && !(relation->flags & REL_scanned) && scratch->resolver)
        scratch->resolver->load_relation(context, relation);
    return relation;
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

// Whether the stream is the source's own or one reached through the view
// the source reads (the streams of an expanded view name it as their view
// stream, level by level).
bool stream_reaches(const ParseScratch* scratch, intptr_t stream, intptr_t source_stream) {
    for (size_t level = 0; level <= kStreamMapSize; ++level) {
        if (stream == source_stream)
            return true;
        if (stream < 0 || static_cast<uint32_t>(stream) >= scratch->slot_count)
            return false;
        const ScratchSlot& slot = scratch->slots[stream];
        if (!slot.view)
            return false;
        stream = slot.view_stream;
    }
    return false;
}

// A record selection that reads the stream itself, in a nested selection,
// a union or an aggregate, or through a view it reads.
bool rse_contains_stream(const ParseScratch* scratch, const TreeNode* selection, intptr_t stream) {
    for (int i = 0; i < source_count(selection); ++i) {
        const TreeNode* source = selection->node(kRseStreams + i);
        if (!source)
            continue;
        switch (source->kind) {
        case node_relation:
            if (stream_reaches(scratch, stream, source->number(0)))
                return true;
            break;
        case node_procedure:
            if (source->number(2) == stream)
                return true;
            break;
        case node_rse:
        case node_stream:
            if (rse_contains_stream(scratch, source, stream))
                return true;
            break;
        case node_union: {
            if (source->number(0) == stream)
                return true;
            const TreeNode* members = source->node(1);
            for (int m = 0; members && m + 1 < members->count; m += 2)
                if (is_selection(members->node(m)) && rse_contains_stream(scratch, members->node(m), stream))
                    return true;
            break;
        }
        case node_aggregate:
            if (source->number(0) == stream)
                return true;
            if (is_selection(source->node(1)) && rse_contains_stream(scratch, source->node(1), stream))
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
        if (rse_contains_stream(scratch, selection, stream))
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

enum class UpdateKind { store, modify, erase };

// What an update of each kind sets and needs.
uint16_t update_flag(UpdateKind kind) {
    return kind == UpdateKind::store ? kStreamStore : kind == UpdateKind::modify ? kStreamModify : kStreamErase;
}
uint16_t update_mask(UpdateKind kind) {
    return kind == UpdateKind::store ? kAccessInsert : kind == UpdateKind::modify ? kAccessUpdate : kAccessDelete;
}
TriggerList* pre_triggers(const RelationBlock* relation, UpdateKind kind) {
    return kind == UpdateKind::store ? relation->pre_store
           : kind == UpdateKind::modify ? relation->pre_modify
                                        : relation->pre_erase;
}
TriggerList* post_triggers(const RelationBlock* relation, UpdateKind kind) {
    return kind == UpdateKind::store ? relation->post_store
           : kind == UpdateKind::modify ? relation->post_modify
                                        : relation->post_erase;
}
bool has_triggers(const RelationBlock* relation, UpdateKind kind) {
    const TriggerList* pre = pre_triggers(relation, kind);
    const TriggerList* post = post_triggers(relation, kind);
    return (pre && pre->count) || (post && post->count);
}

const char* view_name_text(const RelationBlock* relation) { return relation->name ? relation->name : ""; }

// An update through a view that this compiler cannot carry out yet is
// refused rather than run against the view's empty record.
[[noreturn]] void refuse_view_update(const RelationBlock* view, const char* what) {
    const std::string text = std::string(what) + " through view " + name_of(view);
    ERRS_post_error(qel_wish_list, {STATUS_ARG_CODE, qel_random, STATUS_ARG_STRING, STATUS_word(text.c_str())});
}

// The relation a store, modify or erase changes through the stream; a
// stream of a procedure, union or aggregate cannot be changed.
RelationBlock* updated_relation(EngineContext* context, ParseScratch* scratch, uint32_t stream) {
    RelationBlock* relation = CMP_stream_slot(context, scratch, stream)->relation;
    if (!relation)
        ERRS_post_error(qel_read_only_rel);
    return loaded(context, scratch, relation);
}

// Whether an access item of a trigger is one that updating the relation
// itself already covers: the relation's own table, or one of its columns
// under the column's or the relation's default class.
bool covered_by_relation(EngineContext* context, RelationBlock* relation, const AccessItem* item) {
    if (relation->flags & REL_system)
        return false;
    const auto same = [](const char* a, const char* b) { return a && b && std::strcmp(a, b) == 0; };
    if (same(item->object_kind, kObjectTable))
        return same(item->object_name, relation->name);
    if (!same(item->object_kind, kObjectColumn) || !item->object_name)
        return false;
    if (same(item->security_class, relation->default_class))
        return true;
    return META_find_field_id(context, relation, item->object_name,
                              item->security_class ? item->security_class : std::string_view{}) >= 0;
}

// What the relation's triggers of one list need, noted in the names of the
// triggers and of the view through which the relation is updated.  An
// internal request notes no access, so its triggers are left uncompiled.
void CMP_post_trigger_access(EngineContext* context, ParseScratch* scratch, RelationBlock* relation,
                             TriggerList* list, RelationBlock* view) {
    if (!list || (scratch->flags & (kScratchInternal | kScratchIgnoreAccess)))
        return;
    for (uint32_t i = 0; i < list->count; ++i) {
        // A trigger that changes its own relation meets itself while it is
        // being compiled: its access is noted by that compile.
        if (list->entries[i].compiling && !list->entries[i].request)
            continue;
        const KEX_REQ* trigger = META_trigger_request(context, &list->entries[i]);
        for (const AccessItem* item = trigger ? trigger->access : nullptr; item; item = item->next) {
            const bool named = item->view || item->procedure_name;
            if (!item->trigger_name && !named) {
                if (covered_by_relation(context, relation, item))
                    continue;
                CMP_note_access(context, scratch, item->security_class, view, trigger->owner_trigger_name, nullptr,
                                item->mask, item->object_kind, item->object_name);
                continue;
            }
            if (item->trigger_name && covered_by_relation(context, relation, item))
                continue;
            CMP_note_access(context, scratch, item->security_class, item->view, item->trigger_name,
                            item->procedure_name, item->mask, item->object_kind, item->object_name);
        }
    }
}

// Whether a view's record selection maps each of its rows onto one row of
// one table: a single relation, no sort, no projection, no first or skip.
// A boolean is allowed: rows written through the view may fall outside
// it, which is what a check option's triggers refuse.
const TreeNode* updatable_base(const RelationBlock* view) {
    const TreeNode* definition = view->view_rse;
    if (!is_selection(definition) || source_count(definition) != 1)
        return nullptr;
    for (int clause : {kRseFirst, kRseSkip, kRseSort, kRseProject})
        if (definition->node(clause))
            return nullptr;
    const TreeNode* source = definition->node(kRseStreams);
    return source && source->kind == node_relation ? source : nullptr;
}

// The target of an update: notes the table access the operation needs and
// records the parent view on both streams.  -> the base node_relation (of
// the view's definition) the update is carried to when the relation is a
// view over one table; none for a table, or for a view that its triggers
// update.  A view that is neither is `read_only_view`.
TreeNode* CMP_pass1_update_view(EngineContext* context, ParseScratch* scratch, RelationBlock* relation,
                                uint32_t old_stream, uint32_t new_stream, RelationBlock* parent_view,
                                uint16_t mask, bool triggers) {
    const uint16_t required = parent_view ? static_cast<uint16_t>(mask | kAccessRead) : mask;
    note_table(context, scratch, relation, parent_view, required);
    CMP_stream_slot(context, scratch, old_stream)->view = parent_view;
    CMP_stream_slot(context, scratch, new_stream)->view = parent_view;
    if (!is_view(relation))
        return nullptr;
    CMP_stream_slot(context, scratch, new_stream)->stream_flags |= kStreamViewUpdate;
    if (const TreeNode* base = updatable_base(relation))
        return const_cast<TreeNode*>(base);
    if (!triggers)
        ERRS_post_error(qel_read_only_view, {STATUS_ARG_STRING, STATUS_word(view_name_text(relation))});
    return nullptr;
}

// The first steps of every level of an update: the operation's flag on the
// target stream, the access of the relation's triggers, and the view check.
TreeNode* update_level(EngineContext* context, ParseScratch* scratch, UpdateKind kind, RelationBlock* relation,
                       uint32_t old_stream, uint32_t new_stream, RelationBlock* parent_view) {
    CMP_stream_slot(context, scratch, new_stream)->stream_flags |= update_flag(kind);
    CMP_post_trigger_access(context, scratch, relation, pre_triggers(relation, kind), parent_view);
    CMP_post_trigger_access(context, scratch, relation, post_triggers(relation, kind), parent_view);
    // A stored or changed row must find the rows its foreign keys name.
    if (kind != UpdateKind::erase && !is_view(relation))
        CMP_note_references_access(context, scratch, parent_view, relation);
    return CMP_pass1_update_view(context, scratch, relation, old_stream, new_stream, parent_view,
                                 update_mask(kind), has_triggers(relation, kind));
}

// The base field a view field is written to, on the stream the map gives
// its context; null for a field with no base field.
TreeNode* base_field_node(EngineContext* context, const FieldBlock* field, const uint8_t* map) {
    const TreeNode* base = field ? field->base_field : nullptr;
    if (!base || base->kind != node_field)
        return nullptr;
    return BLRP_make_field_node(context, mapped_stream(map, base->number(0)), static_cast<int>(base->number(1)));
}

// Puts a statement written against a view stream onto the view's base
// stream: each field of the view stream becomes its base field (through the
// view's map), a computed one its expression.  A field the view does not
// have is `no_field_access`.
TreeNode* retarget(EngineContext* context, ParseScratch* scratch, TreeNode* node, uint32_t stream,
                   RelationBlock* view, uint8_t* map) {
    if (!node)
        return nullptr;
    NestingGuard nesting(scratch);
    if (node->kind == node_field && stream_of(node->number(0)) == stream) {
        const intptr_t id = node->number(1);
        const FieldBlock* field =
            id >= 0 && id <= UINT16_MAX ? META_field_of_relation(view, static_cast<uint16_t>(id)) : nullptr;
        if (TreeNode* base = base_field_node(context, field, map))
            return base;
        if (field && field->computed)
            return CMP_copy_tree(context, scratch, field->computed, map, 0, false);
        const std::string relation_name = name_of(view);
        ERRS_post_error(qel_no_field_access,
                        {STATUS_ARG_STRING, STATUS_word(field && field->name ? field->name : ""), STATUS_ARG_STRING,
                         STATUS_word(relation_name.c_str())});
    }
    if (is_selection(node)) {
        for (int clause : {kRseFirst, kRseSkip, kRseBoolean, kRseSort, kRseProject})
            node->node(clause) = retarget(context, scratch, node->node(clause), stream, view, map);
        for (int i = 0; i < source_count(node); ++i)
            node->node(kRseStreams + i) = retarget(context, scratch, node->node(kRseStreams + i), stream, view, map);
        return node;
    }
    for (int i = 0; i < node->count; ++i)
        node->node(i) = retarget(context, scratch, node->node(i), stream, view, map);
    return node;
}

// The assignments that carry the record of a view stream to its base
// stream: every field of the view with a base field that the view's
// record format holds.
TreeNode* CMP_view_assignments(EngineContext* context, ParseScratch* scratch, RelationBlock* view, uint32_t stream,
                               const uint8_t* map) {
    const RecordFormat* format = CMP_stream_format(context, scratch, stream);
    std::vector<TreeNode*> assignments;
    for (uint16_t id = 0; id < view->field_count; ++id) {
        const FieldBlock* field = view->fields ? view->fields[id] : nullptr;
        if (!field || field->computed || !format || id >= format->count || !format->fields[id].dtype)
            continue;
        TreeNode* target = base_field_node(context, field, map);
        if (!target)
            continue;
        TreeNode* assignment = make_node(context, node_assignment, kAssignmentSourceMissing + 1, 2);
        assignment->node(0) = BLRP_make_field_node(context, static_cast<int>(stream), id);
        assignment->node(1) = target;
        assignments.push_back(assignment);
    }
    return make_list(context, assignments);
}

// Walks the statements of an update node already resolved, leaving its
// carried sub-statement (walked on its own level) alone.
void walk_update_statements(EngineContext* context, ParseScratch* scratch, TreeNode* node, int sub_slot,
                            RelationBlock* view, uint8_t view_stream, bool validation) {
    for (int i = 0; i < node->count; ++i)
        if (i != sub_slot && node->node(i))
            node->node(i) = CMP_pass1(context, scratch, node->node(i), view, view_stream, validation);
}

// A store, carried through every level of views down to the relation that
// receives the record.  A view over one table without store triggers hands
// the store itself down (its statement put onto the base stream); one with
// triggers keeps the store, which fills the view's record for them, and
// gets a store of the base table as its sub-statement.
TreeNode* pass1_store(EngineContext* context, ParseScratch* scratch, TreeNode* node, RelationBlock* view,
                      uint8_t view_stream, bool validation) {
    std::vector<TreeNode*> levels{node};
    TreeNode* level = node;
    RelationBlock* relation = nullptr;
    uint32_t stream = 0;
    if (!node->node(kStoreSubStore)) {
        const TreeNode* first = node->node(kStoreRelation);
        RelationBlock* parent_view =
            first && first->kind == node_relation ? CMP_stream_slot(context, scratch, stream_of(first->number(0)))->view
                                                  : nullptr;
        for (;;) {
            const TreeNode* target = level->node(kStoreRelation);
            if (!target || target->kind != node_relation)
                ERRS_post_error(qel_read_only_rel);
            stream = stream_of(target->number(0));
            relation = loaded(context, scratch, static_cast<RelationBlock*>(target->arguments[1].object));
            CMP_note_resource(context, &scratch->resources, relation, ResourceKind::relation, relation->id);
            TreeNode* base =
                update_level(context, scratch, UpdateKind::store, relation, stream, stream, parent_view);
            if (!base)
                break;
            uint8_t* map = CMP_new_stream_map(context, scratch, stream);
            TreeNode* base_source = CMP_copy_tree(context, scratch, base, map, 0, false);
            if (has_triggers(relation, UpdateKind::store)) {
                TreeNode* sub = make_node(context, node_store, kStoreRelation + 1, kStoreSubStore);
                sub->node(kStoreStatement) = CMP_view_assignments(context, scratch, relation, stream, map);
                sub->node(kStoreRelation) = base_source;
                level->node(kStoreSubStore) = sub;
                if (level->count < kStoreSubStore + 1)
                    level->count = kStoreSubStore + 1;
                level = sub;
                levels.push_back(sub);
            } else {
                CMP_stream_slot(context, scratch, stream)->stream_flags &= ~kStreamViewUpdate;
                level->node(kStoreStatement) =
                    retarget(context, scratch, level->node(kStoreStatement), stream, relation, map);
                level->node(kStoreRelation) = base_source;
            }
            parent_view = relation;
        }
        // The relation that receives the record checks it and gives the
        // defaults; a view whose triggers took the store over has neither.
        if (!is_view(relation)) {
            level->node(kStoreValidation) = CMP_make_validation(context, scratch, relation, stream);
            if (level->count < kStoreValidation + 1)
                level->count = kStoreValidation + 1;
            level->node(kStoreStatement) =
                CMP_make_defaults(context, scratch, relation, stream, level->node(kStoreStatement));
        }
    }
    for (TreeNode* each : levels)
        walk_update_statements(context, scratch, each, kStoreSubStore, view, view_stream, validation);
    return node;
}

// The base stream a view's record was read from: the map its expansion
// made for the stream.  A view stream not read through its expansion (a
// trigger's OLD or NEW) cannot be carried down.
uint32_t expanded_base_stream(EngineContext* context, ParseScratch* scratch, uint32_t stream, const TreeNode* base,
                              RelationBlock* view, const char* what) {
    const uint8_t* map = CMP_stream_slot(context, scratch, stream)->stream_map;
    const intptr_t context_stream = base->number(0);
    if (!map || context_stream <= 0 || context_stream >= static_cast<intptr_t>(kStreamMapSize) ||
        !map[context_stream])
        refuse_view_update(view, what);
    return map[context_stream];
}

// The assignments that build a view's record on the target stream from
// the view's fields on the source stream (read, through the source's
// expansion, from its base streams).
TreeNode* view_record_assignments(EngineContext* context, ParseScratch* scratch, RelationBlock* view,
                                  uint32_t source, uint32_t target) {
    const RecordFormat* format = CMP_stream_format(context, scratch, target);
    std::vector<TreeNode*> assignments;
    for (uint16_t id = 0; id < view->field_count; ++id) {
        const FieldBlock* field = view->fields ? view->fields[id] : nullptr;
        if (!field || !format || id >= format->count || !format->fields[id].dtype)
            continue;
        TreeNode* assignment = make_node(context, node_assignment, kAssignmentSourceMissing + 1, 2);
        assignment->node(0) = BLRP_make_field_node(context, static_cast<int>(source), id);
        assignment->node(1) = BLRP_make_field_node(context, static_cast<int>(target), id);
        assignments.push_back(assignment);
    }
    return make_list(context, assignments);
}

// A view stream whose record a change of the view reads must come from
// the view's expansion in the loop that found it.
void require_expanded(EngineContext* context, ParseScratch* scratch, uint32_t stream, RelationBlock* view,
                      const char* what) {
    if (!CMP_stream_slot(context, scratch, stream)->stream_map)
        refuse_view_update(view, what);
}

// A modify, carried through every level of views over one table down to
// the table.  Without modify triggers of the view the modify itself moves:
// its old stream becomes the base stream the record was read from, its new
// stream a new stream of the base table, and its statement is put onto
// that stream.  With them the view's modify stays, builds the view's
// records first, and carries the base table's modify (fed from the view's
// new record) as its sub-statement.  The table that receives the record
// adds its validations.
TreeNode* pass1_modify(EngineContext* context, ParseScratch* scratch, TreeNode* node, RelationBlock* view,
                       uint8_t view_stream, bool validation) {
    std::vector<TreeNode*> levels{node};
    if (!node->node(kModifySubModify)) {
        TreeNode* level = node;
        uint32_t old_stream = stream_of(node->number(kModifyOldStream));
        uint32_t new_stream = stream_of(node->number(kModifyNewStream));
        RelationBlock* parent_view = CMP_stream_slot(context, scratch, new_stream)->view;
        RelationBlock* relation = nullptr;
        for (;;) {
            relation = updated_relation(context, scratch, new_stream);
            TreeNode* base =
                update_level(context, scratch, UpdateKind::modify, relation, old_stream, new_stream, parent_view);
            const bool triggers = is_view(relation) && has_triggers(relation, UpdateKind::modify);
            if (triggers) {
                require_expanded(context, scratch, old_stream, relation, "modify");
                level->node(kModifyViewAssignments) =
                    view_record_assignments(context, scratch, relation, old_stream, new_stream);
                if (level->count < kModifyViewAssignments + 1)
                    level->count = kModifyViewAssignments + 1;
            }
            if (!base)
                break;
            const uint32_t base_old = expanded_base_stream(context, scratch, old_stream, base, relation, "modify");
            uint8_t* map = CMP_new_stream_map(context, scratch, new_stream);
            const TreeNode* base_source = CMP_copy_tree(context, scratch, base, map, 0, false);
            const uint32_t base_new = stream_of(base_source->number(0));
            if (triggers) {
                TreeNode* sub = make_node(context, node_modify, kModifyNewStream + 1, kModifyStatement + 1);
                sub->node(kModifyStatement) = CMP_view_assignments(context, scratch, relation, new_stream, map);
                sub->number(kModifyOldStream) = base_old;
                sub->number(kModifyNewStream) = base_new;
                level->node(kModifySubModify) = sub;
                level = sub;
                levels.push_back(sub);
            } else {
                CMP_stream_slot(context, scratch, new_stream)->stream_flags &= ~kStreamViewUpdate;
                level->node(kModifyStatement) =
                    retarget(context, scratch, level->node(kModifyStatement), new_stream, relation, map);
                level->number(kModifyOldStream) = base_old;
                level->number(kModifyNewStream) = base_new;
            }
            old_stream = base_old;
            new_stream = base_new;
            parent_view = relation;
        }
        if (!is_view(relation)) {
            level->node(kModifyValidation) = CMP_make_validation(context, scratch, relation, new_stream);
            if (level->count < kModifyValidation + 1)
                level->count = kModifyValidation + 1;
        }
    }
    for (TreeNode* each : levels)
        walk_update_statements(context, scratch, each, kModifySubModify, view, view_stream, validation);
    return node;
}

// An erase, carried through every level of views over one table down to
// the base stream the record was read from.  A view with erase triggers
// keeps its erase on a new stream of the view, whose record is built from
// the base streams first for the triggers, and carries the base table's
// erase as its sub-statement.
TreeNode* pass1_erase(EngineContext* context, ParseScratch* scratch, TreeNode* node, RelationBlock* view,
                      uint8_t view_stream, bool validation) {
    std::vector<TreeNode*> levels{node};
    if (!node->node(kEraseSubErase)) {
        TreeNode* level = node;
        uint32_t stream = stream_of(node->number(kEraseStream));
        RelationBlock* parent_view = CMP_stream_slot(context, scratch, stream)->view;
        for (;;) {
            RelationBlock* relation = updated_relation(context, scratch, stream);
            TreeNode* base =
                update_level(context, scratch, UpdateKind::erase, relation, stream, stream, parent_view);
            const bool triggers = is_view(relation) && has_triggers(relation, UpdateKind::erase);
            uint32_t target = stream;
            if (triggers) {
                require_expanded(context, scratch, stream, relation, "erase");
                target = take_stream(scratch);
                ScratchSlot* slot = CMP_stream_slot(context, scratch, target);
                slot->relation = relation;
                slot->view = parent_view;
                slot->stream_flags |= kStreamErase | kStreamViewUpdate;
                // The stream read stays the view's expansion, which the
                // assignments read.
                CMP_stream_slot(context, scratch, stream)->stream_flags &=
                    static_cast<uint16_t>(~(kStreamErase | kStreamViewUpdate));
                level->node(kEraseViewAssignments) =
                    view_record_assignments(context, scratch, relation, stream, target);
                level->number(kEraseStream) = target;
                if (level->count < kEraseSubErase + 1)
                    level->count = kEraseSubErase + 1;
            }
            if (!base)
                break;
            CMP_stream_slot(context, scratch, stream)->stream_flags &= ~kStreamViewUpdate;
            const uint32_t base_stream = expanded_base_stream(context, scratch, stream, base, relation, "erase");
            if (triggers) {
                TreeNode* sub = make_node(context, node_erase, kEraseStream + 1, 0);
                sub->number(kEraseStream) = base_stream;
                level->node(kEraseSubErase) = sub;
                level = sub;
                levels.push_back(sub);
            } else {
                level->number(kEraseStream) = base_stream;
            }
            stream = base_stream;
            parent_view = relation;
        }
    }
    for (TreeNode* each : levels)
        walk_update_statements(context, scratch, each, kEraseSubErase, view, view_stream, validation);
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
    const bool trigger_context = (flags & kStreamTriggerContext) || (slot->flags & kSlotTriggerContext);
    if ((trigger_context || (flags & kStreamViewUpdate)) && !field->computed)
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

void CMP_pass1_source(EngineContext* context, ParseScratch* scratch, const TreeNode* parent, TreeNode* source,
                      std::vector<TreeNode*>* sources, TreeNode** boolean, RelationBlock* view,
                      uint8_t view_stream);

// Whether a view's definition is read as one record source of its own: it
// has clauses that only hold over its own records, or its reader joins.
bool view_kept_whole(const TreeNode* definition, const TreeNode* parent) {
    return parent->number(kRseJoinType) != blr_inner || definition->node(kRseProject) ||
           definition->node(kRseFirst) || definition->node(kRseSkip) || definition->node(kRseSort);
}

// A relation read by a record selection.  A view is expanded in its place:
// its stream gets a map, and the view's definition is copied onto new
// streams through it, either as one record source or with its sources
// taken into the reader and its boolean added to the reader's.
void CMP_pass1_relation_source(EngineContext* context, ParseScratch* scratch, const TreeNode* parent,
                               TreeNode* source, std::vector<TreeNode*>* sources, TreeNode** boolean,
                               RelationBlock* view, uint8_t view_stream) {
    RelationBlock* relation = loaded(context, scratch, static_cast<RelationBlock*>(source->arguments[1].object));
    CMP_note_resource(context, &scratch->resources, relation, ResourceKind::relation, relation->id);
    source->arguments[kRelationView].object = view;
    const uint32_t stream = stream_of(source->number(0));
    ScratchSlot* slot = CMP_stream_slot(context, scratch, stream);
    slot->view = view;
    slot->view_stream = view_stream;
    if (!is_view(relation)) {
        sources->push_back(source);
        return;
    }
    const TreeNode* definition = relation->view_rse;
    uint8_t* map = CMP_new_stream_map(context, scratch, stream);
    const auto own_stream = static_cast<uint8_t>(stream);
    if (view_kept_whole(definition, parent)) {
        TreeNode* copy = CMP_copy_tree(context, scratch, const_cast<TreeNode*>(definition), map, 0, false);
        sources->push_back(CMP_pass1(context, scratch, copy, relation, own_stream, false));
        return;
    }
    // Every source is copied before the boolean, which reads their streams.
    std::vector<TreeNode*> copies;
    for (int i = 0; i < source_count(definition); ++i)
        copies.push_back(CMP_copy_tree(context, scratch, definition->node(kRseStreams + i), map, 0, false));
    TreeNode* own = CMP_copy_tree(context, scratch, definition->node(kRseBoolean), map, 0, false);
    for (TreeNode* copy : copies)
        CMP_pass1_source(context, scratch, parent, copy, sources, boolean, relation, own_stream);
    if (own)
        *boolean = make_and(context, *boolean, CMP_pass1(context, scratch, own, relation, own_stream, false));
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
        CMP_pass1_relation_source(context, scratch, parent, source, sources, boolean, view, view_stream);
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
        return pass1_erase(context, scratch, node, view, view_stream, validation);
    case node_modify:
        return pass1_modify(context, scratch, node, view, view_stream, validation);
    case node_store:
        return pass1_store(context, scratch, node, view, view_stream, validation);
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
