// ko_msgc.cpp: the message compiler, a build-time program that writes the
// binary message file (layout in common/errors/message_file.h) from the
// status code catalogue (include/qvapi_codes.def) and the messages/*.msgs
// text sources.
//
//   ko_msgc [-b bucket_size] [--no-catalogue] -o output [source.msgs ...]
//
// -b sets the bucket size (a multiple of 4, 16 to 65532; default 1024): small
// buckets give deep trees, which tests use.  --no-catalogue leaves the
// catalogue's rows out.  A key given twice, a bad line or a text that does not
// fit a bucket stops the compiler with exit code 1 and writes nothing; the
// output is written to a temporary name and renamed into place.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace {

struct CatalogueRow {
    unsigned facility;
    unsigned number;
    const char* text;
};

// Each catalogue line expands to one brace initialiser. The name and sqlcode arguments are
// dropped, so only facility, number and text reach the vector.
#define KO_CODE(facility, number, name, sqlcode, text) {facility, number, text},
const std::vector<CatalogueRow> catalogue = {
#include "qvapi_codes.def"
};
#undef KO_CODE

struct Message {
    uint16_t extra = 0;
    std::string text;
    std::string origin;  // "file:line" or "catalogue", for duplicate reports
};

// Fills unused key slots and keys the rightmost index entries. The largest key a source line can
// give is 65535 * 10000 + 65535 = 655415535, well below this value.
constexpr uint32_t kPadKey = 0xFFFFFFFFu;
constexpr size_t kHeaderSize = 16;
// Bytes before a record's text: key (4), text length (2), extra value (2).
constexpr size_t kRecordHead = 8;
constexpr size_t kMaxText = 32767;

// Ends the program, so the checks that call it need no else branch or error result.
[[noreturn]] void fail(const std::string& text) {
    std::fprintf(stderr, "ko_msgc: %s\n", text.c_str());
    std::exit(1);
}

// Stores the low 16 bits, low byte first, whatever the host's byte order. Both bytes must already
// exist in out.
void put16(std::vector<unsigned char>& out, size_t at, uint32_t value) {
    out[at] = static_cast<unsigned char>(value);
    out[at + 1] = static_cast<unsigned char>(value >> 8);
}

void put32(std::vector<unsigned char>& out, size_t at, uint32_t value) {
    put16(out, at, value & 0xFFFF);
    put16(out, at + 2, value >> 16);
}

void add(std::map<uint32_t, Message>& messages, unsigned facility, unsigned number, Message message) {
    // Facility 2, number 15 becomes key 20015; the map, and so the file, is ordered by this value.
    const uint32_t key = static_cast<uint32_t>(facility) * 10000u + number;
    // On a duplicate, emplace keeps the earlier entry and place points to it, so both origins can
    // be reported. The message is passed as a copy, which leaves message.origin usable below.
    const auto [place, added] = messages.emplace(key, message);
    if (!added)
        fail(message.origin + ": message " + std::to_string(facility) + ":" + std::to_string(number) +
             " is already given at " + place->second.origin);
}

