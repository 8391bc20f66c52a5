// merge_text_keys_test.cpp: merge joins on text keys in every built-in
// character set and under a collation with keys of its own, checked
// against a nested loop over the same rows and against the equality the
// test computes itself: trailing blanks, case, bytes below the blank,
// multi-byte characters, keys of hundreds of bytes (past the index key
// limit), indices that the plan does not use, and groups that spill past
// a block.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "common/memory/scope_guard.h"
#include "engine/data/intl/builtin_charsets.h"
#include "engine/data/intl/charset_cache.h"
#include "engine/data/intl/charset_text.h"
#include "engine/data/intl/sleuth_patterns.h"
#include "engine/data/intl/string_predicates.h"
#include "engine/data/sort/sort_merge.h"
#include "engine/data/sort/sort_temp_space.h"
#include "engine/data/values/charset_routines.h"
#include "engine/requests/optimizer/sort_maps.h"
#include "tests/engine/data/sort/sort_fixture.h"
#include "tests/engine/requests/executor/stream_optimizer.h"
#include "tests/engine/requests/optimizer/row_checks_fixture.h"

using namespace Kolvane;
using namespace Kolvane::test;
using namespace Kolvane::test::rows;

namespace {

constexpr uint16_t kRelationLeft = 150;
constexpr uint16_t kRelationRight = 151;

// ASCII under collation 1: letters compared without case, a shorter text
// read as padded with blanks.  Its key has two levels, as wide as many
// real collations make them: the text without its trailing blanks as
// 16-bit weights (its upper-cased bytes), a zero weight, then one byte per
// character saying whether it was a lower-case letter.  So "ab" and "AB"
// compare equal but have different keys, which sort next to each other,
// and a key takes three times the bytes of its text.
constexpr int16_t kNoCaseType = CS_ASCII | (1 << 8);

uint8_t upper(uint8_t c) { return c >= 'a' && c <= 'z' ? static_cast<uint8_t>(c - 32) : c; }

class NoCaseCollation final : public CollationObject {
public:
    NoCaseCollation() : CollationObject(kNoCaseType, "TEST_NOCASE", CS_ASCII, 1) {}

