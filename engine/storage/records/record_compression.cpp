// record_compression.cpp: run-length compression of record images (two
// passes: the runs into a control list, then the image from the list and the
// source) and the difference strings of older record versions.
#include "engine/storage/records/record_compression.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <new>

#include "common/memory/memory_pool.h"
#include "engine/shared/objects/engine_records.h"
#include "engine/shared/base/engine_errors.h"

namespace Kolvane {

namespace {

constexpr size_t kMaxLiteral = 127;
constexpr size_t kMaxRepeat = 128;
constexpr size_t kMaxKeep = 127;

BlockPool* control_pool() {
    EngineContext* context = ENG_current_context();
    if (context && context->default_pool)
        return context->default_pool;
    return MEM_default_pool();
}

}  // namespace

// ---- the control list ----

CompressionControl::~CompressionControl() { SQZ_free_chain(first.next); }

int8_t CompressionControl::at(size_t index) const {
    const SqzControlBlock* block = &first;
    for (; index >= kSqzControlBlockSize; index -= kSqzControlBlockSize)
        block = block->next;
    return block->controls[index];
}

void CompressionControl::clear() {
    SQZ_free_chain(first.next);
    first.next = nullptr;
    last_ = &first;
    count_ = 0;
}

void CompressionControl::add_block() {
    void* memory = control_pool()->allocate(sizeof(SqzControlBlock), kBlockTypeUntyped);
    SqzControlBlock* block = new (memory) SqzControlBlock;
    last_->next = block;
    last_ = block;
}

void SQZ_free_chain(SqzControlBlock* block) {
    while (block) {
        SqzControlBlock* next = block->next;
        BlockPool::release(block);
        block = next;
    }
}

// Walks a control list block by block without the per-index descent of at().
class ControlCursor {
public:
    explicit ControlCursor(const CompressionControl& control) : block_(&control.first), left_(control.count()) {}
    bool done() const { return left_ == 0; }
    int8_t next() {
        if (slot_ == kSqzControlBlockSize) {
            block_ = block_->next;
            slot_ = 0;
        }
        --left_;
        return block_->controls[slot_++];
    }

private:
    const SqzControlBlock* block_;
    size_t slot_ = 0;
    size_t left_;
};

// ---- compression ----

namespace {

inline uint64_t load_word(const uint8_t* bytes) {
    uint64_t word;
    std::memcpy(&word, bytes, 8);
    return word;
}

// 0x80 in every byte of word that is zero, 0 in every other (exact for each
// byte, not only the lowest).
inline uint64_t zero_bytes(uint64_t word) {
    constexpr uint64_t kLow7 = 0x7F7F7F7F7F7F7F7Full;
    return ~(((word & kLow7) + kLow7) | word | kLow7);
}

// The first place q >= p where three equal bytes start (q + 3 <= length), or
// length when there is none.  Eight bytes at a time while they are there:
// byte i of w ^ (w >> 8) is zero where bytes i and i + 1 are equal, so two
// such zeros side by side mark a run at i; the six places 0..5 of a word are
// tested at once, and the next word starts six bytes on.
inline size_t next_run_start(const uint8_t* source, size_t p, size_t length) {
    constexpr uint64_t kPlaces = 0x0000808080808080ull;
    size_t q = p;
    if constexpr (std::endian::native == std::endian::little) {
        for (; q + 8 <= length; q += 6) {
            const uint64_t word = load_word(source + q);
            const uint64_t equal = zero_bytes(word ^ (word >> 8));
            const uint64_t runs = equal & (equal >> 8) & kPlaces;
            if (runs)
                return q + static_cast<size_t>(std::countr_zero(runs) >> 3);
        }
    }
    // Where bytes q + 1 and q + 2 differ, no run starts at q or q + 1.
    while (q + 3 <= length) {
        if (source[q + 1] != source[q + 2])
            q += 2;
        else if (source[q] == source[q + 1])
            return q;
        else
            ++q;
    }
    return length;
}

// The bytes equal to source[p] from p on, at most limit (limit >= 1).
inline size_t run_length(const uint8_t* source, size_t p, size_t limit) {
    size_t count = 1;
    if constexpr (std::endian::native == std::endian::little) {
        const uint64_t pattern = uint64_t{source[p]} * 0x0101010101010101ull;
        while (count + 8 <= limit) {
            const uint64_t differ = load_word(source + p + count) ^ pattern;
            if (differ)
                return count + static_cast<size_t>(std::countr_zero(differ) >> 3);
            count += 8;
        }
    }
    while (count < limit && source[p + count] == source[p])
        ++count;
    return count;
}

}  // namespace

size_t SQZ_length(const uint8_t* source, size_t length, CompressionControl& control) {
    control.clear();
    size_t compressed = 0;
    size_t p = 0;
    while (p < length) {
        const size_t q = next_run_start(source, p, length);
        for (size_t literal = q - p; literal > 0;) {
            const size_t count = literal < kMaxLiteral ? literal : kMaxLiteral;
            control.append(static_cast<int8_t>(count));
            compressed += count + 1;
            literal -= count;
        }
        p = q;
        if (p == length)
            break;
        const size_t limit = length - p < kMaxRepeat ? length - p : kMaxRepeat;
        const size_t count = run_length(source, p, limit);
        control.append(static_cast<int8_t>(-static_cast<int>(count)));
        compressed += 2;
        p += count;
    }
    return compressed;
}

namespace {

// Copies one literal run (at most 127 bytes, most of a record's runs a few
// bytes long) by words and then bytes: a string copy's start-up would cost
// more than such a run's bytes.
inline void copy_literal(uint8_t* output, const uint8_t* source, size_t count) {
    for (; count >= 8; count -= 8, source += 8, output += 8) {
        uint64_t word;
        std::memcpy(&word, source, 8);
        std::memcpy(output, &word, 8);
    }
    for (; count; --count)
        *output++ = *source++;
}

}  // namespace

void SQZ_compress(const CompressionControl& control, const uint8_t* source, uint8_t* output) {
    ControlCursor cursor(control);
    while (!cursor.done()) {
        const int8_t c = cursor.next();
        *output++ = static_cast<uint8_t>(c);
        if (c < 0) {
            *output++ = *source;
            source += -c;
        } else {
            copy_literal(output, source, static_cast<size_t>(c));
            output += c;
            source += c;
        }
    }
}

namespace {

// The walk both prefix routines share: how many source bytes the control
// list covers within room bytes of output; with an output it also writes
// them (a last spare byte is a 0 of padding).
size_t compress_prefix(const CompressionControl& control, const uint8_t* source, uint8_t* output, size_t room) {
    ControlCursor cursor(control);
    size_t covered = 0;
    while (room >= 2) {
        if (cursor.done())
            ERRS_raise_bugcheck(kSqzBugcheckPrefix);
        const int8_t c = cursor.next();
        if (c < 0) {
            if (output) {
                *output++ = static_cast<uint8_t>(c);
                *output++ = source[covered];
            }
            room -= 2;
            covered += static_cast<size_t>(-c);
            continue;
        }
        size_t count = static_cast<size_t>(c);
        if (count + 1 > room)
            count = room - 1;
        if (output) {
            *output++ = static_cast<uint8_t>(count);
            std::memcpy(output, source + covered, count);
            output += count;
        }
        room -= count + 1;
        covered += count;
    }
    if (output && room == 1)
        *output = 0;
    return covered;
}

}  // namespace

size_t SQZ_compressed_prefix(const CompressionControl& control, size_t room) {
    return compress_prefix(control, nullptr, nullptr, room);
}

size_t SQZ_compress_prefix(const CompressionControl& control, const uint8_t* source, uint8_t* output, size_t room) {
    return compress_prefix(control, source, output, room);
}

void sqz::raise_damaged_image() { ERRS_raise_bugcheck(kSqzBugcheckDecompress); }

uint8_t* SQZ_decompress(const uint8_t* image, size_t length, uint8_t* output, const uint8_t* output_end) {
    return sqz::expand<false>(image, length, output, output_end, nullptr);
}

// ---- differences ----

namespace {

// Writes into output..limit; remembers when a byte would not fit.
class DifferenceWriter {
public:
    DifferenceWriter(uint8_t* output, size_t room) : start_(output), out_(output), limit_(output + room) {}
    bool put(uint8_t byte) {
        if (out_ == limit_)
            return false;
        *out_++ = byte;
        return true;
    }
    bool put(const uint8_t* bytes, size_t count) {
        if (count > static_cast<size_t>(limit_ - out_))
            return false;
        std::memcpy(out_, bytes, count);
        out_ += count;
        return true;
    }
    bool keep(size_t count) {
        for (; count >= kMaxKeep; count -= kMaxKeep)
            if (!put(static_cast<uint8_t>(-static_cast<int>(kMaxKeep))))
                return false;
        return count == 0 || put(static_cast<uint8_t>(-static_cast<int>(count)));
    }
    bool literal(const uint8_t* bytes, size_t count) {
        while (count > 0) {
            const size_t run = count < kMaxLiteral ? count : kMaxLiteral;
            if (!put(static_cast<uint8_t>(run)) || !put(bytes, run))
                return false;
            bytes += run;
            count -= run;
        }
        return true;
    }
    size_t length() const { return static_cast<size_t>(out_ - start_); }

private:
    uint8_t* start_;
    uint8_t* out_;
    uint8_t* limit_;
};

}  // namespace

size_t SQZ_differences(const uint8_t* base, size_t base_length, const uint8_t* target, size_t target_length,
                       uint8_t* output, size_t room) {
    DifferenceWriter writer(output, room);
    const size_t common = base_length < target_length ? base_length : target_length;
    size_t i = 0;
    while (common - i > 2) {
        if (base[i] == target[i] && base[i + 1] == target[i + 1]) {
            size_t j = i + 2;
            while (j < common && base[j] == target[j])
                ++j;
            if (!writer.keep(j - i))
                return kSqzNoFit;
            i = j;
            continue;
        }
        // A literal: up to the next place where two bytes in a row agree,
        // at most 127 bytes, never past the end of the window.
        size_t j = i + 1;
        while (j < common - 2 && j - i < kMaxLiteral && !(base[j] == target[j] && base[j + 1] == target[j + 1]))
            ++j;
        if (!writer.literal(target + i, j - i))
            return kSqzNoFit;
        i = j;
    }
    if (!writer.literal(target + i, target_length - i))
        return kSqzNoFit;
    return writer.length();
}

size_t SQZ_no_differences(uint8_t* output, size_t length) {
    uint8_t* const start = output;
    if (length >= kMaxKeep + 1) {
        for (size_t full = (length - 1) / kMaxKeep; full > 0; --full) {
            *output++ = static_cast<uint8_t>(-static_cast<int>(kMaxKeep));
            length -= kMaxKeep;
        }
    }
    if (length != 0)
        *output++ = static_cast<uint8_t>(-static_cast<int>(length));
    return static_cast<size_t>(output - start);
}

size_t SQZ_apply_differences(uint8_t* record, size_t length, const uint8_t* differences, const uint8_t* end) {
    if (end < differences || static_cast<size_t>(end - differences) > kSqzMaxDifferenceLength)
        ERRS_raise_bugcheck(kSqzBugcheckDifferenceLength);
    size_t position = 0;
    while (differences < end && position < length) {
        const int c = static_cast<int8_t>(*differences++);
        if (c > 0) {
            const size_t count = static_cast<size_t>(c);
            if (count > length - position || count > static_cast<size_t>(end - differences))
                ERRS_raise_bugcheck(kSqzBugcheckDifferenceOverrun);
            std::memcpy(record + position, differences, count);
            differences += count;
            position += count;
        } else {
            position += static_cast<size_t>(-c);
        }
    }
    if (position > length || differences != end)
        ERRS_raise_bugcheck(kSqzBugcheckDifferenceOverrun);
    return position;
}

}  // namespace Kolvane
