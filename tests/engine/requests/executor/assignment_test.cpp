// assignment_test.cpp: assignments as rows are sent and stored: fields of
// T into message slots of the same form and of forms that differ in type,
// scale, length or character set, nulls and their indicators, values that
// overflow their slot in the middle of the rows.
#include "tests/engine/requests/executor/executor_fixture.h"

namespace Kolvane::test {
namespace {

class Assignments : public ExecutorTest {
protected:
    // The descriptor of a message field, in place in the message's bytes.
    static ValueDescriptor slot(Message& message, uint16_t field) {
        ValueDescriptor d = message.format()->fields[field];
        d.address = message.bytes.data() + reinterpret_cast<uintptr_t>(d.address);
        return d;
    }
};

// The value a row holds in the named field of T, described as T stores it
// (false when it is null).
bool row_value(const Row& row, std::string_view name, int32_t* number, int64_t* amount, uint8_t* text,
               ValueDescriptor* value) {
    if (name == "ID" || name == "PRICE") {
        const std::optional<int32_t>& v = name == "ID" ? row.id : row.price;
        if (!v)
            return false;
        *number = *v;
        *value = CONV_describe(DT_INTEGER, 4, number, name == "ID" ? 0 : -1);
        return true;
    }
    if (name == "AMOUNT") {
        if (!row.amount)
            return false;
        *amount = *row.amount;
        *value = CONV_describe(DT_BIGINT, 8, amount, -2);
        return true;
    }
    if (!row.name)
        return false;
    const auto length = static_cast<uint16_t>(row.name->size());
    std::memcpy(text, &length, 2);
    std::memcpy(text + 2, row.name->data(), length);
    *value = CONV_describe_text(DT_VARCHAR, CS_ASCII, 22, text);
    return true;
}

// Each field of T sent in a slot of its own form and of forms that differ
// in scale, type, length or character set: the slot holds what converting
// the field's value to the slot's type gives, and its indicator is -1 for
// a null (the slot then emptied) and 0 again for the next row that is not.
TEST_F(Assignments, FieldsIntoMessageSlotsOfEveryForm) {
    const std::vector<Row> rows = {{.id = 1, .amount = 12345, .name = "abc", .price = 125},
                                   {.id = 2},
                                   {.id = -3, .amount = -5, .name = "", .price = -126},
                                   {.id = 4, .amount = 99, .name = "hello", .price = 7}};
    store({rows[0], rows[1], rows[2], rows[3]});
    struct Case {
        const char* field;
        Bytes slot;
    };
    const Case cases[] = {
        {"ID", {blr_long, 0}},                               // the same form
        {"ID", {blr_short, 0}},                              // a narrower type
        {"ID", {blr_int64, 0}},                              // a wider one
        {"ID", {blr_long, 0xFF}},                            // another scale
        {"ID", {blr_double}},                                // another kind of number
        {"ID", {blr_text2, CS_ASCII, 0, 6, 0}},              // text
        {"AMOUNT", {blr_int64, 0xFE}},                       // the same form
        {"AMOUNT", {blr_int64, 0}},                          // the same type, another scale
        {"AMOUNT", {blr_long, 0xFE}},                        // the same scale, another type
        {"PRICE", {blr_long, 0xFF}},                         // the same form
        {"PRICE", {blr_long, 0}},                            // the scale differs alone
        {"PRICE", {blr_short, 0xFF}},                        // the type differs alone
        {"NAME", {blr_varying2, CS_ASCII, 0, 20, 0}},        // the same form
        {"NAME", {blr_varying2, CS_ASCII, 0, 6, 0}},         // shorter
        {"NAME", {blr_varying2, CS_ASCII, 0, 30, 0}},        // longer
        {"NAME", {blr_varying2, CS_NONE, 0, 20, 0}},         // another character set
        {"NAME", {blr_varying2, CS_ATTACHMENT, 0, 20, 0}},   // the attachment's
        {"NAME", {blr_text2, CS_ASCII, 0, 20, 0}},           // CHAR of the same length
        {"NAME", {blr_cstring2, CS_ASCII, 0, 21, 0}},        // CSTRING
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.field) + " into slot type " + std::to_string(c.slot[0]));
        const Bytes slot_param = Bytes{blr_parameter2, 1} + word_bytes(0) + word_bytes(1);
        KEX_REQ* request = prepare(program(
            message(1, {c.slot, {blr_short, 0}, {blr_short, 0}}) +
            for_t({}, sending(1, block_of({assign(field(0, c.field), slot_param), assign(int_literal(1), param(1, 2))}))) +
            sending(1, assign(int_literal(0), param(1, 2)))));
        TransactionRecord* transaction = begin();
        EXE_start(context(), request, transaction);
        std::vector<Message> sent = receive_all(request, 1);
        ASSERT_EQ(sent.size(), rows.size() + 1);
        for (size_t i = 0; i < rows.size(); ++i) {
            SCOPED_TRACE("row " + std::to_string(i));
            Message& got = sent[i];
            EXPECT_EQ(got.get_int(2), 1);
            int32_t number = 0;
            int64_t amount = 0;
            uint8_t text[24] = {};
            ValueDescriptor value;
            if (!row_value(rows[i], c.field, &number, &amount, text, &value)) {
                EXPECT_EQ(got.get_int(1), -1);
                const ValueDescriptor place = slot(got, 0);
                if (place.dtype == DT_VARCHAR || place.dtype == DT_CSTRING) {
                    EXPECT_EQ(got.get_text(0), "");
                } else if (place.dtype != DT_CHAR) {
                    EXPECT_EQ(std::vector<uint8_t>(place.address, place.address + place.length),
                              std::vector<uint8_t>(place.length, 0));
                }
                continue;
            }
            EXPECT_EQ(got.get_int(1), 0);
            Message expected = message_of(request, 1);
            CONV_move_value(value, slot(expected, 0));
            const ValueDescriptor place = slot(got, 0);
            if (CONV_is_text_type(place.dtype)) {
                EXPECT_EQ(got.get_text(0), expected.get_text(0));
            } else {
                const ValueDescriptor want = slot(expected, 0);
                EXPECT_EQ(std::vector<uint8_t>(place.address, place.address + place.length),
                          std::vector<uint8_t>(want.address, want.address + want.length));
            }
        }
        EXPECT_FALSE(request->flags & REQF_ACTIVE);
        commit(transaction);
    }
}

