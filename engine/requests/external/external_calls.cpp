// external_calls.cpp: external function descriptions, overload scores and
// the call through libffi, with the blob routines handed to external code.
#include "engine/requests/external/external_calls.h"

#include <ffi.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <string_view>

#include "common/config/modules.h"
#include "common/errors/exceptions.h"
#include "common/memory/scope_guard.h"
#include "common/threads/os_exception.h"
#include "common/threads/scheduler.h"
#include "engine/requests/external/charset_libraries.h"
#include "engine/requests/external/symbol_table.h"
#include "engine/shared/base/engine_errors.h"
#include "engine/storage/blobs/array_slice.h"
#include "engine/storage/blobs/blob.h"
#include "engine/data/values/conversions.h"
#include "engine/data/values/stored_descriptor.h"
#include "platform/fault.h"
#include "platform/process.h"
#include "qvapi.h"
#include "qvudf.h"

namespace Kolvane {

// The descriptor external code sees is the engine's own.
static_assert(sizeof(QEL_UDF_DESCRIPTOR) == sizeof(ValueDescriptor));
static_assert(offsetof(QEL_UDF_DESCRIPTOR, dtype) == offsetof(ValueDescriptor, dtype));
static_assert(offsetof(QEL_UDF_DESCRIPTOR, scale) == offsetof(ValueDescriptor, scale));
static_assert(offsetof(QEL_UDF_DESCRIPTOR, length) == offsetof(ValueDescriptor, length));
static_assert(offsetof(QEL_UDF_DESCRIPTOR, sub_type) == offsetof(ValueDescriptor, sub_type));
static_assert(offsetof(QEL_UDF_DESCRIPTOR, flags) == offsetof(ValueDescriptor, flags));
static_assert(offsetof(QEL_UDF_DESCRIPTOR, address) == offsetof(ValueDescriptor, address));
static_assert(QEL_UDF_DESCRIPTOR_NULL == DESC_NULL);
static_assert(sizeof(QEL_BLOB_CONTROL) == 48 && offsetof(QEL_BLOB_CONTROL, segment_count) == 16 &&
              offsetof(QEL_BLOB_CONTROL, put_segment) == 32 && offsetof(QEL_BLOB_CONTROL, seek) == 40);

struct UdfCallShape {
    ffi_cif cif;
    ffi_type** types;  // one per position 1 .. highest
    bool result_supported;
};

namespace {

constexpr int kSymbolBugcheck = 164;
constexpr int kUnsupportedResultMessage = 169;
constexpr size_t kLocalWorkArea = 800;

// Modules each database holds uses of, given back at its shutdown.
std::mutex g_modules_lock;
std::map<const DatabaseRecord*, std::vector<UdfModule*>>& database_modules() {
    static std::map<const DatabaseRecord*, std::vector<UdfModule*>> modules;
    return modules;
}

std::atomic<FunctionCatalogueReader> g_catalogue_reader{nullptr};

size_t round_up_8(size_t length) { return (length + 7) & ~size_t{7}; }

bool is_blob(const ValueDescriptor& descriptor) { return descriptor.dtype == DT_BLOB; }

// Bytes of the work area one position takes.
size_t slot_size(const FunctionArgument& argument) {
    if (is_blob(argument.descriptor))
        return sizeof(QEL_BLOB_CONTROL);
    if (UDF_mechanism_kind(argument.mechanism) == UdfMechanism::scalar_array)
        return round_up_8(sizeof(QEL_SCALAR_ARRAY));
    return round_up_8(argument.descriptor.length < 8 ? 8 : argument.descriptor.length);
}

// The C type of a value of this descriptor passed by value, or null when it
// only ever passes by address.
ffi_type* value_type(const ValueDescriptor& descriptor) {
    switch (descriptor.dtype) {
    case DT_SMALLINT:
        return &ffi_type_sint16;
    case DT_INTEGER:
    case DT_DATE:
        return &ffi_type_sint32;
    case DT_TIME:
        return &ffi_type_uint32;
    case DT_BIGINT:
        return &ffi_type_sint64;
    case DT_FLOAT:
        return &ffi_type_float;
    case DT_DOUBLE:
        return &ffi_type_double;
    default:
        return nullptr;
    }
}

// The C type of position p's argument.
ffi_type* argument_type(const FunctionBlock& function, uint16_t position) {
    const FunctionArgument& argument = function.arguments[position];
    if (position == function.return_argument || is_blob(argument.descriptor) ||
        UDF_mechanism_kind(argument.mechanism) != UdfMechanism::by_value)
        return &ffi_type_pointer;
    ffi_type* type = value_type(argument.descriptor);
    return type ? type : &ffi_type_pointer;
}

// Fixed-length results read through a returned pointer.
bool readable_by_reference(uint8_t dtype) {
    switch (dtype) {
    case DT_SMALLINT:
    case DT_INTEGER:
    case DT_FLOAT:
    case DT_DATE:
    case DT_TIME:
    case DT_DOUBLE:
    case DT_BIGINT:
    case DT_TIMESTAMP:
        return true;
    default:
        return CONV_is_text_type(dtype);
    }
}

// The C type the function returns; *supported false for a declaration
// whose result cannot come back.
ffi_type* return_type(const FunctionBlock& function, bool* supported) {
    *supported = true;
    if (function.return_argument)
        return &ffi_type_void;
    const FunctionArgument& result = function.arguments[0];
    if (result.mechanism != 0) {
        *supported = readable_by_reference(result.descriptor.dtype);
        return &ffi_type_pointer;
    }
    ffi_type* type = value_type(result.descriptor);
    if (!type) {
        *supported = false;
        return &ffi_type_void;
    }
    return type;
}

template <class T>
T* pool_new_array(BlockPool* pool, size_t count) {
    void* memory = pool->allocate(sizeof(T) * (count ? count : 1), 0);
    T* array = static_cast<T*>(memory);
    for (size_t i = 0; i < count; ++i)
        new (&array[i]) T();
    return array;
}

const char* pool_copy(BlockPool* pool, std::string_view text) {
    char* copy = static_cast<char*>(pool->allocate(text.size() + 1, 0));
    std::memcpy(copy, text.data(), text.size());
    copy[text.size()] = '\0';
    return copy;
}

std::string_view cut_at_blank(const char* name) {
    const std::string_view text(name ? name : "");
    return text.substr(0, text.find(' '));
}

// Prepares the libffi call of a block whose entry point is known.
UdfCallShape* prepare_shape(BlockPool* pool, const FunctionBlock& function) {
    auto* shape = static_cast<UdfCallShape*>(pool->allocate(sizeof(UdfCallShape), 0));
    std::memset(shape, 0, sizeof *shape);
    shape->types = pool_new_array<ffi_type*>(pool, function.highest_position);
    for (uint16_t position = 1; position <= function.highest_position; ++position)
        shape->types[position - 1] = argument_type(function, position);
    ffi_type* result = return_type(function, &shape->result_supported);
    if (ffi_prep_cif(&shape->cif, FFI_DEFAULT_ABI, function.highest_position, result, shape->types) != FFI_OK)
        return nullptr;
    return shape;
}

// Resolves the entry point and keeps the database's count of the module's
// uses at one per module.
void* resolve_entry(DatabaseRecord* database, const char* module, const char* entry) {
    const UdfModule* before = MODL_find_loaded(module);
    const int32_t uses_before = before ? before->use_count : 0;
    void* address = MODL_resolve_function(module, entry);
    UdfModule* loaded = MODL_find_loaded(module);
    if (!loaded || (loaded == before && loaded->use_count <= uses_before))
        return address;  // answered by the built-in table, or nothing loaded
    const std::lock_guard hold(g_modules_lock);
    std::vector<UdfModule*>& held = database_modules()[database];
    for (UdfModule* module_held : held)
        if (module_held == loaded) {
            MODL_unload(loaded);
            return address;
        }
    held.push_back(loaded);
    return address;
}

void enter_in_symbols(BlockPool* pool, FunctionBlock* block) {
    if (EngineSymbol* symbol = SYM_lookup(block->name)) {
        auto* first = static_cast<FunctionBlock*>(symbol->object);
        FunctionBlock* last = first;
        while (last->next)
            last = last->next;
        last->next = block;
        block->symbol = symbol;
        return;
    }
    auto* symbol = new (pool->allocate(sizeof(EngineSymbol), 0)) EngineSymbol();
    symbol->name = block->name;
    symbol->kind = SymbolKind::function;
    symbol->object = block;
    block->symbol = symbol;
    SYM_insert(symbol);
}

// ---- the blob routines of external code ----

// What a blob control structure's handle points at.
struct BlobAccess {
    EngineContext* context = nullptr;
    BlobHandle* blob = nullptr;
    bool created = false;
    std::exception_ptr* error = nullptr;  // the call's first error of a routine
};

// Runs body inside the engine scheduler; an error is kept for the caller
// of the function (it cannot travel through external code).  -> whether
// the body ran to its end.
template <class Body>
bool in_engine(BlobAccess* access, Body body) {
    if (!access || !access->blob || *access->error)
        return false;
    std::optional<EngineEntryGuard> entered;
    if (!SCH_thread_holds_engine())
        entered.emplace();
    try {
        body();
        return true;
    } catch (...) {
        *access->error = std::current_exception();
        return false;
    }
}

int16_t blob_get_segment(void* handle, unsigned char* buffer, uint16_t length, uint16_t* read) {
    auto* access = static_cast<BlobAccess*>(handle);
    int16_t answer = 0;
    uint16_t got = 0;
    in_engine(access, [&] {
        got = BLOB_get_segment(access->context, access->blob, buffer, length);
        if (access->blob->flags & BLOBF_EOF)
            answer = 0;
        else
            answer = access->blob->fragment_size ? -1 : 1;
    });
    if (read)
        *read = got;
    return answer;
}

void blob_put_segment(void* handle, const unsigned char* buffer, uint16_t length) {
    auto* access = static_cast<BlobAccess*>(handle);
    in_engine(access, [&] { BLOB_put_segment(access->context, access->blob, buffer, length); });
}

int32_t blob_seek(void* handle, int32_t mode, int32_t offset) {
    auto* access = static_cast<BlobAccess*>(handle);
    uint32_t position = 0;
    in_engine(access, [&] { position = BLOB_seek(access->blob, mode, offset); });
    return static_cast<int32_t>(position);
}

void fill_blob_control(QEL_BLOB_CONTROL* control, BlobAccess* access) {
    control->get_segment = &blob_get_segment;
    control->handle = access;
    control->segment_count = static_cast<int32_t>(access->blob->segment_count);
    control->longest_segment = access->blob->longest_segment;
    control->total_length = static_cast<int32_t>(access->blob->length);
    control->put_segment = &blob_put_segment;
    control->seek = &blob_seek;
}

// ---- one call ----

// Reports a fault of external code and ends the process.  Every kind ends
// it, those the general reporter lets pass included: the fault came from
// code whose state is unknown.  The engine is not entered first: the thread
// that holds it may be waiting for something this one holds, and the log
// entry is one append of its own.
[[noreturn]] void report_fault(const char* fault_text, plat::FaultKind kind) {
    char text[2048];
    const size_t length = plat::format_fault_text(kind, fault_text, text, sizeof text);
    vtd__write_log("%.*s", static_cast<int>(length), text);
    plat::process::exit(SYNC_os_exception_exit_code);
}

class ExternalCall {
public:
    ExternalCall(EngineContext* context, TransactionRecord* transaction, const FunctionBlock& function,
                 const UdfResultSlot& result)
        : context_(context), transaction_(transaction), function_(function), result_(result) {
        const size_t positions = function.highest_position;
        values_.resize(positions);
        pointers_.resize(positions);
        descriptors_.resize(positions);
        blobs_.reserve(positions);
        const auto work = static_cast<size_t>(function.work_area_size);
        if (work > kLocalWorkArea) {
            allocated_.resize(work / 8 + 1);
            work_area_ = reinterpret_cast<uint8_t*>(allocated_.data());
        } else {
            work_area_ = reinterpret_cast<uint8_t*>(local_);
        }
        std::memset(work_area_, 0, work);
    }

