// config.h: the process-wide configuration store: the configuration root, the
// file "kolvane.conf" in it, and one accessor per configuration key
// (config_keys.def holds the table of keys, types and defaults).
#pragma once

#include <cstdint>
#include <map>
#include <string>

// Accessors (global namespace, C++ linkage).  Each builds the store on the
// first call of any of them and then only reads it.  Booleans are 0/1, integers
// signed 32-bit, strings are texts owned by the store (null: none set and no
// default).
//
// The store: the configuration root is the registry text value "RootDirectory"
// of HKLM "SOFTWARE\KolvaneSQL\Kolvane\CurrentVersion" (a "/" added when it
// does not end with one), else the folder above the one that holds the program,
// with a trailing "/".  The file is that root followed by "kolvane.conf", read
// once.  Every illegal line is reported through CONF_report_event; with a
// mandatory file (the default) a missing file is reported too and ends the
// process with exit code 1 at once (platform exit, so the code is recorded),
// and illegal lines end it with exit code 1 after the whole file was read.
//
// Linking this module makes the key RootDirectory the root prefix of the
// installation directories (DIR_set_root_directory_source, installed at
// static initialisation): KOLVANE, else RootDirectory, else the computed root.
//
// File lines: cut at the first "#", leading blanks/tabs removed, empty lines
// skipped, a line without "=" is illegal.  Key = the text before the first "="
// or tab, trailing blanks/tabs removed, compared case-blind.  Value = the rest
// after every "=", blank and tab, trailing blanks/tabs removed.  The first line
// giving a key wins; an empty value keeps the default; unknown keys are
// ignored.  Integers and booleans read as strtol reads leading digits ("12ab"
// is 12, "x" is 0); a boolean is "the number is not 0".
const char* CONF_read_root_directory();          // file's RootDirectory, else the computed root
int32_t CONF_read_sort_mem_block_size();
int32_t CONF_read_sort_mem_upper_limit();
bool CONF_read_remote_file_open_ability();
int32_t CONF_read_guardian_option();
int32_t CONF_read_cpu_affinity_mask();
bool CONF_read_old_parameter_ordering();
int32_t CONF_read_tcp_remote_buffer_size();
bool CONF_read_tcp_no_nagle();
int32_t CONF_read_ipc_map_size();
int32_t CONF_read_default_db_cache_pages();
int32_t CONF_read_connection_timeout();
int32_t CONF_read_dummy_packet_interval();
int32_t CONF_read_lock_mem_size();
int32_t CONF_read_lock_sem_count();
int32_t CONF_read_lock_signal();
bool CONF_read_lock_grant_order();
int32_t CONF_read_lock_hash_slots();
bool CONF_read_lock_require_spins();
int32_t CONF_read_event_mem_size();
int32_t CONF_read_deadlock_timeout();
int32_t CONF_read_solaris_stall_value();
bool CONF_read_trace_memory_pools();
int32_t CONF_read_priority_switch_delay();      // values below 1 read as 1
int32_t CONF_read_dead_threads_collection();    // values below 1 read as 1
int32_t CONF_read_priority_boost();             // clamped to 1..1000
const char* CONF_read_remote_service_name();
int32_t CONF_read_remote_service_port();
const char* CONF_read_remote_pipe_name();
const char* CONF_read_ipc_name();
int32_t CONF_read_max_unflushed_writes();
int32_t CONF_read_max_unflushed_write_time();
int32_t CONF_read_process_priority_level();
bool CONF_read_create_internal_window();
bool CONF_read_complete_boolean_evaluation();
int32_t CONF_read_remote_aux_port();
const char* CONF_read_remote_bind_address();
const char* CONF_read_external_file_access();
const char* CONF_read_database_access();
const char* CONF_read_udf_access();
const char* CONF_read_temp_directories();
// Buffers a join of many streams may grow the page cache to, at most.
int32_t CONF_read_max_join_cache_pages();
// Milliseconds a refused login waits before it is answered.
int32_t CONF_read_login_failure_delay();
// Seconds of each of the nine rounds a stopping service waits for its
// shutdown to end (values below 1 read as 1).
int32_t CONF_read_service_stop_wait_time();

