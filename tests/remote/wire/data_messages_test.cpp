// Tests of data messages on the wire: fields against hand-written bytes on
// a generic and a symmetric port, the refusals of lengths beyond a field,
// request message slots found by kind and level, statement formats by kind,
// slices in runs, and the formats of a one-call transact.
#include "remote/wire/data_messages.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "engine/data/values/data_types.h"
#include "qvapi.h"
#include "remote/wire/message_formats.h"

namespace Kolvane {
namespace {

using Bytes = std::vector<uint8_t>;

// Wraps field descriptors in the smallest BLR holding one message. The field count goes in low
// byte first and is taken from the caller, not worked out from the bytes, so it has to agree with
// them: {blr_varying, 10, 0} is three bytes but a count of 1.
Bytes message_blr(uint8_t number, uint16_t count, const Bytes& fields) {
    Bytes blr = {
        blr_version5, blr_begin, blr_message, number, static_cast<uint8_t>(count), static_cast<uint8_t>(count >> 8)};
    blr.insert(blr.end(), fields.begin(), fields.end());
    blr.insert(blr.end(), {blr_end, blr_eoc});
    return blr;
}

// The format of the one message of blr; the caller owns it.
MessageFormat* format_of(const Bytes& blr) {
    RemoteMessage* messages = nullptr;
    // A BLR that parses but yields no message is treated like one that fails to parse: the failure
    // is recorded and null is returned.
    if (PARSE_messages(blr.data(), static_cast<uint32_t>(blr.size()), &messages) != MessageParse::parsed ||
        messages == nullptr) {
        ADD_FAILURE() << "no message in the BLR";
        return nullptr;
    }
    MessageFormat* format = messages->parsed_format;
    // Clearing the pointer takes the format out of the message before the message is released, so
    // the caller keeps the one reference to it.
    messages->parsed_format = nullptr;
    REMOTE_release_messages(messages);
    return format;
}

// Gives a test its own port, plus formats and messages it need not free. Tests switch between the
// generic and the symmetric form through port_->flags, which streams reach through their owner.
class DataMessagesTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Read before the port is created, so the port's own bytes count as a leak too if they are
        // still there at the end.
        baseline_ = REMOTE_block_bytes();
        port_ = new RemotePort();
    }
    void TearDown() override {
        for (MessageFormat* format : formats_) {
            delete format;
        }
        for (RemoteMessage* message : messages_) {
            REMOTE_release_messages(message);
        }
        // The port goes before the final count, since the baseline was taken without it. Whatever
        // a test hung on the port, such as the port statement or the transact formats, has to go
        // with it for the count to match.
        delete port_;
        EXPECT_EQ(REMOTE_block_bytes(), baseline_) << "remote blocks left behind";
    }

    // A format freed with the test.
    MessageFormat* format(const Bytes& fields, uint16_t count) {
        formats_.push_back(format_of(message_blr(0, count, fields)));
        return formats_.back();
    }
    // Makes a message with room for the format's whole length and points its address at its own
    // buffer, so a test can fill or read fields at once. The fixture frees it.
    RemoteMessage* message(const MessageFormat* f) {
        messages_.push_back(REMOTE_make_ring(f->message_length, 0));
        messages_.back()->address = messages_.back()->buffer.data();
        return messages_.back();
    }

    // A stream over `buffer` owned by the port.
    XdrStream stream(Bytes* buffer, XdrDirection direction) {
        XdrStream s;
        xdrmem_create(&s, buffer->data(), static_cast<uint32_t>(buffer->size()), direction);
        // The owner is how the coding routines find the port, and with it the symmetric flag and
        // the table of object ids.
        s.owner = port_;
        return s;
    }
    // Encodes into 256 bytes, more than any message in these tests needs, then cuts the buffer to
    // the stream's position so that a comparison covers exactly what was sent.
    Bytes encode_message(RemoteMessage* m, const MessageFormat* f) {
        Bytes buffer(256);
        XdrStream s = stream(&buffer, XDR_ENCODE);
        EXPECT_TRUE(xdr_request(&s, m, f));
        buffer.resize(XDR_position(&s));
        return buffer;
    }
    // Takes the wire bytes by value because the memory stream wants a writable buffer; the copy
    // lives until the decode has returned.
    bool decode_message(Bytes wire, RemoteMessage* m, const MessageFormat* f) {
        XdrStream s = stream(&wire, XDR_DECODE);
        return xdr_request(&s, m, f);
    }

