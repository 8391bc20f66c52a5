// procedure_cache.cpp: stored procedures loaded from the catalogue, found
// by name and id, freed, purged, and the seams the compiler and the parser
// reach them through.
#include "engine/requests/catalogue/procedure_cache.h"

#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "common/errors/exceptions.h"
#include "common/memory/scope_guard.h"
#include "common/threads/scheduler.h"
#include "common/threads/thread_support.h"
#include "engine/requests/catalogue/internal_requests.h"
#include "engine/requests/compiler/compiler_pass2.h"
#include "engine/requests/compiler/procedure_seam.h"
#include "engine/requests/compiler/request_build.h"
#include "engine/requests/compiler/trigger_lists.h"
#include "engine/requests/metadata/metadata_cache.h"
#include "engine/shared/base/engine_errors.h"
#include "engine/shared/base/engine_lock.h"
#include "engine/shared/base/engine_pool.h"
#include "engine/shared/objects/relation_vector.h"

namespace Kolvane {

namespace {

// Spare slots added when the vector grows, so that a run of rising ids does not reallocate it each
// time.
constexpr uint32_t kVectorSlack = 10;
constexpr int kInputParameter = 0;
// ProcedureBlock flag: the block's contents are being freed.
constexpr uint16_t kReleasing = 0x80;

BlockPool* permanent_pool(EngineContext* context) { return context->database->permanent_pool; }

// Header and characters share one permanent allocation, so a single BlockPool::release frees the
// string.
CountedString* counted(EngineContext* context, std::string_view text) {
    void* memory = permanent_pool(context)->allocate(CountedString::bytes_for(text.size()), kProcedureParameterType);
    return CountedString::place(memory, text);
}

// The slot of an id, the vector grown to id + 10 slots when needed.
ProcedureBlock** slot_of(EngineContext* context, uint16_t id) {
    // The returned address points into the slot array and goes stale when a later call grows the
    // vector, because growth releases the old array. Keep it no longer than until the next load of
    // a procedure.
    DatabaseRecord* database = context->database;
    ProcedureVector* vector = database->procedures;
    if (!vector) {
        vector = new (permanent_pool(context)->allocate(sizeof(ProcedureVector), kProcedureBlockType))
            ProcedureVector();
        database->procedures = vector;
    }
    if (id >= vector->count) {
        // Id 12 on a shorter vector gives 22 slots, 0 to 21. The sum is made in more than 16 bits,
        // so the highest id, 65535, does not wrap.
        const uint32_t count = id + kVectorSlack;
        auto** slots = static_cast<ProcedureBlock**>(
            permanent_pool(context)->allocate(count * sizeof(ProcedureBlock*), kProcedureBlockType));
        // Slots that hold no procedure must read as null, since the lookups and loops over the
        // vector test for that.
        std::memset(slots, 0, count * sizeof(ProcedureBlock*));
        if (vector->count)
            std::memcpy(slots, vector->procedures, vector->count * sizeof(ProcedureBlock*));
        BlockPool::release(vector->procedures);
        vector->procedures = slots;
        vector->count = count;
    }
    return &vector->procedures[id];
}

// Unlike slot_of this does not grow the vector; an id past its end is simply not cached. The block
// found may be obsolete or still loading, so callers check its flags.
ProcedureBlock* cached(EngineContext* context, uint16_t id) {
    const ProcedureVector* vector = context->database->procedures;
    return vector && id < vector->count ? vector->procedures[id] : nullptr;
}

// The lock block is made once and kept when the lock is dropped, so a later call can take it
// again. A request_id that is not zero means the lock is held already.
void take_existence_lock(EngineContext* context, ProcedureBlock* procedure) {
    DatabaseRecord* database = context->database;
    if (!procedure->existence_lock) {
        EngineLock* lock = LCK_allocate(permanent_pool(context), LKT_PROCEDURE_EXISTENCE, sizeof(int32_t));
        LCK_set_key(lock, procedure->id);
        lock->parent = database->database_lock;
        lock->database = database;
        // The procedure travels with the lock because the blocking routine gets it as its
        // argument.
        lock->object = procedure;
        lock->blocking_routine = META_procedure_existence_blocked;
        procedure->existence_lock = lock;
    }
    EngineLock* lock = procedure->existence_lock;
    // A database without a lock of its own takes no procedure locks. A lock that is refused ends
    // the load with the error already in the status vector.
    if (!lock->request_id && database->database_lock && !LCK_take(context, lock, LOCK_MODE_SHARED_READ, 1))
        ERRS_rethrow();
}

void drop_existence_lock(EngineContext* context, ProcedureBlock* procedure) {
    if (procedure->existence_lock && procedure->existence_lock->request_id)
        LCK_drop(context, procedure->existence_lock);
}

// Frees the body unless a run of it is under way.
void free_body(EngineContext* context, ProcedureBlock* procedure) {
    if (procedure->request && !CMP_request_busy(procedure->request)) {
        KEX_REQ* request = procedure->request;
        // Cleared before the request is freed: a body that calls its own procedure comes back to
        // this block while it is freed, and must not find the request again.
        procedure->request = nullptr;
        CMP_free_request(context, request);
    }
}

// The count must be the one the vector was made with. Entries may be null when a load stopped half
// way, and a null vector is accepted whatever the count. The caller clears its own pointers.
void release_parameters(ProcedureParameter** parameters, uint16_t count) {
    if (!parameters)
        return;
    for (uint16_t i = 0; i < count; ++i)
        if (parameters[i]) {
            BlockPool::release(parameters[i]->name);
            BlockPool::release(parameters[i]);
        }
    BlockPool::release(parameters);
}

// Frees what a block holds; the block itself too unless it is kept (its
// flags, id and alteration count stay).  A body that calls its own
// procedure gives up its use of the block while it is freed here; the
// block is not released twice for it.
void release_block(EngineContext* context, ProcedureBlock* procedure) {
    if (procedure->flags & kReleasing)
        return;
    procedure->flags |= kReleasing;
    // The lock is dropped before its block is released below, since dropping needs the block.
    drop_existence_lock(context, procedure);
    free_body(context, procedure);
    release_parameters(procedure->inputs, procedure->input_count);
    release_parameters(procedure->outputs, procedure->output_count);
    BlockPool::release(procedure->output_record);
    BlockPool::release(procedure->input_format);
    BlockPool::release(procedure->output_format);
    BlockPool::release(procedure->name);
    BlockPool::release(procedure->security_class);
    BlockPool::release(procedure->existence_lock);
    // A kept block stays at its address for those who still point to it. Assigning a fresh block
    // clears the pointers just released, and the saved flags go back without kReleasing so that
    // the block can be released again later.
    if (procedure->flags & PRC_kept) {
        const uint16_t flags = static_cast<uint16_t>(procedure->flags & ~kReleasing);
        const uint16_t id = procedure->id;
        const uint16_t alterations = procedure->alteration_count;
        *procedure = ProcedureBlock();
        procedure->flags = flags;
        procedure->id = id;
        procedure->alteration_count = alterations;
        return;
    }
    BlockPool::release(procedure);
}

// No parameters means no vector, not an empty one. The entries start as null, so a number without
// a catalogue row can be told from one that was read.
ProcedureParameter** parameter_vector(EngineContext* context, uint16_t count) {
    if (!count)
        return nullptr;
    auto** vector = static_cast<ProcedureParameter**>(
        permanent_pool(context)->allocate(count * sizeof(ProcedureParameter*), kProcedureParameterType));
    std::memset(vector, 0, count * sizeof(ProcedureParameter*));
    return vector;
}

// Step: the RDB$PROCEDURES row -> the body's BLR blob (false: no row).
bool read_procedure_row(EngineContext* context, ProcedureBlock* procedure, BlobId* blr) {
    // What a failed load before left behind goes first.
    release_parameters(procedure->inputs, procedure->input_count);
    release_parameters(procedure->outputs, procedure->output_count);
    // The pointers and counts are cleared together, so that an error in the query below cannot
    // lead to a second release of the same parameters.
    procedure->inputs = nullptr;
    procedure->outputs = nullptr;
    procedure->input_count = 0;
    procedure->output_count = 0;
    InternalQuery query(context, InternalRequest::load_procedure);
    query.set_number(0, procedure->id);
    bool found = false;
    while (query.next()) {
        found = true;
        *blr = query.blob(0);
        BlockPool::release(procedure->security_class);
        procedure->security_class = query.null(1) ? nullptr : counted(context, query.text(1));
        // A name already present is kept, because parsed.name and others may point to its text.
        if (!procedure->name)
            procedure->name = counted(context, query.text(2));
        procedure->output_count = static_cast<uint16_t>(query.number(3));
        procedure->input_count = static_cast<uint16_t>(query.number(4));
        procedure->use_count = 0;
        procedure->internal_use_count = 0;
        // A null system flag counts as zero. The flag is cleared as well as set, since the block
        // may carry one from an earlier load.
        if (!query.null(5) && query.number(5))
            procedure->flags |= PRC_system;
        else
            procedure->flags &= static_cast<uint16_t>(~PRC_system);
    }
    if (!found)
        return false;
    // Made after the loop, so that several rows for one id cannot leak a vector. Until then both
    // are null, which release_parameters accepts even with a count set.
    procedure->inputs = parameter_vector(context, procedure->input_count);
    procedure->outputs = parameter_vector(context, procedure->output_count);
    return true;
}

// Step: the parameters with the descriptors of their domains.
void read_parameters(EngineContext* context, ProcedureBlock* procedure) {
    // Must follow read_procedure_row, which supplies the name the request asks by and the vectors
    // the parameters go into.
    InternalQuery query(context, InternalRequest::procedure_parameters);
    query.set_text(0, procedure->name->view());
    while (query.next()) {
        const bool input = query.number(8) == kInputParameter;
        const int number = query.number(7);
        const uint16_t count = input ? procedure->input_count : procedure->output_count;
        // The number comes from the catalogue and is about to index a vector. With two inputs, 0
        // and 1 pass, while 2 or -1 reports corrupt metadata.
        if (number < 0 || number >= count)
            ERRS_post_error(qel_metadata_corrupt);
        auto* parameter = new (permanent_pool(context)->allocate(sizeof(ProcedureParameter), kProcedureParameterType))
            ProcedureParameter();
        parameter->number = static_cast<uint16_t>(number);
        parameter->name = counted(context, query.text(0));
        CONV_desc_from_type(&parameter->descriptor, static_cast<FieldTypeCode>(query.number(6)), query.number(5),
                            static_cast<uint16_t>(query.number(4)), query.number(3), query.number(2),
                            query.number(1));
        ProcedureParameter*& slot = (input ? procedure->inputs : procedure->outputs)[number];
        // Two rows with the same number: the later one replaces the earlier, which is freed here.
        if (slot) {
            BlockPool::release(slot->name);
            BlockPool::release(slot);
        }
        slot = parameter;
    }
}

// Step: the outputs laid out as a record after their null flags.
void lay_out_output_record(EngineContext* context, ProcedureBlock* procedure) {
    const uint16_t count = procedure->output_count;
    // The format and its descriptors share one allocation, so one release frees both. Room for one
    // descriptor is kept even when there are no outputs.
    const size_t size = sizeof(RecordFormat) + (count ? count : 1) * sizeof(ValueDescriptor);
    void* memory = permanent_pool(context)->allocate(size, META_record_format_type);
    std::memset(memory, 0, size);
    auto* format = new (memory) RecordFormat();
    format->count = count;
    format->fields = reinterpret_cast<ValueDescriptor*>(static_cast<uint8_t*>(memory) + sizeof(RecordFormat));
    // The null flags come first, in whole 32-bit words: 3 outputs take 4 bytes, 32 take 8 and 40
    // take 8. The first value can start no earlier than that.
    uint32_t length = (count / 32u) * 4u + 4u;
    for (uint16_t i = 0; i < count; ++i) {
        const ProcedureParameter* parameter = procedure->outputs[i];
        // An output without a row keeps its place with an empty descriptor, so the numbers of
        // those after it do not shift.
        ValueDescriptor descriptor = parameter ? parameter->descriptor : ValueDescriptor();
        length = META_align_offset(descriptor, length);
        // The address field holds the offset from the start of the record, not a real pointer; it
        // must be added to a record's address before use.
        descriptor.address = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(length));
        new (&format->fields[i]) ValueDescriptor(descriptor);
        length += descriptor.length;
    }
    format->length = static_cast<uint16_t>(length > UINT16_MAX ? UINT16_MAX : length);
    // The old record goes once the new one is complete, so an allocation error above leaves the
    // block with a usable one.
    BlockPool::release(procedure->output_record);
    procedure->output_record = format;
}

// The declarations of messages at the head of a body (after the version
// byte and blr_begin) as a request of their own, or empty when the head
// holds a type this reader does not know.
std::vector<uint8_t> message_head(const std::vector<uint8_t>& blr) {
    // Walks the bytes without compiling them. The result is the version byte, blr_begin and the
    // messages as they stand, closed by blr_end and blr_eoc so that it parses alone. A message of
    // one blr_long and one blr_text takes 4 + 2 + 3 = 9 bytes, which moves i from 2 to 11.
    size_t i = 2;
    if (blr.size() < 3 || blr[1] != blr_begin)
        return {};
    // Each read is preceded by this test, so a body that is cut short gives an empty head and not
    // a read past its end.
    auto have = [&](size_t n) { return i + n <= blr.size(); };
    bool any = false;
    while (have(4) && blr[i] == blr_message) {
        // The message number is at i + 1 and the field count follows with its low byte first:
        // bytes 3 and 1 mean 259 fields.
        const int count = blr[i + 2] | (blr[i + 3] << 8);
        i += 4;
        for (int field = 0; field < count; ++field) {
            if (!have(1))
                return {};
            // The number of bytes that follow the type byte. It has to be exact for each type, or
            // the next field would be read from the wrong place; that is why an unknown type gives
            // up the whole head.
            size_t operands = 0;
            switch (blr[i]) {
            case blr_short:
            case blr_long:
            case blr_quad:
            case blr_int64:
                operands = 1;
                break;
            case blr_float:
            case blr_double:
            case blr_d_float:
            case blr_sql_date:
            case blr_sql_time:
            case blr_timestamp:
                break;
            case blr_text:
            case blr_varying:
            case blr_cstring:
                operands = 2;
                break;
            case blr_text2:
            case blr_varying2:
            case blr_cstring2:
                operands = 4;
                break;
            default:
                return {};
            }
            if (!have(1 + operands))
                return {};
            i += 1 + operands;
        }
        any = true;
    }
    if (!any)
        return {};
    // The first byte that is not blr_message ends the walk; what follows it, the statements of the
    // body, is left out.
    std::vector<uint8_t> head(blr.begin(), blr.begin() + static_cast<std::ptrdiff_t>(i));
    head.push_back(blr_end);
    head.push_back(blr_eoc);
    return head;
}

RecordFormat* permanent_copy(EngineContext* context, const RecordFormat* format) {
    if (!format)
        return nullptr;
    const size_t size = sizeof(RecordFormat) + (format->count ? format->count : 1) * sizeof(ValueDescriptor);
    void* memory = permanent_pool(context)->allocate(size, META_record_format_type);
    std::memset(memory, 0, size);
    auto* copy = new (memory) RecordFormat(*format);
    // The copy constructor has just copied the source's fields pointer; it is turned to the copy's
    // own descriptors here, or the copy would depend on memory that goes with the request or the
    // parse pool.
    copy->fields = reinterpret_cast<ValueDescriptor*>(static_cast<uint8_t*>(memory) + sizeof(RecordFormat));
    for (uint16_t i = 0; i < format->count; ++i)
        new (&copy->fields[i]) ValueDescriptor(format->fields[i]);
    return copy;
}

// Step: the message formats read from the head of the body before the
// body itself, so that a body that calls the procedure finds it.
void read_message_formats(EngineContext* context, ProcedureBlock* procedure, const std::vector<uint8_t>& blr) {
    const std::vector<uint8_t> head = message_head(blr);
    // The formats are then left as they are, and compile_body fills those that are null from the
    // compiled body.
    if (head.empty())
        return;
    BlockPool* saved_pool = context->default_pool;
    BlockPool* pool = EPOOL_create_pool(context);
    // The parse works in a pool of its own, which is thrown away on leaving. The guard puts the
    // former default pool back before deleting this one, also when the parse fails.
    context->default_pool = pool;
    auto restore = make_scope_guard([&] {
        context->default_pool = saved_pool;
        EPOOL_delete_pool(context, pool);
    });
    ParseScratch* scratch = BLRP_parse_request(context, head.data(), head.size(), true, META_name_resolver());
    auto format_of = [&](uint32_t number) -> RecordFormat* {
        // A procedure may lack message 0 or 1; the format is then null. The others are copied out,
        // because the parsed tree dies with the temporary pool.
        if (number >= scratch->slot_count || !scratch->slots[number].message)
            return nullptr;
        return permanent_copy(context, static_cast<RecordFormat*>(scratch->slots[number].message->object(1)));
    };
    BlockPool::release(procedure->input_format);
    BlockPool::release(procedure->output_format);
    procedure->input_format = format_of(0);
    procedure->output_format = format_of(1);
}

// The parser's view borrows the block's strings and formats, so it has to be filled again when
// those are replaced. A parsed.block that is set also tells META_load_procedure that the messages
// are known and a recursive call can be given the block.
void describe_for_parser(ProcedureBlock* procedure) {
    BlrProcedure& parsed = procedure->parsed;
    parsed.block = procedure;
    parsed.id = procedure->id;
    parsed.name = procedure->name->text();
    parsed.inputs = procedure->input_count;
    parsed.outputs = procedure->output_count;
    parsed.input_format = procedure->input_format;
    parsed.output_format = procedure->output_format;
    parsed.security_class = procedure->security_class ? procedure->security_class->text() : nullptr;
    parsed.access = procedure->request ? procedure->request->access : nullptr;
}

// Step: the body compiled from its BLR; its messages 0 and 1 are the
// procedure's.  Its access items are not demanded of whoever loads it: the
// requests that run the procedure demand them in the procedure's name.
void compile_body(EngineContext* context, ProcedureBlock* procedure, const BlobId& blr) {
    // The order matters: the formats are read and described first, so that a call of the procedure
    // inside its own body finds them during the compile. The second description at the end adds
    // the access list, which exists once the request does.
    const std::vector<uint8_t> bytes = META_read_blob(context, blr);
    KEX_REQ* request = nullptr;
    try {
        read_message_formats(context, procedure, bytes);
        describe_for_parser(procedure);
        request = CMP_compile_unchecked(context, bytes.data(), bytes.size());
    } catch (const status_exception&) {
        // Takes back the sign that the messages are known, so a failed load is not offered to a
        // recursive lookup. The procedure's name is then added to the error before it goes on.
        procedure->parsed = BlrProcedure();
        const std::string text = "procedure \"" + std::string(procedure->name->view()) + "\"";
        STATUS_append(ERRS_status_vector(), qel_random,
                      {STATUS_ARG_STRING, STATUS_word(ERRS_save_string(text.c_str(), text.size()))});
        ERRS_rethrow();
    }
    request->owner_procedure = procedure;
    procedure->request = request;
    // These nodes belong to the request and go with it, unlike the formats, which are copied
    // below.
    procedure->input_message = CMP_find_message(request->top_node, 0);
    procedure->output_message = CMP_find_message(request->top_node, 1);
    auto body_format = [](TreeNode* message) {
        return message ? static_cast<RecordFormat*>(message->object(1)) : nullptr;
    };
    // The formats are the procedure's own copies: they outlive a body that
    // is freed while callers still hold them.
    if (!procedure->input_format)
        procedure->input_format = permanent_copy(context, body_format(procedure->input_message));
    if (!procedure->output_format)
        procedure->output_format = permanent_copy(context, body_format(procedure->output_message));
    describe_for_parser(procedure);
}

// Visits the six trigger lists of every cached relation.
template <typename Visit>
void each_trigger_list(EngineContext* context, Visit visit) {
    // A database without a relation vector is treated as one without relations. Empty relation
    // slots and absent lists are skipped, so visit gets a real list.
    RelationVector* relations = context->database->relations;
    for (uint32_t i = 0; relations && i < relations->count; ++i) {
        RelationBlock* relation = relations->relations[i];
        if (!relation)
            continue;
        for (TriggerList* list : {relation->pre_store, relation->post_store, relation->pre_modify,
                                  relation->post_modify, relation->pre_erase, relation->post_erase})
            if (list)
                visit(list);
    }
}

// Frees the idle compiled requests of every relation's triggers; they are
// compiled again on their next use.
void release_all_trigger_requests(EngineContext* context) {
    each_trigger_list(context, [context](TriggerList* list) { META_release_trigger_requests(context, list); });
}

// Marks the procedure as used from outside the cache, with every procedure
// its body uses, once.
void mark_used(ProcedureBlock* procedure) {
    if (procedure->internal_use_count < 0)
        return;
    // -1 is the mark, and it is set before the walk goes down: when A calls B and B calls A, the
    // second visit to A returns at once. META_purge_cache puts the counts back to 0.
    procedure->internal_use_count = -1;
    if (!procedure->request)
        return;
    for (const ResourceItem* item = procedure->request->resources; item; item = item->next)
        if (item->kind == ResourceKind::procedure && item->procedure)
            mark_used(item->procedure);
}

// Decides whether a cached block can be handed out without going to the catalogue. Blocks being
// loaded or kept are refused, obsolete ones pass if asked for, and one made without its definition
// passes only when the caller does not need it.
bool usable(const ProcedureBlock* procedure, bool without_load, bool return_obsolete) {
    if (!procedure || (procedure->flags & (PRC_being_loaded | PRC_kept)))
        return false;
    if ((procedure->flags & PRC_obsolete) && !return_obsolete)
        return false;
    return without_load || (procedure->flags & PRC_scanned);
}

// Gives the compiler access to a block without knowing its layout. It holds no state: the counts
// and the request are handed out as addresses, so changes through them land in the block.
class ProcedureUses : public ProcedureUseSeam {
public:
    ProcedureUseFields fields(ProcedureBlock* procedure) const override {
        return {&procedure->use_count, &procedure->internal_use_count, &procedure->request,
                procedure->name ? procedure->name->text() : "",
                procedure->security_class ? procedure->security_class->text() : nullptr};
    }
    // A replaced block has lost its slot to another block or to null, so the address is compared
    // as well as the flag.
    bool is_current(EngineContext* context, ProcedureBlock* procedure) const override {
        return cached(context, procedure->id) == procedure && !(procedure->flags & PRC_obsolete);
    }
    void free_replaced(EngineContext* context, ProcedureBlock* procedure) const override {
        // With the flag cleared release_block frees the block itself and not just its contents.
        // The slot is emptied first, so no lookup can find the address afterwards.
        procedure->flags &= static_cast<uint16_t>(~PRC_kept);
        if (cached(context, procedure->id) == procedure)
            *slot_of(context, procedure->id) = nullptr;
        release_block(context, procedure);
    }
    void drop_existence_locks(EngineContext* context) const override {
        const ProcedureVector* vector = context->database->procedures;
        for (uint32_t i = 0; vector && i < vector->count; ++i)
            if (vector->procedures[i])
                drop_existence_lock(context, vector->procedures[i]);
    }
};

const ProcedureUses& procedure_uses() {
    static const ProcedureUses uses;
    return uses;
}

}  // namespace

