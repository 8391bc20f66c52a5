// test_images.cpp: the scripted images of test_images.h.
#include "tests/dispatch/api/test_images.h"

#include <cstring>

#include "common/config/modules.h"
#include "dispatch/handles/implementations.h"
#include "engine/requests/external/builtin_functions.h"

namespace Kolvane::test {

namespace {

// Stands in for four loadable database images: each entry point logs its call in one shared
// ImageLog and returns the code scripted there. install_images empties that log and registers
// lookup, which picks the image by module name, and entry_of then picks the function by entry
// name. The template argument N indexes both this array and the log's scripts, so VTD_C is N = 2.
// Scripts have to be set after install_images, which replaces the whole log.
constexpr const char* kNames[4] = {"VTD_A", "VTD_B", "VTD_C", "VTD_D"};

// Fills three slots; a code of 0 makes the vector report success.
void post(QEL_STATUS* status, QEL_STATUS code) {
    status[0] = STATUS_ARG_CODE;
    status[1] = code;
    status[2] = STATUS_ARG_END;
}

// The call is logged before the script is consulted, so a failing attach shows up in the log too.
// On failure *handle keeps the caller's value; on success VTD_B, for example, hands out 101.
template <int N>
QEL_STATUS image_attach(QEL_STATUS* status, uint16_t name_length, const char* name, uint32_t* handle, uint16_t,
                        const uint8_t*, const char* expanded) {
    ImageLog& log = images();
    log.calls.push_back(std::string(kNames[N]) + " attach");
    // A length of 0 means the name is NUL-terminated. The raw length is logged as well, since the
    // stored name alone doesn't show which form the caller used.
    log.name.assign(name, name_length ? name_length : std::strlen(name));
    log.name_length = name_length;
    log.expanded = expanded ? expanded : "";
    const ImageScript& script = log.scripts[N];
    post(status, script.attach_code);
    if (script.attach_code)
        return script.attach_code;
    *handle = 100 + N;
    // The warning overwrites the end marker post put in slot 2 and adds a new one in slot 4. Slot
    // 1 and the return value stay 0, so the attach still counts as a success.
    if (script.warning) {
        status[2] = STATUS_ARG_WARNING;
        status[3] = script.warning;
        status[4] = STATUS_ARG_END;
    }
    return 0;
}

// Finishes through image_attach, so one create logs two lines, such as "VTD_A create type 1" and
// then "VTD_A attach", and attach_code and warning apply to it too.
template <int N>
QEL_STATUS image_create(QEL_STATUS* status, uint16_t name_length, const char* name, uint32_t* handle,
                        uint16_t dpb_length, const uint8_t* dpb, int16_t type, const char* expanded) {
    images().calls.push_back(std::string(kNames[N]) + " create type " + std::to_string(type));
    return image_attach<N>(status, name_length, name, handle, dpb_length, dpb, expanded);
}

template <int N>
QEL_STATUS image_detach(QEL_STATUS* status, uint32_t* handle) {
    ImageLog& log = images();
    // Logged while *handle still holds its number, because a successful detach zeroes it below.
    log.calls.push_back(std::string(kNames[N]) + " detach " + std::to_string(*handle));
    post(status, log.scripts[N].detach_code);
    if (!log.scripts[N].detach_code)
        *handle = 0;
    return log.scripts[N].detach_code;
}

template <int N>
QEL_STATUS image_drop(QEL_STATUS* status, uint32_t* handle) {
    ImageLog& log = images();
    log.calls.push_back(std::string(kNames[N]) + " drop " + std::to_string(*handle));
    const QEL_STATUS code = log.scripts[N].drop_code;
    post(status, code);
    // This one error still clears the handle, although the caller gets the code back; after other
    // errors the handle stays usable.
    if (!code || code == qel_drdb_completed_with_errs)
        *handle = 0;
    return code;
}

QEL_STATUS image_info(QEL_STATUS* status, uint32_t handle, uint16_t, const uint8_t*, uint16_t buffer_length,
                      uint8_t* buffer) {
    images().calls.push_back("VTD_C info " + std::to_string(handle));
    if (buffer_length)
        buffer[0] = 1;
    post(status, 0);
    return 0;
}

// The variable arguments are never read. Every start yields the same number, so transactions of
// VTD_C can't be told apart by handle.
QEL_STATUS image_start(QEL_STATUS* status, uint32_t* transaction, int, ...) {
    images().calls.push_back("VTD_C start");
    *transaction = 7;
    post(status, 0);
    return 0;
}

QEL_STATUS image_rollback(QEL_STATUS* status, uint32_t* transaction) {
    images().calls.push_back("VTD_C rollback");
    *transaction = 0;
    post(status, 0);
    return 0;
}

QEL_LONG image_dyn_ddl(QEL_STATUS* status, qel_db_handle* database, qel_tr_handle* transaction, int16_t, const char*) {
    ImageLog& log = images();
    log.calls.push_back("VTD_C DYN_ddl");
    // Keeps the addresses passed in, not the handle values, so they mean something only while the
    // caller's handles exist.
    log.ddl_database = database;
    log.ddl_transaction = transaction;
    post(status, 0);
    return 0;
}

// ---- VTD_D's transactions ----

// Logs "VTD_D <call> <number>" -> the code the script gives that call.
QEL_STATUS transaction_call(QEL_STATUS* status, const std::string& call, uint32_t number) {
    TransactionScript& script = images().transactions;
    // This text is also the key into the failures, so a script can fail one call on one
    // transaction: "commit 2" leaves "commit 3" alone.
    const std::string text = call + " " + std::to_string(number);
    images().calls.push_back("VTD_D " + text);
    const auto failure = script.failures.find(text);
    const QEL_STATUS code = failure == script.failures.end() ? 0 : failure->second;
    post(status, code);
    return code;
}

QEL_STATUS transaction_start(QEL_STATUS* status, uint32_t* transaction, int, ...) {
    // The number is used up even when the start fails: with next at 5 and "start 5" scripted to
    // fail, the following start gets 6.
    const uint32_t number = images().transactions.next++;
    if (const QEL_STATUS code = transaction_call(status, "start", number))
        return code;
    *transaction = number;
    return 0;
}

template <int Call>
QEL_STATUS transaction_end(QEL_STATUS* status, uint32_t* transaction) {
    constexpr const char* kCalls[] = {"commit", "rollback", "commit retaining", "rollback retaining"};
    if (const QEL_STATUS code = transaction_call(status, kCalls[Call], *transaction))
        return code;
    // Commit (0) and rollback (1) end the transaction; the retaining calls (2 and 3) leave the
    // handle as it is. A scripted failure returned earlier, so the handle survives it.
    if (Call < 2)
        *transaction = 0;
    return 0;
}

QEL_STATUS transaction_prepare(QEL_STATUS* status, uint32_t* transaction, uint16_t length, const uint8_t* message) {
    if (const QEL_STATUS code = transaction_call(status, "prepare", *transaction))
        return code;
    // Copied, so the message outlives the caller's buffer; preparing the same transaction again
    // replaces it.
    images().transactions.prepared[*transaction].assign(message, message + length);
    return 0;
}

QEL_STATUS transaction_reconnect(QEL_STATUS* status, uint32_t, uint32_t* transaction, uint16_t length,
                                 const uint8_t* id) {
    uint32_t number = 0;
    // Least significant byte first: 2, 1 gives 258. Bytes past the fourth are ignored and absent
    // ones count as zero.
    for (uint16_t i = 0; i < length && i < 4; ++i)
        number |= static_cast<uint32_t>(id[i]) << (8 * i);
    if (const QEL_STATUS code = transaction_call(status, "reconnect", number))
        return code;
    *transaction = number;
    return 0;
}

QEL_STATUS transaction_info(QEL_STATUS* status, uint32_t transaction, uint16_t, const uint8_t*, uint16_t buffer_length,
                            uint8_t* buffer) {
    if (const QEL_STATUS code = transaction_call(status, "info", transaction))
        return code;
    // Carries the number in the byte order transaction_reconnect reads.
    const uint8_t reply[] = {4,
                             4,
                             0,
                             static_cast<uint8_t>(transaction),
                             static_cast<uint8_t>(transaction >> 8),
                             static_cast<uint8_t>(transaction >> 16),
                             static_cast<uint8_t>(transaction >> 24),
                             1};
    // The reply is written whole or not at all: a shorter buffer gets a single 2, an empty one
    // stays untouched, and the call returns 0 in each case.
    if (buffer_length >= sizeof reply)
        std::memcpy(buffer, reply, sizeof reply);
    else if (buffer_length)
        buffer[0] = 2;
    return 0;
}

void* transaction_entry(const std::string& name) {
    if (name == "vtd_start_transaction")
        return reinterpret_cast<void*>(&transaction_start);
    if (name == "vtd_commit_transaction")
        return reinterpret_cast<void*>(&transaction_end<0>);
    if (name == "vtd_rollback_transaction")
        return reinterpret_cast<void*>(&transaction_end<1>);
    if (name == "vtd_commit_retaining")
        return reinterpret_cast<void*>(&transaction_end<2>);
    if (name == "qel_rollback_retaining")
        return reinterpret_cast<void*>(&transaction_end<3>);
    if (name == "vtd_prepare_transaction")
        return reinterpret_cast<void*>(&transaction_prepare);
    if (name == "vtd_reconnect_transaction")
        return reinterpret_cast<void*>(&transaction_reconnect);
    if (name == "vtd_transaction_info")
        return reinterpret_cast<void*>(&transaction_info);
    return nullptr;
}

template <int N>
void* entry_of(const char* entry) {
    const std::string name = entry;
    if (name == "vtd_attach_database")
        return reinterpret_cast<void*>(&image_attach<N>);
    if (name == "vtd_create_database")
        return reinterpret_cast<void*>(&image_create<N>);
    if (name == "vtd_detach_database")
        return reinterpret_cast<void*>(&image_detach<N>);
    if (name == "qel_drop_database")
        return reinterpret_cast<void*>(&image_drop<N>);
    // VTD_D leaves here, so the entries further down belong to VTD_C alone.
    if (N == 3)
        return transaction_entry(name);
    if (N != 2)
        return nullptr;
    if (name == "vtd_database_info")
        return reinterpret_cast<void*>(&image_info);
    if (name == "vtd_start_transaction")
        return reinterpret_cast<void*>(&image_start);
    if (name == "vtd_rollback_transaction")
        return reinterpret_cast<void*>(&image_rollback);
    if (name == "DYN_ddl")
        return reinterpret_cast<void*>(&image_dyn_ddl);
    return nullptr;
}

void* lookup(const char* module, const char* entry) {
    if (!module || !entry)
        return nullptr;
    const std::string name = module;
    if (name == "VTD_A")
        return entry_of<0>(entry);
    if (name == "VTD_B")
        return entry_of<1>(entry);
    if (name == "VTD_C")
        return entry_of<2>(entry);
    if (name == "VTD_D")
        return entry_of<3>(entry);
    // Other modules still reach the built-in functions while the images are installed.
    return UDF_builtin_entry(module, entry);
}

}  // namespace

ImageLog& images() {
    static ImageLog log;
    return log;
}

void install_images() {
    // Assigns into the same static object, so references from images() stay valid, but their
    // contents start afresh.
    images() = ImageLog{};
    MODL_set_builtin_lookup(&lookup);
}

void uninstall_images() {
    images() = ImageLog{};
    UDF_install_builtin_lookup();
    DISP_reset_enable_mask();
}

}  // namespace Kolvane::test
