// utilities.cpp: memory from the default pool, little-endian reads,
// fixed-field string copies and the directory-list test for file names.
#include "common/config/utilities.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "common/memory/memory_pool.h"
#include "common/config/path_utils.h"

namespace {

bool is_separator(char c) { return c == '/' || c == '\\'; }

// The unsigned value of length little-endian bytes; bytes past the width of
// Value would only add multiples of its range and are not read.
template <typename Value>
Value little_endian(const unsigned char* bytes, int length) {
    if (length > static_cast<int>(sizeof(Value)))
        length = static_cast<int>(sizeof(Value));
    Value value = 0;
    for (int i = length - 1; i >= 0; --i)
        value = (value << 8) | bytes[i];
    return value;
}

// The full canonical form of a path, a relative one taken under the current
// directory: the longest prefix that exists resolved with realpath, the rest
// appended as it is.  Strict, and stricter still on a name beneath a file:
// false when the path cannot be given such a form, or when a ".." follows
// the existing prefix (its meaning would depend on a directory that is not
// there).
bool canonical_path(std::string_view path, std::string& out) {
    if (path.empty())
        return false;
    std::string absolute(path);
    if (!is_separator(path.front())) {
        char* current = ::realpath(".", nullptr);
        if (!current)
            return false;
        absolute = std::string(current) + "/" + absolute;
        std::free(current);
    }
    Kolvane::CanonicalOptions strict;
    strict.refuse_below_non_directory = true;
    std::vector<std::string> parts;
    if (!Kolvane::FNAME_canonical_components(absolute, strict, &parts))
        return false;
    out = Kolvane::FNAME_join_components(parts);
    return true;
}

// True when canonical directory `inner` is `outer` or lies beneath it.
bool is_at_or_beneath(const std::string& inner, const std::string& outer) {
    if (outer == "/")
        return true;
    if (inner.compare(0, outer.size(), outer) != 0)
        return false;
    return inner.size() == outer.size() || inner[outer.size()] == '/';
}

bool copy_result(std::string_view text, char* result, size_t result_size) {
    if (!result || result_size == 0)
        return false;
    if (text.size() >= result_size) {
        result[0] = 0;
        return false;
    }
    std::memcpy(result, text.data(), text.size());
    result[text.size()] = 0;
    return true;
}

}  // namespace

extern "C" {

void* vtd__alloc(size_t size) { return Kolvane::MEM_default_pool()->allocate(size, 0); }

int vtd__dealloc(void* block) {
    if (block)
        Kolvane::BlockPool::release(block);
    return 0;
}

QEL_ULONG vtd__little_endian_int(const unsigned char* bytes, int length) {
    return little_endian<QEL_ULONG>(bytes, length);
}

uint64_t vtd__little_endian_int64(const unsigned char* bytes, int length) {
    return little_endian<uint64_t>(bytes, length);
}

char* vtd__vtov(const char* source, char* destination, size_t size) {
    if (size == 0)
        return destination;
    char* p = destination;
    char* const last = destination + size - 1;
    while (p < last && *source)
        *p++ = *source++;
    *p = 0;
    return p;
}

int vtd__pad_copy_counted(const char* source, size_t source_length, char* destination,
                          size_t field_length) {
    const size_t copied = source_length < field_length ? source_length : field_length;
    if (copied)
        std::memcpy(destination, source, copied);
    std::memset(destination + copied, ' ', field_length - copied);
    return 0;
}

void vtd__pad_copy_cstring(const char* text, char* field, size_t field_length) {
    size_t i = 0;
    for (; i < field_length && text[i]; ++i)
        field[i] = text[i];
    std::memset(field + i, ' ', field_length - i);
}

void vtd__dots_to_underscores(char* text) {
    for (; text && *text; ++text) {
        if (*text == '.')
            *text = '_';
    }
}

int vtd__path_in_env_dirs(const char* path, const char* variable, char* result,
                          size_t result_size) {
    if (!path) {
        copy_result("", result, result_size);
        return 0;
    }
    const char* list = variable ? std::getenv(variable) : nullptr;
    if (!list)
        return copy_result(path, result, result_size) ? 1 : 0;

    std::string full;
    if (!canonical_path(path, full) || full == "/") {
        copy_result("", result, result_size);
        return 0;
    }
    const std::string directory = full.substr(0, std::max<size_t>(full.rfind('/'), 1));

    std::string_view entries(list);
    while (!entries.empty()) {
        const size_t end = entries.find_first_of(";:");
        const std::string_view entry = entries.substr(0, end);
        entries = end == std::string_view::npos ? std::string_view() : entries.substr(end + 1);

        std::string allowed;
        if (!entry.empty() && canonical_path(entry, allowed) && is_at_or_beneath(directory, allowed))
            return copy_result(full, result, result_size) ? 1 : 0;
    }
    copy_result("", result, result_size);
    return 0;
}

}  // extern "C"
