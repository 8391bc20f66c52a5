// blob_columns.h: the blob columns of catalogue rows as bytes, for the
// tests of the define verbs (the fixture's select reads texts only).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/requests/catalogue/internal_requests.h"

namespace Kolvane::test {

// One blob column: its bytes, or nullopt when the column is null.
using BlobColumn = std::optional<std::vector<uint8_t>>;

inline BlobColumn blob_bytes(std::string_view text) { return std::vector<uint8_t>(text.begin(), text.end()); }

// The blob columns of the committed rows of relation whose key_field
// equals key, row by row, through a request compiled for this one read.
inline std::vector<std::vector<BlobColumn>> blob_columns(EngineContext* context, const char* relation,
                                                         const char* key_field, std::string_view key,
                                                         const std::vector<const char*>& fields) {
    CatalogueQuerySpec spec{{relation}, {{0, key_field}}, {}, {}};
    for (const char* field : fields)
        spec.columns.push_back({0, field});
    const std::vector<uint8_t> blr = META_build_query_blr(spec);
    std::vector<std::vector<BlobColumn>> rows;
    InternalQuery query(context, RequestCacheKind::ddl, InternalQuery::kUncachedSlot, blr, nullptr);
    query.set_text(0, key);
    while (query.next()) {
        std::vector<BlobColumn>& row = rows.emplace_back();
        for (uint16_t i = 0; i < fields.size(); ++i)
            row.push_back(query.null(i) ? BlobColumn{} : BlobColumn{META_read_blob(context, query.blob(i))});
    }
    return rows;
}

}  // namespace Kolvane::test
