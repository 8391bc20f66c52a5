// referential_actions.h: the body of the trigger that carries a foreign
// key's referential action (cascade, set null, set default), built from the
// key itself, and the trigger type that fires it on the referenced table.
#pragma once

// The body is version 5 BLR that names relations and fields, one statement
// and blr_eoc.  Contexts: 0 the old row of the referenced table, 1 its new
// row, 2 the rows of the referencing table whose foreign columns equal the
// old referenced columns (the selection), 3 the changed referencing row:
//
//   selection   for (rse 1, relation referencing 2,
//                    boolean F1 = R1 and (F2 = R2 and ...))
//                  field 2 Fi against field 0 Ri
//   on delete   cascade      selection erase 2
//               set null     selection modify 2 3 begin Fi := null ... end
//               set default  as set null with each Fi's default
//   on update   cascade      if (R1 changed or (R2 changed or ...))
//                              begin begin selection modify 2 3 begin
//                                Fi := field 1 Ri ... end end end
//                              else end
//               set null and set default likewise, with the values above
//   where "Ri changed" is field 0 Ri neq field 1 Ri, and Fi := v assigns v
//   to field 3 Fi.
//
// The engine stores this body for the action trigger of every foreign key
// it defines, whatever BLR the DYN string carried; a DDL writer that sends
// the trigger verb can build the same bytes here.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace Kolvane {

// The change of a referenced row that fires the action.
enum class ReferentialEvent : uint8_t { update, erase };

// What the action does to the referencing rows.
enum class ReferentialAction : uint8_t { cascade, set_null, set_default };

// A foreign key as the trigger body needs it: the referencing table, and
// its columns paired in order with the referenced key's columns.
struct ReferentialKey {
    std::string referencing_table;
    std::vector<std::string> foreign_columns;
    std::vector<std::string> referenced_columns;
    // For set default, one entry per foreign column: the BLR expression of
    // its default without version byte and blr_eoc; an empty entry (or a
    // missing one) assigns null.
    std::vector<std::vector<uint8_t>> defaults;
};

// RDB$TRIGGER_TYPE of the action trigger: 4 (after update) or 6 (after
// delete).
int32_t DYN_action_trigger_type(ReferentialEvent event);

// The trigger body for the key and action.  The key has at least one pair,
// both lists of the same length, and names of at most 255 bytes (the
// caller's names are catalogue names of 31).
std::vector<uint8_t> DYN_action_trigger_blr(ReferentialEvent event, ReferentialAction action,
                                            const ReferentialKey& key);

}  // namespace Kolvane
