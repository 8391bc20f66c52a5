// arithmetic.cpp: the arithmetic of both generations, date and time
// arithmetic, negation and running totals.

#include "engine/requests/executor/arithmetic.h"

#include "engine/shared/base/engine_errors.h"

namespace Kolvane {

ValueDescriptor* EXE_arithmetic(EngineContext*, KEX_REQ*, TreeNode*, const ValueDescriptor*, const ValueDescriptor*,
                                ImpureValue*) {
    ERRS_raise_bugcheck(232);
}
ValueDescriptor* EXE_add(EngineContext*, KEX_REQ*, TreeNode*, const ValueDescriptor*, const ValueDescriptor*,
                         ImpureValue*) {
    ERRS_raise_bugcheck(232);
}
ValueDescriptor* EXE_subtract(EngineContext*, KEX_REQ*, TreeNode*, const ValueDescriptor*, const ValueDescriptor*,
                              ImpureValue*) {
    ERRS_raise_bugcheck(232);
}
ValueDescriptor* EXE_multiply(EngineContext*, KEX_REQ*, TreeNode*, const ValueDescriptor*, const ValueDescriptor*,
                              ImpureValue*) {
    ERRS_raise_bugcheck(232);
}
ValueDescriptor* EXE_divide(EngineContext*, KEX_REQ*, TreeNode*, const ValueDescriptor*, const ValueDescriptor*,
                            ImpureValue*) {
    ERRS_raise_bugcheck(232);
}
ValueDescriptor* EXE_add_to_total(EngineContext*, KEX_REQ*, TreeNode*, const ValueDescriptor*, ImpureValue*,
                                  ArithmeticGeneration) {
    ERRS_raise_bugcheck(232);
}
ValueDescriptor* EXE_negate(EngineContext*, KEX_REQ*, TreeNode*, const ValueDescriptor*, ImpureValue*) {
    ERRS_raise_bugcheck(232);
}

}  // namespace Kolvane
