// service_threads.cpp: the server log and the user tool's commands as
// service threads.
#include "engine/entry/services/service_threads.h"

#include <strings.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/api/blr_bytes.h"
#include "common/config/directories.h"
#include "common/errors/server_log.h"
#include "common/memory/wipe.h"
#include "engine/entry/attach/attach_database.h"
#include "engine/entry/attach/request_entries.h"
#include "engine/entry/attach/transaction_entries.h"
#include "engine/entry/ddl/security_users.h"
#include "engine/entry/security/security_database.h"
#include "engine/storage/transactions/transaction.h"
#include "qvapi.h"

namespace Kolvane {

void SVC_put_string_item(ServiceSession* session, uint8_t item, std::string_view text) {
    const size_t length = text.size() > 0xffff ? 0xffff : text.size();
    SVC_put_byte(session, item);
    SVC_put_byte(session, static_cast<uint8_t>(length));
    SVC_put_byte(session, static_cast<uint8_t>(length >> 8));
    for (size_t i = 0; i < length; ++i)
        SVC_put_byte(session, static_cast<uint8_t>(text[i]));
}

void SVC_put_number_item(ServiceSession* session, uint8_t item, int32_t value) {
    const auto bits = static_cast<uint32_t>(value);
    SVC_put_byte(session, item);
    for (int shift = 0; shift < 32; shift += 8)
        SVC_put_byte(session, static_cast<uint8_t>(bits >> shift));
}

namespace {

// ---- the server log ----

// Pieces of the log are at most this long (a line or its part).
constexpr int kLogPiece = 100;

void post_os_failure(ServiceSession* session, const char* directive, int error) {
    SVC_post_status(session, qel_sys_request,
                    {{STATUS_ARG_STRING, directive, 0}, {STATUS_ARG_UNIX, {}, static_cast<QEL_STATUS>(error)}});
}

// ---- the users of the security database ----

struct UserRun {
    SecurityUserCommand command = SecurityUserCommand::add;
    bool display = false;
    std::string name;
    std::string login_user;
    std::string login_hash;
    std::string password, group, first, middle, last;
    bool password_given = false, group_given = false, first_given = false, middle_given = false, last_given = false;
    bool uid_given = false, gid_given = false;
    int32_t uid = 0, gid = 0;

