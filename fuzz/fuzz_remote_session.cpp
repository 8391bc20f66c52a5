// fuzz_remote_session.cpp: whole packet sequences a client sends after a
// successful attach, decoded as the server's stream decodes them and served
// by the real handlers against a small database on disk, then the
// connection torn down as a lost one is.  Every input is one connection:
// its hand-shake and attach are made here, the input's bytes are the
// packets that follow (at most kPacketLimit).  Faults looked for: a crash
// or a read outside a buffer in any handler, an answer the codec cannot
// encode, remote objects left behind by the teardown, and an attachment it
// leaves open.
//
// The database lives in a scratch installation root of the process,
// removed at exit: T (A INTEGER, B VARCHAR(10)) with three committed rows.
// Packets that would make, drop or attach other databases (their names and
// the SQL text of statements that name a database) are passed over, so the
// input cannot reach files outside the root; transactions are started
// without waiting on locks, since one connection waiting on itself would
// never end.
#include <stdio.h>
#include <stdlib.h>

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/fuzz_root.h"
#include "fuzz/login_link.h"
#include "qvapi.h"
#include "remote/server/connection_teardown.h"
#include "remote/server/packet_dispatch.h"
#include "remote/wire/packet_codec.h"
#include "remote/wire/user_identification.h"
#include "remote/wire/xdr.h"

using namespace Kolvane;

