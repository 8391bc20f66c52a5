// service_query.cpp: the answers of the services manager's query.
#include "engine/entry/services/service_query.h"

#include <cstring>
#include <string>
#include <vector>

#include "common/config/legacy_config.h"
#include "common/errors/status_vector.h"
#include "engine/entry/attach/drop_database.h"
#include "engine/entry/security/security_database.h"
#include "engine/shared/base/engine_errors.h"
#include "qvapi.h"

namespace Kolvane {

namespace {

constexpr int32_t kManagerVersion = 2;
constexpr int32_t kCapabilities = 1542;
constexpr int kThisImplementation = 50;
constexpr uint8_t kMarkerTimedOut = 64;
constexpr uint8_t kMarkerNothingYet = 4;
constexpr uint8_t kInfoFlag = 127;
constexpr uint8_t kInfoAttachmentCount = 5;
constexpr uint8_t kInfoDatabaseCount = 6;
constexpr uint8_t kInfoDatabaseName = 106;

// The index of a key here is also its index in the items, codes and values arrays of
// legacy_configuration, so all of them are sized from this list.
constexpr const char* kLegacyKeys[] = {"DATABASE_CACHE_PAGES", "SERVER_PRIORITY_CLASS", "SERVER_CLIENT_MAPPING",
                                       "SERVER_WORKING_SIZE_MIN", "SERVER_WORKING_SIZE_MAX"};

// Reads two bytes without a bounds check, low byte first: {44, 1} gives 300.
uint16_t word_at(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

// The answer being written; an answer that does not fit sets `cut`.
class Answer {
public:
    // The buffer stays the caller's. p_ is the next free byte and end_ lies one past the last, so
    // a length of 0 simply leaves no room.
    Answer(uint8_t* buffer, uint16_t length) : p_(buffer), end_(buffer + length) {}
    size_t room() const { return static_cast<size_t>(end_ - p_); }
    // Appends bytes when they fit -> false (and cut) otherwise.
    bool put(const std::vector<uint8_t>& bytes) {
        // All or nothing: a cluster is never written in part, so a reader can trust each length it
        // finds. An answer that fills the room exactly still fits, and then no end byte follows.
        if (bytes.size() > room()) {
            cut_ = true;
            return false;
        }
        std::memcpy(p_, bytes.data(), bytes.size());
        p_ += bytes.size();
        return true;
    }
    // Running out of room here does not set cut_, so answer_output can leave its byte 2 and the
    // query still goes on to the next item.
    void put_byte_if_room(uint8_t byte) {
        if (room())
            *p_++ = byte;
    }
    bool cut() const { return cut_; }

private:
    uint8_t* p_;
    uint8_t* end_;
    // Once set it stays set; it stops the item loop of SVC_query and selects the closing byte.
    bool cut_ = false;
};

// Four bytes, low byte first whatever the host's byte order; the unsigned copy keeps the shifts
// free of sign bits. 1542 (0x0606) becomes 6, 6, 0, 0.
void append_number(std::vector<uint8_t>& out, int32_t value) {
    const auto bits = static_cast<uint32_t>(value);
    for (int shift = 0; shift < 32; shift += 8)
        out.push_back(static_cast<uint8_t>(bits >> shift));
}

// The length is two bytes, low byte first, so text may hold at most 65535 bytes. 300 bytes of text
// give the head {item, 44, 1}.
std::vector<uint8_t> cluster(uint8_t item, const std::string& text) {
    std::vector<uint8_t> out = {item, static_cast<uint8_t>(text.size()), static_cast<uint8_t>(text.size() >> 8)};
    out.insert(out.end(), text.begin(), text.end());
    return out;
}

// Numbers go out without a length: always five bytes, the item and its value.
std::vector<uint8_t> number_answer(uint8_t item, int32_t value) {
    std::vector<uint8_t> out = {item};
    append_number(out, value);
    return out;
}

// Answers the item byte, then {code, 4-byte value} for each key found, then the flag byte 127. Two
// keys found make 1 + 2 * 5 + 1 = 12 bytes.
std::vector<uint8_t> legacy_configuration() {
    std::vector<uint8_t> out = {kSvcInfoServerConfig};
    // The call below gets no count, so the extra slot is left zeroed to end the list.
    LegacyReadItem items[std::size(kLegacyKeys) + 1] = {};
    uint8_t codes[std::size(kLegacyKeys)] = {};
    int32_t values[std::size(kLegacyKeys)] = {};
    for (size_t i = 0; i < std::size(kLegacyKeys); ++i)
        items[i] = {kLegacyKeys[i], &codes[i], &values[i], 0, 0};
    CONF_read_legacy_file(nullptr, items);
    for (size_t i = 0; i < std::size(kLegacyKeys); ++i) {
        // A key the file does not set is left out of the answer rather than reported as 0.
        if (!items[i].found)
            continue;
        out.push_back(codes[i]);
        append_number(out, values[i]);
    }
    out.push_back(kInfoFlag);
    return out;
}

// Answers both counts as tagged numbers, then one cluster for each database name, then the flag
// byte. Without a list the counts are still answered, only the names are missing.
std::vector<uint8_t> attachments() {
    uint16_t attachment_count = 0, database_count = 0;
    void* list = ENG_describe_attachments(nullptr, 0, 2, &attachment_count, &database_count);
    std::vector<uint8_t> out = {kSvcInfoAttachments, kInfoAttachmentCount};
    append_number(out, attachment_count);
    out.push_back(kInfoDatabaseCount);
    append_number(out, database_count);
    if (list) {
        // The list is a 2-byte count followed by that many {2-byte length, name} entries, the
        // names without a terminator.
        const auto* p = static_cast<const uint8_t*>(list);
        const uint16_t count = word_at(p);
        p += 2;
        for (uint16_t i = 0; i < count; ++i) {
            const uint16_t length = word_at(p);
            const std::vector<uint8_t> name =
                cluster(kInfoDatabaseName, std::string(reinterpret_cast<const char*>(p + 2), length));
            out.insert(out.end(), name.begin(), name.end());
            // Steps over the length word as well as the name: a name of 10 bytes moves p by 12.
            p += 2 + length;
        }
        // The names were copied into out above, so the list can be released here.
        vtd__dealloc(list);
    }
    out.push_back(kInfoFlag);
    return out;
}

// Shared by the three directory items. The path function gets no size, so it must keep within
// KO_PATH_LENGTH; the text is copied into the result before the local array goes.
std::string directory(void (*path_in)(char*, const char*)) {
    char path[KO_PATH_LENGTH] = {};
    path_in(path, "");
    return path;
}

// Does not return. The names are literals, so they can go into the status vector without being
// saved first.
[[noreturn]] void refuse_rights(uint8_t item) {
    const char* name = item == kSvcInfoOnline    ? "qel_info_svc_svr_online"
                       : item == kSvcInfoOffline ? "qel_info_svc_svr_offline"
                       : item == kSvcInfoSetConfig ? "qel_info_svc_set_config"
                                                   : "qel_info_svc_default_config";
    ERRS_post_error(qel_insufficient_svc_privileges, {STATUS_ARG_STRING, STATUS_word(name)});
}

[[noreturn]] void refuse_legacy_write() {
    char path[KO_PATH_LENGTH] = {};
    vtd__path_in_root(path, "qvconfig");
    // path is a local array that is gone once the error is thrown, so the vector must point to a
    // saved copy.
    ERRS_post_error(qel_file_in_use, {STATUS_ARG_STRING, STATUS_word(ERRS_save_cstring(path))});
}

// Item 75's entries {key code, length byte, little-endian value} written
// to the legacy file; p is past the item byte, *used the bytes taken.
void set_configuration(const uint8_t* p, const uint8_t* end, size_t* used) {
    // Lengths are compared with the bytes left, never by forming a pointer past end. The two
    // length bytes must be there before word_at reads them.
    if (end - p < 2)
        ERRS_post_error(qel_bad_spb_form);
    const uint16_t length = word_at(p);
    if (end - p - 2 < length)
        ERRS_post_error(qel_bad_spb_form);
    *used = 2 + length;
    const uint8_t* q = p + 2;
    const uint8_t* stop = q + length;
    // Every entry is parsed before anything is written, so a malformed one refuses the whole item
    // and leaves the file as it was.
    std::vector<int32_t> values;
    std::vector<uint8_t> codes;
    while (q < stop) {
        // The order matters: q[1] may be read only when two bytes are left. Values take 0 to 4
        // bytes, and a length of 0 gives the value 0.
        if (stop - q < 2 || stop - q - 2 < q[1] || q[1] > 4)
            ERRS_post_error(qel_bad_spb_form);
        // Short values are extended with zeros, not with their sign: {9, 2, 0, 2} sets key code 9
        // to 512, and a single byte 255 gives 255, not -1.
        uint32_t value = 0;
        for (int k = 0; k < q[1]; ++k)
            value |= static_cast<uint32_t>(q[2 + k]) << (8 * k);
        codes.push_back(q[0]);
        values.push_back(static_cast<int32_t>(value));
        q += 2 + q[1];
    }
    // The items point into values, so this loop may start only when values has stopped growing; a
    // later push_back could move its elements.
    std::vector<LegacyWriteItem> items;
    for (size_t i = 0; i < codes.size(); ++i)
        items.push_back({nullptr, codes[i], &values[i]});
    // The entry without a value pointer ends the list, since the call gets no count.
    items.push_back({nullptr, 0, nullptr});
    if (CONF_write_legacy_file(nullptr, items.data()) != 0)
        refuse_legacy_write();
}

// The output items: reads what fits of the ring and answers it with its
// marker; an answer without room becomes the byte 2.
void answer_output(ServiceSession* session, uint8_t item, uint32_t time_limit, Answer& answer) {
    constexpr size_t kOverhead = 3 + 1 + 1;  // cluster head, marker, end byte
    // With fewer than 5 bytes left nothing is read from the ring, so the output stays there for a
    // later query.
    if (answer.room() < kOverhead) {
        answer.put_byte_if_room(kSvcInfoTruncated);
        return;
    }
    // Reading no more than this ensures that the answer fits, as bytes taken from the ring cannot
    // be put back. With 100 bytes of room, 95 are read: 3 + 95 + 1 fill 99 and the last is left
    // for the end byte.
    const size_t want = answer.room() - kOverhead;
    std::vector<uint8_t> data(want);
    // May wait for the service thread, so SVC_lock must not be held here.
    const uint16_t got = SVC_read_output(session, data.data(), static_cast<uint16_t>(want),
                                         item == kSvcInfoLine ? 1 : 0, time_limit);
    data.resize(got);
    std::vector<uint8_t> out = cluster(item, std::string(data.begin(), data.end()));
    // Read after the output, because SVC_read_output has just set or cleared kSvcTimedOut, and
    // under the lock, because the service thread changes the flags too.
    uint16_t flags = 0;
    {
        std::lock_guard lock(SVC_lock());
        flags = session->flags;
    }
    const bool running = (flags & kSvcRunning) != 0;
    // At most one marker, the time limit first, even when some bytes were read before it ran out.
    // A finished service gets none: an empty item 62 is then just {62, 0, 0}.
    if (flags & kSvcTimedOut)
        out.push_back(kMarkerTimedOut);
    else if (got == 0 && running)
        out.push_back(kMarkerNothingYet);
    else if (item == kSvcInfoToEof && got > 0 && running)
        out.push_back(kSvcInfoTruncated);
    answer.put(out);
}

// A truncated item ends the scan without an error and the limit found so far stands. Other items
// are skipped by their length, and the last item 64 wins.
uint32_t read_time_limit(uint16_t length, const uint8_t* items) {
    uint32_t limit = 0;
    for (size_t i = 0; i < length && items[i] != kSvcInfoEnd;) {
        const uint8_t item = items[i++];
        if (length - i < 2)
            break;
        const uint16_t size = word_at(items + i);
        i += 2;
        if (length - i < size)
            break;
        if (item == kSvcInfoTimeout) {
            // Starts again from 0, so an empty value means no limit. Only the low four bytes
            // count: {64, 2, 0, 44, 1} gives 300 seconds.
            limit = 0;
            for (int k = 0; k < size && k < 4; ++k)
                limit |= static_cast<uint32_t>(items[i + k]) << (8 * k);
        }
        i += size;
    }
    return limit;
}

}  // namespace

// Works through the receive items in one pass. When an item throws, the answers before it remain
// in the buffer without a closing byte, and changes already made by items 73 to 76 stand.
void SVC_query(ServiceSession* session, uint16_t send_length, const uint8_t* send_items, uint16_t receive_length,
               const uint8_t* receive_items, uint16_t buffer_length, uint8_t* buffer) {
    // One limit serves every output item of the query; 0 lets them wait without end.
    const uint32_t time_limit = send_items ? read_time_limit(send_length, send_items) : 0;
    Answer answer(buffer, buffer_length);
    const uint8_t* p = receive_items;
    const uint8_t* const end = receive_items + receive_length;
    const bool anonymous = session->rights == 0;
    const bool administrator = (session->rights & kSvcRightsAdministrator) != 0;
    while (p < end && !answer.cut()) {
        const uint8_t item = *p++;
        if (item == kSvcInfoEnd)
            break;
        // Tested ahead of the administrator's right, so a session without a user that asks for
        // item 73 gets bad_spb_form and not the rights error.
        if (anonymous && item != kSvcInfoServerConfig && item != kSvcInfoSecurityDatabase &&
            item != kSvcInfoPathSetting)
            ERRS_post_error(qel_bad_spb_form);
        // A range test: any item numbered from 73 to 76 needs the administrator's right.
        const bool admin_item = item >= kSvcInfoOnline && item <= kSvcInfoDefaultConfig;
        if (admin_item && !administrator)
            refuse_rights(item);
        switch (item) {
        case kSvcInfoAttachments:
            answer.put(attachments());
            break;
        case kSvcInfoServerConfig:
            answer.put(legacy_configuration());
            break;
        case kSvcInfoVersion:
            answer.put(number_answer(item, kManagerVersion));
            break;
        case kSvcInfoServerVersion: {
            char text[64] = {};
            vtd__client_version_text(text);
            answer.put(cluster(item, text));
            break;
        }
        case kSvcInfoImplementation: {
            char text[128] = {};
            char kind[128] = {};
            // The call fills both texts, but only the first is answered.
            vtd__describe_implementation(kThisImplementation, sizeof text, text, 0, sizeof kind, kind);
            answer.put(cluster(item, text));
            break;
        }
        case kSvcInfoCapabilities:
            answer.put(number_answer(item, kCapabilities));
            break;
        case kSvcInfoSecurityDatabase: {
            char path[KO_PATH_LENGTH] = {};
            SECDB_get_path(path);
            answer.put(cluster(item, path));
            break;
        }
        case kSvcInfoRootDirectory:
            answer.put(cluster(item, directory(&vtd__path_in_root)));
            break;
        case kSvcInfoLockDirectory:
            answer.put(cluster(item, directory(&vtd__path_in_lock_dir)));
            break;
        case kSvcInfoMessageDirectory:
            answer.put(cluster(item, directory(&vtd__path_in_msg_dir)));
            break;
        case kSvcInfoLine:
        case kSvcInfoToEof:
        case kSvcInfoOutput66:
        case kSvcInfoOutput68:
            answer_output(session, item, time_limit, answer);
            break;
        case kSvcInfoRunning: {
            // The service thread clears kSvcRunning under this lock when it finishes.
            std::lock_guard lock(SVC_lock());
            answer.put(number_answer(item, (session->flags & kSvcRunning) ? 1 : 0));
            break;
        }
        case kSvcInfoOnline:
        case kSvcInfoOffline:
            // Recorded in the session before the routine is called; the item is answered even when
            // no routine is set.
            session->shutdown_request = item == kSvcInfoOffline ? 1 : 0;
            SVC_set_offline(item == kSvcInfoOffline);
            answer.put({item});
            break;
        case kSvcInfoSetConfig: {
            size_t used = 0;
            set_configuration(p, end, &used);
            // The item's data stands among the receive items; without this step its bytes would be
            // taken for further items.
            p += used;
            // The file is already written here, so the change holds even if this byte no longer
            // fits.
            answer.put({item});
            break;
        }
        case kSvcInfoDefaultConfig:
            // Passes no list at all, unlike set_configuration, which passes at least the closing
            // entry.
            if (CONF_write_legacy_file(nullptr, nullptr) != 0)
                refuse_legacy_write();
            answer.put({item});
            break;
        case kSvcInfoPathSetting: {
            // {2-byte length, text}: the engine keeps no such setting.
            if (end - p < 2 || end - p - 2 < word_at(p))
                ERRS_post_error(qel_bad_spb_form);
            // Skips the length and the text and answers nothing: for {77, 3, 0} and three text
            // bytes, p moves on by 5.
            p += 2 + word_at(p);
            break;
        }
        default:
            break;  // items the manager does not know are skipped
        }
        // A session without a user gets one item per query; those after it are not looked at.
        if (anonymous)
            break;
    }
    // Byte 2 tells the client to ask again with more room, byte 1 that the answer ended normally;
    // neither is written into a full buffer.
    if (answer.cut())
        answer.put_byte_if_room(kSvcInfoTruncated);
    else
        answer.put_byte_if_room(kSvcInfoEnd);
}

}  // namespace Kolvane
