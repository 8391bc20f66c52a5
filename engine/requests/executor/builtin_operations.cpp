// builtin_operations.cpp: CAST, concatenation, SUBSTRING, UPPER,
// generators, db-keys, record versions, array elements, lock states, access
// masks, internal information, the current date and time, string predicates.
#include "engine/requests/executor/builtin_operations.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <ctime>
#include <new>

#include "common/memory/scope_guard.h"
#include "engine/data/intl/charset_cache.h"
#include "engine/data/intl/charset_text.h"
#include "engine/data/values/comparison.h"
#include "engine/data/values/conversions.h"
#include "engine/data/values/numbers.h"
#include "engine/data/values/text_bytes.h"
#include "engine/requests/compiler/expression_descriptors.h"
#include "engine/requests/executor/request_flags.h"
#include "engine/shared/base/engine_errors.h"
#include "engine/shared/base/engine_lock.h"
#include "engine/shared/base/number_bitmap.h"
#include "engine/shared/objects/transaction_record.h"
#include "engine/storage/blobs/array_slice.h"
#include "engine/storage/blobs/blob.h"
#include "engine/storage/records/data_page.h"
#include "engine/storage/space/page_space.h"

namespace Kolvane {

namespace {

constexpr int kBadValueNode = 232;
constexpr int kNotAnArray = 261;
constexpr size_t kTextTemporary = 32;      // a non-text value printed as text
constexpr size_t kSecondTemporary = 256;   // the second text of a concatenation
constexpr size_t kPatternTemporary = 128;  // patterns and escapes of the string predicates
constexpr size_t kMergedPatternSize = 256;
constexpr uint16_t kBlobPiece = 1024;
constexpr uint8_t kAttachmentProbeLevel = 6;  // exclusive

EngineContext* context_or_current(EngineContext* context) { return context ? context : ENG_current_context(); }

// Results are allocated from the context's default pool when there is one. The process-wide pool
// serves a thread without a context, or a context whose pool is not set.
BlockPool* text_pool() {
    const EngineContext* context = ENG_current_context();
    return context && context->default_pool ? context->default_pool : MEM_default_pool();
}

// The node's owned text buffer made ready for length bytes.  A buffer too
// small is replaced, but the old one is released only when this object
// goes, so that a source that still lies in it can be copied first.
class OwnedText {
public:
    // CountedString::length holds the buffer's capacity here, not the length of the value in it;
    // the value's own length goes only into the descriptor. A later evaluation of the node
    // therefore reuses the buffer whenever length fits. The first request for 10 bytes allocates
    // 14, so a following one for 12 keeps the same block, while one for 15 replaces it.
    OwnedText(ImpureValue* impure, size_t length) {
        if (length > kLongestText) ERRS_post_error(qel_arith_except);
        if (!impure->text || impure->text->length < length) {
            // The four spare bytes never take the capacity past kLongestText, which also keeps the
            // narrowing to 16 bits below within the bound checked above.
            const size_t capacity = std::min<size_t>(length + 4, kLongestText);
            void* block = text_pool()->allocate(CountedString::bytes_for(capacity), 0);
            auto* text = new (block) CountedString;
            text->length = static_cast<uint16_t>(capacity);
            // The old buffer is detached from the node before the new one is attached, so exactly
            // one of the two is owned by the node and the other by this object.
            replaced_ = impure->text;
            impure->text = text;
        }
        bytes_ = reinterpret_cast<uint8_t*>(impure->text->text());
    }
    ~OwnedText() {
        if (replaced_) BlockPool::release(replaced_);
    }
    // A copy would release the same replaced buffer a second time.
    OwnedText(const OwnedText&) = delete;
    OwnedText& operator=(const OwnedText&) = delete;
    uint8_t* bytes() const { return bytes_; }

private:
    CountedString* replaced_ = nullptr;
    uint8_t* bytes_ = nullptr;
};

// The descriptor points into the node's buffer, not into the OwnedText object, so the result stays
// valid after that object is gone, until the node's next evaluation overwrites or replaces the
// buffer. The cast to 16 bits relies on length not exceeding what the OwnedText was built for.
ValueDescriptor* result_char(ImpureValue* impure, const OwnedText& text, size_t length, int16_t text_type) {
    impure->descriptor = CONV_describe_text(DT_CHAR, text_type, static_cast<uint16_t>(length), text.bytes());
    return &impure->descriptor;
}

// A CHAR in the node's owned buffer holding bytes (which may lie anywhere,
// the old buffer included).
ValueDescriptor* result_text_copy(ImpureValue* impure, const uint8_t* bytes, size_t length, int16_t text_type) {
    // When the old buffer is large enough it is reused, and bytes may then overlap the
    // destination, hence memmove. Callers pass a null pointer for an empty result, which is why a
    // zero length skips the move.
    OwnedText text(impure, length);
    if (length) std::memmove(text.bytes(), bytes, length);
    return result_char(impure, text, length, text_type);
}

// Only describes the node's inline bytes: the caller must have stored the value there already, in
// the layout of dtype. The descriptor shares the lifetime of the impure value.
ValueDescriptor* result_inline(ImpureValue* impure, uint8_t dtype, uint16_t length, int16_t sub_type = 0) {
    impure->descriptor = CONV_describe(dtype, length, impure->inline_value.bytes, 0, sub_type);
    return &impure->descriptor;
}

ValueDescriptor* result_integer(ImpureValue* impure, int32_t value) {
    impure->inline_value.integer = value;
    return result_inline(impure, DT_INTEGER, sizeof(int32_t));
}

// SQL NULL is told to the caller twice, by the null pointer and by REQ_NULL in the request.
// Nothing in these operations clears that flag again.
ValueDescriptor* null_result(KEX_REQ* request) {
    request->flags |= REQ_NULL;
    return nullptr;
}

// Operand 0 of the node is the stream number. It is checked against the request's stream count
// before it indexes a record access, and a number out of range is an internal error rather than a
// user error.
RecordAccess* stream_of(KEX_REQ* request, const TreeNode* node) {
    const intptr_t stream = node->number(0);
    if (stream < 0 || stream >= request->stream_count) ERRS_raise_bugcheck(kBadValueNode);
    return request->record_access(static_cast<uint32_t>(stream));
}

// A value's text: in place when it is text, else printed into the temporary.
struct TextOf {
    uint8_t temporary[kTextTemporary];
    const uint8_t* bytes = nullptr;
    size_t length = 0;
    int16_t text_type = 0;
    explicit TextOf(const ValueDescriptor& value) {
        length = CONV_as_text(value, &text_type, &bytes, temporary, sizeof temporary);
        // The attachment's character set stands for 127 from here on.
        text_type = CONV_resolve_text_type(text_type, CONV_engine_errors());
    }
};

// Converts at scale 0 and rejects negative numbers, so that callers can turn the result into an
// unsigned offset or length without it wrapping to a huge value.
int32_t non_negative_long(const ValueDescriptor& value) {
    const int32_t n = CONV_as_long(value, 0);
    if (n < 0) ERRS_post_error(qel_arith_except);
    return n;
}

// Both hooks are atomic because they can be installed while requests on other threads read them.
// Readers load the pointer once into a local and test and call that same copy.
std::atomic<AccessMaskRoutine> g_access_mask{nullptr};
std::atomic<RequestInformationRoutine> g_request_information{nullptr};

// ---- SUBSTRING ----

bool narrow_text_type(int16_t text_type) { return CONV_text_type_charset(text_type) <= CS_ASCII; }

// Offset and length count bytes here, which is why EXE_substring sends multibyte text blobs
// elsewhere. A text blob (sub_type 1) carries its character set in the descriptor's scale; other
// blobs give a CS_NONE result.
ValueDescriptor* substring_of_blob(EngineContext* context, KEX_REQ* request, const ValueDescriptor& value,
                                   uint32_t offset, uint32_t length, ImpureValue* impure) {
    const auto charset = static_cast<uint16_t>(value.sub_type == 1 ? static_cast<uint8_t>(value.scale) : CS_NONE);
    const BlobId id = CONV_load<BlobId>(value.address);
    BlobHandle* blob = BLOB_open(context, request->transaction, id);
    // Closes the blob on every return below, including the early one for an empty result.
    auto close = make_scope_guard([&] { BLOB_close(context, blob); });
    const int16_t text_type = static_cast<int16_t>(charset);
    // Besides answering the empty cases, this keeps the subtraction blob->length - offset below
    // from wrapping around.
    if (blob->length == 0 || offset >= blob->length || length == 0)
        return result_text_copy(impure, nullptr, 0, text_type);
    uint8_t piece[kBlobPiece];
    uint32_t skipped = 0;
    // The blob is read forward and the leading bytes are thrown away. For offset 2500 and full
    // reads the requests are 1024, 1024 and 452 bytes. A read may return less than asked, so the
    // loop counts what came back rather than what was wanted.
    while (skipped < offset && !(blob->flags & BLOBF_EOF)) {
        const auto want = static_cast<uint16_t>(std::min<uint32_t>(offset - skipped, kBlobPiece));
        skipped += BLOB_get_segment(context, blob, piece, want);
    }
    // The result is cut to what the blob still holds and to kLongestText; a longer request is not
    // an error. With 3000 bytes, offset 2500 and length 800, wanted is 500.
    const size_t wanted = std::min<size_t>({length, blob->length - offset, kLongestText});
    OwnedText text(impure, wanted);
    size_t taken = 0;
    while (taken < wanted && !(blob->flags & BLOBF_EOF)) {
        const auto want = static_cast<uint16_t>(std::min<size_t>(wanted - taken, kBlobPiece));
        taken += BLOB_get_segment(context, blob, text.bytes() + taken, want);
    }
    // Uses the bytes actually read, which can be fewer than wanted if the end of the blob comes
    // first.
    return result_char(impure, text, taken, text_type);
}

// Steps over count characters of the text type; -> false at an invalid
// character, with *taken the characters stepped over.
bool walk_characters(uint16_t text_type, const uint8_t** position, size_t* remaining, uint32_t count,
                     uint32_t* taken) {
    const CollationObject* collation = nullptr;
    *taken = 0;
    // Running out of text is not a failure: the walk returns true with *taken below count, and the
    // caller must compare the two to notice it. Only a step that consumes nothing counts as an
    // invalid character, and stopping there also keeps the loop from spinning.
    while (*taken < count && *remaining) {
        const size_t before = *remaining;
        CSET_next_char(&collation, text_type, position, remaining);
        if (*remaining == before) return false;
        ++*taken;
    }
    return true;
}

// True only for text blobs whose character set is known and can use more than one byte per
// character. An unknown character set counts as single-byte, so its blobs are read by byte offset.
bool multibyte_blob(const ValueDescriptor& value) {
    if (value.sub_type != 1) return false;
    const CharsetObject* charset = CSET_charset_object(static_cast<uint8_t>(value.scale));
    return charset && charset->max_bytes_per_char > 1;
}

// ---- string predicates ----

struct PatternText {
    uint8_t temporary[kPatternTemporary];
    ConversionBlock block;
    const uint8_t* bytes = nullptr;
    size_t length = 0;
};

void text_in_type(const ValueDescriptor& value, int16_t text_type, PatternText* out) {
    out->length = CONV_text_in_charset(value, text_type, &out->bytes, out->temporary, sizeof out->temporary,
                                       out->block, CONV_engine_errors());
}

// The tested value, not the pattern, decides the text type of the comparison. A text blob supplies
// its character set through scale, and a text value supplies its sub_type; the pattern is later
// converted to match.
int16_t predicate_text_type(const TreeNode* node, const ValueDescriptor& first, const ValueDescriptor& second) {
    const bool second_form = node->kind == node_matching2;
    if (first.dtype == DT_BLOB) {
        if (first.sub_type == 1) return static_cast<int16_t>(static_cast<uint8_t>(first.scale));
        return second_form ? second.sub_type : 0;
    }
    if (CONV_is_text_type(first.dtype)) return first.sub_type;
    return second_form ? first.sub_type : static_cast<int16_t>(CS_ASCII);
}

// Returns 0 for "no escape", so a real escape character must not convert to 0. The text has to be
// exactly one character: for "ab" char_to_wide uses 1 of 2 bytes and the statement fails, and an
// empty escape fails through the -1.
uint16_t like_escape(const CollationObject& type, const ValueDescriptor* escape, int16_t text_type) {
    if (!escape) return 0;
    PatternText text;
    text_in_type(*escape, text_type, &text);
    uint16_t code = 0;
    const int used = text.length ? type.char_to_wide(&code, text.bytes, text.length) : -1;
    if (used <= 0 || static_cast<size_t>(used) != text.length || code == 0) ERRS_post_error(qel_like_escape_invalid);
    return code;
}

// The predicate of one piece of text.
struct Predicate {
    int32_t kind;
    const CollationObject* type;
    const uint8_t* pattern;
    size_t pattern_length;
    uint16_t escape;
    bool test(const uint8_t* value, size_t length) const {
        switch (kind) {
        // STARTING compares bytes and ignores the collation, unlike the other kinds. An empty
        // pattern is a prefix of everything.
        case node_starting: return length >= pattern_length && std::memcmp(value, pattern, pattern_length) == 0;
        case node_containing: return type->contains(value, length, pattern, pattern_length);
        case node_matching: return type->matches(value, length, pattern, pattern_length);
        case node_like: return type->like(value, length, pattern, pattern_length, escape);
        case node_matching2: return type->matching2_check(0, value, length, pattern, pattern_length);
        default: ERRS_raise_bugcheck(kBadValueNode);
        }
    }
};

bool blob_predicate(EngineContext* context, KEX_REQ* request, const ValueDescriptor& blob_value,
                    const Predicate& predicate) {
    BlobHandle* blob = BLOB_open(context, request->transaction, CONV_load<BlobId>(blob_value.address));
    auto close = make_scope_guard([&] { BLOB_close(context, blob); });
    uint8_t piece[kBlobPiece];
    // A match across a segment boundary is not seen: each piece is tested on its own.
    while (!(blob->flags & BLOBF_EOF)) {
        const uint16_t length = BLOB_get_segment(context, blob, piece, sizeof piece);
        // A zero-length read together with the end flag is the end of the blob, not a piece, so it
        // is not tested. A last piece with bytes is still tested even if the end flag is already
        // set.
        if (!length && (blob->flags & BLOBF_EOF)) break;
        if (predicate.test(piece, length)) return true;
        // Only the first piece can hold the start of the value; testing later ones would report
        // matches in the middle of the blob.
        if (predicate.kind == node_starting) break;
    }
    return false;
}

}  // namespace

ValueDescriptor* EXE_cast(EngineContext*, KEX_REQ*, TreeNode* node, const ValueDescriptor* value,
                          ImpureValue* impure) {
    const auto* format = static_cast<const RecordFormat*>(node->object(1));
    // A copy, because length and address are filled in for this evaluation while the format
    // belongs to the node and has to keep its declared values.
    ValueDescriptor target = format->fields[0];
    target.flags = 0;
    if (CONV_is_text_type(target.dtype)) {
        // A text target declared without a length takes it from the source. The extra bytes are
        // the terminator of a CSTRING and the length prefix of a VARCHAR: a source of 5 text bytes
        // gives a CHAR of 5, a CSTRING of 6 and a VARCHAR of 7.
        if (CONV_text_length(target) == 0) {
            const size_t extra = target.dtype == DT_CSTRING ? 1 : target.dtype == DT_VARCHAR ? 2 : 0;
            const size_t length = size_t{CONV_text_length(*value)} + extra;
            if (length > kLongestText) ERRS_post_error(qel_arith_except);
            target.length = static_cast<uint16_t>(length);
        }
        OwnedText text(impure, target.length);
        target.address = text.bytes();
        CONV_move_value(*value, target);
        impure->descriptor = target;
        return &impure->descriptor;
    }
    // Non-text results live in the node's inline value, so a target type that would not fit is
    // refused before anything is written.
    if (target.length > sizeof impure->inline_value) ERRS_post_error(qel_badblk);
    // The source may be this node's own inline value: move through a copy.
    alignas(8) uint8_t moved[sizeof impure->inline_value] = {};
    target.address = moved;
    CONV_move_value(*value, target);
    std::memcpy(impure->inline_value.bytes, moved, sizeof moved);
    target.address = impure->inline_value.bytes;
    impure->descriptor = target;
    return &impure->descriptor;
}

ValueDescriptor* EXE_concatenate(EngineContext*, KEX_REQ*, TreeNode*, const ValueDescriptor* first,
                                 const ValueDescriptor* second, ImpureValue* impure) {
    const TextOf a(*first);
    int16_t text_type = a.text_type;
    const uint16_t charset = CONV_text_type_charset(text_type);
    // The first text normally sets the result's type. If it has no real character set of its own
    // (NONE or ASCII) and the second is text with a nonzero sub_type, the second's type wins, so
    // that its characters and collation are not lost. The choice must come before the second text
    // is converted.
    if ((charset == CS_NONE || charset == CS_ASCII) && CONV_is_text_type(second->dtype) && second->sub_type != 0)
        text_type = second->sub_type;
    uint8_t temporary[kSecondTemporary];
    ConversionBlock block;
    const uint8_t* b_bytes = nullptr;
    const size_t b_length = CONV_text_in_charset(*second, text_type, &b_bytes, temporary, sizeof temporary, block,
                                                 CONV_engine_errors());
    // Lengths in full width: a result past the longest text is a truncation.
    const size_t length = a.length + b_length;
    if (length > kLongestText) ERRS_post_error(qel_arith_except);
    OwnedText text(impure, length);
    // Either text may lie in this node's own buffer: the second is placed first.
    if (b_length) std::memmove(text.bytes() + a.length, b_bytes, b_length);
    if (a.length) std::memmove(text.bytes(), a.bytes, a.length);
    return result_char(impure, text, length, text_type);
}

ValueDescriptor* EXE_substring(EngineContext* context, KEX_REQ* request, TreeNode*, const ValueDescriptor* value,
                               const ValueDescriptor* offset_value, const ValueDescriptor* length_value,
                               ImpureValue* impure) {
    context = context_or_current(context);
    // The offset is zero-based: offset 2 and length 3 of "ABCDEF" give "CDE".
    const auto offset = static_cast<uint32_t>(non_negative_long(*offset_value));
    const auto length = static_cast<uint32_t>(non_negative_long(*length_value));
    if (value->dtype == DT_BLOB && !multibyte_blob(*value))
        return substring_of_blob(context, request, *value, offset, length, impure);
    const TextOf text(*value);
    if (offset >= text.length || length == 0) return result_text_copy(impure, nullptr, 0, text.text_type);
    if (narrow_text_type(text.text_type)) {
        // Cuts the length to what is left after the offset: offset 5 and length 9 of "ABCDEF" take
        // min(9, 1) = 1 byte, "F". The check above guarantees that the subtraction does not wrap.
        const size_t taken = std::min<size_t>(length, text.length - offset);
        return result_text_copy(impure, text.bytes + offset, taken, text.text_type);
    }
    const uint8_t* position = text.bytes;
    size_t remaining = text.length;
    uint32_t stepped = 0;
    const auto type = static_cast<uint16_t>(text.text_type);
    if (!walk_characters(type, &position, &remaining, offset, &stepped)) ERRS_post_error(qel_arith_except);
    // The offset was within the byte length but beyond the last character, for example offset 4 in
    // a text of 3 two-byte characters. The result is then empty, not an error.
    if (stepped < offset) return result_text_copy(impure, nullptr, 0, text.text_type);
    const uint8_t* start = position;
    // The second walk goes on from where the first stopped, so position - start is the byte length
    // of the wanted characters. It may stop early at the end of the text.
    if (!walk_characters(type, &position, &remaining, length, &stepped)) ERRS_post_error(qel_arith_except);
    return result_text_copy(impure, start, static_cast<size_t>(position - start), text.text_type);
}

ValueDescriptor* EXE_upper(EngineContext*, KEX_REQ*, TreeNode*, const ValueDescriptor* value, ImpureValue* impure) {
    const TextOf text(*value);
    // The text is copied into the node's buffer first and then changed in place, so a source held
    // elsewhere, such as a record's field, is not altered.
    ValueDescriptor* result = result_text_copy(impure, text.bytes, text.length, text.text_type);
    CSET_upper_value(*result);
    return result;
}

ValueDescriptor* EXE_generator(EngineContext* context, KEX_REQ*, TreeNode* node, const ValueDescriptor* step,
                               ImpureValue* impure) {
    context = context_or_current(context);
    const int64_t change = CONV_as_int64(*step, 0);
    const int64_t value = DPG_generator_value(context, static_cast<int32_t>(node->number(1)), false, change);
    if (node->kind == node_gen_id2) {
        impure->inline_value.bigint = value;
        return result_inline(impure, DT_BIGINT, sizeof(int64_t));
    }
    if (node->kind != node_gen_id) ERRS_raise_bugcheck(kBadValueNode);
    // The older generator value is its low 32 bits.
    return result_integer(impure, static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(value))));
}

