// message_blr_test.cpp: the client's message BLR checked against a
// statement's message (layout offsets, every malformed form refused with
// -804), and the moves of values into and out of the statement's message:
// conversions, null indicators, parameters the BLR leaves out, conversion
// errors and the db key of a positioned statement.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/api/blr_bytes.h"
#include "common/errors/exceptions.h"
#include "engine/data/values/value_descriptor.h"
#include "qvapi.h"
#include "sql/statements/message_blr.h"
#include "tests/sql/statements/statement_fixture.h"

namespace Kolvane {
namespace {

using Bytes = std::vector<uint8_t>;

// A message BLR of the variables (each a type with its operands), each
// followed by its indicator.
Bytes message_blr(std::initializer_list<Bytes> variables) {
    Bytes blr = {blr_version5, blr_begin, blr_message, 0};
    // The count covers values and indicators alike, so two variables give 4, stored low byte first
    // in bytes 4 and 5. The malformed cases below patch byte 4 on the strength of this.
    BLR_append_word(blr, 2 * variables.size());
    for (const Bytes& variable : variables) {
        blr.insert(blr.end(), variable.begin(), variable.end());
        BLR_append(blr, {blr_short, 0});
    }
    blr.push_back(blr_end);
    return blr;
}

// The codes codes() finds after a refusal, in order. The SQL code that follows qel_sqlerr is a
// number argument and not a code, so the tests read it separately from status_[5].
const std::vector<QEL_STATUS> kSqldaError{qel_dsql_error, qel_sqlerr, qel_dsql_sqlda_err};

// After check_message_blr a client descriptor's address is no pointer but the distance from the
// start of the client message. It must not be dereferenced; move_message_values gets the real
// message separately.
size_t offset_of(const ValueDescriptor& d) { return reinterpret_cast<uintptr_t>(d.address); }

class MessageBlr : public test::SqlStatementTest {
protected:
    // Returns the number of variables, not of BLR fields: two values with their two indicators
    // give 2.
    int check(const Bytes& blr, uint16_t length, SqlMessage* message) {
        return check_message_blr(uint16_t(blr.size()), blr.data(), length, message);
    }
    void expect_refused(const Bytes& blr, uint16_t length, SqlMessage* message, const std::string& what) {
        // Several refusals share one status vector. Clearing the code first keeps the previous
        // refusal from satisfying the checks below.
        status_[1] = 0;
        EXPECT_THROW(check(blr, length, message), status_exception) << what;
        EXPECT_EQ(codes(), kSqldaError) << what;
        EXPECT_EQ(status_[5], -804) << what;
    }
};

TEST_F(MessageBlr, LayoutOffsetsOfTheClientMessage) {
    struct Case {
        const char* what;
        std::vector<test::Column> columns;
        Bytes blr;
        uint16_t length;
        std::vector<size_t> values, indicators;
    };
    // The length must be exact, without padding at the end. CHAR(3), DOUBLE: the text takes 0 to
    // 2, its indicator is aligned to 4, the DOUBLE goes to 8 and its indicator to 16, so the
    // message ends at 18. A VARCHAR(5) column is 7 bytes long because its two-byte count is
    // included.
    const Case cases[] = {
        {"SMALLINT, INTEGER",
         {{DT_SMALLINT, 2, 0, true}, {DT_INTEGER, 4, 0, true}},
         message_blr({{blr_short, 0}, {blr_long, 0}}),
         10,
         {0, 4},
         {2, 8}},
        {"CHAR(3), DOUBLE",
         {{DT_CHAR, 3, 0, true}, {DT_DOUBLE, 8, 0, true}},
         message_blr({{blr_text, 3, 0}, {blr_double}}),
         18,
         {0, 8},
         {4, 16}},
        {"VARCHAR(5), BIGINT, DATE",
         {{DT_VARCHAR, 7, 0, true}, {DT_BIGINT, 8, 0, true}, {DT_DATE, 4, 0, true}},
         // VARCHAR 0..6, indicator 8; BIGINT at 16, indicator 24; DATE at 28.
         message_blr({{blr_varying, 5, 0}, {blr_int64, 0}, {blr_sql_date}}),
         34,
         {0, 16, 28},
         {8, 24, 32}},
    };
    for (const Case& c : cases) {
        SqlMessage* message = message_of(c.columns);
        EXPECT_EQ(check(c.blr, c.length, message), int(c.columns.size())) << c.what;
        for (size_t i = 0; i < c.columns.size(); ++i) {
            // Parameters are numbered from 1, while the expected offsets are indexed from 0.
            SqlParameter* p = parameter_of(message, uint16_t(i + 1));
            EXPECT_EQ(offset_of(p->client), c.values[i]) << c.what << " value " << i;
            EXPECT_EQ(offset_of(p->null_indicator->client), c.indicators[i]) << c.what << " indicator " << i;
            EXPECT_EQ(p->null_indicator->client.dtype, DT_SMALLINT);
        }
    }
}

TEST_F(MessageBlr, ClientDescriptorsByBlrType) {
    struct Case {
        Bytes type;
        uint8_t dtype;
        uint16_t length;
        int8_t scale;
        int16_t sub_type;
    };
    // Scale bytes are signed, so 0xFE is -2. The blr_text2 and blr_varying2 forms carry a word for
    // sub_type ahead of the length: 5, 1 reads as 5 + 256 = 0x105. The forms without that word
    // give 127. VARCHAR lengths grow by the two-byte count, so 10 becomes 12.
    const Case cases[] = {
        {{blr_text, 3, 0}, DT_CHAR, 3, 0, 127},
        {{blr_text2, 4, 0, 3, 0}, DT_CHAR, 3, 0, 4},
        {{blr_varying, 10, 0}, DT_VARCHAR, 12, 0, 127},
        {{blr_varying2, 5, 1, 10, 0}, DT_VARCHAR, 12, 0, 0x105},
        {{blr_short, 0xFF}, DT_SMALLINT, 2, -1, 0},
        {{blr_long, 0xFE}, DT_INTEGER, 4, -2, 0},
        {{blr_quad, 0}, DT_QUAD, 8, 0, 0},
        {{blr_int64, 0xFD}, DT_BIGINT, 8, -3, 0},
        {{blr_float}, DT_FLOAT, 4, 0, 0},
        {{blr_double}, DT_DOUBLE, 8, 0, 0},
        {{blr_d_float}, DT_DOUBLE, 8, 0, 0},
        {{blr_sql_date}, DT_DATE, 4, 0, 0},
        {{blr_sql_time}, DT_TIME, 4, 0, 0},
        {{blr_timestamp}, DT_TIMESTAMP, 8, 0, 0},
    };
    for (const Case& c : cases) {
        // The statement's own parameter stays INTEGER in every case, which shows that the client
        // descriptor is built from the BLR alone. Whether the value can be converted is not looked
        // at until it is moved.
        SqlMessage* message = message_of({{DT_INTEGER, 4}});
        const Bytes blr = message_blr({c.type});
        // The expected length comes from the layout function itself: for CHAR(3) the indicator
        // lies at 4 and the end is 6.
        const SqlMessagePlace place = SQL_place_variable(0, c.dtype, c.length);
        ASSERT_EQ(check(blr, uint16_t(place.end), message), 1) << int(c.type[0]);
        const ValueDescriptor& d = parameter_of(message, 1)->client;
        EXPECT_EQ(d.dtype, c.dtype) << int(c.type[0]);
        EXPECT_EQ(d.length, c.length) << int(c.type[0]);
        EXPECT_EQ(d.scale, c.scale) << int(c.type[0]);
        EXPECT_EQ(d.sub_type, c.sub_type) << int(c.type[0]);
    }
}

TEST_F(MessageBlr, MalformedBlrIsRefused) {
    SqlMessage* message = message_of({{DT_SMALLINT, 2, 0, true}, {DT_INTEGER, 4, 0, true}});
    // The 15 bytes the cases below patch: version, begin, message and its number at 0 to 3, the
    // count at 4 and 5, the first type and scale at 6 and 7, its indicator at 8 and 9, the second
    // pair at 10 to 13, and the end at 14.
    const Bytes good = message_blr({{blr_short, 0}, {blr_long, 0}});
    // The unpatched BLR is accepted with 10 bytes, so each refusal below comes from the one thing
    // changed.
    ASSERT_EQ(check(good, 10, message), 2);
    expect_refused(good, 9, message, "message shorter than the layout");
    expect_refused(good, 12, message, "message longer than the layout");
    // Cut after every byte: never read past the length given.
    for (size_t cut = 1; cut < good.size(); ++cut)
        expect_refused(Bytes(good.begin(), good.begin() + cut), 10, message, "cut at " + std::to_string(cut));
    struct Case {
        const char* what;
        size_t at;
        uint8_t value;
    };
    // Each case overwrites a single byte. A count of 3 cannot be split into pairs of value and
    // indicator, and an indicator must be a blr_short of scale 0.
    const Case cases[] = {
        {"version 3", 0, 3},
        {"no begin", 1, blr_end},
        {"no message", 2, blr_send},
        {"odd field count", 4, 3},
        {"unknown type", 6, blr_cstring},
        {"indicator not short", 8, blr_long},
        {"indicator with a scale", 9, 1},
        {"no end", good.size() - 1, blr_eoc},
    };
    for (const Case& c : cases) {
        // A fresh copy for each case, so that faults do not add up.
        Bytes bad = good;
        bad[c.at] = c.value;
        expect_refused(bad, 10, message, c.what);
    }
    // A count larger than the variables written.
    Bytes more = good;
    // Six fields announce three variables, but only two are written: byte 14, where the third type
    // would stand, holds blr_end.
    more[4] = 6;
    expect_refused(more, 10, message, "count past the variables");
}

TEST_F(MessageBlr, EmptyBlrKeepsTheLastFormats) {
    SqlMessage* message = message_of({{DT_INTEGER, 4, 0, true}, {DT_INTEGER, 4, 0, true}});
    MESSAGE_add_parameter(message, false, false, 0);  // not described: not counted
    // INTEGER at 0, indicator at 4, INTEGER at 8, indicator at 12: 14 bytes in all.
    ASSERT_EQ(check(message_blr({{blr_long, 0}, {blr_long, 0}}), 14, message), 2);
    // No BLR means the same formats as last time. The call still reports 2 variables and leaves
    // the offsets alone, and the length of 0 is not held against them here; move_message_values
    // does check it, as a later test shows.
    EXPECT_EQ(check_message_blr(0, nullptr, 0, message), 2);
    EXPECT_EQ(offset_of(parameter_of(message, 2)->client), 8u);
}

class MessageMoves : public MessageBlr {};

TEST_F(MessageMoves, InputConvertsIntoTheStatementMessage) {
    // Parameters INTEGER and VARCHAR(8); the client sends text and a DOUBLE.
    SqlMessage* message = message_of({{DT_INTEGER, 4, 0, true}, {DT_VARCHAR, 10, 0, true}}, 0);
    const Bytes blr = message_blr({{blr_text, 2, 0}, {blr_double}});
    Bytes client(18, 0);  // CHAR(2) 0, ind 2, DOUBLE 8, ind 16
    std::memcpy(client.data(), "42", 2);
    CONV_store<double>(client.data() + 8, 2.5);
    // A statement as first argument moves client values into the statement's message; the output
    // test passes null for the other direction.
    move_message_values(statement_, message, uint16_t(blr.size()), blr.data(), uint16_t(client.size()), client.data());
    SqlParameter* first = parameter_of(message, 1);
    SqlParameter* second = parameter_of(message, 2);
    EXPECT_EQ(CONV_load<int32_t>(first->internal.address), 42);
    EXPECT_EQ(CONV_load<int16_t>(first->null_indicator->internal.address), 0);
    // A VARCHAR starts with its two-byte count and the text follows at offset 2. The text is
    // compared as a number because the digits a DOUBLE is written with are not what is tested.
    const uint16_t count = CONV_load<uint16_t>(second->internal.address);
    EXPECT_DOUBLE_EQ(std::stod(std::string(reinterpret_cast<char*>(second->internal.address) + 2, count)), 2.5);

    // A null: the indicator goes across, the value stays as it was.
    CONV_store<int16_t>(client.data() + 2, -1);
    std::memcpy(client.data(), "xx", 2);  // not a number: it must not be read
    // The empty BLR reuses the CHAR(2) and DOUBLE formats of the first call, so the same client
    // layout applies.
    move_message_values(statement_, message, 0, nullptr, uint16_t(client.size()), client.data());
    EXPECT_EQ(CONV_load<int16_t>(first->null_indicator->internal.address), -1);
    // 42 is left from the first move. Had "xx" been read, the call would have thrown a conversion
    // error.
    EXPECT_EQ(CONV_load<int32_t>(first->internal.address), 42);
}

TEST_F(MessageMoves, OutputConvertsIntoTheClientMessage) {
    SqlMessage* message = message_of({{DT_SMALLINT, 2, -1, true}, {DT_CHAR, 4, 0, true}});
    SqlParameter* first = parameter_of(message, 1);
    SqlParameter* second = parameter_of(message, 2);
    // Scale -1 means tenths, so the stored 125 must reach the client's DOUBLE as 12.5.
    CONV_store<int16_t>(first->internal.address, 125);  // 12.5
    std::memcpy(second->internal.address, "ABCD", 4);
    CONV_store<int16_t>(second->null_indicator->internal.address, -1);
    const Bytes blr = message_blr({{blr_double}, {blr_long, 0}});
    // The DOUBLE takes 0 to 7 with its indicator at 8, ending at 10. The INTEGER is aligned to 12,
    // its indicator follows at 16, and the message ends at 18.
    const SqlMessagePlace a = SQL_place_variable(0, DT_DOUBLE, 8);
    const SqlMessagePlace b = SQL_place_variable(a.end, DT_INTEGER, 4);
    // The filler 0x55 makes an untouched byte recognisable; zeros could pass for a converted
    // value.
    Bytes client(b.end, 0x55);
    move_message_values(nullptr, message, uint16_t(blr.size()), blr.data(), uint16_t(client.size()), client.data());
    EXPECT_DOUBLE_EQ(CONV_load<double>(client.data() + a.value), 12.5);
    EXPECT_EQ(CONV_load<int16_t>(client.data() + a.indicator), 0);
    // The null CHAR is not converted (its bytes are no number): only its
    // indicator moves.
    EXPECT_EQ(CONV_load<int16_t>(client.data() + b.indicator), -1);
    EXPECT_EQ(client[b.value], 0x55);
}

TEST_F(MessageMoves, ParameterTheBlrLeavesOutIsRefused) {
    SqlMessage* message = message_of({{DT_INTEGER, 4, 0, true}, {DT_INTEGER, 4, 0, true}}, 0);
    const Bytes two = message_blr({{blr_long, 0}, {blr_long, 0}});
    Bytes client(14, 0);
    move_message_values(statement_, message, uint16_t(two.size()), two.data(), 14, client.data());
    // One variable only: the second parameter keeps no place from the last
    // call and is refused before anything moves.
    const Bytes one = message_blr({{blr_long, 0}});
    // A value other than the 0 moved before: if the first parameter were moved ahead of the
    // refusal, the last check would find 7.
    CONV_store<int32_t>(client.data(), 7);
    EXPECT_THROW(move_message_values(statement_, message, uint16_t(one.size()), one.data(), 6, client.data()),
                 status_exception);
    EXPECT_EQ(codes(), kSqldaError);
    EXPECT_EQ(CONV_load<int32_t>(parameter_of(message, 1)->internal.address), 0);
}

TEST_F(MessageMoves, EmptyBlrWithAShorterMessageIsRefused) {
    SqlMessage* message = message_of({{DT_INTEGER, 4, 0, true}, {DT_INTEGER, 4, 0, true}}, 0);
    const Bytes two = message_blr({{blr_long, 0}, {blr_long, 0}});
    Bytes client(14, 0);
    // This call fixes the places: the second value at 8 to 11, its indicator at 12 and 13. A
    // message of 12 bytes therefore cuts off that indicator.
    move_message_values(statement_, message, uint16_t(two.size()), two.data(), 14, client.data());
    // The formats stay, but the second value no longer lies in the message.
    EXPECT_THROW(move_message_values(statement_, message, 0, nullptr, 12, client.data()), status_exception);
    EXPECT_EQ(codes(), kSqldaError);
}

TEST_F(MessageMoves, ConversionErrorIsSqlCode303) {
    SqlMessage* message = message_of({{DT_INTEGER, 4, 0, true}}, 0);
    const Bytes blr = message_blr({{blr_text, 3, 0}});
    // The indicator at 4 stays 0, so the text counts as a value and has to be converted.
    Bytes client(6, 0);
    std::memcpy(client.data(), "abc", 3);
    EXPECT_THROW(move_message_values(statement_, message, uint16_t(blr.size()), blr.data(), 6, client.data()),
                 status_exception);
    const std::vector<QEL_STATUS> found = codes();
    // Stops the test before found is indexed beyond its end.
    ASSERT_GE(found.size(), 3u);
    EXPECT_EQ(found[0], qel_dsql_error);
    EXPECT_EQ(found[1], qel_sqlerr);
    EXPECT_EQ(status_[5], -303);
    EXPECT_EQ(found[2], qel_convert_error);
}

TEST_F(MessageMoves, PositionedStatementTakesTheCursorRow) {
    SqlMessage* cursor_row = message_of({{DT_CHAR, 8, 0, false}, {DT_CHAR, 4, 0, false}});
    SqlMessage* own = message_of({{DT_INTEGER, 4, 0, true}}, 0);
    // This parameter is not one the client describes: the BLR below names just the INTEGER and is
    // still accepted.
    SqlParameter* dbkey = MESSAGE_add_parameter(own, false, true, 0);
    dbkey->internal = CONV_describe(DT_CHAR, 8, nullptr);
    // Place the db key in a buffer of the test.
    uint8_t dbkey_bytes[8] = {};
    // Starts as null, so that the 0 expected at the end proves the move wrote it.
    int16_t dbkey_indicator = -1;
    dbkey->internal.address = dbkey_bytes;
    dbkey->null_indicator->internal.address = reinterpret_cast<uint8_t*>(&dbkey_indicator);
    std::memcpy(parameter_of(cursor_row, 1)->internal.address, "KEY12345", 8);
    // These two links make the move carry the cursor row's key into the statement's own message,
    // next to the client's values.
    statement_->parent_dbkey = parameter_of(cursor_row, 1);
    statement_->dbkey = dbkey;
    const Bytes blr = message_blr({{blr_long, 0}});
    Bytes client(6, 0);
    move_message_values(statement_, own, uint16_t(blr.size()), blr.data(), 6, client.data());
    EXPECT_EQ(std::string(reinterpret_cast<char*>(dbkey_bytes), 8), "KEY12345");
    EXPECT_EQ(dbkey_indicator, 0);
    // statement_ belongs to the fixture and outlives this body, while the db key's addresses point
    // at local variables here.
    statement_->parent_dbkey = statement_->dbkey = nullptr;
}

}  // namespace
}  // namespace Kolvane
