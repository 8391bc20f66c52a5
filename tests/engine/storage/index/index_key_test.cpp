// index_key_test.cpp: index keys: the known vectors, and per key type a
// seeded property test that the order of keys is the order of the values.
#include "engine/storage/index/index_key.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "common/memory/memory_pool.h"
#include "engine/data/intl/builtin_collations.h"
#include "engine/data/intl/intl_objects.h"
#include "engine/data/values/comparison.h"

namespace {

using namespace Kolvane;
using Bytes = std::vector<uint8_t>;

IndexDescription index_of(std::initializer_list<uint16_t> key_types, uint8_t flags = 0) {
    IndexDescription description;
    description.flags = flags;
    for (uint16_t type : key_types)
        description.segments[description.segment_count++] = {description.segment_count, type};
    return description;
}

// A value and the storage it points at.
struct Value {
    // The descriptor's address must point into this object's own bytes; the functions below that
    // fill or copy a value all end by setting it so.
    ValueDescriptor d;
    std::vector<uint8_t> bytes;
    Value() = default;
    // A memberwise copy would leave the address pointing into the source's storage. Vectors of
    // values copy their elements when they grow and then destroy the old ones, so the address has
    // to be set anew here and in the assignment.
    Value(const Value& other) : d(other.d), bytes(other.bytes) { d.address = bytes.data(); }
    Value& operator=(const Value& other) {
        d = other.d;
        bytes = other.bytes;
        d.address = bytes.data();
        return *this;
    }
    template <class T>
    static Value of(uint8_t dtype, T number, int8_t scale = 0) {
        Value v;
        v.bytes.resize(sizeof(T));
        // The number's bytes are stored as they are, so T must be the type that dtype stands for;
        // nothing here checks that the two agree.
        std::memcpy(v.bytes.data(), &number, sizeof(T));
        v.d.dtype = dtype;
        v.d.scale = scale;
        v.d.length = sizeof(T);
        v.d.address = v.bytes.data();
        return v;
    }
    static Value text(const std::string& s, int16_t sub_type = 0) {
        Value v;
        v.bytes.assign(s.begin(), s.end());
        // The extra zero byte is not counted in the length. It gives even an empty text some
        // storage, and so an address to point at. Code that needs the size of the text must take
        // it from the descriptor, not from bytes.
        v.bytes.push_back(0);
        v.d.dtype = DT_CHAR;
        v.d.length = static_cast<uint16_t>(s.size());
        // For texts the sub type carries the character set, which the tests of the collations rely
        // on.
        v.d.sub_type = sub_type;
        v.d.address = v.bytes.data();
        return v;
    }
    static Value null_of(uint8_t dtype, uint16_t length) {
        Value v;
        v.bytes.assign(length, 0);
        v.d.dtype = dtype;
        v.d.length = length;
        // The flag is what makes the value null. The zero bytes behind it are only storage of the
        // declared length.
        v.d.flags = DESC_NULL;
        v.d.address = v.bytes.data();
        return v;
    }
};

Bytes key_of(const IndexDescription& description, std::vector<const Value*> values, bool partial = false) {
    // These pointers lead into the caller's values, which must live until the key is built. Their
    // number is passed as the segment count, so a caller gives one value per segment.
    std::vector<const ValueDescriptor*> descriptors;
    for (const Value* v : values)
        descriptors.push_back(&v->d);
    IndexKey key;
    EXPECT_EQ(BTX_make_key(description, static_cast<uint16_t>(descriptors.size()), descriptors.data(), &key, partial),
              KeyResult::ok);
    return Bytes(key.data, key.data + key.length);
}

Bytes key1(uint16_t key_type, const Value& v, bool partial = false) {
    return key_of(index_of({key_type}), {&v}, partial);
}

// Comparison functions promise only the sign of their result, not its size, so results are cut
// down to -1, 0 or 1 before two of them are compared.
int sign(int x) { return (x > 0) - (x < 0); }

int key_order(const Bytes& a, const Bytes& b, bool descending = false) {
    return sign(BTX_compare_keys(a.data(), a.size(), b.data(), b.size(), descending));
}

TEST(IndexKeyVectors, KnownKeys) {
    struct Case {
        const char* what;
        Bytes key;
        Bytes expected;
    };
    const double minus_one = -1.0;
    const Value a = Value::text("A"), b = Value::text("B");
    // A double is keyed by its big-endian bytes with the sign bit flipped when it is not negative
    // and with all bits inverted when it is, then its trailing zero bytes are dropped: 1.0 is 3F
    // F0 and zeros, which becomes BF F0. In the compound key the text A with its end mark is
    // filled up with zeros to four bytes behind the marker 02, while the last segment, behind 01,
    // is not filled up.
    const Case cases[] = {
        {"double 0.0", key1(KT_NUMERIC, Value::of<double>(DT_DOUBLE, 0.0)), {0x80}},
        {"double -0.0 as 0.0", key1(KT_NUMERIC, Value::of<double>(DT_DOUBLE, -0.0)), {0x80}},
        {"double 1.0", key1(KT_NUMERIC, Value::of<double>(DT_DOUBLE, 1.0)), {0xBF, 0xF0}},
        {"double -1.0",
         key1(KT_NUMERIC, Value::of<double>(DT_DOUBLE, minus_one)),
         {0x40, 0x0F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
        {"null numeric", key1(KT_NUMERIC, Value::null_of(DT_DOUBLE, 8)), Bytes(8, 0xFF)},
        // Dates sort in date order on both sides of day 0.
        {"date -1", key1(KT_DATE, Value::of<int32_t>(DT_DATE, -1)), {0x7F, 0xFF, 0xFF, 0xFF}},
        {"date -2", key1(KT_DATE, Value::of<int32_t>(DT_DATE, -2)), {0x7F, 0xFF, 0xFF, 0xFE}},
        {"date 0", key1(KT_DATE, Value::of<int32_t>(DT_DATE, 0)), {0x80}},
        {"time 0", key1(KT_TIME, Value::of<uint32_t>(DT_TIME, 0)), {0x80}},
        // Blank-safe text: trailing blanks dropped, the end mark 0x1F after.
        {"text ab", key1(KT_STRING, Value::text("ab")), {'a', 'b', 0x1F}},
        {"text 'ab  '", key1(KT_STRING, Value::text("ab  ")), {'a', 'b', 0x1F}},
        {"empty text", key1(KT_STRING, Value::text("")), {0x1F}},
        {"blank text", key1(KT_STRING, Value::text("   ")), {0x1F}},
        {"blank before a low byte", key1(KT_STRING, Value::text("a \x01")), {'a', 0x1E, 0x02, 0x01, 0x1F}},
        {"escaped 1E 1F", key1(KT_STRING, Value::text("\x1E\x1F")), {0x1E, 0x00, 0x1E, 0x01, 0x1F}},
        {"STARTING WITH 'ab '", key1(KT_STRING, Value::text("ab "), true), {'a', 'b'}},
        {"STARTING WITH ''", key1(KT_STRING, Value::text(""), true), {}},
        {"octets keep no end mark", key1(KT_BYTES, Value::text(std::string("ab\0\0", 4))), {'a', 'b'}},
        {"octets empty", key1(KT_BYTES, Value::text("")), {0x00}},
        {"compound A, B",
         key_of(index_of({KT_STRING, KT_STRING}), {&a, &b}),
         {0x02, 'A', 0x1F, 0x00, 0x00, 0x01, 'B', 0x1F}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.key, c.expected) << c.what;
}

TEST(IndexKeyVectors, Int64ScalesMeetAndLengthLimit) {
    // 1.0000 at scale -4 and 1.00 at scale -2 give one key.
    EXPECT_EQ(key1(KT_INT64, Value::of<int64_t>(DT_BIGINT, 10000, -4)),
              key1(KT_INT64, Value::of<int64_t>(DT_BIGINT, 100, -2)));
    // 10000 at scale -4 is the value 1, which comes out as the part 0.0001 with nothing left over;
    // 100 at scale -2 must lead to the same pair.
    const Int64KeyParts parts = BTX_int64_key(10000, -4);
    EXPECT_DOUBLE_EQ(parts.part, 0.0001);
    EXPECT_EQ(parts.remainder, 0);

    // 253 bytes of text and the end mark: 254; a 255-byte key is kept,
    // 256 bytes are refused.
    IndexDescription description = index_of({KT_BYTES});
    // The length is checked for the refused key too: it says 256, so the key buffer holds at least
    // one byte more than a stored key.
    for (size_t length : {255u, 256u}) {
        const Value v = Value::text(std::string(length, 'x'));
        const ValueDescriptor* d = &v.d;
        IndexKey key;
        EXPECT_EQ(BTX_make_key(description, 1, &d, &key, false), length == 255 ? KeyResult::ok : KeyResult::too_big)
            << length;
        EXPECT_EQ(key.length, length);
    }
}

// Long texts: a key is too long as soon as its text, without trailing
// pads, would pass the limit, whatever the value's length; the encoder
// writes no more than a stored key and one byte, and never cuts a text
// before dropping its trailing pads (which would key "a", many blanks,
// "b" as "a").
TEST(IndexKeyVectors, LongTextsAreTooLongNeverCut) {
    struct Case {
        const char* what;
        std::vector<uint16_t> key_types;
        std::string text;
        int16_t charset;
        KeyResult result;
        Bytes key;  // checked when the key is kept
    };
    const std::string inner_blanks = "a" + std::string(600, ' ') + "b";
    const std::string inner_nuls = "a" + std::string(600, '\0') + "b";
    // An empty key in a row means that the bytes are not compared, only the result and the length.
    // The rows with inner pads end in a letter, so their pads are not trailing and must count in
    // full.
    const Case cases[] = {
        {"trailing blanks past the buffer", {KT_STRING}, "a" + std::string(600, ' '), 0, KeyResult::ok, {'a', 0x1F}},
        {"inner blanks past the buffer", {KT_STRING}, inner_blanks, 0, KeyResult::too_big, {}},
        {"inner pads of octets", {KT_BYTES}, inner_nuls, 0, KeyResult::too_big, {}},
        {"inner blanks, text type NONE", {uint16_t(kKeyTypeTextBase + 0)}, inner_blanks, 0, KeyResult::too_big, {}},
        {"inner blanks, text type ASCII", {uint16_t(kKeyTypeTextBase + 2)}, inner_blanks, 2, KeyResult::too_big, {}},
        // 127 escaped bytes and the end mark fill 255 bytes; 128 pass.
        {"127 escapes", {KT_STRING}, std::string(127, '\x1E'), 0, KeyResult::ok, {}},
        {"128 escapes", {KT_STRING}, std::string(128, '\x1E'), 0, KeyResult::too_big, {}},
        {"a text of 32000 bytes", {KT_STRING}, std::string(32000, 'q'), 0, KeyResult::too_big, {}},
        {"escapes in every segment",
         {KT_STRING, KT_STRING, KT_STRING},
         std::string(5000, '\x1F'),
         0,
         KeyResult::too_big,
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        IndexDescription description;
        for (uint16_t type : c.key_types)
            description.segments[description.segment_count++] = {description.segment_count, type};
        const Value v = Value::text(c.text, c.charset);
        // One value serves all segments, so in the three-segment case the very first segment is
        // already past the limit and the ones after it must not write any further.
        std::vector<const ValueDescriptor*> values(c.key_types.size(), &v.d);
        IndexKey key;
        EXPECT_EQ(BTX_make_key(description, description.segment_count, values.data(), &key, false), c.result);
        // This holds for refused keys as well: whatever the length of the text, the encoder must
        // stop inside the buffer.
        EXPECT_LE(key.length, sizeof key.data);
        // Nothing is promised about the bytes of a refused key, so the remaining checks are for
        // kept ones.
        if (c.result != KeyResult::ok)
            continue;
        EXPECT_LE(key.length, kMaxStoredKey);
        if (!c.key.empty()) {
            EXPECT_EQ(Bytes(key.data, key.data + key.length), c.key);
        }
    }
}

// Checks that key order equals value order over every pair of values.
void expect_same_order(const std::vector<Value>& values, const std::vector<Bytes>& keys, const char* what) {
    // The cap of five keeps one broken rule from flooding the output with thousands of pairs; it
    // is part of both loop conditions, so both loops end at once.
    int failures = 0;
    for (size_t i = 0; i < values.size() && failures < 5; ++i)
        for (size_t j = 0; j < values.size() && failures < 5; ++j) {
            // Each pair is looked at in both directions and each value against itself, so the keys
            // must also be equal where the values are, not just ordered where they differ.
            const int by_value = sign(CONV_compare_values(values[i].d, values[j].d));
            if (key_order(keys[i], keys[j]) != by_value) {
                ++failures;
                ADD_FAILURE() << what << ": values " << i << " and " << j << " compare " << by_value;
            }
        }
}

// A whole number keys as the double of its value, whatever its type and
// scale, so that a search value of one form finds keys stored from another:
// SMALLINT and INTEGER at scale 0 (keyed without the general conversion),
// scaled ones, BIGINT and DOUBLE, over signs, zero, the extremes and values
// whose double ends in runs of zero bytes; alone (the short way) and as a
// segment of a compound key (the general way), in both directions.
TEST(IndexKeyVectors, WholeNumbersKeyAsTheDoubleOfTheirValue) {
    struct Case {
        const char* what;
        Value value;
        double as_double;
    };
    // The expected double is the stored number times ten to the power of its scale: -25 at scale
    // -2 is -0.25, and 3 at scale 2 is 300.
    const Case cases[] = {
        {"INTEGER 0", Value::of<int32_t>(DT_INTEGER, 0), 0.0},
        {"INTEGER 1", Value::of<int32_t>(DT_INTEGER, 1), 1.0},
        {"INTEGER -1", Value::of<int32_t>(DT_INTEGER, -1), -1.0},
        {"INTEGER 123456", Value::of<int32_t>(DT_INTEGER, 123456), 123456.0},
        {"the lowest INTEGER", Value::of<int32_t>(DT_INTEGER, INT32_MIN), -2147483648.0},
        {"the highest INTEGER", Value::of<int32_t>(DT_INTEGER, INT32_MAX), 2147483647.0},
        {"SMALLINT -2", Value::of<int16_t>(DT_SMALLINT, -2), -2.0},
        {"the lowest SMALLINT", Value::of<int16_t>(DT_SMALLINT, INT16_MIN), -32768.0},
        {"the highest SMALLINT", Value::of<int16_t>(DT_SMALLINT, INT16_MAX), 32767.0},
        {"INTEGER 15 at scale -1", Value::of<int32_t>(DT_INTEGER, 15, -1), 1.5},
        {"SMALLINT -25 at scale -2", Value::of<int16_t>(DT_SMALLINT, -25, -2), -0.25},
        {"INTEGER 3 at scale 2", Value::of<int32_t>(DT_INTEGER, 3, 2), 300.0},
        {"BIGINT -7", Value::of<int64_t>(DT_BIGINT, -7), -7.0},
        {"the lowest BIGINT", Value::of<int64_t>(DT_BIGINT, INT64_MIN), -9223372036854775808.0},
        {"BIGINT -45 at scale -1", Value::of<int64_t>(DT_BIGINT, -45, -1), -4.5},
        {"SMALLINT 0 at scale -3", Value::of<int16_t>(DT_SMALLINT, 0, -3), 0.0},
        {"INTEGER -5 at scale 1", Value::of<int32_t>(DT_INTEGER, -5, 1), -50.0},
        {"INTEGER 2", Value::of<int32_t>(DT_INTEGER, 2), 2.0},
        {"INTEGER 3", Value::of<int32_t>(DT_INTEGER, 3), 3.0},
        {"INTEGER 255", Value::of<int32_t>(DT_INTEGER, 255), 255.0},
        {"INTEGER 65537", Value::of<int32_t>(DT_INTEGER, 65537), 65537.0},
        {"INTEGER 2 to the 24th", Value::of<int32_t>(DT_INTEGER, 1 << 24), 16777216.0},
        {"INTEGER 2 to the 30th, less 1", Value::of<int32_t>(DT_INTEGER, (1 << 30) - 1), 1073741823.0},
        {"INTEGER -4096", Value::of<int32_t>(DT_INTEGER, -4096), -4096.0},
        {"INTEGER 1 less than the lowest", Value::of<int32_t>(DT_INTEGER, INT32_MIN + 1), -2147483647.0},
        {"SMALLINT 0", Value::of<int16_t>(DT_SMALLINT, 0), 0.0},
        {"SMALLINT -1", Value::of<int16_t>(DT_SMALLINT, -1), -1.0},
        {"SMALLINT 256", Value::of<int16_t>(DT_SMALLINT, 256), 256.0},
    };
    for (uint8_t flags : {uint8_t{0}, IDXF_DESCENDING}) {
        const IndexDescription one = index_of({KT_NUMERIC}, flags);
        const IndexDescription two = index_of({KT_NUMERIC, KT_NUMERIC}, flags);
        // This zero fills the second segment of the compound key, so a difference between the two
        // compound keys can come only from the first one.
        const Value zero = Value::of<int32_t>(DT_INTEGER, 0);
        for (const Case& c : cases) {
            const Value as_double = Value::of<double>(DT_DOUBLE, c.as_double);
            const Bytes whole = key_of(one, {&c.value});
            EXPECT_EQ(whole, key_of(one, {&as_double})) << c.what << ", flags " << int{flags};
            // The next double above the value differs from it in the last place only. Its key must
            // still sort after the value's key, or before it when descending, which shows that no
            // significant byte was lost along with the trailing zeros.
            const Value above = Value::of<double>(DT_DOUBLE, std::nextafter(c.as_double, HUGE_VAL));
            EXPECT_EQ(key_order(whole, key_of(one, {&above}), flags & IDXF_DESCENDING), flags ? 1 : -1)
                << c.what << ", flags " << int{flags};
            EXPECT_EQ(key_of(two, {&c.value, &zero}), key_of(two, {&as_double, &zero}))
                << c.what << ", flags " << int{flags};
        }
        // Nulls of both forms key alike, and the null state is counted.
        const IndexDescription unique = index_of({KT_NUMERIC}, static_cast<uint8_t>(flags | IDXF_UNIQUE));
        // The two nulls differ in type and length but must give the same key, because an index can
        // be searched with a value of another type than the stored one.
        const Value null_integer = Value::null_of(DT_INTEGER, 4);
        const Value null_double = Value::null_of(DT_DOUBLE, 8);
        EXPECT_EQ(key_of(unique, {&null_integer}), key_of(unique, {&null_double})) << int{flags};
        for (const Value* value : {&cases[1].value, &null_integer}) {
            IndexKey key;
            // The start value of -1 is not one of the expected results, so a call that leaves the
            // state unset is noticed. A present value gives 0 and a null in the only segment gives
            // 2.
            int null_state = -1;
            const ValueDescriptor* descriptor = &value->d;
            ASSERT_EQ(BTX_make_key(unique, 1, &descriptor, &key, false, &null_state), KeyResult::ok);
            EXPECT_EQ(null_state, value == &null_integer ? 2 : 0) << int{flags};
        }
    }
}

// Over a seeded sweep of INTEGER values the short way's key is the double's
// key byte for byte, its trailing zero bytes dropped.
TEST(IndexKeyVectors, IntegerKeysMatchTheirDoublesOverASweep) {
    std::mt19937 random(11);
    for (int n = 0; n < 4000; ++n) {
        auto number = static_cast<int32_t>(random());
        // The shift keeps the sign and takes away 0 to 31 bits, so short numbers turn up as often
        // as long ones; a shift by 31 leaves just 0 or -1.
        number >>= random() % 32;  // small and large magnitudes alike
        const Bytes whole = key1(KT_NUMERIC, Value::of<int32_t>(DT_INTEGER, number));
        // Any 32-bit integer is exact as a double, so the conversion loses nothing and the keys
        // can be compared byte for byte.
        ASSERT_EQ(whole, key1(KT_NUMERIC, Value::of<double>(DT_DOUBLE, number))) << number;
        // A key of a single byte is exempt, since there is nothing more to drop from it.
        ASSERT_TRUE(whole.size() == 1 || whole.back() != 0) << number;
    }
}

TEST(IndexKeyOrder, NumbersDatesAndTimestampsFollowTheirValues) {
    std::mt19937_64 random(20);
    struct Kind {
        const char* what;
        uint16_t key_type;
        Value (*make)(std::mt19937_64&);
    };
    const Kind kinds[] = {
        {"doubles", KT_NUMERIC,
         [](std::mt19937_64& r) {
             // The magnitudes are 0 to 999 times a power of two from -40 to 39. A zero can get
             // either sign, and both zeros must then key alike, because they compare as equal.
             const double magnitude = std::ldexp(static_cast<double>(r() % 1000), static_cast<int>(r() % 80) - 40);
             return Value::of<double>(DT_DOUBLE, r() % 2 ? magnitude : -magnitude);
         }},
        {"integers", KT_NUMERIC,
         [](std::mt19937_64& r) { return Value::of<int32_t>(DT_INTEGER, static_cast<int32_t>(r() % 2001) - 1000); }},
        {"dates", KT_DATE,
         [](std::mt19937_64& r) { return Value::of<int32_t>(DT_DATE, static_cast<int32_t>(r() % 400001) - 200000); }},
        {"times", KT_TIME,
         [](std::mt19937_64& r) { return Value::of<uint32_t>(DT_TIME, static_cast<uint32_t>(r() % 864000000)); }},
        {"timestamps", KT_TIMESTAMP,
         [](std::mt19937_64& r) {
             // The days are kept within 2000 of day 0 on both sides, so that the order across day
             // 0 is covered as well as the order by time within a day.
             return Value::of<QEL_TIMESTAMP>(DT_TIMESTAMP, QEL_TIMESTAMP{static_cast<int32_t>(r() % 4001) - 2000,
                                                                         static_cast<uint32_t>(r() % 864000000)});
         }},
        {"scaled 64-bit", KT_INT64,
         [](std::mt19937_64& r) {
             // Within 2^36 so that any two scales meet without overflow.
             const int64_t q = static_cast<int64_t>(r() >> (28 + r() % 36)) * (r() % 2 ? 1 : -1);
             // The scales run from 0 to -8. Bringing two values to one scale multiplies by at most
             // ten to the 8th, and 2^36 times that is about 6.9 * 10^18, below the 64-bit limit of
             // about 9.2 * 10^18.
             return Value::of<int64_t>(DT_BIGINT, q, static_cast<int8_t>(-static_cast<int>(r() % 9)));
         }},
        {"64-bit at one scale", KT_INT64,
         [](std::mt19937_64& r) {
             // With one scale for all values nothing is multiplied when they are compared, so the
             // numbers may use the whole 63 bits. The varying shift spreads them over all
             // magnitudes.
             const int64_t q = static_cast<int64_t>(r() >> (1 + r() % 63)) * (r() % 2 ? 1 : -1);
             return Value::of<int64_t>(DT_BIGINT, q, -2);
         }},
    };
    for (const Kind& kind : kinds) {
        std::vector<Value> values;
        std::vector<Bytes> keys;
        for (int n = 0; n < 150; ++n) {
            values.push_back(kind.make(random));
            keys.push_back(key1(kind.key_type, values.back()));
        }
        expect_same_order(values, keys, kind.what);
    }
}

// Texts compare as if filled up with blanks, so "a" followed by the byte 01 comes before plain
// "a". The end mark 1F lies just below the blank and makes the keys do the same: 61 01 1F sorts
// before 61 1F. Octets are keyed without an end mark and are held against their own collation.
TEST(IndexKeyOrder, BlankPaddedTextsIncludingBytesBelowTheBlank) {
    // Short texts over an alphabet that holds the blank, bytes below it (the
    // escaped 1E and 1F among them) and above it.
    const char alphabet[] = {'\x00', '\x01', '\x1D', '\x1E', '\x1F', ' ', ' ', '!', 'a', 'b', '\x7F', '\xFF'};
    std::mt19937_64 random(2151);
    for (uint16_t key_type : {uint16_t{KT_STRING}, uint16_t{KT_BYTES}, uint16_t(kKeyTypeTextBase + 0),
                              uint16_t(kKeyTypeTextBase + 1), uint16_t(kKeyTypeTextBase + 2)}) {
        // A text key type is the base plus the character set. The two plain types have no such
        // number in them and are given theirs here: 1 for octets, 0 for blank-padded text.
        const int16_t charset = key_type >= kKeyTypeTextBase ? static_cast<int16_t>(key_type - kKeyTypeTextBase)
                                                             : (key_type == KT_BYTES ? 1 : 0);
        std::vector<Value> values;
        std::vector<Bytes> keys;
        for (int n = 0; n < 200; ++n) {
            std::string text;
            const size_t length = random() % 6;
            for (size_t i = 0; i < length; ++i)
                text += alphabet[random() % sizeof alphabet];
            if (charset == 2)  // ASCII: 7-bit only
                for (char& c : text)
                    c = static_cast<char>(c & 0x7F);
            values.push_back(Value::text(text, charset));
            keys.push_back(key1(key_type, values.back()));
        }
        // The collation's own comparison is the order the keys must keep.
        int64_t usage = 0, peak = 0;
        BlockPool* pool = MEM_create_pool(0, &usage, &peak);
        // The collation is made in the pool, so it may be used only until the pool is deleted at
        // the end of the round.
        const CollationObject* collation = INTL_builtin_texttype_maker(static_cast<uint16_t>(charset))(pool, charset);
        int failures = 0;
        for (size_t i = 0; i < values.size() && failures < 5; ++i)
            for (size_t j = 0; j < values.size() && failures < 5; ++j) {
                // The lengths come from the descriptors, because bytes holds one zero more than
                // the text.
                const int by_value = sign(collation->compare(values[i].d.length, values[i].bytes.data(),
                                                             values[j].d.length, values[j].bytes.data()));
                if (key_order(keys[i], keys[j]) != by_value) {
                    ++failures;
                    ADD_FAILURE() << "key type " << key_type << ": values " << i << " and " << j << " compare "
                                  << by_value;
                }
            }
        MEM_delete_pool(pool);
    }
}

TEST(IndexKeyOrder, CompoundKeysWithNullsAndDescendingSegments) {
    std::mt19937_64 random(3);
    for (uint8_t flags : {uint8_t{0}, IDXF_DESCENDING}) {
        const IndexDescription description = index_of({KT_STRING, KT_NUMERIC}, flags);
        std::vector<std::pair<Value, Value>> rows;
        std::vector<Bytes> keys;
        for (int n = 0; n < 150; ++n) {
            // Lengths run from 0 to 5, and the letters are then drawn from five characters: a, the
            // blank, b, the byte 01 and z. Few letters and short texts make equal first segments
            // frequent, so that the second segment often decides.
            std::string text(random() % 6, 'a');
            for (char& c : text)
                c = "a b\x01z"[random() % 5];
            // About one value in eight is null in either segment, which also brings up rows with
            // both segments null.
            Value first = random() % 8 ? Value::text(text) : Value::null_of(DT_CHAR, 5);
            Value second = random() % 8 ? Value::of<int32_t>(DT_INTEGER, static_cast<int32_t>(random() % 21) - 10)
                                        : Value::null_of(DT_INTEGER, 4);
            rows.emplace_back(first, second);
            // The pointers into the last row are used at once. They would not survive the next
            // addition to rows, which may move its elements.
            keys.push_back(key_of(description, {&rows.back().first, &rows.back().second}));
        }
        // Value order segment by segment; nulls after every value, in key
        // order, in both directions.
        const int descending = flags & IDXF_DESCENDING ? -1 : 1;
        const auto segment_order = [descending](const Value& a, const Value& b) {
            // Nulls are settled before the direction comes in, so descending reverses the values
            // but leaves nulls behind them. Two nulls count as equal and hand the decision to the
            // next segment.
            const bool an = a.d.flags & DESC_NULL, bn = b.d.flags & DESC_NULL;
            if (an || bn)
                return static_cast<int>(an) - static_cast<int>(bn);
            return sign(CONV_compare_values(a.d, b.d)) * descending;
        };
        for (size_t i = 0; i < rows.size(); ++i)
            for (size_t j = 0; j < rows.size(); ++j) {
                int by_value = segment_order(rows[i].first, rows[j].first);
                if (!by_value)
                    by_value = segment_order(rows[i].second, rows[j].second);
                // The keys of a descending index are compared with the descending rule as well;
                // without it the nulls would not fall where the order above puts them.
                ASSERT_EQ(key_order(keys[i], keys[j], flags & IDXF_DESCENDING), by_value)
                    << "rows " << i << ", " << j << ": '"
                    << std::string(rows[i].first.bytes.begin(), rows[i].first.bytes.end()) << "' '"
                    << std::string(rows[j].first.bytes.begin(), rows[j].first.bytes.end()) << "' " << int(flags);
            }
    }
}

TEST(IndexKeyHelpers, ComplementPrefixAndNumbers) {
    IndexKey key;
    key.length = 3;
    key.data[0] = 0x00, key.data[1] = 0x0F, key.data[2] = 0xFF;
    const uint8_t other[] = {0x00, 0x0F, 0x01};
    // The first two bytes agree and the third is FF against 01, so the common prefix is 2.
    EXPECT_EQ(BTX_common_prefix(key, other, 3), 2u);
    // The key is inverted in place and keeps its length: 0F becomes F0, and the 00 that FF turns
    // into is not dropped.
    BTX_complement_key(&key);
    EXPECT_EQ(Bytes(key.data, key.data + 3), (Bytes{0xFF, 0xF0, 0x00}));
    uint8_t number[4];
    // Zero, two negative numbers and a large positive one must come back unchanged, which covers
    // the sign as well as the order of the four bytes.
    for (int32_t value : {0, -1, -2, 123456789}) {
        BTX_put_long(value, number);
        EXPECT_EQ(BTX_get_long(number), value);
    }
}

}  // namespace