ValueDescriptor* EXE_dbkey(EngineContext*, KEX_REQ* request, TreeNode* node, ImpureValue* impure) {
    const RecordAccess* access = stream_of(request, node);
    if (!access->relation || !access->record) return null_result(request);
    // Eight bytes: the relation's id, then the record number plus one, so record 0 is stored as 1.
    // Both words are in the machine's own byte order, and CS_OCTETS marks the result as raw bytes
    // rather than text.
    const uint32_t words[2] = {access->relation->id, static_cast<uint32_t>(access->number) + 1};
    std::memcpy(impure->inline_value.bytes, words, sizeof words);
    return result_inline(impure, DT_CHAR, sizeof words, CS_OCTETS);
}

ValueDescriptor* EXE_record_version(EngineContext*, KEX_REQ* request, TreeNode* node, ImpureValue* impure) {
    const RecordAccess* access = stream_of(request, node);
    if (!access->relation || !access->record) return null_result(request);
    const int32_t writer = access->transaction;
    const TransactionRecord* own = request->transaction;
    // Work done under earlier numbers kept in commit_retaining counts as the transaction's own.
    // The flag is only ever set here; a record written by another transaction leaves it as it was.
    if (own && (writer == own->number || (own->commit_retaining && BITMAP_contains(own->commit_retaining, writer))))
        request->flags |= REQ_SAME_TX;
    std::memcpy(impure->inline_value.bytes, &writer, sizeof writer);
    return result_inline(impure, DT_CHAR, sizeof writer, CS_OCTETS);
}

