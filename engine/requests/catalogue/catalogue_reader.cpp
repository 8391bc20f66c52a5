// catalogue_reader.cpp: relations, fields, formats and triggers read from
// the system catalogue through the numbered internal requests, and a
// trigger's request compiled from its BLR on first use.
#include "engine/requests/catalogue/catalogue_reader.h"

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "common/errors/exceptions.h"
#include "common/memory/scope_guard.h"
#include "engine/requests/blr/blr_parser.h"
#include "engine/requests/catalogue/internal_requests.h"
#include "engine/requests/catalogue/procedure_cache.h"
#include "engine/requests/compiler/request_build.h"
#include "engine/requests/compiler/system_triggers.h"
#include "engine/requests/compiler/trigger_lists.h"
#include "engine/requests/executor/executor.h"
#include "engine/requests/external/external_calls.h"
#include "engine/requests/external/external_tables.h"
#include "engine/requests/metadata/metadata_cache.h"
#include "engine/requests/metadata/system_relations.h"
#include "engine/shared/base/engine_errors.h"
#include "engine/shared/base/engine_pool.h"

namespace Kolvane {

namespace {

// Answers the engine's questions about relations, triggers, procedures, generators, exceptions and
// external functions from the system catalogue. META_install_catalogue_requests registers the
// objects and functions here with the metadata cache, parser and executor, which then call back
// in. Loading a relation reads its row, opens or closes its external file, parses a view's
// definition, and walks its runtime items, which fill the fields and bind the triggers. New
// trigger lists replace the old ones after all of that has succeeded. A bound trigger holds just
// BLR until compile_trigger builds its request on first use.
constexpr int kHighestTriggerType = 127;

// Whether the catalogue requests are installed (the executor's raise asks
// for exception messages only then).
std::atomic<bool> g_installed{false};
constexpr uint16_t kLogFacility = 15;
constexpr int kLogTriggerAccessFlag = 304;

// The list numbers 1 to 6 in the relation block.
TriggerList* RelationBlock::* const kTriggerLists[kTriggerListCount] = {
    &RelationBlock::pre_store,  &RelationBlock::post_store, &RelationBlock::pre_modify,
    &RelationBlock::post_modify, &RelationBlock::pre_erase, &RelationBlock::post_erase,
};

// The copy is zero-terminated and lives in the database's permanent pool, so relation and field
// blocks can keep it after the query row or segment it came from is gone.
const char* pooled_copy(EngineContext* context, std::string_view text) {
    auto* copy = static_cast<char*>(context->database->permanent_pool->allocate(text.size() + 1, 0));
    std::memcpy(copy, text.data(), text.size());
    copy[text.size()] = '\0';
    return copy;
}

// Appends the object's name to the error in the thread's status vector and
// throws it again.
[[noreturn]] void rethrow_naming(std::string_view kind, std::string_view name) {
    // Gives text such as view "V1". Call it from a catch handler, while the status vector still
    // holds the error being extended.
    const std::string text = std::string(kind) + " \"" + std::string(name) + "\"";
    // The status vector holds a bare pointer, and the local string dies with the throw, so the
    // text is saved first.
    STATUS_append(ERRS_status_vector(), qel_random, {STATUS_ARG_STRING, STATUS_word(ERRS_save_string(text.c_str(), text.size()))});
    ERRS_rethrow();
}

// No parse record is passed in or asked for, so field references bind to the relation itself.
// Expressions of a view's columns go through ViewParse::computed when they need the view's
// streams.
TreeNode* parse_expression(EngineContext* context, RelationBlock* relation, const std::vector<uint8_t>& blr,
                           uint16_t flags) {
    return BLRP_parse_bound(context, relation, blr.data(), blr.size(), nullptr, nullptr, false, flags,
                            META_name_resolver());
}

// A relation without a name yet gives an empty view. The result points into the block and lasts as
// long as its name does.
std::string_view relation_name(const RelationBlock* relation) {
    return relation->name ? std::string_view(relation->name, relation->name_length) : std::string_view();
}

// The parse of a view's definition: context 0 is the view, each of its
// contexts a stream of this parse.  Its base fields and computed columns
// are bound to the same streams; it is released at the end of the load.
class ViewParse {
public:
    // Starts without a parse record, which is how active() tells a plain relation from a view.
    // Copying is disabled because two owners would release the same record twice.
    ViewParse() = default;
    ViewParse(const ViewParse&) = delete;
    ViewParse& operator=(const ViewParse&) = delete;
    ~ViewParse() {
        if (scratch_) {
            // The slots go first, since the pointer to them is in the record released next.
            BlockPool::release(scratch_->slots);
            BlockPool::release(scratch_);
        }
    }

