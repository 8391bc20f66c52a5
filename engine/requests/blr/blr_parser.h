// blr_parser.h: the BLR parser: one request string read into a tree of
// TreeNodes and the ParseScratch record the compiler needs next (contexts
// and streams, messages, variables, dependencies), with every name resolved
// through a BlrNameResolver.
#pragma once

// Reading a request: the version byte (4 or 5, else `wroblrver`), one verb
// of any class with its operands, depth first, each nested verb checked
// against the class its place expects, then blr_eoc (76).  After a block's
// statement only error_handler verbs stand until its 255: any other verb
// there is the syntax error expecting "blr_error_handler".
//
// Every fault is posted as {invalid_blr, offset of the offending byte,
// specific code, its arguments} and thrown as Kolvane::status_exception;
// syntax errors carry `syntaxerr` with the expected text, the offset and
// the byte.  The parser reads only the length bytes it is given: a string
// that ends early is a syntax error expecting "more BLR" at its length
// (byte -1); nesting deeper than kBlrParseMaxNesting is `imp_exc`; a name
// longer than kBlrMaxNameLength is a syntax error expecting "name" with its
// length byte.  No string, however malformed, reaches a bugcheck.
//
// Nothing is rolled back: the scratch record and the nodes made so far
// live in the context's default pool (the compilation's), which the caller
// releases.
//
// Names: the parser asks its resolver for relations, fields, procedures,
// functions, generators, exceptions and indices.  The metadata level
// implements it over the metadata cache; without a resolver nothing is
// known (every name is refused as not defined).

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "engine/requests/blr/blr_nodes.h"
#include "engine/shared/base/engine_errors.h"
#include "engine/shared/objects/metadata_records.h"