// A value that does not fit its slot fails at its own row, after the rows
// before it were sent, with the conversion's error: a field or a literal,
// numbers or text; a null flag literal of another type still fits.
TEST_F(Assignments, ValueThatDoesNotFitFailsAtItsRow) {
    store({{.id = 1, .name = "ab"}, {.id = 70000, .name = "abcdefgh"}, {.id = 3}});
    struct Case {
        Bytes value;
        Bytes slot;
        QEL_STATUS error;
    };
    const Case cases[] = {
        {field(0, "ID"), {blr_short, 0}, qel_arith_except},
        {binary(blr_add, field(0, "ID"), int_literal(0)), {blr_short, 0}, qel_arith_except},
        {field(0, "NAME"), {blr_varying2, CS_ASCII, 0, 4, 0}, qel_arith_except},
    };
    for (const Case& c : cases) {
        KEX_REQ* request = prepare(program(
            message(1, {c.slot, {blr_short, 0}}) +
            for_t({}, sending(1, block_of({assign(c.value, param(1, 0)), assign(int_literal(1), param(1, 1))}))) +
            sending(1, assign(int_literal(0), param(1, 1)))));
        TransactionRecord* transaction = begin();
        EXE_start(context(), request, transaction);
        // The receive of the first row resumes the request, which fails on
        // the second row; the first row's message was taken before.
        Message first = message_of(request, 1);
        EXPECT_EQ(error_of([&] {
                      EXE_receive(context(), request, 1, static_cast<uint32_t>(first.bytes.size()),
                                  first.bytes.data());
                  }),
                  c.error);
        EXPECT_EQ(first.get_int(1), 1) << "the row before is sent";
        EXPECT_FALSE(request->flags & REQF_ACTIVE);
        rollback(transaction);
    }
    // A literal that overflows its slot fails the same way, at the first row.
    KEX_REQ* request = prepare(program(message(1, {{blr_short, 0}}) +
                                       for_t({}, sending(1, assign(int_literal(40000), param(1, 0))))));
    TransactionRecord* transaction = begin();
    EXPECT_EQ(error_of([&] { EXE_start(context(), request, transaction); }), qel_arith_except);
    EXPECT_FALSE(request->flags & REQF_ACTIVE);
}

