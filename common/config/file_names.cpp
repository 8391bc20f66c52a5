// file_names.cpp: expansion of database names into their canonical form,
// node names, aliases and the DatabaseAccess check.
#include "common/config/file_names.h"

#include <atomic>
#include <cstring>
#include <optional>
#include <vector>

#include "common/config/config.h"
#include "common/config/directory_list.h"
#include "common/config/host_services.h"
#include "common/config/path_utils.h"
#include "platform/path.h"
#include "platform/registry.h"

namespace Kolvane {

namespace {

// Turns database names into one canonical spelling and answers questions about them: whether a
// name belongs to another node, which alias or server share it stands for, and whether the access
// list allows it. Expansion resolves a share first, then hands node names back early, and only
// local names go on to the working directory and the canonical form. The buffer functions wrap
// string helpers, and several pass their result through one bounded copy. The working directory
// source held here is the only state the functions share, atomic so that it can be replaced while
// names are being expanded.
std::atomic<WorkingDirectorySource> working_directory_source{nullptr};

bool is_separator(char c) { return c == '/' || c == '\\'; }

// Two separators and then a character that is not one.
bool is_unc_form(std::string_view name) {
    return name.size() > 2 && is_separator(name[0]) && is_separator(name[1]) && !is_separator(name[2]);
}

// The length of the node of a node:path name, 0 for any other name.
size_t host_node_length(std::string_view name) {
    // Only the first ":" counts: "srv:/a:b" gives 3, while ":x" gives 0, and "/data/a:b" gives 0
    // because a separator comes before the colon.
    const size_t colon = name.find(':');
    if (colon == std::string_view::npos || colon == 0)
        return 0;
    for (size_t i = 0; i < colon; ++i)
        if (is_separator(name[i]))
            return 0;
    return colon;
}

std::string working_directory() {
    // Loaded once, so the null test and the call use the same pointer even if another thread
    // restores the default in between.
    const WorkingDirectorySource source = working_directory_source.load();
    std::string directory = source ? source() : std::string();
    // An answer too long for a name buffer is dropped like an empty one, and the process's current
    // directory is used instead.
    if (directory.empty() || directory.size() > FNAME_max_name_length)
        directory = Kolvane::plat::current_directory(nullptr);
    return FNAME_forward_slashes(directory);
}

// The lenient canonical form (see FNAME_expand_path).
std::string canonical_path(std::string_view absolute) {
    CanonicalOptions lenient;
    lenient.rule = CanonicalOptions::lenient;
    std::vector<std::string> parts;
    FNAME_canonical_components(absolute, lenient, &parts);
    return FNAME_join_components(parts);
}

// Copies text into a buffer of KO_PATH_LENGTH bytes; a text that does not
// fit gives an empty one.  -> the length written.
size_t copy_out(const std::string& text, char* result) {
    // The limit is one less than the buffer size, which leaves room for the terminator written
    // below.
    if (text.size() > FNAME_max_name_length) {
        result[0] = '\0';
        return 0;
    }
    std::memcpy(result, text.data(), text.size());
    result[text.size()] = '\0';
    return text.size();
}

constexpr const char* kShareTableKey = "SYSTEM\\CurrentControlSet\\Services\\LanmanServer\\Shares";
constexpr std::string_view kSharePathItem = "path";
constexpr size_t kSharePathPrefixLength = 5;  // "path="

// The name with its server share resolved, or nothing when it is no share
// name or the share is not in the table (see FNAME_resolve_server_share).
std::optional<std::string> resolve_share(std::string_view name) {
    // With "/!s!/x" the closing "!" is at 3, the share is "s" and the rest starts at 5. The length
    // test comes first because the characters after it are read by index.
    if (name.size() < 4 || !is_separator(name[0]) || name[1] != '!')
        return std::nullopt;
    const size_t close = name.find('!', 2);
    if (close == std::string_view::npos || close == 2 || close + 1 >= name.size() || !is_separator(name[close + 1]))
        return std::nullopt;
    const std::string share(name.substr(2, close - 2));
    for (char c : share)
        if (is_separator(c))
            return std::nullopt;

    std::vector<std::string> items;
    Kolvane::plat::OsError error{};
    if (!Kolvane::plat::registry::read_list(Kolvane::plat::registry::Hive::local_machine, kShareTableKey,
                                           share.c_str(), &items, &error))
        return std::nullopt;
    for (const std::string& item : items) {
        // Items shorter than the prefix are skipped, so the cut after five characters below cannot
        // start past the end.
        if (item.size() < kSharePathPrefixLength ||
            !FNAME_equal_case_blind(std::string_view(item).substr(0, kSharePathItem.size()), kSharePathItem))
            continue;
        std::string directory = FNAME_forward_slashes(std::string_view(item).substr(kSharePathPrefixLength));
        // The first item that matches decides: an empty directory ends the search instead of
        // trying later items.
        if (directory.empty())
            return std::nullopt;
        if (!is_separator(directory.back()))
            directory += '/';
        // Skips the closing "!" and the separator after it, so "/srv/data" and "/!s!/x" give
        // "/srv/data/x". A name that ends at that separator adds nothing.
        directory += name.substr(close + 2);
        if (directory.size() > FNAME_max_name_length)
            return std::nullopt;
        return directory;
    }
    return std::nullopt;
}

}  // namespace

void FNAME_set_working_directory_source(WorkingDirectorySource source) { working_directory_source.store(source); }

std::string FNAME_expand_path(std::string_view given) {
    if (given.empty())
        return std::string();
    const std::optional<std::string> shared = resolve_share(given);
    // The view may point into the string held by shared, which therefore has to live until the
    // function returns. The node tests below see the resolved name, not the given one.
    const std::string_view name = shared ? std::string_view(*shared) : given;
    if (is_unc_form(name))
        return FNAME_forward_slashes(name);
    if (host_node_length(name))
        return std::string(name);

    std::string text = FNAME_forward_slashes(name);
    if (FNAME_is_relative_path(text)) {
        text = FNAME_join_path(working_directory(), text);
        // A working directory that is itself relative is taken from the
        // process's current directory.
        if (FNAME_is_relative_path(text))
            text = FNAME_join_path(Kolvane::plat::current_directory(nullptr), text);
        // Without an absolute base there is no canonical form; the empty text tells callers that
        // the expansion failed.
        if (FNAME_is_relative_path(text))
            return std::string();
    }
    return canonical_path(text);
}

size_t FNAME_expand_path(const char* name, size_t length, char* result) {
    if (!result)
        return 0;
    if (!name) {
        result[0] = '\0';
        return 0;
    }
    // A given length is an upper bound: a terminator found earlier ends the name, and a name that
    // fills the length needs none.
    const std::string_view given = length ? std::string_view(name, strnlen(name, length)) : std::string_view(name);
    if (given.size() > FNAME_max_name_length) {
        result[0] = '\0';
        return 0;
    }
    // The expansion is complete in its own string before the buffer is written, so name and result
    // may be the same buffer.
    return copy_out(FNAME_expand_path(given), result);
}

bool FNAME_resolve_alias(const char* name, char* result) {
    if (!name || !result || !*name)
        return false;
    char file_name[KO_PATH_LENGTH];
    vtd__path_in_root(file_name, "aliases.conf");
    ConfFileParser aliases(file_name, false);
    const std::string key = FNAME_forward_slashes(name);
    const std::string& value = aliases.lookup(key.c_str());
    // Tested before copying because copy_out would empty the buffer on a long text, and a failed
    // lookup must leave it untouched.
    if (value.empty() || value.size() > FNAME_max_name_length)
        return false;
    copy_out(FNAME_forward_slashes(value), result);
    return true;
}

bool FNAME_is_remote_name(const char* name, bool /*expand_drives*/) {
    if (!name)
        return false;
    const std::string_view text(name);
    // The name is judged as written: a share name such as "/!s!/x" begins with a single separator
    // and so counts as local.
    return is_unc_form(text) || host_node_length(text) > 0;
}

bool FNAME_split_host_name(char* name, char* node) {
    if (!name || !node)
        return false;
    const std::string_view text(name);
    if (is_unc_form(text))
        return false;
    const size_t length = host_node_length(text);
    if (!length)
        return false;
    const size_t node_length = length < FNAME_max_name_length ? length : FNAME_max_name_length;
    // The node has to be copied out before the move below overwrites the start of name.
    std::memcpy(node, name, node_length);
    node[node_length] = '\0';
    // For "srv:/db/a" this moves 6 bytes, "/db/a" and its terminator. The ranges overlap, hence
    // memmove.
    std::memmove(name, name + length + 1, text.size() - length);  // with the terminator
    return true;
}

bool FNAME_split_unc_name(char* name, char* node) {
    if (!name || !node)
        return false;
    const std::string_view text(name);
    if (!is_unc_form(text))
        return false;
    // The form test guarantees that the character at 2 is no separator, so the node has at least
    // one character.
    size_t end = 2;
    while (end < text.size() && !is_separator(text[end]))
        ++end;
    const std::string_view node_name = text.substr(2, end - 2);

    char computer[KO_PATH_LENGTH];
    HOST_computer_name(computer, sizeof computer);
    std::string node_text = "//";
    node_text += FNAME_equal_case_blind(node_name, computer) ? std::string_view(".") : node_name;
    if (node_text.size() > FNAME_max_name_length)
        node_text.resize(FNAME_max_name_length);
    std::memcpy(node, node_text.data(), node_text.size());
    node[node_text.size()] = '\0';
    // This comes last because node_name still points into name. "//srv/db" has its end at 5 and
    // keeps "/db"; "//srv" moves the terminator alone and leaves an empty name.
    std::memmove(name, name + end, text.size() - end + 1);  // with the terminator
    return true;
}

size_t FNAME_expand_network_drive(const char* name, char* result) {
    if (!result)
        return 0;
    return copy_out(name ? std::string(name) : std::string(), result);
}

void FNAME_resolve_server_share(char* name) {
    if (!name)
        return;
    // resolve_share has already limited the length, so this copy cannot end in the branch that
    // empties the buffer.
    if (const std::optional<std::string> resolved = resolve_share(name))
        copy_out(*resolved, name);
}

bool FNAME_database_allowed(const char* path) {
    if (!path)
        return false;
    const std::string_view given(path);
    // The string form of the expansion sets no limit on its input, so the length is checked here.
    if (given.size() > FNAME_max_name_length)
        return false;
    const std::string expanded = FNAME_expand_path(given);
    if (expanded.empty())
        return false;
    return DatabaseDirectoryList::instance().allows_path(expanded);
}

size_t FNAME_strip_extension(char* name) {
    if (!name)
        return 0;
    size_t length = std::strlen(name);
    size_t start = length;
    // Finding the last component first keeps dots in directory names out of the search:
    // "/a.b/c.tar.gz" becomes "/a.b/c" with length 6, and "/x/.conf" becomes "/x/".
    while (start > 0 && !is_separator(name[start - 1]))
        --start;
    for (size_t i = start; i < length; ++i) {
        if (name[i] == '.') {
            name[i] = '\0';
            length = i;
            break;
        }
    }
    return length;
}

}  // namespace Kolvane
