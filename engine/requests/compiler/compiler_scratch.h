// compiler_scratch.h: what both compiler passes keep on the parse scratch
// record and its stream slots: the stream flags, the access items and
// resources a request collects, impure space reservation and stream formats.
#pragma once

// The parser's ParseScratch and ScratchSlot carry the compiler's fields
// (blr_parser.h); this module gives them their meaning.  A slot's parser
// flags (kSlot*: trigger, in use, trigger context) are a word of their own;
// the compiler's stream flags below are `stream_flags`.
//
// Access items keep the order in which they were noted (appended at the
// end) and are handed to the compiled request, which checks them when it
// is compiled and whenever a new instance is made.  Resources are the
// existence uses (relations, procedures, indices) a request holds while it
// lives.

#include <cstdint>

#include "engine/requests/blr/blr_parser.h"

namespace Kolvane {

struct ProcedureBlock;  // the procedure cache's block

inline constexpr int16_t kAccessItemType = 39;
inline constexpr int16_t kResourceItemType = 41;
inline constexpr int16_t kStreamMapType = 42;
inline constexpr size_t kStreamMapSize = 256;

// Compiler stream flags (ScratchSlot::stream_flags).
inline constexpr uint16_t kStreamActive = 0x1;         // record available while an expression is judged
inline constexpr uint16_t kStreamViewUpdate = 0x4;     // updated through a view
inline constexpr uint16_t kStreamTriggerContext = 0x8; // OLD or NEW of a trigger
inline constexpr uint16_t kStreamNoDbkey = 0x10;       // read inside a statistical expression or aggregate
inline constexpr uint16_t kStreamStore = 0x40;
inline constexpr uint16_t kStreamModify = 0x80;
inline constexpr uint16_t kStreamErase = 0x200;
inline constexpr uint16_t kStreamResidualBoolean = 0x400;
inline constexpr uint16_t kStreamUpdated = 0x4000;     // erased or modified
inline constexpr uint16_t kStreamJoined = 0x8000;      // in a finished join group

// Node flags the compiler sets (TreeNode::flags; the parser's are kNode*
// of blr_nodes.h, their meaning depends on the kind).
inline constexpr uint8_t kNodeFieldValue = kNodeFieldById;  // node_field: the value a domain validation checks
inline constexpr uint8_t kNodeVariant = 0x4;      // record selection: depends on an outer stream
inline constexpr uint8_t kNodeViewDbkey = 0x40;   // db-key of a view that has no base stream to give one

// Access bits of an access item.
inline constexpr uint16_t kAccessRead = 0x1;
inline constexpr uint16_t kAccessInsert = 0x200;
inline constexpr uint16_t kAccessDelete = 0x400;
inline constexpr uint16_t kAccessUpdate = 0x800;
inline constexpr uint16_t kAccessReferences = 0x1000;
inline constexpr uint16_t kAccessExecute = 0x2000;

// Object kinds of an access item.
inline constexpr const char* kObjectTable = "TABLE";
inline constexpr const char* kObjectColumn = "COLUMN";
inline constexpr const char* kObjectProcedure = "PROCEDURE";

// One privilege a request needs.
struct AccessItem {
    AccessItem* next = nullptr;
    const char* security_class = nullptr;
    RelationBlock* view = nullptr;
    const char* trigger_name = nullptr;
    const char* procedure_name = nullptr;
    const char* object_name = nullptr;
    const char* object_kind = nullptr;   // kObject*
    uint16_t mask = 0;                   // kAccess*
};

enum class ResourceKind : uint32_t { relation = 0, procedure = 1, index = 2 };

// One existence use a request holds.
struct ResourceItem {
    ResourceItem* next = nullptr;
    RelationBlock* relation = nullptr;    // relation and index
    ProcedureBlock* procedure = nullptr;  // procedure
    uint16_t id = 0;                      // relation, procedure or index id
    ResourceKind kind = ResourceKind::relation;
};

// Adds an access item unless the scratch record is internal or ignores
// access, or an equal item is listed.  -> whether the privilege is now
// listed or not needed (always true).
bool CMP_note_access(EngineContext* context, ParseScratch* scratch, const char* security_class, RelationBlock* view,
                     const char* trigger_name, const char* procedure_name, uint16_t mask, const char* object_kind,
                     const char* object_name);

// The REFERENCES privileges a store into or a modify of relation needs on
// the tables its foreign keys refer to, noted by the level that knows the
// key pairings (installed with CMP_set_references_access; none installed:
// nothing is noted).  Nothing is noted for an internal request or one that
// ignores access.
using CMP_references_routine = void (*)(EngineContext* context, ParseScratch* scratch, RelationBlock* view,
                                        RelationBlock* relation);
// -> the routine installed before.
CMP_references_routine CMP_set_references_access(CMP_references_routine routine);
void CMP_note_references_access(EngineContext* context, ParseScratch* scratch, RelationBlock* view,
                                RelationBlock* relation);

// Adds a resource unless one of the same kind and id is listed.  -> the
// item.  An unknown kind is bugcheck 220.
ResourceItem* CMP_note_resource(EngineContext* context, ResourceItem** list, void* object, ResourceKind kind,
                                uint16_t id);

// Unlinks the first resource of that kind and id (its storage stays in the
// pool).
void CMP_drop_resource(ResourceItem** list, ResourceKind kind, uint16_t id);

// Rounds the impure counter up to 4 and reserves size bytes there.
// -> the offset (0 without a scratch record).
uint32_t CMP_reserve_impure(ParseScratch* scratch, uint32_t size);

// The slot of a stream, the table grown to stream + 5 zeroed slots first.
ScratchSlot* CMP_stream_slot(EngineContext* context, ParseScratch* scratch, uint32_t stream);

// The record format of a stream: the cached one, else the relation's
// current format or the procedure's outputs as a record, one field per
// output (cached).  A stream with
// none of them is bugcheck 222.
RecordFormat* CMP_stream_format(EngineContext* context, ParseScratch* scratch, uint32_t stream);

}  // namespace Kolvane
