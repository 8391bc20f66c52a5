// security_link.cpp: the password store's link over the engine's own
// attach of the security database and a request reading its USERS table.

#include "engine/entry/attach/security_link.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "common/api/blr_bytes.h"
#include "common/errors/exceptions.h"
#include "common/threads/scheduler.h"
#include "engine/data/values/conversions.h"
#include "engine/entry/attach/attach_database.h"
#include "engine/entry/attach/internal_mark.h"
#include "engine/entry/context/engine_context.h"
#include "engine/entry/context/entry_checks.h"
#include "engine/requests/compiler/compiled_request.h"
#include "engine/requests/compiler/compiler_pass2.h"
#include "engine/requests/compiler/request_build.h"
#include "engine/requests/executor/executor.h"
#include "engine/shared/base/engine_errors.h"
#include "engine/shared/objects/metadata_records.h"
#include "engine/storage/changes/transaction_end.h"
#include "engine/storage/transactions/transaction.h"

namespace Kolvane {

namespace {

using Bytes = BlrBytes;

// Bytes of each text column of the reply (PASSWD is 34 characters).
constexpr uint8_t kColumnBytes = 64;
// The columns read, in reply order.
constexpr const char* kColumns[] = {"UID", "GID", "PASSWD"};
// A read-only read-committed transaction.
constexpr uint8_t kLookupTpb[] = {qel_tpb_version3, qel_tpb_read, qel_tpb_read_committed, qel_tpb_record_version};

// Field n of a message image as its format describes it.
ValueDescriptor message_field(const RecordFormat* format, std::vector<uint8_t>& message, uint16_t n) {
    ValueDescriptor field = format->fields[n];
    field.address = message.data() + reinterpret_cast<uintptr_t>(field.address);
    return field;
}

int32_t int_field(const RecordFormat* format, std::vector<uint8_t>& message, uint16_t n) {
    int32_t value = 0;
    CONV_move_value(message_field(format, message, n), CONV_describe(DT_INTEGER, sizeof value, &value));
    return value;
}

// A number column whose null flag follows it: a null id reads as 0, as a
// USERS row made without a user or group id holds none.
int32_t id_field(const RecordFormat* format, std::vector<uint8_t>& message, uint16_t n) {
    return int_field(format, message, static_cast<uint16_t>(n + 1)) ? 0 : int_field(format, message, n);
}

// Reads the first USERS row of name into row -> found or not_found; the
// request and its transaction go on every way out.
UserLookup read_user(EngineContext* context, const char* name, SecurityUserRow* row) {
    const Bytes blr = SECDB_users_blr(kColumns, kColumnBytes, std::string_view(name));
    TransactionRecord* transaction = TRN_start(context, sizeof kLookupTpb, kLookupTpb);
    KEX_REQ* request = nullptr;
    struct Cleanup {
        EngineContext* context;
        TransactionRecord*& transaction;
        KEX_REQ*& request;
        ~Cleanup() {
            QEL_STATUS* const saved = context->status_vector;
            QEL_STATUS local[QEL_STATUS_LENGTH] = {};
            context->status_vector = local;
            try {
                if (request)
                    CMP_free_request(context, request);
                if (transaction)
                    TRN_rollback(context, transaction, false);
            } catch (const status_exception&) {
            }
            context->status_vector = saved;
        }
    } cleanup{context, transaction, request};
    request = CMP_compile2(context, blr.data(), blr.size(), true);
    const auto* format = static_cast<const RecordFormat*>(CMP_find_message(request->top_node, 0)->object(1));
    std::vector<uint8_t> message(format->length);
    EXE_start(context, request, transaction);
    EXE_receive(context, request, 0, format->length, message.data());
    if (!int_field(format, message, 0))
        return UserLookup::not_found;
    row->user_id = id_field(format, message, 1);
    row->group_id = id_field(format, message, 3);
    row->password_null = int_field(format, message, 6) != 0;
    row->password[0] = '\0';
    if (!row->password_null) {
        const ValueDescriptor text = message_field(format, message, 5);
        std::strncpy(row->password, reinterpret_cast<const char*>(text.address), kStoredPasswordBytes - 1);
        row->password[kStoredPasswordBytes - 1] = '\0';
    }
    return UserLookup::found;
}

void* link_attach(void*, QEL_STATUS* status) {
    char path[KO_PATH_LENGTH] = {};
    SECDB_get_path(path);
    const uint8_t dpb[] = {qel_dpb_version1, qel_dpb_sec_attach, 1, 1};
    EngineHandle handle = 0;
    InternalAttachMark mark;
    if (ENG_attach_database(status, 0, path, &handle, sizeof dpb, dpb, nullptr))
        return nullptr;
    return reinterpret_cast<void*>(static_cast<uintptr_t>(handle));
}

UserLookup link_lookup(void*, void* handle, const char* name, SecurityUserRow* row, QEL_STATUS* status) {
    EngineHoldGuard engine;
    EngineContext context{};
    ENG_enter_context(&context);
    const auto attachment = static_cast<EngineHandle>(reinterpret_cast<uintptr_t>(handle));
    if (ENG_check_attachment(&context, attachment, status))
        return UserLookup::failed;
    UserLookup answer = UserLookup::failed;
    try {
        answer = read_user(&context, name, row);
    } catch (const status_exception&) {
        ENG_return_failure(&context);
        return UserLookup::failed;
    } catch (const std::bad_alloc&) {
        STATUS_build(status, qel_virmemexh);
        ENG_return_failure(&context);
        return UserLookup::failed;
    }
    ENG_return_success(&context);
    return answer;
}

void link_detach(void*, void* handle) {
    auto attachment = static_cast<EngineHandle>(reinterpret_cast<uintptr_t>(handle));
    QEL_STATUS status[QEL_STATUS_LENGTH] = {};
    ENG_detach_database(status, &attachment);
}

const SecurityDatabaseLink g_link{&link_attach, &link_lookup, &link_detach, nullptr};

}  // namespace

void ENG_install_security_link() { SECDB_install_link(&g_link); }

const SecurityDatabaseLink& ENG_security_link() { return g_link; }

}  // namespace Kolvane
