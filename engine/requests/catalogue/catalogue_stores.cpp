// catalogue_stores.cpp: the store and one-column change requests of the
// catalogue's creation, built from the system tables by id and run through
// the executor.
#include "engine/requests/catalogue/catalogue_stores.h"

#include <cstring>

#include "common/memory/scope_guard.h"
#include "engine/data/values/conversions.h"
#include "engine/data/values/data_types.h"
#include "engine/requests/blr/blr_nodes.h"
#include "engine/requests/compiler/compiler_pass2.h"
#include "engine/requests/compiler/request_build.h"
#include "engine/requests/executor/executor.h"
#include "engine/requests/metadata/metadata_cache.h"
#include "engine/requests/metadata/system_blr_writer.h"
#include "engine/requests/metadata/system_tables.h"
#include "engine/shared/base/engine_errors.h"

namespace Kolvane {

namespace {

constexpr int kBugcheckUnknownCatalogueName = 229;  // a request names what the tables lack


// Builds the BLR of a one-row store: message 0 is received, then each column is assigned from it.
// Every column takes two message fields, its value at 2 * i and its null flag at 2 * i + 1, so
// three columns make a message of six fields and the last column uses 4 and 5. place_of's callers
// in CatalogueStore rely on this same numbering.
std::vector<uint8_t> store_blr(const SystemRelation& relation, const std::vector<std::string_view>& columns) {
    SystemBlrWriter w;
    w.byte(blr_version4);
    w.byte(blr_begin);
    w.byte(blr_message);
    w.byte(0);
    w.word(static_cast<uint16_t>(2 * columns.size()));
    for (std::string_view column : columns) {
        // The value field takes the type of the column's own domain, so conversion to the stored
        // type happens when the caller fills the message.
        w.type_of(SYSMETA_field_domain(relation, SYSMETA_field_id(relation, column)), true);
        w.null_flag();
    }
    w.byte(blr_receive);
    w.byte(0);
    w.byte(blr_store);
    w.relation(relation.id, 0);
    w.byte(blr_begin);
    // Context 0 is the record being stored; columns of the relation left out of the list get no
    // assignment here.
    for (size_t i = 0; i < columns.size(); ++i) {
        w.byte(blr_assignment);
        w.parameter2(static_cast<uint16_t>(2 * i), static_cast<uint16_t>(2 * i + 1));
        w.field(0, SYSMETA_field_id(relation, columns[i]));
    }
    w.byte(blr_end);
    w.byte(blr_end);
    w.byte(blr_eoc);
    return w.bytes;
}

// receive 0 (key, text); for relation with key_field = key: modify, field := text.
std::vector<uint8_t> set_text_blr(const SystemRelation& relation, uint16_t key_field, uint16_t field) {
    SystemBlrWriter w;
    w.byte(blr_version4);
    w.byte(blr_begin);
    w.byte(blr_message);
    w.byte(0);
    w.word(2);
    w.type_of(SYSMETA_field_domain(relation, key_field), true);
    w.type_of(SYSMETA_field_domain(relation, field), true);
    w.byte(blr_receive);
    w.byte(0);
    // The loop visits every record whose key matches, so a key shared by several rows changes them
    // all and a key without a row changes nothing.
    w.byte(blr_for);
    w.byte(blr_rse);
    w.byte(1);
    w.relation(relation.id, 0);
    w.byte(blr_boolean);
    w.byte(blr_eql);
    w.field(0, key_field);
    w.byte(blr_parameter);
    w.byte(0);
    w.word(0);
    w.byte(blr_end);
    // Context 0 is the record as read and context 1 its new version; the assignment below
    // therefore targets context 1.
    w.byte(blr_modify);
    w.byte(0);
    w.byte(1);
    w.byte(blr_assignment);
    w.byte(blr_parameter);
    w.byte(0);
    w.word(1);
    w.field(1, field);
    w.byte(blr_end);
    w.byte(blr_eoc);
    return w.bytes;
}

// The format comes from the compiled request's own message node, so the pointer is good only while
// the request exists.
const RecordFormat* message_format(KEX_REQ* request, uint16_t number) {
    TreeNode* message = CMP_find_message(request->top_node, number);
    if (!message)
        ERRS_raise_bugcheck(kBugcheckUnknownCatalogueName);
    return static_cast<const RecordFormat*>(message->object(1));
}

// The address in a format's descriptor is an offset from the start of the message. Adding the
// buffer's base turns a copy of it into a real address and leaves the shared format unchanged; the
// result is valid until the buffer is reallocated.
ValueDescriptor place_of(const RecordFormat* format, std::vector<uint8_t>& buffer, uint16_t field) {
    if (field >= format->count)
        ERRS_raise_bugcheck(kBugcheckUnknownCatalogueName);
    ValueDescriptor d = format->fields[field];
    d.address = buffer.data() + reinterpret_cast<uintptr_t>(d.address);
    return d;
}

// Moves text into a message field; a text that does not fit fails with
// the conversion's truncation error.
void move_text(std::string_view text, const ValueDescriptor& target) {
    CONV_move_value(CONV_describe_text(DT_CHAR, static_cast<int16_t>(CONV_charset_of(target)),
                                       static_cast<uint16_t>(text.size()), const_cast<char*>(text.data())),
                    target);
}

// Runs one start and send with the context's current request kept.
void run_once(EngineContext* context, KEX_REQ* request, TransactionRecord* transaction, std::vector<uint8_t>& message) {
    // Starting and sending may change the context's current request; the guard puts the caller's
    // back on an error as well as on normal return.
    EngineRequestHead* saved = context->request;
    auto restore = make_scope_guard([&] { context->request = saved; });
    EXE_start(context, request, transaction);
    EXE_send(context, request, 0, static_cast<uint32_t>(message.size()), message.data());
}

}  // namespace

// The position of a name in columns is the column number that the setters take later. The relation
// must be found in the metadata cache before the BLR that names it is compiled.
CatalogueStore::CatalogueStore(EngineContext* context, TransactionRecord* transaction, std::string_view relation,
                               const std::vector<std::string_view>& columns)
    : context_(context), transaction_(transaction) {
    const SystemRelation& table = SYSMETA_relation(relation);
    relation_ = META_find_relation_by_id(context, table.id, false);
    if (!relation_)
        ERRS_raise_bugcheck(kBugcheckUnknownCatalogueName);
    const std::vector<uint8_t> blr = store_blr(table, columns);
    request_ = CMP_compile2(context, blr.data(), blr.size(), true);
    message_ = message_format(request_, 0);
    // The buffer gets its final size here, since descriptors from value_field point into it.
    buffer_.assign(message_->length, 0);
    reset();
}

// A request still active, for instance after a failed store, is unwound before it is freed, and
// the context's current request is kept across the unwinding.
CatalogueStore::~CatalogueStore() {
    if (request_ && (request_->flags & REQF_ACTIVE)) {
        EngineRequestHead* saved = context_->request;
        EXE_unwind(context_, request_);
        context_->request = saved;
    }
    CMP_free_request(context_, request_);
}

ValueDescriptor CatalogueStore::value_field(uint16_t column) {
    return place_of(message_, buffer_, static_cast<uint16_t>(2 * column));
}

// The flag goes through a conversion, so this code does not depend on the type the message gives
// its flag fields.
void CatalogueStore::set_null(uint16_t column, bool null) {
    int32_t flag = null ? 1 : 0;
    CONV_move_value(CONV_describe(DT_INTEGER, 4, &flag),
                    place_of(message_, buffer_, static_cast<uint16_t>(2 * column + 1)));
}

// Makes every column null until a setter fills it. With a message of six fields the loop runs for
// columns 0, 1 and 2, whose flags are fields 1, 3 and 5.
void CatalogueStore::reset() {
    std::memset(buffer_.data(), 0, buffer_.size());
    for (uint16_t column = 0; 2 * column + 1 < message_->count; ++column)
        set_null(column, true);
}

// The value is moved before the flag is cleared, so a text that fails to convert leaves a null
// column null.
void CatalogueStore::set_text(uint16_t column, std::string_view text) {
    move_text(text, value_field(column));
    set_null(column, false);
}

void CatalogueStore::set_number(uint16_t column, int32_t value) {
    CONV_move_value(CONV_describe(DT_INTEGER, 4, &value), value_field(column));
    set_null(column, false);
}

void CatalogueStore::set_blob(uint16_t column, const uint8_t* bytes, uint16_t length) {
    BlobId temporary;
    BlobHandle* blob = BLOB_create(context_, transaction_, &temporary);
    BLOB_put_segment(context_, blob, bytes, length);
    BLOB_close(context_, blob);
    // The store's assignment stores the temporary blob in the relation.
    const ValueDescriptor target = value_field(column);
    // The blob id is copied byte for byte into the message, with no conversion; the blob is
    // already closed by then.
    std::memcpy(target.address, &temporary, sizeof temporary);
    set_null(column, false);
}

// Keeps the caller's segment boundaries, one put for each element. An empty list still creates a
// blob, and the column is then not null.
void CatalogueStore::set_blob(uint16_t column, const std::vector<std::vector<uint8_t>>& segments) {
    BlobId temporary;
    BlobHandle* blob = BLOB_create(context_, transaction_, &temporary);
    for (const std::vector<uint8_t>& segment : segments)
        BLOB_put_segment(context_, blob, segment.data(), static_cast<uint16_t>(segment.size()));
    BLOB_close(context_, blob);
    const ValueDescriptor target = value_field(column);
    std::memcpy(target.address, &temporary, sizeof temporary);
    set_null(column, false);
}

// The reset keeps one row's values from leaking into the next, so a caller sets only the columns
// that are not null. If the run throws, the reset is skipped and the buffer keeps its values.
void CatalogueStore::store() {
    run_once(context_, request_, transaction_, buffer_);
    reset();
}

void catalogue_set_text(EngineContext* context, TransactionRecord* transaction, std::string_view relation,
                        std::string_view key_field, std::string_view key, std::string_view field,
                        std::string_view text) {
    const SystemRelation& table = SYSMETA_relation(relation);
    const std::vector<uint8_t> blr = set_text_blr(table, SYSMETA_field_id(table, key_field), SYSMETA_field_id(table, field));
    KEX_REQ* request = CMP_compile2(context, blr.data(), blr.size(), true);
    // Declared right after the compile so that an error in any later step, such as a text too long
    // for its field, still releases the request; an active one is unwound first.
    auto release = make_scope_guard([&] {
        if (request->flags & REQF_ACTIVE) {
            EngineRequestHead* saved = context->request;
            EXE_unwind(context, request);
            context->request = saved;
        }
        CMP_free_request(context, request);
    });
    const RecordFormat* format = message_format(request, 0);
    std::vector<uint8_t> message(format->length, 0);
    move_text(key, place_of(format, message, 0));
    move_text(text, place_of(format, message, 1));
    run_once(context, request, transaction, message);
}

}  // namespace Kolvane
