// legacy_config.cpp: reading and rewriting the legacy configuration file,
// handing its temporary directories to the sort's hook and applying changed
// rows to the running process.
#include "common/config/legacy_config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "common/config/host_process.h"
#include "common/memory/scope_guard.h"
#include "platform/file.h"
#include "platform/process.h"
#include "qvapi.h"

namespace Kolvane {

namespace {

constexpr const char* kDefaultFileName = "qvconfig";
constexpr const char* kTempDirectoryKey = "TMP_DIRECTORY";
constexpr const char* kFallbackTempDirectory = "/tmp/";
constexpr size_t kValueColumn = 32;
constexpr size_t kTabWidth = 8;
constexpr mode_t kFileMode = 0640;
// The new file is "<name>.tmp" and random characters, beside the file.
constexpr const char* kTempSuffix = ".tmp";

constexpr LegacyConfigKey kInitialRows[LEGACY_CONFIG_KEY_COUNT] = {
    {"V4_LOCK_MEM_SIZE", 0, 98304, 98304},
    {"V4_LOCK_SEM_COUNT", 1, 32, 32},
    {"V4_LOCK_SIGNAL", 2, 16, 16},
    {"V4_EVENT_MEM_SIZE", 3, 32768, 32768},
    {"DATABASE_CACHE_PAGES", 4, 2048, 2048},
    {"SERVER_PRIORITY_CLASS", 5, 1, 1},
    {"SERVER_CLIENT_MAPPING", 6, 4096, 4096},
    {"SERVER_WORKING_SIZE_MIN", 7, 0, 0},
    {"SERVER_WORKING_SIZE_MAX", 8, 0, 0},
    {"V4_LOCK_GRANT_ORDER", 9, 1, 1},
    {"ANY_LOCK_MEM_SIZE", 10, 98304, 98304},
    {"ANY_LOCK_SEM_COUNT", 11, 32, 32},
    {"ANY_LOCK_SIGNAL", 12, 16, 16},
    {"ANY_EVENT_MEM_SIZE", 13, 32768, 32768},
    {"LOCK_HASH_SLOTS", 14, 101, 101},
    {"DEADLOCK_TIMEOUT", 15, 10, 10},
    {"LOCK_ACQUIRE_SPINS", 16, 0, 0},
    {"CONNECTION_TIMEOUT", 17, 180, 180},
    {"DUMMY_PACKET_INTERVAL", 18, 60, 60},
    {"TRACE_MEMORY_POOLS", 19, 0, 0},
    {"TCP_REMOTE_BUFFER", 20, 8192, 8192},
    {"CPU_AFFINITY", 21, 1, 1},
};

std::mutex module_lock;
bool file_read = false;  // the first reading was done (whether or not a file was there)

std::atomic<LegacyApplyRoutine> apply_routine{nullptr};

std::string path_in_root(const char* file_name) {
    char path[KO_PATH_LENGTH];
    vtd__path_in_root(path, file_name ? file_name : kDefaultFileName);
    return path;
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// A signed decimal number at text[*position], blanks and tabs before it
// skipped; *position moves past it.  False when there are no digits.
bool read_number(const std::string& text, size_t* position, int64_t* number) {
    size_t p = *position;
    while (p < text.size() && is_blank(text[p]))
        ++p;
    bool negative = false;
    if (p < text.size() && (text[p] == '-' || text[p] == '+'))
        negative = text[p++] == '-';
    if (p >= text.size() || !std::isdigit(static_cast<unsigned char>(text[p])))
        return false;
    int64_t value = 0;
    for (; p < text.size() && std::isdigit(static_cast<unsigned char>(text[p])); ++p)
        if (value < INT64_MAX / 10)
            value = value * 10 + (text[p] - '0');
    *number = negative ? -value : value;
    *position = p;
    return true;
}

int32_t clamp_to_int32(int64_t value) {
    if (value > INT32_MAX)
        return INT32_MAX;
    if (value < INT32_MIN)
        return INT32_MIN;
    return static_cast<int32_t>(value);
}

// "TMP_DIRECTORY <size> "<directory>"": false when the line does not have
// that form.
bool parse_temp_directory(const std::string& line, int64_t* size, std::string* directory) {
    size_t p = std::strlen(kTempDirectoryKey);
    if (p >= line.size() || !is_blank(line[p]))
        return false;
    if (!read_number(line, &p, size))
        return false;
    while (p < line.size() && is_blank(line[p]))
        ++p;
    if (p >= line.size() || line[p] != '"')
        return false;
    const size_t close = line.find('"', p + 1);
    if (close == std::string::npos || close == p + 1)
        return false;
    *directory = line.substr(p + 1, close - p - 1);
    return true;
}

void parse_setting(const std::string& line) {
    for (LegacyConfigKey& row : LEGACY_CONFIG_KEYS) {
        const size_t n = std::strlen(row.name);
        if (line.compare(0, n, row.name) != 0 || line.size() <= n)
            continue;
        const char next = line[n];
        if (!is_blank(next) && !std::isdigit(static_cast<unsigned char>(next)))
            continue;
        size_t p = n;
        int64_t number = 0;
        if (read_number(line, &p, &number))
            row.value = clamp_to_int32(number);
        return;
    }
}

// Reads one line of any length into *line, without its LF (and a CR before
// it).  False at the end of the file.
bool read_line(FILE* file, std::string* line) {
    line->clear();
    char chunk[256];
    bool any = false;
    while (std::fgets(chunk, sizeof chunk, file)) {
        any = true;
        line->append(chunk);
        if (!line->empty() && line->back() == '\n')
            break;
    }
    while (!line->empty() && (line->back() == '\n' || line->back() == '\r'))
        line->pop_back();
    return any;
}

void read_file(const char* file_name) {
    const LegacyAddTempDirectory add_directory = CONF_legacy_hooks().add_temp_directory;
    bool directory_added = false;

    const std::string path = path_in_root(file_name);
    if (FILE* file = std::fopen(path.c_str(), "r")) {
        std::string line;
        while (read_line(file, &line)) {
            if (line.compare(0, std::strlen(kTempDirectoryKey), kTempDirectoryKey) != 0) {
                parse_setting(line);
                continue;
            }
            int64_t size = 0;
            std::string directory;
            if (!add_directory || !parse_temp_directory(line, &size, &directory))
                continue;
            if (add_directory(size, directory.c_str()))
                directory_added = true;
            else
                vtd__write_log("Unable to use config parameter %s : No memory ", kTempDirectoryKey);
        }
        std::fclose(file);
    } else if (errno != ENOENT && errno != ENOTDIR) {
        vtd__write_log("Unable to open config file \"%s\": errno = %d", path.c_str(), errno);
    }

    if (!add_directory || directory_added)
        return;
    const char* fallback = kFallbackTempDirectory;
    for (const char* name : {"QUORVALEX_TMP", "TMP", "TEMP"}) {
        const char* value = std::getenv(name);
        if (value && *value) {
            fallback = value;
            break;
        }
    }
    if (!add_directory(-1, fallback)) {
        vtd__write_log("Unable to set configuration parameters : No Memory");
        Kolvane::plat::process::exit(2);
    }
}

int find_row(const LegacyWriteItem& item) {
    if (item.name) {
        for (int row = 0; row < LEGACY_CONFIG_KEY_COUNT; ++row)
            if (std::strcmp(LEGACY_CONFIG_KEYS[row].name, item.name) == 0)
                return row;
        return -1;
    }
    return item.code < LEGACY_CONFIG_KEY_COUNT ? item.code : -1;
}

std::string file_line(const LegacyConfigKey& row) {
    std::string line = row.value == row.default_value ? "#" : "";
    line += row.name;
    // From column c a tab reaches the next multiple of 8, so the count is the
    // number of multiples of 8 in (c, 32]; a name that reaches column 32
    // still gets one tab.
    const size_t tabs = line.size() < kValueColumn ? kValueColumn / kTabWidth - line.size() / kTabWidth : 1;
    line.append(tabs, '\t');
    line += std::to_string(row.value);
    line += '\n';
    return line;
}

// Writes every row into the new file open at fd, makes it durable and
// closes it.  -> 0, or the errno.
int write_rows(int fd) {
    std::string text;
    for (const LegacyConfigKey& row : LEGACY_CONFIG_KEYS)
        text += file_line(row);
    int error = 0;
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            error = errno;
            break;
        }
        done += static_cast<size_t>(n);
    }
    if (!error && ::fsync(fd) != 0)
        error = errno;
    if (::close(fd) != 0 && !error)
        error = errno;
    return error;
}

}  // namespace