    // Parses the view BLR into the relation's record selection.
    void parse(EngineContext* context, RelationBlock* relation, const std::vector<uint8_t>& blr) {
        // Passing the address of scratch_ makes the parser hand its record back; base_field and
        // computed depend on the streams in it, so parse must run before them.
        relation->view_rse = BLRP_parse_bound(context, relation, blr.data(), blr.size(), nullptr, &scratch_, false, 0,
                                              META_name_resolver());
    }
    bool active() const { return scratch_ != nullptr; }

    // A field node of the named field of the view context, on its stream.
    TreeNode* base_field(EngineContext* context, int view_context, std::string_view name) {
        // Context 0 is the view itself and -1 means that no context item came, so both are
        // refused. The range test has to precede the slot access, or a bad number would read
        // beyond the slots.
        if (view_context <= 0 || static_cast<uint32_t>(view_context) >= scratch_->slot_count ||
            !(scratch_->slots[view_context].flags & kSlotInUse))
            ERRS_post_error(qel_ctxnotdef);
        // Two lookups are needed: the slot at the context number gives a stream, and the slot at
        // that stream gives the relation. The numbers need not be equal: context 1 may be on
        // stream 2, and then the relation is in slot 2.
        const int stream = scratch_->slots[view_context].stream;
        RelationBlock* base = BLRP_scratch_slot(context, scratch_, static_cast<uint32_t>(stream))->relation;
        // A stream that has no relation has no catalogue fields to look up.
        if (!base)
            ERRS_post_error(qel_ctxnotdef);
        // The base's fields must be in place before the name is looked up. A base that is itself a
        // view is loaded in turn.
        META_load_relation(context, base);
        const int id = META_find_field_id(context, base, name);
        if (id < 0) {
            const std::string_view base_name = relation_name(base);
            ERRS_post_error(qel_fldnotdef, {STATUS_ARG_STRING, STATUS_word(ERRS_save_string(name.data(), name.size())),
                                            STATUS_ARG_STRING,
                                            STATUS_word(ERRS_save_string(base_name.data(), base_name.size()))});
        }
        return BLRP_make_field_node(context, stream, id);
    }

