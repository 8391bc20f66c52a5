// procedure_seam.h: what the compiler reads and changes of a stored
// procedure's block, through a seam that the procedure cache installs (the
// block's layout is the procedure cache's own).
#pragma once

// Without an installed seam no procedure use can have been counted: adding
// and dropping uses, the instance's execute check and the release at
// shutdown do nothing for procedures.

#include <cstdint>

#include "engine/shared/objects/engine_records.h"

namespace Kolvane {

struct ProcedureBlock;  // the procedure cache's block

// Pointers into one procedure block.
struct ProcedureUseFields {
    uint16_t* use_count = nullptr;          // requests that use it
    int16_t* internal_use_count = nullptr;  // uses counted while purging
    KEX_REQ** request = nullptr;            // its compiled body
    const char* name = nullptr;
    const char* security_class = nullptr;
};

class ProcedureUseSeam {
public:
    virtual ~ProcedureUseSeam() = default;
    virtual ProcedureUseFields fields(ProcedureBlock* procedure) const = 0;
    // -> whether the block is still the current block of its id in the
    // database's procedure vector (false once it has been replaced).
    virtual bool is_current(EngineContext* context, ProcedureBlock* procedure) const = 0;
    // Clears the replaced block's loaded flag (0x40) and frees the block.
    virtual void free_replaced(EngineContext* context, ProcedureBlock* procedure) const = 0;
    // Drops the existence lock of every cached procedure (database shutdown).
    virtual void drop_existence_locks(EngineContext* context) const = 0;
};

// Installs the procedure cache's seam (null: none).  Meant for start-up.
void CMP_install_procedure_seam(const ProcedureUseSeam* seam);
const ProcedureUseSeam* CMP_procedure_seam();

}  // namespace Kolvane
