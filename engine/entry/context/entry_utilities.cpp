// entry_utilities.cpp: the working directory, counted strings, cleared
// blocks and blank-padded fields of the engine entries.
#include "engine/entry/context/entry_utilities.h"

#include <cstring>
#include <string>

#include "common/threads/thread_support.h"
#include "platform/path.h"

namespace Kolvane {

namespace {

char g_client_marker;

size_t copy_directory(const char* text, size_t size, char* buffer, size_t length) {
    if (!size || size >= length)
        return 0;
    std::memcpy(buffer, text, size);
    buffer[size] = '\0';
    return size;
}

}  // namespace

void* ENG_client_marker() { return &g_client_marker; }

size_t ENG_get_working_directory(char* buffer, size_t length) {
    if (!buffer || !length)
        return 0;
    void* value = nullptr;
    THR_get_thread_value(&value);
    if (value == ENG_client_marker()) {
        plat::OsError error{};
        std::string directory = plat::current_directory(&error);
        if (directory.size() > 1 && directory.back() == '/')
            directory.pop_back();
        return copy_directory(directory.data(), directory.size(), buffer, length);
    }
    const EngineContext* context = ENG_current_context();
    if (!context || !context->attachment || !context->attachment->working_directory)
        return 0;
    const CountedString* directory = context->attachment->working_directory;
    return copy_directory(directory->text(), directory->length, buffer, length);
}

CountedString* ENG_make_counted_string(EngineContext* context, const char* text, size_t length) {
    const size_t kept = length < UINT16_MAX ? length : UINT16_MAX;
    void* block = context->database->permanent_pool->allocate(CountedString::bytes_for(kept), kEngCountedStringType);
    return CountedString::place(block, std::string_view(text ? text : "", text ? kept : 0));
}

void* ENG_alloc_cleared(BlockPool* pool, size_t size, int16_t type) {
    void* block = pool->allocate(size, type);
    std::memset(block, 0, size);
    return block;
}

void kex_vtof(const char* source, char* destination, size_t length) {
    size_t i = 0;
    for (; i < length && source && source[i]; ++i)
        destination[i] = source[i];
    for (; i < length; ++i)
        destination[i] = ' ';
}

std::string_view ENG_trim_blanks(std::string_view text) {
    while (!text.empty() && text.back() == ' ')
        text.remove_suffix(1);
    return text;
}

}  // namespace Kolvane
