// module.cpp: shared libraries over dlopen/dlsym/dlclose.  Every file is
// probed (regular, readable, ELF magic) before the loader is given it, and
// the loader is only ever given an absolute path.
#include "platform/module.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace Kolvane::plat {

namespace {

std::atomic<uint64_t> loader_calls{0};

std::string host_path(std::string_view path) {
    std::string text(path);
    for (char& c : text)
        if (c == '\\')
            c = '/';
    return text;
}

// The probe, with the reason for a refusal: not_found, access_denied or
// invalid (not a regular file, too short, no ELF magic).
bool probe(const std::string& path, OsError* error) {
    if (path.empty()) {
        if (error)
            *error = OsError{Cond::invalid, 0};
        return false;
    }
    // O_NONBLOCK: opening a FIFO for reading must not wait for a writer.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        set_last_error(error);
        return false;
    }
    bool loadable = false;
    struct stat info {};
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
        unsigned char magic[4] = {};
        ssize_t got;
        do
            got = ::pread(fd, magic, sizeof magic, 0);
        while (got < 0 && errno == EINTR);
        loadable = got == static_cast<ssize_t>(sizeof magic) && magic[0] == 0x7F && magic[1] == 'E' &&
                   magic[2] == 'L' && magic[3] == 'F';
    }
    ::close(fd);
    if (!loadable && error)
        *error = OsError{Cond::invalid, 0};
    return loadable;
}

bool is_absolute(const std::string& path) { return !path.empty() && path[0] == '/'; }

}  // namespace

bool module_is_loadable(std::string_view path) { return probe(host_path(path), nullptr); }

ModuleHandle module_load(std::string_view path, OsError* error) {
    const std::string file = host_path(path);
    if (!is_absolute(file)) {
        if (error)
            *error = OsError{Cond::invalid, 0};
        return nullptr;
    }
    if (!probe(file, error))
        return nullptr;
    loader_calls.fetch_add(1, std::memory_order_relaxed);
    void* handle = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        ::dlerror();  // clears the loader's message
        if (error)
            *error = OsError{Cond::invalid, 0};
    }
    return handle;
}

void* module_lookup(ModuleHandle module, const char* name) {
    if (!module || !name)
        return nullptr;
    void* address = ::dlsym(module, name);
    if (!address)
        ::dlerror();
    return address;
}

void module_unload(ModuleHandle module) {
    if (module)
        ::dlclose(module);
}

std::string module_file_name(std::string_view name) {
    constexpr std::string_view kWindowsSuffix = ".dll";
    std::string text(name);
    // A name of four characters or fewer is a name, not an extension.
    if (text.size() > kWindowsSuffix.size()) {
        bool same = true;
        for (size_t i = 0; i < kWindowsSuffix.size(); ++i) {
            char c = text[text.size() - kWindowsSuffix.size() + i];
            if (c >= 'A' && c <= 'Z')
                c = static_cast<char>(c - 'A' + 'a');
            same = same && c == kWindowsSuffix[i];
        }
        if (same)
            text.replace(text.size() - kWindowsSuffix.size(), kWindowsSuffix.size(), kModuleSuffix);
    }
    return text;
}

bool module_is_resident(std::string_view path) {
    const std::string file = host_path(path);
    if (!is_absolute(file) || !probe(file, nullptr))
        return false;
    // RTLD_NOLOAD answers from what is mapped; it takes a count when it finds
    // the library, which is given back at once.
    void* handle = ::dlopen(file.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (!handle) {
        ::dlerror();
        return false;
    }
    ::dlclose(handle);
    return true;
}

uint64_t module_loader_calls() { return loader_calls.load(std::memory_order_relaxed); }

}  // namespace Kolvane::plat
