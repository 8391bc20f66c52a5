// blocking_context.h: BlockingRoutineContext, the engine context a lock's
// blocking routine runs in.
#pragma once

#include "common/errors/status_vector.h"
#include "engine/shared/objects/engine_records.h"

namespace Kolvane {

struct EngineLock;

// The context of a blocking routine: the lock's database and attachment, a
// status vector of its own, current for its lifetime.  The routine may come
// on the lock manager's watcher thread, outside the engine: the object
// enters the engine for its lifetime unless the thread holds it already.
// Made before the routine reads what the engine guards; enter() then makes
// its context current.
class BlockingRoutineContext {
public:
    BlockingRoutineContext();
    ~BlockingRoutineContext();
    BlockingRoutineContext(const BlockingRoutineContext&) = delete;
    BlockingRoutineContext& operator=(const BlockingRoutineContext&) = delete;

    // Makes the context that of lock (its database and attachment) current.
    EngineContext* enter(EngineLock* lock);
    // The same for a database and attachment given directly.
    EngineContext* enter(DatabaseRecord* database, AttachmentRecord* attachment);

private:
    bool entered_;
    EngineContext context_{};
    QEL_STATUS status_[QEL_STATUS_LENGTH] = {};
    bool pushed_ = false;
};

}  // namespace Kolvane
