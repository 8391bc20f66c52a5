// record_formats.cpp: the layout of record formats and their descriptor
// blobs, array descriptions, the run-time items of a relation's columns and
// triggers, and the format task.
#include "engine/entry/ddl/record_formats.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "engine/data/intl/charset_cache.h"
#include "engine/data/values/data_types.h"
#include "engine/data/values/value_descriptor.h"
#include "engine/requests/catalogue/catalogue_dependencies.h"
#include "engine/requests/catalogue/catalogue_reader.h"
#include "engine/requests/compiler/trigger_lists.h"
#include "engine/requests/metadata/metadata_cache.h"
#include "engine/shared/base/engine_errors.h"

namespace Kolvane {

namespace {

// Error arguments carry only a pointer, and the text passed in may be a view into a caller's
// string, so it is saved before its address goes into the status list.
const char* saved(std::string_view text) { return ERRS_save_string(text.data(), text.size()); }

// The copy has one byte more than the name for the terminator, while *length counts the name
// alone. It lives in the database's permanent pool, so a relation's block can point to it after
// the commit's own strings are gone.
const char* pooled_name(EngineContext* context, std::string_view name, uint16_t* length) {
    auto* copy = static_cast<char*>(context->database->permanent_pool->allocate(name.size() + 1, 0));
    std::memcpy(copy, name.data(), name.size());
    copy[name.size()] = '\0';
    *length = static_cast<uint16_t>(name.size());
    return copy;
}

// The common refusal for a value that does not fit its field: a column id, an array's bounds or
// size, or a run-time item. It does not return, so callers go on after the test as if the value
// were in range.
[[noreturn]] void refuse_limit(std::string_view relation) {
    ERRS_post_error(qel_no_meta_update, {STATUS_ARG_CODE, qel_table_name, STATUS_ARG_STRING,
                                         STATUS_word(saved(relation)), STATUS_ARG_CODE, qel_imp_exc});
}

// The result is never 0, because the layout divides by it: a length of 0 gives 1. A 2-byte type
// gives 2, and an 8-byte type or an array id gives 4.
uint32_t alignment_of(const ValueDescriptor& descriptor) {
    switch (descriptor.dtype) {
    case DT_CHAR:
    case DT_CSTRING:
        return 1;
    case DT_VARCHAR:
        return 2;
    default:
        return descriptor.length < 4 ? std::max<uint32_t>(descriptor.length, 1) : 4;
    }
}

// In a format the address member holds the column's offset in the record, not a memory address.
// Two formats with equal types therefore still differ when a column has moved.
bool same_descriptor(const ValueDescriptor& a, const ValueDescriptor& b) {
    return a.dtype == b.dtype && a.scale == b.scale && a.length == b.length && a.sub_type == b.sub_type &&
           a.flags == b.flags && a.address == b.address;
}

// The three groups of trigger items: system triggers, plain user triggers,
// then the triggers of constraints and checks; 0 for none.
int trigger_group(const TriggerRow& trigger) {
    // A null flag counts as 0, so such a trigger is a user's and its constraint mark decides
    // between groups 2 and 3.
    const int32_t flag = trigger.system_flag.value_or(0);
    if (flag == 1)
        return 1;
    if (flag == 0)
        return trigger.constraint ? 3 : 2;
    // Flags 3 to 5 join the constraint triggers whatever the constraint mark says. Any other value
    // gives 0, which makes ordered_triggers leave the trigger out.
    return flag >= 3 && flag <= 5 ? 3 : 0;
}

// The column's descriptor from its domain, with the text type checked.
ValueDescriptor column_descriptor(std::string_view relation, const ColumnRow& row) {
    ValueDescriptor descriptor;
    // The column's own collation wins over its domain's, and 0 stands in when neither is set.
    const int collation = row.collation.value_or(row.domain_collation.value_or(0));
    // The length is clamped before it is narrowed to 16 bits: 70000 becomes 65535, where a bare
    // cast would wrap it to 4464.
    CONV_desc_from_type(&descriptor, static_cast<FieldTypeCode>(row.field_type), row.scale,
                        static_cast<uint16_t>(std::clamp(row.length, 0, 65535)), row.sub_type, row.charset.value_or(0),
                        collation);
    // -1 means there is no text type to check. Text columns keep theirs in the sub-type, blobs of
    // sub-type 1 in the scale. The unsigned casts keep a real text type from turning negative and
    // so slipping past the test below.
    int32_t text_type = -1;
    if (CONV_is_text_type(descriptor.dtype) || descriptor.dtype == DT_NULL)
        text_type = static_cast<uint16_t>(descriptor.sub_type);
    else if (descriptor.dtype == DT_BLOB && descriptor.sub_type == 1)
        text_type = static_cast<uint8_t>(descriptor.scale);
    if (text_type >= 0 && !CSET_text_type_exists(static_cast<uint16_t>(text_type)))
        ERRS_post_error(qel_no_meta_update,
                        {STATUS_ARG_CODE, qel_random, STATUS_ARG_STRING, STATUS_word(saved(relation)), STATUS_ARG_CODE,
                         qel_text_subtype, STATUS_ARG_NUMBER, text_type});
    return descriptor;
}

// Gives the row its column id and update flag when it has none.  -> whether
// the row must be written back.
bool assign_id_and_flag(const RelationFacts& relation, ColumnRow& row, int32_t* next_id, bool* computed_flag_set) {
    bool changed = false;
    // With the counter at 5, a row without an id takes 5 and moves it to 6; a row that already has
    // id 9 then moves it to 10, so the next new column gets 10. A new column of an external
    // relation takes its position instead, if it has one.
    if (!row.field_id) {
        row.field_id = relation.external && row.position ? *row.position : *next_id;
        ++*next_id;
        changed = true;
    } else if (*row.field_id >= *next_id) {
        *next_id = *row.field_id + 1;
    }
    // Only a null flag is filled in; a stored one is kept. The view test comes last and overrides
    // the computed one, so in a view with a longer key only the update trigger decides.
    if (!row.update_flag) {
        row.update_flag = 1;
        if (row.computed_blr) {
            row.update_flag = 0;
            *computed_flag_set = true;
        }
        // A view over more than one relation is updatable only through
        // its triggers.
        if (relation.view && relation.dbkey_length > 8)
            row.update_flag = relation.has_update_trigger ? 1 : 0;
        changed = true;
    }
    return changed;
}

// The items hold no column id of their own; only their order ties them to a column. The id must
// therefore come first, and the row must already have one, since it is read here without a test.
void put_column_items(RuntimeDescription& runtime, const RelationFacts& relation, const ColumnRow& row) {
    runtime.put_number(RuntimeItem::field_id, static_cast<uint16_t>(*row.field_id));
    runtime.put_text(RuntimeItem::field_name, row.name);
    // In a view, a computed column with a context other than 0 is described by its context and
    // base field, not by its expression.
    if (row.computed_blr && row.view_context == 0) {
        runtime.put_blob_item(RuntimeItem::computed, row.computed_blr);
    } else if (relation.view) {
        runtime.put_number(RuntimeItem::view_context, static_cast<uint16_t>(row.view_context));
        runtime.put_text(RuntimeItem::base_field, row.base_field);
    }
    runtime.put_blob_item(RuntimeItem::missing_value, row.missing_value);
    // The column's default hides the domain's. A default that is present but empty still counts as
    // present, so the domain's is not used then either.
    runtime.put_blob_item(RuntimeItem::default_value, row.default_value ? row.default_value : row.domain_default);
    runtime.put_blob_item(RuntimeItem::validation, row.validation_blr);
    // One item is written even when both the column and its domain forbid null.
    if (row.null_flag || row.domain_null_flag)
        runtime.put_runtime_item(RuntimeItem::not_null, kNotNullCondition, sizeof kNotNullCondition);
    if (!row.security_class.empty())
        runtime.put_text(RuntimeItem::security_class, row.security_class);
}

// Trigger items in their three groups, each by sequence.
std::vector<std::string> ordered_triggers(const std::vector<TriggerRow>& triggers) {
    // The sort works on pointers into the caller's rows, and only the names are copied out, so the
    // result does not depend on those rows afterwards.
    std::vector<const TriggerRow*> active;
    for (const TriggerRow& trigger : triggers)
        if (!trigger.inactive && trigger_group(trigger))
            active.push_back(&trigger);
    // The group is compared before the sequence, so a system trigger of sequence 5 precedes a user
    // trigger of sequence 0. The sort is stable: triggers of equal group and sequence keep the
    // order in which their rows were read.
    std::stable_sort(active.begin(), active.end(), [](const TriggerRow* a, const TriggerRow* b) {
        const int ga = trigger_group(*a);
        const int gb = trigger_group(*b);
        return ga != gb ? ga < gb : a->sequence < b->sequence;
    });
    std::vector<std::string> names;
    for (const TriggerRow* trigger : active)
        names.push_back(trigger->name);
    return names;
}

// Not owned here. The format task loads it once per call and works with that pointer to the end;
// while it is null the task does nothing.
std::atomic<FormatCatalogue*> g_catalogue{nullptr};

// The relation's block as the cache holds it (null: none, or dropped).  Its
// row may be the committing transaction's own, so the cache is not asked
// to confirm it from the committed catalogue.
RelationBlock* relation_block(EngineContext* context, uint16_t id) {
    // A missing vector, an id past its count, an empty slot and a dropped relation all come out as
    // null, so the caller needs one test.
    const RelationVector* vector = context->database->relations;
    RelationBlock* relation = vector && id < vector->count ? vector->relations[id] : nullptr;
    return relation && !(relation->flags & REL_deleted) ? relation : nullptr;
}

// A format of the relation's pool from a layout.
RecordFormat* make_format(EngineContext* context, const FormatLayout& layout, uint16_t number) {
    const size_t count = layout.fields.size();
    // Header and descriptors share one allocation, the descriptors right behind the header, so
    // fields must not be freed on its own. Room for one descriptor is kept even when there are no
    // columns.
    const size_t size = sizeof(RecordFormat) + std::max<size_t>(count, 1) * sizeof(ValueDescriptor);
    void* memory = context->database->permanent_pool->allocate(size, META_record_format_type);
    std::memset(memory, 0, size);
    auto* format = new (memory) RecordFormat();
    // Neither narrowing loses anything: FMT_lay_out_format has refused records over 65535 bytes
    // and ids from 65535 up, so the count is at most 65535.
    format->length = static_cast<uint16_t>(layout.length);
    format->count = static_cast<uint16_t>(count);
    format->version = number;
    format->fields = reinterpret_cast<ValueDescriptor*>(static_cast<uint8_t*>(memory) + sizeof(RecordFormat));
    // With a null base the address becomes the plain offset in the record. FMT_same_layout decodes
    // in the same way, which is what makes its comparison with this format valid.
    for (size_t i = 0; i < count; ++i)
        new (&format->fields[i]) ValueDescriptor(CONV_descriptor_from_stored(layout.fields[i], nullptr));
    return format;
}

// Puts format at its number in the relation's format vector.
void place_format(EngineContext* context, RelationBlock* relation, RecordFormat* format) {
    const uint16_t number = format->version;
    // The vector is indexed by format number and may have gaps. With 3 slots and format 5 a vector
    // of 6 is made: 0 to 2 are copied, 3 and 4 stay null and 5 is set below.
    if (number >= relation->format_count) {
        const uint16_t slots = static_cast<uint16_t>(number + 1);
        auto** vector =
            static_cast<RecordFormat**>(context->database->permanent_pool->allocate(slots * sizeof(RecordFormat*), 0));
        std::memset(vector, 0, slots * sizeof(RecordFormat*));
        if (relation->format_count)
            std::memcpy(vector, relation->formats, relation->format_count * sizeof(RecordFormat*));
        // The pointer is changed only after the new vector is filled, and the count after the
        // pointer, so the count never covers slots the vector lacks.
        relation->formats = vector;
        relation->format_count = slots;
    }
    relation->formats[number] = format;
}

// A view's triggers are bound into fresh lists at once; a table's lists are
// emptied and filled again by the re-scan that follows in the same commit.
void install_trigger_lists(EngineContext* context, RelationBlock* relation, const RelationFacts& facts,
                           const std::vector<std::string>& triggers) {
    TriggerList* lists[kTriggerListCount] = {};
    if (facts.view) {
        // The name is set before the loop because binding is handed this block.
        if (!relation->name)
            relation->name = const_cast<char*>(pooled_name(context, facts.name, &relation->name_length));
        for (const std::string& trigger : triggers)
            META_bind_trigger(context, relation, trigger, lists);
    }
    // While this flag is set the relation's own lists are left alone, and the lists just built are
    // freed instead of installed.
    if (relation->flags & REL_loading_system_triggers) {
        for (TriggerList*& list : lists)
            META_free_triggers(context, &list);
        return;
    }
    // The relation's lists are numbered from 1, the local array from 0. Each slot gets its new
    // list before the old one is freed, so it does not point to a freed list. For a table the new
    // lists are null, which empties the slots.
    for (int n = 1; n <= kTriggerListCount; ++n) {
        TriggerList** slot = META_relation_trigger_list(relation, n);
        TriggerList* old = *slot;
        *slot = lists[n - 1];
        META_free_triggers(context, &old);
    }
}

}  // namespace

FormatLayout FMT_lay_out_format(std::string_view relation, const std::vector<FormatColumn>& columns) {
    FormatLayout layout;
    int32_t highest = -1;
    for (const FormatColumn& column : columns)
        highest = std::max<int32_t>(highest, column.id);
    // Without columns the result is an empty layout of length 0, with no null-flag area either.
    if (highest < 0)
        return layout;
    // The field count must fit the format's 16 bits.
    if (highest >= UINT16_MAX)
        refuse_limit(relation);
    layout.fields.resize(static_cast<size_t>(highest) + 1);
    // Columns may come in any order, so they are first sorted into slots by id. Should two have
    // the same id, the later one takes the slot.
    std::vector<const FormatColumn*> by_id(layout.fields.size(), nullptr);
    for (const FormatColumn& column : columns)
        by_id[column.id] = &column;

    // The null-flag area depends on the highest id, not on the number of columns: highest id 31
    // gives 4 bytes, 32 gives 8. The sum is kept in 64 bits because 65535 columns of nearly 64 KB
    // each could pass 32 bits.
    uint64_t offset = static_cast<uint64_t>((highest + 32) / 32) * 4;
    for (size_t id = 0; id < by_id.size(); ++id) {
        const FormatColumn* column = by_id[id];
        if (!column)
            continue;
        ValueDescriptor descriptor = column->descriptor;
        // The element's descriptor is replaced as a whole, so its scale, sub-type and flags do not
        // reach the stored format; they are kept in the array description.
        if (column->array) {
            descriptor = ValueDescriptor{};
            descriptor.dtype = DT_ARRAY;
            descriptor.length = 8;
        }
        uint32_t at = 0;
        if (!column->computed) {
            const uint32_t align = alignment_of(descriptor);
            // Rounds up to the alignment. For ids 0 to 1 the flags end at 4; a 5-byte CHAR goes at
            // 4 and ends at 9, then a 4-byte integer goes at 12 and the record is 16 long.
            offset = (offset + align - 1) / align * align;
            // The cap only matters for a record that is refused after the loop, so a capped offset
            // is never returned.
            at = static_cast<uint32_t>(std::min<uint64_t>(offset, UINT32_MAX));
            offset += descriptor.length;
        }
        layout.fields[id] = CONV_stored_from_descriptor(descriptor, at);
    }
    // Tested once at the end, so that the error can report the full size. A record of exactly
    // 65535 bytes passes.
    if (offset > kFormatLongestRecord)
        ERRS_post_error(qel_no_meta_update,
                        {STATUS_ARG_CODE, qel_rec_size_err, STATUS_ARG_NUMBER, static_cast<QEL_STATUS>(offset),
                         STATUS_ARG_CODE, qel_table_name, STATUS_ARG_STRING, STATUS_word(saved(relation))});
    layout.length = static_cast<uint32_t>(offset);
    return layout;
}

// Unused ids are encoded too, so a descriptor's place follows from its id: id 3 starts at byte 36.
std::vector<uint8_t> FMT_descriptor_blob(const FormatLayout& layout) {
    std::vector<uint8_t> blob(layout.fields.size() * kStoredDescriptorSize);
    for (size_t i = 0; i < layout.fields.size(); ++i)
        CONV_encode_descriptor(layout.fields[i], blob.data() + i * kStoredDescriptorSize);
    return blob;
}

std::vector<std::vector<uint8_t>> FMT_descriptor_segments(const FormatLayout& layout) {
    // Rounded down to whole descriptors, 5461 x 12 = 65532 bytes. A layout of 6000 fields (72000
    // bytes) gives segments of 65532 and 6468 bytes; an empty layout gives none.
    constexpr size_t kPerSegment = kRuntimeLongestSegment / kStoredDescriptorSize * kStoredDescriptorSize;
    const std::vector<uint8_t> blob = FMT_descriptor_blob(layout);
    std::vector<std::vector<uint8_t>> segments;
    for (size_t at = 0; at < blob.size(); at += kPerSegment)
        segments.emplace_back(blob.begin() + at, blob.begin() + std::min(blob.size(), at + kPerSegment));
    return segments;
}

// The version number is not compared, so formats of different numbers can be the same.
bool same_record_format(const RecordFormat& a, const RecordFormat& b) {
    if (a.length != b.length || a.count != b.count)
        return false;
    for (uint16_t i = 0; i < a.count; ++i)
        if (!same_descriptor(a.fields[i], b.fields[i]))
            return false;
    return true;
}

bool FMT_same_layout(const FormatLayout& layout, const RecordFormat& format) {
    if (layout.length != format.length || layout.fields.size() != format.count)
        return false;
    for (uint16_t i = 0; i < format.count; ++i)
        if (!same_descriptor(CONV_descriptor_from_stored(layout.fields[i], nullptr), format.fields[i]))
            return false;
    return true;
}

void FMT_refuse_if_last_format(std::string_view relation, int32_t format_number) {
    // A relation at format 254 can still move to 255; one at 255 is refused.
    if (format_number >= kFormatHighestNumber)
        ERRS_post_error(qel_no_meta_update, {STATUS_ARG_CODE, qel_table_name, STATUS_ARG_STRING,
                                             STATUS_word(saved(relation)), STATUS_ARG_CODE, qel_version_err});
}

ArrayDescription build_array_description(std::string_view relation, const ValueDescriptor& element, int32_t dimensions,
                                         const std::vector<DimensionBounds>& rows) {
    // Must come first: the number of dimensions bounds every index into the description's
    // dimension array below.
    if (dimensions < 1 || dimensions > kArrayMaxDimensions)
        refuse_limit(relation);
    ArrayDescription description{};
    description.version = 1;
    description.dimensions = static_cast<uint8_t>(dimensions);
    description.struct_count = 1;
    description.element_length = element.length;
    description.length = ARRAY_description_length(dimensions);
    description.dimension[0].descriptor = CONV_stored_from_descriptor(element, 0);
    for (const DimensionBounds& row : rows) {
        if (row.dimension < 0 || row.dimension >= dimensions)
            continue;
        description.dimension[row.dimension].lower = row.lower;
        description.dimension[row.dimension].upper = row.upper;
    }
    int64_t count = 1;
    // The last dimension varies fastest. For bounds 1:3 and 0:4 the last gets stride 1 and the
    // count becomes 5, the first gets stride 5 and the count 15; with 4-byte elements the total is
    // 60.
    for (int i = dimensions - 1; i >= 0; --i) {
        ArrayDimension& dimension = description.dimension[i];
        if (dimension.upper < dimension.lower)
            refuse_limit(relation);
        description.dimension[i].stride = static_cast<int32_t>(count);
        // Widened before subtracting, since upper minus lower can pass 32 bits. Testing the count
        // after each dimension keeps it below 2^31, so the next product, with a range of at most
        // 2^32, still fits 64 bits.
        count *= int64_t{dimension.upper} - dimension.lower + 1;
        if (count > INT32_MAX)
            refuse_limit(relation);
    }
    const int64_t total = count * element.length;
    if (total > INT32_MAX)
        refuse_limit(relation);
    description.count = static_cast<int32_t>(count);
    description.total_length = static_cast<int32_t>(total);
    return description;
}

void RuntimeDescription::put_runtime_item(RuntimeItem code, const uint8_t* data, size_t length) {
    // The code byte counts towards the segment, which leaves 65534 bytes for data.
    if (length + 1 > kRuntimeLongestSegment)
        refuse_limit(relation_);
    std::vector<uint8_t> segment;
    segment.reserve(length + 1);
    segment.push_back(static_cast<uint8_t>(code));
    // An item without data is still stored, as its code byte alone; data is not touched then and
    // may be null.
    if (length)
        segment.insert(segment.end(), data, data + length);
    segments_.push_back(std::move(segment));
}

void RuntimeDescription::put_text(RuntimeItem code, std::string_view text) {
    put_runtime_item(code, reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

// Written byte by byte, so the order does not depend on the machine: 300 becomes 44, 1.
void RuntimeDescription::put_number(RuntimeItem code, uint16_t value) {
    const uint8_t bytes[2] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8)};
    put_runtime_item(code, bytes, sizeof bytes);
}

void RuntimeDescription::put_blob_item(RuntimeItem code, const std::optional<std::vector<uint8_t>>& contents) {
    // Contents that are present but empty still make an item; only a null column makes none.
    if (contents)
        put_runtime_item(code, contents->data(), contents->size());
}

void RuntimeDescription::put_array_items(const ArrayDescription& description) {
    put_number(RuntimeItem::dimensions, description.dimensions);
    uint8_t bytes[sizeof(ArrayDescription)];
    const uint16_t length = ARRAY_encode_description(description, bytes);
    put_runtime_item(RuntimeItem::array_description, bytes, length);
}

RelationDescription FMT_describe_relation(const RelationFacts& relation, std::vector<ColumnRow>& rows,
                                          const std::vector<TriggerRow>& triggers) {
    RelationDescription result;
    RuntimeDescription runtime(relation.name);
    int32_t next_id = relation.next_field_id;
    for (size_t i = 0; i < rows.size(); ++i) {
        ColumnRow& row = rows[i];
        // Must run before the rest of the loop, which reads the row's id without testing for null.
        // The rows are changed in place, and their indexes tell the caller which ones to write
        // back.
        if (assign_id_and_flag(relation, row, &next_id, &result.computed_flag_set))
            result.rows_changed.push_back(i);
        // Tested before the id is narrowed, as 65536 would otherwise turn into id 0.
        if (*row.field_id < 0 || *row.field_id >= UINT16_MAX)
            refuse_limit(relation.name);
        put_column_items(runtime, relation, row);
        FormatColumn column;
        column.id = static_cast<uint16_t>(*row.field_id);
        column.descriptor = column_descriptor(relation.name, row);
        column.computed = row.computed_blr.has_value();
        if (row.dimensions) {
            // The column's descriptor is that of one element here. It stays so in the result; the
            // array mark makes the layout store an id in its place.
            runtime.put_array_items(
                build_array_description(relation.name, column.descriptor, row.dimensions, row.bounds));
            column.array = true;
        }
        result.columns.push_back(column);
        // The external format has the same ids but the types of the file. Its computed and array
        // marks stay false, so here each column takes up space.
        if (relation.external) {
            FormatColumn external;
            external.id = column.id;
            external.descriptor.dtype = static_cast<uint8_t>(row.external_type);
            external.descriptor.scale = static_cast<int8_t>(row.external_scale);
            external.descriptor.length = static_cast<uint16_t>(row.external_length);
            result.external.push_back(external);
        }
    }
    result.triggers = ordered_triggers(triggers);
    for (const std::string& trigger : result.triggers)
        runtime.put_text(RuntimeItem::trigger_name, trigger);
    result.runtime = runtime.segments();
    result.next_field_id = next_id;
    return result;
}

void FMT_install_catalogue(FormatCatalogue* catalogue) { g_catalogue.store(catalogue); }

RecordFormat* store_record_format(EngineContext* context, FormatCatalogue& catalogue, RelationBlock* relation,
                                  int32_t* number, const std::vector<FormatColumn>& columns) {
    const std::string_view name = relation->name ? std::string_view(relation->name, relation->name_length) : "";
    const FormatLayout layout = FMT_lay_out_format(name, columns);
    // Format 0 has no predecessor to compare with. If the relation is at 4 and the new layout,
    // tried as 5, equals format 4, *number goes back to 4 and nothing is stored.
    if (*number > 0) {
        RecordFormat* previous = META_record_format(context, relation, static_cast<uint16_t>(*number - 1));
        if (previous && FMT_same_layout(layout, *previous)) {
            --*number;
            return previous;
        }
    }
    // The layout has passed its checks by now, so a refused record leaves both the format vector
    // and the catalogue as they were.
    RecordFormat* format = make_format(context, layout, static_cast<uint16_t>(*number));
    place_format(context, relation, format);
    catalogue.store_format(context, relation->id, *number, FMT_descriptor_segments(layout));
    return format;
}

TaskAnswer task_update_format(EngineContext* context, DeferredWorkPhase phase, DeferredWork* item,
                              TransactionRecord* transaction) {
    if (phase == 1 || phase == 2)
        return TaskAnswer::again;
    FormatCatalogue* catalogue = g_catalogue.load();
    if (phase != 3 || !catalogue)
        return TaskAnswer::done;
    RelationFacts facts;
    uint16_t relation_id = 0;
    if (!catalogue->read_relation(context, transaction, item->name_view(), &facts, &relation_id))
        return TaskAnswer::done;
    RelationBlock* relation = relation_block(context, relation_id);
    if (!relation)
        return TaskAnswer::done;
    // Stands before the first write, so a relation that has used up its numbers is refused with
    // its columns and block unchanged.
    FMT_refuse_if_last_format(facts.name, facts.format);

    std::vector<ColumnRow> rows = catalogue->read_columns(context, transaction, facts.name);
    const RelationDescription described =
        FMT_describe_relation(facts, rows, catalogue->read_triggers(context, transaction, facts.name));
    for (size_t changed : described.rows_changed)
        catalogue->write_column(context, facts.name, rows[changed]);

    int32_t number = facts.format + 1;
    // The call may lower number again, so the block and the relation's row below must use its
    // value from after the call.
    relation->current_format = store_record_format(context, *catalogue, relation, &number, described.columns);
    relation->current_format_number = static_cast<uint16_t>(number);
    catalogue->write_relation(context, facts.name, described.runtime, number, described.next_field_id);
    install_trigger_lists(context, relation, facts, described.triggers);

    if (facts.view) {
        // The old dependencies are erased before the flag is set, so entries of the view's former
        // definition do not remain beside new ones.
        META_erase_dependencies(context, facts.name, DependencyType::view);
        relation->flags |= REL_record_dependencies;
    } else if (described.computed_flag_set) {
        relation->flags |= REL_record_dependencies;
    }
    // The old row is erased first so that number 0 is not stored twice. This layout goes to the
    // catalogue only and is not placed in the block's format vector.
    if (facts.external) {
        // The external file's own layout is format 0.
        catalogue->erase_format(context, relation_id, 0);
        const FormatLayout external = FMT_lay_out_format(facts.name, described.external);
        catalogue->store_format(context, relation_id, 0, FMT_descriptor_segments(external));
    }
    // The scanned mark is cleared before the scan is queued, so the block no longer counts as
    // scanned when that work runs. The scan finds the relation by id, hence the null name.
    relation->flags &= static_cast<uint16_t>(~REL_scanned);
    DEFER_queue_work(transaction, WORK_SCAN_RELATION, nullptr, relation_id);
    return TaskAnswer::done;
}

}  // namespace Kolvane
