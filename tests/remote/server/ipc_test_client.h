// ipc_test_client.h: a local IPC client as a test drives one: it opens the
// slot and semaphores a connection number names, writes a request with its
// buffers in chunks of a chosen size, and reads the answer back, chunk by
// chunk, with the compact status vector.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "platform/shm.h"
#include "platform/sync.h"
#include "remote/server/ipc_operations.h"
#include "remote/server/ipc_server.h"

namespace Kolvane::test {

// One buffer of a request: its bytes (an output buffer: its length, filled
// by the answer) and its direction bits.
struct IpcBuffer {
    std::vector<uint8_t> bytes;
    uint32_t direction = 0;
    static IpcBuffer in(const std::vector<uint8_t>& data) { return IpcBuffer{data, kIpcToServer}; }
    static IpcBuffer in(const std::string& text) { return IpcBuffer{{text.begin(), text.end()}, kIpcToServer}; }
    static IpcBuffer out(size_t length) { return IpcBuffer{std::vector<uint8_t>(length), kIpcToClient}; }
};

// What an answer held.
struct IpcAnswer {
    std::vector<uint32_t> status;    // the compact words up to the end word
    std::vector<std::string> texts;  // the texts in the data area, in order
    uint32_t code() const { return status.size() > 1 ? status[1] : 0; }
};

class IpcTestClient {
public:
    ~IpcTestClient() { close(); }

    // Opens the objects of a connection -> false when any is missing.
    bool open(const std::string& prefix, int64_t number) {
        if (number < 0)
            return false;
        const uint32_t packed = static_cast<uint32_t>(number - kIpcConnectionBias);
        slots_ = static_cast<int>(packed >> 24);
        kb_ = static_cast<int>((packed >> 16) & 0xFF);
        area_ = static_cast<int>((packed >> 8) & 0xFF);
        slot_index_ = static_cast<int>(packed & 0xFF);
        if (!mapping_.open(IPS_area_name(prefix, area_).c_str(), 0, plat::ObjectOpen::open_existing, nullptr, nullptr))
            return false;
        client_ = plat::open_semaphore(IPS_client_semaphore_name(prefix, area_, slot_index_).c_str(), nullptr);
        server_ = plat::open_semaphore(IPS_server_semaphore_name(prefix, area_, slot_index_).c_str(), nullptr);
        return client_ && server_;
    }

    void close() {
        plat::close_object(client_);
        plat::close_object(server_);
        client_ = server_ = nullptr;
        mapping_.close();
    }

    int area() const { return area_; }
    int slot_number() const { return slot_index_; }
    uint32_t slot_bytes() const { return static_cast<uint32_t>(kb_) * 1024u; }
    uint8_t* slot() const { return static_cast<uint8_t*>(mapping_.view()) + slot_index_ * slot_bytes(); }
    uint8_t* data() const { return slot() + kIpcSlotData; }
    uint32_t data_bytes() const { return slot_bytes() - kIpcSlotData; }
    uint32_t arg(int index) const { return IPS_get32(slot(), kIpcSlotArguments + 4u * index); }
    uint16_t count() const { return IPS_get16(slot(), kIpcSlotCount); }
    uint16_t hand_overs() const { return IPS_get16(slot(), kIpcSlotHandOvers); }

    // Input chunks are at most this long (0: as much as fits).
    void set_chunk_limit(uint32_t limit) { chunk_limit_ = limit; }

    // Sends a request and waits for its answer.  Buffers are by index
    // (0..4); output ones are filled in place.  -> false when the server
    // went away (no answer within the wait).
    bool call(uint16_t operation, std::array<uint32_t, 5> args, std::vector<IpcBuffer*> buffers, IpcAnswer* answer,
              uint16_t count = 0, const std::vector<uint8_t>& data_area = {}) {
        uint8_t* s = slot();
        std::memset(s + kIpcSlotDescriptors, 0, kIpcBuffers * kIpcDescriptorSize);
        IPS_put16(s, kIpcSlotOperation, operation);
        for (int i = 0; i < 5; ++i)
            IPS_put32(s, kIpcSlotArguments + 4u * i, args[i]);
        IPS_put16(s, kIpcSlotCount, count);
        buffers.resize(kIpcBuffers, nullptr);
        sent_.fill(0);
        received_.fill(0);
        for (int i = 0; i < kIpcBuffers; ++i)
            if (buffers[i]) {
                IPS_put32(s, descriptor(i) + kIpcDescLength, static_cast<uint32_t>(buffers[i]->bytes.size()));
                IPS_put32(s, descriptor(i) + kIpcDescDirection, buffers[i]->direction);
            }
        if (!data_area.empty())
            std::memcpy(data(), data_area.data(), std::min<size_t>(data_area.size(), data_bytes()));
        else
            lay_out_inputs(buffers);
        for (;;) {
            if (!plat::release_semaphore(server_, 1, nullptr, nullptr))
                return false;
            if (plat::wait_for(client_, 20000, nullptr).status != plat::WaitStatus::signalled)
                return false;
            if (started_incomplete(buffers, kIpcToServer)) {
                lay_out_inputs(buffers);
                continue;
            }
            collect_outputs(buffers);
            if (!started_incomplete(buffers, kIpcToClient))
                break;
        }
        read_status(answer);
        return true;
    }

