// process.h: the program's own process: entry and exit.  Exit leaves the
// exit code in run/proc/<pid> for watchers that are not the parent.
#pragma once

// Exit record run/proc/<pid> (text, mode 0660): the exit code as the host
// reports it to a parent (0..255, decimal) and LF.  It is written to
// run/proc/<pid>.tmp and renamed into place, so a reader sees the whole
// record or none; a process that ends any other way leaves none, which a
// watcher reads as an abnormal end.  enter() removes a record left by an
// earlier process of the same id.
#include <cstdint>
#include <string>

#include "platform/error.h"

namespace Kolvane::plat::process {

// Call first in main: forgets a stale exit record of this process id and
// installs the fault handlers.
void enter(int argc, char** argv);

// Whether a process of that id exists (ids of 0 and below: never).
bool exists(long pid);

// Whether that process exists and still runs: a zombie (dead, not yet
// reaped by its parent) or a dying process serves nothing.
bool alive(long pid);

// Sets the nice value of the calling thread (and the threads it starts
// later: nice values are per thread here).  -> false with *error set.
bool set_priority(int nice, OsError* error);

// Limits the process's threads (those running and those started later) to
// the processors whose bits are set in mask (bit 0 = the first processor).
// -> false with *error set (Cond::invalid when no set bit names a processor
// of this machine).
bool set_affinity_mask(uint64_t mask, OsError* error);

// Records the exit code, then ends the process through the C library's exit
// (exit handlers and cleanups run).  A record that cannot be written does
// not stop the exit.
[[noreturn]] void exit(int code);

// The path of a process's exit record.
std::string exit_record_path(long pid);

// Reads a process's exit record.  -> true with *code set; false with *error
// set (Cond::not_found: no record).
bool read_exit_record(long pid, int* code, OsError* error);

}  // namespace Kolvane::plat::process