    // Made anew for each test, so flags, limits and object ids set by one test do not reach the
    // next.
    RemotePort* port_ = nullptr;

private:
    int64_t baseline_ = 0;
    // Formats built through format(), deleted in TearDown. Formats made directly with format_of()
    // are not listed here and belong to whoever stored them.
    std::vector<MessageFormat*> formats_;
    std::vector<RemoteMessage*> messages_;
};

// The declared length of 5 includes the terminator, so four characters travel: a length unit of 4,
// then 'a' to 'd', with no padding as 4 is already a multiple of 4.
TEST_F(DataMessagesTest, ACstringOfFiveTravelsAsFourBytesAndComesBackEnded) {
    const MessageFormat* f = format({blr_cstring, 5, 0}, 1);
    RemoteMessage* m = message(f);
    std::memcpy(m->address, "abcde", 5);  // "abcdefg" cut by the field: no NUL inside it
    EXPECT_EQ(encode_message(m, f), (Bytes{0, 0, 0, 4, 'a', 'b', 'c', 'd'}));

    RemoteMessage* back = message(f);
    // Filling the field with 'x' first means the NUL after "abcd" can come from nowhere but the
    // decoder, since the wire carries none.
    std::memset(back->address, 'x', 5);
    ASSERT_TRUE(decode_message({0, 0, 0, 4, 'a', 'b', 'c', 'd'}, back, f));
    EXPECT_STREQ(reinterpret_cast<const char*>(back->address), "abcd");
}

// A varying of 10 takes 12 bytes in memory, 2 for the prefix and 10 for the text. On the wire the
// prefix becomes a 4-byte unit, and the three characters are padded with one zero.
TEST_F(DataMessagesTest, AVaryingOfTwelveHoldingThreeTravelsAsFourAndFour) {
    const MessageFormat* f = format({blr_varying, 10, 0}, 1);
    RemoteMessage* m = message(f);
    const uint16_t prefix = 3;
    std::memcpy(m->address, &prefix, 2);
    std::memcpy(m->address + 2, "xyz", 3);
    EXPECT_EQ(encode_message(m, f), (Bytes{0, 0, 0, 3, 'x', 'y', 'z', 0}));
    // A prefix beyond the field is sent as the field's room, never past it.
    const uint16_t long_prefix = 500;
    std::memcpy(m->address, &long_prefix, 2);
    // The 500 is cut to the 10 bytes the field can hold, which pad to 12 behind the 4-byte length.
    EXPECT_EQ(encode_message(m, f).size(), 4u + 12u);
}

// In memory the short sits at 0, the long at 4 and the double at 8, 16 bytes with a gap at 2 and
// 3. The generic form is 16 bytes as well, but the short is widened with its sign to FF FF FF FE
// and the values are big-endian.
TEST_F(DataMessagesTest, GenericAndSymmetricForms) {
    const MessageFormat* f = format({blr_short, 0, blr_long, 0, blr_double}, 3);
    RemoteMessage* m = message(f);
    const int16_t s = -2;
    const int32_t l = 0x01020304;
    const double d = 1.0;
    std::memcpy(m->address, &s, 2);
    std::memcpy(m->address + 4, &l, 4);
    std::memcpy(m->address + 8, &d, 8);
    EXPECT_EQ(encode_message(m, f), (Bytes{0xFF, 0xFF, 0xFF, 0xFE, 1, 2, 3, 4, 0x3F, 0xF0, 0, 0, 0, 0, 0, 0}));

    // From here on the message travels as its memory image, so the expected bytes are the message
    // itself, alignment gap included.
    port_->flags |= PORT_symmetric;
    const Bytes raw(m->address, m->address + 16);
    EXPECT_EQ(encode_message(m, f), raw);
    RemoteMessage* back = message(f);
    ASSERT_TRUE(decode_message(raw, back, f));
    EXPECT_EQ(Bytes(back->address, back->address + 16), raw);
}

