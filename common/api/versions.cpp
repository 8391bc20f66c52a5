// versions.cpp: version reports, implementation names, the QEL_PATH rule and
// the empty API entries.
#include "common/api/versions.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/api/api_routines.h"

namespace Kolvane {

namespace {

// Implementations by number.
const char* implementation_name(int number) {
    switch (number) {
    case 1:
        return "Kolvane/x86-64 Linux";
    case 2:
        return "Kolvane/x86 Windows";
    default:
        return nullptr;
    }
}

const char* class_name(int number) {
    // Indexed by class number. The nullptr entries hold the places of numbers without a name, so
    // they come out the same as a number outside the table.
    static const char* const names[] = {nullptr,
                                        "access method",
                                        "Y-valve",
                                        "remote interface",
                                        "remote server",
                                        nullptr,
                                        nullptr,
                                        "pipe interface",
                                        "pipe server",
                                        "central interface",
                                        "central server",
                                        "gateway",
                                        "classic server",
                                        "super server"};
    if (number < 0 || number >= static_cast<int>(std::size(names)))
        return nullptr;
    return names[number];
}

void copy_cut(const char* text, int buffer_length, char* buffer) {
    // The length counts the terminator: with 5, "gateway" is cut to "gate". Leaving early on zero
    // or less also keeps buffer_length - 1 from becoming a huge size_t below.
    if (!buffer || buffer_length <= 0)
        return;
    const size_t length = std::strlen(text);
    const size_t take = length < static_cast<size_t>(buffer_length - 1) ? length : static_cast<size_t>(buffer_length - 1);
    std::memcpy(buffer, text, take);
    buffer[take] = '\0';
}

// One answer item: its code and data.
struct InfoItem {
    uint8_t code;
    // Points into the answer buffer that was parsed, so an item is usable only while that buffer
    // is neither refilled nor destroyed.
    const uint8_t* data;
    uint16_t length;
};

// The items of an answer, up to the end item; -> false when it was cut.
bool parse_answer(const char* buffer, size_t size, std::vector<InfoItem>* items) {
    const auto* p = reinterpret_cast<const uint8_t*>(buffer);
    const auto* end = p + size;
    while (p < end) {
        const uint8_t code = *p++;
        if (code == kInfoEnd)
            return true;
        if (code == kInfoTruncated)
            return false;
        // A header or value that runs past the end counts as cut, just like the truncation item,
        // so ask tries again with a larger buffer. Comparing the bytes left avoids forming a
        // pointer beyond the end.
        if (end - p < 2)
            return false;
        // Low byte first: 0x04 0x01 is 4 + 256 = 260.
        const uint16_t length = static_cast<uint16_t>(p[0] | (p[1] << 8));
        p += 2;
        if (end - p < length)
            return false;
        items->push_back(InfoItem{code, p, length});
        p += length;
    }
    // Running out of bytes exactly on an item boundary is accepted even without an end item.
    return true;
}

// Asks for items, growing the buffer while the answer is truncated.
bool ask(qel_db_handle* database, const char* request, int16_t request_length, std::vector<char>* answer,
         std::vector<InfoItem>* items) {
    int buffer_length = kVersionFirstBuffer;
    for (;;) {
        // Every round starts afresh: assign may move the buffer, which would leave the items of
        // the cut answer pointing at freed memory.
        answer->assign(static_cast<size_t>(buffer_length), 0);
        items->clear();
        QEL_STATUS status[QEL_STATUS_LENGTH] = {};
        // A nonzero result ends the attempt at once; the details in status are dropped and the
        // caller learns only that it failed.
        if (API_routines().database_info(status, database, request_length, request,
                                         static_cast<int16_t>(buffer_length), answer->data()))
            return false;
        if (parse_answer(answer->data(), answer->size(), items))
            return true;
        // The length is passed as an int16_t, so the sizes run 256, 1280, 2304 and so on up to
        // 32000; the next step, 33024, would not fit.
        if (buffer_length + kVersionBufferStep > INT16_MAX)
            return false;
        buffer_length += kVersionBufferStep;
    }
}

void put_line(vtd__version_routine routine, void* argument, const std::string& line) {
    // The routine gets the bare line, without the tab and newline that printing adds. The text
    // belongs to line, so a routine that wants it after returning must copy it.
    if (routine)
        routine(argument, line.c_str());
    else
        std::printf("\t%s\n", line.c_str());
}

int item_number(const InfoItem& item) {
    return static_cast<int>(vtd__little_endian_int(item.data, item.length));
}

}  // namespace

bool FNAME_apply_path_variable(const char* name, size_t length, char* result, size_t result_size) {
    const char* path = std::getenv("QEL_PATH");
    if (!path || !name)
        return false;
    // With a length given, name need not be terminated, as strnlen stops at that length or at an
    // earlier terminator.
    const std::string bare = length ? std::string(name, strnlen(name, length)) : std::string(name);
    if (bare.find_first_of("/:\\") != std::string::npos)
        return false;
    std::string answer = path;
    if (answer.empty() || std::strchr("/:\\", answer.back()) == nullptr)
        answer += '/';
    answer += bare;
    // The 1 is for the terminator: "/data" and "emp.kdb" make "/data/emp.kdb", 13 characters,
    // which needs a result_size of at least 14. Testing before the copy leaves result untouched on
    // refusal.
    if (answer.size() + 1 > result_size)
        return false;
    std::memcpy(result, answer.c_str(), answer.size() + 1);
    return true;
}

}  // namespace Kolvane

