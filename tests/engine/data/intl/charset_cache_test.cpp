// charset_cache_test.cpp: the character-set cache of a database and the
// text operations over it: objects made once and kept, character set 127,
// converters found and not found (and never looked for again), external
// sources, conversion with its truncation and transliteration errors,
// moves, comparison of long texts across sets, index keys, case and spaces.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/threads/thread_support.h"
#include "engine/data/intl/charset_cache.h"
#include "engine/data/intl/charset_text.h"
#include "engine/data/values/charset_routines.h"
#include "engine/data/values/conversions.h"
#include "tests/engine/data/intl/intl_fixture.h"
#include "tests/engine/data/values/values_fixture.h"

using namespace Kolvane;
using namespace Kolvane::test;

namespace {

// Every error posted on this thread, as "arith", "arith+translit",
// "arith+subtype:5"; the routine returns.
std::vector<std::string>& recorded() {
    thread_local std::vector<std::string> codes;
    return codes;
}
void record(QEL_STATUS code, std::initializer_list<QEL_STATUS> arguments) {
    std::string text = code == qel_arith_except ? "arith" : std::to_string(code);
    const QEL_STATUS* a = arguments.begin();
    if (arguments.size() >= 2 && a[0] == STATUS_ARG_CODE)
        text += a[1] == qel_transliteration_failed ? "+translit" : a[1] == qel_text_subtype ? "+subtype" : "+?";
    if (arguments.size() >= 4 && a[2] == STATUS_ARG_NUMBER)
        text += ":" + std::to_string(a[3]);
    recorded().push_back(text);
}
const ConversionErrors kRecording{record, true};

std::string last_error() {
    std::string last = recorded().empty() ? "" : recorded().back();
    recorded().clear();
    return last;
}

// An engine context over a database with a permanent pool and an
// attachment of the given character set.
class DatabaseScene {
public:
    explicit DatabaseScene(uint16_t attachment_charset) {
        database_.permanent_pool = MEM_create_pool(0, &database_.current_memory, &database_.peak_memory);
        attachment_.database = &database_;
        attachment_.charset = attachment_charset;
        context_.database = &database_;
        context_.attachment = &attachment_;
        context_.status_vector = status_;
        for (InUseList& list : context_.in_use)
            INUSE_reset(&list);
        THR_push_context(&context_);
        context_.kind = THREAD_CONTEXT_ENGINE;
    }
    ~DatabaseScene() {
        THR_pop_context();
        MEM_delete_pool(database_.permanent_pool);
    }
    DatabaseRecord& database() { return database_; }

private:
    ConfigRoot root_;
    DatabaseRecord database_;
    AttachmentRecord attachment_;
    EngineContext context_;
    QEL_STATUS status_[QEL_STATUS_LENGTH] = {};
};

std::string convert(uint16_t to, uint16_t from, const std::string& source, size_t room) {
    std::vector<uint8_t> out(room + 4, 0xA5);
    const size_t written = CSET_transliterate(to, out.data(), room, from, bytes_of(source), source.size(), kRecording);
    EXPECT_LE(written, room);
    EXPECT_EQ(out[room], 0xA5);
    return std::string(reinterpret_cast<const char*>(out.data()), written);
}

// An external character set 5: single bytes, widened as they are, and back
// for characters below 256.
size_t narrow_back(uint8_t* d, size_t dl, const uint8_t* s, size_t sl, ConvertResult* e, size_t* c) {
    if (!d) {
        *e = ConvertResult::ok;
        *c = 0;
        return sl / 2;
    }
    size_t used = 0, written = 0;
    *e = ConvertResult::ok;
    while (used + 2 <= sl && written < dl) {
        uint16_t code;
        std::memcpy(&code, s + used, 2);
        if (code > 255) {
            *e = ConvertResult::unmappable;
            break;
        }
        d[written++] = static_cast<uint8_t>(code);
        used += 2;
    }
    if (*e == ConvertResult::ok && used < sl)
        *e = ConvertResult::short_target;
    *c = used;
    return written;
}
const uint8_t kBlank[] = {' '};
CharsetObject* make_set_five(BlockPool* pool, uint16_t) {
    auto* charset = new (pool) CharsetObject(5, "TEST_FIVE", 1, 1, 1, kBlank);
    charset->to_ucs2 = new (pool) RoutineConverter(5, CS_UNICODE_UCS2, INTL_widen_bytes);
    charset->from_ucs2 = new (pool) RoutineConverter(CS_UNICODE_UCS2, 5, narrow_back);
    return charset;
}
int converter_asks = 0;
const ExternalCharsetSources kSources{
    [](uint16_t id) -> CharsetMaker { return id == 5 ? make_set_five : nullptr; },
    [](uint16_t) -> CollationMaker { return nullptr; },
    [](uint16_t, uint16_t) -> ConverterMaker {
        ++converter_asks;
        return nullptr;
    },
};

class CharsetCache : public testing::Test {
protected:
    void SetUp() override { recorded().clear(); }
    void TearDown() override { CSET_install_external_sources(nullptr); }
};

}  // namespace

