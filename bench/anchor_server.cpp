// anchor_server.cpp: the packet server in a child process, alive as long
// as its parent: the child waits on a pipe that only the parent writes, so
// the parent's end (however it comes) closes it and the server stops.
#include "bench/anchor_server.h"

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <thread>

#include "bench/bench_report.h"
#include "remote/client/client_start.h"
#include "remote/server/packet_server.h"

namespace Kolvane::bench {

uint16_t fork_packet_server(void (*prepare)()) {
    int port_pipe[2], life_pipe[2];
    if (pipe(port_pipe) != 0 || pipe(life_pipe) != 0) {
        perror("pipe");
        exit(1);
    }
    fflush(stdout);
    const pid_t child = fork();
    if (child < 0) {
        perror("fork");
        exit(1);
    }
    if (child == 0) {
        close(port_pipe[0]);
        close(life_pipe[1]);
        prepare();
        PacketServerSettings settings = SRVR_read_settings();
        settings.tcp.service = "0";
        settings.tcp.bind_address = "127.0.0.1";
        settings.tcp.bind_retries = 0;
        PacketServer server(settings);
        QEL_STATUS status[QEL_STATUS_LENGTH] = {};
        if (!server.listen(status))
            fail("listen", status);
        const uint16_t port = server.port_number();
        if (write(port_pipe[1], &port, sizeof port) != sizeof port)
            _exit(1);
        close(port_pipe[1]);
        std::thread runner([&server] { server.run(); });
        char byte;
        while (read(life_pipe[0], &byte, 1) > 0) {
        }
        server.stop();
        runner.join();
        _exit(0);
    }
    close(port_pipe[1]);
    close(life_pipe[0]);
    uint16_t port = 0;
    if (read(port_pipe[0], &port, sizeof port) != sizeof port || port == 0) {
        fprintf(stderr, "%s: the server did not start\n", program_invocation_short_name);
        exit(1);
    }
    close(port_pipe[0]);
    REM_install_client();
    return port;
}

}  // namespace Kolvane::bench
