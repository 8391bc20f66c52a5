// request_calls.h: compiling, running and releasing BLR requests through
// the dispatcher (declared in qvapi.h: qel_compile_request and its "2"
// form, qel_start_request, qel_start_and_send, qel_send, qel_receive,
// qel_unwind_request, qel_release_request, qel_transact_request).
#pragma once

// A request handle is made by compile on the database's implementation and
// pushed on the database's request list; release unlinks and frees it on
// success only, and a refused release leaves it valid.  The database's
// detach or drop frees the handles still on its list, setting to 0 the
// variables the "2" form recorded.  Start takes the member of the
// transaction chain on the request's database; transact takes the
// transaction handle it is given, unsearched.  A message or BLR address
// that is null counts as holding no bytes, whatever its length says.

#include "qvapi.h"