// Reports a configuration problem to the event log (source "Kolvane SQL
// Server", type error or information, category 0, id 0); when the source
// cannot be opened or the report fails, shows the text in a message box titled
// "Kolvane Error" with the error icon.  Serialised by its own lock.
void CONF_report_event(bool is_error, const char* text);

// Declares whether this process's configuration file is optional.  Call it
// before the first configuration read; later calls change nothing.  Every
// program but the server (tools, tests) should call CONF_set_file_optional(true)
// at entry.  An optional file that is missing is not reported (the defaults
// hold); its illegal lines are reported, but the process goes on.
void CONF_set_file_optional(bool optional);

// The computed configuration root (with its trailing "/") and the full name of
// the configuration file that was read; both build the store when needed.
const char* CONF_computed_root();
const char* CONF_file_name();

// Tests only: builds the store anew, reading the given file (null: the
// root's "kolvane.conf", the root recomputed), and puts it in the old one's
// place.  Readers on other threads see the old store or the new one; the
// old one is kept for the process, so texts it gave stay valid.
void CONF_reload_for_tests(const char* file_name);

namespace Kolvane {

enum class ConfigType : uint32_t { boolean = 0, integer = 1, string = 2 };

// One row of the key table.
struct ConfigKey {
    ConfigType type;
    const char* key;
    int32_t default_number;    // booleans and integers
    const char* default_text;  // strings; null for none
};

inline constexpr int CONFIG_KEY_COUNT = 44;
extern const ConfigKey CONFIG_KEYS[CONFIG_KEY_COUNT];

// Value indices, one per row of the table: CONF_<accessor name>.
enum ConfigIndex : int {
#define KO_CONFIG_KEY(type, key, name, number, text) CONF_##name,
#include "common/config/config_keys.def"
#undef KO_CONFIG_KEY
};

// Reads one configuration file once, on its first lookup.
class ConfFileParser {
public:
    ConfFileParser(std::string file_name, bool mandatory);

    // The value text of the key (case-blind); an absent key gives "".
    const std::string& lookup(const char* key);

    const std::string& file_name() const { return file_name_; }
    int illegal_lines() const { return illegal_lines_; }
    bool found() const { return found_; }

private:
    void load();

    std::string file_name_;
    bool loaded_ = false;
    bool mandatory_;
    bool found_ = false;
    int illegal_lines_ = 0;
    std::map<std::string, std::string> values_;  // key upper-cased
};

// The root computed at construction and one value per row of CONFIG_KEYS.
class ConfigStore {
public:
    // Computes the root and reads file_name, or the root's "kolvane.conf" when
    // it is empty; a mandatory file may end the process (see above).
    explicit ConfigStore(bool mandatory, const std::string& file_name = std::string());

    const std::string& root() const { return root_; }
    const std::string& file_name() const { return file_name_; }
    // The stored number of a boolean or integer row (not clamped).
    int32_t number(ConfigIndex index) const { return values_[index].number; }
    // The text of a string row, or null when it has none.
    const char* text(ConfigIndex index) const;

    // The process's store, built on first use.  A read made while the store
    // is being built on the same thread (an exit handler after a fatal
    // report) is answered from a store of defaults.
    static ConfigStore& instance();

private:
    struct DefaultsOnly {};
    explicit ConfigStore(DefaultsOnly);
    void set_defaults();
    static ConfigStore& defaults();

    struct Value {
        int32_t number = 0;
        bool has_text = false;
        std::string text;
    };
    std::string root_;
    std::string file_name_;
    Value values_[CONFIG_KEY_COUNT];
};

// The configuration root by the rule above, with its trailing "/".
std::string CONF_compute_root();

// The root that a program path gives: the folder above the program's folder
// with a trailing "/" ("/p/bin/prog" gives "/p/"; "" read as "/").
std::string CONF_root_from_program_path(const std::string& path);

// A root as given (the registry value): "" read as "/", a "/" added when it
// does not end with one.
std::string CONF_normalise_root(const std::string& root);

}  // namespace Kolvane
