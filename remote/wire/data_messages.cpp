// data_messages: fields by type, whole messages by format, the message slots
// of requests and statements, array slices in runs, and the formats of a
// one-call transact.
#include "remote/wire/data_messages.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "engine/data/values/data_types.h"
#include "engine/storage/blobs/slice_language.h"
#include "remote/wire/message_formats.h"

namespace Kolvane {

namespace {

// Moves message fields, whole messages and array slices with one set of routines for both
// directions; the stream's direction decides whether memory is read or filled. The stream's owner
// is the port, and through it the requests, statements and transact formats are found. For SQL and
// transact messages a BLR step must come first, because it leaves the format and buffer that the
// following message step uses. A symmetric port sends messages and slices as raw bytes, any other
// goes field by field or element by element.
RemotePort* port_of(const XdrStream* stream) { return static_cast<RemotePort*>(stream->owner); }

bool symmetric(const XdrStream* stream) {
    // A stream without a port counts as not symmetric and takes the field-by-field path.
    const RemotePort* port = port_of(stream);
    return port != nullptr && (port->flags & PORT_symmetric) != 0;
}

// A 32-bit word of a message, in the host's order.
bool xdr_word(XdrStream* stream, uint8_t* at) {
    int32_t value = 0;
    std::memcpy(&value, at, sizeof value);
    if (!xdr_long(stream, &value)) {
        return false;
    }
    if (stream->direction == XdrDirection::decode) {
        std::memcpy(at, &value, sizeof value);
    }
    return true;
}

// Same pattern as xdr_word for the other fixed types: the value passes through an aligned local,
// as a field may lie at any offset, and a failed read leaves the field as it was.
template <typename T, bool (*Primitive)(XdrStream*, T*)>
bool xdr_value(XdrStream* stream, uint8_t* at) {
    T value{};
    std::memcpy(&value, at, sizeof value);
    if (!Primitive(stream, &value)) {
        return false;
    }
    if (stream->direction == XdrDirection::decode) {
        std::memcpy(at, &value, sizeof value);
    }
    return true;
}

// A counted text field: a short length, then the bytes.  CSTRING keeps one
// byte for its NUL, VARCHAR two for its prefix; a received length beyond
// that fails before a byte is stored.
bool xdr_cstring_field(XdrStream* stream, uint8_t* at, uint16_t length) {
    // The caller has checked that `length` is at least 1, so this cannot wrap. A field of 10 holds
    // 9 bytes of text.
    const uint32_t room = length - 1u;
    uint16_t count = 0;
    if (stream->direction == XdrDirection::encode) {
        // The search stops at `room`, so text that fills the field without a NUL is sent as `room`
        // bytes and nothing past the field is read.
        const void* end = std::memchr(at, 0, room);
        count = static_cast<uint16_t>(end != nullptr ? static_cast<const uint8_t*>(end) - at : room);
    }
    const uint32_t start = stream->operations->get_position(stream);
    if (!xdr_u_short(stream, &count)) {
        return false;
    }
    if (count > room || !xdr_opaque(stream, at, count)) {
        stream->operations->set_position(stream, start);
        return false;
    }
    if (stream->direction == XdrDirection::decode) {
        // `count` is at most length - 1, so the NUL lands inside the field.
        at[count] = 0;
    }
    return true;
}

bool xdr_varchar_field(XdrStream* stream, uint8_t* at, uint16_t length) {
    const uint32_t room = length - 2u;
    uint16_t count = 0;
    if (stream->direction == XdrDirection::encode) {
        std::memcpy(&count, at, sizeof count);
        // A prefix larger than the field is cut on encode: in a field of 12, a prefix of 50 sends
        // 10 bytes. A decode refuses such a count instead.
        count = static_cast<uint16_t>(std::min<uint32_t>(count, room));
    }
    const uint32_t start = stream->operations->get_position(stream);
    if (!xdr_u_short(stream, &count)) {
        return false;
    }
    if (count > room || !xdr_opaque(stream, at + 2, count)) {
        stream->operations->set_position(stream, start);
        return false;
    }
    if (stream->direction == XdrDirection::decode) {
        // The prefix is stored after the bytes have arrived, in host order.
        std::memcpy(at, &count, sizeof count);
    }
    return true;
}

// The statement a statement id names: the port statement for a negative
// id (made when the port has none), else the port's statement object.
RemoteStatement* find_statement(RemotePort* port, int32_t id) {
    if (id < 0) {
        if (port->statement == nullptr) {
            port->statement = new RemoteStatement();
        }
        return port->statement;
    }
    // The range test comes before the narrowing cast; without it id 65,537 would find object 1.
    return id > UINT16_MAX ? nullptr : REMOTE_find<RemoteStatement>(port, static_cast<uint16_t>(id));
}

// Gives the statement a buffer ring at least as long as its current format:
// a ring of one when it has none; a shorter ring grows in place, so that a
// message decoded into it just before (the input of an immediate statement
// whose output is longer) or rows read ahead keep their bytes.
void ensure_statement_buffer(RemoteStatement* statement) {
    const uint16_t length = statement->current_format->message_length;
    if (statement->buffer != nullptr && statement->format_length >= length) {
        return;
    }
    // Recorded for both branches below. It never shrinks here, so switching between a long and a
    // short format does not resize the ring each time.
    statement->format_length = length;
    if (statement->buffer == nullptr) {
        statement->ring = statement->buffer = REMOTE_make_ring(length, 0);
        return;
    }
    RemoteMessage* message = statement->buffer;
    do {
        const bool filled = message->address != nullptr;
        message->buffer.resize(length);
        // Resizing may move the bytes, so a set address is taken again from the buffer; a null one
        // stays null, which keeps unfilled messages recognisable.
        message->address = filled ? message->buffer.data() : nullptr;
        message = message->next;
    } while (message != statement->buffer);
}

// Takes the format out of a parsed message, which then owns none.
MessageFormat* take_first_format(RemoteMessage* list) {
    MessageFormat* format = list->parsed_format;
    list->parsed_format = nullptr;
    return format;
}

// Elements of a slice the SDL's subscripts reach, or 0 when unknown.
uint64_t reached_elements(const SliceInfo& info) {
    if (!info.ranges_known || info.dimensions <= 0) {
        return 0;
    }
    uint64_t count = 1;
    for (int i = 0; i < info.dimensions && i < kArrayMaxDimensions; ++i) {
        // Computed in 64 bits, since the span between two 32-bit bounds can exceed 32 bits. Bounds
        // 1..3 and 0..4 give spans 3 and 5, 15 elements in all.
        const int64_t span = int64_t{info.upper[i]} - info.lower[i] + 1;
        if (span <= 0) {
            return 0;
        }
        count *= static_cast<uint64_t>(span);
        // Capping after each step keeps the next product within 64 bits, as the count stays below
        // 2^32 and a span is at most 2^32.
        if (count > UINT32_MAX) {
            return UINT32_MAX;
        }
    }
    return count;
}

// Makes sure an owned slice buffer holds `needed` bytes, doubling as runs
// arrive, never beyond the slice's length.
bool grow_slice(SliceData* slice, uint32_t needed) {
    if (needed <= slice->capacity) {
        return true;
    }
    // A caller's buffer can be neither enlarged nor freed, so needing more than its capacity
    // fails.
    if (!slice->owned && slice->address != nullptr) {
        return false;
    }
    uint64_t target = std::max<uint64_t>(needed, uint64_t{slice->capacity} * 2);
    // Callers never need more than `length`, so the cut cannot fall below `needed`. With capacity
    // 1,000, needed 1,500 and length 1,800, doubling gives 2,000 and the cut 1,800.
    target = std::min<uint64_t>(target, slice->length);
    auto* bytes = new (std::nothrow) uint8_t[target];
    if (bytes == nullptr) {
        return false;
    }
    if (slice->capacity != 0) {
        std::memcpy(bytes, slice->address, slice->capacity);
    }
    // The new part is zeroed, so bytes not yet received never show old heap contents.
    std::memset(bytes + slice->capacity, 0, target - slice->capacity);
    delete[] slice->address;
    slice->address = bytes;
    slice->capacity = static_cast<uint32_t>(target);
    slice->owned = true;
    return true;
}

// Decode: the checks on a received slice length before any storage.
bool accept_slice_length(XdrStream* stream, SliceData* slice, int32_t length, uint32_t element_length,
                         const SliceInfo& info) {
    // The sign is tested first, because a negative length would turn into a huge unsigned one.
    if (length < 0 || static_cast<uint32_t>(length) > XDR_allocation_limit(stream)) {
        return false;
    }
    const uint64_t reached = reached_elements(info);
    // An upper bound only: with 15 reachable elements of 4 bytes, 60 passes and 64 fails, while a
    // shorter slice is accepted. When the reach is unknown, the allocation limit alone applies.
    if (reached != 0 && static_cast<uint64_t>(length) > reached * element_length) {
        return false;
    }
    if (!slice->owned && slice->address != nullptr) {
        if (static_cast<uint32_t>(length) > slice->capacity) {
            return false;
        }
    } else if (slice->owned && static_cast<uint32_t>(length) > slice->capacity) {
        // Storage that is too small is dropped here, not enlarged; the transfer then grows a new
        // buffer as bytes arrive.
        MSG_release_slice(slice);
    }
    // Set before any transfer, because grow_slice uses it as its ceiling.
    slice->length = static_cast<uint32_t>(length);
    return true;
}

bool slice_runs(XdrStream* stream, SliceData* slice) {
    for (uint32_t done = 0; done < slice->length;) {
        const uint32_t run = std::min(kSliceRunLength, slice->length - done);
        // Growing run by run ties the memory used to the bytes received, not to the length the
        // peer announced.
        if (stream->direction == XdrDirection::decode && !grow_slice(slice, done + run)) {
            return false;
        }
        if (!xdr_opaque(stream, slice->address + done, run)) {
            return false;
        }
        done += run;
    }
    return true;
}

bool slice_elements(XdrStream* stream, SliceData* slice, ValueDescriptor element) {
    const uint32_t size = element.length;
    const uint32_t count = slice->length / size;
    // xdr_datum reads the descriptor's address as an offset, so null means the start of each
    // element. The descriptor is a by-value copy, so the parsed one is untouched.
    element.address = nullptr;
    // `size` is not 0, as xdr_slice refuses that. A length of 10 with elements of 4 moves 2
    // elements; the last 2 bytes are not sent, and a decode leaves them zero.
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t end = (i + 1) * size;
        if (stream->direction == XdrDirection::decode && !grow_slice(slice, end)) {
            return false;
        }
        if (!xdr_datum(stream, element, slice->address + i * size, size)) {
            return false;
        }
    }
    // Bytes past the last whole element are none of the peer's: zeros.
    return stream->direction != XdrDirection::decode || grow_slice(slice, slice->length);
}

}  // namespace