// A SEND of plain values into message slots without indicators, as a scan
// sends its rows: the slots of the values' own form take the values' bytes,
// and every other case gets what the general assignment gives, row by row
// while the rows change format and nulls come and go.  Nulls hold stray
// bytes behind their null bit, which must not reach the message; a field
// the older format lacks sends its default; a slot of another type or
// scale gets the converted value; a literal of the slot's form is copied,
// and one of another whole-number type is converted as the general way does.
TEST_F(Assignments, PlainValuesIntoSlotsWithoutIndicatorsGiveTheGeneralWaysBytes) {
    const std::vector<Row> rows = {{.id = 1, .amount = 12345, .name = "abc", .price = 125},
                                   {.id = 2},
                                   {.id = -3, .amount = -5, .price = -126},
                                   {.amount = 99, .name = "z", .price = 7},
                                   {.id = 5, .amount = 6, .price = 8},
                                   {.id = INT32_MIN, .amount = INT64_MIN, .price = INT32_MAX}};
    // Formats 2, 1, 2: the plan finds each field again when the format changes.
    store({rows[0], rows[1]}, 2, 0xA5);
    store({rows[2], rows[3]}, 1, 0xA5);
    store({rows[4], rows[5]}, 2, 0xA5);
    const bool older[] = {false, false, true, true, false, false};
    struct Slot {
        Bytes source;
        Bytes type;
    };
    const Bytes short_one = {blr_literal, blr_short, 0, 1, 0};
    const Slot slots[] = {
        {field(0, "ID"), {blr_long, 0}},            // 0 the same form
        {field(0, "AMOUNT"), {blr_int64, 0xFE}},    // 1 the same form
        {field(0, "PRICE"), {blr_long, 0xFF}},      // 2 the same form
        {field(0, "ADDED"), {blr_long, 0}},         // 3 the older format lacks it: its default
        {field(0, "ID"), {blr_int64, 0}},           // 4 a wider type
        {field(0, "PRICE"), {blr_long, 0}},         // 5 another scale
        {field(0, "NAME"), {blr_varying2, CS_ASCII, 0, 20, 0}},  // 6 text
        {short_one, {blr_short, 0}},                // 7 a literal of the slot's form
        {int_literal(2), {blr_short, 0}},           // 8 a literal of another type
        {int_literal(-40000), {blr_int64, 0}},      // 9 a literal into a wider type
        {short_one, {blr_long, 0}},                 // 10 a SMALLINT literal into an INTEGER
        {int_literal(3), {blr_long, 0xFF}},         // 11 a literal into another scale
    };
    std::vector<Bytes> types;
    std::vector<Bytes> moves;
    for (size_t i = 0; i < std::size(slots); ++i) {
        types.push_back(slots[i].type);
        moves.push_back(assign(slots[i].source, param(1, static_cast<int>(i))));
    }
    types.push_back({blr_short, 0});
    moves.push_back(assign(int_literal(1), param(1, static_cast<int>(std::size(slots)))));
    const uint16_t flag = static_cast<uint16_t>(std::size(slots));
    KEX_REQ* request = prepare(program(message(1, types) + for_t({}, sending(1, block_of(moves))) +
                                       sending(1, assign(int_literal(0), param(1, flag)))));
    // Twice: the second run takes the plan the first one made.
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        TransactionRecord* transaction = begin();
        EXE_start(context(), request, transaction);
        std::vector<Message> sent = receive_all(request, 1);
        ASSERT_EQ(sent.size(), rows.size() + 1);
        EXPECT_EQ(sent.back().get_int(flag), 0);
        for (size_t r = 0; r < rows.size(); ++r) {
            SCOPED_TRACE("row " + std::to_string(r));
            Message expected = message_of(request, 1);
            for (uint16_t i = 0; i < 7; ++i) {
                if (i == 3) {
                    expected.set_int(3, older[r] ? 7 : 0);  // format 2 rows hold ADDED null
                    continue;
                }
                static const char* const kFields[] = {"ID", "AMOUNT", "PRICE", "", "ID", "PRICE", "NAME"};
                int32_t number = 0;
                int64_t amount = 0;
                uint8_t text[24] = {};
                ValueDescriptor value;
                if (row_value(rows[r], kFields[i], &number, &amount, text, &value))
                    CONV_move_value(value, slot(expected, i));
            }
            expected.set_int(7, 1);
            expected.set_int(8, 2);
            expected.set_int(9, -40000);
            expected.set_int(10, 1);
            expected.set_int(11, 3);
            expected.set_int(flag, 1);
            for (uint16_t i = 0; i <= flag; ++i) {
                SCOPED_TRACE("slot " + std::to_string(i));
                const ValueDescriptor got = slot(sent[r], i);
                const ValueDescriptor want = slot(expected, i);
                if (CONV_is_text_type(got.dtype))
                    EXPECT_EQ(sent[r].get_text(i), expected.get_text(i));
                else
                    EXPECT_EQ(std::vector<uint8_t>(got.address, got.address + got.length),
                              std::vector<uint8_t>(want.address, want.address + want.length));
            }
        }
        EXPECT_FALSE(request->flags & REQF_ACTIVE);
        commit(transaction);
    }
}

// Text of one character set into a slot of another of the same length is
// transliterated, not copied: a byte the slot's set lacks is refused as
// the row is sent, while a slot of the text's own set takes the bytes.
TEST_F(Assignments, TextIntoASlotOfAnotherCharacterSet) {
    store({{.id = 1}});
    const Bytes none_text = {blr_literal, blr_text2, CS_NONE, 0, 2, 0, 'a', 0xE9};
    for (const uint16_t charset : {CS_NONE, CS_ASCII}) {
        KEX_REQ* request = prepare(program(message(1, {{blr_text2, static_cast<uint8_t>(charset), 0, 2, 0}}) +
                                           for_t({}, sending(1, assign(none_text, param(1, 0))))));
        TransactionRecord* transaction = begin();
        const QEL_STATUS code = error_of([&] { EXE_start(context(), request, transaction); });
        if (charset == CS_ASCII) {
            EXPECT_EQ(code, qel_transliteration_failed);
            EXPECT_FALSE(request->flags & REQF_ACTIVE);
        } else {
            ASSERT_EQ(code, 0);
            Message m = receive(request, 1);
            EXPECT_EQ(m.bytes[0], 'a');
            EXPECT_EQ(m.bytes[1], 0xE9);
        }
        rollback(transaction);
    }
}

}  // namespace
}  // namespace Kolvane::test