TEST_F(CharsetCache, ObjectsAreMadeOnceForEachDatabase) {
    const CharsetObject* first;
    {
        DatabaseScene scene(CS_UNICODE_FSS);
        first = CSET_charset_object(CS_UNICODE_FSS);
        ASSERT_NE(first, nullptr);
        EXPECT_EQ(CSET_charset_object(CS_UNICODE_FSS), first);
        EXPECT_NE(scene.database().charsets, nullptr);
        const CollationObject* type = CSET_text_type_object(CS_UNICODE_FSS);
        ASSERT_NE(type, nullptr);
        EXPECT_EQ(CSET_text_type_object(CS_UNICODE_FSS), type);
        EXPECT_EQ(CSET_charset_entry(CS_UNICODE_FSS)->collations.at(0), type);
        // 127: the attachment's set, collation 0.
        EXPECT_EQ(CSET_charset_of(127), CS_UNICODE_FSS);
        EXPECT_EQ(CSET_charset_object(127), first);
        EXPECT_EQ(CSET_text_type_object(127), type);
        EXPECT_EQ(CSET_charset_of(0x0205), 5);
        // Unknown sets, and collations no source has.
        EXPECT_EQ(CSET_charset_object(5), nullptr);
        EXPECT_EQ(CSET_charset_entry(200), nullptr);
        EXPECT_EQ(CSET_text_type_object(0x0103), nullptr);
        EXPECT_FALSE(CSET_text_type_exists(0x0103));
        EXPECT_TRUE(CSET_text_type_exists(CS_OCTETS));
        EXPECT_FALSE(CSET_text_type_exists(CS_UNICODE_UCS2));  // a set without a text type
    }
    // Another thread state (no database): the process's cache.
    const CharsetObject* process = CSET_charset_object(CS_UNICODE_FSS);
    ASSERT_NE(process, nullptr);
    EXPECT_EQ(CSET_charset_object(CS_UNICODE_FSS), process);
    EXPECT_EQ(CSET_charset_of(127), CS_NONE);  // no attachment
}

TEST_F(CharsetCache, ConvertersFoundAndMissingOnesNotedOnce) {
    DatabaseScene scene(CS_NONE);
    const CharsetObject* fss = CSET_charset_object(CS_UNICODE_FSS);
    EXPECT_EQ(CSET_find_converter(CS_UNICODE_UCS2, CS_UNICODE_FSS), fss->to_ucs2);
    EXPECT_EQ(CSET_find_converter(CS_UNICODE_FSS, CS_UNICODE_UCS2), fss->from_ucs2);
    const ConverterObject* direct = CSET_find_converter(CS_UNICODE_FSS, CS_ASCII);
    ASSERT_NE(direct, nullptr);
    EXPECT_EQ(direct->from, CS_ASCII);
    EXPECT_EQ(CSET_find_converter(CS_UNICODE_FSS, CS_ASCII), direct);
    EXPECT_EQ(CSET_find_converter(CS_UNICODE_FSS, 127), nullptr);  // NONE to FSS: through UCS-2

    CSET_install_external_sources(&kSources);
    converter_asks = 0;
    EXPECT_EQ(CSET_find_converter(CS_ASCII, CS_NONE), nullptr);
    EXPECT_EQ(CSET_find_converter(CS_ASCII, CS_NONE), nullptr);
    EXPECT_EQ(converter_asks, 1);                                 // asked once, then remembered
    EXPECT_EQ(CSET_find_converter(CS_UNICODE_FSS, 77), nullptr);  // unknown source set
}

