// ddl_requests.h: the catalogue requests of the DDL handlers: lookups, row
// changes and stores described by relation and field names, each compiled
// once per open database into a slot of its DDL request cache.
#pragma once

// Using them (the request object is a function-local static, so its BLR is
// built once per process and its slot given at first use):
//
//   static const DdlRequest owner_of({{"RDB$RELATIONS"}, {{0, "RDB$RELATION_NAME"}}, {},
//                                     {{0, "RDB$OWNER_NAME"}}});
//   DdlQuery query(verb.context, verb.transaction, owner_of);
//   query.set_text(0, name);
//   while (query.next()) ... query.text(0) ...
//
//   static const DdlRequest store_role("RDB$ROLES", {"RDB$ROLE_NAME", "RDB$OWNER_NAME"});
//   DdlStore store(verb.context, verb.transaction, store_role);
//   store.set_text(0, role);
//   store.set_text(1, owner);
//   store.run();
//
// The message layouts are InternalQuery's (internal_requests.h).  A row
// change answers each row with META_answer_row (keep, erase) or
// META_answer_row_values (modify).  Slots run out after the cache's 130;
// later requests are compiled for each use.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/requests/catalogue/internal_requests.h"

namespace Kolvane {

class DdlRequest {
public:
    // A lookup or row change.
    explicit DdlRequest(const CatalogueQuerySpec& spec);
    // A store of columns (field names) into relation.
    DdlRequest(std::string_view relation, const std::vector<const char*>& columns);

    std::span<const uint8_t> blr() const { return {blr_.data(), blr_.size()}; }
    uint16_t slot() const { return slot_; }
    uint16_t columns() const { return columns_; }

private:
    std::vector<uint8_t> blr_;
    uint16_t slot_;
    uint16_t columns_ = 0;
};

// One run of a lookup or row change (transaction: null for the system
// transaction).
class DdlQuery : public InternalQuery {
public:
    DdlQuery(EngineContext* context, TransactionRecord* transaction, const DdlRequest& request);
};

// A number column of a row read, missing when null.
std::optional<int32_t> DYN_optional_number(const InternalQuery& query, uint16_t column);
// A number that may be missing as a row change sets it (missing: null).
CatalogueValue DYN_optional_value(const std::optional<int32_t>& number);

// One stored row.  Every column starts null; set_ gives it a value.  A text
// longer than its column is refused (string truncation), never cut.
class DdlStore {
public:
    DdlStore(EngineContext* context, TransactionRecord* transaction, const DdlRequest& request);

    void set_text(uint16_t column, std::string_view text);
    void set_number(uint16_t column, int32_t value);
    // A blob id (null id: the column stays null), as DYN_store_blr_blob gives it.
    void set_blob(uint16_t column, const BlobId& id);
    // set_number or set_text of a value that may be missing (missing: the
    // column stays null).
    void set_optional(uint16_t column, const std::optional<int32_t>& value);
    void set_optional(uint16_t column, const std::optional<std::string>& value);
    // Stores the row.
    void run();

private:
    DdlQuery query_;
    uint16_t columns_;
};

}  // namespace Kolvane