ValueDescriptor* EXE_array_element(EngineContext* context, KEX_REQ* request, TreeNode*, const ValueDescriptor* array,
                                   const ValueDescriptor* const* subscripts, int count, ImpureValue* impure) {
    context = context_or_current(context);
    if (array->dtype != DT_ARRAY) ERRS_raise_message(kNotAnArray);
    // Must precede the loop below, which fills a fixed array of kArrayMaxDimensions subscripts.
    if (count < 0 || count > kArrayMaxDimensions) 
        ERRS_post_error(qel_invalid_dimension, {STATUS_ARG_NUMBER, kArrayMaxDimensions, STATUS_ARG_NUMBER, count});
    int32_t values[kArrayMaxDimensions];
    for (int i = 0; i < count; ++i) values[i] = CONV_as_long(*subscripts[i], 0);
    const BlobId id = CONV_load<BlobId>(array->address);
    // The element is read into a buffer of the longest text, then kept.
    ConversionBlock block;
    uint8_t* buffer = block.allocate(kLongestText);
    ValueDescriptor element =
        BLOB_get_array_element(context, request->transaction, id, count, values, buffer, kLongestText);
    // The buffer goes away with block on return, so the element has to be copied into storage of
    // the node. Small non-text elements go inline; text of whatever length, and larger elements,
    // go to the owned buffer.
    if (element.length <= sizeof impure->inline_value && !CONV_is_text_type(element.dtype)) {
        std::memcpy(impure->inline_value.bytes, buffer, element.length);
        element.address = impure->inline_value.bytes;
    } else {
        OwnedText text(impure, element.length);
        std::memcpy(text.bytes(), buffer, element.length);
        element.address = text.bytes();
    }
    impure->descriptor = element;
    return &impure->descriptor;
}

