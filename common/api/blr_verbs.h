// blr_verbs.h: the BLR verb table at run time (name, class and the lister's
// operations of every code), the data-type codes of BLR and their value
// lengths, shared by the engine's parser, the lister and the BLR writers.
#pragma once

// The table itself is blr_verbs.def; this header gives it a shape.  The
// lister's operations of a verb are small codes run in order after its name
// ("count" is the value the last operation 3, 4, 6 or 22 produced; a count
// of 0 or less repeats nothing, and a repeating operation uses it up):
//
//   | op | operand or printing step                                          |
//   |----|-------------------------------------------------------------------|
//   |  1 | end the line                                                      |
//   |  2 | one nested verb one level deeper (255 prints "blr_end, ")         |
//   |  3 | one byte; count = the byte taken as signed                        |
//   |  4 | one word (two bytes); count = the word taken as signed            |
//   |  5 | a blank                                                           |
//   |  6 | a data-type descriptor; count = the length of a value of it       |
//   |  7 | count times: new line, a data-type descriptor, end the line       |
//   |  8 | count times: one byte printed as a character                      |
//   |  9 | nested verbs until the next byte is 255 (left for what follows)   |
//   | 10 | count times: new line, a word, end the line, a nested verb        |
//   | 11 | count times: a nested verb                                        |
//   | 12 | count times: two nested verbs                                     |
//   | 13 | new line one level deeper                                         |
//   | 14 | a join-type byte                                                  |
//   | 15 | count times: a nested verb two levels deeper                      |
//   | 16 | count times: new line, an error condition, end the line           |
//   | 17 | an error condition                                                |
//   | 18 | count times: new line, a byte n and n characters, end the line    |
//   | 20 | a relation reference: relation (74) and a counted name, or rid    |
//   |    | (75) and a word                                                   |
//   | 21 | new line, a flag byte, end the line; a nested verb when it is 0   |
//   | 22 | a literal's data type: as 6, but a double is a length word and    |
//   |    | count = that length (its value is the number's text)              |
//   | 23 | the selection of a for: an optional stall, then a selection verb  |
//   |    | (rse, singular, stream) or the operands of an rse without its verb|
//   | 24 | after an abort whose condition is 6: its message value            |

#include <array>
#include <cstdint>
#include <string_view>

#include "qvapi.h"

namespace Kolvane {

// What a verb yields, and what a place in a request expects.  The first
// six are the parser's classes; plan, clause and unused mark the verbs that
// stand only inside another verb or nowhere.
enum class BlrClass : uint8_t { any = 0, statement = 1, boolean = 2, value = 3, rse = 4, table = 5, plan = 6, clause = 7, unused = 8 };

enum class BlrPrintOp : uint8_t {
    end_line = 1,
    verb = 2,
    byte = 3,
    word = 4,
    blank = 5,
    data_type = 6,
    data_types = 7,
    characters = 8,
    verbs_to_end = 9,
    word_verb_pairs = 10,
    verbs = 11,
    verb_pairs = 12,
    new_line = 13,
    join_type = 14,
    verbs_indented = 15,
    conditions = 16,
    condition = 17,
    counted_names = 18,
    relation_reference = 20,
    optional_statement = 21,
    literal_type = 22,
    for_selection = 23,
    abort_message = 24,
};

// Codes below this are verbs of the table; 183 and above are never verbs.
inline constexpr int kBlrVerbCodes = 183;
// The longest operation string of any verb.
inline constexpr int kBlrMaxPrintOps = 12;

struct BlrVerbInfo {
    uint8_t code = 0;
    const char* name = "";  // printed after "blr_"; empty for an unused code
    BlrClass verb_class = BlrClass::unused;
    uint8_t op_count = 0;
    std::array<BlrPrintOp, kBlrMaxPrintOps> ops{};
};

// The row of code, or null for a code of 183 and above.
const BlrVerbInfo* BLR_verb_info(int code);

// The printable name of a class ("statement", "boolean", "value", "RSE",
// "TABLE"); the other classes have none and give "".
const char* BLR_class_name(BlrClass verb_class);

// The name of a BLR data-type code ("short" ... "cstring2"), or null for a
// code that is no data type.
const char* BLR_data_type_name(int code);

// Whether a data type carries a scale byte (short, long, quad, int64), a
// text-type word (text2, varying2, cstring2) and a length word (the text
// types).
bool BLR_data_type_has_scale(int code);
bool BLR_data_type_has_text_type(int code);
bool BLR_data_type_has_length(int code);

// The bytes a value of the type takes given its length word (varying:
// length + 2); -1 for a code that is no data type.
int BLR_data_type_value_length(int code, int length_word);

}  // namespace Kolvane