namespace Kolvane {

struct AccessItem;
struct ResourceItem;
struct NumberBitmap;

inline constexpr int16_t kParseScratchType = 15;
inline constexpr int kBlrParseMaxNesting = 256;
inline constexpr size_t kBlrMaxNameLength = 31;
inline constexpr int kBlrMaxStreams = 256;
inline constexpr int kScratchInitialSlots = 5;

// ParseScratch flags.
inline constexpr uint16_t kScratchInternal = 0x1;
inline constexpr uint16_t kScratchDependencies = 0x2;
inline constexpr uint16_t kScratchIgnoreAccess = 0x4;
inline constexpr uint16_t kScratchVersion4 = 0x8;
inline constexpr uint16_t kScratchTolerateFields = 0x20;

// Slot flags.
inline constexpr uint16_t kSlotTrigger = 0x1;
inline constexpr uint16_t kSlotInUse = 0x2;
inline constexpr uint16_t kSlotTriggerContext = 0x8;

// A procedure as the parser needs it (the metadata cache's procedure block
// behind it).
struct BlrProcedure {
    void* block = nullptr;  // kept in the nodes
    uint16_t id = 0;
    const char* name = "";
    uint16_t inputs = 0;
    uint16_t outputs = 0;
    RecordFormat* input_format = nullptr;   // two message fields per parameter: value, null flag
    RecordFormat* output_format = nullptr;
    const char* security_class = nullptr;   // checked for execute access
    const AccessItem* access = nullptr;     // what its body request needs (null until compiled)
};

// What the parser asks about names.  The default answers: nothing is known.
class BlrNameResolver {
public:
    virtual ~BlrNameResolver() = default;
    virtual RelationBlock* find_relation(EngineContext*, std::string_view) const { return nullptr; }
    virtual RelationBlock* find_relation_by_id(EngineContext*, uint16_t) const { return nullptr; }
    // Loads the relation's definition (its fields) when it is not yet loaded.
    virtual void load_relation(EngineContext*, RelationBlock*) const {}
    // -> the field id, or -1.
    virtual int find_field_id(EngineContext*, RelationBlock*, std::string_view) const { return -1; }
    virtual const BlrProcedure* find_procedure(EngineContext*, std::string_view) const { return nullptr; }
    virtual const BlrProcedure* find_procedure_by_id(EngineContext*, uint16_t) const { return nullptr; }
    // -> the output parameter's number, or -1.
    virtual int find_procedure_output(EngineContext*, const BlrProcedure*, std::string_view) const { return -1; }
    // -> the function (null: none); *has_entry tells whether any of its
    // overloads has an entry point.
    virtual void* find_function(EngineContext*, std::string_view, bool* has_entry) const {
        *has_entry = false;
        return nullptr;
    }
    // The descriptor of the value a function that find_function gave
    // returns (its return argument), for the compiler.  -> false when it is
    // not known.
    virtual bool function_result(EngineContext*, const void*, ValueDescriptor*) const { return false; }
    // -> ids, or -1.
    virtual int find_generator(EngineContext*, std::string_view) const { return -1; }
    virtual int find_exception(EngineContext*, std::string_view) const { return -1; }
    virtual int find_index(EngineContext*, RelationBlock*, std::string_view) const { return -1; }
};

// One slot, by context number and by stream number at once.
struct ScratchSlot {
    uint8_t stream = 0;            // the stream this context maps to
    uint16_t flags = 0;            // kSlot*
    RelationBlock* relation = nullptr;
    CountedString* alias = nullptr;
    const BlrProcedure* procedure = nullptr;
    TreeNode* message = nullptr;   // the node_message of this number
    // ---- the compiler's (engine/requests/compiler/compiler_scratch.h) ----
    uint16_t stream_flags = 0;     // kStream*
    uint8_t view_stream = 0;       // the stream of the view this one was reached through
    RelationBlock* view = nullptr; // that view, or null
    uint8_t* stream_map = nullptr; // 256 bytes for a stream whose view was expanded
    RecordFormat* format = nullptr;        // union or aggregate format, or the cached one
    NumberBitmap* referenced_fields = nullptr;
    TreeNode* plan_item = nullptr;         // the node_retrieve of an explicit plan bound to this stream
};

struct ParseScratch {
    const uint8_t* start = nullptr;
    const uint8_t* cursor = nullptr;
    const uint8_t* end = nullptr;
    TreeNode* root = nullptr;
    uint16_t flags = 0;            // kScratch*
    int version = 0;
    TreeNode** variables = nullptr;  // node_declare by variable id
    uint32_t variable_count = 0;
    StackNode* dependencies = nullptr;
    uint32_t slot_count = 0;
    ScratchSlot* slots = nullptr;
    uint16_t next_stream = 0;
    uint16_t highest_message = 0;
    const BlrNameResolver* resolver = nullptr;
    int depth = 0;
    size_t error_offset = 0;  // what errors report: the byte read last (the length once the string ran out)
    // ---- the compiler's (engine/requests/compiler/compiler_scratch.h) ----
    AccessItem* access = nullptr;          // in the order noted
    ResourceItem* resources = nullptr;
    StackNode* open_selections = nullptr;  // pass 1
    StackNode* loop_sources = nullptr;     // pass 2
    StackNode* invariants = nullptr;       // pass 2
    uint32_t impure = 0;                   // bytes reserved so far
};

// Parses a request.  -> the scratch record (root set), from the context's
// default pool.
ParseScratch* BLRP_parse_request(EngineContext* context, const uint8_t* blr, size_t length, bool internal,
                                 const BlrNameResolver* resolver);

// Parses BLR bound to a relation (views, triggers, computed fields,
// validation and default expressions).  With trigger, contexts 0 (old) and
// 1 (new) are two streams of the relation; else context 0 is one, when
// there is a relation (a procedure's BLR has none and binds nothing).  With an
// outer scratch record its streams are copied first.  *scratch, when given
// and set, is used (flags or-ed in); when given, the record goes back
// through it.  A bad version is `metadata_corrupt` with `wroblrver`.
TreeNode* BLRP_parse_bound(EngineContext* context, RelationBlock* relation, const uint8_t* blr, size_t length,
                           const ParseScratch* outer, ParseScratch** scratch, bool trigger, uint16_t flags,
                           const BlrNameResolver* resolver);

// The slot of a number, the vector grown to number + 5 zeroed slots when
// the number is not below the count.
ScratchSlot* BLRP_scratch_slot(EngineContext* context, ParseScratch* scratch, uint32_t number);

// The node step: reads one verb at the cursor, refuses it when its class is
// not the one expected (unless `any` is expected) or it has no reading,
// makes its node from the verb tables, runs the verb's routine (which parses
// its sub-expressions through here) and writes the node kind of the
// request's version.  -> the node (null only for a group_by of no keys).
// Nodes come from the context's default pool; a failure is thrown as for
// BLRP_parse_request and leaves the cursor at the offending byte.  A scratch
// record without a resolver knows no names.
TreeNode* BLRP_parse_node(EngineContext* context, ParseScratch* scratch, BlrClass expected);

// Reads two bytes at the cursor, low byte first -> the word (0 to 65535).
// A string that ends first is the syntax error expecting "more BLR".
int BLRP_read_word(ParseScratch* scratch);

// Moves the cursor back to the byte read last -> that byte's offset, as the
// errors of the parse report it (the string's length once it ran out).
QEL_STATUS BLRP_error_offset(ParseScratch* scratch);

// Posts {invalid_blr, BLRP_error_offset, code, arguments...} in the thread's
// status vector and throws it.  The arguments are status words (a string
// already an engine string: STATUS_word).
template <typename... Arguments>
[[noreturn]] void BLRP_error(ParseScratch* scratch, QEL_STATUS code, Arguments... arguments) {
    ERRS_post_error(qel_invalid_blr, {STATUS_ARG_NUMBER, BLRP_error_offset(scratch), STATUS_ARG_CODE, code,
                                      static_cast<QEL_STATUS>(arguments)...});
}

}  // namespace Kolvane
