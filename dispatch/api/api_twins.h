// api_twins.h: the older-prefix twin of every dispatcher call (vtd__x for
// qel_x, declared in qvapi.h from include/qvapi_calls.def).
#pragma once

// A twin is a forwarder generated from its row of the table: it takes the
// arguments of its call, hands them on unchanged and returns its result,
// so both names run one implementation.  The rows' parameter lists are
// checked against the calls' own declarations when the twins are built.
// vtd__start_transaction, whose databases come as variable arguments,
// reads them once and hands them on as a vector.

#include "qvapi.h"
