// pipe_service: the server's named-pipe listener: one thread takes the
// clients of the listening pipe, and each connection is served on a thread
// of its own, one packet after another, until it ends.
#pragma once

// A connection's thread receives, serves the packet (the hand-shake first,
// whose accept checks who the client is) and goes on until the client
// closes its end, a packet is refused, a handler ends the connection or
// the service stops; then it tears the connection down (SRVR_disconnect_port).
// A half packet holds that connection's thread only.  Clients beyond the
// connection ceiling are closed at once and logged.

#include <cstdint>
#include <memory>
#include <string>

#include "qvapi.h"
#include "remote/transport/pipe_port.h"

namespace Kolvane {

class PipeService {
public:
    explicit PipeService(PipeSettings settings);
    ~PipeService();  // stops and joins everything
    PipeService(const PipeService&) = delete;
    PipeService& operator=(const PipeService&) = delete;

    // Makes the listening pipe for the listen name ("" or "\\.@name") ->
    // false with `status` set when it cannot.
    bool listen(const std::string& listen_name, QEL_STATUS* status);
    // The name of the pipe listened on (empty before listen).
    std::string pipe_name() const;
    // Starts the listener's thread (after listen).
    void start();
    // Ends every connection and joins every thread; connections are torn
    // down before it returns.
    void stop();
    // Connections held now (those being torn down included).
    uint32_t connections() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace Kolvane