    size_t key_length(size_t length) const override { return 3 * length + 2; }
    size_t string_to_key(size_t source_length, const uint8_t* source, size_t capacity, uint8_t* key,
                         uint16_t) const override {
        while (source_length && source[source_length - 1] == ' ')
            --source_length;
        std::vector<uint8_t> whole;
        for (size_t i = 0; i < source_length; ++i) {
            whole.push_back(0);
            whole.push_back(upper(source[i]));
        }
        whole.insert(whole.end(), {0, 0});
        for (size_t i = 0; i < source_length; ++i)
            whole.push_back(source[i] != upper(source[i]) ? 1 : 0);
        const size_t length = std::min(whole.size(), capacity);
        std::memcpy(key, whole.data(), length);
        return length;
    }
    int compare(size_t length1, const uint8_t* text1, size_t length2, const uint8_t* text2) const override {
        for (size_t i = 0; i < std::max(length1, length2); ++i) {
            const uint8_t a = i < length1 ? upper(text1[i]) : ' ';
            const uint8_t b = i < length2 ? upper(text2[i]) : ' ';
            if (a != b)
                return a < b ? -1 : 1;
        }
        return 0;
    }
    uint16_t upper_char(uint16_t c) const override { return c < 256 ? upper(static_cast<uint8_t>(c)) : c; }
    uint16_t lower_char(uint16_t c) const override { return c >= 'A' && c <= 'Z' ? static_cast<uint16_t>(c + 32) : c; }
    size_t upper_string(size_t length, const uint8_t* source, size_t room, uint8_t* destination) const override {
        const size_t n = std::min(length, room);
        for (size_t i = 0; i < n; ++i)
            destination[i] = upper(source[i]);
        return n;
    }
    size_t to_wide(uint8_t* destination, size_t room, const uint8_t* source, size_t length, ConvertResult* error,
                   size_t* consumed) const override {
        return INTL_widen_bytes(destination, room, source, length, error, consumed);
    }
    bool contains(const uint8_t* v, size_t vl, const uint8_t* p, size_t pl) const override {
        return INTL_text_contains(*this, v, vl, p, pl);
    }
    bool like(const uint8_t* v, size_t vl, const uint8_t* p, size_t pl, uint16_t escape) const override {
        return INTL_text_like(*this, v, vl, p, pl, escape);
    }
    bool matches(const uint8_t* v, size_t vl, const uint8_t* p, size_t pl) const override {
        return INTL_text_matches(*this, v, vl, p, pl);
    }
    bool matching2_check(uint16_t flags, const uint8_t* v, size_t vl, const uint8_t* m, size_t ml) const override {
        return INTL_sleuth_check(*this, flags, v, vl, m, ml);
    }
    size_t matching2_merge(const uint8_t* p, size_t pl, const uint8_t* c, size_t cl, uint8_t* o,
                           size_t ol) const override {
        return INTL_sleuth_merge(*this, p, pl, c, cl, o, ol);
    }
    int char_to_wide(uint16_t* code, const uint8_t* text, size_t remaining) const override {
        if (!remaining)
            return -1;
        *code = text[0];
        return 1;
    }
};

CollationObject* make_no_case(BlockPool* pool, uint16_t) { return new (pool) NoCaseCollation(); }

const ExternalCharsetSources kTestCollation{
    [](uint16_t) -> CharsetMaker { return nullptr; },
    [](uint16_t text_type) -> CollationMaker { return text_type == kNoCaseType ? make_no_case : nullptr; },
    [](uint16_t, uint16_t) -> ConverterMaker { return nullptr; },
};

// The character-set level's text routines, installed for the test alone.
const CharsetRoutines kCharsetLevel{
    [](const ValueDescriptor& source, const ValueDescriptor& target, const ConversionErrors& errors) {
        CSET_move_text(target, source, errors);
    },
    [](uint16_t to, uint8_t* target, size_t target_length, uint16_t from, const uint8_t* source, size_t length,
       const ConversionErrors& errors) {
        return CSET_transliterate(to, target, target_length, from, source, length, errors);
    },
    CSET_compare_text,
};

// How the keys of one side are made: a common prefix, then one to three
// characters of the alphabet (or none), then up to two blanks.  A heavy
// key, when given, is stored heavy_count times more, each with zero to two
// blanks after it (and, under a case-blind collation, in either case).
struct KeyShape {
    std::vector<std::string> alphabet;
    size_t prefix = 0;  // of 'x' characters
    std::string heavy;
    size_t heavy_count = 0;
};

struct TextCase {
    const char* name;
    uint8_t left_dtype, right_dtype;
    int16_t text_type;
    uint16_t length;  // bytes of text each key holds
    KeyShape shape;
    size_t left_rows, right_rows;
    // Indices on both keys, and each side read through a union of one
    // member, so that the optimizer still plans a merge.
    bool indexed = false;
};

const std::vector<std::string> kLetters = {"a", "b", "A", "B", "!"};
const std::vector<std::string> kWide = {"a", "B", "\xC3\xA9", "\xD0\xB6", "\xE2\x82\xAC"};
// Bytes below the blank: after a common prefix they make a text lower than
// the shorter one.
const std::vector<std::string> kLowBytes = {"a", "b", std::string(1, '\0'), "\x01", "\x1F"};
const KeyShape kShort{kLetters, 0, "", 0};
const KeyShape kLowShort{kLowBytes, 0, "", 0};
const KeyShape kWideShort{kWide, 0, "", 0};
const KeyShape kWideLong{kWide, 280, "", 0};
const KeyShape kLongWithHeavyGroup{kLetters, 280, "q", 700};

const TextCase kTextCases[] = {
    {"none_varchar", DT_VARCHAR, DT_VARCHAR, CS_NONE, 12, kShort, 300, 200},
    {"octets_varchar", DT_VARCHAR, DT_VARCHAR, CS_OCTETS, 12, kShort, 300, 200},
    {"octets_varchar_low_bytes", DT_VARCHAR, DT_VARCHAR, CS_OCTETS, 12, kLowShort, 300, 200},
    {"none_varchar_low_bytes", DT_VARCHAR, DT_VARCHAR, CS_NONE, 12, kLowShort, 300, 200},
    {"octets_char", DT_CHAR, DT_CHAR, CS_OCTETS, 12, kShort, 300, 200},
    {"ascii_varchar", DT_VARCHAR, DT_VARCHAR, CS_ASCII, 12, kShort, 300, 200},
    {"ascii_char_with_varchar", DT_CHAR, DT_VARCHAR, CS_ASCII, 12, kShort, 300, 200},
    {"ascii_varchar_indexed", DT_VARCHAR, DT_VARCHAR, CS_ASCII, 12, kShort, 300, 200, true},
    {"fss_varchar", DT_VARCHAR, DT_VARCHAR, CS_UNICODE_FSS, 36, kWideShort, 300, 200},
    {"fss_long_keys", DT_VARCHAR, DT_VARCHAR, CS_UNICODE_FSS, 300, kWideLong, 300, 200},
    {"nocase_varchar", DT_VARCHAR, DT_VARCHAR, kNoCaseType, 12, kShort, 300, 200},
    {"nocase_varchar_indexed", DT_VARCHAR, DT_VARCHAR, kNoCaseType, 12, kShort, 300, 200, true},
    {"nocase_char_with_varchar", DT_CHAR, DT_VARCHAR, kNoCaseType, 12, kShort, 300, 200},
    // A key of 18002 bytes: too wide to take whole, the sort keeps the
    // text's length of it (enough for these texts).
    {"nocase_key_too_wide_to_take_whole", DT_VARCHAR, DT_VARCHAR, kNoCaseType, 6000, kShort, 60, 40},
    {"ascii_long_keys_group_past_a_block", DT_VARCHAR, DT_VARCHAR, CS_ASCII, 300, kLongWithHeavyGroup, 100, 60},
    {"nocase_long_keys_group_past_a_block", DT_VARCHAR, DT_VARCHAR, kNoCaseType, 300, kLongWithHeavyGroup, 100, 60},
};

void PrintTo(const TextCase& c, std::ostream* out) { *out << c.name; }

std::vector<std::string> make_keys(const KeyShape& shape, bool case_blind, size_t count, uint32_t seed) {
    std::mt19937 random(seed);
    auto below = [&](size_t n) { return static_cast<size_t>(random() % n); };
    const std::string prefix(shape.prefix, 'x');
    std::vector<std::string> keys;
    for (size_t i = 0; i < count; ++i) {
        std::string key = prefix;
        for (size_t n = below(4); n > 0; --n)
            key += shape.alphabet[below(shape.alphabet.size())];
        key.append(below(3), ' ');
        keys.push_back(key);
    }
    // The heavy key's copies go between the others, where the sort puts
    // them next to each other whatever their blanks (and case).
    for (size_t i = 0; i < shape.heavy_count; ++i) {
        std::string key = prefix + shape.heavy;
        if (case_blind && below(2))
            std::transform(key.begin(), key.end(), key.begin(), [](char c) { return static_cast<char>(upper(c)); });
        key.append(below(3), ' ');
        keys.insert(keys.begin() + static_cast<std::ptrdiff_t>(below(keys.size() + 1)), key);
    }
    return keys;
}

// The value as the relation holds it, reduced to what the comparison of
// values looks at: CHAR is padded to its length (with zero bytes under
// OCTETS), then trailing blanks do not count, and under the case-blind
// collation neither does the case.
std::string compared_form(std::string key, uint8_t dtype, int16_t text_type, uint16_t length) {
    if (dtype == DT_CHAR)
        key.resize(length, text_type == CS_OCTETS ? '\0' : ' ');
    while (!key.empty() && key.back() == ' ')
        key.pop_back();
    if (text_type == kNoCaseType)
        std::transform(key.begin(), key.end(), key.begin(), [](char c) { return static_cast<char>(upper(c)); });
    return key;
}

class MergeTextKeys : public RowChecks, public ::testing::WithParamInterface<TextCase> {
protected:
    // Comparisons go through the character-set level, as in the server.
    MergeTextKeys() : routines_(&CONV_charset_routines()) {
        CONV_install_charset_routines(&kCharsetLevel);
        CSET_install_external_sources(&kTestCollation);
    }
    ~MergeTextKeys() override {
        CSET_install_external_sources(nullptr);
        CONV_install_charset_routines(routines_);
    }

