// internal_mark.h: the thread-scoped mark by which in-process server code
// (the security database's store, the sweep thread) tells the engine's
// attach that the attach it is about to make is its own.
#pragma once

// The mark belongs to the calling thread.  InternalAttachMark sets it for
// its scope; the engine's attach (ENG_attach_database) reads and clears it
// on entry, before it looks at anything else, so that one mark covers one
// attach and nothing that attach calls in turn.  Create reads it the same
// way: an internal create (the set-up of the security database, which has
// no login to check yet) checks no credentials and makes an owner without
// a name.  Nothing outside the process can set it, and an internal attach
// sends no credentials.

namespace Kolvane {

// Sets the calling thread's internal mark for its lifetime and clears it
// again on every way out (when the attach did not consume it already).
class InternalAttachMark {
public:
    InternalAttachMark();
    ~InternalAttachMark();
    InternalAttachMark(const InternalAttachMark&) = delete;
    InternalAttachMark& operator=(const InternalAttachMark&) = delete;
};

// Reads the calling thread's mark and clears it -> whether it was set.
bool ENG_take_internal_mark();

// Whether the calling thread's mark is set now (without clearing it).
bool ENG_internal_mark_set();

}  // namespace Kolvane
