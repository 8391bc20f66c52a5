// sleuth_patterns.cpp: the SLEUTH check and merge.
#include "engine/data/intl/sleuth_patterns.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "engine/data/intl/string_predicates.h"
#include "engine/shared/base/engine_errors.h"

namespace Kolvane {

namespace {

constexpr size_t kCharacterEntries = 256;

bool special(uint16_t c) {
    switch (c) {
    case '$':
    case '%':
    case '*':
    case '+':
    case '-':
    case '?':
    case '@':
    case '[':
    case '~':
        return true;
    default:
        return false;
    }
}

enum class ElementKind : uint8_t { literal, any, char_class, never };

// One element of a compiled pattern.
struct Element {
    ElementKind kind;
    bool repeated;       // followed by "*"
    bool fold;           // compare without case
    uint16_t character;  // literal
    size_t class_begin;  // char_class: the members, pattern positions
    size_t class_end;
};

template <class Unit>
class SleuthMatcher {
public:
    SleuthMatcher(const CollationObject& type, uint16_t flags, const uint8_t* merged, size_t merged_length)
        : type_(type), pattern_(merged, merged_length) {
        compile(flags);
    }

    bool match(const uint8_t* text_bytes, size_t text_length) {
        const CharacterText<Unit> text(text_bytes, text_length);
        const size_t states = elements_.size() + 1;  // the last: all elements matched
        std::vector<uint8_t> live(states, 0), next(states, 0);
        live[0] = 1;
        close(live);
        for (size_t t = 0; t < text.count; ++t) {
            std::fill(next.begin(), next.end(), 0);
            bool any = false;
            const uint16_t c = text.at(t);
            for (size_t i = 0; i < elements_.size(); ++i) {
                if (!live[i] || !element_matches(elements_[i], c))
                    continue;
                next[elements_[i].repeated ? i : i + 1] = 1;
                any = true;
            }
            if (!any)
                return false;
            close(next);
            live.swap(next);
        }
        return live[elements_.size()] != 0;
    }

private:
    // A repeated element may match nothing: its position reaches the next.
    void close(std::vector<uint8_t>& set) const {
        for (size_t i = 0; i < elements_.size(); ++i)
            if (set[i] && elements_[i].repeated)
                set[i + 1] = 1;
    }

    void add(ElementKind kind, uint16_t character, bool fold, size_t* p, size_t begin = 0, size_t end = 0) {
        Element element{kind, false, fold, character, begin, end};
        if (kind != ElementKind::never && *p < pattern_.count && pattern_.at(*p) == '*') {
            element.repeated = true;
            ++*p;
        }
        elements_.push_back(element);
    }

    void compile(uint16_t flags) {
        elements_.reserve(pattern_.count);
        bool fold = flags & kSleuthCaseInsensitive;
        size_t p = 0;
        while (p < pattern_.count) {
            const uint16_t c = pattern_.at(p);
            const bool is_special = sizeof(Unit) == 1 || c < kCharacterEntries ? special(c) : false;
            if (c == '@' && p + 1 < pattern_.count && pattern_.at(p + 1) != 0) {
                p += 2;
                add(ElementKind::literal, pattern_.at(p - 1), fold, &p);
            } else if (!is_special) {
                ++p;
                add(ElementKind::literal, c, fold, &p);
            } else if (c == '?') {
                ++p;
                add(ElementKind::any, 0, fold, &p);
            } else if (c == '[') {
                size_t close = p + 1;
                while (close < pattern_.count && pattern_.at(close) != ']')
                    ++close;
                if (close == pattern_.count) {
                    p = close;
                    add(ElementKind::never, 0, fold, &p);
                } else {
                    const size_t begin = p + 1;
                    p = close + 1;
                    add(ElementKind::char_class, 0, fold, &p, begin, close);
                }
            } else if (c == '+' || c == '-') {
                if (p + 1 < pattern_.count) {
                    const uint16_t next = pattern_.at(p + 1);
                    if (next == 's' || next == 'S')
                        fold = c == '-';
                    p += 2;
                } else {
                    ++p;
                }
            } else {
                ++p;  // any other special character
            }
        }
    }

    bool element_matches(const Element& element, uint16_t c) const {
        switch (element.kind) {
        case ElementKind::literal:
            if (element.fold)
                return type_.upper_char(element.character) == type_.upper_char(c);
            return element.character == c;
        case ElementKind::any:
            return true;
        case ElementKind::char_class:
            return class_matches(element, element.fold ? type_.upper_char(c) : c);
        case ElementKind::never:
            break;
        }
        return false;
    }

    bool class_matches(const Element& element, uint16_t c) const {
        size_t q = element.class_begin;
        const size_t end = element.class_end;
        bool negated = false;
        if (q < end && pattern_.at(q) == '~') {
            negated = true;
            ++q;
        }
        while (q < end) {
            uint16_t low, high;
            if (pattern_.at(q) == '@' && q + 1 < end) {
                low = high = pattern_.at(q + 1);
                q += 2;
            } else if (q + 2 < end && pattern_.at(q + 1) == '-') {
                low = pattern_.at(q);
                high = pattern_.at(q + 2);
                q += 3;
            } else {
                low = high = pattern_.at(q);
                ++q;
            }
            if (c >= low && c <= high)
                return !negated;
        }
        return negated;
    }

