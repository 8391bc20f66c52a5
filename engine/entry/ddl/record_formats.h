// record_formats.h: record formats and run-time field descriptions of a
// relation: the layout of stored records and its descriptor blob, array
// descriptions, the run-time items of RDB$RUNTIME built from a relation's
// catalogue rows, and the format task that writes them at commit.
#pragma once

// The stored record (FormatLayout):
//   - the null-flag area first: 4 bytes for each started group of 32 ids;
//   - then the columns in id order, each at the offset rounded up to its
//     alignment (CHAR and CSTRING none, VARCHAR 2, other types their length
//     when below 4, else 4); ids without a column and computed columns take
//     no space (offset 0); an array column holds its 8-byte array id;
//   - offsets are counted in 32 bits and the whole record may not pass
//     65535 bytes (335544351, 335544681 with the size, 335544626).
//
// The format descriptor blob (RDB$FORMATS.RDB$DESCRIPTOR): one 12-byte
// stored descriptor per id from 0 to the highest
// (engine/data/values/stored_descriptor.h), data type 0 for an unused id,
// in segments of at most 65,535 bytes (5,461 descriptors).
//
// The run-time description (RDB$RELATIONS.RDB$RUNTIME): items, each one
// blob segment of a code byte and its data (numbers little-endian).  Per
// column: 0 id (u16), 1 name, 4 computed BLR or 2 view context (u16) with 3
// base field, 5 missing value, 6 default, 7 validation, 21 the not-null
// condition, 8 security class, 10 dimensions (u16) with 11 the array
// description; after the columns 9 per active trigger.  A segment holds at
// most 65,535 bytes: a longer item is refused, never cut.
//
// Array descriptions (item 11): engine/storage/blobs/array_description.h,
// written with its codec; the element descriptor's address word is 0.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/data/values/stored_descriptor.h"
#include "engine/entry/context/deferred_work.h"
#include "engine/shared/objects/metadata_records.h"
#include "engine/storage/blobs/array_description.h"

namespace Kolvane {

// The highest format number; a relation there can change no more.
inline constexpr int32_t kFormatHighestNumber = 255;
// The longest stored record.
inline constexpr uint32_t kFormatLongestRecord = 65535;
// The longest blob segment, and so the longest run-time item.
inline constexpr size_t kRuntimeLongestSegment = 65535;

// The not-null condition of item 21.
inline constexpr uint8_t kNotNullCondition[] = {5, 59, 61, 24, 0, 0, 0, 76};

// One column as the format sees it.
struct FormatColumn {
    uint16_t id = 0;
    bool computed = false;  // takes no space
    bool array = false;     // stored as its 8-byte array id
    ValueDescriptor descriptor;
};

// A laid-out record format: its length and one descriptor per id (offset in
// the record; 0 for ids without a column and for computed columns).
struct FormatLayout {
    uint32_t length = 0;
    std::vector<StoredDescriptor> fields;
};

// Lays out columns (any order; ids may be sparse).  A record longer than
// 65535 bytes is refused naming relation.
FormatLayout FMT_lay_out_format(std::string_view relation, const std::vector<FormatColumn>& columns);

// The descriptor blob of a layout (field count x 12 bytes).
std::vector<uint8_t> FMT_descriptor_blob(const FormatLayout& layout);
// The same as blob segments of at most 65,535 bytes, each a whole number
// of descriptors (a blob reader joins them again).
std::vector<std::vector<uint8_t>> FMT_descriptor_segments(const FormatLayout& layout);

// Whether two formats are the same: record length, field count and every
// descriptor (data type, scale, length, sub-type, flags, offset).
bool same_record_format(const RecordFormat& a, const RecordFormat& b);
bool FMT_same_layout(const FormatLayout& layout, const RecordFormat& format);

// Refuses a change to a relation whose format number is already the highest
// (335544351, 335544626 with relation, 335544677).
void FMT_refuse_if_last_format(std::string_view relation, int32_t format_number);

// A row of RDB$FIELD_DIMENSIONS: the dimension (from 0) and its bounds.
struct DimensionBounds {
    int32_t dimension = 0;
    int32_t lower = 0;
    int32_t upper = 0;
};

// The description of an array of element with dimensions dimensions, its
// bounds from rows (rows outside 0 .. dimensions - 1 are passed over; a
// dimension without a row keeps 0:0).  Dimensions outside 1 to 16, an
// upper bound below its lower one, or element counts or a total length
// beyond 32 bits are refused: 335544351, 335544626 with relation, 335544381.
ArrayDescription build_array_description(std::string_view relation, const ValueDescriptor& element, int32_t dimensions,
                                         const std::vector<DimensionBounds>& rows);

// The items of a run-time description, each one future blob segment.
class RuntimeDescription {
public:
    explicit RuntimeDescription(std::string_view relation) : relation_(relation) {}

    // One item; data longer than a segment holds after the code byte is
    // refused (335544351, 335544626 with the relation, 335544381).
    void put_runtime_item(RuntimeItem code, const uint8_t* data, size_t length);
    void put_text(RuntimeItem code, std::string_view text);
    void put_number(RuntimeItem code, uint16_t value);
    // The whole contents of a blob as one item; nothing for none.
    void put_blob_item(RuntimeItem code, const std::optional<std::vector<uint8_t>>& contents);
    // Items 10 and 11 of an array column.
    void put_array_items(const ArrayDescription& description);

