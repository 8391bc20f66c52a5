// system_trigger_blr.cpp: the system triggers' BLR, composed at compile time
// from small builders so that each trigger reads as the tree it is.
#include "engine/requests/metadata/system_trigger_blr.h"

#include <array>

#include "qvapi.h"

namespace Kolvane {

namespace {

// ---- builders: each returns the bytes of one construct ----

template <size_t N>
using Blr = std::array<uint8_t, N>;

template <typename... T>
constexpr Blr<sizeof...(T)> bytes(T... values) {
    return {static_cast<uint8_t>(values)...};
}

template <size_t... N>
constexpr Blr<(N + ... + 0)> cat(const Blr<N>&... parts) {
    Blr<(N + ... + 0)> out{};
    size_t at = 0;
    (
        [&] {
            for (uint8_t byte : parts)
                out[at++] = byte;
        }(),
        ...);
    return out;
}

// A counted name.
template <size_t N>
constexpr Blr<N> name(const char (&text)[N]) {
    static_assert(N - 1 <= 31, "names are at most 31 bytes");
    Blr<N> out{};
    out[0] = static_cast<uint8_t>(N - 1);
    for (size_t i = 0; i + 1 < N; ++i)
        out[i + 1] = static_cast<uint8_t>(text[i]);
    return out;
}

// Character set of the text literals: that of the catalogue's names.
constexpr uint8_t kLiteralCharset = 3;

// A text literal.
template <size_t N>
constexpr auto text(const char (&value)[N]) {
    Blr<N + 5> out{};
    out[0] = blr_literal;
    out[1] = blr_text2;
    out[2] = kLiteralCharset;
    out[3] = 0;
    out[4] = static_cast<uint8_t>(N - 1);
    out[5] = 0;
    for (size_t i = 0; i + 1 < N; ++i)
        out[i + 6] = static_cast<uint8_t>(value[i]);
    return out;
}

// An INTEGER literal.
constexpr Blr<7> number(int32_t value) {
    const auto v = static_cast<uint32_t>(value);
    return bytes(blr_literal, blr_long, 0, v & 0xFF, (v >> 8) & 0xFF, (v >> 16) & 0xFF, (v >> 24) & 0xFF);
}

template <size_t N>
constexpr auto field(uint8_t context, const char (&field_name)[N]) {
    return cat(bytes(blr_field, context), name(field_name));
}

template <size_t... N>
constexpr auto trigger(const Blr<N>&... statements) {
    return cat(bytes(blr_version5, blr_begin), statements..., bytes(blr_end, blr_eoc));
}

template <size_t... N>
constexpr auto block(const Blr<N>&... statements) {
    return cat(bytes(blr_begin), statements..., bytes(blr_end));
}

template <size_t S, size_t T>
constexpr auto assign(const Blr<S>& source, const Blr<T>& target) {
    return cat(bytes(blr_assignment), source, target);
}

template <size_t N>
constexpr auto generator(const char (&generator_name)[N]) {
    return cat(bytes(blr_gen_id), name(generator_name), number(1));
}

// ---- the triggers ----

// RDB$GENERATORS, pre-store: the new generator's id is the next value of
// the generator that numbers generators.
constexpr auto kTrigger6 = trigger(assign(generator("RDB$GENERATORS"), field(1, "RDB$GENERATOR_ID")));

template <size_t N>
constexpr SystemTriggerBlr of(const Blr<N>& blr) {
    static_assert(N <= UINT16_MAX);
    return {blr.data(), static_cast<uint16_t>(N)};
}

}  // namespace

constinit const SystemTriggerBlr kSystemTriggerBlr[kSystemTriggerNumbers] = {
    {},              // 0
    {},              // 1
    {},              // 2
    {},              // 3
    {},              // 4
    {},              // 5
    of(kTrigger6),   // 6
};

}  // namespace Kolvane
