// ddl_requests.cpp: the DDL handlers' catalogue requests: BLR from the
// names, a slot of the DDL request cache per request, null-flagged stores.
#include "engine/entry/ddl/ddl_requests.h"

#include <atomic>

#include "engine/requests/compiler/request_instances.h"

namespace Kolvane {

namespace {

// Slots are given in the order requests are first made, process-wide.
uint16_t next_slot() {
    static std::atomic<uint16_t> given{0};
    // The atomic step gives two threads that build requests at the same moment different slots.
    const uint16_t slot = given.fetch_add(1);
    return slot < kDbbDdlRequestSlots ? slot : InternalQuery::kUncachedSlot;
}

}  // namespace

// The BLR is built before the slot is taken, so a spec whose BLR cannot be built uses up no slot.
DdlRequest::DdlRequest(const CatalogueQuerySpec& spec) : blr_(META_build_query_blr(spec)), slot_(next_slot()) {}

// Only a store request records a column count. A lookup keeps 0, so a DdlStore over one would mark
// no column null.
DdlRequest::DdlRequest(std::string_view relation, const std::vector<const char*>& columns)
    : blr_(META_build_store_blr(relation, columns)),
      slot_(next_slot()),
      columns_(static_cast<uint16_t>(columns.size())) {}

DdlQuery::DdlQuery(EngineContext* context, TransactionRecord* transaction, const DdlRequest& request)
    : InternalQuery(context, RequestCacheKind::ddl, request.slot(), request.blr(), transaction) {}

std::optional<int32_t> DYN_optional_number(const InternalQuery& query, uint16_t column) {
    if (query.null(column))
        return std::nullopt;
    return query.number(column);
}

CatalogueValue DYN_optional_value(const std::optional<int32_t>& number) {
    if (!number)
        return std::monostate{};
    return *number;
}

DdlStore::DdlStore(EngineContext* context, TransactionRecord* transaction, const DdlRequest& request)
    : query_(context, transaction, request), columns_(request.columns()) {
    // A column takes two message parameters, its value at 2 * column and its null flag at 2 *
    // column + 1: column 3 uses 6 and 7. With the flags at 1, a column that no setter reaches is
    // stored null.
    for (uint16_t column = 0; column < columns_; ++column)
        query_.set_number(static_cast<uint16_t>(2 * column + 1), 1);
}

void DdlStore::set_text(uint16_t column, std::string_view text) {
    query_.store_text(static_cast<uint16_t>(2 * column), text);
    query_.set_number(static_cast<uint16_t>(2 * column + 1), 0);
}

void DdlStore::set_number(uint16_t column, int32_t value) {
    query_.set_number(static_cast<uint16_t>(2 * column), value);
    query_.set_number(static_cast<uint16_t>(2 * column + 1), 0);
}

void DdlStore::set_optional(uint16_t column, const std::optional<int32_t>& value) {
    // A missing value writes nothing, so it does not undo a value set earlier.
    if (value)
        set_number(column, *value);
}

void DdlStore::set_optional(uint16_t column, const std::optional<std::string>& value) {
    if (value)
        set_text(column, *value);
}

void DdlStore::set_blob(uint16_t column, const BlobId& id) {
    // Returning before the flag is cleared is what leaves the column null.
    if (id.null())
        return;
    query_.set_blob(static_cast<uint16_t>(2 * column), id);
    query_.set_number(static_cast<uint16_t>(2 * column + 1), 0);
}

// Values must be set before this call, since the row is stored from the parameters as they then
// stand.
void DdlStore::run() { query_.next(); }

}  // namespace Kolvane
