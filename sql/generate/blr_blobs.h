// blr_blobs.h: the messages of GET SEGMENT and PUT SEGMENT statements,
// which run through blob calls rather than a request and so are only laid
// out, never declared in BLR.
#pragma once

namespace Kolvane {

struct SqlStatement;

// Lays out the messages of a blob statement (its SqlBlobStatement): the
// values the client sends at open (the blob id of GET, the sub-types), the
// segment with its length in the null indicator, and the id PUT answers.
// Each gets its numbers, offsets and zeroed buffer (BLR_lay_out_message);
// none is declared.  A statement without its blob record, or with a BLR
// buffer open: internal error.
void BLR_lay_out_blob_messages(SqlStatement* statement);

}  // namespace Kolvane