    ~UserRun() {
        MEM_wipe(password.data(), password.size());
        MEM_wipe(login_hash.data(), login_hash.size());
    }
};

std::string upper(std::string text) {
    for (char& c : text)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// Reads the run's arguments (already checked against the user tool's
// switches when the service started).
void read_user_run(const std::vector<std::string>& arguments, UserRun* run) {
    for (size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        const bool has_value = i + 1 < arguments.size();
        const char* name = argument.c_str() + 1;
        if (argument == "-svc" || argument == "-svc_thd") {
            continue;
        } else if (argument.empty() || argument[0] != '-') {
            run->name = upper(argument);
        } else if (strcasecmp(name, "ADD") == 0) {
            run->command = SecurityUserCommand::add;
        } else if (strcasecmp(name, "DELETE") == 0) {
            run->command = SecurityUserCommand::remove;
        } else if (strcasecmp(name, "MODIFY") == 0) {
            run->command = SecurityUserCommand::modify;
        } else if (strcasecmp(name, "DISPLAY") == 0) {
            run->display = true;
        } else if (has_value) {
            const std::string& value = arguments[++i];
            if (strcasecmp(name, "USER") == 0)
                run->login_user = value;
            else if (strcasecmp(name, "PASSWORD") == 0)
                run->login_hash = value;
            else if (strcasecmp(name, "PW") == 0)
                run->password = value, run->password_given = true;
            else if (strcasecmp(name, "GROUP") == 0)
                run->group = value, run->group_given = true;
            else if (strcasecmp(name, "FNAME") == 0)
                run->first = value, run->first_given = true;
            else if (strcasecmp(name, "MNAME") == 0)
                run->middle = value, run->middle_given = true;
            else if (strcasecmp(name, "LNAME") == 0)
                run->last = value, run->last_given = true;
            else if (strcasecmp(name, "UID") == 0)
                run->uid = std::atoi(value.c_str()), run->uid_given = true;
            else if (strcasecmp(name, "GID") == 0)
                run->gid = std::atoi(value.c_str()), run->gid_given = true;
        }
    }
}

// The columns a display reads, each as text with its null flag.
constexpr const char* kDisplayColumns[] = {"USER_NAME", "FIRST_NAME", "MIDDLE_NAME", "LAST_NAME", "UID", "GID"};
constexpr uint8_t kDisplayItems[] = {kSvcUserName, kSvcFirstName, kSvcMiddleName, kSvcLastName, kSvcUserId,
                                     kSvcGroupId};
constexpr size_t kDisplayCount = std::size(kDisplayColumns);
constexpr uint16_t kColumnBytes = 130;  // the longest column and its NUL, even

struct DisplayColumn {
    char text[kColumnBytes];
    int16_t null_flag;
};
struct DisplayMessage {
    int16_t more;
    DisplayColumn columns[kDisplayCount];
};
static_assert(sizeof(DisplayMessage) == 2 + kDisplayCount * 132);

// Writes the users (all, or the one named) -> 0 or the failing code.
QEL_STATUS display_users(ServiceSession* session, QEL_STATUS* status, EngineHandle attachment,
                         const std::string& name) {
    constexpr uint8_t kTpb[] = {qel_tpb_version3, qel_tpb_read, qel_tpb_read_committed, qel_tpb_record_version};
    EngineHandle transaction = 0;
    if (const QEL_STATUS code = ENG_start_transaction(status, &transaction, 1, &attachment, int{sizeof kTpb}, kTpb))
        return code;
    // FOR USERS [WITH USER_NAME = name]: every row when no name is given.
    std::optional<std::string_view> only;
    if (!name.empty())
        only = name;
    const BlrBytes blr = SECDB_users_blr(kDisplayColumns, kColumnBytes, only);
    EngineHandle request = 0;
    QEL_STATUS code = ENG_compile_request(status, attachment, &request, static_cast<uint16_t>(blr.size()), blr.data());
    if (!code)
        code = ENG_start_request(status, request, transaction, 0);
    while (!code) {
        DisplayMessage message{};
        code = ENG_receive(status, request, 0, sizeof message, &message, 0);
        if (code || !message.more)
            break;
        for (size_t i = 0; i < kDisplayCount; ++i) {
            const DisplayColumn& column = message.columns[i];
            const std::string text = column.null_flag ? std::string() : std::string(column.text);
            if (kDisplayItems[i] == kSvcUserId || kDisplayItems[i] == kSvcGroupId)
                SVC_put_number_item(session, kDisplayItems[i], std::atoi(text.c_str()));
            else
                SVC_put_string_item(session, kDisplayItems[i], text);
        }
    }
    QEL_STATUS scratch[QEL_STATUS_LENGTH] = {};
    if (request)
        ENG_release_request(scratch, &request);
    ENG_rollback_transaction(scratch, &transaction);
    return code;
}

QEL_STATUS change_user(QEL_STATUS* status, EngineHandle attachment, const UserRun& run) {
    SecurityUserChange change;
    change.command = run.command;
    change.user_name = run.name.c_str();
    change.password = run.password_given ? run.password.c_str() : nullptr;
    change.user_id_given = run.uid_given;
    change.user_id = run.uid;
    change.group_id_given = run.gid_given;
    change.group_id = run.gid;
    change.group_name = run.group_given ? run.group.c_str() : nullptr;
    change.first_name = run.first_given ? run.first.c_str() : nullptr;
    change.middle_name = run.middle_given ? run.middle.c_str() : nullptr;
    change.last_name = run.last_given ? run.last.c_str() : nullptr;
    if (ENG_change_security_user(status, attachment, change) != SecurityUserAnswer::done)
        return status[1] ? status[1] : QEL_STATUS{qel_bad_spb_form};
    return 0;
}

// Attaches the security database as the run's login: the security
// database's own guard admits SYSDBA alone.
QEL_STATUS attach_security(QEL_STATUS* status, const UserRun& run, EngineHandle* attachment) {
    char path[KO_PATH_LENGTH] = {};
    SECDB_get_path(path);
    std::vector<uint8_t> dpb = {qel_dpb_version1};
    const auto add = [&dpb](uint8_t item, const std::string& value) {
        const size_t length = value.size() > 255 ? 255 : value.size();
        dpb.push_back(item);
        dpb.push_back(static_cast<uint8_t>(length));
        dpb.insert(dpb.end(), value.begin(), value.begin() + static_cast<std::ptrdiff_t>(length));
    };
    add(qel_dpb_user_name, run.login_user);
    add(qel_dpb_password_enc, run.login_hash);
    const QEL_STATUS code =
        ENG_attach_database(status, 0, path, attachment, static_cast<uint16_t>(dpb.size()), dpb.data(), nullptr);
    MEM_wipe(dpb.data(), dpb.size());
    return code;
}

}  // namespace

int SVC_get_log_file(ServiceSession* session) {
    char path[KO_PATH_LENGTH] = {};
    vtd__path_in_root(path, LOG_file_name);
    FILE* file = std::fopen(path, "r");
    if (!file)
        post_os_failure(session, "qv_fopen", errno);
    SVC_signal_started(session);
    if (file) {
        char piece[kLogPiece];
        errno = 0;
        while (std::fgets(piece, sizeof piece, file))
            SVC_print_text(session, piece);
        if (std::ferror(file))
            post_os_failure(session, "qv_fgets", errno);
        std::fclose(file);
    }
    SVC_finish(session, kSvcFinished);
    return 0;
}

int SVC_users_thread(ServiceSession* session) {
    UserRun run;
    read_user_run(session->arguments, &run);
    SVC_signal_started(session);
    QEL_STATUS status[QEL_STATUS_LENGTH] = {};
    EngineHandle attachment = 0;
    QEL_STATUS code = attach_security(status, run, &attachment);
    if (!code)
        code = run.display ? display_users(session, status, attachment, run.name) : change_user(status, attachment, run);
    if (code)
        SVC_post_vector(session, status);
    if (attachment) {
        QEL_STATUS scratch[QEL_STATUS_LENGTH] = {};
        ENG_detach_database(scratch, &attachment);
    }
    SVC_finish(session, kSvcFinished);
    return code ? 1 : 0;
}

}  // namespace Kolvane
