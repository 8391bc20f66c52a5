// client_engine_forms.cpp: blob ids to and from the wire's quad; slice
// descriptions normalised.
#include "remote/client/client_engine_forms.h"

#include "engine/storage/blobs/blob.h"
#include "engine/storage/blobs/slice_language.h"

namespace Kolvane {

QEL_QUAD REM_quad_of(const BlobId* id) {
    QEL_QUAD quad{};
    if (id != nullptr) {
        quad.quad_high = static_cast<QEL_LONG>(id->relation_id);
        quad.quad_low = id->number;
    }
    return quad;
}

void REM_set_blob_id(BlobId* id, const QEL_QUAD& quad) {
    if (id == nullptr)
        return;
    id->relation_id = static_cast<uint32_t>(quad.quad_high);
    id->number = quad.quad_low;
}

const uint8_t* REM_normalize_sdl(const uint8_t* sdl, uint32_t length, std::vector<uint8_t>* copy) {
    return SLICE_normalize_sdl(sdl, length, copy);
}

}  // namespace Kolvane
