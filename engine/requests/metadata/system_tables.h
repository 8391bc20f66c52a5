// system_tables.h: the compiled-in tables of the system catalogue: domains,
// system relations with their fields, system indices, system triggers and
// their messages, generators, type names, character sets and collations.
#pragma once

// The tables are fixed; nothing checks their content at run time.  Structure
// versions are written major x 16 + minor (0x80 is 8.0, 0xA0 10.0).

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "qvapi.h"

namespace Kolvane {

inline constexpr size_t kSystemDomainCount = 88;
inline constexpr size_t kSystemRelationCount = 32;
inline constexpr size_t kSystemIndexCount = 44;
inline constexpr size_t kSystemTriggerCount = 34;
inline constexpr size_t kSystemTriggerMessageCount = 34;
inline constexpr size_t kSystemGeneratorCount = 8;
inline constexpr size_t kSystemTypeCount = 184;
inline constexpr size_t kSystemCharsetCount = 44;
inline constexpr size_t kSystemNamedCollationCount = 66;
// Collations of the code pages beyond their sets' own: 117 in all.
inline constexpr size_t kSystemCodePageCollationCount = 51;
// Ids of the system relations are below this; user relations start at 128.
inline constexpr uint16_t kSystemRelationIds = 32;

// A domain (an RDB$FIELDS row): data type (DataType) and declared length
// (a VARCHAR's without its 2-byte count), the character set of a text or
// the sub-type of a blob, and the default value's BLR or none.
struct SystemDomain {
    uint8_t id;
    const char* name;
    uint8_t dtype;
    uint16_t length;
    int16_t charset_or_subtype;
    const uint8_t* default_blr;
    uint16_t default_length;
};

// A field of a system relation: name, domain id, update flag (1: users may
// change the column) and the lowest structure version that has it (0: all).
struct SystemField {
    const char* name;
    uint8_t domain;
    uint8_t update_flag;
    uint8_t minimum_version;
};

struct SystemRelation {
    const char* name;
    uint16_t id;
    uint8_t minimum_version;
    const SystemField* fields;
    size_t field_count;
};

// Key types of index segments.
inline constexpr uint8_t kSystemKeyNumeric = 0;
inline constexpr uint8_t kSystemKeyText = 4;

struct SystemIndexSegment {
    const char* field;
    uint8_t key_type;
};
// Index "RDB$INDEX_<number>".
struct SystemIndex {
    uint8_t number;
    const char* relation;
    bool unique;
    const SystemIndexSegment* segments;
    uint8_t segment_count;
};

// A system trigger: type 1 pre-store, 2 post-store, 3 pre-modify, 4
// post-modify, 5 pre-erase, 6 post-erase.
struct SystemTrigger {
    const char* name;
    const char* relation;
    uint8_t type;
    const uint8_t* blr;  // version 5 BLR (system_trigger_blr.h)
    uint16_t blr_length;
    uint16_t flags;
};

struct SystemTriggerMessage {
    const char* trigger;
    uint8_t number;
    const char* text;  // the status code's name
};

struct SystemType {
    const char* field;
    int16_t value;
    const char* name;
};

struct SystemCharset {
    const char* name;
    uint8_t id;
    uint8_t bytes_per_character;
};

struct SystemCollation {
    const char* name;
    uint8_t collation_id;
    uint8_t charset_id;
};

std::span<const SystemDomain> SYSMETA_domains();
std::span<const SystemRelation> SYSMETA_relations();
std::span<const SystemIndex> SYSMETA_indices();
std::span<const SystemTrigger> SYSMETA_triggers();
std::span<const SystemTriggerMessage> SYSMETA_trigger_messages();
std::span<const char* const> SYSMETA_generators();
std::span<const SystemType> SYSMETA_types();
std::span<const SystemCharset> SYSMETA_charsets();
std::span<const SystemCollation> SYSMETA_collations();
std::span<const SystemCollation> SYSMETA_code_page_collations();

// Lookups for requests built from the tables: the system relation of a
// name, the position of a field in it, the domain of a field.  A name the
// tables lack is bugcheck 229.
const SystemRelation& SYSMETA_relation(std::string_view name);
uint16_t SYSMETA_field_id(const SystemRelation& relation, std::string_view name);
const SystemDomain& SYSMETA_field_domain(const SystemRelation& relation, uint16_t field);

}  // namespace Kolvane
