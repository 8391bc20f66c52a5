// sqlda_calls.h: the descriptor-area forms of the SQL statement calls
// (declared in qvapi.h: qel_dsql_prepare, qel_dsql_describe_output and
// _input, qel_dsql_execute and execute2, qel_dsql_execute_immediate and
// immediate2, qel_dsql_fetch, qel_dsql_insert), turned into the message
// forms through the SQL layer's conversions.
#pragma once

// prepare and describe ask the statement information of the select list
// (or the parameters) into a reply buffer sized for the caller's area
// (DISP_size_sqlda_buffer: on the stack up to 512 bytes); a reply that
// cannot hold every variable is continued by further information calls
// that start at the first variable missing.  execute, fetch and insert use
// the statement's conversion state, which the first qel_dsql_prepare
// makes: without one they answer 335544711.

#include "qvapi.h"
