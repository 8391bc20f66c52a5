// sqlda_test.cpp: descriptor areas turned into message BLR and messages
// (exact BLR bytes, the layout offsets, null indicators, every refused
// count, type, length and pointer), filled from a describe reply (a small
// area, names cut to 31, a truncated reply, the old area's scale in the
// length), and the round trip through a statement's messages.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "qvapi.h"
#include "qvapi_sqlda.h"
#include "sql/statements/message_blr.h"
#include "sql/statements/sqlda.h"
#include "sql/statements/statement_info.h"
#include "tests/sql/statements/statement_fixture.h"

namespace Kolvane {
namespace {

using Bytes = std::vector<uint8_t>;

// An XSQLDA of n entries in storage the test owns.
class Area {
public:
    // Storage in uint64_t units keeps the pointers inside the entries aligned. The division rounds
    // down, and the extra unit covers the remainder. Unlike a freshly described area, sqld is
    // already n, so the entries count as used at once.
    explicit Area(int16_t n) : storage_(XSQLDA_LENGTH(n) / sizeof(uint64_t) + 1, 0) {
        get()->version = QEL_SQLDA_VERSION1;
        get()->sqln = n;
        get()->sqld = n;
    }
    XSQLDA* get() { return reinterpret_cast<XSQLDA*>(storage_.data()); }
    ExtendedSqlVariable& operator[](int i) { return (&get()->sqlvar[0])[i]; }

private:
    std::vector<uint64_t> storage_;
};

class OldArea {
public:
    // The older area is given its two counts and no version; the dialect passed to the call tells
    // the two layouts apart.
    explicit OldArea(int16_t n) : storage_(SQLDA_LENGTH(n) / sizeof(uint64_t) + 1, 0) {
        get()->sqln = n;
        get()->sqld = n;
    }
    SQLDA* get() { return reinterpret_cast<SQLDA*>(storage_.data()); }
    SQLVAR& operator[](int i) { return (&get()->sqlvar[0])[i]; }

private:
    std::vector<uint64_t> storage_;
};

// Writes the fields a message layout depends on and leaves sub-type and names alone. An odd type
// needs an indicator, so callers passing one without it are testing the refusal.
void set(ExtendedSqlVariable& v, int16_t type, int16_t length, void* data, int16_t* indicator = nullptr,
         int16_t scale = 0) {
    v.sqltype = type;
    v.sqllen = length;
    v.sqlscale = scale;
    v.sqldata = static_cast<char*>(data);
    v.sqlind = indicator;
}

// The vector every refused area is expected to leave: the general error, SQL code -804, then the
// specific reason. These are nine elements including the end mark, which is the number vector()
// copies.
std::vector<QEL_STATUS> area_error(QEL_STATUS code) {
    return {STATUS_ARG_CODE, qel_dsql_error, STATUS_ARG_CODE, qel_sqlerr, STATUS_ARG_NUMBER, -804,
            STATUS_ARG_CODE, code,           STATUS_ARG_END};
}

// Fixture for turning an area into BLR plus message. The state keeps one half per clause, 0 for
// output and 1 for input, and is freed after each test.
class Sqlda : public test::SqlStatementTest {
protected:
    ~Sqlda() override { DSQL_free_descriptor_state(&state_); }

    // With describe set, the call builds BLR and message for the clause. Without it the message
    // length pointer is null, and for clause 0 the call copies the message already held into the
    // area's data pointers.
    QEL_STATUS move(void* area, int clause, int dialect = 3, bool describe = true) {
        // Preset to a value no test expects, so a length the call failed to write is noticed.
        blr_length_ = message_type_ = message_length_ = 0xFFFF;
        return DSQL_move_sqlda(area_status_, &state_, &blr_length_, &message_type_,
                               describe ? &message_length_ : nullptr, dialect, area, clause);
    }
    std::vector<QEL_STATUS> vector() const { return {area_status_, area_status_ + 9}; }
    Bytes blr(int clause) const {
        const SqlDescriptorHalf& half = state_.halves[clause];
        return {half.blr, half.blr + half.blr_length};
    }
    const uint8_t* message(int clause) const { return state_.halves[clause].message; }

