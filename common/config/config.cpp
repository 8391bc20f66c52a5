// config.cpp: the configuration store: the root from the registry or the
// program's place, the parser of "kolvane.conf", the per-key accessors and the
// reports of configuration problems to the event log.
#include "common/config/config.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <mutex>
#include <type_traits>
#include <vector>

#include "common/config/directories.h"
#include "platform/eventlog.h"
#include "platform/path.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/ui.h"

namespace Kolvane {

const ConfigKey CONFIG_KEYS[CONFIG_KEY_COUNT] = {
#define KO_CONFIG_KEY(type, key, name, number, text) {ConfigType::type, key, number, text},
#include "common/config/config_keys.def"
#undef KO_CONFIG_KEY
};

}  // namespace Kolvane

namespace {

using namespace Kolvane;
namespace plat = Kolvane::plat;

// Every row of the table has its accessor declared in config.h, with the
// return type of its kind.
using boolean_reader = bool (*)();
using integer_reader = int32_t (*)();
using string_reader = const char* (*)();
#define KO_CONFIG_KEY(type, key, name, number, text) \
    static_assert(std::is_same_v<decltype(&CONF_read_##name), type##_reader>);
#include "common/config/config_keys.def"
#undef KO_CONFIG_KEY

constexpr int kRowsInTable = 0
#define KO_CONFIG_KEY(type, key, name, number, text) +1
#include "common/config/config_keys.def"
#undef KO_CONFIG_KEY
    ;
static_assert(kRowsInTable == CONFIG_KEY_COUNT);

constexpr const char* kRootKey = "SOFTWARE\\KolvaneSQL\\Kolvane\\CurrentVersion";
constexpr const char* kRootValue = "RootDirectory";
constexpr size_t kRootValueSize = 260;  // bytes with the terminator
constexpr const char* kFileLeaf = "kolvane.conf";
constexpr const char* kEventSourceName = "Kolvane SQL Server";
constexpr const char* kBoxTitle = "Kolvane Error";

std::string upper_case(std::string text) {
    for (char& c : text)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return text;
}

bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

// The decimal number a text begins with, as strtol reads it, held to the
// range of a 32-bit value instead of wrapping.
int32_t number_of(const std::string& text) {
    const long value = std::strtol(text.c_str(), nullptr, 10);
    if (value > INT32_MAX)
        return INT32_MAX;
    if (value < INT32_MIN)
        return INT32_MIN;
    return static_cast<int32_t>(value);
}

// What an accessor returns for a stored number.
int32_t clamped(ConfigIndex index, int32_t value) {
    switch (index) {
    case CONF_priority_switch_delay:
    case CONF_dead_threads_collection:
    case CONF_service_stop_wait_time:
        return value < 1 ? 1 : value;
    case CONF_priority_boost:
        return value < 1 ? 1 : value > 1000 ? 1000 : value;
    default:
        return value;
    }
}

// --- the process's store ----------------------------------------------------

std::mutex store_mutex;                      // serialises building the store
std::atomic<ConfigStore*> the_store{nullptr};
std::atomic<bool> file_optional{false};
thread_local bool building = false;

// --- the event log of configuration reports ---------------------------------

std::mutex report_mutex;
plat::EventSource* report_source = nullptr;  // opened on the first report
bool report_source_tried = false;

// The root prefix of the installation directories comes from RootDirectory.
std::string root_directory_source() {
    const char* root = CONF_read_root_directory();
    return root ? std::string(root) : std::string();
}

[[maybe_unused]] const bool root_source_installed =
    (DIR_set_root_directory_source(&root_directory_source), true);

}  // namespace

namespace Kolvane {

std::string CONF_normalise_root(const std::string& root) {
    std::string text = root;
    for (char& c : text)
        if (c == '\\')
            c = '/';
    if (text.empty() || text.back() != '/')
        text += '/';
    return text;
}

std::string CONF_root_from_program_path(const std::string& path) {
    std::string text = path;
    for (char& c : text)
        if (c == '\\')
            c = '/';
    // Cut at the last "/" (the program's folder), then at the last "/" of
    // that (the folder above it).
    for (int cut = 0; cut < 2; ++cut) {
        const size_t slash = text.rfind('/');
        text.resize(slash == std::string::npos ? 0 : slash);
    }
    return text + '/';
}

std::string CONF_compute_root() {
    std::string value;
    if (plat::registry::read_text(plat::registry::Hive::local_machine, kRootKey, kRootValue, kRootValueSize, &value,
                                  nullptr) &&
        !value.empty())
        return CONF_normalise_root(value);
    return CONF_root_from_program_path(plat::program_path(nullptr));
}

// --- ConfFileParser ----------------------------------------------------------

ConfFileParser::ConfFileParser(std::string file_name, bool mandatory)
    : file_name_(std::move(file_name)), mandatory_(mandatory) {}

const std::string& ConfFileParser::lookup(const char* key) {
    static const std::string empty;
    if (!loaded_)
        load();
    const auto found = values_.find(upper_case(key ? key : ""));
    return found == values_.end() ? empty : found->second;
}

void ConfFileParser::load() {
    loaded_ = true;
    FILE* file = std::fopen(file_name_.c_str(), "re");
    if (!file) {
        // An optional file is usually absent (tools, tests): only a mandatory
        // one is reported, and its absence ends the process.
        if (mandatory_) {
            const std::string text = "Missing configuration file: " + file_name_ + ", exiting";
            CONF_report_event(true, text.c_str());
            Kolvane::plat::process::exit(1);
        }
        return;
    }
    found_ = true;

    std::string line;
    bool more = true;
    while (more) {
        line.clear();
        int c;
        while ((c = std::fgetc(file)) != EOF && c != '\n')
            line += static_cast<char>(c);
        more = c != EOF;
        if (!more && line.empty())
            break;
        // A line ended by CR LF ends the same as one ended by LF.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();

        const size_t hash = line.find('#');
        if (hash != std::string::npos)
            line.resize(hash);
        size_t start = 0;
        while (start < line.size() && is_blank(line[start]))
            ++start;
        line.erase(0, start);
        if (line.empty())
            continue;

        if (line.find('=') == std::string::npos) {
            const std::string text = file_name_ + ": illegal line \"" + line + "\"";
            CONF_report_event(true, text.c_str());
            ++illegal_lines_;
            continue;
        }

        const size_t split = line.find_first_of("=\t");
        size_t key_end = split;
        while (key_end > 0 && is_blank(line[key_end - 1]))
            --key_end;
        size_t value_start = split;
        while (value_start < line.size() && (line[value_start] == '=' || is_blank(line[value_start])))
            ++value_start;
        size_t value_end = line.size();
        while (value_end > value_start && is_blank(line[value_end - 1]))
            --value_end;

        // The first line that gives a key wins: emplace keeps what is there.
        values_.emplace(upper_case(line.substr(0, key_end)), line.substr(value_start, value_end - value_start));
    }
    std::fclose(file);

    if (illegal_lines_ > 0 && mandatory_)
        Kolvane::plat::process::exit(1);
}

// --- ConfigStore ---------------------------------------------------------------

ConfigStore::ConfigStore(bool mandatory, const std::string& file_name) : root_(CONF_compute_root()) {
    file_name_ = file_name.empty() ? root_ + kFileLeaf : file_name;
    set_defaults();
    ConfFileParser parser(file_name_, mandatory);
    for (int row = 0; row < CONFIG_KEY_COUNT; ++row) {
        const std::string& text = parser.lookup(CONFIG_KEYS[row].key);
        if (text.empty())
            continue;
        Value& value = values_[row];
        switch (CONFIG_KEYS[row].type) {
        case ConfigType::boolean:
            value.number = number_of(text) != 0;
            break;
        case ConfigType::integer:
            value.number = number_of(text);
            break;
        case ConfigType::string:
            value.has_text = true;
            value.text = text;
            break;
        }
    }
}

ConfigStore::ConfigStore(DefaultsOnly) : root_(CONF_compute_root()) {
    file_name_ = root_ + kFileLeaf;
    set_defaults();
}

void ConfigStore::set_defaults() {
    for (int row = 0; row < CONFIG_KEY_COUNT; ++row) {
        Value& value = values_[row];
        value.number = CONFIG_KEYS[row].default_number;
        value.has_text = CONFIG_KEYS[row].default_text != nullptr;
        value.text = value.has_text ? CONFIG_KEYS[row].default_text : "";
    }
    // RootDirectory defaults to the computed root.
    values_[CONF_root_directory].has_text = true;
    values_[CONF_root_directory].text = root_;
}

const char* ConfigStore::text(ConfigIndex index) const {
    return values_[index].has_text ? values_[index].text.c_str() : nullptr;
}

ConfigStore& ConfigStore::defaults() {
    static ConfigStore* store = new ConfigStore(DefaultsOnly{});  // never destroyed
    return *store;
}

ConfigStore& ConfigStore::instance() {
    if (ConfigStore* store = the_store.load(std::memory_order_acquire))
        return *store;
    if (building)
        return defaults();
    std::lock_guard<std::mutex> guard(store_mutex);
    if (ConfigStore* store = the_store.load(std::memory_order_relaxed))
        return *store;
    building = true;
    ConfigStore* store = new ConfigStore(!file_optional.load());  // lives for the process
    building = false;
    the_store.store(store, std::memory_order_release);
    return *store;
}

}  // namespace Kolvane

// --- the accessors -------------------------------------------------------------

#define KO_CONF_READ_boolean(name) \
    bool CONF_read_##name() { return ConfigStore::instance().number(CONF_##name) != 0; }
#define KO_CONF_READ_integer(name) \
    int32_t CONF_read_##name() { return clamped(CONF_##name, ConfigStore::instance().number(CONF_##name)); }
#define KO_CONF_READ_string(name) \
    const char* CONF_read_##name() { return ConfigStore::instance().text(CONF_##name); }
#define KO_CONFIG_KEY(type, key, name, number, text) KO_CONF_READ_##type(name)
#include "common/config/config_keys.def"
#undef KO_CONFIG_KEY
#undef KO_CONF_READ_boolean
#undef KO_CONF_READ_integer
#undef KO_CONF_READ_string

void CONF_report_event(bool is_error, const char* text) {
    const char* message = text ? text : "";
    std::lock_guard<std::mutex> guard(report_mutex);
    if (!report_source_tried) {
        report_source_tried = true;
        report_source = new plat::EventSource;  // kept open for the process
        report_source->open(kEventSourceName, nullptr);
    }
    const bool reported =
        report_source->is_open() &&
        report_source->report(is_error ? plat::EventType::error : plat::EventType::information, 0, 0,
                              {std::string(message)}, nullptr);
    if (!reported)
        plat::ui::message_box(message, kBoxTitle, plat::ui::Buttons::ok, plat::ui::Icon::error);
}

void CONF_set_file_optional(bool optional) {
    file_optional.store(optional);
}

const char* CONF_computed_root() {
    return ConfigStore::instance().root().c_str();
}

const char* CONF_file_name() {
    return ConfigStore::instance().file_name().c_str();
}

void CONF_reload_for_tests(const char* file_name) {
    {
        // The next report opens the event log again (tests move the
        // platform root between cases).
        std::lock_guard<std::mutex> guard(report_mutex);
        delete report_source;
        report_source = nullptr;
        report_source_tried = false;
    }
    std::lock_guard<std::mutex> guard(store_mutex);
    building = true;
    ConfigStore* store = new ConfigStore(!file_optional.load(), file_name ? file_name : "");
    building = false;
    // Threads of the process's own (the priority thread) read the store at
    // any moment and keep the texts it gave: the one replaced stays alive,
    // and a reader sees the old store or the new one, never a freed one.
    // Kept for the process, never destroyed (not even at exit, while such a
    // thread may still run).
    static auto* replaced = new std::vector<ConfigStore*>;
    if (ConfigStore* old = the_store.exchange(store, std::memory_order_acq_rel))
        replaced->push_back(old);
}
