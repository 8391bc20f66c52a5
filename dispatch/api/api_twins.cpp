// api_twins.cpp: the twins, one forwarder per row of qvapi_calls.def.
#include "dispatch/api/api_twins.h"

#include <cstdarg>
#include <cstdint>
#include <new>
#include <type_traits>
#include <vector>

#include "dispatch/handles/dispatch_calls.h"

// The twin must have exactly its call's type: a row whose parameters
// differ from the call's declaration does not build.
#define KO_API_CALL(name, parameters, arguments)                                        \
    static_assert(std::is_same_v<decltype(&qel_##name), decltype(&vtd__##name)>,        \
                  "the twin vtd__" #name " does not take the arguments of qel_" #name); \
    QEL_LONG vtd__##name parameters { return qel_##name arguments; }
#include "qvapi_calls.def"
#undef KO_API_CALL

QEL_LONG vtd__start_transaction(QEL_STATUS* status, qel_tr_handle* transaction, int count, ...) {
    // A count qel_start_multiple cannot take is refused by it as 0 is.
    if (count < 1 || count > INT16_MAX)
        return qel_start_multiple(status, transaction, 0, nullptr);
    std::vector<QEL_TEB> entries;
    try {
        entries.resize(static_cast<size_t>(count));
    } catch (const std::bad_alloc&) {
        return static_cast<QEL_LONG>(Kolvane::DISP_post_code(status, qel_virmemexh));
    }
    va_list arguments;
    va_start(arguments, count);
    for (QEL_TEB& entry : entries) {
        entry.teb_database = va_arg(arguments, qel_db_handle*);
        entry.teb_tpb_length = va_arg(arguments, int);
        entry.teb_tpb = va_arg(arguments, const char*);
    }
    va_end(arguments);
    return qel_start_multiple(status, transaction, static_cast<int16_t>(count), entries.data());
}
