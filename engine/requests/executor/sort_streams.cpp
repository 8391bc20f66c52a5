// sort_streams.cpp: the sort record source: filling sort records from the
// input's rows and mapping sorted records back into the streams.
#include "engine/requests/executor/sort_streams.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "common/memory/scope_guard.h"
#include "engine/data/intl/charset_text.h"
#include "engine/data/sort/sorter.h"
#include "engine/data/values/conversions.h"
#include "engine/data/values/data_types.h"
#include "engine/requests/executor/evaluator.h"
#include "engine/requests/executor/procedure_stream.h"
#include "engine/requests/metadata/metadata_cache.h"
#include "engine/requests/optimizer/sort_maps.h"
#include "engine/shared/base/engine_errors.h"
#include "engine/requests/compiler/stream_block.h"
#include "engine/storage/versions/record_version.h"
#include "engine/storage/versions/version_data.h"

namespace Kolvane {

namespace {

// Text types up to this one sort by their bytes; above it by their
// collation's keys.
constexpr int kLastPlainTextType = 4;
constexpr int kDynamicTextType = 127;

SortImpure* impure_of(KEX_REQ* request, const StreamBlock* source) {
    return reinterpret_cast<SortImpure*>(request->impure_at(source->impure_offset));
}
const SortMap* map_of(const StreamBlock* source) { return static_cast<const SortMap*>(source->arguments[0].object); }

// Projections keep the first of two records with equal keys.
bool drop_duplicate(const uint8_t*, const uint8_t*, void*) { return true; }

ValueDescriptor placed(const SortMapItem& item, const uint8_t* record) {
    ValueDescriptor descriptor = item.descriptor;
    descriptor.address = const_cast<uint8_t*>(record) + reinterpret_cast<uintptr_t>(item.descriptor.address);
    return descriptor;
}

bool in_key_area(const SortMap* map, const SortMapItem& item) {
    return reinterpret_cast<uintptr_t>(item.descriptor.address) < uintptr_t{map->key_length} * 4;
}

int text_type_of(EngineContext* context, const ValueDescriptor& descriptor) {
    int text_type = descriptor.sub_type;
    if (text_type == kDynamicTextType && context->attachment)
        text_type = context->attachment->charset;
    return text_type;
}

// A key of collated text: the sort record holds its collation key, not the
// value itself.
bool collation_key(const SortMap* map, const SortMapItem& item) {
    return item.node && CONV_is_text_type(item.descriptor.dtype) && item.descriptor.sub_type > kLastPlainTextType &&
           in_key_area(map, item);
}

// CONV_move_value; a value of a type other than text moved into a place of
// its own form (every field of a sort record, every field mapped back) is
// a copy of a few bytes, done without the call.
inline void move_value(const ValueDescriptor& source, const ValueDescriptor& target) {
    if (source.dtype != target.dtype || source.scale != target.scale || source.length != target.length ||
        CONV_is_text_type(source.dtype)) {
        CONV_move_value(source, target);
        return;
    }
    CONV_copy_same_form(source, target);
}

void set_null_bit(RecordBuffer* record, uint16_t id, bool null) {
    uint8_t& byte = record->data()[id >> 3];
    const auto bit = static_cast<uint8_t>(1u << (id & 7));
    byte = static_cast<uint8_t>(null ? (byte | bit) : (byte & ~bit));
}

// ---- filling ----

bool stream_nulled(KEX_REQ* request, uint16_t stream) {
    const RecordAccess* access = request->record_access(stream);
    return access->record && !access->record->format;
}

// The value of one item for the input's current row; null when it is null.
// number holds a record or transaction number the result may point at.
const ValueDescriptor* item_value(EngineContext* context, KEX_REQ* request, const SortMapItem& item,
                                  ValueDescriptor* field, int32_t* number) {
    if (item.node) {
        const ValueDescriptor* value = EVAL_value(context, item.node);
        const bool null = (request->flags & REQ_NULL) || !value;
        request->flags &= ~REQ_NULL;
        return null ? nullptr : value;
    }
    RecordAccess* access = request->record_access(item.stream);
    if (item.field_id == kSortItemRecordNumber || item.field_id == kSortItemStreamWord) {
        *number = item.field_id == kSortItemRecordNumber ? access->number : access->transaction;
        *field = CONV_describe(DT_INTEGER, 4, number);
        return field;
    }
    if (!EVAL_record_field(context, access->relation, access->record, static_cast<uint16_t>(item.field_id), field))
        return nullptr;
    return field;
}

void fill_record(EngineContext* context, KEX_REQ* request, const SortMap* map, uint8_t* record) {
    for (uint16_t i = 0; i < map->item_count; ++i) {
        const SortMapItem& item = map->items[i];
        ValueDescriptor field;
        int32_t number = 0;
        const ValueDescriptor* value = item_value(context, request, item, &field, &number);
        // A stream an outer join nulled has no record in this row: its
        // record number says so with its null byte, so that the row keeps
        // the stream nulled when it comes back.
        if (item.field_id == kSortItemRecordNumber && !item.node && stream_nulled(request, item.stream))
            record[item.flag_offset] = 1;
        if (!value) {
            record[item.flag_offset] = 1;
            continue;
        }
        const ValueDescriptor target = placed(item, record);
        if (collation_key(map, item)) {
            const auto key_type = static_cast<uint16_t>(kIndexKeyTextBase + text_type_of(context, item.descriptor));
            CSET_make_index_key(key_type, *value, target, 0);
        } else {
            move_value(*value, target);
        }
    }
}

// ---- filling on the input's page ----

// The field an item reads of the scanned stream's record, for the items
// filling_on_page takes: -1 for a record or transaction number item.
int32_t field_read(const SortMapItem& item) {
    if (item.node)
        return static_cast<int32_t>(item.node->number(1));
    if (item.field_id == kSortItemRecordNumber || item.field_id == kSortItemStreamWord)
        return -1;
    return item.field_id;
}

// Whether every item of the map takes its value from what the scanned
// stream's record holds, moved as it is: fields of that stream (plain or
// as a field expression), its record and transaction numbers, nothing
// collated.  Filling such a record fetches no page, waits for nothing and
// never gives the engine up, so the scan's page may stay held meanwhile.
bool filling_on_page(const SortMap* map, const StreamBlock* input) {
    if (!input || input->kind != StreamKind::sequential || (input->flags & kSourceSingular))
        return false;
    for (uint16_t i = 0; i < map->item_count; ++i) {
        const SortMapItem& item = map->items[i];
        if (collation_key(map, item))
            return false;
        if (item.node) {
            if (item.node->kind != node_field || static_cast<uint32_t>(item.node->number(0)) != input->stream)
                return false;
        } else if (field_read(item) >= 0 && item.stream != input->stream) {
            return false;
        }
    }
    return true;
}

// Whether record's format holds every field the map reads with the item's
// own type: a field the format lacks reads as its default, and one of
// another type is converted (either may fetch pages).
bool fields_in_format(const SortMap* map, const RecordBuffer* record) {
    const RecordFormat* format = record ? record->format : nullptr;
    if (!format)
        return false;
    for (uint16_t i = 0; i < map->item_count; ++i) {
        const SortMapItem& item = map->items[i];
        const int32_t id = field_read(item);
        if (id < 0)
            continue;
        if (id >= format->count)
            return false;
        const ValueDescriptor& field = format->fields[id];
        if (field.dtype != item.descriptor.dtype || field.length != item.descriptor.length ||
            field.scale != item.descriptor.scale ||
            (CONV_is_text_type(field.dtype) && field.sub_type != item.descriptor.sub_type))
            return false;
    }
    return true;
}

// Fills a sort record from the scanned stream's record, whose format was
// found to hold every field the map reads in the item's own form: each
// value is the field's bytes as they stand (what the general fill's move
// of a same-form value does), a null field sets the item's null byte, and
// the record and transaction numbers come from the stream's access.  Text
// takes the general fill (a text move is no plain copy of its bytes).
void fill_from_format(EngineContext* context, KEX_REQ* request, const SortMap* map, uint16_t access_stream,
                      const RecordAccess* access, uint8_t* record) {
    const RecordBuffer* buffer = access->record;
    const uint8_t* data = buffer->data();
    const RecordFormat* format = buffer->format;
    for (uint16_t i = 0; i < map->item_count; ++i) {
        const SortMapItem& item = map->items[i];
        uint8_t* place = record + reinterpret_cast<uintptr_t>(item.descriptor.address);
        const int32_t id = field_read(item);
        if (id < 0) {
            const RecordAccess* owner = item.stream == access_stream ? access : request->record_access(item.stream);
            const int32_t number = item.field_id == kSortItemRecordNumber ? owner->number : owner->transaction;
            std::memcpy(place, &number, sizeof number);
            if (item.field_id == kSortItemRecordNumber && owner != access && stream_nulled(request, item.stream))
                record[item.flag_offset] = 1;
            continue;
        }
        if (CONV_is_text_type(item.descriptor.dtype)) {
            ValueDescriptor field;
            int32_t number = 0;
            if (const ValueDescriptor* value = item_value(context, request, item, &field, &number))
                move_value(*value, placed(item, record));
            else
                record[item.flag_offset] = 1;
            continue;
        }
        if (data[id >> 3] & (1u << (id & 7))) {
            record[item.flag_offset] = 1;
            continue;
        }
        const uint8_t* value = data + reinterpret_cast<uintptr_t>(format->fields[id].address);
        CONV_copy_value_bytes(place, value, item.descriptor.length);
    }
}

// Puts every row of a plain sequential input into the sort, each record
// filled with the row's data page still held, so that the scan goes on to
// the next line of the page without a release and a fetch.  The page is
// given up before a record whose format does not fit the map is filled,
// before the sort writes a run to its scratch space, before the quantum's
// end reaches a reschedule point, at the end of the input and on any
// error.  -> whether rows came.
bool fill_from_page(EngineContext* context, KEX_REQ* request, StreamBlock* source, const StreamSteps& steps) {
    const SortMap* map = map_of(source);
    SortHandle* sort = impure_of(request, source)->sort;
    StreamBlock* input = source->next;
    RecordAccess* access = request->record_access(input->stream);
    uint32_t format_mark = 0;  // the format number + 1 known to fit the map
    bool rows = false;
    try {
        while (steps.fetch_keeping_page(context, request, input)) {
            bool fits = access->format_number + 1u == format_mark;
            if (!fits) {
                fits = fields_in_format(map, access->record);
                if (fits)
                    format_mark = access->format_number + 1u;
                else
                    REC_release_kept_page(context, access);
            }
            if (SORTER_reserve_writes(sort))
                REC_release_kept_page(context, access);
            uint8_t* record = SORTER_reserve_record(sort);  // zero-filled
            if (fits)
                fill_from_format(context, request, map, input->stream, access, record);
            else
                fill_record(context, request, map, record);
            rows = true;
        }
    } catch (...) {
        REC_release_kept_page(context, access);
        throw;
    }
    REC_release_kept_page(context, access);
    return rows;
}

// Every stream a field item fills gets a record buffer in its relation's
// latest format (streams without a relation keep the one they have).
void make_record_buffers(EngineContext* context, KEX_REQ* request, const SortMap* map) {
    std::vector<uint16_t> done;
    for (uint16_t i = 0; i < map->item_count; ++i) {
        const SortMapItem& item = map->items[i];
        if (item.node && item.node->kind != node_field)
            continue;
        if (std::find(done.begin(), done.end(), item.stream) != done.end())
            continue;
        done.push_back(item.stream);
        RecordAccess* access = request->record_access(item.stream);
        if (access->relation)
            REC_make_record_buffer(context, access, META_latest_format(context, access->relation), request->pool);
    }
}

// ---- mapping back ----

// The format a source below gave its stream (unions, aggregates and
// procedures), for a stream an outer join nulled that has no relation.
RecordFormat* own_format(KEX_REQ* request, const StreamBlock* source, uint16_t stream) {
    if (!source)
        return nullptr;
    switch (source->kind) {
    case StreamKind::union_members:
    case StreamKind::aggregate:
        return source->stream == stream ? source->format : nullptr;
    case StreamKind::procedure:
        return source->stream == stream ? RSE_procedure_record_format(request, source) : nullptr;
    case StreamKind::boolean:
    case StreamKind::first:
    case StreamKind::skip:
    case StreamKind::sort:
        return own_format(request, source->next, stream);
    case StreamKind::cross:
        for (int i = 0; i < source->count; ++i)
            if (RecordFormat* format = own_format(request, source->arguments[i].source, stream))
                return format;
        return nullptr;
    case StreamKind::merge:
        for (int i = 0; i < source->count; ++i)
            if (RecordFormat* format = own_format(request, source->arguments[2 * i].source, stream))
                return format;
        return nullptr;
    case StreamKind::outer_join:
        if (RecordFormat* format = own_format(request, source->arguments[0].source, stream))
            return format;
        return own_format(request, source->arguments[1].source, stream);
    default:
        return nullptr;
    }
}

// The record of the stream, with its format back when an outer join had
// set it aside.  -> null when there is no record to map into.
RecordBuffer* record_for_value(EngineContext* context, KEX_REQ* request, StreamBlock* source, uint16_t stream) {
    RecordAccess* access = request->record_access(stream);
    if (access->record && !access->record->format) {
        RecordFormat* format = access->relation ? META_latest_format(context, access->relation)
                                                : own_format(request, source->next, stream);
        if (!format)
            return nullptr;
        REC_make_record_buffer(context, access, format, request->pool);
    }
    return access->record;
}

void map_item(EngineContext* context, KEX_REQ* request, StreamBlock* source, const SortMapItem& item,
              const uint8_t* record) {
    RecordAccess* access = request->record_access(item.stream);
    if (item.field_id == kSortItemRecordNumber || item.field_id == kSortItemStreamWord) {
        int32_t number = 0;
        std::memcpy(&number, record + reinterpret_cast<uintptr_t>(item.descriptor.address), sizeof number);
        (item.field_id == kSortItemRecordNumber ? access->number : access->transaction) = number;
        access->access_flags |= RAF_REFETCH;
        // The row came from an outer join that nulled the stream: its
        // format is set aside again (the number items follow the field
        // items, so no value of the row puts it back).
        if (item.field_id == kSortItemRecordNumber && record[item.flag_offset] && access->record)
            access->record->format = nullptr;
        return;
    }
    const auto id = static_cast<uint16_t>(item.field_id);
    if (record[item.flag_offset]) {
        if (access->record)
            set_null_bit(access->record, id, true);
        return;
    }
    RecordBuffer* target_record = record_for_value(context, request, source, item.stream);
    if (!target_record)
        return;
    const RecordFormat* format = target_record->format;
    if (id >= format->count || !format->fields[id].dtype)
        return;
    ValueDescriptor target = format->fields[id];
    target.address = target_record->data() + reinterpret_cast<uintptr_t>(format->fields[id].address);
    move_value(placed(item, record), target);
    set_null_bit(target_record, id, false);
}

}  // namespace

void RSE_open_sort(EngineContext* context, KEX_REQ* request, StreamBlock* source, const StreamSteps& steps) {
    SortImpure* impure = impure_of(request, source);
    if (impure->sort) {
        SORTER_end(impure->sort, request->attachment);
        impure->sort = nullptr;
    }
    const SortMap* map = map_of(source);
    steps.open(context, source->next);
    // A failure from here on leaves nothing open: the source is not marked
    // open, so no close would come for the input or the sort.
    auto undo = make_scope_guard([&] {
        if (impure->sort) {
            SORTER_end(impure->sort, request->attachment);
            impure->sort = nullptr;
        }
        steps.close(context, source->next);
    });
    impure->sort = SORTER_begin(context->status_vector, map->length, map->key_count, map->keys,
                                (map->flags & kSortMapProject) ? &drop_duplicate : nullptr, nullptr,
                                request->attachment);
    if (!impure->sort)
        ERRS_rethrow();
    bool rows = false;
    if (steps.fetch_keeping_page && filling_on_page(map, source->next)) {
        rows = fill_from_page(context, request, source, steps);
    } else {
        while (steps.fetch(context, request, source->next, FetchDirection::next)) {
            uint8_t* record = SORTER_reserve_record(impure->sort);  // zero-filled
            fill_record(context, request, map, record);
            rows = true;
        }
    }
    if (SORTER_run(context->status_vector, impure->sort))
        ERRS_rethrow();
    if (rows)
        make_record_buffers(context, request, map);
    undo.dismiss();
}

const uint8_t* RSE_next_sort_record(KEX_REQ* request, StreamBlock* source) {
    SortImpure* impure = impure_of(request, source);
    return impure->sort ? SORTER_next_record(impure->sort) : nullptr;
}

const uint8_t* RSE_delivered_sort_record(KEX_REQ* request, const StreamBlock* source) {
    const SortImpure* impure = impure_of(request, source);
    return impure->sort ? SORTER_delivered_record(impure->sort) : nullptr;
}

void RSE_map_sort_record(EngineContext* context, KEX_REQ* request, StreamBlock* source, const uint8_t* record) {
    const SortMap* map = map_of(source);
    for (uint16_t i = 0; i < map->item_count; ++i) {
        const SortMapItem& item = map->items[i];
        if (item.node && (item.node->kind != node_field || collation_key(map, item)))
            continue;
        map_item(context, request, source, item, record);
    }
}

bool RSE_fetch_sort(EngineContext* context, KEX_REQ* request, StreamBlock* source) {
    const uint8_t* record = RSE_next_sort_record(request, source);
    if (!record)
        return false;
    RSE_map_sort_record(context, request, source, record);
    return true;
}

void RSE_close_sort(EngineContext* context, KEX_REQ* request, StreamBlock* source, const StreamSteps& steps) {
    SortImpure* impure = impure_of(request, source);
    if (impure->sort) {
        SORTER_end(impure->sort, request->attachment);
        impure->sort = nullptr;
    }
    steps.close(context, source->next);
}

}  // namespace Kolvane
