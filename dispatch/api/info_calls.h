// info_calls.h: information on requests and blobs through the dispatcher
// (declared in qvapi.h: qel_request_info, qel_blob_info).
#pragma once

// The items and their answers are the implementation's; the dispatcher
// passes them unchanged, and tells it no more room than the caller's
// buffer has (a null items or buffer address holds nothing).  Blob
// information is judged by the vector's primary code.

#include "qvapi.h"
