// path_utils.h: the path helpers that file-handling modules share: splitting
// a path into directory and name or into components, joining them, the
// relative-path test, the canonical form of a path, the case-blind name test
// and a sorted directory scan.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace Kolvane {

class BlockPool;

// Paths are POSIX: "/" is the separator the helpers write; a "\" given on
// input is read as "/" and written as "/".  There are no drive letters, so
// "x:name" is a relative name ("x:" being a node name, not a drive).

// Splits at the last separator: *directory gets what comes before it (the
// separator itself dropped, except that a path whose only separator is its
// first character keeps "/" as its directory), *name what comes after.  A
// path without a separator gives an empty directory and the whole path as
// the name.  "/a/b" -> "/a", "b"; "/b" -> "/", "b"; "a/" -> "a", "".
void FNAME_split_dir_and_name(std::string* directory, std::string* name, std::string_view path);

// Joins a directory and a name with exactly one "/": an empty name gives the
// directory, an empty directory the name; separators at the end of the
// directory and at the start of the name are merged into one.  "a\" + "\b"
// -> "a/b"; "/" + "x" -> "/x".
void FNAME_join_path(std::string* out, std::string_view directory, std::string_view name);
std::string FNAME_join_path(std::string_view directory, std::string_view name);

// True for an empty path and for every path that does not begin with a
// separator.
bool FNAME_is_relative_path(std::string_view path);

// The path with every "\" written as "/".
std::string FNAME_forward_slashes(std::string_view path);

// True when a and b are the same names but for the case of ASCII letters.
bool FNAME_equal_case_blind(std::string_view a, std::string_view b);

// The non-empty components of a path, split at "/" and "\"; "." and ".."
// are kept.  "/a//b\c/" -> "a", "b", "c".
std::vector<std::string> FNAME_split_components(std::string_view path);

// The absolute path made of the components: "/" before each, "/" for none.
std::string FNAME_join_components(const std::vector<std::string>& parts);

// How FNAME_canonical_components treats what it cannot resolve.
struct CanonicalOptions {
    enum Rule {
        // Refuses (answers false) when the existing prefix cannot be examined
        // or resolved (a dangling link, a loop, no permission) and when a
        // ".." follows the existing prefix.  For checks of access.
        strict,
        // Never refuses: a name that cannot be examined ends the existing
        // prefix (a dangling link counts as not there), ".." after the
        // prefix takes off the component before it as text, after which the
        // result is resolved once more; a prefix that vanishes before it is
        // resolved leaves the whole path as text.  For expanding names.
        lenient,
    };
    Rule rule = strict;
    // Strict only: a name beneath something that is not a directory is
    // refused instead of being taken as a name that does not exist.
    bool refuse_below_non_directory = false;
};

// The canonical components of a path read as absolute: the longest prefix
// that exists resolved by the system's real-path rule (links, "." and ".."
// taken out), the components after it appended as they are without "."
// components.  Case is kept.  False only under the strict rule, when the
// path cannot be given that form.
bool FNAME_canonical_components(std::string_view absolute, const CanonicalOptions& options,
                                std::vector<std::string>* out);

// A scan over the entries of one directory, made by FNAME_open_dir_scan.  The
// entries are read when the scan is opened and kept sorted by name (byte
// order); "." and ".." are never reported.  Use:
//     for (auto scan = FNAME_open_dir_scan(pool, dir); scan->has_more();) {
//         scan->next();
//         use(scan->current());
//     }
class DirScan {
public:
    DirScan(std::string directory, std::vector<std::string> names);
    DirScan(const DirScan&) = delete;
    DirScan& operator=(const DirScan&) = delete;

    // Whether next() has an entry to move to.
    bool has_more() const { return position_ < names_.size(); }
    // Moves to the next entry and makes its full name (the directory joined
    // with the entry's name) current.  Does nothing when there is none.
    void next();
    // The full name of the current entry; empty before the first next().
    const std::string& current() const { return current_; }

private:
    std::string directory_;
    std::vector<std::string> names_;
    size_t position_ = 0;
    std::string current_;
};

// Destroys a scan and gives its block back to the pool it came from.
struct DirScanRelease {
    void operator()(DirScan* scan) const;
};
using DirScanHandle = std::unique_ptr<DirScan, DirScanRelease>;

// Opens a scan of the directory; the scan object is allocated from the pool
// (null: the default pool) and released when the handle goes.  A directory
// that cannot be listed gives a scan without entries.  Throws
// std::bad_alloc when the pool has no memory.
DirScanHandle FNAME_open_dir_scan(BlockPool* pool, std::string_view directory);

}  // namespace Kolvane
