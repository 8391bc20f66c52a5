// server_program.h: the fixture of the tests that run koserver itself: an
// attach test's scratch root whose kolvane.conf the server reads (the
// registry's RootDirectory names the root), a security database with
// SYSDBA / masterkey, and logins made from this process through the remote
// client.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qvapi.h"
#include "remote/client/client_start.h"
#include "tests/remote/server/koserver_process.h"
#include "tests/remote/server/server_root.h"
#include "tests/remote/server/wire_session.h"

namespace Kolvane::test {

class ServerProgramTest : public ::testing::Test {
protected:
    ServerProgramTest() {
        REM_install_client();
        EXPECT_EQ(root_.make_security_database(), 0);
        port_ = free_loopback_port();
    }

    std::string path(const std::string& name) const { return root_.path(name); }
    void configure(const std::string& lines) { root_.configure(lines); }
    QEL_STATUS* status() { return status_; }
    std::string status_text() const { return std::to_string(status_[1]); }

    // kolvane.conf: the loopback address, a short stop window, the test's port.
    void configure_server(const std::string& more = "") {
        configure("RemoteBindAddress = 127.0.0.1\nServiceStopWaitTime = 1\nRemoteServicePort = " +
                  std::to_string(port_) + "\n" + more);
    }

    uint16_t port() const { return port_; }
    std::string remote_name(const std::string& file, uint16_t port = 0) const {
        return "localhost/" + std::to_string(port ? port : port_) + ":" + path(file);
    }

    // Creates (or attaches to) a database over the wire as SYSDBA -> the code.
    QEL_STATUS remote_open(const std::string& file, qel_db_handle* db, bool create) {
        const std::vector<uint8_t> login = wire_login_block();
        const std::string name = remote_name(file);
        QEL_STATUS* vector = status();
        return create ? qel_create_database(vector, 0, name.c_str(), db, static_cast<int16_t>(login.size()),
                                            reinterpret_cast<const char*>(login.data()), 0)
                      : qel_attach_database(vector, 0, name.c_str(), db, static_cast<int16_t>(login.size()),
                                            reinterpret_cast<const char*>(login.data()));
    }

    // The server log of the root.
    std::string server_log() const { return read_file(path("kolvane.log")); }
    std::string ui_log() const { return read_file(std::string(std::getenv("KO_PLATFORM_DIR")) + "/run/ui.log"); }

private:
    ServerRoot root_;
    uint16_t port_ = 0;
    QEL_STATUS status_[QEL_STATUS_LENGTH] = {};
};

}  // namespace Kolvane::test
