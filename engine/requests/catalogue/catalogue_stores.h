// catalogue_stores.h: requests that write rows of a system relation for the
// catalogue's own creation: a store of chosen columns compiled for one use
// and run once per row, and a one-column change of the rows a key selects.
#pragma once

// Both name relations and fields by id (version 4 BLR), from the
// compiled-in tables, so that they work before any catalogue row exists:
//
//   CatalogueStore: message 0 holds, per column, the value and a 16-bit
//   null flag (1: null); names as CSTRING of the domain's length + 1 in its
//   character set, numbers as 32-bit integers, blob ids as 8-byte quads.
//     receive 0; store relation: column := value (null when flagged)
//   Each store() starts the request in the given transaction and sends
//   message 0; the values are reset to null for the next row.  The request
//   is freed when the object goes (after its last row, or on an error).
//
//   catalogue_set_text: message 0 holds the key and the new text;
//     receive 0; for relation with key_field = key: modify, field := text
//
// A text longer than its column is refused with the conversion's error
// (string truncation), never cut.

#include <cstdint>
#include <string_view>
#include <vector>

#include "engine/requests/compiler/compiled_request.h"
#include "engine/storage/blobs/blob.h"

namespace Kolvane {

class CatalogueStore {
public:
    // Compiles the store of columns (field names) into relation (a system
    // relation's name); an unknown name is a bugcheck, since the tables are
    // fixed.  transaction: where every row goes.
    CatalogueStore(EngineContext* context, TransactionRecord* transaction, std::string_view relation,
                   const std::vector<std::string_view>& columns);
    ~CatalogueStore();
    CatalogueStore(const CatalogueStore&) = delete;
    CatalogueStore& operator=(const CatalogueStore&) = delete;

    // Values of the next row by column position; unset columns are null.
    void set_text(uint16_t column, std::string_view text);
    void set_number(uint16_t column, int32_t value);
    // A new blob holding bytes as one segment, stored in the relation.
    void set_blob(uint16_t column, const uint8_t* bytes, uint16_t length);
    // A new blob of the segments, in their order.
    void set_blob(uint16_t column, const std::vector<std::vector<uint8_t>>& segments);

    // Stores the row.
    void store();

    // The system relation written.
    RelationBlock* relation() const { return relation_; }

private:
    ValueDescriptor value_field(uint16_t column);
    void set_null(uint16_t column, bool null);
    void reset();

    EngineContext* context_;
    TransactionRecord* transaction_;
    RelationBlock* relation_ = nullptr;
    KEX_REQ* request_ = nullptr;
    const RecordFormat* message_ = nullptr;
    std::vector<uint8_t> buffer_;
};

// Sets field of every row of relation whose key_field equals key to text
// (both text columns), in transaction, through a request compiled for this
// one use.
void catalogue_set_text(EngineContext* context, TransactionRecord* transaction, std::string_view relation,
                        std::string_view key_field, std::string_view key, std::string_view field,
                        std::string_view text);

}  // namespace Kolvane
