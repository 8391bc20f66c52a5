// record_formats.cpp: the layout of record formats, their descriptor blobs,
// array descriptions, run-time items and the format task.
#include "engine/entry/ddl/record_formats.h"

namespace Kolvane {

TaskAnswer task_update_format(EngineContext*, DeferredWorkPhase phase, DeferredWork*, TransactionRecord*) {
    return phase == 1 || phase == 2 ? TaskAnswer::again : TaskAnswer::done;
}

}  // namespace Kolvane