    QEL_STATUS area_status_[QEL_STATUS_LENGTH] = {};
    // Lives through all move calls of a test; the copy after a fetch relies on the message an
    // earlier describing call left here.
    SqlDescriptorState state_;
    uint16_t blr_length_ = 0, message_type_ = 0, message_length_ = 0;
};

TEST_F(Sqlda, SmallintAndIntegerGiveTheBlrAndLayout) {
    Area area(2);
    // Each value has its own indicator variable, and the odd types set below make both columns
    // nullable.
    int16_t small = 7, small_null = 0, integer_null = 0;
    int32_t integer = 1234;
    set(area[0], qel_sql_smallint + 1, 2, &small, &small_null, -1);
    set(area[1], qel_sql_integer + 1, 4, &integer, &integer_null);
    ASSERT_EQ(move(area.get(), 1), 0);
    // The message count is 4, low byte first, because each value is followed by its indicator as a
    // short of its own. The scale -1 appears as the byte 0xFF.
    const Bytes expected = {blr_version5, blr_begin, blr_message, 0, 4,         0, blr_short, 0xFF,
                            blr_short,    0,         blr_long,    0, blr_short, 0, blr_end,   blr_eoc};
    EXPECT_EQ(blr(1), expected);
    EXPECT_EQ(blr_length_, expected.size());
    EXPECT_EQ(message_type_, 0);
    // The short lies at 0, its indicator at 2, the long at 4 and its indicator at 8, which ends
    // the message at 10 without padding.
    EXPECT_EQ(message_length_, 10);
    EXPECT_EQ(CONV_load<int16_t>(message(1) + 0), 7);
    EXPECT_EQ(CONV_load<int16_t>(message(1) + 2), 0);
    EXPECT_EQ(CONV_load<int32_t>(message(1) + 4), 1234);
    EXPECT_EQ(CONV_load<int16_t>(message(1) + 8), 0);
    // Dialect 1 writes version 4.
    ASSERT_EQ(move(area.get(), 1, 1), 0);
    EXPECT_EQ(blr(1)[0], blr_version4);
}

TEST_F(Sqlda, CharAndDoubleLayout) {
    Area area(2);
    char text[3] = {'a', 'b', 'c'};
    double number = 0.25;
    // A negative indicator marks the double as null although its variable holds 0.25.
    int16_t text_null = 0, number_null = -1;
    set(area[0], qel_sql_char + 1, 3, text, &text_null);
    set(area[1], qel_sql_double + 1, 8, &number, &number_null);
    ASSERT_EQ(move(area.get(), 1), 0);
    EXPECT_EQ(blr(1), (Bytes{5, 2, 4, 0, 4, 0, blr_text, 3, 0, blr_short, 0, blr_double, blr_short, 0, 255, 76}));
    // The text takes 0 to 2 and its indicator is aligned up to 4; that ends at 6, so the double is
    // aligned up to 8. Its indicator at 16 ends the message at 18.
    EXPECT_EQ(message_length_, 18);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(message(1)), 3), "abc");
    EXPECT_EQ(CONV_load<int16_t>(message(1) + 4), 0);
    EXPECT_EQ(CONV_load<double>(message(1) + 8), 0.0);  // null: not copied
    EXPECT_EQ(CONV_load<int16_t>(message(1) + 16), -1);
}

TEST_F(Sqlda, NoAreaOrNoVariablesGiveZeroes) {
    EXPECT_EQ(move(nullptr, 0), 0);
    // The three values are unsigned, so a zero sum means each one is zero. As move() had set them
    // to 0xFFFF, the call itself must have written the zeroes.
    EXPECT_EQ(blr_length_ + message_type_ + message_length_, 0);
    Area area(2);
    area.get()->sqld = 0;
    EXPECT_EQ(move(area.get(), 1), 0);
    EXPECT_EQ(blr_length_ + message_type_ + message_length_, 0);
    EXPECT_EQ(state_.halves[1].blr_length, 0);
}

