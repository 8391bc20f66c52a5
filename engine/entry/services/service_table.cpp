// service_table.cpp: the services table, attach and detach, and the start
// of a service with the translation of its start block.
#include "engine/entry/services/service_table.h"

#include <strings.h>

#include <cstring>
#include <initializer_list>

#include "common/errors/exceptions.h"
#include "common/errors/status_vector.h"
#include "common/memory/scope_guard.h"
#include "common/memory/wipe.h"
#include "common/threads/thread_support.h"
#include "engine/entry/security/security_database.h"
#include "engine/entry/services/service_threads.h"
#include "engine/shared/base/engine_errors.h"
#include "qvapi.h"

namespace Kolvane {

namespace {

using R = ServiceRun;
using T = ServiceTool;

// Searched from the top: attach by name up to the first row without one,
// start by action (action 14 finds "print_cache").
const ServiceTableRow kServices[] = {
    {14, "print_cache", "-svc", R::none, nullptr, T::none},
    {14, "print_locks", "-svc", R::none, nullptr, T::none},
    {14, "start_cache", "-svc", R::none, nullptr, T::none},
    {14, "analyze_database", "-svc", R::none, nullptr, T::none},
    {14, "backup", "-svc -b", R::absent_tool, nullptr, T::backup},
    {14, "create", "-svc -c", R::absent_tool, nullptr, T::backup},
    {14, "restore", "-svc -r", R::absent_tool, nullptr, T::backup},
    {14, "koschema", "-svc", R::none, nullptr, T::none},
    {14, "kousers", "-svc", R::none, nullptr, T::none},
    {14, "disable_journal", "-svc -disable", R::none, nullptr, T::none},
    {14, "dump_journal", "-svc -online_dump", R::none, nullptr, T::none},
    {14, "enable_journal", "-svc -enable", R::none, nullptr, T::none},
    {14, "monitor_journal", "-svc -console", R::none, nullptr, T::none},
    {14, "query_server", nullptr, R::none, nullptr, T::none},
    {14, "start_journal", "-svc -server", R::none, nullptr, T::none},
    {14, "stop_cache", "-svc -shut -cache", R::none, nullptr, T::none},
    {14, "stop_journal", "-svc -console", R::none, nullptr, T::none},
    {14, "anonymous", nullptr, R::none, nullptr, T::none},
    {14, "service_mgr", nullptr, R::none, nullptr, T::none},
    {1, "Backup Database", nullptr, R::absent_tool, nullptr, T::backup},
    {2, "Restore Database", nullptr, R::absent_tool, nullptr, T::backup},
    {3, "Repair Database", nullptr, R::absent_tool, nullptr, T::repair},
    {4, "Add User", nullptr, R::thread, &SVC_users_thread, T::users},
    {5, "Delete User", nullptr, R::thread, &SVC_users_thread, T::users},
    {6, "Modify User", nullptr, R::thread, &SVC_users_thread, T::users},
    {7, "Display User", nullptr, R::thread, &SVC_users_thread, T::users},
    {8, "Database Properties", nullptr, R::absent_tool, nullptr, T::repair},
    {13, "Lock Stats", nullptr, R::placeholder, nullptr, T::none},
    {11, "Database Stats", nullptr, R::absent_tool, nullptr, T::statistics},
    {12, "Get Log File", nullptr, R::thread, &SVC_get_log_file, T::log},
    {14, nullptr, nullptr, R::placeholder, nullptr, T::none},
    {15, nullptr, nullptr, R::placeholder, nullptr, T::none},
    {16, nullptr, nullptr, R::placeholder, nullptr, T::none},
    {17, nullptr, nullptr, R::placeholder, nullptr, T::none},
    {18, nullptr, nullptr, R::placeholder, nullptr, T::none},
    {0, nullptr, nullptr, R::none, nullptr, T::none},
};

// Attach block items.
constexpr uint8_t kSpbVersion1 = 1;
constexpr uint8_t kSpbVersion = 2;
constexpr uint8_t kSpbSysUserName = 19;
constexpr uint8_t kSpbUserName = 28;
constexpr uint8_t kSpbPassword = 29;
constexpr uint8_t kSpbPasswordEnc = 30;
constexpr uint8_t kSpbCommandLine = 105;

[[noreturn]] void post_name_error(QEL_STATUS code, const char* name) {
    ERRS_post_error(qel_service_att_err, {STATUS_ARG_CODE, code, STATUS_ARG_STRING,
                                          STATUS_word(ERRS_save_cstring(name))});
}

// What an attach block holds.  The password texts are wiped on every way out.
struct AttachBlock {
    uint8_t version = 0;
    std::string user_name;
    std::string password;
    std::string password_enc;
    bool password_given = false;
    bool password_enc_given = false;
    std::string command_line;
    bool command_line_given = false;