    // A computed column of the view, its fields on the view's streams.
    TreeNode* computed(EngineContext* context, RelationBlock* relation, const std::vector<uint8_t>& blr) {
        // The existing record goes back in, so context numbers in the column's BLR mean the same
        // streams as in the view's definition. A fresh parse would not know them.
        return BLRP_parse_bound(context, relation, blr.data(), blr.size(), nullptr, &scratch_, false, 0,
                                META_name_resolver());
    }

private:
    ParseScratch* scratch_ = nullptr;
};

// RDB$VIEW_RELATIONS of the view, in context order, into its context list.
void read_view_contexts(EngineContext* context, RelationBlock* relation) {
    InternalQuery query(context, InternalRequest::view_contexts);
    query.set_text(0, relation_name(relation));
    // tail points at the link to fill next: first the list head, then the last entry's next. Rows
    // are thus appended in the order read, without a special case for the first, and clearing the
    // head drops the list of an earlier load.
    ViewContext** tail = &relation->view_contexts;
    *tail = nullptr;
    while (query.next()) {
        auto* entry = new (context->database->permanent_pool->allocate(sizeof(ViewContext), 0)) ViewContext();
        entry->context_name = META_counted_copy(context, query.text(0));
        entry->relation_name = META_counted_copy(context, query.text(1));
        entry->context = static_cast<uint16_t>(query.number(2));
        *tail = entry;
        tail = &entry->next;
    }
}

// Reads the RDB$RUNTIME items into the relation's fields and the new
// trigger lists.
void read_runtime(EngineContext* context, RelationBlock* relation, const BlobId& runtime, ViewParse& view,
                  TriggerList* lists[kTriggerListCount]) {
    // The items form a flat sequence in which order matters. A field_id item opens a field,
    // field_name picks or makes its block, and later items apply to that block until the next
    // field_id. Items that need a field are ignored while there is none.
    FieldBlock* field = nullptr;
    int field_id = -1;
    int view_context = -1;
    for (const std::vector<uint8_t>& segment : META_read_blob_segments(context, runtime)) {
        // The first byte names the item, so an empty segment has nothing to say and must not be
        // indexed.
        if (segment.empty())
            continue;
        const auto item = static_cast<RuntimeItem>(segment[0]);
        const std::vector<uint8_t> data(segment.begin() + 1, segment.end());
        // A view into data, which dies with this pass of the loop, so names that must last are
        // copied by the calls they go to.
        const std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
        switch (item) {
        case RuntimeItem::field_id:
            // A new id closes the field before it: if no class of its own was read, it takes the
            // relation's default class.
            if (field && !field->security_class)
                field->security_class = relation->default_class;
            // The id is two bytes, low byte first: bytes 3 and 1 give 3 | 256 = 259. A shorter
            // item gives -1, and the field name after it is then ignored.
            field_id = data.size() >= 2 ? data[0] | (data[1] << 8) : -1;
            // Field and context are reset so that nothing of the previous field leaks into this
            // one before its name has been read.
            field = nullptr;
            view_context = -1;
            break;
        case RuntimeItem::field_name: {
            if (field_id < 0)
                break;
            // On a repeated load, a block with the same id and name is kept and updated in place,
            // so pointers to it stay good. A different name under the id means another field,
            // which gets a new block.
            FieldBlock* existing = META_field_of_relation(relation, static_cast<uint16_t>(field_id));
            const std::string_view name = text.substr(0, META_name_length(text));
            if (existing && std::string_view(existing->name, existing->name_length) == name)
                field = existing;
            else
                field = META_make_field(context, relation, static_cast<uint16_t>(field_id), name);
            break;
        }
        case RuntimeItem::view_context:
            // Must precede the base_field item of the same field, since the context is forgotten
            // at the next field_id.
            view_context = data.size() >= 2 ? data[0] | (data[1] << 8) : -1;
            break;
        case RuntimeItem::base_field:
            if (field && view.active())
                field->base_field = view.base_field(context, view_context, text.substr(0, META_name_length(text)));
            break;
        case RuntimeItem::computed:
            // In a view the column's fields lie on the streams of the view's parse; in a table
            // they are fields of the relation itself.
            if (field)
                field->computed = view.active() ? view.computed(context, relation, data)
                                                : parse_expression(context, relation, data, 0);
            break;
        case RuntimeItem::missing_value:
            if (field)
                field->missing_value = parse_expression(context, relation, data, 0);
            break;
        case RuntimeItem::default_value:
            if (field)
                field->default_value = parse_expression(context, relation, data, 0);
            break;
        case RuntimeItem::validation:
            if (field)
                field->validation = parse_expression(context, relation, data, kScratchTolerateFields);
            break;
        case RuntimeItem::not_null:
            if (field)
                field->validation2 = parse_expression(context, relation, data, kScratchTolerateFields);
            break;
        case RuntimeItem::security_class:
            if (field)
                field->security_class = pooled_copy(context, text.substr(0, META_name_length(text)));
            break;
        case RuntimeItem::trigger_name:
            // Triggers go into the caller's new lists, not into the relation, so a failure later
            // in the load leaves the current triggers in force.
            META_bind_trigger(context, relation, text.substr(0, META_name_length(text)), lists);
            break;
        case RuntimeItem::array_description:
            if (field) {
                void* memory = context->database->permanent_pool->allocate(sizeof(ArrayDescription), 0);
                field->array = new (memory) ArrayDescription(ARRAY_decode_description(data.data(), data.size()));
            }
            break;
        default:
            break;
        }
    }
    // No field_id item follows the last field, so the default class is given to it here.
    if (field && !field->security_class)
        field->security_class = relation->default_class;
}

// Has no state of its own, so one shared instance serves all callers. Its lookups read their query
// to the end: if several rows match, the last one counts, and if none does, the result is false
// and the output arguments are untouched.
class CatalogueRequests : public CatalogueReader {
public:
    bool relation_id_by_name(EngineContext* context, std::string_view name, uint16_t* id) const override {
        InternalQuery query(context, InternalRequest::relation_by_name);
        query.set_text(0, name);
        bool found = false;
        while (query.next()) {
            *id = static_cast<uint16_t>(query.number(0));
            found = true;
        }
        return found;
    }

