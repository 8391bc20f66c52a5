// prefetch.h: asking the processor for a cache line ahead of its use, in
// ownership when it is about to be written.
#pragma once

namespace Kolvane {

// Asks for the line of address in ownership, ahead of a write to it: a
// plain prefetch (what the compiler makes of a write hint for the generic
// target) brings a line that another core wrote last in the shared state,
// and the write then waits for a second transfer.  A no-op hint on
// processors that lack the instruction.
inline void prefetch_for_write(const void* address) {
#if defined(__x86_64__)
    asm volatile("prefetchw %0" : : "m"(*static_cast<const char*>(address)));
#else
    __builtin_prefetch(address, 1);
#endif
}

}  // namespace Kolvane
