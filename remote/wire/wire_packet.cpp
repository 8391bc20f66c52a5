// wire_packet: comparison of two packets by what their form carries on the
// wire, for round trips of the codec.
#include "remote/wire/wire_packet.h"

#include <cstring>

namespace Kolvane {

namespace {

// Decides whether two packets agree in the fields that their operation puts on the wire. The entry
// point checks the operations, looks up the form and hands both packets to a switch that compares
// just the record of that form, directly or through a helper. Strings, quads and slice elements
// are compared by content through the overloads of one function. Fields the form does not send are
// skipped, so leftovers in a reused packet do not count.
bool same(const CountedString& left, const CountedString& right) { return CSTR_equal(left, right); }

bool same(const QEL_QUAD& left, const QEL_QUAD& right) {
    return left.quad_high == right.quad_high && left.quad_low == right.quad_low;
}

// Zero length is settled before memcmp, so two empty slices are equal whatever their addresses,
// null included. Otherwise both addresses must point at `length` readable bytes.
bool same(const SliceData& left, const SliceData& right) {
    return left.length == right.length &&
           (left.length == 0 || std::memcmp(left.address, right.address, left.length) == 0);
}

bool same_offer(const ProtocolOffer& left, const ProtocolOffer& right) {
    return left.version == right.version && left.architecture == right.architecture &&
           left.minimum_type == right.minimum_type && left.maximum_type == right.maximum_type &&
           left.weight == right.weight;
}

bool same_connect(const ConnectRequest& left, const ConnectRequest& right) {
    // The range test on left.count covers both sides, because the counts were already found equal.
    // It must pass before the loop: offers has 10 entries, so a count of 11 would index past the
    // array. Two requests with the same out-of-range count are therefore unequal.
    if (left.operation != right.operation || left.version != right.version || left.architecture != right.architecture ||
        !same(left.file, right.file) || left.count != right.count || !same(left.user_id, right.user_id) ||
        left.count < 0 || left.count > kWireMaxOffers) {
        return false;
    }
    for (int index = 0; index < left.count; ++index) {
        if (!same_offer(left.offers[index], right.offers[index])) {
            return false;
        }
    }
    return true;
}

// For the text kinds the status word holds a pointer. Null reads as the empty text, which keeps
// strcmp defined and makes null and "" compare equal.
const char* text_of(QEL_STATUS word) {
    const char* text = reinterpret_cast<const char*>(word);
    return text != nullptr ? text : "";
}

// Walks both vectors in {kind, value} pairs up to the first mismatch. For {STATUS_ARG_CODE, 7,
// STATUS_ARG_END} the pair at index 0 is compared and the walk returns true at index 2; words
// after the terminator are not looked at.
bool same_status(const QEL_STATUS* left, const QEL_STATUS* right) {
    for (int index = 0; index < kWireStatusWords; index += 2) {
        if (left[index] != right[index]) {
            return false;
        }
        // The kinds are equal by now, so left's kind decides for both how the value is read.
        // Taking a number for a text would dereference it as a pointer.
        const QEL_STATUS kind = left[index];
        if (kind == STATUS_ARG_END) {
            return true;
        }
        if (index + 1 >= kWireStatusWords) {
            return false;
        }
        // Equal texts may lie at different addresses, so the characters are compared, not the
        // words. Other values travel as one 32-bit unit, hence the cast that ignores higher bits.
        if (kind == STATUS_ARG_STRING || kind == STATUS_ARG_TEXT) {
            if (std::strcmp(text_of(left[index + 1]), text_of(right[index + 1])) != 0) {
                return false;
            }
        } else if (static_cast<int32_t>(left[index + 1]) != static_cast<int32_t>(right[index + 1])) {
            return false;
        }
    }
    // No terminator within kWireStatusWords: even identical vectors count as unequal.
    return false;
}

// The `texts` slots are left out, since they only hold storage that the status words point into.
bool same_response(const Response& left, const Response& right) {
    return left.object == right.object && same(left.blob_id, right.blob_id) && same(left.data, right.data) &&
           same_status(left.status, right.status);
}

// One record serves three forms. receive_items counts for service_info alone, and buffer_length
// for every form here but service_start; elsewhere they may hold stale values.
bool same_info(const InfoRequest& left, const InfoRequest& right, WireForm form) {
    return left.object == right.object && left.incarnation == right.incarnation && same(left.items, right.items) &&
           (form != WireForm::service_info || same(left.receive_items, right.receive_items)) &&
           (form == WireForm::service_start || left.buffer_length == right.buffer_length);
}

bool same_statement(const SqlStatementRequest& left, const SqlStatementRequest& right) {
    return left.transaction == right.transaction && left.statement == right.statement &&
           left.dialect == right.dialect && same(left.text, right.text) && same(left.items, right.items) &&
           left.buffer_length == right.buffer_length;
}

// `output` is true for sql_data2. When it is false, differing output descriptions or numbers still
// give equal packets.
bool same_sql_data(const SqlDataRequest& left, const SqlDataRequest& right, bool output) {
    return left.statement == right.statement && left.transaction == right.transaction &&
           same(left.in_blr, right.in_blr) && left.in_message_number == right.in_message_number &&
           left.messages == right.messages &&
           (!output || (same(left.out_blr, right.out_blr) && left.out_message_number == right.out_message_number));
}

bool same_immediate2(const SqlImmediate2Request& left, const SqlImmediate2Request& right) {
    return same(left.in_blr, right.in_blr) && left.in_message_number == right.in_message_number &&
           left.messages == right.messages && same(left.out_blr, right.out_blr) &&
           left.out_message_number == right.out_message_number && same_statement(left.statement, right.statement);
}

bool same_fetch(const FetchRequest& left, const FetchRequest& right) {
    return left.statement == right.statement && same(left.blr, right.blr) &&
           left.message_number == right.message_number && left.messages == right.messages;
}

bool same_slice(const SliceRequest& left, const SliceRequest& right) {
    return left.transaction == right.transaction && same(left.id, right.id) && left.length == right.length &&
           same(left.sdl, right.sdl) && same(left.parameters, right.parameters) && same(left.slice, right.slice);
}

bool same_transact(const TransactRequest& left, const TransactRequest& right) {
    return left.database == right.database && left.transaction == right.transaction && same(left.blr, right.blr) &&
           same(left.blr_again, right.blr_again) && left.messages == right.messages;
}

bool same_form(const WirePacket& left, const WirePacket& right, WireForm form) {
    switch (form) {
    // A code without a form equals nothing, not even itself.
    case WireForm::none:
        return false;
    case WireForm::operation_only:
        return true;
    case WireForm::connect:
        return same_connect(left.connect, right.connect);
    case WireForm::accept:
        return left.accept.version == right.accept.version && left.accept.architecture == right.accept.architecture &&
               left.accept.type == right.accept.type;
    case WireForm::response:
        return same_response(left.response, right.response);
    case WireForm::attach:
        return left.attach.database == right.attach.database && same(left.attach.file, right.attach.file) &&
               same(left.attach.dpb, right.attach.dpb);
    case WireForm::object:
        return left.object.object == right.object.object;
    case WireForm::compile:
        return left.compile.database == right.compile.database && same(left.compile.blr, right.compile.blr);
    case WireForm::data:
    case WireForm::data_message:
        // DataRequest is five int16_t fields, 10 bytes without padding, so comparing bytes equals
        // comparing fields. A wider field could add padding, whose bytes may differ between equal
        // records.
        return std::memcmp(&left.data, &right.data, sizeof left.data) == 0;
    case WireForm::transaction:
        return left.transaction.database == right.transaction.database &&
               same(left.transaction.tpb, right.transaction.tpb);
    case WireForm::blob:
    case WireForm::blob2:
        // Only blob2 sends bpb, so for blob a leftover parameter block is ignored.
        return (form == WireForm::blob || same(left.blob.bpb, right.blob.bpb)) &&
               left.blob.transaction == right.blob.transaction && same(left.blob.id, right.blob.id);
    case WireForm::segment:
        return left.segment.blob == right.segment.blob && left.segment.length == right.segment.length &&
               same(left.segment.segment, right.segment.segment);
    case WireForm::info:
    case WireForm::service_info:
    case WireForm::service_start:
        return same_info(left.info, right.info, form);
    case WireForm::event:
        return left.event.database == right.event.database && same(left.event.items, right.event.items) &&
               left.event.routine == right.event.routine && left.event.argument == right.event.argument &&
               left.event.event_id == right.event.event_id;
    case WireForm::event_cancel:
        // The record is shared with WireForm::event, but a cancel sends neither items, routine nor
        // argument.
        return left.event.database == right.event.database && left.event.event_id == right.event.event_id;
    case WireForm::prepare2:
        return left.prepare2.transaction == right.prepare2.transaction &&
               same(left.prepare2.description, right.prepare2.description);
    case WireForm::aux:
        return left.aux.type == right.aux.type && left.aux.object == right.aux.object &&
               left.aux.partner == right.aux.partner;
    case WireForm::ddl:
        return left.ddl.database == right.ddl.database && left.ddl.transaction == right.ddl.transaction &&
               same(left.ddl.dyn, right.ddl.dyn);
    case WireForm::slice:
        return same_slice(left.slice, right.slice);
    case WireForm::slice_response:
        // `sdl` and `parameters` are the caller's pointers to the layout, not wire data, so they
        // take no part.
        return left.slice_response.length == right.slice_response.length &&
               same(left.slice_response.slice, right.slice_response.slice);
    case WireForm::seek:
        return left.seek.blob == right.seek.blob && left.seek.mode == right.seek.mode &&
               left.seek.offset == right.seek.offset;
    case WireForm::sql_data:
    case WireForm::sql_data2:
        return same_sql_data(left.sql_data, right.sql_data, form == WireForm::sql_data2);
    case WireForm::sql_statement:
        return same_statement(left.sql_statement, right.sql_statement);
    case WireForm::sql_immediate2:
        return same_immediate2(left.sql_immediate2, right.sql_immediate2);
    case WireForm::fetch:
        return same_fetch(left.fetch, right.fetch);
    case WireForm::insert:
        return same_fetch(left.insert, right.insert);
    case WireForm::fetch_response:
        return left.fetch_response.status == right.fetch_response.status &&
               left.fetch_response.messages == right.fetch_response.messages;
    case WireForm::free_statement:
        return left.free_statement.statement == right.free_statement.statement &&
               left.free_statement.option == right.free_statement.option;
    case WireForm::set_cursor:
        return left.set_cursor.statement == right.set_cursor.statement &&
               same(left.set_cursor.name, right.set_cursor.name) && left.set_cursor.type == right.set_cursor.type;
    case WireForm::sql_response:
        return left.sql_response.messages == right.sql_response.messages;
    case WireForm::transact:
        return same_transact(left.transact, right.transact);
    case WireForm::transact_response:
        return left.transact_response.messages == right.transact_response.messages;
    }
    // Each enumerator returns above, so a form added without a case ends up here and its packets
    // never compare equal.
    return false;
}

}  // namespace

bool WIRE_packets_equal(const WirePacket& left, const WirePacket& right) {
    // Testing the operations first lets left's form stand for both. WIRE_form gives none for codes
    // such as -1 or 87, so two packets sharing such a code are unequal.
    return left.operation == right.operation && same_form(left, right, WIRE_form(left.operation));
}

}  // namespace Kolvane
