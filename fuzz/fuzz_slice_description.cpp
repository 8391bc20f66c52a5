// fuzz_slice_description.cpp: slice descriptions come from clients with the
// buffers of get-slice and put-slice; any description, parameters and
// buffer length must end (moving elements or raising an error) without
// touching memory outside the array or the buffer, and in work bounded by
// the buffer.  The arrays live in memory: array blocks of a transaction and
// temporary stream blobs, which never reach a page.
//
// Input: byte 0 picks the options (bits 0-1 the field whose description
// the blob read by the get-slice carries: 1 INTEGER [-2:1, 3:5], 2
// VARCHAR(3) [1:4], 3 DOUBLE [0:2, 0:2, 0:2], 0 field 1's with the
// overlay below; bit 2 the blob holds all its elements, else half of them;
// bit 3 a single element is read at the subscripts the first parameters
// give); byte 1 the caller's buffer in 2-byte units (0: none, a null
// buffer); byte 2 the bytes of parameters n, then n bytes of them; with
// field 0, a byte m and m bytes laid over the description's first bytes;
// the rest is the description, run by a put-slice into a new array, a
// put-slice into that array again, and a get-slice.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <new>
#include <vector>

#include "common/errors/exceptions.h"
#include "common/memory/memory_pool.h"
#include "engine/data/values/stored_descriptor.h"
#include "engine/shared/objects/metadata_records.h"
#include "engine/shared/objects/transaction_record.h"
#include "engine/storage/blobs/array_slice.h"
#include "engine/storage/blobs/blob.h"
#include "fuzz/fuzz_engine.h"

using namespace Kolvane;

