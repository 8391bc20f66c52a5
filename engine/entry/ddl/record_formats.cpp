// record_formats.cpp: the layout of record formats and their descriptor
// blobs, array descriptions, and the run-time items of a relation's columns
// and triggers.
#include "engine/entry/ddl/record_formats.h"

#include <algorithm>
#include <cstring>

#include "engine/data/intl/charset_cache.h"
#include "engine/data/values/data_types.h"
#include "engine/data/values/value_descriptor.h"
#include "engine/shared/base/engine_errors.h"

namespace Kolvane {

namespace {

const char* saved(std::string_view text) { return ERRS_save_string(text.data(), text.size()); }

[[noreturn]] void refuse_limit(std::string_view relation) {
    ERRS_post_error(qel_no_meta_update, {STATUS_ARG_CODE, qel_table_name, STATUS_ARG_STRING,
                                         STATUS_word(saved(relation)), STATUS_ARG_CODE, qel_imp_exc});
}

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

bool same_descriptor(const ValueDescriptor& a, const ValueDescriptor& b) {
    return a.dtype == b.dtype && a.scale == b.scale && a.length == b.length && a.sub_type == b.sub_type &&
           a.flags == b.flags && a.address == b.address;
}

// The three groups of trigger items: system triggers, plain user triggers,
// then the triggers of constraints and checks; 0 for none.
int trigger_group(const TriggerRow& trigger) {
    const int32_t flag = trigger.system_flag.value_or(0);
    if (flag == 1)
        return 1;
    if (flag == 0)
        return trigger.constraint ? 3 : 2;
    return flag >= 3 && flag <= 5 ? 3 : 0;
}

// The column's descriptor from its domain, with the text type checked.
ValueDescriptor column_descriptor(std::string_view relation, const ColumnRow& row) {
    ValueDescriptor descriptor;
    const int collation = row.collation.value_or(row.domain_collation.value_or(0));
    CONV_desc_from_type(&descriptor, static_cast<FieldTypeCode>(row.field_type), row.scale,
                        static_cast<uint16_t>(std::clamp(row.length, 0, 65535)), row.sub_type, row.charset.value_or(0),
                        collation);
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
    if (!row.field_id) {
        row.field_id = relation.external && row.position ? *row.position : *next_id;
        ++*next_id;
        changed = true;
    } else if (*row.field_id >= *next_id) {
        *next_id = *row.field_id + 1;
    }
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

void put_column_items(RuntimeDescription& runtime, const RelationFacts& relation, const ColumnRow& row) {
    runtime.put_number(RuntimeItemCode::field_id, static_cast<uint16_t>(*row.field_id));
    runtime.put_text(RuntimeItemCode::field_name, row.name);
    if (row.computed_blr && row.view_context == 0) {
        runtime.put_blob_item(RuntimeItemCode::computed, row.computed_blr);
    } else if (relation.view) {
        runtime.put_number(RuntimeItemCode::view_context, static_cast<uint16_t>(row.view_context));
        runtime.put_text(RuntimeItemCode::base_field, row.base_field);
    }
    runtime.put_blob_item(RuntimeItemCode::missing_value, row.missing_value);
    runtime.put_blob_item(RuntimeItemCode::default_value, row.default_value ? row.default_value : row.domain_default);
    runtime.put_blob_item(RuntimeItemCode::validation, row.validation_blr);
    if (row.null_flag || row.domain_null_flag)
        runtime.put_runtime_item(RuntimeItemCode::not_null, kNotNullCondition, sizeof kNotNullCondition);
    if (!row.security_class.empty())
        runtime.put_text(RuntimeItemCode::security_class, row.security_class);
}

// Trigger items in their three groups, each by sequence.
std::vector<std::string> ordered_triggers(const std::vector<TriggerRow>& triggers) {
    std::vector<const TriggerRow*> active;
    for (const TriggerRow& trigger : triggers)
        if (!trigger.inactive && trigger_group(trigger))
            active.push_back(&trigger);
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

}  // namespace

FormatLayout FMT_lay_out_format(std::string_view relation, const std::vector<FormatColumn>& columns) {
    FormatLayout layout;
    int32_t highest = -1;
    for (const FormatColumn& column : columns)
        highest = std::max<int32_t>(highest, column.id);
    if (highest < 0)
        return layout;
    layout.fields.resize(static_cast<size_t>(highest) + 1);
    std::vector<const FormatColumn*> by_id(layout.fields.size(), nullptr);
    for (const FormatColumn& column : columns)
        by_id[column.id] = &column;

    uint64_t offset = static_cast<uint64_t>((highest + 32) / 32) * 4;
    for (size_t id = 0; id < by_id.size(); ++id) {
        const FormatColumn* column = by_id[id];
        if (!column)
            continue;
        ValueDescriptor descriptor = column->descriptor;
        if (column->array) {
            descriptor = ValueDescriptor{};
            descriptor.dtype = DT_ARRAY;
            descriptor.length = 8;
        }
        uint32_t at = 0;
        if (!column->computed) {
            const uint32_t align = alignment_of(descriptor);
            offset = (offset + align - 1) / align * align;
            at = static_cast<uint32_t>(std::min<uint64_t>(offset, UINT32_MAX));
            offset += descriptor.length;
        }
        layout.fields[id] = CONV_stored_from_descriptor(descriptor, at);
    }
    if (offset > kFormatLongestRecord)
        ERRS_post_error(qel_no_meta_update,
                        {STATUS_ARG_CODE, qel_rec_size_err, STATUS_ARG_NUMBER, static_cast<QEL_STATUS>(offset),
                         STATUS_ARG_CODE, qel_table_name, STATUS_ARG_STRING, STATUS_word(saved(relation))});
    layout.length = static_cast<uint32_t>(offset);
    return layout;
}

std::vector<uint8_t> FMT_descriptor_blob(const FormatLayout& layout) {
    std::vector<uint8_t> blob(layout.fields.size() * kStoredDescriptorSize);
    for (size_t i = 0; i < layout.fields.size(); ++i)
        CONV_encode_descriptor(layout.fields[i], blob.data() + i * kStoredDescriptorSize);
    return blob;
}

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
    if (format_number >= kFormatHighestNumber)
        ERRS_post_error(qel_no_meta_update, {STATUS_ARG_CODE, qel_table_name, STATUS_ARG_STRING,
                                             STATUS_word(saved(relation)), STATUS_ARG_CODE, qel_version_err});
}

ArrayDescription build_array_description(std::string_view relation, const ValueDescriptor& element, int32_t dimensions,
                                         const std::vector<DimensionBounds>& rows) {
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
    for (int i = dimensions - 1; i >= 0; --i) {
        ArrayDimension& dimension = description.dimension[i];
        if (dimension.upper < dimension.lower)
            refuse_limit(relation);
        description.dimension[i].stride = static_cast<int32_t>(count);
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

void RuntimeDescription::put_runtime_item(RuntimeItemCode code, const uint8_t* data, size_t length) {
    if (length + 1 > kRuntimeLongestSegment)
        refuse_limit(relation_);
    std::vector<uint8_t> segment;
    segment.reserve(length + 1);
    segment.push_back(static_cast<uint8_t>(code));
    if (length)
        segment.insert(segment.end(), data, data + length);
    segments_.push_back(std::move(segment));
}

void RuntimeDescription::put_text(RuntimeItemCode code, std::string_view text) {
    put_runtime_item(code, reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

void RuntimeDescription::put_number(RuntimeItemCode code, uint16_t value) {
    const uint8_t bytes[2] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8)};
    put_runtime_item(code, bytes, sizeof bytes);
}

void RuntimeDescription::put_blob_item(RuntimeItemCode code, const std::optional<std::vector<uint8_t>>& contents) {
    if (contents)
        put_runtime_item(code, contents->data(), contents->size());
}

void RuntimeDescription::put_array_items(const ArrayDescription& description) {
    put_number(RuntimeItemCode::dimensions, description.dimensions);
    uint8_t bytes[sizeof(ArrayDescription)];
    const uint16_t length = ARRAY_encode_description(description, bytes);
    put_runtime_item(RuntimeItemCode::array_description, bytes, length);
}

RelationDescription FMT_describe_relation(const RelationFacts& relation, std::vector<ColumnRow>& rows,
                                          const std::vector<TriggerRow>& triggers) {
    RelationDescription result;
    RuntimeDescription runtime(relation.name);
    int32_t next_id = relation.next_field_id;
    for (size_t i = 0; i < rows.size(); ++i) {
        ColumnRow& row = rows[i];
        if (assign_id_and_flag(relation, row, &next_id, &result.computed_flag_set))
            result.rows_changed.push_back(i);
        put_column_items(runtime, relation, row);
        FormatColumn column;
        column.id = static_cast<uint16_t>(*row.field_id);
        column.descriptor = column_descriptor(relation.name, row);
        column.computed = row.computed_blr.has_value();
        if (row.dimensions) {
            runtime.put_array_items(
                build_array_description(relation.name, column.descriptor, row.dimensions, row.bounds));
            column.array = true;
        }
        result.columns.push_back(column);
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
        runtime.put_text(RuntimeItemCode::trigger_name, trigger);
    result.runtime = runtime.segments();
    result.next_field_id = next_id;
    return result;
}

}  // namespace Kolvane
