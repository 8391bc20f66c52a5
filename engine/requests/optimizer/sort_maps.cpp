// sort_maps.cpp: laying out the records of a sort and building the sort
// record source.
#include "engine/requests/optimizer/sort_maps.h"

#include <algorithm>
#include <cstring>

#include "engine/data/intl/charset_cache.h"
#include "engine/data/intl/charset_text.h"
#include "engine/data/values/data_types.h"
#include "engine/requests/compiler/expression_descriptors.h"
#include "engine/requests/compiler/impure_layout.h"
#include "engine/shared/base/engine_errors.h"
#include "engine/requests/optimizer/optimizer_work.h"
#include "engine/shared/base/number_bitmap.h"

namespace Kolvane {

namespace {

// The flags word, a spare word and the handle of the sort: the handle
// takes the width of a pointer, so 16 bytes here.
constexpr uint32_t kSortImpureSize = 8 + sizeof(void*);
// Text sub-types from this one on carry a collation whose keys differ from
// the text itself.
constexpr int16_t kFirstCollatedSubType = 5;
// plan_key replaces this sub-type by the attachment's character set before it works out a key
// length.
constexpr int16_t kDynamicTextType = 127;
constexpr int16_t kOctetsSubType = 1;

// Works for any alignment except zero, which would divide by zero: round_up(13, 4) is 16, and
// round_up(16, 4) stays 16.
uint32_t round_up(uint32_t value, uint32_t alignment) { return (value + alignment - 1) / alignment * alignment; }

// True for text that is sorted by a collation key instead of its own bytes. plan_key then sizes
// the key separately and describes it as DT_CHAR.
bool collated_text(const ValueDescriptor& descriptor) {
    return CONV_is_text_type(descriptor.dtype) && descriptor.sub_type >= kFirstCollatedSubType;
}

// The longest collation key a sort takes whole: a quarter of a sort
// record, so that the record still has room for the values it carries.
constexpr size_t kWholeSortKeyLimit = kSortRecordLimit / 4;

// Bytes of the collation key of a text of length bytes.  Unlike an index
// key, a sort key is not cut at kMaxTextKeyLength: texts whose keys agree
// up to the cut would come out of the sort in no particular order, and a
// merge join relies on its rivers coming in the order of the comparison.
// Only a key longer than kWholeSortKeyLimit keeps the index key's length.
uint32_t collation_key_length(int16_t text_type, uint32_t length) {
    // The index key's length is worked out first, because it is the answer in two cases: no
    // collation object for the text type, and a whole key that is too long.
    const size_t index_length = CSET_index_key_length(static_cast<uint16_t>(kIndexKeyTextBase + text_type), length);
    const CollationObject* collation =
        text_type >= kFirstCollatedSubType ? CSET_text_type_object(static_cast<uint16_t>(text_type)) : nullptr;
    if (!collation)
        return static_cast<uint32_t>(index_length);
    // The key is given at least as many bytes as the text itself, even when the collation reports
    // a shorter key.
    const size_t whole = std::max<size_t>(collation->key_length(length), length);
    return static_cast<uint32_t>(whole <= kWholeSortKeyLimit ? whole : index_length);
}

// What is known of one sort key before offsets are given out. For collated text the descriptor
// describes the collation key, not the field's stored value.
struct KeyPlan {
    TreeNode* node = nullptr;
    ValueDescriptor descriptor;
    bool descending = false;
    bool nulls_first = false;
    uint16_t stream = 0;
    int16_t field_id = 0;
    bool is_field = false;
};

// A referenced field whose value travels in the sort record beside the keys.
struct CarriedField {
    uint16_t stream;
    uint16_t id;
};

// Reads key i of a node_sort. The node holds count expressions, then count descending flags, then
// count nulls-first flags; with 2 keys, key 1 has its flags in slots 3 and 5.
KeyPlan plan_key(OptimizerWork* work, TreeNode* sort, int i) {
    KeyPlan key;
    key.node = sort->node(i);
    const int count = sort->count;
    // Either group of flags may be absent. The node's length tells whether it is there, and a
    // missing group leaves its flag false.
    if (sort->length >= 2 * count)
        key.descending = sort->number(count + i) != 0;
    if (sort->length >= 3 * count)
        key.nulls_first = sort->number(2 * count + i) != 0;
    CMP_get_descriptor(work->context, work->scratch, key.node, &key.descriptor);
    if (collated_text(key.descriptor)) {
        // The collation key is sized from the text alone, so the 2 length bytes of a VARCHAR or
        // the closing byte of a CSTRING are taken off first: a VARCHAR descriptor of length 22
        // holds 20 bytes of text.
        uint32_t length = key.descriptor.length;
        if (key.descriptor.dtype == DT_VARCHAR)
            length -= 2;
        else if (key.descriptor.dtype == DT_CSTRING)
            length -= 1;
        int16_t text_type = key.descriptor.sub_type;
        if (text_type == kDynamicTextType && work->context->attachment)
            text_type = static_cast<int16_t>(work->context->attachment->charset);
        length = collation_key_length(text_type, length);
        key.descriptor.dtype = DT_CHAR;
        // The cut keeps the length within its 16-bit field and hides no oversized key: a key cut
        // to kSortRecordLimit still adds 4 bytes for its null flag, so check_length raises the
        // error.
        key.descriptor.length = static_cast<uint16_t>(std::min<uint32_t>(length, kSortRecordLimit));
    }
    if (key.node && key.node->kind == node_field) {
        key.is_field = true;
        // The stream and field id let restored_from_key match this key against the referenced
        // fields. A key that is an expression is never matched.
        key.stream = static_cast<uint16_t>(key.node->number(0));
        key.field_id = static_cast<int16_t>(key.node->number(1));
    }
    return key;
}

// The field is a key whose value can be taken back from the key.
bool restored_from_key(OptimizerWork* work, const std::vector<KeyPlan>& keys, uint16_t stream, uint16_t id) {
    for (const KeyPlan& key : keys) {
        if (!key.is_field || key.stream != stream || key.field_id != static_cast<int16_t>(id))
            continue;
        // The field's descriptor is fetched afresh, as the planned one may describe a collation
        // key. A collated text cannot be rebuilt from its key, so such a field has to be carried
        // as well.
        ValueDescriptor field;
        CMP_get_descriptor(work->context, work->scratch, key.node, &field);
        if (!CONV_is_text_type(field.dtype) || field.sub_type < kFirstCollatedSubType)
            return true;
    }
    return false;
}

// Lists the fields the sort must carry: those the request refers to in the sorted streams, less
// those whose value can be read back from a key. A stream without a bitmap of referenced fields
// adds none.
std::vector<CarriedField> carried_fields(OptimizerWork* work, const std::vector<uint8_t>& streams,
                                         const std::vector<KeyPlan>& keys) {
    std::vector<CarriedField> found;
    for (uint8_t stream : streams) {
        ScratchSlot* slot = OPTZ_slot(work, stream);
        if (!slot->referenced_fields)
            continue;
        // The walk starts below the first possible member, so field 0 is found too.
        int32_t id = -1;
        while (BITMAP_next_member(slot->referenced_fields, &id, kBitmapForward))
            if (!restored_from_key(work, keys, stream, static_cast<uint16_t>(id)))
                found.push_back({stream, static_cast<uint16_t>(id)});
    }
    // The whole list is turned round, streams included: fields 2 and 5 of stream 1 and field 0 of
    // stream 3 come out as 3:0, 1:5, 1:2. Items and offsets follow this order.
    std::reverse(found.begin(), found.end());
    return found;
}

// Writes the two descriptions of one key: a one-byte null flag, which is compared first, then the
// value 4 bytes further on. Where nulls go is thus settled by the flag's direction, independently
// of the value's own direction.
void describe_key(const KeyPlan& key, uint32_t offset, SortKeyDescription* pair) {
    pair[0].type = SortKeyType::text;
    pair[0].flags = key.nulls_first ? SKD_descending : 0;
    pair[0].length = 1;
    pair[0].offset = static_cast<uint16_t>(offset);
    pair[0].save_offset = 0;
    pair[1].type = OPTZ_sort_key_type(key.descriptor.dtype);
    pair[1].flags = key.descending ? SKD_descending : 0;
    // Only varying and NUL-terminated text with the octets character set in the low byte of its
    // sub-type is padded with zero bytes. For the sorts of a merge, mark_merge_sort clears this
    // flag again.
    if ((key.descriptor.dtype == DT_VARCHAR || key.descriptor.dtype == DT_CSTRING) &&
        (key.descriptor.sub_type & 0xFF) == kOctetsSubType)
        pair[1].flags |= SKD_pad_with_nul;
    pair[1].length = key.descriptor.length;
    pair[1].offset = static_cast<uint16_t>(offset + 4);
    pair[1].save_offset = 0;
}

// Offsets are kept in 16-bit fields, so the running length is checked as the record grows, not
// just at the end. A length equal to the limit is accepted.
void check_length(uint32_t length) {
    if (length > kSortRecordLimit)
        ERRS_post_error(qel_sort_rec_size_err, {STATUS_ARG_NUMBER, static_cast<QEL_STATUS>(length)});
}

}  // namespace

// The sort's key type for a data type. Types without a case of their own fall to unconverted.
SortKeyType OPTZ_sort_key_type(uint8_t dtype) {
    switch (dtype) {
    case DT_CHAR: return SortKeyType::text;
    case DT_CSTRING: return SortKeyType::cstring;
    case DT_VARCHAR: return SortKeyType::varying;
    case DT_SMALLINT: return SortKeyType::signed16;
    case DT_INTEGER: return SortKeyType::signed32;
    case DT_QUAD: return SortKeyType::quad;
    case DT_FLOAT: return SortKeyType::float32;
    case DT_DOUBLE:
    case DT_D_FLOAT: return SortKeyType::float64;
    case DT_DATE: return SortKeyType::sql_date;
    case DT_TIME: return SortKeyType::sql_time;
    case DT_TIMESTAMP: return SortKeyType::sql_timestamp;
    case DT_BIGINT: return SortKeyType::int64;
    default: return SortKeyType::unconverted;
    }
}

// Lays out the sort record in five steps that share one running offset: keys, null flags of the
// other items, carried values, record numbers and stream words, save slots. The keys come first
// because key_length counts words from the start of the record. A null sort gives a map without
// keys.
SortMap* OPTZ_make_sort_map(OptimizerWork* work, const std::vector<uint8_t>& streams,
                            const std::vector<uint8_t>& extra_streams, TreeNode* sort, bool project) {
    std::vector<KeyPlan> keys;
    for (int i = 0; sort && i < sort->count; ++i)
        keys.push_back(plan_key(work, sort, i));
    const std::vector<CarriedField> carried = carried_fields(work, streams, keys);
    std::vector<uint8_t> extras;
    for (uint8_t stream : extra_streams)
        if (std::find(streams.begin(), streams.end(), stream) == streams.end() &&
            std::find(extras.begin(), extras.end(), stream) == extras.end())
            extras.push_back(stream);

    // Must match the items written below exactly: one per key, one per carried field, a record
    // number and a stream word per sorted stream, and a record number per extra stream.
    const size_t item_count = keys.size() + carried.size() + 2 * streams.size() + extras.size();
    const size_t key_count = 2 * keys.size();
    // The map, its items and its key descriptions share one block of the pool. Each array has room
    // for at least one element, so neither is empty when there are no keys or items.
    const size_t items_at = round_up(sizeof(SortMap), alignof(SortMapItem));
    const size_t keys_at = items_at + std::max<size_t>(item_count, 1) * sizeof(SortMapItem);
    const size_t size = keys_at + std::max<size_t>(key_count, 1) * sizeof(SortKeyDescription);
    auto* memory = static_cast<uint8_t*>(work->context->default_pool->allocate(size, kSortMapType));
    // The key descriptions are not constructed one by one, so they rely on this clearing for their
    // starting state.
    std::memset(memory, 0, size);
    auto* map = new (memory) SortMap;
    map->items = new (memory + items_at) SortMapItem[std::max<size_t>(item_count, 1)];
    map->keys = reinterpret_cast<SortKeyDescription*>(memory + keys_at);
    map->item_count = static_cast<uint16_t>(item_count);
    map->key_count = static_cast<uint16_t>(key_count);
    map->flags = project ? kSortMapProject : 0;

    // 1. keys
    uint32_t offset = 0;
    // One cursor runs through all the items. The steps must therefore keep their order, and each
    // must move it on by the number of items it fills.
    SortMapItem* item = map->items;
    for (size_t i = 0; i < keys.size(); ++i, ++item) {
        // An INTEGER key followed by a CHAR(5) key puts the first flag at 0 and its value at 4 to
        // 7, the second flag at 8 and its value at 12 to 16. The offset ends at 17 and is rounded
        // up to 20, so key_length is 5 words.
        offset = round_up(offset, 4);
        describe_key(keys[i], offset, &map->keys[2 * i]);
        item->descriptor = keys[i].descriptor;
        // The address holds an offset within the sort record, not a pointer; it has to be added to
        // a record's start before use.
        item->descriptor.address = reinterpret_cast<uint8_t*>(uintptr_t{offset + 4});
        item->flag_offset = static_cast<uint16_t>(offset);
        item->stream = keys[i].stream;
        item->field_id = keys[i].is_field ? keys[i].field_id : 0;
        // Keeps the key's expression, the only link to its source when the key is not a field, as
        // stream and field id are then 0.
        item->node = keys[i].node;
        offset += 4 + keys[i].descriptor.length;
        check_length(offset);
    }
    offset = round_up(offset, 4);
    map->key_length = static_cast<uint16_t>(offset / 4);

    // 2. null flags of the other items
    for (SortMapItem* other = item; other != map->items + item_count; ++other)
        other->flag_offset = static_cast<uint16_t>(offset++);

    // 3. carried values
    for (const CarriedField& field : carried) {
        const RecordFormat* format = CMP_stream_format(work->context, work->scratch, field.stream);
        // A field beyond the record format, or one whose entry there has length zero, has no value
        // to carry, so the sort is refused.
        if (field.id >= format->count || !format->fields[field.id].length)
            ERRS_raise_message(kSortFieldMissingMessage);
        ValueDescriptor descriptor = format->fields[field.id];
        // The lower bound of 1 keeps round_up from dividing by zero for a type that reports no
        // alignment.
        offset = round_up(offset, std::max<uint32_t>(CONV_alignment_of_type(descriptor.dtype), 1));
        descriptor.address = reinterpret_cast<uint8_t*>(uintptr_t{offset});
        item->descriptor = descriptor;
        item->stream = field.stream;
        item->field_id = static_cast<int16_t>(field.id);
        offset += descriptor.length;
        check_length(offset);
        ++item;
    }

    // 4. record numbers and the sort stream's words
    offset = round_up(offset, 4);
    // Adds one 4-byte integer item at the current offset. The special field id tells such an item
    // from a carried field of the same stream.
    auto word_item = [&](uint8_t stream, int16_t id) {
        item->descriptor = CONV_describe(DT_INTEGER, 4, reinterpret_cast<uint8_t*>(uintptr_t{offset}));
        item->stream = stream;
        item->field_id = id;
        offset += 4;
        ++item;
    };
    for (uint8_t stream : streams)
        word_item(stream, kSortItemRecordNumber);
    // The record numbers of all sorted streams come before the first stream word, so the two words
    // of a stream are adjacent only when there is a single stream. Extra streams get a record
    // number but no stream word.
    for (uint8_t stream : streams)
        word_item(stream, kSortItemStreamWord);
    for (uint8_t stream : extras)
        word_item(stream, kSortItemRecordNumber);

    // 5. save slots of varying and NUL-terminated keys
    for (size_t i = 0; i < keys.size(); ++i) {
        SortKeyDescription& value = map->keys[2 * i + 1];
        // Collated text keys were turned into DT_CHAR by plan_key, so they take no save slot. The
        // offset is a multiple of 4 here, which keeps each 2-byte slot on an even offset.
        if (value.type == SortKeyType::varying || value.type == SortKeyType::cstring) {
            value.save_offset = static_cast<uint16_t>(offset);
            offset += 2;
        }
    }
    // The save slots are checked too, before the total is narrowed to 16 bits.
    check_length(offset);
    map->length = static_cast<uint16_t>(offset);
    return map;
}

// The map goes in argument 0, where mark_merge_sort picks it up again, and the source to be sorted
// in next. That source has already reserved its impure space, so the sort's own space is reserved
// after it.
StreamBlock* OPTZ_make_sort(OptimizerWork* work, const std::vector<uint8_t>& streams,
                            const std::vector<uint8_t>& extra_streams, StreamBlock* source, TreeNode* sort,
                            bool project) {
    SortMap* map = OPTZ_make_sort_map(work, streams, extra_streams, sort, project);
    StreamBlock* block = CMP_make_stream_block(work->context, StreamKind::sort, 1);
    block->next = source;
    block->arguments[0].object = map;
    block->impure_offset = CMP_reserve_aligned(work->scratch, kSortImpureSize, kImpureRecordAlignment);
    return block;
}

}  // namespace Kolvane
