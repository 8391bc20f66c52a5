// sorter_test.cpp: the sort against a reference order for every key type,
// in memory and spilled, its runs and merges, the duplicate callback, and
// its failures (no room for scratch files, I/O faults).
#include "engine/data/sort/sorter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "common/errors/exceptions.h"
#include "common/memory/scope_guard.h"
#include "platform/file.h"
#include "tests/engine/data/sort/sort_fixture.h"

using namespace Kolvane;
using Kolvane::test::SortScratchTest;

namespace {

using Record = std::vector<uint8_t>;

// Copies the bytes out instead of casting the pointer, so the offset need not be aligned for T.
// Nothing checks the range: the caller must keep offset + sizeof(T) within the record.
template <typename T>
T get(const Record& r, size_t offset) {
    T value;
    std::memcpy(&value, r.data() + offset, sizeof(T));
    return value;
}

template <typename T>
void put(Record& r, size_t offset, T value) {
    std::memcpy(r.data() + offset, &value, sizeof(T));
}

// Uses only the less-than operator and returns exactly -1, 0 or 1, which descending() relies on
// when it negates the result. A NaN would compare equal to everything and break the order, so the
// float fields never generate one.
template <typename T>
int three_way(T a, T b) {
    return a < b ? -1 : (b < a ? 1 : 0);
}

// Text compared as if padded with pad to the longer length.
int padded_compare(const uint8_t* a, size_t la, const uint8_t* b, size_t lb, uint8_t pad) {
    // Bytes compare unsigned, and the shorter text reads as pad past its end. With a blank as pad,
    // "a" and "a " give 0, while "a" followed by a NUL byte gives -1 against "a", because 0 is
    // below 32.
    const size_t n = std::max(la, lb);
    for (size_t i = 0; i < n; ++i) {
        const uint8_t x = i < la ? a[i] : pad;
        const uint8_t y = i < lb ? b[i] : pad;
        if (x != y)
            return x < y ? -1 : 1;
    }
    return 0;
}

// One key field of a case: how a random value is written and how two
// records order by it.
struct KeyField {
    // The three members describe the same bytes and must agree on offset and length. The factories
    // below capture these by value, so a KeyField can be copied and outlive the call that made it.
    SortKeyDescription key;
    std::function<void(Record&, std::mt19937_64&)> fill;
    std::function<int(const Record&, const Record&)> compare;
};

template <typename T>
T pick(std::mt19937_64& random, std::initializer_list<T> limits, T low, T high) {
    // About one draw in eight takes a boundary value from the list, which must not be empty. This
    // also produces ties: of 3000 records some 375 draw from the list, so with five entries each
    // comes up about 75 times and later key fields get to decide the order.
    if (random() % 8 == 0) {
        const auto index = random() % limits.size();
        return *(limits.begin() + index);
    }
    // The branch must be resolved at compile time, because the integer distribution is not defined
    // for floating types nor the real one for integers. The integer range includes both low and
    // high.
    if constexpr (std::is_floating_point_v<T>) {
        std::uniform_real_distribution<T> d(low, high);
        return d(random);
    } else {
        std::uniform_int_distribution<T> d(low, high);
        return d(random);
    }
}

// Covers the full range of T. For an unsigned T the minimum is 0, so the list becomes 0, max, 0,
// 1, 1: the repeats are harmless and just make 0 and 1 more frequent.
template <typename T>
KeyField integer_key(SortKeyType type, uint16_t offset, uint8_t flags = 0) {
    using L = std::numeric_limits<T>;
    KeyField f;
    f.key = {type, flags, sizeof(T), offset, 0};
    f.fill = [offset](Record& r, std::mt19937_64& random) {
        put<T>(r, offset, pick<T>(random, {L::min(), L::max(), T(0), T(1), T(L::min() + 1)}, L::min(), L::max()));
    };
    f.compare = [offset](const Record& a, const Record& b) { return three_way(get<T>(a, offset), get<T>(b, offset)); };
    return f;
}

template <typename T>
KeyField float_key(SortKeyType type, uint16_t offset, uint8_t flags = 0) {
    using L = std::numeric_limits<T>;
    KeyField f;
    f.key = {type, flags, sizeof(T), offset, 0};
    f.fill = [offset](Record& r, std::mt19937_64& random) {
        // For floating types L::min() is the smallest positive normal value, not the most negative
        // one; that is L::lowest(). Ordinary values stay within a million either side of zero
        // because the distribution requires high - low to be representable, which lowest to max
        // would not be.
        T value = pick<T>(
            random,
            {L::max(), L::lowest(), L::min(), -L::min(), L::denorm_min(), L::infinity(), -L::infinity(), T(1), T(-1)},
            T(-1e6), T(1e6));
        put<T>(r, offset, value);
    };
    f.compare = [offset](const Record& a, const Record& b) { return three_way(get<T>(a, offset), get<T>(b, offset)); };
    return f;
}

// {s32 day, u32 time} compared day first.
KeyField stamp_key(SortKeyType type, uint16_t offset) {
    KeyField f;
    f.key = {type, 0, 8, offset, 0};
    f.fill = [offset](Record& r, std::mt19937_64& random) {
        // Days come mostly from the eleven values -5 to 5, so many records share a day and the
        // time has to decide. Negative days check the sign: day -1 with time 5 must come before
        // day 0 with time 0.
        put<int32_t>(r, offset, pick<int32_t>(random, {INT32_MIN, INT32_MAX, 0, -1}, -5, 5));
        put<uint32_t>(r, offset + 4, pick<uint32_t>(random, {0u, 863999999u}, 0, 863999999u));
    };
    f.compare = [offset](const Record& a, const Record& b) {
        // A nonzero result for the day settles the order; the time four bytes further on is read
        // only when the days are equal.
        if (int c = three_way(get<int32_t>(a, offset), get<int32_t>(b, offset)))
            return c;
        return three_way(get<uint32_t>(a, offset + 4), get<uint32_t>(b, offset + 4));
    };
    return f;
}

// Fixed text of length bytes from a small alphabet (so that equal prefixes
// are common), bytes above 127 included.
KeyField fixed_text_key(SortKeyType type, uint16_t offset, uint16_t length, uint8_t flags = 0) {
    KeyField f;
    f.key = {type, flags, length, offset, 0};
    f.fill = [offset, length](Record& r, std::mt19937_64& random) {
        // The zero byte and the two bytes above 127 show up a comparison that stops at NUL or
        // treats bytes as signed: 0xE9 must sort after 'b', not before it.
        static const uint8_t alphabet[] = {'a', 'b', ' ', 0, 0xE9, 0xFF};
        for (uint16_t i = 0; i < length; ++i)
            r[offset + i] = alphabet[random() % sizeof(alphabet)];
    };
    f.compare = [offset, length](const Record& a, const Record& b) {
        // memcmp promises only the sign of its result, so it is reduced here to -1, 0 or 1. It
        // compares bytes as unsigned values.
        return std::memcmp(a.data() + offset, b.data() + offset, length) < 0
                   ? -1
                   : (std::memcmp(a.data() + offset, b.data() + offset, length) > 0 ? 1 : 0);
    };
    return f;
}

// Counted text: u16 count then up to length - 2 bytes, compared as padded.
KeyField varying_key(uint16_t offset, uint16_t length, uint16_t save, uint8_t flags = 0) {
    KeyField f;
    f.key = {SortKeyType::varying, flags, length, offset, save};
    f.fill = [offset, length](Record& r, std::mt19937_64& random) {
        static const uint8_t alphabet[] = {'a', 'b', ' ', 0, 0x80};
        // The count runs from 0 to length - 2, so count and text together fit the field: length 11
        // gives at most 9 bytes of text after the 2 of the count. A length below 2 cannot be used,
        // since 1 would make the modulus zero.
        const uint16_t count = static_cast<uint16_t>(random() % (length - 1));
        put<uint16_t>(r, offset, count);
        for (uint16_t i = 0; i < count; ++i)
            r[offset + 2 + i] = alphabet[random() % sizeof(alphabet)];
    };
    // The reference takes its pad from the same flag that goes into the key description. The
    // choice matters for "a" against "a" plus a NUL byte: equal when padded with NUL, but the
    // longer one is smaller when padded with blanks.
    const uint8_t pad = (flags & SKD_pad_with_nul) ? 0 : ' ';
    f.compare = [offset, pad](const Record& a, const Record& b) {
        return padded_compare(a.data() + offset + 2, get<uint16_t>(a, offset), b.data() + offset + 2,
                              get<uint16_t>(b, offset), pad);
    };
    return f;
}

// NUL-terminated text in length bytes, compared as padded.
KeyField cstring_key(uint16_t offset, uint16_t length, uint16_t save) {
    KeyField f;
    f.key = {SortKeyType::cstring, 0, length, offset, save};
    f.fill = [offset, length](Record& r, std::mt19937_64& random) {
        static const uint8_t alphabet[] = {'a', 'b', ' ', 0x21};
        // The count stays below length and the alphabet has no zero byte, so at least one byte of
        // the field keeps the zero it had before. That byte is the terminator, which means the
        // record must be zero-filled before this runs.
        const uint16_t count = static_cast<uint16_t>(random() % length);
        for (uint16_t i = 0; i < count; ++i)
            r[offset + i] = alphabet[random() % sizeof(alphabet)];
    };
    f.compare = [offset, length](const Record& a, const Record& b) {
        const auto* x = a.data() + offset;
        const auto* y = b.data() + offset;
        return padded_compare(x, strnlen(reinterpret_cast<const char*>(x), length), y,
                              strnlen(reinterpret_cast<const char*>(y), length), ' ');
    };
    return f;
}

// Collated text: the caller stores the collation key (here: the text in
// upper case) as bytes in the key area and the text itself after it.
KeyField collated_key(uint16_t offset, uint16_t length, uint16_t text_offset) {
    KeyField f;
    f.key = {SortKeyType::bytes, 0, length, offset, 0};
    f.fill = [offset, length, text_offset](Record& r, std::mt19937_64& random) {
        for (uint16_t i = 0; i < length; ++i) {
            const char c = "aAbBcC"[random() % 6];
            // Texts that differ only in case get identical key bytes, so "aB" and "Ab" are
            // duplicates to the sort. The key area and the text area must not overlap.
            r[text_offset + i] = static_cast<uint8_t>(c);
            r[offset + i] = static_cast<uint8_t>(std::toupper(c));
        }
    };
    f.compare = [text_offset, length](const Record& a, const Record& b) {
        // Works from the stored text and folds it again, without looking at the key bytes the sort
        // was given. A returned record whose key and text no longer belong together can thus be
        // noticed.
        for (uint16_t i = 0; i < length; ++i) {
            const int x = std::toupper(a[text_offset + i]), y = std::toupper(b[text_offset + i]);
            if (x != y)
                return x < y ? -1 : 1;
        }
        return 0;
    };
    return f;
}

// The old comparison is copied into a variable of its own first, because f.compare is about to be
// replaced and the new function has to call the old one. Negating is sound since every comparison
// here returns -1, 0 or 1.
KeyField descending(KeyField f) {
    f.key.flags |= SKD_descending;
    auto ascending = f.compare;
    f.compare = [ascending](const Record& a, const Record& b) { return -ascending(a, b); };
    return f;
}

// The last four bytes of record_length are reserved for the serial number, so no key field or save
// slot may reach into them. With varying_key(0, 11, 16) in 24 bytes, the text ends at 11, the slot
// starts at 16 and the serial at 20.
struct KeyCase {
    const char* name;
    uint16_t record_length;
    std::vector<KeyField> fields;
};

std::vector<KeyCase> key_cases() {
    // The last case puts five fields in 44 bytes: they start at 0, 4, 8, 16 and 24, the varying
    // key's save slot is at 32 and the serial at 40. The order of the fields is their
    // significance, with ascending and descending ones mixed.
    return {
        {"signed32", 12, {integer_key<int32_t>(SortKeyType::signed32, 0)}},
        {"unsigned32", 12, {integer_key<uint32_t>(SortKeyType::unsigned32, 0)}},
        {"signed16", 12, {integer_key<int16_t>(SortKeyType::signed16, 0)}},
        {"unsigned16", 12, {integer_key<uint16_t>(SortKeyType::unsigned16, 0)}},
        {"sql_date", 12, {integer_key<int32_t>(SortKeyType::sql_date, 0)}},
        {"sql_time", 12, {integer_key<int32_t>(SortKeyType::sql_time, 0)}},
        {"int64", 16, {integer_key<int64_t>(SortKeyType::int64, 0)}},
        {"quad", 16, {integer_key<int64_t>(SortKeyType::quad, 0)}},
        {"float32", 12, {float_key<float>(SortKeyType::float32, 0)}},
        {"float64", 16, {float_key<double>(SortKeyType::float64, 0)}},
        {"timestamp", 16, {stamp_key(SortKeyType::timestamp, 0)}},
        {"sql_timestamp", 16, {stamp_key(SortKeyType::sql_timestamp, 0)}},
        {"text_padded_to_words", 16, {fixed_text_key(SortKeyType::text, 0, 7)}},
        {"bytes", 16, {fixed_text_key(SortKeyType::bytes, 0, 9)}},
        {"varying_blank_pad", 24, {varying_key(0, 11, 16)}},
        {"varying_nul_pad", 24, {varying_key(0, 11, 16, SKD_pad_with_nul)}},
        {"cstring", 24, {cstring_key(0, 9, 16)}},
        {"collated_text", 24, {collated_key(0, 6, 12)}},
        {"descending_signed32", 12, {descending(integer_key<int32_t>(SortKeyType::signed32, 0))}},
        {"descending_float32", 12, {descending(float_key<float>(SortKeyType::float32, 0))}},
        {"descending_float64", 16, {descending(float_key<double>(SortKeyType::float64, 0))}},
        {"descending_int64", 16, {descending(integer_key<int64_t>(SortKeyType::int64, 0))}},
        {"descending_varying", 24, {descending(varying_key(0, 11, 16))}},
        {"descending_cstring", 24, {descending(cstring_key(0, 9, 16))}},
        {"segments_mixed",
         44,
         {integer_key<int16_t>(SortKeyType::signed16, 0), descending(fixed_text_key(SortKeyType::text, 4, 3)),
          descending(float_key<double>(SortKeyType::float64, 8)), varying_key(16, 6, 32),
          integer_key<int64_t>(SortKeyType::quad, 24)}},
    };
}

// Runs records through a sort and returns what comes back.
std::vector<Record> sort_records(const std::vector<Record>& input, uint16_t record_length,
                                 const std::vector<SortKeyDescription>& keys, SortDuplicateRoutine duplicate = nullptr,
                                 void* argument = nullptr, std::vector<int16_t>* depths = nullptr) {
    QEL_STATUS status[20] = {};
    SortHandle* sort = SORTER_begin(status, record_length, static_cast<uint16_t>(keys.size()), keys.data(), duplicate,
                                    argument, nullptr);
    // This has to be an EXPECT, because a fatal assertion returns without a value and is allowed
    // only in void functions.
    EXPECT_NE(sort, nullptr);
    // The guard releases the sort on every way out, including an exception thrown while records
    // are being added or sorted.
    auto end = make_scope_guard([&] { SORTER_end(sort, nullptr); });
    for (const Record& r : input)
        std::memcpy(SORTER_reserve_record(sort), r.data(), record_length);
    // The depths have to be read between the last reserve and SORTER_run, as they describe the
    // runs formed while records were still coming in.
    if (depths)
        *depths = SORTER_run_depths(sort);
    EXPECT_EQ(SORTER_run(status, sort), 0);
    std::vector<Record> output;
    while (const uint8_t* r = SORTER_next_record(sort))
        output.emplace_back(r, r + record_length);
    EXPECT_EQ(SORTER_next_record(sort), nullptr);  // and stays at the end
    return output;
}

// Random records of the case, each with a serial number in its last 4 bytes.
std::vector<Record> random_records(const KeyCase& c, size_t count, uint64_t seed) {
    // The generator starts from the given seed, so repeated calls with the same case, count and
    // seed yield the same records and a failure can be reproduced.
    std::mt19937_64 random(seed);
    std::vector<Record> records;
    for (size_t i = 0; i < count; ++i) {
        // Zero-filling gives cstring fields their terminator and gives the gaps between fields a
        // known content for the comparison of whole records.
        Record r(c.record_length, 0);
        for (const KeyField& f : c.fields)
            f.fill(r, random);
        // Written after the fields and unique within the input, the serial lets a record be traced
        // back to its place there even when keys are equal.
        put<uint32_t>(r, c.record_length - 4, static_cast<uint32_t>(i));
        records.push_back(std::move(r));
    }
    return records;
}

// The first field that differs decides; later fields count only on ties. A result of 0 means equal
// keys, not identical records, since the serials still differ.
int compare_by_fields(const KeyCase& c, const Record& a, const Record& b) {
    for (const KeyField& f : c.fields) {
        if (int order = f.compare(a, b))
            return order;
    }
    return 0;
}

std::vector<SortKeyDescription> keys_of(const KeyCase& c) {
    std::vector<SortKeyDescription> keys;
    for (const KeyField& f : c.fields)
        keys.push_back(f.key);
    return keys;
}

// The output is in the reference order and holds every input record intact
// (varying and cstring keys: their text up to the length; what follows it
// is not part of the value).
void expect_sorted_like_reference(const KeyCase& c, const std::vector<Record>& input,
                                  const std::vector<Record>& output) {
    // Fatal assertions here leave just this function, so a caller looping over cases goes on with
    // the next one. The size check must come first: together with the serial tests below it proves
    // that nothing was lost.
    ASSERT_EQ(output.size(), input.size());
    for (size_t i = 1; i < output.size(); ++i)
        ASSERT_LE(compare_by_fields(c, output[i - 1], output[i]), 0) << c.name << " at " << i;
    // With equal sizes, each serial in range and none seen twice, the output must be a permutation
    // of the input. The range check has to precede the use of serial as an index.
    std::vector<bool> seen(input.size(), false);
    for (const Record& r : output) {
        const uint32_t serial = get<uint32_t>(r, c.record_length - 4);
        ASSERT_LT(serial, input.size());
        ASSERT_FALSE(seen[serial]);
        seen[serial] = true;
        ASSERT_EQ(compare_by_fields(c, r, input[serial]), 0) << c.name;
        bool plain = true;
        for (const KeyField& f : c.fields)
            plain = plain && f.key.type != SortKeyType::varying && f.key.type != SortKeyType::cstring;
        // For the remaining key types the record must come back byte for byte, gaps and serial
        // included, so whatever the sort does to keys internally has to be undone.
        if (plain) {
            ASSERT_EQ(r, input[serial]) << c.name;
        }
    }
}

class SorterTest : public SortScratchTest {};

TEST_F(SorterTest, EveryKeyTypeInMemoryMatchesTheReference) {
    for (const KeyCase& c : key_cases()) {
        SCOPED_TRACE(c.name);
        const std::vector<Record> input = random_records(c, 3000, 20240601);
        expect_sorted_like_reference(c, input, sort_records(input, c.record_length, keys_of(c)));
    }
}

TEST_F(SorterTest, EveryKeyTypeSpilledMatchesTheReference) {
    // 15000 records make several runs; with no memory budget
    // every run goes to a file.
    configure("SortMemUpperLimit = 0\n");
    for (const KeyCase& c : key_cases()) {
        SCOPED_TRACE(c.name);
        const std::vector<Record> input = random_records(c, 15000, 7);
        expect_sorted_like_reference(c, input, sort_records(input, c.record_length, keys_of(c)));
    }
}

TEST_F(SorterTest, SpilledOutputEqualsOutputInMemory) {
    const KeyCase c = {
        "pairs", 16, {integer_key<int32_t>(SortKeyType::signed32, 0), fixed_text_key(SortKeyType::text, 4, 8)}};
    const std::vector<Record> input = random_records(c, 40000, 99);
    std::vector<Record> in_memory = sort_records(input, c.record_length, keys_of(c));
    configure("SortMemUpperLimit = 0\n");
    std::vector<Record> on_disk = sort_records(input, c.record_length, keys_of(c));
    // The limit is eight blocks of 65536 bytes. The 40000 records of 16 bytes hold 640000 bytes,
    // more than the 524288 allowed, so they cannot all stay in memory.
    configure("SortMemBlockSize = 65536\nSortMemUpperLimit = 524288\n");  // partly in memory, partly in the file
    std::vector<Record> mixed = sort_records(input, c.record_length, keys_of(c));
    // Equal keys may come in another order: compare the key sequences and
    // the sets of records.
    auto keys_only = [&](std::vector<Record> records) {
        // The key fields fill bytes 0 to 11 and the serial bytes 12 to 15, so clearing from 12
        // leaves just the keys. The vector is taken by value and the originals keep their serials.
        for (Record& r : records)
            std::fill(r.begin() + 12, r.end(), 0);
        return records;
    };
    EXPECT_EQ(keys_only(in_memory), keys_only(on_disk));
    EXPECT_EQ(keys_only(in_memory), keys_only(mixed));
    // Sorting by whole record gives the three results one common order, with the unique serials
    // breaking ties. It must come after the comparisons of keys above, because it destroys the
    // order the sort delivered.
    std::sort(in_memory.begin(), in_memory.end());
    std::sort(on_disk.begin(), on_disk.end());
    std::sort(mixed.begin(), mixed.end());
    EXPECT_EQ(in_memory, on_disk);
    EXPECT_EQ(in_memory, mixed);
}

TEST_F(SorterTest, SmallSortStaysInMemoryWithoutAFile) {
    const KeyCase c = {"small", 12, {integer_key<int32_t>(SortKeyType::signed32, 0)}};
    const std::vector<Record> input = random_records(c, 100, 3);
    QEL_STATUS status[20] = {};
    const SortKeyDescription key = c.fields[0].key;
    SortHandle* sort = SORTER_begin(status, 12, 1, &key, nullptr, nullptr, nullptr);
    for (const Record& r : input)
        std::memcpy(SORTER_reserve_record(sort), r.data(), 12);
    EXPECT_EQ(SORTER_run(status, sort), 0);
    // Both counters are read before SORTER_end, which releases the handle that holds them.
    EXPECT_EQ(sort->scratch.file_count(), 0u);
    EXPECT_EQ(sort->runs_written, 0u);
    SORTER_end(sort, nullptr);
    // Nothing at all to sort.
    EXPECT_TRUE(sort_records({}, 12, {key}).empty());
}

// Records of 4096 bytes: 31 fit in the buffer, so runs come quickly.
constexpr uint16_t kWideRecord = 4096;

TEST_F(SorterTest, EightRunsOfADepthMergeIntoOneOfTheNext) {
    const SortKeyDescription key{SortKeyType::unsigned32, 0, 4, 0, 0};
    struct Step {
        size_t runs;                  // full buffers before SORTER_run
        std::vector<int16_t> depths;  // newest first, before the last buffer is written
    };
    // Up to 64 the counts behave like base eight: 72 is 1 * 64 + 1 * 8, hence one run of depth 2
    // and one of depth 1. With 8 * 64 + 8 the eight runs of depth 2 stay as they are, with the
    // newer run of depth 1 in front.
    const std::vector<Step> steps = {
        {7, {0, 0, 0, 0, 0, 0, 0}},
        {8, {1}},  // the eighth run of depth 0 merges at once
        {9, {0, 1}},
        {64, {2}},  // eight of depth 1 become one of depth 2
        {72, {1, 2}},
        {8 * 64 + 8, {1, 2, 2, 2, 2, 2, 2, 2, 2}},  // depth 2 waits for the end
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.runs);
        QEL_STATUS status[20] = {};
        SortHandle* sort = SORTER_begin(status, kWideRecord, 1, &key, nullptr, nullptr, nullptr);
        auto end = make_scope_guard([&] { SORTER_end(sort, nullptr); });
        // One record more than the full buffers, so that the last full one
        // is written by the next reserve.
        const size_t count = step.runs * sort->capacity + 1;
        std::mt19937 random(static_cast<uint32_t>(step.runs));
        // The sum does not depend on order, so comparing it with the sum read back, along with the
        // count, shows lost or altered values without keeping the input. At 31 records a buffer
        // the largest step adds 520 * 31 + 1 = 16121 values below 2^32, far from overflowing 64
        // bits.
        uint64_t sum = 0;
        for (size_t i = 0; i < count; ++i) {
            const uint32_t value = random();
            sum += value;
            std::memcpy(SORTER_reserve_record(sort), &value, 4);
        }
        EXPECT_EQ(SORTER_run_depths(sort), step.depths);
        ASSERT_EQ(SORTER_run(status, sort), 0);
        size_t read = 0;
        uint32_t previous = 0;
        uint64_t read_sum = 0;
        while (const uint8_t* r = SORTER_next_record(sort)) {
            const uint32_t value = get<uint32_t>(Record(r, r + 4), 0);
            // previous starts at 0, the smallest unsigned value, so the first record passes; from
            // then on each value may equal but not fall below the one before.
            ASSERT_LE(previous, value);
            previous = value;
            read_sum += value;
            ++read;
        }
        EXPECT_EQ(read, count);
        EXPECT_EQ(read_sum, sum);
    }
}