bool xdr_datum(XdrStream* stream, const ValueDescriptor& descriptor, uint8_t* message, uint32_t message_length) {
    // In a message format the descriptor's address field holds an offset into the message, not a
    // pointer.
    const auto offset = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(descriptor.address));
    const uint32_t length = descriptor.length;
    // Testing the offset first keeps the subtraction from wrapping. In a message of 100 bytes,
    // offset 96 with length 8 fails because only 4 bytes remain.
    if (offset > message_length || length > message_length - offset) {
        return false;
    }
    uint8_t* at = message + offset;
    const uint16_t fixed = CONV_fixed_length_of_type(descriptor.dtype);
    // The fixed types below move their full width whatever the descriptor's length says, so a
    // shorter field would let them run over its neighbour.
    if (fixed != 0 && length < fixed) {
        return false;
    }
    switch (descriptor.dtype) {
    case DT_CHAR:
        return xdr_opaque(stream, at, length);
    case DT_CSTRING:
        // The length tests here and for VARCHAR keep `length - 1` and `length - 2` in the field
        // routines from wrapping.
        return length >= 1 && xdr_cstring_field(stream, at, descriptor.length);
    case DT_VARCHAR:
        return length >= 2 && xdr_varchar_field(stream, at, descriptor.length);
    case DT_SMALLINT:
        return xdr_value<int16_t, xdr_short>(stream, at);
    case DT_INTEGER:
    case DT_DATE:
    case DT_TIME:
        return xdr_word(stream, at);
    case DT_QUAD:
    case DT_BLOB:
    case DT_ARRAY:
    case DT_TIMESTAMP: {
        // Two separate words, in memory order. If the second fails, the stream returns to before
        // the first, so the value is consumed whole or not at all.
        const uint32_t start = stream->operations->get_position(stream);
        if (xdr_word(stream, at) && xdr_word(stream, at + 4)) {
            return true;
        }
        stream->operations->set_position(stream, start);
        return false;
    }
    case DT_FLOAT:
        return xdr_value<float, xdr_float>(stream, at);
    case DT_DOUBLE:
        return xdr_value<double, xdr_double>(stream, at);
    case DT_BIGINT:
        return xdr_value<int64_t, xdr_hyper>(stream, at);
    default:
        return false;
    }
}

