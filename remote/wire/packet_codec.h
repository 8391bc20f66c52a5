// packet_codec: the one routine that encodes, decodes and frees every packet
// form, and the status vector as a response carries it.  Both ends of a
// connection use it, so the field order of wire_packet.h is the wire format.
#pragma once

#include "qvapi.h"
#include "remote/wire/remote_objects.h"
#include "remote/wire/wire_packet.h"
#include "remote/wire/xdr.h"

namespace Kolvane {

// The packet codec.  Encode writes the operation unit and the fields of
// its form; decode reads them into the packet, allocating the strings the
// packet then owns; free releases the strings of the operation's form.
// Fails on an operation without a wire form (WIRE_EXIT and the gaps of the
// table), on any field the stream refuses, and on decode of a count, length
// or text that does not fit what it fills: more than 10 offers, a status
// vector of more than 20 words or more than 10 texts, a string longer than
// the caller's buffer it decodes into, a slice length below 0 or above the
// stream's allocation ceiling, two unequal copies of a WIRE_TRANSACT
// BLR, a segment run whose lengths leave the run.  After a failed decode the
// packet still owns whatever it allocated: WIRE_free_packet releases it.
bool xdr_protocol(XdrStream* stream, WirePacket* packet);

// A status vector of a response: a run of long units ended by a 0 unit;
// after a kind 2 (string) or 5 (interpreted text) an xdr_wrapstring, after
// any other kind one long.  Encode refuses kind 3 (counted strings are
// turned into kind 2 before a vector is sent, see wire_status.h) and a
// vector without a terminator in its 20 words.  Decode keeps every text in
// the next of the 10 slots (freeing what a slot held before), points the
// word at it, and refuses kind 3, an 11th text, and a vector whose words
// and terminator would not fit in 20.  Free releases the texts of every
// slot and clears the vector.
bool xdr_status_vector(XdrStream* stream, QEL_STATUS* vector, char** texts);

// Whether a run of segments ({16-bit little-endian length, bytes}...) ends
// exactly at the run's end: every length lies inside the run.  The codec
// checks a received WIRE_BATCH_SEGMENTS with it; a client checks the run a
// batched segment read answers with before it walks it.
bool WIRE_segment_run_fits(const CountedString& run);

// Releases every string and slice any record of the packet owns and clears
// its operation to 0; the packet can be reused at once.  Storage the
// records point at but do not own (a caller's buffers) is left alone and
// the pointers cleared.
void WIRE_free_packet(WirePacket* packet);

// The same, run over a free stream owned by the port the packet belongs to
// (as a connection's teardown frees its packets).
void REMOTE_free_packet(RemotePort* port, WirePacket* packet);

}  // namespace Kolvane