    const std::vector<std::vector<uint8_t>>& segments() const { return segments_; }

private:
    std::string relation_;
    std::vector<std::vector<uint8_t>> segments_;
};

// ---- a relation's description from its catalogue rows ----

// What the format task reads of the relation's RDB$RELATIONS row.
struct RelationFacts {
    std::string name;
    bool view = false;                // RDB$VIEW_BLR present
    bool external = false;            // RDB$EXTERNAL_FILE present
    int32_t dbkey_length = 8;         // RDB$DBKEY_LENGTH
    int32_t next_field_id = 0;        // RDB$FIELD_ID
    int32_t format = 0;               // RDB$FORMAT
    bool has_update_trigger = false;  // a view with a trigger of type 1
};

// One RDB$RELATION_FIELDS row with its domain's RDB$FIELDS row (storage
// order); nullopt is a null column.
struct ColumnRow {
    std::string name;
    std::optional<int32_t> field_id;
    std::optional<int32_t> position;
    std::optional<int32_t> update_flag;
    int32_t view_context = 0;
    std::string base_field;
    std::string security_class;
    bool null_flag = false;
    std::optional<std::vector<uint8_t>> default_value;
    std::optional<int32_t> collation;
    // the domain
    int32_t field_type = 0;
    int32_t scale = 0;
    int32_t length = 0;
    int32_t sub_type = 0;
    std::optional<int32_t> charset;
    std::optional<int32_t> domain_collation;
    std::optional<std::vector<uint8_t>> computed_blr;
    std::optional<std::vector<uint8_t>> missing_value;
    std::optional<std::vector<uint8_t>> domain_default;
    std::optional<std::vector<uint8_t>> validation_blr;
    bool domain_null_flag = false;
    int32_t dimensions = 0;
    std::vector<DimensionBounds> bounds;
    int32_t external_type = 0;
    int32_t external_scale = 0;
    int32_t external_length = 0;
};

// One RDB$TRIGGERS row of the relation.
struct TriggerRow {
    std::string name;
    int32_t sequence = 0;
    std::optional<int32_t> system_flag;
    bool inactive = false;
    bool constraint = false;  // belongs to a CHECK or FOREIGN KEY constraint
};

// What describing the rows gives.
struct RelationDescription {
    std::vector<std::vector<uint8_t>> runtime;  // the RDB$RUNTIME segments
    std::vector<FormatColumn> columns;          // the stored format's
    std::vector<FormatColumn> external;         // the external file's (when the relation has one)
    int32_t next_field_id = 0;
    std::vector<size_t> rows_changed;   // rows whose id, position or update flag must be written
    bool computed_flag_set = false;     // a computed column got its update flag now
    std::vector<std::string> triggers;  // the trigger items, in their order
};

// Describes the columns (ids and update flags are given to rows that have
// none) and the active triggers.  Unknown character sets or collations are
// refused: 335544351, 335544382 with the relation, then the text type.
RelationDescription FMT_describe_relation(const RelationFacts& relation, std::vector<ColumnRow>& rows,
                                          const std::vector<TriggerRow>& triggers);

// ---- the format task ----

// What the format task reads and writes of the catalogue; the ddl level's
// catalogue requests provide it (reading as the committing transaction
// sees the rows, writing under the system transaction).  Each routine
// throws on failure.
class FormatCatalogue {
public:
    virtual ~FormatCatalogue() = default;
    // The RDB$RELATIONS row of name -> false when there is none.
    virtual bool read_relation(EngineContext* context, TransactionRecord* transaction, std::string_view name,
                               RelationFacts* facts, uint16_t* relation_id) = 0;
    // Its RDB$RELATION_FIELDS rows with their domains, in storage order.
    virtual std::vector<ColumnRow> read_columns(EngineContext* context, TransactionRecord* transaction,
                                                std::string_view relation) = 0;
    // Its RDB$TRIGGERS rows.
    virtual std::vector<TriggerRow> read_triggers(EngineContext* context, TransactionRecord* transaction,
                                                  std::string_view relation) = 0;
    // Writes RDB$FIELD_POSITION, RDB$UPDATE_FLAG and RDB$FIELD_ID of the column.
    virtual void write_column(EngineContext* context, std::string_view relation, const ColumnRow& row) = 0;
    // Stores the RDB$FORMATS row (number, a new descriptor blob of these
    // segments); erases one.
    virtual void store_format(EngineContext* context, uint16_t relation_id, int32_t number,
                              const std::vector<std::vector<uint8_t>>& descriptor) = 0;
    virtual void erase_format(EngineContext* context, uint16_t relation_id, int32_t number) = 0;
    // Writes RDB$RUNTIME (a new blob of these segments), RDB$FORMAT and
    // RDB$FIELD_ID of the relation's row.
    virtual void write_relation(EngineContext* context, std::string_view relation,
                                const std::vector<std::vector<uint8_t>>& runtime, int32_t format,
                                int32_t next_field_id) = 0;
};

// Installs the catalogue the format task works through (null: none; the
// task then passes its items over).  Start-up installs it once.
void FMT_install_catalogue(FormatCatalogue* catalogue);

// Lays columns out as format number of relation and puts it in force:
// when number is not 0 and the relation's format number - 1 is the same,
// that one stays in force and *number becomes its number; otherwise the
// new format goes into the relation's format vector and is stored.
// -> the format in force.
RecordFormat* store_record_format(EngineContext* context, FormatCatalogue& catalogue, RelationBlock* relation,
                                  int32_t* number, const std::vector<FormatColumn>& columns);

// WORK_UPDATE_FORMAT (name: the relation): phases 1 and 2 ask for more,
// phase 3 rebuilds the run-time description and the record format, gives
// new columns their ids, and posts a re-scan of the relation.  A relation
// that is gone, or has no block, is passed over.
TaskAnswer task_update_format(EngineContext* context, DeferredWorkPhase phase, DeferredWork* item,
                              TransactionRecord* transaction);

}  // namespace Kolvane
