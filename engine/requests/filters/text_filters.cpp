// text_filters.cpp: the printable-text filter and the transliteration
// filter.

#include "engine/requests/filters/text_filters.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>
#include <vector>

#include "engine/data/intl/charset_cache.h"
#include "engine/data/intl/intl_objects.h"
#include "engine/requests/filters/line_filters.h"
#include "engine/shared/base/engine_errors.h"
#include "qvapi.h"

namespace Kolvane {

namespace {

// Turns blob segments into printable lines, or from one character set into another, as a stage in
// a chain of filter controls. Each entry point switches on the action, and the working state hangs
// from words[0] between calls: open or create makes it, get and put use it, close deletes it and
// clears the word. Reads pull bytes from the stage below with BFLT_read_source and keep what does
// not fit for the next call; writes convert a segment and push it to the stage below. Get answers
// KO_FILTER_SEGMENT while the current segment has more to give, 0 when it is complete and
// KO_FILTER_EOF at the end.
constexpr uint16_t kSegmentLimit = std::numeric_limits<uint16_t>::max();
// refill keeps at least this many bytes free behind the carried ones, so a read has useful room
// even when much is carried.
constexpr size_t kLeastWorkBuffer = 80;
constexpr uint32_t kRatioUnit = 128;   // the expansion ratio counts output bytes per 128 input bytes
constexpr size_t kFewCarried = 3;      // fewer carried bytes than this are topped up from the source
constexpr size_t kLongestOutput = 16;  // room for the output of any one character

// Hands the code back even when the control has no status vector, so a caller can fill the vector
// and return in one statement.
intptr_t fail(KoBlobFilterControl* control, QEL_STATUS code, std::initializer_list<QEL_STATUS> arguments = {}) {
    if (control->status)
        STATUS_build(control->status, code, arguments);
    return code;
}

// ---- printable text ----

struct TextState {
    std::vector<uint8_t> carry;  // delivered after a newline, not yet given out
    intptr_t source_last = 0;    // the source's answer to the last get segment
};

TextState* text_state(KoBlobFilterControl* control) { return reinterpret_cast<TextState*>(control->words[0]); }

// Newline (10) lies inside 8 to 13 and so survives the masking, which lets text_get look for it
// afterwards.
bool printable(uint8_t byte) { return (byte >= 8 && byte <= 13) || (byte >= 32 && byte <= 126); }

// Builds one line from carried bytes and, where allowed, a read from the source. With "ab\ncd"
// read as a whole segment, the first call gives "ab" and carries "cd"; the second gives "cd"
// without reading, because the source had answered 0.
intptr_t text_get(KoBlobFilterControl* control) {
    TextState* state = text_state(control);
    if (!state)
        return KO_FILTER_UNSUPPORTED;
    const size_t room = control->buffer_length;
    const bool had_carry = !state->carry.empty();
    size_t out = std::min(room, state->carry.size());
    if (out)
        std::memcpy(control->buffer, state->carry.data(), out);
    state->carry.erase(state->carry.begin(), state->carry.begin() + static_cast<long>(out));
    // Carried bytes are joined with fresh ones only if the source's segment is still unfinished.
    // After an answer of 0 the carry is the tail of a complete segment, and reading on would glue
    // the next segment to it.
    if (out < room && (!had_carry || state->source_last == KO_FILTER_SEGMENT)) {
        uint16_t got = 0;
        const intptr_t code = BFLT_read_source(KO_FILTER_GET_SEGMENT, control, static_cast<uint16_t>(room - out),
                                               control->buffer + out, &got);
        if (code == KO_FILTER_EOF) {
            // Bytes already taken from the carry go out first as a complete segment; the next call
            // finds no carry, reads again and reports the end.
            state->source_last = 0;
            if (!out)
                return KO_FILTER_EOF;
        } else if (code && code != KO_FILTER_SEGMENT) {
            return code;
        } else {
            state->source_last = code;
            out += got;
        }
    }
    // Carried bytes pass through here a second time, which is harmless: a "." is itself printable
    // and stays as it is.
    for (size_t i = 0; i < out; ++i)
        if (!printable(control->buffer[i]))
            control->buffer[i] = '.';
    const auto newline = static_cast<size_t>(std::find(control->buffer, control->buffer + out, '\n') - control->buffer);
    if (newline < out) {
        // The rest goes in front of what the carry still holds, because those bytes came earlier
        // in the text. The newline itself is skipped by the + 1.
        state->carry.insert(state->carry.begin(), control->buffer + newline + 1, control->buffer + out);
        control->segment_length = static_cast<uint16_t>(newline);
        return 0;
    }
    control->segment_length = static_cast<uint16_t>(out);
    // With bytes still carried the line is unfinished: 5 carried bytes and a buffer of 3 give 3
    // bytes and KO_FILTER_SEGMENT, and 2 stay for the next call.
    return state->carry.empty() ? state->source_last : KO_FILTER_SEGMENT;
}

// ---- transliteration ----

struct Transliteration {
    const ConverterObject* converter = nullptr;
    std::vector<uint8_t> work;  // bytes read from the source, not yet converted
    size_t carried = 0;
    uint32_t ratio = kRatioUnit;   // output bytes per 128 input bytes
    size_t longest_character = 1;  // of the source set
    intptr_t source_last = 0;
    bool source_ended = false;
    bool need_more = false;       // the carried bytes end inside a character
    std::vector<uint8_t> output;  // converted, for a buffer too short for one character
};

Transliteration* transliteration(KoBlobFilterControl* control) {
    return reinterpret_cast<Transliteration*>(control->words[0]);
}

// Asks the converter for the output size of length input bytes by passing neither target nor
// input.
size_t bound_of(const ConverterObject* converter, size_t length) {
    ConvertResult result = ConvertResult::ok;
    size_t consumed = 0;
    return converter->convert(nullptr, 0, nullptr, length, &result, &consumed);
}

// The control's length fields are 32-bit signed, so larger figures stop at the greatest value
// instead of wrapping to negative.
int32_t clamp32(uint64_t value) {
    return static_cast<int32_t>(std::min<uint64_t>(value, std::numeric_limits<int32_t>::max()));
}

// Splits the conversion through UNICODE_UCS2: a new stage below this one,
// a copy of it, takes the half next to the stored blob.
intptr_t split_through_ucs2(int16_t action, KoBlobFilterControl* control) {
    KoBlobFilterControl* below = control->source;
    const auto memory = below->routine(KO_FILTER_ALLOCATE, below);
    if (!memory)
        return fail(control, qel_virmemexh);
    auto* lower = reinterpret_cast<KoBlobFilterControl*>(memory);
    *lower = *control;
    // The copy must not keep words[0], which would make both stages use and delete the same state.
    std::memset(lower->words, 0, sizeof lower->words);
    lower->routine = &BFLT_transliterate;
    lower->source = below;
    control->source = lower;
    if (action == KO_FILTER_OPEN) {
        // For reading, set A to set B becomes A to UCS2 below and UCS2 to B here, so bytes rise
        // through the stages in that order. Writing runs downwards, hence the mirrored choice in
        // the other branch.
        lower->target_type = CS_UNICODE_UCS2;  // stored set -> UCS2 -> target
        control->source_type = CS_UNICODE_UCS2;
    } else {
        lower->source_type = CS_UNICODE_UCS2;  // source -> UCS2 -> stored set
        control->target_type = CS_UNICODE_UCS2;
    }
    return BFLT_transliterate(action, lower);
}

// Picks the converter, splitting if need be, then sizes the buffers. The sets are noted in from
// and to first, because a split rewrites the control's own fields and an error should still name
// the target the caller asked for.
intptr_t transliteration_start(int16_t action, KoBlobFilterControl* control) {
    const auto from = static_cast<uint16_t>(control->source_type);
    const auto to = static_cast<uint16_t>(control->target_type);
    const ConverterObject* converter = CSET_find_converter(to, from);
    if (!converter) {
        if (from == CS_UNICODE_UCS2 || to == CS_UNICODE_UCS2 || !CSET_find_converter(CS_UNICODE_UCS2, from) ||
            !CSET_find_converter(to, CS_UNICODE_UCS2))
            return fail(control, qel_text_subtype, {STATUS_ARG_NUMBER, to});
        if (const intptr_t code = split_through_ucs2(action, control))
            return code;
        // The split changed one of the control's sets, so the converter for this stage's half is
        // looked up afresh.
        converter = CSET_find_converter(static_cast<uint16_t>(control->target_type),
                                        static_cast<uint16_t>(control->source_type));
        if (!converter)
            return fail(control, qel_text_subtype, {STATUS_ARG_NUMBER, to});
    }
    auto* state = new Transliteration;
    control->words[0] = reinterpret_cast<intptr_t>(state);
    state->converter = converter;
    if (const CharsetObject* set = CSET_charset_object(static_cast<uint16_t>(control->source_type)))
        state->longest_character = std::max<size_t>(set->max_bytes_per_char, 1);
    // Read after a possible split, so this is the new lower stage, whose own start has already
    // filled in its sizes when opening.
    const KoBlobFilterControl* source = control->source;
    const size_t largest = action == KO_FILTER_OPEN ? static_cast<size_t>(std::max(source->max_segment, 0)) : 0;
    const size_t sample = largest ? largest : kRatioUnit;
    const size_t output = bound_of(converter, sample);
    // With a largest segment of 100 bytes and a bound of 200, the ratio is 200 * 128 / 100 = 256,
    // and a stored total of 1000 is reported as 2000. The floor of 1 keeps the ratio from rounding
    // down to zero.
    state->ratio = static_cast<uint32_t>(std::max<uint64_t>(uint64_t{output} * kRatioUnit / sample, 1));
    if (action == KO_FILTER_OPEN) {
        control->max_segment = clamp32(output);
        control->segment_count = source->segment_count;
        control->total_length = clamp32(uint64_t(std::max(source->total_length, 0)) * state->ratio / kRatioUnit);
    }
    state->work.resize(std::max({largest, output, kLeastWorkBuffer}));
    return 0;
}

// Tops the carried bytes up from the source -> 0 or its error.
intptr_t refill(KoBlobFilterControl* control, Transliteration* state) {
    // Growth keeps the carried bytes in place: with 200 bytes of work and 150 carried, only 50 are
    // free, so work becomes 350 and the read may bring 200.
    if (state->work.size() - state->carried < kLeastWorkBuffer)
        state->work.resize(state->carried + std::max<size_t>(kLeastWorkBuffer, state->work.size()));
    const auto room = static_cast<uint16_t>(std::min<size_t>(state->work.size() - state->carried, kSegmentLimit));
    uint16_t got = 0;
    const intptr_t code =
        BFLT_read_source(KO_FILTER_GET_SEGMENT, control, room, state->work.data() + state->carried, &got);
    // The end of the source is recorded rather than returned, since carried bytes may still have
    // to be converted.
    if (code == KO_FILTER_EOF) {
        state->source_ended = true;
        state->source_last = 0;
        return 0;
    }
    if (code && code != KO_FILTER_SEGMENT)
        return code;
    state->carried += got;
    state->source_last = code;
    return 0;
}

// Reads when there is nothing to convert or a character is incomplete. Otherwise it reads only
// within an unfinished source segment, if few bytes are carried or the buffer outsizes their
// estimated output: 10 carried bytes at ratio 256 fill about 20, so a buffer of 50 asks for more.
bool wants_more(const KoBlobFilterControl* control, const Transliteration* state) {
    if (!state->carried || state->need_more)
        return true;
    return state->source_last == KO_FILTER_SEGMENT &&
           (state->carried < kFewCarried || control->buffer_length > state->carried * state->ratio / kRatioUnit);
}

intptr_t segment_answer(const Transliteration* state) {
    return !state->output.empty() || state->carried || state->source_last == KO_FILTER_SEGMENT ? KO_FILTER_SEGMENT : 0;
}

// Gives out what was converted for a buffer too short for it.
intptr_t deliver_output(KoBlobFilterControl* control, Transliteration* state) {
    const size_t take = std::min<size_t>(control->buffer_length, state->output.size());
    if (take)
        std::memcpy(control->buffer, state->output.data(), take);
    state->output.erase(state->output.begin(), state->output.begin() + static_cast<long>(take));
    control->segment_length = static_cast<uint16_t>(take);
    return segment_answer(state);
}

// The caller's buffer cannot hold the next character: it is converted
// aside and handed out over as many calls as the buffer needs.
intptr_t convert_one(KoBlobFilterControl* control, Transliteration* state) {
    uint8_t aside[kLongestOutput];
    ConvertResult result = ConvertResult::ok;
    size_t used = 0;
    const size_t length = std::min(state->carried, state->longest_character);
    const size_t out = state->converter->convert(aside, sizeof aside, state->work.data(), length, &result, &used);
    // Without consumed input and produced output the caller would be asked to come back forever,
    // so either one missing is an error.
    if (!used || !out)
        return fail(control, qel_transliteration_failed);
    std::memmove(state->work.data(), state->work.data() + used, state->carried - used);
    state->carried -= used;
    state->output.assign(aside, aside + out);
    return deliver_output(control, state);
}

intptr_t transliteration_get(KoBlobFilterControl* control) {
    Transliteration* state = transliteration(control);
    if (!state)
        return KO_FILTER_UNSUPPORTED;
    // These bytes precede everything in work, so they must be gone before any more is converted.
    if (!state->output.empty())
        return deliver_output(control, state);
    for (;;) {
        if (wants_more(control, state) && !state->source_ended)
            if (const intptr_t code = refill(control, state))
                return code;
        state->need_more = false;
        control->segment_length = 0;
        // An empty source segment ends up here and is passed on with length 0 and the source's own
        // answer.
        if (!state->carried)
            return state->source_ended ? KO_FILTER_EOF : state->source_last;
        ConvertResult result = ConvertResult::ok;
        size_t used = 0;
        const size_t out = state->converter->convert(control->buffer, control->buffer_length, state->work.data(),
                                                     state->carried, &result, &used);
        if (result == ConvertResult::unmappable)
            return fail(control, qel_transliteration_failed);
        // Malformed input may only be a character cut short. With at most 3 bytes a character, 2
        // left over may still be completed, but 3 left over cannot be a cut one, and after the end
        // of the source nothing more will come.
        if (result == ConvertResult::malformed &&
            (state->carried - used >= state->longest_character || state->source_ended))
            return fail(control, qel_transliteration_failed);
        std::memmove(state->work.data(), state->work.data() + used, state->carried - used);
        state->carried -= used;
        // If something was converted before the cut character, that goes out first and the tail
        // stays carried; the next call comes back here with no output and then reads on, even past
        // a segment boundary.
        if (result == ConvertResult::malformed && !out) {
            state->need_more = true;  // a character cut at the end of what arrived
            continue;
        }
        if (result == ConvertResult::short_target && !out)
            return convert_one(control, state);
        control->segment_length = static_cast<uint16_t>(out);
        return segment_answer(state);
    }
}

// Each written segment has to convert completely, since nothing is carried from one put to the
// next.
intptr_t transliteration_put(KoBlobFilterControl* control) {
    Transliteration* state = transliteration(control);
    if (!state)
        return KO_FILTER_UNSUPPORTED;
    const size_t length = control->segment_length;
    state->work.resize(std::max(bound_of(state->converter, length), kLeastWorkBuffer));
    ConvertResult result = ConvertResult::ok;
    size_t used = 0;
    const size_t out =
        state->converter->convert(state->work.data(), state->work.size(), control->buffer, length, &result, &used);
    if (result != ConvertResult::ok || used != length)
        return fail(control, qel_transliteration_failed);
    KoBlobFilterControl* source = control->source;
    // Output can outgrow a 16-bit segment length: 70000 bytes go down as pieces of 65535 and 4465,
    // each counted as a segment of its own. The second condition lets an empty segment through
    // once.
    for (size_t at = 0; at < out || (!out && !at); at += kSegmentLimit) {
        const auto piece = static_cast<uint16_t>(std::min<size_t>(out - at, kSegmentLimit));
        // The lower stage reports into the caller's status vector, so its error reaches the caller
        // unchanged.
        source->status = control->status;
        source->buffer = state->work.data() + at;
        source->buffer_length = piece;
        source->segment_length = piece;
        if (const intptr_t code = source->routine(KO_FILTER_PUT_SEGMENT, source))
            return code;
        ++control->segment_count;
        control->total_length = clamp32(uint64_t(std::max(control->total_length, 0)) + piece);
        control->max_segment = std::max<int32_t>(control->max_segment, piece);
        if (!out)
            break;
    }
    return 0;
}

}  // namespace

intptr_t BFLT_text(int16_t action, KoBlobFilterControl* control) {
    return BFLT_answer([&]() -> intptr_t {
        switch (action) {
        case KO_FILTER_OPEN:
            // A control opened again drops its earlier state, carry included, before the new one
            // is made.
            delete text_state(control);
            control->words[0] = reinterpret_cast<intptr_t>(new TextState);
            // These figures are taken over from the source and so describe its segments, not the
            // lines they are split into.
            control->total_length = control->source->total_length;
            control->max_segment = control->source->max_segment;
            control->segment_count = control->source->segment_count;
            return 0;
        case KO_FILTER_GET_SEGMENT:
            return text_get(control);
        case KO_FILTER_CLOSE:
            delete text_state(control);
            control->words[0] = 0;
            return 0;
        case KO_FILTER_ALLOCATE:
        case KO_FILTER_FREE:
            return 0;
        default:
            return KO_FILTER_UNSUPPORTED;
        }
    });
}

intptr_t BFLT_transliterate(int16_t action, KoBlobFilterControl* control) {
    return BFLT_answer([&]() -> intptr_t {
        switch (action) {
        case KO_FILTER_OPEN:
        case KO_FILTER_CREATE:
            return transliteration_start(action, control);
        case KO_FILTER_GET_SEGMENT:
            return transliteration_get(control);
        case KO_FILTER_PUT_SEGMENT:
            return transliteration_put(control);
        case KO_FILTER_CLOSE:
            delete transliteration(control);
            control->words[0] = 0;
            return 0;
        case KO_FILTER_ALLOCATE:
        case KO_FILTER_FREE:
            return 0;
        default:
            return KO_FILTER_UNSUPPORTED;
        }
    });
}

}  // namespace Kolvane