// Compares names without trailing blanks, in the cache first and then in the catalogue. Obsolete
// blocks are passed over, so a changed procedure is found by its row and loaded anew.
ProcedureBlock* META_find_procedure(EngineContext* context, std::string_view given, bool without_load) {
    const std::string_view name = given.substr(0, META_name_length(given));
    const ProcedureVector* vector = context->database->procedures;
    for (uint32_t i = 0; vector && i < vector->count; ++i) {
        ProcedureBlock* procedure = vector->procedures[i];
        if (usable(procedure, without_load, false) && procedure->name && procedure->name->view() == name)
            return procedure;
    }
    int id = -1;
    {
        // The query ends with this block, before the load starts queries of its own.
        InternalQuery query(context, InternalRequest::procedure_by_name);
        query.set_text(0, name);
        while (query.next())
            id = query.number(0);
    }
    return id < 0 ? nullptr : META_load_procedure(context, static_cast<uint16_t>(id), without_load, 0);
}

ProcedureBlock* META_find_procedure_by_id(EngineContext* context, uint16_t id, bool without_load, uint16_t flags,
                                          bool return_obsolete) {
    ProcedureBlock* procedure = cached(context, id);
    if (usable(procedure, without_load, return_obsolete))
        return procedure;
    // The row is checked before loading, because a load without the definition does not read the
    // catalogue and would make a block for an id that does not exist.
    bool found = false;
    {
        InternalQuery query(context, InternalRequest::procedure_by_id);
        query.set_number(0, id);
        while (query.next())
            found = true;
    }
    return found ? META_load_procedure(context, id, without_load, flags) : nullptr;
}

