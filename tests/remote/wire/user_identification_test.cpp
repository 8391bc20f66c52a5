// Tests of the user items of a connect request: what a server reads from
// them, the name it keeps, and items that run past the block.
#include "remote/wire/user_identification.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace Kolvane {
namespace {

using Bytes = std::vector<uint8_t>;

// Each item is a tag, a length and that many bytes, and the result is checked as one string of
// name, group id and a last part. The group id is read high byte first, so 0, 0, 2, 1 is 513, and
// it is -1 when absent or of a wrong size. Without a user item the name is "guest".
TEST(UserIdentificationTest, WhatTheServerReads) {
    struct Case {
        const char* name;
        Bytes items;
        const char* user;
        // False only when an item runs past the block. What was read before it is kept, as "abc"
        // is, and a skipped group id does not clear it.
        bool complete;
    };
    const Case cases[] = {
        {"user, host and group",
         {1, 6, 'S', 'Y', 'S', 'D', 'B', 'A', 4, 5, 'h', 'o', 's', 't', 'a', 5, 4, 0x00, 0x00, 0x02, 0x01},
         "SYSDBA.513.-1",
         true},
        {"verification asked", {1, 3, 'b', 'o', 'b', 5, 4, 0, 0, 2, 1, 6, 0}, "bob.-1.-1", true},
        {"no user item", {4, 2, 'p', 'c', 2, 3, 'p', 'w', 'd'}, "guest.-1.-1", true},
        {"a group id of 5 bytes is left out", {1, 1, 'x', 5, 5, 0, 0, 0, 2, 1}, "x.-1.-1", true},
        {"an item past the block", {1, 3, 'a', 'b', 'c', 4, 200, 'h'}, "abc.-1.-1", false},
        {"a tag without its length", {1, 1, 'a', 9}, "a.-1.-1", false},
        {"an empty block", {}, "guest.-1.-1", true},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.name);
        const Bytes exact = item.items;  // no slack after the block to read into
        const UserIdentification found =
            WIRE_read_user_identification(exact.data(), static_cast<uint32_t>(exact.size()));
        EXPECT_EQ(WIRE_connection_user(found), item.user);
        EXPECT_EQ(found.complete, item.complete);
    }
}

TEST(UserIdentificationTest, TheClientsItemsReadBack) {
    // The host name is put in lower case while the user name keeps its case.
    const Bytes items = WIRE_make_user_identification("SYSDBA", "WorkStation-7", 513, false);
    EXPECT_EQ(items, (Bytes{1,   6,   'S', 'Y', 'S', 'D', 'B', 'A', 4, 13, 'w', 'o', 'r', 'k', 's',
                            't', 'a', 't', 'i', 'o', 'n', '-', '7', 5, 4,  0,   0,   2,   1}));
    EXPECT_EQ(WIRE_connection_user(WIRE_read_user_identification(items.data(), static_cast<uint32_t>(items.size()))),
              "SYSDBA.513.-1");
    // A group id of -1 means unknown. The block then ends with the empty item 6, the request for
    // verification, although the last argument is false.
    const Bytes unknown = WIRE_make_user_identification("bob", "pc", -1, false);
    EXPECT_EQ(Bytes(unknown.end() - 2, unknown.end()), (Bytes{6, 0}));
    const Bytes verify = WIRE_make_user_identification("bob", "pc", 20, true);
    EXPECT_EQ(Bytes(verify.end() - 2, verify.end()), (Bytes{6, 0}));
    // The item for "u" takes three bytes, so the host's tag is at index 3, its length at 4 and its
    // text at 5. A name of 100 characters is cut to 64.
    const Bytes long_host = WIRE_make_user_identification("u", std::string(100, 'H'), 1, false);
    EXPECT_EQ(long_host[3], 4);
    EXPECT_EQ(long_host[4], 64);
    EXPECT_EQ(long_host[5], 'h');
    // A pipe client names no group, and asks for verification only when told.
    EXPECT_EQ(WIRE_make_pipe_identification("bob", "PC", false), (Bytes{1, 3, 'b', 'o', 'b', 4, 2, 'p', 'c'}));
    EXPECT_EQ(WIRE_make_pipe_identification("bob", "PC", true), (Bytes{1, 3, 'b', 'o', 'b', 4, 2, 'p', 'c', 6, 0}));
    const Bytes piped = WIRE_make_pipe_identification("bob", "pc", false);
    const UserIdentification read = WIRE_read_user_identification(piped.data(), static_cast<uint32_t>(piped.size()));
    EXPECT_TRUE(read.named);
    // Skips the five bytes of the user item, which leaves exactly the four of the host item.
    EXPECT_FALSE(WIRE_read_user_identification(piped.data() + 5, 4).named);  // the host alone
}

}  // namespace
}  // namespace Kolvane
