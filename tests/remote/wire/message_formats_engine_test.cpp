// The message layouts the wire reads from a BLR against the engine's own:
// a request compiled through the public API takes a message of exactly the
// length laid out here, for every field type, and refuses one byte more or
// less.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "remote/wire/message_formats.h"
#include "tests/dispatch/api/objects_fixture.h"
#include "tests/support/status_codes.h"

namespace Kolvane {
namespace {

using test::Bytes;

class MessageFormatsEngineTest : public test::ObjectsTest {};

TEST_F(MessageFormatsEngineTest, TheEngineTakesTheLengthLaidOutForEveryType) {
    // Each type after a CHAR(1), so that the alignment counts too.
    const Bytes types[] = {
        {blr_short, 0},      {blr_long, 0},
        {blr_quad, 0},       {blr_float},
        {blr_d_float},       {blr_double},
        {blr_sql_date},      {blr_sql_time},
        {blr_text, 5, 0},    {blr_text2, 3, 0, 5, 0},
        {blr_int64, 0},      {blr_timestamp},
        {blr_varying, 7, 0}, {blr_varying2, 4, 0, 7, 0},
        {blr_cstring, 6, 0}, {blr_cstring2, 2, 1, 6, 0},
    };
    for (const Bytes& type : types) {
        Bytes blr = {blr_version5, blr_begin, blr_message, 0, 3, 0, blr_text, 1, 0};
        blr.insert(blr.end(), type.begin(), type.end());
        blr.insert(blr.end(), {blr_short, 0, blr_receive, 0, blr_begin, blr_end, blr_end, blr_eoc});

        RemoteMessage* messages = nullptr;
        ASSERT_EQ(PARSE_messages(blr.data(), static_cast<uint32_t>(blr.size()), &messages), MessageParse::parsed);
        ASSERT_NE(messages, nullptr);
        const uint16_t length = messages->parsed_format->message_length;
        REMOTE_release_messages(messages);

        qel_req_handle request = compile(blr);
        ASSERT_NE(request, 0u) << "type " << int(type[0]);
        qel_tr_handle& transaction = start();
        const std::vector<char> message(length + 1, 0);
        for (const int wrong : {length - 1, length + 1}) {
            EXPECT_NE(qel_start_and_send(status(), &request, &transaction, 0, static_cast<uint16_t>(wrong),
                                         message.data(), 0),
                      0)
                << "type " << int(type[0]) << ", length " << wrong;
            EXPECT_EQ(test::status_codes(status()).front(), qel_port_len) << status_text();
        }
        EXPECT_EQ(qel_start_and_send(status(), &request, &transaction, 0, length, message.data(), 0), 0)
            << "type " << int(type[0]) << ": " << status_text();
        ASSERT_EQ(qel_release_request(status(), &request), 0) << status_text();
        ASSERT_EQ(qel_commit_transaction(status(), &transaction), 0) << status_text();
    }
}

}  // namespace
}  // namespace Kolvane
