// ipc_transfer.cpp: a local IPC connection's waits, buffer transfers in
// chunks, compact status vectors and the records named by ids.
#include "remote/server/ipc_transfer.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "platform/process.h"
#include "platform/sync.h"

namespace Kolvane {

namespace {

// The byte offset within the slot, not within the data area, of a buffer's descriptor. index is
// expected to be from 0 to kIpcBuffers - 1.
uint32_t descriptor(int index) { return kIpcSlotDescriptors + static_cast<uint32_t>(index) * kIpcDescriptorSize; }

// Rounds up to a multiple of four: 5 becomes 8 and 8 stays 8.
uint32_t padded(uint32_t length) { return (length + 3u) & ~3u; }

}  // namespace

// Put together byte by byte, lowest first, so the offset needs no alignment and the layout does
// not depend on the host's byte order.
uint32_t IPS_get32(const uint8_t* slot, uint32_t offset) {
    const uint8_t* p = slot + offset;
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

uint16_t IPS_get16(const uint8_t* slot, uint32_t offset) {
    return static_cast<uint16_t>(slot[offset] | (slot[offset + 1] << 8));
}

void IPS_put32(uint8_t* slot, uint32_t offset, uint32_t value) {
    for (int i = 0; i < 4; ++i)
        slot[offset + static_cast<uint32_t>(i)] = static_cast<uint8_t>(value >> (8 * i));
}

void IPS_put16(uint8_t* slot, uint32_t offset, uint16_t value) {
    slot[offset] = static_cast<uint8_t>(value);
    slot[offset + 1] = static_cast<uint8_t>(value >> 8);
}

// The part of the slot after the fixed header words. Chunk offsets in the descriptors count from
// data(), not from the start of the slot.
uint32_t IpcClient::data_bytes() const { return slot_bytes_ - kIpcSlotData; }
uint8_t* IpcClient::data() const { return slot_ + kIpcSlotData; }
uint32_t IpcClient::arg(int index) const { return IPS_get32(slot_, kIpcSlotArguments + 4u * index); }
void IpcClient::set_arg(int index, uint32_t value) { IPS_put32(slot_, kIpcSlotArguments + 4u * index, value); }
uint16_t IpcClient::count() const { return IPS_get16(slot_, kIpcSlotCount); }
void IpcClient::set_count(uint16_t value) { IPS_put16(slot_, kIpcSlotCount, value); }
bool IpcClient::client_alive() const { return plat::process::alive(pid_); }

// Only the low 16 bits of the field count, so a buffer is at most 65535 bytes long; a field of
// 0x10005 reads as 5.
uint16_t IpcClient::buffer_length(int index) const {
    return static_cast<uint16_t>(IPS_get32(slot_, descriptor(index) + kIpcDescLength) & 0xFFFF);
}

// Waits without a limit for as long as the client lives: a time-out merely leads to a look at its
// process and another wait. A dead client or any other wait result sets exit, which also ends the
// loop in ipi_server.
IpcWait IpcClient::wait_request() {
    for (;;) {
        const plat::WaitOutcome outcome = plat::wait_for(server_semaphore, check_interval_ms_, nullptr);
        if (outcome.status == plat::WaitStatus::signalled)
            return IpcWait::ready;
        if (outcome.status != plat::WaitStatus::timed_out || !client_alive()) {
            exit = true;
            return IpcWait::client_gone;
        }
    }
}

// One turn in the middle of a request: wakes the client, then blocks until it signals back. The
// count is raised before the release so that it is in the slot when the client wakes. After false
// the connection is finished and the caller must stop using the slot for the exchange.
bool IpcClient::hand_over() {
    IPS_put16(slot_, kIpcSlotHandOvers, static_cast<uint16_t>(IPS_get16(slot_, kIpcSlotHandOvers) + 1));
    if (!plat::release_semaphore(client_semaphore, 1, nullptr, nullptr) || wait_request() != IpcWait::ready) {
        exit = true;
        return false;
    }
    return true;
}

// The first chunk is already in the slot when the request arrives, so the loop copies before it
// hands over. For 10000 bytes in chunks of 6000, it takes 6000, hands over, then takes 4000, since
// the size is cut to what is still missing.
bool IpcClient::receive_one(int index) {
    const uint32_t at = descriptor(index);
    const uint32_t length = buffer_length(index);
    std::vector<uint8_t>& target = buffers_[index];
    IPS_put32(slot_, at + kIpcDescSending, length);
    uint32_t transferred = 0;
    IPS_put32(slot_, at + kIpcDescTransferred, 0);
    for (;;) {
        const uint32_t offset = IPS_get32(slot_, at + kIpcDescChunkOffset);
        const uint32_t size = std::min(IPS_get32(slot_, at + kIpcDescChunkSize), length - transferred);
        // Comparing size with the room left after offset, and not offset + size with the total,
        // keeps a huge offset from wrapping the sum round to a small number.
        if (offset > data_bytes() || size > data_bytes() - offset) {
            exit = true;  // a chunk outside the data area: the client does not keep the protocol
            return false;
        }
        std::memcpy(target.data() + transferred, data() + offset, size);
        transferred += size;
        // Stored before the hand-over, so that the client can read from it how far the transfer
        // has come.
        IPS_put32(slot_, at + kIpcDescTransferred, transferred);
        if (transferred >= length)
            return true;
        if (!hand_over())
            return false;
    }
}

bool IpcClient::receive_input() {
    // Tells reply that the buffers belong to this request. A reply made without this call sends
    // the status alone.
    prepared_ = true;
    for (int index = 0; index < kIpcBuffers; ++index) {
        const uint32_t direction = IPS_get32(slot_, descriptor(index) + kIpcDescDirection) & 0xFF;
        const uint16_t length = buffer_length(index);
        std::vector<uint8_t>& target = buffers_[index];
        // Buffers that only go to the client are sized here too and start as zeros, so no bytes of
        // an earlier request remain in them. An unused descriptor gets an empty buffer.
        target.assign(direction ? length : 0, 0);
    }
    for (int index = 0; index < kIpcBuffers; ++index) {
        const uint32_t direction = IPS_get32(slot_, descriptor(index) + kIpcDescDirection) & 0xFF;
        // Buffers come in index order, each finished before the next begins. False means that the
        // connection is over, with exit set.
        if ((direction & kIpcToServer) && buffer_length(index) > 0 && !receive_one(index))
            return false;
    }
    return true;
}

namespace {

// Writes the texts of the vector into the data area and the compact
// clusters into the slot -> the bytes of data area the texts took.
uint32_t write_status(uint8_t* slot, uint8_t* data, uint32_t data_bytes, const QEL_STATUS* status) {
    uint32_t words = 0;
    auto word = [&](uint32_t value) { IPS_put32(slot, kIpcSlotStatus + 4 * words++, value); };
    // Plain success takes the short form. A zero code followed by something more, such as a
    // warning, goes through the loop below so that the rest is not lost.
    if (status[1] == 0 && status[2] == 0) {
        word(1);
        word(0);
        word(0);
        return 0;
    }
    uint32_t used = 0;
    // Appends a length word and the bytes, padded to four: a 5-byte text takes 4 + 8 = 12 bytes. A
    // text that does not fit is cut to the room left, and the final min keeps the padding from
    // pushing used past the area. The slot's word holds no offset, so texts are found by their
    // order.
    auto text = [&](const char* bytes, uint32_t length) {
        if (data_bytes < used + 4)
            length = 0;
        else
            length = std::min(length, data_bytes - used - 4);
        if (data_bytes >= used + 4) {
            IPS_put32(data, used, length);
            std::memcpy(data + used + 4, bytes, length);
            used = std::min(data_bytes, used + 4 + padded(length));
        }
    };
    const QEL_STATUS* cluster = status;
    // Leaves room for a cluster of two words and the closing 0. If the limit were 20, the last
    // cluster could start at word 16 and the 0 would be word 18 at the latest; clusters beyond
    // that are dropped.
    while (*cluster != STATUS_ARG_END && words + 3 < kIpcSlotStatusWords) {
        const QEL_STATUS kind = cluster[0];
        switch (kind) {
        case STATUS_ARG_CODE:
        case STATUS_ARG_NUMBER:
        case STATUS_ARG_WARNING:
            word(static_cast<uint32_t>(kind));
            // Status elements are wide enough to hold a pointer; the slot carries their low 32
            // bits.
            word(static_cast<uint32_t>(cluster[1]));
            cluster += 2;
            break;
        case STATUS_ARG_STRING:
        case STATUS_ARG_TEXT: {
            const char* value = reinterpret_cast<const char*>(cluster[1]);
            word(static_cast<uint32_t>(kind));
            text(value ? value : "", value ? static_cast<uint32_t>(std::strlen(value)) : 0);
            cluster += 2;
            break;
        }
        // Takes three elements, with the length before the pointer. It is sent as a plain string
        // because each text in the data area has its length in front anyway.
        case STATUS_ARG_COUNTED: {
            const char* value = reinterpret_cast<const char*>(cluster[2]);
            word(STATUS_ARG_STRING);
            text(value ? value : "", value ? static_cast<uint32_t>(cluster[1]) : 0);
            cluster += 3;
            break;
        }
        default: {
            // A host error or other value: its text, as the client's
            // status text routine would make it.
            char formatted[256] = {};
            QEL_STATUS single[3] = {kind, cluster[1], STATUS_ARG_END};
            const QEL_STATUS* cursor = single;
            qel_status_text(formatted, &cursor);
            word(STATUS_ARG_TEXT);
            text(formatted, static_cast<uint32_t>(std::strlen(formatted)));
            cluster += 2;
            break;
        }
        }
    }
    word(0);
    return used;
}

}  // namespace

void IpcClient::reply(const QEL_STATUS* status) {
    const uint32_t texts = write_status(slot_, data(), data_bytes(), status);
    const uint32_t space = slot_bytes_ - kIpcReplyReserve;
    // Buffer data begins right after the status texts, so a short answer fits in one turn together
    // with them.
    uint32_t position = std::min(texts, space);
    for (int index = 0; index < kIpcBuffers && !exit; ++index) {
        const uint32_t at = descriptor(index);
        const uint32_t direction = IPS_get32(slot_, at + kIpcDescDirection) & 0xFF;
        // The slot is shared memory and its length may have changed since the buffers were sized;
        // the smaller value keeps the copy inside the buffer held here.
        const uint32_t length = std::min<uint32_t>(buffer_length(index), static_cast<uint32_t>(buffers_[index].size()));
        if (!prepared_ || !(direction & kIpcToClient) || length == 0)
            continue;
        IPS_put32(slot_, at + kIpcDescSending, length);
        uint32_t transferred = 0;
        IPS_put32(slot_, at + kIpcDescTransferred, 0);
        while (transferred < length) {
            // The window is full. The client has to take its chunks, and the status texts, before
            // it signals back, because writing starts again at 0 over them.
            if (position >= space) {
                if (!hand_over())
                    return;
                position = 0;
            }
            // With a space of 500, texts of 100 bytes and a buffer of 900, 400 bytes go to offset
            // 100, and after a hand-over 500 go to offset 0. A following buffer then needs a
            // hand-over of its own first.
            const uint32_t size = std::min(length - transferred, space - position);
            std::memcpy(data() + position, buffers_[index].data() + transferred, size);
            IPS_put32(slot_, at + kIpcDescChunkOffset, position);
            IPS_put32(slot_, at + kIpcDescChunkSize, size);
            transferred += size;
            position += size;
            IPS_put32(slot_, at + kIpcDescTransferred, transferred);
        }
    }
    // Keeps the next reply from sending these buffers again if its request never calls
    // receive_input.
    prepared_ = false;
    if (exit)
        return;
    // The last turn releases the client without waiting; the next wait is the one for a new
    // request in ipi_server.
    IPS_put16(slot_, kIpcSlotHandOvers, static_cast<uint16_t>(IPS_get16(slot_, kIpcSlotHandOvers) + 1));
    if (!plat::release_semaphore(client_semaphore, 1, nullptr, nullptr))
        exit = true;
}

void IpcClient::reply_code(QEL_STATUS code) {
    const QEL_STATUS status[3] = {STATUS_ARG_CODE, code, STATUS_ARG_END};
    reply(status);
}

// Returns null once kIpcMaxRecords are held. The record belongs to objects_, so the returned
// pointer is valid until free is called for it.
IpcObject* IpcClient::make(IpcKind kind, uint32_t handle, IpcObject* database) {
    if (objects_.size() >= kIpcMaxRecords)
        return nullptr;
    // Passes over 0, so that no record is ever named by it, and over ids still in use once the
    // counter has come round.
    while (next_id_ == 0 || objects_.count(next_id_))
        ++next_id_;
    auto object = std::make_unique<IpcObject>();
    object->id = next_id_++;
    object->kind = kind;
    object->handle = handle;
    object->database = database;
    IpcObject* made = object.get();
    objects_.emplace(made->id, std::move(object));
    return made;
}

// Ids come from the client, so the kind is checked as well: an id of another kind gives null, just
// as an unknown one does. Two kinds may be accepted.
IpcObject* IpcClient::find(uint32_t id, IpcKind kind, IpcKind other) const {
    const auto found = objects_.find(id);
    if (found == objects_.end() || (found->second->kind != kind && found->second->kind != other))
        return nullptr;
    return found->second.get();
}

// Destroys the record, so pointers to it, including the database member of other records, must not
// be followed afterwards. Null is allowed.
void IpcClient::free(IpcObject* object) {
    if (object)
        objects_.erase(object->id);
}

// Walks the map backwards, so records made later come first until the id counter wraps. The list
// is a copy, so the caller may free records while going through it, looking up each id with
// record().
std::vector<uint32_t> IpcClient::record_ids() const {
    std::vector<uint32_t> all;
    for (auto it = objects_.rbegin(); it != objects_.rend(); ++it)
        all.push_back(it->first);
    return all;
}

IpcObject* IpcClient::record(uint32_t id) const {
    const auto found = objects_.find(id);
    return found == objects_.end() ? nullptr : found->second.get();
}

}  // namespace Kolvane
