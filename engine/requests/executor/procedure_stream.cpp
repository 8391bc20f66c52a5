// procedure_stream.cpp: the stored procedure record source opened, fetched
// and closed.
#include "engine/requests/executor/procedure_stream.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>

#include "common/memory/scope_guard.h"
#include "engine/data/values/conversions.h"
#include "engine/requests/blr/blr_parser.h"
#include "engine/requests/compiler/procedure_seam.h"
#include "engine/requests/compiler/stream_formats.h"
#include "engine/requests/executor/evaluator.h"
#include "engine/requests/executor/executor.h"
#include "engine/shared/base/engine_errors.h"

namespace Kolvane {

// The run state of one procedure source, in the caller's request pool.
struct ProcedureRun {
    KEX_REQ* instance = nullptr;   // of the procedure's body, while open
    uint8_t* message = nullptr;    // the output message (its length + kMessageSlack)
    RecordFormat* format = nullptr;  // the stream's record format when the source has none
};

namespace {

constexpr int kInputAssignments = 0;
constexpr int kInputMessage = 1;
constexpr uint16_t kInputMessageNumber = 0;
constexpr uint16_t kOutputMessageNumber = 1;
constexpr uint32_t kMessageSlack = 8;
constexpr uint32_t kRecordSlack = 40;

// Posts the error with the given text and does not return, so callers go on to use the pointers
// they have just tested.
[[noreturn]] void refused(const char* what) {
    ERRS_post_error(qel_wish_list, {STATUS_ARG_CODE, qel_random, STATUS_ARG_STRING, STATUS_word(what)});
}

// Runs a call into the procedure's instance with the caller's request as
// the context's current one again afterwards.
class CallerRequest {
public:
    // Remembers the request current at construction. The destructor puts it back on normal exit
    // and on an exception alike, so an error raised inside the instance still leaves the caller's
    // request current.
    explicit CallerRequest(EngineContext* context) : context_(context), request_(context->request) {}
    ~CallerRequest() { context_->request = request_; }
    CallerRequest(const CallerRequest&) = delete;
    CallerRequest& operator=(const CallerRequest&) = delete;

private:
    EngineContext* context_;
    EngineRequestHead* request_;
};

// The run state hangs off the source's impure area, so each request has its own. With make false,
// a source that was never opened gives null; with make true the state is created once and reused
// by later opens.
ProcedureRun* run_of(KEX_REQ* request, const StreamBlock* source, bool make) {
    uint8_t* impure = request->impure_at(source->impure_offset);
    ProcedureRun* run = RSE_procedure_run(impure);
    if (!run && make) {
        void* memory = request->pool->allocate(sizeof(ProcedureRun), kStreamBlockType);
        run = new (memory) ProcedureRun();
        RSE_set_procedure_run(impure, run);
    }
    return run;
}

KEX_REQ* body_of(const BlrProcedure* procedure) {
    const ProcedureUseSeam* seam = CMP_procedure_seam();
    if (!procedure || !procedure->block || !seam)
        refused("stored procedure without its compiled body");
    // The seam hands out the address of the block's request pointer, so both that address and the
    // pointer stored there are tested before use.
    KEX_REQ** body = seam->fields(static_cast<ProcedureBlock*>(procedure->block)).request;
    if (!body || !*body)
        refused("stored procedure without its compiled body");
    return *body;
}

// The input assignments change the caller's operation word; it is kept.
void assign_inputs(EngineContext* context, KEX_REQ* request, TreeNode* list) {
    if (!list)
        return;
    const int32_t operation = request->run_time.operation;
    // A guard rather than a plain assignment, so the operation word is also put back when an
    // assignment raises an error.
    auto restore = make_scope_guard([&] { request->run_time.operation = operation; });
    for (int i = 0; i < list->count; ++i) {
        TreeNode* assignment = list->node(i);
        if (assignment)
            EVAL_assign(context, assignment->node(0), assignment->node(1));
    }
}

// One field per output parameter, typed as the message's value field.
RecordFormat* format_from_message(KEX_REQ* request, const BlrProcedure* procedure) {
    const RecordFormat* message = procedure->output_format;
    const uint16_t outputs = procedure->outputs;
    // The format and its field array share one allocation, with the array directly behind the
    // RecordFormat.
    void* memory = request->pool->allocate(sizeof(RecordFormat) + outputs * sizeof(ValueDescriptor), kStreamBlockType);
    auto* format = new (memory) RecordFormat();
    auto* fields = reinterpret_cast<ValueDescriptor*>(static_cast<uint8_t*>(memory) + sizeof(RecordFormat));
    for (uint16_t i = 0; i < outputs; ++i) {
        // In the message, output i has its value at field 2i and its null indicator at 2i + 1,
        // with the end flag last. Two outputs thus use fields 0 to 3, with the flag at 4, and only
        // fields 0 and 2 are copied here.
        new (&fields[i]) ValueDescriptor(message->fields[2 * i]);
        // The copied address is an offset within the message and means nothing in the record,
        // where take_outputs reads the address as an offset from the record's data.
        fields[i].address = nullptr;
        fields[i].flags = 0;
    }
    format->count = outputs;
    format->fields = fields;
    CMP_layout_format(format);
    return format;
}

// Keeps the stream's current buffer when it is large enough and replaces it otherwise. A reused
// buffer still holds the previous row, so take_outputs has to write both the null bit and the
// bytes of each field.
RecordBuffer* record_for(KEX_REQ* request, RecordAccess* access, RecordFormat* format) {
    RecordBuffer* record = access->record;
    if (!record || record->capacity < format->length) {
        if (record)
            BlockPool::release(record);
        // The capacity is stored in 16 bits, hence the cap. A length of 100 gives 140, while 65520
        // + 40 = 65560 would wrap to 24 without it.
        const uint32_t capacity = std::min<uint32_t>(format->length + kRecordSlack, UINT16_MAX);
        void* memory = request->pool->allocate(kRecBufferOverhead + capacity, kRecBufferType);
        record = new (memory) RecordBuffer();
        record->capacity = static_cast<uint16_t>(capacity);
        access->record = record;
    }
    record->format = format;
    return record;
}

void clear_field(const ValueDescriptor& field) {
    switch (field.dtype) {
    case DT_CHAR:
        std::memset(field.address, ' ', field.length);
        break;
    case DT_CSTRING:
        // A field of length zero has no byte to hold the terminator.
        if (field.length)
            field.address[0] = 0;
        break;
    case DT_VARCHAR:
        // The first two bytes are the length word, and clearing them makes the text empty. The
        // bound keeps the write inside a field shorter than that.
        std::memset(field.address, 0, field.length < 2 ? field.length : 2);
        break;
    default:
        std::memset(field.address, 0, field.length);
    }
}

// Decides whether a value can be copied byte for byte. Lengths must match as well, because the
// copy takes the record field's length from the message.
bool same_kind(const ValueDescriptor& a, const ValueDescriptor& b) {
    if (a.dtype != b.dtype || a.scale != b.scale || a.length != b.length)
        return false;
    const bool text = a.dtype == DT_CHAR || a.dtype == DT_VARCHAR || a.dtype == DT_CSTRING;
    return !text || CONV_charset_of(a) == CONV_charset_of(b);
}

// Moves the output parameters of the received message into the record.
void take_outputs(const BlrProcedure* procedure, const uint8_t* message, RecordBuffer* record) {
    const RecordFormat* layout = procedure->output_format;
    const RecordFormat* format = record->format;
    uint8_t* data = record->data();
    // Bounded by both counts, so a source format with fewer fields than the procedure has outputs
    // is not indexed past its end.
    for (uint16_t i = 0; i < procedure->outputs && i < format->count; ++i) {
        // Works on a copy of the descriptor: its offset is turned into a pointer below, and the
        // shared layout must keep the offset.
        ValueDescriptor value = layout->fields[2 * i];
        value.address = const_cast<uint8_t*>(message) + reinterpret_cast<uintptr_t>(value.address);
        int16_t indicator = 0;
        std::memcpy(&indicator, message + reinterpret_cast<uintptr_t>(layout->fields[2 * i + 1].address),
                    sizeof indicator);
        ValueDescriptor field = format->fields[i];
        field.address = data + reinterpret_cast<uintptr_t>(field.address);
        // The null flags lie at the start of the record's data, one bit per field. Field 10 is in
        // byte 1 (10 >> 3) under mask 4 (1 << 2).
        uint8_t& null_byte = data[i >> 3];
        const auto bit = static_cast<uint8_t>(1u << (i & 7));
        if (indicator) {
            null_byte = static_cast<uint8_t>(null_byte | bit);
            clear_field(field);
            continue;
        }
        // The bit may still be set from the previous row in the same buffer.
        null_byte = static_cast<uint8_t>(null_byte & ~bit);
        if (same_kind(value, field))
            std::memcpy(field.address, value.address, field.length);
        else
            CONV_move_value(value, field);
    }
}

// Gives the instance back, if there is one. Open, close and open's error path all come through
// here, so calling it with nothing open does nothing.
void release_instance(EngineContext* context, ProcedureRun* run) {
    KEX_REQ* instance = run->instance;
    if (!instance)
        return;
    // Cleared before the unwind, so that if the unwind raises an error a later close does not
    // release the same instance again.
    run->instance = nullptr;
    // The body is shared by every attachment: given back, it is owned by
    // none, and the next run ties it to its own.
    auto unmark = make_scope_guard([&] {
        instance->transaction = nullptr;
        instance->attachment = nullptr;
        instance->flags &= ~kRequestInUse;
    });
    // Declared after the guard above and so destroyed before it: the caller's request is restored
    // first, then the instance's marks are cleared. The instance keeps its transaction and in-use
    // mark while it unwinds.
    CallerRequest caller(context);
    EXE_unwind(context, instance);
}

}  // namespace

void RSE_open_procedure(EngineContext* context, KEX_REQ* request, StreamBlock* source) {
    RecordAccess* access = request->record_access(source->stream);
    if (access->record) {
        BlockPool::release(access->record);
        access->record = nullptr;
    }
    const BlrProcedure* procedure = source->procedure;
    KEX_REQ* body = body_of(procedure);
    ProcedureRun* run = run_of(request, source, true);
    // A source opened again without a close still holds its earlier instance, which is given back
    // before another is taken.
    release_instance(context, run);
    {
        CallerRequest caller(context);
        run->instance = EXE_find_request(context, body, false);
    }
    // Until it is dismissed at the end, an error in the assignments, the start or the send gives
    // the instance back, so a failed open leaves none held.
    auto release = make_scope_guard([&] { release_instance(context, run); });
    // Runs outside any CallerRequest scope and before the start, because the send below passes on
    // the message these assignments fill.
    assign_inputs(context, request,
                  source->argument_count > kInputAssignments ? source->arguments[kInputAssignments].node : nullptr);
    TreeNode* input = source->argument_count > kInputMessage ? source->arguments[kInputMessage].node : nullptr;
    {
        CallerRequest caller(context);
        EXE_start(context, run->instance, request->transaction);
        if (procedure->inputs && input) {
            const auto* format = static_cast<const RecordFormat*>(input->object(1));
            EXE_send(context, run->instance, kInputMessageNumber, format->length,
                     request->impure_at(input->impure_offset));
        }
    }
    release.dismiss();
}

// Returns true with one row in the stream's record, or false when the source is not open or its
// rows have ended. The end of the rows does not release the instance; that is left to close or the
// next open.
bool RSE_fetch_procedure(EngineContext* context, KEX_REQ* request, StreamBlock* source) {
    ProcedureRun* run = run_of(request, source, false);
    if (!run || !run->instance)
        return false;
    const BlrProcedure* procedure = source->procedure;
    const RecordFormat* layout = procedure->output_format;
    if (!layout || layout->count < 1)
        refused("stored procedure without an output message");
    // Allocated by the first fetch after an open and used for each row until close frees it.
    if (!run->message)
        run->message = static_cast<uint8_t*>(request->pool->allocate(layout->length + kMessageSlack, kStreamBlockType));
    RecordFormat* format = source->format;
    // A format made from the message is built once and kept in the run state, so later fetches and
    // reopenings share it.
    if (!format) {
        if (!run->format)
            run->format = format_from_message(request, procedure);
        format = run->format;
    }
    RecordAccess* access = request->record_access(source->stream);
    RecordBuffer* record = record_for(request, access, format);
    {
        CallerRequest caller(context);
        EXE_receive(context, run->instance, kOutputMessageNumber, layout->length, run->message);
    }
    int16_t more = 0;
    std::memcpy(&more, run->message + reinterpret_cast<uintptr_t>(layout->fields[layout->count - 1].address),
                sizeof more);
    // Tested before the outputs are moved, so the end message does not overwrite the last row's
    // values in the record.
    if (!more)
        return false;
    take_outputs(procedure, run->message, record);
    return true;
}

RecordFormat* RSE_procedure_record_format(KEX_REQ* request, const StreamBlock* source) {
    if (source->format)
        return source->format;
    // Only looks the state up, so asking for the format does not create any.
    const ProcedureRun* run = run_of(request, source, false);
    return run ? run->format : nullptr;
}

// Does nothing for a source that was never opened, and may be repeated. The run state and its made
// format stay, since the stream's record may still point to that format.
void RSE_close_procedure(EngineContext* context, KEX_REQ* request, StreamBlock* source) {
    ProcedureRun* run = run_of(request, source, false);
    if (!run)
        return;
    release_instance(context, run);
    if (run->message) {
        BlockPool::release(run->message);
        run->message = nullptr;
    }
}

}  // namespace Kolvane