ProcedureBlock* META_load_procedure(EngineContext* context, uint16_t id, bool without_load, uint16_t flags) {
    slot_of(context, id);
    MetadataMutexHold hold(context->database);
    // Asked for again under the mutex, since the vector may have grown or the slot been filled
    // during the wait. The address is not used once the compile starts, which may load other
    // procedures and grow the vector.
    ProcedureBlock** slot = slot_of(context, id);
    ProcedureBlock* procedure = *slot;
    if (procedure && !(procedure->flags & PRC_obsolete) && (procedure->flags & (PRC_scanned | PRC_being_loaded))) {
        // A body that calls its own procedure gets the block being loaded,
        // once its messages are known.
        return (procedure->flags & PRC_being_loaded) && !procedure->parsed.block ? nullptr : procedure;
    }
    if (procedure && (procedure->flags & PRC_obsolete)) {
        // The replaced block stays for the requests that still use it.
        ProcedureBlock* replaced = procedure;
        procedure = nullptr;
        *slot = nullptr;
        // A block still in use is out of the vector but stays allocated; free_replaced is the way
        // to release it later.
        if (!replaced->use_count)
            release_block(context, replaced);
    }
    if (!procedure) {
        procedure = new (permanent_pool(context)->allocate(sizeof(ProcedureBlock), kProcedureBlockType))
            ProcedureBlock();
        *slot = procedure;
    }
    procedure->id = id;
    // Set before the catalogue is read, so that lookups made while the body compiles see a load
    // under way and do not start another.
    procedure->flags |= static_cast<uint16_t>(flags | PRC_being_loaded);
    // Runs on an error and also when the procedure has no row. The block stays in its slot,
    // neither scanned nor loading, so the next lookup tries again; its lock pointer is cleared, so
    // that try allocates a new lock.
    auto undo = make_scope_guard([&] {
        procedure->flags &= static_cast<uint16_t>(~(PRC_scanned | PRC_being_loaded));
        drop_existence_lock(context, procedure);
        BlockPool::release(procedure->existence_lock);
        procedure->existence_lock = nullptr;
    });
    // Taken before the row is read, so that a conflicting request from then on calls the blocking
    // routine and marks this block obsolete.
    take_existence_lock(context, procedure);
    if (!without_load) {
        BlobId blr;
        // Each step needs the one before it: the row gives the name and counts, the parameters
        // fill the vectors, and the output record is laid out from them. The body comes last.
        if (!read_procedure_row(context, procedure, &blr))
            return nullptr;
        read_parameters(context, procedure);
        lay_out_output_record(context, procedure);
        compile_body(context, procedure, blr);
    }
    undo.dismiss();
    // A block made without its definition is not scanned: a later lookup
    // that needs the definition loads it.
    if (!without_load)
        procedure->flags |= PRC_scanned;
    procedure->flags &= static_cast<uint16_t>(~PRC_being_loaded);
    return procedure;
}

