// Tests of message layouts read from BLR: offsets, lengths and network
// lengths by type, the refusals (not a message BLR, an unknown type, a cut
// declaration, a message over 65,535 bytes) with nothing left allocated,
// and the blr_d_float rewrite into a copy.
#include "remote/wire/message_formats.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "engine/data/values/data_types.h"
#include "qvapi.h"

namespace Kolvane {
namespace {

using Bytes = std::vector<uint8_t>;

// A message BLR: version 5, blr_begin, message 0 with the fields given as
// their type bytes and operands.
Bytes message_blr(uint16_t count, const Bytes& fields) {
    Bytes blr = {
        blr_version5, blr_begin, blr_message, 0, static_cast<uint8_t>(count), static_cast<uint8_t>(count >> 8)};
    blr.insert(blr.end(), fields.begin(), fields.end());
    blr.insert(blr.end(), {blr_end, blr_eoc});
    return blr;
}

uint32_t offset_of(const ValueDescriptor& field) {
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(field.address));
}

class MessageFormatsTest : public ::testing::Test {
protected:
    void SetUp() override { baseline_ = REMOTE_block_bytes(); }
    void TearDown() override {
        kept_.clear();
        EXPECT_EQ(REMOTE_block_bytes(), baseline_) << "remote blocks left behind";
    }

