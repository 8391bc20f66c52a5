// xnet_area: the server's side of the shared-memory transport: its first
// area, made when the server starts, which no client is ever given.  Making
// it is also the check that no other live server of this machine holds it.
#pragma once

// An area is the named shared area "KolvaneXPIMappedArea<n>" of slots per
// area x slot size KB x 1024 bytes (10 x 8 KB = 81,920 by default), mapped
// whole for writing.  Only area 0 is made; its slots stay unused.  The area
// lives until the process ends (released by an exit cleanup); an area left
// by a server that died is not live and is made anew.

#include <cstdint>
#include <string>

namespace Kolvane {

inline constexpr const char* kXnetAreaPrefix = "KolvaneXPI";
inline constexpr uint32_t kXnetDefaultSlots = 10;
inline constexpr uint32_t kXnetDefaultSlotKb = 8;

// The name of area n: "KolvaneXPIMappedArea0" for 0.
std::string XNET_area_name(uint16_t number);

// Makes and maps area 0.  A new slots-per-area value is taken only when it
// is 1 and the slot size lies between 1 and 16 KB; 0 (what the server
// passes) or any other value keeps the defaults.  -> false when the area
// cannot be made or another live process holds one of that name.
bool xnet_start_server(uint32_t reserved, uint32_t slots_per_area, uint32_t slot_kb, uint32_t reserved2);

// The size in bytes of the areas the parameters now give.
uint32_t XNET_area_size();

// Releases every area this process made (the exit cleanup; tests).
void xnet_release_areas();

}  // namespace Kolvane