TEST_F(Sqlda, RefusedAreas) {
    struct Case {
        const char* what;
        void (*spoil)(Area& area);
        QEL_STATUS code;
    };
    // Static because the spoiling functions are lambdas without captures: they convert to plain
    // function pointers and can reach only static variables.
    static int32_t value = 5;
    static int16_t null_flag = 0;
    const Case cases[] = {
        {"version 2", [](Area& a) { a.get()->version = 2; }, qel_dsql_sqlda_err},
        {"sqld above sqln", [](Area& a) { a.get()->sqld = 3; }, qel_dsql_sqlda_err},
        {"negative sqld", [](Area& a) { a.get()->sqld = -1; }, qel_dsql_sqlda_err},
        {"unknown type", [](Area& a) { a[0].sqltype = 600; }, qel_dsql_sqlda_value_err},
        {"type below the table", [](Area& a) { a[0].sqltype = 446; }, qel_dsql_sqlda_value_err},
        {"INTEGER of 2 bytes", [](Area& a) { a[0].sqllen = 2; }, qel_dsql_sqlda_value_err},
        {"negative CHAR length", [](Area& a) { set(a[1], qel_sql_char, -3, &value); }, qel_dsql_sqlda_value_err},
        {"nullable without indicator", [](Area& a) { a[0].sqltype = qel_sql_integer + 1; }, qel_dsql_sqlda_value_err},
        {"no data for a value", [](Area& a) { a[1].sqldata = nullptr; }, qel_dsql_sqlda_value_err},
        {"VARCHAR count past its length",
         [](Area& a) {
             // The count says 9 while the entry allows 4 characters and only 4 are present, so the
             // count has to be checked before copying. The buffer is static since the area points
             // to it after the lambda has returned.
             static uint8_t varying[6] = {9, 0, 'a', 'b', 'c', 'd'};
             set(a[1], qel_sql_varchar, 4, varying);
         },
         qel_dsql_sqlda_value_err},
    };
    for (const Case& c : cases) {
        Area area(2);
        set(area[0], qel_sql_integer, 4, &value);
        set(area[1], qel_sql_integer + 1, 4, &value, &null_flag);
        // The area was valid up to here, so the refusal below comes from this one change.
        c.spoil(area);
        EXPECT_EQ(move(area.get(), 1), qel_dsql_error) << c.what;
        EXPECT_EQ(vector(), area_error(c.code)) << c.what;
    }
}

TEST_F(Sqlda, InputNullNeedsNoData) {
    Area area(1);
    int16_t indicator = -1;
    set(area[0], qel_sql_varchar + 1, 10, nullptr, &indicator);
    ASSERT_EQ(move(area.get(), 1), 0);
    // The VARCHAR still takes its 2 + 10 bytes although no data is given, which puts the indicator
    // at 12 and the end at 14.
    EXPECT_EQ(message_length_, 14);
    EXPECT_EQ(CONV_load<int16_t>(message(1) + 12), -1);
}

TEST_F(Sqlda, OutputAfterFetchFillsTheDataPointers) {
    Area area(2);
    char text[4] = {};
    int64_t big = 0;
    // The 5 is neither of the expected results, so an indicator the call leaves untouched fails
    // the checks for 0 and -1.
    int16_t text_null = 5, big_null = 5;
    set(area[0], qel_sql_char + 1, 4, text, &text_null);
    set(area[1], qel_sql_bigint + 1, 8, &big, &big_null, -2);
    ASSERT_EQ(move(area.get(), 0), 0);
    EXPECT_EQ(message_length_, 18);  // CHAR 0, ind 4, BIGINT 8, ind 16
    // Byte 8 is the high half of the two-byte text length: six bytes of header come first, then
    // the type at 6 and the low half at 7.
    EXPECT_EQ(blr(0)[8], 0);         // CHAR(4): then its indicator
    // The test plays the fetch by writing the row straight into the message that the first move
    // allocated, at the offsets given above.
    uint8_t* fetched = state_.halves[0].message;
    std::memcpy(fetched, "WXYZ", 4);
    CONV_store<int64_t>(fetched + 8, -99);
    CONV_store<int16_t>(fetched + 16, -1);
    ASSERT_EQ(move(area.get(), 0, 3, false), 0);
    EXPECT_EQ(std::string(text, 4), "WXYZ");
    EXPECT_EQ(text_null, 0);
    // The value is copied out even though its indicator says null. Input differs: there a null
    // value is not copied into the message.
    EXPECT_EQ(big, -99);
    EXPECT_EQ(big_null, -1);
    // A missing data pointer fails before anything is copied.
    std::memcpy(fetched, "QQQQ", 4);
    // The bad entry is the second one. The first is still valid, so text would change to QQQQ if
    // entries were copied while they were being checked.
    area[1].sqldata = nullptr;
    EXPECT_EQ(move(area.get(), 0, 3, false), qel_dsql_error);
    EXPECT_EQ(vector(), area_error(qel_dsql_sqlda_value_err));
    EXPECT_EQ(std::string(text, 4), "WXYZ");
    // An area whose layout no longer fits the message is refused.
    area[1].sqldata = reinterpret_cast<char*>(&big);
    set(area[0], qel_sql_char + 1, 40, text, &text_null);
    // With CHAR(40) the layout would need 58 bytes: indicator at 40, BIGINT at 48, its indicator
    // at 56. The message has 18, so copying by the new layout would read past its end.
    EXPECT_EQ(move(area.get(), 0, 3, false), qel_dsql_error);
}

