// path_utils.cpp: splitting, joining, testing and canonicalising POSIX paths,
// and the sorted directory scan.
#include "common/config/path_utils.h"

#include <algorithm>
#include <filesystem>
#include <new>
#include <system_error>

#include "common/memory/memory_pool.h"

namespace fs = std::filesystem;

namespace Kolvane {

namespace {

bool is_separator(char c) { return c == '/' || c == '\\'; }

}  // namespace

std::string FNAME_forward_slashes(std::string_view path) {
    std::string text(path);
    std::replace(text.begin(), text.end(), '\\', '/');
    return text;
}

bool FNAME_equal_case_blind(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'a' && x <= 'z')
            x = static_cast<char>(x - 'a' + 'A');
        if (y >= 'a' && y <= 'z')
            y = static_cast<char>(y - 'a' + 'A');
        if (x != y)
            return false;
    }
    return true;
}

void FNAME_split_dir_and_name(std::string* directory, std::string* name, std::string_view path) {
    const size_t last = path.find_last_of("/\\");
    if (last == std::string_view::npos) {
        directory->clear();
        *name = std::string(path);
        return;
    }
    // A name directly under "/" keeps "/" as its directory: dropping the
    // separator would turn it into a relative name.
    *directory = last == 0 ? std::string("/") : FNAME_forward_slashes(path.substr(0, last));
    *name = FNAME_forward_slashes(path.substr(last + 1));
}

void FNAME_join_path(std::string* out, std::string_view directory, std::string_view name) {
    if (name.empty()) {
        *out = FNAME_forward_slashes(directory);
        return;
    }
    if (directory.empty()) {
        *out = FNAME_forward_slashes(name);
        return;
    }
    size_t end = directory.size();
    while (end > 0 && is_separator(directory[end - 1]))
        --end;
    size_t start = 0;
    while (start < name.size() && is_separator(name[start]))
        ++start;
    std::string text = FNAME_forward_slashes(directory.substr(0, end));
    text += '/';
    text += FNAME_forward_slashes(name.substr(start));
    *out = std::move(text);
}

std::string FNAME_join_path(std::string_view directory, std::string_view name) {
    std::string out;
    FNAME_join_path(&out, directory, name);
    return out;
}

bool FNAME_is_relative_path(std::string_view path) { return path.empty() || !is_separator(path[0]); }

std::vector<std::string> FNAME_split_components(std::string_view path) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (start < path.size()) {
        size_t end = start;
        while (end < path.size() && !is_separator(path[end]))
            ++end;
        if (end > start)
            parts.emplace_back(path.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

std::string FNAME_join_components(const std::vector<std::string>& parts) {
    if (parts.empty())
        return "/";
    std::string text;
    for (const std::string& part : parts) {
        text += '/';
        text += part;
    }
    return text;
}

namespace {

// One pass of FNAME_canonical_components; *applied_parent tells whether a
// ".." was applied (lenient rule) to the components after the existing prefix.
bool canonical_once(std::string_view absolute, const CanonicalOptions& options, std::vector<std::string>* out,
                    bool* applied_parent) {
    const bool strict = options.rule == CanonicalOptions::strict;
    std::vector<std::string> parts;
    for (std::string& part : FNAME_split_components(absolute))
        if (part != ".")
            parts.push_back(std::move(part));

    // The existing prefix.  The strict rule looks at links themselves, so
    // that a dangling one stays in the prefix and is refused when the prefix
    // is resolved; the lenient rule follows them, a dangling one ending it.
    std::string prefix = "/";
    size_t existing = 0;
    for (; existing < parts.size(); ++existing) {
        const std::string candidate = FNAME_join_path(prefix, parts[existing]);
        std::error_code error;
        const fs::file_status status = strict ? fs::symlink_status(candidate, error) : fs::status(candidate, error);
        if (!strict) {
            if (error || !fs::exists(status))
                break;
        } else if (status.type() == fs::file_type::not_found) {
            if (options.refuse_below_non_directory && error == std::errc::not_a_directory)
                return false;
            break;
        } else if (error || status.type() == fs::file_type::none) {
            return false;
        }
        prefix = candidate;
    }

    std::vector<std::string> result;
    size_t next = 0;
    std::error_code error;
    const fs::path real = fs::canonical(prefix, error);
    if (!error) {
        result = FNAME_split_components(real.string());
        next = existing;
    } else if (strict) {
        return false;
    }
    // Leniently, a prefix that was there a moment ago but has gone meanwhile
    // leaves the whole path as text.

    *applied_parent = false;
    for (size_t i = next; i < parts.size(); ++i) {
        if (parts[i] != "..") {
            result.push_back(parts[i]);
            continue;
        }
        // A ".." after the existing prefix could not be resolved against
        // anything real.
        if (strict)
            return false;
        *applied_parent = true;
        if (!result.empty())
            result.pop_back();
    }
    *out = std::move(result);
    return true;
}

}  // namespace

bool FNAME_canonical_components(std::string_view absolute, const CanonicalOptions& options,
                                std::vector<std::string>* out) {
    bool applied_parent = false;
    std::vector<std::string> parts;
    if (!canonical_once(absolute, options, &parts, &applied_parent))
        return false;
    // Taking a component off as text may have left a name that exists (or a
    // link) at the end of the prefix: one more pass resolves it.
    if (applied_parent && !canonical_once(FNAME_join_components(parts), options, &parts, &applied_parent))
        return false;
    *out = std::move(parts);
    return true;
}

// --- DirScan -------------------------------------------------------------------

DirScan::DirScan(std::string directory, std::vector<std::string> names)
    : directory_(std::move(directory)), names_(std::move(names)) {}

void DirScan::next() {
    if (position_ >= names_.size())
        return;
    FNAME_join_path(&current_, directory_, names_[position_]);
    ++position_;
}

void DirScanRelease::operator()(DirScan* scan) const {
    if (!scan)
        return;
    scan->~DirScan();
    BlockPool::release(scan);
}

DirScanHandle FNAME_open_dir_scan(BlockPool* pool, std::string_view directory) {
    std::string dir = FNAME_forward_slashes(directory);
    std::vector<std::string> names;
    std::error_code error;
    // An empty directory name lists the current directory, as an empty
    // prefix does everywhere else.
    fs::directory_iterator it(dir.empty() ? fs::path(".") : fs::path(dir), error);
    if (!error) {
        for (const fs::directory_iterator end; it != end; it.increment(error)) {
            if (error)
                break;
            names.push_back(it->path().filename().string());
        }
    }
    if (error)  // a listing cut short counts as one that could not be made
        names.clear();
    std::sort(names.begin(), names.end());
    if (!pool)
        pool = MEM_default_pool();
    void* block = pool->allocate(sizeof(DirScan), 0);
    return DirScanHandle(new (block) DirScan(std::move(dir), std::move(names)));
}

}  // namespace Kolvane
