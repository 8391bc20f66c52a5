// client_engine_forms: the engine's forms the client turns into what the
// wire carries: blob and array ids (the dispatcher's form and the wire's
// quad) and slice descriptions for older servers.  Kept apart because the
// engine's slice header and the wire's headers cannot meet in one file.
#pragma once

#include <cstdint>
#include <vector>

#include "qvapi.h"

namespace Kolvane {

struct BlobId;

// null: the zero quad.
QEL_QUAD REM_quad_of(const BlobId* id);
// Nothing for a null id.
void REM_set_blob_id(BlobId* id, const QEL_QUAD& quad);
// The description in the normal form servers of version 5 and below read
// (the copy lives in *copy, or the original is returned).
const uint8_t* REM_normalize_sdl(const uint8_t* sdl, uint32_t length, std::vector<uint8_t>* copy);

}  // namespace Kolvane
