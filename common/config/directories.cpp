// directories.cpp: the root, lock and message prefixes (found once, guarded
// by one mutex), their overrides, and path joining.
#include "common/config/directories.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>

#include "platform/path.h"

namespace {

// Longest text that still leaves room for the terminating NUL in a KO_PATH_LENGTH buffer. The cuts
// in this file all use it, so a stored prefix can be copied into a caller's buffer whole.
constexpr size_t kMaxText = KO_PATH_LENGTH - 1;

// Both arrays are indexed by DirectoryKind, and the mutex guards every field. value means
// something only while found is true. An override holding an empty string still counts as an
// override; only an empty optional lets the found prefix through.
struct Prefixes {
    std::mutex mutex;
    bool found = false;
    std::array<std::string, 3> value;
    std::array<std::optional<std::string>, 3> override_value;
    Kolvane::RootDirectorySource source = nullptr;
};

Prefixes& prefixes() {
    static Prefixes* state = new Prefixes;  // never destroyed: used by exit-time logging
    return *state;
}

// Set while this thread is inside find_prefixes with the source allowed. Being per thread, it
// stops a source that asks for a directory from calling itself without end, and leaves other
// threads free to do their own search.
thread_local bool finding = false;

std::string normalised(std::string text) {
    for (char& c : text)
        if (c == '\\')
            c = '/';
    if (text.size() > kMaxText)
        text.resize(kMaxText);
    return text;
}

// An unset variable and one set to an empty text give the same empty result, so callers test only
// for empty.
std::string environment(const char* name) {
    const char* value = std::getenv(name);
    return value && value[0] ? std::string(value) : std::string();
}

// The three prefixes from the environment and the root source.  use_source
// false answers without the source (a nested call while the source runs).
std::array<std::string, 3> find_prefixes(Kolvane::RootDirectorySource source, bool use_source) {
    // A KOLVANE value means the source is not called at all. If it is too long, normalised cuts it
    // without a message.
    std::string root = environment("KOLVANE");
    if (root.empty()) {
        std::string configured = !use_source ? Kolvane::DIR_program_root()
                                 : source    ? source()
                                             : Kolvane::DIR_program_root();
        // Has to come before normalised, which would shorten the text silently and leave nothing
        // to report.
        if (configured.size() > kMaxText) {
            std::perror("qv_prefix path size too large - truncated");
            configured.resize(kMaxText);
        }
        root = configured;
    }
    if (root.empty())
        root = Kolvane::DIR_default_root;
    root = normalised(root);

    std::string lock = environment("KOLVANE_LOCK");
    std::string message = environment("KOLVANE_MSG");
    // For example, KOLVANE=/a/ and KOLVANE_LOCK=/l give "/a/", "/l" and "/a/".
    return {root, lock.empty() ? root : normalised(lock), message.empty() ? root : normalised(message)};
}

// Looks under the lock, searches without it, then locks again to store the result. Expects a kind
// from 0 to 2, as the arrays are indexed unchecked.
std::string prefix_of(int kind) {
    Prefixes& state = prefixes();
    Kolvane::RootDirectorySource source;
    {
        std::lock_guard<std::mutex> guard(state.mutex);
        if (state.override_value[kind])
            return *state.override_value[kind];
        if (state.found)
            return state.value[kind];
        // Only copied here and called after the guard is gone: the source may come back into this
        // function, and std::mutex cannot be locked twice by one thread.
        source = state.source;
    }
    if (finding)
        return find_prefixes(source, false)[kind];

    // Clears the flag in a destructor so that it is reset even when the source throws.
    struct Finding {
        Finding() { finding = true; }
        ~Finding() { finding = false; }
    };
    std::array<std::string, 3> found;
    {
        Finding mark;
        found = find_prefixes(source, true);
    }

    std::lock_guard<std::mutex> guard(state.mutex);
    // Two threads may have searched at once. The first to get here stores its answer and the other
    // drops its own, so both return the same prefix.
    if (!state.found) {
        state.value = std::move(found);
        state.found = true;
    }
    // Checked again because an override may have been set while the lock was released.
    if (state.override_value[kind])
        return *state.override_value[kind];
    return state.value[kind];
}

void path_in(int kind, char* result, const char* name) {
    const std::string prefix = prefix_of(kind);
    const size_t n = prefix.size() < kMaxText ? prefix.size() : kMaxText;
    prefix.copy(result, n);
    result[n] = '\0';
    vtd__join_path(result, name);
}

}  // namespace

namespace Kolvane {

void DIR_set_root_directory_source(RootDirectorySource source) {
    Prefixes& state = prefixes();
    std::lock_guard<std::mutex> guard(state.mutex);
    state.source = source;
}

std::string DIR_program_root() {
    std::string directory = Kolvane::plat::program_directory(nullptr);
    // An empty text or a lone "/" has no folder above it.
    if (directory.size() < 2)
        return {};
    directory.pop_back();  // the "/" that ends the program's folder
    return Kolvane::plat::directory_of(directory);
}

std::string DIR_prefix(int kind) {
    if (kind < DIR_root || kind > DIR_message)
        return {};
    return prefix_of(kind);
}

void DIR_reset_for_tests() {
    Prefixes& state = prefixes();
    std::lock_guard<std::mutex> guard(state.mutex);
    state.found = false;
    state.value = {};
    state.override_value = {};
}

}  // namespace Kolvane

void vtd__path_in_root(char* result, const char* name) { path_in(Kolvane::DIR_root, result, name); }

void vtd__path_in_lock_dir(char* result, const char* name) { path_in(Kolvane::DIR_lock, result, name); }

void vtd__path_in_msg_dir(char* result, const char* name) { path_in(Kolvane::DIR_message, result, name); }

void vtd__join_path(char* directory, const char* name) {
    size_t length = std::strlen(directory);
    if (length > kMaxText) {
        length = kMaxText;
        directory[length] = '\0';
    }
    if (length > 0 && length < kMaxText && directory[length - 1] != '/' && directory[length - 1] != '\\')
        directory[length++] = '/';
    for (const char* p = name ? name : ""; *p && length < kMaxText; ++p)
        directory[length++] = *p == '\\' ? '/' : *p;
    directory[length] = '\0';
}

int vtd__set_directory_override(int kind, const char* text) {
    if (kind < Kolvane::DIR_root || kind > Kolvane::DIR_message)
        return -1;
    std::string value;
    if (text && text[0]) {
        // Taken without a test, so a leading blank is kept: " /x y" gives " /x".
        value += text[0];
        for (const char* p = text + 1; *p && *p != ' ' && *p != '\r' && *p != '\n' && value.size() < kMaxText; ++p)
            value += *p;
    }
    value = normalised(std::move(value));
    Prefixes& state = prefixes();
    std::lock_guard<std::mutex> guard(state.mutex);
    state.override_value[kind] = value;
    return value.empty() ? -1 : 0;
}