// Fills a message with patterned bytes, sends it through the generic form and compares field by
// field.
TEST_F(DataMessagesTest, EveryTypeRoundTripsOnAGenericPort) {
    const Bytes fields = {blr_short,
                          0,
                          blr_long,
                          0,
                          blr_quad,
                          0,
                          blr_float,
                          blr_double,
                          blr_sql_date,
                          blr_sql_time,
                          blr_text,
                          3,
                          0,
                          blr_int64,
                          0,
                          blr_timestamp,
                          blr_varying,
                          4,
                          0,
                          blr_cstring,
                          4,
                          0};
    const MessageFormat* f = format(fields, 12);
    RemoteMessage* m = message(f);
    for (size_t i = 0; i < m->buffer.size(); ++i) {
        // The step of 7 gives neighbouring bytes different values (1, 8, 15 and so on), with no
        // repeat within 256 bytes, so swapped or shifted bytes show up.
        m->address[i] = static_cast<uint8_t>(i * 7 + 1);
    }
    // The text fields hold what they may: a prefix of 4, a NUL at 3.
    const uint16_t prefix = 4;
    // Both text fields are filled to their limit, 4 of 4 characters and 3 plus the NUL. No unused
    // tail is left that the wire would drop, so the comparison below can cover the whole field.
    const ValueDescriptor& varying = f->fields[10];
    const ValueDescriptor& cstring = f->fields[11];
    // In a format, a field's address is an offset from the start of the message, not a pointer,
    // hence the cast and the addition.
    std::memcpy(m->address + reinterpret_cast<uintptr_t>(varying.address), &prefix, 2);
    m->address[reinterpret_cast<uintptr_t>(cstring.address) + 3] = 0;
    const Bytes wire = encode_message(m, f);
    // The format's network length, which sizes batches, counts a CSTRING's
    // length unit in its field's length: the wire has one unit more.
    EXPECT_EQ(wire.size(), 72u);
    EXPECT_EQ(f->network_length, 68u);
    RemoteMessage* back = message(f);
    ASSERT_TRUE(decode_message(wire, back, f));
    // Every byte comes back but the alignment gaps, which no field owns.
    for (const ValueDescriptor& field : f->fields) {
        const auto at = reinterpret_cast<uintptr_t>(field.address);
        const size_t length = field.dtype == DT_CSTRING ? 4 : field.length;
        EXPECT_EQ(Bytes(back->address + at, back->address + at + length),
                  Bytes(m->address + at, m->address + at + length))
            << "field of type " << int(field.dtype);
    }
}

