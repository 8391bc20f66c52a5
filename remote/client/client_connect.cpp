// client_connect.cpp: transport choice, parameter-block rewriting, the
// connect request with its protocol offers, and attach and create.
#include "remote/client/client_connect.h"

#include <crypt.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>
#include <memory>

#include "common/config/host_process.h"
#include "common/config/host_services.h"
#include "platform/host.h"
#include "platform/path.h"
#include "platform/thread.h"
#include "remote/transport/pipe_port.h"
#include "remote/transport/tcp_port.h"
#include "remote/transport/tcp_state.h"
#include "common/errors/status_vector.h"
#include "remote/wire/packet_codec.h"
#include "remote/wire/user_identification.h"

namespace Kolvane {

namespace {

// Milliseconds that attach_or_create waits before its second TCP try. It is atomic because
// REM_set_connect_retry_delay_ms can change it while another thread is attaching.
std::atomic<int> g_retry_delay_ms{2000};

// One less than KO_PATH_LENGTH, which leaves room for a terminating zero in a buffer of that size.
constexpr size_t kMaxName = KO_PATH_LENGTH - 1;
constexpr size_t kPasswordLimit = 12;  // characters of a password that are hashed
constexpr size_t kHashLength = 11;     // characters of item 30

// Both slashes count on every platform, so a name is split the same way whichever one the caller
// wrote.
bool is_separator(char c) { return c == '/' || c == '\\'; }

// The three tables of offers, newest first: (version, architecture,
// minimum type, maximum type, weight).
constexpr ProtocolOffer kOfferTables[3][4] = {
    {{8, 1, 2, 3, 2}, {8, 29, 2, 3, 3}, {10, 1, 2, 3, 4}, {10, 29, 2, 3, 5}},
    {{6, 1, 2, 3, 2}, {6, 29, 2, 3, 3}, {7, 1, 2, 3, 4}, {7, 29, 2, 3, 5}},
    {{3, 1, 2, 3, 2}, {3, 29, 2, 3, 3}, {4, 1, 2, 3, 4}, {4, 29, 2, 3, 5}},
};

// Adds one item as code, length byte, value. The length is a single byte, so a caller must bring
// its value down to 255 bytes or fewer before the call.
void append_item(std::vector<uint8_t>* block, uint8_t code, const uint8_t* value, uint8_t length) {
    // An empty block has no version byte yet, and REM_rewrite_parameter_block can hand one back.
    // Without this byte the server would take the item's code for the version.
    if (block->empty())
        block->push_back(qel_dpb_version1);
    block->push_back(code);
    block->push_back(length);
    block->insert(block->end(), value, value + length);
}

// Wipes bytes the compiler may not drop as dead stores.
void wipe(void* data, size_t length) {
    if (data != nullptr && length > 0)
        explicit_bzero(data, length);
}

// Item 30's value for a password: crypt_r of its first 12 characters with
// the salt, the 11 characters after the salt.  -> false when the hash could
// not be made.
bool hash_password(const uint8_t* password, size_t length, char hash[kHashLength + 1]) {
    // One byte longer than the limit and zeroed, so the copy below stays terminated even when it
    // is full: a password of 20 characters leaves 12 and a zero.
    char clear[kPasswordLimit + 1] = {};
    const size_t used = length < kPasswordLimit ? length : kPasswordLimit;
    std::memcpy(clear, password, used);
    // crypt_data is a large structure, many kilobytes in common libraries, so it goes on the heap
    // instead of the stack.
    auto data = std::make_unique<crypt_data>();
    // crypt_r requires its work area to be cleared before the first use.
    std::memset(data.get(), 0, sizeof(crypt_data));
    const char* result = crypt_r(clear, kPasswordSalt, data.get());
    // A usable result has the 2 salt characters and at least 11 more, 13 in all. Some libraries
    // report failure with a string that begins with "*" instead of a null pointer, so both forms
    // are tested.
    bool made = result != nullptr && std::strlen(result) >= 2 + kHashLength && result[0] != '*';
    if (made) {
        // The result may lie inside the work area, so the characters have to be copied out before
        // that area is wiped below.
        std::memcpy(hash, result + 2, kHashLength);
        hash[kHashLength] = '\0';
    }
    wipe(clear, sizeof clear);
    wipe(data.get(), sizeof(crypt_data));
    return made;
}

// Writes the words from the start of the vector and closes it with the end mark, replacing what
// was there. The vector needs room for one word more than the list holds.
void post(QEL_STATUS* status, std::initializer_list<QEL_STATUS> words) {
    int at = 0;
    for (const QEL_STATUS word : words)
        status[at++] = word;
    status[at] = STATUS_ARG_END;
}

// Returns the same code it posts, so a caller can leave with it directly.
QEL_STATUS post_name_too_long(QEL_STATUS* status) {
    post(status, {STATUS_ARG_CODE, qel_bad_db_format, STATUS_ARG_STRING, STATUS_word(""), STATUS_ARG_CODE,
                  qel_imp_exc});
    return qel_bad_db_format;
}

// The tables of offers of the pipe transport, newest first.
constexpr ProtocolOffer kPipeOffers[] = {
    {7, 1, 2, 4, 2}, {7, 29, 2, 4, 3}, {8, 1, 2, 4, 4}, {8, 29, 2, 4, 5}, {10, 1, 2, 4, 6}, {10, 29, 2, 4, 7},
    {4, 1, 2, 3, 2}, {4, 29, 2, 3, 3}, {6, 1, 2, 3, 4}, {6, 29, 2, 3, 5}, {3, 1, 2, 3, 2}, {3, 29, 2, 3, 3},
};

// A table of offers: `count` of them from `first`.
struct OfferTable {
    // Not owned: it points into one of the constant tables above, and a later table of the same
    // array is reached by an offset.
    const ProtocolOffer* first;
    int count;
};

// Opens a connection of one transport and sends the connect request on it
// -> the port, or null with the status set.
using OpenPort = RemotePort* (*)(const std::string& node, WirePacket* request, QEL_STATUS* status,
                                 const void* settings);

// The settings arrive untyped so that both transports share one signature. The compiler cannot
// check the cast, so open_tcp must be paired with TcpSettings and open_pipe with PipeSettings, as
// the two REM_connect functions do.
RemotePort* open_tcp(const std::string& node, WirePacket* request, QEL_STATUS* status, const void* settings) {
    return TCP_connect(node, request, status, *static_cast<const TcpSettings*>(settings));
}

RemotePort* open_pipe(const std::string& node, WirePacket* request, QEL_STATUS* status, const void* settings) {
    // REM_choose_transport took the two leading separators off the node, so they are put back
    // here: "." becomes "\\.".
    return PIPE_connect("\\\\" + node, request, status, *static_cast<const PipeSettings*>(settings));
}

// One connection attempt with one table of offers -> the port with the
// server's answer in `reply`, or null with the status set.
RemotePort* try_connect(OpenPort open, const std::string& node, const void* settings, OfferTable table,
                        const std::vector<uint8_t>& user_id, WirePacket* reply, QEL_STATUS* status) {
    WirePacket request;
    request.operation = WIRE_CONNECT;
    request.connect.operation = WIRE_ATTACH;
    request.connect.version = 2;
    request.connect.architecture = kArchitectureSymmetric;
    // The count must match the offers copied below and fit the packet's array; the largest table
    // passed in this code has 6.
    request.connect.count = static_cast<int16_t>(table.count);
    for (int n = 0; n < table.count; ++n)
        request.connect.offers[n] = table.first[n];
    CSTR_point(&request.connect.user_id, user_id.data(), static_cast<uint16_t>(user_id.size()));
    RemotePort* port = open(node, &request, status, settings);
    // Released before the result is looked at, so the success and failure paths both leave the
    // request without a reference to the caller's identification bytes.
    CSTR_release(&request.connect.user_id);
    if (port == nullptr)
        return nullptr;
    // No answer at all is a failed connection and not a rejection. A null return makes
    // agree_protocol stop instead of trying the next table.
    if (port->operations.receive(port, reply) == nullptr) {
        // An error already posted by the receive is kept, since it is more exact than the general
        // one built here.
        if (status[1] == 0)
            post(status, {STATUS_ARG_CODE, qel_network_error, STATUS_ARG_STRING,
                          STATUS_word(port->connection_name.c_str()), STATUS_ARG_CODE, qel_net_connect_err});
        // The status may hold a pointer to the port's own connection_name. Its strings must be
        // saved before the disconnect, or the caller could be left with a pointer into a port that
        // is gone.
        REMOTE_save_status_strings(nullptr, status);
        port->status_vector = nullptr;
        port->operations.disconnect(port);
        return nullptr;
    }
    return port;
}

// Agrees a protocol: each table in turn on a new connection while the
// server rejects and the client does not ask for user verification.
RemotePort* agree_protocol(OpenPort open, const std::string& node, const void* settings,
                           std::initializer_list<OfferTable> tables, const std::vector<uint8_t>& identification,
                           bool ask_verification, const uint8_t* dpb, uint16_t dpb_length, QEL_STATUS* status) {
    // Each pass uses a fresh connection and a fresh reply. With three tables a server that keeps
    // rejecting is connected to three times, unless verification is asked for, which ends the loop
    // after the first.
    for (const OfferTable& table : tables) {
        WirePacket reply;
        RemotePort* port = try_connect(open, node, settings, table, identification, &reply, status);
        // The status already says why the connection failed, so it is returned as it is and not
        // overwritten with the rejection below.
        if (port == nullptr)
            return nullptr;
        // The version recorded here is what later checks for protocol features depend on, so it
        // must be set before the port is handed on.
        if (reply.operation == WIRE_ACCEPT) {
            port->protocol_version = static_cast<uint16_t>(reply.accept.version);
            port->version_text += "/P" + std::to_string(reply.accept.version);
            if (reply.accept.architecture == kArchitectureSymmetric)
                port->flags |= PORT_symmetric;
            // Type 2 turns off batching and out-of-band use, type 3 only the latter, and a higher
            // type, which some pipe offers allow, neither. With PORT_no_batching set, the blob
            // calls exchange one segment at a time.
            if (reply.accept.type == 2)
                port->flags |= PORT_no_batching | PORT_no_oob;
            else if (reply.accept.type == 3)
                port->flags |= PORT_no_oob;
            // The time-outs belong to a port, so they are read again for each port that is
            // accepted; the values read before connecting went to a scratch port.
            REMOTE_get_timeout_params(port, dpb, dpb_length);
            WIRE_free_packet(&reply);
            return port;
        }
        const bool rejected = reply.operation == WIRE_REJECT;
        WIRE_free_packet(&reply);
        port->status_vector = nullptr;
        port->operations.disconnect(port);
        // An answer that is neither an accept nor a reject also ends the loop, and the caller then
        // sees the same rejection code.
        if (!rejected || ask_verification)
            break;
    }
    post(status, {STATUS_ARG_CODE, qel_connect_reject});
    return nullptr;
}

}  // namespace

// Whether a pipe node means this machine. Anything from "@" on is ignored, "." is accepted, and
// otherwise the host must equal the computer name without regard to case. An empty host is not
// local.
bool REM_local_node(const std::string& node) {
    std::string host = node.substr(0, node.find('@'));
    if (host == ".")
        return true;
    const std::string local = plat::computer_name(nullptr);
    return !host.empty() && host.size() == local.size() &&
           std::equal(host.begin(), host.end(), local.begin(), [](char a, char b) {
               // tolower is undefined for negative values, and a plain char above 127 can be
               // negative, hence the casts to unsigned char.
               return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
           });
}

// Splits a name into transport, node and path by its spelling alone; nothing is looked up. A name
// that fits neither form comes back as the default target, which attach_or_create takes as not
// remote when its transport is none.
ClientTarget REM_choose_transport(const char* name, size_t length) {
    ClientTarget target;
    if (name == nullptr)
        return target;
    const std::string text(name, length);
    // Exactly two leading separators make a pipe name. For "\\srv\data\a.db" the node is "srv" and
    // the path "\data\a.db", with its leading separator kept. Without a further separator the path
    // is empty.
    if (text.size() >= 3 && is_separator(text[0]) && is_separator(text[1]) && !is_separator(text[2])) {
        target.transport = ClientTransport::pipe;
        const size_t end = text.find_first_of("/\\", 2);
        target.node = text.substr(2, end == std::string::npos ? std::string::npos : end - 2);
        target.path = end == std::string::npos ? std::string() : text.substr(end);
        return target;
    }
    // node:path or node/port:path: the node is not empty, begins with no
    // separator, holds no backslash and at most one "/" (before the port).
    const size_t colon = text.find(':');
    if (colon == std::string::npos || colon == 0 || is_separator(text[0]))
        return target;
    const std::string node = text.substr(0, colon);
    if (node.find('\\') != std::string::npos)
        return target;
    const size_t slash = node.find('/');
    // Refuses an empty host ("/3050:x"), an empty port ("srv/:x") and a second slash ("a/b/c:x").
    // "srv/3050:/data/a.db" passes, and the node keeps its port: "srv/3050".
    if (slash != std::string::npos && (slash == 0 || slash + 1 == node.size() || node.find('/', slash + 1) != std::string::npos))
        return target;
    target.transport = ClientTransport::tcp;
    target.node = node;
    // Cut at the first colon, so any later colon stays in the path: "srv:C:\a.db" gives the path
    // "C:\a.db".
    target.path = text.substr(colon + 1);
    return target;
}

// Copies the header, then walks the items. The system user name is taken out into os_user, the
// clear password is held back and goes out as a hash at the end, and the rest is copied unchanged.
// Returns whether a user name was present, which attach_or_create passes on as the wish for
// verification.
bool REM_rewrite_parameter_block(const uint8_t* block, uint16_t length, bool spb, std::vector<uint8_t>* result,
                                 std::string* os_user) {
    result->clear();
    if (block == nullptr)
        length = 0;
    uint8_t expected = spb ? 2 : qel_dpb_version1;
    // A service block that begins with 2 carries its version in the second byte: {2, 2} is
    // accepted, while {2, 1} or a lone {2} is logged. Another first byte counts as the version
    // itself and is not logged.
    if (spb && length > 0)
        expected = block[0] == 2 ? (length > 1 ? block[1] : 0) : block[0];
    // A wrong version is only logged. The block is still rewritten and sent, which leaves the
    // decision to the server.
    if (length > 0 && (spb ? (block[0] == 2 && expected != 2) : block[0] != expected))
        vtd__write_log(spb ? "REMOTE INTERFACE: wrong spb version" : "REMOTE INTERFACE: wrong dpb version");
    size_t at = 0;
    if (length == 0) {
        result->push_back(spb ? 2 : qel_dpb_version1);
    } else if (block[0] == 2 && length > 1) {
        result->insert(result->end(), block, block + 2);
        at = 2;
    } else {
        result->push_back(block[0]);
        at = 1;
    }
    // Remembered so that the end of the function can tell whether any item was added after the
    // header.
    const size_t header = result->size();
    bool user_named = false;
    const uint8_t* password = nullptr;
    size_t password_length = 0;
    // An item needs at least its code and length bytes, so a single stray byte at the end is
    // dropped.
    while (at + 2 <= length) {
        const uint8_t code = block[at];
        const uint8_t item_length = block[at + 1];
        if (at + 2 + item_length > length)
            break;  // an item that runs past the block ends the walk
        const uint8_t* value = block + at + 2;
        if (code == qel_dpb_sys_user_name) {
            if (os_user != nullptr)
                os_user->assign(reinterpret_cast<const char*>(value), item_length);
        } else if (code == qel_dpb_password) {
            // Only a pointer into the caller's block is kept, so no second clear copy is made
            // here. When the item occurs more than once, the last one counts.
            password = value;
            password_length = item_length;
        } else {
            if (code == qel_dpb_user_name)
                user_named = true;
            result->insert(result->end(), block + at, block + at + 2 + item_length);
        }
        at += 2 + item_length;
    }
    // Tests for the item and not its length, so an empty password is hashed too. If no hash can be
    // made, the block goes out with no password item; the clear text is not sent in its place.
    if (password != nullptr) {
        char hash[kHashLength + 1] = {};
        if (hash_password(password, password_length, hash))
            append_item(result, qel_dpb_password_enc, reinterpret_cast<const uint8_t*>(hash), kHashLength);
        wipe(hash, sizeof hash);
    }
    // A lone version byte says nothing, so the block becomes empty, and append_item starts it
    // again if an item follows. A two-byte service header is kept even without items.
    if (result->size() == header && header == 1)
        result->clear();
    return user_named;
}

// Tells the server the interval this port works with. Other transports and a null port leave the
// block untouched.
void REM_add_dummy_packet_interval(const RemotePort* port, std::vector<uint8_t>* block) {
    if (port == nullptr || port->kind != kPortTcp)
        return;
    const auto interval = static_cast<uint32_t>(port->dummy_interval);
    // Written byte by byte, lowest first, so the value does not depend on the machine's byte
    // order: 60 goes out as 60, 0, 0, 0.
    const uint8_t value[4] = {static_cast<uint8_t>(interval), static_cast<uint8_t>(interval >> 8),
                              static_cast<uint8_t>(interval >> 16), static_cast<uint8_t>(interval >> 24)};
    append_item(block, qel_dpb_dummy_packet_interval, value, 4);
}

void REM_add_working_directory(std::vector<uint8_t>* block, const std::string& node) {
    std::string directory;
    // The host of "host/port" counts; its case does.
    if (node.substr(0, node.find('/')) == "localhost")
        directory = plat::current_directory(nullptr);
    // A directory that does not fit the item's length byte goes out empty
    // (the server then uses its own), never cut into another directory.
    if (directory.size() > 255)
        directory.clear();
    // The item is added even when the directory is empty, as it is for any host other than
    // "localhost".
    append_item(block, qel_dpb_working_directory, reinterpret_cast<const uint8_t*>(directory.data()),
                static_cast<uint8_t>(directory.size()));
}

// A negative value counts as 0. Zero removes the wait, not the second try.
void REM_set_connect_retry_delay_ms(int milliseconds) { g_retry_delay_ms.store(milliseconds < 0 ? 0 : milliseconds); }

RemotePort* REM_connect_tcp(const std::string& node, bool verify, const uint8_t* dpb, uint16_t dpb_length,
                            QEL_STATUS* status) {
    char user[HOST_user_name_size] = {};
    int32_t user_id = -1;
    int32_t group_id = -1;
    HOST_os_user(user, &user_id, &group_id, nullptr, nullptr, nullptr);
    char host[KO_PATH_LENGTH] = {};
    HOST_computer_name(host, sizeof host);
    // The user id keeps its starting value of -1 when the host supplies none, and verification is
    // then requested even if the caller named no user.
    const bool ask_verification = verify || user_id == -1;
    const std::vector<uint8_t> identification = WIRE_make_user_identification(user, host, group_id, ask_verification);
    // The connect waits as long as the block's connect time-out (item 57)
    // says, else as the configuration says.
    TcpSettings settings = TCP_read_settings();
    {
        // The time-out is needed before a real port exists, so the block is read into a scratch
        // port whose only use is to carry the value out.
        RemotePort scratch;
        REMOTE_get_timeout_params(&scratch, dpb, dpb_length);
        // The block gives seconds and the settings take milliseconds. The cap of 2000000 seconds
        // keeps the product at 2000000000, below the 32-bit limit of 2147483647. Zero or less
        // leaves the configured value.
        if (scratch.connect_timeout > 0)
            settings.connect_timeout_ms = (scratch.connect_timeout < 2000000 ? scratch.connect_timeout : 2000000) * 1000;
    }
    return agree_protocol(open_tcp, node, &settings,
                          {{kOfferTables[0], 4}, {kOfferTables[1], 4}, {kOfferTables[2], 4}}, identification,
                          ask_verification, dpb, dpb_length, status);
}

RemotePort* REM_connect_pipe(const std::string& node, bool verify, const uint8_t* dpb, uint16_t dpb_length,
                             QEL_STATUS* status) {
    // The server takes the user from the process at the other end of the
    // pipe; the claim only has to agree with it.
    std::string user = plat::user_name(nullptr);
    for (char& c : user)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    char host[KO_PATH_LENGTH] = {};
    HOST_computer_name(host, sizeof host);
    const std::vector<uint8_t> identification = WIRE_make_pipe_identification(user, host, verify);
    const PipeSettings settings = PIPE_read_settings();
    // The one array serves as three tables: the first 6 entries offer protocols 7, 8 and 10, the
    // next 4 offer 4 and 6, the last 2 offer 3. Changing the array means changing these counts and
    // offsets as well.
    return agree_protocol(open_pipe, node, &settings, {{kPipeOffers, 6}, {kPipeOffers + 6, 4}, {kPipeOffers + 10, 2}},
                          identification, verify, dpb, dpb_length, status);
}

namespace {

// Attach, create and service attach (operation WIRE_SERVICE_ATTACH: a
// service parameter block, one TCP try, protocol 8 or later and no working
// directory).
QEL_STATUS attach_or_create(QEL_STATUS* status, int32_t operation, uint16_t name_length, const char* name,
                            uint32_t* handle, uint16_t dpb_length, const uint8_t* dpb, const char* expanded_name) {
    const bool service = operation == WIRE_SERVICE_ATTACH;
    // The call starts out as unavailable, so the early returns for names that are not remote need
    // to post nothing.
    ClientCall call(status, qel_unavailable);
    // The caller's handle must be 0 on entry. It is written only after full success, so a failed
    // attach leaves it at 0.
    if (handle == nullptr || *handle != 0)
        return call.fail(service ? qel_bad_svc_handle : qel_bad_db_handle);
    // The name as the caller wrote it when it names a node (the
    // node/port:path form is not a node name to the file-name rules), else
    // the expanded name.
    size_t length = name_length != 0 || name == nullptr ? name_length : std::strlen(name);
    ClientTarget target = REM_choose_transport(name, length);
    if (target.transport == ClientTransport::none && expanded_name != nullptr) {
        length = std::strlen(expanded_name);
        target = REM_choose_transport(expanded_name, length);
    }
    if (target.transport == ClientTransport::none)
        return qel_unavailable;  // not remote: the status stays unavailable
    if (length > kMaxName || target.path.size() > kMaxName)
        return post_name_too_long(call.status());
    if (target.transport == ClientTransport::pipe && !REM_local_node(target.node))
        return qel_unavailable;  // pipes reach this machine only

    std::vector<uint8_t> block;
    std::string os_user;
    const bool user_named = REM_rewrite_parameter_block(dpb, dpb_length, service, &block, &os_user);
    const bool pipe = target.transport == ClientTransport::pipe;
    // The time-out reader expects a database parameter block. A service block has another layout,
    // so it is not passed to the connect step.
    const uint8_t* connect_block = service ? nullptr : dpb;
    const uint16_t connect_length = service ? 0 : dpb_length;
    RemotePort* port = pipe ? REM_connect_pipe(target.node, user_named, connect_block, connect_length, call.status())
                            : REM_connect_tcp(target.node, user_named, connect_block, connect_length, call.status());
    // A database attach over TCP gets one more full round after any failure, a rejection included.
    // The wait blocks the calling thread, but no connection has been made or locked yet.
    if (port == nullptr && !service && !pipe) {
        const int delay = g_retry_delay_ms.load();
        if (delay > 0)
            plat::sleep_ms(static_cast<uint32_t>(delay));
        port = REM_connect_tcp(target.node, user_named, dpb, dpb_length, call.status());
    }
    if (port == nullptr) {
        // The block can hold the password's hash, so each way out from here on wipes it first.
        wipe(block.data(), block.size());
        return call.status()[1];
    }

    auto connection = std::make_shared<ClientConnection>();
    connection->port = port;
    connection->database = new RemoteDatabase();
    connection->database->port = port;
    connection->database->packet = &connection->packet;
    connection->database->status_vector = call.status();
    port->context = connection->database;
    // From here the call works on the new connection; call.supports below depends on it for the
    // agreed protocol.
    call.lock(connection);
    if (service) {
        connection->database->flags |= RemoteDatabase::kServices;
        if (!call.supports(8)) {
            wipe(block.data(), block.size());
            REM_disconnect(connection.get());
            return call.unsupported();
        }
    }

    // Has to follow the connect, since the interval is read from the port that was accepted.
    REM_add_dummy_packet_interval(port, &block);
    if (!service)
        REM_add_working_directory(&block, target.node);
    WirePacket& packet = connection->packet;
    packet.operation = operation;
    packet.attach.database = 0;
    CSTR_point(&packet.attach.file, target.path.data(), static_cast<uint16_t>(target.path.size()));
    CSTR_point(&packet.attach.dpb, block.data(), static_cast<uint16_t>(block.size()));
    const bool sent = REM_send_packet(connection.get(), call.status());
    CSTR_release(&packet.attach.file);
    CSTR_release(&packet.attach.dpb);
    // Wiped only after the send, which reads these bytes through the packet, and before the wait
    // for the answer.
    wipe(block.data(), block.size());
    if (!sent || !REM_receive_response(connection.get(), call.status())) {
        // A failed attach closes its port at once.
        const QEL_STATUS code = call.status()[1] ? call.status()[1] : QEL_STATUS{qel_network_error};
        // The code was read into a local first, so the disconnect cannot affect what is returned.
        // A failure that posted no code is reported as a network error.
        REM_disconnect(connection.get());
        return code;
    }
    // The server's own number for the attachment, which is separate from the handle value the
    // caller receives.
    connection->database->id = static_cast<uint16_t>(packet.response.object);
    const uint32_t value = REM_new_handle(connection, connection->database);
    // Zero means that no handle could be given. The server is attached by now, so the connection
    // is closed instead of being left without an owner.
    if (value == 0) {
        REM_disconnect(connection.get());
        return call.fail(qel_virmemexh);
    }
    connection->database->handle = value;
    *handle = value;
    REM_keep_success(call.status());
    return 0;
}

}  // namespace

QEL_STATUS REM_attach_database(QEL_STATUS* status, uint16_t name_length, const char* name, uint32_t* handle,
                               uint16_t dpb_length, const uint8_t* dpb, const char* expanded_name) {
    return attach_or_create(status, WIRE_ATTACH, name_length, name, handle, dpb_length, dpb, expanded_name);
}

// The database type is accepted for the signature's sake and ignored; creating differs from
// attaching only in the operation sent.
QEL_STATUS REM_create_database(QEL_STATUS* status, uint16_t name_length, const char* name, uint32_t* handle,
                               uint16_t dpb_length, const uint8_t* dpb, int16_t /*database_type*/,
                               const char* expanded_name) {
    return attach_or_create(status, WIRE_CREATE, name_length, name, handle, dpb_length, dpb, expanded_name);
}

// There is no expanded name to fall back on, so the name itself must spell out a node, or the call
// ends as unavailable.
QEL_STATUS REM_service_attach(QEL_STATUS* status, uint16_t name_length, const char* name, uint32_t* handle,
                              uint16_t spb_length, const uint8_t* spb) {
    return attach_or_create(status, WIRE_SERVICE_ATTACH, name_length, name, handle, spb_length, spb, nullptr);
}

}  // namespace Kolvane
