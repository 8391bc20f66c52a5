// path_utils.cpp: splitting, joining and testing POSIX paths, and the sorted
// directory scan.
#include "common/path_utils.h"

#include <algorithm>
#include <filesystem>
#include <new>
#include <system_error>

#include "common/memory_pool.h"

namespace fs = std::filesystem;

namespace Kolvane {

namespace {

// Takes both slash kinds as separators on input and writes forward slashes in the paths it builds.
// A directory scan reads and sorts all its names when opened, then joins them to the directory one
// at a time as next() is called, so later changes on disk do not affect it.
bool is_separator(char c) { return c == '/' || c == '\\'; }

}  // namespace

std::string FNAME_forward_slashes(std::string_view path) {
    std::string text(path);
    std::replace(text.begin(), text.end(), '\\', '/');
    return text;
}

void FNAME_split_dir_and_name(std::string* directory, std::string* name, std::string_view path) {
    // The last separator of either kind decides: "a\b/c" splits into "a/b" and "c", while "a/"
    // gives "a" and an empty name.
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
    // Separators at the seam are trimmed on both sides and one is put back, so "a//" and "/b" give
    // "a/b". For the directory "/" end drops to 0, and the added slash alone keeps "/b" absolute.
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

// --- DirScan -------------------------------------------------------------------

DirScan::DirScan(std::string directory, std::vector<std::string> names)
    : directory_(std::move(directory)), names_(std::move(names)) {}

void DirScan::next() {
    // Past the last name, current_ keeps the last path.
    if (position_ >= names_.size())
        return;
    FNAME_join_path(&current_, directory_, names_[position_]);
    ++position_;
}

void DirScanRelease::operator()(DirScan* scan) const {
    if (!scan)
        return;
    // The destructor frees the strings and the vector, which release() knows nothing of, so it
    // must run before the block goes.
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
    // A directory that cannot be opened leaves names empty, so the caller gets a scan that looks
    // like one of an empty directory.
    if (!error) {
        for (const fs::directory_iterator end; it != end; it.increment(error)) {
            if (error)
                break;
            names.push_back(it->path().filename().string());
        }
    }
    if (error)  // a listing cut short counts as one that could not be made
        names.clear();
    // directory_iterator promises no order; sorting makes it the same on each run.
    std::sort(names.begin(), names.end());
    if (!pool)
        pool = MEM_default_pool();
    // The scan is built inside a pool block, so its handle must end it through DirScanRelease, not
    // a plain delete.
    void* block = pool->allocate(sizeof(DirScan), 0);
    return DirScanHandle(new (block) DirScan(std::move(dir), std::move(names)));
}

}  // namespace Kolvane
