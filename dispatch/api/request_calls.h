// request_calls.h: compiling, running and releasing BLR requests through
// the dispatcher (declared in qvapi.h: qel_compile_request and its "2"
// form, qel_start_request, qel_start_and_send, qel_send, qel_receive,
// qel_unwind_request, qel_release_request, qel_transact_request).
#pragma once

#include "qvapi.h"
