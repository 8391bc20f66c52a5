// entry_utilities.h: small routines the engine entries share: the working
// directory of file-name expansion, counted strings and cleared blocks in
// the database's pools, and blank-padded fixed fields and names.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "engine/shared/objects/engine_records.h"

namespace Kolvane {

// Block types of the blocks made here.
inline constexpr int16_t kEngCountedStringType = 22;

// The thread value (THR_set_thread_value) that marks a thread working for a
// client of its own: the remote server sets it while it reads a parameter
// block naming the client's user, and the in-process tool threads set it.
void* ENG_client_marker();

// The directory a relative file name is taken in, NUL-terminated into
// buffer: the process's current directory (no trailing '/' but for the
// root) on a thread carrying the client marker; else the working directory
// of the current engine context's attachment, when it has one.  -> its
// length, or 0 when there is none or it does not fit with its NUL.
size_t ENG_get_working_directory(char* buffer, size_t length);

// A counted string {u16 length, text, NUL} of block type 22 in the
// database's permanent pool (the context's database).  A length above
// 65535 is cut.
CountedString* ENG_make_counted_string(EngineContext* context, const char* text, size_t length);

// A zero-filled block of size bytes and type from pool.
void* ENG_alloc_cleared(BlockPool* pool, size_t size, int16_t type);

// Copies the NUL-terminated source into the fixed field destination of
// length bytes and fills the rest with blanks; no terminator is written,
// and a longer source is cut.
void kex_vtof(const char* source, char* destination, size_t length);

// text without its trailing blanks (a blank-padded name as its name).
std::string_view ENG_trim_blanks(std::string_view text);

}  // namespace Kolvane