// Duplicate callbacks: the pairs seen, and whether to drop the first.
struct DuplicateLog {
    bool drop = true;
    std::vector<std::pair<uint32_t, uint32_t>> pairs;  // serials (first, second)
    // Must be set to the record length before the sort starts: the routine finds the serials at
    // length - 4, and with 0 it would read in front of the record.
    uint16_t length = 0;
    static bool routine(const uint8_t* first, const uint8_t* second, void* argument) {
        // The log arrives through the untyped argument given to SORTER_begin, so it has to live at
        // least as long as the sort that calls back.
        auto* log = static_cast<DuplicateLog*>(argument);
        uint32_t a, b;
        std::memcpy(&a, first + log->length - 4, 4);
        std::memcpy(&b, second + log->length - 4, 4);
        // The records are in the caller's form: their keys can be read.
        EXPECT_EQ(std::memcmp(first, second, 4), 0);
        log->pairs.emplace_back(a, b);
        return log->drop;
    }
};

TEST_F(SorterTest, DuplicateCallbackDropsTheFirstOfEqualKeys) {
    const SortKeyDescription key{SortKeyType::signed32, 0, 4, 0, 0};
    struct Case {
        const char* name;
        size_t count;  // records with keys 0 .. 99
        bool drop;
        bool spill;
    };
    for (const Case& c : std::vector<Case>{{"two_kept", 2, false, false},
                                           {"two_dropped", 2, true, false},
                                           {"distinct_in_memory", 3000, true, false},
                                           {"distinct_spilled", 60000, true, true},
                                           {"kept_spilled", 60000, false, true}}) {
        SCOPED_TRACE(c.name);
        configure(c.spill ? "SortMemUpperLimit = 0\n" : "");
        std::vector<Record> input;
        for (size_t i = 0; i < c.count; ++i) {
            Record r(12, 0);
            // 7919 has no factor in common with 100, so each hundred consecutive records carry
            // every key from 0 to 99 once, in scattered order: 0, 19, 38 and so on. 3000 records
            // give 30 duplicates per key and 60000 give 600. The two-record cases share key 5.
            put<int32_t>(r, 0, c.count == 2 ? 5 : static_cast<int32_t>((i * 7919) % 100));
            put<uint32_t>(r, 8, static_cast<uint32_t>(i));
            input.push_back(r);
        }
        DuplicateLog log;
        log.drop = c.drop;
        log.length = 12;
        const std::vector<Record> output = sort_records(input, 12, {key}, DuplicateLog::routine, &log);
        EXPECT_FALSE(log.pairs.empty());
        if (!c.drop) {
            EXPECT_EQ(output.size(), input.size());
            continue;
        }
        // One record per distinct key must be left: 1 when both records had key 5, otherwise 100.
        // As the keys are 0 to 99 without gaps, the survivor at position i must then have key i.
        ASSERT_EQ(output.size(), std::min<size_t>(c.count, 100) == 2 ? 1u : 100u);
        for (size_t i = 0; i < output.size(); ++i) {
            if (output.size() > 1) {
                EXPECT_EQ(get<int32_t>(output[i], 0), static_cast<int32_t>(i));
            }
        }
        if (c.count == 2) {
            // Only the record passed second survives.
            ASSERT_EQ(log.pairs.size(), 1u);
            EXPECT_EQ(get<uint32_t>(output[0], 8), log.pairs[0].second);
        }
    }
}

