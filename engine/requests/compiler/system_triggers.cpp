// system_triggers.cpp: compiling a system relation's triggers from the
// trigger table when a request first names the relation.
#include "engine/requests/compiler/system_triggers.h"

#include <string>
#include <string_view>

#include "common/errors/exceptions.h"
#include "common/memory/scope_guard.h"
#include "engine/requests/blr/blr_parser.h"
#include "engine/requests/compiler/request_build.h"
#include "engine/requests/compiler/trigger_lists.h"
#include "engine/requests/metadata/metadata_cache.h"
#include "engine/requests/metadata/system_relations.h"
#include "engine/shared/base/engine_errors.h"
#include "engine/shared/base/engine_pool.h"

namespace Kolvane {

namespace {

// The relation's list of a trigger type (1 pre-store ... 6 post-erase), or
// null for any other type.
TriggerList** list_of_type(RelationBlock* relation, int type) {
    switch (type) {
    case 1: return &relation->pre_store;
    case 2: return &relation->post_store;
    case 3: return &relation->pre_modify;
    case 4: return &relation->post_modify;
    case 5: return &relation->pre_erase;
    case 6: return &relation->post_erase;
    default: return nullptr;
    }
}

// A list that still has a running request is left whole by META_free_triggers, so a list is not
// certain to be null afterwards.
void release_lists(EngineContext* context, RelationBlock* relation) {
    for (int type = 1; type <= 6; ++type)
        META_free_triggers(context, list_of_type(relation, type));
}

// Appends the trigger's name to the error in the thread's status vector and
// throws it again.
[[noreturn]] void rethrow_naming(const SystemTrigger& trigger) {
    const std::string text = std::string("trigger \"") + trigger.name + "\"";
    STATUS_append(ERRS_status_vector(), qel_random,
                  {STATUS_ARG_STRING, STATUS_word(ERRS_save_string(text.c_str(), text.size()))});
    ERRS_rethrow();
}

// The trigger's request, parsed bound to the relation and built in a pool
// of its own.
KEX_REQ* compile_one(EngineContext* context, RelationBlock* relation, const SystemTrigger& trigger) {
    BlockPool* saved_pool = context->default_pool;
    BlockPool* pool = EPOOL_create_pool(context);
    context->default_pool = pool;
    // The context's pool is put back before the new pool is deleted, so default_pool never points
    // at a deleted pool. The guard also covers exceptions other than status_exception, which pass
    // through without the trigger's name.
    auto undo = make_scope_guard([&] {
        context->default_pool = saved_pool;
        EPOOL_delete_pool(context, pool);
    });
    const bool unchecked = trigger.flags & kTriggerNoAccessChecks;
    ParseScratch* scratch = nullptr;
    KEX_REQ* request = nullptr;
    try {
        BLRP_parse_bound(context, relation, trigger.blr, trigger.blr_length, nullptr, &scratch, true,
                         unchecked ? kScratchIgnoreAccess : 0, META_name_resolver());
        request = CMP_build_request(context, scratch);
    } catch (const status_exception&) {
        rethrow_naming(trigger);
    }
    // From here on the pool must outlive this function, since the request was built in it; only
    // the context's default pool is restored.
    undo.dismiss();
    context->default_pool = saved_pool;
    request->flags |= kRequestSystemTrigger;
    if (unchecked)
        request->flags |= kRequestIgnoreAccess;
    request->owner_trigger_name = trigger.name;
    // The slots go first because their address is read from the scratch block.
    BlockPool::release(scratch->slots);
    BlockPool::release(scratch);
    return request;
}

}  // namespace

void META_load_system_triggers(EngineContext* context, RelationBlock* relation) {
    // Cleared before the read-only test, so in a read-only database the relation ends with the
    // flag off and the load is not asked for again.
    relation->flags &= static_cast<uint16_t>(~REL_system_triggers);
    release_lists(context, relation);
    if (context->database->flags & DBB_read_only)
        return;
    relation->flags |= REL_loading_system_triggers;
    // Undoes the whole load, not just the failing trigger: if the third of three fails to compile,
    // the two already inserted are released with their lists.
    auto undo = make_scope_guard([&] {
        release_lists(context, relation);
        relation->flags &= static_cast<uint16_t>(~REL_loading_system_triggers);
        relation->flags |= REL_system_triggers;
    });
    for (const SystemTrigger* trigger = SYSMETA_next_system_trigger(relation, nullptr); trigger;
         trigger = SYSMETA_next_system_trigger(relation, trigger)) {
        TriggerList** list = list_of_type(relation, trigger->type);
        // A table entry with a type outside 1 to 6, or without BLR, is passed over and the load
        // goes on.
        if (!list || !trigger->blr)
            continue;
        KEX_REQ* request = compile_one(context, relation, *trigger);
        // Until the insert succeeds no list holds the request, so a failure there must free it
        // here. This inner guard runs before the outer one empties the lists; once dismissed, the
        // list entry is the request's owner.
        auto free_request = make_scope_guard([&] { CMP_free_request(context, request); });
        // The empty BLR is stored as null in the entry, which keeps META_release_trigger_requests
        // from dropping this request: it could not be compiled again from the entry.
        META_insert_trigger(context, list, relation, request, {}, trigger->name, 1, trigger->flags);
        free_request.dismiss();
    }
    // On success REL_system_triggers stays clear, so the relation counts as loaded.
    undo.dismiss();
    relation->flags &= static_cast<uint16_t>(~REL_loading_system_triggers);
}

void META_install_system_triggers() { META_install_system_trigger_loader(META_load_system_triggers); }

void META_uninstall_system_triggers() { META_install_system_trigger_loader(nullptr); }

}  // namespace Kolvane