    bool relation_name_by_id(EngineContext* context, uint16_t id, std::string* name) const override {
        InternalQuery query(context, InternalRequest::relation_by_id);
        query.set_number(0, id);
        bool found = false;
        while (query.next()) {
            *name = query.text(0);
            found = true;
        }
        return found;
    }

    // Rereads everything the catalogue says about relation->id. Fields and names are changed in
    // place as they are read, but the trigger lists are exchanged at the very end.
    void load_relation(EngineContext* context, RelationBlock* relation) const override {
        TriggerList* lists[kTriggerListCount] = {};
        // Frees the new lists on any way out before dismiss: an exception from the file, view or
        // runtime reads, and also the early return for a relation still loading system triggers.
        auto free_new = make_scope_guard([&] {
            for (TriggerList*& list : lists)
                META_free_triggers(context, &list);
        });
        BlobId runtime;
        BlobId view_blr;
        std::string external_file;
        {
            // The query is confined to this block so that it has ended before the view is parsed,
            // because that may load further relations through the same request. What is needed
            // later is copied to locals.
            InternalQuery query(context, InternalRequest::load_relation);
            query.set_number(0, relation->id);
            while (query.next()) {
                // A null column leaves the class from an earlier load as it is.
                if (!query.null(0))
                    relation->default_class = pooled_copy(context, query.text(0));
                runtime = query.blob(1);
                view_blr = query.blob(4);
                // Owner and name are filled in just when missing, so a reload keeps the existing
                // pointers, which others may hold.
                if (!query.null(5) && !relation->owner_name)
                    relation->owner_name = pooled_copy(context, query.text(5));
                if (!relation->name && !query.null(6))
                    META_name_relation(context, relation, query.text(6));
                if (!query.null(7))
                    relation->security_class = pooled_copy(context, query.text(7));
                // Only bit 0 of the column matters here. The flag is set but not cleared when a
                // later load finds the bit off.
                if (query.number(8) & 1)
                    relation->flags |= REL_flag_bit0;
                relation->current_format_number = static_cast<uint16_t>(query.number(10));
                external_file = query.text(3);
            }
        }
        // A file the access rule refuses fails the load, so no request
        // over the relation compiles.
        if (external_file.empty())
            EXTF_close_file(relation);
        else
            EXTF_open_file(context, relation, external_file);
        // Declared for both branches: for a table it stays inactive, which makes read_runtime
        // parse computed fields against the relation.
        ViewParse view;
        if (view_blr.null()) {
            read_runtime(context, relation, runtime, view, lists);
        } else {
            // A view that cannot be read fails its load with its name; the
            // relation stays unloaded and nothing else is touched.
            relation->view_rse = nullptr;
            try {
                view.parse(context, relation, META_read_blob(context, view_blr));
                // Contexts are read after the definition has parsed and before the runtime items,
                // which need the parse for base fields.
                read_view_contexts(context, relation);
                read_runtime(context, relation, runtime, view, lists);
            } catch (const status_exception&) {
                // The selection may already be set when a later read fails. Clearing it keeps a
                // half-loaded view from being used as a complete one.
                relation->view_rse = nullptr;
                rethrow_naming("view", relation_name(relation));
            }
        }
        if (relation->flags & REL_loading_system_triggers)
            return;
        // From here the relation owns the new lists. Without the dismiss, the guard would also
        // deal with lists it no longer owns.
        free_new.dismiss();
        for (int n = 1; n <= kTriggerListCount; ++n) {
            TriggerList** slot = META_relation_trigger_list(relation, n);
            // The new list is put in place before the old one is freed, so the relation never
            // points at freed entries. List numbers run from 1 to 6, the array from 0 to 5.
            TriggerList* old = *slot;
            *slot = lists[n - 1];
            META_free_triggers(context, &old);
        }
    }