TEST_F(SorterTest, WhatTheCallbackThrowsPassesThrough) {
    const SortKeyDescription key{SortKeyType::signed32, 0, 4, 0, 0};
    QEL_STATUS status[20] = {};
    // A lambda without captures converts to the plain function pointer expected here. The return
    // type has to be spelled out, because a body that only throws would be deduced as void.
    SortHandle* sort = SORTER_begin(
        status, 8, 1, &key, [](const uint8_t*, const uint8_t*, void*) -> bool { throw std::runtime_error("cb"); },
        nullptr, nullptr);
    auto end = make_scope_guard([&] { SORTER_end(sort, nullptr); });
    SORTER_reserve_record(sort);
    SORTER_reserve_record(sort);
    EXPECT_THROW(SORTER_run(status, sort), std::runtime_error);
}

TEST_F(SorterTest, FullTemporaryDirectoriesGiveTheSortsMemoryError) {
    configure("", "1000");  // too small for the first run
    const SortKeyDescription key{SortKeyType::signed32, 0, 4, 0, 0};
    QEL_STATUS status[20] = {};
    SortHandle* sort = SORTER_begin(status, 8, 1, &key, nullptr, nullptr, nullptr);
    auto end = make_scope_guard([&] { SORTER_end(sort, nullptr); });
    try {
        // The error is expected from a reserve, since that is where a full buffer gets written;
        // SORTER_run is never reached. 100000 records of 8 bytes are 800000 bytes of data, far
        // beyond the directory's limit.
        for (int i = 0; i < 100000; ++i)
            SORTER_reserve_record(sort);
        FAIL() << "no error";
    } catch (const status_exception& e) {
        EXPECT_EQ(e.value(), qel_sort_mem_err);
        EXPECT_EQ(ERRS_status_vector()[1], qel_sort_mem_err);
    }
    // The sort is still open here, as the guard runs only at the end of the test, so the failed
    // request itself must have left no space booked.
    EXPECT_EQ(SORTER_temp_directories()->used, 0u);
}

