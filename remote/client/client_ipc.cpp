// client_ipc: the client's side of the local IPC channel (see the header).
#include "remote/client/client_ipc.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "common/config/config.h"
#include "platform/sync.h"
#include "platform/window.h"
#include "remote/server/ipc_operations.h"
#include "remote/server/ipc_server.h"
#include "remote/server/server_window.h"

namespace Kolvane {
namespace {

// Byte offset from the slot's start of one buffer's descriptor: index 2 gives kIpcSlotDescriptors
// + 2 * kIpcDescriptorSize. The index must stay below kIpcBuffers, which call() checks before it
// uses one.
constexpr uint32_t descriptor(int index) {
    return kIpcSlotDescriptors + static_cast<uint32_t>(index) * kIpcDescriptorSize;
}

// Fills the shortest vector, a code and its end, and hands the code back so that a failing path
// can return it in one statement.
QEL_STATUS set_code(QEL_STATUS* status, QEL_STATUS code) {
    status[0] = STATUS_ARG_CODE;
    status[1] = code;
    status[2] = STATUS_ARG_END;
    return code;
}

}  // namespace

IpcChannel::~IpcChannel() { disconnect(); }

// Worked out anew from the mapped view, so it holds only while the channel is open. Slot 3 of
// 65536-byte slots begins at byte 196608.
uint8_t* IpcChannel::slot() const {
    return static_cast<uint8_t*>(mapping_.view()) + static_cast<size_t>(slot_index_) * slot_bytes_;
}
uint8_t* IpcChannel::data() const { return slot() + kIpcSlotData; }
uint32_t IpcChannel::data_bytes() const { return slot_bytes_ - kIpcSlotData; }

// Asks the server's window for a slot; its answer is one number that open() unpacks into the place
// of that slot.
bool IpcChannel::connect(QEL_STATUS* status, const std::string& prefix, const char* window_class, const char* title,
                         int timeout_ms) {
    const plat::win::Window window =
        plat::win::find_window(window_class ? window_class : kServerWindowClass, title ? title : kServerWindowTitle);
    int64_t number = -1;
    // The server takes this process from the message's credentials; the
    // process id goes along as the message's word all the same.
    if (window == 0 ||
        !plat::win::send_message(window, plat::win::kMsgUser + 1, 0, ::getpid(), &number, timeout_ms, nullptr)) {
        set_code(status, qel_unavailable);
        return false;
    }
    return open(status, prefix.empty() ? CONF_read_ipc_name() : prefix, number);
}

// Leaves the channel either wholly open or closed: what was open is closed first, without a word
// to the server, and a failure past the mapping closes again.
bool IpcChannel::open(QEL_STATUS* status, const std::string& prefix, int64_t number) {
    close();
    if (number < kIpcConnectionBias) {
        set_code(status, qel_unavailable);
        return false;
    }
    // One byte each, from the top: slots in the area, kilobytes per slot, area number, slot index.
    // 0x0A400203 above the bias means 10 slots of 64 KB, area 2, slot 3.
    const uint32_t packed = static_cast<uint32_t>(number - kIpcConnectionBias);
    const int slots = static_cast<int>(packed >> 24);
    const int kb = static_cast<int>((packed >> 16) & 0xFF);
    const int area = static_cast<int>((packed >> 8) & 0xFF);
    slot_index_ = static_cast<int>(packed & 0xFF);
    slot_bytes_ = static_cast<uint32_t>(kb) * 1024u;
    // The index below the slot count and, in the next test, a mapping at least slots * slot_bytes_
    // long together keep slot() and its data inside the view. For 10 slots of 64 KB that is 655360
    // bytes.
    const bool sane = slots >= 1 && slot_index_ < slots && kb >= 1 && slot_bytes_ > kIpcReplyReserve;
    if (!sane ||
        !mapping_.open(IPS_area_name(prefix, area).c_str(), 0, plat::ObjectOpen::open_existing, nullptr, nullptr) ||
        mapping_.length() < static_cast<size_t>(slots) * slot_bytes_) {
        close();
        set_code(status, qel_unavailable);
        return false;
    }
    // One semaphore for each direction: this side releases server_ to hand the slot over and waits
    // on client_ to get it back.
    client_ = plat::open_semaphore(IPS_client_semaphore_name(prefix, area, slot_index_).c_str(), nullptr);
    server_ = plat::open_semaphore(IPS_server_semaphore_name(prefix, area, slot_index_).c_str(), nullptr);
    // The slot can be read here because the mapping is already open. One that the server has not
    // marked as set up is refused.
    if (!client_ || !server_ || IPS_get32(slot(), kIpcSlotSetUp) != 1) {
        close();
        set_code(status, qel_unavailable);
        return false;
    }
    return true;
}

// Drops the handles without telling the server. They are set to null so that a second close, as
// from the destructor after a failed call, does not close the same objects twice.
void IpcChannel::close() {
    plat::close_object(client_);
    plat::close_object(server_);
    client_ = server_ = nullptr;
    mapping_.close();
}

// Tells the server and does not wait for an answer. The operation is written before the release,
// since the release hands the slot to the server.
void IpcChannel::disconnect() {
    if (is_open()) {
        IPS_put16(slot(), kIpcSlotOperation, IPC_DISCONNECT);
        plat::release_semaphore(server_, 1, nullptr, nullptr);
    }
    close();
}

// Hands the slot to the server and waits until it comes back. False covers a failed release as
// well as a timeout; the slot may then still be in the server's hands, so call() closes the
// channel and a late answer cannot pass for that of the next call.
bool IpcChannel::turn() {
    return plat::release_semaphore(server_, 1, nullptr, nullptr) &&
           plat::wait_for(client_, turn_timeout_ms_, nullptr).status == plat::WaitStatus::signalled;
}

// The exchange under each operation: input chunks go out over as many turns as they need, then the
// status comes back, then output chunks are collected. The five arguments are sent and then
// overwritten with the server's, even when it reports an error; a call that fails on this side
// leaves them as they were.
QEL_STATUS IpcChannel::call(QEL_STATUS* status, uint16_t operation, std::array<uint32_t, 5>* args,
                            const std::vector<IpcCallBuffer>& buffers, uint16_t* count,
                            const std::vector<uint8_t>* data_area) {
    // String arguments in the last call's status vector point into these texts, so they are valid
    // only until the next call.
    texts_.clear();
    if (!is_open())
        return set_code(status, qel_network_error);
    if (buffers.size() > static_cast<size_t>(kIpcBuffers))
        return set_code(status, qel_bad_msg_vec);
    uint8_t* s = slot();
    // Transferred counts left from the call before would make lay_out take new inputs for already
    // sent.
    std::memset(s + kIpcSlotDescriptors, 0, kIpcBuffers * kIpcDescriptorSize);
    IPS_put16(s, kIpcSlotOperation, operation);
    for (int i = 0; i < 5; ++i)
        IPS_put32(s, kIpcSlotArguments + 4u * i, (*args)[i]);
    IPS_put16(s, kIpcSlotCount, count ? *count : 0);
    for (size_t i = 0; i < buffers.size(); ++i) {
        if (buffers[i].length > 0xFFFF)
            return set_code(status, qel_bad_msg_vec);  // a descriptor's length is 16 bits
        IPS_put32(s, descriptor(static_cast<int>(i)) + kIpcDescLength, buffers[i].length);
        // A buffer with neither pointer set gets direction 0, and both the laying out and the
        // collecting pass over it.
        IPS_put32(s, descriptor(static_cast<int>(i)) + kIpcDescDirection,
                  buffers[i].in    ? kIpcToServer
                  : buffers[i].out ? kIpcToClient
                                   : 0);
    }
    // For each output, the transferred count already copied out; a count that has not grown means
    // no new chunk in this turn.
    std::array<uint32_t, kIpcBuffers> received{};
    // Lays the next chunk of every input not yet whole into the data area.
    auto lay_out = [&] {
        uint32_t position = 0;
        for (size_t i = 0; i < buffers.size(); ++i) {
            if (!buffers[i].in)
                continue;
            const uint32_t at = descriptor(static_cast<int>(i));
            const uint32_t done = IPS_get32(s, at + kIpcDescTransferred);
            if (done >= buffers[i].length)
                continue;
            // With 1000 data bytes and inputs of 600 and 700, the first turn carries 600 at offset
            // 0 and 400 at 600. Once the transferred count of the second reads 400, its last 300
            // go at offset 0. This side never advances that count itself.
            const uint32_t size = std::min(buffers[i].length - done, data_bytes() - position);
            std::memcpy(data() + position, buffers[i].in + done, size);
            IPS_put32(s, at + kIpcDescChunkOffset, position);
            IPS_put32(s, at + kIpcDescChunkSize, size);
            position += size;
        }
    };
    auto incomplete = [&](bool input) {
        for (size_t i = 0; i < buffers.size(); ++i) {
            if (input ? !buffers[i].in : !buffers[i].out)
                continue;
            const uint32_t at = descriptor(static_cast<int>(i));
            // The total is cleared before the call and not set on this side, so a buffer is
            // pending only after the server has put a total there and while its transferred count
            // is below it.
            const uint32_t sending = IPS_get32(s, at + kIpcDescSending);
            if (sending != 0 && IPS_get32(s, at + kIpcDescTransferred) < sending)
                return true;
        }
        return false;
    };
    // A ready-made data area goes in one turn and is cut at the slot's end, so its caller checks
    // the size beforehand.
    if (data_area)
        std::memcpy(data(), data_area->data(), std::min<size_t>(data_area->size(), data_bytes()));
    else
        lay_out();
    bool answered = false;
    for (;;) {
        if (!turn()) {
            close();
            return set_code(status, qel_network_error);
        }
        // While inputs are pending the slot holds no answer yet, so the status is not read. Once
        // answered, the inputs are not looked at again.
        if (!answered && incomplete(true)) {
            lay_out();
            continue;
        }
        if (!answered) {
            // The texts of the status lie in the data area of the answer's
            // first turn only.
            read_status(status);
            answered = true;
        }
        for (size_t i = 0; i < buffers.size(); ++i) {
            if (!buffers[i].out)
                continue;
            const uint32_t at = descriptor(static_cast<int>(i));
            const uint32_t transferred = IPS_get32(s, at + kIpcDescTransferred);
            if (IPS_get32(s, at + kIpcDescSending) == 0 || transferred <= received[i])
                continue;
            const uint32_t size = IPS_get32(s, at + kIpcDescChunkSize);
            const uint32_t offset = IPS_get32(s, at + kIpcDescChunkOffset);
            // The offset is tested first so that the subtraction cannot wrap. A size above the
            // transferred count would make the copy start before the caller's buffer.
            if (offset > data_bytes() || size > data_bytes() - offset || transferred > buffers[i].length ||
                size > transferred) {
                close();  // the server broke the layout: nothing past the slot is read
                return set_code(status, qel_network_error);
            }
            // The transferred count already includes this chunk: at 900 with a chunk of 400, the
            // bytes go to offset 500.
            std::memcpy(buffers[i].out + transferred - size, data() + offset, size);
            received[i] = transferred;
        }
        // Another turn gives the slot back to the server for the next output chunk.
        if (!incomplete(false))
            break;
    }
    for (int i = 0; i < 5; ++i)
        (*args)[i] = IPS_get32(s, kIpcSlotArguments + 4u * i);
    if (count)
        *count = IPS_get16(s, kIpcSlotCount);
    return status[1];
}

// Rebuilds the vector from the slot's 32-bit words. A string takes one word there, its kind; the
// text lies in the data area as a length and bytes padded to 4, in the order of the kinds. Other
// kinds are followed by their value.
void IpcChannel::read_status(QEL_STATUS* status) {
    uint32_t text_at = 0;
    int out = 0;
    // Leaves room for one more pair and the end mark.
    for (uint32_t i = 0; i < kIpcSlotStatusWords && out + 3 < QEL_STATUS_LENGTH; ++i) {
        const uint32_t kind = IPS_get32(slot(), kIpcSlotStatus + 4 * i);
        if (kind == STATUS_ARG_END)
            break;
        if (kind == STATUS_ARG_STRING || kind == STATUS_ARG_TEXT) {
            uint32_t length = 0;
            if (text_at + 4 <= data_bytes()) {
                // The length is cut to what the data area still holds; a text that would begin
                // past it becomes an empty one, so the pair stays whole.
                length = std::min(IPS_get32(data(), text_at), data_bytes() - text_at - 4);
                texts_.emplace_back(reinterpret_cast<const char*>(data() + text_at + 4), length);
            } else {
                texts_.emplace_back();
            }
            // A text of 5 bytes moves the position by 4 + 8 = 12.
            text_at += 4 + ((length + 3) & ~3u);
            status[out++] = kind;
            status[out++] = reinterpret_cast<QEL_STATUS>(texts_.back().c_str());
        } else {
            if (++i >= kIpcSlotStatusWords)
                break;
            status[out++] = kind;
            // Goes through a signed 32-bit value so that negative numbers survive the widening:
            // 0xFFFFFED1 becomes -303.
            status[out++] = static_cast<QEL_STATUS>(static_cast<int32_t>(IPS_get32(slot(), kIpcSlotStatus + 4 * i)));
        }
    }
    // An empty status reads as success, so that status[1] is set for the caller.
    if (out < 2) {
        status[out++] = STATUS_ARG_CODE;
        status[out++] = 0;
    }
    status[out] = STATUS_ARG_END;
}

QEL_STATUS IpcChannel::attach(QEL_STATUS* status, const std::string& name, const std::vector<uint8_t>& dpb,
                              uint32_t* db) {
    std::array<uint32_t, 5> args{};
    const QEL_STATUS code =
        call(status, IPC_ATTACH_DATABASE, &args,
             {IpcCallBuffer::input(name.data(), name.size()), IpcCallBuffer::input(dpb.data(), dpb.size())});
    *db = code == 0 ? args[0] : 0;
    return code;
}

// The handle is cleared only on success; after a failure the caller still holds it. Commit,
// rollback and close_blob do the same.
QEL_STATUS IpcChannel::detach(QEL_STATUS* status, uint32_t* db) {
    std::array<uint32_t, 5> args{*db, 0, 0, 0, 0};
    const QEL_STATUS code = call(status, IPC_DETACH_DATABASE, &args, {});
    if (code == 0)
        *db = 0;
    return code;
}

QEL_STATUS IpcChannel::start_transaction(QEL_STATUS* status, const std::vector<uint32_t>& databases,
                                         const std::vector<uint8_t>& tpb, uint32_t* tr) {
    // The entries in the data area: {database, TPB length, the TPB padded
    // to 4} each; the server refuses what does not fit.
    std::vector<uint8_t> entries;
    for (uint32_t db : databases) {
        const size_t at = entries.size();
        // With a TPB of 5 bytes an entry takes 8 + 8 = 16 bytes, so the second database's entry
        // begins at 16. The resize fills the padding with zeros.
        entries.resize(at + 8 + ((tpb.size() + 3) & ~size_t{3}));
        IPS_put32(entries.data(), static_cast<uint32_t>(at), db);
        IPS_put32(entries.data(), static_cast<uint32_t>(at + 4), static_cast<uint32_t>(tpb.size()));
        std::copy(tpb.begin(), tpb.end(), entries.begin() + static_cast<std::ptrdiff_t>(at + 8));
    }
    // The entries are not sent in chunks, so all of them must fit into a single turn.
    if (entries.size() > data_bytes())
        return set_code(status, qel_bad_tpb_form);
    std::array<uint32_t, 5> args{0, static_cast<uint32_t>(databases.size()), 0, 0, 0};
    const QEL_STATUS code = call(status, IPC_START_TRANSACTION, &args, {}, nullptr, &entries);
    *tr = code == 0 ? args[0] : 0;
    return code;
}

QEL_STATUS IpcChannel::commit(QEL_STATUS* status, uint32_t* tr) {
    std::array<uint32_t, 5> args{*tr, 0, 0, 0, 0};
    const QEL_STATUS code = call(status, IPC_COMMIT, &args, {});
    if (code == 0)
        *tr = 0;
    return code;
}

QEL_STATUS IpcChannel::rollback(QEL_STATUS* status, uint32_t* tr) {
    std::array<uint32_t, 5> args{*tr, 0, 0, 0, 0};
    const QEL_STATUS code = call(status, IPC_ROLLBACK, &args, {});
    if (code == 0)
        *tr = 0;
    return code;
}

QEL_STATUS IpcChannel::execute_immediate(QEL_STATUS* status, uint32_t db, uint32_t* tr, const std::string& sql,
                                         uint16_t dialect) {
    std::array<uint32_t, 5> args{db, *tr, 0, dialect, 0};
    const QEL_STATUS code = call(status, IPC_EXECUTE_IMMEDIATE, &args, {IpcCallBuffer::input(sql.data(), sql.size())});
    // Taken over even when the statement failed, as the server's word on the transaction stands.
    // If the call was refused before its first turn, the argument still holds the handle sent and
    // nothing changes.
    if (is_open())
        *tr = args[1];  // a statement may end or begin the transaction
    return code;
}

QEL_STATUS IpcChannel::allocate_statement(QEL_STATUS* status, uint32_t db, uint32_t* statement) {
    std::array<uint32_t, 5> args{db, 0, 0, 0, 0};
    const QEL_STATUS code = call(status, IPC_ALLOCATE_STATEMENT, &args, {});
    *statement = code == 0 ? args[2] : 0;
    return code;
}

// The size of info on entry is the room offered to the server; the vector is not shortened to what
// was written.
QEL_STATUS IpcChannel::prepare(QEL_STATUS* status, uint32_t tr, uint32_t statement, const std::string& sql,
                               uint16_t dialect, const std::vector<uint8_t>& items, std::vector<uint8_t>* info) {
    std::array<uint32_t, 5> args{0, tr, statement, dialect, 0};
    return call(status, IPC_PREPARE_STATEMENT, &args,
                {IpcCallBuffer::input(sql.data(), sql.size()), IpcCallBuffer::input(items.data(), items.size()),
                 IpcCallBuffer::output(info->data(), info->size())});
}

QEL_STATUS IpcChannel::execute(QEL_STATUS* status, uint32_t* tr, uint32_t statement) {
    std::array<uint32_t, 5> args{0, *tr, statement, 0, 0};
    const QEL_STATUS code = call(status, IPC_EXECUTE, &args, {});
    if (is_open())
        *tr = args[1];
    return code;
}

QEL_STATUS IpcChannel::fetch(QEL_STATUS* status, uint32_t statement, const std::vector<uint8_t>& blr,
                             uint32_t message_length, uint16_t rows, std::vector<uint8_t>* messages, uint16_t* fetched,
                             uint32_t* fetch_code) {
    // Room for a full batch, the messages back to back: 100 rows of 20 bytes take 2000. A batch
    // above 65535 bytes is refused by call(), because a descriptor cannot hold its length.
    messages->assign(static_cast<size_t>(message_length) * rows, 0);
    std::array<uint32_t, 5> args{0, 0, statement, 0, 0};
    // Carries the rows wanted to the server and the rows delivered back; the result is capped at
    // the number asked for.
    uint16_t count = rows;
    const QEL_STATUS code =
        call(status, IPC_FETCH, &args,
             {IpcCallBuffer::input(blr.data(), blr.size()), IpcCallBuffer::output(messages->data(), messages->size())},
             &count);
    *fetched = code == 0 ? std::min(count, rows) : 0;
    *fetch_code = code == 0 ? args[3] : 0;
    return code;
}

QEL_STATUS IpcChannel::free_statement(QEL_STATUS* status, uint32_t* statement, uint16_t option) {
    std::array<uint32_t, 5> args{*statement, option, 0, 0, 0};
    const QEL_STATUS code = call(status, IPC_FREE_STATEMENT, &args, {});
    // The handle becomes whatever the server returns, not simply zero as in detach.
    if (code == 0)
        *statement = args[0];
    return code;
}

QEL_STATUS IpcChannel::create_blob(QEL_STATUS* status, uint32_t db, uint32_t tr, uint32_t* blob, QEL_QUAD* id) {
    std::array<uint32_t, 5> args{db, tr, 0, 0, 0};
    const QEL_STATUS code = call(status, IPC_CREATE_BLOB, &args, {});
    *blob = code == 0 ? args[2] : 0;
    if (code == 0)
        *id = QEL_QUAD{static_cast<QEL_LONG>(args[4]), args[3]};
    return code;
}

QEL_STATUS IpcChannel::open_blob(QEL_STATUS* status, uint32_t db, uint32_t tr, uint32_t* blob, const QEL_QUAD& id) {
    std::array<uint32_t, 5> args{db, tr, 0, id.quad_low, static_cast<uint32_t>(id.quad_high)};
    const QEL_STATUS code = call(status, IPC_OPEN_BLOB, &args, {});
    *blob = code == 0 ? args[2] : 0;
    return code;
}

// A 16-bit length always fits a descriptor; a segment larger than the data area goes over several
// turns.
QEL_STATUS IpcChannel::put_segment(QEL_STATUS* status, uint32_t blob, const void* bytes, uint16_t length) {
    std::array<uint32_t, 5> args{blob, 0, 0, 0, 0};
    return call(status, IPC_PUT_SEGMENT, &args, {IpcCallBuffer::input(bytes, length)});
}

QEL_STATUS IpcChannel::get_segment(QEL_STATUS* status, uint32_t blob, std::vector<uint8_t>* buffer) {
    std::array<uint32_t, 5> args{blob, 0, 0, 0, 0};
    const QEL_STATUS code =
        call(status, IPC_GET_SEGMENT, &args, {IpcCallBuffer::output(buffer->data(), buffer->size())});
    // The buffer's size is the room on entry and the segment's length on return, so a caller that
    // reuses it must size it again. The cap keeps the resize from growing it, and a lost channel
    // leaves it empty.
    buffer->resize(is_open() ? std::min<size_t>(args[1], buffer->size()) : 0);
    return code;
}

QEL_STATUS IpcChannel::close_blob(QEL_STATUS* status, uint32_t* blob) {
    std::array<uint32_t, 5> args{*blob, 0, 0, 0, 0};
    const QEL_STATUS code = call(status, IPC_CLOSE_BLOB, &args, {});
    if (code == 0)
        *blob = 0;
    return code;
}

}  // namespace Kolvane