TEST_F(Sqlda, OldAreaFoldsTheScaleIntoTheLength) {
    OldArea area(1);
    int32_t value = 12345;
    area[0].sqltype = qel_sql_integer;
    // The low byte is the length and the high byte the signed scale: -2 * 256 + 4 = -508, or
    // 0xFE04.
    area[0].sqllen = static_cast<int16_t>(-2 * 256 + 4);
    EXPECT_EQ(area[0].sqllen, -508);
    area[0].sqldata = reinterpret_cast<char*>(&value);
    ASSERT_EQ(move(area.get(), 1, 0), 0);
    // The type is not nullable, yet the message still carries an indicator after the value; hence
    // the count of 2 and the length of 4 + 2 bytes.
    EXPECT_EQ(blr(1), (Bytes{4, 2, 4, 0, 2, 0, blr_long, 0xFE, blr_short, 0, 255, 76}));
    EXPECT_EQ(message_length_, 6);
    EXPECT_EQ(CONV_load<int32_t>(message(1)), 12345);
}

// ---- filling areas from the statement's own describe reply ----

const Bytes kSelectItems = {4, 7, 9, 11, 12, 13, 14, 16, 17, 18, 19, 8};

// Fixture that takes replies from the real statement information call instead of hand-written
// bytes, so the producer and the reader of the reply are tested against each other.
class SqldaFill : public Sqlda {
protected:
    // The prefix goes before the describe items, which is where a start number must stand to apply
    // to them.
    Bytes describe(size_t size = 2048, const Bytes& prefix = {}) {
        Bytes items = prefix;
        items.insert(items.end(), kSelectItems.begin(), kSelectItems.end());
        // The filler marks unwritten bytes. Stripping it from the end leaves the reply's written
        // length, which works because a reply closes with 1 or 2 and not with 0xEE.
        Bytes reply(size, 0xEE);
        statement_info(statement_, uint16_t(items.size()), items.data(), uint16_t(size), reply.data());
        while (!reply.empty() && reply.back() == 0xEE)
            reply.pop_back();
        return reply;
    }
    QEL_STATUS fill(const Bytes& reply, void* area, int dialect = 3) {
        // Preset so that a last index of 0 is known to come from the call.
        last_ = 0xFFFF;
        return DSQL_fill_sqlda_from_info(area_status_, dialect, reply.data(), reply.size(), area, &last_);
    }
    void three_columns() {
        // The columns cover the separate cases: a scaled number with field, relation and owner
        // names, a VARCHAR whose 12 bytes include its count and whose alias is too long, and a
        // CHAR with a sub-type.
        statement_->receive = message_of({{DT_INTEGER, 4, -2, true, "PRICE"},
                                          {DT_VARCHAR, 12, 0, false, std::string(40, 'N')},
                                          {DT_CHAR, 3, 0, true, "CODE", 4}});
        SqlParameter* p = parameter_of(statement_->receive, 1);
        p->field_name = string_of("PRICE_F");
        p->relation_name = string_of("ITEMS");
        p->owner_name = string_of("SYSDBA");
    }
    uint16_t last_ = 0;
};

TEST_F(SqldaFill, AreaTooSmallGetsOnlyTheCount) {
    three_columns();
    Area area(2);
    // Cleared because the constructor sets it to 2; the 3 found below then stems from the reply.
    area.get()->sqld = 0;
    ASSERT_EQ(fill(describe(), area.get()), 0);
    // The count exceeds sqln, which tells the caller how large an area to allocate. The entries
    // stay untouched rather than being filled in part.
    EXPECT_EQ(area.get()->sqld, 3);
    EXPECT_EQ(area[0].sqltype, 0);
    EXPECT_EQ(area[1].sqltype, 0);
    EXPECT_EQ(last_, 0);
}

