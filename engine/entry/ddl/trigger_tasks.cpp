// trigger_tasks.cpp: the create, drop and modify tasks of triggers and the
// dependency collection in a scratch pool.
#include "engine/entry/ddl/trigger_tasks.h"

#include "common/memory/scope_guard.h"
#include "engine/entry/ddl/ddl_requests.h"
#include "engine/requests/catalogue/internal_requests.h"
#include "engine/requests/metadata/metadata_cache.h"
#include "engine/shared/base/engine_pool.h"

namespace Kolvane {

namespace {

// Keeps the stored dependencies of a trigger in step with its catalogue row. Each task passes its
// work to at_phase_three, which runs it in phase 3. Creating looks up the trigger's BLR and
// relation in the task's transaction and parses the BLR in a scratch pool; deleting erases by name
// and type; modifying does the erasing and then the collecting.
const DdlRequest& trigger_definition() {
    static const DdlRequest request(
        {{"RDB$TRIGGERS"}, {{0, "RDB$TRIGGER_NAME"}}, {}, {{0, "RDB$TRIGGER_BLR"}, {0, "RDB$RELATION_NAME"}}});
    return request;
}

// Phases 1 and 2 ask for the next; phase 3 does the work.
TaskAnswer at_phase_three(DeferredWorkPhase phase, const auto& work) {
    // A phase other than 1, 2 and 3 answers done as well, without running the work.
    if (phase == 1 || phase == 2)
        return TaskAnswer::again;
    if (phase == 3)
        work();
    return TaskAnswer::done;
}

}  // namespace

void DDL_collect_dependencies(EngineContext* context, RelationBlock* relation, const std::vector<uint8_t>& blr,
                              std::string_view object, DependencyType type) {
    BlockPool* saved_pool = context->default_pool;
    BlockPool* pool = EPOOL_create_pool(context);
    context->default_pool = pool;
    // The guard also runs when the collection raises an error. It puts the saved pool back before
    // deleting the scratch one, so default_pool does not point at a deleted pool.
    auto restore = make_scope_guard([&] {
        context->default_pool = saved_pool;
        EPOOL_delete_pool(context, pool);
    });
    META_collect_dependencies(context, relation, blr.data(), blr.size(), nullptr, BlobId{}, nullptr, nullptr, object,
                              type);
}

void DDL_collect_trigger_dependencies(EngineContext* context, TransactionRecord* transaction,
                                      std::string_view trigger) {
    BlobId blr;
    std::string relation_name;
    {
        // The inner block ends the query before the relation is looked up and the BLR parsed; only
        // the two values copied out of the row outlive it. Without a row, blr stays null and the
        // function returns below.
        DdlQuery query(context, transaction, trigger_definition());
        query.set_text(0, trigger);
        while (query.next()) {
            blr = query.blob(0);
            relation_name = query.text(1);
        }
    }
    if (blr.null())
        return;
    RelationBlock* relation = META_find_relation(context, relation_name);
    if (!relation)
        return;
    DDL_collect_dependencies(context, relation, META_read_blob(context, blr, transaction), trigger,
                             DependencyType::trigger);
}

TaskAnswer task_create_trigger(EngineContext* context, DeferredWorkPhase phase, DeferredWork* item,
                               TransactionRecord* transaction) {
    return at_phase_three(phase, [&] { DDL_collect_trigger_dependencies(context, transaction, item->name_view()); });
}

TaskAnswer task_delete_trigger(EngineContext* context, DeferredWorkPhase phase, DeferredWork* item,
                               TransactionRecord*) {
    return at_phase_three(phase, [&] { META_erase_dependencies(context, item->name_view(), DependencyType::trigger); });
}

TaskAnswer task_modify_trigger(EngineContext* context, DeferredWorkPhase phase, DeferredWork* item,
                               TransactionRecord* transaction) {
    return at_phase_three(phase, [&] {
        // The erasing has to come first: both steps work under the same name and type, so the
        // other order would remove the rows just recorded. A trigger left without BLR ends with no
        // dependencies.
        META_erase_dependencies(context, item->name_view(), DependencyType::trigger);
        DDL_collect_trigger_dependencies(context, transaction, item->name_view());
    });
}

}  // namespace Kolvane