// Makes every write fail as a full disk does.
bool failing_write(ScratchDirection direction, int fd, void* buffer, size_t count, uint64_t offset, size_t* done,
                   plat::OsError* error) {
    // Only writes fail, with no bytes reported as done; a read goes on to the real function.
    if (direction == ScratchDirection::write) {
        *done = 0;
        *error = plat::error_from(EIO);
        return false;
    }
    return plat::read_at(fd, buffer, count, offset, done, error);
}

TEST_F(SorterTest, AnInjectedIoFaultGivesTheSortsIoError) {
    // With no memory budget a run has to go to a file. A run kept in memory would never call the
    // transfer function and so never meet the fault.
    configure("SortMemUpperLimit = 0\n");
    SORTER_set_transfer_for_tests(failing_write);
    const SortKeyDescription key{SortKeyType::signed32, 0, 4, 0, 0};
    QEL_STATUS status[20] = {};
    SortHandle* sort = SORTER_begin(status, 8, 1, &key, nullptr, nullptr, nullptr);
    auto end = make_scope_guard([&] { SORTER_end(sort, nullptr); });
    try {
        for (int i = 0; i < 100000; ++i)
            SORTER_reserve_record(sort);
        FAIL() << "no error";
    } catch (const status_exception& e) {
        const QEL_STATUS* v = ERRS_status_vector();
        EXPECT_EQ(e.value(), qel_io_error);
        EXPECT_EQ(v[1], qel_io_error);
        // The type is checked fatally before the next element is used as a string: if it held a
        // number instead, reading it through a pointer would crash the test.
        ASSERT_EQ(v[2], STATUS_ARG_STRING);
        EXPECT_STREQ(reinterpret_cast<const char*>(v[3]), "write");
        ASSERT_EQ(v[4], STATUS_ARG_STRING);
        // rfind with position 0 returns 0 exactly when the path begins with the prefix, so the
        // part after ko_sort_ may be anything.
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(v[5])).rfind(scratch() + "ko_sort_", 0), 0u);
        EXPECT_EQ(v[6], STATUS_ARG_CODE);
        EXPECT_EQ(v[7], qel_io_write_err);
        EXPECT_EQ(v[8], STATUS_ARG_UNIX);
        EXPECT_EQ(v[9], EIO);
        EXPECT_EQ(v[10], STATUS_ARG_CODE);
        EXPECT_EQ(v[11], qel_sort_err);
        EXPECT_EQ(v[12], STATUS_ARG_END);
    }
}

