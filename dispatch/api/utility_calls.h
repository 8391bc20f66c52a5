// utility_calls.h: the public names of the runtime's small routines
// (declared in qvapi.h: qel_free, qel_ftof, qel_vtof, qel_vtov, qel_qtoq,
// the status and SQLCODE routines, the BLR lister, the version reports,
// the timestamp entries and the blob-by-reference calls with a status).
#pragma once

// Each wrapper hands its arguments to one vtd__ routine and adds nothing
// but the forms the public names take: 16-bit lengths (a negative one is
// 0), a status text into a buffer of QEL_STATUS_TEXT_LENGTH bytes, and a
// BLR listing bounded by the longest BLR string a request may have.

#include "qvapi.h"
