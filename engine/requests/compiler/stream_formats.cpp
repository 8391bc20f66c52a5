// stream_formats.cpp: formats of union and aggregate streams from their maps.
#include "engine/requests/compiler/stream_formats.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "engine/data/values/data_types.h"
#include "engine/requests/compiler/expression_descriptors.h"
#include "engine/shared/base/engine_errors.h"

namespace Kolvane {

namespace {

constexpr int16_t kFormatType = 10;  // a record format of the compilation
constexpr uint32_t kMaxRecordLength = UINT16_MAX;

bool is_text(int dtype) { return dtype >= DT_CHAR && dtype <= DT_VARCHAR; }
bool is_date(int dtype) { return dtype == DT_DATE || dtype == DT_TIME || dtype == DT_TIMESTAMP; }
bool is_exact_integer(int dtype) { return dtype == DT_SMALLINT || dtype == DT_INTEGER || dtype == DT_BIGINT; }

[[noreturn]] void too_long() { ERRS_post_error(qel_imp_exc, {STATUS_ARG_CODE, qel_blktoobig}); }

ValueDescriptor described(uint8_t dtype, uint32_t length, int8_t scale, int16_t sub_type) {
    if (length > kMaxRecordLength)
        too_long();
    ValueDescriptor d;
    d.dtype = dtype;
    d.length = static_cast<uint16_t>(length);
    d.scale = scale;
    d.sub_type = sub_type;
    return d;
}

// A format of count fields (all untyped) holding a copy of old's fields.
RecordFormat* make_format(EngineContext* context, uint32_t count, const RecordFormat* old) {
    if (count > UINT16_MAX)
        too_long();
    const size_t size = sizeof(RecordFormat) + (count ? count : 1) * sizeof(ValueDescriptor);
    void* memory = context->default_pool->allocate(size, kFormatType);
    std::memset(memory, 0, size);
    auto* format = new (memory) RecordFormat();
    format->fields = reinterpret_cast<ValueDescriptor*>(static_cast<uint8_t*>(memory) + sizeof(RecordFormat));
    for (uint32_t i = 0; i < count; ++i)
        new (&format->fields[i]) ValueDescriptor();
    format->count = static_cast<uint16_t>(count);
    if (old) {
        format->version = old->version;
        for (uint32_t i = 0; i < old->count && i < count; ++i)
            format->fields[i] = old->fields[i];
    }
    return format;
}

}  // namespace

void CMP_merge_descriptor(ValueDescriptor* field, const ValueDescriptor& source) {
    const int t = field->dtype;
    const int s = source.dtype;
    const int larger = std::max(t, s);
    const int smaller = std::min(t, s);
    // A blob id is a QUAD whatever the other side is, and stays one when
    // later members bring other types: the rule looks at both sides for a
    // blob or a QUAD (BIGINT and ARRAY number above BLOB, and a field a
    // blob made QUAD would otherwise become DOUBLE by the member order).
    if (t == DT_BLOB || s == DT_BLOB || t == DT_QUAD || s == DT_QUAD) {
        *field = described(DT_QUAD, 8, 0, 0);
        return;
    }
    if (t == DT_NULL) {
        *field = source;
        field->address = nullptr;
        return;
    }
    // An untyped source (a bare null) says nothing about the field.
    if (s == DT_NULL)
        return;
    if (is_text(smaller)) {
        const uint32_t length = std::max(CONV_text_length(*field), CONV_text_length(source));
        const int charset = is_text(s) ? CONV_charset_of(source) : CS_ASCII;
        const int sub_type = std::max<int>(field->sub_type, charset);
        *field = described(DT_VARCHAR, length + 2, 0, static_cast<int16_t>(sub_type));
        return;
    }
    if (is_date(larger) && !is_date(smaller)) {
        *field = described(DT_VARCHAR, CONV_text_length_of_type(larger) + 2u, 0, CS_ASCII);
        return;
    }
    if (t != s && is_exact_integer(t) && is_exact_integer(s)) {
        *field =
            described(DT_BIGINT, 8, std::min(field->scale, source.scale), std::max(field->sub_type, source.sub_type));
        return;
    }
    if (t != s)
        *field = described(DT_DOUBLE, 8, 0, 0);
}

void CMP_layout_format(RecordFormat* format) {
    uint32_t offset = (format->count / 32u) * 4u + 4u;
    for (uint16_t i = 0; i < format->count; ++i) {
        ValueDescriptor& d = format->fields[i];
        const uint32_t align = CONV_alignment_of_type(d.dtype);
        offset = (offset + align - 1) / align * align;
        d.address = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(offset));
        offset += d.length;
        if (offset > kMaxRecordLength)
            too_long();
    }
    format->length = static_cast<uint16_t>(offset);
}

void CMP_format_from_map(EngineContext* context, ParseScratch* scratch, TreeNode* map, RecordFormat** format) {
    if (!*format)
        *format = make_format(context, map->count, nullptr);
    for (uint16_t i = 0; i < map->count; ++i) {
        TreeNode* entry = map->node(i);
        const TreeNode* target = entry->node(1);
        const auto id = static_cast<uint32_t>(target->number(1));
        if (id >= (*format)->count)
            *format = make_format(context, id + 1, *format);
        ValueDescriptor source;
        CMP_get_descriptor(context, scratch, entry->node(0), &source);
        CMP_merge_descriptor(&(*format)->fields[id], source);
    }
    CMP_layout_format(*format);
}

}  // namespace Kolvane