// Answers 0 when no id is given, 1 when the attachment is gone, 2 for the caller's own attachment
// and 3 when another live attachment holds its lock. The own id is answered before the probe, so
// no lock is requested for it.
ValueDescriptor* EXE_lock_state(EngineContext* context, KEX_REQ*, TreeNode*, const ValueDescriptor* attachment_id,
                                ImpureValue* impure) {
    context = context_or_current(context);
    if (!attachment_id) return result_integer(impure, 0);
    const int32_t id = CONV_as_long(*attachment_id, 0);
    if (id == PGSP_assign_attachment_id(context)) return result_integer(impure, 2);
    DatabaseRecord* database = context->database;
    BlockPool* pool = text_pool();
    EngineLock* lock = LCK_allocate(pool, LKT_ATTACHMENT, sizeof(int32_t));
    // The lock block is only needed for the probe. The guard runs at return, thus after LCK_drop
    // has given up a granted lock and never before.
    auto release = make_scope_guard([&] { BlockPool::release(lock); });
    LCK_set_key(lock, id);
    lock->parent = database->database_lock;
    lock->database = database;
    lock->object = database;
    // Granted at once: nobody holds that attachment's lock any more.
    if (LCK_take(context, lock, kAttachmentProbeLevel, 0)) {
        LCK_drop(context, lock);
        return result_integer(impure, 1);
    }
    // The refusal is the answer (the attachment is alive), not an error.
    QEL_STATUS* vector = ERRS_status_vector();
    // Resets the status vector to success, so that the refused request is not later taken for a
    // failure of this statement.
    vector[0] = STATUS_ARG_CODE;
    vector[1] = 0;
    vector[2] = STATUS_ARG_END;
    return result_integer(impure, 3);
}