TEST_F(SorterTest, ScratchFilesNeverHaveANameOnDisk) {
    for (const bool unnamed : {true, false}) {
        SCOPED_TRACE(unnamed ? "unnamed" : "named and removed");
        SORTER_set_unnamed_files_for_tests(unnamed);
        configure("SortMemUpperLimit = 0\n");
        const SortKeyDescription key{SortKeyType::signed32, 0, 4, 0, 0};
        QEL_STATUS status[20] = {};
        SortHandle* sort = SORTER_begin(status, 8, 1, &key, nullptr, nullptr, nullptr);
        for (int32_t i = 0; i < 50000; ++i) {
            // 7919 and 50000 have no common factor, so each value from 0 to 49999 appears once.
            // The largest product, 49999 * 7919 = 395942081, still fits in 32 signed bits.
            const int32_t value = (i * 7919) % 50000;
            std::memcpy(SORTER_reserve_record(sort), &value, 4);
        }
        ASSERT_EQ(SORTER_run(status, sort), 0);
        EXPECT_GE(sort->scratch.file_count(), 1u);
        EXPECT_EQ(Kolvane::test::names_in(scratch()), 0u);
        // Files without a name can be found only through their open descriptors, so these are
        // counted while the sort is open. The explicit SORTER_end below, in place of a guard,
        // allows checking that descriptors and booked space are gone.
        EXPECT_EQ(Kolvane::test::open_files_in(scratch()), static_cast<int>(sort->scratch.file_count()));
        EXPECT_GT(SORTER_temp_directories()->used, 0u);
        SORTER_end(sort, nullptr);
        EXPECT_EQ(Kolvane::test::open_files_in(scratch()), 0);
        EXPECT_EQ(SORTER_temp_directories()->used, 0u);
    }
}

