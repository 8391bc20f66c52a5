// directory_list.cpp: parsing of the access texts, the canonical comparison
// of a path with the listed directories, and the temporary areas.
#include "common/config/directory_list.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "common/config/config.h"
#include "common/config/path_utils.h"
#include "qvapi.h"

namespace fs = std::filesystem;

namespace Kolvane {

namespace {

// Only a whole component equal to ".." counts; a name such as "a..b" passes.
bool has_parent_component(std::string_view path) {
    for (const std::string& part : FNAME_split_components(path))
        if (part == "..")
            return true;
    return false;
}

std::string root_directory() {
    const char* root = ::CONF_read_root_directory();
    // A null root becomes an empty string, because building a std::string from null is undefined.
    return root ? std::string(root) : std::string();
}

// A path as an absolute one: a relative path is taken under the root
// directory, and, should the root itself be relative, under the current
// directory.
std::string absolute_under_root(std::string_view path) {
    std::string text = FNAME_forward_slashes(path);
    if (FNAME_is_relative_path(text))
        text = FNAME_join_path(root_directory(), text);
    // Tested a second time since the join above leaves the text relative when the root is itself
    // relative or empty.
    if (FNAME_is_relative_path(text)) {
        std::error_code error;
        text = FNAME_join_path(fs::current_path(error).string(), text);
        // When the current directory cannot be had, current_path gives an empty path and the
        // joined text is useless. The empty result stands for failure, and allows_path treats it
        // as no match.
        if (error)
            return std::string();
    }
    return text;
}

// Compares whole components rather than characters, so a listed "/data" covers "/data/x" but not
// "/database". The directory itself matches too.
bool starts_with_components(const std::vector<std::string>& path, const std::vector<std::string>& directory) {
    if (directory.size() > path.size())
        return false;
    for (size_t i = 0; i < directory.size(); ++i)
        if (path[i] != directory[i])
            return false;
    return true;
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

// --- PathComponents ------------------------------------------------------------

PathComponents::PathComponents(std::string_view path) {
    const std::string text = FNAME_forward_slashes(path);
    // Keeps "/" as a component of its own; the loop below would turn it into one empty component.
    if (text.size() == 1) {
        components_.push_back(text);
        return;
    }
    size_t start = !text.empty() && text[0] == '/' ? 1 : 0;
    // The "<=" lets a trailing slash produce a last, empty component: "/a/" gives "a" and "". An
    // empty text gives no components.
    while (start <= text.size() && !text.empty()) {
        size_t end = text.find('/', start);
        if (end == std::string::npos)
            end = text.size();
        components_.push_back(text.substr(start, end - start));
        start = end + 1;
    }
}

std::string PathComponents::full_text() const {
    if (components_.empty())
        return std::string();
    std::string text = components_[0];
    // The constructor drops the leading slash, so it is put back here. "/a/b" and "a/b" are stored
    // alike and both come out absolute, which is why load_locked joins relative entries with the
    // root before storing them.
    if (FNAME_is_relative_path(text + "/"))
        text.insert(text.begin(), '/');
    for (size_t i = 1; i < components_.size(); ++i)
        text = FNAME_join_path(text, components_[i]);
    return text;
}

// --- DirectoryList -------------------------------------------------------------

void DirectoryList::load_setting(bool plain_list) {
    std::lock_guard<std::mutex> guard(lock_);
    load_locked(plain_list);
}

// The caller must hold lock_. The setting is read on first use and again after drop_entries has
// put the mode back to mode_not_read.
void DirectoryList::ensure_loaded() {
    if (mode_ == mode_not_read)
        load_locked(plain_list_);
}

// The caller must hold lock_. Replaces the mode and the directories together. The None, Full and
// unknown cases return early with no directories; the plain and Restrict cases go on to split the
// list.
void DirectoryList::load_locked(bool plain_list) {
    directories_.clear();
    const char* configured = configured_text();
    // Copied at once, so the text need not outlive this call. A null setting reads as empty, which
    // in a list that is not plain ends in the unknown branch as None.
    const std::string text = configured ? configured : "";
    std::string list;
    if (plain_list) {
        mode_ = mode_plain;
        list = text;
    } else if (text == "None") {
        mode_ = mode_none;
        return;
    } else if (text == "Full") {
        mode_ = mode_full;
        return;
    } else {
        constexpr std::string_view kRestrictKeyword = "Restrict";
        size_t start = kRestrictKeyword.size();
        // The keyword is matched case-sensitively and needs a blank after it. "Restrict /a;/b"
        // leaves the list "/a;/b", while "Restricted /a" is unknown.
        if (text.compare(0, kRestrictKeyword.size(), kRestrictKeyword) == 0 && text.size() > start &&
            is_blank(text[start])) {
            while (start < text.size() && is_blank(text[start]))
                ++start;
        } else {
            // Sends a text without the keyword into the same failure branch as a "Restrict"
            // followed by nothing but blanks.
            start = text.size();
        }
        if (start >= text.size()) {
            vtd__write_log("DirectoryList: unknown parameter '%s', defaulting to None", text.c_str());
            mode_ = mode_none;
            return;
        }
        mode_ = mode_restrict;
        list = text.substr(start);
    }

    const std::string root = root_directory();
    size_t start = 0;
    // Runs at least once, and empty pieces are kept: "/a;/b" gives two entries, and an empty plain
    // list gives one empty piece.
    for (;;) {
        size_t end = list.find(';', start);
        const bool last = end == std::string::npos;
        if (last)
            end = list.size();
        std::string piece = list.substr(start, end - start);
        if (FNAME_is_relative_path(piece))
            piece = FNAME_join_path(root, piece);
        directories_.emplace_back(piece);
        if (last)
            break;
        start = end + 1;
    }
}

// Answers from the mode first, then compares canonical components. Each failure on the way, be it
// a ".." component, no absolute form or no canonical form, ends in a refusal.
bool DirectoryList::allows_path(std::string_view path) {
    std::lock_guard<std::mutex> guard(lock_);
    ensure_loaded();
    if (mode_ == mode_full)
        return true;
    if (mode_ != mode_restrict && mode_ != mode_plain)
        return false;
    // Done on the path as given, before any resolving could fold the ".." away.
    if (has_parent_component(path))
        return false;

    // Strictly canonical: what cannot be resolved is never allowed.
    const CanonicalOptions strict;
    const std::string absolute = absolute_under_root(path);
    std::vector<std::string> wanted;
    if (absolute.empty() || !FNAME_canonical_components(absolute, strict, &wanted))
        return false;
    // The canonical form of each entry is worked out on every call, not kept from the load. An
    // entry that has none is skipped and the later ones are still tried.
    for (const PathComponents& directory : directories_) {
        const std::string listed = absolute_under_root(directory.full_text());
        if (listed.empty())
            continue;
        std::vector<std::string> allowed;
        if (FNAME_canonical_components(listed, strict, &allowed) && starts_with_components(wanted, allowed))
            return true;
    }
    return false;
}

// Tries the directories in list order and takes the first where access() grants access_mode. If
// none does, the name comes back unchanged. In the None and Full modes the list is empty, so that
// is the outcome there too.
void DirectoryList::locate_file(std::string* out, std::string_view file_name, int access_mode) {
    std::lock_guard<std::mutex> guard(lock_);
    ensure_loaded();
    for (const PathComponents& directory : directories_) {
        std::string candidate = FNAME_join_path(directory.full_text(), file_name);
        if (::access(candidate.c_str(), access_mode) == 0) {
            *out = std::move(candidate);
            return;
        }
    }
    *out = std::string(file_name);
}

void DirectoryList::drop_entries() {
    std::lock_guard<std::mutex> guard(lock_);
    directories_.clear();
    mode_ = mode_not_read;
}

int32_t DirectoryList::mode() {
    std::lock_guard<std::mutex> guard(lock_);
    ensure_loaded();
    return mode_;
}

std::vector<PathComponents> DirectoryList::directories() {
    std::lock_guard<std::mutex> guard(lock_);
    ensure_loaded();
    // Returns a copy made under the lock, so the caller can walk it while another thread reloads
    // the list.
    return directories_;
}

// --- The three access lists ----------------------------------------------------

const char* DatabaseDirectoryList::configured_text() const { return ::CONF_read_database_access(); }

DatabaseDirectoryList& DatabaseDirectoryList::instance() {
    static DatabaseDirectoryList list;
    return list;
}

const char* ExternalFileDirectoryList::configured_text() const { return ::CONF_read_external_file_access(); }

ExternalFileDirectoryList& ExternalFileDirectoryList::instance() {
    static ExternalFileDirectoryList list;
    return list;
}

const char* UdfDirectoryList::configured_text() const { return ::CONF_read_udf_access(); }

UdfDirectoryList& UdfDirectoryList::instance() {
    static UdfDirectoryList list;
    return list;
}

// --- TempAreaList --------------------------------------------------------------

TempAreaList::TempAreaList() : DirectoryList(true) {
    // Called from this constructor's body because the virtual configured_text reaches this class's
    // version only once the base part is built.
    load_setting(true);
    for (const PathComponents& directory : directories_) {
        std::string text = directory.full_text();
        // The last blank separates a directory from its size: "/tmp/a 1000" gives "/tmp/a" with
        // 1000. Entries without a size get -1.
        const size_t blank = text.rfind(' ');
        if (blank == std::string::npos) {
            entries_.push_back({std::move(text), -1});
            continue;
        }
        // strtoll gives 0 when no digits follow the blank, so "/my dir" is kept whole as a
        // directory name. A negative number is cut off and stored as -1.
        const long long size = std::strtoll(text.c_str() + blank + 1, nullptr, 10);
        if (size > 0)
            entries_.push_back({text.substr(0, blank), static_cast<int64_t>(size)});
        else if (size < 0)
            entries_.push_back({text.substr(0, blank), -1});
        else
            entries_.push_back({std::move(text), -1});
    }
}

// The configured text wins, then the first environment variable that is set, then the built-in
// directory. An empty text counts as not set at each step.
const char* TempAreaList::configured_text() const {
    const char* text = ::CONF_read_temp_directories();
    if (text && *text)
        return text;
    for (const char* name : {"QUORVALEX_TMP", "TMP", "TEMP"}) {
        const char* value = std::getenv(name);
        if (value && *value)
            return value;
    }
    return TEMP_AREA_default_directory;
}

}  // namespace Kolvane
