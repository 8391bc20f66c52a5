// string_predicates.h: CONTAINING, LIKE and MATCHES over text, each in a
// narrow form (bytes), a wide form (16-bit characters) and a multibyte form
// (both operands widened by the text type first), and the pieces the SLEUTH
// patterns share with them.
#pragma once

// What each answers (case folding only where said; the text type supplies
// it through upper_char):
//   CONTAINING  the pattern occurs in the text, both passed through
//               upper_char; an empty pattern always occurs.
//   LIKE        the whole text matches: "%" any run of characters, "_" any
//               one, anything else itself; with an escape character (0 for
//               none) the escape followed by itself, "%" or "_" is that
//               character.  An escape followed by anything else, or ending
//               the pattern, anywhere in the pattern, posts
//               `like_escape_invalid` (the pattern is checked before it is
//               matched, so the answer never depends on the text).
//   MATCHES     as LIKE with "*" and "?" and no escape.
//
// Every form runs in time bounded by the product of the two lengths and in
// a fixed amount of stack, whatever the pattern: LIKE and MATCHES in one
// pass over the text that goes back only to the position after the last run
// wildcard (a later run wildcard makes every earlier one irrelevant);
// CONTAINING in time linear in both (a table of the pattern's borders, one
// heap block of its length).
//
// Lengths are bytes; the wide forms read length / 2 characters.  The
// multibyte forms widen each operand with the text type's to_wide into a
// stack buffer of kWideStackBytes, or, when it needs more, into a block of
// its length + 4 from the current pool (the engine context's default pool,
// else the process's), released before they return.  Conversion errors are
// not reported there: what converted is matched.

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "engine/data/intl/intl_objects.h"

namespace Kolvane {

bool INTL_text_contains(const CollationObject& type, const uint8_t* text, size_t text_length, const uint8_t* pattern,
                        size_t pattern_length);
bool INTL_wide_contains(const CollationObject& type, const uint8_t* text, size_t text_length, const uint8_t* pattern,
                        size_t pattern_length);
bool INTL_mb_contains(const CollationObject& type, const uint8_t* text, size_t text_length, const uint8_t* pattern,
                      size_t pattern_length);

bool INTL_text_like(const CollationObject& type, const uint8_t* text, size_t text_length, const uint8_t* pattern,
                    size_t pattern_length, uint16_t escape);
bool INTL_wide_like(const CollationObject& type, const uint8_t* text, size_t text_length, const uint8_t* pattern,
                    size_t pattern_length, uint16_t escape);
bool INTL_mb_like(const CollationObject& type, const uint8_t* text, size_t text_length, const uint8_t* pattern,
                  size_t pattern_length, uint16_t escape);

bool INTL_text_matches(const CollationObject& type, const uint8_t* text, size_t text_length, const uint8_t* pattern,
                       size_t pattern_length);
bool INTL_wide_matches(const CollationObject& type, const uint8_t* text, size_t text_length, const uint8_t* pattern,
                       size_t pattern_length);
bool INTL_mb_matches(const CollationObject& type, const uint8_t* text, size_t text_length, const uint8_t* pattern,
                     size_t pattern_length);

// ---- shared with the SLEUTH patterns ----

// A text read as characters: bytes (Unit uint8_t) or 16-bit codes in the
// machine's order at any alignment (Unit uint16_t).
template <class Unit>
struct CharacterText {
    const uint8_t* bytes = nullptr;
    size_t count = 0;  // characters

    CharacterText(const uint8_t* data, size_t byte_length) : bytes(data), count(byte_length / sizeof(Unit)) {}
    uint16_t at(size_t index) const {
        if constexpr (sizeof(Unit) == 1) {
            return bytes[index];
        } else {
            uint16_t code;
            std::memcpy(&code, bytes + 2 * index, 2);
            return code;
        }
    }
};

// Bytes of a widened operand that the multibyte forms keep on the stack.
inline constexpr size_t kWideStackBytes = 200;

// One operand widened by a text type (see above), held while it lives.
class WideOperand {
public:
    WideOperand(const CollationObject& type, const uint8_t* text, size_t length);
    ~WideOperand();
    WideOperand(const WideOperand&) = delete;
    WideOperand& operator=(const WideOperand&) = delete;

    const uint8_t* data() const { return block_ ? block_ : local_; }
    size_t length() const { return length_; }  // bytes

    // Block type of the pool blocks the wide operands take.
    static constexpr int16_t kBlockType = 22;

private:
    alignas(2) uint8_t local_[kWideStackBytes];
    uint8_t* block_ = nullptr;
    size_t length_ = 0;
};

}  // namespace Kolvane
