// sort_merge_test.cpp: the merge of sorted streams on equal keys: the
// combinations of equal groups, null keys, groups that spill, and the spill
// file gone after close and after an unwind.
#include "engine/data/sort/sort_merge.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <stdexcept>
#include <vector>

#include "tests/engine/data/sort/sort_fixture.h"

using namespace Kolvane;
using Kolvane::test::SortScratchTest;

namespace {

// A sort record of the tests: {key, null flag (in the key area), serial}.
struct Row {
    int32_t key;
    uint32_t null_flag;
    uint32_t serial;
    uint32_t unused;
};
static_assert(sizeof(Row) == 16);

// A sorted input over rows; the row mapped is kept as the stream's current.
class RowInput : public MergeJoinInput {
public:
    explicit RowInput(std::vector<Row> rows, size_t fail_after = SIZE_MAX)
        : rows_(std::move(rows)), fail_after_(fail_after) {}
    const uint8_t* next_record() override {
        if (next_ == fail_after_)
            throw std::runtime_error("input failed");
        if (next_ == rows_.size())
            return nullptr;
        return reinterpret_cast<const uint8_t*>(&rows_[next_++]);
    }
    void map_record(const uint8_t* record) override { std::memcpy(&current, record, sizeof(Row)); }
    Row current{};

private:
    std::vector<Row> rows_;
    size_t next_ = 0;
    size_t fail_after_;
};

// Orders the rows by key / divisor: with a divisor above 1, keys of
// different bytes compare equal (as texts that differ in trailing blanks).
class RowKeys : public MergeJoinKeys {
public:
    explicit RowKeys(std::vector<RowInput*> inputs, int32_t divisor = 1)
        : inputs_(std::move(inputs)), divisor_(divisor) {}
    int compare(size_t first, size_t second) override {
        const Row& a = inputs_[first]->current;
        const Row& b = inputs_[second]->current;
        if (a.null_flag != b.null_flag)
            return a.null_flag ? -1 : 1;
        const int32_t x = a.key / divisor_, y = b.key / divisor_;
        return x < y ? -1 : (x > y ? 1 : 0);
    }
    bool has_null_key(size_t stream) override { return inputs_[stream]->current.null_flag != 0; }

private:
    std::vector<RowInput*> inputs_;
    int32_t divisor_;
};

std::vector<Row> rows(std::initializer_list<std::optional<int32_t>> keys, uint32_t first_serial) {
    std::vector<Row> out;
    uint32_t serial = first_serial;
    for (const auto& key : keys)
        out.push_back(Row{key.value_or(0), key ? 0u : 1u, serial++, 0});
    return out;
}

using Combination = std::vector<uint32_t>;  // serials, one per stream

std::vector<Combination> join(std::vector<std::vector<Row>> sides, int32_t divisor = 1) {
    std::vector<std::unique_ptr<RowInput>> inputs;
    std::vector<RowInput*> raw;
    std::vector<MergeJoinStream> streams;
    for (auto& side : sides) {
        inputs.push_back(std::make_unique<RowInput>(side));
        raw.push_back(inputs.back().get());
        streams.push_back(MergeJoinStream{raw.back(), sizeof(Row)});
    }
    RowKeys keys(raw, divisor);
    MergeJoin merge(streams, &keys);
    std::vector<Combination> result;
    while (merge.fetch()) {
        Combination c;
        for (RowInput* input : raw) {
            EXPECT_EQ(input->current.key / divisor, raw[0]->current.key / divisor);
            c.push_back(input->current.serial);
        }
        result.push_back(c);
    }
    EXPECT_FALSE(merge.fetch());
    return result;
}

class SortMergeTest : public SortScratchTest {};

TEST_F(SortMergeTest, CombinationsOfEqualGroups) {
    struct Case {
        const char* name;
        std::vector<std::vector<Row>> sides;
        std::vector<Combination> expected;
    };
    const std::vector<Case> cases = {
        {"1,2,2 with 2,2,3", {rows({1, 2, 2}, 0), rows({2, 2, 3}, 10)}, {{1, 10}, {1, 11}, {2, 10}, {2, 11}}},
        {"one side empty", {rows({1, 2, 2}, 0), {}}, {}},
        {"no key in common", {rows({1, 3, 5}, 0), rows({2, 4, 6}, 10)}, {}},
        {"gaps on both sides",
         {rows({1, 4, 4, 9, 12}, 0), rows({2, 4, 5, 9, 9, 13}, 10)},
         {{1, 11}, {2, 11}, {3, 13}, {3, 14}}},
        {"null keys never join", {rows({std::nullopt, std::nullopt, 1}, 0), rows({std::nullopt, 1}, 10)}, {{2, 11}}},
        {"three streams",
         {rows({1, 2, 2, 3}, 0), rows({2, 3, 3}, 10), rows({0, 2, 3}, 20)},
         {{1, 10, 21}, {2, 10, 21}, {3, 11, 22}, {3, 12, 22}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Combination> got = join(c.sides);
        std::sort(got.begin(), got.end());
        EXPECT_EQ(got, c.expected);
    }
}

// A group is every record the comparison finds equal, whatever the bytes
// of their key areas: keys here compare by key / 10, so 20, 21 and 25 are
// one group (as "ab", "ab " and "AB" are under a case-blind collation).
TEST_F(SortMergeTest, GroupsFollowTheComparisonNotTheKeyBytes) {
    struct Case {
        const char* name;
        std::vector<std::vector<Row>> sides;
        std::vector<Combination> expected;
    };
    const std::vector<Case> cases = {
        {"one group of three bytes on the left",
         {rows({20, 21, 25, 30}, 0), rows({22, 29}, 10)},
         {{0, 10}, {0, 11}, {1, 10}, {1, 11}, {2, 10}, {2, 11}}},
        {"groups on both sides, between others",
         {rows({15, 20, 21, 21, 38}, 0), rows({1, 27, 24, 33}, 10)},
         {{1, 11}, {1, 12}, {2, 11}, {2, 12}, {3, 11}, {3, 12}, {4, 13}}},
        {"three streams",
         {rows({40, 41}, 0), rows({42}, 10), rows({39, 49, 48}, 20)},
         {{0, 10, 21}, {0, 10, 22}, {1, 10, 21}, {1, 10, 22}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Combination> got = join(c.sides, 10);
        std::sort(got.begin(), got.end());
        EXPECT_EQ(got, c.expected);
    }
}

// A group of 5000 equal keys spans two blocks (4096 rows of 16 bytes each).
std::vector<Row> big_group(uint32_t first_serial) {
    std::vector<Row> out = rows({1}, first_serial);
    for (uint32_t i = 0; i < 5000; ++i)
        out.push_back(Row{7, 0, first_serial + 1 + i, 0});
    out.push_back(Row{8, 0, first_serial + 6000, 0});
    return out;
}

TEST_F(SortMergeTest, AGroupLargerThanABlockSpillsAndTheFileGoesOnClose) {
    RowInput left(big_group(0));
    RowInput right(rows({7, 7, 8}, 100000));
    RowKeys keys({&left, &right});
    MergeJoin merge({{&left, sizeof(Row)}, {&right, sizeof(Row)}}, &keys);
    size_t sevens = 0, eights = 0;
    std::vector<bool> seen(5000 * 2, false);
    while (merge.fetch()) {
        if (left.current.key == 7) {
            const size_t index = (left.current.serial - 1) * 2 + (right.current.serial - 100000);
            ASSERT_LT(index, seen.size());
            EXPECT_FALSE(seen[index]);
            seen[index] = true;
            ++sevens;
            if (sevens == 1) {
                EXPECT_TRUE(merge.spilled(0));
                EXPECT_FALSE(merge.spilled(1));
                EXPECT_EQ(merge.spill_file(0)->name.rfind(scratch() + SORTER_merge_prefix, 0), 0u);
                EXPECT_EQ(Kolvane::test::open_files_in(scratch()), 1);
                EXPECT_EQ(Kolvane::test::names_in(scratch()), 0u);
            }
        } else {
            EXPECT_EQ(left.current.key, 8);
            ++eights;
        }
    }
    EXPECT_EQ(sevens, 10000u);
    EXPECT_EQ(eights, 1u);
    merge.close();
    EXPECT_EQ(Kolvane::test::open_files_in(scratch()), 0);
    EXPECT_FALSE(merge.fetch());
}

TEST_F(SortMergeTest, TheSpillFileGoesOnUnwind) {
    std::vector<Row> left_rows = big_group(0);
    RowInput left(left_rows, 5001);  // fails at the row after the group, once it has spilled
    RowInput right(rows({7, 8}, 100000));
    RowKeys keys({&left, &right});
    try {
        MergeJoin merge({{&left, sizeof(Row)}, {&right, sizeof(Row)}}, &keys);
        while (merge.fetch()) {
        }
        FAIL() << "no error";
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(Kolvane::test::open_files_in(scratch()), 0);
}

}  // namespace
