// slice_calls.h: array slices through the dispatcher (declared in qvapi.h:
// qel_get_slice, qel_put_slice).
#pragma once

// Both take the database and the member of the transaction chain on it.
// The slice description and its parameters pass unchanged; the slice
// buffer's length is the caller's and never more (a null buffer holds
// nothing), and the length returned by get is never more than it.  Put
// gives *array_id the id of the array it wrote.

#include "qvapi.h"