    // Parses blr, expecting one message -> its format (freed with the test).
    const MessageFormat& one(const Bytes& blr) {
        RemoteMessage* messages = nullptr;
        EXPECT_EQ(PARSE_messages(blr.data(), static_cast<uint32_t>(blr.size()), &messages), MessageParse::parsed);
        EXPECT_NE(messages, nullptr);
        EXPECT_EQ(messages->next, nullptr);
        kept_.emplace_back(messages);
        return *messages->parsed_format;
    }

private:
    struct Owned {
        explicit Owned(RemoteMessage* m) : message(m) {}
        Owned(Owned&& other) noexcept : message(other.message) { other.message = nullptr; }
        ~Owned() { REMOTE_release_messages(message); }
        RemoteMessage* message;
    };
    int64_t baseline_ = 0;
    std::vector<Owned> kept_;
};

TEST_F(MessageFormatsTest, ShortLongDoubleLieAtZeroFourEight) {
    const MessageFormat& format = one(message_blr(3, {blr_short, 0, blr_long, 0, blr_double}));
    ASSERT_EQ(format.fields.size(), 3u);
    EXPECT_EQ(offset_of(format.fields[0]), 0u);
    EXPECT_EQ(offset_of(format.fields[1]), 4u);
    EXPECT_EQ(offset_of(format.fields[2]), 8u);
    EXPECT_EQ(format.message_length, 16);
    EXPECT_EQ(format.network_length, 16u);
    EXPECT_EQ(format.fields[0].dtype, DT_SMALLINT);
    EXPECT_EQ(format.fields[2].dtype, DT_DOUBLE);
}

TEST_F(MessageFormatsTest, VaryingOfTenIsTwelveInMemoryAndSixteenOnTheWire) {
    const MessageFormat& format = one(message_blr(1, {blr_varying, 10, 0}));
    EXPECT_EQ(format.fields[0].dtype, DT_VARCHAR);
    EXPECT_EQ(format.fields[0].length, 12);
    EXPECT_EQ(format.message_length, 12);
    EXPECT_EQ(format.network_length, 16u);
}

// Each type after a one-byte CHAR, so that its alignment shows in its offset.
TEST_F(MessageFormatsTest, EveryTypeHasItsLengthAlignmentAndWireSize) {
    struct Case {
        const char* what;
        Bytes field;
        uint8_t dtype;
        uint16_t length;
        uint32_t offset;   // after the CHAR(1) at 0
        uint32_t network;  // of this field alone
        int8_t scale;
        int16_t sub_type;
    };
    const Case cases[] = {
        {"short", {blr_short, 0xFE}, DT_SMALLINT, 2, 2, 4, -2, 0},
        {"long", {blr_long, 3}, DT_INTEGER, 4, 4, 4, 3, 0},
        {"quad", {blr_quad, 0}, DT_QUAD, 8, 4, 8, 0, 0},
        {"float", {blr_float}, DT_FLOAT, 4, 4, 4, 0, 0},
        {"d_float", {blr_d_float}, DT_DOUBLE, 8, 8, 8, 0, 0},
        {"double", {blr_double}, DT_DOUBLE, 8, 8, 8, 0, 0},
        {"date", {blr_sql_date}, DT_DATE, 4, 4, 4, 0, 0},
        {"time", {blr_sql_time}, DT_TIME, 4, 4, 4, 0, 0},
        {"text", {blr_text, 5, 0}, DT_CHAR, 5, 1, 8, 0, CS_ATTACHMENT},
        {"text2", {blr_text2, 3, 0, 5, 0}, DT_CHAR, 5, 1, 8, 0, 3},
        {"int64", {blr_int64, 0xFF}, DT_BIGINT, 8, 8, 8, -1, 0},
        {"timestamp", {blr_timestamp}, DT_TIMESTAMP, 8, 4, 8, 0, 0},
        {"varying", {blr_varying, 7, 0}, DT_VARCHAR, 9, 2, 12, 0, CS_ATTACHMENT},
        {"varying2", {blr_varying2, 4, 0, 7, 0}, DT_VARCHAR, 9, 2, 12, 0, 4},
        {"cstring", {blr_cstring, 6, 0}, DT_CSTRING, 6, 1, 8, 0, CS_ATTACHMENT},
        {"cstring2", {blr_cstring2, 2, 1, 6, 0}, DT_CSTRING, 6, 1, 8, 0, 0x102},
    };
    for (const Case& c : cases) {
        Bytes fields = {blr_text, 1, 0};
        fields.insert(fields.end(), c.field.begin(), c.field.end());
        const MessageFormat& format = one(message_blr(2, fields));
        ASSERT_EQ(format.fields.size(), 2u) << c.what;
        const ValueDescriptor& field = format.fields[1];
        EXPECT_EQ(field.dtype, c.dtype) << c.what;
        EXPECT_EQ(field.length, c.length) << c.what;
        EXPECT_EQ(offset_of(field), c.offset) << c.what;
        EXPECT_EQ(field.scale, c.scale) << c.what;
        if (c.sub_type != 0) {
            EXPECT_EQ(field.sub_type, c.sub_type) << c.what;
        }
        EXPECT_EQ(format.message_length, c.offset + c.length) << c.what;
        EXPECT_EQ(format.network_length, 4 + c.network) << c.what;
    }
}

TEST_F(MessageFormatsTest, MessagesComeLastFirstWithTheirNumbers) {
    const Bytes blr = {blr_version4, blr_begin, blr_message, 0, 1, 0,       blr_long, 0, blr_message, 3, 2, 0,
                       blr_short,    0,         blr_text,    3, 0, blr_end, blr_eoc};
    RemoteMessage* messages = nullptr;
    ASSERT_EQ(PARSE_messages(blr.data(), static_cast<uint32_t>(blr.size()), &messages), MessageParse::parsed);
    ASSERT_NE(messages, nullptr);
    ASSERT_NE(messages->next, nullptr);
    EXPECT_EQ(messages->number, 3);
    EXPECT_EQ(messages->parsed_format->message_length, 5);
    EXPECT_EQ(messages->buffer.size(), 5u);
    EXPECT_EQ(messages->next->number, 0);
    EXPECT_EQ(messages->next->parsed_format->message_length, 4);
    EXPECT_EQ(messages->next->next, nullptr);
    REMOTE_release_messages(messages);
}

TEST_F(MessageFormatsTest, WhatIsNotAMessageBlrIsRefusedWithNothingLeft) {
    Bytes huge = message_blr(2, {blr_text, 0xFF, 0xFF, blr_short, 0});  // 65,535 + alignment + 2
    Bytes varying_past = message_blr(1, {blr_varying, 0xFE, 0xFF});     // 65,534 + 2
    struct Case {
        const char* what;
        Bytes blr;
    };
    const Case cases[] = {
        {"version 3", {3, blr_begin, blr_message, 0, 0, 0}},
        {"empty", {}},
        {"unknown field type", message_blr(1, {99})},
        {"text of 65,535 and one more field", huge},
        {"varying past 65,535", varying_past},
        {"field count past the fields", message_blr(3, {blr_long, 0})},
    };
    for (const Case& c : cases) {
        RemoteMessage* messages = reinterpret_cast<RemoteMessage*>(1);
        EXPECT_EQ(PARSE_messages(c.blr.data(), static_cast<uint32_t>(c.blr.size()), &messages),
                  MessageParse::not_message)
            << c.what;
        EXPECT_EQ(messages, nullptr) << c.what;
    }
    // Every cut of a good BLR inside its declarations is refused, never read
    // past (ASan watches the exact-size copy).
    const Bytes good = message_blr(3, {blr_text2, 3, 0, 5, 0, blr_varying, 9, 0, blr_int64, 0});
    for (size_t cut = 3; cut < good.size() - 2; ++cut) {
        const Bytes part(good.begin(), good.begin() + static_cast<long>(cut));
        RemoteMessage* messages = nullptr;
        EXPECT_EQ(PARSE_messages(part.data(), static_cast<uint32_t>(part.size()), &messages), MessageParse::not_message)
            << "cut at " << cut;
    }
}

TEST_F(MessageFormatsTest, ABlrWithoutBeginOrMessagesHasNoMessages) {
    const Bytes cases[] = {{blr_version5, 3}, {blr_version5}, {blr_version5, blr_begin, blr_end, blr_eoc}};
    for (const Bytes& blr : cases) {
        RemoteMessage* messages = nullptr;
        EXPECT_EQ(PARSE_messages(blr.data(), static_cast<uint32_t>(blr.size()), &messages), MessageParse::parsed);
        EXPECT_EQ(messages, nullptr);
    }
    // The largest message there may be: 65,535 bytes.
    const MessageFormat& format = one(message_blr(1, {blr_text, 0xFF, 0xFF}));
    EXPECT_EQ(format.message_length, 65535);
    EXPECT_EQ(format.network_length, 65536u);
}

TEST_F(MessageFormatsTest, DFloatIsRewrittenIntoACopy) {
    const Bytes blr = message_blr(3, {blr_d_float, blr_long, 0, blr_d_float});
    std::vector<uint8_t> copy;
    const uint8_t* sent = PARSE_prepare_messages(blr.data(), static_cast<uint32_t>(blr.size()), &copy);
    ASSERT_EQ(sent, copy.data());
    Bytes expected = blr;
    expected[6] = blr_double;
    expected[9] = blr_double;
    EXPECT_EQ(copy, expected);
    EXPECT_EQ(blr[6], blr_d_float);

    // Nothing to rewrite, or a type it does not know: the BLR itself.
    const Bytes plain = message_blr(1, {blr_double});
    EXPECT_EQ(PARSE_prepare_messages(plain.data(), static_cast<uint32_t>(plain.size()), &copy), plain.data());
    const Bytes odd = message_blr(2, {blr_d_float, 99});
    EXPECT_EQ(PARSE_prepare_messages(odd.data(), static_cast<uint32_t>(odd.size()), &copy), odd.data());
}

}  // namespace
}  // namespace Kolvane