namespace {

constexpr int kPacketLimit = 64;
constexpr uint8_t kNoWaitTpb[] = {3, 7};  // version 3, nowait

std::string& database_file() {
    static std::string* file = new std::string();
    return *file;
}

[[noreturn]] void set_up_failed(const char* what, const QEL_STATUS* status) {
    fprintf(stderr, "fuzz_remote_session: %s failed (status %ld %ld)\n", what, static_cast<long>(status[1]),
            static_cast<long>(status[3]));
    abort();
}

void run_sql(qel_db_handle* database, qel_tr_handle* transaction, const char* text) {
    QEL_STATUS status[QEL_STATUS_LENGTH] = {};
    if (qel_dsql_execute_immediate(status, database, transaction, 0, text, 3, nullptr))
        set_up_failed(text, status);
}

// Appends a DYN clause with a string or a 4-byte number operand.
void clause(std::vector<uint8_t>* dyn, uint8_t code, const std::string& text) {
    dyn->insert(dyn->end(), {code, static_cast<uint8_t>(text.size()), 0});
    dyn->insert(dyn->end(), text.begin(), text.end());
}
void clause(std::vector<uint8_t>* dyn, uint8_t code, int32_t value) {
    dyn->insert(dyn->end(), {code, 4, 0});
    for (int i = 0; i < 4; ++i)
        dyn->push_back(static_cast<uint8_t>(static_cast<uint32_t>(value) >> (8 * i)));
}

// T (A INTEGER, B VARCHAR(10)).
void make_table(qel_db_handle* database, qel_tr_handle* transaction) {
    std::vector<uint8_t> dyn{vtd__dyn_version_1, vtd__dyn_begin};
    clause(&dyn, vtd__dyn_def_rel, "T");
    clause(&dyn, vtd__dyn_rel_sql_protection, 1);
    clause(&dyn, vtd__dyn_def_sql_fld, "A");
    clause(&dyn, vtd__dyn_fld_type, blr_long);
    dyn.push_back(vtd__dyn_end);
    clause(&dyn, vtd__dyn_def_sql_fld, "B");
    clause(&dyn, vtd__dyn_fld_type, blr_varying);
    clause(&dyn, vtd__dyn_fld_length, 10);
    dyn.insert(dyn.end(), {vtd__dyn_end, vtd__dyn_end, vtd__dyn_end, vtd__dyn_eoc});
    QEL_STATUS status[QEL_STATUS_LENGTH] = {};
    if (qel_ddl(status, database, transaction, static_cast<int16_t>(dyn.size()),
                reinterpret_cast<const char*>(dyn.data())))
        set_up_failed("the table's definition", status);
}

void set_up() {
    const std::string root = Kolvane::fuzz::fuzz_scratch_root("fuzz_remote_session");
    setenv("KOLVANE_LOCK", root.c_str(), 1);
    setenv("KO_PLATFORM_DIR", (root + "/platform").c_str(), 1);
    Kolvane::fuzz::fuzz_install_login();
    database_file() = root + "/session.kdb";
    const std::string dpb = Kolvane::fuzz::fuzz_login_dpb();
    QEL_STATUS status[QEL_STATUS_LENGTH] = {};
    qel_db_handle database = 0;
    if (qel_create_database(status, 0, database_file().c_str(), &database, static_cast<int16_t>(dpb.size()),
                            dpb.data(), 0))
        set_up_failed("the database's creation", status);
    qel_tr_handle transaction = 0;
    if (qel_start_transaction(status, &transaction, 1, &database, 0, nullptr))
        set_up_failed("a transaction", status);
    make_table(&database, &transaction);
    if (qel_commit_transaction(status, &transaction) ||
        qel_start_transaction(status, &transaction, 1, &database, 0, nullptr))
        set_up_failed("the table's commit", status);
    run_sql(&database, &transaction, "INSERT INTO T VALUES (1, 'one')");
    run_sql(&database, &transaction, "INSERT INTO T VALUES (2, 'two')");
    run_sql(&database, &transaction, "INSERT INTO T VALUES (3, NULL)");
    if (qel_commit_transaction(status, &transaction) || qel_detach_database(status, &database))
        set_up_failed("the rows' commit", status);
}

// A server port whose answers are encoded (with the port's objects, as its
// stream would) and dropped; an answer the codec refuses is a fault of the
// server's own packet.
struct SessionPort : RemotePort {
    SessionPort() {
        version_text = "tcp (fuzz)";
        connection_name = "fuzz";
        operations.send = &send_packet;
        operations.send_partial = &send_packet;
        operations.accept = &accept;
    }
    static bool send_packet(RemotePort* port, WirePacket* packet) {
        std::vector<uint8_t> buffer(65536);
        XdrStream stream;
        xdrmem_create(&stream, buffer.data(), static_cast<uint32_t>(buffer.size()), XDR_ENCODE);
        stream.owner = port;
        if (!xdr_protocol(&stream, packet))
            __builtin_trap();
        return true;
    }
    static bool accept(RemotePort* port, WirePacket* connect) {
        const CountedString& items = connect->connect.user_id;
        port->user_name = WIRE_connection_user(WIRE_read_user_identification(items.address, items.length));
        return true;
    }
};

// The hand-shake (the generic form at version 10) and the attach -> whether
// the port holds the attachment.
bool open_session(SessionPort* port) {
    WirePacket connect, send;
    connect.operation = WIRE_CONNECT;
    connect.connect.operation = WIRE_ATTACH;
    connect.connect.version = 2;
    connect.connect.architecture = kArchitectureGeneric;
    connect.connect.count = 1;
    connect.connect.offers[0] = {10, kArchitectureGeneric, 2, 3, 1};
    const std::vector<uint8_t> user = WIRE_make_user_identification("fuzzer", "fuzzhost", 513, false);
    CSTR_point(&connect.connect.user_id, user.data(), static_cast<uint16_t>(user.size()));
    const bool shaken = SRVR_process_packet(port, &connect, &send) == PacketOutcome::keep;
    WIRE_free_packet(&connect);
    REMOTE_free_packet(port, &send);
    if (!shaken)
        return false;
    WirePacket attach;
    attach.operation = WIRE_ATTACH;
    const std::string dpb = Kolvane::fuzz::fuzz_login_dpb();
    CSTR_point(&attach.attach.file, database_file().data(), static_cast<uint16_t>(database_file().size()));
    CSTR_point(&attach.attach.dpb, dpb.data(), static_cast<uint16_t>(dpb.size()));
    SRVR_process_packet(port, &attach, &send);
    WIRE_free_packet(&attach);
    REMOTE_free_packet(port, &send);
    return port->context != nullptr && port->context->handle != 0;
}

bool names_a_database(const CountedString& text) {
    std::string upper(reinterpret_cast<const char*>(text.address), text.address ? text.length : 0);
    for (char& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return upper.find("DATABASE") != std::string::npos || upper.find("SCHEMA") != std::string::npos;
}

// Whether the packet may be served here; a transaction start is made not
// to wait.
bool admit(WirePacket* packet) {
    switch (packet->operation) {
    case WIRE_ATTACH:
    case WIRE_CREATE:
    case WIRE_DROP_DATABASE:
    case WIRE_SERVICE_ATTACH:
        return false;
    case WIRE_START_TRANSACTION:
        CSTR_release(&packet->transaction.tpb);
        CSTR_point(&packet->transaction.tpb, kNoWaitTpb, sizeof kNoWaitTpb);
        return true;
    case WIRE_EXECUTE_IMMEDIATE:
    case WIRE_PREPARE_STATEMENT:
        return !names_a_database(packet->sql_statement.text);
    case WIRE_EXECUTE_IMMEDIATE2:
        return !names_a_database(packet->sql_immediate2.statement.text);
    default:
        return true;
    }
}

// Whether the dispatcher's handle of the attachment is still live.
bool still_attached(qel_db_handle handle) {
    QEL_STATUS status[QEL_STATUS_LENGTH] = {};
    const char items[] = {1};  // the end item alone
    char buffer[8] = {};
    return qel_database_info(status, &handle, sizeof items, items, sizeof buffer, buffer) != qel_bad_db_handle;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    set_up();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 4096)
        return 0;
    const int64_t bytes_before = REMOTE_block_bytes();
    qel_db_handle attachment = 0;
    {
        SessionPort port;
        if (!open_session(&port))
            __builtin_trap();  // the database no longer takes the attach
        attachment = port.context->handle;
        std::vector<uint8_t> input(data, data + size);  // exact size: no slack to over-read into
        XdrStream stream;
        xdrmem_create(&stream, input.data(), static_cast<uint32_t>(input.size()), XDR_DECODE);
        stream.owner = &port;
        WirePacket received, send;
        for (int served = 0; served < kPacketLimit; ++served) {
            if (!xdr_protocol(&stream, &received))
                break;  // the transport ends a connection whose packet does not decode
            const bool ended = admit(&received) && SRVR_process_packet(&port, &received, &send) == PacketOutcome::ended;
            REMOTE_free_packet(&port, &received);
            REMOTE_free_packet(&port, &send);
            if (ended)
                break;
        }
        SRVR_disconnect_port(&port, &send, &received);
    }
    // The teardown gave everything back: the connection's objects and its
    // attachment.
    if (REMOTE_block_bytes() != bytes_before || still_attached(attachment))
        __builtin_trap();
    return 0;
}