// Reads an unsigned number of at most 65535 at p; advances p.
bool read_number(const char*& p, unsigned& value) {
    if (*p < '0' || *p > '9')
        return false;
    unsigned long n = 0;
    while (*p >= '0' && *p <= '9') {
        n = n * 10 + static_cast<unsigned long>(*p++ - '0');
        // Testing after each digit keeps n from overflowing on a long run of digits. On failure
        // value is untouched, but p has already moved.
        if (n > 65535)
            return false;
    }
    value = static_cast<unsigned>(n);
    return true;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Escapes: \n, \t, \\ and \xHH; any other "\" stands for itself.
std::string unescape(const char* p) {
    std::string text;
    for (; *p; ++p) {
        // A backslash that ends the line has nothing to escape and is kept.
        if (*p != '\\' || !p[1]) {
            text += *p;
            continue;
        }
        switch (p[1]) {
        case 'n': text += '\n'; ++p; break;
        case 't': text += '\t'; ++p; break;
        case '\\': text += '\\'; ++p; break;
        case 'x':
            // hex_digit gives -1 for the terminating NUL, so p[3] is not read when the text ends
            // right after \x. For \x41 the byte 65 is added and p moves by 3; the loop's own step
            // passes the last digit.
            if (hex_digit(p[2]) >= 0 && hex_digit(p[3]) >= 0) {
                text += static_cast<char>(hex_digit(p[2]) * 16 + hex_digit(p[3]));
                p += 3;
                break;
            }
            text += *p;
            break;
        // Only the backslash is added here. The next pass adds the character after it, so \q stays
        // as two characters.
        default: text += *p; break;
        }
    }
    return text;
}

// One source: "facility number[:extra] text" per line, "#" comment lines
// and blank lines skipped; blanks before the text are not part of it.
void read_source(const char* path, std::map<uint32_t, Message>& messages) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        fail(std::string("cannot open ") + path + ": " + std::strerror(errno));
    std::string line;
    for (unsigned line_number = 1; std::getline(in, line); ++line_number) {
        const std::string origin = std::string(path) + ":" + std::to_string(line_number);
        // The parsing below works on c_str() and would take an embedded NUL for the end of the
        // line, losing the rest without a report.
        if (line.find('\0') != std::string::npos)
            fail(origin + ": a NUL byte (write it as \\x00 where meant)");
        const char* p = line.c_str();
        while (*p == ' ' || *p == '\t')
            ++p;
        if (!*p || *p == '#')
            continue;
        unsigned facility = 0, number = 0, extra = 0;
        if (!read_number(p, facility) || (*p != ' ' && *p != '\t'))
            fail(origin + ": expected a facility number (0 to 65535)");
        while (*p == ' ' || *p == '\t')
            ++p;
        if (!read_number(p, number))
            fail(origin + ": expected a message number (0 to 65535)");
        // The line "1 20:5 Text" gives facility 1, number 20 and extra 5; without the colon extra
        // stays 0.
        if (*p == ':') {
            ++p;
            if (!read_number(p, extra))
                fail(origin + ": expected an extra value (0 to 65535) after ':'");
        }
        // The end of the line is accepted too, so a message may have an empty text.
        if (*p && *p != ' ' && *p != '\t')
            fail(origin + ": expected a blank before the text");
        while (*p == ' ' || *p == '\t')
            ++p;
        add(messages, facility, number, Message{static_cast<uint16_t>(extra), unescape(p), origin});
    }
}

// A bucket as its parent will list it: the highest key found beneath it and its byte offset in the
// file.
struct Bucket {
    uint32_t last_key;
    uint32_t offset;
};