// Checks what a raw copy skips: each field lies inside the message and each text length fits its
// field. A VARCHAR of length 12 may have a prefix of up to 10; a CSTRING must have a NUL within
// its length. Other types are checked for position only.
bool MSG_message_is_sound(const MessageFormat& format, const uint8_t* message) {
    for (const ValueDescriptor& field : format.fields) {
        const auto offset = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(field.address));
        if (offset > format.message_length || field.length > format.message_length - offset) {
            return false;
        }
        const uint8_t* at = message + offset;
        if (field.dtype == DT_VARCHAR) {
            uint16_t prefix = 0;
            if (field.length < 2) {
                return false;
            }
            std::memcpy(&prefix, at, sizeof prefix);
            if (prefix > field.length - 2) {
                return false;
            }
        } else if (field.dtype == DT_CSTRING) {
            if (field.length == 0 || std::memchr(at, 0, field.length) == nullptr) {
                return false;
            }
        }
    }
    return true;
}

bool xdr_request(XdrStream* stream, RemoteMessage* message, const MessageFormat* format) {
    if (stream->direction == XdrDirection::free) {
        return true;
    }
    // Both paths below rely on this: the message's own buffer must cover the whole format. A
    // missing format or message is a failure, not an empty transfer.
    if (format == nullptr || message == nullptr || message->buffer.size() < format->message_length) {
        return false;
    }
    // An address set earlier is kept, so it must have message_length bytes behind it.
    if (message->address == nullptr) {
        message->address = message->buffer.data();
    }
    uint8_t* data = message->address;
    if (symmetric(stream)) {
        if (!xdr_opaque(stream, data, format->message_length)) {
            return false;
        }
        // The bytes are already stored when they are checked; on false the message holds content
        // that must not be used.
        return stream->direction != XdrDirection::decode || MSG_message_is_sound(*format, data);
    }
    for (const ValueDescriptor& field : format->fields) {
        if (!xdr_datum(stream, field, data, format->message_length)) {
            return false;
        }
    }
    return true;
}

