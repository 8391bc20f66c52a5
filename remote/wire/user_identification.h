// user_identification: the items of a connect request that say who the
// client is, written by a client and read by the server's accept.
//
//   item            tag  length  bytes
//   user name       1    n       the operating-system user (at most 255)
//   password        2    n       read and never kept
//   host name       4    n       the client's computer, lower-cased, at most 64
//   group id        5    4       network order
//   verification    6    0       the client asks for user verification
//
// Items are {tag byte, length byte, bytes}; other tags are skipped by their
// length.  A reader never goes past the block: an item whose length runs
// past it ends the walk there.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace Kolvane {

// What a server learns from the items.
struct UserIdentification {
    std::string user = "guest";  // the working name until a user item says otherwise
    bool named = false;          // a user item was there
    int32_t group_id = -1;       // -1 when unknown or when verification is asked
    bool verify = false;
    bool complete = true;  // false when an item ran past the block
};

// Reads the items of `length` bytes at `items`.  A group id item whose
// length is not 4 is left out, as is everything from an item that runs past
// the block.
UserIdentification WIRE_read_user_identification(const uint8_t* items, uint32_t length);

// The name the server keeps for the connection: the user, then ".%ld.%ld"
// with the group id and -1 ("SYSDBA.513.-1").
std::string WIRE_connection_user(const UserIdentification& identification);

// The items a pipe client sends: the user and the host as below, then the
// verification item when `verify` is set; no group (the server reads who
// the client is from the pipe).
std::vector<uint8_t> WIRE_make_pipe_identification(std::string_view user, std::string_view host, bool verify);

// The items a client sends, in its order: the user (cut to 255 bytes), the
// host lower-cased in A to Z and cut to 64 bytes, then the verification item
// when `verify` is set or the group id is -1, else the group id.
std::vector<uint8_t> WIRE_make_user_identification(std::string_view user, std::string_view host, int32_t group_id,
                                                   bool verify);

}  // namespace Kolvane
