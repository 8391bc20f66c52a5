// connection_handshake.cpp: the offer choice and the WIRE_CONNECT answer.
#include "remote/server/connection_handshake.h"

#include <string>

namespace Kolvane {

ProtocolChoice SRVR_choose_protocol(const ConnectRequest& request) {
    ProtocolChoice choice;
    // An out-of-range count gives no iterations, so the choice comes back with accepted false and
    // index -1.
    const int count = request.count < 0 || request.count > kWireMaxOffers ? 0 : request.count;
    uint16_t best_weight = 0;
    for (int i = 0; i < count; ++i) {
        const ProtocolOffer& offer = request.offers[i];
        if (offer.version < kServerMinimumVersion || offer.version > kServerMaximumVersion)
            continue;
        if (offer.architecture != kArchitectureGeneric && offer.architecture != kArchitectureSymmetric)
            continue;
        const uint16_t weight = static_cast<uint16_t>(offer.weight);
        // Starting at 0 and skipping only strictly lighter offers lets an offer of weight 0
        // qualify. Weights 2, 5, 5 end with index 2; a weight of -1 becomes 65535 and beats them
        // all.
        if (weight < best_weight)
            continue;
        best_weight = weight;
        choice.accepted = true;
        choice.version = offer.version;
        choice.architecture = offer.architecture;
        choice.type = offer.maximum_type < kServerMaximumType ? offer.maximum_type : kServerMaximumType;
        choice.index = i;
    }
    return choice;
}

namespace {

bool send_reply(RemotePort* port, WirePacket* reply) {
    return port->operations.send ? port->operations.send(port, reply) : false;
}

// The port's flags for the architecture and connection type taken.
void apply_choice(RemotePort* port, const ProtocolChoice& choice) {
    // This appends to the version text, so it must run once per connection: version 10 adds
    // "/P10", and a second run would add it again. Types other than 2 and 3 set neither the
    // batching nor the out-of-band flag.
    port->protocol_version = static_cast<uint16_t>(choice.version);
    port->version_text += "/P" + std::to_string(choice.version);
    if (choice.architecture == kArchitectureSymmetric)
        port->flags |= PORT_symmetric;
    if (choice.type == 2)
        port->flags |= PORT_no_batching | PORT_no_oob;
    else if (choice.type == 3)
        port->flags |= PORT_no_oob;
}

}  // namespace

ConnectOutcome SRVR_accept_connect(RemotePort* port, WirePacket* received, WirePacket* reply) {
    // The answer starts out as a rejection, so both early exits can send it as it stands; it
    // becomes an accept only after the port has taken the choice.
    reply->operation = WIRE_REJECT;
    if (port->operations.accept && !port->operations.accept(port, received)) {
        send_reply(port, reply);
        return ConnectOutcome::refused;
    }
    const ProtocolChoice choice = SRVR_choose_protocol(received->connect);
    if (!choice.accepted) {
        send_reply(port, reply);
        return ConnectOutcome::rejected;
    }
    apply_choice(port, choice);
    reply->operation = WIRE_ACCEPT;
    reply->accept.version = choice.version;
    reply->accept.architecture = choice.architecture;
    reply->accept.type = choice.type;
    send_reply(port, reply);
    return ConnectOutcome::accepted;
}

}  // namespace Kolvane