TEST_F(CharsetCache, TransliterationTable) {
    DatabaseScene scene(CS_NONE);
    CSET_install_external_sources(&kSources);
    struct Case {
        uint16_t to, from;
        std::string source;
        size_t room;
        std::string written, error;
    };
    const Case cases[] = {
        // Lost bytes must be spaces of the source set.
        {CS_ASCII, CS_UNICODE_FSS, "abc   ", 4, "abc ", ""},
        {CS_ASCII, CS_UNICODE_FSS, "abcdef", 4, "abcd", "arith"},  // what fitted stays
        {CS_NONE, CS_ASCII, "\xE9\xFF", 2, "\xE9\xFF", ""},        // NONE and OCTETS take bytes as they are
        {CS_OCTETS, CS_UNICODE_FSS, "ab  ", 2, "ab", ""},
        {CS_OCTETS, CS_ASCII, "abc", 2, "", "arith"},
        {CS_ASCII, CS_OCTETS, "abc", 8, "", "arith+translit"},
        {CS_ASCII, CS_UNICODE_FSS, "\xC3\xA9", 8, "", "arith+translit"},
        {CS_UNICODE_FSS, CS_ASCII, "", 8, "", ""},
        // Through UNICODE_UCS2.
        {CS_ASCII, CS_NONE, "abc", 8, "abc", ""},
        {CS_ASCII, CS_NONE, "a\xE9", 8, "", "arith+translit"},
        {CS_UNICODE_FSS, CS_NONE, "ab   ", 3, "ab ", ""},
        {CS_UNICODE_FSS, 5, "\xE9t\xE9", 8, "\xC3\xA9t\xC3\xA9", ""},  // the external set
        {5, CS_UNICODE_FSS, "\xE2\x82\xAC", 8, "", "arith+translit"},
        {CS_UNICODE_FSS, 9, "x", 8, "", "arith+subtype:9"},
        {9, CS_ASCII, "x", 8, "", "arith+subtype:9"},
        {CS_UNICODE_UCS2, CS_UNICODE_FSS, "\xC3\xA9", 2, wide({0xE9}), ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(convert(c.to, c.from, c.source, c.room), c.written)
            << c.from << " -> " << c.to << " of " << testing::PrintToString(c.source);
        EXPECT_EQ(last_error(), c.error) << c.from << " -> " << c.to << " of " << testing::PrintToString(c.source);
    }
    // The space needed, with no destination.
    EXPECT_EQ(CSET_transliterate(CS_UNICODE_UCS2, nullptr, 0, CS_UNICODE_FSS, bytes_of("abc"), 3, kRecording), 6u);
    EXPECT_EQ(CSET_transliterate(CS_UNICODE_FSS, nullptr, 0, CS_NONE, bytes_of("abc"), 3, kRecording), 9u);
    EXPECT_EQ(CSET_transliterate(CS_OCTETS, nullptr, 0, CS_NONE, bytes_of("abc"), 3, kRecording), 3u);
    EXPECT_EQ(last_error(), "");
}

TEST_F(CharsetCache, MovesPadWithTheTargetSetsSpace) {
    DatabaseScene scene(CS_NONE);
    // UNICODE_UCS2 pads with its two-byte space.
    Value ucs2 = Value::of(DT_CHAR, 7, 0, CS_UNICODE_UCS2);
    CSET_move_text(ucs2.desc, chr("ab", CS_ASCII).desc, kRecording);
    EXPECT_EQ(ucs2.raw(), wide("ab ") + " ");  // the last space cut in the middle
    Value octets = Value::of(DT_CHAR, 4, 0, CS_OCTETS);
    CSET_move_text(octets.desc, chr("ab", CS_ASCII).desc, kRecording);
    EXPECT_EQ(octets.raw(), std::string("ab\0\0", 4));
    Value fss = varchar("", 8, CS_UNICODE_FSS);
    CSET_move_text(fss.desc, chr("\xE9", CS_NONE).desc, kRecording);  // NONE 0xE9 has no UCS-2 form
    EXPECT_EQ(last_error(), "arith+translit");
    Value ascii = cstring("", 4, CS_ASCII);
    CSET_move_text(ascii.desc, chr("\xC3\xA9", CS_UNICODE_FSS).desc, kRecording);
    EXPECT_EQ(last_error(), "arith+translit");
    Value same = Value::of(DT_CHAR, 2, 0, CS_ASCII);
    CSET_move_text(same.desc, chr("abc", CS_ASCII).desc, kRecording);
    EXPECT_EQ(last_error(), "arith");
    EXPECT_EQ(same.raw(), "ab");
    CSET_move_text(same.desc, integer(7).desc, kRecording);  // a number moves as its text
    EXPECT_EQ(same.raw(), "7 ");
    EXPECT_EQ(last_error(), "");

    // Installed beneath the value conversions.
    CSET_install_charset_routines();
    EXPECT_EQ(&CONV_charset_routines(), &CONV_charset_routines());
    EXPECT_NE(&CONV_charset_routines(), &CONV_plain_charset_routines());
    Value target = varchar("", 8, CS_ASCII);
    EXPECT_EQ(posted([&] { CONV_move_value(chr("a\xC3\xA9", CS_UNICODE_FSS).desc, target.desc); }), "arith+translit");
    CONV_move_value(chr("xyz", CS_NONE).desc, target.desc);
    EXPECT_EQ(text_of(target), "xyz");
}

TEST_F(CharsetCache, ComparisonAcrossSetsOfAnyLength) {
    DatabaseScene scene(CS_NONE);
    const std::string long_text = std::string(300, 'a') + "b";
    const Value ascii = chr(long_text, CS_ASCII);
    EXPECT_EQ(CSET_compare_text(ascii.desc, varchar(long_text, 400, CS_UNICODE_FSS).desc, kRecording), 0);
    EXPECT_EQ(CSET_compare_text(ascii.desc, chr(long_text + "   ", CS_UNICODE_FSS).desc, kRecording), 0);
    EXPECT_EQ(CSET_compare_text(ascii.desc, chr(std::string(300, 'a') + "c", CS_UNICODE_FSS).desc, kRecording), -1);
    EXPECT_EQ(CSET_compare_text(chr(std::string(300, 'a') + "\xC3\xA9", CS_UNICODE_FSS).desc, ascii.desc, kRecording),
              1);
    // The same set under two text types compares without conversion.
    EXPECT_EQ(CSET_compare_text(chr("ab", CS_ASCII).desc, chr("ab  ", CS_ASCII).desc, kRecording), 0);
    EXPECT_EQ(last_error(), "");
    EXPECT_EQ(CSET_compare_text(chr("ab", 0x0102).desc, chr("ab", CS_ASCII).desc, kRecording), 0);
    EXPECT_EQ(last_error(), "arith+subtype:258");  // no collation 1 of ASCII
}

TEST_F(CharsetCache, IndexKeys) {
    DatabaseScene scene(CS_NONE);
    EXPECT_EQ(CSET_index_key_length(kIndexKeyNone, 10), 10u);
    EXPECT_EQ(CSET_index_key_length(kIndexKeyTextBase + 3, 10), 10u);
    EXPECT_EQ(CSET_index_key_length(kIndexKeyTextBase + 3, 300), 300u);
    struct Case {
        uint16_t key_type;
        Value value;
        uint16_t room;
        std::string key;
    };
    const Case cases[] = {
        {kIndexKeyOctets, chr(std::string("ab \0\0", 5), CS_OCTETS), 16, "ab "},  // blanks kept, NULs dropped
        {kIndexKeyNone, chr("ab  ", CS_NONE), 16, "ab"},
        {kIndexKeyFss, chr("\xC3\xA9  ", CS_UNICODE_FSS), 16, "\xC3\xA9"},
        {kIndexKeyTextBase + CS_ASCII, varchar("Ab c ", 10, CS_ASCII), 16, "Ab c"},
        {kIndexKeyNone, chr("abcdef", CS_NONE), 3, "abc"},
        {kIndexKeyFss, integer(-12), 16, "-12"},  // a number's text
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> buffer(c.room + 4, 0xA5);
        const ValueDescriptor key = CONV_describe(DT_CHAR, c.room, buffer.data());
        const size_t length = CSET_make_index_key(c.key_type, c.value.desc, key, 0);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer.data()), length), c.key) << c.key_type;
        EXPECT_EQ(buffer[c.room], 0xA5);
    }
    const std::string unknown_text_type = "arith+" + std::to_string(qel_text_subtype);
    EXPECT_EQ(posted([] { CSET_index_key_length(kIndexKeyTextBase + 0x0105, 4); }), unknown_text_type);
}