ValueDescriptor* EXE_access_mask(EngineContext* context, KEX_REQ*, TreeNode*, const ValueDescriptor* object,
                                 const ValueDescriptor* sub_object, ImpureValue* impure) {
    context = context_or_current(context);
    char object_name[kObjectNameSize] = {};
    char sub_object_name[kObjectNameSize] = {};
    if (object) CONV_make_name(*object, object_name);
    if (sub_object) CONV_make_name(*sub_object, sub_object_name);
    const AccessMaskRoutine routine = g_access_mask.load();
    // An argument that was not given reaches the routine as a null pointer, which keeps it
    // distinct from an empty name. Without an installed routine the result is kAccessMaskAll.
    const uint16_t mask = routine ? routine(context, object ? object_name : nullptr,
                                            sub_object ? sub_object_name : nullptr)
                                  : kAccessMaskAll;
    return result_integer(impure, mask);
}

void EXE_install_access_mask_routine(AccessMaskRoutine routine) { g_access_mask.store(routine); }

ValueDescriptor* EXE_internal_info(EngineContext* context, KEX_REQ* request, TreeNode*, const ValueDescriptor* value,
                                   ImpureValue* impure) {
    context = context_or_current(context);
    const int32_t code = CONV_as_long(*value, 0);
    if (code < 1 || code > 6) ERRS_post_error(qel_expression_eval_err);
    int64_t result = 0;
    if (code == 1) {
        // The request's own attachment takes precedence over the one in the context, which serves
        // only as a fallback.
        const AttachmentRecord* attachment = request->attachment ? request->attachment : context->attachment;
        result = attachment ? attachment->attachment_id : 0;
    } else if (code == 2) {
        result = request->transaction ? request->transaction->number : 0;
    } else if (const RequestInformationRoutine routine = g_request_information.load()) {
        const RequestInformation information = routine(context, request);
        result = code == 3 ? information.error_code
                 : code == 4 ? information.sql_code
                 : code == 5 ? information.row_count
                             : information.trigger_action;
    }
    return result_integer(impure, static_cast<int32_t>(result));
}