TEST_F(DataMessagesTest, LengthsBeyondAFieldFailTheMessage) {
    const MessageFormat* cstring = format({blr_cstring, 5, 0}, 1);
    const MessageFormat* varying = format({blr_varying, 10, 0}, 1);
    struct Case {
        const char* what;
        const MessageFormat* f;
        bool symmetric;
        Bytes wire;
    };
    // The wire bytes put the cstring just past its limit: 5 characters fit a field of 5 but leave
    // no room for the NUL. The raw varying has its prefix in memory order, so {11, 0} is 11
    // against a room of 10. The last case announces 8 bytes and supplies 4.
    const Case cases[] = {
        {"cstring of 5 bytes in a field of 5", cstring, false, {0, 0, 0, 5, 'a', 'b', 'c', 'd', 'e', 0, 0, 0}},
        {"cstring of 65,535", cstring, false, {0, 0, 0xFF, 0xFF, 'a', 'b', 'c', 'd'}},
        {"varying of 11 in a field of 12", varying, false, {0, 0, 0, 11, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 0}},
        {"raw varying prefix past its field", varying, true, {11, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
        {"raw cstring without its NUL", cstring, true, {'a', 'b', 'c', 'd', 'e', 0, 0, 0}},
        {"message cut short", varying, false, {0, 0, 0, 8, 1, 2, 3, 4}},
    };
    for (const Case& c : cases) {
        // Assigned rather than or-ed, so a symmetric case does not leave its flag set for the
        // generic case after it.
        port_->flags = c.symmetric ? PORT_symmetric : 0;
        RemoteMessage* m = message(c.f);
        EXPECT_FALSE(decode_message(c.wire, m, c.f)) << c.what;
    }
    // A field lying outside the message it is asked of, and an unknown type.
    uint8_t small[4] = {};
    // Four bytes are enough for one long, so the stream running out cannot be what makes the first
    // datum fail.
    Bytes wire = {0, 0, 0, 1};
    XdrStream s = stream(&wire, XDR_DECODE);
    ValueDescriptor outside;
    outside.dtype = DT_INTEGER;
    outside.length = 4;
    // Offset 2 plus length 4 ends at 6, beyond the 4 bytes of the message.
    outside.address = reinterpret_cast<uint8_t*>(uintptr_t{2});
    EXPECT_FALSE(xdr_datum(&s, outside, small, sizeof small));
    ValueDescriptor unknown;
    unknown.dtype = DT_PACKED;
    unknown.length = 4;
    EXPECT_FALSE(xdr_datum(&s, unknown, small, sizeof small));
}

// A request with message 0 of one long and message 1 of one short, in the
// port's table.
class RequestMessagesTest : public DataMessagesTest {
protected:
    void SetUp() override {
        DataMessagesTest::SetUp();
        // The argument is the highest message number, not a count: 1 gives slots 0 and 1.
        request_ = new RemoteRequest(1);
        for (uint16_t number = 0; number < 2; ++number) {
            MessageSlot& slot = request_->slots[number];
            slot.format = format_of(
                message_blr(static_cast<uint8_t>(number), 1, number == 0 ? Bytes{blr_long, 0} : Bytes{blr_short, 0}));
            // A ring of two messages, with the next position starting at its head. Two are needed
            // to see the position both advance and wrap.
            slot.ring = slot.next = REMOTE_make_ring(slot.format->message_length, number, 2);
        }
        // Registering the object puts it in the port's table; the id that comes back is what a
        // packet would name it by.
        request_->id = REMOTE_get_object_id(port_, request_);
        // Shares the table with the request, which gives the tests an id that is valid but of
        // another kind.
        transaction_ = new RemoteTransaction();
        transaction_->id = REMOTE_get_object_id(port_, transaction_);
    }
    // The request and transaction go first, because the base TearDown deletes the port and then
    // compares the block count. The slots' formats are not in the fixture's list and have to go
    // with the request.
    void TearDown() override {
        REMOTE_release_request(request_);
        delete transaction_;
        DataMessagesTest::TearDown();
    }
    // Decodes one message for the given request, number and level from a fresh stream. The default
    // wire holds a long of 9, so a refusal is not for want of bytes.
    bool decode(uint16_t id, uint16_t number, uint16_t level, Bytes wire = {0, 0, 0, 9}) {
        XdrStream s = stream(&wire, XDR_DECODE);
        return xdr_message(&s, id, number, level);
    }
    RemoteRequest* request_ = nullptr;
    RemoteTransaction* transaction_ = nullptr;
};

TEST_F(RequestMessagesTest, TheSlotsRingAdvancesMessageByMessage) {
    RemoteMessage* first = request_->slots[0].ring;
    ASSERT_TRUE(decode(request_->id, 0, 0, {0, 0, 0, 9}));
    ASSERT_TRUE(decode(request_->id, 0, 0, {0, 0, 0, 10}));
    int32_t a = 0;
    int32_t b = 0;
    std::memcpy(&a, first->address, 4);
    std::memcpy(&b, first->next->address, 4);
    EXPECT_EQ(a, 9);
    EXPECT_EQ(b, 10);
    // Two messages in a ring of two bring the position back to where it began.
    EXPECT_EQ(request_->slots[0].next, first);
}

TEST_F(RequestMessagesTest, AWrongKindNumberOrLevelFindsNoMessage) {
    // Taken before the refusals, so an incarnation made for level 6 and then abandoned would show
    // as extra bytes.
    const int64_t before = REMOTE_block_bytes();
    EXPECT_FALSE(decode(transaction_->id, 0, 0)) << "a transaction's id named as a request";
    EXPECT_FALSE(decode(0, 0, 0)) << "id 0";
    EXPECT_FALSE(decode(500, 0, 0)) << "an id beyond the table";
    EXPECT_FALSE(decode(request_->id, 2, 0)) << "a message number beyond the highest";
    // Level 6 is one above this limit and fails; level 5 equals it and is accepted below.
    port_->max_request_level = 5;
    EXPECT_FALSE(decode(request_->id, 0, 6)) << "a level above the limit";
    EXPECT_EQ(REMOTE_block_bytes(), before) << "nothing cloned for a refused level";
    // A level within it is cloned once, with rings of its own.
    ASSERT_TRUE(decode(request_->id, 1, 5, {0, 0, 0, 7}));
    ASSERT_NE(request_->incarnations, nullptr);
    EXPECT_EQ(request_->incarnations->level, 5);
    // The clone shares the format by pointer but has its own ring, so messages at two levels do
    // not overwrite each other.
    EXPECT_EQ(request_->incarnations->slots[1].format, request_->slots[1].format);
    EXPECT_NE(request_->incarnations->slots[1].ring, request_->slots[1].ring);
    ASSERT_TRUE(decode(request_->id, 1, 5, {0, 0, 0, 8}));
    // The second decode at level 5 found the incarnation already there; a second clone would have
    // lengthened this chain.
    EXPECT_EQ(request_->incarnations->incarnations, nullptr);
    // A freed request's id finds nothing.
    const uint16_t id = request_->id;
    // Frees the id alone. The request object lives on until TearDown, so the failure below comes
    // from the lookup in the table.
    REMOTE_release_object_id(port_, id);
    EXPECT_FALSE(decode(id, 0, 0));
}

TEST_F(DataMessagesTest, StatementFormatsFollowTheirBlrByKind) {
    RemoteStatement* statement = new RemoteStatement();
    statement->id = REMOTE_get_object_id(port_, statement);
    const Bytes output = message_blr(1, 2, {blr_long, 0, blr_varying, 6, 0});
    // The contents do not matter here: the BLR is passed by pointer, and this stream serves to
    // lead MSG_sql_blr to the port.
    Bytes wire(16);
    XdrStream s = stream(&wire, XDR_DECODE);
    ASSERT_TRUE(MSG_sql_blr(&s, statement->id, output.data(), static_cast<uint32_t>(output.size()),
                            SqlBlrDirection::output, SqlBlrKind::prepared));
    ASSERT_NE(statement->output_format, nullptr);
    EXPECT_EQ(statement->current_format, statement->output_format);
    // The long takes 4 bytes and the varying of 6 takes 2 + 6, so 12 with no gap.
    EXPECT_EQ(statement->output_format->message_length, 12);
    ASSERT_NE(statement->buffer, nullptr);
    EXPECT_GE(statement->buffer->buffer.size(), 12u);

    // A prepared statement fetched with an empty BLR keeps its format; an
    // immediate one loses it.
    const MessageFormat* kept = statement->output_format;
    ASSERT_TRUE(MSG_sql_blr(&s, statement->id, nullptr, 0, SqlBlrDirection::output, SqlBlrKind::prepared));
    EXPECT_EQ(statement->output_format, kept);
    ASSERT_TRUE(MSG_sql_blr(&s, statement->id, nullptr, 0, SqlBlrDirection::output, SqlBlrKind::immediate));
    EXPECT_EQ(statement->output_format, nullptr);
    EXPECT_EQ(statement->current_format, nullptr);

    // The message then travels by the current format.
    ASSERT_TRUE(MSG_sql_blr(&s, statement->id, output.data(), static_cast<uint32_t>(output.size()),
                            SqlBlrDirection::output, SqlBlrKind::prepared));
    // The generic form of one row: 42, then a length of 2, "hi" and two bytes of padding.
    Bytes row = {0, 0, 0, 42, 0, 0, 0, 2, 'h', 'i', 0, 0};
    XdrStream r = stream(&row, XDR_DECODE);
    ASSERT_TRUE(xdr_sql_message(&r, statement->id));
    int32_t number = 0;
    std::memcpy(&number, statement->ring->address, 4);
    EXPECT_EQ(number, 42);
    // The text starts at 6, after the 4-byte long and the 2-byte prefix.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(statement->ring->address) + 6, 2), "hi");

    // Id -1 names the port statement, made on first use; an unknown id fails.
    ASSERT_TRUE(MSG_sql_blr(&s, -1, output.data(), static_cast<uint32_t>(output.size()), SqlBlrDirection::input,
                            SqlBlrKind::immediate));
    // The test does not free this statement; it goes with the port, as the block count in TearDown
    // checks.
    ASSERT_NE(port_->statement, nullptr);
    EXPECT_NE(port_->statement->input_format, nullptr);
    EXPECT_FALSE(MSG_sql_blr(&s, 77, nullptr, 0, SqlBlrDirection::output, SqlBlrKind::prepared));
    EXPECT_FALSE(xdr_sql_message(&s, 77));
    REMOTE_release_statement(statement);
}

TEST_F(DataMessagesTest, TransactFormatsComeFromMessagesZeroAndOne) {
    // Three messages of different sizes, a long, a short and a double, so the lengths 4 and 2
    // below tell which message became which format and that message 2 became neither.
    Bytes blr = {blr_version5, blr_begin, blr_message, 0, 1, 0, blr_long,   0,       blr_message, 1, 1, 0,
                 blr_short,    0,         blr_message, 2, 1, 0, blr_double, blr_end, blr_eoc};
    Bytes wire = {0, 0, 0, 5};
    XdrStream s = stream(&wire, XDR_DECODE);
    ASSERT_TRUE(MSG_transact_blr(&s, blr.data(), static_cast<uint32_t>(blr.size())));
    RemoteProcedure* procedure = port_->transact_formats;
    ASSERT_NE(procedure, nullptr);
    ASSERT_NE(procedure->input_format, nullptr);
    ASSERT_NE(procedure->output_format, nullptr);
    EXPECT_EQ(procedure->input_format->message_length, 4);
    EXPECT_EQ(procedure->output_format->message_length, 2);
    // Message 0 is read by the input format. The 5 is still at the front of the stream, as
    // handling the BLR took nothing from it.
    ASSERT_TRUE(xdr_trrq_message(&s, 0));
    int32_t value = 0;
    std::memcpy(&value, procedure->input_message->address, 4);
    EXPECT_EQ(value, 5);
    // A BLR that is not a message BLR leaves no formats.
    const Bytes bad = {3};
    ASSERT_TRUE(MSG_transact_blr(&s, bad.data(), 1));
    EXPECT_EQ(port_->transact_formats->input_format, nullptr);
    EXPECT_FALSE(xdr_trrq_message(&s, 1));
}

// ---- slices ----

// Records the length of every byte run written, over the memory stream.
std::vector<uint32_t> runs_written;
// Stands in for put_bytes in a copied operations table: notes the run's length, then has the plain
// memory stream do the write. Empty writes are not noted.
bool recording_put_bytes(XdrStream* stream, const void* source, uint32_t length) {
    if (length != 0) {
        runs_written.push_back(length);
    }
    // The write goes through a copy carrying the plain table; calling through the stream's own
    // table would come straight back here. The empty encode stream below exists to supply that
    // table.
    XdrStream plain = *stream;
    XdrStream memory;
    xdrmem_create(&memory, nullptr, 0, XDR_ENCODE);
    plain.operations = memory.operations;
    const bool done = plain.operations->put_bytes(&plain, source, length);
    // The write moved the copy, so its position and remaining room are carried back; otherwise the
    // next run would land on top of this one.
    stream->position = plain.position;
    stream->remaining = plain.remaining;
    return done;
}

// The element type decides the generic form: a long is one 4-byte unit, while the one-byte text
// below is padded to four.
const Bytes kLongElementSdl = {1, 6, 1, blr_long, 0, 255};
const Bytes kCharElementSdl = {1, 6, 1, blr_text, 1, 0, 255};

TEST_F(DataMessagesTest, ASliceOfSeventyThousandBytesTravelsInThreeRuns) {
    // On a symmetric port the data goes as raw runs; a generic port would send it element by
    // element and give no such run lengths.
    port_->flags |= PORT_symmetric;
    Bytes data(70000);
    for (size_t i = 0; i < data.size(); ++i) {
        // The pattern's period of 251 does not divide the run size of 32768: the second run starts
        // at value 138, not 0, so a repeated or misplaced run would fail the comparison.
        data[i] = static_cast<uint8_t>(i % 251);
    }
    SliceData slice{data.data(), 70000, 70000, false};
    Bytes wire(4 + 70000);
    XdrStream s = stream(&wire, XDR_ENCODE);
    // A local copy of the table, so other memory streams keep the original put_bytes. It must
    // outlive the use of s, which points to it.
    XdrOperations recording = *s.operations;
    recording.put_bytes = recording_put_bytes;
    s.operations = &recording;
    // The list is global to the file, so it is emptied before the runs are counted.
    runs_written.clear();
    ASSERT_TRUE(xdr_slice(&s, &slice, kLongElementSdl.data(), static_cast<uint32_t>(kLongElementSdl.size())));
    // Two full runs of 32768 leave 70000 - 65536 = 4464. The 4-byte length is not among them,
    // which shows it is not written through put_bytes.
    EXPECT_EQ(runs_written, (std::vector<uint32_t>{32768, 32768, 4464}));
    EXPECT_EQ(XDR_position(&s), 70004u);
    EXPECT_EQ(Bytes(wire.begin(), wire.begin() + 4), (Bytes{0, 1, 0x11, 0x70}));

    // Decoded into storage of its own, grown as the runs arrive.
    SliceData back;
    XdrStream d = stream(&wire, XDR_DECODE);
    ASSERT_TRUE(xdr_slice(&d, &back, kLongElementSdl.data(), static_cast<uint32_t>(kLongElementSdl.size())));
    EXPECT_TRUE(back.owned);
    EXPECT_EQ(back.length, 70000u);
    EXPECT_EQ(Bytes(back.address, back.address + 70000), data);
    // The same call with the direction set to free gives back the storage the decode made; it
    // needs no SDL for that.
    d.direction = XDR_FREE;
    ASSERT_TRUE(xdr_slice(&d, &back, nullptr, 0));
    EXPECT_EQ(back.address, nullptr);
}

// Three one-byte elements each take a padded 4-byte unit, so 4 + 3 * 4 = 16 bytes, though the
// length unit still says 3.
TEST_F(DataMessagesTest, SliceElementsTravelOneByOneOnAGenericPort) {
    Bytes data = {'a', 'b', 'c'};
    SliceData slice{data.data(), 3, 3, false};
    Bytes wire(64);
    XdrStream s = stream(&wire, XDR_ENCODE);
    ASSERT_TRUE(xdr_slice(&s, &slice, kCharElementSdl.data(), static_cast<uint32_t>(kCharElementSdl.size())));
    wire.resize(XDR_position(&s));
    EXPECT_EQ(wire, (Bytes{0, 0, 0, 3, 'a', 0, 0, 0, 'b', 0, 0, 0, 'c', 0, 0, 0}));
    uint8_t mine[3] = {};
    // Supplies the storage: length 0, capacity 3, not owned. A decode that fits stays in this
    // buffer and leaves the slice not owned.
    SliceData back{mine, 0, 3, false};
    XdrStream d = stream(&wire, XDR_DECODE);
    ASSERT_TRUE(xdr_slice(&d, &back, kCharElementSdl.data(), static_cast<uint32_t>(kCharElementSdl.size())));
    EXPECT_EQ(Bytes(mine, mine + 3), data);
    EXPECT_FALSE(back.owned);

    // Encode sends nothing past what the slice holds.
    SliceData overlong{data.data(), 4, 3, false};
    XdrStream e = stream(&wire, XDR_ENCODE);
    EXPECT_FALSE(xdr_slice(&e, &overlong, kCharElementSdl.data(), static_cast<uint32_t>(kCharElementSdl.size())));
    // Position 0 means the refusal came before even the length was written.
    EXPECT_EQ(XDR_position(&e), 0u);
}

TEST_F(DataMessagesTest, SliceLengthsFromThePeerAreBounded) {
    struct Case {
        const char* what;
        // The four big-endian bytes that announce the slice's length.
        Bytes length_unit;
        uint32_t capacity;  // of the caller's buffer; 0: none
        uint32_t ceiling;
        Bytes sdl;
    };
    // The numeric lengths are multiples of 4, the size of a long, so none fails for a partial
    // element. 0xFFFFFFFC is -4 as a signed number, 0x1000 is 4096 against a ceiling of 1024, and
    // 8 is set against a buffer of 4. The last two have a small, acceptable length and fail by
    // their SDL.
    const Case cases[] = {
        {"negative", {0xFF, 0xFF, 0xFF, 0xFC}, 0, 0, kLongElementSdl},
        {"two gigabytes", {0x7F, 0xFF, 0xFF, 0xFC}, 0, 0, kLongElementSdl},
        {"above the ceiling", {0, 0, 0x10, 0}, 0, 1024, kLongElementSdl},
        {"above the caller's buffer", {0, 0, 0, 8}, 4, 0, kLongElementSdl},
        {"an SDL that does not parse", {0, 0, 0, 4}, 0, 0, Bytes{9}},
        {"an SDL without element type", {0, 0, 0, 4}, 0, 0, Bytes{1, 255}},
    };
    for (const Case& c : cases) {
        Bytes wire = c.length_unit;
        // Zeros behind the length give the small cases enough data, so they are refused for their
        // own reason and not because the stream ends.
        wire.resize(64);
        uint8_t mine[8] = {};
        SliceData slice;
        if (c.capacity != 0) {
            // The declared capacity of 4 is less than the 8 bytes really there, so the limit under
            // test is the declared one.
            slice = SliceData{mine, 0, c.capacity, false};
        }
        XdrStream d = stream(&wire, XDR_DECODE);
        d.allocation_limit = c.ceiling;
        EXPECT_FALSE(xdr_slice(&d, &slice, c.sdl.data(), static_cast<uint32_t>(c.sdl.size()))) << c.what;
        EXPECT_FALSE(slice.owned) << c.what;
        MSG_release_slice(&slice);
    }
    // A length the bytes behind it do not fill fails as they run out, and
    // the storage grown so far goes with the free pass.
    Bytes wire = {0, 0x10, 0, 0};
    // The length announces 0x100000 bytes, 1,048,576, with 4000 behind it. That passes as a length
    // and fails while the data is read.
    wire.resize(4 + 4000);
    port_->flags |= PORT_symmetric;
    SliceData slice;
    XdrStream d = stream(&wire, XDR_DECODE);
    EXPECT_FALSE(xdr_slice(&d, &slice, kLongElementSdl.data(), static_cast<uint32_t>(kLongElementSdl.size())));
    // Storage grows with the runs and not with the announced length: at most two runs' worth is
    // held here, not a megabyte.
    EXPECT_LE(slice.capacity, 2u * 32768);
    MSG_release_slice(&slice);
    EXPECT_EQ(slice.address, nullptr);
}

TEST_F(DataMessagesTest, ASliceLongerThanTheSubscriptsReachIsRefused) {
    // do2 v0 from 1 to 3: element v0 (of a long) -> 3 elements, 12 bytes.
    const Bytes sdl = {1, 6, 1, blr_long, 0, 34, 0, 9, 1, 9, 3, 36, 1, 8, 0, 1, 7, 0, 255};
    const int32_t parameters[1] = {0};
    Bytes fits = {0, 0, 0, 12};
    // Holds more than the 12 bytes of elements, so the amount of data does not decide the outcome.
    fits.resize(4 + 12 * 4);
    XdrStream d = stream(&fits, XDR_DECODE);
    SliceData slice;
    ASSERT_TRUE(xdr_slice(&d, &slice, sdl.data(), static_cast<uint32_t>(sdl.size()), parameters, 1));
    // Frees the decoded elements and empties the slice, so that the second decode starts with no
    // storage.
    MSG_release_slice(&slice);
    Bytes beyond = {0, 0, 0, 16};
    // 16 bytes would be four longs where the loop reaches three. The data for all four is present,
    // so the refusal is due to the subscripts.
    beyond.resize(4 + 16 * 4);
    XdrStream e = stream(&beyond, XDR_DECODE);
    EXPECT_FALSE(xdr_slice(&e, &slice, sdl.data(), static_cast<uint32_t>(sdl.size()), parameters, 1));
    MSG_release_slice(&slice);
}

}  // namespace
}  // namespace Kolvane
