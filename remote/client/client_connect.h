// client_connect: the remote client's way to a server: the choice of
// transport for a database name, the connect request and the protocol the
// server accepts, the rewriting of the parameter block before it is sent,
// and the attach and create calls that make a connection.
#pragma once

// Names:
//   node:path        TCP to node on the configured service ("vtd_db", 3050)
//   node/port:path   TCP to node on that port (or service name)
//   //node/path      named pipes (\\node\path too) when node is "." or this
//                    computer's name, "@name" after it naming the server's
//                    pipe; another node answers unavailable; no retry
//   anything else    not remote: unavailable, and the dispatcher goes on to
//                    the engine in this process
// A failed TCP connect is tried once more after the retry delay (2000 ms).
// Names are handled in buffers of KO_PATH_LENGTH bytes: a longer one is
// refused (bad_db_format, imp_exc), never cut.
//
// The password: item 29 never leaves the process.  It is hashed with the
// traditional DES crypt and the salt "Vq" (the salt of the hashes the
// security database keeps) into item 30, which carries the 11 characters
// after the salt, because that is what the server checks.  The clear
// password is never logged, and every buffer that held it or its hash
// inside this module is wiped before it is released.

#include <cstdint>
#include <string>
#include <vector>

#include "qvapi.h"
#include "remote/client/client_port.h"
#include "remote/wire/wire_packet.h"

namespace Kolvane {

enum class ClientTransport { none, tcp, pipe };

// The transport a name asks for, with the node ("host" or "host/port") and
// the path the server is given.
struct ClientTarget {
    ClientTransport transport = ClientTransport::none;
    std::string node;
    std::string path;
};
ClientTarget REM_choose_transport(const char* name, size_t length);

// The salt of item 30.
inline constexpr char kPasswordSalt[] = "Vq";

// Rewrites a database (spb false) or service parameter block for sending:
// item 19 goes to *os_user and out of the block, item 29 becomes item 30,
// item 28 is kept and marks the block as naming a user, every other item is
// copied.  A block whose version byte is wrong is logged and handled all
// the same; an item whose length runs past the block ends the walk.  The
// result is empty when it holds nothing but its version byte.
// -> whether the block named a user.
bool REM_rewrite_parameter_block(const uint8_t* block, uint16_t length, bool spb, std::vector<uint8_t>* result,
                                 std::string* os_user);

// The items every attach adds: the dummy-packet interval of a TCP port
// (item 58, 4 bytes little-endian) and the working directory (item 62: the
// current directory when the node's host is exactly "localhost", else
// empty).
void REM_add_dummy_packet_interval(const RemotePort* port, std::vector<uint8_t>* block);
void REM_add_working_directory(std::vector<uint8_t>* block, const std::string& node);

// Connects to a TCP node and agrees a protocol: the newest offer table
// first, then the older ones on new connections while the server rejects
// and the caller does not ask for user verification -> the port (its
// version, version text and flags set), or null with the status set
// (connect_reject when every table was rejected).
RemotePort* REM_connect_tcp(const std::string& node, bool verify, const uint8_t* dpb, uint16_t dpb_length,
                            QEL_STATUS* status);

// The same over the named pipe of a local server: node is ".", this
// computer's name, either followed by "@name".  The offer tables are
// the pipe's (six, then four, then two offers).
RemotePort* REM_connect_pipe(const std::string& node, bool verify, const uint8_t* dpb, uint16_t dpb_length,
                             QEL_STATUS* status);

// Whether the node of a pipe name ("." or a host, with "@name" or not) is
// this machine (the host compared case-blind).
bool REM_local_node(const std::string& node);

// Waits this long before the second TCP connect (tests make it short).
void REM_set_connect_retry_delay_ms(int milliseconds);

// The attach and create entries of the dispatcher's implementation 0.
QEL_STATUS REM_attach_database(QEL_STATUS* status, uint16_t name_length, const char* name, uint32_t* handle,
                               uint16_t dpb_length, const uint8_t* dpb, const char* expanded_name);
QEL_STATUS REM_create_database(QEL_STATUS* status, uint16_t name_length, const char* name, uint32_t* handle,
                               uint16_t dpb_length, const uint8_t* dpb, int16_t database_type,
                               const char* expanded_name);

// Service attach: a name "node:service" or "node/port:service" connects
// over TCP once (no retry); any other name answers unavailable.  The
// service parameter block is rewritten as a database's is; a server below
// protocol 8 answers wish_list (unavailable) and the port is closed again.
QEL_STATUS REM_service_attach(QEL_STATUS* status, uint16_t name_length, const char* name, uint32_t* handle,
                              uint16_t spb_length, const uint8_t* spb);

}  // namespace Kolvane
