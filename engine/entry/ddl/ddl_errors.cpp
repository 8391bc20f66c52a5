// ddl_errors.cpp: building the DDL error vector: no_meta_update, the DDL
// message's text, the cause's errors while they fit; and the refusal of a
// commit-time task.
#include "engine/entry/ddl/ddl_errors.h"

#include <algorithm>
#include <array>

#include "common/errors/status_vector.h"
#include "engine/shared/base/engine_errors.h"

namespace Kolvane {

namespace {

constexpr size_t kDdlMessageBuffer = 512;

// Words of the error that starts at index (its code cluster and the
// argument clusters after it), 0 at the end of the vector.
int error_words(const QEL_STATUS* vector, int index) {
    if (index >= QEL_STATUS_LENGTH || vector[index] == STATUS_ARG_END)
        return 0;
    int end = index + STATUS_cluster_words(vector[index]);
    while (end < QEL_STATUS_LENGTH && vector[end] != STATUS_ARG_END && vector[end] != STATUS_ARG_CODE &&
           vector[end] != STATUS_ARG_WARNING) {
        const int words = STATUS_cluster_words(vector[end]);
        if (!words)
            break;
        end += words;
    }
    return std::min(end, QEL_STATUS_LENGTH) - index;
}

}  // namespace

void DYN_post_error(bool append, uint16_t number, std::initializer_list<QEL_MSG_ARG> arguments) {
    QEL_STATUS* status = ERRS_status_vector();
    if (status[0] == STATUS_ARG_CODE && status[1] == qel_no_meta_update)
        return;
    std::array<QEL_STATUS, QEL_STATUS_LENGTH> built{};
    int used = 0;
    built[used++] = STATUS_ARG_CODE;
    built[used++] = qel_no_meta_update;
    if (number) {
        std::array<QEL_MSG_ARG, QEL_MSG_ARGS> args{};
        std::copy_n(arguments.begin(), std::min<size_t>(arguments.size(), QEL_MSG_ARGS), args.begin());
        char text[kDdlMessageBuffer];
        vtd__format_message(nullptr, kDdlFacility, number, sizeof text, text, args.data());
        built[used++] = STATUS_ARG_CODE;
        built[used++] = qel_random;
        built[used++] = STATUS_ARG_STRING;
        built[used++] = STATUS_word(ERRS_save_cstring(text));
    }
    if (append && status[0] == STATUS_ARG_CODE && status[1] != 0) {
        // The cause's errors go whole while they fit before the end marker.
        for (int index = 0;;) {
            const int words = error_words(status, index);
            if (!words || status[index] != STATUS_ARG_CODE || used + words > QEL_STATUS_LENGTH - 1)
                break;
            std::copy_n(status + index, words, built.begin() + used);
            used += words;
            index += words;
        }
    }
    built[used] = STATUS_ARG_END;
    std::copy(built.begin(), built.end(), status);
}

void DYN_raise_error(bool append, uint16_t number, std::initializer_list<QEL_MSG_ARG> arguments) {
    DYN_post_error(append, number, arguments);
    ERRS_rethrow();
}

void DDL_refuse(QEL_STATUS code, std::string_view name) {
    ERRS_post_error(qel_no_meta_update, {STATUS_ARG_CODE, code, STATUS_ARG_STRING,
                                         STATUS_word(ERRS_save_string(name.data(), name.size()))});
}

void DYN_unsupported_verb() { DYN_raise_error(false, kDdlUnsupported); }

}  // namespace Kolvane
