// define_indices.h: the index verb (vtd__dyn_def_idx) and the reader of a
// key constraint's index (primary, foreign and unique keys): the checks of
// the key against the catalogue and the rows of the index.
#pragma once

// An index definition is its name (empty: generated), the relation (from
// the enclosing verb, else vtd__dyn_rel_name first), then clauses until
// vtd__dyn_end:
//   vtd__dyn_fld_name            a key column, in key order
//   vtd__dyn_description         text
//   vtd__dyn_idx_unique, _inactive, _type   numbers into the row
//   vtd__dyn_idx_foreign_key     the referenced table
//   vtd__dyn_idx_ref_column      a referenced column, in key order
//   vtd__dyn_foreign_key_update, _delete   one action byte; cascade, set
//                                null and set default are followed by the
//                                trigger verb that carries them
// The rows stored: RDB$INDEX_SEGMENTS (positions 0 to n - 1) and
// RDB$INDICES (RDB$SEGMENT_COUNT n, RDB$FOREIGN_KEY the partner); the index
// itself is built at commit.  The triggers of the actions are built by the
// engine from the key (referential_actions.h), on the referenced table; the
// trigger verb only names, sequences and describes them.
//
// Key length: a CHAR or VARCHAR column counts its declared length when
// neither it nor its domain names a collation, else the key length of its
// text type; any other column 8.  The first segment counts as it is, each
// further one rounded up to a multiple of 4 and times 5/4; a total that,
// rounded up to a multiple of 4, passes 255 is refused (message 118).

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/entry/ddl/ddl_executor.h"
#include "engine/storage/blobs/blob.h"

namespace Kolvane {

// Referential action bits an index definition collects.
inline constexpr uint8_t kActionUpdateCascade = 0x01;
inline constexpr uint8_t kActionUpdateNull = 0x02;
inline constexpr uint8_t kActionUpdateDefault = 0x04;
inline constexpr uint8_t kActionUpdateNone = 0x08;
inline constexpr uint8_t kActionDeleteCascade = 0x10;
inline constexpr uint8_t kActionDeleteNull = 0x20;
inline constexpr uint8_t kActionDeleteDefault = 0x40;
inline constexpr uint8_t kActionDeleteNone = 0x80;

// The longest index key, in bytes after rounding.
inline constexpr size_t kMaxIndexKeyLength = 255;

// What the index verb hands the constraint verb.
struct DefinedIndex {
    std::string name;
    std::string relation;
    std::string partner;             // the unique index a foreign key refers to; empty otherwise
    std::string partner_constraint;  // the primary or unique key that owns the partner
    uint8_t actions = 0;             // kAction* bits
};

// Handler of vtd__dyn_def_idx.
void DYN_create_index(const DdlVerbContext& verb, uint8_t code);

// Reads and stores one index definition for verb (vtd__dyn_def_idx, or the
// key verbs vtd__dyn_def_primary_key, _foreign_key, _unique inside a
// constraint named constraint_name), up to and including its end byte.
DefinedIndex DYN_define_index(const DdlVerbContext& verb, uint8_t code, std::string_view constraint_name);

// The index key length of segments with the given key lengths (see the top
// of the file), before the final rounding.
size_t DYN_index_key_length(std::span<const size_t> segment_lengths);

// ---- the catalogue of keys, read in the verb's transaction ----

// A column of a relation with what its domain says of it.
struct KeyColumn {
    int32_t type = 0;                         // RDB$FIELD_TYPE of the domain
    int32_t length = 0;                       // RDB$FIELD_LENGTH
    int32_t charset = 0;                      // RDB$CHARACTER_SET_ID (0 when missing)
    std::optional<int32_t> column_collation;  // the column's RDB$COLLATION_ID
    std::optional<int32_t> domain_collation;  // the domain's
    bool array = false;                       // RDB$DIMENSIONS present
    bool computed = false;                    // RDB$COMPUTED_BLR present
    bool not_null = false;                    // RDB$NULL_FLAG set on the column or its domain
    BlobId column_default{};                  // RDB$DEFAULT_VALUE of the column (null id: none)
    BlobId domain_default{};                  // and of its domain
};

// The column of relation, or nullopt when the relation has no such column
// (or its domain row is missing).  Errors of the lookup are thrown.
std::optional<KeyColumn> DYN_key_column(const DdlVerbContext& verb, std::string_view relation, std::string_view column);

// A PRIMARY KEY or UNIQUE constraint of a relation with its index.
struct UniqueKey {
    std::string constraint;
    std::string type;  // "PRIMARY KEY" or "UNIQUE"
    std::string index;
    bool unique = false;                // the index's RDB$UNIQUE_FLAG is 1
    std::vector<std::string> segments;  // in key order
};

// The relation's primary and unique keys, in index-name order.
std::vector<UniqueKey> DYN_unique_keys(const DdlVerbContext& verb, std::string_view relation);

// The key columns of index, in key order.
std::vector<std::string> DYN_index_segments(const DdlVerbContext& verb, std::string_view index);

}  // namespace Kolvane