namespace {

constexpr uint16_t kRelationId = 128;

// The description of an array of element type and length over dimensions
// {lower, upper}, row-major.
ArrayDescription description_of(uint8_t dtype, uint16_t length,
                                std::initializer_list<std::pair<int32_t, int32_t>> bounds) {
    ArrayDescription d{};
    d.version = 1;
    d.dimensions = static_cast<uint8_t>(bounds.size());
    d.struct_count = 1;
    d.element_length = length;
    d.length = ARRAY_description_length(d.dimensions);
    ValueDescriptor element;
    element.dtype = dtype;
    element.length = length;
    int32_t stride = 1;
    const auto* last = bounds.end();
    for (int i = d.dimensions - 1; i >= 0; --i) {
        const auto& [lower, upper] = *--last;
        d.dimension[i] = {CONV_stored_from_descriptor(element, 0), stride, lower, upper};
        stride *= upper - lower + 1;
    }
    d.count = stride;
    d.total_length = stride * length;
    return d;
}

const ArrayDescription& field_description(int field) {
    static const ArrayDescription fields[] = {
        description_of(DT_INTEGER, 4, {{-2, 1}, {3, 5}}),
        description_of(DT_VARCHAR, 5, {{1, 4}}),
        description_of(DT_DOUBLE, 8, {{0, 2}, {0, 2}, {0, 2}}),
    };
    return fields[(field >= 1 && field <= 3 ? field : 1) - 1];
}

bool array_field(EngineContext*, RelationBlock*, int32_t field_id, const char*, ArrayDescription* description) {
    if (field_id < 1 || field_id > 3)
        return false;
    *description = field_description(field_id);
    return true;
}

// The relation the descriptions name (by id 128), once per process.
void set_up_relation() {
    DatabaseRecord* database = Kolvane::fuzz::fuzz_database();
    static RelationBlock relation;
    static RelationBlock* slots[kRelationId + 1] = {};
    static RelationVector vector;
    relation.id = kRelationId;
    relation.name = const_cast<char*>("ARRAYS");
    relation.name_length = 6;
    relation.flags = REL_scanned;
    slots[kRelationId] = &relation;
    vector.count = kRelationId + 1;
    vector.relations = slots;
    database->relations = &vector;
    BLOB_install_array_field(array_field);
}

// Reads the input's fields in order; what is missing reads as zeros.
class Input {
public:
    Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
    std::vector<uint8_t> bytes(size_t count) {
        count = std::min(count, size_ - at_);
        std::vector<uint8_t> taken(data_ + at_, data_ + at_ + count);
        at_ += count;
        return taken;
    }
    std::vector<uint8_t> rest() { return bytes(size_ - at_); }

private:
    const uint8_t* data_;
    size_t size_;
    size_t at_ = 0;
};

// Runs one call; an error must be thrown with its code in the vector.
template <typename Call>
void guarded(const QEL_STATUS* status, Call call) {
    try {
        call();
    } catch (const status_exception&) {
        if (status[0] != 1 || status[1] == 0)
            __builtin_trap();
    }
}

// Bytes a blob keeps in its handle's buffer: below the page size less the
// blob record's margin, so that no blob of the target reaches a page.
constexpr uint32_t kInMemoryBlob = 900;

// An array blob of the transaction: the description (its length field's
// bytes, at least one dimension's and at most a whole description), then up
// to `held` bytes of elements (a pattern a fetch can move), as a closed
// temporary stream blob.
BlobId array_blob(EngineContext* context, TransactionRecord* transaction, const ArrayDescription& description,
                  uint32_t held) {
    const uint8_t bpb[] = {qel_bpb_version1, qel_bpb_type, 1, qel_bpb_type_stream};
    BlobId id;
    BlobHandle* blob = BLOB_create_with_bpb(context, transaction, &id, sizeof bpb, bpb);
    const uint32_t head = std::clamp<uint32_t>(description.length, kArrayShortestDescription, sizeof description);
    std::vector<uint8_t> bytes(std::min(head + held, kInMemoryBlob));
    std::memcpy(bytes.data(), &description, std::min<size_t>(head, bytes.size()));
    for (size_t i = head; i < bytes.size(); ++i)
        bytes[i] = static_cast<uint8_t>(i * 7 + 1);
    BLOB_put_segment(context, blob, bytes.data(), static_cast<uint16_t>(bytes.size()));
    BLOB_close(context, blob);
    return id;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    set_up_relation();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Input input(data, size);
    const uint8_t options = input.byte();
    const uint32_t slice_length = uint32_t{input.byte()} * 2;
    const std::vector<uint8_t> parameters = input.bytes(input.byte());
    const int field = options & 3;
    ArrayDescription description = field_description(field);
    if (field == 0) {
        const std::vector<uint8_t> overlay = input.bytes(input.byte());
        std::memcpy(&description, overlay.data(), std::min(overlay.size(), sizeof description));
    }
    const std::vector<uint8_t> sdl = input.rest();  // exact size: no slack to over-read into

    Kolvane::fuzz::FuzzContext fuzz;
    EngineContext* context = fuzz.context();
    int64_t usage = 0;
    int64_t peak = 0;
    BlockPool* pool = MEM_create_pool(0, &usage, &peak);
    context->default_pool = pool;
    context->quantum = 100;
    TransactionRecord transaction;
    transaction.attachment = context->attachment;
    transaction.pool = pool;
    context->transaction = &transaction;

    // The caller's buffer: exactly its length (null when empty), so that a
    // byte moved past it is reported.
    std::vector<uint8_t> buffer(slice_length, 0x5A);
    uint8_t* slice = slice_length ? buffer.data() : nullptr;
    const uint8_t* program = sdl.empty() ? nullptr : sdl.data();
    const auto program_length = static_cast<uint32_t>(sdl.size());
    const auto parameter_length = static_cast<uint32_t>(parameters.size());
    const uint8_t* parameter_bytes = parameters.empty() ? nullptr : parameters.data();

    BlobId written;
    guarded(fuzz.status(), [&] {
        BLOB_put_slice(context, &transaction, &written, program, program_length, parameter_length, parameter_bytes,
                       slice_length, slice);
        BLOB_put_slice(context, &transaction, &written, program, program_length, parameter_length, parameter_bytes,
                       slice_length, slice);
    });
    guarded(fuzz.status(), [&] {
        const auto total = static_cast<uint32_t>(
            std::clamp<int32_t>(description.total_length, 0, static_cast<int32_t>(kInMemoryBlob)));
        const BlobId id = array_blob(context, &transaction, description, (options & 4) ? total : total / 2);
        BLOB_get_slice(context, &transaction, id, program, program_length, parameter_length, parameter_bytes,
                       slice_length, slice);
        if (options & 8) {
            int32_t subscripts[kArrayMaxDimensions] = {};
            std::memcpy(subscripts, parameters.data(), std::min(parameters.size(), sizeof subscripts));
            uint8_t element[512];
            BLOB_get_array_element(context, &transaction, id, description.dimensions, subscripts, element,
                                   sizeof element);
        }
    });
    context->transaction = nullptr;
    MEM_delete_pool(pool);
    return 0;
}
