// temp_file.cpp: temporary files created exclusively under names made from
// a random seed, retried with the next seed while a name is taken.
#include "common/config/temp_file.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/file.h"
#include "platform/path.h"

namespace {

constexpr char kNameDigits[] = "abcdefghijklmnopqrstuvwxyz0123456789";

std::atomic<Kolvane::TempSeedSource> seed_source{nullptr};

// A random seed unless a test set its own: a name made from the clock, or
// the one after the last, is one another user could plant in advance.
uint64_t current_seed() {
    if (const Kolvane::TempSeedSource source = seed_source.load())
        return source();
    return Kolvane::plat::random_number();
}

std::string temp_directory(const char* directory) {
    if (directory && *directory)
        return directory;
    if (const char* variable = std::getenv("QUORVALEX_TMP"); variable && *variable)
        return variable;
    // The host's directory, when its name is of a usable length.
    std::string host = Kolvane::plat::temp_directory();
    if (host.size() >= KO_PATH_LENGTH)
        host = "/tmp/";
    return host;
}

}  // namespace

namespace Kolvane {

void TEMP_name_suffix(uint64_t seed, char out[7]) {
    for (int i = 0; i < 6; ++i) {
        out[i] = kNameDigits[seed % 36];
        seed /= 36;
    }
    out[6] = 0;
}

void TEMP_set_seed_source(TempSeedSource source) { seed_source.store(source); }

}  // namespace Kolvane

extern "C" intptr_t vtd__open_temp_file(int stdio_flag, const char* prefix, char* name_buffer,
                                        const char* directory, int delete_on_close) {
    namespace plat = Kolvane::plat;
    if (!prefix)
        prefix = "";

    std::string name = temp_directory(directory);
    const long room = static_cast<long>(KO_PATH_LENGTH) - 1 - static_cast<long>(std::strlen(prefix)) - 6;
    if (static_cast<long>(name.size()) >= room) {
        errno = ENAMETOOLONG;
        return -1;
    }
    for (char& c : name) {
        if (c == '\\')
            c = '/';
    }
    if (name.back() != '/')
        name += '/';
    name += prefix;
    const size_t stem = name.size();

    uint64_t seed = current_seed();
    int fd = -1;
    plat::OsError error{};
    for (int attempt = 0; attempt < Kolvane::TEMP_name_tries; ++attempt, ++seed) {
        char suffix[7];
        Kolvane::TEMP_name_suffix(seed, suffix);
        name.resize(stem);
        name += suffix;
        if (name_buffer)
            std::memcpy(name_buffer, name.c_str(), name.size() + 1);

        fd = plat::create_exclusive(name.c_str(), &error);
        if (fd >= 0 || !plat::is_name_taken(error))
            break;
    }
    if (fd < 0) {
        errno = error.sys;
        return -1;
    }

    bool on_disk = true;
    if (!name_buffer || delete_on_close) {
        if (!plat::remove_file(name.c_str(), &error)) {
            plat::close_file(fd, nullptr);
            errno = error.sys;
            return -1;
        }
        on_disk = false;
    }

    if (!stdio_flag)
        return fd;

    FILE* stream = plat::open_stream(fd, "w+b", &error);
    if (!stream) {
        plat::close_file(fd, nullptr);
        if (on_disk)
            plat::remove_file(name.c_str(), nullptr);
        errno = error.sys;
        return -1;
    }
    return reinterpret_cast<intptr_t>(stream);
}