    // On the way out with an error: the blobs still open are closed (a
    // created one cancelled); their own errors give way to the first one.
    ~ExternalCall() {
        for (BlobAccess& access : blobs_) {
            if (!access.blob)
                continue;
            try {
                if (access.created)
                    BLOB_cancel(context_, access.blob);
                else
                    BLOB_close(context_, access.blob);
            } catch (const status_exception&) {
            }
            access.blob = nullptr;
        }
    }

    ExternalCall(const ExternalCall&) = delete;
    ExternalCall& operator=(const ExternalCall&) = delete;

    ValueDescriptor* run(const ValueDescriptor* const* arguments, size_t count);

private:
    void prepare_result();
    void pass_argument(uint16_t position, const ValueDescriptor* value, uint8_t* slot);
    void pass_return_argument(uint16_t position, uint8_t* slot);
    void pass_blob(uint16_t position, const ValueDescriptor* value, uint8_t* slot);
    void pass_scalar_array(uint16_t position, const ValueDescriptor* value, uint8_t* slot);
    void pass_address(uint16_t position, void* address) {
        pointers_[position - 1] = address;
        values_[position - 1] = &pointers_[position - 1];
    }
    BlobAccess* add_blob(BlobHandle* blob, bool created) {
        blobs_.push_back(BlobAccess{context_, blob, created, &routine_error_});
        return &blobs_.back();
    }
    void call();
    ValueDescriptor* take_result();
    ValueDescriptor* result_by_reference(void* returned);
    uint8_t* text_buffer(size_t length);
    void close_blobs();