    // Finds the descriptor by relation id and format number together, and returns the whole blob
    // as bytes.
    bool format_descriptor(EngineContext* context, uint16_t relation_id, uint16_t number,
                           std::vector<uint8_t>* blob) const override {
        InternalQuery query(context, InternalRequest::record_format);
        query.set_number(0, relation_id);
        query.set_number(1, number);
        bool found = false;
        while (query.next()) {
            *blob = META_read_blob(context, query.blob(0));
            found = true;
        }
        return found;
    }

    bool relation_field(EngineContext* context, const RelationBlock* relation, std::string_view name, uint16_t* id,
                        std::string* security_class) const override {
        InternalQuery query(context, InternalRequest::field_id);
        query.set_text(0, std::string_view(relation->name, relation->name_length));
        query.set_text(1, name);
        bool found = false;
        while (query.next()) {
            *security_class = query.text(0);
            *id = static_cast<uint16_t>(query.number(1));
            found = true;
        }
        return found;
    }

    bool index_name(EngineContext* context, uint16_t relation_id, uint16_t index_id,
                    std::string* name) const override {
        RelationBlock* relation = META_find_relation_by_id(context, relation_id, false);
        // The request is keyed by relation name, so the id is first resolved in the cache; a
        // relation that is unknown or has no name yet gives false without a query.
        if (!relation || !relation->name)
            return false;
        InternalQuery query(context, InternalRequest::index_name);
        query.set_text(0, std::string_view(relation->name, relation->name_length));
        query.set_number(1, index_id);
        bool found = false;
        while (query.next()) {
            *name = query.text(0);
            found = true;
        }
        return found;
    }
};

// The trigger service: the entry's request built from its BLR in a pool
// of its own.
void compile_trigger(EngineContext* context, TriggerEntry* entry) {
    // Nothing to do when the request exists, when there is no BLR, or when this same entry is
    // already being compiled further up the call chain, which would otherwise recurse without end.
    if (entry->request || entry->compiling || !entry->blr)
        return;
    entry->compiling = 1;
    // The default pool is switched to the trigger's own, so it must be put back on every way out,
    // by the guard or by the last lines.
    BlockPool* saved_pool = context->default_pool;
    BlockPool* pool = EPOOL_create_pool(context);
    context->default_pool = pool;
    // Declared before the guard, which captures it by reference and looks at it to choose the
    // clean-up.
    KEX_REQ* request = nullptr;
    // After a failure the entry is as before, so a later use can try again. Before the request
    // exists the pool is deleted directly; afterwards freeing the request takes the place of that.
    auto undo = make_scope_guard([&] {
        entry->compiling = 0;
        context->default_pool = saved_pool;
        if (request)
            CMP_free_request(context, request);
        else
            EPOOL_delete_pool(context, pool);
    });
    const uint16_t flags = (entry->flags & kTriggerNoAccessChecks) ? kScratchIgnoreAccess : 0;
    ParseScratch* scratch = nullptr;
    // Parsed with trigger contexts (the true argument). Just errors of the parse get the trigger's
    // name appended; those of the build below pass on as they are.
    try {
        BLRP_parse_bound(context, entry->relation, reinterpret_cast<const uint8_t*>(entry->blr->text()),
                         entry->blr->length, nullptr, &scratch, true, flags, META_name_resolver());
    } catch (const status_exception&) {
        rethrow_naming("trigger", ENG_counted_view(entry->name));
    }
    request = CMP_build_request(context, scratch);
    // The exemption is needed twice: the parse flag covers the BLR being read, and this one stays
    // with the request.
    if (entry->flags & kTriggerNoAccessChecks)
        request->flags |= kRequestIgnoreAccess;
    if (entry->system)
        request->flags |= kRequestSystemTrigger;
    // Points into the entry's own name, so the entry must outlive the request.
    request->owner_trigger_name = entry->name ? entry->name->text() : nullptr;
    BlockPool::release(scratch->slots);
    BlockPool::release(scratch);
    // From here on success is settled, and the two restores are done by hand. The request is
    // published last, so an entry never shows one that is not finished.
    undo.dismiss();
    entry->compiling = 0;
    context->default_pool = saved_pool;
    entry->request = request;
}

bool trigger_message(EngineContext* context, std::string_view trigger, int number, std::string* text) {
    InternalQuery query(context, InternalRequest::trigger_message);
    query.set_text(0, trigger);
    query.set_number(1, number);
    bool found = false;
    while (query.next()) {
        *text = query.text(0);
        found = true;
    }
    return found;
}

// The parser's names that the catalogue gives beyond relations.
class CatalogueNames : public BlrNameResolver {
public:
    // The result points at the parsed part inside the cache's procedure block and is not the
    // caller's to free. An unknown name gives null.
    const BlrProcedure* find_procedure(EngineContext* context, std::string_view name) const override {
        ProcedureBlock* procedure = META_find_procedure(context, name, false);
        return procedure ? &procedure->parsed : nullptr;
    }
    const BlrProcedure* find_procedure_by_id(EngineContext* context, uint16_t id) const override {
        ProcedureBlock* procedure = META_find_procedure_by_id(context, id, false, 0, false);
        return procedure ? &procedure->parsed : nullptr;
    }
    int find_procedure_output(EngineContext*, const BlrProcedure* procedure, std::string_view name) const override {
        // Goes the opposite way from find_procedure: the parsed part points back to its block,
        // which knows the outputs.
        return META_procedure_output_number(static_cast<const ProcedureBlock*>(procedure->block), name);
    }
    int find_generator(EngineContext* context, std::string_view name) const override {
        return META_find_generator_id(context, name);
    }
    int find_exception(EngineContext* context, std::string_view name) const override {
        return META_find_exception(context, name);
    }
    // An index a plan names belongs to the relation of its stream; one of
    // another relation is as unknown as a name no index has.
    int find_index(EngineContext* context, RelationBlock* relation, std::string_view name) const override {
        // Rows of other relations are passed over, and the catalogue's id becomes a slot again by
        // taking off 1, so id 3 gives 2. With no match, or a null relation, the result is -1.
        InternalQuery query(context, InternalRequest::index_by_name);
        query.set_text(0, name);
        int id = -1;
        while (query.next())
            if (relation && query.text(0) == relation_name(relation))
                id = query.number(1) - 1;
        return id;
    }
};

// The declarations of an external function: its RDB$FUNCTIONS rows, each
// with its RDB$FUNCTION_ARGUMENTS rows.
bool read_function_declarations(EngineContext* context, const char* name,
                                std::vector<FunctionDeclaration>* declarations) {
    InternalQuery functions(context, InternalRequest::function_by_name);
    functions.set_text(0, name);
    while (functions.next()) {
        // The reference is good for this pass alone, since a later emplace_back may move the
        // elements.
        FunctionDeclaration& declaration = declarations->emplace_back();
        declaration.name = name;
        declaration.module = functions.text(0);
        declaration.entry = functions.text(1);
        declaration.return_argument = static_cast<uint16_t>(functions.number(2));
    }
    // The test is on the caller's vector, so it must be empty on entry, or an unknown function
    // would look found.
    if (declarations->empty())
        return false;
    // Arguments are looked up by function name, so they are read once and the same rows are copied
    // to each declaration below.
    InternalQuery arguments(context, InternalRequest::function_arguments);
    arguments.set_text(0, name);
    std::vector<FunctionArgumentRow> rows;
    while (arguments.next()) {
        FunctionArgumentRow& row = rows.emplace_back();
        row.position = static_cast<uint16_t>(arguments.number(0));
        row.mechanism = arguments.number(1);
        row.type = static_cast<FieldTypeCode>(arguments.number(2));
        row.scale = arguments.number(3);
        row.length = static_cast<uint16_t>(arguments.number(4));
        row.sub_type = arguments.number(5);
        // A null character set counts as 0.
        row.charset = arguments.null(6) ? 0 : arguments.number(6);
    }
    for (FunctionDeclaration& declaration : *declarations)
        declaration.arguments = rows;
    return true;
}

// Built on first use and kept until the program ends, so the pointer registered at installation
// stays valid. The reader instance below works the same way.
const CatalogueNames& catalogue_names() {
    static const CatalogueNames names;
    return names;
}

const CatalogueRequests& catalogue_requests() {
    static const CatalogueRequests requests;
    return requests;
}

}  // namespace

// Must run before anything loads a relation or compiles a trigger through the catalogue.
// META_uninstall_catalogue_requests undoes these registrations one for one, so a new line here
// needs its counterpart there.
void META_install_catalogue_requests() {
    g_installed.store(true);
    META_install_catalogue_reader(&catalogue_requests());
    META_install_catalogue_names(&catalogue_names());
    UDF_install_catalogue_reader(&read_function_declarations);
    const TriggerServices services{compile_trigger, trigger_message};
    META_install_trigger_services(&services);
    META_install_system_triggers();
    META_install_procedure_cache();
    EXE_install_exception_lookup(&META_exception_by_number);
}

void META_uninstall_catalogue_requests() {
    // Cleared first, so that an exception lookup during the rest of the removal returns false
    // without running a query.
    g_installed.store(false);
    META_install_catalogue_reader(nullptr);
    META_install_catalogue_names(nullptr);
    UDF_install_catalogue_reader(nullptr);
    META_install_trigger_services(nullptr);
    META_uninstall_system_triggers();
    META_uninstall_procedure_cache();
    EXE_install_exception_lookup(nullptr);
}

// Turns a trigger type into the lists it belongs to, at most three. Type + 1 holds two-bit groups
// above its lowest bit: 1 store, 2 modify, 3 erase; the parity of the type tells before from
// after. Type 1 gives list 1 and type 2 list 2. Type 17 is before: 18 >> 1 has group 1, 18 >> 3
// group 2, so it gives lists 1 and 3. Type 114 gives 2, 4 and 6.
std::vector<int> META_trigger_list_numbers(int type) {
    std::vector<int> numbers;
    // A type outside 1 to 127 belongs to no list, and META_bind_trigger then ignores the trigger.
    if (type < 1 || type > kHighestTriggerType)
        return numbers;
    const int after = (type - 1) & 1;
    for (int k = 1;; ++k) {
        const int group = ((type + 1) >> (2 * k - 1)) & 3;
        // An empty group gives -1 for a before trigger and 0 for an after one, so the test for <=
        // 0 ends the loop in both cases.
        const int number = 2 * group + after - 1;
        if (number <= 0)
            break;
        numbers.push_back(number);
    }
    return numbers;
}

// The number must be 1 to 6, as META_trigger_list_numbers gives it; it is not checked here.
TriggerList** META_relation_trigger_list(RelationBlock* relation, int number) {
    return &(relation->*kTriggerLists[number - 1]);
}

void META_bind_trigger(EngineContext* context, RelationBlock* relation, std::string_view name,
                       TriggerList* lists[kTriggerListCount]) {
    // In both states the lists stay as they are. A relation loading its system triggers must not
    // bind more of them from the catalogue at the same time.
    if ((relation->flags & REL_loading_system_triggers) || (context->database->flags & DBB_read_only))
        return;
    InternalQuery query(context, InternalRequest::bind_trigger);
    query.set_text(0, std::string_view(relation->name, relation->name_length));
    query.set_text(1, name);
    while (query.next()) {
        const std::string trigger = query.text(0);
        const BlobId blr = query.blob(1);
        const auto system_flag = static_cast<uint8_t>(query.number(2));
        auto flags = static_cast<uint16_t>(query.number(3));
        const int type = query.number(4);
        const std::vector<int> numbers = META_trigger_list_numbers(type);
        // The type fits no list, so the trigger would never fire and is left out.
        if (numbers.empty())
            continue;
        if ((flags & kTriggerNoAccessChecks) && !META_is_referential_action_trigger(context, trigger)) {
            // Only the referential actions of the system may skip access
            // checks; a user trigger that asks to is bound without.
            const std::string text = "trigger " + trigger +
                                     " asks to run without access checks, which only the system's referential"
                                     " actions may; it runs with them";
            ERRS_log_internal(kLogFacility, kLogTriggerAccessFlag, text.c_str());
            flags = static_cast<uint16_t>(flags & ~kTriggerNoAccessChecks);
        }
        // A trigger for several actions gets an entry in each of its lists: type 17 goes into
        // pre_store and pre_modify. The entries are separate, so each is compiled when it is first
        // used.
        for (int number : numbers)
            META_load_trigger_blr(context, relation, blr, &lists[number - 1], trigger, system_flag, flags);
    }
}

void META_load_trigger_blr(EngineContext* context, RelationBlock* relation, const BlobId& blr, TriggerList** list,
                           std::string_view name, uint8_t system_flag, uint16_t flags) {
    // Without BLR there is nothing to run, so no entry is made.
    if (blr.null())
        return;
    const std::vector<uint8_t> bytes = META_read_blob(context, blr);
    META_insert_trigger(context, list, relation, nullptr,
                        std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), name,
                        system_flag, flags);
}