TEST_F(SorterTest, KeysThatDoNotFitTheirRecordAreRefused) {
    const std::vector<SortKeyDescription> bad = {
        {SortKeyType::signed32, 0, 4, 2, 0},  // not on a word boundary
        {SortKeyType::signed32, 0, 4, 8, 0},  // beyond the record
        {SortKeyType::int64, 0, 4, 0, 0},     // shorter than its type
        {SortKeyType::varying, 0, 6, 0, 7},   // save slot beyond the record
    };
    for (const SortKeyDescription& key : bad) {
        // A fresh zeroed vector for each key keeps an error left by an earlier one from satisfying
        // the check. A refused sort yields no handle, so there is nothing to end.
        QEL_STATUS status[20] = {};
        EXPECT_EQ(SORTER_begin(status, 8, 1, &key, nullptr, nullptr, nullptr), nullptr);
        EXPECT_EQ(status[1], qel_sort_err);
    }
}

TEST_F(SorterTest, AttachmentListsHoldOpenSorts) {
    const SortKeyDescription key{SortKeyType::signed32, 0, 4, 0, 0};
    AttachmentRecord attachment;
    QEL_STATUS status[20] = {};
    SortHandle* a = SORTER_begin(status, 8, 1, &key, nullptr, nullptr, &attachment);
    SortHandle* b = SORTER_begin(status, 8, 1, &key, nullptr, nullptr, &attachment);
    SortHandle* c = SORTER_begin(status, 8, 1, &key, nullptr, nullptr, &attachment);
    EXPECT_EQ(attachment.sorts, c);  // newest first
    // Removes the middle of c, b, a: the head stays c, and c must now link straight to a.
    SORTER_end(b, &attachment);
    EXPECT_EQ(attachment.sorts, c);
    EXPECT_EQ(c->next, a);
    // Ends a and c together, which is why this test has no scope guards. Neither handle may be
    // dereferenced afterwards.
    SORTER_end_all(&attachment);
    EXPECT_EQ(attachment.sorts, nullptr);
    SORTER_end(a, &attachment);  // released with the attachment: not found, nothing happens
}

}  // namespace