LegacyConfigKey LEGACY_CONFIG_KEYS[LEGACY_CONFIG_KEY_COUNT] = {
    kInitialRows[0],  kInitialRows[1],  kInitialRows[2],  kInitialRows[3],  kInitialRows[4],  kInitialRows[5],
    kInitialRows[6],  kInitialRows[7],  kInitialRows[8],  kInitialRows[9],  kInitialRows[10], kInitialRows[11],
    kInitialRows[12], kInitialRows[13], kInitialRows[14], kInitialRows[15], kInitialRows[16], kInitialRows[17],
    kInitialRows[18], kInitialRows[19], kInitialRows[20], kInitialRows[21],
};

void CONF_read_legacy_file(const char* file_name, LegacyReadItem* items) {
    std::lock_guard<std::mutex> guard(module_lock);
    if (!file_read) {
        file_read = true;
        read_file(file_name);
    }
    if (!items)
        return;
    int count = 0;
    while (items[count].name)
        items[count++].found = 0;
    for (int i = 0; i < count; ++i) {
        LegacyReadItem& item = items[i];
        const int alternative = i + item.alternative;
        if (item.alternative != 0 && alternative >= 0 && alternative < count && items[alternative].found)
            continue;
        for (const LegacyConfigKey& row : LEGACY_CONFIG_KEYS) {
            if (std::strcmp(row.name, item.name) != 0)
                continue;
            if (item.code)
                *item.code = row.code;
            if (item.value)
                *item.value = row.value;
            item.found = 1;
            break;
        }
    }
}

