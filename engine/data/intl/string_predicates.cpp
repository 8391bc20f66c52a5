// string_predicates.cpp: CONTAINING, LIKE and MATCHES.
#include "engine/data/intl/string_predicates.h"

#include <vector>

#include "engine/shared/base/engine_errors.h"
#include "engine/shared/objects/engine_records.h"

namespace Kolvane {

namespace {

enum class Token : uint8_t { literal, any_one, any_run };

// The wildcards of one pattern language; escape 0 means none.
struct Wildcards {
    uint16_t any_run;
    uint16_t any_one;
    uint16_t escape;
};

constexpr Wildcards kLike{'%', '_', 0};
constexpr Wildcards kMatches{'*', '?', 0};

template <class Unit>
class Pattern {
public:
    Pattern(const uint8_t* bytes, size_t length, Wildcards wildcards) : text_(bytes, length), wild_(wildcards) {}

    size_t size() const { return text_.count; }

    // Posts `like_escape_invalid` for an escape that is not followed by
    // itself or a wildcard.
    void check_escapes() const {
        if (!wild_.escape)
            return;
        for (size_t i = 0; i < text_.count; ++i) {
            if (text_.at(i) != wild_.escape)
                continue;
            if (i + 1 == text_.count)
                ERRS_post_error(qel_like_escape_invalid);
            const uint16_t next = text_.at(i + 1);
            if (next != wild_.escape && next != wild_.any_run && next != wild_.any_one)
                ERRS_post_error(qel_like_escape_invalid);
            ++i;
        }
    }

    // The token at position: its kind, its character and its width.
    Token at(size_t position, uint16_t* character, size_t* width) const {
        const uint16_t c = text_.at(position);
        if (wild_.escape && c == wild_.escape) {
            *character = text_.at(position + 1);
            *width = 2;
            return Token::literal;
        }
        *character = c;
        *width = 1;
        if (c == wild_.any_run)
            return Token::any_run;
        if (c == wild_.any_one)
            return Token::any_one;
        return Token::literal;
    }