    const CollationObject& type_;
    CharacterText<Unit> pattern_;
    std::vector<Element> elements_;
};

// Writes characters of Unit into the caller's output, never past its end.
template <class Unit>
class MergeOutput {
public:
    MergeOutput(uint8_t* output, size_t length) : output_(output), capacity_(length / sizeof(Unit)) {}

    void put(uint16_t c) {
        if (count_ == capacity_)
            ERRS_post_error(qel_arith_except);  // the merged pattern does not fit
        if constexpr (sizeof(Unit) == 1) {
            output_[count_] = static_cast<uint8_t>(c);
        } else {
            std::memcpy(output_ + 2 * count_, &c, 2);
        }
        ++count_;
        last_ = c;
    }
    bool ends_with_at() const { return count_ && last_ == '@'; }
    size_t bytes() const { return count_ * sizeof(Unit); }

private:
    uint8_t* output_;
    size_t capacity_;
    size_t count_ = 0;
    uint16_t last_ = 0;
};

struct Definition {
    size_t begin = 0;  // control string positions
    size_t end = 0;
    bool present = false;
};

template <class Unit>
size_t merge(const uint8_t* pattern_bytes, size_t pattern_length, const uint8_t* control_bytes, size_t control_length,
             uint8_t* output_bytes, size_t output_length) {
    const CharacterText<Unit> pattern(pattern_bytes, pattern_length);
    const CharacterText<Unit> control(control_bytes, control_length);
    MergeOutput<Unit> out(output_bytes, output_length);
    std::vector<Definition> definitions(kCharacterEntries);

    // The definitions and what precedes the ")".
    size_t q = 0;
    while (q < control.count && control.at(q) != ')') {
        const uint16_t c = control.at(q);
        if (c == '(') {
            ++q;
        } else if (q + 1 < control.count && control.at(q + 1) == '=') {
            Definition& definition = definitions[c < kCharacterEntries ? c : 0];
            q += 2;
            definition.begin = q;
            while (q < control.count) {
                const uint16_t d = control.at(q);
                if ((d == ',' || d == ')') && !(q > definition.begin && control.at(q - 1) == '@'))
                    break;
                ++q;
            }
            definition.end = q;
            definition.present = true;
            if (q < control.count && control.at(q) == ',')
                ++q;
        } else if (c == '@') {
            out.put(q + 1 < control.count ? control.at(q + 1) : '@');
            q += 2;
        } else {
            out.put(c);
            ++q;
        }
    }

    // The pattern, its characters replaced by their definitions.
    for (size_t p = 0; p < pattern.count; ++p) {
        const uint16_t c = pattern.at(p);
        const Definition* definition = c < kCharacterEntries && definitions[c].present ? &definitions[c] : nullptr;
        if (definition) {
            for (size_t d = definition->begin; d < definition->end; ++d)
                out.put(control.at(d));
            if (definition->end > definition->begin && control.at(definition->end - 1) == '@' && p + 1 < pattern.count)
                out.put(pattern.at(++p));
        } else {
            if ((sizeof(Unit) == 1 || c < kCharacterEntries) && special(c) && !out.ends_with_at())
                out.put('@');
            out.put(c);
        }
    }

    // The rest of the control string.
    if (q < control.count)
        for (++q; q < control.count; ++q)
            out.put(control.at(q));
    return out.bytes();
}

}  // namespace

bool INTL_sleuth_check(const CollationObject& type, uint16_t flags, const uint8_t* text, size_t text_length,
                       const uint8_t* merged, size_t merged_length) {
    return SleuthMatcher<uint8_t>(type, flags, merged, merged_length).match(text, text_length);
}

bool INTL_wide_sleuth_check(const CollationObject& type, uint16_t flags, const uint8_t* text, size_t text_length,
                            const uint8_t* merged, size_t merged_length) {
    return SleuthMatcher<uint16_t>(type, flags, merged, merged_length).match(text, text_length);
}

bool INTL_mb_sleuth_check(const CollationObject& type, uint16_t flags, const uint8_t* text, size_t text_length,
                          const uint8_t* merged, size_t merged_length) {
    const WideOperand wide_text(type, text, text_length);
    return SleuthMatcher<uint16_t>(type, flags, merged, merged_length).match(wide_text.data(), wide_text.length());
}

size_t INTL_sleuth_merge(const CollationObject&, const uint8_t* pattern, size_t pattern_length, const uint8_t* control,
                         size_t control_length, uint8_t* output, size_t output_length) {
    return merge<uint8_t>(pattern, pattern_length, control, control_length, output, output_length);
}

size_t INTL_wide_sleuth_merge(const CollationObject&, const uint8_t* pattern, size_t pattern_length,
                              const uint8_t* control, size_t control_length, uint8_t* output, size_t output_length) {
    return merge<uint16_t>(pattern, pattern_length, control, control_length, output, output_length);
}

size_t INTL_mb_sleuth_merge(const CollationObject& type, const uint8_t* pattern, size_t pattern_length,
                            const uint8_t* control, size_t control_length, uint8_t* output, size_t output_length) {
    const WideOperand wide_pattern(type, pattern, pattern_length);
    const WideOperand wide_control(type, control, control_length);
    return merge<uint16_t>(wide_pattern.data(), wide_pattern.length(), wide_control.data(), wide_control.length(),
                           output, output_length);
}

}  // namespace Kolvane
