// fuzz_parameter_block.cpp: a database parameter block comes from the
// client; reading any bytes must give options or a posted error, never a
// read outside the block or a write outside the string area, and every
// text the options hold must be a terminated copy inside that area.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "common/errors/exceptions.h"
#include "engine/entry/attach/parameter_block.h"
#include "engine/shared/base/engine_errors.h"

using namespace Kolvane;

namespace {

void check_text(const char* text, const char* area, size_t size) {
    if (!text)
        return;
    if (text < area || text >= area + size || !std::memchr(text, '\0', static_cast<size_t>(area + size - text)))
        __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Exact sizes: no slack to over-read or over-write into.
    std::unique_ptr<uint8_t[]> block(size ? new uint8_t[size] : nullptr);
    if (size)
        std::memcpy(block.get(), data, size);
    const std::unique_ptr<char[]> area(new char[kDpbStringAreaSize]);
    AttachOptions options;
    try {
        ENG_parse_dpb(block.get(), size, area.get(), kDpbStringAreaSize, &options);
    } catch (const status_exception&) {
        const QEL_STATUS* status = ERRS_status_vector();
        if (status[0] != 1 || status[1] == 0)
            __builtin_trap();  // an error thrown without its code in the vector
        return 0;
    }
    if (options.old_file_count > kDpbMaxOldFiles)
        __builtin_trap();
    for (const char* text :
         {options.sys_user_name, options.user_name, options.password, options.password_enc, options.role_name,
          options.journal, options.begin_log, options.wal_backup_dir, options.lc_messages, options.lc_ctype,
          options.kbup_attach, options.working_directory, options.create_charset})
        check_text(text, area.get(), kDpbStringAreaSize);
    for (size_t i = 0; i < options.old_file_count; ++i)
        check_text(options.old_files[i], area.get(), kDpbStringAreaSize);
    char role[kDpbRoleBytes];
    ENG_normalize_role_name(options.role_name, options.sql_dialect, 3, role, sizeof role);
    return 0;
}
