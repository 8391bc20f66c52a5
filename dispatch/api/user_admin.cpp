// user_admin.cpp: the local security database behind the user calls.
#include "dispatch/api/user_admin.h"

#include <cstring>
#include <string_view>
#include <vector>

#include "common/memory/scope_guard.h"
#include "common/memory/wipe.h"
#include "dispatch/handles/dispatch_calls.h"
#include "dispatch/handles/handle_table.h"
#include "dispatch/handles/implementations.h"

namespace Kolvane {

namespace {

constexpr const char* kSecurityDatabaseName = "security.kvb";
// Longest text of a parameter block item.
constexpr size_t kMaxItemLength = 255;

// {item, length byte, text} -> false when the text does not fit an item.
bool append_item(std::vector<char>& block, uint8_t item, const char* text) {
    const size_t length = std::strlen(text);
    if (length > kMaxItemLength)
        return false;
    block.push_back(static_cast<char>(item));
    block.push_back(static_cast<char>(length));
    block.insert(block.end(), text, text + length);
    return true;
}

}  // namespace

void DISP_security_database_path(const char*, char* buffer) { vtd__path_in_root(buffer, kSecurityDatabaseName); }

bool DISP_security_database_name(QEL_LONG protocol, const char* server, const char* path, std::string* name) {
    const bool has_server = server && *server;
    switch (protocol) {
    case qel_sec_protocol_tcpip:
        if (!has_server)
            return false;
        *name = std::string(server) + ":" + path;
        return true;
    case qel_sec_protocol_named_pipes:
        if (!has_server)
            return false;
        *name = std::string("\\\\") + server + "\\" + path;
        return true;
    case qel_sec_protocol_local:
        *name = path;
        return true;
    default:
        return false;
    }
}

QEL_STATUS DISP_attach_security_database(QEL_STATUS* status, const std::string& name, const char* dba_user_name,
                                         const char* dba_password, qel_db_handle* database) {
    std::vector<char> dpb = {qel_dpb_version1};
    auto wipe_dpb = make_scope_guard([&] { MEM_wipe(dpb.data(), dpb.size()); });
    dpb.reserve(2 * (kMaxItemLength + 2) + 1);
    if ((dba_user_name && !append_item(dpb, qel_dpb_user_name, dba_user_name)) ||
        (dba_password && !append_item(dpb, qel_dpb_password, dba_password)))
        return DISP_post_code(status, qel_bad_dpb_content);
    return qel_attach_database(status, 0, name.c_str(), database, static_cast<int16_t>(dpb.size()), dpb.data());
}

std::optional<SecurityUserAnswer> DISP_execute_user_command(QEL_STATUS* status, qel_db_handle database,
                                                            const SecurityUserChange& change) {
    DispatchEntry entry;
    const DispatchHandle* handle = DISP_handle(database, DispatchKind::database);
    if (!handle) {
        DISP_post_code(status, qel_bad_db_handle);
        return std::nullopt;
    }
    if (handle->implementation != kEngineImplementation) {
        DISP_unavailable(status);
        return std::nullopt;
    }
    return ENG_change_security_user(status, handle->implementation_handle, change);
}

}  // namespace Kolvane