bool xdr_message(XdrStream* stream, uint16_t request_id, uint16_t number, uint16_t incarnation) {
    if (stream->direction == XdrDirection::free) {
        return true;
    }
    RemotePort* port = port_of(stream);
    if (port == nullptr) {
        return false;
    }
    RemoteRequest* request = REMOTE_find<RemoteRequest>(port, request_id);
    if (request == nullptr) {
        return false;
    }
    // Incarnation 0 means the request itself; any other number is looked up among its levels, up
    // to the port's highest.
    if (incarnation != 0) {
        request = REMOTE_find_request(request, incarnation, port->max_request_level);
        if (request == nullptr) {
            return false;
        }
    }
    // The second test guards the index itself, since highest_message is kept apart from the size
    // of `slots`.
    if (number > request->highest_message || number >= request->slots.size()) {
        return false;
    }
    MessageSlot& slot = request->slots[number];
    RemoteMessage* message = slot.next;
    if (message == nullptr || slot.format == nullptr) {
        return false;
    }
    // The slot moves on before the transfer, so successive calls walk the message list in turn,
    // and a failed transfer still uses up its message.
    slot.next = message->next;
    return xdr_request(stream, message, slot.format);
}

// Selects the format the next xdr_sql_message uses. On decode it also parses the BLR and replaces
// the stored format; on encode it only picks one already there. Input and output formats are kept
// apart, and current_format points at one of them without owning it.
bool MSG_sql_blr(XdrStream* stream, int32_t statement_id, const uint8_t* blr, uint32_t blr_length,
                 SqlBlrDirection direction, SqlBlrKind kind) {
    if (stream->direction == XdrDirection::free) {
        return true;
    }
    RemotePort* port = port_of(stream);
    RemoteStatement* statement = port != nullptr ? find_statement(port, statement_id) : nullptr;
    if (statement == nullptr) {
        return false;
    }
    if (stream->direction == XdrDirection::encode && direction == SqlBlrDirection::input) {
        // Without an input format, the current format stays whatever the previous step chose.
        if (statement->input_format != nullptr) {
            statement->current_format = statement->input_format;
        }
        return true;
    }
    // A reference to the statement's own pointer, so the delete and the assignment below change
    // the statement.
    MessageFormat*& place = direction == SqlBlrDirection::output ? statement->output_format : statement->input_format;
    if (stream->direction == XdrDirection::decode) {
        // An empty BLR keeps the format from an earlier packet, except for an immediate statement,
        // which starts afresh each time.
        if (place != nullptr && (kind == SqlBlrKind::immediate || blr_length != 0)) {
            // current_format may be this very object, so it is cleared before the delete and
            // cannot dangle.
            if (statement->current_format == place) {
                statement->current_format = nullptr;
            }
            delete place;
            place = nullptr;
        }
        if (blr_length != 0) {
            RemoteMessage* messages = nullptr;
            // A BLR that is not a message BLR leaves the place empty.
            if (PARSE_messages(blr, blr_length, &messages) == MessageParse::parsed && messages != nullptr) {
                // The format is moved out first, so releasing the messages below does not free it.
                place = take_first_format(messages);
            }
            REMOTE_release_messages(messages);
        }
    }
    statement->current_format = place;
    // No format is accepted here, but a message that follows is then refused by xdr_request.
    if (place == nullptr) {
        return true;
    }
    ensure_statement_buffer(statement);
    return true;
}