std::vector<unsigned char> build_file(const std::map<uint32_t, Message>& messages, size_t bucket_size) {
    std::vector<unsigned char> file(kHeaderSize, 0);
    // Returns an offset rather than a pointer, because a later resize may move the vector's
    // storage. The 0xFF fill makes every unused key slot read as kPadKey.
    auto new_bucket = [&]() {
        const size_t at = file.size();
        // Offsets are stored in 32 bits, so the whole bucket must end within that range.
        if (at + bucket_size > 0xFFFFFFFFu)
            fail("the message file would pass 4 GiB");
        file.resize(at + bucket_size, 0xFF);
        return at;
    };

    // Leaves: records packed in key order.
    std::vector<Bucket> level;
    // Taken before the loop so that a file without messages still has one leaf for the root offset
    // to point to.
    size_t leaf = new_bucket();
    size_t used = 0;
    for (const auto& [key, message] : messages) {
        const size_t length = message.text.size();
        // Measured against an empty bucket, so a record moved to a new leaf is sure to fit there.
        // With 1024-byte buckets the longest text is 1016 bytes.
        if (length > kMaxText || kRecordHead + length > bucket_size)
            fail(message.origin + ": the text (" + std::to_string(length) + " bytes) does not fit a bucket of " +
                 std::to_string(bucket_size) + " bytes");
        if (used + kRecordHead + length > bucket_size) {
            leaf = new_bucket();
            used = 0;
        }
        if (used == 0)
            level.push_back(Bucket{key, static_cast<uint32_t>(leaf)});
        const size_t at = leaf + used;
        put32(file, at, key);
        put16(file, at + 4, static_cast<uint32_t>(length));
        put16(file, at + 6, message.extra);
        std::memcpy(file.data() + at + kRecordHead, message.text.data(), length);
        // Head plus text, rounded up to 4: a 5-byte text needs 13 bytes and advances used by 16.
        // As bucket_size is a multiple of 4 too, the rounding cannot carry used past it.
        used += (length + 11) & ~size_t{3};
        level.back().last_key = key;
    }
    if (level.empty())
        level.push_back(Bucket{kPadKey, static_cast<uint32_t>(leaf)});

    // Index levels: the rightmost child of every level is keyed above every
    // real key, so that any key finds a leaf.
    uint16_t levels = 1;
    // An index entry is 8 bytes, key and offset. The smallest bucket, 16 bytes, still gives a
    // fanout of 2, so each pass shrinks the level and the loop ends.
    const size_t fanout = bucket_size / 8;
    while (level.size() > 1) {
        level.back().last_key = kPadKey;
        std::vector<Bucket> parents;
        for (size_t first = 0; first < level.size(); first += fanout) {
            const size_t bucket = new_bucket();
            const size_t end = first + fanout < level.size() ? first + fanout : level.size();
            for (size_t i = first; i < end; ++i) {
                put32(file, bucket + (i - first) * 8, level[i].last_key);
                put32(file, bucket + (i - first) * 8 + 4, level[i].offset);
            }
            parents.push_back(Bucket{level[end - 1].last_key, static_cast<uint32_t>(bucket)});
        }
        // With 1024-byte buckets the fanout is 128: 300 leaves get three index buckets, those get
        // one root, and levels ends at 3.
        level = std::move(parents);
        ++levels;
    }

    file[0] = 1;
    put16(file, 2, static_cast<uint32_t>(bucket_size));
    // One entry is left, the root: the top index bucket or, when there is a single leaf, that leaf
    // at offset 16.
    put32(file, 4, level.front().offset);
    put16(file, 12, levels);
    return file;
}

}  // namespace

int main(int argc, char** argv) {
    size_t bucket_size = 1024;
    bool with_catalogue = true;
    const char* output = nullptr;
    std::vector<const char*> sources;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "-b" && i + 1 < argc) {
            char* end = nullptr;
            const unsigned long value = std::strtoul(argv[++i], &end, 10);
            // "64k" is refused because end stops at the k; an empty argument converts to 0 and
            // fails the lower limit.
            if (!end || *end || value < 16 || value > 65532 || value % 4)
                fail("the bucket size must be a multiple of 4 from 16 to 65532");
            bucket_size = value;
        } else if (arg == "--no-catalogue") {
            with_catalogue = false;
        } else if (arg == "-o" && i + 1 < argc) {
            output = argv[++i];
        } else if (!arg.empty() && arg[0] == '-') {
            // A -b or -o without a value after it also ends up here.
            fail("usage: ko_msgc [-b bucket_size] [--no-catalogue] -o output [source.msgs ...]");
        } else {
            sources.push_back(argv[i]);
        }
    }
    if (!output)
        fail("no output file (-o)");

    // The catalogue goes in first, so a source that repeats one of its keys is the one reported,
    // with its line.
    std::map<uint32_t, Message> messages;
    if (with_catalogue)
        for (const CatalogueRow& row : catalogue)
            add(messages, row.facility, row.number, Message{0, row.text, "the status code catalogue"});
    for (const char* source : sources)
        read_source(source, messages);

    // Built completely in memory before a file is opened, so a text that does not fit leaves an
    // existing output untouched.
    const std::vector<unsigned char> file = build_file(messages, bucket_size);
    const std::string temporary = std::string(output) + ".tmp";
    std::FILE* out = std::fopen(temporary.c_str(), "wb");
    if (!out)
        fail("cannot create " + temporary + ": " + std::strerror(errno));
    const bool written = std::fwrite(file.data(), 1, file.size(), out) == file.size();
    // fclose comes first in the test so that the file is closed even after a short write. It also
    // flushes buffered data, so a full disk may show only here.
    if (std::fclose(out) != 0 || !written) {
        std::remove(temporary.c_str());
        fail("cannot write " + temporary);
    }
    if (std::rename(temporary.c_str(), output) != 0) {
        std::remove(temporary.c_str());
        fail(std::string("cannot rename ") + temporary + " to " + output + ": " + std::strerror(errno));
    }
    return 0;
}
