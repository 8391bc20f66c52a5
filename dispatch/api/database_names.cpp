// database_names.cpp: trimming, checking and expanding database names.
#include "dispatch/api/database_names.h"

#include <cstdlib>
#include <cstring>

#include "common/api/versions.h"
#include "common/config/file_names.h"
#include "common/errors/status_vector.h"

namespace Kolvane {

namespace {

// Turns the caller's database name into the two texts an implementation gets, the name and its
// expanded form. DISP_read_name must accept the text first, because DISP_expand_name works on the
// terminated copy it leaves in the structure. Failures travel as a NameCheck, which
// DISP_post_name_error turns into a status vector. The limit here leaves one byte of the buffer
// for the NUL.
constexpr size_t kLongestName = KO_PATH_LENGTH - 1;

bool blank_only(const char* text, size_t length) {
    for (size_t i = 0; i < length; ++i)
        if (text[i] != ' ')
            return false;
    return true;
}

bool bare(const char* text) { return !std::strpbrk(text, "/:\\"); }

}  // namespace

NameCheck DISP_read_name(int16_t length, const char* text, DatabaseName* name) {
    if (!text)
        return NameCheck::missing;
    if (length < 0)
        return NameCheck::too_long;
    size_t size = 0;
    if (length == 0) {
        // The scan stops at the buffer size, so an endless text yields KO_PATH_LENGTH, one more
        // than kLongestName, and is refused as too long.
        size = strnlen(text, KO_PATH_LENGTH);
    } else {
        size = strnlen(text, static_cast<size_t>(length));
        // One character is always kept. "db  " with length 4 shrinks to 2, while a name of blanks
        // shrinks to a single blank, which blank_only then refuses.
        while (size > 1 && text[size - 1] == ' ')
            --size;
    }
    if (size > kLongestName)
        return NameCheck::too_long;
    if (size == 0 || blank_only(text, size))
        return NameCheck::blank;
    std::memcpy(name->name, text, size);
    name->name[size] = '\0';
    name->name_length = static_cast<uint16_t>(size);
    return NameCheck::ok;
}

NameCheck DISP_expand_name(DatabaseName* name) {
    if (FNAME_apply_path_variable(name->name, 0, name->expanded, KO_PATH_LENGTH)) {
        std::memcpy(name->name, name->expanded, KO_PATH_LENGTH);
        name->name_length = static_cast<uint16_t>(std::strlen(name->name));
        return NameCheck::ok;
    }
    // QEL_PATH applies to a bare name but the two do not fit together:
    // the bare name alone would open a file in another directory.
    if (std::getenv("QEL_PATH") && bare(name->name))
        return NameCheck::too_long;
    if (!FNAME_expand_path(name->name, 0, name->expanded))
        return NameCheck::too_long;
    return NameCheck::ok;
}

bool DISP_expand_again(const char* name, char* expanded) {
    char result[KO_PATH_LENGTH];
    // The path is built in a local buffer first. hand_out ignores a false result, so the path
    // expanded before the create then stays in use.
    if (!FNAME_expand_path(name, 0, result))
        return false;
    std::memcpy(expanded, result, KO_PATH_LENGTH);
    return true;
}

QEL_STATUS DISP_post_name_error(QEL_STATUS* status, NameCheck check) {
    if (check == NameCheck::too_long)
        STATUS_compose_vector(status, qel_bad_db_format,
                              {STATUS_ARG_STRING, STATUS_word(""), STATUS_ARG_CODE, qel_imp_exc});
    else
        STATUS_compose_vector(status, qel_bad_db_format, {STATUS_ARG_STRING, STATUS_word("")});
    return qel_bad_db_format;
}

}  // namespace Kolvane