TEST_F(CharsetCache, CaseSpacesAndCharacters) {
    DatabaseScene scene(CS_NONE);
    Value ascii = varchar("abc\xE9z", 8, CS_ASCII);
    CSET_upper_value(ascii.desc);
    EXPECT_EQ(text_of(ascii), "ABC\xE9Z");
    Value octets = chr("abc", CS_OCTETS);
    CSET_upper_value(octets.desc);
    EXPECT_EQ(text_of(octets), "abc");
    EXPECT_EQ(CSET_upper_char(CS_OCTETS, 'a'), 'a');
    EXPECT_EQ(CSET_upper_char(CS_UNICODE_FSS, 'a'), 'A');
    EXPECT_EQ(CSET_upper_char(127, 'q'), 'Q');

    const std::string wide_spaces = wide("  ");
    EXPECT_TRUE(CSET_is_space_tail(CS_UNICODE_UCS2, bytes_of(wide_spaces), 4, 0));
    EXPECT_FALSE(CSET_is_space_tail(CS_UNICODE_UCS2, bytes_of(wide(" x")), 4, 0));
    EXPECT_TRUE(CSET_is_space_tail(CS_ASCII, bytes_of("ab  "), 4, 2));
    EXPECT_FALSE(CSET_is_space_tail(CS_OCTETS, bytes_of("ab  "), 4, 2));  // its space is the zero byte
    EXPECT_TRUE(CSET_is_space_tail(77, bytes_of("ab  "), 4, 2));          // unknown: a blank
    uint8_t buffer[5];
    CSET_pad_spaces(CS_UNICODE_UCS2, buffer, 5);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 5), wide("  ") + " ");
    CSET_pad_value(chr("x", CS_OCTETS).desc, buffer, 3);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 3), std::string(3, '\0'));

    const CollationObject* cached = nullptr;
    const std::string text =
        "\xC3\xA9\xE2\x82\xAC"
        "a\xE2\x82";
    const uint8_t* cursor = bytes_of(text);
    size_t remaining = text.size();
    EXPECT_EQ(CSET_next_char(&cached, CS_UNICODE_FSS, &cursor, &remaining), 0xE9);
    EXPECT_EQ(CSET_next_char(&cached, CS_UNICODE_FSS, &cursor, &remaining), 0x20AC);
    EXPECT_EQ(CSET_next_char(&cached, CS_UNICODE_FSS, &cursor, &remaining), 'a');
    EXPECT_EQ(remaining, 2u);
    EXPECT_EQ(CSET_next_char(&cached, CS_UNICODE_FSS, &cursor, &remaining), 0);  // cut off: nothing moves
    EXPECT_EQ(remaining, 2u);
    EXPECT_EQ(cached, CSET_text_type_object(CS_UNICODE_FSS));
}