    ValueDescriptor key_field(uint8_t dtype) const {
        const uint16_t room = GetParam().length;
        const auto length = static_cast<uint16_t>(dtype == DT_VARCHAR ? room + 2 : room);
        return CONV_describe_text(dtype, GetParam().text_type, length, nullptr);
    }

    // FOR L, R WITH L.K = R.K: (L.ID, R.ID) of every row.
    Result join() {
        return run(selection({relation_of(kRelationLeft, 0), relation_of(kRelationRight, 1)},
                             where(eql(fid(0, 0), fid(1, 0)))),
                   {fid(0, 1), fid(1, 1)});
    }
    // The same join with each side read through a union of one member
    // (streams 2 and 3 over L and R), which no index serves.
    Result join_through_unions() {
        const Bytes left = Bytes{blr_union, 2, 1} + selection({relation_of(kRelationLeft, 0)}) +
                           map_of({fid(0, 0), fid(0, 1)});
        const Bytes right = Bytes{blr_union, 3, 1} + selection({relation_of(kRelationRight, 1)}) +
                            map_of({fid(1, 0), fid(1, 1)});
        return run(selection({left, right}, where(eql(fid(2, 0), fid(3, 0)))), {fid(2, 1), fid(3, 1)});
    }

    Result expected(const std::vector<std::string>& left, const std::vector<std::string>& right) const {
        const TextCase& c = GetParam();
        Result rows;
        for (size_t i = 0; i < left.size(); ++i)
            for (size_t j = 0; j < right.size(); ++j)
                if (compared_form(left[i], c.left_dtype, c.text_type, c.length) ==
                    compared_form(right[j], c.right_dtype, c.text_type, c.length))
                    rows.push_back({Cell{static_cast<int64_t>(i)}, Cell{static_cast<int64_t>(j)}});
        return sorted(rows);
    }

private:
    const CharsetRoutines* routines_;
};

TEST_P(MergeTextKeys, JoinsWhatANestedLoopJoins) {
    const TextCase& c = GetParam();
    ScratchDir directory("merge_text");
    ScopedEnv temp("QUORVALEX_TMP", directory.str());
    SORTER_reset_temp_directories_for_tests();
    auto forget_directory = make_scope_guard([] { SORTER_reset_temp_directories_for_tests(); });
    const bool case_blind = c.text_type == kNoCaseType;
    make_keyed_relation(kRelationLeft, "L", key_field(c.left_dtype));
    make_keyed_relation(kRelationRight, "R", key_field(c.right_dtype));
    const std::vector<std::string> left = make_keys(c.shape, case_blind, c.left_rows, 7);
    KeyShape right_shape = c.shape;
    right_shape.heavy_count = std::min<size_t>(c.shape.heavy_count, 4);
    const std::vector<std::string> right = make_keys(right_shape, case_blind, c.right_rows, 8);
    store_keys(kRelationLeft, left);
    store_keys(kRelationRight, right);
    if (c.indexed) {
        index(kRelationLeft, "L_K", {0});
        index(kRelationRight, "R_K", {0});
    }

    const Result merged = c.indexed ? join_through_unions() : join();
    const StreamBlock* merge = source_of(StreamKind::merge);
    ASSERT_NE(merge, nullptr);
    if (c.text_type == kNoCaseType) {
        // A collation key is taken whole, however long, up to a quarter of
        // a sort record; a wider one keeps the text's length.
        const size_t whole = 3u * c.length + 2;
        const auto* map = static_cast<const SortMap*>(merge->arguments[0].source->arguments[0].object);
        EXPECT_EQ(map->items[0].descriptor.length, whole <= kSortRecordLimit / 4 ? whole : c.length);
    }
    if (c.shape.heavy_count) {
        // The heavy group of the left side (river 1: the rivers come in
        // reverse) takes more than one block.
        const auto* map = static_cast<const SortMap*>(merge->arguments[2].source->arguments[0].object);
        EXPECT_GT(c.shape.heavy_count * ((map->length + 3u) & ~3u), MERGE_block_size);
    }
    Result looped;
    {
        StreamPlan plan;
        plan.push_join_condition = true;
        StreamOptimizer::Use use(plan);
        looped = join();
        EXPECT_FALSE(uses(StreamKind::merge));
    }
    const Result reference = expected(left, right);
    ASSERT_FALSE(reference.empty());
    EXPECT_EQ(looped.size(), reference.size());
    EXPECT_TRUE(sorted(looped) == reference) << "the nested loop and the test's own equality agree";
    EXPECT_EQ(merged.size(), reference.size());
    EXPECT_TRUE(sorted(merged) == reference) << "the merge joins the same pairs";
}

INSTANTIATE_TEST_SUITE_P(Cases, MergeTextKeys, ::testing::ValuesIn(kTextCases),
                         [](const ::testing::TestParamInfo<TextCase>& info) { return info.param.name; });

}  // namespace
