// dispatch_calls.h: what every public call shares: its status vector, the
// bracket of the engine scheduler around the implementation's entry, and
// the rule that keeps the first real error across implementations.
#pragma once

// The pattern of a call:
//   DispatchStatus status(caller_vector);          // {1, 0, 0}, local when null
//   DispatchHandle* db = ...checked before entering...;
//   DispatchEntry entry;                            // DISP_enter
//   ...call the implementation...
//   if (code) return entry.leave_and_return(status); // DISP_leave_and_return
//
// The scheduler is entered only when the thread does not hold it already,
// so that code running inside the engine may call the public API (the
// security database's attach does).  Routines the dispatcher calls back
// (cleanups) run after the bracket is left.

#include <cstdint>

#include "qvapi.h"

namespace Kolvane {

// The caller's vector, or a local one; set to {1, 0, 0}.
class DispatchStatus {
public:
    explicit DispatchStatus(QEL_STATUS* caller);
    QEL_STATUS* get() const { return vector_; }
    operator QEL_STATUS*() const { return vector_; }
    QEL_STATUS code() const { return vector_[1]; }

private:
    QEL_STATUS local_[QEL_STATUS_LENGTH];
    QEL_STATUS* vector_;
};

// Enters the scheduler (unless the thread holds it) and leaves it again
// once, at leave() or at the end of its scope.
class DispatchEntry {
public:
    DispatchEntry();
    ~DispatchEntry() { leave(); }
    DispatchEntry(const DispatchEntry&) = delete;
    DispatchEntry& operator=(const DispatchEntry&) = delete;

    void leave();
    // leave(), then the vector's primary code.
    QEL_STATUS leave_and_return(const QEL_STATUS* status);

private:
    bool entered_;
};

// The bracket without a guard, for callers that know the thread does not
// hold the scheduler: enter (registering a program's own thread first),
// leave, and leave with the vector's primary code.
void DISP_enter();
void DISP_leave();
QEL_STATUS DISP_leave_and_return(const QEL_STATUS* status);

// Sets {1, code, 0} into status (a local vector when null) -> code.
QEL_STATUS DISP_post_code(QEL_STATUS* status, QEL_STATUS code);

// The vector's primary code.
inline QEL_STATUS DISP_return_code(const QEL_STATUS* status) { return status[1]; }

// After an implementation's success: {1, 0, 0}, unless it left warnings
// right after the primary code (kind 18 in word 2), which then stay.
void DISP_keep_warnings(QEL_STATUS* status);

// Tries implementations one after another.  The caller's vector holds the
// first error that was not unavailable; later implementations write into a
// scratch vector, so that neither their unavailable nor their own error
// hides it.  When every implementation answered unavailable, that stays.
class FirstErrorVector {
public:
    explicit FirstErrorVector(QEL_STATUS* caller) : caller_(caller) {}
    // Where the next implementation writes.
    QEL_STATUS* next() { return kept_ ? scratch_ : caller_; }
    // Records the answer of the vector next() gave.
    void answered(QEL_STATUS code) {
        if (code && code != qel_unavailable)
            kept_ = true;
    }
    // Success of an implementation that wrote into the scratch vector:
    // its vector becomes the caller's.
    void succeeded();

private:
    QEL_STATUS* caller_;
    QEL_STATUS scratch_[QEL_STATUS_LENGTH] = {};
    bool kept_ = false;
};

}  // namespace Kolvane