TEST_F(SqldaFill, EntriesFromTheReplyWithNamesCut) {
    three_columns();
    Area area(3);
    ASSERT_EQ(fill(describe(), area.get()), 0);
    EXPECT_EQ(area.get()->sqld, 3);
    EXPECT_EQ(last_, 0);
    EXPECT_EQ(area[0].sqltype, qel_sql_integer + 1);
    EXPECT_EQ(area[0].sqlscale, -2);
    EXPECT_EQ(area[0].sqllen, 4);
    EXPECT_EQ(std::string(area[0].sqlname, area[0].sqlname_length), "PRICE_F");
    EXPECT_EQ(std::string(area[0].relname), "ITEMS");
    EXPECT_EQ(std::string(area[0].ownname), "SYSDBA");
    EXPECT_EQ(std::string(area[0].aliasname), "PRICE");
    EXPECT_EQ(area[1].sqltype, qel_sql_varchar);
    EXPECT_EQ(area[1].sqllen, 10);
    EXPECT_EQ(area[1].aliasname_length, 31);
    // Read as a C string, so this also requires a zero directly after the 31 characters kept.
    EXPECT_EQ(std::string(area[1].aliasname), std::string(31, 'N'));
    // This column was given no field name, which shows as length 0 and not as a copy of the alias.
    EXPECT_EQ(area[1].sqlname_length, 0);
    EXPECT_EQ(area[2].sqltype, qel_sql_char + 1);
    EXPECT_EQ(area[2].sqlsubtype, 4);
}

TEST_F(SqldaFill, TruncatedReplyGivesTheLastIndexAndTheRestFollows) {
    three_columns();
    // Room for the first variable's block only.
    Bytes reply = describe(140);
    Area area(3);
    // The call reports an error, but the variables that arrived whole stay in the area and last_
    // names the final one, which is enough to continue.
    EXPECT_EQ(fill(reply, area.get()), qel_dsql_error);
    EXPECT_EQ(vector(), area_error(qel_dsql_sqlda_err));
    ASSERT_EQ(last_, 1);
    EXPECT_EQ(area[0].sqltype, qel_sql_integer + 1);
    // Asked again from the last index on, the area is completed.
    reply = describe(2048, {20, 2, uint8_t(last_), 0});
    Bytes answer(reply.begin(), reply.end());
    // The same area is filled again. The second reply starts at variable 1, repeating it, and then
    // brings 2 and 3.
    ASSERT_EQ(fill(answer, area.get()), 0);
    EXPECT_EQ(area[2].sqltype, qel_sql_char + 1);
}

TEST_F(SqldaFill, OldAreaGetsTheScaleInTheLengthAndTheAlias) {
    three_columns();
    OldArea area(3);
    ASSERT_EQ(fill(describe(), area.get(), 0), 0);
    EXPECT_EQ(area[0].sqltype, qel_sql_integer + 1);
    EXPECT_EQ(area[0].sqllen, -508);
    // The older entry has a single name field, which receives the alias PRICE and not the field
    // name PRICE_F.
    EXPECT_EQ(std::string(area[0].sqlname, area[0].sqlname_length), "PRICE");
    EXPECT_EQ(area[1].sqlname_length, QEL_SQLVAR_NAME_LENGTH);
    // A scale of 0 adds nothing to the high byte, so the length stays a plain 10.
    EXPECT_EQ(area[1].sqllen, 10);
}

