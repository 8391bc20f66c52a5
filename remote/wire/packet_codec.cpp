// packet_codec: every packet form through the XDR primitives.  Each form is
// one routine that names its fields in wire order; a failing field stops the
// form, and the codec answers failure for the whole packet.
#include "remote/wire/packet_codec.h"

#include <cstring>
#include <vector>

#include "remote/wire/data_messages.h"
#include "remote/wire/remote_objects.h"

namespace Kolvane {

namespace {

bool decoding(const XdrStream* stream) { return stream->direction == XdrDirection::decode; }

// ---- status vectors ----

bool encode_status(XdrStream* stream, const QEL_STATUS* vector) {
    int index = 0;
    while (index < kWireStatusWords) {
        int32_t kind = static_cast<int32_t>(vector[index]);
        if (!xdr_long(stream, &kind)) {
            return false;
        }
        if (kind == STATUS_ARG_END) {
            return true;
        }
        if (kind == STATUS_ARG_COUNTED || index + 1 >= kWireStatusWords) {
            return false;
        }
        if (kind == STATUS_ARG_STRING || kind == STATUS_ARG_TEXT) {
            // A null text travels as an empty one.
            char* text = reinterpret_cast<char*>(vector[index + 1]);
            if (!xdr_wrapstring(stream, &text)) {
                return false;
            }
        } else {
            int32_t value = static_cast<int32_t>(vector[index + 1]);
            if (!xdr_long(stream, &value)) {
                return false;
            }
        }
        index += 2;
    }
    return false;
}

// `index` moves two words for each cluster, while `slot` moves only for a cluster that carries
// text, so the texts fill the slots from 0 without gaps. `texts` owns the strings; the vector
// merely points at them.
bool decode_status(XdrStream* stream, QEL_STATUS* vector, char** texts) {
    int slot = 0;
    for (int index = 0;; index += 2) {
        // The vector stays terminated after every cluster, so a decode that
        // fails part way never leaves a walker a way past what was read.
        vector[index] = STATUS_ARG_END;
        int32_t kind = 0;
        if (!xdr_long(stream, &kind)) {
            return false;
        }
        if (kind == STATUS_ARG_END) {
            return true;
        }
        // The cluster's two words and the terminator after them must fit;
        // a counted string would make a length word read as an address.
        if (index + 2 >= kWireStatusWords || kind == STATUS_ARG_COUNTED) {
            // With 20 words, a cluster at index 16 fills words 16 and 17 and leaves 18 for the
            // terminator. One at index 18 would need a word 20, so nine clusters are the most a
            // decode takes.
            return false;
        }
        QEL_STATUS value = 0;
        if (kind == STATUS_ARG_STRING || kind == STATUS_ARG_TEXT) {
            if (slot >= kWireStatusTexts) {
                return false;
            }
            // The slot may still hold a text from an earlier decode into the same packet. The
            // pointer is cleared after the delete in case the read below fails: free_status would
            // otherwise delete the same address again.
            delete[] texts[slot];
            texts[slot] = nullptr;
            if (!xdr_wrapstring(stream, &texts[slot])) {
                return false;
            }
            value = reinterpret_cast<QEL_STATUS>(texts[slot]);
            ++slot;
        } else {
            int32_t number = 0;
            if (!xdr_long(stream, &number)) {
                return false;
            }
            value = number;
        }
        // The new terminator goes in first and the kind last, so word `index` keeps reading as the
        // end until the cluster behind it is whole.
        vector[index + 2] = STATUS_ARG_END;
        vector[index + 1] = value;
        vector[index] = kind;
    }
}

// Goes through every slot, not only those the last decode filled: a short vector decoded after a
// long one leaves texts of the long one in the higher slots.
void free_status(QEL_STATUS* vector, char** texts) {
    for (int slot = 0; slot < kWireStatusTexts; ++slot) {
        delete[] texts[slot];
        texts[slot] = nullptr;
    }
    std::memset(vector, 0, sizeof(QEL_STATUS) * kWireStatusWords);
}

// ---- the forms ----

bool xdr_offer(XdrStream* stream, ProtocolOffer* offer) {
    return xdr_short(stream, &offer->version) && xdr_enum(stream, &offer->architecture) &&
           xdr_u_short(stream, &offer->minimum_type) && xdr_u_short(stream, &offer->maximum_type) &&
           xdr_short(stream, &offer->weight);
}

bool xdr_connect(XdrStream* stream, ConnectRequest* connect) {
    if (!xdr_enum(stream, &connect->operation) || !xdr_short(stream, &connect->version) ||
        !xdr_enum(stream, &connect->architecture) || !xdr_cstring(stream, &connect->file)) {
        return false;
    }
    // Only the two strings own storage here. A packet refused for its count keeps that count, and
    // the range test below would turn a free away before it reached user_id.
    if (stream->direction == XdrDirection::free) {
        return xdr_cstring(stream, &connect->user_id);
    }
    if (!xdr_short(stream, &connect->count)) {
        return false;
    }
    // The count bounds the loop over the fixed `offers` array, so it is tested before an offer is
    // touched. With the limit of 10, counts of 11 and -1 are refused, and 0 passes as a request
    // without offers.
    if (connect->count < 0 || connect->count > kWireMaxOffers) {
        return false;
    }
    if (!xdr_cstring(stream, &connect->user_id)) {
        return false;
    }
    for (int16_t index = 0; index < connect->count; ++index) {
        if (!xdr_offer(stream, &connect->offers[index])) {
            return false;
        }
    }
    return true;
}

bool xdr_accept(XdrStream* stream, AcceptReply* accept) {
    return xdr_short(stream, &accept->version) && xdr_enum(stream, &accept->architecture) &&
           xdr_u_short(stream, &accept->type);
}

bool xdr_response(XdrStream* stream, Response* response) {
    return xdr_short(stream, &response->object) && xdr_quad(stream, &response->blob_id) &&
           xdr_cstring(stream, &response->data) && xdr_status_vector(stream, response->status, response->texts);
}

bool xdr_attach(XdrStream* stream, AttachRequest* attach) {
    return xdr_short(stream, &attach->database) && xdr_cstring(stream, &attach->file) &&
           xdr_cstring(stream, &attach->dpb);
}

bool xdr_compile(XdrStream* stream, CompileRequest* compile) {
    return xdr_short(stream, &compile->database) && xdr_cstring(stream, &compile->blr);
}

bool xdr_data(XdrStream* stream, DataRequest* data) {
    return xdr_short(stream, &data->request) && xdr_short(stream, &data->incarnation) &&
           xdr_short(stream, &data->transaction) && xdr_short(stream, &data->message_number) &&
           xdr_short(stream, &data->messages);
}

bool xdr_transaction(XdrStream* stream, TransactionRequest* transaction) {
    return xdr_short(stream, &transaction->database) && xdr_cstring(stream, &transaction->tpb);
}

bool xdr_blob(XdrStream* stream, BlobRequest* blob, bool with_bpb) {
    return (!with_bpb || xdr_cstring(stream, &blob->bpb)) && xdr_short(stream, &blob->transaction) &&
           xdr_quad(stream, &blob->id);
}

bool xdr_segment(XdrStream* stream, SegmentRequest* segment, bool run) {
    if (!xdr_short(stream, &segment->blob) || !xdr_short(stream, &segment->length) ||
        !xdr_cstring(stream, &segment->segment)) {
        return false;
    }
    // Only a run that was just decoded is walked, and only once its bytes are all in. Whoever uses
    // it later can step from length to length without testing each one against the end. A plain
    // segment has no inner lengths to check.
    return !run || !decoding(stream) || WIRE_segment_run_fits(segment->segment);
}

bool xdr_info(XdrStream* stream, InfoRequest* info, WireForm form) {
    // Three forms share this record and its first three fields. service_start ends there,
    // service_info adds receive_items, and both info and service_info close with buffer_length. A
    // free therefore reaches receive_items under service_info alone.
    if (!xdr_short(stream, &info->object) || !xdr_short(stream, &info->incarnation) ||
        !xdr_cstring(stream, &info->items)) {
        return false;
    }
    if (form == WireForm::service_start) {
        return true;
    }
    if (form == WireForm::service_info && !xdr_cstring(stream, &info->receive_items)) {
        return false;
    }
    return xdr_short(stream, &info->buffer_length);
}

bool xdr_event(XdrStream* stream, EventRequest* event) {
    return xdr_short(stream, &event->database) && xdr_cstring(stream, &event->items) &&
           xdr_long(stream, &event->routine) && xdr_long(stream, &event->argument) &&
           xdr_long(stream, &event->event_id);
}

bool xdr_event_cancel(XdrStream* stream, EventRequest* event) {
    return xdr_short(stream, &event->database) && xdr_long(stream, &event->event_id);
}

bool xdr_prepare2(XdrStream* stream, Prepare2Request* prepare) {
    return xdr_short(stream, &prepare->transaction) && xdr_cstring(stream, &prepare->description);
}

bool xdr_aux(XdrStream* stream, AuxRequest* aux) {
    return xdr_short(stream, &aux->type) && xdr_short(stream, &aux->object) && xdr_long(stream, &aux->partner);
}

bool xdr_ddl(XdrStream* stream, DdlRequest* ddl) {
    return xdr_short(stream, &ddl->database) && xdr_short(stream, &ddl->transaction) && xdr_cstring(stream, &ddl->dyn);
}

bool xdr_seek(XdrStream* stream, SeekRequest* seek) {
    return xdr_short(stream, &seek->blob) && xdr_short(stream, &seek->mode) && xdr_long(stream, &seek->offset);
}

bool xdr_sql_statement(XdrStream* stream, SqlStatementRequest* statement) {
    return xdr_short(stream, &statement->transaction) && xdr_short(stream, &statement->statement) &&
           xdr_short(stream, &statement->dialect) && xdr_cstring(stream, &statement->text) &&
           xdr_cstring(stream, &statement->items) && xdr_short(stream, &statement->buffer_length);
}

bool xdr_free_statement(XdrStream* stream, FreeStatementRequest* free_statement) {
    return xdr_short(stream, &free_statement->statement) && xdr_short(stream, &free_statement->option);
}

bool xdr_set_cursor(XdrStream* stream, SetCursorRequest* cursor) {
    return xdr_short(stream, &cursor->statement) && xdr_cstring(stream, &cursor->name) &&
           xdr_short(stream, &cursor->type);
}

// ---- forms with data messages ----
//
// The messages and their formats live in the objects of the stream's port
// (data_messages.h); these routines read or write the fields around them
// and hand the BLR strings on once their bytes are through.

// Statement id of the port statement.
constexpr int32_t kPortStatement = -1;
// The fetch response carries its row by its count above this version, by
// its status at or below it.
constexpr uint16_t kLastVersionRowByStatus = 7;

// Object ids travel as shorts but run to 64,990: a statement id is never
// negative, so no id a peer sends can name the port statement.
int32_t statement_id(int16_t id) { return static_cast<uint16_t>(id); }

const RemotePort* port_of(const XdrStream* stream) { return static_cast<const RemotePort*>(stream->owner); }

// A BLR describing a statement's message: its bytes, then what they do to
// the statement's formats.
bool xdr_sql_blr(XdrStream* stream, int32_t statement, CountedString* blr, SqlBlrDirection direction, SqlBlrKind kind) {
    // MSG_sql_blr gets the address and length only after xdr_cstring has dealt with them, and is
    // held back if the bytes failed. A message needs its format, which is why callers put this
    // step ahead of xdr_sql_message.
    return xdr_cstring(stream, blr) && MSG_sql_blr(stream, statement, blr->address, blr->length, direction, kind);
}

bool xdr_data_message(XdrStream* stream, DataRequest* data) {
    // The ids that select the message come from the fields just decoded, so xdr_data has to finish
    // first. They travel as signed shorts: 40,000 arrives as -25,536, and the cast to uint16_t
    // makes it 40,000 again.
    return xdr_data(stream, data) &&
           xdr_message(stream, static_cast<uint16_t>(data->request), static_cast<uint16_t>(data->message_number),
                       static_cast<uint16_t>(data->incarnation));
}

// Rows read ahead for an earlier execution of the statement are dropped
// before its BLR is read.
void reset_named_statement(XdrStream* stream, int16_t id) {
    RemotePort* port = static_cast<RemotePort*>(stream->owner);
    if (!decoding(stream) || port == nullptr) {
        return;
    }
    // An id that names no statement is passed over here without an error, and the decode carries
    // on to the BLR.
    if (RemoteStatement* statement = REMOTE_find<RemoteStatement>(port, static_cast<uint16_t>(id))) {
        REMOTE_reset_statement(statement);
    }
}

bool xdr_sql_data(XdrStream* stream, SqlDataRequest* data, bool output) {
    if (!xdr_short(stream, &data->statement) || !xdr_short(stream, &data->transaction)) {
        return false;
    }
    reset_named_statement(stream, data->statement);
    if (!xdr_sql_blr(stream, statement_id(data->statement), &data->in_blr, SqlBlrDirection::input,
                     SqlBlrKind::prepared) ||
        !xdr_short(stream, &data->in_message_number) || !xdr_short(stream, &data->messages)) {
        return false;
    }
    if (data->messages != 0 && !xdr_sql_message(stream, statement_id(data->statement))) {
        return false;
    }
    // Only sql_data2 goes on to describe an output row. That BLR goes to the port statement, not
    // to the one named in the packet, and xdr_sql_response codes its row through the port
    // statement as well.
    return !output ||
           (xdr_sql_blr(stream, kPortStatement, &data->out_blr, SqlBlrDirection::output, SqlBlrKind::prepared) &&
            xdr_short(stream, &data->out_message_number));
}

bool xdr_sql_immediate2(XdrStream* stream, SqlImmediate2Request* immediate) {
    // This form names no statement for its messages, so the input BLR, the parameter row and the
    // output BLR all go through the port statement. The row sits between the two BLRs on the wire
    // because it needs only the first.
    if (!xdr_sql_blr(stream, kPortStatement, &immediate->in_blr, SqlBlrDirection::input, SqlBlrKind::immediate) ||
        !xdr_short(stream, &immediate->in_message_number) || !xdr_short(stream, &immediate->messages)) {
        return false;
    }
    if (immediate->messages != 0 && !xdr_sql_message(stream, kPortStatement)) {
        return false;
    }
    return xdr_sql_blr(stream, kPortStatement, &immediate->out_blr, SqlBlrDirection::output, SqlBlrKind::immediate) &&
           xdr_short(stream, &immediate->out_message_number) && xdr_sql_statement(stream, &immediate->statement);
}

// WIRE_FETCH describes the output, WIRE_INSERT the input and sends it.
bool xdr_fetch(XdrStream* stream, FetchRequest* fetch, bool insert) {
    const SqlBlrDirection direction = insert ? SqlBlrDirection::input : SqlBlrDirection::output;
    if (!xdr_short(stream, &fetch->statement) ||
        !xdr_sql_blr(stream, statement_id(fetch->statement), &fetch->blr, direction, SqlBlrKind::prepared) ||
        !xdr_short(stream, &fetch->message_number) || !xdr_short(stream, &fetch->messages)) {
        return false;
    }
    return !insert || fetch->messages == 0 || xdr_sql_message(stream, statement_id(fetch->statement));
}

bool xdr_fetch_response(XdrStream* stream, FetchResponse* response) {
    // `response->statement` is not among the fields on the wire. It has to be set before a decode,
    // because it selects the statement whose format the row is read with.
    if (!xdr_long(stream, &response->status) || !xdr_short(stream, &response->messages)) {
        return false;
    }
    if (stream->direction == XdrDirection::free) {
        return true;
    }
    const RemotePort* port = port_of(stream);
    const uint16_t version = port != nullptr ? port->protocol_version : 0;
    // With status 0 and 0 messages, version 8 brings no row while version 7 does. A stream without
    // a port counts as version 0 and so follows the status rule.
    const bool row = version > kLastVersionRowByStatus ? response->messages != 0 : response->status == 0;
    return !row || xdr_sql_message(stream, statement_id(response->statement));
}

bool xdr_sql_response(XdrStream* stream, MessageResponse* response) {
    return xdr_short(stream, &response->messages) &&
           (response->messages == 0 || xdr_sql_message(stream, kPortStatement));
}

// The BLR travels twice; the formats come from the first copy, and a
// decode refuses a packet whose copies differ.
bool xdr_transact(XdrStream* stream, TransactRequest* transact) {
    if (!xdr_short(stream, &transact->database) || !xdr_short(stream, &transact->transaction) ||
        !xdr_cstring(stream, &transact->blr) ||
        !MSG_transact_blr(stream, transact->blr.address, transact->blr.length) ||
        !xdr_cstring(stream, &transact->blr_again)) {
        return false;
    }
    if (decoding(stream) && !CSTR_equal(transact->blr, transact->blr_again)) {
        return false;
    }
    return xdr_short(stream, &transact->messages) && (transact->messages == 0 || xdr_trrq_message(stream, 0));
}

bool xdr_transact_response(XdrStream* stream, MessageResponse* response) {
    return xdr_short(stream, &response->messages) && (response->messages == 0 || xdr_trrq_message(stream, 1));
}

// The parameters fill the SDL's variables: whole longs only.
bool xdr_slice_of(XdrStream* stream, SliceData* slice, const CountedString* sdl, const CountedString* parameters) {
    // Free comes before the null test because releasing the data needs no SDL. Resetting the whole
    // record afterwards lets a later free of the same packet find it empty.
    if (stream->direction == XdrDirection::free) {
        MSG_release_slice(slice);
        *slice = SliceData{};
        return true;
    }
    if (sdl == nullptr) {
        return false;
    }
    const int32_t* values = nullptr;
    uint32_t count = 0;
    std::vector<int32_t> aligned;
    // The bytes are copied because their address need not be aligned for int32_t. The division
    // drops a partial tail: 10 bytes give 2 longs, and fewer than 4 give none and leave `values`
    // null. `aligned` has to outlive the xdr_slice call, which is handed a pointer into it.
    if (parameters != nullptr && parameters->length >= 4) {
        aligned.resize(parameters->length / 4);
        std::memcpy(aligned.data(), parameters->address, aligned.size() * 4);
        values = aligned.data();
        count = static_cast<uint32_t>(aligned.size());
    }
    return xdr_slice(stream, slice, sdl->address, sdl->length, values, count);
}

// The length a get asks for is what the server's buffer for the answer
// will hold: never negative, never above the stream's allocation ceiling.
bool slice_length_fits(const XdrStream* stream, int32_t length) {
    // The sign is tested first: a length of -1 cast to uint32_t would be 4,294,967,295, so the
    // cast is left to lengths it does not change.
    return !decoding(stream) || (length >= 0 && static_cast<uint32_t>(length) <= XDR_allocation_limit(stream));
}

bool xdr_slice_request(XdrStream* stream, SliceRequest* slice) {
    // The length is judged before the SDL and the parameters are read, so an unfit one is refused
    // before those strings are allocated. The slice goes last because its layout needs both. A
    // free has released both by then, and xdr_slice_of does not look at them in that direction.
    return xdr_short(stream, &slice->transaction) && xdr_quad(stream, &slice->id) && xdr_long(stream, &slice->length) &&
           slice_length_fits(stream, slice->length) && xdr_cstring(stream, &slice->sdl) &&
           xdr_longs(stream, &slice->parameters) &&
           xdr_slice_of(stream, &slice->slice, &slice->sdl, &slice->parameters);
}

bool xdr_slice_response(XdrStream* stream, SliceResponse* response) {
    // The SDL and the parameters are not sent back with the answer. `sdl` and `parameters` have to
    // be set before a decode, and a null `sdl` fails it.
    return xdr_long(stream, &response->length) &&
           xdr_slice_of(stream, &response->slice, response->sdl, response->parameters);
}

// The forms that carry data messages or the descriptions of their formats.
bool xdr_message_form(XdrStream* stream, WirePacket* packet, WireForm form) {
    switch (form) {
    case WireForm::data_message:
        return xdr_data_message(stream, &packet->data);
    case WireForm::slice:
        return xdr_slice_request(stream, &packet->slice);
    case WireForm::slice_response:
        return xdr_slice_response(stream, &packet->slice_response);
    case WireForm::sql_data:
    case WireForm::sql_data2:
        return xdr_sql_data(stream, &packet->sql_data, form == WireForm::sql_data2);
    case WireForm::sql_immediate2:
        return xdr_sql_immediate2(stream, &packet->sql_immediate2);
    case WireForm::fetch:
        return xdr_fetch(stream, &packet->fetch, false);
    case WireForm::insert:
        return xdr_fetch(stream, &packet->insert, true);
    case WireForm::fetch_response:
        return xdr_fetch_response(stream, &packet->fetch_response);
    case WireForm::sql_response:
        return xdr_sql_response(stream, &packet->sql_response);
    case WireForm::transact:
        return xdr_transact(stream, &packet->transact);
    case WireForm::transact_response:
        return xdr_transact_response(stream, &packet->transact_response);
    default:
        return false;
    }
}

// The fields of one form; `packet->operation` is already through.
bool xdr_form(XdrStream* stream, WirePacket* packet, WireForm form) {
    switch (form) {
    case WireForm::none:
        return false;
    case WireForm::operation_only:
        return true;
    case WireForm::connect:
        return xdr_connect(stream, &packet->connect);
    case WireForm::accept:
        return xdr_accept(stream, &packet->accept);
    case WireForm::response:
        return xdr_response(stream, &packet->response);
    case WireForm::attach:
        return xdr_attach(stream, &packet->attach);
    case WireForm::object:
        return xdr_short(stream, &packet->object.object);
    case WireForm::compile:
        return xdr_compile(stream, &packet->compile);
    case WireForm::data:
        return xdr_data(stream, &packet->data);
    case WireForm::transaction:
        return xdr_transaction(stream, &packet->transaction);
    case WireForm::blob:
        return xdr_blob(stream, &packet->blob, false);
    case WireForm::blob2:
        return xdr_blob(stream, &packet->blob, true);
    case WireForm::segment:
        // The record alone does not tell a run from a plain segment, so the operation decides, and
        // it has to be set before this call.
        return xdr_segment(stream, &packet->segment, packet->operation == WIRE_BATCH_SEGMENTS);
    case WireForm::info:
    case WireForm::service_info:
    case WireForm::service_start:
        return xdr_info(stream, &packet->info, form);
    case WireForm::event:
        return xdr_event(stream, &packet->event);
    case WireForm::event_cancel:
        return xdr_event_cancel(stream, &packet->event);
    case WireForm::prepare2:
        return xdr_prepare2(stream, &packet->prepare2);
    case WireForm::aux:
        return xdr_aux(stream, &packet->aux);
    case WireForm::ddl:
        return xdr_ddl(stream, &packet->ddl);
    case WireForm::seek:
        return xdr_seek(stream, &packet->seek);
    case WireForm::sql_statement:
        return xdr_sql_statement(stream, &packet->sql_statement);
    case WireForm::free_statement:
        return xdr_free_statement(stream, &packet->free_statement);
    case WireForm::set_cursor:
        return xdr_set_cursor(stream, &packet->set_cursor);
    // A form with no case in either switch ends in the default of xdr_message_form and is refused,
    // so a new form needs a case in one of the two.
    default:
        return xdr_message_form(stream, packet, form);
    }
}

}  // namespace

bool WIRE_segment_run_fits(const CountedString& run) {
    // The bytes 2, 0, 65, 66 give length 2 at offset 0; the offset moves to 2 and then to 4, the
    // end of the run, so the run fits. An empty run fits too. A zero-length segment still advances
    // by its 2 length bytes, so the loop ends.
    uint32_t offset = 0;
    while (offset < run.length) {
        if (run.length - offset < 2) {
            return false;
        }
        const uint32_t length = uint32_t{run.address[offset]} | uint32_t{run.address[offset + 1]} << 8;
        offset += 2;
        // Comparing with the bytes left, instead of adding the length to the offset, cannot wrap,
        // because `offset` does not exceed run.length here.
        if (length > run.length - offset) {
            return false;
        }
        offset += length;
    }
    return true;
}

bool xdr_status_vector(XdrStream* stream, QEL_STATUS* vector, char** texts) {
    switch (stream->direction) {
    case XdrDirection::encode:
        return encode_status(stream, vector);
    case XdrDirection::decode:
        return decode_status(stream, vector, texts);
    case XdrDirection::free:
        free_status(vector, texts);
        return true;
    }
    return false;
}

bool xdr_protocol(XdrStream* stream, WirePacket* packet) {
    // The operation has to be through first, since on decode it picks the form to read. A free
    // through this routine releases only the form of the current operation; REMOTE_free_packet
    // covers the others.
    if (!xdr_enum(stream, &packet->operation)) {
        return false;
    }
    return xdr_form(stream, packet, WIRE_form(packet->operation));
}

void WIRE_free_packet(WirePacket* packet) { REMOTE_free_packet(nullptr, packet); }

void REMOTE_free_packet(RemotePort* port, WirePacket* packet) {
    XdrStream stream;
    xdrmem_create(&stream, nullptr, 0, XdrDirection::free);
    stream.owner = port;
    // A packet reused for several operations can hold strings in more than one record, so every
    // operation is tried, not just the last one. Operations that share a form free the same record
    // repeatedly, which works because each release clears what it freed.
    for (int32_t operation = 1; operation <= kWireOperationMax; ++operation) {
        const WireForm form = WIRE_form(operation);
        if (form != WireForm::none) {
            packet->operation = operation;
            // The result is ignored, since a form that answers false must not keep the later ones
            // from being released. The operation is set just above because the segment form reads
            // it.
            xdr_form(&stream, packet, form);
        }
    }
    packet->operation = WIRE_NONE;
}

}  // namespace Kolvane