    // The orderly end: operation 53, which is not answered.
    void disconnect() {
        IPS_put16(slot(), kIpcSlotOperation, IPC_DISCONNECT);
        plat::release_semaphore(server_, 1, nullptr, nullptr);
    }

    // Sends an operation that is not answered (52, 53).
    void send_unanswered(uint16_t operation) {
        IPS_put16(slot(), kIpcSlotOperation, operation);
        plat::release_semaphore(server_, 1, nullptr, nullptr);
    }

private:
    static uint32_t descriptor(int index) {
        return kIpcSlotDescriptors + static_cast<uint32_t>(index) * kIpcDescriptorSize;
    }

    bool started_incomplete(const std::vector<IpcBuffer*>& buffers, uint32_t direction) const {
        for (int i = 0; i < kIpcBuffers; ++i) {
            if (!buffers[i] || !(buffers[i]->direction & direction))
                continue;
            const uint32_t sending = IPS_get32(slot(), descriptor(i) + kIpcDescSending);
            if (sending != 0 && IPS_get32(slot(), descriptor(i) + kIpcDescTransferred) < sending)
                return true;
        }
        return false;
    }

    // Puts the next chunk of every input not yet whole into the data area,
    // as much as fits, from its start.
    void lay_out_inputs(const std::vector<IpcBuffer*>& buffers) {
        uint32_t position = 0;
        for (int i = 0; i < kIpcBuffers; ++i) {
            if (!buffers[i] || !(buffers[i]->direction & kIpcToServer))
                continue;
            const uint32_t length = static_cast<uint32_t>(buffers[i]->bytes.size());
            const uint32_t done = std::max(sent_[i], IPS_get32(slot(), descriptor(i) + kIpcDescTransferred));
            if (done >= length)
                continue;
            uint32_t size = std::min(length - done, data_bytes() - position);
            if (chunk_limit_)
                size = std::min(size, chunk_limit_);
            std::memcpy(data() + position, buffers[i]->bytes.data() + done, size);
            IPS_put32(slot(), descriptor(i) + kIpcDescChunkOffset, position);
            IPS_put32(slot(), descriptor(i) + kIpcDescChunkSize, size);
            sent_[i] = done;
            position += size;
        }
    }

    void collect_outputs(const std::vector<IpcBuffer*>& buffers) {
        for (int i = 0; i < kIpcBuffers; ++i) {
            if (!buffers[i] || !(buffers[i]->direction & kIpcToClient))
                continue;
            const uint32_t at = descriptor(i);
            const uint32_t transferred = IPS_get32(slot(), at + kIpcDescTransferred);
            if (IPS_get32(slot(), at + kIpcDescSending) == 0 || transferred <= received_[i])
                continue;
            const uint32_t size = IPS_get32(slot(), at + kIpcDescChunkSize);
            const uint32_t offset = IPS_get32(slot(), at + kIpcDescChunkOffset);
            ASSERT_LE(offset + size, data_bytes());
            ASSERT_LE(transferred, buffers[i]->bytes.size());
            std::memcpy(buffers[i]->bytes.data() + transferred - size, data() + offset, size);
            received_[i] = transferred;
        }
    }

    void read_status(IpcAnswer* answer) const {
        if (!answer)
            return;
        answer->status.clear();
        answer->texts.clear();
        uint32_t text_at = 0;
        for (uint32_t i = 0; i < kIpcSlotStatusWords; ++i) {
            const uint32_t kind = IPS_get32(slot(), kIpcSlotStatus + 4 * i);
            answer->status.push_back(kind);
            if (kind == 0)
                break;
            if (kind == STATUS_ARG_STRING || kind == STATUS_ARG_TEXT) {
                const uint32_t length = IPS_get32(data(), text_at);
                answer->texts.emplace_back(reinterpret_cast<const char*>(data() + text_at + 4), length);
                text_at += 4 + ((length + 3) & ~3u);
            } else if (++i < kIpcSlotStatusWords) {
                answer->status.push_back(IPS_get32(slot(), kIpcSlotStatus + 4 * i));
            }
        }
    }

    plat::SharedArea mapping_;
    plat::SyncObject* client_ = nullptr;
    plat::SyncObject* server_ = nullptr;
    int slots_ = 0;
    int kb_ = 0;
    int area_ = 0;
    int slot_index_ = 0;
    uint32_t chunk_limit_ = 0;
    std::array<uint32_t, kIpcBuffers> sent_{};
    std::array<uint32_t, kIpcBuffers> received_{};
};

}  // namespace Kolvane::test
