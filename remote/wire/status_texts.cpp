// status_texts: copying a status vector's texts into a connection's or a
// thread's store, cut at the store's end.
#include "remote/wire/status_texts.h"

#include <algorithm>
#include <cstring>

namespace Kolvane {

namespace {

thread_local RemoteStatusTexts thread_texts;

}  // namespace

void RemoteStatusTexts::save(QEL_STATUS* vector) {
    // The copies are staged apart first: the vector may point into this
    // very store (a vector saved twice).
    char staged[kCapacity];
    size_t used = 0;
    // Copies what fits of `length` bytes, leaving room for a NUL, and
    // answers where the copy will lie in the store and how long it is.  A
    // text with no room left at all points at the store's last byte, which
    // is always a NUL.
    auto copy = [&](const char* text, size_t length, size_t* copied) {
        const size_t room = used < kCapacity - 1 ? kCapacity - 1 - used : 0;
        const size_t take = std::min(length, room);
        char* target = texts_ + used;
        if (take != 0) {
            std::memcpy(staged + used, text, take);
        }
        if (used < kCapacity - 1) {
            staged[used + take] = '\0';
            used += take + 1;
        } else {
            target = texts_ + kCapacity - 1;
        }
        *copied = take;
        return target;
    };
    int i = 0;
    while (i < QEL_STATUS_LENGTH && vector[i] != STATUS_ARG_END) {
        const QEL_STATUS kind = vector[i];
        if (kind == STATUS_ARG_COUNTED) {
            if (i + 2 >= QEL_STATUS_LENGTH) {
                break;
            }
            const auto* text = reinterpret_cast<const char*>(vector[i + 2]);
            const size_t length = text != nullptr && vector[i + 1] > 0 ? static_cast<size_t>(vector[i + 1]) : 0;
            size_t copied = 0;
            vector[i + 2] = reinterpret_cast<QEL_STATUS>(copy(text, length, &copied));
            vector[i + 1] = static_cast<QEL_STATUS>(copied);
            i += 3;
            continue;
        }
        if (i + 1 >= QEL_STATUS_LENGTH) {
            break;
        }
        if (kind == STATUS_ARG_STRING || kind == STATUS_ARG_TEXT) {
            const auto* text = reinterpret_cast<const char*>(vector[i + 1]);
            size_t copied = 0;
            vector[i + 1] = reinterpret_cast<QEL_STATUS>(
                copy(text != nullptr ? text : "", text != nullptr ? std::strlen(text) : 0, &copied));
        }
        i += 2;
    }
    std::memcpy(texts_, staged, used);
    texts_[kCapacity - 1] = '\0';
}

RemoteStatusTexts& REMOTE_thread_status_texts() { return thread_texts; }

}  // namespace Kolvane
