// scratch.h: what many tests would otherwise set up by hand: a fresh scratch
// directory that is removed with the test, environment variables put back as
// they were, and whole files read and written as bytes.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace Kolvane::test {

// The whole file as bytes; empty when it cannot be read.
inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Makes the file hold exactly text (created or truncated).
inline void write_file(const std::filesystem::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

// A fresh directory "/tmp/ko_<tag>_XXXXXX" (mkdtemp, so mode 0700 and a name
// nobody else has), removed with everything in it when the object goes.
// Without it a test cannot run safely, so a failing mkdtemp ends the process.
//
// A process that dies on purpose (a death test's child, which runs the
// fixture again and never reaches its destructors) must leave nothing
// behind: the first scratch directory of a process names itself in
// KO_SCRATCH_PARENT as "<pid>:<path>", and a scratch directory made in
// another process while that one lives is made inside it, so the owner's
// removal takes it too.
class ScratchDir {
public:
    explicit ScratchDir(const std::string& tag = "scratch") {
        std::string base = "/tmp/";
        const std::string self = std::to_string(::getpid()) + ":";
        const char* parent = std::getenv(kParentVariable);
        if (parent && std::string(parent).rfind(self, 0) != 0) {
            const std::string parent_path = std::strchr(parent, ':') ? std::strchr(parent, ':') + 1 : "";
            std::error_code ignored;
            if (!parent_path.empty() && std::filesystem::is_directory(parent_path, ignored))
                base = parent_path + "/";
        }
        std::string pattern = base + "ko_" + tag + "_XXXXXX";
        if (!::mkdtemp(pattern.data())) {
            std::perror(("mkdtemp " + pattern).c_str());
            std::abort();
        }
        path_ = pattern;
        str_ = pattern + "/";
        if (!parent) {
            ::setenv(kParentVariable, (self + pattern).c_str(), 1);
            names_parent_ = true;
        }
    }
    ~ScratchDir() {
        if (names_parent_)
            ::unsetenv(kParentVariable);
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    // The directory, without and with a trailing "/".
    const std::filesystem::path& path() const { return path_; }
    const std::string& str() const { return str_; }

    // A name in the directory ("a" or "sub/a").
    std::string operator/(const std::string& name) const { return str_ + name; }

    void write(const std::string& name, const std::string& text) const { write_file(str_ + name, text); }
    std::string read(const std::string& name) const { return read_file(str_ + name); }

private:
    static constexpr const char* kParentVariable = "KO_SCRATCH_PARENT";

    std::filesystem::path path_;
    std::string str_;
    bool names_parent_ = false;
};

// Environment changes that last as long as the object: every variable it
// set or unset is put back as it was before the first change (or unset
// again), the latest change undone first.
class ScopedEnv {
public:
    ScopedEnv() = default;
    ScopedEnv(const std::string& name, const std::string& value) { set(name, value); }
    ScopedEnv(const std::string& name, const char* value) { set(name, value); }
    ~ScopedEnv() { restore(); }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

    void set(const std::string& name, const std::string& value) {
        save(name);
        ::setenv(name.c_str(), value.c_str(), 1);
    }
    // A null value unsets the variable.
    void set(const std::string& name, const char* value) {
        if (value)
            set(name, std::string(value));
        else
            unset(name);
    }
    void unset(const std::string& name) {
        save(name);
        ::unsetenv(name.c_str());
    }

    // Undoes every change now (the destructor then has nothing left to do).
    void restore() {
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            if (it->second)
                ::setenv(it->first.c_str(), it->second->c_str(), 1);
            else
                ::unsetenv(it->first.c_str());
        }
        saved_.clear();
    }

private:
    void save(const std::string& name) {
        const char* old = std::getenv(name.c_str());
        saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    }

    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace Kolvane::test