// Frees the given block, or the cached one when none is given. A kept block loses its contents but
// stays in its slot; otherwise the slot is emptied first, and only if it holds this very block.
void META_free_procedure(EngineContext* context, uint16_t id, ProcedureBlock* procedure) {
    ProcedureBlock* block = procedure ? procedure : cached(context, id);
    if (!block)
        return;
    if (!(block->flags & PRC_kept) && cached(context, id) == block)
        *slot_of(context, id) = nullptr;
    release_block(context, block);
}

// Finds out which cached procedures are used by nothing but each other, drops those, and reports
// whether the given one is among them. If Q calls P and nothing else does, P has use count 1 and
// internal count 1, so it is unused. If a request also runs Q, Q has 1 against 0, so mark_used
// sets both to -1 and P's 1 no longer matches.
bool META_purge_cache(EngineContext* context, ProcedureBlock* procedure) {
    release_all_trigger_requests(context);
    ProcedureVector* vector = context->database->procedures;
    // Procedures without a body have no resources to count, and obsolete ones are on their way
    // out, so both are passed over.
    auto each_cached = [&](auto visit) {
        for (uint32_t i = 0; vector && i < vector->count; ++i) {
            ProcedureBlock* cached_block = vector->procedures[i];
            if (cached_block && cached_block->request && !(cached_block->flags & PRC_obsolete))
                visit(cached_block);
        }
    };
    // Uses that the cached procedures' own bodies account for.
    each_cached([](ProcedureBlock* cached_block) {
        for (const ResourceItem* item = cached_block->request->resources; item; item = item->next)
            if (item->kind == ResourceKind::procedure && item->procedure && item->procedure->internal_use_count >= 0)
                ++item->procedure->internal_use_count;
    });
    // A procedure used from outside the cache keeps every procedure it uses.
    each_cached([&](ProcedureBlock* cached_block) {
        // The given procedure is left out here because its own result is taken below.
        if (cached_block != procedure && cached_block->use_count != cached_block->internal_use_count)
            mark_used(cached_block);
    });
    // Has to be read before mark_used, which sets the internal count to -1 and would make the two
    // differ. Marking then keeps the procedures that the given one calls.
    const bool unused = procedure->use_count == procedure->internal_use_count;
    mark_used(procedure);
    each_cached([&](ProcedureBlock* cached_block) {
        if (cached_block == procedure)
            return;
        // A mark of -1 fails the first test, so what is used from outside stays current. The rest
        // lose their body and lock and go obsolete.
        if (cached_block->internal_use_count >= 0 && cached_block->use_count == cached_block->internal_use_count) {
            free_body(context, cached_block);
            drop_existence_lock(context, cached_block);
            cached_block->flags |= PRC_obsolete;
        }
        // Back to 0, as the next purge counts up from there.
        cached_block->internal_use_count = 0;
    });
    procedure->internal_use_count = 0;
    // The given procedure is the DDL's to change; the others that went
    // obsolete are freed.
    for (uint32_t i = 0; vector && i < vector->count; ++i) {
        ProcedureBlock* cached_block = vector->procedures[i];
        if (cached_block && cached_block != procedure && (cached_block->flags & PRC_obsolete) &&
            !cached_block->use_count) {
            // Cleared so that the whole block is released. Blocks with uses left are not reached;
            // they stay obsolete in their slots.
            cached_block->flags &= static_cast<uint16_t>(~PRC_kept);
            vector->procedures[i] = nullptr;
            release_block(context, cached_block);
        }
    }
    // The given procedure goes obsolete and loses its lock even when it is in use, so the next
    // load reads the new definition; its body is freed only when unused.
    procedure->flags |= PRC_obsolete;
    drop_existence_lock(context, procedure);
    if (unused)
        free_body(context, procedure);
    return unused;
}