    EngineContext* context_;
    TransactionRecord* transaction_;
    const FunctionBlock& function_;
    const UdfResultSlot& result_;
    std::vector<void*> values_;      // libffi's argument addresses
    std::vector<void*> pointers_;    // the pointers passed by address
    std::vector<ValueDescriptor> descriptors_;
    std::vector<BlobAccess> blobs_;  // reserved: addresses stay
    std::deque<std::vector<uint8_t>> arrays_;  // elements of scalar arrays, freed with the call
    std::exception_ptr routine_error_;
    alignas(16) uint8_t returned_[16] = {};
    alignas(8) uint64_t local_[kLocalWorkArea / 8] = {};
    std::vector<uint64_t> allocated_;
    uint8_t* work_area_ = nullptr;
};

uint8_t* ExternalCall::text_buffer(size_t length) {
    CountedString*& text = *result_.text;
    if (!text || text->length < length) {
        BlockPool* pool = context_ && context_->default_pool ? context_->default_pool : MEM_default_pool();
        auto* fresh = new (pool->allocate(CountedString::bytes_for(length), 0)) CountedString;
        fresh->length = static_cast<uint16_t>(length);
        if (text)
            BlockPool::release(text);
        text = fresh;
    }
    return reinterpret_cast<uint8_t*>(text->text());
}

// The result value takes the declared type of the result position.
void ExternalCall::prepare_result() {
    ValueDescriptor& result = *result_.descriptor;
    result = function_.arguments[function_.return_argument].descriptor;
    result.flags = 0;
    if (CONV_is_text_type(result.dtype)) {
        result.address = text_buffer(result.length);
        std::memset(result.address, 0, result.length);
    } else {
        result.address = result_.inline_bytes;
        std::memset(result.address, 0, 8);
        if (result.length > 8)
            ERRS_raise_message(kUnsupportedResultMessage);
    }
}

void ExternalCall::pass_return_argument(uint16_t position, uint8_t* slot) {
    const FunctionArgument& argument = function_.arguments[position];
    ValueDescriptor& result = *result_.descriptor;
    if (is_blob(argument.descriptor)) {
        BlobId id;
        BlobHandle* blob = BLOB_create(context_, transaction_, &id);
        CONV_store(result.address, id);
        auto* control = reinterpret_cast<QEL_BLOB_CONTROL*>(slot);
        fill_blob_control(control, add_blob(blob, true));
        pass_address(position, control);
    } else if (UDF_mechanism_kind(argument.mechanism) == UdfMechanism::by_descriptor) {
        pass_address(position, &result);
    } else {
        pass_address(position, result.address);
    }
}

void ExternalCall::pass_blob(uint16_t position, const ValueDescriptor* value, uint8_t* slot) {
    auto* control = reinterpret_cast<QEL_BLOB_CONTROL*>(slot);
    pass_address(position, control);
    if (!value)
        return;  // a null blob: a structure of zeroes
    if (value->dtype != DT_BLOB && value->dtype != DT_QUAD)
        ERRS_post_error(qel_wish_list,
                        {STATUS_ARG_CODE, qel_blobnotsup, STATUS_ARG_STRING, STATUS_word("conversion")});
    BlobHandle* blob = BLOB_open(context_, transaction_, CONV_load<BlobId>(value->address));
    fill_blob_control(control, add_blob(blob, false));
}

// The array is read whole; elements of another type, scale or length than
// the declared element are converted into a buffer of the declared ones.
void ExternalCall::pass_scalar_array(uint16_t position, const ValueDescriptor* value, uint8_t* slot) {
    auto* array = reinterpret_cast<QEL_SCALAR_ARRAY*>(slot);
    pass_address(position, array);
    if (!value)
        return;  // a null array: a structure of zeroes
    if (value->dtype != DT_ARRAY && value->dtype != DT_QUAD && value->dtype != DT_BLOB)
        ERRS_post_error(qel_wish_list,
                        {STATUS_ARG_CODE, qel_blobnotsup, STATUS_ARG_STRING, STATUS_word("conversion")});
    ArrayDescription description{};
    BlobHandle* blob = BLOB_open_array(context_, transaction_, CONV_load<BlobId>(value->address), &description);
    const size_t stored_length = description.total_length > 0 ? static_cast<size_t>(description.total_length) : 0;
    std::vector<uint8_t>& stored = arrays_.emplace_back(stored_length);
    BLOB_read_all(context_, blob, stored.data(), static_cast<uint32_t>(stored_length));

    const ValueDescriptor declared = function_.arguments[position].descriptor;
    const StoredDescriptor stored_element = description.dimension[0].descriptor;
    const ValueDescriptor element = CONV_descriptor_from_stored(stored_element, nullptr);
    const size_t count = description.count > 0 ? static_cast<size_t>(description.count) : 0;
    uint8_t* elements = stored.data();
    if (element.dtype != declared.dtype || element.scale != declared.scale || element.length != declared.length) {
        std::vector<uint8_t>& converted = arrays_.emplace_back(count * declared.length);
        for (size_t i = 0; i < count && (i + 1) * element.length <= stored.size(); ++i) {
            ValueDescriptor from = element;
            from.address = stored.data() + i * element.length;
            ValueDescriptor to = declared;
            to.address = converted.data() + i * declared.length;
            CONV_move_value(from, to);
        }
        elements = converted.data();
    }
    std::memcpy(&array->element, &declared, sizeof declared);
    array->element.address = elements;
    array->dimensions = description.dimensions;
    for (int i = 0; i < description.dimensions && i < QEL_ARRAY_DIMENSIONS; ++i)
        array->bounds[i] = {description.dimension[i].lower, description.dimension[i].upper};
}

void ExternalCall::pass_argument(uint16_t position, const ValueDescriptor* value, uint8_t* slot) {
    const FunctionArgument& argument = function_.arguments[position];
    if (is_blob(argument.descriptor))
        return pass_blob(position, value, slot);
    const UdfMechanism kind = UDF_mechanism_kind(argument.mechanism);
    if (kind == UdfMechanism::by_descriptor) {
        if (!value)
            return pass_address(position, nullptr);
        descriptors_[position - 1] = *value;
        return pass_address(position, &descriptors_[position - 1]);
    }
    if (kind == UdfMechanism::scalar_array)
        return pass_scalar_array(position, value, slot);
    ValueDescriptor target = argument.descriptor;
    target.address = slot;
    if (value)
        CONV_move_value(*value, target);
    if (function_.shape->types[position - 1] == &ffi_type_pointer)
        pass_address(position, slot);
    else
        values_[position - 1] = slot;
}

void ExternalCall::call() {
    struct Frame {
        UdfCallShape* shape;
        void* entry;
        void* returned;
        void** values;
    } frame{function_.shape, function_.entry, returned_, values_.data()};
    std::optional<EngineLeaveGuard> outside;
    if (SCH_thread_holds_engine())
        outside.emplace();
    const plat::FaultKind fault = plat::run_guarded(
        [](void* argument) {
            auto* f = static_cast<Frame*>(argument);
            ffi_call(&f->shape->cif, reinterpret_cast<void (*)()>(f->entry), f->returned, f->values);
        },
        &frame);
    if (fault != plat::FaultKind::none)
        report_fault(function_.fault_text, fault);
}

ValueDescriptor* ExternalCall::result_by_reference(void* returned) {
    const FunctionArgument& declared = function_.arguments[0];
    const auto free_guard = make_scope_guard([&] {
        if (declared.mechanism < 0)
            std::free(returned);
    });
    if (!returned)
        return nullptr;
    const uint8_t* address = static_cast<const uint8_t*>(returned);
    if (UDF_mechanism_kind(declared.mechanism) == UdfMechanism::by_descriptor) {
        const auto* descriptor = static_cast<const ValueDescriptor*>(returned);
        if ((descriptor->flags & DESC_NULL) || !descriptor->address)
            return nullptr;
        address = descriptor->address;
    }
    ValueDescriptor& result = *result_.descriptor;
    if (CONV_is_text_type(result.dtype)) {
        const char* text = reinterpret_cast<const char*>(address);
        const size_t length = std::strlen(text);
        const ValueDescriptor source =
            CONV_describe_text(DT_CSTRING, result.sub_type,
                               static_cast<uint16_t>(length + 1 > UINT16_MAX ? UINT16_MAX : length + 1),
                               const_cast<char*>(text));
        CONV_move_value(source, result);
    } else {
        std::memcpy(result.address, address, result.length);
    }
    return &result;
}

ValueDescriptor* ExternalCall::take_result() {
    ValueDescriptor& result = *result_.descriptor;
    if (function_.return_argument) {
        const FunctionArgument& argument = function_.arguments[function_.return_argument];
        if (UDF_mechanism_kind(argument.mechanism) == UdfMechanism::by_descriptor && (result.flags & DESC_NULL))
            return nullptr;
        return &result;
    }
    if (function_.arguments[0].mechanism != 0) {
        void* returned = nullptr;
        std::memcpy(&returned, returned_, sizeof returned);
        return result_by_reference(returned);
    }
    // libffi widens integral results narrower than a register to ffi_arg.
    ffi_arg word = 0;
    std::memcpy(&word, returned_, sizeof word);
    switch (result.dtype) {
    case DT_SMALLINT:
        CONV_store(result.address, static_cast<int16_t>(word));
        break;
    case DT_INTEGER:
    case DT_DATE:
        CONV_store(result.address, static_cast<int32_t>(word));
        break;
    case DT_TIME:
        CONV_store(result.address, static_cast<uint32_t>(word));
        break;
    default:  // float, double, bigint: their own bytes
        std::memcpy(result.address, returned_, result.length);
        break;
    }
    return &result;
}

ValueDescriptor* ExternalCall::run(const ValueDescriptor* const* arguments, size_t count) {
    if (!function_.entry || !function_.shape)
        ERRS_post_error(qel_funnotdef, {STATUS_ARG_STRING, STATUS_word(function_.name)});
    if (!function_.shape->result_supported)
        ERRS_raise_message(kUnsupportedResultMessage);
    prepare_result();
    size_t next = 0;
    uint8_t* slot = work_area_;
    for (uint16_t position = 1; position <= function_.highest_position; ++position) {
        if (position == function_.return_argument) {
            pass_return_argument(position, slot);
        } else {
            const ValueDescriptor* value = next < count ? arguments[next] : nullptr;
            ++next;
            if (value && (value->flags & DESC_NULL))
                value = nullptr;
            pass_argument(position, value, slot);
        }
        slot += slot_size(function_.arguments[position]);
    }
    call();
    if (routine_error_)
        std::rethrow_exception(routine_error_);
    close_blobs();
    return take_result();
}

// After the call: the blobs opened for arguments are released, the one
// created for the result stays as a temporary blob of the transaction.
void ExternalCall::close_blobs() {
    for (BlobAccess& access : blobs_) {
        BlobHandle* blob = access.blob;
        access.blob = nullptr;
        if (blob)
            BLOB_close(context_, blob);
    }
}

// The character-set loader's view of a declared function: the first
// block of the name in the thread's database.
bool intl_function_lookup(const char* name, IntlFunctionDeclaration* declaration) {
    EngineContext* context = ENG_current_context();
    const FunctionBlock* function = context && context->database ? UDF_lookup_function(context, name) : nullptr;
    if (!function)
        return false;
    declaration->module = function->module;
    declaration->entry = function->entry_name;
    declaration->return_position = function->return_argument;
    declaration->argument_count = function->argument_count;
    declaration->positions.clear();
    for (uint16_t position = 0; position <= function->highest_position; ++position)
        declaration->positions.push_back(
            {function->arguments[position].descriptor.dtype, function->arguments[position].mechanism});
    return true;
}

}  // namespace

UdfMechanism UDF_mechanism_kind(int32_t mechanism) {
    switch (mechanism < 0 ? -mechanism : mechanism) {
    case 0:
        return UdfMechanism::by_value;
    case 2:
        return UdfMechanism::by_descriptor;
    case 4:
        return UdfMechanism::scalar_array;
    default:
        return UdfMechanism::by_reference;
    }
}

void UDF_run_guarded(void (*body)(void* argument), void* argument, const char* fault_text) {
    const plat::FaultKind fault = plat::run_guarded(body, argument);
    if (fault != plat::FaultKind::none)
        report_fault(fault_text, fault);
}

std::string UDF_fault_text(const char* name, const char* entry, const char* module) {
    return std::string("The user defined function: \t") + (name ? name : "") +
           "\n\t   referencing entrypoint: \t" + (entry ? entry : "") +
           "\n\t                in module: \t" + (module ? module : "") + "\n\tcaused the fatal exception:";
}

FunctionBlock* UDF_define_function(EngineContext* context, const FunctionDeclaration& declaration) {
    DatabaseRecord* database = context ? context->database : nullptr;
    if (!database)
        ERRS_raise_bugcheck(kSymbolBugcheck);
    BlockPool* pool = database->permanent_pool ? database->permanent_pool : MEM_default_pool();

    uint16_t highest = declaration.return_argument;
    for (const FunctionArgumentRow& row : declaration.arguments)
        highest = std::max(highest, row.position);
    auto* block = new (pool->allocate(sizeof(FunctionBlock), 0)) FunctionBlock();
    block->highest_position = highest;
    block->return_argument = declaration.return_argument;
    block->arguments = pool_new_array<FunctionArgument>(pool, size_t{highest} + 1);
    for (uint16_t position = 0; position <= highest; ++position)
        block->arguments[position].descriptor = CONV_describe(DT_INTEGER, 4, nullptr);
    for (const FunctionArgumentRow& row : declaration.arguments) {
        FunctionArgument& argument = block->arguments[row.position];
        const uint16_t length =
            row.type == FieldTypeCode::Cstring ? static_cast<uint16_t>(row.length + 1) : row.length;
        CONV_desc_from_type(&argument.descriptor, row.type, row.scale, length, row.sub_type, row.charset, 0);
        argument.mechanism = row.mechanism;
    }
    int32_t work = 0;
    for (uint16_t position = 1; position <= highest; ++position) {
        work += static_cast<int32_t>(slot_size(block->arguments[position]));
        if (position != block->return_argument)
            ++block->argument_count;
    }
    block->work_area_size = work;

    const std::string_view entry = cut_at_blank(declaration.entry.c_str());
    block->name = pool_copy(pool, declaration.name);
    block->module = pool_copy(pool, declaration.module);
    block->entry_name = pool_copy(pool, entry);
    block->fault_text = pool_copy(pool, UDF_fault_text(block->name, block->entry_name, block->module));
    block->entry = resolve_entry(database, block->module, block->entry_name);
    if (block->entry) {
        block->shape = prepare_shape(pool, *block);
        if (!block->shape)
            block->entry = nullptr;
    }
    enter_in_symbols(pool, block);
    return block;
}

void UDF_install_catalogue_reader(FunctionCatalogueReader reader) { g_catalogue_reader.store(reader); }

FunctionBlock* UDF_lookup_function(EngineContext* context, const char* name) {
    if (!name)
        return nullptr;
    if (EngineSymbol* symbol = SYM_lookup(name))
        return static_cast<FunctionBlock*>(symbol->object);
    const FunctionCatalogueReader reader = g_catalogue_reader.load();
    std::vector<FunctionDeclaration> declarations;
    if (!reader || !reader(context, name, &declarations) || declarations.empty())
        return nullptr;
    FunctionBlock* first = nullptr;
    for (const FunctionDeclaration& declaration : declarations) {
        FunctionBlock* block = UDF_define_function(context, declaration);
        if (!first)
            first = block;
    }
    return first;
}

int UDF_overload_score(const FunctionBlock* function, const ValueDescriptor* actual, size_t count) {
    if (!function || !function->entry || function->argument_count != count)
        return -1;
    int score = 0;
    size_t next = 0;
    for (uint16_t position = 1; position <= function->highest_position; ++position) {
        if (position == function->return_argument)
            continue;
        const FunctionArgument& declared = function->arguments[position];
        const ValueDescriptor& given = actual[next++];
        if (UDF_mechanism_kind(declared.mechanism) == UdfMechanism::by_descriptor)
            score += 10;
        if (is_blob(declared.descriptor) || is_blob(given))
            return 0;
        if (declared.descriptor.dtype >= given.dtype)
            score += 10 + kUdfTypeSpread - (declared.descriptor.dtype - given.dtype);
        else
            score += 1;
    }
    return score;
}

FunctionBlock* UDF_resolve_overload(FunctionBlock* first, const ValueDescriptor* actual, size_t count) {
    FunctionBlock* best = nullptr;
    int best_score = -1;
    for (FunctionBlock* candidate = first; candidate; candidate = candidate->next) {
        const int score = UDF_overload_score(candidate, actual, count);
        if (score > best_score) {
            best = candidate;
            best_score = score;
        }
    }
    return best;
}

ValueDescriptor* UDF_evaluate(EngineContext* context, TransactionRecord* transaction, const FunctionBlock* function,
                              const ValueDescriptor* const* arguments, size_t count, const UdfResultSlot& result) {
    if (!function)
        ERRS_post_error(qel_funnotdef, {STATUS_ARG_STRING, STATUS_word("")});
    ExternalCall call(context, transaction, *function, result);
    return call.run(arguments, count);
}

void UDF_unload_modules(EngineContext* context) {
    const DatabaseRecord* database = context ? context->database : nullptr;
    std::vector<UdfModule*> held;
    {
        const std::lock_guard hold(g_modules_lock);
        auto found = database_modules().find(database);
        if (found == database_modules().end())
            return;
        held.swap(found->second);
        database_modules().erase(found);
    }
    while (!held.empty()) {
        MODL_unload(held.back());
        held.pop_back();
    }
}

void UDF_initialize() { CSET_install_function_lookup(&intl_function_lookup); }

}  // namespace Kolvane
