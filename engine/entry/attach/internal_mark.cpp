// internal_mark.cpp: the calling thread's internal mark, one flag of thread
// storage set by InternalAttachMark and consumed by the engine's attach.

#include "engine/entry/attach/internal_mark.h"

namespace Kolvane {

namespace {
thread_local bool internal_mark = false;
}  // namespace

InternalAttachMark::InternalAttachMark() { internal_mark = true; }

InternalAttachMark::~InternalAttachMark() { internal_mark = false; }

bool ENG_take_internal_mark() {
    const bool was_set = internal_mark;
    internal_mark = false;
    return was_set;
}

bool ENG_internal_mark_set() { return internal_mark; }

}  // namespace Kolvane
