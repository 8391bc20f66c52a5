// blr_blobs.cpp: the messages of GET SEGMENT and PUT SEGMENT statements.
#include "sql/generate/blr_blobs.h"

#include "sql/base/records.h"
#include "sql/base/sql_errors.h"
#include "sql/generate/blr_messages.h"
#include "sql/generate/blr_writer.h"

namespace Kolvane {

void BLR_lay_out_blob_messages(SqlStatement* statement) {
    SqlBlobStatement* blob = statement->blob;
    if (!blob)
        DSQL_error_internal("blob statement without its blob record");
    if (BLR_writing(statement))
        DSQL_error_internal("blob statement messages laid out into BLR");
    SqlMessage* const messages[] = {blob->open_in, blob->segment_message, blob->open_out};
    for (SqlMessage* message : messages) {
        if (message)
            BLR_lay_out_message(statement, message);
    }
}

}  // namespace Kolvane
