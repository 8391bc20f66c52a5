// external_source.cpp: making the record source of an external file's
// relation.
#include "engine/requests/compiler/external_source.h"

#include "engine/requests/compiler/impure_layout.h"

namespace Kolvane {

StreamBlock* EXTF_make_stream(EngineContext* context, ParseScratch* scratch, uint8_t stream) {
    StreamBlock* block = CMP_make_stream_block(context, StreamKind::external_file, 0);
    block->stream = stream;
    block->relation = CMP_stream_slot(context, scratch, stream)->relation;
    block->alias = CMP_stream_alias_path(context, scratch, stream);
    // The reservation moves the request's impure counter, so the order in which sources are made
    // decides their offsets. The alignment lets the 64-bit position be used in place; the relation
    // is read from the stream's slot above.
    block->impure_offset = CMP_reserve_aligned(scratch, kExternalImpureSize, kImpureRecordAlignment);
    return block;
}

}  // namespace Kolvane
