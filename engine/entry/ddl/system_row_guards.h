// system_row_guards.h: what the record layer's guards on catalogue rows
// ask of data definition: whether a security class is still named, and the
// mark under which the engine stores a trigger it built itself.
#pragma once

#include "engine/shared/objects/engine_records.h"

namespace Kolvane {

// Installs the lookup behind SystemRowServices::security_class_in_use
// (engine/storage/changes/system_rows.h).  Engine start-up calls it.
void DYN_install_system_row_guards();

// Marks the context while a DDL handler stores a trigger that the engine
// built itself (a referential action, flagged to run without permission
// checks): the record layer's guard on such triggers lets that store
// through.  Never hold it around anything a client's string wrote.
class DdlEngineTriggerScope {
public:
    explicit DdlEngineTriggerScope(EngineContext* context)
        : context_(context), was_set_(context->flags & ENG_context_engine_trigger) {
        context_->flags |= ENG_context_engine_trigger;
    }
    ~DdlEngineTriggerScope() {
        if (!was_set_)
            context_->flags &= static_cast<uint16_t>(~ENG_context_engine_trigger);
    }
    DdlEngineTriggerScope(const DdlEngineTriggerScope&) = delete;
    DdlEngineTriggerScope& operator=(const DdlEngineTriggerScope&) = delete;

private:
    EngineContext* context_;
    bool was_set_;
};

}  // namespace Kolvane
