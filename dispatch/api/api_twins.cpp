// api_twins.cpp: the twins, one forwarder per row of qvapi_calls.def.
#include "dispatch/api/api_twins.h"

#include <type_traits>

// The twin must have exactly its call's type: a row whose parameters
// differ from the call's declaration does not build.
#define KO_API_CALL(name, parameters, arguments)                                        \
    static_assert(std::is_same_v<decltype(&qel_##name), decltype(&vtd__##name)>,        \
                  "the twin vtd__" #name " does not take the arguments of qel_" #name); \
    QEL_LONG vtd__##name parameters { return qel_##name arguments; }
#include "qvapi_calls.def"
#undef KO_API_CALL