bool xdr_sql_message(XdrStream* stream, int32_t statement_id) {
    if (stream->direction == XdrDirection::free) {
        return true;
    }
    RemotePort* port = port_of(stream);
    RemoteStatement* statement = port != nullptr ? find_statement(port, statement_id) : nullptr;
    if (statement == nullptr || statement->buffer == nullptr) {
        return false;
    }
    RemoteMessage* message = statement->buffer;
    // Each call takes the next message of the ring, whether or not its transfer succeeds. The
    // format is the one the latest MSG_sql_blr left.
    statement->buffer = message->next;
    return xdr_request(stream, message, statement->current_format);
}

bool xdr_slice(XdrStream* stream, SliceData* slice, const uint8_t* sdl, uint32_t sdl_length, const int32_t* parameters,
               uint32_t parameter_count) {
    if (stream->direction == XdrDirection::free) {
        MSG_release_slice(slice);
        return true;
    }
    int32_t length = static_cast<int32_t>(slice->length);
    const uint32_t start = stream->operations->get_position(stream);
    // The length travels before anything is checked, so the failures up to the transfer put the
    // stream back to `start`.
    if (!xdr_long(stream, &length)) {
        return false;
    }
    QEL_STATUS status[QEL_STATUS_LENGTH] = {};
    SliceInfo info;
    int32_t variables[kSliceVariables] = {};
    if (parameters != nullptr) {
        // Parameters beyond kSliceVariables are dropped and absent ones read as 0. With a null
        // `parameters`, the parser gets a null pointer, not the zeros.
        std::copy_n(parameters, std::min<uint32_t>(parameter_count, kSliceVariables), variables);
    }
    if (SLICE_parse_sdl(status, sdl, sdl_length, &info, parameters != nullptr ? variables : nullptr) != 0 ||
        info.element.length == 0) {
        stream->operations->set_position(stream, start);
        return false;
    }
    if (stream->direction == XdrDirection::decode &&
        !accept_slice_length(stream, slice, length, info.element.length, info)) {
        stream->operations->set_position(stream, start);
        return false;
    }
    // Encode sends only bytes the slice holds.
    if (stream->direction == XdrDirection::encode && slice->length != 0 &&
        (slice->address == nullptr || (slice->capacity != 0 && slice->length > slice->capacity))) {
        stream->operations->set_position(stream, start);
        return false;
    }
    return symmetric(stream) ? slice_runs(stream, slice) : slice_elements(stream, slice, info.element);
}

