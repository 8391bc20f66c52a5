// message_file.cpp: the message file reader (layout in message_file.h), the
// process-wide handle and the formatting of message texts.
#include "common/errors/message_file.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

#include "common/config/directories.h"
#include "common/errors/message_format.h"
#include "common/memory/scope_guard.h"

// One open message file.  The bucket buffer follows the structure in the
// same allocation.
struct MessageHandle {
    std::FILE* file;
    uint64_t file_size;
    // A byte offset into the file, not a bucket number; each walk starts there.
    uint32_t top;
    uint16_t bucket_size;
    // With 1 level the top bucket is itself the leaf.
    uint16_t levels;
    // Points just past this structure in the same block, so it is never freed on its own. Each
    // lookup overwrites it.
    unsigned char* bucket;
};

namespace {

using namespace Kolvane;

// Held for the whole of a lookup, also on a caller's own handle, because the file position and the
// bucket buffer belong to the handle and change with each read.
std::mutex lookup_mutex;
MessageHandle* process_handle = nullptr;  // guarded by lookup_mutex

uint16_t u16_at(const unsigned char* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

// Each byte is widened before the shift: as a plain int, a top byte of 0x80 or more would not fit
// when shifted by 24.
uint32_t u32_at(const unsigned char* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

// A block from vtd__alloc, freed on every path out.
class WorkArea {
public:
    explicit WorkArea(size_t size) : data_(static_cast<char*>(vtd__alloc(size))), size_(size) {}
    ~WorkArea() { vtd__dealloc(data_); }
    // Not copyable, since two owners would free the same block.
    WorkArea(const WorkArea&) = delete;
    WorkArea& operator=(const WorkArea&) = delete;
    char* data() { return data_; }
    size_t size() const { return size_; }

private:
    char* data_;
    size_t size_;
};

void free_handle(MessageHandle* handle) {
    if (!handle)
        return;
    // The file goes first, as its pointer is stored in the block that is freed last.
    std::fclose(handle->file);
    handle->~MessageHandle();
    vtd__dealloc(handle);
}

int open_handle(MessageHandle** result, const char* path) {
    *result = nullptr;
    std::FILE* file = std::fopen(path, "rbe");
    if (!file)
        return MSG_no_file;
    // Closed on every way out until the handle owns it.
    auto close_file = make_scope_guard([file] { std::fclose(file); });

    unsigned char header[MSG_header_size];
    if (std::fread(header, 1, sizeof header, file) != sizeof header)
        return MSG_bad_header;
    if (header[0] != MSG_format_version)
        return MSG_bad_version;
    const uint16_t bucket_size = u16_at(header + 2);
    const uint32_t top = u32_at(header + 4);
    const uint16_t levels = u16_at(header + 12);
    // Stays -1 when the seek fails, the same value ftell gives on failure, so one test below
    // covers both.
    long size = -1;
    if (std::fseek(file, 0, SEEK_END) == 0)
        size = std::ftell(file);
    // A walk visits one bucket per level, so a tree cannot have more levels
    // than the file has buckets; the check also bounds the work a damaged
    // file can cause to one read of the file per lookup.
    if (bucket_size < MSG_min_bucket || levels == 0 || size < 0 ||
        levels > static_cast<unsigned long>(size) / bucket_size)
        return MSG_bad_header;

    void* block = vtd__alloc(sizeof(MessageHandle) + bucket_size);
    // Dismissed only after the allocation, which may throw; until then the guard must still close
    // the file.
    close_file.dismiss();
    auto* handle = new (block) MessageHandle{file, static_cast<uint64_t>(size), top, bucket_size, levels,
                                             static_cast<unsigned char*>(block) + sizeof(MessageHandle)};
    *result = handle;
    return 0;
}

// Walks the tree from the top bucket to the leaf that may hold the key.
// Never reads outside the handle's bucket buffer or past the file's end.
int16_t lookup(MessageHandle* handle, uint32_t key, uint16_t buffer_length, char* buffer, uint16_t* extra) {
    const size_t size = handle->bucket_size;
    const unsigned char* bucket = handle->bucket;
    uint64_t offset = handle->top;
    for (uint32_t level = 1;; ++level) {
        // Offsets come from the file itself, so each is checked against the size taken at opening
        // before the seek.
        if (offset >= handle->file_size || std::fseek(handle->file, static_cast<long>(offset), SEEK_SET) != 0)
            return MSG_bad_offset;
        if (std::fread(handle->bucket, 1, size, handle->file) != size)
            return MSG_bad_bucket;

        if (level >= handle->levels) {
            // Records vary in length, so each step is computed from the current record's text
            // length. The loop ends when no complete record head fits in the bucket.
            for (size_t at = 0; at + MSG_record_head <= size; at += MSG_record_size(u16_at(bucket + at + 4))) {
                const uint32_t found = u32_at(bucket + at);
                // Records are in ascending key order, so the first larger key proves that the
                // wanted one is absent.
                if (found > key)
                    return MSG_not_found;
                const uint16_t length = u16_at(bucket + at + 4);
                if (at + MSG_record_head + length > size)
                    return MSG_bad_bucket;
                if (found != key)
                    continue;
                if (length > MSG_max_text)
                    return MSG_bad_bucket;
                if (buffer_length > 0) {
                    // Cuts the text to leave room for the terminator: 25 characters with a buffer
                    // of 10 copy 9. The return value is still 25, which is how a caller detects
                    // the cut.
                    const size_t n = length < buffer_length ? length : buffer_length - 1u;
                    std::memcpy(buffer, bucket + at + MSG_record_head, n);
                    buffer[n] = '\0';
                }
                if (extra)
                    *extra = u16_at(bucket + at + 6);
                return static_cast<int16_t>(length);
            }
            return MSG_not_found;
        }

        size_t at = 0;
        // Takes the first node whose key is not below the wanted one, so a node's key is the
        // highest its subtree covers. With nodes 10, 20 and 30, key 15 goes down through 20; key
        // 31 finds no node.
        while (at + MSG_node_size <= size && u32_at(bucket + at) < key)
            at += MSG_node_size;
        if (at + MSG_node_size > size)
            return MSG_no_node;
        offset = u32_at(bucket + at + 4);
    }
}

// The files the process-wide handle is opened from, in the order tried.
struct FileChoice {
    bool named = false;      // QEL_MSGS is set: its file only
    std::string file;        // the QEL_MSGS file, else intl/<LC_MESSAGES>.msg or empty
    std::string standard;    // kolvane.msg in the message directory
};

FileChoice choose_files() {
    FileChoice choice;
    // A variable that is set but empty still counts as named, so the open fails without trying the
    // other files.
    if (const char* named = std::getenv("QEL_MSGS")) {
        choice.named = true;
        choice.file = named;
        return choice;
    }
    char path[KO_PATH_LENGTH];
    if (const char* locale = std::getenv("LC_MESSAGES"); locale && locale[0]) {
        // At most 8 characters are used, and dots become underscores: "en_US.UTF-8" is cut to
        // "en_US.UT" and gives intl/en_US_UT.msg.
        std::string value(locale, ::strnlen(locale, 8));
        for (char& c : value)
            if (c == '.')
                c = '_';
        vtd__path_in_msg_dir(path, ("intl/" + value + ".msg").c_str());
        choice.file = path;
    }
    vtd__path_in_msg_dir(path, "kolvane.msg");
    choice.standard = path;
    return choice;
}

// With lookup_mutex held.
int open_process_handle(const FileChoice& choice) {
    if (choice.named)
        return open_handle(&process_handle, choice.file.c_str());
    // Any failure here, a damaged file as well as a missing one, falls through to the standard
    // file.
    if (!choice.file.empty() && open_handle(&process_handle, choice.file.c_str()) == 0)
        return 0;
    return open_handle(&process_handle, choice.standard.c_str());
}

}  // namespace

int16_t vtd__find_message(MessageHandle* handle, uint16_t facility, uint16_t number, uint16_t buffer_length,
                          char* buffer, uint16_t* extra) {
    // Cleared before anything can fail, so an error leaves an empty text rather than old contents.
    if (buffer_length > 0)
        buffer[0] = '\0';
    std::unique_lock<std::mutex> guard(lookup_mutex);
    if (!handle) {
        if (!process_handle) {
            // The file names come from the directories module, which may
            // call outside code: find them without the lock.
            guard.unlock();
            const FileChoice choice = choose_files();
            guard.lock();
            // Tested again because another thread may have opened the file while the lock was
            // released; opening twice would lose the first handle.
            if (!process_handle) {
                // A failed open leaves process_handle null, so the next call with a null handle
                // tries again.
                const int status = open_process_handle(choice);
                if (status != 0)
                    return static_cast<int16_t>(status);
            }
        }
        handle = process_handle;
    }
    return lookup(handle, MSG_key(facility, number), buffer_length, buffer, extra);
}

int vtd__open_message_file(MessageHandle** handle, const char* path) {
    std::lock_guard<std::mutex> guard(lookup_mutex);
    return open_handle(handle, path ? path : "");
}

void vtd__close_message_file(MessageHandle* handle) {
    std::lock_guard<std::mutex> guard(lookup_mutex);
    MessageHandle* shared = process_handle;
    // Any close also drops the process-wide handle, even when another handle is given; the next
    // lookup with a null handle reopens it. The comparison below keeps a handle that is the shared
    // one from being freed twice.
    process_handle = nullptr;
    if (handle && handle != shared)
        free_handle(handle);
    free_handle(shared);
}

int vtd__format_message(MessageHandle* handle, uint16_t facility, uint16_t number, uint16_t buffer_length,
                        char* buffer, const QEL_MSG_ARG* args) {
    // Allows 128 bytes plus 255 for each argument in use, and never less than the caller's buffer:
    // three arguments give 893.
    size_t work_size = 128;
    if (args)
        for (int i = 0; i < QEL_MSG_ARGS; ++i)
            if (args[i].kind != QEL_MSG_ARG_NONE)
                work_size += 255;
    if (work_size < buffer_length)
        work_size = buffer_length;
    WorkArea work(work_size);

    // The caller's buffer first receives the raw message text, which is then the format for the
    // expansion. That is why the result is built in a separate work area and copied back at the
    // end.
    const int16_t found = vtd__find_message(handle, facility, number, buffer_length, buffer, nullptr);
    if (found > 0 && found < buffer_length) {
        MSG_format_text(work.data(), work.size(), buffer, args);
    } else {
        const int prefix =
            std::snprintf(work.data(), work.size(), "can't format message %d:%d -- ", facility, number);
        char* rest = work.data() + prefix;
        // The prefix takes at most 36 characters, with both numbers at 65535, so the 128-byte
        // minimum always leaves room for the reason.
        const size_t room = work.size() - static_cast<size_t>(prefix);
        if (found == MSG_not_found) {
            std::snprintf(rest, room, "message text not found");
        } else if (found == MSG_no_file) {
            char path[KO_PATH_LENGTH];
            vtd__path_in_msg_dir(path, "kolvane.msg");
            std::snprintf(rest, room, "message file %s not found", path);
        } else {
            std::snprintf(rest, room, "message system code %d", found);
        }
    }

    const size_t length = std::strlen(work.data());
    if (buffer_length > 0) {
        const size_t n = length < buffer_length ? length : buffer_length - 1u;
        std::memcpy(buffer, work.data(), n);
        buffer[n] = '\0';
    }
    // The length is that of the whole text before any cut, negated when the lookup gave no text. A
    // 600-character result in a 512-byte buffer stores 511 characters and returns 600.
    return found > 0 ? static_cast<int>(length) : -static_cast<int>(length);
}

void vtd__print_message(uint16_t facility, uint16_t number, const QEL_MSG_ARG* args) {
    // Longer messages are printed cut to 511 characters.
    char text[512];
    vtd__format_message(nullptr, facility, number, sizeof text, text, args);
    vtd__print_line(text);
}