// Called when another holder wants the lock in a conflicting mode. It frees nothing, since the
// block may be in use; the next lookup finds it obsolete and loads the procedure again.
int META_procedure_existence_blocked(void* argument) {
    auto* procedure = static_cast<ProcedureBlock*>(argument);
    BlockingRoutineContext routine;
    EngineLock* lock = procedure->existence_lock;
    EngineContext* context = routine.enter(lock);
    // Marked before the lock is dropped, so that the block does not pass for current once the
    // other side can change the procedure.
    procedure->flags |= PRC_obsolete;
    LCK_drop(context, lock);
    return 0;
}

void META_release_procedures(EngineContext* context) {
    ProcedureVector* vector = context->database->procedures;
    for (uint32_t i = 0; vector && i < vector->count; ++i) {
        ProcedureBlock* procedure = vector->procedures[i];
        // Emptied before the release, so that code reached while the body is freed does not find
        // the block through the vector.
        vector->procedures[i] = nullptr;
        if (procedure) {
            procedure->flags &= static_cast<uint16_t>(~PRC_kept);
            release_block(context, procedure);
        }
    }
}

// Goes through the requests shared by the database's attachments: procedure bodies, trigger
// requests, internal requests and DDL requests. Without a database or an attachment there is
// nothing to do.
void META_disown_shared_requests(EngineContext* context, const AttachmentRecord* attachment) {
    DatabaseRecord* database = context->database;
    if (!database || !attachment)
        return;
    // Held for the whole walk and left through the guard, so an error on the way does not keep the
    // section locked.
    THR_critsec_enter(&database->request_cache_section);
    auto leave = make_scope_guard([database] { THR_critsec_leave(&database->request_cache_section); });
    const ProcedureVector* vector = database->procedures;
    for (uint32_t i = 0; vector && i < vector->count; ++i)
        if (const ProcedureBlock* procedure = vector->procedures[i])
            CMP_disown_request(procedure->request, attachment);
    each_trigger_list(context, [attachment](TriggerList* list) {
        for (uint32_t i = 0; i < list->count; ++i)
            CMP_disown_request(list->entries[i].request, attachment);
    });
    for (KEX_REQ* request : database->internal_requests)
        CMP_disown_request(request, attachment);
    for (KEX_REQ* request : database->ddl_requests)
        CMP_disown_request(request, attachment);
}

// Numbers count from 0, so with outputs A and B the name "B  " gives 1. A null procedure or an
// unknown name gives -1, and outputs without a row are skipped.
int META_procedure_output_number(const ProcedureBlock* procedure, std::string_view given) {
    const std::string_view name = given.substr(0, META_name_length(given));
    for (uint16_t i = 0; procedure && i < procedure->output_count; ++i) {
        const ProcedureParameter* parameter = procedure->outputs[i];
        if (parameter && parameter->name && parameter->name->view() == name)
            return i;
    }
    return -1;
}

// The seam object is a static that lasts as long as the program, so the compiler can hold its
// address without owning it.
void META_install_procedure_cache() { CMP_install_procedure_seam(&procedure_uses()); }

// Puts null in place of the seam.
void META_uninstall_procedure_cache() { CMP_install_procedure_seam(nullptr); }

}  // namespace Kolvane
