// stream_formats.h: the record formats of union and aggregate streams, made
// and widened from their maps: the descriptor each field takes when several
// sources feed it, and the layout of the record.
#pragma once

// Record layout of such a format: a null-flag area of (fields / 32) x 4 + 4
// bytes, then every field in field-id order at the next offset rounded up
// to its type's alignment (CONV_alignment_of_type), its offset stored as
// the descriptor's address; the format's length is the final offset.  A
// record longer than 65535 bytes is refused with `imp_exc` / `blktoobig`.

#include "engine/data/values/value_descriptor.h"
#include "engine/requests/compiler/compiler_scratch.h"

namespace Kolvane {

// Merges a source's descriptor into a field's (the first rule that applies):
//   either is BLOB or QUAD           QUAD, length 8
//   the field has no type yet        the source's descriptor
//   the source has no type           the field is kept
//   the smaller type is text         VARCHAR of the longer text length + 2,
//                                    sub-type the larger of the field's sub-type
//                                    and the source's character set (2 for a number)
//   a date type with a non-date      VARCHAR of the date type's text length + 2, ASCII
//   two different exact integers     BIGINT, the smaller scale, the larger sub-type
//   two other different types        DOUBLE
//   the same type                    the field is kept
// A VARCHAR longer than 65535 bytes is refused with `imp_exc` / `blktoobig`.
void CMP_merge_descriptor(ValueDescriptor* field, const ValueDescriptor& source);

// Places the fields of format (the rules above) and sets its length.
void CMP_layout_format(RecordFormat* format);

// Builds or widens *format from a node_map of a union member or an
// aggregate: made on first use with one field per map entry, extended
// (new fields untyped) for a target field id beyond its count; each entry's
// source descriptor (CMP_get_descriptor) is merged into its target field,
// then the format is laid out.
void CMP_format_from_map(EngineContext* context, ParseScratch* scratch, TreeNode* map, RecordFormat** format);

}  // namespace Kolvane
