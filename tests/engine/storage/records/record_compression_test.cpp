// record_compression_test.cpp: the run-length code and the difference strings
// byte for byte on small vectors, round trips of random records up to 65535
// bytes, prefixes at many room sizes, and damaged images and strings, which
// must be bugchecks without a byte read or written outside the buffers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "engine/shared/base/engine_errors.h"
#include "engine/storage/records/record_compression.h"
#include "qvapi.h"
#include "tests/engine/storage_harness.h"

using namespace Kolvane;

namespace {

using Bytes = std::vector<uint8_t>;

Bytes compress(const Bytes& source) {
    CompressionControl control;
    const size_t length = SQZ_length(source.data(), source.size(), control);
    Bytes image(length);
    SQZ_compress(control, source.data(), image.data());
    return image;
}

// Decompresses into a buffer of exactly capacity bytes (so the sanitizer sees
// any write past it) and -> the bytes produced.
Bytes decompress(const Bytes& image, size_t capacity) {
    Bytes output(capacity);
    uint8_t* end = SQZ_decompress(image.data(), image.size(), output.data(), output.data() + output.size());
    output.resize(static_cast<size_t>(end - output.data()));
    return output;
}

Bytes differences(const Bytes& base, const Bytes& target, size_t room = kSqzMaxDifferenceLength) {
    Bytes output(room);
    const size_t length = SQZ_differences(base.data(), base.size(), target.data(), target.size(), output.data(), room);
    if (length == kSqzNoFit)
        return {};
    output.resize(length);
    return output;
}

// Records made of runs of zeros, blanks, one repeated byte and random bytes.
Bytes random_record(std::mt19937& random, size_t length) {
    Bytes record;
    record.reserve(length);
    while (record.size() < length) {
        const size_t run = std::min<size_t>(length - record.size(), 1 + random() % 300);
        switch (random() % 4) {
        case 0: record.insert(record.end(), run, 0x00); break;
        case 1: record.insert(record.end(), run, 0x20); break;
        case 2: record.insert(record.end(), run, static_cast<uint8_t>(random())); break;
        default:
            for (size_t i = 0; i < run; ++i)
                record.push_back(static_cast<uint8_t>(random() % 4 == 0 ? 0x41 : random()));
        }
    }
    return record;
}

// The runs of an image must follow the compressor's rules: literals of 1 to
// 127 bytes holding no three equal bytes in a row, repeats of 3 to 128.
void expect_canonical(const Bytes& image) {
    int equal_in_a_row = 0;
    int last = -1;
    for (size_t i = 0; i < image.size();) {
        const int c = static_cast<int8_t>(image[i++]);
        ASSERT_NE(c, 0) << "at " << i - 1;
        if (c < 0) {
            ASSERT_LE(c, -3) << "at " << i - 1;
            i += 1;
            last = -1;
            equal_in_a_row = 0;
            continue;
        }
        for (int k = 0; k < c; ++k, ++i) {
            equal_in_a_row = image[i] == last ? equal_in_a_row + 1 : 1;
            last = image[i];
            ASSERT_LT(equal_in_a_row, 3) << "three equal bytes left in a literal at " << i;
        }
    }
}

TEST(RecordCompression, WorkedVectorsByteExact) {
    struct Case {
        std::string name;
        Bytes source;
        Bytes image;
    };
    Bytes zeros130(130, 0x00);
    const std::vector<Case> cases = {
        {"empty", {}, {}},
        {"130 zeros", zeros130, {0x80, 0x00, 0x02, 0x00, 0x00}},
        {"abc", {0x61, 0x62, 0x63}, {0x03, 0x61, 0x62, 0x63}},
        {"aaab", {0x61, 0x61, 0x61, 0x62}, {0xFD, 0x61, 0x01, 0x62}},
        {"aa", {0x61, 0x61}, {0x02, 0x61, 0x61}},
        {"b aaa", {0x62, 0x61, 0x61, 0x61}, {0x01, 0x62, 0xFD, 0x61}},
        {"128 blanks", Bytes(128, 0x20), {0x80, 0x20}},
        {"131 blanks", Bytes(131, 0x20), {0x80, 0x20, 0xFD, 0x20}},
        // Runs starting after literals of every short length, found by a
        // search that steps over two bytes where the next two differ.
        {"a bbb", {0x61, 0x62, 0x62, 0x62}, {0x01, 0x61, 0xFD, 0x62}},
        {"aa bbb", {0x61, 0x61, 0x62, 0x62, 0x62}, {0x02, 0x61, 0x61, 0xFD, 0x62}},
        {"abc bbb", {0x61, 0x62, 0x63, 0x62, 0x62, 0x62}, {0x03, 0x61, 0x62, 0x63, 0xFD, 0x62}},
        {"ab ccc", {0x61, 0x62, 0x63, 0x63, 0x63}, {0x02, 0x61, 0x62, 0xFD, 0x63}},
        {"abab aaa", {0x61, 0x62, 0x61, 0x62, 0x61, 0x61, 0x61}, {0x04, 0x61, 0x62, 0x61, 0x62, 0xFD, 0x61}},
        {"abaab", {0x61, 0x62, 0x61, 0x61, 0x62}, {0x05, 0x61, 0x62, 0x61, 0x61, 0x62}},
        {"xyzz", {0x78, 0x79, 0x7A, 0x7A}, {0x04, 0x78, 0x79, 0x7A, 0x7A}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CompressionControl control;
        EXPECT_EQ(SQZ_length(c.source.data(), c.source.size(), control), c.image.size());
        EXPECT_EQ(compress(c.source), c.image);
        EXPECT_EQ(decompress(c.image, c.source.size()), c.source);
    }
}

TEST(RecordCompression, LongLiteralsSplitAt127AndUsePoolBlocks) {
    // 300 bytes that never repeat three times: literals of 127, 127 and 46.
    Bytes source;
    for (int i = 0; i < 300; ++i)
        source.push_back(static_cast<uint8_t>(i * 7 + i / 2));
    const Bytes image = compress(source);
    ASSERT_EQ(image.size(), 303u);
    EXPECT_EQ(image[0], 127);
    EXPECT_EQ(image[128], 127);
    EXPECT_EQ(image[256], 46);

    // Alternating pairs and triples give more than one block of controls.
    Bytes many;
    for (int i = 0; i < 400; ++i) {
        many.insert(many.end(), 3, static_cast<uint8_t>(i));
        many.push_back(static_cast<uint8_t>(i + 100));
    }
    CompressionControl control;
    SQZ_length(many.data(), many.size(), control);
    EXPECT_EQ(control.count(), 800u);
    ASSERT_NE(control.first.next, nullptr);
    EXPECT_EQ(control.at(799), 1);
    EXPECT_EQ(control.at(798), -3);
    EXPECT_EQ(decompress(compress(many), many.size()), many);
}

TEST(RecordCompression, RandomRecordsRoundTrip) {
    std::mt19937 random(20261221);
    std::vector<size_t> lengths = {1, 2, 3, 127, 128, 129, 255, 256, 1000, 4096, 65535};
    for (int i = 0; i < 60; ++i)
        lengths.push_back(random() % (kSqzMaxRecordLength + 1));
    for (size_t length : lengths) {
        SCOPED_TRACE(length);
        const Bytes source = random_record(random, length);
        const Bytes image = compress(source);
        expect_canonical(image);
        EXPECT_LE(image.size(), source.size() + (source.size() + 126) / 127);
        EXPECT_EQ(decompress(image, source.size()), source);
        // Room to spare is fine too: the end returned is the data's end.
        EXPECT_EQ(decompress(image, source.size() + 10), source);
    }
}

// The compressor's rules one byte at a time: the image a compressor that
// looks at every place must write.
Bytes plain_image(const Bytes& source) {
    Bytes image;
    size_t p = 0;
    const size_t length = source.size();
    while (p < length) {
        size_t q = p;
        while (q + 3 <= length && !(source[q] == source[q + 1] && source[q] == source[q + 2]))
            ++q;
        if (q + 3 > length)
            q = length;
        for (size_t at = p; at < q;) {
            const size_t count = std::min<size_t>(q - at, 127);
            image.push_back(static_cast<uint8_t>(count));
            image.insert(image.end(), source.begin() + static_cast<std::ptrdiff_t>(at),
                         source.begin() + static_cast<std::ptrdiff_t>(at + count));
            at += count;
        }
        if (q == length)
            break;
        size_t count = 1;
        while (count < 128 && q + count < length && source[q + count] == source[q])
            ++count;
        image.push_back(static_cast<uint8_t>(-static_cast<int>(count)));
        image.push_back(source[q]);
        p = q + count;
    }
    return image;
}

// The run search reads several bytes at a time: a run starting at any place
// of a word or across two, runs of every length up to past a word's reach,
// pairs that are no run, and records ending inside a word give the image of
// the byte-by-byte rules.
TEST(RecordCompression, RunsAtEveryPlaceMatchByteByByteRules) {
    struct Shape {
        const char* name;
        uint8_t run_byte;
        uint8_t around;  // the bytes around the run: counting up from here
    };
    const std::vector<Shape> shapes = {
        {"zeros among counted bytes", 0x00, 0x01},
        {"blanks among counted bytes", 0x20, 0x30},
        {"0x01 after zeros", 0x01, 0x00},
        {"0x80 among high bytes", 0x80, 0x7E},
        {"0xFF beside 0xFE", 0xFF, 0xF0},
    };
    for (const Shape& shape : shapes) {
        for (size_t length = 1; length <= 40; ++length) {
            for (size_t start = 0; start < length; ++start) {
                for (size_t run = 1; start + run <= length && run <= 20; ++run) {
                    Bytes source(length);
                    for (size_t i = 0; i < length; ++i)
                        source[i] = static_cast<uint8_t>(shape.around + i);
                    std::fill_n(source.begin() + static_cast<std::ptrdiff_t>(start), run, shape.run_byte);
                    SCOPED_TRACE(::testing::Message() << shape.name << ": length " << length << ", run of " << run
                                                      << " at " << start);
                    const Bytes expected = plain_image(source);
                    CompressionControl control;
                    ASSERT_EQ(SQZ_length(source.data(), source.size(), control), expected.size());
                    ASSERT_EQ(compress(source), expected);
                }
            }
        }
    }
    // Two runs side by side and runs of up to 300 bytes that cross the 128
    // limit, at every offset of the second.
    for (size_t first = 1; first <= 20; ++first) {
        for (size_t second = 1; second <= 300; second += (second < 24 ? 1 : 23)) {
            Bytes source(first, 0x41);
            source.insert(source.end(), second, 0x42);
            source.push_back(0x43);
            SCOPED_TRACE(::testing::Message() << "runs of " << first << " and " << second);
            ASSERT_EQ(compress(source), plain_image(source));
        }
    }
    std::mt19937 random(20261229);
    for (int i = 0; i < 200; ++i) {
        const Bytes source = random_record(random, random() % 200);
        ASSERT_EQ(compress(source), plain_image(source)) << "random record " << i;
    }
}

// Every run length of either kind, alone and after another run, decoded into
// the middle of a buffer: exactly the run's bytes are written, the bytes
// around it keep their values.
TEST(RecordCompression, EveryRunLengthWritesExactlyItsBytes) {
    constexpr uint8_t kGuard = 0xA5;
    constexpr size_t kMargin = 32;
    for (size_t count = 1; count <= 128; ++count) {
        for (const bool repeat : {true, false}) {
            if (!repeat && count > 127)
                continue;
            SCOPED_TRACE(::testing::Message() << (repeat ? "repeat " : "literal ") << count);
            Bytes expected;
            Bytes image = {2, 0x11, 0x22};  // a leading literal, so the run starts at an odd offset
            expected = {0x11, 0x22};
            if (repeat) {
                image.push_back(static_cast<uint8_t>(-static_cast<int>(count)));
                image.push_back(0x5C);
                expected.insert(expected.end(), count, 0x5C);
            } else {
                image.push_back(static_cast<uint8_t>(count));
                for (size_t i = 0; i < count; ++i) {
                    image.push_back(static_cast<uint8_t>(i * 7 + 1));
                    expected.push_back(static_cast<uint8_t>(i * 7 + 1));
                }
            }
            Bytes buffer(kMargin + expected.size() + kMargin, kGuard);
            uint8_t* start = buffer.data() + kMargin;
            uint8_t* end = SQZ_decompress(image.data(), image.size(), start, buffer.data() + buffer.size());
            ASSERT_EQ(static_cast<size_t>(end - start), expected.size());
            EXPECT_EQ(Bytes(start, end), expected);
            for (size_t i = 0; i < kMargin; ++i) {
                EXPECT_EQ(buffer[i], kGuard) << "before, at " << i;
                EXPECT_EQ(end[i], kGuard) << "after, at " << i;
            }
        }
    }
}

TEST(RecordCompressionPrefix, WorkedRoomSizes) {
    // 130 zeros: a repeat of 128 and a literal of 2.
    const Bytes source(130, 0x00);
    struct Case {
        size_t room;
        size_t covered;
        Bytes image;
    };
    const std::vector<Case> cases = {
        {2, 128, {0x80, 0x00}},
        {3, 128, {0x80, 0x00, 0x00}},        // one byte left: an empty run
        {4, 129, {0x80, 0x00, 0x01, 0x00}},  // the literal cut to what fits
        {5, 130, {0x80, 0x00, 0x02, 0x00, 0x00}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.room);
        CompressionControl control;
        SQZ_length(source.data(), source.size(), control);
        EXPECT_EQ(SQZ_compressed_prefix(control, c.room), c.covered);
        Bytes output(c.room);
        EXPECT_EQ(SQZ_compress_prefix(control, source.data(), output.data(), c.room), c.covered);
        EXPECT_EQ(output, c.image);
    }
}

TEST(RecordCompressionPrefix, EveryRoomSizeDecompressesToThePrefix) {
    std::mt19937 random(77);
    for (size_t length : {300u, 2000u, 65535u}) {
        const Bytes source = random_record(random, length);
        CompressionControl control;
        const size_t full = SQZ_length(source.data(), source.size(), control);
        const size_t step = full > 2000 ? 97 : 1;
        size_t last_covered = 0;
        for (size_t room = 2; room <= full; room += step) {
            SCOPED_TRACE(testing::Message() << "length " << length << " room " << room);
            const size_t covered = SQZ_compressed_prefix(control, room);
            Bytes output(room);
            ASSERT_EQ(SQZ_compress_prefix(control, source.data(), output.data(), room), covered);
            const Bytes back = decompress(output, covered);
            ASSERT_EQ(back.size(), covered);
            ASSERT_TRUE(std::equal(back.begin(), back.end(), source.begin()));
            ASSERT_GE(covered, last_covered) << "more room never covers less";
            last_covered = covered;
        }
    }
}

// ---- differences ----

TEST(RecordDifferences, WorkedVectorsByteExact) {
    const Bytes equal300(300, 0x5A);
    EXPECT_EQ(differences(equal300, equal300), (Bytes{0x81, 0x81, 0xD2}));

    Bytes base(8, 0x41), target;
    base.push_back(0x78);
    base.insert(base.end(), 8, 0x42);
    target = base;
    target[8] = 0x79;
    const Bytes string = differences(base, target);
    EXPECT_EQ(string, (Bytes{0xF8, 0x01, 0x79, 0xF8}));
    Bytes record = base;
    EXPECT_EQ(SQZ_apply_differences(record.data(), record.size(), string.data(), string.data() + string.size()),
              target.size());
    EXPECT_EQ(record, target);

    // A longer target: its tail after the common part goes as literals.
    EXPECT_EQ(differences(Bytes{1, 2, 3, 4}, Bytes{1, 2, 3, 4, 5, 6}), (Bytes{0xFC, 0x02, 5, 6}));
    // Only two bytes in common: they go as a literal as well.
    EXPECT_EQ(differences(Bytes{1, 2}, Bytes{1, 2, 9}), (Bytes{0x03, 1, 2, 9}));
    EXPECT_EQ(differences(Bytes{1, 2, 3}, Bytes{}), Bytes{});
}

TEST(RecordDifferences, NoDifferencesKeepsEverything) {
    struct Case {
        size_t length;
        Bytes string;
    };
    const std::vector<Case> cases = {
        {0, {}},
        {1, {0xFF}},
        {127, {0x81}},
        {128, {0x81, 0xFF}},
        {254, {0x81, 0x81}},
        {255, {0x81, 0x81, 0xFF}},
        {300, {0x81, 0x81, 0xD2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        Bytes output((c.length + 126) / 127);
        ASSERT_EQ(SQZ_no_differences(output.data(), c.length), c.string.size());
        EXPECT_EQ(output, c.string);
    }
    // For every length it is the string between two equal records, and
    // applying it leaves the record as it was.
    std::mt19937 random(5);
    for (size_t length = 3; length <= kSqzMaxRecordLength; length += 1 + random() % 700) {
        SCOPED_TRACE(length);
        const Bytes record = random_record(random, length);
        Bytes output((length + 126) / 127);
        output.resize(SQZ_no_differences(output.data(), length));
        ASSERT_EQ(output, differences(record, record));
        Bytes copy = record;
        ASSERT_EQ(SQZ_apply_differences(copy.data(), copy.size(), output.data(), output.data() + output.size()),
                  length);
        ASSERT_EQ(copy, record);
    }
}

TEST(RecordDifferences, RandomPairsApplyToTheTarget) {
    std::mt19937 random(4242);
    int applied = 0;
    for (int round = 0; round < 400; ++round) {
        const size_t length = round % 10 == 0 ? random() % (kSqzMaxRecordLength + 1) : random() % 3000;
        const Bytes base = random_record(random, length);
        // The target: the base with some bytes changed, then made shorter or
        // longer; now and then an unrelated record.
        Bytes target = base;
        if (round % 7 == 3) {
            target = random_record(random, random() % 400);
        } else {
            for (int n = random() % 12; n > 0 && !target.empty(); --n) {
                const size_t at = random() % target.size();
                const size_t span = std::min<size_t>(target.size() - at, 1 + random() % 40);
                for (size_t k = 0; k < span; ++k)
                    target[at + k] = static_cast<uint8_t>(random());
            }
            if (random() % 3 == 0)
                target.resize(random() % (target.size() + 200), 0x20);
        }
        SCOPED_TRACE(testing::Message() << "round " << round << " base " << base.size() << " target "
                                        << target.size());
        // Sized for the whole string, so a room check can be tried at its edge.
        const Bytes string = differences(base, target, 2 * kSqzMaxRecordLength);
        if (string.size() >= 1) {
            ASSERT_EQ(differences(base, target, string.size() - 1), Bytes{}) << "one byte short does not fit";
        }
        ASSERT_EQ(differences(base, target, string.size()), string);
        if (string.size() > kSqzMaxDifferenceLength)
            continue;
        Bytes record = base;
        record.resize(std::max(base.size(), target.size()), 0xEE);
        const size_t reached =
            SQZ_apply_differences(record.data(), record.size(), string.data(), string.data() + string.size());
        ASSERT_EQ(reached, target.size());
        ASSERT_TRUE(std::equal(target.begin(), target.end(), record.begin()));
        ++applied;
    }
    EXPECT_GT(applied, 300);
}

TEST(RecordDifferences, TooLittleRoomReturnsNoFit) {
    const Bytes base(200, 0x00);
    const Bytes target(200, 0x01);
    Bytes output(10);
    EXPECT_EQ(SQZ_differences(base.data(), base.size(), target.data(), target.size(), output.data(), output.size()),
              kSqzNoFit);
    EXPECT_EQ(SQZ_differences(base.data(), base.size(), base.data(), base.size(), output.data(), 0), kSqzNoFit);
}

// ---- damaged input ----

// Damage is a bugcheck with its number in the text, and marks the database.
void expect_bugcheck(Kolvane::test::StorageHarness& harness, int number, const std::function<void()>& call) {
    harness.database()->flags &= ~DBB_bugchecked;
    harness.database()->bugchecked = false;
    ASSERT_EQ(harness.error_of(call), qel_bug_check);
    ASSERT_EQ(harness.status()[2], STATUS_ARG_STRING);
    const std::string text = reinterpret_cast<const char*>(harness.status()[3]);
    EXPECT_NE(text.find("(" + std::to_string(number) + ")"), std::string::npos) << text;
    EXPECT_TRUE(ERRS_database_bugchecked(harness.database()));
}

TEST(SqzDamagedInput, DecompressStaysInsideBothBuffers) {
    Kolvane::test::StorageHarness harness;
    struct Case {
        std::string name;
        Bytes image;
        size_t capacity;
    };
    const std::vector<Case> cases = {
        {"literal past the image end", {0x05, 0x61, 0x62}, 100},
        {"repeat without its byte", {0x01, 0x61, 0xFD}, 100},
        {"repeat past the output end", {0x80, 0x00}, 127},
        {"literal past the output end", {0x03, 0x61, 0x62, 0x63}, 2},
        {"run after a full output", {0x02, 0x61, 0x62, 0xFD, 0x00}, 2},
        {"into no room", {0x01, 0x00}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        expect_bugcheck(harness, kSqzBugcheckDecompress, [&] { decompress(c.image, c.capacity); });
    }
    // An output end before its start.
    Bytes output(4);
    const Bytes image{0x01, 0x00};
    expect_bugcheck(harness, kSqzBugcheckDecompress,
                    [&] { SQZ_decompress(image.data(), image.size(), output.data() + 2, output.data() + 1); });
    // Empty runs are skipped and an exact fit is no damage.
    EXPECT_EQ(decompress(Bytes{0x00, 0x02, 0x61, 0x00, 0xFD, 0x62, 0x00}, 5), (Bytes{0x61, 0x00, 0x62, 0x62, 0x62}));
}

// A prefix read expands whole runs up to the first run boundary at or past
// the bytes wanted and touches nothing beyond that run; damage in a run it
// expands is a bugcheck as in a whole read, damage past it is not seen.
TEST(RecordCompression, APrefixReadStopsAtTheRunThatReachesIt) {
    Kolvane::test::StorageHarness harness;
    constexpr uint8_t kGuard = 0xA5;
    // 2 literal bytes, a repeat of 5, 3 literal bytes, a repeat of 4: 14 bytes.
    const Bytes image = {0x02, 0x11, 0x22, 0xFB, 0x00, 0x00, 0x03, 0x31, 0x32, 0x33, 0xFC, 0x44};
    const Bytes whole = {0x11, 0x22, 0, 0, 0, 0, 0, 0x31, 0x32, 0x33, 0x44, 0x44, 0x44, 0x44};
    struct Case {
        size_t want;
        size_t produced;
    };
    const Case cases[] = {
        {0, 0},    // nothing wanted
        {1, 2},    // inside the first literal
        {2, 2},    // exactly its end
        {3, 7},    // the first byte of the repeat
        {7, 7},    // the repeat's end, though an empty run follows
        {8, 10},   // across the repeat into the literal
        {11, 14},  // into the last repeat
        {14, 14},  // everything
        {40, 14},  // more than the image holds: its end
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.want);
        Bytes buffer(whole.size() + 8, kGuard);
        uint8_t* end = SQZ_decompress_prefix(image.data(), image.size(), buffer.data(),
                                             buffer.data() + whole.size(), c.want);
        ASSERT_EQ(static_cast<size_t>(end - buffer.data()), c.produced);
        EXPECT_TRUE(std::equal(buffer.begin(), buffer.begin() + c.produced, whole.begin()));
        for (size_t i = c.produced; i < buffer.size(); ++i)
            EXPECT_EQ(buffer[i], kGuard) << "at " << i;
    }
    // The wanted bytes are cut to the output's room: a whole read's checks.
    Bytes small(2);
    EXPECT_EQ(SQZ_decompress_prefix(image.data(), image.size(), small.data(), small.data() + 2, 10),
              small.data() + 2);
    expect_bugcheck(harness, kSqzBugcheckDecompress, [&] {
        SQZ_decompress_prefix(image.data(), image.size(), small.data(), small.data() + 1, 1);
    });
    // Damage in the runs expanded is reported; past them it is not read.
    const Bytes damaged_late = {0x02, 0x11, 0x22, 0x7F, 0x00};
    EXPECT_EQ(decompress(Bytes(damaged_late.begin(), damaged_late.begin() + 3), 2), (Bytes{0x11, 0x22}));
    Bytes out(20);
    EXPECT_EQ(SQZ_decompress_prefix(damaged_late.data(), damaged_late.size(), out.data(), out.data() + 20, 2),
              out.data() + 2);
    expect_bugcheck(harness, kSqzBugcheckDecompress, [&] {
        SQZ_decompress_prefix(damaged_late.data(), damaged_late.size(), out.data(), out.data() + 20, 3);
    });
}

TEST(SqzDamagedInput, ApplyStaysInsideRecordAndString) {
    Kolvane::test::StorageHarness harness;
    struct Case {
        std::string name;
        Bytes string;
        size_t record_length;
        int number;
    };
    Bytes long_string(kSqzMaxDifferenceLength + 1, 0xFF);
    const std::vector<Case> cases = {
        {"longer than the limit", long_string, 2000, kSqzBugcheckDifferenceLength},
        {"literal past the string end", {0x05, 0x01, 0x02}, 100, kSqzBugcheckDifferenceOverrun},
        {"literal past the record end", {0x05, 1, 2, 3, 4, 5}, 3, kSqzBugcheckDifferenceOverrun},
        {"keep past the record end", {0x81}, 10, kSqzBugcheckDifferenceOverrun},
        {"left unconsumed", {0xF6, 0x01, 0x78}, 10, kSqzBugcheckDifferenceOverrun},
        {"anything on an empty record", {0x01, 0x78}, 0, kSqzBugcheckDifferenceOverrun},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes record(c.record_length, 0x20);
        expect_bugcheck(harness, c.number, [&] {
            SQZ_apply_differences(record.data(), record.size(), c.string.data(), c.string.data() + c.string.size());
        });
    }
    // The limit itself is accepted.
    Bytes record(kSqzMaxDifferenceLength * 127, 0x20);
    Bytes keep_all(kSqzMaxDifferenceLength, 0x81);
    EXPECT_EQ(SQZ_apply_differences(record.data(), record.size(), keep_all.data(), keep_all.data() + keep_all.size()),
              record.size());
}

TEST(SqzDamagedInput, PrefixOfARecordThatFitsWhole) {
    Kolvane::test::StorageHarness harness;
    const Bytes source{0x61, 0x62, 0x63};
    CompressionControl control;
    SQZ_length(source.data(), source.size(), control);
    expect_bugcheck(harness, kSqzBugcheckPrefix, [&] { SQZ_compressed_prefix(control, 6); });
    Bytes output(6);
    expect_bugcheck(harness, kSqzBugcheckPrefix,
                    [&] { SQZ_compress_prefix(control, source.data(), output.data(), output.size()); });
}

}  // namespace
