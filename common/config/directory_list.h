// directory_list.h: access rules for files taken from one configuration text
// ("None", "Full", "Restrict dir;dir..."), the three lists built on them
// (database files, external table files, external function libraries) and
// the sort's temporary areas with their sizes.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace Kolvane {

// A path as its components.  Separators are "/" ("\" read as "/"); a leading
// separator is not kept as a component, a trailing one leaves an empty last
// component, and a path of one character is a single component.
class PathComponents {
public:
    PathComponents() = default;
    explicit PathComponents(std::string_view path);

    int32_t count() const { return static_cast<int32_t>(components_.size()); }
    const std::string& at(int32_t index) const { return components_[static_cast<size_t>(index)]; }

    // The components as one path: the first, with "/" in front unless it is
    // "/" itself, then the others joined one by one with FNAME_join_path
    // (so empty components vanish).
    std::string full_text() const;
    // Whether the full text equals the text (case-sensitive).
    bool same_as(std::string_view text) const { return full_text() == text; }

private:
    std::vector<std::string> components_;
};

// One configuration text turned into a rule for file paths.  The text is read
// and parsed on first use and kept; drop_entries() makes the next use read it
// again.  Every operation takes the list's own lock, so one list may be shared
// by threads.
//
// Text forms (keywords case-sensitive):
//   "None"                 no path is allowed
//   "Full"                 every path is allowed
//   "Restrict <dirs>"      "Restrict", at least one blank or tab, then a
//                          directory list: only paths inside those directories
//   anything else          logged as "DirectoryList: unknown parameter '%s',
//                          defaulting to None" and read as None ("Restrict"
//                          alone is such a text)
// A plain list (the temporary areas) is a directory list without a keyword.
// A directory list is split at every ";" without trimming; a relative piece is
// taken under the root directory (CONF_read_root_directory), an empty piece is
// the root directory itself.
//
// Checking a path against a directory list: a path with ".." as one of its
// components is refused outright; a relative path is taken under the root
// directory; then the path and each listed directory are made canonical (the
// real path of the longest prefix that exists, every symbolic link in it
// resolved, the rest appended with "." components dropped) and the path is
// allowed when its first components equal all of the directory's,
// case-sensitively.  So a listed directory itself and everything below it is
// allowed; "/dbx" is not under "/db"; a link inside a listed directory that
// points outside leads outside; a dangling link, a loop or a prefix that
// cannot be examined is refused.
class DirectoryList {
public:
    enum Mode : int32_t { mode_not_read = -1, mode_none = 0, mode_restrict = 1, mode_full = 2, mode_plain = 3 };

    virtual ~DirectoryList() = default;
    DirectoryList(const DirectoryList&) = delete;
    DirectoryList& operator=(const DirectoryList&) = delete;

    // The configured text; null reads as an empty text.
    virtual const char* configured_text() const = 0;

    // Reads the configured text and parses it (with plain_list, as a plain
    // directory list).  Replaces whatever was parsed before.
    void load_setting(bool plain_list);

    // Whether the path may be used (see above).  Loads the list when needed.
    bool allows_path(std::string_view path);

    // The first listed directory, in list order, in which the directory
    // joined with file_name passes access(2) for access_mode gives that full
    // name in *out; otherwise *out is file_name unchanged.
    void locate_file(std::string* out, std::string_view file_name, int access_mode);

    // Frees the parsed entries; the next use reads the text again.
    void drop_entries();

    // The mode and listed directories as parsed (loading the list when needed).
    int32_t mode();
    std::vector<PathComponents> directories();

protected:
    // plain_list: how the list loads itself on first use.
    explicit DirectoryList(bool plain_list) : plain_list_(plain_list) {}

    void ensure_loaded();  // caller holds lock_
    void load_locked(bool plain_list);

    std::mutex lock_;
    int32_t mode_ = mode_not_read;
    std::vector<PathComponents> directories_;  // one per listed directory; count = size
    bool plain_list_;
};

// Database files: DatabaseAccess (default "Full").
class DatabaseDirectoryList final : public DirectoryList {
public:
    DatabaseDirectoryList() : DirectoryList(false) {}
    const char* configured_text() const override;
    // The process's list, made on first use.
    static DatabaseDirectoryList& instance();
};

// External table files: ExternalFileAccess (default "None").
class ExternalFileDirectoryList final : public DirectoryList {
public:
    ExternalFileDirectoryList() : DirectoryList(false) {}
    const char* configured_text() const override;
    static ExternalFileDirectoryList& instance();
};

// External function libraries: UdfAccess (default "Restrict UDF", the folder
// UDF under the root directory).
class UdfDirectoryList final : public DirectoryList {
public:
    UdfDirectoryList() : DirectoryList(false) {}
    const char* configured_text() const override;
    static UdfDirectoryList& instance();
};

// One temporary area: its directory and its size in bytes, -1 for none.
struct TempAreaEntry {
    std::string path;
    int64_t size;
};

// The temporary areas for the sort: TempDirectories, else the environment
// variable QUORVALEX_TMP, else TMP, else TEMP, else "/tmp/", read as a plain
// directory list.  Each listed directory's full text is split at its last
// blank: when the text after it reads as a positive number, the part before
// the blank is the path and the number its size; a negative number gives the
// part before the blank without a size; 0, no number or no blank give the
// whole text without a size.  Built once, in the constructor.
class TempAreaList final : public DirectoryList {
public:
    TempAreaList();
    const char* configured_text() const override;

    int32_t count() const { return static_cast<int32_t>(entries_.size()); }
    const TempAreaEntry& entry_at(int32_t index) const { return entries_[static_cast<size_t>(index)]; }

private:
    std::vector<TempAreaEntry> entries_;
};

// The directory used for temporary areas when nothing names one.
inline constexpr const char* TEMP_AREA_default_directory = "/tmp/";

}  // namespace Kolvane