// Frees only an owned buffer; a caller's buffer and its capacity stay as they are, and `length` is
// not reset in either case.
void MSG_release_slice(SliceData* slice) {
    if (slice->owned) {
        delete[] slice->address;
        slice->address = nullptr;
        slice->capacity = 0;
        slice->owned = false;
    }
}

uint64_t MSG_slice_reach(const uint8_t* sdl, uint32_t sdl_length, const uint8_t* parameters,
                         uint32_t parameters_length) {
    int32_t variables[kSliceVariables] = {};
    // Only whole 4-byte values count, so 10 bytes give 2 parameters. They are copied bytewise, as
    // the source need not be aligned.
    const uint32_t count = std::min<uint32_t>(parameters_length / 4, kSliceVariables);
    if (count != 0) {
        std::memcpy(variables, parameters, size_t{count} * 4);
    }
    QEL_STATUS status[QEL_STATUS_LENGTH] = {};
    SliceInfo info;
    if (sdl == nullptr || SLICE_parse_sdl(status, sdl, sdl_length, &info, variables) != 0) {
        return 0;
    }
    // In bytes: 15 reachable elements of 4 bytes give 60. An unknown reach gives 0, the same
    // answer as an SDL that does not parse.
    return reached_elements(info) * info.element.length;
}

RemoteProcedure* MSG_take_transact_messages(RemotePort* port, const uint8_t* blr, uint32_t blr_length) {
    if (port->transact_formats == nullptr) {
        port->transact_formats = new RemoteProcedure();
    }
    RemoteProcedure* procedure = port->transact_formats;
    // The record is made once per port and reused, so formats and messages taken from an earlier
    // call end here.
    procedure->clear();
    RemoteMessage* messages = nullptr;
    if (blr == nullptr || PARSE_messages(blr, blr_length, &messages) != MessageParse::parsed) {
        // A missing or unparsable BLR gives an emptied record, not null; callers test its messages
        // instead.
        return procedure;
    }
    while (messages != nullptr) {
        RemoteMessage* message = messages;
        messages = message->next;
        // Cut from the list before it is placed or released, so that touches this message alone
        // and the walk can go on.
        message->next = nullptr;
        RemoteMessage** place = message->number == 0   ? &procedure->input_message
                                : message->number == 1 ? &procedure->output_message
                                                       : nullptr;
        if (place == nullptr || *place != nullptr) {
            // Other numbers, and a number declared twice (the list runs from
            // the last declaration back, so the last one is kept).
            REMOTE_release_messages(message);
            continue;
        }
        MessageFormat*& format = message->number == 0 ? procedure->input_format : procedure->output_format;
        // The format now belongs to the record and no longer to the message stored beside it.
        format = take_first_format(message);
        *place = message;
    }
    return procedure;
}

bool MSG_transact_blr(XdrStream* stream, const uint8_t* blr, uint32_t blr_length) {
    // Only a decode builds the formats; an encode uses those already on the port.
    if (stream->direction != XdrDirection::decode) {
        return true;
    }
    RemotePort* port = port_of(stream);
    if (port == nullptr) {
        return false;
    }
    const RemoteProcedure* procedure = MSG_take_transact_messages(port, blr, blr_length);
    for (RemoteMessage* message : {procedure->input_message, procedure->output_message}) {
        if (message != nullptr) {
            // Both messages get their address up front, so code that fills or reads them without a
            // transfer finds storage.
            message->address = message->buffer.data();
        }
    }
    return true;
}

bool xdr_trrq_message(XdrStream* stream, int which) {
    if (stream->direction == XdrDirection::free) {
        return true;
    }
    RemotePort* port = port_of(stream);
    RemoteProcedure* procedure = port != nullptr ? port->transact_formats : nullptr;
    // Null until MSG_take_transact_messages has run for this port, so a message without its BLR
    // step fails.
    if (procedure == nullptr) {
        return false;
    }
    // 1 selects the output message, any other value the input. If the BLR declared no such
    // message, xdr_request refuses the null.
    if (which == 1) {
        return xdr_request(stream, procedure->output_message, procedure->output_format);
    }
    return xdr_request(stream, procedure->input_message, procedure->input_format);
}

}  // namespace Kolvane
