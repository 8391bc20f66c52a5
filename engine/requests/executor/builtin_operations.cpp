// builtin_operations.cpp: CAST, concatenation, SUBSTRING, UPPER,
// generators, db-keys, record versions, array elements, lock states, access
// masks, internal information, the current date and time, string predicates.

#include "engine/requests/executor/builtin_operations.h"

#include "engine/shared/base/engine_errors.h"

namespace Kolvane {

ValueDescriptor* EXE_cast(EngineContext*, KEX_REQ*, TreeNode*, const ValueDescriptor*, ImpureValue*) {
    ERRS_raise_bugcheck(232);
}
ValueDescriptor* EXE_concatenate(EngineContext*, KEX_REQ*, TreeNode*, const ValueDescriptor*, const ValueDescriptor*,
                                 ImpureValue*) {
    ERRS_raise_bugcheck(232);
}
ValueDescriptor* EXE_substring(EngineContext*, KEX_REQ*, TreeNode*, const ValueDescriptor*, const ValueDescriptor*,
                               const ValueDescriptor*, ImpureValue*) {
    ERRS_raise_bugcheck(232);
}
ValueDescriptor* EXE_upper(EngineContext*, KEX_REQ*, TreeNode*, const ValueDescriptor*, ImpureValue*) {
    ERRS_raise_bugcheck(232);
}
ValueDescriptor* EXE_generator(EngineContext*, KEX_REQ*, TreeNode*, const ValueDescriptor*, ImpureValue*) {
    ERRS_raise_bugcheck(232);
}
ValueDescriptor* EXE_dbkey(EngineContext*, KEX_REQ*, TreeNode*, ImpureValue*) { ERRS_raise_bugcheck(232); }
ValueDescriptor* EXE_record_version(EngineContext*, KEX_REQ*, TreeNode*, ImpureValue*) { ERRS_raise_bugcheck(232); }
ValueDescriptor* EXE_array_element(EngineContext*, KEX_REQ*, TreeNode*, const ValueDescriptor*,
                                   const ValueDescriptor* const*, int, ImpureValue*) {
    ERRS_raise_bugcheck(232);
}
ValueDescriptor* EXE_lock_state(EngineContext*, KEX_REQ*, TreeNode*, const ValueDescriptor*, ImpureValue*) {
    ERRS_raise_bugcheck(232);
}
ValueDescriptor* EXE_access_mask(EngineContext*, KEX_REQ*, TreeNode*, const ValueDescriptor*, const ValueDescriptor*,
                                 ImpureValue*) {
    ERRS_raise_bugcheck(232);
}
void EXE_install_access_mask_routine(AccessMaskRoutine) {}
ValueDescriptor* EXE_internal_info(EngineContext*, KEX_REQ*, TreeNode*, const ValueDescriptor*, ImpureValue*) {
    ERRS_raise_bugcheck(232);
}
void EXE_install_request_information(RequestInformationRoutine) {}
ValueDescriptor* EXE_current_date_time(EngineContext*, KEX_REQ*, TreeNode*, ImpureValue*) {
    ERRS_raise_bugcheck(232);
}
bool EXE_string_predicate(EngineContext*, KEX_REQ*, TreeNode*, const ValueDescriptor*, const ValueDescriptor*,
                          const ValueDescriptor*) {
    ERRS_raise_bugcheck(232);
}

}  // namespace Kolvane
