// The server's and client's part merged into a database information
// answer: one entry more in each of the four list items, every other item
// as it came, and a truncation code wherever an item would not fit or the
// answer itself is cut short.
#include "remote/wire/database_info_merge.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace Kolvane {
namespace {

using Bytes = std::vector<uint8_t>;

// {code, 16-bit length, data}.
Bytes item(uint8_t code, const Bytes& data) {
    Bytes bytes{code, static_cast<uint8_t>(data.size()), static_cast<uint8_t>(data.size() >> 8)};
    bytes.insert(bytes.end(), data.begin(), data.end());
    return bytes;
}

Bytes counted(const std::string& text) {
    Bytes bytes{static_cast<uint8_t>(text.size())};
    bytes.insert(bytes.end(), text.begin(), text.end());
    return bytes;
}

Bytes join(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

const InfoMergeParts kParts{50, 4, 1, "KO-V1.0 Kolvane 1.0/tcp", "mars"};

Bytes merge(const Bytes& input, uint32_t room) {
    Bytes output(room, 0xEE);
    const uint32_t written = MERGE_database_info(input.data(), static_cast<uint32_t>(input.size()), output.data(),
                                                 room, kParts);
    EXPECT_LE(written, room);
    output.resize(written);
    return output;
}

TEST(DatabaseInfoMerge, AddsTheServersEntryToEachListItem) {
    const Bytes file_and_site = join({{2}, counted("/db/a.kdb"), counted("site")});
    struct Case {
        const char* what;
        Bytes input;
        Bytes expected;
    };
    const Case cases[] = {
        {"id strings and version",
         join({item(4, file_and_site), item(12, join({{1}, counted("KO-V1.0 engine")})), {1}}),
         join({item(4, join({{3}, counted("/db/a.kdb"), counted("site"), counted("mars")})),
               item(12, join({{2}, counted("KO-V1.0 engine"), counted("KO-V1.0 Kolvane 1.0/tcp")})), {1}})},
        {"implementation and base level", join({item(11, {1, 60, 1}), item(13, {1, 10}), {1}}),
         join({item(11, {2, 60, 1, 50, 4}), item(13, {2, 10, 1}), {1}})},
        {"other items as they came", join({item(14, {4, 0, 0, 0}), item(9, {}), {1}}),
         join({item(14, {4, 0, 0, 0}), item(9, {}), {1}})},
        {"a list item without its count", join({item(4, {}), {1}}), join({item(4, {}), {1}})},
        {"the engine's truncation ends it", join({item(13, {1, 10}), {2}, item(14, {1})}),
         join({item(13, {2, 10, 1}), {2}})},
    };
    for (const Case& c : cases)
        EXPECT_EQ(merge(c.input, 200), c.expected) << c.what;
}

TEST(DatabaseInfoMerge, AnItemThatDoesNotFitBecomesATruncation) {
    // Item 13 grows from 5 to 6 bytes; an item fits while it ends at or
    // before the output's end, and a full output ends the merge.
    const Bytes input = join({item(14, {7}), item(13, {1, 10}), {1}});
    const Bytes both = join({item(14, {7}), item(13, {2, 10, 1})});
    EXPECT_EQ(merge(input, 4 + 6 + 1), join({both, {1}}));
    EXPECT_EQ(merge(input, 4 + 6), both);
    EXPECT_EQ(merge(input, 4 + 5), join({item(14, {7}), {2}}));
    EXPECT_EQ(merge(input, 3), Bytes{2});
    EXPECT_EQ(merge(input, 0), Bytes{});
}

TEST(DatabaseInfoMerge, AnAnswerCutShortEndsInATruncation) {
    struct Case {
        const char* what;
        Bytes input;
    };
    const Case cases[] = {
        {"no end item", item(14, {7})},
        {"a length past the answer", Bytes{14, 50, 0, 7}},
        {"half an item head", Bytes{14, 1}},
    };
    for (const Case& c : cases) {
        const Bytes output = merge(c.input, 100);
        ASSERT_FALSE(output.empty()) << c.what;
        EXPECT_EQ(output.back(), 2) << c.what;
    }
}

}  // namespace
}  // namespace Kolvane