using namespace Kolvane;

extern "C" void vtd__describe_implementation(int implementation, int buffer_length, char* buffer, int class_number,
                                             int class_buffer_length, char* class_buffer) {
    // A number without a name gets the fallback text instead of an error. The two names are cut
    // independently, and copy_cut skips a null buffer, so a caller may ask for just one of them.
    const char* name = implementation_name(implementation);
    copy_cut(name ? name : kUnknownImplementation, buffer_length, buffer);
    const char* kind = class_name(class_number);
    copy_cut(kind ? kind : kUnknownImplementation, class_buffer_length, class_buffer);
}

extern "C" int vtd__report_versions(qel_db_handle* database, vtd__version_routine routine, void* argument) {
    static const char request[] = {static_cast<char>(kInfoVersion), static_cast<char>(kInfoImplementation),
                                   static_cast<char>(kInfoEnd)};
    // The items point into answer, so it has to live, unchanged, until the loop below has copied
    // what it needs.
    std::vector<char> answer;
    std::vector<InfoItem> items;
    if (!ask(database, request, sizeof request, &answer, &items))
        return 1;
    std::vector<std::string> versions;
    std::vector<std::pair<int, int>> implementations;
    for (const InfoItem& item : items) {
        // An empty item lacks even the count byte that data[0] reads below.
        if (item.length == 0)
            continue;
        const uint8_t* p = item.data + 1;
        const uint8_t* end = item.data + item.length;
        // The first data byte says how many entries follow, but the bytes present decide: an entry
        // that does not fit ends this item, and the entries before it are kept.
        for (int i = 0; i < item.data[0]; ++i) {
            if (item.code == kInfoVersion) {
                // Each version is a length byte and its text. With 6 bytes left, a length of 5
                // fits exactly and 6 stops the loop.
                if (p >= end || end - p - 1 < *p)
                    break;
                versions.emplace_back(reinterpret_cast<const char*>(p + 1), *p);
                p += 1 + *p;
            } else if (item.code == kInfoImplementation) {
                if (end - p < 2)
                    break;
                // Each entry is two bytes, the implementation number and then the class number, in
                // the order vtd__describe_implementation is given them.
                implementations.emplace_back(p[0], p[1]);
                p += 2;
            }
        }
    }
    // The two lists are matched by position, and the surplus of the longer one is not reported.
    const size_t count = versions.size() < implementations.size() ? versions.size() : implementations.size();
    for (size_t i = 0; i < count; ++i) {
        char name[128];
        char kind[64];
        vtd__describe_implementation(implementations[i].first, sizeof name, name, implementations[i].second,
                                     sizeof kind, kind);
        put_line(routine, argument, std::string(name) + " (" + kind + "), version \"" + versions[i] + "\"");
    }
    // Set to 0 because vtd__ods_version leaves a number alone when the answer has no item for it.
    int major = 0;
    int minor = 0;
    // This is a second request, made after the version lines have gone out, so a result of 1 does
    // not mean that nothing was reported.
    if (vtd__ods_version(database, &major, &minor))
        return 1;
    put_line(routine, argument, "on disk structure version " + std::to_string(major) + "." + std::to_string(minor));
    return 0;
}

extern "C" int vtd__ods_version(qel_db_handle* database, int* major, int* minor) {
    static const char request[] = {static_cast<char>(kInfoOdsVersion), static_cast<char>(kInfoOdsMinorVersion),
                                   static_cast<char>(kInfoEnd)};
    std::vector<char> answer;
    std::vector<InfoItem> items;
    if (!ask(database, request, sizeof request, &answer, &items))
        return 1;
    // Items are recognised by code, so their order does not matter and other codes are passed
    // over. If a code comes twice, the later value stands.
    for (const InfoItem& item : items) {
        if (item.code == kInfoOdsVersion)
            *major = item_number(item);
        else if (item.code == kInfoOdsMinorVersion)
            *minor = item_number(item);
    }
    return 0;
}

extern "C" void vtd__client_version_text(char* buffer) {
    // No size is passed in, so the caller's buffer must have room for 64 bytes. With the present
    // constants the text is "KO-V1.5 Kolvane 1.5".
    if (buffer)
        std::snprintf(buffer, 64, "KO-V%d.%d Kolvane %d.%d", kClientMajor, kClientMinor, kClientMajor, kClientMinor);
}

extern "C" int vtd__client_major(void) { return kClientMajor; }
extern "C" int vtd__client_minor(void) { return kClientMinor; }
extern "C" void vtd__empty_entry(void*) {}
extern "C" void vtd__empty_entry_two(void*, void*) {}
extern "C" void* vtd__pass_address(void* pointer) { return pointer; }
extern "C" void vtd__store_value(QEL_LONG value, QEL_LONG* out) {
    if (out)
        *out = value;
}