int CONF_write_legacy_file(const char* file_name, const LegacyWriteItem* items) {
    std::lock_guard<std::mutex> guard(module_lock);
    if (!file_read)
        return 1;

    std::string path;
    std::string temp_path;
    int temp_fd = -1;
    if (file_name) {
        path = path_in_root(file_name);
        // Creating the new file first: when that is impossible nothing
        // changes.  Its name is new and unguessable (never a file or link
        // someone planted beside the configuration), and it is renamed onto
        // the file only once it is whole.
        temp_fd = plat::create_unique(path + kTempSuffix, kFileMode, &temp_path, nullptr);
        if (temp_fd < 0)
            return 1;
    }
    auto drop_temp = make_scope_guard([&] {
        if (temp_fd >= 0)
            ::close(temp_fd);
        if (!temp_path.empty())
            ::unlink(temp_path.c_str());
    });

    bool changed[LEGACY_CONFIG_KEY_COUNT] = {};
    if (items) {
        for (const LegacyWriteItem* item = items; item->value; ++item) {
            const int row = find_row(*item);
            if (row < 0)
                continue;
            LEGACY_CONFIG_KEYS[row].value = *item->value;
            changed[row] = true;
        }
    } else {
        for (int row = 0; row < LEGACY_CONFIG_KEY_COUNT; ++row) {
            LegacyConfigKey& key = LEGACY_CONFIG_KEYS[row];
            if (key.value != key.default_value) {
                key.value = key.default_value;
                changed[row] = true;
            }
        }
    }
    if (changed[LEGACY_working_size_min] || changed[LEGACY_working_size_max])
        changed[LEGACY_working_size_min] = changed[LEGACY_working_size_max] = true;

    LegacyApplyRoutine apply = apply_routine.load();
    if (!apply)
        apply = &HOST_apply_process_setting;
    for (int row = 0; row < LEGACY_CONFIG_KEY_COUNT; ++row) {
        if (!changed[row] || row == LEGACY_working_size_min)
            continue;
        if (row == LEGACY_working_size_max)
            apply(row, &LEGACY_CONFIG_KEYS[LEGACY_working_size_min].value,
                  &LEGACY_CONFIG_KEYS[LEGACY_working_size_max].value);
        else
            apply(row, &LEGACY_CONFIG_KEYS[row].value, nullptr);
    }

    if (!file_name)
        return 0;
    int error = write_rows(temp_fd);
    temp_fd = -1;  // write_rows closed it
    if (!error && ::rename(temp_path.c_str(), path.c_str()) != 0)
        error = errno;
    if (error) {
        vtd__write_log("Error writing config file \"%s\" : errno = %d", path.c_str(), error);
        return 1;
    }
    drop_temp.dismiss();
    vtd__write_log("Config file \"%s\" has been modified.", path.c_str());
    return 0;
}

void CONF_set_legacy_apply_routine_for_tests(LegacyApplyRoutine routine) { apply_routine.store(routine); }

void CONF_reset_legacy_for_tests() {
    std::lock_guard<std::mutex> guard(module_lock);
    for (int row = 0; row < LEGACY_CONFIG_KEY_COUNT; ++row)
        LEGACY_CONFIG_KEYS[row] = kInitialRows[row];
    file_read = false;
}

}  // namespace Kolvane
