// packet_codec: every packet form through the XDR primitives.  Each form is
// one routine that names its fields in wire order; a failing field stops the
// form, and the codec answers failure for the whole packet.
#include "remote/wire/packet_codec.h"

#include <cstring>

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

bool decode_status(XdrStream* stream, QEL_STATUS* vector, char** texts) {
    int slot = 0;
    for (int index = 0;; index += 2) {
        int32_t kind = 0;
        if (!xdr_long(stream, &kind)) {
            return false;
        }
        if (kind == STATUS_ARG_END) {
            vector[index] = STATUS_ARG_END;
            return true;
        }
        // The cluster's two words and the terminator after them must fit;
        // a counted string would make a length word read as an address.
        if (index + 2 >= kWireStatusWords || kind == STATUS_ARG_COUNTED) {
            return false;
        }
        vector[index] = kind;
        vector[index + 1] = 0;
        if (kind == STATUS_ARG_STRING || kind == STATUS_ARG_TEXT) {
            if (slot >= kWireStatusTexts) {
                return false;
            }
            delete[] texts[slot];
            texts[slot] = nullptr;
            if (!xdr_wrapstring(stream, &texts[slot])) {
                return false;
            }
            vector[index + 1] = reinterpret_cast<QEL_STATUS>(texts[slot]);
            ++slot;
        } else {
            int32_t value = 0;
            if (!xdr_long(stream, &value)) {
                return false;
            }
            vector[index + 1] = value;
        }
    }
}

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
    if (stream->direction == XdrDirection::free) {
        return xdr_cstring(stream, &connect->user_id);
    }
    if (!xdr_short(stream, &connect->count)) {
        return false;
    }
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

// A run of segments, each a 16-bit little-endian length and its bytes,
// must end exactly at the run's end.
bool segment_run_fits(const CountedString& run) {
    uint32_t offset = 0;
    while (offset < run.length) {
        if (run.length - offset < 2) {
            return false;
        }
        const uint32_t length = uint32_t{run.address[offset]} | uint32_t{run.address[offset + 1]} << 8;
        offset += 2;
        if (length > run.length - offset) {
            return false;
        }
        offset += length;
    }
    return true;
}

bool xdr_segment(XdrStream* stream, SegmentRequest* segment, bool run) {
    if (!xdr_short(stream, &segment->blob) || !xdr_short(stream, &segment->length) ||
        !xdr_cstring(stream, &segment->segment)) {
        return false;
    }
    return !run || !decoding(stream) || segment_run_fits(segment->segment);
}

bool xdr_info(XdrStream* stream, InfoRequest* info, WireForm form) {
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

// The forms that carry data messages or the descriptions of their formats.
bool xdr_message_form(XdrStream*, WirePacket*, WireForm) { return false; }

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
    default:
        return xdr_message_form(stream, packet, form);
    }
}

}  // namespace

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
    if (!xdr_enum(stream, &packet->operation)) {
        return false;
    }
    return xdr_form(stream, packet, WIRE_form(packet->operation));
}

void WIRE_free_packet(WirePacket* packet) {
    XdrStream stream;
    xdrmem_create(&stream, nullptr, 0, XdrDirection::free);
    for (int32_t operation = 1; operation <= kWireOperationMax; ++operation) {
        const WireForm form = WIRE_form(operation);
        if (form != WireForm::none) {
            packet->operation = operation;
            xdr_form(&stream, packet, form);
        }
    }
    packet->operation = WIRE_NONE;
}

}  // namespace Kolvane
