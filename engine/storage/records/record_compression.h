// record_compression.h: the run-length code record images are stored in, and
// the difference strings that turn a newer record image into an older
// version of it.  Both work on plain byte strings of at most 65535 bytes.
#pragma once

// Compressed image: a sequence of runs, each opened by one signed control
// byte c.
//   offset  size      field
//   0       1         c (signed)
//   1       c         1 <= c <= 127: c literal bytes
//   1       1         c <= -3: one byte that stands for -c copies of itself
//                     (at most 128, so c >= -128)
//   -       0         c = 0: an empty run; the fragment writer pads with it,
//                     readers skip it
// Invariants: the compressor never writes a repeat shorter than 3 or longer
// than 128, nor a literal longer than 127; a run of 3 or more equal bytes is
// always written as a repeat.  A literal of n bytes costs n + 1, a repeat 2.
// The reader takes any negative c as a repeat of -c.
//
// Difference string (applied to a base, it gives the target):
//   offset  size      field
//   0       1         c (signed)
//   1       c         1 <= c <= 127: these bytes replace the next c bytes of
//                     the base
//   -       0         c <= 0: the next -c bytes of the base stay (at most 127
//                     per control byte; 0x81 keeps 127)
// Invariants: the result of applying is as long as the position the string
// reaches; a string is at most kSqzMaxDifferenceLength bytes long.
//
// Every reader of stored bytes (SQZ_decompress, SQZ_apply_differences)
// checks each run against both ends of its input and its output before it
// touches a byte: a damaged image or string is a bugcheck, never a read or
// write outside the buffers.
//   176  differences longer than kSqzMaxDifferenceLength
//   177  differences that pass the record's end, run past their own end or
//        are left unconsumed
//   178  a prefix asked for a record whose whole image fits the room
//   179  a compressed image that runs past the output's or its own end

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace Kolvane {

inline constexpr size_t kSqzMaxRecordLength = 65535;
inline constexpr size_t kSqzControlBlockSize = 128;
// What SQZ_differences returns when the string does not fit the room.
inline constexpr size_t kSqzNoFit = 32000;
// The longest difference string SQZ_apply_differences accepts.
inline constexpr size_t kSqzMaxDifferenceLength = 1024;

inline constexpr int kSqzBugcheckDifferenceLength = 176;
inline constexpr int kSqzBugcheckDifferenceOverrun = 177;
inline constexpr int kSqzBugcheckPrefix = 178;
inline constexpr int kSqzBugcheckDecompress = 179;

// One block of the control list: the control bytes of the runs, in order.
// The literal and repeated bytes stay in the source.
struct SqzControlBlock {
    SqzControlBlock* next = nullptr;
    int8_t controls[kSqzControlBlockSize] = {};
};

// The control list of one record: the first block lives with the caller
// (usually on its stack); further blocks come from the thread's default pool
// and are released with the list.
class CompressionControl {
public:
    CompressionControl() = default;
    ~CompressionControl();
    CompressionControl(const CompressionControl&) = delete;
    CompressionControl& operator=(const CompressionControl&) = delete;

    size_t count() const { return count_; }
    int8_t at(size_t index) const;
    // Empties the list; blocks beyond the first are released.
    void clear();
    void append(int8_t control) {
        const size_t slot = count_ % kSqzControlBlockSize;
        if (slot == 0 && count_ != 0) [[unlikely]]
            add_block();
        last_->controls[slot] = control;
        ++count_;
    }

    SqzControlBlock first;

private:
    // Hangs a new last block from the thread's default pool on the list.
    void add_block();

    SqzControlBlock* last_ = &first;
    size_t count_ = 0;
};

// Fills control with the runs of source[0..length) and -> the compressed
// length.  The list is emptied first.
size_t SQZ_length(const uint8_t* source, size_t length, CompressionControl& control);

// Writes the whole image of source as control describes it (control must be
// the list SQZ_length made of this source); output holds the length
// SQZ_length returned.
void SQZ_compress(const CompressionControl& control, const uint8_t* source, uint8_t* output);

// -> the number of source bytes whose image fits in room bytes: whole runs
// while at least 2 bytes of room are left, the last literal cut to room - 1
// bytes.  Bugcheck 178 when the list ends first (the whole image fits: the
// caller should have stored it whole).
size_t SQZ_compressed_prefix(const CompressionControl& control, size_t room);

// Writes that prefix into exactly room bytes (a single byte of room left at a
// run boundary becomes an empty run) and -> the source bytes it covers.
size_t SQZ_compress_prefix(const CompressionControl& control, const uint8_t* source, uint8_t* output, size_t room);

// Expands length bytes of image into output..output_end and -> the end of
// the expanded data.  Bugcheck 179 for a run that passes output_end or the
// image's end.
uint8_t* SQZ_decompress(const uint8_t* image, size_t length, uint8_t* output, const uint8_t* output_end);

// The expansion both decompressions share, inline for the prefix read a
// scan makes at every record it tests.
namespace sqz {

// Bugcheck 179: a run that passes the output's or the image's end.
[[noreturn]] void raise_damaged_image();

// Short runs are the common case in a record image (a few bytes between
// runs of nulls or blanks); a library call per run costs more than the run,
// so up to 16 bytes are written as two overlapping fixed-size stores that
// cover exactly count bytes and nothing past them.
[[gnu::always_inline]] inline void copy_short(uint8_t* output, const uint8_t* source, size_t count) {
    if (count >= 8) {
        uint64_t head, tail;
        std::memcpy(&head, source, 8);
        std::memcpy(&tail, source + count - 8, 8);
        std::memcpy(output, &head, 8);
        std::memcpy(output + count - 8, &tail, 8);
    } else if (count >= 4) {
        uint32_t head, tail;
        std::memcpy(&head, source, 4);
        std::memcpy(&tail, source + count - 4, 4);
        std::memcpy(output, &head, 4);
        std::memcpy(output + count - 4, &tail, 4);
    } else {
        output[0] = source[0];
        output[count / 2] = source[count / 2];
        output[count - 1] = source[count - 1];
    }
}

[[gnu::always_inline]] inline void fill_short(uint8_t* output, uint8_t byte, size_t count) {
    if (count >= 8) {
        const uint64_t pattern = 0x0101010101010101ull * byte;
        std::memcpy(output, &pattern, 8);
        std::memcpy(output + count - 8, &pattern, 8);
    } else if (count >= 4) {
        const uint32_t pattern = 0x01010101u * byte;
        std::memcpy(output, &pattern, 4);
        std::memcpy(output + count - 4, &pattern, 4);
    } else {
        output[0] = byte;
        output[count / 2] = byte;
        output[count - 1] = byte;
    }
}

inline constexpr size_t kShortRun = 16;

// Longer runs (up to 128 bytes, the longest a control byte counts) are
// written 8 bytes at a time, the last store overlapping the one before it:
// the library's string instructions take longer to start than such a run
// takes to write.
inline void copy_long(uint8_t* output, const uint8_t* source, size_t count) {
    uint64_t word;
    for (size_t done = 0; done + 8 < count; done += 8) {
        std::memcpy(&word, source + done, 8);
        std::memcpy(output + done, &word, 8);
    }
    std::memcpy(&word, source + count - 8, 8);
    std::memcpy(output + count - 8, &word, 8);
}

inline void fill_long(uint8_t* output, uint8_t byte, size_t count) {
    const uint64_t pattern = 0x0101010101010101ull * byte;
    for (size_t done = 0; done + 8 < count; done += 8)
        std::memcpy(output + done, &pattern, 8);
    std::memcpy(output + count - 8, &pattern, 8);
}



// Expands runs of image into output..output_end; with Prefix it stops at the
// first run boundary at or past stop.  Every run is checked against both
// ends before a byte is touched.
template <bool Prefix>
[[gnu::always_inline]] inline uint8_t* expand(const uint8_t* image, size_t length, uint8_t* output,
                                              const uint8_t* output_end, const uint8_t* stop) {
    const uint8_t* const end = image + length;
    if (output > output_end)
        raise_damaged_image();
    while (image < end) {
        if (Prefix && output >= stop)
            break;
        const int c = static_cast<int8_t>(*image++);
        if (c < 0) {
            const size_t count = static_cast<size_t>(-c);
            if (image == end || count > static_cast<size_t>(output_end - output))
                raise_damaged_image();
            if (count <= kShortRun)
                fill_short(output, *image++, count);
            else
                fill_long(output, *image++, count);
            output += count;
        } else if (c > 0) {
            const size_t count = static_cast<size_t>(c);
            if (count > static_cast<size_t>(end - image) || count > static_cast<size_t>(output_end - output))
                raise_damaged_image();
            if (count <= kShortRun)
                copy_short(output, image, count);
            else
                copy_long(output, image, count);
            output += count;
            image += count;
        }
        // c == 0: an empty run (padding)
    }
    return output;
}

}  // namespace sqz

// SQZ_decompress stopped at the first run boundary at or past want bytes of
// output (or at the image's end, whichever comes first): the runs it
// expands get the same checks, and nothing past the image, the output's end
// or that run is read or written.  -> the end of the expanded data.
[[gnu::always_inline]] inline uint8_t* SQZ_decompress_prefix(const uint8_t* image, size_t length, uint8_t* output,
                                                             const uint8_t* output_end, size_t want) {
    const size_t room = static_cast<size_t>(output_end > output ? output_end - output : 0);
    return sqz::expand<true>(image, length, output, output_end, output + (want < room ? want : room));
}

// Releases a chain of pool blocks starting at block (the second block of a
// control list); null is ignored.
void SQZ_free_chain(SqzControlBlock* block);

// Writes into output (room bytes) the string that turns base into target and
// -> its length, or kSqzNoFit when it would need more than room bytes
// (output is then partly written).
size_t SQZ_differences(const uint8_t* base, size_t base_length, const uint8_t* target, size_t target_length,
                       uint8_t* output, size_t room);

// Writes the string that keeps length bytes as they are and -> its length:
// (length + 126) / 127 bytes at most, so output needs at most that many.
size_t SQZ_no_differences(uint8_t* output, size_t length);

// Applies differences[0..end) to record[0..length), which holds the base,
// and -> the position reached (the length of the result).  Bugcheck 176 for
// a string longer than kSqzMaxDifferenceLength, 177 for one that passes
// length, runs past end, or is not consumed by the time length is reached.
size_t SQZ_apply_differences(uint8_t* record, size_t length, const uint8_t* differences, const uint8_t* end);

}  // namespace Kolvane
