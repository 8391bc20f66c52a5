// transaction_description.h: the description of a transaction over several
// databases, with which every one of its sub-transactions is prepared; the
// databases keep it with the limbo transaction so that recovery can find the
// other participants.  Written by the dispatcher, read by recovery and the
// blob filter that prints it.
#pragma once

// Layout (the message's length says where it ends; there is no end marker):
//
// | offset | size | field                                   |
// |--------|------|-----------------------------------------|
// | 0      | 1    | version, kDescriptionVersion (1)         |
// | 1      | ...  | items to the end of the message          |
//
// An item is {code, 1 byte; length n, 1 byte; n bytes of value}:
//   1 host site       the computer that ran the dispatcher; once, first
//   2 database path   the expanded file name of one sub-transaction's database
//   3 transaction id  the sub-transaction's id exactly as its implementation
//                     reports it (the engine: 4 bytes, little-endian)
//   4 remote site     read; the writer never produces it
// After the host site each sub-transaction has one item 2 and one item 3,
// in the order of the transaction's chain.
//
// A value is at most 255 bytes: a longer one is refused, never cut, since a
// cut path would name another file.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace Kolvane {

inline constexpr uint8_t kDescriptionVersion = 1;
inline constexpr size_t kDescriptionValueLimit = 255;

enum class DescriptionItem : uint8_t {
    host_site = 1,
    database_path = 2,
    transaction_id = 3,
    remote_site = 4,
};

// ---- writing ----

enum class DescriptionWrite { written, too_long };

// Starts a description in message (cleared): the version byte.
void TDESC_begin(std::vector<uint8_t>& message);

// Appends one item; a value over kDescriptionValueLimit bytes is refused
// and message is left as it was.
DescriptionWrite TDESC_add_item(std::vector<uint8_t>& message, DescriptionItem item, std::span<const uint8_t> value);
DescriptionWrite TDESC_add_item(std::vector<uint8_t>& message, DescriptionItem item, std::string_view value);

// ---- reading ----

// One item as the message holds it; code is the raw byte (a reader meets
// codes it does not know, and a printer shows them as such).
struct DescriptionEntry {
    uint8_t code = 0;
    std::span<const uint8_t> value;
};

enum class DescriptionStep {
    item,         // *entry holds the next item
    end,          // the message ended on an item boundary
    bad_version,  // empty, or a version byte other than 1
    truncated,    // an item's header or value runs past the end
};

// Walks the items of a message without reading past its end.  The message
// must outlive the reader and the entries it hands out.
class DescriptionReader {
public:
    explicit DescriptionReader(std::span<const uint8_t> message) : message_(message) {}
    DescriptionStep next(DescriptionEntry* entry);

private:
    std::span<const uint8_t> message_;
    size_t at_ = 0;
};

// ---- the participants ----

struct DescriptionMember {
    std::string database;                 // item 2
    std::vector<uint8_t> transaction_id;  // item 3 (empty when missing)
    std::string remote_site;              // item 4, when given
};

struct TransactionDescription {
    std::string host_site;
    std::vector<DescriptionMember> members;
};

enum class DescriptionParse {
    ok,
    bad_version,
    truncated,
    unknown_item,  // a code other than 1..4
    out_of_place,  // an id or remote site before any database path
};

// Reads the participants of a message into *description (cleared first).
DescriptionParse TDESC_parse(std::span<const uint8_t> message, TransactionDescription* description);

// The transaction id of a member as a number (the engine's 1 to 4 bytes,
// little-endian); false when the id is empty or longer than 4 bytes.
bool TDESC_id_number(const DescriptionMember& member, uint32_t* number);

}  // namespace Kolvane
