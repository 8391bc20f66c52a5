// builtin_functions.cpp: the built-in external functions and their table,
// looked up by (module, entry point) before any library is loaded.
#include "engine/requests/external/builtin_functions.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "common/config/config.h"
#include "common/config/directory_list.h"
#include "common/config/modules.h"
#include "common/config/path_utils.h"

namespace {

constexpr size_t kTestFunctionTextLength = 20;

// The name up to its first blank.
std::string_view cut_at_blank(const char* name) {
    const std::string_view text(name);
    return text.substr(0, text.find(' '));
}

// Whether UdfAccess lets external functions be called at all: the built-in
// module counts as a library in the first directory the rule lists, so
// "Full" and "Restrict <dirs>" allow it and "None" (or a rule that lists
// nothing) refuses it, as it refuses every library.
bool builtin_module_allowed() {
    Kolvane::UdfDirectoryList& list = Kolvane::UdfDirectoryList::instance();
    const int32_t mode = list.mode();
    return mode == Kolvane::DirectoryList::mode_full ||
           (mode == Kolvane::DirectoryList::mode_restrict && !list.directories().empty());
}

void* builtin_entry_under_access(const char* module, const char* entry) {
    void* routine = Kolvane::UDF_builtin_entry(module, entry);
    return routine && builtin_module_allowed() ? routine : nullptr;
}

}  // namespace

extern "C" int32_t test_function(int32_t value, char* text) {
    char formatted[64];
    const int written = std::snprintf(formatted, sizeof formatted, "%ld is a number", static_cast<long>(value));
    size_t length = written < 0 ? 0 : static_cast<size_t>(written);
    if (length > kTestFunctionTextLength)
        length = kTestFunctionTextLength;
    std::memcpy(text, formatted, length);
    std::memset(text + length, ' ', kTestFunctionTextLength - length);
    return 0;
}

extern "C" intptr_t UDF_first_non_zero(intptr_t first, intptr_t second) { return first ? first : second; }

namespace Kolvane {

const BuiltinEntry* UDF_builtin_table() {
    // Made on first use: a routine's address is not a constant expression as
    // a void*.
    static const BuiltinEntry table[] = {
        {"test_module", "test_function", reinterpret_cast<void*>(&test_function)},
        {"test_module", "ni", reinterpret_cast<void*>(&UDF_first_non_zero)},
        {"test_module", "ns", reinterpret_cast<void*>(&UDF_first_non_zero)},
        {"test_module", "nn", reinterpret_cast<void*>(&UDF_first_non_zero)},
        {nullptr, nullptr, nullptr},
    };
    return table;
}

void* UDF_builtin_entry(const char* module, const char* entry) {
    if (!module || !entry)
        return nullptr;
    const std::string_view module_name = cut_at_blank(module);
    const std::string_view entry_name = cut_at_blank(entry);
    for (const BuiltinEntry* row = UDF_builtin_table(); row->module; ++row)
        if (module_name == row->module && entry_name == row->entry)
            return row->routine;
    return nullptr;
}

void* UDF_builtin_entry_by_path(const char* module, const char* entry) {
    if (!module || !entry)
        return nullptr;
    const std::string name = FNAME_forward_slashes(module);
    const char* root_text = CONF_read_root_directory();
    const std::string root = root_text ? FNAME_forward_slashes(root_text) : std::string();
    if (!root.empty() && name.size() > root.size() && name.compare(0, root.size(), root) == 0)
        return UDF_builtin_entry(name.c_str() + root.size(), entry);
    return UDF_builtin_entry(name.c_str(), entry);
}

void UDF_install_builtin_lookup() { MODL_set_builtin_lookup(&builtin_entry_under_access); }

}  // namespace Kolvane