    // The position after the run wildcards that start at position.
    size_t skip_runs(size_t position) const {
        uint16_t character;
        size_t width;
        while (position < size() && at(position, &character, &width) == Token::any_run)
            position += width;
        return position;
    }

private:
    CharacterText<Unit> text_;
    Wildcards wild_;
};

// The whole text against the pattern.  Goes back only to the last run
// wildcard seen: each retry moves that wildcard's start one character on.
template <class Unit>
bool wildcard_match(const uint8_t* text_bytes, size_t text_length, const Pattern<Unit>& pattern) {
    const CharacterText<Unit> text(text_bytes, text_length);
    size_t t = 0, p = 0;
    bool have_run = false;
    size_t run_pattern = 0, run_text = 0;
    while (t < text.count) {
        if (p < pattern.size()) {
            uint16_t character;
            size_t width;
            const Token token = pattern.at(p, &character, &width);
            if (token == Token::any_run) {
                p = pattern.skip_runs(p);
                if (p == pattern.size())
                    return true;
                have_run = true;
                run_pattern = p;
                run_text = t;
                continue;
            }
            if (token == Token::any_one || character == text.at(t)) {
                p += width;
                ++t;
                continue;
            }
        }
        if (!have_run)
            return false;
        p = run_pattern;
        t = ++run_text;
    }
    return pattern.skip_runs(p) == pattern.size();
}

// Knuth-Morris-Pratt over the folded characters: linear in both lengths.
template <class Unit>
bool contains(const CollationObject& type, const uint8_t* text_bytes, size_t text_length, const uint8_t* pattern_bytes,
              size_t pattern_length) {
    const CharacterText<Unit> text(text_bytes, text_length);
    const CharacterText<Unit> pattern(pattern_bytes, pattern_length);
    if (!pattern.count)
        return true;
    if (pattern.count > text.count)
        return false;
    std::vector<uint16_t> folded(pattern.count);
    for (size_t i = 0; i < pattern.count; ++i)
        folded[i] = type.upper_char(pattern.at(i));
    // border[i]: length of the longest proper border of folded[0..i].
    std::vector<size_t> border(pattern.count, 0);
    for (size_t i = 1, k = 0; i < pattern.count; ++i) {
        while (k && folded[i] != folded[k])
            k = border[k - 1];
        if (folded[i] == folded[k])
            ++k;
        border[i] = k;
    }
    for (size_t t = 0, k = 0; t < text.count; ++t) {
        const uint16_t c = type.upper_char(text.at(t));
        while (k && c != folded[k])
            k = border[k - 1];
        if (c == folded[k] && ++k == pattern.count)
            return true;
    }
    return false;
}

template <class Unit>
bool like(const uint8_t* text, size_t text_length, const uint8_t* pattern, size_t pattern_length, uint16_t escape) {
    Wildcards wildcards = kLike;
    wildcards.escape = escape;
    const Pattern<Unit> reader(pattern, pattern_length, wildcards);
    reader.check_escapes();
    return wildcard_match(text, text_length, reader);
}

template <class Unit>
bool matches(const uint8_t* text, size_t text_length, const uint8_t* pattern, size_t pattern_length) {
    return wildcard_match(text, text_length, Pattern<Unit>(pattern, pattern_length, kMatches));
}

}  // namespace

WideOperand::WideOperand(const CollationObject& type, const uint8_t* text, size_t length) {
    ConvertResult error;
    size_t consumed;
    const size_t needed = type.to_wide(nullptr, 0, text, length, &error, &consumed);
    uint8_t* target = local_;
    size_t room = sizeof local_;
    if (needed > room) {
        const EngineContext* context = ENG_current_context();
        BlockPool* pool = context && context->default_pool ? context->default_pool : MEM_default_pool();
        block_ = static_cast<uint8_t*>(pool->allocate(needed + 4, kBlockType));
        target = block_;
        room = needed;
    }
    length_ = type.to_wide(target, room, text, length, &error, &consumed);
}

WideOperand::~WideOperand() {
    if (block_)
        BlockPool::release(block_);
}

bool INTL_text_contains(const CollationObject& type, const uint8_t* text, size_t text_length, const uint8_t* pattern,
                        size_t pattern_length) {
    return contains<uint8_t>(type, text, text_length, pattern, pattern_length);
}

bool INTL_wide_contains(const CollationObject& type, const uint8_t* text, size_t text_length, const uint8_t* pattern,
                        size_t pattern_length) {
    return contains<uint16_t>(type, text, text_length, pattern, pattern_length);
}

bool INTL_mb_contains(const CollationObject& type, const uint8_t* text, size_t text_length, const uint8_t* pattern,
                      size_t pattern_length) {
    const WideOperand wide_text(type, text, text_length);
    const WideOperand wide_pattern(type, pattern, pattern_length);
    return contains<uint16_t>(type, wide_text.data(), wide_text.length(), wide_pattern.data(), wide_pattern.length());
}

bool INTL_text_like(const CollationObject&, const uint8_t* text, size_t text_length, const uint8_t* pattern,
                    size_t pattern_length, uint16_t escape) {
    return like<uint8_t>(text, text_length, pattern, pattern_length, escape);
}

bool INTL_wide_like(const CollationObject&, const uint8_t* text, size_t text_length, const uint8_t* pattern,
                    size_t pattern_length, uint16_t escape) {
    return like<uint16_t>(text, text_length, pattern, pattern_length, escape);
}

bool INTL_mb_like(const CollationObject& type, const uint8_t* text, size_t text_length, const uint8_t* pattern,
                  size_t pattern_length, uint16_t escape) {
    const WideOperand wide_text(type, text, text_length);
    const WideOperand wide_pattern(type, pattern, pattern_length);
    return like<uint16_t>(wide_text.data(), wide_text.length(), wide_pattern.data(), wide_pattern.length(), escape);
}

bool INTL_text_matches(const CollationObject&, const uint8_t* text, size_t text_length, const uint8_t* pattern,
                       size_t pattern_length) {
    return matches<uint8_t>(text, text_length, pattern, pattern_length);
}

bool INTL_wide_matches(const CollationObject&, const uint8_t* text, size_t text_length, const uint8_t* pattern,
                       size_t pattern_length) {
    return matches<uint16_t>(text, text_length, pattern, pattern_length);
}

bool INTL_mb_matches(const CollationObject& type, const uint8_t* text, size_t text_length, const uint8_t* pattern,
                     size_t pattern_length) {
    const WideOperand wide_text(type, text, text_length);
    const WideOperand wide_pattern(type, pattern, pattern_length);
    return matches<uint16_t>(wide_text.data(), wide_text.length(), wide_pattern.data(), wide_pattern.length());
}

}  // namespace Kolvane
