// system_trigger_blr.h: the BLR of the system triggers (RDB$TRIGGER_<n>),
// which the system trigger table points to and the catalogue's creation
// stores in RDB$TRIGGERS.
#pragma once

// Every string is version 5 BLR of one statement bound to the trigger's
// relation: context 0 is the old record, context 1 the new one.  A trigger
// refuses a change by leaving through a label it does not define; the label
// is the number of its message in the system trigger message table, and the
// change fails with `integ_fail`, that number and the status code the
// message names.

#include <cstddef>
#include <cstdint>

namespace Kolvane {

struct SystemTriggerBlr {
    const uint8_t* bytes = nullptr;
    uint16_t length = 0;
};

// By trigger number n (RDB$TRIGGER_<n>); 0 and 7 name no trigger and are
// empty.  Constant-initialised, so readable from any static initialiser.
inline constexpr size_t kSystemTriggerNumbers = 36;
extern const SystemTriggerBlr kSystemTriggerBlr[kSystemTriggerNumbers];

}  // namespace Kolvane