// Swaps in one atomic step and hands back the previous routine, so the caller can put it back
// later.
RequestInformationRoutine EXE_install_request_information(RequestInformationRoutine routine) {
    return g_request_information.exchange(routine);
}

ValueDescriptor* EXE_current_date_time(EngineContext*, KEX_REQ* request, TreeNode* node, ImpureValue* impure) {
    // One instant for the whole request: the clock is read once and kept.
    if (!request->start_time) request->start_time = static_cast<int64_t>(time(nullptr));
    const auto clock = static_cast<time_t>(request->start_time);
    struct tm broken {};
    localtime_r(&clock, &broken);
    QEL_TIMESTAMP now{};
    vtd__tm_to_timestamp(&broken, &now);
    switch (node->kind) {
    case node_current_date:
        impure->inline_value.integer = now.timestamp_date;
        return result_inline(impure, DT_DATE, sizeof(QEL_DATE));
    case node_current_time:
        std::memcpy(impure->inline_value.bytes, &now.timestamp_time, sizeof now.timestamp_time);
        return result_inline(impure, DT_TIME, sizeof(QEL_TIME));
    case node_current_timestamp:
        std::memcpy(impure->inline_value.bytes, &now, sizeof now);
        return result_inline(impure, DT_TIMESTAMP, sizeof now);
    default: ERRS_raise_bugcheck(kBadValueNode);
    }
}

