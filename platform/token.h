// token.h: 32-bit tokens for process-local pointers, for the fixed layouts
// shared between processes (lock and event tables, the log segment) whose
// routine and argument words are 32 bits wide while pointers are 64.
#pragma once

// A token is (generation << 22) | (slot + 1): 0 is the null token, a slot
// index runs to 2^22 - 1, and the 10-bit generation, counted up whenever a
// slot is released, makes a released token read as null instead of as the
// pointer that later takes its slot (until the generation wraps after 1024
// reuses of that one slot).  Tokens mean something only in the process that
// made them; another process reads a foreign token as an opaque number.
#include <cstdint>

namespace Kolvane::plat {

using Token = uint32_t;

inline constexpr Token kNullToken = 0;

// -> a new token for pointer (null gives kNullToken).  Registering one
// pointer twice gives two tokens, each to be released.  Thread-safe.  When
// every slot is in use -> kNullToken.
Token token_register(void* pointer);

// -> the pointer of a live token; null for kNullToken, a released token or a
// number that was never a token.  Thread-safe and lock-free; a lookup that
// races with the release of the same token may see either answer.
void* token_lookup(Token token);

// Frees the token's slot.  -> false when the token was not live (nothing
// changes).  Thread-safe.
bool token_release(Token token);

// Routines: function pointers held the same way.
template <typename Routine>
Token token_register_routine(Routine routine) {
    return token_register(reinterpret_cast<void*>(routine));
}
template <typename Routine>
Routine token_lookup_routine(Token token) {
    return reinterpret_cast<Routine>(token_lookup(token));
}

// Slots in use (for tests and diagnostics).
uint32_t token_count();

}  // namespace Kolvane::plat
