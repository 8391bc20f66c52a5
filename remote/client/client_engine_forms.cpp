// client_engine_forms.cpp: blob ids to and from the wire's quad; slice
// descriptions normalised.
#include "remote/client/client_engine_forms.h"

#include <cstring>

#include "engine/storage/blobs/slice_language.h"

namespace Kolvane {

// The dispatcher's id is two 32-bit words, the relation id, then the
// number; the layer sees only its bytes, since the engine's blob header is
// not among what it may include.
namespace {
constexpr size_t kIdWords = 2;
}  // namespace

QEL_QUAD REM_quad_of(const BlobId* id) {
    QEL_QUAD quad{};
    if (id != nullptr) {
        uint32_t words[kIdWords] = {};
        std::memcpy(words, reinterpret_cast<const unsigned char*>(id), sizeof words);
        quad.quad_high = static_cast<QEL_LONG>(words[0]);
        quad.quad_low = words[1];
    }
    return quad;
}

void REM_set_blob_id(BlobId* id, const QEL_QUAD& quad) {
    if (id == nullptr)
        return;
    const uint32_t words[kIdWords] = {static_cast<uint32_t>(quad.quad_high), quad.quad_low};
    std::memcpy(reinterpret_cast<unsigned char*>(id), words, sizeof words);
}

const uint8_t* REM_normalize_sdl(const uint8_t* sdl, uint32_t length, std::vector<uint8_t>* copy) {
    return SLICE_normalize_sdl(sdl, length, copy);
}

}  // namespace Kolvane
