// external_calls.h: external functions of a database: their descriptions
// (FunctionBlock) built from their declarations, the choice among overloads,
// and the call itself, whose argument list libffi builds at run time from
// the declared C types (include/qvudf.h shows what the function receives).
#pragma once

// Life of a function: UDF_define_function builds the block from a
// declaration (the rows the catalogue holds for one function name), resolves
// its entry point through the module resolver and enters it in the
// database's symbol table, or behind the first block of its name as an
// overload.  Blocks live in the database's permanent pool for the life of
// the database.  UDF_lookup_function answers from the symbol table and
// otherwise asks the installed catalogue reader for the declarations.
//
// A call (UDF_evaluate) converts every argument before anything is called
// (conversion errors leave nothing called), leaves the engine scheduler for
// the call and enters it again afterwards.  A fault inside the external code
// is written to the server log with the function's fault text and the
// fault's description, and ends the process with exit code 3: nothing the
// code may have touched can be trusted afterwards.
//
// Used inside the engine scheduler; the blocks and the database's module
// list change only there.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/data/values/value_descriptor.h"
#include "engine/shared/objects/engine_records.h"

namespace Kolvane {

struct EngineSymbol;
struct TransactionRecord;

// How an argument passes (the catalogue's RDB$MECHANISM).  On the return
// argument a negative value means: free the returned memory after use.
enum class UdfMechanism : int32_t {
    by_value = 0,
    by_reference = 1,
    by_descriptor = 2,
    scalar_array = 4,
};

// The mechanism without its sign; kind() of an unknown number is
// by_reference (the argument is converted into the declared type and passed
// by address).
UdfMechanism UDF_mechanism_kind(int32_t mechanism);

struct FunctionArgument {
    ValueDescriptor descriptor;  // declared type; address null
    int32_t mechanism = 0;       // as declared, sign included
};

struct UdfCallShape;  // the prepared libffi call, private to the call code

struct FunctionBlock {
    const char* fault_text = nullptr;
    FunctionBlock* next = nullptr;    // next overload of the name
    EngineSymbol* symbol = nullptr;   // the first block's registration (shared by its overloads)
    void* entry = nullptr;            // null when it could not be resolved
    uint16_t highest_position = 0;
    uint16_t argument_count = 0;      // positions other than the return argument
    uint16_t return_argument = 0;     // 0: the function returns its result
    int32_t work_area_size = 0;       // bytes of argument slots, each a multiple of 8
    FunctionArgument* arguments = nullptr;  // positions 0 .. highest_position
    const char* name = nullptr;
    const char* module = nullptr;
    const char* entry_name = nullptr;  // cut at its first blank
    UdfCallShape* shape = nullptr;     // null when the entry is null
};

// One row of RDB$FUNCTION_ARGUMENTS.
struct FunctionArgumentRow {
    uint16_t position = 0;
    int32_t mechanism = 0;
    FieldTypeCode type = FieldTypeCode::Integer;
    int scale = 0;
    uint16_t length = 0;
    int sub_type = 0;
    int charset = 0;
};

// One row of RDB$FUNCTIONS with its arguments.
struct FunctionDeclaration {
    std::string name;
    std::string module;
    std::string entry;  // cut at its first blank when the block is built
    uint16_t return_argument = 0;
    std::vector<FunctionArgumentRow> arguments;
};

// The fault text of a function, as it is logged before the fault's own
// description.
std::string UDF_fault_text(const char* name, const char* entry, const char* module);

// Runs body(argument) under the guard of external code (blob filters use it
// too): a fault inside is written to the server log with fault_text and the
// fault's description, and ends the process with exit code 3.  body must
// hold nothing that needs unwinding when it faults.
void UDF_run_guarded(void (*body)(void* argument), void* argument, const char* fault_text);

// Builds the block of one declaration in the thread's database's permanent
// pool: descriptors (a CSTRING gets 1 added to its length), counts, the work
// area, the fault text, the entry point (MODL_resolve_function; a module the
// database already holds gives back the extra use), and enters it: a name
// not yet in the symbol table gets a new symbol, any other is chained
// behind the blocks of the name.  A position without a row is declared
// INTEGER by value.  -> the block (its entry null when the module or the
// entry was not found or UdfAccess refuses the module).  Without a
// database: bugcheck 164.
FunctionBlock* UDF_define_function(EngineContext* context, const FunctionDeclaration& declaration);

// The declarations of a name, read from the catalogue by a higher layer.
// -> false when there are none.
using FunctionCatalogueReader = bool (*)(EngineContext* context, const char* name,
                                         std::vector<FunctionDeclaration>* declarations);
void UDF_install_catalogue_reader(FunctionCatalogueReader reader);

// The first block of the name, or null: from the symbol table, else from
// the installed reader's declarations (each defined in order).
FunctionBlock* UDF_lookup_function(EngineContext* context, const char* name);

// The score of one overload for arguments of the actual types, or -1 when
// it cannot be called (no entry point, another number of arguments).  Per
// argument: a descriptor argument adds 10; a blob on either side makes the
// score 0 and ends the scoring; a declared type at or above the actual one
// adds 10 + kUdfTypeSpread - (declared - actual), so the nearest type above
// scores highest; a declared type below it adds 1.
inline constexpr int kUdfTypeSpread = 32;
int UDF_overload_score(const FunctionBlock* function, const ValueDescriptor* actual, size_t count);

// The overload with the highest score (the first of equal ones), or null.
FunctionBlock* UDF_resolve_overload(FunctionBlock* first, const ValueDescriptor* actual, size_t count);

// Where the result of a call goes, kept by the caller between calls: the
// descriptor, 8 bytes for fixed-length values and a text buffer that is
// reused when large enough (else replaced by one from the context's default
// pool).
struct UdfResultSlot {
    ValueDescriptor* descriptor = nullptr;
    uint8_t* inline_bytes = nullptr;  // 8 bytes, 8-aligned
    CountedString** text = nullptr;
};

// Calls the function with the argument values (count of them; a null
// pointer or a descriptor flagged DESC_NULL is a null value) -> the result's
// descriptor, or null for a null result.  Blobs are read and created in
// transaction.  Errors: wish_list with blobnotsup "conversion" for a
// non-blob value of a blob argument, engine message 169 for a result the
// declaration cannot return, funnotdef for a block without an entry point,
// the conversion errors of the arguments; a blob routine's error is raised
// once the function has returned.
ValueDescriptor* UDF_evaluate(EngineContext* context, TransactionRecord* transaction, const FunctionBlock* function,
                              const ValueDescriptor* const* arguments, size_t count, const UdfResultSlot& result);

// Gives back every module the database holds (MODL_unload), at shutdown.
void UDF_unload_modules(EngineContext* context);

// Called at attach and create: lets the character-set loader find the
// functions a database declares under its reserved names.
void UDF_initialize();

}  // namespace Kolvane
