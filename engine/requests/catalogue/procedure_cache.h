// procedure_cache.h: the metadata cache's stored procedures: blocks by id
// and name, loaded from the catalogue through the numbered internal
// requests, their existence locks, and their release and purge.
#pragma once

// A block lives in the database's permanent pool, one slot per id in
// DatabaseRecord::procedures (grown to id + 10).  It is loaded once under
// the recursive metadata mutex: its RDB$PROCEDURES row, its parameters
// (RDB$PROCEDURE_PARAMETERS with their domains), the output record format,
// and its body compiled from RDB$PROCEDURE_BLR (messages 0 and 1 are the
// input and output messages).  While cached it holds its existence lock
// at shared read; DDL of another attachment that asks for the lock runs
// META_procedure_existence_blocked, which gives the lock up and marks the
// block obsolete, so that the next lookup loads a fresh block for the id;
// the obsolete block stays for the requests that still use it and goes at
// their last use (CMP_drop_procedure_use through the seam).
//
// A body whose BLR fails to compile is refused with the compiler's error
// (the parser's offset included) followed by the procedure's name; the
// block is left unloaded and the next lookup tries again.  The message
// formats are read from the head of the body before the body is compiled,
// so that a body that calls its own procedure finds the block being
// loaded; a recursion without end stops at the executor's limit of
// instances.

#include <cstdint>
#include <string_view>

#include "engine/data/values/value_descriptor.h"
#include "engine/requests/blr/blr_parser.h"
#include "engine/requests/compiler/compiled_request.h"

namespace Kolvane {

inline constexpr int16_t kProcedureBlockType = 54;
inline constexpr int16_t kProcedureParameterType = 55;

// ProcedureBlock flags.
inline constexpr uint16_t PRC_scanned = 0x1;
inline constexpr uint16_t PRC_system = 0x2;
inline constexpr uint16_t PRC_obsolete = 0x4;
inline constexpr uint16_t PRC_being_loaded = 0x8;
inline constexpr uint16_t PRC_created = 0x20;  // its creation has been committed
inline constexpr uint16_t PRC_kept = 0x40;  // freeing clears the contents, the block stays

struct ProcedureParameter {
    uint16_t number = 0;
    ValueDescriptor descriptor;
    CountedString* name = nullptr;
};

struct ProcedureBlock {
    uint16_t id = 0;
    uint16_t flags = 0;  // PRC_*
    uint16_t input_count = 0;
    uint16_t output_count = 0;
    TreeNode* input_message = nullptr;   // message 0 of the body
    TreeNode* output_message = nullptr;  // message 1
    RecordFormat* input_format = nullptr;   // copies in the permanent pool
    RecordFormat* output_format = nullptr;
    RecordFormat* output_record = nullptr;  // the outputs as a record (null flags first)
    ProcedureParameter** inputs = nullptr;  // by parameter number
    ProcedureParameter** outputs = nullptr;
    KEX_REQ* request = nullptr;             // the body; owner_procedure points back
    CountedString* security_class = nullptr;
    uint16_t use_count = 0;                 // requests that use it
    uint16_t alteration_count = 0;          // versions made while requests used an older one
    int16_t internal_use_count = 0;         // uses counted while purging
    EngineLock* existence_lock = nullptr;
    CountedString* name = nullptr;
    BlrProcedure parsed;                    // what the parser sees of it
};

struct ProcedureVector {
    uint32_t count = 0;
    ProcedureBlock** procedures = nullptr;
};

// The cached procedure of that name that is scanned (any, without_load),
// not obsolete, not being loaded and not kept; else RDB$PROCEDURES by name
// and META_load_procedure.  -> null when there is none.
ProcedureBlock* META_find_procedure(EngineContext* context, std::string_view name, bool without_load);
// The same by id; an obsolete block only when asked for.
ProcedureBlock* META_find_procedure_by_id(EngineContext* context, uint16_t id, bool without_load, uint16_t flags,
                                          bool return_obsolete);
// Loads the procedure of that id (see the header comment); -> the block, or
// null when the catalogue has no such procedure.  Without load the block is
// made and locked but not read, and stays unscanned.
ProcedureBlock* META_load_procedure(EngineContext* context, uint16_t id, bool without_load, uint16_t flags);
// Releases the block's lock, its slot (unless kept), its request and its
// parameters; a kept block is cleared but keeps its flags.
void META_free_procedure(EngineContext* context, uint16_t id, ProcedureBlock* procedure);
// Before DDL changes the procedure: the idle trigger requests are freed,
// every other cached procedure that only the cache's own bodies use is
// freed, and the procedure is marked obsolete and gives its lock up;
// -> whether only the cache's bodies use it (its body is then freed too).
bool META_purge_cache(EngineContext* context, ProcedureBlock* procedure);
// The existence lock's blocking routine (argument: the ProcedureBlock).
int META_procedure_existence_blocked(void* procedure);
// Frees every cached procedure (database release; none may be running).
void META_release_procedures(EngineContext* context);
// At the end of an attachment: the requests the database's attachments
// share (procedure bodies, trigger requests, cached internal requests, and
// their instances) give up the attachment wherever it still owns them.
void META_disown_shared_requests(EngineContext* context, const AttachmentRecord* attachment);

// The number of the procedure's output parameter of that name, or -1.
int META_procedure_output_number(const ProcedureBlock* procedure, std::string_view name);

// Installs the procedure cache's seam of the compiler's procedure uses;
// uninstalling removes it.
void META_install_procedure_cache();
void META_uninstall_procedure_cache();

}  // namespace Kolvane