void META_release_triggers(EngineContext* context) {
    RelationVector* vector = context->database->relations;
    // The vector is tested in the condition because a database may have none yet, and its empty
    // places are skipped.
    for (uint32_t i = 0; vector && i < vector->count; ++i)
        if (RelationBlock* relation = vector->relations[i])
            for (int n = 1; n <= kTriggerListCount; ++n)
                META_free_triggers(context, META_relation_trigger_list(relation, n));
}

bool META_exception_by_number(EngineContext* context, int32_t number, std::string* name, std::string* message) {
    // The executor may raise an exception when no catalogue requests are installed; it then gets
    // false and no query is started.
    if (!g_installed.load())
        return false;
    InternalQuery query(context, InternalRequest::exception_by_number);
    query.set_number(0, number);
    bool found = false;
    while (query.next()) {
        *name = query.text(0);
        *message = query.text(1);
        found = true;
    }
    return found;
}

int META_find_exception(EngineContext* context, std::string_view name) {
    InternalQuery query(context, InternalRequest::find_exception);
    query.set_text(0, name);
    // Stays -1 when no row has the name, so callers must test for a negative number.
    int number = -1;
    while (query.next())
        number = query.number(0);
    return number;
}

int META_find_generator_id(EngineContext* context, std::string_view name) {
    // The generator of generator ids has no row of its own.
    if (name == kGeneratorOfGenerators)
        return 0;
    InternalQuery query(context, InternalRequest::generator_by_name);
    query.set_text(0, name);
    int id = -1;
    while (query.next())
        id = query.number(0);
    // The generator that numbers the others has id 0 and no row.
    if (id < 0 && name.substr(0, META_name_length(name)) == "RDB$GENERATORS")
        id = 0;
    // The result is -1 for an unknown name, while 0 is a real id. A caller that needs an ordinary
    // generator must therefore refuse 0 as well, as secure_roles does.
    return id;
}

