// builtin_operations.h: the built-in value operations of expressions (CAST,
// concatenation, SUBSTRING, UPPER, generators, db-keys, record versions,
// array elements, lock states, access masks, internal information, the
// current date and time) and the string predicates' preparation.
#pragma once

// Calling form (as in arithmetic.h): the caller has evaluated the operands
// and decided nulls, except where a routine says it takes a null operand
// (a null pointer); the result goes into `impure`, the node's working
// storage (inline area or its owned text buffer, which is kept and reused
// between evaluations), and the routine returns &impure->descriptor.
// Operands are read before the result is written.  Errors are thrown.  No
// operand a client's BLR can produce reaches a bugcheck here; only a node
// of a kind a routine does not serve is bugcheck 232.

#include <cstdint>

#include "engine/data/values/value_descriptor.h"
#include "engine/requests/blr/blr_nodes.h"
#include "engine/requests/compiler/compiled_request.h"
#include "engine/requests/compiler/impure_layout.h"

namespace Kolvane {

// node_cast: value moved (CONV_move_value) into the node's target
// descriptor; a text target of length 0 takes the value's text length.
ValueDescriptor* EXE_cast(EngineContext* context, KEX_REQ* request, TreeNode* node, const ValueDescriptor* value,
                          ImpureValue* impure);

// node_concatenate: a CHAR of the first operand's text type (or the
// second's when the first's is NONE or ASCII) holding first then second.
// A result longer than kLongestText bytes is arith_except.
ValueDescriptor* EXE_concatenate(EngineContext* context, KEX_REQ* request, TreeNode* node,
                                 const ValueDescriptor* first, const ValueDescriptor* second, ImpureValue* impure);

// node_substring: length characters of value from offset (counted from 0).
// Offset and length are taken as 32-bit integers; a negative one is
// arith_except.  Blobs are read segment by segment.
ValueDescriptor* EXE_substring(EngineContext* context, KEX_REQ* request, TreeNode* node,
                               const ValueDescriptor* value, const ValueDescriptor* offset,
                               const ValueDescriptor* length, ImpureValue* impure);

// node_upcase: the value's text upper-cased in its character set.
ValueDescriptor* EXE_upper(EngineContext* context, KEX_REQ* request, TreeNode* node, const ValueDescriptor* value,
                           ImpureValue* impure);

// node_gen_id (INTEGER, the low 32 bits) and node_gen_id2 (BIGINT): the
// generator of the node stepped by value; -> its new value.
ValueDescriptor* EXE_generator(EngineContext* context, KEX_REQ* request, TreeNode* node,
                               const ValueDescriptor* step, ImpureValue* impure);

// node_dbkey: the 8-byte key (OCTETS CHAR) of the current record of the
// node's stream.  Without a current record the result is null: REQ_NULL is
// set and null returned.
ValueDescriptor* EXE_dbkey(EngineContext* context, KEX_REQ* request, TreeNode* node, ImpureValue* impure);

// node_record_version: the 4-byte number (OCTETS CHAR) of the transaction
// that wrote the current record of the node's stream; REQ_SAME_TX is set
// when that is the request's own transaction.  No current record: null.
ValueDescriptor* EXE_record_version(EngineContext* context, KEX_REQ* request, TreeNode* node,
                                    ImpureValue* impure);

// node_index: one element of the array value at the subscripts (count
// values, none null).  A value that is not an ARRAY is engine message 261.
ValueDescriptor* EXE_array_element(EngineContext* context, KEX_REQ* request, TreeNode* node,
                                   const ValueDescriptor* array, const ValueDescriptor* const* subscripts,
                                   int count, ImpureValue* impure);

// node_lock_state: INTEGER 0 for a null id (null pointer), 2 for the
// caller's own attachment, 1 for an attachment that is gone, 3 for one that
// is alive.  Never null.
ValueDescriptor* EXE_lock_state(EngineContext* context, KEX_REQ* request, TreeNode* node,
                                const ValueDescriptor* attachment_id, ImpureValue* impure);

// node_prot_mask: the INTEGER access mask of the object and the optional
// sub-object (either may be a null pointer).  Never null.
ValueDescriptor* EXE_access_mask(EngineContext* context, KEX_REQ* request, TreeNode* node,
                                 const ValueDescriptor* object, const ValueDescriptor* sub_object,
                                 ImpureValue* impure);

// The computation behind node_prot_mask, installed by the security layer:
// the current user's access bits on relation (and field; each may be null).
// Until one is installed every privilege is granted (kAccessMaskAll).
using AccessMaskRoutine = uint16_t (*)(EngineContext* context, const char* relation_name, const char* field_name);
void EXE_install_access_mask_routine(AccessMaskRoutine routine);  // null: the default
inline constexpr uint16_t kAccessMaskAll = 0x3e9f;

// node_internal_info: the code in value (1 connection, 2 transaction, 3
// error code, 4 SQL code, 5 row count, 6 trigger action), in the value's
// type.  Another code is the request error expression_eval_err.
ValueDescriptor* EXE_internal_info(EngineContext* context, KEX_REQ* request, TreeNode* node,
                                   const ValueDescriptor* value, ImpureValue* impure);

// The request facts internal information reads that the executor keeps:
// installed by the executor; without it codes 3 to 6 give 0.
struct RequestInformation {
    int64_t error_code = 0;  // the status code being handled, when caught as one
    int64_t sql_code = 0;    // the SQL code being handled, when caught as one
    int64_t row_count = 0;   // records the last statement changed
    int64_t trigger_action = 0;
};
using RequestInformationRoutine = RequestInformation (*)(EngineContext* context, KEX_REQ* request);
// Installs the routine (null: none) -> the one installed before.
RequestInformationRoutine EXE_install_request_information(RequestInformationRoutine routine);

// node_current_date, node_current_time, node_current_timestamp: the
// request's start time (taken from the clock and kept in the request on
// first use) as local time: every use within one request sees one instant.
ValueDescriptor* EXE_current_date_time(EngineContext* context, KEX_REQ* request, TreeNode* node,
                                       ImpureValue* impure);

// node_matching, node_matching2, node_like, node_containing,
// node_starting: the predicate of first against the pattern second (third:
// the ESCAPE of LIKE or the control string of the second matching form, or
// null).  A blob first operand is scanned segment by segment.
bool EXE_string_predicate(EngineContext* context, KEX_REQ* request, TreeNode* node, const ValueDescriptor* first,
                          const ValueDescriptor* second, const ValueDescriptor* third);

}  // namespace Kolvane