bool EXE_string_predicate(EngineContext* context, KEX_REQ* request, TreeNode* node, const ValueDescriptor* first,
                          const ValueDescriptor* second, const ValueDescriptor* third) {
    context = context_or_current(context);
    const int16_t text_type =
        CONV_resolve_text_type(predicate_text_type(node, *first, *second), CONV_engine_errors());
    const CollationObject* type = CSET_text_type_object(static_cast<uint16_t>(text_type));
    if (!type) ERRS_post_error(qel_arith_except, {STATUS_ARG_CODE, qel_text_subtype, STATUS_ARG_NUMBER, text_type});
    PatternText pattern;
    // A blob that is not text has no character set to convert to, so the pattern is taken in its
    // own bytes. In the other cases it is brought into the text type of the tested value.
    if (first->dtype == DT_BLOB && first->sub_type != 1) {
        int16_t ignored = 0;
        pattern.length = CONV_as_text(*second, &ignored, &pattern.bytes, pattern.temporary, sizeof pattern.temporary);
    } else {
        text_in_type(*second, text_type, &pattern);
    }
    Predicate predicate{node->kind, type, pattern.bytes, pattern.length, 0};
    uint8_t merged[kMergedPatternSize];
    if (node->kind == node_like) {
        predicate.escape = like_escape(*type, third, text_type);
    } else if (node->kind == node_matching2) {
        PatternText control;
        // Without a third operand control stays empty, with length 0, and the merge still runs.
        if (third) text_in_type(*third, text_type, &control);
        predicate.pattern_length =
            type->matching2_merge(pattern.bytes, pattern.length, control.bytes, control.length, merged, sizeof merged);
        // From here the predicate reads the merged form instead of the pattern's own text. merged
        // is local, which is enough because both test paths finish before this function returns.
        predicate.pattern = merged;
    }
    if (first->dtype == DT_BLOB) return blob_predicate(context, request, *first, predicate);
    PatternText value;
    text_in_type(*first, text_type, &value);
    return predicate.test(value.bytes, value.length);
}

}  // namespace Kolvane
