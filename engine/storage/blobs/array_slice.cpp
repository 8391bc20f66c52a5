// array_slice.cpp: array descriptions, get-slice and put-slice, single
// elements, and the array blocks of a transaction.

#include "engine/storage/blobs/array_slice.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>
#include <vector>

#include "common/memory/scope_guard.h"
#include "engine/data/values/conversions.h"
#include "engine/shared/base/engine_errors.h"
#include "engine/storage/cache/page_buffer.h"

namespace Kolvane {

namespace {

// Moves elements between a caller's buffer and an array, which is either a stored blob or a block
// in its transaction's list. Reading and writing share one path: the SDL is parsed, the array is
// found and its description checked, and SLICE_walk then calls move_element for each element.
// SliceControl carries the state of a walk, above all the high-water mark, the end of the array
// bytes that hold data. A put-slice keeps that mark in the block's effective_length, so that later
// slices of the transaction continue from it. The two installed routines supply relations and
// field descriptions from above this level.
std::atomic<ArrayFieldRoutine> array_field{nullptr};
std::atomic<ArrayRelationRoutine> array_relation{nullptr};

// Raises the error a slice routine placed in status.
[[noreturn]] void raise_slice_status(const QEL_STATUS* status) {
    // The code stands in status[1], followed by up to two pairs of tag and number. The two-number
    // case is tested first because the one-number test would match it too and lose the second
    // number.
    if (status[2] == STATUS_ARG_NUMBER && status[4] == STATUS_ARG_NUMBER)
        ERRS_post_error(status[1], {STATUS_ARG_NUMBER, status[3], STATUS_ARG_NUMBER, status[5]});
    if (status[2] == STATUS_ARG_NUMBER)
        ERRS_post_error(status[1], {STATUS_ARG_NUMBER, status[3]});
    ERRS_post_error(status[1]);
}

// The caller's parameters as the program's variables.
void load_variables(uint32_t length, const uint8_t* parameters, int32_t* variables) {
    // Variables the caller did not pass read as 0 instead of stack contents.
    std::fill(variables, variables + kSliceVariables, 0);
    const uint32_t bytes = std::min(length, kSliceMaxParameters);
    // Only whole 4-byte variables are taken: 10 bytes of parameters fill two and the last 2 bytes
    // are dropped.
    if (parameters && bytes)
        std::memcpy(variables, parameters, bytes & ~3u);
}

// Reads up to length bytes of a stream blob -> bytes read.
uint32_t read_bytes(EngineContext* context, BlobHandle* blob, uint8_t* target, uint32_t length) {
    uint32_t got = 0;
    while (got < length && !(blob->flags & BLOBF_EOF)) {
        // A segment length is 16 bits wide, so a longer read is made in pieces. The loop goes on
        // after a short piece and ends only at the wanted length or at the end of the blob.
        const auto piece = static_cast<uint16_t>(std::min<uint32_t>(length - got, kBlobReadPiece));
        got += BLOB_get_segment(context, blob, target + got, piece);
    }
    return got;
}

// The walk's callback for one element: array_element points into the array's data, and
// control->slice_element is the current place in the caller's buffer. control->store picks the
// direction.
void move_element(SliceControl* control, const ValueDescriptor& array_element) {
    // Tested before either side is touched, so a buffer that is too small fails without a write
    // past its end.
    if (!SLICE_element_room(*control))
        ERRS_post_error(qel_out_of_bounds);
    uint8_t* next = control->slice_element.address + control->slice_element_length;
    // An address below the base would give a negative offset, which would pass the high-water
    // comparison below as if the element were held.
    if (array_element.address < control->array_base)
        ERRS_raise_message(198);
    const auto offset = static_cast<int32_t>(array_element.address - control->array_base);
    if (control->store) {
        // A write beyond the mark first zeroes the gap, because all bytes below the mark count as
        // data. With the mark at 8 and a 4-byte element at offset 20, bytes 8 to 19 are zeroed and
        // the mark becomes 24.
        if (offset > control->high_water)
            std::memset(control->array_base + control->high_water, 0,
                        static_cast<size_t>(offset - control->high_water));
        CONV_move_value(control->slice_element, array_element);
        // Rewriting a lower element must not pull the mark down, or the elements above it would no
        // longer count as held.
        control->high_water = std::max(control->high_water, offset + static_cast<int32_t>(array_element.length));
        ++control->count;
    } else if (offset + static_cast<int32_t>(array_element.length) <= control->high_water) {
        CONV_move_value(array_element, control->slice_element);
        ++control->count;
    } else {
        // The array holds no data for this element: the caller gets zeros, and count stays as it
        // is, so the element is missing from the byte count BLOB_get_slice returns.
        std::memset(control->slice_element.address, 0, control->slice_element_length);
    }
    // Moves on even when nothing was copied, so that each later element keeps its own place in the
    // buffer.
    control->slice_element.address = next;
}

// A description shorter than one dimension: the blob is no array.  Its
// bytes may come from any client, so this is damage of that blob (message
// 193), not a bugcheck that would stop the whole database.
[[noreturn]] void short_description() { ERRS_raise_corruption(193); }

// Checks the description read from an array blob.
void check_description(const ArrayDescription& description) {
    // Comes first so that a blob too short to be an array gets message 193; fields that contradict
    // each other get 201 below.
    if (description.length < kArrayShortestDescription)
        short_description();
    // The product is taken in 64 bits: in 32 bits, a count of 2^30 with 4-byte elements would wrap
    // to 0 and agree with a total length of 0. Callers size their buffers by total_length and rely
    // on this check.
    if (description.dimensions < 1 || description.dimensions > kArrayMaxDimensions ||
        description.length != ARRAY_description_length(description.dimensions) || description.total_length < 0 ||
        !description.element_length ||
        int64_t{description.count} * description.element_length != description.total_length)
        ERRS_raise_corruption(201);
}

// Makes an empty, zeroed array block and puts it at the head of the transaction's list, which is
// where later calls find it by number or by stored id. It stays there until BLOB_free_array.
ArraySlice* new_array(EngineContext* context, TransactionRecord* transaction, const ArrayDescription& description) {
    BlockPool* pool = transaction->pool ? transaction->pool : context->database->permanent_pool;
    auto* array = new (pool->allocate(sizeof(ArraySlice), kArraySliceType)) ArraySlice();
    // Releases the block if allocating its data throws; until then nothing else refers to it.
    auto drop = make_scope_guard([&] { BlockPool::release(array); });
    array->description = description;
    const auto total = static_cast<size_t>(description.total_length);
    // An array without elements still asks for one byte, so the request is never for zero bytes.
    array->data = static_cast<uint8_t*>(pool->allocate(std::max<size_t>(total, 1), kArraySliceType));
    drop.dismiss();
    std::memset(array->data, 0, total);
    array->transaction = transaction;
    array->number = BLOB_next_temporary_number();
    array->next = transaction->arrays;
    transaction->arrays = array;
    return array;
}

// The relation the SDL names: through the installed relation routine,
// which reads the catalogue for a relation not loaded yet, else among the
// relations already in the vector.
RelationBlock* slice_relation(EngineContext* context, const SliceInfo& info) {
    // An installed routine has the last word: when it finds nothing, message 196 is raised and the
    // vector is not searched.
    if (const ArrayRelationRoutine routine = array_relation.load(std::memory_order_acquire)) {
        if (RelationBlock* relation = routine(context, info.relation_id, info.relation_name))
            return relation;
        ERRS_raise_message(196);
    }
    const RelationVector* relations = context->database->relations;
    // The vector may be missing and its slots may be null; both simply count as no match.
    for (uint32_t id = 0; relations && id < relations->count; ++id) {
        RelationBlock* relation = relations->relations[id];
        if (!relation)
            continue;
        // A negative id means the SDL named the relation, so names are compared; a relation
        // without a name then never matches.
        if (info.relation_id >= 0 ? relation->id == info.relation_id
                                  : relation->name && std::string_view(relation->name, relation->name_length) ==
                                                          std::string_view(info.relation_name))
            return relation;
    }
    ERRS_raise_message(196);
}

// The description of the slice's field, from the installed field routine
// (none, or not an array field: message 197), checked as a stored one is.
ArrayDescription field_description(EngineContext* context, RelationBlock* relation, const SliceInfo& info) {
    const ArrayFieldRoutine routine = array_field.load(std::memory_order_acquire);
    ArrayDescription description{};
    if (!routine || !routine(context, relation, info.field_id, info.field_name, &description))
        ERRS_raise_message(197);
    // The routine's answer gets the same checks as a blob's, because new_array allocates from its
    // total length.
    check_description(description);
    return description;
}

// Whether an array's description is the field's: the same element type and
// the same shape, so that the subscripts of the field's slices address the
// array's own elements.
bool same_array(const ArrayDescription& array, const ArrayDescription& field) {
    if (array.dimensions != field.dimensions || array.element_length != field.element_length ||
        array.length != field.length || array.count != field.count || array.total_length != field.total_length)
        return false;
    // The element type is taken from the first dimension's descriptor, so the others are not
    // compared.
    const StoredDescriptor& a = array.dimension[0].descriptor;
    const StoredDescriptor& f = field.dimension[0].descriptor;
    if (a.dtype != f.dtype || a.scale != f.scale || a.length != f.length || a.sub_type != f.sub_type)
        return false;
    // Equal totals are not enough: bounds 1 to 3 and 0 to 2 both give three elements, but
    // subscript 1 is the first element of one and the second of the other.
    for (int i = 0; i < array.dimensions; ++i) {
        const ArrayDimension& x = array.dimension[i];
        const ArrayDimension& y = field.dimension[i];
        if (x.stride != y.stride || x.lower != y.lower || x.upper != y.upper)
            return false;
    }
    return true;
}

// An array the put-slice found for the id: refused (invalid_array_id) when
// it is not an array of the slice's field.
ArraySlice* of_field(ArraySlice* array, const ArrayDescription& field) {
    if (!same_array(array->description, field))
        ERRS_post_error(qel_invalid_array_id);
    return array;
}

// The array put-slice writes into.  Whatever the id names (an array block
// of the transaction or a stored blob of any relation), its description must
// be the field's before anything is written into it.
ArraySlice* array_to_write(EngineContext* context, TransactionRecord* transaction, const BlobId& id,
                           RelationBlock* relation, const SliceInfo& info) {
    // A temporary id can only name a block in this transaction's own list; an unknown number is
    // refused and never treated as a new array.
    if (id.temporary()) {
        for (ArraySlice* array = transaction->arrays; array; array = array->next)
            if (array->number == id.number)
                return of_field(array, field_description(context, relation, info));
        ERRS_post_error(qel_invalid_array_id);
    }
    const ArrayDescription field = field_description(context, relation, info);
    if (!id.null()) {
        // An earlier put-slice may already have copied this stored array. Its block is used again,
        // since a fresh copy of the blob would lack the elements written since.
        for (ArraySlice* array = transaction->arrays; array; array = array->next)
            if (array->stored_relation == id.relation_id && array->stored_number == id.number)
                return of_field(array, field);
        ArrayDescription description;
        BlobHandle* blob = BLOB_open_array(context, transaction, id, &description);
        auto close = make_scope_guard([&] { BLOB_close(context, blob); });
        if (!same_array(description, field))
            ERRS_post_error(qel_invalid_array_id);
        // The stored elements are copied into a new block, so a slice that covers part of the
        // array leaves the rest as it was. The blob itself is only read.
        ArraySlice* array = new_array(context, transaction, description);
        array->stored_relation = id.relation_id;
        array->stored_number = id.number;
        // The test keeps the unsigned subtraction from wrapping when the blob is shorter than its
        // description says.
        const uint32_t stored = blob->length > description.length ? blob->length - description.length : 0;
        const uint32_t wanted = std::min<uint32_t>(stored, static_cast<uint32_t>(description.total_length));
        // The mark is set to what was really read: a blob with 100 element bytes out of a total
        // length of 400 gives 100, and the rest of the block stays zero. No seek is needed,
        // because BLOB_open_array leaves the blob just after its description.
        array->effective_length = static_cast<int32_t>(read_bytes(context, blob, array->data, wanted));
        return array;
    }
    // The null id: a new array with the field's own description.
    return new_array(context, transaction, field);
}

// The walk's view of the caller's buffer (null or empty: no room at all).
void set_slice_buffer(SliceControl* control, const ValueDescriptor& element, uint8_t* slice, uint32_t length) {
    // The descriptor gives the element's type and length, and its address is the moving position
    // in the buffer. For a null buffer both position and end are null, whatever length was passed.
    control->slice_element = element;
    control->slice_element.address = slice;
    control->slice_end = slice ? slice + length : nullptr;
    control->slice_element_length = element.length;
}

}  // namespace

// The release store pairs with the acquire load in field_description: a thread that sees the
// routine also sees what was written before it was installed.
void BLOB_install_array_field(ArrayFieldRoutine routine) { array_field.store(routine, std::memory_order_release); }

void BLOB_install_array_relation(ArrayRelationRoutine routine) {
    array_relation.store(routine, std::memory_order_release);
}

// Reads the description in two steps, since its full length is known only from its head. On
// success the caller owns the open blob and must close it; on a failure the guard closes it here.
BlobHandle* BLOB_open_array(EngineContext* context, TransactionRecord* transaction, const BlobId& id,
                            ArrayDescription* description) {
    context = PCACHE_context(context);
    BlobHandle* blob = BLOB_open(context, transaction, id);
    auto close = make_scope_guard([&] { BLOB_close(context, blob); });
    uint8_t bytes[sizeof(ArrayDescription)] = {};
    // One dimension, 40 bytes, is the least any array has, so that much can be asked for before
    // the real length is known.
    if (read_bytes(context, blob, bytes, kArrayShortestDescription) < kArrayShortestDescription)
        short_description();
    *description = ARRAY_decode_description(bytes, kArrayShortestDescription);
    uint32_t length = kArrayShortestDescription;
    // Three dimensions give a length of 88, so 48 more bytes are read. A length above the 400
    // bytes the buffer holds is not followed, and check_description then refuses it.
    if (description->length > kArrayShortestDescription && description->length <= sizeof(ArrayDescription)) {
        const uint32_t rest = description->length - kArrayShortestDescription;
        if (read_bytes(context, blob, bytes + kArrayShortestDescription, rest) < rest)
            short_description();
        length = description->length;
    }
    *description = ARRAY_decode_description(bytes, length);
    check_description(*description);
    close.dismiss();
    return blob;
}

// Reads the part of the array the slice needs into memory, then lets the walk copy elements from
// there to the caller's buffer.
uint32_t BLOB_get_slice(EngineContext* context, TransactionRecord* transaction, const BlobId& id, const uint8_t* sdl,
                        uint32_t sdl_length, uint32_t parameter_length, const uint8_t* parameters,
                        uint32_t slice_length, uint8_t* slice) {
    context = PCACHE_context(context);
    int32_t variables[kSliceVariables];
    load_variables(parameter_length, parameters, variables);
    QEL_STATUS status[QEL_STATUS_LENGTH] = {};
    SliceInfo info;
    // A nonzero result means that the parser has put its error in status.
    if (SLICE_parse_sdl(status, sdl, sdl_length, &info, variables))
        raise_slice_status(status);
    ArrayDescription description;
    BlobHandle* blob = BLOB_open_array(context, transaction, id, &description);
    auto close = make_scope_guard([&] { BLOB_close(context, blob); });
    // Only what the blob holds is read (and held): the description alone
    // does not make the server set aside its total length.
    const uint32_t stored = blob->length > description.length ? blob->length - description.length : 0;
    // The lesser of what is stored and what the description claims, so neither a short blob nor
    // extra bytes after the elements lead to a read outside data.
    const uint32_t held = std::min<uint32_t>(stored, static_cast<uint32_t>(description.total_length));
    std::vector<uint8_t> data(held);
    const uint32_t element_length = description.element_length;
    int32_t high_water = 0;
    // When the SDL's subscript ranges are known before the walk, two subscripts bound the bytes to
    // read; otherwise all held elements are read.
    if (info.ranges_known && info.dimensions == description.dimensions) {
        // Only the elements between the lowest and highest subscripts used.
        const int32_t first = SLICE_compute_subscript(status, description, info.dimensions, info.lower);
        // Skipped when the lower corner failed, so that status still holds that first error.
        const int32_t last = first < 0 ? -1 : SLICE_compute_subscript(status, description, info.dimensions, info.upper);
        if (first < 0 || last < 0)
            raise_slice_status(status);
        // With 4-byte elements 5 to 9, from is 20 and to is 40; if the blob holds only 30 bytes,
        // to becomes 30.
        const uint32_t to =
            std::min<uint32_t>((static_cast<uint32_t>(std::max(first, last)) + 1) * element_length, held);
        // Capped at to, so a slice that starts beyond the stored elements reads 0 bytes instead of
        // letting to - from wrap.
        const uint32_t from = std::min<uint32_t>(static_cast<uint32_t>(std::min(first, last)) * element_length, to);
        BLOB_seek(blob, kBlobSeekAbsolute, static_cast<int32_t>(description.length + from));
        // The bytes land at their true offset in data, and the mark counts from the array's start,
        // because move_element compares offsets from array_base.
        high_water = static_cast<int32_t>(from + read_bytes(context, blob, data.data() + from, to - from));
    } else {
        BLOB_seek(blob, kBlobSeekAbsolute, description.length);
        high_water = static_cast<int32_t>(read_bytes(context, blob, data.data(), held));
    }
    SliceControl control;
    set_slice_buffer(&control, info.element, slice, slice_length);
    control.array_base = data.data();
    control.high_water = high_water;
    control.move = move_element;
    control.context = context;
    if (SLICE_walk(status, sdl, sdl_length, description, variables, &control))
        raise_slice_status(status);
    // Counts the elements copied from stored data; those filled with zeros are left out.
    return static_cast<uint32_t>(control.count) * info.element.length;
}

// Writes into an array block in memory, never into the stored blob. The relation, the field and
// the array are all settled before the first element moves.
void BLOB_put_slice(EngineContext* context, TransactionRecord* transaction, BlobId* id, const uint8_t* sdl,
                    uint32_t sdl_length, uint32_t parameter_length, const uint8_t* parameters, uint32_t slice_length,
                    const uint8_t* slice) {
    context = PCACHE_context(context);
    // The array block needs a transaction to own it, in whose list later calls look for it.
    if (!transaction)
        ERRS_post_error(qel_segstr_no_trans);
    int32_t variables[kSliceVariables];
    load_variables(parameter_length, parameters, variables);
    QEL_STATUS status[QEL_STATUS_LENGTH] = {};
    SliceInfo info;
    if (SLICE_parse_sdl(status, sdl, sdl_length, &info, variables))
        raise_slice_status(status);
    RelationBlock* relation = slice_relation(context, info);
    ArraySlice* array = array_to_write(context, transaction, *id, relation, info);
    SliceControl control;
    set_slice_buffer(&control, info.element, const_cast<uint8_t*>(slice), slice_length);  // read only: storing
    control.array_base = array->data;
    // Starts from what earlier slices left, so their elements count as data and only a gap above
    // them is zeroed.
    control.high_water = array->effective_length;
    control.store = true;
    control.move = move_element;
    control.context = context;
    {
        // The elements written before a failure stay below the high-water mark.
        auto keep =
            make_scope_guard([&] { array->effective_length = std::max(array->effective_length, control.high_water); });
        // On failure the guard still saves the mark, but *id is not changed; a block made for this
        // call stays in the transaction's list.
        if (SLICE_walk(status, sdl, sdl_length, array->description, variables, &control))
            raise_slice_status(status);
    }
    *id = BlobId{0, array->number};
}

// Fetches one element straight from the blob without a walk. The returned descriptor points into
// buffer, so it is valid only as long as buffer is.
ValueDescriptor BLOB_get_array_element(EngineContext* context, TransactionRecord* transaction, const BlobId& id,
                                       int count, const int32_t* subscripts, uint8_t* buffer, uint32_t buffer_length) {
    context = PCACHE_context(context);
    ArrayDescription description;
    BlobHandle* blob = BLOB_open_array(context, transaction, id, &description);
    auto close = make_scope_guard([&] { BLOB_close(context, blob); });
    QEL_STATUS status[QEL_STATUS_LENGTH] = {};
    const int32_t index = SLICE_compute_subscript(status, description, count, subscripts);
    // A negative index is the failure answer of SLICE_compute_subscript, which has then filled
    // status.
    if (index < 0)
        raise_slice_status(status);
    const uint32_t length = description.element_length;
    // Checked before the buffer is cleared, as clearing already writes the element's full length.
    if (buffer_length < length)
        ERRS_post_error(qel_imp_exc);
    // An element beyond the stored data may read no bytes at all; clearing first makes it come out
    // as zeros.
    std::memset(buffer, 0, length);
    // Element 3 of 8 bytes after a 40-byte description starts at 40 + 3 x 8 = 64.
    BLOB_seek(blob, kBlobSeekAbsolute, static_cast<int32_t>(description.length + uint32_t(index) * length));
    read_bytes(context, blob, buffer, length);
    ValueDescriptor element = CONV_descriptor_from_stored(description.dimension[0].descriptor, nullptr);
    // The length comes from the array's element_length, the number of bytes read above, and
    // replaces the one in the stored descriptor.
    element.length = static_cast<uint16_t>(length);
    element.address = buffer;
    return element;
}

// Uses the block's transaction pointer, so it must run while the transaction record still exists.
// The array must not be used afterwards.
void BLOB_free_array(ArraySlice* array) {
    TransactionRecord* transaction = array->transaction;
    // Walks the links rather than the blocks, so the head of the list needs no case of its own.
    for (ArraySlice** link = &transaction->arrays; *link; link = &(*link)->next) {
        if (*link == array) {
            *link = array->next;
            break;
        }
    }
    // The data goes first, because its pointer is kept in the block released next.
    BlockPool::release(array->data);
    BlockPool::release(array);
}

}  // namespace Kolvane