bool META_is_referential_action_trigger(EngineContext* context, std::string_view trigger) {
    // The system's compiled-in triggers are decided by their flags, without a query. The catalogue
    // is asked about the others, whose referential rules tell.
    if (SYSMETA_system_trigger_flags(trigger) & kTriggerNoAccessChecks)
        return true;
    InternalQuery query(context, InternalRequest::referential_action);
    query.set_text(0, trigger);
    // A trigger with no row belongs to no referential constraint, so it may not skip access
    // checks.
    if (!query.next())
        return false;
    // The first row decides; the query is left there and unwound.
    for (const std::string& rule : {query.text(1), query.text(0)})
        if (rule == "CASCADE" || rule == "SET NULL" || rule == "SET DEFAULT")
            return true;
    // Rules other than the three above give the trigger no exemption.
    return false;
}

// The inverse of META_find_generator_id: id 0 is answered without a query since it has no row, and
// an unknown id gives an empty string.
std::string META_generator_name(EngineContext* context, int32_t id) {
    if (id == 0)
        return std::string(kGeneratorOfGenerators);
    InternalQuery query(context, InternalRequest::generator_name);
    query.set_number(0, id);
    std::string name;
    while (query.next())
        name = query.text(0);
    return name;
}

bool META_trigger_exists(EngineContext* context, std::string_view trigger, std::string_view relation) {
    InternalQuery query(context, InternalRequest::trigger_exists);
    // The request takes the relation first and the trigger second, the reverse of this function's
    // own arguments.
    query.set_text(0, relation);
    query.set_text(1, trigger);
    bool found = false;
    while (query.next())
        found = true;
    return found;
}

}  // namespace Kolvane
