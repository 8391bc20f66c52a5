// The transliteration filter over segments in memory: reading and writing
// with a direct converter and through UNICODE_UCS2, characters cut at
// segment boundaries, and the errors of characters and sets it cannot
// convert.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/data/intl/charset_cache.h"
#include "engine/data/intl/intl_objects.h"
#include "engine/data/values/data_types.h"
#include "engine/requests/filters/text_filters.h"
#include "tests/engine/requests/filters/filter_source.h"

using namespace Kolvane;
using namespace Kolvane::test;

namespace {

// What the character-set cache's converters make of text, straight or
// through UNICODE_UCS2.
std::string converted(const std::string& text, uint16_t from, uint16_t to) {
    auto run = [](const std::string& in, uint16_t f, uint16_t t) {
        const ConverterObject* converter = CSET_find_converter(t, f);
        if (!converter)
            return std::string("<no converter>");
        std::string out(in.size() * 4 + 8, '\0');
        ConvertResult result = ConvertResult::ok;
        size_t used = 0;
        const size_t length = converter->convert(reinterpret_cast<uint8_t*>(out.data()), out.size(),
                                                 reinterpret_cast<const uint8_t*>(in.data()), in.size(), &result,
                                                 &used);
        out.resize(length);
        return result == ConvertResult::ok ? out : std::string("<failed>");
    };
    if (CSET_find_converter(to, from))
        return run(text, from, to);
    return run(run(text, from, CS_UNICODE_UCS2), CS_UNICODE_UCS2, to);
}

std::string read_through(const std::vector<std::string>& segments, uint16_t from, uint16_t to, uint16_t buffer,
                         intptr_t* last_code = nullptr, size_t* stages = nullptr) {
    std::vector<Bytes> stored;
    for (const std::string& segment : segments)
        stored.push_back(bytes_of(segment));
    FilterSource source(stored);
    FilterStage stage(&BFLT_transliterate, source, static_cast<int16_t>(from), static_cast<int16_t>(to));
    const intptr_t opened = stage.act(KO_FILTER_OPEN);
    if (opened) {
        if (last_code)
            *last_code = opened;
        return {};
    }
    std::string text;
    intptr_t code = 0;
    for (const Piece& piece : stage.read_all(buffer)) {
        text += piece.text;
        code = piece.code;
    }
    if (last_code)
        *last_code = code;
    if (stages)
        *stages = source.allocated();
    KoBlobFilterControl* lower = stage.control.source;
    stage.act(KO_FILTER_CLOSE);
    if (lower != source.control())
        lower->routine(KO_FILTER_CLOSE, lower);
    return text;
}

class Transliteration : public testing::Test {};

const std::string kAccented =
    "caf\xC3\xA9 cr\xC3\xA8me br\xC3\xBBl\xC3\xA9"
    "e";  // UNICODE_FSS

TEST_F(Transliteration, ReadsDirectlyAndThroughUcs2) {
    struct Case {
        const char* label;
        std::string text;
        uint16_t from;
        uint16_t to;
        size_t stages;  // controls the filter asked the stage below for
    };
    const Case cases[] = {
        {"FSS to UCS2: the set's own converter", kAccented, CS_UNICODE_FSS, CS_UNICODE_UCS2, 0},
        {"ASCII to FSS: a direct converter", "plain words", CS_ASCII, CS_UNICODE_FSS, 0},
        {"ASCII to NONE: through UCS2", "plain words", CS_ASCII, CS_NONE, 1},
        {"UCS2 to FSS", converted(kAccented, CS_UNICODE_FSS, CS_UNICODE_UCS2), CS_UNICODE_UCS2, CS_UNICODE_FSS, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        ASSERT_EQ(CSET_find_converter(c.to, c.from) == nullptr, c.stages == 1);
        for (uint16_t buffer : {uint16_t{1}, uint16_t{7}, uint16_t{512}}) {
            SCOPED_TRACE(buffer);
            intptr_t code = -1;
            size_t stages = 0;
            EXPECT_EQ(read_through({c.text}, c.from, c.to, buffer, &code, &stages), converted(c.text, c.from, c.to));
            EXPECT_EQ(code, 0);
            EXPECT_EQ(stages, c.stages);
        }
    }
}

TEST_F(Transliteration, CarriesACharacterCutAtASegmentBoundary) {
    // "é" is 0xC3 0xA9 in FSS; every cut of the text into two segments.
    const std::string text =
        "a\xC3\xA9"
        "b\xE2\x82\xAC"
        "c";
    for (size_t cut = 1; cut < text.size(); ++cut) {
        SCOPED_TRACE(cut);
        intptr_t code = -1;
        EXPECT_EQ(read_through({text.substr(0, cut), text.substr(cut)}, CS_UNICODE_FSS, CS_UNICODE_UCS2, 64, &code),
                  converted(text, CS_UNICODE_FSS, CS_UNICODE_UCS2));
        EXPECT_EQ(code, 0);
    }
}

TEST_F(Transliteration, RefusesWhatItCannotConvert) {
    struct Case {
        const char* label;
        std::vector<std::string> segments;
        uint16_t from;
        uint16_t to;
        intptr_t code;
    };
    const Case cases[] = {
        {"a character the target set lacks", {"ok \xC3\xA9"}, CS_UNICODE_FSS, CS_ASCII, qel_transliteration_failed},
        {"a byte the source set does not allow",
         {"ab\xFF"
          "cd"},
         CS_UNICODE_FSS,
         CS_UNICODE_UCS2,
         qel_transliteration_failed},
        {"a character still cut when the source ends",
         {"ab\xC3"},
         CS_UNICODE_FSS,
         CS_UNICODE_UCS2,
         qel_transliteration_failed},
        {"no converter from the source set", {"x"}, 99, CS_UNICODE_FSS, qel_text_subtype},
        {"no converter into the target set", {"x"}, CS_ASCII, 99, qel_text_subtype},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        intptr_t code = 0;
        read_through(c.segments, c.from, c.to, 64, &code);
        EXPECT_EQ(code, c.code);
    }
    // The open's status names the target set.
    FilterSource source({bytes_of("x")});
    FilterStage stage(&BFLT_transliterate, source, CS_ASCII, 99);
    EXPECT_EQ(stage.act(KO_FILTER_OPEN), qel_text_subtype);
    EXPECT_EQ(stage.status[1], qel_text_subtype);
    EXPECT_EQ(stage.status[2], STATUS_ARG_NUMBER);
    EXPECT_EQ(stage.status[3], 99);
}

TEST_F(Transliteration, WritesDirectlyAndThroughUcs2) {
    struct Case {
        const char* label;
        std::string text;
        uint16_t from;
        uint16_t to;
    };
    const Case cases[] = {
        {"FSS to UCS2", kAccented, CS_UNICODE_FSS, CS_UNICODE_UCS2},
        {"FSS to ASCII", "only ascii", CS_UNICODE_FSS, CS_ASCII},
        {"ASCII to NONE through UCS2", "only ascii", CS_ASCII, CS_NONE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        FilterSource sink;
        FilterStage stage(&BFLT_transliterate, sink, static_cast<int16_t>(c.from), static_cast<int16_t>(c.to));
        ASSERT_EQ(stage.act(KO_FILTER_CREATE), 0);
        ASSERT_EQ(stage.put(c.text.substr(0, 3)), 0);
        ASSERT_EQ(stage.put(c.text.substr(3)), 0);
        std::string stored;
        for (const Bytes& segment : sink.written())
            stored.append(segment.begin(), segment.end());
        EXPECT_EQ(stored, converted(c.text, c.from, c.to));
        EXPECT_EQ(sink.written().size(), 2u);
        KoBlobFilterControl* lower = stage.control.source;
        stage.act(KO_FILTER_CLOSE);
        if (lower != sink.control())
            lower->routine(KO_FILTER_CLOSE, lower);
    }
    FilterSource sink;
    FilterStage stage(&BFLT_transliterate, sink, CS_UNICODE_FSS, CS_ASCII);
    ASSERT_EQ(stage.act(KO_FILTER_CREATE), 0);
    EXPECT_EQ(stage.put("caf\xC3\xA9"), qel_transliteration_failed);
    EXPECT_TRUE(sink.written().empty());
    stage.act(KO_FILTER_CLOSE);
}

}  // namespace
