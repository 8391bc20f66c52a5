// comparison.cpp: the ordering of any two values, and the text of a value
// in a wanted character set.
#include "engine/data/values/comparison.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "engine/data/values/charset_routines.h"
#include "engine/data/values/conversions.h"
#include "engine/data/values/numbers.h"
#include "engine/data/values/text_bytes.h"
#include "engine/shared/base/engine_errors.h"
#include "engine/shared/objects/engine_records.h"

namespace Kolvane {

namespace {

// Orders two values through a chain of attempts and extracts a value's text in a wanted character
// set. CONV_compare_any first compares like with like, then text with text, and last lets the
// higher-ranked type decide how the other value is read. Failures go to the ConversionErrors
// record passed down each path; when its routine returns, the caller still gets a number back.
// CONV_make_name builds on CONV_text_in_charset, which converts into the caller's buffer or into a
// pool block held by a ConversionBlock. The installed blob routine is the one piece of shared
// state.
constexpr int kBadTypeBugcheck = 189;
constexpr uint16_t kHighestPlainTextType = 4;  // text types above it may collate
constexpr size_t kNameLength = kObjectNameSize - 1;
// With the 2 bytes added in CONV_make_name this leaves 128 bytes of text after a VARCHAR count.
constexpr size_t kNameTextRoom = 128;

// Null until a routine is installed. The release store and acquire load let a thread that sees the
// pointer also see what was written before it was installed.
std::atomic<BlobComparisonRoutine> blob_comparison{nullptr};

// Compares instead of subtracting, so extremes such as INT32_MIN against 1 cannot overflow.
template <class T>
int order(T a, T b) {
    return a < b ? -1 : a > b ? 1 : 0;
}

// Rank of a type when two different types meet: the higher one decides.
int rank(int dtype) {
    switch (dtype) {
    case DT_CHAR:
        return 1;
    case DT_CSTRING:
        return 2;
    case DT_VARCHAR:
        return 3;
    case DT_SMALLINT:
        return 8;
    case DT_INTEGER:
        return 9;
    case DT_BIGINT:
        return 10;
    case DT_QUAD:
        return 11;
    case DT_FLOAT:
        return 12;
    case DT_DOUBLE:
        return 13;
    case DT_D_FLOAT:
        return 14;
    case DT_DATE:
        return 15;
    case DT_TIME:
        return 16;
    case DT_TIMESTAMP:
        return 17;
    case DT_BLOB:
        return 18;
    case DT_ARRAY:
        return 19;
    default:
        // Only the order of the ranks matters, not the gaps. An unlisted type gets 0, so a listed
        // type always decides over it.
        return 0;
    }
}

// The low half counts only when the high halves tie: (1, 0) is above (0, 999).
int compare_quads(QuadValue a, QuadValue b) {
    const int high = order(a.high, b.high);
    return high ? high : order(a.low, b.low);
}

int compare_timestamps(QEL_TIMESTAMP a, QEL_TIMESTAMP b) {
    const int date = order(a.timestamp_date, b.timestamp_date);
    return date ? date : order(a.timestamp_time, b.timestamp_time);
}

}  // namespace

// Looks at a.dtype alone and ignores scale, so the caller must make sure both match. Raw 150 at
// scale -2 and raw 15 at scale -1 both mean 1.5 but would come out as 1 here.
bool CONV_compare_same_type(const ValueDescriptor& a, const ValueDescriptor& b, int* result) {
    switch (a.dtype) {
    case DT_SMALLINT:
        *result = order(CONV_load<int16_t>(a.address), CONV_load<int16_t>(b.address));
        return true;
    case DT_INTEGER:
        *result = order(CONV_load<int32_t>(a.address), CONV_load<int32_t>(b.address));
        return true;
    case DT_DATE:
        *result = order(CONV_load<QEL_DATE>(a.address), CONV_load<QEL_DATE>(b.address));
        return true;
    case DT_TIME:
        *result = order(CONV_load<QEL_TIME>(a.address), CONV_load<QEL_TIME>(b.address));
        return true;
    case DT_TIMESTAMP:
        *result = compare_timestamps(CONV_load<QEL_TIMESTAMP>(a.address), CONV_load<QEL_TIMESTAMP>(b.address));
        return true;
    case DT_BIGINT:
        *result = order(CONV_load<int64_t>(a.address), CONV_load<int64_t>(b.address));
        return true;
    case DT_QUAD:
        *result = compare_quads(CONV_load<QuadValue>(a.address), CONV_load<QuadValue>(b.address));
        return true;
    case DT_FLOAT:
        *result = order(CONV_load<float>(a.address), CONV_load<float>(b.address));
        return true;
    case DT_DOUBLE:
        *result = order(CONV_load<double>(a.address), CONV_load<double>(b.address));
        return true;
    default:
        return false;
    }
}

namespace {

// Decides between byte order and the installed collation. The types as written are tested against
// the limit, while the resolved ones decide the exceptions: OCTETS on either side, or plain NONE
// or plain ASCII on both sides, is still ordered by bytes.
int compare_texts(const ValueDescriptor& a, const ValueDescriptor& b, const ConversionErrors& errors) {
    const auto written_a = static_cast<uint16_t>(a.sub_type);
    // Unsigned, so a text type with its top bit set counts as large: -1 becomes 65535 and passes
    // the test against 4.
    const auto written_b = static_cast<uint16_t>(b.sub_type);
    ValueDescriptor x = a;
    ValueDescriptor y = b;
    x.sub_type = CONV_resolve_text_type(a.sub_type, errors);
    y.sub_type = CONV_resolve_text_type(b.sub_type, errors);
    const bool octets = CONV_text_type_charset(x.sub_type) == CS_OCTETS ||
                        CONV_text_type_charset(y.sub_type) == CS_OCTETS;
    if ((written_a > kHighestPlainTextType || written_b > kHighestPlainTextType) && !octets) {
        const bool both_none = x.sub_type == CS_NONE && y.sub_type == CS_NONE;
        const bool both_ascii = x.sub_type == CS_ASCII && y.sub_type == CS_ASCII;
        if (!both_none && !both_ascii)
            return CONV_charset_routines().compare_text(x, y, errors);
    }
    return CONV_compare_text_bytes(CONV_text_bytes(a), CONV_text_bytes(b));
}

// b read as a's date type, then compared.
int compare_as_date(const ValueDescriptor& a, const ValueDescriptor& b, const ConversionErrors& errors) {
    // Zeroed, so that the comparison reads defined bytes even if the move fails and the error
    // routine returns. The same 8 bytes also serve as the 4-byte DATE or TIME.
    QEL_TIMESTAMP value{};
    ValueDescriptor temporary = CONV_describe(a.dtype, a.dtype == DT_TIMESTAMP ? 8 : 4, &value);
    CONV_move_value_cb(b, temporary, errors);
    int result = 0;
    CONV_compare_same_type(a, temporary, &result);
    return result;
}

int bad_types(const ConversionErrors& errors) {
    if (errors.in_engine)
        ERRS_raise_bugcheck(kBadTypeBugcheck);
    CONV_post_badblk(errors);
    return 0;
}

// a ranks at least as high as b and decides.
int compare_by_type(const ValueDescriptor& a, const ValueDescriptor& b, const ConversionErrors& errors) {
    // The smaller scale keeps the most decimals. Raw 15 at scale -1 against raw 149 at scale -2 is
    // compared at -2, as 150 against 149, giving 1.
    const int scale = CONV_is_text_type(b.dtype) ? a.scale : std::min(a.scale, b.scale);
    switch (a.dtype) {
    case DT_SMALLINT:
        // Reading into 32 bits leaves room for rescaling: 32767 at scale 0 becomes 3276700 at
        // scale -2. INTEGER is read into 64 bits below for the same reason.
        return order(CONV_as_long(a, scale, errors), CONV_as_long(b, scale, errors));
    case DT_INTEGER:
    case DT_BIGINT:
        return order(CONV_as_int64(a, scale, errors), CONV_as_int64(b, scale, errors));
    case DT_QUAD:
        return compare_quads(CONV_as_quad(a, scale, errors), CONV_as_quad(b, scale, errors));
    case DT_FLOAT:
        // A single-precision 0.1 widened to double differs from the double 0.1. Narrowing both
        // sides lets the text 0.1 equal a stored FLOAT 0.1.
        return order(static_cast<float>(CONV_as_double(a, errors)), static_cast<float>(CONV_as_double(b, errors)));
    case DT_DOUBLE:
        return order(CONV_as_double(a, errors), CONV_as_double(b, errors));
    case DT_DATE:
    case DT_TIME:
    case DT_TIMESTAMP:
        return compare_as_date(a, b, errors);
    case DT_BLOB: {
        // Loaded once, so the pointer tested is the pointer called even if another routine is
        // installed meanwhile.
        const BlobComparisonRoutine routine = blob_comparison.load(std::memory_order_acquire);
        if (routine)
            return routine(a, b, errors);
        CONV_post(errors, qel_wish_list, {STATUS_ARG_CODE, qel_datnotsup});
        return 0;
    }
    case DT_ARRAY:
        CONV_post_blob_not_supported(errors, "compare");
        return 0;
    // Reached when the deciding type has no reading here, such as a text type facing an unlisted
    // type.
    default:
        return bad_types(errors);
    }
}

}  // namespace

int CONV_compare_any(const ValueDescriptor& a, const ValueDescriptor& b, const ConversionErrors& errors) {
    // Values of one type but different scales skip this shortcut and are brought to a common scale
    // by compare_by_type.
    if (a.dtype == b.dtype && a.scale == b.scale) {
        int result = 0;
        if (CONV_compare_same_type(a, b, &result))
            return result;
    }
    if (CONV_is_text_type(a.dtype) && CONV_is_text_type(b.dtype))
        return compare_texts(a, b, errors);
    // The deciding value must be the first argument, so the operands are swapped and the sign
    // turned back. On equal ranks a decides.
    if (rank(a.dtype) < rank(b.dtype))
        return -compare_by_type(b, a, errors);
    return compare_by_type(a, b, errors);
}

int CONV_compare_values(const ValueDescriptor& a, const ValueDescriptor& b) {
    return CONV_compare_any(a, b, CONV_engine_errors());
}

void CONV_install_blob_comparison(BlobComparisonRoutine routine) {
    blob_comparison.store(routine, std::memory_order_release);
}

// ---- text in a wanted character set ----

uint8_t* ConversionBlock::allocate(size_t size) {
    // Clears block_ before asking the pool, so if allocate throws, the destructor has no stale
    // pointer to release. Pointers from an earlier allocate are invalid from here on.
    reset();
    const EngineContext* context = ENG_current_context();
    BlockPool* pool = context && context->default_pool ? context->default_pool : MEM_default_pool();
    block_ = static_cast<uint8_t*>(pool->allocate(size, 0));
    return block_;
}

void ConversionBlock::reset() {
    if (block_)
        BlockPool::release(block_);
    block_ = nullptr;
}

size_t CONV_text_in_charset(const ValueDescriptor& value, int16_t text_type, const uint8_t** address, uint8_t* buffer,
                            size_t size, ConversionBlock& allocated, const ConversionErrors& errors) {
    // A value that is not text is printed into buffer, and allocated stays unused.
    if (!CONV_is_text_type(value.dtype))
        return CONV_get_text_in_type(value, text_type, address, buffer, size, errors);
    const TextBytes text = CONV_text_bytes(value);
    *address = text.data;
    const uint16_t wanted = CONV_resolve_charset(CONV_text_type_charset(text_type), errors);
    const uint16_t own = CONV_resolve_charset(CONV_text_type_charset(value.sub_type), errors);
    // Only the character sets are compared, so texts that differ just in collation are returned in
    // place and remain valid only as long as the value's own bytes.
    if (own == wanted)
        return text.length;
    if (!errors.in_engine) {
        CONV_post_arith(errors);
        return 0;
    }
    const CharsetRoutines& routines = CONV_charset_routines();
    // The null target asks for an upper bound; the second call below returns the length really
    // written.
    const size_t needed = routines.convert_bytes(wanted, nullptr, 0, own, text.data, text.length, errors);
    uint8_t* target = buffer;
    size_t room = size;
    if (needed > size) {
        // The 4 spare bytes are not offered to the conversion. With size 130 and needed 200, the
        // block has 204 bytes and room is 200. The returned address then lives only until
        // allocated is reset or destroyed.
        target = allocated.allocate(needed + 4);
        room = needed;
    }
    *address = target;
    return routines.convert_bytes(wanted, target, room, own, text.data, text.length, errors);
}

void CONV_make_name(const ValueDescriptor& value, char* buffer, const ConversionErrors& errors) {
    uint8_t room[kNameTextRoom + 2];
    ConversionBlock allocated;
    const uint8_t* text = nullptr;
    size_t length = CONV_text_in_charset(value, CS_UNICODE_FSS, &text, room, sizeof room, allocated, errors);
    length = std::min(length, kNameLength);
    size_t n = 0;
    // Stops at the first blank, which drops CHAR padding but also anything after an inner blank:
    // "AB CD" gives "AB".
    while (n < length && text[n] != ' ')
        ++n;
    // A failed conversion may give length 0 with no usable address, so memcpy is skipped. Since n
    // is at most 32, the NUL fits the 33-byte buffer.
    if (n)
        std::memcpy(buffer, text, n);
    buffer[n] = '\0';
}

void CONV_make_name(const ValueDescriptor& value, char* buffer) { CONV_make_name(value, buffer, CONV_engine_errors()); }

}  // namespace Kolvane