    ~AttachBlock() {
        MEM_wipe(password.data(), password.size());
        MEM_wipe(password_enc.data(), password_enc.size());
    }
};

void read_attach_block(uint16_t length, const uint8_t* block, AttachBlock* out) {
    if (length == 0)
        return;
    if (block[0] != kSpbVersion1 && block[0] != kSpbVersion)
        ERRS_post_error(qel_bad_spb_form, {STATUS_ARG_CODE, qel_wrospbver});
    size_t i = 0;
    while (i < length) {
        const uint8_t item = block[i++];
        if (item == kSpbVersion1) {
            out->version = 1;
            continue;
        }
        if (i >= length)
            ERRS_post_error(qel_bad_spb_form);
        if (item == kSpbVersion) {
            out->version = block[i++];
            continue;
        }
        const uint8_t size = block[i++];
        if (i + size > length)
            ERRS_post_error(qel_bad_spb_form);
        const std::string text(reinterpret_cast<const char*>(block + i), size);
        i += size;
        switch (item) {
        case kSpbSysUserName:
            break;
        case kSpbUserName:
            out->user_name = text;
            break;
        case kSpbPassword:
            out->password = text;
            out->password_given = true;
            break;
        case kSpbPasswordEnc:
            out->password_enc = text;
            out->password_enc_given = true;
            break;
        case kSpbCommandLine:
            out->command_line = SVC_thread_command_line(text);
            out->command_line_given = true;
            break;
        default:
            break;
        }
    }
}

// ---- translation of a start block ----

class StartReader {
public:
    StartReader(uint16_t length, const uint8_t* block) : block_(block), length_(length), at_(1) {}
    bool more() const { return at_ < length_; }
    uint8_t peek() const { return block_[at_]; }
    uint8_t item() { return block_[at_++]; }
    uint32_t number() {
        need(4);
        uint32_t value = 0;
        for (int k = 0; k < 4; ++k)
            value |= static_cast<uint32_t>(block_[at_ + k]) << (8 * k);
        at_ += 4;
        return value;
    }
    uint8_t byte() {
        need(1);
        return block_[at_++];
    }
    std::string text() {
        need(2);
        const size_t size = block_[at_] | (block_[at_ + 1] << 8);
        at_ += 2;
        need(size);
        std::string value(reinterpret_cast<const char*>(block_ + at_), size);
        at_ += size;
        return value;
    }

private:
    void need(size_t bytes) const {
        if (at_ + bytes > length_)
            ERRS_post_error(qel_bad_spb_form);
    }
    const uint8_t* block_;
    size_t length_;
    size_t at_;
};

struct Bit {
    uint32_t bit;
    const char* name;
};

void add_switch(std::vector<std::string>& out, const char* name) {
    // "shut -force" and "mode read_only" are two arguments.
    std::vector<std::string> parts = SVC_split_arguments(name);
    out.push_back("-" + parts[0]);
    for (size_t k = 1; k < parts.size(); ++k)
        out.push_back(parts[k]);
}

void add_bits(std::vector<std::string>& out, uint32_t value, std::initializer_list<Bit> bits) {
    for (const Bit& b : bits)
        if (value & b.bit)
            add_switch(out, b.name);
}

// Each returns false when an item is not the action's.
bool translate_backup(StartReader& in, std::vector<std::string>& out) {
    while (in.more()) {
        switch (in.item()) {
        case 5:
        case 60:
        case 106:
            out.push_back(in.text());
            break;
        case 6:
            add_switch(out, "FACTOR");
            out.push_back(std::to_string(in.number()));
            break;
        case 9:
            add_switch(out, "BUFFERS");
            out.push_back(std::to_string(in.number()));
            break;
        case 10:
            add_switch(out, "PAGE_SIZE");
            out.push_back(std::to_string(in.number()));
            break;
        case 7:
        case 11:
            out.push_back(std::to_string(in.number()));
            break;
        case 12: {
            const uint8_t mode = in.byte();
            if (mode != 39 && mode != 40)
                return false;
            add_switch(out, mode == 39 ? "mode read_only" : "mode read_write");
            break;
        }
        case 107:
            add_switch(out, "VERBOSE");
            break;
        case 108:
            add_bits(out, in.number(),
                     {{1, "IGNORE"}, {2, "LIMBO"}, {4, "METADATA"}, {8, "GARBAGE_COLLECT"},
                      {16, "OLD_DESCRIPTIONS"}, {32, "NT"}, {64, "CONVERT"}, {128, "EXPAND"},
                      {256, "INACTIVE"}, {512, "KILL"}, {1024, "NO_VALIDITY"}, {2048, "ONE_AT_A_TIME"},
                      {4096, "REPLACE_DATABASE"}, {8192, "CREATE_DATABASE"}, {16384, "USE_ALL_SPACE"}});
            break;
        default:
            return false;
        }
    }
    return true;
}

bool translate_repair(StartReader& in, std::vector<std::string>& out) {
    static constexpr struct {
        uint8_t item;
        const char* name;
    } numbers[] = {{5, "buffers"},   {6, "housekeeping"}, {7, "shut -force"}, {9, "shut -attach"},
                   {10, "shut -tran"}, {14, "sql_dialect"}, {15, "commit"},    {17, "two_phase"},
                   {34, "rollback"}};
    static constexpr const char* values[] = {"use full",    "use reserve",    "write async",
                                             "write sync", "mode read_only", "mode read_write"};
    while (in.more()) {
        const uint8_t item = in.item();
        bool done = false;
        for (const auto& n : numbers)
            if (n.item == item) {
                add_switch(out, n.name);
                out.push_back(std::to_string(in.number()));
                done = true;
            }
        if (done)
            continue;
        if (item == 11 || item == 12 || item == 13) {
            const uint8_t value = in.byte();
            if (value < 35 || value > 40)
                return false;
            add_switch(out, values[value - 35]);
        } else if (item == 106) {
            out.push_back(in.text());
        } else if (item == 108) {
            add_bits(out, in.number(),
                     {{1, "validate"}, {2, "sweep"}, {4, "mend"}, {8, "list"}, {16, "no_update"}, {32, "ignore"},
                      {64, "kill"}, {128, "full"}, {256, "activate"}, {512, "online"}});
        } else {
            return false;
        }
    }
    return true;
}

constexpr uint8_t kSpbUserNameItem = 7;

void expect_user_name(StartReader& in) {
    if (!in.more() || in.peek() != kSpbUserNameItem)
        ERRS_post_error(qel_unexp_spb_form, {STATUS_ARG_STRING, STATUS_word("qel_spb_sec_username")});
}

bool translate_users(uint8_t action, StartReader& in, std::vector<std::string>& out) {
    static constexpr const char* actions[] = {"ADD", "DELETE", "MODIFY", "DISPLAY"};
    add_switch(out, actions[action - kSvcActionAddUser]);
    const bool whole = action == kSvcActionAddUser || action == kSvcActionModifyUser;
    if (!whole && !in.more())
        return true;
    expect_user_name(in);
    in.item();
    out.push_back(in.text());
    if (!whole)
        return !in.more();
    while (in.more()) {
        switch (const uint8_t item = in.item()) {
        case 5:
        case 6:
            add_switch(out, item == 5 ? "UID" : "GID");
            out.push_back(std::to_string(in.number()));
            break;
        case 8:
            add_switch(out, "PW");
            out.push_back(in.text());
            break;
        case 9:
            add_switch(out, "GROUP");
            out.push_back(in.text());
            break;
        case 10:
            add_switch(out, "FNAME");
            out.push_back(in.text());
            break;
        case 11:
            add_switch(out, "MNAME");
            out.push_back(in.text());
            break;
        case 12:
            add_switch(out, "LNAME");
            out.push_back(in.text());
            break;
        case 60:
            add_switch(out, "ROLE");
            out.push_back(in.text());
            break;
        default:
            return false;
        }
    }
    return true;
}

bool translate_statistics(StartReader& in, std::vector<std::string>& out) {
    while (in.more()) {
        const uint8_t item = in.item();
        if (item == 106)
            out.push_back(in.text());
        else if (item == 108)
            add_bits(out, in.number(), {{1, "DATA"}, {2, "LOG"}, {4, "HEADER"}, {8, "INDEX"}, {16, "SYSTEM"}});
        else
            return false;
    }
    return true;
}

// ---- the start ----

void wipe_all(std::vector<std::string>& texts) {
    for (std::string& text : texts)
        MEM_wipe(text.data(), text.size());
    texts.clear();
}

int run_service(void* argument) {
    auto* session = static_cast<ServiceSession*>(argument);
    return session->running_row->routine(session);
}

// The command line of the run (see SVC_launch).
std::vector<std::string> run_arguments(ServiceSession* session, uint8_t action, uint16_t length,
                                       const uint8_t* block) {
    std::vector<std::string> arguments =
        session->command_line.empty() ? SVC_translate_spb(length, block) : session->command_line;
    const bool login = (action >= kSvcActionBackup && action <= kSvcActionProperties) ||
                       action == kSvcActionStatistics;
    if (login && !arguments.empty()) {
        if (!session->user_name.empty()) {
            arguments.push_back("-USER");
            arguments.push_back(session->user_name);
        }
        if (!session->password_hash.empty()) {
            arguments.push_back("-PASSWORD");
            arguments.push_back(session->password_hash);
        }
    }
    if (arguments.empty() && action != kSvcActionGetLog)
        ERRS_post_error(qel_bad_spb_form);
    return arguments;
}

}  // namespace

const ServiceTableRow* SVC_find_service(const std::string& name) {
    for (const ServiceTableRow& row : kServices) {
        if (!row.name)
            break;
        if (name == row.name)
            return &row;
    }
    return nullptr;
}

ServiceSession* SVC_connect(uint16_t name_length, const char* name, uint16_t spb_length, const uint8_t* spb) {
    std::string service = name_length ? std::string(name, name_length) : std::string(name);
    if (!service.empty() && (service[0] == '/' || service[0] == '\\'))
        service.erase(0, 1);
    const ServiceTableRow* row = SVC_find_service(service);
    if (!row)
        post_name_error(qel_svcnotdef, service.c_str());
    AttachBlock block;
    read_attach_block(spb_length, spb, &block);
    const bool anonymous = service == "anonymous";
    std::string hash;
    auto wipe_hash = make_scope_guard([&hash] { MEM_wipe(hash.data(), hash.size()); });
    uint16_t rights = 0;
    if (!anonymous) {
        if (block.user_name.empty())
            ERRS_post_error(qel_service_att_err, {STATUS_ARG_CODE, qel_svcnouser});
        char upper[kUserNameBytes] = {};
        int32_t uid = 0, gid = 0, node = 0;
        // Exactly one of the two passwords goes to the check; none at all
        // is an empty password, which no login has.
        const char* password = block.password_enc_given ? nullptr : block.password.c_str();
        const char* hashed = block.password_enc_given ? block.password_enc.c_str() : nullptr;
        SECDB_verify_user(block.user_name.c_str(), password, hashed, upper, &uid, &gid, &node);
        rights = strcasecmp(block.user_name.c_str(), "SYSDBA") == 0 ? 3 : kSvcRightsUser;
        if (block.password_enc_given) {
            hash = block.password_enc;
        } else {
            char made[kPasswordHashLength + 1] = {};
            if (SECDB_hash_password(block.password, made))
                hash = made;
            MEM_wipe(made, sizeof made);
        }
    }
    auto* session = new ServiceSession;
    session->row = row;
    session->rights = rights;
    session->version = block.version;
    session->user_name = block.user_name;
    session->password_hash = hash;
    if (row->switches)
        session->command_line = SVC_split_arguments(row->switches);
    if (block.command_line_given)
        for (std::string& argument : SVC_split_arguments(block.command_line))
            session->command_line.push_back(std::move(argument));
    return session;
}

void SVC_disconnect(ServiceSession* session) {
    if (session->shutdown_request)
        SVC_run_shutdown();
    SVC_finish(session, kSvcDetached);
}

std::vector<std::string> SVC_translate_spb(uint16_t length, const uint8_t* block) {
    std::vector<std::string> out;
    if (length == 0)
        return out;
    const uint8_t action = block[0];
    StartReader in(length, block);
    bool accepted = false;
    switch (action) {
    case kSvcActionBackup:
    case kSvcActionRestore:
        accepted = translate_backup(in, out);
        break;
    case kSvcActionRepair:
    case kSvcActionProperties:
        accepted = translate_repair(in, out);
        break;
    case kSvcActionAddUser:
    case kSvcActionDeleteUser:
    case kSvcActionModifyUser:
    case kSvcActionDisplayUser:
        accepted = translate_users(action, in, out);
        break;
    case kSvcActionStatistics:
        accepted = translate_statistics(in, out);
        break;
    default:
        break;
    }
    if (!accepted || out.empty()) {
        wipe_all(out);
        return out;
    }
    out.insert(out.begin(), "-svc_thd");
    return out;
}

void SVC_launch(ServiceSession* session, uint16_t length, const uint8_t* block) {
    const ServiceTableRow* row = nullptr;
    if (length > 0)
        for (const ServiceTableRow& candidate : kServices)
            if (candidate.action == block[0] || candidate.action == 0) {
                row = &candidate;
                break;
            }
    if (!row || !row->name)
        ERRS_post_error(qel_service_att_err, {STATUS_ARG_CODE, qel_service_not_supported});
    // A placeholder would never say that it started: it is refused at once.
    if (row->run == ServiceRun::placeholder)
        ERRS_post_error(qel_service_not_supported,
                        {STATUS_ARG_CODE, qel_svcnoexe, STATUS_ARG_STRING, STATUS_word(row->name)});
    if (session->rights == 0)
        ERRS_post_error(qel_bad_spb_form);
    {
        std::lock_guard lock(SVC_lock());
        if (session->flags & kSvcRunning)
            ERRS_post_error(qel_svc_in_use, {STATUS_ARG_STRING, STATUS_word(row->name)});
        session->flags = static_cast<uint16_t>((session->flags & kSvcDetached) | kSvcRunning);
    }
    auto not_running = make_scope_guard([session] {
        std::lock_guard lock(SVC_lock());
        session->flags &= static_cast<uint16_t>(~kSvcRunning);
    });
    std::vector<std::string> arguments = run_arguments(session, block[0], length, block);
    auto wipe_arguments = make_scope_guard([&arguments] { wipe_all(arguments); });
    SVC_check_arguments(row->tool, row->name, arguments);
    switch (row->run) {
    case ServiceRun::none:
        ERRS_post_error(qel_svcnotdef, {STATUS_ARG_STRING, STATUS_word(row->name)});
    case ServiceRun::absent_tool:
        ERRS_post_error(qel_svcnoexe, {STATUS_ARG_STRING, STATUS_word(row->name)});
    case ServiceRun::placeholder:
    case ServiceRun::thread:
        break;
    }
    {
        std::lock_guard lock(SVC_lock());
        STATUS_build(session->status, 0);
        session->saved_texts.clear();
        wipe_all(session->arguments);
        session->arguments = std::move(arguments);
        session->running_row = row;
        session->thread_running = true;
    }
    session->ring.reset();
    {
        std::lock_guard lock(session->started_mutex);
        session->started_signalled = false;
    }
    if (THR_spawn(&run_service, session, 0, 0, nullptr) != 0) {
        std::lock_guard lock(SVC_lock());
        session->thread_running = false;
        ERRS_post_error(qel_sys_request, {STATUS_ARG_STRING, STATUS_word("THR_spawn")});
    }
    not_running.dismiss();
    std::unique_lock lock(session->started_mutex);
    session->started_event.wait(lock, [session] { return session->started_signalled; });
}

}  // namespace Kolvane