TEST_F(SqldaFill, MalformedRepliesAreRefused) {
    three_columns();
    const Bytes whole = describe();
    // The closing 1 belongs to a complete reply. The loop below therefore includes the case where
    // just this byte is lost, and that is refused too.
    ASSERT_EQ(whole.back(), 1);
    Area area(3);
    ASSERT_EQ(fill(whole, area.get()), 0);
    // Cut anywhere: refused, never read past the length.
    for (size_t cut = 0; cut < whole.size(); ++cut) {
        // A new area for each cut keeps entries filled by an earlier round from hiding a missing
        // one.
        Area fresh(3);
        EXPECT_EQ(fill(Bytes(whole.begin(), whole.begin() + cut), fresh.get()), qel_dsql_error) << cut;
    }
    // A sequence number past the count, an unknown item, a name longer
    // than the reply.
    Bytes bad = whole;
    // The select mark is byte 0 and the count cluster takes 1 to 7. The sequence cluster starts at
    // 8 with a two-byte length, so its value begins at 11; 9 is above the count of 3.
    bad[11] = 9;  // the first variable's sequence number
    EXPECT_EQ(fill(bad, area.get()), qel_dsql_error);
    bad = whole;
    bad[15] = 99;  // the item after the first sequence
    EXPECT_EQ(fill(bad, area.get()), qel_dsql_error);
    Area wrong(3);
    wrong.get()->version = 7;
    EXPECT_EQ(fill(whole, wrong.get()), qel_dsql_error);
    EXPECT_EQ(vector(), area_error(qel_dsql_sqlda_err));
}

// ---- the round trip: area -> client message -> statement and back ----

TEST_F(SqldaFill, RoundTripThroughTheStatementMessages) {
    three_columns();
    // The statement's text parameter holds 20 characters behind its count while the client sends
    // at most 5, so the two messages differ in layout and the values must be converted, not copied
    // as a block.
    statement_->send = message_of({{DT_INTEGER, 4, 0, true}, {DT_VARCHAR, 22, 0, true}}, 0);
    // Input: an INTEGER and a text.
    Area input(2);
    int32_t number = 77;
    uint8_t text[2 + 5] = {5, 0, 'h', 'e', 'l', 'l', 'o'};
    int16_t number_null = 0, text_null = 0;
    set(input[0], qel_sql_integer + 1, 4, &number, &number_null);
    set(input[1], qel_sql_varchar + 1, 5, text, &text_null);
    ASSERT_EQ(move(input.get(), 1), 0);
    // Takes the client message described by its BLR and stores the values in the statement's send
    // message. The output half below uses the same function with a null statement to move a row
    // the other way.
    move_message_values(statement_, statement_->send, blr_length_, state_.halves[1].blr, message_length_,
                        state_.halves[1].message);
    SqlParameter* in_text = parameter_of(statement_->send, 2);
    EXPECT_EQ(CONV_load<int32_t>(parameter_of(statement_->send, 1)->internal.address), 77);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(in_text->internal.address) + 2,
                          CONV_load<uint16_t>(in_text->internal.address)),
              "hello");

    // Output: the area described from the statement, the values fetched.
    Area output(3);
    ASSERT_EQ(fill(describe(), output.get()), 0);
    int32_t price = 0;
    uint8_t name[2 + 10] = {};
    char code[3] = {};
    int16_t price_null = 9, code_null = 9;
    // The describe reply supplies types and lengths only; data and indicator pointers have to be
    // attached before the area can be used.
    output[0].sqldata = reinterpret_cast<char*>(&price);
    output[0].sqlind = &price_null;
    output[1].sqldata = reinterpret_cast<char*>(name);
    output[2].sqldata = code;
    output[2].sqlind = &code_null;
    // Has to come before the row is moved, because it creates the BLR and the client message that
    // move_message_values works with.
    ASSERT_EQ(move(output.get(), 0), 0);
    SqlMessage* row = statement_->receive;
    CONV_store<int32_t>(parameter_of(row, 1)->internal.address, 1999);
    CONV_store<int16_t>(parameter_of(row, 1)->null_indicator->internal.address, 0);
    CONV_store<uint16_t>(parameter_of(row, 2)->internal.address, 3);
    std::memcpy(parameter_of(row, 2)->internal.address + 2, "abc", 3);
    // Only the indicator is stored for the null column. The second column is not nullable and
    // needs none.
    CONV_store<int16_t>(parameter_of(row, 3)->null_indicator->internal.address, -1);
    move_message_values(nullptr, row, blr_length_, state_.halves[0].blr, message_length_, state_.halves[0].message);
    // This last step copies from the client message to the variables. It also presets the lengths
    // again, so they must be used before it, as the line above does.
    ASSERT_EQ(move(output.get(), 0, 3, false), 0);
    EXPECT_EQ(price, 1999);
    EXPECT_EQ(price_null, 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(name) + 2, CONV_load<uint16_t>(name)), "abc");
    EXPECT_EQ(code_null, -1);
}

}  // namespace
}  // namespace Kolvane
